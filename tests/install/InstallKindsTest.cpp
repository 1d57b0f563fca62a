// Every installer kind installed for real through the stand-in tools: archives, disk images
// with and without a package, packages in silent and non-silent mode, uninstallers; archive
// extraction safety and the quoting of hostile paths in command lines.
#include "InstallTestSupport.h"
#include "InstallThread.h"
#include "Installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace Korvane::UpdateManager;
using InstallTest::BuildZip;
using InstallTest::ReadFile;
using InstallTest::WriteFile;
using InstallTest::ZipEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = boost::filesystem;

namespace
{
class InstallKindsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        // Kept as an optional so that TearDown can tell an unset HOME from one that was set.
        savedHome = home ? std::optional<std::string>(home) : std::nullopt;
        setenv("HOME", (tools.scratch / "home").c_str(), 1);
        fs::create_directories(tools.scratch / "home");
        // Commands run in the scratch folder, so that anything a hostile name could start
        // would show up there.
        savedCwd = fs::current_path();
        fs::current_path(tools.scratch.Path());
    }

    void TearDown() override
    {
        fs::current_path(savedCwd);
        if (savedHome)
            setenv("HOME", savedHome->c_str(), 1);
        else
            unsetenv("HOME");
    }

    // An installer ready for the install procedure, with a confirm file recording extension.
    Installer Prepared(const std::string& path, bool silent, const std::string& extension = std::string())
    {
        Installer installer;
        // The URL is built only from the file name; the local path is what the install reads.
        installer.SetDownload("http://127.0.0.1/" + fs::path(path).filename().string(), path);
        installer.SetSilent(silent);
        boost::system::error_code ec;
        // The error_code overload makes a failing check return false instead of throwing, so a
        // missing file or an unusable name still gives a prepared installer, just without a
        // confirm file.
        if (fs::exists(path, ec))
            installer.WriteConfirmFile("", extension, path);
        // Each test starts from the in-progress state, as an install would after the download.
        installer.SetState(STATE_INSTALL_IN_PROGRESS);
        return installer;
    }

    std::vector<std::string> CallsOf(const std::string& tool) const
    {
        std::vector<std::string> calls;
        for (const std::string& line : tools.ToolCalls())
        {
            // Keeps lines whose first tab-separated field is exactly tool; the tab stops "open"
            // from also matching a longer tool name such as "opener".
            if (line.compare(0, tool.size() + 1, tool + "\t") == 0)
                calls.push_back(line);
        }
        return calls;
    }

    bool NothingMounted() const
    {
        // Mount points are made in mountBase's parent folder. An absent or empty parent means no
        // mount is left, including numbered ones such as mountBase-2.
        const fs::path volumes = fs::path(tools.mountBase).parent_path();
        return !fs::exists(volumes) || fs::is_empty(volumes);
    }

    InstallTest::StandIns tools;
    std::optional<std::string> savedHome;
    fs::path savedCwd;
};

TEST_F(InstallKindsTest, ArchiveIsExtractedIntoTheTargetOrBesideItself)
{
    // The third value is the Unix mode: a folder entry and an executable file among plain files.
    const std::string zip = BuildZip({{"App/", "", 040755},
                                      {"App/bin/tool", "#!/bin/sh\n", 0100755},
                                      {"App/readme.txt", "hello"},
                                      {"top.txt", "top"}});
    // The same archive is installed twice: once into a target directory, and once without one,
    // where the files land in the archive's own folder.
    for (const bool withTarget : {true, false})
    {
        SCOPED_TRACE(withTarget ? "target directory" : "beside the archive");
        // Separate download folders keep the second round from seeing files extracted in the
        // first.
        const std::string archive = tools.scratch / (withTarget ? "dl1/product.zip" : "dl2/product.zip");
        WriteFile(archive, zip);
        const std::string destination =
            withTarget ? tools.scratch / "Applications" : fs::path(archive).parent_path().string();
        Installer installer = Prepared(archive, false);
        if (withTarget)
            installer.SetTargetDirectory(destination);
        InstallThread::Install(installer);
        EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
        EXPECT_EQ(ReadFile(destination + "/App/readme.txt"), "hello");
        EXPECT_EQ(ReadFile(destination + "/App/bin/tool"), "#!/bin/sh\n");
        EXPECT_EQ(ReadFile(destination + "/top.txt"), "top");
    }
    EXPECT_TRUE(tools.ToolCalls().empty()) << "an archive needs no external tool";
}

