#pragma once
// Whether a release runs on this system: operating-system version and machine checks.
#include "ProductInfo.h"

#include <functional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{
// Whether the latest release described in info runs on this system. Never throws: an OS
// version that cannot be read counts as unknown, which is accepted.
bool IsPlatformSupported(const ProductInfo& info);

// "major.minor.patch" of the running system, or "" when it cannot be told. Without the
// system's own query the system version property list is read: raises std::invalid_argument
// ("ProductVersion is not a string") or std::out_of_range ("ProductVersion not found") for a
// list that does not carry the version as a string.
std::string GetOSVersion();

// Machine name as uname reports it ("" when uname fails). Tests replace the query with
// SetMachineNameProvider; an empty function restores uname. Set it from one thread only.
std::string GetMachineName();
void SetMachineNameProvider(std::function<std::string()> provider);
} // namespace UpdateManager
} // namespace Korvane
