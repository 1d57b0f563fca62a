/*
 * Checks UpdaterPanel through its accessors: where its children sit at three panel sizes, its
 * starting state, the swap between progress bar and buttons, how the buttons and the bar are
 * painted, that clicks reach the two actions, and how message bytes become text. Each test gets a
 * fresh panel from the UiPanel fixture, whose launch and quit actions count their calls in fixture
 * fields. Drawing tests first size the panel to 500x120, then snapshot one child and count its
 * pixels by colour. Tests that wait on asynchronous clicks or on the bar's animation pump the
 * message loop until a condition holds or the wait runs out.
 */
#include "GuiTestSupport.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterPanel.h"

#include <gtest/gtest.h>

using Korvane::Updater::UpdaterLookAndFeel;
using Korvane::Updater::UpdaterPanel;

namespace
{
// Fixture shared by every test here: it installs the updater look and feel as the default and
// builds one panel named "main" whose two actions count their calls.
class UiPanel : public ::testing::Test
{
protected:
    UiPanel() { juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel); }
    // Clearing the default runs in the destructor body, before the lookAndFeel member is
    // destroyed, so JUCE is never left pointing at a destroyed look and feel.
    ~UiPanel() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    UpdaterLookAndFeel lookAndFeel;
    // Incremented by the panel's launch action; ClickingAButtonCallsItsAction reads it after
    // pumping the message loop.
    int launchCalls = 0;
    int quitCalls = 0;
    // The first action belongs to the Launch Installer button and the second to the Quit button,
    // as ClickingAButtonCallsItsAction checks.
    UpdaterPanel panel{"main", [this] { ++launchCalls; }, [this] { ++quitCalls; }};
};

// One layout expectation: the panel size to apply, and the bounds each child must then have,
// relative to the panel.
struct LayoutCase
{
    int width;
    int height;
    juce::Rectangle<int> message;
    juce::Rectangle<int> bar;
    juce::Rectangle<int> launchInstaller;
    juce::Rectangle<int> quit;
};

// gtest calls this to name a failing case by its size, such as 500x120, instead of printing the
// struct's raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.width << "x" << c.height;
}

class UiPanelLayout : public UiPanel, public ::testing::WithParamInterface<LayoutCase>
{
};
} // namespace

// Setting the bounds alone must lay the children out; nothing else is called before the bounds are
// compared.
TEST_P(UiPanelLayout, ChildrenFollowThePanelSize)
{
    const LayoutCase& c = GetParam();
    panel.setBounds(0, 0, c.width, c.height);

    EXPECT_EQ(panel.GetMessageLabel().getBounds(), c.message);
    EXPECT_EQ(panel.GetProgressBar().getBounds(), c.bar);
    EXPECT_EQ(panel.GetLaunchInstallerButton().getBounds(), c.launchInstaller);
    EXPECT_EQ(panel.GetQuitButton().getBounds(), c.quit);
    // The message font does not depend on the panel size: 20 pixels high and not bold in every
    // case.
    EXPECT_FLOAT_EQ(panel.GetMessageLabel().getFont().getHeight(), 20.0f);
    EXPECT_FALSE(panel.GetMessageLabel().getFont().isBold());
}

// In all three cases the message label spans the full width over the top half, rounded down (120
// gives 60, 201 gives 100). The bar is inset 25 pixels on each side (500 gives 450, 301 gives
// 251). The bar's and the buttons' bottom edges both sit 25 pixels above the panel's bottom: at
// 500x120, 55+40 and 65+30 both reach 95.
INSTANTIATE_TEST_SUITE_P(
    Sizes, UiPanelLayout,
    ::testing::Values(
        // The window's own size: the buttons take the bar's place.
        LayoutCase{500, 120, {0, 0, 500, 60}, {25, 55, 450, 40}, {70, 65, 110, 30}, {320, 65, 110, 30}},
        // Half the height: the bar shrinks to half the height.
        LayoutCase{500, 60, {0, 0, 500, 30}, {25, 5, 450, 30}, {70, 5, 110, 30}, {320, 5, 110, 30}},
        // Taller than needed: the bar keeps its 40 pixels; odd sizes truncate.
        LayoutCase{301, 201, {0, 0, 301, 100}, {25, 136, 251, 40}, {20, 146, 110, 30}, {170, 146, 110, 30}}));

