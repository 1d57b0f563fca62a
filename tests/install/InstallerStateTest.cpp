// The installer record: components, the component predicate, the confirm file and the state
// refresh.
#include "InstallTestSupport.h"
#include "Installer.h"

#include <gtest/gtest.h>

using namespace Korvane::UpdateManager;
using InstallTest::ReadFile;
using InstallTest::WriteFile;
namespace fs = boost::filesystem;

namespace
{
// MD5 of "abc" (RFC 1321 test suite).
const char* const AbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

// Checks the state AddComponent gives each component from its URL, path and two version strings.
TEST(InstallerComponents, AddComponentDecidesTheComponentState)
{
    struct Case
    {
        const char* url;
        const char* path;
        const char* local;
        const char* latest;
        UpdateState expected;
    };
    // The rules shown are these. Equal versions give up to date, even with an empty URL and path.
    // Differing versions give update needed when both URL and path are set, and unknown when
    // either is empty. "1.0" and "1.0.0" differ as text, so they count as an update.
    const Case cases[] = {
        {"", "", "1.0", "1.0", STATE_UP_TO_DATE},
        {"http://h/c.zip", "/tmp/c.zip", "1.0", "1.0", STATE_UP_TO_DATE},
        {"http://h/c.zip", "/tmp/c.zip", "1.0", "2.0", STATE_UPDATE_NEEDED},
        {"http://h/c.zip", "", "1.0", "2.0", STATE_UNKNOWN},
        {"", "/tmp/c.zip", "1.0", "2.0", STATE_UNKNOWN},
        // Compared as text, not as versions.
        {"http://h/c.zip", "/tmp/c.zip", "1.0", "1.0.0", STATE_UPDATE_NEEDED},
    };
    // One installer collects all six components, and they must come back in the order they were
    // added.
    Installer installer;
    for (const Case& c : cases)
        installer.AddComponent(c.url, c.path, c.local, c.latest);
    ASSERT_EQ(installer.Components().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        const InstallerComponent& component = installer.Components()[i];
        EXPECT_EQ(component.state, cases[i].expected);
        EXPECT_EQ(component.url, cases[i].url);
        EXPECT_EQ(component.path, cases[i].path);
        EXPECT_EQ(component.localVersion, cases[i].local);
        EXPECT_EQ(component.latestVersion, cases[i].latest);
    }
}

// UsesComponents is true only for a silent installer that has components, where at least one is
// not awaiting (update needed or installer available count as awaiting) and no URL is empty.
TEST(InstallerComponents, UsesComponentsOnlyWhenSilentPartlyCurrentAndAllUrlsPresent)
{
    struct Case
    {
        const char* name;
        bool silent;
        std::vector<std::pair<std::string, UpdateState>> components; // url, state
        bool expected;
        bool logsEmptyUrl;
    };
    // "empty url, all awaiting" still logs, so the empty-URL check happens even when every
    // component is awaiting. "empty url, not silent" does not log, so a non-silent installer is
    // refused before URLs are looked at.
    const Case cases[] = {
        {"not silent", false, {{"u1", STATE_UP_TO_DATE}, {"u2", STATE_UPDATE_NEEDED}}, false, false},
        {"no components", true, {}, false, false},
        {"all awaiting", true, {{"u1", STATE_UPDATE_NEEDED}, {"u2", STATE_INSTALLER_AVAILABLE}}, false, false},
        {"one current", true, {{"u1", STATE_UP_TO_DATE}, {"u2", STATE_UPDATE_NEEDED}}, true, false},
        {"one unknown", true, {{"u1", STATE_UNKNOWN}, {"u2", STATE_INSTALLER_AVAILABLE}}, true, false},
        {"empty url", true, {{"u1", STATE_UP_TO_DATE}, {"", STATE_UPDATE_NEEDED}}, false, true},
        {"empty url, all awaiting", true, {{"", STATE_UPDATE_NEEDED}}, false, true},
        {"empty url, not silent", false, {{"", STATE_UP_TO_DATE}}, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installer installer;
        installer.SetSilent(c.silent);
        for (const auto& component : c.components)
        {
            // Components() returns a changeable reference, so the state AddComponent worked out is
            // overwritten directly.
            installer.AddComponent(component.first, "/tmp/x", "1", "2");
            installer.Components().back().state = component.second;
        }
        TestSupport::LogCapture log;
        EXPECT_EQ(installer.UsesComponents(), c.expected);
        EXPECT_EQ(log.Contains("Some of the components have empty download URL"), c.logsEmptyUrl);
    }
}

TEST(InstallerRecord, CopyKeepsEveryField)
{
    Installer original;
    original.SetDownload("http://h/p.pkg", "/tmp/p.pkg");
    original.SetSilent(true);
    original.SetState(STATE_INSTALLER_AVAILABLE);
    original.SetLaunchArguments("--relaunch");
    original.SetTargetDirectory("/Applications");
    original.AddComponent("http://h/c.zip", "/tmp/c.zip", "1", "2");

    // Both the copy constructor and copy assignment are checked, including the components list.
    Installer copy(original);
    Installer assigned;
    assigned = original;
    for (const Installer* installer : {&copy, &assigned})
    {
        EXPECT_EQ(installer->GetDownloadUrl(), "http://h/p.pkg");
        EXPECT_EQ(installer->GetInstallerPath(), "/tmp/p.pkg");
        EXPECT_TRUE(installer->IsSilent());
        EXPECT_EQ(installer->GetState(), STATE_INSTALLER_AVAILABLE);
        EXPECT_EQ(installer->GetLaunchArguments(), "--relaunch");
        EXPECT_EQ(installer->GetTargetDirectory(), "/Applications");
        ASSERT_EQ(installer->Components().size(), 1u);
        EXPECT_EQ(installer->Components()[0].path, "/tmp/c.zip");
    }
}

TEST(QuotedPathTest, QuotesAndEscapesWithAmpersand)
{
    EXPECT_EQ(QuotedPath("/tmp/a b"), "\"/tmp/a b\"");
    // Each double quote and each ampersand gets an ampersand in front, and the whole path is put
    // in double quotes. For example, a"b&c becomes "a&"b&&c".
    EXPECT_EQ(QuotedPath("/tmp/a\"b&c"), "\"/tmp/a&\"b&&c\"");
    EXPECT_EQ(QuotedPath(""), "\"\"");
}

class ConfirmFileTest : public ::testing::Test
{
protected:
    TestSupport::ScratchDir scratch;
};

TEST_F(ConfirmFileTest, WritesTheDocumentByteForByte)
{
    struct Case
    {
        const char* name;
        const char* fileName; // written with content "abc"; empty: no file
        std::string checksum;
        std::string extension;
        std::string expectedSize;
        std::string expectedChecksum;
        std::string expectedExtension;
    };
    // An empty checksum becomes the MD5 of the file. An empty extension becomes the name's text
    // from its last dot, dot included. Slash, quote and backslash are escaped as \/, \" and \\.
    // For a missing file the size is "0" and the checksum stays empty.
    const Case cases[] = {
        {"given values", "inst.pkg", "0123abcd", ".dmg", "3", "0123abcd", ".dmg"},
        {"computed md5 and extension", "inst.dmg", "", "", "3", AbcMd5, ".dmg"},
        {"escaping", "inst.zip", "a/b\"c\\d", ".z/p", "3", "a\\/b\\\"c\\\\d", ".z\\/p"},
        {"name without extension", "installer", "", "", "3", AbcMd5, ""},
        {"last dot wins", "inst.tar.gz", "", "", "3", AbcMd5, ".gz"},
        {"missing file", "", "", ".pkg", "0", "", ".pkg"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a folder named after it. The missing-file case points at absent.pkg,
        // which is never written.
        const std::string file = scratch / (std::string(c.name) + "/" + (*c.fileName ? c.fileName : "absent.pkg"));
        fs::create_directories(fs::path(file).parent_path());
        if (*c.fileName)
            WriteFile(file, "abc");
        Installer installer;
        installer.WriteConfirmFile(c.checksum, c.extension, file);
        // The document must match exactly: four-space indent, size written as a string, the three
        // members in this order, and a final newline.
        const std::string expected = "{\n    \"size\": \"" + c.expectedSize + "\",\n    \"checksum\": \"" +
                                     c.expectedChecksum + "\",\n    \"extension\": \"" + c.expectedExtension +
                                     "\"\n}\n";
        EXPECT_EQ(ReadFile(file + ".confirm"), expected);
    }
}

TEST_F(ConfirmFileTest, EmptyPathUsesTheInstallerPathAndReplacesAnEarlierFile)
{
    const std::string file = scratch / "p.pkg";
    WriteFile(file, "abc");
    // A longer earlier confirm file of 500 bytes must be fully replaced, not partly overwritten,
    // or the exact comparison below would fail.
    WriteFile(file + ".confirm", std::string(500, 'x'));
    Installer installer;
    installer.SetDownload("http://h/p.pkg", file);
    installer.WriteConfirmFile("", "", "");
    EXPECT_EQ(ReadFile(file + ".confirm"), std::string("{\n    \"size\": \"3\",\n    \"checksum\": \"") + AbcMd5 +
                                               "\",\n    \"extension\": \".pkg\"\n}\n");
    // A file written by WriteConfirmFile must pass CheckConfirmFile.
    EXPECT_TRUE(CheckConfirmFile(file, file + ".confirm"));
}

TEST_F(ConfirmFileTest, UnwritableConfirmFileRaises)
{
    Installer installer;
    // The confirm file's folder does not exist, so the write fails and an exception is expected.
    EXPECT_ANY_THROW(installer.WriteConfirmFile("x", ".pkg", scratch / "missing-dir/p.pkg"));
}

TEST_F(ConfirmFileTest, CheckAcceptsOnlyAWholeMatchingNonZeroSize)
{
    struct Case
    {
        const char* name;
        size_t fileSize;          // bytes in the installer file
        const char* confirm;      // confirm file text; null: no confirm file
        bool expected;
        const char* expectedLog;  // text expected in the log, null: nothing in particular
    };
    // Size may be a JSON string or a number. Blanks around it (the \t and \n escapes decode to a
    // tab and a newline) and a leading plus are accepted. Anything else in the text, a negative,
    // an object or a mismatch fails. A size of 0 never confirms a 0-byte file.
    const Case cases[] = {
        {"exact text", 12, "{\"size\": \"12\"}", true, nullptr},
        {"trailing blank", 12, "{\"size\": \"12 \"}", true, nullptr},
        {"blanks around", 12, "{\"size\": \"\\t 12\\n\"}", true, nullptr},
        {"number", 12, "{\"size\": 12, \"extension\": \".pkg\"}", true, nullptr},
        {"plus sign", 12, "{\"size\": \"+12\"}", true, nullptr},
        {"trailing letter", 12, "{\"size\": \"12x\"}", false, nullptr},
        {"inner blank", 12, "{\"size\": \"1 2\"}", false, nullptr},
        {"empty size", 12, "{\"size\": \"\"}", false, nullptr},
        {"missing size", 12, "{\"checksum\": \"abc\"}", false, nullptr},
        {"size is an object", 12, "{\"size\": {\"v\": \"12\"}}", false, nullptr},
        {"other size", 12, "{\"size\": \"13\"}", false, nullptr},
        {"negative", 12, "{\"size\": \"-12\"}", false, nullptr},
        {"zero-byte file", 0, "{\"size\": \"0\"}", false, nullptr},
        {"not json", 12, "size=12", false, "Error reading confirm file "},
        {"truncated json", 12, "{\"size\": \"12\"", false, "Error reading confirm file "},
        {"no confirm file", 12, nullptr, false, "Error reading confirm file "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = scratch / "installer.pkg";
        const std::string confirm = Installer::ConfirmPath(file);
        WriteFile(file, std::string(c.fileSize, 'x'));
        // The same two paths are reused in every case, so the previous case's confirm file is
        // removed first.
        fs::remove(confirm);
        if (c.confirm)
            WriteFile(confirm, c.confirm);
        TestSupport::LogCapture log;
        EXPECT_EQ(CheckConfirmFile(file, confirm), c.expected);
        // Every confirm file that fails the check is deleted. Only the accepted ones remain.
        EXPECT_EQ(fs::exists(confirm), c.expected) << "an invalid confirm file is removed";
        if (c.expectedLog)
        {
            // Unparsable or missing confirm files log "Error reading confirm file " followed by
            // the confirm path.
            EXPECT_TRUE(log.Contains(std::string(c.expectedLog) + confirm));
        }
    }
}

TEST_F(ConfirmFileTest, ParseErrorsAreLoggedWithTheirText)
{
    const std::string file = scratch / "installer.pkg";
    WriteFile(file, "abc");
    WriteFile(file + ".confirm", "{ nope");
    TestSupport::LogCapture log;
    EXPECT_FALSE(CheckConfirmFile(file, file + ".confirm"));
    // The path is followed directly by an opening parenthesis, which begins the logged error text.
    EXPECT_TRUE(log.Contains("Error reading confirm file " + file + ".confirm("));
}

TEST_F(ConfirmFileTest, MissingInstallerIsNeverConfirmed)
{
    const std::string file = scratch / "gone.pkg";
    WriteFile(file + ".confirm", "{\"size\": \"0\"}");
    // The installer file is absent, so even a recorded size of 0 is rejected, and the confirm file
    // is still removed.
    EXPECT_FALSE(CheckConfirmFile(file, file + ".confirm"));
    EXPECT_FALSE(fs::exists(file + ".confirm"));
}

TEST_F(ConfirmFileTest, UnremovableConfirmFileIsReported)
{
    // A confirm "file" that is a non-empty folder cannot be removed.
    const std::string file = scratch / "installer.pkg";
    WriteFile(file, "abc");
    WriteFile(file + ".confirm/inside", "x");
    // This runs before CheckConfirmFile, while the folder is still there. An unreadable confirm
    // file gives the extension from the installer's name.
    EXPECT_EQ(InstallerExtension(file), ".pkg") << "an unreadable confirm file falls back to the name";
    TestSupport::LogCapture log;
    EXPECT_FALSE(CheckConfirmFile(file, file + ".confirm"));
    EXPECT_TRUE(log.Contains("Error reading confirm file " + file + ".confirm("));
    // When removal fails, that failure is logged as well as the read error, and the check still
    // returns false.
    EXPECT_TRUE(log.Contains("Failed to remove " + file + ".confirm("));
}

TEST_F(ConfirmFileTest, RecordedExtensionWins)
{
    struct Case
    {
        const char* name;
        const char* fileName;
        const char* confirm; // null: no confirm file
        const char* expected;
    };
    // A non-empty recorded extension is returned as stored, with its case and even without a dot.
    // An empty, missing or unparsable one, or no confirm file, falls back to the name's extension.
    // A name with no dot gives an empty string.
    const Case cases[] = {
        {"recorded", "inst.pkg", "{\"size\": \"3\", \"extension\": \".dmg\"}", ".dmg"},
        {"recorded in capitals", "inst.pkg", "{\"extension\": \".DMG\"}", ".DMG"},
        {"recorded without dot", "inst.pkg", "{\"extension\": \"zip\"}", "zip"},
        {"empty member", "inst.pkg", "{\"size\": \"3\", \"extension\": \"\"}", ".pkg"},
        {"no member", "inst.pkg", "{\"size\": \"3\"}", ".pkg"},
        {"unparsable", "inst.pkg", "{\"extension\": ", ".pkg"},
        {"no confirm file", "inst.pkg", nullptr, ".pkg"},
        {"no confirm, no extension", "installer", nullptr, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = scratch / (std::string(c.name) + "/" + c.fileName);
        WriteFile(file, "abc");
        if (c.confirm)
            WriteFile(file + ".confirm", c.confirm);
        EXPECT_EQ(InstallerExtension(file), c.expected);
        if (c.confirm)
        {
            EXPECT_TRUE(fs::exists(file + ".confirm")) << "reading the extension never removes the file";
        }
    }
}

// Every refresh test keeps its installer inside a downloads folder of the scratch directory, so it
// can be wiped per case.
class RefreshStateTest : public ConfirmFileTest
{
protected:
    std::string installerPath = scratch / "downloads/product.dmg";
};

TEST_F(RefreshStateTest, SingleMode)
{
    enum Files
    {
        None,
        Partial,   // installer file without confirm file
        Confirmed, // installer file with a valid confirm file
        BadConfirm // installer file whose confirm file records another size
    };
    struct Case
    {
        const char* name;
        UpdateState before;
        const char* local;
        const char* latest;
        Files files;
        UpdateState expected;
        uint64_t expectedBytes;
        bool confirmRemains;
    };
    // An unparsable or zero latest version gives unknown. A local version at or above latest,
    // compared as numbers (10.0 is above 9.0), gives up to date. A running download keeps its
    // state. Without a file the state is update needed. A partial file pauses the download with
    // its 7 bytes, unless the download was interrupted. A valid confirm file gives installer
    // available and 0 bytes. A confirm file recording 8 against 7 bytes is removed, and the
    // download counts as partial.
    const Case cases[] = {
        {"latest unparsable", STATE_UPDATE_NEEDED, "1.0", "latest", Partial, STATE_UNKNOWN, 0, false},
        {"latest zero", STATE_UPDATE_NEEDED, "1.0", "0.0", Partial, STATE_UNKNOWN, 0, false},
        {"same version", STATE_UPDATE_NEEDED, "2.0", "2.0", Confirmed, STATE_UP_TO_DATE, 0, true},
        {"newer local", STATE_UPDATE_NEEDED, "2.1", "2.0", Partial, STATE_UP_TO_DATE, 0, false},
        {"numeric compare", STATE_UPDATE_NEEDED, "10.0", "9.0", None, STATE_UP_TO_DATE, 0, false},
        {"downloading", STATE_DOWNLOAD_IN_PROGRESS, "1.0", "2.0", Confirmed, STATE_DOWNLOAD_IN_PROGRESS, 0, true},
        {"no file", STATE_ERROR, "1.0", "2.0", None, STATE_UPDATE_NEEDED, 0, false},
        {"partial file", STATE_UPDATE_NEEDED, "1.0", "2.0", Partial, STATE_DOWNLOAD_PAUSED, 7, false},
        {"partial, interrupted", STATE_DOWNLOAD_INTERRUPTED, "1.0", "2.0", Partial, STATE_DOWNLOAD_INTERRUPTED, 7,
         false},
        {"confirmed", STATE_UPDATE_NEEDED, "1.0", "2.0", Confirmed, STATE_INSTALLER_AVAILABLE, 0, true},
        {"confirmed, interrupted", STATE_DOWNLOAD_INTERRUPTED, "1.0", "2.0", Confirmed, STATE_INSTALLER_AVAILABLE,
         0, true},
        {"bad confirm", STATE_INSTALLER_AVAILABLE, "1.0", "2.0", BadConfirm, STATE_DOWNLOAD_PAUSED, 7, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The installer and its confirm file are wiped so each case starts from only the files it
        // names.
        fs::remove_all(scratch / "downloads");
        if (c.files != None)
            WriteFile(installerPath, "1234567");
        if (c.files == Confirmed)
            WriteFile(installerPath + ".confirm", "{\"size\": \"7\"}");
        if (c.files == BadConfirm)
            WriteFile(installerPath + ".confirm", "{\"size\": \"8\"}");

        Installer installer;
        installer.SetDownload("http://h/product.dmg", installerPath);
        // A stale byte count from an earlier refresh is always replaced.
        installer.SetState(STATE_UPDATE_NEEDED);
        // This is a priming refresh. A 5-byte file without a confirm file leaves a count of 5, and
        // cases that expect 0, such as "confirmed", then show that the real refresh resets it.
        WriteFile(scratch / "stale.dmg", "12345");
        installer.SetDownload("http://h/product.dmg", scratch / "stale.dmg");
        installer.RefreshState("1.0", "2.0");
        ASSERT_EQ(installer.GetDownloadedBytes(), 5u);
        installer.SetDownload("http://h/product.dmg", installerPath);

        installer.SetState(c.before);
        installer.RefreshState(c.local, c.latest);
        EXPECT_EQ(installer.GetState(), c.expected) << UpdateStateName(installer.GetState());
        EXPECT_EQ(installer.GetDownloadedBytes(), c.expectedBytes);
        if (c.files != None)
        {
            // Whether the confirm file remains is checked only when the installer file was
            // written.
            EXPECT_EQ(fs::exists(installerPath + ".confirm"), c.confirmRemains);
        }
    }
}

TEST_F(RefreshStateTest, SingleModeFileSystemErrorCountsAsAbsent)
{
    Installer installer;
    // A file name longer than the system allows cannot even be examined.
    installer.SetDownload("http://h/x.dmg", scratch / (std::string(300, 'n') + ".dmg"));
    installer.SetState(STATE_INSTALLER_AVAILABLE);
    TestSupport::LogCapture log;
    installer.RefreshState("1.0", "2.0");
    EXPECT_EQ(installer.GetState(), STATE_UPDATE_NEEDED);
    EXPECT_TRUE(log.Contains("Failed to check file existence. ("));
}

TEST_F(RefreshStateTest, ComponentMode)
{
    struct Case
    {
        const char* name;
        UpdateState before;
        bool firstFile;  // file of the first component awaiting update exists (5 bytes)
        bool secondFile; // file of the second component awaiting update exists (3 bytes)
        UpdateState expected;
        uint64_t expectedBytes;
    };
    // The count adds up the files of the components awaiting update: 5 + 3 = 8. Any such file
    // pauses the download unless it was interrupted. With none, the state is update needed, even
    // from paused or interrupted.
    const Case cases[] = {
        {"no files", STATE_DOWNLOAD_PAUSED, false, false, STATE_UPDATE_NEEDED, 0},
        {"one file", STATE_UPDATE_NEEDED, true, false, STATE_DOWNLOAD_PAUSED, 5},
        {"both files", STATE_UPDATE_NEEDED, true, true, STATE_DOWNLOAD_PAUSED, 8},
        {"interrupted stays", STATE_DOWNLOAD_INTERRUPTED, true, true, STATE_DOWNLOAD_INTERRUPTED, 8},
        {"no files, interrupted", STATE_DOWNLOAD_INTERRUPTED, false, false, STATE_UPDATE_NEEDED, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(scratch / "components");
        const std::string current = scratch / "components/current.zip";
        const std::string first = scratch / "components/first.zip";
        const std::string second = scratch / "components/second.zip";
        // The current component's file and the single installer are never counted.
        WriteFile(current, std::string(100, 'c'));
        WriteFile(installerPath, std::string(50, 'i'));
        if (c.firstFile)
            WriteFile(first, "12345");
        if (c.secondFile)
            WriteFile(second, "123");

        Installer installer;
        installer.SetDownload("http://h/product.dmg", installerPath);
        installer.SetSilent(true);
        installer.AddComponent("http://h/current.zip", current, "1", "1");
        installer.AddComponent("http://h/first.zip", first, "1", "2");
        installer.AddComponent("http://h/second.zip", second, "1", "2");
        // Silent, one up-to-date component and every URL set, so the refresh takes the component
        // path rather than the single-installer one.
        ASSERT_TRUE(installer.UsesComponents());
        installer.SetState(c.before);
        installer.RefreshState("1.0", "2.0");
        EXPECT_EQ(installer.GetState(), c.expected) << UpdateStateName(installer.GetState());
        EXPECT_EQ(installer.GetDownloadedBytes(), c.expectedBytes);
    }
}

TEST_F(RefreshStateTest, ComponentModeSkipsComponentsThatCannotBeExamined)
{
    const std::string good = scratch / "components/good.zip";
    WriteFile(good, "1234");
    Installer installer;
    installer.SetSilent(true);
    installer.AddComponent("http://h/current.zip", scratch / "current.zip", "1", "1");
    // This component's name is too long to examine. It is logged and skipped, so only good.zip's 4
    // bytes are counted.
    installer.AddComponent("http://h/bad.zip", scratch / (std::string(300, 'b') + ".zip"), "1", "2");
    installer.AddComponent("http://h/good.zip", good, "1", "2");
    installer.SetState(STATE_UPDATE_NEEDED);
    TestSupport::LogCapture log;
    installer.RefreshState("1.0", "2.0");
    EXPECT_EQ(installer.GetState(), STATE_DOWNLOAD_PAUSED);
    EXPECT_EQ(installer.GetDownloadedBytes(), 4u);
    EXPECT_TRUE(log.Contains("Failed to check file existence. ("));
}

TEST_F(RefreshStateTest, SetupFillsTheRecordAndComputesTheFirstState)
{
    WriteFile(installerPath, "1234567");
    WriteFile(installerPath + ".confirm", "{\"size\": \"7\"}");
    Installer installer;
    EXPECT_FALSE(installer.IsInitialised());
    // The installer file has a valid 7-byte confirm file and 1.0 is below 2.0, so Setup's refresh
    // turns STATE_UNKNOWN into installer available with 0 bytes.
    installer.Setup("SKU-1", "soft", "http://h/product.dmg", installerPath, "/opt/uninstall.sh", STATE_UNKNOWN, "1.0",
                    "2.0");
    EXPECT_TRUE(installer.IsInitialised());
    EXPECT_EQ(installer.GetSku(), "SKU-1");
    EXPECT_EQ(installer.GetType(), "soft");
    EXPECT_EQ(installer.GetDownloadUrl(), "http://h/product.dmg");
    EXPECT_EQ(installer.GetInstallerPath(), installerPath);
    EXPECT_EQ(installer.GetUninstallerPath(), "/opt/uninstall.sh");
    EXPECT_EQ(installer.GetState(), STATE_INSTALLER_AVAILABLE);
    EXPECT_EQ(installer.GetDownloadedBytes(), 0u);

    // The given state takes part in the refresh: a running download keeps its state.
    Installer downloading;
    // A download in progress passes through Setup's refresh unchanged, even with a confirmed file
    // on disk.
    downloading.Setup("SKU-1", "soft", "http://h/product.dmg", installerPath, "", STATE_DOWNLOAD_IN_PROGRESS, "1.0",
                      "2.0");
    EXPECT_EQ(downloading.GetState(), STATE_DOWNLOAD_IN_PROGRESS);
    EXPECT_TRUE(downloading.IsInitialised());
}
} // namespace
