#pragma once
// Where things live on this machine: special folders, the running module, the resources folder.
#include "CSingleton.h"

#include <string>

namespace Korvane
{
enum class FolderKind : int
{
    Data = 0,
    ProgramFilesX86 = 1,
    ProgramFiles = 2,
    Desktop = 3,
    Downloads = 4,
    Home = 5,
    Root = 6,
};

// Path of a special folder; "~" is replaced by HOME when set. False (path untouched) for
// a value above 6.
bool GetFolderPath(int kind, std::string& path);
inline bool GetFolderPath(FolderKind kind, std::string& path) { return GetFolderPath(static_cast<int>(kind), path); }

// Full path of the file of the module containing this code; empty when the loader cannot tell.
std::string GetDyLibFullPath();

// Name of the product a module file belongs to: the file name without its last extension,
// with "Tone Suite 3" renamed "Tone Suite 4". Empty for an empty path.
std::string ProductNameFromModulePath(const std::string& modulePath);

// "/a/b/" -> "/a", "/a" -> "", "a/b" -> "a", "ab" -> "".
std::string ParentPath(const std::string& path);

// Replaces every occurrence of search, scanning on after each replacement.
std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement,
                       bool* replaced = nullptr);

class Resources : public CSingleton<Resources>
{
public:
    Resources();
    ~Resources() override;

    // Logs "Resources Folder not yet defined" when empty; returns a copy in any case.
    std::string GetResourcesFolder() const;
    const std::string& GetProgramDataPath() const { return programDataPath; }
    const std::string& GetProductName() const { return productName; }
    // Tests only: the program itself never sets a resources folder.
    void SetResourcesFolder(const std::string& folder) { resourcesFolder = folder; }

private:
    std::string programDataPath;
    std::string productName;
    std::string resourcesFolder;
};
} // namespace Korvane
