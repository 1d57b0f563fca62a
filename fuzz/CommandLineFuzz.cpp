// The command-line parser with arbitrary argument lists: the input is split at NUL bytes into
// arguments. Checks the parser's promises on every input.
#include "CommandLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Korvane::Updater;

namespace
{
void Check(bool condition)
{
    if (!condition)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> arguments;
    std::string current;
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == 0)
        {
            arguments.push_back(current);
            current.clear();
        }
        else
            current.push_back(static_cast<char>(data[i]));
    }
    arguments.push_back(current);

    CommandLine parsed;
    const bool ok = ParseCommandLine(arguments, parsed);
    Check(!ok || !parsed.sku.empty());
    Check(parsed.relaunchArguments.size() <= arguments.size());
    for (const std::string& stored : parsed.relaunchArguments)
    {
        // Every stored relaunch argument begins and ends with a double quote (a lone quote
        // character does both).
        Check(!stored.empty() && stored.front() == '"' && stored.back() == '"');
        RelaunchExecutablePath(stored);
    }
    for (const std::string& argument : arguments)
    {
        const std::string quoted = QuoteRelaunchArgument(argument);
        // Quoting an argument that has no quote at either end and taking the path back gives
        // the argument itself.
        if (!argument.empty() && argument.front() != '"' && argument.back() != '"')
            Check(RelaunchExecutablePath(quoted) == argument);
        Check(QuoteRelaunchArgument(quoted) == quoted);
    }
    return 0;
}
