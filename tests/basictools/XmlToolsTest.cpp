/*
 * Tests the XML and property-list helpers by writing each input into a Scratch folder and checking
 * the results. They cover ParseXmlFile's boolean result and exception text, PlistFile's dictionary
 * and key lookups, BundleVersion's normalised string and SplitTokens' token lists. ParseError
 * turns a failed parse into its exception text, so cases can match the text's shape with a regex.
 * The later tests feed in deep nesting, huge junk and huge values. They expect such files either
 * to yield no dictionary or to be read whole, never to crash.
 */
#include "CException.h"
#include "TestFiles.h"
#include "xml_tools.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

using Korvane::BundleVersion;
using Korvane::CException;
using Korvane::ParseXmlFile;
using Korvane::PlistFile;
using Korvane::SplitTokens;

namespace
{
// Concatenates times copies of piece after a single reservation, so Repeat("<a>", 3) gives
// "<a><a><a>" and a zero count gives an empty string.
std::string Repeat(const std::string& piece, size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Wraps dictBody in the XML declaration, the plist DOCTYPE and a top-level plist/dict pair, so
// cases only supply the key and value elements.
std::string Plist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "\n</dict>\n</plist>\n";
}

// The exception text of parsing path, or "" when it parsed or returned false.
std::string ParseError(const std::string& path)
{
    // A fresh document and buffer on every call, so no state carries over from one parse to the
    // next.
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    try
    {
        ParseXmlFile(path, document, buffer);
    }
    catch (const CException& e)
    {
        // Only CException is caught; any other exception type escapes and fails the calling test.
        return e.what();
    }
    return "";
}
} // namespace

