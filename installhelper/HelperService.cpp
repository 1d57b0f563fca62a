/*
 * Serves the helper's socket and decides what each peer gets. Start checks the runtime folder,
 * creates a Listener that uses Allows as its connection check and Answer for each message's
 * "message" field, listens, and then writes the pid file. For a run command, Answer checks the
 * peer again, parses the command strictly, and runs it while holding runMutex. Stop removes the
 * listener and removes the pid file only when it still names this process. The destructor calls
 * Stop.
 */
#include "HelperService.h"

#include "Authorization.h"
#include "CLog.h"
#include "HelperCommand.h"
#include "JobBless.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace Korvane
{
namespace InstallHelper
{
namespace
{
const char* const LogCategory = "helper";
const std::string RunPrefix = "run ";

// Resolves the peer's executable through its /proc link. An unreadable link gives an empty string.
// The link text is not NUL-terminated, so the string is built from exactly n bytes.
std::string ExecutableOf(pid_t pid)
{
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Empty for an empty path or a path that cannot be resolved.
std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return (!path.empty() && ::realpath(path.c_str(), buffer) != nullptr) ? std::string(buffer) : std::string();
}
} // namespace

Service::Service(Options options_) : options(std::move(options_))
{
    // Resolved once. If it is empty, every non-root peer is refused in Allows.
    updaterRealPath = RealPath(options.updaterPath);
}

Service::~Service()
{
    Stop();
}

bool Service::Allows(const Xpc::PeerCredentials& peer) const
{
    // Root is accepted without checking its executable.
    if (peer.uid == 0)
        return true;
    // allowedUid -1 means only root is served.
    if (options.allowedUid < 0 || static_cast<long>(peer.uid) != options.allowedUid)
    {
        CLog::GetInstance()->Log(LogCategory, LOG_WARNING, "Refused client pid ", peer.pid, " uid ", peer.uid,
                                 ": user not allowed");
        return false;
    }
    const std::string executable = ExecutableOf(peer.pid);
    // Compares the resolved executable link with the resolved updater path.
    if (updaterRealPath.empty() || executable != updaterRealPath)
    {
        CLog::GetInstance()->Log(LogCategory, LOG_WARNING, "Refused client pid ", peer.pid, " uid ", peer.uid,
                                 ": executable ", executable, " is not the updater");
        return false;
    }
    return true;
}

std::string Service::Answer(const Xpc::PeerCredentials& peer, const std::string& message)
{
    // Answered without running Allows again here.
    if (message == "GETVERSION")
        return options.version;
    if (message.compare(0, RunPrefix.size(), RunPrefix) != 0)
    {
        CLog::GetInstance()->Log(LogCategory, LOG_WARNING, "Unknown message from pid ", peer.pid);
        return "error: unknown message";
    }
    // The peer may have replaced its program since it connected.
    if (!Allows(peer))
        return "error: not allowed";
    Command command;
    std::string reason;
    // The text after "run " is parsed. A failed parse returns its reason to the peer.
    if (!ParseCommand(message.substr(RunPrefix.size()), options.installerPath, command, reason))
    {
        CLog::GetInstance()->Log(LogCategory, LOG_WARNING, "Refused command from pid ", peer.pid, ": ", reason);
        return "error: " + reason;
    }
    // Held for the whole run, so a second command waits until the first has finished.
    std::lock_guard<std::mutex> lock(runMutex);
    CLog::GetInstance()->Log(LogCategory, LOG_INFO, "Running ", command.argv[0], " for pid ", peer.pid);
    const int status = RunAndWait(command.argv, command.env, STDERR_FILENO);
    CLog::GetInstance()->Log(LogCategory, LOG_INFO, command.argv[0], " returned ", status);
    return status == 0 ? "ok" : "failed with status " + std::to_string(status);
}

bool Service::Start()
{
    std::string error;
    if (!JobBless::EnsureRootOwnedFolder(options.runtimeDir, error))
    {
        CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "Runtime folder refused: ", error);
        return false;
    }
    listener = std::make_unique<Xpc::Listener>(
        [this](const Xpc::PeerCredentials& peer) { return Allows(peer); },
        [this](Xpc::PeerConnection& peer, const Xpc::Dictionary& message, Xpc::Dictionary& reply, bool&) {
            // A message without a "message" field is answered as an empty text, which is an
            // unknown message.
            const std::string* text = message.GetData("message");
            reply.SetData("message", Answer(peer.Credentials(), text != nullptr ? *text : std::string()));
        });
    const std::string socketPath = options.runtimeDir + "/" + Label + ".sock";
    // Anyone may connect; the peer check decides who is served.
    if (!listener->Listen(socketPath, 0666, error))
    {
        CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "Cannot listen: ", error);
        listener.reset();
        return false;
    }
    const std::string pidPath = JobBless::PidFilePath(options.runtimeDir, Label);
    std::ofstream pidFile(pidPath, std::ios::trunc);
    pidFile << ::getpid() << "\n";
    // Records whether the write succeeded; Stop considers removing the file only then.
    pidFileWritten = static_cast<bool>(pidFile);
    CLog::GetInstance()->Log(LogCategory, LOG_NOTICE, "Listening on ", socketPath, " version ", options.version);
    return true;
}

void Service::Stop()
{
    if (listener)
        listener->Stop();
    listener.reset();
    // Stop can run twice (explicitly and from the destructor); the second call finds no listener
    // and no written flag.
    if (pidFileWritten)
    {
        // Leave the file of a newer instance alone.
        const std::string pidPath = JobBless::PidFilePath(options.runtimeDir, Label);
        std::ifstream pidFile(pidPath);
        long pid = 0;
        // Unlinks only when the file holds this process's pid.
        if (pidFile >> pid && pid == static_cast<long>(::getpid()))
            ::unlink(pidPath.c_str());
        pidFileWritten = false;
    }
}
} // namespace InstallHelper
} // namespace Korvane
