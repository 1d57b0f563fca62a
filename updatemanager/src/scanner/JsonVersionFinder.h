#pragma once
// Finds a JSON file and reads its "version" member.
#include "FileVersionFinder.h"

namespace Korvane
{
namespace UpdateManager
{
class JsonVersionFinder : public FileVersionFinder
{
public:
    // path may hold path macros; they are expanded here.
    explicit JsonVersionFinder(const std::string& path);

    // fileFound: path exists. True with the "version" text when it is not empty; a file that
    // is not JSON or has no "version" logs a warning and leaves version unchanged.
    bool FindVersion(std::string& version, bool& fileFound) override;
};
} // namespace UpdateManager
} // namespace Korvane
