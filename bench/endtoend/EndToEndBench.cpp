// End-to-end figures, each measured in this one run against a local server:
//   resume      BackgroundDownloader finishing a 1 GiB file cut at 90 % (size and MD5 verified)
//               against the same file downloaded fresh; ratio = resume / fresh
//   update      the real updater over a 1 GiB zip release (download, verify, extract, exit):
//               wall time, and its peak resident memory (ru_maxrss) against the file size
//   window      time from starting the updater to its "window shown" log line (median of 5)
//
//   endtoend_bench [--size-mib 1024] [--only resume,update,window]
// Needs an X display for the updater (tools/bench.sh runs it under xvfb-run).
#include "BackgroundDownloader.h"
#include "TestHttpServer.h"

#include <Poco/Checksum.h>
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Korvane::UpdateManager::BackgroundDownloader;
using Korvane::UpdateManager::DownloadState;
namespace fs = boost::filesystem;

// Passed to posix_spawn as the child's environment, so the updater inherits everything this
// process has, including the logging variable set just before spawning.
extern char** environ;

namespace
{
// The updater keeps its downloaded archives, their ".confirm" files and extracted folders here;
// the update and window benchmarks delete what they leave in it.
const std::string DownloadFolder = "/tmp/Korvane";

// Monotonic seconds as a double; only differences between two calls are used.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes a zip with one stored entry of size bytes of pseudo-random data to path (streamed: the
// CRC is patched in afterwards); returns the archive's MD5.
std::string WriteZip(const std::string& path, const std::string& entryName, int64_t size)
{
    // Opened for reading as well as writing because the CRC is known only after all data is
    // written, and is then written over its placeholder with seekp.
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    auto put16 = [&](uint16_t v) {
        const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
        out.write(b, 2);
    };
    auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(v & 0xFFFF));
        put16(static_cast<uint16_t>(v >> 16));
    };
    // The size fields are 32 bits and no zip64 record is written, so size must stay below 4 GiB
    // for the headers to match the data.
    const uint32_t length = static_cast<uint32_t>(size);
    // Local file header: version needed 20, no flags, compression method 0 (stored), so compressed
    // and uncompressed sizes are both length and the data follows the name unchanged.
    put32(0x04034b50);
    put16(20);
    put16(0);
    put16(0);
    put16(0);
    put16(0x21);
    // Position of the CRC field, kept so the real CRC can be written there once every data byte
    // has been hashed.
    const std::streamoff crcAt = out.tellp();
    put32(0);
    put32(length);
    put32(length);
    put16(static_cast<uint16_t>(entryName.size()));
    put16(0);
    out << entryName;
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    // Fixed seed, so every run writes the same bytes and gets the same MD5.
    std::mt19937_64 generator(7);
    // 2^17 words of 8 bytes make a 1 MiB block, refilled from the generator for each chunk.
    std::vector<uint64_t> block(1 << 17);
    for (int64_t written = 0; written < size;)
    {
        for (uint64_t& word : block)
            word = generator();
        // Whole blocks until the last, which is cut to what remains: 1 GiB is 1024 full blocks,
        // and 1.5 MiB is one full block plus one of 512 KiB.
        const int64_t n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        crc.update(reinterpret_cast<const char*>(block.data()), static_cast<unsigned>(n));
        written += n;
    }
    // The central directory starts right after the data; its offset goes into the end record.
    const std::streamoff centralAt = out.tellp();
    // Central directory entry that repeats the local header's fields, now with the finished CRC;
    // its external attributes carry a Unix file mode in their upper 16 bits.
    put32(0x02014b50);
    put16(0x0314);
    put16(20);
    put16(0);
    put16(0);
    put16(0);
    put16(0x21);
    put32(crc.checksum());
    put32(length);
    put32(length);
    put16(static_cast<uint16_t>(entryName.size()));
    put16(0);
    put16(0);
    put16(0);
    put16(0);
    put32(0100644u << 16);
    put32(0);
    out << entryName;
    const std::streamoff endAt = out.tellp();
    // End of central directory record: one entry on this disk and in total, then the directory's
    // byte length and its offset from the start of the file.
    put32(0x06054b50);
    put16(0);
    put16(0);
    put16(1);
    put16(1);
    put32(static_cast<uint32_t>(endAt - centralAt));
    put32(static_cast<uint32_t>(centralAt));
    put16(0);
    // Returns to the placeholder and writes the CRC computed over the data.
    out.seekp(crcAt);
    put32(crc.checksum());
    out.close();
    // Hashes the finished file from disk, so the MD5 covers the headers and the data exactly as
    // the server will send them.
    return Korvane::UpdateManager::GetFileMd5(path);
}

