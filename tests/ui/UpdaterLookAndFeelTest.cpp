/*
 * Tests UpdaterLookAndFeel by drawing into blank transparent ARGB images and reading back pixel
 * colours and bounds. It covers progress-bar fill and text colours, button faces and corners, the
 * close-button cross, title-bar layout, and the log window's close behaviour. The fixture installs
 * the look-and-feel as the JUCE default for each test and clears it on teardown, so buttons and
 * windows created during a test pick it up. GUI set-up and pixel helpers come from GuiTestSupport.
 */
#include "GuiTestSupport.h"
#include "UpdaterCloseButton.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"

#include <gtest/gtest.h>

#include <memory>

using Korvane::Updater::UpdaterCloseButton;
using Korvane::Updater::UpdaterLookAndFeel;
using Korvane::Updater::UpdaterWindow;

namespace
{
juce::Image Blank(int width, int height)
{
    // The image is cleared to transparent, so any pixel with alpha above zero was painted by the
    // drawing call.
    return juce::Image(juce::Image::ARGB, width, height, true);
}

bool Opaque(juce::Colour c)
{
    return c.getAlpha() == 255;
}
bool Painted(juce::Colour c)
{
    return c.getAlpha() > 0;
}

class UiLookAndFeel : public ::testing::Test
{
protected:
    // Clearing the default in the destructor keeps JUCE from holding a pointer to the member once
    // it is destroyed.
    UiLookAndFeel() { juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel); }
    ~UiLookAndFeel() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // ProgressBar keeps a reference to the value it is given, so the local copy must outlive the
    // bar. The progress actually drawn is the argument passed straight to drawProgressBar.
    juce::Image DrawBar(int width, int height, double progress, const juce::String& text)
    {
        double value = progress;
        juce::ProgressBar bar(value);
        bar.setSize(width, height);
        juce::Image image = Blank(width, height);
        juce::Graphics g(image);
        lookAndFeel.drawProgressBar(g, bar, width, height, progress, text);
        return image;
    }

    UpdaterLookAndFeel lookAndFeel;
};
} // namespace

TEST_F(UiLookAndFeel, ProgressBarColoursAreSet)
{
    EXPECT_EQ(lookAndFeel.findColour(juce::ProgressBar::foregroundColourId), juce::Colour(0xFF00BCFA));
    EXPECT_EQ(lookAndFeel.findColour(juce::ProgressBar::backgroundColourId), juce::Colour(0xFFEEEEEE));
}

TEST_F(UiLookAndFeel, ProgressBarFillWidthFollowsTheClampedProgress)
{
    struct Case
    {
        int width;
        double progress;
        int filled;
    };
    const juce::Colour fill(0xFF00BCFA);
    const juce::Colour background(0xFFEEEEEE);
    // Each case gives a width, a progress and the expected filled width. 0.999 × 450 = 449.55
    // truncates to 449. 1.5 is clamped to 450 and -1.0 to 0. 3 × 0.5 = 1.5 gives 1.
    for (const Case& c : {Case{450, 0.5, 225}, Case{200, 0.25, 50}, Case{450, 0.999, 449}, Case{450, 1.0, 450},
                          Case{450, 1.5, 450}, Case{450, -1.0, 0}, Case{450, 0.0, 0}, Case{3, 0.5, 1}})
    {
        const juce::Image image = DrawBar(c.width, 20, c.progress, {});
        // The top and bottom rows check that the fill spans the bar's full height.
        for (int y : {0, 19})
        {
            if (c.filled > 0)
            {
                EXPECT_EQ(image.getPixelAt(c.filled - 1, y), fill) << c.width << " " << c.progress;
            }
            if (c.filled < c.width)
            {
                EXPECT_EQ(image.getPixelAt(c.filled, y), background) << c.width << " " << c.progress;
            }
        }
        // The counts are exact, so no column at the boundary may be blended: each column is either
        // all fill or all background.
        EXPECT_EQ(GuiTest::CountPixels(image, 0, 0, c.width, 20, [&](juce::Colour p) { return p == fill; }),
                  c.filled * 20);
        EXPECT_EQ(GuiTest::CountPixels(image, 0, 0, c.width, 20, [&](juce::Colour p) { return p == background; }),
                  (c.width - c.filled) * 20);
    }
}

