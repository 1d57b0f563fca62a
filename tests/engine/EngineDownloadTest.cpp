// Download orchestration against a real local server and real files in a scratch download
// folder: launching, stopping, resuming, cancelling, components, and the folder's safety.
#include "EngineTestSupport.h"
#include "TestHttpServer.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace EngineTest;
namespace UM = Korvane::UpdateManager;
using UM::ProductKey;
using UM::UpdateManager;

namespace
{
// Each test gets its own local server and scratch folder. The engine's download folder is the
// Korvane folder inside scratch, and key names the product P of kind soft that NewEngine defines.
class EngineDownload : public ::testing::Test
{
protected:
    // Serves body as /files/<name> and describes it as the latest release of P.
    Release Publish(const std::string& name, const std::string& body, int delayMs = 0,
                    const std::string& version = "2.0")
    {
        // Publishing again replaces the resources answer, so only the latest release is listed
        // while earlier files stay served.
        server.AddResource("/files/" + name, body);
        // A body delay keeps the download running across several ticks, which the stop and refresh
        // tests need.
        if (delayMs > 0)
        {
            TestSupport::Fault slow;
            slow.bodyDelayMs = delayMs;
            server.SetFault("/files/" + name, slow);
        }
        Release release{"P", "", version, server.BaseUrl() + "/files/" + name, body.size(), Md5(body)};
        server.AddResource(ResourcesPath("soft", "P"), ResourcesAnswer({DescriptionJson(release)}));
        return release;
    }

    std::unique_ptr<UpdateManager> NewEngine(const std::string& localVersion = "0.0")
    {
        // The download folder is set before AddProduct because the first test expects the state
        // right after NewEngine to reflect files already in the folder.
        auto manager = std::make_unique<UpdateManager>("", server.BaseUrl(), "mac", 0);
        manager->SetDownloadFolder(folder);
        manager->AddProduct(Definition("P", "soft", localVersion));
        return manager;
    }

    // Requests are matched by substring, so requests with queries count; the list holds everything
    // since the last ClearRequests.
    std::vector<TestSupport::RecordedRequest> FileRequests(const std::string& name) const
    {
        std::vector<TestSupport::RecordedRequest> found;
        for (const auto& request : server.Requests())
            if (request.uri.find("/files/" + name) != std::string::npos)
                found.push_back(request);
        return found;
    }

    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir scratch;
    // Declared after scratch, so scratch already exists when this path is built from it.
    const std::string folder = scratch / "Korvane";
    const ProductKey key{"P", "soft"};
};

// Both spellings are checked because the case of a header name is not fixed; value receives the
// first match.
bool HasRange(const TestSupport::RecordedRequest& request, std::string* value = nullptr)
{
    for (const auto& field : request.headers)
        if (field.first == "Range" || field.first == "range")
        {
            if (value)
                *value = field.second;
            return true;
        }
    return false;
}
} // namespace

