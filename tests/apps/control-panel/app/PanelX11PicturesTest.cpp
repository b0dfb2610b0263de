// The program in process on the whole stack with its window on a private
// Xvfb, shown as a person's run shows it. This test's own connection stands
// as the window manager, so the map comes to it as a request: it asks for
// the window's exposures, maps it and, at the first Expose, reads the
// window's pixels, which are the frame the panel drew, never black. Then
// every pane and effect pane as the X server shows it, each the same as the
// panel's own picture, written as a PNG to a folder the test names, for a
// person to read.
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnPopulatedImageView.h"
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/X11Window.h"
#include "platform/usb/devices/HX5100Midi.h"
#include "tests/apps/control-panel/app/PanelTour.h"
#include "tests/apps/control-panel/app/ProgramStackFixture.h"
#include "tests/platform/appkit/XvfbServer.h"

#include <gtest/gtest.h>

// After GoogleTest and the panel: Xlib's macros would clash with them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/platform/appkit/X11Close.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

// A picture of the window: 0xRRGGBB per pixel, row by row.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y * width + x)]; }
};

Picture readWindow(Display* d, Window w) {
    Picture p;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return p;
    XImage* image =
        XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return p;
    p.width = a.width;
    p.height = a.height;
    p.pixels.reserve(std::size_t(a.width * a.height));
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            p.pixels.push_back(std::uint32_t(XGetPixel(image, x, y)) & 0xffffff);
    XDestroyImage(image);
    return p;
}

Picture drawnFrame(NSWindow* w) {
    Picture p;
    p.width = int(w->size().width);
    p.height = int(w->size().height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const Pixel px = w->pixel(x, y);
            p.pixels.push_back(std::uint32_t(px.r) << 16 | std::uint32_t(px.g) << 8 | px.b);
        }
    return p;
}

// Pixels that differ; -1 when the sizes do.
long differing(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height) return -1;
    long n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        n += a.pixels[i] != b.pixels[i];
    return n;
}

long black(const Picture& p) {
    return long(std::count(p.pixels.begin(), p.pixels.end(), 0u));
}

// The pixels of a view's frame in the picture that a lit meter shows: a
// bright green, yellow or red (an unlit meter and the strip are dark).
long litPixels(const Picture& p, const NSView* view) {
    if (!view || !view->window()) return 0;
    const NSRect r = view->convertRectToView(view->bounds(), nullptr);
    long n = 0;
    for (int y = int(p.height - (r.origin.y + r.size.height)); y < int(p.height - r.origin.y); ++y)
        for (int x = int(r.origin.x); x < int(r.origin.x + r.size.width); ++x) {
            if (x < 0 || y < 0 || x >= p.width || y >= p.height) continue;
            const std::uint32_t c = p.at(x, y);
            n += ((c >> 16) & 0xFF) > 150 || ((c >> 8) & 0xFF) > 150;
        }
    return n;
}

// A child of a composite view by its name.
NSView* childNamed(id parent, const char* name) {
    auto* v = hx::appkit::objectAs<QnPopulatedImageView>(parent);
    return v ? hx::appkit::objectAs<NSView>(
                   v->objectWithNameText(hx::appkit::stringWithUTF8(name).get()))
             : nullptr;
}

bool writePicture(const Picture& p, const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) = p.at(x, y);
    cairo_surface_mark_dirty(s);
    const bool ok = hx::appkit::writePNG(s, path);
    cairo_surface_destroy(s);
    return ok;
}

// The window manager of the private server: the first top-level window
// mapped, and its pixels at its first Expose. Its thread ends there; the
// connection then serves the test's main thread.
class FirstExpose {
public:
    ~FirstExpose() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mDisplay) XCloseDisplay(mDisplay);
    }
    bool start(const std::string& display) {
        mDisplay = XOpenDisplay(display.c_str());
        if (!mDisplay) return false;
        XSelectInput(mDisplay, DefaultRootWindow(mDisplay), SubstructureRedirectMask);
        XSync(mDisplay, False);
        mThread = std::thread([this] { run(); });
        return true;
    }
    // Waits for the first Expose (a hung program, not a slow one, ends the
    // wait: the bound is generous); false when none came.
    bool wait() {
        std::unique_lock<std::mutex> lk(mLock);
        mSeen.wait_for(lk, std::chrono::seconds(120), [this] { return mDone; });
        if (!mDone) return false;
        lk.unlock();
        mThread.join();
        return mWindow != 0;
    }
    Display* display() const { return mDisplay; }
    Window window() const { return mWindow; }
    const Picture& first() const { return mFirst; }

