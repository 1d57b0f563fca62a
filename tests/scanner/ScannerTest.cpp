/*
 * Tests the Scanner, which reads a product definition file for one platform into
 * ProductDefinitions sorted by product key, builds a VersionFinderSet of rules for each key, and
 * later looks on disk for local versions and uninstallers. Each test writes a definition file into
 * a ScratchDir through Definitions, with "@" standing for that folder, constructs a Scanner from
 * the path and a platform name, and checks GetDefinitions, GetFinders, HasProduct or ScanProduct.
 * Log output is captured per channel with LogCapture and matched with Count, so a test can require
 * a message an exact number of times. Load may be called again on the same scanner; whether
 * earlier content is replaced, kept or cleared depends on how the read fails.
 */
#include "CException.h"
#include "FileVersionFinder.h"
#include "JsonVersionFinder.h"
#include "RegKeyVersionFinder.h"
#include "Scanner.h"
#include "ScannerFixtures.h"
#include "TestHttpServer.h"
#include "VersionFinderSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace UM = Korvane::UpdateManager;
using ScannerTest::ScopedEnv;
using ScannerTest::WriteBundle;
using ScannerTest::WriteFile;
using ScannerTest::WriteJsonVersion;
using UM::ProductKey;
using UM::Scanner;

namespace
{
// Writes a definition file into the scratch folder; "@" in the text stands for the folder.
std::string Definitions(const TestSupport::ScratchDir& scratch, const std::string& json,
                        const std::string& name = "definitions.json")
{
    const std::string path = scratch / name;
    std::string text = json;
    // The search resumes just past the inserted folder path, so an "@" inside that path is never
    // replaced again; with folder "/t" the text "@/a;@/b" becomes "/t/a;/t/b".
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + scratch.Path().size()))
        text.replace(at, 1, scratch.Path());
    WriteFile(path, text);
    return path;
}

// Counts lines, not occurrences, so a message repeated within one line counts once.
size_t Count(const TestSupport::LogCapture& capture, const std::string& text)
{
    const auto lines = capture.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Kind and path of each finder of key, in order ("file:...", "json:...", "regkey").
std::vector<std::string> Rules(const Scanner& scanner, const ProductKey& key)
{
    std::vector<std::string> out;
    const UM::VersionFinderSet* set = scanner.GetFinders(key);
    // A key without a finder set gives an empty list.
    if (set == nullptr)
        return out;
    for (const auto& finder : set->Finders())
    {
        // The casts are tried in this order, and any other kind of finder shows as "?".
        if (auto* json = dynamic_cast<const UM::JsonVersionFinder*>(finder.get()))
            out.push_back("json:" + json->Path());
        else if (auto* file = dynamic_cast<const UM::FileVersionFinder*>(finder.get()))
            out.push_back("file:" + file->Path());
        else if (dynamic_cast<const UM::RegKeyVersionFinder*>(finder.get()))
            out.push_back("regkey");
        else
            out.push_back("?");
    }
    return out;
}

const UM::ProductDefinition* Find(const Scanner& scanner, const ProductKey& key)
{
    // Returns a pointer into the scanner's vector, or null when no definition has the key.
    for (const UM::ProductDefinition& d : scanner.GetDefinitions())
        if (d.Key() == key)
            return &d;
    return nullptr;
}
} // namespace

