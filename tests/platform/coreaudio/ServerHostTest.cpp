// The audio server host against a scripted plug-in on the virtual clock:
// loading, the IO cycle's times, stamps, drops and canaries, property
// notices, configuration changes, storage and shutdown.
#include "platform/coreaudio/ServerHost.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFUUID.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/platform/coreaudio/ScriptedServerPlugIn.h"

namespace {

using hx::coreaudio::ServerHost;
using hx::coreaudio::ServerHostOptions;
using hx::coreaudio::test::ScriptedServerPlugIn;

constexpr UInt64 kSecond = 1000000000ull;
constexpr AudioObjectID kDevice = ScriptedServerPlugIn::kDevice;

ServerHostOptions options(UInt32 frames = 512) {
    ServerHostOptions o;
    o.framesPerCycle = frames;
    o.processName = "";
    o.storageName = "scripted";
    return o;
}

std::size_t indexOf(const std::vector<std::string>& calls, const std::string& call,
                    std::size_t from = 0) {
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i] == call) return i;
    return calls.size();
}

// A host with the scripted plug-in loaded and its device read, on the
// virtual clock (made first, so the host's threads take part).
class Host : public ::testing::Test {
protected:
    void load(UInt32 frames = 512) {
        mHost = std::make_unique<ServerHost>(options(frames));
        ASSERT_EQ(mHost->loadDriver(mPlugIn.driverRef()), 0);
        mHost->settle();
    }
    void startOneClient() {
        ASSERT_EQ(mHost->addClient(kDevice, 4242, CFSTR("com.example.recorder"), &mClient), 0);
        ASSERT_EQ(mHost->startIO(kDevice, mClient), 0);
    }
    void TearDown() override {
        if (mHost) mHost->shutdown();
        mHost.reset();
        hx::dispatch::drainAll();
    }
    static void expectSteps(const std::vector<Float64>& times, Float64 step) {
        for (std::size_t i = 1; i < times.size(); ++i)
            ASSERT_EQ(times[i] - times[i - 1], step) << "at " << i;
    }

    hx::test::TempRoot mRoot;
    hx::clock::VirtualClock mClock;
    ScriptedServerPlugIn mPlugIn;
    std::unique_ptr<ServerHost> mHost;
    UInt32 mClient = 0;
};

TEST_F(Host, LoadsQueriesReleasesAndInitializesInOrder) {
    load();
    const auto calls = mPlugIn.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "QueryInterface");
    EXPECT_EQ(calls[1], "Release");
    EXPECT_EQ(calls[2], "Initialize");
    EXPECT_EQ(mPlugIn.refCount(), 1u);
    EXPECT_EQ(mPlugIn.host(), mHost->hostInterface());
    const auto d = mHost->device(kDevice);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->uid, "HX5100-SCRIPTED");
    EXPECT_TRUE(d->usable);
    EXPECT_EQ(d->ringPeriod, 512u);
    EXPECT_EQ(d->safetyOffset[1], 24u);
    ASSERT_EQ(d->streams[0].size(), 1u);
    EXPECT_EQ(d->streams[1][0].format.mBytesPerFrame, 6u);
}

struct FormatCase {
    UInt32 bytesPerFrame;
};

class HostFormats : public Host, public ::testing::WithParamInterface<FormatCase> {};

// Ten seconds at 512 frames: every cycle F frames on, input and output
// times from the formulas, buffers of exactly F frames of the format.
TEST_P(HostFormats, TenSecondsStepExactlyOneCycle) {
    mPlugIn.bytesPerFrame = GetParam().bytesPerFrame;
    load();
    struct Seen {
        std::mutex m;
        std::vector<AudioServerPlugInIOCycleInfo> cycles;
    };
    auto seen = std::make_shared<Seen>();
    hx::coreaudio::ServerClientIO io;
    io.sink = [seen](const void*, UInt32, const AudioServerPlugInIOCycleInfo& cycle) {
        std::lock_guard<std::mutex> l(seen->m);
        seen->cycles.push_back(cycle);
    };
    mHost->setClientIO(kDevice, io);
    startOneClient();
    mClock.runFor(10 * kSecond);
    ASSERT_EQ(mHost->stopIO(kDevice, mClient), 0);
    const auto out = mPlugIn.outputTimes();
    const auto in = mPlugIn.inputTimes();
    ASSERT_GE(out.size(), 930u);
    ASSERT_EQ(in.size(), out.size());
    expectSteps(out, 512);
    expectSteps(in, 512);
    // N_0 is 0 (the device starts with the first stamp): input N-F-16,
    // output N+F+24.
    EXPECT_EQ(in[0], -512.0 - 16);
    EXPECT_EQ(out[0], 512.0 + 24);
    for (UInt32 bytes : mPlugIn.doBytes())
        ASSERT_EQ(bytes, 512 * GetParam().bytesPerFrame);
    const auto stats = mHost->statistics();
    EXPECT_EQ(stats.stampErrors, 0u);
    EXPECT_EQ(stats.drops, 0u);
    EXPECT_EQ(stats.canaryHits, 0u);
    EXPECT_EQ(stats.cycles, out.size());
    // What the client is handed: sample and host times valid with the rate
    // (flags 7), host times on the plug-in's stamps' line (its device
    // starts at sample 0 on the anchor host time), ticks per frame from
    // consecutive stamps (before two stamps: 10^9 / the nominal rate).
    const Float64 ticksPerFrame = 1e9 / 48000;
    const Float64 anchor = Float64(mPlugIn.mAnchorHost);
    std::lock_guard<std::mutex> l(seen->m);
    ASSERT_EQ(seen->cycles.size(), out.size());
    EXPECT_DOUBLE_EQ(seen->cycles[0].mDeviceHostTicksPerFrame, ticksPerFrame);
    for (std::size_t k = 0; k < seen->cycles.size(); ++k) {
        SCOPED_TRACE(k);
        const AudioServerPlugInIOCycleInfo& c = seen->cycles[k];
        ASSERT_EQ(c.mIOCycleCounter, k);
        ASSERT_EQ(c.mNominalIOBufferFrameSize, 512u);
        ASSERT_EQ(c.mInputTime.mFlags, 7u);
        ASSERT_EQ(c.mOutputTime.mFlags, 7u);
        ASSERT_EQ(c.mInputTime.mSampleTime, in[k]);
        ASSERT_EQ(c.mOutputTime.mSampleTime, out[k]);
        ASSERT_NEAR(c.mDeviceHostTicksPerFrame, ticksPerFrame, 0.01);
        ASSERT_NEAR(Float64(c.mOutputTime.mHostTime), anchor + out[k] * ticksPerFrame, 4.0);
        const Float64 inHost = anchor + in[k] * ticksPerFrame;
        if (inHost > 0) {
            ASSERT_NEAR(Float64(c.mInputTime.mHostTime), inHost, 4.0);
        }
        if (k > 0) {
            ASSERT_NEAR(
                Float64(c.mOutputTime.mHostTime - seen->cycles[k - 1].mOutputTime.mHostTime),
                512 * ticksPerFrame, 4.0);
        }
    }
    const auto calls = mPlugIn.calls();
    EXPECT_LT(indexOf(calls, "WillDo read"), indexOf(calls, "Do read"));
    EXPECT_LT(indexOf(calls, "WillDo rite"), indexOf(calls, "Do rite"));
}