TEST(CException, TextCarriesSourceLocation)
{
    struct Case
    {
        std::string message, source;
        int line;
        std::string text;
    };
    // The cases show what() is the message followed directly by (source:line) with no separator,
    // and that an empty message leaves only the parenthesised location.
    const Case cases[] = {
        {"bad", "x", 7, "bad(x:7)"},
        {"", "basictools/xml_tools", 0, "(basictools/xml_tools:0)"},
        {"Scanner definition file: Unknown macro m", "updatemanager/src/scanner/Scanner", 180,
         "Scanner definition file: Unknown macro m(updatemanager/src/scanner/Scanner:180)"},
    };
    for (const Case& c : cases)
    {
        try
        {
            // Caught through std::exception, so each case also requires CException to be catchable
            // and readable through that base.
            throw CException(c.message, c.source, c.line);
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(ParseXmlFile, FalseForMissingEmptyOrUnreadableFiles)
{
    BasicToolsTest::Scratch scratch;
    // A folder named like a plist file, which must fail to open as a file just as a missing path
    // does.
    boost::filesystem::create_directories(scratch.Path("folder.plist"));
    // Missing, zero-byte, breaks-only and directory paths must all give false rather than throw.
    const std::string paths[] = {
        scratch.Path("missing.xml"),
        scratch.Write("empty.xml", ""),
        scratch.Write("breaks.xml", "\n\n\n"),
        scratch.Path("folder.plist"),
    };
    for (const std::string& path : paths)
    {
        rapidxml::xml_document<char> document;
        std::vector<char> buffer;
        EXPECT_FALSE(ParseXmlFile(path, document, buffer)) << path;
    }
}

TEST(ParseXmlFile, LinesAreJoinedWithoutBreaks)
{
    BasicToolsTest::Scratch scratch;
    // The test expects "first\nsecond" to read back as "firstsecond", so line breaks in the file
    // are dropped before parsing.
    const std::string path = scratch.Write("joined.xml", "<root>\n<v>first\nsecond</v>\n</root>\n");
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    ASSERT_TRUE(ParseXmlFile(path, document, buffer));
    rapidxml::xml_node<char>* v = document.first_node("root")->first_node("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v->value()), "firstsecond");
}

TEST(ParseXmlFile, MalformedXmlRaisesLocatedException)
{
    struct Case
    {
        std::string content;
        std::string location;
    };
    // location is the text reported after "at location: ", the rest of the input from the failing
    // point. In "<bad attr=1>" the unquoted value gives "1>", and in the a/b/c case the failure is
    // at b's unquoted value. The 150-x case shows the location is cut to 100 characters, and an
    // unclosed element at the end of the input gives an empty location.
    const Case cases[] = {
        {"just some text", "just some text"},
        {"<root>\n<bad attr=1></bad>\n</root>", "1>"},
        {"<r><x a='1' b=2 c=3>tail</x></r>", "2 c=3>"},
        {"<a b=" + std::string(150, 'x'), std::string(100, 'x')},
        {"<root>\n<child>", ""},
    };
    BasicToolsTest::Scratch scratch;
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string path = scratch.Write("bad" + std::to_string(index++) + ".xml", c.content);
        const std::string text = ParseError(path);
        // The expected text is built with the path regex-escaped, each metacharacter prefixed by a
        // backslash via $&. The message is matched lazily, and the location is captured up to the
        // trailing (basictools/xml_tools:N) tag.
        const std::regex shape("Failed to parse file: " + std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                           R"(\$&)") +
                               "\nwith message: \"[\\s\\S]+?\"\nat location: ([\\s\\S]*)\\(basictools/xml_tools:[0-9]+\\)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
        EXPECT_EQ(m[1].str(), c.location) << c.content;
    }
}

TEST(PlistFile, Lookups)
{
    BasicToolsTest::Scratch scratch;
    // The keys cover entity decoding, an empty string, a non-string value, a nested dict, a
    // duplicated key and a trailing key with no value element.
    const std::string path = scratch.Write("Info.plist", Plist("  <key>CFBundleName</key>\n"
                                                               "  <string>Amp &amp; Co</string>\n"
                                                               "  <key>Empty</key>\n  <string></string>\n"
                                                               "  <key>Count</key>\n  <integer>5</integer>\n"
                                                               "  <key>Nested</key>\n"
                                                               "  <dict><key>Inner</key><string>deep</string></dict>\n"
                                                               "  <key>Twice</key><string>first</string>\n"
                                                               "  <key>Twice</key><string>second</string>\n"
                                                               "  <key>Last</key>"));
    PlistFile plist(path);
    ASSERT_NE(plist.Dictionary(), nullptr);
    struct Case
    {
        std::string key;
        const char* valueElement; // name of the found node, or null when none
        std::string text;
    };
    // FindValue returns the element after the first matching key, at the top level only, so Inner
    // is not found and the duplicated Twice gives first. Keys match case-sensitively, and a key
    // with nothing after it gives null. GetString returns text only for string elements and
    // otherwise returns the default.
    const Case cases[] = {
        {"CFBundleName", "string", "Amp & Co"},
        {"Empty", "string", ""},
        {"Count", "integer", "default"},
        {"Nested", "dict", "default"},
        {"Twice", "string", "first"},
        {"Inner", nullptr, "default"},
        {"Last", nullptr, "default"},
        {"cfbundlename", nullptr, "default"},
        {"Missing", nullptr, "default"},
    };
    for (const Case& c : cases)
    {
        rapidxml::xml_node<char>* node = plist.FindValue(c.key);
        if (c.valueElement == nullptr)
            EXPECT_EQ(node, nullptr) << c.key;
        else
        {
            ASSERT_NE(node, nullptr) << c.key;
            EXPECT_EQ(std::string(node->name()), c.valueElement);
        }
        EXPECT_EQ(plist.GetString(c.key, "default"), c.text) << c.key;
    }
}

TEST(PlistFile, DictionaryOnlyUnderTopLevelPlist)
{
    struct Case
    {
        std::string content;
        bool hasDictionary;
    };
    // A dictionary is expected only when the document has a top-level element named exactly plist
    // with a dict child. The name is case-sensitive, plist may follow other top-level siblings,
    // and dict may follow other children. Nesting plist inside another element, unclosed input or
    // non-XML gives none.
    const Case cases[] = {
        {Plist("<key>a</key><string>b</string>"), true},
        {"<plist><array/></plist>", false},
        {"<plistx><dict/></plistx>", false},
        {"<PLIST><dict/></PLIST>", false},
        {"<other/><plist><dict/></plist>", true},
        {"<outer><plist><dict/></plist></outer>", false},
        {"<plist><array/><dict/></plist>", true},
        {"<plist><dict>", false},
        {"not xml", false},
    };
    BasicToolsTest::Scratch scratch;
    int index = 0;
    for (const Case& c : cases)
    {
        PlistFile plist(scratch.Write("p" + std::to_string(index++) + ".plist", c.content));
        EXPECT_EQ(plist.Dictionary() != nullptr, c.hasDictionary) << c.content;
        // Only the first case holds key a, so only it should return "b"; every other case must
        // fall back to the default.
        EXPECT_EQ(plist.GetString("a", "dflt"), c.hasDictionary && c.content.find("<key>a</key>") != std::string::npos
                                                    ? "b"
                                                    : "dflt");
    }
    // A missing file still constructs, and both lookups then give null.
    PlistFile missing(scratch.Path("none.plist"));
    EXPECT_EQ(missing.Dictionary(), nullptr);
    EXPECT_EQ(missing.FindValue("a"), nullptr);
}

TEST(BundleVersion, Normalisation)
{
    struct Case
    {
        std::string keys;
        std::string expected;
    };
    auto version = [](const std::string& v) { return "<key>CFBundleVersion</key><string>" + v + "</string>"; };
    auto shortVersion = [](const std::string& v) {
        return "<key>CFBundleShortVersionString</key><string>" + v + "</string>";
    };
    // The cases show the rules. A CFBundleVersion must yield at least three numeric parts and
    // keeps at most four. Leading zeros, empty parts and stray non-digit characters are dropped,
    // and an overflowing part gives "". CFBundleShortVersionString is used only when
    // CFBundleVersion is missing, empty or not a string, so "1.2" gives "" even beside a valid
    // short version.
    const Case cases[] = {
        {version("2.10.03"), "2.10.3"},
        {version("1.2.3b"), "1.2.3"},
        {version("1.2.3.4.5"), "1.2.3.4"},
        {version("1.2.3.x"), "1.2.3"},
        {version("1.2"), ""},
        {version("1.x.3"), ""},
        {version(" 1. +2.3"), "1.2.3"},
        {version("..1..2..3.."), "1.2.3"},
        {version("99999999999999999999999.1.1"), ""},
        {version("1.2.3") + shortVersion("9.9.9"), "1.2.3"},
        {version("1.2") + shortVersion("3.4.5"), ""},
        {version("") + shortVersion("7.8.9"), "7.8.9"},
        {"<key>CFBundleVersion</key><integer>5</integer>" + shortVersion("4.5.6"), "4.5.6"},
        {shortVersion("6.0.1.22"), "6.0.1.22"},
        {"<key>CFBundleName</key><string>x</string>", ""},
    };
    BasicToolsTest::Scratch scratch;
    int index = 0;
    for (const Case& c : cases)
    {
        PlistFile plist(scratch.Write("v" + std::to_string(index++) + ".plist", Plist(c.keys)));
        ASSERT_NE(plist.Dictionary(), nullptr);
        EXPECT_EQ(BundleVersion(plist), c.expected) << c.keys;
    }
    // An unreadable plist also normalises to an empty version.
    PlistFile missing(scratch.Path("none.plist"));
    EXPECT_EQ(BundleVersion(missing), "");
}

TEST(SplitTokens, MaximalRunsWithoutEmptyTokens)
{
    struct Case
    {
        std::string text, separators;
        std::vector<std::string> tokens;
    };
    // Tokens are maximal runs of non-separator characters. Leading, trailing and repeated
    // separators produce no empty tokens, and an empty separator set returns the whole text as one
    // token.
    const Case cases[] = {
        {"a;b;c", ";", {"a", "b", "c"}},
        {";;a;;b;;", ";", {"a", "b"}},
        {";;;", ";", {}},
        {"", ";", {}},
        {"abc", ";", {"abc"}},
        {"1.2-3 4", ".- ", {"1", "2", "3", "4"}},
        {"a;b", "", {"a;b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitTokens(c.text, c.separators), c.tokens) << c.text;
}

// Hostile property lists end in "no dictionary" (or the located exception), never a crash.
TEST(PlistFile, DeepNestingIsRejectedBeforeParsing)
{
    // Each document nests 100000 elements. In the later ones a "</a>" sits inside an attribute
    // value, comment, CDATA section or processing instruction, where in XML it closes nothing.
    const size_t depth = 100000;
    const std::vector<std::string> documents = {
        Repeat("<a>", depth),
        Repeat("<a>", depth) + Repeat("</a>", depth),
        Repeat("<a x=\"/>\">", depth),
        Repeat("<a y='</a>'>", depth),
        Repeat("<a><!-- </a> -->", depth),
        Repeat("<a><![CDATA[</a>]]>", depth),
        Repeat("<a><?pi </a> ?>", depth),
        "<plist><dict>" + Repeat("<key>k</key><dict>", depth),
    };
    BasicToolsTest::Scratch scratch;
    int index = 0;
    for (const std::string& content : documents)
    {
        const std::string path = scratch.Write("deep" + std::to_string(index++) + ".plist", content);
        const std::string error = ParseError(path);
        // rfind with position 0 only matches at the start, so this checks that the text begins
        // with the prefix and the path.
        EXPECT_EQ(error.rfind("Failed to parse file: " + path, 0), 0u) << content.substr(0, 40);
        EXPECT_NE(error.find("\nat location: <"), std::string::npos) << content.substr(0, 40);
        PlistFile plist(path);
        EXPECT_EQ(plist.Dictionary(), nullptr);
    }
}

TEST(PlistFile, RealisticNestingAndManySiblingsStillParse)
{
    BasicToolsTest::Scratch scratch;
    // 200 levels and 100000 sibling pairs must still parse, so any limit applies to depth above
    // 200 rather than to the number of elements.
    const size_t depth = 200;
    const std::string nested = "<key>Nested</key>" + Repeat("<dict><key>k</key>", depth) + "<string>x</string>" +
                               Repeat("</dict>", depth);
    const std::string siblings = Repeat("<key>flag</key><true/>", 100000);
    PlistFile plist(scratch.Write("ok.plist", Plist(nested + siblings + "<key>CFBundleVersion</key><string>3.2.1</string>")));
    ASSERT_NE(plist.Dictionary(), nullptr);
    EXPECT_EQ(BundleVersion(plist), "3.2.1");
    EXPECT_STREQ(plist.FindValue("Nested")->name(), "dict");
}

TEST(PlistFile, HugeJunkAndEmptyFilesGiveNoDictionary)
{
    BasicToolsTest::Scratch scratch;
    // A fixed seed gives the same junk bytes on every run.
    std::mt19937 random(12345);
    std::string binary(2 * 1024 * 1024, '\0');
    for (char& c : binary)
        c = static_cast<char>(random() & 0xFF);
    // A plausible header whose CFBundleVersion string is never closed, followed by 2 MiB of random
    // bytes.
    std::string binaryAfterHeader = "<plist><dict><key>CFBundleVersion</key><string>" + binary;

    const std::vector<std::string> junk = {
        binary,
        binaryAfterHeader,
        std::string(4 * 1024 * 1024, '<'),
        std::string(4 * 1024 * 1024, '>'),
        Repeat("<a b=\"", 500000),
        "",
    };
    int index = 0;
    for (const std::string& content : junk)
    {
        const std::string path = scratch.Write("junk" + std::to_string(index++) + ".plist", content);
        PlistFile plist(path);
        // index has already been incremented, so the failure message shows the case's position
        // plus one.
        EXPECT_EQ(plist.Dictionary(), nullptr) << index;
        EXPECT_EQ(plist.GetString("CFBundleVersion", "none"), "none");
        EXPECT_EQ(BundleVersion(plist), "");
    }
    // A directory named like a plist must also give no dictionary.
    boost::filesystem::create_directories(scratch.Path("Folder.plist"));
    PlistFile folder(scratch.Path("Folder.plist"));
    EXPECT_EQ(folder.Dictionary(), nullptr);
}

TEST(PlistFile, HugeValueIsReadWhole)
{
    BasicToolsTest::Scratch scratch;
    // A 6 MiB value must come back unchanged through GetString, so long text is not truncated
    // anywhere on the way.
    const std::string big(6 * 1024 * 1024, 'v');
    PlistFile plist(scratch.Write("big.plist", Plist("<key>Big</key><string>" + big + "</string>")));
    ASSERT_NE(plist.Dictionary(), nullptr);
    EXPECT_EQ(plist.GetString("Big", ""), big);
}