private:
    void run() {
        const int fd = ConnectionNumber(mDisplay);
        for (int idle = 0; !mStop && idle < 1200;) {
            while (XPending(mDisplay) > 0) {
                XEvent e;
                XNextEvent(mDisplay, &e);
                if (handle(e)) return finish();
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) ++idle;
        }
        finish();
    }
    // True at the first Expose of the window.
    bool handle(const XEvent& e) {
        if (e.type == MapRequest && !mWindow) {
            mWindow = e.xmaprequest.window;
            XSelectInput(mDisplay, mWindow, ExposureMask);
            XMapWindow(mDisplay, mWindow);
            XFlush(mDisplay);
        } else if (e.type == MapRequest) {
            XMapWindow(mDisplay, e.xmaprequest.window);
        } else if (e.type == ConfigureRequest) {
            XWindowChanges c{};
            c.x = e.xconfigurerequest.x;
            c.y = e.xconfigurerequest.y;
            c.width = e.xconfigurerequest.width;
            c.height = e.xconfigurerequest.height;
            XConfigureWindow(
                mDisplay, e.xconfigurerequest.window,
                unsigned(e.xconfigurerequest.value_mask) & (CWX | CWY | CWWidth | CWHeight), &c);
        } else if (e.type == Expose && e.xexpose.window == mWindow) {
            mFirst = readWindow(mDisplay, mWindow);
            return true;
        }
        return false;
    }
    void finish() {
        std::lock_guard<std::mutex> g(mLock);
        mDone = true;
        mSeen.notify_all();
    }

    Display* mDisplay = nullptr;
    std::thread mThread;
    std::mutex mLock;
    std::condition_variable mSeen;
    bool mDone = false;
    std::atomic<bool> mStop{false};
    Window mWindow = 0;
    Picture mFirst;
};