INSTANTIATE_TEST_SUITE_P(ThreeAndFourBytes, HostFormats,
                         ::testing::Values(FormatCase{6}, FormatCase{8}));

// A float client is handed the streams' channels and the cycle's frames on
// both sides every cycle; what it plays is converted inside the buffer.
TEST_F(Host, AFloatClientRunsEachCycleWithTheStreamsChannels) {
    struct Seen {
        std::mutex m;
        std::uint64_t sinks = 0, sources = 0, wrongShape = 0;
    };
    auto seen = std::make_shared<Seen>();
    hx::coreaudio::ServerClientIO io;
    io.floatSink = [seen](const float* in, UInt32 ch, UInt32 frames, const auto&) {
        std::lock_guard<std::mutex> l(seen->m);
        ++seen->sinks;
        if (!in || ch != 2 || frames != 512) ++seen->wrongShape;
    };
    io.floatSource = [seen](float* out, UInt32 ch, UInt32 frames, const auto&) {
        std::lock_guard<std::mutex> l(seen->m);
        ++seen->sources;
        if (!out || ch != 2 || frames != 512) ++seen->wrongShape;
        for (UInt32 i = 0; out && i < ch * frames; ++i)
            out[i] = 0.5f;
    };
    load();
    mHost->setClientIO(kDevice, io);
    startOneClient();
    mClock.runFor(kSecond);
    ASSERT_EQ(mHost->stopIO(kDevice, mClient), 0);
    const auto stats = mHost->statistics();
    std::lock_guard<std::mutex> l(seen->m);
    EXPECT_GT(stats.cycles, 80u);
    EXPECT_EQ(seen->sinks, stats.cycles);
    EXPECT_EQ(seen->sources, stats.cycles);
    EXPECT_EQ(seen->wrongShape, 0u);
    EXPECT_EQ(stats.canaryHits, 0u);
}

TEST_F(Host, AWriteOneBytePastTheBufferHitsTheCanaryOnce) {
    mPlugIn.writePastOnCycle = 5;
    load();
    startOneClient();
    mClock.runFor(kSecond);
    EXPECT_EQ(mHost->statistics().canaryHits, 1u);
}

// A read that fails leaves the buffer as the last cycle left it: the client
// is handed silence for that cycle, not the last cycle's input again.
TEST_F(Host, AFailedReadReachesTheClientAsSilence) {
    mPlugIn.failReadOnCycle = 5;
    load();
    struct Seen {
        std::mutex m;
        std::vector<int> cycles; // per sink call: 0 silent, 1 the plug-in's bytes, 2 other
    };
    auto seen = std::make_shared<Seen>();
    hx::coreaudio::ServerClientIO io;
    io.sink = [seen](const void* in, UInt32 bytes, const AudioServerPlugInIOCycleInfo&) {
        const auto* p = static_cast<const uint8_t*>(in);
        const bool silent = std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; });
        const bool plugIns = std::all_of(p, p + bytes, [](uint8_t b) { return b == 0x3C; });
        std::lock_guard<std::mutex> l(seen->m);
        seen->cycles.push_back(silent ? 0 : plugIns ? 1 : 2);
    };
    mHost->setClientIO(kDevice, io);
    startOneClient();
    mClock.runFor(kSecond / 10);
    ASSERT_EQ(mHost->stopIO(kDevice, mClient), 0);
    std::lock_guard<std::mutex> l(seen->m);
    ASSERT_GT(seen->cycles.size(), 7u);
    for (std::size_t i = 0; i < seen->cycles.size(); ++i)
        EXPECT_EQ(seen->cycles[i], i == 5 ? 0 : 1) << i;
    EXPECT_EQ(mHost->statistics().canaryHits, 0u);
}

struct StampCase {
    const char* name;
    bool halfPeriod;
};

class HostStamps : public Host, public ::testing::WithParamInterface<StampCase> {};

TEST_P(HostStamps, AStrayStampIsOneErrorAndTheTimelineGoesOn) {
    if (GetParam().halfPeriod)
        mPlugIn.stampOffsetOnCall = 20;
    else
        mPlugIn.stampBackOnCall = 20;
    load();
    startOneClient();
    mClock.runFor(2 * kSecond);
    EXPECT_EQ(mHost->statistics().stampErrors, 1u);
    EXPECT_EQ(mHost->statistics().drops, 0u);
    const auto out = mPlugIn.outputTimes();
    ASSERT_GT(out.size(), 150u);
    expectSteps(std::vector<Float64>(out.end() - 100, out.end()), 512);
}

