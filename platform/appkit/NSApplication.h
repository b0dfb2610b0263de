// The application: its delegate, the main menu, the run loop it runs, the
// actions it routes and its termination.
//
// run reports applicationDidFinishLaunching: to the delegate in its first
// pass and runs the main run loop in the default mode until terminate:.
// terminate: (from code, a timer or a menu) during a modal session makes it
// answer Cancel and runs once its caller has that answer; it sends
// applicationWillTerminate: once, writes the user defaults, invalidates the
// main loop's timers and ends run; nothing calls exit. The last window closed asks
// the delegate's applicationShouldTerminateAfterLastWindowClosed:.
#pragma once

#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSWindow.h"

#include <functional>
#include <string>

namespace hx::appkit {

typedef NSInteger NSModalResponse;
enum : NSModalResponse {
    NSModalResponseCancel = 0,
    NSModalResponseOK = 1,
    NSAlertFirstButtonReturn = 1000,
    NSAlertSecondButtonReturn = 1001,
    NSAlertThirdButtonReturn = 1002,
};

class NSApplication : public NSResponder {
    HX_OBJECT(NSApplication, NSResponder)
public:
    NSApplication() = default;
    ~NSApplication() override;
    // The one application object (made on first use).
    static NSApplication* sharedApplication();

    id delegate() const { return mDelegate; }
    void setDelegate(id delegate) { mDelegate = delegate; } // not held
    NSMenu* mainMenu() const { return mMainMenu; }
    void setMainMenu(NSMenu* menu);
    NSWindow* mainWindow() const;

    // Reports the launch (once) and runs the main run loop until
    // terminate:.
    void run();
    bool isRunning() const { return mRunning; }
    void finishLaunching();
    bool hasFinishedLaunching() const { return mLaunched; }
    void terminate(id sender);
    // terminate: in a later pass of the main loop (in any mode), for a
    // caller inside a callback of something the termination ends.
    void requestTermination();
    bool isTerminated() const { return mTerminated; }
    // Stops run without the termination steps.
    void stop(id sender);
    // Called once after the delegate's applicationDidFinishLaunching: (the
    // program's own steps after the launch).
    void setAfterLaunching(std::function<void()> handler) { mAfterLaunching = std::move(handler); }

    // SIGTERM and SIGINT become terminate: on the main loop (in any mode,
    // a modal's too) while run runs, and under NSApplicationMain from the
    // main window's making on (taken once the launch is reported); the
    // handlers before are restored when it returns.
    void setTerminatesOnSignals(bool on) { mTerminatesOnSignals = on; }
    bool terminatesOnSignals() const { return mTerminatesOnSignals; }

    // A nil target: the key window's first responder and its chain, then
    // the application, then its delegate. False when nobody took it.
    bool sendAction(SEL action, id to, id from);
    // The receiver sendAction would choose, or nil.
    id targetForAction(SEL action, id to, id from) const;
    // Delivers an event to its window; a Command key to the main menu's key
    // equivalents first (others nowhere else).
    void sendEvent(NSEvent* event);

    // A window closed: the last one asks the delegate whether to terminate.
    void windowDidClose(NSWindow* window);

    // ---- Modal sessions (a loop of the main run loop in the modal mode)
    // Runs until stopModalWithCode; answers the code.
    NSModalResponse runModalSession(const std::function<void()>& begin);
    void stopModalWithCode(NSModalResponse code);
    bool isInModal() const { return mModalDepth > 0; }
    // Whether the innermost session was told its answer (it ends once its
    // loop is back from what runs now).
    bool isModalAnswered() const { return mModalDepth > 0 && mModalStopped; }

    // Test seam: forgets delegate, menu, launch and termination.
    static void resetForTesting();

private:
    id mDelegate = nullptr;
    NSMenu* mMainMenu = nullptr; // held
    bool mRunning = false;
    bool mLaunched = false;
    bool mTerminated = false;
    bool mStopRequested = false;
    bool mTerminatePending = false;
    bool mTerminatesOnSignals = false;
    std::function<void()> mAfterLaunching;
    int mModalDepth = 0;
    bool mModalStopped = false;
    NSModalResponse mModalCode = NSModalResponseCancel;
};

#define NSApp (::hx::appkit::NSApplication::sharedApplication())

// Reads the main bundle's Info, then the main-interface property list it
// names ("NSMainNibFile"): the window (title, size, delegate class) and the
// menu; runs; answers 0. A main interface that is missing or unreadable is
// one line naming it and 1 (nothing runs). windowMade, when given, sees the
// window before the launch; false from it answers 1 without running.
int NSApplicationMain(int argc, const char** argv);
int NSApplicationMain(int argc, const char** argv,
                      const std::function<bool(NSWindow*)>& windowMade);

} // namespace hx::appkit
