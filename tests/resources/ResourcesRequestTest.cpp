/*
 * Tests GetResources and BuildResourcesUrl against a local TestHttpServer. Each case serves a
 * body, sometimes with a Fault, and runs GetResources through an HttpTransfer into a ptree. It
 * then checks the returned bool, the transfer state, the lines LogCapture took from the "web"
 * channel, and the requests the server recorded. The cases cover SKU joining, the affinity header,
 * parse and transport failures, the nesting bound, the size cap, and passing a large answer on to
 * ReadProductDescription.
 */
#include "HttpTransfer.h"
#include "ProductDescription.h"
#include "Resources.h"
#include "ResourcesRequest.h"
#include "TestHttpServer.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pt = boost::property_tree;
using namespace Korvane::UpdateManager;
using TestSupport::Fault;
using TestSupport::LogCapture;
using TestSupport::TestHttpServer;

namespace
{
const std::string DataDir = std::string(TEST_SOURCE_DIR) + "/resources/data/";
const std::string ResourcePath = "/api/resources/soft/KV-AMP-001/mac/latest";

std::string ReadText(const std::string& path)
{
    // Opened in binary so the page bytes come back unchanged; if the file cannot be opened,
    // nothing is copied and the result is empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A port on 127.0.0.1 with nobody listening.
int ClosedPort()
{
    // Binding port 0 lets the system pick a free port; closing the socket right away leaves a port
    // where connecting is refused.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = socket.address().port();
    socket.close();
    return port;
}

// A "web" line at the given level whose message contains text.
bool Logged(const LogCapture& capture, const std::string& level, const std::string& text)
{
    // Matches on the capture's "| channel |" and "| level |" fields, so a line counts only if
    // channel, level and text all agree.
    for (const std::string& line : capture.Lines())
        if (line.find("| web ") != std::string::npos && line.find("| " + level + " ") != std::string::npos &&
            line.find(text) != std::string::npos)
            return true;
    return false;
}
} // namespace

TEST(ResourcesRequest, OneRequestPerGroupWithSkusJoined)
{
    TestHttpServer server;
    HttpTransfer transfer; // reused for every group, as the refresh does
    struct Case
    {
        std::vector<std::string> skus;
        std::string path;
    };
    const std::vector<Case> cases = {
        {{"KV-AMP-001"}, "/api/resources/soft/KV-AMP-001/mac/latest"},
        {{"A", "B", "C"}, "/api/resources/soft/A;B;C/mac/latest"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        // The body echoes the first SKU, so the check below shows which answer reached the tree.
        server.AddResource(c.path, R"({"resources":[{"product_sku":")" + c.skus.front() + R"("}]})");
        // Recorded requests build up across cases, so they are cleared to count exactly one
        // request per case.
        server.ClearRequests();
        pt::ptree tree;
        // BuildResourcesUrl joins the SKUs with ';', so {"A","B","C"} becomes the segment "A;B;C".
        ASSERT_TRUE(GetResources(transfer, BuildResourcesUrl(server.BaseUrl(), "soft", c.skus, "mac", "latest"), tree,
                                 {}));
        EXPECT_EQ(transfer.GetState(), TransferState::Complete);
        ASSERT_EQ(tree.get_child("resources").size(), 1u);
        EXPECT_EQ(tree.get_child("resources").begin()->second.get<std::string>("product_sku"), c.skus.front());

        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        // The transfer percent-encodes ";" on the wire; the server reads the SKUs back from the decoded path.
        std::string decoded;
        Poco::URI::decode(requests[0].uri, decoded);
        EXPECT_EQ(decoded, c.path) << requests[0].uri;
    }
}

TEST(ResourcesRequest, AffinityTravelsAsHeaderFieldOnlyWhenSet)
{
    TestHttpServer server;
    server.AddResource(ResourcePath, "{}");
    const std::string field = AffinityHeaderName();
    // Pinning the length makes an empty or renamed header fail here, before the request checks.
    ASSERT_EQ(field.size(), 12u);

    struct Case
    {
        std::map<std::string, std::string> parameters;
        bool present;
    };
    // The first case passes the header name as a parameter key with value "staging"; the second
    // passes no parameters, so the header must not appear.
    const std::vector<Case> cases = {{{{field, "staging"}}, true}, {{}, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.present);
        server.ClearRequests();
        HttpTransfer transfer;
        pt::ptree tree;
        ASSERT_TRUE(GetResources(transfer, server.BaseUrl() + ResourcePath, tree, c.parameters));
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        int matches = 0;
        for (const auto& header : requests[0].headers)
        {
            // HTTP header names are case-insensitive, so the comparison ignores case, and matches
            // counts duplicates.
            if (boost::iequals(header.first, field))
            {
                ++matches;
                EXPECT_EQ(header.second, "staging");
            }
        }
        EXPECT_EQ(matches, c.present ? 1 : 0);
    }
}

TEST(ResourcesRequest, FailuresEndFalseWithTheirOwnMessage)
{
    struct Case
    {
        const char* what;
        std::string body;
        Fault fault;
        TransferState state;
        std::string message;
        bool logsReceived;
    };
    Fault noLength;
    // Serves the body without a Content-Length header; this is expected to end Complete yet still
    // be reported as invalid JSON.
    noLength.omitContentLength = true;
    Fault truncated;
    // Drops the connection after 10 body bytes, which leaves the transfer Interrupted.
    truncated.cutAfterBytes = 10;
    const std::string valid = R"({"resources":[{"product_sku":"KV-AMP-001","version":"1.0"}]})";
    // 100000 levels, far past the 256-level bound shown in AcceptedAnswers.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::vector<Case> cases = {
        {"no Content-Length", valid, noLength, TransferState::Complete, "Invalid json format Response: ", true},
        {"invalid JSON", R"({"resources": [)", Fault(), TransferState::Complete, "Invalid json format Response: ", true},
        {"garbage after the document", "{} trailing", Fault(), TransferState::Complete,
         "Invalid json format Response: ", true},
        {"truncated body", valid, truncated, TransferState::Interrupted,
         "Failed to get resources, connection interrupted.", false},
        {"deeply nested", deep, Fault(), TransferState::Complete, "Invalid json format Response: ", true},
        {"invalid UTF-8 in a string", "{\"name\":\"\xC0\xAF\xFF\"}", Fault(), TransferState::Complete,
         "Invalid json format Response: ", true},
    };
    TestHttpServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        server.AddResource(ResourcePath, c.body);
        server.SetFault(ResourcePath, c.fault);
        LogCapture capture({"web"});
        HttpTransfer transfer;
        pt::ptree tree;
        // A key set before the call must survive, showing that a failed call leaves the caller's
        // tree as it was.
        tree.put("earlier", "kept");
        EXPECT_FALSE(GetResources(transfer, server.BaseUrl() + ResourcePath, tree, {}));
        EXPECT_EQ(transfer.GetState(), c.state);
        EXPECT_TRUE(Logged(capture, "error", c.message)) << c.message;
        // The received text is logged at debug only for parse failures; an interrupted body is
        // never logged.
        EXPECT_EQ(Logged(capture, "debug", "Received:\n"), c.logsReceived);
        EXPECT_EQ(tree.get<std::string>("earlier", ""), "kept");
        // Clears this case's fault before the next case sets its own.
        server.ClearFault(ResourcePath);
    }
}

