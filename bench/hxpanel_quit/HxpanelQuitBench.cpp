// hxpanel's quit, as a person waits for it: from the panel's end (its Quit,
// in the headless session) to the program's exit, and the parts of that
// time: the tone's stop, the HAL plug-in's unload and the machine's stop.
// hxpanel measures them on the wall clock and writes them to its log; each
// iteration is one whole headless run in a root of its own, and its time
// is the quit's (manual time). The goal is under a second.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#ifndef HXPANEL_PATH
#error "HXPANEL_PATH must name the hxpanel binary"
#endif

namespace {

struct QuitParts {
    double total = -1, tone = 0, unload = 0, machine = 0;
};

// The quit's line of the log: "from the panel's end to the machine's stop
// T s: tone stop A s, plug-in unload B s, machine stop C s".
QuitParts quitParts(const std::string& log) {
    QuitParts q;
    const std::string key = "from the panel's end to the machine's stop ";
    const size_t at = log.rfind(key);
    if (at == std::string::npos) return q;
    std::sscanf(log.c_str() + at + key.size(),
                "%lf s: tone stop %lf s, plug-in unload %lf s, machine stop %lf s", &q.total,
                &q.tone, &q.unload, &q.machine);
    return q;
}

void BM_HxpanelQuit(benchmark::State& state) {
    QuitParts sum;
    sum.total = 0; // a sum, not "no quit logged"
    int64_t runs = 0;
    for (auto _ : state) {
        char folder[] = "/tmp/hx-bench-quit-XXXXXX";
        if (!::mkdtemp(folder)) {
            state.SkipWithError("no temporary root");
            return;
        }
        const std::string root = folder;
        const std::string command = "env -u DISPLAY HX_ROOT='" + root +
                                    "' HX_LOG=0 '" HXPANEL_PATH "' --headless >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(root + "/var/log/hxpanel.log");
        const QuitParts q = quitParts(std::string(std::istreambuf_iterator<char>(in), {}));
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        if (status != 0 || q.total < 0) {
            state.SkipWithError("hxpanel --headless did not pass or logged no quit");
            return;
        }
        state.SetIterationTime(q.total);
        sum.total += q.total;
        sum.tone += q.tone;
        sum.unload += q.unload;
        sum.machine += q.machine;
        ++runs;
    }
    if (!runs) return;
    state.counters["quit_s"] = sum.total / double(runs);
    state.counters["tone_stop_s"] = sum.tone / double(runs);
    state.counters["plugin_unload_s"] = sum.unload / double(runs);
    state.counters["machine_stop_s"] = sum.machine / double(runs);
}
// A whole run each: a few iterations are enough to see the parts.
BENCHMARK(BM_HxpanelQuit)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The quit's goal: under a second from the panel's end to the exit.
void goals(const hxbench::RecordingReporter& r) {
    const double quit = r.counter("BM_HxpanelQuit/iterations:2/manual_time", "quit_s");
    if (quit < 0) return;
    std::printf("\ngoals of hx_bench_hxpanel_quit\n  quit %.3f s (goal < 1 s): %s\n", quit,
                quit < 1 ? "met" : "not met");
    hxbench::shareGoal("hx_bench_hxpanel_quit", "quit", "< 1 s", hxbench::format("%.3f s", quit),
                       quit < 1);
}

} // namespace

int main(int argc, char** argv) {
    return hxbench::runBenchmarks(argc, argv, "hx_bench_hxpanel_quit", goals);
}
