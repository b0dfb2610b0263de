// The server device on the whole stack: the server host (its IO thread on
// the virtual clock) runs the plug-in found by discovery over the user-side
// IOKit calls, the kernel driver and its audio-server client, the bus and
// the HX-5100 model in loopback with the routing passing the playback
// through. A raw client plays the model's ramp at the advertised sample
// size, counter n at output sample time n, and reads the loopback back: the
// model plays every frame in order, the input returns each frame at one
// latency, the round trip the plug-in and the kernel state, and the zero
// time stamps move by whole rings at the host times the kernel gives those
// positions. The plug-in is one per process: the
// rates run in order on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "abi/AudioSM.h"
#include "sim/harness/device/DeviceRoad.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/HX5100Model.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "tests/plugins/server/StackLoopback.h"
#include "tests/plugins/server/ServerHostStart.h"

extern AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr;

namespace {

using hx::coreaudio::fourCC;

constexpr UInt32 kFrames = 512;
constexpr UInt32 kBytesPerFrame = servertest::RampLoopback::kBytesPerFrame;
constexpr uint64_t kSeconds = 10;
constexpr uint64_t kSliceMicros = 50000;

AudioObjectPropertyAddress global(const char (&selector)[5]) {
    return {fourCC(selector), kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
}

class DeviceStack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sRoot = servertest::newUserRoot();
        hx::devroad::RoadOptions ro;
        ro.rate = 48000;
        ro.routing = hx::harness::Routing::Pass;
        sRoad = new hx::devroad::DeviceRoad(ro);
        ASSERT_TRUE(sRoad->boot()) << sRoad->error();
        hx::kern::waitQuiet();
        // The plug-in's rings, from before it opens the device: the
        // write-ahead it states in them.
        sRings = new hx::sim::MappedRings();
        sHost = new hx::coreaudio::ServerHost();
        ASSERT_EQ(sHost->loadDriver(&gAudioServerPlugInDriverInterfacePtr), 0);
        // Discovery makes the device on the plug-in's queue.
        for (int i = 0; i < 300 && !sDevice; ++i) {
            settle();
            for (const auto& info : sHost->devices())
                if (info.usable) sDevice = info.id;
            if (!sDevice) sRoad->run(10000);
        }
        ASSERT_NE(sDevice, 0u);
    }
    static void TearDownTestSuite() {
        if (sHost) sHost->shutdown();
        delete sHost;
        sHost = nullptr;
        delete sRings;
        sRings = nullptr;
        delete sRoad;
        sRoad = nullptr;
        hx::sys::resetProcessOverrides();
        delete sRoot;
        sRoot = nullptr;
    }
    static void settle() {
        hx::kern::waitQuiet();
        sHost->settle();
    }

    // The plug-in's device object (held while the test looks).
    struct Held {
        explicit Held(AudioObjectID id)
            : object(QnASPlugInObjectMap::CopyObjectByObjectID(id)),
              device(dynamic_cast<QnASPlugInDevice*>(object)) {}
        ~Held() {
            if (object) QnASPlugInObjectMap::ReleaseObject(object);
        }
        QnASPlugInObject* object;
        QnASPlugInDevice* device;
    };

    static void setRate(Float64 rate) {
        const AudioObjectPropertyAddress a = global("nsrt");
        ASSERT_EQ(sHost->setPropertyData(sDevice, 0, a, 0, nullptr, sizeof rate, &rate), 0);
        for (int i = 0; i < 100; ++i) {
            settle();
            const auto info = sHost->device(sDevice);
            if (info && info->usable && info->sampleRate == rate) return;
            sRoad->run(10000);
        }
        FAIL() << "the rate did not change to " << rate;
    }

    static hx::test::TempRoot* sRoot;
    static hx::devroad::DeviceRoad* sRoad;
    static hx::coreaudio::ServerHost* sHost;
    static hx::sim::MappedRings* sRings;
    static AudioObjectID sDevice;
};

hx::test::TempRoot* DeviceStack::sRoot = nullptr;
hx::devroad::DeviceRoad* DeviceStack::sRoad = nullptr;
hx::coreaudio::ServerHost* DeviceStack::sHost = nullptr;
hx::sim::MappedRings* DeviceStack::sRings = nullptr;
AudioObjectID DeviceStack::sDevice = 0;

