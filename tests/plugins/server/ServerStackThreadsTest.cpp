// The audio server plug-in on the whole stack under concurrent use: the bus
// with an HX-5100 in loopback, the kernel driver and its audio-server client,
// the installed bundle loaded by the server host, IO running for a float
// client. Four threads call the 23-slot interface's property entries (has,
// settable, size, get, set) on the device, its streams and its controls
// while the kernel's state changes arrive (sent by the service itself and
// by another client's requests), and the HX-5100 is unplugged while they go
// on. Every call answers a status the interface documents, the device
// leaves the host's list, its IO stops, and every object a get handed out
// is the caller's alone once the device is gone. Bounded by call counts and
// virtual time, never by the wall clock; labelled for the thread sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/QN_StateChange.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "fuzz/common/PlugInStatuses.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOLib.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/USBBus.h"

namespace {

using hx::coreaudio::fourCC;
using hx::coreaudio::ServerHost;

constexpr AudioObjectID kPlugInObject = 1;
constexpr pid_t kReaderPid = 4711;
constexpr UInt32 kGlob = fourCC("glob"), kInpt = fourCC("inpt"), kOutp = fourCC("outp");

UInt32 code(const char* s) {
    return UInt32(uint8_t(s[0])) << 24 | UInt32(uint8_t(s[1])) << 16 | UInt32(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

// What the interface, the decisions on it, the host and the device layer
// answer; anything else is a fault.
bool documented(OSStatus s) {
    return hxfuzz::serverStatusExpected(s);
}

// Selectors whose value is one CF object by reference, which the caller
// owns.
bool carriesObject(UInt32 selector) {
    const char b0 = char(selector >> 24), b1 = char(selector >> 16);
    if ((b0 == 'Q' && b1 == 'n') || (b0 == 'D' && b1 == 'b')) return true;
    for (const char* s : {"lnam", "lmak", "uid ", "muid", "icon", "lchn", "scin"})
        if (selector == code(s)) return true;
    return false;
}

constexpr const char* kDeviceSelectors[] = {
    "clas", "bcls", "ownd", "lnam", "lmak", "uid ", "muid", "tran", "rel#", "ltnc", "stm#", "ctrl",
    "saft", "nsrt", "nsr#", "icon", "dflt", "sflt", "isub", "ring", "lchn", "clkd", "dch2", "goin",
    "gone", "hidn", "csrc", "fsiz", "fsz#", "QnCS", "QnDM", "QnFM", "QnIO", "QnFV", "QnMM", "QnRM",
    "QnTy", "QnVD", "QnSN", "QnDV", "DbSI", "DbSO", "DbLI", "DbWA", "cust", "zzzz"};
constexpr const char* kStreamSelectors[] = {"clas", "bcls", "ownd", "sdir", "tnch", "schn",
                                            "sltn", "sfmt", "pft ", "sfma", "pfta", "actv"};
constexpr const char* kControlSelectors[] = {"clas", "bcls", "cscp", "celm", "lcsv", "lcdv",
                                             "lcdr", "lcsd", "lcds", "scci", "scai", "bcvl"};

// What the four threads saw, merged under a lock.
struct Tally {
    std::mutex lock;
    std::atomic<uint64_t> calls{0};
    std::vector<std::string> undocumented;
    std::map<CFTypeRef, CFIndex> held; // objects handed out, times each
    std::atomic<uint64_t> guardHits{0};
    std::map<UInt32, uint64_t> setsTaken; // writes answered 0, by selector
    std::atomic<uint64_t> goneAnswers{0}; // calls answered '!obj'

    void status(const char* what, AudioObjectID object, UInt32 selector, OSStatus s) {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (s == OSStatus(fourCC("!obj"))) goneAnswers++;
        if (s == 0 && std::strcmp(what, "set") == 0) {
            std::lock_guard<std::mutex> g(lock);
            setsTaken[selector]++;
        }
        if (documented(s)) return;
        char line[96];
        std::snprintf(line, sizeof line, "%s object %u '%c%c%c%c' answered %08X", what, object,
                      char(selector >> 24), char(selector >> 16), char(selector >> 8),
                      char(selector), unsigned(s));
        std::lock_guard<std::mutex> g(lock);
        if (undocumented.size() < 32) undocumented.push_back(line);
    }
    void keep(CFTypeRef o) {
        if (!o) return;
        std::lock_guard<std::mutex> g(lock);
        held[o]++;
    }
};

// One property of an object through the host's entries: has, settable,
// size, then a get into exactly the size it answered, between guard bytes.
void readProperty(ServerHost& host, Tally& t, AudioObjectID object, pid_t pid, UInt32 selector,
                  UInt32 scope, UInt32 element) {
    const AudioObjectPropertyAddress a{selector, scope, element};
    const bool has = host.hasProperty(object, pid, a);
    Boolean settable = false;
    t.status("settable", object, selector, host.isPropertySettable(object, pid, a, &settable));
    UInt32 size = 0;
    const OSStatus sized = host.getPropertyDataSize(object, pid, a, 0, nullptr, &size);
    t.status("size", object, selector, sized);
    if (!has || sized != 0 || size > 4096) {
        if (!has) {
            // An absent property still answers a status, never data.
            UInt32 out = 0, word = 0;
            t.status("get", object, selector,
                     host.getPropertyData(object, pid, a, 0, nullptr, 4, &out, &word));
        }
        return;
    }
    constexpr size_t kGuard = 16;
    constexpr UInt8 kFill = 0xA5;
    std::vector<UInt8> buffer(size + 2 * kGuard, kFill);
    UInt8* data = buffer.data() + kGuard;
    std::memset(data, 0, size);
    UInt32 out = 0;
    const OSStatus got = host.getPropertyData(object, pid, a, 0, nullptr, size, &out, data);
    t.status("get", object, selector, got);
    for (size_t i = 0; i < kGuard; ++i)
        if (buffer[i] != kFill || buffer[kGuard + size + i] != kFill) {
            t.guardHits++;
            break;
        }
    if (got == 0 && carriesObject(selector) && out == sizeof(CFTypeRef)) {
        CFTypeRef o = nullptr;
        std::memcpy(&o, data, sizeof o);
        t.keep(o);
    }
}

OSStatus setFloat(ServerHost& host, AudioObjectID object, UInt32 selector, Float32 value,
                  UInt32 scope = kGlob) {
    const AudioObjectPropertyAddress a{selector, scope, 0};
    return host.setPropertyData(object, 0, a, 0, nullptr, sizeof value, &value);
}

OSStatus setWord(ServerHost& host, AudioObjectID object, UInt32 selector, UInt32 value) {
    const AudioObjectPropertyAddress a{selector, kGlob, 0};
    return host.setPropertyData(object, 0, a, 0, nullptr, sizeof value, &value);
}

OSStatus setObject(ServerHost& host, AudioObjectID object, UInt32 selector, CFTypeRef value) {
    const AudioObjectPropertyAddress a{selector, kGlob, 0};
    return host.setPropertyData(object, kReaderPid, a, 0, nullptr, sizeof value, &value);
}

// The objects of the device as the host read them before the threads start.
struct Objects {
    AudioObjectID device = 0;
    std::vector<AudioObjectID> streams;
    std::vector<AudioObjectID> controls;
};

class ServerStackThreads : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::sys::setOwnUid(501);
        hx::sys::setEmulatedRelease(std::string("13.0.0"));
        hx::sys::addFakeProcess({kReaderPid, "MixDeck", "MixDeck", 'S', 501});
        ASSERT_TRUE(harness.boot()) << harness.lastError();
        // Another client configures the device at 48 kHz and routes its
        // outputs back to its inputs, as another program would.
        ASSERT_TRUE(harness.openClient()) << harness.lastError();
        ASSERT_TRUE(harness.configure()) << harness.lastError();
        ASSERT_TRUE(harness.setRouting()) << harness.lastError();
        hx::kern::waitQuiet();
        ASSERT_TRUE(ServerHost::installBundle(HX_SERVER_PLUGIN_BUNDLE));
    }
    void TearDown() override {
        hx::sys::clearFakeProcesses();
        hx::sys::resetProcessOverrides();
    }

    // Lets virtual time pass in small steps until done() holds or the step
    // budget (virtual time) is spent.
    template <class Pred> bool idleUntil(ServerHost& host, Pred done, int steps = 3000) {
        for (int i = 0; i < steps && !done(); ++i) {
            harness.idle(2000);
            if (i % 16 == 0) host.settle();
        }
        host.settle();
        return done();
    }

    static std::vector<AudioObjectID> listed(ServerHost& host) {
        AudioObjectID ids[8] = {};
        UInt32 size = 0;
        const AudioObjectPropertyAddress a{fourCC("dev#"), kGlob, 0};
        if (host.getPropertyData(kPlugInObject, 0, a, 0, nullptr, sizeof ids, &size, ids) != 0)
            return {};
        return std::vector<AudioObjectID>(ids, ids + size / sizeof(AudioObjectID));
    }

    static std::vector<AudioObjectID> ids(ServerHost& host, AudioObjectID object,
                                          const char* selector) {
        AudioObjectID out[32] = {};
        UInt32 size = 0;
        const AudioObjectPropertyAddress a{code(selector), kGlob, 0};
        if (host.getPropertyData(object, 0, a, 0, nullptr, sizeof out, &size, out) != 0) return {};
        return std::vector<AudioObjectID>(out, out + size / sizeof(AudioObjectID));
    }

    hx::test::TempRoot root;
    hx::harness::ClientHarness harness;
};

// The four callers: each thread's part of the calls of one round.
// Each round reads one scope of the device's properties, or the streams',
// or the controls', in turn.
void readerRound(ServerHost& host, Tally& t, const Objects& o, int round, int thread) {
    const pid_t pid = thread % 2 ? kReaderPid : 0;
    const int part = (round + thread) % 4;
    if (part < 3) {
        const UInt32 scopes[3] = {kGlob, kInpt, kOutp};
        for (const char* s : kDeviceSelectors)
            readProperty(host, t, o.device, pid, code(s), scopes[part], round % 2);
        readProperty(host, t, kPlugInObject, pid, fourCC("dev#"), kGlob, 0);
        return;
    }
    for (AudioObjectID stream : o.streams)
        for (const char* s : kStreamSelectors)
            readProperty(host, t, stream, pid, code(s), kGlob, 0);
    for (AudioObjectID control : o.controls)
        for (const char* s : kControlSelectors)
            readProperty(host, t, control, pid, code(s), kGlob, round % 3);
}

// Control values and custom settings: each write a value of its own (the
// HX-5100's controls are data sources: a volume or mute write answers that
// there is no such property; a source write takes the source in use). The
// digital-out mode (its change reconfigures the device) once, while
// reconfiguring.
void controlWrites(ServerHost& host, Tally& t, const Objects& o, int round, bool reconfigure) {
    for (AudioObjectID control : o.controls) {
        const Float32 scalar = Float32(round % 10) / 10.0f;
        t.status("set", control, fourCC("lcsv"), setFloat(host, control, fourCC("lcsv"), scalar));
        t.status("set", control, fourCC("bcvl"),
                 setWord(host, control, fourCC("bcvl"), UInt32(round % 2)));
        UInt32 item = 0, size = 0;
        const AudioObjectPropertyAddress source{fourCC("scci"), kGlob, 0};
        if (host.getPropertyData(control, 0, source, 0, nullptr, sizeof item, &size, &item) == 0)
            t.status("set", control, source.mSelector,
                     setWord(host, control, source.mSelector, item));
    }
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &round);
    for (const char* s : {"DbLI", "DbSO"})
        t.status("set", o.device, code(s), setObject(host, o.device, code(s), n));
    if (reconfigure && round == 3) {
        t.status("set", o.device, fourCC("QnDM"), setObject(host, o.device, fourCC("QnDM"), n));
    }
    CFRelease(n);
}

