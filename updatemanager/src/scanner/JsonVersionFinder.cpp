/*
 * Works like its base, except that the path names a JSON file and the version is its top-level
 * "version" member.
 */
#include "JsonVersionFinder.h"

#include "CLog.h"
#include "JsonFile.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Korvane
{
namespace UpdateManager
{
JsonVersionFinder::JsonVersionFinder(const std::string& path_)
    : FileVersionFinder(path_)
{
}

bool JsonVersionFinder::FindVersion(std::string& version, bool& fileFound)
{
    boost::system::error_code ec;
    fileFound = boost::filesystem::exists(path, ec) && !ec;
    if (!fileFound)
        return false;
    std::string found;
    try
    {
        boost::property_tree::ptree tree;
        ReadJsonFile(path, tree);
        // get throws ptree_bad_path when "version" is missing, and json_parser_error also derives
        // from ptree_error. One catch therefore covers unreadable files, bad syntax, too-deep
        // nesting and a missing key.
        found = tree.get<std::string>("version");
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        CLog::GetInstance()->Log("update_manager", LOG_WARNING, "Bad json syntax in file '", path, "': ", e.what());
        return false;
    }
    // found is copied only after success, so every failure above leaves version unchanged, while
    // an empty "version" clears it.
    version = found;
    if (version.empty())
        return false;
    CLog::GetInstance()->Log("update_manager", LOG_DEBUG, "JsonVersion: Found version ", version, " for item ", path);
    return true;
}
} // namespace UpdateManager
} // namespace Korvane
