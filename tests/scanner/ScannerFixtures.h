#pragma once
// Fixture trees for the scanner tests: application bundles, JSON version files, definitions.
#include "ScopedEnv.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ScannerTest
{
inline void WriteFile(const std::string& path, const std::string& content)
{
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string InfoPlist(const std::string& bundleVersion)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleName</key>\n  <string>Product</string>\n"
           "  <key>CFBundleVersion</key>\n  <string>" +
           bundleVersion + "</string>\n</dict>\n</plist>\n";
}

// An application bundle at path whose Info.plist carries bundleVersion.
inline void WriteBundle(const std::string& path, const std::string& bundleVersion)
{
    WriteFile(path + "/Contents/Info.plist", InfoPlist(bundleVersion));
}

inline void WriteJsonVersion(const std::string& path, const std::string& version)
{
    WriteFile(path, "{\"name\": \"x\", \"version\": \"" + version + "\"}");
}

using TestSupport::ScopedEnv;
} // namespace ScannerTest
