#pragma once
// The release folder behind the sample resources server, and the request-parsing helpers it needs.
//
// Folder layout (every name below is one plain file-system name, see IsSafeName):
//   <root>/<type>/<sku>.json             description of a product's latest release (default channel)
//   <root>/<type>/<sku>@<channel>.json   description for one release channel, used when present
//   <root>/files/<path...>               installers and component files, served under /files/<path...>
//
// All members are safe to call from several server threads at once.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Korvane
{
namespace SampleServer
{
// A request the server refuses; status is the HTTP status to answer with.
struct RequestError : std::runtime_error
{
    RequestError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

// True when name can be used as one file-system name inside the release folder: not empty, no
// leading ".", no "/", "\\" or ":", no control characters. Rejects ".", ".." and absolute paths.
bool IsSafeName(const std::string& name);

// Splits a request target at "/" (dropping the query and empty segments) and percent-decodes every
// segment. The updater encodes its target twice (a space travels as %2520, ";" as %3B), so a segment
// that still holds a valid escape after the first decoding is decoded a second time; a segment that
// is only valid after one decoding (an ordinary client's "%25") keeps that result.
// Throws RequestError(400) for an escape that cannot be decoded at all.
std::vector<std::string> DecodeTargetSegments(const std::string& target);

// One byte range of a file of known size, from a "Range" field.
struct ByteRange
{
    enum class Kind
    {
        Whole,        // no usable range: answer 200 with the whole file
        Partial,      // answer 206 with bytes first..last (inclusive)
        Unsatisfiable // answer 416 with "Content-Range: bytes */<size>"
    };
    Kind kind = Kind::Whole;
    uint64_t first = 0;
    uint64_t last = 0;
};

// Reads a "Range" value ("bytes=N-", "bytes=N-M", "bytes=-S") against a file of the given size.
// Malformed values and lists of several ranges are ignored (Whole), as HTTP allows.
ByteRange ParseRange(const std::string& value, uint64_t size);

class ReleaseFolder
{
public:
    // root must be an existing folder; throws std::invalid_argument otherwise.
    explicit ReleaseFolder(const std::string& root);

    const std::string& Root() const { return root; }

    // The answer to /api/resources/<type>/<skus>/<platform>/latest: {"resources":[...]} with one
    // description per known SKU, in request order (unknown SKUs are left out). channel selects
    // <sku>@<channel>.json where it exists (empty: default channel). baseUrl ("http://host:port") is
    // put in front of relative installer names. Throws RequestError: 400 for an unsafe type, SKU or
    // channel, 500 for a description file that is not a JSON object.
    std::string ResourcesAnswer(const std::string& type, const std::vector<std::string>& skus,
                                const std::string& channel, const std::string& baseUrl);

    // The file served at /files/<segments...>, or nullopt when there is none. Throws RequestError(400)
    // for an unsafe segment and RequestError(403) for a file that resolves outside the files folder.
    std::optional<std::string> ResolveFile(const std::vector<std::string>& segments) const;

    // Lowercase hexadecimal MD5 of a file, cached by path, size and modification time.
    std::string FileMd5(const std::string& path);

private:
    std::string DescriptionPath(const std::string& type, const std::string& sku, const std::string& channel) const;
    std::string root;
    std::string filesRoot;

    struct CachedDigest
    {
        uint64_t size;
        int64_t mtime;
        std::string md5;
    };
    std::mutex cacheMutex;
    std::map<std::string, CachedDigest> digests;
};
} // namespace SampleServer
} // namespace Korvane
