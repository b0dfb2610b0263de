#pragma once
// Where a machine fuzz target's inputs spend their time, told at exit: for
// a kind of work, how many ran, the process's processor time (every
// thread) and the machine's time they took.
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/base/HXClock.h"

namespace hxfuzz {

struct Cost {
    uint64_t count = 0;
    uint64_t processor = 0; // ns
    uint64_t machine = 0;   // ns of the machine's clock
};

inline uint64_t processNanos() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// Charges the time since the last charge (or since it was made) to a cost.
class CostClock {
public:
    void charge(Cost& c) {
        const uint64_t processor = processNanos(), machine = hx::clock::nowNanos();
        ++c.count;
        c.processor += processor - mProcessor;
        if (machine >= mMachine) c.machine += machine - mMachine;
        mProcessor = processor;
        mMachine = machine;
    }

private:
    uint64_t mProcessor = processNanos();
    uint64_t mMachine = hx::clock::nowNanos();
};

// Prints each kind's " NAME COUNT PROCESSOR-MS MACHINE-MS" on stderr.
inline void printCosts(const char* const names[], const Cost costs[], int kinds) {
    for (int k = 0; k < kinds; ++k)
        std::fprintf(stderr, " %s %llu %llu %llu", names[k], (unsigned long long)costs[k].count,
                     (unsigned long long)(costs[k].processor / 1000000),
                     (unsigned long long)(costs[k].machine / 1000000));
}

} // namespace hxfuzz
