/*
 * Provides the helpers for the GUI tests and registers a global gtest environment that prepares
 * the display and then holds one JUCE GUI initialiser for the whole test binary. Pump and
 * PumpUntil drive the JUCE message loop. CountPixels, BoundsOfPixels and Snapshot read colours
 * from rendered images. Components may only be created once the environment is set up, and gtest
 * sets up registered environments before any test runs.
 */
#include "GuiTestSupport.h"

#include "DisplayPreparation.h"

#include <gtest/gtest.h>

#include <memory>

namespace GuiTest
{
namespace
{
// One JUCE GUI session for the whole binary: the message manager and the desktop live from
// the first test to the last.
class JuceGuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The display is prepared before the JUCE initialiser is created.
        Korvane::Updater::PrepareDisplay();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { gui.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

// Registration runs during static initialisation, and gtest takes ownership of the environment;
// the pointer is kept only so the call is made.
const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment());
} // namespace

void Pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMilliseconds)
{
    const juce::uint32 start = juce::Time::getMillisecondCounter();
    while (!done())
    {
        // The subtraction is done on unsigned values before the cast, so elapsed time stays
        // correct when the millisecond counter wraps around.
        if (static_cast<int>(juce::Time::getMillisecondCounter() - start) > timeoutMilliseconds)
            return done();
        // The loop runs in 20 ms slices, so done() is checked about every 20 ms.
        Pump(20);
    }
    return true;
}

int CountPixels(const juce::Image& image, int x0, int y0, int x1, int y1,
                const std::function<bool(juce::Colour)>& predicate)
{
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (predicate(image.getPixelAt(x, y)))
                ++count;
    return count;
}

juce::Rectangle<int> BoundsOfPixels(const juce::Image& image, const std::function<bool(juce::Colour)>& predicate)
{
    juce::Rectangle<int> bounds;
    bool any = false;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (predicate(image.getPixelAt(x, y)))
            {
                const juce::Rectangle<int> pixel(x, y, 1, 1);
                // The first match starts the bounds, and later ones grow them. For example,
                // matches at (2,3) and (5,1) give Rectangle(2,1,4,3).
                bounds = any ? bounds.getUnion(pixel) : pixel;
                any = true;
            }
    // With no match, the default empty rectangle is returned.
    return bounds;
}

juce::Image Snapshot(juce::Component& component)
{
    return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}
} // namespace GuiTest
