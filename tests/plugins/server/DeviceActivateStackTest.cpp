// Activation of the audio server device on the machine (bus, HX-5100 model
// in loopback, the kernel driver and its audio-server client, the user-side
// IOKit calls in process), the settings in the server host's storage: the
// first configurer restores the stored settings in their order while it
// holds the shared configuration counter, a device another connection
// configured is only initialised, a second activator meanwhile leaves the
// restore to the first and is initialised by the kernel's notice, and a
// counter held by another leaves the device uninitialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/ServiceClass.h"
#include "plugins/server/QnStoragePrefs.h"
#include "device/ZrOSXDevice.h"
#include "driver/clients/ZrUserClients.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "driver/engine/ZrDevice.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOLib.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/HX5100Model.h"
#include "plugins/server/CADispatchQueue.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "tests/plugins/server/PlugInTestAccess.h"
#include "tests/plugins/server/ServerDriverReference.h"

namespace {

constexpr int kStoredMode = 1, kStoredKnob = 9000;

// The requests the kernel's clients answered, in order, with what the
// kernel's driver area held when each was answered. A call can be held in
// the caller's thread after its answer until the test releases it.
class RequestLog {
public:
    struct Call {
        const void* client = nullptr;
        bool server = false; // the audio-server client, else the audio client
        UInt32 selector = 0;
        UInt32 code = 0;    // the request of a dispatch call (else 0)
        UInt32 control = 0; // request 35's control code
        UInt32 token = 0;   // the configuration counter
        UInt32 clockSource = 0;
        UInt32 rate = 0; // the channel settings' rate
        std::vector<uint8_t> payload;
    };

