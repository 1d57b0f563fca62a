// The product list refresh: merging definitions, asking the resources server once per product
// type, and deciding each product's update state.
#include "UpdateManager.h"

#include "CLog.h"
#include "CTiming.h"
#include "ProductDescription.h"
#include "ResourcesRequest.h"
#include "Scanner.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
const char* const kCategory = "update_manager";

// States in which a running download or install keeps its address and file.
bool KeepsItsFile(UpdateState state)
{
    return state == STATE_DOWNLOAD_IN_PROGRESS || state == STATE_DOWNLOAD_PAUSED ||
           state == STATE_DOWNLOAD_INTERRUPTED || state == STATE_INSTALLER_START || state == STATE_INSTALL_IN_PROGRESS;
}

// The install thread owns the installer between its push and its pop; while it works on it the
// engine must not touch anything but its state.
bool OwnedByInstallThread(UpdateState state)
{
    return state == STATE_INSTALL_IN_PROGRESS || state == STATE_UNINSTALL_IN_PROGRESS;
}

// Installed version of a component: second line of its info file, carriage returns removed.
std::string ReadComponentVersion(const boost::filesystem::path& infoFile)
{
    // An info file that cannot be opened, or that has fewer than two lines, gives an empty
    // version. The first line is read and thrown away.
    std::ifstream in(infoFile.string());
    if (!in)
        return "";
    std::string line;
    std::getline(in, line);
    std::string version;
    std::getline(in, version);
    version.erase(std::remove(version.begin(), version.end(), '\r'), version.end());
    return version;
}
} // namespace

// ProcessProductInfo may contact the server even for this one definition. ComputeLocalData then
// gets the one-element range [it, next(it)), so only this entry's installer is set up or updated.
void UpdateManager::AddProduct(const ProductDefinition& definition)
{
    ProcessProductInfo(std::vector<ProductDefinition>{definition});
    auto it = products.find(definition.Key());
    if (it != products.end())
        ComputeLocalData(it, std::next(it));
}

// A fresh scan wins when the scanner is loaded and knows the key; otherwise the stored definition
// is merged again. False comes only when neither the scanner nor the product list has the key.
bool UpdateManager::RefreshProduct(const ProductKey& key)
{
    std::vector<ProductDefinition> definitions;
    if (scanner && scanner->IsLoaded() && scanner->HasProduct(key))
    {
        definitions.push_back(scanner->ScanProduct(key));
    }
    else
    {
        auto it = products.find(key);
        if (it == products.end())
            return false;
        definitions.push_back(it->second.info.Definition());
    }
    ProcessProductInfo(definitions);
    auto it = products.find(key);
    if (it != products.end())
        ComputeLocalData(it, std::next(it));
    return true;
}

void UpdateManager::RefreshProductBySku(const std::string& sku)
{
    // The type is always "soft", so a product of any other type with this sku is not refreshed
    // here.
    RefreshProduct(ProductKey(sku, "soft"));
}

// Runs in two phases. First each definition is merged into the product list: an existing entry
// gets only its definition replaced, and a missing key gets a new entry. Then products with
// getResources are grouped by type and the resources server is asked once per type. A connection
// failure ends every remaining request, while any other failure skips only that type's group.
void UpdateManager::ProcessProductInfo(const std::vector<ProductDefinition>& definitions)
{
    CTiming timer("ProcessProductInfo", LOG_NOTICE, true);
    CLog* log = CLog::GetInstance();
    log->Log(kCategory, LOG_INFO, " Getting descriptions for all products");

    // The std::map makes requests go out in sorted type order. A sku given twice in definitions is
    // listed twice in its group's request.
    std::map<std::string, std::vector<std::string>> groups;
    for (const ProductDefinition& definition : definitions)
    {
        auto it = products.find(definition.Key());
        if (it != products.end())
        {
            // Only the definition is replaced, so the entry's installer and its info fields other
            // than the definition survive until a server answer changes them.
            it->second.info.Definition() = definition;
        }
        else
        {
            ProductEntry& entry = products[definition.Key()];
            entry.info = ProductInfo(definition);
        }
        if (definition.getResources)
            groups[definition.type].push_back(definition.sku);
    }

    // One transfer is reused for every group, and its state after a failed request tells a
    // connection failure apart from a bad answer.
    HttpTransfer transfer;
    for (const auto& group : groups)
    {
        const std::string& type = group.first;
        const std::vector<std::string>& skus = group.second;
        const std::string url = BuildResourcesUrl(server, type, skus, platform, "latest");
        boost::property_tree::ptree answer;
        if (!GetResources(transfer, url, answer, requestParameters))
        {
            if (transfer.GetState() == TransferState::ConnectionFailed)
            {
                log->Log(kCategory, LOG_ERROR, " Could not connect to resources server.");
                break;
            }
            log->Log(kCategory, LOG_ERROR, " Could not get product information for ",
                     stlutils::join(skus.begin(), skus.end(), ";"),
                     ": invalid response (no response or invalid json format");
            continue;
        }

        // An answer with no "resources" member gives an empty tree, so that type's products are
        // left untouched.
        const boost::property_tree::ptree resources = answer.get_child("resources", boost::property_tree::ptree());
        for (const auto& child : resources)
        {
            const boost::property_tree::ptree& description = child.second;
            const std::string sku = description.get<std::string>("product_sku", "");
            const std::string productId = description.get<std::string>("product_id", "");
            if (sku.empty() && productId.empty())
                continue;

            // A product_id match is tried first, then the sku, both under this group's type. With
            // product_id "a" and sku "b", (a, type) is looked up and (b, type) is tried only if
            // that fails.
            auto it = productId.empty() ? products.end() : products.find(ProductKey(productId, type));
            if (it == products.end() && !sku.empty())
                it = products.find(ProductKey(sku, type));
            if (it == products.end())
            {
                log->Log(kCategory, LOG_ERROR, "Server gave an unknown sku/product_id: ", "\n", "[LOG] ## ", "sku",
                         " = ", sku, "\n", "[LOG] ## ", "product_id", " = ", productId);
                continue;
            }

            // The reader may fail half way; a malformed entry must leave the record as it was.
            ProductInfo updated = it->second.info;
            try
            {
                // On false, and on any exception, the partly filled copy is dropped, so the stored
                // info stays as it was.
                if (ReadProductDescription(updated, description))
                    it->second.info = updated;
                else
                    log->Log(kCategory, LOG_WARNING, " Could not get product information for ",
                             it->second.info.sku, ": invalid description data");
            }
            catch (const std::exception& e)
            {
                log->Log(kCategory, LOG_ERROR, " Could not get product information for ", it->second.info.sku,
                         ": malformed description skipped (", e.what(), ")");
            }
            catch (...)
            {
                log->Log(kCategory, LOG_ERROR, " Could not get product information for ", it->second.info.sku,
                         ": malformed description skipped");
            }
        }
    }
}

