#pragma once
// The ordered rules of one product: the first finder that reads a version wins.
#include "VersionFinder.h"

#include <memory>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet();
    ~VersionFinderSet() override;

    // Takes ownership; finders run in the order they were added.
    void Add(std::unique_ptr<VersionFinder> finder);
    std::size_t Size() const { return finders.size(); }
    const std::vector<std::unique_ptr<VersionFinder>>& Finders() const { return finders; }

    // Runs the finders in order and stops at the first that reads a version (true). Otherwise
    // false, with version "not_installed" when no finder found its file, else "unknown" or
    // whatever text the finders left.
    bool FindVersion(std::string& version, bool& fileFound) override;

private:
    std::vector<std::unique_ptr<VersionFinder>> finders;
};
} // namespace UpdateManager
} // namespace Korvane