INSTANTIATE_TEST_SUITE_P(Table, HostStamps,
                         ::testing::Values(StampCase{"halfPeriod", true},
                                           StampCase{"goingBack", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stand-ins for single entries of the scripted plug-in's interface, each
// calling the plug-in's own and changing what a row needs.
struct Entries {
    static inline decltype(AudioServerPlugInDriverInterface::GetZeroTimeStamp) zeroTimeStamp;
    static inline decltype(AudioServerPlugInDriverInterface::GetPropertyData) getData;
    // From this stamp call on, the device's timeline lies `shift` frames
    // back (not a whole ring period), at the same host times.
    static inline std::atomic<int> shiftFromCall{-1};
    static constexpr Float64 kShift = 10 * 512 + 100;
    static inline std::atomic<int> stampCalls{0};
    static OSStatus shiftedStamp(AudioServerPlugInDriverRef d, AudioObjectID id, UInt32 client,
                                 Float64* sample, UInt64* host, UInt64* seed) {
        const OSStatus r = zeroTimeStamp(d, id, client, sample, host, seed);
        const int call = stampCalls++;
        if (shiftFromCall >= 0 && call >= shiftFromCall) *sample -= kShift;
        return r;
    }
    // A property answered otherwise: refused, or its format not linear PCM.
    static inline AudioObjectPropertySelector refused = 0;
    static inline bool notPCM = false;
    static OSStatus alteredData(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t pid,
                                const AudioObjectPropertyAddress* a, UInt32 qSize, const void* q,
                                UInt32 size, UInt32* outSize, void* out) {
        if (a->mSelector == refused) return kAudioHardwareUnknownPropertyError;
        const OSStatus r = getData(d, object, pid, a, qSize, q, size, outSize, out);
        if (r == 0 && notPCM && a->mSelector == kAudioStreamPropertyPhysicalFormat)
            static_cast<AudioStreamBasicDescription*>(out)->mFormatID = 0x61632D33; // 'ac-3'
        return r;
    }
    static void install(ScriptedServerPlugIn& p) {
        zeroTimeStamp = p.mInterface.GetZeroTimeStamp;
        getData = p.mInterface.GetPropertyData;
        p.mInterface.GetZeroTimeStamp = &shiftedStamp;
        p.mInterface.GetPropertyData = &alteredData;
        shiftFromCall = -1;
        stampCalls = 0;
        refused = 0;
        notPCM = false;
    }
};

// The device's timeline moves back by a part of a period for good: one
// stamp error, and the times after it follow the new stamps (on their grid,
// F apart) rather than the old line.
TEST_F(Host, AfterAStampErrorTheTimesFollowTheNewStamps) {
    Entries::install(mPlugIn);
    Entries::shiftFromCall = 20;
    load();
    startOneClient();
    mClock.runFor(kSecond);
    EXPECT_EQ(mHost->statistics().stampErrors, 1u);
    const auto out = mPlugIn.outputTimes();
    ASSERT_GT(out.size(), 40u);
    std::size_t jump = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i] - out[i - 1] != 512) {
            ASSERT_EQ(jump, 0u) << "a second jump at " << i;
            jump = i;
        }
    }
    ASSERT_GT(jump, 0u);
    // Back by the shift, less the cycle's own step: the cycle the stamp
    // error came on ran on the old line.
    EXPECT_EQ(out[jump] - out[jump - 1], 512 - Entries::kShift);
    for (std::size_t i = jump; i < out.size(); ++i) {
        const Float64 n = out[i] - 512 - 24 + Entries::kShift; // on the new line's grid
        ASSERT_EQ(std::fmod(n, 512.0), 0.0) << "at " << i;
    }
}

TEST_F(Host, ADoSleepingThreeAndAHalfCyclesDropsTwo) {
    mPlugIn.sleepOnCycle = 10;
    load();
    startOneClient();
    mClock.runFor(kSecond);
    EXPECT_EQ(mHost->statistics().drops, 2u);
    EXPECT_EQ(mHost->statistics().stampErrors, 0u);
    const auto out = mPlugIn.outputTimes();
    ASSERT_GT(out.size(), 12u);
    EXPECT_EQ(out[11] - out[10], 3 * 512.0);
    expectSteps(std::vector<Float64>(out.begin() + 11, out.end()), 512);
}

// The IO thread's CPU time is counted only when asked for.
TEST_F(Host, CycleCpuTimeIsCountedOnlyWhenAskedFor) {
    for (bool measure : {false, true}) {
        SCOPED_TRACE(measure ? "measured" : "not measured");
        ServerHostOptions o = options(64);
        o.measureCycleCpu = measure;
        mHost = std::make_unique<ServerHost>(o);
        ASSERT_EQ(mHost->loadDriver(mPlugIn.driverRef()), 0);
        mHost->settle();
        startOneClient();
        mClock.runFor(kSecond / 10);
        const auto stats = mHost->statistics();
        EXPECT_GT(stats.cycles, 0u);
        EXPECT_EQ(stats.cycleCpuNanos > 0, measure);
        mHost->shutdown();
        mHost.reset();
    }
}

