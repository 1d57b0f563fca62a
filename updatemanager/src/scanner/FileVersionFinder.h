#pragma once
// Finds an application bundle and reads its version from Contents/Info.plist.
#include "VersionFinder.h"

namespace Korvane
{
namespace UpdateManager
{
class FileVersionFinder : public VersionFinder
{
public:
    // path may hold path macros; they are expanded here.
    explicit FileVersionFinder(const std::string& path);

    // fileFound: path exists. True with the bundle version when it is not empty; an
    // unreadable property list leaves version unchanged, an empty bundle version empties it.
    bool FindVersion(std::string& version, bool& fileFound) override;

    const std::string& Path() const { return path; }

protected:
    std::string path;
};
} // namespace UpdateManager
} // namespace Korvane
