// The server device's IO against the scripted kernel service: start and
// stop with the attach handshake, zero time stamps taken by the kernel's
// ring writer, the IO cycle's conversions to the advertised sample size
// inside canaried host buffers, its limits, and the latencies.
#include "plugins/server/QnASPlugInDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/DeviceFamilies.h"
#include "device/UserTranscoders.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"
#include "platform/sys/DTraceProbes.h"
#include "plugins/server/CAException.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "tests/plugins/server/ScriptedKernelService.h"

using hx::test::KernelScript;
using hx::test::ScriptedKernelService;

namespace {

constexpr UInt32 kRead = 0x72656164, kWrite = 0x72697465;
constexpr OSStatus kStop = 0x73746F70, kNope = 0x6E6F7065;
constexpr size_t kCanary = 64;
constexpr uint32_t kReqDispatch = 35, kGetChannelMap = 65;

// Property changes the device reports to the host.
std::vector<AudioObjectPropertySelector> gChanges;
OSStatus recordChanges(AudioServerPlugInHostRef, AudioObjectID, UInt32 n,
                       const AudioObjectPropertyAddress* a) {
    for (UInt32 i = 0; i < n; ++i)
        gChanges.push_back(a[i].mSelector);
    return 0;
}
const AudioServerPlugInHostInterface gHost{&recordChanges, nullptr, nullptr, nullptr};

// A host buffer of exactly frames x bytes per frame between canaries.
struct HostBuffer {
    HostBuffer(size_t bytes) : raw(bytes + 2 * kCanary, 0xA5), size(bytes) {}
    uint8_t* data() { return raw.data() + kCanary; }
    bool intact() const {
        for (size_t i = 0; i < kCanary; ++i)
            if (raw[i] != 0xA5 || raw[kCanary + size + i] != 0xA5) return false;
        return true;
    }
    std::vector<uint8_t> raw;
    size_t size;
};

int32_t sample3(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
}

// How many times a log holds a line.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A start on a thread of its own, a participant of the virtual clock, while
// the test plays the kernel's part; `done` once it returned, `status` what it
// threw.
struct StartOnAThread {
    template <class Device> explicit StartOnAThread(Device& device) {
        starter = std::thread([this, &device] {
            hx::clock::Participant taking;
            try {
                device.StartIO();
            } catch (const CAException& e) {
                status = e.GetError();
            }
            done = true;
        });
    }
    void join() {
        hx::clock::Idle idle;
        starter.join();
    }
    std::atomic<bool> done{false};
    OSStatus status = 0;
    std::thread starter;
};

class DeviceIO : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        gChanges.clear();
        service = ScriptedKernelService::publish("SCRIPTED-UID");
        ASSERT_NE(service, nullptr);
        auto* area = reinterpret_cast<DriverSM*>(service->area(1));
        area->mChannelSettings = QnChannelSettings{48000, 2, 24, 2, 24, 0};
        layoutRings(2, 2);
        QnASPlugInIOKitIterator it(IOServiceMatching("ScriptedKernelService"));
        io_object_t entry = it.Next();
        device = std::make_unique<QnASPlugInDevice>(77, entry);
        IOObjectRelease(entry);
        ASSERT_TRUE(device->_HW_Open());
    }
    void TearDown() override {
        device.reset();
        QnASPlugInPlugIn::sHost = nullptr;
        ScriptedKernelService::unpublish(service);
    }
    void layoutRings(UInt32 inChannels, UInt32 outChannels) {
        auto* in = reinterpret_cast<AudioSM*>(service->area(4));
        writer.bind(in, AudioSMGeometry{});
        writer._init(inChannels, 48000, 0);
        reinterpret_cast<AudioSM*>(service->area(5))->_layout(outChannels, 48000, 0);
    }
    // The kernel's side: frames of value (next + i) in every channel, left
    // aligned, and a stamp per block.
    void kernelWrites(UInt32 frames) {
        const UInt32 ch = writer.geometry().channels;
        std::vector<int32_t> block(size_t(frames) * ch);
        for (UInt32 f = 0; f < frames; ++f)
            for (UInt32 c = 0; c < ch; ++c)
                block[size_t(f) * ch + c] = int32_t(uint32_t(nextValue + f + 1000 * c) << 8);
        nextValue += frames;
        hostNow += UInt64(frames) * 1000000000ull / 48000;
        writer.AddTimeStamp(hostNow, frames, true);
        writer.writeFrames(block.data(), frames, 0);
    }
    AudioServerPlugInIOCycleInfo cycle(Float64 inTime, Float64 outTime) {
        AudioServerPlugInIOCycleInfo info{};
        info.mInputTime.mSampleTime = inTime;
        info.mOutputTime.mSampleTime = outTime;
        return info;
    }
    // The kernel answers the channel-map dispatch of a first-generation
    // Farlane with this map (codes, 0xFF for none).
    void scriptChannelMap(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs) {
        QN_Sorvik_ChannelMap map{};
        for (int k = 0; k < 8; ++k) {
            map.mEInputMap[k] =
                k < int(inputs.size()) ? inputs[k] : QN_Sorvik_ChannelMap::kNoChannel;
            map.mEOutputMap[k] =
                k < int(outputs.size()) ? outputs[k] : QN_Sorvik_ChannelMap::kNoChannel;
        }
        service->script([map](KernelScript& s) {
            s.onRequest = [map](const hx::test::KernelCall& call, hx::test::ScriptedReply& reply,
                                uint8_t*) {
                uint32_t code = 0;
                if (call.request != kReqDispatch || call.payload.size() < 4) return;
                std::memcpy(&code, call.payload.data(), 4);
                if (code != kGetChannelMap) return;
                reply.payload.assign(4 + sizeof map, 0);
                std::memcpy(reply.payload.data(), &code, 4);
                std::memcpy(reply.payload.data() + 4, &map, sizeof map);
            };
        });
    }
    AudioSM* outRing() { return reinterpret_cast<AudioSM*>(service->area(5)); }
    AudioSM* inRing() { return reinterpret_cast<AudioSM*>(service->area(4)); }

    hx::test::TempRoot root;
    ScriptedKernelService* service = nullptr;
    std::unique_ptr<QnASPlugInDevice> device;
    AudioSMWriter writer;
    int32_t nextValue = 1;
    UInt64 hostNow = 5000000000ull;
};

} // namespace

TEST_F(DeviceIO, StartTakesTheWritePositionAsZeroAndTheKernelStampsAdvanceByRings) {
    for (int i = 0; i < 8; ++i)
        kernelWrites(4096);
    Float64 sample = -1;
    UInt64 host = 1, seed = 1;
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, 0.0); // no stamp before start
    EXPECT_EQ(host, 0u);
    const UInt64 start = writer.getFramePos();
    device->StartIO();
    EXPECT_EQ(service->countSelector(2), 1u);
    EXPECT_EQ(device->IOState(), 2u);
    EXPECT_EQ(device->zeroBase(), start);
    EXPECT_EQ(audiosm::load64(&outRing()->mClientFramePos), start);
    EXPECT_EQ(device->hostBytesPerSample(true), 3u);
    kernelWrites(512); // the kernel takes the request
    EXPECT_EQ(writer.zeroSampleTime(), start);
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(host, writer.GetTimeStamp(start));
    const UInt32 ring = device->ringFrames();
    ASSERT_EQ(ring, 65536u);
    while (writer.getFramePos() + 512 - start < ring)
        kernelWrites(512);
    kernelWrites(512);
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, Float64(ring));
    EXPECT_EQ(host, writer.GetTimeStamp(start + ring));
    device->StopIO();
    EXPECT_EQ(service->countSelector(3), 1u);
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(host, 0u);
}

// Right after the kernel (re)started its stream, its first input transfer
// writes its frames into the ring before it stamps them. A start that finds
// those frames but no stamp yet could not date sample time 0 (the ring gives
// host time 0, which reads as no zero time stamp until the ring's first lap,
// over a second later): the start waits until the kernel's stamp dates the
// start position, and the zero time stamp is that host time.
TEST_F(DeviceIO, AStartBetweenTheFirstFramesAndTheirStampWaitsForTheStamp) {
    hx::clock::VirtualClock clock;
    const UInt32 ch = writer.geometry().channels;
    std::vector<int32_t> block(size_t(192) * ch, 0);
    writer.writeFrames(block.data(), 192, 0); // the frames, not yet stamped
    const UInt64 stampHost = hostNow + 192ull * 1000000000ull / 48000;
    hx::clock::Reservation place;
    std::thread kernel([&, reserved = std::move(place)]() mutable {
        hx::clock::Participant taking(std::move(reserved));
        // Past the start's handshake with the kernel (a few ms).
        hx::clock::sleepFor(50000000);
        writer.AddTimeStamp(stampHost, 192, true);
    });
    device->StartIO();
    {
        hx::clock::Idle idle;
        kernel.join();
    }
    EXPECT_EQ(device->zeroBase(), 192u);
    Float64 sample = -1;
    UInt64 host = 0, seed = 1;
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(host, stampHost);
    EXPECT_EQ(host, writer.GetTimeStamp(192));
    device->StopIO();
}