// The plug-in tells of changes while holding a lock its listener takes: the
// call only records, the listeners run later on the host's thread, in order.
TEST_F(Host, PropertiesChangedUnderALockTheListenerTakes) {
    load();
    std::mutex pluginLock;
    std::vector<AudioObjectPropertySelector> heard;
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate,
                                          kAudioObjectPropertyScopeGlobal, 0};
    const AudioObjectPropertyAddress latency{kAudioDevicePropertyLatency,
                                             kAudioObjectPropertyScopeGlobal, 0};
    for (const auto& a : {rate, latency})
        mHost->addListener(kDevice, a,
                           [&](AudioObjectID, UInt32 n, const AudioObjectPropertyAddress* list) {
                               std::lock_guard<std::mutex> lock(pluginLock);
                               heard.push_back(list[n - 1].mSelector);
                           });
    AudioServerPlugInHostRef host = mHost->hostInterface();
    {
        std::lock_guard<std::mutex> lock(pluginLock);
        EXPECT_EQ(host->PropertiesChanged(host, kDevice, 1, &rate), 0);
        EXPECT_EQ(host->PropertiesChanged(host, kDevice, 1, &latency), 0);
        EXPECT_TRUE(heard.empty());
    }
    mHost->settle();
    EXPECT_EQ(heard, (std::vector<AudioObjectPropertySelector>{
                         kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyLatency}));
    EXPECT_EQ(mHost->propertiesChangedCalls().size(), 2u);
}

// Clearing the records forgets the calls and changes made so far, not the
// listeners: a later call is recorded and heard as before.
TEST_F(Host, ClearedRecordsHoldOnlyLaterCalls) {
    load();
    int heard = 0;
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate,
                                          kAudioObjectPropertyScopeGlobal, 0};
    mHost->addListener(kDevice, rate,
                       [&](AudioObjectID, UInt32, const AudioObjectPropertyAddress*) { ++heard; });
    AudioServerPlugInHostRef host = mHost->hostInterface();
    EXPECT_EQ(host->PropertiesChanged(host, kDevice, 1, &rate), 0);
    EXPECT_EQ(host->RequestDeviceConfigurationChange(host, kDevice, 7, nullptr), 0);
    mHost->settle();
    ASSERT_EQ(mHost->propertiesChangedCalls().size(), 1u);
    ASSERT_EQ(mHost->configurationChanges().size(), 1u);
    mHost->clearRecords();
    EXPECT_TRUE(mHost->propertiesChangedCalls().empty());
    EXPECT_TRUE(mHost->configurationChanges().empty());
    const AudioObjectPropertyAddress latency{kAudioDevicePropertyLatency,
                                             kAudioObjectPropertyScopeGlobal, 0};
    const AudioObjectPropertyAddress both[2] = {latency, rate};
    EXPECT_EQ(host->PropertiesChanged(host, kDevice, 2, both), 0);
    mHost->settle();
    const auto calls = mHost->propertiesChangedCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].object, kDevice);
    ASSERT_EQ(calls[0].addresses.size(), 2u);
    EXPECT_EQ(calls[0].addresses[0].mSelector, kAudioDevicePropertyLatency);
    EXPECT_EQ(heard, 2);
}

// A change requested during IO with an info pointer nobody may touch: the
// request returns at once; K stops, performs, re-reads and starts again with
// no cycle in between.
TEST_F(Host, ChangeDuringIO) {
    load();
    startOneClient();
    mClock.runFor(kSecond / 2);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    AudioServerPlugInHostRef host = mHost->hostInterface();
    EXPECT_EQ(host->RequestDeviceConfigurationChange(host, kDevice, 7, page), 0);
    mHost->settle();
    mClock.runFor(kSecond / 2);
    ASSERT_EQ(mHost->stopIO(kDevice, mClient), 0);
    EXPECT_EQ(mPlugIn.lastChangeInfo(), page);
    const auto calls = mPlugIn.calls();
    const std::size_t perform = indexOf(calls, "Perform 7");
    ASSERT_LT(perform, calls.size());
    std::size_t stop = perform;
    while (stop > 0 && calls[stop] != "StopIO")
        --stop;
    const std::size_t reread = indexOf(calls, "read uid", perform);
    const std::size_t start = indexOf(calls, "StartIO", perform);
    ASSERT_EQ(calls[stop], "StopIO");
    EXPECT_LT(reread, start);
    ASSERT_LT(start, calls.size());
    for (std::size_t i = stop; i < start; ++i)
        EXPECT_EQ(calls[i].rfind("Do ", 0), std::string::npos) << calls[i];
    EXPECT_LT(indexOf(calls, "Do rite", start), calls.size()); // IO resumed
    EXPECT_EQ(mHost->statistics().changes, 1u);
    munmap(page, 4096);
}

// K held inside the first change's Perform: the next request (its info an
// inaccessible page) returns at once with nothing performed; once K goes on,
// both are performed in order and IO resumes from the device's new stamps
// (the scripted device restarts its timeline at sample 0 on its first start).
struct HeldChange {
    static inline decltype(AudioServerPlugInDriverInterface::PerformDeviceConfigurationChange)
        perform;
    static inline std::atomic<bool> entered{false}, release{false};
    static OSStatus held(AudioServerPlugInDriverRef d, AudioObjectID id, UInt64 action,
                         void* info) {
        if (action == 1) {
            entered = true;
            while (!release)
                std::this_thread::yield();
        }
        return perform(d, id, action, info);
    }
};

