/*
 * Reads a JSON definition file into product definitions and, for each product key, an ordered set
 * of version finders, then uses those sets to fill in each product's installed version and
 * uninstaller. LoadFile reads the top-level "version", "self", "macros" and "scanner" members, and
 * each scanner entry goes through LoadEntry, where values missing from the entry are taken from
 * its named macro. Definitions are stable-sorted by key after every load so ScanProduct can
 * binary-search them, while finders is a map keyed the same way. ScanProduct and CompleteScan
 * reset localVersion to "not_installed" before asking the finder set, so a result never carries
 * over from an earlier scan.
 */
#include "Scanner.h"

#include "CException.h"
#include "CLog.h"
#include "CTiming.h"
#include "ExpandPathMacros.h"
#include "FileVersionFinder.h"
#include "JsonFile.h"
#include "JsonVersionFinder.h"
#include "RegKeyVersionFinder.h"
#include "VersionFinderSet.h"
#include "xml_tools.h"

#include <Poco/UnicodeConverter.h>
#include <boost/filesystem.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstdint>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
using boost::property_tree::ptree;

const char* const kCategory = "update_manager";
const char* const kNotInstalled = "not_installed";

const ptree& EmptyTree()
{
    // A function-local static, so the reference handed out stays valid for the program's lifetime;
    // LoadEntry keeps a pointer to it when an entry names no macro.
    static const ptree empty;
    return empty;
}

// The value of key in the entry, else in its macro.
boost::optional<const ptree&> Lookup(const ptree& entry, const ptree& macro, const std::string& key)
{
    if (boost::optional<const ptree&> node = entry.get_child_optional(key))
        return node;
    return macro.get_child_optional(key);
}

template <class T>
boost::optional<T> LookupValue(const ptree& entry, const ptree& macro, const std::string& key)
{
    // The entry wins over the macro; e.g. an entry without "type" whose macro has "type": "hard"
    // yields "hard", and with neither ReadKey falls back to "soft".
    if (boost::optional<T> value = entry.get_optional<T>(key))
        return value;
    return macro.get_optional<T>(key);
}

// Raises a property-tree error when neither or both of "product_id" and "sku" are given.
ProductKey ReadKey(const ptree& entry, const ptree& macro)
{
    const boost::optional<int64_t> productId = LookupValue<int64_t>(entry, macro, "product_id");
    const boost::optional<std::string> sku = LookupValue<std::string>(entry, macro, "sku");
    // Comparing the two presence flags rejects both cases at once, both present or both absent. A
    // product_id of 42 becomes the key text "42".
    if (productId.has_value() == sku.has_value())
        throw boost::property_tree::ptree_error("product requires product_id (int) OR sku (string).");
    const boost::optional<std::string> type = LookupValue<std::string>(entry, macro, "type");
    return ProductKey(productId ? std::to_string(*productId) : *sku, type ? *type : std::string("soft"));
}

// Replaces "<name>", "<sku>", "<product_id>", "<type>" and "<property>" (a member that
// appears exactly once in the product's properties); other bracketed text stays.
std::string ExpandPlaceholders(const std::string& text, const ProductDefinition& definition)
{
    std::string result = text;
    std::string::size_type pos = 0;
    // Scans left to right, and after a replacement pos moves past the inserted value, so
    // replacement text is never rescanned. Example: "<name>-<x>" with name "App" becomes "App-<x>"
    // with pos 3; then "<x>" is unknown and skipped, leaving "App-<x>".
    while ((pos = result.find('<', pos)) != std::string::npos)
    {
        const std::string::size_type close = result.find('>', pos + 1);
        // An unclosed '<' ends the scan, and the rest stays as is.
        if (close == std::string::npos)
            break;
        const std::string name = result.substr(pos + 1, close - pos - 1);
        boost::optional<std::string> value;
        if (name == "name")
            value = definition.name;
        else if (name == "sku" || name == "product_id")
            value = definition.sku;
        else if (name == "type")
            value = definition.type;
        else if (definition.properties.count(name) == 1)
            value = definition.properties.find(name)->second.data();
        if (value)
        {
            result.replace(pos, close - pos + 1, *value);
            pos += value->size();
        }
        else
            pos = close + 1;
    }
    return result;
}

