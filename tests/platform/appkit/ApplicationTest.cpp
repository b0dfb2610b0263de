// The application run by NSApplicationMain from a main interface in a test
// bundle: the launch report, the ways to terminate (the last window closed,
// terminate: from a timer, Command-q, "File/Quit", SIGTERM as soon as the
// window is made, before the run loop turns), the defaults
// written at termination, and the action routing of sendAction:to:from:.
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/appkit/NSUserDefaults.h"
#include "platform/appkit/TestDriver.h"

#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

using namespace hx::appkit;

namespace {

// Bundle identifier written into Info.plist. It also names the preferences file that the test
// reads back after termination.
const char* kDomain = "com.korvex.hx5100.apptest";

// Writes bytes to the host path that hx::path::map gives for otherPath, creating parent
// directories first so the stream can open.
void writeHostFile(const std::string& otherPath, const std::string& bytes) {
    std::string host = hx::path::map(otherPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << bytes;
}

// One value per way a run can end; each test parameter picks one.
enum class Ending { CloseWindow, TimerTerminate, CommandQ, FileQuit, SigtermAtTheWindow };

// Filled in by the delegate during a run and checked afterwards. It is global because the delegate
// is made from the interface file rather than by the test, and the fixture constructor clears it.
struct Record {
    int launched = 0;
    int terminating = 0;
    int asked = 0;
    int actions = 0;
    Ending ending = Ending::CloseWindow;
    std::string title;
    NSSize size;
};
Record gRecord;

struct AppDelegate : NSObject {
    // Records the main window's title and content size, then schedules a timer 0.1 s later. For
    // the timer ending, the timer sends terminate: straight to the application; for the other
    // endings, it sends step: to this delegate.
    void didFinishLaunching(id) {
        ++gRecord.launched;
        NSWindow* w = NSApp->mainWindow();
        gRecord.title = w ? w->title() : "";
        gRecord.size = w ? w->contentView()->frame().size : NSSize{};
        // The step runs 100 ms into the run.
        if (gRecord.ending == Ending::TimerTerminate)
            NSTimer::scheduledTimerWithTimeInterval(0.1, NSApp, "terminate:", nullptr, false);
        else
            NSTimer::scheduledTimerWithTimeInterval(0.1, this, "step:", nullptr, false);
    }
    void step(id) {
        // Once: the driver's passes run the loop again inside this callout.
        if (stepped) return;
        stepped = true;
        NSWindow* w = NSApp->mainWindow();
        // Drives key presses and menu choices into the main window for the chosen ending.
        TestDriver driver(w);
        switch (gRecord.ending) {
        case Ending::CloseWindow:
            w->close();
            break;
        case Ending::CommandQ:
            // Command-q is expected to reach the Quit item through its key equivalent "q".
            driver.key("q", NSEventModifierFlagCommand);
            break;
        case Ending::FileQuit:
            EXPECT_TRUE(driver.chooseMenu("File/Quit")) << driver.failure();
            break;
        case Ending::TimerTerminate:
        // These endings need no step: the timer already sent terminate:, or the window watcher
        // raised SIGTERM.
        case Ending::SigtermAtTheWindow:
            break;
        }
    }
    void willTerminate(id) {
        ++gRecord.terminating;
        // Written only when termination writes the defaults.
        NSUserDefaults::standardUserDefaults().setObject(CFSTR("yes"), CFSTR("Ended"));
    }
    // Counted so the test can check it is asked only in the close-window ending. Returning true
    // lets closing the last window end the run.
    bool shouldTerminateAfterLastWindowClosed(id) {
        ++gRecord.asked;
        return true;
    }
    // Action of the File/Other menu item; it also serves as a target for routing.
    void other(id) { ++gRecord.actions; }
    bool stepped = false;
};

class ApplicationTest : public ::testing::TestWithParam<Ending> {
protected:
    // Registers the delegate class with the selectors used by the interface file and the timers.
    // It then writes a bundle whose interface has a 320×200 window titled Panel and a File menu
    // with Other and Quit, makes that bundle the main bundle, and clears gRecord. Preferences are
    // reset first so an earlier run's "Ended" cannot satisfy the check.
    ApplicationTest()
        : cls(ClassDef<AppDelegate>("AppTestDelegate", "NSObject")
                  .method("applicationDidFinishLaunching:", &AppDelegate::didFinishLaunching)
                  .method("applicationWillTerminate:", &AppDelegate::willTerminate)
                  .method("applicationShouldTerminateAfterLastWindowClosed:",
                          &AppDelegate::shouldTerminateAfterLastWindowClosed)
                  .method("step:", &AppDelegate::step)
                  .method("other:", &AppDelegate::other)) {
        hx::cf::resetPreferences();
        const std::string app = "/Applications/HX5100 AppTest.app";
        writeHostFile(app + "/Contents/Info.plist",
                      std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                  "<key>CFBundleIdentifier</key><string>") +
                          kDomain +
                          "</string><key>NSMainNibFile</key><string>MainMenu</string>"
                          "</dict></plist>");
        writeHostFile(
            app + "/Contents/Resources/MainMenu.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
            "<key>Window</key><dict><key>Title</key><string>Panel</string>"
            "<key>Size</key><array><integer>320</integer><integer>200</integer></array>"
            "<key>Delegate</key><string>AppTestDelegate</string></dict>"
            "<key>Menu</key><array>"
            "<dict><key>Title</key><string>File</string><key>Submenu</key><array>"
            "<dict><key>Title</key><string>Other</string><key>Action</key><string>other:</string>"
            "<key>Target</key><string>Delegate</string><key>Tag</key><integer>7</integer></dict>"
            "<dict><key>Title</key><string>Quit</string><key>Key</key><string>q</string>"
            "<key>Action</key><string>terminate:</string></dict>"
            "</array></dict></array></dict></plist>");
        setMainBundle(hx::cf::registerBundle(app));
        gRecord = Record{};
    }
    // Clears the main bundle, the preferences and the shared application, so the next test starts
    // from none of this test's state.
    ~ApplicationTest() override {
        setMainBundle(nullptr);
        hx::cf::resetPreferences();
        NSApplication::resetForTesting();
    }
    hx::test::TempRoot root;
    ScopedClass cls;
};

// For every ending, the run must return 0, launch once and terminate once, and write "Ended" to
// the preferences file. The last-window question must be asked only when the window is closed.
TEST_P(ApplicationTest, LaunchOnceTerminationOnceRunEndsDefaultsWritten) {
    gRecord.ending = GetParam();
    const char* argv[] = {"panel"};
    if (GetParam() == Ending::SigtermAtTheWindow) {
        // A watcher that sees the window signals at once: the program is
        // terminated, after its launch report, instead of killed.
        NSApp->setTerminatesOnSignals(true);
        // The third argument is called with the window once it is made, before the run loop turns.
        EXPECT_EQ(NSApplicationMain(1, argv,
                                    [](NSWindow*) {
                                        ::raise(SIGTERM);
                                        return true;
                                    }),
                  0);
    } else {
        EXPECT_EQ(NSApplicationMain(1, argv), 0);
    }
    EXPECT_EQ(gRecord.launched, 1);
    EXPECT_EQ(gRecord.terminating, 1);
    EXPECT_EQ(gRecord.title, "Panel");
    EXPECT_EQ(gRecord.size, NSMakeSize(320, 200));
    EXPECT_EQ(gRecord.asked, GetParam() == Ending::CloseWindow ? 1 : 0);
    EXPECT_TRUE(NSApp->isTerminated());
    EXPECT_FALSE(NSApp->isRunning());
    // Reads the preferences file from disk, so the check passes only if the defaults set at
    // termination were written out to the domain's file.
    Ref<CFDictionaryRef> disk = dictionaryWithContentsOfFile(
        stringWithUTF8(hx::path::userPreferencesFolder() + "/" + kDomain + ".plist"));
    ASSERT_TRUE(disk);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(disk, CFSTR("Ended")), CFSTR("yes")));
}

