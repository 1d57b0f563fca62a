/*
 * Application object that turns the stored process arguments into an updater window. On shutdown
 * it saves the window's relaunch flag into the process-wide slot that main reads once the message
 * loop has returned.
 */
#include "JUCEUpdaterApplication.h"

#include "CommandLine.h"
#include "Relaunch.h"

#include <iostream>

namespace Korvane
{
namespace Updater
{
JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    lookAndFeel.reset();
    window.reset();
}

void JUCEUpdaterApplication::initialise(const juce::String& /*commandLine*/)
{
    CommandLine options;
    // JUCE's commandLine string is ignored; the arguments captured by main are parsed instead.
    if (!ParseCommandLine(ProcessArguments(), options))
    {
        WriteUsage(std::cout);
        ExitProcessNow(1);
    }
    // Stored before the window starts, so main finds them after the message loop.
    RelaunchArguments() = options.relaunchArguments;
    Start(options.sku, options.server, options.affinity);
}

void JUCEUpdaterApplication::Start(const std::string& sku, const std::string& server, const std::string& affinity)
{
    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
    window = std::make_unique<UpdaterWindow>(sku, server, affinity);
    window->Start();
}

void JUCEUpdaterApplication::shutdown()
{
    if (window != nullptr)
    {
        // Read before the window is deleted, since the flag belongs to the window.
        RelaunchRequested() = window->relaunch;
        std::unique_ptr<UpdaterWindow> closing(std::move(window));
        closing.reset();
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/)
{
}
} // namespace Updater
} // namespace Korvane
