// The audio server plug-in playing on the whole stack, as the audio server
// runs it: the bus with an HX-5100 in loopback, the kernel driver and its
// audio-server client, the user-side IOKit in process, the server host with
// the plug-in's driver interface (the device found by discovery), a float
// client playing the ramp and recording what comes back, on the virtual
// clock. The plug-in is one per process, so every row runs in a process of
// its own (the test binary run again for the row).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "abi/ProductIdentities.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "abi/QN_StateChange.h"
#include "abi/ServiceClass.h"
#include "device/DriverConnection.h"
#include "sim/harness/device/DeviceRoad.h"
#include "sim/RingWatch.h"
#include "sim/SimReplayDevice.h"
#include "sim/StatedRoundTrip.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/ClassAudioModel.h"
#include "platform/usb/devices/HX5100Model.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "plugins/server/QnLinearRegression.h"
#include "tests/plugins/server/OwnProcess.h"
#include "tests/plugins/server/RampLoop.h"
#include "tests/plugins/server/ServerDriverReference.h"
#include "tests/plugins/server/ServerHostStart.h"
#include "tests/plugins/server/ShortRingArm.h"
#include "tests/support/ClassControlsLayout.h"

namespace {

using hx::coreaudio::fourCC;
using hx::coreaudio::ServerHost;
using hx::devroad::DeviceRoad;
using hx::devroad::RampProc;

constexpr UInt32 kFramesPerCycle = 512;

AudioObjectPropertyAddress address(const char (&selector)[5], const char (&scope)[5] = "glob") {
    return {fourCC(selector), fourCC(scope), 0};
}

// One zero time stamp as the IO thread read it.
struct Stamp {
    Float64 sample = 0;
    UInt64 host = 0;
};

// The machine booted in this process (another client configured the device
// first, as on hxsim's server road), the server host with the plug-in
// loaded, the HX-5100 it listed, routed straight through, and a float client
// ready to start.
class PlayStack {
public:
    explicit PlayStack(uint32_t rate, int32_t ppm = 0,
                       hx::harness::DeviceKind device = hx::harness::DeviceKind::HX5100,
                       std::shared_ptr<hx::usb::devices::HX5100Model> model = nullptr)
        : mRoad(roadOptions(rate, ppm, device, std::move(model))) {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::sys::setOwnUid(501);
        ramp.recorded.reserve(size_t(rate) * 2 * 24);
    }
    ~PlayStack() {
        if (mHost) mHost->shutdown();
        if (mDevice) QnASPlugInObjectMap::ReleaseObject(mDevice);
    }

    // Boots, loads, finds the device, routes and sets the rate.
    void boot(Float64 rate) {
        ASSERT_TRUE(mRoad.boot()) << mRoad.error();
        if (farlaneMap) {
            ASSERT_NO_FATAL_FAILURE(setFarlaneConfiguration());
        }
        hx::coreaudio::ServerHostOptions options;
        options.framesPerCycle = kFramesPerCycle;
        options.release = "13.0.0";
        mHost = std::make_unique<ServerHost>(options);
        ASSERT_EQ(mHost->loadDriver(hx::test::serverDriverReference()), 0);
        ASSERT_TRUE(waitUntil([&] { return listedDevice() != 0; }));
        id = listedDevice();
        mDevice = dynamic_cast<QnASPlugInDevice*>(QnASPlugInObjectMap::CopyObjectByObjectID(id));
        ASSERT_NE(mDevice, nullptr);
        uint8_t matrix[32] = {1};
        CFDataRef routing = CFDataCreate(nullptr, matrix, sizeof matrix);
        ASSERT_EQ(
            host().setPropertyData(id, 0, address("QnRM"), 0, nullptr, sizeof routing, &routing),
            0);
        CFRelease(routing);
        setRate(rate);
        ASSERT_EQ(nominalRate(), rate);
    }

    // Writes 'nsrt' and lets the host perform what it requested.
    void setRate(Float64 rate) {
        ASSERT_EQ(host().setPropertyData(id, 0, address("nsrt"), 0, nullptr, sizeof rate, &rate),
                  0);
        settle();
    }
    Float64 nominalRate() {
        Float64 rate = 0;
        UInt32 size = 0;
        EXPECT_EQ(
            host().getPropertyData(id, 0, address("nsrt"), 0, nullptr, sizeof rate, &size, &rate),
            0);
        return rate;
    }
    UInt32 u32(const char (&selector)[5]) {
        UInt32 v = 0, size = 0;
        EXPECT_EQ(host().getPropertyData(id, 0, address(selector), 0, nullptr, 4, &size, &v), 0);
        return v;
    }

