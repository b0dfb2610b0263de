// The window shown on an X server: a private Xvfb, the test program of
// X11ShowProgram.cpp on it, and this test as another X client reading the
// window's pixels and sending input through the XTest extension.
#include "platform/appkit/NSImage.h"
#include "platform/appkit/X11Window.h"

#include "platform/base/HXLog.h"
#include "tests/platform/appkit/XvfbServer.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool, Status) would clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/platform/appkit/X11Close.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>
#include <unistd.h>

using namespace hx::appkit;

namespace {

using hx::test::findXvfb;
using hx::test::LineReader;

struct Child {
    pid_t pid = -1;
    int out = -1;
};

class X11Test : public ::testing::Test {
protected:
    void TearDown() override {
        if (mDisplay) XCloseDisplay(mDisplay);
        if (mProgram.pid > 0) {
            ::kill(mProgram.pid, SIGTERM);
            ::waitpid(mProgram.pid, nullptr, 0);
        }
        if (!mDir.empty()) std::filesystem::remove_all(mDir);
    }

    void startProgram(const std::string& display, const std::string& png,
                      const char* mode = nullptr) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        mProgram.pid = ::fork();
        if (mProgram.pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::setenv("DISPLAY", display.c_str(), 1);
            // The save panel's folders lie under the test's own root.
            ::setenv("HX_ROOT", mDir.c_str(), 1);
            ::execl(HX_X11_SHOW_PROGRAM, "x11show", png.c_str(), mode, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        mProgram.out = fds[0];
    }

    void at(int x, int y) {
        XTestFakeMotionEvent(mDisplay, DefaultScreen(mDisplay), x, y, CurrentTime);
    }
    void button(unsigned b) {
        XTestFakeButtonEvent(mDisplay, b, True, CurrentTime);
        XTestFakeButtonEvent(mDisplay, b, False, CurrentTime);
        XSync(mDisplay, False);
    }

    // Xvfb, the program on it (mode: its second argument) and this test's
    // connection; the program's window id, 0 when a step failed.
    Window start(const char* mode) {
        const std::string xvfb = findXvfb();
        if (xvfb.empty()) {
            if (std::getenv("CI")) ADD_FAILURE() << "Xvfb is missing (package xvfb)";
            mSkipped = true;
            return 0;
        }
        const std::string display = mServer.start(xvfb);
        EXPECT_FALSE(display.empty()) << "Xvfb did not start";
        if (display.empty()) return 0;
        char dir[] = "/tmp/hx-x11-XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        mDir = dir;
        mPng = mDir + "/window.png";
        startProgram(display, mPng, mode);
        mOut = std::make_unique<LineReader>(mProgram.out);
        const std::string first = mOut->next();
        EXPECT_EQ(first.rfind("window ", 0), 0u) << first;
        if (first.rfind("window ", 0) != 0) return 0;
        mDisplay = XOpenDisplay(display.c_str());
        EXPECT_NE(mDisplay, nullptr);
        int ev, err, major, minor;
        if (!mDisplay || !XTestQueryExtension(mDisplay, &ev, &err, &major, &minor)) return 0;
        return Window(std::stoul(first.substr(7)));
    }

    // The close box (no window manager: the message itself).
    void sendClose(Window id) { hx::test::sendWindowClose(mDisplay, id); }

    // The program ends, exit code 0.
    void expectExitZero() {
        int status = -1;
        ASSERT_EQ(::waitpid(mProgram.pid, &status, 0), mProgram.pid);
        mProgram.pid = -1;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    hx::test::XvfbServer mServer;
    Child mProgram;
    Display* mDisplay = nullptr;
    std::string mDir, mPng;
    std::unique_ptr<LineReader> mOut;
    bool mSkipped = false;
};

TEST_F(X11Test, WindowShowsTheHeadlessImageAndTakesInput) {
    const Window id = start(nullptr);
    if (mSkipped) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    ASSERT_NE(id, 0u);
    LineReader& out = *mOut;
    const std::string png = mPng;

    // The window's pixels are the headless image's.
    cairo_surface_t* image = readPNG(png);
    ASSERT_NE(image, nullptr);
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
    EXPECT_EQ(w, 240);
    EXPECT_EQ(h, 120);
    XImage* shot = XGetImage(mDisplay, id, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    ASSERT_NE(shot, nullptr);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    int differing = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t want =
                *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffff;
            const std::uint32_t got = std::uint32_t(XGetPixel(shot, x, y)) & 0xffffff;
            if (want != got) ++differing;
        }
    EXPECT_EQ(differing, 0);
    XDestroyImage(shot);
    cairo_surface_destroy(image);

    // A click on the button: one action.
    at(50, 25);
    button(1);
    EXPECT_EQ(out.next(), "action");
    // Wheel up over the logging view: deltaY +1; then a click there with
    // Control held: Command.
    at(120, 80);
    button(4);
    EXPECT_EQ(out.next(), "scroll 0 1");
    button(7);
    EXPECT_EQ(out.next(), "scroll -1 0");
    const KeyCode control = XKeysymToKeycode(mDisplay, XK_Control_L);
    XTestFakeKeyEvent(mDisplay, control, True, CurrentTime);
    button(1);
    XTestFakeKeyEvent(mDisplay, control, False, CurrentTime);
    XSync(mDisplay, False);
    EXPECT_EQ(out.next(), "down 0x100000");

    sendClose(id);
    EXPECT_EQ(mOut->next(), "terminate");
    expectExitZero();
}

TEST_F(X11Test, AnUnscriptedModalIsAnsweredByAPersonClickingItsPanel) {
    const Window id = start("modals");
    if (mSkipped) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    ASSERT_NE(id, 0u);
    // "modal <title> <x> <y>" per button of the panel now shown.
    auto panel = [&](const std::vector<std::string>& titles) {
        std::vector<std::pair<int, int>> at;
        for (const std::string& title : titles) {
            const std::string line = mOut->next();
            const std::string head = "modal " + title + " ";
            EXPECT_EQ(line.rfind(head, 0), 0u) << line;
            if (line.rfind(head, 0) != 0) return at;
            int x = -1, y = -1;
            std::sscanf(line.c_str() + head.size(), "%d %d", &x, &y);
            at.push_back({x, y});
        }
        return at;
    };
    auto clickAt = [&](std::pair<int, int> p) {
        at(p.first, p.second);
        button(1);
    };
    at(50, 25);
    button(1);
    EXPECT_EQ(mOut->next(), "action");
    const auto alert = panel({"Keep", "Cancel"});
    ASSERT_EQ(alert.size(), 2u);
    // The panel is on the screen: its grey where the window's content was.
    XImage* shot = XGetImage(mDisplay, id, 0, 0, 240, 120, AllPlanes, ZPixmap);
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(std::uint32_t(XGetPixel(shot, 5, 60)) & 0xffffff, 0xeeeeeeu);
    XDestroyImage(shot);
    clickAt({alert[1].first, 5}); // outside the buttons: nothing
    clickAt(alert[1]);
    EXPECT_EQ(mOut->next(), "alert 1001");
    const auto save = panel({"Save", "Cancel"});
    ASSERT_EQ(save.size(), 2u);
    clickAt(save[0]);
    EXPECT_EQ(mOut->next(), "save 1 /settings.txt");
    // The panels are gone: the button takes clicks again.
    at(50, 25);
    button(1);
    EXPECT_EQ(mOut->next(), "action");
    const auto again = panel({"Keep", "Cancel"});
    ASSERT_EQ(again.size(), 2u);
    // Closing the window during the alert cancels it and terminates once;
    // the program exits 0.
    sendClose(id);
    std::vector<std::string> rest;
    for (std::string line = mOut->next(); !line.empty(); line = mOut->next())
        rest.push_back(line);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "alert 1001"), 1)
        << ::testing::PrintToString(rest);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "terminate"), 1)
        << ::testing::PrintToString(rest);
    expectExitZero();
}

TEST(X11Headless, NoServerAnswersOneLineAndTheWindowStaysHeadless) {
    ::setenv("DISPLAY", "/nonexistent/hx-no-server:0", 1);
    hx::log::Capture log;
    Ref<NSWindow*> w(new NSWindow());
    w->initWithContentRect(NSMakeRect(0, 0, 50, 50));
    EXPECT_FALSE(showOnScreen(w));
    EXPECT_FALSE(showOnScreen(w));
    EXPECT_EQ(screenWindowId(w), 0u);
    const std::string text = log.text();
    const auto at = text.find("No X display /nonexistent/hx-no-server:0 answers: the window stays "
                              "headless");
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("No X display", at + 1), std::string::npos) << "one line";
    w->display();
    EXPECT_EQ(w->counters().passes, 1) << "drawn headless";
    w->close();
}

} // namespace
