/*
 * Creates the six window-manager atoms on a display connection kept open in a static, so later
 * windows find them; after one successful open every call returns at once, and a failed open is
 * retried on the next call.
 */
#include "DisplayPreparation.h"

#include <X11/Xlib.h>

namespace Korvane
{
namespace Updater
{
void PrepareDisplay()
{
    static Display* display = nullptr;
    if (display != nullptr)
        return;
    display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    char* names[] = {const_cast<char*>("WM_PROTOCOLS"), const_cast<char*>("WM_TAKE_FOCUS"),
                     const_cast<char*>("WM_DELETE_WINDOW"), const_cast<char*>("_NET_WM_PING"),
                     const_cast<char*>("WM_STATE"), const_cast<char*>("WM_CHANGE_STATE")};
    Atom atoms[sizeof(names) / sizeof(names[0])];
    XInternAtoms(display, names, static_cast<int>(sizeof(names) / sizeof(names[0])), False, atoms);
    XSync(display, False);
}
} // namespace Updater
} // namespace Korvane