class PanelOnX11Pictures : public ProgramOnTheStack {
protected:
    void TearDown() override {
        ProgramOnTheStack::TearDown();
        if (mHadDisplay)
            ::setenv("DISPLAY", mDisplayBefore.c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    void useDisplay(const std::string& display) {
        const char* before = std::getenv("DISPLAY");
        mHadDisplay = before != nullptr;
        if (before) mDisplayBefore = before;
        ::setenv("DISPLAY", display.c_str(), 1);
    }

    hx::test::XvfbServer mServer;
    bool mHadDisplay = false;
    std::string mDisplayBefore;
};

TEST_F(PanelOnX11Pictures, TheFirstExposeShowsTheDrawnFrameThenEveryPaneAsTheServerShowsIt) {
    std::string display;
    hx::test::startPrivateServer(mServer, display);
    if (display.empty()) return;
    FirstExpose wm;
    ASSERT_TRUE(wm.start(display)) << "the test's connection to " << display;
    useDisplay(display);
    const std::string folder = HX_PANEL_X11_PICTURES;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::vector<std::string> written;

    PanelRunHooks hooks;
    hooks.onScreen = true;
    hooks.idle = [this](double seconds) { settle(std::max(1, int(seconds / 0.005))); };
    hooks.script = [&](PanelSessionContext& ctx) {
        // The script's first step: the window was drawn and mapped in the
        // loop's first pass, nothing drew since.
        if (!wm.wait()) return ctx.fail("no Expose of the panel's window");
        const Picture frame = drawnFrame(ctx.window);
        const Picture& first = wm.first();
        EXPECT_EQ(differing(first, frame), 0) << "the first Expose shows the drawn frame";
        EXPECT_LT(black(frame), long(frame.pixels.size()) / 10) << "a drawn frame, not black";
        EXPECT_EQ(black(first), black(frame));
        if (!first.pixels.empty()) writePicture(first, folder + "/first-expose.png");

        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.5);
        // The unit reports its levels as it does while a tone plays at
        // about -12 dBFS into the master and at about -6 dBFS into the
        // compressor on analog 1-2 (the test plays none itself): the meters
        // are lit in the pictures, the mixer's master and the compressor's.
        // The compressor's output and reduction are those its curve gives
        // at the knobs' starting threshold and ratio (checked below), so
        // the pictured meters agree with the pictured curve.
        const std::uint8_t compressorIn = 64, compressorGr = 12, compressorOut = 45;
        const std::uint8_t levels[hx::usb::devices::HX5100Midi::kLevelControllers] = {
            32, 32, compressorIn, compressorGr, compressorOut, 32, 32, 0, 0, 0, 0};
        model().setMidiLevels(levels);
        if (!steps::showPane(ctx, 1) || !steps::linkAndSelectAnalog(ctx, false) ||
            !steps::compressorOn(ctx))
            return false;
        resetMissingGlyphs();
        auto* mixer = steps::mixerPane(ctx);
        NSView* masterMeter = childNamed(childNamed(mixer, "master"), "lMasterLevelMeter");
        auto* effects = objectAs<QnHX5100EffectsPane>(ctx.controller->_effectsPane.get());
        id compressor = effects ? effects->dynamicTab()->objectWithLocalTag(0) : nullptr;
        {
            // The curve as the pane's knobs set it: above the threshold the
            // output rises by 1/ratio dB a dB, then the make-up gain.
            auto number = [&](const char* knob) {
                auto* k = objectAs<NSControl>(childNamed(compressor, knob));
                return k ? std::atof(utf8String(k->stringValue().get()).c_str()) : std::nan("");
            };
            const double threshold = number("ThresholdKnob"), ratio = number("RatioKnob"),
                         gain = number("GainKnob");
            const double in = 20 * std::log10(compressorIn / 127.0);
            const double out = (in > threshold ? threshold + (in - threshold) / ratio : in) + gain;
            EXPECT_NEAR(20 * std::log10(compressorOut / 127.0), out, 0.3)
                << "the output meter's level lies off the curve at " << in << " dB (threshold "
                << threshold << " dB, ratio " << ratio << ":1)";
            EXPECT_EQ(compressorGr > 0, in > threshold) << "a reduction only above the threshold";
        }
        NSView* compressorMeter =
            childNamed(childNamed(compressor, "compressorDisplay"), "inputCompressorMeter");
        EXPECT_NE(masterMeter, nullptr);
        EXPECT_NE(compressorMeter, nullptr);
        const bool toured = tourPanes(ctx, [&](const std::string& name) {
            // A few level polls after the pane came on top.
            ctx.idle(0.3);
            displayAllWindows();
            syncScreen();
            const Picture shown = readWindow(wm.display(), wm.window());
            if (name == "mixer") EXPECT_GT(litPixels(shown, masterMeter), 100) << name;
            if (name == "dynamicEffects-compressor")
                EXPECT_GT(litPixels(shown, compressorMeter), 100) << name;
            EXPECT_EQ(differing(shown, drawnFrame(ctx.window)), 0) << name;
            const std::string path = folder + "/" + name + ".png";
            EXPECT_TRUE(writePicture(shown, path)) << path;
            written.push_back(path);
        });
        EXPECT_TRUE(toured) << ctx.failure;
        EXPECT_EQ(missingGlyphs().count, 0);
        return toured;
    };
    const std::string exe = installedPanelExecutable();
    const char* argv[] = {exe.c_str()};
    ::testing::internal::CaptureStderr();
    int status = -1;
    out = printed([&] { status = hxControlPanelMain(1, argv, hooks); });
    err = ::testing::internal::GetCapturedStderr();
    // A failure inside the script was printed into the capture: shown
    // again, with its lines.
    if (HasFailure()) {
        std::istringstream lines(out);
        int show = 0;
        for (std::string l; std::getline(lines, l);) {
            if (l.find("Failure") != std::string::npos) show = 8;
            if (show > 0 && show--) std::fprintf(stderr, "%s\n", l.c_str());
        }
    }
    EXPECT_EQ(status, 0) << err;
    EXPECT_GE(written.size(), 4u);
    RecordProperty("pictures", folder);
    std::printf("Pictures of every pane and effect pane from the X11 window: %s\n", folder.c_str());
}

} // namespace
} // namespace hx::panel::test
