/*
 * Tests ReadProductDescription, which fills a ProductInfo from a parsed JSON description, along
 * with WriteReleaseNotes, stlutils::join, BuildResourcesUrl and AffinityHeaderName. Fixtures are
 * read from the resources data folder under TEST_SOURCE_DIR, and MakeProduct builds a "soft"
 * product with a given SKU and local name. The ReleaseNotesFolder fixture points the Resources
 * singleton at a fresh "res dir" folder, whose space exercises URL encoding, and clears it
 * afterwards. Release-notes pages then land in its "temp" subfolder as "<type>_<sku>.html".
 * StyleBlock is the exact text every written page starts with, followed by two newlines and the
 * converted notes.
 */
#include "ProductDescription.h"
#include "ResourcesRequest.h"
#include "Resources.h"

#include <Poco/URI.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <list>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using namespace Korvane::UpdateManager;

namespace
{
const std::string DataDir = std::string(TEST_SOURCE_DIR) + "/resources/data/";

// read_json throws on a missing or malformed fixture, which fails the calling test.
pt::ptree LoadFixture(const std::string& name)
{
    pt::ptree tree;
    pt::read_json(DataDir + name, tree);
    return tree;
}

pt::ptree ParseJson(const std::string& text)
{
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_json(in, tree);
    return tree;
}

// Binary mode and rdbuf copy the page byte for byte, so the comparisons see exactly what was
// written.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Local version "0.0" and an empty target directory; type is always "soft", which is why pages are
// named "soft_<sku>.html".
ProductInfo MakeProduct(const std::string& sku = "KV-AMP-001", const std::string& name = "")
{
    ProductDefinition definition(ProductKey(sku, "soft"), name, "0.0", "");
    return ProductInfo(definition);
}

const std::string StyleBlock = "<style type=\"text/css\"> \n"
                               "h1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } \n"
                               "li{font-size:18px;} \n"
                               "h3{font-size:20px;}\n"
                               "html{background-color:#f7f7f7;}\n"
                               "p{font-size:18px;}\n"
                               "</style>";

// A temporary folder used as the resources folder ("<scratch>/res dir/"), restored afterwards.
class ReleaseNotesFolder : public ::testing::Test
{
protected:
    // The folder is passed with a trailing slash; the relative-folder test passes "res dir/" the
    // same way.
    void SetUp() override
    {
        scratch = fs::temp_directory_path() / fs::unique_path("korvane-resources-%%%%-%%%%");
        resources = scratch / "res dir";
        fs::create_directories(resources);
        Korvane::Resources::GetInstance()->SetResourcesFolder(resources.string() + "/");
    }
    // The singleton is reset before the folder is deleted, so a later test cannot write into a
    // removed path.
    void TearDown() override
    {
        Korvane::Resources::GetInstance()->SetResourcesFolder("");
        boost::system::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
    fs::path TempFolder() const { return resources / "temp"; }

    fs::path scratch;
    fs::path resources;
};
} // namespace

TEST(ProductDescription, FullObjectFillsEveryField)
{
    ProductInfo info = MakeProduct();
    ASSERT_TRUE(ReadProductDescription(info, LoadFixture("description_full.json")));

    EXPECT_EQ(info.serverSku, "KV-AMP-001");
    EXPECT_EQ(info.name, "Amp Room");
    EXPECT_EQ(info.permalink, "https://downloads.example.test/amp/AmpRoom-3.2.1.pkg");
    EXPECT_EQ(info.latestVersion, "3.2.1");
    EXPECT_EQ(info.majorVersion, 3);
    EXPECT_EQ(info.productPage, "https://www.example.test/amp");
    EXPECT_EQ(info.faqPage, "https://www.example.test/amp/faq");
    EXPECT_EQ(info.buyPage, "https://shop.example.test/amp");
    EXPECT_EQ(info.productResourcesPage, "https://www.example.test/amp/resources");
    EXPECT_EQ(info.platformMinVersion, "10.12");
    EXPECT_EQ(info.platformMaxVersion, "13.4");
    EXPECT_EQ(info.platformDisplayVersion, "macOS 10.12 - 13");
    // No 64-bit properties are set on the record, so only64Bit stays false here.
    EXPECT_FALSE(info.only64Bit);
    EXPECT_EQ(info.size, 52428800u);
    EXPECT_EQ(info.checksum, "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(info.releaseNotesUrl, "");

    // qvd, empty hash and empty checksum are dropped; the rest keep the answer's order.
    ASSERT_EQ(info.components.size(), 3u);
    EXPECT_EQ(info.components[0].kind, "presets");
    EXPECT_EQ(info.components[0].size, 2048u);
    EXPECT_EQ(info.components[0].hash, "r17");
    EXPECT_EQ(info.components[0].checksum, "92eb5ffee6ae2fec3ad71c777531578f");
    EXPECT_EQ(info.components[0].permalink, "https://downloads.example.test/amp/presets.zip");
    EXPECT_EQ(info.components[1].kind, "manual");
    EXPECT_EQ(info.components[1].size, 4096u);
    EXPECT_EQ(info.components[2].kind, "cabinets");
    EXPECT_EQ(info.components[2].size, 0u);
}

// A second read replaces rather than merges: members missing from the minimal fixture reset to
// empty or zero and the components are cleared. Only the name survives, because it is no longer
// read once the record has one.
TEST(ProductDescription, MinimalObjectUsesDefaultsAndReplacesEarlierDescription)
{
    ProductInfo info = MakeProduct();
    ASSERT_TRUE(ReadProductDescription(info, LoadFixture("description_full.json")));
    ASSERT_TRUE(ReadProductDescription(info, LoadFixture("description_minimal.json")));

    EXPECT_EQ(info.name, "Amp Room"); // kept from the record, no longer read
    EXPECT_EQ(info.latestVersion, "4.0");
    EXPECT_EQ(info.majorVersion, 4);
    // With no product page in the links, productPage takes the fallback link; the malformed cases
    // show that lacking both is an error.
    EXPECT_EQ(info.productPage, "https://www.example.test/fallback");
    EXPECT_EQ(info.faqPage, "");
    EXPECT_EQ(info.buyPage, "");
    EXPECT_EQ(info.productResourcesPage, "");
    EXPECT_EQ(info.platformMinVersion, "");
    EXPECT_EQ(info.platformMaxVersion, "");
    EXPECT_EQ(info.platformDisplayVersion, "");
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.checksum, "");
    EXPECT_TRUE(info.components.empty());
}

// A description is accepted only when the record's SKU matches product_sku or product_id exactly,
// case included. A rejection returns false without throwing and leaves the record untouched.
TEST(ProductDescription, MatchingBySkuOrProductId)
{
    struct Case
    {
        std::string recordSku;
        bool accepted;
    };
    // The fixture's product_sku is KV-AMP-001 and its product_id 4711.
    const std::vector<Case> cases = {{"KV-AMP-001", true}, {"4711", true}, {"KV-AMP-002", false}, {"kv-amp-001", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.recordSku);
        ProductInfo info = MakeProduct(c.recordSku, "Local");
        info.latestVersion = "untouched";
        // A component that exists beforehand must still be there after a rejection.
        info.components.push_back(DescriptionComponent{"p", "c", "h", "k", 1});
        EXPECT_EQ(ReadProductDescription(info, LoadFixture("description_full.json")), c.accepted);
        if (c.accepted)
        {
            EXPECT_EQ(info.serverSku, "KV-AMP-001");
            EXPECT_EQ(info.latestVersion, "3.2.1");
        }
        else
        {
            EXPECT_EQ(info.serverSku, "");
            EXPECT_EQ(info.latestVersion, "untouched");
            EXPECT_EQ(info.components.size(), 1u);
        }
    }
}

TEST(ProductDescription, MalformedObjectsRaise)
{
    using Edit = std::function<void(pt::ptree&)>;
    struct Case
    {
        const char* what;
        std::string localName;
        Edit edit;
        bool raises;
    };
    // Builds an edit that removes key from the top level when parent is empty, or from the named
    // child otherwise.
    const auto erase = [](const std::string& parent, const std::string& key) {
        return [parent, key](pt::ptree& t) { (parent.empty() ? t : t.get_child(parent)).erase(key); };
    };
    // Required: product_sku, permalink and version; a name only when the local name is empty; and
    // a product page or the fallback link, where an empty href counts as absent. The version must
    // start with a number, and each component needs a hash and a size made only of digits.
    const std::vector<Case> cases = {
        {"no product_sku", "Local", erase("", "product_sku"), true},
        {"no permalink", "Local", erase("", "permalink"), true},
        {"no version", "Local", erase("", "version"), true},
        {"no name, local name empty", "", erase("", "name"), true},
        {"no name, local name set", "Local", erase("", "name"), false},
        {"no product page, no fallback", "Local",
         [](pt::ptree& t) {
             t.get_child("links").erase("product_page");
             t.erase("resources_site_link");
         },
         true},
        {"empty product page, no fallback", "Local",
         [](pt::ptree& t) {
             t.put("links.product_page.href", "");
             t.erase("resources_site_link");
         },
         true},
        {"product page set, no fallback", "Local", erase("", "resources_site_link"), false},
        {"version without leading number", "Local", [](pt::ptree& t) { t.put("version", "v3.2"); }, true},
        {"component without hash", "Local",
         [](pt::ptree& t) { t.get_child("components").begin()->second.erase("hash"); }, true},
        {"component without size", "Local",
         [](pt::ptree& t) { t.get_child("components").begin()->second.erase("size"); }, true},
        {"component size with letters", "Local",
         [](pt::ptree& t) { t.get_child("components").begin()->second.put("size", "12ab"); }, true},
        {"component size negative", "Local",
         [](pt::ptree& t) { t.get_child("components").begin()->second.put("size", "-1"); }, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        pt::ptree description = LoadFixture("description_full.json");
        // Each case edits its own fresh copy of the fixture, so edits never accumulate.
        c.edit(description);
        ProductInfo info = MakeProduct("KV-AMP-001", c.localName);
        if (c.raises)
            EXPECT_ANY_THROW(ReadProductDescription(info, description));
        else
            EXPECT_TRUE(ReadProductDescription(info, description));
    }

    // The library's own texts tell which member was missing.
    pt::ptree description = LoadFixture("description_full.json");
    description.erase("permalink");
    ProductInfo info = MakeProduct();
    try
    {
        ReadProductDescription(info, description);
        ADD_FAILURE() << "no error raised";
    }
    catch (const pt::ptree_bad_path& error)
    {
        // The property_tree message names both the failure kind and the missing path.
        EXPECT_NE(std::string(error.what()).find("No such node"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("permalink"), std::string::npos) << error.what();
    }
}

// Size accepts a JSON number or a string of decimal digits that fits in 64 bits. Letters, a sign,
// a leading space, a fraction, an empty string, absence and 2^64 all give 0, and the read still
// succeeds.
TEST(ProductDescription, SizeAndMajorVersionTexts)
{
    struct Case
    {
        std::string sizeJson; // JSON value of "size"; empty: member absent
        uint64_t size;
    };
    const std::vector<Case> sizes = {
        {"1234", 1234},
        {"\"1234\"", 1234},
        {"\"12ab\"", 0},
        {"\"-5\"", 0},
        {"\" 12\"", 0},
        {"1.5", 0},
        {"\"\"", 0},
        {"", 0},
        {"\"18446744073709551615\"", 18446744073709551615ull},
        {"\"18446744073709551616\"", 0},
    };
    for (const Case& c : sizes)
    {
        SCOPED_TRACE(c.sizeJson);
        // The smallest description that passes: the three required members plus the fallback link,
        // with the name coming from MakeProduct.
        std::string json = R"({"product_sku":"S","permalink":"p","version":"1.0","resources_site_link":"r")";
        if (!c.sizeJson.empty())
            json += ",\"size\":" + c.sizeJson;
        json += "}";
        ProductInfo info = MakeProduct("S", "n");
        // Preset to 77 so a result of 0 shows the field was reset, not left alone.
        info.size = 77;
        ASSERT_TRUE(ReadProductDescription(info, ParseJson(json)));
        EXPECT_EQ(info.size, c.size);
    }

    struct VersionCase
    {
        std::string version;
        int major;
    };
    // The major version is the leading integer: leading space is skipped, a sign is honoured, and
    // reading stops at the first non-digit, so "10b.1" gives 10.
    const std::vector<VersionCase> versions = {{"12.0.3", 12}, {"7", 7}, {" 5.1", 5}, {"-2.0", -2}, {"+3.4", 3},
                                               {"10b.1", 10}};
    for (const VersionCase& c : versions)
    {
        SCOPED_TRACE(c.version);
        pt::ptree description = LoadFixture("description_minimal.json");
        description.put("version", c.version);
        ProductInfo info = MakeProduct("KV-AMP-001", "n");
        ASSERT_TRUE(ReadProductDescription(info, description));
        EXPECT_EQ(info.majorVersion, c.major);
    }
}

// only64Bit is true when the "64bit_only" property is "true" or "1", or when "first_64bit_only" is
// at most the latest version. The second rule wins even over "false" (last case), and "yes" counts
// as false. When true, " 64 bit" is appended to the display text, even an empty one, but a text
// that already says 64-bit, as in the fifth case, is left as it is.
TEST(ProductDescription, SixtyFourBitRule)
{
    struct Case
    {
        const char* only;  // "64bit_only" property; nullptr: absent
        const char* first; // "first_64bit_only" property; nullptr: absent
        std::string version;
        std::string display;
        bool only64Bit;
        std::string displayAfter;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, "2.1", "macOS 10.12", false, "macOS 10.12"},
        {nullptr, "2.0", "2.1", "macOS 10.12", true, "macOS 10.12 64 bit"},
        {nullptr, "2.1", "2.1", "macOS 10.12", true, "macOS 10.12 64 bit"},
        {nullptr, "2.0", "1.9", "macOS 10.12", false, "macOS 10.12"},
        {nullptr, "2.0", "2.1", "macOS 10.13 64-bit", true, "macOS 10.13 64-bit"},
        {nullptr, "2.0", "2.1", "", true, " 64 bit"},
        {"true", nullptr, "1.0", "macOS 11", true, "macOS 11 64 bit"},
        {"1", nullptr, "1.0", "macOS 11", true, "macOS 11 64 bit"},
        {"false", "9.0", "1.0", "macOS 11", false, "macOS 11"},
        {"0", nullptr, "1.0", "macOS 11", false, "macOS 11"},
        {"yes", nullptr, "1.0", "macOS 11", false, "macOS 11"},
        {"false", "1.0", "1.0", "macOS 11", true, "macOS 11 64 bit"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.only ? c.only : "-") + " " + (c.first ? c.first : "-") + " " + c.version);
        pt::ptree description = LoadFixture("description_minimal.json");
        description.put("version", c.version);
        description.put("platform_display_version", c.display);
        ProductInfo info = MakeProduct("KV-AMP-001", "n");
        if (c.only)
            info.properties.put("64bit_only", c.only);
        if (c.first)
            info.properties.put("first_64bit_only", c.first);
        // Preset to the opposite of the expected value, so every case proves the field is written.
        info.only64Bit = !c.only64Bit;
        ASSERT_TRUE(ReadProductDescription(info, description));
        EXPECT_EQ(info.only64Bit, c.only64Bit);
        EXPECT_EQ(info.platformDisplayVersion, c.displayAfter);
    }
}

// Object members come out in document order ("b" before "a"), not sorted by key, and size may be a
// string or a number.
TEST(ProductDescription, ComponentsAsObjectAndAbsent)
{
    // "components" given as an object keeps the members' order too.
    pt::ptree description = ParseJson(R"({"product_sku":"S","permalink":"p","version":"1.0",
        "resources_site_link":"r","components":{
          "b":{"checksum":"c1","kind":"zeta","hash":"h1","size":"5","permalink":"u1"},
          "a":{"checksum":"c2","kind":"alpha","hash":"h2","size":6,"permalink":"u2"}}})");
    ProductInfo info = MakeProduct("S", "n");
    ASSERT_TRUE(ReadProductDescription(info, description));
    ASSERT_EQ(info.components.size(), 2u);
    EXPECT_EQ(info.components[0].kind, "zeta");
    EXPECT_EQ(info.components[1].kind, "alpha");
    EXPECT_EQ(info.components[1].size, 6u);
}

