/*
 * Runs a loopback HTTP or HTTPS server for tests. Start binds a free port and starts an accept
 * thread, and that thread gives each connection its own worker thread running Serve. Serve reads
 * request headers one at a time, records each one under the mutex, and calls Respond. Respond
 * copies the resource under the same mutex, then writes status, headers and body with the
 * resource's fault applied. The public methods only edit the resource map or read the records
 * under that mutex, and every loop polls in short steps and checks the stopping flag, so Stop can
 * join all threads quickly.
 */
#include "TestHttpServer.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

// The server speaks HTTP/1.1 itself on top of POCO sockets (POCO parses and writes the
// headers) so that fault modes control every byte that goes out: cut bodies, wrong lengths,
// junk after the body, silence.

namespace TestSupport
{
namespace
{
// Poll timeout of 50 ms (seconds, microseconds): the longest any loop waits before it checks the
// stopping flag again.
const Poco::Timespan PollStep(0, 50 * 1000);

// Per-path state. Fault, auth and header settings survive AddResource and AddFile; cutsDone and
// requestsServed are advanced by Respond and reset by SetFault.
struct Resource
{
    // Shared, so Respond's copy of the resource keeps the body alive even if the test replaces it
    // during a transfer.
    std::shared_ptr<const std::string> body; // in-memory resource
    std::string filePath;                    // or a file on disk
    std::map<std::string, std::string> headers;
    Fault fault;
    bool hasFault = false;
    int cutsDone = 0;
    int requestsServed = 0;
    std::string authUser;
    std::string authPassword;
    bool requireAuth = false;
};

std::string CertPath(const std::string& name) { return std::string(TEST_CERTS_DIR) + "/" + name; }

// Thrown by SleepMs and SendAll to unwind a worker out of Respond; Serve's catch-all swallows it
// and closes the socket.
struct ConnectionLost
{
};
} // namespace

struct TestHttpServer::Impl
{
    bool https = false;
    ServerCert cert = ServerCert::Test;
    Poco::Net::Context::Ptr context;
    std::unique_ptr<Poco::Net::ServerSocket> listener;
    int port = 0;
    // Set by Stop and read by every loop on every thread, hence atomic.
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    mutable std::mutex mutex; // guards everything below
    std::map<std::string, Resource> resources;
    std::vector<RecordedRequest> requests;
    // Also the source of connection ids: the first accepted connection gets id 1.
    uint64_t connections = 0;
    // One thread per accepted connection; Stop swaps the list out under the mutex and joins each
    // one.
    std::list<std::thread> workers;

    void Start();
    void Stop();
    void AcceptLoop();
    void Serve(Poco::Net::StreamSocket& socket, uint64_t connectionId);
    bool ReadHeader(Poco::Net::StreamSocket& socket, std::string& pending, std::string& header);
    bool Respond(Poco::Net::StreamSocket& socket, const Poco::Net::HTTPRequest& request);
    void SendAll(Poco::Net::StreamSocket& socket, const char* data, size_t size);
    void SleepMs(int ms);
};

// Port 0 lets the system pick a free port, which is read back before the accept thread starts, so
// Port() is valid once the constructor returns.
void TestHttpServer::Impl::Start()
{
    Poco::Net::SocketAddress address("127.0.0.1", 0);
    if (https)
    {
        // Picks the key and certificate pair: Test uses server.*, OtherCa other-server.*,
        // WrongHost wronghost.*.
        std::string name = "server";
        if (cert == ServerCert::OtherCa)
            name = "other-server";
        else if (cert == ServerCert::WrongHost)
            name = "wronghost";
        // VERIFY_NONE: the server does not ask clients for certificates, and no CA location is
        // given.
        context = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, CertPath(name + ".key"),
                                         CertPath(name + ".pem"), "", Poco::Net::Context::VERIFY_NONE);
        listener = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, context);
    }
    else
    {
        listener = std::make_unique<Poco::Net::ServerSocket>(address, 64);
    }
    port = listener->address().port();
    acceptThread = std::thread([this] { AcceptLoop(); });
}

