#pragma once
// Helpers shared by the fuzz targets: a scratch folder that lives as long as the process, and
// a one-thread HTTP server on 127.0.0.1 that answers every request with fixed raw bytes.
#include <cstdint>
#include <memory>
#include <string>

namespace Fuzz
{
// A private folder under /tmp, created on first use, removed at exit.
const std::string& ScratchFolder();

// Writes data to path, replacing the file.
void WriteFile(const std::string& path, const uint8_t* data, size_t size);

// Serves one connection at a time: reads the request header (up to its blank line, or 1 s
// without data), writes the current reply, shuts its side down and waits (up to 1 s) for the
// client to close, so that each exchange ends as soon as the client is done with it.
class ReplayServer
{
public:
    ReplayServer();
    ~ReplayServer();
    int Port() const;
    // Reply for the next connections. Call only while no exchange is running.
    void SetReply(std::string bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// One server per process (libFuzzer runs inputs one after another on one thread).
ReplayServer& SharedServer();
} // namespace Fuzz
