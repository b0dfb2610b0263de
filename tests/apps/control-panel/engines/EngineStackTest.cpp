// The effect engines on the connected controller over the real stack: knob
// moves posted as the effects pane posts them reach the controller's
// encoders, the kernel driver's stored blocks ("ReverbBuffers") and the
// device's live block (the model's last 0x42).
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "apps/control-panel/core/engines/QnSendEngines.h"
#include "tests/apps/control-panel/effects/EffectsFixture.h"
#include "tests/apps/control-panel/engines/EngineFixture.h"
#include "tests/apps/control-panel/engines/EngineKnobs.h"

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

// The controller from the effects fixture acts as the engines' delegate, and a TestPane named like
// the dynamic effects' compressor pane gives the engines their group and name.
class EngineStack : public EffectsController {
protected:
    void SetUp() override {
        EffectsController::SetUp();
        // When the base setup failed fatally, the pane is not made and the test body does not run.
        if (HasFatalFailure()) return;
        testPane.reset(objectAs<TestPane>(alloc(classNamed("TestPane"))));
        testPane->initWithFrame(NSMakeRect(0, 0, 100, 100));
        testPane->name("dynamicEffects", "compressor");
    }
    // Made as the loader makes it, local tag 6 in the pane with tag 2.
    template <class E> Ref<E*> make(const char* cls) {
        Ref<E*> e(objectAs<E>(alloc(classNamed(cls))));
        // Tag 70 is 2 * 32 + 6, the engine with local tag 6 in the pane with tag 2, which matches
        // the "_2" names that knob and switchOn post.
        EXPECT_TRUE(performSelector(e.get(), "initWithTag:", 70).boolValue());
        performSelector(e.get(), "setEffectPane:", static_cast<id>(testPane.get()));
        performSelector(e.get(), "setDelegate:", static_cast<id>(c));
        return e;
    }
    void knob(const char* name, int32_t position, const char* text = "") {
        printed([&] { postKnob(2, name, position, text); });
    }
    void switchOn() {
        Ref<CFDictionaryRef> info = dictionaryOf({{"Value", kCFBooleanTrue}});
        printed([&] {
            NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("onOffSwitch_2"),
                                                                       nullptr, info.get());
        });
    }
    void insertChannelAnalog1() {
        printed([&] { c->setCurrentEffectChannel(0); });
        // The insert engines below write to the current effect channel, so the test stops if it is
        // not 0.
        ASSERT_EQ(c->_currentEffectChannel, 0);
    }
    // The word in every one of the kernel's six stored blocks (-1 when one
    // differs) and in the device's live block.
    int64_t kernelWord(int w) {
        // Six blocks of 256 bytes give 1536 bytes, and any other size returns -2. Word w is the
        // big-endian 32-bit value at byte 4w of each block, read as signed.
        const std::vector<uint8_t> k = kernelBlocks();
        if (k.size() != 1536) return -2;
        const int64_t first = int32_t(loadBE32(k.data() + 4 * w));
        for (int b = 1; b < kRateCount; ++b)
            if (int32_t(loadBE32(k.data() + 256 * b + 4 * w)) != first) return -1;
        return first;
    }
    int64_t deviceWord(int w) {
        // -2 means the model has no live block yet.
        if (!model().dspBlock()) return -2;
        return int32_t(loadBE32(model().dspBlock()->data() + 4 * w));
    }
    int64_t controllerWord(int w) {
        // Gives the first block's word only when every controller block agrees on it, and -1
        // otherwise.
        const DspBlocks b = controllerBlocks();
        for (const QnBlubberData& x : b)
            if (x.word(w) != b[0].word(w)) return -1;
        return b[0].word(w);
    }

    ScopedClass paneClass{testPaneClass()};
    Ref<TestPane*> testPane;
};

