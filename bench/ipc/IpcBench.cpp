// Round trips of the install helper's client over the socket messaging layer, against an
// in-process service that echoes the message.
#include "IPCClient.h"
#include "XpcConnection.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

using namespace Korvane;

namespace
{
struct EchoService
{
    EchoService()
    {
        // mkdtemp replaces the X's and creates the folder, which then becomes the runtime
        // directory for socket paths.
        char name[] = "/tmp/korvane-ipc-bench-XXXXXX";
        folder = ::mkdtemp(name);
        Xpc::SetRuntimeDirectoryForTesting(folder);
        std::string error;
        // Serves the install helper's socket path inside that folder, readable and writable by the
        // owner only.
        listener.Listen(Xpc::ServiceSocketPath("com.Korvane.InstallHelper"), 0600, error);
    }
    ~EchoService()
    {
        listener.Stop();
        Xpc::SetRuntimeDirectoryForTesting("");
        ::rmdir(folder.c_str());
    }
    std::string folder;
    // Each request is answered with its own "message" data copied into the reply.
    Xpc::Listener listener{nullptr, [](Xpc::PeerConnection&, const Xpc::Dictionary& message, Xpc::Dictionary& reply,
                                       bool&) { reply.SetData("message", *message.GetData("message")); }};
};

void RequestRoundTrip(benchmark::State& state)
{
    EchoService service;
    IPC::IPCClient client("updater", "InstallHelper", nullptr, 0, false, true);
    const std::string message(static_cast<size_t>(state.range(0)), 'x');
    std::string reply;
    for (auto _ : state)
    {
        if (client.Request(message, reply).code != 0)
            state.SkipWithError("request failed");
        benchmark::DoNotOptimize(reply);
    }
    // Counted twice: once for the request going out and once for the same bytes coming back.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(RequestRoundTrip)->Arg(16)->Arg(4096)->Arg(1 << 20);

// A fresh client per request, as RunPrivileged makes them: connect, request, disconnect.
void ConnectRequestDisconnect(benchmark::State& state)
{
    EchoService service;
    std::string reply;
    for (auto _ : state)
    {
        // Constructed inside the loop, so each iteration pays for connecting and tearing down as
        // well as one short request.
        IPC::IPCClient client("updater", "InstallHelper", nullptr, 0, false, true);
        if (client.Request("GETVERSION", reply).code != 0)
            state.SkipWithError("request failed");
    }
}
BENCHMARK(ConnectRequestDisconnect);
} // namespace
