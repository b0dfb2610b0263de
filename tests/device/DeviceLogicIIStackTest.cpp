// Sorvik channel packing of the audio thread's cycle, against a plain
// frame-by-frame statement of the layout: every channel count the usage
// lists can describe and a few past them, usage patterns of every shape,
// in place, in both directions. Then the state changes as they come on the
// real stack in this process (bus, HX-5100 model, kernel driver and user
// clients, the device manager and its device): each from its own sender,
// another client's ring, a broken stream, a sleep and a wake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_StateChange.h"
#include "device/OSXDeviceManager.h"
#include "abi/ServiceClass.h"
#include "device/OSXAsioRegistry.h"
#include "device/DriverConnection.h"
#include "device/QnAudioPluginClassCommons.h"
#include "device/SorvikPacking.h"
#include "device/ZrOSXDevice.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "abi/ProductIdentities.h"
#include "platform/usb/devices/ClassAudioModel.h"
#include "platform/usb/devices/InterruptPcmModel.h"
#include "platform/iokit/HXIOKit.h"
#include "driver/engine/ZrDeviceControls.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFUserNotification.h"
#include "platform/coreaudio/HALPropertyChanges.h"
#include "platform/kern/IOLib.h"
#include "platform/kern/OSContainers.h"
#include "platform/sys/HXProcess.h"
#include "platform/sys/HXShell.h"
#include "tests/device/ChannelProbe.h"
#include "tests/device/DeviceEventRecorder.h"
#include "tests/device/RequestLog.h"
#include "tests/device/StateChangeStackFixtures.h"
#include "tests/support/ClassControlsLayout.h"

namespace {

using namespace statechangestack;

constexpr uint32_t kFrames = 5;

// The layout, frame by frame: packed, the k-th channel is the k-th channel
// in use and the rest are silent; unpacked, the reverse.
std::vector<int32_t> packedReference(const std::vector<int32_t>& in, uint32_t channels,
                                     const bool usage[16]) {
    std::vector<int32_t> out(in.size(), 0);
    for (uint32_t f = 0; f < kFrames; ++f) {
        uint32_t k = 0;
        for (uint32_t c = 0; c < channels && c < 16; ++c)
            if (usage[c]) out[f * channels + k++] = in[f * channels + c];
    }
    return out;
}

std::vector<int32_t> unpackedReference(const std::vector<int32_t>& in, uint32_t channels,
                                       const bool usage[16]) {
    std::vector<int32_t> out(in.size(), 0);
    for (uint32_t f = 0; f < kFrames; ++f) {
        uint32_t k = 0;
        for (uint32_t c = 0; c < channels && c < 16; ++c)
            if (usage[c]) out[f * channels + c] = in[f * channels + k++];
    }
    return out;
}

std::vector<int32_t> numbered(uint32_t channels) {
    std::vector<int32_t> v(size_t(channels) * kFrames);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = int32_t(i + 1);
    return v;
}

// Each way of moving the channels (the plain loops, the shuffles where the
// processor has them, and the one the device layer picks) against the
// layout; a guard after the last frame stays untouched.
TEST(SorvikPacking, MatchesTheFrameByFrameLayout) {
    using sorvikpacking::Path;
    // Usage patterns as bit masks over the 16 list entries.
    const uint32_t patterns[] = {0x0000, 0xFFFF, 0x5555, 0xAAAA, 0x0001, 0x8000,
                                 0x0F0F, 0xF0F0, 0x0003, 0x0C00, 0x1248, 0x7FFE,
                                 0x0005, 0x00FE, 0xFF00, 0x8001, 0x0100, 0x0180};
    const uint32_t counts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 24};
    std::vector<Path> paths = {Path::Scalar};
    if (sorvikpacking::vectorPathAvailable()) paths.push_back(Path::Vector);
    constexpr int32_t kGuard = 0x5A5A5A5A;
    for (Path path : paths) {
        for (uint32_t mask : patterns) {
            bool usage[16];
            for (uint32_t k = 0; k < 16; ++k)
                usage[k] = mask >> k & 1;
            for (uint32_t channels : counts) {
                SCOPED_TRACE(testing::Message()
                             << (path == Path::Scalar ? "loops" : "shuffles") << ", usage "
                             << std::hex << mask << std::dec << ", " << channels << " channels");
                const auto original = numbered(channels);
                const size_t n = original.size();
                auto guarded = [&](const std::vector<int32_t>& v) {
                    auto g = v;
                    g.push_back(kGuard);
                    return g;
                };
                auto packed = guarded(original);
                sorvikpacking::pack(packed.data(), channels, kFrames, usage, path);
                EXPECT_EQ(packed, guarded(packedReference(original, channels, usage)));
                auto unpacked = guarded(original);
                sorvikpacking::unpack(unpacked.data(), channels, kFrames, usage, path);
                EXPECT_EQ(unpacked, guarded(unpackedReference(original, channels, usage)));
                // Unpacking what was packed gives back every channel in use.
                sorvikpacking::unpack(packed.data(), channels, kFrames, usage, path);
                for (size_t i = 0; i < n; ++i) {
                    const uint32_t c = uint32_t(i % channels);
                    EXPECT_EQ(packed[i], c < 16 && usage[c] ? original[i] : 0) << "sample " << i;
                }
                EXPECT_EQ(packed[n], kGuard);
            }
        }
    }
    // The device layer's own entry points (the way it picks) give the same.
    const bool usage[16] = {true,  false, true, true,  false, false, true,  false,
                            false, true,  true, false, true,  false, false, true};
    for (uint32_t channels : counts) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        const auto original = numbered(channels);
        auto packed = original;
        QnAudioPluginClassCommons::packSorvikOutput(packed.data(), channels, kFrames, usage, 4);
        EXPECT_EQ(packed, packedReference(original, channels, usage));
        auto unpacked = original;
        QnAudioPluginClassCommons::unpackSorvikInput(unpacked.data(), channels, kFrames, usage);
        EXPECT_EQ(unpacked, unpackedReference(original, channels, usage));
    }
}

TEST(SorvikPacking, NoFramesOrNoChannelsTouchNothing) {
    const bool usage[16] = {true, false, true};
    std::vector<int32_t> samples{7, 8, 9};
    QnAudioPluginClassCommons::packSorvikOutput(samples.data(), 3, 0, usage, 4);
    QnAudioPluginClassCommons::unpackSorvikInput(samples.data(), 3, 0, usage);
    QnAudioPluginClassCommons::packSorvikOutput(samples.data(), 0, 1, usage, 4);
    QnAudioPluginClassCommons::unpackSorvikInput(samples.data(), 0, 1, usage);
    EXPECT_EQ(samples, (std::vector<int32_t>{7, 8, 9}));
}

// ---- State changes on the real stack

// Code 11 comes when another client attaches its ring, not when it opens;
// its detach is 12. The device's own open and the harness's client that only
// opened call nothing.
TEST_F(StateChangeStack, AnotherClientsRingAttachAndDetachReachTheCallbacksOnce) {
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    hx::harness::HarnessClient third;
    ASSERT_TRUE(third.openClient()) << third.lastError();
    settle();
    EXPECT_EQ(client.count("attached"), 0u);
    EXPECT_EQ(client.count("detached"), 0u);
    ASSERT_TRUE(third.configure() && third.setRouting() && third.attachRing()) << third.lastError();
    ASSERT_TRUE(runUntil([&] { return client.count("attached") == 1; }));
    settle();
    EXPECT_EQ(client.count("attached"), 1u);
    EXPECT_EQ(client.count("detached"), 0u);
    third.stop();
    ASSERT_TRUE(runUntil([&] { return client.count("detached") == 1; }));
    settle();
    EXPECT_EQ(client.count("attached"), 1u);
    EXPECT_EQ(client.count("detached"), 1u);
}

// Code 2: stage 1 (Req 31), then stage 2 (Req 32) after 100 ms, and the
// stream runs again. With two device objects on the device, the one that
// claims the break first recovers it; the other's Req 31 is refused and it
// sends no Req 32.
TEST_F(StateChangeStack, ABrokenStreamIsRecoveredOnceInTwoStages) {
    for (int objects : {1, 2}) {
        SCOPED_TRACE(testing::Message() << objects << " device objects");
        if (objects == 2) {
            second = std::make_unique<OSXDeviceManager>(nullptr, &secondClient, false);
            ASSERT_TRUE(runUntil([&] { return second->getCountDevices() == 1; }));
            ASSERT_TRUE(second->getDevice(0)->isDeviceOpen());
            settle();
        }
        if (objects == 1) stream();
        hx::log::Capture log;
        devicetest::RequestLog sent;
        breakStream();
        ASSERT_TRUE(runUntil([&] {
            return harness->device()->isStreamingStarted() &&
                   occurrences(log.text(), "QnASPlugInDevice received STC_STREAM_BROKEN\n") ==
                       std::size_t(objects);
        })) << log.text();
        settle();
        const std::string t = log.text();
        EXPECT_EQ(occurrences(t, "QnASPlugInDevice received STC_STREAM_BROKEN\n"),
                  std::size_t(objects));
        EXPECT_EQ(occurrences(t, "ZrDevice::handleStreamBroken stage 2\n"), 1u) << t;
        EXPECT_LT(t.find("QnASPlugInDevice received STC_STREAM_BROKEN\n"),
                  t.find("ZrDevice::handleStreamBroken stage 2\n"));
        EXPECT_TRUE(harness->device()->isConfigured());
        // Per device object: one Req 31 each; the Req 32 (after its 31) only
        // from the one whose 31 was taken.
        std::vector<ZrOSXDevice*> deviceObjects = {device};
        if (objects == 2) deviceObjects.push_back(second->getDevice(0));
        std::size_t recovering = 0;
        for (ZrOSXDevice* d : deviceObjects) {
            const std::vector<uint32_t> r = sent.on(d->connection());
            EXPECT_EQ(std::count(r.begin(), r.end(), 31u), 1) << testing::PrintToString(r);
            const auto stage2 = std::count(r.begin(), r.end(), 32u);
            EXPECT_LE(stage2, 1) << testing::PrintToString(r);
            if (stage2 == 1) {
                ++recovering;
                EXPECT_LT(std::find(r.begin(), r.end(), 31u), std::find(r.begin(), r.end(), 32u));
            }
        }
        EXPECT_EQ(recovering, 1u);
        // The harness's client streams again: its ring is attached anew and
        // input arrives.
        const uint64_t inBefore = harness->report().framesIn;
        harness->run(300000);
        EXPECT_EQ(harness->ringState(), 1u);
        EXPECT_GT(harness->report().framesIn, inBefore + 48u * 150);
    }
    EXPECT_EQ(harness->report().streamBreaks, 2u);
}

