#pragma once
// Helpers of the installation tests: zip archives written byte by byte (names and Unix modes
// exactly as given), the stand-in tools of the source tree, and small file helpers.
#include "InstallThread.h"
#include "InstallTools.h"
#include "TestHttpServer.h"
#include "ToolPaths.h"

#include <Poco/Checksum.h>

#include <boost/filesystem.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace InstallTest
{
namespace fs = boost::filesystem;

struct ZipEntry
{
    std::string name;
    std::string data;
    uint32_t unixMode = 0100644; // type and permission bits, stored in the external attributes
    bool badCrc = false;         // store a wrong CRC-32
    bool listed = true;          // listed in the central directory
};

inline void Put16(std::string& out, uint32_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

inline void Put32(std::string& out, uint32_t v)
{
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
}

// A zip archive of stored (uncompressed) entries made by a Unix host.
inline std::string BuildZip(const std::vector<ZipEntry>& entries)
{
    std::string body;
    std::string directory;
    uint32_t listedCount = 0;
    for (const ZipEntry& entry : entries)
    {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(entry.data);
        const uint32_t crcValue = entry.badCrc ? crc.checksum() ^ 0xdeadbeefu : crc.checksum();
        const uint32_t offset = static_cast<uint32_t>(body.size());
        const uint32_t size = static_cast<uint32_t>(entry.data.size());

        Put32(body, 0x04034b50);
        Put16(body, 20);     // version needed
        Put16(body, 0);      // flags
        Put16(body, 0);      // stored
        Put16(body, 0);      // time
        Put16(body, 0x21);   // date 1980-01-01
        Put32(body, crcValue);
        Put32(body, size);
        Put32(body, size);
        Put16(body, static_cast<uint32_t>(entry.name.size()));
        Put16(body, 0);
        body += entry.name;
        body += entry.data;
        if (!entry.listed)
            continue;
        ++listedCount;

        Put32(directory, 0x02014b50);
        Put16(directory, (3u << 8) | 20); // made by Unix
        Put16(directory, 20);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0x21);
        Put32(directory, crcValue);
        Put32(directory, size);
        Put32(directory, size);
        Put16(directory, static_cast<uint32_t>(entry.name.size()));
        Put16(directory, 0); // extra
        Put16(directory, 0); // comment
        Put16(directory, 0); // disk
        Put16(directory, 0); // internal attributes
        Put32(directory, entry.unixMode << 16);
        Put32(directory, offset);
        directory += entry.name;
    }
    std::string zip = body + directory;
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, listedCount);
    Put16(zip, listedCount);
    Put32(zip, static_cast<uint32_t>(directory.size()));
    Put32(zip, static_cast<uint32_t>(body.size()));
    Put16(zip, 0);
    return zip;
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::string StandInDir()
{
    return fs::canonical(fs::path(TEST_SOURCE_DIR) / ".." / "platform" / "tools").string();
}

// Runs a command line as root would: through the shell, true when it succeeded.
inline bool RunWithShell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// Everything that an install needs to run here end to end: the stand-in tools with a
// mount base, a target root and a call log in a scratch folder, and a privileged runner
// that records each command line and runs it with the shell.
class StandIns
{
public:
    StandIns()
    {
        mountBase = scratch / "Volumes/updatemanager";
        root = scratch / "root";
        toolsLog = scratch / "tools.log";
        fs::create_directories(root);
        Korvane::Platform::ToolPaths::UseStandIns(StandInDir(), mountBase);
        setenv("KORVANE_TOOLS_LOG", toolsLog.c_str(), 1);
        setenv("KORVANE_INSTALLER_ROOT", root.c_str(), 1);
        Korvane::UpdateManager::SetPrivilegedRunner([this](const std::string& command) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                commands.push_back(command);
            }
            return RunWithShell(command);
        });
    }

    ~StandIns()
    {
        Korvane::UpdateManager::SetPrivilegedRunner(nullptr);
        Korvane::Platform::ToolPaths::Reset();
        unsetenv("KORVANE_TOOLS_LOG");
        unsetenv("KORVANE_INSTALLER_ROOT");
    }

    std::vector<std::string> Commands() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }

    std::vector<std::string> ToolCalls() const { return ReadLines(toolsLog); }

    // A stand-in package whose payload is the given files (relative path -> content).
    std::string MakePackage(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files)
    {
        const std::string payload = scratch / ("payload-" + std::to_string(++counter));
        for (const auto& file : files)
            WriteFile(payload + "/" + file.first, file.second);
        fs::create_directories(payload);
        fs::create_directories(fs::path(path).parent_path());
        Run("KORVANE_TOOLS_LOG= " + Korvane::UpdateManager::QuoteForShell(StandInDir() + "/pkgbuild") + " --root " +
            Korvane::UpdateManager::QuoteForShell(payload) + " " + Korvane::UpdateManager::QuoteForShell(path) +
            " >/dev/null");
        return path;
    }

    // A stand-in disk image holding the given files (relative path -> content).
    std::string MakeDiskImage(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files)
    {
        const std::string folder = scratch / ("image-" + std::to_string(++counter));
        fs::create_directories(folder);
        for (const auto& file : files)
            WriteFile(folder + "/" + file.first, file.second);
        fs::create_directories(fs::path(path).parent_path());
        Run("KORVANE_TOOLS_LOG= " + Korvane::UpdateManager::QuoteForShell(StandInDir() + "/hdiutil") +
            " create -srcfolder " +
            Korvane::UpdateManager::QuoteForShell(folder) + " " + Korvane::UpdateManager::QuoteForShell(path) +
            " >/dev/null");
        return path;
    }

    TestSupport::ScratchDir scratch;
    std::string mountBase;
    std::string root;
    std::string toolsLog;

private:
    static void Run(const std::string& command)
    {
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }

    mutable std::mutex mutex;
    std::vector<std::string> commands;
    int counter = 0;
};

// A gate the test opens: a runner waits at it until released.
class Gate
{
public:
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool WaitForArrivals(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
};
} // namespace InstallTest
