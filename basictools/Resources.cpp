/*
 * Locates special folders, the module file holding this code and the product name derived from
 * that file, with small string helpers for paths. The Resources singleton fills its program-data
 * path and product name once in its constructor and logs each step. The resources folder stays
 * empty unless set from outside.
 */
#include "Resources.h"

#include "CLog.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <iostream>

namespace Korvane
{
bool GetFolderPath(int kind, std::string& path)
{
    static const char* const paths[] = {"/Library/", "", "", "~/Desktop/", "~/Downloads/", "~/", "/"};
    // Negative kinds are rejected too, so the index stays within the seven table entries.
    if (kind < 0 || kind > 6)
        return false;
    std::string result = paths[kind];
    // Example: with HOME=/Users/a, kind 3 gives /Users/a/Desktop/; without HOME the leading "~"
    // stays.
    if (!result.empty() && result[0] == '~')
    {
        const char* home = std::getenv("HOME");
        if (home != nullptr)
            result = std::string(home) + result.substr(1);
    }
    path = result;
    return true;
}

std::string GetDyLibFullPath()
{
    Dl_info info{};
    // dladdr on the address of a function compiled into this module reports that module's file.
    if (dladdr(reinterpret_cast<void*>(&GetDyLibFullPath), &info) == 0 || info.dli_fname == nullptr)
    {
        std::cerr << "dladdr failed\n";
        return "";
    }
    std::string name = info.dli_fname;
    // A relative loader name is resolved against the current directory; if realpath fails, the
    // relative name is kept.
    if (name.empty() || name[0] != '/')
    {
        char resolved[PATH_MAX];
        if (realpath(name.c_str(), resolved) != nullptr)
            name = resolved;
    }
    return ReplaceAll(name, "/./", "/");
}

std::string ProductNameFromModulePath(const std::string& modulePath)
{
    const size_t slash = modulePath.rfind('/');
    const std::string file = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
    const size_t dot = file.rfind('.');
    // Only the last dot counts: "Foo.bar.vst3" gives "Foo.bar", and a file name whose only dot
    // comes first gives an empty name.
    std::string name = dot == std::string::npos ? file : file.substr(0, dot);
    if (name == "Tone Suite 3")
        name = "Tone Suite 4";
    return name;
}

std::string ParentPath(const std::string& path)
{
    std::string p = path;
    // A trailing backslash is trimmed, but only '/' splits the path.
    while (!p.empty() && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "";
    return p.substr(0, slash);
}

std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement,
                       bool* replaced)
{
    std::string result = text;
    bool any = false;
    if (!search.empty())
    {
        size_t pos = 0;
        while ((pos = result.find(search, pos)) != std::string::npos)
        {
            result.replace(pos, search.size(), replacement);
            // Scanning resumes after the inserted text, so a replacement containing search is not
            // replaced again: "a" to "aa" turns "aa" into "aaaa".
            pos += replacement.size();
            any = true;
        }
    }
    if (replaced != nullptr)
        *replaced = any;
    return result;
}

Resources::Resources()
{
    CLog* log = CLog::GetInstance();
    const bool found = GetFolderPath(FolderKind::Data, programDataPath);
    log->Log("description", LOG_INFO, "[CONF] ProgramData Path : ", programDataPath);
    if (!found)
        log->Log("description", LOG_ERROR, "[CONF] ProgramData not found - Path : ", programDataPath);
    // Trailing separators are removed, so "/Library/" is stored as "/Library".
    while (!programDataPath.empty() && (programDataPath.back() == '/' || programDataPath.back() == '\\'))
        programDataPath.pop_back();
    const std::string module = GetDyLibFullPath();
    log->Log("description", LOG_NOTICE, "[CONF] GetDyLibFullPath filename:", module);
    // productName stays empty when the module path is unknown.
    if (!module.empty())
    {
        productName = ProductNameFromModulePath(module);
        log->Log("description", LOG_NOTICE, "[CONF] productname:", productName);
    }
    else
    {
        log->Log("description", LOG_NOTICE, "[CONF] DyLibFullPath not found - Path : ", module);
    }
}

Resources::~Resources() = default;

std::string Resources::GetResourcesFolder() const
{
    if (resourcesFolder.empty())
        CLog::GetInstance()->Log("description", LOG_ERROR, "Resources Folder not yet defined");
    return resourcesFolder;
}
} // namespace Korvane
