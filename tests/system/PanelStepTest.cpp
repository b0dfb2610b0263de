// hxsim's panel step and hxpanel without the control panel program: the
// output mixer's formula the check follows, the pipe protocol against a
// small panel of its own (a shell script on descriptors 3 and 4), which runs
// take the step, and hxpanel's refusals before the machine boots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/TempRoot.h"
#include "sim/LoopbackCheck.h"
#include "sim/SimPanelStep.h"
#include "sim/hxpanel/PanelOptions.h"
#include "sim/hxpanel/PanelReport.h"
#include "tests/system/HxsimRun.h"

#ifndef HXPANEL_PATH
#error "HXPANEL_PATH must name the hxpanel binary"
#endif

namespace {

using namespace hx::sim;
using namespace hx::sim::panel;

// A 24-bit sample as the ring holds it.
int32_t ring(int32_t x24) {
    return int32_t(uint32_t(x24) << 8);
}

TEST(PanelMix, FormulaHalvesEachTermTowardZeroSumsAndDoubles) {
    struct Case {
        const char* what;
        int32_t x[2];
        Gain g[2];
        int32_t expected24;
    };
    const Case cases[] = {
        {"unity, even sample", {1000, 0}, {{1, 1}, {0, 1}}, 1000},
        // 1001 / 1 * 1 = 1001, halved toward zero 500, doubled 1000.
        {"unity, odd sample loses its lowest bit", {1001, 0}, {{1, 1}, {0, 1}}, 1000},
        {"negative odd sample halves toward zero", {-1001, 0}, {{1, 1}, {0, 1}}, -1000},
        // 649000 / 649 = 1000, * 115 = 115000, halved 57500, doubled.
        {"a fraction of the panel", {649000, 0}, {{115, 649}, {0, 1}}, 115000},
        // 1000 / 649 = 1 (toward zero), * 115 = 115, halved 57, doubled 114.
        {"the quotient truncates first", {1000, 0}, {{115, 649}, {0, 1}}, 114},
        {"-6 dB of the second fraction", {577000, -577000}, {{204, 577}, {204, 577}}, 0},
        {"both channels summed", {3000, 5000}, {{1, 1}, {1, 1}}, 8000},
        // Each term halved on its own: 3/2 = 1, 5/2 = 2, summed 3, doubled 6.
        {"halved per term, not after the sum", {3, 5}, {{1, 1}, {1, 1}}, 6},
        {"a zero denominator adds nothing", {5000, 7000}, {{1, 0}, {1, 1}}, 7000},
        {"a negative denominator", {1000, 0}, {{1, -1}, {0, 1}}, -1000},
        // 0x7FFFFF * 4: the product wraps in 32 bits and the mix in the
        // device's 24-bit word.
        // 0x7FFFFF * 4 = 0x1FFFFFC: the mix keeps the device word's 24 bits,
        // 0xFFFFFC, which is -4.
        {"a large gain wraps as the device's words", {0x7FFFFF, 0}, {{4, 1}, {0, 1}}, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t played[2] = {ring(c.x[0]), ring(c.x[1])};
        EXPECT_EQ(mixSample(played, c.g, 2), ring(c.expected24));
    }
}

TEST(PanelMix, Pair0PassesMixesOrIsSilentByTheTablesInForce) {
    MixTables pass;
    pass.firstFrame = 0;
    pass.routingPair0 = 1;
    MixTables mix;
    mix.firstFrame = 480;
    mix.routingPair0 = 0;
    mix.left = {{115, 649}, {0, 1}};
    mix.right = {{0, 1}, {115, 649}};
    MixTables off = mix;
    off.firstFrame = 960;
    off.routingPair0 = 7; // no source of four channels: silence; of two: pair 0
    const std::vector<MixTables> log = {pass, off, mix};

    EXPECT_EQ(tablesAt(log, 0), &log[0]);
    EXPECT_EQ(tablesAt(log, 479), &log[0]);
    EXPECT_EQ(tablesAt(log, 480), &log[2]);
    EXPECT_EQ(tablesAt(log, 959), &log[2]);
    EXPECT_EQ(tablesAt(log, 5000), &log[1]);
    const std::vector<MixTables> late = {mix};
    EXPECT_EQ(tablesAt(late, 10), nullptr);

    const int32_t played[2] = {ring(649001), ring(-649000)};
    int32_t l = 1, r = 1;
    expectedPair0(played, 2, pass, l, r);
    EXPECT_EQ(l, ring(649001));
    EXPECT_EQ(r, ring(-649000));
    expectedPair0(played, 2, mix, l, r);
    EXPECT_EQ(l, ring(115000));
    EXPECT_EQ(r, ring(-115000));
    // The stereo mixer passes pair 0 for any routing but the mix.
    expectedPair0(played, 2, off, l, r);
    EXPECT_EQ(l, ring(649001));
    EXPECT_EQ(r, ring(-649000));
    // Four channels: routing 2 takes playback 3/4, 7 has no source.
    const int32_t four[4] = {ring(1), ring(2), ring(3), ring(4)};
    expectedPair0(four, 4, off, l, r);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 0);
    MixTables second = off;
    second.routingPair0 = 2;
    expectedPair0(four, 4, second, l, r);
    EXPECT_EQ(l, ring(3));
    EXPECT_EQ(r, ring(4));
}

// The ramp as the client plays it: channel c carries counter + c * 2^23 in
// 24 bits.
int32_t rampSample(uint64_t counter, uint32_t channel) {
    return ring(int32_t(((counter + (uint64_t(channel) << 23)) & 0xFFFFFF) << 8) >> 8);
}
float asFloat(int32_t ring) {
    return float(ring);
}

// A recording of pair 0 as the tables make it, counter `first` on, the
// counters going out `offset` output frames later; `late` frames around a
// table's first frame still take the table before (a torn switch).
std::vector<float> recordMix(const std::vector<MixTables>& log, uint64_t first, size_t frames,
                             int64_t offset, uint64_t lateAt = 0) {
    std::vector<float> out;
    for (size_t i = 0; i < frames; ++i) {
        const uint64_t counter = first + i;
        const int32_t played[2] = {rampSample(counter, 0), rampSample(counter, 1)};
        uint64_t frame = uint64_t(int64_t(counter) + offset);
        if (lateAt && frame == lateAt) --frame;
        int32_t l = 0, r = 0;
        expectedPair0(played, 2, *tablesAt(log, frame), l, r);
        out.push_back(asFloat(l));
        out.push_back(asFloat(r));
    }
    return out;
}

// The "panel fractions" line: per channel the requests 55 the panel's road
// sent, how many, the first's and the last's fractions (left, right), in
// channel order; then the table sets the kernel published.
TEST(PanelMix, TheFractionsLineNamesEachChannelsRequests55) {
    using hx::harness::FractionRequests;
    FractionRequests one;
    one.count = 33;
    one.firstLeft = {204, 577};
    one.firstRight = {0, 1};
    one.lastLeft = {115, 649};
    one.lastRight = {3, 4};
    FractionRequests two;
    two.count = 1;
    two.firstLeft = two.lastLeft = {0, 1};
    two.firstRight = two.lastRight = {204, 577};
    // The table sets beyond one a request are the routing's or all
    // channels' at once.
    const std::string head =
        "the panel's gain requests (driver request 55), each a playback channel's gain into the "
        "left and the right output as a fraction of full level, two whole numbers (at 0 dB with "
        "the pan in the centre 0.354: the mixer's 0.5 times the centre pan's 0.707)";
    const std::string sets = " mixer table sets the kernel published (";
    // Each fraction with its value; a channel whose first and last are the
    // same says so.
    EXPECT_EQ(panel::fractionsText({{1, two}, {0, one}}, 35),
              head +
                  ": playback 1 33 times (2 changes of 16 steps each + 1 single request from "
                  "the connection), first 204/577 (0.354) left, 0/1 (0.000) right, last "
                  "115/649 (0.177) left, 3/4 (0.750) right; playback 2 once, first 0/1 (0.000) "
                  "left, 204/577 (0.354) right, last the same (a pair's two channels are sent "
                  "together, so a channel whose fader stayed is sent as often, unchanged); 35" +
                  sets + "34 for these requests, 1 for the routing or all channels at once)");
    // A count of whole ramps alone, the total each way.
    one.count = 32;
    EXPECT_NE(panel::fractionsText({{0, one}}, 32)
                  .find("playback 1 32 times (2 changes of 16 "
                        "steps each), first"),
              std::string::npos);
    EXPECT_EQ(panel::fractionsText({}, 0),
              head + ": none; 0" + sets +
                  "0 for these requests, 0 for the routing or all channels at once)");
}

TEST(PanelMix, EveryFrameIsCheckedAgainstTheTablesFromTheLoggedFrame) {
    MixTables pass;
    MixTables connected;
    connected.firstFrame = 5000;
    connected.routingPair0 = 0;
    connected.left = {{204, 577}, {0, 1}};
    connected.right = {{0, 1}, {204, 577}};
    MixTables down = connected;
    down.firstFrame = 7000;
    down.left[0] = {115, 649};
    down.right[1] = {115, 649};
    const std::vector<MixTables> log = {pass, connected, down};
    constexpr int64_t kOffset = 1234; // output frames ahead of the counters
    constexpr uint64_t kFirst = 1000;
    constexpr size_t kFrames = 8000;

    struct Case {
        const char* what;
        std::vector<float> recorded;
        uint64_t carriedAtMost;
        uint64_t firstDifferingFrom, firstDifferingTo; // counters; 0: none
    };
    std::vector<float> dropped = recordMix(log, kFirst, kFrames, kOffset);
    // A frame lost after the mix came back: every later frame is a frame
    // early. The mix divides before it multiplies, so a frame and the next
    // differ at least once in every 649 (the denominator in force).
    dropped.erase(dropped.begin() + 2 * (6000 - kFirst), dropped.begin() + 2 * (6001 - kFirst));
    dropped.push_back(0);
    dropped.push_back(0);
    const Case cases[] = {
        {"as the tables make it", recordMix(log, kFirst, kFrames, kOffset), kFrames, 0, 0},
        {"the -6 dB table a frame late", recordMix(log, kFirst, kFrames, kOffset, 7000),
         kFrames - 1, 7000 - kOffset, 7000 - kOffset},
        {"a frame dropped", dropped, kFrames - (kFirst + kFrames - 6000) / 649, 6000, 6000 + 649},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MixCheck check(log, 2, rampSample, asFloat);
        uint64_t carried = 0, firstDiffering = 0;
        for (size_t i = 0; i < kFrames; ++i) {
            if (check.carries(&c.recorded[2 * i], kFirst + i))
                ++carried;
            else if (!firstDiffering)
                firstDiffering = kFirst + i;
        }
        EXPECT_LE(carried, c.carriedAtMost);
        if (c.carriedAtMost == kFrames) {
            EXPECT_EQ(carried, kFrames);
        }
        EXPECT_GE(firstDiffering, c.firstDifferingFrom);
        EXPECT_LE(firstDiffering, c.firstDifferingTo);
        EXPECT_TRUE(check.offsetKnown());
        EXPECT_EQ(check.offset(), kOffset);
    }
    // Without a table that mixes, pair 0 must pass: the mixed recording
    // does not.
    MixCheck passOnly({pass}, 2, rampSample, asFloat);
    const std::vector<float> mixed = recordMix(log, kFirst, kFrames, kOffset);
    EXPECT_TRUE(passOnly.carries(&mixed[0], kFirst));
    EXPECT_FALSE(passOnly.carries(&mixed[2 * 5000], kFirst + 5000));
}

TEST(PanelMix, Playback1sLevelIsFittedPerStateBesideTheFractionInForce) {
    // Three states of 24,000 frames, both playback channels on the left at
    // the fractions the panel sets; the counters 100,000 on, latency 500.
    const Gain fractions[3][2] = {
        {{204, 577}, {204, 577}}, {{115, 649}, {204, 577}}, {{204, 577}, {204, 577}}};
    constexpr int64_t kLatency = 500;
    constexpr uint64_t kFirstCounter = 100000, kFrames = 24000;
    std::vector<float> recorded(2 * size_t(kLatency), 0.0f);
    std::vector<State> states;
    for (int k = 0; k < 3; ++k) {
        states.push_back(
            {k == 0   ? kConnect
             : k == 1 ? kFaderDown
                      : kFaderBack,
             std::string("computer 1 fader x dB; playback 1 ") + (k == 1 ? "115/649" : "204/577"),
             recorded.size() / 2, kFrames});
        for (uint64_t i = 0; i < kFrames; ++i) {
            const uint64_t counter = kFirstCounter + k * kFrames + i;
            const int32_t played[2] = {rampSample(counter, 0), rampSample(counter, 1)};
            recorded.push_back(float(mixSample(played, fractions[k], 2) >> 8));
            recorded.push_back(0.0f);
        }
    }
    for (State& s : states)
        s.firstFrame += kFirstCounter; // the recording's index of the counter
    recorded.insert(recorded.begin(), 2 * kFirstCounter, 0.0f);
    std::vector<double> levels;
    for (const State& s : states)
        levels.push_back(playback1Level(
            recorded, 2, kLatency, s.firstFrame, s.frames,
            [](uint64_t c, uint32_t ch) { return rampSample(c, ch) >> 8; },
            [](float v) { return int32_t(v); }));
    EXPECT_NEAR(levels[0], 204.0 / 577, 204.0 / 577 * 0.001);
    EXPECT_NEAR(levels[1], 115.0 / 649, 115.0 / 649 * 0.001);
    EXPECT_NEAR(levels[2], 204.0 / 577, 204.0 / 577 * 0.001);
    std::string text;
    EXPECT_DOUBLE_EQ(answeredFraction(states[1].detail, &text), 115.0 / 649);
    EXPECT_EQ(text, "115/649");
    EXPECT_TRUE(std::isnan(answeredFraction("computer 1 fader 0.0 dB")));
    EXPECT_TRUE(std::isnan(answeredFraction("playback 1 1/0")));
    const std::string line = levelText(states, levels);
    EXPECT_NE(line.find("fader at -6.0 dB 0.177"), std::string::npos) << line;
    EXPECT_NE(line.find("(in force 115/649 = 0.17720)"), std::string::npos) << line;
    EXPECT_NE(line.find("; the gain at -6 dB over the connected one 0.50"), std::string::npos)
        << line;
    // Frames that do not determine it (none recorded) give no number.
    EXPECT_TRUE(std::isnan(playback1Level(
        {}, 2, 0, 0, 100, [](uint64_t, uint32_t) { return 1; }, [](float) { return 0; })));
}

// The tables the panel's connection sets from an output frame on: pair 0
// the mix, both playback channels at 204/577 on each side.
MixTables connectedAt(uint64_t firstFrame) {
    MixTables t;
    t.routingPair0 = 0;
    t.firstFrame = firstFrame;
    t.left = {{204, 577}, {204, 577}};
    t.right = t.left;
    return t;
}

// A restart while the mix is in force: the first frame after the break is
// the mix of its counter, not the counter, and the same mix for the
// neighbouring counters. Read as a counter it lands anywhere on the ramp
// (most often "before" everything heard: the rest of the run was taken for
// a replay). The timeline is found from the frames after the break; a
// restart that does replay older audio still fails.
TEST(PanelMix, ARestartUnderTheMixBeginsItsTimelineWhereTheFramesPlaceIt) {
    MixTables pass;
    const MixTables connected = connectedAt(5000);
    const std::vector<MixTables> log = {pass, connected};
    constexpr int64_t kOffset = 1234;
    constexpr uint64_t kFirst = 1000;
    constexpr size_t kBefore = 20000, kSilence = 1917, kAfter = 12000;
    struct Case {
        const char* what;
        int64_t resumeSkip; // the restart's first counter less the next the client played
        bool locate;
        bool pass;
    };
    const Case cases[] = {
        {"the timeline found from the frames", int64_t(kSilence) + 40, true, true},
        {"read from the first frame alone", int64_t(kSilence) + 40, false, false},
        {"a restart that replays older audio", -5000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> recorded = recordMix(log, kFirst, kBefore, kOffset);
        recorded.resize(recorded.size() + 2 * kSilence, 0.0f);
        const uint64_t next = kFirst + kBefore; // the client's next counter at the stop
        const std::vector<float> after =
            recordMix(log, uint64_t(int64_t(next) + c.resumeSkip), kAfter, kOffset);
        recorded.insert(recorded.end(), after.begin(), after.end());
        const size_t frames = recorded.size() / 2;
        std::vector<int64_t> heard(frames);
        for (size_t i = 0; i < frames; ++i)
            heard[i] = recorded[2 * i] == 0.0f && recorded[2 * i + 1] == 0.0f
                           ? loopback::kSilent
                           : int64_t(uint32_t(int32_t(recorded[2 * i]) >> 8) & 0xFFFFFF);
        MixCheck check(log, 2, rampSample, asFloat);
        loopback::Options o;
        // The restarted IO's first cycle came where the silence ends.
        o.breaks = {{kBefore - 100, next, kBefore + kSilence}};
        o.firstFrameAt = int64_t(kFirst); // frame 0 is where counter kFirst was played
        o.carries = [&](size_t i, uint64_t counter) {
            return check.carries(&recorded[2 * i], counter);
        };
        if (c.locate)
            o.locate = [&](size_t i, uint64_t near) {
                return check.offsetKnown()
                           ? loopback::place(frames - i, near,
                                             [&](size_t k, uint64_t counter) {
                                                 return check.carries(&recorded[2 * (i + k)],
                                                                      counter);
                                             })
                           : int64_t(-1);
            };
        const loopback::Result r = loopback::classify(heard, o);
        EXPECT_TRUE(r.heard);
        EXPECT_EQ(r.pass(), c.pass) << r.lostText();
        if (c.pass) {
            EXPECT_EQ(r.timelines, 2u);
            EXPECT_EQ(r.matched, kBefore + kAfter);
            EXPECT_EQ(r.lastTimelineFrame, int64_t(kBefore + kSilence));
        } else {
            EXPECT_GT(r.differing, 0u) << r.lostText();
        }
    }
    // Too few frames left, or none that fits: no place.
    EXPECT_EQ(loopback::place(100, 0, [](size_t, uint64_t) { return true; }), -1);
    EXPECT_EQ(loopback::place(4000, 0, [](size_t, uint64_t) { return false; }), -1);
    EXPECT_EQ(loopback::place(4000, 70000,
                              [](size_t k, uint64_t counter) { return counter == 70123 + k; }),
              70123);
}

// Each state's level is the same wherever load puts its window: read over
// the frames its own tables mixed and fitted to the quotients the mix
// divided by, it is the fraction in force to the halving's last bit. The
// window a state gets (from the panel's answer to the next step) begins
// where the answer came back, so it can still hold frames of the tables
// before (the pass, the fader's ramp), and it ends wherever the next step
// was sent; fitted to the samples themselves, the division's remainder left
// up to 0.05 % in the level, its share following where the window fell.
TEST(PanelMix, AStatesLevelIsItsFractionWhereverItsWindowFalls) {
    MixTables pass;
    const MixTables connected = connectedAt(110000);
    MixTables step = connected; // a step of the fader's ramp
    step.firstFrame = 140000;
    step.left[0] = {130, 649};
    MixTables down = step;
    down.firstFrame = 140500;
    down.left[0] = {115, 649};
    const std::vector<MixTables> log = {pass, connected, step, down};
    constexpr int64_t kOffset = 7000, kLatency = 500;
    constexpr uint64_t kFirstCounter = 100000;
    constexpr size_t kFrames = 80000;
    // Recorded index i carries counter i - latency, out at output frame
    // counter + offset.
    std::vector<float> recorded(2 * (kFirstCounter + kLatency), 0.0f);
    const std::vector<float> mix = recordMix(log, kFirstCounter, kFrames, kOffset);
    recorded.insert(recorded.end(), mix.begin(), mix.end());
    auto indexOf = [&](uint64_t outputFrame) {
        return uint64_t(int64_t(outputFrame) - kOffset + kLatency);
    };
    auto level = [&](const State& state) {
        const MixTables* t = nullptr;
        const State s = underFinalTables(state, log, kOffset, kLatency, &t);
        EXPECT_NE(t, nullptr);
        return playback1Level(
            recorded, 2, kLatency, s.firstFrame, s.frames,
            [](uint64_t c, uint32_t ch) { return rampSample(c, ch) >> 8; },
            [](float v) { return int32_t(v) >> 8; },
            {uint32_t(t->left[0].denominator), uint32_t(t->left[1].denominator)});
    };
    struct Case {
        const char* what;
        int64_t early; // the window begins this many frames before the state's tables
        uint64_t length;
    };
    const Case cases[] = {
        {"the window begins with its tables", 0, 24000},
        {"the window holds 300 frames of the tables before", 300, 24000},
        {"a window 97 frames shorter", 300, 23903},
        {"a window that begins 211 frames before and ends elsewhere", 211, 25377},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const State connect{kConnect, "", indexOf(connected.firstFrame) - c.early, c.length};
        const State fader{kFaderDown, "", indexOf(down.firstFrame) - 500 - c.early, c.length};
        // The window is cut to its tables' frames.
        const State cut = underFinalTables(fader, log, kOffset, kLatency);
        EXPECT_EQ(cut.firstFrame, indexOf(down.firstFrame));
        EXPECT_EQ(cut.firstFrame + cut.frames, fader.firstFrame + fader.frames);
        const double a = level(connect), b = level(fader);
        EXPECT_NEAR(a, 204.0 / 577, 204.0 / 577 * 1e-5);
        EXPECT_NEAR(b, 115.0 / 649, 115.0 / 649 * 1e-4);
        EXPECT_NEAR(b / a, (115.0 / 649) / (204.0 / 577), 1e-4 * 0.5012);
    }
    // A state with no table at its last frame, or no frames, stays as it is.
    const State before{kConnect, "", 10, 100};
    const MixTables* none = &pass;
    EXPECT_EQ(underFinalTables(before, {connected}, kOffset, kLatency, &none).firstFrame, 10u);
    EXPECT_EQ(none, nullptr);
    const State empty{kConnect, "", indexOf(down.firstFrame), 0};
    EXPECT_EQ(underFinalTables(empty, log, kOffset, kLatency).frames, 0u);
}

// The restart the panel's connection causes: the server host begins the
// configuration change on its own thread, during a slice of the machine or
// between two (its request arrives on wall time). Either way it is declared
// once, from a frame at or before its stop, and only its silence is left
// out: a silent gap before the stop stays lost, and so is the silence of a
// restart nobody declared.
TEST(PanelStep, ARestartIsDeclaredWhetherItBeginsDuringASliceOrBetweenTwo) {
    constexpr size_t kSlice = 480, kStop = 1000, kSilence = 1917, kFrames = 4800;
    constexpr size_t kGapAt = 500, kGap = 10;
    // The ramp's counter on each frame (no latency): it stops at kStop,
    // the restart is silent, then it goes on from where it was.
    auto counterAt = [&](size_t i) { return i < kStop ? i : i - kSilence; };
    struct Case {
        const char* what;
        bool between; // the change begins after a slice's look, before the next slice
        bool gapBefore;
        bool declared;
        uint64_t silent;
    };
    const Case cases[] = {
        {"begun during a slice", false, false, true, 0},
        {"begun between two slices", true, false, true, 0},
        {"begun between two slices, a gap before the stop", true, true, true, kGap},
        {"begun during a slice, a gap before the stop", false, true, true, kGap},
        {"not declared", true, false, false, kSilence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<loopback::Options::Break> breaks;
        size_t recorded = 0;
        uint64_t begun = 0, declared = 0;
        loopback::ChangeBreaks changes(
            breaks,
            [&] {
                return loopback::Options::Break{recorded,
                                                recorded <= kStop ? recorded : counterAt(recorded)};
            },
            [&] { return begun; });
        while (recorded < kFrames) {
            const size_t end = recorded + kSlice;
            if (!c.between && recorded <= kStop && kStop < end) ++begun;
            recorded = end;
            declared += changes.declare();
            if (c.between && recorded <= kStop && kStop < recorded + kSlice) ++begun;
        }
        EXPECT_EQ(declared, 1u);
        ASSERT_EQ(breaks.size(), 1u);
        EXPECT_LE(breaks[0].frame, kStop);
        EXPECT_GT(breaks[0].frame + kSlice, kStop) << "declared a slice or less before its stop";
        EXPECT_EQ(breaks[0].firstCounter, counterAt(breaks[0].frame));

        std::vector<int64_t> heard(kFrames);
        for (size_t i = 0; i < kFrames; ++i)
            heard[i] = (i >= kStop && i < kStop + kSilence) ||
                               (c.gapBefore && i >= kGapAt && i < kGapAt + kGap)
                           ? loopback::kSilent
                           : int64_t(counterAt(i));
        loopback::Options o;
        if (c.declared) {
            o.breaks = breaks;
            // The server host's IO came back where the silence ends.
            o.breaks[0].back = kStop + kSilence;
        }
        const loopback::Result r = loopback::classify(heard, o);
        EXPECT_EQ(r.silent, c.silent);
        // Undeclared, the ramp after the silence is off its timeline too.
        if (c.declared)
            EXPECT_EQ(r.lost(), c.silent);
        else
            EXPECT_GT(r.lost(), c.silent);
        EXPECT_EQ(r.timelines, c.declared ? 2u : 1u);
    }
}

TEST(PanelStep, AnswersAreReadForTheirStepOnly) {
    struct Case {
        const char* line;
        const char* step;
        bool parsed;
        bool ok;
        const char* detail;
    };
    const Case cases[] = {
        {"done connect", "connect", true, true, ""},
        {"done connect routing pair 0 = mix", "connect", true, true, "routing pair 0 = mix"},
        {"fail fader -6.0 no fader", "fader -6.0", true, false, "no fader"},
        {"done fader -6.0 computer 1 -6.0 dB", "fader 0.0", false, false, ""},
        {"done connected", "connect", false, false, ""},
        {"connect done", "connect", false, false, ""},
        {"", "connect", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Answer a;
        ASSERT_EQ(parseAnswer(c.line, c.step, a), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.step, c.step);
        EXPECT_EQ(a.detail, c.detail);
    }
}

TEST(PanelStep, OnlyTheServerRoadTakesItAndTheOthersSaySo) {
    struct Case {
        const char* what;
        Road road;
        double sleepAt;
        bool helper;
        bool panel;
        bool takes;
        const char* reason;
    };
    const Case cases[] = {
        {"server road", Road::Server, -1, false, true, true, ""},
        {"--no-panel", Road::Server, -1, false, false, false, ""},
        {"--sleep-at", Road::Server, 1.0, false, true, false, "left out with --sleep-at"},
        {"--helper", Road::Server, -1, true, true, false, "left out with --helper"},
        {"hal road", Road::Hal, -1, false, true, false, "left out on the hal road"},
        {"device road", Road::Device, -1, false, true, false, "left out on the device road"},
        {"kernel road", Road::Kernel, -1, false, true, false, "left out on the kernel road"},
        {"kernel road, --no-panel", Road::Kernel, -1, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.road = c.road;
        o.sleepAt = c.sleepAt;
        o.helper = c.helper;
        o.panel = c.panel;
        EXPECT_EQ(takesStep(o), c.takes);
        EXPECT_EQ(leftOutReason(o), c.reason);
    }
    Options o;
    std::string error;
    ASSERT_EQ(parseOptions({"--no-panel"}, o, error), ParseResult::Run);
    EXPECT_FALSE(o.panel);
}

// A panel of the test's own: a shell script that reads hxsim's lines on
// descriptor 3 and answers on 4 as the script says.
class ScriptPanel {
public:
    explicit ScriptPanel(const std::string& body) {
        mPath = mDir.path() + "/panel.sh";
        std::ofstream(mPath) << "#!/bin/sh\n" << body;
        ::chmod(mPath.c_str(), 0755);
    }
    const std::string& path() const { return mPath; }
    std::string log() const { return mDir.path() + "/panel.log"; }
    std::string folder() const { return mDir.path(); }

private:
    hx::test::TempRoot mDir;
    std::string mPath;
};

// The machine as the step sees it: its time advances by what it is asked
// to run, the recording by the frames of that time.
struct FakeMachine {
    uint64_t micros = 0;
    Machine machine() {
        Machine m;
        m.rate = 48000;
        m.run = [this](uint64_t us) { micros += us; };
        m.framesRecorded = [this] { return micros * 48000 / 1000000; };
        return m;
    }
};

const char* kAnswersEveryStep =
    "while read -r line <&3; do\n"
    "  case \"$line\" in\n"
    "    connect) echo 'done connect computer 1 fader 0.0 dB; pair 0 = mix' >&4 ;;\n"
    "    'fader -6.0') echo 'noise' >&4; echo 'done fader -6.0 computer 1 fader -6.0 dB' >&4 "
    ";;\n"
    "    picture*) : > \"${line#picture }\"; echo \"done picture ${line#picture }\" >&4 ;;\n"
    "    'fader 0.0') echo 'done fader 0.0 computer 1 fader 0.0 dB' >&4 ;;\n"
    "  esac\n"
    "done\n";

TEST(PanelStep, StepsInTurnEachStateWithHalfASecondAndNeverAheadOfTheWall) {
    ScriptPanel script(kAnswersEveryStep);
    PanelChild child;
    std::string error;
    ASSERT_TRUE(child.start(script.path(), {"panel"}, {}, script.log(), error)) << error;
    FakeMachine fake;
    const Machine m = fake.machine();
    std::vector<State> states;
    const auto began = std::chrono::steady_clock::now();
    const std::string picture = script.folder() + "/mixer.png";
    EXPECT_EQ(runSteps(child, m, picture, states), "");
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].step, "connect");
    EXPECT_EQ(states[0].detail, "computer 1 fader 0.0 dB; pair 0 = mix");
    EXPECT_EQ(states[1].step, "fader -6.0");
    EXPECT_EQ(states[1].detail, "computer 1 fader -6.0 dB; picture " + picture);
    EXPECT_EQ(states[2].step, "fader 0.0");
    for (const State& s : states)
        EXPECT_GE(s.frames, 24000u) << s.step;
    // A state ends where the next step was sent, before its answer.
    EXPECT_LE(states[0].firstFrame + states[0].frames, states[1].firstFrame);
    EXPECT_TRUE(std::filesystem::exists(picture));
    // The machine never ran ahead of the wall clock.
    EXPECT_LE(fake.micros, uint64_t(wall));
    EXPECT_EQ(movesText(states, 48000)
                  .rfind("computer 1 fader 0.0 dB → -6.0 dB → 0.0 dB (from 0.000, ", 0),
              0u)
        << movesText(states, 48000);
    EXPECT_EQ(child.terminate(), -1); // the script ends on SIGTERM's default
}

TEST(PanelStep, AFailingSilentOrEndedPanelFailsNamingTheStep) {
    struct Case {
        const char* what;
        const char* body;
        const char* failure;
    };
    const Case cases[] = {
        {"a step fails",
         "read -r line <&3; echo 'done connect' >&4\n"
         "read -r line <&3; echo 'fail fader -6.0 the fader did not move' >&4\n"
         "exec sleep 30\n",
         "the panel step \"fader -6.0\" failed: the fader did not move"},
        {"no answer", "read -r line <&3; exec sleep 30\n",
         "the panel step \"connect\" did not finish in 1 s"},
        {"the panel ends", "read -r line <&3; echo 'done connect' >&4; read -r line <&3\n",
         "the panel step \"fader -6.0\": the panel ended without answering"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptPanel script(c.body);
        PanelChild child;
        std::string error;
        ASSERT_TRUE(child.start(script.path(), {"panel"}, {}, script.log(), error)) << error;
        FakeMachine fake;
        std::vector<State> states;
        Limits limits;
        limits.stepWallMicros = 1000000;
        limits.stateMicros = 100000;
        EXPECT_EQ(runSteps(child, fake.machine(), script.folder() + "/p.png", states, limits),
                  c.failure);
    }
}

TEST(PanelStep, AMissingProgramIsNamed) {
    PanelChild child;
    std::string error;
    hx::test::TempRoot dir;
    EXPECT_FALSE(child.start(dir.path() + "/none", {"x"}, {}, dir.path() + "/log", error));
    EXPECT_EQ(error, "no control panel program at " + dir.path() + "/none");
}

// hxsim's report: --no-panel leaves the report as it was; a road without
// the step says so.
TEST(PanelStep, HxsimSaysWhenItLeavesTheStepOut) {
    hx::test::TempRoot root;
    using hx::test::hxsim::fields;
    using hx::test::hxsim::runCommand;
    const std::string base = "HX_ROOT='" + root.path() +
                             "' HX_LOG=0 '" HXSIM_PATH
                             "' --virtual-clock --seconds 0.2 --road kernel ";
    const auto without = runCommand(base + "--no-panel");
    ASSERT_EQ(without.status, 0) << without.out;
    EXPECT_EQ(fields(without.out).count("panel"), 0u) << without.out;
    const auto kernel = runCommand(base);
    ASSERT_EQ(kernel.status, 0) << kernel.out;
    EXPECT_EQ(fields(kernel.out)["panel"], "left out on the kernel road");
}

// hxpanel's refusals, before anything boots: one line on stderr, exit 2.
TEST(Hxpanel, RefusesBadOptionsARelativeRootAndNoDisplay) {
    struct Case {
        const char* what;
        const char* env;
        const char* args;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"unknown option", "DISPLAY=:9", "--bogus", 2,
         "hxpanel: unknown option --bogus (--help lists them)"},
        {"a rate the device lacks", "DISPLAY=:9", "--rate 12345", 2,
         "hxpanel: --rate 12345 is not a rate of the device"},
        {"a speed without a value", "DISPLAY=:9", "--headless --speed", 2,
         "hxpanel: option --speed needs a value"},
        {"relative HX_ROOT", "DISPLAY=:9 HX_ROOT=rel", "--headless", 2,
         "hxpanel: HX_ROOT must be an absolute path, not rel"},
        {"no DISPLAY", "-u DISPLAY", "", 2,
         "hxpanel: no DISPLAY for the panel's window (--headless runs without one)"},
        {"empty DISPLAY", "DISPLAY=", "--rate 96000", 2, "hxpanel: no DISPLAY"},
        // No server has a socket there (and the port 6000 + N is past any
        // port): the display is checked before the machine boots.
        {"a display whose server does not answer", "DISPLAY=:59999", "", 2,
         "hxpanel: the X server of DISPLAY=:59999 does not answer (--headless runs without "
         "one)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hx::test::TempRoot root;
        const std::string env = std::string(c.env).find("HX_ROOT") == std::string::npos
                                    ? std::string(c.env) + " HX_ROOT='" + root.path() + "'"
                                    : std::string(c.env);
        const auto run = hx::test::hxsim::runCommand(
            "env " + env + " HX_LOG=0 '" HXPANEL_PATH "' " + c.args + " 2>&1 >/dev/null");
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(run.out.rfind(c.error, 0), 0u) << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        // Counted: nothing booted, so no kernel host was started and no log
        // of the machine was written.
        EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/log/hxsim-kernel-host.log"));
        EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/log/hxpanel.log"));
    }
    const auto help = hx::test::hxsim::runCommand("'" HXPANEL_PATH "' --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--headless"), std::string::npos);
}

// The display as the window needs it: set, and its X server answering;
// the line names the display. The check is the caller's (here a table).
TEST(Hxpanel, TheWindowNeedsADisplayWhoseServerAnswers) {
    using hx::sim::hxpanel::PanelOptions;
    using hx::sim::hxpanel::startProblem;
    hx::test::TempRoot root;
    PanelOptions window, headless;
    headless.headless = true;
    auto answers = [](const std::string& d) { return d == ":1"; };
    EXPECT_EQ(startProblem(window, ":1", answers), "");
    EXPECT_EQ(startProblem(window, ":99", answers),
              "the X server of DISPLAY=:99 does not answer (--headless runs without one)");
    EXPECT_EQ(startProblem(window, nullptr, answers),
              "no DISPLAY for the panel's window (--headless runs without one)");
    EXPECT_EQ(startProblem(headless, ":99", answers), "");
    EXPECT_EQ(startProblem(headless, nullptr, answers), "");
    // A display of no server, as the program checks it.
    EXPECT_FALSE(hx::sim::hxpanel::xServerAnswers(":59999"));
    EXPECT_FALSE(hx::sim::hxpanel::xServerAnswers("nonsense"));
}

// What the model received between two readings: only the kinds whose count
// grew, by their growth, in (type, request) order, named by what they carry
// with their request code; nothing at all is "nothing".
TEST(Hxpanel, AStepsRequestsAreTheKindsWhoseCountGrew) {
    using hx::iokit::ModelRequestCount;
    struct Case {
        const char* what;
        std::vector<ModelRequestCount> before, now;
        const char* text;
    };
    const Case cases[] = {
        {"nothing read yet, nothing came", {}, {}, "nothing"},
        {"the same counts", {{0x40, 0x4D, 3}}, {{0x40, 0x4D, 3}}, "nothing"},
        {"a kind new since the reading before",
         {},
         {{0x40, 0x4D, 2}},
         "mixer buffer 2 times (USB request 0x4D)"},
        {"growth only, not the total",
         {{0x40, 0x4D, 5}},
         {{0x40, 0x4D, 11}},
         "mixer buffer 6 times (USB request 0x4D)"},
        {"in and out of one request apart, class before vendor",
         {{0x40, 0x55, 1}},
         {{0x22, 0x01, 2}, {0x40, 0x55, 5}, {0xC0, 0x55, 4}},
         "sample rate: 48000 Hz, set twice: once for the recording stream, once for the "
         "playback stream, as the audio started again (USB audio class request 0x01), flash "
         "blocks written 4 times (USB request 0x55), flash blocks read back 4 times (USB request "
         "0x55)"},
        {"the rate set at two starts of the audio",
         {},
         {{0x22, 0x01, 4}},
         "sample rate: 48000 Hz, set 4 times: for the recording and the playback stream at each "
         "of 2 starts of the audio (USB audio class request 0x01)"},
        {"the rate set once",
         {},
         {{0x22, 0x01, 1}},
         "sample rate: 48000 Hz, set on the streams once (USB audio class request 0x01)"},
        {"each vendor request by what it carries",
         {},
         {{0x40, 0x42, 3}, {0x40, 0x54, 1}, {0xC0, 0x42, 1}, {0xC0, 0x54, 1}, {0x40, 0x49, 1}},
         "DSP parameters 3 times (USB request 0x42), input select once (USB request 0x49), "
         "settings values once (USB request 0x54), DSP parameters read back once (USB request "
         "0x42), settings values read back once (USB request 0x54)"},
        {"a unit's control and a standard request",
         {},
         {{0x00, 0x09, 1}, {0xA1, 0x81, 2}},
         "a USB standard request once (USB standard request 0x09), audio control read back 2 "
         "times (USB audio class request 0x81)"},
        {"a kind gone from the later reading counts nothing", {{0x40, 0x42, 9}}, {}, "nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hx::sim::hxpanel::requestsText(c.before, c.now, 48000), c.text);
    }
}

// The saved image read back: its last word is the session's checksum and
// its words sum to zero, else the run fails naming which.
TEST(Hxpanel, TheFlashReadBackMustCarryTheSessionsChecksumAndSumToZero) {
    using hx::sim::hxpanel::checkFlash;
    std::vector<uint8_t> image(hx::sim::hxpanel::kImageSize, 0);
    image[0] = 0x12;
    image[1] = 0x34;
    // The last word makes the sum zero: 0x12340000 + 0xEDCC0000 = 2^32.
    image[2044] = 0xED;
    image[2045] = 0xCC;
    std::string lines;
    EXPECT_EQ(checkFlash(image, "0xEDCC0000", lines), "");
    EXPECT_EQ(lines, "flash read back: the unit's flash holds the saved image (checksum "
                     "0xEDCC0000, sum 0)\n");

    lines.clear();
    EXPECT_EQ(checkFlash(image, "0xEDCC0001", lines),
              "the flash checksum read back (0xEDCC0000) is not the session's (0xEDCC0001)");
    lines.clear();
    EXPECT_EQ(checkFlash(image, "", lines),
              "the flash checksum read back (0xEDCC0000) is not the session's (none)");
    lines.clear();
    image[100] = 1; // a byte the save did not leave as written
    EXPECT_EQ(checkFlash(image, "0xEDCC0000", lines),
              "the flash image read back sums to 0x01000000, not 0");
    EXPECT_EQ(lines, "flash read back: the unit's flash does not hold the saved image (checksum "
                     "0xEDCC0000, sum 0x01000000)\n");
    lines.clear();
    image.resize(512);
    EXPECT_EQ(checkFlash(image, "0xEDCC0000", lines),
              "the flash read back holds 512 bytes, not 2048");
    EXPECT_EQ(lines, "");
}

} // namespace
