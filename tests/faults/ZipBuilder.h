#pragma once
// Writes zip archives byte by byte (stored entries), so that tests can make archives no zip
// library would: names with "..", absolute names, local headers that disagree with the central
// directory, truncated files.
#include <string>
#include <vector>

namespace Faults
{
struct ZipEntry
{
    std::string name;        // name in the local header
    std::string data;        // stored as is; a name ending in "/" is a folder
    std::string centralName; // name in the central directory; empty: same as name
    bool symlink = false;    // a symbolic link whose target is data
};

std::string BuildZip(const std::vector<ZipEntry>& entries);
} // namespace Faults
