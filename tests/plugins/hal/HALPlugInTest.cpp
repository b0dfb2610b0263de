// The HAL plug-in through the HAL host, on the whole simulated machine in
// this process and on the virtual clock: the installed bundle is loaded
// with dlopen, and every call goes host -> plug-in -> device layer ->
// kernel -> bus -> HX-5100 model.
#include "tests/plugins/hal/HALPlugInFixture.h"

#include "abi/ProductIdentities.h"
#include "sim/harness/device/DeviceRoad.h"
#include "sim/RingWatch.h"
#include "sim/StatedRoundTrip.h"
#include "tests/device/ProcedureTimes.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFPlugIn.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/cf/HXCF.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOLib.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/IOUSBHostFamily.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using hx::coreaudio::HALAnnouncement;
using hx::coreaudio::HALHost;
using hx::coreaudio::HALHostOptions;
using hx::devroad::DeviceRoad;
using hx::devroad::RampProc;

using namespace hx::haltest;

namespace {

std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        // Every entry that does not start with a dot is one thread, so the dot test drops only "."
        // and ".."; if the directory cannot be opened the count stays 0.
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// What a loaded plug-in holds of the platform: run-loop sources and timers,
// notification ports and other IOKit objects (connections, services,
// notifications, iterators).
struct Holdings {
    // Each member is read when a Holdings is constructed, so a default-constructed value is a
    // snapshot of the live counts at that moment; comparing a snapshot from before a load with one
    // from after an unload shows what the plug-in left behind.
    long sources = hx::cf::liveRunLoopSourceCount();
    long timers = hx::cf::liveRunLoopTimerCount();
    long ports = hx::iokit::liveNotificationPortCount();
    std::size_t objects = hx::iokit::liveObjectCount();
};

// Takes a fresh snapshot and checks each of the four counts against the earlier one, each with its
// own message, so a failure names the kind of object that is left over.
void expectSameHoldings(const Holdings& before) {
    const Holdings now;
    EXPECT_EQ(now.sources, before.sources) << "run-loop sources";
    EXPECT_EQ(now.timers, before.timers) << "run-loop timers";
    EXPECT_EQ(now.ports, before.ports) << "notification ports";
    EXPECT_EQ(now.objects, before.objects) << "IOKit objects";
}

// Builds host options giving the process name and the release the plug-in will see; the release
// defaults to an empty string.
HALHostOptions identity(const char* name, const char* release = "") {
    HALHostOptions o;
    o.processName = name;
    o.release = release;
    return o;
}

// ---- Loading

TEST_F(HALPlugIn, FactoryRefusesAnyOtherTypeAndCountsNothing) {
    // Loads the bundle's factory for the HAL plug-in type; the test then calls it with the
    // interface ID instead of the type ID.
    hx::cf::LoadedFactory f = hx::cf::loadFactory(bundle(), kAudioHardwarePlugInTypeID);
    ASSERT_NE(f.function, nullptr) << f.error;
    hx::log::Capture capture;
    // The wrong ID must yield null, and the log must show the factory was entered and then failed;
    // the failure line is searched from the entry's position, so the two must appear in that
    // order.
    EXPECT_EQ(f.function(nullptr, kAudioHardwarePlugInInterfaceID), nullptr);
    const std::string text = capture.text();
    const auto enter = text.find("Enter CreateAudio\n");
    ASSERT_NE(enter, std::string::npos) << text;
    EXPECT_NE(text.find("CreateAudio failed\n", enter), std::string::npos) << text;
    // A refused call counts no instance.
    EXPECT_EQ(instances(), 0);
}

TEST_F(HALPlugIn, FactoryWithoutOwnNameMakesNothing) {
    // With the real processes hidden the plug-in finds no name of its own, so even the correct
    // type ID makes nothing.
    hx::sys::hideRealProcesses(true);
    hx::cf::LoadedFactory f = hx::cf::loadFactory(bundle(), kAudioHardwarePlugInTypeID);
    ASSERT_NE(f.function, nullptr) << f.error;
    hx::log::Capture capture;
    EXPECT_EQ(f.function(nullptr, kAudioHardwarePlugInTypeID), nullptr);
    const std::string text = capture.text();
    const auto none = text.find("No process dectected\n");
    ASSERT_NE(none, std::string::npos) << text;
    // The failure must be logged after the no-process line, searched from that line's position.
    EXPECT_NE(text.find("CreateAudio failed\n", none), std::string::npos);
    EXPECT_EQ(instances(), 0);
}

TEST_F(HALPlugIn, LoadsLogsIntoTheHostsSinkAndCountsOneInstance) {
    hx::log::Capture capture;
    // The name given through identity() must appear in the factory's log line, followed by the
    // device class name.
    ASSERT_EQ(load(identity("hxhaltest")), 0);
    EXPECT_NE(capture.text().find("CreateAudio: CurrentprocessName hxhaltest "
                                  "ZrKernelDeviceKorvexHX5100\n"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(instances(), 1);
    // A loaded plug-in has a non-zero object ID and has already listed the one present device.
    EXPECT_NE(mHost->plugInObjectID(), 0u);
    EXPECT_EQ(mHost->devices().size(), 1u);
}

TEST_F(HALPlugIn, QueryInterfaceAnswersTheSameReferenceForItsInterfacesOnly) {
    ASSERT_EQ(load(), 0);
    AudioHardwarePlugInRef ref = mHost->plugIn();
    const CFUUIDRef known[] = {IUnknownUUID,
                               kAudioHardwarePlugInInterface4ID,
                               kAudioHardwarePlugInInterface3ID,
                               kAudioHardwarePlugInInterface2ID,
                               kAudioHardwarePlugInInterfaceID,
                               kAudioHardwarePlugInTypeID};
    // AddRef returns the new count; releasing right away and subtracting one gives the count held
    // before the test, e.g. if the host holds 1, AddRef returns 2 and base becomes 1.
    ULONG base = (*ref)->AddRef(ref);
    (*ref)->Release(ref);
    --base;
    // Each known ID must answer S_OK with the same pointer and add one reference, so the next
    // AddRef returns base + 2; the two Releases undo the query's reference and the test's own.
    for (CFUUIDRef uuid : known) {
        void* out = nullptr;
        EXPECT_EQ((*ref)->QueryInterface(ref, CFUUIDGetUUIDBytes(uuid), &out), S_OK);
        EXPECT_EQ(out, ref);
        EXPECT_EQ((*ref)->AddRef(ref), base + 2) << "QueryInterface adds one";
        (*ref)->Release(ref);
        (*ref)->Release(ref);
    }
    // An ID none of the known interfaces use; out is preset to ref, so the check below shows the
    // refused query writes null rather than leaving the pointer as it was.
    CFUUIDRef other =
        CFUUIDCreateFromString(nullptr, CFSTR("12345678-1234-1234-1234-123456789ABC"));
    void* out = ref;
    EXPECT_EQ((*ref)->QueryInterface(ref, CFUUIDGetUUIDBytes(other), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // Only the test's own AddRef is counted, base + 1, so the refused query added no reference.
    EXPECT_EQ((*ref)->AddRef(ref), base + 1) << "count unchanged";
    (*ref)->Release(ref);
    CFRelease(other);
}

TEST_F(HALPlugIn, ASecondInitializeKeepsTheOneManager) {
    ASSERT_EQ(load(), 0);
    AudioHardwarePlugInRef ref = mHost->plugIn();
    const auto before = mHost->devices();
    // Both initializers are called again on an already loaded plug-in; afterwards the device list
    // is unchanged and only the first load's two announcements exist.
    EXPECT_EQ((*ref)->Initialize(ref), 0);
    EXPECT_EQ((*ref)->InitializeWithObjectID(ref, 99), 0);
    settle();
    EXPECT_EQ(mHost->devices(), before);
    EXPECT_EQ(mHost->announcements().size(), 2u) << "one device, one stream list";
}

// One release case: the release string the host reports as coreaudiod, the status load must
// return, and whether the plug-in publishes devices.
struct AudioServerCase {
    const char* release;
    OSStatus status;
    bool published;
};

class HALPlugInInAudioServer : public HALPlugIn,
                               public ::testing::WithParamInterface<AudioServerCase> {};

// With release 13.0.0 the load fails and nothing is published, not even a device plugged later;
// with 12.6.0 the load succeeds and the later device is added as well.
TEST_P(HALPlugInInAudioServer, PublishesOnlyUpToRelease12) {
    const AudioServerCase c = GetParam();
    ASSERT_EQ(load(identity("coreaudiod", c.release)), c.status);
    EXPECT_EQ(mHost->devices().size(), c.published ? 1u : 0u);
    plugSecond();
    if (c.published) {
        EXPECT_TRUE(devicesBecome(2));
    } else {
        // In the refused case the machine runs for a stretch long enough for a later plug to have
        // been published before the list is checked.
        mRoad->run(1000000);
        settle();
        EXPECT_EQ(mHost->devices().size(), 0u) << "later plugs included";
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, HALPlugInInAudioServer,
                         ::testing::Values(AudioServerCase{"13.0.0", kAudioHardwareUnspecifiedError,
                                                           false},
                                           AudioServerCase{"12.6.0", 0, true}));

TEST_F(HALPlugIn, ReleaseToZeroTearsDownForASecondAndLeavesNothing) {
    // Baselines taken before the load: thread count, the service's user-client count and the
    // platform holdings.
    const std::size_t threads = threadCount();
    const int32_t connections = mRoad->harness()->service()->getUserClientCount();
    const Holdings held;
    ASSERT_EQ(load(), 0);
    EXPECT_GT(mRoad->harness()->service()->getUserClientCount(), connections);
    EXPECT_EQ(instances(), 1);
    {
        // While loaded, the plug-in must hold more sources, ports and objects than before, so the
        // equality checks after unload show real release and not counts that never moved.
        const Holdings loaded;
        EXPECT_GT(loaded.sources, held.sources) << "the manager's notification port's source";
        EXPECT_GT(loaded.ports, held.ports);
        EXPECT_GT(loaded.objects, held.objects);
    }
    const uint64_t before = hx::clock::nowNanos();
    mHost->unload();
    // The unload must take at least one second on the clock: 1000000000 ns between the two
    // readings.
    EXPECT_GE(hx::clock::nowNanos() - before, 1000000000ull);
    EXPECT_EQ(instances(), 0);
    // Waits for the kernel side to go quiet before comparing, so releases still under way are
    // counted as done.
    hx::kern::waitQuiet();
    expectSameHoldings(held);
    EXPECT_EQ(threadCount(), threads) << "no thread of the plug-in or host remains";
    EXPECT_EQ(mRoad->harness()->service()->getUserClientCount(), connections)
        << "no connection of the plug-in remains";
}

// ---- Publication

TEST_F(HALPlugIn, PublishesAPresentDeviceInsideInitialize) {
    ASSERT_EQ(load(), 0);
    const auto a = mHost->announcements();
    // A load with one present device makes exactly two announcements: DevicesCreated, then
    // StreamsCreated for that same device.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, HALAnnouncement::Kind::DevicesCreated);
    EXPECT_EQ(a[1].kind, HALAnnouncement::Kind::StreamsCreated);
    EXPECT_EQ(a[1].device, a[0].device);
    ASSERT_EQ(a[1].streams.size(), 2u);
    // Stream IDs come after the device's, and the input stream's below the output's; the host's
    // stream list must match the announced one.
    EXPECT_LT(a[0].device, a[1].streams[0]);
    EXPECT_LT(a[1].streams[0], a[1].streams[1]) << "input, then output";
    EXPECT_EQ(mHost->streams(a[0].device), a[1].streams);
}

TEST_F(HALPlugIn, PublishesALaterDeviceAndAnnouncesItsDeathOnce) {
    ASSERT_EQ(load(), 0);
    settle(); // the first device's notice is delivered
    std::atomic<int> listChanges{0};
    // Counts each change of the system object's device list, so the test can check that one plug
    // and one unplug each notify exactly once.
    mHost->addListener(
        kAudioObjectSystemObject,
        {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0},
        [&](AudioObjectID, UInt32, const AudioObjectPropertyAddress*) { ++listChanges; });
    plugSecond();
    ASSERT_TRUE(devicesBecome(2));
    auto list = mHost->devices();
    const AudioDeviceID second = list[1];
    EXPECT_EQ(listChanges.load(), 1);
    unplugSecond();
    EXPECT_TRUE(devicesBecome(1));
    std::size_t died = 0;
    // Only DevicesDied announcements naming the second device are counted; there must be exactly
    // one, and the list changes total two.
    for (const auto& a : mHost->announcements())
        died += a.kind == HALAnnouncement::Kind::DevicesDied && a.device == second;
    EXPECT_EQ(died, 1u);
    EXPECT_EQ(listChanges.load(), 2);
    AudioTimeStamp t{};
    // Once removed, the second device's ID answers kNoDevice.
    EXPECT_EQ(AudioDeviceGetCurrentTime(second, &t), kNoDevice);
}

// While a removed device's death is being announced its IDs are already 0:
// a call on device or stream 0 in that moment answers as for no object, and
// never reaches the dying device.
TEST_F(HALPlugIn, IDZeroNamesNoObjectWhileADeathIsAnnounced) {
    ASSERT_EQ(load(), 0);
    plugSecond();
    ASSERT_TRUE(devicesBecome(2));
    struct Answer {
        OSStatus status = 1;
        UInt32 size = 0;
    };
    // Asks the nominal rate of a device or the 'sfmt' property of a stream, passing a
    // Float64-sized buffer, and records both the status and the size written back.
    const auto asked = [](AudioObjectID object, bool stream) {
        Answer a;
        Float64 rate = 0;
        a.size = sizeof rate;
        a.status = stream ? AudioStreamGetProperty(object, 0, hx::coreaudio::fourCC("sfmt"),
                                                   &a.size, &rate)
                          : AudioDeviceGetProperty(object, 0, false, hx::coreaudio::fourCC("nsrt"),
                                                   &a.size, &rate);
        return a;
    };
    // An ID the test treats as naming no object; its answers are the reference that ID 0 is
    // compared with while a death is announced.
    const AudioObjectID never = 0x7FFF0000;
    const Answer noDevice = asked(never, false), noStream = asked(never, true);
    ASSERT_EQ(noDevice.status, kNoDevice);
    // For a stream only a non-zero status is required, not a particular code.
    ASSERT_NE(noStream.status, 0);
    Answer device, stream;
    bool held = false;
    // The callback runs while the host holds the next DevicesDied announcement; during it ID 0 is
    // asked as a device and as a stream, and both answers must match the no-object reference in
    // status and size.
    mHost->holdNextDevicesDied([&] {
        held = true;
        device = asked(0, false);
        stream = asked(0, true);
    });
    unplugSecond();
    ASSERT_TRUE(devicesBecome(1));
    ASSERT_TRUE(held);
    EXPECT_EQ(device.status, noDevice.status);
    EXPECT_EQ(device.size, noDevice.size);
    EXPECT_EQ(stream.status, noStream.status);
    EXPECT_EQ(stream.size, noStream.size);
}

// A later device is published from the main run loop (thread M): with the
// program running that loop itself, virtual time passes and nothing is
// published until the test thread, declared the main thread, runs it.
TEST_F(HALPlugIn, ALaterDeviceIsPublishedOnTheThreadRunningTheMainLoop) {
    // The test thread is declared the main thread, and with runMainLoop false the host does not
    // run that loop, so only the test's own CFRunLoopRunInMode calls can publish a later device.
    hx::cf::setMainThread();
    HALHostOptions options;
    options.runMainLoop = false;
    ASSERT_EQ(load(options), 0);
    ASSERT_EQ(mHost->devices().size(), 1u) << "the present device, inside Initialize";
    plugSecond();
    mRoad->run(1000000);
    settle();
    // A virtual second has passed since the plug, yet the list still holds only the device
    // published inside Initialize.
    EXPECT_EQ(mHost->devices().size(), 1u) << "not published while the main loop does not run";
    bool published = false;
    // Up to 300 rounds: run the loop once without waiting, settle, and check; if the device is not
    // yet there, advance the machine by 10000 before the next try.
    for (int i = 0; i < 300 && !published; ++i) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        settle();
        published = mHost->devices().size() == 2;
        if (!published) mRoad->run(10000);
    }
    EXPECT_TRUE(published) << "published once the main thread runs its loop";
    std::size_t created = 0;
    for (const auto& a : mHost->announcements())
        created += a.kind == HALAnnouncement::Kind::DevicesCreated;
    // Two DevicesCreated in all: the present device inside Initialize and the later one from the
    // main loop.
    EXPECT_EQ(created, 2u);
}

TEST_F(HALPlugIn, PublishesAnOutputOnlyDeviceWithItsOutputStreamOnly) {
    ASSERT_EQ(load(), 0);
    settle();
    // The count before the plug, so only announcements made afterwards for this device are
    // collected.
    const std::size_t before = mHost->announcements().size();
    const AudioDeviceID only = plugOutputOnly();
    ASSERT_NE(only, 0u);
    std::vector<HALAnnouncement> made;
    const auto all = mHost->announcements();
    for (std::size_t i = before; i < all.size(); ++i)
        if (all[i].device == only) made.push_back(all[i]);
    // Exactly two announcements for the output-only device, DevicesCreated then StreamsCreated,
    // with one stream in the list.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].kind, HALAnnouncement::Kind::DevicesCreated);
    EXPECT_EQ(made[1].kind, HALAnnouncement::Kind::StreamsCreated);
    ASSERT_EQ(made[1].streams.size(), 1u) << "the output stream only";
    EXPECT_EQ(mHost->streams(only), made[1].streams);
    AudioStreamID out = 0;
    UInt32 size = 4;
    // 'stm#' on the output side returns the one stream ID, which must be the announced one.
    ASSERT_EQ(AudioDeviceGetProperty(only, 0, false, hx::coreaudio::fourCC("stm#"), &size, &out),
              0);
    EXPECT_EQ(out, made[1].streams[0]);
    // Stream ID 0 (its input's) finds nothing.
    UInt32 dir = 0;
    size = 4;
    // The device's input stream ID is 0, and asking stream 0 for its direction answers kNoDevice.
    EXPECT_EQ(AudioStreamGetProperty(0, 0, hx::coreaudio::fourCC("sdir"), &size, &dir), kNoDevice);
}

TEST_F(HALPlugIn, AFailedClaimLeavesTheDeviceUnlistedAndUnannounced) {
    ASSERT_EQ(load(), 0);
    const auto before = mHost->announcements().size();
    // The host fails the next device claim; the plugged device then appears neither in the list
    // nor in any new announcement.
    mHost->failNextClaim();
    plugSecond();
    mRoad->run(1000000);
    settle();
    EXPECT_EQ(mHost->devices().size(), 1u);
    EXPECT_EQ(mHost->announcements().size(), before);
}

TEST_F(HALPlugIn, AFailedDevicesCreatedLeavesTheDeviceUnlistedWithoutStreams) {
    ASSERT_EQ(load(), 0);
    const auto before = mHost->announcements().size();
    // The host fails the next DevicesCreated, so the device stays unlisted and no StreamsCreated
    // follows.
    mHost->failNextDevicesCreated();
    plugSecond();
    mRoad->run(1000000);
    settle();
    EXPECT_EQ(mHost->devices().size(), 1u);
    EXPECT_EQ(mHost->announcements().size(), before) << "no StreamsCreated";
    // Its later removal announces a death the host ignores.
    hx::log::Capture capture;
    unplugSecond();
    // Waits for a new announcement after the unplug; it must be the host's DiedIgnored, with a log
    // line saying the host ignored a device it never created.
    EXPECT_TRUE(settleUntil([&] { return mHost->announcements().size() > before; }));
    const auto a = mHost->announcements();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back().kind, HALAnnouncement::Kind::DiedIgnored);
    EXPECT_NE(capture.text().find("which it never created; ignored"), std::string::npos);
}

TEST_F(HALPlugIn, TeardownWithAListedDeviceAnnouncesNoDeath) {
    ASSERT_EQ(load(), 0);
    plugSecond();
    ASSERT_TRUE(devicesBecome(2));
    AudioHardwarePlugInRef ref = mHost->plugIn();
    // Tearing down with two devices listed must announce no death for either.
    EXPECT_EQ((*ref)->Teardown(ref), 0);
    settle();
    for (const auto& a : mHost->announcements())
        EXPECT_NE(a.kind, HALAnnouncement::Kind::DevicesDied);
}

// ---- IO procedures and timing

OSStatus silentProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
    // A procedure that does nothing, used where only the answers of the calls matter.
    return 0;
}

TEST_F(HALPlugIn, IOCallsAnswerAsTheTableSays) {
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    ASSERT_NE(dev, 0u);
    // An ID 1000 above the only device, which the table expects to name no device.
    const AudioDeviceID unknown = dev + 1000;
    AudioTimeStamp t{};
    AudioDeviceIOProcID id = nullptr;
    struct Row {
        const char* what;
        OSStatus got;
        OSStatus want;
    };
    // The calls run as the array is built, in the written order, so "GetCurrentTime before start"
    // comes last. silentProc is never made an ID on dev (the add on the unknown device fails), so
    // the stale rows use a procedure the device does not hold. A null argument is refused before
    // the device is looked up: GetCurrentTime with null answers kBadArgument even for the unknown
    // ID.
    const Row rows[] = {
        {"AddIOProc unknown", AudioDeviceAddIOProc(unknown, silentProc, nullptr), kNoDevice},
        {"RemoveIOProc unknown", AudioDeviceRemoveIOProc(unknown, silentProc), kNoDevice},
        {"Start unknown", AudioDeviceStart(unknown, nullptr), kNoDevice},
        {"Stop unknown", AudioDeviceStop(unknown, nullptr), kNoDevice},
        {"GetCurrentTime unknown", AudioDeviceGetCurrentTime(unknown, &t), kNoDevice},
        {"CreateIOProcID unknown", AudioDeviceCreateIOProcID(unknown, silentProc, nullptr, &id),
         kNoDevice},
        {"DestroyIOProcID unknown", AudioDeviceDestroyIOProcID(unknown, silentProc), kNoDevice},
        {"CreateIOProcID ID 0", AudioDeviceCreateIOProcID(0, silentProc, nullptr, &id),
         kBadArgument},
        {"CreateIOProcID no proc", AudioDeviceCreateIOProcID(dev, nullptr, nullptr, &id),
         kBadArgument},
        {"CreateIOProcID no out", AudioDeviceCreateIOProcID(dev, silentProc, nullptr, nullptr),
         kBadArgument},
        {"GetCurrentTime null", AudioDeviceGetCurrentTime(dev, nullptr), kBadArgument},
        {"GetCurrentTime null unknown", AudioDeviceGetCurrentTime(unknown, nullptr), kBadArgument},
        {"Read", AudioDeviceRead(dev, &t, nullptr), kError},
        {"TranslateTime", AudioDeviceTranslateTime(dev, &t, &t), kError},
        {"StartAtTime", AudioDeviceStartAtTime(dev, silentProc, &t, 0), kError},
        {"GetNearestStartTime", AudioDeviceGetNearestStartTime(dev, &t, 0), kError},
        {"AddIOProc null", AudioDeviceAddIOProc(dev, nullptr, nullptr), kError},
        {"Start stale", AudioDeviceStart(dev, silentProc), kError},
        {"Stop stale", AudioDeviceStop(dev, silentProc), kError},
        {"DestroyIOProcID stale", AudioDeviceDestroyIOProcID(dev, silentProc), kError},
        {"GetCurrentTime before start", AudioDeviceGetCurrentTime(dev, &t),
         kAudioHardwareNotRunningError},
    };
    // Each failing row's message names the call.
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
}

TEST_F(HALPlugIn, AnIOProcIDOfAnotherDeviceIsRefused) {
    ASSERT_EQ(load(), 0);
    plugSecond();
    ASSERT_TRUE(devicesBecome(2));
    auto list = mHost->devices();
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(list[0], silentProc, nullptr, &id), 0);
    ASSERT_NE(id, nullptr);
    // An ID made on the first device is refused by Start and Destroy on the second; destroying it
    // on its own device succeeds once, and a second destroy is refused as stale.
    EXPECT_EQ(AudioDeviceStart(list[1], id), kError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(list[1], id), kError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(list[0], id), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(list[0], id), kError) << "stale";
}

// Reads the running flag; 7 is both the preset and the answer on a failed read, so a failure never
// looks like 0 or 1.
UInt32 isRunning(AudioDeviceID dev) {
    UInt32 v = 7, size = sizeof v;
    if (AudioDeviceGetProperty(dev, 0, false, kAudioDevicePropertyDeviceIsRunning, &size, &v) != 0)
        return 7;
    return v;
}

TEST_F(HALPlugIn, TheStartingStreamFlagCoversAHeldStartOnly) {
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    RampProc ramp;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, &RampProc::proc, &ramp, &id), 0);
    EXPECT_EQ(isRunning(dev), 0u);
    // The next memory mapping is held so that Start stays inside its work; the starter thread
    // takes part in the clock with a seat reserved on the test thread.
    hx::iokit::holdNextMapMemory();
    std::atomic<OSStatus> started{1};
    std::thread starter([&, seat = hx::clock::Reservation()]() mutable {
        hx::clock::Participant p(std::move(seat));
        started = AudioDeviceStart(dev, id);
    });
    hx::iokit::waitForHeldMapMemory();
    // While the start is held, another thread reads the flag as 1.
    EXPECT_EQ(isRunning(dev), 1u) << "read on another thread during the start";
    hx::iokit::releaseHeldMapMemory();
    {
        // The join is made under an Idle scope, marking the blocked test thread idle to the clock
        // while the starter finishes.
        hx::clock::Idle idle;
        starter.join();
    }
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(AudioDeviceStop(dev, id), 0);
    mRoad->run(20000);
    // After Stop and a short run the flag reads 0 again.
    EXPECT_EQ(isRunning(dev), 0u) << "clear once Start returned";
    // A failed Start clears it as well.
    EXPECT_EQ(AudioDeviceStart(dev, silentProc), kError);
    EXPECT_EQ(isRunning(dev), 0u);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

// The time stamps a procedure gets through the HAL: input sample time from
// 0, +N a cycle; output at the input plus the input and output offsets (each
// the buffer plus the direction's latency); rising host times; a buffer size
// set mid-run ('fsiz') shifts both as the device's preparation says.
TEST_F(HALPlugIn, ProcedureTimeStampsFollowTheCyclesAndABufferSizeChange) {
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    ASSERT_NE(dev, 0u);
    auto latency = [&](bool input) {
        UInt32 v = 0, size = sizeof v;
        EXPECT_EQ(AudioDeviceGetProperty(dev, 0, input, hx::coreaudio::fourCC("ltnc"), &size, &v),
                  0);
        return int64_t(v);
    };
    auto setFrames = [&](UInt32 frames) {
        return AudioDeviceSetProperty(dev, nullptr, 0, false, hx::coreaudio::fourCC("fsiz"),
                                      sizeof frames, &frames);
    };
    // The buffer is set to 256 first, so the offsets before the change come from a known size.
    ASSERT_EQ(setFrames(256), 0);
    RampProc ramp;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, &RampProc::proc, &ramp, &id), 0);
    ASSERT_EQ(AudioDeviceStart(dev, id), 0);
    mRoad->run(200000);
    // Each offset is the buffer plus that direction's latency, read after the first stretch;
    // atChange is the index of the first time stamp that may follow the change to 512.
    const devicetest::Offsets before{256 + latency(true), 256 + latency(false)};
    const size_t atChange = ramp.times.size();
    ASSERT_EQ(setFrames(512), 0);
    mRoad->run(200000);
    const devicetest::Offsets after{512 + latency(true), 512 + latency(false)};
    ASSERT_EQ(AudioDeviceStop(dev, id), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
    mRoad->run(20000);
    // At least ten cycles on each side of the change, so both stretches are really checked.
    ASSERT_GT(atChange, 10u);
    ASSERT_GT(ramp.times.size(), atChange + 10);
    devicetest::expectProcedureTimes(ramp.times, 256, 512, before, after);
}

