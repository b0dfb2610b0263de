// The USB bridge's two roads and its driver requests, with the real stack
// underneath: connection events, removal, configuration and mode events,
// the coalescing mixer send, and the driver requests against the kernel.
#include <cstring>

#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "abi/QN_StateChange.h"
#include "api/USBDevice.h"
#include "device/OSXAsioRegistry.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXClock.h"
#include "platform/base/MacErrors.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/OSContainers.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

namespace hx::panel::test {
namespace {

class USBBridgeRoads : public PanelFixture {};

TEST_F(USBBridgeRoads, OpenBeforeCreateKeepsTheIdentifiersThenStartsBothRoads) {
    EXPECT_FALSE(klu_open(0x1234, 0x5678));
    EXPECT_EQ(vendorID, 0x1234u);
    EXPECT_EQ(productID, 0x5678u);
    EXPECT_EQ(gUSBBridge, nullptr);

    const std::string out = startUSB();
    EXPECT_NE(out.find("Starting USB handler...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("IODriverCallback Device attached...\n"), std::string::npos) << out;
    EXPECT_EQ(recorder.count("usbConnect"), 1u);
    EXPECT_EQ(recorder.count("driverConnect"), 1u);
    EXPECT_EQ(vendorID, kKorvexVendorID);
    EXPECT_EQ(klu_getPID(), kKorvexHX5100ProductID);
    EXPECT_TRUE(klu_isUSB2Device());
    ASSERT_NE(klu_getProductString(), nullptr);
    EXPECT_STREQ(klu_getProductString(), "HX-5100");
}

TEST_F(USBBridgeRoads, ADevicePluggedLaterConnectsBothRoadsAtItsSpeed) {
    unplug(harness->port());
    hx::kern::waitQuiet();
    startUSB();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_FALSE(klu_isUSB2Device()); // no driver device held
    EXPECT_EQ(klu_getPID(), 0u);

    plug(hx5100("SN0002", kUSBHostConnectionSpeedFull));
    settle();
    EXPECT_EQ(recorder.count("usbConnect"), 1u);
    EXPECT_EQ(recorder.count("driverConnect"), 1u);
    EXPECT_EQ(klu_getPID(), kKorvexHX5100ProductID);
    EXPECT_FALSE(klu_isUSB2Device()); // full speed
}

TEST_F(USBBridgeRoads, ARefusedPlugInLeavesTheUSBRoadUnconnected) {
    hx::iokit::refuseNextPlugIn(kIOReturnNoResources);
    const std::string out = startUSB();
    char line[64];
    std::snprintf(line, sizeof line, "--unable to create plugin err 0x%x\n",
                  unsigned(kIOReturnNoResources));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(recorder.count("usbConnect"), 0u);
    EXPECT_EQ(recorder.count("driverConnect"), 1u);
    EXPECT_FALSE(gUSBBridge->hasDeviceInterface());
    EXPECT_EQ(klu_sendSettingsValues(1, 2), int(kIOReturnNotAttached));
}

TEST_F(USBBridgeRoads, ASecondDeviceComesAndGoesWhileTheHeldOneKeepsAnswering) {
    startUSB();
    ASSERT_TRUE(gUSBBridge->isDeviceConnected());
    const io_service_t held = gUSBBridge->connectedService();
    const uint8_t second = plug(hx5100("SN0003"));
    settle();
    EXPECT_EQ(recorder.count("usbConnect"), 2u);
    EXPECT_EQ(gUSBBridge->connectedService(), held);

    recorder.clear();
    const std::string out = printed([&] {
        unplug(second);
        settle();
    });
    EXPECT_NE(out.find(" removed.\n"), std::string::npos) << out;
    EXPECT_EQ(recorder.count("usbDisconnect"), 0u);
    EXPECT_EQ(recorder.count("driverDisconnect"), 0u); // not the driver road's device
    EXPECT_TRUE(gUSBBridge->isDeviceConnected());
    EXPECT_EQ(klu_sendSettingsValues(0x0102, 0x0304), int(kIOReturnSuccess));
    EXPECT_EQ(model().settingsValues(), std::make_pair(uint16_t(0x0102), uint16_t(0x0304)));
}

TEST_F(USBBridgeRoads, UnplugDisconnectsBothRoadsAndTheWrappersAnswerForNoDevice) {
    startUSB();
    const io_service_t held = gUSBBridge->connectedService();
    recorder.clear();
    const std::string out = printed([&] {
        unplug(harness->port());
        settle();
    });
    char removed[64];
    std::snprintf(removed, sizeof removed, "Device 0x%08x removed.\n", unsigned(held));
    EXPECT_NE(out.find(removed), std::string::npos) << out;
    EXPECT_NE(out.find("IODriverCallback Device detached...\n"), std::string::npos) << out;
    EXPECT_EQ(recorder.count("usbDisconnect"), 1u);
    EXPECT_EQ(recorder.count("driverDisconnect"), 1u);
    EXPECT_FALSE(gUSBBridge->isDeviceConnected());

    uint16_t value = 7, bitmap = 8;
    uint8_t block[256] = {};
    EXPECT_EQ(klu_sendSettingsValues(1, 2), int(kIOReturnNotAttached));
    EXPECT_EQ(klu_readSettingsValues(&value, &bitmap), int(kIOReturnNotAttached));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(bitmap, 8);
    EXPECT_EQ(klu_sendReverbBuffer(block), int(kIOReturnNotAttached));
    EXPECT_EQ(klu_readReverbBuffer(block), int(kIOReturnNotAttached));
    EXPECT_EQ(klu_getInputSelect(), 0xFF);
    EXPECT_EQ(gUSBBridge->getFirmwareVersion(), -1);

    // The wrappers' answers without a driver device.
    EXPECT_EQ(klu_getSampleRate(), 0xFFFFFFFFu);
    EXPECT_EQ(klu_getSampleWidth(), 0xFFFFFFFFu);
    EXPECT_EQ(klu_getStatus(), 1);
    EXPECT_FALSE(klu_isUSB2Device());
    EXPECT_EQ(gUSBBridge->isUSB2Device(), -1);
    EXPECT_EQ(klu_getProductString(), nullptr);
    EXPECT_EQ(klu_getCurrentClockSource(), -1);
    EXPECT_EQ(gUSBBridge->setClockSource(1), -1);
    EXPECT_EQ(klu_getDigitalOutFormat(), -1);
    EXPECT_EQ(klu_getPID(), 0u);
    EXPECT_EQ(klu_getPortConfig(), 0u);
    char text[64];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(gUSBBridge->getFirmwareVersionFromDriver(text), -1);
    EXPECT_EQ(gUSBBridge->getDriverVersionFromDriver(text), -1);
    EXPECT_EQ(text[0], 'x');
    EXPECT_FALSE(klu_setFootSwitchMode(1));
    EXPECT_FALSE(klu_setMixerFraction(QnKernelMixerFractions{}, 0));
    EXPECT_EQ(GetChannel1and2(), -1);
    EXPECT_EQ(GetDigitalOutFormat(), -1);
    EXPECT_EQ(GetSampleClockSource(), -1);
    EXPECT_EQ(gUSBBridge->stopStreaming(false), 2);
}

TEST_F(USBBridgeRoads, LevelRequestsBetweenAnUnplugAndItsNotificationsFail) {
    startUSB();
    ASSERT_NE(_ioDevice, nullptr);
    harness->bus()->unplug(harness->port());
    hx::kern::waitQuiet(); // the kernel is done; the main loop has not run
    ASSERT_NE(_ioDevice, nullptr);
    int8_t in[32];
    std::memset(in, 5, sizeof in);
    EXPECT_FALSE(gUSBBridge->getInLevels(in));
    for (int8_t v : in)
        EXPECT_EQ(v, 0);
    int32_t out[32];
    std::fill(std::begin(out), std::end(out), 77);
    EXPECT_FALSE(gUSBBridge->getOutLevels(out));
    for (int32_t v : out)
        EXPECT_EQ(v, 77);
    settle();
    EXPECT_EQ(_ioDevice, nullptr);
}

TEST_F(USBBridgeRoads, ConfigurationEventsOfTheHeldDeviceReachTheController) {
    startUSB();
    recorder.clear();
    // Another client streams, then asks for 44.1 kHz and 48 kHz as a new
    // configuration; the driver tells its other clients each time.
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    ASSERT_TRUE(harness->configure()) << harness->lastError();
    settle();
    ASSERT_TRUE(harness->prepareNewConfig(44100)) << harness->lastError();
    settle();
    ASSERT_TRUE(harness->prepareNewConfig(48000)) << harness->lastError();
    settle();
    ASSERT_EQ(recorder.configs.size(), 2u);
    EXPECT_EQ(recorder.configs[0].samplerate, 44100u);
    EXPECT_EQ(recorder.configs[1].samplerate, 48000u);
    EXPECT_EQ(recorder.configs[1].numInputs, 2u);
    recorder.configs.erase(recorder.configs.begin());
    // The clock source set (state change 50): reported, the rate unchanged.
    klu_setSampleClockSource(0);
    settle();
    ASSERT_EQ(recorder.configs.size(), 2u);
    EXPECT_EQ(recorder.configs[1].samplerate, 48000u);
    // The same rate asked again as a new configuration: the driver keeps
    // it and tells nobody.
    ASSERT_TRUE(harness->prepareNewConfig(48000)) << harness->lastError();
    settle();
    EXPECT_EQ(recorder.configs.size(), 2u);

    // Another device's event changes nothing.
    const size_t before = recorder.configs.size();
    USBDevice other(0);
    IODriverCallback(gUSBBridge, &other, QNAPI_CBEvent_ConfigurationChanged);
    EXPECT_EQ(recorder.configs.size(), before);
    // A configuration that cannot be read: a line and no call.
    _ioDevice->close();
    const std::string out = printed(
        [&] { IODriverCallback(gUSBBridge, _ioDevice, QNAPI_CBEvent_ConfigurationChanged); });
    EXPECT_NE(out.find("could not read the configuration"), std::string::npos) << out;
    EXPECT_EQ(recorder.configs.size(), before);
    ASSERT_TRUE(_ioDevice->open(false));
}

// The same rate again, as the driver announces it: a streaming client's
// stream breaks (the panel's mixer mode changes the channels the device
// reads) and the client's recovery configures the same settings anew.
class USBBridgeRecovery : public PanelFixture {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.rate = 48000;
        o.reactToStateChanges = true;
        return o;
    }
};

TEST_F(USBBridgeRecovery, AStreamRecoveryAnnouncesTheSameRateAgain) {
    startUSB();
    ASSERT_NE(klh_create(), nullptr);
    ASSERT_TRUE(harness->start()) << harness->lastError();
    harness->run(200'000);
    settle();
    recorder.clear();
    // The panel's request breaks the stream while the client's cycles stand
    // (settle runs the machine alone): they read its silence before the
    // driver's notice reaches them. The stop is this scenario's own,
    // declared here.
    harness->declareStop();
    ASSERT_TRUE(klh_setMixerMode(0)); // the device's mixer mode 2
    harness->run(2'500'000);
    settle();
    const hx::harness::HarnessReport r = harness->report();
    EXPECT_EQ(r.streamBreaks, 1u);
    EXPECT_EQ(r.recoveries, 1u);
    EXPECT_TRUE(r.streamRecovered);
    EXPECT_TRUE(r.matchedAfterRecovery);
    // And the whole recording, the break declared where the client heard
    // it: not a frame lost before, across or after the recovery.
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
    // Two notices of the same configuration: the configuration made anew,
    // then the recovery's own; each reaches the controller with its rate.
    ASSERT_EQ(recorder.configs.size(), 2u);
    for (const QN_DeviceConfiguration& c : recorder.configs)
        EXPECT_EQ(c.samplerate, 48000u);
    EXPECT_EQ(recorder.count("configChanged"), 2u);
}

TEST_F(USBBridgeRoads, ModeChangeUpdatesAndTheLaunchRequestTerminatesAfter100ms) {
    startUSB();
    recorder.clear();
    harness->service()->messageToClients(34, 0, 0, 0);
    settle();
    EXPECT_EQ(recorder.count("updateMode"), 1u);
    EXPECT_FALSE(NSApp->isTerminated());

    harness->service()->messageToClients(35, 0, 0, 0);
    hx::kern::waitQuiet();
    const uint64_t sent = hx::clock::nowNanos();
    const std::string out = printed([&] {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        EXPECT_FALSE(NSApp->isTerminated()) << "asked from the road's callback, run after it";
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    });
    EXPECT_NE(out.find("Terminate\n"), std::string::npos) << out;
    EXPECT_GE(hx::clock::nowNanos() - sent, 100'000'000u);
    EXPECT_TRUE(NSApp->isTerminated());
    EXPECT_EQ(count(out, "Terminate\n"), 1u);
}

class MixerSend : public PanelFixture {
protected:
    std::array<uint8_t, 64> buffer(uint8_t seed) {
        std::array<uint8_t, 64> b{};
        for (int i = 0; i < 64; ++i)
            b[i] = uint8_t(seed + i);
        return b;
    }
    // The mixer buffers the device received since the trace was cleared.
    std::vector<std::vector<uint8_t>> sent() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& t : requests(model(), 0x4D, 0x40))
            out.push_back(t.dataOut);
        return out;
    }
    std::vector<uint8_t> bytes(const std::array<uint8_t, 64>& b) { return {b.begin(), b.end()}; }
};

TEST_F(MixerSend, SendsCoalesceWithinATurnAndRepeatOnlyWhenForcedOrReconnected) {
    startUSB();
    model().clearTrace();
    const auto a = buffer(1), b = buffer(2);
    klu_sendMixerBuffer(a.data(), false);
    klu_sendMixerBuffer(b.data(), false);
    settle();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], bytes(b));
    EXPECT_EQ(model().mixerBuffer(), b);
    uint8_t stored[64] = {};
    ASSERT_TRUE(gUSBBridge->registry()->getMixerBuffer(stored));
    EXPECT_EQ(std::memcmp(stored, b.data(), 64), 0);

