/*
 * Checks that the macro-expanded path exists, treats it as a bundle folder, and reads its version
 * from Contents/Info.plist.
 */
#include "FileVersionFinder.h"

#include "CLog.h"
#include "ExpandPathMacros.h"
#include "xml_tools.h"

#include <boost/filesystem.hpp>

namespace Korvane
{
namespace UpdateManager
{
FileVersionFinder::FileVersionFinder(const std::string& path_)
    : path(ExpandPathMacros(path_))
{
}

bool FileVersionFinder::FindVersion(std::string& version, bool& fileFound)
{
    boost::system::error_code ec;
    // The error-code form of exists turns a lookup error such as denied access into "not found"
    // instead of an exception.
    fileFound = boost::filesystem::exists(path, ec) && !ec;
    if (!fileFound)
        return false;
    const PlistFile plist((boost::filesystem::path(path) / "Contents" / "Info.plist").string());
    if (plist.Dictionary() == nullptr)
        return false;
    // Version is assigned before the empty check, so an empty bundle version clears the caller's
    // value.
    version = BundleVersion(plist);
    if (version.empty())
        return false;
    CLog::GetInstance()->Log("update_manager", LOG_DEBUG, "FileVersion: Found version ", version, " for item ", path);
    return true;
}
} // namespace UpdateManager
} // namespace Korvane
