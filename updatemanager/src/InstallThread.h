#pragma once
// The single install worker, fed through a bounded lock-free queue and answering through a
// second one. Push/PopFinished/HasFinished: the engine's thread only.
#include "CSingleton.h"
#include "Installer.h"

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <string>
#include <thread>

namespace Korvane
{
namespace UpdateManager
{
class InstallThread : public CSingleton<InstallThread>
{
public:
    static constexpr size_t QueueCapacity = 128;

    InstallThread();
    // Sets the stop flag and joins the worker (waits for a running command).
    ~InstallThread() override;

    // False for null or a full queue (logged).
    bool Push(Installer* installer);
    bool HasFinished();
    // Oldest finished installer, or null.
    Installer* PopFinished();

    // The two procedures, run on the worker for the installer it owns.
    static void Install(Installer& installer);
    static void Uninstall(Installer& installer);

private:
    void Run();

    std::atomic<bool> stop{false};
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<QueueCapacity>> commands;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<QueueCapacity>> finished;
    std::thread worker;
};

// Install helpers, run on the install thread.
bool ExtractArchive(const Installer& installer, const std::string& archive);
std::string UniquePath(const std::string& base);
bool MountDiskImage(const std::string& image, const std::string& mountPoint);
void UnmountDiskImage(const std::string& mountPoint);
std::string FindFileWithExtension(const std::string& directory, const std::string& extension);
bool RunInstaller(const std::string& path, bool silent);
// Path or value in double quotes with '"', '\\', '$' and '`' escaped by a backslash.
std::string QuoteForShell(const std::string& text);
} // namespace UpdateManager
} // namespace Korvane
