// The client harness streams the simulated HX-5100 through the driver on
// the virtual clock and checks the audio that comes back through the
// device's loopback, sample by sample, at the round trip the kernel's rings
// state, the device's clock on nominal or off it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "sim/StatedRoundTrip.h"
#include "tests/sim/harness/kernel/HarnessRows.h"
#include "abi/QN_Dispatch.h"
#include "platform/usb/IOUSBHostFamily.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::HarnessOptions;
using hx::harness::HarnessReport;
using hx::harness::Routing;

struct LoopCase {
    bool highSpeed;
    uint32_t rate;
    int32_t ppm;
};

std::ostream& operator<<(std::ostream& o, const LoopCase& c) {
    return o << (c.highSpeed ? "high" : "full") << " " << c.rate << " Hz " << c.ppm << " ppm";
}

std::vector<LoopCase> everyOfferedRate() {
    std::vector<LoopCase> cases;
    for (int32_t ppm : {-200, 0, 200}) {
        for (uint32_t rate : {44100u, 48000u})
            cases.push_back({false, rate, ppm});
        for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
            cases.push_back({true, rate, ppm});
    }
    return cases;
}

class Loopback : public ::testing::TestWithParam<LoopCase> {};

TEST_P(Loopback, PassRoutingComesBackBitExactWithConstantLatency) {
    const LoopCase c = GetParam();
    HarnessOptions o;
    o.highSpeed = c.highSpeed;
    o.rate = c.rate;
    o.ppm = c.ppm;
    // On or off nominal, at either speed: the loopback delay and the frames
    // the device's clock makes in its first 2 ms.
    o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(600000);
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    EXPECT_TRUE(r.configured);
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(r.highSpeed, c.highSpeed);
    EXPECT_EQ(r.streamBreaks, 0u);
    EXPECT_EQ(r.patternErrors, 0u);
    ASSERT_TRUE(r.latencyKnown);
    EXPECT_TRUE(r.latencyConstant);
    EXPECT_TRUE(r.matched);
    // Every frame from the first signal on matched: none lost.
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
    EXPECT_EQ(r.loopback->roundTripTimelines, 1u);
    EXPECT_EQ(r.mismatches, 0u);
    // Most of the run was checked: the loop closed early.
    EXPECT_GT(r.framesChecked, uint64_t(c.rate) / 2);
    EXPECT_GT(r.framesIn, uint64_t(c.rate) / 2);
    EXPECT_EQ(r.framesIn, r.framesOut);
    // The device FIFO stays within one packet and 2 frames of its level at
    // lock (packets are per microframe at high speed).
    ASSERT_TRUE(r.fifoLock.has_value());
    const int64_t slack = int64_t(c.highSpeed ? c.rate / 8000 + 1 : c.rate / 1000 + 1) + 2;
    EXPECT_GE(r.fifoMin, *r.fifoLock - slack);
    EXPECT_LE(r.fifoMax, *r.fifoLock + slack);
}

INSTANTIATE_TEST_SUITE_P(EveryRate, Loopback, ::testing::ValuesIn(everyOfferedRate()));

// The recording must cover the run: from the first cycle that read input to
// the end of the run, less a cycle on its way. A client whose cycle stopped
// reading a fifth of the way in leaves every frame after its last missing,
// and the run fails; the same run reading to the end matches every frame,
// as many as the first counts.
TEST(LoopbackRunEnd, TheFramesNoCycleReadAreMissing) {
    uint64_t counted = 0;
    for (const uint64_t stopsAfter : {uint64_t(0), uint64_t(9600)}) {
        SCOPED_TRACE(stopsAfter);
        HarnessOptions o;
        o.readStopsAfterFrames = stopsAfter;
        o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
        ClientHarness h(o);
        ASSERT_TRUE(h.start()) << h.lastError();
        h.run(1000000);
        const HarnessReport r = h.report();
        SCOPED_TRACE(hx::harness::describe(r));
        ASSERT_TRUE(r.loopback.has_value());
        const hx::sim::loopback::Result& l = *r.loopback;
        EXPECT_EQ(l.matched + l.lost(), l.counted);
        EXPECT_EQ(l.roundTripTimelines, 1u);
        if (!stopsAfter) {
            EXPECT_EQ(l.lost(), 0u) << l.failure();
            EXPECT_EQ(l.matched, l.counted);
            counted = l.counted;
            continue;
        }
        EXPECT_FALSE(l.pass());
        EXPECT_EQ(l.lost(), l.missing) << l.lostText();
        // The run asked for about what the whole run counted: most of it
        // was never read.
        EXPECT_GT(l.missing, l.matched) << l.lostText();
        EXPECT_GT(l.counted, counted / 2);
        EXPECT_EQ(l.firstLost, int64_t(r.framesIn));
    }
}

