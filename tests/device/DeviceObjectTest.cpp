// The device object on the booted machine: opening and its edge cases, the
// first-open restore, notices to the HAL, control requests, and the vendor
// transport on areas the test lays out and completes as the kernel would.
#include "device/OSXAsioRegistry.h"
#include "device/OSXDeviceManager.h"
#include "device/VendorAsyncTransport.h"
#include "device/ZrOSXDevice.h"
#include "sim/harness/device/DeviceRoad.h"
#include "sim/StatedRoundTrip.h"
#include "platform/usb/devices/Farlane2Model.h"
#include "platform/usb/devices/HX5100Model.h"
#include "platform/usb/devices/LXRoutingModel.h"
#include "tests/device/HostileRing.h"
#include "tests/device/RequestLog.h"

#include "abi/DeviceFamilies.h"
#include "abi/DriverSM.h"
#include "abi/ServiceClass.h"
#include "device/DriverConnection.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/OSContainers.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/coreaudio/HALPropertyChanges.h"
#include "platform/sys/HXProcess.h"

#include <algorithm>
#include <array>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <cmath>
#include <thread>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using hx::devroad::DeviceRoad;
using hx::devroad::RampProc;
using hx::devroad::RoadOptions;

struct Overrides {
    ~Overrides() { hx::sys::resetProcessOverrides(); }
};

// The kernel driver's service (a reference the caller releases), or 0.
io_service_t driverService() {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it) !=
        KERN_SUCCESS)
        return 0;
    const io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    return service;
}

// A restore ends with the mixer values (Req 40), which the kernel hands the
// device as one vendor request: the restores the device has seen.
int countRestores(DeviceRoad& road) {
    constexpr uint8_t kVendorOut = 0x40, kMixerValuesRequest = 0x54;
    int n = 0;
    for (const auto& t : road.harness()->model()->trace())
        n += t.setup.bmRequestType == kVendorOut && t.setup.bRequest == kMixerValuesRequest;
    return n;
}

// The restore's mixer mode (Req 38: notify, mode, low byte of MonMixPos) and
// mixer values (Req 40: analog input state, MonMixPos) as sent, once each,
// with nothing stored but the mixer mode: the state's default 12 keeps bits 2
// and 3, and bit 6 follows the mode.
void expectFreshRestoreBytes(const devicetest::RequestLog& sent, uint8_t mode) {
    const auto modes = sent.records(38);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].payload[0], 1u);
    EXPECT_EQ(modes[0].payload[1], mode);
    EXPECT_EQ(modes[0].payload[2], 14199u & 0xFF);
    const auto values = sent.records(40);
    ASSERT_EQ(values.size(), 1u);
    uint16_t state = 0, knob = 0;
    std::memcpy(&state, values[0].payload, 2);
    std::memcpy(&knob, values[0].payload + 2, 2);
    EXPECT_EQ(state, mode ? 0x0Cu : 0x4Cu);
    EXPECT_EQ(knob, 14199u);
}

// The control requests (Req 35) of one code, as sent.
std::vector<OSXDispatch> controls(const devicetest::RequestLog& sent, uint32_t code) {
    std::vector<OSXDispatch> r;
    for (const auto& rec : sent.records(35)) {
        uint32_t c = 0;
        std::memcpy(&c, rec.payload, 4);
        if (c == code) r.push_back(rec);
    }
    return r;
}

TEST(DeviceObject, AnUnconfiguredDeviceIsRestoredOnceFromTheStore) {
    hx::test::TempRoot root;
    Overrides restore;
    hx::sys::setOwnUid(501);
    {
        OSXAsioRegistry store(CFSTR("com.korvex.hx5100"));
        ASSERT_TRUE(store.setSampleRate(48000));
        uint8_t reverb[1536], mixer[64];
        // Neutral blocks: no reverb, no monitor mix into the outputs.
        std::memset(reverb, 0, sizeof reverb);
        std::memset(mixer, 0, sizeof mixer);
        ASSERT_TRUE(store.setReverbBuffers(reverb));
        ASSERT_TRUE(store.setMixerBuffer(mixer));
        // A clock source no device has: the restore takes the internal one.
        ASSERT_TRUE(store.setClockSource(3));
        // No "MixerMode": the default mode 2.
    }
    RoadOptions o;
    o.rate = 48000;
    o.configureFirst = false;
    DeviceRoad road(o);
    ASSERT_TRUE(road.boot()) << road.error();
    ASSERT_EQ(road.driverSM()->mConfigured, 0u);
    devicetest::RequestLog sent;
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    EXPECT_EQ(countRestores(road), 1);
    expectFreshRestoreBytes(sent, 2);
    // The restore's mixer values reach the device: bitmap in the index, knob
    // in the value.
    bool valuesSeen = false;
    for (const auto& t : road.harness()->model()->trace())
        if (t.setup.bmRequestType == 0x40 && t.setup.bRequest == 0x54) {
            valuesSeen = true;
            EXPECT_EQ(t.setup.wIndex, 0x0Cu);
            EXPECT_EQ(t.setup.wValue, 14199u);
        }
    EXPECT_TRUE(valuesSeen);
    EXPECT_NE(road.driverSM()->mConfigured, 0u);
    EXPECT_EQ(road.token(), 0u) << "the token is given back";
    EXPECT_EQ(road.driverSM()->mAjExtData.mClockSource, 0u);
    // The kernel's choice of interface settles the format.
    const QnChannelSettings kernel = road.driverSM()->mChannelSettings;
    EXPECT_EQ(kernel.Frequency, 48000u);
    EXPECT_EQ(device->currentSettings().Frequency, kernel.Frequency);
    EXPECT_EQ(device->mixerMode(), 2);
    EXPECT_EQ(device->monMixPos(), 14199);
    EXPECT_EQ(device->currentSettings().InResolution, kernel.InResolution);
    EXPECT_EQ(device->currentSettings().OutResolution, kernel.OutResolution);

    // Audio flows both ways bit for bit at the format read back.
    RampProc ramp;
    IOProcEntry* id = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    road.run(300000);
    ramp.markStop(48000, device->getFrameSize(), device->getLatency(true),
                  hx::sim::loopback::StopClock::Stepped);
    device->onDeviceStopProcOrID(id);
    road.run(20000);
    // At the round trip the layer and the kernel state: its write-ahead on
    // the kernel's rings' own.
    ramp.expectedRoundTrip = hx::sim::statedRoundTrip(int64_t(device->getOutWriteAhead()), 48000);
    const auto check = ramp.classify();
    EXPECT_EQ(check.roundTripTimelines, 1u);
    EXPECT_EQ(check.roundTrip, ramp.expectedRoundTrip);
    EXPECT_GT(ramp.expectedFrames, 0u) << "the run's length given";
    EXPECT_EQ(check.lost(), 0u) << check.failure();
    EXPECT_EQ(check.matched, check.counted);
    EXPECT_EQ(check.timelines, 1u);
    road.closeDevice();
}