TEST_F(UiLookAndFeel, PercentageIsBlackOverTheFillAndWhiteElsewhere)
{
    // The text sits entirely over the fill, entirely over the background, or across both.
    struct Case
    {
        double progress;
        bool darkExpected;
        bool whiteExpected;
    };
    // The text is centred, so 0.5 puts it across the boundary, 0.9 wholly over the fill and 0.1
    // wholly over the background.
    for (const Case& c : {Case{0.5, true, true}, Case{0.9, true, false}, Case{0.1, false, true}})
    {
        const juce::Image image = DrawBar(450, 40, c.progress, "50%");
        // The filled width is truncated in the same way as in the fill-width cases.
        const int filled = static_cast<int>(c.progress * 450);
        const int darkInFill = GuiTest::CountPixels(image, 0, 0, filled, 40, [](juce::Colour p) { return p.getBlue() < 0x60; });
        const int lightInFill = GuiTest::CountPixels(image, 0, 0, filled, 40, [](juce::Colour p) { return p.getRed() > 0x10; });
        const int whiteInRest = GuiTest::CountPixels(image, filled, 0, 450, 40,
                                                     [](juce::Colour p) { return p.getRed() > 0xF8 && p.getBlue() > 0xF8; });
        const int darkInRest = GuiTest::CountPixels(image, filled, 0, 450, 40,
                                                    [](juce::Colour p) { return p.getRed() < 0xEE || p.getBlue() < 0xEE; });
        EXPECT_EQ(darkInFill > 10, c.darkExpected) << c.progress;
        // The fill has a red channel of 0, so any pixel with red above 0x10 inside the fill would
        // be light text.
        EXPECT_EQ(lightInFill, 0) << c.progress;
        EXPECT_EQ(whiteInRest > 10, c.whiteExpected) << c.progress;
        // The background is 0xEE in each channel, so anything darker in red or blue over it would
        // be dark text or blended edges.
        EXPECT_EQ(darkInRest, 0) << c.progress;
    }
}

TEST_F(UiLookAndFeel, PercentageTextIsBoldAndScalesWithTheBarHeight)
{
    // Only white text passes this test, because the 0xEE background fails it; progress 0 leaves
    // the whole bar as background.
    auto text = [](juce::Colour p) { return p.getRed() > 0xF8 && p.getBlue() > 0xF8; };
    const juce::Rectangle<int> small = GuiTest::BoundsOfPixels(DrawBar(450, 20, 0.0, "50%"), text);
    const juce::Rectangle<int> large = GuiTest::BoundsOfPixels(DrawBar(450, 40, 0.0, "50%"), text);
    ASSERT_FALSE(small.isEmpty());
    ASSERT_FALSE(large.isEmpty());
    // Text in the 40-pixel bar must be more than 3 pixels taller than in the 20-pixel bar.
    EXPECT_GT(large.getHeight(), small.getHeight() + 3);
    // Centred in the bar.
    EXPECT_NEAR(large.getCentreX(), 225, 3);
    // 20 is half the bar height of 40.
    EXPECT_NEAR(large.getCentreY(), 20, 3);
}

