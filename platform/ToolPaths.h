#pragma once
// Paths of the external tools the installer runs (disk image tool, unmount, package
// installer, desktop opener) and the base of the disk image mount points. They default to
// the build settings; tests point them at the stand-ins of the source tree.
#include <string>

namespace Korvane
{
namespace Platform
{
struct ToolPathSet
{
    std::string hdiutil;
    std::string umount;
    std::string installer;
    std::string open;
    std::string mountBase;
};

class ToolPaths
{
public:
    // Any thread. The current paths.
    static std::string Hdiutil();
    static std::string Umount();
    static std::string Installer();
    static std::string Open();
    static std::string MountBase();
    static ToolPathSet Current();

    // Tests only: replaces every path; call before any install runs.
    static void Override(const ToolPathSet& paths);
    // Tests only: the stand-ins in toolDirectory (hdiutil, umount, installer, open) with the
    // given mount base.
    static void UseStandIns(const std::string& toolDirectory, const std::string& mountBase);
    // Back to the build settings.
    static void Reset();
};
} // namespace Platform
} // namespace Korvane
