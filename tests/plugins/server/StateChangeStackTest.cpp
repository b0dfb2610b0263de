// The kernel's state changes reaching the audio server device from their
// senders on the whole stack: the bus with an HX-5100 in loopback, the
// kernel driver and its clients, the user-side IOKit in process, the server
// host running the plug-in found by discovery. Another client's requests,
// its type-5 open and a machine sleep and wake make the kernel tell its
// clients; codes nothing in the kernel sends go out through the service's
// messageClients. Each row shows the kernel requests the device sends, the
// configuration changes it asks the host for and whether they were
// performed, the notices the host hears, what is stored and the lines
// logged. The system's power messages (the root domain's and machine
// control's) reach the device through its power registration. The plug-in
// is one per process: every test runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "abi/QN_StateChange.h"
#include "abi/ServiceClass.h"
#include "device/QnAudioPluginClassCommons.h"
#include "sim/harness/device/DeviceRoad.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOService.h"
#include "platform/kern/SystemPower.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/HX5100Model.h"
#include "plugins/server/OSXAsioRegistry.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "tests/plugins/server/OwnProcess.h"
#include "tests/plugins/server/RampLoop.h"
#include "tests/plugins/server/ServerHostStart.h"
#include "tests/plugins/server/ServerDriverReference.h"
#include "tests/plugins/server/StateChangeOutcomes.h"

namespace {

using hx::coreaudio::fourCC;
using hx::coreaudio::ServerHost;
using hx::devroad::RampProc;
using servertest::StateOutcome;

constexpr UInt32 kServerClientType = 3; // the plug-in's connection to the kernel
constexpr UInt32 kServerDispatchSelector = 6;
const CFStringRef kSettingsKey = CFSTR("com.korvex.hx5100");

AudioObjectPropertyAddress address(const char (&selector)[5]) {
    return {fourCC(selector), kAudioObjectPropertyScopeGlobal, 0};
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The plug-in's kernel requests as they leave its connection (the
// audio-server client's dispatch selector), in order. While failing35 is
// set, each of its request 35 fails before it reaches the kernel.
class PlugInRequests {
public:
    PlugInRequests() {
        hx::iokit::setConnectCallObserver([this](const hx::iokit::ConnectCall& call) {
            if (call.selector != kServerDispatchSelector || call.structInputSize < 4) return;
            UInt32 code = 0;
            std::memcpy(&code, call.structInput, 4);
            if (code == 35 && failing35.load()) hx::iokit::failNextCall(kServerClientType);
            const uint64_t now = mach_absolute_time();
            std::lock_guard<std::mutex> g(mLock);
            mCodes.push_back(code);
            mTimes.push_back(now);
        });
    }
    ~PlugInRequests() {
        hx::iokit::setConnectCallObserver(nullptr);
        hx::iokit::clearFailNextCall();
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mLock);
        return mCodes.size();
    }
    // The machine time (ns) the first request `code` from the `from`-th on
    // was sent at.
    std::optional<uint64_t> timeOf(UInt32 code, size_t from) {
        std::lock_guard<std::mutex> g(mLock);
        for (size_t i = from; i < mCodes.size(); ++i)
            if (mCodes[i] == code) return mTimes[i];
        return std::nullopt;
    }
    std::vector<UInt32> allSince(size_t from) {
        std::lock_guard<std::mutex> g(mLock);
        return std::vector<UInt32>(mCodes.begin() + std::min(from, mCodes.size()), mCodes.end());
    }
    // The watched requests from the `from`-th on.
    std::vector<UInt32> watchedSince(size_t from) {
        std::lock_guard<std::mutex> g(mLock);
        std::vector<UInt32> out;
        for (size_t i = from; i < mCodes.size(); ++i)
            if (servertest::isWatchedRequest(mCodes[i])) out.push_back(mCodes[i]);
        return out;
    }
    std::atomic<bool> failing35{false};

private:
    std::mutex mLock;
    std::vector<UInt32> mCodes;
    std::vector<uint64_t> mTimes;
};

// The machine booted in this process (another client opened and configured
// the device and routed it straight through), the server host with the
// plug-in loaded and the HX-5100 it listed, and a float client that plays
// the ramp and records what comes back.
class Stack {
public:
    Stack() : mRoad(roadOptions()) {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::sys::setOwnUid(501);
    }
    ~Stack() {
        if (mHost) mHost->shutdown();
        if (mDevice) QnASPlugInObjectMap::ReleaseObject(mDevice);
    }

