#include "CLog.h"
#include "CTiming.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace
{
struct LogCapture
{
    std::vector<std::string> lines;
    LogCapture()
    {
        CLog::DestroyInstance();
        CLog::GetInstance()->SetSecondOutput(true);
        CLog::GetInstance()->SetLineListener([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { CLog::DestroyInstance(); }
};
} // namespace

TEST(CLog, OutputsOffMeansNothingEnabledAndNoThresholds)
{
    CLog::DestroyInstance();
    CLog* log = CLog::GetInstance();
    EXPECT_FALSE(log->IsEnabled("web", LOG_ASSERT));
    EXPECT_TRUE(log->Thresholds().empty());
    CLog::DestroyInstance();
}

TEST(CLog, NewCategoryGetsWarningThresholdAndLineFormat)
{
    LogCapture capture;
    CLog* log = CLog::GetInstance();
    log->Log("web", LOG_INFO, "dropped");
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_EQ(log->Thresholds().at("web"), LOG_WARNING);
    log->Log("a_category_longer_than_15", LOG_ERROR, "value ", 42);
    ASSERT_EQ(capture.lines.size(), 1u);
    const std::regex format(R"(\[LOG\] \d+ +\| 0x[0-9a-f]+ *\| a_category_longer_than_15 \| error  \| value 42\n)");
    EXPECT_TRUE(std::regex_match(capture.lines[0], format)) << capture.lines[0];
}

TEST(CTiming, LogsOnlyAtLevelsOneToThree)
{
    LogCapture capture;
    CLog::GetInstance()->SetThreshold("timing", LOG_DEBUG);
    {
        Korvane::CTiming silent("zero", 0, true);
        Korvane::CTiming silent4("four", 4, true);
    }
    EXPECT_TRUE(capture.lines.empty());
    {
        Korvane::CTiming timer("Complete Scan", 2, true);
    }
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find("| timing          | notice | Complete Scan : 0 ms"), std::string::npos)
        << capture.lines[0];
}
