// The driver reached through the user-side IOKit calls (in-process
// transport) on the booted machine, on the virtual clock: discovery by
// class, the open and the first requests, the shared memory types at their
// exact sizes, and an unplug seen through general interest and a terminate
// notification while the held service stays readable. The rows the
// cross-process suite checks too (UserSideRows.h) run here against the same
// HX-5100, with tasks this test makes for the other "processes".
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_StateChange.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "driver/engine/ZrDevice.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/kern/IOLib.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "tests/system/UserSideRequests.h"
#include "tests/system/UserSideRows.h"

namespace {

constexpr const char* kServiceClass = "ZrKernelDeviceKorvexHX5100";

struct Seen {
    int terminated = 0;
    std::vector<uint32_t> messages;
    std::vector<uint32_t> stateChanges;
};

void onTerminate(void* refCon, io_iterator_t it) {
    while (io_service_t s = IOIteratorNext(it)) {
        ++static_cast<Seen*>(refCon)->terminated;
        IOObjectRelease(s);
    }
}

void onInterest(void* refCon, io_service_t, natural_t type, void* argument) {
    auto* seen = static_cast<Seen*>(refCon);
    seen->messages.push_back(type);
    if (type == kIOMessageServicePropertyChange && argument) {
        QN_StateChange change;
        std::memcpy(&change, argument, sizeof change); // a 36-byte copy
        EXPECT_EQ(change.mSize, 36u);
        seen->stateChanges.push_back(change.mCode);
    }
}

TEST(IOKitRoad, DiscoveryCallsMemoryAndUnplugThroughTheUserSideCalls) {
    hx::harness::ClientHarness machine;
    ASSERT_TRUE(machine.boot()) << machine.lastError();

    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kServiceClass), &it), KERN_SUCCESS);
    io_service_t service = IOIteratorNext(it);
    ASSERT_NE(service, 0u);
    EXPECT_EQ(IOIteratorNext(it), 0u);
    IOObjectRelease(it);
    CFTypeRef uid = IORegistryEntryCreateCFProperty(service, CFSTR("deviceUID"), nullptr, 0);
    ASSERT_NE(uid, nullptr);
    char uidText[128] = {};
    CFStringGetCString(CFStringRef(uid), uidText, sizeof uidText, kCFStringEncodingUTF8);
    CFRelease(uid);
    EXPECT_GT(std::strlen(uidText), 0u);

    IONotificationPortRef port = userside::runLoopPort();
    Seen seen;
    io_iterator_t term = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification,
                                               IOServiceMatching(kServiceClass), onTerminate, &seen,
                                               &term),
              KERN_SUCCESS);
    onTerminate(&seen, term); // drained: armed
    io_object_t interest = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest, onInterest, &seen,
                                               &interest),
              KERN_SUCCESS);

    // Type 4 never gives a client; type 0 opens.
    io_connect_t none = 0, c = 0;
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 4, &none), kIOReturnBadArgument);
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &c), KERN_SUCCESS);
    OSXDispatch rec{};
    size_t outSize = 0;
    int pid = 0;
    ASSERT_EQ(pid_for_task(mach_task_self(), &pid), KERN_SUCCESS);
    qnWriteU32(&rec, kOSXDispatchValueOffset, uint32_t(pid));
    EXPECT_EQ(request(c, 30, rec, &outSize), kIOReturnSuccess);
    rec = OSXDispatch{};
    ASSERT_EQ(request(c, 27, rec, &outSize), kIOReturnSuccess);
    EXPECT_EQ(outSize, sizeof rec);
    EXPECT_NE(qnReadU64(&rec, kOSXDispatchValueOffset), 0u);
    // Req 25 answers the HAL version: 0 on a fresh machine, then the first
    // one Req 24 set.
    uint32_t firstVersion = 1;
    expectHALVersionReads(c, &firstVersion);
    EXPECT_EQ(firstVersion, 0u);

    // Limits are the user side's own: the kernel never sees these.
    std::vector<uint64_t> scalars(17, 0);
    EXPECT_EQ(IOConnectCallScalarMethod(c, 0, scalars.data(), 17, nullptr, nullptr),
              kIOReturnBadArgument);
    std::vector<uint8_t> big(4097, 0);
    size_t bigOut = 0;
    EXPECT_EQ(IOConnectCallStructMethod(c, 0, big.data(), big.size(), nullptr, &bigOut),
              kIOReturnBadArgument);

    mach_vm_address_t sm = 0, ring = 0;
    mach_vm_size_t smSize = 0, ringSize = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, 1, mach_task_self(), &sm, &smSize, kIOMapAnywhere),
              KERN_SUCCESS);
    EXPECT_EQ(smSize, sizeof(DriverSM));
    ASSERT_EQ(IOConnectMapMemory64(c, 5, mach_task_self(), &ring, &ringSize, kIOMapAnywhere),
              KERN_SUCCESS);
    EXPECT_EQ(ringSize, 540656u);

    // Unplug: the driver's messages, then the terminate notification; the
    // held handle still reads its identity.
    EXPECT_EQ(IOServiceClose(c), KERN_SUCCESS);
    machine.bus()->unplug(machine.port());
    for (int i = 0; i < 4000 && seen.terminated == 0; ++i)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
    EXPECT_EQ(seen.terminated, 1);
    ASSERT_FALSE(seen.messages.empty());
    EXPECT_EQ(seen.messages.back(), kIOMessageServiceIsTerminated);
    ASSERT_FALSE(seen.stateChanges.empty());
    EXPECT_EQ(seen.stateChanges.back(), 0xFFFFFFFFu); // the device is gone
    uid = IORegistryEntryCreateCFProperty(service, CFSTR("deviceUID"), nullptr, 0);
    ASSERT_NE(uid, nullptr);
    char after[128] = {};
    CFStringGetCString(CFStringRef(uid), after, sizeof after, kCFStringEncodingUTF8);
    CFRelease(uid);
    EXPECT_STREQ(after, uidText);
    // The mapping outlived the connection and the device.
    reinterpret_cast<volatile uint8_t*>(sm)[0] = reinterpret_cast<volatile uint8_t*>(sm)[0];

    IOObjectRelease(interest);
    IOObjectRelease(term);
    IONotificationPortDestroy(port);
    IOObjectRelease(service);
}