TEST_F(ReleaseNotesFolder, PageIsWrittenWithStyleBlockAndStraightQuotes)
{
    pt::ptree description = LoadFixture("description_full.json");
    // U+201C, U+201D, U+2018, U+2019 and a non-quote character (U+00E9) that must survive.
    description.put("release_notes_html",
                    "<h3>New \xE2\x80\x9C" "Amp\xE2\x80\x9D</h3><p>It\xE2\x80\x99s \xE2\x80\x98" "caf\xC3\xA9\xE2\x80\x99</p>");
    ProductInfo info = MakeProduct();
    ASSERT_TRUE(ReadProductDescription(info, description));

    // Named from the type and the server SKU.
    const fs::path page = TempFolder() / "soft_KV-AMP-001.html";
    ASSERT_TRUE(fs::exists(page));
    // Guards the expected page prefix itself, so a changed StyleBlock shows up here rather than as
    // a puzzling page mismatch.
    EXPECT_EQ(StyleBlock.size(), 196u);
    // The four curly quotes become straight ones while the two-byte é passes through unchanged.
    EXPECT_EQ(ReadFile(page), StyleBlock + "\n\n" + "<h3>New \"Amp\"</h3><p>It's 'caf\xC3\xA9'</p>");

    // A percent-encoded file address of the absolute page path: the space of "res dir" is encoded.
    const std::string& url = info.releaseNotesUrl;
    EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
    EXPECT_NE(url.find("/res%20dir/temp/soft_KV-AMP-001.html"), std::string::npos) << url;
    EXPECT_EQ(url.find(' '), std::string::npos) << url;
    std::string decoded;
    Poco::URI::decode(url, decoded);
    EXPECT_EQ(decoded, "file://" + page.string());

    // A later description without notes clears the address; the earlier page is simply left.
    ASSERT_TRUE(ReadProductDescription(info, LoadFixture("description_minimal.json")));
    EXPECT_EQ(info.releaseNotesUrl, "");
}

