// The device layer's streaming rows with the kernel in another process: a
// kernel host (hxsim --kernel-host) the test starts, this process as the
// program over the process transport. The machine runs on the real clock
// over there: the checks are on data, order and counts (every frame after
// the first cycle matched, none lost); waits are bounded only to end a
// broken run.
#include "sim/harness/device/DeviceRoad.h"
#include "sim/harness/kernel/HarnessClient.h"

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "platform/sys/HXProcess.h"
#include "sim/StatedRoundTrip.h"
#include "tests/device/ProcedureTimes.h"
#include "tests/device/ProcessRoad.h"
#include "tests/device/HostileRing.h"
#include "tests/device/RequestLog.h"
#include "tests/support/KernelHostEnvironment.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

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
        road = devicetest::processRoad();
        ASSERT_TRUE(road->boot()) << road->error();
        device = road->openDevice();
        ASSERT_NE(device, nullptr) << road->error();
    }
    void TearDown() override {
        road.reset();
        hx::sys::resetProcessOverrides();
    }
    // A procedure of the device's own, started.
    IOProcEntry* start(AudioDeviceIOProc proc, void* data) {
        IOProcEntry* id = device->addIOProcID(proc, data);
        EXPECT_NE(id, nullptr);
        if (id) {
            EXPECT_TRUE(device->onDeviceStartProcOrID(id));
        }
        return id;
    }
    // Lets the device play `frames` more of the ramp (bounded, to end a
    // broken run).
    void play(const RampProc& ramp, uint64_t frames) {
        const uint64_t until = ramp.framesPlayed.load() + frames;
        for (int i = 0; i < 200 && ramp.framesPlayed.load() < until; ++i)
            road->run(10000);
    }
    // Call where the run stops the procedure: the recording must then hold
    // every frame the run's time asked for.
    void markStop(RampProc& ramp) {
        ramp.markStop(device->getFrequency(), device->getFrameSize(), device->getLatency(true),
                      hx::sim::loopback::StopClock::Stepped);
    }
    // Every frame after the first cycle came back matched, to the end of
    // what the run asked for (markStop; with breaks, from where the IO came
    // back after the last), the first timeline at the round trip the layer
    // and the kernel state: the write-ahead the layer stated while it ran
    // on the kernel's rings' own (a restart with another frame size moves
    // the write-ahead and the output offset, so a later timeline comes back
    // at another).
    void expectWhole(RampProc& ramp, int64_t writeAhead) {
        EXPECT_EQ(ramp.frameSizeErrors.load(), 0u);
        ramp.expectedRoundTrip = hx::sim::statedRoundTrip(writeAhead, device->getFrequency());
        const auto c = ramp.classify();
        EXPECT_EQ(c.roundTripTimelines, 1u);
        EXPECT_EQ(c.roundTrip, ramp.expectedRoundTrip);
        const bool asked = ramp.expectedFrames > 0 ||
                           (!ramp.breaks.empty() && ramp.breaks.back().askedFromBack > 0);
        EXPECT_TRUE(asked) << "the run's length given";
        EXPECT_EQ(c.lost(), 0u) << c.failure();
        EXPECT_EQ(c.matched, c.counted);
    }
    std::unique_ptr<DeviceRoad> road;
    ZrOSXDevice* device = nullptr;
};

// Serves the main run loop (the kernel's notices reach the device objects
// there) until done() or a bound that only ends a broken run.
template <typename Done> bool runLoopUntil(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i)
        if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false) == kCFRunLoopRunFinished)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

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
    IOProcEntry* id = start(&RampProc::proc, &ramp);
    ASSERT_NE(id, nullptr);
    play(ramp, 24000);
    // The write-ahead the layer states at 256 frames (the new size moves
    // it).
    const int64_t ahead256 = int64_t(device->getOutWriteAhead());
    const TimestampFilter& filter = device->timestampFilter();
    const int64_t in256 = int64_t(filter.inputOffset()), out256 = int64_t(filter.outputOffset());
    const size_t before = ramp.times.size();
    // The new frame size moves the output offset, so the ramp comes back
    // at another latency from here on: a new timeline, which must go on
    // after everything heard before.
    ramp.markBreak();
    ramp.markBack(); // the procedure's next call is the rebuilt buffers' first
    ASSERT_EQ(device->setFrameSize(512, true, false), 0);
    play(ramp, 24000);
    const int64_t in512 = int64_t(filter.inputOffset()), out512 = int64_t(filter.outputOffset());
    markStop(ramp);
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    ASSERT_TRUE(device->removeIOProcID(id));

    ASSERT_GT(before, 10u);
    ASSERT_GT(ramp.times.size(), before + 10);
    devicetest::expectProcedureTimes(ramp.times, 256, 512, {in256, out256}, {in512, out512},
                                     devicetest::NowHost::MayJitter);
    expectWhole(ramp, ahead256);
}

