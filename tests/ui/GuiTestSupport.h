#pragma once
// Helpers for the GUI tests: JUCE's GUI is initialised once per test binary (the test
// environment in GuiTestSupport.cpp); these run the message loop and read rendered pixels.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace GuiTest
{
// Runs the message loop for the given time.
void Pump(int milliseconds);
// Runs the message loop until done() is true or the time is up; returns done().
bool PumpUntil(const std::function<bool()>& done, int timeoutMilliseconds = 3000);

// Counts the pixels of rows y0..y1-1 and columns x0..x1-1 that satisfy the predicate.
int CountPixels(const juce::Image& image, int x0, int y0, int x1, int y1,
                const std::function<bool(juce::Colour)>& predicate);

// The smallest rectangle holding every pixel that satisfies the predicate (empty when none).
juce::Rectangle<int> BoundsOfPixels(const juce::Image& image, const std::function<bool(juce::Colour)>& predicate);

// Renders the component and its children as they are drawn on screen (scale 1).
juce::Image Snapshot(juce::Component& component);
} // namespace GuiTest
