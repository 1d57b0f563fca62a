// The real updater binary against a local resources server, downloading into "/tmp/Korvane".
#include "TestHttpServer.h"
#include "E2ESupport.h"
#include "UpdaterProcess.h"
#include "XClicker.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/Zip/Compress.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using E2E::UpdaterProcess;
using namespace E2E;

namespace
{
// Must match WriteUsage's output exactly, because the bad command line tests compare the whole
// output against it.
const std::string UsageText =
    "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Korvane/My Product.app\" myarg1 "
    "myarg2\n";

// A zip holding folder/payload.bin with the given content.
std::string MakeZip(const std::string& folder, const std::string& payload)
{
    std::ostringstream out;
    // The true flag marks the stream as seekable, and CM_STORE keeps the payload uncompressed;
    // close() writes the zip's central directory, so out holds a complete archive only after it.
    Poco::Zip::Compress compress(out, true);
    std::istringstream in(payload);
    compress.addFile(in, Poco::DateTime(), Poco::Path(folder + "/payload.bin"), Poco::Zip::ZipCommon::CM_STORE);
    compress.close();
    return out.str();
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Each search restarts one past the previous match, so overlapping occurrences are counted
    // too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class E2EUpdater : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!HasDisplay())
            GTEST_SKIP() << "needs an X display (run under xvfb-run)";
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test name plus the process id keeps archive names distinct per test and per run
        // inside the shared download folder.
        name = "e2e-" + test + "-" + std::to_string(getpid());
        // A per-test sku gives each test its own resources path on the server.
        sku = "E2E" + test;
        recordFile = scratch / "argv.txt";
        outputFile = scratch / "output.txt";
    }

    // The path at which the updater is expected to ask for the product's releases; tests count
    // requests to it.
    std::string ResourcesPath() const { return "/api/resources/soft/" + sku + "/mac/latest"; }
    std::string ArchiveName() const { return name + ".zip"; }
    std::string ArchivePath() const { return DownloadFolder + "/" + ArchiveName(); }

    // Publishes a release of the product: its description and its file.
    void PublishRelease(const std::string& body, const std::string& checksum)
    {
        // The permalink points back at this server. The size is the body length in bytes, and the
        // checksum is whatever the caller passes, which lets a test publish a wrong one.
        const std::string fileUrl = server.BaseUrl() + "/files/" + ArchiveName();
        server.AddResource("/files/" + ArchiveName(), body);
        std::ostringstream json;
        json << "{\"resources\":[{\"product_sku\":\"" << sku << "\",\"product_id\":\"\",\"name\":\"E2E\","
             << "\"permalink\":\"" << fileUrl << "\",\"version\":\"2.0.0\","
             << "\"resources_site_link\":\"http://127.0.0.1/p\",\"size\":\"" << body.size() << "\","
             << "\"checksum\":\"" << checksum << "\"}]}";
        server.AddResource(ResourcesPath(), json.str(), {{"Content-Type", "application/json"}});
    }

    // Every run gets this fixture's sku and server. RECORD_ARGV_FILE rides along for a relaunched
    // recorder, and KORVANE_UPDATER_LOG is 1 here but empty in the bad command line tests, whose
    // output must equal the usage text.
    std::unique_ptr<UpdaterProcess> Run(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments = {"--product-sku", sku, "--server", server.BaseUrl()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<UpdaterProcess>(
            arguments, std::map<std::string, std::string>{{"KORVANE_UPDATER_LOG", "1"}, {"RECORD_ARGV_FILE", recordFile}},
            outputFile);
    }

    // Relaunches the recorder with a two-word argument and an empty one, which gives three
    // recorded lines with the recorder's own path.
    std::vector<std::string> RelaunchArguments() const { return {"--", recorder, "two words", ""}; }

    // With withRange set, only requests carrying a Range header are counted, which shows resumed
    // downloads.
    size_t RequestsFor(const std::string& path, bool withRange) const
    {
        size_t count = 0;
        for (const auto& request : server.Requests())
            if (request.uri == path && (!withRange || request.headers.count("Range") > 0))
                ++count;
        return count;
    }

    // Built with the fixture, so its snapshot of the download folder is taken before any updater
    // runs.
    DownloadFolderGuard guard;
    TestSupport::ScratchDir scratch;
    TestSupport::TestHttpServer server;
    const std::string recorder = TEST_BINARY_DIR "/tests/record_argv";
    std::string name;
    std::string sku;
    std::string recordFile;
    std::string outputFile;
};

struct BadCommandLine
{
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const BadCommandLine& c, std::ostream* os)
{
    *os << c.name;
}

class E2EBadCommandLine : public ::testing::TestWithParam<BadCommandLine>
{
};
} // namespace

