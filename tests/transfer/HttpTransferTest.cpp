// HttpTransfer against the local test server: request line, fields, status rules, body reading,
// session reuse and hostile answers.
#include "HttpTransfer.h"
#include "TestHttpServer.h"
#include "TransferTestUtil.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace Korvane::UpdateManager;
using namespace TestSupport;
using namespace TransferTest;

namespace
{
// Reads the whole body the way the callers do; returns what arrived.
std::string ReadAll(HttpTransfer& transfer, std::vector<int64_t>* chunkSizes = nullptr)
{
    std::ostringstream out;
    while (transfer.CanRead())
    {
        const int64_t n = transfer.ReadChunk(out);
        if (chunkSizes != nullptr)
            chunkSizes->push_back(n);
    }
    return out.str();
}

std::string Fetch(HttpTransfer& transfer, const std::string& url, const std::map<std::string, std::string>& fields = {})
{
    transfer.Request(url, fields);
    return transfer.IsOk() ? ReadAll(transfer) : std::string();
}

int ClosedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = socket.address().port();
    socket.close();
    return port;
}
} // namespace

TEST(HttpTransfer, ReadsTheBodyInChunksAndReportsProgress)
{
    TestHttpServer server;
    const std::string body = MakeBody(100000);
    server.AddResource("/files/setup.dmg", body);
    HttpTransfer transfer;
    transfer.Request(server.BaseUrl() + "/files/setup.dmg", {});
    ASSERT_TRUE(transfer.IsOk());
    EXPECT_EQ(TransferState::Idle, transfer.GetState());
    EXPECT_EQ(100000, transfer.GetTotalSize());
    EXPECT_EQ(".dmg", transfer.GetExtension());

    std::vector<int64_t> chunks;
    EXPECT_TRUE(body == ReadAll(transfer, &chunks));
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
        EXPECT_EQ(static_cast<int64_t>(HttpTransfer::ChunkSize), chunks[i]);
    EXPECT_EQ(TransferState::Complete, transfer.GetState());
    EXPECT_EQ(100000, transfer.GetCurrentSize());
    EXPECT_DOUBLE_EQ(1.0, transfer.GetProgress());
    EXPECT_FALSE(transfer.CanRead());
}

TEST(HttpTransfer, SchemePrefixDecidesThePlainSession)
{
    TestHttpServer server;
    server.AddResource("/a.zip", "zip body");
    HttpTransfer transfer;
    // No scheme at all: plain HTTP with "http://" put in front.
    EXPECT_EQ("zip body", Fetch(transfer, "127.0.0.1:" + std::to_string(server.Port()) + "/a.zip"));
    EXPECT_FALSE(transfer.IsSessionSecure());
    EXPECT_EQ("zip body", Fetch(transfer, "HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/a.zip"));
    EXPECT_EQ(1u, server.ConnectionCount());
}

TEST(HttpTransfer, ReusesTheSessionPerSchemeHostAndPort)
{
    TestHttpServer first;
    TestHttpServer second;
    first.AddResource("/x", "one");
    second.AddResource("/x", "two");
    HttpTransfer transfer;

    EXPECT_EQ("one", Fetch(transfer, first.BaseUrl() + "/x"));
    const Poco::Net::HTTPClientSession* session = &transfer.GetSession();
    EXPECT_EQ("one", Fetch(transfer, first.BaseUrl() + "/x?again=1"));
    EXPECT_EQ(session, &transfer.GetSession());
    EXPECT_EQ(1u, first.ConnectionCount());

    EXPECT_EQ("two", Fetch(transfer, second.BaseUrl() + "/x"));
    EXPECT_EQ(1u, second.ConnectionCount());
    EXPECT_EQ("127.0.0.1", transfer.GetSession().getHost());
    EXPECT_EQ(second.Port(), transfer.GetSession().getPort());
    EXPECT_EQ(Poco::Timespan(10, 0), transfer.GetSession().getTimeout());

    // "localhost" is another host than "127.0.0.1" for the session choice.
    EXPECT_EQ("two", Fetch(transfer, "http://localhost:" + std::to_string(second.Port()) + "/x"));
    EXPECT_EQ(2u, second.ConnectionCount());
}

TEST(HttpTransfer, UnreadBodyDoesNotPoisonTheNextRequest)
{
    TestHttpServer server;
    const std::string body = MakeBody(500000);
    server.AddResource("/big", body);
    server.AddResource("/small", "small");
    HttpTransfer transfer;
    transfer.Request(server.BaseUrl() + "/big", {});
    ASSERT_TRUE(transfer.CanRead());
    std::ostringstream ignored;
    transfer.ReadChunk(ignored);
    // The caller gives up after one chunk, as a stopped download does.
    EXPECT_EQ("small", Fetch(transfer, server.BaseUrl() + "/small"));
    EXPECT_EQ(TransferState::Complete, transfer.GetState());
}

