/*
 * Decides whether a release can run here by comparing the machine name and the operating-system
 * version with the limits in the product record. The machine name comes from a replaceable
 * provider guarded by a mutex, with uname as the fallback. The OS version comes from the platform
 * query first and from the system version property list second. Version texts are packed with
 * ParseVersion so limits compare as plain integers.
 */
#include "PlatformSupport.h"

#include "CLog.h"
#include "OsVersion.h"
#include "xml_tools.h"

#include <sys/utsname.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
std::mutex& ProviderMutex()
{
    static std::mutex m;
    return m;
}

std::function<std::string()>& Provider()
{
    static std::function<std::string()> provider;
    return provider;
}

bool AllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "10.15" -> "10.15.0", "11.2.3.4" -> "11.2.3"; "" when the text does not start with
// decimal numbers.
std::string ThreeNumbers(const std::string& version)
{
    // Missing pieces stay "0", so "10" and "10.x" both give "10.0.0"; only a non-numeric first
    // piece yields "".
    std::string pieces[3] = {"0", "0", "0"};
    size_t start = 0;
    for (int i = 0; i < 3; ++i)
    {
        size_t dot = version.find('.', start);
        std::string piece = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!AllDigits(piece))
        {
            if (i == 0)
                return "";
            break;
        }
        pieces[i] = piece;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return pieces[0] + "." + pieces[1] + "." + pieces[2];
}
} // namespace

std::string GetMachineName()
{
    // The provider is copied under the lock and called after the lock is released, so the lock is
    // not held while the provider runs.
    std::function<std::string()> provider;
    {
        std::lock_guard<std::mutex> lock(ProviderMutex());
        provider = Provider();
    }
    if (provider)
        return provider();
    struct utsname names;
    if (uname(&names) != 0)
        return "";
    return names.machine;
}

void SetMachineNameProvider(std::function<std::string()> provider)
{
    std::lock_guard<std::mutex> lock(ProviderMutex());
    Provider() = std::move(provider);
}

std::string GetOSVersion()
{
    Platform::OperatingSystemVersion version;
    if (Platform::QueryOperatingSystemVersion(version))
        return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
               std::to_string(version.patch);

    // Reached only when the platform query fails; a list without a dictionary gives "", which the
    // caller treats as unknown.
    PlistFile plist(Platform::SystemVersionPlistPath());
    if (plist.Dictionary() == nullptr)
        return "";
    rapidxml::xml_node<char>* value = plist.FindValue("ProductVersion");
    if (value == nullptr)
        throw std::out_of_range(std::string("ProductVersion") + " not found");
    if (std::string(value->name(), value->name_size()) != "string")
        throw std::invalid_argument(std::string("ProductVersion") + " is not a string");
    return ThreeNumbers(std::string(value->value(), value->value_size()));
}

bool IsPlatformSupported(const ProductInfo& info)
{
    if (info.only64Bit && GetMachineName() != "x86_64")
        return false;

    uint64_t os = 0;
    try
    {
        // "10.15.7" packs to 10<<48 | 15<<32 | 7<<16; "" or any text ParseVersion rejects gives 0.
        os = ParseVersion(GetOSVersion());
    }
    catch (const std::exception& e)
    {
        CLog::GetInstance()->Log("update_manager", LOG_ERROR, "Can't read the system version: ", e.what());
    }
    if (os == 0)
        return true;

    bool supported = true;
    if (!info.platformMinVersion.empty())
        supported = os >= ParseVersion(info.platformMinVersion);
    if (!info.platformMaxVersion.empty())
        supported = supported && os <= ParseVersion(info.platformMaxVersion + "." + "65535");
    return supported;
}
} // namespace UpdateManager
} // namespace Korvane