// The machine of this process, booted on the virtual clock, as the rows
// ask for it: more HX-5100s on its bus (the one plugged last goes first),
// the first device's driver telling its clients of a state change.
class InProcessMachine : public userside::MachineHandle {
public:
    InProcessMachine() { mPorts.push_back(0); }
    bool boot() {
        if (!harness.boot()) return false;
        mPorts[0] = harness.port();
        return true;
    }
    IOReturn plug() override {
        auto model = std::make_shared<hx::usb::devices::HX5100Model>(
            kUSBHostConnectionSpeedHigh,
            hx::usb::devices::hx5100Identity(0x0100, "SN" + std::to_string(mPorts.size() + 1)));
        const uint8_t port = harness.bus()->plug(model);
        if (!port) return kIOReturnNoResources;
        mModels.push_back(model);
        mPorts.push_back(port);
        return kIOReturnSuccess;
    }
    IOReturn unplug() override {
        if (mPorts.empty()) return kIOReturnNoDevice;
        harness.bus()->unplug(mPorts.back());
        mPorts.pop_back();
        return kIOReturnSuccess;
    }
    IOReturn stateChange(uint32_t code) override {
        ZrDevice* d = harness.device();
        if (!d) return kIOReturnNoDevice;
        d->stcNotify(code, 0);
        return kIOReturnSuccess;
    }

    hx::harness::ClientHarness harness;

private:
    std::vector<uint8_t> mPorts;
    std::vector<std::shared_ptr<hx::usb::devices::HX5100Model>> mModels;
};

class IOKitRoadRows : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine.boot()) << machine.harness.lastError(); }
    InProcessMachine machine;
};

TEST_F(IOKitRoadRows, PublishArmsAfterDrainingAndAnUnplugNotifiesInOrder) {
    userside::publishArmsAfterDrainingAndAnUnplugNotifiesInOrder(machine);
}

TEST_F(IOKitRoadRows, CallsKeepTheirLimitsAndOutputSizes) {
    userside::callsKeepTheirLimitsAndOutputSizes();
    // The 4,097-byte records (code 0 and the marked one) and the marked
    // record beside 17 scalars never reached the driver; the requests
    // the row did make did.
    EXPECT_EQ(machine.harness.machine().requestsServed(0), 0u);
    EXPECT_EQ(machine.harness.machine().requestsServed(userside::kOverLimitCode), 0u);
    EXPECT_GT(machine.harness.machine().requestsServed(25), 0u);
}

TEST_F(IOKitRoadRows, MemoryMapsAtExactSizesAndOutlivesTheConnection) {
    userside::memoryMapsAtExactSizesAndOutlivesTheConnection();
}

