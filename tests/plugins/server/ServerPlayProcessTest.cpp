// The audio server plug-in playing with the kernel in another process: a
// kernel host (hxsim --kernel-host) the test starts runs the bus, the
// HX-5100 model in loopback and the kernel driver on its own paced clock;
// this process runs the server host and the plug-in, which finds the device
// over the process transport, and a float client plays the ramp and records
// what comes back. What only the machine sees (the model's check of the
// frames it played, the requests the driver served) comes back through
// machine control.
//
// Data, not timing. The host's IO thread takes part in the kernel host's
// pacing: the machine's time does not pass it while it runs or is due, so a
// busy machine slows the run instead of breaking the stream, and every
// frame after the first cycle must be the ramp bit for bit at the round
// trip the host, the plug-in and the kernel state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/harness/device/DeviceRoad.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "platform/base/HXClock.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/iokit/MachineControlClient.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "sim/RingWatch.h"
#include "sim/StatedRoundTrip.h"
#include "tests/plugins/server/KernelHostStack.h"
#include "tests/plugins/server/ShortRingArm.h"
#include "tests/support/KernelHostEnvironment.h"

extern AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr;

namespace {

using hx::coreaudio::fourCC;
using hx::devroad::RampProc;

constexpr UInt32 kFramesPerCycle = 512;
// A stop waits at most this many slices of the machine's time for the
// device to play out the stopped client's audio (it takes tens of ms).
constexpr int kQuietSlices = 20;
using servertest::kRingLapFrames;
using servertest::kSliceMicros;

hx::testsupport::KernelHostEnvironment* const gKernelHost =
    hx::testsupport::addKernelHostEnvironment(HXSIM_PATH, "/tmp/hxplayp.XXXXXX");

AudioObjectPropertyAddress address(const char (&selector)[5]) {
    return {fourCC(selector), kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
}

// One zero time stamp as the IO thread read it.
struct Stamp {
    Float64 sample = 0;
    UInt64 host = 0;
};

// The float client, on the device's timeline as a client that reads its
// cycles' time stamps is: skipped output frames advance the ramp, skipped
// input frames are recorded as silence. A sample time that goes back is a
// new timeline (the host restarted IO): the ramp goes on, and the input is
// recorded from there into the next recording. Each timeline's round trip
// is the one the host and the plug-in state as it runs (the server road's:
// hx::sim::statedRoundTrip).
class FloatClient {
public:
    static constexpr size_t kRecordings = 2;

    FloatClient(AudioObjectID device, size_t framesEach) : mDevice(device) {
        mPlayer.record = false;
        for (auto& r : mRecordings)
            r.recorded.reserve(framesEach * r.channels);
        mStamps.reserve(4096);
    }

    hx::coreaudio::ServerClientIO io() {
        hx::coreaudio::ServerClientIO io;
        io.floatSink = [this](const float* in, UInt32 ch, UInt32 frames, const auto& cycle) {
            sink(in, ch, frames, cycle);
        };
        io.floatSource = [this](float* out, UInt32 ch, UInt32 frames, const auto& cycle) {
            source(out, ch, frames, cycle);
        };
        return io;
    }

    // The plug-in's rings as this process maps them (set before the IO
    // starts): the write-ahead the plug-in states in the output ring.
    const hx::sim::MappedRings* rings = nullptr;

    // Where the run stops the IO, or restarts it: the recording of the
    // timeline under way must hold the frames the run's clock gives from
    // its first cycle on (RampProc::markStop); those it lacks are missing.
    // Its round trip is the one the host and the plug-in stated on it at
    // `rate` (not stated where either figure was not seen or changed).
    void markStop(UInt32 rate, UInt32 frameSize, UInt32 inputLatency) {
        const size_t timelines = std::min(mTimelines.load(), kRecordings);
        if (!timelines) return;
        RampProc& recording = mRecordings[timelines - 1];
        recording.markStop(rate, frameSize, inputLatency, hx::sim::loopback::StopClock::Stepped);
        const hx::sim::StatedFigure& gap = mStampGap[timelines - 1];
        const hx::sim::StatedFigure& ahead = mWriteAhead[timelines - 1];
        if (gap.known() && !gap.changed() && ahead.known() && !ahead.changed())
            recording.expectedRoundTrip =
                hx::sim::statedRoundTrip(gap.first() + ahead.first(), rate);
    }
    // A fault (set before the IO starts): the client plays the ramp this
    // many frames late, silence first (RampProc::playLateFrames).
    void playLate(uint64_t frames) { mPlayer.playLateFrames = frames; }
    // After the run (the IO stopped).
    const RampProc& recording(size_t i) const { return mRecordings[i]; }
    // After the run: the two timelines as one recording, the restart
    // declared where the first ends and the IO came back there, from the
    // counter the client played first on the new timeline (its output
    // sample time gives it). The second must go on from what was heard
    // before, every counter the client played from the restart on, to the
    // end of what its span asked for.
    hx::sim::loopback::Result joined() const {
        namespace loopback = hx::sim::loopback;
        const uint32_t ch = mRecordings[0].channels;
        std::vector<int64_t> heard = loopback::floatRampCounters(mRecordings[0].recorded, ch);
        const std::vector<int64_t> next = loopback::floatRampCounters(mRecordings[1].recorded, ch);
        loopback::Options o;
        loopback::Options::Break b{heard.size(), mRestartCounter.load()};
        b.back = heard.size();
        // The first timeline's IO stopped where its recording ends.
        b.stop = heard.size();
        b.askedFromBack = mRecordings[1].expectedFrames;
        b.exactFirst = true;
        o.breaks.push_back(b);
        o.expectedFrames = mRecordings[0].expectedFrames;
        // The restart changes the rate: the first timeline's round trip only.
        o.expectedRoundTrip = mRecordings[0].expectedRoundTrip;
        heard.insert(heard.end(), next.begin(), next.end());
        return loopback::classify(heard, o);
    }
    size_t timelines() const { return mTimelines; }
    std::vector<Stamp> stamps() {
        std::lock_guard<std::mutex> g(mLock);
        return mStamps;
    }
    QnASPlugInDevice::Counters firstCycleCounters() const { return mAfterFirstCycle; }
    // Runs on the IO thread after each cycle's input was taken (set before
    // the IO starts).
    std::function<void(const AudioServerPlugInIOCycleInfo&)> afterInput;

private:
    // Frames between the last cycle's end and this one's start on a line;
    // false for a new line.
    struct Line {
        bool started = false;
        Float64 last = 0;
        UInt32 frames = 0;
        bool step(Float64 sampleTime, UInt32 n, int64_t& gap) {
            const bool goesOn = started && sampleTime >= last;
            gap = goesOn ? std::llround(sampleTime - last) - int64_t(frames) : 0;
            started = true;
            last = sampleTime;
            frames = n;
            return goesOn;
        }
    };

    void sink(const float* in, UInt32 ch, UInt32 frames, const AudioServerPlugInIOCycleInfo& c) {
        int64_t gap = 0;
        const bool first = !mIn.started;
        if (!mIn.step(c.mInputTime.mSampleTime, frames, gap) && !first) {
            // A new timeline: this cycle's output, after its input, plays
            // the counter the ramp is at.
            ++mTimelines;
            mRestartCounter = mPlayer.framesPlayed.load();
        }
        if (first) {
            mTimelines = 1;
            QnASPlugInDevice* device =
                dynamic_cast<QnASPlugInDevice*>(QnASPlugInObjectMap::CopyObjectByObjectID(mDevice));
            if (device) {
                mAfterFirstCycle = device->counters();
                QnASPlugInObjectMap::ReleaseObject(device);
            }
        }
        noteStamp();
        if (mTimelines > kRecordings) return;
        RampProc& recording = mRecordings[mTimelines - 1];
        // A later timeline's recording begins with the counter its first
        // cycle plays.
        if (recording.firstCallNanos.load() == 0 && mTimelines > 1)
            recording.firstPlayed = mRestartCounter.load();
        if (recording.firstCallNanos.load() == 0) recording.firstCallNanos = hx::clock::nowNanos();
        std::vector<float>& rec = recording.recorded;
        const size_t room = rec.capacity() - rec.size();
        if (gap > 0)
            rec.insert(rec.end(), std::min(size_t(gap) * ch, room), 0.0f);
        else if (gap < 0)
            rec.resize(rec.size() - std::min(size_t(-gap) * ch, rec.size()));
        const size_t n = std::min(size_t(frames) * ch, rec.capacity() - rec.size());
        rec.insert(rec.end(), in, in + n);
        if (afterInput) afterInput(c);
    }

    void source(float* out, UInt32 ch, UInt32 frames, const AudioServerPlugInIOCycleInfo& c) {
        // What the host and the plug-in state of the timeline's round trip:
        // the distance between the cycle's output and input sample times,
        // and the write-ahead the plug-in wrote the last cycle's output at
        // (from the timeline's second cycle on: the first finds the word
        // the last timeline's writes left).
        const size_t timeline = mTimelines.load();
        if (timeline >= 1 && timeline <= kRecordings) {
            mStampGap[timeline - 1].see(
                std::llround(c.mOutputTime.mSampleTime - c.mInputTime.mSampleTime));
            if (rings && mOut.started && mOut.last <= c.mOutputTime.mSampleTime)
                if (const int64_t ahead = hx::sim::statedWriteOffset(rings->outputRing());
                    ahead >= 0)
                    mWriteAhead[timeline - 1].see(ahead);
        }
        int64_t gap = 0;
        mOut.step(c.mOutputTime.mSampleTime, frames, gap);
        mPlayer.framesPlayed += uint64_t(gap);
        AudioBufferList outList{};
        outList.mNumberBuffers = 1;
        outList.mBuffers[0] = {ch, ch * frames * 4, out};
        RampProc::proc(mDevice, nullptr, nullptr, nullptr, &outList, nullptr, &mPlayer);
    }

    void noteStamp() {
        AudioServerPlugInDriverRef driver = &gAudioServerPlugInDriverInterfacePtr;
        Stamp s;
        UInt64 seed = 0;
        if ((*driver)->GetZeroTimeStamp(driver, mDevice, 0, &s.sample, &s.host, &seed) != 0 ||
            s.host == 0)
            return;
        std::lock_guard<std::mutex> g(mLock);
        if (mStamps.size() < mStamps.capacity() &&
            (mStamps.empty() || mStamps.back().sample != s.sample || mStamps.back().host != s.host))
            mStamps.push_back(s);
    }

    AudioObjectID mDevice;
    RampProc mPlayer;
    RampProc mRecordings[kRecordings];
    std::atomic<size_t> mTimelines{0};
    std::atomic<uint64_t> mRestartCounter{0};
    hx::sim::StatedFigure mStampGap[kRecordings], mWriteAhead[kRecordings];
    Line mIn, mOut;
    QnASPlugInDevice::Counters mAfterFirstCycle{};
    std::mutex mLock;
    std::vector<Stamp> mStamps;
};

// A recording's loopback across processes, classified by the one check:
// no frame differs, comes back early or is missing, the rest at one
// latency; `matched` the frames that carried the ramp there.
struct Heard {
    hx::sim::loopback::Result check;
    uint64_t matched = 0;
};
Heard heard(const RampProc& recording) {
    Heard h;
    h.check = recording.classify();
    h.matched = h.check.matched;
    return h;
}

// No frame lost: the host's IO thread takes part in the machine's pacing,
// so however busy the machine, every frame after the first cycle is the
// ramp at the round trip the host, the plug-in and the kernel state (in
// step at another, every frame is lost), to the end of what the run asked
// for (the
// recording knows it from its stop: the machine's time from its first
// cycle on): IO that stopped early leaves the rest missing. `asked` only
// shows the length was given: the span less a first cycle a loaded host
// started late (the frames before it are not counted).
void expectLoopback(const RampProc& recording, uint64_t asked) {
    const Heard h = heard(recording);
    ::testing::Test::RecordProperty("matched", std::to_string(h.matched));
    ::testing::Test::RecordProperty("lost", std::to_string(h.check.lost()));
    EXPECT_GE(recording.expectedFrames, asked) << "the run's length was not given in full";
    EXPECT_NE(recording.expectedRoundTrip, hx::sim::loopback::kNoRoundTrip)
        << "the host and the plug-in stated the round trip";
    EXPECT_EQ(h.check.roundTripTimelines, 1u);
    EXPECT_EQ(h.check.roundTrip, recording.expectedRoundTrip);
    EXPECT_EQ(h.check.lost(), 0u) << h.check.failure();
    EXPECT_EQ(h.check.missing, 0u);
    EXPECT_EQ(h.check.timelines, 1u);
    EXPECT_EQ(h.matched, h.check.counted);
}

// The machine, the server host with the plug-in loaded and the HX-5100 it
// found, routed straight through; one for the program (the plug-in is one
// per process), made by the first test.
struct Stack {
    Stack() : road(options()) {}
    static hx::devroad::RoadOptions options() {
        hx::devroad::RoadOptions o = servertest::kernelHostRoadOptions();
        o.routeFirst = false; // the plug-in routes
        return o;
    }
    hx::devroad::DeviceRoad road;
    // The plug-in's rings, from before it loads.
    hx::sim::MappedRings rings;
    std::unique_ptr<hx::coreaudio::ServerHost> host;
    hx::iokit::MachineControlClient control;
    AudioObjectID id = 0;
};

std::unique_ptr<Stack> gStack;

// Ends the stack after the last test, before the kernel host goes (the
// environments end in reverse order).
class StackEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (gStack && gStack->host) gStack->host->shutdown();
        gStack.reset();
        hx::sys::resetProcessOverrides();
    }
};
const auto* gStackEnvironment = ::testing::AddGlobalTestEnvironment(new StackEnvironment);

class ServerPlayProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gStack) {
            ASSERT_NO_FATAL_FAILURE(boot());
        }
        ASSERT_NE(gStack->id, 0u);
    }

    static void boot() {
        servertest::becomeUserOnRelease();
        gStack = std::make_unique<Stack>();
        Stack& s = *gStack;
        ASSERT_TRUE(s.road.boot()) << s.road.error();
        ASSERT_TRUE(s.control.connect(gKernelHost->hostPath()));
        hx::coreaudio::ServerHostOptions options;
        options.framesPerCycle = kFramesPerCycle;
        options.release = "13.0.0";
        s.host = std::make_unique<hx::coreaudio::ServerHost>(options);
        ASSERT_EQ(s.host->loadDriver(&gAudioServerPlugInDriverInterfacePtr), 0);
        // Discovery makes the device on the plug-in's queue.
        const AudioObjectID id = servertest::discoveredDevice(*s.host);
        ASSERT_NE(id, 0u);
        uint8_t matrix[32] = {1};
        CFDataRef routing = CFDataCreate(nullptr, matrix, sizeof matrix);
        const OSStatus routed =
            s.host->setPropertyData(id, 0, address("QnRM"), 0, nullptr, sizeof routing, &routing);
        CFRelease(routing);
        ASSERT_EQ(routed, 0);
        s.id = id;
    }

    hx::coreaudio::ServerHost& host() { return *gStack->host; }
    AudioObjectID id() const { return gStack->id; }
    void run(uint64_t micros) { servertest::runMachineFor(gStack->road, micros); }
    hx::harness::MachineFacts facts() {
        std::string text;
        EXPECT_EQ(gStack->control.statistics(text), kIOReturnSuccess);
        return hx::harness::parseMachineFacts(text);
    }
    UInt32 u32(const char (&selector)[5]) {
        UInt32 v = 0, size = 0;
        EXPECT_EQ(host().getPropertyData(id(), 0, address(selector), 0, nullptr, 4, &size, &v), 0);
        return v;
    }
    // Empty once the host's view of the device reached the rate; else what
    // never came.
    std::string reachRate(Float64 rate) {
        return servertest::reachRate(host(), gStack->road, id(), rate);
    }
    void setRate(Float64 rate) {
        ASSERT_EQ(host().setPropertyData(id(), 0, address("nsrt"), 0, nullptr, sizeof rate, &rate),
                  0);
        const std::string missed = reachRate(rate);
        ASSERT_TRUE(missed.empty()) << missed;
    }
    // Marks the client's stop (or restart) at the device's rate and input
    // latency as the host reads them.
    void markStop(FloatClient& client) {
        const auto info = host().device(id());
        ASSERT_TRUE(info && info->usable);
        client.markStop(UInt32(info->sampleRate), kFramesPerCycle, servertest::inputLatency(*info));
    }
    UInt32 start(FloatClient& client) {
        client.rings = &gStack->rings;
        host().setClientIO(id(), client.io());
        UInt32 c = 0;
        EXPECT_EQ(host().addClient(id(), 4242, CFSTR("com.korvex.playprocess"), &c), 0);
        EXPECT_EQ(host().startIO(id(), c), 0);
        return c;
    }
    // Stops the client and returns once the loopback carries none of its
    // audio: what the kernel sent the device before the stop is still
    // played and comes back as input for a while, and the rows share the
    // stack. Quiet is a whole slice of the machine's time in which the
    // device played no frame of the ramp: the last one it played has come
    // back through an input transfer into the kernel's ring by then.
    void stop(UInt32 client) {
        EXPECT_EQ(host().stopIO(id(), client), 0);
        ASSERT_NO_FATAL_FAILURE(removeAndQuiet(client));
    }
    void removeAndQuiet(UInt32 client) {
        EXPECT_EQ(host().removeClient(id(), client), 0);
        host().settle();
        uint64_t ramp = facts().rampFrames;
        for (int i = 0; i < kQuietSlices; ++i) {
            run(kSliceMicros);
            const uint64_t now = facts().rampFrames;
            if (now == ramp) return;
            ramp = now;
        }
        ADD_FAILURE() << "the device still plays the stopped client's ramp";
    }
    QnASPlugInDevice::Counters counters() {
        auto* device =
            dynamic_cast<QnASPlugInDevice*>(QnASPlugInObjectMap::CopyObjectByObjectID(id()));
        EXPECT_NE(device, nullptr);
        if (!device) return {};
        const auto c = device->counters();
        QnASPlugInObjectMap::ReleaseObject(device);
        return c;
    }
};