TEST_F(HALPlugIn, AnIOProcIDStartedFromAProgramThreadPlaysAndRecordsBitExact) {
    // The device layer's rings, from before the plug-in opens the device:
    // the write-ahead it states in them with every write.
    hx::sim::MappedRings rings;
    // Collects every write-ahead the layer states; known() tells whether any was seen and
    // changed() whether it ever differed.
    hx::sim::StatedFigure writeAhead;
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    ASSERT_NE(dev, 0u);
    RampProc ramp;
    // After each cycle, reads the offset stated in the output ring; a negative value means none is
    // stated and is skipped.
    ramp.onCycle = [&](uint32_t) {
        if (const int64_t ahead = hx::sim::statedWriteOffset(rings.outputRing()); ahead >= 0)
            writeAhead.see(ahead);
    };
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, &RampProc::proc, &ramp, &id), 0);
    std::atomic<OSStatus> started{1};
    // Start is called from a separate thread holding a clock seat, with the test thread idle on
    // the clock while it joins.
    std::thread program([&, seat = hx::clock::Reservation()]() mutable {
        hx::clock::Participant p(std::move(seat));
        started = AudioDeviceStart(dev, id);
    });
    {
        hx::clock::Idle idle;
        program.join();
    }
    ASSERT_EQ(started.load(), 0);
    mRoad->run(400000);
    AudioTimeStamp now{};
    EXPECT_EQ(AudioDeviceGetCurrentTime(dev, &now), 0);
    // Once running, the device's current sample time is past 0.
    EXPECT_GT(now.mSampleTime, 0.0);
    // The run asked for the machine's time from the first call to the stop,
    // at the rate the device runs at (the machine's other client set it; the
    // program did not ask for another).
    UInt32 frameSize = 0, inLatency = 0, size = 4;
    ASSERT_EQ(
        AudioDeviceGetProperty(dev, 0, false, hx::coreaudio::fourCC("fsiz"), &size, &frameSize), 0);
    size = 4;
    ASSERT_EQ(
        AudioDeviceGetProperty(dev, 0, true, hx::coreaudio::fourCC("ltnc"), &size, &inLatency), 0);
    Float64 rate = 0;
    size = sizeof rate;
    ASSERT_EQ(AudioDeviceGetProperty(dev, 0, false, hx::coreaudio::fourCC("nsrt"), &size, &rate),
              0);
    // Records the rate, buffer size, input latency and stepped clock at the stop, so classify
    // knows which frames must have come back.
    ramp.markStop(UInt32(rate), frameSize, inLatency, hx::sim::loopback::StopClock::Stepped);
    ASSERT_EQ(AudioDeviceStop(dev, id), 0);
    // The call count at the stop; the further run must add none.
    const uint64_t calls = ramp.calls.load();
    mRoad->run(50000);
    EXPECT_EQ(ramp.calls.load(), calls) << "Stop detaches";
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
    // A second destroy of the same ID is refused as stale.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), kError);

    // One call per buffer of the 0.4 s run, less the start-up.
    EXPECT_GE(calls, uint64_t(48000) * 4 / 10 / 256 * 8 / 10);
    EXPECT_EQ(ramp.frameSizeErrors.load(), 0u);
    // At the round trip the device layer and the kernel state: its
    // write-ahead on the kernel's rings' own.
    ASSERT_TRUE(writeAhead.known()) << "the layer stated its write-ahead";
    EXPECT_FALSE(writeAhead.changed());
    // The expected round trip comes from the first stated write-ahead and the rate; classify
    // checks the recording against it: one round-trip timeline, no lost frames, every counted
    // frame matched, one timeline.
    ramp.expectedRoundTrip = hx::sim::statedRoundTrip(writeAhead.first(), UInt32(rate));
    const auto result = ramp.classify();
    EXPECT_GT(ramp.expectedFrames, 0u) << "the run's length given";
    EXPECT_EQ(result.roundTripTimelines, 1u);
    EXPECT_EQ(result.roundTrip, ramp.expectedRoundTrip);
    EXPECT_EQ(result.lost(), 0u) << result.failure();
    EXPECT_EQ(result.matched, result.counted);
    EXPECT_EQ(result.timelines, 1u);
}