    explicit RequestLog(const DriverSM* area) : mArea(area) {
        hx::kern::setConnectionCallObserver(
            [this](IOUserClient* client, uint32_t selector, const void* in, size_t size, IOReturn) {
                heard(client, selector, in, size);
            });
    }
    ~RequestLog() { hx::kern::setConnectionCallObserver(nullptr); }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> g(mLock);
        return mCalls;
    }
    // The next request `code` of the client kind waits after its answer.
    void holdNext(bool server, UInt32 code) {
        std::lock_guard<std::mutex> g(mLock);
        mHold = {true, server, code};
    }
    void waitHeld() {
        hx::clock::Idle idle;
        std::unique_lock<std::mutex> g(mLock);
        mChanged.wait(g, [&] { return mHeldNow; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    void heard(IOUserClient* client, uint32_t selector, const void* in, size_t size) {
        const bool serverClient = OSDynamicCast(ASClientKorvexHX5100, client) != nullptr;
        const bool server = selector == 6 && serverClient;
        const bool audio = selector == 0 && OSDynamicCast(AudioUserClientKorvexHX5100, client);
        Call c;
        c.client = client;
        c.selector = selector;
        c.server = serverClient;
        if (server || audio) {
            if (size < 8) return;
            const auto* bytes = static_cast<const uint8_t*>(in);
            std::memcpy(&c.code, bytes, 4);
            c.payload.assign(bytes + 8, bytes + size);
        } else if (!serverClient) {
            return;
        }
        if (c.code == 35 && c.payload.size() >= 4) std::memcpy(&c.control, c.payload.data(), 4);
        const char* area = reinterpret_cast<const char*>(mArea);
        c.token = audiosm::load32(area + offsetof(DriverSM, mNewConfigPending));
        c.clockSource = audiosm::load32(area + offsetof(DriverSM, mAjExtData.mClockSource));
        c.rate = audiosm::load32(area + offsetof(DriverSM, mChannelSettings.Frequency));
        std::unique_lock<std::mutex> g(mLock);
        mCalls.push_back(c);
        if (!mHold.armed || mHold.server != server || mHold.code != c.code || !(server || audio))
            return;
        mHold.armed = false;
        mHeldNow = true;
        mChanged.notify_all();
        hx::clock::Idle idle;
        mChanged.wait(g, [&] { return mReleased; });
    }

    const DriverSM* mArea;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Call> mCalls;
    struct {
        bool armed = false;
        bool server = false;
        UInt32 code = 0;
    } mHold;
    bool mHeldNow = false, mReleased = false;
};

// The rate of the channel settings a request carries.
UInt32 readSettingsRate(const RequestLog::Call& c) {
    UInt32 rate = 0;
    if (c.payload.size() >= 4) std::memcpy(&rate, c.payload.data(), 4);
    return rate;
}

// "38", "35/58", "1" ...
std::string name(const RequestLog::Call& c) {
    return c.code == 35 ? "35/" + std::to_string(c.control) : std::to_string(c.code);
}

CFNumberRef number(SInt32 v) {
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

void putNumber(CFMutableDictionaryRef d, CFStringRef key, SInt32 v) {
    CFNumberRef n = number(v);
    CFDictionarySetValue(d, key, n);
    CFRelease(n);
}

CFMutableDictionaryRef newDictionary() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// A stored block of `size` bytes counting up from `first`.
std::vector<uint8_t> block(size_t size, uint8_t first) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

void forwardInterest(void* refCon, io_service_t, natural_t type, void* argument) {
    static_cast<QnASPlugInDevice*>(refCon)->PropertyNotificationHandler(type, argument);
}

enum class Before { Stored, ConfiguredElsewhere, CounterHeld };
enum class Second { None, ServerDevice, DeviceLayer };

class ActivateStack : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::sys::setOwnUid(501);
    }
    void TearDown() override {
        endRow();
        hx::sys::resetProcessOverrides();
    }

    // A fresh machine with an unconfigured HX-5100, a server host for the
    // storage, and the request log.
    void startRow() {
        harness = std::make_unique<hx::harness::ClientHarness>();
        ASSERT_TRUE(harness->boot()) << harness->lastError();
        hx::kern::waitQuiet();
        area = harness->device()->getDriverSM();
        ASSERT_EQ(area->mConfigured, 0u);
        // The host is loaded first: activation reads its storage, and a
        // change a device requests meanwhile reaches it. The devices here
        // are the test's own: the plug-in's discovery, which the driver's
        // Initialize starts, makes none of its own for the service (the
        // kernel refuses its power-state interest, so discovery drops it).
        host = std::make_unique<hx::coreaudio::ServerHost>();
        hx::iokit::failNextPowerStateInterest(kIOReturnNoResources);
        ASSERT_EQ(host->loadDriver(hx::test::serverDriverReference()), 0);
        QnASPlugInPlugIn::GetInstance()->_StopDeviceListNotifications();
        hx::iokit::failNextPowerStateInterest(0); // unused when no service was there
        log = std::make_unique<RequestLog>(area);
    }
    void endRow() {
        for (QnASPlugInDevice* d : devices) {
            if (d->IsActive()) d->Deactivate();
            QnASPlugInObjectMap::UnmapObject(d->GetObjectID(), d);
        }
        devices.clear();
        if (note) IOObjectRelease(note);
        note = 0;
        if (port) IONotificationPortDestroy(port);
        port = nullptr;
        if (host) host->shutdown();
        QnASPlugInPlugIn::sHost = nullptr;
        host.reset();
        log.reset();
        harness.reset();
    }

    // A server device on the kernel's service, mapped as discovery maps it.
    QnASPlugInDevice* makeDevice() {
        io_iterator_t it = 0;
        EXPECT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it),
                  KERN_SUCCESS);
        const io_service_t service = IOIteratorNext(it);
        IOObjectRelease(it);
        const AudioObjectID id = QnASPlugInObjectMap::GetNextObjectID();
        auto* d = new QnASPlugInDevice(id, service);
        QnASPlugInObjectMap::MapObject(id, d);
        devices.push_back(d);
        IOObjectRelease(service);
        return d;
    }
    // The kernel's messages to its clients reach the device's handler on the
    // plug-in's queue, as discovery registers them.
    void hearKernel(QnASPlugInDevice* d) {
        port = IONotificationPortCreate(kIOMasterPortDefault);
        IONotificationPortSetDispatchQueue(
            port, QnASPlugInPlugIn::GetInstance()->GetDispatchQueue().GetDispatchQueue());
        io_iterator_t it = 0;
        ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it),
                  KERN_SUCCESS);
        const io_service_t service = IOIteratorNext(it);
        IOObjectRelease(it);
        ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest,
                                                   &forwardInterest, d, &note),
                  KERN_SUCCESS);
        IOObjectRelease(service);
    }
    // The devices are listed and the host told, as discovery does.
    void listDevices() {
        for (QnASPlugInDevice* d : devices)
            QnASPlugInPlugInTestAccess::listDevice(d->GetObjectID());
        const AudioObjectPropertyAddress list[2] = {
            {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMaster},
            {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMaster},
        };
        const AudioServerPlugInHostRef h = host->hostInterface();
        h->PropertiesChanged(h, kAudioObjectPlugInObject, 2, list);
        settle();
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            hx::kern::waitQuiet();
            hx::dispatch::drain(
                QnASPlugInPlugIn::GetInstance()->GetDispatchQueue().GetDispatchQueue());
            hx::dispatch::drain(CADispatchQueue::GetGlobalSerialQueue().GetDispatchQueue());
        }
        host->settle();
    }
    // Lets virtual time pass in small steps until done() holds.
    template <class Pred> bool settleUntil(Pred done) {
        for (int i = 0; i < 300 && !done(); ++i) {
            settle();
            if (!done()) harness->idle(10000);
        }
        settle();
        return done();
    }

    // The stored settings: the rate, a clock source no device has, the mixer
    // mode and knob, and both blocks.
    void storeSettings() {
        CFMutableDictionaryRef settings = newDictionary();
        CFMutableDictionaryRef channels = newDictionary();
        putNumber(channels, CFSTR("Frequency"), 48000);
        CFDictionarySetValue(settings, CFSTR("ChannelSettings"), channels);
        CFRelease(channels);
        CFMutableDictionaryRef ext = newDictionary();
        putNumber(ext, CFSTR("ClockSource"), 3);
        CFDictionarySetValue(settings, CFSTR("AjExtData"), ext);
        CFRelease(ext);
        putNumber(settings, CFSTR("MixerMode"), kStoredMode);
        putNumber(settings, CFSTR("MixerKnob"), kStoredKnob);
        for (auto [key, bytes] : {std::pair{CFSTR("ReverbBuffers"), &reverb},
                                  std::pair{CFSTR("MixerBuffer"), &mixer}}) {
            CFDataRef data = CFDataCreate(nullptr, bytes->data(), CFIndex(bytes->size()));
            CFDictionarySetValue(settings, key, data);
            CFRelease(data);
        }
        ASSERT_EQ(QnASPlugInPlugIn::WriteToStorage(CFSTR("com.korvex.hx5100"), settings), 0);
        CFRelease(settings);
    }

    // Restores the model saw: each one ends with the mixer values, which the
    // kernel hands the device as one vendor request.
    int restoresSeen() {
        constexpr uint8_t kVendorOut = 0x40, kMixerValuesRequest = 0x54;
        int n = 0;
        for (const auto& t : harness->model()->trace())
            n += t.setup.bmRequestType == kVendorOut && t.setup.bRequest == kMixerValuesRequest;
        return n;
    }
    UInt32 token() {
        return audiosm::load32(reinterpret_cast<const char*>(area) +
                               offsetof(DriverSM, mNewConfigPending));
    }

    // The restore's requests, in order, and what the kernel held for each.
    void expectTheRestoreOrder() {
        // The restorer's connection: the one whose mixer mode came first.
        const auto calls = log->calls();
        const auto opening = std::find_if(calls.begin(), calls.end(),
                                          [](const auto& c) { return c.server && c.code == 38; });
        ASSERT_NE(opening, calls.end());
        std::vector<RequestLog::Call> restore;
        for (const auto& c : calls)
            if (c.client == opening->client && c.selector == 6 && c.token == 1)
                restore.push_back(c);
        std::vector<std::string> names;
        for (const auto& c : restore)
            names.push_back(name(c));
        ASSERT_EQ(names, (std::vector<std::string>{"38", "35/58", "35/61", "1", "40"}));
        for (const auto& c : restore) {
            SCOPED_TRACE(name(c));
            EXPECT_EQ(c.clockSource, 0u); // the stored 3 is none of the device's
        }
        const auto& mode = restore[0].payload;
        EXPECT_EQ(mode[0], 1u);
        EXPECT_EQ(mode[1], kStoredMode);
        EXPECT_EQ(mode[2] | mode[3] << 8, kStoredKnob);
        EXPECT_TRUE(std::equal(reverb.begin(), reverb.end(), restore[1].payload.begin() + 4));
        EXPECT_TRUE(std::equal(mixer.begin(), mixer.end(), restore[2].payload.begin() + 4));
        EXPECT_EQ(restore[3].rate, 48000u); // the stored rate, not the default 44100
        const auto& values = restore[4].payload;
        EXPECT_EQ(values[0] | values[1] << 8, 12); // the default bitmap, mixer bit clear
        EXPECT_EQ(values[2] | values[3] << 8, kStoredKnob);
    }

    hx::test::TempRoot root;
    std::unique_ptr<hx::harness::ClientHarness> harness;
    std::unique_ptr<hx::coreaudio::ServerHost> host;
    std::unique_ptr<RequestLog> log;
    DriverSM* area = nullptr;
    std::vector<QnASPlugInDevice*> devices;
    IONotificationPortRef port = nullptr;
    io_object_t note = 0;
    const std::vector<uint8_t> reverb = block(QnStoragePrefs::kReverbBuffersSize, 0x10);
    const std::vector<uint8_t> mixer = block(QnStoragePrefs::kMixerBufferSize, 0x80);
};