// A shorter second text must fully replace the longer first one, so the file is truncated on
// rewrite, and the same address is returned.
TEST_F(ReleaseNotesFolder, PageReplacesEarlierContentAndEncodesUnusualCharacters)
{
    const std::string first = WriteReleaseNotes("soft", "SKU", "a much longer first text that must not survive");
    ASSERT_FALSE(first.empty());
    const std::string second = WriteReleaseNotes("soft", "SKU", "short");
    EXPECT_EQ(second, first);
    EXPECT_EQ(ReadFile(TempFolder() / "soft_SKU.html"), StyleBlock + "\n\nshort");

    // Characters URIs forbid and bytes above 127 in the SKU come out as %XX.
    const std::string url = WriteReleaseNotes("soft", "A\xC3\xBC{1}#x", "notes");
    ASSERT_FALSE(url.empty());
    // Braces and bytes above 127 are percent-encoded, while '#' appears in the address unencoded.
    EXPECT_NE(url.find("/soft_A%C3%BC%7B1%7D#x.html"), std::string::npos) << url;
    // On disk the file keeps the SKU's raw bytes.
    EXPECT_TRUE(fs::exists(TempFolder() / "soft_A\xC3\xBC{1}#x.html"));
}

TEST_F(ReleaseNotesFolder, RelativeResourcesFolderGivesAbsoluteAddress)
{
    const fs::path previous = fs::current_path();
    fs::current_path(scratch);
    Korvane::Resources::GetInstance()->SetResourcesFolder("res dir/");
    const std::string url = WriteReleaseNotes("soft", "SKU", "notes");
    fs::current_path(previous);
    std::string decoded;
    Poco::URI::decode(url, decoded);
    EXPECT_EQ(fs::path(decoded.substr(7)), fs::absolute(TempFolder() / "soft_SKU.html"));
}

