// CPU time of the connected controller in process on the simulated machine:
// one idle second (the mixer pane's 20 level polls into stand-in channel
// pairs), and, as multiples of one mixer-buffer request alone, 100 fader
// moves on an input strip in one turn of the loop (one request) and one
// output-mixer ramp (16 pairs of fraction requests). The goal, with the
// device side, is at most 0.5 % of a core for the idle second.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "abi/ProductIdentities.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/USBBridge.h"
#include "bench/BenchSummary.h"
#include "platform/appkit/NSString.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/cf/HXCF.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/kernel/ClientHarness.h"

namespace {

using namespace hx::panel;
using namespace hx::appkit;

// A channel pair that takes its levels and does nothing with them.
class Pair : public NSObject {
    HX_OBJECT(Pair, NSObject)
public:
    void update(float, float) {}
};

struct Machine {
    // The steps run in order: make the mapped /tmp, set the bundle identifier, then boot the
    // harness. If the boot fails, ok stays false and c stays null, so the destructor skips the
    // release. After that the controller launches, and the run loop turns until the device
    // connects. Last, every channel pair and the mixer pane are pointed at one no-op Pair, so
    // level polls do no drawing work.
    Machine() {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::cf::setMainBundleIdentifier("com.korvex.hx5100.control");
        harness = std::make_unique<hx::harness::ClientHarness>();
        ok = harness->boot();
        if (!ok) return;
        hx::sys::setOwnUid(501);
        c = objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
        c->applicationDidFinishLaunching(nullptr);
        // The loop gives up after 60 turns, but ok on the next line still records whether the
        // connection came up.
        for (int i = 0; i < 60 && !c->_deviceConnected; ++i)
            turn();
        ok = c->_deviceConnected;
        pair.reset(objectAs<Pair>(allocInit("Pair")));
        // Each slot takes its own retained reference to the single shared pair, alongside the one
        // that pair itself holds.
        for (Ref<id>* p : {&c->_analog12CP, &c->_digital12CP, &c->_computer12CP, &c->_computer34CP,
                           &c->_masterChannel})
            *p = Ref<id>::retained(pair.get());
        c->_mixerPane = Ref<id>::retained(pair.get());
        c->_currentPane = pair.get();
    }
    // The controller is released before the USB bridge and the library are torn down, and the
    // harness is reset last. The global bridge is set to null after delete so nothing later sees a
    // freed pointer.
    ~Machine() {
        if (c) c->release();
        if (gUSBBridge) {
            gUSBBridge->IOTerm();
            delete gUSBBridge;
            gUSBBridge = nullptr;
        }
        klh_terminate();
        hx::kern::waitQuiet();
        harness.reset();
    }
    // One turn waits for the kernel side to go quiet, runs the run loop once without blocking
    // (timeout 0), then lets the harness idle for 5'000.
    void turn() {
        hx::kern::waitQuiet();
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        harness->idle(5'000);
    }
    hx::test::TempRoot root;
    // Members are built before the constructor body runs, so this registration of update under the
    // selector updateLevelsLeft:right: already exists when allocInit("Pair") runs.
    ScopedClass pairClass{
        ClassDef<Pair>("Pair", "NSObject").method("updateLevelsLeft:right:", &Pair::update)};
    std::unique_ptr<hx::harness::ClientHarness> harness;
    QnHX5100AppDelegate* c = nullptr;
    Ref<Pair*> pair;
    bool ok = false;
};

// The first benchmark to run builds this; every later benchmark shares it, and main deletes it.
Machine* gMachine = nullptr;
// -1 marks a figure that was never recorded; main treats any value not above zero as missing.
double gIdleNs = -1, gRequestNs = -1, gFadersNs = -1, gRampNs = -1;

// The mixer-buffer writes the unit has had.
size_t unitWrites() {
    size_t n = 0;
    // Each entry adds one when its request code matches and the type bits of bmRequestType (0x60)
    // give 0x40, the USB vendor type.
    for (const hx::usb::TraceEntry& t : gMachine->harness->model()->trace())
        n += t.setup.bRequest == 0x4D && (t.setup.bmRequestType & 0x60) == 0x40;
    return n;
}

// A failed machine is kept, not rebuilt, so every later benchmark is skipped too.
bool ready(benchmark::State& state) {
    if (!gMachine) gMachine = new Machine();
    if (!gMachine->ok) state.SkipWithError("the controller did not connect");
    return gMachine->ok;
}

void BM_IdleSecond(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state)
        for (int p = 0; p < 20; ++p)
            gMachine->c->refreshLevels();
}
BENCHMARK(BM_IdleSecond)->Unit(benchmark::kMicrosecond);

// One mixer-buffer request: a changed buffer queued and sent.
void BM_OneMixerRequest(benchmark::State& state) {
    if (!ready(state)) return;
    QnHX5100AppDelegate* c = gMachine->c;
    const size_t before = unitWrites();
    for (auto _ : state) {
        // Flipping the low bit makes the buffer alternate between two states, so each call sends a
        // buffer that differs from the last one.
        c->_mixBuffer[44] ^= 1;
        klu_sendMixerBuffer(c->_mixBuffer, false);
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    }
    // The count taken before the loop leaves out writes made during setup, so this is unit writes
    // per iteration.
    state.counters["unit writes per call"] =
        double(unitWrites() - before) / double(state.iterations());
}
BENCHMARK(BM_OneMixerRequest)->Unit(benchmark::kMicrosecond);

void BM_HundredFaderMoves(benchmark::State& state) {
    if (!ready(state)) return;
    QnHX5100AppDelegate* c = gMachine->c;
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    int step = 0;
    c->_channelState[1]._panLeft = 1; // panned centre: every move changes the buffer
    c->_channelState[1]._panRight = 1;
    const size_t before = unitWrites();
    for (auto _ : state) {
        // The values cycle through (1..101)/102, always strictly between 0 and 1. For example,
        // step 0 gives about 0.0098, step 100 gives about 0.990, and step 101 wraps back to 1/102.
        // Only the hundredth move passes true as the last argument.
        for (int i = 0; i < 100; ++i) {
            CFDictionarySetValue(d, CFSTR("value"),
                                 numberWithDouble(double((step++ % 101) + 1) / 102.0).get());
            c->mixerValueChanged(d, 1, NO, CFSTR("fader"), i == 99);
        }
        // The run loop turns once after all 100 moves, so they share one turn.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    }
    state.counters["unit writes per call"] =
        double(unitWrites() - before) / double(state.iterations());
}
BENCHMARK(BM_HundredFaderMoves)->Unit(benchmark::kMicrosecond);

void BM_OneRamp(benchmark::State& state) {
    if (!ready(state)) return;
    QnHX5100AppDelegate* c = gMachine->c;
    bool up = false;
    for (auto _ : state) {
        up = !up;
        // The fader alternates between 1.0 and 0.25, so each call ramps in the opposite direction
        // to the one before.
        c->_channelState[4]._fader = up ? 1.0f : 0.25f;
        c->_channelState[4]._panLeft = 1;
        c->adjustOutputMixerForChannelPair(2);
    }
}
BENCHMARK(BM_OneRamp)->Unit(benchmark::kMicrosecond);

class Reporter : public hxbench::RecordingReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Errored and aggregate rows are skipped, so only plain runs are recorded. With
            // repetitions, the last plain run wins.
            if (r.error_occurred || !r.aggregate_name.empty()) continue;
            // The benchmarks report in microseconds, so multiplying by 1e3 gives nanoseconds.
            const double ns = r.GetAdjustedCPUTime() * 1e3; // microseconds
            const std::string& f = r.run_name.function_name;
            if (f == "BM_IdleSecond") gIdleNs = ns;
            if (f == "BM_OneMixerRequest") gRequestNs = ns;
            if (f == "BM_HundredFaderMoves") gFadersNs = ns;
            if (f == "BM_OneRamp") gRampNs = ns;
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
    hxbench::printSummary("hx_bench_panel_controller", {{"idle second", "", gIdleNs},
                                                        {"one mixer request", "", gRequestNs},
                                                        {"100 fader moves", "", gFadersNs},
                                                        {"one ramp", "", gRampNs}});
    // The result is -1 when either the figure or the single-request time is missing.
    auto ratio = [](double t) { return t > 0 && gRequestNs > 0 ? t / gRequestNs : -1.0; };
    std::printf("\nmultiples of one mixer request: 100 fader moves %.2f, one ramp %.2f\n",
                ratio(gFadersNs), ratio(gRampNs));
    if (gIdleNs > 0) {
        // One iteration stands for one second, so nanoseconds over 1e9 give the share of a core.
        // For example, 2,000,000 ns gives 0.2 %.
        const double percent = gIdleNs / 1e9 * 100.0;
        std::printf("goal of hx_bench_panel_controller: idle controller polling <= 0.5 %% of a "
                    "core: %.4f %% (%s)\n",
                    percent, percent <= 0.5 ? "met" : "NOT met");
        hxbench::shareGoal("hx_bench_panel_controller", "idle controller polling, share of a core",
                           "<= 0.5 %", hxbench::format("%.4f %%", percent), percent <= 0.5);
    }
    // This deletes before Shutdown. The pointer is still null if no benchmark ran, and deleting
    // null does nothing.
    delete gMachine;
    benchmark::Shutdown();
    return hxbench::exitStatus(reporter, "hx_bench_panel_controller");
}