TEST(ResourcesRequest, ReceivedTextIsLoggedOnlyAtDebug)
{
    TestHttpServer server;
    server.AddResource(ResourcePath, "{\"not json");
    {
        LogCapture capture({"web"});
        HttpTransfer transfer;
        pt::ptree tree;
        EXPECT_FALSE(GetResources(transfer, server.BaseUrl() + ResourcePath, tree, {}));
        EXPECT_TRUE(Logged(capture, "debug", "Received:\n{\"not json"));
    }
    {
        // With no channel list, "web" stays at warning, so the error is captured but the debug
        // dump of the body is not.
        LogCapture capture; // "web" stays at its warning threshold
        HttpTransfer transfer;
        pt::ptree tree;
        EXPECT_FALSE(GetResources(transfer, server.BaseUrl() + ResourcePath, tree, {}));
        EXPECT_TRUE(capture.Contains("Invalid json format Response: "));
        EXPECT_FALSE(capture.Contains("Received:"));
    }
}

TEST(ResourcesRequest, RefusedOrRejectedRequestsAreLeftToTheTransfer)
{
    TestHttpServer server;
    struct Case
    {
        const char* what;
        std::string url;
        TransferState state;
    };
    const std::vector<Case> cases = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + ResourcePath,
         TransferState::ConnectionFailed},
        {"not found", server.BaseUrl() + "/api/resources/soft/UNKNOWN/mac/latest", TransferState::RequestFailed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LogCapture capture({"web"});
        HttpTransfer transfer;
        pt::ptree tree;
        EXPECT_FALSE(GetResources(transfer, c.url, tree, {}));
        EXPECT_FALSE(transfer.IsOk());
        EXPECT_EQ(transfer.GetState(), c.state);
        // For these failures GetResources adds no log message of its own and leaves the report to
        // the transfer's state.
        EXPECT_FALSE(capture.Contains("Failed to get resources"));
        EXPECT_FALSE(capture.Contains("json"));
    }
}

