/*
 * Implements the threshold-filtered logger. IsEnabled decides per category and level, and Log
 * builds the message. Write formats one line with elapsed milliseconds, thread and level, prints
 * it in colour when the console is on, then passes it to the optional listener.
 */
#include "CLog.h"

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <pthread.h>

namespace
{
int64_t NowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
} // namespace

CLog::CLog()
    : startMicros(NowMicros())
{
    std::cout.clear();
    // Read once here, so setting the variable after the logger exists changes nothing.
    const char* env = std::getenv("KORVANE_UPDATER_LOG");
    if (env != nullptr && *env != '\0')
        consoleOutput = true;
}

CLog::~CLog() = default;

const char* CLog::LevelName(int level)
{
    static const char* const names[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
    if (level < 0 || level > 6)
        return "?";
    return names[level];
}

bool CLog::IsEnabled(const char* category, int level)
{
    // Checked before taking the lock, so disabled logging costs no locking.
    if (!consoleOutput && !secondOutput)
        return false;
    std::lock_guard<std::mutex> lock(thresholdMutex);
    auto it = thresholds.find(category);
    if (it == thresholds.end())
        it = thresholds.emplace(category, LOG_WARNING).first;
    return level >= it->second;
}

std::string CLog::FormatLine(const char* category, int level, const std::ostringstream& message) const
{
    std::ostringstream line;
    line << std::left;
    // Milliseconds since the logger was created, left-aligned in six columns.
    line << "[LOG] " << std::setw(6) << (NowMicros() - startMicros) / 1000 << " | ";
    line << std::setw(5) << reinterpret_cast<const void*>(static_cast<uintptr_t>(pthread_self())) << " | ";
    line << std::setw(15) << category << " | ";
    line << std::setw(6) << LevelName(level) << " | ";
    line << message.str() << "\n";
    return line.str();
}

void CLog::Write(const char* category, int level, const std::ostringstream& message)
{
    const std::string line = FormatLine(category, level, message);
    if (consoleOutput)
    {
        if (level == LOG_WARNING)
            std::cout << "\x1b[1;33m";
        else if (level == LOG_ERROR)
            std::cout << "\x1b[1;31m";
        // The reset code follows every line, coloured or not.
        std::cout << line << "\x1b[0m";
        std::cout.flush();
    }
    // The listener runs while listenerMutex is held, so it must not call SetLineListener.
    std::lock_guard<std::mutex> lock(listenerMutex);
    if (lineListener)
        lineListener(line);
}

void CLog::SetLineListener(LineListener listener)
{
    std::lock_guard<std::mutex> lock(listenerMutex);
    lineListener = std::move(listener);
}

void CLog::SetThreshold(const std::string& category, int level)
{
    std::lock_guard<std::mutex> lock(thresholdMutex);
    thresholds[category] = level;
}

std::map<std::string, int> CLog::Thresholds() const
{
    std::lock_guard<std::mutex> lock(thresholdMutex);
    return thresholds;
}
