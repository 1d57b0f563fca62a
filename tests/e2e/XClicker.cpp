/*
 * Finds a viewable top-level window by its exact title and clicks it with synthetic button 1
 * events. Each public call opens its own display connection, which DisplayConnection closes when
 * the call returns, and searches only the root window's direct children. A click is a press and
 * then a release at window-relative coordinates, followed by XSync.
 */
#include "XClicker.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace E2E
{
namespace
{
struct DisplayConnection
{
    Display* display = XOpenDisplay(nullptr);
    ~DisplayConnection()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
};

Window FindByTitle(Display* display, const std::string& title)
{
    Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) == 0)
        return 0;
    // XQueryTree lists children from bottom to top in stacking order, so when two viewable windows
    // share a title the lowest one is chosen.
    for (unsigned int i = 0; i < count && found == 0; ++i)
    {
        // The title is stored as UTF-8 text, which XFetchName does not return.
        XTextProperty name{};
        XWindowAttributes attributes;
        if (XGetWMName(display, children[i], &name) != 0 && name.value != nullptr)
        {
            // The string is built from nitems bytes rather than read up to a terminator, and it is
            // compared byte for byte.
            const std::string text(reinterpret_cast<const char*>(name.value), name.nitems);
            if (text == title && XGetWindowAttributes(display, children[i], &attributes) != 0
                && attributes.map_state == IsViewable)
                found = children[i];
            XFree(name.value);
        }
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

void SendButton(Display* display, Window window, int type, int x, int y)
{
    XEvent event;
    // Zeroing the event leaves unset fields, such as subwindow and the root coordinates, at 0.
    std::memset(&event, 0, sizeof(event));
    event.xbutton.type = type;
    event.xbutton.display = display;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.same_screen = True;
    event.xbutton.button = Button1;
    // A release carries Button1Mask because the button was down just before it, as in a real
    // click.
    event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
    event.xbutton.time = CurrentTime;
    XSendEvent(display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    XFlush(display);
}
} // namespace

bool FindWindow(const std::string& title, WindowGeometry& geometry)
{
    DisplayConnection connection;
    if (connection.display == nullptr)
        return false;
    const Window window = FindByTitle(connection.display, title);
    XWindowAttributes attributes;
    if (window == 0 || XGetWindowAttributes(connection.display, window, &attributes) == 0)
        return false;
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    return true;
}

bool ClickInWindow(const std::string& title, int x, int y)
{
    DisplayConnection connection;
    if (connection.display == nullptr)
        return false;
    const Window window = FindByTitle(connection.display, title);
    if (window == 0)
        return false;
    SendButton(connection.display, window, ButtonPress, x, y);
    SendButton(connection.display, window, ButtonRelease, x, y);
    // Waits until the server has handled both events, so they are not lost when the connection
    // closes.
    XSync(connection.display, False);
    return true;
}
} // namespace E2E
