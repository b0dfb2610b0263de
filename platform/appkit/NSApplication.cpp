/*
 * Runs the main run loop and the modal sessions nested in it, routes actions and events, and
 * carries out termination. NSApplicationMain builds the window and menu from the main bundle's
 * interface property list before running. Stops and terminations travel through run loop sources
 * added to the main loop in the common modes, which include the modal panel mode. A request made
 * in a callback, a nested pass or the signal thread therefore takes effect in a later pass of the
 * loop. The file-level flags gStopPending and gTerminateAsked and the application's own members
 * carry the state that run, terminate:, runModalSession and stopModalWithCode set and read for
 * each other.
 */
#include "platform/appkit/NSApplication.h"

#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/appkit/NSUserDefaults.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

namespace hx::appkit {

HX_CLASS(NSApplication)

namespace {

// Answers a reference to the process-wide slot, so sharedApplication can fill it lazily and
// resetForTesting can clear it; it starts null.
NSApplication*& sharedSlot() {
    static NSApplication* app = nullptr;
    return app;
}

// Posts to the default center first, then calls the delegate's selector with the same notification
// object, but only when a delegate is set and answers to it; the Ref keeps the notification alive
// across both deliveries.
void notifyDelegate(id delegate, SEL sel, CFStringRef name) {
    Ref<NSNotification*> n(new NSNotification(name, NSApp, nullptr));
    NSNotificationCenter::defaultCenter().postNotification(n);
    if (delegate && respondsToSelector(delegate, sel)) performSelector(delegate, sel, n.get());
}

// Ends run or a modal session from wherever the request came: a stop
// inside a nested pass (a timer's callout running the loop again) stops
// only that pass, so this source, signalled with the request, stops each
// loop level it reaches until the level that was asked to end has ended.
bool gStopPending = false;

// Each firing while a stop is pending ends the main loop's current pass and signals the source
// again, so the next outer pass ends at once too. This repeats until run or runModalSession clears
// gStopPending after its own loop has returned. Example: a stop asked inside a timer's nested pass
// ends that pass, the source fires again in the enclosing pass and ends it as well.
void performStop(void* info) {
    if (!gStopPending) return;
    if (CFRunLoopRef main = CFRunLoopGetMain()) CFRunLoopStop(main);
    CFRunLoopSourceSignal(static_cast<CFRunLoopSourceRef>(info));
}

CFRunLoopSourceRef stopSource() {
    // Made once, on first call; the static self lets the capture-free perform callback hand the
    // source itself to performStop. The modal panel mode is added to the common modes first, so
    // the source fires both in run's default mode and in a modal session's loop.
    static CFRunLoopSourceRef source = [] {
        static CFRunLoopSourceRef self = nullptr;
        CFRunLoopSourceContext context{};
        context.perform = [](void*) { performStop(self); };
        self = CFRunLoopSourceCreate(nullptr, 0, &context);
        if (CFRunLoopRef main = CFRunLoopGetMain()) {
            CFRunLoopAddCommonMode(main, NSModalPanelRunLoopMode);
            CFRunLoopAddSource(main, self, kCFRunLoopCommonModes);
        }
        return self;
    }();
    return source;
}

void requestStop() {
    // The flag must be set before signalling, since performStop does nothing without it. The
    // current pass is also stopped directly, so a caller already inside the loop does not wait for
    // the source to be serviced.
    gStopPending = true;
    CFRunLoopSourceSignal(stopSource());
    if (CFRunLoopRef main = CFRunLoopGetMain()) CFRunLoopStop(main);
}

// The launch report, in the first pass of run.
void performLaunch(void*) {
    // finishLaunching guards on mLaunched, so a repeated firing does nothing.
    NSApp->finishLaunching();
}

// A termination asked for where it could not run at once (a signal, or a
// modal session that must answer Cancel first): terminate: in a later pass
// of the main loop, in any mode.
std::atomic<bool> gTerminateAsked{false};

// A termination asked for while run has yet to report the launch waits for
// it: the delegate hears applicationDidFinishLaunching: before
// applicationWillTerminate:, whenever the signal came.
void performTerminate(void*) {
    // While run is running and the launch is unreported, the request stays in gTerminateAsked, and
    // finishLaunching signals this source again afterwards. The exchange clears the flag, so any
    // number of signals received in between yields one terminate: call.
    if (NSApp->isRunning() && !NSApp->hasFinishedLaunching()) return;
    if (gTerminateAsked.exchange(false)) NSApp->terminate(nullptr);
}

CFRunLoopSourceRef terminateSource() {
    // Built like stopSource: one source, made on first call and placed in the common modes
    // including the modal panel mode, so a termination is serviced even while a modal session's
    // loop runs.
    static CFRunLoopSourceRef source = [] {
        CFRunLoopSourceContext context{};
        context.perform = performTerminate;
        CFRunLoopSourceRef self = CFRunLoopSourceCreate(nullptr, 0, &context);
        if (CFRunLoopRef main = CFRunLoopGetMain()) {
            CFRunLoopAddCommonMode(main, NSModalPanelRunLoopMode);
            CFRunLoopAddSource(main, self, kCFRunLoopCommonModes);
        }
        return self;
    }();
    return source;
}

void askTermination() {
    // Called from the signal watcher thread as well as the main thread; the flag is atomic, and
    // the wake-up makes an idle main loop service the signalled source.
    gTerminateAsked = true;
    CFRunLoopSourceSignal(terminateSource());
    if (CFRunLoopRef main = CFRunLoopGetMain()) CFRunLoopWakeUp(main);
}

// SIGTERM and SIGINT while run runs: the handler writes a byte to a pipe
// (all it may do), a thread reading the pipe asks the main loop for the
// termination.
class SignalTermination {
public:
    SignalTermination() {
        // If the pipe cannot be made, no handlers are installed and no thread starts. active()
        // then stays false, and the destructor returns early because the thread is not joinable.
        if (::pipe2(sFds, O_CLOEXEC) != 0) return;
        struct sigaction a {};
        // The handler only writes one byte to the pipe's write end; the watcher thread does
        // everything else.
        a.sa_handler = [](int) {
            const char b = 's';
            [[maybe_unused]] ssize_t n = ::write(sFds[1], &b, 1);
        };
        sigemptyset(&a.sa_mask);
        // SA_RESTART resumes system calls the signal interrupts instead of failing them with
        // EINTR.
        a.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &a, &mOldTerm);
        sigaction(SIGINT, &a, &mOldInt);
        // Makes the terminate source now, on the constructing thread, rather than first from the
        // watcher thread.
        terminateSource();
        mWatcher = std::thread([] {
            for (;;) {
                char b = 0;
                const ssize_t n = ::read(sFds[0], &b, 1);
                // A failed read is retried. End of file or the 'q' byte written by the destructor
                // ends the thread, and any other byte asks for one termination.
                if (n < 0) continue;
                if (n == 0 || b == 'q') return;
                askTermination();
            }
        });
    }
    // Whether the handlers are in place (one watcher a process).
    static bool active() { return sFds[0] >= 0; }
    // The previous handlers are restored before the watcher is woken with 'q' and joined, so no
    // handler writes to the pipe once it is closed. Resetting the descriptors to -1 makes active()
    // false again for a later run.
    ~SignalTermination() {
        if (!mWatcher.joinable()) return;
        sigaction(SIGTERM, &mOldTerm, nullptr);
        sigaction(SIGINT, &mOldInt, nullptr);
        const char b = 'q';
        [[maybe_unused]] ssize_t n = ::write(sFds[1], &b, 1);
        mWatcher.join();
        ::close(sFds[0]);
        ::close(sFds[1]);
        sFds[0] = sFds[1] = -1;
    }

private:
    // Static because the handler is a capture-free lambda that can reach the pipe only through
    // static storage; -1 marks no pipe.
    static inline int sFds[2] = {-1, -1};
    struct sigaction mOldTerm {
    }, mOldInt{};
    std::thread mWatcher;
};

} // namespace