// A stamp whose sample position is 0 is no stamp (the kernel cleared it, or
// has not dated one yet), whatever host time its other word still holds:
// sample time and host time are 0, not the zero base taken from nothing.
TEST_F(DeviceIO, AStampAtSamplePositionZeroIsNoStampWhateverItsHostWord) {
    kernelWrites(4096);
    device->StartIO();
    kernelWrites(512); // the kernel takes the zero request
    ASSERT_NE(device->zeroBase(), 0u);
    Float64 sample = -1;
    UInt64 host = 0, seed = 1;
    device->GetZeroTimeStamp(sample, host, seed);
    ASSERT_EQ(sample, 0.0);
    ASSERT_NE(host, 0u);
    audiosm::store64(AUDIOSM_AT(inRing(), AudioSM, mZeroSampleTime), 0);
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(host, 0u);
    EXPECT_EQ(seed, 0u);
    device->StopIO();
}

// The stamp's words are read twice each until they agree, a bounded number
// of times: under a writer that never stops changing the host word every
// call still returns, with either a reading of the words or, when they
// never agreed, the answer given last time - never anything else.
TEST_F(DeviceIO, ZeroStampsUnderAChangingWordAnswerAsReadOrAsLastTime) {
    kernelWrites(4096);
    device->StartIO();
    kernelWrites(512); // the kernel takes the zero request
    Float64 sample = -1;
    UInt64 host = 0, seed = 1;
    device->GetZeroTimeStamp(sample, host, seed);
    ASSERT_EQ(sample, 0.0);
    const UInt64 first = host;
    ASSERT_NE(first, 0u);
    auto* hostWord = AUDIOSM_AT(inRing(), AudioSM, mZeroHostTime);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (UInt64 k = 0; !stop.load(std::memory_order_relaxed); ++k)
            audiosm::store64(hostWord, first + 1 + (k & 1));
    });
    UInt64 last = first;
    size_t asLastTime = 0;
    for (int i = 0; i < 20000; ++i) {
        device->GetZeroTimeStamp(sample, host, seed);
        ASSERT_EQ(sample, 0.0) << i;
        ASSERT_TRUE(host == last || host == first + 1 || host == first + 2) << i << " " << host;
        if (host == first) ++asLastTime;
        last = host;
    }
    stop = true;
    changer.join();
    // Words that agree again give their reading.
    audiosm::store64(hostWord, first + 7);
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(host, first + 7);
    RecordProperty("answersAsLastTime", int(asLastTime));
    device->StopIO();
}

// The device's probe points fire, once the provider is enabled, with their
// arguments in place: the latencies (input, output); the zero stamp (sample
// time, host time, seed, the kernel's update count); the input and output
// monitors and the input overload monitor (sample time, own position, the
// kernel's position or the expected sample time, frames).
TEST_F(DeviceIO, TheProbePointsFireWithTheirArguments) {
    using hx::sys::ProbeRecorder;
    struct ProviderOn {
        ~ProviderOn() { hx::sys::enableProvider("QnAudioServer", false); }
    } on;
    ASSERT_EQ(hx::sys::enableProvider("QnAudioServer", true), 7u);
    ProbeRecorder::clear();
    const auto only = [](const char* name) {
        const auto events = ProbeRecorder::events(name);
        EXPECT_EQ(events.size(), 1u) << name;
        return events.empty() ? hx::sys::ProbeEvent{} : events.back();
    };
    const auto args = [](const hx::sys::ProbeEvent& e) {
        return std::vector<int64_t>(e.args, e.args + e.argc);
    };
    const UInt32 in = device->getLatency(true), out = device->getLatency(false);
    ProbeRecorder::clear();
    device->updateLatencies();
    EXPECT_EQ(args(only("latencyMonitor")), (std::vector<int64_t>{in, out}));

    kernelWrites(4096);
    device->StartIO();
    const UInt64 start = device->zeroBase();
    kernelWrites(2048);
    audiosm::store64(&outRing()->mKernelOutFramePos, 0x1234500000777ull);
    HostBuffer buffer(512 * 6);
    ProbeRecorder::clear();
    ASSERT_EQ(device->DoIOOperation(0, kRead, 512, cycle(0, 1024), buffer.data(), nullptr), 0);
    ASSERT_EQ(device->DoIOOperation(0, kRead, 512, cycle(512, 1536), buffer.data(), nullptr), 0);
    const auto inputs = ProbeRecorder::events("inputMonitor");
    ASSERT_EQ(inputs.size(), 2u);
    const int64_t written = int64_t(writer.getFramePos());
    EXPECT_EQ(args(inputs[0]), (std::vector<int64_t>{0, int64_t(start), written, 512}));
    EXPECT_EQ(args(inputs[1]), (std::vector<int64_t>{512, int64_t(start) + 512, written, 512}));
    const auto overloads = ProbeRecorder::events("inputOverloadMonitor");
    ASSERT_EQ(overloads.size(), 2u);
    EXPECT_EQ(args(overloads[1]), (std::vector<int64_t>{512, int64_t(start) + 512, 512, 512}));
    ASSERT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(0, 1024), buffer.data(), nullptr), 0);
    // The output positions are the kernel's 32-bit ones.
    EXPECT_EQ(args(only("outputMonitor")),
              (std::vector<int64_t>{1024, int64_t(UInt32(start) + 1024), 0x777, 512}));

    Float64 sample = -1;
    UInt64 host = 0, seed = 1;
    device->GetZeroTimeStamp(sample, host, seed);
    const int64_t updates = int64_t(audiosm::load64(&inRing()->mZeroUpdateCount));
    EXPECT_EQ(args(only("zeroTimeStampMonitor")),
              (std::vector<int64_t>{0, int64_t(writer.GetTimeStamp(start)), 0, updates}));
    device->GetZeroTimeStamp(sample, host, seed); // the same stamp: not fired again
    EXPECT_EQ(ProbeRecorder::events("zeroTimeStampMonitor").size(), 1u);

    // Disabled, nothing more is recorded.
    hx::sys::enableProvider("QnAudioServer", false);
    ProbeRecorder::clear();
    device->updateLatencies();
    ASSERT_EQ(device->DoIOOperation(0, kRead, 512, cycle(1024, 2048), buffer.data(), nullptr), 0);
    ASSERT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(512, 1536), buffer.data(), nullptr), 0);
    EXPECT_TRUE(ProbeRecorder::events().empty());
    device->StopIO();
}

TEST_F(DeviceIO, NestedStartsReachTheKernelOnce) {
    device->StartIO();
    device->StartIO();
    device->StopIO();
    EXPECT_EQ(service->countSelector(3), 0u);
    device->StopIO();
    device->StopIO(); // nothing left to stop
    EXPECT_EQ(service->countSelector(2), 1u);
    EXPECT_EQ(service->countSelector(3), 1u);
    EXPECT_EQ(device->IOStartCount(), 0u);
}

TEST_F(DeviceIO, NeverAttachedPanicsUnmapsAndTheNextStartRemaps) {
    hx::clock::VirtualClock clock;
    service->script([](KernelScript& s) { s.attach = KernelScript::Attach::Never; });
    hx::log::Capture log;
    OSStatus status = 0;
    try {
        device->StartIO();
    } catch (const CAException& e) {
        status = e.GetError();
    }
    EXPECT_EQ(UInt32(status), 0xFFFFFFFFu);
    const std::string text = log.text();
    EXPECT_NE(text.find("Start: client not attached yet, PANIC\n"), std::string::npos);
    size_t waits = 0;
    for (size_t p = 0;
         (p = text.find("Start: client not attached yet, waiting 5ms", p)) != std::string::npos;
         ++p)
        ++waits;
    EXPECT_EQ(waits, 101u);
    EXPECT_EQ(service->countSelector(3), 1u);
    EXPECT_EQ(device->IOState(), 0u);
    EXPECT_EQ(device->clientSlot(), -1);
    HostBuffer buffer(512 * 6);
    EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(0, 0), buffer.data(), nullptr), kStop);
    service->script([](KernelScript& s) { s.attach = KernelScript::Attach::AtStart; });
    device->StartIO();
    EXPECT_EQ(device->IOState(), 2u);
    EXPECT_EQ(
        device->DoIOOperation(0, 0x6D69786F /*'mixo'*/, 512, cycle(0, 0), buffer.data(), nullptr),
        0);
    device->StopIO();
}

// The kernel marks the client's output ring attached only after the device
// has looked a few times: the start waits 5 ms after each "waiting" line,
// finds the mark at its next look and starts with one selector 2 - up to
// the last of its 101 looks. On the virtual clock the mark is set during
// the wait that follows the row's last line.
TEST_F(DeviceIO, AClientAttachedAfterAFewPollsStartsWithOneRequest) {
    service->script([](KernelScript& s) { s.attach = KernelScript::Attach::Manual; });
    const std::string waiting = "Start: client not attached yet, waiting 5ms";
    for (const size_t polls : {size_t(1), size_t(3), size_t(101)}) {
        SCOPED_TRACE(polls);
        hx::clock::VirtualClock clock;
        hx::log::Capture log;
        service->clearCalls();
        auto lines = [&] { return occurrences(log.text(), waiting); };
        StartOnAThread start(*device);
        while (!start.done && lines() < polls)
            clock.runFor(1000000);
        audiosm::store32(&outRing()->mAttachState, 1);
        start.join();
        EXPECT_EQ(start.status, 0);
        EXPECT_EQ(lines(), polls);
        EXPECT_EQ(log.text().find("PANIC"), std::string::npos);
        EXPECT_EQ(service->countSelector(2), 1u);
        EXPECT_EQ(service->countSelector(3), 0u);
        EXPECT_EQ(device->IOStartCount(), 1u);
        device->StopIO();
        EXPECT_EQ(service->countSelector(3), 1u);
        EXPECT_EQ(audiosm::load32(&outRing()->mAttachState), 0u);
    }
}

