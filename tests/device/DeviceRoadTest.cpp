// The device layer end to end on the virtual clock: the bus with an HX-5100
// in loopback, the kernel driver and its user clients, the user-side IOKit
// calls, the device manager and the device object. A float IO procedure
// plays the ramp and records what comes back; the model checks what it
// received and the test checks the recording bit for bit.
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"

#include "abi/DriverSM.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/device/DeviceRoad.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using hx::devroad::DeviceRoad;
using hx::devroad::RampProc;

struct RoadCase {
    uint32_t rate;
    uint32_t frameSize;
};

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
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    ASSERT_TRUE(device->removeIOProcID(id));
    road.run(20000);

    // One call per buffer of the 0.4 s run, less the start-up.
    const uint64_t buffers = uint64_t(c.rate) * 4 / 10 / c.frameSize;
    EXPECT_GE(ramp.calls, buffers * 9 / 10);
    EXPECT_EQ(ramp.frameSizeErrors, 0u);
    const auto result = ramp.checkLoopback();
    EXPECT_GT(result.checked, uint64_t(c.rate) / 10) << "frames compared";
    EXPECT_EQ(result.mismatches, 0u) << "first at " << result.firstMismatch;
    const auto stats = road.harness()->model()->streamStats();
    EXPECT_GT(stats.rampFrames, uint64_t(c.rate) / 10);
    EXPECT_EQ(stats.corruptFrames, 0u);
    EXPECT_EQ(stats.discontinuities, 0u);
    EXPECT_GE(device->ioCycles(), buffers * 9 / 10);
    // The latency between what was played and what came back stays put.
    EXPECT_TRUE(result.constantLatency);
    road.closeDevice();
}

INSTANTIATE_TEST_SUITE_P(Rates, DeviceRoadRates,
                         ::testing::Values(RoadCase{48000, 256}, RoadCase{96000, 64},
                                           RoadCase{96000, 4096}));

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
    EXPECT_GT(in512, in256) << "the input offset carries the frame size";
    EXPECT_GT(out512, out256) << "the output offset carries the frame size";
    const auto& t = ramp.times;
    EXPECT_EQ(t[0].inSample, 0.0);
    EXPECT_EQ(t[0].outSample, double(in256 + out256));
    EXPECT_EQ(t[0].nowSample, double(in256));
    size_t changes = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(t[i].frames == 256 || t[i].frames == 512) << t[i].frames;
        EXPECT_GT(t[i].inHost, t[i - 1].inHost);
        EXPECT_GT(t[i].outHost, t[i - 1].outHost);
        EXPECT_GT(t[i].nowHost, t[i - 1].nowHost);
        const double n = double(t[i].frames);
        if (t[i].frames == t[i - 1].frames) {
            EXPECT_EQ(t[i].inSample - t[i - 1].inSample, n);
            EXPECT_EQ(t[i].outSample - t[i - 1].outSample, n);
        } else {
            // The input moves back by the input offset's growth x; the
            // output on by the output offset's growth and x.
            ++changes;
            const int64_t x = in512 - in256;
            EXPECT_EQ(t[i].inSample - t[i - 1].inSample, n - double(x));
            EXPECT_EQ(t[i].outSample - t[i - 1].outSample, n + double(out512 - out256 + x));
        }
    }
    EXPECT_EQ(changes, 1u);
    road.closeDevice();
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
    EXPECT_EQ(low.calls, high.calls);
    const auto result = low.checkLoopback();
    EXPECT_GT(result.checked, 4800u);
    EXPECT_EQ(result.mismatches, 0u) << "first at " << result.firstMismatch;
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
    // are laid out again and this client is attached anew.
    ASSERT_TRUE(road.callDriver(32));
    road.run(400000);
    EXPECT_GT(device->ioCycles(), before + 20);
    device->onDeviceStopProcOrID(id);
    road.run(20000);
    const auto segments = ramp.checkSegments();
    EXPECT_GE(segments.runs, 1u);
    EXPECT_GT(segments.checked, 9600u);
    EXPECT_EQ(segments.mismatches, 0u);
    road.closeDevice();
}

} // namespace

// The loopback check across processes: a frame may come back silent or as
// the frame any whole number of ring laps earlier (what the ring held where
// the client stayed away that long); one off by anything else differs, and
// in process (nothing tolerated) both differ.
struct StaleCase {
    const char* name;
    int64_t back; // frames behind the frame due, at recorded frame 380000
    bool tolerated;
    uint64_t stale, mismatches;
};

class LoopbackTolerance : public ::testing::TestWithParam<StaleCase> {};

TEST_P(LoopbackTolerance, CountsLateFramesApartFromDiffering) {
    constexpr uint64_t kLap = 65536;
    constexpr size_t kFrames = 400000, kAt = 380000, kLatency = 100;
    const StaleCase c = GetParam();
    RampProc ramp;
    ramp.recorded.assign(kFrames * 2, 0.0f);
    auto put = [&](size_t at, uint64_t played) {
        for (uint32_t ch = 0; ch < 2; ++ch)
            ramp.recorded[at * 2 + ch] =
                RampProc::ringToFloat(int32_t(uint32_t(RampProc::rampValue(played, ch)) << 8));
    };
    for (size_t i = kLatency; i < kFrames; ++i)
        put(i, i - kLatency);
    if (c.back < 0)
        std::fill_n(&ramp.recorded[kAt * 2], 2, 0.0f);
    else
        put(kAt, kAt - kLatency - uint64_t(c.back));
    const auto r = ramp.checkLoopback(c.tolerated, kLap);
    EXPECT_EQ(r.latency, int64_t(kLatency));
    EXPECT_EQ(r.checked, kFrames - kLatency);
    EXPECT_EQ(r.stale, c.stale);
    EXPECT_EQ(r.mismatches, c.mismatches);
    EXPECT_EQ(r.silent, c.tolerated && c.back < 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopbackTolerance,
                         ::testing::Values(StaleCase{"InStep", 0, true, 0, 0},
                                           StaleCase{"Silent", -1, true, 0, 0},
                                           StaleCase{"OneLapLate", 65536, true, 1, 0},
                                           StaleCase{"FourLapsLate", 4 * 65536, true, 1, 0},
                                           StaleCase{"FiveLapsLate", 5 * 65536, true, 1, 0},
                                           StaleCase{"ALapAndAFrameLate", 65537, true, 0, 1},
                                           StaleCase{"AFrameLate", 1, true, 0, 1},
                                           StaleCase{"InProcessALapLate", 65536, false, 0, 1},
                                           StaleCase{"InProcessSilent", -1, false, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });
