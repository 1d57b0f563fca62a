/*
 * Runs the single install worker. The constructor starts a thread that checks the command queue,
 * sleeping 500 ms whenever it is empty. For each installer it runs the install or uninstall
 * procedure that the installer's state asks for, then hands the installer back through the
 * finished queue. Push, HasFinished and PopFinished must share one producer thread, because each
 * queue allows one writer and one reader and the worker is the other end of both. The destructor
 * raises the stop flag and joins, so a running command completes but commands still queued are
 * never run.
 */
#include "InstallThread.h"

#include "CLog.h"

#include <chrono>
#include <exception>

namespace Korvane
{
namespace UpdateManager
{
InstallThread::InstallThread()
{
    // The thread starts in the constructor body, after every member is built, because Run reads
    // stop and both queues straight away.
    worker = std::thread(&InstallThread::Run, this);
}

InstallThread::~InstallThread()
{
    stop.exchange(true);
    if (worker.joinable())
        worker.join();
}

bool InstallThread::Push(Installer* installer)
{
    if (installer == nullptr)
        return false;
    // spsc_queue::push returns false when all QueueCapacity slots are taken. The installer is then
    // not queued and stays with the caller.
    if (!commands.push(installer))
    {
        KLOG("install", LOG_ERROR, "Installer command for ", installer->GetInstallerPath(),
             " failed to be pushed in the queue.");
        return false;
    }
    return true;
}

bool InstallThread::HasFinished()
{
    return finished.read_available() > 0;
}

Installer* InstallThread::PopFinished()
{
    Installer* installer = nullptr;
    if (!finished.pop(installer))
        return nullptr;
    return installer;
}

void InstallThread::Run()
{
    KLOG("install", LOG_INFO, "Start install thread");
    if (stop.load())
        return;
    for (;;)
    {
        // Stop is tested before and after the nap, so a destructor that is waiting sees the worker
        // return within one 500 ms sleep.
        if (commands.read_available() == 0 || stop.load())
        {
            if (!stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (stop.load())
                return;
            continue;
        }

        Installer* installer = nullptr;
        if (!commands.pop(installer) || installer == nullptr)
            continue;

        // Whatever a procedure raises, the worker goes on and the installer goes back.
        try
        {
            // Any other state is passed straight back through finished, with the installer
            // unchanged.
            switch (installer->GetState())
            {
            case STATE_INSTALL_IN_PROGRESS:
                Install(*installer);
                break;
            case STATE_UNINSTALL_IN_PROGRESS:
                Uninstall(*installer);
                break;
            default:
                break;
            }
        }
        catch (const std::exception& e)
        {
            KLOG("install", LOG_ERROR, "Install command for ", installer->GetInstallerPath(), " failed: ", e.what());
            installer->SetState(STATE_ERROR);
        }
        catch (...)
        {
            KLOG("install", LOG_ERROR, "Install command for ", installer->GetInstallerPath(),
                 " failed with an unknown error");
            installer->SetState(STATE_ERROR);
        }

        // The installer goes back whatever happened; the engine reads the outcome from its state.
        finished.push(installer);
    }
}
} // namespace UpdateManager
} // namespace Korvane