    model().clearTrace();
    klu_sendMixerBuffer(b.data(), false);
    settle();
    EXPECT_TRUE(sent().empty());
    klu_sendMixerBuffer(b.data(), true);
    settle();
    EXPECT_EQ(sent().size(), 1u);

    // The same model re-attached: the same bytes go out again.
    unplug(harness->port());
    settle();
    plug(harness->model());
    settle();
    ASSERT_TRUE(gUSBBridge->isDeviceConnected());
    ASSERT_NE(_ioDevice, nullptr);
    model().clearTrace();
    klu_sendMixerBuffer(b.data(), false);
    settle();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], bytes(b));
}

TEST_F(MixerSend, AFailedSendIsSentAgainWithTheSameBytes) {
    startUSB();
    const auto a = buffer(9);
    _ioDevice->close();
    hx::log::Capture log;
    model().clearTrace();
    klu_sendMixerBuffer(a.data(), false);
    settle();
    EXPECT_NE(log.text().find("onSendMixerBufferAsync error: device is not open"),
              std::string::npos);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(gUSBBridge->isMixerBufferValid());
    ASSERT_TRUE(_ioDevice->open(false));
    klu_sendMixerBuffer(a.data(), false);
    settle();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], bytes(a));
    EXPECT_TRUE(gUSBBridge->isMixerBufferValid());
}

