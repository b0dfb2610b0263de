// The HAL bridge on the device layer, and the klu_/klh_ functions with and
// without their bridges.
#include <syslog.h>

#include <cmath>
#include <cstring>

#include "api/USBDevice.h"
#include "device/OSXAsioRegistry.h"
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "platform/base/HXLogLevel.h"
#include "platform/base/MacErrors.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

namespace hx::panel::test {
namespace {

// Adds three helpers to the panel fixture: reading text back from the selected device's settings
// store, driving the level IO procedure by hand, and fetching the 32 input levels.
class HALBridgeRoad : public PanelFixture {
protected:
    // Answers "<no registry>" when there is no bridge, no selected device or no registry, and
    // "<missing>" when the key has no string. Otherwise it converts the value into a zeroed
    // 64-byte buffer, so at most 63 bytes of the value come back.
    std::string stored(const char* key) {
        ZrOSXDevice* d = gHALBridge ? gHALBridge->selectedDevice() : nullptr;
        if (!d || !d->settingsRegistry()) return "<no registry>";
        CFStringRef value = nullptr;
        d->settingsRegistry()->getStringValue(&value, key);
        if (!value) return "<missing>";
        char text[64] = {};
        CFStringGetCString(value, text, sizeof text, kCFStringEncodingUTF8);
        CFRelease(value);
        return text;
    }
    // One synthetic IO cycle: n channels, frames of which channel c peaks
    // at peaks[c] (negative half the time).
    void cycle(uint32_t n, uint32_t frames, const std::vector<float>& peaks) {
        // Samples are interleaved at index f * n + c. The magnitude peaks[c] is reached only where
        // f % 7 == 6. For example, f = 6 gives +peaks[c] and f = 13 gives -peaks[c], so a block
        // needs at least 7 frames to reach its peak.
        std::vector<float> samples(size_t(n) * frames, 0.0f);
        for (uint32_t c = 0; c < n && c < peaks.size(); ++c)
            for (uint32_t f = 0; f < frames; ++f)
                samples[size_t(f) * n + c] = peaks[c] * float(f % 7) / 6.0f * (f % 2 ? -1 : 1);
        // One buffer carries all n channels, and its byte size is the sample count times the 4
        // bytes of a float.
        AudioBufferList in{1, {{n, uint32_t(samples.size() * 4), samples.data()}}};
        // The output is pre-filled with 1.0 so the check below can tell that the bridge wrote
        // zeros over it.
        std::vector<float> outSamples(2 * frames, 1.0f);
        AudioBufferList out{1, {{2, uint32_t(outSamples.size() * 4), outSamples.data()}}};
        // The procedure is called directly with the bridge as its client data, so no running
        // device stream is needed.
        EXPECT_EQ(HALBridge::IOProc(0, nullptr, &in, nullptr, &out, nullptr, gHALBridge), 0);
        for (float s : outSamples)
            ASSERT_EQ(s, 0.0f); // the bridge plays silence
    }
    std::array<float, 32> levels() {
        std::array<float, 32> l{};
        // With a bridge present, klh_getInLevels must hand back the caller's own pointer.
        EXPECT_EQ(klh_getInLevels(l.data()), l.data());
        return l;
    }
};

TEST_F(HALBridgeRoad, BuiltUnpluggedItSaysSoAndEveryRequestFails) {
    // The port is unplugged and the kernel allowed to go quiet before klh_create, so the bridge is
    // built with no device to select.
    unplug(harness->port());
    hx::kern::waitQuiet();
    hx::log::Capture log;
    ASSERT_NE(klh_create(), nullptr);
    EXPECT_EQ(hx::log::levelOf(log, "No device connected yet\n"), LOG_ALERT) << log.text();
    EXPECT_EQ(gHALBridge->selectedDevice(), nullptr);
    EXPECT_FALSE(klh_sendSettingsValues(1, 2));
    EXPECT_FALSE(klh_setMixerMode(0));
    klh_savePref16Value(5, "MonMixPos");
    klh_open();
    klh_close();
    EXPECT_FALSE(gHALBridge->callDriver(40));
    EXPECT_EQ(gHALBridge->getDispatchStruct(), nullptr);
    EXPECT_EQ(gHALBridge->getLevel(0), 0);
    uint16_t a = 3, b = 4;
    // A failed read must leave both outputs at their old values, 3 and 4.
    EXPECT_FALSE(klh_readSettingsValues(&a, &b));
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    // Nothing reached the settings store.
    OSXAsioRegistry registry("KorvexHX5100.usbsettings");
    uint16_t value = 0;
    EXPECT_FALSE(registry.getUInt16Value(value, "MonMixPos"));
    int32_t mode = 0;
    EXPECT_FALSE(registry.getMixerMode(mode));
}

// The model sends its ramp on the input.
class HALBridgeRamp : public HALBridgeRoad {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        // Without loopback the model's ramp, not the bridge's silent output, arrives on the input.
        o.loopback = false;
        return o;
    }
};

TEST_F(HALBridgeRamp, OpenRunsTheLevelProcedureAt1024FramesAndCloseStopsIt) {
    ASSERT_NE(klh_create(), nullptr);
    ZrOSXDevice* d = gHALBridge->selectedDevice();
    ASSERT_NE(d, nullptr);
    // Before klh_open, no IO procedure is registered on the device.
    EXPECT_EQ(d->ioProcCount(), 0);
    klh_open();
    settle();
    EXPECT_EQ(d->ioProcCount(), 1);
    EXPECT_EQ(d->startedProcCount(), 1);
    EXPECT_EQ(d->cycleFrameSize(), 1024u);
    // The model's ramp arrives: levels of the stream's channels are
    // measured, the rest stay 0.
    harness->idle(300'000);
    settle();
    const auto l = levels();
    EXPECT_GT(l[0], 0.0f);
    // Every level stays within 0..1, and from channel 2 up the levels stay 0, so only channels 0
    // and 1 are treated as the stream's.
    for (int c = 0; c < 32; ++c) {
        EXPECT_LE(l[c], 1.0f) << c;
        if (c >= 2) {
            EXPECT_EQ(l[c], 0.0f) << c;
        }
    }
    klh_close();
    settle();
    // Closing both unregisters the procedure and stops it.
    EXPECT_EQ(d->ioProcCount(), 0);
    EXPECT_EQ(d->startedProcCount(), 0);
}

// The first cycle at 0 ms and the second at 20 ms only collect peaks. The third, at 51 ms, is past
// 50 ms and publishes the mean of the three block peaks.
TEST_F(HALBridgeRoad, LevelsAreTheMeanBlockPeakOnce50msHavePassed) {
    ASSERT_NE(klh_create(), nullptr);
    cycle(3, 1024, {0.5f, 0.25f, 0.0f});
    harness->idle(20'000);
    cycle(3, 1024, {0.3f, 0.25f, 0.0f});
    EXPECT_EQ(levels()[0], 0.0f); // not yet 50 ms
    harness->idle(31'000);
    cycle(3, 1024, {0.7f, 0.25f, 0.0f});
    auto l = levels();
    // The mean is (0.5 + 0.3 + 0.7) / 3 = 0.5. Channel 1 peaks at 0.25 in every block, and channel
    // 2 is silent.
    EXPECT_NEAR(l[0], 0.5f, 1e-6);
    EXPECT_NEAR(l[1], 0.25f, 1e-6);
    EXPECT_EQ(l[2], 0.0f);
    // Without cycles the levels stay.
    harness->idle(200'000);
    EXPECT_EQ(levels(), l);
    // No channels: nothing measured, nothing broken.
    AudioBufferList none{1, {{0, 4096, l.data()}}};
    EXPECT_EQ(HALBridge::IOProc(0, nullptr, &none, nullptr, nullptr, nullptr, gHALBridge), 0);
    EXPECT_EQ(HALBridge::IOProc(0, nullptr, nullptr, nullptr, nullptr, nullptr, gHALBridge), 0);
    EXPECT_EQ(levels(), l);
    // 40 channels: the first 32 measured at the stream's stride.
    std::vector<float> peaks(40);
    for (int c = 0; c < 40; ++c)
        peaks[c] = float(c + 1) / 64.0f;
    // 60 ms passes first, so this single cycle publishes at once, and its mean equals its own
    // peak.
    harness->idle(60'000);
    cycle(40, 512, peaks);
    l = levels();
    for (int c = 0; c < 32; ++c)
        EXPECT_NEAR(l[c], peaks[c], 1e-6) << c;
    // getLevel: x 100, clamped, and the first eight cleared.
    EXPECT_EQ(gHALBridge->getLevel(31), uint16_t(32.0f / 64.0f * 100));
    EXPECT_EQ(levels()[0], 0.0f);
    EXPECT_NEAR(levels()[8], peaks[8], 1e-6);
}

TEST_F(HALBridgeRoad, SettingsValuesAndMixerModeGoThroughTheAudioClientAndAreStored) {
    ASSERT_NE(klh_create(), nullptr);
    // The first argument is the mixer position and the second the bitmap.
    EXPECT_TRUE(klh_sendSettingsValues(0x2000, 0x000C));
    settle();
    EXPECT_EQ(model().settingsValues(), std::make_pair(uint16_t(0x2000), uint16_t(0x000C)));
    // 0x2000 is stored as its decimal text, 8192.
    EXPECT_EQ(stored("MonMixPos"), "8192");
    const auto values = audioRequest(40);
    ASSERT_TRUE(values);
    // Request 40 carries two little-endian words, and the second argument comes first: bytes 0..1
    // are 0x000C and bytes 2..3 are 0x2000.
    EXPECT_EQ(values->payload[0] | values->payload[1] << 8, 0x000C); // bitmap first
    EXPECT_EQ(values->payload[2] | values->payload[3] << 8, 0x2000);

    struct Row {
        uint32_t mode;
        uint8_t byte1;
        const char* stored;
    };
    // Mode 0 sends and stores 2, while the nonzero modes 1 and 7 both send and store 0. Request
    // 38's payload is always 1, that byte, then 0xFF, 0xFF.
    for (const Row& r : {Row{0, 2, "2"}, Row{1, 0, "0"}, Row{7, 0, "0"}}) {
        EXPECT_TRUE(klh_setMixerMode(r.mode)) << r.mode;
        const auto sent = audioRequest(38);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->payload[0], 1) << r.mode;
        EXPECT_EQ(sent->payload[1], r.byte1) << r.mode;
        EXPECT_EQ(sent->payload[2], 0xFF);
        EXPECT_EQ(sent->payload[3], 0xFF);
        EXPECT_EQ(stored("MixerMode"), r.stored) << r.mode;
    }
    // Any named 16-bit preference is stored as decimal text.
    klh_savePref16Value(77, "AnalogInState");
    EXPECT_EQ(stored("AnalogInState"), "77");
    // After the last row (mode 7, stored "0"), the bridge answers mode 0.
    EXPECT_EQ(gHALBridge->getMixerMode(), 0);
}

TEST_F(HALBridgeRoad, UnplugAndReplugTwiceWithCloseAndOpen) {
    ASSERT_NE(klh_create(), nullptr);
    startUSB();
    klh_open();
    settle();
    for (int round = 0; round < 2; ++round) {
        unplug(harness->port());
        settle();
        // The HAL side is closed while the device is gone and opened again after replug. One
        // started procedure per round shows that reopening does not stack procedures.
        klh_close();
        plug(harness->model());
        settle();
        klh_open();
        harness->idle(100'000);
        settle();
        ZrOSXDevice* d = gHALBridge->selectedDevice();
        ASSERT_NE(d, nullptr) << round;
        EXPECT_EQ(d->startedProcCount(), 1) << round;
        EXPECT_TRUE(gUSBBridge->isDeviceConnected()) << round;
    }
    // There are three connects each: the first startUSB and one per replug round.
    EXPECT_EQ(recorder.count("usbConnect"), 3u);
    EXPECT_EQ(recorder.count("driverConnect"), 3u);
    klh_close();
    klh_terminate();
    // klh_terminate clears the global HAL bridge.
    EXPECT_EQ(gHALBridge, nullptr);
}

TEST_F(HALBridgeRoad, OutputLevelsBeforeAnyLevelEventLeaveTheCallersWords) {
    // A port that sends no event words of its own: no level event comes.
    model().setMidiLoop(true);
    ASSERT_NE(klh_create(), nullptr);
    startUSB();
    klh_open();
    settle();
    // Before the first level event the caller's words stay.
    int32_t words[32];
    std::fill(std::begin(words), std::end(words), -5);
    // The request succeeds yet writes nothing, so every word keeps its -5.
    EXPECT_TRUE(gUSBBridge->getOutLevels(words));
    for (int32_t w : words)
        EXPECT_EQ(w, -5);
    // A failed request leaves them too and answers NO.
    _ioDevice->close();
    EXPECT_FALSE(gUSBBridge->getOutLevels(words));
    EXPECT_EQ(words[0], -5);
    ASSERT_TRUE(_ioDevice->open(false));
}

TEST_F(HALBridgeRoad, OutputLevelsWhileStreamingCarryTheDevicesStatusPortLevels) {
    ASSERT_NE(klh_create(), nullptr);
    startUSB();
    klh_open();
    settle();
    // There is one value per level controller, 11 in all, and each is distinct so a misplaced word
    // shows.
    const uint8_t sent[hx::usb::devices::HX5100Midi::kLevelControllers] = {3,  9,  17, 25, 33, 41,
                                                                           49, 57, 65, 73, 81};
    model().setMidiLevels(sent);
    // 100 ms gives about five 20 ms reports, so the count check below asks only for two.
    harness->idle(100'000); // several 20 ms level reports
    settle();
    int32_t words[32];
    std::fill(std::begin(words), std::end(words), -5);
    ASSERT_TRUE(gUSBBridge->getOutLevels(words));
    // The controllers 107..117 land in words 6..16; word 31 counts the
    // reports of 107, so the reading is taken.
    for (uint32_t i = 0; i < hx::usb::devices::HX5100Midi::kLevelControllers; ++i)
        EXPECT_EQ(words[6 + i], int32_t(sent[i])) << "word " << 6 + i;
    EXPECT_GE(words[31], 2);
    // A new value shows in the next reading.
    const uint8_t next[hx::usb::devices::HX5100Midi::kLevelControllers] = {100, 9,  17, 25, 33, 41,
                                                                           49,  57, 65, 73, 5};
    model().setMidiLevels(next);
    harness->idle(100'000);
    settle();
    ASSERT_TRUE(gUSBBridge->getOutLevels(words));
    EXPECT_EQ(words[6], 100);
    EXPECT_EQ(words[16], 5);
}

// ---- The functions without their bridges

TEST(KorvexLibAlone, WithoutBridgesEveryFunctionAnswersNothing) {
    // This test runs without the fixture, so it relies on earlier fixtures' TearDown having
    // deleted the USB bridge and terminated the HAL bridge.
    ASSERT_EQ(gUSBBridge, nullptr);
    ASSERT_EQ(gHALBridge, nullptr);
    float f[32];
    std::fill(std::begin(f), std::end(f), 9.0f);
    // A null answer must also leave the caller's buffer untouched.
    EXPECT_EQ(klh_getInLevels(f), nullptr);
    EXPECT_EQ(f[0], 9.0f);
    EXPECT_FALSE(klh_setMixerMode(0));
    EXPECT_FALSE(klh_sendSettingsValues(1, 2));
    klh_open();
    klh_close();
    klh_savePref16Value(1, "MonMixPos");
    klh_terminate();
    EXPECT_EQ(klu_getPID(), 0u);
    EXPECT_EQ(klu_getSampleRate(), 0u);
    EXPECT_EQ(klu_getSampleWidth(), 0u);
    EXPECT_EQ(klu_getStatus(), 0);
    EXPECT_FALSE(klu_isUSB2Device());
    EXPECT_EQ(klu_getProductString(), nullptr);
    EXPECT_EQ(klu_getCurrentClockSource(), 0);
    EXPECT_EQ(klu_getDigitalOutFormat(), 0);
    EXPECT_EQ(klu_sendSettingsValues(1, 2), 0);
    uint16_t a = 1, b = 2;
    EXPECT_EQ(klu_readSettingsValues(&a, &b), 0);
    EXPECT_EQ(a, 1);
    // Only word 0 is set to 3; the rest are zero.
    int32_t words[32] = {3};
    klu_getOutLevels(words);
    EXPECT_EQ(words[0], 3);
    EXPECT_EQ(klu_getPortConfig(), 0u);
    uint8_t buffer[1536] = {};
    EXPECT_EQ(klu_sendMixerBuffer(buffer, true), 0);
    klu_setSampleClockSource(1);
    klu_setDigitalOutputFormat(1);
    EXPECT_FALSE(klu_setFootSwitchMode(1));
    EXPECT_FALSE(klu_setFootSwitchProtocol(1));
    EXPECT_FALSE(klu_setRoutingMatrix(buffer));
    EXPECT_EQ(klu_getInputSelect(), 0);
    EXPECT_FALSE(klu_setMixerFraction(QnKernelMixerFractions{}, 0));
    EXPECT_EQ(klu_sendReverbBuffer(buffer), 0);
    EXPECT_FALSE(klu_sendReverbBuffers(buffer));
    EXPECT_EQ(klu_readReverbBuffer(buffer), 0);
    EXPECT_FALSE(klu_saveSettingsToFirmware(buffer, buffer, 0, 0, 48000));
    // Both version getters must leave a bridgeless buffer exactly as given.
    char text[64] = "kept";
    klu_getFirmwareVersionFromDriver(text);
    klu_getDriverVersionFromDriver(text);
    EXPECT_STREQ(text, "kept");
}

TEST_F(HALBridgeRoad, AfterTerminateTheLevelsAreNullAndUntouched) {
    ASSERT_NE(klh_create(), nullptr);
    // The levels are read after klh_terminate but before the fixture's own TearDown runs.
    klh_terminate();
    float f[32];
    std::fill(std::begin(f), std::end(f), 4.0f);
    EXPECT_EQ(klh_getInLevels(f), nullptr);
    // The last element is checked so that a write covering all 32 floats would show.
    EXPECT_EQ(f[31], 4.0f);
}

} // namespace
} // namespace hx::panel::test
