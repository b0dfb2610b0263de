// The mixer end to end on the simulated machine in process (bus, HX-5100
// model, kernel driver, driver API, controller, the panel's bundle; virtual
// clock): 100 moves of the analog-1 fader by the test driver, one loop turn
// each, from the event through the strip, the controller's mixer buffer
// and the driver request to the unit's mixer write. Goal: under 100 plain
// Cairo fills of the 1,000 x 720 window, measured in the same run, in
// process CPU time; the main thread's share is reported beside it.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/USBBridge.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/ui/QnChannelPair.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "device/OSXAsioRegistry.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/TestDriver.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/cf/HXCF.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/kernel/ClientHarness.h"

#include <cairo.h>

namespace {

using namespace hx::panel;
using namespace hx::appkit;

constexpr const char* kApp = "/Applications/HX5100 Control Panel.app";

struct Machine {
    Machine() {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        if (!installPanelBundle(kApp, "com.korvex.hx5100.control")) return;
        setMainBundle(hx::cf::registerBundle(kApp));
        hx::cf::setMainBundleIdentifier("com.korvex.hx5100.control");
        harness = std::make_unique<hx::harness::ClientHarness>();
        if (!harness->boot()) return;
        hx::sys::setOwnUid(501);
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 1000, 720));
        window->orderFront();
        c = objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
        c->applicationDidFinishLaunching(nullptr);
        for (int i = 0; i < 60 && !c->_deviceConnected; ++i)
            settleTurn();
        c->gotoPaneWithId(1);
        mixer = objectAs<QnHX5100MixerPane>(c->_mixerPane.get());
        if (!c->_deviceConnected || !mixer || !mixer->analog12CP()) return;
        fader = mixer->analog12CP()->left()->fader();
        driver.emplace(window.get());
        driver->pass();
        ok = true;
    }
    ~Machine() {
        if (mixer) mixer->setEnabled(false);
        if (c) {
            c->_deviceConnected = NO;
            c->release();
        }
        if (gUSBBridge) {
            gUSBBridge->IOTerm();
            delete gUSBBridge;
            gUSBBridge = nullptr;
        }
        klh_terminate();
        hx::kern::waitQuiet();
        harness.reset();
        setMainBundle(nullptr);
    }
    // Start-up: a loop pass with 5 ms of the machine's time after it, so
    // the connection's timers and the device's start-up run.
    void settleTurn() {
        turn();
        if (harness) harness->idle(5'000);
    }
    // One loop turn as the system runs it: the kernel's pending work done,
    // then the loop's signalled sources and the main queue handled once; no
    // idle time is waited out after work was done.
    void turn() {
        hx::kern::waitQuiet();
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    }
    // The fader's handle in the window.
    NSPoint handle() const {
        const NSRect k = fader->sliderCell()->knobRectFlipped(fader->isFlipped());
        const NSRect w = fader->convertRectToView(k, nullptr);
        return NSMakePoint(w.origin.x + w.size.width / 2, w.origin.y + w.size.height / 2);
    }
    size_t unitWrites() const {
        size_t n = 0;
        for (const hx::usb::TraceEntry& t : harness->model()->trace())
            n += t.setup.bRequest == 0x4D && (t.setup.bmRequestType & 0x60) == 0x40;
        return n;
    }

    hx::test::TempRoot root;
    std::unique_ptr<hx::harness::ClientHarness> harness;
    Ref<NSWindow*> window;
    QnHX5100AppDelegate* c = nullptr;
    QnHX5100MixerPane* mixer = nullptr;
    QnLevelSlider* fader = nullptr;
    std::optional<TestDriver> driver;
    bool ok = false;
};

Machine* gMachine = nullptr;
double gMovesNs = -1, gMovesProcessNs = -1, gFillNs = -1, gStoresNs = -1;
double gSendsNs = -1, gSendsProcessNs = -1, gRedrawsNs = -1;

void BM_FillOfTheWindow(benchmark::State& state) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 720);
    cairo_t* cr = cairo_create(s);
    int i = 0;
    for (auto _ : state) {
        cairo_set_source_rgb(cr, 0.1 * (i++ % 10), 0.5, 0.5);
        cairo_rectangle(cr, 0, 0, 1000, 720);
        cairo_fill(cr);
        cairo_surface_flush(s);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}
