// Construction, destruction, product lookup, the scanner wiring and the product block of the log.
#include "EngineTestSupport.h"
#include "InstallThread.h"
#include "TestHttpServer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace EngineTest;
using Korvane::UpdateManager::InstallThread;
using Korvane::UpdateManager::ProductKey;
using Korvane::UpdateManager::UpdateManager;

// With no definitions and no added products, the engine knows nothing: RefreshProduct of an
// unknown key returns false and creates no entry, and GetProduct raises std::out_of_range.
TEST(EngineLifecycle, EmptyDefinitionsPathKnowsOnlyAddedProductsAndUnknownKeysRaise)
{
    UpdateManager manager("", "http://127.0.0.1:1", "mac", 0);
    EXPECT_TRUE(manager.Products().empty());
    EXPECT_EQ(manager.GetDefinitionsPath(), "");
    // Without SetDownloadFolder the folder is "/tmp/Korvane".
    EXPECT_EQ(manager.GetDownloadFolder(), "/tmp/Korvane");
    EXPECT_EQ(manager.GetPlatform(), "mac");
    EXPECT_TRUE(manager.RequestParameters().empty());

    EXPECT_FALSE(manager.RefreshProduct(ProductKey("A", "soft")));
    // A failed refresh must not leave a placeholder entry behind.
    EXPECT_TRUE(manager.Products().empty());
    try
    {
        manager.GetProduct(ProductKey("A", "soft"));
        FAIL() << "GetProduct of an unknown key returned";
    }
    catch (const std::out_of_range& e)
    {
        // The message is compared verbatim, so any change in how GetProduct reports a missing key
        // breaks this check.
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
}

// A 400 KiB body served with 100 ms delays keeps the download running when the engine is
// destroyed; afterwards the InstallThread instance must be gone and the partial file must stop
// growing and must get no .confirm file.
TEST(EngineLifecycle, DestructionStopsTheRunningDownloadAndTheInstallThread)
{
    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir scratch;
    const std::string body = NoiseBytes(400 * 1024, 7);
    server.AddResource("/files/big.zip", body);
    TestSupport::Fault slow;
    slow.bodyDelayMs = 100;
    server.SetFault("/files/big.zip", slow);
    Release release{"P", "", "2.0", server.BaseUrl() + "/files/big.zip", body.size(), Md5(body)};
    server.AddResource(ResourcesPath("soft", "P"), ResourcesAnswer({DescriptionJson(release)}));

    const ProductKey key("P", "soft");
    // The download lands in the download folder under the URL's last path segment.
    const std::string file = scratch / "dl/big.zip";
    {
        UpdateManager manager("", server.BaseUrl(), "mac", 0);
        manager.SetDownloadFolder(scratch / "dl");
        manager.AddProduct(Definition("P"));
        ASSERT_TRUE(manager.LaunchDownload(key, 1));
        // Waiting for the first bytes ensures the download is really under way when the scope
        // ends.
        ASSERT_TRUE(TickUntil(manager, [&] { return Korvane::UpdateManager::GetFileSize(file) > 0; }));
        EXPECT_TRUE(InstallThread::HasInstance()); // created by the timer work above
    }
    EXPECT_FALSE(InstallThread::HasInstance());
    // The partial size must lie strictly between 0 and the full body size, proving the download
    // was cut off.
    const int64_t sizeAfter = Korvane::UpdateManager::GetFileSize(file);
    EXPECT_GT(sizeAfter, 0);
    EXPECT_LT(sizeAfter, static_cast<int64_t>(body.size()));
    // 300 ms covers three body delays, which is enough time for any download still running to
    // write more bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Korvane::UpdateManager::GetFileSize(file), sizeAfter) << "the download job outlived the engine";
    EXPECT_FALSE(Exists(file + ".confirm"));
}

TEST(EngineLifecycle, ProductBlockOfTheLogDescribesEveryProduct)
{
    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir scratch;
    // The permalink carries a query string, and the installer file name keeps it: the expected
    // line shows scratch/"p.zip?x=1".
    Release release{"P", "", "2.5", "http://files.invalid/get/p.zip?x=1"};
    server.AddResource(ResourcesPath("soft", "P"), ResourcesAnswer({DescriptionJson(release)}));
    UpdateManager manager("", server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(scratch.Path());

    TestSupport::LogCapture capture({"update_manager"});
    // Local 1.0 against latest 2.5 gives the update needed status at the end of the block.
    manager.AddProduct(Definition("P", "soft", "1.0"));
    const std::string expected = "Data for Product P:\n  URL:            http://files.invalid/get/p.zip?x=1"
                                 "\n  SKU:            P\n  Type:           soft\n  Local version:  1.0"
                                 "\n  Latest Version: 2.5\n  Installer File: " +
                                 (scratch / "p.zip?x=1") + "\n  Status:         update needed";
    EXPECT_TRUE(capture.Contains("  Local computed data:"));
    EXPECT_TRUE(capture.Contains(expected));
}

// Only defs.json_backup exists, so the engine takes its definitions from it and reports that path.
TEST(EngineLifecycle, ScannerDefinitionsFallBackToTheBackupAndDriveProductRefresh)
{
    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir scratch;
    const std::string definitions = scratch / "defs.json";
    WriteFile(definitions + "_backup",
              "{\"scanner\": [{\"sku\": \"S1\", \"name\": \"Scanned One\", \"rules\": "
              "[{\"json\": \"" + (scratch / "installed/version.json") + "\"}]}]}");
    // The installed file says 1.5, the same as the server's release, so the scanned entry comes
    // out up to date.
    WriteFile(scratch / "installed/version.json", "{\"version\": \"1.5\"}");
    server.AddResource(ResourcesPath("soft", "S1"),
                       ResourcesAnswer({DescriptionJson(Release{"S1", "", "1.5", "http://h.invalid/s1.zip"})}));

    UpdateManager manager(definitions, server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(scratch / "dl");
    EXPECT_EQ(manager.GetDefinitionsPath(), definitions + "_backup");

    // The scanner knows S1: a refresh creates its entry from the scan.
    ASSERT_TRUE(manager.RefreshProduct(ProductKey("S1", "soft")));
    const auto& entry = manager.GetProduct(ProductKey("S1", "soft"));
    EXPECT_EQ(entry.info.name, "Scanned One");
    EXPECT_EQ(entry.info.localVersion, "1.5");
    EXPECT_EQ(entry.installer.GetState(), Korvane::UpdateManager::STATE_UP_TO_DATE);
    // S2 is neither in the scanner definitions nor added, so its refresh fails.
    EXPECT_FALSE(manager.RefreshProduct(ProductKey("S2", "soft")));
}