TEST(DeviceObject, TwoOpenersOfAFreshDeviceRestoreItExactlyOnce) {
    hx::test::TempRoot root;
    Overrides restore;
    hx::sys::setOwnUid(501);
    uint8_t reverb[1536], mixer[64];
    for (size_t i = 0; i < sizeof reverb; ++i)
        reverb[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < sizeof mixer; ++i)
        mixer[i] = uint8_t(200 - i);
    {
        OSXAsioRegistry store(CFSTR("com.korvex.hx5100"));
        ASSERT_TRUE(store.setReverbBuffers(reverb));
        ASSERT_TRUE(store.setMixerBuffer(mixer));
        ASSERT_TRUE(store.setMixerMode(0));
    }
    RoadOptions o;
    o.configureFirst = false;
    DeviceRoad road(o);
    ASSERT_TRUE(road.boot()) << road.error();
    devicetest::RequestLog sent;
    const io_service_t service = driverService();
    ASSERT_NE(service, 0u);
    auto* a = new ZrOSXDevice(nullptr, nullptr, service, nullptr);
    auto* b = new ZrOSXDevice(nullptr, nullptr, service, nullptr);
    a->incReferences();
    b->incReferences();
    bool okA = false, okB = false;
    {
        hx::clock::Reservation seat;
        std::thread t([&, seat = std::move(seat)]() mutable {
            hx::clock::Participant p(std::move(seat));
            okA = a->init();
        });
        okB = b->init();
        hx::clock::Idle idle;
        t.join();
    }
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    EXPECT_EQ(countRestores(road), 1);
    EXPECT_EQ(road.token(), 0u);
    // The holder's restore, as sent: mode 0 sets the state's bit 6, and the
    // stored blocks reach the kernel whole.
    expectFreshRestoreBytes(sent, 0);
    const auto reverbSent = controls(sent, 58);
    ASSERT_EQ(reverbSent.size(), 1u);
    EXPECT_EQ(std::memcmp(reverbSent[0].payload + 4, reverb, sizeof reverb), 0);
    const auto mixerSent = controls(sent, 61);
    ASSERT_EQ(mixerSent.size(), 1u);
    EXPECT_EQ(std::memcmp(mixerSent[0].payload + 4, mixer, sizeof mixer), 0);
    a->closeDevice();
    b->closeDevice();
    a->decReferences();
    b->decReferences();
    IOObjectRelease(service);
}