TEST_P(E2EBadCommandLine, PrintsUsageAndEndsWithStatusOne)
{
    if (!HasDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    TestSupport::ScratchDir scratch;
    // Each bad command line must end within 20 seconds with status 1 and print exactly the usage
    // text.
    UpdaterProcess updater(GetParam().arguments, {{"KORVANE_UPDATER_LOG", ""}}, scratch / "output.txt");
    ASSERT_TRUE(updater.Wait(20s));
    EXPECT_EQ(updater.Status(), 1);
    EXPECT_EQ(updater.Output(), UsageText);
}

// NoSkuBeforeRelaunch shows that an option after -- never counts as the sku.
INSTANTIATE_TEST_SUITE_P(
    Cases, E2EBadCommandLine,
    ::testing::Values(BadCommandLine{"NoArguments", {}}, BadCommandLine{"SkuOptionLast", {"--product-sku"}},
                      BadCommandLine{"EmptySku", {"--product-sku", ""}},
                      BadCommandLine{"ServerWithoutValue", {"--product-sku", "A", "--server"}},
                      BadCommandLine{"NoSkuBeforeRelaunch", {"--server", "http://127.0.0.1:1", "--", "--product-sku", "A"}}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return std::string(info.param.name); });

TEST_F(E2EUpdater, UnknownSkuEndsWithStatusOneBeforeTheWindowShows)
{
    // An empty release list: the updater must exit with 1 after one request, before logging
    // "window shown", and without relaunching.
    server.AddResource(ResourcesPath(), "{\"resources\":[]}", {{"Content-Type", "application/json"}});
    auto updater = Run();
    ASSERT_TRUE(updater->Wait(30s));
    EXPECT_EQ(updater->Status(), 1);
    EXPECT_EQ(RequestsFor(ResourcesPath(), false), 1u);
    EXPECT_EQ(updater->Output().find("window shown"), std::string::npos) << updater->Output();
    EXPECT_FALSE(fs::exists(recordFile));
}

TEST_F(E2EUpdater, UnreachableServerEndsWithStatusOneBeforeTheWindowShows)
{
    // The server is created and destroyed at once, leaving a URL on which it no longer answers.
    std::string closedServer;
    {
        TestSupport::TestHttpServer gone;
        closedServer = gone.BaseUrl();
    }
    // Built directly rather than through Run, which would point at the fixture's live server.
    UpdaterProcess updater({"--product-sku", sku, "--server", closedServer}, {{"KORVANE_UPDATER_LOG", "1"}},
                           outputFile);
    ASSERT_TRUE(updater.Wait(30s));
    EXPECT_EQ(updater.Status(), 1);
    EXPECT_EQ(updater.Output().find("window shown"), std::string::npos) << updater.Output();
}

TEST_F(E2EUpdater, ZipReleaseIsInstalledAndTheProductRelaunched)
{
    // Seeded random content, so the extracted file can be compared byte for byte.
    const std::string payload = RandomBytes(64 * 1024, 1);
    const std::string zip = MakeZip(name, payload);
    PublishRelease(zip, Md5(zip));

    std::vector<std::string> arguments = {"--affinity", "staging"};
    for (const std::string& argument : RelaunchArguments())
        arguments.push_back(argument);
    auto updater = Run(arguments);
    ASSERT_TRUE(updater->Wait(60s)) << updater->Output();
    const std::string output = updater->Output();

    // The relaunch replaced the updater: the recorder ran with every argument quoted.
    EXPECT_EQ(updater->Status(), 0) << output;
    // The empty relaunch argument arrives as a pair of quotes, and the exit status checked above
    // is the recorder's.
    EXPECT_EQ(ReadLines(recordFile), (std::vector<std::string>{"\"" + recorder + "\"", "\"two words\"", "\"\""}))
        << output;
    EXPECT_NE(output.find("window shown"), std::string::npos) << output;
    EXPECT_NE(output.find("message: \"Install in progress...\""), std::string::npos) << output;

    // Extracted beside the download; the archive and its confirm file are gone.
    EXPECT_EQ(ReadFile(DownloadFolder + "/" + name + "/payload.bin"), payload);
    EXPECT_FALSE(fs::exists(ArchivePath()));
    EXPECT_FALSE(fs::exists(ArchivePath() + ".confirm"));

    // The channel travelled with the resources request.
    bool affinitySent = false;
    // Looks on every resources request for the AFFINITY_HEADER header carrying the --affinity
    // value.
    for (const auto& request : server.Requests())
        if (request.uri == ResourcesPath())
            for (const auto& header : request.headers)
                affinitySent = affinitySent || (header.first == AFFINITY_HEADER && header.second == "staging");
    EXPECT_TRUE(affinitySent);
}

TEST_F(E2EUpdater, CutDownloadIsResumedAndCompleted)
{
    const std::string payload = RandomBytes(256 * 1024, 2);
    const std::string zip = MakeZip(name, payload);
    PublishRelease(zip, Md5(zip));
    TestSupport::Fault cut;
    // The file is cut after 50 KiB on three responses. The resumed requests must carry Range
    // headers, so at least four requests and three ranged ones are expected before the relaunch
    // records three lines.
    cut.cutAfterBytes = 50 * 1024;
    cut.cutTimes = 3;
    server.SetFault("/files/" + ArchiveName(), cut);

    auto updater = Run(RelaunchArguments());
    ASSERT_TRUE(updater->Wait(60s)) << updater->Output();
    EXPECT_EQ(updater->Status(), 0) << updater->Output();
    EXPECT_EQ(ReadLines(recordFile).size(), 3u) << updater->Output();
    EXPECT_EQ(ReadFile(DownloadFolder + "/" + name + "/payload.bin"), payload);
    EXPECT_GE(RequestsFor("/files/" + ArchiveName(), false), 4u);
    EXPECT_GE(RequestsFor("/files/" + ArchiveName(), true), 3u);
}

TEST_F(E2EUpdater, DownloadCutEveryTimeFailsWithoutRelaunch)
{
    const std::string zip = MakeZip(name, RandomBytes(256 * 1024, 3));
    PublishRelease(zip, Md5(zip));
    TestSupport::Fault cut;
    // No cutTimes is set, and the test expects every attempt to be cut after 10 KiB.
    cut.cutAfterBytes = 10 * 1024;
    server.SetFault("/files/" + ArchiveName(), cut);

    auto updater = Run(RelaunchArguments());
    ASSERT_TRUE(updater->Wait(90s)) << updater->Output();
    const std::string output = updater->Output();
    // The exit status is still 0; the failure shows only as the "Update failed." message.
    EXPECT_EQ(updater->Status(), 0) << output;
    EXPECT_NE(output.find("message: \"Update failed.\""), std::string::npos) << output;
    EXPECT_EQ(output.find("Install in progress"), std::string::npos) << output;
    // The first attempt and five restarts; the sixth report gives up.
    EXPECT_EQ(Occurrences(output, "restarting the download ("), 5u) << output;
    EXPECT_EQ(RequestsFor("/files/" + ArchiveName(), false), 6u);
    EXPECT_FALSE(fs::exists(recordFile));
    // No extraction folder is left behind.
    EXPECT_FALSE(fs::exists(DownloadFolder + "/" + name));
}

TEST_F(E2EUpdater, ChecksumMismatchFailsWithoutInstallOrRelaunch)
{
    const std::string zip = MakeZip(name, RandomBytes(32 * 1024, 4));
    // The checksum of different bytes, so the published MD5 never matches the downloaded archive.
    PublishRelease(zip, Md5(zip + "x"));

    auto updater = Run(RelaunchArguments());
    ASSERT_TRUE(updater->Wait(60s)) << updater->Output();
    const std::string output = updater->Output();
    EXPECT_EQ(updater->Status(), 0) << output;
    EXPECT_NE(output.find("message: \"Update failed.\""), std::string::npos) << output;
    EXPECT_EQ(output.find("Install in progress"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(recordFile));
    EXPECT_FALSE(fs::exists(DownloadFolder + "/" + name));
}

TEST_F(E2EUpdater, FailedInstallKeepsTheWindowWithBothButtons)
{
    // Downloads and verifies, but is no archive.
    const std::string notAZip = RandomBytes(32 * 1024, 5);
    PublishRelease(notAZip, Md5(notAZip));

    auto updater = Run(RelaunchArguments());
    // Waits for the buttons line rather than for an exit, since the updater is expected to stay
    // open.
    ASSERT_TRUE(updater->WaitForOutput("buttons shown", 60s)) << updater->Output();
    // The window stays up: no relaunch, no exit.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(updater->Running()) << updater->Output();
    const std::string output = updater->Output();
    EXPECT_NE(output.find("message: \"Install in progress...\""), std::string::npos) << output;
    EXPECT_NE(output.find("message: \"Install failed.\""), std::string::npos) << output;
    EXPECT_EQ(output.find("Update failed."), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(recordFile));
    // The updater is not expected to exit by itself here, so the test ends it.
    updater->Kill();
}

namespace
{
// On a loaded machine the window may not yet take the first synthetic click (it is still
// laying out or repainting), so click again every two seconds until the updater ends.
bool ClickUntilExit(E2E::UpdaterProcess& updater, int x, int y)
{
    // At most 10 rounds of roughly 2 seconds each; if the window cannot be found, one last
    // 2-second wait decides the result.
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        if (!E2E::ClickInWindow("Auto Update", x, y))
            return updater.Wait(std::chrono::seconds(2));
        if (updater.Wait(std::chrono::seconds(2)))
            return true;
    }
    return false;
}

// Where the panel's "Quit" button sits in the window: panel (320, 65, 110, 30) below the
// title bar, inside the window frame.
void QuitButtonCentre(const E2E::WindowGeometry& window, int& x, int& y)
{
    // For a 510-pixel-wide window, frame is 5, so x is 5 + 320 + 55 = 380, the panel's left edge
    // plus half its 110 width; y likewise adds half the 30 height to the panel's 65 offset.
    const int frame = (window.width - 500) / 2;
    x = frame + 320 + 55;
    y = window.height - frame - 120 + 65 + 15;
}
} // namespace

TEST_F(E2EUpdater, QuitAfterAFailedInstallEndsWithoutRelaunch)
{
    const std::string notAZip = RandomBytes(16 * 1024, 6);
    PublishRelease(notAZip, Md5(notAZip));

    auto updater = Run(RelaunchArguments());
    ASSERT_TRUE(updater->WaitForOutput("buttons shown", 60s)) << updater->Output();
    E2E::WindowGeometry window;
    ASSERT_TRUE(E2E::FindWindow("Auto Update", window));
    int x = 0;
    int y = 0;
    QuitButtonCentre(window, x, y);
    // Clicking Quit after the failed install must end the updater with status 0 and no relaunch.
    ASSERT_TRUE(ClickUntilExit(*updater, x, y)) << updater->Output();
    EXPECT_EQ(updater->Status(), 0) << updater->Output();
    EXPECT_FALSE(fs::exists(recordFile));
}

TEST_F(E2EUpdater, TitleBarCloseButtonEndsADownloadWithoutRelaunch)
{
    const std::string zip = MakeZip(name, RandomBytes(2 * 1024 * 1024, 7));
    PublishRelease(zip, Md5(zip));
    TestSupport::Fault slow;
    // A 50 ms body delay on the 2 MiB archive keeps the download going while the window is
    // clicked.
    slow.bodyDelayMs = 50;
    server.SetFault("/files/" + ArchiveName(), slow);

    auto updater = Run(RelaunchArguments());
    ASSERT_TRUE(updater->WaitForOutput("window shown", 30s)) << updater->Output();
    E2E::WindowGeometry window;
    ASSERT_TRUE(E2E::FindWindow("Auto Update", window));
    // The drawn cross sits at the right end of the 46-pixel title bar.
    ASSERT_TRUE(ClickUntilExit(*updater, window.width - 32, 23)) << updater->Output();
    EXPECT_EQ(updater->Status(), 0) << updater->Output();
    EXPECT_FALSE(fs::exists(recordFile));
    // Closing during the download must never reach the install step.
    EXPECT_EQ(updater->Output().find("Install in progress"), std::string::npos) << updater->Output();
}
