#pragma once
// A real HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, for tests. It serves
// in-memory resources with Range support and can be switched into fault modes per resource.
// Thread-safe: configure from the test thread while the server runs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport
{
// What the server saw of one request.
struct RecordedRequest
{
    std::string method;
    std::string uri;                            // request target exactly as received
    std::map<std::string, std::string> headers; // field names as sent
    uint64_t connectionId = 0;                  // same id = same TCP connection
};

// Faults applied to one resource.
struct Fault
{
    int64_t cutAfterBytes = -1;           // close the connection after this many body bytes (-1: no cut)
    int cutTimes = -1;                    // apply the cut this many times, then serve normally (-1: always)
    bool omitContentLength = false;       // no Content-Length (connection closed after the body)
    int64_t contentLengthOverride = -1;   // announce this Content-Length instead of the real one
    std::string contentLengthText;        // announce this raw Content-Length text (e.g. "abc", "-5")
    bool ignoreRange = false;             // answer 200 with the whole body even when a Range is asked
    int64_t rangeStartOverride = -1;      // answer 206 starting here whatever was asked
    int status = 0;                       // force this status (e.g. 404, 302, 416) with the resource body
    std::string contentRange;             // Content-Range for a forced status (416); empty: none
    std::string contentDisposition;       // Content-Disposition value to send
    int bodyDelayMs = 0;                  // sleep between 8 KiB pieces of the body
    bool neverRespond = false;            // accept, then send nothing until the server stops
    int64_t extraBytes = 0;               // send this many junk bytes after the announced body
    std::vector<int64_t> cutSequence;     // request n (from 0) is cut after element n body bytes; requests
                                          // beyond the list are served whole (cuts at varying offsets)
    std::string changedBody;              // when set: served instead of the resource once the first
                                          // request has been answered (a file that changed on the server)
};

// Certificate served by an HTTPS server.
enum class ServerCert
{
    Test,      // "localhost" and 127.0.0.1, signed by the test CA
    OtherCa,   // "localhost" and 127.0.0.1, signed by the other (untrusted) CA
    WrongHost, // "wrong.example.invalid" only, signed by the test CA
};

class TestHttpServer
{
public:
    // https: serve TLS with the test certificate for "localhost"/127.0.0.1 signed by the test CA
    // (tests/support/certs). otherCert: serve a certificate from the other (untrusted) CA.
    explicit TestHttpServer(bool https = false, bool otherCert = false);
    // HTTPS with the given certificate.
    explicit TestHttpServer(ServerCert cert);
    // Stops at once: open connections are dropped, pending responses (neverRespond, slow
    // bodies) are abandoned.
    ~TestHttpServer();

    int Port() const;
    // "http://127.0.0.1:PORT" or "https://localhost:PORT".
    std::string BaseUrl() const;

    // Serves body at path (decoded request path, e.g. "/files/a.zip"); query strings are ignored.
    void AddResource(const std::string& path, const std::string& body,
                     const std::map<std::string, std::string>& headers = {});
    void RemoveResource(const std::string& path);
    // Serves the resource from a file on disk (large files, benchmarks).
    void AddFile(const std::string& path, const std::string& filePath);
    void SetFault(const std::string& path, const Fault& fault);
    void ClearFault(const std::string& path);
    // Requires HTTP Basic credentials for path (401 otherwise).
    void RequireBasicAuth(const std::string& path, const std::string& user, const std::string& password);

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    // Number of TCP connections accepted so far.
    uint64_t ConnectionCount() const;

    // Path of the test CA certificate (PEM) that signed the server certificate.
    static std::string TestCaPath();
    // Path of the other CA's certificate (PEM).
    static std::string OtherCaPath();
    // Folder of the test certificates.
    static std::string CertsDir();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// A scratch folder removed with its content when the object dies.
class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

// Captures every log line of the process while alive (turns the second log output on and
// lowers the given categories' thresholds to debug).
class LogCapture
{
public:
    explicit LogCapture(const std::vector<std::string>& debugCategories = {});
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;

private:
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};
} // namespace TestSupport
