/*
 * Maps requests for releases onto a folder on disk: request targets are split and percent-decoded,
 * Range values become byte spans, name segments are checked before they are joined into paths, and
 * release descriptions are read as JSON and completed before they are returned. ResourcesAnswer
 * picks each SKU's description file; CompleteFileEntry then rewrites relative permalinks through
 * ResolveFile and fills in missing sizes and checksums through FileMd5. The MD5 cache, guarded by
 * cacheMutex, is the only state shared between calls; root and filesRoot are fixed by the
 * constructor.
 */
#include "ReleaseFolder.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/MD5Engine.h>
#include <Poco/URI.h>
#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace SampleServer
{
namespace
{
// True when some '%' is followed by two hex digits; the bound i + 2 < size keeps both lookahead
// reads inside the string. For example "%41" matches, while "%4" or a trailing "%" do not.
bool HasValidEscape(const std::string& text)
{
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
        if (text[i] == '%' && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return true;
    return false;
}

bool ParseUnsigned(const std::string& text, uint64_t& value)
{
    // At most 19 digits: the largest such number, 9999999999999999999, is below 2^64, so the loop
    // below cannot overflow. An empty string fails instead of reading as zero.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The path under the files folder that a component or installer names, split into segments.
std::vector<std::string> SplitRelative(const std::string& relative)
{
    std::vector<std::string> segments;
    std::string piece;
    std::istringstream in(relative);
    // Empty pieces are dropped, so "a//b/" yields "a" and "b", the same segments
    // DecodeTargetSegments would give for the matching request path.
    while (std::getline(in, piece, '/'))
        if (!piece.empty())
            segments.push_back(piece);
    return segments;
}

// Any text containing "://" counts as already absolute and is left untouched by CompleteFileEntry.
bool IsAbsoluteUrl(const std::string& text)
{
    return text.find("://") != std::string::npos;
}
} // namespace

bool IsSafeName(const std::string& name)
{
    // A leading dot rules out ".", ".." and hidden names in one test; the loop then rejects
    // separators and control bytes. Bytes of 0x80 and above are allowed.
    if (name.empty() || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':')
            return false;
    return true;
}

std::vector<std::string> DecodeTargetSegments(const std::string& target)
{
    // Everything from the first '?' or '#' onwards is dropped before splitting.
    const std::string path = target.substr(0, target.find_first_of("?#"));
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The <= lets the last segment be handled when the path ends without a '/'. end becomes size
    // there, start moves to size + 1 and the loop stops; an empty path gives no segments.
    while (start <= path.size())
    {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string raw = path.substr(start, end - start);
        start = end + 1;
        // Leading, doubled and trailing slashes produce empty raw pieces, which are skipped before
        // decoding.
        if (raw.empty())
            continue;
        std::string once;
        try
        {
            Poco::URI::decode(raw, once);
        }
        catch (const Poco::Exception&)
        {
            throw RequestError(400, "Bad percent-encoding in request target");
        }
        // Example: "%2520" decodes once to "%20", which still holds an escape and so becomes a
        // space. "%25" decodes to "%", which holds none and stays "%".
        if (HasValidEscape(once))
        {
            std::string twice;
            try
            {
                Poco::URI::decode(once, twice);
                once.swap(twice);
            }
            catch (const Poco::Exception&)
            {
                // Valid after one decoding only: a client that encodes once.
            }
        }
        segments.push_back(once);
    }
    return segments;
}

// Examples for a 1000-byte file: "bytes=-200" gives 800..999, "bytes=-5000" gives 0..999,
// "bytes=500-" gives 500..999, "bytes=1000-" is unsatisfiable, and "bytes=100-50" falls back to
// Whole.
ByteRange ParseRange(const std::string& value, uint64_t size)
{
    ByteRange range;
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0)
        return range;
    const std::string rangeText = value.substr(prefix.size());
    const std::size_t dash = rangeText.find('-');
    if (dash == std::string::npos || rangeText.find(',') != std::string::npos)
        return range;
    const std::string firstText = rangeText.substr(0, dash);
    const std::string lastText = rangeText.substr(dash + 1);
    uint64_t first = 0;
    uint64_t last = 0;
    if (firstText.empty())
    {
        // Suffix range: the last N bytes.
        uint64_t suffix = 0;
        if (!ParseUnsigned(lastText, suffix))
            return range;
        // A zero-length suffix or an empty file is unsatisfiable; returning here also keeps size -
        // 1 from being computed for size 0.
        if (suffix == 0 || size == 0)
        {
            range.kind = ByteRange::Kind::Unsatisfiable;
            return range;
        }
        range.kind = ByteRange::Kind::Partial;
        range.first = size - std::min(suffix, size);
        range.last = size - 1;
        return range;
    }
    if (!ParseUnsigned(firstText, first))
        return range;
    if (lastText.empty())
        last = UINT64_MAX;
    else if (!ParseUnsigned(lastText, last) || last < first)
        return range;
    // Runs before size - 1 is used, so an empty file always takes this branch and never wraps
    // around.
    if (first >= size)
    {
        range.kind = ByteRange::Kind::Unsatisfiable;
        return range;
    }
    range.kind = ByteRange::Kind::Partial;
    range.first = first;
    range.last = std::min(last, size - 1);
    return range;
}

ReleaseFolder::ReleaseFolder(const std::string& folder)
{
    boost::system::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw std::invalid_argument("Not a folder: " + folder);
    // The root is stored canonical, with links and relative parts resolved. filesRoot is only
    // joined under it and need not exist yet.
    root = fs::canonical(folder).string();
    filesRoot = (fs::path(root) / "files").string();
}

std::string ReleaseFolder::DescriptionPath(const std::string& type, const std::string& sku,
                                           const std::string& channel) const
{
    // '@' separates SKU and channel in file names, which is why ResourcesAnswer rejects '@' in
    // both.
    const std::string name = channel.empty() ? sku + ".json" : sku + "@" + channel + ".json";
    return (fs::path(root) / type / name).string();
}

std::optional<std::string> ReleaseFolder::ResolveFile(const std::vector<std::string>& segments) const
{
    if (segments.empty())
        return std::nullopt;
    fs::path path(filesRoot);
    for (const auto& segment : segments)
    {
        // Each segment is checked before it is joined, so ".." or an embedded separator cannot
        // climb out of filesRoot by name.
        if (!IsSafeName(segment))
            throw RequestError(400, "Unsafe file name");
        path /= segment;
    }
    boost::system::error_code ec;
    // Folders, missing paths and other non-regular entries give nullopt, which callers answer with
    // "not found".
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    // A link inside the folder must not lead out of it.
    const fs::path real = fs::canonical(path, ec);
    const fs::path realRoot = fs::canonical(filesRoot, ec);
    if (ec)
        return std::nullopt;
    const std::string realText = real.string();
    // The trailing '/' stops a sibling folder such as "files2" from passing as a prefix of
    // "files".
    const std::string rootText = realRoot.string() + "/";
    if (realText.compare(0, rootText.size(), rootText) != 0)
        throw RequestError(403, "File outside the release folder");
    return realText;
}

std::string ReleaseFolder::FileMd5(const std::string& path)
{
    // Reads the size and time outside the lock; this throws when the file is missing. A cache
    // entry counts only while both values still match, so a rewritten file is hashed again.
    const uint64_t size = fs::file_size(path);
    const int64_t mtime = static_cast<int64_t>(fs::last_write_time(path));
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = digests.find(path);
        if (it != digests.end() && it->second.size == size && it->second.mtime == mtime)
            return it->second.md5;
    }
    // Hashing runs without the lock, so two threads may hash the same file at once; each stores
    // the same entry and the last store wins.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + path);
    Poco::MD5Engine engine;
    char buffer[65536];
    // The gcount test keeps the final short block: a 100000-byte file gives one full 65536-byte
    // read, then a failing read with 34464 bytes that is still hashed, then a read of 0 that ends
    // the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        engine.update(buffer, static_cast<std::size_t>(in.gcount()));
    const std::string md5 = Poco::DigestEngine::digestToHex(engine.digest());
    std::lock_guard<std::mutex> lock(cacheMutex);
    digests[path] = CachedDigest{size, mtime, md5};
    return md5;
}

namespace
{
// Turns a relative "permalink" into this server's address and fills "size" and "checksum" from the
// file when the description leaves them out.
void CompleteFileEntry(ReleaseFolder& folder, Poco::JSON::Object& entry, const std::string& baseUrl,
                       const std::string& descriptionName)
{
    if (!entry.has("permalink") || !entry.get("permalink").isString())
        return;
    const std::string permalink = entry.getValue<std::string>("permalink");
    // Entries with no permalink, a non-string one, an empty one or an absolute URL are passed over
    // unchanged.
    if (permalink.empty() || IsAbsoluteUrl(permalink))
        return;
    const auto segments = SplitRelative(permalink);
    std::optional<std::string> file;
    // An unsafe or escaping permalink is folded into the same 500 as a missing file, since it
    // comes from the description file rather than from the request.
    try
    {
        file = folder.ResolveFile(segments);
    }
    catch (const RequestError&)
    {
        file.reset();
    }
    if (!file)
        throw RequestError(500, descriptionName + " names a file that is not in the files folder: " + permalink);
    std::string relative;
    for (const auto& segment : segments)
        relative += "/" + segment;
    std::string encoded;
    // The segments are re-joined with single slashes and percent-encoded, with '?' and '#' added
    // to the reserved characters, so the link stays one path and is not cut off as a query or
    // fragment.
    Poco::URI::encode(relative, "?#", encoded);
    entry.set("permalink", baseUrl + "/files" + encoded);
    // Values already present in the description win; only missing size and checksum are read from
    // the file.
    if (!entry.has("size"))
        entry.set("size", static_cast<Poco::UInt64>(fs::file_size(*file)));
    if (!entry.has("checksum"))
        entry.set("checksum", folder.FileMd5(*file));
}
} // namespace

std::string ReleaseFolder::ResourcesAnswer(const std::string& type, const std::vector<std::string>& skus,
                                           const std::string& channel, const std::string& baseUrl)
{
    // All names are validated before any file is touched, so one bad SKU refuses the whole request
    // even when the others are known.
    if (!IsSafeName(type))
        throw RequestError(400, "Unsafe product type");
    if (!channel.empty() && (!IsSafeName(channel) || channel.find('@') != std::string::npos))
        throw RequestError(400, "Unsafe release channel");
    for (const auto& sku : skus)
        if (!IsSafeName(sku) || sku.find('@') != std::string::npos)
            throw RequestError(400, "Unsafe SKU");

    Poco::JSON::Array::Ptr resources = new Poco::JSON::Array;
    for (const auto& sku : skus)
    {
        std::string path = DescriptionPath(type, sku, channel);
        boost::system::error_code ec;
        // The channel file is used only when the channel is set and that file exists; otherwise
        // the default <sku>.json is tried.
        if (channel.empty() || !fs::is_regular_file(path, ec))
            path = DescriptionPath(type, sku, "");
        if (!fs::is_regular_file(path, ec))
            continue;
        // The file's name relative to the root is used in error messages, so absolute server paths
        // stay out of answers.
        const std::string name = fs::path(path).lexically_relative(root).string();
        Poco::JSON::Object::Ptr description;
        try
        {
            std::ifstream in(path, std::ios::binary);
            // The handler argument keeps keys in file order, so descriptions are returned in the
            // order they were written.
            Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
            // A file holding valid JSON that is not an object fails in extract and is reported
            // through the same 500 as a syntax error.
            description = parser.parse(in).extract<Poco::JSON::Object::Ptr>();
        }
        catch (const Poco::Exception& e)
        {
            throw RequestError(500, name + " is not a JSON object: " + e.displayText());
        }
        catch (const std::exception& e)
        {
            throw RequestError(500, name + " is not a JSON object: " + e.what());
        }
        if (!description)
            throw RequestError(500, name + " is not a JSON object");
        // product_sku is added only when absent, taking the SKU from the request.
        if (!description->has("product_sku"))
            description->set("product_sku", sku);
        CompleteFileEntry(*this, *description, baseUrl, name);
        // The top-level entry and each object in components are completed the same way; a missing
        // components array and non-object items are skipped.
        if (auto components = description->getArray("components"))
            for (std::size_t i = 0; i < components->size(); ++i)
                if (auto component = components->getObject(static_cast<unsigned>(i)))
                    CompleteFileEntry(*this, *component, baseUrl, name);
        resources->add(description);
    }
    // Pretty-printed with an indent of 2; an empty array results when no SKU has a description.
    Poco::JSON::Object answer(Poco::JSON_PRESERVE_KEY_ORDER);
    answer.set("resources", resources);
    std::ostringstream out;
    answer.stringify(out, 2);
    return out.str();
}
} // namespace SampleServer
} // namespace Korvane