    // The float client: the ramp out, the loopback in, and every new zero
    // time stamp the IO thread reads.
    void start() {
        hx::coreaudio::ServerClientIO io;
        io.floatSink = [this](const float* in, UInt32 ch, UInt32 frames, const auto& cycle) {
            // The ramp's channels of a device that reports more.
            if (ch != ramp.channels) {
                mNarrowInput.resize(size_t(frames) * ramp.channels);
                for (UInt32 f = 0; f < frames; ++f)
                    for (UInt32 c = 0; c < ramp.channels; ++c)
                        mNarrowInput[f * ramp.channels + c] = c < ch ? in[f * ch + c] : 0.0f;
                in = mNarrowInput.data();
                ch = ramp.channels;
            }
            mLoop.heard(in, ch, frames);
            noteStamp();
            if (++mInputCycles == 1) mAfterFirstCycle = mDevice->counters();
            if (afterInput) afterInput(cycle);
        };
        io.floatSource = [this](float* out, UInt32 ch, UInt32 frames, const auto& cycle) {
            // The restarted IO's first cycle (where it came back after the
            // last declared break): the plug-in counts the cycles it wrote
            // from each start of its IO, and has written none of this one.
            // Its output sample time need not go back: a restart whose IO
            // ran a cycle before the next change stopped it again begins
            // that next IO's timeline later than the cycle it ran.
            const Float64 outTime = cycle.mOutputTime.mSampleTime;
            // What the host and the plug-in state of the round trip: the
            // distance between the cycle's output and input sample times,
            // and the write-ahead the plug-in wrote the last cycle's output
            // at (none before the first).
            mStampGap.see(std::llround(outTime - cycle.mInputTime.mSampleTime));
            if (const int64_t ahead = hx::sim::statedWriteOffset(mRings.outputRing()); ahead >= 0)
                mWriteAhead.see(ahead);
            if (mOutStarted && mDevice->counters().outCycles == 0) ramp.markBack();
            mOutStarted = true;
            float* wide = out;
            const UInt32 wideChannels = ch;
            if (ch != ramp.channels) {
                mNarrowOutput.assign(size_t(frames) * ramp.channels, 0.0f);
                out = mNarrowOutput.data();
                ch = ramp.channels;
            }
            mLoop.play(id, ramp, out, ch, frames);
            if (wide != out)
                for (UInt32 f = 0; f < frames; ++f)
                    for (UInt32 c = 0; c < wideChannels; ++c)
                        wide[f * wideChannels + c] = c < ch ? out[f * ch + c] : 0.0f;
        };
        servertest::startClient(host(), id, io, CFSTR("com.korvex.playstack"), mClient);
    }
    void stop() {
        servertest::stopClient(host(), id, mClient);
        settle();
    }
    // Where the run stops the IO (before stop()): the recording must hold
    // the frames from the restarted IO's first cycle to here (the device's
    // rate, its input safety offset and latency as the host reads them).
    void markStop() {
        const auto info = host().device(id);
        ASSERT_TRUE(info && info->usable);
        ramp.markStop(UInt32(info->sampleRate), kFramesPerCycle,
                      info->safetyOffset[0] + info->latency[0],
                      hx::sim::loopback::StopClock::Stepped);
    }
    void run(uint64_t micros) { mRoad.run(micros); }
    // After the run: the ramp's round trip as the server road states it,
    // the host's and the plug-in's figures on the kernel's rings' own at
    // `rate` (hx::sim::statedRoundTrip), checked on every timeline when
    // neither figure changed and the rate held (`kept`), else on the first.
    // False where a figure was never seen.
    bool stateRoundTrip(uint32_t rate, bool rateKept = true) {
        if (!mStampGap.known() || !mWriteAhead.known()) return false;
        ramp.expectedRoundTrip =
            hx::sim::statedRoundTrip(mStampGap.first() + mWriteAhead.first(), rate);
        ramp.roundTripKeptOverBreaks = rateKept && !mStampGap.changed() && !mWriteAhead.changed();
        return true;
    }

    std::vector<Stamp> stamps() {
        std::lock_guard<std::mutex> g(mLock);
        return mStamps;
    }
    QnASPlugInDevice::Counters firstCycleCounters() const { return mAfterFirstCycle; }
    QnASPlugInDevice& device() { return *mDevice; }
    ServerHost& host() { return *mHost; }
    DeviceRoad& road() { return mRoad; }
    void settle() {
        hx::kern::waitQuiet();
        mHost->settle();
    }

    RampProc ramp;
    AudioObjectID id = 0;
    // Runs on the IO thread after each cycle's input was taken (set before
    // start).
    std::function<void(const AudioServerPlugInIOCycleInfo&)> afterInput;
    // A first-generation Farlane: its configuration and map set before the
    // plug-in loads (setFarlaneConfiguration).
    bool farlaneMap = false;

private:
    // A first-generation Farlane streams what its channel map asks: as a
    // control panel would, another connection sets 2 inputs and 2 outputs
    // of 24 bits with the first two of each in use (code 68).
    void setFarlaneConfiguration() {
        io_iterator_t it = 0;
        ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it),
                  KERN_SUCCESS);
        io_service_t service = IOIteratorNext(it);
        IOObjectRelease(it);
        DriverConnection panel(service);
        IOObjectRelease(service);
        ASSERT_TRUE(panel.ioIsOpen());
        QN_Sorvik_ConfigAndMap request{};
        request.cConfig = {48000, 2, 24, 2, 24};
        for (int k = 0; k < 8; ++k)
            request.cMap.mEInputMap[k] = request.cMap.mEOutputMap[k] = 0xFF;
        request.cMap.mEInputMap[0] = 160;
        request.cMap.mEInputMap[1] = 161;
        request.cMap.mEOutputMap[0] = 32;
        request.cMap.mEOutputMap[1] = 33;
        {
            DriverConnection::RecordGuard g(panel);
            std::memset(g.record().payload, 0, sizeof g.record().payload);
            const uint32_t code = EQN_SetSorvikConfigAndMap;
            std::memcpy(g.record().payload, &code, sizeof code);
            std::memcpy(g.record().payload + 4, &request, sizeof request);
            ASSERT_TRUE(panel.callDriver(kSetConfigRequest));
        }
        hx::kern::waitQuiet();
        mRoad.run(300000);
        const QnChannelSettings now = mRoad.harness()->device()->getCurrentSettings();
        ASSERT_EQ(now.OutChannels, 2u);
        ASSERT_EQ(now.InResolution, 24u);
    }
    static constexpr uint32_t kSetConfigRequest = 35; // the dispatch request

    static hx::devroad::RoadOptions
    roadOptions(uint32_t rate, int32_t ppm, hx::harness::DeviceKind device,
                std::shared_ptr<hx::usb::devices::HX5100Model> model) {
        hx::devroad::RoadOptions o;
        o.rate = rate;
        o.ppm = ppm;
        o.device = device;
        o.model = std::move(model);
        o.routeFirst = false; // the plug-in routes
        return o;
    }
    AudioObjectID listedDevice() {
        AudioObjectID list[4] = {};
        UInt32 size = 0;
        if (mHost->getPropertyData(kAudioObjectPlugInObject, 0, address("dev#"), 0, nullptr,
                                   sizeof list, &size, list) != 0 ||
            size < 4)
            return 0;
        return list[0];
    }
    // Lets machine time pass in small steps until done() holds.
    template <class Pred> bool waitUntil(Pred done) {
        for (int i = 0; i < 300 && !done(); ++i) {
            settle();
            if (!done()) mRoad.run(10000);
        }
        settle();
        return done();
    }
    void noteStamp() {
        AudioServerPlugInDriverRef driver = hx::test::serverDriverReference();
        Stamp s;
        UInt64 seed = 0;
        if ((*driver)->GetZeroTimeStamp(driver, id, 0, &s.sample, &s.host, &seed) != 0 ||
            s.host == 0)
            return;
        std::lock_guard<std::mutex> g(mLock);
        if (mStamps.empty() || mStamps.back().sample != s.sample || mStamps.back().host != s.host)
            mStamps.push_back(s);
    }

    hx::test::TempRoot mRoot;
    // The plug-in's rings, from before it loads.
    hx::sim::MappedRings mRings;
    hx::sim::StatedFigure mStampGap, mWriteAhead; // IO thread
    DeviceRoad mRoad;
    std::unique_ptr<ServerHost> mHost;
    QnASPlugInDevice* mDevice = nullptr;
    UInt32 mClient = 0;
    std::vector<float> mNarrowInput, mNarrowOutput;
    servertest::RampLoop mLoop;
    bool mOutStarted = false; // IO thread
    uint64_t mInputCycles = 0;
    QnASPlugInDevice::Counters mAfterFirstCycle{};
    std::mutex mLock;
    std::vector<Stamp> mStamps;
};