TEST_F(ReleaseNotesFolder, NoPageWithoutUsableFolderOrText)
{
    // Empty notes: nothing written, no folder made.
    EXPECT_EQ(WriteReleaseNotes("soft", "SKU", ""), "");
    // Empty notes return before any folder is created.
    EXPECT_FALSE(fs::exists(TempFolder()));

    // Empty resources folder (the program's normal case): "temp" has no existing parent.
    Korvane::Resources::GetInstance()->SetResourcesFolder("");
    EXPECT_EQ(WriteReleaseNotes("soft", "SKU", "notes"), "");
    EXPECT_FALSE(fs::exists("temp/soft_SKU.html"));

    // A resources folder whose parent does not exist.
    Korvane::Resources::GetInstance()->SetResourcesFolder((scratch / "missing" / "res").string() + "/");
    EXPECT_EQ(WriteReleaseNotes("soft", "SKU", "notes"), "");
    // Missing parents are not created.
    EXPECT_FALSE(fs::exists(scratch / "missing"));

    // "temp" occupied by a file: the page cannot be opened, which is not an error.
    Korvane::Resources::GetInstance()->SetResourcesFolder(resources.string() + "/");
    std::ofstream(TempFolder().string()) << "x";
    // Here the failure is only reported as an empty address; compare the next test, where making
    // "temp" fails and raises.
    EXPECT_EQ(WriteReleaseNotes("soft", "SKU", "notes"), "");
}

