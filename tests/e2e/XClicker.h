#pragma once
// Clicks into a top-level window of the X display named by DISPLAY, found by its title, the
// way a user's mouse would (press and release of the first button at window coordinates).
#include <string>

namespace E2E
{
struct WindowGeometry
{
    int width = 0;
    int height = 0;
};

// False when the display cannot be opened or no mapped window has that title (yet).
bool FindWindow(const std::string& title, WindowGeometry& geometry);
bool ClickInWindow(const std::string& title, int x, int y);
} // namespace E2E