TEST_F(EngineDownload, RestartResumesAPartialFileAndTrustsAConfirmedOne)
{
    const std::string body = NoiseBytes(200000, 3);
    Publish("p.zip", body);
    // Half the body on disk with no confirm file stands for an interrupted earlier run; the folder
    // is made private by hand because the engine refuses any other kind (see
    // DownloadFolderIsPrivateToTheUser).
    WriteFile(folder + "/p.zip", body.substr(0, 100000));
    ::chmod(folder.c_str(), 0700);
    {
        auto manager = NewEngine();
        EXPECT_EQ(StateOf(*manager, key), UM::STATE_DOWNLOAD_PAUSED);
        EXPECT_EQ(manager->GetProduct(key).installer.GetDownloadedBytes(), 100000u);

        EventRecorder events(*manager);
        // A second argument of 0 resumes the download; 1 starts over and deletes files already
        // there, as LaunchRulesByStateAndStartingOver shows.
        ASSERT_TRUE(manager->LaunchDownload(key, 0));
        ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
        EXPECT_EQ(StateOf(*manager, key), UM::STATE_INSTALLER_AVAILABLE);
        EXPECT_EQ(ReadFile(folder + "/p.zip"), body);
        EXPECT_TRUE(Exists(folder + "/p.zip.confirm"));
        ASSERT_FALSE(events.progress.empty());
        EXPECT_EQ(events.progress.back().progress, 100.0);
        EXPECT_TRUE(events.progress.back().complete);

        const auto requests = FileRequests("p.zip");
        ASSERT_EQ(requests.size(), 1u);
        std::string range;
        ASSERT_TRUE(HasRange(requests[0], &range));
        // The resume starts 32768 bytes before the end of the partial file, so 100000 - 32768 =
        // 67232 must appear in the Range header.
        EXPECT_NE(range.find(std::to_string(100000 - 32768)), std::string::npos) << range;
    }
    // The next run finds the confirmed installer and does not download again.
    server.ClearRequests();
    // A second engine on the same folder finds the confirm file and trusts the complete installer
    // without making any request.
    auto manager = NewEngine();
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_INSTALLER_AVAILABLE);
    EXPECT_TRUE(FileRequests("p.zip").empty());
}

TEST_F(EngineDownload, StopPausesAndAnInterruptionCanBeResumed)
{
    const std::string body = NoiseBytes(300000, 4);
    // The slow body keeps the download running when it is stopped.
    Publish("p.zip", body, 30);
    auto manager = NewEngine();
    EventRecorder events(*manager);

    ASSERT_TRUE(manager->LaunchDownload(key, 1));
    // Waits for some progress so that the stop lands in the middle of the download.
    ASSERT_TRUE(TickUntil(*manager, [&] { return !events.progress.empty() && events.progress.back().progress > 0.1; }));
    ASSERT_TRUE(manager->StopDownload(key));
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_DOWNLOAD_IN_PROGRESS); // until the next tick
    manager->Update();
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_DOWNLOAD_PAUSED);
    EXPECT_FALSE(events.progress.back().complete);
    EXPECT_FALSE(events.progress.back().interrupted);
    EXPECT_EQ(events.changes.back().second, UM::STATE_DOWNLOAD_PAUSED);

    // The connection breaks once: interrupted, then paused by a stop, then resumed to the end.
    server.ClearFault("/files/p.zip");
    // With the delay cleared the rest arrives quickly, and the cut breaks the connection after
    // 200000 bytes, once only.
    TestSupport::Fault cut;
    cut.cutAfterBytes = 200000;
    cut.cutTimes = 1;
    server.SetFault("/files/p.zip", cut);
    ASSERT_TRUE(manager->LaunchDownload(key, 0));
    ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_DOWNLOAD_INTERRUPTED);
    EXPECT_TRUE(events.progress.back().interrupted);
    ASSERT_TRUE(manager->StopDownload(key));
    // From the interrupted state a stop pauses at once, without the tick that a running download
    // needs.
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_DOWNLOAD_PAUSED);

    ASSERT_TRUE(manager->LaunchDownload(key, 0));
    ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_INSTALLER_AVAILABLE);
    EXPECT_EQ(ReadFile(folder + "/p.zip"), body);
}

