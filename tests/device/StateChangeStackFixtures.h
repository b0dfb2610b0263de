// The state changes on the real stack in this process (bus, HX-5100 model,
// kernel driver and user clients, the device manager and its device): the
// machine with one device object on it, the callbacks it gives its client,
// and the journal of the requests and notices the device makes. Shared by
// the state-change test files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "abi/DriverSM.h"
#include "abi/QN_StateChange.h"
#include "abi/ServiceClass.h"
#include "device/DriverConnection.h"
#include "device/OSXAsioRegistry.h"
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/transport/ZrIsocStreaming.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/coreaudio/HALPropertyChanges.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOLib.h"
#include "platform/sys/HXProcess.h"
#include "platform/sys/HXShell.h"
#include "tests/device/DeviceEventRecorder.h"
#include "tests/device/SorvikMap.h"

namespace statechangestack {

template <typename Pred> bool runUntil(Pred done) {
    for (int i = 0; i < 4000 && !done(); ++i)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
    return done();
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

struct Recorder : devicetest::DeviceEventRecorder {
    void onOtherClientAttached(ZrOSXDevice*, uint32_t param1, uint32_t param2) override {
        events.push_back("attached");
        attachedParams.emplace_back(param1, param2);
    }
    void onOtherClientDetached(ZrOSXDevice*, uint32_t param1) override {
        events.push_back("detached");
        detachedParams.push_back(param1);
    }
    void onDataSourceChanged(ZrOSXDevice*) override { events.push_back("dataSource"); }
    void onVolumeChanged(ZrOSXDevice*) override { events.push_back("volume"); }
    void onMuteChanged(ZrOSXDevice*) override { events.push_back("mute"); }
    void onFormatChanged(ZrOSXDevice*) override { events.push_back("format"); }
    void onMonitorChanged(ZrOSXDevice*) override { events.push_back("monitor"); }
    void onQN_StateChange(ZrOSXDevice*, const QN_StateChange* c) override {
        events.push_back("stateChange " + std::to_string(c->mCode));
    }
    std::size_t count(const std::string& e) const {
        return std::size_t(std::count(events.begin(), events.end(), e));
    }
    // The notices' parameters: the clients attached after the change (and
    // the second word, 0).
    std::vector<std::pair<uint32_t, uint32_t>> attachedParams;
    std::vector<uint32_t> detachedParams;
};

class StateChangeStack : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        harness = std::make_unique<hx::harness::ClientHarness>(options());
        ASSERT_TRUE(harness->boot()) << harness->lastError();
        booted();
        hx::sys::setOwnUid(501);
        manager = std::make_unique<OSXDeviceManager>(nullptr, &client, false);
        ASSERT_TRUE(runUntil([&] { return manager->getCountDevices() == 1; }));
        device = manager->getDevice(0);
        ASSERT_TRUE(device && device->isDeviceOpen());
        settle();
    }
    void TearDown() override {
        second.reset();
        manager.reset();
        harness.reset();
        hx::sys::resetProcessOverrides();
    }
    // The machine: the HX-5100 unless a fixture plugs another device.
    virtual hx::harness::HarnessOptions options() const { return {}; }
    // Booted, before the device manager looks.
    virtual void booted() {}
    void settle() {
        hx::kern::waitQuiet();
        for (int i = 0; i < 20; ++i)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
    }
    // The harness's client streams: opened, configured, routed, its ring attached.
    void stream() {
        ASSERT_TRUE(harness->openClient() && harness->configure() && harness->setRouting() &&
                    harness->attachRing())
            << harness->lastError();
        harness->run(100000);
        ASSERT_EQ(harness->ringState(), 1u);
        settle();
    }
    // Another client of the kernel service: a connection of its own.
    std::unique_ptr<DriverConnection> otherClient() {
        io_iterator_t it = 0;
        if (IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it) !=
            KERN_SUCCESS)
            return nullptr;
        io_service_t service = IOIteratorNext(it);
        IOObjectRelease(it);
        auto c = std::make_unique<DriverConnection>(service);
        IOObjectRelease(service);
        return c->ioIsOpen() ? std::move(c) : nullptr;
    }
    // A dispatch code through request 35 on another client's connection,
    // with its data; the reply's data back.
    static bool dispatch(DriverConnection& c, uint32_t code, const void* data, size_t bytes,
                         void* reply = nullptr, size_t replyBytes = 0) {
        return devicetest::dispatchCode(c, code, data, bytes, reply, replyBytes);
    }
    // The next output block is due in the past: its completion comes back
    // late and the kernel tells every client the stream broke.
    void breakStream() {
        ZrIsocStreaming& iso = harness->device()->getIsocStreaming();
        uint32_t now = 0;
        ASSERT_TRUE(iso.getCurrentFrame(now));
        iso.outputRing().mNextFrame.store(now - 10);
        harness->run(60000);
        ASSERT_FALSE(harness->device()->isStreamingStarted());
    }

    hx::test::TempRoot root;
    std::unique_ptr<hx::harness::ClientHarness> harness;
    Recorder client;
    std::unique_ptr<OSXDeviceManager> manager;
    ZrOSXDevice* device = nullptr;
    Recorder secondClient;
    std::unique_ptr<OSXDeviceManager> second;
};