TEST_F(ActivateStack, BeforeActivation) {
    struct Latencies {
        UInt32 outLatency, inLatency, inSafety, outSafety;
    };
    struct Row {
        const char* name;
        Before before;
        Second second; // an activator while the first one restores
        bool restored; // by the server device
        bool initialised;
        std::optional<Latencies> latencies;
    } const rows[] = {
        {"unconfigured, settings stored", Before::Stored, Second::None, true, true, {}},
        {"configured at 48 kHz by another connection", Before::ConfiguredElsewhere, Second::None,
         false, true, Latencies{629, 192, 209, 48}},
        {"two server devices", Before::Stored, Second::ServerDevice, true, true, {}},
        {"a device-layer object restoring, then the server device",
         Before::Stored,
         Second::DeviceLayer,
         false,
         true,
         {}},
        {"counter held by another", Before::CounterHeld, Second::None, false, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        startRow();
        if (HasFatalFailure()) return;
        storeSettings();
        // The kernel's clock source before: the restore replaces it.
        area->mAjExtData.mClockSource = 1;
        if (row.before == Before::ConfiguredElsewhere) {
            ASSERT_TRUE(harness->openClient() && harness->configure()) << harness->lastError();
        }
        if (row.before == Before::CounterHeld) area->mNewConfigPending = 1;
        ASSERT_EQ(token(), row.before == Before::CounterHeld ? 1u : 0u);

        QnASPlugInDevice* first = makeDevice();
        QnASPlugInDevice* later = nullptr;
        if (row.second == Second::ServerDevice) {
            // The second activates while the first holds the counter, the
            // device configured by its request 1 and the mixer values still
            // to come. (Two server devices of one service share the host's
            // storage in this process, which the second's state-change
            // handling rewrites: it is started once the stored settings
            // were read.)
            later = makeDevice();
            log->holdNext(true, 1);
            hx::clock::Reservation seat;
            std::thread restorer([&, seat = std::move(seat)]() mutable {
                hx::clock::Participant me(std::move(seat));
                first->Activate();
            });
            log->waitHeld();
            EXPECT_EQ(token(), 1u);
            EXPECT_NE(area->mConfigured, 0u);
            later->Activate();
            EXPECT_TRUE(later->IsActive());
            EXPECT_TRUE(later->isInitialised());
            log->release();
            {
                hx::clock::Idle idle;
                restorer.join();
            }
        } else if (row.second == Second::DeviceLayer) {
            // The device layer's object restores; the server device activates
            // while it holds the counter.
            hearKernel(first);
            io_iterator_t it = 0;
            ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it),
                      KERN_SUCCESS);
            const io_service_t service = IOIteratorNext(it);
            IOObjectRelease(it);
            auto* layer = new ZrOSXDevice(nullptr, nullptr, service, nullptr);
            layer->incReferences();
            log->holdNext(false, 38);
            bool opened = false;
            hx::clock::Reservation seat;
            std::thread restorer([&, seat = std::move(seat)]() mutable {
                hx::clock::Participant me(std::move(seat));
                opened = layer->init();
            });
            log->waitHeld();
            EXPECT_EQ(token(), 1u);
            first->Activate();
            EXPECT_FALSE(first->isInitialised());
            log->release();
            {
                hx::clock::Idle idle;
                restorer.join();
            }
            EXPECT_TRUE(opened);
            layer->closeDevice();
            layer->decReferences();
            IOObjectRelease(service);
        } else {
            first->Activate();
        }
        EXPECT_TRUE(first->IsActive());
        listDevices();
        if (row.initialised) {
            EXPECT_TRUE(settleUntil([&] {
                return std::all_of(devices.begin(), devices.end(),
                                   [](QnASPlugInDevice* d) { return d->isInitialised(); });
            }));
        }
        for (QnASPlugInDevice* d : devices)
            EXPECT_EQ(d->isInitialised(), row.initialised);

        size_t serverRestores = 0;
        for (const auto& c : log->calls())
            serverRestores +=
                c.server && c.selector == 6 && (c.code == 38 || c.code == 40 || c.code == 1);
        if (row.restored) {
            expectTheRestoreOrder();
            EXPECT_EQ(serverRestores, 3u); // one 38, one 1, one 40
        } else {
            EXPECT_EQ(serverRestores, 0u);
        }
        EXPECT_EQ(restoresSeen(), row.before == Before::Stored ? 1 : 0);
        EXPECT_EQ(token(), row.before == Before::CounterHeld ? 1u : 0u);
        if (row.initialised) {
            EXPECT_NE(area->mConfigured, 0u);
        }
        if (row.restored || row.before == Before::ConfiguredElsewhere) {
            EXPECT_EQ(area->mChannelSettings.Frequency, 48000u);
        }
        if (row.latencies) {
            const auto info = host->device(first->GetObjectID());
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->latency[1], row.latencies->outLatency);
            EXPECT_EQ(info->latency[0], row.latencies->inLatency);
            EXPECT_EQ(info->safetyOffset[0], row.latencies->inSafety);
            EXPECT_EQ(info->safetyOffset[1], row.latencies->outSafety);
        }
        if (!row.initialised) {
            // A change through the host finds the device not initialised.
            hx::log::Capture text;
            ConfigChangeInfo info{};
            first->requestConfigChange(kQnConfigWakeUp, info);
            settle();
            EXPECT_NE(text.text().find("Not initialized yet\n"), std::string::npos);
            EXPECT_EQ(text.text().find("PerformConfigChange received"), std::string::npos);
            area->mNewConfigPending = 0;
        }
        endRow();
    }
}

