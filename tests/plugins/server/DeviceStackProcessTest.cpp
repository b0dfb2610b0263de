// The server device with the kernel in another process: a kernel host
// (hxsim --kernel-host) the test starts runs the bus, the HX-5100 model in
// loopback and the kernel driver on its own paced clock; this process runs
// the plug-in, found by discovery over the process transport, under the
// server host, whose raw client plays the ramp for ten seconds at 48 and at
// 192 kHz. Data, not timing: the host's IO thread takes part in the kernel
// host's pacing, so every frame from the first signal to the end of the run
// (the machine's time the run asked for) carries the played counter at the
// round trip the plug-in and the kernel state, no cycle is skipped and no
// host buffer is overrun. The
// model's check of what it played comes back through machine control.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/harness/device/DeviceRoad.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/iokit/MachineControlClient.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "tests/plugins/server/KernelHostStack.h"
#include "tests/plugins/server/StackLoopback.h"
#include "tests/support/KernelHostEnvironment.h"

extern AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr;

namespace {

using hx::coreaudio::fourCC;

constexpr uint64_t kSeconds = 10;

hx::testsupport::KernelHostEnvironment* const gKernelHost =
    hx::testsupport::addKernelHostEnvironment(HXSIM_PATH, "/tmp/hxserverp.XXXXXX");

// The device's counters now.
QnASPlugInDevice::Counters countersOf(AudioObjectID id) {
    auto* device = dynamic_cast<QnASPlugInDevice*>(QnASPlugInObjectMap::CopyObjectByObjectID(id));
    if (!device) return {};
    const auto c = device->counters();
    QnASPlugInObjectMap::ReleaseObject(device);
    return c;
}

class DeviceStackProcess : public ::testing::Test {
protected:
    void SetUp() override {
        servertest::becomeUserOnRelease();
        mRoad = std::make_unique<hx::devroad::DeviceRoad>(servertest::kernelHostRoadOptions());
        ASSERT_TRUE(mRoad->boot()) << mRoad->error();
        ASSERT_TRUE(mControl.connect(gKernelHost->hostPath()));
        // The plug-in's rings, from before it opens the device: the
        // write-ahead it states in them.
        mRings = std::make_unique<hx::sim::MappedRings>();
        mHost = std::make_unique<hx::coreaudio::ServerHost>();
        ASSERT_EQ(mHost->loadDriver(&gAudioServerPlugInDriverInterfacePtr), 0);
        // Discovery makes the device on the plug-in's queue.
        mDevice = servertest::discoveredDevice(*mHost);
        ASSERT_NE(mDevice, 0u);
    }
    void TearDown() override {
        if (mHost) mHost->shutdown();
        mHost.reset();
        mRings.reset();
        mRoad.reset();
        hx::sys::resetProcessOverrides();
    }
    void setRate(Float64 rate) {
        const AudioObjectPropertyAddress a{fourCC("nsrt"), kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMaster};
        ASSERT_EQ(mHost->setPropertyData(mDevice, 0, a, 0, nullptr, sizeof rate, &rate), 0);
        const std::string missed = servertest::reachRate(*mHost, *mRoad, mDevice, rate);
        ASSERT_TRUE(missed.empty()) << missed;
    }
    hx::harness::MachineFacts facts() {
        std::string text;
        EXPECT_EQ(mControl.statistics(text), kIOReturnSuccess);
        return hx::harness::parseMachineFacts(text);
    }