    void boot() {
        ASSERT_TRUE(mRoad.boot()) << mRoad.error();
        ASSERT_NO_FATAL_FAILURE(servertest::startServerHost(mHost));
        ASSERT_TRUE(waitUntil([&] { return listedDevice() != 0; }));
        id = listedDevice();
        mDevice = dynamic_cast<QnASPlugInDevice*>(QnASPlugInObjectMap::CopyObjectByObjectID(id));
        ASSERT_NE(mDevice, nullptr);
        ASSERT_TRUE(waitUntil([&] { return mDevice->isInitialised(); }));
    }

    // The float client, started.
    void start() {
        hx::coreaudio::ServerClientIO io;
        io.floatSink = [this](const float* in, UInt32 ch, UInt32 frames, const auto&) {
            mLoop.heard(in, ch, frames);
        };
        io.floatSource = [this](float* out, UInt32 ch, UInt32 frames, const auto&) {
            mLoop.play(id, ramp, out, ch, frames);
        };
        servertest::startClient(host(), id, io, CFSTR("com.korvex.statestack"), mClient);
    }
    void stop() {
        servertest::stopClient(host(), id, mClient);
        settle();
    }

    void settle() {
        hx::kern::waitQuiet();
        mHost->settle();
    }
    // Lets machine time pass in 10 ms steps, everything settled after each.
    void run(uint64_t micros) {
        for (uint64_t t = 0; t < micros; t += 10000) {
            mRoad.run(10000);
            settle();
        }
    }
    template <class Pred> bool waitUntil(Pred done) {
        for (int i = 0; i < 300 && !done(); ++i) {
            settle();
            if (!done()) mRoad.run(10000);
        }
        settle();
        return done();
    }

    // Another client: a request on its connection.
    IOReturn otherClientCall(UInt32 req, OSXDispatch& rec) {
        rec.iReq = req;
        return hx::harness::callClient(client().connection(), req, &rec);
    }
    // Another client's control request (request 35) carrying `d`, which
    // comes back with the kernel's answer.
    IOReturn otherClientControl(QN_Dispatch& d) {
        OSXDispatch rec{};
        std::memcpy(rec.payload, &d, sizeof d);
        const IOReturn r = otherClientCall(35, rec);
        std::memcpy(&d, rec.payload, sizeof d);
        return r;
    }
    // A state change nothing in the kernel sends, through the service.
    void messageClients(UInt32 code) {
        QN_StateChange change = makeStateChange(code, 0, 0x99, 0);
        mRoad.harness()->service()->messageClients(kQnStateChangeMessage, &change, sizeof change);
    }