TEST(DeviceObject, TheRestorerGivesTheCounterBackAroundOtherClients) {
    // While the holder finishes its restore (the device configured, the
    // counter still 1), the kernel may clear the counter as it prepares a
    // configuration, or a client counting the plain way may pass through it
    // (up, then down again some time later). The holder gives back only its
    // own count.
    enum class Other { None, Clears, Passes, Stays };
    struct Case {
        const char* name;
        Other other;
        uint32_t after;
    } const cases[] = {
        {"untouched: given back", Other::None, 0},
        {"cleared by the kernel: stays 0", Other::Clears, 0},
        {"another client passing through: given back once it is undone", Other::Passes, 0},
        {"a count that stays above 1: left to its owner", Other::Stays, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hx::test::TempRoot root;
        Overrides restore;
        hx::sys::setOwnUid(501);
        {
            // The machine's rate: the open keeps the restored configuration.
            OSXAsioRegistry store(CFSTR("com.korvex.hx5100"));
            ASSERT_TRUE(store.setSampleRate(48000));
        }
        RoadOptions o;
        o.rate = 48000;
        o.configureFirst = false;
        DeviceRoad road(o);
        ASSERT_TRUE(road.boot()) << road.error();
        auto* word = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(road.driverSM()) +
                                                 offsetof(DriverSM, mNewConfigPending));
        std::atomic_ref<uint32_t> token(*word);
        std::atomic<bool> stop{false}, acted{false};
        hx::clock::Reservation seat;
        std::thread other([&, seat = std::move(seat)]() mutable {
            hx::clock::Participant me(std::move(seat));
            // Time stands still while the holder runs: this wakes only while
            // it waits on the kernel, between its configuration and give-back.
            while (!stop && c.other != Other::None && !acted) {
                if (road.driverSM()->mConfigured && token.load() == 1) {
                    uint32_t held = 1;
                    acted = token.compare_exchange_strong(held, c.other == Other::Clears ? 0 : 2);
                }
                if (!acted) hx::clock::sleepFor(10000);
            }
            if (c.other != Other::Passes || !acted) return;
            // Undone well inside the holder's patience for a passing count.
            hx::clock::sleepFor(50000000);
            token.fetch_sub(1);
        });
        ZrOSXDevice* device = road.openDevice();
        stop = true;
        {
            hx::clock::Idle idle;
            other.join();
        }
        ASSERT_NE(device, nullptr) << road.error();
        EXPECT_EQ(acted.load(), c.other != Other::None) << "the other met the holder";
        EXPECT_EQ(countRestores(road), 1);
        EXPECT_NE(road.driverSM()->mConfigured, 0u);
        EXPECT_EQ(road.token(), c.after);
        // The owner of a count left above 1 takes it back itself.
        if (c.other == Other::Stays) token.fetch_sub(1);
        road.closeDevice();
    }
}

TEST(DeviceObject, OpeningReadsTheWholeDeviceInformationAndNamesByRelease) {
    struct Case {
        const char* release;
        bool bitAccurate;
    };
    for (const Case& c : {Case{"12.0.0", false}, Case{"13.0.0", true}, Case{"19.6.0", true}}) {
        SCOPED_TRACE(c.release);
        hx::test::TempRoot root;
        Overrides restore;
        hx::sys::setEmulatedRelease(std::string(c.release));
        DeviceRoad road(48000);
        ASSERT_TRUE(road.boot()) << road.error();
        ZrOSXDevice* device = road.openDevice();
        ASSERT_NE(device, nullptr) << road.error();
        EXPECT_EQ(device->deviceInfoBytes(), 386u * 256 + 148);
        const std::string name = static_cast<const char*>(device->deviceName());
        EXPECT_EQ(name.find(" (Bit Accurate)") != std::string::npos, c.bitAccurate) << name;
        EXPECT_EQ(std::string(device->manufacturer()), road.driverSM()->mVendorString);
        road.closeDevice();
    }
}

TEST(DeviceObject, ControlRequestsRefuseClosedDevicesAndLongLengths) {
    hx::test::TempRoot root;
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    uint8_t buf[256] = {};
    uint32_t length = 18;
    // GET_DESCRIPTOR (device): what came back, and its length.
    ASSERT_TRUE(device->deviceRequest(128, 0, 0, 6, 0x0100, 0, length, buf));
    EXPECT_EQ(length, 18u);
    EXPECT_EQ(buf[0], 18);
    EXPECT_EQ(buf[1], 1);
    length = 129;
    EXPECT_FALSE(device->deviceRequest(128, 0, 0, 6, 0x0100, 0, length, buf));
    // Current time and time translation.
    AudioTimeStamp t{};
    EXPECT_EQ(device->onDeviceGetCurrentTime(t), kAudioHardwareNotRunningError);
    EXPECT_EQ(device->doTranslateTime(t, t), kAudioHardwareNotRunningError);
    RampProc ramp;
    ramp.record = false;
    IOProcEntry* id = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    road.run(100000);
    ASSERT_EQ(device->threadState(), 2);
    EXPECT_EQ(device->onDeviceGetCurrentTime(t), 0);
    EXPECT_EQ(t.mFlags, 7u);
    AudioTimeStamp in{};
    in.mFlags = kAudioTimeStampSampleTimeValid;
    EXPECT_EQ(device->doTranslateTime(in, t), kAudioHardwareIllegalOperationError);
    device->onDeviceStopProcOrID(id);
    road.closeDevice();
}

TEST(DeviceObject, TheStartingStreamFlagStaysSetUntilTheLastOverlappingStartClearsIt) {
    hx::test::TempRoot root;
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    EXPECT_FALSE(device->isStartingStream()) << "clear from construction";
    device->setStartingStream(true);
    EXPECT_TRUE(device->isStartingStream());
    device->setStartingStream(true); // a second Start overlaps the first
    device->setStartingStream(false);
    EXPECT_TRUE(device->isStartingStream()) << "the second Start is still in progress";
    device->setStartingStream(false);
    EXPECT_FALSE(device->isStartingStream());
    road.closeDevice();
}

