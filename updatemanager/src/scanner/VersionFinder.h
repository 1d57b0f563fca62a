#pragma once
// A rule that locates one installed product and reads its version.
#include <string>

namespace Korvane
{
namespace UpdateManager
{
class VersionFinder
{
public:
    virtual ~VersionFinder();

    // Engine thread. fileFound tells whether the finder's file or entry exists; the result
    // is true when a version was read into version. version may also change on false (see
    // each finder). Never raises.
    virtual bool FindVersion(std::string& version, bool& fileFound) = 0;
};
} // namespace UpdateManager
} // namespace Korvane
