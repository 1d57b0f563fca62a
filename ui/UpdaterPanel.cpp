/*
 * Builds the updater window's content and routes its two button clicks to the callbacks given at
 * construction. The progress bar is constructed on the progress field, which is declared before
 * it, so SetProgress only stores a number for the bar to read. The buttons start hidden;
 * ShowButtons swaps them with the bar, and both it and SetMessage log only when what is shown
 * changes.
 */
#include "UpdaterPanel.h"

#include "CLog.h"

#include <algorithm>

namespace Korvane
{
namespace Updater
{
namespace
{
const juce::Colour ButtonFace(0xFF47464D);
const juce::Colour ButtonText(0xFFFFFFFF);

void StyleButton(juce::TextButton& button)
{
    button.setColour(juce::TextButton::buttonColourId, ButtonFace);
    button.setColour(juce::TextButton::textColourOffId, ButtonText);
    button.setColour(juce::TextButton::textColourOnId, ButtonText);
}
} // namespace

UpdaterPanel::UpdaterPanel(const juce::String& componentName, Action onLaunchInstaller_, Action onQuit_)
    : juce::Component(componentName),
      message("message", juce::String()),
      progressBar(progress),
      launchInstallerButton("Launch Installer"),
      quitButton("Quit"),
      onLaunchInstaller(std::move(onLaunchInstaller_)),
      onQuit(std::move(onQuit_))
{
    message.setJustificationType(juce::Justification::centred);
    launchInstallerButton.addListener(this);
    quitButton.addListener(this);
    StyleButton(launchInstallerButton);
    StyleButton(quitButton);
    addAndMakeVisible(message);
    addAndMakeVisible(progressBar);
    addChildComponent(launchInstallerButton);
    addChildComponent(quitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    launchInstallerButton.removeListener(this);
    quitButton.removeListener(this);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    message.setBounds(0, 0, w, h / 2);
    message.setFont(juce::Font(20.0f, juce::Font::plain));
    // The bar is at most 40 pixels high and sits 25 pixels from the sides and bottom; in a 500 by
    // 120 panel it spans 25..475 across and 55..95 down, and the buttons at y 65 share that strip.
    const int barHeight = std::min(h / 2, 40);
    progressBar.setBounds(25, h - barHeight - 25, w - 50, barHeight);
    launchInstallerButton.setBounds(w / 4 - 55, h - 55, 110, 30);
    quitButton.setBounds(3 * w / 4 - 55, h - 55, 110, 30);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    if (button == &launchInstallerButton)
    {
        if (onLaunchInstaller)
            onLaunchInstaller();
    }
    else if (button == &quitButton)
    {
        if (onQuit)
            onQuit();
    }
}

void UpdaterPanel::SetMessage(const std::string& text)
{
    juce::String shown;
    shown.preallocateBytes(text.size() * 2 + 1);
    for (unsigned char c : text)
        shown += static_cast<juce::juce_wchar>(c);
    message.setText(shown, juce::sendNotificationAsync);
    // The label is set on every call but the log gets one line per distinct message, since the
    // window's event and timer handlers repeat the same text.
    if (text != lastMessage)
    {
        lastMessage = text;
        KLOG("ui", LOG_NOTICE, "message: \"", text, "\"");
    }
}

void UpdaterPanel::SetProgress(double value)
{
    progress = value;
}

void UpdaterPanel::ShowButtons(bool show)
{
    // Measured before the visibility changes, so a repeated call with the same value logs nothing.
    const bool changed = quitButton.isVisible() != show || progressBar.isVisible() == show;
    progressBar.setVisible(!show);
    launchInstallerButton.setVisible(show);
    quitButton.setVisible(show);
    if (changed)
        KLOG("ui", LOG_NOTICE, show ? "buttons shown" : "buttons hidden");
}
} // namespace Updater
} // namespace Korvane
