// The product list refresh against a real local resources server: grouping and order of the
// requests, matching of the answers, failures, and the state each product ends in.
#include "EngineTestSupport.h"
#include "OsVersion.h"
#include "TestHttpServer.h"

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace EngineTest;
namespace UM = Korvane::UpdateManager;
using UM::ProductKey;
using UM::UpdateManager;

namespace
{
// Counts captured lines containing text as a substring; a line containing it twice still counts
// once.
size_t CountLines(const TestSupport::LogCapture& capture, const std::string& text)
{
    const auto lines = capture.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// An address on which nothing listens.
std::string DeadServer()
{
    // Port 0 makes the OS pick a free port; closing the socket straight away leaves an address
    // where connections are refused.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = socket.address().port();
    socket.close();
    return "http://127.0.0.1:" + std::to_string(port);
}

// Resets the machine name and system version list that a test replaced.
struct PlatformOverrides
{
    // Runs even when an ASSERT returns early from a loop iteration, so a replaced machine name or
    // version list cannot leak into the next case or test.
    ~PlatformOverrides()
    {
        UM::SetMachineNameProvider(nullptr);
        Korvane::Platform::SetSystemVersionPlistPath("");
    }
};

// Builds a minimal property list whose ProductVersion is the given string, to be read through
// SetSystemVersionPlistPath.
std::string VersionPlist(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>ProductName</key><string>Mac OS X</string>\n<key>ProductVersion</key><string>" +
           version + "</string>\n</dict>\n</plist>\n";
}
} // namespace

// A, C, B and D are given in that order, but only two requests go out: firmware (C) first, then
// soft with A and B together; D, whose getResources is false, is never requested.
TEST(EngineRefresh, OneRequestPerTypeInTypeOrderAndAnswersMatchedByIdFirst)
{
    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir scratch;
    // The soft answer: one entry whose id names A and whose SKU names B (applies to A), one for
    // B, and one for a product nobody asked for.
    server.AddResource(ResourcesPath("soft", "A;B"),
                       ResourcesAnswer({DescriptionJson(Release{"B", "A", "3.0", "http://h.invalid/a.zip"}),
                                        DescriptionJson(Release{"B", "", "4.0", "http://h.invalid/b.zip"}),
                                        DescriptionJson(Release{"Z", "99", "1.0", "http://h.invalid/z.zip"})}));
    server.AddResource(ResourcesPath("firmware", "C"),
                       ResourcesAnswer({DescriptionJson(Release{"C", "", "5.0", "http://h.invalid/c.bin"})}));

    UpdateManager manager("", server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(scratch.Path());
    // RequestParameters is a mutable map whose entries reach every resources request as HTTP
    // headers (checked in the loop below).
    manager.RequestParameters()["X-UpdChannel"] = "staging";
    UM::ProductDefinition local = Definition("D");
    local.getResources = false;

    TestSupport::LogCapture capture({"update_manager"});
    manager.ProcessProductInfo({Definition("A"), Definition("C", "firmware"), Definition("B"), local});

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].uri.find("/api/resources/firmware/C/mac/latest"), std::string::npos) << requests[0].uri;
    // The SKU list may arrive with ';' raw or percent-encoded as %3B, so either form is accepted.
    const bool softFound = requests[1].uri.find("/api/resources/soft/A;B/mac/latest") != std::string::npos ||
                           requests[1].uri.find("/api/resources/soft/A%3BB/mac/latest") != std::string::npos;
    EXPECT_TRUE(softFound) << requests[1].uri;
    for (const auto& request : requests)
    {
        auto field = request.headers.find("X-UpdChannel");
        ASSERT_NE(field, request.headers.end());
        EXPECT_EQ(field->second, "staging");
    }

    EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).info.latestVersion, "3.0");
    EXPECT_EQ(manager.GetProduct(ProductKey("B", "soft")).info.latestVersion, "4.0");
    EXPECT_EQ(manager.GetProduct(ProductKey("C", "firmware")).info.latestVersion, "5.0");
    // D was never requested, so its latest version stays empty.
    EXPECT_EQ(manager.GetProduct(ProductKey("D", "soft")).info.latestVersion, "");
    // Continuation lines of this log message carry the "[LOG] ## " prefix, so the expected text
    // includes it.
    EXPECT_TRUE(capture.Contains("Server gave an unknown sku/product_id: \n[LOG] ## sku = Z\n[LOG] ## product_id = 99"));
}

TEST(EngineRefresh, ConnectionFailureStopsTheRefreshButABadAnswerDoesNot)
{
    // Nothing listens: the first group fails to connect and the second is not asked for.
    {
        // Connection refused on the first group (firmware) yields exactly one connect error and no
        // per-product error, so the soft group is never tried; both products still exist.
        UpdateManager manager("", DeadServer(), "mac", 0);
        TestSupport::LogCapture capture({"update_manager"});
        manager.ProcessProductInfo({Definition("A"), Definition("C", "firmware")});
        EXPECT_EQ(CountLines(capture, " Could not connect to resources server."), 1u);
        EXPECT_EQ(CountLines(capture, " Could not get product information for "), 0u);
        EXPECT_EQ(manager.Products().size(), 2u);
    }
    // The first group gets something that is not JSON: the second is still asked for.
    {
        TestSupport::TestHttpServer server;
        // The firmware group gets non-JSON text: an error is logged for C, but the soft group is
        // still requested (two requests in total) and A is updated.
        server.AddResource(ResourcesPath("firmware", "C"), "this is not json");
        server.AddResource(ResourcesPath("soft", "A"),
                           ResourcesAnswer({DescriptionJson(Release{"A", "", "2.0", "http://h.invalid/a.zip"})}));
        UpdateManager manager("", server.BaseUrl(), "mac", 0);
        TestSupport::LogCapture capture({"update_manager"});
        manager.ProcessProductInfo({Definition("A"), Definition("C", "firmware")});
        EXPECT_TRUE(capture.Contains(
            " Could not get product information for C: invalid response (no response or invalid json format"));
        EXPECT_EQ(CountLines(capture, " Could not connect to resources server."), 0u);
        EXPECT_EQ(server.Requests().size(), 2u);
        EXPECT_EQ(manager.GetProduct(ProductKey("A", "soft")).info.latestVersion, "2.0");
    }
}

