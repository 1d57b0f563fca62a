#pragma once
// A registry-style key rule. This platform has no registry: the key parts are kept and the
// finder never finds anything.
#include "VersionFinder.h"

namespace Korvane
{
namespace UpdateManager
{
class RegKeyVersionFinder : public VersionFinder
{
public:
    // keyPath is split at its last "/" or "\" into root and name; without either both are
    // the whole keyPath.
    RegKeyVersionFinder(const std::wstring& keyPath, const std::wstring& valueName, const std::wstring& extra);

    // fileFound false, version unchanged, false.
    bool FindVersion(std::string& version, bool& fileFound) override;

    const std::wstring& KeyRoot() const { return keyRoot; }
    const std::wstring& KeyName() const { return keyName; }
    const std::wstring& ValueName() const { return valueName; }
    const std::wstring& Extra() const { return extra; }

private:
    std::wstring keyRoot;
    std::wstring keyName;
    std::wstring valueName;
    std::wstring extra;
    std::wstring value;
};
} // namespace UpdateManager
} // namespace Korvane
