#include "CTiming.h"

#include "CLog.h"

#include <chrono>
#include <exception>

namespace Korvane
{
namespace
{
int64_t NowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
} // namespace

CTiming::CTiming(std::string name_, int level_, bool milliseconds_)
    : name(std::move(name_)), level(level_), milliseconds(milliseconds_), start(NowMicros())
{
}

CTiming::~CTiming()
{
    try
    {
        const int64_t reading = Elapsed();
        if (level >= 1 && level <= 3)
            CLog::GetInstance()->Log("timing", level, name, " : ", reading, " ", Unit());
    }
    catch (...)
    {
        std::terminate();
    }
}

int64_t CTiming::Elapsed()
{
    lastReading = NowMicros();
    const int64_t diff = lastReading - start;
    return milliseconds ? diff / 1000 : diff;
}

const char* CTiming::Unit() const
{
    return milliseconds ? "ms" : "micros";
}
} // namespace Korvane