    std::unique_ptr<hx::devroad::DeviceRoad> mRoad;
    std::unique_ptr<hx::sim::MappedRings> mRings;
    std::unique_ptr<hx::coreaudio::ServerHost> mHost;
    hx::iokit::MachineControlClient mControl;
    AudioObjectID mDevice = 0;
};

TEST_F(DeviceStackProcess, TenSecondsLoopBackTheRampAtOneLatency) {
    for (const Float64 rate : {48000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        setRate(rate);
        const auto info = mHost->device(mDevice);
        ASSERT_TRUE(info && info->usable);
        ASSERT_EQ(info->streams[0].at(0).format.mBytesPerFrame,
                  servertest::RampLoopback::kBytesPerFrame);
        ASSERT_EQ(info->streams[1].at(0).format.mBytesPerFrame,
                  servertest::RampLoopback::kBytesPerFrame);

        // Room for the run and a loaded machine's late stop.
        servertest::RampLoopback loopback(size_t(rate) * (kSeconds + 5));
        loopback.watchRings(*mRings);
        hx::coreaudio::ServerClientIO io;
        QnASPlugInDevice::Counters first{};
        bool firstCycle = true;
        io.sink = [&](const void* in, UInt32 bytes, const AudioServerPlugInIOCycleInfo& c) {
            loopback.sink(in, bytes, c);
            if (firstCycle) first = countersOf(mDevice);
            firstCycle = false;
        };
        io.source = [&](void* out, UInt32 bytes, const AudioServerPlugInIOCycleInfo& c) {
            loopback.play(out, bytes, c);
        };
        mHost->setClientIO(mDevice, io);
        UInt32 client = 0;
        ASSERT_EQ(mHost->addClient(mDevice, 4242, nullptr, &client), 0);
        const auto before = mHost->statistics();
        const auto modelBefore = facts();
        ASSERT_EQ(mHost->startIO(mDevice, client), 0);
        // Ten seconds of the machine's time from the start.
        servertest::runMachineFor(*mRoad, kSeconds * 1000000);
        // What the model heard while the client played (after the stop it
        // plays on what the kernel still sends).
        const auto modelPlaying = facts();
        // The run asked for the machine's time from the first cycle on.
        loopback.markStop(UInt32(rate), hx::coreaudio::ServerHostOptions{}.framesPerCycle,
                          servertest::inputLatency(*info));
        EXPECT_EQ(mHost->stopIO(mDevice, client), 0);
        EXPECT_EQ(mHost->removeClient(mDevice, client), 0);
        const auto modelAfter = facts();
        const auto after = mHost->statistics();
        const auto last = countersOf(mDevice);
        EXPECT_GT(after.cycles, before.cycles);
        EXPECT_EQ(after.canaryHits, before.canaryHits);

        // The ramp comes back at the round trip the plug-in and the kernel
        // state on the device's timeline, wherever the first cycle fell on
        // it: in step at another, every frame is lost.
        const int64_t stated = loopback.statedRoundTrip(UInt32(rate));
        ASSERT_NE(stated, hx::sim::loopback::kNoRoundTrip) << "the plug-in stated its write-ahead";
        loopback.expectRoundTrip(stated);
        const auto heard = loopback.check();
        EXPECT_EQ(heard.roundTripTimelines, 1u);
        EXPECT_EQ(heard.latency + heard.firstInput, stated);
        // Every frame from the first signal to the end of the run (the span
        // from the first cycle, which a loaded host may start late, less
        // what is on its way at the stop): the length was given.
        EXPECT_GE(loopback.expectedFrames(), uint64_t(rate) * kSeconds / 2);
        // The played signal came back, and every frame of it matched (an
        // all-silent recording is never heard, and fails).
        EXPECT_TRUE(heard.heard);
        EXPECT_TRUE(heard.pass()) << heard.failure();
        EXPECT_EQ(heard.lost(), 0u) << heard.failure();
        EXPECT_EQ(heard.missing, 0u);
        EXPECT_EQ(heard.matched, heard.counted);
        EXPECT_GT(heard.matched, 0u);
        // Each cycle's input follows the last one's: no sample time read
        // twice or skipped.
        EXPECT_EQ(heard.gaps, 0u);

        // The model played the ramp's counters or silence, nothing else, and
        // every frame that came back matched had passed through it.
        EXPECT_EQ(modelPlaying.corruptFrames, modelBefore.corruptFrames);
        EXPECT_GE(modelAfter.rampFrames - modelBefore.rampFrames, heard.matched);

        // After the first cycle the host skips no cycle and the device
        // counts no overload or underrun: the host's IO thread takes part in
        // the machine's pacing.
        EXPECT_EQ(after.drops - before.drops, 0u);
        EXPECT_EQ(last.inOverloads - first.inOverloads, 0u);
        EXPECT_EQ(last.outOverloads - first.outOverloads, 0u);
        EXPECT_EQ(last.inUnderruns - first.inUnderruns, 0u);
        EXPECT_EQ(last.outUnderruns - first.outUnderruns, 0u);
        EXPECT_GT(last.inCycles, first.inCycles);
        EXPECT_GT(last.outCycles, first.outCycles);
    }
}

} // namespace
