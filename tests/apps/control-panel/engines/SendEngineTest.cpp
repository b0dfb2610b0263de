// The send effect engines: delay, chorus and reverb, on a recording
// controller and a test pane.
#include "apps/control-panel/core/engines/QnSendEngines.h"
#include "tests/apps/control-panel/engines/EngineFixture.h"

#include <cstdio>
#include <tuple>

namespace hx::panel::test {
namespace {

// A mutable dictionary with the CoreFoundation retain callbacks, as the target of savePrefsTo.
Ref<CFMutableDictionaryRef> emptyStore() {
    return Ref<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

std::pair<int32_t, int32_t> pairOf(QnReverbEngine* e, int32_t type) {
    // Both outputs start at -1, so a value the call leaves unfilled shows in the result.
    int32_t p = -1, t = -1;
    e->getPreDelayAndReverbTimeForType(&p, &t, type);
    return {p, t};
}

TEST_F(EngineTest, DelayAndChorusSendEveryKnobWhileOnAndSwitchTheSendOff) {
    Ref<QnDelayEngine*> delay = make<QnDelayEngine>("QnDelayEngine");
    knob("PreDelayKnob", 0, "120 ms");
    knob("FBDelayKnob", 0, "300 ms");
    knob("FBLevelKnob", 0, "50");
    knob("TypeDial", 2, "Ping");
    // Feedback level is scaled so 100 % is 32767; "50" gives 16383 with or without the % sign.
    EXPECT_EQ(delay->_iFBLevel, 16383);
    EXPECT_TRUE(take().empty());
    delay->start();
    EXPECT_EQ(take(), Calls{"delay 2 120 300 16383"});
    knob("FBLevelKnob", 0, "100 %");
    EXPECT_EQ(take(), Calls{"delay 2 120 300 32767"});
    delay->stop();
    // Delay and chorus are sends: stop switches the reverb send off, not the insert effect.
    EXPECT_EQ(take(), Calls{"switchReverbOff"});
    delay.reset();

    Ref<QnChorusEngine*> chorus = make<QnChorusEngine>("QnChorusEngine");
    knob("RateKnob", 0, "3 Hz");
    knob("DepthKnob", 40, "40 %");
    knob("FBDelayKnob", 0, "15 ms");
    knob("FBLevelKnob", 0, "50 %");
    chorus->start();
    // Chorus sends rate, depth, feedback delay and level.
    EXPECT_EQ(take(), Calls{"chorus 3 40 15 16383"});
    knob("FBLevelKnob", 0, "99999999999999999999");
    // A huge text saturates at INT32_MAX; -12.5 gives -4095, the percent of 32767 truncated toward
    // zero.
    EXPECT_EQ(chorus->_iFBLevel, INT32_MAX);
    knob("FBLevelKnob", 0, "-12.5");
    EXPECT_EQ(chorus->_iFBLevel, -4095);
    take();
    // The depth is the text's percent, not the position of a 21-step knob.
    for (const auto& [position, text, depth] :
         {std::tuple{20, "100 %", 100}, std::tuple{10, "50 %", 50}, std::tuple{1, "5 %", 5}}) {
        knob("DepthKnob", position, text);
        EXPECT_EQ(chorus->_iDepth, depth) << text;
    }
    take();
    chorus->stop();
    EXPECT_EQ(take(), Calls{"switchReverbOff"});
}

TEST_F(EngineTest, ReverbTimeTextsAreStoredAsTenthsLessOneAndSentPlusOne) {
    Ref<QnReverbEngine*> e = make<QnReverbEngine>("QnReverbEngine");
    // Type 4 is the default, with its stored pair pre-delay 42 and time 26.
    EXPECT_EQ(e->_iType, 4);
    EXPECT_EQ(pairOf(e.get(), 4), std::make_pair(42, 26));
    e->start();
    // The time is sent plus one: 26 goes out as 27.
    EXPECT_EQ(take(), Calls{"reverb 4 42 27"});
    // "2.5 s" is 25 tenths, stored as 24 and sent as 25.
    knob("ReverbTimeKnob", 24, "2.5 s");
    EXPECT_EQ(e->_iReverbTime, 24);
    EXPECT_EQ(take(), Calls{"reverb 4 42 25"});
    EXPECT_EQ(pairOf(e.get(), 4), std::make_pair(42, 24));
    // Off, so the loop's moves send nothing; each text from 0.1 s to 10.0 s is stored as its
    // tenths less one.
    e->setOff();
    for (int tenths = 1; tenths <= 100; ++tenths) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d s", tenths / 10, tenths % 10);
        knob("ReverbTimeKnob", tenths - 1, text);
        EXPECT_EQ(e->_iReverbTime, tenths - 1) << text;
    }
    knob("ReverbTimeKnob", 0, "-99999999999");
    // A huge negative text saturates to INT32_MIN and is sent as INT32_MIN + 1.
    EXPECT_EQ(e->_iReverbTime, INT32_MIN);
    e->start();
    EXPECT_EQ(take(), Calls{"reverb 4 42 -2147483647"});
}

TEST_F(EngineTest, TheReverbDialLoadsTheTypesPairOntoTheKnobsAndReadOuts) {
    for (const char* name : {"PreDelayKnob", "ReverbTimeKnob", "PreDelayValue", "ReverbTimeValue"})
        pane->control(name);
    Ref<QnReverbEngine*> e = make<QnReverbEngine>("QnReverbEngine");
    // The Room position loads type 1's pair, 12 and 10, onto both knobs and both read-outs.
    knob("TypeDial", 1, "Room");
    EXPECT_EQ(e->_iType, 1);
    EXPECT_EQ(pane->control("PreDelayKnob")->intValue(), 12);
    EXPECT_EQ(pane->control("ReverbTimeKnob")->intValue(), 10);
    EXPECT_EQ(pane->text("PreDelayValue"), "12");
    EXPECT_EQ(pane->text("ReverbTimeValue"), "10");
    EXPECT_TRUE(take().empty()) << "off";

    // A pre-delay move while off is kept for its type and not sent.
    knob("PreDelayKnob", 30, "30 ms");
    EXPECT_TRUE(take().empty());
    // Only type 1's pair changes; type 4 keeps 42 and 26.
    EXPECT_EQ(pairOf(e.get(), 1), std::make_pair(30, 10));
    EXPECT_EQ(pairOf(e.get(), 4), std::make_pair(42, 26));

    e->setType(4);
    e->start();
    take();
    knob("TypeDial", 1, "Room");
    // While on, the dial sends the type's stored pair, time plus one.
    EXPECT_EQ(take(), Calls{"reverb 1 30 11"});
    // A damaged dial position is clamped into the five types.
    knob("TypeDial", 9, "?");
    EXPECT_EQ(e->_iType, 4);
    EXPECT_EQ(take(), Calls{"reverb 4 42 27"});
    knob("TypeDial", -3, "?");
    EXPECT_EQ(e->_iType, 0);
    take();

    // resetEffects restores the default type and the types' default pairs (type 1 back to 12 and
    // 10), loads type 4 onto the knob and sends it.
    e->resetEffects();
    EXPECT_EQ(e->_iType, 4);
    EXPECT_EQ(pairOf(e.get(), 1), std::make_pair(12, 10));
    EXPECT_EQ(pane->control("PreDelayKnob")->intValue(), 42);
    EXPECT_EQ(take(), Calls{"reverb 4 42 27"});
}

TEST_F(EngineTest, ReverbPreferencesRoundTripAndDamagedOnesKeepTheState) {
    Ref<QnReverbEngine*> e = make<QnReverbEngine>("QnReverbEngine");
    knob("TypeDial", 2, "Hall");
    knob("PreDelayKnob", 33, "33 ms");
    knob("ReverbTimeKnob", 40, "4.1 s");
    e->start();
    Ref<CFMutableDictionaryRef> store = emptyStore();
    e->savePrefsTo(store.get());

    Ref<QnReverbEngine*> fresh = make<QnReverbEngine>("QnReverbEngine");
    take();
    // The saved on state starts the fresh engine with type 2 and its pair; type 0 keeps its
    // default.
    fresh->readPrefsFrom(store.get());
    EXPECT_TRUE(fresh->on());
    EXPECT_EQ(fresh->_iType, 2);
    EXPECT_EQ(pairOf(fresh.get(), 2), std::make_pair(33, 40));
    EXPECT_EQ(pairOf(fresh.get(), 0), std::make_pair(0, 14));
    EXPECT_EQ(take(), Calls{"reverb 2 33 41"});

    // Damaged: four entries, a string value, a type out of range.
    Ref<CFMutableArrayRef> four(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    Ref<CFMutableArrayRef> strings(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    // One array holds five entries with the fourth a string; the other only four good entries.
    for (int i = 0; i < 5; ++i) {
        Ref<CFDictionaryRef> good = dictionaryOf(
            {{"PreDelay", numberWithInt(1).get()}, {"ReverbTime", numberWithInt(2).get()}});
        Ref<CFDictionaryRef> text =
            dictionaryOf({{"PreDelay", CFSTR("1")}, {"ReverbTime", numberWithInt(2).get()}});
        if (i < 4) CFArrayAppendValue(four.get(), good.get());
        CFArrayAppendValue(strings.get(), i == 3 ? text.get() : good.get());
    }
    for (id params : {static_cast<id>(four.get()), static_cast<id>(strings.get())}) {
        Ref<CFDictionaryRef> damaged =
            dictionaryOf({{"70", dictionaryOf({{"ReverbParams", params}}).get()}});
        // Each damaged array is rejected whole: no pair changes, not even from its good entries.
        fresh->readPrefsFrom(damaged.get());
        EXPECT_EQ(pairOf(fresh.get(), 2), std::make_pair(33, 40));
        EXPECT_EQ(pairOf(fresh.get(), 0), std::make_pair(0, 14));
    }
    // Type 9 is past the five types and is rejected, keeping type 2.
    fresh->readPrefsFrom(
        dictionaryOf({{"70", dictionaryOf({{"Type", numberWithInt(9).get()}}).get()}}).get());
    EXPECT_EQ(fresh->_iType, 2);
    const std::string text = log.text();
    // One log line per rejected array, and one for the type.
    EXPECT_EQ(hx::panel::test::countOf(text, "Effect engine 70: the stored \"ReverbParams\""), 2u)
        << text;
    EXPECT_EQ(hx::panel::test::countOf(text, "Effect engine 70: the stored \"Type\""), 1u);
}

} // namespace
} // namespace hx::panel::test
