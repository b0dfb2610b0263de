// HXControlPanel on an X server against a machine in another process (hxsim
// --kernel-host): the window's pixels (XGetImage) are the `snapshot`
// session's PNG of the same machine, both runs from empty preferences (the
// session's own domain is emptied at start; the windowed run's root is
// fresh). Waits are bounded only to end a broken run.
#include "platform/sys/HXProcess.h"
#include "tests/platform/appkit/XvfbServer.h"
#include "tests/support/KernelHostChild.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros would clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/platform/appkit/X11Close.h"

#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "HX-5100 Control Panel";

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pixels of the PNG that differ from the window's.
int differingPixels(Display* d, Window w, cairo_surface_t* image) {
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    XImage* shot = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!shot) return width * height;
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    int differing = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t want =
                *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xffffff;
            if ((uint32_t(XGetPixel(shot, x, y)) & 0xffffff) != want) ++differing;
        }
    XDestroyImage(shot);
    return differing;
}

// The host-clock time of the first log line holding text ("[t] text"), or
// -1.
double stampOf(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    const size_t open = log.rfind('[', at);
    if (open == std::string::npos) return -1;
    return std::strtod(log.c_str() + open + 1, nullptr);
}

class PanelX11Pixels : public ::testing::Test {
protected:
    void TearDown() override {
        if (mDisplay) XCloseDisplay(mDisplay);
        for (pid_t pid : mPids) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        mHost.stop();
        if (!mRoot.empty()) fs::remove_all(mRoot);
    }
    // The installed program with the arguments and the extra environment;
    // its standard output and error go to the log.
    pid_t start(std::vector<std::string> args, std::vector<std::string> env,
                const std::string& log) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            env.push_back("HX_ROOT=" + mRoot);
            env.push_back("HX_KERNEL_HOST=" + mHostPath);
            // A person's program: it may restore the unit's stored settings
            // itself rather than wait for another client to configure it.
            env.push_back(std::string(hx::sys::kOwnUidVariable) + "=501");
            env.push_back("PATH=/usr/bin:/bin");
            args.insert(args.begin(), mExe);
            std::vector<char*> a, e;
            for (std::string& s : args)
                a.push_back(s.data());
            a.push_back(nullptr);
            for (std::string& s : env)
                e.push_back(s.data());
            e.push_back(nullptr);
            ::execve(mExe.c_str(), a.data(), e.data());
            ::_exit(127);
        }
        mPids.push_back(pid);
        return pid;
    }
    int wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::erase(mPids, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    hx::test::XvfbServer mServer;
    hx::testsupport::KernelHostChild mHost;
    Display* mDisplay = nullptr;
    std::vector<pid_t> mPids;
    std::string mRoot, mHostPath, mExe;
};

TEST_F(PanelX11Pixels, TheWindowIsTheSnapshotSessionsPicture) {
    std::string display;
    hx::test::startPrivateServer(mServer, display);
    if (display.empty()) return;
    char dir[] = "/tmp/hx-panel-pixels-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    mRoot = dir;
    fs::create_directories(fs::path(mRoot) / "tmp");
    const fs::path app = fs::path(mRoot) / "Applications" / "HXControlPanel.app";
    fs::create_directories(app.parent_path());
    fs::copy(HX_PANEL_APP_BUNDLE, app, fs::copy_options::recursive);
    mExe = (app / "Contents" / "MacOS" / "Korvex HX-5100 Mixer").string();
    mHostPath = mHost.start(HXSIM_PATH, mRoot);
    ASSERT_FALSE(mHostPath.empty()) << "the kernel host did not start";

    // The snapshot session against the machine: its picture.
    const fs::path out = fs::path(mRoot) / "snapshot";
    fs::create_directories(out);
    const std::string snapshotLog = mRoot + "/snapshot.log";
    ASSERT_EQ(
        wait(start({"--session", "snapshot"}, {"HX_PANEL_OUTPUT=" + out.string()}, snapshotLog)), 0)
        << fileText(snapshotLog);
    // Alone with the host, the person's panel restores the unit itself (the
    // device layer lets an ordinary user's process do so; root's waits 50
    // half-seconds of the machine's time for another client to configure
    // it): the uid it was started as reaches the device layer, and both
    // roads connect after the device opened.
    {
        const std::string text = fileText(snapshotLog);
        EXPECT_NE(text.find("curUID=501 "), std::string::npos) << text;
        const double opened = stampOf(text, "Firmware Version");
        const double usb = stampOf(text, "] usbConnect");
        const double driver = stampOf(text, "] driverConnect");
        ASSERT_GT(opened, 0) << text;
        EXPECT_GT(usb, opened) << text;
        EXPECT_GT(driver, opened) << text;
    }
    cairo_surface_t* image = cairo_image_surface_create_from_png((out / "snapshot.png").c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    struct Free {
        cairo_surface_t* s;
        ~Free() { cairo_surface_destroy(s); }
    } freeImage{image};

    // The window on the X server, from the normal domain's empty
    // preferences, connected to the same machine.
    const std::string log = mRoot + "/x11.log";
    const pid_t panel = start({}, {"DISPLAY=" + display, "HX_LOG=1"}, log);
    mDisplay = XOpenDisplay(display.c_str());
    ASSERT_NE(mDisplay, nullptr);
    Window w = 0;
    for (int i = 0; i < 1200 && !w; ++i) {
        w = hx::test::findTitledWindow(mDisplay, kTitle);
        if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(w, 0u) << "the panel's window did not show" << fileText(log);
    // Named before it is mapped (it maps with its first drawn frame): the
    // pixels are read once it is viewable.
    bool viewable = false;
    for (int i = 0; i < 1200 && !viewable; ++i) {
        XWindowAttributes a;
        viewable = XGetWindowAttributes(mDisplay, w, &a) && a.map_state == IsViewable;
        if (!viewable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(viewable) << "the panel's window was not mapped" << fileText(log);
    bool connected = false;
    for (int i = 0; i < 1200 && !connected; ++i) {
        const std::string text = fileText(log);
        connected = text.find("usbConnect") != std::string::npos &&
                    text.find("driverConnect") != std::string::npos;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(connected) << fileText(log);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(mDisplay, w, &attributes));
    EXPECT_EQ(attributes.width, cairo_image_surface_get_width(image));
    EXPECT_EQ(attributes.height, cairo_image_surface_get_height(image));
    // The window settles as the session's did (the first level polls and
    // read-outs drawn after the connection): waited for; the bound only ends
    // a run that never settles (a loaded machine may take seconds).
    int differing = -1;
    for (int i = 0; i < 600 && differing != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        differing = differingPixels(mDisplay, w, image);
    }
    EXPECT_EQ(differing, 0) << "pixels of the window differ from snapshot.png";

    hx::test::sendWindowClose(mDisplay, w);
    EXPECT_EQ(wait(panel), 0) << fileText(log);
}

} // namespace
