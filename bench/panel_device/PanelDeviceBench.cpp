// CPU time per second of an idle, connected control panel's device side, in
// process on the simulated machine: the meters' 20 polls a second (the
// output levels through the driver, the input levels from the HAL bridge)
// and one second of the level IO procedure at 44.1 kHz in 1,024-frame
// cycles. The goal is at most 0.3 % of a core (of the idle panel's 1 %).
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "abi/ProductIdentities.h"
#include "apps/control-panel/core/BridgeController.h"
#include "apps/control-panel/core/HALBridge.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/USBBridge.h"
#include "bench/BenchSummary.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "sim/harness/kernel/ClientHarness.h"

namespace {

using namespace hx::panel;

constexpr int kPollsPerSecond = 20;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrames = 1024;
constexpr uint32_t kChannels = 2;
constexpr int kCyclesPerSecond = int((kRate + kFrames - 1) / kFrames);

class Quiet : public BridgeController {
public:
    void usbConnect() override {}
    void usbDisconnect() override {}
    void driverConnect() override {}
    void driverDisconnect() override {}
    void configChanged(QN_DeviceConfiguration) override {}
    void updateMode() override {}
};

struct Machine {
    Machine() {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        harness = std::make_unique<hx::harness::ClientHarness>();
        ok = harness->boot();
        if (!ok) return;
        hx::sys::setOwnUid(501); // an ordinary user's panel
        klh_create();
        klu_create(&controller);
        klu_open(kKorvexVendorID, kKorvexHX5100ProductID);
        for (int i = 0; i < 30; ++i) {
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
            harness->idle(5'000);
        }
        ok = gUSBBridge->isDeviceConnected() && gHALBridge->selectedDevice();
    }
    ~Machine() {
        if (gUSBBridge) {
            gUSBBridge->IOTerm();
            delete gUSBBridge;
            gUSBBridge = nullptr;
        }
        klh_terminate();
        hx::kern::waitQuiet();
        harness.reset();
    }
    hx::test::TempRoot root;
    std::unique_ptr<hx::harness::ClientHarness> harness;
    Quiet controller;
    bool ok = false;
};

double gSecondNs = -1;

void BM_IdleSecond(benchmark::State& state) {
    Machine m;
    if (!m.ok) {
        state.SkipWithError("the machine did not come up");
        return;
    }
    // A ramp-like input block and the output the procedure silences.
    std::vector<float> in(kChannels * kFrames), out(kChannels * kFrames);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(i % 97) / 97.0f - 0.5f;
    AudioBufferList input{1, {{kChannels, uint32_t(in.size() * 4), in.data()}}};
    AudioBufferList output{1, {{kChannels, uint32_t(out.size() * 4), out.data()}}};
    int32_t words[32] = {};
    float levels[32] = {};
    // What is timed is the request the driver serves, not a fast refusal.
    if (!gUSBBridge->getOutLevels(words)) {
        state.SkipWithError("the output-level request failed");
        return;
    }
    for (auto _ : state) {
        for (int p = 0; p < kPollsPerSecond; ++p) {
            klu_getOutLevels(words);
            benchmark::DoNotOptimize(klh_getInLevels(levels));
        }
        for (int c = 0; c < kCyclesPerSecond; ++c)
            HALBridge::IOProc(0, nullptr, &input, nullptr, &output, nullptr, gHALBridge);
        benchmark::ClobberMemory();
    }
    // One iteration is one second of the panel's life.
    state.SetLabel("one idle second");
}
BENCHMARK(BM_IdleSecond)->Unit(benchmark::kMicrosecond);

class Reporter : public hxbench::RecordingReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_name.function_name == "BM_IdleSecond" &&
                r.aggregate_name.empty())
                gSecondNs = r.GetAdjustedCPUTime() * 1e3; // microseconds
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
    hxbench::printSummary("hx_bench_panel_device", {{"idle second", "", gSecondNs}});
    if (gSecondNs > 0) {
        const double percent = gSecondNs / 1e9 * 100.0;
        std::printf("\ngoal of hx_bench_panel_device: idle device side <= 0.3 %% of a core: "
                    "%.4f %% (%s)\n",
                    percent, percent <= 0.3 ? "met" : "NOT met");
        hxbench::shareGoal("hx_bench_panel_device", "idle device side, share of a core", "<= 0.3 %",
                           hxbench::format("%.4f %%", percent), percent <= 0.3);
    }
    benchmark::Shutdown();
    return hxbench::exitStatus(reporter, "hx_bench_panel_device");
}