// For each entry in [begin, end), an initialised installer is updated in place and any other
// installer is set up fresh. Only fresh setups raise ProductChangedEvent. The block log and
// ProductListChangedEvent happen once per call, even for an empty range.
void UpdateManager::ComputeLocalData(ProductList::iterator begin, ProductList::iterator end)
{
    for (auto it = begin; it != end; ++it)
    {
        const ProductKey& key = it->first;
        ProductEntry& entry = it->second;
        ProductInfo& info = entry.info;
        Installer& installer = entry.installer;

        if (installer.IsInitialised())
        {
            // Entries the install thread holds are skipped entirely, including their component
            // list.
            if (OwnedByInstallThread(installer.GetState()))
                continue;
            RebuildComponents(entry);
            const std::string path = DownloadPathFor(info.permalink);
            // The download is reset only when the address or the local file changed and the state
            // does not keep its file. Comparing boost paths rather than strings avoids mismatches
            // from different spellings of the same path.
            if ((info.permalink != installer.GetDownloadUrl() ||
                 boost::filesystem::path(path) != boost::filesystem::path(installer.GetInstallerPath())) &&
                !KeepsItsFile(installer.GetState()))
                installer.SetDownload(info.permalink, path);
            installer.RefreshState(info.localVersion, info.latestVersion);
            // Only STATE_UPDATE_NEEDED is turned into STATE_OS_NOT_SUPPORTED; other states stand
            // even on an unsupported platform.
            if (installer.GetState() == STATE_UPDATE_NEEDED && !IsPlatformSupported(info))
                installer.SetState(STATE_OS_NOT_SUPPORTED);
        }
        else
        {
            std::string uninstallerPath;
            // An out-of-range uninstallerIndex falls back to the first path, and no paths gives an
            // empty uninstaller path.
            if (info.uninstallerIndex < info.uninstallerPaths.size())
                uninstallerPath = info.uninstallerPaths[info.uninstallerIndex];
            else if (!info.uninstallerPaths.empty())
                uninstallerPath = info.uninstallerPaths.front();
            installer.Setup(key.sku, key.type, info.permalink, DownloadPathFor(info.permalink), uninstallerPath,
                            STATE_UNKNOWN, info.localVersion, info.latestVersion);
            installer.SetSilent(false);
            // The check runs on whatever state Setup left, starting from STATE_UNKNOWN.
            if (installer.GetState() == STATE_UPDATE_NEEDED && !IsPlatformSupported(info))
                installer.SetState(STATE_OS_NOT_SUPPORTED);
            RebuildComponents(entry);
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key.sku, key.type});
        }
    }
    LogProductBlock();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

std::string UpdateManager::DownloadPathFor(const std::string& url) const
{
    const size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return "";
    return (boost::filesystem::path(downloadFolder) / name).string();
}

// The component list is cleared and rebuilt from info.components. Each component's installed
// version is read from Install/<kind>.info beside the prefs file, so a missing info file gives an
// empty installed version.
void UpdateManager::RebuildComponents(ProductEntry& entry)
{
    Installer& installer = entry.installer;
    installer.Components().clear();
    const boost::filesystem::path prefsFolder = boost::filesystem::path(entry.info.prefsPath).parent_path();
    for (const DescriptionComponent& component : entry.info.components)
    {
        const std::string localPath = DownloadPathFor(component.permalink);
        const std::string installed = ReadComponentVersion(prefsFolder / ("Install/" + component.kind + ".info"));
        installer.AddComponent(component.permalink, localPath, installed, component.hash);
    }
}
} // namespace UpdateManager
} // namespace Korvane
