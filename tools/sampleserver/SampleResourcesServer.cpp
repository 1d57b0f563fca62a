/*
 * Runs a Poco HTTP server that answers release queries and file downloads from a ReleaseFolder.
 * The constructor binds the socket and builds the server, Start begins accepting, Stop ends every
 * connection and joins the pool, and the destructor stops too. Each request gets a new Handler
 * from Factory, and all of them share one Shared block holding the options, the folder, the thread
 * pool and the log lock. A Handler routes the target, turns any RequestError into a plain-text
 * answer with its status, paces file bodies when a byte rate is set, and writes one log line per
 * request.
 */
#include "SampleResourcesServer.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <mutex>
#include <sstream>

namespace Korvane
{
namespace SampleServer
{
// State shared by all request threads through shared_ptr.
struct SampleResourcesServer::Shared
{
    // options is declared before folder, so it is already filled from the moved-in value when
    // folder is built from options.root; reordering these members would break that.
    explicit Shared(ServerOptions opts) : options(std::move(opts)), folder(options.root) {}
    ServerOptions options;
    ReleaseFolder folder;
    std::mutex logMutex;
    // Between 2 and 32 worker threads, with idle threads released after 60 seconds; the server's
    // thread limit below is also 32.
    Poco::ThreadPool pool{2, 32, 60};

    // Serializes calls to the log callback across request threads; without a callback this does
    // nothing.
    void Log(const std::string& line)
    {
        if (!options.logLine)
            return;
        std::lock_guard<std::mutex> lock(logMutex);
        options.logLine(line);
    }
};

namespace
{
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// The SKU segment lists several SKUs joined by ';'; "A;B;;C" gives A, B and C, and an empty
// segment gives none.
std::vector<std::string> SplitSkus(const std::string& text)
{
    std::vector<std::string> skus;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, ';'))
        if (!piece.empty())
            skus.push_back(piece);
    return skus;
}

class Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(std::shared_ptr<SampleResourcesServer::Shared> shared) : shared(std::move(shared)) {}

