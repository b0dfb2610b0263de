// The time the machine stood still through host pauses while a ramp's IO
// ran, as the roads count it (MachinePauses), on machine facts a fake
// machine makes up: each slice of the run moves its time on and adds the
// pauses that fall in it; the procedure's first call comes at a time of
// its own. Only the pauses after the first look (once the first call has
// come) count, in frames at the run's rate; a finely looking count looks a
// millisecond at a time until then (all the run when no call comes), a
// coarse one after each slice.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/harness/device/DeviceRoad.h"
#include "sim/SimReport.h"
#include "sim/SimRoads.h"

namespace {

using hx::sim::MachinePauses;

struct Pause {
    uint64_t atMicros;
    uint64_t nanos;
};

// A machine whose time runs only in the slices it is given.
struct FakeMachine {
    hx::devroad::RampProc& ramp;
    uint64_t firstCallMicros = UINT64_MAX; // UINT64_MAX: no call comes
    std::vector<Pause> pauses;
    uint64_t nowMicros = 0;
    hx::harness::MachineFacts facts;
    std::vector<uint64_t> runs; // the micros of each run, in order

    void run(uint64_t micros) {
        runs.push_back(micros);
        const uint64_t to = nowMicros + micros;
        for (const Pause& p : pauses)
            if (p.atMicros >= nowMicros && p.atMicros < to) {
                ++facts.hostPauses;
                facts.hostPausedNanos += p.nanos;
            }
        if (firstCallMicros >= nowMicros && firstCallMicros < to)
            ramp.firstCallNanos = (firstCallMicros + 1) * 1000;
        nowMicros = to;
    }
};

struct Row {
    const char* name;
    bool finely;
    uint32_t rate;
    uint64_t firstCallMicros;
    std::vector<Pause> pauses;
    uint64_t pausedFrames;   // at the stop
    size_t millisecondSteps; // runs of 1 ms before the first whole slice
};

TEST(MachinePauses, CountsThePausesFromTheFirstLookOnInFramesAtTheRate) {
    constexpr uint64_t kSlice = 100000, kSlices = 3;
    const std::vector<Row> rows = {
        {"finely: a pause after the first call", true, 48000, 3000, {{50000, 10000000}}, 480, 4},
        {"coarsely: a pause in the first call's slice is not counted",
         false,
         48000,
         3000,
         {{50000, 10000000}},
         0,
         0},
        {"coarsely: a pause in a later slice", false, 48000, 3000, {{150000, 10000000}}, 480, 0},
        {"finely: a pause before the first call is not counted",
         true,
         48000,
         3000,
         {{1000, 10000000}, {250000, 5000000}},
         240,
         4},
        {"pauses at 192 kHz, summed",
         true,
         192000,
         0,
         {{20000, 2500000}, {120000, 2500000}, {299999, 1000000}},
         1152,
         1},
        {"no call came: nothing counted", true, 48000, UINT64_MAX, {{50000, 10000000}}, 0, 300},
    };
    for (const Row& row : rows) {
        hx::devroad::RampProc ramp;
        FakeMachine m{ramp, row.firstCallMicros, row.pauses, 0, {}, {}};
        MachinePauses pauses([&] { return m.facts; }, row.finely);
        for (uint64_t s = 0; s < kSlices; ++s)
            pauses.runSlice(kSlice, ramp, [&](uint64_t micros) { m.run(micros); });
        // Every slice ran whole, in steps of a millisecond until the first
        // look when finely, then the rest at once.
        EXPECT_EQ(m.nowMicros, kSlice * kSlices) << row.name;
        size_t steps = 0;
        while (steps < m.runs.size() && m.runs[steps] == 1000)
            ++steps;
        EXPECT_EQ(steps, row.millisecondSteps) << row.name;
        hx::sim::Report r;
        pauses.stop(row.rate, r);
        EXPECT_EQ(r.hostPauses, row.pauses.size()) << row.name;
        EXPECT_EQ(r.hostPausedFrames, row.pausedFrames) << row.name;
        EXPECT_EQ(pauses.framesSince(m.facts, row.rate), row.pausedFrames) << row.name;
    }
}

// Before the first look nothing is counted, whatever the facts say; from
// it on, only what the facts added since it.
TEST(MachinePauses, FramesSinceCountsNothingBeforeTheFirstLook) {
    hx::devroad::RampProc ramp;
    hx::harness::MachineFacts facts;
    facts.hostPausedNanos = 7000000;
    MachinePauses pauses([&] { return facts; }, false);
    EXPECT_EQ(pauses.framesSince(facts, 48000), 0u);
    pauses.runSlice(100000, ramp, [](uint64_t) {});
    EXPECT_EQ(pauses.framesSince(facts, 48000), 0u) << "no call yet: no look";
    ramp.firstCallNanos = 1;
    pauses.runSlice(100000, ramp, [](uint64_t) {});
    EXPECT_EQ(pauses.framesSince(facts, 48000), 0u) << "the pauses before the look";
    facts.hostPausedNanos += 1000000;
    EXPECT_EQ(pauses.framesSince(facts, 48000), 48u);
    EXPECT_EQ(pauses.framesSince(facts, 44100), 44u) << "whole frames, rounded down";
    // Facts that read less than at the look (a machine that started again)
    // count nothing rather than wrap.
    hx::harness::MachineFacts earlier;
    EXPECT_EQ(pauses.framesSince(earlier, 48000), 0u);
}

} // namespace
