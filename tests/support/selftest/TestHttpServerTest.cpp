// The fixture's own behaviour, checked with a plain POCO client and raw sockets so that the
// transfer tests can rely on what the server sends.
#include "TestHttpServer.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

using namespace TestSupport;

namespace
{
// Status, body and headers of one reply.
struct Reply
{
    int status = 0;
    std::string body;
    Poco::Net::HTTPResponse response;
};

// Sends one GET and reads the whole body, which lets the next call reuse the keep-alive
// connection.
Reply Get(Poco::Net::HTTPClientSession& session, const std::string& target,
          const std::map<std::string, std::string>& fields = {})
{
    Poco::Net::HTTPRequest request("GET", target, "HTTP/1.1");
    for (const auto& f : fields)
        request.set(f.first, f.second);
    session.sendRequest(request);
    Reply reply;
    std::istream& in = session.receiveResponse(reply.response);
    std::ostringstream body;
    Poco::StreamCopier::copyStream(in, body);
    reply.status = reply.response.getStatus();
    reply.body = body.str();
    return reply;
}

// Whole raw answer of the server to one request on a fresh connection, until it closes.
std::string RawGet(int port, const std::string& target)
{
    // A fresh connection on each call, so each case starts with nothing left over from earlier
    // requests.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    // Bounds the wait if the server never closes.
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    // Connection: close makes the server end the connection after its answer, which ends the read
    // loop.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string all;
    char buffer[4096];
    int n;
    while ((n = socket.receiveBytes(buffer, sizeof(buffer))) > 0)
        all.append(buffer, static_cast<size_t>(n));
    return all;
}

// Everything after the first blank line: the body plus any junk after it.
std::string Body(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }
} // namespace

TEST(TestHttpServer, ServesRangesAndReusesConnections)
{
    TestHttpServer server;
    server.AddResource("/dir/file.bin", "0123456789", {{"X-Extra", "yes"}});
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.Port()));
    session.setKeepAlive(true);

    // The query is ignored for lookup but kept in the recorded uri.
    Reply whole = Get(session, "/dir/file.bin?x=1");
    EXPECT_EQ(200, whole.status);
    EXPECT_EQ("0123456789", whole.body);
    EXPECT_EQ("yes", whole.response.get("X-Extra"));

    Reply tail = Get(session, "/dir/file.bin", {{"Range", "bytes=4-"}});
    EXPECT_EQ(206, tail.status);
    EXPECT_EQ("456789", tail.body);
    EXPECT_EQ("bytes 4-9/10", tail.response.get("Content-Range"));

    // A start of 10 equals the size, so the range cannot be satisfied.
    Reply beyond = Get(session, "/dir/file.bin", {{"Range", "bytes=10-"}});
    EXPECT_EQ(416, beyond.status);
    EXPECT_EQ("bytes */10", beyond.response.get("Content-Range"));

    EXPECT_EQ(404, Get(session, "/missing").status);

    const auto requests = server.Requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("/dir/file.bin?x=1", requests[0].uri);
    EXPECT_EQ("bytes=4-", requests[1].headers.at("Range"));
    for (const auto& r : requests)
        EXPECT_EQ(requests[0].connectionId, r.connectionId);
    // All four requests, the 404 included, went over one keep-alive connection.
    EXPECT_EQ(1u, server.ConnectionCount());
}

TEST(TestHttpServer, FaultsShapeTheRawResponse)
{
    TestHttpServer server;
    const std::string body(20000, 'b');
    server.AddResource("/f", body);

    struct Case
    {
        const char* name;
        Fault fault;
        std::string expectHeader; // must appear in the head
        size_t expectBodySize;
    };
    Fault cut;
    cut.cutAfterBytes = 1000;
    Fault noLength;
    noLength.omitContentLength = true;
    Fault override;
    override.contentLengthOverride = 50;
    Fault text;
    text.contentLengthText = "-5";
    Fault extra;
    extra.extraBytes = 300;
    Fault forced;
    forced.status = 416;
    forced.contentRange = "bytes */abc";
    Fault disposition;
    disposition.contentDisposition = "attachment; filename=\"setup.pkg\"";
    // SetFault resets the counters for each case. "override" announces 50 but still sends all
    // 20000 bytes, "extra" adds 300 junk bytes, and "forced status" sends the whole body under
    // 416.
    const Case cases[] = {
        {"cut", cut, "Content-Length: 20000", 1000},
        {"no length", noLength, "HTTP/1.1 200", 20000},
        {"override", override, "Content-Length: 50", 20000},
        {"raw text", text, "Content-Length: -5", 20000},
        {"extra", extra, "Content-Length: 20000", 20300},
        {"forced status", forced, "Content-Range: bytes */abc", 20000},
        {"disposition", disposition, "Content-Disposition: attachment; filename=\"setup.pkg\"", 20000},
    };
    for (const auto& c : cases)
    {
        server.SetFault("/f", c.fault);
        const std::string raw = RawGet(server.Port(), "/f");
        EXPECT_NE(std::string::npos, raw.find(c.expectHeader)) << c.name << "\n" << raw.substr(0, 300);
        EXPECT_EQ(c.expectBodySize, Body(raw).size()) << c.name;
        if (c.fault.omitContentLength)
        {
            EXPECT_EQ(std::string::npos, raw.find("Content-Length")) << c.name;
        }
    }
}