    // The configuration changes the host ran for the device from the
    // `from`-th on: the action and whether it was performed.
    std::vector<std::pair<UInt64, bool>> changesSince(size_t from) {
        std::vector<std::pair<UInt64, bool>> out;
        const auto all = host().configurationChanges();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].device == id) out.emplace_back(all[i].action, all[i].performed);
        return out;
    }
    // The watched selectors the host was told of on the device.
    std::vector<UInt32> noticesSince(size_t from) {
        std::vector<UInt32> out;
        const auto all = host().propertiesChangedCalls();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].object == id)
                for (const auto& a : all[i].addresses)
                    if (servertest::isWatchedNotice(a.mSelector)) out.push_back(a.mSelector);
        return out;
    }

    // The host's storage of the device's settings: a marker written, then
    // whether the device has written over it since.
    void markStorage() {
        CFMutableDictionaryRef marker = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        CFDictionarySetValue(marker, CFSTR("StateStackMarker"), CFSTR("unchanged"));
        AudioServerPlugInHostRef h = host().hostInterface();
        ASSERT_EQ(h->WriteToStorage(h, kSettingsKey, marker), 0);
        CFRelease(marker);
    }
    CFDictionaryRef copyStorage() {
        AudioServerPlugInHostRef h = host().hostInterface();
        CFPropertyListRef stored = nullptr;
        if (h->CopyFromStorage(h, kSettingsKey, &stored) != 0 || !stored) return nullptr;
        if (CFGetTypeID(stored) != CFDictionaryGetTypeID()) {
            CFRelease(stored);
            return nullptr;
        }
        return static_cast<CFDictionaryRef>(stored);
    }
    bool storageRewritten() {
        CFDictionaryRef stored = copyStorage();
        const bool marked =
            stored && CFDictionaryGetValue(stored, CFSTR("StateStackMarker")) != nullptr;
        if (stored) CFRelease(stored);
        return !marked;
    }
    // The bytes stored under a key of the settings (empty when none).
    std::vector<uint8_t> storedBytes(CFStringRef key) {
        std::vector<uint8_t> out;
        CFDictionaryRef stored = copyStorage();
        CFTypeRef value = stored ? CFDictionaryGetValue(stored, key) : nullptr;
        if (value && CFGetTypeID(value) == CFDataGetTypeID()) {
            auto data = static_cast<CFDataRef>(value);
            out.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
        }
        if (stored) CFRelease(stored);
        return out;
    }
    // A value the device stored in its preference domain.
    static std::optional<UInt32> registryValue(const char* key) {
        return servertest::storedValue(key);
    }

    // The state changes the other client was told, from the `from`-th on.
    std::vector<uint32_t> toldSince(size_t from) {
        const auto all = client().stateChanges();
        return std::vector<uint32_t>(all.begin() + std::min(from, all.size()), all.end());
    }
    size_t told() { return client().stateChanges().size(); }

    // Frames the model received of the ramp so far.
    uint64_t modelRampFrames() { return mRoad.harness()->model()->streamStats().rampFrames; }

    ServerHost& host() { return *mHost; }
    QnASPlugInDevice& device() { return *mDevice; }
    hx::harness::HarnessClient& client() { return mRoad.harness()->client(); }
    hx::harness::ClientHarness& machine() { return *mRoad.harness(); }

    RampProc ramp;
    AudioObjectID id = 0;

private:
    static hx::devroad::RoadOptions roadOptions() {
        hx::devroad::RoadOptions o;
        o.rate = 48000;
        return o;
    }
    AudioObjectID listedDevice() { return servertest::firstListedDevice(*mHost); }

    hx::test::TempRoot mRoot;
    hx::devroad::DeviceRoad mRoad;
    std::unique_ptr<ServerHost> mHost;
    QnASPlugInDevice* mDevice = nullptr;
    UInt32 mClient = 0;
    servertest::RampLoop mLoop;
};

// The last `frames` frames the client recorded are consecutive frames of the
// ramp, bit for bit, as the loopback returns them.
bool tailIsTheRamp(const RampProc& ramp, size_t frames) {
    const size_t total = ramp.recorded.size() / ramp.channels;
    if (total < frames) return false;
    const size_t first = total - frames;
    const int64_t n0 =
        std::llround(double(ramp.recorded[first * ramp.channels]) * 2147483520.0 / 256.0);
    for (size_t k = 0; k < frames; ++k)
        for (uint32_t c = 0; c < ramp.channels; ++c) {
            const float want = RampProc::ringToFloat(
                int32_t(uint32_t(RampProc::rampValue(uint64_t(n0) + k, c)) << 8));
            if (std::memcmp(&want, &ramp.recorded[(first + k) * ramp.channels + c], 4) != 0)
                return false;
        }
    return true;
}

// ---- A row per code, each from its sender

struct SenderRow {
    const char* name;
    UInt32 code; // what the kernel tells its clients
    std::function<void(Stack&, PlugInRequests&)> send;
    StateOutcome expect;
    std::function<void(Stack&)> stores; // what the row stores besides the settings
};

QN_Dispatch control(UInt32 code, UInt32 value = 0) {
    QN_Dispatch d;
    std::memset(&d, 0, sizeof d);
    d.code = code;
    d.data.ulValue = value;
    return d;
}