TEST_F(Host, AChangeRequestReturnsAtOnceAndIOResumesFromNewStamps) {
    HeldChange::perform = mPlugIn.mInterface.PerformDeviceConfigurationChange;
    mPlugIn.mInterface.PerformDeviceConfigurationChange = &HeldChange::held;
    HeldChange::entered = false;
    HeldChange::release = false;
    load();
    startOneClient();
    mClock.runFor(kSecond / 2);
    const std::size_t before = mPlugIn.outputTimes().size();
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    AudioServerPlugInHostRef host = mHost->hostInterface();
    ASSERT_EQ(host->RequestDeviceConfigurationChange(host, kDevice, 1, nullptr), 0);
    while (!HeldChange::entered)
        std::this_thread::yield();
    EXPECT_EQ(host->RequestDeviceConfigurationChange(host, kDevice, 7, page), 0);
    auto calls = mPlugIn.calls();
    EXPECT_EQ(indexOf(calls, "Perform 7"), calls.size());
    EXPECT_TRUE(mHost->configurationChanges().empty());
    EXPECT_EQ(mHost->configurationChangesBegun(), 1u) << "the held change is under way";
    HeldChange::release = true;
    mHost->settle();
    mClock.runFor(kSecond / 2);
    ASSERT_EQ(mHost->stopIO(kDevice, mClient), 0);
    calls = mPlugIn.calls();
    EXPECT_LT(indexOf(calls, "Perform 1"), indexOf(calls, "Perform 7"));
    EXPECT_LT(indexOf(calls, "Perform 7"), calls.size());
    EXPECT_EQ(mPlugIn.lastChangeInfo(), page);
    EXPECT_EQ(mHost->statistics().changes, 2u);
    EXPECT_EQ(mHost->configurationChangesBegun(), 2u);
    EXPECT_EQ(mHost->statistics().stampErrors, 0u);
    // Every restart begins on the device's new timeline: its first cycle's
    // output time is F + the output safety offset past sample 0, and F
    // apart from there on.
    const auto out = mPlugIn.outputTimes();
    ASSERT_GT(out.size(), before + 40);
    std::vector<std::size_t> restarts;
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i] - out[i - 1] != 512) restarts.push_back(i);
    ASSERT_FALSE(restarts.empty());
    EXPECT_LE(restarts.size(), 2u);
    for (std::size_t r : restarts) {
        EXPECT_GE(r, before);
        EXPECT_EQ(out[r], 512.0 + 24) << "at " << r;
    }
    munmap(page, 4096);
}

TEST_F(Host, ChangeForADeviceThatLeftIsAborted) {
    load();
    mPlugIn.listDevice = false;
    AudioServerPlugInHostRef host = mHost->hostInterface();
    EXPECT_EQ(host->RequestDeviceConfigurationChange(host, kDevice, 3, nullptr), 0);
    mHost->settle();
    const auto calls = mPlugIn.calls();
    EXPECT_LT(indexOf(calls, "Abort 3"), calls.size());
    EXPECT_EQ(indexOf(calls, "Perform 3"), calls.size());
    EXPECT_EQ(mHost->configurationChangesBegun(), 0u) << "an aborted change stops no IO";
}

TEST_F(Host, KnobAbortsTheNextChange) {
    load();
    mHost->abortNextConfigurationChange();
    AudioServerPlugInHostRef host = mHost->hostInterface();
    host->RequestDeviceConfigurationChange(host, kDevice, 1, nullptr);
    host->RequestDeviceConfigurationChange(host, kDevice, 2, nullptr);
    mHost->settle();
    const auto calls = mPlugIn.calls();
    EXPECT_LT(indexOf(calls, "Abort 1"), indexOf(calls, "Perform 2"));
    EXPECT_EQ(indexOf(calls, "Perform 1"), calls.size());
}

// A request that comes before any driver is loaded ends aborted on K, with
// nobody to tell; one racing the load meets either no driver or the loaded
// one, whole. Changes after the load are performed as usual.
TEST_F(Host, AChangeBeforeOrDuringTheLoadNeedsNoDriver) {
    struct Case {
        const char* name;
        bool racesTheLoad;
    } const cases[] = {
        {"before the load", false},
        {"from another thread while the driver loads", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServerPlugIn plugIn;
        auto host = std::make_unique<ServerHost>(options());
        AudioServerPlugInHostRef ref = host->hostInterface();
        OSStatus early = -1;
        {
            hx::clock::Reservation seat;
            std::thread requester([&, seat = std::move(seat)]() mutable {
                hx::clock::Participant me(std::move(seat));
                early = ref->RequestDeviceConfigurationChange(ref, kDevice, 4, nullptr);
            });
            if (!c.racesTheLoad) {
                hx::clock::Idle idle;
                requester.join();
                host->settle();
            }
            ASSERT_EQ(host->loadDriver(plugIn.driverRef()), 0);
            if (c.racesTheLoad) {
                hx::clock::Idle idle;
                requester.join();
            }
        }
        host->settle();
        EXPECT_EQ(early, 0);
        const auto beforeLater = host->configurationChanges();
        ASSERT_EQ(beforeLater.size(), 1u);
        EXPECT_EQ(beforeLater[0].device, kDevice);
        EXPECT_EQ(beforeLater[0].action, 4u);
        // Racing, it may reach the driver, which performs or aborts it (its
        // device not read yet); before the load nothing reaches the driver.
        auto calls = plugIn.calls();
        const bool performed = indexOf(calls, "Perform 4") < calls.size();
        const bool aborted = indexOf(calls, "Abort 4") < calls.size();
        EXPECT_EQ(beforeLater[0].performed, performed);
        EXPECT_FALSE(performed && aborted);
        if (!c.racesTheLoad) {
            EXPECT_FALSE(performed || aborted) << "no driver to tell";
        }

        EXPECT_EQ(ref->RequestDeviceConfigurationChange(ref, kDevice, 5, nullptr), 0);
        host->settle();
        calls = plugIn.calls();
        EXPECT_LT(indexOf(calls, "Perform 5"), calls.size());
        const auto changes = host->configurationChanges();
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_TRUE(changes[1].performed);
        host->shutdown();
    }
}

TEST_F(Host, AbsurdDevicesAreNeverStarted) {
    mPlugIn.channels = 65;
    load();
    const auto d = mHost->device(kDevice);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->usable);
    ASSERT_EQ(mHost->addClient(kDevice, 1, nullptr, &mClient), 0);
    EXPECT_NE(mHost->startIO(kDevice, mClient), 0);
    EXPECT_EQ(indexOf(mPlugIn.calls(), "StartIO"), mPlugIn.calls().size());
}

