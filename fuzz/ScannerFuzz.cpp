// The scanner definition loader: the input is the definition file. Only loading is exercised;
// scanning would read whatever paths the input names.
#include "CException.h"
#include "FuzzSupport.h"
#include "Scanner.h"

#include <cstdint>

using namespace Korvane::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = Fuzz::ScratchFolder() + "/definitions.json";
    Fuzz::WriteFile(path, data, size);
    for (const char* platform : {"mac", "win"})
    {
        Scanner scanner("", platform);
        try
        {
            scanner.Load(path);
        }
        catch (const Korvane::CException&)
        {
            // An undefined macro: documented.
        }
        for (const ProductDefinition& definition : scanner.GetDefinitions())
        {
            if (!scanner.HasProduct(definition.Key()))
                abort();
            scanner.GetFinders(definition.Key());
        }
    }
    return 0;
}