struct CycleCounter {
    std::atomic<uint64_t> calls{0};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* data) {
        ++static_cast<CycleCounter*>(data)->calls;
        return 0;
    }
};

// What the device does on a state change, in the order it does it: its
// requests as they reach the platform's IOConnect calls on its own
// connection ("req 33", "req 35:51" for dispatch code 51) with their payload
// and the platform clock's time, and its property-change notices ("dev QvFC"
// on the device, "in diff" / "out diff" on a direction, "in-stream pft " on
// a stream).
class Journal {
public:
    struct Entry {
        std::string what;
        std::vector<uint8_t> payload; // a request's record payload, its first bytes
        uint64_t nanos = 0;
    };
    static constexpr AudioObjectID kDevice = 40, kInStream = 41, kOutStream = 42;

    explicit Journal(io_connect_t connection) {
        hx::iokit::setConnectCallObserver([this, connection](const hx::iokit::ConnectCall& c) {
            if (c.connection != connection || c.selector != 0 ||
                c.structInputSize < sizeof(OSXDispatch))
                return;
            OSXDispatch rec;
            std::memcpy(&rec, c.structInput, sizeof rec);
            std::string what = "req " + std::to_string(rec.iReq);
            if (rec.iReq == 35) {
                uint32_t code = 0;
                std::memcpy(&code, rec.payload, sizeof code);
                what += ":" + std::to_string(code);
            }
            add(what, std::vector<uint8_t>(rec.payload, rec.payload + 16));
        });
        hx::coreaudio::setPropertyChangeHook([this](const hx::coreaudio::PropertyChange& c) {
            using Call = hx::coreaudio::PropertyChange::Call;
            if (c.call == Call::Object) {
                for (const auto& a : c.addresses)
                    add(objectName(c.object) + " " + selectorText(a.mSelector));
            } else if (c.call == Call::Device) {
                add(std::string(c.isInput ? "in " : "out ") + selectorText(c.selector));
            } else {
                add(objectName(c.stream) + " " + selectorText(c.selector));
            }
            return OSStatus(0);
        });
    }
    ~Journal() {
        hx::iokit::setConnectCallObserver({});
        hx::coreaudio::setPropertyChangeHook({});
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> g(mLock);
        return mEntries;
    }
    std::vector<std::string> whats() const {
        std::vector<std::string> w;
        for (const Entry& e : entries())
            w.push_back(e.what);
        return w;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> g(mLock);
        return mEntries.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(mLock);
        mEntries.clear();
    }

private:
    static std::string selectorText(uint32_t s) {
        return {char(s >> 24), char(s >> 16), char(s >> 8), char(s)};
    }
    static std::string objectName(AudioObjectID id) {
        switch (id) {
        case kDevice:
            return "dev";
        case kInStream:
            return "in-stream";
        case kOutStream:
            return "out-stream";
        default:
            return "object " + std::to_string(id);
        }
    }
    void add(std::string what, std::vector<uint8_t> payload = {}) {
        std::lock_guard<std::mutex> g(mLock);
        mEntries.push_back({std::move(what), std::move(payload), hx::clock::nowNanos()});
    }