// Every unreadable archive must end in STATE_ERROR rather than in a partial install.
TEST_F(InstallKindsTest, ArchiveThatCannotBeReadEndsInError)
{
    struct Case
    {
        const char* name;
        std::string content;
    };
    const std::string valid = BuildZip({{"a.txt", "aaaa"}});
    // "truncated" keeps only the first half of a valid archive, so the end record at its tail is
    // gone; the last case builds an archive with a second entry that, per its name, is left out of
    // the directory.
    const Case cases[] = {
        {"not an archive", "this is not a zip archive at all"},
        {"truncated", valid.substr(0, valid.size() / 2)},
        {"empty file", ""},
        {"entry missing from the directory", BuildZip({{"a.txt", "aaaa"}, {"hidden.txt", "h", 0100644, false, false}})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string archive = tools.scratch / (std::string(c.name) + "/p.zip");
        WriteFile(archive, c.content);
        // ".zip" is recorded in the confirm file, so each case is handled as an archive whatever
        // its content.
        Installer installer = Prepared(archive, true, ".zip");
        InstallThread::Install(installer);
        EXPECT_EQ(installer.GetState(), STATE_ERROR);
    }
}

TEST_F(InstallKindsTest, ArchiveEntryErrorReportedByTheZipLibraryFailsTheExtraction)
{
    // The second entry's data does not match its CRC: only the zip library can see that.
    const std::string archive = tools.scratch / "dl/p.zip";
    // The fourth value is set only for bad.txt, whose data must then fail the zip library's CRC
    // check.
    WriteFile(archive, BuildZip({{"good.txt", "good"}, {"bad.txt", "corrupted", 0100644, true}}));
    Installer installer = Prepared(archive, true);
    installer.SetTargetDirectory(tools.scratch / "dest");
    TestSupport::LogCapture log;
    InstallThread::Install(installer);
    EXPECT_EQ(installer.GetState(), STATE_ERROR);
    EXPECT_TRUE(log.Contains("Error extracting \"bad.txt\""));
    // Together with the log check, this shows the failing entry's file is not left at the
    // destination.
    EXPECT_FALSE(fs::exists(tools.scratch / "dest/bad.txt")) << "incomplete files are not kept";
}

// Each archive pairs a harmless ok.txt with one entry that escapes the destination. The whole
// archive must be refused before anything is written, so ok.txt must not appear either.
TEST_F(InstallKindsTest, ArchiveEntriesThatWouldWriteOutsideTheDestinationAreRefused)
{
    struct Case
    {
        const char* name;
        std::vector<ZipEntry> entries;
        std::vector<std::string> mustNotExist; // relative to the scratch folder
    };
    // The link target, relative to dest, names scratch/outside, which the link cases check.
    const std::string outside = (fs::path("..") / "outside").string();
    // The scratch path without its leading slash; the case below adds "/" back, so the absolute
    // entry names a file inside scratch that the test can look for.
    const std::string absolute = (tools.scratch / "absolute-evil.txt").substr(1);
    // mustNotExist lists both the escaped place and, where a name could be taken literally, its
    // spot under dest, as in dest/~/evil.txt for the home-relative case.
    const Case cases[] = {
        {"parent segment", {{"ok.txt", "ok"}, {"../evil.txt", "x"}}, {"evil.txt", "zips/evil.txt"}},
        {"nested parent segments", {{"ok.txt", "ok"}, {"a/b/../../../evil.txt", "x"}}, {"evil.txt"}},
        {"parent directory entry", {{"ok.txt", "ok"}, {"../evildir/", "", 040755}}, {"evildir"}},
        {"absolute path", {{"ok.txt", "ok"}, {"/" + absolute, "x"}}, {"absolute-evil.txt"}},
        {"home relative", {{"ok.txt", "ok"}, {"~/evil.txt", "x"}}, {"home/evil.txt", "dest/~/evil.txt"}},
        {"backslash parent", {{"ok.txt", "ok"}, {"..\\evil.txt", "x"}}, {"evil.txt", "dest/..\\evil.txt"}},
        {"backslash nested", {{"ok.txt", "ok"}, {"a\\..\\..\\evil.txt", "x"}}, {"evil.txt"}},
        {"drive letter", {{"ok.txt", "ok"}, {"C:/evil.txt", "x"}}, {"dest/C:/evil.txt"}},
        {"through a symbolic link",
         {{"ok.txt", "ok"}, {"link", outside, 0120777}, {"link/evil.txt", "x"}},
         {"outside/evil.txt", "outside"}},
        {"through a symbolic link, other spelling",
         {{"ok.txt", "ok"}, {"Link", outside, 0120777}, {"./LINK//evil.txt", "x"}},
         {"outside/evil.txt", "outside"}},
        {"through a file entry", {{"ok.txt", "ok"}, {"ok.txt/evil.txt", "x"}}, {}},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared each round, so every case starts without a destination folder.
        fs::remove_all(tools.scratch / "dest");
        // Each archive sits in its own numbered folder, so zips/evil.txt in the first case catches
        // "../evil.txt" resolved against the archive's folder instead of dest.
        const std::string archive = tools.scratch / ("zips/" + std::to_string(++index) + "/p.zip");
        WriteFile(archive, BuildZip(c.entries));
        Installer installer = Prepared(archive, true);
        installer.SetTargetDirectory(tools.scratch / "dest");
        TestSupport::LogCapture log;
        InstallThread::Install(installer);
        EXPECT_EQ(installer.GetState(), STATE_ERROR);
        EXPECT_TRUE(log.Contains("Refusing archive")) << "refused before anything is written";
        EXPECT_FALSE(fs::exists(tools.scratch / "dest/ok.txt"));
        for (const std::string& path : c.mustNotExist)
        {
            EXPECT_FALSE(fs::exists(tools.scratch / path)) << path;
        }
    }
}

TEST_F(InstallKindsTest, ArchiveWithALoneLinkEntryStaysInsideTheDestination)
{
    // Not refused: the zip library writes no link, at most a file holding the link's text.
    const std::string archive = tools.scratch / "dl/p.zip";
    // Two levels up from dest would leave the scratch folder; only the absence of a real link at
    // dest/link is checked.
    WriteFile(archive, BuildZip({{"ok.txt", "ok"}, {"link", "../../outside", 0120777}}));
    Installer installer = Prepared(archive, true);
    installer.SetTargetDirectory(tools.scratch / "dest");
    InstallThread::Install(installer);
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    EXPECT_EQ(ReadFile(tools.scratch / "dest/ok.txt"), "ok");
    EXPECT_FALSE(fs::is_symlink(tools.scratch / "dest/link"));
}

TEST_F(InstallKindsTest, DiskImageIsMountedItsPackageInstalledAndTheImageUnmounted)
{
    // The package's files end up under tools.root, where the version file is read back.
    const std::string package = tools.MakePackage(tools.scratch / "build/Product.pkg",
                                                  {{"Applications/Product.app/version", "2.0"}});
    const std::string image = tools.MakeDiskImage(tools.scratch / "dl/Product.dmg",
                                                  {{"Product.pkg", ReadFile(package)}, {"ReadMe.txt", "read me"}});
    Installer installer = Prepared(image, true);
    // The launch arguments only show up in the "Run" log line checked below.
    installer.SetLaunchArguments("--from-test");
    TestSupport::LogCapture log({"install"});
    InstallThread::Install(installer);

    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    EXPECT_EQ(ReadFile(tools.root + "/Applications/Product.app/version"), "2.0");
    EXPECT_TRUE(NothingMounted());
    ASSERT_EQ(CallsOf("hdiutil").size(), 1u);
    // hdiutil is called once, with the image mounted at the fixed mountBase.
    EXPECT_EQ(CallsOf("hdiutil")[0], "hdiutil\tattach\t" + image + "\t-mountpoint\t" + tools.mountBase);
    EXPECT_THAT(CallsOf("umount"), ElementsAre("umount\t-f\t" + tools.mountBase));
    // The package installer runs through the privileged command path: one shell command line with
    // HOME set in front and the package path in double quotes.
    ASSERT_EQ(tools.Commands().size(), 1u);
    EXPECT_EQ(tools.Commands()[0], "HOME=\"" + tools.scratch / "home" + "\" " + InstallTest::StandInDir() +
                                       "/installer -verboseR -target / -pkg \"" + tools.mountBase + "/Product.pkg\"");
    EXPECT_TRUE(log.Contains("Run " + image + " --from-test"));
    EXPECT_TRUE(log.Contains("Mounting installer."));
    // Messages are matched as the install code writes them, spacing and spelling included.
    EXPECT_TRUE(log.Contains(QuotedPath(tools.mountBase) + " has been succesfully mounted."));
    EXPECT_TRUE(log.Contains(tools.mountBase + "/Product.pkg has  the extension pkg"));
    EXPECT_TRUE(log.Contains("Open silent installer " + tools.mountBase + "/Product.pkg"));
    EXPECT_TRUE(log.Contains(QuotedPath(tools.mountBase) + " unmounted succesfully"));
}

TEST_F(InstallKindsTest, DiskImageMountsBesideMountPointsStillPresent)
{
    // With mountBase and mountBase-1 already present, UniquePath must skip both and pick
    // mountBase-2.
    fs::create_directories(tools.mountBase);
    fs::create_directories(tools.mountBase + "-1");
    EXPECT_EQ(UniquePath(tools.mountBase), tools.mountBase + "-2");

    const std::string image = tools.MakeDiskImage(
        tools.scratch / "dl/Product.dmg",
        {{"Product.pkg", ReadFile(tools.MakePackage(tools.scratch / "b/P.pkg", {{"opt/p", "p"}}))}});
    Installer installer = Prepared(image, true);
    InstallThread::Install(installer);
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    // Mount and unmount both use mountBase-2, and only that folder is removed afterwards.
    EXPECT_THAT(CallsOf("umount"), ElementsAre("umount\t-f\t" + tools.mountBase + "-2"));
    EXPECT_FALSE(fs::exists(tools.mountBase + "-2"));
    EXPECT_TRUE(fs::exists(tools.mountBase)) << "folders that were there before stay";
    EXPECT_TRUE(fs::exists(tools.mountBase + "-1"));
}

TEST_F(InstallKindsTest, DiskImageWithoutPackageEndsInErrorAndIsStillUnmounted)
{
    for (const bool silent : {true, false})
    {
        SCOPED_TRACE(silent ? "silent" : "for the user");
        const std::string image = tools.MakeDiskImage(tools.scratch / (silent ? "s/P.dmg" : "u/P.dmg"),
                                                      {{"ReadMe.txt", "no package here"}, {"Product.PKG", "x"}});
        Installer installer = Prepared(image, silent);
        TestSupport::LogCapture log({"install"});
        InstallThread::Install(installer);
        EXPECT_EQ(installer.GetState(), STATE_ERROR);
        EXPECT_TRUE(log.Contains("Error during install of " + image));
        EXPECT_TRUE(log.Contains(tools.mountBase + "/Product.PKG does not have  the extension pkg"));
        EXPECT_TRUE(NothingMounted());
    }
    // One unmount per round: the image is unmounted in both modes even though the install failed.
    EXPECT_EQ(CallsOf("umount").size(), 2u);
    EXPECT_TRUE(CallsOf("installer").empty());
    EXPECT_TRUE(CallsOf("open").empty());
}

TEST_F(InstallKindsTest, ImageThatCannotBeMountedIsOpenedForTheUser)
{
    // Named like a disk image but not one: the mount fails and the file itself is opened.
    const std::string image = tools.scratch / "dl/Broken.dmg";
    WriteFile(image, "not a disk image");
    Installer installer = Prepared(image, false);
    TestSupport::LogCapture log({"install"});
    InstallThread::Install(installer);
    // Opening the unmountable file for the user counts as a complete install; no unmount follows
    // because nothing was mounted.
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    EXPECT_TRUE(log.Contains("Failed to mount " + QuotedPath(tools.mountBase) + " (returned "));
    EXPECT_TRUE(log.Contains(QuotedPath(tools.mountBase) +
                             " has not been mounted. Opening the dmg so that the user can install anyway."));
    EXPECT_THAT(CallsOf("open"), ElementsAre("open\t-W\t" + image));
    EXPECT_TRUE(CallsOf("umount").empty());
    EXPECT_TRUE(NothingMounted());
}

// MountDiskImage and UnmountDiskImage are called directly; every refusal here must happen before
// hdiutil is run.
TEST_F(InstallKindsTest, MountRefusals)
{
    const std::string image = tools.MakeDiskImage(tools.scratch / "dl/P.dmg", {{"a.txt", "a"}});
    // taken serves both as a folder passed in place of an image and as an already existing mount
    // point.
    fs::create_directories(tools.scratch / "taken");
    struct Case
    {
        const char* name;
        std::string image;
        std::string mountPoint;
        std::string message;
    };
    const Case cases[] = {
        {"image missing", tools.scratch / "nope.dmg", tools.mountBase,
         QuotedPath(tools.scratch / "nope.dmg") + " is not a valid file and cannot be mounted"},
        {"image is a folder", tools.scratch / "taken", tools.mountBase,
         QuotedPath(tools.scratch / "taken") + " is not a valid file and cannot be mounted"},
        {"mount point present", image, tools.scratch / "taken",
         "The target directory " + QuotedPath(tools.scratch / "taken") + " already exists "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log;
        EXPECT_FALSE(MountDiskImage(c.image, c.mountPoint));
        EXPECT_TRUE(log.Contains(c.message));
    }
    EXPECT_TRUE(CallsOf("hdiutil").empty());

    TestSupport::LogCapture log;
    // mountBase was never created in this test, so the unmount is refused before any tool runs.
    UnmountDiskImage(tools.mountBase);
    EXPECT_TRUE(log.Contains("Cannot unmount " + QuotedPath(tools.mountBase) + " because the directory does not exist"));
    UnmountDiskImage(tools.scratch / "taken");
    EXPECT_TRUE(log.Contains("Could not unmount " + QuotedPath(tools.scratch / "taken") + " (returned "));
    EXPECT_TRUE(fs::exists(tools.scratch / "taken")) << "the stand-in unmounts only its own mounts";
}

TEST_F(InstallKindsTest, PackageIsOpenedForTheUserInNonSilentMode)
{
    const std::string package = tools.MakePackage(tools.scratch / "dl/Product.pkg", {{"opt/product/v", "2"}});
    // Non-silent mode: the package is only opened, never run through the package installer.
    Installer installer = Prepared(package, false);
    TestSupport::LogCapture log({"install"});
    InstallThread::Install(installer);
    // Complete whatever the user did with the opened installer.
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    EXPECT_THAT(CallsOf("open"), ElementsAre("open\t-W\t" + package));
    EXPECT_TRUE(tools.Commands().empty()) << "nothing runs as root";
    EXPECT_FALSE(fs::exists(tools.root + "/opt")) << "the package was only opened";
    EXPECT_TRUE(log.Contains("Open installer " + package));
}

TEST_F(InstallKindsTest, DiskImagePackageIsOpenedForTheUserWhileMounted)
{
    // The stand-in opener records the call; check that the package was on the mounted image then.
    const std::string image = tools.MakeDiskImage(
        tools.scratch / "dl/P.dmg", {{"P.pkg", ReadFile(tools.MakePackage(tools.scratch / "b/P.pkg", {{"o", "o"}}))}});
    Installer installer = Prepared(image, false);
    InstallThread::Install(installer);
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    const std::vector<std::string> calls = tools.ToolCalls();
    // Exactly three calls, in order: attach, open of the package inside mountBase, then unmount.
    // The open falling between the other two shows the image was still mounted then.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_THAT(calls[0], StartsWith("hdiutil\tattach\t"));
    EXPECT_EQ(calls[1], "open\t-W\t" + tools.mountBase + "/P.pkg");
    EXPECT_THAT(calls[2], StartsWith("umount\t-f\t"));
}

TEST_F(InstallKindsTest, SilentPackageIsInstalledAsRoot)
{
    const std::string package = tools.MakePackage(tools.scratch / "dl/Product.pkg", {{"opt/product/v", "2"}});
    Installer installer = Prepared(package, true);
    InstallThread::Install(installer);
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    EXPECT_EQ(ReadFile(tools.root + "/opt/product/v"), "2");
    EXPECT_THAT(CallsOf("installer"), ElementsAre("installer\tHOME=" + tools.scratch / "home" +
                                                  "\t-verboseR\t-target\t/\t-pkg\t" + package));
}

TEST_F(InstallKindsTest, SilentInstallWithoutHomeStartsWithTheInstaller)
{
    // With HOME unset the command line gets no HOME= prefix and begins with the installer path.
    unsetenv("HOME");
    const std::string package = tools.MakePackage(tools.scratch / "dl/Product.pkg", {{"opt/v", "2"}});
    Installer installer = Prepared(package, true);
    InstallThread::Install(installer);
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    ASSERT_EQ(tools.Commands().size(), 1u);
    EXPECT_EQ(tools.Commands()[0],
              InstallTest::StandInDir() + "/installer -verboseR -target / -pkg \"" + package + "\"");
}

TEST_F(InstallKindsTest, FailingPackageInstallEndsInError)
{
    // A file the package installer rejects, and a helper that refuses the command.
    const std::string notAPackage = tools.scratch / "dl/Product.pkg";
    WriteFile(notAPackage, "not a package");
    Installer rejected = Prepared(notAPackage, true);
    TestSupport::LogCapture log;
    InstallThread::Install(rejected);
    EXPECT_EQ(rejected.GetState(), STATE_ERROR);
    EXPECT_TRUE(log.Contains("Error during install of " + notAPackage));

    // This runner refuses every command, so the valid package below never reaches the installer.
    SetPrivilegedRunner([](const std::string&) { return false; });
    const std::string package = tools.MakePackage(tools.scratch / "dl/Good.pkg", {{"opt/v", "2"}});
    Installer refused = Prepared(package, true);
    InstallThread::Install(refused);
    EXPECT_EQ(refused.GetState(), STATE_ERROR);
    EXPECT_FALSE(fs::exists(tools.root + "/opt/v"));
}

// Every file is named Product.pkg, so only the extension recorded in the confirm file can pick the
// handling. Only an exact ".dmg" mounts and only ".zip" extracts; ".DMG" and "dmg" go to the
// package path, which in non-silent mode opens the file.
TEST_F(InstallKindsTest, ExtensionIsTakenFromTheConfirmFile)
{
    struct Case
    {
        const char* name;
        const char* recorded;
        bool mounted;   // handled as a disk image
        bool extracted; // handled as an archive
    };
    const Case cases[] = {
        {"recorded .dmg on a package name", ".dmg", true, false},
        {"recorded .zip", ".zip", false, true},
        {"capitals go to the package installer", ".DMG", false, false},
        {"no dot goes to the package installer", "dmg", false, false},
    };
    const std::string image = tools.MakeDiskImage(
        tools.scratch / "img.bin", {{"P.pkg", ReadFile(tools.MakePackage(tools.scratch / "b/P.pkg", {{"o", "o"}}))}});
    const std::string zip = BuildZip({{"unpacked.txt", "u"}});
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The tool log is removed each round, so CallsOf sees only this case's calls.
        fs::remove(tools.toolsLog);
        const std::string path = tools.scratch / ("dl" + std::to_string(++index) + "/Product.pkg");
        // Files that are not meant to be extracted get the disk image's bytes, so a mount succeeds
        // when it is chosen.
        WriteFile(path, c.extracted ? zip : ReadFile(image));
        Installer installer = Prepared(path, false, c.recorded);
        InstallThread::Install(installer);
        EXPECT_EQ(CallsOf("hdiutil").size(), c.mounted ? 1u : 0u);
        // Without a target directory an archive extracts beside itself, so unpacked.txt in the
        // download folder marks an extraction.
        EXPECT_EQ(fs::exists(fs::path(path).parent_path() / "unpacked.txt"), c.extracted);
        if (!c.mounted && !c.extracted)
        {
            EXPECT_THAT(CallsOf("open"), ElementsAre("open\t-W\t" + path));
        }
    }
}

TEST_F(InstallKindsTest, MissingInstallerFileNeedsAnUpdate)
{
    Installer installer = Prepared(tools.scratch / "dl/gone.dmg", true);
    TestSupport::LogCapture log;
    InstallThread::Install(installer);
    // A missing file sends the installer back to STATE_UPDATE_NEEDED, and no tool is called.
    EXPECT_EQ(installer.GetState(), STATE_UPDATE_NEEDED);
    EXPECT_TRUE(log.Contains(QuotedPath(tools.scratch / "dl/gone.dmg") + " does not exist"));
    EXPECT_TRUE(tools.ToolCalls().empty());
}

TEST_F(InstallKindsTest, FileSystemErrorKeepsTheStateReached)
{
    // A name longer than the system allows makes the existence check itself fail.
    Installer installer = Prepared(tools.scratch / (std::string(300, 'x') + ".zip"), true);
    TestSupport::LogCapture log;
    InstallThread::Install(installer);
    // The failure is caught and logged, and the state stays where Prepared left it.
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_IN_PROGRESS);
    EXPECT_TRUE(log.Contains("Failed to run installer: "));
}

