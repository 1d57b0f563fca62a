/*
 * Turns one server description, held in a property tree, into the description half of a product
 * record, and writes its release notes to an HTML file whose address goes into the record.
 * ReadProductDescription reads the required fields first, writes the notes page through
 * WriteReleaseNotes, then fills the platform, size and component fields. The helpers below
 * validate numbers, UTF-8 text and file-name parts along the way.
 */
#include "ProductDescription.h"

#include "CLog.h"
#include "Resources.h"

#include <Poco/URI.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <fstream>
#include <limits>
#include <stdexcept>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
namespace pt = boost::property_tree;

const char* const ReleaseNotesStyle = "<style type=\"text/css\"> \n"
                                      "h1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } \n"
                                      "li{font-size:18px;} \n"
                                      "h3{font-size:20px;}\n"
                                      "html{background-color:#f7f7f7;}\n"
                                      "p{font-size:18px;}\n"
                                      "</style>";

// Strict unsigned 64-bit decimal: digits only, no sign, no blanks, no overflow.
bool ParseUnsigned64(const std::string& text, uint64_t& value)
{
    if (text.empty())
        return false;
    uint64_t result = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Rejects before the multiply could wrap: "18446744073709551615" is accepted, while
        // "18446744073709551616" fails at its last digit because 1844674407370955161 exceeds (max
        // - 6) / 10.
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Validates UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) and replaces
// the curly quotes U+2018, U+2019, U+201C and U+201D by their plain forms. Raises
// std::range_error on an invalid sequence.
std::string StraightenQuotes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size)
    {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80)
        {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t codePoint = 0;
        uint32_t minimum = 0;
        // The lead byte fixes the sequence length and its payload bits; continuation bytes
        // 0x80..0xBF used as leads, and leads 0xF8 and above, fall to the throw below.
        if ((lead & 0xE0) == 0xC0)
        {
            length = 2;
            codePoint = lead & 0x1F;
            minimum = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            length = 3;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            length = 4;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        }
        else
        {
            throw std::range_error("invalid UTF-8 lead byte in release notes");
        }
        if (size - i < length)
            throw std::range_error("truncated UTF-8 sequence in release notes");
        for (size_t k = 1; k < length; ++k)
        {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                throw std::range_error("invalid UTF-8 continuation byte in release notes");
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, and raises.
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            throw std::range_error("invalid UTF-8 code point in release notes");
        // E2 80 9C decodes to 0x201C and becomes a single '"', so the output can be shorter than
        // the input; every other valid sequence is copied byte for byte.
        if (codePoint == 0x201C || codePoint == 0x201D)
            out += '"';
        else if (codePoint == 0x2018 || codePoint == 0x2019)
            out += '\'';
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

// A product type or SKU used as part of a file name must not reach outside its folder.
bool IsSafeNamePart(const std::string& part)
{
    if (part.empty() || part == "." || part == "..")
        return false;
    // The search set is built with an explicit length of three so that it holds the NUL byte, and
    // an embedded NUL is refused as well.
    return part.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

DescriptionComponent ReadComponent(const pt::ptree& node)
{
    DescriptionComponent component;
    // Each of these fields is required: a missing one raises boost::property_tree::ptree_bad_path,
    // so the emptiness checks in the caller only catch values that are present but empty.
    component.checksum = node.get<std::string>("checksum");
    component.kind = node.get<std::string>("kind");
    component.hash = node.get<std::string>("hash");
    const std::string size = node.get<std::string>("size");
    if (!ParseUnsigned64(size, component.size))
        throw pt::ptree_bad_data("conversion of data to type \"uint64_t\" failed", size);
    component.permalink = node.get<std::string>("permalink");
    return component;
}
} // namespace

bool ReadProductDescription(ProductInfo& info, const boost::property_tree::ptree& description)
{
    const std::string productSku = description.get<std::string>("product_sku");
    const std::string productId = description.get<std::string>("product_id", "");
    // Either server identifier may match the record's SKU; returning here happens before anything
    // in info is touched.
    if (productSku != info.sku && productId != info.sku)
        return false;

    std::string name = info.name;
    // A name already in the record wins over the server's name, which is only then required.
    if (name.empty())
        name = description.get<std::string>("name");

    const std::string permalink = description.get<std::string>("permalink");
    const std::string version = description.get<std::string>("version");
    std::string productPage = description.get<std::string>("links.product_page.href", "");
    const std::string faqPage = description.get<std::string>("links.faq_page.href", "");
    const std::string buyPage = description.get<std::string>("links.buy.href", "");
    const std::string productResourcesPage = description.get<std::string>("links.product_resources.href", "");
    if (productPage.empty())
        productPage = description.get<std::string>("resources_site_link");

    const std::string releaseNotes = description.get<std::string>("release_notes_html", "");
    // Notes are written before any field of info is assigned, so a raise from writing them leaves
    // the record unchanged.
    const std::string releaseNotesUrl = WriteReleaseNotes(info.type, info.sku, releaseNotes);

    info.platformMinVersion = description.get<std::string>("platform_min_version", "");
    info.platformMaxVersion = description.get<std::string>("platform_max_version", "");
    info.platformDisplayVersion = description.get<std::string>("platform_display_version", "");

    bool only64Bit = info.properties.get<bool>("64bit_only", false);
    if (!only64Bit)
    {
        const std::string first64Bit = info.properties.get<std::string>("first_64bit_only", "");
        // With first_64bit_only "13.0" and version "13.1" the release is 64-bit only; a
        // first_64bit_only that ParseVersion rejects packs to 0 and so also marks it 64-bit only.
        only64Bit = !first64Bit.empty() && ParseVersion(first64Bit) <= ParseVersion(version);
    }
    info.only64Bit = only64Bit;
    // " 64 bit" is appended only when the display text does not already mention 64.
    if (only64Bit && info.platformDisplayVersion.find("64") == std::string::npos)
        info.platformDisplayVersion += " 64 bit";

    uint64_t size = 0;
    // A missing size reads as "" and, like any text that is not strict digits, leaves the size at
    // 0.
    if (!ParseUnsigned64(description.get<std::string>("size", ""), size))
        size = 0;
    info.size = size;
    info.checksum = description.get<std::string>("checksum", "");

    info.name = name;
    info.permalink = permalink;
    info.latestVersion = version;
    info.productPage = productPage;
    info.buyPage = buyPage;
    info.releaseNotesUrl = releaseNotesUrl;
    info.productResourcesPage = productResourcesPage;
    info.faqPage = faqPage;

    // "12.1" gives major version 12; std::stoi raises when the version does not start with a
    // number, after the fields above are already assigned.
    info.majorVersion = std::stoi(version.substr(0, version.find('.')));
    info.serverSku = productSku;

    // Cleared first, so a description without components leaves the list empty rather than keeping
    // earlier entries.
    info.components.clear();
    if (const auto components = description.get_child_optional("components"))
    {
        for (const auto& element : *components)
        {
            DescriptionComponent component = ReadComponent(element.second);
            // Entries with an empty required field, and every entry of kind "qvd", are dropped
            // rather than raising.
            if (component.permalink.empty() || component.checksum.empty() || component.hash.empty() ||
                component.kind.empty() || component.kind == "qvd")
                continue;
            info.components.push_back(std::move(component));
        }
    }
    return true;
}

std::string WriteReleaseNotes(const std::string& type, const std::string& sku, const std::string& text)
{
    const std::string notes = StraightenQuotes(text);
    if (notes.empty())
        return "";
    if (!IsSafeNamePart(type) || !IsSafeNamePart(sku))
    {
        CLog::GetInstance()->Log("description", LOG_WARNING,
                                 "Release notes not written, unusable product type or SKU for a file name: \"", type,
                                 "\" \"", sku, "\"");
        return "";
    }

    namespace fs = boost::filesystem;
    const std::string folder = Resources::GetInstance()->GetResourcesFolder() + "temp";
    const std::string parent = ParentPath(folder);
    // Only the "temp" folder itself is created; a missing parent gives "".
    if (parent.empty() || !fs::exists(parent))
        return "";
    if (!fs::exists(folder))
        fs::create_directory(folder);

    const std::string file = folder + "/" + type + "_" + sku + ".html";
    // Opened in binary mode and truncated, so an earlier page for the same type and SKU is
    // replaced.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return "";
    out << ReleaseNotesStyle << "\n\n" << notes;
    out.close();
    // Checking after close also catches write errors that only show when the buffer is flushed.
    if (out.fail())
        return "";

    const std::string address = "file://" + fs::absolute(file).string();
    std::string encoded;
    // With an empty reserved set only the characters Poco::URI treats as illegal are
    // percent-encoded.
    Poco::URI::encode(address, "", encoded);
    return encoded;
}
} // namespace UpdateManager
} // namespace Korvane