TEST(DeviceObject, StateChangesGoToTheHandlerAndSixteenRemovesTheDevice) {
    hx::test::TempRoot root;
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    QN_StateChange change{};
    change.mSize = sizeof change;
    change.mCode = 49; // the handler logs it and reads the digital-out mode
    change.mParam1 = 7;
    const char* line = "Plugin received STC_DigiOutModeChanged\n";
    {
        hx::log::Capture log;
        device->onServiceInterestCallback(kQnStateChangeMessage, &change);
        EXPECT_NE(log.text().find(line), std::string::npos);
    }
    {
        hx::log::Capture log;
        change.mSize = 35; // not a state change record
        device->onServiceInterestCallback(kQnStateChangeMessage, &change);
        EXPECT_EQ(log.text().find(line), std::string::npos);
    }
    change.mSize = sizeof change;
    change.mCode = 16;
    device->incReferences();
    device->onServiceInterestCallback(kQnStateChangeMessage, &change);
    EXPECT_TRUE(device->removed());
    EXPECT_EQ(road.manager()->getCountDevices(), 0);
    device->closeDevice();
    device->decReferences();
}

TEST(DeviceObject, NoticesReachTheHALWithAPlugInAndIDs) {
    hx::test::TempRoot root;
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    hx::coreaudio::clearRecordedPropertyChanges();
    // Without a plug-in interface nothing is sent.
    device->devicePropertyChanged(kAudioDevicePropertyDeviceHasChanged);
    EXPECT_TRUE(hx::coreaudio::recordedPropertyChanges().empty());
    static int plugInStandIn;
    device->setPlugIn(&plugInStandIn);
    device->setAudioIDs(40, 41, 42);
    auto selectors = [] {
        std::vector<uint32_t> s;
        for (const auto& c : hx::coreaudio::recordedPropertyChanges()) {
            if (c.call == hx::coreaudio::PropertyChange::Call::Object)
                for (const auto& a : c.addresses)
                    s.push_back(a.mSelector);
            else
                s.push_back(c.selector);
        }
        return s;
    };
    auto has = [&](const char(&code)[5]) {
        const auto s = selectors();
        return std::find(s.begin(), s.end(), hx::coreaudio::fourCC(code)) != s.end();
    };
    ASSERT_EQ(device->setFrameSize(512, true, false), 0);
    EXPECT_TRUE(has("bsiz"));
    EXPECT_TRUE(has("fsiz"));
    EXPECT_TRUE(has("ltnc"));
    EXPECT_TRUE(has("saft"));
    hx::coreaudio::clearRecordedPropertyChanges();
    AudioStreamBasicDescription oldIn{}, oldOut{}, oldInP{}, oldOutP{};
    oldInP.mSampleRate = 44100;
    device->checkReportFormatChange(oldIn, oldOut, oldInP, oldOutP);
    EXPECT_TRUE(has("nsrt"));
    EXPECT_TRUE(has("diff"));
    hx::coreaudio::clearRecordedPropertyChanges();
    // A device start prepares the hardware: 'goin' and 'gone', then 'goin'
    // again 10 ms after the own stream's flag changed.
    ASSERT_TRUE(device->onDeviceStartProcOrID(nullptr));
    EXPECT_TRUE(has("gone"));
    road.run(100000);
    device->checkRunningStream();
    const auto changes = hx::coreaudio::recordedPropertyChanges();
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.back().selector, hx::coreaudio::fourCC("goin"));
    EXPECT_GE(changes.back().hostTime - changes.front().hostTime, 10000000u);
    ASSERT_TRUE(device->onDeviceStopProcOrID(nullptr));
    device->setPlugIn(nullptr);
    road.closeDevice();
}

// ---- The vendor transport on areas laid out here

struct Completion {
    uint32_t result, length;
    uint64_t user;
};

void collect(void* context, uint32_t result, uint32_t length, uint64_t user) {
    static_cast<std::vector<Completion>*>(context)->push_back({result, length, user});
}

TEST(VendorAsyncTransport, CompletionsCopyIntoThePrivateDestinationOnly) {
    std::vector<uint8_t> in(VendorAsyncTransport::kAreaBytes, 0xEE),
        out(VendorAsyncTransport::kAreaBytes, 0xEE);
    VendorAsyncTransport t;
    EXPECT_EQ(t.read(nullptr, 1, 0), uint32_t(VendorAsyncTransport::kNotOpen));
    t.attach(in.data(), out.data());
    uint8_t dest[64] = {};
    uint8_t data[VendorAsyncTransport::kDataBytes + 1] = {};
    EXPECT_EQ(t.write(data, 8192, 1), uint32_t(VendorAsyncTransport::kPending));
    EXPECT_EQ(t.write(data, 8193, 1), uint32_t(VendorAsyncTransport::kBadParameter));
    EXPECT_EQ(t.write(nullptr, 4, 1), uint32_t(VendorAsyncTransport::kBadParameter));
    EXPECT_EQ(t.read(dest, 0, 1), uint32_t(VendorAsyncTransport::kBadParameter));
    EXPECT_EQ(t.read(dest, sizeof dest, 77), uint32_t(VendorAsyncTransport::kPending));
    // The kernel completes slot 0 of the input area, and someone rewrites the
    // slot's destination and length on the way.
    uint8_t* slot = in.data();
    std::memset(slot, 0x5A, 8192);
    uint64_t wild = reinterpret_cast<uintptr_t>(data);
    std::memcpy(slot + VendorAsyncTransport::kDestination, &wild, 8);
    const uint32_t big = 8192, done = 3;
    std::memcpy(slot + VendorAsyncTransport::kLength, &big, 4);
    std::memcpy(slot + VendorAsyncTransport::kState, &done, 4);
    // The output slot failed (state 5).
    const uint32_t failed = 5;
    std::memcpy(out.data() + VendorAsyncTransport::kState, &failed, 4);
    std::vector<Completion> ins;
    t.check(collect, collect, &ins);
    ASSERT_EQ(ins.size(), 2u); // one context: input first, then output
    EXPECT_EQ(ins[0].result, 0u);
    EXPECT_EQ(ins[0].length, sizeof dest);
    EXPECT_EQ(ins[0].user, 77u);
    EXPECT_EQ(ins[1].result, 6u);
    EXPECT_EQ(ins[1].user, 1u);
    for (uint8_t b : dest)
        EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(data[0], 0) << "the area's destination is never used";
    // Indexes the areas give are taken modulo 128.
    const uint32_t wildIndex = 1000;
    std::memcpy(out.data() + VendorAsyncTransport::kSubmitWrite, &wildIndex, 4);
    EXPECT_EQ(t.write(data, 4, 2), uint32_t(VendorAsyncTransport::kPending));
    uint32_t state = 0;
    std::memcpy(&state,
                out.data() + size_t(1000 % 128) * VendorAsyncTransport::kSlotBytes +
                    VendorAsyncTransport::kState,
                4);
    EXPECT_EQ(state, 1u);
    // A full ring answers busy.
    for (uint32_t k = 0; k < 128; ++k) {
        const uint32_t submitted = 1;
        std::memcpy(out.data() + size_t(k) * VendorAsyncTransport::kSlotBytes +
                        VendorAsyncTransport::kState,
                    &submitted, 4);
    }
    EXPECT_EQ(t.write(data, 4, 3), uint32_t(VendorAsyncTransport::kBusy));
}

