// What one knob move costs the control panel's DSP maths: the reverb, chorus
// and EQ encoders, each filling all six rate blocks, as multiples of the
// anchor, a copy of the six blocks (1,536 bytes, what the controller hands
// to the device bridge) measured in this run: the encoders alone, and the
// controller's encoder operations on a controller without a device bridge
// (they still fill all six blocks). Goal: each at most 100 copies. Ratios
// compare each side's fastest batch, taken in turn with the anchor's, so the
// machine's load slows both.
//
// Reported, without a goal: one reverb knob move end to end on the
// controller connected to the simulated machine in process, and its parts:
// the encoding, a request 58 to the kernel driver (without the settings
// registry's write), the registry write, and the live block's 0x42 to the
// device; a move of the same type is one encoding, two 58s with their
// registry writes and one 0x42.
//
// The program ends with a table of the goals and the measured ratios, and
// the end-to-end split.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "abi/ProductIdentities.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/USBBridge.h"
#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/core/dsp/InsertEncoders.h"
#include "apps/control-panel/core/dsp/SendEncoders.h"
#include "device/OSXAsioRegistry.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/cf/HXCF.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "sim/harness/kernel/ClientHarness.h"

using namespace hx::panel;
using hx::appkit::allocInit;
using hx::appkit::objectAs;

