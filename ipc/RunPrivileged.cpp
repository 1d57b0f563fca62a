/*
 * Checks the installed helper's version over the messaging layer, blesses a fresh copy when the
 * check fails or the versions differ, and then asks the helper to run the command. Each phase uses
 * its own privileged client. Requests are retried up to five times, with a pause after every
 * attempt.
 */
#include "RunPrivileged.h"

#include "Authorization.h"
#include "BundleResources.h"
#include "IPCClient.h"
#include "JobBless.h"
#include "xml_tools.h"

#include <chrono>
#include <thread>

namespace Korvane
{
namespace IPC
{
namespace
{
const char* const HelperLabel = "com.Korvane.InstallHelper";
const char* const ServiceName = "InstallHelper";
const char* const Source = "updater";
constexpr int Attempts = 5;
// A resource path longer than this is treated as not found.
constexpr size_t MaxResourcePathBytes = 255;

void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The version the helper must answer: the bundle version of the helper's property list that
// ships with the updater. False when the resource cannot be found.
bool ExpectedHelperVersion(std::string& version)
{
    std::string path;
    if (!BundleResources::PathForResource(JobBless::HelperPlistName, path) || path.size() > MaxResourcePathBytes)
        return false;
    PlistFile plist(path);
    version = plist.Dictionary() != nullptr ? BundleVersion(plist) : std::string();
    return true;
}

IPCErrorCode RequestWithRetries(IMessageClient& client, const std::string& message, std::string& reply)
{
    IPCErrorCode result(1);
    for (int attempt = 0; attempt < Attempts; ++attempt)
    {
        result = client.Request(message, reply);
        // The pause follows every attempt, including a successful one, so five failures cost at
        // least 500 ms of sleeping.
        Pause();
        if (result.IsSuccess())
            break;
    }
    return result;
}
} // namespace

bool RunPrivileged(const std::string& command)
{
    // Any failure of the check, whether no reply or an unreadable resource, leads to a new
    // install.
    bool needsInstall = true;
    {
        // Reply timeout of 30 ms, privileged service only, connecting at once; the client is
        // scoped so that its connection closes before blessing replaces the helper.
        IPCClient versionClient(Source, ServiceName, nullptr, 30, true, true);
        std::string reply;
        const IPCErrorCode result = RequestWithRetries(versionClient, "GETVERSION", reply);
        std::string expected;
        if (result.IsSuccess() && ExpectedHelperVersion(expected))
            needsInstall = reply != expected;
    }

    if (needsInstall)
    {
        Authorization authorization;
        if (!authorization.Create())
            return false;
        if (!authorization.CopyRights("com.apple.ServiceManagement.blesshelper",
                                      Authorization::InteractionAllowed | Authorization::ExtendRights |
                                          Authorization::PreAuthorize))
            return false;
        if (!JobBless::Bless(HelperLabel, authorization))
            return false;
    }

    // No timeout here, so the run request waits as long as the command takes.
    IPCClient runClient(Source, ServiceName, nullptr, 0, true, true);
    std::string reply;
    const IPCErrorCode result = RequestWithRetries(runClient, "run " + command, reply);
    if (!result.IsSuccess())
        return false;
    // Only the exact reply "ok" counts as success.
    return reply == "ok";
}
} // namespace IPC
} // namespace Korvane
