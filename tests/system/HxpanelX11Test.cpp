// ./hx panel with a display: hxpanel on a private Xvfb boots the machine,
// plays the tone and shows the control panel's window until it ends;
// SIGTERM to hxpanel ends the panel and the run with exit 0.
#include <gtest/gtest.h>

#include "platform/base/testing/TempRoot.h"

// After GoogleTest: Xlib's macros (None, Bool, Status) would clash with it.
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#ifndef HXPANEL_PATH
#error "HXPANEL_PATH must name the hxpanel binary"
#endif

namespace {

// Waits for a child on the wall clock: its exit code, -1 when it did not
// end in time (then killed) or a signal ended it.
int waitExit(pid_t pid, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 20; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// The names of the root window's children.
bool hasWindowNamed(Display* d, const std::string& name) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* n = nullptr;
        if (XFetchName(d, children[i], &n) && n) {
            found = name == n;
            XFree(n);
        }
    }
    if (children) XFree(children);
    return found;
}

class HxpanelOnX11 : public ::testing::Test {
protected:
    void TearDown() override {
        if (mDisplay) XCloseDisplay(mDisplay);
        for (pid_t* p : {&mPanel, &mServer})
            if (*p > 0) {
                ::kill(*p, SIGTERM);
                ::waitpid(*p, nullptr, 0);
            }
    }
    // Xvfb on a display number it picks.
    std::string startServer() {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        mServer = ::fork();
        if (mServer == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        return number.empty() ? std::string() : ":" + number;
    }

    hx::test::TempRoot mRoot;
    pid_t mServer = -1;
    pid_t mPanel = -1;
    Display* mDisplay = nullptr;
};

TEST_F(HxpanelOnX11, ShowsThePanelsWindowUntilSigterm) {
    const std::string display = startServer();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    mPanel = ::fork();
    if (mPanel == 0) {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("HX_ROOT", mRoot.path().c_str(), 1);
        ::setenv("HX_LOG", "0", 1);
        ::execl(HXPANEL_PATH, "hxpanel", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    mDisplay = XOpenDisplay(display.c_str());
    ASSERT_NE(mDisplay, nullptr);
    // The machine boots and the panel starts: its window appears.
    bool shown = false;
    for (int i = 0; i < 1200 && !shown; ++i) {
        shown = hasWindowNamed(mDisplay, "HX-5100 Control Panel");
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(shown) << "no panel window on " << display;
    ASSERT_EQ(::kill(mPanel, SIGTERM), 0);
    EXPECT_EQ(waitExit(mPanel, 60), 0);
    mPanel = -1;
    XSync(mDisplay, False);
    EXPECT_FALSE(hasWindowNamed(mDisplay, "HX-5100 Control Panel"));
}

} // namespace
