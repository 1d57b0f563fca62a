#pragma once
// The operating-system version query and the system version property list. The system's own
// query (the process information object on macOS) does not exist on this machine, so the query
// answers "not available" and callers read the property list instead.
#include <string>

namespace Korvane
{
namespace Platform
{
struct OperatingSystemVersion
{
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// Any thread. True and the version when the system answers the query; false here.
bool QueryOperatingSystemVersion(OperatingSystemVersion& version);

// Any thread. Path of the system version property list: the build setting
// BuildSettings::SystemVersionPlist unless overridden.
std::string SystemVersionPlistPath();
// Tests point the path at a fixture; an empty path restores the build setting.
void SetSystemVersionPlistPath(const std::string& path);
} // namespace Platform
} // namespace Korvane
