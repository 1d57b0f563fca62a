/*
 * Keeps one product's install record and works out its state from versions and the files on disk.
 * Setup fills the record and calls RefreshState, which compares parsed versions and then inspects
 * either the component files or the downloaded installer and its confirm file. A confirm file is a
 * small JSON record of size, checksum and extension written beside the installer by
 * WriteConfirmFile. CheckConfirmFile accepts the installer only when the recorded size matches the
 * file, and deletes the record otherwise. InstallerExtension prefers the recorded extension over
 * the one in the file name. The state is atomic, so copies load it once and store it.
 */
#include "Installer.h"

#include "BackgroundDownloader.h"
#include "CLog.h"
#include "JsonFile.h"


#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// The text from the last "." of the last path element; empty for none, "." and "..".
std::string NameExtension(const std::string& path)
{
    // "/dl/app.tar.gz" gives ".gz", "/dl/.." gives empty, and ".hidden" gives ".hidden".
    const std::string::size_type slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..")
        return std::string();
    const std::string::size_type dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

} // namespace

// Written out member by member because the atomic state cannot be copied; its current value is
// loaded and stored.
Installer::Installer(const Installer& other)
    : initialised(other.initialised), sku(other.sku), type(other.type), downloadUrl(other.downloadUrl),
      installerPath(other.installerPath), uninstallerPath(other.uninstallerPath),
      downloadedBytes(other.downloadedBytes), state(other.state.load()), silent(other.silent),
      launchArguments(other.launchArguments), targetDirectory(other.targetDirectory), components(other.components)
{
}

Installer& Installer::operator=(const Installer& other)
{
    if (this == &other)
        return *this;
    initialised = other.initialised;
    sku = other.sku;
    type = other.type;
    downloadUrl = other.downloadUrl;
    installerPath = other.installerPath;
    uninstallerPath = other.uninstallerPath;
    downloadedBytes = other.downloadedBytes;
    state.store(other.state.load());
    silent = other.silent;
    launchArguments = other.launchArguments;
    targetDirectory = other.targetDirectory;
    components = other.components;
    return *this;
}

// RefreshState runs after state_ is stored, so an installer set up as downloading keeps that
// state. initialised is set last.
void Installer::Setup(std::string sku_, std::string type_, const std::string& downloadUrl_,
                      const std::string& installerPath_, const std::string& uninstallerPath_, UpdateState state_,
                      const std::string& localVersion, const std::string& latestVersion)
{
    sku = std::move(sku_);
    type = std::move(type_);
    downloadUrl = downloadUrl_;
    installerPath = installerPath_;
    uninstallerPath = uninstallerPath_;
    state.store(state_);
    downloadedBytes = 0;
    RefreshState(localVersion, latestVersion);
    initialised = true;
}

void Installer::AddComponent(const std::string& url, const std::string& path, const std::string& localVersion,
                             const std::string& latestVersion)
{
    InstallerComponent component;
    component.url = url;
    component.path = path;
    component.localVersion = localVersion;
    component.latestVersion = latestVersion;
    // Version strings are compared as text here: "1.0" and "1.0" are up to date. Otherwise a
    // component needs both a URL and a path before it can be downloaded.
    if (latestVersion == localVersion)
        component.state = STATE_UP_TO_DATE;
    else if (!url.empty() && !path.empty())
        component.state = STATE_UPDATE_NEEDED;
    else
        component.state = STATE_UNKNOWN;
    components.push_back(std::move(component));
}

bool Installer::UsesComponents() const
{
    // Components apply only to silent installs. Then any component with an empty URL turns them
    // off (logged), and the result is true only when some component is in neither
    // STATE_UPDATE_NEEDED nor STATE_INSTALLER_AVAILABLE.
    if (!silent || components.empty())
        return false;
    for (const InstallerComponent& component : components)
    {
        if (component.url.empty())
        {
            KLOG("install", LOG_ERROR, "Some of the components have empty download URL");
            return false;
        }
    }
    for (const InstallerComponent& component : components)
    {
        if (component.state != STATE_UPDATE_NEEDED && component.state != STATE_INSTALLER_AVAILABLE)
            return true;
    }
    return false;
}