TEST_F(MixerSend, WithoutADeviceTheSendIsLoggedAndTheSyncSendFails) {
    unplug(harness->port());
    hx::kern::waitQuiet();
    startUSB();
    const auto a = buffer(3);
    hx::log::Capture log;
    klu_sendMixerBuffer(a.data(), false);
    settle();
    EXPECT_NE(log.text().find("onSendMixerBufferAsync error: device is NULL"), std::string::npos);
    EXPECT_EQ(gUSBBridge->sendMixerBufferSync(a.data()), -1);
    EXPECT_FALSE(gUSBBridge->isMixerBufferValid());
}

TEST_F(MixerSend, ASendStillQueuedWhenTheBridgeGoesTouchesNothing) {
    startUSB();
    settle();
    const size_t before = sent().size();
    klu_sendMixerBuffer(buffer(0x33).data(), false);
    gUSBBridge->IOTerm();
    delete gUSBBridge;
    gUSBBridge = nullptr;
    hx::log::Capture log;
    settle();
    EXPECT_EQ(log.text().find("onSendMixerBufferAsync"), std::string::npos) << log.text();
    EXPECT_EQ(sent().size(), before);
}

TEST_F(MixerSend, TheSyncSendGoesAtOnceAndTheValuesRequestCarriesTheNoOpCode) {
    startUSB();
    model().clearTrace();
    const auto a = buffer(4);
    EXPECT_EQ(gUSBBridge->sendMixerBufferSync(a.data()), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], bytes(a));
    EXPECT_TRUE(gUSBBridge->isMixerBufferValid());
    // Code 0 asks the driver for nothing; it answers success.
    EXPECT_TRUE(gUSBBridge->setMixerValues(nullptr));
    EXPECT_EQ(sent().size(), 1u);
}