// Ten seconds of 512-frame cycles: every frame the model plays is the
// ramp's n (played as n / 8,388,608), every frame that returns is
// (float)(n × 256) / 2,147,483,520.0 at one latency, the zero time stamps
// advance by one ring period each, and after the first cycle neither side
// underruns or overloads.
void playTenSeconds(uint32_t rate,
                    hx::harness::DeviceKind device = hx::harness::DeviceKind::HX5100) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    PlayStack stack(rate, 0, device);
    stack.farlaneMap = device == hx::harness::DeviceKind::Farlane1;
    ASSERT_NO_FATAL_FAILURE(stack.boot(rate));
    const UInt32 ring = stack.u32("ring");
    EXPECT_EQ(ring, 65536u);
    ASSERT_NO_FATAL_FAILURE(stack.start());
    stack.run(10000000);
    // What the model heard while the client played (after the stop it
    // plays on what the kernel still sends).
    const auto model = stack.road().harness()->model()->streamStats();
    ASSERT_NO_FATAL_FAILURE(stack.markStop());
    ASSERT_NO_FATAL_FAILURE(stack.stop());

    const auto stats = stack.host().statistics();
    const uint64_t cycles = uint64_t(rate) * 10 / kFramesPerCycle;
    EXPECT_GE(stats.cycles, cycles * 98 / 100);
    EXPECT_LE(stats.cycles, cycles + 2);
    EXPECT_EQ(stats.stampErrors, 0u);
    EXPECT_EQ(stats.drops, 0u);
    EXPECT_EQ(stats.canaryHits, 0u);

    // Every frame the run asked for from the first cycle to the stop came
    // back matched, at the round trip the host, the plug-in and the kernel
    // state: one the recording lacks is missing. A Farlane's transport has
    // output leads of its own that nothing here states: its round trip is
    // not checked.
    const bool stated = device == hx::harness::DeviceKind::HX5100;
    if (stated) {
        ASSERT_TRUE(stack.stateRoundTrip(rate)) << "the host and the plug-in stated it";
    }
    const auto check = stack.ramp.classify();
    EXPECT_EQ(check.lost(), 0u) << check.failure();
    EXPECT_EQ(check.timelines, 1u);
    if (stated) {
        EXPECT_EQ(check.roundTripTimelines, 1u);
        EXPECT_EQ(check.roundTrip, stack.ramp.expectedRoundTrip);
    }
    EXPECT_GT(stack.ramp.expectedFrames, 0u) << "the run's length given";
    EXPECT_EQ(check.matched, check.counted);
    EXPECT_GE(model.rampFrames, uint64_t(rate) * 99 / 10);
    EXPECT_EQ(model.corruptFrames, 0u);
    EXPECT_EQ(model.discontinuities, 0u);
    EXPECT_EQ(model.dropouts, 0u);
    EXPECT_EQ(model.fifoUnderrunFrames, 0u);
    EXPECT_EQ(model.fifoOverflowFrames, 0u);

    const std::vector<Stamp> stamps = stack.stamps();
    EXPECT_GE(stamps.size(), size_t(uint64_t(rate) * 10 / ring - 1));
    for (size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i].sample - stamps[i - 1].sample, Float64(ring)) << "stamp " << i;
        EXPECT_GT(stamps[i].host, stamps[i - 1].host) << "stamp " << i;
    }

    const QnASPlugInDevice::Counters first = stack.firstCycleCounters();
    const QnASPlugInDevice::Counters last = stack.device().counters();
    EXPECT_EQ(last.inUnderruns, first.inUnderruns);
    EXPECT_EQ(last.outUnderruns, first.outUnderruns);
    EXPECT_EQ(last.inOverloads, first.inOverloads);
    EXPECT_EQ(last.outOverloads, first.outOverloads);
    EXPECT_GE(last.inCycles, cycles * 98 / 100);
    EXPECT_GE(last.outCycles, cycles * 98 / 100);
}

TEST(ServerPlayStack, TenSecondsAt48kHzReturnBitExact) {
    servertest::inOwnProcess([] { playTenSeconds(48000); });
}

TEST(ServerPlayStack, TenSecondsAt192kHzReturnBitExact) {
    servertest::inOwnProcess([] { playTenSeconds(192000); });
}

TEST(ServerPlayStack, TenSecondsOnAFirstGenerationFarlaneReturnBitExact) {
    servertest::inOwnProcess([] { playTenSeconds(48000, hx::harness::DeviceKind::Farlane1); });
}

