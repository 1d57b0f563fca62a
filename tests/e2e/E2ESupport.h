#pragma once
// Helpers shared by the tests that run the real updater binary.
#include <set>
#include <string>

namespace E2E
{
// The updater's fixed download folder.
extern const std::string DownloadFolder;

std::string Md5(const std::string& data);
std::string RandomBytes(size_t size, unsigned seed);
std::string ReadFile(const std::string& path);
bool HasDisplay();

// Leaves the download folder as it was found: whatever a test added to it is removed.
class DownloadFolderGuard
{
public:
    DownloadFolderGuard();
    ~DownloadFolderGuard();
    // Names a run added to the folder so far.
    std::set<std::string> Added() const;

private:
    bool existed = false;
    std::set<std::string> before;
};
} // namespace E2E