class DriverRequests : public PanelFixture {
protected:
    template <typename T> T property(const char* key) {
        T value{};
        OSData* data = OSDynamicCast(OSData, harness->service()->getProperty(key));
        if (data && data->getLength() >= sizeof value)
            std::memcpy(&value, data->getBytesNoCopy(), sizeof value);
        return value;
    }
    int64_t number(const char* key) {
        OSNumber* n = OSDynamicCast(OSNumber, harness->service()->getProperty(key));
        return n ? int64_t(n->unsigned64BitValue()) : -1;
    }
};

TEST_F(DriverRequests, VendorRequestsRoundTripAgainstTheModel) {
    startUSB();
    EXPECT_EQ(klu_sendSettingsValues(0x1234, 0x00C4), int(kIOReturnSuccess));
    uint16_t value = 0, bitmap = 0;
    EXPECT_EQ(klu_readSettingsValues(&value, &bitmap), int(kIOReturnSuccess));
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(bitmap, 0x00C4);

    uint8_t block[256], back[256] = {};
    for (int i = 0; i < 256; ++i)
        block[i] = uint8_t(i * 7);
    EXPECT_EQ(klu_sendReverbBuffer(block), int(kIOReturnSuccess));
    EXPECT_EQ(klu_readReverbBuffer(back), int(kIOReturnSuccess));
    EXPECT_EQ(std::memcmp(block, back, 256), 0);

    // A stalled block read is logged and its status answered; the caller's
    // block stays.
    hx::usb::RequestMatch read42;
    read42.request = 0x42;
    read42.requestType = 0xC0;
    harness->bus()->addFault(harness->port(), read42, hx::usb::Fault::stall(), 1);
    hx::log::Capture log;
    std::memset(back, 0xAB, sizeof back);
    const int status = klu_readReverbBuffer(back);
    EXPECT_EQ(status, int(kUSBHostReturnPipeStalled));
    char line[64];
    std::snprintf(line, sizeof line, "sendReverbBuffer error %x", unsigned(status));
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_EQ(back[0], 0xAB);

    // The input select byte and the mixer buffer read back.
    EXPECT_EQ(klu_getInputSelect(), model().selectorByte());
    uint8_t mixer[64];
    EXPECT_EQ(gUSBBridge->readMixerBuffer(mixer), kIOReturnSuccess);
    EXPECT_EQ(std::memcmp(mixer, model().mixerBuffer().data(), 64), 0);
}