// A first-generation Farlane whose map nobody set runs the kernel's own
// first setting (2 inputs of 16 bits, no outputs): the plug-in's start
// attaches at once and five seconds of cycles follow, every zero time stamp
// one ring period on, the input never short after the first cycle.
void streamAFarlanesFirstSetting() {
    PlayStack stack(48000, 0, hx::harness::DeviceKind::Farlane1);
    ASSERT_NO_FATAL_FAILURE(stack.boot(48000));
    const QnChannelSettings first = stack.road().harness()->device()->getCurrentSettings();
    EXPECT_EQ(first.InChannels, 2u);
    EXPECT_EQ(first.InResolution, 16u);
    EXPECT_EQ(first.OutChannels, 0u);
    const UInt32 ring = stack.u32("ring");
    ASSERT_NO_FATAL_FAILURE(stack.start());
    stack.run(5000000);
    const auto model = stack.road().harness()->model()->streamStats();
    ASSERT_NO_FATAL_FAILURE(stack.stop());
    const auto stats = stack.host().statistics();
    const uint64_t cycles = 48000u * 5 / kFramesPerCycle;
    EXPECT_GE(stats.cycles, cycles * 98 / 100);
    EXPECT_EQ(stats.stampErrors, 0u);
    EXPECT_EQ(stats.drops, 0u);
    EXPECT_EQ(model.inFramesLost, 0u);
    const std::vector<Stamp> stamps = stack.stamps();
    EXPECT_GE(stamps.size(), size_t(48000u * 5 / ring - 1));
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_EQ(stamps[i].sample - stamps[i - 1].sample, Float64(ring)) << "stamp " << i;
    const QnASPlugInDevice::Counters firstCycle = stack.firstCycleCounters();
    const QnASPlugInDevice::Counters last = stack.device().counters();
    EXPECT_EQ(last.inUnderruns, firstCycle.inUnderruns);
    EXPECT_EQ(last.inOverloads, firstCycle.inOverloads);
    EXPECT_GE(last.inCycles, cycles * 98 / 100);
}

TEST(ServerPlayStack, AFirstGenerationFarlanesFirstSettingStartsAndStreams) {
    servertest::inOwnProcess(streamAFarlanesFirstSetting);
}

// The clock fit fed by the device's time-stamp history, as the zero-stamp
// thread feeds it, while the model's clock runs 200 ppm fast: after a few
// rounds it is stable, within 10 ppm of the slope the kernel's own stamps
// show end to end, and that slope carries the model's offset.
void fitFollowsTheKernelsStamps() {
    PlayStack stack(48000, 200);
    ASSERT_NO_FATAL_FAILURE(stack.boot(48000));
    ASSERT_NO_FATAL_FAILURE(stack.start());
    stack.run(2000000);
    const double nominal = 1e9 / 48000.0;
    QnLinearRegression fit;
    fit.setDataFetcher(&stack.device(), &QnASPlugInDevice::lrDataProvider);
    fit.init(nominal, 0);
    for (int round = 0; round < 20; ++round) {
        stack.run(50000);
        fit.fitRound();
    }
    std::vector<double> x(QnLinearRegression::kMaxPairs), y(QnLinearRegression::kMaxPairs);
    UInt32 count = 0;
    QnASPlugInDevice::lrDataProvider(&stack.device(), count, x.data(), y.data());
    ASSERT_NO_FATAL_FAILURE(stack.stop());

    ASSERT_GE(count, QnLinearRegression::kMinPairsForOutliers);
    const UInt32 n = count < QnLinearRegression::kMaxPairs ? count : QnLinearRegression::kMaxPairs;
    const double kernelSlope = (y[n - 1] - y[0]) / (x[n - 1] - x[0]);
    double slope = 0, intercept = 0, correlation = 0;
    fit.getLRParameters(slope, intercept, correlation);
    EXPECT_TRUE(fit.isStable()) << "correlation " << correlation << " pairs " << fit.getCount()
                                << " quality " << std::log10(1.0 - correlation);
    EXPECT_LT(std::fabs(slope / kernelSlope - 1.0), 10e-6) << slope << " " << kernelSlope;
    // A device 200 ppm fast takes 200 ppm fewer host nanoseconds a sample.
    EXPECT_NEAR(nominal / kernelSlope - 1.0, 200e-6, 20e-6) << kernelSlope;
}

// A read that finds the input ring a few frames short at its first attempt,
// the missing frames arriving 100 us later (the bus holds back the input
// transfer the read ends in): the read waits for them and takes every frame,
// no underrun, and every frame comes back the ramp at one latency.
void aReadAFewFramesShortWaitsForTheLateInput() {
    PlayStack stack(48000);
    ASSERT_NO_FATAL_FAILURE(stack.boot(48000));
    UInt32 saftIn = 0, size = 0;
    ASSERT_EQ(stack.host().getPropertyData(stack.id, 0, address("saft", "inpt"), 0, nullptr, 4,
                                           &size, &saftIn),
              0);
    servertest::InputMonitorOn monitor;
    ASSERT_TRUE(monitor);
    hx::harness::ClientHarness* machine = stack.road().harness();
    servertest::ShortRingArm arm(saftIn, [machine](uint64_t at, uint64_t late) {
        const uint64_t when = hx::clock::nowNanos() + at;
        return machine->bus()->holdIsochronousInput(machine->port(), when, when + late)
                   ? kIOReturnSuccess
                   : kIOReturnNotReady;
    });
    stack.afterInput = [&arm](const AudioServerPlugInIOCycleInfo& c) { arm.afterInput(c); };
    ASSERT_NO_FATAL_FAILURE(stack.start());
    // Six arms 20 cycles apart take about a second and a half.
    for (int i = 0; i < 60 && arm.armed().size() < servertest::ShortRingArm::kArms; ++i)
        stack.run(100000);
    stack.run(200000);
    const auto model = stack.road().harness()->model()->streamStats();
    ASSERT_NO_FATAL_FAILURE(stack.markStop());
    ASSERT_NO_FATAL_FAILURE(stack.stop());

    servertest::expectShortReads(arm.armed());
    EXPECT_EQ(machine->bus()->isochronousInputsHeld(), servertest::ShortRingArm::kArms);
    ASSERT_TRUE(stack.stateRoundTrip(48000)) << "the host and the plug-in stated it";
    const auto check = stack.ramp.classify();
    EXPECT_EQ(check.roundTripTimelines, 1u);
    EXPECT_EQ(check.lost(), 0u) << check.failure();
    EXPECT_EQ(check.timelines, 1u);
    EXPECT_GT(stack.ramp.expectedFrames, 0u) << "the run's length given";
    EXPECT_EQ(check.matched, check.counted);
    EXPECT_EQ(model.corruptFrames, 0u);
    EXPECT_EQ(stack.device().counters().inUnderruns, stack.firstCycleCounters().inUnderruns);
}

