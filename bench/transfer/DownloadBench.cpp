// Downloads one large file from a local server through BackgroundDownloader (start to Complete,
// MD5 verified) and, on the same file, runs `curl -o` followed by `md5sum`. Each downloader run
// happens in a child process so that its peak resident memory (ru_maxrss) belongs to it alone.
//
//   transfer_download_bench [--sizes-mib 64,1024] [--server nginx|fixture]
#include "BackgroundDownloader.h"
#include "TestHttpServer.h"

#include <Poco/Net/ServerSocket.h>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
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

namespace
{
// CPU seconds (user + system) of all waited-for children so far.
double ChildrenCpu()
{
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so a call made
    // after curl and md5sum are reaped includes them and their shells.
    struct rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the command through the shell and returns everything it wrote to stdout, or an empty string
// if popen fails; the exit status is not checked.
std::string RunCapture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Returns this process's peak-resident-memory line from /proc, trimmed, such as "123456 kB", or
// "?" when the line is not found.
std::string VmHwm()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return boost::trim_copy(line.substr(6));
    return "?";
}

// Child mode: one download, prints "seconds state checksum vmhwm".
int ChildDownload(const std::string& url, const std::string& path, const std::string& md5, int64_t size)
{
    BackgroundDownloader downloader;
    BackgroundDownloader::Data data;
    data.url = url;
    data.path = path;
    data.checksum = md5;
    data.size = size;
    const double start = Now();
    downloader.StartDownload(data, true);
    // Polls every 1 ms until the downloader reports no job, then reads the final state and the
    // computed checksum.
    while (downloader.HasJob())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = Now() - start;
    // Prints one line that RunChild reads back: seconds, the state as an integer, the checksum,
    // then VmHWM, which itself contains a space before "kB".
    std::cout << seconds << " " << static_cast<int>(downloader.GetState()) << " " << downloader.GetComputedChecksum()
              << " " << VmHwm() << std::endl;
    // Exit status is 0 only when the download completed and the downloader's own checksum matches
    // md5.
    return downloader.GetState() == DownloadState::Complete && downloader.GetComputedChecksum() == md5 ? 0 : 1;
}

// state and status stay -1 when the child printed nothing or did not exit normally.
struct ChildResult
{
    double seconds = 0;
    double hashSeconds = 0;
    int state = -1;
    std::string checksum;
    std::string vmhwm;
    long maxRssKb = 0;
    double cpuSeconds = 0;
    int status = -1;
};

ChildResult RunChild(const std::string& self, const std::string& url, const std::string& path, const std::string& md5,
                     int64_t size)
{
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0)
        return result;
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The child's stdout goes into the pipe; the program it runs is this same binary in child
        // mode.
        dup2(fds[1], 1);
        close(fds[0]);
        const std::string sizeText = std::to_string(size);
        execl(self.c_str(), self.c_str(), "--child", url.c_str(), path.c_str(), md5.c_str(), sizeText.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails; status then shows 127.
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    // Reading to end of file before waiting keeps the child from blocking on a full pipe.
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    struct rusage usage{};
    int status = 0;
    // wait4 returns this child's own rusage, so maxRssKb and cpuSeconds belong to the download
    // alone; cpuSeconds adds user and system time.
    wait4(pid, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.maxRssKb = usage.ru_maxrss;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::istringstream in(out);
    in >> result.seconds >> result.state >> result.checksum;
    // The rest of the line after the checksum is VmHWM, with its leading space then trimmed.
    std::getline(in, result.vmhwm);
    boost::trim(result.vmhwm);
    return result;
}

// Binds port 0 so the system picks a free port, then releases it for nginx to take.
int FreePort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = socket.address().port();
    socket.close();
    return port;
}

// nginx on 127.0.0.1 serving root; killed by the destructor.
struct Nginx
{
    pid_t pid = -1;
    int port = 0;
    Nginx(const std::string& root, const std::string& work)
    {
        port = FreePort();
        fs::create_directories(work + "/logs");
        std::ofstream conf(work + "/nginx.conf");
        // With daemon off and master_process off, nginx stays the forked process itself, so its
        // pid can be signalled and reaped. The pid file, logs and temp paths all go under work.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << work << "/nginx.pid;\n"
             << "error_log " << work << "/logs/error.log;\nevents { worker_connections 64; }\n"
             << "http {\n access_log off;\n sendfile on;\n client_body_temp_path " << work << ";\n"
             << " proxy_temp_path " << work << ";\n fastcgi_temp_path " << work << ";\n uwsgi_temp_path " << work
             << ";\n scgi_temp_path " << work << ";\n"
             << " server { listen 127.0.0.1:" << port << "; root " << root << "; }\n}\n";
        conf.close();
        pid = fork();
        if (pid == 0)
        {
            const std::string confPath = work + "/nginx.conf";
            execl("/usr/sbin/nginx", "nginx", "-p", work.c_str(), "-c", confPath.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Waits for nginx to accept a connection: up to 200 tries 20 ms apart, about 4 s in all.
        // The constructor returns either way.
        for (int i = 0; i < 200; ++i)
        {
            try
            {
                Poco::Net::StreamSocket probe(
                    Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
                return;
            }
            catch (...)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~Nginx()
    {
        if (pid > 0)
        {
            // SIGTERM followed by waitpid ensures the server has exited before its folders are
            // removed.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

void MakeFile(const std::string& path, int64_t size)
{
    // Seeded with 42, so each size gets the same content on every run.
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int64_t written = 0; written < size;)
    {
        for (auto& word : block)
            word = random();
        const int64_t n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}
} // namespace

int main(int argc, char** argv)
{
    // Child mode, entered when RunChild re-executes this binary with "--child" and four values.
    if (argc == 6 && std::string(argv[1]) == "--child")
        return ChildDownload(argv[2], argv[3], argv[4], std::stoll(argv[5]));

    std::vector<int64_t> sizesMiB = {64, 1024};
    // Uses nginx when its binary is present, otherwise the in-process test server.
    std::string serverKind = fs::exists("/usr/sbin/nginx") ? "nginx" : "fixture";
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--sizes-mib")
        {
            std::vector<std::string> parts;
            // A comma-separated list such as "64,1024" replaces the default sizes.
            boost::split(parts, std::string(argv[i + 1]), boost::is_any_of(","));
            sizesMiB.clear();
            for (const auto& p : parts)
                sizesMiB.push_back(std::stoll(p));
        }
        else if (option == "--server")
            serverKind = argv[i + 1];
    }
    // Path of this executable, so RunChild can start it again in child mode.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("korvane-bench-%%%%-%%%%");
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "work");

    std::unique_ptr<Nginx> nginx;
    std::unique_ptr<TestSupport::TestHttpServer> fixture;
    std::string base;
    if (serverKind == "nginx")
    {
        nginx = std::make_unique<Nginx>((dir / "www").string(), (dir / "work").string());
        base = "http://127.0.0.1:" + std::to_string(nginx->port);
    }
    else
    {
        fixture = std::make_unique<TestSupport::TestHttpServer>();
        base = fixture->BaseUrl();
    }
    std::cout << "server: " << serverKind << " " << base << "\n";
    std::cout << "size_MiB  updater_s  curl_s  md5sum_s  curl+md5sum_s  ratio  updater_MB/s  verify_only_s"
                 "  verify_user_cpu_s  updater_cpu_s  curl+md5sum_cpu_s  cpu_ratio  child_maxrss_KiB  child_VmHWM\n";

    int failures = 0;
    for (const int64_t mib : sizesMiB)
    {
        const int64_t size = mib * 1048576;
        const std::string name = "file" + std::to_string(mib) + ".bin";
        const std::string source = (dir / "www" / name).string();
        MakeFile(source, size);
        if (fixture)
            fixture->AddFile("/" + name, source);
        // The expected MD5 comes from md5sum; trimming drops the trailing newline.
        const std::string md5 = RunCapture("md5sum '" + source + "' | cut -d' ' -f1");
        const std::string expected = boost::trim_copy(md5);
        const std::string url = base + "/" + name;

        // Warm the page cache for both sides equally.
        RunCapture("cat '" + source + "' > /dev/null");

        const std::string target = (dir / ("updater-" + name)).string();
        // The downloader runs in a child process, and only its reported result comes back here.
        ChildResult child = RunChild(self, url, target, expected, size);
        // The verification step alone, on the finished (page-cached) file.
        struct rusage before{};
        struct rusage after{};
        // Only user CPU time is taken from the difference, reported as verify_user_cpu_s.
        getrusage(RUSAGE_SELF, &before);
        const double hashStart = Now();
        // GetFileMd5 runs again on the finished file to time verification apart from the download.
        const bool hashOk = Korvane::UpdateManager::GetFileMd5(target) == expected;
        child.hashSeconds = Now() - hashStart;
        getrusage(RUSAGE_SELF, &after);
        const double hashCpu = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                               static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
        fs::remove(target);

        const std::string curlTarget = (dir / ("curl-" + name)).string();
        // The baseline is taken after the downloader child has been reaped, so referenceCpu covers
        // only curl, md5sum and their shells.
        const double cpu0 = ChildrenCpu();
        double t0 = Now();
        // std::system waits for curl to finish; a non-zero status marks the row as failed.
        const int curlStatus = std::system(("curl -s -o '" + curlTarget + "' '" + url + "'").c_str());
        double curlSeconds = Now() - t0;
        t0 = Now();
        const std::string curlMd5 = boost::trim_copy(RunCapture("md5sum '" + curlTarget + "' | cut -d' ' -f1"));
        double md5Seconds = Now() - t0;
        const double referenceCpu = ChildrenCpu() - cpu0;
        fs::remove(curlTarget);
        fs::remove(source);

        // A row passes only when the child exited 0 with the expected checksum, the re-hash
        // matched, curl succeeded, and curl's file hashed the same.
        const bool ok = hashOk && child.status == 0 && child.checksum == expected && curlStatus == 0 && curlMd5 == expected;
        if (!ok)
            ++failures;
        // ratio is updater seconds over curl plus md5sum seconds, so 2.0 s over 1.2 s + 0.8 s
        // gives 1.00; updater throughput is the size in MiB over child.seconds.
        const double reference = curlSeconds + md5Seconds;
        std::printf("%8lld  %9.3f  %6.3f  %8.3f  %13.3f  %5.2f  %12.1f  %13.3f  %16.3f  %13.3f  %17.3f  %9.2f  %16ld  %s%s\n",
                    static_cast<long long>(mib), child.seconds, curlSeconds, md5Seconds, reference,
                    child.seconds / reference, static_cast<double>(size) / 1048576.0 / child.seconds,
                    child.hashSeconds, hashCpu, child.cpuSeconds, referenceCpu, child.cpuSeconds / referenceCpu,
                    child.maxRssKb, child.vmhwm.c_str(), ok ? "" : "  FAILED");
        std::fflush(stdout);
    }
    std::cout << "ratio = updater / (curl + md5sum) in wall time; cpu_ratio the same in CPU time (user + system);\n"
                 "updater_s is start to Complete (download + verification); verify_only_s = GetFileMd5 of the\n"
                 "finished file run once more, alone (its share of updater_s)\n";
    // The servers are stopped before the folder they serve from is removed.
    nginx.reset();
    fixture.reset();
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
    // Exit status is 1 when any size failed.
    return failures == 0 ? 0 : 1;
}
