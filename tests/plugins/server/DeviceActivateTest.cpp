// Activation against the scripted kernel service: a configured device is
// only initialised, a held configuration counter leaves the restore to its
// holder, the first configurer restores and gives the counter back, a live
// updater or a failing device-information request leaves it inactive. The
// description patch after the information transfer, the low-buffer
// firmware check and the Farlane restore run through the device's
// activation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/DeviceFamilies.h"
#include "abi/ProductIdentities.h"
#include "device/FWUpdaterDetection.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/kern/OSContainers.h"
#include "tests/plugins/server/ScriptedKernelService.h"

using hx::test::KernelScript;
using hx::test::ScriptedKernelService;
using hx::test::ScriptedReply;

namespace {

// Per-test fixture. It publishes a scripted kernel service and fills its driver area (area 1) as a
// device at 48 kHz with 2 input and 2 output channels at 24 bits. It lays out both rings (area 4
// for input, area 5 for output) and queues two device-information chunks. It then builds one
// device and maps it under a fresh object ID. The root and clock members are constructed before
// SetUp and destroyed after TearDown, so they span every step of the test.
class DeviceActivate : public ::testing::Test {
protected:
    void SetUp() override {
        // create_directories does nothing when the directory already exists, so repeated SetUp
        // calls need no check.
        std::filesystem::create_directories(hx::path::map("/tmp"));
        service = ScriptedKernelService::publish("SCRIPTED-UID");
        // Area 1 is read as the DriverSM the device shares with the kernel; tests write its fields
        // directly to play the kernel's or another client's part.
        area = reinterpret_cast<DriverSM*>(service->area(1));
        // Field order, as publishChannelSettings and the last tests show: Frequency, InChannels,
        // InResolution, OutChannels, OutResolution, Configuration.
        area->mChannelSettings = QnChannelSettings{48000, 2, 24, 2, 24, 0};
        std::strcpy(area->mModelName, "HX-5100");
        std::strcpy(area->mDeviceUID, "KERNEL-UID");
        // Both rings get the same layout arguments as the driver area's rate and channel counts;
        // the ring-size test lays them out again only when a ring is large enough for an AudioSM.
        reinterpret_cast<AudioSM*>(service->area(4))->_layout(2, 48000, 0);
        reinterpret_cast<AudioSM*>(service->area(5))->_layout(2, 48000, 0);
        // Two chunks of device information, the second short.
        service->script([](KernelScript& s) {
            // Each reply is status, payload, flag, count; a count of exactly 256 keeps the
            // information transfer going, and a shorter one ends it, so these two replies answer
            // two request-4 calls.
            s.queued[4].push_back({kIOReturnSuccess, std::vector<uint8_t>(256, 1), true, 256});
            s.queued[4].push_back({kIOReturnSuccess, std::vector<uint8_t>(148, 2), true, 148});
        });
        // Finds the published service by its class name and takes the first matching registry
        // entry for the device.
        QnASPlugInIOKitIterator it(IOServiceMatching("ScriptedKernelService"));
        io_object_t entry = it.Next();
        id = QnASPlugInObjectMap::GetNextObjectID();
        // The device is built from the registry entry; the entry is released right after, before
        // any activation.
        device = new QnASPlugInDevice(id, entry);
        IOObjectRelease(entry);
        // As discovery does: the map owns the device under its own ID.
        QnASPlugInObjectMap::MapObject(id, device);
    }
    void TearDown() override {
        // Unmapping comes before unpublishing, the reverse of SetUp's order, so the device leaves
        // the map while its service still exists.
        QnASPlugInObjectMap::UnmapObject(id, device); // retired on the global queue
        ScriptedKernelService::unpublish(service);
    }
    // Counts how often a request number appears in the service's recorded calls; the record
    // accumulates from SetUp on, so looping tests call clearCalls before counting per case.
    size_t count(uint32_t req) {
        const auto r = service->requests();
        return size_t(std::count(r.begin(), r.end(), req));
    }
    // Reads the configuration counter with the shared area's atomic load; tests compare it after
    // activation to see whether the restorer gave back its own count.
    uint32_t token() { return audiosm::load32(&area->mNewConfigPending); }

    hx::test::TempRoot root;
    hx::clock::VirtualClock clock;
    ScriptedKernelService* service = nullptr;
    DriverSM* area = nullptr;
    QnASPlugInDevice* device = nullptr;
    AudioObjectID id = 0;
};

} // namespace

// Marks the area configured before activation, so the test expects only initialisation: no request
// 38, 1 or 40. There are two information requests because the first 256-byte chunk continues the
// transfer and the 148-byte one ends it. The UID is the area's UID with "_CA" appended, and the
// product name is taken from mModelName.
TEST_F(DeviceActivate, AConfiguredDeviceIsOnlyInitialised) {
    audiosm::store32(&area->mConfigured, 1);
    device->Activate();
    EXPECT_TRUE(device->isInitialised());
    EXPECT_TRUE(device->IsActive());
    // The sum is zero only if none of the three restore requests was sent.
    EXPECT_EQ(count(38) + count(1) + count(40), 0u); // no restore
    EXPECT_EQ(count(4), 2u);
    EXPECT_EQ(device->coreAudioUID(), "KERNEL-UID_CA");
    EXPECT_EQ(device->productName(), "HX-5100");
    // Selectors 0 and 7 are each expected exactly once during one activation.
    EXPECT_EQ(service->countSelector(0), 1u);
    EXPECT_EQ(service->countSelector(7), 1u);
    // The sub-objects answer through the map while active.
    QnASPlugInObject* stream = QnASPlugInObjectMap::CopyObjectByObjectID(device->streamID(true));
    // While active, the stream ID resolves to the device object itself rather than to a separate
    // object.
    EXPECT_EQ(stream, device);
    // CopyObjectByObjectID hands back a counted reference, so every successful lookup is paired
    // with ReleaseObject.
    if (stream) QnASPlugInObjectMap::ReleaseObject(stream);
    device->Deactivate();
    EXPECT_FALSE(device->IsActive());
    EXPECT_FALSE(device->isOpen());
    // After Deactivate the stream ID no longer resolves, so the lookup yields nullptr and nothing
    // needs releasing.
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(device->streamID(true)), nullptr);
}

// A counter already at 1 means another client holds the configuration. This device must neither
// send request 1 nor touch the counter, and it stays uninitialised. A later wake-up configuration
// change then only logs that it is not initialised.
TEST_F(DeviceActivate, AHeldCounterLeavesTheRestoreToItsHolder) {
    audiosm::store32(&area->mNewConfigPending, 1);
    device->Activate();
    EXPECT_FALSE(device->isInitialised());
    EXPECT_EQ(count(1), 0u);
    EXPECT_EQ(token(), 1u);
    // The capture collects log text written from here on; the expected line includes its trailing
    // newline.
    hx::log::Capture log;
    device->PerformConfigChange(kQnConfigWakeUp, nullptr);
    EXPECT_NE(log.text().find("Not initialized yet\n"), std::string::npos);
    device->Deactivate();
}

// With the counter free, the device takes it, sends request 1 exactly once and returns the counter
// to 0 by the end of Activate.
TEST_F(DeviceActivate, TheFirstConfigurerRestoresAndGivesTheCounterBack) {
    device->Activate();
    EXPECT_EQ(token(), 0u);
    EXPECT_EQ(count(1), 1u); // configured from the stored (default) settings
    EXPECT_TRUE(device->isInitialised());
    device->Deactivate();
}