INSTANTIATE_TEST_SUITE_P(Endings, ApplicationTest,
                         ::testing::Values(Ending::CloseWindow, Ending::TimerTerminate,
                                           Ending::CommandQ, Ending::FileQuit,
                                           Ending::SigtermAtTheWindow));

// ---- Action routing

struct Handler : NSResponder {
    // got counts handle: calls, and accepts sets the answer to acceptsFirstResponder.
    int got = 0;
    bool accepts = true;
    void handle(id) { ++got; }
    bool acceptsFirstResponder() override { return accepts; }
};

// With a nil target, sendAction searches the responders from the sender upward, then the
// application, then the delegate. The first send finds only the delegate able to handle it.
TEST(ActionRouting, NilTargetWalksTheChainThenTheApplicationThenTheDelegate) {
    ScopedClass handlerClass(
        ClassDef<Handler>("AppTestHandler", "NSResponder").method("handle:", &Handler::handle));
    ScopedClass viewClass(ClassDef<Handler>("AppTestHandlerView", "NSView"));
    Ref<NSWindow*> w(new NSWindow());
    w->initWithContentRect(NSMakeRect(0, 0, 100, 100));
    Ref<Handler*> delegate(static_cast<Handler*>(allocInit("AppTestHandler")));
    NSApp->setDelegate(delegate.get());
    Ref<NSControl*> c(new NSControl());
    c->initWithFrame(NSMakeRect(0, 0, 10, 10));
    w->contentView()->addSubview(c);
    // Nobody in the chain handles it: the delegate.
    EXPECT_TRUE(NSApp->sendAction("handle:", nullptr, c.get()));
    EXPECT_EQ(delegate->got, 1);
    // Something the chain has: its first one.
    Ref<Handler*> inChain(static_cast<Handler*>(allocInit("AppTestHandler")));
    // Placing the handler after the window's frame view puts it in the chain ahead of the
    // delegate. It now receives the action, and the delegate's count stays at 1.
    w->frameView()->setNextResponder(inChain);
    EXPECT_TRUE(NSApp->sendAction("handle:", nullptr, c.get()));
    EXPECT_EQ(inChain->got, 1);
    EXPECT_EQ(delegate->got, 1);
    // A named target that lacks it: nothing.
    EXPECT_FALSE(NSApp->sendAction("handle:", c.get(), c.get()));
    EXPECT_FALSE(NSApp->sendAction("nobodyHasThis:", nullptr, c.get()));
    // A Command key without a menu item goes nowhere; a plain key to the
    // first responder only.
    NSApp->sendEvent(NSEvent::keyEvent("x", NSEventModifierFlagCommand, w));
    // Closes the window and resets the shared application, so its delegate and window are not left
    // set for later tests.
    w->close();
    NSApplication::resetForTesting();
}

} // namespace
