/*
 * Expands bracketed folder macros in a text by looking each one up with GetFolderPath. The text is
 * scanned left to right, and unknown tokens or failed lookups are left in place.
 */
#include "ExpandPathMacros.h"

#include "Resources.h"

namespace Korvane
{
namespace UpdateManager
{
namespace
{
bool MacroFolder(const std::string& token, std::string& folder)
{
    if (token == "<pf86>")
        return GetFolderPath(FolderKind::ProgramFilesX86, folder);
    // If the ProgramFiles lookup fails, "Program Files" is appended straight to the root folder,
    // so any separator between them must come from the root text itself.
    if (token == "<pf64>")
    {
        if (GetFolderPath(FolderKind::ProgramFiles, folder))
            return true;
        if (!GetFolderPath(FolderKind::Root, folder))
            return false;
        folder += "Program Files";
        return true;
    }
    if (token == "<data>")
        return GetFolderPath(FolderKind::Data, folder);
    if (token == "<user>")
        return GetFolderPath(FolderKind::Home, folder);
    return false;
}
} // namespace

std::string ExpandPathMacros(const std::string& text)
{
    std::string result = text;
    std::string::size_type pos = 0;
    // A token runs from a '<' to the next '>', so in "<a<data>" the whole text is one unknown
    // token and stays. Moving pos past the inserted folder means folder text is never scanned
    // again. A '<' with no later '>' ends the loop.
    while ((pos = result.find('<', pos)) != std::string::npos)
    {
        const std::string::size_type close = result.find('>', pos + 1);
        if (close == std::string::npos)
            break;
        std::string folder;
        if (MacroFolder(result.substr(pos, close - pos + 1), folder))
        {
            result.replace(pos, close - pos + 1, folder);
            pos += folder.size();
        }
        else
            pos = close + 1;
    }
    return result;
}
} // namespace UpdateManager
} // namespace Korvane