TEST_F(DeviceActivate, TheRestorerGivesTheCounterBackAroundOtherClients) {
    // While the restore runs, the kernel may clear the counter (it prepares a
    // configuration), or a client counting the plain way may pass through
    // it (up, then down again some time later). The restorer gives back only
    // its own count.
    struct Case {
        const char* name;
        // Written into the counter when request 1 arrives; -1 keeps the hook from doing anything.
        int setAtConfigure;     // the counter at request 1, -1: untouched
        // Virtual-clock delay before the other client's decrement; 5000000 ns is 5 ms.
        uint64_t undoneAfterNs; // the passing count undone; 0: never
        // Counter value expected once Activate returns.
        uint32_t after;
    } const cases[] = {
        {"untouched: given back", -1, 0, 0},
        {"cleared by the kernel: stays 0", 0, 0, 0},
        {"another client passing through: given back once it is undone", 2, 5000000, 0},
        {"a count that stays above 1: left to its owner", 2, 0, 2},
    };
    // Worked case three: the restorer holds 1, the hook raises the counter to 2 at request 1, and
    // the other client drops it to 1 after 5 ms. The restorer then gives back its own count,
    // leaving 0. In case four nobody drops the extra count, and the expected value stays 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts unconfigured with a free counter, whatever the previous case's
        // activation left behind.
        audiosm::store32(&area->mConfigured, 0);
        audiosm::store32(&area->mNewConfigPending, 0);
        std::atomic<bool> passing{false};
        service->script([&](KernelScript& s) {
            // A single short chunk ends the information transfer after one request 4.
            s.queued[4].push_back({kIOReturnSuccess, std::vector<uint8_t>(148, 2), true, 148});
            // The hook runs for each kernel call with the call, its reply and the driver area's
            // bytes; it captures c and passing by reference, so it must be removed before they go
            // out of scope.
            s.onRequest = [&](const hx::test::KernelCall& call, ScriptedReply&, uint8_t* a) {
                if (call.request != 1 || c.setAtConfigure < 0) return;
                auto* driverArea = reinterpret_cast<DriverSM*>(a);
                audiosm::store32(&driverArea->mNewConfigPending, uint32_t(c.setAtConfigure));
                // Set only after the counter was written, so the other thread never acts before
                // the hook has changed the counter.
                passing = true;
            };
        });
        // The other client undoes its count this long after it made it.
        std::atomic<bool> stop{false};
        hx::clock::Reservation seat;
        // The clock reservation is made on this thread and moved into the other thread, which
        // joins the virtual clock with it as a Participant.
        std::thread other([&, seat = std::move(seat)]() mutable {
            hx::clock::Participant me(std::move(seat));
            // Polls in 1 ms clock steps until the hook has fired or Activate has returned.
            while (!stop && !passing)
                hx::clock::sleepFor(1000000);
            // When activation ended without the hook firing, or the case never undoes its count,
            // the thread leaves the counter alone.
            if (!passing || !c.undoneAfterNs) return;
            hx::clock::sleepFor(c.undoneAfterNs);
            // The decrement is a separate load and store on the shared counter, as another
            // process's plain count would be.
            audiosm::store32(&area->mNewConfigPending,
                             audiosm::load32(&area->mNewConfigPending) - 1);
        });
        device->Activate();
        // Lets the other thread leave its loop in the untouched case, where passing never becomes
        // true.
        stop = true;
        {
            // The join happens inside an hx::clock::Idle scope that ends before the checks.
            hx::clock::Idle idle;
            other.join();
        }
        // Clears the hook before this iteration's c and passing are destroyed, since the hook
        // refers to both.
        service->script([](KernelScript& s) { s.onRequest = nullptr; });
        EXPECT_TRUE(device->isInitialised());
        EXPECT_EQ(token(), c.after);
        device->Deactivate();
    }
}

