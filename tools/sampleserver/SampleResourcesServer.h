#pragma once
// A small resources server for trying the updater: answers the updater's resources request from a
// release folder (see ReleaseFolder.h) and serves the installers with Range support.
//
//   GET /api/resources/<type>/<sku;sku...>/<platform>/latest  -> {"resources":[...]}
//   GET /files/<path...>                                       -> the file, 200 / 206 / 416
//
// The release channel comes from the request header field named by affinityHeader. Every answer
// carries Content-Length. Start and Stop are called from one controlling thread; requests are
// handled on the server's own threads.
#include "ReleaseFolder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Poco
{
namespace Net
{
class HTTPServer;
}
} // namespace Poco

namespace Korvane
{
namespace SampleServer
{
#ifndef UPDATER_AFFINITY_HEADER
#define UPDATER_AFFINITY_HEADER "X-UpdChannel"
#endif

struct ServerOptions
{
    std::string root;                            // the release folder
    std::string bind = "127.0.0.1";              // address to listen on
    uint16_t port = 0;                           // 0: any free port
    std::string affinityHeader = UPDATER_AFFINITY_HEADER;
    uint64_t bytesPerSecond = 0;                 // pace of file bodies (0: as fast as possible), for demos
    // Receives one line per handled request (called from server threads, one call at a time).
    std::function<void(const std::string&)> logLine;
};

class SampleResourcesServer
{
public:
    // Throws std::invalid_argument when the root is not a folder, Poco::Exception when the address
    // cannot be bound.
    explicit SampleResourcesServer(ServerOptions options);
    ~SampleResourcesServer(); // stops the server

    void Start();
    // Stops accepting and aborts open connections; returns when the handler threads are done.
    void Stop();

    uint16_t Port() const { return port; }
    // "http://<bind>:<port>"
    std::string BaseUrl() const;

    struct Shared; // state shared with the request handlers

private:
    std::shared_ptr<Shared> shared;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    uint16_t port = 0;
    bool running = false;
};
} // namespace SampleServer
} // namespace Korvane
