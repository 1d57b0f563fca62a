/*
 * Shared helpers for the end-to-end tests: MD5 hex digests, seeded random bytes, whole-file reads
 * and a check for a non-empty DISPLAY. DownloadFolderGuard records the names in the download
 * folder when it is constructed. On destruction it removes only the entries that appeared since,
 * or the whole folder if it did not exist before.
 */
#include "E2ESupport.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace E2E
{
const std::string DownloadFolder = "/tmp/Korvane";

std::string Md5(const std::string& data)
{
    Poco::MD5Engine md5;
    md5.update(data);
    return Poco::DigestEngine::digestToHex(md5.digest());
}

// The same size and seed always give the same bytes, so payloads and their checksums are
// reproducible.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator() & 0xFF);
    return data;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool HasDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

DownloadFolderGuard::DownloadFolderGuard()
{
    // These calls use the throwing overloads, unlike Added and the destructor, which take an
    // error_code.
    existed = fs::exists(DownloadFolder);
    if (existed)
        for (const auto& entry : fs::directory_iterator(DownloadFolder))
            before.insert(entry.path().filename().string());
}

DownloadFolderGuard::~DownloadFolderGuard()
{
    std::error_code error;
    if (!existed)
    {
        fs::remove_all(DownloadFolder, error);
        return;
    }
    // Only names added since construction are removed; entries that were already present are kept
    // even if their contents changed.
    for (const std::string& name : Added())
        fs::remove_all(DownloadFolder + "/" + name, error);
}

std::set<std::string> DownloadFolderGuard::Added() const
{
    std::set<std::string> added;
    std::error_code error;
    if (fs::exists(DownloadFolder, error))
        for (const auto& entry : fs::directory_iterator(DownloadFolder, error))
            if (before.count(entry.path().filename().string()) == 0)
                added.insert(entry.path().filename().string());
    return added;
}
} // namespace E2E