TEST(HttpTransfer, RequestTargetIsPercentEncodedTwice)
{
    TestHttpServer server;
    HttpTransfer transfer;
    struct Case
    {
        std::string urlPath;
        std::string expectedTarget;
    };
    const Case cases[] = {
        {"/dir/Setup File.pkg", "/dir/Setup%2520File.pkg"},
        {"/abc/123/XYZ", "/abc/123/XYZ"},
        {"/api/resources/soft?sku=A1&platform=mac", "/api/resources/soft?sku=A1&platform=mac"},
        {"/a;b,c", "/a%3Bb%252Cc"},
        {"/already%20encoded", "/already%2520encoded"},
        {"", "/"},
    };
    for (const auto& c : cases)
    {
        server.ClearRequests();
        transfer.Request(server.BaseUrl() + c.urlPath, {});
        const auto requests = server.Requests();
        ASSERT_EQ(1u, requests.size()) << c.urlPath;
        EXPECT_EQ(c.expectedTarget, requests[0].uri) << c.urlPath;
        EXPECT_EQ("GET", requests[0].method);
    }
}

TEST(HttpTransfer, RangeFollowsTheResumeOffsetAndWinsOverCallerFields)
{
    TestHttpServer server;
    const std::string body = MakeBody(2 * 1048576);
    server.AddResource("/f", body);
    HttpTransfer transfer;

    transfer.Request(server.BaseUrl() + "/f", {{"Range", "bytes=5-"}, {"X-UpdChannel", "beta"}});
    transfer.SetResumeOffset(1048576);
    transfer.Request(server.BaseUrl() + "/f", {{"Range", "bytes=5-"}, {"X-UpdChannel", "beta"}});
    ASSERT_TRUE(transfer.IsOk());
    EXPECT_EQ(2 * 1048576, transfer.GetTotalSize());
    EXPECT_TRUE(body.substr(1048576) == ReadAll(transfer));

    transfer.SetResumeOffset(0);
    transfer.Request(server.BaseUrl() + "/f", {});

    const auto requests = server.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("bytes=5-", requests[0].headers.at("Range")); // offset 0: the caller's field stays
    EXPECT_EQ("beta", requests[0].headers.at("X-UpdChannel"));
    EXPECT_EQ("bytes=1048576-", requests[1].headers.at("Range"));
    EXPECT_EQ(0u, requests[2].headers.count("Range"));
}

TEST(HttpTransfer, StatusRules)
{
    TestHttpServer server;
    server.AddResource("/f", "0123456789");
    struct Case
    {
        const char* name;
        int status;
        std::string contentRange;
        int64_t resumeOffset;
        bool ok;
        TransferState stateAfterRequest;
        std::string body;                 // read after an accepted request
        TransferState finalState;
        std::string logText;
    };
    const Case cases[] = {
        {"200", 200, "", 0, true, TransferState::Idle, "0123456789", TransferState::Complete, ""},
        {"201", 201, "", 0, true, TransferState::Idle, "0123456789", TransferState::Complete, ""},
        {"202", 202, "", 0, true, TransferState::Idle, "0123456789", TransferState::Complete, ""},
        {"302 taken as content", 302, "", 0, true, TransferState::Idle, "0123456789", TransferState::Complete, ""},
        {"416 complete copy", 416, "bytes */400", 400, true, TransferState::Idle, "", TransferState::Complete, ""},
        {"416 other total", 416, "bytes */500", 400, false, TransferState::RequestFailed, "",
         TransferState::RequestFailed, "Request /f failed,\n  response:\nHTTP/1.1 416"},
        {"416 bad total", 416, "bytes */abc", 400, false, TransferState::RequestFailed, "",
         TransferState::RequestFailed, "Bad response header: Content-Range: bytes */abc"},
        {"416 overflowing total", 416, "bytes */99999999999999999999999", 400, false, TransferState::RequestFailed,
         "", TransferState::RequestFailed, "Bad response header: Content-Range: bytes */99999999999999999999999"},
        {"416 without total", 416, "bytes", 400, false, TransferState::RequestFailed, "",
         TransferState::RequestFailed, "HTTP/1.1 416"},
        {"416 without Content-Range", 416, "", 400, false, TransferState::ConnectionFailed, "",
         TransferState::ConnectionFailed, "Error connecting to "},
        {"404", 404, "", 0, false, TransferState::RequestFailed, "", TransferState::RequestFailed,
         "Request /f failed,\n  response:\nHTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n"},
        {"500", 500, "", 0, false, TransferState::RequestFailed, "", TransferState::RequestFailed,
         "HTTP/1.1 500"},
    };
    for (const auto& c : cases)
    {
        LogCapture log({"web"});
        Fault fault;
        fault.status = c.status;
        fault.contentRange = c.contentRange;
        server.SetFault("/f", fault);
        HttpTransfer transfer;
        transfer.SetResumeOffset(c.resumeOffset);
        transfer.Request(server.BaseUrl() + "/f", {});
        EXPECT_EQ(c.ok, transfer.IsOk()) << c.name;
        EXPECT_EQ(c.stateAfterRequest, transfer.GetState()) << c.name;
        if (c.ok)
        {
            EXPECT_EQ(c.body, ReadAll(transfer)) << c.name;
        }
        EXPECT_FALSE(transfer.CanRead()) << c.name;
        EXPECT_EQ(c.finalState, transfer.GetState()) << c.name;
        if (!c.logText.empty())
        {
            EXPECT_TRUE(log.Contains(c.logText)) << c.name;
        }
        if (c.status == 404)
        {
            EXPECT_TRUE(log.Contains("0123456789")) << "the rejected body is logged";
        }
    }
}

