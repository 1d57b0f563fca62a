// Download and install orchestration: starting, stopping and cancelling downloads, turning the
// downloader's state into update states and events, and the hand-over to the install thread.
#include "UpdateManager.h"

#include "CLog.h"
#include "InstallThread.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
const char* const kCategory = "update_manager";

bool AllowsDownload(UpdateState state)
{
    return state == STATE_UPDATE_NEEDED || state == STATE_WAITING_FOR_DOWNLOADS || state == STATE_DOWNLOAD_PAUSED ||
           state == STATE_DOWNLOAD_INTERRUPTED || state == STATE_DOWNLOAD_ERROR;
}

// While an install or uninstall runs, the install thread works on the Installer. Code on the UI
// thread must then leave the Installer and its files alone.
bool OwnedByInstallThread(UpdateState state)
{
    return state == STATE_INSTALL_IN_PROGRESS || state == STATE_UNINSTALL_IN_PROGRESS;
}

// Removes path; a missing file is not an error. False (and the error text) otherwise.
bool RemoveFile(const std::string& path, std::string& error)
{
    // An empty path names no file, so there is nothing to remove and the result is success.
    if (path.empty())
        return true;
    boost::system::error_code ec;
    boost::filesystem::remove(path, ec);
    // A file that is already gone counts as removed. Cancelling twice, or cancelling a download
    // that never wrote anything, therefore succeeds.
    if (ec && ec != boost::system::errc::no_such_file_or_directory)
    {
        error = ec.message();
        return false;
    }
    return true;
}
} // namespace

// The download folder sits in a folder everybody can write to, and what is downloaded there is
// later installed as root: it is created for the current user only, and an existing one is used
// only when it is a real folder of the current user that nobody else can write to.
bool UpdateManager::PrepareDownloadFolder(const std::string& folder)
{
    CLog* log = CLog::GetInstance();
    const std::string quoted = QuotedPath(folder);
    try
    {
        struct stat status;
        // lstat examines a symbolic link itself rather than its target, so a link placed at this
        // path fails the directory test below.
        if (lstat(folder.c_str(), &status) != 0)
        {
            if (errno != ENOENT)
            {
                log->Log(kCategory, LOG_ERROR, "Can't create download dir '", quoted, "': ", std::strerror(errno));
                return false;
            }
            const boost::filesystem::path parent = boost::filesystem::path(folder).parent_path();
            // When the parent folder is missing, no folder is created, and true is returned
            // without the ownership check.
            if (!boost::filesystem::is_directory(parent))
                return true; // nothing to create in; the download itself will fail
            // mkdir's mode is reduced by the umask, and the chmod that follows sets exactly 0700.
            // When another process created the folder first (EEXIST), that folder is accepted only
            // if it passes the checks below.
            if (mkdir(folder.c_str(), 0700) != 0)
            {
                if (errno != EEXIST)
                {
                    log->Log(kCategory, LOG_ERROR, "Can't create download dir '", quoted, "'.");
                    return false;
                }
            }
            else if (chmod(folder.c_str(), 0700) != 0)
            {
                log->Log(kCategory, LOG_ERROR, "Can't create download dir '", quoted, "': ", std::strerror(errno));
                return false;
            }
            // The new lstat supplies the status for the check below, whether the folder was
            // created here or by someone else.
            if (lstat(folder.c_str(), &status) != 0)
            {
                log->Log(kCategory, LOG_ERROR, "Can't create download dir '", quoted, "': ", std::strerror(errno));
                return false;
            }
        }
        // Example: a folder of the current user with mode 0755 passes. Mode 0775 fails on the
        // group-write bit, and a folder owned by another user fails the uid test.
        if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        {
            log->Log(kCategory, LOG_ERROR, "Can't create download dir '", quoted,
                     "': not a folder of the current user closed to others");
            return false;
        }
        return true;
    }
    catch (const std::exception& e)
    {
        log->Log(kCategory, LOG_ERROR, "Can't create download dir '", quoted, "': ", e.what());
        return false;
    }
}