// A device answering absurdly, or not at all, is logged and never started;
// the host goes on answering for it.
TEST_F(Host, EachAbsurdAnswerKeepsTheDeviceFromStarting) {
    struct Case {
        const char* name;
        void (*script)(ScriptedServerPlugIn&);
    } const cases[] = {
        {"ring period 0", [](ScriptedServerPlugIn& p) { p.ringPeriod = 0; }},
        {"65 channels", [](ScriptedServerPlugIn& p) { p.channels = 65; }},
        {"0 channels", [](ScriptedServerPlugIn& p) { p.channels = 0; }},
        {"0 bytes per frame", [](ScriptedServerPlugIn& p) { p.bytesPerFrame = 0; }},
        {"not linear PCM", [](ScriptedServerPlugIn&) { Entries::notPCM = true; }},
        {"no ring period answered",
         [](ScriptedServerPlugIn&) { Entries::refused = kAudioDevicePropertyZeroTimeStampPeriod; }},
        {"no format answered",
         [](ScriptedServerPlugIn&) { Entries::refused = kAudioStreamPropertyPhysicalFormat; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServerPlugIn plugIn;
        Entries::install(plugIn);
        c.script(plugIn);
        hx::log::Capture log;
        auto host = std::make_unique<ServerHost>(options());
        ASSERT_EQ(host->loadDriver(plugIn.driverRef()), 0);
        host->settle();
        const auto d = host->device(kDevice);
        ASSERT_TRUE(d.has_value());
        EXPECT_FALSE(d->usable);
        EXPECT_NE(log.text().find("ServerHost: device 100 answers no usable description; it is "
                                  "never started\n"),
                  std::string::npos);
        UInt32 client = 0;
        ASSERT_EQ(host->addClient(kDevice, 1, nullptr, &client), 0);
        EXPECT_NE(host->startIO(kDevice, client), 0);
        mClock.runFor(kSecond / 10);
        const auto calls = plugIn.calls();
        EXPECT_EQ(indexOf(calls, "StartIO"), calls.size());
        EXPECT_EQ(host->statistics().cycles, 0u);
        host->shutdown();
    }
    Entries::install(mPlugIn); // the same device answering sensibly starts
    load();
    startOneClient();
    mClock.runFor(kSecond / 10);
    EXPECT_GT(mHost->statistics().cycles, 0u);
}

TEST_F(Host, ShutdownStopsRemovesAndAnswersStopAfterwards) {
    load();
    UInt32 second = 0;
    startOneClient();
    ASSERT_EQ(mHost->addClient(kDevice, 4343, nullptr, &second), 0);
    ASSERT_EQ(mHost->startIO(kDevice, second), 0);
    ASSERT_EQ(mHost->startIO(kDevice, second), 0);
    mClock.runFor(kSecond / 10);
    AudioServerPlugInHostRef host = mHost->hostInterface();
    mHost->shutdown();
    EXPECT_EQ(mPlugIn.startCount(), 0);
    const auto calls = mPlugIn.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopIO"), 3);
    EXPECT_LT(indexOf(calls, "RemoveDeviceClient " + std::to_string(mClient)), calls.size());
    EXPECT_LT(indexOf(calls, "RemoveDeviceClient " + std::to_string(second)), calls.size());
    EXPECT_EQ(calls.back(), "Release");
    EXPECT_EQ(mPlugIn.refCount(), 0u);
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate,
                                       kAudioObjectPropertyScopeGlobal, 0};
    EXPECT_EQ(host->PropertiesChanged(host, kDevice, 1, &a), kAudioHardwareNotRunningError);
    CFPropertyListRef out = nullptr;
    EXPECT_EQ(host->CopyFromStorage(host, CFSTR("k"), &out), kAudioHardwareNotRunningError);
    EXPECT_EQ(host->RequestDeviceConfigurationChange(host, kDevice, 1, nullptr),
              kAudioHardwareNotRunningError);
}

// The threads of this process, as the kernel lists them.
std::size_t processThreads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// K holds the first change inside Perform until shutdown has begun; the two
// requests queued behind it meanwhile are aborted, in order, never performed.
struct HeldPerform {
    static inline std::atomic<bool> entered{false};
    static OSStatus perform(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action,
                            void*) {
        ScriptedServerPlugIn* p = ScriptedServerPlugIn::from(driver);
        AudioServerPlugInHostRef host = p->mHost;
        if (action == 1) {
            EXPECT_EQ(host->RequestDeviceConfigurationChange(host, device, 2, nullptr), 0);
            EXPECT_EQ(host->RequestDeviceConfigurationChange(host, device, 3, nullptr), 0);
            entered = true;
            // Shutdown has begun once the host answers 'stop'.
            for (;;) {
                CFPropertyListRef out = nullptr;
                if (host->CopyFromStorage(host, CFSTR("probe"), &out) ==
                    kAudioHardwareNotRunningError)
                    break;
                if (out) CFRelease(out);
                std::this_thread::yield();
            }
        }
        p->record("Perform " + std::to_string(action));
        return 0;
    }
};

TEST_F(Host, ShutdownAbortsQueuedRequestsAndLeavesNoThread) {
    const std::size_t before = processThreads();
    load();
    startOneClient();
    mClock.runFor(kSecond / 10);
    EXPECT_GT(processThreads(), before); // N, K and the IO thread run
    mPlugIn.mInterface.PerformDeviceConfigurationChange = &HeldPerform::perform;
    HeldPerform::entered = false;
    AudioServerPlugInHostRef host = mHost->hostInterface();
    ASSERT_EQ(host->RequestDeviceConfigurationChange(host, kDevice, 1, nullptr), 0);
    while (!HeldPerform::entered)
        std::this_thread::yield();
    mHost->shutdown();
    EXPECT_EQ(processThreads(), before);
    const auto calls = mPlugIn.calls();
    const std::size_t perform = indexOf(calls, "Perform 1");
    ASSERT_LT(perform, calls.size());
    const std::size_t abort2 = indexOf(calls, "Abort 2", perform);
    EXPECT_LT(abort2, indexOf(calls, "Abort 3", abort2));
    EXPECT_LT(indexOf(calls, "Abort 3", abort2), calls.size());
    EXPECT_EQ(indexOf(calls, "Perform 2"), calls.size());
    EXPECT_EQ(indexOf(calls, "Perform 3"), calls.size());
    const auto changes = mHost->configurationChanges();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_TRUE(changes[0].performed);
    EXPECT_FALSE(changes[1].performed);
    EXPECT_EQ(changes[1].action, 2u);
    EXPECT_FALSE(changes[2].performed);
    EXPECT_EQ(changes[2].action, 3u);
    EXPECT_EQ(mPlugIn.startCount(), 0);
    EXPECT_EQ(calls.back(), "Release");
}

// ---- Storage

class HostStorage : public ::testing::Test {
protected:
    HostStorage() : mHost(std::make_unique<ServerHost>(options())), mRef(mHost->hostInterface()) {}
    std::string file() const {
        return hx::path::map("/Library/Preferences/Audio/Data/scripted.plist");
    }
    // The stored string of key "k", or "(none)".
    std::string read() const {
        CFPropertyListRef out = nullptr;
        EXPECT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &out), 0);
        if (!out) return "(none)";
        char text[16] = {};
        CFStringGetCString(static_cast<CFStringRef>(out), text, sizeof text, kCFStringEncodingUTF8);
        CFRelease(out);
        return text;
    }
    hx::test::TempRoot mRoot;
    std::unique_ptr<ServerHost> mHost;
    AudioServerPlugInHostRef mRef;
};

