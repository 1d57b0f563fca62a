#include "FuzzSupport.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Fuzz
{
namespace
{
// Construction throws when mkdtemp fails, so the exception reaches the first caller of
// ScratchFolder.
struct Scratch
{
    std::string path;
    Scratch()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a writable
        // array.
        char pattern[] = "/tmp/korvane-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("cannot create a scratch folder");
        path = pattern;
    }
    ~Scratch()
    {
        boost::system::error_code error;
        // The error_code overload keeps the destructor from throwing when removal fails.
        boost::filesystem::remove_all(path, error);
    }
};

// Waits up to timeoutMs for fd to become readable.
bool Readable(int fd, int timeoutMs)
{
    // Only r > 0 counts as readable. Hang-up or error events also make r positive; the following
    // recv then returns 0 or less and the callers stop.
    pollfd p{fd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0;
}
} // namespace

const std::string& ScratchFolder()
{
    static Scratch scratch;
    return scratch.path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

struct ReplayServer::Impl
{
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::string reply;
    std::thread thread;

    void Serve(int client)
    {
        std::string request;
        char buffer[4096];
        // Reading stops at the header's blank line, at 64 KiB, or after one second with no data.
        // Body bytes after the header are not waited for.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && Readable(client, 1000))
        {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        std::string bytes;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The reply is copied so that sending happens without holding the lock.
            bytes = reply;
        }
        size_t sent = 0;
        while (sent < bytes.size())
        {
            // MSG_NOSIGNAL turns a client that closed early into a failed send instead of SIGPIPE.
            const ssize_t n = send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        // Sends end of stream so a client that reads until close sees the end of the reply.
        shutdown(client, SHUT_WR);
        // Let the client close first: its side then holds the closed connection's state.
        while (Readable(client, 1000) && recv(client, buffer, sizeof buffer, 0) > 0)
        {
        }
        close(client);
    }

    void Run()
    {
        while (!stopping)
        {
            // The 100 ms poll lets Run notice the stopping flag even when no client connects.
            if (!Readable(listener, 100))
                continue;
            const int client = accept(listener, nullptr, nullptr);
            if (client >= 0)
                Serve(client);
        }
    }
};

ReplayServer::ReplayServer() : impl(new Impl)
{
    impl->listener = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname reads it back for Port().
    address.sin_port = 0;
    if (bind(impl->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(impl->listener, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    getsockname(impl->listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl->port = ntohs(address.sin_port);
    impl->thread = std::thread([this] { impl->Run(); });
}

ReplayServer::~ReplayServer()
{
    // The flag is set and the thread joined before the listener is closed, so Run never polls a
    // closed descriptor.
    impl->stopping = true;
    impl->thread.join();
    close(impl->listener);
}

int ReplayServer::Port() const
{
    return impl->port;
}

void ReplayServer::SetReply(std::string bytes)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->reply = std::move(bytes);
}

ReplayServer& SharedServer()
{
    // Never destroyed: libFuzzer may end the process from inside a run.
    static ReplayServer* server = new ReplayServer;
    return *server;
}
} // namespace Fuzz