    // Each request gets its own Handler, so channel, note and bodyBytes describe only this
    // request.
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override
    {
        // The channel comes from the header named in the options, trimmed; empty when the header
        // is absent or blank.
        channel = Poco::trim(request.get(shared->options.affinityHeader, ""));
        try
        {
            Dispatch(request, response);
        }
        catch (const RequestError& e)
        {
            SendText(request, response, e.status, e.what());
        }
        catch (const std::exception& e)
        {
            // Once the headers have been sent no status can follow, so the error only goes into
            // the log line.
            if (!response.sent())
                SendText(request, response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.what());
            else
                note = e.what();
        }
        std::ostringstream line;
        // Log line: time, client address, quoted method and URI, status, body bytes sent, then the
        // channel and note when present.
        line << Poco::DateTimeFormatter::format(Poco::DateTime(), Poco::DateTimeFormat::ISO8601_FORMAT) << ' '
             << request.clientAddress().toString() << " \"" << request.getMethod() << ' ' << request.getURI()
             << "\" " << static_cast<int>(response.getStatus()) << ' ' << bodyBytes;
        if (!channel.empty())
            line << " channel=" << channel;
        if (!note.empty())
            line << " - " << note;
        shared->Log(line.str());
    }

private:
    void Dispatch(HTTPServerRequest& request, HTTPServerResponse& response)
    {
        const std::string& method = request.getMethod();
        if (method != Poco::Net::HTTPRequest::HTTP_GET && method != Poco::Net::HTTPRequest::HTTP_HEAD)
            throw RequestError(HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD are served");

        const std::vector<std::string> segments = DecodeTargetSegments(request.getURI());
        // Six segments: api/resources/<type>/<skus>/<platform>/latest. The platform is only
        // checked with IsSafeName.
        if (segments.size() == 6 && segments[0] == "api" && segments[1] == "resources")
        {
            if (segments[5] != "latest")
                throw RequestError(HTTPResponse::HTTP_NOT_FOUND, "Only the release selector latest is served");
            if (!IsSafeName(segments[4]))
                throw RequestError(HTTPResponse::HTTP_BAD_REQUEST, "Unsafe platform");
            const std::vector<std::string> skus = SplitSkus(segments[3]);
            if (skus.empty())
                throw RequestError(HTTPResponse::HTTP_BAD_REQUEST, "No SKU");
            // serverAddress is the local address the connection arrived on, so relative links
            // point back to the same interface and port.
            const std::string baseUrl = "http://" + request.serverAddress().toString();
            const std::string body = shared->folder.ResourcesAnswer(segments[2], skus, channel, baseUrl);
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
            response.setContentType("application/json");
            response.setContentLength64(body.size());
            std::ostream& out = response.send();
            // HEAD gets the same headers, including the JSON length, but no body.
            if (method != Poco::Net::HTTPRequest::HTTP_HEAD)
            {
                out << body;
                bodyBytes = body.size();
            }
            return;
        }
        // At least one segment must follow "files"; a bare /files falls through to "Unknown
        // address".
        if (segments.size() >= 2 && segments[0] == "files")
        {
            const auto file =
                shared->folder.ResolveFile(std::vector<std::string>(segments.begin() + 1, segments.end()));
            if (!file)
                throw RequestError(HTTPResponse::HTTP_NOT_FOUND, "No such file");
            SendFile(request, response, *file);
            return;
        }
        throw RequestError(HTTPResponse::HTTP_NOT_FOUND, "Unknown address");
    }

    void SendFile(HTTPServerRequest& request, HTTPServerResponse& response, const std::string& path)
    {
        // Opened before the size is read; a file that cannot be opened answers 404 rather than
        // 500.
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw RequestError(HTTPResponse::HTTP_NOT_FOUND, "File cannot be read");
        const uint64_t size = boost::filesystem::file_size(path);
        ByteRange range;
        if (request.has("Range"))
            range = ParseRange(request.get("Range"), size);

        response.set("Accept-Ranges", "bytes");
        response.setContentType("application/octet-stream");
        // A 416 answer carries the full size in Content-Range and an empty body.
        if (range.kind == ByteRange::Kind::Unsatisfiable)
        {
            response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
            response.set("Content-Range", "bytes */" + std::to_string(size));
            response.setContentLength64(0);
            response.send();
            return;
        }
        uint64_t first = 0;
        uint64_t count = size;
        if (range.kind == ByteRange::Kind::Partial)
        {
            first = range.first;
            // last is inclusive: 800..999 sends 200 bytes.
            count = range.last - range.first + 1;
            response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
            response.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.last) + "/" + std::to_string(size));
        }
        else
        {
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
        }
        response.setContentLength64(count);
        std::ostream& out = response.send();
        if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
            return;
        // Seeking happens only after HEAD has returned, since HEAD sends no body.
        in.seekg(static_cast<std::streamoff>(first));
        char buffer[65536];
        const uint64_t rate = shared->options.bytesPerSecond;
        // Paced bodies go out in pieces of about a tenth of a second.
        const uint64_t piece = rate > 0 ? std::clamp<uint64_t>(rate / 10, 1, sizeof buffer) : sizeof buffer;
        const auto start = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        // Stops when everything is sent, when the file can no longer be read, or when the output
        // stream fails, for instance after the client hangs up.
        while (count > 0 && in && out)
        {
            if (rate > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(count, piece));
            in.read(buffer, static_cast<std::streamsize>(want));
            const auto got = static_cast<std::size_t>(in.gcount());
            // A read that yields nothing ends the loop, which otherwise would spin on a file that
            // shrank.
            if (got == 0)
                break;
            out.write(buffer, static_cast<std::streamsize>(got));
            count -= got;
            sent += got;
            bodyBytes += got;
        }
        out.flush();
        // The log shows short transfers; the status already sent cannot change.
        if (count > 0)
            note = "transfer cut short";
    }

    void SendText(HTTPServerRequest& request, HTTPServerResponse& response, int status, const std::string& text)
    {
        // The trailing newline is counted in the length sent.
        const std::string body = text + "\n";
        response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
        response.setContentType("text/plain; charset=utf-8");
        response.setContentLength64(body.size());
        std::ostream& out = response.send();
        if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD)
        {
            out << body;
            bodyBytes = body.size();
        }
        // The text is also kept as the log note, so each refusal appears with its reason.
        note = text;
    }

    std::shared_ptr<SampleResourcesServer::Shared> shared;
    std::string channel;
    std::string note;
    uint64_t bodyBytes = 0;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(std::shared_ptr<SampleResourcesServer::Shared> shared) : shared(std::move(shared)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override
    {
        // One new handler per request, so per-request fields start fresh each time.
        return new Handler(shared);
    }

private:
    std::shared_ptr<SampleResourcesServer::Shared> shared;
};
} // namespace

SampleResourcesServer::SampleResourcesServer(ServerOptions options)
    : shared(std::make_shared<Shared>(std::move(options)))
{
    // Binding happens in the constructor, so a port already in use fails here, before Start.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(shared->options.bind, shared->options.port));
    // Read back from the socket, so a requested port 0 reports the port the system actually chose.
    port = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(32);
    params->setMaxQueued(128);
    params->setKeepAlive(true);
    server = std::make_unique<Poco::Net::HTTPServer>(new Factory(shared), shared->pool, socket, params);
}

SampleResourcesServer::~SampleResourcesServer()
{
    // Stop does nothing when the server is not running, so destroying a server that was never
    // started is fine.
    Stop();
}

void SampleResourcesServer::Start()
{
    if (!running)
    {
        server->start();
        running = true;
    }
}

void SampleResourcesServer::Stop()
{
    if (running)
    {
        // stopAll(true) also aborts connections still in progress; joinAll then waits for the
        // pool's threads before Stop returns.
        server->stopAll(true);
        shared->pool.joinAll();
        running = false;
    }
}

std::string SampleResourcesServer::BaseUrl() const
{
    const std::string& bind = shared->options.bind;
    const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    return "http://" + host + ":" + std::to_string(port);
}
} // namespace SampleServer
} // namespace Korvane