// Ten seconds of 512-frame cycles: the model receives the ramp's n for the
// float n / 8,388,608 (no frame of anything else), the loopback brings n
// back as (float)(n × 256) / 2,147,483,520.0 at one latency, the zero time
// stamps advance by whole rings, and after the first cycle the host skips
// no cycle and the device counts no overload or underrun.
class FloatClientPlays : public ServerPlayProcess, public ::testing::WithParamInterface<Float64> {};

TEST_P(FloatClientPlays, TenSecondsReturnBitExactAtOneLatency) {
    constexpr uint64_t kSeconds = 10;
    const Float64 rate = GetParam();
    ASSERT_NO_FATAL_FAILURE(setRate(rate));
    const UInt32 ring = u32("ring");
    EXPECT_EQ(ring, kRingLapFrames);

    // Room for the run and a loaded machine's late stop.
    FloatClient client(id(), size_t(rate) * (kSeconds + 5));
    const auto before = host().statistics();
    const auto modelBefore = facts();
    const UInt32 c = start(client);
    run(kSeconds * 1000000);
    // What the model heard while the client played (after the stop it plays
    // on what the kernel still sends).
    const auto modelPlaying = facts();
    ASSERT_NO_FATAL_FAILURE(markStop(client));
    ASSERT_NO_FATAL_FAILURE(stop(c));
    const auto modelAfter = facts();
    const auto after = host().statistics();
    const auto last = counters();

    EXPECT_GT(after.cycles, before.cycles);
    EXPECT_EQ(after.canaryHits, before.canaryHits);
    EXPECT_EQ(after.stampErrors, before.stampErrors);
    ASSERT_EQ(client.timelines(), 1u);
    const Heard h = heard(client.recording(0));
    // The recording follows the device's timeline, so its length is the
    // machine's time, late cycles or not: the run, less its first cycle's
    // start and what is still on its way at the stop.
    expectLoopback(client.recording(0), uint64_t(rate) * kSeconds / 2);

    // Every frame the model played was the ramp or silence, and every frame
    // that came back matched had passed through it as the ramp.
    EXPECT_EQ(modelPlaying.corruptFrames, modelBefore.corruptFrames);
    EXPECT_GE(modelAfter.rampFrames - modelBefore.rampFrames, h.matched);

    const std::vector<Stamp> stamps = client.stamps();
    EXPECT_GE(stamps.size(), 2u);
    for (size_t i = 1; i < stamps.size(); ++i) {
        const Float64 diff = stamps[i].sample - stamps[i - 1].sample;
        EXPECT_GT(diff, 0) << "stamp " << i;
        EXPECT_EQ(std::fmod(diff, Float64(ring)), 0.0) << "stamp " << i << " moved " << diff;
        EXPECT_GT(stamps[i].host, stamps[i - 1].host) << "stamp " << i;
    }

    // The run fails on any lost frame; with none lost, the host skipped no
    // cycle and the device counts no overload and no underrun after the
    // first cycle.
    const auto first = client.firstCycleCounters();
    EXPECT_EQ(h.check.lost(), 0u) << h.check.failure();
    EXPECT_EQ(after.drops - before.drops, 0u);
    EXPECT_EQ(last.inOverloads - first.inOverloads, 0u);
    EXPECT_EQ(last.outOverloads - first.outOverloads, 0u);
    EXPECT_EQ(last.inUnderruns - first.inUnderruns, 0u);
    EXPECT_EQ(last.outUnderruns - first.outUnderruns, 0u);
    EXPECT_GT(last.inCycles, first.inCycles);
    EXPECT_GT(last.outCycles, first.outCycles);
}

