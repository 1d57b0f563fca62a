/*
 * Answers the version query with failure, and keeps a mutex-guarded override for the system
 * version property list path that falls back to the build setting.
 */
#include "OsVersion.h"

#include "BuildSettings.h"

#include <mutex>

namespace Korvane
{
namespace Platform
{
namespace
{
std::mutex& PathMutex()
{
    static std::mutex m;
    return m;
}

std::string& PathOverride()
{
    static std::string path;
    return path;
}
} // namespace

bool QueryOperatingSystemVersion(OperatingSystemVersion& /*version*/)
{
    return false;
}

std::string SystemVersionPlistPath()
{
    std::lock_guard<std::mutex> lock(PathMutex());
    // An empty override counts as unset.
    return PathOverride().empty() ? std::string(BuildSettings::SystemVersionPlist) : PathOverride();
}

void SetSystemVersionPlistPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(PathMutex());
    PathOverride() = path;
}
} // namespace Platform
} // namespace Korvane
