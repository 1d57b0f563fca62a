/*
 * Tests ParseCommand, which accepts exactly two command shapes and refuses everything else. The
 * first shape is sh followed by one double-quoted path. The second is an optional HOME="..."
 * prefix, then the configured installer with the fixed arguments -verboseR -target / -pkg and one
 * quoted package path. Inside quotes, a backslash may escape only a double quote, backslash,
 * dollar or backquote. Each accepted command yields an argument vector and an environment that
 * starts with the fixed PATH entry.
 */
#include "HelperCommand.h"

#include <gtest/gtest.h>

using namespace Korvane::InstallHelper;

namespace
{
// Passed as the one installer program ParseCommand may accept; its first argument must be this
// exact absolute path.
const std::string Installer = "/opt/k/installer";
// Every accepted command's environment begins with exactly this entry, whatever the text
// contained.
const std::string Path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
} // namespace

TEST(HelperCommand, TheTwoUpdaterShapesBecomeArgumentVectors)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> argv;
        std::vector<std::string> env;
    };
    const std::vector<Case> cases = {
        {"sh \"/Library/K/uninstall.sh\"", {"/bin/sh", "/Library/K/uninstall.sh"}, {Path}},
        {"sh \"/a b/\\\"q\\\" \\$HOME \\`id\\` \\\\x;rm -rf /\"",
         {"/bin/sh", "/a b/\"q\" $HOME `id` \\x;rm -rf /"},
         {Path}},
        {Installer + " -verboseR -target / -pkg \"/tmp/Korvane/p.pkg\"",
         {Installer, "-verboseR", "-target", "/", "-pkg", "/tmp/Korvane/p.pkg"},
         {Path}},
        {"HOME=\"/home/a \\$b\" " + Installer + " -verboseR -target / -pkg \"/tmp/x y.pkg\"",
         {Installer, "-verboseR", "-target", "/", "-pkg", "/tmp/x y.pkg"},
         {Path, "HOME=/home/a $b"}},
        {"HOME=\"\" " + Installer + " -verboseR -target / -pkg \"/p.pkg\"",
         {Installer, "-verboseR", "-target", "/", "-pkg", "/p.pkg"},
         {Path, "HOME="}},
    };
    for (const auto& c : cases)
    {
        Command command;
        std::string reason;
        // ASSERT stops this case if parsing fails, so argv and env are only compared for parsed
        // commands; the refusal reason is printed.
        ASSERT_TRUE(ParseCommand(c.text, Installer, command, reason)) << c.text << ": " << reason;
        EXPECT_EQ(command.argv, c.argv) << c.text;
        EXPECT_EQ(command.env, c.env) << c.text;
    }
}

// Every text here must return false and also fill in a non-empty reason, so no refusal is silent.
TEST(HelperCommand, EverythingElseIsRefused)
{
    const std::string pkg = " -verboseR -target / -pkg ";
    const std::vector<std::string> refused = {
        "",
        "rm -rf /",
        "sh /x.sh",                               // unquoted
        "sh \"/x.sh\"; touch /tmp/pwned",         // text after the quoted path
        "sh \"/x.sh\" \"/y.sh\"",                 // two paths
        "sh \"/x.sh",                             // no closing quote
        "sh \"$(id)\"",                           // unescaped dollar
        "sh \"`id`\"",                            // unescaped backquote
        "sh \"/a\\nb\"",                          // backslash before another character
        "sh \"\"",                                // empty path
        std::string("sh \"/a\0b\"", 9),           // NUL inside
        "sh  \"/x.sh\"",                          // extra space
        "bash \"/x.sh\"",
        "/usr/bin/other" + pkg + "\"/p.pkg\"",    // another program
        Installer + pkg + "\"/p.pkg\" -allowUntrusted",
        Installer + " -verboseR -target /tmp -pkg \"/p.pkg\"",
        Installer + pkg + "/p.pkg",
        "HOME=/root " + Installer + pkg + "\"/p.pkg\"",          // unquoted HOME
        "HOME=\"/root\"" + Installer + pkg + "\"/p.pkg\"",       // no space after HOME
        "PATH=\"/evil\" " + Installer + pkg + "\"/p.pkg\"",      // another variable
        "HOME=\"/r\" HOME=\"/s\" " + Installer + pkg + "\"/p.pkg\"",
        "HOME=\"/r\" sh \"/x.sh\"",
        Installer + "x" + pkg + "\"/p.pkg\"",
    };
    for (const auto& text : refused)
    {
        Command command;
        std::string reason;
        EXPECT_FALSE(ParseCommand(text, Installer, command, reason)) << text;
        EXPECT_FALSE(reason.empty()) << text;
    }
}

// The installer path itself must be absolute. A relative name or an empty one is refused even when
// the text repeats it exactly; with an empty path the text simply starts with the space.
TEST(HelperCommand, AnInstallerPathThatIsNotAbsoluteRunsNothing)
{
    Command command;
    std::string reason;
    EXPECT_FALSE(ParseCommand("installer -verboseR -target / -pkg \"/p.pkg\"", "installer", command, reason));
    EXPECT_FALSE(ParseCommand(" -verboseR -target / -pkg \"/p.pkg\"", "", command, reason));
}