TEST_F(UiLookAndFeel, ButtonBackgroundIsFlatAndLightensWhenHoveredOrPressed)
{
    struct Case
    {
        bool highlighted;
        bool down;
        juce::uint32 expected;
    };
    // 0xFF7B7A7F is the lightened face. Hovered, pressed, and both together all give the same
    // colour.
    for (const Case& c : {Case{false, false, 0xFF47464D}, Case{true, false, 0xFF7B7A7F}, Case{false, true, 0xFF7B7A7F},
                          Case{true, true, 0xFF7B7A7F}})
    {
        juce::TextButton button("b");
        button.setSize(110, 30);
        juce::Image image = Blank(110, 30);
        {
            juce::Graphics g(image);
            lookAndFeel.drawButtonBackground(g, button, juce::Colour(0xFF47464D), c.highlighted, c.down);
        }
        EXPECT_EQ(image.getPixelAt(55, 15), juce::Colour(c.expected)) << c.highlighted << c.down;
        // No outline: the edge pixels inside the face have the face colour too.
        EXPECT_EQ(image.getPixelAt(55, 1), juce::Colour(c.expected));
        EXPECT_EQ(image.getPixelAt(1, 15), juce::Colour(c.expected));
        const int faceColoured = GuiTest::CountPixels(image, 0, 0, 110, 30, [&](juce::Colour p) { return p == juce::Colour(c.expected); });
        const int other = GuiTest::CountPixels(image, 0, 0, 110, 30, [&](juce::Colour p) {
            return Opaque(p) && p != juce::Colour(c.expected);
        });
        // 100 × 25 = 2500 of the 3300 pixels, which leaves room for rounded corners.
        EXPECT_GT(faceColoured, 100 * 25);
        EXPECT_EQ(other, 0);
    }
    // The alpha of 0x80 passes through unchanged, so Lighten alters only the colour channels.
    EXPECT_EQ(UpdaterLookAndFeel::Lighten(juce::Colour(0x8047464D), 0.71428573f), juce::Colour(0x807B7A7F));
}

TEST_F(UiLookAndFeel, ButtonCornersAreSquareOnConnectedEdges)
{
    struct Case
    {
        int connected;
        bool topLeftSquare, topRightSquare, bottomLeftSquare, bottomRightSquare;
    };
    using B = juce::Button;
    for (const Case& c : {Case{0, false, false, false, false},
                          Case{B::ConnectedOnLeft, true, false, true, false},
                          Case{B::ConnectedOnRight, false, true, false, true},
                          Case{B::ConnectedOnTop, true, true, false, false},
                          Case{B::ConnectedOnBottom, false, false, true, true},
                          Case{B::ConnectedOnLeft | B::ConnectedOnRight, true, true, true, true}})
    {
        juce::TextButton button("b");
        button.setSize(110, 30);
        button.setConnectedEdges(c.connected);
        juce::Image image = Blank(110, 30);
        {
            juce::Graphics g(image);
            lookAndFeel.drawButtonBackground(g, button, juce::Colour(0xFF47464D), false, false);
        }
        // One pixel in from each corner: covered by a square corner, outside a rounded one.
        EXPECT_EQ(Opaque(image.getPixelAt(1, 1)), c.topLeftSquare) << c.connected;
        EXPECT_EQ(Opaque(image.getPixelAt(108, 1)), c.topRightSquare) << c.connected;
        EXPECT_EQ(Opaque(image.getPixelAt(1, 28)), c.bottomLeftSquare) << c.connected;
        EXPECT_EQ(Opaque(image.getPixelAt(108, 28)), c.bottomRightSquare) << c.connected;
    }
}

TEST_F(UiLookAndFeel, ButtonOfOnePixelDrawsNothing)
{
    // Each point is used as a width and height; a size of one pixel in either direction must paint
    // nothing.
    for (const juce::Point<int> size : {juce::Point<int>(1, 30), juce::Point<int>(110, 1), juce::Point<int>(1, 1)})
    {
        juce::TextButton button("b");
        button.setSize(size.x, size.y);
        juce::Image image = Blank(8, 32);
        {
            juce::Graphics g(image);
            lookAndFeel.drawButtonBackground(g, button, juce::Colour(0xFF47464D), true, true);
        }
        EXPECT_EQ(GuiTest::CountPixels(image, 0, 0, 8, 32, Painted), 0) << size.x << "x" << size.y;
    }
}