TEST_F(InstallKindsTest, ComponentsAreInstalledInOrder)
{
    const std::string archive = tools.scratch / "dl/data.zip";
    WriteFile(archive, BuildZip({{"data/content.bin", "content"}}));
    const std::string image = tools.MakeDiskImage(
        tools.scratch / "dl/core.dmg",
        {{"Core.pkg", ReadFile(tools.MakePackage(tools.scratch / "b/Core.pkg", {{"opt/core", "core"}}))}});
    const std::string unused = tools.scratch / "dl/plugin.zip";
    WriteFile(unused, BuildZip({{"plugin.txt", "p"}}));

    Installer installer;
    installer.SetSilent(true);
    installer.SetTargetDirectory(tools.scratch / "target");
    // Component 0 gets the same two version strings and is never marked available; the test
    // expects it to end up STATE_UP_TO_DATE.
    installer.AddComponent("http://h/current.zip", tools.scratch / "dl/current.zip", "1", "1");
    installer.AddComponent("http://h/data.zip", archive, "1", "2");
    installer.AddComponent("http://h/core.dmg", image, "1", "2");
    installer.AddComponent("http://h/plugin.zip", unused, "1", "2");
    // Only components 1 and 2 are marked available; plugin.zip at index 3 must be neither
    // extracted nor changed.
    installer.Components()[1].state = STATE_INSTALLER_AVAILABLE;
    installer.Components()[2].state = STATE_INSTALLER_AVAILABLE;
    // The recorded extensions make data.zip an archive and core.dmg a disk image.
    installer.WriteConfirmFile("", ".zip", archive);
    installer.WriteConfirmFile("", ".dmg", image);
    installer.SetState(STATE_INSTALL_IN_PROGRESS);
    ASSERT_TRUE(installer.UsesComponents());

    InstallThread::Install(installer);
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
    EXPECT_EQ(installer.Components()[0].state, STATE_UP_TO_DATE);
    EXPECT_EQ(installer.Components()[1].state, STATE_INSTALL_COMPLETE);
    EXPECT_EQ(installer.Components()[2].state, STATE_INSTALL_COMPLETE);
    EXPECT_EQ(installer.Components()[3].state, STATE_UPDATE_NEEDED) << "only available components are installed";
    // The archive goes into the installer's target directory, while the image's package installs
    // under tools.root.
    EXPECT_EQ(ReadFile(tools.scratch / "target/data/content.bin"), "content");
    EXPECT_EQ(ReadFile(tools.root + "/opt/core"), "core");
    EXPECT_FALSE(fs::exists(tools.scratch / "target/plugin.txt"));
    EXPECT_TRUE(NothingMounted());
}

