#pragma once
// Loads a scanner definition file (JSON) and finds the installed versions of the products it
// lists. Used on the engine's thread only.
#include "ProductInfo.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
class VersionFinderSet;

class Scanner
{
public:
    // Loads definitionsPath when it is not empty (IsLoaded() tells whether it loaded).
    Scanner(const std::string& definitionsPath, const std::string& platform);
    ~Scanner();

    // False for a missing or unreadable file; raises Korvane::CException for an undefined macro.
    bool Load(const std::string& path);
    bool IsLoaded() const { return loaded; }
    bool HasProduct(const ProductKey& key) const;
    // The key's definition with its local version freshly found ("not_installed" when unknown).
    ProductDefinition ScanProduct(const ProductKey& key);
    // Every stored definition, rescanned.
    std::vector<ProductDefinition> CompleteScan();

private:
    std::string definitionsPath;
    std::string platform;
    bool loaded = false;
    std::vector<ProductDefinition> definitions;
    std::map<ProductKey, std::unique_ptr<VersionFinderSet>> finders;
};
} // namespace UpdateManager
} // namespace Korvane
