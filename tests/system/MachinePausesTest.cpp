// The time the machine stood still through host pauses while a ramp's IO
// ran, as the roads count it (MachinePauses), on machine facts a fake
// machine makes up: each slice of the run moves its time on and adds the
// pauses that fall in it; the procedure's first call comes at a time of
// its own. Only the pauses after the first look (once the first call has
// come) count, in frames at the run's rate; a finely looking count looks a
// millisecond at a time until then (all the run when no call comes), a
// coarse one after each slice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/harness/device/DeviceRoad.h"
#include "sim/LossCover.h"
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

// What the pauses cost, on a real-clock-like run a fake machine makes up:
// each 100 ms slice records and plays 4,800 frames (48 kHz), the played
// frames come back 30,000 frames later, and a pause may fall in a slice. A
// pause covers only the lost frames recorded around it (from the look
// before the last to the look after the next one) or played around it, at most
// its length at the rate, each frame once; a loss from another cause away
// from every pause is under no count ("unexplained"), however long the
// pauses were.
TEST(MachinePauses, APauseCoversOnlyTheLostFramesCapturedOrPlayedAroundItEachOnce) {
    constexpr uint32_t kRate = 48000;
    constexpr size_t kSliceFrames = 4800, kSlices = 20;
    constexpr int64_t kLatency = 30000;
    struct SlicePause {
        size_t slice;
        uint64_t nanos;
    };
    struct Lost {
        size_t from, frames;
    };
    struct Row {
        const char* name;
        std::vector<SlicePause> pauses;
        std::vector<Lost> lost; // recorded frames lost
        uint64_t missing;       // asked for past the recording's end
        uint64_t covered;       // the pauses' frames
        uint64_t unexplained;
    };
    const std::vector<Row> rows = {
        {"a pause and the silence it left", {{3, 10000000}}, {{15000, 480}}, 0, 480, 0},
        {"a pause longer than what it cost", {{3, 50000000}}, {{15000, 300}}, 0, 300, 0},
        {"a pause that cost nothing and a loss a second away",
         {{3, 50000000}},
         {{72000, 100}},
         0,
         0,
         100},
        {"a pause's played frames come back lost", {{3, 10000000}}, {{45000, 300}}, 0, 300, 0},
        {"a pause costs at most its length", {{3, 10000000}}, {{15000, 700}}, 0, 480, 220},
        {"two pauses over one stretch and a loss away from both",
         {{3, 10000000}, {4, 10000000}},
         {{19500, 600}, {80000, 200}},
         0,
         600,
         200},
        {"frames missing at the stop after a pause in the last slice",
         {{kSlices - 1, 10000000}},
         {},
         300,
         300,
         0},
        {"no pause: a loss is under no count", {}, {{15000, 480}}, 0, 0, 480},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hx::devroad::RampProc ramp;
        hx::harness::MachineFacts facts;
        MachinePauses pauses([&] { return facts; }, false);
        ramp.firstCallNanos = 1;
        for (size_t s = 0; s < kSlices; ++s)
            pauses.runSlice(100000, ramp, [&](uint64_t) {
                ramp.framesRecorded += kSliceFrames;
                ramp.framesPlayed += kSliceFrames;
                for (const SlicePause& p : row.pauses)
                    if (p.slice == s) {
                        ++facts.hostPauses;
                        facts.hostPausedNanos += p.nanos;
                    }
                // A look in the middle of the scheduler's wait reads the
                // stretch since it last woke as stand-still: no pause.
                facts.hostStandStillNanos = facts.hostPausedNanos + (s % 4 == 1 ? 900000 : 0);
            });
        const size_t recorded = kSlices * kSliceFrames;
        auto lostBefore = [&](size_t k) {
            uint64_t n = k >= recorded ? row.missing : 0;
            for (const Lost& l : row.lost)
                if (l.from < k) n += std::min(l.frames, k - l.from);
            return n;
        };
        const uint64_t lost = lostBefore(SIZE_MAX);
        hx::sim::Report r;
        pauses.stop(kRate, r);
        // The pauses' whole length at the rate, the most they can cost.
        uint64_t most = 0;
        for (const SlicePause& p : row.pauses)
            most += p.nanos;
        EXPECT_EQ(r.hostPausedFrames, most * kRate / 1000000000u);
        r.hostPausedFrames =
            std::min(r.hostPausedFrames, pauses.coverLost(kRate, kLatency, SIZE_MAX, lostBefore));
        EXPECT_EQ(r.hostPausedFrames, row.covered);
        EXPECT_EQ(lost - hx::sim::coveredLostFrames(r, lost), row.unexplained);
    }
}

} // namespace