bool UpdateManager::LaunchDownload(const ProductKey& key, int flags)
{
    CLog* log = CLog::GetInstance();
    auto it = products.find(key);
    if (it == products.end())
    {
        log->Log(kCategory, LOG_ERROR, "Could not find product info for ", key.sku, " while launching download");
        return false;
    }
    ProductEntry& entry = it->second;
    Installer& installer = entry.installer;
    // Only bit 1 of flags is read, and the other bits are ignored.
    const bool startOver = (flags & 1) != 0;

    // Start-over does not override this refusal: files the install thread is using are never
    // touched.
    if (OwnedByInstallThread(installer.GetState()))
    {
        log->Log(kCategory, LOG_WARNING, " Attempt to launch download for ", ProductLabel(entry),
                 " but status is ", UpdateStateName(installer.GetState()));
        return false;
    }

    // A failed download is started over: its file failed verification, and the state refresh
    // below would otherwise turn it into a paused download that resumes the bad bytes.
    const bool failedBefore = installer.GetState() == STATE_DOWNLOAD_ERROR;
    // The state is recomputed from the versions before it is judged. componentMode is read only
    // after this refresh.
    installer.RefreshState(entry.info.localVersion, entry.info.latestVersion);
    const bool componentMode = installer.UsesComponents();
    // CancelDownload removes the partial files and refreshes the state again, so the download
    // restarts from zero. Its own refusal and failures are not checked here.
    if (startOver || failedBefore || installer.GetState() == STATE_DOWNLOAD_ERROR)
        CancelDownload(key);

    const UpdateState state = installer.GetState();
    // With start-over every state passes, since install-thread states were already refused above.
    if (!startOver && !AllowsDownload(state))
    {
        log->Log(kCategory, LOG_WARNING, " Attempt to launch download for ", ProductLabel(entry),
                 " but status is ", UpdateStateName(state));
        return false;
    }

    // The files to write; each must be a named file inside the download folder.
    std::vector<std::string> targets;
    // In component mode, only components that are not yet up to date need a file.
    if (componentMode)
    {
        for (const InstallerComponent& component : installer.Components())
            if (component.state != STATE_UP_TO_DATE)
                targets.push_back(component.path);
    }
    else
    {
        targets.push_back(installer.GetInstallerPath());
    }
    // An empty path means DownloadPathFor found no file name in the address. The launch is refused
    // before any folder is created.
    if (std::find(targets.begin(), targets.end(), std::string()) != targets.end())
    {
        log->Log(kCategory, LOG_ERROR, "Can't launch download for ", ProductLabel(entry), ": the address '",
                 installer.GetDownloadUrl(), "' names no file for the download folder");
        return false;
    }

    // The set removes duplicate parents, so each distinct folder is prepared once. An empty
    // parent, from a bare relative file name, is skipped.
    std::set<std::string> folders;
    for (const std::string& target : targets)
        folders.insert(boost::filesystem::path(target).parent_path().string());
    for (const std::string& folder : folders)
        if (!folder.empty() && !PrepareDownloadFolder(folder))
            return false;

    log->Log(kCategory, LOG_INFO, " Launch download for ", ProductLabel(entry));

    if (componentMode)
    {
        std::vector<BackgroundDownloader::Data> items;
        // The bytes already downloaded are shared out over the queued components in order.
        // Example: 150 bytes with components of 100 and 80 bytes gives 100 to the first, then 50
        // to the second, and leaves 0.
        uint64_t remaining = installer.GetDownloadedBytes();
        for (const InstallerComponent& component : installer.Components())
        {
            // A component is matched to its description by address. Components without a
            // description, or already up to date, are not queued and use up none of the remaining
            // bytes.
            const auto described =
                std::find_if(entry.info.components.begin(), entry.info.components.end(),
                             [&](const DescriptionComponent& d) { return d.permalink == component.url; });
            if (described == entry.info.components.end() || component.state == STATE_UP_TO_DATE)
                continue;
            BackgroundDownloader::Data item;
            item.url = component.url;
            item.path = component.path;
            item.checksum = described->checksum;
            item.size = static_cast<int64_t>(described->size);
            item.downloaded = static_cast<int64_t>(std::min(remaining, described->size));
            remaining = remaining > described->size ? remaining - described->size : 0;
            items.push_back(item);
        }
        entry.downloader->SetComponents(items);
    }
    else
    {
        BackgroundDownloader::Data item;
        item.url = installer.GetDownloadUrl();
        item.path = installer.GetInstallerPath();
        item.checksum = entry.info.checksum;
        item.size = static_cast<int64_t>(entry.info.size);
        item.downloaded = static_cast<int64_t>(installer.GetDownloadedBytes());
        entry.downloader->StartDownload(item, true);
    }
    // The mode is recorded so that WriteConfirmFiles later reads the matching result lists from
    // the downloader.
    entry.componentDownload = componentMode;
    // Update polls the downloader only while the state is STATE_DOWNLOAD_IN_PROGRESS.
    installer.SetState(STATE_DOWNLOAD_IN_PROGRESS);
    return true;
}