std::vector<SenderRow> senderRows() {
    using namespace servertest::outcome;
    static const std::vector<uint8_t> reverb = [] {
        std::vector<uint8_t> b(6 * 256);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t(i * 7 + 3);
        return b;
    }();
    static std::vector<uint8_t> matrix;
    static std::optional<UInt32> clockSourceBefore;
    return {
        {"52 after another client's request 1", 52,
         [](Stack& s, PlugInRequests&) {
             OSXDispatch rec{};
             ASSERT_EQ(s.otherClientCall(1, rec), kIOReturnSuccess);
         },
         initComplete(), nullptr},
        {"34 through the service", 34, [](Stack& s, PlugInRequests&) { s.messageClients(34); },
         userConfiguration(), nullptr},
        {"36 through the service", 36, [](Stack& s, PlugInRequests&) { s.messageClients(36); },
         noticeOnly("QvFC"), nullptr},
        {"55 through the service", 55, [](Stack& s, PlugInRequests&) { s.messageClients(55); },
         noticeOnly("QnOS"), nullptr},
        {"56 through the service", 56, [](Stack& s, PlugInRequests&) { s.messageClients(56); },
         noticeOnly("QvRt"), nullptr},
        {"41 after another client set the routing matrix it had", 41,
         [](Stack& s, PlugInRequests&) {
             QN_Dispatch get = control(EQN_GetRoutingMatrix);
             ASSERT_EQ(s.otherClientControl(get), kIOReturnSuccess);
             matrix.assign(reinterpret_cast<const uint8_t*>(get.data.cRoutingMatrix),
                           reinterpret_cast<const uint8_t*>(get.data.cRoutingMatrix) + 32);
             QN_Dispatch set = get;
             set.code = EQN_SetRoutingMatrix;
             ASSERT_EQ(s.otherClientControl(set), kIOReturnSuccess);
         },
         settingsStored(),
         [](Stack& s) { EXPECT_EQ(s.storedBytes(CFSTR("RoutingMatrix")), matrix); }},
        {"42 after another client sent the reverb buffers", 42,
         [](Stack& s, PlugInRequests&) {
             QN_Dispatch d = control(EQN_SendReverbBuffers);
             std::memcpy(d.data.cReverbBuffers, reverb.data(), reverb.size());
             ASSERT_EQ(s.otherClientControl(d), kIOReturnSuccess);
         },
         settingsStored(),
         [](Stack& s) { EXPECT_EQ(s.storedBytes(CFSTR("ReverbBuffers")), reverb); }},
        {"49 from another client: the kernel's mode stored", 49,
         [](Stack& s, PlugInRequests&) {
             QN_Dispatch d = control(EQN_SetDigitalOutMode, 1);
             ASSERT_EQ(s.otherClientControl(d), kIOReturnSuccess);
             ASSERT_EQ(d.data.ulValue, 1u);
         },
         digitalOutModeFromAnother(),
         [](Stack& s) { EXPECT_EQ(s.registryValue("DigitalOutMode"), std::optional<UInt32>(1)); }},
        {"49 with request 35 failing: the stored mode stays", 49,
         [](Stack& s, PlugInRequests& r) {
             r.failing35 = true;
             QN_Dispatch d = control(EQN_SetDigitalOutMode, 0);
             ASSERT_EQ(s.otherClientControl(d), kIOReturnSuccess);
         },
         digitalOutModeFromAnother(),
         [](Stack& s) { EXPECT_EQ(s.registryValue("DigitalOutMode"), std::optional<UInt32>(1)); }},
        {"50 with request 35 failing: no change 9, nothing stored", 50,
         [](Stack& s, PlugInRequests& r) {
             // The digital input at the kernel's rate: the rates stay equal.
             s.machine().model()->setDigitalInput(
                 s.machine().device()->getDriverSM()->mChannelSettings.Frequency);
             clockSourceBefore = s.registryValue("ClockSource");
             r.failing35 = true;
             QN_Dispatch d = control(EQN_SetClockSource, 1);
             ASSERT_EQ(s.otherClientControl(d), kIOReturnSuccess);
             ASSERT_EQ(d.data.ulValue, 1u);
         },
         clockSourceUnread(),
         [](Stack& s) {
             EXPECT_EQ(s.device().clockSource(), 0u);
             EXPECT_EQ(s.registryValue("ClockSource"), clockSourceBefore);
         }},
        {"50 from another client, rates equal: change 9 with the kernel's source", 50,
         [](Stack& s, PlugInRequests&) {
             QN_Dispatch d = control(EQN_SetClockSource, 1);
             ASSERT_EQ(s.otherClientControl(d), kIOReturnSuccess);
             ASSERT_EQ(d.data.ulValue, 1u);
         },
         clockSourceFromAnother(),
         [](Stack& s) {
             EXPECT_EQ(s.device().clockSource(), 1u);
             EXPECT_EQ(s.registryValue("ClockSource"), std::optional<UInt32>(1));
         }},
        {"11 after another client attached its ring", 11,
         [](Stack& s, PlugInRequests&) { ASSERT_TRUE(s.machine().attachRing()); },
         noticeOnly("goin"), nullptr},
        {"12 after another client detached its ring", 12,
         [](Stack& s, PlugInRequests&) {
             OSXDispatch rec{};
             ASSERT_EQ(s.otherClientCall(3, rec), kIOReturnSuccess);
         },
         noticeOnly("goin"), nullptr},
    };
}

