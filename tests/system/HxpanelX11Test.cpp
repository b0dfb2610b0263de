// ./hx panel with a display: hxpanel on a private Xvfb boots the machine,
// plays the tone and shows the control panel's window until it ends;
// SIGTERM to hxpanel ends the panel and the run with exit 0. It says where
// the panel's log is at the start and when the panel ended; a damaged
// preferences file is kept aside with a line naming it and its copy, and a
// window run leaves a headless run's files as they were.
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

    // hxpanel with the window on the display until its window shows, then
    // SIGTERM: its exit code (-1: no window, or it did not end); what it
    // printed in out and err.
    int runWindow(const std::string& display, std::string& out, std::string& err) {
        const std::string outPath = mRoot.path() + "/hxpanel.out";
        const std::string errPath = mRoot.path() + "/hxpanel.err";
        mPanel = ::fork();
        if (mPanel == 0) {
            ::setenv("DISPLAY", display.c_str(), 1);
            ::setenv("HX_ROOT", mRoot.path().c_str(), 1);
            ::setenv("HX_LOG", "0", 1);
            if (!std::freopen(outPath.c_str(), "w", stdout) ||
                !std::freopen(errPath.c_str(), "w", stderr))
                ::_exit(126);
            ::execl(HXPANEL_PATH, "hxpanel", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!mDisplay) mDisplay = XOpenDisplay(display.c_str());
        bool shown = false;
        for (int i = 0; mDisplay && i < 1200 && !shown; ++i) {
            shown = hasWindowNamed(mDisplay, "HX-5100 Control Panel");
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(mPanel, SIGTERM);
        const int code = waitExit(mPanel, 60);
        mPanel = -1;
        out = readAll(outPath);
        err = readAll(errPath);
        return shown ? code : -1;
    }
    static std::string readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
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

// The lines around the window: where the log is and the key that quits,
// the panel's end while the machine stops, the exit with the log's path.
TEST_F(HxpanelOnX11, SaysWhereItsLogIsAndWhenThePanelEnded) {
    const std::string display = startServer();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    std::string out, err;
    ASSERT_EQ(runWindow(display, out, err), 0) << out << err;
    const std::string log = mRoot.path() + "/Users/Shared/hxpanel/panel-window.log";
    const std::string said = "hxpanel: the panel's window on DISPLAY=" + display +
                             "; its log: " + log +
                             "; Control-Q quits\n"
                             "hxpanel: the panel ended; stopping the tone and the machine\n"
                             "hxpanel: exit 0; the panel's log: " +
                             log + "\nhxpanel: the other logs: ";
    EXPECT_EQ(out.substr(0, said.size()), said) << out;
    // The files the run wrote besides: the installed bundles, the stored
    // preferences.
    EXPECT_NE(
        out.find("\nhxpanel: installed: " + mRoot.path() + "/Applications/HXControlPanel.app"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("\nhxpanel: preferences: "), std::string::npos) << out;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(std::filesystem::exists(log));
}

// A preferences file the panel cannot read, a row per damage: the run ends
// well, the terminal and the panel's log name the file and its copy, and
// the panel started from its defaults (the preferences it saves at its end
// hold them). A second damage keeps both copies. The headless run's report
// and pictures, in the same folder, stay as they were.
TEST_F(HxpanelOnX11, ADamagedPreferencesFileIsKeptAsideWithALine) {
    const std::string display = startServer();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    // A headless run first: its files must outlast the window runs.
    const std::string folder = mRoot.path() + "/Users/Shared/hxpanel";
    const std::string headless = "env -u DISPLAY HX_ROOT='" + mRoot.path() +
                                 "' HX_LOG=0 '" HXPANEL_PATH "' --headless >/dev/null 2>&1";
    ASSERT_EQ(std::system(headless.c_str()), 0);
    std::map<std::string, std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".png" || e.path().filename() == "report.txt")
            kept[e.path()] = readAll(e.path());
    ASSERT_GE(kept.size(), 2u);

    const std::string prefs =
        mRoot.path() + "/Users/user/Library/Preferences/com.korvex.hx5100.control.plist";
    std::filesystem::create_directories(std::filesystem::path(prefs).parent_path());
    std::string noise;
    for (int i = 0; i < 512; ++i)
        noise += char((i * 7919 + 13) % 251);
    const struct {
        const char* what;
        std::string bytes;
        const char* copy;
    } rows[] = {
        {"random bytes", noise, ".bad"},
        {"a file cut in the middle",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
         "Version</key><string>20130911</string><key>General</key><dict><key>MonMixValue</key>"
         "<integer>12",
         ".bad.2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::ofstream(prefs, std::ios::binary) << row.bytes;
        std::string out, err;
        ASSERT_EQ(runWindow(display, out, err), 0) << out << err;
        const std::string copy = prefs + row.copy;
        // The terminal and the panel's log: which file, where the copy is,
        // the defaults.
        const std::string line = "its preferences file " + prefs;
        for (const std::string& text : {err, readAll(folder + "/panel-window.log")}) {
            const size_t at = text.find(line);
            ASSERT_NE(at, std::string::npos) << text;
            const std::string said = text.substr(at, text.find('\n', at) - at);
            EXPECT_NE(said.find("it is kept as " + copy + ", "), std::string::npos) << said;
            EXPECT_NE(said.find("the panel started from its defaults"), std::string::npos) << said;
        }
        EXPECT_NE(err.find("hxpanel: the panel: " + line), std::string::npos) << err;
        EXPECT_EQ(readAll(copy), row.bytes);
        // The mixer's defaults, saved at the panel's end: the monitor mix in
        // the middle, mixer mode 0 (the damaged file held another mix).
        const std::string saved = readAll(prefs);
        for (const char* value : {"<key>MonMixValue</key><integer>16383</integer>",
                                  "<key>MixerMode</key><integer>0</integer>"}) {
            std::string flat;
            for (char c : saved)
                if (c != '\n' && c != '\t' && c != ' ') flat += c;
            std::string want;
            for (const char* c = value; *c; ++c)
                if (*c != ' ') want += *c;
            EXPECT_NE(flat.find(want), std::string::npos) << value << "\n" << saved;
        }
    }
    EXPECT_EQ(readAll(prefs + ".bad"), rows[0].bytes) << "the first copy kept";
    for (const auto& [path, bytes] : kept)
        EXPECT_EQ(readAll(path), bytes) << path;
}

} // namespace