INSTANTIATE_TEST_SUITE_P(Rates, FloatClientPlays, ::testing::Values(48000.0, 192000.0),
                         [](const auto& info) { return std::to_string(int(info.param)); });

// 'nsrt' 44100 while the client streams at 48 kHz: the host stops IO, the
// plug-in performs the change it requested (one request 6 reaches the
// kernel), the host starts IO again on a new timeline, and the audio on
// each side of the change returns like the audio of a plain run.
TEST_F(ServerPlayProcess, ARateWrittenWhileStreamingStopsPerformsAndRestarts) {
    ASSERT_NO_FATAL_FAILURE(setRate(48000));
    FloatClient client(id(), 48000 * 8);
    const UInt32 c = start(client);
    run(1000000);
    const uint64_t requests6 = facts().requestsServed[6];
    const size_t changesBefore = host().configurationChanges().size();
    const Float64 rate = 44100;
    // The first timeline runs to the write that restarts the IO.
    ASSERT_NO_FATAL_FAILURE(markStop(client));
    ASSERT_EQ(host().setPropertyData(id(), 0, address("nsrt"), 0, nullptr, sizeof rate, &rate), 0);
    const std::string missed = reachRate(rate);
    EXPECT_TRUE(missed.empty()) << missed;
    run(2000000);
    ASSERT_NO_FATAL_FAILURE(markStop(client));
    ASSERT_NO_FATAL_FAILURE(stop(c));

    const auto changes = host().configurationChanges();
    ASSERT_EQ(changes.size(), changesBefore + 1);
    EXPECT_EQ(changes.back().action, UInt64(kQnConfigChangeSampleRate));
    EXPECT_TRUE(changes.back().performed);
    EXPECT_EQ(facts().requestsServed[6], requests6 + 1);
    EXPECT_EQ(facts().rate, 44100u);
    Float64 nominal = 0;
    UInt32 size = 0;
    EXPECT_EQ(host().getPropertyData(id(), 0, address("nsrt"), 0, nullptr, sizeof nominal, &size,
                                     &nominal),
              0);
    EXPECT_EQ(nominal, rate);

    // Two timelines, before and after the restart, each the ramp at its own
    // latency to the end of its span: the first its second up to the
    // write, the second the two seconds from its first cycle to the stop.
    ASSERT_EQ(client.timelines(), 2u);
    {
        SCOPED_TRACE("before the change");
        expectLoopback(client.recording(0), 48000 / 2);
    }
    {
        SCOPED_TRACE("after the change");
        expectLoopback(client.recording(1), 44100);
    }
    {
        // The audio after the restart goes on from what came back before
        // it: nothing replayed, nothing the client played skipped.
        SCOPED_TRACE("across the change");
        const hx::sim::loopback::Result j = client.joined();
        EXPECT_TRUE(j.pass()) << j.failure();
        EXPECT_EQ(j.lost(), 0u) << j.failure();
        EXPECT_EQ(j.timelines, 2u);
        EXPECT_EQ(j.replayed, 0u);
    }
    EXPECT_EQ(host().statistics().canaryHits, 0u);
}

