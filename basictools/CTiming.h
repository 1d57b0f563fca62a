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
    CTiming(std::string name, int level, bool milliseconds);
    virtual ~CTiming();
    // Microseconds since construction, divided by 1000 (truncated) in milliseconds mode.
    virtual int64_t Elapsed();
    virtual const char* Unit() const;

private:
    std::string name;
    int level;
    bool milliseconds;
    int64_t start;
    int64_t lastReading = 0;
};
} // namespace Korvane
