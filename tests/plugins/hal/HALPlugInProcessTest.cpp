// The HAL plug-in with the kernel in another process: a kernel host (hxsim
// --kernel-host) the test starts, this process as the program and the HAL
// host over the process transport. An IO procedure ID started from a
// program thread plays the ramp and records it back; a connection call
// failed by the test hook before it leaves this process answers as a failed
// kernel call. The machine runs on the kernel host's paced clock over
// there: the checks are on data, order and counts; waits are bounded only
// to end a broken run.
#include "sim/harness/device/DeviceRoad.h"
#include "sim/RingWatch.h"
#include "sim/StatedRoundTrip.h"
#include "tests/device/ProcedureTimes.h"
#include "tests/device/ProcessRoad.h"
#include "platform/base/HXPath.h"
#include "platform/coreaudio/HALHost.h"
#include "platform/coreaudio/HALHostCalls.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/sys/HXProcess.h"

#include "tests/support/KernelHostEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using hx::coreaudio::fourCC;
using hx::coreaudio::HALHost;
using hx::devroad::DeviceRoad;
using hx::devroad::RampProc;

namespace {

constexpr OSStatus kInternal = OSStatus(0xE00002C9);
constexpr uint32_t kAudioClientConnection = 0; // the device object's connection type

// The kernel host, started once for the whole program; this process's
// IOKit calls go to it.
const auto* gKernelHost =
    ::testing::AddGlobalTestEnvironment(new hx::testsupport::KernelHostEnvironment(
        HXSIM_PATH, "/tmp/hxhalp.XXXXXX", "kernel-host.log"));

class HALPlugInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        hx::sys::setOwnUid(501);
        mRoad = devicetest::processRoad();
        ASSERT_TRUE(mRoad->boot()) << mRoad->error();
        ASSERT_TRUE(HALHost::installBundle(HX_HAL_PLUGIN_BUNDLE));
        // The device layer's rings, from before the plug-in opens the
        // device: the write-ahead it states in them with every write.
        mRings = std::make_unique<hx::sim::MappedRings>();
        mHost = std::make_unique<HALHost>();
        ASSERT_EQ(mHost->load(), 0);
        for (int i = 0; i < 400 && mHost->devices().empty(); ++i) {
            mHost->settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mHost->settle();
        ASSERT_EQ(mHost->devices().size(), 1u);
        mDevice = mHost->devices()[0];
    }
    void TearDown() override {
        hx::iokit::clearFailNextCall();
        mHost.reset();
        mRings.reset();
        mRoad.reset();
        hx::sys::resetProcessOverrides();
    }
    std::unique_ptr<DeviceRoad> mRoad;
    std::unique_ptr<hx::sim::MappedRings> mRings;
    std::unique_ptr<HALHost> mHost;
    AudioDeviceID mDevice = 0;
};

TEST_F(HALPlugInProcess, AnIOProcIDStartedFromAProgramThreadPlaysAndRecordsTheRamp) {
    RampProc ramp;
    hx::sim::StatedFigure writeAhead;
    ramp.onCycle = [&](uint32_t) {
        if (const int64_t ahead = hx::sim::statedWriteOffset(mRings->outputRing()); ahead >= 0)
            writeAhead.see(ahead);
    };
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mDevice, &RampProc::proc, &ramp, &id), 0);
    OSStatus started = 1;
    std::thread program([&] { started = AudioDeviceStart(mDevice, id); });
    program.join();
    ASSERT_EQ(started, 0);
    // A second of audio, then as long again for cycles a loaded machine
    // held back.
    for (int i = 0; i < 200 && ramp.framesPlayed.load() < 48000; ++i)
        mRoad->run(10000);
    // The run asked for the machine's time from the first call to the stop,
    // at the rate the device runs at (the machine's other client set it; the
    // program did not ask for another), on the kernel host's paced clock.
    UInt32 frameSize = 0, inLatency = 0, size = 4;
    ASSERT_EQ(AudioDeviceGetProperty(mDevice, 0, false, fourCC("fsiz"), &size, &frameSize), 0);
    size = 4;
    ASSERT_EQ(AudioDeviceGetProperty(mDevice, 0, true, fourCC("ltnc"), &size, &inLatency), 0);
    Float64 rate = 0;
    size = sizeof rate;
    ASSERT_EQ(AudioDeviceGetProperty(mDevice, 0, false, fourCC("nsrt"), &size, &rate), 0);
    ramp.markStop(UInt32(rate), frameSize, inLatency, hx::sim::loopback::StopClock::Stepped);
    ASSERT_EQ(AudioDeviceStop(mDevice, id), 0);
    const uint64_t calls = ramp.calls.load();
    mRoad->run(50000);
    EXPECT_EQ(ramp.calls.load(), calls) << "Stop detaches the procedure";
    ASSERT_EQ(AudioDeviceDestroyIOProcID(mDevice, id), 0);
    EXPECT_EQ(AudioDeviceStart(mDevice, id), OSStatus(0xE00002BC)) << "the ID is gone";

    EXPECT_GE(ramp.framesPlayed.load(), 48000u);
    EXPECT_EQ(ramp.frameSizeErrors.load(), 0u);
    // Every frame after the first cycle, to the end of the run less what is
    // on its way at the stop (the input latency, the cycle under way and
    // the next: on the paced clock nothing held a cycle back), is the ramp
    // at the one latency.
    EXPECT_GE(ramp.expectedFrames, 48000u - inLatency - 4 * frameSize)
        << "the run's length was not given in full";
    // At the round trip the device layer and the kernel state: its
    // write-ahead on the kernel's rings' own.
    ASSERT_TRUE(writeAhead.known()) << "the layer stated its write-ahead";
    EXPECT_FALSE(writeAhead.changed());
    ramp.expectedRoundTrip = hx::sim::statedRoundTrip(writeAhead.first(), UInt32(rate));
    const auto c = ramp.classify();
    EXPECT_EQ(c.roundTripTimelines, 1u);
    EXPECT_EQ(c.roundTrip, ramp.expectedRoundTrip);
    EXPECT_EQ(c.lost(), 0u) << c.failure();
    EXPECT_EQ(c.missing, 0u);
    EXPECT_EQ(c.matched, c.counted);
    EXPECT_GE(c.latency, 0);
}

