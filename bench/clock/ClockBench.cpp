// How fast the virtual clock hands time on: each row runs 100 ms of virtual
// time and reports "virtual ms per wall ms" (higher is better), and per step
// the process's CPU time and its threads' voluntary switches. Two shapes of the simulated machine:
// - Sleepers/N: N participants, each sleeping its own period (125 us, 250 us,
//   ...), nothing else: every step hands time to the one thread due.
// - Frames/N: a frame thread sleeps 125 us and wakes N workers through a
//   condition each frame (as the bus wakes the threads its completions
//   serve); each worker waits for the next frame again.
#include "bench/BenchClocks.h"
#include "platform/base/HXClock.h"

#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using hx::clock::VirtualClock;

constexpr std::uint64_t kFrameNanos = 125000;
constexpr std::uint64_t kRunNanos = 100000000; // 100 ms of virtual time a row

std::thread participantThread(std::function<void()> body) {
    hx::clock::Reservation seat;
    return std::thread([seat = std::move(seat), body = std::move(body)]() mutable {
        hx::clock::Participant p(std::move(seat));
        body();
    });
}

void joinAll(std::vector<std::thread>& threads) {
    hx::clock::Idle idle;
    for (std::thread& t : threads)
        t.join();
}

// What a run cost: wall time, the process's CPU time and the times a thread
// of it gave up the processor to wait (each hand-off between threads is at
// least one). On a loaded machine the wall time varies most; the CPU time
// and the switches say what the clock itself costs.
struct Cost {
    double wallNanos = 0;
    double cpuNanos = 0;
    double switches = 0;
};

using hxbench::voluntarySwitches;
double cpuNanos() {
    return hxbench::processCpuNanos();
}

// Lets kRunNanos of virtual time run on the test thread.
void runTimed(benchmark::State& state, VirtualClock& clock, Cost& cost) {
    const double cpu = cpuNanos(), switches = voluntarySwitches();
    const auto start = std::chrono::steady_clock::now();
    clock.runFor(kRunNanos);
    const auto wall = std::chrono::steady_clock::now() - start;
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    state.SetIterationTime(ns / 1e9);
    cost.wallNanos += ns;
    cost.cpuNanos += cpuNanos() - cpu;
    cost.switches += voluntarySwitches() - switches;
}

void report(benchmark::State& state, const Cost& cost, double steps) {
    const double runs = double(state.iterations());
    state.counters["virtual ms per wall ms"] =
        cost.wallNanos > 0 ? runs * double(kRunNanos) / cost.wallNanos : 0;
    state.counters["cpu ns per step"] = steps > 0 ? cost.cpuNanos / steps : 0;
    state.counters["switches per step"] = steps > 0 ? cost.switches / steps : 0;
}

// One row: per run a fresh clock, the machine's threads for n participants
// (besides the test thread) and kRunNanos of virtual time.
template <class Machine> void runRow(benchmark::State& state) {
    const int n = int(state.range(0));
    Cost cost;
    double steps = 0;
    for (auto _ : state) {
        VirtualClock clock;
        Machine machine;
        std::vector<std::thread> threads;
        machine.start(n, clock.now() + kRunNanos, threads);
        runTimed(state, clock, cost);
        joinAll(threads);
        steps += machine.steps();
    }
    report(state, cost, steps);
}

// Each row with 1, 2, 4 and 8 participants, timed by the runs' wall time.
void rows(benchmark::internal::Benchmark* b) {
    for (int n : {1, 2, 4, 8})
        b->Arg(n);
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}

struct Sleepers {
    std::atomic<std::uint64_t> wakes{0};
    void start(int n, std::uint64_t end, std::vector<std::thread>& threads) {
        for (int i = 0; i < n; ++i)
            threads.push_back(participantThread([this, i, end] {
                const std::uint64_t period = kFrameNanos * std::uint64_t(i + 1);
                for (std::uint64_t t = hx::clock::nowNanos() + period; t <= end; t += period) {
                    hx::clock::sleepUntil(t);
                    wakes.fetch_add(1, std::memory_order_relaxed);
                }
            }));
    }
    double steps() const { return double(wakes.load()); }
};

void BM_Sleepers(benchmark::State& state) {
    runRow<Sleepers>(state);
}
BENCHMARK(BM_Sleepers)->Apply(rows);

struct Frames {
    std::mutex m;
    hx::clock::Condition frameDone;
    std::uint64_t frame = 0;
    bool stop = false;
    void start(int n, std::uint64_t end, std::vector<std::thread>& threads) {
        threads.push_back(participantThread([this, end] {
            for (std::uint64_t t = hx::clock::nowNanos() + kFrameNanos; t <= end;
                 t += kFrameNanos) {
                hx::clock::sleepUntil(t);
                {
                    std::lock_guard<std::mutex> g(m);
                    ++frame;
                }
                frameDone.notifyAll();
            }
            std::lock_guard<std::mutex> g(m);
            stop = true;
            frameDone.notifyAll();
        }));
        for (int i = 0; i < n; ++i)
            threads.push_back(participantThread([this] {
                std::unique_lock<std::mutex> l(m);
                std::uint64_t seen = 0;
                while (!stop) {
                    frameDone.wait(l, [&] { return stop || frame != seen; });
                    seen = frame;
                }
            }));
    }
    double steps() const { return double(kRunNanos / kFrameNanos); }
};

void BM_Frames(benchmark::State& state) {
    runRow<Frames>(state);
}
BENCHMARK(BM_Frames)->Apply(rows);

} // namespace

int main(int argc, char** argv) {
    return hxbench::runBenchmarks(argc, argv, "hx_bench_clock");
}