TEST(HttpTransfer, MissingOrOddContentLength)
{
    TestHttpServer server;
    server.AddResource("/f", MakeBody(30000));
    struct Case
    {
        const char* name;
        Fault fault;
        bool ok;
        TransferState state; // after the reading loop
        int64_t bodySize;
    };
    Fault none;
    none.omitContentLength = true;
    Fault negative;
    negative.contentLengthText = "-5";
    Fault text;
    text.contentLengthText = "abc";
    Fault tooBig;
    tooBig.contentLengthText = "99999999999999999999";
    Fault shorter;
    shorter.contentLengthOverride = 1000;
    Fault extra;
    extra.extraBytes = 5000;
    const Case cases[] = {
        {"absent: no body is read", none, true, TransferState::Complete, 0},
        {"negative", negative, true, TransferState::Complete, 0},
        {"not a number", text, false, TransferState::ConnectionFailed, 0},
        {"beyond 64 bits", tooBig, false, TransferState::ConnectionFailed, 0},
        {"shorter than the body", shorter, true, TransferState::Complete, 1000},
        {"junk after the body", extra, true, TransferState::Complete, 30000},
    };
    for (const auto& c : cases)
    {
        server.SetFault("/f", c.fault);
        HttpTransfer transfer;
        transfer.Request(server.BaseUrl() + "/f", {});
        EXPECT_EQ(c.ok, transfer.IsOk()) << c.name;
        const std::string body = ReadAll(transfer);
        EXPECT_EQ(c.state, transfer.GetState()) << c.name;
        EXPECT_EQ(c.bodySize, static_cast<int64_t>(body.size())) << c.name;
    }
}

TEST(HttpTransfer, CutConnectionsEndInterrupted)
{
    TestHttpServer server;
    const std::string body = MakeBody(200000);
    server.AddResource("/f", body);
    // One cut inside a chunk, one on a chunk boundary.
    for (int64_t cut : {int64_t(100000), int64_t(12 * 8192)})
    {
        Fault fault;
        fault.cutAfterBytes = cut;
        server.SetFault("/f", fault);
        HttpTransfer transfer;
        transfer.Request(server.BaseUrl() + "/f", {});
        ASSERT_TRUE(transfer.IsOk());
        EXPECT_EQ(static_cast<size_t>(cut), ReadAll(transfer).size());
        EXPECT_EQ(TransferState::Interrupted, transfer.GetState()) << cut;
        EXPECT_EQ(cut, transfer.GetCurrentSize());
    }
}

TEST(HttpTransfer, HugeAnnouncedLengthDoesNotOverflowTheTotal)
{
    TestHttpServer server;
    server.AddResource("/f", MakeBody(20000));
    Fault fault;
    fault.contentLengthText = "9223372036854775807";
    server.SetFault("/f", fault);
    HttpTransfer transfer;
    transfer.SetResumeOffset(4096);
    transfer.Request(server.BaseUrl() + "/f", {});
    ASSERT_TRUE(transfer.IsOk());
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), transfer.GetTotalSize());
    EXPECT_EQ(20000u - 4096u, ReadAll(transfer).size());
    EXPECT_EQ(TransferState::Interrupted, transfer.GetState());
    EXPECT_GE(transfer.GetProgress(), 0.0);
    EXPECT_LT(transfer.GetProgress(), 1e-6);
}