TEST(Scanner, LoadsProductEntries)
{
    TestSupport::ScratchDir scratch;
    // Only the second uninstaller file exists.
    WriteFile(scratch / "uninstall-b.sh", "#!/bin/sh\n");
    // get_resources is given as false, 0, 1 and "true"; the uninstaller text holds two paths
    // separated by ";".
    const std::string path = Definitions(scratch, R"({
        "version": "7.1",
        "self": {"sku": "UPDATER", "type": "tool"},
        "scanner": [
            {"sku": "ZED", "name": "Zed", "get_resources": false,
             "uninstaller": "@/uninstall-a.sh;@/uninstall-b.sh", "uninstaller_min_version": "1.0"},
            {"product_id": 12, "name": "Twelve", "type": "firmware", "get_resources": 0,
             "properties": {"first_64bit_only": "3.0", "n": 5}},
            {"sku": "ALPHA", "name": "Alpha", "get_resources": 1, "prefs_path": "@/prefs/alpha.plist"},
            {"sku": "BETA", "name": "Beta", "get_resources": "true"}
        ]})");
    Scanner scanner(path, "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    EXPECT_EQ(scanner.GetDefinitionVersion(), "7.1");
    EXPECT_EQ(scanner.GetSelfKey(), ProductKey("UPDATER", "tool"));

    std::vector<ProductKey> keys;
    for (const UM::ProductDefinition& d : scanner.GetDefinitions())
    {
        keys.push_back(d.Key());
        // Nothing is scanned at load, so every definition starts as "not_installed".
        EXPECT_EQ(d.localVersion, "not_installed");
        EXPECT_TRUE(scanner.HasProduct(d.Key()));
    }
    // Definitions are sorted by key, and the numeric SKU "12" sorts before the letters.
    const std::vector<ProductKey> sorted = {
        {"12", "firmware"}, {"ALPHA", "soft"}, {"BETA", "soft"}, {"ZED", "soft"}};
    EXPECT_EQ(keys, sorted);

    const UM::ProductDefinition& twelve = scanner.GetDefinitions()[0];
    EXPECT_EQ(twelve.name, "Twelve");
    EXPECT_FALSE(twelve.getResources);
    EXPECT_EQ(twelve.properties.get<std::string>("first_64bit_only"), "3.0");
    EXPECT_EQ(twelve.properties.get<int>("n"), 5);
    // An entry without an uninstaller member has no paths.
    EXPECT_TRUE(twelve.uninstallerPaths.empty());

    const UM::ProductDefinition& alpha = scanner.GetDefinitions()[1];
    EXPECT_TRUE(alpha.getResources);
    EXPECT_EQ(alpha.prefsPath, scratch / "prefs/alpha.plist");
    EXPECT_TRUE(scanner.GetDefinitions()[2].getResources);

    const UM::ProductDefinition& zed = scanner.GetDefinitions()[3];
    EXPECT_FALSE(zed.getResources);
    // Both paths are kept even though only the second file exists.
    EXPECT_EQ(zed.uninstallerPaths, (std::vector<std::string>{scratch / "uninstall-a.sh", scratch / "uninstall-b.sh"}));
    EXPECT_EQ(zed.uninstallerMinVersion, "1.0");
    // The uninstaller is looked for at load, with the local version still "not_installed".
    EXPECT_FALSE(zed.uninstallerFound);
    // The key includes the type, so ZED is known only as "soft".
    EXPECT_FALSE(scanner.HasProduct(ProductKey("ZED", "firmware")));
}

TEST(Scanner, BadEntriesAreSkippedWithTheirMessage)
{
    struct Case
    {
        const char* entry;
        std::string message; // after "Bad scanner definition for product '"
    };
    // A product needs exactly one of product_id and sku; "abc" and 1.5 are refused as product_id,
    // though a digit string such as "0042" is accepted in a later test. A missing name, a
    // get_resources value with no boolean reading and a bare number in place of an entry are
    // refused too.
    const Case cases[] = {
        {R"({"sku": "S", "product_id": 3, "name": "Both"})",
         "Both': product requires product_id (int) OR sku (string)."},
        {R"({"name": "Neither"})", "Neither': product requires product_id (int) OR sku (string)."},
        {R"({"product_id": "abc", "name": "NotAnInt"})",
         "NotAnInt': product requires product_id (int) OR sku (string)."},
        {R"({"product_id": 1.5, "name": "Fraction"})",
         "Fraction': product requires product_id (int) OR sku (string)."},
        {R"({"sku": "NONAME"})", "': No such node (name)"},
        {R"({"sku": "S2", "name": "Flag", "get_resources": "maybe"})", "Flag': conversion of data to type"},
        {R"(42)", "': product requires product_id (int) OR sku (string)."},
    };
    for (const Case& c : cases)
    {
        TestSupport::ScratchDir scratch;
        // The bad entry sits between two good ones, showing that its neighbours are still read.
        const std::string path = Definitions(scratch, std::string(R"({"scanner": [)") + R"({"sku": "GOOD1", "name": "G1"},)" +
                                                          c.entry + R"(, {"sku": "GOOD2", "name": "G2"}]})");
        TestSupport::LogCapture capture({"update_manager"});
        Scanner scanner(path, "mac");
        EXPECT_TRUE(scanner.IsLoaded()) << c.entry;
        ASSERT_EQ(scanner.GetDefinitions().size(), 2u) << c.entry;
        EXPECT_TRUE(scanner.HasProduct(ProductKey("GOOD1", "soft")));
        EXPECT_TRUE(scanner.HasProduct(ProductKey("GOOD2", "soft")));
        EXPECT_EQ(Count(capture, "| warning | Bad scanner definition for product '" + c.message), 1u) << c.entry;
    }
}

TEST(Scanner, ProductIdGivesSkuInDecimalAndTypeDefaultsToSoft)
{
    TestSupport::ScratchDir scratch;
    // "scanner" is an object of named members instead of an array; the member names do not appear
    // in the keys.
    Scanner scanner(Definitions(scratch, R"({"scanner": {
        "first": {"product_id": 12, "name": "A"},
        "second": {"product_id": "0042", "name": "B", "type": "plugin"}}})"),
                    "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    EXPECT_TRUE(scanner.HasProduct(ProductKey("12", "soft")));
    // "0042" is read as a number and written back in decimal, without the leading zeros.
    EXPECT_TRUE(scanner.HasProduct(ProductKey("42", "plugin")));
}