// The device configured at 48 kHz by another connection, active and listed,
// the host's client streaming through it.
class ChangesStack : public ActivateStack {
protected:
    void SetUp() override {
        ActivateStack::SetUp();
        startRow();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(harness->openClient() && harness->configure()) << harness->lastError();
        device = makeDevice();
        device->Activate();
        ASSERT_TRUE(device->isInitialised());
        listDevices();
        ASSERT_TRUE(host->device(device->GetObjectID()).has_value());
    }
    void stream() {
        const AudioObjectID id = device->GetObjectID();
        ASSERT_EQ(host->addClient(id, 4242, nullptr, &client), 0);
        ASSERT_EQ(host->startIO(id, client), 0);
        harness->idle(50000);
        ASSERT_GT(host->statistics().cycles, 0u);
    }
    void endStream() {
        EXPECT_EQ(host->stopIO(device->GetObjectID(), client), 0);
        host->removeClient(device->GetObjectID(), client);
    }
    std::vector<RequestLog::Call> serverCalls(size_t from) {
        const auto all = log->calls();
        std::vector<RequestLog::Call> out;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].server) out.push_back(all[i]);
        return out;
    }
    UInt32 channels(UInt8 interfaceNumber) {
        const APIConfigInfo& c = device->deviceInfo().mConfigurations[0];
        for (unsigned i = 0; i < c.mNumInterfaces && i < 16; ++i)
            if (c.mInterfaces[i].mInterfaceNumber == interfaceNumber)
                return c.mInterfaces[i].mAlternates[0].mStreaming.mChannels;
        return 0;
    }

    QnASPlugInDevice* device = nullptr;
    UInt32 client = 0;
};