// The rows share one stack, so a stop must leave the loopback quiet: what
// the kernel sent the device before the stop is still played and comes
// back as input for a while (the output transfers queued, the device's
// FIFO, the loopback, an input transfer), and a stream started meanwhile
// hears it before its own audio, so that the check anchors on the old
// client's frames and takes every frame of the new one for differing. Once
// the stop returned, the device plays no frame of the ramp any more, and a
// stream started at once at the same rate hears only its own ramp at one
// latency.
TEST_F(ServerPlayProcess, AStopLeavesTheLoopbackQuietForTheNextStream) {
    ASSERT_NO_FATAL_FAILURE(setRate(48000));
    FloatClient first(id(), 48000 * 2);
    const UInt32 c1 = start(first);
    run(500000);
    ASSERT_NO_FATAL_FAILURE(stop(c1));
    const uint64_t rampAtStop = facts().rampFrames;
    run(kSliceMicros);
    EXPECT_EQ(facts().rampFrames, rampAtStop) << "the device still played the stopped client";

    FloatClient next(id(), 48000 * 3);
    const UInt32 c2 = start(next);
    run(1000000);
    ASSERT_NO_FATAL_FAILURE(markStop(next));
    ASSERT_NO_FATAL_FAILURE(stop(c2));
    ASSERT_EQ(next.timelines(), 1u);
    expectLoopback(next.recording(0), 48000 / 2);
}

