// The raw client's loopback record of the whole-stack runs, fed recorded
// input buffers with their sample times: it classifies through the one
// loopback check, so a frame whole ring laps early or late, a silent frame
// and a frame no cycle read are each lost in their own class. The run asks
// for six cycles' frames: IO that stops before the last cycle leaves its
// frames missing.
#include "tests/plugins/server/StackLoopback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using servertest::RampLoopback;
namespace loopback = hx::sim::loopback;

constexpr UInt32 kCycle = 512;
constexpr int64_t kLatency = 300;
constexpr int64_t kLap = int64_t(loopback::kRingLapFrames);
// The first cycle's sample time, and so the ramp's counter about where the
// first frame comes back: laps on, so a frame can come back laps late.
constexpr int64_t kBase = 4 * kLap;

struct StackRow {
    const char* name;
    int64_t shift;    // added to the counters of the third cycle
    bool silentCycle; // the third cycle comes back silent
    bool skipCycle;   // no cycle reads the third one's frames
    int64_t cycles;   // cycles read before the IO stopped (the run asked for 6)
    uint64_t loopback::Result::*cls;
};

class StackLoopbackRows : public ::testing::TestWithParam<StackRow> {};

TEST_P(StackLoopbackRows, ClassifiesEachFrameOfACycle) {
    const StackRow row = GetParam();
    RampLoopback heard(kCycle * 8);
    std::vector<uint8_t> buffer(kCycle * RampLoopback::kBytesPerFrame);
    heard.expectFrames(6 * kCycle);
    for (int64_t cycle = 0; cycle < row.cycles; ++cycle) {
        const int64_t t = cycle * kCycle;
        AudioServerPlugInIOCycleInfo info{};
        info.mInputTime.mSampleTime = Float64(kBase + t);
        if (cycle == 2 && row.skipCycle) continue;
        for (UInt32 f = 0; f < kCycle; ++f) {
            int64_t counter = kBase + t + f - kLatency;
            if (cycle == 2) counter += row.shift;
            if (t + f < kLatency || (cycle == 2 && row.silentCycle))
                std::fill_n(&buffer[f * RampLoopback::kBytesPerFrame], RampLoopback::kBytesPerFrame,
                            0);
            else
                hx::usb::devices::Ramp::write(&buffer[f * RampLoopback::kBytesPerFrame],
                                              uint64_t(counter), 1);
        }
        heard.sink(buffer.data(), UInt32(buffer.size()), info);
    }
    const RampLoopback::Check c = heard.check();
    EXPECT_EQ(c.latency, kLatency - kBase);
    EXPECT_EQ(c.firstInput, kBase);
    EXPECT_EQ(c.latency + c.firstInput, kLatency);
    EXPECT_EQ(c.counted, 6 * kCycle - kLatency);
    EXPECT_EQ(c.gaps, row.skipCycle ? 1u : 0u);
    if (!row.cls) {
        EXPECT_TRUE(c.pass()) << c.failure();
        EXPECT_EQ(c.lost(), 0u);
        return;
    }
    EXPECT_FALSE(c.pass());
    EXPECT_EQ(c.lost(), kCycle) << c.lostText();
    EXPECT_EQ(c.*row.cls, kCycle) << c.lostText();
    EXPECT_EQ(c.firstLost, int64_t((row.cycles < 6 ? row.cycles : 2) * kCycle));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StackLoopbackRows,
    ::testing::Values(
        StackRow{"InStep", 0, false, false, 6, nullptr},
        StackRow{"ACycleALapEarly", kLap, false, false, 6, &loopback::Result::early},
        StackRow{"ACycleTwoLapsEarly", 2 * kLap, false, false, 6, &loopback::Result::early},
        StackRow{"ACycleALapLate", -kLap, false, false, 6, &loopback::Result::late},
        StackRow{"ACycleOffByOne", 1, false, false, 6, &loopback::Result::differing},
        StackRow{"ASilentCycle", 0, true, false, 6, &loopback::Result::silent},
        StackRow{"ACycleNoOneRead", 0, false, true, 6, &loopback::Result::missing},
        StackRow{"TheIOStoppedACycleEarly", 0, false, false, 5, &loopback::Result::missing}),
    [](const auto& info) { return std::string(info.param.name); });

