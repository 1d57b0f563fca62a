/*
 * Exercises the CLog logger and the CTiming timer through their public calls: category thresholds,
 * the column layout of a formatted line, lazy streaming of message parts, console colouring, the
 * environment switch read at construction, and timer values and logging. Most tests start from a
 * fresh logger by destroying the singleton, so that thresholds and outputs set in one test do not
 * leak into the next. LogCapture turns the second output on and collects finished lines through
 * the line listener, and StdoutCapture swaps the buffer of std::cout to read console text. CTiming
 * is given an injected clock, so elapsed times are fixed numbers.
 */
#include "CLog.h"
#include "CTiming.h"
#include "ScopedEnv.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Prefixes expected on console lines: warning lines start with kYellow, error lines with kRed, and
// every console line, coloured or not, ends with kReset.
const std::string kYellow = "\x1b[1;33m";
const std::string kRed = "\x1b[1;31m";
const std::string kReset = "\x1b[0m";

// A fresh logger whose finished lines are collected through the line listener.
struct LogCapture
{
    std::vector<std::string> lines;
    // With both outputs off nothing is enabled, so the second output is switched on for lines to
    // reach the listener; destroying first gives a logger with no thresholds set.
    LogCapture()
    {
        CLog::DestroyInstance();
        CLog::GetInstance()->SetSecondOutput(true);
        CLog::GetInstance()->SetLineListener([this](const std::string& l) { lines.push_back(l); });
    }
    // Destroying the logger drops the listener, whose lambda captures this, before the vector it
    // appends to goes away.
    ~LogCapture() { CLog::DestroyInstance(); }
};

// Redirects std::cout into a string while alive.
struct StdoutCapture
{
    std::ostringstream stream;
    std::streambuf* previous;
    // The old buffer is kept and put back by the destructor, so nested captures must end in
    // reverse order of creation.
    StdoutCapture() : previous(std::cout.rdbuf(stream.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(previous); }
    std::string Text() const { return stream.str(); }
};

using TestSupport::ScopedEnv;

// The calling thread's id printed as a pointer, the "0x..." text the second column of a log line
// is expected to begin with.
std::string ThisThreadAsPointer()
{
    std::ostringstream s;
    s << reinterpret_cast<const void*>(static_cast<uintptr_t>(pthread_self()));
    return s.str();
}
} // namespace

// With the variable unset and neither output on, no level is enabled for any category, and a
// lookup records no threshold.
TEST(CLog, BothOutputsOffEnablesNothingAndRecordsNoCategory)
{
    CLog::DestroyInstance();
    ScopedEnv env("KORVANE_UPDATER_LOG", nullptr);
    CLog* log = CLog::GetInstance();
    for (int level = LOG_DEBUG; level <= LOG_ASSERT; ++level)
        EXPECT_FALSE(log->IsEnabled("web", level)) << level;
    EXPECT_TRUE(log->Thresholds().empty());
    CLog::DestroyInstance();
}

TEST(CLog, NewCategoryGetsWarningThresholdOnFirstUse)
{
    LogCapture capture;
    CLog* log = CLog::GetInstance();
    // Indexing by level needs LOG_DEBUG to be 0 and the seven levels to be consecutive; a new
    // category gets LOG_WARNING, so the first three levels are off and the last four on.
    const bool expected[] = {false, false, false, true, true, true, true};
    for (int level = LOG_DEBUG; level <= LOG_ASSERT; ++level)
    {
        // A separate category per level makes every lookup a first use.
        const std::string category = "fresh" + std::to_string(level);
        EXPECT_EQ(log->IsEnabled(category.c_str(), level), expected[level]) << level;
        EXPECT_EQ(log->Thresholds().at(category), LOG_WARNING);
    }
    // A threshold once set is kept: the category stays at warning after many lookups.
    log->IsEnabled("fresh0", LOG_ASSERT);
    EXPECT_EQ(log->Thresholds().at("fresh0"), LOG_WARNING);

    // An explicit threshold replaces the default, so debug becomes enabled.
    log->SetThreshold("chatty", LOG_DEBUG);
    EXPECT_TRUE(log->IsEnabled("chatty", LOG_DEBUG));
}

TEST(CLog, LineFormat)
{
    struct Case
    {
        const char* category;
        int level;
        std::string message;
        std::string expectedTail; // category, level and message columns
    };
    // Each tail pads the category to 15 characters and the level to 6, e.g. "web" plus 12 spaces
    // and "error" plus one; a longer category is written whole and pushes the later columns right.
    const Case cases[] = {
        {"web", LOG_WARNING, "plain", "web             | warning | plain\n"},
        {"timing", LOG_ERROR, "x", "timing          | error  | x\n"},
        {"update_manager", LOG_EXCEPT, "", "update_manager  | except | \n"},
        {"a_category_longer_than_15", LOG_ASSERT, "m", "a_category_longer_than_15 | assert | m\n"},
    };
    LogCapture capture;
    CLog* log = CLog::GetInstance();
    const std::string thread = ThisThreadAsPointer();
    // The groups capture the first column (digits then padding) and the thread column (hex then
    // padding); whatever follows the whole match must equal the tail exactly.
    const std::regex head(R"(\[LOG\] (\d+ *) \| (0x[0-9a-f]+ *) \| )");
    for (const Case& c : cases)
    {
        std::ostringstream message;
        message << c.message;
        const std::string line = log->FormatLine(c.category, c.level, message);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, head)) << line;
        EXPECT_EQ(m.position(0), 0);
        // Columns are at least 6 and 5 characters wide, padded on the right.
        EXPECT_GE(m[1].length(), 6) << line;
        EXPECT_GE(m[2].length(), 5) << line;
        EXPECT_EQ(m[2].str().substr(0, thread.size()), thread);
        EXPECT_EQ(line.substr(m.length(0)), c.expectedTail);
    }
}

TEST(CLog, ShortColumnsArePaddedToTheirWidths)
{
    LogCapture capture;
    std::ostringstream message;
    message << "m";
    // "c" is padded with 14 spaces to 15 and "info" with 2 to 6, and the thread column needs "0x"
    // plus at least three characters to reach 5.
    const std::string line = CLog::GetInstance()->FormatLine("c", LOG_INFO, message);
    // "[LOG] " + at least 6 + " | " + at least 5 + " | " + 15 + " | " + 6 + " | m\n"
    const std::regex layout(R"(\[LOG\] [0-9 ]{6,} \| 0x[0-9a-f ]{3,} \| c {14} \| info   \| m\n)");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

TEST(CLog, MessagePartsUseStandardStreamFormatting)
{
    LogCapture capture;
    // Parts are streamed one after another with no separator added; the double prints with six
    // significant digits, so 3.14159265 becomes 3.14159.
    CLog::GetInstance()->Log("web", LOG_ERROR, "text ", 42, " ", -7L, " ", 3.14159265, " ", std::string("s"), ' ', 1u);
    ASSERT_EQ(capture.lines.size(), 1u);
    const std::string& line = capture.lines[0];
    // The last "| " starts the message column, which holds because these messages contain no "| ".
    EXPECT_EQ(line.substr(line.rfind("| ") + 2), "text 42 -7 3.14159 s 1\n");
}

namespace
{
// A message part that records when it is converted to text.
struct Probe
{
};
// Counts each streaming of a Probe; zero after disabled calls shows their parts were never
// converted.
int probeConversions = 0;
std::ostream& operator<<(std::ostream& o, const Probe&)
{
    ++probeConversions;
    return o << "probe";
}
} // namespace

TEST(CLog, DisabledMessageIsNeitherFormattedNorWritten)
{
    LogCapture capture;
    probeConversions = 0;
    // "web" gets the warning threshold on first use, so debug and info are below it; the warning
    // call below streams the Probe exactly once.
    CLog::GetInstance()->Log("web", LOG_DEBUG, "never ", Probe());
    CLog::GetInstance()->Log("web", LOG_INFO, "never ", Probe());
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_EQ(probeConversions, 0);
    CLog::GetInstance()->Log("web", LOG_WARNING, Probe());
    EXPECT_EQ(probeConversions, 1);
    ASSERT_EQ(capture.lines.size(), 1u);
}

TEST(CLog, ConsoleColoursByLevel)
{
    struct Case
    {
        int level;
        std::string prefix;
    };
    // Only warning and error are coloured; the other levels have an empty prefix but still end
    // with kReset.
    const Case cases[] = {
        {LOG_DEBUG, ""},  {LOG_INFO, ""},    {LOG_NOTICE, ""}, {LOG_WARNING, kYellow},
        {LOG_ERROR, kRed}, {LOG_EXCEPT, ""}, {LOG_ASSERT, ""},
    };
    // No LogCapture here: console output alone enables levels, and lowering the threshold to debug
    // lets every level through.
    CLog::DestroyInstance();
    CLog* log = CLog::GetInstance();
    log->SetConsoleOutput(true);
    log->SetThreshold("colour", LOG_DEBUG);
    for (const Case& c : cases)
    {
        StdoutCapture out;
        log->Log("colour", c.level, "message");
        const std::string text = out.Text();
        const std::string expectedEnd = std::string("| ") + CLog::LevelName(c.level);
        ASSERT_GE(text.size(), c.prefix.size() + kReset.size()) << c.level;
        // 6 is the length of "[LOG] ", and 9 below is the length of " message\n".
        EXPECT_EQ(text.substr(0, c.prefix.size() + 6), c.prefix + "[LOG] ") << c.level;
        EXPECT_EQ(text.substr(text.size() - kReset.size() - 9), " message\n" + kReset) << c.level;
        EXPECT_NE(text.find(expectedEnd), std::string::npos) << c.level;
    }
    CLog::DestroyInstance();
}

TEST(CLog, FirstInfoOfNewCategoryDroppedThenErrorWrittenInRed)
{
    CLog::DestroyInstance();
    // No threshold is set, so the info line fixes "newcat" at warning and is dropped, while the
    // error line is then written.
    CLog* log = CLog::GetInstance();
    log->SetConsoleOutput(true);
    StdoutCapture out;
    log->Log("newcat", LOG_INFO, "dropped");
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(log->Thresholds().at("newcat"), LOG_WARNING);
    log->Log("newcat", LOG_ERROR, "boom");
    const std::string text = out.Text();
    // rfind with position 0 is a prefix check.
    EXPECT_EQ(text.rfind(kRed + "[LOG] ", 0), 0u) << text;
    EXPECT_NE(text.find("| newcat          | error  | boom\n" + kReset), std::string::npos) << text;
    CLog::DestroyInstance();
}

TEST(CLog, ConsoleAndListenerBothReceiveTheLine)
{
    LogCapture capture;
    CLog::GetInstance()->SetConsoleOutput(true);
    StdoutCapture out;
    CLog::GetInstance()->Log("web", LOG_ERROR, "both");
    ASSERT_EQ(capture.lines.size(), 1u);
    // Both outputs receive the same formatted line; the console wraps it in the colour prefix and
    // reset.
    EXPECT_EQ(out.Text(), kRed + capture.lines[0] + kReset);
}

TEST(CLog, EnvironmentSwitchesConsoleOnAtConstruction)
{
    struct Case
    {
        const char* value;
        bool console;
    };
    // Unset or empty leaves the console off; each non-empty value tried turns it on.
    const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases)
    {
        ScopedEnv env("KORVANE_UPDATER_LOG", c.value);
        // The variable is read when the logger is constructed, so destroying after setting it
        // makes the next GetInstance see the new value.
        CLog::DestroyInstance();
        StdoutCapture out;
        CLog::GetInstance()->Log("web", LOG_ERROR, "visible?");
        EXPECT_EQ(out.Text().find("visible?") != std::string::npos, c.console) << (c.value ? c.value : "(unset)");
        CLog::DestroyInstance();
    }
}