// A rate change while the host streams at 48 kHz: the host stops the IO,
// the device sets a rate it offers (request 6, the kernel reconfigured) and
// nothing for one it does not, and the IO starts again either way.
TEST_F(ChangesStack, ARateChangeWhileStreamingSetsOnlyAnOfferedRate) {
    struct Row {
        UInt64 rate;
        size_t settingsRequests; // request 6
        UInt32 kernelRate;
    } const rows[] = {{44101, 0, 48000}, {44100, 1, 44100}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        stream();
        if (HasFatalFailure()) return;
        const size_t from = log->calls().size();
        const size_t performed = host->configurationChanges().size();
        ConfigChangeInfo info{};
        info.v.rate = row.rate;
        device->requestConfigChange(kQnConfigChangeSampleRate, info);
        settle();
        const auto changes = host->configurationChanges();
        ASSERT_EQ(changes.size(), performed + 1);
        EXPECT_EQ(changes.back().action, UInt64(kQnConfigChangeSampleRate));
        EXPECT_TRUE(changes.back().performed);
        // Stopped (selector 3), the settings sent where the rate is offered
        // (request 6), started again (selector 2).
        std::vector<std::string> order;
        for (const auto& c : serverCalls(from))
            if (c.selector == 2 || c.selector == 3)
                order.push_back("selector " + std::to_string(c.selector));
            else if (c.selector == 6 && c.code == 6)
                order.push_back("request 6 at " + std::to_string(readSettingsRate(c)));
        std::vector<std::string> expected = {"selector 3"};
        if (row.settingsRequests) expected.push_back("request 6 at " + std::to_string(row.rate));
        expected.push_back("selector 2");
        EXPECT_EQ(order, expected);
        EXPECT_EQ(area->mChannelSettings.Frequency, row.kernelRate);
        const UInt64 cycles = host->statistics().cycles;
        harness->idle(50000);
        EXPECT_GT(host->statistics().cycles, cycles); // the IO runs again
        endStream();
    }
    // Written as the nominal rate, a rate outside the offered ranges is
    // refused before anything is requested.
    const size_t requested = host->configurationChanges().size();
    const Float64 odd = 44101;
    const AudioObjectPropertyAddress nsrt{hx::coreaudio::fourCC("nsrt"),
                                          kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMaster};
    EXPECT_EQ(host->setPropertyData(device->GetObjectID(), 0, nsrt, 0, nullptr, sizeof odd, &odd),
              kAudioHardwareIllegalOperationError);
    settle();
    EXPECT_EQ(host->configurationChanges().size(), requested);
}