// A client that plays the ramp a frame late, otherwise perfect, as a
// plug-in that wrote its output a frame past the write-ahead it states
// would: every frame comes back in step, a frame past the round trip the
// host, the plug-in and the kernel state, and every one is lost.
TEST_F(ServerPlayProcess, AStreamInStepAFrameLateLosesEveryFrame) {
    ASSERT_NO_FATAL_FAILURE(setRate(48000));
    FloatClient client(id(), 48000 * 3);
    client.playLate(1);
    const UInt32 c = start(client);
    run(1000000);
    ASSERT_NO_FATAL_FAILURE(markStop(client));
    ASSERT_NO_FATAL_FAILURE(stop(c));
    ASSERT_EQ(client.timelines(), 1u);
    const RampProc& recording = client.recording(0);
    ASSERT_NE(recording.expectedRoundTrip, hx::sim::loopback::kNoRoundTrip);
    const Heard h = heard(recording);
    EXPECT_FALSE(h.check.pass());
    EXPECT_GT(h.check.counted, 48000u / 2);
    EXPECT_EQ(h.check.matched, 0u);
    EXPECT_EQ(h.check.shifted, h.check.counted) << h.check.lostText();
    EXPECT_EQ(h.check.lost(), h.check.counted);
    EXPECT_EQ(h.check.roundTrip, recording.expectedRoundTrip + 1);
    EXPECT_EQ(h.check.lostText(), std::to_string(h.check.counted) + " late by 1 frame");
}

