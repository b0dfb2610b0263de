// What every benchmark program shares about its goals and its failures.
//
// Each program prints its own goal table in its own form. shareGoal also
// appends each row to the file HX_BENCH_GOALS names (when it names one), as
// one tab-separated line: program, case, goal, measured, met ("yes" or
// "no"); `./hx bench` gathers them into one table of every program's goals.
//
// A benchmark that cannot run its case (SkipWithError) fails the program:
// RecordingReporter keeps such runs, and exitStatus lists them and answers
// non-zero.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace hxbench {

inline void shareGoal(const std::string& program, const std::string& name, const std::string& goal,
                      const std::string& measured, bool met) {
    const char* path = std::getenv("HX_BENCH_GOALS");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\t%s\t%s\t%s\t%s\n", program.c_str(), name.c_str(), goal.c_str(),
                     measured.c_str(), met ? "yes" : "no");
        std::fclose(f);
    }
}

// printf into a string, for the goal and measured columns.
template <typename... A> std::string format(const char* f, A... a) {
    char text[128];
    std::snprintf(text, sizeof text, f, a...);
    return text;
}

// The console output, plus every run's real time per iteration in
// nanoseconds and its counters by benchmark name, and the runs that could
// not run their case.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    std::map<std::string, std::map<std::string, double>> counters;
    std::vector<std::string> failed;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        noteFailures(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
            ns[r.benchmark_name()] = r.real_accumulated_time * 1e9 / double(r.iterations);
            for (const auto& [key, c] : r.counters)
                counters[r.benchmark_name()][key] = c.value;
        }
    }

    // Keeps the runs that could not run their case (a reporter of its own
    // that overrides ReportRuns calls it too).
    void noteFailures(const std::vector<Run>& runs) {
        for (const Run& r : runs)
            if (r.error_occurred) failed.push_back(r.benchmark_name() + ": " + r.error_message);
    }

    // The counter of a run, or `none` when the run or the counter is missing.
    double counter(const std::string& run, const std::string& key, double none = -1) const {
        auto r = counters.find(run);
        if (r == counters.end()) return none;
        auto c = r->second.find(key);
        return c == r->second.end() ? none : c->second;
    }
};

// 0, or 1 after listing the benchmarks that could not run their case.
inline int exitStatus(const RecordingReporter& r, const char* program) {
    if (r.failed.empty()) return 0;
    std::fprintf(stderr, "\n%s: %zu benchmark(s) could not run their case:\n", program,
                 r.failed.size());
    for (const std::string& f : r.failed)
        std::fprintf(stderr, "  %s\n", f.c_str());
    return 1;
}

// The main of a program without one of its own: runs the benchmarks asked
// for, then `goals` (when given) on what they measured, and answers the
// exit status.
inline int runBenchmarks(int argc, char** argv, const char* program,
                         void (*goals)(const RecordingReporter&) = nullptr) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (goals) goals(reporter);
    return exitStatus(reporter, program);
}

} // namespace hxbench
