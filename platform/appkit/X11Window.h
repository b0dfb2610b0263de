// Showing a window on an X server.
//
// Programs are headless by default, even with DISPLAY set. One that asks
// (showOnScreen) gets an Xlib window when DISPLAY answers; otherwise one
// line is logged and it stays headless. The X window never shows black: it
// is mapped once its image is drawn (at once when it is, else after its
// next display pass), with that frame as its background, which the server
// paints from the map on. The image is copied to the X window through
// Cairo's Xlib surface (operator source): the whole of it on an expose, the
// dirty region after each display pass.
//
// Input: button 1 press, motion and release are mouse down, dragged and
// up; buttons 4/5 scroll deltaY +1/-1, 6/7 deltaX +1/-1; Control stands for
// Command; a key press gives its characters; WM_DELETE_WINDOW closes the
// window; NSBeep rings the bell. Xlib is used on the main thread only; a
// thread polls the connection's descriptor and signals a run-loop source.
#pragma once

#include "platform/appkit/NSWindow.h"

namespace hx::appkit {

// Shows the window on the X server of DISPLAY; false (the line logged)
// when there is none. The window stays shown until it closes or the
// program ends.
bool showOnScreen(NSWindow* window);
// The X window's id (0 when not shown).
unsigned long screenWindowId(NSWindow* window);
// The first visible window shown on an X server, or null (none shown, or
// no server): where a modal nobody scripted asks a person.
NSWindow* windowOnScreen();
// Waits until the server has taken every request so far (the first
// display reached it).
void syncScreen();

} // namespace hx::appkit