// Reads that find the input ring a few frames short at their first attempt,
// the missing frames arriving 100 us later (the kernel host's
// "hold-input-ns" holds back the input transfer each read ends in): each
// read waits for them and takes every frame, no underrun, and every frame
// comes back the ramp at one latency.
TEST_F(ServerPlayProcess, AReadAFewFramesShortWaitsForTheLateInputAndLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(setRate(48000));
    UInt32 saftIn = 0, size = 0;
    const AudioObjectPropertyAddress saft{fourCC("saft"), kAudioDevicePropertyScopeInput,
                                          kAudioObjectPropertyElementMaster};
    ASSERT_EQ(host().getPropertyData(id(), 0, saft, 0, nullptr, 4, &size, &saftIn), 0);
    ASSERT_GT(saftIn, 0u);
    servertest::InputMonitorOn monitor;
    ASSERT_TRUE(monitor);
    // No lateness, or more than 10 ms of it, is refused.
    EXPECT_EQ(gStack->control.fault("hold-input-ns", 1000), kIOReturnBadArgument);
    EXPECT_EQ(gStack->control.fault("hold-input-ns", 10000001ull << 32 | 1000),
              kIOReturnBadArgument);

    // The kernel host's knob, from this (the IO) thread: the machine's
    // time stands while it runs, so "from now" is the cycle's wake-up.
    servertest::ShortRingArm arm(saftIn, [](uint64_t at, uint64_t late) {
        return gStack->control.fault("hold-input-ns", late << 32 | at);
    });
    FloatClient client(id(), 48000 * 8);
    client.afterInput = [&arm](const AudioServerPlugInIOCycleInfo& c) { arm.afterInput(c); };
    const auto modelBefore = facts();
    const UInt32 c = start(client);
    // Six arms 20 cycles apart take about a second and a half.
    for (int i = 0; i < 60 && arm.armed().size() < servertest::ShortRingArm::kArms; ++i)
        run(100000);
    run(200000);
    const auto modelPlaying = facts();
    ASSERT_NO_FATAL_FAILURE(markStop(client));
    ASSERT_NO_FATAL_FAILURE(stop(c));
    const auto last = counters();

    const auto armed = arm.armed();
    ASSERT_EQ(armed.size(), servertest::ShortRingArm::kArms);
    servertest::expectShortReads(armed);
    const auto first = client.firstCycleCounters();
    EXPECT_EQ(last.inUnderruns, first.inUnderruns);
    EXPECT_EQ(modelPlaying.corruptFrames, modelBefore.corruptFrames);
    ASSERT_EQ(client.timelines(), 1u);
    expectLoopback(client.recording(0), 48000);
}

