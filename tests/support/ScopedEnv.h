#pragma once
// Sets or clears an environment variable for the scope, restoring the old value afterwards.
#include <cstdlib>
#include <string>

namespace TestSupport
{
class ScopedEnv
{
public:
    ScopedEnv(const std::string& name_, const char* value) : name(name_)
    {
        const char* old = std::getenv(name.c_str());
        hadValue = old != nullptr;
        if (hadValue)
            oldValue = old;
        if (value == nullptr)
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value, 1);
    }
    ~ScopedEnv()
    {
        if (hadValue)
            setenv(name.c_str(), oldValue.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    bool hadValue = false;
    std::string oldValue;
};
} // namespace TestSupport