// Each case stores settings through a fresh host and then plants another client's values in the
// area. After a restore, the test expects the area's extension record to be replaced only when
// "AjExtData" was stored.
TEST_F(DeviceActivate, TheStoredExtensionRecordReplacesTheAreasOnlyWhenStored) {
    // The first configurer's restore: a stored "AjExtData" resets the
    // area's record to its defaults and takes the stored values (a choice
    // no device has falls back to 0); without one the area's record stays.
    struct Case {
        const char* name;
        bool stored;
        SInt32 clockSource, usb1Mode;
        // Worked cases: nothing stored keeps 2, 1, 7. A stored clock source of 3 reads back as 0
        // and resets the other fields to 0. A stored 2 and 1 are kept, while the routing entry is
        // reset to 0.
        UInt32 wantClock, wantUSB1, wantRoutingIn0;
    } const cases[] = {
        {"nothing stored: the area's record kept", false, 0, 0, 2, 1, 7},
        {"clock source 3: none of the device's", true, 3, 0, 0, 0, 0},
        {"clock source 2, USB1 mode 1", true, 2, 1, 2, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Storage calls go through the plug-in's static host, so each case installs its own host
        // and clears and shuts it down at the end.
        hx::coreaudio::ServerHost host;
        QnASPlugInPlugIn::sHost = host.hostInterface();
        CFMutableDictionaryRef settings = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (c.stored) {
            CFMutableDictionaryRef ext = CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            // Both numbers are built in one loop; the dictionary's CF-type callbacks retain each
            // value, so releasing the local reference keeps the counts balanced.
            for (auto [key, value] : {std::pair{CFSTR("ClockSource"), c.clockSource},
                                      std::pair{CFSTR("USB1Mode"), c.usb1Mode}}) {
                CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
                CFDictionarySetValue(ext, key, n);
                CFRelease(n);
            }
            CFDictionarySetValue(settings, CFSTR("AjExtData"), ext);
            CFRelease(ext);
        }
        // The assertion expects 0 from WriteToStorage for the "com.korvex.hx5100" key.
        ASSERT_EQ(QnASPlugInPlugIn::WriteToStorage(CFSTR("com.korvex.hx5100"), settings), 0);
        CFRelease(settings);
        // What another client left in the unconfigured device's area.
        area->mAjExtData.mClockSource = 2;
        area->mAjExtData.mUSB1Mode = 1;
        area->mAjExtData.mRoutingIn[0] = 7;
        // Unconfigured and with a free counter, so this device is the first configurer and runs
        // the restore.
        audiosm::store32(&area->mConfigured, 0);
        audiosm::store32(&area->mNewConfigPending, 0);
        service->script([](KernelScript& s) {
            s.queued[4].push_back({kIOReturnSuccess, std::vector<uint8_t>(148, 2), true, 148});
        });
        device->Activate();
        EXPECT_TRUE(device->isInitialised());
        EXPECT_EQ(area->mAjExtData.mClockSource, c.wantClock);
        EXPECT_EQ(area->mAjExtData.mUSB1Mode, c.wantUSB1);
        EXPECT_EQ(area->mAjExtData.mRoutingIn[0], c.wantRoutingIn0);
        device->Deactivate();
        QnASPlugInPlugIn::sHost = nullptr;
        host.shutdown();
    }
}

// Activation maps the driver area and both rings at exactly their sizes:
// an area offered with another size leaves the device closed and inactive.
TEST_F(DeviceActivate, ActivationMapsTheAreasAtTheirExactSizes) {
    struct Case {
        const char* name;
        vm_size_t driverArea, inputRing, outputRing;
        bool active;
    } const cases[] = {
        {"30,744 / 540,656 / 540,656", 30744, 540656, 540656, true},
        {"driver area one short", 30743, 540656, 540656, false},
        {"driver area a page more", 30744 + 4096, 540656, 540656, false},
        {"input ring one short", 30744, 540655, 540656, false},
        {"output ring a page more", 30744, 540656, 540656 + 4096, false},
    };
    // Pins the two size constants first, so a changed constant fails here instead of deep in the
    // case table.
    ASSERT_EQ(QnASPlugInDevice::kDriverAreaBytes, 30744u);
    ASSERT_EQ(QnASPlugInDevice::kRingBytes, 540656u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Offers all three areas at the case's sizes: 30744 bytes for the driver area and 540656
        // for each ring, or one byte or one 4096-byte page away from these.
        service->resizeArea(1, c.driverArea);
        service->resizeArea(4, c.inputRing);
        service->resizeArea(5, c.outputRing);
        // The area pointer is fetched again after resizing, so later writes do not go through the
        // pointer taken before the resize.
        area = reinterpret_cast<DriverSM*>(service->area(1));
        // Fields are written only when the area can hold a whole DriverSM; a smaller area would be
        // overrun.
        if (c.driverArea >= sizeof(DriverSM)) {
            area->mChannelSettings = QnChannelSettings{48000, 2, 24, 2, 24, 0};
            std::strcpy(area->mDeviceUID, "KERNEL-UID");
            audiosm::store32(&area->mConfigured, 1);
        }
        // The same size guard applies to each ring before it is laid out.
        if (c.inputRing >= sizeof(AudioSM))
            reinterpret_cast<AudioSM*>(service->area(4))->_layout(2, 48000, 0);
        if (c.outputRing >= sizeof(AudioSM))
            reinterpret_cast<AudioSM*>(service->area(5))->_layout(2, 48000, 0);
        service->script([](KernelScript& s) {
            // Replaces the queue with one empty chunk of count 0, which ends the information
            // transfer at once.
            s.queued[4].assign(1, {kIOReturnSuccess, {}, true, 0});
        });
        device->Activate();
        EXPECT_EQ(device->IsActive(), c.active);
        EXPECT_EQ(device->isOpen(), c.active);
        if (c.active) {
            EXPECT_EQ(device->coreAudioUID(), "KERNEL-UID_CA");
            // The sub-objects are the device's while active.
            QnASPlugInObject* stream =
                QnASPlugInObjectMap::CopyObjectByObjectID(device->streamID(false));
            EXPECT_EQ(stream, device);
            if (stream) QnASPlugInObjectMap::ReleaseObject(stream);
            device->Deactivate();
        }
        // Whether activation succeeded or was refused, no client connection may stay open.
        EXPECT_EQ(service->openClients(), 0u);
    }
}

// With this process named "Updater" and registered as a firmware updater, the test expects
// activation to log and stop before opening any kernel connection.
TEST_F(DeviceActivate, ALiveUpdaterStopsActivationBeforeAnyConnection) {
    hx::sys::setOwnProcessName(std::string("Updater"));
    // Registration must succeed, or the test would not be checking the updater path at all.
    ASSERT_TRUE(fwupdateRegister());
    hx::log::Capture log;
    device->Activate();
    EXPECT_NE(log.text().find("firmware updater is active - exit\n"), std::string::npos);
    EXPECT_EQ(service->openClients(), 0u);
    EXPECT_FALSE(device->IsActive());
    // The registration and the process-name override are process-wide, so both are undone before
    // the next test.
    fwupdateUnRegister();
    hx::sys::resetProcessOverrides();
}

// Every request 4 fails. The test expects the device closed, inactive and uninitialised, with no
// open client left behind.
TEST_F(DeviceActivate, AFailingDeviceInformationRequestClosesTheDevice) {
    service->script([](KernelScript& s) {
        // Drops SetUp's two chunks so the standing error reply answers the very first information
        // request.
        s.queued[4].clear();
        s.standing[4] = {kIOReturnError, {}, false, 0};
    });
    device->Activate();
    EXPECT_FALSE(device->isOpen());
    EXPECT_FALSE(device->IsActive());
    EXPECT_FALSE(device->isInitialised());
    EXPECT_EQ(service->openClients(), 0u);
}

// Only the first chunk's count decides here. A count of 0 or 257 ends the transfer after one
// request. A count of 256 asks again, and the second reply's count of 10 ends it after two.
TEST_F(DeviceActivate, ChunkCountsEndTheTransfer) {
    struct Case {
        const char* name;
        uint32_t first;
        size_t requests;
    } const cases[] = {{"0 bytes", 0, 1}, {"257 bytes", 257, 1}, {"256 then short", 256, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts only its own calls.
        service->clearCalls();
        service->script([&](KernelScript& s) {
            s.queued[4].clear();
            s.queued[4].push_back({kIOReturnSuccess, {}, true, c.first});
            s.queued[4].push_back({kIOReturnSuccess, {}, true, 10});
        });
        // Opens the connection directly and runs only the information transfer, without the rest
        // of Activate; each case closes it again.
        ASSERT_TRUE(device->_HW_Open());
        device->getApiDeviceInfo();
        EXPECT_EQ(count(4), c.requests);
        device->_HW_Close();
    }
}

// A transfer ended early by a chunk count of 0 or over 256 still has the
// description patched: a first-generation Farlane's first chunk carries its
// identity, the second ends the transfer, and the patch gives both blocks
// the product's two alternates.
TEST_F(DeviceActivate, AnEndingChunkLeavesTheDescriptionPatched) {
    // The record is about 99 KB (386 chunks of 256 plus 148 bytes), so it is built on the heap and
    // zeroed before the identity fields are set.
    auto farlane = std::make_unique<APIDeviceInfo>();
    std::memset(farlane.get(), 0, sizeof(APIDeviceInfo));
    farlane->mVendor = kSorvikVendorID;
    farlane->mProduct = 4;
    const auto* bytes = reinterpret_cast<const uint8_t*>(farlane.get());
    // Both chunk counts that end a transfer early, 0 and above 256, are tried.
    for (const uint32_t ending : {0u, 257u}) {
        SCOPED_TRACE(ending);
        service->clearCalls();
        service->script([&](KernelScript& s) {
            s.queued[4].clear();
            s.queued[4].push_back(
                {kIOReturnSuccess, std::vector<uint8_t>(bytes, bytes + 256), true, 256});
            s.queued[4].push_back(
                {kIOReturnSuccess, std::vector<uint8_t>(256, 0xEE), true, ending});
        });
        ASSERT_TRUE(device->_HW_Open());
        // Zeroes the device's record first, so everything checked comes from this transfer and its
        // patch.
        std::memset(&device->deviceInfo(), 0, sizeof(APIDeviceInfo));
        device->getApiDeviceInfo();
        EXPECT_EQ(count(4), 2u);
        EXPECT_EQ(device->deviceInfo().mVendor, kSorvikVendorID);
        EXPECT_EQ(device->deviceInfo().mProduct, 4u);
        const APIConfigInfo& config = device->deviceInfo().mConfigurations[0];
        // Expected patch: two interfaces of two alternates each, 8 channels on the input block and
        // 6 on the output block, alternate 0 at 16 bits and alternate 1 at 24.
        EXPECT_EQ(config.mNumInterfaces, 2u);
        for (int block = 0; block < 2; ++block) {
            SCOPED_TRACE(block == 0 ? "input block" : "output block");
            const APIInterfaceInfo& iface = config.mInterfaces[block];
            ASSERT_EQ(iface.mNumAlternates, 2u);
            for (int a = 0; a < 2; ++a) {
                EXPECT_EQ(iface.mAlternates[a].mStreaming.mChannels, block == 0 ? 8u : 6u);
                EXPECT_EQ(iface.mAlternates[a].mStreaming.mBitResolution, a == 0 ? 16u : 24u);
            }
        }
        device->_HW_Close();
    }
}

namespace {
// Returns a new mutable dictionary with CF-type callbacks; the caller owns it and must release it.
CFMutableDictionaryRef newDictionary() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// The key and number are created here and released once the dictionary, which retains both, holds
// them.
void putNumber(CFMutableDictionaryRef d, const char* key, SInt32 value) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    CFDictionarySetValue(d, k, n);
    CFRelease(n);
    CFRelease(k);
}
} // namespace

// The first configurer takes the stored rate and channel counts for
// request 1; a rate outside 8,000..384,000 is taken as 44,100, a channel
// count above 32 (or below 0) as 2.
TEST_F(DeviceActivate, StoredSettingsOutOfRangeConfigureTheDefaults) {
    // Worked boundaries: 8000 and 384000 Hz and channel counts of 0 and 32 pass unchanged. 7999,
    // 384001, 0 and -48000 Hz become 44100. 33, -1, -4, 1000 and 0x7FFFFFFF channels become 2.
    struct Case {
        const char* name;
        SInt32 frequency, in, out;
        UInt32 wantFrequency, wantIn, wantOut;
    } const cases[] = {
        {"in range", 48000, 4, 6, 48000, 4, 6},
        {"lowest rate, 32 channels", 8000, 32, 32, 8000, 32, 32},
        {"highest rate, no channels", 384000, 0, 0, 384000, 0, 0},
        {"rate below, 33 channels", 7999, 33, 33, 44100, 2, 2},
        {"rate above, negative channels", 384001, -1, -4, 44100, 2, 2},
        {"rate zero", 0, 2, 2, 44100, 2, 2},
        {"negative rate, huge channels", -48000, 0x7FFFFFFF, 1000, 44100, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hx::coreaudio::ServerHost host;
        QnASPlugInPlugIn::sHost = host.hostInterface();
        CFMutableDictionaryRef settings = newDictionary();
        CFMutableDictionaryRef channels = newDictionary();
        putNumber(channels, "Frequency", c.frequency);
        putNumber(channels, "InChannels", c.in);
        putNumber(channels, "OutChannels", c.out);
        CFDictionarySetValue(settings, CFSTR("ChannelSettings"), channels);
        CFRelease(channels);
        // Writes the settings through the device, where activation reads them back.
        ASSERT_TRUE(device->writeStorageProperties(settings));
        CFRelease(settings);
        audiosm::store32(&area->mConfigured, 0);
        audiosm::store32(&area->mNewConfigPending, 0);
        // Clears the area's settings, so what request 1 finds can only be what the device wrote.
        area->mChannelSettings = QnChannelSettings{};
        service->clearCalls();
        // The settings request 1 finds in the driver area.
        QnChannelSettings sent{};
        service->script([&](KernelScript& s) {
            // One empty chunk ends the information transfer after a single request.
            s.queued[4].assign(1, {kIOReturnSuccess, {}, true, 0});
            s.onRequest = [&](const hx::test::KernelCall& call, ScriptedReply&,
                              uint8_t* driverArea) {
                if (call.request != 1) return;
                // Copies the area's channel settings at the moment request 1 arrives, since the
                // device may change the area after it.
                std::memcpy(&sent, driverArea + offsetof(DriverSM, mChannelSettings), sizeof sent);
            };
        });
        device->Activate();
        service->script([](KernelScript& s) { s.onRequest = nullptr; });
        // Request 1 must be sent exactly once even when every value falls back to its default.
        EXPECT_EQ(count(1), 1u);
        EXPECT_EQ(sent.Frequency, c.wantFrequency);
        EXPECT_EQ(sent.InChannels, c.wantIn);
        EXPECT_EQ(sent.OutChannels, c.wantOut);
        device->Deactivate();
        QnASPlugInPlugIn::sHost = nullptr;
        host.shutdown();
    }
}

// The driver area's names are user-writable and may lack their end: at most
// 255 bytes of each are taken.
TEST_F(DeviceActivate, UnterminatedNamesAreReadWithAtMost255Bytes) {
    // Configured, so activation only reads the names. Each name array is filled to its end with no
    // terminator, and the test expects 255 bytes of each to be taken.
    audiosm::store32(&area->mConfigured, 1);
    std::memset(area->mVendorString, 'V', sizeof area->mVendorString);
    std::memset(area->mProductString, 'P', sizeof area->mProductString);
    std::memset(area->mModelName, 'M', sizeof area->mModelName);
    std::memset(area->mDeviceUID, 'U', sizeof area->mDeviceUID);
    std::memset(area->mSerialString, 'S', sizeof area->mSerialString);
    device->Activate();
    ASSERT_TRUE(device->IsActive());
    EXPECT_EQ(device->deviceName(), std::string(255, 'V'));
    // The product name comes from mModelName, as in the first test.
    EXPECT_EQ(device->productName(), std::string(255, 'M'));
    EXPECT_EQ(device->coreAudioUID(), std::string(255, 'U') + "_CA");
    device->Deactivate();
}

namespace {
// The device information of an LX-420 whose streaming interfaces 1 and 2
// carry two channels each, as request 4 answers it in chunks of 256.
std::deque<ScriptedReply> lx420Chunks() {
    // Heap-allocated and zeroed before the identity, one configuration and two interfaces numbered
    // 1 and 2 with two channels on alternate 0 are set.
    auto info = std::make_unique<APIDeviceInfo>();
    std::memset(info.get(), 0, sizeof(APIDeviceInfo));
    info->mVendor = kKorvexVendorID;
    info->mProduct = kKorvexLX420ProductID;
    info->mNumConfigurations = 1;
    APIConfigInfo& config = info->mConfigurations[0];
    config.mNumInterfaces = 2;
    for (int i = 0; i < 2; ++i) {
        config.mInterfaces[i].mInterfaceNumber = UInt8(i + 1);
        config.mInterfaces[i].mNumAlternates = 1;
        config.mInterfaces[i].mAlternates[0].mStreaming.mChannels = 2;
    }
    std::deque<ScriptedReply> chunks;
    const auto* bytes = reinterpret_cast<const uint8_t*>(info.get());
    // Cuts the record into 256-byte chunks with the last one shorter; each chunk's count equals
    // its size, so only the short tail ends the transfer.
    for (size_t at = 0; at < sizeof(APIDeviceInfo); at += 256) {
        const size_t n = std::min<size_t>(256, sizeof(APIDeviceInfo) - at);
        chunks.push_back(
            {kIOReturnSuccess, std::vector<uint8_t>(bytes + at, bytes + at + n), true, UInt32(n)});
    }
    return chunks;
}

// A reply to request 33: a three-byte payload of 0, the busy byte and the mode, with no chunk flag
// and a count of 0.
ScriptedReply userConfig(UInt8 busy, UInt8 mode) {
    return {kIOReturnSuccess, {0, busy, mode}, false, 0};
}

// Looks up an interface by its number in configuration 0, checking at most 16 entries, and returns
// alternate 0's channel count, or 0 when no interface has that number.
UInt32 interfaceChannels(QnASPlugInDevice& device, int number) {
    const APIConfigInfo& config = device.deviceInfo().mConfigurations[0];
    for (UInt32 i = 0; i < config.mNumInterfaces && i < 16; ++i)
        if (config.mInterfaces[i].mInterfaceNumber == number)
            return config.mInterfaces[i].mAlternates[0].mStreaming.mChannels;
    return 0;
}
} // namespace

// Worked cases: interface 1 (outputs) and 2 (inputs) start at 2 channels each. Mode 1 gives 6 and
// 4, mode 2 gives 4 and 6, and modes 0 and 3 keep 2 and 2. An answer of 0xFF in the busy byte is
// asked again, up to 11 times.
TEST_F(DeviceActivate, TheLX420RestoreTakesTheModeOnceTheDeviceAnswers) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies;
        size_t requests;
        UInt32 outputs, inputs;
    } const cases[] = {
        {"mode 1 after one busy answer", {userConfig(0xFF, 0), userConfig(0, 1)}, 2, 6, 4},
        {"mode 2 at once", {userConfig(0, 2)}, 1, 4, 6},
        {"mode 0", {userConfig(0, 0)}, 1, 2, 2},
        {"mode 3: counts unchanged", {userConfig(0, 3)}, 1, 2, 2},
        {"busy throughout: 11 asks, counts unchanged",
         std::vector<ScriptedReply>(11, userConfig(0xFF, 1)), 11, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearCalls();
        service->script([&](KernelScript& s) {
            s.queued[4] = lx420Chunks();
            // The replies are queued for request 33 in order; in the last case all 11 say busy, so
            // the counts stay as transferred.
            s.queued[33].assign(c.replies.begin(), c.replies.end());
        });
        device->Activate();
        EXPECT_TRUE(device->isInitialised());
        EXPECT_EQ(count(33), c.requests);
        EXPECT_EQ(interfaceChannels(*device, 1), c.outputs);
        EXPECT_EQ(interfaceChannels(*device, 2), c.inputs);
        device->Deactivate();
    }
}

namespace {
// Request 4's answers for a device information record: chunks of 256, the
// last one short.
std::deque<ScriptedReply> chunksOf(const APIDeviceInfo& info) {
    // Cuts any record as lx420Chunks does: 256-byte chunks, the last shorter, each count equal to
    // its size.
    std::deque<ScriptedReply> chunks;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    for (size_t at = 0; at < sizeof(APIDeviceInfo); at += 256) {
        const size_t n = std::min<size_t>(256, sizeof(APIDeviceInfo) - at);
        chunks.push_back(
            {kIOReturnSuccess, std::vector<uint8_t>(bytes + at, bytes + at + n), true, UInt32(n)});
    }
    return chunks;
}

// A product's identity with two streaming interfaces of one mono 24-bit
// alternate each.
std::unique_ptr<APIDeviceInfo> identity(UInt16 vendor, UInt16 product) {
    // Zeroed first, so only the vendor, product, one configuration and two mono 24-bit interfaces
    // numbered 1 and 2 are set; features stay unloaded unless a test sets them.
    auto info = std::make_unique<APIDeviceInfo>();
    std::memset(info.get(), 0, sizeof(APIDeviceInfo));
    info->mVendor = vendor;
    info->mProduct = product;
    info->mNumConfigurations = 1;
    APIConfigInfo& config = info->mConfigurations[0];
    config.mNumInterfaces = 2;
    for (int i = 0; i < 2; ++i) {
        config.mInterfaces[i].mInterfaceNumber = UInt8(i + 1);
        config.mInterfaces[i].mNumAlternates = 1;
        config.mInterfaces[i].mAlternates[0].mStreaming.mChannels = 1;
        config.mInterfaces[i].mAlternates[0].mStreaming.mBitResolution = 24;
    }
    return info;
}

// Reads the first four payload bytes as the dispatch code with memcpy, so no alignment is assumed;
// a payload shorter than 4 bytes yields 0.
UInt32 dispatchCode(const hx::test::KernelCall& call) {
    UInt32 code = 0;
    if (call.payload.size() >= 4) std::memcpy(&code, call.payload.data(), 4);
    return code;
}

// A dispatch reply: the code, then the answer's bytes.
ScriptedReply dispatchReply(UInt32 code, const void* answer, size_t bytes) {
    // The reply's payload is the four-byte code followed by the answer's bytes, and it carries no
    // chunk flag or count.
    std::vector<uint8_t> payload(4 + bytes);
    std::memcpy(payload.data(), &code, 4);
    std::memcpy(payload.data() + 4, answer, bytes);
    return {kIOReturnSuccess, payload, false, 0};
}
} // namespace

// Each case transfers one identity in 387 chunks. The test expects first-generation Farlane
// products to come back with two alternates per block, 16 then 24 bits. Farlane-2, another vendor,
// or an overlong last chunk keep one 24-bit alternate of 1 channel.
TEST_F(DeviceActivate, TheDescriptionIsPatchedAfterTheInformationTransfer) {
    struct Case {
        const char* name;
        UInt16 vendor, product;
        // Makes the final chunk one byte over the space left in the record: its count and payload
        // each grow by one.
        bool overLastChunk; // the last chunk one byte over the space left
        bool patched;
        UInt8 inputs, outputs;
    } const cases[] = {
        {"Farlane-1 product 4", kSorvikVendorID, 4, false, true, 8, 6},
        {"Farlane-1 product 6", kSorvikVendorID, 6, false, true, 8, 6},
        {"Farlane-1 product 8", kSorvikVendorID, 8, false, true, 10, 12},
        {"Farlane-1 product 11", kSorvikVendorID, 11, false, true, 2, 2},
        {"Farlane-2: as transferred", kSorvikVendorID, 10, false, false, 1, 1},
        {"another product: as transferred", 0x1234, 0x5678, false, false, 1, 1},
        {"one over the space left: unpatched", kSorvikVendorID, 4, true, false, 1, 1},
    };
    // Configured, so no restore runs and only the transfer and the patch are checked.
    audiosm::store32(&area->mConfigured, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearCalls();
        auto chunks = chunksOf(*identity(c.vendor, c.product));
        if (c.overLastChunk) {
            // The request count stays 387 even then; only the patch is expected to be left out.
            chunks.back().count += 1;
            chunks.back().payload.push_back(0);
        }
        service->script([&](KernelScript& s) { s.queued[4] = chunks; });
        device->Activate();
        ASSERT_TRUE(device->IsActive());
        // 386 x 256 + 148 = 98964 bytes, the record's size.
        EXPECT_EQ(count(4), 387u); // 386 chunks of 256 and one of 148
        const APIConfigInfo& config = device->deviceInfo().mConfigurations[0];
        EXPECT_EQ(device->deviceInfo().mProduct, c.product);
        for (int block = 0; block < 2; ++block) {
            SCOPED_TRACE(block == 0 ? "input block" : "output block");
            const APIInterfaceInfo& iface = config.mInterfaces[block];
            const UInt8 channels = block == 0 ? c.inputs : c.outputs;
            ASSERT_EQ(iface.mNumAlternates, c.patched ? 2u : 1u);
            EXPECT_EQ(iface.mAlternates[0].mStreaming.mChannels, channels);
            EXPECT_EQ(iface.mAlternates[0].mStreaming.mBitResolution, c.patched ? 16u : 24u);
            if (c.patched) {
                EXPECT_EQ(iface.mAlternates[1].mStreaming.mChannels, channels);
                EXPECT_EQ(iface.mAlternates[1].mStreaming.mBitResolution, 24u);
            }
        }
        device->Deactivate();
    }
}

// Registers a vendor bundle whose Info.plist carries values with and without the suffix "1".
// Farlane-1 is expected to log the suffixed write-ahead of 24, Farlane-2 the plain one of 40, and
// another product none.
TEST_F(DeviceActivate, ActivationTakesTheVendorBundlesValuesOfTheFarlanesGeneration) {
    // The vendor's registered bundle: write-ahead and output safety offset
    // per generation; another device reads nothing of it.
    const std::string bundle = "/Users/Shared/Farlane.bundle";
    // The bundle lives under the mapped path, so nothing is written outside the test's root.
    std::filesystem::create_directories(hx::path::map(bundle + "/Contents"));
    std::ofstream(hx::path::map(bundle + "/Contents/Info.plist"))
        << "<plist><dict><key>CFBundleIdentifier</key><string>se.sorvik.farlane.coreaudio</string>"
           "<key>AddWriteAhead1</key><string>24</string>"
           "<key>AddOutSafetyOffset1</key><string>4</string>"
           "<key>AddWriteAhead</key><string>40</string>"
           "<key>AddOutSafetyOffset</key><string>9</string></dict></plist>";
    // Registration must succeed before any activation reads the bundle.
    ASSERT_NE(hx::cf::registerBundle(bundle), nullptr);
    struct Case {
        const char* name;
        UInt16 vendor, product;
        const char* logged;  // null: the bundle is not read
        // Worked: 48 kHz gives 48 frames, plus 4 for Farlane-1 makes 52, plus 9 for Farlane-2
        // makes 57, and another product stays at 48.
        UInt32 outputOffset; // 48 frames at 48 kHz and what the bundle adds
    } const cases[] = {
        {"Farlane-1", kSorvikVendorID, 4, "mAddWriteAhead:24\n", 48 + 4},
        {"Farlane-2", kSorvikVendorID, 10, "mAddWriteAhead:40\n", 48 + 9},
        {"another product", 0x1234, 0x5678, nullptr, 48},
    };
    audiosm::store32(&area->mConfigured, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The chunks are queued again before each activation, since an activation uses them up.
        service->script(
            [&](KernelScript& s) { s.queued[4] = chunksOf(*identity(c.vendor, c.product)); });
        hx::log::Capture log;
        device->Activate();
        ASSERT_TRUE(device->IsActive());
        const std::string text = log.text();
        if (c.logged) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("mAddWriteAhead"), std::string::npos) << text;
        }
        // The output safety offset is read after activation, when the bundle's value has been
        // added.
        EXPECT_EQ(device->getSafetyOffset(false), c.outputOffset);
        device->Deactivate();
    }
}

