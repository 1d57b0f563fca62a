/*
 * Tests CSingleton: concurrent first use builds one instance, DestroyInstance deletes once and
 * allows a new one, and instances alive at exit are deleted while the logger still works. The
 * counters are shared by the tests and reset at the start of each.
 */
#include "CLog.h"
#include "CSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace
{
std::atomic<int> constructed{0};
std::atomic<int> destroyed{0};

// A singleton whose construction is slow enough for racing callers to overlap with it.
class SlowSingleton : public CSingleton<SlowSingleton>
{
public:
    SlowSingleton()
    {
        ++constructed;
        // The delay widens the window in which racing callers overlap construction.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~SlowSingleton() override { ++destroyed; }
};
} // namespace

TEST(CSingleton, ManyThreadsCreateExactlyOneInstance)
{
    constexpr int kThreads = 16;
    constructed = 0;
    destroyed = 0;
    SlowSingleton::DestroyInstance();
    EXPECT_FALSE(SlowSingleton::HasInstance());

    std::mutex m;
    std::condition_variable go;
    bool started = false;
    std::vector<SlowSingleton*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    // Every thread waits for started so their GetInstance calls begin together.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(m);
                go.wait(lock, [&] { return started; });
            }
            seen[i] = SlowSingleton::GetInstance();
        });
    {
        std::lock_guard<std::mutex> lock(m);
        started = true;
    }
    go.notify_all();
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(constructed.load(), 1);
    EXPECT_EQ(std::set<SlowSingleton*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(SlowSingleton::GetInstance(), seen[0]);
}

TEST(CSingleton, DestroyDeletesOnceAndNextUseCreatesAnew)
{
    constructed = 0;
    destroyed = 0;
    SlowSingleton::GetInstance();
    // The instance may remain from the previous test, so the count is read rather than assumed.
    const int before = constructed.load();
    SlowSingleton::DestroyInstance();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(SlowSingleton::HasInstance());
    SlowSingleton::DestroyInstance(); // nothing left to delete
    EXPECT_EQ(destroyed.load(), 1);
    SlowSingleton::GetInstance();
    EXPECT_EQ(constructed.load(), before + 1);
    EXPECT_TRUE(SlowSingleton::HasInstance());
    SlowSingleton::DestroyInstance();
}

namespace
{
// A singleton that uses the logger while it is built and when it is destroyed.
class LogsOnExit : public CSingleton<LogsOnExit>
{
public:
    LogsOnExit() { CLog::GetInstance()->Log("exit", LOG_ERROR, "hello"); }
    ~LogsOnExit() override { CLog::GetInstance()->Log("exit", LOG_ERROR, "goodbye from a singleton"); }
};
} // namespace

TEST(CSingletonDeathTest, InstancesAliveAtExitAreDeletedBeforeTheLoggerTheyUse)
{
    // A fresh process, so that the singleton is asked for before anything touched the logger.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit runs the process's exit cleanup; the destructor's line reaches stderr only if
    // LogsOnExit is deleted while the logger and its listener still exist, and the error level
    // clears the default warning threshold of "exit".
    EXPECT_EXIT(
        {
            LogsOnExit::GetInstance();
            CLog::GetInstance()->SetSecondOutput(true);
            CLog::GetInstance()->SetLineListener([](const std::string& line) { std::cerr << line; });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "goodbye from a singleton");
}