// Code 13: a sleep and a wake through the power hook; the layer waits 3 s
// (virtual time) and recovers the stream as for code 2.
TEST_F(StateChangeStack, AWakeIsRecoveredAfterThreeSeconds) {
    stream();
    hx::log::Capture log;
    harness->systemSleep();
    settle();
    harness->systemWakeUp();
    const uint64_t woke = hx::clock::nowNanos();
    uint64_t recoveredAt = 0;
    ASSERT_TRUE(runUntil([&] {
        if (!recoveredAt &&
            log.text().find("ZrDevice::handleStreamBroken stage 2\n") != std::string::npos)
            recoveredAt = hx::clock::nowNanos();
        return recoveredAt && harness->device()->isStreamingStarted();
    })) << log.text();
    settle();
    const std::string t = log.text();
    EXPECT_EQ(occurrences(t, "QnASPlugInDevice received STC_STREAM_BROKEN\n"), 1u) << t;
    EXPECT_EQ(occurrences(t, "ZrDevice::handleStreamBroken stage 2\n"), 1u) << t;
    EXPECT_GE(recoveredAt - woke, 3'100'000'000ull);
    const uint64_t inBefore = harness->report().framesIn;
    harness->run(300000);
    EXPECT_EQ(harness->ringState(), 1u);
    EXPECT_GT(harness->report().framesIn, inBefore + 48u * 150);
}

// Code 10 while the device's own procedure streams: another client's
// data-source request (19). The device re-prepares, the callback is called
// once and the procedure keeps getting cycles at its rate.
TEST_F(StateChangeStack, DataSourceOfAnotherClientWhileAProcedureStreams) {
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    CycleCounter counter;
    IOProcEntry* id = device->addIOProcID(&CycleCounter::proc, &counter);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    ASSERT_TRUE(runUntil([&] { return counter.calls > 20; }));
    const uint32_t rate = device->cycleRate();
    OSXDispatch rec{};
    ASSERT_EQ(hx::harness::callClient(harness->client().connection(), 19, &rec), kIOReturnSuccess);
    ASSERT_TRUE(runUntil([&] { return client.count("dataSource") == 1; }));
    const uint64_t calls = counter.calls;
    ASSERT_TRUE(runUntil([&] { return counter.calls > calls + 20; }));
    EXPECT_EQ(device->cycleRate(), rate);
    EXPECT_TRUE(device->isRunningStream());
    settle();
    EXPECT_EQ(client.count("dataSource"), 1u);
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    settle();
    device->removeIOProcID(id);
}

// Code 3 while the device's own procedure streams: another client's new
// settings (request 6 with another rate). The device re-prepares and the
// procedure keeps getting cycles, at the new rate.
TEST_F(StateChangeStack, NewConfigOfAnotherClientWhileAProcedureStreams) {
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    CycleCounter counter;
    IOProcEntry* id = device->addIOProcID(&CycleCounter::proc, &counter);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    ASSERT_TRUE(runUntil([&] { return counter.calls > 20; }));
    const uint32_t rate = device->cycleRate();
    ASSERT_TRUE(rate == 44100u || rate == 48000u) << rate;
    const uint32_t newRate = rate == 44100u ? 48000u : 44100u;

    // The settings at 8..28 of the record: rate, channels and bits each way.
    hx::log::Capture log;
    OSXDispatch rec{};
    const uint32_t settings[6] = {newRate, 2, 24, 2, 24, 0};
    std::memcpy(reinterpret_cast<uint8_t*>(&rec) + 8, settings, sizeof settings);
    ASSERT_EQ(hx::harness::callClient(harness->client().connection(), 6, &rec), kIOReturnSuccess);
    ASSERT_TRUE(runUntil([&] { return device->cycleRate() == newRate; }));
    const uint64_t calls = counter.calls;
    ASSERT_TRUE(runUntil([&] { return counter.calls > calls + 20; }));
    EXPECT_EQ(device->cycleRate(), newRate);
    EXPECT_EQ(device->currentSettings().Frequency, newRate);
    EXPECT_TRUE(device->isRunningStream());
    // The handler took it as code 3, detaching the audio thread once.
    EXPECT_EQ(occurrences(log.text(), "STC_NewConfig, callDetach\n"), 1u);

    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    settle();
    device->removeIOProcID(id);
}

// A device object that streamed and stopped: another client's new settings
// (request 6, code 3) and data source (request 19, code 10) only rebuild its
// buffers and report the change. It never attaches again with no procedure,
// so nothing reads as running and a third client's rate reaches the kernel
// at once (request 6) instead of waiting for this object to stop.
TEST_F(StateChangeStack, AStoppedDeviceFollowsOtherClientsChangesWithoutAttaching) {
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    CycleCounter counter;
    IOProcEntry* id = device->addIOProcID(&CycleCounter::proc, &counter);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    ASSERT_TRUE(runUntil([&] { return counter.calls > 20; }));
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    settle();
    ASSERT_EQ(device->threadState(), 0);
    const uint32_t rate = device->currentSettings().Frequency;
    ASSERT_TRUE(rate == 44100u || rate == 48000u) << rate;
    const uint32_t newRate = rate == 44100u ? 48000u : 44100u;

    devicetest::RequestLog sent;
    const std::size_t formats = client.count("format");
    OSXDispatch rec{};
    const uint32_t settings[6] = {newRate, 2, 24, 2, 24, 0};
    std::memcpy(reinterpret_cast<uint8_t*>(&rec) + 8, settings, sizeof settings);
    ASSERT_EQ(hx::harness::callClient(harness->client().connection(), 6, &rec), kIOReturnSuccess);
    ASSERT_TRUE(runUntil([&] { return device->currentSettings().Frequency == newRate; }));
    EXPECT_GT(client.count("format"), formats) << "the format change is reported";
    OSXDispatch source{};
    ASSERT_EQ(hx::harness::callClient(harness->client().connection(), 19, &source),
              kIOReturnSuccess);
    ASSERT_TRUE(runUntil([&] { return client.count("dataSource") == 1; }));
    harness->run(100000);
    settle();
    const auto mine = sent.on(device->connection());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), 2u), 0) << testing::PrintToString(mine);
    EXPECT_EQ(device->threadState(), 0);
    EXPECT_FALSE(device->isRunningStream());

    // A third client asks for the first rate: nothing streams, so it goes
    // to the kernel now.
    second = std::make_unique<OSXDeviceManager>(nullptr, &secondClient, false);
    ASSERT_TRUE(runUntil([&] { return second->getCountDevices() == 1; }));
    ZrOSXDevice* third = second->getDevice(0);
    ASSERT_TRUE(third && third->isDeviceOpen());
    settle();
    sent.clear();
    ASSERT_TRUE(third->setFrequency(false, rate));
    const auto asked = sent.on(third->connection());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 6u), 1) << testing::PrintToString(asked);
    EXPECT_EQ(device->driverSM()->mChannelSettings.Frequency, rate);
    device->removeIOProcID(id);
}

// Another client streams at 48 kHz; this object asks for 96 kHz (kept
// pending while the other streams), then puts back the rate in force (what
// 'nsrt' shows). That drops the pending change: its start sends no new
// settings (request 6) and the other client's stream runs on unbroken.
TEST_F(StateChangeStack, PuttingBackTheRateInForceDropsThePendingChange) {
    stream();
    ASSERT_EQ(harness->client().driverSM()->mChannelSettings.Frequency, 48000u);
    ASSERT_TRUE(device->isRunningSomewhere());
    devicetest::RequestLog sent;
    ASSERT_TRUE(device->setFrequency(false, 96000));
    EXPECT_NE(device->pendingDirection(), 0u) << "the change is pending";
    EXPECT_EQ(device->pendingSettings().Frequency, 96000u);
    EXPECT_EQ(device->getFrequency(), 48000u) << "the rate in force";
    const std::size_t formats = client.count("format");
    ASSERT_TRUE(device->setFrequency(false, 48000));
    EXPECT_EQ(device->pendingDirection(), 0u) << "the pending change is dropped";
    EXPECT_EQ(device->pendingSettings().Frequency, 48000u);
    EXPECT_GT(client.count("format"), formats) << "the dropped change is reported";

    CycleCounter counter;
    IOProcEntry* id = device->addIOProcID(&CycleCounter::proc, &counter);
    ASSERT_TRUE(device->onDeviceStartProcOrID(id));
    ASSERT_TRUE(runUntil([&] { return counter.calls > 20; }));
    const auto mine = sent.on(device->connection());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), 6u), 0) << testing::PrintToString(mine);
    EXPECT_EQ(harness->client().driverSM()->mChannelSettings.Frequency, 48000u);
    const uint64_t inBefore = harness->report().framesIn;
    harness->run(100000);
    EXPECT_EQ(harness->ringState(), 1u);
    EXPECT_EQ(harness->report().streamBreaks, 0u);
    EXPECT_GT(harness->report().framesIn, inBefore + 48u * 50);
    ASSERT_TRUE(device->onDeviceStopProcOrID(id));
    settle();
    device->removeIOProcID(id);
}

// ---- The class-compliant model's controls on the real stack