// A sine has no frame counter; the harness still knows every played value,
// so the check is the same sample-by-sample one.
TEST(LoopbackSine, ASineComesBackSampleForSample) {
    HarnessOptions o;
    o.highSpeed = true;
    o.rate = 96000;
    o.signal = hx::harness::Signal::Sine;
    o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(400000);
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    ASSERT_TRUE(r.latencyKnown);
    EXPECT_TRUE(r.matched);
    // Every frame from the first signal on matched: none lost.
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
    EXPECT_EQ(r.loopback->roundTripTimelines, 1u);
    EXPECT_GT(r.framesChecked, 20000u);
    // Full-scale values on both signs went through.
    int32_t lo = 0, hi = 0;
    for (int32_t v : h.recordedInput()) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_LT(lo, -(int32_t(1) << 29));
    EXPECT_GT(hi, int32_t(1) << 29);
}

// A stretch of the kernel road that comes back off the round trip the
// kernel's rings state, its audio otherwise perfect: the client writes its
// played signal a lap of its ring (65,536 frames) or 100 frames past or
// short of the positions it states. Its frames reach the one check with
// what they carry, and the run fails with every frame under one class: late
// or early by a lap, or late or early by the frames against the stated round
// trip. Through the mix as well, whose frames tell a counter only within one
// of it (the placement of the stretch settles it), and for a sine, whose
// frames carry no counter at all, frames off (a sine of 997 Hz repeats
// every 48,000 frames at 48 kHz: a lap off is the same audio as 17,536
// frames off, so no row of it). A frame off with the device's clock off
// nominal, where the kernel's rings state the round trip as well. None is
// differing.
struct OffRow {
    const char* name;
    Routing routing;
    uint64_t late;
    uint64_t early;
    hx::harness::Signal signal = hx::harness::Signal::Ramp;
    int32_t ppm = 0;
};

class LoopbackStretchOff : public ::testing::TestWithParam<OffRow> {};

