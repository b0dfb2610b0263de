// The close box of a window on an X server without a window manager: the
// WM_DELETE_WINDOW message itself. Include after GoogleTest (Xlib's macros
// would clash with it).
#pragma once

#include <X11/Xlib.h>

namespace hx::test {

inline void sendWindowClose(Display* display, Window id) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = id;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, id, False, NoEventMask, &close);
    XSync(display, False);
}

} // namespace hx::test