TEST(ResourcesRequest, AcceptedAnswers)
{
    TestHttpServer server;
    struct Case
    {
        const char* what;
        std::string body;
        size_t topMembers;
    };
    // 256 nested arrays is exactly the accepted depth; the 257-level body at the end is refused.
    const std::string atBound = std::string(256, '[') + std::string(256, ']');
    const std::vector<Case> cases = {
        {"empty object", "{}", 0},
        {"brackets inside strings do not count as nesting",
         "{\"a\":\"" + std::string(1000, '[') + "\",\"b\":\"\\\"[[[\"}", 2},
        {"nesting at the bound", atBound, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        server.AddResource(ResourcePath, c.body);
        HttpTransfer transfer;
        pt::ptree tree;
        EXPECT_TRUE(GetResources(transfer, server.BaseUrl() + ResourcePath, tree, {}));
        // The at-bound case has size 1 because the outer array holds the single next array.
        EXPECT_EQ(tree.size(), c.topMembers);
    }

    // One level more is refused.
    server.AddResource(ResourcePath, std::string(257, '[') + std::string(257, ']'));
    HttpTransfer transfer;
    pt::ptree tree;
    EXPECT_FALSE(GetResources(transfer, server.BaseUrl() + ResourcePath, tree, {}));
}

TEST(ResourcesRequest, LargeAnswerReadsIntoDescriptions)
{
    // A real answer of several chunks: the fixture description with megabytes of release notes.
    pt::ptree description;
    pt::read_json(DataDir + "description_full.json", description);
    std::string notes;
    // Repeats the paragraph until the notes reach 3 MiB, so the answer arrives in several chunks
    // and carries multibyte UTF-8 quotes.
    while (notes.size() < 3 * 1024 * 1024)
        notes += "<p>\xE2\x80\x9CUpdated\xE2\x80\x9D amp models.</p>";
    description.put("release_notes_html", notes);
    pt::ptree resources;
    resources.push_back({"", description});
    pt::ptree answer;
    answer.add_child("resources", resources);
    answer.put("generated", "now");
    std::ostringstream body;
    // Compact output; its exact length is compared with the transfer's byte count below.
    pt::write_json(body, answer, false);

    TestHttpServer server;
    server.AddResource(ResourcePath, body.str());
    HttpTransfer transfer;
    pt::ptree tree;
    ASSERT_TRUE(GetResources(transfer, server.BaseUrl() + ResourcePath, tree, {}));
    // The current size equal to the body length shows that every byte was received.
    EXPECT_EQ(transfer.GetCurrentSize(), static_cast<int64_t>(body.str().size()));

    TestSupport::ScratchDir scratch;
    // ReadProductDescription writes the release notes page under this folder; it is reset
    // afterwards so later tests do not write into the removed scratch directory.
    Korvane::Resources::GetInstance()->SetResourcesFolder(scratch.Path() + "/");
    ProductInfo info(ProductDefinition(ProductKey("KV-AMP-001", "soft"), "", "0.0", ""));
    const auto& entries = tree.get_child("resources");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(ReadProductDescription(info, entries.begin()->second));
    Korvane::Resources::GetInstance()->SetResourcesFolder("");
    // Version and component count come from the fixture file, not from the added notes.
    EXPECT_EQ(info.latestVersion, "3.2.1");
    EXPECT_EQ(info.components.size(), 3u);
    ASSERT_FALSE(info.releaseNotesUrl.empty());
    // The page is named from the product type and SKU under temp/.
    const std::string page = ReadText(scratch / "temp/soft_KV-AMP-001.html");
    // The curly quotes sent in the notes appear in the page as plain quotes.
    EXPECT_NE(page.find("<p>\"Updated\" amp models.</p>"), std::string::npos);
}

TEST(ResourcesRequest, OversizedAnswerIsRefusedAndTheTransferStaysUsable)
{
    TestSupport::ScratchDir scratch;
    const std::string big = scratch / "big.json";
    {
        // A syntactically plausible answer just over 64 MiB.
        std::ofstream out(big, std::ios::binary);
        out << "{\"pad\":\"";
        const std::string block(1024 * 1024, 'x');
        // 64 blocks of 1 MiB make 67108864 bytes of padding, plus the 10 wrapper bytes, just over
        // the cap in the expected message.
        for (int i = 0; i < 64; ++i)
            out << block;
        out << "\"}";
    }
    TestHttpServer server;
    server.AddFile(ResourcePath, big);
    // A small second answer checks that the same transfer still works after the refusal.
    server.AddResource("/api/resources/soft/B/mac/latest", "{\"ok\":\"1\"}");

    LogCapture capture({"web"});
    HttpTransfer transfer;
    pt::ptree tree;
    EXPECT_FALSE(GetResources(transfer, server.BaseUrl() + ResourcePath, tree, {}));
    EXPECT_TRUE(Logged(capture, "error", "Failed to get resources, answer larger than 67108864 bytes."));
    // An oversized answer is not dumped to the log.
    EXPECT_FALSE(capture.Contains("Received:"));

    // The next group of the same refresh goes through the same transfer.
    EXPECT_TRUE(GetResources(transfer, server.BaseUrl() + "/api/resources/soft/B/mac/latest", tree, {}));
    EXPECT_EQ(tree.get<std::string>("ok", ""), "1");
}
