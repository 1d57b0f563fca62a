// The install worker: queue bounds, dispatch by state, order, shutdown, and a worker that
// survives whatever a command raises.
#include "InstallTestSupport.h"
#include "InstallThread.h"
#include "Installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

using namespace Korvane::UpdateManager;
using InstallTest::BuildZip;
using InstallTest::Gate;
using InstallTest::ReadFile;
using InstallTest::WriteFile;
namespace fs = boost::filesystem;

namespace
{
class InstallThreadTest : public ::testing::Test
{
protected:
    // The gate is opened before DestroyInstance because a shutdown waits for the command being
    // run. A runner still blocked in Arrive would never return, and the join would hang the suite.
    void TearDown() override
    {
        // Open any gate a test left closed, so that the worker can be joined.
        gate.Open();
        InstallThread::DestroyInstance();
    }

    // Waits (bounded) until count installers came back; returns them in the order they came.
    std::vector<Installer*> Collect(size_t count)
    {
        std::vector<Installer*> done;
        // The wait is bounded at 30 s. If commands are lost, the vector comes back short and the
        // caller's size assertion fails instead of the test blocking forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (done.size() < count && std::chrono::steady_clock::now() < deadline)
        {
            // PopFinished gives null while the finished queue is empty, so the loop polls every 10
            // ms until enough results arrive.
            if (Installer* installer = InstallThread::GetInstance()->PopFinished())
                done.push_back(installer);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done;
    }

    // A silent package install whose privileged run waits at the gate.
    std::unique_ptr<Installer> GatedInstall(const std::string& name)
    {
        const std::string path = tools.scratch / name;
        // Only the file's existence matters here. The privileged run that this install reaches is
        // replaced by GateTheRunner, so nothing is really installed.
        WriteFile(path, "package");
        auto installer = std::make_unique<Installer>();
        installer->SetDownload("http://h/" + name, path);
        installer->SetSilent(true);
        // The worker installs only commands in this state. The other states, except an uninstall
        // in progress, are handed back untouched, as WorkerDispatchesByStateInArrivalOrder shows.
        installer->SetState(STATE_INSTALL_IN_PROGRESS);
        return installer;
    }

    void GateTheRunner(bool result = true)
    {
        // This replaces the recording runner of StandIns. Commands sent through it are neither
        // logged in tools.Commands() nor run by the shell, and the install sees the result passed
        // in.
        SetPrivilegedRunner([this, result](const std::string&) {
            gate.Arrive();
            return result;
        });
    }

    InstallTest::StandIns tools;
    Gate gate;
};

// A fresh instance has both queues empty. A null Push returns false and writes nothing to the log.
TEST_F(InstallThreadTest, EmptyQueuesAndNullCommands)
{
    InstallThread* thread = InstallThread::GetInstance();
    EXPECT_EQ(InstallThread::GetInstance(), thread);
    EXPECT_FALSE(thread->HasFinished());
    EXPECT_EQ(thread->PopFinished(), nullptr);
    TestSupport::LogCapture log;
    EXPECT_FALSE(thread->Push(nullptr));
    EXPECT_TRUE(log.Lines().empty()) << "a null command is refused silently";
}

TEST_F(InstallThreadTest, BothQueuesHold128Entries)
{
    GateTheRunner();
    std::unique_ptr<Installer> busy = GatedInstall("busy.pkg");
    InstallThread* thread = InstallThread::GetInstance();
    ASSERT_TRUE(thread->Push(busy.get()));
    // The worker is now held inside the first command and takes nothing else.
    ASSERT_TRUE(gate.WaitForArrivals(1));

    // Makes 129 commands, one more than the queue holds. They are left in
    // STATE_INSTALLER_AVAILABLE so the worker later hands them back at once without calling any
    // runner.
    std::vector<Installer> waiting(InstallThread::QueueCapacity + 1);
    for (size_t i = 0; i < waiting.size(); ++i)
    {
        waiting[i].SetDownload("http://h/" + std::to_string(i), tools.scratch / ("waiting-" + std::to_string(i)));
        waiting[i].SetState(STATE_INSTALLER_AVAILABLE);
    }
    {
        TestSupport::LogCapture log;
        for (size_t i = 0; i < InstallThread::QueueCapacity; ++i)
            ASSERT_TRUE(thread->Push(&waiting[i])) << i;
        EXPECT_TRUE(log.Lines().empty());
        // The worker is still held on busy, so the 128 pushes above fill the pending queue and the
        // 129th is refused with a log line.
        EXPECT_FALSE(thread->Push(&waiting.back()));
        EXPECT_TRUE(log.Contains("Installer command for " + waiting.back().GetInstallerPath() +
                                 " failed to be pushed in the queue."));
    }

    // Let the worker run through the 128 commands without taking any result back, then hold
    // it again on a last command: the finished queue is full after 128 results.
    Gate second;
    // Only later privileged runs use this runner. The busy command is already inside the first
    // lambda and still waits on gate.
    SetPrivilegedRunner([&second](const std::string&) {
        second.Arrive();
        return true;
    });
    std::unique_ptr<Installer> last = GatedInstall("last.pkg");
    gate.Open();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Push keeps failing until the worker has taken a command from the full pending queue, so it
    // is retried until it succeeds or 30 s pass.
    while (!thread->Push(last.get()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reaching second means the worker finished busy and all 128 waiting commands. Only 128
    // results fit: busy plus waiting[0] through waiting[126]. waiting[127] is dropped.
    const bool held = second.WaitForArrivals(1);
    std::vector<Installer*> done;
    // The queue is drained while the worker is still held, so no new result can slip in during the
    // count.
    while (Installer* installer = thread->PopFinished())
        done.push_back(installer);
    // second is opened before any assertion. TearDown only opens gate, so a failed assertion here
    // would otherwise leave the worker stuck and the shutdown hanging.
    second.Open();
    ASSERT_TRUE(held);
    ASSERT_EQ(done.size(), InstallThread::QueueCapacity);
    EXPECT_EQ(done[0], busy.get());
    for (size_t i = 1; i < done.size(); ++i)
        EXPECT_EQ(done[i], &waiting[i - 1]) << i;
    // waiting[127] found the finished queue full and was not handed back.
    std::vector<Installer*> after = Collect(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], last.get());
    EXPECT_EQ(last->GetState(), STATE_INSTALL_COMPLETE);
    // After last comes back, both queues are empty.
    EXPECT_FALSE(thread->HasFinished());
}

TEST_F(InstallThreadTest, WorkerDispatchesByStateInArrivalOrder)
{
    const std::string archive = tools.scratch / "dl/data.zip";
    WriteFile(archive, BuildZip({{"data.txt", "data"}}));
    const std::string script = tools.scratch / "uninstall.sh";
    // The uninstaller script leaves a marker file, so the test can see that the uninstall really
    // ran.
    WriteFile(script, "touch \"" + tools.scratch / "uninstalled" + "\"\n");

    struct Case
    {
        const char* name;
        UpdateState before;
        UpdateState expected;
    };
    // Only the two in-progress states lead to work. Every other state must come back unchanged,
    // and in push order.
    const Case cases[] = {
        {"install", STATE_INSTALL_IN_PROGRESS, STATE_INSTALL_COMPLETE},
        {"untouched: installer available", STATE_INSTALLER_AVAILABLE, STATE_INSTALLER_AVAILABLE},
        {"uninstall", STATE_UNINSTALL_IN_PROGRESS, STATE_UNINSTALL_COMPLETE},
        {"untouched: installer start", STATE_INSTALLER_START, STATE_INSTALLER_START},
        {"untouched: error", STATE_ERROR, STATE_ERROR},
        {"untouched: install complete", STATE_INSTALL_COMPLETE, STATE_INSTALL_COMPLETE},
    };
    std::vector<Installer> installers(std::size(cases));
    InstallThread* thread = InstallThread::GetInstance();
    for (size_t i = 0; i < installers.size(); ++i)
    {
        // Setup's initial state is overwritten just below. All six records share one archive and
        // one uninstaller.
        installers[i].Setup("SKU" + std::to_string(i), "soft", "http://h/data.zip", archive, script,
                            STATE_UNKNOWN, "1.0", "2.0");
        // Empty arguments make the confirm file describe the installer path, with size and MD5
        // worked out from the archive.
        installers[i].WriteConfirmFile("", "", "");
        installers[i].SetState(cases[i].before);
        ASSERT_TRUE(thread->Push(&installers[i]));
    }
    std::vector<Installer*> done = Collect(installers.size());
    ASSERT_EQ(done.size(), installers.size());
    for (size_t i = 0; i < installers.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(done[i], &installers[i]);
        EXPECT_EQ(installers[i].GetState(), cases[i].expected) << UpdateStateName(installers[i].GetState());
    }
    // The zip install unpacks next to the archive, in the same dl folder.
    EXPECT_EQ(ReadFile(tools.scratch / "dl/data.txt"), "data");
    EXPECT_TRUE(fs::exists(tools.scratch / "uninstalled"));
    // The zip install did not use the privileged runner. The only recorded command is the
    // uninstaller's.
    EXPECT_EQ(tools.Commands().size(), 1u) << "only the uninstall ran as root";
}

TEST_F(InstallThreadTest, WorkerSurvivesAnyErrorRaisedByACommand)
{
    struct Case
    {
        const char* name;
        std::function<bool(const std::string&)> runner;
        UpdateState before;
    };
    // This covers a std::exception and a thrown int during an install, and a std::exception during
    // an uninstall. In every case the worker must keep running.
    const Case cases[] = {
        {"std::exception during install", [](const std::string&) -> bool { throw std::runtime_error("channel lost"); },
         STATE_INSTALL_IN_PROGRESS},
        {"other exception during install", [](const std::string&) -> bool { throw 42; }, STATE_INSTALL_IN_PROGRESS},
        {"std::exception during uninstall",
         [](const std::string&) -> bool { throw std::logic_error("helper confused"); }, STATE_UNINSTALL_IN_PROGRESS},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case installs a runner that throws, so the failing command's privileged run raises
        // right away.
        SetPrivilegedRunner(c.runner);
        std::unique_ptr<Installer> failing = GatedInstall("failing.pkg");
        failing->SetState(c.before);
        // A command behind the failing one still runs.
        const std::string archive = tools.scratch / "next/next.zip";
        // The zip install of next does not use the privileged runner, so it can complete even
        // though that runner throws.
        WriteFile(archive, BuildZip({{"next.txt", "next"}}));
        Installer next;
        next.SetDownload("http://h/next.zip", archive);
        next.SetState(STATE_INSTALL_IN_PROGRESS);

        TestSupport::LogCapture log;
        InstallThread* thread = InstallThread::GetInstance();
        ASSERT_TRUE(thread->Push(failing.get()));
        ASSERT_TRUE(thread->Push(&next));
        std::vector<Installer*> done = Collect(2);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[0], failing.get());
        EXPECT_EQ(failing->GetState(), STATE_ERROR);
        // The same "Install command for" message is expected in the uninstall case too.
        EXPECT_TRUE(log.Contains("Install command for " + failing->GetInstallerPath() + " failed"));
        EXPECT_EQ(next.GetState(), STATE_INSTALL_COMPLETE);
        EXPECT_EQ(ReadFile(tools.scratch / "next/next.txt"), "next");
        // Removing the folder stops the next iteration from finding the file this one extracted.
        fs::remove_all(tools.scratch / "next");
    }
}

TEST_F(InstallThreadTest, ShutdownWhileIdle)
{
    {
        TestSupport::LogCapture log({"install"});
        InstallThread::GetInstance();
        // Give the worker the chance to start and reach its idle sleep before the stop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls up to 10 s for the worker's start message, so the stop lands while the worker
        // sleeps idle rather than during start-up.
        while (!log.Contains("Start install thread") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(log.Contains("Start install thread"));
        InstallThread::DestroyInstance();
        // After DestroyInstance, no instance exists until GetInstance creates a new one.
        EXPECT_FALSE(InstallThread::HasInstance());
    }
    // Stopping right after creation, before the worker has looked at its queue, ends it too.
    InstallThread::GetInstance();
    // The stop comes straight after creation, before the worker has necessarily looked at its
    // queue.
    InstallThread::DestroyInstance();

    // A new instance after a shutdown works like the first.
    const std::string archive = tools.scratch / "dl/p.zip";
    WriteFile(archive, BuildZip({{"p.txt", "p"}}));
    Installer installer;
    installer.SetDownload("http://h/p.zip", archive);
    installer.SetState(STATE_INSTALL_IN_PROGRESS);
    // GetInstance creates a fresh worker here, and it must process a command normally.
    ASSERT_TRUE(InstallThread::GetInstance()->Push(&installer));
    ASSERT_EQ(Collect(1).size(), 1u);
    EXPECT_EQ(installer.GetState(), STATE_INSTALL_COMPLETE);
}

TEST_F(InstallThreadTest, ShutdownWaitsForTheRunningCommandAndDropsTheRest)
{
    GateTheRunner();
    std::unique_ptr<Installer> running = GatedInstall("running.pkg");
    const std::string archive = tools.scratch / "dl/queued.zip";
    WriteFile(archive, BuildZip({{"queued.txt", "q"}}));
    Installer queued;
    queued.SetDownload("http://h/queued.zip", archive);
    queued.SetState(STATE_INSTALL_IN_PROGRESS);

    InstallThread* thread = InstallThread::GetInstance();
    ASSERT_TRUE(thread->Push(running.get()));
    // The running command is held in its privileged run before queued is pushed, so queued surely
    // waits in the pending queue.
    ASSERT_TRUE(gate.WaitForArrivals(1));
    ASSERT_TRUE(thread->Push(&queued));

    // DestroyInstance blocks until the running command ends, so it is called on another thread.
    std::future<void> shutdown = std::async(std::launch::async, [] { InstallThread::DestroyInstance(); });
    // While the command runs, the shutdown cannot end.
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
    EXPECT_EQ(running->GetState(), STATE_INSTALL_IN_PROGRESS);

    // Opening the gate lets the runner return true, so running completes and the shutdown can
    // finish.
    gate.Open();
    shutdown.get();
    EXPECT_EQ(running->GetState(), STATE_INSTALL_COMPLETE);
    // queued was never taken from the pending queue, so its state and files are unchanged.
    EXPECT_EQ(queued.GetState(), STATE_INSTALL_IN_PROGRESS) << "commands still queued are not processed";
    EXPECT_FALSE(fs::exists(tools.scratch / "dl/queued.txt"));
}
} // namespace
