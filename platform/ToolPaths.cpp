/*
 * Keeps one process-wide set of tool paths behind a mutex, built from the build settings on first
 * use. Override and UseStandIns replace the whole set, and Reset restores the defaults.
 */
#include "ToolPaths.h"

#include "BuildSettings.h"

#include <mutex>

namespace Korvane
{
namespace Platform
{
namespace
{
ToolPathSet Defaults()
{
    return ToolPathSet{BuildSettings::HdiutilPath, BuildSettings::UmountPath, BuildSettings::InstallerPath,
                       BuildSettings::OpenPath, BuildSettings::MountBase};
}

std::mutex& Mutex()
{
    static std::mutex m;
    return m;
}

ToolPathSet& Paths()
{
    static ToolPathSet paths = Defaults();
    return paths;
}
} // namespace

ToolPathSet ToolPaths::Current()
{
    std::lock_guard<std::mutex> lock(Mutex());
    return Paths();
}

// Each accessor takes its own snapshot, so two accessor calls can see different sets if an
// override lands between them. Current gives one consistent set.
std::string ToolPaths::Hdiutil() { return Current().hdiutil; }
std::string ToolPaths::Umount() { return Current().umount; }
std::string ToolPaths::Installer() { return Current().installer; }
std::string ToolPaths::Open() { return Current().open; }
std::string ToolPaths::MountBase() { return Current().mountBase; }

void ToolPaths::Override(const ToolPathSet& paths)
{
    std::lock_guard<std::mutex> lock(Mutex());
    Paths() = paths;
}

void ToolPaths::UseStandIns(const std::string& toolDirectory, const std::string& mountBase)
{
    // E.g. folder /t with mount base /m gives /t/hdiutil, /t/umount, /t/installer, /t/open and /m.
    Override(ToolPathSet{toolDirectory + "/hdiutil", toolDirectory + "/umount", toolDirectory + "/installer",
                         toolDirectory + "/open", mountBase});
}

void ToolPaths::Reset()
{
    std::lock_guard<std::mutex> lock(Mutex());
    Paths() = Defaults();
}
} // namespace Platform
} // namespace Korvane
