/*
 * Holds the process arguments and the relaunch request as process-wide state. Once main has left
 * the message loop, it turns the request into an execv of the product.
 */
#include "Relaunch.h"

#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace Korvane
{
namespace Updater
{
namespace
{
std::vector<std::string> processArguments;
}

std::vector<std::string>& RelaunchArguments()
{
    static std::vector<std::string> arguments;
    return arguments;
}

bool& RelaunchRequested()
{
    static bool requested = false;
    return requested;
}

void SetProcessArguments(int argc, const char* const* argv)
{
    processArguments.clear();
    for (int i = 0; i < argc; ++i)
        processArguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

std::vector<std::string> ProcessArguments()
{
    // Empty when SetProcessArguments was never called, so begin() + 1 is never applied to an empty
    // vector.
    if (processArguments.empty())
        return {};
    return std::vector<std::string>(processArguments.begin() + 1, processArguments.end());
}

void RelaunchIfRequested(bool requested, const std::vector<std::string>& arguments)
{
    if (!requested || arguments.empty())
        return;

    std::vector<char*> vector;
    vector.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        vector.push_back(const_cast<char*>(argument.c_str()));
    vector.push_back(nullptr);

    const std::string path = RelaunchExecutablePath(arguments.front());
    // Output still buffered would be lost when the process image is replaced.
    std::cout.flush();
    std::fflush(stdout);
    execv(path.c_str(), vector.data());
    std::_Exit(1);
}
} // namespace Updater
} // namespace Korvane