NSApplication::~NSApplication() {
    // Releases the reference setMainMenu took.
    if (mMainMenu) CFRelease(mMainMenu);
}

NSApplication* NSApplication::sharedApplication() {
    NSApplication*& app = sharedSlot();
    if (!app) app = new NSApplication();
    return app;
}

void NSApplication::resetForTesting() {
    NSApplication*& app = sharedSlot();
    // Also clears a pending signal termination, so the next application object starts without one.
    if (app) CFRelease(app);
    app = nullptr;
    gTerminateAsked = false;
}

void NSApplication::setMainMenu(NSMenu* menu) {
    // The new menu is retained before the old one is released, so setting the same menu again does
    // not free it in between.
    if (menu) CFRetain(menu);
    if (mMainMenu) CFRelease(mMainMenu);
    mMainMenu = menu;
}

NSWindow* NSApplication::mainWindow() const {
    // Walks the window list from its end and answers the first visible window, so the visible
    // window latest in the list wins; nil when none is visible.
    const auto& list = NSWindow::windows();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->isVisible()) return *it;
    return nullptr;
}

void NSApplication::finishLaunching() {
    // Its steps run once. The delegate hears the launch, then the after-launching handler is moved
    // out so it cannot run a second time, and a termination that performTerminate held back is
    // signalled again.
    if (mLaunched) return;
    mLaunched = true;
    notifyDelegate(mDelegate, "applicationDidFinishLaunching:",
                   CFSTR("NSApplicationDidFinishLaunchingNotification"));
    if (auto after = std::move(mAfterLaunching)) after();
    if (gTerminateAsked) CFRunLoopSourceSignal(terminateSource());
}

