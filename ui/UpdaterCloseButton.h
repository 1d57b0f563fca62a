#pragma once
// The title bar's close button: a cross, black, grey while hovered, slightly smaller while
// pressed. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

namespace Korvane
{
namespace Updater
{
class UpdaterCloseButton : public juce::Button
{
public:
    // Named "close".
    UpdaterCloseButton();

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    static const juce::Colour CrossColour;

private:
    juce::Path shape;
};
} // namespace Updater
} // namespace Korvane
