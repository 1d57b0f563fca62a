#pragma once
// The install helper's service: who may talk to it and what it answers. It serves
// "com.Korvane.InstallHelper" on a socket in a root-owned folder, answers "GETVERSION" with its
// bundle version and runs the two updater command shapes for "run " + command, answering "ok"
// exactly when the command exited with status 0. Peers are checked on every connection and
// again before a command runs: root, or the allowed user running the updater executable.
#include "XpcConnection.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace Korvane
{
namespace InstallHelper
{
constexpr const char* Label = "com.Korvane.InstallHelper";

struct Options
{
    std::string runtimeDir;
    std::string updaterPath;   // executable a non-root caller must be running
    std::string installerPath; // package installer run for install commands
    long allowedUid = -1;      // user allowed besides root; -1: root only
    std::string version;       // answer to "GETVERSION"
};

class Service
{
public:
    explicit Service(Options options);
    ~Service();

    // Checks the runtime folder, listens and writes the pid file. False, logged, on failure.
    bool Start();
    void Stop();

    // Whether the peer may talk to the helper (logged when refused). Any thread.
    bool Allows(const Xpc::PeerCredentials& peer) const;
    // The reply to one message text. Any thread; commands run one at a time.
    std::string Answer(const Xpc::PeerCredentials& peer, const std::string& message);

private:
    Options options;
    std::string updaterRealPath;
    std::mutex runMutex;
    std::unique_ptr<Xpc::Listener> listener;
    bool pidFileWritten = false;
};
} // namespace InstallHelper
} // namespace Korvane
