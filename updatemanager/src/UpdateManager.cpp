/*
 * Builds and tears down the update engine and holds its small lookup and logging helpers. The
 * constructor loads the scanner definitions, falls back to the backup file when the main one does
 * not load, and fixes the download folder. The destructor destroys the install-thread singleton
 * before any member goes away. GetProduct, ProductLabel and LogProductBlock only read the products
 * map that the refresh and orchestration code fill.
 */
#include "UpdateManager.h"

#include "CLog.h"
#include "InstallThread.h"
#include "Scanner.h"

#include <boost/filesystem.hpp>

#include <sstream>
#include <stdexcept>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
const char* const kCategory = "update_manager";
}

UpdateManager::UpdateManager(const std::string& definitionsPath_, const std::string& server_,
                             const std::string& platform_, int downloadQueueMode_)
    : definitionsPath(definitionsPath_), downloadQueueMode(downloadQueueMode_)
{
    // With an empty path no Scanner is created, and scanner stays null.
    if (!definitionsPath.empty())
    {
        scanner = std::make_unique<Scanner>(std::string(definitionsPath), platform_);
        const std::string backup = definitionsPath + "_backup";
        // The backup is tried only when the main file did not load. definitionsPath then names the
        // backup, so GetDefinitionsPath reports the file actually used.
        if (!scanner->IsLoaded() && boost::filesystem::exists(backup))
        {
            scanner->Load(backup);
            definitionsPath = backup;
        }
    }
    server = server_;
    platform = platform_;
    CLog::GetInstance()->Log(kCategory, LOG_INFO, " Initialize UpdateManager");
    if (downloadQueueMode != 0)
        CLog::GetInstance()->Log(kCategory, LOG_NOTICE, "Download queue mode ", downloadQueueMode,
                                 " is not supported; every download starts at once");
    // Every instance starts with this folder. Only SetDownloadFolder changes it.
    downloadFolder = "/tmp/Korvane";
}

UpdateManager::~UpdateManager()
{
    CLog::GetInstance()->Log(kCategory, LOG_INFO, " Terminate UpdateManager");
    // This runs in the destructor body, before the members are destroyed. The install thread
    // therefore stops while the Installer objects it was handed still exist in products.
    CSingleton<InstallThread>::DestroyInstance();
}

ProductEntry& UpdateManager::GetProduct(const ProductKey& key)
{
    auto it = products.find(key);
    if (it == products.end())
        throw std::out_of_range("map::at:  key not found");
    return it->second;
}

std::string UpdateManager::ProductLabel(const ProductEntry& entry) const
{
    return entry.info.name + " (" + entry.info.type + "/" + entry.info.sku + ")";
}

void UpdateManager::LogProductBlock()
{
    CLog* log = CLog::GetInstance();
    // Returning early skips building one long message per product when debug output for this
    // category is off.
    if (!log->IsEnabled(kCategory, LOG_DEBUG))
        return;
    log->Log(kCategory, LOG_DEBUG, "  Local computed data:");
    for (const auto& item : products)
    {
        const ProductInfo& info = item.second.info;
        const Installer& installer = item.second.installer;
        log->Log(kCategory, LOG_DEBUG, "Data for ", info.name, ":", "\n  URL:            ", info.permalink,
                 "\n  SKU:            ", info.sku, "\n  Type:           ", info.type,
                 "\n  Local version:  ", info.localVersion, "\n  Latest Version: ", info.latestVersion,
                 "\n  Installer File: ", installer.GetInstallerPath(), "\n  Status:         ",
                 UpdateStateName(installer.GetState()));
    }
}
} // namespace UpdateManager
} // namespace Korvane
