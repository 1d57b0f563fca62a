#pragma once
// The "Auto Update" window: owns the update engine, registers the product named on the
// command line, downloads and installs its latest release, and shows the progress. Ends the
// process with status 1 when the update cannot start; on success asks for the relaunch.
// Everything here runs on the message thread.
#include "UpdateManager.h"
#include "UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace Korvane
{
namespace Updater
{
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // The hidden "Log window": its close button only hides it.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        SecondaryWindow();
        void closeButtonPressed() override;
    };

    // server empty: the build's default resources server. affinity empty: no channel header.
    UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity);
    ~UpdaterWindow() override;

    // Asks the application to quit (title-bar close button, "Quit" and the end of the flow).
    void closeButtonPressed() override;
    // Registers the product, starts its download and shows the window. Called once. Ends the
    // process at once with status 1 when the product cannot be updated or the download is refused.
    virtual void Start();
    // Stops the timer and stops listening to the engine.
    virtual void Stop();
    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;
    // The "Launch Installer" action: opens the installer for the user.
    void LaunchInstaller();

    // True only once the product's install has completed.
    bool RelaunchRequested() const { return relaunch; }

    UpdaterPanel& GetPanel() { return panel; }
    SecondaryWindow& GetLogWindow() { return logWindow; }
    UpdateManager::UpdateManager& GetManager() { return manager; }
    int GetRetryCount() const { return retryCount; }
    bool IsCloseRequested() const { return closeRequested; }

private:
    void HandleMissingProduct();
    void ShowInstallFailed();

    UpdaterPanel panel;
    SecondaryWindow logWindow;
    UpdateManager::UpdateManager manager;
    bool closeRequested = false;
    UpdateManager::ProductKey productKey;

public:
    // Read by the application at shutdown.
    bool relaunch = false;

private:
    bool installStarted = false;
    int retryCount = 0;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

// Flushes standard output and ends the process at once with the given status, without
// running destructors (worker threads may still be running).
[[noreturn]] void ExitProcessNow(int status);
} // namespace Updater
} // namespace Korvane
