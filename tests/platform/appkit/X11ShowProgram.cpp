// The program the X11 test drives: a window with a button, a text and a
// view logging its scrolls and presses. Its headless display is written to
// the PNG named by its argument; then it shows the window on DISPLAY,
// prints "window <id>" and runs until the window closes. Each event it
// sees is one line on stdout. With a second argument "modals", the button
// also asks through an alert and then a save panel (into the top folder of
// the root, HX_ROOT)
// that nobody scripted, so a person answers them on the screen: each panel,
// once shown, prints its buttons' centres in X coordinates, then the answer
// is printed.
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSControl.h"
#include "platform/appkit/X11Window.h"

#include <cstdio>
#include <cstring>
#include <string>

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

// Once the panel shows (a timer of the common modes, so it fires in the
// modal session): "modal <title> <x> <y>" for each of its buttons.
void announcePanel(NSWindow* window) {
    CFRunLoopTimerContext context{};
    context.info = window;
    CFRunLoopTimerRef t = CFRunLoopTimerCreate(
        nullptr, CFAbsoluteTimeGetCurrent(), 0, 0, 0,
        [](CFRunLoopTimerRef, void* info) {
            auto* w = static_cast<NSWindow*>(info);
            w->displayIfNeeded();
            syncScreen();
            NSModalOverlay* o = NSModalOverlay::openIn(w->frameView());
            if (!o) return;
            for (NSInteger i = 0; i < NSInteger(o->buttonTitles().size()); ++i) {
                const NSPoint c = o->centreOfButton(i);
                say("modal %s %d %d\n", o->buttonTitles()[std::size_t(i)].c_str(), int(c.x),
                    int(w->size().height - c.y));
            }
        },
        &context);
    CFRunLoopAddTimer(CFRunLoopGetMain(), t, kCFRunLoopCommonModes);
    CFRelease(t);
}

struct Delegate : NSObject {
    NSWindow* window = nullptr;
    std::string folder; // where the save panel opens (a path under the root); empty: no modals
    void pressed(id) {
        say("action\n");
        if (folder.empty()) return;
        Ref<NSAlert*> alert(new NSAlert());
        alert->setMessageText("Keep the changes?");
        alert->addButtonWithTitle("Keep");
        alert->addButtonWithTitle("Cancel");
        announcePanel(window);
        say("alert %ld\n", long(alert->runModal()));
        Ref<NSSavePanel*> panel = NSSavePanel::savePanel();
        panel->setDirectory(folder);
        panel->setNameFieldStringValue("settings");
        panel->setAllowedFileTypes({"txt"});
        announcePanel(window);
        const NSModalResponse code = panel->runModal();
        say("save %ld %s\n", long(code), panel->path().c_str());
    }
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
    delegate->window = w.get();
    if (argc > 2 && std::strcmp(argv[2], "modals") == 0) {
        delegate->folder = "/";
    }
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