TEST_F(InstallKindsTest, FailingComponentStopsTheInstall)
{
    struct Case
    {
        const char* name;
        std::string secondContent; // content of the second component
        const char* secondExtension;
        UpdateState expectedInstaller;
        UpdateState expectedSecond;
        bool deleteSecond;
    };
    // Bytes of a disk image holding no package, used as the second component's content.
    const std::string noPackage = ReadFile(tools.MakeDiskImage(tools.scratch / "np.dmg", {{"ReadMe", "r"}}));
    const Case cases[] = {
        {"bad archive", "not a zip", ".zip", STATE_ERROR, STATE_ERROR, false},
        {"image without package", noPackage, ".dmg", STATE_ERROR, STATE_ERROR, false},
        {"file missing", "", ".zip", STATE_UPDATE_NEEDED, STATE_INSTALLER_AVAILABLE, true},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = tools.scratch / ("c" + std::to_string(++index));
        const std::string first = folder + "/first.zip";
        const std::string second = folder + "/second" + c.secondExtension;
        const std::string third = folder + "/third.zip";
        WriteFile(first, BuildZip({{"first.txt", "1"}}));
        WriteFile(second, c.secondContent);
        WriteFile(third, BuildZip({{"third.txt", "3"}}));

        Installer installer;
        installer.SetSilent(true);
        // This first component takes index 0, so first, second and third sit at indexes 1 to 3.
        installer.AddComponent("http://h/current", folder + "/current", "1", "1");
        for (const std::string& path : {first, second, third})
        {
            installer.AddComponent("http://h/" + fs::path(path).filename().string(), path, "1", "2");
            installer.Components().back().state = STATE_INSTALLER_AVAILABLE;
            installer.WriteConfirmFile("", "", path);
        }
        if (c.deleteSecond)
            fs::remove(second);
        installer.SetState(STATE_INSTALL_IN_PROGRESS);
        TestSupport::LogCapture log;
        InstallThread::Install(installer);
        EXPECT_EQ(installer.GetState(), c.expectedInstaller);
        // first is installed and third never is: the install stops at the failing second
        // component.
        EXPECT_EQ(installer.Components()[1].state, STATE_INSTALL_COMPLETE);
        EXPECT_EQ(installer.Components()[2].state, c.expectedSecond);
        EXPECT_EQ(installer.Components()[3].state, STATE_INSTALLER_AVAILABLE) << "nothing after the failure";
        EXPECT_TRUE(fs::exists(folder + "/first.txt"));
        EXPECT_FALSE(fs::exists(folder + "/third.txt"));
        EXPECT_TRUE(NothingMounted());
    }
}

