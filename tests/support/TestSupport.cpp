/*
 * Provides two scope guards for tests. ScratchDir makes a uniquely named folder under the system
 * temp directory and deletes it recursively on destruction, ignoring errors. LogCapture saves the
 * log thresholds into a file-wide map, lowers the listed categories to debug, installs a listener
 * that appends each line under its own mutex, and turns the second output on; its destructor
 * undoes all of this.
 */
#include "TestHttpServer.h"

#include "CLog.h"

#include <boost/filesystem.hpp>

#include <algorithm>

namespace TestSupport
{
ScratchDir::ScratchDir()
{
    namespace fs = boost::filesystem;
    // Each % in the pattern becomes a random hex digit.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("korvane-test-%%%%-%%%%-%%%%");
    fs::create_directories(dir);
    path = dir.string();
}

ScratchDir::~ScratchDir()
{
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
}

namespace
{
std::mutex captureMutex;
// One map for the whole file, so a second live capture replaces what the first one saved.
std::map<std::string, int> savedThresholds;
} // namespace

LogCapture::LogCapture(const std::vector<std::string>& debugCategories)
{
    CLog* log = CLog::GetInstance();
    {
        std::lock_guard<std::mutex> lock(captureMutex);
        savedThresholds = log->Thresholds();
    }
    for (const auto& category : debugCategories)
        log->SetThreshold(category, LOG_DEBUG);
    log->SetLineListener([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    log->SetSecondOutput(true);
}

LogCapture::~LogCapture()
{
    CLog* log = CLog::GetInstance();
    // The listener captures this, so it is removed before the object dies.
    log->SetLineListener(nullptr);
    log->SetSecondOutput(false);
    std::lock_guard<std::mutex> lock(captureMutex);
    for (const auto& entry : log->Thresholds())
    {
        auto saved = savedThresholds.find(entry.first);
        // Categories missing from the saved map, that is, ones added during the capture, fall back
        // to LOG_WARNING.
        log->SetThreshold(entry.first, saved != savedThresholds.end() ? saved->second : LOG_WARNING);
    }
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

bool LogCapture::Contains(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}
} // namespace TestSupport
