/*
 * Tests the version finders and the path-macro expansion they use. ExpandPathMacros is checked
 * with HOME both set and unset. Each finder (app bundle, JSON file, registry key) and the ordered
 * VersionFinderSet runs through RunFinder, which seeds the output parameters so a test can tell
 * whether a finder wrote them. Cases are table-driven and tag each failure with the case text, and
 * LogCapture checks the messages the finders log under "update_manager".
 */
#include "ExpandPathMacros.h"
#include "FileVersionFinder.h"
#include "JsonVersionFinder.h"
#include "RegKeyVersionFinder.h"
#include "ScannerFixtures.h"
#include "TestHttpServer.h"
#include "VersionFinderSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace UM = Korvane::UpdateManager;
using ScannerTest::ScopedEnv;
using ScannerTest::WriteBundle;
using ScannerTest::WriteFile;
using ScannerTest::WriteJsonVersion;

// As expected here, <user> becomes HOME plus "/" or "~/" when HOME is unset, <pf64> and <pf86>
// become empty, and <data> becomes "/Library/". Matching is case-sensitive, and unknown or
// unclosed tags stay as written.
TEST(ExpandPathMacros, KnownMacrosReplacedOthersKept)
{
    struct Case
    {
        std::string text;
        std::string withHome; // HOME=/Users/a
        std::string withoutHome;
    };
    // In "x<b<user>" the span from the first '<' to the next '>' is read as one unknown tag, so
    // the nested <user> is kept unexpanded.
    const Case cases[] = {
        {"<user>/Music", "/Users/a//Music", "~//Music"},
        {"<pf64>App", "App", "App"},
        {"<pf86>App", "App", "App"},
        {"<data>Korvane/x", "/Library/Korvane/x", "/Library/Korvane/x"},
        {"<data><user>", "/Library//Users/a/", "/Library/~/"},
        {"a<other>b", "a<other>b", "a<other>b"},
        {"<USER>", "<USER>", "<USER>"},
        {"<user", "<user", "<user"},
        {"x<b<user>", "x<b<user>", "x<b<user>"},
        {"<user> and <user>", "/Users/a/ and /Users/a/", "~/ and ~/"},
        {"", "", ""},
    };
    // Each case runs twice, and each ScopedEnv lives in its own block, so HOME is restored before
    // the next run and the next case.
    for (const Case& c : cases)
    {
        {
            ScopedEnv home("HOME", "/Users/a");
            EXPECT_EQ(UM::ExpandPathMacros(c.text), c.withHome) << c.text;
        }
        {
            // Passing null stands for an absent HOME, which the withoutHome column expects to
            // yield "~/".
            ScopedEnv home("HOME", nullptr);
            EXPECT_EQ(UM::ExpandPathMacros(c.text), c.withoutHome) << c.text;
        }
    }
}

// Expanded text is not searched again for tags: "<user>x" gives "/h<data>" + "/" + "x", and the
// <data> inside HOME stays literal.
TEST(ExpandPathMacros, ReplacementIsNotScannedAgain)
{
    ScopedEnv home("HOME", "/h<data>");
    EXPECT_EQ(UM::ExpandPathMacros("<user>x"), "/h<data>/x");
}

namespace
{
// Holds the FindVersion return value together with the two output parameters it fills.
struct FinderResult
{
    bool result;
    bool fileFound;
    std::string version;
};

// The version starts as `initial` and fileFound as true. If "init" survives, the finder left the
// version untouched, and a false fileFound proves the finder wrote it.
FinderResult RunFinder(UM::VersionFinder& finder, const std::string& initial = "init")
{
    FinderResult r{false, false, initial};
    r.fileFound = true; // must be overwritten
    r.result = finder.FindVersion(r.version, r.fileFound);
    return r;
}
} // namespace

