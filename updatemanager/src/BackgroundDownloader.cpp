/*
 * Downloads files over HTTP on a std::async job so the calling thread never waits on the network.
 * StartDownload fetches one item, and SetComponents runs a list in order: RunJob calls RunDownload
 * for componentIndex until the index returns to -1 or the state leaves Downloading or Idle.
 * RunDownload resumes a partial file through HttpTransfer's Range support and writes chunks into
 * the file. It then checks the final size and MD5 and sets the shared atomic state. Every starter
 * stops and awaits the running job before it touches the list or the transfer.
 */
#include "BackgroundDownloader.h"

#include "CLog.h"
#include "CTiming.h"

#include <Poco/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <Poco/Exception.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
const char* const Category = "download";
// Bytes re-fetched at the end of a partial file, and the limit under which a failed
// download counts as lost rather than resumable.
const int64_t ResumeBackOff = 32768;
const int64_t ResumableMinimum = 32769;

// Wraps the path in double quotes and puts '&' before every '"' or '&' inside it, so a logged path
// cannot end its quotes early; a"b becomes "a&"b".
std::string QuotedForLog(const std::string& path)
{
    std::string out = "\"";
    for (char c : path)
    {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    return out + "\"";
}

// Share of whole that is done, clamped to 0..1: a whole below 1 or a negative part gives 0, and 50
// of 200 gives 0.25.
double Fraction(int64_t part, int64_t whole)
{
    if (whole < 1 || part < 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(part) / static_cast<double>(whole));
}
} // namespace

BackgroundDownloader::BackgroundDownloader() = default;

BackgroundDownloader::~BackgroundDownloader()
{
    // Clearing the flag makes the job's read loop stop at its next chunk, so the wait below does
    // not last for the rest of the file and the members the job uses outlive it.
    keepRunning.store(false);
    if (job.valid())
        job.wait();
}

