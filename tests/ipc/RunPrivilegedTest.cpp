/*
 * Tests RunPrivileged end to end as root. A missing or outdated helper is blessed from the build's
 * bin folder into a scratch install folder and started. The command is then sent to it as "run
 * <command>", and only the reply "ok" counts as success. The fixture points the installer setting
 * at a shell script it writes, which records the uid, arguments and HOME it ran with. TearDown
 * kills the helper found through its pid file, plus any pids a test adds to extraPids, and then
 * clears every testing override.
 */
#include "BundleResources.h"
#include "IPCClient.h"
#include "IpcTestSupport.h"
#include "JobBless.h"
#include "RunPrivileged.h"
#include "XpcConnection.h"
#include "xml_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace Korvane;
using IpcTest::Folder;
using IpcTest::ReadFile;

namespace
{
// Used as the helper's file name in the install folder, as its socket service name and as the key
// for its pid and log files.
const char* const Label = "com.Korvane.InstallHelper";

// Produces the quoting ParseCommand accepts: a backslash before each ", \, $ and `. For example,
// a"b$ becomes "a\"b\$".
std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string BinDir()
{
    return std::string(TEST_BINARY_DIR) + "/bin";
}

// Reads the version from the shipped helper plist; RunPrivileged compares a running helper's
// answer to GETVERSION against it.
std::string ShippedVersion()
{
    PlistFile plist(BinDir() + "/" + JobBless::HelperPlistName);
    return BundleVersion(plist);
}

// A process counts as gone when signal 0 fails, when its stat has no ')' (read after it vanished),
// or when its state letter after ") " is Z. A killed but unreaped child still accepts signal 0,
// which is why Z is treated as gone. rfind is used because the command name inside the parentheses
// may itself contain ')'.
bool Gone(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Same polling as the client tests but every 5 ms with a 3 s default; the condition is checked at
// least once.
bool WaitFor(const std::function<bool()>& condition, int ms = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
} // namespace

class RunPrivilegedTest : public ::testing::Test
{
protected:
    // Non-root runs are skipped before any override is set. An installer exiting 0 is written
    // first, then the install folder and installer path are placed under the scratch folder.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "blessing the helper needs root";
        Xpc::SetRuntimeDirectoryForTesting(scratch.path);
        BundleResources::SetResourcesDirectoryForTesting(BinDir());
        WriteInstaller(0);
        settings.installDir = scratch / "install";
        settings.installerPath = scratch / "installer.sh";
        JobBless::SetSettingsForTesting(&settings);
    }

    // HelperPid(0) reads the pid file once without waiting; 0 means no helper was started. Each
    // process is waited on until Gone so none outlives the scratch folder. The settings pointer is
    // cleared while the settings member still exists.
    void TearDown() override
    {
        std::vector<pid_t> pids = extraPids;
        if (const pid_t pid = HelperPid(0))
            pids.push_back(pid);
        for (pid_t pid : pids)
        {
            ::kill(pid, SIGKILL);
            WaitFor([pid]() { return Gone(pid); });
        }
        JobBless::SetSettingsForTesting(nullptr);
        BundleResources::SetResourcesDirectoryForTesting("");
        Xpc::SetRuntimeDirectoryForTesting("");
    }

    // The stand-in package installer records its uid, arguments and HOME, then exits with status.
    void WriteInstaller(int status, const std::string& extra = "")
    {
        // Output is appended with >>, so a second run would add a second block of lines.
        // ${HOME-unset} prints "unset" only when HOME is absent, not when it is empty. Any extra
        // text runs just before the exit.
        IpcTest::WriteFile(scratch / "installer.sh",
                           "#!/bin/sh\n{ id -u; for a in \"$@\"; do echo \"$a\"; done; echo \"HOME=${HOME-unset}\"; } >> " +
                               Output() + "\n" + extra + "exit " + std::to_string(status) + "\n",
                           0755);
    }

    std::string Output() const { return scratch / "installer.out"; }

    // Builds the exact installer shape ParseCommand accepts. An empty home adds no HOME prefix;
    // for example, home "/home/k" gives HOME="/home/k" followed by the installer command.
    std::string InstallCommand(const std::string& package, const std::string& home = "") const
    {
        std::string command = home.empty() ? std::string() : "HOME=" + Quote(home) + " ";
        return command + settings.installerPath + " -verboseR -target / -pkg " + Quote(package);
    }

    // The running helper's pid from its pid file, waiting up to ms for the file.
    pid_t HelperPid(int ms = 2000) const
    {
        // An empty or missing pid file parses as 0, so waiting continues until a positive pid
        // appears or ms elapses.
        pid_t pid = 0;
        WaitFor(
            [&]() {
                pid = static_cast<pid_t>(std::atol(ReadFile(JobBless::PidFilePath(scratch.path, Label)).c_str()));
                return pid > 0;
            },
            ms);
        return pid;
    }

    std::string AskVersion() const
    {
        // The client requires the helper to run as root; any nonzero code maps to "<no answer>".
        IPC::IPCClient client("updater", "InstallHelper", nullptr, 2000, true, true);
        std::string reply;
        return client.Request("GETVERSION", reply).code == 0 ? reply : "<no answer>";
    }

    // Blesses the shipped helper with the current settings (no RunPrivileged involved).
    pid_t BlessDirectly(const JobBless::Settings& with, const std::string& from = BinDir())
    {
        // EXPECT rather than ASSERT, so a failed bless is reported and the returned pid stays 0.
        std::string error;
        pid_t pid = 0;
        EXPECT_TRUE(JobBless::BlessAsRoot(Label, from, with, error, &pid)) << error;
        return pid;
    }

    Folder scratch;
    JobBless::Settings settings;
    // Processes started by the helper that can outlive it; TearDown kills these too.
    std::vector<pid_t> extraPids;
};

// With no helper running, RunPrivileged must bless and start it. The installer must run as uid 0,
// and a package name with $ and quotes must arrive unchanged. The blessed binary must be
// root-owned with mode 0755, and the install folder not group- or other-writable. The running
// process's executable must be the installed file.
TEST_F(RunPrivilegedTest, BlessesAMissingHelperRunsTheInstallerAsRootAndReusesTheHelper)
{
    ASSERT_FALSE(ShippedVersion().empty());
    ASSERT_TRUE(IPC::RunPrivileged(InstallCommand("/tmp/Korvane/Tone $uite \"3\".pkg", "/home/k")));
    EXPECT_EQ(ReadFile(Output()), "0\n-verboseR\n-target\n/\n-pkg\n/tmp/Korvane/Tone $uite \"3\".pkg\nHOME=/home/k\n");

    const std::string installed = settings.installDir + "/" + Label;
    struct stat info{};
    ASSERT_EQ(::stat(installed.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(settings.installDir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 022, 0u);
    EXPECT_EQ(ReadFile(settings.installDir + "/" + JobBless::HelperPlistName),
              ReadFile(BinDir() + "/" + JobBless::HelperPlistName));
    const pid_t first = HelperPid();
    ASSERT_GT(first, 0);
    // One byte is kept back so the buffer stays NUL-terminated; readlink does not add a
    // terminator.
    char exe[4096] = {};
    ASSERT_GT(::readlink(("/proc/" + std::to_string(first) + "/exe").c_str(), exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(std::string(exe), installed);
    EXPECT_EQ(AskVersion(), ShippedVersion());

    // The second command goes to the running helper: no new process, no new install.
    const std::string uninstaller = scratch / "uninstall me.sh";
    IpcTest::WriteFile(uninstaller, "id -u > " + (scratch / "uninstalled") + "\n");
    ::unlink(installed.c_str());
    // The installed binary was just removed; a second bless would recreate it. Its absence,
    // together with the same pid, proves the running helper served this command.
    ASSERT_TRUE(IPC::RunPrivileged("sh " + Quote(uninstaller)));
    EXPECT_EQ(ReadFile(scratch / "uninstalled"), "0\n");
    EXPECT_EQ(HelperPid(), first);
    EXPECT_NE(::access(installed.c_str(), F_OK), 0) << "no second bless";
}

// An old bundle pairs the real binary with a plist claiming version 0.9.1. RunPrivileged must
// notice the mismatch, stop that helper and bless the shipped one. No HOME prefix was sent, so the
// installer sees HOME unset.
TEST_F(RunPrivilegedTest, AHelperOfAnotherVersionIsBlessedAgain)
{
    Folder oldBundle;
    ASSERT_TRUE(boost::filesystem::copy_file(BinDir() + "/" + Label, oldBundle / Label));
    ::chmod((oldBundle / Label).c_str(), 0755);
    IpcTest::WriteFile(oldBundle / JobBless::HelperPlistName,
                       "<plist><dict><key>CFBundleVersion</key><string>0.9.1</string></dict></plist>");
    const pid_t oldPid = BlessDirectly(JobBless::CurrentSettings(), oldBundle.path);
    ASSERT_GT(oldPid, 0);
    ASSERT_EQ(AskVersion(), "0.9.1");

    ASSERT_TRUE(IPC::RunPrivileged(InstallCommand("/p.pkg")));
    EXPECT_TRUE(WaitFor([&]() { return Gone(oldPid); })) << "the old helper was stopped";
    EXPECT_NE(HelperPid(), oldPid);
    EXPECT_EQ(AskVersion(), ShippedVersion());
    EXPECT_EQ(ReadFile(Output()), "0\n-verboseR\n-target\n/\n-pkg\n/p.pkg\nHOME=unset\n");
}

// A test service sits on the helper's socket and answers GETVERSION with the shipped version, so
// no bless happens. Each case receives exactly two messages, GETVERSION and then the run command,
// and only the exact reply "ok" is true.
TEST_F(RunPrivilegedTest, OnlyTheExactReplyOkCountsAsSuccess)
{
    const std::vector<std::pair<std::string, bool>> cases = {{"ok", true}, {"OK", false}, {"ok ", false}, {"", false}};
    for (const auto& c : cases)
    {
        // Built inside the loop, so each case listens on the socket afresh and is destroyed before
        // the next.
        IpcTest::TestService helper(Xpc::ServiceSocketPath(Label), [&](const std::string& message, std::string& reply) {
            reply = message == "GETVERSION" ? ShippedVersion() : c.first;
            return true;
        });
        EXPECT_EQ(IPC::RunPrivileged(InstallCommand("/p.pkg")), c.second) << "reply '" << c.first << "'";
        const auto received = helper.Received();
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(*received[1].GetData("message"), "run " + InstallCommand("/p.pkg"));
    }
    EXPECT_NE(::access(settings.installDir.c_str(), F_OK), 0) << "a helper of the right version is not blessed";
}

// Exit status 3 gives false. The output holds a single block of lines because the script appends,
// which shows the installer ran only once.
TEST_F(RunPrivilegedTest, AFailingInstallerIsFalseAndNotRetried)
{
    WriteInstaller(3);
    EXPECT_FALSE(IPC::RunPrivileged(InstallCommand("/p.pkg")));
    EXPECT_EQ(ReadFile(Output()), "0\n-verboseR\n-target\n/\n-pkg\n/p.pkg\nHOME=unset\n");
}

TEST_F(RunPrivilegedTest, AHelperDyingDuringACommandGivesCode2)
{
    // The script records its shell pid and then execs sleep, so the recorded pid stays the running
    // installer. Killing the helper mid-command must give the pending reply code 2. The installer
    // outlives the helper, so TearDown has to kill it as well.
    WriteInstaller(0, "echo $$ > " + (scratch / "installer.pid") + "\nexec sleep 10\n");
    const pid_t helper = BlessDirectly(JobBless::CurrentSettings());
    IPC::IPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    ASSERT_EQ(client.SendWithReply("run " + InstallCommand("/p.pkg"), true).code, 0);
    ASSERT_TRUE(WaitFor([&]() { return !ReadFile(scratch / "installer.pid").empty(); }));
    extraPids.push_back(static_cast<pid_t>(std::atol(ReadFile(scratch / "installer.pid").c_str())));
    ::kill(helper, SIGKILL);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 2);
}

// Each message has an extra command, lacks quotes, has an unescaped $ or `, or lacks the "run "
// prefix. The transport still succeeds with code 0, but every reply starts with "error:". Neither
// the sentinel nor the installer output may appear.
TEST_F(RunPrivilegedTest, CommandsOfAnyOtherShapeAreRefusedAndNothingRuns)
{
    BlessDirectly(JobBless::CurrentSettings());
    const std::string sentinel = scratch / "sentinel";
    const std::vector<std::string> messages = {
        "run touch " + sentinel,
        "run sh " + Quote(settings.installerPath) + "; touch " + sentinel,
        "run " + InstallCommand("/p.pkg") + " && touch " + sentinel,
        "run " + settings.installerPath + " -verboseR -target / -pkg /p.pkg",
        "run sh \"$(touch " + sentinel + ")\"",
        "run HOME=\"`touch " + sentinel + "`\" " + settings.installerPath + " -verboseR -target / -pkg \"/p.pkg\"",
        "touch " + sentinel,
    };
    IPC::IPCClient client("updater", "InstallHelper", nullptr, 2000, true, true);
    for (const auto& message : messages)
    {
        std::string reply;
        ASSERT_EQ(client.Request(message, reply).code, 0) << message;
        EXPECT_EQ(reply.compare(0, 6, "error:"), 0) << message << " -> " << reply;
    }
    EXPECT_NE(::access(sentinel.c_str(), F_OK), 0);
    EXPECT_NE(::access(Output().c_str(), F_OK), 0) << "the installer never ran";
}

// The helper is blessed anew for each case with a different allowed uid and updater path. The
// tool's request mode then runs as user nobody, with stderr folded into the captured output. A
// served request prints code 0 and "ok". A refused one prints code 2 with an empty reply, runs
// nothing and logs "Refused client". The output file is removed before each case so each check
// sees only that run.
TEST_F(RunPrivilegedTest, OtherUsersAndOtherProgramsOfTheAllowedUserAreRefused)
{
    // The run command is wrapped in single quotes for the shell; InstallCommand contains double
    // quotes but no single quote.
    const std::string request =
        IpcTest::ToolPath() + " request " + scratch.path + " '" + "run " + InstallCommand("/p.pkg") + "' 2>&1";
    struct Case
    {
        const char* what;
        long allowedUid;
        std::string updaterPath;
        bool served;
    };
    const std::vector<Case> cases = {
        {"user not allowed", 1, IpcTest::ToolPath(), false},
        {"allowed user, another program", IpcTest::NobodyUid, "/bin/true", false},
        {"allowed user running the updater", IpcTest::NobodyUid, IpcTest::ToolPath(), true},
    };
    for (const auto& c : cases)
    {
        JobBless::Settings with = JobBless::CurrentSettings();
        with.allowedUid = c.allowedUid;
        with.updaterPath = c.updaterPath;
        BlessDirectly(with);
        ::unlink(Output().c_str());
        const std::string output = IpcTest::Capture(IpcTest::AsNobody(request));
        if (c.served)
        {
            EXPECT_EQ(output, "code=0 reply=ok\n") << c.what;
            EXPECT_EQ(ReadFile(Output()).substr(0, 2), "0\n") << c.what << ": the installer ran as root";
        }
        else
        {
            EXPECT_EQ(output, "code=2 reply=\n") << c.what;
            EXPECT_NE(::access(Output().c_str(), F_OK), 0) << c.what << ": nothing ran";
            EXPECT_NE(ReadFile(JobBless::LogFilePath(scratch.path, Label)).find("Refused client"), std::string::npos)
                << c.what;
        }
    }
}

TEST_F(RunPrivilegedTest, WithoutRootAndWithoutAnAuthenticationAgentNothingIsBlessed)
{
    // The machine has no authentication agent: pkexec itself fails, or is missing altogether.
    for (const std::string& pkexec : {std::string("/usr/bin/pkexec"), scratch / "no-pkexec"})
    {
        // Runs the tool's runprivileged mode as nobody with this pkexec path; stderr is discarded
        // so the output is only the result line.
        const std::string output = IpcTest::Capture(IpcTest::AsNobody(
            IpcTest::ToolPath() + " runprivileged " + scratch.path + " " + BinDir() + " " + settings.installDir +
            " " + pkexec + " '" + InstallCommand("/p.pkg") + "' 2>/dev/null"));
        EXPECT_EQ(output, "result=0\n") << pkexec;
    }
    // After both attempts, no install folder, pid file or installer output may exist.
    EXPECT_NE(::access(settings.installDir.c_str(), F_OK), 0);
    EXPECT_EQ(HelperPid(0), 0);
    EXPECT_NE(::access(Output().c_str(), F_OK), 0);
}
