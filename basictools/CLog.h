#pragma once
// Process-wide logger: categories with level thresholds, one formatted line per message.
// Output is off unless the environment variable KORVANE_UPDATER_LOG is set (non-empty)
// when the logger is created; then lines go to standard output.
#include "CSingleton.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

enum CLogLevel : int
{
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_NOTICE = 2,
    LOG_WARNING = 3,
    LOG_ERROR = 4,
    LOG_EXCEPT = 5,
    LOG_ASSERT = 6,
};

class CLog : public CSingleton<CLog>
{
public:
    using LineListener = std::function<void(const std::string& line)>;

    CLog();
    ~CLog() override;

    // Name of a level ("debug" ... "assert"); "?" outside 0..6.
    static const char* LevelName(int level);

    // Any thread. False at once when both outputs are off; otherwise looks the category up,
    // giving a new category the threshold 3 (warning).
    bool IsEnabled(const char* category, int level);

    // Any thread. Formats and writes one message (console with colours, then the listener).
    void Write(const char* category, int level, const std::ostringstream& message);

    std::string FormatLine(const char* category, int level, const std::ostringstream& message) const;

    // Any thread. Nothing is formatted unless the category and level are enabled.
    template <typename... Parts>
    void Log(const char* category, int level, const Parts&... parts)
    {
        if (!IsEnabled(category, level))
            return;
        std::ostringstream stream;
        (void)std::initializer_list<int>{((stream << parts), 0)...};
        Write(category, level, stream);
    }

    // Switches and listener; the updater itself only turns the console on through the
    // environment. Set them before other threads log.
    void SetConsoleOutput(bool on) { consoleOutput = on; }
    void SetSecondOutput(bool on) { secondOutput = on; }
    void SetLineListener(LineListener listener);
    // Threshold for a category (tests and support sessions).
    void SetThreshold(const std::string& category, int level);
    // Copy of the current threshold map.
    std::map<std::string, int> Thresholds() const;

private:
    LineListener lineListener;
    mutable std::mutex thresholdMutex;
    std::map<std::string, int> thresholds;
    std::atomic<bool> consoleOutput{false};
    std::atomic<bool> secondOutput{false};
    int64_t startMicros = 0;
    mutable std::mutex listenerMutex;
};

// Shorthand used across the code base.
#define KLOG(category, level, ...) CLog::GetInstance()->Log(category, level, __VA_ARGS__)