TEST(ServerPlayStack, AReadAFewFramesShortWaitsForTheLateInputAndLosesNothing) {
    servertest::inOwnProcess(aReadAFewFramesShortWaitsForTheLateInput);
}

TEST(ServerPlayStack, TheFitOfTheKernelsStampsFollowsAFastDeviceClock) {
    servertest::inOwnProcess(fitFollowsTheKernelsStamps);
}

// The positions of the lines in the log, in the order given; npos for a
// line that is missing or out of order.
std::vector<size_t> inOrder(const std::string& log, const std::vector<std::string>& lines) {
    std::vector<size_t> at;
    size_t from = 0;
    for (const std::string& line : lines) {
        const size_t found = from == std::string::npos ? from : log.find(line, from);
        at.push_back(found);
        from = found == std::string::npos ? found : found + line.size();
    }
    return at;
}

// 'nsrt' 44100 while the client streams at 48 kHz: the host stops IO, the
// plug-in performs the change it requested (one request 6 with the new
// settings reaches the kernel), the host starts IO again, and the audio
// after the restart returns bit exact like the audio before it.
void rateChangeWhileStreaming() {
    PlayStack stack(48000);
    ASSERT_NO_FATAL_FAILURE(stack.boot(48000));
    ASSERT_NO_FATAL_FAILURE(stack.start());
    stack.run(1000000);
    const hx::harness::Machine& machine = stack.road().harness()->machine();
    const uint64_t requests6 = machine.requestsServed(6);
    const size_t changesBefore = stack.host().configurationChanges().size();
    hx::log::Capture log;
    const Float64 rate = 44100;
    stack.ramp.markBreak();
    ASSERT_EQ(
        stack.host().setPropertyData(stack.id, 0, address("nsrt"), 0, nullptr, sizeof rate, &rate),
        0);
    stack.settle();
    stack.run(2000000);
    ASSERT_NO_FATAL_FAILURE(stack.markStop());
    ASSERT_NO_FATAL_FAILURE(stack.stop());
    // The run asked for the frames from the restarted IO's first cycle on,
    // and the IO stopped where that cycle found the recording (no cycle
    // between).
    EXPECT_GT(stack.ramp.breaks.back().askedFromBack, 44100u);
    EXPECT_EQ(stack.ramp.breaks.back().stop, stack.ramp.breaks.back().back);
    EXPECT_NE(stack.ramp.breaks.back().stop, SIZE_MAX);

    const auto changes = stack.host().configurationChanges();
    ASSERT_EQ(changes.size(), changesBefore + 1);
    EXPECT_EQ(changes.back().action, UInt64(kQnConfigChangeSampleRate));
    EXPECT_TRUE(changes.back().performed);
    EXPECT_EQ(machine.requestsServed(6), requests6 + 1);
    EXPECT_EQ(stack.nominalRate(), 44100.0);
    const std::vector<size_t> at = inOrder(log.text(), {"onStopHardware",
                                                        "PerformConfigChange received "
                                                        "kQnConfigChangeSampleRate",
                                                        "configure fr:44100 ", "onStartHardware"});
    for (size_t i = 0; i < at.size(); ++i)
        EXPECT_NE(at[i], std::string::npos) << "line " << i << " of the change";

    // Two timelines of audio (the restart's first frames lie before its
    // sample time 0, silence), each the ramp bit for bit, the second going
    // on after the first and holding every frame the run asked for from the
    // restarted IO's first cycle. The first at the round trip the host, the
    // plug-in and the kernel state at 48 kHz (the second's rate is
    // another).
    ASSERT_TRUE(stack.stateRoundTrip(48000, false)) << "the host and the plug-in stated it";
    const auto heard = stack.ramp.classify();
    EXPECT_EQ(heard.roundTripTimelines, 1u);
    EXPECT_EQ(heard.timelines, 2u);
    EXPECT_EQ(heard.lost(), 0u) << heard.failure();
    EXPECT_EQ(heard.matched, heard.counted);
    const auto stats = stack.host().statistics();
    EXPECT_EQ(stats.stampErrors, 0u);
    EXPECT_EQ(stats.drops, 0u);
    const auto model = stack.road().harness()->model()->streamStats();
    EXPECT_EQ(model.corruptFrames, 0u);
}

TEST(ServerPlayStack, ARateWrittenWhileStreamingStopsPerformsAndRestartsBitExact) {
    servertest::inOwnProcess(rateChangeWhileStreaming);
}