TEST(TestHttpServer, CutTimesThenServesNormally)
{
    TestHttpServer server;
    server.AddResource("/f", std::string(5000, 'c'));
    Fault fault;
    fault.cutAfterBytes = 10;
    fault.cutTimes = 1;
    server.SetFault("/f", fault);
    // With cutTimes 1, only the first request is cut after 10 bytes.
    EXPECT_EQ(10u, Body(RawGet(server.Port(), "/f")).size());
    EXPECT_EQ(5000u, Body(RawGet(server.Port(), "/f")).size());
}

TEST(TestHttpServer, BasicAuthAndFiles)
{
    ScratchDir dir;
    {
        std::ofstream out(dir / "big.bin", std::ios::binary);
        // Byte i is 'a' + i % 26, 100000 bytes in all.
        for (int i = 0; i < 100000; ++i)
            out << static_cast<char>('a' + i % 26);
    }
    TestHttpServer server;
    server.AddFile("/big.bin", dir / "big.bin");
    server.RequireBasicAuth("/big.bin", "user", "secret");
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.Port()));
    // A 401 keeps the session open for the retry.
    EXPECT_EQ(401, Get(session, "/big.bin").status);
    // "user:secret" in base 64
    Reply ok = Get(session, "/big.bin", {{"Authorization", "Basic dXNlcjpzZWNyZXQ="}, {"Range", "bytes=99990-"}});
    EXPECT_EQ(206, ok.status);
    // 99990 % 26 is 20, so the range starts at 'u' and wraps from 'z' to 'a'.
    EXPECT_EQ("uvwxyzabcd", ok.body);
}

TEST(TestHttpServer, StopsQuicklyWithSilentAndSlowConnections)
{
    const auto start = std::chrono::steady_clock::now();
    // Declared outside the server's scope so the client ends stay open while the server stops.
    Poco::Net::StreamSocket silent;
    Poco::Net::StreamSocket slow;
    {
        TestHttpServer server;
        server.AddResource("/silent", "x");
        server.AddResource("/slow", std::string(1 << 20, 's'));
        Fault never;
        never.neverRespond = true;
        server.SetFault("/silent", never);
        Fault delay;
        // At 1 s between 8 KiB pieces, the 1 MiB body would take over two minutes, so a quick stop
        // shows the sleep is cut short.
        delay.bodyDelayMs = 1000;
        server.SetFault("/slow", delay);
        const std::string a = "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string b = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
        silent.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(server.Port())));
        slow.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(server.Port())));
        silent.sendBytes(a.data(), static_cast<int>(a.size()));
        slow.sendBytes(b.data(), static_cast<int>(b.size()));
        // Waits until both requests are recorded, so both workers are inside Respond when the
        // destructor runs.
        while (server.Requests().size() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(TestHttpServer, HttpsWithTheTestCa)
{
    TestHttpServer server(true);
    server.AddResource("/s", "secure body");
    // Trusts only the test CA; VERIFY_RELAXED checks the server certificate against it.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "",
                                                             TestHttpServer::TestCaPath(),
                                                             Poco::Net::Context::VERIFY_RELAXED);
    // The host name localhost must match the test certificate.
    Poco::Net::HTTPSClientSession session("localhost", static_cast<Poco::UInt16>(server.Port()), context);
    Reply reply = Get(session, "/s");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("secure body", reply.body);
    EXPECT_EQ(0u, server.BaseUrl().find("https://localhost:"));
}
