#pragma once
// Helpers shared by the transfer tests.
#include "BackgroundDownloader.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

namespace TransferTest
{
// Reproducible non-repeating content, so that a misplaced byte range changes the digest.
inline std::string MakeBody(size_t size, unsigned seed = 1)
{
    std::mt19937 random(seed);
    std::string body(size, '\0');
    for (auto& c : body)
        c = static_cast<char>(random() & 0xff);
    return body;
}

inline std::string Md5Of(const std::string& data)
{
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Polls until the predicate holds or the time runs out; returns the predicate's last answer.
inline bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > until)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits for the downloader's job to end and returns the final state.
inline Korvane::UpdateManager::DownloadState Finish(Korvane::UpdateManager::BackgroundDownloader& downloader)
{
    WaitFor([&] { return !downloader.HasJob(); });
    return downloader.GetState();
}
} // namespace TransferTest