BENCHMARK(BM_FillOfTheWindow)->Unit(benchmark::kMicrosecond);

void BM_HundredAnalogFaderMoves(benchmark::State& state) {
    if (!gMachine) gMachine = new Machine();
    if (!gMachine->ok) {
        state.SkipWithError("the mixer did not come up connected");
        return;
    }
    Machine& m = *gMachine;
    const size_t before = m.unitWrites();
    const std::uint64_t start = hx::clock::nowNanos();
    for (auto _ : state) {
        NSPoint p = m.handle();
        m.driver->press(m.fader, m.fader->convertPointFromView(p, nullptr));
        for (int i = 0; i < 100; ++i) {
            p.y += (i & 1) ? 1 : -1; // one position down and back
            m.driver->moveTo(p);
            m.turn();
        }
        m.driver->releaseAt(p);
        m.turn();
    }
    // The machine's (virtual) time a move lets pass: the mixer write's
    // control transfer completes at the next bus frame.
    state.counters["machine us per move"] =
        double(hx::clock::nowNanos() - start) / 1e3 / double(state.iterations()) / 100.0;
    state.counters["unit writes per move"] =
        double(m.unitWrites() - before) / double(state.iterations()) / 100.0;
}
// The main thread's CPU: the panel's own work (event, strip, controller,
// mixer send, registry store, redraw) and the driver calls it makes.
BENCHMARK(BM_HundredAnalogFaderMoves)->Unit(benchmark::kMillisecond);
// The process's CPU, as the goal counts it: also the simulated machine's
// threads (bus, model, kernel driver, HAL host) and the virtual clock's
// stepper running the turns' idle time.
BENCHMARK(BM_HundredAnalogFaderMoves)
    ->Name("BM_HundredAnalogFaderMoves/process")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The part of a move the settings store takes and no move can do without:
// each mixer send stores the buffer under "MixerBuffer" and synchronises the
// driver's domain (the same domain file the moves above wrote, so the same
// size), which replaces the domain's file. 100 stores of two alternating
// buffers, as the moves above alternate, on the main thread.
void BM_HundredMixerBufferStores(benchmark::State& state) {
    if (!gMachine) gMachine = new Machine();
    if (!gMachine->ok) {
        state.SkipWithError("the mixer did not come up connected");
        return;
    }
    OSXAsioRegistry registry("KorvexHX5100.usbsettings");
    std::uint8_t buffers[2][OSXAsioRegistry::kMixerBufferSize] = {};
    if (!registry.getMixerBuffer(buffers[0])) {
        state.SkipWithError("no stored mixer buffer");
        return;
    }
    std::memcpy(buffers[1], buffers[0], sizeof buffers[0]);
    buffers[1][5] ^= 1;
    for (auto _ : state)
        for (int i = 0; i < 100; ++i)
            if (!registry.setMixerBuffer(buffers[i & 1])) state.SkipWithError("a store failed");
}
BENCHMARK(BM_HundredMixerBufferStores)->Unit(benchmark::kMillisecond);

// The floor of a move, step by step: what the moves above cost apart from
// the event, the strip and the controller.
//
// The road of a mixer change from the bridge on, without the panel: 100
// changed buffers handed to the bridge, each in the loop passes a move
// takes (the event's pass, then the turn), so each one is queued, sent as
// request 61, written to the unit, announced by the kernel, taken in by
// the device layer and stored in the settings store, as a move's is.
void BM_HundredMixerSends(benchmark::State& state) {
    if (!gMachine) gMachine = new Machine();
    if (!gMachine->ok) {
        state.SkipWithError("the mixer did not come up connected");
        return;
    }
    Machine& m = *gMachine;
    // Two buffers, each unlike the one the unit has, taken in turn: every
    // send carries a change, as every move does.
    std::uint8_t buffers[2][sizeof m.c->_mixBuffer];
    std::memcpy(buffers[0], m.c->_mixBuffer, sizeof buffers[0]);
    std::memcpy(buffers[1], m.c->_mixBuffer, sizeof buffers[1]);
    buffers[0][5] ^= 2;
    buffers[1][5] ^= 1;
    const size_t before = m.unitWrites();
    for (auto _ : state)
        for (int i = 0; i < 100; ++i) {
            klu_sendMixerBuffer(buffers[i & 1], false);
            m.driver->pass();
            m.turn();
        }
    state.counters["unit writes per send"] =
        double(m.unitWrites() - before) / double(state.iterations()) / 100.0;
    // The unit gets the controller's own buffer back.
    klu_sendMixerBuffer(m.c->_mixBuffer, false);
    m.driver->pass();
    m.turn();
}
BENCHMARK(BM_HundredMixerSends)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredMixerSends)
    ->Name("BM_HundredMixerSends/process")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The redraw a move asks for: the fader at the two positions the moves
