/*
 * Overrides LookAndFeel_V3's drawing of button faces, progress bars and title bars and supplies
 * UpdaterCloseButton for the close button. The constructor installs ProgressFill as the bar's
 * foreground colour, which drawProgressBar reads back through the bar, so a colour set on the bar
 * itself takes precedence.
 */
#include "UpdaterLookAndFeel.h"

#include "UpdaterCloseButton.h"

#include <cmath>

namespace Korvane
{
namespace Updater
{
const juce::Colour UpdaterLookAndFeel::ProgressFill(0xFF00BCFA);
const juce::Colour UpdaterLookAndFeel::TextOverFill(0xFF000000);
const juce::Colour UpdaterLookAndFeel::TextOverBackground(0xFFFFFFFF);

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, ProgressFill);
}

juce::Colour UpdaterLookAndFeel::Lighten(juce::Colour colour, float factor)
{
    // Scales each channel's distance from white: factor 1 keeps the colour, 0 gives white. For a
    // channel of 71 and factor 0.71428573, 255 - 184 * 0.714 = 123.6, truncated to 123.
    auto lift = [factor](juce::uint8 c) {
        return static_cast<juce::uint8>(255.0f - static_cast<float>(255 - c) * factor);
    };
    return juce::Colour(lift(colour.getRed()), lift(colour.getGreen()), lift(colour.getBlue()), colour.getAlpha());
}

void UpdaterLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    juce::Colour colour = backgroundColour;
    if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
        colour = Lighten(colour, 0.71428573f);

    const float w = static_cast<float>(button.getWidth()) - 1.0f;
    const float h = static_cast<float>(button.getHeight()) - 1.0f;
    if (!(w > 0.0f) || !(h > 0.0f))
        return;

    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();

    juce::Path face;
    // A corner stays rounded only when neither edge meeting there is connected to a neighbouring
    // button.
    face.addRoundedRectangle(0.5f, 0.5f, w, h, 4.0f, 4.0f, !(left || top), !(right || top), !(left || bottom),
                             !(right || bottom));
    g.setColour(colour);
    g.fillPath(face);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& textToShow)
{
    g.fillAll(bar.findColour(juce::ProgressBar::backgroundColourId));

    const double clamped = juce::jlimit(0.0, 1.0, progress);
    // Progress outside 0..1 is clamped, so -1 draws an empty bar; 0.5 on a 450-pixel bar fills 225
    // pixels.
    const int filled = static_cast<int>(clamped * width);
    g.setColour(bar.findColour(juce::ProgressBar::foregroundColourId));
    g.fillRect(0, 0, filled, height);

    if (textToShow.isEmpty())
        return;
    g.setFont(juce::Font(juce::jlimit(0.1f, 10000.0f, static_cast<float>(height) * 0.45f), juce::Font::bold));
    {
        // The text is drawn twice with the same layout, once clipped to the filled part and once
        // to the rest, so a glyph crossing the edge changes colour where the fill ends; each saved
        // state restores the clip for the next pass.
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(0, 0, filled, height);
        g.setColour(TextOverFill);
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
    {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(filled, 0, static_cast<int>((1.0 - clamped) * width), height);
        g.setColour(TextOverBackground);
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

void UpdaterLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                                    int /*titleSpaceX*/, int titleSpaceW, const juce::Image* /*icon*/,
                                                    bool /*drawTitleTextOnLeft*/)
{
    juce::ignoreUnused(w);
    const bool active = window.isActiveWindow();
    const juce::Colour background = window.getBackgroundColour();
    g.fillAll(background.contrasting(active ? 0.05f : 0.02f));

    const juce::Font font(juce::jlimit(0.1f, 10000.0f, static_cast<float>(h) * 0.4f), juce::Font::bold);
    g.setFont(font);
    const juce::String title = window.getName();
    const int textWidth =
        juce::jmin(titleSpaceW, static_cast<int>(std::ceil(font.getStringWidthFloat(title))));

    // A text colour set on the window or on this look and feel wins; otherwise the text contrasts
    // with the background, more strongly when the window is active.
    if (window.isColourSpecified(juce::DocumentWindow::textColourId)
        || isColourSpecified(juce::DocumentWindow::textColourId))
        g.setColour(window.findColour(juce::DocumentWindow::textColourId));
    else
        g.setColour(background.contrasting(active ? 0.7f : 0.4f));

    // Centred on the whole window width rather than on the given title space, whose left edge is
    // ignored; a title wider than the space is cut with an ellipsis.
    g.drawText(title, (window.getWidth() - textWidth) / 2, 0, textWidth, h, juce::Justification::centredLeft, true);
}

juce::Button* UpdaterLookAndFeel::createDocumentWindowButton(int buttonType)
{
    if (buttonType == juce::DocumentWindow::closeButton)
        return new UpdaterCloseButton();
    return juce::LookAndFeel_V3::createDocumentWindowButton(buttonType);
}
} // namespace Updater
} // namespace Korvane