TEST_F(DriverRequests, ShortAnswersFailAndLeaveTheCallersValues) {
    startUSB();
    ASSERT_EQ(klu_sendSettingsValues(0x1111, 0x2222), int(kIOReturnSuccess));
    hx::usb::RequestMatch read54;
    read54.request = 0x54;
    model().answerShort(read54, 1, 1);
    uint16_t value = 5, bitmap = 6;
    EXPECT_EQ(klu_readSettingsValues(&value, &bitmap), int(kIOReturnUnderrun));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(bitmap, 6);
    EXPECT_EQ(klu_readSettingsValues(&value, &bitmap), int(kIOReturnSuccess));
    EXPECT_EQ(value, 0x1111);
}

// The request itself carries 1 for a zero denominator (the kernel's own
// guard would hide a zero in its stored fractions).
TEST_F(DriverRequests, AZeroDenominatorLeavesTheBridgeAsOne) {
    startUSB();
    std::vector<QN_MixerFraction> sent;
    hx::kern::setConnectionCallObserver(
        [&](IOUserClient*, uint32_t, const void* in, size_t size, IOReturn) {
            if (size != sizeof(QN_Dispatch)) return;
            QN_Dispatch d;
            std::memcpy(&d, in, sizeof d);
            if (d.code == EQN_SetMixerFraction) sent.push_back(d.data.cMixerFraction);
        });
    struct Case {
        int32_t ln, ld, rn, rd;
        int32_t wantLd, wantRd;
    } cases[] = {{3, 0, 5, 7, 1, 7}, {3, 4, 5, 0, 4, 1}, {0, 0, 0, 0, 1, 1}};
    for (const Case& k : cases) {
        QnKernelMixerFractions f;
        f._lNumerator = k.ln;
        f._lDenominator = k.ld;
        f._rNumerator = k.rn;
        f._rDenominator = k.rd;
        sent.clear();
        EXPECT_TRUE(klu_setMixerFraction(f, 1));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].nChannel, 1);
        EXPECT_EQ(sent[0].nFractionLeft.nNumerator, k.ln);
        EXPECT_EQ(sent[0].nFractionLeft.nDenominator, k.wantLd) << k.ld;
        EXPECT_EQ(sent[0].nFractionRight.nNumerator, k.rn);
        EXPECT_EQ(sent[0].nFractionRight.nDenominator, k.wantRd) << k.rd;
    }
    hx::kern::setConnectionCallObserver({});
}

