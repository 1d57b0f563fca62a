// com.Korvane.InstallHelper: the updater's privileged install helper. Runs as root.
//   service mode: --runtime-dir DIR --allowed-uid UID --updater PATH --installer PATH
//   bless mode (run through the authentication dialog): --bless, the same options and
//   --install-dir DIR; installs the helper from its own folder and starts it.
#include "BundleResources.h"
#include "CLog.h"
#include "HelperService.h"
#include "JobBless.h"
#include "xml_tools.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

using namespace Korvane;

namespace
{
// Accepts only --bless and the five named options. Each option takes the next argument, and a
// repeated option keeps its last value. An unknown name or a missing value returns false, which
// main reports with usage and exit code 2.
bool ParseOptions(int argc, char** argv, bool& bless, std::map<std::string, std::string>& values)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "--bless")
        {
            bless = true;
            continue;
        }
        if (name != "--runtime-dir" && name != "--allowed-uid" && name != "--updater" && name != "--installer" &&
            name != "--install-dir")
            return false;
        if (i + 1 >= argc)
            return false;
        values[name] = argv[++i];
    }
    return true;
}

// Returns -1 for empty text or trailing characters; for example "501" gives 501 and "501x" gives
// -1. The text "-1" also gives -1, which means root only.
long ParseUid(const std::string& text)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return (!text.empty() && end != nullptr && *end == '\0') ? value : -1;
}
} // namespace

int main(int argc, char** argv)
{
    bool bless = false;
    std::map<std::string, std::string> values;
    // operator[] inserts an empty entry, so options that were not given read as empty strings
    // later on.
    if (!ParseOptions(argc, argv, bless, values) || values["--runtime-dir"].empty())
    {
        std::cerr << "Usage: " << InstallHelper::Label
                  << " [--bless --install-dir DIR] --runtime-dir DIR --allowed-uid UID --updater PATH --installer PATH"
                  << std::endl;
        return 2;
    }
    // The root check comes after argument checking, so bad arguments give 2 even for a non-root
    // caller.
    if (::geteuid() != 0)
    {
        std::cerr << InstallHelper::Label << " must run as root" << std::endl;
        return 1;
    }

    CLog* log = CLog::GetInstance();
    log->SetThreshold("helper", LOG_INFO);
    log->SetThreshold("ipc", LOG_INFO);
    // Every log line is also copied to standard error.
    log->SetLineListener([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    log->SetSecondOutput(true);

    // The helper's own folder supplies both the files for blessing and the property list read for
    // the version.
    const std::string ownFolder = BundleResources::ResourcesDirectory();
    if (bless)
    {
        JobBless::Settings settings;
        settings.installDir = values["--install-dir"];
        settings.runtimeDir = values["--runtime-dir"];
        settings.updaterPath = values["--updater"];
        settings.installerPath = values["--installer"];
        settings.allowedUid = ParseUid(values["--allowed-uid"]);
        std::string error;
        // With an empty install folder BlessAsRoot is not called and error stays empty.
        if (settings.installDir.empty() ||
            !JobBless::BlessAsRoot(InstallHelper::Label, ownFolder, settings, error))
        {
            std::cerr << "Bless failed: " << error << std::endl;
            return 1;
        }
        return 0;
    }

    // Signals are taken by the main thread only; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    InstallHelper::Options options;
    options.runtimeDir = values["--runtime-dir"];
    options.updaterPath = values["--updater"];
    options.installerPath = values["--installer"];
    options.allowedUid = ParseUid(values["--allowed-uid"]);
    PlistFile plist(ownFolder + "/" + JobBless::HelperPlistName);
    // The version comes from the helper property list in its own folder and may be empty.
    options.version = BundleVersion(plist);

    InstallHelper::Service service(options);
    // On failure the Service destructor still runs Stop.
    if (!service.Start())
        return 1;
    int received = 0;
    ::sigwait(&signals, &received);
    log->Log("helper", LOG_NOTICE, "Stopping on signal ", received);
    service.Stop();
    return 0;
}
