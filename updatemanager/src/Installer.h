#pragma once
// The command record of a product's download and install: travels from the engine to the
// install thread and back. Only `state` may be read by the engine while the install thread
// owns the record (between InstallThread::Push and InstallThread::PopFinished).
#include "ProductInfo.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
struct InstallerComponent
{
    std::string url;
    std::string path;
    UpdateState state = STATE_UNKNOWN;
    std::string localVersion;
    std::string latestVersion;
};

class Installer
{
public:
    Installer() = default;
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer() = default;

    // Fills a new record and computes its first state with RefreshState; sets initialised.
    void Setup(std::string sku, std::string type, const std::string& downloadUrl, const std::string& installerPath,
               const std::string& uninstallerPath, UpdateState state, const std::string& localVersion,
               const std::string& latestVersion);
    // Recomputes state and downloadedBytes from the versions and the files on disk.
    void RefreshState(const std::string& localVersion, const std::string& latestVersion);
    void AddComponent(const std::string& url, const std::string& path, const std::string& localVersion,
                      const std::string& latestVersion);
    // Install the components one by one (true) or the single installer file (false).
    bool UsesComponents() const;
    // Writes <path or installerPath>.confirm; raises std::exception when it cannot be written.
    void WriteConfirmFile(const std::string& checksum, const std::string& extension, const std::string& path) const;
    static std::string ConfirmPath(const std::string& path) { return path + ".confirm"; }

    bool IsInitialised() const { return initialised; }
    const std::string& GetSku() const { return sku; }
    const std::string& GetType() const { return type; }
    const std::string& GetDownloadUrl() const { return downloadUrl; }
    const std::string& GetInstallerPath() const { return installerPath; }
    const std::string& GetUninstallerPath() const { return uninstallerPath; }
    uint64_t GetDownloadedBytes() const { return downloadedBytes; }
    UpdateState GetState() const { return state.load(); }
    bool IsSilent() const { return silent; }
    const std::string& GetLaunchArguments() const { return launchArguments; }
    const std::string& GetTargetDirectory() const { return targetDirectory; }
    std::vector<InstallerComponent>& Components() { return components; }
    const std::vector<InstallerComponent>& Components() const { return components; }

    void SetState(UpdateState s) { state.store(s); }
    void SetSilent(bool s) { silent = s; }
    void SetLaunchArguments(const std::string& a) { launchArguments = a; }
    void SetTargetDirectory(const std::string& d) { targetDirectory = d; }
    void SetDownload(const std::string& url, const std::string& path)
    {
        downloadUrl = url;
        installerPath = path;
    }

private:
    bool initialised = false;
    std::string sku;
    std::string type;
    std::string downloadUrl;
    std::string installerPath;
    std::string uninstallerPath;
    uint64_t downloadedBytes = 0;
    std::atomic<UpdateState> state{STATE_ERROR};
    bool silent = false;
    std::string launchArguments;
    std::string targetDirectory;
    std::vector<InstallerComponent> components;
};

// True when the confirm file records the file's (non-zero) size; an invalid confirm file is removed.
bool CheckConfirmFile(const std::string& file, const std::string& confirm);
// The extension recorded in the file's confirm file, else the file name's own (dot included).
std::string InstallerExtension(const std::string& file);
// Path in the log's quoted form: "..." with '"' and '&' escaped by '&'.
std::string QuotedPath(const std::string& path);
} // namespace UpdateManager
} // namespace Korvane