// A burst of rate writes while streaming, none waiting for the last: each
// is its own change, performed in order with its own rate (the kernel
// configures each in turn), and the device ends at the last.
void burstOfRateWrites() {
    PlayStack stack(48000);
    ASSERT_NO_FATAL_FAILURE(stack.boot(48000));
    ASSERT_NO_FATAL_FAILURE(stack.start());
    stack.run(500000);
    const size_t changesBefore = stack.host().configurationChanges().size();
    hx::log::Capture log;
    // Distinct, and none the rate in force, however far the host got.
    const Float64 rates[] = {44100, 96000, 88200};
    // A write waits on the device's state while a change is performed,
    // which waits on the machine's time; the wait stands aside from the
    // clock, so each write requests its change whenever it gets through.
    for (size_t i = 0; i < std::size(rates); ++i)
        stack.ramp.markBreak();
    for (Float64 rate : rates)
        ASSERT_EQ(stack.host().setPropertyData(stack.id, 0, address("nsrt"), 0, nullptr,
                                               sizeof rate, &rate),
                  0)
            << rate;
    stack.settle();
    stack.run(1000000);
    ASSERT_NO_FATAL_FAILURE(stack.markStop());
    ASSERT_NO_FATAL_FAILURE(stack.stop());
    EXPECT_GT(stack.ramp.breaks.back().askedFromBack, 0u);

    const auto changes = stack.host().configurationChanges();
    ASSERT_EQ(changes.size(), changesBefore + 3);
    for (size_t i = changesBefore; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].action, UInt64(kQnConfigChangeSampleRate)) << i;
        EXPECT_TRUE(changes[i].performed) << i;
    }
    const std::vector<size_t> at =
        inOrder(log.text(), {"configure fr:44100 ", "configure fr:96000 ", "configure fr:88200 "});
    for (size_t i = 0; i < at.size(); ++i)
        EXPECT_NE(at[i], std::string::npos) << "rate " << i << " of the burst";
    EXPECT_EQ(stack.nominalRate(), 88200.0);
    EXPECT_EQ(stack.device().outstandingConfigChanges(), 0u);
    // The first timeline at the round trip stated at 48 kHz.
    ASSERT_TRUE(stack.stateRoundTrip(48000, false)) << "the host and the plug-in stated it";
    const auto heard = stack.ramp.classify();
    EXPECT_EQ(heard.roundTripTimelines, 1u);
    EXPECT_EQ(heard.lost(), 0u) << heard.failure();
    EXPECT_GE(heard.timelines, 2u);
}

TEST(ServerPlayStack, ABurstOfRateWritesIsPerformedEachWithItsOwnRate) {
    servertest::inOwnProcess(burstOfRateWrites);
}

// The system sleeps and wakes while the client streams: the sleep notice
// sends request 43 and the output turns to silence; the wake notice sends
// request 44, waits five seconds and requests a wake-up change, which the
// host performs (IO stopped and started again); the ramp then resumes, bit
// exact, and goes on returning. With the replay fault, the device's capture
// goes back at the wake to where it was half a second into the run and goes
// on from there: the audio after the wake replays what was heard before,
// and every frame of it that does not come after everything heard before is
// lost as differing (never a timeline of its own that passes).
void sleepAndWakeWhileStreaming(bool replay) {
    auto replaying = replay ? hx::sim::ReplayingHX5100::hx5100(true) : nullptr;
    PlayStack stack(48000, 0, hx::harness::DeviceKind::HX5100, replaying);
    ASSERT_NO_FATAL_FAILURE(stack.boot(48000));
    ASSERT_NO_FATAL_FAILURE(stack.start());
    stack.run(500000);
    const uint64_t replayMark = replaying ? replaying->captureMark() : 0;
    stack.run(500000);
    const hx::harness::Machine& machine = stack.road().harness()->machine();
    const uint64_t requests43 = machine.requestsServed(43);
    const uint64_t requests44 = machine.requestsServed(44);
    const size_t changesBefore = stack.host().configurationChanges().size();
    const uint64_t rampBefore = stack.road().harness()->model()->streamStats().rampFrames;
    hx::log::Capture log;
    // The sleep quiets the output inside the notice while the IO runs on:
    // its stop is where the notice began, not where a restart later brings
    // the IO back.
    stack.ramp.markBreak();
    const size_t sleptAt = stack.ramp.breaks.back().frame;
    stack.ramp.breaks.back().stop = sleptAt;
    stack.device().PropertyNotificationHandler(0xE0000280, nullptr);
    EXPECT_EQ(machine.requestsServed(43), requests43 + 1);
    stack.run(500000);
    const uint64_t wakeAt = hx::clock::nowNanos();
    stack.device().PropertyNotificationHandler(0xE0000300, nullptr);
    EXPECT_GE(hx::clock::nowNanos() - wakeAt, 5000000000ull);
    // The kernel's wake-up (request 44) tells the plug-in its stream broke
    // while the notice waits: it asks for a wake-up change and, as for any
    // broken stream, for another, and the host performs both, each a stop
    // and a restart of the IO. The sleep's silence ends at the first
    // restart after it. Where the IO ran a cycle before the second change
    // stopped it again, what the client played then went with that stop
    // (the IO's next start clears the ring): the second restart is a break
    // of its own, declared with the sleep (the same silence), and the audio
    // comes back at the first counter it played.
    std::vector<hx::sim::loopback::Options::Break> wakeRestarts;
    for (const auto& r : stack.ramp.returns())
        if (r.frame >= sleptAt) wakeRestarts.push_back(r);
    ASSERT_GE(wakeRestarts.size(), 1u) << "the IO came back from the wake's changes";
    EXPECT_LE(wakeRestarts.size(), 2u);
    for (size_t k = 1; k < wakeRestarts.size(); ++k) {
        hx::sim::loopback::Options::Break b = wakeRestarts[k];
        b.frame = sleptAt;
        stack.ramp.breaks.push_back(b);
    }
    // The wake-up change the notice requested restarts the IO: a second
    // break, after which the ramp goes on.
    stack.ramp.markBreak();
    if (replaying) replaying->replayFrom(replayMark);
    EXPECT_EQ(machine.requestsServed(44), requests44 + 1);
    stack.settle();
    stack.run(2000000);
    const auto model = stack.road().harness()->model()->streamStats();
    ASSERT_NO_FATAL_FAILURE(stack.markStop());
    ASSERT_NO_FATAL_FAILURE(stack.stop());
    EXPECT_GT(stack.ramp.breaks.back().askedFromBack, 48000u);

    // The broken stream's two wake-up changes and the notice's own, each
    // performed.
    const auto changes = stack.host().configurationChanges();
    ASSERT_EQ(changes.size(), changesBefore + 3);
    for (size_t i = changesBefore; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].action, UInt64(kQnConfigWakeUp)) << i;
        EXPECT_TRUE(changes[i].performed) << i;
    }
    EXPECT_NE(log.text().find("PerformConfigChange received kQnConfigWakeUp"), std::string::npos);
    // The ramp played again after the wake: well over a second of it.
    EXPECT_GT(model.rampFrames, rampBefore + 48000);
    EXPECT_EQ(model.corruptFrames, 0u);
    EXPECT_EQ(stack.device().outstandingConfigChanges(), 0u);
    // The wake's restart keeps the rate: every timeline at the round trip
    // the host, the plug-in and the kernel state.
    ASSERT_TRUE(stack.stateRoundTrip(48000)) << "the host and the plug-in stated it";
    const auto heard = stack.ramp.classify();
    if (replaying) {
        // What came back after the wake is the half second before the
        // sleep again (and the sleep's silence after it): the replayed
        // frames are differing, and the run fails.
        EXPECT_GT(replaying->bytesReplayed(), 0u);
        EXPECT_FALSE(heard.pass()) << heard.lostText();
        EXPECT_GT(heard.replayed, 48000u / 4) << heard.lostText();
        EXPECT_GE(heard.differing, heard.replayed) << heard.lostText();
        EXPECT_NE(heard.failure().find("differing"), std::string::npos) << heard.failure();
        return;
    }
    // Before the sleep and after the wake, every frame the ramp bit for bit;
    // the audio after the wake goes on after everything heard before, and
    // holds every frame the run asked for from the wake's restarted IO on.
    EXPECT_EQ(heard.timelines, 3u);
    EXPECT_TRUE(heard.roundTripChecked());
    EXPECT_EQ(heard.lost(), 0u) << heard.failure();
    EXPECT_EQ(heard.matched, heard.counted);
    EXPECT_EQ(heard.replayed, 0u);
}

