/*
 * Shows windows in X11 windows: a lazily opened Screen gives each shown NSWindow a fixed-size X
 * window and a cairo surface, and installs a presenter that copies the canvas pixels each display
 * pass drew. A detached poller thread waits on the connection's descriptor and signals a run-loop
 * source on the main loop, in the common modes. On the main thread that source reads and
 * dispatches the X events, turning them into NSEvents sent through NSApp. The mSignalled flag and
 * the mDrained condition pass the turn between poller and main thread. A window is mapped only
 * once its first frame is drawn, with that frame as its background.
 */
#include "platform/appkit/X11Window.h"

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <poll.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace hx::appkit {

namespace {

// One X window per shown NSWindow, kept in mShown under its X id; waitForPass holds back the map
// until the first display pass.
struct Shown {
    NSWindow* window = nullptr; // not held: forgotten when it closes
    Window xid = 0;
    cairo_surface_t* surface = nullptr;
    bool mapped = false;
    bool waitForPass = false;
};

class Screen {
public:
    // The one Screen; existing() reads it without ever opening a connection.
    static Screen*& instance() {
        static Screen* screen = nullptr;
        return screen;
    }
    static Screen* existing() { return instance(); }
    static Screen* get() {
        Screen*& screen = instance();
        // The display is tried only once: after a failed open, every later get() gives null at
        // once and windows stay headless.
        static bool tried = false;
        if (!tried) {
            tried = true;
            Display* d = XOpenDisplay(nullptr);
            if (!d) {
                const char* name = std::getenv("DISPLAY");
                NSLog("No X display%s%s answers: the window stays headless", name ? " " : "",
                      name ? name : "");
                return nullptr;
            }
            screen = new Screen(d);
        }
        return screen;
    }

    // The window is created unmapped; equal minimum and maximum size hints ask the window manager
    // to keep it at the canvas's size.
    bool show(NSWindow* w) {
        const int width = int(w->size().width), height = int(w->size().height);
        const int s = DefaultScreen(mDisplay);
        Window xid = XCreateSimpleWindow(mDisplay, RootWindow(mDisplay, s), 0, 0, unsigned(width),
                                         unsigned(height), 0, BlackPixel(mDisplay, s),
                                         BlackPixel(mDisplay, s));
        // With WM_DELETE_WINDOW listed, the window manager's close sends a ClientMessage, which
        // handle turns into forget and close.
        XSetWMProtocols(mDisplay, xid, &mDeleteAtom, 1);
        XStoreName(mDisplay, xid, w->title().c_str());
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PMinSize | PMaxSize;
        hints->min_width = hints->max_width = width;
        hints->min_height = hints->max_height = height;
        XSetWMNormalHints(mDisplay, xid, hints);
        XFree(hints);
        XSelectInput(mDisplay, xid,
                     ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask |
                         KeyPressMask | StructureNotifyMask);
        Shown sh;
        sh.window = w;
        sh.xid = xid;
        sh.surface =
            cairo_xlib_surface_create(mDisplay, xid, DefaultVisual(mDisplay, s), width, height);
        // A window not drawn yet maps after its first display pass (the one
        // that follows the launch in a starting program); a drawn one now.
        sh.waitForPass = w->needsDisplay();
        mShown[xid] = sh;
        // Setting the presenter calls it at once for the whole window, which is the first call
        // present sees.
        w->setPresenter([this, xid](const std::vector<PixelRect>& rects) { present(xid, rects); });
        XFlush(mDisplay);
        return true;
    }

    // A linear search; 0 for a window not shown.
    Window idOf(NSWindow* w) const {
        for (const auto& [xid, sh] : mShown)
            if (sh.window == w) return xid;
        return 0;
    }

    // The first in X id order, which the map keeps, not in opening order.
    NSWindow* firstVisible() const {
        for (const auto& [xid, sh] : mShown)
            if (sh.window->isVisible()) return sh.window;
        return nullptr;
    }

    void sync() { XSync(mDisplay, False); }
    void bell() { XBell(mDisplay, 0), XFlush(mDisplay); }

private:
    explicit Screen(Display* d) : mDisplay(d) {
        mDeleteAtom = XInternAtom(mDisplay, "WM_DELETE_WINDOW", False);
        CFRunLoopSourceContext context{};
        context.info = this;
        context.perform = [](void* info) { static_cast<Screen*>(info)->drain(); };
        mSource = CFRunLoopSourceCreate(nullptr, 0, &context);
        // In the common modes, so modal sessions' loops read X events as well.
        CFRunLoopAddSource(CFRunLoopGetMain(), mSource, kCFRunLoopCommonModes);
        setBeepSound([] {
            if (Screen* s = get()) s->bell();
        });
        mPoller = std::thread([this] { poll(); });
        mPoller.detach();
    }

    // The poller: waits for the descriptor, signals the main loop, waits for
    // the main thread to read what came.
    void poll() {
        // Waiting until the main thread has read keeps poll from returning again and again on data
        // still in the socket.
        const int fd = ConnectionNumber(mDisplay);
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(mLock);
                mDrained.wait(lk, [this] { return !mSignalled; });
            }
            pollfd p{fd, POLLIN, 0};
            // A failed poll, such as an interrupted one, is retried; an error or hang-up on the
            // connection ends the thread.
            if (::poll(&p, 1, -1) < 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) return;
            {
                std::lock_guard<std::mutex> lk(mLock);
                mSignalled = true;
            }
            CFRunLoopSourceSignal(mSource);
            // Wakes the main loop so the signalled source runs even while it sleeps.
            CFRunLoopWakeUp(CFRunLoopGetMain());
        }
    }

    // What a display pass drew: the window mapped with its first frame, then
    // copied as it changes.
    void present(Window xid, const std::vector<PixelRect>& rects) {
        // The sequence: an undrawn window's first call (from setPresenter) only clears
        // waitForPass, and the call after its first pass maps it. A window already drawn maps on
        // that first call, and every call after mapping copies.
        auto it = mShown.find(xid);
        if (it == mShown.end()) return;
        Shown& sh = it->second;
        if (sh.mapped) return copy(xid, rects);
        // The call as the presenter is set, before the pass that draws.
        if (sh.waitForPass) {
            sh.waitForPass = false;
            return;
        }
        mapWithFrame(sh);
    }

    // Maps the window with the frame drawn as its background, so the server
    // shows that frame from the map on, never an empty (black) window, and
    // any part exposed later shows it until the copy of the present one.
    void mapWithFrame(Shown& sh) {
        const int s = DefaultScreen(mDisplay);
        const int width = int(sh.window->size().width), height = int(sh.window->size().height);
        // The pixmap takes the window's depth so the canvas can be painted into it through the
        // default visual.
        Pixmap frame = XCreatePixmap(mDisplay, sh.xid, unsigned(width), unsigned(height),
                                     unsigned(DefaultDepth(mDisplay, s)));
        cairo_surface_t* surface =
            cairo_xlib_surface_create(mDisplay, frame, DefaultVisual(mDisplay, s), width, height);
        cairo_t* cr = cairo_create(surface);
        // SOURCE replaces destination pixels instead of blending the canvas over them.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, sh.window->canvas().surface(), 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        XSetWindowBackgroundPixmap(mDisplay, sh.xid, frame);
        // The server keeps the pixmap while it is the window's background, so it can be freed at
        // once.
        XFreePixmap(mDisplay, frame);
        XMapWindow(mDisplay, sh.xid);
        XFlush(mDisplay);
        sh.mapped = true;
    }

    void copy(Window xid, const std::vector<PixelRect>& rects) {
        auto it = mShown.find(xid);
        if (it == mShown.end()) return;
        Shown& sh = it->second;
        // A window hidden since its last pass loses its X window here, on its next present.
        if (!sh.window->isVisible()) {
            forget(xid);
            return;
        }
        cairo_t* cr = cairo_create(sh.surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, sh.window->canvas().surface(), 0, 0);
        // All rectangles go into one path, filled once.
        for (const PixelRect& r : rects)
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_fill(cr);
        cairo_destroy(cr);
        // Cairo's pending drawing is flushed to the X surface before the connection is flushed.
        cairo_surface_flush(sh.surface);
        XFlush(mDisplay);
        // Events Xlib read meanwhile wait in its queue, unseen by the poller.
        if (XEventsQueued(mDisplay, QueuedAlready) > 0) CFRunLoopSourceSignal(mSource);
    }

    void forget(Window xid) {
        auto it = mShown.find(xid);
        if (it == mShown.end()) return;
        // Clearing the presenter stops present calls for an X id no longer in mShown.
        it->second.window->setPresenter(nullptr);
        cairo_surface_destroy(it->second.surface);
        XDestroyWindow(mDisplay, xid);
        XFlush(mDisplay);
        mShown.erase(it);
    }

    static NSEventModifierFlags flagsOf(unsigned state) {
        NSEventModifierFlags f = 0;
        // Control stands for Command, so Control-key shortcuts reach the menu as Command keys;
        // Mod1 stands for Option.
        if (state & ControlMask) f |= NSEventModifierFlagCommand;
        if (state & ShiftMask) f |= NSEventModifierFlagShift;
        if (state & Mod1Mask) f |= NSEventModifierFlagOption;
        return f;
    }

    void drain() {
        // What came is read into Xlib's queue, then the poller watches
        // again before any event is handled: a handler may run a modal
        // session (a person answering it), whose events must still arrive.
        XEventsQueued(mDisplay, QueuedAfterReading);
        {
            std::lock_guard<std::mutex> lk(mLock);
            mSignalled = false;
        }
        mDrained.notify_all();
        // The loop also handles events read while earlier ones were being handled.
        while (XPending(mDisplay) > 0) {
            XEvent e;
            XNextEvent(mDisplay, &e);
            handle(e);
        }
    }

    void handle(XEvent& e) {
        auto it = mShown.find(e.xany.window);
        // Events for unknown windows are dropped, and a window hidden since showing is torn down
        // on its next event.
        if (it == mShown.end()) return;
        NSWindow* w = it->second.window;
        if (!w->isVisible()) {
            forget(e.xany.window);
            return;
        }
        // Kept retained for the rest of the handling, since a handler may close and release the
        // window.
        Ref<NSWindow*> hold = Ref<NSWindow*>::retained(w);
        const CGFloat h = w->size().height;
        switch (e.type) {
        case Expose:
            // The frame the server painted, brought up to the present one.
            copy(e.xany.window,
                 {PixelRect{e.xexpose.x, e.xexpose.y, e.xexpose.width, e.xexpose.height}});
            break;
        case ButtonPress:
        case ButtonRelease: {
            // X pixels count down from the top; +0.5 takes the pixel's centre: x 10, y 0 in a
            // 100-high window gives (10.5, 99.5).
            const NSPoint p = NSMakePoint(e.xbutton.x + 0.5, h - e.xbutton.y - 0.5);
            const NSEventModifierFlags f = flagsOf(e.xbutton.state);
            const unsigned b = e.xbutton.button;
            // Button 1 only for clicks. Presses of 4 and 5 scroll dy by +1 and -1, and of 6 and 7
            // scroll dx by +1 and -1; wheel releases and other buttons are dropped.
            if (b == 1)
                NSApp->sendEvent(NSEvent::mouseEvent(
                    e.type == ButtonPress ? NSEventTypeLeftMouseDown : NSEventTypeLeftMouseUp, p, f,
                    w));
            else if (e.type == ButtonPress && b >= 4 && b <= 7)
                NSApp->sendEvent(NSEvent::scrollEvent(p,
                                                      b == 6   ? 1
                                                      : b == 7 ? -1
                                                               : 0,
                                                      b == 4   ? 1
                                                      : b == 5 ? -1
                                                               : 0,
                                                      false, f, w));
            break;
        }
        case MotionNotify:
            // Only Button1MotionMask is selected, so every motion is a drag with the left button
            // down.
            NSApp->sendEvent(NSEvent::mouseEvent(
                NSEventTypeLeftMouseDragged, NSMakePoint(e.xmotion.x + 0.5, h - e.xmotion.y - 0.5),
                flagsOf(e.xmotion.state), w));
            break;
        case KeyPress: {
            char buf[32] = {};
            KeySym sym;
            // One byte is left so buf stays zero-terminated; a key with no text gives n of 0.
            const int n = XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
            // With Control held the text is a control character: the key's
            // own letter instead.
            std::string chars(buf, std::size_t(n > 0 ? n : 0));
            // For printable keysyms only: Control-S gives a control character as text, replaced by
            // the keysym's own 's'.
            if ((e.xkey.state & ControlMask) && sym >= XK_space && sym <= XK_asciitilde)
                chars = std::string(1, char(sym));
            if (!chars.empty())
                NSApp->sendEvent(NSEvent::keyEvent(chars, flagsOf(e.xkey.state), w));
            break;
        }
        case ClientMessage:
            if (Atom(e.xclient.data.l[0]) == mDeleteAtom) {
                // Forgotten first, so the close cannot present into a destroyed X window.
                forget(e.xany.window);
                w->close();
            }
            break;
        default:
            break;
        }
    }

    Display* mDisplay;
    Atom mDeleteAtom;
    CFRunLoopSourceRef mSource = nullptr;
    std::map<Window, Shown> mShown;
    std::thread mPoller;
    std::mutex mLock;
    std::condition_variable mDrained;
    bool mSignalled = false;
};

} // namespace

bool showOnScreen(NSWindow* window) {
    // A null window never opens a connection; with no display this is false and the window stays
    // headless.
    Screen* s = window ? Screen::get() : nullptr;
    return s && s->show(window);
}

unsigned long screenWindowId(NSWindow* window) {
    // Unlike windowOnScreen, this opens the connection if none is open.
    Screen* s = Screen::get();
    return s ? s->idOf(window) : 0;
}

NSWindow* windowOnScreen() {
    // Never opens a connection: a program that showed nothing has none.
    Screen* s = Screen::existing();
    return s ? s->firstVisible() : nullptr;
}

void syncScreen() {
    // Waits until the server has handled every request sent so far.
    if (Screen* s = Screen::get()) s->sync();
}

} // namespace hx::appkit
