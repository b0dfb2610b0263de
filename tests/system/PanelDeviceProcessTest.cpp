// The control panel's device side across processes: a kernel host (hxsim
// --kernel-host) the test starts, this process as the panel. Both roads
// connect, vendor and driver requests reach the host's HX-5100, a flash
// save is read back, the level procedure runs, a machine-control fault
// fails a read-back, and an unplug and a new plug reach the controller.
// The controller's computer strip scales a tone another client plays
// through the host's HX-5100 in loopback. Waits are bounded only to end a
// broken run.
#include "apps/control-panel/core/BridgeController.h"
#include "apps/control-panel/core/HALBridge.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/USBBridge.h"

#include "abi/ProductIdentities.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "device/ZrOSXDevice.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/MacErrors.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSString.h"
#include "platform/cf/CFBundle.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/cf/HXCF.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/MachineControlClient.h"
#include "platform/sys/HXProcess.h"

#include "sim/harness/kernel/HarnessClient.h"
#include "tests/apps/control-panel/controller/ToneThroughFader.h"
#include "tests/support/KernelHostEnvironment.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hx::panel;

hx::testsupport::KernelHostEnvironment* gHost =
    hx::testsupport::addKernelHostEnvironment(HXSIM_PATH, "/tmp/hxpanel.XXXXXX");

class Recorder : public BridgeController {
public:
    void usbConnect() override { ++usb; }
    void usbDisconnect() override { --usb; }
    void driverConnect() override { ++driver; }
    void driverDisconnect() override { --driver; }
    void configChanged(QN_DeviceConfiguration) override {}
    void updateMode() override {}
    int usb = 0;
    int driver = 0;
};

// Runs the main run loop until done() or a generous bound of wall time.
template <typename Done> bool runUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false) == kCFRunLoopRunFinished)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void runFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    runUntil([&] { return std::chrono::steady_clock::now() > end; });
}

std::vector<uint8_t> flashBlocks() {
    std::vector<uint8_t> back(2048, 0);
    for (uint16_t i = 0; i < 4; ++i)
        if (gUSBBridge->USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
                0x55, 0xC0, 0, uint16_t(124 + i), 512, back.data() + 512 * i) != kIOReturnSuccess)
            return {};
    return back;
}

// A control-panel strip report, as a view sends it.
void report(hx::panel::QnHX5100AppDelegate* c, int strip, const char* type,
            std::initializer_list<std::pair<const char*, CFTypeRef>> values) {
    hx::appkit::Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : values)
        CFDictionarySetValue(d, hx::appkit::stringWithCString(key).get(), value);
    c->mixerValueChanged(d, strip, false, hx::appkit::stringWithCString(type).get(), true);
}

