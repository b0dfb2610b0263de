// The device layer end to end on the virtual clock: the bus with an HX-5100
// in loopback, the kernel driver and its user clients, the user-side IOKit
// calls, the device manager and the device object. A float IO procedure
// plays the ramp and records what comes back; the model checks what it
// received and the test checks the recording bit for bit.
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"

#include "abi/DriverSM.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/device/DeviceRoad.h"
#include "sim/StatedRoundTrip.h"
#include "tests/device/ProcedureTimes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using hx::devroad::DeviceRoad;
using hx::devroad::RampProc;
using hx::sim::loopback::StopClock;

struct RoadCase {
    uint32_t rate;
    uint32_t frameSize;
};

// The round trip the layer and the kernel state for the HX-5100: the
// layer's write-ahead on the kernel's rings' own (the model's loopback delay
// and two bus frames).
int64_t statedRoundTrip(const ZrOSXDevice& device, uint32_t rate) {
    return hx::sim::statedRoundTrip(int64_t(device.getOutWriteAhead()), rate);
}

// Boots the road at the case's rate, opens the device at its frame size
// and, `startAfter` microseconds of the machine's time on, plays the ramp
// procedure for `micros` and stops it; the device stays open for the
// caller's checks.
void playRamp(DeviceRoad& road, RampProc& ramp, const RoadCase& c, uint64_t micros,
              ZrOSXDevice*& device, uint64_t startAfter = 0) {
    ASSERT_TRUE(road.boot()) << road.error();
    device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    if (c.frameSize != device->getFrameSize()) {
        ASSERT_EQ(device->setFrameSize(c.frameSize, true, false), 0);
    }
    road.run(startAfter);
    IOProcEntry* id = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    road.run(micros);
    ramp.markStop(c.rate, c.frameSize, device->getLatency(true), StopClock::Stepped);
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    ASSERT_TRUE(device->removeIOProcID(id));
    road.run(20000);
}

class DeviceRoadRates : public ::testing::TestWithParam<RoadCase> {};

TEST_P(DeviceRoadRates, PlaysAndRecordsBitExact) {
    const RoadCase c = GetParam();
    DeviceRoad road(c.rate);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    if (c.frameSize != device->getFrameSize()) {
        ASSERT_EQ(device->setFrameSize(c.frameSize, true, false), 0);
    }
    RampProc ramp;
    IOProcEntry* id = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    road.run(400000);
    EXPECT_EQ(device->threadState(), 2);
    EXPECT_EQ(device->getFrameSize(), c.frameSize);
    // The recording must hold every frame the run asked for.
    ramp.markStop(c.rate, c.frameSize, device->getLatency(true), StopClock::Stepped);
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    ASSERT_TRUE(device->removeIOProcID(id));
    road.run(20000);

    // One call per buffer of the 0.4 s run, less the start-up.
    const uint64_t buffers = uint64_t(c.rate) * 4 / 10 / c.frameSize;
    EXPECT_GE(ramp.calls, buffers * 9 / 10);
    EXPECT_EQ(ramp.frameSizeErrors, 0u);
    const auto result = ramp.classify();
    EXPECT_GT(ramp.expectedFrames, 0u) << "the run's length given";
    EXPECT_EQ(result.lost(), 0u) << result.failure();
    EXPECT_EQ(result.matched, result.counted);
    const auto stats = road.harness()->model()->streamStats();
    EXPECT_GT(stats.rampFrames, uint64_t(c.rate) / 10);
    EXPECT_EQ(stats.corruptFrames, 0u);
    EXPECT_EQ(stats.discontinuities, 0u);
    EXPECT_GE(device->ioCycles(), buffers * 9 / 10);
    // The latency between what was played and what came back stays put.
    EXPECT_EQ(result.timelines, 1u);
    // And it is the round trip the layer and the kernel state: the layer's
    // write-ahead on the kernel's rings' own.
    ramp.expectedRoundTrip = statedRoundTrip(*device, c.rate);
    const auto stated = ramp.classify();
    EXPECT_EQ(stated.roundTrip, ramp.expectedRoundTrip);
    EXPECT_EQ(stated.roundTripTimelines, 1u);
    EXPECT_EQ(stated.shifted, 0u);
    EXPECT_TRUE(stated.pass()) << stated.failure();
    road.closeDevice();
}

INSTANTIATE_TEST_SUITE_P(Rates, DeviceRoadRates,
                         ::testing::Values(RoadCase{48000, 256}, RoadCase{96000, 64},
                                           RoadCase{96000, 4096}, RoadCase{44100, 512},
                                           RoadCase{192000, 64}, RoadCase{192000, 256}));

// A procedure that plays the ramp late, otherwise perfect, as a layer that
// wrote its output a buffer (or some frames) late: every frame comes back
// in step, at a round trip longer than the layer and the kernel state. The
// check without the stated figure matched every frame; with it every frame
// is lost, late by the frames the procedure played late.
struct LateCase {
    uint32_t rate;
    uint32_t frameSize;
    uint64_t lateFrames;
};

class DeviceRoadLate : public ::testing::TestWithParam<LateCase> {};

TEST_P(DeviceRoadLate, AStreamInStepAtALongerRoundTripLosesEveryFrame) {
    const LateCase c = GetParam();
    DeviceRoad road(c.rate);
    RampProc ramp;
    ramp.playLateFrames = c.lateFrames;
    ZrOSXDevice* device = nullptr;
    ASSERT_NO_FATAL_FAILURE(playRamp(road, ramp, {c.rate, c.frameSize}, 300000, device));

    const auto unchecked = ramp.classify();
    EXPECT_TRUE(unchecked.pass()) << "in step: nothing but the round trip shows it";
    EXPECT_EQ(unchecked.matched, unchecked.counted);
    ramp.expectedRoundTrip = statedRoundTrip(*device, c.rate);
    const auto r = ramp.classify();
    EXPECT_FALSE(r.pass());
    EXPECT_GT(r.counted, 0u);
    EXPECT_EQ(r.matched, 0u);
    EXPECT_EQ(r.shifted, r.counted) << r.lostText();
    EXPECT_EQ(r.lost(), r.counted);
    EXPECT_EQ(r.shiftFrames, int64_t(c.lateFrames));
    EXPECT_EQ(r.roundTrip, ramp.expectedRoundTrip + int64_t(c.lateFrames));
    EXPECT_NE(r.lostText().find(" late by " + std::to_string(c.lateFrames) + " frame"),
              std::string::npos)
        << r.lostText();
    EXPECT_NE(r.failure().find("round trip expected " + std::to_string(ramp.expectedRoundTrip) +
                               " frames, found " + std::to_string(r.roundTrip)),
              std::string::npos)
        << r.failure();
    road.closeDevice();
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceRoadLate,
                         ::testing::Values(LateCase{48000, 256, 256}, LateCase{192000, 64, 64},
                                           LateCase{44100, 512, 1}, LateCase{96000, 128, 300}));

// The time stamps the procedure gets: input sample time from 0, one buffer
// further each call; output at the input plus both offsets; host times
// rising. A frame size changed mid-run moves both by the offsets' change.
TEST(DeviceRoad, ProcedureTimeStampsFollowTheCycles) {
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    ASSERT_EQ(device->setFrameSize(256, true, false), 0);
    RampProc ramp;
    IOProcEntry* id = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    road.run(200000);
    const TimestampFilter& filter = device->timestampFilter();
    const int64_t in256 = int64_t(filter.inputOffset()), out256 = int64_t(filter.outputOffset());
    const size_t before = ramp.times.size();
    ASSERT_EQ(device->setFrameSize(512, true, false), 0);
    road.run(200000);
    const int64_t in512 = int64_t(filter.inputOffset()), out512 = int64_t(filter.outputOffset());
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    ASSERT_TRUE(device->removeIOProcID(id));
    road.run(20000);

    ASSERT_GT(before, 10u);
    ASSERT_GT(ramp.times.size(), before + 10);
    devicetest::expectProcedureTimes(ramp.times, 256, 512, {in256, out256}, {in512, out512});
    road.closeDevice();
}

// The harness looks at the rings after the stall on purpose: a look before
// it would take the window the stalled call then writes as written in time,
// though the kernel passed it while the call slept.
TEST(DeviceRoad, TheCycleLookComesAfterTheStall) {
    RampProc ramp;
    ramp.stallAtFrame = 0;
    ramp.stallNanos = 1000;
    bool stalledAtLook = false;
    uint32_t lookedFrames = 0;
    ramp.onCycle = [&](uint32_t frames) {
        stalledAtLook = ramp.stalled;
        lookedFrames = frames;
    };
    std::vector<float> samples(4 * ramp.channels);
    AudioBufferList out{};
    out.mNumberBuffers = 1;
    out.mBuffers[0].mNumberChannels = ramp.channels;
    out.mBuffers[0].mDataByteSize = uint32_t(samples.size() * sizeof(float));
    out.mBuffers[0].mData = samples.data();
    EXPECT_EQ(RampProc::proc(0, nullptr, nullptr, nullptr, &out, nullptr, &ramp), 0);
    EXPECT_TRUE(stalledAtLook);
    EXPECT_EQ(lookedFrames, 4u);
    EXPECT_EQ(ramp.framesPlayed.load(), 4u);
}

TEST(DeviceRoad, ConfiguredByAnotherConnectionRestoresNothing) {
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    EXPECT_EQ(road.token(), 0u);
    const ZrLatencies expected = computeLatencies(device->family(), 48000, 256, true);
    EXPECT_EQ(device->getLatency(true), uint32_t(expected.input));
    EXPECT_EQ(device->getLatency(false), uint32_t(expected.output));
    EXPECT_EQ(device->getLatency(true), 206u);
    EXPECT_EQ(device->getLatency(false), 507u);
    EXPECT_EQ(device->getOutWriteAheadBase(), 944u);
    EXPECT_NE(std::string(device->deviceName()).find(" (Bit Accurate)"), std::string::npos);
    EXPECT_EQ(device->deviceInfoBytes(), ZrOSXDevice::kDeviceInfoBytes);
    road.closeDevice();
}

TEST(DeviceRoad, TwoProceduresSumAndAFailingOneAddsNothing) {
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    // Halves of the ramp: each writes n/2 (rounded apart so they sum to n);
    // a third returns an error and writes full scale, which must not count.
    RampProc low, high, failing;
    low.part = RampProc::Part::Low;
    high.part = RampProc::Part::High;
    failing.part = RampProc::Part::Failing;
    IOProcEntry* a = device->addIOProcID(&RampProc::proc, &low);
    IOProcEntry* b = device->addIOProcID(&RampProc::proc, &high);
    IOProcEntry* f = device->addIOProcID(&RampProc::proc, &failing);
    ASSERT_TRUE(a && b && f);
    EXPECT_NE(a, b);
    EXPECT_EQ(device->addIOProcID(&RampProc::proc, &low), a);
    ASSERT_TRUE(device->onDeviceStartProcOrID(a));
    ASSERT_TRUE(device->onDeviceStartProcOrID(b));
    ASSERT_TRUE(device->onDeviceStartProcOrID(f));
    road.run(400000);
    low.markStop(48000, device->getFrameSize(), device->getLatency(true), StopClock::Stepped);
    EXPECT_EQ(low.calls, high.calls);
    const auto result = low.classify();
    EXPECT_GT(low.expectedFrames, 0u) << "the run's length given";
    EXPECT_EQ(result.lost(), 0u) << result.failure();
    EXPECT_EQ(result.matched, result.counted);
    EXPECT_EQ(road.harness()->model()->streamStats().corruptFrames, 0u);
    road.closeDevice();
}

