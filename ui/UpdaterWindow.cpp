/*
 * Runs one update of one product: Start registers it with the update manager, exits the process if
 * it cannot be updated, starts the download and shows the panel, then a 50 ms timer pumps the
 * manager. Product-change events and each timer tick read the installer state and move the panel
 * along; a ready installer is launched once, and completion or a failure before installing sets
 * closeRequested, which the end of the next tick turns into an application quit. A failed install
 * instead leaves the window open with the panel's buttons.
 */
#include "UpdaterWindow.h"

#include "BuildSettings.h"
#include "CLog.h"
#include "ResourcesRequest.h"

#include <iostream>
#include <stdexcept>

namespace Korvane
{
namespace Updater
{
namespace UM = Korvane::UpdateManager;

namespace
{
const char* const DownloadingText = "Downloading latest version...";
const char* const UpdateFailedText = "Update failed.";
const char* const InstallFailedText = "Install failed.";
const char* const InstallingText = "Install in progress...";

std::string ServerOrDefault(const std::string& server)
{
    return server.empty() ? std::string(BuildSettings::DefaultServer) : server;
}
} // namespace

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity)
    : juce::DocumentWindow("Auto Update", juce::Colour(0xFFD3D3D3), juce::DocumentWindow::closeButton, true),
      panel(
          "main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      manager("", ServerOrDefault(server), "mac", 0),
      productKey(sku, "soft")
{
    // With no affinity the request parameters are left as the manager built them; otherwise they
    // are replaced by the single channel header.
    if (!affinity.empty())
        manager.RequestParameters() = {{UM::AffinityHeaderName(), affinity}};
}

UpdaterWindow::~UpdaterWindow()
{
    // The timer is stopped and the listener removed before the members go, so no tick or event
    // reaches a half-destroyed window.
    stopTimer();
    manager.EventSource<UM::ProductChangedEvent>::RemoveListener(this);
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::Start()
{
    panel.setBounds(0, 0, 500, 120);
    setBackgroundColour(juce::Colour(0xFFF7F7F7));
    retryCount = 0;

    UM::ProductDefinition definition;
    definition.sku = productKey.sku;
    definition.type = productKey.type;
    definition.name = productKey.sku;
    definition.localVersion = "0.0";
    manager.AddProduct(definition);

    manager.EventSource<UM::ProductChangedEvent>::AddListener(this);

    try
    {
        // GetProduct reports an unregistered product with std::out_of_range, caught below; every
        // failure in Start ends the process at once, before any window is shown.
        const UM::UpdateState state = manager.GetProduct(productKey).installer.GetState();
        if (state == UM::STATE_UNKNOWN || state == UM::STATE_OS_NOT_SUPPORTED || state == UM::STATE_ERROR)
        {
            KLOG("ui", LOG_ERROR, "product ", productKey.sku, " cannot be updated (state ", state, ")");
            ExitProcessNow(1);
        }
    }
    catch (const std::out_of_range&)
    {
        KLOG("ui", LOG_ERROR, "product ", productKey.sku, " not registered");
        ExitProcessNow(1);
    }

    if (!manager.LaunchDownload(productKey, 1))
    {
        KLOG("ui", LOG_ERROR, "download of ", productKey.sku, " refused");
        ExitProcessNow(1);
    }

    panel.SetMessage(DownloadingText);

    setUsingNativeTitleBar(false);
    setTitleBarHeight(46);
    if (juce::Button* close = getCloseButton())
        close->setLookAndFeel(&juce::LookAndFeel::getDefaultLookAndFeel());
    centreWithSize(panel.getWidth(), panel.getHeight());
    setTitleBarTextCentred(true);
    setVisible(true);
    // The panel is a member, so the window does not own it, and the window is resized to fit it.
    setContentNonOwned(&panel, true);
    toFront(true);
    setAlwaysOnTop(true);
    KLOG("ui", LOG_NOTICE, "window shown");

    startTimer(50);
}

void UpdaterWindow::Stop()
{
    stopTimer();
    manager.EventSource<UM::ProductChangedEvent>::RemoveListener(this);
}

void UpdaterWindow::HandleMissingProduct()
{
    std::cout << "Error: Product " << productKey.sku << " not found";
    std::cout.flush();
    panel.SetMessage(UpdateFailedText);
    closeRequested = true;
}

void UpdaterWindow::ShowInstallFailed()
{
    panel.SetMessage(InstallFailedText);
    panel.ShowButtons(true);
}

void UpdaterWindow::OnEvent(const UM::ProductChangedEvent& /*event*/)
{
    try
    {
        UM::ProductEntry& entry = manager.GetProduct(productKey);
        const UM::UpdateState state = entry.installer.GetState();
        switch (state)
        {
        case UM::STATE_UPDATE_NEEDED:
        case UM::STATE_DOWNLOAD_IN_PROGRESS:
            retryCount = 0;
            panel.SetMessage(DownloadingText);
            panel.SetProgress(entry.downloader->GetProgress());
            break;

        case UM::STATE_DOWNLOAD_PAUSED:
        case UM::STATE_DOWNLOAD_INTERRUPTED:
            // The count is tested before it is incremented, so five restarts are tried: events
            // seen with counts 0 to 4 relaunch, and the sixth, at 5, gives up; an event reporting
            // a needed or running download resets it.
            if (retryCount++ > 4)
            {
                panel.SetProgress(0.0);
                panel.SetMessage(UpdateFailedText);
                closeRequested = true;
            }
            else
            {
                KLOG("ui", LOG_NOTICE, "restarting the download (", retryCount, ")");
                manager.LaunchDownload(productKey, 0);
                juce::Thread::sleep(200);
            }
            break;

        case UM::STATE_DOWNLOAD_ERROR:
        case UM::STATE_ERROR:
            panel.SetProgress(0.0);
            // Once installing has begun a failure keeps the window open with the buttons; before
            // that it only ends the application.
            if (installStarted)
                ShowInstallFailed();
            else
            {
                panel.SetMessage(UpdateFailedText);
                closeRequested = true;
            }
            break;

        case UM::STATE_INSTALLER_AVAILABLE:
            // Later events with the same state are ignored, so the install is launched once per
            // run; -1 leaves the bar empty while installing.
            if (!installStarted)
            {
                installStarted = true;
                manager.LaunchInstall(productKey, true, "", "");
                panel.SetMessage(InstallingText);
                panel.SetProgress(-1.0);
            }
            break;

        case UM::STATE_INSTALL_IN_PROGRESS:
            panel.SetMessage(InstallingText);
            break;

        case UM::STATE_INSTALL_COMPLETE:
            manager.CancelDownload(productKey);
            relaunch = true;
            closeRequested = true;
            closeButtonPressed();
            break;

        default:
            std::cout << "Update status not handled: " << state;
            std::cout.flush();
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        HandleMissingProduct();
    }
}

void UpdaterWindow::timerCallback()
{
    // The manager is pumped first so the state read below reflects this tick.
    manager.Update();
    manager.ProcessCompletedInstallers();

    try
    {
        UM::ProductEntry& entry = manager.GetProduct(productKey);
        switch (entry.installer.GetState())
        {
        case UM::STATE_DOWNLOAD_IN_PROGRESS:
            panel.SetProgress(entry.downloader->GetProgress());
            break;
        case UM::STATE_DOWNLOAD_ERROR:
        case UM::STATE_ERROR:
            // Before installing, a failure here closes without setting a message itself.
            if (installStarted)
                ShowInstallFailed();
            else
                closeRequested = true;
            break;
        default:
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        HandleMissingProduct();
    }

    // Checked after the state switch so that a close requested by this tick, an event or a missing
    // product takes effect now.
    if (closeRequested)
        closeButtonPressed();
}

void UpdaterWindow::LaunchInstaller()
{
    manager.RefreshProduct(productKey);
    // After a successful launch the window stops staying above other windows.
    if (manager.LaunchInstall(productKey, false, "", ""))
        setAlwaysOnTop(false);
}
} // namespace Updater
} // namespace Korvane