TEST(Scanner, MacrosGiveDefaultsThatEntriesOverride)
{
    TestSupport::ScratchDir scratch;
    // The macro "plugin" appears twice. Values written in an entry override the macro's, property
    // members merge one by one, and "<name>" in the macro's prefs_path takes the entry's final
    // name.
    const std::string path = Definitions(scratch, R"({
        "macros": {
            "plugin": {"type": "plugin", "name": "Old", "get_resources": false,
                       "properties": {"a": "macro-a", "b": "macro-b"}, "prefs_path": "@/<name>.prefs"},
            "plugin": {"type": "plugin", "name": "Macro Name", "get_resources": false,
                       "properties": {"a": "macro-a", "b": "macro-b"}, "prefs_path": "@/<name>.prefs"},
            "keyed": {"product_id": 77, "name": "Keyed"}
        },
        "scanner": [
            {"sku": "P1", "macro": "plugin"},
            {"sku": "P2", "macro": "plugin", "name": "Own Name", "type": "soft", "get_resources": true,
             "properties": {"b": "entry-b", "c": "entry-c"}},
            {"macro": "keyed"},
            {"macro": "keyed", "sku": "BOTH"},
            {"sku": "P3", "name": "No macro", "macro": ""}
        ]})");
    TestSupport::LogCapture capture({"update_manager"});
    Scanner scanner(path, "mac");
    ASSERT_TRUE(scanner.IsLoaded());

    const UM::ProductDefinition* p1 = Find(scanner, ProductKey("P1", "plugin"));
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->name, "Macro Name"); // the later macro of the same name replaced the first
    EXPECT_FALSE(p1->getResources);
    EXPECT_EQ(p1->prefsPath, scratch / "Macro Name.prefs");

    const UM::ProductDefinition* p2 = Find(scanner, ProductKey("P2", "soft"));
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->name, "Own Name");
    EXPECT_TRUE(p2->getResources);
    // The macro's prefs_path is resolved with P2's own name, "Own Name".
    EXPECT_EQ(p2->prefsPath, scratch / "Own Name.prefs");
    std::vector<std::pair<std::string, std::string>> properties;
    for (const auto& member : p2->properties)
        properties.emplace_back(member.first, member.second.data());
    // "a" comes from the macro, "b" is overridden by the entry and "c" is added by it.
    EXPECT_EQ(properties, (std::vector<std::pair<std::string, std::string>>{
                              {"a", "macro-a"}, {"b", "entry-b"}, {"c", "entry-c"}}));

    EXPECT_NE(Find(scanner, ProductKey("77", "soft")), nullptr);
    // The macro's product_id together with the entry's sku gives both identifiers, so the entry is
    // refused.
    EXPECT_EQ(Find(scanner, ProductKey("BOTH", "soft")), nullptr);
    EXPECT_EQ(Count(capture, "Bad scanner definition for product '': product requires product_id (int) OR sku"), 1u);
    // An empty macro name means no macro.
    EXPECT_NE(Find(scanner, ProductKey("P3", "soft")), nullptr);
}

TEST(Scanner, UndefinedMacroAbortsTheLoadWithLocatedException)
{
    TestSupport::ScratchDir scratch;
    // The third entry names a macro that does not exist.
    const std::string path = Definitions(scratch, R"({"macros": {"known": {"type": "plugin"}},
        "scanner": [{"sku": "ZZ", "name": "z"},
                    {"sku": "BEFORE", "name": "b", "macro": "known"},
                    {"sku": "X", "name": "x", "macro": "nope"},
                    {"sku": "AFTER", "name": "a"}]})");
    // The same failure is checked once through the constructor and once through a later Load.
    for (bool throughLoad : {false, true})
    {
        TestSupport::LogCapture capture({"update_manager"});
        std::string text;
        std::unique_ptr<Scanner> scanner;
        try
        {
            if (throughLoad)
            {
                // An empty path reads nothing, so only the Load throws.
                scanner = std::make_unique<Scanner>("", "mac");
                scanner->Load(path);
            }
            else
                scanner = std::make_unique<Scanner>(path, "mac");
        }
        catch (const Korvane::CException& e)
        {
            // what() holds the message followed by the source file and line where it was raised.
            text = e.what();
        }
        EXPECT_TRUE(std::regex_match(
            text, std::regex(R"(Scanner definition file: Unknown macro nope\(updatemanager/src/scanner/Scanner:\d+\))")))
            << text;
        // The same message is also logged once at error level.
        EXPECT_EQ(Count(capture, "| error  | Scanner definition file: Unknown macro nope\n"), 1u);
        // Only the Load branch leaves an object to inspect; a throwing constructor leaves the
        // pointer empty.
        if (scanner)
        {
            // What was read before the bad entry stays, sorted and searchable.
            EXPECT_FALSE(scanner->IsLoaded());
            EXPECT_TRUE(scanner->HasProduct(ProductKey("BEFORE", "plugin")));
            EXPECT_FALSE(scanner->HasProduct(ProductKey("AFTER", "soft")));
            EXPECT_EQ(scanner->ScanProduct(ProductKey("ZZ", "soft")).name, "z");
            EXPECT_EQ(scanner->ScanProduct(ProductKey("BEFORE", "plugin")).name, "b");
        }
    }
}