using hx::testsupport::kClassMax;
using hx::testsupport::kClassMin;

// A product row of the kernel's class controls: the names its records carry
// each way, as the device layer shows them.
struct ClassRow {
    const char* name;
    uint16_t vendor, product;
    std::vector<std::string> outs, ins;
    bool trunk = false;
};

// The device layer on a class-compliant interface plugged under the row's
// identity (full speed, not Merrow-compatible).
class ClassControlsStack : public StateChangeStack, public ::testing::WithParamInterface<ClassRow> {
protected:
    ClassControlsStack()
        : model(std::make_shared<hx::usb::devices::ClassAudioModel>(
              kUSBHostConnectionSpeedFull,
              hx::usb::devices::HX5100Identity{GetParam().vendor, GetParam().product, 0x0100, "M",
                                               "P", ""},
              layout())),
          row(usbFindDeviceControlsRow(
              ZrReadDeviceTraits(GetParam().vendor, GetParam().product, 0))) {}
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.vendorID = GetParam().vendor;
        o.productID = GetParam().product;
        o.highSpeed = false;
        o.model = model;
        // Plugged with a features record (flag 0 clear) as its personality.
        o.featureFlags = std::vector<uint8_t>{};
        return o;
    }
    // The interface selector's second output interface stays out here (the
    // kernel tests move the output to it).
    static hx::usb::devices::ClassAudioLayout layout() {
        hx::usb::devices::ClassAudioLayout l =
            hx::testsupport::classLayoutOf(GetParam().vendor, GetParam().product);
        l.secondOutput = false;
        return l;
    }
    const XsGroupRow& group(bool isInput) const { return isInput ? row->in : row->out; }
    // The record the controls of a direction act on: the first in mode 1,
    // else the one the data source selects.
    const XsEndpointRow& recordInUse(bool isInput) {
        const XsGroupRow& g = group(isInput);
        const uint32_t id = g.mode == 1 ? 1 : device->getDataSourceID(isInput);
        return g.endpoints[id - 1];
    }
    // Each callback of `what` since `before`, once the kernel has told.
    bool waitFor(const std::string& what, std::size_t before) {
        const bool came = runUntil([&] { return client.count(what) > before; });
        settle();
        return came && client.count(what) == before + 1;
    }

    std::shared_ptr<hx::usb::devices::ClassAudioModel> model;
    const XsProductRow* row;
};

std::string cfText(CFStringRef s) {
    if (!s) return "<null>";
    char buffer[256] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(s);
    return buffer;
}

TEST_P(ClassControlsStack, DataSourceCountsAndNamesFollowTheRow) {
    ASSERT_NE(row, nullptr);
    for (bool isInput : {false, true}) {
        SCOPED_TRACE(isInput ? "input" : "output");
        const auto& names = isInput ? GetParam().ins : GetParam().outs;
        EXPECT_EQ(device->getNumDataSources(isInput), names.size());
        for (uint32_t id = 1; id <= names.size(); ++id) {
            CFStringRef name = nullptr;
            EXPECT_EQ(device->getDataSourcesName(isInput, id, &name), kIOReturnSuccess);
            EXPECT_EQ(cfText(name), names[id - 1]) << "id " << id;
        }
        CFStringRef past = nullptr;
        device->getDataSourcesName(isInput, uint32_t(names.size()) + 1, &past);
        EXPECT_EQ(cfText(past), isInput ? "Input" : "Output");
        if (isInput && GetParam().trunk) continue; // any other id is the analog input there
        const uint64_t calls = hx::iokit::connectCallCount();
        EXPECT_EQ(device->setDataSource(isInput, uint32_t(names.size()) + 1),
                  IOReturn(kIOReturnBadArgument));
        EXPECT_EQ(device->setDataSource(isInput, 0), IOReturn(kIOReturnBadArgument));
        EXPECT_EQ(hx::iokit::connectCallCount(), calls);
    }
}

// Mute (request 10, once per change) and each volume element (request 12,
// once for a repeated value) reach the feature unit of the record in use,
// and the kernel's 7 and 6 come back as the callbacks.
TEST_P(ClassControlsStack, MuteAndVolumeReachTheFeatureUnit) {
    ASSERT_NE(row, nullptr);
    for (bool isInput : {false, true}) {
        SCOPED_TRACE(isInput ? "input" : "output");
        const XsEndpointRow& record = recordInUse(isInput);
        const uint8_t unit = uint8_t(record.volumeUnit >> 8);
        EXPECT_EQ(device->getMute(isInput, 0), 0);
        EXPECT_EQ(device->getMute(isInput, 1), -1);
        EXPECT_FALSE(device->setMute(isInput, 1, 1));
        for (uint32_t value : {1u, 0u}) {
            SCOPED_TRACE(testing::Message() << "mute " << value);
            const std::size_t mutes = client.count("mute");
            devicetest::RequestLog sent;
            uint64_t calls = hx::iokit::connectCallCount();
            ASSERT_TRUE(device->setMute(isInput, 0, value));
            EXPECT_EQ(hx::iokit::connectCallCount() - calls, 1u);
            EXPECT_EQ(sent.on(device->connection()), std::vector<uint32_t>{10});
            EXPECT_TRUE(waitFor("mute", mutes));
            EXPECT_EQ(model->mute(unit), value != 0);
            EXPECT_EQ(device->getMute(isInput, 0), int32_t(value));
            calls = hx::iokit::connectCallCount();
            ASSERT_TRUE(device->setMute(isInput, 0, value));
            EXPECT_EQ(hx::iokit::connectCallCount(), calls);
        }
        // A master-only record has element 0; a per-channel one 1..n.
        std::vector<uint32_t> elements;
        if (record.channels == -1) elements.push_back(0);
        for (int c = 1; c <= record.channels; ++c)
            elements.push_back(uint32_t(c));
        EXPECT_FALSE(device->canVolume(isInput, record.channels == -1 ? 1 : 0));
        EXPECT_FALSE(device->canVolume(isInput, uint32_t(std::max<int>(record.channels, 1)) + 1));
        float scalar = 0.5f;
        for (uint32_t element : elements) {
            SCOPED_TRACE(testing::Message() << "element " << element);
            const int16_t expected =
                int16_t(kClassMin + int32_t(double(kClassMax - kClassMin) * scalar));
            const std::size_t volumes = client.count("volume");
            devicetest::RequestLog sent;
            uint64_t calls = hx::iokit::connectCallCount();
            ASSERT_TRUE(device->setVolumeScalar(isInput, element, scalar));
            EXPECT_EQ(hx::iokit::connectCallCount() - calls, 1u);
            EXPECT_EQ(sent.on(device->connection()), std::vector<uint32_t>{12});
            EXPECT_TRUE(waitFor("volume", volumes));
            EXPECT_EQ(model->volume(unit, int(element)), expected);
            float dB = 0;
            ASSERT_TRUE(device->getVolumeDB(isInput, element, &dB));
            EXPECT_FLOAT_EQ(dB, float(expected) / 256.0f);
            calls = hx::iokit::connectCallCount();
            ASSERT_TRUE(device->setVolumeScalar(isInput, element, scalar));
            EXPECT_EQ(hx::iokit::connectCallCount(), calls);
            scalar /= 2;
        }
    }
}

// Every data source of a direction in turn: request 19, the selector unit
// (where the group has one) set to it, and the kernel's 10 as the callback.
TEST_P(ClassControlsStack, DataSourceReachesTheSelectorUnit) {
    ASSERT_NE(row, nullptr);
    for (bool isInput : {false, true}) {
        if (isInput && GetParam().trunk) continue; // the Trunk input has its own row
        const XsGroupRow& g = group(isInput);
        for (uint32_t id = g.count; id >= 1; --id) {
            SCOPED_TRACE(testing::Message() << (isInput ? "input " : "output ") << id);
            const std::size_t changes = client.count("dataSource");
            devicetest::RequestLog sent;
            const uint64_t calls = hx::iokit::connectCallCount();
            ASSERT_EQ(device->setDataSource(isInput, id), kIOReturnSuccess);
            EXPECT_EQ(hx::iokit::connectCallCount() - calls, 1u);
            EXPECT_EQ(sent.on(device->connection()), std::vector<uint32_t>{19});
            EXPECT_TRUE(waitFor("dataSource", changes));
            EXPECT_EQ(device->getDataSourceID(isInput), id);
            if (g.selectorUnit) {
                EXPECT_EQ(model->selector(uint8_t(g.selectorUnit >> 8)), id);
            }
        }
    }
}

const ClassRow kClassRows[] = {
    {"Typical", kCadenzaVendorID, kCadenzaTypicalProductID, {"HP 1+2", "Out 1+2"}, {"In 1+2"}},
    {"Selector",
     kCadenzaVendorID,
     kCadenzaSelectorProductID,
     {"Output", "Headphone"},
     {"Mic", "Line"}},
    {"Sync", kCadenzaVendorID, kCadenzaSyncProductID, {"Out"}, {"Input"}},
    {"VendorControl", kCadenzaVendorID, kCadenzaVendorControlProductID, {"Speaker"}, {"Mic"}},
    {"Meter", kCadenzaVendorID, kCadenzaMeterProductID, {"Out 1+2"}, {"In 1+2"}},
    {"Trunk",
     kTrunkVendorID,
     kTrunkProductID,
     {"Out 1+2"},
     {"Analog", "Analog - Sync Digital", "SPDIF (RCA)"},
     true},
    // The output is a choice of USB interface; no selector unit.
    {"InterfaceSelector",
     kCadenzaVendorID,
     kCadenzaInterfaceSelectorProductID,
     {"Analog", "S/PDIF"},
     {"In 1+2"}},
};