// A first cycle that came late (its input at sample time 10,000, not 0):
// the recording starts there, and the round trip on the device's timeline
// is the latency plus that first input time.
TEST(StackLoopback, AFirstCycleThatCameLateStartsTheRecordingThere) {
    constexpr int64_t kFirst = 10000;
    RampLoopback heard(kCycle * 4);
    std::vector<uint8_t> buffer(kCycle * RampLoopback::kBytesPerFrame);
    for (int64_t cycle = 0; cycle < 3; ++cycle) {
        const int64_t t = kFirst + cycle * kCycle;
        AudioServerPlugInIOCycleInfo info{};
        info.mInputTime.mSampleTime = Float64(t);
        for (UInt32 f = 0; f < kCycle; ++f)
            hx::usb::devices::Ramp::write(&buffer[f * RampLoopback::kBytesPerFrame],
                                          uint64_t(t + f - kLatency), 1);
        heard.sink(buffer.data(), UInt32(buffer.size()), info);
    }
    const RampLoopback::Check c = heard.check();
    EXPECT_TRUE(c.pass()) << c.failure();
    EXPECT_EQ(c.counted, 3 * kCycle);
    EXPECT_EQ(c.firstInput, kFirst);
    EXPECT_EQ(c.latency + c.firstInput, kLatency);
}

// The round trip the plug-in and the kernel state is held against the one
// the recording shows (on the device's timeline: frame 0 is the first
// cycle's input sample time). At the stated one every frame matches; a
// stream in step a frame later than stated loses every frame.
struct StatedRow {
    const char* name;
    int64_t stated;
    bool pass;
};

class StackLoopbackStated : public ::testing::TestWithParam<StatedRow> {};

TEST_P(StackLoopbackStated, AStreamInStepAtAnotherRoundTripThanStatedIsLost) {
    const StatedRow row = GetParam();
    RampLoopback heard(kCycle * 8);
    std::vector<uint8_t> buffer(kCycle * RampLoopback::kBytesPerFrame);
    heard.expectFrames(6 * kCycle);
    heard.expectRoundTrip(row.stated);
    for (int64_t cycle = 0; cycle < 6; ++cycle) {
        const int64_t t = kBase + cycle * kCycle;
        AudioServerPlugInIOCycleInfo info{};
        info.mInputTime.mSampleTime = Float64(t);
        for (UInt32 f = 0; f < kCycle; ++f) {
            uint8_t* frame = &buffer[f * RampLoopback::kBytesPerFrame];
            if (t + f < kBase + kLatency)
                std::fill_n(frame, RampLoopback::kBytesPerFrame, 0);
            else
                hx::usb::devices::Ramp::write(frame, uint64_t(t + f - kLatency), 1);
        }
        heard.sink(buffer.data(), UInt32(buffer.size()), info);
    }
    const RampLoopback::Check c = heard.check();
    EXPECT_EQ(c.expectedRoundTrip, row.stated);
    EXPECT_EQ(c.roundTrip, kLatency);
    EXPECT_EQ(c.roundTripTimelines, 1u);
    EXPECT_EQ(c.counted, 6 * kCycle - kLatency);
    EXPECT_EQ(c.pass(), row.pass) << c.failure();
    if (row.pass) {
        EXPECT_EQ(c.matched, c.counted);
        return;
    }
    EXPECT_EQ(c.matched, 0u);
    EXPECT_EQ(c.shifted, c.counted) << c.lostText();
    EXPECT_EQ(c.lost(), c.counted);
    EXPECT_EQ(c.shiftFrames, kLatency - row.stated);
    EXPECT_EQ(c.lostText(), std::to_string(c.counted) + " late by 1 frame");
}