TEST(Scanner, PlatformTextValues)
{
    struct Case
    {
        std::string platform;
        std::vector<std::string> uninstallers;
        std::string prefs;
    };
    // A value given per platform takes the member for the platform; "a;;b" and ";c;" lose their
    // empty pieces. A platform with no member, or an empty platform name, gives no uninstallers
    // and an empty prefs path, while a plain text such as the minimum version applies to every
    // platform.
    const Case cases[] = {
        {"mac", {"a", "b"}, "/mac/prefs"},
        {"win", {"c"}, "C:/prefs"},
        {"linux", {}, ""},
        {"", {}, ""},
    };
    TestSupport::ScratchDir scratch;
    const std::string path = Definitions(scratch, R"({"scanner": [{"sku": "S", "name": "n",
        "uninstaller": {"mac": "a;;b", "win": ";c;"},
        "prefs_path": {"mac": "/mac/prefs", "win": "C:/prefs"},
        "uninstaller_min_version": "2.0"}]})");
    for (const Case& c : cases)
    {
        Scanner scanner(path, c.platform);
        ASSERT_EQ(scanner.GetDefinitions().size(), 1u);
        const UM::ProductDefinition& d = scanner.GetDefinitions()[0];
        EXPECT_EQ(d.uninstallerPaths, c.uninstallers) << c.platform;
        EXPECT_EQ(d.prefsPath, c.prefs) << c.platform;
        EXPECT_EQ(d.uninstallerMinVersion, "2.0") << c.platform;
    }
}

TEST(Scanner, PlaceholdersAndPathMacrosInTexts)
{
    struct Case
    {
        std::string text;
        std::string expected;
    };
    // <user> expands from HOME with a trailing "/", giving "/Users/a/Library/Prod".
    ScopedEnv home("HOME", "/Users/a");
    // Placeholders take the entry's own fields or a top-level property, and <product_id> gives the
    // SKU here. A property given twice, a nested one, an unterminated "<" and doubled brackets are
    // left as written, and every occurrence is replaced.
    const Case cases[] = {
        {"<name>|<sku>|<product_id>|<type>", "Prod|S1|S1|plugin"},
        {"<folder>/x", "F/x"},
        {"<dup>", "<dup>"},
        {"<missing>", "<missing>"},
        {"<user>Library/<name>", "/Users/a/Library/Prod"},
        {"<self>", "<name>"}, // a replacement is not scanned again
        {"<name", "<name"},
        {"<<name>>", "<<name>>"},
        {"<nested.key>", "<nested.key>"},
        {"a<type>b<type>c", "apluginbpluginc"},
    };
    TestSupport::ScratchDir scratch;
    for (const Case& c : cases)
    {
        // Each case writes a fresh file over the same path.
        const std::string path = Definitions(scratch, R"({"scanner": [{"sku": "S1", "name": "Prod", "type": "plugin",
            "properties": {"folder": "F", "dup": "1", "dup": "2", "self": "<name>", "nested": {"key": "k"}},
            "prefs_path": ")" + c.text + R"("}]})");
        Scanner scanner(path, "mac");
        ASSERT_EQ(scanner.GetDefinitions().size(), 1u);
        EXPECT_EQ(scanner.GetDefinitions()[0].prefsPath, c.expected) << c.text;
    }
}

