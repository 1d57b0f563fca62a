#pragma once
// The update engine: the product list, the refresh against the resources server, and the
// download and install state machine. Every operation runs on the UI message thread; events
// are published synchronously on that thread.
#include "BackgroundDownloader.h"
#include "EventSource.h"
#include "Installer.h"
#include "PlatformSupport.h"
#include "ProductInfo.h"
#include "SSLContextInitializer.h"
#include "UpdateEvents.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
class Scanner;

struct ProductEntry
{
    ProductInfo info;
    Installer installer;
    std::shared_ptr<BackgroundDownloader> downloader = std::make_shared<BackgroundDownloader>();
    // Whether the running (or last) download was started as a component list.
    bool componentDownload = false;
};

using ProductList = std::map<ProductKey, ProductEntry>;

class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      private Poco::Korvane::SSLContextInitializer
{
public:
    // A non-empty definitionsPath loads the scanner definition file, falling back to
    // definitionsPath + "_backup" (a file-system error while testing the backup is raised).
    // downloadQueueMode: only 0 is defined (every download starts at once); other values
    // behave like 0.
    UpdateManager(const std::string& definitionsPath, const std::string& server, const std::string& platform,
                  int downloadQueueMode);
    // Destroys the install thread (waits for a running install), then the products (each
    // downloader stops its job and waits for it).
    virtual ~UpdateManager();

    using EventSource<ProductListChangedEvent>::Notify;
    using EventSource<ProductChangedEvent>::Notify;
    using EventSource<DownloadProgressEvent>::Notify;
    using EventSource<InstallFinishedEvent>::Notify;
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    // Refresh. All of these block for the resources requests; none throws for a server, JSON
    // or description fault (logged, the entry keeps its previous description).
    void AddProduct(const ProductDefinition& definition);
    // False when neither the scanner nor the product list knows the key.
    bool RefreshProduct(const ProductKey& key);
    void RefreshProductBySku(const std::string& sku);
    void ProcessProductInfo(const std::vector<ProductDefinition>& definitions);
    void ComputeLocalData(ProductList::iterator begin, ProductList::iterator end);
    // downloadFolder joined with the address's last segment; "" when that segment is empty,
    // "." or "..", which names no file inside the download folder.
    std::string DownloadPathFor(const std::string& url) const;
    void RebuildComponents(ProductEntry& entry);

    // Raises std::out_of_range("map::at:  key not found") for an unknown key.
    ProductEntry& GetProduct(const ProductKey& key);

    // Orchestration. Return false (and log) for an unknown key or a state that does not allow
    // the operation; they never throw.
    // flags 1: start over (delete what was downloaded, start whatever the state).
    bool LaunchDownload(const ProductKey& key, int flags);
    // Stops the download and waits for its job.
    bool StopDownload(const ProductKey& key);
    // Stops the download, deletes the downloaded files and their confirm files.
    bool CancelDownload(const ProductKey& key);
    // Asks for an install of an available installer; it is queued by the next Update.
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& launchArguments,
                       const std::string& targetDirectory);
    // One tick of the download and install state machine (the window's 50 ms timer).
    void Update();
    // Reports the installers the install thread has finished (creates the install thread).
    void ProcessCompletedInstallers();

    // Settings.
    std::map<std::string, std::string>& RequestParameters() { return requestParameters; }
    const std::string& GetServer() const { return server; }
    const std::string& GetDefinitionsPath() const { return definitionsPath; }
    const std::string& GetPlatform() const { return platform; }
    const std::string& GetDownloadFolder() const { return downloadFolder; }
    // Tests only: the updater always downloads to "/tmp/Korvane". Set it before adding products.
    void SetDownloadFolder(const std::string& folder) { downloadFolder = folder; }
    const ProductList& Products() const { return products; }

private:
    void LogProductBlock();
    std::string ProductLabel(const ProductEntry& entry) const;
    bool PrepareDownloadFolder(const std::string& folder);
    void WriteConfirmFiles(ProductEntry& entry);
    void UpdateDownload(const ProductKey& key, ProductEntry& entry, bool& reportChange);

    std::unique_ptr<Scanner> scanner;
    std::string server;
    std::map<std::string, std::string> requestParameters;
    ProductList products;
    std::string definitionsPath;
    std::string platform;
    std::string downloadFolder;
    int downloadQueueMode = 0;
};
} // namespace UpdateManager
} // namespace Korvane