// The kernel sets the ring to 2 as it attaches it, and a stream it recovers
// or reconfigures before the ring ran lays the ring out again (0), dropping
// the request; it starts the ring once the client asks again (2 or 3). The
// start asks again at its next look after the relayout and is started, at
// the first look, in the middle of its looks, or twice over; it never waits
// out its looks into a failed start.
TEST_F(DeviceIO, AStartWhoseRingTheKernelLaidOutAgainAsksAgainAndIsStarted) {
    service->script([](KernelScript& s) { s.attach = KernelScript::Attach::Manual; });
    const std::string waiting = "Start: client not attached yet, waiting 5ms";
    struct Row {
        std::vector<size_t> relayoutAt; // after these many "waiting" lines
        size_t asks;                    // the times the start asked again
    };
    for (const Row& row : {Row{{1}, 1}, Row{{40}, 1}, Row{{2, 30}, 2}}) {
        SCOPED_TRACE(row.relayoutAt.front());
        hx::clock::VirtualClock clock;
        hx::log::Capture log;
        service->clearCalls();
        auto lines = [&](const std::string& what) { return occurrences(log.text(), what); };
        StartOnAThread start(*device);
        // The kernel's attach: the ring asks to be started.
        while (!start.done && lines(waiting) < 1)
            clock.runFor(1000000);
        audiosm::store32(&outRing()->mAttachState, 2);
        size_t next = 0;
        while (!start.done) {
            const uint32_t state = audiosm::load32(&outRing()->mAttachState);
            if (next < row.relayoutAt.size() && lines(waiting) >= row.relayoutAt[next]) {
                // The relayout leaves a ring that was not running at 0.
                audiosm::store32(&outRing()->mAttachState, 0);
                ++next;
            } else if (next == row.relayoutAt.size() && (state == 2 || state == 3)) {
                // The kernel's next cycle starts a ring asked for.
                audiosm::store32(&outRing()->mAttachState, 1);
            }
            clock.runFor(1000000);
        }
        start.join();
        EXPECT_EQ(start.status, 0);
        EXPECT_EQ(log.text().find("PANIC"), std::string::npos);
        EXPECT_EQ(lines("Start: the kernel laid the client's ring out again, asking again"),
                  row.asks);
        EXPECT_LT(lines(waiting), 101u);
        EXPECT_EQ(device->IOStartCount(), 1u);
        EXPECT_EQ(service->countSelector(2), 1u);
        device->StopIO();
        EXPECT_EQ(service->countSelector(3), 1u);
    }
}

// A start lets the device's state go between its looks (the kernel's
// notices are handled meanwhile), and the calls that change the IO wait
// until it has ended: a second start made while the first still looks only
// counts once the first has started (one selector 2), and a stop made then
// stops the started IO (one selector 3) rather than finding nothing
// started. The start goes on looking while the call waits.
TEST_F(DeviceIO, ACallThatChangesTheIOMadeWhileAStartLooksWaitsForTheStart) {
    service->script([](KernelScript& s) { s.attach = KernelScript::Attach::Manual; });
    const std::string waiting = "Start: client not attached yet, waiting 5ms";
    struct Row {
        const char* name;
        void (QnASPlugInDevice::*call)();
        UInt32 startsAfter;
        size_t stops;
    };
    for (const Row& row : {Row{"a second start", &QnASPlugInDevice::StartIO, 2, 0},
                           Row{"a stop", &QnASPlugInDevice::StopIO, 0, 1}}) {
        SCOPED_TRACE(row.name);
        hx::clock::VirtualClock clock;
        hx::log::Capture log;
        service->clearCalls();
        StartOnAThread start(*device);
        while (!start.done && occurrences(log.text(), waiting) < 3)
            clock.runFor(1000000);
        std::atomic<bool> called{false};
        std::thread caller([&] {
            hx::clock::Participant taking;
            (device.get()->*row.call)();
            called = true;
        });
        const size_t looksBefore = occurrences(log.text(), waiting);
        clock.runFor(50000000);
        EXPECT_FALSE(called.load());
        EXPECT_FALSE(start.done.load());
        EXPECT_GE(occurrences(log.text(), waiting), looksBefore + 8);
        audiosm::store32(&outRing()->mAttachState, 1);
        start.join();
        for (int i = 0; i < 100 && !called; ++i)
            clock.runFor(1000000);
        {
            hx::clock::Idle idle;
            caller.join();
        }
        EXPECT_EQ(start.status, 0);
        EXPECT_EQ(log.text().find("PANIC"), std::string::npos);
        EXPECT_EQ(device->IOStartCount(), row.startsAfter);
        EXPECT_EQ(service->countSelector(2), 1u);
        EXPECT_EQ(service->countSelector(3), row.stops);
        while (device->IOStartCount() > 0)
            device->StopIO();
    }
}

TEST_F(DeviceIO, ReadAndWriteConvertToTheAdvertisedSizeInsideTheHostBuffer) {
    kernelWrites(4096);
    device->StartIO();
    const UInt64 start = device->zeroBase();
    kernelWrites(2048);
    HostBuffer in(512 * 2 * 3), out(512 * 2 * 3);
    for (UInt32 f = 0; f < 512; ++f)
        for (UInt32 c = 0; c < 2; ++c) {
            const int32_t v = int32_t(f) * (c ? -1 : 1) - 100;
            std::memcpy(out.data() + (f * 2 + c) * 3, &v, 3);
        }
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Float64 t = 512.0 * k;
        EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(t, t + 1024), in.data(), nullptr), 0);
        EXPECT_TRUE(in.intact());
        // Frame f of the ring holds value (first + f), first = 4097 for position 4096.
        const int32_t first = int32_t(start - 4096 + 4097 + UInt64(t));
        EXPECT_EQ(sample3(in.data()), first);
        EXPECT_EQ(sample3(in.data() + 3), first + 1000);
        EXPECT_EQ(sample3(in.data() + 511 * 6), first + 511);
        EXPECT_EQ(audiosm::load64(&outRing()->mClientFramePos), start + UInt64(t) + 512);
        EXPECT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(t, t + 1024), out.data(), nullptr),
                  0);
        EXPECT_TRUE(out.intact());
        const UInt64 pos = start + UInt64(t) + 1024 + device->WriteAheadBase();
        const auto* samples = reinterpret_cast<const int32_t*>(outRing()->mSamples);
        const AudioSMGeometry g = outRing()->geometry();
        EXPECT_EQ(samples[g.indexOf(pos) * 2], -100);
        EXPECT_EQ(samples[g.indexOf(pos + 7) * 2 + 1], -107);
    }
    const auto n = device->counters();
    EXPECT_EQ(n.inOverloads + n.outOverloads + n.inUnderruns + n.outUnderruns, 0u);
    EXPECT_EQ(n.inCycles, 3u);
    EXPECT_EQ(n.outCycles, 3u);
    device->StopIO();
}

