// What one knob move costs the control panel's DSP maths: the reverb, chorus
// and EQ encoders, each filling all six rate blocks, as multiples of the
// anchor, a copy of the six blocks (1,536 bytes, what the controller hands
// to the device bridge) measured in this run. Goal: each encoder at most 100
// copies. Ratios compare each side's fastest batch, taken in turn with the
// anchor's, so the machine's load slows both. The program ends with a table
// of the goals and the measured ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/core/dsp/SendEncoders.h"
#include "apps/control-panel/core/dsp/InsertEncoders.h"

using namespace hx::panel;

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

BENCHMARK(BM_CopySixBlocks);
BENCHMARK(BM_Reverb);
BENCHMARK(BM_Chorus);
BENCHMARK(BM_Equalizer);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\ngoals of hx_bench_control_panel_dsp (multiples of a copy of the six blocks)\n");
    std::printf("%-32s %10s %8s\n", "case", "measured", "goal");
    for (const auto& [name, ratio] : gRatios) {
        const bool goal = name.find("anchor") == std::string::npos;
        std::printf("%-32s %10.2f %8s%s\n", name.c_str(), ratio, goal ? "<= 100" : "-",
                    goal && ratio > kGoal ? "  MISSED" : "");
    }
    return 0;
}