void NSApplication::run() {
    // A second run, or one after termination, returns at once. The retained Ref keeps the
    // application alive while the loop runs callouts.
    if (mRunning || mTerminated) return;
    Ref<NSApplication*> hold = Ref<NSApplication*>::retained(this);
    mRunning = true;
    mStopRequested = false;
    std::optional<SignalTermination> signals;
    // Handlers are installed only when asked for and not already active, as under
    // NSApplicationMain. The optional destroys them when run returns, which restores the old
    // handlers.
    if (mTerminatesOnSignals && !SignalTermination::active()) signals.emplace();
    CFRunLoopRef main = CFRunLoopGetMain();
    CFRunLoopSourceRef launch = nullptr;
    // The launch source is signalled before the loop starts, so finishLaunching runs in the first
    // pass rather than before run.
    if (!mLaunched && main) {
        CFRunLoopSourceContext context{};
        context.perform = performLaunch;
        launch = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(main, launch, kCFRunLoopCommonModes);
        CFRunLoopSourceSignal(launch);
    }
    while (!mStopRequested) {
        // The huge timeout means a pass ends only by a stop or by the mode having nothing left to
        // run. A stop meant for a nested loop can end this pass too, so the loop checks
        // mStopRequested and goes round again.
        const CFRunLoopRunResult r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
        if (r == kCFRunLoopRunFinished) break;
    }
    if (launch) {
        // The launch source is removed once run ends, whether it fired or not.
        CFRunLoopSourceInvalidate(launch);
        CFRelease(launch);
    }
    // The level that asked to end has ended, so clearing the flag quiets the stop source.
    gStopPending = false;
    mRunning = false;
}

void NSApplication::stop(id) {
    // The flag is set even when not running, but run clears it at its start, so a stop before run
    // has no lasting effect.
    mStopRequested = true;
    if (mRunning) requestStop();
}

void NSApplication::terminate(id) {
    if (mTerminated) return;
    // A modal session answers Cancel first; the termination runs once its
    // caller has taken the answer and the loop is back in its own pass.
    if (mModalDepth > 0) {
        // Only the flag is set here. Once the outermost session returns, runModalSession turns it
        // into askTermination, and a new session refuses to start while it is set.
        mTerminatePending = true;
        stopModalWithCode(NSModalResponseCancel);
        return;
    }
    mTerminated = true;
    mTerminatePending = false;
    // Held because the delegate's callback may release the application.
    Ref<NSApplication*> hold = Ref<NSApplication*>::retained(this);
    notifyDelegate(mDelegate,
                   "applicationWillTerminate:", CFSTR("NSApplicationWillTerminateNotification"));
    NSUserDefaults::standardUserDefaults().synchronize();
    // Nothing of the program runs after its termination: no timer reaches
    // its target again.
    NSTimer::invalidateMainLoopTimers();
    // Ends run through the stop source; mTerminated then keeps run from starting again.
    stop(nullptr);
}

void NSApplication::requestTermination() {
    // Goes through the terminate source rather than calling terminate: directly, so the caller's
    // callback returns before the termination runs.
    if (!mTerminated) askTermination();
}

id NSApplication::targetForAction(SEL action, id to, id from) const {
    if (!action) return nullptr;
    // An explicit target is answered only if it responds to the action, with no fallback to the
    // responder chain.
    if (to) return hx::appkit::respondsToSelector(to, action) ? to : nullptr;
    // The chain of the sender's window, else of the main window.
    NSWindow* w = nullptr;
    // When the sender is not a view, objectAs gives null and the main window is used instead.
    if (auto* v = objectAs<NSView>(from)) w = v->window();
    if (!w) w = mainWindow();
    if (w) {
        NSResponder* r = w->firstResponder();
        // A first responder that is the window itself counts as none. The walk then starts from
        // the sender view, or from the window when the sender is not a view.
        if (!r || r == w) {
            // No first responder: the sender itself and its chain.
            r = objectAs<NSView>(from);
            if (!r) r = w;
        }
        for (; r; r = r->nextResponder())
            if (r->respondsToSelector(action)) return r;
    }
    // The application and then the delegate are tried only after the whole responder chain, so any
    // responder with the same selector wins.
    if (respondsToSelector(action)) return const_cast<NSApplication*>(this);
    if (mDelegate && hx::appkit::respondsToSelector(mDelegate, action)) return mDelegate;
    return nullptr;
}

bool NSApplication::sendAction(SEL action, id to, id from) {
    id target = targetForAction(action, to, from);
    if (!target) return false;
    // The target is retained across the call, in case the action releases it.
    Ref<CFTypeRef> hold = Ref<CFTypeRef>::retained(target);
    hx::appkit::performSelector(target, action, from);
    return true;
}

void NSApplication::sendEvent(NSEvent* event) {
    if (!event) return;
    Ref<NSEvent*> hold = Ref<NSEvent*>::retained(event);
    if (event->type() == NSEventTypeKeyDown) {
        // A Command key-down goes only to the main menu's key equivalents. It never reaches a
        // window, even when no menu handles it or none is set.
        if (event->modifierFlags() & NSEventModifierFlagCommand) {
            if (mMainMenu) mMainMenu->performKeyEquivalent(event);
            return;
        }
    }
    // An event without a window goes to the main window, and it is dropped when there is none.
    NSWindow* w = event->window() ? event->window() : mainWindow();
    if (w) w->sendEvent(event);
}

void NSApplication::windowDidClose(NSWindow*) {
    if (mTerminated) return;
    // Returns while any window is still visible, so only the last visible window's closing asks
    // the delegate, and only a true answer terminates.
    for (NSWindow* w : NSWindow::windows())
        if (w->isVisible()) return;
    const char* sel = "applicationShouldTerminateAfterLastWindowClosed:";
    if (mDelegate && hx::appkit::respondsToSelector(mDelegate, sel) &&
        hx::appkit::performSelector(mDelegate, sel, static_cast<id>(this)).boolValue())
        terminate(this);
}

NSModalResponse NSApplication::runModalSession(const std::function<void()>& begin) {
    Ref<NSApplication*> hold = Ref<NSApplication*>::retained(this);
    // A session started while a termination is done or pending answers Cancel without running.
    if (mTerminated || mTerminatePending) return NSModalResponseCancel;
    ++mModalDepth;
    // The outer session's stopped flag is saved and later restored. A nested session's end then
    // does not end its parent, and an outer session already answered stays answered.
    const bool outerStopped = mModalStopped;
    mModalStopped = false;
    // Cancel is the answer when the loop ends without stopModalWithCode, for instance because the
    // modal mode had nothing left to run.
    mModalCode = NSModalResponseCancel;
    // begin runs after the depth is raised, so a stopModalWithCode from inside it is accepted and
    // the loop below then runs no pass.
    if (begin) begin();
    while (!mModalStopped) {
        const CFRunLoopRunResult r = CFRunLoopRunInMode(NSModalPanelRunLoopMode, 1.0e10, false);
        if (r == kCFRunLoopRunFinished) break;
    }
    const NSModalResponse code = mModalCode;
    mModalStopped = outerStopped;
    --mModalDepth;
    // Clears the stop chain started by stopModalWithCode now that this session's loop has ended,
    // so it does not go on to stop run's loop.
    gStopPending = false;
    // A termination during the session also ends the loop it interrupted.
    if (mStopRequested && mRunning) requestStop();
    // Only the outermost session hands a deferred terminate: to the main loop, so it runs in run's
    // own pass after every session has returned.
    if (mTerminatePending && mModalDepth == 0) askTermination();
    return code;
}