// Creating "temp" under a path that is a file raises filesystem_error instead of returning an
// empty address.
TEST_F(ReleaseNotesFolder, TempFolderThatCannotBeCreatedRaises)
{
    // The "resources folder" exists but is a file: "temp" cannot be made under it.
    const fs::path file = scratch / "plain file";
    std::ofstream(file.string()) << "x";
    Korvane::Resources::GetInstance()->SetResourcesFolder(file.string() + "/");
    EXPECT_THROW(WriteReleaseNotes("soft", "SKU", "notes"), fs::filesystem_error);
}

// Empty, "." or ".." parts, and any part containing '/', '\\' or a NUL byte, are refused before
// anything is written.
TEST_F(ReleaseNotesFolder, UnsafeTypeOrSkuWritesNoPage)
{
    struct Case
    {
        std::string type;
        std::string sku;
    };
    const std::vector<Case> cases = {
        {"soft", "../../escape"}, {"soft", "a/b"},   {"../x", "SKU"}, {"soft", ".."}, {"..", "SKU"},
        {"soft", "."},           {".", "SKU"},      {"soft", ""},    {"", "SKU"},    {"soft", "a\\b"},
        {"soft", std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type + "|" + c.sku);
        EXPECT_EQ(WriteReleaseNotes(c.type, c.sku, "<p>notes</p>"), "");
    }
    // Nothing was written anywhere under the scratch folder.
    for (fs::recursive_directory_iterator it(scratch), end; it != end; ++it)
        EXPECT_TRUE(fs::is_directory(it->path())) << it->path();

    // The reader treats it like any page that cannot be written.
    pt::ptree description = LoadFixture("description_full.json");
    description.put("release_notes_html", "<p>notes</p>");
    ProductInfo info = MakeProduct("KV-AMP-001", "n");
    // The reader still accepts the description; only the release-notes address stays empty.
    info.type = "..";
    ASSERT_TRUE(ReadProductDescription(info, description));
    EXPECT_EQ(info.releaseNotesUrl, "");
}

