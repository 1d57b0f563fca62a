#pragma once
// Makes the X display usable by the UI framework when no window manager runs on it (a virtual
// display on a build machine): the framework only looks up the ICCCM window-manager atoms and
// its first window fails with BadAtom when they do not exist yet. Creating them changes
// nothing where a window manager runs, because they exist already there.
namespace Korvane
{
namespace Updater
{
// Main thread, before the framework creates its first window. Keeps one display connection
// open for the life of the process so that the atoms outlive a server reset. Does nothing
// when no display can be opened.
void PrepareDisplay();
} // namespace Updater
} // namespace Korvane