// Each case first refreshes with good data so that A holds 2.0. It then serves a malformed entry
// for A next to a good one for B. A's record must stay exactly as it was, while B moves to 3.1.
TEST(EngineRefresh, MalformedEntryIsSkippedAndLeavesTheRecordAsItWas)
{
    struct Case
    {
        const char* what;
        Release release;
    };
    // The four cases are a missing version, a missing permalink, a version "x.1" without a leading
    // number, and a component whose size is the string "many".
    const std::vector<Case> cases = {
        {"no version", Release{"A", "", "", "http://h.invalid/a-new.zip"}},
        {"no permalink", Release{"A", "", "9.0", ""}},
        {"version without a leading number", Release{"A", "", "x.1", "http://h.invalid/a-new.zip"}},
        {"component size not a number",
         Release{"A", "", "9.0", "http://h.invalid/a-new.zip", 0, "", "", "",
                 "\"components\": [{\"checksum\": \"c\", \"kind\": \"k\", \"hash\": \"h\", \"size\": \"many\", "
                 "\"permalink\": \"http://h.invalid/k.zip\"}]"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TestSupport::TestHttpServer server;
        TestSupport::ScratchDir scratch;
        const std::string good = DescriptionJson(Release{"A", "", "2.0", "http://h.invalid/a.zip"});
        server.AddResource(ResourcesPath("soft", "A;B"),
                           ResourcesAnswer({good, DescriptionJson(Release{"B", "", "3.0", "http://h.invalid/b.zip"})}));
        UpdateManager manager("", server.BaseUrl(), "mac", 0);
        manager.SetDownloadFolder(scratch.Path());
        manager.ProcessProductInfo({Definition("A"), Definition("B")});
        // ASSERT rather than EXPECT, because the later checks only mean something if the baseline
        // was set.
        ASSERT_EQ(manager.GetProduct(ProductKey("A", "soft")).info.latestVersion, "2.0");

        server.AddResource(ResourcesPath("soft", "A;B"),
                           ResourcesAnswer({DescriptionJson(c.release),
                                            DescriptionJson(Release{"B", "", "3.1", "http://h.invalid/b.zip"})}));
        TestSupport::LogCapture capture({"update_manager"});
        manager.ProcessProductInfo({Definition("A"), Definition("B")});

        const UM::ProductInfo& a = manager.GetProduct(ProductKey("A", "soft")).info;
        EXPECT_EQ(a.latestVersion, "2.0");
        EXPECT_EQ(a.permalink, "http://h.invalid/a.zip");
        // The bad component must not be merged in, even partly.
        EXPECT_TRUE(a.components.empty());
        EXPECT_EQ(manager.GetProduct(ProductKey("B", "soft")).info.latestVersion, "3.1");
        EXPECT_TRUE(capture.Contains(" Could not get product information for A: malformed description skipped"));
    }
}

// Each case fakes the machine name and, optionally, the OS version, serves one description or
// none, adds P, and checks the state from its first evaluation, with exactly one change event, one
// list event and one request (none when getResources is off).
TEST(EngineRefresh, AddProductDecidesTheState)
{
    struct Case
    {
        const char* what;
        std::string localVersion;
        bool described;
        Release release;
        bool getResources;
        std::string properties64; // value of "64bit_only", empty for none
        std::string machine;
        std::string osVersion; // empty: no system version list
        UM::UpdateState expected;
    };
    // Variants of the 2.0 release: a maximum of 10.15, a minimum of 10.13, and a version "10" with
    // no dot, which the table expects to give unknown.
    const Release newer{"P", "", "2.0", "http://h.invalid/p.zip"};
    Release maxed = newer;
    maxed.platformMax = "10.15";
    Release minimum = newer;
    minimum.platformMin = "10.13";
    Release noDot = newer;
    noDot.version = "10";
    // Cases worth noting: a 10.15 maximum admits 10.15.7 but refuses 11.0; a 10.13 minimum refuses
    // 10.12.6; "64bit_only" passes only with x86_64, while arm64 and an empty machine name both
    // refuse; and an up-to-date product is not checked against the OS at all.
    const std::vector<Case> cases = {
        {"server knows nothing", "0.0", false, newer, true, "", "x86_64", "", UM::STATE_UNKNOWN},
        {"latest without numeric form", "0.0", true, noDot, true, "", "x86_64", "", UM::STATE_UNKNOWN},
        {"same version", "2.0", true, newer, true, "", "x86_64", "", UM::STATE_UP_TO_DATE},
        {"newer release", "0.0", true, newer, true, "", "x86_64", "", UM::STATE_UPDATE_NEEDED},
        {"no resources request", "0.0", true, newer, false, "", "x86_64", "", UM::STATE_UNKNOWN},
        {"max 10.15 admits 10.15.7", "0.0", true, maxed, true, "", "x86_64", "10.15.7", UM::STATE_UPDATE_NEEDED},
        {"max 10.15 refuses 11.0", "0.0", true, maxed, true, "", "x86_64", "11.0", UM::STATE_OS_NOT_SUPPORTED},
        {"min 10.13 refuses 10.12.6", "0.0", true, minimum, true, "", "x86_64", "10.12.6",
         UM::STATE_OS_NOT_SUPPORTED},
        {"64-bit release on arm64", "0.0", true, newer, true, "true", "arm64", "", UM::STATE_OS_NOT_SUPPORTED},
        {"64-bit release on x86_64", "0.0", true, newer, true, "true", "x86_64", "", UM::STATE_UPDATE_NEEDED},
        {"64-bit release, uname fails", "0.0", true, newer, true, "true", "", "", UM::STATE_OS_NOT_SUPPORTED},
        {"up-to-date is not checked against the OS", "2.0", true, maxed, true, "", "x86_64", "11.0",
         UM::STATE_UP_TO_DATE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PlatformOverrides restore;
        TestSupport::TestHttpServer server;
        TestSupport::ScratchDir scratch;
        const std::string machine = c.machine;
        // The provider returns the case's machine string; an empty string is the case labelled as
        // a failed uname.
        UM::SetMachineNameProvider([machine] { return machine; });
        if (!c.osVersion.empty())
        {
            WriteFile(scratch / "SystemVersion.plist", VersionPlist(c.osVersion));
            Korvane::Platform::SetSystemVersionPlistPath(scratch / "SystemVersion.plist");
        }
        else
        {
            // Points at a file that does not exist, so no real system version list is read in
            // cases without an OS version.
            Korvane::Platform::SetSystemVersionPlistPath(scratch / "missing.plist");
        }
        server.AddResource(ResourcesPath("soft", "P"),
                           ResourcesAnswer(c.described ? std::vector<std::string>{DescriptionJson(c.release)}
                                                       : std::vector<std::string>{}));
        UpdateManager manager("", server.BaseUrl(), "mac", 0);
        manager.SetDownloadFolder(scratch / "dl");
        EventRecorder events(manager);
        UM::ProductDefinition definition = Definition("P", "soft", c.localVersion);
        definition.getResources = c.getResources;
        if (!c.properties64.empty())
            definition.properties.put("64bit_only", c.properties64);
        manager.AddProduct(definition);

        EXPECT_EQ(StateOf(manager, ProductKey("P", "soft")), c.expected);
        // Exactly one change event, fired by AddProduct's first evaluation.
        ASSERT_EQ(events.changes.size(), 1u); // first evaluation
        EXPECT_EQ(events.changes[0].second, c.expected);
        EXPECT_EQ(events.listChanges, 1);
        EXPECT_EQ(server.Requests().size(), c.getResources ? 1u : 0u);
    }
}

// Component local versions come from prefs/Install/<kind>.info, beside the prefs file, with the
// version on the second line. engine.info's "7.1\r\n" must read as 7.1, equal to its hash, so it
// is up to date. sounds 3.2 against hash 3.3 needs an update.
TEST(EngineRefresh, ComponentsComeFromTheDescriptionAndTheirInfoFiles)
{
    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir scratch;
    const std::string components =
        "\"components\": ["
        "{\"checksum\": \"c1\", \"kind\": \"engine\", \"hash\": \"7.1\", \"size\": \"10\", "
        "\"permalink\": \"http://h.invalid/c/engine.zip\"},"
        "{\"checksum\": \"c2\", \"kind\": \"sounds\", \"hash\": \"3.3\", \"size\": \"20\", "
        "\"permalink\": \"http://h.invalid/c/sounds.zip\"}]";
    server.AddResource(ResourcesPath("soft", "P"),
                       ResourcesAnswer({DescriptionJson(
                           Release{"P", "", "2.0", "http://h.invalid/p.zip", 0, "", "", "", components})}));
    WriteFile(scratch / "prefs/Install/engine.info", "engine\n7.1\r\n");
    WriteFile(scratch / "prefs/Install/sounds.info", "sounds\n3.2\n");

    UpdateManager manager("", server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(scratch / "dl");
    UM::ProductDefinition definition = Definition("P");
    definition.prefsPath = scratch / "prefs/settings.plist";
    manager.AddProduct(definition);

    const auto& installed = manager.GetProduct(ProductKey("P", "soft")).installer.Components();
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].url, "http://h.invalid/c/engine.zip");
    // The component's path is the download folder plus the last segment of its URL.
    EXPECT_EQ(installed[0].path, scratch / "dl/engine.zip");
    EXPECT_EQ(installed[0].localVersion, "7.1");
    EXPECT_EQ(installed[0].state, UM::STATE_UP_TO_DATE);
    EXPECT_EQ(installed[1].localVersion, "3.2");
    EXPECT_EQ(installed[1].latestVersion, "3.3");
    EXPECT_EQ(installed[1].state, UM::STATE_UPDATE_NEEDED);
}