// IO that stops before the run's end: the host stops the client's IO a
// second into a two-second run, and the run's stop asks for the frames of
// the whole span. The recording holds only the first second; each frame
// after it that no cycle read is missing, and the check fails naming them.
TEST_F(ServerPlayProcess, IOThatStopsBeforeTheRunsEndLeavesTheRestMissing) {
    ASSERT_NO_FATAL_FAILURE(setRate(48000));
    FloatClient client(id(), 48000 * 4);
    const UInt32 c = start(client);
    run(1000000);
    EXPECT_EQ(host().stopIO(id(), c), 0);
    run(1000000);
    ASSERT_NO_FATAL_FAILURE(markStop(client));
    ASSERT_NO_FATAL_FAILURE(removeAndQuiet(c));

    ASSERT_EQ(client.timelines(), 1u);
    const Heard h = heard(client.recording(0));
    EXPECT_FALSE(h.check.pass());
    // The frames missing are those after the recording's end: of the
    // second (or more, the machine's time going on while this thread
    // wakes) after the stop, all but what the run's stop leaves on its way
    // (a tenth of a second, the input latency and two cycles). Nothing
    // else is lost.
    const RampProc& recording = client.recording(0);
    EXPECT_EQ(h.check.firstLost, int64_t(recording.recorded.size() / recording.channels));
    EXPECT_GE(h.check.missing, 48000u * 3 / 4) << h.check.lostText();
    EXPECT_EQ(h.check.lost(), h.check.missing) << h.check.lostText();
    EXPECT_NE(h.check.failure().find("missing"), std::string::npos) << h.check.failure();
}

} // namespace