// Only the message label and the bar start out visible; the buttons exist and are children of the
// panel, but stay hidden until ShowButtons(true).
TEST_F(UiPanel, StartsWithMessageAndBarAndNoButtons)
{
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_EQ(panel.GetMessageLabel().getName(), "message");
    EXPECT_TRUE(panel.GetMessageLabel().getText().isEmpty());
    EXPECT_EQ(panel.GetMessageLabel().getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_TRUE(panel.GetMessageLabel().isVisible());
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
    EXPECT_EQ(panel.GetLaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.GetQuitButton().getButtonText(), "Quit");
    EXPECT_EQ(panel.GetLaunchInstallerButton().getParentComponent(), &panel);
    EXPECT_EQ(panel.GetQuitButton().getParentComponent(), &panel);
}

TEST_F(UiPanel, ShowButtonsSwapsTheBarForTheButtons)
{
    // The sequence true, false, true checks that the swap goes both ways and can be repeated;
    // streaming show into each expectation marks which step failed.
    for (bool show : {true, false, true})
    {
        panel.ShowButtons(show);
        EXPECT_EQ(panel.GetProgressBar().isVisible(), !show) << show;
        EXPECT_EQ(panel.GetLaunchInstallerButton().isVisible(), show) << show;
        EXPECT_EQ(panel.GetQuitButton().isVisible(), show) << show;
        // The message label is expected to stay visible whichever of the two is shown.
        EXPECT_TRUE(panel.GetMessageLabel().isVisible());
    }
}

TEST_F(UiPanel, ButtonsAreDrawnFlatWithWhiteText)
{
    panel.setBounds(0, 0, 500, 120);
    panel.ShowButtons(true);
    // The quit button is 110x30 at this panel size, so the counts below cover the whole snapshot.
    const juce::Image image = GuiTest::Snapshot(panel.GetQuitButton());
    // The face colour fills the middle of the button apart from the text.
    const int face = GuiTest::CountPixels(image, 0, 0, 110, 30, [](juce::Colour c) { return c == juce::Colour(0xFF47464D); });
    const int text = GuiTest::CountPixels(image, 0, 0, 110, 30, [](juce::Colour c) {
        return c.getRed() > 0xE0 && c.getGreen() > 0xE0 && c.getBlue() > 0xE0;
    });
    // More than half of the 3300 pixels must be exactly the face colour, which rules out gradients
    // and borders over most of the button.
    EXPECT_GT(face, 110 * 30 / 2);
    // At least a few near-white pixels must show, from the "Quit" label drawn on the face.
    EXPECT_GT(text, 10);
}

TEST_F(UiPanel, ClickingAButtonCallsItsAction)
{
    panel.ShowButtons(true);
    // triggerClick delivers the click through the message loop, so the counter is polled with
    // PumpUntil rather than checked at once.
    panel.GetLaunchInstallerButton().triggerClick();
    EXPECT_TRUE(GuiTest::PumpUntil([this] { return launchCalls == 1; }));
    EXPECT_EQ(quitCalls, 0);

    // Two clicks in a row must give two calls, with no merging of clicks and no effect on the
    // other counter.
    panel.GetQuitButton().triggerClick();
    panel.GetQuitButton().triggerClick();
    EXPECT_TRUE(GuiTest::PumpUntil([this] { return quitCalls == 2; }));
    EXPECT_EQ(launchCalls, 1);
}

TEST_F(UiPanel, EmptyActionsDoNothing)
{
    // Both a nullptr and an empty std::function are accepted as actions.
    UpdaterPanel bare("bare", nullptr, {});
    bare.ShowButtons(true);
    // buttonClicked is called directly, so this part runs synchronously without the message loop;
    // clicking with no action must neither crash nor hide the buttons.
    bare.buttonClicked(&bare.GetLaunchInstallerButton());
    bare.buttonClicked(&bare.GetQuitButton());
    EXPECT_TRUE(bare.GetQuitButton().isVisible());
}

TEST_F(UiPanel, MessageBytesAreEightBitCharacters)
{
    // The bytes 0xE9 and 0xFF are invalid as UTF-8 here. The expectations below require each byte
    // to become exactly one character with the same code point, so the length in characters equals
    // the byte count (11).
    const std::string text = "Caf\xE9 \xFF ok";
    panel.SetMessage(text);
    const juce::String shown = panel.GetMessageLabel().getText();
    ASSERT_EQ(shown.length(), static_cast<int>(text.size()));
    EXPECT_EQ(shown[3], static_cast<juce::juce_wchar>(0xE9));
    EXPECT_EQ(shown[5], static_cast<juce::juce_wchar>(0xFF));
    EXPECT_EQ(shown.substring(0, 3), "Caf");

    // Plain ASCII must come through unchanged as well.
    panel.SetMessage("Downloading latest version...");
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Downloading latest version...");
}

TEST_F(UiPanel, BarFillsHalfWayAtOneHalfWithTwoColouredPercentage)
{
    panel.setBounds(0, 0, 500, 120);
    // GetProgress returns the value just set, while the drawn bar only reaches it later.
    panel.SetProgress(0.5);
    EXPECT_DOUBLE_EQ(panel.GetProgress(), 0.5);
    const juce::Colour fill(0xFF00BCFA);
    const juce::Colour background(0xFFEEEEEE);
    juce::ProgressBar& bar = panel.GetProgressBar();
    // The bar moves towards a new value on its own timer.
    ASSERT_TRUE(GuiTest::PumpUntil([&] { return GuiTest::Snapshot(bar).getPixelAt(224, 1) == fill; }, 5000));

    const juce::Image image = GuiTest::Snapshot(bar);
    // The bar measures 450x40 at a 500x120 panel, so half of it is columns 0 to 224.
    ASSERT_EQ(image.getWidth(), 450);
    ASSERT_EQ(image.getHeight(), 40);
    // Row 1 and row 39 are both checked, so the fill and the background each cover the full height
    // of the bar.
    EXPECT_EQ(image.getPixelAt(0, 1), fill);
    EXPECT_EQ(image.getPixelAt(224, 39), fill);
    EXPECT_EQ(image.getPixelAt(225, 1), background);
    EXPECT_EQ(image.getPixelAt(449, 39), background);

    // "50%" straddles the edge: dark over the fill, white over the rest, never the other way.
    auto dark = [](juce::Colour c) { return c.getBlue() < 0x80; };
    auto reddish = [](juce::Colour c) { return c.getRed() > 0x10; };
    auto white = [](juce::Colour c) { return c.getRed() > 0xF8 && c.getGreen() > 0xF8 && c.getBlue() > 0xF8; };
    auto belowBackground = [](juce::Colour c) { return c.getRed() < 0xEE || c.getGreen() < 0xEE || c.getBlue() < 0xEE; };
    // The left 225 columns must hold some dark text pixels and no pixel whose red rises above
    // 0x10, so nothing white spills onto the fill.
    EXPECT_GT(GuiTest::CountPixels(image, 0, 0, 225, 40, dark), 10);
    EXPECT_EQ(GuiTest::CountPixels(image, 0, 0, 225, 40, reddish), 0);
    // The right half must hold some near-white text and no pixel darker than the background, so no
    // dark text lands on it.
    EXPECT_GT(GuiTest::CountPixels(image, 225, 0, 450, 40, white), 10);
    EXPECT_EQ(GuiTest::CountPixels(image, 225, 0, 450, 40, belowBackground), 0);
}

TEST_F(UiPanel, BarShowsOnlyItsBackgroundWithoutAKnownFraction)
{
    panel.setBounds(0, 0, 500, 120);
    // A negative value stands for an unknown fraction; the bar is then expected to show only its
    // background colour.
    panel.SetProgress(-1.0);
    juce::ProgressBar& bar = panel.GetProgressBar();
    const juce::Colour background(0xFFEEEEEE);
    auto notBackground = [&](juce::Colour c) { return c != background; };
    // Waits up to three seconds for every one of the 450x40 pixels to be background, allowing the
    // bar to animate away from any earlier drawing.
    ASSERT_TRUE(GuiTest::PumpUntil(
        [&] { return GuiTest::CountPixels(GuiTest::Snapshot(bar), 0, 0, 450, 40, notBackground) == 0; }, 3000));
    // It stays that way: no percentage text appears later.
    GuiTest::Pump(100);
    EXPECT_EQ(GuiTest::CountPixels(GuiTest::Snapshot(bar), 0, 0, 450, 40, notBackground), 0);
}
