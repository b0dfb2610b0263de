// What the control panel's views cost to redraw, as multiples of a plain
// Cairo fill of the same window measured in this run. Goal: one meter
// change in a 1,000 x 720 window of 16 meters (setFloatValue: to the end
// of the display pass) costs under 1/10 of a fill of that window.
// Reported without a goal: a full redraw of the kit window (one of each
// widget) against a fill of the kit window. Ratios compare each side's
// fastest batch, taken in turn with the anchor's, so the machine's load
// slows both. The program ends with a table of the goals and the ratios.
// The mixer's row: a full headless redraw of the mixer pane built from the
// panel's bundle (goal: under 20 fills of the 1,000 x 720 window).
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/ui/QnLevelMeter.h"
#include "apps/control-panel/ui/QnPopulatedImageView.h"

#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSWindow.h"
#include "platform/base/HXPath.h"
#include "platform/cf/HXCF.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using namespace hx::appkit;

namespace {

double nowNs() {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// The fastest of `rounds` batches of n calls, per call.
double fastestNs(int rounds, int n, const std::function<void(int)>& call) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = nowNs();
        for (int i = 0; i < n; ++i)
            call(i);
        best = std::min(best, (nowNs() - t0) / n);
    }
    return best;
}

struct Fill {
    Fill(int w, int h) : w(w), h(h) {
        s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cr = cairo_create(s);
    }
    ~Fill() {
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
    void operator()(int i) {
        cairo_set_source_rgb(cr, 0.1 * (i % 10), 0.5, 0.5);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_fill(cr);
    }
    int w, h;
    cairo_surface_t* s;
    cairo_t* cr;
};

// 16 meters of 10 x 127 in a 1,000 x 720 window, thresholds 0 to -127 dB.
struct Meters {
    Meters() {
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 1000, 720));
        CFMutableArrayRef t = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (int i = 0; i < 128; ++i) {
            int v = -i;
            CFNumberRef n = CFNumberCreate(nullptr, kCFNumberIntType, &v);
            CFArrayAppendValue(t, n);
            CFRelease(n);
        }
        for (int i = 0; i < 16; ++i) {
            Ref<QnLevelMeter*> m(static_cast<QnLevelMeter*>(allocInit("QnLevelMeter")));
            m->initWithFrame(NSZeroRect);
            m->setFrame(NSMakeRect(40 + 60 * i, 300, 10, 127));
            m->setValues(t);
            window->contentView()->addSubview(m);
            meters[i] = m.get();
        }
        CFRelease(t);
        window->display();
    }
    Ref<NSWindow*> window;
    QnLevelMeter* meters[16] = {};
};

struct Kit {
    Kit() {
        std::ifstream in(HX_KIT_DESCRIPTION);
        std::stringstream text;
        text << in.rdbuf();
        const std::string xml = text.str();
        Ref<CFDataRef> data(
            CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()), CFIndex(xml.size())));
        Ref<CFArrayRef> content(static_cast<CFArrayRef>(CFPropertyListCreateWithData(
            nullptr, data.get(), kCFPropertyListImmutable, nullptr, nullptr)));
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 440, 400));
        loader.reset(static_cast<QnInterfaceLoader*>(allocInit("QnInterfaceLoader")));
        loader->loadContentInView(content, window->contentView());
        window->display();
    }
    Ref<NSWindow*> window;
    Ref<QnInterfaceLoader*> loader;
};

// The mixer pane of the panel's bundle (installed under a root of the
// program's own), shown in a 1,000 x 720 window with its strips built.
struct Mixer {
    Mixer() {
        char dir[] = "/tmp/hx-bench-views-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        hx::path::setRoot(dir);
        const char* app = "/Applications/HX5100 Control Panel.app";
        if (!hx::panel::installPanelBundle(app, "com.korvex.hx5100.control.bench")) std::abort();
        setMainBundle(hx::cf::registerBundle(app));
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 1000, 720));
        loader.reset(static_cast<QnInterfaceLoader*>(allocInit("QnInterfaceLoader")));
        loader->loadContentFileInView(CFSTR("HX5100Controls"), window->contentView());
        auto* pane = objectAs<QnPopulatedImageView>(loader->objectNamed(CFSTR("mixerPane")));
        if (!pane) std::abort();
        window->contentView()->addSubview(pane);
        pane->readPrefsFrom(nullptr);
        window->display();
    }
    Ref<NSWindow*> window;
    Ref<QnInterfaceLoader*> loader;
};