TEST(DeviceRoad, ARelayoutWhileStreamingResumesBitExact) {
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    RampProc ramp;
    IOProcEntry* id = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    road.run(200000);
    const uint64_t before = device->ioCycles();
    // Another client has the kernel rebuild the stream (Req 32): the rings
    // are laid out again and this client is attached anew: a break, after
    // which the ramp goes on. The device layer's cycles go on through it,
    // their input time unchanged, but the current time follows the kernel's
    // write position, which begins anew: the procedure sees the new
    // stream's first cycle there, and the counter that cycle plays.
    constexpr uint64_t kRelayoutMicros = 400000;
    const size_t declaredAt = size_t(ramp.framesRecorded.load());
    ramp.markBreak();
    ASSERT_TRUE(road.callDriver(32));
    road.run(kRelayoutMicros);
    EXPECT_GT(device->ioCycles(), before + 20);
    // From the IO's return on, the procedure's cycles go on, each recording
    // its frames: the recording must hold every frame the run's time asked
    // for from there to the stop.
    ramp.markStop(48000, device->getFrameSize(), device->getLatency(true), StopClock::Stepped);
    device->onDeviceStopProcOrID(id);
    road.run(20000);
    const std::vector<hx::sim::loopback::Options::Break> breaks = ramp.declaredBreaks();
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_NE(breaks[0].back, SIZE_MAX) << "the relayout's return measured";
    EXPECT_GE(breaks[0].back, declaredAt);
    EXPECT_TRUE(breaks[0].exactFirst);
    // The procedure takes the stop where it sees the new stream's first
    // cycle (no cycle came between the old stream's last one and it): the
    // break's silence begins no earlier than a round trip before it.
    EXPECT_EQ(breaks[0].stop, breaks[0].back);
    const auto heard = ramp.classify();
    // Before the relayout and after it, the second timeline beginning at
    // the counter the new stream's first cycle played, within a round trip
    // of its return.
    EXPECT_EQ(heard.timelines, 2u);
    EXPECT_LE(heard.lastTimelineFrame, int64_t(breaks[0].back) + 2 * heard.latency);
    EXPECT_GT(breaks[0].askedFromBack, 48000u / 4) << "the run's length given";
    EXPECT_EQ(heard.lost(), 0u) << heard.failure();
    EXPECT_EQ(heard.matched, heard.counted);
    road.closeDevice();
}

} // namespace

// The one loopback check, on recorded buffers: 400,000 frames of the ramp
// played back 100 frames late, with one change to each. After the first
// frame of the played signal, every frame is matched, silent, whole laps
// late or early, differing or missing; all but matched are lost and fail.
// A declared break lets the ramp go on as a new timeline, but only after
// everything heard before.
namespace loopback = hx::sim::loopback;

struct LoopbackRow {
    const char* name;
    // The change at recorded frame kAt: a frame `back` frames behind the one
    // due (negative: ahead), or one of the shapes below.
    enum Shape {
        Back,
        Silence,
        SilenceFirst,
        Missing,
        Restart,
        RestartWithTail,
        TailOutOfOrder,
        RestartSkips,
        Replay,
        BreakLapses,
    } shape;
    int64_t back;
    uint64_t loopback::Result::*cls; // the class it lands in (null: none)
    uint64_t lost;
    bool pass;
};

class LoopbackCheck : public ::testing::TestWithParam<LoopbackRow> {};

TEST_P(LoopbackCheck, ClassifiesEveryFrameAfterTheFirstCycle) {
    constexpr int64_t kLap = int64_t(loopback::kRingLapFrames);
    constexpr size_t kFrames = 400000, kAt = 380000, kLatency = 100;
    const LoopbackRow c = GetParam();
    RampProc ramp;
    ramp.recorded.assign(kFrames * 2, 0.0f);
    auto put = [&](size_t at, uint64_t played) {
        for (uint32_t ch = 0; ch < 2; ++ch)
            ramp.recorded[at * 2 + ch] =
                RampProc::ringToFloat(int32_t(uint32_t(RampProc::rampValue(played, ch)) << 8));
    };
    auto silence = [&](size_t from, size_t to) {
        std::fill(ramp.recorded.begin() + from * 2, ramp.recorded.begin() + to * 2, 0.0f);
    };
    for (size_t i = kLatency; i < kFrames; ++i)
        put(i, i - kLatency);
    switch (c.shape) {
    case LoopbackRow::Back:
        put(kAt, uint64_t(int64_t(kAt - kLatency) - c.back));
        break;
    case LoopbackRow::Silence:
        silence(kAt, kAt + 1);
        break;
    case LoopbackRow::SilenceFirst: // a longer silence before the first cycle's return
        silence(0, kLatency + 5000);
        for (size_t i = kLatency + 5000; i < kFrames; ++i)
            put(i, i - kLatency - 5000);
        break;
    case LoopbackRow::Missing:
        break;
    case LoopbackRow::BreakLapses:
        // A break declared at frame 1,000 that no silence followed, its IO
        // back at once, lapses: a dropout long after it is lost.
        ramp.breaks.push_back({1000, 1000 - kLatency, 1000});
        silence(kAt, kAt + 500);
        break;
    case LoopbackRow::Restart:
    case LoopbackRow::RestartWithTail:
    case LoopbackRow::TailOutOfOrder:
    case LoopbackRow::RestartSkips:
    case LoopbackRow::Replay: {
        // The IO stops at kAt and starts again 2,000 frames later: the ramp
        // goes on from where the client played when the break was declared
        // (1,000 frames ahead of what came back), or plays what it played
        // 10,000 frames before. With a tail, 300 frames the client played
        // before the stop come back inside the break, 50 past the last
        // frame heard (those came back while no cycle read) and in order
        // (out of order: the first 150 twice). A restart
        // that skips begins 150 counters past the first one the client
        // played after it, the road knowing that first counter exactly.
        const uint64_t next = kAt - kLatency + 1000;
        ramp.framesRecorded = kAt - 10;
        ramp.framesPlayed = next;
        ramp.markBreak();
        // The restarted IO's first cycle, a latency before the ramp is back.
        ramp.breaks.back().back = kAt + 2000 - kLatency;
        if (c.shape == LoopbackRow::RestartSkips) ramp.breaks.back().exactFirst = true;
        const uint64_t skip = c.shape == LoopbackRow::RestartSkips ? 150 : 0;
        silence(kAt, kAt + 2000);
        if (c.shape == LoopbackRow::RestartWithTail || c.shape == LoopbackRow::TailOutOfOrder)
            for (size_t i = 0; i < 300; ++i)
                put(kAt + 500 + i,
                    kAt - kLatency + 50 + (c.shape == LoopbackRow::TailOutOfOrder ? i % 150 : i));
        for (size_t i = kAt + 2000; i < kFrames; ++i)
            put(i, c.shape == LoopbackRow::Replay ? i - kLatency - 12000
                                                  : next + skip + (i - kAt - 2000));
        break;
    }
    }
    std::vector<int64_t> heard = loopback::floatRampCounters(ramp.recorded, 2);
    if (c.shape == LoopbackRow::Missing) heard[kAt] = loopback::kMissing; // no cycle read it
    loopback::Options o;
    o.breaks = ramp.breaks;
    o.firstPlayed = 0; // the procedure plays the ramp from 0
    const loopback::Result r = loopback::classify(heard, o);
    if (c.shape != LoopbackRow::Missing) {
        // The procedure's own recording gives the same.
        const loopback::Result own = ramp.classify();
        EXPECT_EQ(own.lost(), r.lost());
        EXPECT_EQ(own.matched, r.matched);
    }
    const size_t firstSignal = c.shape == LoopbackRow::SilenceFirst ? kLatency + 5000 : kLatency;
    EXPECT_TRUE(r.heard);
    EXPECT_EQ(r.latency, int64_t(firstSignal));
    EXPECT_EQ(r.lost(), c.lost) << r.lostText();
    if (c.cls) {
        EXPECT_EQ(r.*c.cls, c.lost) << r.lostText();
    }
    EXPECT_EQ(r.pass(), c.pass) << r.failure();
    EXPECT_EQ(r.failure().empty(), c.pass);
    if (c.lost) {
        size_t first = kAt;
        if (c.shape == LoopbackRow::Replay || c.shape == LoopbackRow::RestartSkips)
            first = kAt + 2000;
        else if (c.shape == LoopbackRow::TailOutOfOrder)
            first = kAt + 650;
        EXPECT_EQ(r.firstLost, int64_t(first));
    }
    const bool restarted = c.shape == LoopbackRow::Restart ||
                           c.shape == LoopbackRow::RestartWithTail ||
                           c.shape == LoopbackRow::TailOutOfOrder ||
                           c.shape == LoopbackRow::RestartSkips || c.shape == LoopbackRow::Replay;
    EXPECT_EQ(r.tail, c.shape == LoopbackRow::RestartWithTail  ? 300u
                      : c.shape == LoopbackRow::TailOutOfOrder ? 150u
                                                               : 0u);
    EXPECT_EQ(r.timelines, restarted ? 2u : 1u);
    // Where the last timeline began: after the break when the IO came back.
    EXPECT_EQ(r.lastTimelineFrame, int64_t(restarted ? kAt + 2000 : firstSignal));
    // The break's frames are not counted, but what is lost inside it (a
    // tail out of order, the counters a restart skipped) is.
    const uint64_t lostInBreak = restarted && c.shape != LoopbackRow::Replay ? c.lost : uint64_t(0);
    EXPECT_EQ(r.counted, kFrames - firstSignal - (restarted ? 2000 : 0) + lostInBreak);
    EXPECT_EQ(r.matched + r.lost(), r.counted);
    if (c.cls == &loopback::Result::late) {
        EXPECT_EQ(int64_t(r.maxLateLaps), c.back / kLap);
    }
    if (c.cls == &loopback::Result::early) {
        EXPECT_EQ(int64_t(r.maxEarlyLaps), -c.back / kLap);
    }
}

// The round trip a road states: each timeline's found round trip (its first
// frame less the counter there, plus where recorded frame 0 lies) is held
// against it. A stream in step at another round trip is a whole stream late
// or early: every frame of that timeline is lost ("shifted"), the rest of
// the run is not. Unstated, nothing is checked (what the check did before).
// After a restart the stated figure is checked again where the road's
// figures hold over its breaks.
struct RoundTripRow {
    const char* name;
    int64_t stated;      // kNoRoundTrip: not stated
    int64_t found;       // the first timeline's round trip
    int64_t frameAt;     // where recorded frame 0 lies (firstFrameAt)
    int64_t foundAfter;  // the second timeline's (0: no restart)
    bool keptOverBreaks; // the stated figure holds after the restart
    // What the check gives: the frames of which timelines are lost.
    bool firstLost, secondLost;
    uint32_t checked; // timelines whose round trip was checked
};

class LoopbackRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(LoopbackRoundTrip, ATimelineAtAnotherRoundTripThanStatedLosesEveryFrame) {
    constexpr size_t kFrames = 200000, kRestart = 100000;
    const RoundTripRow c = GetParam();
    // What each recorded frame carries: silence until the ramp comes back,
    // then the counter a round trip before the frame's place (frame i lies
    // at i + frameAt; the procedure records and plays a buffer a call, so
    // after a restart the first counter played is the frame's place there).
    std::vector<int64_t> heard(kFrames, loopback::kSilent);
    const size_t end = c.foundAfter ? kRestart : kFrames;
    for (size_t i = size_t(c.found); i < end; ++i)
        heard[i] = int64_t(i) - c.found + c.frameAt;
    loopback::Options o;
    o.firstPlayed = c.frameAt;
    o.firstFrameAt = c.frameAt;
    o.expectedRoundTrip = c.stated;
    o.roundTripKeptOverBreaks = c.keptOverBreaks;
    if (c.foundAfter) {
        loopback::Options::Break b{kRestart, uint64_t(int64_t(kRestart) + c.frameAt), kRestart};
        b.exactFirst = true;
        o.breaks.push_back(b);
        for (size_t i = kRestart + size_t(c.foundAfter); i < kFrames; ++i)
            heard[i] = int64_t(i) - c.foundAfter + c.frameAt;
    }
    const loopback::Result r = loopback::classify(heard, o);
    ASSERT_TRUE(r.heard);
    EXPECT_EQ(r.timelines, c.foundAfter ? 2u : 1u);
    EXPECT_EQ(r.roundTrip, c.found);
    EXPECT_EQ(r.expectedRoundTrip, c.stated);
    EXPECT_EQ(r.roundTripTimelines, c.checked);
    const uint64_t first = end - size_t(c.found);
    const uint64_t second = c.foundAfter ? kFrames - kRestart - size_t(c.foundAfter) : 0;
    EXPECT_EQ(r.counted, first + second);
    const uint64_t lost = (c.firstLost ? first : 0) + (c.secondLost ? second : 0);
    EXPECT_EQ(r.shifted, lost) << r.lostText();
    EXPECT_EQ(r.lost(), lost) << r.lostText();
    EXPECT_EQ(r.matched, r.counted - lost);
    EXPECT_EQ(r.pass(), lost == 0) << r.failure();
    if (!lost) {
        EXPECT_EQ(r.shiftedTimelines, 0u);
        EXPECT_EQ(r.failure(), "");
        return;
    }
    // The first timeline that was off: by how much, and from which frame.
    const int64_t off = (c.firstLost ? c.found : c.foundAfter) - c.stated;
    EXPECT_EQ(r.shiftFrames, off);
    EXPECT_EQ(r.shiftedTimelines, (c.firstLost ? 1u : 0u) + (c.secondLost ? 1u : 0u));
    EXPECT_EQ(r.firstLost,
              int64_t(c.firstLost ? size_t(c.found) : kRestart + size_t(c.foundAfter)));
    const int64_t k = off < 0 ? -off : off;
    const std::string cls = std::string(off > 0 ? "late by " : "early by ") + std::to_string(k) +
                            (k == 1 ? " frame" : " frames");
    EXPECT_EQ(r.lostText(), std::to_string(lost) + " " + cls);
    EXPECT_NE(r.failure().find("round trip expected " + std::to_string(c.stated) +
                               " frames, found " + std::to_string(c.stated + off)),
              std::string::npos)
        << r.failure();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackRoundTrip,
    ::testing::Values(
        RoundTripRow{"AtTheStated", 1000, 1000, 0, 0, false, false, false, 1},
        RoundTripRow{"OneBufferLate", 1000, 1256, 0, 0, false, true, false, 1},
        RoundTripRow{"OneFrameLate", 1000, 1001, 0, 0, false, true, false, 1},
        RoundTripRow{"SixtyFramesEarly", 1000, 940, 0, 0, false, true, false, 1},
        // Unstated: a buffer late passes, as every check did before.
        RoundTripRow{"NotStated", loopback::kNoRoundTrip, 1256, 0, 0, false, false, false, 0},
        // The recording starts 30 frames after the first cycle's input.
        RoundTripRow{"RecordingStartsLater", 1000, 1000, 30, 0, false, false, false, 1},
        RoundTripRow{"RecordingStartsLaterAFrameEarly", 1000, 999, 30, 0, false, true, false, 1},
        // A restart: the timeline after it at the stated round trip, or a
        // buffer late, checked where the road's figures hold over it.
        RoundTripRow{"RestartInStep", 1000, 1000, 0, 1000, true, false, false, 2},
        RoundTripRow{"RestartComesBackLate", 1000, 1000, 0, 1256, true, false, true, 2},
        RoundTripRow{"RestartComesBackEarly", 1000, 1000, 0, 900, true, false, true, 2},
        RoundTripRow{"LateThroughARestart", 1000, 1256, 0, 1256, true, true, true, 2},
        // Not kept over breaks: only the first timeline is checked.
        RoundTripRow{"RestartNotChecked", 1000, 1000, 0, 1256, false, false, false, 1}),
    [](const ::testing::TestParamInfo<RoundTripRow>& i) { return std::string(i.param.name); });

// The end of the run: the recording must cover what the run's length asked
// for. IO that stopped early (a cycle that never came back after a stall)
// leaves every frame after its last one missing, and the run fails; a stop
// the caller declared as a break is not counted.
struct RunEndRow {
    const char* name;
    size_t recorded;   // frames of the ramp recorded, 100 frames late
    size_t expected;   // frames the run's length asked for
    size_t declaredAt; // a break declared at this frame (0: none)
    uint64_t missing;
    bool pass;
};

class LoopbackRunEnd : public ::testing::TestWithParam<RunEndRow> {};

