// A product's whole way through the engine with the real install thread: from unknown to
// update needed, downloading, installer available and install complete.
#include "EngineTestSupport.h"
#include "TestHttpServer.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

using namespace EngineTest;
namespace UM = Korvane::UpdateManager;
using UM::ProductKey;
using UM::UpdateManager;

// The product starts unknown to the server, gets a release, downloads it through a deliberately
// slowed body, and installs into app; the scanner rule points at app/version.json, so the local
// version can only change once the archive has been extracted there.
TEST(EngineInstall, ZipProductFromUnknownToInstallComplete)
{
    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir scratch;
    const ProductKey key("P", "soft");
    const std::string app = scratch / "app";
    // The scanner reads the installed version from the file the archive brings.
    const std::string definitions = scratch / "defs.json";
    // Before the install app/version.json does not exist, so the single json rule finds nothing
    // and the local version reads "not_installed" (checked below).
    WriteFile(definitions, "{\"scanner\": [{\"sku\": \"P\", \"name\": \"Product P\", \"rules\": [{\"json\": \"" + app +
                               "/version.json\"}]}]}");
    // An empty resources list, so the first refresh finds no release for P.
    server.AddResource(ResourcesPath("soft", "P"), ResourcesAnswer({}));

    UpdateManager manager(definitions, server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(scratch / "Korvane");
    EventRecorder events(manager);

    // Unknown to the server: no usable state.
    ASSERT_TRUE(manager.RefreshProduct(key));
    EXPECT_EQ(StateOf(manager, key), UM::STATE_UNKNOWN);
    EXPECT_EQ(manager.GetProduct(key).info.localVersion, "not_installed");

    // The release appears.
    const std::string payload = NoiseBytes(150000, 21);
    const std::string archive = ZipArchive({{"version.json", "{\"version\": \"2.0\"}"}, {"payload.bin", payload}});
    server.AddResource("/files/p-2.0.zip", archive);
    TestSupport::Fault slow;
    slow.bodyDelayMs = 20;
    server.SetFault("/files/p-2.0.zip", slow);
    // Size and checksum are those of the exact archive bytes the server will serve.
    Release release{"P", "", "2.0", server.BaseUrl() + "/files/p-2.0.zip", archive.size(), Md5(archive)};
    // Adding a resource at the same path replaces the answer, so the next refresh sees the
    // release.
    server.AddResource(ResourcesPath("soft", "P"), ResourcesAnswer({DescriptionJson(release)}));
    ASSERT_TRUE(manager.RefreshProduct(key));
    EXPECT_EQ(StateOf(manager, key), UM::STATE_UPDATE_NEEDED);

    ASSERT_TRUE(manager.LaunchDownload(key, 1));
    // The state switches to in-progress as soon as LaunchDownload returns, before any tick.
    EXPECT_EQ(StateOf(manager, key), UM::STATE_DOWNLOAD_IN_PROGRESS);
    // TickUntil keeps calling Update and ProcessCompletedInstallers until the download leaves the
    // in-progress state or the time limit runs out.
    ASSERT_TRUE(TickUntil(manager, [&] { return StateOf(manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    ASSERT_EQ(StateOf(manager, key), UM::STATE_INSTALLER_AVAILABLE);
    // The .confirm file sits next to the downloaded archive in the download folder.
    EXPECT_TRUE(Exists(scratch / "Korvane/p-2.0.zip.confirm"));

    ASSERT_TRUE(manager.LaunchInstall(key, true, "", app));
    EXPECT_EQ(StateOf(manager, key), UM::STATE_INSTALLER_START);
    EXPECT_EQ(manager.GetProduct(key).installer.GetTargetDirectory(), app);
    // The loop waits for the install-finished event, not for a state, because the state moves on
    // to up-to-date after completion.
    ASSERT_TRUE(TickUntil(manager, [&] { return !events.finished.empty(); }));

    EXPECT_EQ(ReadFile(app + "/payload.bin"), payload);
    // 2.0 is read by the scanner rule from the version.json that the archive placed in app.
    EXPECT_EQ(manager.GetProduct(key).info.localVersion, "2.0");
    EXPECT_EQ(StateOf(manager, key), UM::STATE_UP_TO_DATE);
    ASSERT_EQ(events.finished.size(), 1u);
    EXPECT_EQ(events.finished[0].sku, "P");
    EXPECT_EQ(events.finished[0].type, "soft");
    EXPECT_TRUE(events.finished[0].success);
    EXPECT_FALSE(events.finished[0].uninstall);

    // StateSequence keeps only this key's states, reads each one when its change event fired, and
    // drops consecutive repeats; the recorder was attached before the first refresh, so the
    // sequence opens with unknown.
    const std::vector<UM::UpdateState> expected = {UM::STATE_UNKNOWN, UM::STATE_INSTALLER_AVAILABLE,
                                                   UM::STATE_INSTALL_IN_PROGRESS, UM::STATE_INSTALL_COMPLETE,
                                                   UM::STATE_UP_TO_DATE};
    EXPECT_EQ(events.StateSequence(key), expected);

    // Progress while downloading, then exactly one completion carrying 100.
    ASSERT_GE(events.progress.size(), 2u);
    // Every event except the last must be an uninterrupted, incomplete fraction in [0, 1] that
    // never falls below the one before it.
    for (size_t i = 0; i + 1 < events.progress.size(); ++i)
    {
        const auto& p = events.progress[i];
        EXPECT_EQ(p.sku, "P");
        EXPECT_FALSE(p.complete);
        EXPECT_FALSE(p.interrupted);
        EXPECT_GE(p.progress, 0.0);
        EXPECT_LE(p.progress, 1.0);
        if (i > 0)
        {
            EXPECT_GE(p.progress, events.progress[i - 1].progress);
        }
    }
    // The final event is on a different scale: exactly 100.0 with complete set, whereas the
    // earlier ones are fractions.
    EXPECT_EQ(events.progress.back().progress, 100.0);
    EXPECT_TRUE(events.progress.back().complete);
}

// The download succeeds, then the archive is deleted before the install starts; the install must
// report failure, send the product back to update needed, log both lines and extract nothing.
TEST(EngineInstall, InstallerThatVanishedBeforeTheInstallIsReportedAsFailed)
{
    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir scratch;
    const ProductKey key("P", "soft");
    const std::string archive = ZipArchive({{"readme.txt", "hello"}});
    server.AddResource("/files/p.zip", archive);
    Release release{"P", "", "2.0", server.BaseUrl() + "/files/p.zip", archive.size(), Md5(archive)};
    server.AddResource(ResourcesPath("soft", "P"), ResourcesAnswer({DescriptionJson(release)}));

    // With an empty definitions path there is no scanner, so the product is added by hand.
    UpdateManager manager("", server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(scratch / "Korvane");
    manager.AddProduct(Definition("P"));
    EventRecorder events(manager);
    ASSERT_TRUE(manager.LaunchDownload(key, 1));
    ASSERT_TRUE(TickUntil(manager, [&] { return StateOf(manager, key) != UM::STATE_DOWNLOAD_IN_PROGRESS; }));
    ASSERT_EQ(StateOf(manager, key), UM::STATE_INSTALLER_AVAILABLE);

    boost::filesystem::remove(scratch / "Korvane/p.zip");
    // The capture starts only now, so just the install's log lines are searched.
    TestSupport::LogCapture capture({"update_manager"});
    ASSERT_TRUE(manager.LaunchInstall(key, false, "--quiet", scratch / "app"));
    ASSERT_TRUE(TickUntil(manager, [&] { return !events.finished.empty(); }));
    EXPECT_FALSE(events.finished[0].success);
    EXPECT_EQ(StateOf(manager, key), UM::STATE_UPDATE_NEEDED);
    // The installer path is appended directly after the product name, with no separator, in the
    // expected line.
    EXPECT_TRUE(capture.Contains("Installation of Product P" + (scratch / "Korvane/p.zip") +
                                 " complete with status update needed"));
    EXPECT_TRUE(capture.Contains("Install of product 'soft/P' failed or was cancelled"));
    // Nothing from the archive may reach the target directory.
    EXPECT_FALSE(Exists(scratch / "app/readme.txt"));
}
