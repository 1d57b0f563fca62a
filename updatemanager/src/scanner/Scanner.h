#pragma once
// Loads a scanner definition file (JSON) and finds the installed versions of the products it
// lists. Used on the engine's thread only.
#include "ProductInfo.h"

#include <boost/property_tree/ptree.hpp>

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
    // Raises Korvane::CException for an undefined macro, as Load does.
    Scanner(const std::string& definitionsPath, const std::string& platform);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // False for an empty path, a missing file or unreadable JSON; bad product entries are
    // skipped with a warning. Raises Korvane::CException for an undefined macro (the products
    // read before it are kept, IsLoaded() stays false).
    bool Load(const std::string& path);
    bool IsLoaded() const { return loaded; }
    bool HasProduct(const ProductKey& key) const;
    // The key's definition with its local version freshly found ("not_installed" when unknown,
    // or for a key the file does not list, with an empty name).
    ProductDefinition ScanProduct(const ProductKey& key);
    // Every stored definition, rescanned (timed as "Complete Scan").
    const std::vector<ProductDefinition>& CompleteScan();

    // What the last load read.
    const std::string& GetPlatform() const { return platform; }
    const std::vector<ProductDefinition>& GetDefinitions() const { return definitions; }
    const ProductKey& GetSelfKey() const { return selfKey; }
    const std::string& GetDefinitionVersion() const { return definitionVersion; }
    // The rules of a product, or null when the file does not list it.
    const VersionFinderSet* GetFinders(const ProductKey& key) const;

private:
    bool LoadFile(const std::string& path);
    void LoadEntry(const boost::property_tree::ptree& entry);
    void AddRule(VersionFinderSet& set, const std::string& ruleName, const boost::property_tree::ptree& value,
                 const ProductDefinition& definition);
    // Finds the uninstaller of definition; a file-system error is logged and leaves none found.
    void FindUninstallerLogged(ProductDefinition& definition);

    std::string platform;
    std::vector<ProductDefinition> definitions;
    std::map<ProductKey, std::unique_ptr<VersionFinderSet>> finders;
    bool loaded = false;
    ProductKey selfKey;
    std::string definitionVersion;
    std::map<std::string, boost::property_tree::ptree> macros;
};
} // namespace UpdateManager
} // namespace Korvane