// What 'ltnc' and 'saft' answer for one device of each family, and of the
// listed products that widen the input safety offset, at 44.1, 48 and
// 96 kHz, worked out from the latency and safety-offset rules: the host
// places its IO by them. A full-speed device (high-speed word 0) has 3 ms
// of extra input latency and 3 ms more input safety offset; the output
// safety offset is the frames of 1 ms. (The Farlanes' output offsets take
// what a vendor bundle adds, which another test registers: not checked.)
TEST_F(DeviceActivate, LatenciesAndSafetyOffsetsOfEachFamilyAtThreeRates) {
    enum : unsigned { kNone = 0xFFFFFFFF };
    struct Rate {
        UInt32 rate, outLatency, inLatency, inOffset;
    };
    struct Family {
        const char* name;
        UInt16 vendor, product;
        bool featuresLoaded;
        std::vector<unsigned> flags;
        UInt32 highSpeed;
        bool outOffsetChecked;
        Rate rates[3];
    };
    // Worked input safety offsets: 7 ms gives 308, 336 and 672 frames at the three rates. The 5 ms
    // product has 8 ms, giving 352, 384 and 768. The other listed product adds 60, giving 368, 396
    // and 732. Each output safety offset is the rate over 1000: 44, 48 and 96.
    const Family families[] = {
        {"ordinary",
         0x1234,
         0x5678,
         true,
         {},
         0,
         true,
         {{44100, 374, 343, 308}, {48000, 216, 412, 336}, {96000, 960, 825, 672}}},
        {"Merrow",
         0x1234,
         0x5678,
         true,
         {eSpecFeature_MerrowCompatible},
         0,
         true,
         {{44100, 374, 264, 119}, {48000, 216, 288, 129}, {96000, 960, 624, 259}}},
        {"MRW192",
         0x1234,
         0x5678,
         true,
         {eSpecFeature_MerrowCompatible, eSpecFeature_MRW192Compatible},
         0,
         true,
         {{44100, 632, 187, 193}, {48000, 629, 192, 209}, {96000, 591, 250, 411}}},
        {"Quarnel bulk (listed)",
         kQuarnelVendorID,
         kQuarnelBulkB01ProductID,
         true,
         {},
         1,
         true,
         {{44100, 422, 125, 79}, {48000, 413, 135, 85}, {96000, 293, 258, 159}}},
        {"Quarnel bulk in, isochronous out",
         kQuarnelVendorID,
         kQuarnelBulkInIsocOutProductID,
         true,
         {eSpecFeature_QuarnelBulkInIsocOut},
         1,
         true,
         {{44100, 440, 135, 66}, {48000, 430, 144, 72}, {96000, 311, 256, 144}}},
        {"Farlane-1",
         kSorvikVendorID,
         4,
         true,
         {},
         0,
         false,
         {{44100, 496, 448, 264}, {48000, 496, 448, 288}, {96000, 496, 448, 576}}},
        {"Farlane-2",
         kSorvikVendorID,
         10,
         true,
         {},
         0,
         false,
         {{44100, 496, 448, 308}, {48000, 496, 448, 336}, {96000, 496, 448, 672}}},
        {"MRW30",
         kKorvexVendorID,
         kKorvexMRW30ProductID,
         true,
         {},
         0,
         true,
         {{44100, 500, 343, 308}, {48000, 490, 412, 336}, {96000, 400, 825, 672}}},
        // Listed products of no family: a 5 ms input safety base, and 60
        // frames added to the input safety offset.
        {"a 5 ms product",
         kDarrowVendorID,
         kDarrowD1ProductID,
         true,
         {},
         0,
         true,
         {{44100, 374, 343, 352}, {48000, 216, 412, 384}, {96000, 960, 825, 768}}},
        {"a product with 60 frames more",
         kVelmarVendorID,
         kVelmarV4ProductID,
         true,
         {},
         0,
         true,
         {{44100, 374, 343, 368}, {48000, 216, 412, 396}, {96000, 960, 825, 732}}},
    };
    // Configured, so each activation only reads the information and works out latencies.
    audiosm::store32(&area->mConfigured, 1);
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        auto info = identity(f.vendor, f.product);
        // Loads the feature block and raises each family flag by its index.
        info->mFeatures.mLoaded = f.featuresLoaded ? 1 : 0;
        for (unsigned flag : f.flags)
            info->mFeatures.mFlags[flag] = 1;
        // Quarnel cases set the high-speed word to 1; the rest leave it at 0.
        area->mHighSpeed = f.highSpeed;
        for (const Rate& r : f.rates) {
            SCOPED_TRACE(r.rate);
            // The rate is written into the area before activation, which reads it; each of the
            // three rates gets its own activation.
            area->mChannelSettings.Frequency = r.rate;
            // Refills the queue for this activation from the family's identity.
            service->script([&](KernelScript& s) { s.queued[4] = chunksOf(*info); });
            device->Activate();
            ASSERT_TRUE(device->IsActive());
            EXPECT_EQ(device->getLatency(false), r.outLatency);
            EXPECT_EQ(device->getLatency(true), r.inLatency);
            EXPECT_EQ(device->getSafetyOffset(true), r.inOffset);
            if (f.outOffsetChecked) {
                EXPECT_EQ(device->getSafetyOffset(false), r.rate / 1000);
            }
            device->Deactivate();
        }
    }
    // Puts the area back to the fixture's 0 and 48 kHz after the loop.
    area->mHighSpeed = 0;
    area->mChannelSettings.Frequency = 48000;
}