// Ten seconds at 512 frames a cycle, at 48 and 192 kHz.
TEST_F(DeviceStack, TenSecondsLoopBackBitExactWithStampsAtTheKernelsTimes) {
    for (const Float64 rate : {48000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        setRate(rate);
        const auto info = sHost->device(sDevice);
        ASSERT_TRUE(info && info->usable);
        ASSERT_EQ(info->streams[0].at(0).format.mBytesPerFrame, kBytesPerFrame);
        ASSERT_EQ(info->streams[1].at(0).format.mBytesPerFrame, kBytesPerFrame);
        const UInt32 ring = info->ringPeriod;
        ASSERT_EQ(ring, 65536u);
        Held held(sDevice);
        ASSERT_NE(held.device, nullptr);
        QnASPlugInDevice& device = *held.device;
        Float64 sample = -1;
        UInt64 host = 1, seed = 0;
        device.GetZeroTimeStamp(sample, host, seed);
        EXPECT_EQ(sample, 0.0); // before the start
        EXPECT_EQ(host, 0u);

        servertest::RampLoopback loopback(size_t(rate) * (kSeconds + 1));
        loopback.watchRings(*sRings);
        std::optional<QnASPlugInDevice::Counters> afterFirst;
        hx::coreaudio::ServerClientIO io;
        io.sink = [&](const void* in, UInt32 bytes, const AudioServerPlugInIOCycleInfo& c) {
            loopback.sink(in, bytes, c);
        };
        io.source = [&](void* out, UInt32 bytes, const AudioServerPlugInIOCycleInfo& c) {
            // Before the first write of the run: what the first read counted.
            if (!afterFirst) afterFirst = device.counters();
            loopback.play(out, bytes, c);
        };
        sHost->setClientIO(sDevice, io);
        UInt32 client = 0;
        ASSERT_EQ(sHost->addClient(sDevice, 4242, nullptr, &client), 0);
        const auto statsBefore = sHost->statistics();
        const auto modelBefore = sRoad->harness()->model()->streamStats();
        ASSERT_EQ(sHost->startIO(sDevice, client), 0);

        // The stamps as they move, each against the kernel's host time for
        // its position (the writer's own history, read while the kernel is
        // quiet and the position is recent).
        AudioSMWriter& writer = sRoad->harness()->device()->getInputRing();
        std::vector<Float64> stamps;
        uint64_t stampMismatches = 0;
        for (uint64_t t = 0; t < kSeconds * 1000000; t += kSliceMicros) {
            sRoad->run(kSliceMicros);
            hx::kern::waitQuiet();
            device.GetZeroTimeStamp(sample, host, seed);
            if (host == 0 || (!stamps.empty() && stamps.back() == sample)) continue;
            stamps.push_back(sample);
            if (host != writer.GetTimeStamp(device.zeroBase() + uint64_t(sample)))
                ++stampMismatches;
        }
        const auto model = sRoad->harness()->model()->streamStats();
        const auto counters = device.counters();
        const auto stats = sHost->statistics();
        // The recording must hold every frame the run's time asked for.
        loopback.markStop(UInt32(rate), kFrames, info->safetyOffset[0] + info->latency[0]);
        EXPECT_EQ(sHost->stopIO(sDevice, client), 0);
        EXPECT_EQ(sHost->removeClient(sDevice, client), 0);
        device.GetZeroTimeStamp(sample, host, seed);
        EXPECT_EQ(sample, 0.0); // after the stop
        EXPECT_EQ(host, 0u);

        // The host's side: a cycle every 512 frames, none dropped, the
        // stamps whole rings apart, no buffer overrun.
        const uint64_t cycles = stats.cycles - statsBefore.cycles;
        EXPECT_GE(cycles, uint64_t(rate) * kSeconds / kFrames - 2);
        EXPECT_EQ(stats.drops - statsBefore.drops, 0u);
        EXPECT_EQ(stats.stampErrors - statsBefore.stampErrors, 0u);
        EXPECT_EQ(stats.canaryHits - statsBefore.canaryHits, 0u);
        // The device's: nothing under- or overrun after the first cycle.
        ASSERT_TRUE(afterFirst.has_value());
        EXPECT_EQ(counters.inUnderruns, afterFirst->inUnderruns);
        EXPECT_EQ(counters.outUnderruns, afterFirst->outUnderruns);
        EXPECT_EQ(counters.inOverloads, afterFirst->inOverloads);
        EXPECT_EQ(counters.outOverloads, afterFirst->outOverloads);

        // Zero stamps: 0 at the start, then one more ring each time.
        ASSERT_GE(stamps.size(), size_t(rate) * kSeconds / ring - 1);
        for (size_t i = 0; i < stamps.size(); ++i)
            EXPECT_EQ(stamps[i], Float64(i) * ring) << i;
        EXPECT_EQ(stampMismatches, 0u);

        // The model played the ramp in order: every frame, nothing else.
        EXPECT_EQ(model.corruptFrames - modelBefore.corruptFrames, 0u);
        EXPECT_EQ(model.discontinuities - modelBefore.discontinuities, 0u);
        EXPECT_EQ(model.dropouts - modelBefore.dropouts, 0u);
        EXPECT_GT(model.rampFrames - modelBefore.rampFrames, uint64_t(rate) * (kSeconds - 1));

        // The loopback: silence until the ramp comes back, then input frame
        // m carries counter m - latency, the one latency to the end, at the
        // round trip the plug-in and the kernel state.
        const int64_t stated = loopback.statedRoundTrip(UInt32(rate));
        ASSERT_NE(stated, hx::sim::loopback::kNoRoundTrip) << "the plug-in stated its write-ahead";
        loopback.expectRoundTrip(stated);
        const auto heard = loopback.check();
        EXPECT_EQ(heard.roundTripTimelines, 1u);
        EXPECT_EQ(heard.roundTrip, stated);
        EXPECT_GT(heard.latency, 0);
        EXPECT_EQ(heard.gaps, 0u);
        EXPECT_EQ(heard.lost(), 0u) << heard.failure() << ", latency " << heard.latency;
        EXPECT_GT(loopback.expectedFrames(), 0u) << "the run's length given";
        EXPECT_EQ(heard.matched, heard.counted);
    }
}

} // namespace