void TestHttpServer::Impl::Stop()
{
    // Order matters: the accept thread is joined first, so no worker can be added after the swap
    // below; each worker then leaves within about one poll step.
    stopping = true;
    if (acceptThread.joinable())
        acceptThread.join();
    std::list<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> lock(mutex);
        toJoin.swap(workers);
    }
    for (auto& worker : toJoin)
        worker.join();
    // The listener is closed only once the accept thread no longer polls it.
    if (listener)
        listener->close();
}

void TestHttpServer::Impl::AcceptLoop()
{
    while (!stopping)
    {
        // Errors from poll or accept are swallowed and the loop retries, so one failed accept does
        // not stop the server.
        try
        {
            if (!listener->poll(PollStep, Poco::Net::Socket::SELECT_READ))
                continue;
            // The worker owns the only handle: the socket's reference count is updated inside
            // the (uninstrumented) network library, so no handle may die on this thread later.
            auto* socket = new Poco::Net::StreamSocket(listener->acceptConnection());
            // The worker is created under the mutex, so ConnectionCount and Stop's swap always
            // agree with the incremented count.
            std::lock_guard<std::mutex> lock(mutex);
            const uint64_t id = ++connections;
            workers.emplace_back([this, socket, id] {
                std::unique_ptr<Poco::Net::StreamSocket> owned(socket);
                Serve(*owned, id);
            });
        }
        catch (...)
        {
        }
    }
}

// Sleeps in slices of at most 10 ms so a stop ends the wait early, then throws ConnectionLost so
// the caller abandons the response.
void TestHttpServer::Impl::SleepMs(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    if (stopping)
        throw ConnectionLost();
}

// Sends until every byte is out, at most 1 MiB per call; each wait for writability lasts one poll
// step so stopping is rechecked, and a send returning 0 or less means the peer is gone.
void TestHttpServer::Impl::SendAll(Poco::Net::StreamSocket& socket, const char* data, size_t size)
{
    size_t sent = 0;
    while (sent < size)
    {
        if (stopping)
            throw ConnectionLost();
        if (!socket.poll(PollStep, Poco::Net::Socket::SELECT_WRITE))
            continue;
        const int n = socket.sendBytes(data + sent, static_cast<int>(std::min<size_t>(size - sent, 1 << 20)));
        if (n <= 0)
            throw ConnectionLost();
        sent += static_cast<size_t>(n);
    }
}

