#pragma once
// The application object: parses the command line, creates the look and feel and the updater
// window, and at the end hands the window's relaunch request to the entry point.
// Message thread only.
#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

namespace Korvane
{
namespace Updater
{
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication() = default;
    // Deletes the look and feel, then the window if one is still held.
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override { return "Updater"; }
    const juce::String getApplicationVersion() override { return "2.1.0.1400"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    // Parses the process arguments; a bad command line prints the usage and ends the process
    // with status 1. Then starts the window.
    void initialise(const juce::String& commandLine) override;
    // Copies the window's relaunch request, deletes the window, clears the default look and feel.
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

    // The application start, after a successful parse.
    void Start(const std::string& sku, const std::string& server, const std::string& affinity);

private:
    std::unique_ptr<UpdaterWindow> window;
    std::unique_ptr<UpdaterLookAndFeel> lookAndFeel;
};
} // namespace Updater
} // namespace Korvane