INSTANTIATE_TEST_SUITE_P(Rows, StackLoopbackStated,
                         ::testing::Values(StatedRow{"AtTheStated", kLatency, true},
                                           StatedRow{"AFrameLate", kLatency - 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client plays counter n at output sample time n (its first cycle's
// output time kBase); it comes back kLatency later. The first `lostAtStart`
// frames played come back silent, then the ramp goes on in step: the
// counters played first that never came back are missing, not silence
// before the signal.
struct FirstPlayedRow {
    const char* name;
    int64_t lostAtStart;
};

class StackLoopbackFirstPlayed : public ::testing::TestWithParam<FirstPlayedRow> {};

TEST_P(StackLoopbackFirstPlayed, TheFirstPlayedFramesLostAtTheStartAreLost) {
    const FirstPlayedRow row = GetParam();
    RampLoopback heard(kCycle * 8);
    std::vector<uint8_t> in(kCycle * RampLoopback::kBytesPerFrame),
        out(kCycle * RampLoopback::kBytesPerFrame);
    heard.expectFrames(6 * kCycle);
    for (int64_t cycle = 0; cycle < 6; ++cycle) {
        const int64_t t = cycle * kCycle;
        AudioServerPlugInIOCycleInfo info{};
        info.mInputTime.mSampleTime = Float64(kBase + t);
        info.mOutputTime.mSampleTime = Float64(kBase + t);
        for (UInt32 f = 0; f < kCycle; ++f) {
            if (t + f < kLatency + row.lostAtStart)
                std::fill_n(&in[f * RampLoopback::kBytesPerFrame], RampLoopback::kBytesPerFrame, 0);
            else
                hx::usb::devices::Ramp::write(&in[f * RampLoopback::kBytesPerFrame],
                                              uint64_t(kBase + t + f - kLatency), 1);
        }
        heard.sink(in.data(), UInt32(in.size()), info);
        heard.play(out.data(), UInt32(out.size()), info);
    }
    const RampLoopback::Check c = heard.check();
    EXPECT_EQ(c.counted, 6 * kCycle - kLatency);
    EXPECT_EQ(c.missing, uint64_t(row.lostAtStart)) << c.lostText();
    EXPECT_EQ(c.lost(), uint64_t(row.lostAtStart)) << c.lostText();
    EXPECT_EQ(c.pass(), row.lostAtStart == 0) << c.failure();
    EXPECT_EQ(c.latency + c.firstInput, kLatency);
}

INSTANTIATE_TEST_SUITE_P(Rows, StackLoopbackFirstPlayed,
                         ::testing::Values(FirstPlayedRow{"AllCameBack", 0},
                                           FirstPlayedRow{"TheFirstFrameLost", 1},
                                           FirstPlayedRow{"TheFirst1500FramesLost", 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cycle reads the third cycle's input, then a later cycle reads the same
// input sample times again, in step with the ramp: the client was given
// what the first read gave, and the later read does not undo it (it used
// to overwrite it, and only `gaps` showed the re-read). A first read that
// was silent, a lap late, a lap early or off by one stays lost in its
// class; a first read in step that the later read gives otherwise is lost
// in the later read's class; two reads in step match.
struct ReReadRow {
    const char* name;
    int64_t shift; // added to that read's counters
    bool silent;   // that read is silent
    uint64_t loopback::Result::*cls;
    bool second; // that read: the later one (else the first)
};

class StackLoopbackReRead : public ::testing::TestWithParam<ReReadRow> {};

TEST_P(StackLoopbackReRead, TheFirstReadOfTheSameTimesStands) {
    const ReReadRow row = GetParam();
    RampLoopback heard(kCycle * 8);
    std::vector<uint8_t> buffer(kCycle * RampLoopback::kBytesPerFrame);
    heard.expectFrames(6 * kCycle);
    bool firstRead = true;
    for (const int64_t cycle : {0, 1, 2, 2, 3, 4, 5}) {
        const int64_t t = cycle * kCycle;
        AudioServerPlugInIOCycleInfo info{};
        info.mInputTime.mSampleTime = Float64(kBase + t);
        const bool first = cycle == 2 && firstRead != row.second;
        if (cycle == 2) firstRead = false;
        for (UInt32 f = 0; f < kCycle; ++f) {
            if (t + f < kLatency || (first && row.silent))
                std::fill_n(&buffer[f * RampLoopback::kBytesPerFrame], RampLoopback::kBytesPerFrame,
                            0);
            else
                hx::usb::devices::Ramp::write(
                    &buffer[f * RampLoopback::kBytesPerFrame],
                    uint64_t(kBase + t + f - kLatency + (first ? row.shift : 0)), 1);
        }
        heard.sink(buffer.data(), UInt32(buffer.size()), info);
    }
    const RampLoopback::Check c = heard.check();
    const uint64_t lost = row.cls ? kCycle : 0;
    EXPECT_EQ(c.gaps, 1u);
    EXPECT_EQ(c.counted, 6 * kCycle - kLatency);
    if (row.cls) {
        EXPECT_EQ(c.*row.cls, kCycle) << c.lostText();
    }
    EXPECT_EQ(c.lost(), lost) << c.lostText();
    EXPECT_EQ(c.firstLost, lost ? int64_t(2 * kCycle) : -1);
    EXPECT_EQ(c.pass(), lost == 0) << c.failure();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StackLoopbackReRead,
    ::testing::Values(
        ReReadRow{"ReadTwiceWithTheRamp", 0, false, nullptr, false},
        ReReadRow{"ReadSilentFirst", 0, true, &loopback::Result::silent, false},
        ReReadRow{"ReadALapLateFirst", -kLap, false, &loopback::Result::late, false},
        ReReadRow{"ReadALapEarlyFirst", kLap, false, &loopback::Result::early, false},
        ReReadRow{"ReadOneFrameOffFirst", 1, false, &loopback::Result::differing, false},
        ReReadRow{"ReadSilentSecond", 0, true, &loopback::Result::silent, true},
        ReReadRow{"ReadALapLateSecond", -kLap, false, &loopback::Result::late, true},
        ReReadRow{"ReadOneFrameOffSecond", 1, false, &loopback::Result::differing, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