bool UpdateManager::StopDownload(const ProductKey& key)
{
    CLog* log = CLog::GetInstance();
    auto it = products.find(key);
    if (it == products.end())
    {
        log->Log(kCategory, LOG_ERROR, "Could not find product info for ", key.sku, " while stopping download");
        return false;
    }
    ProductEntry& entry = it->second;
    log->Log(kCategory, LOG_INFO, "Stop download for ", ProductLabel(entry));
    // An interrupted download that is stopped here becomes paused.
    if (entry.installer.GetState() == STATE_DOWNLOAD_INTERRUPTED)
        entry.installer.SetState(STATE_DOWNLOAD_PAUSED);
    if (entry.downloader)
        entry.downloader->StopDownload(true);
    return true;
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    CLog* log = CLog::GetInstance();
    auto owned = products.find(key);
    // The install-thread check comes before StopDownload, so neither the download nor the files of
    // a running install are touched.
    if (owned != products.end() && OwnedByInstallThread(owned->second.installer.GetState()))
    {
        log->Log(kCategory, LOG_WARNING, "Could not cancel download for ", key.sku, ": the installer is in use (",
                 UpdateStateName(owned->second.installer.GetState()), ")");
        return false;
    }
    if (!StopDownload(key))
        return false;
    auto it = products.find(key);
    if (it == products.end())
    {
        log->Log(kCategory, LOG_ERROR, "Could not cancel download for ", key.sku, ": product info not found");
        return false;
    }
    ProductEntry& entry = it->second;
    Installer& installer = entry.installer;

    std::string error;
    // Component files and their confirm files are removed without deciding the result. Their
    // errors only fill error, and the main installer file decides whether cancelling succeeds.
    for (const InstallerComponent& component : installer.Components())
    {
        if (component.path.empty())
            continue;
        RemoveFile(component.path, error);
        RemoveFile(Installer::ConfirmPath(component.path), error);
    }
    if (!installer.GetInstallerPath().empty())
    {
        bool removed = RemoveFile(installer.GetInstallerPath(), error);
        // RemoveFile runs before the &&, so the confirm file is removed even when removing the
        // installer failed. error then holds the text of the last failure.
        removed = RemoveFile(Installer::ConfirmPath(installer.GetInstallerPath()), error) && removed;
        if (!removed)
        {
            log->Log(kCategory, LOG_ERROR, "Could not cancel download for ", key.sku, ": ", error);
            return false;
        }
    }
    // The state is recomputed from the files that remain, typically back to a state that allows a
    // new download.
    installer.RefreshState(entry.info.localVersion, entry.info.latestVersion);
    return true;
}

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent, const std::string& launchArguments,
                                  const std::string& targetDirectory)
{
    CLog* log = CLog::GetInstance();
    auto it = products.find(key);
    if (it == products.end())
    {
        log->Log(kCategory, LOG_WARNING, "Could not find product info for ", key.sku, " while launching install");
        return false;
    }
    ProductEntry& entry = it->second;
    Installer& installer = entry.installer;
    // Only a finished download with its installer present can be installed.
    if (installer.GetState() != STATE_INSTALLER_AVAILABLE)
    {
        log->Log(kCategory, LOG_WARNING, "Attempt to launch installer for ", entry.info.name, " (", entry.info.sku,
                 ") but installer is not available.");
        return false;
    }
    log->Log(kCategory, LOG_INFO, "Launch download for ", entry.info.name, " (", entry.info.sku, ")");
    installer.SetSilent(silent);
    installer.SetLaunchArguments(launchArguments);
    // An empty target directory falls back to the one in the product description.
    installer.SetTargetDirectory(targetDirectory.empty() ? entry.info.targetDirectory : targetDirectory);
    // This state is only a request. The next Update moves it to STATE_INSTALL_IN_PROGRESS and
    // hands the installer to the install thread.
    installer.SetState(STATE_INSTALLER_START);
    return true;
}

