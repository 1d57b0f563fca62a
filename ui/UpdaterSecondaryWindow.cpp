/*
 * Gives the hidden log window a close button that only hides it, and ExitProcessNow, which flushes
 * standard output and ends the process with std::_Exit, running no destructors or exit handlers.
 */
#include "UpdaterWindow.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace Korvane
{
namespace Updater
{
UpdaterWindow::SecondaryWindow::SecondaryWindow()
    : juce::DocumentWindow("Log window", juce::Colour(0xFFFFFFFF), juce::DocumentWindow::allButtons, true)
{
    setVisible(false);
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

void ExitProcessNow(int status)
{
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(status);
}
} // namespace Updater
} // namespace Korvane