void aRowPerCodeFromItsSender() {
    Stack s;
    ASSERT_NO_FATAL_FAILURE(s.boot());
    PlugInRequests requests;
    for (const SenderRow& row : senderRows()) {
        SCOPED_TRACE(row.name);
        s.settle();
        ASSERT_NO_FATAL_FAILURE(s.markStorage());
        const size_t told = s.told(), sent = requests.size();
        const size_t changes = s.host().configurationChanges().size();
        const size_t notices = s.host().propertiesChangedCalls().size();
        hx::log::Capture log;
        ASSERT_NO_FATAL_FAILURE(row.send(s, requests));
        s.run(1000000); // the handler's waits and the host's performing
        requests.failing35 = false;
        const auto codes = s.toldSince(told);
        EXPECT_NE(std::find(codes.begin(), codes.end(), row.code), codes.end())
            << ::testing::PrintToString(codes);
        EXPECT_EQ(requests.watchedSince(sent), row.expect.requests);
        std::vector<std::pair<UInt64, bool>> performed;
        for (UInt64 a : row.expect.actions)
            performed.emplace_back(a, true);
        EXPECT_EQ(s.changesSince(changes), performed);
        EXPECT_EQ(s.noticesSince(notices), row.expect.notices);
        if (row.expect.line) {
            EXPECT_EQ(countOf(log.text(), row.expect.line), 1u) << log.text();
        }
        // Every change ends with the service's properties stored.
        EXPECT_TRUE(s.storageRewritten());
        if (row.stores) row.stores(s);
    }
}

TEST(StateChangeStack, ARowPerCodeFromItsSender) {
    servertest::inOwnProcess(aRowPerCodeFromItsSender);
}

// Another client opens the firmware updater's connection (type 5): the
// kernel enters its update mode and tells 16. The device leaves the plug-in
// (unlisted, the host told of the plug-in's objects and devices), asks for
// change 10, which the host never performs (no device is left to perform it
// on), and ends its handling there: no kernel request, and the host's
// storage written once, by the device as it left (the handling's own
// closing store would be a second).
void firmwareUpdateOpen() {
    Stack s;
    ASSERT_NO_FATAL_FAILURE(s.boot());
    PlugInRequests requests;
    s.settle();
    const size_t told = s.told(), sent = requests.size();
    const size_t changes = s.host().configurationChanges().size();
    const size_t notices = s.host().propertiesChangedCalls().size();
    const uint64_t writes = s.host().statistics().storageWrites;
    const AudioObjectID id = s.id;

    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it),
              KERN_SUCCESS);
    const io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    ASSERT_NE(service, 0u);
    io_connect_t updater = 0;
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 5, &updater), KERN_SUCCESS);
    s.run(1000000);

    const auto codes = s.toldSince(told);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 16u), 1) << ::testing::PrintToString(codes);
    EXPECT_FALSE(s.device().IsActive());
    AudioObjectID list[4] = {};
    UInt32 size = 4;
    EXPECT_EQ(s.host().getPropertyData(kAudioObjectPlugInObject, 0, address("dev#"), 0, nullptr,
                                       sizeof list, &size, list),
              0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(id), nullptr);
    std::vector<UInt32> plugInNotices;
    const auto calls = s.host().propertiesChangedCalls();
    for (size_t i = notices; i < calls.size(); ++i)
        if (calls[i].object == kAudioObjectPlugInObject)
            for (const auto& a : calls[i].addresses)
                plugInNotices.push_back(a.mSelector);
    EXPECT_EQ(plugInNotices, (std::vector<UInt32>{fourCC("ownd"), fourCC("dev#")}));
    EXPECT_EQ(s.changesSince(changes),
              (std::vector<std::pair<UInt64, bool>>{{kQnConfigChangeFarlaneConfig, false}}));
    EXPECT_TRUE(requests.watchedSince(sent).empty());
    EXPECT_EQ(s.host().statistics().storageWrites - writes, 1u);

    IOServiceClose(updater);
    IOObjectRelease(service);
}