TEST_F(DriverRequests, ControlRequestsReachTheKernel) {
    startUSB();
    uint8_t blocks[1536];
    for (int i = 0; i < 1536; ++i)
        blocks[i] = uint8_t(i);
    const std::string out = printed([&] { EXPECT_TRUE(klu_sendReverbBuffers(blocks)); });
    EXPECT_NE(out.find("cR 1536 count 1536\n"), std::string::npos) << out;
    uint8_t stored[1536] = {};
    ASSERT_TRUE(gUSBBridge->registry()->getReverbBuffers(stored));
    EXPECT_EQ(std::memcmp(stored, blocks, sizeof blocks), 0);

    // A zero denominator travels as 1.
    QnKernelMixerFractions f;
    f._lNumerator = 3;
    f._lDenominator = 0;
    f._rNumerator = 5;
    f._rDenominator = 7;
    EXPECT_TRUE(klu_setMixerFraction(f, 2));
    const auto all = property<QN_MixerFractions>("MixerFractions");
    EXPECT_EQ(all.mMixerFractionLeft[2].nNumerator, 3);
    EXPECT_EQ(all.mMixerFractionLeft[2].nDenominator, 1);
    EXPECT_EQ(all.mMixerFractionRight[2].nNumerator, 5);
    EXPECT_EQ(all.mMixerFractionRight[2].nDenominator, 7);

    // 56 then 57: the same 32 bytes.
    uint8_t matrix[32], back[32] = {};
    for (int i = 0; i < 32; ++i)
        matrix[i] = uint8_t(i % 4);
    EXPECT_TRUE(klu_setRoutingMatrix(matrix));
    EXPECT_TRUE(gUSBBridge->getRoutingMatrix(back));
    EXPECT_EQ(std::memcmp(matrix, back, 32), 0);

    // 52 and 54 set the kernel's properties.
    EXPECT_TRUE(klu_setFootSwitchMode(2));
    EXPECT_TRUE(klu_setFootSwitchProtocol(1));
    EXPECT_EQ(number("FootswitchMode"), 2);
    EXPECT_EQ(number("FootswitchProtocol"), 1);

    // 48: the three port bytes packed from bit 0.
    const uint32_t port = klu_getPortConfig();
    ZrDevice* d = harness->device();
    EXPECT_EQ(port, uint32_t(uint8_t(d->getPortConfigWord(0, 0))) |
                        uint32_t(uint8_t(d->getPortConfigWord(0, 1))) << 8 |
                        uint32_t(uint8_t(d->getPortConfigWord(0, 2))) << 16);

    // Clock source 2 sets nothing but is read back once.
    const uint64_t sets = controlServed(EQN_SetClockSource);
    const uint64_t reads = controlServed(EQN_GetClockSource);
    klu_setSampleClockSource(2);
    EXPECT_EQ(controlServed(EQN_SetClockSource), sets);
    EXPECT_EQ(controlServed(EQN_GetClockSource), reads + 1);
    klu_setSampleClockSource(0);
    EXPECT_EQ(controlServed(EQN_SetClockSource), sets + 1);
    EXPECT_EQ(controlServed(EQN_GetClockSource), reads + 2);
    EXPECT_EQ(klu_getCurrentClockSource(), 0);

    // The digital output mode as the driver answers it; the input select
    // set on the USB road.
    EXPECT_EQ(GetDigitalOutFormat(), klu_getDigitalOutFormat());
    EXPECT_EQ(long(klu_getDigitalOutFormat()), _ioDevice->getDigitalOutMode());
    EXPECT_EQ(gUSBBridge->setInputSelect(0x03), kIOReturnSuccess);
    EXPECT_EQ(model().selectorByte() & 0x03, 0x03);
    EXPECT_EQ(klu_getInputSelect(), model().selectorByte());

    // The legacy routing functions: setters do nothing, getters read the
    // kernel's extension settings.
    EXPECT_FALSE(DoChannel1and2(1));
    EXPECT_FALSE(DoLine34Out(1));
    EXPECT_EQ(getRouting(true, 0), 0);
    EXPECT_EQ(GetChannel1and2(), _ioDevice->getRouting(true, 0));
    EXPECT_EQ(GetLineOut(), _ioDevice->getRouting(false, 0));
    EXPECT_EQ(GetDigitalOut(), _ioDevice->getRouting(false, 1));
    EXPECT_EQ(GetSampleClockSource(), 0);

    // Not streaming: the driver refuses the suspension.
    EXPECT_EQ(gUSBBridge->resumeStreaming(true), 3); // nothing suspended
    EXPECT_EQ(gUSBBridge->stopStreaming(false), 4);
    EXPECT_FALSE(gUSBBridge->isStreamingSuspended());
}

