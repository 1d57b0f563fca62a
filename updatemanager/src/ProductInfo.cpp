/*
 * Gives each update state its display name and its download, install or uninstall grouping, packs
 * dotted version texts into comparable 64-bit numbers, and locates a definition's uninstaller on
 * disk. The uninstaller search uses ParseVersion to apply its minimum local version before
 * touching the file system.
 */
#include "ProductInfo.h"

#include <boost/filesystem.hpp>

namespace Korvane
{
namespace UpdateManager
{
std::string UpdateStateName(UpdateState state)
{
    // Indexed by the state value, so the order must follow the enum from STATE_UNKNOWN (0) to
    // STATE_ERROR (16).
    static const char* const names[] = {
        "unknown",
        "up-to-date",
        "update needed",
        "waiting for other downloads",
        "download in progress",
        "download paused",
        "download interrupted",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "uninstaller start",
        "uninstall in progress",
        "uninstall complete",
        "latest update doesn't support this OS",
        "error",
    };
    if (state > STATE_ERROR)
        return "<error state unknown>";
    return names[state];
}

// The ranges rest on the enum values: 4 to 7 are download in progress, paused, interrupted and
// error; 9 to 11 are start, progress and completion of an install; 12 to 14 the same for an
// uninstall.
bool IsDownloadingState(UpdateState state) { return state >= 4 && state <= 7; }
bool IsInstallingState(UpdateState state) { return state >= 9 && state <= 11; }
bool IsUninstallingState(UpdateState state) { return state >= 12 && state <= 14; }

namespace
{
// Optional sign then one or more digits, nothing else, value at most 65535.
bool ParsePiece(const std::string& text, uint16_t& out)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return false;
    uint32_t value = 0;
    for (; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535)
            return false;
    }
    out = static_cast<uint16_t>(negative ? (0x10000u - value) & 0xFFFFu : value);
    return true;
}
} // namespace

uint64_t ParseVersion(const std::string& version)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true)
    {
        const size_t dot = version.find('.', start);
        if (dot == std::string::npos)
        {
            pieces.push_back(version.substr(start));
            break;
        }
        pieces.push_back(version.substr(start, dot - start));
        start = dot + 1;
    }
    // A single number such as "10" gives 0; at least one dot is required.
    if (pieces.size() < 2)
        return 0;
    uint64_t result = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        uint16_t part = 0;
        if (i < pieces.size() && !ParsePiece(pieces[i], part))
            return 0;
        // "10.15" packs as 10<<48 | 15<<32 with the missing parts 0; pieces past the fourth are
        // ignored, and an empty piece, as in "10..1", makes the whole result 0.
        result |= static_cast<uint64_t>(part) << (48 - 16 * i);
    }
    return result;
}

void ProductDefinition::FindUninstaller()
{
    // The index resets to 0 on every call, so it is meaningful only while uninstallerFound is
    // true.
    uninstallerIndex = 0;
    if (uninstallerPaths.empty())
    {
        uninstallerFound = false;
        return;
    }
    // A local version ParseVersion rejects packs to 0 and so falls below any parseable minimum.
    if (!uninstallerMinVersion.empty() && ParseVersion(localVersion) < ParseVersion(uninstallerMinVersion))
    {
        uninstallerFound = false;
        return;
    }
    uninstallerFound = false;
    for (size_t i = 0; i < uninstallerPaths.size(); ++i)
    {
        boost::system::error_code ec;
        const auto status = boost::filesystem::status(uninstallerPaths[i], ec);
        // A missing file, or a path running through a non-directory, counts as absent; any other
        // status error stops the search; the first listed path that exists wins.
        if (ec && ec != boost::system::errc::no_such_file_or_directory &&
            ec != boost::system::errc::not_a_directory)
            throw boost::filesystem::filesystem_error("FindUninstaller", uninstallerPaths[i], ec);
        uninstallerFound = boost::filesystem::exists(status);
        if (uninstallerFound)
        {
            uninstallerIndex = i;
            return;
        }
    }
}
} // namespace UpdateManager
} // namespace Korvane