TEST_F(InstallKindsTest, UninstallerRunsAsRootThroughSh)
{
    const std::string script = tools.scratch / "Uninstall Product.sh";
    WriteFile(script, "touch \"$HOME/uninstalled\"\n");
    // The script path holds a space and is stored both bare and already wrapped in double quotes;
    // both must give the same sh command.
    for (const std::string& stored : {script, "\"" + script + "\""})
    {
        SCOPED_TRACE(stored);
        fs::remove(tools.scratch / "home/uninstalled");
        Installer installer;
        installer.Setup("SKU", "soft", "", "", stored, STATE_UNINSTALL_IN_PROGRESS, "1.0", "1.0");
        installer.SetState(STATE_UNINSTALL_IN_PROGRESS);
        TestSupport::LogCapture log({"install"});
        InstallThread::Uninstall(installer);
        EXPECT_EQ(installer.GetState(), STATE_UNINSTALL_COMPLETE);
        // The script touches a file under HOME, which SetUp points into the scratch folder.
        EXPECT_TRUE(fs::exists(tools.scratch / "home/uninstalled"));
        // Either spelling ends up as one double-quoted path after sh.
        EXPECT_EQ(tools.Commands().back(), "sh \"" + script + "\"");
        EXPECT_TRUE(log.Contains("Open uninstaller " + stored));
    }

    // A failed uninstall leaves the state as it was.
    Installer failing;
    // The script is missing, so the uninstall fails and the state stays
    // STATE_UNINSTALL_IN_PROGRESS; silent mode changes the logged message.
    failing.Setup("SKU", "soft", "", "", tools.scratch / "missing.sh", STATE_UNINSTALL_IN_PROGRESS, "1", "1");
    failing.SetState(STATE_UNINSTALL_IN_PROGRESS);
    failing.SetSilent(true);
    TestSupport::LogCapture log({"install"});
    InstallThread::Uninstall(failing);
    EXPECT_EQ(failing.GetState(), STATE_UNINSTALL_IN_PROGRESS);
    EXPECT_TRUE(log.Contains("Open silent uninstaller "));
}

