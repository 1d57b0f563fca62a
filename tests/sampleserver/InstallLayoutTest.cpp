// "cmake --install" of this build into a scratch DESTDIR: the updater, its install helper and the
// helper's property list side by side, the command linked into bin, the stand-in tools where the
// updater looks for them, and an installed updater that runs from there.
#include <Poco/Environment.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;

namespace
{
struct RunResult
{
    int status;
    std::string output;
};

RunResult Launch(const std::string& program, const std::vector<std::string>& args, const Poco::Process::Env& env = {})
{
    Poco::Pipe outPipe;
    Poco::ProcessHandle process = Poco::Process::launch(program, args, "", nullptr, &outPipe, &outPipe, env);
    Poco::PipeInputStream out(outPipe);
    RunResult run;
    Poco::StreamCopier::copyToString(out, run.output);
    run.status = process.wait();
    return run;
}

TEST(InstallLayout, PutsUpdaterHelperAndPropertyListTogetherAndTheToolsWhereTheUpdaterLooks)
{
    const fs::path destdir = fs::temp_directory_path() / fs::unique_path("korvane-install-%%%%-%%%%");
    const std::string prefix = "/opt/korvane-test";
    const RunResult install = Launch(INSTALL_CMAKE_COMMAND, {"--install", TEST_BINARY_DIR, "--prefix", prefix},
                               {{"DESTDIR", destdir.string()}});
    ASSERT_EQ(0, install.status) << install.output;

    const fs::path root = destdir.string() + prefix;
    const fs::path bundle = root / INSTALL_BUNDLE_DIR;
    for (const char* name : {"updater", "com.Korvane.InstallHelper", "InstallHelper-Info.plist"})
        EXPECT_TRUE(fs::is_regular_file(bundle / name)) << (bundle / name);
    EXPECT_TRUE(fs::is_symlink(root / "bin" / "updater"));
    EXPECT_EQ(fs::canonical(bundle / "updater"), fs::canonical(root / "bin" / "updater"));

    // The stand-in tools keep the absolute paths compiled into the updater.
    const fs::path tools = destdir.string() + INSTALL_LIBEXEC_DIR;
    for (const char* name : {"hdiutil", "installer", "open", "umount"})
        EXPECT_TRUE(fs::is_regular_file(tools / name)) << (tools / name);

    // The installed command runs from its new place (usage text, status 1 without arguments).
    const RunResult usage = Launch((root / "bin" / "updater").string(), {});
    EXPECT_EQ(1, usage.status);
    EXPECT_EQ(0u, usage.output.find("Usage: updater --product-sku SKU")) << usage.output;

    fs::remove_all(destdir);
}
} // namespace