TEST(ServerPlayStack, SleepSilencesAndAWakeResumesTheRampAfterFiveSeconds) {
    servertest::inOwnProcess([] { sleepAndWakeWhileStreaming(false); });
}

TEST(ServerPlayStack, AWakeWhoseCaptureReplaysOlderAudioLosesItAsDiffering) {
    servertest::inOwnProcess([] { sleepAndWakeWhileStreaming(true); });
}

// The kernel's stream breaks just before a start and is recovered during
// it. Another client's raw SET_CONFIGURATION 0 makes the device's input
// fail and the kernel tell its clients the stream broke; the plug-in's
// handling of that notice waits behind one of its own (a new-configuration
// notice, which compares the settings under the device's state after its
// 300 ms) that is still waiting when the host starts the IO. The start
// attaches the client to a stream that runs no cycle, so the kernel cannot
// start the client's ring until the plug-in has asked it to restart the
// stream (requests 31 and 32). The start's looks let the device's state go
// between them: the notices are handled during the start, the kernel lays
// the client's ring out again, the start asks again and the IO starts. The
// wake-up changes the break asked for then restart the IO (declared
// breaks), and every frame returns bit exact.
void aStreamBrokenAndRecoveredDuringTheStart() {
    PlayStack stack(48000);
    ASSERT_NO_FATAL_FAILURE(stack.boot(48000));
    hx::harness::ClientHarness& machine = *stack.road().harness();
    const size_t changesBefore = stack.host().configurationChanges().size();
    hx::log::Capture log;
    QN_StateChange newConfig = makeStateChange(STC_NewConfig, 0, 0x99, 0);
    machine.service()->messageClients(kQnStateChangeMessage, &newConfig, sizeof newConfig);
    OSXDispatch raw{};
    QN_Dispatch d{};
    d.code = 34;
    d.data.cDevRequest.bRequest = 9; // SET_CONFIGURATION 0
    std::memcpy(raw.payload, &d, sizeof d);
    raw.iReq = 35;
    ASSERT_EQ(hx::harness::callClient(machine.client().connection(), 35, &raw), kIOReturnSuccess);
    // The break is told while the new-configuration notice still waits.
    stack.run(250000);
    ASSERT_NE(log.text().find(": STC_STREAM_BROKEN\n"), std::string::npos);
    ASSERT_EQ(log.text().find("QnASPlugInDevice received STC_STREAM_BROKEN"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stack.start());
    // The start waited for the stream, heard its break, asked the kernel to
    // restart it, and asked again for the ring the restart laid out.
    const std::string started = log.text();
    EXPECT_EQ(started.find("Start: client not attached yet, PANIC"), std::string::npos);
    const std::vector<size_t> at = inOrder(
        started, {"onStartHardware", "QnASPlugInDevice received STC_NewConfig",
                  "QnASPlugInDevice received STC_STREAM_BROKEN", "handleStreamBroken stage 2",
                  "Start: the kernel laid the client's ring out again, asking again"});
    for (size_t i = 0; i < at.size(); ++i)
        EXPECT_NE(at[i], std::string::npos) << "line " << i << " of the start";
    // The broken stream's wake-up changes each stop and restart the IO
    // (declared breaks), unless one is performed before the IO's first
    // cycle (that start is then the IO's first). Where the IO ran a cycle
    // before the next change stopped it again, what the client played then
    // went with that stop (the next start clears the ring): each restart
    // after the first is a break of its own, declared with the first (the
    // same silence), and the audio comes back at the first counter the last
    // restarted IO played.
    stack.ramp.markBreak();
    const size_t brokeAt = stack.ramp.breaks.back().frame;
    stack.settle();
    stack.run(2000000);
    ASSERT_NO_FATAL_FAILURE(stack.markStop());
    ASSERT_NO_FATAL_FAILURE(stack.stop());
    std::vector<hx::sim::loopback::Options::Break> restarts;
    for (const auto& r : stack.ramp.returns())
        if (r.frame >= brokeAt) restarts.push_back(r);
    EXPECT_LE(restarts.size(), 2u);
    for (size_t k = 1; k < restarts.size(); ++k) {
        hx::sim::loopback::Options::Break b = restarts[k];
        b.frame = brokeAt;
        stack.ramp.breaks.push_back(b);
    }
    // A first restart that came before anything the IO played could come
    // back (the recording silent up to it) took all of it: the first
    // timeline begins at the counter the restarted IO played first.
    if (!restarts.empty()) {
        const size_t upTo =
            std::min(stack.ramp.recorded.size(), restarts.front().frame * stack.ramp.channels);
        if (std::all_of(stack.ramp.recorded.begin(), stack.ramp.recorded.begin() + upTo,
                        [](float v) { return v == 0.0f; }))
            stack.ramp.firstTimelineFrom = int64_t(restarts.front().firstCounter);
    }

    const auto changes = stack.host().configurationChanges();
    bool wokeUp = false;
    for (size_t i = changesBefore; i < changes.size(); ++i)
        wokeUp |= changes[i].action == UInt64(kQnConfigWakeUp) && changes[i].performed;
    EXPECT_TRUE(wokeUp);
    // The stream the kernel recovered starts the device's FIFO as the first
    // did: every timeline at the round trip the host, the plug-in and the
    // kernel state.
    ASSERT_TRUE(stack.stateRoundTrip(48000)) << "the host and the plug-in stated it";
    const auto heard = stack.ramp.classify();
    EXPECT_TRUE(heard.roundTripChecked());
    EXPECT_EQ(heard.roundTripTimelines, heard.timelines);
    EXPECT_EQ(heard.lost(), 0u) << heard.failure();
    EXPECT_EQ(heard.matched, heard.counted);
    EXPECT_GT(heard.counted, 48000u);
    EXPECT_EQ(stack.road().harness()->model()->streamStats().corruptFrames, 0u);
}

TEST(ServerPlayStack, AStreamBrokenBeforeTheStartIsRecoveredDuringItAndTheIOStarts) {
    servertest::inOwnProcess(aStreamBrokenAndRecoveredDuringTheStart);
}

// A data source chosen through 'scci' on a class-compliant interface (its
// inputs behind a selector unit): the change is requested and performed,
// one request 19 reaches the kernel, the model's selector unit takes the
// item and 'scci' reads it back.
void classCompliantSourceWrite() {
    hx::test::TempRoot root;
    std::filesystem::create_directories(hx::path::map("/tmp"));
    hx::sys::setOwnUid(501);
    const uint16_t vendor = kCadenzaVendorID, product = kCadenzaSelectorProductID;
    const XsProductRow* row = usbFindDeviceControlsRow(ZrReadDeviceTraits(vendor, product, 0));
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->in.selectorUnit, 0u);
    hx::harness::HarnessOptions o;
    o.vendorID = vendor;
    o.productID = product;
    o.highSpeed = false;
    o.featureFlags = std::vector<uint8_t>{}; // a loaded record: not Merrow-compatible
    auto model = std::make_shared<hx::usb::devices::ClassAudioModel>(
        kUSBHostConnectionSpeedFull,
        hx::usb::devices::HX5100Identity{vendor, product, 0x0100, "CADENZA", "SELECTOR", "SN0007"},
        hx::testsupport::classLayoutOf(vendor, product));
    o.model = model;
    hx::harness::ClientHarness machine(o);
    ASSERT_TRUE(machine.boot()) << machine.lastError();
    hx::kern::waitQuiet();
    hx::coreaudio::ServerHostOptions hostOptions;
    hostOptions.release = "13.0.0";
    ServerHost host(hostOptions);
    ASSERT_EQ(host.loadDriver(hx::test::serverDriverReference()), 0);
    AudioObjectID id = 0;
    for (int i = 0; i < 300 && id == 0; ++i) {
        hx::kern::waitQuiet();
        host.settle();
        AudioObjectID list[4] = {};
        UInt32 size = 0;
        if (host.getPropertyData(kAudioObjectPlugInObject, 0, address("dev#"), 0, nullptr,
                                 sizeof list, &size, list) == 0 &&
            size >= 4)
            id = list[0];
        else
            machine.idle(10000);
    }
    ASSERT_NE(id, 0u);
    auto* device = dynamic_cast<QnASPlugInDevice*>(QnASPlugInObjectMap::CopyObjectByObjectID(id));
    ASSERT_NE(device, nullptr);
    const AudioObjectID source = device->subObjectID(4); // the input's data source
    QnASPlugInObjectMap::ReleaseObject(device);
    UInt32 item = 0, size = 0;
    ASSERT_EQ(host.getPropertyData(source, 0, address("scci"), 0, nullptr, 4, &size, &item), 0);
    EXPECT_EQ(item, 1u);

    const uint64_t requests19 = machine.machine().requestsServed(19);
    const size_t changesBefore = host.configurationChanges().size();
    const UInt32 second = 2;
    ASSERT_EQ(host.setPropertyData(source, 0, address("scci"), 0, nullptr, 4, &second), 0);
    hx::kern::waitQuiet();
    host.settle();
    machine.idle(20000);
    host.settle();

    const auto changes = host.configurationChanges();
    ASSERT_EQ(changes.size(), changesBefore + 1);
    EXPECT_EQ(changes.back().action, UInt64(kQnConfigChangeInputDataSource));
    EXPECT_TRUE(changes.back().performed);
    EXPECT_EQ(machine.machine().requestsServed(19), requests19 + 1);
    EXPECT_EQ(model->selector(uint8_t(row->in.selectorUnit >> 8)), 2);
    ASSERT_EQ(host.getPropertyData(source, 0, address("scci"), 0, nullptr, 4, &size, &item), 0);
    EXPECT_EQ(item, 2u);
    host.shutdown();
}

TEST(ServerPlayStack, AClassCompliantSourceWriteSelectsTheUnitsInput) {
    servertest::inOwnProcess(classCompliantSourceWrite);
}

} // namespace