TEST_F(EngineStack, TheRatioKnobReachesTheKernelAndTheDevice) {
    rateTo(48000);
    insertChannelAnalog1();
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    // Position 3 already sets iRatio to 5 while off, but the insert type word stays 0, so nothing
    // reached the device.
    knob("RatioKnob", 3);
    EXPECT_EQ(e->iRatio, 5) << "position 3 gives the code at creation";
    EXPECT_EQ(deviceWord(kWordInsertType), 0) << "off: nothing reached the device";

    switchOn();
    ASSERT_TRUE(e->on());
    // Switching on writes the engine's values at creation into words 38 to 43 and the insert type,
    // in all six kernel blocks and on the device.
    const std::pair<int, int64_t> words[] = {{38, 12},  {39, 5},        {40, 20},
                                             {41, 420}, {43, 53180192}, {kWordInsertType, 1}};
    for (const auto& [w, v] : words) {
        EXPECT_EQ(kernelWord(w), v) << "word " << w;
        EXPECT_EQ(deviceWord(w), v) << "word " << w;
    }
    expectStored("start");

    // Each ratio move while on rewrites word 39 in the kernel and on the device: position 7 gives
    // 11, and position 3 gives 5 again.
    knob("RatioKnob", 7);
    EXPECT_EQ(kernelWord(39), 11);
    EXPECT_EQ(deviceWord(39), 11);
    knob("RatioKnob", 3);
    EXPECT_EQ(kernelWord(39), 5);
    EXPECT_EQ(deviceWord(39), 5);
    expectStored("ratio");
}

// At 48 kHz the codes are half of the texts' numbers (15 ms gives 7, 300 ms gives 150). At 96 kHz
// they equal them (15 and 300).
TEST_F(EngineStack, AttackAndReleaseAreCodesAtTheRateOfTheMove) {
    rateTo(48000);
    insertChannelAnalog1();
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    switchOn();
    knob("AttackKnob", 0, "15 ms");
    knob("ReleaseKnob", 0, "300 ms");
    EXPECT_EQ(kernelWord(40), 7);
    EXPECT_EQ(kernelWord(41), 150);
    EXPECT_EQ(deviceWord(40), 7);

    // A later rate change keeps the codes.
    rateTo(96000);
    EXPECT_EQ(controllerWord(40), 7);
    EXPECT_EQ(controllerWord(41), 150);
    knob("AttackKnob", 0, "15 ms");
    knob("ReleaseKnob", 0, "300 ms");
    EXPECT_EQ(kernelWord(40), 15);
    EXPECT_EQ(kernelWord(41), 300);
    expectStored("96 kHz");

    // A rate that cannot be asked counts as 48 kHz or less.
    _ioDevice->close();
    ASSERT_EQ(klu_getSampleRate(), kUnknownRate);
    knob("AttackKnob", 0, "15 ms");
    knob("ReleaseKnob", 0, "300 ms");
    EXPECT_EQ(e->iAttack, 7);
    EXPECT_EQ(e->iRelease, 150);
    EXPECT_EQ(controllerWord(40), 7);
    EXPECT_EQ(controllerWord(41), 150);
    // Reopened so the fixture's device is open for the rest of the test and its teardown.
    ASSERT_TRUE(_ioDevice->open(false));
}

TEST_F(EngineStack, TheNoiseGateFillsItsFourWordsInOrder) {
    rateTo(48000);
    insertChannelAnalog1();
    Ref<QnNoiseGateEngine*> e = make<QnNoiseGateEngine>("QnNoiseGateEngine");
    // A threshold move while off leaves the insert type word on the device at 0.
    knob("ThresholdKnob", 0, "-50 dB");
    EXPECT_EQ(deviceWord(kWordInsertType), 0);
    switchOn();
    const std::pair<int, int64_t> words[] = {
        {38, 50}, {40, 50}, {41, 100}, {42, 5}, {kWordInsertType, 2}};
    for (const auto& [w, v] : words) {
        EXPECT_EQ(kernelWord(w), v) << "word " << w;
        EXPECT_EQ(deviceWord(w), v) << "word " << w;
    }
    // "8:1" is read up to the ':', giving 8 in word 42.
    knob("SuppressionKnob", 0, "8:1");
    EXPECT_EQ(deviceWord(42), 8);
    expectStored("noise gate");
}