TEST_P(LoopbackStretchOff, EachFrameFailsUnderItsClass) {
    const OffRow c = GetParam();
    HarnessOptions o;
    o.routing = c.routing;
    o.playLateFrames = c.late;
    o.playEarlyFrames = c.early;
    o.signal = c.signal;
    o.ppm = c.ppm;
    o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    // The device plays every frame off: the run must fail with every frame
    // it counts lost, none matched. Played a lap late, the ramp's first
    // counter reaches the input a lap after the start, where the check's
    // count begins (the first frame carrying the played signal); the run
    // goes on a second past it, and every one of those frames counts lost,
    // late by a lap.
    h.run(c.late >= 65536 ? 2400000 : 800000);
    const HarnessReport r = h.report();
    ASSERT_TRUE(r.loopback.has_value());
    const hx::sim::loopback::Result& l = *r.loopback;
    SCOPED_TRACE(l.failure());
    ASSERT_TRUE(l.heard);
    EXPECT_FALSE(l.pass());
    EXPECT_FALSE(r.matched);
    EXPECT_GT(l.counted, 20000u);
    EXPECT_EQ(l.matched, 0u);
    EXPECT_EQ(l.lost(), l.counted);
    EXPECT_EQ(l.differing, 0u);
    EXPECT_EQ(l.silent + l.missing, 0u);
    const uint64_t off = c.late + c.early;
    if (off == 65536) {
        EXPECT_EQ(c.late ? l.late : l.early, l.counted);
        EXPECT_EQ(c.late ? l.maxLateLaps : l.maxEarlyLaps, 1u);
        EXPECT_EQ(l.shifted, 0u);
        // In step with the ramp a lap away: the round trip less the lap.
        EXPECT_EQ(l.roundTrip, l.expectedRoundTrip);
    } else {
        EXPECT_EQ(l.shifted, l.counted);
        EXPECT_EQ(l.late + l.early, 0u);
        EXPECT_EQ(l.shiftFrames, int64_t(c.late) - int64_t(c.early));
    }
    const std::string cls = off == 65536
                                ? std::string(c.late ? "late" : "early") + " (up to 1 lap)"
                                : std::string(c.late ? "late" : "early") + " by " +
                                      std::to_string(off) + (off == 1 ? " frame" : " frames");
    EXPECT_EQ(l.lostText(), std::to_string(l.counted) + " " + cls);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackStretchOff,
    ::testing::Values(
        OffRow{"ALapLate", Routing::Pass, 65536, 0}, OffRow{"ALapEarly", Routing::Pass, 0, 65536},
        OffRow{"AHundredFramesLate", Routing::Pass, 100, 0},
        OffRow{"AHundredFramesEarly", Routing::Pass, 0, 100},
        OffRow{"ALapLateThroughTheMix", Routing::Mix, 65536, 0},
        OffRow{"ALapEarlyThroughTheMix", Routing::Mix, 0, 65536},
        OffRow{"AHundredFramesLateThroughTheMix", Routing::Mix, 100, 0},
        OffRow{"AFrameLateSlowClock", Routing::Pass, 1, 0, hx::harness::Signal::Ramp, -200},
        OffRow{"AFrameEarlyFastClock", Routing::Pass, 0, 1, hx::harness::Signal::Ramp, 300},
        OffRow{"AHundredFramesLateSine", Routing::Pass, 100, 0, hx::harness::Signal::Sine},
        OffRow{"AHundredFramesEarlySine", Routing::Pass, 0, 100, hx::harness::Signal::Sine}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's first played frames: they must come back like every other.
// A client that plays silence in place of its first 500 frames hears them
// back as silence before the ramp, which begins 500 counters late: the 500
// are missing and the run fails, with and without a sleep later in the run
// (as hxsim's kernel road sleeps: a second in, for a second, the stream
// rebuilt after the wake-up). The same runs playing every frame lose none.
// A second audio client opened between the attach and the first cycle (the
// machine runs on through its requests: the kernel mixes the ring some 2,600
// frames past where its writer stood) leaves the first cycle late; it still
// plays its first counter where the kernel mixes it: it comes back, and the
// first 500 silent are still the 500 missing.
struct FirstFramesRow {
    const char* name;
    uint64_t silentFirst;
    bool sleeps;
    bool secondClientBeforeFirstCycle = false;
};

class LoopbackFirstFrames : public ::testing::TestWithParam<FirstFramesRow> {};

TEST_P(LoopbackFirstFrames, TheFirstPlayedFramesThatNeverCameBackAreLost) {
    const FirstFramesRow c = GetParam();
    HarnessOptions o;
    o.silentFirstFrames = c.silentFirst;
    o.reactToStateChanges = c.sleeps;
    // Both streams': the one after the wake-up starts the device's clock
    // and the kernel's positions again (the client maps its positions onto
    // the recording).
    o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    std::optional<hx::harness::HarnessClient> other;
    if (c.secondClientBeforeFirstCycle) {
        other.emplace(HarnessOptions{});
        ASSERT_TRUE(other->openClient()) << other->lastError();
    }
    h.run(1000000);
    if (c.sleeps) {
        h.systemSleep();
        h.run(1000000);
        h.systemWakeUp();
        h.run(4000000);
    }
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    if (c.sleeps) {
        EXPECT_GE(r.recoveries, 1u);
        EXPECT_TRUE(r.streamRecovered);
    }
    ASSERT_TRUE(r.loopback.has_value());
    const hx::sim::loopback::Result& l = *r.loopback;
    EXPECT_TRUE(l.heard);
    EXPECT_EQ(l.missing, c.silentFirst) << l.lostText();
    EXPECT_EQ(l.lost(), c.silentFirst) << l.lostText();
    EXPECT_EQ(l.pass(), c.silentFirst == 0) << l.failure();
    EXPECT_EQ(l.matched + l.lost(), l.counted);
    EXPECT_EQ(l.timelines, c.sleeps ? 2u : 1u);
    EXPECT_EQ(l.roundTripTimelines, c.sleeps ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackFirstFrames,
    ::testing::Values(FirstFramesRow{"AllPlayed", 0, false},
                      FirstFramesRow{"TheFirst500Silent", 500, false},
                      FirstFramesRow{"AllPlayedWithASleep", 0, true},
                      FirstFramesRow{"TheFirst500SilentWithASleep", 500, true},
                      FirstFramesRow{"AllPlayedAfterALateFirstCycle", 0, false, true},
                      FirstFramesRow{"TheFirst500SilentAfterALateFirstCycle", 500, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The counts of causes begin at the played signal's origin (its first
// counter), and the kernel's count of output mixed before it was written is
// taken from there: what the rings showed before it carried no signal. A
// second client holds the outputs exclusively while the harness client's
// first cycles run, so they write silence (the kernel reads the ring without
// playing it); the client's cycles then stand still 20 ms while the machine
// runs on (the kernel passes the end it wrote), and the owner lets go: the
// signal begins with the next write. A client that plays silence in place
// of its first 500 counters loses the 500 with no cause: no output mixed
// before it was written and no input written over from the origin on, so
// nothing covers them (they are the run's unexplained ones). The same run
// playing every frame loses none.
TEST(HarnessRings, TheCountsOfCausesBeginAtThePlayedSignalsOrigin) {
    auto takeOutputs = [](hx::harness::HarnessClient& c, uint32_t take) {
        OSXDispatch rec{};
        QN_Dispatch d = hx::harness::rows::record(32, take); // outputs exclusive
        std::memcpy(reinterpret_cast<uint8_t*>(&rec) + kOSXDispatchRecordOffset, &d, sizeof d);
        return hx::harness::callClient(c.connection(), 35, &rec);
    };
    for (const uint64_t silentFirst : {uint64_t(0), uint64_t(500)}) {
        SCOPED_TRACE(silentFirst);
        HarnessOptions o;
        o.silentFirstFrames = silentFirst;
        // The owner's start begins the kernel's streams; the harness
        // client's configure stops them and starts them again. The device
        // primes its FIFO for the new stream as for the first: the kernel's
        // rings' round trip, every frame checked against it.
        o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
        ASSERT_NE(o.expectedRoundTrip, hx::sim::loopback::kNoRoundTrip);
        ClientHarness h(o);
        ASSERT_TRUE(h.boot()) << h.lastError();
        hx::harness::HarnessClient owner{HarnessOptions{}};
        ASSERT_TRUE(owner.start()) << owner.lastError();
        ASSERT_EQ(takeOutputs(owner, 1), kIOReturnSuccess);
        std::optional<uint64_t> kernelAtOrigin;
        h.client().setOriginHook(
            [&] { kernelAtOrigin = h.machine().facts().mixedUnwrittenFrames; });
        ASSERT_TRUE(h.start()) << h.lastError();
        h.run(200000);
        ASSERT_GT(h.report().framesOut, 0u);
        ASSERT_FALSE(kernelAtOrigin.has_value()) << "the owner never held the outputs";
        h.idle(20000); // the client's cycles stand still; the machine runs on
        h.run(100000);
        ASSERT_EQ(takeOutputs(owner, 0), kIOReturnSuccess);
        h.run(1000000);
        const uint64_t kernelAtStop = h.machine().facts().mixedUnwrittenFrames;
        const HarnessReport r = h.report();
        SCOPED_TRACE(hx::harness::describe(r));
        ASSERT_TRUE(r.loopback.has_value());
        EXPECT_EQ(r.loopback->lost(), silentFirst) << r.loopback->lostText();
        EXPECT_EQ(r.loopback->shifted, 0u) << r.loopback->lostText();
        EXPECT_TRUE(r.loopback->roundTripChecked());
        EXPECT_EQ(r.loopback->roundTripTimelines, 1u);
        EXPECT_EQ(r.loopback->roundTrip, o.expectedRoundTrip);
        EXPECT_EQ(r.fifoUnderrunFrames, 0u);
        ASSERT_TRUE(kernelAtOrigin.has_value());
        EXPECT_EQ(kernelAtStop - *kernelAtOrigin, 0u);
        EXPECT_EQ(r.outputBehindFrames, 0u);
        EXPECT_EQ(r.inputOverwrittenFrames, 0u);
    }
}

} // namespace