TEST_F(HostStorage, CopiesBothWays) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, CFSTR("a"), CFSTR("1"));
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("dict"), d), 0);
    CFDictionarySetValue(d, CFSTR("b"), CFSTR("2")); // after the write: not stored
    CFPropertyListRef first = nullptr, second = nullptr;
    ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("dict"), &first), 0);
    ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("dict"), &second), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second); // a new copy each time
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(first)), 1);
    EXPECT_TRUE(CFEqual(first, second));
    CFRelease(first);
    CFRelease(second);
    CFRelease(d);
}

TEST_F(HostStorage, MissingKeyAnswersZeroAndNull) {
    CFPropertyListRef out = CFSTR("x");
    EXPECT_EQ(mRef->CopyFromStorage(mRef, CFSTR("missing"), &out), 0);
    EXPECT_EQ(out, nullptr);
    auto o = options();
    o.missingKeyStatus = kAudioHardwareUnknownPropertyError;
    mHost = std::make_unique<ServerHost>(o);
    mRef = mHost->hostInterface();
    EXPECT_EQ(mRef->CopyFromStorage(mRef, CFSTR("missing"), &out),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(out, nullptr);
}

TEST_F(HostStorage, NotAPropertyListIsRefusedAndChangesNothing) {
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("kept")), 0);
    CFURLRef url =
        CFURLCreateWithFileSystemPath(nullptr, CFSTR("/tmp/x"), kCFURLPOSIXPathStyle, false);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), url), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), nullptr), kAudioHardwareIllegalOperationError);
    CFRelease(url);
    // A UUID, alone and inside a dictionary: neither is a property list.
    CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, CFSTR("5D1E3C2A-8B47-4F06-A1D9-3E6C7B2F9A10"));
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), uuid), kAudioHardwareIllegalOperationError);
    CFMutableDictionaryRef holder = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(holder, CFSTR("id"), uuid);
    EXPECT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), holder), kAudioHardwareIllegalOperationError);
    CFRelease(holder);
    CFRelease(uuid);
    CFPropertyListRef out = nullptr;
    ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &out), 0);
    EXPECT_TRUE(CFEqual(out, CFSTR("kept")));
    CFRelease(out);
}

// The file, when unchanged since it was read, is not read again; every
// change to it behind the host's back is seen at the next call: written in
// place with another time, replaced by another file with the same time,
// removed, or made again. Each call still hands out a copy of its own.
TEST_F(HostStorage, AFileChangedBehindTheHostsBackIsReadAgain) {
    // Files of one size (one value of three letters), dated long ago.
    auto put = [this](const char* value, long seconds, bool inPlace) {
        const std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                             "<plist version=\"1.0\"><dict><key>k</key><string>") +
                                 value + "</string></dict></plist>\n";
        const std::string target = inPlace ? file() : file() + ".new";
        std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        if (!inPlace) {
            ASSERT_EQ(std::rename(target.c_str(), file().c_str()), 0);
        }
    };
    std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
    put("one", 1000000000, true);
    EXPECT_EQ(read(), "one");
    CFPropertyListRef first = nullptr, second = nullptr;
    ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &first), 0);
    ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &second), 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(CFEqual(first, second));
    CFRelease(first);
    CFRelease(second);
    put("two", 1000000001, true); // same inode and size, another time
    EXPECT_EQ(read(), "two");
    put("six", 1000000001, false); // another inode, same size and time
    EXPECT_EQ(read(), "six");
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("ten")), 0); // the host's own write
    EXPECT_EQ(read(), "ten");
    std::filesystem::remove(file());
    EXPECT_EQ(read(), "(none)");
    EXPECT_EQ(read(), "(none)");
    put("new", 1000000000, true); // made again, as it was at first
    EXPECT_EQ(read(), "new");
}