// A path that does not exist is the only case with fileFound false. Any file or folder there
// counts as found. Version parts lose leading zeros ("03" becomes "3"), and an unusable version
// such as "1.2" empties the string rather than leaving "init".
TEST(FileVersionFinder, ReadsTheBundleVersion)
{
    TestSupport::ScratchDir scratch;
    struct Case
    {
        const char* what;
        std::function<void(const std::string&)> setUp; // given the bundle path
        FinderResult expected;
    };
    const Case cases[] = {
        {"missing bundle", [](const std::string&) {}, {false, false, "init"}},
        {"bundle without property list",
         [](const std::string& p) { boost::filesystem::create_directories(p + "/Contents"); },
         {false, true, "init"}},
        {"plain file instead of a bundle", [](const std::string& p) { WriteFile(p, "x"); }, {false, true, "init"}},
        {"version read", [](const std::string& p) { WriteBundle(p, "1.2.3"); }, {true, true, "1.2.3"}},
        {"version normalised", [](const std::string& p) { WriteBundle(p, "2.10.03.7"); }, {true, true, "2.10.3.7"}},
        {"unusable version empties it", [](const std::string& p) { WriteBundle(p, "1.2"); }, {false, true, ""}},
        {"malformed property list",
         [](const std::string& p) { WriteFile(p + "/Contents/Info.plist", "<plist><dict><key>"); },
         {false, true, "init"}},
    };
    // Each case gets its own bundle name, so files from earlier cases cannot change later ones.
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string bundle = scratch / ("App" + std::to_string(index++) + ".app");
        c.setUp(bundle);
        UM::FileVersionFinder finder(bundle);
        EXPECT_EQ(finder.Path(), bundle);
        const FinderResult r = RunFinder(finder);
        EXPECT_EQ(r.result, c.expected.result) << c.what;
        EXPECT_EQ(r.fileFound, c.expected.fileFound) << c.what;
        EXPECT_EQ(r.version, c.expected.version) << c.what;
    }
}

// The macro is expanded in the constructor, so Path() already returns the full path before any
// lookup.
TEST(FileVersionFinder, PathMacrosExpandedAtConstruction)
{
    TestSupport::ScratchDir scratch;
    ScopedEnv home("HOME", scratch.Path().c_str());
    WriteBundle(scratch / "Applications/Tool.app", "4.5.6");
    UM::FileVersionFinder finder("<user>Applications/Tool.app");
    EXPECT_EQ(finder.Path(), scratch.Path() + "/Applications/Tool.app");
    // The capture starts after construction, so only the messages logged by FindVersion are
    // checked.
    TestSupport::LogCapture capture({"update_manager"});
    const FinderResult r = RunFinder(finder);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.version, "4.5.6");
    EXPECT_TRUE(capture.Contains("FileVersion: Found version 4.5.6 for item " + finder.Path()));
}

// A numeric version is returned as text ("5"). An empty version member gives result false with an
// empty version. The bad-syntax warning is expected whenever the file exists but yields no version
// member, and not for a missing file or an empty member.
TEST(JsonVersionFinder, ReadsTheVersionMember)
{
    TestSupport::ScratchDir scratch;
    struct Case
    {
        const char* what;
        const char* content; // null: no file
        FinderResult expected;
        bool warns;
    };
    // The nesting is 100000 opening and 100000 closing brackets, and it is expected to end as a
    // syntax warning.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {"missing file", nullptr, {false, false, "init"}, false},
        {"version text", R"({"name": "p", "version": "3.4"})", {true, true, "3.4"}, false},
        {"version number", R"({"version": 5})", {true, true, "5"}, false},
        {"empty version", R"({"version": ""})", {false, true, ""}, false},
        {"no version", R"({"other": "1.0"})", {false, true, "init"}, true},
        {"not json", "version = 1.0", {false, true, "init"}, true},
        {"top-level array", R"(["version", "1.0"])", {false, true, "init"}, true},
        {"empty file", "", {false, true, "init"}, true},
        {"deep nesting", deep.c_str(), {false, true, "init"}, true},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string path = scratch / ("version" + std::to_string(index++) + ".json");
        if (c.content != nullptr)
            WriteFile(path, c.content);
        TestSupport::LogCapture capture({"update_manager"});
        UM::JsonVersionFinder finder(path);
        const FinderResult r = RunFinder(finder);
        EXPECT_EQ(r.result, c.expected.result) << c.what;
        EXPECT_EQ(r.fileFound, c.expected.fileFound) << c.what;
        EXPECT_EQ(r.version, c.expected.version) << c.what;
        EXPECT_EQ(capture.Contains("Bad json syntax in file '" + path + "': "), c.warns) << c.what;
        // The success message is expected exactly when the result is true, and it names the
        // returned version.
        EXPECT_EQ(capture.Contains("JsonVersion: Found version " + r.version + " for item " + path), c.expected.result)
            << c.what;
    }
}

// A folder at the path counts as found, but the version is left as it was.
TEST(JsonVersionFinder, FolderInsteadOfFileIsFoundButHasNoVersion)
{
    TestSupport::ScratchDir scratch;
    boost::filesystem::create_directories(scratch / "version.json");
    UM::JsonVersionFinder finder(scratch / "version.json");
    const FinderResult r = RunFinder(finder);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.fileFound);
    EXPECT_EQ(r.version, "init");
}

