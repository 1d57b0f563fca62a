#pragma once
// The updater's command line and its relaunch command. Pure functions: no UI framework,
// usable from any thread.
//   updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG ...]
#include <ostream>
#include <string>
#include <vector>

namespace Korvane
{
namespace Updater
{
struct CommandLine
{
    std::string sku;
    std::string server;
    std::string affinity;
    // Everything after the first "--", each in quoted form (QuoteRelaunchArgument).
    std::vector<std::string> relaunchArguments;
};

// Parses the process arguments after the program name. Returns false when a value is missing
// behind an option at the end of the list or the SKU is empty; out is filled in either case.
// Unknown arguments before "--" are ignored; an option's value is taken whatever it is.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& out);

// A double quote in front unless already there, one at the end unless already there; an empty
// argument becomes "".
std::string QuoteRelaunchArgument(const std::string& argument);

// The executable path of a relaunch command: the first stored argument without one leading
// and then one trailing double quote.
std::string RelaunchExecutablePath(const std::string& firstArgument);

// The two lines printed on a bad command line.
extern const char* const UsageLine;
std::string ExampleLine();
// Writes both lines, each followed by a newline and a flush.
void WriteUsage(std::ostream& out);
} // namespace Updater
} // namespace Korvane
