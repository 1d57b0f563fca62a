#pragma once
// The only two command lines the install helper runs, parsed strictly into an argument vector so
// that no text inside them can change what runs:
//   sh "<uninstaller path>"
//   [HOME="<home>" ]<installer path> -verboseR -target / -pkg "<package path>"
// A quoted value is enclosed in double quotes with each ", \, $ and ` inside preceded by a
// backslash; nothing may follow the last quoted value.
#include <string>
#include <vector>

namespace Korvane
{
namespace InstallHelper
{
struct Command
{
    std::vector<std::string> argv; // argv[0] is the absolute path of the program
    std::vector<std::string> env;  // "NAME=value" entries, the whole environment of the program
};

// Reads one quoted value starting at pos (which must hold the opening quote) and leaves pos after
// the closing quote. False for any other form (unescaped $ or `, a backslash before any other
// character, a NUL, no closing quote).
bool ParseQuoted(const std::string& text, size_t& pos, std::string& value);

// False, with the reason, for anything but the two shapes above (installerPath being the
// package installer this helper is configured with) or for an empty path.
bool ParseCommand(const std::string& text, const std::string& installerPath, Command& command, std::string& reason);
} // namespace InstallHelper
} // namespace Korvane