void UpdateManager::WriteConfirmFiles(ProductEntry& entry)
{
    Installer& installer = entry.installer;
    const BackgroundDownloader& downloader = *entry.downloader;
    // Single-file downloads take one checksum and one extension from the downloader and pass an
    // empty path, unlike the component branch.
    if (!entry.componentDownload)
    {
        installer.WriteConfirmFile(downloader.GetComputedChecksum(), downloader.GetExtension(), "");
        return;
    }
    const std::vector<std::string>& checksums = downloader.GetComputedChecksums();
    const std::vector<std::string>& extensions = downloader.GetExtensions();
    const std::vector<BackgroundDownloader::Data>& items = downloader.GetComponents();
    // n walks the downloader's result lists in step with the components still marked
    // STATE_UPDATE_NEEDED, in the order LaunchDownload queued them. When a list is shorter, an
    // empty checksum or extension, or the component's own path, is used instead.
    size_t n = 0;
    for (InstallerComponent& component : installer.Components())
    {
        if (component.state != STATE_UPDATE_NEEDED)
            continue;
        installer.WriteConfirmFile(n < checksums.size() ? checksums[n] : std::string(),
                                   n < extensions.size() ? extensions[n] : std::string(),
                                   n < items.size() ? items[n].path : component.path);
        // Marking the component available means a later call skips it and does not write its
        // confirm file again.
        component.state = STATE_INSTALLER_AVAILABLE;
        ++n;
    }
}

void UpdateManager::UpdateDownload(const ProductKey& key, ProductEntry& entry, bool& reportChange)
{
    if (!entry.downloader)
    {
        // Without a downloader there is nothing to poll, so the caller reports no change.
        reportChange = false;
        return;
    }
    Installer& installer = entry.installer;
    const std::string& sku = entry.info.sku;
    const std::string& type = entry.info.type;
    switch (entry.downloader->GetState())
    {
    case DownloadState::Idle:
        break;
    // The state stays in progress, and listeners get a progress event on every tick.
    case DownloadState::Downloading:
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{sku, type, entry.downloader->GetProgress(), false, false});
        break;
    case DownloadState::Interrupted:
        installer.SetState(STATE_DOWNLOAD_INTERRUPTED);
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{sku, type, entry.downloader->GetProgress(), false, true});
        break;
    case DownloadState::Paused:
        installer.SetState(STATE_DOWNLOAD_PAUSED);
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{sku, type, entry.downloader->GetProgress(), false, false});
        break;
    // A confirm file is written before the installer is declared available. A failure there ends
    // in STATE_DOWNLOAD_ERROR with no completion event.
    case DownloadState::Complete:
        try
        {
            WriteConfirmFiles(entry);
        }
        catch (const std::exception& e)
        {
            // Without its confirm file the installer would not be trusted later: report the
            // download as failed rather than available.
            CLog::GetInstance()->Log(kCategory, LOG_ERROR, "Can't write confirm file for ", ProductLabel(entry),
                                     ": ", e.what());
            installer.SetState(STATE_DOWNLOAD_ERROR);
            break;
        }
        installer.SetState(STATE_INSTALLER_AVAILABLE);
        EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{sku, type, 100.0, true, false});
        // When the installer's address no longer matches the description's permalink, the product
        // is refreshed at once.
        if (entry.info.permalink != installer.GetDownloadUrl())
            RefreshProduct(key);
        break;
    case DownloadState::Error:
        // No event is sent here. Update reports the state change through its before/after
        // comparison.
        installer.SetState(STATE_DOWNLOAD_ERROR);
        break;
    }
}

