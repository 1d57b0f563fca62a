/*
 * Tests the updater's command-line handling. A parameterised table drives ParseCommandLine through
 * its options, and direct checks cover quoting relaunch arguments, stripping quotes from the
 * executable path, the usage text and the stored process arguments. The AppRelaunch tests run
 * RelaunchIfRequested in a forked child against the record_argv program. That program writes each
 * argument it receives to the file named by RECORD_ARGV_FILE, so the parent can read back what was
 * executed.
 */
#include "CommandLine.h"
#include "Relaunch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace Korvane::Updater;

namespace
{
// One table row: the arguments, whether parsing should succeed, and the fields expected
// afterwards, which are checked even when parsing fails.
struct ParseCase
{
    const char* name;
    std::vector<std::string> arguments;
    bool ok;
    std::string sku;
    std::string server;
    std::string affinity;
    std::vector<std::string> relaunch;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppCommandLineParse : public ::testing::TestWithParam<ParseCase>
{
};
} // namespace

TEST_P(AppCommandLineParse, FollowsTheOptionStateMachine)
{
    const ParseCase& c = GetParam();
    CommandLine parsed;
    EXPECT_EQ(ParseCommandLine(c.arguments, parsed), c.ok);
    EXPECT_EQ(parsed.sku, c.sku);
    EXPECT_EQ(parsed.server, c.server);
    EXPECT_EQ(parsed.affinity, c.affinity);
    EXPECT_EQ(parsed.relaunchArguments, c.relaunch);
}

// The rows show the rules. --product-sku needs a non-empty value, and an option given as the last
// argument fails. The next argument is always taken as the value, even if it looks like an option.
// Unknown arguments are skipped and repeated options keep the last value. Everything after the
// first -- is quoted into relaunch arguments without being parsed, and fields parsed before a
// failure stay set.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppCommandLineParse,
    ::testing::Values(
        ParseCase{"NoArguments", {}, false, "", "", "", {}},
        ParseCase{"SkuOptionLast", {"--product-sku"}, false, "", "", "", {}},
        ParseCase{"EmptySku", {"--product-sku", ""}, false, "", "", "", {}},
        ParseCase{"ServerValueMissing", {"--product-sku", "A", "--server"}, false, "A", "", "", {}},
        ParseCase{"AffinityValueMissing", {"--product-sku", "A", "--affinity"}, false, "A", "", "", {}},
        ParseCase{"OnlyServer", {"--server", "http://s"}, false, "", "http://s", "", {}},
        ParseCase{"OptionNamesAreCaseSensitive", {"--PRODUCT-SKU", "A"}, false, "", "", "", {}},
        ParseCase{"NoEqualsForm", {"--product-sku=A"}, false, "", "", "", {}},
        ParseCase{"RelaunchWithoutSku", {"--", "--product-sku", "A"}, false, "", "", "", {"\"--product-sku\"", "\"A\""}},
        ParseCase{"AllOptions",
                  {"--product-sku", "P1", "--server", "http://127.0.0.1:9", "--affinity", "beta"},
                  true, "P1", "http://127.0.0.1:9", "beta", {}},
        ParseCase{"UnknownArgumentsSkipped", {"-x", "--product-sku", "A"}, true, "A", "", "", {}},
        ParseCase{"ValueTakenWhateverItIs", {"--product-sku", "A", "--server", "--affinity"}, true, "A", "--affinity", "", {}},
        ParseCase{"ParsingGoesOnAfterAValue",
                  {"--product-sku", "A", "--server", "--affinity", "B"}, true, "A", "--affinity", "", {}},
        ParseCase{"SkuMayLookLikeAnOption", {"--product-sku", "--server"}, true, "--server", "", "", {}},
        ParseCase{"LastValueWins",
                  {"--product-sku", "A", "--affinity", "x", "--product-sku", "B", "--affinity", "y"},
                  true, "B", "", "y", {}},
        ParseCase{"EmptyServerAndAffinityAccepted", {"--server", "", "--affinity", "", "--product-sku", "A"},
                  true, "A", "", "", {}},
        ParseCase{"DashesWithNothingBehind", {"--product-sku", "A", "--"}, true, "A", "", "", {}},
        ParseCase{"RelaunchArgumentsQuoted", {"--product-sku", "A", "--", "/p/App", "arg"},
                  true, "A", "", "", {"\"/p/App\"", "\"arg\""}},
        ParseCase{"EverythingAfterTheFirstDashesIsRelaunch",
                  {"--product-sku", "A", "--", "/p/App", "--", "--product-sku", "B", "", "\"q\""},
                  true, "A", "", "", {"\"/p/App\"", "\"--\"", "\"--product-sku\"", "\"B\"", "\"\"", "\"q\""}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(AppCommandLine, QuotesRelaunchArgumentsOnce)
{
    // Quoting adds a double quote at each end that lacks one. A fully quoted argument is unchanged
    // and a lone quote counts as both ends. Inner quotes and non-ASCII bytes pass through
    // untouched.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"/Application/Korvane/My Product.app", "\"/Application/Korvane/My Product.app\""},
        {"\"abc\"", "\"abc\""},
        {"\"abc", "\"abc\""},
        {"abc\"", "\"abc\""},
        {"\"", "\""},
        {"a\"b", "\"a\"b\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuoteRelaunchArgument(c.first), c.second) << c.first;
}

TEST(AppCommandLine, ExecutablePathDropsOneQuoteAtEachEnd)
{
    // One quote is removed from each end where present, so "\"a\"\"" gives a" and a lone quote
    // gives an empty path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"/p/App\"", "/p/App"}, {"\"\"", ""},      {"\"", ""},           {"/p/App", "/p/App"},
        {"\"a\"\"", "a\""},       {"\"\"a\"", "\"a"}, {"\"/p/My App\"", "/p/My App"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelaunchExecutablePath(c.first), c.second) << c.first;
}

TEST(AppCommandLine, UsageIsTheTwoDocumentedLines)
{
    std::ostringstream out;
    WriteUsage(out);
    EXPECT_EQ(out.str(),
              "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
              "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Korvane/My Product.app\" "
              "myarg1 myarg2\n");
}

TEST(AppCommandLine, ProcessArgumentsSkipTheProgramName)
{
    // argv[0] is left out and the empty last argument is kept.
    const char* argv[] = {"updater", "--product-sku", "A", "--", ""};
    SetProcessArguments(5, argv);
    EXPECT_EQ(ProcessArguments(), (std::vector<std::string>{"--product-sku", "A", "--", ""}));
    SetProcessArguments(1, argv);
    EXPECT_TRUE(ProcessArguments().empty());
    // A zero count with a null argv must also give an empty list.
    SetProcessArguments(0, nullptr);
    EXPECT_TRUE(ProcessArguments().empty());
}

namespace
{
// Runs RelaunchIfRequested in a child process; a child in which it returns exits with 42.
int RelaunchInChild(bool requested, const std::vector<std::string>& arguments, const std::string& recordFile)
{
    // Forking means a successful exec replaces only the child, while the parent learns the outcome
    // from its exit status.
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Set in the child only, so the recorder it may exec sees it.
        setenv("RECORD_ARGV_FILE", recordFile.c_str(), 1);
        RelaunchIfRequested(requested, arguments);
        // _exit skips atexit handlers and gtest teardown in the copied test process; status 42
        // means RelaunchIfRequested returned.
        _exit(42);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Returns -1 when the child did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class AppRelaunch : public ::testing::Test
{
protected:
    AppRelaunch()
    {
        // mkdtemp fills in the XXXXXX in place and returns the buffer, so folder copies the name
        // before pattern goes out of scope.
        char pattern[] = "/tmp/relaunch-test-XXXXXX";
        folder = mkdtemp(pattern);
        recordFile = folder + "/argv.txt";
    }
    ~AppRelaunch() override
    {
        std::remove(recordFile.c_str());
        rmdir(folder.c_str());
    }

    const std::string recorder = TEST_BINARY_DIR "/tests/record_argv";
    std::string folder;
    std::string recordFile;
};
} // namespace

TEST_F(AppRelaunch, ExecsTheUnquotedPathWithTheQuotedArguments)
{
    // The expected lines show that the executable is found after its quotes are removed, while
    // every argument, argv[0] included, reaches the new program still quoted.
    const std::vector<std::string> arguments = {QuoteRelaunchArgument(recorder), QuoteRelaunchArgument("x y"),
                                                QuoteRelaunchArgument(""), QuoteRelaunchArgument("\"kept\"")};
    EXPECT_EQ(RelaunchInChild(true, arguments, recordFile), 0);
    EXPECT_EQ(ReadLines(recordFile),
              (std::vector<std::string>{"\"" + recorder + "\"", "\"x y\"", "\"\"", "\"kept\""}));
}

TEST_F(AppRelaunch, ReturnsWhenNotRequestedOrNothingToRun)
{
    // Both when the relaunch is not requested and when it is requested with no arguments,
    // RelaunchIfRequested returns and nothing is recorded.
    EXPECT_EQ(RelaunchInChild(false, {QuoteRelaunchArgument(recorder)}, recordFile), 42);
    EXPECT_EQ(RelaunchInChild(true, {}, recordFile), 42);
    EXPECT_TRUE(ReadLines(recordFile).empty());
}

TEST_F(AppRelaunch, FailedExecEndsWithStatusOne)
{
    // When exec fails, the child ends with status 1 instead of returning.
    EXPECT_EQ(RelaunchInChild(true, {QuoteRelaunchArgument(folder + "/missing"), "\"a\""}, recordFile), 1);
    // A path is not searched for: a bare program name is not found.
    EXPECT_EQ(RelaunchInChild(true, {QuoteRelaunchArgument("true")}, recordFile), 1);
    EXPECT_TRUE(ReadLines(recordFile).empty());
}
