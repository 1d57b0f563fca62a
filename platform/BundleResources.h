#pragma once
// Resources of the updater's bundle: on this platform, the files beside the running executable.
// Any thread.
#include <string>

namespace Korvane
{
namespace BundleResources
{
// Full path of the running executable (empty when it cannot be read).
std::string RunningExecutablePath();
// The folder holding the resources: the running executable's folder, or the test override.
std::string ResourcesDirectory();
// Tests only; an empty text restores the executable's folder.
void SetResourcesDirectoryForTesting(const std::string& folder);
// Path of the resource name when that file exists; false otherwise.
bool PathForResource(const std::string& name, std::string& path);
} // namespace BundleResources
} // namespace Korvane
