// Confirm files that once crashed the reader.
#include "Installer.h"
#include "TestHttpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Korvane::UpdateManager;

// Arrays or objects nested a hundred thousand deep exhausted the stack of the JSON reader.
// They are now an unreadable confirm file: removed, not confirmed, the file's own extension.
TEST(ConfirmFileRegression, DeeplyNestedConfirmFileIsRefusedWithoutCrashing)
{
    struct Case
    {
        const char* name;
        std::string text;
    };
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    const Case cases[] = {{"arrays", std::string(200000, '[')}, {"objects", objects}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestSupport::ScratchDir scratch;
        const std::string file = scratch / "Setup.pkg";
        std::ofstream(file, std::ios::binary) << "0123456789ab";
        std::ofstream(Installer::ConfirmPath(file), std::ios::binary) << c.text;
        TestSupport::LogCapture log({"update_manager"});

        EXPECT_EQ(InstallerExtension(file), ".pkg");
        EXPECT_FALSE(CheckConfirmFile(file, Installer::ConfirmPath(file)));
        EXPECT_FALSE(std::filesystem::exists(Installer::ConfirmPath(file)));
        EXPECT_TRUE(log.Contains("Error reading confirm file " + Installer::ConfirmPath(file) + "(")) << c.name;
    }
}

// Nesting well inside the limit is still read.
TEST(ConfirmFileRegression, ModestNestingStillConfirms)
{
    TestSupport::ScratchDir scratch;
    const std::string file = scratch / "Setup.pkg";
    std::ofstream(file, std::ios::binary) << "0123456789ab";
    std::ofstream(Installer::ConfirmPath(file), std::ios::binary)
        << "{\"size\": \"12\", \"extension\": \".dmg\", \"extra\": " << std::string(100, '[') << std::string(100, ']')
        << "}";
    EXPECT_EQ(InstallerExtension(file), ".dmg");
    EXPECT_TRUE(CheckConfirmFile(file, Installer::ConfirmPath(file)));
}
