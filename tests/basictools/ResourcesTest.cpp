/*
 * Tests the path helpers and the Resources singleton: folder paths by kind with HOME set or unset,
 * parent paths, repeated replacement, product names from module paths, the executable's own path,
 * and what Resources logs at construction and when its resources folder is unset. ScopedHome sets
 * or clears HOME and restores the previous state when it ends. LogCapture gives a fresh logger
 * with "description" at debug and picks message texts out of captured lines by their category and
 * level columns.
 */
#include "CLog.h"
#include "Resources.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace Korvane;

namespace
{
struct ScopedHome
{
    // Whether HOME existed is kept apart from its value so an unset HOME is restored as unset, not
    // as empty.
    bool had;
    std::string old;
    explicit ScopedHome(const char* value)
    {
        const char* current = std::getenv("HOME");
        had = current != nullptr;
        if (had)
            old = current;
        if (value == nullptr)
            unsetenv("HOME");
        else
            setenv("HOME", value, 1);
    }
    ~ScopedHome()
    {
        if (had)
            setenv("HOME", old.c_str(), 1);
        else
            unsetenv("HOME");
    }
};

struct LogCapture
{
    std::vector<std::string> lines;
    LogCapture()
    {
        CLog::DestroyInstance();
        CLog::GetInstance()->SetSecondOutput(true);
        // A new category would get the warning threshold; debug lets the info and notice lines
        // through.
        CLog::GetInstance()->SetThreshold("description", LOG_DEBUG);
        CLog::GetInstance()->SetLineListener([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { CLog::DestroyInstance(); }
    // Message texts of the lines logged at the given level in the given category.
    std::vector<std::string> Messages(const std::string& category, const std::string& level) const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines)
        {
            // The columns are rebuilt as FormatLine pads them, e.g. "description" plus 4 spaces
            // and "info" plus 2; min keeps the count from wrapping for longer names, and the
            // trailing newline is cut off the returned text.
            const std::string columns = " | " + category + std::string(15 - std::min<size_t>(15, category.size()), ' ') +
                                        " | " + level + std::string(6 - std::min<size_t>(6, level.size()), ' ') + " | ";
            const size_t at = line.find(columns);
            if (at != std::string::npos)
                out.push_back(line.substr(at + columns.size(), line.size() - at - columns.size() - 1));
        }
        return out;
    }
};
} // namespace

TEST(GetFolderPath, EveryKindWithAndWithoutHome)
{
    struct Case
    {
        int kind;
        std::string withHome;
        std::string withoutHome;
    };
    // Kinds 1 and 2 succeed with an empty path; home-based kinds fall back to "~/" without HOME;
    // every non-empty result ends in '/'.
    const Case cases[] = {
        {0, "/Library/", "/Library/"},
        {1, "", ""},
        {2, "", ""},
        {3, "/Users/x/Desktop/", "~/Desktop/"},
        {4, "/Users/x/Downloads/", "~/Downloads/"},
        {5, "/Users/x/", "~/"},
        {6, "/", "/"},
    };
    for (const Case& c : cases)
    {
        std::string path = "untouched";
        {
            ScopedHome home("/Users/x");
            EXPECT_TRUE(GetFolderPath(c.kind, path));
            EXPECT_EQ(path, c.withHome) << c.kind;
        }
        {
            ScopedHome home(nullptr);
            EXPECT_TRUE(GetFolderPath(c.kind, path));
            EXPECT_EQ(path, c.withoutHome) << c.kind;
        }
    }
    // Kinds out of range, negative included, return false and leave the output untouched.
    for (int kind : {7, 100, -1})
    {
        std::string path = "untouched";
        EXPECT_FALSE(GetFolderPath(kind, path)) << kind;
        EXPECT_EQ(path, "untouched");
    }
    std::string typed;
    ScopedHome home("/h");
    // The typed kind gives the same result as the Downloads row.
    EXPECT_TRUE(GetFolderPath(FolderKind::Downloads, typed));
    EXPECT_EQ(typed, "/h/Downloads/");
}

TEST(ParentPath, Table)
{
    // Trailing slashes and backslashes are stripped first, but only '/' splits components, so
    // "a\\b" has no parent; the cut is at the last '/', so "/a//b" keeps "/a/" and "/a" gives "".
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/", "/a"}, {"/a", ""},     {"a/b", "a"},      {"ab", ""},        {"", ""},
        {"///", ""},     {"/a/b\\", "/a"}, {"a\\b", ""},    {"/a//b", "/a/"},  {"/a/b/c.txt", "/a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParentPath(c.first), c.second) << c.first;
}

TEST(ReplaceAll, ScansOnAfterEachReplacement)
{
    struct Case
    {
        std::string text, search, replacement, result;
        bool replaced;
    };
    // Scanning resumes after the inserted text: "aaa" doubles to six instead of looping, and
    // "a/././b" keeps the "/./" formed by the overlap; an empty search replaces nothing.
    const Case cases[] = {
        {"a/././b", "/./", "/", "a/./b", true},
        {"aaa", "a", "aa", "aaaaaa", true},
        {"abab", "ab", "", "", true},
        {"text", "", "x", "text", false},
        {"text", "zz", "x", "text", false},
        {"", "a", "b", "", false},
    };
    for (const Case& c : cases)
    {
        // Starting from the opposite value shows the flag is written in both outcomes.
        bool replaced = !c.replaced;
        EXPECT_EQ(ReplaceAll(c.text, c.search, c.replacement, &replaced), c.result) << c.text;
        EXPECT_EQ(replaced, c.replaced) << c.text;
    }
}

TEST(ProductNameFromModulePath, ExtensionDroppedAndThirdSuiteRenamed)
{
    // Only the text after the last dot of the file name is dropped ("lib.a.b" gives "lib.a"), dots
    // in folders are ignored, and only a name exactly "Tone Suite 3" becomes "Tone Suite 4".
    const std::pair<std::string, std::string> cases[] = {
        {"/Library/Audio/Tone Suite 3.dylib", "Tone Suite 4"},
        {"Tone Suite 3.vst3", "Tone Suite 4"},
        {"/x/Tone Suite 3", "Tone Suite 4"},
        {"/x/Tone Suite 3 Pro.dylib", "Tone Suite 3 Pro"},
        {"/x/Tone Suite 3.1.dylib", "Tone Suite 3.1"},
        {"/x/Tone Suite 4.dylib", "Tone Suite 4"},
        {"/usr/bin/updater", "updater"},
        {"/x/lib.a.b", "lib.a"},
        {"/dir.d/file", "file"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProductNameFromModulePath(c.first), c.second) << c.first;
}

TEST(GetDyLibFullPath, NamesThisExecutable)
{
    const std::string path = GetDyLibFullPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(path.find("/./"), std::string::npos);
    // equivalent compares file identity, so the path must name the running test binary.
    EXPECT_TRUE(boost::filesystem::equivalent(path, "/proc/self/exe")) << path;
}

TEST(Resources, ConstructionFindsDataFolderAndProductName)
{
    LogCapture capture;
    // Destroyed after the capture is set up so the new instance logs its construction into it.
    Resources::DestroyInstance();
    Resources* resources = Resources::GetInstance();
    const std::string module = GetDyLibFullPath();
    // The data path comes back without the trailing slash that the logged line shows.
    EXPECT_EQ(resources->GetProgramDataPath(), "/Library");
    EXPECT_EQ(resources->GetProductName(), boost::filesystem::path(module).stem().string());

    EXPECT_EQ(capture.Messages("description", "info"), std::vector<std::string>{"[CONF] ProgramData Path : /Library/"});
    EXPECT_EQ(capture.Messages("description", "notice"),
              (std::vector<std::string>{"[CONF] GetDyLibFullPath filename:" + module,
                                        "[CONF] productname:" + resources->GetProductName()}));
    EXPECT_TRUE(capture.Messages("description", "error").empty());
    Resources::DestroyInstance();
}

TEST(Resources, UndefinedResourcesFolderIsLoggedOnEveryCall)
{
    LogCapture capture;
    Resources::DestroyInstance();
    Resources* resources = Resources::GetInstance();
    // Dropping the construction lines leaves only what the getter logs: one error per call while
    // unset, none once set.
    capture.lines.clear();
    EXPECT_EQ(resources->GetResourcesFolder(), "");
    EXPECT_EQ(resources->GetResourcesFolder(), "");
    EXPECT_EQ(capture.Messages("description", "error"),
              (std::vector<std::string>{"Resources Folder not yet defined", "Resources Folder not yet defined"}));

    resources->SetResourcesFolder("/opt/res");
    capture.lines.clear();
    EXPECT_EQ(resources->GetResourcesFolder(), "/opt/res");
    EXPECT_TRUE(capture.lines.empty());
    Resources::DestroyInstance();
}