TEST_F(EngineDownload, ChangedAddressDuringADownloadIsPickedUpWhenItCompletes)
{
    const std::string oldBody = NoiseBytes(200000, 5);
    // The 25 ms delay keeps p2.zip downloading while a newer release is published and refreshed.
    Publish("p2.zip", oldBody, 25, "2.0");
    auto manager = NewEngine();
    EventRecorder events(*manager);
    ASSERT_TRUE(manager->LaunchDownload(key, 1));
    ASSERT_TRUE(TickUntil(*manager, [&] { return !events.progress.empty(); }));

    const std::string newBody = NoiseBytes(1000, 6);
    const Release newer = Publish("p3.zip", newBody, 0, "3.0");
    // The refresh is accepted, but the running download keeps its address and path until it
    // completes.
    ASSERT_TRUE(manager->RefreshProduct(key));
    // This reference is held across ticks; the test relies on GetProduct returning the same entry
    // each time.
    const UM::Installer& installer = manager->GetProduct(key).installer;
    EXPECT_EQ(installer.GetState(), UM::STATE_DOWNLOAD_IN_PROGRESS);
    EXPECT_EQ(installer.GetDownloadUrl(), server.BaseUrl() + "/files/p2.zip");
    EXPECT_EQ(installer.GetInstallerPath(), folder + "/p2.zip");

    ASSERT_TRUE(TickUntil(*manager, [&] { return installer.GetState() != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    // Completion and the refresh to the new address happen in the same tick.
    EXPECT_TRUE(events.progress.back().complete);
    EXPECT_EQ(installer.GetState(), UM::STATE_UPDATE_NEEDED);
    EXPECT_EQ(installer.GetDownloadUrl(), newer.permalink);
    EXPECT_EQ(installer.GetInstallerPath(), folder + "/p3.zip");
    // The finished old file stays on disk even though the installer now points at p3.zip.
    EXPECT_EQ(ReadFile(folder + "/p2.zip"), oldBody);
    EXPECT_EQ(events.changes.back().second, UM::STATE_UPDATE_NEEDED);
}

TEST_F(EngineDownload, LaunchRulesByStateAndStartingOver)
{
    const std::string body = NoiseBytes(50000, 8);
    // Up to date: a plain launch is refused, a start over deletes what is there and downloads.
    {
        Publish("p.zip", body);
        WriteFile(folder + "/p.zip", "stale");
        // "stale" is 5 bytes long, so this confirm file describes it as a complete download.
        WriteFile(folder + "/p.zip.confirm", "{\"size\": \"5\"}");
        ::chmod(folder.c_str(), 0700);
        auto manager = NewEngine("2.0");
        ASSERT_EQ(StateOf(*manager, key), UM::STATE_UP_TO_DATE);
        TestSupport::LogCapture capture({"update_manager"});
        // A resume launch is refused for an up-to-date product and leaves the file untouched.
        EXPECT_FALSE(manager->LaunchDownload(key, 0));
        EXPECT_TRUE(capture.Contains(" Attempt to launch download for Product P (soft/P) but status is up-to-date"));
        EXPECT_EQ(ReadFile(folder + "/p.zip"), "stale");

        ASSERT_TRUE(manager->LaunchDownload(key, 1));
        EXPECT_EQ(StateOf(*manager, key), UM::STATE_DOWNLOAD_IN_PROGRESS);
        // Starting over removes the confirm file at once, before any tick.
        EXPECT_FALSE(Exists(folder + "/p.zip.confirm"));
        ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
        EXPECT_EQ(ReadFile(folder + "/p.zip"), body);
    }
    // A download error: the next launch deletes the failed file and starts from zero (resuming
    // the bad file would keep its wrong bytes).
    {
        // The folder is removed and not recreated here, so the engine creates it itself on launch.
        boost::filesystem::remove_all(folder);
        Publish("p.zip", body);
        std::string corrupt = body;
        // Flipping one byte keeps the size but breaks the MD5 that Publish put in the description,
        // so the download ends in error.
        corrupt[40000] ^= 0x55;
        server.AddResource("/files/p.zip", corrupt);
        auto manager = NewEngine();
        ASSERT_TRUE(manager->LaunchDownload(key, 1));
        ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
        ASSERT_EQ(StateOf(*manager, key), UM::STATE_DOWNLOAD_ERROR);
        ASSERT_EQ(ReadFile(folder + "/p.zip"), corrupt);

        server.AddResource("/files/p.zip", body);
        server.ClearRequests();
        ASSERT_TRUE(manager->LaunchDownload(key, 0));
        ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
        EXPECT_EQ(StateOf(*manager, key), UM::STATE_INSTALLER_AVAILABLE);
        EXPECT_EQ(ReadFile(folder + "/p.zip"), body);
        const auto requests = FileRequests("p.zip");
        ASSERT_EQ(requests.size(), 1u);
        // No Range header means the failed file was deleted rather than resumed.
        EXPECT_FALSE(HasRange(requests[0]));
    }
}

TEST_F(EngineDownload, OperationsOnAnUnknownProductOrAMissingInstallerAreRefused)
{
    Publish("p.zip", "x");
    auto manager = NewEngine();
    const ProductKey unknown("Q", "soft");
    TestSupport::LogCapture capture({"update_manager"});
    // Each of the four operations is refused for a key that was never added; the log of
    // CancelDownload is not checked.
    EXPECT_FALSE(manager->LaunchDownload(unknown, 1));
    EXPECT_FALSE(manager->StopDownload(unknown));
    EXPECT_FALSE(manager->CancelDownload(unknown));
    EXPECT_FALSE(manager->LaunchInstall(unknown, true, "", ""));
    EXPECT_TRUE(capture.Contains("Could not find product info for Q while launching download"));
    EXPECT_TRUE(capture.Contains("Could not find product info for Q while stopping download"));
    EXPECT_TRUE(capture.Contains("Could not find product info for Q while launching install"));

    ASSERT_EQ(StateOf(*manager, key), UM::STATE_UPDATE_NEEDED);
    // With no installer on disk, install is refused and the state stays as it was.
    EXPECT_FALSE(manager->LaunchInstall(key, true, "", ""));
    EXPECT_TRUE(capture.Contains("Attempt to launch installer for Product P (P) but installer is not available."));
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_UPDATE_NEEDED);
}

TEST_F(EngineDownload, ComponentsSplitTheBytesOnDiskAndReportOverallProgress)
{
    const std::string partB = NoiseBytes(40000, 11);
    const std::string partC = NoiseBytes(40000, 12);
    // Component a gives hash 1.0, the same as the a.info record written below, and ends up up to
    // date without a download, so only b and c reach the download list.
    server.AddResource("/c/a.zip", "unused");
    server.AddResource("/c/b.zip", partB);
    server.AddResource("/c/c.zip", partC);
    TestSupport::Fault slow;
    slow.bodyDelayMs = 40;
    server.SetFault("/c/b.zip", slow);
    server.SetFault("/c/c.zip", slow);
    // Builds one component's JSON: its MD5, kind, hash, size as a string, and a permalink under
    // /c/.
    auto component = [&](const std::string& kind, const std::string& body, const std::string& hash) {
        return "{\"checksum\": \"" + Md5(body) + "\", \"kind\": \"" + kind + "\", \"hash\": \"" + hash +
               "\", \"size\": \"" + std::to_string(body.size()) + "\", \"permalink\": \"" + server.BaseUrl() +
               "/c/" + kind + ".zip\"}";
    };
    Release release{"P", "", "2.0", server.BaseUrl() + "/files/p.zip", 1, Md5("x")};
    release.rawMembers = "\"components\": [" + component("a", "unused", "1.0") + ", " +
                         component("b", partB, "2.0") + ", " + component("c", partC, "2.0") + "]";
    server.AddResource(ResourcesPath("soft", "P"), ResourcesAnswer({DescriptionJson(release)}));
    // Record for component a, placed under the prefs folder that the definition points at.
    WriteFile(scratch / "prefs/Install/a.info", "a\n1.0\n");
    // On disk: b complete, c partly: 50000 bytes to share out.
    WriteFile(folder + "/b.zip", partB);
    // Together, 40000 + 10000 = 50000 of the 80000 bytes of b and c are already on disk.
    WriteFile(folder + "/c.zip", partC.substr(0, 10000));
    ::chmod(folder.c_str(), 0700);

    // Built by hand because the definition needs prefsPath set before AddProduct.
    UpdateManager manager("", server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(folder);
    UM::ProductDefinition definition = Definition("P");
    definition.prefsPath = scratch / "prefs/p.plist";
    manager.AddProduct(definition);
    UM::ProductEntry& entry = manager.GetProduct(key);
    entry.installer.SetSilent(true); // components are installed one by one only silently
    EventRecorder events(manager);

    ASSERT_TRUE(manager.LaunchDownload(key, 0));
    // The download list is filled at launch, and bytes already on disk count as downloaded.
    const auto& items = entry.downloader->GetComponents();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].url, server.BaseUrl() + "/c/b.zip");
    EXPECT_EQ(items[0].path, folder + "/b.zip");
    EXPECT_EQ(items[0].checksum, Md5(partB));
    EXPECT_EQ(items[0].size, 40000);
    EXPECT_EQ(items[0].downloaded, 40000);
    EXPECT_EQ(items[1].url, server.BaseUrl() + "/c/c.zip");
    EXPECT_EQ(items[1].downloaded, 10000);

    ASSERT_TRUE(TickUntil(manager, [&] { return StateOf(manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    ASSERT_EQ(StateOf(manager, key), UM::STATE_INSTALLER_AVAILABLE);
    EXPECT_EQ(ReadFile(folder + "/b.zip"), partB);
    EXPECT_EQ(ReadFile(folder + "/c.zip"), partC);
    EXPECT_TRUE(Exists(folder + "/b.zip.confirm"));
    EXPECT_TRUE(Exists(folder + "/c.zip.confirm"));
    EXPECT_FALSE(Exists(folder + "/a.zip.confirm"));
    const auto& components = entry.installer.Components();
    EXPECT_EQ(components[0].state, UM::STATE_UP_TO_DATE);
    // Components keeps all three entries in release order, with a first.
    EXPECT_EQ(components[1].state, UM::STATE_INSTALLER_AVAILABLE);
    EXPECT_EQ(components[2].state, UM::STATE_INSTALLER_AVAILABLE);

    // Progress is the share of the whole list: once the second file runs, the first one's full
    // size counts, so the value never drops back below its share.
    ASSERT_GE(events.progress.size(), 3u);
    bool below = false, secondStarted = false;
    // The last event is left out because the first test shows that a completed download's final
    // event carries 100.0, not a fraction.
    for (size_t i = 0; i + 1 < events.progress.size(); ++i)
    {
        const double p = events.progress[i].progress;
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 1.0);
        if (secondStarted)
        {
            EXPECT_GE(p, 0.5) << "event " << i;
        }
        below = below || p < 0.5;
        // Set after the check, so only the events that follow the first one above 0.5 must stay at
        // or above it.
        secondStarted = secondStarted || p > 0.5;
    }
    EXPECT_TRUE(below);
    EXPECT_TRUE(secondStarted);
    EXPECT_TRUE(events.progress.back().complete);

    // Cancelling removes every component file and its confirm file.
    ASSERT_TRUE(manager.CancelDownload(key));
    for (const char* name : {"b.zip", "c.zip", "b.zip.confirm", "c.zip.confirm"})
        EXPECT_FALSE(Exists(folder + "/" + name)) << name;
    EXPECT_EQ(StateOf(manager, key), UM::STATE_UPDATE_NEEDED);
}

TEST_F(EngineDownload, CancelRemovesTheInstallerAndItsConfirmFile)
{
    const std::string body = NoiseBytes(30000, 9);
    Publish("p.zip", body);
    auto manager = NewEngine();
    ASSERT_TRUE(manager->LaunchDownload(key, 1));
    ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    ASSERT_EQ(StateOf(*manager, key), UM::STATE_INSTALLER_AVAILABLE);
    ASSERT_TRUE(Exists(folder + "/p.zip.confirm"));

    ASSERT_TRUE(manager->CancelDownload(key));
    EXPECT_FALSE(Exists(folder + "/p.zip"));
    EXPECT_FALSE(Exists(folder + "/p.zip.confirm"));
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_UPDATE_NEEDED);
    // Nothing left to delete is not an error.
    EXPECT_TRUE(manager->CancelDownload(key));
}

TEST_F(EngineDownload, DownloadFolderIsPrivateToTheUser)
{
    const std::string body = NoiseBytes(1000, 10);
    Publish("p.zip", body);
    // Created by the engine: for the user only.
    {
        auto manager = NewEngine();
        ASSERT_TRUE(manager->LaunchDownload(key, 1));
        struct stat status;
        // lstat reports a symbolic link as a link rather than as its target.
        ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so any of them
        // being set also fails the check.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
        EXPECT_EQ(StateOf(*manager, key), UM::STATE_INSTALLER_AVAILABLE);
    }

    struct Case
    {
        const char* what;
        std::function<void(const std::string&)> prepare;
    };
    const std::string elsewhere = scratch / "elsewhere";
    // Each case leaves something at the folder path that is not a private directory owned by the
    // user, and every launch must be refused.
    const std::vector<Case> cases = {
        {"writable by others", [](const std::string& f) { boost::filesystem::create_directory(f); ::chmod(f.c_str(), 0777); }},
        {"writable by the group", [](const std::string& f) { boost::filesystem::create_directory(f); ::chmod(f.c_str(), 0770); }},
        {"a symbolic link to a private folder",
         [&](const std::string& f) {
             boost::filesystem::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             boost::filesystem::create_directory_symlink(elsewhere, f);
         }},
        {"a file", [](const std::string& f) { WriteFile(f, "not a folder"); }},
        {"owned by another user",
         [](const std::string& f) {
             boost::filesystem::create_directory(f);
             ::chmod(f.c_str(), 0700);
             // Only root can change a folder's owner; the loop below skips this case for other
             // users.
             if (::geteuid() == 0)
             {
                 ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Without root the folder would stay the user's own private folder, and the launch would
        // be accepted.
        if (std::string(c.what) == "owned by another user" && ::geteuid() != 0)
            continue; // only root can hand a folder to someone else
        boost::filesystem::remove_all(folder);
        boost::filesystem::remove_all(elsewhere);
        // The engine is created before the folder is prepared, so the check happens at launch, not
        // when the product is added.
        auto manager = NewEngine();
        c.prepare(folder);
        server.ClearRequests();
        TestSupport::LogCapture capture({"update_manager"});
        EXPECT_FALSE(manager->LaunchDownload(key, 1));
        // The path appears quoted twice: single quotes from the message and double quotes from
        // streaming a boost path.
        EXPECT_TRUE(capture.Contains("Can't create download dir '\"" + folder + "\"'"));
        EXPECT_NE(StateOf(*manager, key), UM::STATE_DOWNLOAD_IN_PROGRESS);
        EXPECT_TRUE(FileRequests("p.zip").empty());
        // For the link case, this confirms nothing was written through the link into its target.
        EXPECT_FALSE(Exists(elsewhere + "/p.zip"));
    }
}

TEST_F(EngineDownload, AddressesThatNameNoFileAreNotDownloaded)
{
    // Each tail leaves no file name at the end of the address: an empty name, ".", "..", or a
    // parent step at the root.
    for (const std::string tail : {"/files/", "/files/.", "/files/..", "/.."})
    {
        SCOPED_TRACE(tail);
        boost::filesystem::remove_all(scratch.Path() + "/Korvane");
        Release release{"P", "", "2.0", server.BaseUrl() + tail, 10, Md5("0123456789")};
        server.AddResource(ResourcesPath("soft", "P"), ResourcesAnswer({DescriptionJson(release)}));
        auto manager = NewEngine();
        // An empty download path leaves no installer path either; the launch is refused and
        // nothing is created at the folder or beside it.
        EXPECT_EQ(manager->DownloadPathFor(release.permalink), "");
        EXPECT_EQ(manager->GetProduct(key).installer.GetInstallerPath(), "");
        TestSupport::LogCapture capture({"update_manager"});
        EXPECT_FALSE(manager->LaunchDownload(key, 1));
        EXPECT_TRUE(capture.Contains("names no file for the download folder"));
        EXPECT_FALSE(Exists(scratch.Path() + "/Korvane.confirm"));
        EXPECT_FALSE(Exists(scratch.Path() + "/Korvane"));
        // Cancel with no path still succeeds and deletes nothing, so the scratch folder around it
        // survives.
        EXPECT_TRUE(manager->CancelDownload(key));
        EXPECT_TRUE(Exists(scratch.Path())); // nothing around the folder was removed
    }
    auto manager = NewEngine();
    // The query string stays in the file name, and a bare name resolves into the folder.
    EXPECT_EQ(manager->DownloadPathFor("http://h/get/p.zip?id=1"), folder + "/p.zip?id=1");
    EXPECT_EQ(manager->DownloadPathFor("p.zip"), folder + "/p.zip");
}

TEST_F(EngineDownload, UnwritableConfirmFileMakesTheDownloadFail)
{
    const std::string body = NoiseBytes(20000, 13);
    Publish("p.zip", body);
    // Writing a file inside p.zip.confirm makes a folder at that path, so the confirm file cannot
    // be written once the download completes.
    WriteFile(folder + "/p.zip.confirm/occupied", "a folder stands where the confirm file goes");
    ::chmod(folder.c_str(), 0700);
    auto manager = NewEngine();
    TestSupport::LogCapture capture({"update_manager"});
    // The launch itself succeeds; the failure comes only after the body is complete.
    ASSERT_TRUE(manager->LaunchDownload(key, 1));
    ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    EXPECT_EQ(StateOf(*manager, key), UM::STATE_DOWNLOAD_ERROR);
    EXPECT_TRUE(capture.Contains("Can't write confirm file for Product P (soft/P)"));
}

TEST_F(EngineDownload, InstallerHeldByTheInstallThreadIsLeftAlone)
{
    const std::string body = NoiseBytes(20000, 14);
    Publish("p.zip", body);
    auto manager = NewEngine();
    ASSERT_TRUE(manager->LaunchDownload(key, 1));
    ASSERT_TRUE(TickUntil(*manager, [&] { return StateOf(*manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    ASSERT_EQ(StateOf(*manager, key), UM::STATE_INSTALLER_AVAILABLE);

    // As while the install worker runs it: a refresh, a restart or a cancel must not touch it.
    for (UM::UpdateState held : {UM::STATE_INSTALL_IN_PROGRESS, UM::STATE_UNINSTALL_IN_PROGRESS})
    {
        SCOPED_TRACE(held);
        UM::Installer& installer = manager->GetProduct(key).installer;
        // Set by hand to stand for the install worker holding the file.
        installer.SetState(held);
        // A newer release in each round gives the refresh something to change.
        Publish("p-new.zip", body, 0, "3.0");
        ASSERT_TRUE(manager->RefreshProduct(key));
        EXPECT_EQ(installer.GetState(), held);
        EXPECT_EQ(installer.GetInstallerPath(), folder + "/p.zip");
        EXPECT_FALSE(manager->LaunchDownload(key, 1));
        EXPECT_FALSE(manager->CancelDownload(key));
        EXPECT_EQ(installer.GetState(), held);
        EXPECT_EQ(ReadFile(folder + "/p.zip"), body);
        EXPECT_TRUE(Exists(folder + "/p.zip.confirm"));
        // Restored so that the next round starts from an available installer.
        installer.SetState(UM::STATE_INSTALLER_AVAILABLE);
    }
}
