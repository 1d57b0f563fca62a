/*
 * Keeps a product's finders in insertion order and tries them one by one until one reads a
 * version.
 */
#include "VersionFinderSet.h"

#include "CLog.h"

namespace Korvane
{
namespace UpdateManager
{
VersionFinderSet::VersionFinderSet() = default;
VersionFinderSet::~VersionFinderSet() = default;

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    // A null finder is dropped, so every stored pointer can be called.
    if (finder)
        finders.push_back(std::move(finder));
}

bool VersionFinderSet::FindVersion(std::string& version, bool& fileFound)
{
    fileFound = false;
    version = "unknown";
    for (const std::unique_ptr<VersionFinder>& finder : finders)
    {
        bool found = false;
        const bool read = finder->FindVersion(version, found);
        // fileFound accumulates, so one finder that saw its file is enough.
        fileFound = fileFound || found;
        if (read)
            return true;
    }
    // Example: the first finder finds its file but reads nothing, and the second finds nothing;
    // version keeps whatever the first left.
    if (!fileFound)
        version = "not_installed";
    CLog::GetInstance()->Log("update_manager", LOG_DEBUG, "VersionFinderSet: Didn't find any version number.");
    return false;
}
} // namespace UpdateManager
} // namespace Korvane
