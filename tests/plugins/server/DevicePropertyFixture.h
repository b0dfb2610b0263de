// An active audio server device over the scripted kernel service, for the
// property tests: the device is made, mapped with its sub-objects and
// activated as discovery does; readers are fake processes by name.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/DeviceFamilies.h"
#include "device/ProcessNames.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/CAException.h"
#include "plugins/server/QnASCustomProperties.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "tests/device/DeviceLogicFixtures.h"
#include "tests/plugins/server/DevicePropertyTable.h"
#include "tests/plugins/server/ScriptedKernelService.h"

namespace hx::test {

using devicetable::code;
using devicetable::fcc;
using devicetable::kGlob;
using devicetable::kInpt;
using devicetable::kOther;
using devicetable::kOutp;
using devicetable::kPtru;

// The status a call threw, 0 when it returned.
template <typename F> OSStatus statusOf(F call) {
    // Only CAException is caught and turned into its status; any other exception still reaches the
    // test.
    try {
        call();
        return 0;
    } catch (const CAException& e) {
        return e.GetError();
    }
}

// Each test gets a freshly published service and a new device under a new object ID; TearDown
// undoes SetUp's steps in roughly reverse order, with the service unpublished last.
class DevicePropertyFixture : public ::testing::Test {
protected:
    // No fake process is ever added for this pid, and real processes are hidden, so reads from it
    // come from no process.
    static constexpr pid_t kUnknownPid = 987654;

    void SetUp() override {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        service = ScriptedKernelService::publish("SCRIPTED-UID");
        // The channel settings, vendor, model and UID strings are written before mConfigured is
        // stored as 1, so the flag is set only after the data it marks.
        area = reinterpret_cast<DriverSM*>(service->area(1));
        area->mChannelSettings = QnChannelSettings{48000, 2, 24, 2, 24, 0};
        std::strcpy(area->mVendorString, "Korvex");
        std::strcpy(area->mModelName, "HX-5100");
        std::strcpy(area->mDeviceUID, "KERNEL-UID");
        audiosm::store32(&area->mConfigured, 1);
        reinterpret_cast<AudioSM*>(service->area(4))->_layout(2, 48000, 0);
        reinterpret_cast<AudioSM*>(service->area(5))->_layout(2, 48000, 0);
        // Two replies are queued under key 4 and taken in order: first a 256-byte zero payload,
        // then a 148-byte one.
        service->script([](KernelScript& s) {
            s.queued[4].push_back({kIOReturnSuccess, std::vector<uint8_t>(256, 0), true, 256});
            s.queued[4].push_back({kIOReturnSuccess, std::vector<uint8_t>(148, 0), true, 148});
        });
        // The iterator's first match is the service just published.
        QnASPlugInIOKitIterator it(IOServiceMatching("ScriptedKernelService"));
        io_object_t entry = it.Next();
        // Same order as discovery: take an ID, make the device, map it under that ID, map its
        // sub-objects, then Activate. A failed ASSERT here ends SetUp early, and gtest skips the
        // test body.
        id = QnASPlugInObjectMap::GetNextObjectID();
        device = new QnASPlugInDevice(id, entry);
        IOObjectRelease(entry);
        QnASPlugInObjectMap::MapObject(id, device);
        device->mapSubObjects();
        device->Activate();
        ASSERT_TRUE(device->IsActive());
        // The HX-5100's description: 44100 and 48000.
        device->deviceInfo() = *devicelogic::hx5100Info(false);
        // With real processes hidden, the fake reader added here is the only process at kReaderPid
        // until reader() replaces it.
        hx::sys::hideRealProcesses(true); // the table holds the test's readers only
        hx::sys::addFakeProcess({kReaderPid, "", "Reader", 'S', 501});
    }
    void TearDown() override {
        // The requests a test's writes queued on the dispatch queues reach
        // this test's host (or none), never the next test's with the same
        // object ID.
        hx::dispatch::drainAll();
        hx::sys::clearFakeProcesses();
        hx::sys::hideRealProcesses(false);
        QnASPlugInPlugIn::sHost = nullptr;
        device->unmapSubObjects();
        QnASPlugInObjectMap::UnmapObject(id, device);
        ScriptedKernelService::unpublish(service);
    }

