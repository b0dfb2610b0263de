// The device layer's streaming rows with the kernel in another process: a
// kernel host (hxsim --kernel-host) the test starts, this process as the
// program over the process transport. The machine runs on the real clock
// over there: the checks are on data, order and counts (every frame after
// the first cycle matched, none lost); waits are bounded only to end a
// broken run.
#include "sim/harness/device/DeviceRoad.h"

#include "abi/DriverSM.h"
#include "device/ZrOSXDevice.h"
#include "platform/sys/HXProcess.h"
#include "tests/device/ProcedureTimes.h"
#include "tests/device/RequestLog.h"
#include "tests/support/KernelHostEnvironment.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

using hx::devroad::DeviceRoad;
using hx::devroad::RampProc;

namespace {

// The kernel host, started once for the whole program; this process's IOKit
// calls go to it.
const auto* gKernelHost = ::testing::AddGlobalTestEnvironment(
    new hx::testsupport::KernelHostEnvironment(HXSIM_PATH, "/tmp/hxdrp.XXXXXX", "kernel-host.log"));

class DeviceRoadProcess : public ::testing::Test {
protected:
    void SetUp() override {
        hx::sys::setOwnUid(501);
        hx::devroad::RoadOptions o;
        o.rate = 48000;
        o.clock = hx::harness::ClockMode::Real;
        o.machineHere = false;
        road = std::make_unique<DeviceRoad>(o);
        ASSERT_TRUE(road->boot()) << road->error();
        device = road->openDevice();
        ASSERT_NE(device, nullptr) << road->error();
    }
    void TearDown() override {
        road.reset();
        hx::sys::resetProcessOverrides();
    }
    std::unique_ptr<DeviceRoad> road;
    ZrOSXDevice* device = nullptr;
};

// A procedure that plays silence (it adds nothing to another client's
// output) and counts its calls.
struct SilentProc {
    std::atomic<uint64_t> calls{0};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                         const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                         void* clientData) {
        for (UInt32 b = 0; out && b < out->mNumberBuffers; ++b)
            if (out->mBuffers[b].mData)
                std::memset(out->mBuffers[b].mData, 0, out->mBuffers[b].mDataByteSize);
        static_cast<SilentProc*>(clientData)->calls++;
        return 0;
    }
};

// The procedure's time stamps on the real path: input sample time +N a
// cycle from 0, output = input + both offsets, rising host times, and a
// frame-size change shifting them as the device's preparation says; the
// ramp comes back whole.
TEST_F(DeviceRoadProcess, ProcedureTimeStampsFollowTheCyclesAndTheRampComesBackWhole) {
    ASSERT_EQ(device->setFrameSize(256, true, false), 0);
    RampProc ramp;
    IOProcEntry* id = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    for (int i = 0; i < 200 && ramp.framesPlayed.load() < 24000; ++i)
        road->run(10000);
    const TimestampFilter& filter = device->timestampFilter();
    const int64_t in256 = int64_t(filter.inputOffset()), out256 = int64_t(filter.outputOffset());
    const size_t before = ramp.times.size();
    // The new frame size moves the output offset, so the ramp comes back
    // at another latency from here on: a new timeline, which must go on
    // after everything heard before.
    ramp.markBreak();
    ASSERT_EQ(device->setFrameSize(512, true, false), 0);
    const uint64_t played = ramp.framesPlayed.load();
    for (int i = 0; i < 200 && ramp.framesPlayed.load() < played + 24000; ++i)
        road->run(10000);
    const int64_t in512 = int64_t(filter.inputOffset()), out512 = int64_t(filter.outputOffset());
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    ASSERT_TRUE(device->removeIOProcID(id));

    ASSERT_GT(before, 10u);
    ASSERT_GT(ramp.times.size(), before + 10);
    devicetest::expectProcedureTimes(ramp.times, 256, 512, {in256, out256}, {in512, out512});
    EXPECT_EQ(ramp.frameSizeErrors.load(), 0u);
    const auto c = ramp.classify();
    EXPECT_GT(c.counted, 24000u);
    EXPECT_EQ(c.lost(), 0u) << c.failure();
    EXPECT_EQ(c.matched, c.counted);
}

// A procedure streams the ramp at 48 kHz; the device object is asked for
// 96 kHz (held back while it streams), then for the rate in force again,
// then a second procedure starts: no rate request leaves the object and the
// ramp goes on unbroken, every frame matched.
TEST_F(DeviceRoadProcess, PuttingBackTheRateInForceDropsThePendingChange) {
    RampProc ramp;
    IOProcEntry* playing = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_NE(playing, nullptr);
    ASSERT_TRUE(device->onDeviceStartProcOrID(playing));
    for (int i = 0; i < 200 && ramp.framesPlayed.load() < 12000; ++i)
        road->run(10000);
    ASSERT_EQ(road->driverSM()->mChannelSettings.Frequency, 48000u);
    ASSERT_TRUE(device->isRunningSomewhere());
    devicetest::RequestLog sent;
    ASSERT_TRUE(device->setFrequency(false, 96000));
    EXPECT_NE(device->pendingDirection(), 0u) << "the change is pending";
    EXPECT_EQ(device->getFrequency(), 48000u) << "the rate in force";
    ASSERT_TRUE(device->setFrequency(false, 48000));
    EXPECT_EQ(device->pendingDirection(), 0u) << "the pending change is dropped";

    SilentProc silent;
    IOProcEntry* second = device->addIOProcID(&SilentProc::proc, &silent);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(device->onDeviceStartProcOrID(second));
    const uint64_t played = ramp.framesPlayed.load();
    for (int i = 0; i < 200 && ramp.framesPlayed.load() < played + 24000; ++i)
        road->run(10000);
    EXPECT_GE(silent.calls.load(), 20u);
    const auto mine = sent.on(device->connection());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), 6u), 0) << testing::PrintToString(mine);
    EXPECT_EQ(road->driverSM()->mChannelSettings.Frequency, 48000u);
    ASSERT_TRUE(device->onDeviceStopProcOrID(second));
    ASSERT_TRUE(device->onDeviceStopProcOrID(playing));
    ASSERT_TRUE(device->removeIOProcID(second));
    ASSERT_TRUE(device->removeIOProcID(playing));

    EXPECT_EQ(ramp.frameSizeErrors.load(), 0u);
    const auto c = ramp.classify();
    EXPECT_GT(c.counted, 24000u);
    EXPECT_EQ(c.lost(), 0u) << c.failure();
    EXPECT_EQ(c.matched, c.counted);
}

} // namespace