void NSApplication::stopModalWithCode(NSModalResponse code) {
    // Ignored outside a session and once the innermost session has its answer, so the first code
    // given wins.
    if (mModalDepth == 0 || mModalStopped) return;
    mModalCode = code;
    mModalStopped = true;
    requestStop();
}

} // namespace hx::appkit

namespace hx::appkit {

HX_METHOD(NSApplication, "terminate:", terminate)
HX_METHOD(NSApplication, "stop:", stop)
HX_METHOD(NSApplication, "delegate", delegate)
HX_METHOD(NSApplication, "setDelegate:", setDelegate)
HX_METHOD(NSApplication, "run", run)
HX_METHOD(NSApplication, "mainMenu", mainMenu)
HX_METHOD(NSApplication, "setMainMenu:", setMainMenu)
HX_METHOD(NSApplication, "sendAction:to:from:", sendAction)
HX_METHOD(NSApplication, "stopModalWithCode:", stopModalWithCode)

} // namespace hx::appkit

namespace hx::appkit {

namespace {

std::string textOf(CFDictionaryRef d, CFStringRef key) {
    // Answers an empty string when the dictionary is null, the key is absent or the value is not a
    // string.
    CFTypeRef v = d ? CFDictionaryGetValue(d, key) : nullptr;
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? utf8String(v) : std::string();
}

CFTypeRef valueOf(CFDictionaryRef d, CFStringRef key, CFTypeID type) {
    // Answers the value only when it has the wanted type, else null, which lets callers cast it
    // without further checks.
    CFTypeRef v = d ? CFDictionaryGetValue(d, key) : nullptr;
    return v && CFGetTypeID(v) == type ? v : nullptr;
}

// Menu items: "Title", "Key", "Action", "Target" ("Delegate" or
// "Application"; none: the responder chain), "Tag", "Submenu".
Ref<NSMenu*> buildMenu(const std::string& title, CFArrayRef items, id delegate, int depth) {
    Ref<NSMenu*> menu(new NSMenu());
    menu->setTitle(title);
    // Past depth 4 the menu gets a title but no items, which bounds the recursion over nested
    // Submenu arrays. The top menu is depth 0, so at most five levels carry items.
    if (!items || depth > 4) return menu;
    for (CFIndex i = 0; i < CFArrayGetCount(items); ++i) {
        auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, i));
        // Entries that are not dictionaries are logged and skipped, and the others keep their
        // order.
        if (!d || CFGetTypeID(d) != CFDictionaryGetTypeID()) {
            NSLog("Menu item %ld of %s is not a dictionary", long(i), title.c_str());
            continue;
        }
        const std::string action = textOf(d, CFSTR("Action"));
        // An empty or missing Action leaves the item without an action.
        Ref<NSMenuItem*> item = NSMenuItem::itemWithTitle(textOf(d, CFSTR("Title")),
                                                          action.empty() ? nullptr : action.c_str(),
                                                          textOf(d, CFSTR("Key")));
        const std::string target = textOf(d, CFSTR("Target"));
        // Any other Target value leaves the target unset, so the action goes through the responder
        // chain.
        if (target == "Delegate")
            item->setTarget(delegate);
        else if (target == "Application")
            item->setTarget(NSApp);
        if (CFTypeRef tag = valueOf(d, CFSTR("Tag"), CFNumberGetTypeID()))
            item->setTag(intValue(tag));
        // The submenu takes the item's title.
        if (auto sub = static_cast<CFArrayRef>(valueOf(d, CFSTR("Submenu"), CFArrayGetTypeID())))
            item->setSubmenu(buildMenu(item->title(), sub, delegate, depth + 1));
        menu->addItem(item);
    }
    return menu;
}

} // namespace

