// The program the X11 test drives: a window with a button, a text and a
// view logging its scrolls and presses. Its headless display is written to
// the PNG named by its argument; then it shows the window on DISPLAY,
// prints "window <id>" and runs until the window closes. Each event it
// sees is one line on stdout.
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSControl.h"
#include "platform/appkit/X11Window.h"

#include <cstdio>

using namespace hx::appkit;

namespace {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

class LogView : public NSView {
public:
    void drawRect(NSRect) override {
        NSColor::colorWithDeviceRed(0.1, 0.4, 0.2, 1)->set();
        NSRectFill(bounds());
    }
    void scrollWheel(NSEvent* e) override { say("scroll %g %g\n", e->deltaX(), e->deltaY()); }
    void mouseDown(NSEvent* e) override { say("down 0x%lx\n", e->modifierFlags()); }
};

struct Delegate : NSObject {
    void pressed(id) { say("action\n"); }
    bool lastWindow(id) { return true; }
    void willTerminate(id) { say("terminate\n"); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ScopedClass cls(
        ClassDef<Delegate>("X11ShowDelegate", "NSObject")
            .method("pressed:", &Delegate::pressed)
            .method("applicationShouldTerminateAfterLastWindowClosed:", &Delegate::lastWindow)
            .method("applicationWillTerminate:", &Delegate::willTerminate));
    Ref<Delegate*> delegate(static_cast<Delegate*>(allocInit("X11ShowDelegate")));
    NSApp->setDelegate(delegate.get());
    Ref<NSWindow*> w(new NSWindow());
    w->initWithContentRect(NSMakeRect(0, 0, 240, 120));
    w->setTitle("X11 test");
    Ref<NSButton*> b(new NSButton());
    b->initWithFrame(NSMakeRect(10, 80, 80, 30)); // top left
    b->setTitle("Press");
    b->setTarget(delegate.get());
    b->setAction("pressed:");
    w->contentView()->addSubview(b);
    Ref<NSTextField*> t(new NSTextField());
    t->initWithFrame(NSMakeRect(100, 80, 130, 30));
    t->setStringValueFromCString("Hello");
    t->setDrawsBackground(true);
    w->contentView()->addSubview(t);
    Ref<LogView*> v(new LogView());
    v->initWithFrame(NSMakeRect(10, 10, 220, 60)); // bottom
    w->contentView()->addSubview(v);
    w->display();
    if (!w->writePNG(argv[1])) return 3;
    if (!showOnScreen(w)) return 4;
    syncScreen();
    say("window %lu\n", screenWindowId(w));
    NSApp->run();
    return 0;
}
