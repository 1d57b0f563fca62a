/*
 * Splits a key path at its last '/' or '\' into root and name, for example "A\B\C" into "A\B" and
 * "C". FindVersion always reports no file and no version.
 */
#include "RegKeyVersionFinder.h"

namespace Korvane
{
namespace UpdateManager
{
RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& keyPath, const std::wstring& valueName_,
                                         const std::wstring& extra_)
    : valueName(valueName_), extra(extra_)
{
    // With no separator, both keyRoot and keyName hold the whole path.
    const std::wstring::size_type split = keyPath.find_last_of(L"/\\");
    if (split == std::wstring::npos)
    {
        keyRoot = keyPath;
        keyName = keyPath;
    }
    else
    {
        keyRoot = keyPath.substr(0, split);
        keyName = keyPath.substr(split + 1);
    }
}

bool RegKeyVersionFinder::FindVersion(std::string&, bool& fileFound)
{
    fileFound = false;
    return false;
}
} // namespace UpdateManager
} // namespace Korvane
