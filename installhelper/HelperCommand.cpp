/*
 * Turns one command text into an argument vector without any shell. Consume matches a literal at
 * pos and moves pos past it only on a match. ParseQuoted reads one quoted value. ParseCommand
 * first tries the uninstaller shape; otherwise it takes an optional HOME value, then the
 * configured installer path with fixed options, then the package path.
 */
#include "HelperCommand.h"

namespace Korvane
{
namespace InstallHelper
{
namespace
{
const char* const SearchPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
const char* const ShellPath = "/bin/sh";
const std::string UninstallPrefix = "sh ";
const std::string HomePrefix = "HOME=";
const std::string InstallerArguments = " -verboseR -target / -pkg ";

// pos only ever grows by matched lengths, so it never passes text.size(); at the end of text any
// non-empty literal fails.
bool Consume(const std::string& text, size_t& pos, const std::string& expected)
{
    if (text.compare(pos, expected.size(), expected) != 0)
        return false;
    pos += expected.size();
    return true;
}
} // namespace

bool ParseQuoted(const std::string& text, size_t& pos, std::string& value)
{
    if (pos >= text.size() || text[pos] != '"')
        return false;
    std::string out;
    // Built separately so value is left unchanged when parsing fails.
    for (size_t i = pos + 1; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"')
        {
            value = out;
            pos = i + 1;
            return true;
        }
        if (c == '\\')
        {
            if (i + 1 >= text.size())
                return false;
            const char next = text[i + 1];
            // Only the four escapable characters may follow a backslash; for example the body a\$b
            // yields a$b.
            if (next != '"' && next != '\\' && next != '$' && next != '`')
                return false;
            out.push_back(next);
            ++i;
            continue;
        }
        // An unescaped $ or ` and any NUL are refused outright.
        if (c == '$' || c == '`' || c == '\0')
            return false;
        out.push_back(c);
    }
    return false;
}

bool ParseCommand(const std::string& text, const std::string& installerPath, Command& command, std::string& reason)
{
    size_t pos = 0;
    std::string path;
    if (Consume(text, pos, UninstallPrefix))
    {
        if (!ParseQuoted(text, pos, path) || pos != text.size() || path.empty())
        {
            reason = "the uninstaller path is not one quoted path";
            return false;
        }
        // The uninstaller gets PATH as its whole environment, never HOME.
        command.argv = {ShellPath, path};
        command.env = {SearchPath};
        return true;
    }

    std::vector<std::string> env = {SearchPath};
    if (Consume(text, pos, HomePrefix))
    {
        std::string home;
        // Exactly one space must separate the HOME value from the installer path.
        if (!ParseQuoted(text, pos, home) || !Consume(text, pos, " "))
        {
            reason = "the HOME value is not one quoted value";
            return false;
        }
        env.push_back(HomePrefix + home);
    }
    // The installer path must be absolute and appear verbatim, followed by exactly " -verboseR
    // -target / -pkg ".
    if (installerPath.empty() || installerPath[0] != '/' || !Consume(text, pos, installerPath) ||
        !Consume(text, pos, InstallerArguments))
    {
        reason = "not a command this helper runs";
        return false;
    }
    if (!ParseQuoted(text, pos, path) || pos != text.size() || path.empty())
    {
        reason = "the package path is not one quoted path";
        return false;
    }
    command.argv = {installerPath, "-verboseR", "-target", "/", "-pkg", path};
    command.env = env;
    return true;
}
} // namespace InstallHelper
} // namespace Korvane