void UpdateManager::Update()
{
    CLog* log = CLog::GetInstance();
    for (auto it = products.begin(); it != products.end(); ++it)
    {
        const ProductKey key = it->first;
        ProductEntry& entry = it->second;
        Installer& installer = entry.installer;
        const UpdateState before = installer.GetState();
        try
        {
            // The uninstaller is looked for on every tick. A failure is logged, and the tick goes
            // on with the rest of the product.
            entry.info.FindUninstaller();
        }
        catch (const std::exception& e)
        {
            log->Log(kCategory, LOG_WARNING, "Can't look for the uninstaller of ", ProductLabel(entry), ": ",
                     e.what());
        }

        // Waiting and unsupported-OS states are never reported. UpdateDownload may also clear this
        // flag when there is no downloader.
        bool reportChange = true;
        switch (before)
        {
        case STATE_WAITING_FOR_DOWNLOADS:
        case STATE_OS_NOT_SUPPORTED:
            reportChange = false;
            break;
        case STATE_DOWNLOAD_IN_PROGRESS:
            UpdateDownload(key, entry, reportChange);
            break;
        case STATE_DOWNLOAD_PAUSED:
        case STATE_DOWNLOAD_INTERRUPTED:
        case STATE_INSTALLER_AVAILABLE:
            installer.RefreshState(entry.info.localVersion, entry.info.latestVersion);
            break;
        case STATE_INSTALLER_START:
            // The state is changed before the push, and a refused push recomputes it from the
            // versions. The installer is therefore never left waiting to start.
            installer.SetState(STATE_INSTALL_IN_PROGRESS);
            if (!CSingleton<InstallThread>::GetInstance()->Push(&installer))
                installer.RefreshState(entry.info.localVersion, entry.info.latestVersion);
            break;
        // The change event is sent first. RefreshProduct then recomputes the state, and the
        // comparison below may report that change too.
        case STATE_INSTALL_COMPLETE:
        case STATE_UNINSTALL_COMPLETE:
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key.sku, key.type});
            RefreshProduct(key);
            break;
        case STATE_UNINSTALLER_START:
            installer.SetState(STATE_UNINSTALL_IN_PROGRESS);
            CSingleton<InstallThread>::GetInstance()->Push(&installer);
            break;
        default:
            break;
        }

        const UpdateState after = installer.GetState();
        // The state is compared with the one at the start of the tick. Example: a download
        // completing moves from in progress to available, which gives a 100 % progress event plus
        // one ProductChangedEvent.
        if (reportChange && after != before)
        {
            log->Log(kCategory, LOG_INFO, "State for product ", key.sku, " (", key.type, ") switch from ",
                     UpdateStateName(before), " to ", UpdateStateName(after));
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key.sku, key.type});
        }
    }
}

void UpdateManager::ProcessCompletedInstallers()
{
    CLog* log = CLog::GetInstance();
    // GetInstance creates the install thread if it does not exist yet.
    InstallThread* thread = CSingleton<InstallThread>::GetInstance();
    while (thread->HasFinished())
    {
        Installer* installer = thread->PopFinished();
        if (installer == nullptr)
            return;
        const ProductKey key(installer->GetSku(), installer->GetType());
        auto it = products.find(key);
        if (it == products.end())
        {
            log->Log(kCategory, LOG_ERROR, " Could not find product information for ", installer->GetSku(),
                     " to process completed installer");
            // Returning leaves any other finished installers in the thread for the next call.
            return;
        }
        const UpdateState state = installer->GetState();
        // Whether this was an uninstall is read from the final state that the install thread left.
        const bool uninstall = state == STATE_UNINSTALL_COMPLETE;
        log->Log(kCategory, LOG_INFO, uninstall ? "Uninstallation of " : "Installation of ", it->second.info.name,
                 uninstall ? installer->GetUninstallerPath() : installer->GetInstallerPath(),
                 " complete with status ", UpdateStateName(state));

        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key.sku, key.type});
        // The state is recomputed before success is judged, so it reflects what is now installed.
        RefreshProduct(key);

        auto after = products.find(key);
        if (after != products.end())
        {
            const UpdateState now = after->second.installer.GetState();
            // An install counts as a success when the product ends up up to date. An uninstall
            // counts as a success when the product no longer is.
            const bool success = uninstall ? now != STATE_UP_TO_DATE : now == STATE_UP_TO_DATE;
            EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key.sku, key.type, success, uninstall});
            log->Log(kCategory, LOG_NOTICE, "Install of product '", key.type, "/", key.sku, "' ",
                     success ? "succeeded" : "failed or was cancelled");
        }
        else
        {
            log->Log(kCategory, LOG_ERROR, "Product '", key.sku, "' disapeared after install.");
            EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key.sku, key.type, false, uninstall});
        }
    }
}
} // namespace UpdateManager
} // namespace Korvane