// The positions are 64-bit and the kernel's writer counts past 2^32 after
// about a day at 48 kHz: a start just below it, cycles whose reads and
// writes straddle it and a zero stamp a ring later, past it. The input is
// the ring's frames without a gap, the output lands where the frames'
// positions say, and the stamp moves by exactly one ring at the kernel's
// host time.
TEST_F(DeviceIO, PositionsCrossing32BitsKeepDataAndStampsContinuous) {
    constexpr UInt64 kWrap = UInt64(1) << 32;
    // The kernel has run to 6000 frames short of 2^32 (the ring only
    // advances; a stamp per ring keeps its clock), then writes frames again.
    const UInt32 ringFrames = UInt32(writer.geometry().maxFrames);
    while (writer.getFramePos() + ringFrames < kWrap - 6000) {
        hostNow += UInt64(ringFrames) * 1000000000ull / 48000;
        writer.AddTimeStamp(hostNow, ringFrames, true);
        writer.writeFrames(nullptr, ringFrames, 0);
    }
    const UInt64 gap = kWrap - 6000 - writer.getFramePos();
    hostNow += gap * 1000000000ull / 48000;
    writer.AddTimeStamp(hostNow, gap, true);
    writer.writeFrames(nullptr, UInt32(gap), 0);
    nextValue = int32_t(uint32_t(writer.getFramePos() + 1)); // frame p holds p + 1
    kernelWrites(4096);
    device->StartIO();
    const UInt64 start = device->zeroBase();
    ASSERT_EQ(start, kWrap - 6000 + 4096);
    EXPECT_EQ(audiosm::load64(&outRing()->mClientFramePos), start);
    kernelWrites(8192); // past 2^32
    ASSERT_GT(writer.getFramePos(), kWrap);
    const auto low24 = [](UInt64 v) { return int32_t(uint32_t(v) << 8) >> 8; };
    const auto* samples = reinterpret_cast<const int32_t*>(outRing()->mSamples);
    const AudioSMGeometry g = outRing()->geometry();
    // Six cycles of 512 frames from sample time 0: the fourth read crosses
    // 2^32 inside its cycle, the first write already does.
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const Float64 t = 512.0 * k;
        HostBuffer in(512 * 6), out(512 * 6);
        for (UInt32 f = 0; f < 512; ++f) {
            const int32_t v = int32_t(k * 512 + f) + 7;
            std::memcpy(out.data() + f * 6, &v, 3);
            const int32_t w = -v;
            std::memcpy(out.data() + f * 6 + 3, &w, 3);
        }
        EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(t, t + 1024), in.data(), nullptr), 0);
        EXPECT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(t, t + 1024), out.data(), nullptr),
                  0);
        EXPECT_TRUE(in.intact());
        EXPECT_TRUE(out.intact());
        const UInt64 first = start + UInt64(t);
        for (UInt32 f = 0; f < 512; ++f) {
            ASSERT_EQ(sample3(in.data() + f * 6), low24(first + f + 1)) << f;
            ASSERT_EQ(sample3(in.data() + f * 6 + 3), low24(first + f + 1 + 1000)) << f;
        }
        EXPECT_EQ(audiosm::load64(&outRing()->mClientFramePos), first + 512);
        const UInt64 pos = first + 1024 + device->WriteAheadBase();
        for (UInt32 f = 0; f < 512; ++f) {
            ASSERT_EQ(samples[g.indexOf(pos + f) * 2], k * 512 + int32_t(f) + 7) << f;
            ASSERT_EQ(samples[g.indexOf(pos + f) * 2 + 1], -(k * 512 + int32_t(f) + 7)) << f;
        }
    }
    const auto n = device->counters();
    EXPECT_EQ(n.inOverloads + n.outOverloads + n.inUnderruns + n.outUnderruns, 0u);

    // The zero stamp: sample time 0 at the start, then one ring on, at the
    // host time the kernel gives that position.
    Float64 sample = -1;
    UInt64 host = 0, seed = 0;
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(host, writer.GetTimeStamp(start));
    ASSERT_GT(start + ringFrames, kWrap);
    while (writer.getFramePos() + 512 - start < ringFrames)
        kernelWrites(512);
    kernelWrites(512);
    device->GetZeroTimeStamp(sample, host, seed);
    EXPECT_EQ(sample, Float64(ringFrames));
    EXPECT_EQ(host, writer.GetTimeStamp(start + ringFrames));
    EXPECT_NE(host, 0u);
    device->StopIO();
}

TEST_F(DeviceIO, AShortRingTwiceGivesZerosAndOneUnderrun) {
    hx::clock::VirtualClock clock;
    kernelWrites(1024);
    device->StartIO();
    kernelWrites(100);
    HostBuffer in(512 * 6);
    EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(0, 0), in.data(), nullptr), 0);
    EXPECT_TRUE(in.intact());
    EXPECT_NE(sample3(in.data() + 99 * 6), 0);
    for (UInt32 f = 100; f < 512; ++f)
        ASSERT_EQ(sample3(in.data() + f * 6), 0) << f;
    EXPECT_EQ(device->counters().inUnderruns, 1u);
    EXPECT_EQ(device->counters().inOverloads, 0u);
    device->StopIO();
}

// A short ring after a whole cycle: the frames the ring lacks come back as
// zeros, not as what the previous cycle read into the same place.
TEST_F(DeviceIO, AShortRingAfterAWholeCycleGivesZerosNotTheLastCyclesFrames) {
    hx::clock::VirtualClock clock;
    kernelWrites(1024);
    device->StartIO();
    kernelWrites(512 + 100);
    HostBuffer in(512 * 6);
    ASSERT_EQ(device->DoIOOperation(0, kRead, 512, cycle(0, 0), in.data(), nullptr), 0);
    for (UInt32 f = 0; f < 512; ++f)
        ASSERT_NE(sample3(in.data() + f * 6), 0) << f;
    ASSERT_EQ(device->DoIOOperation(0, kRead, 512, cycle(512, 512), in.data(), nullptr), 0);
    EXPECT_TRUE(in.intact());
    EXPECT_NE(sample3(in.data() + 99 * 6), 0);
    for (UInt32 f = 100; f < 512; ++f)
        ASSERT_EQ(sample3(in.data() + f * 6), 0) << f;
    EXPECT_EQ(device->counters().inUnderruns, 1u);
    device->StopIO();
}

// A ring a few frames short at the first attempt: the read waits 250 us
// for the kernel (the ring holds no frame once the first attempt took what
// there was), and the frames a writer adds 100 us later complete the cycle.
TEST_F(DeviceIO, ARingAFewFramesShortWaitsForTheWriterAndReadsWhole) {
    hx::clock::VirtualClock clock;
    kernelWrites(1024);
    device->StartIO();
    const UInt64 zero = device->zeroBase();
    kernelWrites(507);
    hx::clock::Reservation place;
    std::thread kernel([&, reserved = std::move(place)]() mutable {
        hx::clock::Participant taking(std::move(reserved));
        hx::clock::sleepFor(100000);
        kernelWrites(5);
    });
    HostBuffer in(512 * 6);
    EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(0, 0), in.data(), nullptr), 0);
    {
        hx::clock::Idle idle;
        kernel.join();
    }
    EXPECT_TRUE(in.intact());
    for (UInt32 f = 0; f < 512; ++f)
        ASSERT_EQ(sample3(in.data() + f * 6), int32_t(zero + f + 1)) << f;
    EXPECT_EQ(device->counters().inUnderruns, 0u);
    device->StopIO();
}

// After a restart the host's first input cycle can lie partly before the
// new sample time 0; the ring there holds the previous timeline's frames,
// which the read must not hand out: they are silence, and the frames from
// the new zero base follow.
TEST_F(DeviceIO, AReadBeforeTheNewStartGivesSilenceNotThePreviousTimeline) {
    struct Case {
        Float64 sampleTime;
        UInt32 silent;
    } const cases[] = {{-300, 300}, {-0.5, 1}, {-512, 512}, {-5000, 512}, {0, 0}, {16, 0}};
    kernelWrites(4096);
    device->StartIO();
    kernelWrites(4096);
    device->StopIO();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sampleTime);
        kernelWrites(4096); // the stream goes on between the stop and the start
        device->StartIO();
        const UInt64 zero = device->zeroBase();
        kernelWrites(1024);
        HostBuffer in(512 * 6);
        std::memset(in.data(), 0x11, in.size);
        EXPECT_EQ(
            device->DoIOOperation(0, kRead, 512, cycle(c.sampleTime, 1024), in.data(), nullptr), 0);
        EXPECT_TRUE(in.intact());
        // The ring's frame at position p holds p + 1 (kernelWrites numbers from 1).
        const UInt64 first = zero + UInt64(std::max<Float64>(c.sampleTime, 0));
        for (UInt32 f = 0; f < 512; ++f) {
            const int32_t want = f < c.silent ? 0 : int32_t(first + (f - c.silent) + 1);
            ASSERT_EQ(sample3(in.data() + f * 6), want) << f;
        }
        EXPECT_EQ(audiosm::load64(&outRing()->mClientFramePos),
                  c.silent == 512 ? zero : first + (512 - c.silent));
        EXPECT_EQ(device->counters().inUnderruns, 0u);
        device->StopIO();
    }
}

