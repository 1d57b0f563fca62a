#pragma once
// Hooks of the install procedures (InstallThread::Install / Uninstall and their helpers,
// declared in InstallThread.h).
#include <functional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{
// Runs one command line as root; true when it ran and succeeded.
using PrivilegedRunner = std::function<bool(const std::string& command)>;

// Tests only: replaces the privileged runner (default: Korvane::IPC::RunPrivileged). An empty
// function restores the default. Call while no install runs.
void SetPrivilegedRunner(PrivilegedRunner runner);

// A tool path as a command word: as it is when it holds only characters that mean nothing
// to the shell, otherwise quoted like any other path.
std::string CommandWord(const std::string& path);
} // namespace UpdateManager
} // namespace Korvane
