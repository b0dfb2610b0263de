// One read of the process table as the device layer makes it through sysctl:
// the size query, then the read into a buffer with room for it. The figure
// per read, and per process of the table (the "per_process" counter), on
// the machine's real /proc.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include "platform/sys/HXProcess.h"
#include "platform/sys/SysCtl.h"

#include <vector>

namespace {

void BM_ReadProcessTable(benchmark::State& state) {
    int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    std::vector<kinfo_proc> table;
    std::size_t rows = 0;
    for (auto _ : state) {
        std::size_t size = 0;
        if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) state.SkipWithError("size query");
        table.resize(size / sizeof(kinfo_proc));
        if (sysctl(mib, 3, table.data(), &size, nullptr, 0) != 0) state.SkipWithError("read");
        rows = size / sizeof(kinfo_proc);
        benchmark::DoNotOptimize(table.data());
    }
    state.counters["processes"] = double(rows);
    state.counters["per_process"] =
        benchmark::Counter(double(rows) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadProcessTable)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return hxbench::runBenchmarks(argc, argv, "hx_bench_process_table");
}