// Another connection turns the hardware mixer on (request 38, mode 1); the
// new-configuration change asks the kernel (request 33) and the device
// reports mixer mode 2 with four channels each way.
TEST_F(ChangesStack, ANewConfigurationAfterAnotherConnectionsMixerModeTakesTheKernelsMode) {
    const AudioObjectPropertyAddress qnmm{hx::coreaudio::fourCC("QnMM"),
                                          kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMaster};
    auto mixerMode = [&] {
        CFTypeRef value = nullptr;
        UInt32 size = 0;
        EXPECT_EQ(host->getPropertyData(device->GetObjectID(), 0, qnmm, 0, nullptr, sizeof value,
                                        &size, &value),
                  0);
        SInt32 mode = -1;
        if (value) {
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &mode);
            CFRelease(value);
        }
        return mode;
    };
    EXPECT_EQ(mixerMode(), 0);
    EXPECT_EQ(channels(1), 2u);
    EXPECT_EQ(channels(2), 2u);

    OSXDispatch rec{};
    rec.payload[0] = 1; // tell the other clients
    rec.payload[1] = 1; // mode 1
    ASSERT_EQ(hx::harness::callClient(harness->client().connection(), 38, &rec), kIOReturnSuccess);
    const size_t from = log->calls().size();
    ConfigChangeInfo info{};
    device->requestConfigChange(kQnConfigChangeNewConfig, info);
    settle();
    const auto changes = host->configurationChanges();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().action, UInt64(kQnConfigChangeNewConfig));
    EXPECT_TRUE(changes.back().performed);
    size_t userConfig = 0;
    for (const auto& c : serverCalls(from))
        userConfig += c.selector == 6 && c.code == 33;
    EXPECT_EQ(userConfig, 1u);
    EXPECT_EQ(mixerMode(), 2);
    EXPECT_EQ(channels(1), 4u);
    EXPECT_EQ(channels(2), 4u);
}

} // namespace
