#pragma once
// The updater's look and feel: flat rounded buttons, a flat progress bar whose percentage is
// dark over the filled part and white over the rest, a title bar in a contrasting shade of
// the window background with the title centred, and the drawn close button.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

namespace Korvane
{
namespace Updater
{
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    // Sets the progress bar's fill colour.
    UpdaterLookAndFeel();

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;
    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int titleSpaceX,
                                    int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;
    // An UpdaterCloseButton for the close button, the base buttons otherwise. The caller owns the result.
    juce::Button* createDocumentWindowButton(int buttonType) override;

    static const juce::Colour ProgressFill;
    static const juce::Colour TextOverFill;
    static const juce::Colour TextOverBackground;

    // Each of red, green and blue c becomes the integer part of 255 - (255 - c) * factor.
    static juce::Colour Lighten(juce::Colour colour, float factor);
};
} // namespace Updater
} // namespace Korvane
