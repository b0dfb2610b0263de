// What the view tree's display pass and event dispatch cost, in a 1,000 x
// 720 window of 300 views. Goals, as ratios measured in the same run: the
// display after one 20 x 200 view changes costs at most 0.1 of a full
// display; one drag event on a slider (dispatch and default tracking, no
// redraw) costs at most 0.1 of a plain Cairo fill of the window. The
// program ends with a table of the goals and the measured ratios.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSWindow.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

using namespace hx::appkit;

namespace {

std::map<std::string, double> gNs; // per call

class Box : public NSView {
public:
    void drawRect(NSRect) override {
        NSColor::colorWithDeviceRed(0.2, 0.3, 0.4 + 0.1 * (tag() % 5), 1)->set();
        NSRectFill(bounds());
    }
};

// 150 boxes of 20 x 200 in three rows, each holding a 10 x 10 box: 300
// views; and a 20 x 200 slider.
struct Scene {
    Scene() {
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 1000, 720));
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 50; ++col) {
                Ref<Box*> b(new Box());
                b->initWithFrame(NSMakeRect(col * 20, row * 240, 20, 200));
                b->setTag(col + row);
                Ref<Box*> inner(new Box());
                inner->initWithFrame(NSMakeRect(5, 5, 10, 10));
                b->addSubview(inner);
                window->contentView()->addSubview(b);
                if (row == 1 && col == 25) changed = b.get();
            }
        slider.reset(new NSSlider());
        slider->initWithFrame(NSMakeRect(0, 200, 20, 40)); // between rows
        slider->setMaxValue(100);
        window->contentView()->addSubview(slider);
        window->display();
    }
    Ref<NSWindow*> window;
    Ref<NSSlider*> slider;
    NSView* changed = nullptr;
};

Scene& scene() {
    static Scene s;
    return s;
}

template <class F> void timed(benchmark::State& state, const char* name, F body) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    const auto t1 = std::chrono::steady_clock::now();
    gNs[name] = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) /
                double(state.iterations());
}

void BM_PlainFill(benchmark::State& state) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 720);
    cairo_t* cr = cairo_create(s);
    int i = 0;
    timed(state, "plain fill of the window", [&] {
        cairo_set_source_rgb(cr, 0.1 * (++i % 10), 0.5, 0.5);
        cairo_rectangle(cr, 0, 0, 1000, 720);
        cairo_fill(cr);
        cairo_surface_flush(s);
    });
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}

void BM_FullDisplay(benchmark::State& state) {
    Scene& sc = scene();
    timed(state, "full display", [&] { sc.window->display(); });
}

void BM_OneViewChanged(benchmark::State& state) {
    Scene& sc = scene();
    timed(state, "display after one view changed", [&] {
        sc.changed->setNeedsDisplay(true);
        sc.window->displayIfNeeded();
    });
}

void BM_DragEvent(benchmark::State& state) {
    Scene& sc = scene();
    NSWindow* w = sc.window;
    w->sendEvent(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, NSMakePoint(10, 220), 0, w));
    Ref<NSEvent*> a = NSEvent::mouseEvent(NSEventTypeLeftMouseDragged, NSMakePoint(10, 210), 0, w);
    Ref<NSEvent*> b = NSEvent::mouseEvent(NSEventTypeLeftMouseDragged, NSMakePoint(10, 230), 0, w);
    bool flip = false;
    timed(state, "one drag event", [&] { w->sendEvent((flip = !flip) ? a : b); });
    w->sendEvent(NSEvent::mouseEvent(NSEventTypeLeftMouseUp, NSMakePoint(10, 220), 0, w));
    w->displayIfNeeded();
}

} // namespace

BENCHMARK(BM_PlainFill);
BENCHMARK(BM_FullDisplay);
BENCHMARK(BM_OneViewChanged);
BENCHMARK(BM_DragEvent);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    hxbench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double fill = gNs["plain fill of the window"];
    const double full = gNs["full display"];
    const double one = gNs["display after one view changed"];
    const double drag = gNs["one drag event"];
    std::printf("\n%-44s %10s %8s\n", "case", "ratio", "goal");
    auto row = [](const char* name, double ratio) {
        std::printf("%-44s %10.4f %8s%s\n", name, ratio, "<= 0.1", ratio > 0.1 ? "  MISSED" : "");
        hxbench::shareGoal("hx_bench_appkit_views", name, "<= 0.1", hxbench::format("%.4f", ratio),
                           ratio <= 0.1);
    };
    if (full > 0 && one > 0) row("one view changed / full display", one / full);
    if (fill > 0 && drag > 0) row("one drag event / plain fill", drag / fill);
    return hxbench::exitStatus(reporter, "hx_bench_appkit_views");
}
