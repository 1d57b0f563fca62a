#pragma once
// Administrator authorization for installing the privileged helper. A process that already runs
// as root holds every right. Otherwise the privileged step runs through the system's own
// authentication dialog (pkexec); without pkexec there is no way to authorise and the right is
// refused. Not thread-safe; one object per use.
#include <string>
#include <vector>

namespace Korvane
{
class Authorization
{
public:
    enum Flags : unsigned
    {
        InteractionAllowed = 1u << 0,
        ExtendRights = 1u << 1,
        PreAuthorize = 1u << 4,
    };

    // Exit statuses of pkexec when the user dismissed the dialog or no authority/agent exists.
    static constexpr int PkexecDismissed = 126;
    static constexpr int PkexecUnavailable = 127;

    // Creates the reference with no rights. True unless the user cannot be determined.
    bool Create();
    // Asks for right. True when the process is root, or when interaction is allowed and the
    // authentication dialog is available (it then appears when the privileged step runs).
    // False, logged, otherwise.
    bool CopyRights(const std::string& right, unsigned flags);

    bool IsCreated() const { return created; }
    bool IsRoot() const { return root; }
    bool IsGranted() const { return granted; }
    // The user that asked (real uid of the process at Create).
    unsigned CallerUid() const { return callerUid; }

    // Runs argv (argv[0] an absolute path) as root and waits for it: directly when root,
    // otherwise through pkexec. Returns the exit status, or -1 when it could not be started or
    // was killed. Requires a granted right.
    int RunAsRoot(const std::vector<std::string>& argv) const;

    // The authentication tool: the build setting, unless a test has set another path.
    static std::string PkexecPath();
    // Tests only; an empty text restores the build setting.
    static void SetPkexecPathForTesting(const std::string& path);

private:
    bool created = false;
    bool root = false;
    bool granted = false;
    unsigned callerUid = 0;
};

// Starts argv[0] with argv and environment env (each "NAME=value"), stdin from /dev/null and
// stdout/stderr to outputFd (or /dev/null when negative), every other descriptor closed, and
// waits for it. The exit status, or -1 when it could not be started or died from a signal.
int RunAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outputFd = -1);
} // namespace Korvane