// The key path is split at its last '/' or '\', whichever comes later. With no separator, both
// root and name are the whole text, and a trailing separator gives an empty name. FindVersion
// returns false and writes neither output in every case.
TEST(RegKeyVersionFinder, SplitsTheKeyAndNeverFinds)
{
    struct Case
    {
        std::wstring keyPath, root, name;
    };
    const Case cases[] = {
        {L"HKLM/Software/Korvane/Product", L"HKLM/Software/Korvane", L"Product"},
        {L"HKLM\\Software\\Korvane", L"HKLM\\Software", L"Korvane"},
        {L"a/b\\c", L"a/b", L"c"},
        {L"a\\b/c", L"a\\b", L"c"},
        {L"NoSeparator", L"NoSeparator", L"NoSeparator"},
        {L"trailing/", L"trailing", L""},
        {L"", L"", L""},
    };
    for (const Case& c : cases)
    {
        UM::RegKeyVersionFinder finder(c.keyPath, L"Version", L"extra");
        EXPECT_EQ(finder.KeyRoot(), c.root);
        EXPECT_EQ(finder.KeyName(), c.name);
        EXPECT_EQ(finder.ValueName(), L"Version");
        EXPECT_EQ(finder.Extra(), L"extra");
        const FinderResult r = RunFinder(finder);
        EXPECT_FALSE(r.result);
        EXPECT_FALSE(r.fileFound);
        EXPECT_EQ(r.version, "init");
    }
}

// The finders run in insertion order, and the first to return true decides the version. With no
// success, the version becomes "not_installed" if nothing was found and "unknown" if something was
// found without a version. A finder that emptied the version leaves it empty.
TEST(VersionFinderSet, FirstFinderThatReadsAVersionWins)
{
    TestSupport::ScratchDir scratch;
    WriteBundle(scratch / "Found.app", "1.0.0");
    // "junk" is unusable, so this finder ends with an empty version, like "1.2" above.
    WriteBundle(scratch / "Empty.app", "junk");
    boost::filesystem::create_directories(scratch / "NoPlist.app");
    WriteJsonVersion(scratch / "found.json", "2.0");
    WriteFile(scratch / "noversion.json", "{}");

    enum Kind
    {
        File,
        Json,
        RegKey
    };
    struct Case
    {
        const char* what;
        std::vector<std::pair<Kind, std::string>> finders;
        bool result;
        bool fileFound;
        std::string version;
    };
    const Case cases[] = {
        {"empty set", {}, false, false, "not_installed"},
        {"all missing", {{File, "Missing.app"}, {Json, "missing.json"}, {RegKey, ""}}, false, false, "not_installed"},
        {"missing bundle then json", {{File, "Missing.app"}, {Json, "found.json"}}, true, true, "2.0"},
        {"bundle before json", {{File, "Found.app"}, {Json, "found.json"}}, true, true, "1.0.0"},
        {"json before bundle", {{Json, "found.json"}, {File, "Found.app"}}, true, true, "2.0"},
        {"found without version", {{File, "NoPlist.app"}}, false, true, "unknown"},
        {"json without version", {{Json, "noversion.json"}, {File, "Missing.app"}}, false, true, "unknown"},
        {"empty bundle version", {{File, "Empty.app"}}, false, true, ""},
        {"empty bundle version then missing", {{File, "Empty.app"}, {Json, "missing.json"}}, false, true, ""},
        {"registry key then json", {{RegKey, ""}, {Json, "found.json"}}, true, true, "2.0"},
    };
    for (const Case& c : cases)
    {
        UM::VersionFinderSet set;
        // Registry entries ignore the case path, because a registry finder never finds a version
        // here and only tests that the set moves on.
        for (const auto& f : c.finders)
        {
            if (f.first == File)
                set.Add(std::make_unique<UM::FileVersionFinder>(scratch / f.second));
            else if (f.first == Json)
                set.Add(std::make_unique<UM::JsonVersionFinder>(scratch / f.second));
            else
                set.Add(std::make_unique<UM::RegKeyVersionFinder>(L"HKLM/Key", L"Version", L""));
        }
        // Size counts every finder added, registry ones included.
        EXPECT_EQ(set.Size(), c.finders.size());
        TestSupport::LogCapture capture({"update_manager"});
        // The set is passed as a VersionFinder itself. The "previous" seed appears in no expected
        // result, so the set always writes the version in these cases.
        const FinderResult r = RunFinder(set, "previous");
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.fileFound, c.fileFound) << c.what;
        EXPECT_EQ(r.version, c.version) << c.what;
        // The failure message is expected exactly when no finder succeeded.
        EXPECT_EQ(capture.Contains("VersionFinderSet: Didn't find any version number."), !c.result) << c.what;
    }
}