// A client plays a tone on playback channel 1 through the host's mix; the
// controller's strip 4 (panned hard left, strip 5 muted) goes from 0 dB to
// -6 dB while it plays. Every frame that comes back is the tone through the
// fractions the kernel received, in order; the amplitude halves. Runs first:
// the device stays plugged for the next case.
TEST(PanelDeviceProcess, TheComputerFaderScalesAToneAnotherClientPlays) {
    hx::sys::setOwnUid(501);
    hx::cf::setMainBundleIdentifier("com.korvex.hx5100.control");
    hx::appkit::NSApplication::resetForTesting();
    Recorder recorder;
    klu_create(&recorder);
    ASSERT_TRUE(klu_open(kKorvexVendorID, kKorvexHX5100ProductID));
    ASSERT_TRUE(runUntil([&] { return recorder.usb == 1 && recorder.driver == 1; }));
    std::mutex lock;
    std::vector<QN_Fraction> sent;
    hx::iokit::setConnectCallObserver([&](const hx::iokit::ConnectCall& call) {
        if (call.structInputSize != sizeof(QN_Dispatch)) return;
        QN_Dispatch d;
        std::memcpy(&d, call.structInput, sizeof d);
        if (d.code != EQN_SetMixerFraction || d.data.cMixerFraction.nChannel != 0) return;
        std::lock_guard<std::mutex> g(lock);
        sent.push_back(d.data.cMixerFraction.nFractionLeft);
    });
    auto* c =
        hx::appkit::objectAs<QnHX5100AppDelegate>(hx::appkit::allocInit("QnHX5100AppDelegate"));
    ASSERT_NE(c, nullptr);
    // The controller and the bridge go on every path out of the case.
    struct Teardown {
        QnHX5100AppDelegate* c;
        void now() {
            hx::iokit::setConnectCallObserver({});
            if (c) c->release();
            c = nullptr;
            if (gUSBBridge) {
                gUSBBridge->IOTerm();
                runFor(50);
                delete gUSBBridge;
                gUSBBridge = nullptr;
            }
            hx::appkit::NSApplication::resetForTesting();
            hx::cf::setMainBundleIdentifier("");
        }
        ~Teardown() { now(); }
    } teardown{c};
    report(c, 4, "pan",
           {{"lvalue", hx::appkit::numberWithDouble(1.0).get()},
            {"rvalue", hx::appkit::numberWithDouble(0.0).get()},
            {"value", hx::appkit::numberWithDouble(-100).get()}});
    report(c, 5, "mute", {{"value", kCFBooleanTrue}});
    report(c, 4, "fader", {{"value", hx::appkit::numberWithDouble(0.5).get()}});
    runFor(50);
    {
        std::lock_guard<std::mutex> g(lock);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().nNumerator, 1);
        EXPECT_EQ(sent.back().nDenominator, 2);
        sent.assign(1, sent.back());
    }

    // The client plays through the kernel's mix, on a thread of its own.
    hx::harness::HarnessOptions o;
    o.signal = hx::harness::Signal::Sine;
    o.writeAheadFrames = 4800; // 100 ms
    hx::harness::HarnessClient client(o);
    ASSERT_TRUE(client.openClient()) << client.lastError();
    ASSERT_TRUE(client.configure()) << client.lastError();
    ASSERT_TRUE(client.attachRing()) << client.lastError();
    // The fader moves once the tone has come back for 300 ms of the
    // machine's time, however late and slow a loaded host runs it.
    std::atomic<bool> heard{false};
    client.setFirstSoundHook([&] { heard = true; });
    std::thread playing([&] { client.run(3'000'000); });
    const bool came = runUntil([&] { return heard.load(); });
    const uint64_t back = hx::clock::nowNanos();
    runUntil([&] { return hx::clock::nowNanos() - back >= 300'000'000u; });
    report(c, 4, "fader", {{"value", hx::appkit::numberWithDouble(0.2506).get()}});
    playing.join();
    client.stop();
    // Everything goes before the checks, so a failed check leaves the next
    // case a clean process.
    teardown.now();

    ASSERT_TRUE(came) << "no tone came back";
    ASSERT_EQ(sent.size(), 17u); // the fraction before, then the 16 steps
    const QN_Fraction end = sent.back();
    EXPECT_NEAR(double(end.nNumerator) / end.nDenominator, 0.2506, 0.2506 * 0.005);
    const hx::panel::test::ToneCheck t =
        hx::panel::test::checkTone(client.recordedInput(), sent, o.sineHz, o.sineAmplitude, o.rate,
                                   o.rate / 10, o.rate / 1000);
    ASSERT_TRUE(t.heard) << "the tone did not come back whole, from frame " << t.first;
    EXPECT_EQ(t.lost, 0u) << "first lost frame " << t.firstLost << " of " << t.frames;
    EXPECT_EQ(t.lastStep, sent.size() - 1);
    ASSERT_GT(t.peakBefore, 0);
    EXPECT_NEAR(t.peakAfter / t.peakBefore, 0.501, 0.501 * 0.01);
}