TEST(Scanner, RuleOrderAndKinds)
{
    TestSupport::ScratchDir scratch;
    // Macro m has mac-only rules and generic rules; A brings its own generic rules, B its own mac
    // rules, C none. D has an empty rule, valid and invalid regkey rules and an unknown kind.
    const std::string path = Definitions(scratch, R"({
        "macros": {"m": {"type": "soft", "rules_mac": [{"json": "@/macro-mac.json"}],
                         "rules": [{"file": "@/macro-generic.app"}]}},
        "scanner": [
            {"sku": "A", "name": "a", "macro": "m", "rules": [{"file": "@/<sku>.app", "json": "ignored"}]},
            {"sku": "B", "name": "b", "macro": "m", "rules_mac": [{"json": "@/<name>.json"}]},
            {"sku": "C", "name": "c", "macro": "m"},
            {"sku": "D", "name": "d", "rules": [{}, {"regkey": ["HKLM/Soft/D", "Version"]},
                                                 {"regkey": ["HKLM/Soft/D", "Version", "x"]},
                                                 {"regkey": ["only one"]}, {"regkey": "text"},
                                                 {"regkey": ["a", "b", "c", "d"]}, {"unknown": 1}]}
        ]})");
    // The empty platform has no rules_ member of its own, so only generic rules apply there.
    for (const std::string platform : {"mac", ""})
    {
        TestSupport::LogCapture capture({"update_manager"});
        Scanner scanner(path, platform);
        ASSERT_TRUE(scanner.IsLoaded());
        const std::string macroMac = "json:" + scratch / "macro-mac.json";
        const std::string macroGeneric = "file:" + scratch / "macro-generic.app";
        if (platform == "mac")
        {
            // Platform rules come before generic ones; A's own generic file rule replaces the
            // macro's, and the "json" key beside "file" adds no finder.
            EXPECT_EQ(Rules(scanner, {"A", "soft"}), (std::vector<std::string>{macroMac, "file:" + scratch / "A.app"}));
            // B's own mac rule replaces the macro's, the macro's generic rule follows, and
            // "<name>" becomes "b".
            EXPECT_EQ(Rules(scanner, {"B", "soft"}), (std::vector<std::string>{"json:" + scratch / "b.json", macroGeneric}));
            EXPECT_EQ(Rules(scanner, {"C", "soft"}), (std::vector<std::string>{macroMac, macroGeneric}));
            EXPECT_EQ(Count(capture, "| info   | 2 scan rules to find (A,soft)"), 1u);
        }
        else
        {
            EXPECT_EQ(Rules(scanner, {"A", "soft"}), (std::vector<std::string>{"file:" + scratch / "A.app"}));
            EXPECT_EQ(Rules(scanner, {"B", "soft"}), (std::vector<std::string>{macroGeneric}));
            EXPECT_EQ(Rules(scanner, {"C", "soft"}), (std::vector<std::string>{macroGeneric}));
        }
        // Only the two- and three-string regkey forms become finders; the empty object adds
        // nothing and logs nothing.
        EXPECT_EQ(Rules(scanner, {"D", "soft"}), (std::vector<std::string>{"regkey", "regkey"}));
        // Three warnings: a single string, a plain text and four strings.
        EXPECT_EQ(Count(capture, "| warning | Missing a string in RegkeyVersionFinder definition in json 'regkey'\n"),
                  3u);
        EXPECT_EQ(Count(capture, "| warning | Could not add Unknown Rule 'unknown'\n"), 1u);
        EXPECT_EQ(Count(capture, "| info   | 2 scan rules to find (D,soft)"), 1u);
    }

    // A fresh scanner for the mac platform, to read the finders' fields.
    Scanner scanner(path, "mac");
    const auto& regkeys = scanner.GetFinders({"D", "soft"})->Finders();
    auto* first = dynamic_cast<const UM::RegKeyVersionFinder*>(regkeys[0].get());
    auto* second = dynamic_cast<const UM::RegKeyVersionFinder*>(regkeys[1].get());
    ASSERT_TRUE(first && second);
    // The first string is split before its last part, "HKLM/Soft" as root and "D" as key name; the
    // second string is the value name and an optional third the extra text.
    EXPECT_EQ(first->KeyRoot(), L"HKLM/Soft");
    EXPECT_EQ(first->KeyName(), L"D");
    EXPECT_EQ(first->ValueName(), L"Version");
    EXPECT_EQ(first->Extra(), L"");
    EXPECT_EQ(second->Extra(), L"x");
}

TEST(Scanner, MacroPlatformRulesRunBeforeEntryRules)
{
    TestSupport::ScratchDir scratch;
    // Both sources exist with different versions, so the answer shows which rule ran first.
    WriteJsonVersion(scratch / "from-macro.json", "5.0");
    WriteBundle(scratch / "Entry.app", "6.0.0");
    const std::string path = Definitions(scratch, R"({
        "macros": {"m": {"rules_mac": [{"json": "@/from-macro.json"}]}},
        "scanner": [{"sku": "P", "name": "p", "macro": "m", "rules": [{"file": "@/Entry.app"}]}]})");
    Scanner scanner(path, "mac");
    // The macro's mac json rule runs first and answers 5.0.
    EXPECT_EQ(scanner.ScanProduct({"P", "soft"}).localVersion, "5.0");
    boost::filesystem::remove(scratch / "from-macro.json");
    // Without that file, the entry's bundle rule answers.
    EXPECT_EQ(scanner.ScanProduct({"P", "soft"}).localVersion, "6.0.0");
}

