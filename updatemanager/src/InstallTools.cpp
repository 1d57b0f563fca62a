// The install and uninstall procedures of the install thread and the helpers they use.
#include "InstallTools.h"

#include "CLog.h"
#include "InstallThread.h"
#include "RunPrivileged.h"
#include "ToolPaths.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ParseCallback.h>
#include <Poco/Zip/SkipCallback.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

namespace fs = boost::filesystem;
using Korvane::Platform::ToolPaths;

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Guards the swap made by SetPrivilegedRunner against the copy taken in RunAsRoot. It is a
// function-local static, so it exists at first use from either thread.
std::mutex& RunnerMutex()
{
    static std::mutex m;
    return m;
}

PrivilegedRunner& Runner()
{
    // Holds the IPC privileged runner until SetPrivilegedRunner replaces it.
    static PrivilegedRunner runner = &Korvane::IPC::RunPrivileged;
    return runner;
}

bool RunAsRoot(const std::string& command)
{
    // The runner is copied under the lock and called outside it. A long privileged command
    // therefore does not hold up SetPrivilegedRunner, and a swap during the call leaves the
    // running copy untouched.
    PrivilegedRunner runner;
    {
        std::lock_guard<std::mutex> lock(RunnerMutex());
        runner = Runner();
    }
    return runner(command);
}

// ---------------------------------------------------------------------------
// Archive entry checks: nothing may be written outside the destination.

// Collects every local entry name without extracting anything.
class EntryNameCollector : public Poco::Zip::ParseCallback
{
public:
    // Records the name from each local file header, then lets SkipCallback move the stream past
    // that entry's data so that parsing reaches the next header.
    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) override
    {
        names.push_back(header.getFileName());
        return skip.handleZipEntry(zipStream, header);
    }

    std::vector<std::string> names;

private:
    Poco::Zip::SkipCallback skip;
};

