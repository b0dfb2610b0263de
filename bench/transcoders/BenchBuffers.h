// Input and output blocks shared by the transcoder benchmarks: a 4 KiB input
// of fixed pseudo-random bytes, a 4 KiB output and a carried word; and the
// registration of one benchmark that runs a body on its own blocks; and the
// console reporter that keeps each run's time for the programs' summaries.
#pragma once

#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace hxbench {

struct Buffers {
    std::vector<uint8_t> in = std::vector<uint8_t>(4096);
    std::vector<uint8_t> out = std::vector<uint8_t>(4096);
    int32_t carry = 0;
    Buffers() {
        std::mt19937 rng(1);
        for (auto& b : in)
            b = uint8_t(rng());
    }
};

// Benchmark \p name: \p body on fresh blocks per run, \p bytes counted a call.
template <typename F> void registerOne(const std::string& name, std::size_t bytes, F body) {
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
        Buffers b;
        for (auto _ : st) {
            body(b);
            benchmark::DoNotOptimize(b.out.data());
            benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
    });
}

// The console reporter that keeps each run's time for the summaries (and
// its counters and failures, BenchGoals.h).
using TimingReporter = RecordingReporter;

} // namespace hxbench