// The equalizer, exciter, de-esser and low cut reach the controller's
// encoders too: switched on they make their insert the current one in the
// kernel's blocks and on the device, and a knob move while on rewrites the
// blocks.
TEST_F(EngineStack, EveryOtherInsertEngineReachesTheKernelAndTheDevice) {
    rateTo(48000);
    insertChannelAnalog1();
    struct Row {
        const char* cls;
        int32_t effectEnum;
        int64_t insertType;
        const char* knobName;
        int32_t position;
        const char* text;
    } rows[] = {
        {"QnEqualizerEngine", 0, kInsertEqualizer, "MidGainKnob", 20, ""},
        {"QnExciterEngine", 0, kInsertExciter, "DepthKnob", 40, ""},
        {"QnDeEsserEngine", 0, kInsertDeEsser, "DepthKnob", 60, ""},
        {"QnLowcutEngine", kInsertLowcut, kInsertLowcut, "FrequencyKnob", 0, "120 Hz"},
    };
    for (const Row& r : rows) {
        // The equalizer row reads the shared EQ globals, so they start from their values at
        // program start.
        resetEqState();
        Ref<QnEffectEngine*> e = make<QnEffectEngine>(r.cls);
        // The low cut's effect enum is set to kInsertLowcut before the switch. The other rows keep
        // 0.
        e->setEffectEnum(r.effectEnum);
        switchOn();
        ASSERT_TRUE(e->on()) << r.cls;
        EXPECT_EQ(c->currentEffect(), r.insertType) << r.cls;
        EXPECT_EQ(kernelWord(kWordInsertType), r.insertType) << r.cls;
        EXPECT_EQ(deviceWord(kWordInsertType), r.insertType) << r.cls;
        // Snapshot of the kernel blocks, so the check can require that the move rewrote them.
        const std::vector<uint8_t> before = kernelBlocks();
        knob(r.knobName, r.position, r.text);
        EXPECT_NE(kernelBlocks(), before) << r.cls << ": the move reached the kernel";
        expectStored(r.cls);
        // Switched off before the next row's engine takes over the same insert slot.
        e->setOff();
    }
}

TEST_F(EngineStack, AFeedbackLevelOfFiftyInTheDelayAndChorusWords) {
    rateTo(48000);
    // The pane's group becomes "sendEffects", so these engines act as send effects and write the
    // send type word.
    testPane->name("sendEffects", "delay");
    {
        Ref<QnDelayEngine*> delay = make<QnDelayEngine>("QnDelayEngine");
        knob("FBLevelKnob", 0, "50");
        switchOn();
        EXPECT_EQ(kernelWord(4), 16383);
        EXPECT_EQ(kernelWord(kWordSendType), 2);
        // The delay's stop clears the send type word to 0 in the kernel blocks.
        printed([&] { delay->stop(); });
        EXPECT_EQ(kernelWord(kWordSendType), 0);
    }
    Ref<QnChorusEngine*> chorus = make<QnChorusEngine>("QnChorusEngine");
    knob("FBLevelKnob", 0, "50");
    switchOn();
    // The same feedback level text gives the chorus a different word 4 than the delay.
    EXPECT_EQ(kernelWord(4), 5368217);
    EXPECT_EQ(kernelWord(kWordSendType), 3);
    expectStored("chorus");
}

TEST_F(EngineStack, TheReverbDialSendsTheTypeWithItsPair) {
    rateTo(48000);
    testPane->name("sendEffects", "reverb");
    Ref<QnReverbEngine*> reverb = make<QnReverbEngine>("QnReverbEngine");
    switchOn();
    EXPECT_EQ(kernelWord(kWordSendType), 1);
    // _iReverbTime takes the knob position, 24, and not the number in the text.
    knob("ReverbTimeKnob", 24, "2.5 s");
    EXPECT_EQ(reverb->_iReverbTime, 24);
    const std::vector<uint8_t> before = kernelBlocks();
    // The dial position sets _iType to 1, and the move rewrites the kernel blocks.
    knob("TypeDial", 1, "Room");
    EXPECT_EQ(reverb->_iType, 1);
    EXPECT_NE(kernelBlocks(), before) << "type 1 sent";
    expectStored("reverb");
}

} // namespace
} // namespace hx::panel::test
