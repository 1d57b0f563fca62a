/*
 * States are plain uint32_t constants, so they fit in a std::atomic and can index the name table
 * directly. ProductInfo joins ProductDefinition and ProductDescription by inheritance, so one
 * object carries both halves. Definition() and Description() return each half by reference,
 * letting code that needs only one side take just that part.
 */
#pragma once
// The product record: its key, what the local scan found, what the server describes, and
// the update states with their display names.
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
using UpdateState = uint32_t;

// These are fixed numbers: the range helpers and the state name table depend on this exact order,
// and STATE_ERROR must stay the last value.
enum : UpdateState
{
    STATE_UNKNOWN = 0,
    STATE_UP_TO_DATE = 1,
    STATE_UPDATE_NEEDED = 2,
    STATE_WAITING_FOR_DOWNLOADS = 3,
    STATE_DOWNLOAD_IN_PROGRESS = 4,
    STATE_DOWNLOAD_PAUSED = 5,
    STATE_DOWNLOAD_INTERRUPTED = 6,
    STATE_DOWNLOAD_ERROR = 7,
    STATE_INSTALLER_AVAILABLE = 8,
    STATE_INSTALLER_START = 9,
    STATE_INSTALL_IN_PROGRESS = 10,
    STATE_INSTALL_COMPLETE = 11,
    STATE_UNINSTALLER_START = 12,
    STATE_UNINSTALL_IN_PROGRESS = 13,
    STATE_UNINSTALL_COMPLETE = 14,
    STATE_OS_NOT_SUPPORTED = 15,
    STATE_ERROR = 16,
};

std::string UpdateStateName(UpdateState state);
bool IsDownloadingState(UpdateState state);
bool IsInstallingState(UpdateState state);
bool IsUninstallingState(UpdateState state);

// Four 16-bit parts packed into 64 bits; 0 for a text without that form.
uint64_t ParseVersion(const std::string& version);

struct ProductKey
{
    std::string sku;
    std::string type;

    ProductKey() = default;
    ProductKey(std::string sku_, std::string type_) : sku(std::move(sku_)), type(std::move(type_)) {}

    // Orders by SKU first and type second, a strict weak ordering usable as a std::map key.
    bool operator<(const ProductKey& other) const
    {
        if (sku != other.sku)
            return sku < other.sku;
        return type < other.type;
    }
    bool operator==(const ProductKey& other) const { return sku == other.sku && type == other.type; }
    bool operator!=(const ProductKey& other) const { return !(*this == other); }
};

struct ProductDefinition
{
    std::string sku;
    std::string type;
    std::string name;
    std::string localVersion;
    std::vector<std::string> uninstallerPaths;
    // Set only by FindUninstaller; uninstallerIndex points into uninstallerPaths only while this
    // is true.
    bool uninstallerFound = false;
    // When non-empty, a local version below it means no uninstaller is looked for.
    std::string uninstallerMinVersion;
    uint64_t uninstallerIndex = 0;
    std::string targetDirectory;
    bool getResources = true;
    // Free-form product properties; the description reader takes "64bit_only" and
    // "first_64bit_only" from here.
    boost::property_tree::ptree properties;
    std::string prefsPath;

    ProductDefinition() = default;
    ProductDefinition(const ProductKey& key, std::string name_, std::string localVersion_, std::string targetDirectory_)
        : sku(key.sku), type(key.type), name(std::move(name_)), localVersion(std::move(localVersion_)),
          targetDirectory(std::move(targetDirectory_))
    {
    }

    ProductKey Key() const { return ProductKey(sku, type); }

    // Recomputes uninstallerFound and uninstallerIndex. A file-system error other than
    // "does not exist" is raised (boost::filesystem::filesystem_error).
    void FindUninstaller();
};

struct DescriptionComponent
{
    std::string permalink;
    std::string checksum;
    std::string hash;
    std::string kind;
    // Parsed strictly as unsigned decimal by the description reader; anything else raises there.
    uint64_t size = 0;
};

struct ProductDescription
{
    std::string latestVersion;
    std::string permalink;
    std::string productPage;
    std::string releaseNotesUrl;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    // Also true when the product's first 64-bit-only version is at or below the latest version.
    bool only64Bit = false;
    std::string productResourcesPage;
    std::string faqPage;
    // 0 when the server gives no size or one that is not strict digits.
    uint64_t size = 0;
    std::string checksum;
    std::string buyPage;
    std::string serverSku;
    // Leading number of latestVersion, for example 12 for "12.1".
    int majorVersion = 0;
    std::vector<DescriptionComponent> components;
};

// All definition fields followed by all description fields.
struct ProductInfo : ProductDefinition, ProductDescription
{
    ProductInfo() = default;
    // Only the definition half is copied; every description field starts at its default.
    explicit ProductInfo(const ProductDefinition& definition) : ProductDefinition(definition) {}

    ProductDefinition& Definition() { return *this; }
    const ProductDefinition& Definition() const { return *this; }
    ProductDescription& Description() { return *this; }
    const ProductDescription& Description() const { return *this; }
};
} // namespace UpdateManager
} // namespace Korvane