    // Changes only the device's stored description, not the kernel areas.
    void setIdentity(uint16_t vendor, uint16_t product) {
        device->deviceInfo().mVendor = vendor;
        device->deviceInfo().mProduct = product;
    }
    // The next reads come from a process of this name.
    pid_t reader(const std::string& name) {
        // Clearing first leaves exactly one fake process, so a later call renames the reader
        // instead of adding a second one.
        hx::sys::clearFakeProcesses();
        hx::sys::addFakeProcess({kReaderPid, name, name, 'S', 501});
        return kReaderPid;
    }
    size_t requestsOf(uint32_t req) {
        // Counts how often req appears in the service's recorded requests; 0 if it was never sent.
        const auto r = service->requests();
        return size_t(std::count(r.begin(), r.end(), req));
    }

    OSStatus get(AudioObjectPropertySelector sel, AudioObjectPropertyScope scope, UInt32 element,
                 UInt32 room, UInt32& size, void* data, pid_t pid = kReaderPid,
                 AudioObjectID object = 0) {
        // An object of 0 means the device's own id. room is the buffer size offered, and size
        // receives the byte count the device reports.
        const AudioObjectPropertyAddress a{sel, scope, element};
        return statusOf([&] {
            device->GetPropertyData(object ? object : id, pid, a, 0, nullptr, room, size, data);
        });
    }
    // A 4-byte word read.
    UInt32 word(AudioObjectPropertySelector sel, AudioObjectPropertyScope scope = kGlob,
                pid_t pid = kReaderPid) {
        // The 0xDEADBEEF sentinel stays visible if a successful read writes nothing. The returned
        // size is not checked.
        UInt32 value = 0xDEADBEEF, size = 0;
        EXPECT_EQ(get(sel, scope, 0, 4, size, &value, pid), 0) << sel;
        return value;
    }
    // An object read; the caller releases it.
    CFTypeRef object(AudioObjectPropertySelector sel, AudioObjectPropertyScope scope = kGlob,
                     UInt32 element = 0, pid_t pid = kReaderPid) {
        CFTypeRef value = nullptr;
        UInt32 size = 0;
        // 8 bytes of room holds one reference, and the size must come back as exactly 8.
        EXPECT_EQ(get(sel, scope, element, 8, size, &value, pid), 0) << sel;
        EXPECT_EQ(size, 8u);
        return value;
    }
    std::string text(AudioObjectPropertySelector sel, AudioObjectPropertyScope scope = kGlob,
                     UInt32 element = 0, pid_t pid = kReaderPid) {
        CFTypeRef s = object(sel, scope, element, pid);
        // A null answer becomes "(null)", so string comparisons fail with a readable value.
        if (!s) return "(null)";
        // Text longer than 255 UTF-8 bytes does not come back whole.
        char buffer[256] = {};
        CFStringGetCString(static_cast<CFStringRef>(s), buffer, sizeof buffer,
                           kCFStringEncodingUTF8);
        CFRelease(s);
        return buffer;
    }
    OSStatus set(AudioObjectPropertySelector sel, UInt32 size, const void* data,
                 AudioObjectPropertyScope scope = kGlob) {
        // Writes always go to element 0 and come from kReaderPid.
        const AudioObjectPropertyAddress a{sel, scope, 0};
        return statusOf(
            [&] { device->SetPropertyData(id, kReaderPid, a, 0, nullptr, size, data); });
    }
    OSStatus setObject(AudioObjectPropertySelector sel, CFTypeRef value) {
        // The reference is passed by address, with the size of the reference itself.
        return set(sel, sizeof value, &value);
    }

    // One pid serves every reader; reader() changes only the name behind it.
    static constexpr pid_t kReaderPid = 4711;
    // Members are built with the fixture, so they exist before SetUp and outlive TearDown.
    hx::test::TempRoot root;
    hx::clock::VirtualClock clock;
    ScriptedKernelService* service = nullptr;
    DriverSM* area = nullptr;
    QnASPlugInDevice* device = nullptr;
    AudioObjectID id = 0;
};

} // namespace hx::test
