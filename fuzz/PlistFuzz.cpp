// The property-list reader and the bundle version: the input is the property list file.
#include "FuzzSupport.h"
#include "xml_tools.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = Fuzz::ScratchFolder() + "/Info.plist";
    Fuzz::WriteFile(path, data, size);
    Korvane::PlistFile plist(path);
    plist.GetString("CFBundleIdentifier", "none");
    plist.FindValue("CFBundleShortVersionString");
    const std::string version = Korvane::BundleVersion(plist);
    // A bundle version is empty or dotted decimal numbers.
    for (char c : version)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
            abort();
    return 0;
}
