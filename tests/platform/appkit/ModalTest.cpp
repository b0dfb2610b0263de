// Alerts and the save panel: scripted answers through the ModalResponder,
// what the run loop runs during a modal session, termination during one,
// and the unscripted cases.
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"

#include "platform/base/HXLog.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

using namespace hx::appkit;

namespace {

// Each test starts with no scripted answers and a hook that fails the test for any modal left
// unscripted. The destructor clears the responder and the application's test state, so a
// termination or leftover answer does not carry into the next test.
struct ModalTest : ::testing::Test {
    ModalTest() {
        ModalResponder::reset();
        ModalResponder::setUnscriptedHook(
            [](const ModalRequest& r) { ADD_FAILURE() << "unscripted modal " << r.messageText; });
    }
    ~ModalTest() override {
        ModalResponder::reset();
        NSApplication::resetForTesting();
    }
    // The tests expect the first button (OK) to answer 1000 and the second (Cancel) to answer
    // 1001. This critical style is recorded in the request as 2.
    static Ref<NSAlert*> okCancel() {
        Ref<NSAlert*> a(new NSAlert());
        a->setAlertStyle(NSAlertStyleCritical);
        a->setMessageText("Device unplugged");
        a->setInformativeText("Save the mix?");
        a->addButtonWithTitle("OK");
        a->addButtonWithTitle("Cancel");
        return a;
    }
};

// Scripted answers are used in the order they were queued, so Cancel answers the first alert and
// OK the second. seen() keeps each request in the order it came.
TEST_F(ModalTest, AlertAnswersTheScriptedButton) {
    ModalResponder::script(ModalAnswer::button("Cancel"));
    ModalResponder::script(ModalAnswer::button("OK"));
    EXPECT_EQ(okCancel()->runModal(), 1001);
    EXPECT_EQ(okCancel()->runModal(), 1000);
    ASSERT_EQ(ModalResponder::seen().size(), 2u);
    const ModalRequest& r = ModalResponder::seen()[0];
    EXPECT_EQ(r.kind, ModalRequest::Kind::Alert);
    EXPECT_EQ(r.style, 2);
    EXPECT_EQ(r.messageText, "Device unplugged");
    EXPECT_EQ(r.informativeText, "Save the mix?");
    EXPECT_EQ(r.buttons, (std::vector<std::string>{"OK", "Cancel"}));
}

// This is a global, and the code below is static, because the statement given to
// EXPECT_NONFATAL_FAILURE cannot refer to local non-static variables.
Ref<NSAlert*> gUnscripted;

TEST_F(ModalTest, UnscriptedAlertFailsTheTestAndAnswersCancelAtOnce) {
    gUnscripted = okCancel();
    static NSModalResponse code = 0;
    // The hook's ADD_FAILURE is caught here as the expected failure. runModal still returns at
    // once with Cancel.
    EXPECT_NONFATAL_FAILURE(code = gUnscripted->runModal(), "unscripted modal Device unplugged");
    EXPECT_EQ(code, 1001);
    // Released here, inside the test, before the fixture's destructor resets the application.
    gUnscripted.reset();
}

// With the hook cleared, an unscripted modal is only logged and cancelled. An alert's Cancel is
// 1001, while a save panel's cancel is 0.
TEST_F(ModalTest, HeadlessUnscriptedIsLoggedAndCancelled) {
    ModalResponder::setUnscriptedHook(nullptr);
    hx::log::Capture log;
    EXPECT_EQ(okCancel()->runModal(), 1001);
    EXPECT_NE(log.text().find("Modal alert \"Device unplugged\" unscripted: Cancel"),
              std::string::npos)
        << log.text();
    Ref<NSSavePanel*> p = NSSavePanel::savePanel();
    p->setNameFieldStringValue("Mix");
    EXPECT_EQ(p->runModal(), 0);
    EXPECT_NE(log.text().find("Modal save panel \"Mix\" unscripted: Cancel"), std::string::npos);
}

// Records whether each callback came during the session.
struct Watcher : NSObject {
    int commonDuring = 0, defaultDuring = 0, defaultAfter = 0;
    // This counts only calls made while a modal session is running. Calls made outside a session
    // are ignored.
    void common(id) { NSApp->isInModal() ? ++commonDuring : 0; }
    void deflt(id) { NSApp->isInModal() ? ++defaultDuring : ++defaultAfter; }
};

// The scripted answer comes after 0.2 s, so both 0.05 s timers fall due during the wait. Only the
// timer in the common modes fires then. The default-mode timer and the default-mode source are
// held until the default mode runs after the session.
TEST_F(ModalTest, DuringAScriptedWaitCommonTimersFireDefaultOnesWait) {
    ScopedClass cls(ClassDef<Watcher>("ModalTestWatcher", "NSObject")
                        .method("common:", &Watcher::common)
                        .method("deflt:", &Watcher::deflt));
    Ref<Watcher*> w(static_cast<Watcher*>(allocInit("ModalTestWatcher")));
    Ref<NSTimer*> common = NSTimer::timerWithTimeInterval(0.05, w.get(), "common:", nullptr, false);
    // Added to the common modes, so it also runs in the modal mode. scheduledTimerWithTimeInterval
    // adds its timer to the default mode only.
    NSRunLoop::currentRunLoop().addTimer(common, NSRunLoopCommonModes);
    NSTimer::scheduledTimerWithTimeInterval(0.05, w.get(), "deflt:", nullptr, false);
    // A default-mode source signalled before the session.
    static int sourceDuring = 0, sourceAfter = 0;
    // The perform callback is a lambda without captures, so the counters it bumps must be static.
    CFRunLoopSourceContext context{};
    context.perform = [](void*) { NSApp->isInModal() ? ++sourceDuring : ++sourceAfter; };
    CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(source);

    // A window marked before the session: the modal loop's passes draw it.
    Ref<NSWindow*> window(new NSWindow());
    // The window is made before the session starts. The test expects exactly one drawing pass to
    // happen during the modal wait.
    window->initWithContentRect(NSMakeRect(0, 0, 50, 50));

    ModalResponder::script(ModalAnswer::button("OK", 0.2));
    EXPECT_EQ(okCancel()->runModal(), 1000);
    EXPECT_EQ(window->counters().passes, 1) << "modals redraw too";
    window->close();
    EXPECT_EQ(w->commonDuring, 1);
    EXPECT_EQ(w->defaultDuring, 0);
    EXPECT_EQ(sourceDuring, 0);
    // One default-mode pass with a zero timeout delivers the timer and the source that were held
    // back during the session.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    EXPECT_EQ(w->defaultAfter, 1) << "the default-mode timer fires after the end";
    EXPECT_EQ(sourceAfter, 1) << "and the source";
    // The source is taken off the main run loop and freed, so it cannot fire in later tests.
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
}

struct Terminator : NSObject {
    int willTerminate = 0;
    void terminateNow(id) { NSApp->terminate(nullptr); }
    void appWillTerminate(id) { ++willTerminate; }
};

// At 0.05 s the timer calls terminate during the 0.2 s wait. The alert then answers Cancel rather
// than the scripted OK. applicationWillTerminate: arrives only on the next default-mode pass, and
// a second terminate does not call it again.
TEST_F(ModalTest, TerminateDuringAnAlertCancelsItAndTerminatesOnce) {
    ScopedClass cls(ClassDef<Terminator>("ModalTestTerminator", "NSObject")
                        .method("terminateNow:", &Terminator::terminateNow)
                        .method("applicationWillTerminate:", &Terminator::appWillTerminate));
    Ref<Terminator*> t(static_cast<Terminator*>(allocInit("ModalTestTerminator")));
    // The delegate is set so that applicationWillTerminate: reaches t.
    NSApp->setDelegate(t.get());
    Ref<NSTimer*> timer =
        NSTimer::timerWithTimeInterval(0.05, t.get(), "terminateNow:", nullptr, false);
    NSRunLoop::currentRunLoop().addTimer(timer, NSRunLoopCommonModes);
    ModalResponder::script(ModalAnswer::button("OK", 0.2));
    EXPECT_EQ(okCancel()->runModal(), 1001) << "Cancel";
    EXPECT_EQ(t->willTerminate, 0) << "the alert's caller takes Cancel first";
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    EXPECT_EQ(t->willTerminate, 1);
    NSApp->terminate(nullptr);
    EXPECT_EQ(t->willTerminate, 1);
}

// A chosen path with no extension gets the allowed extension "txt" added, while a path that
// already has it keeps it. The panel returns 1 for a chosen path and 0 for cancel.
TEST_F(ModalTest, SavePanelAPathWithTheAllowedExtensionOrCancel) {
    Ref<NSSavePanel*> p = NSSavePanel::savePanel();
    p->setCanCreateDirectories(true);
    p->setAllowedFileTypes({"txt"});
    Ref<CFURLRef> dir(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Users/user/Documents"),
                                                    kCFURLPOSIXPathStyle, true));
    p->setDirectoryURL(dir);
    p->setNameFieldStringValue("Mix");
    ModalResponder::script(ModalAnswer::path("/Users/user/Desktop/mix"));
    EXPECT_EQ(p->runModal(), 1);
    Ref<CFStringRef> path(CFURLCopyFileSystemPath(p->URL(), kCFURLPOSIXPathStyle));
    EXPECT_EQ(utf8String(path.get()), "/Users/user/Desktop/mix.txt");
    const ModalRequest& r = ModalResponder::seen().back();
    EXPECT_EQ(r.kind, ModalRequest::Kind::SavePanel);
    EXPECT_EQ(r.directory, "/Users/user/Documents");
    EXPECT_EQ(r.name, "Mix");
    EXPECT_EQ(r.types, (std::vector<std::string>{"txt"}));
    EXPECT_TRUE(p->canCreateDirectories());

    ModalResponder::script(ModalAnswer::path("/Users/user/Desktop/notes.txt"));
    EXPECT_EQ(p->runModal(), 1);
    EXPECT_EQ(p->path(), "/Users/user/Desktop/notes.txt") << "an allowed extension stays";
    ModalResponder::script(ModalAnswer::cancel(0.05));
    EXPECT_EQ(p->runModal(), 0);
    // The folder of the last chosen file, Desktop, becomes the directory reported by the next run.
    EXPECT_EQ(ModalResponder::seen().back().directory, "/Users/user/Desktop");
}

} // namespace