TEST(Scanner, DuplicateKeysKeptLoggedOnceAndRulesShared)
{
    TestSupport::ScratchDir scratch;
    WriteBundle(scratch / "Second.app", "2.2.2");
    // Three soft entries share the key DUP; the plugin entry has a different key.
    const std::string path = Definitions(scratch, R"({"scanner": [
        {"sku": "DUP", "name": "first", "rules": [{"file": "@/First.app"}]},
        {"sku": "OTHER", "name": "other"},
        {"sku": "DUP", "name": "second", "rules": [{"file": "@/Second.app"}]},
        {"sku": "DUP", "name": "third"},
        {"sku": "DUP", "type": "plugin", "name": "different type"}]})");
    TestSupport::LogCapture capture({"update_manager"});
    Scanner scanner(path, "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    ASSERT_EQ(scanner.GetDefinitions().size(), 5u);
    std::vector<std::string> names;
    for (const auto& d : scanner.GetDefinitions())
        names.push_back(d.name);
    // Sorted by key, so ("DUP","plugin") comes first; entries with one key keep their file order.
    EXPECT_EQ(names, (std::vector<std::string>{"different type", "first", "second", "third", "other"}));
    // Three entries, one logged line.
    EXPECT_EQ(Count(capture, "Duplicate product in scanner file!"), 1u);
    EXPECT_EQ(Count(capture, "| error  | Duplicate product in scanner file! sku: DUP type: soft\n"), 1u);
    // The rules of every entry with the key go into one set: First.app and Second.app, since the
    // third entry has none.
    EXPECT_EQ(scanner.GetFinders({"DUP", "soft"})->Size(), 2u);
    const UM::ProductDefinition scanned = scanner.ScanProduct({"DUP", "soft"});
    // The scan returns the first entry's data, with a version found by any rule in the shared set:
    // First.app is missing and Second.app gives 2.2.2.
    EXPECT_EQ(scanned.name, "first");
    EXPECT_EQ(scanned.localVersion, "2.2.2");
}

TEST(Scanner, FileLevelFailures)
{
    TestSupport::ScratchDir scratch;
    // A folder with a .json name, which exists but cannot be parsed as a file.
    boost::filesystem::create_directories(scratch / "folder.json");
    struct Case
    {
        const char* what;
        std::string path;
        bool loaded;
        std::string message;
    };
    // A missing file is a warning and leaves the scanner unloaded, and text that cannot be parsed
    // is an error; a file lacking the scanner member, or with a bad self entry, still counts as
    // loaded yet keeps no products.
    const Case cases[] = {
        {"missing file", scratch / "missing.json", false,
         "| warning | Could not find scanner definition file: " + scratch / "missing.json"},
        {"not json", Definitions(scratch, "{\"scanner\": [", "broken.json"), false,
         "| error  |  Caught exception while parsing json file " + scratch / "broken.json" + ": "},
        {"folder", scratch / "folder.json", false,
         "| error  |  Caught exception while parsing json file " + scratch / "folder.json" + ": "},
        {"no scanner member", Definitions(scratch, R"({"version": "1"})", "noscanner.json"), true,
         "| error  | 'scanner' node not found in scanner definition file: "},
        {"bad self", Definitions(scratch, R"({"self": {"name": "x"}, "scanner": [{"sku": "S", "name": "s"}]})",
                                 "badself.json"),
         true, "| error  | 'scanner' node not found in scanner definition file: product requires product_id"},
    };
    for (const Case& c : cases)
    {
        TestSupport::LogCapture capture({"update_manager"});
        Scanner scanner(c.path, "mac");
        EXPECT_EQ(scanner.IsLoaded(), c.loaded) << c.what;
        EXPECT_TRUE(scanner.GetDefinitions().empty()) << c.what;
        EXPECT_EQ(Count(capture, c.message), 1u) << c.what;
    }
}

TEST(Scanner, LoadReplacesWhatWasLoaded)
{
    TestSupport::ScratchDir scratch;
    const std::string first = Definitions(scratch, R"({"version": "1", "self": {"sku": "ME"},
        "scanner": [{"sku": "A", "name": "a"}]})", "first.json");
    const std::string second = Definitions(scratch, R"({"scanner": [{"sku": "B", "name": "b"}]})", "second.json");
    Scanner scanner(first, "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    // An empty path returns false and clears the loaded flag but keeps the products.
    EXPECT_FALSE(scanner.Load(""));
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_TRUE(scanner.HasProduct({"A", "soft"})); // an empty path reads nothing

    EXPECT_TRUE(scanner.Load(second));
    EXPECT_TRUE(scanner.IsLoaded());
    EXPECT_FALSE(scanner.HasProduct({"A", "soft"}));
    EXPECT_TRUE(scanner.HasProduct({"B", "soft"}));
    // The version and self key come only from the file just read, so they are reset.
    EXPECT_EQ(scanner.GetDefinitionVersion(), "");
    EXPECT_EQ(scanner.GetSelfKey(), ProductKey());

    EXPECT_FALSE(scanner.Load(scratch / "missing.json"));
    EXPECT_TRUE(scanner.HasProduct({"B", "soft"})); // a missing file leaves the scanner as it was

    const std::string broken = Definitions(scratch, "{", "broken.json");
    EXPECT_FALSE(scanner.Load(broken));
    EXPECT_FALSE(scanner.HasProduct({"B", "soft"})); // unreadable JSON leaves it empty

    Scanner empty("", "mac");
    EXPECT_FALSE(empty.IsLoaded());
    EXPECT_TRUE(empty.GetDefinitions().empty());
}