namespace {

constexpr double kGoal = 100;

std::map<std::string, double> gRatios;

DspBlocks gBlocks{};
DspBlocks gCopy{};
Biquad gMid, gShelf;

double nowNs() {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

template <class Call> double batchNs(int n, Call call) {
    const double t0 = nowNs();
    for (int i = 0; i < n; ++i)
        call(i);
    return (nowNs() - t0) / n;
}

void copyBlocks(int i) {
    gBlocks[0].bytes[0] = uint8_t(i); // a different source each time
    std::memcpy(&gCopy, &gBlocks, sizeof gCopy);
    benchmark::DoNotOptimize(gCopy);
}

// Runs body per iteration, then the ratio against the anchor's copies.
template <class Body> void measured(benchmark::State& state, const std::string& name, Body body) {
    body(0); // warm up: builds the tables once
    int i = 0;
    for (auto _ : state) {
        body(++i);
        benchmark::DoNotOptimize(gBlocks);
    }
    double anchor = 1e300, encoded = 1e300;
    for (int round = 0; round < 25; ++round) {
        anchor = std::min(anchor, batchNs(2000, copyBlocks));
        encoded = std::min(encoded, batchNs(200, [&](int k) {
                               body(k);
                               benchmark::DoNotOptimize(gBlocks);
                           }));
    }
    const double ratio = encoded / anchor;
    state.counters["x_copy"] = ratio;
    gRatios[name] = ratio;
}

void BM_CopySixBlocks(benchmark::State& state) {
    measured(state, "copy of six blocks (anchor)", copyBlocks);
}

void BM_Reverb(benchmark::State& state) {
    // The knobs move: type, pre-delay and time change from call to call.
    measured(state, "reverb encoder",
             [](int i) { encodeReverb(gBlocks, kInsertNone, i % 5, 1 + i % 200, 1 + i % 100); });
}

void BM_Chorus(benchmark::State& state) {
    measured(state, "chorus encoder",
             [](int i) { encodeChorus(gBlocks, kInsertNone, i % 10, i % 101, 1 + i % 50, 16383); });
}

void BM_Equalizer(benchmark::State& state) {
    gEqOn = 1;
    measured(state, "EQ encoder", [](int i) {
        gEqMGain = i % 25;
        gEqLFreq = i % 64;
        encodeEqualizer(gBlocks, gMid, gShelf, kSendNone);
    });
}

// ---- The controller's operations

hx::test::TempRoot* gRoot = nullptr;

// Standard output muted while the operations print their trace lines.
class Quiet {
public:
    Quiet() {
        std::fflush(stdout);
        mSaved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~Quiet() {
        std::fflush(stdout);
        if (mSaved >= 0) {
            dup2(mSaved, 1);
            close(mSaved);
        }
    }

private:
    int mSaved = -1;
};

QnHX5100AppDelegate* gAlone = nullptr;

// A controller without a device bridge; null (the row skipped) once the
// connected machine's bridge exists, which the operations would reach.
QnHX5100AppDelegate* alone(benchmark::State& state) {
    if (gUSBBridge) {
        state.SkipWithError("a device bridge exists");
        return nullptr;
    }
    if (!gAlone) {
        if (!gRoot) gRoot = new hx::test::TempRoot();
        hx::cf::setMainBundleIdentifier("com.korvex.hx5100.control");
        gAlone = objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
    }
    return gAlone;
}

void BM_ControllerReverb(benchmark::State& state) {
    QnHX5100AppDelegate* c = alone(state);
    if (!c) return;
    measured(state, "controller reverb, no bridge",
             [c](int i) { c->setReverbForType(i % 5, 1 + i % 200, 1 + i % 100); });
}

void BM_ControllerChorus(benchmark::State& state) {
    QnHX5100AppDelegate* c = alone(state);
    if (!c) return;
    measured(state, "controller chorus, no bridge",
             [c](int i) { c->setChorusForRate(i % 10, i % 101, 1 + i % 50, 16383); });
}

void BM_ControllerEqualizer(benchmark::State& state) {
    QnHX5100AppDelegate* c = alone(state);
    if (!c) return;
    gEqOn = 1;
    measured(state, "controller EQ, no bridge", [c](int i) {
        gEqMGain = i % 25;
        gEqLFreq = i % 64;
        c->setEqualizer();
    });
}

// ---- End to end on the connected controller

struct Machine {
    Machine() {
        if (!gRoot) gRoot = new hx::test::TempRoot();
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::cf::setMainBundleIdentifier("com.korvex.hx5100.control");
        harness = std::make_unique<hx::harness::ClientHarness>();
        ok = harness->boot();
        if (!ok) return;
        hx::sys::setOwnUid(501);
        c = objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
        Quiet quiet;
        c->_klu_object = klu_create(c);
        klu_open(kKorvexVendorID, kKorvexHX5100ProductID);
        for (int i = 0; i < 60 && !c->_deviceConnected; ++i) {
            hx::kern::waitQuiet();
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
            harness->idle(5'000);
        }
        ok = c->_deviceConnected && gUSBBridge && gUSBBridge->registry();
        c->_currentEffectChannel = 3;
        c->setReverbForType(2, 20, 30); // the type set: moves send once
    }
    ~Machine() {
        if (c) {
            c->_deviceConnected = NO;
            c->release();
        }
        if (gUSBBridge) {
            gUSBBridge->IOTerm();
            delete gUSBBridge;
            gUSBBridge = nullptr;
        }
        hx::kern::waitQuiet();
        harness.reset();
    }
    std::unique_ptr<hx::harness::ClientHarness> harness;
    QnHX5100AppDelegate* c = nullptr;
    bool ok = false;
};

Machine* gMachine = nullptr;
// Real and CPU time per call (microseconds) of the end-to-end rows.
struct Split {
    double real = -1, cpu = -1;
};
std::map<std::string, Split> gSplit;

bool ready(benchmark::State& state) {
    if (!gMachine) gMachine = new Machine();
    if (!gMachine->ok) state.SkipWithError("the controller did not connect");
    return gMachine->ok;
}

template <class Body> void split(benchmark::State& state, Body body) {
    Quiet quiet;
    int i = 0;
    for (auto _ : state)
        body(++i);
}

void BM_EndToEndReverbMove(benchmark::State& state) {
    if (!ready(state)) return;
    QnHX5100AppDelegate* c = gMachine->c;
    split(state, [c](int i) { c->setReverbForType(2, 20 + i % 50, 30 + i % 20); });
}

void BM_SplitEncoding(benchmark::State& state) {
    if (!ready(state)) return;
    DspBlocks blocks;
    std::memcpy(blocks.data(), gMachine->c->_reverbBuffers, sizeof blocks);
    split(state, [&blocks](int i) {
        encodeReverb(blocks, kInsertNone, 2, 20 + i % 50, 30 + i % 20);
        benchmark::DoNotOptimize(blocks);
    });
}

void BM_SplitRegistryWrite(benchmark::State& state) {
    if (!ready(state)) return;
    const uint8_t* blocks = gMachine->c->_reverbBuffers;
    split(state, [blocks](int) { gUSBBridge->registry()->setReverbBuffers(blocks); });
}

void BM_SplitRequest58(benchmark::State& state) {
    if (!ready(state)) return;
    const uint8_t* blocks = gMachine->c->_reverbBuffers;
    split(state, [blocks](int) { klu_sendReverbBuffers(blocks); });
}

void BM_SplitLiveBlock(benchmark::State& state) {
    if (!ready(state)) return;
    const uint8_t* live = gMachine->c->_reverbBuffer;
    split(state, [live](int) { klu_sendReverbBuffer(live); });
}

BENCHMARK(BM_CopySixBlocks);
BENCHMARK(BM_Reverb);
BENCHMARK(BM_Chorus);
BENCHMARK(BM_Equalizer);
BENCHMARK(BM_ControllerReverb);
BENCHMARK(BM_ControllerChorus);
BENCHMARK(BM_ControllerEqualizer);
BENCHMARK(BM_EndToEndReverbMove)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitEncoding)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitRegistryWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitRequest58)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitLiveBlock)->Unit(benchmark::kMicrosecond);

class Reporter : public hxbench::RecordingReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.aggregate_name.empty())
                gSplit[r.run_name.function_name] = {r.GetAdjustedRealTime(),
                                                    r.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(runs);
        noteFailures(runs);
    }
};