TEST(HttpTransfer, ContentDispositionGivesOnlyTheExtension)
{
    TestHttpServer server;
    server.AddResource("/dl/file.zip", "body");
    server.AddResource("/dl/noext", "body");
    struct Case
    {
        std::string path;
        std::string disposition;
        std::string extension;
    };
    const Case cases[] = {
        {"/dl/file.zip", "", ".zip"},
        {"/dl/noext", "", ""},
        {"/dl/file.zip", "attachment; filename=\"setup.pkg\"", ".pkg"},
        {"/dl/file.zip", "attachment; filename=setup.dmg", ".dmg"},
        {"/dl/file.zip", "attachment; filename=\"Setup 2.pkg\"", ".zip"},
        {"/dl/file.zip", "attachment; FILENAME=setup.pkg", ".zip"},
        {"/dl/file.zip", "attachment; filename=\"../../../etc/cron.d/evil.dmg\"", ".dmg"},
        {"/dl/file.zip", "attachment; filename=\"a.b/../../etc/passwd\"", ".zip"},
        {"/dl/file.zip", "attachment; filename=\"..\\\\windows\\\\evil\"", ".zip"},
    };
    for (const auto& c : cases)
    {
        Fault fault;
        fault.contentDisposition = c.disposition;
        server.SetFault(c.path, fault);
        HttpTransfer transfer;
        transfer.Request(server.BaseUrl() + c.path, {});
        EXPECT_TRUE(transfer.IsOk());
        EXPECT_EQ(c.extension, transfer.GetExtension()) << c.disposition;
    }
}

TEST(HttpTransfer, ExtensionComesFromTheLastPathSegment)
{
    TestHttpServer server;
    HttpTransfer transfer;
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/setup.tar.gz", ".gz"}, {"/a.d/file", ""}, {"/a/..", ""}, {"/", ""}, {"/dir.x/", ".x"}};
    for (const auto& c : cases)
    {
        transfer.Request(server.BaseUrl() + c.first, {});
        EXPECT_EQ(c.second, transfer.GetExtension()) << c.first;
    }
}

TEST(HttpTransfer, BasicCredentialsFromTheUrlWithoutLoggingThePassword)
{
    TestHttpServer server;
    server.AddResource("/private.pkg", "secret body");
    server.RequireBasicAuth("/private.pkg", "updater", "S3cr3t-Pa55");
    LogCapture log({"web"});
    HttpTransfer transfer;
    const std::string url = "http://updater:S3cr3t-Pa55@127.0.0.1:" + std::to_string(server.Port()) + "/private.pkg";
    EXPECT_EQ("secret body", Fetch(transfer, url));
    EXPECT_TRUE(log.Contains("Authenticate with updater\n"));
    for (const auto& line : log.Lines())
        EXPECT_EQ(std::string::npos, line.find("S3cr3t-Pa55")) << line;
    EXPECT_EQ(0u, server.Requests().at(0).headers.at("Authorization").find("Basic "));

    // Without credentials the server refuses.
    Fetch(transfer, server.BaseUrl() + "/private.pkg");
    EXPECT_FALSE(transfer.IsOk());
    EXPECT_EQ(TransferState::RequestFailed, transfer.GetState());
}

TEST(HttpTransfer, ConnectionErrorsEndInConnectionFailed)
{
    LogCapture log({"web"});
    HttpTransfer transfer;
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x.pkg";
    transfer.Request(refused, {});
    EXPECT_FALSE(transfer.IsOk());
    EXPECT_EQ(TransferState::ConnectionFailed, transfer.GetState());
    EXPECT_FALSE(transfer.CanRead());
    EXPECT_TRUE(log.Contains("Error connecting to " + refused + ": "));

    const std::string badUrl = "http://[zz/x";
    transfer.Request(badUrl, {});
    EXPECT_EQ(TransferState::ConnectionFailed, transfer.GetState());
    EXPECT_TRUE(log.Contains("Error connecting to " + badUrl + ": "));
}

TEST(HttpTransfer, ServerThatNeverAnswersTimesOut)
{
    TestHttpServer server;
    server.AddResource("/silent", "x");
    Fault fault;
    fault.neverRespond = true;
    server.SetFault("/silent", fault);
    HttpTransfer transfer;
    transfer.Request(server.BaseUrl() + "/silent", {});
    EXPECT_FALSE(transfer.IsOk());
    EXPECT_EQ(TransferState::ConnectionFailed, transfer.GetState());
}
