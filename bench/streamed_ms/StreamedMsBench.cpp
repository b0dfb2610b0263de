// What a streamed virtual millisecond costs the whole machine: the client
// harness boots the HX-5100 on the virtual clock, a client configures it,
// attaches its ring and starts the stream (as a clean client of the
// connection fuzz target does), then the machine streams with no client
// cycle while the benchmark lets virtual time pass. Every thread of the
// process counts: the bus, the device model, the driver's cycle and the
// clock's hand-offs between them. The row's argument is the sample rate.
//
// Counters, per 1,000 streamed virtual ms: cpu_ms (the process's processor
// time), wall_ms, switches (voluntary context switches).
#include "bench/BenchClocks.h"
#include "platform/base/HXClock.h"
#include "sim/harness/kernel/ClientHarness.h"

#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr uint64_t kSliceMicros = 100000; // 100 virtual ms an iteration

void BM_StreamedVirtualMs(benchmark::State& state) {
    setenv("HX_LOG", "0", 0);
    hx::harness::HarnessOptions o;
    o.rate = uint32_t(state.range(0));
    hx::harness::ClientHarness h(o);
    if (!h.boot() || !h.openClient() || !h.configure() || !h.attachRing()) {
        state.SkipWithError(h.lastError().c_str());
        return;
    }
    // The stream settles before the measured time.
    h.idle(200000);
    const uint64_t virtualStart = hx::clock::nowNanos();
    double cpu = hxbench::processCpuNanos();
    double wall = hxbench::wallNanos();
    double switches = hxbench::voluntarySwitches();
    for (auto _ : state)
        h.idle(kSliceMicros);
    cpu = hxbench::processCpuNanos() - cpu;
    wall = hxbench::wallNanos() - wall;
    switches = hxbench::voluntarySwitches() - switches;
    const double ks = double(hx::clock::nowNanos() - virtualStart) / 1e9; // thousands of ms
    if (ks <= 0) {
        state.SkipWithError("no virtual time passed");
        return;
    }
    state.counters["cpu_ms"] = cpu / 1e6 / ks;
    state.counters["wall_ms"] = wall / 1e6 / ks;
    state.counters["switches"] = switches / ks;
    if (h.ringState() != 1) state.SkipWithError("the stream did not run");
    h.stop();
}
BENCHMARK(BM_StreamedVirtualMs)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return hxbench::runBenchmarks(argc, argv, "hx_bench_streamed_ms");
}
