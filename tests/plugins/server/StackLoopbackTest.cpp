// The raw client's loopback record of the whole-stack runs, fed recorded
// input buffers with their sample times: it classifies through the one
// loopback check, so a frame whole ring laps early or late, a silent frame
// and a frame no cycle read are each lost in their own class.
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
// The ramp's counter at the first frame that comes back: laps on, so a frame
// can come back laps late.
constexpr int64_t kBase = 4 * kLap;

struct StackRow {
    const char* name;
    int64_t shift;    // added to the counters of the third cycle
    bool silentCycle; // the third cycle comes back silent
    bool skipCycle;   // no cycle reads the third one's frames
    uint64_t loopback::Result::*cls;
};

class StackLoopbackRows : public ::testing::TestWithParam<StackRow> {};

TEST_P(StackLoopbackRows, ClassifiesEachFrameOfACycle) {
    const StackRow row = GetParam();
    RampLoopback heard(kCycle * 8);
    std::vector<uint8_t> buffer(kCycle * RampLoopback::kBytesPerFrame);
    for (int64_t cycle = 0; cycle < 6; ++cycle) {
        const int64_t t = cycle * kCycle;
        AudioServerPlugInIOCycleInfo info{};
        info.mInputTime.mSampleTime = Float64(t);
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
    EXPECT_EQ(c.firstLost, int64_t(2 * kCycle));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StackLoopbackRows,
    ::testing::Values(StackRow{"InStep", 0, false, false, nullptr},
                      StackRow{"ACycleALapEarly", kLap, false, false, &loopback::Result::early},
                      StackRow{"ACycleTwoLapsEarly", 2 * kLap, false, false,
                               &loopback::Result::early},
                      StackRow{"ACycleALapLate", -kLap, false, false, &loopback::Result::late},
                      StackRow{"ACycleOffByOne", 1, false, false, &loopback::Result::differing},
                      StackRow{"ASilentCycle", 0, true, false, &loopback::Result::silent},
                      StackRow{"ACycleNoOneRead", 0, false, true, &loopback::Result::missing}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