// Device settings: the routing the loopback keeps, and while reconfiguring
// a rate change, which the host performs as a configuration change.
void deviceWrites(ServerHost& host, Tally& t, const Objects& o, int round, bool reconfigure) {
    UInt8 matrix[32] = {1};
    CFDataRef data = CFDataCreate(nullptr, matrix, sizeof matrix);
    t.status("set", o.device, fourCC("QnRM"), setObject(host, o.device, fourCC("QnRM"), data));
    CFRelease(data);
    if (reconfigure && round == 7) {
        const Float64 rate = 44100.0;
        const AudioObjectPropertyAddress a{fourCC("nsrt"), kGlob, 0};
        t.status("set", o.device, a.mSelector,
                 host.setPropertyData(o.device, 0, a, 0, nullptr, sizeof rate, &rate));
    }
    readProperty(host, t, o.device, 0, fourCC("nsrt"), kGlob, 0);
    readProperty(host, t, o.device, 0, fourCC("QnMM"), kGlob, 0);
}

TEST_F(ServerStackThreads, PropertyCallsStateChangesAndAnUnplugMidStream) {
    const std::size_t iokitObjectsBefore = hx::iokit::liveObjectCount();
    const long portsBefore = hx::iokit::liveNotificationPortCount();
    hx::coreaudio::ServerHostOptions options;
    options.framesPerCycle = 512;
    options.release = "13.0.0";
    ServerHost host(options);
    ASSERT_EQ(host.load(), 0);
    host.settle();
    const auto devices = listed(host);
    ASSERT_EQ(devices.size(), 1u);
    Objects o;
    o.device = devices[0];
    const auto info = host.device(o.device);
    ASSERT_TRUE(info && info->usable);
    for (const auto& dir : info->streams)
        for (const auto& s : dir)
            o.streams.push_back(s.id);
    o.controls = ids(host, o.device, "ctrl");
    ASSERT_EQ(o.streams.size(), 2u);
    ASSERT_FALSE(o.controls.empty());
    std::vector<AudioObjectID> owned = ids(host, o.device, "ownd");
    ASSERT_FALSE(owned.empty());

    // The float client: plays a constant, counts the input frames that
    // came back carrying sound.
    std::atomic<uint64_t> soundFrames{0};
    hx::coreaudio::ServerClientIO io;
    io.floatSink = [&](const float* in, UInt32 ch, UInt32 frames, const auto&) {
        for (UInt32 f = 0; f < frames; ++f)
            if (in[f * ch] != 0.0f) soundFrames++;
    };
    io.floatSource = [](float* out, UInt32 ch, UInt32 frames, const auto&) {
        std::fill(out, out + size_t(ch) * frames, 0.25f);
    };
    host.setClientIO(o.device, io);
    UInt32 client = 0;
    ASSERT_EQ(host.addClient(o.device, 4242, CFSTR("com.korvex.threads"), &client), 0);
    ASSERT_EQ(host.startIO(o.device, client), 0);
    ASSERT_TRUE(idleUntil(host, [&] { return soundFrames.load() > 4096; }));

    // The four threads take part in virtual time: it moves only while each
    // of them waits on the clock (a kernel request, the pause that ends each
    // round), so the run's length in virtual time follows the rounds, not
    // the wall clock.
    constexpr int kRoundsBefore = 16, kRoundsAfter = 6;
    constexpr uint64_t kRoundNanos = 10000000;
    Tally tally;
    std::atomic<bool> gone{false};
    std::atomic<int> halfway{0}, finished{0};
    std::vector<std::thread> threads;
    // However the test ends, the threads end their rounds and are joined
    // before the host goes.
    struct JoinAll {
        std::atomic<bool>& gone;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            gone = true;
            hx::clock::Idle idle;
            for (auto& th : threads)
                if (th.joinable()) th.join();
        }
    } joinAll{gone, threads};
    for (int t = 0; t < 4; ++t) {
        hx::clock::Reservation seat;
        threads.emplace_back([&, t, s = std::move(seat)]() mutable {
            hx::clock::Participant me(std::move(s));
            auto round = [&](int r) {
                const bool reconfigure = r < kRoundsBefore;
                if (t == 2)
                    controlWrites(host, tally, o, r, reconfigure);
                else if (t == 3)
                    deviceWrites(host, tally, o, r, reconfigure);
                readerRound(host, tally, o, r, t);
                // A round ends on the clock, so time moves on by rounds.
                hx::clock::sleepFor(kRoundNanos);
            };
            int r = 0;
            for (; r < kRoundsBefore; ++r)
                round(r);
            halfway++;
            // Calls go on (writes that reconfigure no more, so the stream
            // runs) through the unplug until the device left, then a few
            // rounds on the gone objects.
            while (!gone.load())
                round(r++);
            for (int k = 0; k < kRoundsAfter; ++k)
                round(r++);
            finished++;
        });
    }

    // The kernel's state changes while the threads call: the service's own
    // messages, then another client's requests (Req 1 tells the others 52,
    // the routing request 56).
    ZrKernelDeviceKorvexHX5100* service = harness.service();
    ASSERT_NE(service, nullptr);
    const uint32_t codes[] = {STC_STREAM_BROKEN,
                              STC_SystemWakeUp,
                              STC_ChannelModeChanged,
                              STC_DeviceStatusChanged,
                              STC_MixerValuesChanged,
                              STC_RoutingMatrixStored,
                              STC_DigiOutModeChanged,
                              STC_SampleCkSrcChanged,
                              55,
                              56,
                              STC_ConfiguredByClient};
    for (uint32_t c : codes) {
        service->messageToClients(c, 0, 0, 0);
        harness.idle(20000);
    }
    ASSERT_TRUE(harness.client().configure()) << harness.client().lastError();
    ASSERT_TRUE(harness.client().setRouting()) << harness.client().lastError();
    ASSERT_TRUE(idleUntil(
        host, [&] { return halfway.load() == 4; }, 100000));
    // The last changes performed, the loopback flows again.
    const uint64_t soundAtHalf = soundFrames.load();
    ASSERT_TRUE(idleUntil(
        host, [&] { return soundFrames.load() > soundAtHalf + 4096; }, 100000));

    // Unplugged mid-stream, the threads still calling.
    const uint64_t soundBefore = soundFrames.load();
    harness.bus()->unplug(harness.port());
    ASSERT_TRUE(idleUntil(
        host, [&] { return listed(host).empty(); }, 100000));
    const uint64_t cyclesAtGone = host.statistics().cycles;
    gone = true;
    ASSERT_TRUE(idleUntil(
        host, [&] { return finished.load() == 4; }, 100000));
    {
        hx::clock::Idle idle;
        for (auto& th : threads)
            th.join();
    }

    // Every call answered a documented status; no buffer was written past.
    EXPECT_GT(tally.calls.load(), 4000u);
    EXPECT_TRUE(tally.undocumented.empty()) << ::testing::PrintToString(tally.undocumented);
    EXPECT_EQ(tally.guardHits.load(), 0u);
    // The writes were taken while the device was there; the calls on the
    // gone objects answered that they are gone.
    for (const char* s : {"scci", "DbLI", "DbSO", "QnDM", "QnRM", "nsrt"})
        EXPECT_GT(tally.setsTaken[code(s)], 0u) << s;
    EXPECT_GT(tally.goneAnswers.load(), 0u);
    EXPECT_GT(soundBefore, soundAtHalf + 4096);

    // The device left the host's list and its objects answer no more.
    EXPECT_TRUE(listed(host).empty());
    const auto record = host.device(o.device);
    EXPECT_TRUE(!record || !record->listed);
    const AudioObjectPropertyAddress clas{fourCC("clas"), kGlob, 0};
    owned.push_back(o.device);
    for (AudioObjectID id : owned) {
        EXPECT_FALSE(host.hasProperty(id, 0, clas)) << id;
        UInt32 value = 0, size = 0;
        EXPECT_EQ(host.getPropertyData(id, 0, clas, 0, nullptr, 4, &size, &value),
                  OSStatus(fourCC("!obj")))
            << id;
    }

    // IO stopped: more virtual time runs no cycle of the gone device, and
    // the host's stop and removal answer documented statuses.
    harness.idle(200000);
    host.settle();
    EXPECT_EQ(host.statistics().cycles, cyclesAtGone);
    const OSStatus stopped = host.stopIO(o.device, client);
    EXPECT_TRUE(documented(stopped)) << stopped;
    const OSStatus removed = host.removeClient(o.device, client);
    EXPECT_TRUE(documented(removed)) << removed;
    host.shutdown();

    // Every object a get handed out is held by the caller alone: the
    // plug-in kept no reference and added none.
    ASSERT_FALSE(tally.held.empty());
    for (const auto& [object, times] : tally.held) {
        const CFIndex count = CFGetRetainCount(object);
        if (count != CFIndex(0x7fffffff)) {
            EXPECT_EQ(count, times) << "type " << CFGetTypeID(object);
        }
        for (CFIndex k = 0; k < times; ++k)
            CFRelease(object);
    }
    // The plug-in's matching port and iterator are all it keeps of IOKit.
    EXPECT_EQ(hx::iokit::liveNotificationPortCount(), portsBefore + 1);
    EXPECT_EQ(hx::iokit::liveObjectCount(), iokitObjectsBefore + 1);
}

} // namespace
