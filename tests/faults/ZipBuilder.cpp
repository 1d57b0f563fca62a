/*
 * Assembles a zip archive in memory from a list of entries, each stored without compression. Each
 * entry's local header and data are appended to the output at once, while its central directory
 * record is built up in a second string. After the loop, that string is appended and closed with
 * the end-of-central-directory record, which points back at where the directory starts. Every
 * multi-byte field goes through Put16 or Put32, so the whole archive is little-endian.
 */
#include "ZipBuilder.h"

#include <Poco/Checksum.h>

#include <cstdint>

namespace Faults
{
namespace
{
// Writes the low byte first, as zip fields are little-endian: 0x0314 gives 0x14, then 0x03.
void Put16(std::string& out, uint16_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void Put32(std::string& out, uint32_t value)
{
    // The low half is written before the high half, so four bytes come out least significant
    // first.
    Put16(out, static_cast<uint16_t>(value & 0xFFFF));
    Put16(out, static_cast<uint16_t>(value >> 16));
}
} // namespace

std::string BuildZip(const std::vector<ZipEntry>& entries)
{
    std::string out;
    std::string central;
    for (const ZipEntry& entry : entries)
    {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(entry.data);
        // Taken before the local header is written, so the central record points at that header's
        // first byte.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t size = static_cast<uint32_t>(entry.data.size());

        Put32(out, 0x04034b50);
        Put16(out, 20);    // version needed
        Put16(out, 0);     // flags
        Put16(out, 0);     // stored
        Put16(out, 0);     // time
        Put16(out, 0x21);  // date: 1980-01-01
        Put32(out, crc.checksum());
        Put32(out, size);
        Put32(out, size);
        Put16(out, static_cast<uint16_t>(entry.name.size()));
        Put16(out, 0);
        out += entry.name;
        out += entry.data;

        // The central record may carry a name other than the local header's; folder status is
        // judged on this name.
        const std::string& name = entry.centralName.empty() ? entry.name : entry.centralName;
        const bool folder = !name.empty() && name.back() == '/';
        // The symbolic link test comes first, so a link whose name ends in a slash still gets link
        // mode.
        const uint32_t mode = entry.symlink ? 0120777 : folder ? 040755 : 0100644;
        Put32(central, 0x02014b50);
        Put16(central, 0x0314); // made by: Unix, 2.0
        Put16(central, 20);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, crc.checksum());
        Put32(central, size);
        Put32(central, size);
        Put16(central, static_cast<uint16_t>(name.size()));
        Put16(central, 0); // extra
        Put16(central, 0); // comment
        Put16(central, 0); // disk
        Put16(central, 0); // internal attributes
        // The Unix mode goes in the upper 16 bits; 0x10 in the low bits is the MS-DOS directory
        // flag, set only for folders.
        Put32(central, (mode << 16) | (folder ? 0x10u : 0u));
        Put32(central, offset);
        central += name;
    }
    // The output size before the directory is appended is where the directory begins.
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(entries.size()));
    Put16(out, static_cast<uint16_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}
} // namespace Faults