// Two processes (this one and a task the test makes) map type 1 through
// connections of their own and see each other's writes.
TEST_F(IOKitRoadRows, TwoTasksSeeEachOthersWritesToTypeOne) {
    const task_t other = hx::kern::createTask(7101, "OtherProcess", 501);
    io_service_t service = userside::firstService();
    ASSERT_NE(service, 0u);
    io_connect_t mine = userside::openAudioClient(service);
    io_connect_t theirs = userside::openAudioClient(service, other);
    ASSERT_NE(mine, 0u);
    ASSERT_NE(theirs, 0u);
    mach_vm_address_t a = 0, b = 0;
    mach_vm_size_t sa = 0, sb = 0;
    ASSERT_EQ(IOConnectMapMemory64(mine, userside::kDriverSMType, mach_task_self(), &a, &sa,
                                   kIOMapAnywhere),
              KERN_SUCCESS);
    ASSERT_EQ(IOConnectMapMemory64(theirs, userside::kDriverSMType, other, &b, &sb, kIOMapAnywhere),
              KERN_SUCCESS);
    EXPECT_EQ(sa, sizeof(DriverSM));
    EXPECT_EQ(sb, sizeof(DriverSM));
    constexpr size_t kUser =
        offsetof(DriverSM, mClients) + 7 * sizeof(ClientData) + offsetof(ClientData, mUser);
    auto* here = reinterpret_cast<volatile uint8_t*>(a + kUser);
    auto* there = reinterpret_cast<volatile uint8_t*>(b + kUser);
    here[0] = 0xA5;
    there[1] = 0x5A;
    EXPECT_EQ(there[0], 0xA5);
    EXPECT_EQ(here[1], 0x5A);
    EXPECT_EQ(IOServiceClose(theirs), KERN_SUCCESS);
    EXPECT_EQ(IOServiceClose(mine), KERN_SUCCESS);
    hx::kern::killTask(other);
    IOObjectRelease(service);
}

// Req 1, Req 2 and two seconds of the harness client's cycle, looked at
// every 100 ms: the kernel's time stamps on the input ring are never later
// than this process's mach_absolute_time; every input frame is the played
// one at one latency, with no silence after lock.
TEST_F(IOKitRoadRows, TwoSecondsStreamWithTimeStampsNeverAhead) {
    ASSERT_TRUE(machine.harness.openClient() && machine.harness.configure() &&
                machine.harness.setRouting() && machine.harness.attachRing())
        << machine.harness.lastError();
    io_service_t service = userside::firstService();
    ASSERT_NE(service, 0u);
    io_connect_t c = userside::openAudioClient(service);
    ASSERT_NE(c, 0u);
    mach_vm_address_t input = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, userside::kDeviceRingType, mach_task_self(), &input, &size,
                                   kIOMapAnywhere),
              KERN_SUCCESS);
    userside::expectTimeStampsNeverAhead(
        reinterpret_cast<const AudioSM*>(input), [&] { machine.harness.run(100000); }, 20);
    const hx::harness::HarnessReport r = machine.harness.report();
    EXPECT_EQ(r.transport, "in-process");
    userside::expectTwoSecondsStreamed(r);
    EXPECT_EQ(IOServiceClose(c), KERN_SUCCESS);
    IOObjectRelease(service);
}

// A process dies while attached (the task hook): a task the test made takes
// a slot and the exclusive owners; two ports hear the driver's state
// changes in send order; after the kill both heard the same changes through
// the detach (12), the slot and the owner words are free, and the harness
// client's stream goes on, every frame checked.
TEST_F(IOKitRoadRows, AKilledTaskFreesItsSlotAndOwnersWhileTwoPortsHearIt) {
    io_service_t service = userside::firstService();
    ASSERT_NE(service, 0u);
    userside::TwoPorts ports(service);
    io_connect_t c = userside::openAudioClient(service);
    ASSERT_NE(c, 0u);
    mach_vm_address_t a = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, userside::kDriverSMType, mach_task_self(), &a, &size,
                                   kIOMapAnywhere),
              KERN_SUCCESS);
    const auto* sm = reinterpret_cast<const DriverSM*>(a);

    const task_t doomed = hx::kern::createTask(7102, "DoomedProcess", 501);
    userside::ExclusiveClient child(service, doomed);
    ASSERT_TRUE(child.attached());
    EXPECT_FALSE(userside::slotFree(sm, child.slot));
    userside::expectOwners(sm, child.identity);
    userside::expectChannelSettings(service);
    ports.expectSendOrder(machine);

    // The harness client streams beside it; from here on its cycle runs
    // whenever time passes, so every frame it gets back is checked.
    ASSERT_TRUE(machine.harness.openClient() && machine.harness.configure() &&
                machine.harness.setRouting() && machine.harness.attachRing())
        << machine.harness.lastError();
    machine.harness.run(1000000);
    hx::kern::killTask(doomed);
    ports.expectSameThroughDetach([&] {
        machine.harness.run(5000);
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    });
    EXPECT_TRUE(userside::slotFree(sm, child.slot));
    userside::expectOwners(sm, 0);
    const std::vector<uint32_t> heard = userside::untilDetached(ports.seen);
    EXPECT_NE(std::find(heard.begin(), heard.end(), uint32_t(STC_ClientAttached)), heard.end());
    // While the dead task held the outputs exclusively the harness client's
    // output was not played: it wrote silence, and its signal began with its
    // first write after the death. More than a second of it comes back,
    // every frame from its first counter on checked.
    machine.harness.run(1500000);
    const hx::harness::HarnessReport r = machine.harness.report();
    EXPECT_NE(r.slot, child.slot);
    userside::expectTwoSecondsStreamed(r);
    EXPECT_EQ(IOServiceClose(c), KERN_SUCCESS);
    IOObjectRelease(service);
}

} // namespace