TEST(StateChangeStack, AnotherClientsFirmwareUpdaterOpenTakesTheDeviceOutOfThePlugIn) {
    servertest::inOwnProcess(firmwareUpdateOpen);
}

// Another client's raw SET_CONFIGURATION 0 while the host streams: the
// device leaves its configuration, the kernel's input fails and it tells 2.
// The device sends 31, waits, sends 32 and asks for a wake-up, which the
// host performs; the output is no longer silenced, the model plays the
// ramp again and the loopback returns it bit exact.
void brokenStreamFromAnotherClient() {
    Stack s;
    ASSERT_NO_FATAL_FAILURE(s.boot());
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.run(1000000);
    PlugInRequests requests;
    const size_t told = s.told(), sent = requests.size();
    const size_t changes = s.host().configurationChanges().size();
    hx::log::Capture log;
    QN_Dispatch raw = control(34);
    raw.data.cDevRequest.bRequest = 9; // SET_CONFIGURATION
    raw.data.cDevRequest.wValue = 0;
    raw.data.cDevRequest.eIn = 0;
    raw.data.cDevRequest.eType = 0;
    raw.data.cDevRequest.eRecipient = 0;
    raw.data.cDevRequest.uLength = 0;
    ASSERT_EQ(s.otherClientControl(raw), kIOReturnSuccess);
    s.run(2000000);
    const uint64_t rampBefore = s.modelRampFrames();
    s.run(1000000);
    const uint64_t rampAfter = s.modelRampFrames();
    ASSERT_NO_FATAL_FAILURE(s.stop());

    const auto codes = s.toldSince(told);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(STC_STREAM_BROKEN)), 1)
        << ::testing::PrintToString(codes);
    const StateOutcome expect = servertest::outcome::streamBroken();
    EXPECT_EQ(requests.watchedSince(sent), expect.requests);
    std::vector<std::pair<UInt64, bool>> performed;
    for (UInt64 a : expect.actions)
        performed.emplace_back(a, true);
    EXPECT_EQ(s.changesSince(changes), performed);
    EXPECT_EQ(countOf(log.text(), expect.line), 1u);
    // The last second: the model received the ramp throughout, and the
    // loopback brought it back bit exact.
    EXPECT_GE(rampAfter - rampBefore, 44100u * 99 / 100);
    EXPECT_TRUE(tailIsTheRamp(s.ramp, 44100));
}

TEST(StateChangeStack, AnotherClientsSetConfigurationBreaksTheStreamAndTheOutputResumes) {
    servertest::inOwnProcess(brokenStreamFromAnotherClient);
}

// ---- The system's power messages

const std::string kPowerLine = "IOServiceInterestHandler theObject=1, theService=";

// The services the power lines named (the number after each).
std::vector<long> poweredServices(const std::string& text) {
    std::vector<long> out;
    for (size_t at = text.find(kPowerLine); at != std::string::npos;
         at = text.find(kPowerLine, at + 1))
        out.push_back(std::strtol(text.c_str() + at + kPowerLine.size(), nullptr, 10));
    return out;
}

size_t countOfCode(const std::vector<UInt32>& codes, UInt32 code) {
    return size_t(std::count(codes.begin(), codes.end(), code));
}