// Downloads url to path through BackgroundDownloader from what is on disk; seconds, or -1 when
// the download does not end Complete.
double Download(const std::string& url, const std::string& path, const std::string& md5, int64_t size)
{
    BackgroundDownloader downloader;
    BackgroundDownloader::Data data;
    data.url = url;
    data.path = path;
    data.checksum = md5;
    data.size = size;
    // Timing starts before StartDownload, so it covers setup and everything up to the state
    // turning Complete.
    const double start = Now();
    downloader.StartDownload(data, true);
    // Polls every 2 ms. Any state other than Complete, Error, Interrupted or Paused keeps waiting,
    // so a download that stays in another state keeps this loop running.
    for (;;)
    {
        const DownloadState state = downloader.GetState();
        if (state == DownloadState::Complete)
            return Now() - start;
        if (state == DownloadState::Error || state == DownloadState::Interrupted || state == DownloadState::Paused)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void BenchResume(TestSupport::TestHttpServer& server, const std::string& source, const std::string& md5,
                 int64_t size, const fs::path& work)
{
    // Timed twice on the same target path: first from nothing, then from a file cut to 90 %.
    const std::string url = server.BaseUrl() + "/resume.bin";
    server.AddFile("/resume.bin", source);
    const std::string target = (work / "resume.bin").string();

    // Removing the target first makes the fresh run start from zero bytes.
    fs::remove(target);
    const double fresh = Download(url, target, md5, size);

    // The first 90 % of the same file, as a cut download leaves it.
    fs::resize_file(target, static_cast<uintmax_t>(size / 10 * 9));
    const double resumed = Download(url, target, md5, size);
    fs::remove(target);

    // The ratio is resumed seconds over fresh seconds. When either run returned -1, the figures
    // are still printed, with FAILED appended.
    std::printf("resume   size_MiB=%lld  fresh_s=%.2f  resume_at_90%%_s=%.2f  ratio=%.3f%s\n",
                static_cast<long long>(size >> 20), fresh, resumed, resumed / fresh,
                fresh < 0 || resumed < 0 ? "  (FAILED)" : "");
}

// A pid of -1 marks a failed spawn. out is the read end of the child's stdout/stderr pipe, or -1
// when the pipe could not be made.
struct Spawned
{
    pid_t pid = -1;
    int out = -1;
};

// Starts the updater with its output on a pipe.
Spawned StartUpdater(const std::vector<std::string>& arguments)
{
    // argv points into strings, so strings must stay alive until posix_spawn returns;
    // UPDATER_BINARY is both the program path and argv[0].
    std::vector<std::string> strings{UPDATER_BINARY};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both stdout and stderr go to the pipe's write end; the child closes the read end so that
    // only the parent holds it.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    Spawned spawned;
    // Set in this process's own environment, which environ then hands to the child; it stays set
    // for later spawns too.
    setenv("KORVANE_UPDATER_LOG", "1", 1);
    if (posix_spawn(&spawned.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        spawned.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so read sees end of file once the updater closes the pipe. A
    // failed spawn gives end of file at once.
    close(fds[1]);
    spawned.out = fds[0];
    return spawned;
}

// Reads the output until text appears (true) or the output ends (false).
bool ReadUntil(int fd, const std::string& text, std::string& seen)
{
    char buffer[4096];
    for (;;)
    {
        // Checked before each read, so text already in seen returns true without reading more.
        if (seen.find(text) != std::string::npos)
            return true;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // End of file and read errors both end the search as false.
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
        // Keep only the tail: the log of a long run is large.
        if (seen.size() > (1 << 20))
            seen.erase(0, seen.size() - 4096);
    }
}

// Minimal body served as the product's latest release. size is written as a quoted string, and the
// checksum may be empty, as the window benchmark passes it.
std::string ReleaseJson(const std::string& sku, const std::string& url, int64_t size, const std::string& md5)
{
    std::ostringstream json;
    json << "{\"resources\":[{\"product_sku\":\"" << sku << "\",\"name\":\"Bench\",\"permalink\":\"" << url
         << "\",\"version\":\"2.0.0\",\"resources_site_link\":\"http://127.0.0.1/p\",\"size\":\"" << size
         << "\",\"checksum\":\"" << md5 << "\"}]}";
    return json.str();
}

void BenchUpdate(TestSupport::TestHttpServer& server, const std::string& zip, const std::string& md5,
                 const std::string& folder, int64_t payloadSize)
{
    const std::string sku = "BENCHUPDATE";
    // The pid in the file name keeps concurrent runs and leftovers in DownloadFolder from
    // clashing.
    const std::string name = "bench-update-" + std::to_string(getpid()) + ".zip";
    server.AddFile("/files/" + name, zip);
    // The release advertises the zip's own size and MD5, while payloadSize is the size of the
    // single entry inside it.
    const int64_t zipSize = static_cast<int64_t>(fs::file_size(zip));
    server.AddResource("/api/resources/soft/" + sku + "/mac/latest",
                       ReleaseJson(sku, server.BaseUrl() + "/files/" + name, zipSize, md5));

    const double start = Now();
    Spawned updater = StartUpdater({"--product-sku", sku, "--server", server.BaseUrl()});
    std::string seen;
    // The search text never appears in the log, so this drains the output until the updater closes
    // it, normally on exit; draining also keeps the updater from blocking on a full pipe.
    ReadUntil(updater.out, "\x01never", seen); // drain until the updater ends
    close(updater.out);
    struct rusage usage
    {
    };
    int status = 0;
    // wait4 both reaps the updater and fills usage; on Linux, ru_maxrss is its peak resident set
    // in KiB.
    wait4(updater.pid, &status, 0, &usage);
    const double seconds = Now() - start;
    // The archive entry "folder/payload.bin" puts the extracted file under DownloadFolder/folder.
    const fs::path extracted = fs::path(DownloadFolder) / folder / "payload.bin";
    boost::system::error_code error;
    // Counted as installed only on exit status 0 and an extracted file of exactly payloadSize
    // bytes; a missing file sets error, and its size then does not match.
    const bool installed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                           static_cast<int64_t>(fs::file_size(extracted, error)) == payloadSize;
    // The error_code overloads let cleanup ignore paths that do not exist.
    fs::remove_all(fs::path(DownloadFolder) / folder, error);
    fs::remove(fs::path(DownloadFolder) / name, error);
    fs::remove(fs::path(DownloadFolder) / (name + ".confirm"), error);

    // Peak in MiB. peak_rss/file divides it by the zip size in MiB, so a 64 MiB peak over a 1024
    // MiB zip gives 0.0625; MB/s uses 10^6 bytes.
    const double peakMib = usage.ru_maxrss / 1024.0;
    std::printf("update   size_MiB=%lld  total_s=%.2f  MB/s=%.1f  peak_rss_MiB=%.1f  peak_rss/file=%.4f%s\n",
                static_cast<long long>(zipSize >> 20), seconds, zipSize / 1e6 / seconds, peakMib,
                peakMib / (zipSize / 1048576.0), installed ? "" : "  (FAILED)");
}

void BenchWindow(TestSupport::TestHttpServer& server)
{
    const std::string sku = "BENCHWINDOW";
    // The download never ends: the run is stopped once the window shows.
    TestSupport::Fault silent;
    // neverRespond leaves the archive request unanswered, so the updater stays at its window until
    // it is killed.
    silent.neverRespond = true;
    server.AddResource("/files/window.zip", std::string(1024, 'x'));
    server.SetFault("/files/window.zip", silent);
    server.AddResource("/api/resources/soft/" + sku + "/mac/latest",
                       ReleaseJson(sku, server.BaseUrl() + "/files/window.zip", 1024, ""));
    std::vector<double> times;
    // Five timed launches; only runs whose log showed "window shown" before the output ended are
    // counted.
    for (int i = 0; i < 5; ++i)
    {
        const double start = Now();
        Spawned updater = StartUpdater({"--product-sku", sku, "--server", server.BaseUrl()});
        std::string seen;
        const bool shown = ReadUntil(updater.out, "window shown", seen);
        const double seconds = Now() - start;
        // Killed as soon as the line is seen or the output ends, then its pipe is closed and the
        // process is reaped, so no zombie remains between runs.
        kill(updater.pid, SIGKILL);
        close(updater.out);
        waitpid(updater.pid, nullptr, 0);
        if (shown)
            times.push_back(seconds);
    }
    boost::system::error_code error;
    fs::remove(fs::path(DownloadFolder) / "window.zip", error);
    // Sorting makes times[size/2] the median: index 2 of 5. With 4 successful runs it takes the
    // upper of the two middle values.
    std::sort(times.begin(), times.end());
    if (times.empty())
        std::printf("window   (FAILED: never shown)\n");
    else
        std::printf("window   runs=%zu  median_ms=%.0f  min_ms=%.0f  max_ms=%.0f\n", times.size(),
                    times[times.size() / 2] * 1000, times.front() * 1000, times.back() * 1000);
}
} // namespace

// Options are read in pairs. An unknown option skips its value, and a final option without a value
// is ignored.
int main(int argc, char** argv)
{
    int64_t sizeMib = 1024;
    std::string only = "resume,update,window";
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--size-mib")
            sizeMib = std::stoll(argv[i + 1]);
        else if (option == "--only")
            only = argv[i + 1];
    }
    // Converts MiB to bytes: 1024 << 20 is 1073741824.
    const int64_t size = sizeMib << 20;
    const fs::path work = fs::temp_directory_path() / fs::unique_path("korvane-bench-%%%%%%");
    fs::create_directories(work);
    // Recorded so the shared download folder is deleted at the end only if this run created it.
    const bool hadDownloadFolder = fs::exists(DownloadFolder);

    TestSupport::TestHttpServer server;
    // The pid-based name is both the zip entry's directory and the folder the update benchmark
    // checks and removes.
    const std::string folder = "bench-payload-" + std::to_string(getpid());
    const std::string zip = (work / "release.zip").string();
    std::string md5;
    // --only is matched by substring; the zip is built once when either resume or update is
    // selected, and both use it.
    if (only.find("resume") != std::string::npos || only.find("update") != std::string::npos)
        md5 = WriteZip(zip, folder + "/payload.bin", size);

    // Resume gets the zip's full file size, which is what the server sends. Update gets size, the
    // payload entry's length, to check the extracted file against.
    if (only.find("resume") != std::string::npos)
        BenchResume(server, zip, md5, static_cast<int64_t>(fs::file_size(zip)), work);
    if (only.find("update") != std::string::npos)
        BenchUpdate(server, zip, md5, folder, size);
    if (only.find("window") != std::string::npos)
        BenchWindow(server);

    boost::system::error_code error;
    fs::remove_all(work, error);
    if (!hadDownloadFolder)
        fs::remove_all(DownloadFolder, error);
    return 0;
}