TEST_F(DeviceIO, TooManyFramesMoveNothingAndCountOneOverload) {
    struct Case {
        const char* name;
        UInt32 ringChannels, frames;
        bool refused;
    } const cases[] = {
        {"8192 frames, 2 channels", 2, 8192, false},
        {"8193 frames, 2 channels", 2, 8193, true},
        {"4096 frames, 32 channels", 32, 4096, false},
        {"4097 frames, 32 channels", 32, 4097, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layoutRings(c.ringChannels, c.ringChannels);
        kernelWrites(8192);
        device->StartIO();
        kernelWrites(8192);
        HostBuffer in(size_t(c.frames) * 6);
        std::memset(in.data(), 0x11, in.size);
        const OSStatus r =
            device->DoIOOperation(0, kRead, c.frames, cycle(0, 0), in.data(), nullptr);
        EXPECT_EQ(r, c.refused ? kNope : 0);
        EXPECT_TRUE(in.intact());
        EXPECT_EQ(device->counters().inOverloads, c.refused ? 1u : 0u);
        EXPECT_EQ(device->DoIOOperation(0, kWrite, c.frames, cycle(0, 0), in.data(), nullptr),
                  c.refused ? kNope : 0);
        EXPECT_EQ(device->counters().outOverloads, c.refused ? 1u : 0u);
        device->StopIO();
    }
}

// The ring headers' channel counts are the kernel's and user-writable: a
// ring of 0 or more than 32 channels moves nothing (the input zeroed, the
// output ring untouched); a ring whose frame differs from the host's copies
// the smaller count, the rest of the frame zero-filled.
TEST_F(DeviceIO, RingChannelCountsOtherThanTheHostsFrame) {
    struct Case {
        const char* name;
        UInt32 layout; // the rings as the kernel lays them out
        UInt32 header; // the channel count the header then says
    } const cases[] = {
        {"no channels", 2, 0}, {"33 channels", 2, 33},  {"a huge count", 2, 0x80000002u},
        {"one channel", 1, 1}, {"four channels", 4, 4}, {"the host's two", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layoutRings(c.layout, c.layout);
        nextValue = int32_t(writer.getFramePos() + 1); // ring frame p holds p + 1
        kernelWrites(4096);
        for (AudioSM* r : {inRing(), outRing()})
            audiosm::store32(AUDIOSM_AT(r, AudioSM, mChannelsPerFrame), c.header);
        const bool moves = c.header >= 1 && c.header <= 32;
        device->StartIO(); // silences the output ring
        const UInt64 start = device->zeroBase();
        auto* outBytes = reinterpret_cast<uint8_t*>(outRing());
        std::memset(outBytes, 0x5A, kAudioSMSampleAreaBytes);
        kernelWrites(2048);
        HostBuffer in(512 * 6), out(512 * 6);
        std::memset(in.data(), 0x11, in.size);
        for (UInt32 f = 0; f < 512; ++f)
            for (UInt32 ch = 0; ch < 2; ++ch) {
                const int32_t v = (int32_t(f) + 1) * (ch ? -1 : 1);
                std::memcpy(out.data() + (f * 2 + ch) * 3, &v, 3);
            }
        EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(0, 1024), in.data(), nullptr), 0);
        EXPECT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(0, 1024), out.data(), nullptr), 0);
        EXPECT_TRUE(in.intact());
        EXPECT_TRUE(out.intact());
        const UInt32 common = std::min<UInt32>(c.layout, 2);
        for (UInt32 f = 0; f < 512; ++f)
            for (UInt32 ch = 0; ch < 2; ++ch) {
                const int32_t want = moves && ch < common ? int32_t(start + f + 1 + 1000 * ch) : 0;
                ASSERT_EQ(sample3(in.data() + (f * 2 + ch) * 3), want) << f << "/" << ch;
            }
        if (!moves) {
            EXPECT_TRUE(std::all_of(outBytes, outBytes + kAudioSMSampleAreaBytes,
                                    [](uint8_t b) { return b == 0x5A; }));
        } else {
            const auto* samples = reinterpret_cast<const int32_t*>(outRing()->mSamples);
            const AudioSMGeometry g = outRing()->geometry();
            const UInt64 pos = start + 1024 + device->WriteAheadBase();
            for (UInt32 f = 0; f < 512; ++f)
                for (UInt32 ch = 0; ch < c.layout; ++ch) {
                    const int32_t want = ch < common ? (int32_t(f) + 1) * (ch ? -1 : 1) : 0;
                    ASSERT_EQ(samples[g.indexOf(pos + f) * c.layout + ch], want) << f << "/" << ch;
                }
        }
        device->StopIO();
    }
}

// The write-ahead (the base, 'DbWA' when set, plus the bundle's added
// value, neither checked when set) is clamped at use so one cycle's write
// stays within one ring ahead of its position: 0..ring frames - frames.
TEST_F(DeviceIO, TheWriteAheadIsClampedToTheRing) {
    const UInt32 frames = 512;
    struct Case {
        const char* name;
        UInt32 dbWA; // kNotSet: the base of 500
        SInt32 added;
        SInt64 ahead; // -1: the ring's frames - frames
    } const cases[] = {
        {"the base", QnASPlugInDevice::kNotSet, 0, 500},
        {"base and added", QnASPlugInDevice::kNotSet, 40, 540},
        {"added below the base", QnASPlugInDevice::kNotSet, -600, 0},
        {"the most negative added", 100, INT32_MIN, 0},
        {"added past the ring", QnASPlugInDevice::kNotSet, 70000, -1},
        {"the largest added", 0, INT32_MAX, -1},
        {"'DbWA' 0", 0, 0, 0},
        {"'DbWA' at the limit", 65536 - frames, 0, -1},
        {"'DbWA' one past it", 65536 - frames + 1, 0, -1},
        {"'DbWA' huge", 0xFFFFFFFEu, 0, -1},
    };
    kernelWrites(4096);
    int32_t marker = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->setDebugOverride(hx::coreaudio::fourCC("DbWA"), c.dbWA);
        device->updateLatencies();
        device->setAddedValues(c.added, 0, 0);
        device->StartIO();
        const UInt64 start = device->zeroBase();
        kernelWrites(2048);
        const UInt32 ring = UInt32(outRing()->geometry().maxFrames);
        ASSERT_EQ(ring, 65536u);
        const UInt64 ahead = c.ahead < 0 ? ring - frames : UInt64(c.ahead);
        HostBuffer out(frames * 6);
        std::memset(out.data(), 0, out.size);
        ++marker;
        std::memcpy(out.data(), &marker, 3);
        const int32_t last = -marker;
        std::memcpy(out.data() + (frames - 1) * 6, &last, 3);
        EXPECT_EQ(device->DoIOOperation(0, kWrite, frames, cycle(0, 1024), out.data(), nullptr), 0);
        EXPECT_TRUE(out.intact());
        EXPECT_EQ(audiosm::load64(&outRing()->mWriteOffset), ahead);
        const auto* samples = reinterpret_cast<const int32_t*>(outRing()->mSamples);
        const AudioSMGeometry g = outRing()->geometry();
        EXPECT_EQ(samples[g.indexOf(start + 1024 + ahead) * 2], marker);
        EXPECT_EQ(samples[g.indexOf(start + 1024 + ahead + frames - 1) * 2], last);
        device->StopIO();
    }
    device->setDebugOverride(hx::coreaudio::fourCC("DbWA"), QnASPlugInDevice::kNotSet);
    device->setAddedValues(0, 0, 0);
}

// Operations other than 'read' and 'rite' are not done: the host is told
// so, and one that reaches the device answers 0 and counts as no cycle.
TEST_F(DeviceIO, OtherOperationsAnswerZeroUncounted) {
    kernelWrites(4096);
    device->StartIO();
    kernelWrites(2048);
    HostBuffer in(512 * 6), out(512 * 6);
    EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(0, 1024), in.data(), nullptr), 0);
    EXPECT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(0, 1024), out.data(), nullptr), 0);
    const auto before = device->counters();
    const UInt64 clientPos = audiosm::load64(&outRing()->mClientFramePos);
    const UInt64 framePos = audiosm::load64(&outRing()->mFramePos);
    const UInt32 others[] = {hx::coreaudio::fourCC("mixo"),
                             hx::coreaudio::fourCC("proc"),
                             hx::coreaudio::fourCC("cnvo"),
                             hx::coreaudio::fourCC("rmxo"),
                             0,
                             0xFFFFFFFFu};
    for (const UInt32 op : others) {
        SCOPED_TRACE(op);
        bool willDo = true, inPlace = false;
        device->WillDoIOOperation(op, willDo, inPlace);
        EXPECT_FALSE(willDo);
        std::memset(in.data(), 0x11, in.size);
        // Frame sizes the IO refuses for reads and writes are no matter here.
        for (const UInt32 frames : {512u, 8193u}) {
            EXPECT_EQ(device->DoIOOperation(0, op, frames, cycle(512, 1536), in.data(), nullptr),
                      0);
        }
        EXPECT_TRUE(in.intact());
        EXPECT_TRUE(
            std::all_of(in.data(), in.data() + in.size, [](uint8_t b) { return b == 0x11; }));
    }
    const auto after = device->counters();
    EXPECT_EQ(after.inCycles, before.inCycles);
    EXPECT_EQ(after.outCycles, before.outCycles);
    EXPECT_EQ(after.inOverloads + after.outOverloads + after.inUnderruns + after.outUnderruns,
              before.inOverloads + before.outOverloads + before.inUnderruns + before.outUnderruns);
    EXPECT_EQ(audiosm::load64(&outRing()->mClientFramePos), clientPos);
    EXPECT_EQ(audiosm::load64(&outRing()->mFramePos), framePos);
    // The next read and write follow on as if nothing came between.
    EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(512, 1536), in.data(), nullptr), 0);
    EXPECT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(512, 1536), out.data(), nullptr), 0);
    const auto next = device->counters();
    EXPECT_EQ(next.inCycles, before.inCycles + 1);
    EXPECT_EQ(next.outCycles, before.outCycles + 1);
    EXPECT_EQ(next.inOverloads + next.outOverloads, 0u);
    device->StopIO();
}

TEST_F(DeviceIO, RestartReattachesAndClearsTheSlotWord) {
    service->script([](KernelScript& s) { s.slot = 3; });
    auto* area = service->area(1);
    audiosm::store32(area + 5588 + 180 * 3 + 36, 0xDEAD);
    device->RestartIO();
    EXPECT_EQ(service->countSelector(2), 1u);
    EXPECT_EQ(device->clientSlot(), 3);
    EXPECT_EQ(device->IOState(), 2u);
    EXPECT_EQ(audiosm::load32(area + 5588 + 180 * 3 + 36), 0u);
    service->script([](KernelScript& s) { s.slot = 9; }); // no such slot
    device->RestartIO();
    EXPECT_EQ(device->clientSlot(), 9);
}

