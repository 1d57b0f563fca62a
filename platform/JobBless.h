#pragma once
// Installs ("blesses") the privileged helper into a root-owned system folder and starts it as
// root, as the service manager would, waiting until it listens on its service socket. The
// helper's executable (named after its label) and "InstallHelper-Info.plist" come from the
// updater's bundle resources. The install thread calls it; not for concurrent use.
#include "Authorization.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace Korvane
{
namespace JobBless
{
constexpr const char* HelperPlistName = "InstallHelper-Info.plist";

struct Settings
{
    std::string installDir;    // root-owned folder the helper is copied into
    std::string runtimeDir;    // folder of the helper's socket, pid file and log
    std::string updaterPath;   // the only executable a caller other than root may run
    std::string installerPath; // package installer the helper runs
    long allowedUid = -1;      // the user, besides root, who may talk to the helper
};

// The settings a bless uses: the build settings, the messaging layer's runtime folder, the
// running executable and the calling user, unless a test has set its own.
Settings CurrentSettings();
// Tests only: installDir, installerPath, updaterPath and allowedUid replace the defaults when
// set (non-empty / not -1); the runtime folder always follows the messaging layer. Null resets.
void SetSettingsForTesting(const Settings* settings);

// Blesses the job label with the granted authorization: directly when root, otherwise by
// running the helper's own bless mode through the authentication dialog. False, logged, when
// anything fails (including a dismissed dialog).
bool Bless(const std::string& label, const Authorization& authorization);

// The root part of blessing: stops a running instance, copies the helper and its property list
// from sourceDir into settings.installDir, starts it with the settings and waits up to
// waitMs for it to listen. Must run as root. startedPid receives the new helper's process id.
bool BlessAsRoot(const std::string& label, const std::string& sourceDir, const Settings& settings,
                 std::string& error, pid_t* startedPid = nullptr, int waitMs = 5000);

// The arguments the helper is started with (after the executable path).
std::vector<std::string> HelperArguments(const Settings& settings);

// Paths of the running helper's files in the runtime folder.
std::string PidFilePath(const std::string& runtimeDir, const std::string& label);
std::string LogFilePath(const std::string& runtimeDir, const std::string& label);

// A folder that exists, is owned by root and is writable by nobody else; created (0755) when
// missing. False with error otherwise.
bool EnsureRootOwnedFolder(const std::string& folder, std::string& error);
} // namespace JobBless
} // namespace Korvane