TEST(Scanner, ScanProductFindsVersionAndUninstaller)
{
    TestSupport::ScratchDir scratch;
    // The uninstaller path uses a placeholder; the file rule is tried before the json rule.
    const std::string path = Definitions(scratch, R"({"scanner": [
        {"sku": "P", "name": "Product", "uninstaller": "@/Uninstall <name>.sh", "uninstaller_min_version": "1.5",
         "rules": [{"file": "@/<name>.app"}, {"json": "@/<sku>.json"}]}]})");
    TestSupport::LogCapture capture({"update_manager"});
    Scanner scanner(path, "mac");

    // An unknown key yields a definition holding just the key and "not_installed", and the log
    // names the key in parentheses.
    UM::ProductDefinition unknown = scanner.ScanProduct({"NOPE", "soft"});
    EXPECT_EQ(unknown.Key(), ProductKey("NOPE", "soft"));
    EXPECT_EQ(unknown.localVersion, "not_installed");
    EXPECT_EQ(unknown.name, "");
    EXPECT_EQ(Count(capture, "| info   | Searching for (NOPE, soft)\n"), 1u);

    // Neither source exists yet.
    EXPECT_EQ(scanner.ScanProduct({"P", "soft"}).localVersion, "not_installed");
    EXPECT_EQ(Count(capture, "| info   | Searching for P, Found Product/not_installed\n"), 1u);

    boost::filesystem::create_directories(scratch / "Product.app");
    // A bundle folder without an Info.plist is found, but its version is "unknown".
    EXPECT_EQ(scanner.ScanProduct({"P", "soft"}).localVersion, "unknown");

    // With the json file present the result is 1.4: an "unknown" from the first rule does not end
    // the search.
    WriteJsonVersion(scratch / "P.json", "1.4");
    WriteFile(scratch / "Uninstall Product.sh", "#!/bin/sh\n");
    UM::ProductDefinition scanned = scanner.ScanProduct({"P", "soft"});
    EXPECT_EQ(scanned.localVersion, "1.4");
    EXPECT_FALSE(scanned.uninstallerFound); // below the uninstaller's minimum version

    // Now the first rule reads 1.6.0, which meets the 1.5 minimum, so the uninstaller counts as
    // found.
    WriteBundle(scratch / "Product.app", "1.6.0");
    scanned = scanner.ScanProduct({"P", "soft"});
    EXPECT_EQ(scanned.localVersion, "1.6.0");
    EXPECT_TRUE(scanned.uninstallerFound);
    // The position of the found path in uninstallerPaths, here the only one.
    EXPECT_EQ(scanned.uninstallerIndex, 0u);
    EXPECT_EQ(Count(capture, "| info   | Searching for P, Found Product/1.6.0\n"), 1u);
    // The stored definition follows the scan.
    EXPECT_EQ(scanner.GetDefinitions()[0].localVersion, "1.6.0");
}

TEST(Scanner, CompleteScanRescansEveryProductUnderItsTimer)
{
    TestSupport::ScratchDir scratch;
    WriteBundle(scratch / "A.app", "1.0.0");
    WriteJsonVersion(scratch / "B.json", "2.0");
    const std::string path = Definitions(scratch, R"({"scanner": [
        {"sku": "A", "name": "a", "rules": [{"file": "@/<sku>.app"}]},
        {"sku": "B", "name": "b", "rules": [{"json": "@/<sku>.json"}]},
        {"sku": "C", "name": "c", "rules": [{"json": "@/<sku>.json"}]},
        {"sku": "D", "name": "d"}]})");
    Scanner scanner(path, "mac");
    TestSupport::LogCapture capture({"update_manager", "timing"});
    // CompleteScan returns the stored vector itself, not a copy, as the address check shows.
    const std::vector<UM::ProductDefinition>& all = scanner.CompleteScan();
    EXPECT_EQ(&all, &scanner.GetDefinitions());
    std::vector<std::string> versions;
    for (const auto& d : all)
        versions.push_back(d.localVersion);
    // C's json file is missing and D has no rules, so both stay "not_installed".
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "2.0", "not_installed", "not_installed"}));
    EXPECT_EQ(Count(capture, "| update_manager  | info   | Complete Scan\n"), 1u);
    const auto lines = capture.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        // The duration is logged on the timing channel, which the capture also listens to.
        return std::regex_search(l, std::regex(R"(\| timing +\| notice \| Complete Scan : \d+ ms\n$)"));
    }));

    boost::filesystem::remove_all(scratch / "A.app");
    // A second complete scan updates the stored values.
    EXPECT_EQ(scanner.CompleteScan()[0].localVersion, "not_installed");
}

TEST(Scanner, UninstallerPathThatCannotBeExaminedIsLoggedNotRaised)
{
    TestSupport::ScratchDir scratch;
    // A 300-character name is longer than common file systems allow for one path part, so
    // examining the path fails.
    const std::string longName(300, 'n');
    const std::string path = Definitions(
        scratch, R"({"scanner": [{"sku": "L", "name": "long", "uninstaller": "@/)" + longName + R"("}]})");
    TestSupport::LogCapture capture({"update_manager"});
    std::unique_ptr<Scanner> scanner;
    ASSERT_NO_THROW(scanner = std::make_unique<Scanner>(path, "mac"));
    ASSERT_TRUE(scanner->HasProduct({"L", "soft"}));
    UM::ProductDefinition scanned;
    ASSERT_NO_THROW(scanned = scanner->ScanProduct({"L", "soft"}));
    EXPECT_FALSE(scanned.uninstallerFound);
    // One warning comes at load and one at the scan, with no exception.
    EXPECT_EQ(Count(capture, "| warning | Could not look for the uninstaller of (L, soft): "), 2u);
}