TEST_F(DeviceIO, LatenciesAndSafetyOffsetsOfAnOrdinaryDevice) {
    QnASPlugInPlugIn::sHost = &gHost;
    device->deviceInfo().mVendor = 0x1234; // no family of its own
    device->deviceInfo().mProduct = 0x5678;
    device->deviceInfo().mFeatures.mLoaded = 1;
    device->setLatencyExtraMs(3);
    device->logic().createIOBuffers();
    EXPECT_EQ(device->getLatency(false), 216u);
    EXPECT_EQ(device->getLatency(true), 412u);
    EXPECT_EQ(device->getSafetyOffset(false), 48u);
    const auto ltnc = [] {
        return std::count(gChanges.begin(), gChanges.end(), hx::coreaudio::fourCC("ltnc"));
    };
    const long before = ltnc();
    EXPECT_EQ(device->getLatency(false), 216u); // no change, no notice
    EXPECT_EQ(ltnc(), before);
    device->setDebugOverride(hx::coreaudio::fourCC("DbLO"), 300);
    EXPECT_EQ(device->getLatency(false), 300u);
    EXPECT_EQ(ltnc(), before + 1);
    device->setDebugOverride(hx::coreaudio::fourCC("DbLO"), QnASPlugInDevice::kNotSet);
    EXPECT_EQ(device->getLatency(false), 216u);
    EXPECT_EQ(ltnc(), before + 2); // back to the computed value: noticed
    EXPECT_EQ(device->getLatency(false), 216u);
    EXPECT_EQ(ltnc(), before + 2); // read again: no notice
    auto* area = reinterpret_cast<DriverSM*>(service->area(1));
    area->mChannelSettings.Frequency = 0; // computes as 44100
    device->logic().createIOBuffers();
    EXPECT_EQ(device->getLatency(false), UInt32(8.5 * 44100 / 1000));
    EXPECT_EQ(device->getLatency(true), 343u); // (4.8 + 3) ms at 44100
}

// A Farlane's extra write-ahead and safety offsets come from the vendor's
// registered bundle, under the keys of its generation; without the bundle,
// or for another device, nothing is added. The write-ahead shows where the
// output cycle lands in the ring.
TEST_F(DeviceIO, AFarlaneAddsItsBundlesWriteAheadByGeneration) {
    QnASPlugInPlugIn::sHost = &gHost;
    const std::string bundle = "/Users/Shared/Farlane.bundle";
    std::filesystem::create_directories(hx::path::map(bundle + "/Contents"));
    std::ofstream(hx::path::map(bundle + "/Contents/Info.plist"))
        << "<plist><dict><key>CFBundleIdentifier</key><string>se.sorvik.farlane.coreaudio</string>"
           "<key>AddWriteAhead1</key><string>24</string>"
           "<key>AddInSafetyOffset1</key><string>5</string>"
           "<key>AddWriteAhead</key><string>40</string>"
           "<key>AddInSafetyOffset</key><string>7</string>"
           "<key>AddOutSafetyOffset</key><string>9</string></dict></plist>";
    struct Case {
        const char* name;
        bool registered;
        UInt16 vendor, product;
        SInt32 writeAhead, inOffset, outOffset;
        const char* logged;
    } const cases[] = {
        {"Farlane-1, no bundle", false, kSorvikVendorID, 4, 0, 0, 0, "no bundle found"},
        {"Farlane-2, no bundle", false, kSorvikVendorID, 10, 0, 0, 0, "no bundle found"},
        {"Farlane-1 product 4", true, kSorvikVendorID, 4, 24, 5, 0, "mAddWriteAhead:24"},
        {"Farlane-1 product 11", true, kSorvikVendorID, 11, 24, 5, 0, "mAddWriteAhead:24"},
        {"Farlane-2 product 10", true, kSorvikVendorID, 10, 40, 7, 9, "mAddWriteAhead:40"},
        {"Farlane-2 product 28", true, kSorvikVendorID, 28, 40, 7, 9, "mAddWriteAhead:40"},
        {"another Sorvik product", true, kSorvikVendorID, 2, 0, 0, 0, nullptr},
        {"another vendor", true, 0x1234, 0x5678, 0, 0, 0, nullptr},
    };
    // A first-generation Farlane carries its first two outputs.
    scriptChannelMap({}, {32, 33});
    kernelWrites(4096);
    int32_t marker = -100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.registered) {
            ASSERT_NE(hx::cf::registerBundle(bundle), nullptr);
        }
        device->deviceInfo().mVendor = c.vendor;
        device->deviceInfo().mProduct = c.product;
        device->setAddedValues(0, 0, 0);
        const UInt32 inOffset = device->getSafetyOffset(true);
        const UInt32 outOffset = device->getSafetyOffset(false);
        device->setAddedValues(-1, -1, -1); // loading starts from nothing added
        hx::log::Capture log;
        device->loadPlistValues();
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
        EXPECT_EQ(device->getSafetyOffset(true), inOffset + c.inOffset);
        EXPECT_EQ(device->getSafetyOffset(false), outOffset + c.outOffset);

        // The host's buffer has the advertised frame (a first-generation
        // Farlane's output may have six channels).
        const UInt32 bytesPerFrame = device->copyPhysicalFormat(false).mBytesPerFrame;
        device->StartIO();
        const UInt64 start = device->zeroBase();
        kernelWrites(2048);
        HostBuffer out(512 * bytesPerFrame);
        std::memset(out.data(), 0, out.size);
        --marker;
        std::memcpy(out.data(), &marker, 3);
        EXPECT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(0, 1024), out.data(), nullptr), 0);
        EXPECT_TRUE(out.intact());
        const UInt64 ahead = device->WriteAheadBase() + UInt64(c.writeAhead);
        EXPECT_EQ(audiosm::load64(&outRing()->mWriteOffset), ahead);
        const auto* samples = reinterpret_cast<const int32_t*>(outRing()->mSamples);
        EXPECT_EQ(samples[outRing()->geometry().indexOf(start + 1024 + ahead) * 2], marker);
        device->StopIO();
    }
}

TEST_F(DeviceIO, ListedProductsWidenTheInputSafetyOffset) {
    QnASPlugInPlugIn::sHost = &gHost;
    device->deviceInfo().mFeatures.mLoaded = 1;
    auto offsetOf = [&](UInt16 vendor, UInt16 product) {
        device->deviceInfo().mVendor = vendor;
        device->deviceInfo().mProduct = product;
        device->logic().createIOBuffers();
        return device->getSafetyOffset(true);
    };
    const UInt32 ordinary = offsetOf(0x1234, 0x5678); // no family of its own
    const UInt32 r = device->logic().currentSettings().Frequency;
    ASSERT_GT(r, 0u);
    struct Case {
        const char* name;
        DeviceFamily family;
        UInt32 expected;
    } const cases[] = {
        {"5 ms base", DeviceFamilies::kFiveMsLatency, ordinary + r / 1000},
        {"60 frames more", DeviceFamilies::kSixtyExtraFrames, ordinary + 60},
    };
    for (const auto& c : cases)
        for (const DeviceFamilyMember& m : c.family) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(offsetOf(m.vendor, m.product), c.expected);
            EXPECT_EQ(device->getSafetyOffset(false), r / 1000);
        }
}

TEST_F(DeviceIO, TheListedProductStartsWithFiveExtraMilliseconds) {
    QnASPlugInPlugIn::sHost = &gHost;
    device->deviceInfo().mFeatures.mLoaded = 1;
    for (const DeviceFamilyMember& m : DeviceFamilies::kLatencyExtraMsAtStart) {
        device->deviceInfo().mVendor = m.vendor;
        device->deviceInfo().mProduct = m.product;
        device->setLatencyExtraMs(0);
        device->logic().createIOBuffers();
        EXPECT_EQ(device->getLatency(true), UInt32(5.6 * 48)); // 48 kHz, nothing added
        device->StartIO();
        EXPECT_EQ(device->getLatency(true), UInt32((5.6 + 5) * 48));
        device->StopIO();
    }
}

TEST_F(DeviceIO, TheTimeStampHistoryFeedsTheFit) {
    auto* area = reinterpret_cast<DriverSM*>(service->area(1));
    audiosm::store32(&area->mTimeStamps.mCount, 1003);
    for (UInt32 i = 0; i < 1000; ++i) {
        area->mTimeStamps.mStamps[0][i] = 1000000 + i; // host times
        area->mTimeStamps.mStamps[1][i] = i;           // sample times
    }
    std::vector<double> x(1000), y(1000);
    UInt32 count = 0;
    QnASPlugInDevice::lrDataProvider(device.get(), count, x.data(), y.data());
    ASSERT_EQ(count, 1000u);
    EXPECT_EQ(x[0], 3.0); // oldest first: index 1003 mod 1000
    EXPECT_EQ(y[0], 1000003.0);
    EXPECT_EQ(x[999], 2.0);
    EXPECT_EQ(service->requests().back(), 41u);
}