// A procedure streams the ramp at 48 kHz; the device object is asked for
// 96 kHz (held back while it streams), then for the rate in force again,
// then a second procedure starts: no rate request leaves the object and the
// ramp goes on unbroken, every frame matched.
TEST_F(DeviceRoadProcess, PuttingBackTheRateInForceDropsThePendingChange) {
    RampProc ramp;
    IOProcEntry* playing = start(&RampProc::proc, &ramp);
    ASSERT_NE(playing, nullptr);
    play(ramp, 12000);
    const int64_t ahead = int64_t(device->getOutWriteAhead());
    ASSERT_EQ(road->driverSM()->mChannelSettings.Frequency, 48000u);
    ASSERT_TRUE(device->isRunningSomewhere());
    devicetest::RequestLog sent;
    ASSERT_TRUE(device->setFrequency(false, 96000));
    EXPECT_NE(device->pendingDirection(), 0u) << "the change is pending";
    EXPECT_EQ(device->getFrequency(), 48000u) << "the rate in force";
    ASSERT_TRUE(device->setFrequency(false, 48000));
    EXPECT_EQ(device->pendingDirection(), 0u) << "the pending change is dropped";

    SilentProc silent;
    IOProcEntry* second = start(&SilentProc::proc, &silent);
    ASSERT_NE(second, nullptr);
    play(ramp, 24000);
    EXPECT_GE(silent.calls.load(), 20u);
    const auto mine = sent.on(device->connection());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), 6u), 0) << testing::PrintToString(mine);
    EXPECT_EQ(road->driverSM()->mChannelSettings.Frequency, 48000u);
    markStop(ramp);
    ASSERT_TRUE(device->onDeviceStopProcOrID(second));
    ASSERT_TRUE(device->onDeviceStopProcOrID(playing));
    ASSERT_TRUE(device->removeIOProcID(second));
    ASSERT_TRUE(device->removeIOProcID(playing));
    expectWhole(ramp, ahead);
}

// A device object that streamed and stopped: another client's new settings
// (request 6) and data source (request 19) only rebuild its buffers. It
// never attaches again with no procedure, so nothing reads as running and a
// third client's rate reaches the kernel at once (request 6).
TEST_F(DeviceRoadProcess, AStoppedDeviceFollowsOtherClientsChangesWithoutAttaching) {
    RampProc ramp;
    IOProcEntry* id = start(&RampProc::proc, &ramp);
    ASSERT_NE(id, nullptr);
    play(ramp, 12000);
    const int64_t ahead = int64_t(device->getOutWriteAhead());
    markStop(ramp);
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    road->run(50000);
    ASSERT_EQ(device->threadState(), 0);
    expectWhole(ramp, ahead);
    const uint32_t rate = device->currentSettings().Frequency;
    ASSERT_EQ(rate, 48000u);
    const uint32_t newRate = 44100;

    devicetest::RequestLog sent;
    const io_connect_t other = road->routingClient().connection();
    OSXDispatch rec{};
    const uint32_t settings[6] = {newRate, 2, 24, 2, 24, 0};
    std::memcpy(reinterpret_cast<uint8_t*>(&rec) + 8, settings, sizeof settings);
    ASSERT_EQ(hx::harness::callClient(other, 6, &rec), kIOReturnSuccess);
    EXPECT_TRUE(runLoopUntil([&] { return device->currentSettings().Frequency == newRate; }))
        << "the change is followed";
    OSXDispatch source{};
    ASSERT_EQ(hx::harness::callClient(other, 19, &source), kIOReturnSuccess);
    int passes = 0;
    runLoopUntil([&] { return ++passes > 40; });
    const auto mine = sent.on(device->connection());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), 2u), 0) << testing::PrintToString(mine);
    EXPECT_EQ(device->threadState(), 0);
    EXPECT_FALSE(device->isRunningStream());
    EXPECT_FALSE(device->isRunningSomewhere());

    // A third client asks for the first rate: nothing streams, so it goes
    // to the kernel now.
    OSXDeviceManager second(nullptr, nullptr, false);
    ZrOSXDevice* third = second.getDevice(0);
    ASSERT_TRUE(third && third->isDeviceOpen());
    sent.clear();
    ASSERT_TRUE(third->setFrequency(false, rate));
    const auto asked = sent.on(third->connection());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 6u), 1) << testing::PrintToString(asked);
    EXPECT_EQ(road->driverSM()->mChannelSettings.Frequency, rate);
    ASSERT_TRUE(device->removeIOProcID(id));
}

// Any process can write the input ring's write offset or frame position
// while the device streams: implausible positions are no input, the audio
// thread goes on cycling, and its close never waits out a long sleep (the
// in-process rows hold the thread to its bound on the virtual clock; here
// the waits only end a broken run).
TEST_F(DeviceRoadProcess, HostileInputRingPositionsNeverHoldTheAudioThread) {
    RampProc ramp;
    ramp.record = false;
    IOProcEntry* id = start(&RampProc::proc, &ramp);
    ASSERT_NE(id, nullptr);
    for (int i = 0; i < 200 && device->threadState() != 2; ++i)
        road->run(10000);
    ASSERT_EQ(device->threadState(), 2);
    AudioSM* in = device->inputRing();
    char* writeOffset = devicetest::ringWriteOffset(in);
    const uint64_t offset = audiosm::load64(writeOffset);
    for (const devicetest::RingScribble& s : devicetest::hostileInputRingPositions(in)) {
        SCOPED_TRACE(s.what);
        audiosm::store64(s.word, s.value);
        road->run(5000);
        EXPECT_GE(device->waitForAudioThread(3, 10000), 3) << "the audio thread stopped cycling";
        audiosm::store64(writeOffset, offset);
        road->run(5000);
    }
    audiosm::store64(writeOffset, uint64_t(0) - (uint64_t(1) << 30));
    road->run(5000);
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    // A sleep of (frames wanted - frames available) x the frame's ticks
    // would be about 12 hours: a close that returns at all did not wait.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        device->closeDevice();
        closed = true;
    });
    for (int i = 0; i < 6000 && !closed.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!closed.load()) {
        // The closer still runs on the road's device: leave both to it.
        closer.detach();
        (void)road.release();
        FAIL() << "the close waits out the audio thread's sleep";
    }
    closer.join();
}

} // namespace