// The driver area's rate is another process's to write. At a rate no
// device runs at (1 MHz), the formulas of the families whose output latency
// falls with the rate go below zero: the latency stops at zero (it was a
// conversion of a negative value, undefined), the input latency follows its
// formula.
TEST_F(DeviceActivate, ARateNoDeviceRunsAtTakesNoLatencyBelowZero) {
    // Each family runs at 1 MHz. Its output latency is expected to be exactly 0, and its input
    // latency is checked against the listed value.
    struct Family {
        const char* name;
        UInt16 vendor, product;
        std::vector<unsigned> flags;
        UInt32 highSpeed;
        UInt32 inLatency;
    } const families[] = {
        {"MRW192",
         0x1234,
         0x5678,
         {eSpecFeature_MerrowCompatible, eSpecFeature_MRW192Compatible},
         0,
         1335},
        {"Quarnel bulk (listed)", kQuarnelVendorID, kQuarnelBulkB01ProductID, {}, 1, 2572},
        {"Quarnel bulk in, isochronous out",
         kQuarnelVendorID,
         kQuarnelBulkInIsocOutProductID,
         {eSpecFeature_QuarnelBulkInIsocOut},
         1,
         2372},
    };
    audiosm::store32(&area->mConfigured, 1);
    // 1,000,000 Hz is written straight into the area, as another process could write it.
    area->mChannelSettings.Frequency = 1000000;
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        auto info = identity(f.vendor, f.product);
        info->mFeatures.mLoaded = 1;
        for (unsigned flag : f.flags)
            info->mFeatures.mFlags[flag] = 1;
        area->mHighSpeed = f.highSpeed;
        service->script([&](KernelScript& s) { s.queued[4] = chunksOf(*info); });
        device->Activate();
        ASSERT_TRUE(device->IsActive());
        // Zero, not a wrapped large number, for every family listed.
        EXPECT_EQ(device->getLatency(false), 0u);
        EXPECT_EQ(device->getLatency(true), f.inLatency);
        device->Deactivate();
    }
    area->mHighSpeed = 0;
    area->mChannelSettings.Frequency = 48000;
}

// Each case sets, or leaves out, a low-buffer firmware version in the service's "QnSpecific"
// property and answers the firmware request. The test expects the low-buffer latencies (544 and
// 99) only when the firmware is at or above that version.
TEST_F(DeviceActivate, LowBufferFirmwareIsReadAtActivation) {
    // A device without features counts as the high-rate family; at 44100 its
    // latencies are 632 out, 187 in, and 544, 99 with low-buffer firmware.
    struct Case {
        const char* name;
        // 0 also means the property dictionary is published empty.
        SInt32 lowBufferVersion; // 0: not in the service's properties
        UInt32 firmware;
        IOReturn firmwareStatus;
        // Expected output and input latency at 44100 Hz.
        UInt32 output, input;
    } const cases[] = {
        {"no low-buffer version", 0, 0x0300, kIOReturnSuccess, 632, 187},
        {"firmware above the version", 0x0200, 0x0300, kIOReturnSuccess, 544, 99},
        {"firmware at the version", 0x0300, 0x0300, kIOReturnSuccess, 544, 99},
        {"firmware below the version", 0x0400, 0x0300, kIOReturnSuccess, 632, 187},
        {"firmware request failing reads as 0", 0x0200, 0x0300, kIOReturnError, 632, 187},
    };
    audiosm::store32(&area->mConfigured, 1);
    area->mChannelSettings.Frequency = 44100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The property dictionary is released once it is set on the service.
        OSDictionary* specific = OSDictionary::withCapacity(1);
        if (c.lowBufferVersion) {
            // The version is stored as a 32-bit number under "kLowBuffFWVersion".
            OSNumber* n = OSNumber::withNumber(UInt64(c.lowBufferVersion), 32);
            specific->setObject("kLowBuffFWVersion", n);
            n->release();
        }
        service->setProperty("QnSpecific", specific);
        specific->release();
        service->clearCalls();
        size_t asked = 0;
        service->script([&](KernelScript& s) {
            s.queued[4] = chunksOf(*identity(0x1234, 0x5678));
            s.onRequest = [&c, &asked](const hx::test::KernelCall& call, ScriptedReply& reply,
                                       uint8_t*) {
                // Only request 35 with dispatch code 23 is answered: the reply is code 23 and the
                // four firmware bytes, with the case's status.
                if (call.request != 35 || dispatchCode(call) != 23) return;
                ++asked;
                reply = dispatchReply(23, &c.firmware, 4);
                reply.status = c.firmwareStatus;
            };
        });
        device->Activate();
        ASSERT_TRUE(device->IsActive());
        // The firmware is asked exactly once per activation, even when no version is published.
        EXPECT_EQ(asked, 1u);
        EXPECT_EQ(device->getLatency(false), c.output);
        EXPECT_EQ(device->getLatency(true), c.input);
        device->Deactivate();
        service->script([](KernelScript& s) { s.onRequest = nullptr; });
    }
}

