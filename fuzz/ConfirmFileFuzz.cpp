// The confirm-file reader: the input is the confirm file of a 12-byte installer in a scratch
// folder.
#include "FuzzSupport.h"
#include "Installer.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <fstream>

using namespace Korvane::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string file = Fuzz::ScratchFolder() + "/Setup.pkg";
    const std::string confirm = Installer::ConfirmPath(file);
    static const bool created = [&] {
        std::ofstream(file, std::ios::binary) << "0123456789ab";
        return true;
    }();
    (void)created;

    Fuzz::WriteFile(confirm, data, size);
    const std::string extension = InstallerExtension(file);
    const bool confirmed = CheckConfirmFile(file, confirm);
    // An unconfirmed file's confirm record is gone; a confirmed one stays.
    if (boost::filesystem::exists(confirm) != confirmed)
        abort();
    (void)extension;
    return 0;
}