// Invalid UTF-8 raises std::range_error, and it does so before any page file exists.
TEST_F(ReleaseNotesFolder, InvalidUtf8Raises)
{
    const std::vector<std::string> texts = {
        "bad \x80 continuation", "overlong \xC0\xAF", "surrogate \xED\xA0\x80", "truncated \xE2\x80",
        "above max \xF4\x90\x80\x80", "lead \xFF",
    };
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(text);
        EXPECT_THROW(WriteReleaseNotes("soft", "SKU", text), std::range_error);
    }
    EXPECT_FALSE(fs::exists(TempFolder() / "soft_SKU.html"));

    // Every valid encoding length passes unchanged: U+007F, U+07FF, U+FFFD, U+10FFFF.
    const std::string valid = "\x7F\xDF\xBF\xEF\xBF\xBD\xF4\x8F\xBF\xBF";
    ASSERT_FALSE(WriteReleaseNotes("soft", "SKU", valid).empty());
    EXPECT_EQ(ReadFile(TempFolder() / "soft_SKU.html"), StyleBlock + "\n\n" + valid);
}

// Each 21-byte piece loses 4 bytes, since its two 3-byte quotes become one byte each and é is
// kept. The loop stops at 199729 pieces (4194309 bytes), so the page is 196 + 2 + 199729 × 17
// bytes.
TEST_F(ReleaseNotesFolder, MegabytesOfNotes)
{
    std::string notes;
    const std::string piece = "<p>\xE2\x80\x9Cline\xE2\x80\x9D \xC3\xA9</p>\n";
    while (notes.size() < 4 * 1024 * 1024)
        notes += piece;
    ASSERT_FALSE(WriteReleaseNotes("soft", "BIG", notes).empty());
    const std::string written = ReadFile(TempFolder() / "soft_BIG.html");
    const size_t pieces = notes.size() / piece.size();
    EXPECT_EQ(written.size(), StyleBlock.size() + 2 + pieces * (piece.size() - 4));
    // No three-byte curly quote remains anywhere in the page.
    EXPECT_EQ(written.find("\xE2\x80"), std::string::npos);
}