bool IsArrayOfStrings(const ptree& node)
{
    // Array elements in a property tree have empty keys; an element with children is an object or
    // array, not a plain string.
    for (const ptree::value_type& item : node)
        if (!item.first.empty() || !item.second.empty())
            return false;
    return true;
}

std::wstring WideFromUtf8(const std::string& text)
{
    // Each UTF-32 code point becomes one wchar_t.
    Poco::UTF32String utf32;
    Poco::UnicodeConverter::convert(text, utf32);
    return std::wstring(utf32.begin(), utf32.end());
}
} // namespace

Scanner::Scanner(const std::string& definitionsPath, const std::string& platform_)
    : platform(platform_)
{
    // With an empty path nothing is loaded and loaded stays false; a CException from LoadFile
    // leaves the constructor.
    if (!definitionsPath.empty())
        loaded = LoadFile(definitionsPath);
}

Scanner::~Scanner() = default;

bool Scanner::Load(const std::string& path)
{
    // Reset first so that a thrown CException or any failure leaves IsLoaded() false.
    loaded = false;
    if (path.empty())
        return false;
    loaded = LoadFile(path);
    return loaded;
}

bool Scanner::HasProduct(const ProductKey& key) const
{
    // finders gets a slot for every product LoadEntry accepted, even one with no rules, so this is
    // true for each loaded product.
    return finders.count(key) != 0;
}

const VersionFinderSet* Scanner::GetFinders(const ProductKey& key) const
{
    const auto it = finders.find(key);
    return it == finders.end() ? nullptr : it->second.get();
}

bool Scanner::LoadFile(const std::string& path)
{
    CLog* log = CLog::GetInstance();
    boost::system::error_code ec;
    // The existence check runs before anything is cleared, so a missing file keeps the previous
    // load's data; past this point a parse failure leaves everything empty.
    if (!boost::filesystem::exists(path, ec) || ec)
    {
        log->Log(kCategory, LOG_WARNING, "Could not find scanner definition file: ", path);
        return false;
    }
    definitions.clear();
    finders.clear();
    selfKey = ProductKey();
    definitionVersion.clear();
    macros.clear();

    ptree root;
    try
    {
        ReadJsonFile(path, root);
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        log->Log(kCategory, LOG_ERROR, " Caught exception while parsing json file ", path, ": ", e.what());
        return false;
    }

    // stable_sort keeps entries with equal keys in file order, so lower_bound in ScanProduct
    // reaches the first of them.
    auto sortByKey = [this] {
        std::stable_sort(definitions.begin(), definitions.end(),
                         [](const ProductDefinition& a, const ProductDefinition& b) { return a.Key() < b.Key(); });
    };
    try
    {
        // Any property-tree error from here on, including a bad "self" key or a missing "scanner"
        // member, is logged, and the load still returns true with the entries read so far.
        definitionVersion = root.get<std::string>("version", "");
        const ptree& top = root;
        if (boost::optional<const ptree&> self = top.get_child_optional("self"))
            selfKey = ReadKey(*self, EmptyTree());
        if (boost::optional<const ptree&> macroList = top.get_child_optional("macros"))
            for (const ptree::value_type& macro : *macroList)
                macros[macro.first] = macro.second;
        for (const ptree::value_type& entry : top.get_child("scanner"))
            LoadEntry(entry.second);
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        log->Log(kCategory, LOG_ERROR, "'scanner' node not found in scanner definition file: ", e.what());
    }
    catch (const CException&)
    {
        // An undefined macro ends the load; what was read stays searchable.
        sortByKey();
        throw;
    }

    sortByKey();
    // Relies on the sort above placing equal keys next to each other. Only the first duplicate is
    // logged; both definitions stay, and their rules share one finder set.
    const auto duplicate = std::adjacent_find(
        definitions.begin(), definitions.end(),
        [](const ProductDefinition& a, const ProductDefinition& b) { return a.Key() == b.Key(); });
    if (duplicate != definitions.end())
        log->Log(kCategory, LOG_ERROR, "Duplicate product in scanner file! ", "sku: ", duplicate->sku,
                 " type: ", duplicate->type);
    return true;
}

