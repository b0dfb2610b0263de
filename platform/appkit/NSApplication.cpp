#include "platform/appkit/NSApplication.h"

#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/appkit/NSUserDefaults.h"

namespace hx::appkit {

HX_CLASS(NSApplication)

namespace {

NSApplication*& sharedSlot() {
    static NSApplication* app = nullptr;
    return app;
}

void notifyDelegate(id delegate, SEL sel, CFStringRef name) {
    Ref<NSNotification*> n(new NSNotification(name, NSApp, nullptr));
    NSNotificationCenter::defaultCenter().postNotification(n);
    if (delegate && respondsToSelector(delegate, sel)) performSelector(delegate, sel, n.get());
}

// The launch report, in the first pass of run.
void performLaunch(void*) {
    NSApp->finishLaunching();
}

} // namespace

NSApplication::~NSApplication() {
    if (mMainMenu) CFRelease(mMainMenu);
}

NSApplication* NSApplication::sharedApplication() {
    NSApplication*& app = sharedSlot();
    if (!app) app = new NSApplication();
    return app;
}

void NSApplication::resetForTesting() {
    NSApplication*& app = sharedSlot();
    if (app) CFRelease(app);
    app = nullptr;
}

void NSApplication::setMainMenu(NSMenu* menu) {
    if (menu) CFRetain(menu);
    if (mMainMenu) CFRelease(mMainMenu);
    mMainMenu = menu;
}

NSWindow* NSApplication::mainWindow() const {
    const auto& list = NSWindow::windows();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->isVisible()) return *it;
    return nullptr;
}

void NSApplication::finishLaunching() {
    if (mLaunched) return;
    mLaunched = true;
    notifyDelegate(mDelegate, "applicationDidFinishLaunching:",
                   CFSTR("NSApplicationDidFinishLaunchingNotification"));
}

void NSApplication::run() {
    if (mRunning || mTerminated) return;
    Ref<NSApplication*> hold = Ref<NSApplication*>::retained(this);
    mRunning = true;
    mStopRequested = false;
    CFRunLoopRef main = CFRunLoopGetMain();
    CFRunLoopSourceRef launch = nullptr;
    if (!mLaunched && main) {
        CFRunLoopSourceContext context{};
        context.perform = performLaunch;
        launch = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(main, launch, kCFRunLoopCommonModes);
        CFRunLoopSourceSignal(launch);
    }
    while (!mStopRequested) {
        const CFRunLoopRunResult r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
        if (r == kCFRunLoopRunFinished) break;
    }
    if (launch) {
        CFRunLoopSourceInvalidate(launch);
        CFRelease(launch);
    }
    mRunning = false;
}

void NSApplication::stop(id) {
    mStopRequested = true;
    if (CFRunLoopRef main = CFRunLoopGetMain()) CFRunLoopStop(main);
}

void NSApplication::terminate(id) {
    if (mTerminated) return;
    mTerminated = true;
    Ref<NSApplication*> hold = Ref<NSApplication*>::retained(this);
    // A modal session ends with Cancel first.
    if (mModalDepth > 0) stopModalWithCode(NSModalResponseCancel);
    notifyDelegate(mDelegate,
                   "applicationWillTerminate:", CFSTR("NSApplicationWillTerminateNotification"));
    NSUserDefaults::standardUserDefaults().synchronize();
    stop(nullptr);
}

id NSApplication::targetForAction(SEL action, id to, id from) const {
    if (!action) return nullptr;
    if (to) return hx::appkit::respondsToSelector(to, action) ? to : nullptr;
    // The chain of the sender's window, else of the main window.
    NSWindow* w = nullptr;
    if (auto* v = objectAs<NSView>(from)) w = v->window();
    if (!w) w = mainWindow();
    if (w) {
        NSResponder* r = w->firstResponder();
        if (!r || r == w) {
            // No first responder: the sender itself and its chain.
            r = objectAs<NSView>(from);
            if (!r) r = w;
        }
        for (; r; r = r->nextResponder())
            if (r->respondsToSelector(action)) return r;
    }
    if (respondsToSelector(action)) return const_cast<NSApplication*>(this);
    if (mDelegate && hx::appkit::respondsToSelector(mDelegate, action)) return mDelegate;
    return nullptr;
}

bool NSApplication::sendAction(SEL action, id to, id from) {
    id target = targetForAction(action, to, from);
    if (!target) return false;
    Ref<CFTypeRef> hold = Ref<CFTypeRef>::retained(target);
    hx::appkit::performSelector(target, action, from);
    return true;
}

void NSApplication::sendEvent(NSEvent* event) {
    if (!event) return;
    Ref<NSEvent*> hold = Ref<NSEvent*>::retained(event);
    if (event->type() == NSEventTypeKeyDown) {
        if (event->modifierFlags() & NSEventModifierFlagCommand) {
            if (mMainMenu) mMainMenu->performKeyEquivalent(event);
            return;
        }
    }
    NSWindow* w = event->window() ? event->window() : mainWindow();
    if (w) w->sendEvent(event);
}

void NSApplication::windowDidClose(NSWindow*) {
    if (mTerminated) return;
    for (NSWindow* w : NSWindow::windows())
        if (w->isVisible()) return;
    const char* sel = "applicationShouldTerminateAfterLastWindowClosed:";
    if (mDelegate && hx::appkit::respondsToSelector(mDelegate, sel) &&
        hx::appkit::performSelector(mDelegate, sel, static_cast<id>(this)).boolValue())
        terminate(this);
}

NSModalResponse NSApplication::runModalSession(const std::function<void()>& begin) {
    Ref<NSApplication*> hold = Ref<NSApplication*>::retained(this);
    if (mTerminated) return NSModalResponseCancel;
    ++mModalDepth;
    const bool outerStopped = mModalStopped;
    mModalStopped = false;
    mModalCode = NSModalResponseCancel;
    if (begin) begin();
    while (!mModalStopped) {
        const CFRunLoopRunResult r = CFRunLoopRunInMode(NSModalPanelRunLoopMode, 1.0e10, false);
        if (r == kCFRunLoopRunFinished) break;
    }
    const NSModalResponse code = mModalCode;
    mModalStopped = outerStopped;
    --mModalDepth;
    // A termination during the session also ends the loop it interrupted.
    if (mTerminated && mRunning)
        if (CFRunLoopRef main = CFRunLoopGetMain()) CFRunLoopStop(main);
    return code;
}

void NSApplication::stopModalWithCode(NSModalResponse code) {
    if (mModalDepth == 0 || mModalStopped) return;
    mModalCode = code;
    mModalStopped = true;
    if (CFRunLoopRef main = CFRunLoopGetMain()) CFRunLoopStop(main);
}

} // namespace hx::appkit

namespace hx::appkit {

HX_METHOD(NSApplication, "terminate:", terminate)
HX_METHOD(NSApplication, "stop:", stop)

} // namespace hx::appkit