    mutable std::mutex mLock;
    std::vector<Entry> mEntries;
};

inline uint16_t half(const std::vector<uint8_t>& payload, std::size_t offset) {
    return uint16_t(payload.at(offset) | payload.at(offset + 1) << 8);
}

// The device as the HAL plug-in publishes it (device 40, streams 41 and
// 42), so its notices are recorded; another client of the kernel service
// sends what the device follows.
class StateChangeTable : public StateChangeStack {
protected:
    // The harness's client streams at the rate the device object opens
    // the device with.
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.rate = 44100;
        return o;
    }
    void SetUp() override {
        StateChangeStack::SetUp();
        if (HasFatalFailure()) return;
        other = otherClient();
        ASSERT_TRUE(other);
        publish();
    }
    void TearDown() override {
        hx::sys::clearFakeProcesses();
        journal.reset();
        if (device) device->setPlugIn(nullptr);
        other.reset();
        StateChangeStack::TearDown();
    }
    void publish() {
        static int plugInStandIn;
        device->setPlugIn(&plugInStandIn);
        device->setAudioIDs(Journal::kDevice, Journal::kInStream, Journal::kOutStream);
        journal = std::make_unique<Journal>(device->connection());
    }
    // The device object made anew, as a process of this name makes it.
    void reopenAs(const std::string& processName) {
        journal.reset();
        device->setPlugIn(nullptr);
        manager.reset();
        hx::sys::setOwnProcessName(processName);
        manager = std::make_unique<OSXDeviceManager>(nullptr, &client, false);
        ASSERT_TRUE(runUntil([&] { return manager->getCountDevices() == 1; }));
        device = manager->getDevice(0);
        ASSERT_TRUE(device && device->isDeviceOpen());
        settle();
        publish();
    }
    // Runs the run loop until the journal holds n entries, then a little
    // longer, so that an entry too many shows.
    bool journalReaches(std::size_t n) {
        const bool reached = runUntil([&] { return journal->size() >= n; });
        settle();
        return reached;
    }
    // The settings store the device writes, as another reader sees it.
    static std::unique_ptr<OSXAsioRegistry> registry() {
        CFStringRef root =
            CFStringCreateWithCString(nullptr, ZrOSXDevice::getIDRoot(), kCFStringEncodingUTF8);
        auto r = std::make_unique<OSXAsioRegistry>(root);
        CFRelease(root);
        return r;
    }
    // Another client's request with its payload bytes.
    bool otherRequest(uint32_t req, const std::vector<uint8_t>& bytes) {
        DriverConnection::RecordGuard g(*other);
        std::memset(g.record().payload, 0, sizeof g.record().payload);
        std::copy(bytes.begin(), bytes.end(), g.record().payload);
        return other->callDriver(req);
    }
    bool otherDispatch(uint32_t code, const std::vector<uint8_t>& data, void* reply = nullptr,
                       size_t replyBytes = 0) {
        return dispatch(*other, code, data.data(), data.size(), reply, replyBytes);
    }
    // Another client asks for these settings (request 6).
    void configureFromAnotherClient(const QnChannelSettings& s) {
        DriverConnection::RecordGuard g(*other);
        const uint32_t words[6] = {s.Frequency,   s.InChannels,    s.InResolution,
                                   s.OutChannels, s.OutResolution, 0};
        std::memset(g.record().payload, 0, sizeof g.record().payload);
        std::memcpy(g.record().payload, words, sizeof words);
        ASSERT_TRUE(other->callDriver(6));
    }

    std::unique_ptr<DriverConnection> other;
    std::unique_ptr<Journal> journal;
};

// The shell commands the device runs, recorded while this lives.
struct ShellCommands {
    ShellCommands() {
        hx::sys::setSystemHook([this](const std::string& c) {
            commands.push_back(c);
            return 0;
        });
    }
    ~ShellCommands() { hx::sys::setSystemHook({}); }
    ShellCommands(const ShellCommands&) = delete;
    ShellCommands& operator=(const ShellCommands&) = delete;
    std::vector<std::string> commands;
};

inline std::vector<uint8_t> wordBytes(uint32_t w) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &w, 4);
    return b;
}

} // namespace statechangestack