void Scanner::LoadEntry(const ptree& entry)
{
    CLog* log = CLog::GetInstance();
    // Defaults to the static empty tree so lookups can always go through *macro.
    const ptree* macro = &EmptyTree();
    const std::string macroName = entry.get<std::string>("macro", "");
    if (!macroName.empty())
    {
        const auto it = macros.find(macroName);
        if (it == macros.end())
        {
            const std::string message = "Scanner definition file: Unknown macro " + macroName;
            log->Log(kCategory, LOG_ERROR, message);
            // Thrown outside the try below, so it is not treated as a bad entry; it ends the whole
            // load in LoadFile.
            KORVANE_THROW(message, "updatemanager/src/scanner/Scanner");
        }
        macro = &it->second;
    }

    try
    {
        // If ReadKey raises here, the catch at the end skips the entry.
        ProductDefinition definition(ReadKey(entry, *macro), "", "", "");
        const boost::optional<std::string> entryName = entry.get_optional<std::string>("name");
        // The entry's name wins; with neither, get throws and the entry is skipped.
        definition.name = entryName ? *entryName : macro->get<std::string>("name");
        // A present but non-boolean value throws and skips the entry; with neither present,
        // getResources keeps its default.
        if (entry.get_child_optional("get_resources"))
            definition.getResources = entry.get<bool>("get_resources");
        else if (macro->get_child_optional("get_resources"))
            definition.getResources = macro->get<bool>("get_resources");
        definition.localVersion = kNotInstalled;

        const boost::optional<const ptree&> macroProperties = macro->get_child_optional("properties");
        if (macroProperties)
            definition.properties = *macroProperties;
        // Entry members replace the macro's same-named members in place and are otherwise
        // appended; e.g. macro {a:1,b:2} and entry {b:3,c:4} give {a:1,b:3,c:4}.
        if (boost::optional<const ptree&> properties = entry.get_child_optional("properties"))
            for (const ptree::value_type& member : *properties)
            {
                // The macro's members come first, so find() lands on the macro's member.
                if (macroProperties && macroProperties->count(member.first) != 0)
                    definition.properties.find(member.first)->second = member.second;
                else
                    definition.properties.push_back(member);
            }

        // A value may be a plain string or an object keyed by platform; e.g. {"linux": "/opt/app"}
        // with platform "linux" gives "/opt/app". A missing key gives an empty string.
        // Placeholders see definition by reference, so they use the name and properties set above.
        auto text = [&](const std::string& key) {
            std::string value;
            if (boost::optional<const ptree&> node = Lookup(entry, *macro, key))
            {
                const auto member = node->find(platform);
                value = member != node->not_found() ? member->second.data() : node->data();
            }
            return ExpandPlaceholders(ExpandPathMacros(value), definition);
        };
        definition.uninstallerPaths = SplitTokens(text("uninstaller"), ";");
        definition.uninstallerMinVersion = text("uninstaller_min_version");
        definition.prefsPath = text("prefs_path");
        // Runs before push_back so the stored copy holds the uninstaller result.
        FindUninstallerLogged(definition);
        definitions.push_back(definition);

        // operator[] creates the slot; a duplicate key reuses the existing set, so its rules are
        // appended.
        std::unique_ptr<VersionFinderSet>& set = finders[definition.Key()];
        if (!set)
            set = std::make_unique<VersionFinderSet>();
        // Each rule is an object whose first member names the rule kind and holds its value; empty
        // objects are skipped and further members ignored.
        auto addRules = [&](const std::string& key) {
            if (boost::optional<const ptree&> rules = Lookup(entry, *macro, key))
                for (const ptree::value_type& rule : *rules)
                    if (!rule.second.empty())
                        AddRule(*set, rule.second.front().first, rule.second.front().second, definition);
        };
        // Platform rules are added first so they are tried before the generic ones; with platform
        // "mac" the order is "rules_mac" then "rules".
        if (!platform.empty())
            addRules("rules_" + platform);
        addRules("rules");
        log->Log(kCategory, LOG_INFO, set->Size(), " scan rules to find (", definition.sku, ",", definition.type,
                 ")");
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        // The name is read with a default so logging cannot throw again.
        log->Log(kCategory, LOG_WARNING, "Bad scanner definition for product '", entry.get<std::string>("name", ""),
                 "': ", e.what());
    }
}