bool BackgroundDownloader::HasJob() const
{
    // A zero-length wait_for polls without blocking; a future with no job started is invalid and
    // gives false.
    return job.valid() && job.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void BackgroundDownloader::StopDownload(bool wait)
{
    // Without wait, the job sees the cleared flag at its next chunk and ends as Paused while the
    // caller goes on.
    keepRunning.store(false);
    if (wait && job.valid())
        job.wait();
}

void BackgroundDownloader::SetComponents(const std::vector<Data>& list)
{
    // An empty list keeps the current list and any running job untouched.
    if (list.empty())
        return;
    // The running job reads the list: let it end before the list changes.
    keepRunning.store(false);
    if (job.valid())
        job.wait();
    components = list;
    // Result slots are sized to the list and cleared, so index i of computedChecksums and
    // extensions belongs to component i; totalSize is the sum of the declared sizes and weights
    // GetProgress.
    computedChecksums.assign(components.size(), std::string());
    extensions.assign(components.size(), std::string());
    totalSize = 0;
    for (const auto& component : components)
        totalSize += component.size;
    componentIndex.store(0);
    // In list mode RunJob reads each item from components by index, starting at 0.
    StartDownload(components.front(), false);
}

void BackgroundDownloader::StartDownload(const Data& data, bool single)
{
    keepRunning.store(false);
    if (job.valid())
        job.wait();
    // -1 sends progress, checksum and extension through the single-file members and keeps RunJob
    // from walking the list.
    if (single)
        componentIndex.store(-1);

    Data copy = data;
    boost::system::error_code error;
    // An existing file's size replaces the caller's downloaded count so RunDownload can resume
    // from it; when the size cannot be read, the error is logged and the caller's value is kept.
    if (boost::filesystem::exists(copy.path, error))
    {
        const auto size = boost::filesystem::file_size(copy.path, error);
        if (error)
            CLog::GetInstance()->Log(Category, LOG_ERROR, "Error while reading file size for", copy.path, " : ",
                                     error.message());
        else
            copy.downloaded = static_cast<int64_t>(size);
    }

    state.store(DownloadState::Idle);
    progress.store(Fraction(copy.downloaded, copy.size));
    // The flag must be true before the job starts: the read loop exchanges it and treats a false
    // value as a pause request, so a flag left false by the stop above would pause the new job at
    // its first chunk.
    keepRunning.store(true);

    if (Poco::icompare(copy.url.substr(0, 3), "ftp") == 0)
        job = std::async(std::launch::async, [] {});
    else
        job = std::async(std::launch::async, [this, copy, single] { RunJob(copy, single); });
}

double BackgroundDownloader::GetProgress() const
{
    // -1 means a single download, whose own fraction is returned. In list mode finished components
    // count in full and the current one by its fraction: sizes 100 and 300, index 1 at 0.5 give
    // (100 + 150) / 400 = 0.625. An index past the list or a total of 0 gives 0.
    const int index = componentIndex.load();
    if (index < 0)
        return progress.load();
    if (totalSize <= 0 || static_cast<size_t>(index) >= components.size())
        return 0.0;
    int64_t before = 0;
    for (int i = 0; i < index; ++i)
        before += components[static_cast<size_t>(i)].size;
    return (static_cast<double>(before) +
            static_cast<double>(components[static_cast<size_t>(index)].size) * progress.load()) /
           static_cast<double>(totalSize);
}

void BackgroundDownloader::RunJob(Data data, bool single)
{
    try
    {
        if (single)
        {
            RunDownload(data);
            return;
        }
        // After each verified component RunDownload moves the index on and leaves the state
        // Downloading; the loop ends when the last one sets the index back to -1, or when a
        // component ends Paused, Interrupted or Error.
        while (true)
        {
            const int index = componentIndex.load();
            const DownloadState current = state.load();
            if (index < 0 || static_cast<size_t>(index) >= components.size() ||
                (current != DownloadState::Downloading && current != DownloadState::Idle))
                break;
            RunDownload(components[static_cast<size_t>(index)]);
        }
    }
    catch (...)
    {
        // RunDownload settles its own errors; nothing may leave the job thread.
    }
}

void BackgroundDownloader::RunDownload(Data item)
{
    namespace fs = boost::filesystem;
    // The index is read once. -1 selects the single-file result members, any other value that
    // component's slots; RunDownload changes the index only at its end.
    const int index = componentIndex.load();
    try
    {
        CLog::GetInstance()->Log(Category, LOG_INFO, "HttpDownload Start ", item.url, " -> ", QuotedForLog(item.path),
                                 " (expected size: ", item.size, ", checksum: ", item.checksum);

        Poco::URI uri(item.url);
        if (uri.getScheme().empty())
            uri.setScheme("http");
        const std::string requestUrl = uri.toString();

        state.store(DownloadState::Downloading);

        // The resume point is kept only when the file's size on disk equals downloaded; a missing
        // file or a different size discards it and starts from byte 0. A kept point moves back
        // 32768 bytes so the tail is fetched again: 100000 on disk resumes at 67232, while 20000
        // restarts at 0.
        int64_t offset = item.downloaded;
        if (!fs::exists(item.path))
        {
            if (offset != 0)
            {
                fs::remove(item.path);
                offset = 0;
            }
        }
        else if (static_cast<int64_t>(fs::file_size(item.path)) != offset)
        {
            fs::remove(item.path);
            offset = 0;
        }
        if (offset > 0)
            offset = offset > ResumeBackOff ? offset - ResumeBackOff : 0;

        progress.store(Fraction(item.downloaded, item.size));
        bytesOnDisk.store(offset);

        {
            // Opening in|out without trunc fails on a missing file, so an empty one is created
            // first; the file is then written from the resume offset without losing the bytes
            // before it.
            if (!fs::exists(item.path))
                std::ofstream create(item.path, std::ios::binary);
            // Chunks of 8 KiB are gathered into larger writes.
            std::vector<char> fileBuffer(1 << 20);
            std::fstream file;
            file.rdbuf()->pubsetbuf(fileBuffer.data(), static_cast<std::streamsize>(fileBuffer.size()));
            file.open(item.path, std::ios::in | std::ios::out | std::ios::binary);
            if (!file.is_open())
                throw std::runtime_error("cannot open " + item.path);
            file.seekp(offset);

            CTiming timing("Download " + item.path, LOG_NOTICE, true);

            transfer.SetResumeOffset(offset);
            transfer.Request(requestUrl, {});
            expectedTotal.store(transfer.GetTotalSize());

            // A 206 answer honours the Range, and a 416 that is ok means nothing is left to fetch;
            // any other success sends the whole file, so the file is truncated and counting
            // restarts at 0.
            if (transfer.IsOk() && offset > 0 && transfer.GetStatus() != 206 && transfer.GetStatus() != 416)
            {
                // The server ignored the Range and sends the whole file: write it from the start.
                file.close();
                file.open(item.path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
                if (!file.is_open())
                    throw std::runtime_error("cannot open " + item.path);
                offset = 0;
                transfer.SetResumeOffset(0);
                bytesOnDisk.store(0);
                expectedTotal.store(transfer.GetTotalSize());
            }

            // Data starting at a different byte would land at the wrong place. This check and the
            // error branches below treat fewer than 32769 bytes on disk as not worth resuming
            // (Error) and more as Interrupted.
            if (transfer.IsOk() && transfer.GetStatus() == 206 && transfer.GetRangeStart() >= 0 &&
                transfer.GetRangeStart() != offset)
            {
                CLog::GetInstance()->Log(Category, LOG_ERROR, "Error while downloading ", item.url, " to ", item.path,
                                         " : the server answered from byte ", transfer.GetRangeStart(),
                                         " instead of ", offset);
                state.store(bytesOnDisk.load() < ResumableMinimum ? DownloadState::Error
                                                                  : DownloadState::Interrupted);
            }
            else if (transfer.IsOk())
            {
                if (index < 0)
                    extension = transfer.GetExtension();
                else
                    extensions[static_cast<size_t>(index)] = transfer.GetExtension();
                progress.store(transfer.GetProgress());
                while (transfer.CanRead())
                {
                    if (transfer.ReadChunk(file) == 0)
                    {
                        state.store(DownloadState::Interrupted);
                        break;
                    }
                    progress.store(transfer.GetProgress());
                    bytesOnDisk.store(transfer.GetCurrentSize());
                    // StopDownload clears the flag. The exchange both sees that request and
                    // restores the flag to true, and the download ends Paused with the partial
                    // file kept for a later resume.
                    if (!keepRunning.exchange(true))
                    {
                        state.store(DownloadState::Paused);
                        break;
                    }
                }
                // Still Downloading means CanRead ended the loop; the transfer's own state tells a
                // complete body from a cut one.
                if (state.load() == DownloadState::Downloading)
                {
                    const TransferState result = transfer.GetState();
                    if (result == TransferState::Interrupted)
                        state.store(DownloadState::Interrupted);
                    else if (result != TransferState::Complete)
                        state.store(bytesOnDisk.load() < ResumableMinimum ? DownloadState::Error
                                                                          : DownloadState::Interrupted);
                }
            }
            else if (transfer.GetState() == TransferState::ConnectionFailed)
            {
                state.store(DownloadState::Interrupted);
            }
            else
            {
                state.store(bytesOnDisk.load() < ResumableMinimum ? DownloadState::Error : DownloadState::Interrupted);
            }
        }

        // Paused, Interrupted and Error leave the file as it is, without the size or checksum
        // check.
        if (state.load() != DownloadState::Downloading)
            return;

        CLog::GetInstance()->Log(Category, LOG_INFO, "Download complete (", QuotedForLog(item.path), ")");
        bool good = true;
        const int64_t expected = expectedTotal.load();
        // The expected size is the resume offset plus the response length. When it is unknown (0
        // or less), only a log line is written and the size does not fail the item.
        if (expected > 0)
        {
            bytesOnDisk.store(GetFileSize(item.path));
            if (bytesOnDisk.load() != expected)
            {
                CLog::GetInstance()->Log(Category, LOG_ERROR, "The size of ", item.path, " is ", bytesOnDisk.load(),
                                         " while ", expected, " is expected");
                good = false;
            }
        }
        else
        {
            CLog::GetInstance()->Log(Category, LOG_ERROR, "Invalid expected size for ", item.path, " (", expected,
                                     ")");
        }

        std::string& slot = index < 0 ? computedChecksum : computedChecksums[static_cast<size_t>(index)];
        slot.clear();
        // The value from GetFileMd5, which is lower-case hexadecimal, is compared as an exact
        // string; an item with no checksum is accepted unverified.
        if (!item.checksum.empty())
        {
            slot = GetFileMd5(item.path);
            CLog::GetInstance()->Log(Category, LOG_DEBUG, "Checksum : '", slot, "'. Expected: '", item.checksum, "'");
            if (slot != item.checksum)
            {
                CLog::GetInstance()->Log(Category, LOG_ERROR, "Bad checksum for ", item.path);
                good = false;
            }
        }
        else
        {
            CLog::GetInstance()->Log(Category, LOG_WARNING, "No expected checksum for ", item.path,
                                     ". Can't verify download.");
        }

        // The last component resets the index to -1 and completes. An earlier one moves the index
        // on and stays Downloading so RunJob's loop fetches the next.
        if (!good)
            state.store(DownloadState::Error);
        else if (index < 0)
            state.store(DownloadState::Complete);
        else if (static_cast<size_t>(index) + 1 >= components.size())
        {
            componentIndex.store(-1);
            state.store(DownloadState::Complete);
        }
        else
        {
            componentIndex.store(index + 1);
            state.store(DownloadState::Downloading);
        }
    }
    catch (const std::exception& e)
    {
        // Poco exceptions are logged with displayText, which carries more than what().
        const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
        CLog::GetInstance()->Log(Category, LOG_ERROR, "Error while downloading ", item.url, " to ", item.path, " : ",
                                 poco != nullptr ? poco->displayText() : std::string(e.what()));
        state.store(bytesOnDisk.load() < ResumableMinimum ? DownloadState::Error : DownloadState::Interrupted);
    }
    catch (...)
    {
        CLog::GetInstance()->Log(Category, LOG_ERROR, "Error while downloading ", item.url, " to ", item.path, " : ",
                                 "unknown exception");
        state.store(bytesOnDisk.load() < ResumableMinimum ? DownloadState::Error : DownloadState::Interrupted);
    }
}

int64_t GetFileSize(const std::string& path)
{
    boost::system::error_code error;
    // The error_code overloads keep both checks from throwing; a directory or a missing path gives
    // 0.
    if (!boost::filesystem::is_regular_file(path, error) || error)
        return 0;
    const auto size = boost::filesystem::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

std::string GetFileMd5(const std::string& path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error))
        return std::string();
    // POCO's OpenSSL-backed MD5 engine: same digest as Poco::MD5Engine, about a third faster.
    Poco::Crypto::DigestEngine engine("MD5");
    {
        // The inner scope makes close() flush buffered bytes into the engine before digest() is
        // read below.
        Poco::DigestOutputStream digest(engine);
        std::ifstream in(path, std::ios::binary);
        char buffer[8192];
        while (in)
        {
            in.read(buffer, sizeof(buffer));
            const std::streamsize n = in.gcount();
            if (n <= 0)
                break;
            digest.write(buffer, n);
        }
        digest.close();
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}
} // namespace UpdateManager
} // namespace Korvane