INSTANTIATE_TEST_SUITE_P(ByProduct, ClassControlsStack, ::testing::ValuesIn(kClassRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The Trunk input: id 3 selects the selector's second input with the sync
// byte 2, id 2 the first input with sync byte 2, id 1 the first with 1; each
// through request 19 and the callback, and the device reconfigured.
class TrunkControlsStack : public ClassControlsStack {};

TEST_P(TrunkControlsStack, InputIdsSetTheSelectorAndTheSyncByte) {
    ASSERT_NE(row, nullptr);
    struct Step {
        uint32_t id;
        uint8_t selector, sync;
    };
    for (const Step& step : {Step{3, 2, 2}, Step{2, 1, 2}, Step{1, 1, 1}, Step{3, 2, 2}}) {
        SCOPED_TRACE(testing::Message() << "id " << step.id);
        const std::size_t changes = client.count("dataSource");
        devicetest::RequestLog sent;
        ASSERT_EQ(device->setDataSource(true, step.id), kIOReturnSuccess);
        // Request 19, then the reconfiguration the sync byte asks (request 1).
        EXPECT_EQ(sent.on(device->connection()), (std::vector<uint32_t>{19, 1}));
        EXPECT_TRUE(waitFor("dataSource", changes));
        EXPECT_EQ(device->getDataSourceID(true), step.id);
        EXPECT_EQ(model->selector(uint8_t(row->in.selectorUnit >> 8)), step.selector);
        EXPECT_EQ(device->driverSM()->mControls.cSync.mSelection, step.sync);
        EXPECT_EQ(device->driverSM()->mControls.cIn.iSelector, uint8_t(1u << (step.selector - 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(Trunk, TrunkControlsStack, ::testing::Values(kClassRows[5]),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Sorvik on the real stack: the first generation's channel map

// A first-generation Farlane (product 4) with its control plane: UID, name
// and the channel map the kernel keeps and sends.
class SorvikStack : public StateChangeStack {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.device = hx::harness::DeviceKind::Farlane1;
        o.rate = 48000;
        return o;
    }
    static uint32_t usageBits(ZrOSXDevice& d) { return devicetest::sorvikUsageBits(d); }
    static QN_Sorvik_ChannelMap makeMap(std::initializer_list<int32_t> ins,
                                        std::initializer_list<int32_t> outs) {
        return devicetest::sorvikMap(ins, outs);
    }
    // Another client sets the map (code 66); the device's usage lists follow.
    void sendMap(DriverConnection& other, const QN_Sorvik_ChannelMap& map, uint32_t usage) {
        ASSERT_TRUE(dispatch(other, 66, &map, sizeof map));
        ASSERT_TRUE(runUntil([&] { return usageBits(*device) == usage; }))
            << std::hex << usageBits(*device);
        settle();
    }
};

std::vector<int32_t> mapWords(const QN_Sorvik_ChannelMap& m) {
    std::vector<int32_t> v(m.mEInputMap, m.mEInputMap + 8);
    v.insert(v.end(), m.mEOutputMap, m.mEOutputMap + 8);
    return v;
}

// At open: the description patched to the product's 8 inputs and 6 outputs,
// and the usage lists taken from the kernel's default map (inputs 0 and 1).
// Another client's new map (code 66) comes back through 0x20000: the lists
// refreshed from it and the record stored under the key of the identifier
// request 67 answers.
TEST_F(SorvikStack, OpenTakesTheDefaultMapAndAnotherClientsMapIsStored) {
    const std::vector<int32_t> defaults = {160,  161,  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(mapWords(device->driverSM()->mSorvikChannelMap), defaults);
    EXPECT_EQ(mapWords(device->sorvikConfigAndMap().cMap), defaults);
    EXPECT_EQ(usageBits(*device), 0x0003u);
    const APIConfigInfo& config = device->deviceInfo().mConfigurations[0];
    for (int block = 0; block < 2; ++block) {
        SCOPED_TRACE(block);
        ASSERT_EQ(config.mInterfaces[block].mNumAlternates, 2u);
        for (int a = 0; a < 2; ++a) {
            const auto& streaming = config.mInterfaces[block].mAlternates[a].mStreaming;
            EXPECT_EQ(streaming.mBitResolution, a == 0 ? 16u : 24u);
            EXPECT_EQ(streaming.mChannels, block == 0 ? 8u : 6u);
        }
    }

    auto other = otherClient();
    ASSERT_TRUE(other);
    uint8_t uid[8] = {};
    ASSERT_TRUE(dispatch(*other, 67, nullptr, 0, uid, sizeof uid));
    uint64_t identifier = 0;
    std::memcpy(&identifier, uid, sizeof identifier);
    ASSERT_NE(identifier, 0u);

    // Inputs 160, 128 (indices 0 and 2); outputs 32, 33 and 2 (0, 1 and 4).
    const QN_Sorvik_ChannelMap map = makeMap({160, 128}, {32, 33, 2});
    ASSERT_NO_FATAL_FAILURE(sendMap(*other, map, 0x0005u | (0x0013u << 16)));
    EXPECT_EQ(mapWords(device->sorvikConfigAndMap().cMap), mapWords(map));

    CFStringRef root =
        CFStringCreateWithCString(nullptr, ZrOSXDevice::getIDRoot(), kCFStringEncodingUTF8);
    OSXAsioRegistry registry(root);
    CFRelease(root);
    QN_Sorvik_ConfigAndMap stored{};
    ASSERT_TRUE(registry.getSorvikConfigAndMapping(stored, identifier));
    EXPECT_EQ(mapWords(stored.cMap), mapWords(map));
    EXPECT_EQ(stored.cConfig.samplerate, device->sorvikConfigAndMap().cConfig.samplerate);
    EXPECT_EQ(stored.cConfig.numInputs, device->sorvikConfigAndMap().cConfig.numInputs);
    EXPECT_EQ(stored.cConfig.numOutputs, device->sorvikConfigAndMap().cConfig.numOutputs);
    // Under no other identifier.
    QN_Sorvik_ConfigAndMap none{};
    EXPECT_FALSE(registry.getSorvikConfigAndMapping(none, identifier + 1));
}

// The procedures see more channels than the ring carries: the used channels
// past the ring's count reach every procedure on their own channel, and
// the procedures' summed output goes out on the used channels.
TEST_F(SorvikStack, UsedChannelsPastTheRingsCountReachEveryProcedure) {
    // Another client configures two channels each way on the ring.
    ASSERT_TRUE(harness->openClient() && harness->configure()) << harness->lastError();
    settle();
    auto other = otherClient();
    ASSERT_TRUE(other);
    // Inputs at usage 0 and 2; outputs at usage 1 and 4.
    ASSERT_NO_FATAL_FAILURE(
        sendMap(*other, makeMap({160, 128}, {33, 2}), 0x0005u | (0x0012u << 16)));
    devicetest::ChannelProbe a, b;
    a.level = 0x1000;
    b.level = 0x20000;
    IOProcEntry* ida = device->addIOProcID(&devicetest::ChannelProbe::proc, &a);
    IOProcEntry* idb = device->addIOProcID(&devicetest::ChannelProbe::proc, &b);
    ASSERT_TRUE(device->onDeviceStartProcOrID(ida));
    ASSERT_TRUE(device->onDeviceStartProcOrID(idb));
    harness->run(300000);
    settle();
    const AudioIOBuffer& in = device->ioBuffer(true);
    const AudioIOBuffer& out = device->ioBuffer(false);
    EXPECT_EQ(in.mBufferChannels, 2u);
    EXPECT_EQ(out.mBufferChannels, 2u);
    ASSERT_GT(a.calls.load(), 10u);
    EXPECT_EQ(a.calls.load(), b.calls.load());
    // Output channels 2 and 5 (usage 1 and 4) carry the sum of both levels,
    // go out packed and come back on input usage 0 and 2, as the ring's
    // left-aligned samples reach a procedure.
    const int32_t sum = a.level + b.level;
    const auto asReceived = &devicetest::ChannelProbe::asReceived;
    for (devicetest::ChannelProbe* p : {&a, &b}) {
        EXPECT_EQ(p->inChannels.load(), 8u);
        EXPECT_EQ(p->outChannels.load(), 6u);
        for (uint32_t c = 0; c < 8; ++c) {
            SCOPED_TRACE(c);
            const float want = c == 0 ? asReceived(2 * sum) : c == 2 ? asReceived(5 * sum) : 0.0f;
            EXPECT_EQ(p->lastIn[c].load(), want);
        }
    }
    ASSERT_TRUE(device->onDeviceStopProcOrID(ida));
    ASSERT_TRUE(device->onDeviceStopProcOrID(idb));
    harness->run(20000);
    device->removeIOProcID(ida);
    device->removeIOProcID(idb);
}

// No client: the kernel streams its own first setting (2 inputs of 16 bits,
// no outputs) for seconds without a break, the device sending every frame
// of the period at the bits of the input alternate the kernel chose.
TEST_F(SorvikStack, TheKernelsOwnSettingStreamsSecondsWithoutABreak) {
    ZrDevice& kernel = *harness->device();
    const QnChannelSettings s = kernel.getCurrentSettings();
    EXPECT_EQ(s.Frequency, 48000u);
    EXPECT_EQ(s.InChannels, 2u);
    EXPECT_EQ(s.InResolution, 16u);
    EXPECT_EQ(s.OutChannels, 0u);
    const auto& model = static_cast<hx::usb::devices::HX5100Model&>(*harness->model());
    const uint64_t sentBefore = model.streamStats().inFramesSent;
    hx::log::Capture log;
    harness->idle(3000000);
    settle();
    const std::string text = log.text();
    EXPECT_EQ(text.find("out of range"), std::string::npos);
    EXPECT_EQ(text.find("STC_STREAM_BROKEN"), std::string::npos);
    EXPECT_TRUE(kernel.isStreamingStarted());
    const hx::usb::devices::HX5100StreamStats stats = model.streamStats();
    EXPECT_GE(stats.inFramesSent - sentBefore, 3u * 48000u - 48u);
    EXPECT_EQ(stats.inFramesLost, 0u);
}

// ---- The state-change table on the real stack

// The settings another client stores in the kernel (dispatch codes 52, 54,
// 75, 56, 28 and 16) come back as 38, 39, 40, 41, 49 and 50: the device
// reads the setting (its dispatch request), stores it and notifies as its
// row says.
TEST_F(StateChangeTable, SettingsOfAnotherClientAreReadStoredAndNotified) {
    QN_MixerFractions fractions{};
    for (int c = 0; c < 32; ++c) {
        fractions.mMixerFractionLeft[c] = {c + 1, 64};
        fractions.mMixerFractionRight[c] = {64 - c, 64};
    }
    std::vector<uint8_t> fractionBytes(sizeof fractions);
    std::memcpy(fractionBytes.data(), &fractions, sizeof fractions);
    std::vector<uint8_t> matrix(32);
    for (std::size_t i = 0; i < matrix.size(); ++i)
        matrix[i] = uint8_t(31 - i);

    struct Row {
        const char* name;
        uint32_t code; // the dispatch code another client sends, with its data
        std::vector<uint8_t> data;
        std::vector<std::string> journal;
        const char* logLine; // null: none asked for
        std::function<void(OSXAsioRegistry&)> stored;
    };
    const Row rows[] = {
        {"38 foot switch mode",
         52,
         wordBytes(3),
         {"req 35:51", "dev QvFC"},
         nullptr,
         [](OSXAsioRegistry& r) {
             uint32_t v = 0;
             ASSERT_TRUE(r.getFootSwitchMode(v));
             EXPECT_EQ(v, 3u);
         }},
        {"39 foot switch protocol",
         54,
         wordBytes(2),
         {"req 35:53", "dev QvFC"},
         nullptr,
         [](OSXAsioRegistry& r) {
             uint32_t v = 0;
             ASSERT_TRUE(r.getFootSwitchProtocol(v));
             EXPECT_EQ(v, 2u);
         }},
        {"40 mixer fractions",
         75,
         fractionBytes,
         {"req 35:74"},
         nullptr,
         [&](OSXAsioRegistry& r) {
             QN_MixerFractions kernel{}, kept{};
             ASSERT_TRUE(otherDispatch(74, {}, &kernel, sizeof kernel));
             ASSERT_TRUE(r.getMixerFractions(&kept));
             EXPECT_EQ(std::memcmp(&kept, &kernel, sizeof kept), 0);
             EXPECT_EQ(kept.mMixerFractionLeft[5].nNumerator, 6);
             EXPECT_EQ(kept.mMixerFractionRight[5].nNumerator, 59);
         }},
        {"41 routing matrix",
         56,
         matrix,
         {"req 35:57"},
         nullptr,
         [&](OSXAsioRegistry& r) {
             std::vector<uint8_t> kept(32);
             ASSERT_TRUE(r.getRoutingMatrix(kept.data()));
             EXPECT_EQ(kept, matrix);
         }},
        {"49 digital-out mode",
         28,
         wordBytes(1),
         {"dev QnDM", "req 35:27"},
         "Plugin received STC_DigiOutModeChanged\n",
         [](OSXAsioRegistry& r) { EXPECT_EQ(r.getDigitalOutMode(), 1u); }},
        {"50 clock source, the rates agree",
         16,
         wordBytes(1),
         {"dev nsr#", "in-stream pft ", "in-stream pfta", "out-stream pft ", "out-stream pfta",
          "req 35:15"},
         "STC_SampleCkSrcChanged\n",
         [](OSXAsioRegistry& r) { EXPECT_EQ(r.getClockSource(), 1u); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hx::log::Capture log;
        journal->clear();
        ASSERT_TRUE(otherDispatch(row.code, row.data));
        EXPECT_TRUE(journalReaches(row.journal.size()));
        EXPECT_EQ(journal->whats(), row.journal);
        if (row.logLine) {
            EXPECT_EQ(occurrences(log.text(), row.logLine), 1u) << log.text();
        }
        row.stored(*registry());
    }
}

// Code 50 while the device's rate is not yet the kernel's (another client's
// new rate is the next message): the clock source is read and stored, no
// rate or format notice; once code 3 brought the rate, the next clock-source
// change notifies again.
TEST_F(StateChangeTable, ClockSourceNotifiesOnlyWhileTheRatesAgree) {
    QnChannelSettings s = device->currentSettings();
    const uint32_t rate = s.Frequency;
    s.Frequency = rate == 44100u ? 48000u : 44100u;
    ASSERT_TRUE(otherDispatch(16, wordBytes(1)));
    configureFromAnotherClient(s);
    ASSERT_TRUE(runUntil([&] { return device->currentSettings().Frequency == s.Frequency; }));
    settle();
    const auto whats = journal->whats();
    ASSERT_FALSE(whats.empty());
    EXPECT_EQ(whats.front(), "req 35:15") << testing::PrintToString(whats);
    EXPECT_EQ(std::count(whats.begin(), whats.end(), "dev nsr#"), 0);
    EXPECT_EQ(registry()->getClockSource(), 1u);

    journal->clear();
    ASSERT_TRUE(otherDispatch(16, wordBytes(0)));
    EXPECT_TRUE(journalReaches(6));
    EXPECT_EQ(journal->whats(),
              (std::vector<std::string>{"dev nsr#", "in-stream pft ", "in-stream pfta",
                                        "out-stream pft ", "out-stream pfta", "req 35:15"}));
    EXPECT_EQ(registry()->getClockSource(), 0u);
}

// Code 3 from its senders: the kernel's recovery of a broken stream
// reconfigures with the settings unchanged, and another client asks for new
// ones (request 6). A HAL client with unchanged settings only
// notifies 'QvNC'; a new rate alone is followed and stored; under Audio
// MIDI Setup's name the unchanged settings still run the reconfiguration.
TEST_F(StateChangeTable, NewConfigurationFromItsSenders) {
    stream();
    // The harness's client configured the device with the settings the
    // device object opened it with (request 1: no code 3).
    ASSERT_EQ(device->currentSettings().Frequency, device->driverSM()->mChannelSettings.Frequency);
    const QnChannelSettings start = device->currentSettings();
    const uint32_t otherRate = start.Frequency == 44100u ? 48000u : 44100u;
    struct Row {
        const char* name;
        const char* processName; // the device object made anew under it; null: as it is
        bool brokenStream;       // else request 6 with the rate
        uint32_t rate;
        // The whole journal; for a new rate, what it must hold ('QvNC' never).
        std::vector<std::string> journal;
        bool whole;
        std::size_t formatCallbacks;
        bool rateStored;
    };
    // The recovery reconfigures (one code 3) and then tells it again (a
    // second).
    const Row rows[] = {
        {"unchanged, a HAL client",
         nullptr,
         true,
         start.Frequency,
         {"req 31", "req 32", "dev QvNC", "dev QvNC"},
         true,
         0,
         false},
        {"rate only",
         nullptr,
         false,
         otherRate,
         {"in-stream pft ", "out-stream pft ", "dev nsrt", "in-stream nsrt", "out-stream nsrt"},
         false,
         2,
         true},
        {"unchanged, Audio MIDI Setup",
         "Audio MIDI Setup",
         true,
         otherRate,
         {"req 31", "req 32", "dev diff", "dev QvNC", "dev diff", "dev QvNC"},
         true,
         0,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.processName) reopenAs(row.processName);
        journal->clear();
        client.events.clear();
        registry()->setSampleRate(1);
        hx::log::Capture log;
        if (row.brokenStream) {
            breakStream();
            ASSERT_TRUE(runUntil([&] {
                return harness->device()->isStreamingStarted() &&
                       journal->size() >= row.journal.size();
            }));
        } else {
            QnChannelSettings s = start;
            s.Frequency = row.rate;
            configureFromAnotherClient(s);
            ASSERT_TRUE(runUntil([&] { return device->currentSettings().Frequency == row.rate; }));
        }
        settle();
        const auto whats = journal->whats();
        if (row.whole) {
            EXPECT_EQ(whats, row.journal);
        } else {
            for (const std::string& w : row.journal)
                EXPECT_NE(std::find(whats.begin(), whats.end(), w), whats.end()) << w;
            EXPECT_EQ(std::count(whats.begin(), whats.end(), "dev QvNC"), 0);
        }
        EXPECT_EQ(device->currentSettings().Frequency, row.rate);
        EXPECT_EQ(client.count("format"), row.formatCallbacks);
        uint32_t stored = 0;
        ASSERT_TRUE(registry()->getSampleRate(stored));
        EXPECT_EQ(stored, row.rateStored ? row.rate : 1u);
    }
}

// A device whose streaming interfaces offer two and four channels each way,
// so another client's request 6 changes the channel counts alone: the
// device follows (code 3), rebuilds its IO buffers for the new counts, and
// stores the rate; no 'QvNC'.
class ChannelCountsTable : public StateChangeTable {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.device = hx::harness::DeviceKind::Interrupt;
        o.model = std::make_shared<hx::usb::devices::InterruptPcmModel>(
            hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexMRW30ProductID, 0x0100,
                                             "QUARNEL", "MULTI", "SN0002"},
            hx::usb::devices::InterruptPcmLayout{{2, 4}, 16});
        return o;
    }
};

TEST_F(ChannelCountsTable, NewChannelCountsRebuildTheIOBuffers) {
    QnChannelSettings s = device->currentSettings();
    ASSERT_EQ(device->ioBuffer(true).mBufferChannels, s.InChannels);
    for (uint32_t channels : {s.InChannels == 4 ? 2u : 4u, s.InChannels}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        journal->clear();
        client.events.clear();
        registry()->setSampleRate(1);
        s.InChannels = s.OutChannels = channels;
        configureFromAnotherClient(s);
        ASSERT_TRUE(runUntil([&] { return device->currentSettings().InChannels == channels; }));
        settle();
        EXPECT_EQ(device->currentSettings().OutChannels, channels);
        EXPECT_EQ(device->currentSettings().Frequency, s.Frequency);
        EXPECT_EQ(device->ioBuffer(true).mBufferChannels, channels);
        EXPECT_EQ(device->ioBuffer(false).mBufferChannels, channels);
        EXPECT_EQ(client.count("format"), 2u);
        const auto whats = journal->whats();
        EXPECT_EQ(std::count(whats.begin(), whats.end(), "dev QvNC"), 0);
        EXPECT_NE(std::find(whats.begin(), whats.end(), "in-stream sfmt"), whats.end());
        uint32_t stored = 0;
        ASSERT_TRUE(registry()->getSampleRate(stored));
        EXPECT_EQ(stored, s.Frequency);
    }
}

std::vector<uint8_t> codecBytes(uint16_t codec, uint16_t reg, uint16_t value) {
    return {uint8_t(codec),    uint8_t(codec >> 8), uint8_t(reg),
            uint8_t(reg >> 8), uint8_t(value),      uint8_t(value >> 8)};
}

// Code 9 from another client's codec register write (dispatch code 42): the
// two lines, the value stored, register 21's bit 1 as that codec's phono
// flag, then the six reads in order, each stored; register 22 is past the
// kernel's registers (refused) and reads 0.
TEST_F(StateChangeTable, CodecRegisterOfAnotherClientIsMirroredAndReadBack) {
    ASSERT_TRUE(otherDispatch(42, codecBytes(0, 7, 0x11)));
    ASSERT_TRUE(otherDispatch(42, codecBytes(1, 7, 0x122)));
    EXPECT_TRUE(journalReaches(12));
    // What an earlier writer stored for register 22.
    registry()->setWolfsonRegister(0, 22, 77);
    registry()->setWolfsonRegister(1, 22, 78);
    struct Row {
        uint16_t codec, value;
        bool phono;
        uint16_t codec0Reg21, codec1Reg21; // the kernel's after the write
    };
    const Row rows[] = {
        {1, 2, true, 0, 2}, {1, 0, false, 0, 0}, {0, 3, true, 3, 0}, {0, 0x1FD, false, 0x1FD, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "codec " << r.codec << " value " << r.value);
        journal->clear();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(otherDispatch(42, codecBytes(r.codec, 21, r.value)));
        EXPECT_TRUE(journalReaches(6));
        const std::string printed = testing::internal::GetCapturedStdout();
        const auto entries = journal->entries();
        ASSERT_EQ(entries.size(), 6u);
        const uint16_t reads[6][2] = {{0, 7}, {1, 7}, {0, 21}, {1, 21}, {0, 22}, {1, 22}};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(entries[i].what, "req 35:41") << i;
            EXPECT_EQ(half(entries[i].payload, 4), reads[i][0]) << i;
            EXPECT_EQ(half(entries[i].payload, 6), reads[i][1]) << i;
        }
        EXPECT_EQ(device->phonoFlag(r.codec), r.phono);
        char line[128];
        std::snprintf(line, sizeof line, "STC_ChangeWolfson: size=8, param1=%08x, param2=%08x\n",
                      unsigned(r.codec), unsigned(21u << 16 | r.value));
        EXPECT_EQ(occurrences(printed, line), 1u) << printed;
        std::snprintf(line, sizeof line, "STC_ChangeWolfson with register 21, value %d, codec %d\n",
                      int(r.value), int(r.codec));
        EXPECT_EQ(occurrences(printed, line), 1u) << printed;
        auto store = registry();
        const uint32_t expected[6] = {0x11, 0x122, r.codec0Reg21, r.codec1Reg21, 0, 0};
        for (int i = 0; i < 6; ++i) {
            uint32_t v = 0xFFFF;
            ASSERT_TRUE(store->getWolfsonRegister(reads[i][0], reads[i][1], v)) << i;
            EXPECT_EQ(v, expected[i]) << "codec " << reads[i][0] << " register " << reads[i][1];
        }
    }
}

// Code 51 after another client's request 38 on the HX-5100, mode 0 then 1:
// the mode's line, the description's channels, and, with the pending flag
// and nothing stored, request 40 with the mode's defaults; 'diff' for input
// then output and 'QvMM'. The kernel answers request 40 with code 48
// ('QvMC'); the new channel counts then restart its stream (recovered as
// for code 2, not asked here).
TEST_F(StateChangeTable, MixerModeOfAnotherClient) {
    uint16_t none = 0;
    ASSERT_FALSE(registry()->getUInt16Value(none, "AnalogInState"));
    ASSERT_FALSE(registry()->getUInt16Value(none, "MonMixPos"));
    struct Row {
        uint8_t mode;
        const char* line;
        uint32_t channels;
        uint16_t bitmap, knob;
        int32_t deviceMode;
        const char* kernelLine;
    };
    const Row rows[] = {
        {0, "The device is in Stereo MIX mode.\n", 2, 0x4C, 0, 0,
         "Req_SetMixerValues bitmap 4C knob 00\n"},
        {1, "The device is in 4 Inputs, 4 Outputs mode.\n", 4, 12, 14199, 2,
         "Req_SetMixerValues bitmap 0C knob 3777\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << int(r.mode));
        journal->clear();
        hx::log::Capture log;
        ASSERT_TRUE(otherRequest(38, {1, r.mode, 0xFF, 0xFF}));
        EXPECT_TRUE(runUntil([&] {
            const auto w = journal->whats();
            return std::find(w.begin(), w.end(), "dev QvMC") != w.end();
        }));
        settle();
        // Without the stream's recovery, whenever it came.
        std::vector<Journal::Entry> entries;
        std::vector<std::string> whats;
        for (const Journal::Entry& e : journal->entries()) {
            if (e.what == "req 31" || e.what == "req 32" || e.what == "dev QvNC") continue;
            entries.push_back(e);
            whats.push_back(e.what);
        }
        ASSERT_EQ(whats, (std::vector<std::string>{"req 33", "req 40", "in diff", "out diff",
                                                   "dev QvMM", "dev QvMC"}));
        EXPECT_EQ(half(entries[1].payload, 0), r.bitmap);
        EXPECT_EQ(half(entries[1].payload, 2), r.knob);
        const std::string t = log.text();
        EXPECT_EQ(occurrences(t, r.line), 1u) << t;
        EXPECT_EQ(occurrences(t, "Req_UserConfigChanged configPending 1 value "), 1u) << t;
        EXPECT_EQ(occurrences(t, r.kernelLine), 1u) << t;
        const APIConfigInfo& config = device->deviceInfo().mConfigurations[0];
        EXPECT_EQ(config.mInterfaces[1].mAlternates[0].mStreaming.mChannels, r.channels);
        EXPECT_EQ(config.mInterfaces[2].mAlternates[0].mStreaming.mChannels, r.channels);
        EXPECT_EQ(device->mixerMode(), r.deviceMode);
        int32_t stored = -1;
        ASSERT_TRUE(registry()->getMixerMode(stored));
        EXPECT_EQ(stored, r.deviceMode);
    }
}

// Code 34 under the LX-310 and LX-420 identities. The machine cannot yet
// make the device report a new user configuration, so the kernel holds the
// reply of request 33 (pending flag, mode bits, mixer mode) as a client's
// request 38 would leave it, and tells every client through its own
// messageToClients. The device reads the reply, shows the notice when the
// flag is set (the .tiff icon above release 11, the .png at 11), notifies
// 'diff' each way and 'QvRC', and stores its mixer mode; the LX-420 takes
// its mixer mode and the description's channel counts from the reply.
class UserConfigTable : public StateChangeTable, public testing::WithParamInterface<uint16_t> {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o = StateChangeTable::options();
        o.productID = GetParam();
        // The driver's own personalities leave these identities out.
        o.specific = [] { return OSDictionary::withCapacity(1); };
        return o;
    }
    void TearDown() override {
        hx::cf::clearUserNotices();
        StateChangeTable::TearDown();
    }
};

TEST_P(UserConfigTable, RequestThirtyThreeRepliesGiveTheirNotices) {
    struct Row {
        uint16_t product;
        bool pending;
        uint8_t bits, mixerMode;
        int release;
        const char* text; // null: no notice
        const char* icon;
        int32_t deviceMode;              // -1: the mode the device opened with, unchanged
        uint32_t interface1, interface2; // the description's channels (LX-420; else 0)
    };
    const Row rows[] = {
        {kKorvexLX310ProductID, true, 0x08, 0, 11, "The device is in 2 Inputs, 2 Outputs mode.\n",
         "USB.png", -1, 0, 0},
        {kKorvexLX310ProductID, true, 0x10, 1, 12, "The device is in Stereo MIX mode.\n",
         "USB.tiff", -1, 0, 0},
        {kKorvexLX310ProductID, true, 0x00, 0, 12, "", "USB.tiff", -1, 0, 0},
        {kKorvexLX310ProductID, false, 0x08, 0, 12, nullptr, nullptr, -1, 0, 0},
        {kKorvexLX420ProductID, true, 0x10 | 0x04, 0, 12,
         "The device is in Stereo MIX mode.\nDigital mode is Coaxial.", "USB.tiff", 0, 2, 2},
        {kKorvexLX420ProductID, true, 0x08, 1, 11,
         "The device is in 4 Inputs, 6 Outputs mode.\nDigital mode is Optical.", "USB.png", 1, 6,
         4},
        {kKorvexLX420ProductID, true, 0x00, 2, 13,
         "The device is in 6 Inputs, 4 Outputs mode.\nDigital mode is Optical.", "USB.tiff", 2, 4,
         6},
        // A mixer mode past 2 is the six-input mode; the bits alone name the notice's.
        {kKorvexLX420ProductID, true, 0x10, 7, 11,
         "The device is in Stereo MIX mode.\nDigital mode is Optical.", "USB.png", 2, 4, 6},
        {kKorvexLX420ProductID, false, 0x08, 1, 12, nullptr, nullptr, 1, 6, 4},
    };
    const bool lx420 = GetParam() == kKorvexLX420ProductID;
    const char* header = lx420 ? "Korvex LX-420" : "Korvex LX-310";
    const char* modeLines[] = {"The device is in Stereo MIX mode.\n",
                               "The device is in 4 Inputs, 6 Outputs mode.\n",
                               "The device is in 6 Inputs, 4 Outputs mode.\n"};
    ZrDevice* kernel = harness->device();
    if (lx420) {
        // The kernel configured the device from the formats it declares in
        // its power-on mode (mixer off): 2 channels each way at 24 bits.
        const QnChannelSettings& s = kernel->getCurrentSettings();
        EXPECT_EQ(s.InChannels, 2u);
        EXPECT_EQ(s.OutChannels, 2u);
        EXPECT_EQ(s.InResolution, 24u);
        EXPECT_EQ(s.OutResolution, 24u);
    }
    const int32_t opened = device->mixerMode();
    for (const Row& r : rows) {
        if (r.product != GetParam()) continue;
        SCOPED_TRACE(testing::Message()
                     << "bits " << int(r.bits) << " mixer mode " << int(r.mixerMode) << " release "
                     << r.release << (r.pending ? ", pending" : ""));
        hx::sys::setEmulatedRelease(std::to_string(r.release) + ".0.0");
        hx::cf::clearUserNotices();
        journal->clear();
        hx::log::Capture log;
        if (r.pending) kernel->setUserConfigFlag();
        kernel->setMixerStatus(r.bits);
        kernel->setMixerMode(r.mixerMode);
        harness->service()->messageToClients(STC_ChannelModeChanged, 0, 0, 0);
        EXPECT_TRUE(journalReaches(4));
        EXPECT_EQ(journal->whats(),
                  (std::vector<std::string>{"req 33", "in diff", "out diff", "dev QvRC"}));
        const std::string t = log.text();
        char line[96];
        std::snprintf(line, sizeof line,
                      "Req_UserConfigChanged configPending %d value %02X value1 %d\n",
                      r.pending ? 1 : 0, unsigned(r.bits), int(r.mixerMode));
        EXPECT_EQ(occurrences(t, line), 1u) << t;
        const auto notices = hx::cf::userNotices();
        if (!r.text) {
            EXPECT_TRUE(notices.empty());
            EXPECT_EQ(occurrences(t, "Changing mode; "), 0u) << t;
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].text, r.text);
            EXPECT_EQ(notices[0].header, header);
            EXPECT_EQ(notices[0].iconPath,
                      std::string("/Applications/Utilities/Audio MIDI Setup.app/Contents/"
                                  "Resources/") +
                          r.icon);
            EXPECT_EQ(notices[0].level, 3u);
            EXPECT_DOUBLE_EQ(notices[0].timeout, 2.0);
            EXPECT_EQ(occurrences(t, std::string("Changing mode; ") + r.text + "\n"), 1u) << t;
        }
        // Only the LX-420 takes a mixer mode, and the description's
        // channels, from the reply.
        const int32_t mode = r.deviceMode < 0 ? opened : r.deviceMode;
        EXPECT_EQ(device->mixerMode(), mode);
        int32_t stored = -1;
        ASSERT_TRUE(registry()->getMixerMode(stored));
        EXPECT_EQ(stored, mode);
        if (lx420) {
            // The mode's own line (the notice's text is logged within others).
            EXPECT_EQ(occurrences(t, std::string("\n") + modeLines[mode]), 1u) << t;
            const APIConfigInfo& config = device->deviceInfo().mConfigurations[0];
            EXPECT_EQ(config.mInterfaces[1].mAlternates[0].mStreaming.mChannels, r.interface1);
            EXPECT_EQ(config.mInterfaces[2].mAlternates[0].mStreaming.mChannels, r.interface2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Identities, UserConfigTable,
                         testing::Values(kKorvexLX310ProductID, kKorvexLX420ProductID),
                         [](const testing::TestParamInfo<uint16_t>& i) {
                             return i.param == kKorvexLX420ProductID ? "LX420" : "LX310";
                         });

// An LX-420 already in a mixer mode when the device object opens: the
// description takes that mode's channel counts as a later mode change does,
// and the format lists carry them (mode 1: 4 inputs, 6 outputs).
class LX420OpenedInAMixerMode : public StateChangeStack,
                                public testing::WithParamInterface<uint8_t> {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.productID = kKorvexLX420ProductID;
        o.specific = [] { return OSDictionary::withCapacity(1); };
        return o;
    }
    void booted() override { harness->device()->setMixerMode(GetParam()); }
};

TEST_P(LX420OpenedInAMixerMode, FormatListsCarryTheModesChannels) {
    static const uint32_t kInOut[3][2] = {{2, 2}, {4, 6}, {6, 4}};
    const uint8_t mode = GetParam();
    const APIConfigInfo& config = device->deviceInfo().mConfigurations[0];
    ASSERT_GT(config.mNumInterfaces, 2u);
    EXPECT_EQ(config.mInterfaces[1].mAlternates[0].mStreaming.mChannels, kInOut[mode][1]);
    EXPECT_EQ(config.mInterfaces[2].mAlternates[0].mStreaming.mChannels, kInOut[mode][0]);
    for (bool isInput : {true, false}) {
        SCOPED_TRACE(isInput ? "input" : "output");
        const uint32_t want = kInOut[mode][isInput ? 0 : 1];
        const uint32_t n = device->getStreamFormatNum(isInput, true);
        std::vector<AudioStreamBasicDescription> list(n);
        ASSERT_EQ(device->getStreamFormats(isInput, list.data(), n, true, ~0u), 0);
        ASSERT_GT(n, 0u);
        for (const AudioStreamBasicDescription& d : list)
            EXPECT_EQ(d.mChannelsPerFrame, want) << d.mSampleRate;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LX420OpenedInAMixerMode, testing::Values(0, 1, 2));

// Codes 2 and 13 from their senders, a broken stream and a sleep and wake:
// request 31, then request 32 100 ms later (virtual clock); on the wake the
// 3 s wait comes before request 31.
TEST_F(StateChangeTable, RecoveryRequestsKeepTheirWaits) {
    stream();
    struct Row {
        const char* name;
        bool wake;
    };
    for (const Row& row : {Row{"broken stream", false}, Row{"sleep and wake", true}}) {
        SCOPED_TRACE(row.name);
        journal->clear();
        uint64_t woke = 0;
        if (row.wake) {
            harness->systemSleep();
            settle();
            journal->clear();
            harness->systemWakeUp();
            woke = hx::clock::nowNanos();
        } else {
            breakStream();
        }
        ASSERT_TRUE(runUntil([&] {
            const auto w = journal->whats();
            return std::find(w.begin(), w.end(), "req 32") != w.end();
        }));
        settle();
        std::vector<Journal::Entry> requests;
        for (const Journal::Entry& e : journal->entries())
            if (e.what == "req 31" || e.what == "req 32") requests.push_back(e);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].what, "req 31");
        EXPECT_EQ(requests[1].what, "req 32");
        EXPECT_GE(requests[1].nanos - requests[0].nanos, 100'000'000u);
        if (row.wake) {
            EXPECT_GE(requests[0].nanos - woke, 3'000'000'000u);
        }
        ASSERT_TRUE(runUntil([&] { return harness->device()->isStreamingStarted(); }));
        harness->run(100000);
        settle();
    }
}

// ---- The settings bridge at the platform's IOConnect calls

// CF values owned for one test.
struct CFKeep {
    std::vector<CFTypeRef> refs;
    ~CFKeep() {
        for (CFTypeRef r : refs)
            CFRelease(r);
    }
    template <typename T> T keep(T ref) {
        refs.push_back(ref);
        return ref;
    }
    CFDataRef data(std::size_t bytes) {
        std::vector<uint8_t> b(bytes, 0x21);
        return keep(CFDataCreate(nullptr, b.data(), CFIndex(bytes)));
    }
    CFNumberRef number(int32_t v) { return keep(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v)); }
    // A dictionary of the keys with numbers 1, 2, ...; `text` (if named)
    // holds a string instead.
    CFDictionaryRef dictionary(std::vector<CFStringRef> keys, CFStringRef text = nullptr) {
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        int32_t n = 1;
        for (CFStringRef k : keys)
            CFDictionarySetValue(d, k, k == text ? CFTypeRef(CFSTR("1")) : CFTypeRef(number(n++)));
        return keep(CFDictionaryRef(d));
    }
};

// Wrong CF types, missing or non-numeric keys and data shorter than the
// record are refused before the connection is called: no IOConnect call at
// all. The same calls with whole values each make their one request.
TEST_F(StateChangeTable, BridgeRefusesWrongTypesAndShortDataWithoutACall) {
    CFKeep cf;
    const std::vector<CFStringRef> fractionKeys = {
        CFSTR("MixerFractionChannel"), CFSTR("MixerFractionLNumerator"),
        CFSTR("MixerFractionLDenominator"), CFSTR("MixerFractionRNumerator"),
        CFSTR("MixerFractionRDenominator")};
    const std::vector<CFStringRef> valueKeys = {CFSTR("MixerBitmap"), CFSTR("MixerKnob")};
    auto without = [](std::vector<CFStringRef> keys, std::size_t i) {
        keys.erase(keys.begin() + std::ptrdiff_t(i));
        return keys;
    };
    struct Row {
        const char* name;
        std::function<bool()> call;
        const char* request; // null: refused without a call
    };
    const Row rows[] = {
        {"routing matrix of 31 bytes", [&] { return device->setRoutingMatrix(cf.data(31)); },
         nullptr},
        {"routing matrix as a string",
         [&] {
             return device->setRoutingMatrix(CFDataRef(CFSTR("32 bytes of routing matrix...")));
         },
         nullptr},
        {"reverb buffers of 1,535 bytes", [&] { return device->sendReverbBuffers(cf.data(1535)); },
         nullptr},
        {"mixer buffer of 63 bytes", [&] { return device->sendMixerBuffer(cf.data(63)); }, nullptr},
        {"mixer buffer as a number",
         [&] { return device->sendMixerBuffer(CFDataRef(cf.number(64))); }, nullptr},
        {"fractions without the right denominator",
         [&] { return device->setMixerFractions(cf.dictionary(without(fractionKeys, 4))); },
         nullptr},
        {"fractions with a string numerator",
         [&] { return device->setMixerFractions(cf.dictionary(fractionKeys, fractionKeys[1])); },
         nullptr},
        {"fractions as data",
         [&] { return device->setMixerFractions(CFDictionaryRef(cf.data(512))); }, nullptr},
        {"values without the knob",
         [&] { return device->setMixerValues(cf.dictionary(without(valueKeys, 1))); }, nullptr},
        {"values with a string bitmap",
         [&] { return device->setMixerValues(cf.dictionary(valueKeys, valueKeys[0])); }, nullptr},
        {"values as a number",
         [&] { return device->setMixerValues(CFDictionaryRef(cf.number(0x5A))); }, nullptr},
        {"routing matrix of 32 bytes", [&] { return device->setRoutingMatrix(cf.data(32)); },
         "req 35:56"},
        {"reverb buffers of 1,536 bytes", [&] { return device->sendReverbBuffers(cf.data(1536)); },
         "req 35:58"},
        {"mixer buffer of 64 bytes", [&] { return device->sendMixerBuffer(cf.data(64)); },
         "req 35:61"},
        {"whole fractions", [&] { return device->setMixerFractions(cf.dictionary(fractionKeys)); },
         "req 35:55"},
        {"whole values", [&] { return device->setMixerValues(cf.dictionary(valueKeys)); },
         "req 40"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settle(); // what the last call's state change asked is done
        journal->clear();
        const uint64_t calls = hx::iokit::connectCallCount();
        EXPECT_EQ(row.call(), row.request != nullptr);
        // The state changes these calls cause come back only when the run
        // loop runs: the journal holds the call alone.
        EXPECT_EQ(hx::iokit::connectCallCount() - calls, row.request ? 1u : 0u);
        EXPECT_EQ(journal->whats(),
                  row.request ? std::vector<std::string>{row.request} : std::vector<std::string>{});
    }
}

// setMixerMode sends request 38 with mode code 2 for mode 0 and 0 for mode
// 1 (the kernel logs the code it got); setMixerValues sends both values as
// 16-bit words and stores them as "AnalogInState" and "MonMixPos" whether
// the call succeeds or fails; getTolvaneRouting answers 0xE00002BC on the
// HX-5100 without a call.
TEST_F(StateChangeTable, BridgeRequestsAsTheyLeaveTheDevice) {
    struct ModeRow {
        uint32_t mode;
        uint8_t code;
    };
    for (const ModeRow& r : {ModeRow{0, 2}, ModeRow{1, 0}}) {
        SCOPED_TRACE(testing::Message() << "mixer mode " << r.mode);
        settle();
        journal->clear();
        hx::log::Capture log;
        EXPECT_TRUE(device->setMixerMode(r.mode));
        const auto entries = journal->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].what, "req 38");
        EXPECT_EQ(std::vector<uint8_t>(entries[0].payload.begin(), entries[0].payload.begin() + 4),
                  (std::vector<uint8_t>{1, r.code, 0xFF, 0xFF}));
        EXPECT_EQ(occurrences(log.text(), "Req_SetMixerMode " + std::to_string(r.code) + " "), 1u)
            << log.text();
    }

    CFKeep cf;
    CFMutableDictionaryRef values = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    cf.keep(CFTypeRef(values));
    struct ValueRow {
        bool fails;
        uint16_t bitmap, knob;
    };
    for (const ValueRow& r : {ValueRow{false, 0x5A, 14199}, ValueRow{true, 0x33, 1234}}) {
        SCOPED_TRACE(r.fails ? "the call fails" : "the call succeeds");
        CFDictionarySetValue(values, CFSTR("MixerBitmap"), cf.number(r.bitmap));
        CFDictionarySetValue(values, CFSTR("MixerKnob"), cf.number(r.knob));
        settle();
        journal->clear();
        hx::log::Capture log;
        if (r.fails) hx::iokit::failNextCall(0); // the device's connection type
        EXPECT_EQ(device->setMixerValues(values), !r.fails);
        hx::iokit::clearFailNextCall();
        const auto entries = journal->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].what, "req 40");
        EXPECT_EQ(half(entries[0].payload, 0), r.bitmap);
        EXPECT_EQ(half(entries[0].payload, 2), r.knob);
        // The kernel got it only when the call went through.
        EXPECT_EQ(occurrences(log.text(), "Req_SetMixerValues bitmap "), r.fails ? 0u : 1u);
        auto store = registry();
        uint16_t bitmap = 0, knob = 0;
        ASSERT_TRUE(store->getUInt16Value(bitmap, "AnalogInState"));
        ASSERT_TRUE(store->getUInt16Value(knob, "MonMixPos"));
        EXPECT_EQ(bitmap, r.bitmap);
        EXPECT_EQ(knob, r.knob);
    }

    settle();
    journal->clear();
    uint32_t routing = 7;
    const uint64_t calls = hx::iokit::connectCallCount();
    EXPECT_EQ(device->getTolvaneRouting(&routing), IOReturn(0xE00002BC));
    EXPECT_FALSE(device->setTolvaneRouting(1));
    EXPECT_EQ(hx::iokit::connectCallCount(), calls);
    EXPECT_TRUE(journal->whats().empty());
    EXPECT_EQ(routing, 7u);
}

// ---- Channel names from the personality

// The HX-5100 matched by a personality whose "QnSpecific" names three
// inputs, and three outputs with a number in the middle, so the device reads
// them through the kernel's registry.
class PersonalityNamesStack : public StateChangeStack {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.specific = [] {
            OSDictionary* specific = OSDictionary::withCapacity(2);
            auto array = [](std::initializer_list<OSObject*> entries) {
                OSArray* a = OSArray::withCapacity(unsigned(entries.size()));
                for (OSObject* e : entries) {
                    a->setObject(e);
                    e->release();
                }
                return a;
            };
            OSArray* in = array({OSString::withCString("Mic"), OSString::withCString("Guitar"),
                                 OSString::withCString("Keys")});
            OSArray* out = array({OSString::withCString("Mains"), OSNumber::withNumber(5, 32),
                                  OSString::withCString("Phones")});
            specific->setObject("kInChannelNames", in);
            specific->setObject("kOutChannelNames", out);
            in->release();
            out->release();
            return specific;
        };
        return o;
    }
};

TEST_F(PersonalityNamesStack, PublishedNamesComeFirstAndTheBuiltInOnesFillTheRest) {
    const char* in[] = {"Mic", "Guitar", "Keys", "Digital 1", "Digital 2", "IN 5"};
    const char* out[] = {"Mains", "Computer 1", "Phones", "Computer 3", "Computer 4", "OUT 5"};
    for (uint32_t e = 0; e < 6; ++e) {
        SCOPED_TRACE(testing::Message() << "element " << e);
        EXPECT_EQ(cfText(device->getChannelName(true, e)), in[e]);
        EXPECT_EQ(cfText(device->getChannelName(false, e)), out[e]);
    }
}

// The other codes, each from its sender where this machine has one
// (another client's hog owner, reverb buffers, mixer buffer and mixer
// values), else from the kernel's messageToClients: the requests, notices
// and callbacks of each, and nothing for an unknown code. Codes 14, 35,
// 0x10000 and 0x20001 come from their senders in
// DeviceStateChangeSendersTest.cpp.
TEST_F(StateChangeTable, EveryOtherCodeGivesItsRequestsNoticesAndCallbacks) {
    ShellCommands shell;
    std::vector<std::string>& commands = shell.commands;
    struct Row {
        const char* name;
        std::function<void()> send;
        std::vector<std::string> journal;
        std::vector<std::string> callbacks;
    };
    auto kernelSays = [&](uint32_t code) {
        return [this, code] { harness->service()->messageToClients(code, 0, 0, 0); };
    };
    const Row rows[] = {
        {"6", kernelSays(6), {}, {"volume"}},
        {"7", kernelSays(7), {}, {"mute"}},
        {"8", kernelSays(8), {}, {"monitor"}},
        {"32 (another client's hog owner)",
         [&] { ASSERT_TRUE(otherDispatch(44, wordBytes(4321))); },
         {"dev oink"},
         {}},
        {"36", kernelSays(36), {"dev QvFC"}, {}},
        {"42 (another client's reverb buffers)",
         [&] { ASSERT_TRUE(otherDispatch(58, std::vector<uint8_t>(1536, 3))); },
         {"req 35:59"},
         {}},
        {"48 (another client's mixer values)",
         [&] {
             ASSERT_TRUE(otherRequest(40, {0x0C, 0, 0x77, 0x37}));
         },
         {"dev QvMC"},
         {}},
        {"53 (another client's mixer buffer)",
         [&] { ASSERT_TRUE(otherDispatch(61, std::vector<uint8_t>(64, 5))); },
         {"req 35:62"},
         {}},
        {"55", kernelSays(55), {"dev QnOS"}, {}},
        {"56", kernelSays(56), {"dev QvRt"}, {}},
        {"77", kernelSays(77), {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settle();
        journal->clear();
        client.events.clear();
        row.send();
        // Code 56 after it: once its notice is there, the row's own
        // messages (sent before it) have all been handled.
        harness->service()->messageToClients(56, 0, 0, 0);
        EXPECT_TRUE(journalReaches(row.journal.size() + 1));
        auto whats = journal->whats();
        ASSERT_FALSE(whats.empty());
        EXPECT_EQ(whats.back(), "dev QvRt");
        whats.pop_back();
        EXPECT_EQ(whats, row.journal);
        EXPECT_EQ(client.events, row.callbacks);
    }
    EXPECT_TRUE(commands.empty());
}

} // namespace
