/*
 * Finds resources as files in the folder of the running executable, read from /proc/self/exe, with
 * a lock-protected override for tests. PathForResource accepts only a plain file name and gives a
 * path only when a regular file exists there.
 */
#include "BundleResources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace Korvane
{
namespace BundleResources
{
namespace
{
std::mutex overrideMutex;
std::string overrideFolder;
} // namespace

std::string RunningExecutablePath()
{
    std::vector<char> buffer(4096);
    // readlink writes no terminator, so the string is built from the count n.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string ResourcesDirectory()
{
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (!overrideFolder.empty())
            return overrideFolder;
    }
    const std::string executable = RunningExecutablePath();
    const size_t slash = executable.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // An executable directly under the root folder gives "/" rather than an empty folder.
    return slash == 0 ? std::string("/") : executable.substr(0, slash);
}

void SetResourcesDirectoryForTesting(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideFolder = folder;
}

bool PathForResource(const std::string& name, std::string& path)
{
    const std::string folder = ResourcesDirectory();
    // A name containing a slash is refused, so the lookup cannot leave the folder.
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos)
        return false;
    // Avoids a double slash when the folder is "/".
    const std::string candidate = (folder == "/" ? std::string() : folder) + "/" + name;
    struct stat info{};
    // stat follows symbolic links, so a link to a regular file counts as present.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    path = candidate;
    return true;
}
} // namespace BundleResources
} // namespace Korvane