TEST(CLog, ConstructionClearsStdoutErrorState)
{
    CLog::DestroyInstance();
    // The failbit set before construction must be cleared by the constructor.
    std::cout.setstate(std::ios::failbit);
    CLog::GetInstance();
    EXPECT_TRUE(std::cout.good());
    CLog::DestroyInstance();
}

namespace
{
// Time returned to CTiming, in microseconds as ElapsedAndUnit shows.
int64_t fakeNow = 0;
int64_t FakeClock() { return fakeNow; }
} // namespace

TEST(CTiming, ElapsedAndUnit)
{
    struct Case
    {
        bool milliseconds;
        int64_t micros;
        int64_t expected;
        const char* unit;
    };
    // Millisecond timers truncate: 1999 micros gives 1 ms and 999 gives 0; microsecond timers
    // report the raw difference.
    const Case cases[] = {
        {false, 1999, 1999, "micros"}, {true, 1999, 1, "ms"}, {true, 2000, 2, "ms"},
        {true, 999, 0, "ms"},          {false, 0, 0, "micros"},
    };
    for (const Case& c : cases)
    {
        fakeNow = 1000000;
        // The start time is read from the clock here; level 0 keeps the destructor from logging.
        Korvane::CTiming timer("t", 0, c.milliseconds, &FakeClock);
        fakeNow += c.micros;
        EXPECT_EQ(timer.Elapsed(), c.expected) << c.micros;
        EXPECT_STREQ(timer.Unit(), c.unit);
    }
}

TEST(CTiming, DestructorLogsOnlyAtLevelsOneToThree)
{
    struct Case
    {
        int level;
        bool logged;
    };
    // Only levels 1 to 3 log, and the timer level becomes the line's level column.
    const Case cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {5, false}};
    LogCapture capture;
    // Lowering "timing" to debug makes whether a line appears depend only on the timer level.
    CLog::GetInstance()->SetThreshold("timing", LOG_DEBUG);
    for (const Case& c : cases)
    {
        capture.lines.clear();
        fakeNow = 5000;
        {
            Korvane::CTiming timer("Complete Scan", c.level, true, &FakeClock);
            // Advancing before the scope ends makes the destructor measure 1999 micros, logged as
            // "1 ms".
            fakeNow += 1999;
        }
        ASSERT_EQ(capture.lines.size(), c.logged ? 1u : 0u) << c.level;
        if (c.logged)
        {
            const std::string& line = capture.lines[0];
            EXPECT_NE(line.find("| timing          | " + std::string(CLog::LevelName(c.level))), std::string::npos)
                << line;
            EXPECT_EQ(line.substr(line.rfind("| ") + 2), "Complete Scan : 1 ms\n") << line;
        }
    }
}

TEST(CTiming, MicrosecondTimerReportsRawCount)
{
    LogCapture capture;
    CLog::GetInstance()->SetThreshold("timing", LOG_DEBUG);
    fakeNow = 10;
    {
        Korvane::CTiming timer("Download http://x/y", 2, false, &FakeClock);
        // 1534 - 10 = 1524 micros, reported unconverted because the timer is not in milliseconds.
        fakeNow = 1534;
    }
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].substr(capture.lines[0].rfind("| ") + 2), "Download http://x/y : 1524 micros\n");
}