// Machine control's will-sleep alone, while the host streams: the warning
// line names the plug-in (1) and the device's service, request 43 reaches
// the kernel before the sender is answered, and the output is written as
// silence from then on. Its has-powered-on then: request 44, and 5 s later
// the wake-up change, performed; the output is the ramp again and the
// loopback returns it bit exact.
void machineControlsWillSleepAndHasPoweredOn() {
    Stack s;
    ASSERT_NO_FATAL_FAILURE(s.boot());
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.run(1000000);
    PlugInRequests requests;
    size_t sent = requests.size();
    size_t changes = s.host().configurationChanges().size();
    {
        hx::log::Capture log;
        EXPECT_EQ(hx::kern::sendSystemPowerMessage(hx::kern::kSystemPowerWillSleep), 1u);
        const std::string atReturn = log.text();
        const auto services = poweredServices(atReturn);
        ASSERT_EQ(services.size(), 1u) << atReturn;
        EXPECT_GT(services[0], 0);
        EXPECT_EQ(requests.allSince(sent), std::vector<UInt32>{43});
        EXPECT_LT(atReturn.find(kPowerLine), atReturn.find("USB: Power OFF(sleep)\n"));
        const uint64_t cycles = s.host().statistics().cycles;
        s.run(500000);
        EXPECT_GT(s.host().statistics().cycles, cycles); // the IO goes on, silent
        EXPECT_GT(countOf(log.text(), "WriteOutputData streaming suspended!\n"), 10u);
        EXPECT_TRUE(s.changesSince(changes).empty());
    }
    sent = requests.size();
    changes = s.host().configurationChanges().size();
    {
        hx::log::Capture log;
        EXPECT_EQ(hx::kern::sendSystemPowerMessage(hx::kern::kSystemPowerHasPoweredOn), 1u);
        s.run(8000000);
        const auto sentNow = requests.allSince(sent);
        EXPECT_EQ(countOfCode(sentNow, 44), 1u) << ::testing::PrintToString(sentNow);
        const auto performed = s.changesSince(changes);
        ASSERT_FALSE(performed.empty());
        for (const auto& c : performed)
            EXPECT_EQ(c, std::make_pair(UInt64(kQnConfigWakeUp), true));
        // The first wake-up is performed 5 s after request 44 was sent (the
        // device logs the machine's milliseconds with it).
        const std::string text = log.text();
        const std::string performLine = " PerformConfigChange received kQnConfigWakeUp";
        const size_t at = text.find(performLine);
        ASSERT_NE(at, std::string::npos);
        const size_t ms = text.rfind('@', at);
        ASSERT_NE(ms, std::string::npos);
        const uint64_t performedMs = std::strtoull(text.c_str() + ms + 1, nullptr, 10);
        const auto request44 = requests.timeOf(44, sent);
        ASSERT_TRUE(request44.has_value());
        EXPECT_GE(performedMs, *request44 / 1000000 + 5000);
        EXPECT_LE(performedMs, *request44 / 1000000 + 5020);
        EXPECT_EQ(poweredServices(log.text()).size(), 1u);
    }
    const uint64_t rampBefore = s.modelRampFrames();
    s.run(1000000);
    const uint64_t rampAfter = s.modelRampFrames();
    ASSERT_NO_FATAL_FAILURE(s.stop());
    EXPECT_GE(rampAfter - rampBefore, 44100u * 99 / 100);
    EXPECT_TRUE(tailIsTheRamp(s.ramp, 44100));
}

TEST(StateChangeStack, MachineControlsWillSleepSilencesAndItsHasPoweredOnWakesUp) {
    servertest::inOwnProcess(machineControlsWillSleepAndHasPoweredOn);
}