// Hostile definition files end in messages, never in a crash or an escaping exception.
TEST(Scanner, HostileDefinitionFiles)
{
    // 100000 levels of nesting, for arrays and for objects alike.
    const size_t depth = 100000;
    const std::string deepArrays = std::string(depth, '[') + std::string(depth, ']');
    std::string deepObjects;
    for (size_t i = 0; i < depth; ++i)
        deepObjects += "{\"a\":";
    deepObjects += "1" + std::string(depth, '}');
    // 4 MiB of text for each long string.
    const std::string hugeText(4 * 1024 * 1024, 'h');

    struct Case
    {
        const char* what;
        std::string json;
        bool loaded;
        size_t products;
    };
    // Nesting this deep, invalid UTF-8, binary bytes and an empty file fail to parse and leave
    // nothing loaded. Valid JSON of the wrong shape still loads: entries that are not product
    // objects are dropped, while a product with values of the wrong kind is kept. Brackets inside
    // a string do not count toward depth.
    const Case cases[] = {
        {"deep arrays", deepArrays, false, 0},
        {"deep objects", deepObjects, false, 0},
        {"deep product properties",
         R"({"scanner": [{"sku": "S", "name": "n", "properties": )" + deepObjects + "}]}", false, 0},
        {"brackets inside strings do not count",
         R"({"scanner": [{"sku": "S", "name": ")" + std::string(depth, '[') + R"("}]})", true, 1},
        {"huge strings",
         R"({"version": ")" + hugeText + R"(", "scanner": [{"sku": ")" + hugeText + R"(", "name": ")" + hugeText +
             R"(", "uninstaller": ")" + hugeText + R"(", "rules": [{"file": ")" + hugeText + R"("}]}]})",
         true, 1},
        {"top-level array", R"([{"sku": "S", "name": "n"}])", true, 0},
        {"top-level string", R"("scanner")", true, 0},
        {"scanner is a number", R"({"scanner": 5})", true, 0},
        {"scanner entries of every kind", R"({"scanner": [1, "x", null, true, [], {}, [1, 2]]})", true, 0},
        {"macros of the wrong kind", R"({"macros": [1, {"a": 2}], "scanner": [{"sku": "S", "name": "n"}]})", true,
         1},
        {"values of the wrong kind",
         R"({"scanner": [{"sku": {"x": 1}, "name": ["a"], "type": [], "properties": 5, "uninstaller": [1, 2],
             "prefs_path": {"mac": {"deeper": 1}}, "uninstaller_min_version": true,
             "rules": "text", "rules_mac": {"file": 1}}]})",
         true, 1},
        {"rules of the wrong kind",
         R"({"scanner": [{"sku": "S", "name": "n", "rules": [5, "x", null, [], [1], {"file": {"a": 1}},
             {"json": []}, {"regkey": [{"a": 1}, "b"]}, {"regkey": ["\u0000", "b"]}]}]})",
         true, 1},
        {"registry key with encoded surrogate and out-of-range code point",
         "{\"scanner\": [{\"sku\": \"S\", \"name\": \"n\", \"rules\": [{\"regkey\": [\"\xed\xa0\x80\", "
         "\"\xf4\x90\x80\x80\"]}]}]}",
         true, 1},
        {"invalid UTF-8", "{\"scanner\": [{\"sku\": \"\xff\xfe\", \"name\": \"n\"}]}", false, 0},
        {"binary junk", std::string("\x00\x01\x02\xff{\"scanner\"", 15), false, 0},
        {"empty file", "", false, 0},
    };
    TestSupport::ScratchDir scratch;
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string path = scratch / ("hostile" + std::to_string(index++) + ".json");
        WriteFile(path, c.json);
        TestSupport::LogCapture capture({"update_manager"});
        std::unique_ptr<Scanner> scanner;
        ASSERT_NO_THROW(scanner = std::make_unique<Scanner>(path, "mac")) << c.what;
        EXPECT_EQ(scanner->IsLoaded(), c.loaded) << c.what;
        EXPECT_EQ(scanner->GetDefinitions().size(), c.products) << c.what;
        // The parse message is logged exactly when the load failed.
        EXPECT_EQ(Count(capture, " Caught exception while parsing json file " + path + ": "), c.loaded ? 0u : 1u)
            << c.what;
        // A complete scan must not throw either, whatever was kept.
        ASSERT_NO_THROW(scanner->CompleteScan()) << c.what;
    }
}