TEST_P(LoopbackRunEnd, FramesTheRunAskedForThatNoCycleReadAreMissing) {
    constexpr size_t kLatency = 100;
    const RunEndRow c = GetParam();
    std::vector<int64_t> heard(c.recorded, loopback::kSilent);
    for (size_t i = kLatency; i < c.recorded; ++i)
        heard[i] = int64_t(i - kLatency);
    loopback::Options o;
    o.expectedFrames = c.expected;
    const bool declareStop = c.declaredAt == c.recorded;
    // A break declared before the end: its IO came back at once. One at
    // the end: the IO did not come back in the run.
    if (c.declaredAt) {
        o.breaks.push_back({c.declaredAt, uint64_t(c.declaredAt - kLatency),
                            declareStop ? SIZE_MAX : c.declaredAt});
        o.breaks.back().ioEnded = declareStop;
    }
    const loopback::Result r = loopback::classify(heard, o);
    EXPECT_EQ(r.missing, c.missing) << r.lostText();
    EXPECT_EQ(r.lost(), c.missing) << r.lostText();
    EXPECT_EQ(r.pass(), c.pass) << r.failure();
    EXPECT_EQ(r.counted, std::max(c.recorded, declareStop ? 0 : c.expected) - kLatency);
    EXPECT_EQ(r.firstLost, c.missing ? int64_t(c.recorded) : -1);
    if (!c.pass) {
        EXPECT_NE(r.failure().find("missing"), std::string::npos) << r.failure();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackRunEnd,
    ::testing::Values(RunEndRow{"CoversTheRun", 144000, 144000, 0, 0, true},
                      RunEndRow{"LongerThanAsked", 150000, 144000, 0, 0, true},
                      RunEndRow{"IOStoppedAfterAStall", 48384, 144000, 0, 95616, false},
                      RunEndRow{"OneFrameShort", 143999, 144000, 0, 1, false},
                      RunEndRow{"StopDeclaredAsABreak", 48384, 144000, 48384, 0, true},
                      // A break declared early that no silence followed, its IO back,
                      // lapsed: it declares no stop.
                      RunEndRow{"ABreakThatLapsedDeclaresNoStop", 48384, 144000, 10000, 95616,
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// A declared break ends a round trip (twice the first timeline's latency)
// after the restarted IO's first cycle: a ramp that never comes back after a
// restart the IO came back from is lost from there on, and so is what the
// run asked for past the recording's end. A break the IO did not come back
// from in the run (its end not known) ends with the recording: its silence
// begins no earlier than a round trip before that end.
struct BreakEndRow {
    const char* name;
    size_t back;        // the frame the restarted IO's first cycle came at (SIZE_MAX: not known)
    size_t comesBackAt; // the frame the ramp comes back at (SIZE_MAX: never)
    size_t expected;    // frames the run asked for from its first cycle (0: not known)
    uint64_t silent, missing;
    size_t askedFromBack = 0; // frames the run asked for from the IO's return on
    size_t tailAt = 0;        // 300 frames played before the stop come back here (0: none)
    uint64_t differing = 0;
};

class LoopbackBreakEnd : public ::testing::TestWithParam<BreakEndRow> {};

// Where the road does not give the IO's return: the classifier takes the
// declaration as the return (or the longest stop the road can make past it).
constexpr size_t kReturnNotKnown = SIZE_MAX - 1;

TEST_P(LoopbackBreakEnd, TheBreaksSilenceLastsARoundTripPastTheIOsReturn) {
    constexpr size_t kLatency = 100, kAt = 50000, kFrames = 100000;
    const BreakEndRow c = GetParam();
    std::vector<int64_t> heard(kFrames, loopback::kSilent);
    for (size_t i = kLatency; i < kAt; ++i)
        heard[i] = int64_t(i - kLatency);
    const uint64_t next = kAt - kLatency; // the client's next counter at the break
    // With a tail, the client played 300 frames more before the stop than
    // came back before it; they come back inside the break.
    const uint64_t first = c.tailAt ? next + 300 : next;
    for (size_t i = 0; c.tailAt && i < 300; ++i)
        heard[c.tailAt + i] = int64_t(next + i);
    for (size_t i = c.comesBackAt; i < kFrames; ++i)
        heard[i] = int64_t(first + (i - c.comesBackAt));
    loopback::Options o;
    o.expectedFrames = c.expected;
    const bool known = c.back != kReturnNotKnown;
    o.breaks.push_back({kAt, first, known ? c.back : SIZE_MAX, c.askedFromBack});
    // No return: the IO did not come back in the run (the road looked).
    o.breaks.back().ioEnded = c.back == SIZE_MAX;
    const loopback::Result r = loopback::classify(heard, o);
    EXPECT_EQ(r.silent, c.silent) << r.lostText();
    EXPECT_EQ(r.missing, c.missing) << r.lostText();
    EXPECT_EQ(r.differing, c.differing) << r.lostText();
    EXPECT_EQ(r.lost(), c.silent + c.missing + c.differing) << r.lostText();
    EXPECT_EQ(r.pass(), c.silent + c.missing + c.differing == 0) << r.failure();
    if (c.silent + c.missing + c.differing) {
        const size_t back = known ? c.back : kAt;
        // The IO not back: the silence is lost from where it began.
        const size_t lostFrom = c.back == SIZE_MAX ? kAt : back + 2 * kLatency;
        EXPECT_EQ(r.firstLost, int64_t(c.silent || c.differing ? lostFrom : kFrames));
    }
    EXPECT_EQ(r.tail, c.tailAt ? 300 - c.differing : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackBreakEnd,
    ::testing::Values(
        // The ramp back within the round trip: the silence is the break's.
        BreakEndRow{"BackWithinTheRoundTrip", 52000, 52150, 100000, 0, 0},
        BreakEndRow{"BackAtTheRoundTripsEnd", 52000, 52200, 100000, 0, 0},
        // The ramp back later: the silence past the round trip is lost.
        BreakEndRow{"BackLate", 52000, 53000, 100000, 800, 0},
        // The IO came back and the ramp never did: lost to the end, and
        // what the run asked for past the recording missing.
        BreakEndRow{"NeverBack", 52000, SIZE_MAX, 100000, 100000 - 52200, 0},
        BreakEndRow{"NeverBackAndTheRunAskedForMore", 52000, SIZE_MAX, 120000, 100000 - 52200,
                    20000},
        // The IO did not come back in the run, where it ended not known:
        // it ended with the recording, and a silence from the declaration
        // is lost up to a round trip before that end (LoopbackIOEnded).
        BreakEndRow{"IONotBack", SIZE_MAX, SIZE_MAX, 0, 100000 - 200 - 50000, 0},
        // The IO's return not known: the break is not declared for silence
        // past a round trip after its declaration.
        BreakEndRow{"ReturnNotKnownBackWithinTheRoundTrip", kReturnNotKnown, 50150, 100000, 0, 0},
        BreakEndRow{"ReturnNotKnownSilenceLongAfter", kReturnNotKnown, 53000, 100000, 2800, 0},
        BreakEndRow{"ReturnNotKnownNeverBack", kReturnNotKnown, SIZE_MAX, 100000, 100000 - 50200,
                    0},
        // The run asked for frames from the IO's return to its stop
        // (the whole run's length not known): a recording short after
        // the wake lacks them.
        BreakEndRow{"CoversWhatWasAskedAfterTheWake", 52000, 52150, 0, 0, 0, 48000},
        BreakEndRow{"ShortAfterTheWake", 52000, 52150, 0, 0, 20000, 68000},
        // Audio played before the stop comes back inside the break: on
        // its way within the round trip past the IO's return, lost from
        // there on.
        BreakEndRow{"TailWithinTheRoundTrip", 52000, 52150, 100000, 0, 0, 0, 51000},
        BreakEndRow{"TailPastTheRoundTrip", 52000, 52400, 100000, 0, 0, 0, 52100, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// Every lost frame silent, `silent` of them, the first at quietFrom.
static void expectOnlySilent(const hx::sim::loopback::Result& r, uint64_t silent,
                             size_t quietFrom) {
    EXPECT_EQ(r.silent, silent) << r.lostText();
    EXPECT_EQ(r.lost(), silent) << r.lostText();
    EXPECT_EQ(r.pass(), silent == 0) << r.failure();
    if (silent) {
        EXPECT_EQ(r.firstLost, int64_t(quietFrom));
    }
}

// A break the road knows its IO did not come back from in the run ends
// where that IO ended, when the road knows it: the break's own stop, or the
// run's (what the run asked for, or the recording's end where that comes
// first). Its silence begins no earlier than a round trip before that end;
// a silence that began earlier is lost up to there, and so is a dropout
// long before it with the ramp going on in step after. The break is
// declared at 40,000; the recording holds the ramp 100 frames late.
struct IOEndedRow {
    const char* name;
    size_t quietFrom, quietTo; // silence (quietTo SIZE_MAX: to the recording's end)
    size_t recorded;           // the recording's frames
    size_t expected;           // what the run asked for (0: not known)
    size_t stop;               // the break's stop (SIZE_MAX: not known)
    uint64_t silent;
};

class LoopbackIOEnded : public ::testing::TestWithParam<IOEndedRow> {};

TEST_P(LoopbackIOEnded, TheBreaksSilenceEndsWhereItsIOEnded) {
    constexpr size_t kLatency = 100, kDeclaredAt = 40000;
    const IOEndedRow c = GetParam();
    std::vector<int64_t> heard(c.recorded, loopback::kSilent);
    for (size_t i = kLatency; i < c.recorded; ++i)
        heard[i] = int64_t(i - kLatency);
    for (size_t i = c.quietFrom; i < std::min(c.quietTo, c.recorded); ++i)
        heard[i] = loopback::kSilent;
    loopback::Options o;
    o.firstPlayed = 0;
    o.expectedFrames = c.expected;
    loopback::Options::Break b{kDeclaredAt, kDeclaredAt - kLatency};
    b.ioEnded = true;
    b.stop = c.stop;
    o.breaks.push_back(b);
    const loopback::Result r = loopback::classify(heard, o);
    // Frames the run asked for past the recording's end are the declared
    // stop: none missing.
    expectOnlySilent(r, c.silent, c.quietFrom);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackIOEnded,
    ::testing::Values(
        // The silence of the run's stop.
        IOEndedRow{"SilenceAtTheRunsStop", 99900, SIZE_MAX, 100000, 100000, SIZE_MAX, 0},
        // Silent from 50,000: lost up to a round trip before the run's stop.
        IOEndedRow{"ASilenceThatOutlastsTheBound", 50000, SIZE_MAX, 100000, 100000, SIZE_MAX,
                   100000 - 200 - 50000},
        // The road gives the break's stop: lost up to a round trip before it.
        IOEndedRow{"ASilenceBeforeTheBreaksStop", 50000, SIZE_MAX, 100000, 0, 80000,
                   80000 - 200 - 50000},
        // A 500-frame dropout long before the stop, the ramp in step after.
        IOEndedRow{"ADropoutLongBeforeTheStop", 60000, 60500, 100000, 100000, SIZE_MAX, 500},
        // The recording ends before what the run asked for (no cycle read
        // past it): the IO ended there, and so did the break's silence.
        IOEndedRow{"TheRecordingEndsFirst", 48384, SIZE_MAX, 48484, 144000, SIZE_MAX, 0},
        IOEndedRow{"TheRecordingEndsFirstASilenceBefore", 30000, SIZE_MAX, 48484, 144000, SIZE_MAX,
                   48484 - 200 - 30000},
        // Neither the break's stop nor the run's length known: the IO
        // ended with the recording (no cycle read past it), and a silence
        // from 50,000 is lost up to a round trip before that end.
        IOEndedRow{"ItsEndNotKnown", 50000, SIZE_MAX, 100000, 0, SIZE_MAX, 100000 - 200 - 50000}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the road knows where its IO stopped, the break's silence begins a
// round trip before that stop at the earliest: a dropout between the
// declaration and the stop is lost, though the break's return is known and
// the stream goes on in step after it.
constexpr size_t kAtForRows = 200000; // LoopbackBreakStop's declaration

struct BreakStopRow {
    const char* name;
    size_t quietFrom, quietTo; // a dropout before the stop (quietFrom == quietTo: none)
    bool stops;                // the IO stops and restarts, playing ahead; else goes on in step
    uint64_t silent;
};

class LoopbackBreakStop : public ::testing::TestWithParam<BreakStopRow> {};

TEST_P(LoopbackBreakStop, TheBreaksSilenceBeginsNoEarlierThanARoundTripBeforeTheStop) {
    constexpr size_t kLatency = 100, kFrames = 400000, kAt = kAtForRows;
    const BreakStopRow c = GetParam();
    std::vector<int64_t> heard(kFrames, loopback::kSilent);
    for (size_t i = kLatency; i < kFrames; ++i)
        heard[i] = int64_t(i - kLatency);
    for (size_t i = c.quietFrom; i < c.quietTo; ++i)
        heard[i] = loopback::kSilent;
    // Stopping: the IO stops 800 frames past the declaration and comes back
    // 2,000 later, the client playing 500 frames ahead. Going on: the road
    // gives a stop and a return, but the stream never stopped.
    const size_t stop = kAt + (c.stops ? 800 : 2500), back = c.stops ? stop + 2000 : kAt + 3000;
    const uint64_t first = c.stops ? stop - kLatency + 500 : kAt - kLatency + 2000;
    if (c.stops) {
        for (size_t i = stop; i < back; ++i)
            heard[i] = loopback::kSilent;
        for (size_t i = back; i < kFrames; ++i)
            heard[i] = int64_t(first + (i - back));
    }
    loopback::Options o;
    o.expectedFrames = kFrames;
    o.firstPlayed = 0;
    loopback::Options::Break b{kAt, first, back};
    b.exactFirst = c.stops;
    b.stop = stop;
    o.breaks.push_back(b);
    const loopback::Result r = loopback::classify(heard, o);
    expectOnlySilent(r, c.silent, c.quietFrom);
    EXPECT_EQ(r.timelines, c.stops ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoopbackBreakStop,
                         ::testing::Values(
                             // The stop's silence is the break's.
                             BreakStopRow{"SilenceFromTheStop", 0, 0, true, 0},
                             // A 200-frame dropout after the declaration, before the stop.
                             BreakStopRow{"DropoutBeforeTheStop", kAtForRows + 50, kAtForRows + 250,
                                          true, 200},
                             // The stream never stopped: 400 silent frames, then the ramp in step.
                             BreakStopRow{"DropoutAndTheStreamGoesOn", kAtForRows + 1000,
                                          kAtForRows + 1400, false, 400}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the device road's IO came back after a declared break, as its
// procedure sees it: the cycles' input sample time going back (the IO was
// stopped and started again), their frame count changing (the buffers were
// rebuilt), their current time going back while the input's goes on (the
// kernel relaid out its stream, its write position beginning anew), or,
// where its cycles show nothing, the longest stop the caller's restart can
// make. The break's silence lasts a round trip past that return: a ramp
// that comes back long after is lost from there on, however long after the
// declaration.
struct ProcReturnRow {
    const char* name;
    enum Cause { StopAndStart, BuffersRebuilt, RelayoutSeen, Relayout, NothingSeen } cause;
    size_t resumeAt; // the frame the ramp comes back at
    uint64_t silent;
};

class ProcedureReturn : public ::testing::TestWithParam<ProcReturnRow> {};

TEST_P(ProcedureReturn, TheBreaksSilenceLastsARoundTripPastWhereTheProcedureSawTheIOComeBack) {
    constexpr size_t kCycle = 256, kLatency = 512, kEnd = 51200;
    constexpr size_t kDeclaredAt = 100 * kCycle, kStopAt = 102 * kCycle, kRestartAt = 104 * kCycle;
    constexpr size_t kRelayoutStop = 8 * kCycle;
    const ProcReturnRow c = GetParam();
    RampProc ramp;
    std::vector<float> in, out;
    size_t pos = 0;
    while (pos < kEnd) {
        const bool restarted = pos >= kRestartAt;
        const size_t frames =
            c.cause == ProcReturnRow::BuffersRebuilt && restarted ? 2 * kCycle : kCycle;
        if (pos == kDeclaredAt)
            ramp.markBreak(c.cause == ProcReturnRow::Relayout ? kRelayoutStop : 0);
        // What comes back: the ramp the procedure played a latency ago (as
        // the ring carries it), silent while stopped.
        in.assign(frames * 2, 0.0f);
        for (size_t f = 0; f < frames; ++f)
            if (pos + f >= kLatency && (pos + f < kStopAt || pos + f >= c.resumeAt))
                for (uint32_t ch = 0; ch < 2; ++ch)
                    in[f * 2 + ch] = RampProc::ringToFloat(
                        int32_t(uint32_t(RampProc::rampValue(pos + f - kLatency, ch)) << 8));
        AudioTimeStamp now{}, inTime{}, outTime{};
        const bool goesBack = c.cause == ProcReturnRow::StopAndStart && restarted;
        inTime.mSampleTime = double(goesBack ? pos - kRestartAt : pos);
        now.mSampleTime = inTime.mSampleTime + double(frames);
        if (c.cause == ProcReturnRow::RelayoutSeen && restarted)
            now.mSampleTime = double(pos - kRestartAt + frames);
        outTime.mSampleTime = now.mSampleTime + double(frames);
        out.assign(frames * 2, 0.0f);
        AudioBufferList inList{}, outList{};
        inList.mNumberBuffers = outList.mNumberBuffers = 1;
        inList.mBuffers[0] = {2, uint32_t(in.size() * 4), in.data()};
        outList.mBuffers[0] = {2, uint32_t(out.size() * 4), out.data()};
        ASSERT_EQ(RampProc::proc(0, &now, &inList, &inTime, &outList, &outTime, &ramp), 0);
        ASSERT_EQ(ramp.framesPlayed.load(), pos + frames);
        pos += frames;
    }
    const std::vector<loopback::Options::Break> breaks = ramp.declaredBreaks();
    ASSERT_EQ(breaks.size(), 1u);
    const bool seen = c.cause == ProcReturnRow::StopAndStart ||
                      c.cause == ProcReturnRow::BuffersRebuilt ||
                      c.cause == ProcReturnRow::RelayoutSeen;
    EXPECT_EQ(breaks[0].back, seen ? kRestartAt : SIZE_MAX);
    EXPECT_EQ(breaks[0].backNanos != 0, seen);
    const loopback::Result r = ramp.classify();
    EXPECT_EQ(r.latency, int64_t(kLatency));
    EXPECT_EQ(r.silent, c.silent) << r.lostText();
    // Where the procedure saw its IO come back, it knows the counter it
    // played there: the ramp back late skipped it and those after it, and
    // the ones whose places lie inside the break's round trip (a latency's
    // worth, before the silence counted lost) are missing.
    const uint64_t missing = seen && c.silent ? kLatency : 0;
    EXPECT_EQ(r.missing, missing) << r.lostText();
    EXPECT_EQ(r.lost(), c.silent + missing) << r.lostText();
    EXPECT_EQ(r.pass(), c.silent == 0) << r.failure();
    EXPECT_EQ(r.timelines, 2u);
    if (c.silent) {
        // Lost from a round trip past the return on.
        const size_t back = seen                                 ? kRestartAt
                            : c.cause == ProcReturnRow::Relayout ? kDeclaredAt + kRelayoutStop
                                                                 : kDeclaredAt;
        EXPECT_EQ(r.firstLost, int64_t(std::max(back, kStopAt) + 2 * kLatency));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ProcedureReturn,
    ::testing::Values(
        // The ramp back a cycle after the IO: the silence is the break's.
        ProcReturnRow{"StopAndStartBackInTime", ProcReturnRow::StopAndStart, 105 * 256, 0},
        ProcReturnRow{"BuffersRebuiltBackInTime", ProcReturnRow::BuffersRebuilt, 106 * 256, 0},
        ProcReturnRow{"RelayoutSeenBackInTime", ProcReturnRow::RelayoutSeen, 105 * 256, 0},
        ProcReturnRow{"RelayoutBackInTime", ProcReturnRow::Relayout, 108 * 256, 0},
        // The ramp back long after the IO: lost from a round trip past the
        // IO's return.
        ProcReturnRow{"StopAndStartBackLate", ProcReturnRow::StopAndStart, 140 * 256,
                      140 * 256 - (104 * 256 + 1024)},
        ProcReturnRow{"BuffersRebuiltBackLate", ProcReturnRow::BuffersRebuilt, 140 * 256,
                      140 * 256 - (104 * 256 + 1024)},
        ProcReturnRow{"RelayoutSeenBackLate", ProcReturnRow::RelayoutSeen, 140 * 256,
                      140 * 256 - (104 * 256 + 1024)},
        ProcReturnRow{"RelayoutBackLate", ProcReturnRow::Relayout, 140 * 256,
                      140 * 256 - (108 * 256 + 1024)},
        // No return seen and no stop given: the declaration is the return.
        ProcReturnRow{"NothingSeenBackLate", ProcReturnRow::NothingSeen, 140 * 256,
                      140 * 256 - (102 * 256 + 1024)}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the device road sees its IO stop, the break's silence begins no
// earlier than a round trip before that stop: a 200-frame dropout between
// the declaration and the stop is lost, not taken for the break. The
// procedure gives the stop where it sees its IO come back (its time stamps
// going back, its buffers rebuilt, or the call after markBack: the
// recording stood there when the IO's last cycle ended); across a relayout,
// which its cycles go on through, the caller gives the request's return.
struct ProcStopRow {
    const char* name;
    enum Cause { StopAndStart, BuffersRebuilt, MarkedBack, Relayout } cause;
    bool dropout;
};

class ProcedureStop : public ::testing::TestWithParam<ProcStopRow> {};

TEST_P(ProcedureStop, ADropoutBetweenTheDeclarationAndTheStopIsLost) {
    constexpr size_t kCycle = 256, kLatency = 512, kEnd = 160 * kCycle;
    constexpr size_t kDeclaredAt = 80 * kCycle, kStopAt = 100 * kCycle;
    constexpr size_t kDropoutAt = 84 * kCycle + 50, kDropout = 200;
    const ProcStopRow c = GetParam();
    const bool relayout = c.cause == ProcStopRow::Relayout;
    RampProc ramp;
    std::vector<float> in, out;
    size_t pos = 0;
    while (pos < kEnd) {
        const bool restarted = pos >= kStopAt;
        const size_t frames =
            c.cause == ProcStopRow::BuffersRebuilt && restarted ? 2 * kCycle : kCycle;
        if (pos == kDeclaredAt) ramp.markBreak(relayout ? 40 * kCycle : 0);
        if (pos == kStopAt && c.cause == ProcStopRow::MarkedBack) ramp.markBack();
        if (pos == kStopAt && relayout) ramp.breaks.back().stop = kStopAt; // the request's return
        // What comes back: the ramp the procedure played a latency ago.
        // The IO's stop loses what was on its way (a latency of silence
        // after it); the dropout loses 200 frames of a running stream.
        in.assign(frames * 2, 0.0f);
        for (size_t f = 0; f < frames; ++f) {
            const size_t at = pos + f;
            const bool quiet = (at >= kStopAt && at < kStopAt + kLatency) ||
                               (c.dropout && at >= kDropoutAt && at < kDropoutAt + kDropout);
            if (at >= kLatency && !quiet)
                for (uint32_t ch = 0; ch < 2; ++ch)
                    in[f * 2 + ch] = RampProc::ringToFloat(
                        int32_t(uint32_t(RampProc::rampValue(at - kLatency, ch)) << 8));
        }
        AudioTimeStamp now{}, inTime{}, outTime{};
        const bool goesBack = c.cause == ProcStopRow::StopAndStart && restarted;
        inTime.mSampleTime = double(goesBack ? pos - kStopAt : pos);
        now.mSampleTime = inTime.mSampleTime + double(frames);
        outTime.mSampleTime = now.mSampleTime + double(frames);
        out.assign(frames * 2, 0.0f);
        AudioBufferList inList{}, outList{};
        inList.mNumberBuffers = outList.mNumberBuffers = 1;
        inList.mBuffers[0] = {2, uint32_t(in.size() * 4), in.data()};
        outList.mBuffers[0] = {2, uint32_t(out.size() * 4), out.data()};
        ASSERT_EQ(RampProc::proc(0, &now, &inList, &inTime, &outList, &outTime, &ramp), 0);
        pos += frames;
    }
    const std::vector<loopback::Options::Break> breaks = ramp.declaredBreaks();
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_EQ(breaks[0].stop, kStopAt);
    EXPECT_EQ(breaks[0].back, relayout ? SIZE_MAX : kStopAt);
    const loopback::Result r = ramp.classify();
    EXPECT_EQ(r.latency, int64_t(kLatency));
    EXPECT_EQ(r.silent, c.dropout ? kDropout : 0u) << r.lostText();
    EXPECT_EQ(r.lost(), r.silent) << r.lostText();
    EXPECT_EQ(r.pass(), !c.dropout) << r.failure();
    if (c.dropout) {
        EXPECT_EQ(r.firstLost, int64_t(kDropoutAt));
    }
    if (c.dropout && !relayout) {
        // Without the stop the dropout passed as the break (what followed
        // it taken for audio on its way when the IO stopped).
        loopback::Options o;
        o.breaks = breaks;
        o.breaks[0].stop = SIZE_MAX;
        o.firstPlayed = 0;
        const loopback::Result before =
            loopback::classify(loopback::floatRampCounters(ramp.recorded, 2), o);
        EXPECT_TRUE(before.pass()) << before.failure();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ProcedureStop,
    ::testing::Values(ProcStopRow{"StopAndStart", ProcStopRow::StopAndStart, false},
                      ProcStopRow{"StopAndStartDropout", ProcStopRow::StopAndStart, true},
                      ProcStopRow{"BuffersRebuilt", ProcStopRow::BuffersRebuilt, false},
                      ProcStopRow{"BuffersRebuiltDropout", ProcStopRow::BuffersRebuilt, true},
                      ProcStopRow{"MarkedBack", ProcStopRow::MarkedBack, false},
                      ProcStopRow{"MarkedBackDropout", ProcStopRow::MarkedBack, true},
                      ProcStopRow{"Relayout", ProcStopRow::Relayout, false},
                      ProcStopRow{"RelayoutDropout", ProcStopRow::Relayout, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first timeline: it begins at the counter the client played first (a
// recording whose first frames of the ramp never came back lacks them, each
// missing, whatever came before it), and a round trip is far less than a lap
// of the client ring (a whole run whole laps behind its place is late by
// those laps; ahead of it, early). 300,000 frames, the first signal at
// `signalAt` carrying `firstCounter`, silence (or something else) before.
struct FirstTimelineRow {
    const char* name;
    size_t signalAt;
    uint64_t firstCounter;
    bool otherBefore; // something neither silent nor the ramp before the signal
    bool firstKnown;  // the counter the client played first is given (0)
    int64_t latency;  // the first timeline's, less whole laps
    uint64_t missing, late, early;
};

class LoopbackFirstTimeline : public ::testing::TestWithParam<FirstTimelineRow> {};

TEST_P(LoopbackFirstTimeline, BeginsAtTheFirstCounterPlayedWithinALap) {
    constexpr size_t kFrames = 300000, kLatency = 100;
    const FirstTimelineRow c = GetParam();
    std::vector<int64_t> heard(kFrames, loopback::kSilent);
    if (c.otherBefore)
        std::fill(heard.begin() + kLatency, heard.begin() + c.signalAt, loopback::kOther);
    for (size_t i = c.signalAt; i < kFrames; ++i)
        heard[i] = int64_t(c.firstCounter + (i - c.signalAt));
    loopback::Options o;
    o.expectedFrames = kFrames;
    if (c.firstKnown) o.firstPlayed = 0;
    const loopback::Result r = loopback::classify(heard, o);
    const uint64_t lost = c.missing + c.late + c.early;
    EXPECT_TRUE(r.heard);
    EXPECT_EQ(r.latency, c.latency);
    EXPECT_EQ(r.missing, c.missing) << r.lostText();
    EXPECT_EQ(r.late, c.late) << r.lostText();
    EXPECT_EQ(r.early, c.early) << r.lostText();
    EXPECT_EQ(r.lost(), lost) << r.lostText();
    EXPECT_EQ(r.pass(), lost == 0) << r.failure();
    EXPECT_EQ(r.matched + r.lost(), r.counted);
    EXPECT_EQ(r.firstLost, lost ? int64_t(c.signalAt) : -1);
    if (c.late) {
        EXPECT_EQ(r.maxLateLaps, (c.signalAt - kLatency) / loopback::kRingLapFrames);
    }
    if (c.early) {
        EXPECT_EQ(r.maxEarlyLaps, c.firstCounter / loopback::kRingLapFrames);
    }
    if (!c.firstKnown) return;
    // The device road's procedure plays the ramp from 0: its own
    // recording gives the same.
    RampProc ramp;
    ramp.recorded.assign(kFrames * 2, 0.0f);
    for (size_t i = c.signalAt; i < kFrames; ++i)
        for (uint32_t ch = 0; ch < 2; ++ch)
            ramp.recorded[i * 2 + ch] = RampProc::ringToFloat(
                int32_t(uint32_t(RampProc::rampValue(c.firstCounter + (i - c.signalAt), ch)) << 8));
    for (size_t i = kLatency; c.otherBefore && i < c.signalAt; ++i)
        ramp.recorded[i * 2] = 0.5f;
    ramp.expectedFrames = kFrames;
    const loopback::Result own = ramp.classify();
    EXPECT_EQ(own.missing, c.missing) << own.lostText();
    EXPECT_EQ(own.lost(), lost) << own.lostText();
}

constexpr uint64_t kLap = loopback::kRingLapFrames;
INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackFirstTimeline,
    ::testing::Values(
        FirstTimelineRow{"BeginsAtTheFirstCounter", 100, 0, false, true, 100, 0, 0, 0},
        FirstTimelineRow{"ALongSilenceBeforeTheFirstCounter", 5100, 0, false, true, 5100, 0, 0, 0},
        // The first 5,000 counters played never came back: the ramp
        // begins at 5,000, after silence or after something else.
        FirstTimelineRow{"TheFirstCountersNeverCameBack", 5100, 5000, false, true, 100, 5000, 0, 0},
        FirstTimelineRow{"SomethingElseInPlaceOfTheFirstCounters", 5100, 5000, true, true, 100,
                         5000, 0, 0},
        // Not known where the client began: a later start is its own.
        FirstTimelineRow{"AFirstCounterNotKnown", 5100, 5000, false, false, 100, 0, 0, 0},
        // The whole run a lap (three laps) behind its place.
        FirstTimelineRow{"TheWholeRunALapLate", 100 + kLap, 0, false, true, 100, 0,
                         300000 - 100 - kLap, 0},
        FirstTimelineRow{"TheWholeRunThreeLapsLate", 100 + 3 * kLap, 0, false, true, 100, 0,
                         300000 - 100 - 3 * kLap, 0},
        // The whole run a lap ahead of its place (its first counter not
        // given: only the lap tells).
        FirstTimelineRow{"TheWholeRunALapEarly", 100, kLap, false, false, 100, 0, 0, 300000 - 100}),
    [](const auto& info) { return std::string(info.param.name); });

// The first timeline begins before the counter the client played first:
// the ring gave back what it held before the client's first write (counters
// the client never played). Each such frame is differing; the ramp from the
// first played counter on matches. On the counter's circle as well: 1,000
// frames before a first counter of 0.
TEST(LoopbackFirstTimeline, CountersBeforeTheFirstPlayedAreDiffering) {
    constexpr size_t kFrames = 300000, kLatency = 100, kStale = 1000;
    for (const int64_t firstPlayed : {int64_t(kStale), int64_t(0)}) {
        SCOPED_TRACE(firstPlayed);
        std::vector<int64_t> heard(kFrames, loopback::kSilent);
        for (size_t i = kLatency; i < kFrames; ++i)
            heard[i] = int64_t(uint64_t(firstPlayed) - kStale + (i - kLatency)) &
                       int64_t(loopback::kCounterMask);
        loopback::Options o;
        o.expectedFrames = kFrames;
        o.firstPlayed = firstPlayed;
        const loopback::Result r = loopback::classify(heard, o);
        EXPECT_FALSE(r.pass());
        EXPECT_EQ(r.differing, kStale) << r.lostText();
        EXPECT_EQ(r.lost(), kStale) << r.lostText();
        EXPECT_EQ(r.matched, kFrames - kLatency - kStale);
        EXPECT_EQ(r.matched + r.lost(), r.counted);
        EXPECT_EQ(r.firstLost, int64_t(kLatency));
        // The same recording from the first played counter on passes.
        std::fill(heard.begin() + kLatency, heard.begin() + kLatency + kStale, loopback::kSilent);
        const loopback::Result from = loopback::classify(heard, o);
        EXPECT_TRUE(from.pass()) << from.failure();
        EXPECT_EQ(from.matched, kFrames - kLatency - kStale);
    }
}

// Two restarts the IO came back from: the run asked for the frames from the
// last return to its stop. An earlier return's span to the stop holds the
// later stop as well (5,000 frames of it no cycle could read): it asks for
// more than the run could record, and is not what the recording must hold.
TEST(LoopbackRunEnd, TheLastReturnGivesWhatTheRunAskedFor) {
    constexpr size_t kFrames = 100000;
    std::vector<int64_t> heard(kFrames, loopback::kSilent);
    for (size_t i = 100; i < 30000; ++i)
        heard[i] = int64_t(i - 100);
    for (size_t i = 30100; i < 60000; ++i)
        heard[i] = int64_t(i - 200);
    for (size_t i = 60100; i < kFrames; ++i)
        heard[i] = int64_t(i - 300);
    for (const size_t lastAsks : {size_t(40000), size_t(40001)}) {
        SCOPED_TRACE(lastAsks);
        loopback::Options o;
        o.firstPlayed = 0;
        o.breaks.push_back({30000, 29900, 30000, 70000 + 5000});
        o.breaks.push_back({60000, 59800, 60000, lastAsks});
        const loopback::Result r = loopback::classify(heard, o);
        EXPECT_EQ(r.timelines, 3u);
        EXPECT_EQ(r.missing, lastAsks - 40000) << r.lostText();
        EXPECT_EQ(r.lost(), r.missing) << r.lostText();
    }
}

namespace {

// One cycle of the procedure without time stamps: a cycle of silence in,
// the ramp out.
void rampCycle(RampProc& ramp, uint32_t frames) {
    std::vector<float> in(frames * 2, 0.0f), out(frames * 2, 0.0f);
    AudioBufferList inList{}, outList{};
    inList.mNumberBuffers = outList.mNumberBuffers = 1;
    inList.mBuffers[0] = {2, frames * 2 * 4, in.data()};
    outList.mBuffers[0] = {2, frames * 2 * 4, out.data()};
    RampProc::proc(0, nullptr, &inList, nullptr, &outList, nullptr, &ramp);
}

} // namespace

// A burst of changes declared at once: the IO comes back after the first,
// plays a cycle, and the second change stops it again before that cycle
// came back. Each return gives the counter its first call played; the audio
// after the burst begins at the second's (the cycle between the returns
// went with the second stop), and the run loses nothing.
TEST(LoopbackRestart, ACycleBetweenABurstsReturnsCutByTheNextStopIsNotLost) {
    constexpr uint32_t kCycle = 256;
    constexpr size_t kLatency = 400; // a round trip past a cycle
    RampProc ramp;
    auto call = [&] { rampCycle(ramp, kCycle); };
    for (int k = 0; k < 100; ++k)
        call();
    ramp.markBreak();
    ramp.markBreak();
    const size_t stop = size_t(ramp.framesRecorded.load());
    ramp.markBack();
    call(); // the first return: a cycle, cut by the second stop
    ramp.markBack();
    const uint64_t first = ramp.framesPlayed.load();
    const size_t back = size_t(ramp.framesRecorded.load());
    call();
    const std::vector<loopback::Options::Break> withReturns = ramp.declaredBreaks();
    ASSERT_EQ(withReturns.size(), 2u);
    EXPECT_TRUE(withReturns[0].exactFirst);
    EXPECT_TRUE(withReturns[1].exactFirst);
    EXPECT_EQ(withReturns[1].firstCounter, first);
    const size_t resumeAt = back + kLatency;
    std::vector<int64_t> heard(back + 20000, loopback::kSilent);
    for (size_t i = kLatency; i < stop; ++i)
        heard[i] = int64_t(i - kLatency);
    for (size_t i = resumeAt; i < heard.size(); ++i)
        heard[i] = int64_t(first + (i - resumeAt));
    loopback::Options o;
    o.breaks = withReturns;
    o.firstPlayed = 0;
    const loopback::Result r = loopback::classify(heard, o);
    EXPECT_EQ(r.lost(), 0u) << r.lostText();
    EXPECT_TRUE(r.pass()) << r.failure();
}

// Through the procedure's own bookkeeping: a break its road marks as one
// the IO did not come back from ends where the run stopped the IO
// (markStop). An IO that went on recording silence from the break to the
// stop lost it up to a round trip before the stop; one that stopped at the
// break (no call after it) lost nothing, and neither did one whose silence
// began at the stop.
TEST(LoopbackIOEnded, TheRunsStopIsWhereTheIOEnded) {
    constexpr uint32_t kCycle = 256;
    constexpr size_t kLatency = 512; // the recorded ramp, two cycles late
    enum Case { SilentToTheStop, StoppedAtTheBreak, SilentFromTheStop };
    for (const Case c : {SilentToTheStop, StoppedAtTheBreak, SilentFromTheStop}) {
        SCOPED_TRACE(int(c));
        RampProc ramp;
        for (int k = 0; k < 100; ++k)
            rampCycle(ramp, kCycle);
        ramp.markBreak();
        const size_t declared = size_t(ramp.framesRecorded.load());
        if (c != StoppedAtTheBreak)
            for (int k = 0; k < 100; ++k)
                rampCycle(ramp, kCycle);
        ramp.markStop(48000, kCycle, kLatency, StopClock::Stepped);
        const size_t stop = size_t(ramp.framesRecorded.load());
        EXPECT_EQ(ramp.stopFrame, stop);
        ramp.breaks.back().ioEnded = true; // the road saw no restart after it
        // What came back: the ramp, quiet from the break on (or from a
        // cycle before the stop).
        const size_t quietFrom = c == SilentFromTheStop ? stop - kCycle : declared;
        for (size_t i = kLatency; i < quietFrom; ++i)
            for (uint32_t ch = 0; ch < 2; ++ch)
                ramp.recorded[i * 2 + ch] = RampProc::ringToFloat(
                    int32_t(uint32_t(RampProc::rampValue(i - kLatency, ch)) << 8));
        const loopback::Result r = ramp.classify();
        const uint64_t silent = c == SilentToTheStop ? uint64_t(stop - 2 * kLatency - declared) : 0;
        EXPECT_EQ(r.silent, silent) << r.lostText();
        EXPECT_EQ(r.lost(), silent) << r.lostText();
        EXPECT_EQ(r.pass(), silent == 0) << r.failure();
    }
}

// A burst of three changes declared at once, through the procedure's own
// bookkeeping: each restarted IO's first call gives the counter it plays,
// and the classifier takes the return the audio after a silence begins at.
// Between returns the IO plays 8 cycles (what it played comes back before
// the next stop) or one (the next change stops it first: the audio after
// the burst begins at a later return). A timeline that begins 150 counters
// past its return's first counter skipped them, each missing, after any
// return of the burst.
struct BurstRow {
    const char* name;
    int between;   // cycles the IO plays after each of the first two returns
    int skipAfter; // the return (1..3) after which the ramp skips (0: none)
    uint64_t missing;
    uint32_t timelines;
};

class LoopbackBurst : public ::testing::TestWithParam<BurstRow> {};

TEST_P(LoopbackBurst, EachBreakOfABurstKeepsItsExactFirstCounter) {
    constexpr uint32_t kCycle = 256;
    constexpr size_t kLatency = 400; // a round trip past a cycle
    constexpr uint64_t kSkip = 150;
    const BurstRow c = GetParam();
    RampProc ramp;
    auto call = [&] { rampCycle(ramp, kCycle); };
    for (int k = 0; k < 100; ++k)
        call();
    for (int k = 0; k < 3; ++k)
        ramp.markBreak();
    const size_t declared = size_t(ramp.framesRecorded.load());
    std::vector<size_t> backs;
    std::vector<uint64_t> firsts;
    for (int k = 0; k < 3; ++k) {
        ramp.markBack();
        backs.push_back(size_t(ramp.framesRecorded.load()));
        firsts.push_back(ramp.framesPlayed.load());
        for (int n = 0; n < (k < 2 ? c.between : 40); ++n)
            call();
    }
    const std::vector<loopback::Options::Break> withReturns = ramp.declaredBreaks();
    ASSERT_EQ(withReturns.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(withReturns[k].exactFirst) << k;
        EXPECT_EQ(withReturns[k].back, backs[k]) << k;
        EXPECT_EQ(withReturns[k].firstCounter, firsts[k]) << k;
    }
    // What came back: the ramp up to the burst's first stop, then after
    // each return (a latency after it, while that IO still ran) the ramp
    // from its first counter, or 150 past it.
    const size_t total = size_t(ramp.framesRecorded.load());
    std::vector<int64_t> heard(total, loopback::kSilent);
    for (size_t i = kLatency; i < declared; ++i)
        heard[i] = int64_t(i - kLatency);
    for (size_t k = 0; k < 3; ++k) {
        const size_t end = k < 2 ? backs[k + 1] : total;
        const uint64_t skip = c.skipAfter == int(k + 1) ? kSkip : 0;
        for (size_t i = backs[k] + kLatency; i < end; ++i)
            heard[i] = int64_t(firsts[k] + skip + (i - backs[k] - kLatency));
    }
    loopback::Options o;
    o.breaks = withReturns;
    o.firstPlayed = 0;
    const loopback::Result r = loopback::classify(heard, o);
    EXPECT_EQ(r.timelines, c.timelines);
    EXPECT_EQ(r.missing, c.missing) << r.lostText();
    EXPECT_EQ(r.lost(), c.missing) << r.lostText();
    EXPECT_EQ(r.pass(), c.missing == 0) << r.failure();
    if (c.missing) {
        EXPECT_EQ(r.firstLost, int64_t(backs[size_t(c.skipAfter - 1)] + kLatency));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackBurst,
    ::testing::Values(BurstRow{"EachReturnHeard", 8, 0, 0, 4},
                      BurstRow{"SkipAfterTheFirstReturn", 8, 1, 150, 4},
                      BurstRow{"SkipAfterTheMiddleReturn", 8, 2, 150, 4},
                      BurstRow{"SkipAfterTheLastReturn", 8, 3, 150, 4},
                      // The first two returns' cycles go with the next stops:
                      // one silence, lasting a round trip past the last return.
                      BurstRow{"TheFirstReturnsCutByTheNextStops", 1, 0, 0, 2},
                      BurstRow{"TheFirstReturnsCutSkipAfterTheLast", 1, 3, 150, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A restart whose first counter only the procedure knows exactly: the IO
// goes on playing after the break is declared until its stop, so the counter
// then is only a bound. The restarted IO's first call (after markBack) gives
// the counter it plays, and the timeline after the break must begin there:
// one that begins 150 counters past it lost them, each missing.
TEST(LoopbackRestart, TheRestartedIOsFirstCallGivesTheCounterItPlays) {
    constexpr uint32_t kCycle = 256;
    constexpr size_t kLatency = 100;
    RampProc ramp;
    auto call = [&] { rampCycle(ramp, kCycle); };
    for (int k = 0; k < 100; ++k)
        call();
    ramp.markBreak(); // the IO plays on three cycles to its stop
    const uint64_t declared = ramp.breaks.back().firstCounter;
    for (int k = 0; k < 3; ++k)
        call();
    const uint64_t first = ramp.framesPlayed.load();
    const size_t back = size_t(ramp.framesRecorded.load());
    ramp.markBack();
    call();
    const std::vector<loopback::Options::Break> withReturns = ramp.declaredBreaks();
    ASSERT_EQ(withReturns.size(), 1u);
    const loopback::Options::Break b = withReturns.back();
    EXPECT_EQ(declared, 100u * kCycle);
    EXPECT_EQ(b.firstCounter, first);
    EXPECT_TRUE(b.exactFirst);
    EXPECT_EQ(b.back, back);

    // What came back: the ramp up to the stop (the last round trip of it
    // was on its way and went with the stop), a round trip of silence after
    // the IO came back, then the ramp from `first` plus `skip`.
    for (const uint64_t skip : {uint64_t(0), uint64_t(150)}) {
        SCOPED_TRACE(skip);
        const size_t resumeAt = back + kLatency;
        std::vector<int64_t> heard(back + 20000, loopback::kSilent);
        for (size_t i = kLatency; i < back; ++i)
            heard[i] = int64_t(i - kLatency);
        for (size_t i = resumeAt; i < heard.size(); ++i)
            heard[i] = int64_t(first + skip + (i - resumeAt));
        loopback::Options o;
        o.breaks = withReturns;
        o.firstPlayed = 0;
        const loopback::Result r = loopback::classify(heard, o);
        EXPECT_EQ(r.timelines, 2u);
        EXPECT_EQ(r.missing, skip) << r.lostText();
        EXPECT_EQ(r.lost(), skip) << r.lostText();
        EXPECT_EQ(r.pass(), skip == 0) << r.failure();
    }
}

// What a run asked for, on the clock its stop is read on: a second at
// 48 kHz (256-frame cycles, an input latency of 206 frames) asks for the
// span less the input latency and two cycles, on either clock: on the
// machine's stepped clock nothing holds a cycle back without holding the
// machine, and on the real clock the stop waits for the IO to reach it
// (RealClockStop). An IO that stopped 100 or 115 ms early lacks every frame
// of that time past the input latency and two cycles: missing.
struct AskedRow {
    const char* name;
    size_t recorded; // frames of the ramp recorded, 100 frames late
    size_t asked;
    uint64_t missing;
};

class LoopbackAsked : public ::testing::TestWithParam<AskedRow> {};

TEST_P(LoopbackAsked, TheSpanLessWhatIsOnItsWay) {
    constexpr size_t kLatency = 100;
    constexpr uint64_t kFirst = 5000000000ull;
    const AskedRow c = GetParam();
    loopback::Options o;
    o.expectedFrames = loopback::framesAsked(kFirst, kFirst + 1000000000ull, 48000, 256, 206);
    EXPECT_EQ(o.expectedFrames, c.asked);
    EXPECT_EQ(loopback::framesOnTheirWayInTheRing(256) + 206, 48000 - c.asked);
    std::vector<int64_t> heard(c.recorded, loopback::kSilent);
    for (size_t i = kLatency; i < c.recorded; ++i)
        heard[i] = int64_t(i - kLatency);
    const loopback::Result r = loopback::classify(heard, o);
    EXPECT_EQ(r.asked, c.asked);
    EXPECT_EQ(r.missing, c.missing) << r.lostText();
    EXPECT_EQ(r.lost(), c.missing) << r.lostText();
    EXPECT_EQ(r.pass(), c.missing == 0) << r.failure();
    if (c.missing) {
        EXPECT_EQ(r.firstLost, int64_t(c.recorded));
        EXPECT_NE(r.failure().find(std::to_string(c.missing) + " missing"), std::string::npos)
            << r.failure();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackAsked,
    ::testing::Values(
        // The IO ran to the stop: every frame but those on their way.
        AskedRow{"IOToTheStop", 47282, 47282, 0}, AskedRow{"IOOneFrameShort", 47281, 47282, 1},
        // The audit's row: 1 s, the IO stopped 115 ms (5,520 frames) early:
        // all of them missing but the input latency and two cycles.
        AskedRow{"IOStopped115msEarly", 48000 - 5520, 47282, 47282 - (48000 - 5520)},
        // One that stopped a tenth of a second early passed while the
        // stepped clock left out that tenth: 4,082 frames missing.
        AskedRow{"IOStoppedATenthEarly", 48000 - 4800, 47282, 47282 - (48000 - 4800)},
        // What the real clock let pass while it left out a tenth of a
        // second: now 4,800 frames missing.
        AskedRow{"IOToTheStopLessATenth", 42482, 47282, 4800}),
    [](const auto& info) { return std::string(info.param.name); });

// The real clock's stop, where a loaded host may hold the IO's last cycles
// back: it waits (wall time, bounded) for the recording to reach what the
// run asked for, the machine running on. An IO held back 115 ms whose
// cycles go on reaches it; one that stopped 115 ms early does not within
// the bound, and the frames it lacks are missing. The paced clock does not
// wait.
struct RealStopRow {
    const char* name;
    StopClock clock;
    uint32_t framesPerRun; // frames a millisecond of the machine's run records
    // The wait's bound: one that reaches the stop ends the wait there, so a
    // long bound keeps a loaded host's preemption out of the row.
    uint64_t boundNanos;
    bool reaches;
    bool waits;
};

class RealClockStop : public ::testing::TestWithParam<RealStopRow> {};

TEST_P(RealClockStop, TheStopWaitsForTheIOToReachIt) {
    const RealStopRow c = GetParam();
    RampProc ramp;
    ramp.reachStopBoundNanos = c.boundNanos;
    ramp.firstCallNanos = hx::clock::nowNanos() - 1000000000ull;
    ramp.framesRecorded = 48000 - 5520; // the IO 115 ms behind
    uint64_t runs = 0;
    ramp.markStop(48000, 256, 206, c.clock, [&](uint64_t micros) {
        EXPECT_EQ(micros, 1000u);
        ++runs;
        ramp.framesRecorded += c.framesPerRun;
    });
    const size_t recorded = size_t(ramp.framesRecorded.load());
    // At least the second that passed, less the input latency and two
    // cycles, on either clock.
    ASSERT_GE(ramp.expectedFrames, 48000u - 206 - 512);
    EXPECT_EQ(runs > 0, c.waits);
    EXPECT_EQ(recorded >= ramp.expectedFrames, c.reaches) << recorded;
    if (c.waits && !c.reaches) {
        EXPECT_GE(ramp.reachStopWaitedNanos, ramp.reachStopBoundNanos);
    }
    // The recording as the ramp came back, 100 frames late: what it lacks
    // of the asked frames is missing, every frame of the 115 ms past those
    // on their way.
    std::vector<int64_t> heard(recorded, loopback::kSilent);
    for (size_t i = 100; i < recorded; ++i)
        heard[i] = int64_t(i - 100);
    loopback::Options o;
    o.expectedFrames = ramp.expectedFrames;
    const loopback::Result r = loopback::classify(heard, o);
    if (c.reaches) {
        EXPECT_TRUE(r.pass()) << r.failure();
    } else {
        EXPECT_GE(r.missing, uint64_t(47282 - (48000 - 5520))) << r.lostText();
        EXPECT_EQ(r.missing, ramp.expectedFrames - recorded) << r.lostText();
        EXPECT_FALSE(r.pass());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RealClockStop,
                         ::testing::Values(RealStopRow{"RealIOHeldBack115msCatchesUp",
                                                       StopClock::Real, 256, 60000000000ull, true,
                                                       true},
                                           RealStopRow{"RealIOStopped115msEarly", StopClock::Real,
                                                       0, 50000000, false, true},
                                           RealStopRow{"PacedStopDoesNotWait", StopClock::Stepped,
                                                       256, 60000000000ull, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The procedure knows the span its calls covered: at the stop, the frames
// of that span less those still on their way; none once the run declared a
// break (it stopped its IO on purpose).
TEST(LoopbackRunEnd, TheProcedureAsksForTheSpanItsCallsCovered) {
    RampProc ramp;
    ramp.markStop(48000, 256, 206, StopClock::Stepped);
    EXPECT_EQ(ramp.expectedFrames, 0u) << "no call yet";
    ramp.firstCallNanos = hx::clock::nowNanos() - 1000000000ull;
    ramp.markStop(48000, 256, 206, StopClock::Stepped);
    // At least the second that passed, less the input latency and two
    // cycles, on either clock (the real clock's stop waits for the IO).
    EXPECT_GE(ramp.expectedFrames, 48000u - 206 - 512);
    ramp.markBreak();
    ramp.markStop(48000, 256, 206, StopClock::Stepped);
    EXPECT_EQ(ramp.expectedFrames, 0u);
}

constexpr int64_t kLapFrames = int64_t(hx::sim::loopback::kRingLapFrames);
INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackCheck,
    ::testing::Values(
        LoopbackRow{"InStep", LoopbackRow::Back, 0, nullptr, 0, true},
        LoopbackRow{"SilenceBeforeTheFirstCycle", LoopbackRow::SilenceFirst, 0, nullptr, 0, true},
        LoopbackRow{"OneSilentFrame", LoopbackRow::Silence, 0, &loopback::Result::silent, 1, false},
        LoopbackRow{"OneLapLate", LoopbackRow::Back, kLapFrames, &loopback::Result::late, 1, false},
        LoopbackRow{"ThreeLapsLate", LoopbackRow::Back, 3 * kLapFrames, &loopback::Result::late, 1,
                    false},
        LoopbackRow{"OneLapEarly", LoopbackRow::Back, -kLapFrames, &loopback::Result::early, 1,
                    false},
        LoopbackRow{"TwoLapsEarly", LoopbackRow::Back, -2 * kLapFrames, &loopback::Result::early, 1,
                    false},
        LoopbackRow{"OneFrameOff", LoopbackRow::Back, 1, &loopback::Result::differing, 1, false},
        LoopbackRow{"ALapLessOne", LoopbackRow::Back, kLapFrames - 1, &loopback::Result::differing,
                    1, false},
        LoopbackRow{"NoCycleReadAFrame", LoopbackRow::Missing, 0, &loopback::Result::missing, 1,
                    false},
        LoopbackRow{"RestartGoesOn", LoopbackRow::Restart, 0, nullptr, 0, true},
        LoopbackRow{"RestartWithWhatWasOnItsWay", LoopbackRow::RestartWithTail, 0, nullptr, 0,
                    true},
        LoopbackRow{"RestartReplaysOlderAudio", LoopbackRow::Replay, 0,
                    &loopback::Result::differing, 10000, false},
        LoopbackRow{"TailFramesOutOfOrder", LoopbackRow::TailOutOfOrder, 0,
                    &loopback::Result::differing, 150, false},
        LoopbackRow{"RestartSkipsPlayedFrames", LoopbackRow::RestartSkips, 0,
                    &loopback::Result::missing, 150, false},
        LoopbackRow{"ABreakNoSilenceFollowedLapses", LoopbackRow::BreakLapses, 0,
                    &loopback::Result::silent, 500, false}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// A clock that stands where the test puts it.
struct StandingClock : hx::clock::Source {
    uint64_t at = 1000000000ull;
    uint64_t nowNanos() override { return at; }
    bool waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, uint64_t) override {
        return false;
    }
    void sleepUntil(uint64_t) override {}
};

struct StandingClockGuard {
    StandingClock clock;
    StandingClockGuard() { hx::clock::setSource(&clock); }
    ~StandingClockGuard() { hx::clock::setSource(nullptr); }
};

// The procedure's IO reads `cycles` cycles of 256 frames and stops reading;
// the run's clock then stands where it asked for 200 (the span less the
// input latency and two cycles on their way). A change declared there is
// placed at the recording's end (the frames recorded), and no return comes:
// the frames of the cycles no one read before it are missing, with the
// declaration as without it. An IO that read all 200 loses nothing.
TEST(LoopbackDeclaredLate, AChangeDeclaredAfterTheIOStoppedReadingHidesTheFramesItNeverRead) {
    constexpr uint32_t kFrames = 256, kRate = 48000, kLatency = 206;
    constexpr size_t kAsked = 200 * kFrames;
    // framesAsked: the span's frames less the latency and two cycles.
    constexpr uint64_t kSpanNanos = (kAsked + kLatency + 2 * kFrames) * 1000000000ull / kRate;
    static_assert((kAsked + kLatency + 2 * kFrames) * 1000000000ull % kRate == 0);
    struct Row {
        int cycles;
        bool declare;
        uint64_t missing;
    };
    for (const Row row :
         {Row{40, false, kAsked - 40 * kFrames}, Row{40, true, kAsked - 40 * kFrames},
          Row{200, true, 0}, Row{200, false, 0}}) {
        SCOPED_TRACE(std::to_string(row.cycles) + (row.declare ? " cycles, declared" : " cycles"));
        StandingClockGuard standing;
        RampProc ramp;
        std::vector<float> in(kFrames * 2, 0.0f), out(kFrames * 2, 0.0f);
        for (int cycle = 0; cycle < row.cycles; ++cycle) {
            for (size_t f = 0; f < kFrames; ++f) {
                const size_t at = size_t(cycle) * kFrames + f;
                for (uint32_t ch = 0; ch < 2; ++ch)
                    in[f * 2 + ch] =
                        at < 512 ? 0.0f
                                 : RampProc::ringToFloat(
                                       int32_t(uint32_t(RampProc::rampValue(at - 512, ch)) << 8));
            }
            AudioBufferList inList{}, outList{};
            inList.mNumberBuffers = outList.mNumberBuffers = 1;
            inList.mBuffers[0] = {2, kFrames * 2 * 4, in.data()};
            outList.mBuffers[0] = {2, kFrames * 2 * 4, out.data()};
            RampProc::proc(0, nullptr, &inList, nullptr, &outList, nullptr, &ramp);
        }
        ASSERT_EQ(ramp.firstCallNanos.load(), standing.clock.at);
        standing.clock.at += kSpanNanos;
        if (row.declare) ramp.markBreak();
        ramp.markStop(kRate, kFrames, kLatency, StopClock::Stepped);
        if (row.declare) {
            ASSERT_EQ(ramp.breaks.size(), 1u);
            EXPECT_EQ(ramp.breaks[0].frame, size_t(row.cycles) * kFrames);
            EXPECT_EQ(ramp.breaks[0].askedBefore, kAsked);
        } else {
            EXPECT_EQ(ramp.expectedFrames, kAsked);
        }
        const loopback::Result r = ramp.classify();
        EXPECT_TRUE(r.heard);
        EXPECT_EQ(r.missing, row.missing) << r.lostText();
        EXPECT_EQ(r.lost(), row.missing) << r.lostText();
        EXPECT_EQ(r.pass(), row.missing == 0) << r.failure();
        if (row.missing) {
            EXPECT_EQ(r.firstLost, int64_t(row.cycles) * kFrames);
        }
    }
}

} // namespace

namespace {

// The kernel starts a client at its newest input time stamp, and the audio
// thread sees the start at its next poll, up to 5 ms later: by then the
// kernel may have mixed the output ring past where the first buffer would
// go (the read position plus the write-ahead), and the procedure's first
// frames were never heard. The thread's idle polls come every 10 ms and the
// input every 4 ms: a start 10 ms later meets the blocks at another phase.
// At 192 kHz and 64 frames the latency rules' own write-ahead (6.7 ms) lost
// a tenth of the output all along: the 8 ms floor keeps every frame.
TEST(DeviceRoad, AStartAtEitherPhaseOfTheInputBlocksLosesNoFirstFrame) {
    for (const RoadCase c :
         {RoadCase{96000, 64}, RoadCase{96000, 128}, RoadCase{192000, 64}, RoadCase{48000, 64}}) {
        for (const uint64_t phase : {0u, 10000u}) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frameSize) +
                         " frames, started " + std::to_string(phase) + " us later");
            DeviceRoad road(c.rate);
            RampProc ramp;
            ZrOSXDevice* device = nullptr;
            ASSERT_NO_FATAL_FAILURE(playRamp(road, ramp, c, 100000, device, phase));
            const auto result = ramp.classify();
            EXPECT_GT(result.counted, 0u);
            EXPECT_EQ(result.lost(), 0u) << result.failure();
            road.closeDevice();
        }
    }
}

} // namespace
