#pragma once
// Scope timer: logs "<name> : <elapsed> <unit>" under category "timing" when destroyed
// (levels 1 to 3 only). Local to one thread.
#include <cstdint>
#include <string>

namespace Korvane
{
class CTiming
{
public:
    // Wall-clock microseconds.
    using Clock = int64_t (*)();

    // Starts timing now; milliseconds selects the unit of Elapsed().
    CTiming(std::string name, int level, bool milliseconds);
    // Same with another time source (tests).
    CTiming(std::string name, int level, bool milliseconds, Clock clock);
    // Logs the reading at levels 1 to 3; never lets an exception out.
    virtual ~CTiming();
    // Microseconds since construction, divided by 1000 (truncated) in milliseconds mode.
    virtual int64_t Elapsed();
    // "ms" or "micros".
    virtual const char* Unit() const;

    static int64_t WallClockMicros();

private:
    std::string name;
    int level;
    bool milliseconds;
    int64_t start;
    int64_t lastReading = 0;
    Clock clock;
};
} // namespace Korvane