// A write of the value the file holds already leaves the file as it is
// (and counts as stored); another value, or the same value after the file
// changed behind the host's back, is written. The host's own write is what
// the next read sees until another file takes its place.
TEST_F(HostStorage, AValueTheFileHoldsAlreadyIsNotWrittenAgain) {
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("one")), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("one")), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(mHost->statistics().storageWrites, 2u);
    EXPECT_EQ(read(), "one");
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("two")), 0);
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_NE(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read(), "two");
    // Another file of the same size takes the host's file's place: read.
    std::string text;
    {
        std::ifstream in(file(), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t at = text.find("two");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 3, "six");
    std::ofstream(file() + ".new", std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(std::rename((file() + ".new").c_str(), file().c_str()), 0);
    EXPECT_EQ(read(), "six");
    // The host's write of the value it wrote before, now that the file
    // holds another: written.
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("two")), 0);
    EXPECT_EQ(read(), "two");
    EXPECT_EQ(mHost->statistics().storageWrites, 4u);
}

// A value equal to what a file another writer made holds (its text never
// seen by the host) is held already: the file stays as it is and the write
// counts as stored. A value one entry apart is written.
TEST_F(HostStorage, AValueEqualToWhatAnotherWriterStoredIsNotWrittenAgain) {
    auto settings = [](int32_t level) {
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &level);
        CFDictionarySetValue(d, CFSTR("level"), n);
        CFDictionarySetValue(d, CFSTR("name"), CFSTR("mixer"));
        CFRelease(n);
        return d;
    };
    CFMutableDictionaryRef first = settings(7);
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("d"), first), 0);
    CFRelease(first);
    // Another writer's file: the same text under a new inode and an old time.
    std::string text;
    {
        std::ifstream in(file(), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream(file() + ".new", std::ios::binary | std::ios::trunc) << text;
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (file() + ".new").c_str(), old, 0), 0);
    ASSERT_EQ(std::rename((file() + ".new").c_str(), file().c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    CFMutableDictionaryRef same = settings(7);
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("d"), same), 0);
    CFRelease(same);
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(mHost->statistics().storageWrites, 2u);
    CFMutableDictionaryRef other = settings(8);
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("d"), other), 0);
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    CFPropertyListRef stored = nullptr;
    ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("d"), &stored), 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(CFEqual(stored, other));
    CFRelease(stored);
    CFRelease(other);
    EXPECT_EQ(mHost->statistics().storageWrites, 3u);
}

TEST_F(HostStorage, AnotherPathRootIsAnotherStore) {
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("one")), 0);
    EXPECT_EQ(read(), "one");
    const std::string first = file();
    {
        hx::test::TempRoot other; // the same host under another root
        EXPECT_EQ(read(), "(none)");
        ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("two")), 0);
        EXPECT_EQ(read(), "two");
        EXPECT_TRUE(std::filesystem::exists(file()));
        hx::path::setRoot(mRoot.path()); // back to the first root
        EXPECT_EQ(read(), "one");
        hx::path::setRoot(other.path());
        EXPECT_EQ(read(), "two");
    } // the other root goes, and with it the root setting
    hx::path::setRoot(mRoot.path());
    EXPECT_EQ(read(), "one");
    EXPECT_EQ(file(), first);
}

TEST_F(HostStorage, KeptAcrossHostsAndAMalformedFileSetAside) {
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("kept")), 0);
    mHost = std::make_unique<ServerHost>(options());
    mRef = mHost->hostInterface();
    CFPropertyListRef out = nullptr;
    ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(CFEqual(out, CFSTR("kept")));
    CFRelease(out);
    std::ofstream(file(), std::ios::trunc) << "<plist><dict><key>broken";
    hx::log::Capture log;
    out = CFSTR("x");
    EXPECT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(std::filesystem::exists(file() + ".bad"));
    EXPECT_NE(log.text().find("ServerHost: storage file " + file() +
                              " is unreadable, set aside as " + file() + ".bad\n"),
              std::string::npos)
        << log.text();
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("fresh")), 0); // still storing
    ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &out), 0);
    EXPECT_TRUE(CFEqual(out, CFSTR("fresh")));
    CFRelease(out);
}

// What the storage path holds may be hostile. A FIFO (or any file that is
// not a regular file) never makes a call wait: it is a bad file, set aside,
// and the store starts afresh. A file the host cannot open for another
// reason (here a link that loops) is no bad file: the calls fail, and a
// write does not replace it with the one value it would hold.
TEST_F(HostStorage, AFifoIsSetAsideAndAFileThatCannotBeReadIsNeverReplaced) {
    ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("kept")), 0);
    std::filesystem::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    {
        hx::log::Capture log;
        CFPropertyListRef out = CFSTR("x");
        EXPECT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &out),
                  0); // at once: no writer waited for
        EXPECT_EQ(out, nullptr);
        struct stat st;
        ASSERT_EQ(::lstat((file() + ".bad").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_NE(log.text().find("is unreadable, set aside as " + file() + ".bad"),
                  std::string::npos)
            << log.text();
        ASSERT_EQ(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("fresh")), 0);
        ASSERT_EQ(mRef->CopyFromStorage(mRef, CFSTR("k"), &out), 0);
        EXPECT_TRUE(CFEqual(out, CFSTR("fresh")));
        CFRelease(out);
    }
    std::filesystem::remove(file());
    ASSERT_EQ(::symlink(file().c_str(), file().c_str()), 0); // opening it loops
    hx::log::Capture log;
    CFPropertyListRef out = CFSTR("x");
    EXPECT_NE(mRef->CopyFromStorage(mRef, CFSTR("k"), &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(mRef->WriteToStorage(mRef, CFSTR("k"), CFSTR("lost")), 0);
    struct stat st;
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the file the host could not read was replaced";
    EXPECT_NE(log.text().find("ServerHost: storage file " + file() + " could not be read: "),
              std::string::npos)
        << log.text();
}

} // namespace
