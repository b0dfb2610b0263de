// HXControlPanel on an X server (a private Xvfb), as its own process
// installed under a root: a click through XTest on "View", then "Mixer",
// switches the panes; the close box (WM_DELETE_WINDOW) ends the program with
// exit 0 and the shown pane ("CurrentPane" 1) saved.
#include "tests/platform/appkit/XvfbServer.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros would clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "tests/platform/appkit/X11Close.h"

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "HX-5100 Control Panel";

class PanelOnX11 : public ::testing::Test {
protected:
    void TearDown() override {
        if (mDisplay) XCloseDisplay(mDisplay);
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
        }
        if (!mRoot.empty()) fs::remove_all(mRoot);
    }
    void click(Window w, int x, int y) {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(mDisplay, w, DefaultRootWindow(mDisplay), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(mDisplay, DefaultScreen(mDisplay), rx, ry, CurrentTime);
        XTestFakeButtonEvent(mDisplay, 1, True, CurrentTime);
        XTestFakeButtonEvent(mDisplay, 1, False, CurrentTime);
        XSync(mDisplay, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    hx::test::XvfbServer mServer;
    Display* mDisplay = nullptr;
    pid_t mPid = -1;
    std::string mRoot;
};

TEST_F(PanelOnX11, AClickOnMixerSwitchesPanesAndTheCloseBoxSavesIt) {
    std::string display;
    hx::test::startPrivateServer(mServer, display);
    if (display.empty()) return;
    char dir[] = "/tmp/hx-panel-x11-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    mRoot = dir;
    const fs::path app = fs::path(mRoot) / "Applications" / "HXControlPanel.app";
    fs::create_directories(app.parent_path());
    fs::copy(HX_PANEL_APP_BUNDLE, app, fs::copy_options::recursive);
    const std::string exe = (app / "Contents" / "MacOS" / "Korvex HX-5100 Mixer").string();

    mPid = ::fork();
    if (mPid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("HX_ROOT", mRoot.c_str(), 1);
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    mDisplay = XOpenDisplay(display.c_str());
    ASSERT_NE(mDisplay, nullptr);
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(mDisplay, &ev, &err, &major, &minor));
    Window w = 0;
    for (int i = 0; i < 600 && !w; ++i) {
        w = hx::test::findTitledWindow(mDisplay, kTitle);
        if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(w, 0u) << "the panel's window did not show";
    // Named before it is mapped: the clicks wait for the map (events reach a
    // mapped window in order, however slowly the panel reads them).
    bool viewable = false;
    for (int i = 0; i < 600 && !viewable; ++i) {
        XWindowAttributes a;
        viewable = XGetWindowAttributes(mDisplay, w, &a) && a.map_state == IsViewable;
        if (!viewable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(viewable) << "the panel's window was not mapped";

    // The menu bar's "View" (the second title), then its second row.
    click(w, 105, 10);
    click(w, 150, 47);

    hx::test::sendWindowClose(mDisplay, w);
    int status = -1;
    ASSERT_EQ(::waitpid(mPid, &status, 0), mPid);
    mPid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::ifstream in(fs::path(mRoot) / "Users/user/Library/Preferences" /
                     "com.korvex.hx5100.control.plist");
    const std::string prefs((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(std::regex_search(
        prefs, std::regex("<key>CurrentPane</key>\\s*<(integer|real)>1(\\.0)?</(integer|real)>")))
        << prefs;
}

} // namespace
