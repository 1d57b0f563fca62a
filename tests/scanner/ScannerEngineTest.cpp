// The engine with a scanner definition file: the "_backup" fallback at construction and the
// refresh of a scanned product whose local version comes from an application bundle.
#include "ScannerFixtures.h"
#include "TestHttpServer.h"
#include "UpdateManager.h"

#include <gtest/gtest.h>

#include <string>

namespace UM = Korvane::UpdateManager;
using ScannerTest::WriteBundle;
using ScannerTest::WriteFile;
using UM::ProductKey;
using UM::UpdateManager;

namespace
{
std::string DefinitionsFor(const std::string& sku, const std::string& bundle)
{
    return R"({"scanner": [{"sku": ")" + sku + R"(", "name": "Scanned )" + sku + R"(",
        "rules": [{"file": ")" + bundle + R"("}]}]})";
}

std::string Answer(const std::string& sku, const std::string& version)
{
    return R"({"resources": [{"product_sku": ")" + sku + R"(", "version": ")" + version +
           R"(", "permalink": "http://h.invalid/)" + sku +
           R"(.zip", "resources_site_link": "http://h.invalid/product"}]})";
}
} // namespace

TEST(ScannerEngine, BackupDefinitionsUsedWhenTheMainFileDoesNotLoad)
{
    struct Case
    {
        const char* what;
        const char* main;   // content of the main file, null for none
        const char* backup; // content of the backup, null for none
        bool usesBackup;
        const char* product; // the product the engine's scanner knows, or null
    };
    const std::string good = DefinitionsFor("MAIN", "/nonexistent/Main.app");
    const std::string backup = DefinitionsFor("BACKUP", "/nonexistent/Backup.app");
    const Case cases[] = {
        {"main loads", good.c_str(), backup.c_str(), false, "MAIN"},
        {"main missing", nullptr, backup.c_str(), true, "BACKUP"},
        {"main unreadable", "{ not json", backup.c_str(), true, "BACKUP"},
        {"backup unreadable too", "{ not json", "{", true, nullptr},
        {"neither exists", nullptr, nullptr, false, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TestSupport::ScratchDir scratch;
        const std::string path = scratch / "scanner.json";
        if (c.main != nullptr)
            WriteFile(path, c.main);
        if (c.backup != nullptr)
            WriteFile(path + "_backup", c.backup);
        TestSupport::TestHttpServer server;
        UpdateManager manager(path, server.BaseUrl(), "mac", 0);
        manager.SetDownloadFolder(scratch / "dl");
        EXPECT_EQ(manager.GetDefinitionsPath(), c.usesBackup ? path + "_backup" : path);
        for (const char* sku : {"MAIN", "BACKUP"})
        {
            const bool known = c.product != nullptr && std::string(c.product) == sku;
            // The scanner answers for the products of the file it loaded; others are unknown.
            EXPECT_EQ(manager.RefreshProduct(ProductKey(sku, "soft")), known) << sku;
        }
    }
}

TEST(ScannerEngine, RefreshOfAScannedProductReadsItsBundle)
{
    TestSupport::ScratchDir scratch;
    const std::string bundle = scratch / "Apps/Scanned.app";
    WriteBundle(bundle, "1.2.3");
    const std::string path = scratch / "scanner.json";
    WriteFile(path, DefinitionsFor("SCAN", bundle));

    TestSupport::TestHttpServer server;
    server.AddResource("/api/resources/soft/SCAN/mac/latest", Answer("SCAN", "2.0"));
    UpdateManager manager(path, server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(scratch / "dl");
    const ProductKey key("SCAN", "soft");

    ASSERT_TRUE(manager.RefreshProduct(key));
    {
        const UM::ProductEntry& entry = manager.GetProduct(key);
        EXPECT_EQ(entry.info.localVersion, "1.2.3");
        EXPECT_EQ(entry.info.name, "Scanned SCAN");
        EXPECT_EQ(entry.info.latestVersion, "2.0");
        EXPECT_EQ(manager.GetProduct(key).installer.GetState(), UM::STATE_UPDATE_NEEDED);
    }

    // The product was updated on disk: the next refresh rescans the bundle.
    WriteBundle(bundle, "2.0.0");
    ASSERT_TRUE(manager.RefreshProduct(key));
    EXPECT_EQ(manager.GetProduct(key).info.localVersion, "2.0.0");
    EXPECT_EQ(manager.GetProduct(key).installer.GetState(), UM::STATE_UP_TO_DATE);

    // Removed from disk: "not_installed" has no numeric form and counts as older.
    boost::filesystem::remove_all(bundle);
    ASSERT_TRUE(manager.RefreshProduct(key));
    EXPECT_EQ(manager.GetProduct(key).info.localVersion, "not_installed");
    EXPECT_EQ(manager.GetProduct(key).installer.GetState(), UM::STATE_UPDATE_NEEDED);
    EXPECT_EQ(server.Requests().size(), 3u);
}
