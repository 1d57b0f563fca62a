/*
 * Tests the packed version parser, update-state names and groups, ProductKey ordering,
 * ProductDefinition defaults and copying, and the uninstaller search. Pack builds an expected
 * parsed version from four 16-bit fields, most significant first, so comparing packed values
 * compares versions. ScratchFolder creates a unique temporary folder that is removed on
 * destruction, and its operator/ gives string paths inside it for the uninstaller cases.
 */
#include "ProductInfo.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace Korvane::UpdateManager;

namespace
{
// For example, Pack(2, 1, 0, 1400) is (2 << 48) | (1 << 32) | 1400; fields are expected to be at
// most 65535, since larger ones would spill into the next field.
uint64_t Pack(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return (a << 48) | (b << 32) | (c << 16) | d; }

class ScratchFolder
{
public:
    ScratchFolder()
        : root(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("korvane-pi-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(root);
    }
    ~ScratchFolder()
    {
        boost::system::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        boost::filesystem::remove_all(root, ec);
    }
    std::string operator/(const std::string& name) const { return (root / name).string(); }

private:
    boost::filesystem::path root;
};
} // namespace

// At least two fields are required ("5" gives 0), and missing fields count as zero. After four
// fields the rest is ignored, even junk. A sign is accepted, and "-1" wraps to 65535. Any defect
// within the first four fields (empty field, trailing dot, letters, over 65535, a space, a bare
// sign, a prefix) gives 0, the same value as "0.0".
TEST(ParseVersion, NumericForm)
{
    struct Case
    {
        std::string text;
        uint64_t value;
    };
    const Case cases[] = {
        {"2.1.0.1400", Pack(2, 1, 0, 1400)},
        {"1.2", Pack(1, 2, 0, 0)},
        {"1.2.3", Pack(1, 2, 3, 0)},
        {"1.2.3.4.5", Pack(1, 2, 3, 4)},
        {"1.2.3.4.junk", Pack(1, 2, 3, 4)},
        {"1.-1", Pack(1, 65535, 0, 0)},
        {"+1.+2", Pack(1, 2, 0, 0)},
        {"-0.1", Pack(0, 1, 0, 0)},
        {"65535.65535.65535.65535", 0xFFFFFFFFFFFFFFFFull},
        {"00010.0002", Pack(10, 2, 0, 0)},
        {"0.0", 0},
        {"5", 0},
        {"10", 0},
        {"", 0},
        {"1..2", 0},
        {"1.", 0},
        {".1", 0},
        {"1.2a", 0},
        {"1.65536", 0},
        {"1.99999999999999999999", 0},
        {"1. 2", 0},
        {"1.+", 0},
        {"1.-", 0},
        {"1.2.3.", 0},
        {"v1.2", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseVersion(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseVersion, OrdersVersionsNumerically)
{
    const std::pair<std::string, std::string> olderNewer[] = {
        {"1.9", "1.10"}, {"1.2.3", "1.2.3.1"}, {"0.0.0.1", "0.1"}, {"9.65535", "10.0"}, {"2.0.0.1400", "2.1"},
    };
    for (const auto& c : olderNewer)
        EXPECT_LT(ParseVersion(c.first), ParseVersion(c.second)) << c.first << " < " << c.second;
}

// States 0 to 16 map to the names in this order. Downloading covers 4 to 7, installing 9 to 11 and
// uninstalling 12 to 14, so "installer available" (8) belongs to no group. Any value above 16 gets
// the unknown-state name and no group.
TEST(UpdateState, NamesAndGroups)
{
    const std::vector<std::string> names = {
        "unknown",
        "up-to-date",
        "update needed",
        "waiting for other downloads",
        "download in progress",
        "download paused",
        "download interrupted",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "uninstaller start",
        "uninstall in progress",
        "uninstall complete",
        "latest update doesn't support this OS",
        "error",
    };
    for (UpdateState s = 0; s < names.size(); ++s)
    {
        EXPECT_EQ(UpdateStateName(s), names[s]);
        EXPECT_EQ(IsDownloadingState(s), s >= 4 && s <= 7) << s;
        EXPECT_EQ(IsInstallingState(s), s >= 9 && s <= 11) << s;
        EXPECT_EQ(IsUninstallingState(s), s >= 12 && s <= 14) << s;
    }
    for (UpdateState s : {17u, 100u, 0xFFFFFFFFu})
    {
        EXPECT_EQ(UpdateStateName(s), "<error state unknown>");
        EXPECT_FALSE(IsDownloadingState(s) || IsInstallingState(s) || IsUninstallingState(s));
    }
    EXPECT_EQ(STATE_OS_NOT_SUPPORTED, 15u);
    EXPECT_EQ(STATE_ERROR, 16u);
}

// Listed in ascending order: SKU is compared first, then type, byte by byte, so the empty SKU is
// first, uppercase precedes lowercase and bytes above 127 come last.
TEST(ProductKey, OrderedBySkuThenTypeBytewise)
{
    const std::vector<ProductKey> sorted = {
        {"", "soft"},       {"A", "firmware"}, {"A", "soft"},  {"A", "softer"},
        {"AB", "soft"},     {"B", ""},         {"a", "soft"},  {"\xC3\xA9", "soft"},
    };
    for (size_t i = 0; i < sorted.size(); ++i)
        for (size_t j = 0; j < sorted.size(); ++j)
        {
            // Checking every pair both ways shows that < is a strict order matching the list and
            // that == holds only for the same entry.
            EXPECT_EQ(sorted[i] < sorted[j], i < j) << i << " " << j;
            EXPECT_EQ(sorted[i] == sorted[j], i == j) << i << " " << j;
        }
    // The map relies on operator<; assigning to an equal key a second time replaces its value
    // instead of adding an entry.
    std::map<ProductKey, int> products;
    products[{"A", "soft"}] = 1;
    products[{"A", "firmware"}] = 2;
    products[{"A", "soft"}] = 3;
    EXPECT_EQ(products.size(), 2u);
}

TEST(ProductDefinition, DefaultsFromKeyNameVersionAndTarget)
{
    const ProductDefinition d(ProductKey("SKU1", "soft"), "Name", "0.0", "/target");
    EXPECT_EQ(d.Key(), ProductKey("SKU1", "soft"));
    EXPECT_EQ(d.name, "Name");
    EXPECT_EQ(d.localVersion, "0.0");
    EXPECT_EQ(d.targetDirectory, "/target");
    EXPECT_TRUE(d.uninstallerPaths.empty());
    EXPECT_FALSE(d.uninstallerFound);
    EXPECT_EQ(d.uninstallerMinVersion, "");
    EXPECT_EQ(d.uninstallerIndex, 0u);
    EXPECT_TRUE(d.getResources);
    EXPECT_TRUE(d.properties.empty());
    EXPECT_EQ(d.prefsPath, "");

    ProductInfo info(d);
    info.latestVersion = "2.0";
    // Definition() returns the definition part by reference: replacing it changes the name but
    // keeps description fields such as latestVersion, and the original info is unaffected by
    // changes to the copy.
    ProductInfo copy = info;
    copy.Definition() = ProductDefinition(ProductKey("SKU1", "soft"), "Other", "1.0", "");
    EXPECT_EQ(copy.latestVersion, "2.0"); // overwriting the definition keeps the description
    EXPECT_EQ(copy.name, "Other");
    EXPECT_EQ(info.name, "Name");
}

// FindUninstaller records the index of the first path that exists, whether file or folder. Empty
// paths and paths under a file count as missing. When a minimum version is set, the local version
// must parse to at least that value, so "1.9" fails against "2.0", "2.0" passes and
// "not_installed" (parsing to 0) fails. An unparseable minimum such as "junk" parses to 0 and lets
// any version pass.
TEST(ProductDefinition, FindUninstaller)
{
    ScratchFolder scratch;
    std::ofstream(scratch / "uninstall.sh") << "#!/bin/sh\n";
    boost::filesystem::create_directories(scratch / "UninstallFolder");
    const std::string file = scratch / "uninstall.sh";
    const std::string folder = scratch / "UninstallFolder";
    const std::string missing = scratch / "missing.sh";
    const std::string underFile = file + "/inside";

    struct Case
    {
        std::vector<std::string> paths;
        std::string minVersion;
        std::string localVersion;
        bool found;
        uint64_t index;
    };
    const Case cases[] = {
        {{}, "", "1.0", false, 0},
        {{missing, file}, "", "1.0", true, 1},
        {{file, missing}, "", "1.0", true, 0},
        {{missing, underFile, folder}, "", "1.0", true, 2},
        {{missing, missing}, "", "1.0", false, 0},
        {{"", file}, "", "1.0", true, 1},
        {{file}, "2.0", "1.9", false, 0},
        {{file}, "2.0", "2.0", true, 0},
        {{missing, file}, "2.0", "2.0.0.1", true, 1},
        {{file}, "2.0", "not_installed", false, 0},
        {{file}, "junk", "1.0", true, 0},
    };
    for (const Case& c : cases)
    {
        ProductDefinition d(ProductKey("S", "soft"), "", c.localVersion, "");
        d.uninstallerPaths = c.paths;
        d.uninstallerMinVersion = c.minVersion;
        // Preset to the opposite result and an index of 7, so each case proves that both fields
        // are written, including index 0 when nothing is found.
        d.uninstallerFound = !c.found;
        d.uninstallerIndex = 7;
        d.FindUninstaller();
        EXPECT_EQ(d.uninstallerFound, c.found) << c.paths.size() << " " << c.minVersion << " " << c.localVersion;
        EXPECT_EQ(d.uninstallerIndex, c.index) << c.paths.size() << " " << c.minVersion << " " << c.localVersion;
    }
}

TEST(ProductDefinition, FindUninstallerRaisesOtherFileSystemErrors)
{
    ProductDefinition d(ProductKey("S", "soft"), "", "1.0", "");
    d.uninstallerPaths = {"/tmp/" + std::string(300, 'n')}; // name too long
    // A name too long for the file system raises filesystem_error instead of counting as a missing
    // path.
    EXPECT_THROW(d.FindUninstaller(), boost::filesystem::filesystem_error);
}