// The kernel's port opens for the audio client on any device; on the
// HX-5100, which has no vendor interface, a block handed over stays queued.
TEST(DeviceObject, VendorOpenAgainstTheKernelsPort) {
    hx::test::TempRoot root;
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    EXPECT_EQ(device->vendorAsyncOpen(), uint32_t(VendorAsyncTransport::kOK));
    ASSERT_NE(device->vendorArea(true), nullptr);
    ASSERT_NE(device->vendorArea(false), nullptr);
    EXPECT_EQ(device->vendorAsyncWrite("x", 1, 0), uint32_t(VendorAsyncTransport::kPending));
    uint32_t state = 0;
    std::memcpy(&state, device->vendorArea(false) + VendorAsyncTransport::kState, 4);
    EXPECT_EQ(state, 1u) << "no interface: nothing takes the block";
    EXPECT_EQ(device->vendorAsyncClose(), uint32_t(VendorAsyncTransport::kOK));
    EXPECT_EQ(device->vendorArea(true), nullptr);
    road.closeDevice();
}

// The HX-5100 has no vendor pipes: while a block waits, every 1 ms timer
// pass is refused. Each refusal line is logged once per open, not a
// thousand times a second; a reopen logs them once more.
TEST(DeviceObject, VendorPortWithoutPipesLogsEachRefusalOncePerOpen) {
    hx::test::TempRoot root;
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        hx::log::Capture log;
        ASSERT_EQ(device->vendorAsyncOpen(), uint32_t(VendorAsyncTransport::kOK));
        ASSERT_EQ(device->vendorAsyncWrite("x", 1, 0), uint32_t(VendorAsyncTransport::kPending));
        road.run(1000000);
        uint32_t state = 0;
        std::memcpy(&state, device->vendorArea(false) + VendorAsyncTransport::kState, 4);
        EXPECT_EQ(state, 1u) << "block 0 stayed ready the whole second";
        const std::string text = log.text();
        EXPECT_EQ(count(text, "VendorAsyncPort::processInput - no pipe\n"), 1u);
        EXPECT_EQ(count(text, "VendorAsyncPort::processOutput - no pipe\n"), 1u);
        EXPECT_EQ(device->vendorAsyncClose(), uint32_t(VendorAsyncTransport::kOK));
    }
    road.closeDevice();
}

} // namespace

namespace {

// A device at 48 kHz streaming a ramp procedure it does not record.
class StreamingDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(road.boot()) << road.error();
        device = road.openDevice();
        ASSERT_NE(device, nullptr) << road.error();
        ramp.record = false;
        id = device->addIOProcID(&RampProc::proc, &ramp);
        ASSERT_TRUE(device->onDeviceStartProcOrID(id));
        road.run(50000);
        ASSERT_EQ(device->threadState(), 2);
    }
    hx::test::TempRoot root;
    RampProc ramp; // outlives the road, which closes the device first
    DeviceRoad road{48000};
    ZrOSXDevice* device = nullptr;
    IOProcEntry* id = nullptr;
};

