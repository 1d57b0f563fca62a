#pragma once
// Has the privileged install helper run one command line as root, blessing the helper first
// when it is missing or out of date. Install thread only. True exactly when the helper ran
// the command and answered "ok".
#include <string>

namespace Korvane
{
namespace IPC
{
bool RunPrivileged(const std::string& command);
} // namespace IPC
} // namespace Korvane