TEST_F(DriverRequests, SampleRateWidthAndStatusComeFromTheDriver) {
    startUSB();
    EXPECT_EQ(klu_getSampleRate(), model().sampleRate());
    EXPECT_EQ(klu_getSampleWidth(), 24u);
    hx::log::Capture log;
    const int status = klu_getStatus();
    char line[32];
    std::snprintf(line, sizeof line, "Get status=%d", status);
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
}

// The mixer send on every road that misses the unit, after an earlier send
// the unit took: the "unit holds these bytes" mark goes, so the same bytes
// go out again on the next unforced send.
class MixerSendMisses : public MixerSend {
protected:
    // The type the driver road opens its control client with.
    static constexpr uint32_t kControlClient = 2;
    // The bytes the settings registry keeps as the mixer buffer.
    std::vector<uint8_t> stored() {
        uint8_t b[64] = {};
        if (!gUSBBridge->registry() || !gUSBBridge->registry()->getMixerBuffer(b)) return {};
        return {b, b + 64};
    }
};

TEST_F(MixerSendMisses, TheDriverDeviceGoneClearsTheMarkOfAnEarlierSend) {
    // The USB road refused: only the driver device comes and goes.
    hx::iokit::refuseNextPlugIn(kIOReturnNoResources);
    startUSB();
    const auto a = buffer(0x10), b = buffer(0x20);
    klu_sendMixerBuffer(a.data(), false);
    settle();
    ASSERT_EQ(model().mixerBuffer(), a);
    ASSERT_TRUE(gUSBBridge->isMixerBufferValid());
    unplug(harness->port());
    settle();
    ASSERT_EQ(_ioDevice, nullptr);
    hx::log::Capture log;
    klu_sendMixerBuffer(b.data(), false);
    settle();
    EXPECT_NE(log.text().find("onSendMixerBufferAsync error: device is NULL"), std::string::npos)
        << log.text();
    EXPECT_FALSE(gUSBBridge->isMixerBufferValid());
}

