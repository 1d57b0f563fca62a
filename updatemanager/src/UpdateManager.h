#pragma once
// The update engine: the product list, the refresh against the resources server, and the
// download and install state machine. Every operation runs on the UI message thread; events
// are published synchronously on that thread.
#include "BackgroundDownloader.h"
#include "EventSource.h"
#include "Installer.h"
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
};

using ProductList = std::map<ProductKey, ProductEntry>;

// Whether the latest release described in info runs on this system.
bool IsPlatformSupported(const ProductInfo& info);
// "major.minor.patch" of the running system, or "" when it cannot be told.
std::string GetOSVersion();
// Machine name as uname reports it; replaceable for tests (empty function restores uname).
std::string GetMachineName();
void SetMachineNameProvider(std::function<std::string()> provider);

class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      private Poco::Korvane::SSLContextInitializer
{
public:
    UpdateManager(const std::string& definitionsPath, const std::string& server, const std::string& platform,
                  int downloadQueueMode);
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

    // Refresh.
    void AddProduct(const ProductDefinition& definition);
    bool RefreshProduct(const ProductKey& key);
    void RefreshProductBySku(const std::string& sku);
    void ProcessProductInfo(const std::vector<ProductDefinition>& definitions);
    void ComputeLocalData(ProductList::iterator begin, ProductList::iterator end);
    std::string DownloadPathFor(const std::string& url) const;
    void RebuildComponents(ProductEntry& entry);

    // Raises std::out_of_range("map::at:  key not found") for an unknown key.
    ProductEntry& GetProduct(const ProductKey& key);

    // Orchestration.
    bool LaunchDownload(const ProductKey& key, int flags);
    bool StopDownload(const ProductKey& key);
    bool CancelDownload(const ProductKey& key);
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& launchArguments,
                       const std::string& targetDirectory);
    void Update();
    void ProcessCompletedInstallers();

    // Settings.
    std::map<std::string, std::string>& RequestParameters() { return requestParameters; }
    const std::string& GetServer() const { return server; }
    const std::string& GetDefinitionsPath() const { return definitionsPath; }
    const std::string& GetPlatform() const { return platform; }
    const std::string& GetDownloadFolder() const { return downloadFolder; }
    // Tests only: the updater always downloads to "/tmp/Korvane".
    void SetDownloadFolder(const std::string& folder) { downloadFolder = folder; }
    const ProductList& Products() const { return products; }

private:
    void LogProductBlock();

    std::string server;
    std::map<std::string, std::string> requestParameters;
    ProductList products;
    std::string definitionsPath;
    std::string platform;
    std::string downloadFolder;
    int downloadQueueMode = 0;
    std::unique_ptr<Scanner> scanner;
};
} // namespace UpdateManager
} // namespace Korvane
