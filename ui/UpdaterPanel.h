#pragma once
// The content of the updater window: a one-line message, a progress bar and the two buttons
// ("Launch Installer", "Quit") that replace the bar after a failed install.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Korvane
{
namespace Updater
{
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    using Action = std::function<void()>;

    // The callbacks are copied; either may be empty (the button then does nothing).
    UpdaterPanel(const juce::String& componentName, Action onLaunchInstaller, Action onQuit);
    ~UpdaterPanel() override;

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // Shows text in the message line; each byte is one 8-bit character. The label is
    // updated through an asynchronous change notification.
    void SetMessage(const std::string& text);
    // 0..1 is a fraction shown with its percentage; any other value shows an empty bar.
    // The bar picks the value up on its own refresh.
    void SetProgress(double value);
    // true: bar hidden, both buttons visible; false: the reverse.
    void ShowButtons(bool show);

    double GetProgress() const { return progress; }
    juce::Label& GetMessageLabel() { return message; }
    juce::ProgressBar& GetProgressBar() { return progressBar; }
    juce::TextButton& GetLaunchInstallerButton() { return launchInstallerButton; }
    juce::TextButton& GetQuitButton() { return quitButton; }

private:
    double progress = 0.0;
    juce::Label message;
    juce::ProgressBar progressBar;
    juce::TextButton launchInstallerButton;
    juce::TextButton quitButton;
    Action onLaunchInstaller;
    Action onQuit;
    std::string lastMessage;

    JUCE_DECLARE_NON_COPYABLE(UpdaterPanel)
};
} // namespace Updater
} // namespace Korvane