int NSApplicationMain(int argc, const char** argv) {
    // Same as the three-argument form with no windowMade check.
    return NSApplicationMain(argc, argv, {});
}

int NSApplicationMain(int, const char**, const std::function<bool(NSWindow*)>& windowMade) {
    NSApplication* app = NSApp;
    // Holds the shared application for the whole call.
    Ref<NSApplication*> hold = Ref<NSApplication*>::retained(app);
    NSBundle* bundle = NSBundle::mainBundle();
    id nibName = bundle ? bundle->objectForInfoDictionaryKey(CFSTR("NSMainNibFile")) : nullptr;
    Ref<CFDictionaryRef> ui;
    // The NSMainNibFile value must be a string, and its .plist resource must parse to a
    // dictionary; anything else ends with the message below and 1.
    if (nibName && CFGetTypeID(nibName) == CFStringGetTypeID()) {
        Ref<CFStringRef> path =
            bundle->pathForResource(static_cast<CFStringRef>(nibName), CFSTR("plist"));
        if (path) ui = dictionaryWithContentsOfFile(path);
    }
    if (!ui) {
        const std::string name = nibName && CFGetTypeID(nibName) == CFStringGetTypeID()
                                     ? utf8String(nibName) + ".plist"
                                     : std::string("(no NSMainNibFile in the Info)");
        std::fprintf(stderr, "No main interface: %s is missing or unreadable\n", name.c_str());
        return 1;
    }
    // The window: "Title", "Size" [width, height], "Delegate" (a class).
    auto win = static_cast<CFDictionaryRef>(valueOf(ui, CFSTR("Window"), CFDictionaryGetTypeID()));
    Ref<NSObject*> delegate;
    const std::string delegateClass = textOf(win, CFSTR("Delegate"));
    if (!delegateClass.empty()) {
        // An unknown class is logged, and the application runs with no delegate.
        delegate.reset(allocInit(delegateClass));
        if (!delegate) NSLog("Class %s does not exist", delegateClass.c_str());
    }
    // setDelegate does not retain, so the local Ref keeps the delegate alive, and the delegate is
    // cleared before each later return releases it.
    app->setDelegate(delegate.get());
    CGFloat w = 400, h = 300;
    if (auto size = static_cast<CFArrayRef>(valueOf(win, CFSTR("Size"), CFArrayGetTypeID()));
        size && CFArrayGetCount(size) == 2) {
        const double sw = doubleValue(CFArrayGetValueAtIndex(size, 0));
        const double sh = doubleValue(CFArrayGetValueAtIndex(size, 1));
        // Both sides must lie in 1 to 10000, else the default stays; for example [800, 0] keeps
        // 400 by 300.
        if (sw >= 1 && sw <= 10000 && sh >= 1 && sh <= 10000) w = sw, h = sh;
    }
    // From the window on, a signal is a termination: a window on the screen
    // tells whoever watches it that the program is up.
    std::optional<SignalTermination> signals;
    // run then finds the handlers active and installs no second set; they are removed when this
    // function returns.
    if (app->terminatesOnSignals()) signals.emplace();
    Ref<NSWindow*> window(new NSWindow());
    window->initWithContentRect(NSMakeRect(0, 0, w, h));
    window->setTitle(textOf(win, CFSTR("Title")));
    if (auto items = static_cast<CFArrayRef>(valueOf(ui, CFSTR("Menu"), CFArrayGetTypeID()))) {
        // The same menu becomes the application's main menu and the window's menu bar; menu items
        // aimed at the delegate get it directly from here.
        Ref<NSMenu*> menu = buildMenu("", items, delegate.get(), 0);
        app->setMainMenu(menu);
        window->setMenuBar(menu);
    }
    // A refusal closes the window and returns 1 without running, so the launch is never reported.
    if (windowMade && !windowMade(window.get())) {
        window->close();
        app->setDelegate(nullptr);
        return 1;
    }
    // run returns after terminate: or stop:, and the window is then closed.
    app->run();
    window->close();
    app->setDelegate(nullptr);
    return 0;
}

} // namespace hx::appkit