// Names that would run something if a command line took them as shell text.
const char* const HostileNames[] = {
    "with space's and \"quotes\"",
    "$(touch PWNED)",
    "`touch PWNED`",
    "semi;touch PWNED;",
    "back\\slash\\\"; touch PWNED; \\",
    "dollar $HOME ${HOME} $$",
    "new\nline; touch PWNED",
    "amp & touch PWNED &",
    "'; touch PWNED; '",
};

// Each hostile text goes through QuoteForShell and, with /opt/ in front, through CommandWord, and
// a real shell's printf must give it back byte for byte. Any substitution that ran would create
// PWNED in the working directory, which is the scratch folder.
TEST_F(InstallKindsTest, ShellQuotingKeepsEveryCharacter)
{
    for (const char* text : HostileNames)
    {
        SCOPED_TRACE(text);
        const std::string out = tools.scratch / "echo.out";
        ASSERT_TRUE(InstallTest::RunWithShell("printf '%s' " + QuoteForShell(text) + " > " + QuoteForShell(out)));
        EXPECT_EQ(ReadFile(out), text);
        const std::string word = CommandWord(std::string("/opt/") + text);
        ASSERT_TRUE(InstallTest::RunWithShell("printf '%s' " + word + " > " + QuoteForShell(out)));
        EXPECT_EQ(ReadFile(out), std::string("/opt/") + text);
    }
    // A path with no special characters comes back from CommandWord unchanged.
    EXPECT_EQ(CommandWord("/usr/sbin/installer"), "/usr/sbin/installer");
    EXPECT_FALSE(fs::exists(tools.scratch / "PWNED"));
}