double gMeterRatio = -1, gKitRatio = -1, gMixerRatio = -1;

void meterChange(Meters& m, int i) {
    m.meters[i % 16]->setFloatValue((i & 1) ? 0.9f : 0.05f);
    m.window->displayIfNeeded();
}

void BM_MeterChange(benchmark::State& state) {
    Meters m;
    Fill fill(1000, 720);
    int i = 0;
    for (auto _ : state)
        meterChange(m, i++);
    double meterNs = 1e300, fillNs = 1e300;
    for (int round = 0; round < 5; ++round) {
        meterNs = std::min(meterNs, fastestNs(1, 200, [&](int k) { meterChange(m, k); }));
        fillNs = std::min(fillNs, fastestNs(1, 50, [&](int k) { fill(k); }));
    }
    gMeterRatio = meterNs / fillNs;
    state.counters["x_fill"] = gMeterRatio;
}
BENCHMARK(BM_MeterChange)->Unit(benchmark::kMicrosecond);

void BM_KitRedraw(benchmark::State& state) {
    Kit kit;
    Fill fill(440, 400);
    for (auto _ : state)
        kit.window->display();
    double kitNs = 1e300, fillNs = 1e300;
    for (int round = 0; round < 5; ++round) {
        kitNs = std::min(kitNs, fastestNs(1, 20, [&](int) { kit.window->display(); }));
        fillNs = std::min(fillNs, fastestNs(1, 50, [&](int k) { fill(k); }));
    }
    gKitRatio = kitNs / fillNs;
    state.counters["x_fill"] = gKitRatio;
}
BENCHMARK(BM_KitRedraw)->Unit(benchmark::kMicrosecond);

void BM_MixerRedraw(benchmark::State& state) {
    Mixer mixer;
    Fill fill(1000, 720);
    for (auto _ : state)
        mixer.window->display();
    double mixerNs = 1e300, fillNs = 1e300;
    for (int round = 0; round < 5; ++round) {
        mixerNs = std::min(mixerNs, fastestNs(1, 10, [&](int) { mixer.window->display(); }));
        fillNs = std::min(fillNs, fastestNs(1, 50, [&](int k) { fill(k); }));
    }
    gMixerRatio = mixerNs / fillNs;
    state.counters["x_fill"] = gMixerRatio;
}
BENCHMARK(BM_MixerRedraw)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    hxbench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf(
        "\nsummary of hx_bench_control_panel_views (multiples of a plain fill of the window)\n");
    std::printf("%-44s %10s %10s\n", "case", "goal", "measured");
    std::printf("%-44s %10s %10.3f\n", "one meter change, 16 meters, 1000 x 720", "< 0.100",
                gMeterRatio);
    std::printf("%-44s %10s %10.3f\n", "full redraw of the kit window, 440 x 400", "-", gKitRatio);
    std::printf("%-44s %10s %10.3f\n", "full redraw of the mixer pane, 1000 x 720", "< 20.000",
                gMixerRatio);
    constexpr const char* kProgram = "hx_bench_control_panel_views";
    hxbench::shareGoal(kProgram, "one meter change, 16 meters, 1000 x 720", "< 0.100",
                       hxbench::format("%.3f", gMeterRatio), gMeterRatio >= 0 && gMeterRatio < 0.1);
    hxbench::shareGoal(kProgram, "full redraw of the mixer pane, 1000 x 720", "< 20.000",
                       hxbench::format("%.3f", gMixerRatio), gMixerRatio >= 0 && gMixerRatio < 20);
    return hxbench::exitStatus(reporter, kProgram);
}