// The machine sleeps and wakes while the host streams: will-sleep reaches
// the device, whose request 43 is answered before the kernel driver sleeps;
// on waking the kernel tells 13 (after its 54 at the sleep), which the device
// takes as a broken stream; its wake-up changes are performed and the
// loopback returns the ramp bit exact again.
void machineSleepAndWake() {
    Stack s;
    ASSERT_NO_FATAL_FAILURE(s.boot());
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.run(1000000);
    PlugInRequests requests;
    const size_t sent = requests.size(), told = s.told();
    const size_t changes = s.host().configurationChanges().size();
    hx::log::Capture log;
    s.machine().systemSleep();
    s.run(2000000);
    s.machine().systemWakeUp();
    s.run(7000000);
    const uint64_t rampBefore = s.modelRampFrames();
    s.run(1000000);
    const uint64_t rampAfter = s.modelRampFrames();
    ASSERT_NO_FATAL_FAILURE(s.stop());

    const std::string text = log.text();
    const size_t willSleep = text.find(kPowerLine);
    const size_t request43 = text.find("USB: Power OFF(sleep)\n");
    const size_t driverSleeps = text.find("powerStateWillChangeTo pmFlags:4 ");
    const size_t driverWakes = text.find("powerStateWillChangeTo pmFlags:32898 ");
    ASSERT_NE(willSleep, std::string::npos);
    ASSERT_NE(request43, std::string::npos);
    ASSERT_NE(driverSleeps, std::string::npos);
    ASSERT_NE(driverWakes, std::string::npos);
    EXPECT_LT(willSleep, request43);
    EXPECT_LT(request43, driverSleeps);
    EXPECT_EQ(poweredServices(text).size(), 3u); // will-sleep, will-power-on, has-powered-on
    const auto sentNow = requests.allSince(sent);
    EXPECT_EQ(countOfCode(sentNow, 43), 1u) << ::testing::PrintToString(sentNow);

    const auto codes = s.toldSince(told);
    const auto slept = std::find(codes.begin(), codes.end(), uint32_t(STC_SystemSleep));
    ASSERT_NE(slept, codes.end()) << ::testing::PrintToString(codes);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(STC_SystemWakeUp)), 1)
        << ::testing::PrintToString(codes);
    EXPECT_NE(std::find(slept, codes.end(), uint32_t(STC_SystemWakeUp)), codes.end());
    EXPECT_NE(text.find("QnASPlugInDevice received STC_STREAM_BROKEN\n", driverWakes),
              std::string::npos);
    const auto performed = s.changesSince(changes);
    ASSERT_FALSE(performed.empty());
    for (const auto& c : performed)
        EXPECT_EQ(c, std::make_pair(UInt64(kQnConfigWakeUp), true));

    EXPECT_GE(rampAfter - rampBefore, 44100u * 99 / 100);
    EXPECT_TRUE(tailIsTheRamp(s.ramp, 44100));
}

TEST(StateChangeStack, AMachineSleepAndWakeReachTheDeviceAndTheLoopbackMatchesAgain) {
    servertest::inOwnProcess(machineSleepAndWake);
}

// Machine control's can-sleep, will-not-sleep and will-power-on, and
// will-sleep to a device that is no longer active: the warning line, and
// nothing else (no kernel request, no change).
void powerMessagesThatOnlyLog() {
    Stack s;
    ASSERT_NO_FATAL_FAILURE(s.boot());
    PlugInRequests requests;
    struct Row {
        const char* name;
        UInt32 message;
        bool inactive;
    } const rows[] = {
        {"can-sleep", hx::kern::kSystemPowerCanSleep, false},
        {"will-not-sleep", hx::kern::kSystemPowerWillNotSleep, false},
        {"will-power-on", hx::kern::kSystemPowerWillPowerOn, false},
        {"will-sleep, the device inactive", hx::kern::kSystemPowerWillSleep, true},
        {"has-powered-on, the device inactive", hx::kern::kSystemPowerHasPoweredOn, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.inactive && s.device().IsActive()) s.device().QnASPlugInObject::Deactivate();
        s.settle();
        const size_t sent = requests.size();
        const size_t changes = s.host().configurationChanges().size();
        hx::log::Capture log;
        EXPECT_EQ(hx::kern::sendSystemPowerMessage(row.message), 1u);
        s.run(6000000);
        EXPECT_EQ(poweredServices(log.text()).size(), 1u) << log.text();
        EXPECT_TRUE(requests.allSince(sent).empty())
            << ::testing::PrintToString(requests.allSince(sent));
        EXPECT_TRUE(s.changesSince(changes).empty());
        EXPECT_EQ(log.text().find("USB: Power"), std::string::npos);
    }
}

TEST(StateChangeStack, OtherPowerMessagesAndAnInactiveDeviceOnlyLog) {
    servertest::inOwnProcess(powerMessagesThatOnlyLog);
}

} // namespace
