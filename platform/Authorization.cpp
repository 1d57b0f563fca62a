#include "Authorization.h"

#include "BuildSettings.h"
#include "CLog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace Korvane
{
namespace
{
const char* const LogCategory = "ipc";
// The test override is read and written only under this lock.
std::mutex pkexecMutex;
std::string pkexecOverride;

// The pointers point into texts, which must outlive the result; the trailing null ends the list as
// execve expects.
std::vector<char*> CStrings(const std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& text : texts)
        out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}
} // namespace

int RunAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outputFd)
{
    // Only absolute program paths are accepted, because execve does no PATH search.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        return -1;
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> envp = CStrings(env);
    // Opened before fork so the child only duplicates descriptors; O_CLOEXEC keeps the original
    // out of the program, while the dup2 copies survive execve.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        ::close(devNull);
        return -1;
    }
    if (pid == 0)
    {
        // Only async-signal-safe calls from here to execve.
        const int out = outputFd >= 0 ? outputFd : devNull;
        ::dup2(devNull, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        // The signal mask is inherited across execve, so it is cleared to give the program normal
        // signal delivery.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(devNull);
    // If execve fails the child exits with status 127 rather than producing -1; -1 comes only from
    // a failed fork, a failed wait or a death by signal.
    int status = 0;
    pid_t waited;
    // waitpid is retried when a signal interrupts it.
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool Authorization::Create()
{
    // The real uid is the user who started the process, even when the effective uid differs.
    callerUid = static_cast<unsigned>(::getuid());
    root = ::geteuid() == 0;
    created = true;
    // A repeated Create drops any right granted earlier.
    granted = false;
    return true;
}

bool Authorization::CopyRights(const std::string& right, unsigned flags)
{
    if (!created)
        return false;
    if (root)
    {
        granted = true;
        return true;
    }
    // Without interaction no dialog may be shown, so a non-root process has no way to obtain the
    // right.
    if ((flags & InteractionAllowed) == 0)
    {
        CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "Right ", right, " needs the authentication dialog");
        return false;
    }
    const std::string pkexec = PkexecPath();
    // Only checks that the tool is executable; whether the user authenticates becomes known when
    // RunAsRoot returns.
    if (::access(pkexec.c_str(), X_OK) != 0)
    {
        CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "Right ", right,
                                 " refused: no authentication dialog available (", pkexec, ")");
        return false;
    }
    granted = true;
    return true;
}

int Authorization::RunAsRoot(const std::vector<std::string>& argv) const
{
    if (!granted || argv.empty())
        return -1;
    // A fixed minimal PATH is used for a direct root run instead of the caller's environment.
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (root)
        return RunAndWait(argv, env);
    std::vector<std::string> withPkexec;
    withPkexec.push_back(PkexecPath());
    withPkexec.insert(withPkexec.end(), argv.begin(), argv.end());
    // pkexec needs the session's environment to reach the authentication agent.
    std::vector<std::string> sessionEnv;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        sessionEnv.emplace_back(*entry);
    const int status = RunAndWait(withPkexec, sessionEnv);
    // Status 127 also comes from RunAndWait's child when pkexec itself cannot be executed, and a
    // command that exits 126 or 127 is logged the same way.
    if (status == PkexecDismissed)
        CLog::GetInstance()->Log(LogCategory, LOG_NOTICE, "Authentication dismissed or refused");
    else if (status == PkexecUnavailable)
        CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "No authentication agent available");
    return status;
}

std::string Authorization::PkexecPath()
{
    std::lock_guard<std::mutex> lock(pkexecMutex);
    // An empty override means that none is set.
    return pkexecOverride.empty() ? std::string(BuildSettings::PkexecPath) : pkexecOverride;
}

void Authorization::SetPkexecPathForTesting(const std::string& path)
{
    std::lock_guard<std::mutex> lock(pkexecMutex);
    pkexecOverride = path;
}
} // namespace Korvane