// Splits on '/' and keeps empty pieces: "a//b/" gives "a", "", "b", "". Because the loop runs
// while start <= size, a trailing slash yields a final empty segment and an empty name yields one
// empty segment.
std::vector<std::string> Segments(const std::string& name)
{
    std::vector<std::string> segments;
    std::string::size_type start = 0;
    while (start <= name.size())
    {
        std::string::size_type end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        segments.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// Lower-cased and without empty or "." segments, so that names the file system takes for the
// same path (case-insensitive volumes included) compare equal.
std::string Normalised(const std::string& name)
{
    std::string result;
    for (const std::string& segment : Segments(name))
    {
        // Dropping these makes "A/./B//c" and "a/b/c/" normalise to the same "a/b/c".
        if (segment.empty() || segment == ".")
            continue;
        if (!result.empty())
            result += '/';
        for (char c : segment)
            result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

// Empty when the name is acceptable, otherwise why it is refused.
std::string UnsafeName(const std::string& name)
{
    if (name.empty())
        return "empty name";
    if (name.find('\0') != std::string::npos)
        return "NUL character in name";
    if (name.find('\\') != std::string::npos)
        return "backslash in name";
    // The NUL and backslash checks come first. A backslash is refused outright rather than read as
    // a separator, because this code splits only on '/'.
    if (name.front() == '/')
        return "absolute path";
    if (name == "~" || name.compare(0, 2, "~/") == 0)
        return "home-relative path";
    // Any letter followed by a colon is refused, whatever comes next, so "C:x" and "c:/x" both
    // fail.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        return "drive-letter path";
    // Only a segment that is exactly ".." is refused; "..." or "a..b" pass.
    for (const std::string& segment : Segments(name))
    {
        if (segment == "..")
            return "parent-directory segment";
    }
    return std::string();
}

// False (and logged) when any entry could write outside the destination: unsafe names, or an
// entry that goes through another entry which is not a directory (a link, or a file).
bool EntriesAreSafe(const std::string& archive, const std::vector<std::string>& names)
{
    // Holds the normalised names of entries without a trailing '/', that is files and links, since
    // directory entries end in a slash. name.back() below is reached only after UnsafeName has
    // ruled out an empty name.
    std::set<std::string> nonDirectories;
    for (const std::string& name : names)
    {
        const std::string why = UnsafeName(name);
        if (!why.empty())
        {
            KLOG("install", LOG_ERROR, "Refusing archive ", QuotedPath(archive), ": entry \"", name, "\" (", why, ")");
            return false;
        }
        if (name.back() != '/')
            nonDirectories.insert(Normalised(name));
    }
    // This second pass runs after all names are collected, so order in the archive does not
    // matter. For "x/y/z" the prefixes "x" and "x/y" are looked up. An entry "link" stored as a
    // file or symlink together with "link/evil" is therefore refused.
    for (const std::string& name : names)
    {
        const std::string normalised = Normalised(name);
        for (std::string::size_type slash = normalised.find('/'); slash != std::string::npos;
             slash = normalised.find('/', slash + 1))
        {
            if (nonDirectories.count(normalised.substr(0, slash)) != 0)
            {
                KLOG("install", LOG_ERROR, "Refusing archive ", QuotedPath(archive), ": entry \"", name,
                     "\" goes through the non-directory entry \"", normalised.substr(0, slash), "\"");
                return false;
            }
        }
    }
    return true;
}

// True when the end-of-central-directory record of a zip archive lies in the stream's tail.
bool HasEndOfCentralDirectory(std::istream& in)
{
    // 22 bytes is the fixed part of the record and 65535 the longest comment it may carry, so the
    // record must start within the last 65557 bytes.
    const std::streamoff recordSize = 22;
    const std::streamoff maxComment = 65535;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (!in || size < recordSize)
        return false;
    const std::streamoff tail = std::min(size, recordSize + maxComment);
    std::string bytes(static_cast<size_t>(tail), '\0');
    in.seekg(size - tail);
    in.read(&bytes[0], tail);
    if (!in)
        return false;
    static const char signature[] = {'P', 'K', 5, 6};
    // The scan runs backwards from the last offset where a whole record fits, so the signature
    // nearest the end is found first. Only the four signature bytes are compared.
    for (std::streamoff at = tail - recordSize; at >= 0; --at)
    {
        if (bytes.compare(static_cast<size_t>(at), 4, signature, 4) == 0)
            return true;
    }
    return false;
}

// Collects Decompress's EError events. Once any entry fails, failed stays set, so ExtractArchive
// reports failure even when decompressAllFiles returns normally.
class ExtractionErrors
{
public:
    explicit ExtractionErrors(const std::string& archive_) : archive(archive_) {}

    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& error)
    {
        failed = true;
        KLOG("install", LOG_ERROR, "Error extracting \"", error.first.getFileName(), "\" from ", QuotedPath(archive),
             ": ", error.second);
    }

    bool failed = false;

private:
    std::string archive;
};

// ---------------------------------------------------------------------------

// Mount of a disk image for the length of one install step; unmounted when the step ends.
class ImageMount
{
public:
    ImageMount() = default;
    ImageMount(const ImageMount&) = delete;
    ImageMount& operator=(const ImageMount&) = delete;

    // Unmounts only a mount this object made, and only while the mount point still exists. Every
    // exception is swallowed because the destructor also runs during stack unwinding.
    ~ImageMount()
    {
        if (!mounted)
            return;
        try
        {
            boost::system::error_code ec;
            if (fs::exists(mountPoint, ec))
                UnmountDiskImage(mountPoint);
        }
        catch (...)
        {
        }
    }

    // The file to run for the installer file: the package on the mounted image for a disk
    // image, the file itself otherwise or when mounting fails.
    std::string FileToRun(const std::string& path, const std::string& extension)
    {
        if (extension != ".dmg")
            return path;
        // UniquePath picks a name not yet present, because MountDiskImage refuses a mount point
        // that already exists.
        mountPoint = UniquePath(ToolPaths::MountBase());
        if (MountDiskImage(path, mountPoint))
        {
            mounted = true;
            // The extension is given without a dot, as FindFileWithExtension compares the text
            // after the last dot. An image with no .pkg yields an empty string, which RunFile
            // rejects.
            return FindFileWithExtension(mountPoint, "pkg");
        }
        KLOG("install", LOG_INFO, QuotedPath(mountPoint),
             " has not been mounted. Opening the dmg so that the user can install anyway.");
        return path;
    }

private:
    bool mounted = false;
    std::string mountPoint;
};

// The empty check covers a mounted image in which no package was found. The short-circuit order
// means RunInstaller is only called for a file that exists.
bool RunFile(const std::string& file, bool silent)
{
    return !file.empty() && fs::exists(file) && RunInstaller(file, silent);
}

// A missing file sends the installer back to STATE_UPDATE_NEEDED. A zip archive is extracted.
// Anything else is run, with a disk image mounted first.
void InstallSingle(Installer& installer)
{
    const std::string& path = installer.GetInstallerPath();
    KLOG("install", LOG_INFO, "Run ", path, " ", installer.GetLaunchArguments());
    if (!fs::exists(path))
    {
        KLOG("install", LOG_ERROR, QuotedPath(path), " does not exist");
        installer.SetState(STATE_UPDATE_NEEDED);
        return;
    }
    const std::string extension = InstallerExtension(path);
    if (extension == ".zip")
    {
        installer.SetState(ExtractArchive(installer, path) ? STATE_INSTALL_COMPLETE : STATE_ERROR);
        return;
    }
    // Declared before the RunFile call, so the image stays mounted while the installer runs and is
    // unmounted when this function returns.
    ImageMount image;
    if (RunFile(image.FileToRun(path, extension), installer.IsSilent()))
    {
        installer.SetState(STATE_INSTALL_COMPLETE);
    }
    else
    {
        KLOG("install", LOG_ERROR, "Error during install of ", path);
        installer.SetState(STATE_ERROR);
    }
}

// Only components in STATE_INSTALLER_AVAILABLE are handled. The first missing file or failure
// returns at once and leaves later components untouched. The installer becomes complete only when
// the loop runs to its end.
void InstallComponents(Installer& installer)
{
    for (InstallerComponent& component : installer.Components())
    {
        if (component.state != STATE_INSTALLER_AVAILABLE)
            continue;
        KLOG("install", LOG_INFO, "Run ", component.path, " ", installer.GetLaunchArguments());
        if (!fs::exists(component.path))
        {
            // The component keeps its state; only the installer is sent back to download.
            KLOG("install", LOG_ERROR, QuotedPath(component.path), " does not exist");
            installer.SetState(STATE_UPDATE_NEEDED);
            return;
        }
        const std::string extension = InstallerExtension(component.path);
        if (extension == ".zip")
        {
            if (!ExtractArchive(installer, component.path))
            {
                component.state = STATE_ERROR;
                installer.SetState(STATE_ERROR);
                return;
            }
            component.state = STATE_INSTALL_COMPLETE;
            continue;
        }
        // One mount per component, unmounted at the end of each loop pass.
        ImageMount image;
        if (!RunFile(image.FileToRun(component.path, extension), installer.IsSilent()))
        {
            KLOG("install", LOG_ERROR, "Error during install of ", component.path);
            component.state = STATE_ERROR;
            installer.SetState(STATE_ERROR);
            return;
        }
        component.state = STATE_INSTALL_COMPLETE;
    }
    installer.SetState(STATE_INSTALL_COMPLETE);
}

int RunShell(const std::string& command)
{
    // std::system hands the line to the shell, so every path or value placed in a command must
    // come through QuoteForShell or CommandWord. The result is the raw status from std::system,
    // and 0 means success.
    return std::system(command.c_str());
}
} // namespace

void SetPrivilegedRunner(PrivilegedRunner runner)
{
    std::lock_guard<std::mutex> lock(RunnerMutex());
    // An empty std::function would throw bad_function_call when RunAsRoot calls it, so an empty
    // argument brings back the default instead.
    Runner() = runner ? std::move(runner) : PrivilegedRunner(&Korvane::IPC::RunPrivileged);
}

std::string QuoteForShell(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text)
    {
        // Inside double quotes these four are the characters sh still treats specially, so
        // escaping them keeps the text literal: a$b becomes "a\$b".
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string CommandWord(const std::string& path)
{
    for (char c : path)
    {
        // A path made only of these characters is used bare, for example /usr/sbin/installer. Any
        // other character, such as a space, causes the whole path to be quoted.
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
                           c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
        if (!plain)
            return QuoteForShell(path);
    }
    // An empty path becomes "" so that the command keeps a word in that place.
    return path.empty() ? QuoteForShell(path) : path;
}

void InstallThread::Install(Installer& installer)
{
    try
    {
        if (installer.UsesComponents())
            InstallComponents(installer);
        else
            InstallSingle(installer);
    }
    catch (const fs::filesystem_error& e)
    {
        KLOG("install", LOG_ERROR, "Failed to run installer: ", e.what());
    }
}

void InstallThread::Uninstall(Installer& installer)
{
    KLOG("install", LOG_INFO, "Open", installer.IsSilent() ? " silent" : "", " uninstaller ",
         installer.GetUninstallerPath());
    std::string path = installer.GetUninstallerPath();
    // Each surrounding double quote is removed on its own before the path is quoted again for the
    // shell, so "\"/a b/u.sh\"" becomes /a b/u.sh.
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    // Only success changes the state; a failed run leaves it as it was.
    if (RunAsRoot("sh " + QuoteForShell(path)))
        installer.SetState(STATE_UNINSTALL_COMPLETE);
}

bool ExtractArchive(const Installer& installer, const std::string& archive)
{
    // The destination is the target directory if set, else the archive's own directory, else the
    // current directory when the archive is a bare file name.
    fs::path destination = installer.GetTargetDirectory();
    if (destination.empty())
        destination = fs::path(archive).parent_path();
    if (destination.empty())
        destination = ".";

    std::ifstream in(archive, std::ios::binary);
    if (!in)
        return false;
    try
    {
        // This check runs before Poco parses anything, so a file that is not a zip is refused
        // early.
        if (!HasEndOfCentralDirectory(in))
        {
            KLOG("install", LOG_ERROR, QuotedPath(archive), " is not a zip archive");
            return false;
        }
        // clear() resets the flags left by the earlier read before rewinding, and each of the
        // three passes reads from byte 0.
        in.clear();
        in.seekg(0);
        EntryNameCollector collector;
        std::set<std::string> directoryNames;
        {
            // ZipArchive reads the local headers, reporting each to collector, and the central
            // directory, which fileInfoBegin/End list. The block ends before the stream is rewound
            // for extraction.
            Poco::Zip::ZipArchive listing(in, collector);
            for (auto info = listing.fileInfoBegin(); info != listing.fileInfoEnd(); ++info)
                directoryNames.insert(info->second.getFileName());
        }
        // Entries and directory must describe the same files: anything else is a damaged
        // archive, or one crafted to show different names to different readers.
        if (std::set<std::string>(collector.names.begin(), collector.names.end()) != directoryNames)
        {
            KLOG("install", LOG_ERROR, "The entries of ", QuotedPath(archive), " do not match its directory");
            return false;
        }
        if (!EntriesAreSafe(archive, collector.names))
            return false;

        in.clear();
        in.seekg(0);
        ExtractionErrors errors(archive);
        // The two false flags keep the archive's directory layout rather than flattening it, and
        // drop files that are not extracted completely.
        Poco::Zip::Decompress decompress(in, Poco::Path::forDirectory(destination.string()), false, false);
        decompress.EError += Poco::delegate(&errors, &ExtractionErrors::OnError);
        decompress.decompressAllFiles();
        // Detached before errors goes out of scope.
        decompress.EError -= Poco::delegate(&errors, &ExtractionErrors::OnError);
        return !errors.failed;
    }
    catch (const Poco::Exception& e)
    {
        KLOG("install", LOG_ERROR, "Failed to extract ", QuotedPath(archive), ": ", e.displayText());
    }
    catch (const std::exception& e)
    {
        KLOG("install", LOG_ERROR, "Failed to extract ", QuotedPath(archive), ": ", e.what());
    }
    return false;
}

// If "/m/x" is taken this tries "/m/x-1", then "/m/x-2", and so on. It only checks; nothing is
// created or reserved.
std::string UniquePath(const std::string& base)
{
    if (!fs::exists(base))
        return base;
    for (unsigned long index = 1;; ++index)
    {
        const std::string candidate = base + "-" + std::to_string(index);
        if (!fs::exists(candidate))
            return candidate;
    }
}

bool MountDiskImage(const std::string& image, const std::string& mountPoint)
{
    KLOG("install", LOG_INFO, "Mounting installer.");
    try
    {
        if (!fs::exists(image) || !fs::is_regular_file(image))
        {
            KLOG("install", LOG_ERROR, QuotedPath(image), " is not a valid file and cannot be mounted");
            return false;
        }
        if (fs::exists(mountPoint))
        {
            KLOG("install", LOG_ERROR, "The target directory ", QuotedPath(mountPoint), " already exists ");
            return false;
        }
        // Builds, for example, hdiutil attach "/d/app.dmg" -mountpoint "/mnt/base-1", with every
        // path quoted.
        const std::string command = CommandWord(ToolPaths::Hdiutil()) + " attach " + QuoteForShell(image) +
                                    " -mountpoint " + QuoteForShell(mountPoint);
        KLOG("install", LOG_DEBUG, command);
        const int status = RunShell(command);
        KLOG("install", LOG_DEBUG, "Returned ", status);
        // Success needs both a zero status and a mount point that now exists.
        if (status == 0 && fs::exists(mountPoint))
        {
            KLOG("install", LOG_DEBUG, QuotedPath(mountPoint), " has been succesfully mounted.");
            return true;
        }
        KLOG("install", LOG_ERROR, "Failed to mount ", QuotedPath(mountPoint), " (returned ", status, ")");
    }
    catch (const fs::filesystem_error& e)
    {
        KLOG("install", LOG_ERROR, "Failed to mount volume for installer: ", e.what());
    }
    return false;
}

void UnmountDiskImage(const std::string& mountPoint)
{
    try
    {
        if (!fs::exists(mountPoint))
        {
            KLOG("install", LOG_ERROR, "Cannot unmount ", QuotedPath(mountPoint),
                 " because the directory does not exist");
            return;
        }
        // -f forces the unmount even while files on the volume are open.
        const int status = RunShell(CommandWord(ToolPaths::Umount()) + " -f " + QuoteForShell(mountPoint));
        // Success needs status 0 and the mount point to be gone afterwards.
        if (status == 0 && !fs::exists(mountPoint))
            KLOG("install", LOG_DEBUG, QuotedPath(mountPoint), " unmounted succesfully");
        else
            KLOG("install", LOG_ERROR, "Could not unmount ", QuotedPath(mountPoint), " (returned ", status, ")");
    }
    catch (const fs::filesystem_error& e)
    {
        KLOG("install", LOG_ERROR, "Failed to unmount", QuotedPath(mountPoint), ": ", e.what());
    }
}

// Returns the first regular file, in directory iteration order, whose text after the last dot
// equals extension, or empty when there is none or on error. With several matches, which one comes
// back depends on that order.
std::string FindFileWithExtension(const std::string& directory, const std::string& extension)
{
    try
    {
        if (!fs::exists(directory))
            return std::string();
        for (fs::directory_iterator entry(directory), end; entry != end; ++entry)
        {
            if (!fs::is_regular_file(entry->status()))
                continue;
            const std::string path = entry->path().string();
            const std::string::size_type dot = path.find_last_of('.');
            const bool matches = dot != std::string::npos && path.substr(dot + 1) == extension;
            KLOG("install", LOG_DEBUG, path, matches ? " has " : " does not have ", " the extension ", extension);
            if (matches)
                return path;
        }
    }
    catch (const fs::filesystem_error& e)
    {
        KLOG("update_manager", LOG_ERROR, "Error when trying to find file with extension ", extension,
             " in directory ", QuotedPath(directory), " : ", e.what());
    }
    return std::string();
}

bool RunInstaller(const std::string& path, bool silent)
{
    KLOG("install", LOG_INFO, "Open", silent ? " silent" : "", " installer ", path);
    if (silent)
    {
        std::string command;
        // The caller's HOME, quoted, is passed to the privileged command when the environment has
        // it.
        if (const char* home = std::getenv("HOME"))
            command = "HOME=" + QuoteForShell(home) + " ";
        // -target / installs onto the boot volume. The result is the privileged runner's own
        // report.
        command += CommandWord(ToolPaths::Installer()) + " -verboseR -target / -pkg " + QuoteForShell(path);
        return RunAsRoot(command);
    }
    // open -W waits until the opened application quits. Its status is ignored, and this path
    // always returns true.
    RunShell(CommandWord(ToolPaths::Open()) + " -W " + QuoteForShell(path));
    return true;
}
} // namespace UpdateManager
} // namespace Korvane