// Fills pending until it holds a header ending in CRLFCRLF, moves that header into header, and
// leaves later bytes in pending for the next call. Returns false on stop, on a peer close, or when
// more than 64 KiB arrive without a header end. Request bodies are never consumed, so bytes after
// a header are read as the start of the next one.
bool TestHttpServer::Impl::ReadHeader(Poco::Net::StreamSocket& socket, std::string& pending, std::string& header)
{
    char chunk[4096];
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    {
        if (stopping || pending.size() > 65536)
            return false;
        // Bytes the socket already holds are read at once; otherwise the wait is one poll step
        // before stopping is checked again.
        if (socket.available() <= 0 && !socket.poll(PollStep, Poco::Net::Socket::SELECT_READ))
            continue;
        const int n = socket.receiveBytes(chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        pending.append(chunk, static_cast<size_t>(n));
    }
    header = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    return true;
}

// Serves one connection until the client closes, a response ends it, or the server stops; any
// exception ends it quietly, and the socket is closed in every case.
void TestHttpServer::Impl::Serve(Poco::Net::StreamSocket& socket, uint64_t connectionId)
{
    try
    {
        socket.setNoDelay(true);
        if (https)
        {
            // The secure wrapper shares the connection with socket, so the 3-second timeouts and
            // the handshake apply to later reads and writes through socket.
            Poco::Net::SecureStreamSocket secure(socket);
            secure.setReceiveTimeout(Poco::Timespan(3, 0));
            secure.setSendTimeout(Poco::Timespan(3, 0));
            secure.completeHandshake();
        }
        std::string pending;
        std::string headerText;
        while (!stopping && ReadHeader(socket, pending, headerText))
        {
            Poco::Net::HTTPRequest request;
            std::istringstream headerStream(headerText);
            request.read(headerStream);
            RecordedRequest record;
            record.method = request.getMethod();
            record.uri = request.getURI();
            for (const auto& field : request)
                record.headers.emplace(field.first, field.second);
            record.connectionId = connectionId;
            {
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(record);
            }
            if (!Respond(socket, request))
                break;
        }
    }
    catch (...)
    {
    }
    try
    {
        socket.close();
    }
    catch (...)
    {
    }
}

namespace
{
// "bytes=N-" or "bytes=N-M"; false when absent or not of that form.
bool ParseRange(const std::string& value, int64_t total, int64_t& first, int64_t& last)
{
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string rangeText = value.substr(prefix.size());
    const size_t dash = rangeText.find('-');
    // A leading dash (suffix form "bytes=-500") is rejected, so such a request gets the whole body
    // with 200.
    if (dash == std::string::npos || dash == 0)
        return false;
    Poco::Int64 a = 0;
    if (!Poco::NumberParser::tryParse64(rangeText.substr(0, dash), a))
        return false;
    first = a;
    last = total - 1;
    const std::string tail = rangeText.substr(dash + 1);
    if (!tail.empty())
    {
        Poco::Int64 b = 0;
        if (!Poco::NumberParser::tryParse64(tail, b))
            return false;
        // The end is clamped but the start is not; Respond answers 416 for a start past the end.
        // Example: "bytes=4-100" on 10 bytes gives 4..9, while "bytes=0-1,3-4" fails on the tail
        // "1,3-4" and falls back to 200.
        last = std::min<int64_t>(b, total - 1);
    }
    return true;
}
} // namespace

// Writes one complete response and returns whether the connection may carry another request.
bool TestHttpServer::Impl::Respond(Poco::Net::StreamSocket& socket, const Poco::Net::HTTPRequest& request)
{
    std::string path;
    try
    {
        // getPath drops the query and decodes escapes, so "/dir/file.bin?x=1" finds
        // "/dir/file.bin"; an unparseable target is looked up as sent.
        path = Poco::URI(request.getURI()).getPath();
    }
    catch (...)
    {
        path = request.getURI();
    }

    Resource resource;
    bool found = false;
    bool cutNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = resources.find(path);
        // An entry made only by SetFault or RequireBasicAuth has neither body nor file, so it
        // answers 404.
        if (it != resources.end() && (it->second.body || !it->second.filePath.empty()))
        {
            found = true;
            // cutAfterBytes applies to the first cutTimes requests, or to every request when
            // cutTimes is negative; cutsDone counts them.
            if (it->second.hasFault && it->second.fault.cutAfterBytes >= 0 &&
                (it->second.fault.cutTimes < 0 || it->second.cutsDone < it->second.fault.cutTimes))
            {
                cutNow = true;
                ++it->second.cutsDone;
            }
            // Counts every request since SetFault, including those later refused with 401.
            const int index = it->second.requestsServed++;
            // The response is built from this copy, so the lock is not held while sending and
            // later test changes do not affect it.
            resource = it->second;
            if (it->second.hasFault)
            {
                const Fault& fault = it->second.fault;
                // cutSequence overrides the cut in the copy only. Example: {100, 500} cuts request
                // 0 after 100 body bytes and request 1 after 500, then serves later requests
                // whole.
                if (index < static_cast<int>(fault.cutSequence.size()))
                {
                    cutNow = true;
                    resource.fault.cutAfterBytes = fault.cutSequence[static_cast<size_t>(index)];
                }
                // From the second request on, changedBody replaces the content, also for file
                // resources.
                if (index > 0 && !fault.changedBody.empty())
                {
                    resource.body = std::make_shared<const std::string>(fault.changedBody);
                    resource.filePath.clear();
                }
            }
        }
    }

    Poco::Net::HTTPResponse response;
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    std::string smallBody;
    if (!found)
    {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        smallBody = "Not Found: " + path;
    }
    else if (resource.requireAuth)
    {
        std::ostringstream expected;
        Poco::Base64Encoder encoder(expected);
        // Line length 0 keeps the encoded credentials on one line; close flushes the final
        // padding.
        encoder.rdbuf()->setLineLength(0);
        encoder << resource.authUser << ":" << resource.authPassword;
        encoder.close();
        if (request.get("Authorization", "") != "Basic " + expected.str())
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            response.set("WWW-Authenticate", "Basic realm=\"test\"");
            smallBody = "Unauthorized";
            // Clearing found sends the 401 down the same small-body path as a 404.
            found = false;
        }
    }
    if (!found)
    {
        response.setContentLength64(static_cast<Poco::Int64>(smallBody.size()));
        response.setKeepAlive(request.getKeepAlive());
        std::ostringstream head;
        response.write(head);
        const std::string out = head.str() + smallBody;
        SendAll(socket, out.data(), out.size());
        return request.getKeepAlive();
    }

    const Fault& fault = resource.fault;
    if (fault.neverRespond)
    {
        // Hold the connection silently until the client leaves or the server stops.
        char probe[256];
        while (!stopping)
        {
            if (socket.poll(PollStep, Poco::Net::Socket::SELECT_READ))
            {
                // Anything the client sends is discarded; a read of 0 or less means it closed.
                if (socket.receiveBytes(probe, sizeof(probe)) <= 0)
                    break;
            }
        }
        return false;
    }

    int64_t total = 0;
    if (resource.body)
        total = static_cast<int64_t>(resource.body->size());
    else
    {
        // Opened at the end so tellg gives the size; a file that cannot be opened counts as empty.
        std::ifstream probe(resource.filePath, std::ios::binary | std::ios::ate);
        total = probe ? static_cast<int64_t>(probe.tellg()) : 0;
    }

    int64_t first = 0;
    // Defaults to the whole body; for an empty body last is -1 and the length comes out 0.
    int64_t last = total - 1;
    // A forced status still sends the whole body.
    if (fault.status != 0)
    {
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(fault.status));
        response.setReason(Poco::Net::HTTPResponse::getReasonForStatus(response.getStatus()));
        if (!fault.contentRange.empty())
            response.set("Content-Range", fault.contentRange);
    }
    else if (fault.rangeStartOverride >= 0)
    {
        // The start is clamped to total, and the range always runs to the end whatever Range was
        // sent.
        first = std::min(fault.rangeStartOverride, total);
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.set("Content-Range",
                     "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
    }
    else if (request.has("Range") && !fault.ignoreRange && ParseRange(request.get("Range"), total, first, last))
    {
        if (first >= total || first > last)
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
            response.set("Content-Range", "bytes */" + std::to_string(total));
            first = 0;
            last = -1;
        }
        else
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
            response.set("Content-Range",
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
        }
    }
    else
    {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    }
    // Example: total 10 with "bytes=4-" gives first 4, last 9, length 6.
    const int64_t length = std::max<int64_t>(0, last - first + 1);

    // Applied after the status, so resource headers may replace Content-Range; Content-Length and
    // the keep-alive setting below override them.
    for (const auto& field : resource.headers)
        response.set(field.first, field.second);
    if (!fault.contentDisposition.empty())
        response.set("Content-Disposition", fault.contentDisposition);

    // When the bytes sent will not match a correct Content-Length, the connection closes
    // afterwards so stray bytes cannot be read as the next response; with no Content-Length, the
    // close marks the body's end.
    bool closeAfter = cutNow || fault.extraBytes > 0 || !request.getKeepAlive();
    if (fault.omitContentLength)
        closeAfter = true;
    else if (!fault.contentLengthText.empty())
    {
        response.set("Content-Length", fault.contentLengthText);
        closeAfter = true;
    }
    else if (fault.contentLengthOverride >= 0)
    {
        response.setContentLength64(fault.contentLengthOverride);
        closeAfter = true;
    }
    else
        response.setContentLength64(length);
    response.setKeepAlive(!closeAfter);

    std::ostringstream head;
    response.write(head);
    const std::string headText = head.str();
    SendAll(socket, headText.data(), headText.size());

    // A cut limits only the bytes sent, not the announced length: a cut at 1000 of 20000 still
    // announces 20000.
    int64_t toSend = length;
    if (cutNow)
        toSend = std::min(toSend, fault.cutAfterBytes);
    // Example: a delayed 20000-byte body goes out as 8192, 8192 and 3616 bytes with two sleeps,
    // none after the last piece.
    const size_t piece = fault.bodyDelayMs > 0 ? 8192 : 256 * 1024;
    std::ifstream file;
    std::vector<char> fileBuffer;
    if (!resource.body)
    {
        file.open(resource.filePath, std::ios::binary);
        file.seekg(first);
        fileBuffer.resize(piece);
    }
    int64_t offset = 0;
    while (offset < toSend)
    {
        const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), toSend - offset));
        if (resource.body)
            SendAll(socket, resource.body->data() + first + offset, n);
        else
        {
            file.read(fileBuffer.data(), static_cast<std::streamsize>(n));
            // A short read ends the connection mid-body.
            if (file.gcount() != static_cast<std::streamsize>(n))
                return false;
            SendAll(socket, fileBuffer.data(), n);
        }
        offset += static_cast<int64_t>(n);
        if (fault.bodyDelayMs > 0 && offset < toSend)
            SleepMs(fault.bodyDelayMs);
    }
    // A cut connection ends here without junk bytes; Serve closes the socket.
    if (cutNow)
        return false;
    if (fault.extraBytes > 0)
    {
        // Junk is capped at 16 MiB.
        const std::string junk(static_cast<size_t>(std::min<int64_t>(fault.extraBytes, 1 << 24)), 'X');
        SendAll(socket, junk.data(), junk.size());
    }
    if (closeAfter)
    {
        try
        {
            // Half-closes sending so the client sees the stream end; errors are ignored because
            // Serve closes the socket next.
            socket.shutdownSend();
        }
        catch (...)
        {
        }
        return false;
    }
    return true;
}

