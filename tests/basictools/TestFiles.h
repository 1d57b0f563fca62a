/*
 * Gives each test its own uniquely named folder under the system temp directory, and removes that
 * folder and everything in it when the Scratch object is destroyed. Write creates any missing
 * parent folders and stores the content byte for byte.
 */
#pragma once
// Scratch folder and file writing for the basic tools tests.
#include <boost/filesystem.hpp>

#include <fstream>
#include <string>

namespace BasicToolsTest
{
class Scratch
{
public:
    Scratch()
        : root(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("korvane-bt-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(root);
    }
    ~Scratch()
    {
        boost::system::error_code ec;
        // The error_code overload stops a failed removal from throwing out of the destructor.
        boost::filesystem::remove_all(root, ec);
    }
    std::string Path(const std::string& name) const { return (root / name).string(); }
    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string path = Path(name);
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

private:
    boost::filesystem::path root;
};
} // namespace BasicToolsTest