// The history's count is the kernel's, user-writable: below the history's
// size it is the number of pairs, from the first; from it on, the whole
// history, oldest (count mod size) first.
TEST_F(DeviceIO, TheTimeStampHistoryCountBoundsWhatTheFitReads) {
    struct Case {
        UInt32 count, pairs, oldest;
    } const cases[] = {
        {0, 0, 0},       {1, 1, 0},           {999, 999, 0},           {1000, 1000, 0},
        {1001, 1000, 1}, {123456, 1000, 456}, {0x7FFFFFFF, 1000, 647}, {0xFFFFFFFF, 1000, 295}};
    auto* area = reinterpret_cast<DriverSM*>(service->area(1));
    for (UInt32 i = 0; i < 1000; ++i) {
        area->mTimeStamps.mStamps[0][i] = 5000000 + i; // host times
        area->mTimeStamps.mStamps[1][i] = 7000 + i;    // sample times
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        audiosm::store32(&area->mTimeStamps.mCount, c.count);
        std::vector<double> x(1000, -1.0), y(1000, -1.0);
        UInt32 count = 77;
        QnASPlugInDevice::lrDataProvider(device.get(), count, x.data(), y.data());
        ASSERT_EQ(count, c.pairs);
        for (UInt32 i = 0; i < c.pairs; ++i) {
            const UInt32 k = (c.oldest + i) % 1000;
            ASSERT_EQ(x[i], double(7000 + k)) << i;
            ASSERT_EQ(y[i], double(5000000 + k)) << i;
        }
        for (UInt32 i = c.pairs; i < 1000; ++i)
            ASSERT_EQ(x[i], -1.0) << i;
    }
}

TEST_F(DeviceIO, LowBufferFirmwareShortensTheHighRateFamilysLatencies) {
    // Features not read yet: the device counts as the high-rate family.
    auto* area = reinterpret_cast<DriverSM*>(service->area(1));
    area->mChannelSettings.Frequency = 44100;
    device->logic().createIOBuffers();
    EXPECT_EQ(device->getLatency(false), 632u);
    EXPECT_EQ(device->getLatency(true), 187u);
    device->setLowBufferFirmware(true);
    EXPECT_EQ(device->getLatency(false), 544u);
    EXPECT_EQ(device->getLatency(true), 99u);
    area->mChannelSettings.Frequency = 48000;
    device->logic().createIOBuffers();
    device->setLowBufferFirmware(false);
    EXPECT_EQ(device->getLatency(false), 629u);
    EXPECT_EQ(device->getLatency(true), 192u);
}

// The high-rate family's latencies at every rate with and without low-buffer
// firmware, worked out by hand: output 668 - 0.8 kHz, input 1.2 kHz + 135,
// each truncated; low-buffer firmware takes 2 ms from both at 44.1 and
// 48 kHz, 1 ms from the output and 0.5 ms from the input at 88.2 and 96 kHz,
// nothing at other rates.
TEST_F(DeviceIO, LowBufferFirmwareCorrectionsAtEachRate) {
    struct Row {
        UInt32 rate, output, input, lowOutput, lowInput;
    } const rows[] = {
        {32000, 642, 173, 642, 173}, {44100, 632, 187, 544, 99},  {48000, 629, 192, 533, 96},
        {88200, 597, 240, 509, 196}, {96000, 591, 250, 495, 202},
    };
    auto* area = reinterpret_cast<DriverSM*>(service->area(1));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        area->mChannelSettings.Frequency = r.rate;
        device->logic().createIOBuffers();
        device->setLowBufferFirmware(false);
        EXPECT_EQ(device->getLatency(false), r.output);
        EXPECT_EQ(device->getLatency(true), r.input);
        device->setLowBufferFirmware(true);
        EXPECT_EQ(device->getLatency(false), r.lowOutput);
        EXPECT_EQ(device->getLatency(true), r.lowInput);
    }
    device->setLowBufferFirmware(false);
    area->mChannelSettings.Frequency = 48000;
}