// An empty range gives "", separators go only between items, and empty items are still separated.
TEST(StlUtilsJoin, JoinsInOrderWithSeparator)
{
    struct Case
    {
        std::vector<std::string> items;
        std::string separator;
        std::string joined;
    };
    const std::vector<Case> cases = {
        {{}, ";", ""},
        {{"A"}, ";", "A"},
        {{"A", "B", "C"}, ";", "A;B;C"},
        {{"", ""}, ";", ";"},
        {{"x", "y"}, "", "xy"},
        {{"x", "y"}, ", ", "x, y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stlutils::join(c.items.begin(), c.items.end(), c.separator), c.joined);

    // Non-random-access ranges work too, including single-pass ones.
    const std::list<std::string> list = {"a", "b"};
    // The list case covers iterators without random access, and the istream case covers a range
    // that can be read only once.
    EXPECT_EQ(stlutils::join(list.begin(), list.end(), "-"), "a-b");
    std::istringstream words("one two three");
    EXPECT_EQ(stlutils::join(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>(), "+"),
              "one+two+three");

    const std::vector<std::string> items = {"A", "B"};
    try
    {
        // Passing the range reversed raises invalid_argument with this exact text.
        stlutils::join(items.end(), items.begin(), ";");
        ADD_FAILURE() << "no error raised";
    }
    catch (const std::invalid_argument& error)
    {
        EXPECT_STREQ(error.what(), "stlutils::join : end must be reachable from begin");
    }
}

// The address is the server, then "/api/resources/", type, SKUs joined with ';', platform and
// release, separated by '/'. Nothing is encoded (the space stays), no scheme is added, and an
// empty SKU list leaves an empty segment.
TEST(ResourcesUrl, BuiltFromServerTypeSkusPlatformAndRelease)
{
    EXPECT_EQ(BuildResourcesUrl("http://127.0.0.1:8181", "soft", {"A", "B"}, "mac", "latest"),
              "http://127.0.0.1:8181/api/resources/soft/A;B/mac/latest");
    EXPECT_EQ(BuildResourcesUrl("updates.example.test", "soft", {"KV 1"}, "mac", "latest"),
              "updates.example.test/api/resources/soft/KV 1/mac/latest");
    EXPECT_EQ(BuildResourcesUrl("https://h:1", "plugin", {"A", "B", "C"}, "win", "beta"),
              "https://h:1/api/resources/plugin/A;B;C/win/beta");
    EXPECT_EQ(BuildResourcesUrl("s", "t", {}, "mac", "latest"), "s/api/resources/t//mac/latest");
}

TEST(ResourcesUrl, AffinityHeaderNameIsTheConfiguredTwelveCharacters)
{
    // The name must equal the configured UPDATER_AFFINITY_HEADER and be 12 characters long.
    const std::string name = AffinityHeaderName();
    EXPECT_EQ(name, UPDATER_AFFINITY_HEADER);
    EXPECT_EQ(name.size(), 12u);
}
