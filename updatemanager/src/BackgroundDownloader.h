#pragma once
// Downloads one file, or a list of component files one after the other, on a job thread of
// its own, resumes partial files and verifies size and MD5. Driven from the UI thread;
// state and progress are atomic, results are read once the state is Complete.
#include "HttpTransfer.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
enum class DownloadState : int
{
    Idle = 0,
    Downloading = 1,
    Interrupted = 2,
    Paused = 3,
    Complete = 4,
    Error = 5,
};

class BackgroundDownloader
{
public:
    struct Data
    {
        std::string url;
        std::string path;
        std::string checksum;
        int64_t size = 0;
        int64_t downloaded = 0;
    };

    BackgroundDownloader();
    // Stops the job and waits for it.
    ~BackgroundDownloader();
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // UI thread. Waits for a previous job, then starts a new one and returns at once.
    void StartDownload(const Data& data, bool single);
    // UI thread. Replaces the component list and starts its first item; empty list: nothing.
    void SetComponents(const std::vector<Data>& components);
    // Any thread. Clears the run flag; with wait, blocks until the job has ended.
    void StopDownload(bool wait);
    // True while a started job has not yet ended.
    bool HasJob() const;

    DownloadState GetState() const { return state.load(); }
    double GetProgress() const;

    // Valid once GetState() is Complete.
    const std::string& GetComputedChecksum() const { return computedChecksum; }
    const std::string& GetExtension() const { return extension; }
    const std::vector<std::string>& GetComputedChecksums() const { return computedChecksums; }
    const std::vector<std::string>& GetExtensions() const { return extensions; }
    const std::vector<Data>& GetComponents() const { return components; }
    int GetComponentIndex() const { return componentIndex.load(); }
    int64_t GetTotalSize() const { return totalSize; }
    int64_t GetBytesOnDisk() const { return bytesOnDisk.load(); }
    int64_t GetExpectedTotal() const { return expectedTotal.load(); }

private:
    void RunJob(Data data, bool single);
    void RunDownload(Data item);

    std::future<void> job;
    std::atomic<bool> keepRunning{false};
    std::atomic<double> progress{0.0};
    std::atomic<DownloadState> state{DownloadState::Idle};
    HttpTransfer transfer;
    std::atomic<int64_t> bytesOnDisk{0};
    std::atomic<int64_t> expectedTotal{0};
    std::string computedChecksum;
    std::vector<std::string> computedChecksums;
    std::string extension;
    std::vector<std::string> extensions;
    std::vector<Data> components;
    std::atomic<int> componentIndex{-1};
    int64_t totalSize = 0;
};

// Size of a regular file; 0 when missing, not a regular file, or on any error.
int64_t GetFileSize(const std::string& path);
// Lower-case hexadecimal MD5 of the file; empty when the path does not exist.
std::string GetFileMd5(const std::string& path);
} // namespace UpdateManager
} // namespace Korvane
