#pragma once
// One HTTP(S) GET at a time with caller-driven chunked reading and Range resume.
// One thread drives an object; progress, sizes and the resume offset may be read from others.
#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace Poco
{
namespace Net
{
class HTTPClientSession;
}
} // namespace Poco

namespace Korvane
{
namespace UpdateManager
{
enum class TransferState : int
{
    Idle = 0,
    Complete = 1,
    RequestFailed = 3,
    Interrupted = 4,
    ConnectionFailed = 5,
};

class HttpTransfer
{
public:
    static constexpr size_t ChunkSize = 8192;

    HttpTransfer();
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Sends the request and reads the response header. Never throws: the outcome is in
    // IsOk() and GetState().
    void Request(const std::string& url, const std::map<std::string, std::string>& headers);
    // True while body remains; when false, GetState() is settled.
    bool CanRead();
    // Reads at most ChunkSize body bytes into out; returns the count (0 when none).
    int64_t ReadChunk(std::ostream& out);

    bool IsOk() const { return ok; }
    double GetProgress() const { return progress.load(); }
    // resumeOffset + contentLength (saturated: a hostile length cannot overflow it).
    int64_t GetTotalSize() const;
    int64_t GetCurrentSize() const { return currentSize.load(); }
    int64_t GetContentLength() const { return contentLength.load(); }
    TransferState GetState() const { return state; }
    std::string GetExtension() const { return extension; }
    void SetResumeOffset(int64_t offset) { resumeOffset.store(offset); }
    int64_t GetResumeOffset() const { return resumeOffset.load(); }
    // Status code of the last response (0: none received).
    int GetStatus() const { return status; }
    // First byte position of a 206 answer's "Content-Range" (-1: none or unreadable).
    int64_t GetRangeStart() const { return rangeStart; }
    // The current session (never null) and whether it is an HTTPS one; for inspection only.
    const Poco::Net::HTTPClientSession& GetSession() const { return *session; }
    bool IsSessionSecure() const { return sessionSecure; }

private:
    void CloseSocket();
    void UpdateProgress();

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    bool sessionSecure = false;
    std::istream* responseStream = nullptr;
    char buffer[ChunkSize];
    int64_t bytesRead = 0;
    std::atomic<double> progress{0.0};
    std::atomic<int64_t> currentSize{0};
    TransferState state = TransferState::Idle;
    bool ok = false;
    std::atomic<int64_t> contentLength{0};
    std::atomic<int64_t> resumeOffset{0};
    std::string extension;
    // Content-Length of the response as sent (-1: none), and whether unread body bytes of it
    // may still sit on the connection.
    int64_t announcedLength = -1;
    int status = 0;
    int64_t rangeStart = -1;
    // Write position of the last output stream, kept so that a buffered file stream is not
    // flushed by a position query after every chunk.
    const std::ostream* positionStream = nullptr;
    int64_t streamPosition = -1;
    bool bodyPending = false;
};
} // namespace UpdateManager
} // namespace Korvane
