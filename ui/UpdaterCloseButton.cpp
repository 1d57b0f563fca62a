/*
 * Builds the cross once as two strokes across a unit square and, on each paint, scales it into a
 * square centred on the button, lightening black to grey while hovered.
 */
#include "UpdaterCloseButton.h"

#include "UpdaterLookAndFeel.h"

namespace Korvane
{
namespace Updater
{
const juce::Colour UpdaterCloseButton::CrossColour(0xFF000000);

UpdaterCloseButton::UpdaterCloseButton() : juce::Button("close")
{
    shape.addLineSegment(juce::Line<float>(0.0f, 0.0f, 1.0f, 1.0f), 0.168f);
    shape.addLineSegment(juce::Line<float>(1.0f, 0.0f, 0.0f, 1.0f), 0.168f);
}

void UpdaterCloseButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                                     bool shouldDrawButtonAsDown)
{
    juce::Colour colour = CrossColour;
    if (shouldDrawButtonAsHighlighted)
        colour = UpdaterLookAndFeel::Lighten(colour, 0.625f);

    const float cx = static_cast<float>(getWidth()) * 0.5f;
    const float cy = static_cast<float>(getHeight()) * 0.5f;
    // Size comes from the smaller half-side: a 40 by 30 button gives 15 * 0.65 = 9.75, a square of
    // about 10.7 pixels, or 9 and 9.9 while pressed.
    const float size = juce::jmin(cx, cy) * (shouldDrawButtonAsDown ? 0.6f : 0.65f);

    const juce::Rectangle<float> square(cx - 0.55f * size, cy - 0.55f * size, 1.1f * size, 1.1f * size);
    g.setColour(colour);
    g.fillPath(shape, shape.getTransformToScaleToFit(square, true, juce::Justification::centred));
}
} // namespace Updater
} // namespace Korvane
