/*
 * Measures the time between a CTiming's construction and its destruction with a replaceable clock,
 * and logs the result through the process-wide logger when destroyed.
 */
#include "CTiming.h"

#include "CLog.h"

#include <chrono>
#include <exception>

namespace Korvane
{
int64_t CTiming::WallClockMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

CTiming::CTiming(std::string name_, int level_, bool milliseconds_)
    : CTiming(std::move(name_), level_, milliseconds_, &CTiming::WallClockMicros)
{
}

CTiming::CTiming(std::string name_, int level_, bool milliseconds_, Clock clock_)
    : name(std::move(name_)), level(level_), milliseconds(milliseconds_), start(clock_()), clock(clock_)
{
}

CTiming::~CTiming()
{
    try
    {
        const int64_t reading = Elapsed();
        // Only info, notice and warning are logged; debug and the levels above warning stay
        // silent.
        if (level >= 1 && level <= 3)
            CLog::GetInstance()->Log("timing", level, name, " : ", reading, " ", Unit());
    }
    catch (...)
    {
        // Any exception from reading or logging ends the process here instead of leaving the
        // destructor.
        std::terminate();
    }
}

int64_t CTiming::Elapsed()
{
    lastReading = clock();
    const int64_t diff = lastReading - start;
    // Integer division truncates, so 1999 microseconds read as 1 ms.
    return milliseconds ? diff / 1000 : diff;
}

const char* CTiming::Unit() const
{
    return milliseconds ? "ms" : "micros";
}
} // namespace Korvane