// Any process can write the rings, the time-base slots and the driver area:
// a scribbler does while procedures stream and come and go. Nothing may
// crash or write outside the device's buffers (the sanitizer build checks).
TEST_F(StreamingDevice, ScribbledSharedMemoryAndProceduresComingAndGoingWhileStreaming) {
    AudioSM* in = device->inputRing();
    AudioSM* out = device->outputRing();
    char* sm = reinterpret_cast<char*>(road.driverSM());
    std::atomic<bool> stop{false};
    uint64_t scribbles = 0;
    hx::clock::Reservation seat;
    std::thread scribbler([&, seat = std::move(seat)]() mutable {
        hx::clock::Participant p(std::move(seat));
        uint32_t x = 12345;
        auto next = [&] { return x = x * 1664525u + 1013904223u; };
        const size_t ringWords[] = {
            offsetof(AudioSM, mChannelsPerFrame), offsetof(AudioSM, mExtraBytesPerFrame),
            offsetof(AudioSM, mAttachState),      offsetof(AudioSM, mSyncNotification),
            offsetof(AudioSM, mClientFramePos),   offsetof(AudioSM, mTSData),
            offsetof(AudioSM, mTSData) + 40,      offsetof(AudioSM, mTSToggle),
            offsetof(AudioSM, mMaxFrames),        offsetof(AudioSM, mBytesPerFrame)};
        const size_t smWords[] = {
            offsetof(DriverSM, mChannelSettings),     offsetof(DriverSM, mChannelSettings) + 4,
            offsetof(DriverSM, mChannelSettings) + 8, offsetof(DriverSM, mExclusiveInputOwner),
            offsetof(DriverSM, mClients) + 36,        offsetof(DriverSM, mClients) + 40,
            offsetof(DriverSM, mProductString) + 252};
        while (!stop) {
            AudioSM* ring = next() & 1 ? in : out;
            const size_t w = ringWords[next() % (sizeof ringWords / sizeof ringWords[0])];
            audiosm::store32(reinterpret_cast<char*>(ring) + w,
                             next() % 4 == 0 ? next() : next() % 40);
            audiosm::store32(sm + smWords[next() % (sizeof smWords / sizeof smWords[0])], next());
            ++scribbles;
            hx::clock::sleepFor(200000);
        }
    });
    // Procedures come and go meanwhile.
    for (int i = 0; i < 20; ++i) {
        RampProc extra;
        extra.record = false;
        IOProcEntry* e = device->addIOProcID(&RampProc::proc, &extra);
        device->onDeviceStartProcOrID(e);
        road.run(5000);
        device->removeIOProcID(e);
        road.run(5000);
    }
    stop = true;
    {
        hx::clock::Idle idle;
        scribbler.join();
    }
    EXPECT_GT(scribbles, 100u);
    device->onDeviceStopProcOrID(id);
    road.closeDevice();
}

} // namespace

namespace {

// A fresh second-generation Sorvik device under each identity: the channel
// settings the restore writes at 5420 when it sends request 1 ask for the
// product's own channel pair (4 and 4 for the unlisted ones), and the
// kernel's choice at 5420 matches them.
TEST(DeviceObject, AFreshFarlane2IsConfiguredForItsOwnChannelPair) {
    struct Row {
        uint16_t product;
        uint32_t ins, outs;
    };
    const Row rows[] = {{10, 12, 2}, {12, 8, 6}, {14, 12, 12}, {16, 12, 2},
                        {20, 12, 2}, {22, 4, 4}, {28, 4, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE("product " + std::to_string(row.product));
        hx::test::TempRoot root;
        Overrides restore;
        hx::sys::setOwnUid(501);
        hx::harness::HarnessOptions o;
        o.vendorID = kSorvikVendorID;
        o.productID = row.product;
        o.channels = row.ins;
        o.outChannels = row.outs;
        o.rate = 48000;
        o.model = std::make_shared<hx::usb::devices::Farlane2Model>(
            hx::usb::devices::HX5100Identity{kSorvikVendorID, row.product, 3, "SORVIK", "FARLANE2",
                                             "SN0002"},
            std::array<uint8_t, 8>{0x5F, 2}, "Farlane2", row.ins, row.outs);
        hx::harness::ClientHarness harness(o);
        ASSERT_TRUE(harness.boot()) << harness.lastError();
        const io_service_t service = driverService();
        ASSERT_NE(service, 0u);
        DriverConnection watch(service);
        ASSERT_TRUE(watch.ioIsOpen());
        ASSERT_EQ(watch.driverSM()->mConfigured, 0u);
        // What 5420 holds when request 1 goes out.
        std::mutex lock;
        std::vector<QnChannelSettings> asked;
        const DriverSM* sm = watch.driverSM();
        hx::iokit::setConnectCallObserver([&](const hx::iokit::ConnectCall& c) {
            if (c.selector != 0 || c.structInputSize < sizeof(OSXDispatch)) return;
            uint32_t req = 0;
            std::memcpy(&req, c.structInput, 4);
            if (req != 1) return;
            QnChannelSettings s;
            std::memcpy(&s,
                        reinterpret_cast<const char*>(sm) + offsetof(DriverSM, mChannelSettings),
                        sizeof s);
            std::lock_guard<std::mutex> g(lock);
            asked.push_back(s);
        });
        auto* device = new ZrOSXDevice(nullptr, nullptr, service, nullptr);
        device->incReferences();
        const bool ok = device->init();
        hx::iokit::setConnectCallObserver({});
        EXPECT_TRUE(ok);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Frequency, 48000u);
        EXPECT_EQ(asked[0].InChannels, row.ins);
        EXPECT_EQ(asked[0].OutChannels, row.outs);
        EXPECT_EQ(asked[0].InResolution, 24u);
        EXPECT_EQ(asked[0].OutResolution, 24u);
        const QnChannelSettings kernel = watch.driverSM()->mChannelSettings;
        EXPECT_NE(watch.driverSM()->mConfigured, 0u);
        EXPECT_EQ(kernel.InChannels, row.ins);
        EXPECT_EQ(kernel.OutChannels, row.outs);
        device->closeDevice();
        device->decReferences();
        IOObjectRelease(service);
    }
}

} // namespace

