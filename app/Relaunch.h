#pragma once
// The process-wide relaunch request: filled while the application starts and stops, acted on
// by the entry point after the message loop has ended. Main thread only.
#include <string>
#include <vector>

namespace Korvane
{
namespace Updater
{
// The quoted relaunch arguments of the command line, in order.
std::vector<std::string>& RelaunchArguments();
// Set by the application stop from the window's request.
bool& RelaunchRequested();

// The process arguments as main received them (program name first); set by main.
void SetProcessArguments(int argc, const char* const* argv);
// The arguments after the program name.
std::vector<std::string> ProcessArguments();

// When requested and arguments are given, replaces the process with execv on the unquoted
// first argument and the quoted arguments (element 0 included); if execv returns, the process
// ends at once with status 1. Otherwise returns.
void RelaunchIfRequested(bool requested, const std::vector<std::string>& arguments);
} // namespace Updater
} // namespace Korvane
