// Windows on an X server without a window manager: the top-level window of
// a title, and its close box (the WM_DELETE_WINDOW message itself). Include
// after GoogleTest (Xlib's macros would clash with it); it uses GoogleTest's
// macros.
#pragma once

#include "tests/platform/appkit/XvfbServer.h"

#include <X11/Xlib.h>

#include <cstdlib>

#include <string>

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

// Starts the test's private server into `display`; without Xvfb the test is
// skipped (on CI a failure), a server that does not start fails it. The
// caller returns when `display` stays empty.
inline void startPrivateServer(XvfbServer& server, std::string& display) {
    const std::string xvfb = findXvfb();
    if (xvfb.empty()) {
        if (std::getenv("CI")) ADD_FAILURE() << "Xvfb is missing (package xvfb)";
        GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    }
    display = server.start(xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
}

// The top-level window with the title, or 0.
inline Window findTitledWindow(Display* d, const char* title) {
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (std::string(name) == title) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

} // namespace hx::test