namespace {

// The routing entries a device with routing keeps in its store: restored to
// the kernel at open (with a line each), saved from it when the object goes.
// The HX-5100's conversions read no routing word: it restores none, and the
// store keeps what it held.
TEST(DeviceObject, ADeviceWithRoutingRestoresAndSavesItsRoutingEntries) {
    struct Row {
        const char* name;
        uint16_t product;
        // A personality of its own: none (the driver's), one without a
        // features record, or a record with these flags.
        bool ownPersonality;
        std::optional<std::vector<uint8_t>> features;
        bool routing;
        // The device plugged: the LX150's or LX610's own, else the HX-5100.
        std::optional<hx::usb::devices::LXRoutingProduct> lx = std::nullopt;
        // The input pair 0 word stored, and the line the kernel's input
        // conversion logs when the restored word chooses it again (none:
        // the row does not look).
        uint32_t in0 = 1;
        const char* conversion = nullptr;
    };
    const std::vector<uint8_t> encoders{eSpecFeature_MerrowCompatible, eSpecFeature_LX150Encoders};
    using hx::usb::devices::LXRoutingProduct;
    const Row rows[] = {
        {"LX150", kKorvexLX150ProductID, true, std::nullopt, true, LXRoutingProduct::LX150, 1,
         "ZrDevice::chooseInputPostprocessor(), lock=0\n"},
        // Pair 0 from input 3, which the six-input conversion cannot route;
        // pairs 1 and 2 stay on inputs 1 and 2: code 312, modulo 256.
        {"LX610", kKorvexLX610ProductID, true, std::nullopt, true, LXRoutingProduct::LX610, 3,
         "choose6InputPostprocessor: mInputPostProcessor = 0 Bitmap=056\n"},
        {"HX-5100 with the LX150's encoders", kKorvexHX5100ProductID, true, encoders, true},
        {"HX-5100", kKorvexHX5100ProductID, false, std::nullopt, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hx::test::TempRoot root;
        {
            OSXAsioRegistry store(CFSTR("com.korvex.hx5100"));
            ASSERT_TRUE(store.setRouting(1, 0, row.in0));
            ASSERT_TRUE(store.setRouting(0, 1, 0));
        }
        const std::string restoredIn0 =
            "init: mpRegistry->getRouting(1,0," + std::to_string(row.in0) + ")\n";
        hx::harness::HarnessOptions o;
        o.productID = row.product;
        o.featureFlags = row.features;
        if (row.ownPersonality && !row.features)
            o.specific = [] { return OSDictionary::withCapacity(1); };
        if (row.lx)
            o.model = std::make_shared<hx::usb::devices::LXRoutingModel>(
                hx::usb::devices::HX5100Identity{kKorvexVendorID, row.product, 0x0100, "KORVEX",
                                                 row.name, "SN0150"},
                *row.lx);
        o.rate = 48000;
        hx::harness::ClientHarness harness(o);
        ASSERT_TRUE(harness.boot()) << harness.lastError();
        ASSERT_TRUE(harness.client().openClient()) << harness.client().lastError();
        ASSERT_TRUE(harness.client().configure()) << harness.client().lastError();
        const DriverSM* sm = harness.client().driverSM();
        ASSERT_NE(sm, nullptr);
        if (row.lx) {
            // The kernel streams the device's own inputs, whose pairs its
            // input conversion routes.
            EXPECT_EQ(sm->mChannelSettings.InChannels,
                      hx::usb::devices::LXRoutingModel::inputChannelsOf(*row.lx));
            EXPECT_EQ(sm->mChannelSettings.InResolution, 24u);
        }
        const uint32_t before0 = sm->mAjExtData.mRoutingIn[0];
        const uint32_t before1 = sm->mAjExtData.mRoutingOut[1];
        ASSERT_NE(before0, row.in0) << "the stored entry differs from the kernel's";

        hx::log::Capture log;
        auto manager = std::make_unique<OSXDeviceManager>(nullptr, nullptr, false);
        ZrOSXDevice* device = manager->getDevice(0);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->isDeviceOpen());
        // Construction took the manager's notification port.
        EXPECT_NE(manager->notificationPort(), nullptr);
        EXPECT_EQ(device->notificationPort(), manager->notificationPort());
        const std::string text = log.text();
        if (row.routing) {
            EXPECT_EQ(sm->mAjExtData.mRoutingIn[0], row.in0);
            EXPECT_EQ(sm->mAjExtData.mRoutingOut[1], 0u);
            const size_t restored = text.find(restoredIn0);
            EXPECT_NE(restored, std::string::npos) << text;
            EXPECT_NE(text.find("init: mpRegistry->getRouting(0,1,0)\n"), std::string::npos);
            // The restored input word chooses the kernel's input conversion
            // again.
            if (row.conversion && restored != std::string::npos) {
                EXPECT_NE(text.find(row.conversion, restored), std::string::npos) << text;
            }
            // Nothing stored for the other entries: none restored.
            EXPECT_EQ(text.find("init: mpRegistry->getRouting(1,1,"), std::string::npos);
        } else {
            EXPECT_EQ(sm->mAjExtData.mRoutingIn[0], before0);
            EXPECT_EQ(sm->mAjExtData.mRoutingOut[1], before1);
            EXPECT_EQ(text.find("init: mpRegistry->getRouting"), std::string::npos);
        }
        // A routing change, then the object goes with its manager.
        ASSERT_TRUE(device->setRouting(1u, 2u, 1u));
        manager.reset();
        OSXAsioRegistry store(CFSTR("com.korvex.hx5100"));
        uint32_t saved = 99;
        if (row.routing) {
            EXPECT_TRUE(store.getRouting(1, 2, saved));
            EXPECT_EQ(saved, 1u);
            EXPECT_TRUE(store.getRouting(1, 0, saved));
            EXPECT_EQ(saved, row.in0);
        } else {
            EXPECT_FALSE(store.getRouting(1, 2, saved));
        }
    }
}

} // namespace

