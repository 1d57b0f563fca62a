/*
 * Parses the updater's arguments with a small state machine and prepares the relaunch command.
 * Every argument after "--" is stored in the quoted form QuoteRelaunchArgument gives.
 * RelaunchExecutablePath later strips one quote from each end of the first stored argument to get
 * the path to execute. WriteUsage prints the fixed usage and example lines when parsing fails.
 */
#include "CommandLine.h"

namespace Korvane
{
namespace Updater
{
const char* const UsageLine =
    "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]";

std::string ExampleLine()
{
    return std::string("Example: updater --product-sku myproduct --affinity staging -- ")
           + "\"/Application/Korvane/My Product.app\"" + " myarg1 myarg2";
}

void WriteUsage(std::ostream& out)
{
    out << UsageLine << std::endl;
    out << ExampleLine() << std::endl;
}

std::string QuoteRelaunchArgument(const std::string& argument)
{
    if (argument.empty())
        return "\"\"";
    std::string quoted;
    quoted.reserve(argument.size() + 2);
    // Example: /A/My Product.app becomes "/A/My Product.app"; an argument already quoted at both
    // ends comes back unchanged.
    if (argument.front() != '"')
        quoted += '"';
    quoted += argument;
    if (argument.back() != '"')
        quoted += '"';
    return quoted;
}

std::string RelaunchExecutablePath(const std::string& firstArgument)
{
    std::string path = firstArgument;
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& out)
{
    enum class State
    {
        ExpectOption,
        ExpectSku,
        ExpectServer,
        ExpectAffinity,
        Relaunch
    };

    // out is not cleared first, and a repeated option overwrites the earlier value.
    State state = State::ExpectOption;
    for (const std::string& argument : arguments)
    {
        switch (state)
        {
        case State::ExpectOption:
            if (argument == "--product-sku")
                state = State::ExpectSku;
            else if (argument == "--server")
                state = State::ExpectServer;
            else if (argument == "--affinity")
                state = State::ExpectAffinity;
            else if (argument == "--")
                state = State::Relaunch;
            break;
        case State::ExpectSku:
            out.sku = argument;
            state = State::ExpectOption;
            break;
        case State::ExpectServer:
            out.server = argument;
            state = State::ExpectOption;
            break;
        case State::ExpectAffinity:
            out.affinity = argument;
            state = State::ExpectOption;
            break;
        case State::Relaunch:
            // The Relaunch state is never left, so a later "--product-sku" or "--" is kept as a
            // relaunch argument.
            out.relaunchArguments.push_back(QuoteRelaunchArgument(argument));
            break;
        }
    }
    // Example: {"--product-sku","p","--server"} ends in ExpectServer and fails;
    // {"--product-sku","p","--","x"} succeeds with the relaunch argument "\"x\"".
    return (state == State::ExpectOption || state == State::Relaunch) && !out.sku.empty();
}
} // namespace Updater
} // namespace Korvane
