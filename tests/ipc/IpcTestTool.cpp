// A separate process for the messaging tests, run as another user through setpriv:
//   serve SOCKET_PATH                    answers every request with "pong" until killed
//   request RUNTIME_DIR MESSAGE          one privileged request to InstallHelper; prints the code and reply
//   runprivileged RUNTIME_DIR RESOURCES_DIR INSTALL_DIR PKEXEC COMMAND
//                                        RunPrivileged with those folders; prints "result=0|1"
#include "Authorization.h"
#include "BundleResources.h"
#include "IPCClient.h"
#include "JobBless.h"
#include "RunPrivileged.h"
#include "XpcConnection.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

using namespace Korvane;

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3)
    {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        Xpc::Listener listener(nullptr, [](Xpc::PeerConnection&, const Xpc::Dictionary&, Xpc::Dictionary& reply, bool&) {
            reply.SetData("message", "pong");
        });
        std::string error;
        if (!listener.Listen(argv[2], 0666, error))
        {
            std::cerr << error << std::endl;
            return 1;
        }
        int received = 0;
        ::sigwait(&signals, &received);
        return 0;
    }
    if (mode == "request" && argc == 4)
    {
        Xpc::SetRuntimeDirectoryForTesting(argv[2]);
        IPC::IPCClient client("updater", "InstallHelper", nullptr, 5000, true, true);
        std::string reply;
        const IPC::IPCErrorCode result = client.Request(argv[3], reply);
        std::cout << "code=" << result.code << " reply=" << reply << std::endl;
        return 0;
    }
    if (mode == "runprivileged" && argc == 7)
    {
        Xpc::SetRuntimeDirectoryForTesting(argv[2]);
        BundleResources::SetResourcesDirectoryForTesting(argv[3]);
        JobBless::Settings settings;
        settings.installDir = argv[4];
        JobBless::SetSettingsForTesting(&settings);
        Authorization::SetPkexecPathForTesting(argv[5]);
        std::cout << "result=" << (IPC::RunPrivileged(argv[6]) ? 1 : 0) << std::endl;
        return 0;
    }
    std::cerr << "bad arguments" << std::endl;
    return 2;
}