void Installer::RefreshState(const std::string& localVersion, const std::string& latestVersion)
{
    // downloadedBytes is reset even when a download in progress makes the method return early.
    downloadedBytes = 0;
    if (state.load() == STATE_DOWNLOAD_IN_PROGRESS)
        return;

    // A latest version that parses to 0 gives STATE_UNKNOWN before any file is looked at.
    const uint64_t latest = ParseVersion(latestVersion);
    if (latest == 0)
    {
        state.store(STATE_UNKNOWN);
        return;
    }
    if (ParseVersion(localVersion) >= latest)
    {
        state.store(STATE_UP_TO_DATE);
        return;
    }

    // STATE_DOWNLOAD_INTERRUPTED is kept; any other state becomes STATE_DOWNLOAD_PAUSED when
    // partial data exists.
    const auto pausedUnlessInterrupted = [this]() {
        if (state.load() != STATE_DOWNLOAD_INTERRUPTED)
            state.store(STATE_DOWNLOAD_PAUSED);
    };

    if (UsesComponents())
    {
        uint64_t total = 0;
        bool anyFile = false;
        for (const InstallerComponent& component : components)
        {
            // Sizes of the component files that need an update and already exist are summed. A
            // file that cannot be checked is skipped with a warning.
            if (component.state != STATE_UPDATE_NEEDED)
                continue;
            try
            {
                if (fs::exists(component.path))
                {
                    const uint64_t size = fs::file_size(component.path);
                    total += size;
                    anyFile = true;
                }
            }
            catch (const fs::filesystem_error& e)
            {
                KLOG("update_manager", LOG_WARNING, "Failed to check file existence. (", e.what(), ")");
            }
        }
        // With no partial file, all bytes are still to download.
        if (!anyFile)
        {
            downloadedBytes = 0;
            state.store(STATE_UPDATE_NEEDED);
            return;
        }
        downloadedBytes = total;
        pausedUnlessInterrupted();
        return;
    }

    bool installerExists = false;
    bool confirmExists = false;
    uint64_t installerSize = 0;
    try
    {
        installerExists = fs::exists(installerPath);
        if (installerExists)
        {
            // The confirm file is looked for only when the installer itself exists. A file system
            // error leaves installerExists false and the installer is treated as absent.
            confirmExists = fs::exists(ConfirmPath(installerPath));
            installerSize = fs::file_size(installerPath);
        }
    }
    catch (const fs::filesystem_error& e)
    {
        KLOG("update_manager", LOG_WARNING, "Failed to check file existence. (", e.what(), ")");
    }

    if (!installerExists)
    {
        downloadedBytes = 0;
        state.store(STATE_UPDATE_NEEDED);
        return;
    }
    // A confirm file whose recorded size matches marks the download as finished. Otherwise
    // CheckConfirmFile deletes the confirm file and the partial size is kept as downloadedBytes.
    if (confirmExists && CheckConfirmFile(installerPath, ConfirmPath(installerPath)))
    {
        state.store(STATE_INSTALLER_AVAILABLE);
        return;
    }
    downloadedBytes = installerSize;
    pausedUnlessInterrupted();
}

void Installer::WriteConfirmFile(const std::string& checksum, const std::string& extension,
                                 const std::string& path) const
{
    // An empty path means the installer path, and an empty checksum or extension is computed from
    // that file.
    const std::string file = path.empty() ? installerPath : path;
    pt::ptree document;
    document.put("size", std::to_string(GetFileSize(file)));
    document.put("checksum", checksum.empty() ? GetFileMd5(file) : checksum);
    document.put("extension", extension.empty() ? NameExtension(file) : extension);
    // Raises json_parser_error when the file cannot be created or written.
    pt::write_json(ConfirmPath(file), document, std::locale(), true);
}

bool CheckConfirmFile(const std::string& file, const std::string& confirm)
{
    const uint64_t fileSize = GetFileSize(file);

    bool haveSize = false;
    int64_t recordedSize = 0;
    // The stream only tests that the confirm file can be opened; ReadJsonFile reads it on its own.
    std::ifstream in(confirm, std::ios::binary);
    if (!in)
    {
        KLOG("update_manager", LOG_ERROR, "Error reading confirm file ", confirm);
    }
    else
    {
        try
        {
            // With the nesting limit: the confirm file lies in a shared folder, and the JSON
            // reader recurses once per level.
            pt::ptree document;
            ReadJsonFile(confirm, document);
            if (boost::optional<std::string> text = document.get_optional<std::string>("size"))
            {
                const std::string trimmed = boost::algorithm::trim_copy(*text);
                try
                {
                    // lexical_cast takes only a whole number, so after trimming "12a" or "" leave
                    // haveSize false.
                    recordedSize = boost::lexical_cast<int64_t>(trimmed);
                    haveSize = true;
                }
                catch (const boost::bad_lexical_cast&)
                {
                }
            }
        }
        catch (const std::exception& e)
        {
            // Parse errors, and read errors such as a confirm path that is a folder.
            KLOG("update_manager", LOG_ERROR, "Error reading confirm file ", confirm, "(", e.what(), ")");
        }
    }
    in.close();

    // The record is accepted only with a parsed, non-negative size equal to a non-zero file size,
    // so an empty installer never passes.
    if (haveSize && fileSize != 0 && recordedSize >= 0 && static_cast<uint64_t>(recordedSize) == fileSize)
        return true;

    boost::system::error_code ec;
    // Any other outcome deletes the confirm file. The error_code overload keeps a missing file
    // from throwing.
    fs::remove(confirm, ec);
    if (ec)
        KLOG("update_manager", LOG_ERROR, "Failed to remove ", confirm, "(", ec.message(), ")");
    return false;
}

std::string InstallerExtension(const std::string& file)
{
    const std::string fallback = NameExtension(file);
    // The stream only tests that the confirm file can be opened.
    std::ifstream in(Installer::ConfirmPath(file), std::ios::binary);
    if (!in)
        return fallback;
    try
    {
        pt::ptree document;
        ReadJsonFile(Installer::ConfirmPath(file), document);
        // A missing or empty "extension" field, or any read or parse error, falls back to the
        // extension in the file name.
        const std::string recorded = document.get<std::string>("extension", std::string());
        if (!recorded.empty())
            return recorded;
    }
    catch (const std::exception&)
    {
    }
    return fallback;
}

std::string QuotedPath(const std::string& path)
{
    std::ostringstream stream;
    // Streaming a boost::filesystem::path writes it in double quotes, which gives the log lines
    // their quoted paths.
    stream << fs::path(path);
    return stream.str();
}
} // namespace UpdateManager
} // namespace Korvane