// alternate between (its whole bounds, over the strip's picture) and the
// strip's read-out with the new level text, shown once each.
void BM_HundredFaderRedraws(benchmark::State& state) {
    if (!gMachine) gMachine = new Machine();
    if (!gMachine->ok) {
        state.SkipWithError("the mixer did not come up connected");
        return;
    }
    Machine& m = *gMachine;
    QnSingleChannel* strip = m.mixer->analog12CP()->left();
    const double at = m.fader->doubleValue();
    const double positions[2] = {at - 1, at};
    size_t drawn = 0;
    for (auto _ : state)
        for (int i = 0; i < 100; ++i) {
            m.fader->setDoubleValue(positions[i & 1]);
            strip->showFaderValue();
            drawn += m.window->displayIfNeeded();
        }
    state.counters["redraws per move"] = double(drawn) / double(state.iterations()) / 100.0;
    m.fader->setDoubleValue(at);
    strip->showFaderValue();
    m.window->displayIfNeeded();
}
BENCHMARK(BM_HundredFaderRedraws)->Unit(benchmark::kMillisecond);

class Reporter : public hxbench::RecordingReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || !r.aggregate_name.empty()) continue;
            const double ns =
                r.GetAdjustedCPUTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1e3);
            if (r.run_name.function_name == "BM_FillOfTheWindow") gFillNs = ns;
            if (r.run_name.function_name == "BM_HundredAnalogFaderMoves") gMovesNs = ns;
            if (r.run_name.function_name == "BM_HundredAnalogFaderMoves/process")
                gMovesProcessNs = ns;
            if (r.run_name.function_name == "BM_HundredMixerBufferStores") gStoresNs = ns;
            if (r.run_name.function_name == "BM_HundredMixerSends") gSendsNs = ns;
            if (r.run_name.function_name == "BM_HundredMixerSends/process") gSendsProcessNs = ns;
            if (r.run_name.function_name == "BM_HundredFaderRedraws") gRedrawsNs = ns;
        }
        ConsoleReporter::ReportRuns(runs);
        noteFailures(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [](double ns) { return ns > 0 && gFillNs > 0 ? ns / gFillNs : -1; };
    std::printf("\nsummary of hx_bench_control_panel_mixer (multiples of a plain fill of the "
                "1000 x 720 window)\n");
    std::printf("%-60s %10s %10s\n", "case", "goal", "measured");
    std::printf("%-60s %10s %10.2f\n",
                "100 analog-1 fader moves, event to the unit's mixer (process)", "< 100",
                ratio(gMovesProcessNs));
    std::printf("%-60s %10s %10.2f\n", "  of which the panel's main thread", "", ratio(gMovesNs));
    std::printf("%-60s %10s %10.2f\n", "  the moves' 100 settings-store synchronises alone", "",
                ratio(gStoresNs));
    std::printf("%-60s %10s %10.2f\n", "100 mixer sends from the bridge on, no panel (process)", "",
                ratio(gSendsProcessNs));
    std::printf("%-60s %10s %10.2f\n", "  of which the main thread", "", ratio(gSendsNs));
    std::printf("%-60s %10s %10.2f\n", "100 redraws of the fader and its read-out", "",
                ratio(gRedrawsNs));
    const double moves = ratio(gMovesProcessNs);
    hxbench::shareGoal("hx_bench_control_panel_mixer",
                       "100 analog-1 fader moves, event to the unit's mixer (process)", "< 100",
                       hxbench::format("%.2f", moves), moves >= 0 && moves < 100);
    delete gMachine;
    benchmark::Shutdown();
    return hxbench::exitStatus(reporter, "hx_bench_control_panel_mixer");
}