// The count of the six blocks' stores that the headless report gives
// follows the kernel: a request it failed is no store.
TEST_F(DriverRequests, AFailedStoreOfTheSixBlocksIsNotCounted) {
    startUSB();
    constexpr uint32_t kControlClient = 2; // the driver road's client type
    uint8_t blocks[1536] = {};
    const uint64_t before = gUSBBridge->reverbBlocksStored();
    printed([&] { EXPECT_TRUE(klu_sendReverbBuffers(blocks)); });
    EXPECT_EQ(gUSBBridge->reverbBlocksStored(), before + 1);
    const uint64_t calls = hx::iokit::connectCallCount();
    hx::iokit::failNextCall(kControlClient);
    printed([&] { EXPECT_FALSE(klu_sendReverbBuffers(blocks)); });
    hx::iokit::clearFailNextCall();
    EXPECT_GT(hx::iokit::connectCallCount(), calls) << "the request was made";
    EXPECT_EQ(gUSBBridge->reverbBlocksStored(), before + 1);
}

TEST_F(MixerSendMisses, AFailedRequestIsStoredAndTheSameBytesGoOutAgain) {
    startUSB();
    const auto a = buffer(0x40), b = buffer(0x50);
    klu_sendMixerBuffer(b.data(), false);
    settle();
    ASSERT_EQ(model().mixerBuffer(), b);
    ASSERT_TRUE(gUSBBridge->isMixerBufferValid());
    model().clearTrace();
    const uint64_t calls = hx::iokit::connectCallCount();
    hx::iokit::failNextCall(kControlClient);
    hx::log::Capture log;
    klu_sendMixerBuffer(a.data(), false);
    settle();
    hx::iokit::clearFailNextCall();
    EXPECT_GT(hx::iokit::connectCallCount(), calls) << "the request was made";
    EXPECT_EQ(count(log.text(), "onSendMixerBufferAsync error"), 1u) << log.text();
    EXPECT_EQ(log.text().find("onSendMixerBufferAsync error:"), std::string::npos) << log.text();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(model().mixerBuffer(), b);
    EXPECT_FALSE(gUSBBridge->isMixerBufferValid());
    // The registry keeps the bytes sent, whether the unit took them or not.
    EXPECT_EQ(stored(), bytes(a));

    klu_sendMixerBuffer(a.data(), false);
    settle();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], bytes(a));
    EXPECT_EQ(model().mixerBuffer(), a);
    EXPECT_TRUE(gUSBBridge->isMixerBufferValid());
}

} // namespace
} // namespace hx::panel::test