// A first-generation Farlane runs the restore. The test checks which records are sent with code
// 68, the log line and the minimum wait per case, and that the counter ends at 0. It then checks
// that the usage lists match the map the kernel reports after the last attempt.
TEST_F(DeviceActivate, TheFarlaneRestoreSendsTheStoredMapAndFallsBackToTheDefaults) {
    // The first configurer of a first-generation Farlane restores the
    // configuration and map stored under the device's state: request 35
    // code 68, the kernel then reports configured within five checks 50 ms
    // apart, else a second attempt with the defaults.
    constexpr UInt16 kProduct = 4;
    // The device state the kernel answers to dispatch code 67; it is also the storage key for the
    // record.
    const UInt8 state[8] = {0x46, 0x4C, 0x31, 0x2D, 0x00, 0x00, 0x00, 0x07};
    // The stored record: a configuration of its own, inputs mapped one to one over 8 channels, and
    // outputs mapped over the first 6 with the rest set to kNoChannel.
    QN_Sorvik_ConfigAndMap stored{};
    stored.cConfig = QN_DeviceConfiguration{96000, 8, 24, 6, 24};
    for (int k = 0; k < 8; ++k) {
        stored.cMap.mEInputMap[k] = k;
        stored.cMap.mEOutputMap[k] = k < 6 ? k : QN_Sorvik_ChannelMap::kNoChannel;
    }
    // The defaults take the stored map, reset it for this vendor and product, and use the 48 kHz
    // configuration with 2 inputs and 2 outputs.
    QN_Sorvik_ConfigAndMap defaults{};
    defaults.cMap = stored.cMap;
    defaults.cMap.setDefaults(kSorvikVendorID, kProduct);
    defaults.cConfig = QN_DeviceConfiguration{48000, 2, 24, 2, 24};

    struct Case {
        const char* name;
        bool store;              // a record under the device's state
        bool configuredByReq1;   // the kernel reports configured after request 1
        int configuredAtAttempt; // 0: never
        std::vector<const QN_Sorvik_ConfigAndMap*> sent;
        // Worked: one refused attempt waits five checks of 50 ms, 250 ms; two attempts never taken
        // wait ten, 500 ms.
        uint64_t atLeastNs; // the checks' waits
    } const cases[] = {
        {"nothing stored: the defaults at once", false, true, 1, {&defaults}, 0},
        {"stored, taken at once", true, true, 1, {&stored}, 0},
        {"stored, refused once: the defaults",
         true,
         true,
         2,
         {&stored, &defaults},
         5 * 50000000ull},
        {"never configured: two attempts", true, true, 0, {&stored, &defaults}, 10 * 50000000ull},
        {"not configured after request 1: no restore", true, false, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Storage through a host (the cases run with nothing stored first).
        hx::coreaudio::ServerHost host;
        QnASPlugInPlugIn::sHost = host.hostInterface();
        if (c.store) {
            CFMutableDictionaryRef settings = CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            // Writes an empty settings dictionary first, then the record under the state's eight
            // bytes.
            ASSERT_TRUE(device->writeStorageProperties(settings));
            CFRelease(settings);
            QN_Sorvik_ConfigAndMap record = stored;
            char key[8];
            std::memcpy(key, state, 8);
            ASSERT_TRUE(device->setStoredSorvikConfigAndMapping(record, key, true));
        }
        audiosm::store32(&area->mConfigured, 0);
        audiosm::store32(&area->mNewConfigPending, 0);
        service->clearCalls();
        std::vector<QN_Sorvik_ConfigAndMap> sent;
        service->script([&](KernelScript& s) {
            s.queued[4] = chunksOf(*identity(kSorvikVendorID, kProduct));
            s.onRequest = [&](const hx::test::KernelCall& call, ScriptedReply& reply,
                              uint8_t* driverArea) {
                auto* a = reinterpret_cast<DriverSM*>(driverArea);
                // Request 1 marks the area configured only when the case asks for it; otherwise
                // the restore is expected not to run.
                if (call.request == 1 && c.configuredByReq1) audiosm::store32(&a->mConfigured, 1);
                if (call.request != 35) return;
                const UInt32 code = dispatchCode(call);
                // Code 67 answers with the device state, which selects the stored record.
                if (code == 67) reply = dispatchReply(67, state, sizeof state);
                // Code 68 carries a whole record after its four-byte code. The kernel reports
                // configured only after the attempt the case names, so another count leaves the
                // area unconfigured.
                if (code == 68) {
                    QN_Sorvik_ConfigAndMap record{};
                    std::memcpy(&record, call.payload.data() + 4, sizeof record);
                    sent.push_back(record);
                    audiosm::store32(&a->mConfigured,
                                     int(sent.size()) == c.configuredAtAttempt ? 1 : 0);
                }
                // Code 69 answers with the record last sent, as what the kernel now holds.
                if (code == 69 && !sent.empty())
                    reply = dispatchReply(69, &sent.back(), sizeof sent.back());
            };
        });
        hx::log::Capture log;
        // Reads the virtual clock around Activate, so the checks' 50 ms waits show in the
        // difference.
        const uint64_t before = clock.now();
        device->Activate();
        const uint64_t waited = clock.now() - before;
        service->script([](KernelScript& s) { s.onRequest = nullptr; });
        EXPECT_TRUE(device->IsActive());
        // The counter is given back in every case, including the one with no restore.
        EXPECT_EQ(token(), 0u);
        ASSERT_EQ(sent.size(), c.sent.size());
        for (size_t k = 0; k < sent.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(std::memcmp(&sent[k], c.sent[k], sizeof sent[k]), 0);
        }
        EXPECT_GE(waited, c.atLeastNs);
        // Counts the "Sorvik savedConfigMap:" log lines; one line is expected per record sent.
        size_t lines = 0;
        const std::string text = log.text();
        for (size_t at = text.find("Sorvik savedConfigMap:"); at != std::string::npos;
             at = text.find("Sorvik savedConfigMap:", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.sent.size());
        // The usage lists follow what the kernel holds after the restore.
        if (!sent.empty()) {
            bool in[16], out[16], wantIn[16], wantOut[16];
            // The device's usage lists must equal those derived from the last record sent.
            device->logic().getSorvikUsage(in, out);
            sent.back().cMap.getUsageList(wantIn, wantOut, kSorvikVendorID, kProduct);
            EXPECT_TRUE(std::equal(in, in + 16, wantIn));
            EXPECT_TRUE(std::equal(out, out + 16, wantOut));
        }
        device->Deactivate();
        QnASPlugInPlugIn::sHost = nullptr;
        host.shutdown();
        hx::sys::resetProcessOverrides();
    }
}

// Each product is configured by request 1 and reports the held record for code 69. The test
// expects a record stored under the device state only for the first-generation Farlanes, and only
// after Deactivate. The settings dictionary is expected to be written for every product.
TEST_F(DeviceActivate, DeactivationKeepsTheFarlaneConfigurationInHostStorage) {
    // A first-generation Farlane leaves the configuration and map the kernel
    // last reported in host storage under its device state when it
    // deactivates; other products store no such record.
    UInt8 state[8] = {0x46, 0x4C, 0x31, 0x2D, 0x00, 0x00, 0x00, 0x00};
    // The record the kernel reports: a configuration of its own, the first 6 inputs mapped in
    // reverse, and the first 4 outputs mapped one to one.
    QN_Sorvik_ConfigAndMap held{};
    held.cConfig = QN_DeviceConfiguration{88200, 6, 24, 4, 24};
    for (int k = 0; k < 8; ++k) {
        held.cMap.mEInputMap[k] = k < 6 ? 7 - k : QN_Sorvik_ChannelMap::kNoChannel;
        held.cMap.mEOutputMap[k] = k < 4 ? k : QN_Sorvik_ChannelMap::kNoChannel;
    }
    struct Case {
        const char* name;
        UInt16 vendor, product;
        bool stored;
    } const cases[] = {
        {"Farlane-1 product 4", kSorvikVendorID, 4, true},
        {"Farlane-1 product 11", kSorvikVendorID, 11, true},
        {"Farlane-2", kSorvikVendorID, 10, false},
        {"HX-5100", kKorvexVendorID, kKorvexHX5100ProductID, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a key of its own, so nothing from an earlier case is found before
        // Deactivate.
        ++state[7]; // a device state of its own per case
        hx::coreaudio::ServerHost host;
        QnASPlugInPlugIn::sHost = host.hostInterface();
        // The kernel configures the device from its stored (default) settings
        // and takes the default map at once.
        audiosm::store32(&area->mConfigured, 0);
        audiosm::store32(&area->mNewConfigPending, 0);
        service->script([&](KernelScript& s) {
            s.queued[4] = chunksOf(*identity(c.vendor, c.product));
            s.onRequest = [&](const hx::test::KernelCall& call, ScriptedReply& reply,
                              uint8_t* driverArea) {
                auto* a = reinterpret_cast<DriverSM*>(driverArea);
                if (call.request == 1) audiosm::store32(&a->mConfigured, 1);
                if (call.request != 35) return;
                const UInt32 code = dispatchCode(call);
                if (code == 67) reply = dispatchReply(67, state, sizeof state);
                // Code 69 answers with the held record for every product.
                if (code == 69) reply = dispatchReply(69, &held, sizeof held);
            };
        });
        device->Activate();
        ASSERT_TRUE(device->IsActive());
        service->script([](KernelScript& s) { s.onRequest = nullptr; });
        char key[8];
        std::memcpy(key, state, 8);
        QN_Sorvik_ConfigAndMap before{};
        // Nothing is stored under the key while the device is active, so a record found later was
        // written by Deactivate.
        EXPECT_FALSE(device->getStoredSorvikConfigAndMapping(before, key));
        device->Deactivate();
        QN_Sorvik_ConfigAndMap back{};
        const bool found = device->getStoredSorvikConfigAndMapping(back, key);
        EXPECT_EQ(found, c.stored);
        if (found) {
            EXPECT_EQ(std::memcmp(&back, &held, sizeof back), 0);
        }
        // The settings dictionary was written too.
        CFPropertyListRef settings = nullptr;
        // Copying from storage yields an owned reference, released after the check.
        QnASPlugInPlugIn::CopyFromStorage(CFSTR("com.korvex.hx5100"), &settings);
        EXPECT_NE(settings, nullptr);
        if (settings) CFRelease(settings);
        QnASPlugInPlugIn::sHost = nullptr;
        host.shutdown();
    }
}

namespace {
// The kernel service's "ChannelSettings" registry property, as the kernel
// publishes it.
void publishChannelSettings(ScriptedKernelService* service, const QnChannelSettings& s) {
    // Publishes the six settings as 32-bit numbers in one dictionary under the service's
    // "ChannelSettings" property, then releases the local dictionary.
    static const char* const keys[6] = {"Frequency",   "InChannels",    "InResolution",
                                        "OutChannels", "OutResolution", "Configuration"};
    const uint32_t values[6] = {s.Frequency,   s.InChannels,    s.InResolution,
                                s.OutChannels, s.OutResolution, s.Configuration};
    OSDictionary* dict = OSDictionary::withCapacity(6);
    for (int i = 0; i < 6; ++i) {
        OSNumber* n = OSNumber::withNumber(values[i], 32);
        dict->setObject(keys[i], n);
        n->release();
    }
    service->setProperty("ChannelSettings", dict);
    dict->release();
}

// A number of the stored settings' "ChannelSettings", -1 when absent.
SInt32 storedChannelValue(const char* name) {
    // Copies the stored settings (an owned reference) and checks the type at each level. The
    // result is -1 when storage, the "ChannelSettings" dictionary, the key or a number of that
    // type is missing.
    CFPropertyListRef stored = nullptr;
    QnASPlugInPlugIn::CopyFromStorage(CFSTR("com.korvex.hx5100"), &stored);
    SInt32 value = -1;
    if (stored && CFGetTypeID(stored) == CFDictionaryGetTypeID()) {
        const void* channels =
            CFDictionaryGetValue(static_cast<CFDictionaryRef>(stored), CFSTR("ChannelSettings"));
        CFStringRef key = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
        const void* n = channels && CFGetTypeID(channels) == CFDictionaryGetTypeID()
                            ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(channels), key)
                            : nullptr;
        if (n && CFGetTypeID(n) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt32Type, &value);
        CFRelease(key);
    }
    if (stored) CFRelease(stored);
    return value;
}
} // namespace

// Deactivation writes the kernel's settings, as its registry shows them at
// that moment, to host storage.
TEST_F(DeviceActivate, DeactivationWritesTheKernelsSettingsToHostStorage) {
    hx::coreaudio::ServerHost host;
    QnASPlugInPlugIn::sHost = host.hostInterface();
    // The registry shows 44.1 kHz at activation and 96 kHz later; only the later values are
    // expected in storage.
    publishChannelSettings(service, {44100, 2, 24, 2, 24, 0});
    audiosm::store32(&area->mConfigured, 1);
    device->Activate();
    ASSERT_TRUE(device->IsActive());
    // The kernel changed its configuration since.
    publishChannelSettings(service, {96000, 4, 24, 6, 16, 1});
    device->Deactivate();
    EXPECT_EQ(storedChannelValue("Frequency"), 96000);
    EXPECT_EQ(storedChannelValue("InChannels"), 4);
    EXPECT_EQ(storedChannelValue("OutChannels"), 6);
    EXPECT_EQ(storedChannelValue("OutResolution"), 16);
    EXPECT_EQ(storedChannelValue("Configuration"), 1);
    QnASPlugInPlugIn::sHost = nullptr;
    host.shutdown();
}

// Without the kernel's registry (a device with no service: nothing opens)
// the settings the device last read from storage are written back all the
// same.
TEST_F(DeviceActivate, DeactivationWritesTheSettingsEvenWithoutTheKernelsRegistry) {
    // A device built with no registry entry cannot connect, but the test expects its Deactivate to
    // write back the settings it read from storage.
    hx::coreaudio::ServerHost host;
    QnASPlugInPlugIn::sHost = host.hostInterface();
    CFMutableDictionaryRef settings = newDictionary();
    CFMutableDictionaryRef channels = newDictionary();
    putNumber(channels, "Frequency", 88200);
    CFDictionarySetValue(settings, CFSTR("ChannelSettings"), channels);
    CFRelease(channels);
    // 88200 is stored before the device exists, so Activate reads it.
    ASSERT_TRUE(device->writeStorageProperties(settings));
    CFRelease(settings);
    const AudioObjectID otherID = QnASPlugInObjectMap::GetNextObjectID();
    // Registry entry 0 gives a device with no service, mapped under an ID of its own beside the
    // fixture's device.
    auto* orphan = new QnASPlugInDevice(otherID, 0);
    QnASPlugInObjectMap::MapObject(otherID, orphan);
    orphan->Activate(); // reads storage, then finds no kernel connection
    EXPECT_FALSE(orphan->IsActive());
    // Storage emptied behind the device's back.
    CFMutableDictionaryRef empty = newDictionary();
    // Empties storage and confirms the frequency is gone, so the 88200 found afterwards was
    // written by Deactivate.
    ASSERT_EQ(QnASPlugInPlugIn::WriteToStorage(CFSTR("com.korvex.hx5100"), empty), 0);
    CFRelease(empty);
    ASSERT_EQ(storedChannelValue("Frequency"), -1);
    orphan->Deactivate();
    EXPECT_EQ(storedChannelValue("Frequency"), 88200);
    // The extra device is unmapped here, since TearDown only handles the fixture's device.
    QnASPlugInObjectMap::UnmapObject(otherID, orphan);
    QnASPlugInPlugIn::sHost = nullptr;
    host.shutdown();
}

// At 48 kHz, each listed product gets an activation. The test checks its input and output safety
// offsets and its input latency before and after StartIO.
TEST_F(DeviceActivate, TheListedProductsTakeTheirSafetyOffsetsAndStartLatencies) {
    // At 48 kHz with the area's word at 24 clear, on devices with features
    // and no family flags: input safety offset 7 ms (336 frames), 8 ms on the
    // three 5 ms products, 60 frames more on the five others; the input
    // latency is 5.6 + 3 ms, 5.6 + 5 ms from the start of the IO on the one
    // product that starts with 5 extra milliseconds.
    struct Case {
        UInt16 vendor, product;
        // Worked: 7 ms at 48 kHz is 336 frames, 8 ms is 384, and 336 + 60 is 396. The start
        // latency of 5.6 + 5 ms = 10.6 ms is 508 frames, against 412 for 8.6 ms.
        UInt32 inputOffset, latencyAfterStart;
    } const cases[] = {
        {0x1234, 0x5678, 336, 412},
        {kDarrowVendorID, kDarrowD1ProductID, 384, 412},
        {kDarrowVendorID, kDarrowD3ProductID, 384, 412},
        {kDarrowVendorID, kDarrowD4ProductID, 384, 412},
        {kDarrowVendorID, kDarrowD2ProductID, 336, 508},
        {kVelmarVendorID, kVelmarV4ProductID, 396, 412},
        {kVelmarVendorID, kVelmarV6ProductID, 396, 412},
        {kVelmarVendorID, kVelmarV8ProductID, 396, 412},
        {kSelbyVendorID, kSelbyS2ProductID, 396, 412},
        {kSelbyVendorID, kSelbyS4ProductID, 396, 412},
    };
    // The list sizes are checked against the case table, so a product added to a list without a
    // case here fails the test.
    EXPECT_EQ(std::size(DeviceFamilies::kFiveMsLatency), 3u);
    EXPECT_EQ(std::size(DeviceFamilies::kLatencyExtraMsAtStart), 1u);
    EXPECT_EQ(std::size(DeviceFamilies::kSixtyExtraFrames), 5u);
    audiosm::store32(&area->mConfigured, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
        auto info = identity(c.vendor, c.product);
        info->mFeatures.mLoaded = 1; // no family flags
        service->script([&](KernelScript& s) { s.queued[4] = chunksOf(*info); });
        device->Activate();
        ASSERT_TRUE(device->IsActive());
        EXPECT_EQ(device->getSafetyOffset(true), c.inputOffset);
        // 48 frames, 1 ms at 48 kHz, for every listed product.
        EXPECT_EQ(device->getSafetyOffset(false), 48u);
        // Before StartIO every product reports 412, the 8.6 ms latency.
        EXPECT_EQ(device->getLatency(true), 412u);
        // Only the one product with extra milliseconds at start is expected to change its input
        // latency once IO runs.
        device->StartIO();
        EXPECT_EQ(device->getLatency(true), c.latencyAfterStart);
        device->StopIO();
        device->Deactivate();
    }
}