void Scanner::AddRule(VersionFinderSet& set, const std::string& ruleName, const ptree& value,
                      const ProductDefinition& definition)
{
    // Values of "file" and "json" rules get placeholders expanded; "regkey" strings are used as
    // written.
    if (ruleName == "file")
        set.Add(std::make_unique<FileVersionFinder>(ExpandPlaceholders(value.data(), definition)));
    else if (ruleName == "json")
        set.Add(std::make_unique<JsonVersionFinder>(ExpandPlaceholders(value.data(), definition)));
    else if (ruleName == "regkey")
    {
        // Accepts two or three plain strings: key path, value name and an optional extra.
        if ((value.size() != 2 && value.size() != 3) || !IsArrayOfStrings(value))
        {
            CLog::GetInstance()->Log(kCategory, LOG_WARNING, "Missing a string in RegkeyVersionFinder definition in json '",
                                     ruleName, "'");
            return;
        }
        std::vector<std::wstring> parts;
        for (const ptree::value_type& item : value)
            parts.push_back(WideFromUtf8(item.second.data()));
        // Pads a two-string rule with an empty third part.
        parts.resize(3);
        set.Add(std::make_unique<RegKeyVersionFinder>(parts[0], parts[1], parts[2]));
    }
    else
        CLog::GetInstance()->Log(kCategory, LOG_WARNING, "Could not add Unknown Rule '", ruleName, "'");
}

void Scanner::FindUninstallerLogged(ProductDefinition& definition)
{
    try
    {
        definition.FindUninstaller();
    }
    catch (const boost::filesystem::filesystem_error& e)
    {
        // Reset so a partial search leaves no stale index or found flag.
        definition.uninstallerFound = false;
        definition.uninstallerIndex = 0;
        CLog::GetInstance()->Log(kCategory, LOG_WARNING, "Could not look for the uninstaller of (", definition.sku,
                                 ", ", definition.type, "): ", e.what());
    }
}

ProductDefinition Scanner::ScanProduct(const ProductKey& key)
{
    CLog* log = CLog::GetInstance();
    log->Log(kCategory, LOG_INFO, "Searching for (", key.sku, ", ", key.type, ")");
    // The binary search relies on definitions being sorted by key, which every load ensures.
    const auto it = std::lower_bound(definitions.begin(), definitions.end(), key,
                                     [](const ProductDefinition& d, const ProductKey& k) { return d.Key() < k; });
    if (it == definitions.end() || it->Key() != key)
        return ProductDefinition(key, "", kNotInstalled, "");
    ProductDefinition& definition = *it;
    definition.localVersion = kNotInstalled;
    const auto set = finders.find(key);
    if (set != finders.end())
    {
        bool fileFound = false;
        // The boolean result is not used; localVersion alone carries the outcome.
        set->second->FindVersion(definition.localVersion, fileFound);
        log->Log(kCategory, LOG_INFO, "Searching for ", definition.sku, ", Found ", definition.name, "/",
                 definition.localVersion);
    }
    FindUninstallerLogged(definition);
    // Returns a copy; the stored definition is updated too.
    return definition;
}

const std::vector<ProductDefinition>& Scanner::CompleteScan()
{
    CTiming timing("Complete Scan", LOG_NOTICE, true);
    CLog::GetInstance()->Log(kCategory, LOG_INFO, "Complete Scan");
    // Same per-product steps as ScanProduct, over every stored definition including duplicates.
    for (ProductDefinition& definition : definitions)
    {
        definition.localVersion = kNotInstalled;
        const auto set = finders.find(definition.Key());
        if (set != finders.end())
        {
            bool fileFound = false;
            set->second->FindVersion(definition.localVersion, fileFound);
        }
        FindUninstallerLogged(definition);
    }
    return definitions;
}
} // namespace UpdateManager
} // namespace Korvane