// The first start of an IO run sets the extra input milliseconds: 3 on
// either Farlane generation, 5 on the listed product, what Activate left on
// any other device. At 48 kHz an ordinary device's input latency is
// (5.6 + extra) ms; a Farlane's stays 448 frames.
TEST_F(DeviceIO, TheExtraInputMillisecondsAStartSetsByFamily) {
    QnASPlugInPlugIn::sHost = &gHost;
    device->deviceInfo().mFeatures.mLoaded = 1;
    const DeviceFamilyMember listed = DeviceFamilies::kLatencyExtraMsAtStart[0];
    struct Row {
        const char* name;
        UInt16 vendor, product;
        UInt32 before, after, inputLatency;
    } const rows[] = {
        {"ordinary, none at activation", 0x1234, 0x5678, 0, 0, UInt32(5.6 * 48)},
        {"ordinary, 3 at activation", 0x1234, 0x5678, 3, 3, UInt32(8.6 * 48)},
        {"ordinary, 6 at activation", 0x1234, 0x5678, 6, 6, UInt32(11.6 * 48)},
        {"Farlane-1", kSorvikVendorID, 4, 0, 3, 448},
        {"Farlane-2", kSorvikVendorID, 10, 6, 3, 448},
        {"the listed product", listed.vendor, listed.product, 0, 5, UInt32(10.6 * 48)},
        {"the listed product, 6 at activation", listed.vendor, listed.product, 6, 5,
         UInt32(10.6 * 48)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        device->deviceInfo().mVendor = r.vendor;
        device->deviceInfo().mProduct = r.product;
        device->setLatencyExtraMs(r.before);
        device->logic().createIOBuffers();
        device->StartIO();
        EXPECT_EQ(device->latencyExtraMs(), r.after);
        EXPECT_EQ(device->getLatency(true), r.inputLatency);
        device->StopIO();
    }
}

// A process scribbling every word a user can write while the device cycles,
// starts and stops and reads the time-stamp history: no write past the host
// buffers or the history's arrays, every call returns.
TEST_F(DeviceIO, ScribbledAreasNeverLeadOutsideTheHostBuffers) {
    kernelWrites(8192);
    device->copyPhysicalFormat(true); // what the host was told
    device->copyPhysicalFormat(false);
    device->StartIO();
    std::atomic<bool> stop{false};
    uint8_t* area = service->area(1);
    AudioSM* rings[2] = {inRing(), outRing()};
    std::thread scribbler([&] {
        uint32_t k = 0x9E3779B9;
        while (!stop.load()) {
            k = k * 1664525u + 1013904223u;
            audiosm::store32(area + 5420 + 4 * (k % 6), (k >> 8) % 40);
            audiosm::store32(area + 14740, k >> 3);
            AudioSM* r = rings[k & 1];
            audiosm::store32(AUDIOSM_AT(r, AudioSM, mChannelsPerFrame), k % 40);
            audiosm::store64(AUDIOSM_AT(r, AudioSM, mMaxFrames), k);
            audiosm::store64(AUDIOSM_AT(r, AudioSM, mFramePos), uint64_t(k) << (k % 33));
            audiosm::store32(AUDIOSM_AT(r, AudioSM, mAttachState), k % 3);
            audiosm::store64(AUDIOSM_AT(r, AudioSM, mZeroSampleTime), k);
            audiosm::store64(AUDIOSM_AT(r, AudioSM, mZeroHostTime), k ^ 0x55);
            audiosm::store64(AUDIOSM_AT(r, AudioSM, mClientFramePos), uint64_t(k) << (k % 29));
            audiosm::store64(AUDIOSM_AT(r, AudioSM, mKernelOutFramePos), k * 3u);
            audiosm::store64(AUDIOSM_AT(r, AudioSM, mWriteOffset), uint64_t(k) << (k % 31));
            audiosm::store32(AUDIOSM_AT(r, AudioSM, mExtraBytesPerFrame), (k >> 5) % 9);
            std::this_thread::yield();
        }
    });
    std::thread starter([&] {
        for (int i = 0; i < 20 && !stop.load(); ++i) {
            device->StopIO();
            try {
                device->StartIO();
            } catch (const CAException&) {
            }
        }
    });
    const UInt32 sizes[] = {1, 64, 512, 4096, 8192, 8193};
    for (int i = 0; i < 300; ++i) {
        const UInt32 frames = sizes[i % 6];
        HostBuffer in(size_t(frames) * 6), out(size_t(frames) * 6);
        const Float64 t = 512.0 * i;
        device->DoIOOperation(0, kRead, frames, cycle(t, t), in.data(), nullptr);
        device->DoIOOperation(0, kWrite, frames, cycle(t, t), out.data(), nullptr);
        Float64 s = 0;
        UInt64 h = 0, seed = 0;
        device->GetZeroTimeStamp(s, h, seed);
        ASSERT_TRUE(in.intact()) << i;
        ASSERT_TRUE(out.intact()) << i;
        if (i % 10 == 0) {
            // The history's count is scribbled too: the fit's arrays hold
            // exactly one history, between guards.
            std::vector<double> x(1000 + 16, -7.0), y(1000 + 16, -7.0);
            UInt32 count = 12345;
            QnASPlugInDevice::lrDataProvider(device.get(), count, x.data() + 8, y.data() + 8);
            ASSERT_LE(count, 1000u) << i;
            for (size_t g = 0; g < 8; ++g) {
                ASSERT_EQ(x[g], -7.0) << i;
                ASSERT_EQ(y[g], -7.0) << i;
                ASSERT_EQ(x[1008 + g], -7.0) << i;
                ASSERT_EQ(y[1008 + g], -7.0) << i;
            }
        }
    }
    stop = true;
    starter.join();
    scribbler.join();
    while (device->IOStartCount() > 0)
        device->StopIO();
}

namespace {
void put3(uint8_t* p, int32_t v) {
    std::memcpy(p, &v, 3);
}
} // namespace

// A first-generation Farlane carries only the channels in use, packed at the
// front of its frames: the output converter is chosen by how many of the
// reported outputs are in use (from the channel map the start reads), the
// host's frame is packed before it is written, and the ring's input frames
// go, in order, to the host channels in use. Other devices keep the plain
// converters and frames.
TEST_F(DeviceIO, AFirstGenerationFarlanePacksOutputByItsChannelMap) {
    struct Case {
        const char* name;
        UInt16 vendor, product;
        UInt32 channels; // host and ring
        std::vector<int32_t> codes;
        AudioCopyFunc converter;
        std::vector<int> ring; // per ring channel: the host channel it carries, -1 silence
        UInt32 rate = 48000;
    } const cases[] = {
        {"usage 1,0,1,0: (a,b,c,d,..) to (a,c,0,0,..)",
         kSorvikVendorID,
         4,
         6,
         {32, 0},
         audioInt32CopyShift6To2,
         {0, 2, -1, -1, -1, -1}},
        {"nothing in use: silence",
         kSorvikVendorID,
         4,
         6,
         {},
         audioInt32CopyShift6To0,
         {-1, -1, -1, -1, -1, -1}},
        {"one in use",
         kSorvikVendorID,
         4,
         6,
         {1},
         audioInt32CopyShift6To2,
         {3, -1, -1, -1, -1, -1}},
        {"three in use: a pair and one",
         kSorvikVendorID,
         6,
         6,
         {32, 1, 2},
         audioInt32CopyShift6To4,
         {0, 3, 4, -1, -1, -1}},
        {"four in use",
         kSorvikVendorID,
         4,
         6,
         {33, 0, 1, 3},
         audioInt32CopyShift6To4,
         {1, 2, 3, 5, -1, -1}},
        {"five in use: the plain converter",
         kSorvikVendorID,
         4,
         6,
         {32, 33, 0, 1, 2},
         audioInt32CopyShift,
         {0, 1, 2, 3, 4, -1}},
        {"two reported of four in use",
         kSorvikVendorID,
         11,
         2,
         {33, 0, 1, 2},
         audioInt32CopyShift6To2,
         {1, -1}},
        {"twelve outputs, none",
         kSorvikVendorID,
         8,
         12,
         {},
         audioInt32CopyShift12To0,
         std::vector<int>(12, -1)},
        {"twelve outputs, two",
         kSorvikVendorID,
         8,
         12,
         {33, 4},
         audioInt32CopyShift12To2,
         {1, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {"twelve outputs, five",
         kSorvikVendorID,
         8,
         12,
         {32, 70, 0, 1, 7},
         audioInt32CopyShift12To6,
         {0, 2, 4, 5, 11, -1, -1, -1, -1, -1, -1, -1}},
        {"twelve outputs, eight",
         kSorvikVendorID,
         8,
         12,
         {32, 33, 70, 71, 0, 1, 2, 3},
         audioInt32CopyShift12To8,
         {0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1}},
        {"second generation: plain frames",
         kSorvikVendorID,
         10,
         4,
         {32},
         audioInt32CopyShift,
         {0, 1, 2, 3}},
        {"another vendor: plain frames",
         0x1234,
         0x5678,
         4,
         {32},
         audioInt32CopyShift,
         {0, 1, 2, 3}},
    };
    auto* area = reinterpret_cast<DriverSM*>(service->area(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->deviceInfo().mVendor = c.vendor;
        device->deviceInfo().mProduct = c.product;
        area->mChannelSettings = QnChannelSettings{c.rate, 2, 24, c.channels, 24, 0};
        layoutRings(2, c.channels);
        kernelWrites(4096);
        scriptChannelMap({}, c.codes);
        // The host takes the advertised format before it starts.
        device->logic().createIOBuffers();
        const AudioStreamBasicDescription f = device->copyPhysicalFormat(false);
        service->clearCalls();
        device->StartIO();
        const auto calls = service->calls();
        const bool readMap = std::any_of(calls.begin(), calls.end(), [](const auto& k) {
            uint32_t code = 0;
            if (k.request == kReqDispatch && k.payload.size() >= 4)
                std::memcpy(&code, k.payload.data(), 4);
            return code == kGetChannelMap;
        });
        EXPECT_EQ(readMap, c.vendor == kSorvikVendorID && c.product != 10);
        EXPECT_EQ(device->logic().getFrequency(), c.rate);
        EXPECT_EQ(device->outputConverter(), c.converter);
        const UInt64 start = device->zeroBase();
        kernelWrites(2048);
        ASSERT_EQ(f.mChannelsPerFrame, c.channels);
        ASSERT_EQ(f.mBytesPerFrame, c.channels * 3);
        HostBuffer out(512 * f.mBytesPerFrame);
        for (UInt32 fr = 0; fr < 512; ++fr)
            for (UInt32 ch = 0; ch < c.channels; ++ch)
                put3(out.data() + (fr * c.channels + ch) * 3, int32_t(100 * (ch + 1) + fr));
        EXPECT_EQ(device->DoIOOperation(0, kWrite, 512, cycle(0, 1024), out.data(), nullptr), 0);
        EXPECT_TRUE(out.intact());
        const auto* samples = reinterpret_cast<const int32_t*>(outRing()->mSamples);
        const AudioSMGeometry g = outRing()->geometry();
        const UInt64 pos = start + 1024 + audiosm::load64(&outRing()->mWriteOffset);
        for (UInt32 fr : {0u, 1u, 511u})
            for (UInt32 ch = 0; ch < c.channels; ++ch) {
                SCOPED_TRACE(testing::Message() << "frame " << fr << " channel " << ch);
                const int from = c.ring[ch];
                EXPECT_EQ(samples[g.indexOf(pos + fr) * c.channels + ch],
                          from < 0 ? 0 : int32_t(100 * (from + 1) + fr));
            }
        device->StopIO();
    }
}

// The input side: the ring's frames carry the inputs in use first; they go,
// in order, to the host's channels in use, never more than the ring's frame
// holds, and the others are zero.
TEST_F(DeviceIO, AFirstGenerationFarlaneUnpacksInputByItsChannelMap) {
    struct Case {
        const char* name;
        UInt16 product;
        UInt32 hostChannels, ringChannels;
        std::vector<int32_t> codes;
        std::vector<int> host; // per host channel: the ring channel it gets, -1 zero
    } const cases[] = {
        {"usage 1,0,1,0: (a,c,x,y) to (a,0,c,0)",
         4,
         8,
         4,
         {160, 128},
         {0, -1, 1, -1, -1, -1, -1, -1}},
        {"nothing in use", 4, 8, 4, {}, {-1, -1, -1, -1, -1, -1, -1, -1}},
        {"all four in use", 6, 8, 4, {160, 161, 128, 129}, {0, 1, 2, 3, -1, -1, -1, -1}},
        {"more in use than the ring carries",
         4,
         8,
         2,
         {160, 161, 128, 129, 192},
         {0, 1, -1, -1, -1, -1, -1, -1}},
        {"two inputs, both in use", 11, 2, 2, {161, 160}, {0, 1}},
        {"ten inputs, three in use",
         8,
         10,
         10,
         {161, 130, 135},
         {-1, 0, -1, -1, 1, -1, -1, -1, -1, 2}},
    };
    auto* area = reinterpret_cast<DriverSM*>(service->area(1));
    device->deviceInfo().mVendor = kSorvikVendorID;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->deviceInfo().mProduct = c.product;
        area->mChannelSettings = QnChannelSettings{48000, c.hostChannels, 24, 2, 24, 0};
        layoutRings(c.ringChannels, 2);
        nextValue = 1;
        kernelWrites(4096);
        scriptChannelMap(c.codes, {});
        device->logic().createIOBuffers();
        const AudioStreamBasicDescription f = device->copyPhysicalFormat(true);
        device->StartIO();
        const UInt64 start = device->zeroBase();
        kernelWrites(2048);
        ASSERT_EQ(f.mChannelsPerFrame, c.hostChannels);
        HostBuffer in(512 * f.mBytesPerFrame);
        EXPECT_EQ(device->DoIOOperation(0, kRead, 512, cycle(0, 1024), in.data(), nullptr), 0);
        EXPECT_TRUE(in.intact());
        // Ring frame f at position p holds (p + 1 + f + 1000 x channel).
        const int32_t first = int32_t(start + 1);
        for (UInt32 fr : {0u, 1u, 511u})
            for (UInt32 ch = 0; ch < c.hostChannels; ++ch) {
                SCOPED_TRACE(testing::Message() << "frame " << fr << " channel " << ch);
                const int from = c.host[ch];
                EXPECT_EQ(sample3(in.data() + (fr * c.hostChannels + ch) * 3),
                          from < 0 ? 0 : first + int32_t(fr) + 1000 * from);
            }
        device->StopIO();
    }
}