// The knob move's parts: one encoding, two 58s (each with its registry
// write, also shown alone) and one 0x42; the rest is the device rate's
// read, the slot bookkeeping and the block copies.
void printSplit() {
    const char* rows[][2] = {{"BM_EndToEndReverbMove", "whole knob move"},
                             {"BM_SplitEncoding", "encoding"},
                             {"BM_SplitRequest58", "request 58 with its registry write"},
                             {"BM_SplitRegistryWrite", "  of which the registry write"},
                             {"BM_SplitLiveBlock", "0x42 of the live block"}};
    for (const auto& r : rows)
        if (gSplit.find(r[0]) == gSplit.end()) return;
    std::printf("\none reverb knob move end to end, in process (reported, no goal)\n");
    std::printf("%-40s %6s %12s %12s\n", "part", "times", "real us", "cpu us");
    const int times[] = {1, 1, 2, 2, 1};
    Split parts;
    parts.real = parts.cpu = 0;
    for (int i = 0; i < 5; ++i) {
        const Split& s = gSplit[rows[i][0]];
        std::printf("%-40s %6d %12.2f %12.2f\n", rows[i][1], times[i], s.real * times[i],
                    s.cpu * times[i]);
        if (i == 1 || i == 2 || i == 4) {
            parts.real += s.real * times[i];
            parts.cpu += s.cpu * times[i];
        }
    }
    std::printf("%-40s %6s %12.2f %12.2f\n", "rest (rate read, bookkeeping, copies)", "",
                gSplit["BM_EndToEndReverbMove"].real - parts.real,
                gSplit["BM_EndToEndReverbMove"].cpu - parts.cpu);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\ngoals of hx_bench_control_panel_dsp (multiples of a copy of the six blocks)\n");
    std::printf("%-32s %10s %8s\n", "case", "measured", "goal");
    for (const auto& [name, ratio] : gRatios) {
        const bool goal = name.find("anchor") == std::string::npos;
        std::printf("%-32s %10.2f %8s%s\n", name.c_str(), ratio, goal ? "<= 100" : "-",
                    goal && ratio > kGoal ? "  MISSED" : "");
        if (goal)
            hxbench::shareGoal("hx_bench_control_panel_dsp", name, "<= 100",
                               hxbench::format("%.2f", ratio), ratio <= kGoal);
    }
    printSplit();
    if (gAlone) gAlone->release();
    delete gMachine;
    delete gRoot;
    return hxbench::exitStatus(reporter, "hx_bench_control_panel_dsp");
}