namespace {

// Any process can write the input ring's write offset and frame position:
// frames available far below none or beyond the ring are no input, no cycle
// sleeps longer than a few buffers, and a close never waits out a long sleep.
TEST_F(StreamingDevice, HostileInputRingPositionsNeverPutTheAudioThreadToSleepForLong) {
    AudioSM* in = device->inputRing();
    char* writeOffset = devicetest::ringWriteOffset(in);
    const uint64_t offset = audiosm::load64(writeOffset);
    // A buffer of 256 frames at 48 kHz: the bound of four is about 21 ms; a
    // thread that keeps cycling beats at least once a millisecond or so.
    const uint32_t boundMs = 4 * 256 * 1000 / 48000 + 1;
    for (const devicetest::RingScribble& s : devicetest::hostileInputRingPositions(in)) {
        SCOPED_TRACE(s.what);
        audiosm::store64(s.word, s.value);
        road.run(5000);
        EXPECT_GE(device->waitForAudioThread(3, 2 * boundMs), 3)
            << "the audio thread slept longer than the bound";
        audiosm::store64(writeOffset, offset);
        road.run(5000);
    }
    audiosm::store64(writeOffset, uint64_t(0) - (uint64_t(1) << 30));
    road.run(5000);
    device->onDeviceStopProcOrID(id);
    const uint64_t before = hx::clock::nowNanos();
    device->closeDevice();
    const uint64_t took = hx::clock::nowNanos() - before;
    EXPECT_LT(took, 1000000000u) << "the close waited out the thread's sleep";
    road.closeDevice();
}

} // namespace

namespace {

// A thread held up longer than the input ring lasts finds its read position
// more than a ring behind the input's end (the kernel wrote over what it had
// not read); one more than a ring ahead finds positions no kernel wrote.
// Either way it reads again from the newest buffer with its output moved on
// as far (the output keeps its distance to the input) and the IO goes on.
// Before, every cycle from then on found no input and the IO stopped for
// good without a break.
TEST(DeviceObject, AReadPositionMoreThanARingFromTheInputReadsAgainFromTheNewestBuffer) {
    hx::test::TempRoot root;
    DeviceRoad road(48000);
    ASSERT_TRUE(road.boot()) << road.error();
    ZrOSXDevice* device = road.openDevice();
    ASSERT_NE(device, nullptr) << road.error();
    RampProc ramp;
    ramp.record = false;
    IOProcEntry* id = device->addIOProcID(&RampProc::proc, &ramp);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    road.run(50000);
    ASSERT_EQ(device->threadState(), 2);
    AudioSM* in = device->inputRing();
    AudioSM* out = device->outputRing();
    auto word = [](AudioSM* ring, size_t offset) { return reinterpret_cast<char*>(ring) + offset; };
    char* readWord = word(out, offsetof(AudioSM, mClientFramePos));
    char* outWord = word(out, offsetof(AudioSM, mFramePos));
    const uint64_t ring = in->geometry().maxFrames;
    ASSERT_GT(ring, 0u);
    const uint64_t distance = audiosm::load64(outWord) - audiosm::load64(readWord);
    for (const int64_t by : {-int64_t(ring) - 1000, int64_t(ring) + 1000}) {
        SCOPED_TRACE(by < 0 ? "more than a ring behind" : "more than a ring ahead");
        // The virtual clock stands between runs: the audio thread waits.
        audiosm::store64(readWord, audiosm::load64(readWord) + uint64_t(by));
        audiosm::store64(outWord, audiosm::load64(outWord) + uint64_t(by));
        const uint64_t cycles = device->ioCycles();
        road.run(50000);
        // 50 ms of 256-frame buffers at 48 kHz is about nine.
        EXPECT_GE(device->ioCycles(), cycles + 5) << "the IO stopped";
        const uint64_t end =
            in->getFramePos() + audiosm::load64(word(in, offsetof(AudioSM, mWriteOffset)));
        const int64_t lead = int64_t(end - audiosm::load64(readWord));
        EXPECT_GE(lead, 0);
        EXPECT_LE(lead, int64_t(ring));
        EXPECT_EQ(audiosm::load64(outWord) - audiosm::load64(readWord), distance);
    }
    device->onDeviceStopProcOrID(id);
    device->removeIOProcID(id);
    road.closeDevice();
}

} // namespace
