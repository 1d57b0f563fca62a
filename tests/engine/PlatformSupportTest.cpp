// The operating-system version from the system version list and the platform check.
#include "EngineTestSupport.h"
#include "OsVersion.h"
#include "PlatformSupport.h"
#include "TestHttpServer.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace EngineTest;
namespace UM = Korvane::UpdateManager;

namespace
{
class PlatformSupport : public ::testing::Test
{
protected:
    // Each test points the platform layer at a version list it writes into scratch and may install
    // a machine-name provider; the destructor undoes both so that later tests in the same process
    // see the system's own values again.
    ~PlatformSupport() override
    {
        UM::SetMachineNameProvider(nullptr);
        Korvane::Platform::SetSystemVersionPlistPath("");
    }

    // Wraps the given key/value entries in a property-list document, writes it to the same scratch
    // file on every call and points the version query at it, so each call replaces the previous
    // list.
    void UseVersionList(const std::string& dictionary)
    {
        const std::string path = scratch / "SystemVersion.plist";
        WriteFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictionary +
                            "</dict>\n</plist>\n");
        Korvane::Platform::SetSystemVersionPlistPath(path);
    }

    TestSupport::ScratchDir scratch;
};
} // namespace

TEST_F(PlatformSupport, OsVersionIsReadFromTheSystemVersionListAsThreeNumbers)
{
    Korvane::Platform::OperatingSystemVersion unused;
    // Before the fixture has written any list, the query is expected to report failure on the test
    // machine.
    EXPECT_FALSE(Korvane::Platform::QueryOperatingSystemVersion(unused));

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.15.7", "10.15.7"}, {"10.15", "10.15.0"}, {"11", "11.0.0"}, {"11.2.3.4", "11.2.3"},
        {"beta", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        UseVersionList("<key>ProductName</key>\n<string>Mac OS X</string>\n<key>ProductVersion</key>\n<string>" +
                       c.first + "</string>\n");
        EXPECT_EQ(UM::GetOSVersion(), c.second);
    }

    // A path with no file behind it yields an empty version instead of an exception.
    Korvane::Platform::SetSystemVersionPlistPath(scratch / "absent.plist");
    EXPECT_EQ(UM::GetOSVersion(), "");
}

TEST_F(PlatformSupport, OsVersionOfAListWithoutAVersionStringRaises)
{
    // An integer where a string is expected raises std::invalid_argument, while a missing key (the
    // list at 156) raises std::out_of_range, each with its own message.
    UseVersionList("<key>ProductVersion</key>\n<integer>10</integer>\n");
    try
    {
        UM::GetOSVersion();
        FAIL() << "no error for a version that is not a string";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "ProductVersion is not a string");
    }

    UseVersionList("<key>ProductName</key>\n<string>Mac OS X</string>\n");
    try
    {
        UM::GetOSVersion();
        FAIL() << "no error for a missing version";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "ProductVersion not found");
    }

    // The platform check does not let the error through: the version counts as unknown.
    UM::ProductInfo info;
    info.platformMinVersion = "99.0";
    // A minimum of 99.0 would reject any real version, so true here shows the exception was caught
    // and the version treated as unknown.
    EXPECT_TRUE(UM::IsPlatformSupported(info));
}

TEST_F(PlatformSupport, ReleaseLimitsAndTheSixtyFourBitRule)
{
    struct Case
    {
        std::string os; // "" : no version list
        std::string min;
        std::string max;
        bool only64;
        std::string machine;
        bool expected;
    };
    // A maximum with fewer parts covers that whole release ("10.15" admits 10.15.7 but not
    // 11.0.0), both limits are inclusive, and the 64-bit rule accepts only the exact machine name
    // "x86_64", so "arm64", an empty name and a trailing space all fail.
    const std::vector<Case> cases = {
        {"10.15.7", "", "10.15", false, "x86_64", true},
        {"11.0.0", "", "10.15", false, "x86_64", false},
        {"10.15.7", "", "10.15.7", false, "x86_64", true},
        {"10.15.8", "", "10.15.7", false, "x86_64", false},
        {"10.12.6", "10.13", "", false, "x86_64", false},
        {"10.13.0", "10.13", "", false, "x86_64", true},
        {"", "99.0", "1.0", false, "x86_64", true}, // unknown OS version is accepted
        {"10.14.1", "10.13", "10.15", true, "x86_64", true},
        {"10.14.1", "10.13", "10.15", true, "arm64", false},
        {"", "", "", true, "", false},
        {"", "", "", true, "x86_64 ", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.os + " min=" + c.min + " max=" + c.max + " machine=" + c.machine);
        if (c.os.empty())
            Korvane::Platform::SetSystemVersionPlistPath(scratch / "absent.plist");
        else
            UseVersionList("<key>ProductVersion</key>\n<string>" + c.os + "</string>\n");
        const std::string machine = c.machine;
        // The lambda captures its own copy of the case's machine name, because the provider is
        // still called after this loop iteration ends.
        UM::SetMachineNameProvider([machine] { return machine; });
        UM::ProductInfo info;
        info.platformMinVersion = c.min;
        info.platformMaxVersion = c.max;
        info.only64Bit = c.only64;
        EXPECT_EQ(UM::IsPlatformSupported(info), c.expected);
    }

    UM::SetMachineNameProvider(nullptr);
    EXPECT_FALSE(UM::GetMachineName().empty()); // uname answers again
}