// The procedure's time stamps through the HAL with the kernel in the host:
// input sample time from 0, +N a cycle; output at the input plus both
// offsets (the buffer plus the direction's latency); rising host times; a
// buffer size set mid-run shifts both as the device's preparation says.
TEST_F(HALPlugInProcess, ProcedureTimeStampsFollowTheCyclesAndABufferSizeChange) {
    auto latency = [&](bool input) {
        UInt32 v = 0, size = sizeof v;
        EXPECT_EQ(AudioDeviceGetProperty(mDevice, 0, input, fourCC("ltnc"), &size, &v), 0);
        return int64_t(v);
    };
    auto setFrames = [&](UInt32 frames) {
        return AudioDeviceSetProperty(mDevice, nullptr, 0, false, fourCC("fsiz"), sizeof frames,
                                      &frames);
    };
    ASSERT_EQ(setFrames(256), 0);
    RampProc ramp;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mDevice, &RampProc::proc, &ramp, &id), 0);
    ASSERT_EQ(AudioDeviceStart(mDevice, id), 0);
    for (int i = 0; i < 200 && ramp.framesPlayed.load() < 12000; ++i)
        mRoad->run(10000);
    const devicetest::Offsets before{256 + latency(true), 256 + latency(false)};
    const size_t atChange = ramp.times.size();
    ASSERT_EQ(setFrames(512), 0);
    const uint64_t played = ramp.framesPlayed.load();
    for (int i = 0; i < 200 && ramp.framesPlayed.load() < played + 12000; ++i)
        mRoad->run(10000);
    const devicetest::Offsets after{512 + latency(true), 512 + latency(false)};
    ASSERT_EQ(AudioDeviceStop(mDevice, id), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(mDevice, id), 0);
    ASSERT_GT(atChange, 10u);
    ASSERT_GT(ramp.times.size(), atChange + 10);
    devicetest::expectProcedureTimes(ramp.times, 256, 512, before, after,
                                     devicetest::NowHost::MayJitter);
}

// The hook fails the call before it leaves this process: the kernel host
// never sees it, and the plug-in answers as for a failed kernel call.
TEST_F(HALPlugInProcess, AConnectionCallFailedByTheHookAnswersAsAFailedKernelCall) {
    const UInt32 source = 0;
    const uint64_t calls = hx::iokit::connectCallCount();
    hx::iokit::failNextCall(kAudioClientConnection);
    EXPECT_EQ(
        AudioDeviceSetProperty(mDevice, nullptr, 0, false, fourCC("csrc"), sizeof source, &source),
        kInternal);
    EXPECT_EQ(hx::iokit::connectCallCount(), calls + 1);
    // The next call goes through.
    EXPECT_EQ(
        AudioDeviceSetProperty(mDevice, nullptr, 0, false, fourCC("csrc"), sizeof source, &source),
        0);
    UInt32 back = 7;
    UInt32 size = sizeof back;
    EXPECT_EQ(AudioDeviceGetProperty(mDevice, 0, false, fourCC("csrc"), &size, &back), 0);
    EXPECT_EQ(back, source);
}

} // namespace