// otherCert selects OtherCa; WrongHost is reachable only through the ServerCert constructor, which
// always serves HTTPS.
TestHttpServer::TestHttpServer(bool https, bool otherCert)
    : impl(std::make_unique<Impl>())
{
    impl->https = https;
    impl->cert = otherCert ? ServerCert::OtherCa : ServerCert::Test;
    impl->Start();
}

TestHttpServer::TestHttpServer(ServerCert cert)
    : impl(std::make_unique<Impl>())
{
    impl->https = true;
    impl->cert = cert;
    impl->Start();
}

// Stop joins every thread before impl is destroyed.
TestHttpServer::~TestHttpServer() { impl->Stop(); }

int TestHttpServer::Port() const { return impl->port; }

std::string TestHttpServer::BaseUrl() const
{
    return (impl->https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl->port);
}

void TestHttpServer::AddResource(const std::string& path, const std::string& body,
                                 const std::map<std::string, std::string>& headers)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    // operator[] creates the entry or keeps its fault, auth settings and counters; only content
    // and headers are replaced, and any file source is dropped.
    Resource& resource = impl->resources[path];
    resource.body = std::make_shared<const std::string>(body);
    resource.filePath.clear();
    resource.headers = headers;
}

void TestHttpServer::RemoveResource(const std::string& path)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->resources.erase(path);
}

void TestHttpServer::AddFile(const std::string& path, const std::string& filePath)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Replaces only the content source; headers, fault and auth settings stay.
    Resource& resource = impl->resources[path];
    resource.body.reset();
    resource.filePath = filePath;
}

void TestHttpServer::SetFault(const std::string& path, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Resetting both counters restarts cutTimes, cutSequence and the changedBody switch from the
    // next request.
    Resource& resource = impl->resources[path];
    resource.fault = fault;
    resource.hasFault = true;
    resource.cutsDone = 0;
    resource.requestsServed = 0;
}

void TestHttpServer::ClearFault(const std::string& path)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    auto it = impl->resources.find(path);
    if (it != impl->resources.end())
    {
        it->second.fault = Fault();
        it->second.hasFault = false;
        it->second.cutsDone = 0;
    }
}

void TestHttpServer::RequireBasicAuth(const std::string& path, const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Creates the entry if absent; the path answers 404 until a body or file is added.
    Resource& resource = impl->resources[path];
    resource.requireAuth = true;
    resource.authUser = user;
    resource.authPassword = password;
}

std::vector<RecordedRequest> TestHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    // A copy taken under the lock, so workers can keep appending while the test inspects it.
    return impl->requests;
}

void TestHttpServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->requests.clear();
}

uint64_t TestHttpServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->connections;
}

std::string TestHttpServer::CertsDir() { return TEST_CERTS_DIR; }
std::string TestHttpServer::TestCaPath() { return CertPath("ca.pem"); }
std::string TestHttpServer::OtherCaPath() { return CertPath("other-ca.pem"); }
} // namespace TestSupport