TEST(PanelDeviceProcess, BothRoadsRequestsAFlashSaveAFaultAndAReplug) {
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHost->hostPath()));
    hx::sys::setOwnUid(501);
    Recorder recorder;
    klh_create();
    klu_create(&recorder);
    ASSERT_TRUE(klu_open(kKorvexVendorID, kKorvexHX5100ProductID));
    ASSERT_TRUE(runUntil([&] { return recorder.usb == 1 && recorder.driver == 1; }));
    EXPECT_EQ(klu_getPID(), kKorvexHX5100ProductID);

    // The settings values round trip on the USB road.
    EXPECT_EQ(klu_sendSettingsValues(0x1234, 0x00C4), int(kIOReturnSuccess));
    uint16_t value = 0, bitmap = 0;
    EXPECT_EQ(klu_readSettingsValues(&value, &bitmap), int(kIOReturnSuccess));
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(bitmap, 0x00C4);

    // A mixer send through the driver, read back from the device.
    std::array<uint8_t, 64> mixer{};
    for (int i = 0; i < 64; ++i)
        mixer[i] = uint8_t(0x40 + i);
    klu_sendMixerBuffer(mixer.data(), false);
    std::array<uint8_t, 64> back{};
    ASSERT_TRUE(runUntil([&] {
        return gUSBBridge->readMixerBuffer(back.data()) == kIOReturnSuccess && back == mixer;
    }));

    // The level procedure runs on the device layer's audio thread.
    klh_open();
    runFor(300);
    ASSERT_NE(gHALBridge->selectedDevice(), nullptr);
    EXPECT_EQ(gHALBridge->selectedDevice()->startedProcCount(), 1);
    EXPECT_EQ(gHALBridge->selectedDevice()->cycleFrameSize(), 1024u);
    float levels[32];
    EXPECT_EQ(klh_getInLevels(levels), levels);
    for (float l : levels) {
        EXPECT_GE(l, 0.0f);
        EXPECT_LE(l, 1.0f);
    }

    // A flash save, read back.
    std::vector<uint8_t> reverbs(1536);
    for (size_t i = 0; i < reverbs.size(); ++i)
        reverbs[i] = uint8_t(i * 5);
    EXPECT_TRUE(klu_saveSettingsToFirmware(reverbs.data(), mixer.data(), 0x2000, 0x000C, 48000));
    const FlashImage image = buildFlashImage(reverbs.data(), mixer.data(), 0x2000, 0x000C, 48000);
    EXPECT_EQ(flashBlocks(), std::vector<uint8_t>(image.begin(), image.end()));

    // Machine control makes the read-back of block 125 come one byte short.
    ASSERT_EQ(
        control.fault("short-answers", uint64_t(1) << 40 | uint64_t(1) << 24 | 0x55u << 16 | 125u),
        kIOReturnSuccess);
    {
        hx::log::Capture log;
        EXPECT_FALSE(
            klu_saveSettingsToFirmware(reverbs.data(), mixer.data(), 0x2000, 0x000C, 48000));
        EXPECT_NE(log.text().find("Failed to save configuration, chunk 1, result 0xE00002E7"),
                  std::string::npos)
            << log.text();
    }
    // A worn block 126 gives the mismatch.
    ASSERT_EQ(control.fault("flash-write-ignored", uint64_t(126 * 512) << 32 | 512u),
              kIOReturnSuccess);
    reverbs[1100] ^= 0xFF; // in block 126
    {
        hx::log::Capture log;
        EXPECT_FALSE(
            klu_saveSettingsToFirmware(reverbs.data(), mixer.data(), 0x2000, 0x000C, 48000));
        EXPECT_NE(
            log.text().find("Failed to save configuration, read data don't match written data"),
            std::string::npos);
    }
    ASSERT_EQ(control.fault("flash-write-ignored", 0), kIOReturnSuccess);

    // The device goes: both roads hear it; a new one comes with its flash
    // erased.
    klh_close();
    ASSERT_EQ(control.unplug(), kIOReturnSuccess);
    ASSERT_TRUE(runUntil([&] { return recorder.usb == 0 && recorder.driver == 0; }));
    EXPECT_FALSE(gUSBBridge->isDeviceConnected());
    ASSERT_EQ(control.plug(), kIOReturnSuccess);
    ASSERT_TRUE(runUntil([&] { return recorder.usb == 1 && recorder.driver == 1; }));
    EXPECT_EQ(flashBlocks(), std::vector<uint8_t>(2048, 0xFF));

    gUSBBridge->IOTerm();
    runFor(50);
    delete gUSBBridge;
    gUSBBridge = nullptr;
    klh_terminate();
    ASSERT_EQ(control.unplug(), kIOReturnSuccess);
}

} // namespace