// For each hostile name, HOME, the package, the image, the package inside it and the uninstall
// script all carry that name. Every flow must complete, and no PWNED file may appear in the
// scratch or per-name folder.
TEST_F(InstallKindsTest, HostilePathsAndHomeRunNothingExtra)
{
    int index = 0;
    for (const char* hostile : HostileNames)
    {
        SCOPED_TRACE(hostile);
        const std::string name(hostile);
        const std::string folder = tools.scratch / ("h" + std::to_string(++index));
        const std::string home = folder + "/" + name;
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        // Removed so that the exact call lists below hold only this round's calls.
        fs::remove(tools.toolsLog);

        // Silent package.
        const std::string package = tools.MakePackage(folder + "/" + name + ".pkg", {{"opt/" + name, "installed"}});
        Installer silent = Prepared(package, true);
        InstallThread::Install(silent);
        EXPECT_EQ(silent.GetState(), STATE_INSTALL_COMPLETE);
        EXPECT_EQ(ReadFile(tools.root + "/opt/" + name), "installed");

        // Disk image for the user.
        const std::string image =
            tools.MakeDiskImage(folder + "/" + name + ".dmg", {{name + ".pkg", ReadFile(package)}});
        Installer forUser = Prepared(image, false);
        InstallThread::Install(forUser);
        EXPECT_EQ(forUser.GetState(), STATE_INSTALL_COMPLETE);
        EXPECT_TRUE(NothingMounted());

        // Uninstaller.
        const std::string script = folder + "/" + name + ".sh";
        WriteFile(script, "touch \"$HOME/uninstalled\"\n");
        Installer uninstall;
        uninstall.Setup("SKU", "soft", "", "", script, STATE_UNINSTALL_IN_PROGRESS, "1", "1");
        uninstall.SetState(STATE_UNINSTALL_IN_PROGRESS);
        InstallThread::Uninstall(uninstall);
        EXPECT_EQ(uninstall.GetState(), STATE_UNINSTALL_COMPLETE);
        EXPECT_TRUE(fs::exists(home + "/uninstalled"));

        // Tool calls are logged one per line, so a name with a newline would split its record; the
        // exact call checks are skipped for it.
        if (name.find('\n') == std::string::npos)
        {
            EXPECT_THAT(CallsOf("installer"), ElementsAre("installer\tHOME=" + home +
                                                          "\t-verboseR\t-target\t/\t-pkg\t" + package));
            EXPECT_THAT(CallsOf("hdiutil"),
                        ElementsAre("hdiutil\tattach\t" + image + "\t-mountpoint\t" + tools.mountBase));
            EXPECT_THAT(CallsOf("open"), ElementsAre("open\t-W\t" + tools.mountBase + "/" + name + ".pkg"));
        }
        EXPECT_FALSE(fs::exists(tools.scratch / "PWNED"));
        EXPECT_FALSE(fs::exists(folder + "/PWNED"));
    }
}
} // namespace
