// The clocks the benchmark programs read beside Google Benchmark's own: the
// process's and the calling thread's processor time, the monotonic wall
// clock (each in nanoseconds) and the process's voluntary context switches.
#pragma once

#include <sys/resource.h>
#include <time.h>

namespace hxbench {

inline double clockNanos(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

inline double processCpuNanos() {
    return clockNanos(CLOCK_PROCESS_CPUTIME_ID);
}

inline double threadCpuNanos() {
    return clockNanos(CLOCK_THREAD_CPUTIME_ID);
}

inline double wallNanos() {
    return clockNanos(CLOCK_MONOTONIC);
}

inline double voluntarySwitches() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_nvcsw);
}

} // namespace hxbench