// One platform: the plug-in's audio thread waits on the host process's
// virtual clock, so while the test thread runs (and time stands still) no
// cycle happens, however much wall time passes.
TEST_F(HALPlugIn, ThePlugInsAudioThreadAdvancesOnlyAsTheClockIsStepped) {
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    ASSERT_NE(dev, 0u);
    RampProc ramp;
    // Recording is off, so only the calls are counted.
    ramp.record = false;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, &RampProc::proc, &ramp, &id), 0);
    ASSERT_EQ(AudioDeviceStart(dev, id), 0);
    mRoad->run(50000);
    const uint64_t calls = ramp.calls.load();
    EXPECT_GT(calls, 0u) << "cycles while the clock runs";
    // Snapshot of virtual time; 80 ms of wall-clock sleep must leave both it and the call count
    // unchanged.
    const uint64_t virtualNow = hx::clock::nowNanos();
    std::this_thread::sleep_for(std::chrono::milliseconds(80)); // wall time, clock not run
    EXPECT_EQ(hx::clock::nowNanos(), virtualNow) << "virtual time stood still";
    EXPECT_EQ(ramp.calls.load(), calls) << "no cycle without a step of the clock";
    mRoad->run(50000);
    // Stepping the clock again brings more calls.
    EXPECT_GT(ramp.calls.load(), calls) << "cycles again once the clock runs";
    EXPECT_EQ(AudioDeviceStop(dev, id), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

TEST_F(HALPlugIn, UnloadUndoesWhatTheProgramLeft) {
    // Holdings taken before the load; the procedure is still started and is never stopped or
    // destroyed, so the unload alone must release everything.
    const Holdings held;
    ASSERT_EQ(load(), 0);
    const AudioDeviceID dev = onlyDevice();
    RampProc ramp;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, &RampProc::proc, &ramp, &id), 0);
    ASSERT_EQ(AudioDeviceStart(dev, id), 0);
    mRoad->run(50000);
    EXPECT_GT(ramp.calls.load(), 0u);
    // Threads are counted while running, the plug-in's audio thread included; after the unload the
    // count must be lower.
    const std::size_t threads = threadCount();
    mHost->unload();
    hx::kern::waitQuiet();
    expectSameHoldings(held);
    const uint64_t calls = ramp.calls.load();
    mRoad->run(50000);
    // No procedure calls happen after the unload, however far the clock runs.
    EXPECT_EQ(ramp.calls.load(), calls);
    EXPECT_LT(threadCount(), threads) << "the audio thread and the host's threads ended";
    EXPECT_EQ(instances(), 0);
}

} // namespace