TEST_F(UiLookAndFeel, CloseButtonIsTheDrawnCross)
{
    // The button created here is owned by the caller, so unique_ptr frees it.
    std::unique_ptr<juce::Button> close(lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    ASSERT_NE(dynamic_cast<UpdaterCloseButton*>(close.get()), nullptr);
    EXPECT_EQ(close->getName(), "close");
    for (int other : {juce::DocumentWindow::minimiseButton, juce::DocumentWindow::maximiseButton})
    {
        std::unique_ptr<juce::Button> button(lookAndFeel.createDocumentWindowButton(other));
        // The minimise and maximise buttons must still be created, but as a different type.
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(dynamic_cast<UpdaterCloseButton*>(button.get()), nullptr);
    }
}

TEST_F(UiLookAndFeel, CrossIsBlackGreyWhenHoveredAndSmallerWhenPressed)
{
    struct Drawn
    {
        juce::Colour centre;
        juce::Rectangle<int> bounds;
        int betweenArms;
    };
    // A fresh 40×40 button is drawn for each state, so the cross's centre is at (20,20).
    auto draw = [](bool highlighted, bool down) {
        UpdaterCloseButton button;
        button.setSize(40, 40);
        juce::Image image = Blank(40, 40);
        {
            juce::Graphics g(image);
            button.paintButton(g, highlighted, down);
        }
        // The last count covers columns 18–21 and rows 12–14, just above the centre and between
        // the two upper arms.
        return Drawn{image.getPixelAt(20, 20), GuiTest::BoundsOfPixels(image, Painted),
                     GuiTest::CountPixels(image, 18, 12, 22, 15, Painted)};
    };

    const Drawn normal = draw(false, false);
    const Drawn hovered = draw(true, false);
    const Drawn pressed = draw(false, true);

    EXPECT_EQ(normal.centre, juce::Colour(0xFF000000));
    EXPECT_EQ(hovered.centre, juce::Colour(0xFF5F5F5F));
    EXPECT_EQ(pressed.centre, juce::Colour(0xFF000000));
    // A cross, not a filled square: nothing between the upper arms.
    EXPECT_EQ(normal.betweenArms, 0);
    // Square and centred, 1.1 x 0.65 x 20 = 14.3 pixels plus the antialiased edges; pressed 1.1 x 0.6 x 20.
    EXPECT_EQ(normal.bounds.getWidth(), normal.bounds.getHeight());
    EXPECT_NEAR(normal.bounds.getCentreX(), 20, 1);
    EXPECT_NEAR(normal.bounds.getCentreY(), 20, 1);
    EXPECT_GE(normal.bounds.getWidth(), 14);
    EXPECT_LE(normal.bounds.getWidth(), 17);
    EXPECT_LT(pressed.bounds.getWidth(), normal.bounds.getWidth());
    // Hovering changes only the colour, never the size of the cross.
    EXPECT_EQ(hovered.bounds, normal.bounds);
}

TEST_F(UiLookAndFeel, TitleIsCentredOverTheWholeWindowInAContrastingBar)
{
    // The last argument keeps the window off the desktop, so it is never the active window, which
    // the assert below checks.
    juce::DocumentWindow window("Auto Update", juce::Colour(0xFFF7F7F7), juce::DocumentWindow::closeButton, false);
    window.setSize(500, 166);
    const juce::Colour bar = juce::Colour(0xFFF7F7F7).contrasting(0.02f);
    const juce::Colour text = juce::Colour(0xFFF7F7F7).contrasting(0.4f);
    ASSERT_FALSE(window.isActiveWindow());

    // A title space that is not centred: the title is centred over the window anyway.
    juce::Image image = Blank(500, 46);
    {
        juce::Graphics g(image);
        // Title space starts at 10 and is 300 wide, and the last argument asks for the title on
        // the left; it is still expected at 250, the window's centre.
        lookAndFeel.drawDocumentWindowTitleBar(window, g, 500, 46, 10, 300, nullptr, true);
    }
    EXPECT_EQ(image.getPixelAt(0, 0), bar);
    EXPECT_EQ(image.getPixelAt(499, 45), bar);
    const juce::Rectangle<int> title = GuiTest::BoundsOfPixels(image, [&](juce::Colour p) { return p != bar; });
    ASSERT_FALSE(title.isEmpty());
    EXPECT_NEAR(title.getCentreX(), 250, 4);
    // 23 is half the bar height of 46.
    EXPECT_NEAR(title.getCentreY(), 23, 4);
    // Bold text 0.4 x 46 high: capitals and descender-free letters about 13 pixels.
    EXPECT_GE(title.getHeight(), 11);
    EXPECT_LE(title.getHeight(), 19);
    EXPECT_GT(GuiTest::CountPixels(image, 0, 0, 500, 46, [&](juce::Colour p) { return p == text; }), 20);
}

TEST_F(UiLookAndFeel, LongTitleIsCutWithEllipsisInsideTheTitleSpace)
{
    juce::DocumentWindow window("An extremely long window title that does not fit", juce::Colour(0xFFF7F7F7),
                                juce::DocumentWindow::closeButton, false);
    window.setSize(200, 100);
    const juce::Colour bar = juce::Colour(0xFFF7F7F7).contrasting(0.02f);
    juce::Image image = Blank(200, 46);
    {
        juce::Graphics g(image);
        // The title space runs from 0 to 120, but the title is centred on the 200-pixel window at
        // x = 100. A width of at most 120 then keeps it within 40 to 160.
        lookAndFeel.drawDocumentWindowTitleBar(window, g, 200, 46, 0, 120, nullptr, false);
    }
    const juce::Rectangle<int> title = GuiTest::BoundsOfPixels(image, [&](juce::Colour p) { return p != bar; });
    ASSERT_FALSE(title.isEmpty());
    EXPECT_GE(title.getX(), 40);
    EXPECT_LE(title.getRight(), 160);
}

TEST_F(UiLookAndFeel, WindowsGetTheDrawnCloseButton)
{
    // Built with its default constructor, the window must get the drawn cross as its close button
    // and some other button for minimise.
    UpdaterWindow::SecondaryWindow logWindow;
    ASSERT_NE(logWindow.getCloseButton(), nullptr);
    EXPECT_NE(dynamic_cast<UpdaterCloseButton*>(logWindow.getCloseButton()), nullptr);
    ASSERT_NE(logWindow.getMinimiseButton(), nullptr);
    EXPECT_EQ(dynamic_cast<UpdaterCloseButton*>(logWindow.getMinimiseButton()), nullptr);
}

TEST_F(UiLookAndFeel, LogWindowIsHiddenAndItsCloseButtonHidesItAgain)
{
    UpdaterWindow::SecondaryWindow logWindow;
    EXPECT_EQ(logWindow.getName(), "Log window");
    EXPECT_EQ(logWindow.getBackgroundColour(), juce::Colour(0xFFFFFFFF));
    EXPECT_TRUE(logWindow.isOnDesktop());
    EXPECT_FALSE(logWindow.isVisible());
    EXPECT_NE(logWindow.getMaximiseButton(), nullptr);

    logWindow.setVisible(true);
    ASSERT_TRUE(logWindow.isVisible());
    // triggerClick delivers the click through the message loop, so the test pumps it until the
    // window is hidden.
    logWindow.getCloseButton()->triggerClick();
    EXPECT_TRUE(GuiTest::PumpUntil([&] { return !logWindow.isVisible(); }));
    // Closing only hides the window; it stays on the desktop.
    EXPECT_TRUE(logWindow.isOnDesktop());

    // Pressed while hidden, it stays hidden.
    logWindow.closeButtonPressed();
    EXPECT_FALSE(logWindow.isVisible());
}
