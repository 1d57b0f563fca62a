/*
 * Installs the privileged helper and starts it as root, doing the work a service manager would.
 * Bless either runs BlessAsRoot in-process when already root, or runs the bundled helper with
 * --bless through pkexec so that it installs itself. BlessAsRoot checks the label, makes sure the
 * install and runtime folders are root-owned and closed to other writers, and stops the old
 * instance named by the pid file. It then copies the helper and its property list through
 * temporary files, starts the helper detached with its log file, and waits until it listens on its
 * socket as root under the started pid. Settings come from the build and the running process, with
 * optional test overrides.
 */
#include "JobBless.h"

#include "BuildSettings.h"
#include "BundleResources.h"
#include "CLog.h"
#include "XpcConnection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace Korvane
{
namespace JobBless
{
namespace
{
const char* const LogCategory = "ipc";
std::mutex settingsMutex;
// Only non-empty paths and a uid other than -1 replace the defaults; runtimeDir is never taken
// from the overrides.
std::unique_ptr<Settings> testSettings;

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string ReadLink(const std::string& path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Gone, or a zombie waiting for its parent.
bool ProcessGone(pid_t pid)
{
    // Signal 0 only probes; ESRCH means there is no such process, while EPERM means it exists but
    // cannot be signalled.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    // A process whose stat cannot be read counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t close = line.rfind(')');
    // The state letter follows the last ')' and a space, because the command name in parentheses
    // may itself contain ')' or spaces. For "1234 (a b) Z 1" the letter is 'Z', a zombie; 'X' is a
    // dead task.
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

bool WaitGone(pid_t pid, int ms)
{
    // Polls every 5 ms and gives false once ms have passed with the process still present.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ProcessGone(pid))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Stops the instance recorded in the pid file, but only when that process really runs the
// installed helper (a recycled pid is left alone).
void StopRunningInstance(const std::string& runtimeDir, const std::string& label, const std::string& installedPath)
{
    std::ifstream pidFile(PidFilePath(runtimeDir, label));
    long pid = 0;
    // Values of 1 or less are rejected, since kill would then target a process group, every
    // process, or init.
    if (!(pidFile >> pid) || pid <= 1)
        return;
    const std::string exe = ReadLink("/proc/" + std::to_string(pid) + "/exe");
    // A running program whose file was replaced or removed shows " (deleted)" after its path, so
    // the old binary still matches.
    if (exe != installedPath && exe != installedPath + " (deleted)")
        return;
    CLog::GetInstance()->Log(LogCategory, LOG_INFO, "Stopping helper ", label, " (pid ", pid, ")");
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // SIGTERM first, then SIGKILL after 3 s, followed by a further wait of up to 1 s whose result
    // is not checked.
    if (!WaitGone(static_cast<pid_t>(pid), 3000))
    {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        WaitGone(static_cast<pid_t>(pid), 1000);
    }
}

bool InstallFile(const std::string& source, const std::string& target, mode_t mode, std::string& error)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
    {
        error = Errno(source);
        return false;
    }
    // Written beside the target so the rename stays on one filesystem and replaces the target in
    // one step.
    const std::string temporary = target + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL with O_NOFOLLOW refuses any file or symbolic link that reappears after the unlink;
    // mode 0600 keeps the file private until fchmod.
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
    {
        error = Errno(temporary);
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(in, buffer, sizeof(buffer));
        // An interrupted read is retried; end of file or any other error ends the loop, with ok
        // true only at end of file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = n == 0;
            break;
        }
        ssize_t done = 0;
        // Short writes resume from done; a write error or a zero-length write stops the copy.
        while (ok && done < n)
        {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok)
            break;
    }
    // Ownership and mode are set on the open descriptor, and fsync flushes the data before the
    // rename.
    ok = ok && ::fchown(out, 0, 0) == 0 && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
    if (!ok)
        error = Errno(temporary);
    ::close(in);
    // A close error is recorded only when nothing failed earlier, so the first error is the one
    // kept.
    if (::close(out) != 0 && ok)
    {
        error = Errno(temporary);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0)
    {
        error = Errno(target);
        ok = false;
    }
    // On any failure the temporary is removed; the target changes only when the rename succeeded.
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

bool ListensAs(const std::string& socketPath, pid_t pid)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminator, so longer paths cannot be addressed.
    if (socketPath.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool ok = false;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    {
        Xpc::PeerCredentials peer;
        // Accepted only when the peer is root and is the very process just started, so a stale or
        // foreign listener on the same path does not count.
        ok = Xpc::GetPeerCredentials(s, peer) && peer.uid == 0 && peer.pid == pid;
    }
    ::close(s);
    return ok;
}

// Pointers into texts followed by a terminating null, as execve expects.
std::vector<char*> CStrings(const std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (const auto& text : texts)
        out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts the helper detached from this process (double fork, own session), as a service
// manager would: stdin from /dev/null, stdout and stderr appended to its log file.
pid_t StartDetached(const std::vector<std::string>& argv, int logFd)
{
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> envp = CStrings(env);
    int pidPipe[2];
    // The pipe carries the grandchild's pid back to the parent; O_CLOEXEC keeps it out of the
    // helper after execve.
    if (::pipe2(pidPipe, O_CLOEXEC) != 0)
        return -1;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Only async-signal-safe calls until execve.
        ::setsid();
        // The intermediate child exits right after this fork, so the helper is adopted by another
        // process and never becomes a child of this one; setsid has already detached it from the
        // controlling terminal.
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
        {
            // If the fork failed, -1 is written and the child exits with 1, so the parent reports
            // -1.
            ssize_t ignored = ::write(pidPipe[1], &grandchild, sizeof(grandchild));
            (void)ignored;
            ::_exit(grandchild > 0 ? 0 : 1);
        }
        // Running from "/" keeps the helper from holding another folder busy, and umask 022 gives
        // its new files no group or other write permission.
        if (::chdir("/") != 0)
            ::_exit(127);
        ::umask(022);
        ::dup2(devNull, 0);
        ::dup2(logFd >= 0 ? logFd : devNull, 1);
        ::dup2(logFd >= 0 ? logFd : devNull, 2);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(pidPipe[1]);
    if (devNull >= 0)
        ::close(devNull);
    pid_t started = -1;
    if (child > 0)
    {
        // A short read, as when the child died before writing, gives -1.
        if (::read(pidPipe[0], &started, sizeof(started)) != static_cast<ssize_t>(sizeof(started)))
            started = -1;
        // Reaps the intermediate child, which exits at once, so no zombie is left behind.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    ::close(pidPipe[0]);
    return started;
}

bool ValidLabel(const std::string& label)
{
    // Rejects labels that would point outside the install folder once joined to it.
    return !label.empty() && label.find('/') == std::string::npos && label != "." && label != "..";
}
} // namespace

Settings CurrentSettings()
{
    Settings settings;
    settings.installDir = BuildSettings::HelperInstallDir;
    settings.runtimeDir = Xpc::RuntimeDirectory();
    settings.updaterPath = BundleResources::RunningExecutablePath();
    settings.installerPath = BuildSettings::InstallerPath;
    // The real uid of this process is handed to the helper as --allowed-uid.
    settings.allowedUid = static_cast<long>(::getuid());
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (testSettings)
    {
        if (!testSettings->installDir.empty())
            settings.installDir = testSettings->installDir;
        if (!testSettings->updaterPath.empty())
            settings.updaterPath = testSettings->updaterPath;
        if (!testSettings->installerPath.empty())
            settings.installerPath = testSettings->installerPath;
        if (testSettings->allowedUid != -1)
            settings.allowedUid = testSettings->allowedUid;
    }
    return settings;
}

void SetSettingsForTesting(const Settings* settings)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    // A copy is kept, so the caller's object may go away; null removes the overrides.
    testSettings.reset(settings ? new Settings(*settings) : nullptr);
}

std::vector<std::string> HelperArguments(const Settings& settings)
{
    return {"--runtime-dir", settings.runtimeDir, "--allowed-uid", std::to_string(settings.allowedUid),
            "--updater",     settings.updaterPath, "--installer",  settings.installerPath};
}

std::string PidFilePath(const std::string& runtimeDir, const std::string& label)
{
    return runtimeDir + "/" + label + ".pid";
}

std::string LogFilePath(const std::string& runtimeDir, const std::string& label)
{
    return runtimeDir + "/" + label + ".log";
}

bool EnsureRootOwnedFolder(const std::string& folder, std::string& error)
{
    if (folder.empty() || folder[0] != '/')
    {
        error = "not an absolute folder: " + folder;
        return false;
    }
    // Creates each prefix in turn: for "/opt/k/h" it makes "/opt", then "/opt/k", then "/opt/k/h".
    // On the last step slash is npos, so substr takes the whole text and the loop ends. Existing
    // folders are accepted.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1))
    {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        {
            error = Errno(part);
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    struct stat info{};
    // lstat makes a symbolic link at the final path fail the folder check instead of being
    // followed.
    if (::lstat(folder.c_str(), &info) != 0)
    {
        error = Errno(folder);
        return false;
    }
    // The bits in 022 are group write and other write; either one being set fails the check.
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0)
    {
        error = folder + " is not a folder owned by root and closed to other writers";
        return false;
    }
    return true;
}

bool BlessAsRoot(const std::string& label, const std::string& sourceDir, const Settings& settings, std::string& error,
                 pid_t* startedPid, int waitMs)
{
    if (!ValidLabel(label))
    {
        error = "invalid label " + label;
        return false;
    }
    if (::geteuid() != 0)
    {
        error = "blessing needs root";
        return false;
    }
    const std::string sourceHelper = sourceDir + "/" + label;
    const std::string sourcePlist = sourceDir + "/" + HelperPlistName;
    // Both folders are checked before anything is stopped or copied, so a refusal leaves the
    // running helper alone.
    if (!EnsureRootOwnedFolder(settings.installDir, error) || !EnsureRootOwnedFolder(settings.runtimeDir, error))
        return false;

    const std::string installedHelper = settings.installDir + "/" + label;
    // The old instance is stopped before its files are replaced and the new one is started.
    StopRunningInstance(settings.runtimeDir, label, installedHelper);
    if (!InstallFile(sourceHelper, installedHelper, 0755, error) ||
        !InstallFile(sourcePlist, settings.installDir + "/" + HelperPlistName, 0644, error))
        return false;

    const std::string logPath = LogFilePath(settings.runtimeDir, label);
    // Opened for appending; if the open fails the helper still starts, with its output going to
    // /dev/null.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {installedHelper};
    for (auto& argument : HelperArguments(settings))
        argv.push_back(argument);
    const pid_t pid = StartDetached(argv, logFd);
    if (logFd >= 0)
        ::close(logFd);
    // A value of -1 means the pipe, a fork, or the pid hand-over failed.
    if (pid <= 0)
    {
        error = "cannot start " + installedHelper;
        return false;
    }
    if (startedPid != nullptr)
        *startedPid = pid;

    // Polls every 5 ms until the socket answers as the started pid, the process dies, or waitMs
    // passes; on timeout the started helper is killed.
    const std::string socketPath = settings.runtimeDir + "/" + label + ".sock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!ListensAs(socketPath, pid))
    {
        if (ProcessGone(pid))
        {
            error = installedHelper + " exited during start (see " + logPath + ")";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            error = installedHelper + " does not listen on " + socketPath;
            ::kill(pid, SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Bless(const std::string& label, const Authorization& authorization)
{
    // Both the right and the label are checked before anything runs.
    if (!authorization.IsGranted() || !ValidLabel(label))
        return false;
    const std::string sourceDir = BundleResources::ResourcesDirectory();
    const Settings settings = CurrentSettings();
    bool ok = false;
    std::string error;
    if (authorization.IsRoot())
    {
        ok = BlessAsRoot(label, sourceDir, settings, error);
    }
    else
    {
        // The helper installs itself from where it lies, once the user has authenticated.
        std::vector<std::string> argv = {sourceDir + "/" + label, "--bless"};
        for (auto& argument : HelperArguments(settings))
            argv.push_back(argument);
        argv.push_back("--install-dir");
        argv.push_back(settings.installDir);
        const int status = authorization.RunAsRoot(argv);
        // Only exit status 0 counts; -1 (not started or killed), pkexec's 126 or 127, and any
        // failure status of the helper all fail.
        ok = status == 0;
        if (!ok)
            error = "privileged bless ended with status " + std::to_string(status);
    }
    if (ok)
        CLog::GetInstance()->Log(LogCategory, LOG_INFO, "Blessed ", label, " into ", settings.installDir);
    else
        CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "Failed to bless ", label, ": ", error);
    return ok;
}
} // namespace JobBless
} // namespace Korvane
