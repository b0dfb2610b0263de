// What drawing through the application framework stand-in costs, each case
// as a multiple of the anchor: an opaque Cairo fill of the same rectangle
// (100 x 100 points) on the same surface, measured in this run. Goal: a
// cached picture drawn at opacity 1.0 or 0.5 costs at most 8 fills (it is
// never painted again: at 0.5 its faded copy, made once from the painted
// surface, is copied over). Ratios compare each side's fastest batch, taken
// in turn with the anchor's, so the machine's load slows both. Reported without a goal: a first
// paint (the painter runs), a 280-point polyline stroked at 1.8 points, and 30 characters of text.
// The program ends with a table of the goals and the measured ratios.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSImage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace hx::appkit;

namespace {

constexpr double kSide = 100;
const NSRect kRect = NSMakeRect(10, 10, kSide, kSide);

// A knob-like picture: a shaded disc, a ring of ticks and a pointer.
void paintKnob(cairo_t* cr, NSSize size) {
    const double c = size.width / 2;
    cairo_pattern_t* g = cairo_pattern_create_radial(c * 0.7, c * 0.7, 1, c, c, c);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.9, 0.9, 0.9);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.2, 0.2, 0.25);
    cairo_set_source(cr, g);
    cairo_arc(cr, c, c, c * 0.8, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1);
    for (int i = 0; i < 21; ++i) {
        double a = (-150 + 15 * i - 90) * M_PI / 180;
        cairo_move_to(cr, c + std::cos(a) * c * 0.85, c + std::sin(a) * c * 0.85);
        cairo_line_to(cr, c + std::cos(a) * c * 0.98, c + std::sin(a) * c * 0.98);
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 1, 0.5, 0);
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, c, c);
    cairo_line_to(cr, c, c * 0.3);
    cairo_stroke(cr);
}

struct Setup {
    Setup() { registerPicture("BenchKnob", NSMakeSize(kSide, kSide), paintKnob); }
} gSetup;

std::map<std::string, double> gRatios;

double nowNs() {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void anchorFill(cairo_t* cr, int i) {
    cairo_set_source_rgb(cr, 0.3, 0.3, (i & 1) * 0.5);
    cairo_rectangle(cr, kRect.origin.x, kRect.origin.y, kSide, kSide);
    cairo_fill(cr);
}

// Nanoseconds per call of one batch of n calls.
template <class Call> double batchNs(int n, Call call) {
    double t0 = nowNs();
    for (int i = 0; i < n; ++i)
        call(i);
    return (nowNs() - t0) / n;
}

// Runs body per iteration, then the ratio: batches of the body and of the
// anchor's opaque fills in turn on the same canvas, each side's fastest
// batch (the one the other helpers' load disturbed least) against the
// other's, so a loaded machine slows both alike.
template <class Body> void measured(benchmark::State& state, const std::string& name, Body body) {
    ImageCanvas canvas(400, 300, false);
    canvas.clear(255, 255, 255);
    CurrentContextScope scope(&canvas.context());
    cairo_t* cr = canvas.context().cairo();
    body(canvas); // warm up (a cached case fills its cache here)
    for (auto _ : state)
        body(canvas);
    double anchor = 1e300;
    double drawn = 1e300;
    for (int round = 0; round < 25; ++round) {
        anchor = std::min(anchor, batchNs(100, [&](int i) { anchorFill(cr, i); }));
        drawn = std::min(drawn, batchNs(20, [&](int) { body(canvas); }));
    }
    const double ratio = drawn / anchor;
    state.counters["x_fill"] = ratio;
    gRatios[name] = ratio;
}

void BM_OpaqueFillAnchor(benchmark::State& state) {
    measured(state, "opaque fill (anchor)", [](ImageCanvas& c) {
        cairo_t* cr = c.context().cairo();
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        cairo_rectangle(cr, kRect.origin.x, kRect.origin.y, kSide, kSide);
        cairo_fill(cr);
    });
}

void BM_CachedPicture(benchmark::State& state) {
    const double fraction = state.range(0) / 100.0;
    NSImage* knob = NSImage::imageNamed("BenchKnob");
    const std::size_t painted = picturePaintCount();
    measured(state, fraction >= 1 ? "cached picture, opacity 1.0" : "cached picture, opacity 0.5",
             [&](ImageCanvas&) {
                 knob->drawInRect(kRect, NSZeroRect, NSCompositeSourceOver, fraction, true,
                                  nullptr);
             });
    if (picturePaintCount() > painted + 1) state.SkipWithError("the picture was painted again");
}

void BM_FirstPaint(benchmark::State& state) {
    NSImage* knob = NSImage::imageNamed("BenchKnob");
    const std::size_t limit = pictureCacheLimit();
    setPictureCacheLimit(1);
    int flip = 0;
    measured(state, "first paint", [&](ImageCanvas&) {
        // Two sizes in turn with room for one: every draw paints.
        NSRect r = kRect;
        r.size.width = r.size.height = kSide - (flip ^= 1);
        knob->drawInRect(r, NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
    });
    setPictureCacheLimit(limit);
}

void BM_Polyline(benchmark::State& state) {
    Ref<NSBezierPath*> path = NSBezierPath::bezierPath();
    for (int i = 0; i < 280; ++i)
        path->lineToPoint(NSMakePoint(10 + i, 150 + 60 * std::sin(i * 0.07)));
    path->setLineWidth(1.8);
    Ref<NSColor*> color = NSColor::colorWithCalibratedRed(0, 0.44, 0.57, 1);
    measured(state, "280-point polyline at 1.8", [&](ImageCanvas&) {
        color->set();
        path->stroke();
    });
}

void BM_Text30(benchmark::State& state) {
    Ref<NSColor*> white = NSColor::whiteColor();
    Ref<CFDictionaryRef> attrs = textAttributes(NSFont::fontWithName(CFSTR("Geneva"), 10), white);
    CFStringRef text = CFSTR("Sample Rate: 48kHz, Sync: Int."); // 30 characters
    measured(state, "30 characters of text",
             [&](ImageCanvas&) { drawStringAtPoint(text, NSMakePoint(10, 10), attrs); });
}

BENCHMARK(BM_OpaqueFillAnchor);
BENCHMARK(BM_CachedPicture)->Arg(100)->Arg(50);
BENCHMARK(BM_FirstPaint);
BENCHMARK(BM_Polyline);
BENCHMARK(BM_Text30);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    hxbench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\ngoals of hx_bench_appkit (multiples of an opaque fill of the same rectangle)\n");
    std::printf("%-32s %10s %8s\n", "case", "measured", "goal");
    for (const auto& [name, ratio] : gRatios) {
        const bool cached = name.rfind("cached", 0) == 0;
        std::printf("%-32s %10.2f %8s%s\n", name.c_str(), ratio, cached ? "<= 8" : "-",
                    cached && ratio > 8 ? "  MISSED" : "");
        if (cached)
            hxbench::shareGoal("hx_bench_appkit", name, "<= 8", hxbench::format("%.2f", ratio),
                               ratio <= 8);
    }
    return hxbench::exitStatus(reporter, "hx_bench_appkit");
}
