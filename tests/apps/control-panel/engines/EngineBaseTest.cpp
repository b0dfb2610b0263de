// The effect engine base (switch, group notices, the on state's
// preference), the knob text reader and the classes' registration.
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "apps/control-panel/core/engines/QnSendEngines.h"
#include "tests/apps/control-panel/engines/EngineFixture.h"
#include "tests/apps/control-panel/engines/EngineKnobs.h"

#include <climits>

namespace hx::panel::test {
namespace {

// Posts a switch notice under the given name with no sender and userInfo {"Value": value}; the
// engine reads its on or off state from that value. Only "onOffSwitch_2" matches the fixture's
// pane tag 2, and the test expects the "onOffSwitch_3" post to leave the engine off.
void postSwitch(const char* name, id value) {
    Ref<CFDictionaryRef> info = dictionaryOf({{"Value", value}});
    NSNotificationCenter::defaultCenter().postNotificationName(stringWithCString(name).get(),
                                                               nullptr, info.get());
}

// Passes info through unchanged, so a null info posts "EffectChanged" with no user information at
// all, which the tests below expect to set the engine off.
void postEffectChanged(CFDictionaryRef info) {
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                               info);
}

// Each of the nine listed classes must be registered, derive from QnEffectEngine and be wired as
// the loader wires it. The knob paired with each class is one that engine observes.
TEST_F(EngineTest, EveryEngineIsMadeByItsNameAndListensUnderItsPaneTag) {
    const std::pair<const char*, const char*> engines[] = {
        {"QnCompressorEngine", "ThresholdKnob"}, {"QnEqualizerEngine", "LowGainKnob"},
        {"QnNoiseGateEngine", "ThresholdKnob"},  {"QnExciterEngine", "FrequencyKnob"},
        {"QnDeEsserEngine", "FrequencyKnob"},    {"QnLowcutEngine", "FrequencyKnob"},
        {"QnDelayEngine", "PreDelayKnob"},       {"QnChorusEngine", "RateKnob"},
        {"QnReverbEngine", "PreDelayKnob"}};
    for (const auto& [cls, knobName] : engines) {
        // classNamed gives null for an unregistered name, and the ASSERT then ends the whole test
        // at the first missing class.
        Class c = classNamed(cls);
        ASSERT_NE(c, nullptr) << cls;
        EXPECT_TRUE(c->isSubclassOf(classNamed("QnEffectEngine"))) << cls;
        Ref<QnEffectEngine*> e = make<QnEffectEngine>(cls);
        // The fixture's default tag is kPaneTag * 32 + 6, so 2 * 32 + 6 = 70 for every engine made
        // here.
        EXPECT_EQ(e->tag(), 70);
        EXPECT_EQ(e->effectPane(), static_cast<id>(pane.get()));
        EXPECT_EQ(e->delegate(), static_cast<id>(recorder.get()));
        // Its knob's handler takes the payload; another pane's post reaches nothing.
        knob(knobName, 1, "1");
        // Posted under pane tag 3 with zero releases expected: no handler may take the payload,
        // and postKnob releases the hand-over itself so nothing leaks.
        postKnob(3, knobName, 1, "1", 0);
        // take() swaps out the recorder's call list. Because the engine is still off, neither move
        // may have produced an encoder call.
        EXPECT_TRUE(take().empty()) << cls << ": off, nothing is sent";
    }
}

// Only the switch named with the pane's tag, 2, turns the engine on or off. Turning it on sends
// the compressor call with its values at creation, and turning it off sends switchEffectOff once.
TEST_F(EngineTest, TheSwitchOfPaneTwoStartsAndStopsTagSeventy) {
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    // A stop while the engine is off must send no switchEffectOff.
    performSelector(e.get(), "stop");
    EXPECT_TRUE(take().empty()) << "stop while off sends nothing";

    // The switch of another pane (tag 3) must not reach this engine.
    postSwitch("onOffSwitch_3", kCFBooleanTrue);
    EXPECT_FALSE(e->on());
    postSwitch("onOffSwitch_2", kCFBooleanTrue);
    EXPECT_TRUE(e->on());
    // take() also clears the list, so the next expectation sees only the calls made by the off
    // switch.
    EXPECT_EQ(take(), Calls{"compressor 12 5 20 420 53180192"});
    // The framework's bool reading of a text.
    postSwitch("onOffSwitch_2", CFSTR("NO"));
    EXPECT_FALSE(e->on());
    EXPECT_EQ(take(), Calls{"switchEffectOff"});
    // The engine is already off, so a second off sends nothing, as with the stop above.
    postSwitch("onOffSwitch_2", kCFBooleanFalse);
    EXPECT_TRUE(take().empty());
    // The text "1" is read as true and turns the engine back on.
    postSwitch("onOffSwitch_2", CFSTR("1"));
    EXPECT_TRUE(e->on());
}

// The fixture names the pane's group "dynamicEffects" and its object "compressor". Only a notice
// for that group, about a different effect, with Value true sets this engine off.
TEST_F(EngineTest, EffectChangedSetsOffOnlyForAnotherEffectOfTheGroupSwitchedOn) {
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    struct Row {
        const char* group;
        const char* effect;
        CFBooleanRef value;
        bool staysOn;
    } rows[] = {
        {"sendEffects", "reverb", kCFBooleanTrue, true},        // another group
        {"dynamicEffects", "compressor", kCFBooleanTrue, true}, // its own name
        {"dynamicEffects", "noiseGate", kCFBooleanFalse, true}, // switched off
        {"dynamicEffects", "noiseGate", kCFBooleanTrue, false}, // another effect on
    };
    for (const Row& r : rows) {
        // Each row restarts the engine so that it is on before the post, and take() discards the
        // compressor call the start makes.
        e->start();
        take();
        Ref<CFDictionaryRef> info = dictionaryOf({{"GroupName", stringWithCString(r.group).get()},
                                                  {"EffectName", stringWithCString(r.effect).get()},
                                                  {"Value", r.value}});
        // Going off here only changes the flag: the check below expects no encoder call even in
        // the row that sets the engine off.
        postEffectChanged(info.get());
        EXPECT_EQ(e->on(), r.staysOn) << r.group << " " << r.effect;
        EXPECT_TRUE(take().empty()) << "nothing is sent";
    }
    e->start();
    take();
    // With no user information at all, the engine is set off, again without an encoder call.
    postEffectChanged(nullptr);
    EXPECT_FALSE(e->on()) << "no user information: set off";
    EXPECT_TRUE(take().empty());
}

// savePrefsTo: and readPrefsFrom: keep the on state under the engine's tag as text ("70"), in a
// sub-dictionary holding "EngineState". Reading always ends in a start or a stop that follows the
// resulting on flag.
TEST_F(EngineTest, TheOnStateSurvivesARoundTripAndItsAbsenceStillStartsOrStops) {
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    e->start();
    // The CF type callbacks make the dictionary retain what savePrefsTo: stores in it, so the
    // saved entry outlives the call.
    Ref<CFMutableDictionaryRef> store(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    performSelector(e.get(), "savePrefsTo:", store.get());
    // Cast to a dictionary without a type check. The ASSERT only stops the test when key "70" is
    // missing.
    auto saved = static_cast<CFDictionaryRef>(CFDictionaryGetValue(store.get(), CFSTR("70")));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(intValue(CFDictionaryGetValue(saved, CFSTR("EngineState"))), 1);

    Ref<QnCompressorEngine*> fresh = make<QnCompressorEngine>("QnCompressorEngine");
    // Discards anything the new engine sent while it was made, so the next check sees only the
    // call caused by reading.
    take();
    // The stored 1 turns the fresh engine on, and the start then sends the same compressor call as
    // the saved engine.
    performSelector(fresh.get(), "readPrefsFrom:", static_cast<CFDictionaryRef>(store.get()));
    EXPECT_TRUE(fresh->on());
    EXPECT_EQ(take(), Calls{"compressor 12 5 20 420 53180192"});

    // Without "EngineState": on is kept, start (or stop) still called.
    Ref<CFDictionaryRef> bare = dictionaryOf({{"70", dictionaryOf({}).get()}});
    // The on flag stays as it was (on), and start still runs, so the compressor call is sent
    // again.
    performSelector(fresh.get(), "readPrefsFrom:", bare.get());
    EXPECT_TRUE(fresh->on());
    EXPECT_EQ(take(), Calls{"compressor 12 5 20 420 53180192"});
    // setOff only clears the flag. The next read keeps it off and calls stop, which sends nothing
    // while off.
    fresh->setOff();
    performSelector(fresh.get(), "readPrefsFrom:", bare.get());
    EXPECT_FALSE(fresh->on());
    EXPECT_TRUE(take().empty()) << "stop while off";

    // A text is not a stored on state: kept, and logged.
    Ref<CFDictionaryRef> text =
        dictionaryOf({{"70", dictionaryOf({{"EngineState", CFSTR("YES")}}).get()}});
    // A stored text is refused: the flag stays off and the capture log records the refusal message
    // checked below.
    performSelector(fresh.get(), "readPrefsFrom:", text.get());
    EXPECT_FALSE(fresh->on());
    EXPECT_NE(log.text().find("Effect engine 70: the stored \"EngineState\" is not taken"),
              std::string::npos)
        << log.text();
}

// The base's handlers (the pane's switch, the group's notices) and the
// selectors the panes and the loader send reach each engine's own start,
// stop and setOff.
TEST_F(EngineTest, TheBaseHandlersReachEachEnginesOwnStartStopAndSetOff) {
    // Seven ways an engine can be driven: the pane switch, the group notice with no info or with
    // another effect on, and the selectors "stop", "setOff" and "initialize".
    enum Action { SwitchOn, SwitchOff, AllOff, AnotherOn, ByStop, BySetOff, ByInitialize };
    struct Row {
        const char* cls;
        int32_t effectEnum;
        Action action;
        Calls calls;
        bool on;
        // Rows that are not the equalizer's use -1 so that the shared gEqOn is not checked for
        // them.
        int32_t eqOn; // gEqOn after the action; -1: not the equalizer
    } rows[] = {
        {"QnEqualizerEngine", 0, SwitchOn, {"setEqualizer"}, true, 1},
        {"QnEqualizerEngine", 0, SwitchOff, {"switchEffectOff"}, false, 0},
        {"QnEqualizerEngine", 0, AllOff, {}, false, 0},
        {"QnEqualizerEngine", 0, AnotherOn, {}, false, 0},
        {"QnEqualizerEngine", 0, BySetOff, {}, false, 0},
        {"QnEqualizerEngine", 0, ByStop, {"switchEffectOff"}, false, 0},
        {"QnCompressorEngine", 0, SwitchOn, {"compressor 12 5 20 420 53180192"}, true, -1},
        {"QnNoiseGateEngine", 0, SwitchOn, {"noiseGate 44 50 100 5"}, true, -1},
        {"QnExciterEngine", 0, SwitchOn, {"exciter 10 74"}, true, -1},
        {"QnDeEsserEngine", 0, SwitchOn, {"deEsser 2 24"}, true, -1},
        {"QnLowcutEngine", 7, SwitchOn, {"lowcut 0 7"}, true, -1},
        {"QnLowcutEngine", 7, SwitchOff, {"lowcut 0 7"}, true, -1},
        {"QnLowcutEngine", 7, ByInitialize, {"lowcut 0 7"}, true, -1},
        {"QnLowcutEngine", 0, SwitchOff, {"switchEffectOff"}, false, -1},
        {"QnDelayEngine", 0, SwitchOn, {"delay 0 0 0 0"}, true, -1},
        {"QnDelayEngine", 0, SwitchOff, {"switchReverbOff"}, false, -1},
        {"QnChorusEngine", 0, SwitchOn, {"chorus 0 0 0 0"}, true, -1},
        {"QnChorusEngine", 0, ByStop, {"switchReverbOff"}, false, -1},
        {"QnReverbEngine", 0, SwitchOn, {"reverb 4 42 27"}, true, -1},
        {"QnReverbEngine", 0, ByInitialize, {"switchReverbOff"}, false, -1},
    };
    // The EQ globals are shared state that equalizer rows change, so every row starts from the
    // values at program start.
    for (const Row& r : rows) {
        resetEqState();
        Ref<QnEffectEngine*> e = make<QnEffectEngine>(r.cls);
        // The effect enum is set before any start. The rows show the low cut with enum 7 resending
        // "lowcut 0 7" and staying on for a switch off or an initialize, while with enum 0 it goes
        // off.
        e->setEffectEnum(r.effectEnum);
        // Every action except SwitchOn starts from the on state, reached through the "start"
        // selector, so the action is seen acting on a running engine.
        if (r.action != SwitchOn) {
            performSelector(e.get(), "start");
            ASSERT_TRUE(e->on()) << r.cls;
        }
        // Drops the start's own call, so r.calls has to match only what the action sent.
        take();
        switch (r.action) {
        case SwitchOn:
            postSwitch("onOffSwitch_2", kCFBooleanTrue);
            break;
        case SwitchOff:
            postSwitch("onOffSwitch_2", kCFBooleanFalse);
            break;
        case AllOff:
            postEffectChanged(nullptr);
            break;
        case AnotherOn:
            postEffectChanged(dictionaryOf({{"GroupName", CFSTR("dynamicEffects")},
                                            {"EffectName", CFSTR("noiseGate")},
                                            {"Value", kCFBooleanTrue}})
                                  .get());
            break;
        case ByStop:
            performSelector(e.get(), "stop");
            break;
        case BySetOff:
            performSelector(e.get(), "setOff");
            break;
        case ByInitialize:
            performSelector(e.get(), "initialize");
            break;
        }
        // int(r.action) prints the enum's index, for example 5 for ByStop, to tell the failing row
        // apart.
        EXPECT_EQ(take(), r.calls) << r.cls << " action " << int(r.action);
        EXPECT_EQ(e->on(), r.on) << r.cls << " action " << int(r.action);
        if (r.eqOn >= 0) {
            EXPECT_EQ(gEqOn, r.eqOn) << r.cls << " action " << int(r.action);
        }
        // Leaves the engine off and the call list empty before the next row makes its engine.
        e->setOff();
        take();
    }
}

// The knob text reader, through a handler that takes the integer as it is
// (the low cut's frequency) and one that takes the decimal (the
// compressor's attack, half of it at 48 kHz).
TEST_F(EngineTest, TheReaderTakesTheLeadingNumberTheLenientWay) {
    // Only the low cut is made here, and its FrequencyKnob handler stores the integer unchanged in
    // iFrequency. The rows show the rules: an optional sign, digits up to the first non-digit
    // ("2.5 s" gives 2, "12abc 5" gives 12), no leading space (" 4" gives 0), 0 when there is no
    // number, and clamping to INT_MAX or INT_MIN.
    Ref<QnLowcutEngine*> lowcut = make<QnLowcutEngine>("QnLowcutEngine");
    struct Row {
        const char* text;
        int32_t integer;
    } rows[] = {{"-44 dB", -44},
                {"+4 dB", 4},
                {"2.5 s", 2},
                {"abc", 0},
                {"", 0},
                {" 4", 0},
                {"\xE2\x88\x92"
                 "44",
                 0},
                {"99999999999", INT_MAX},
                {"-99999999999", INT_MIN},
                {"80 Hz", 80},
                {"12abc 5", 12}};
    for (const Row& r : rows) {
        // Position 0 for every row, so iFrequency can come only from the text.
        knob("FrequencyKnob", 0, r.text);
        EXPECT_EQ(lowcut->iFrequency, r.integer) << '"' << r.text << '"';
    }
    // With a null text postKnob sets no "Value" key, and the reader gives 0.
    knob("FrequencyKnob", 0, nullptr);
    EXPECT_EQ(lowcut->iFrequency, 0) << "no text";

    // The reader functions are called directly on a hand-made notification with no object. The ':'
    // separator ends the number, so "5:1 ratio" gives 5 as an integer and "5" as a word.
    Ref<NSNotification*> n(new NSNotification(CFSTR("x"), nullptr,
                                              dictionaryOf({{"Value", CFSTR("5:1 ratio")}}).get()));
    EXPECT_EQ(knobInteger(n.get(), ':'), 5);
    EXPECT_EQ(knobWord(n.get(), ':'), "5");
    Ref<NSNotification*> d(
        new NSNotification(CFSTR("x"), nullptr, dictionaryOf({{"Value", CFSTR("2.5 s")}}).get()));
    // knobDecimal keeps the fraction that the integer reader drops.
    EXPECT_FLOAT_EQ(knobDecimal(d.get()), 2.5f);
    Ref<NSNotification*> huge(new NSNotification(
        CFSTR("x"), nullptr,
        dictionaryOf({{"Value", CFSTR("1000000000000000000000000000000000000000000 s")}}).get()));
    // A decimal beyond float range comes back as the largest finite float.
    EXPECT_EQ(knobDecimal(huge.get()), std::numeric_limits<float>::max());
}

// A thousand moves per engine, on and off, each handing the payload over as
// the pane does: every handler gives back exactly the one reference (each
// post checks it; the address sanitizer's leak check sees any kept, and a
// second release would free the payload under the post).
TEST_F(EngineTest, AThousandMovesPerEngineGiveBackEveryPayloadOnce) {
    // Six texts in a cycle, including an empty text and a null one (no "Value" key), which
    // exercise the readers' fallbacks on every engine.
    const char* texts[] = {"-44 dB", "2.5 s", "5:1", "", "99999999999", nullptr};
    for (const auto& [cls, knobs] : engineKnobs()) {
        Ref<QnEffectEngine*> e = make<QnEffectEngine>(cls);
        size_t sends = 0;
        // Moves 0 to 499 run while the engine is off. The start at i == 500 covers the rest.
        for (int i = 0; i < 1000; ++i) {
            if (i == 500) e->start();
            // The knobs are taken in turn, positions run from -5 to 24, and texts repeat every six
            // moves. For example, i = 7 posts position 2 with "2.5 s".
            knob(knobs[size_t(i) % knobs.size()], i % 30 - 5, texts[i % 6]);
            // The count also includes the start's own call, which is taken with move 500.
            sends += take().size();
        }
        EXPECT_GE(sends, 500u) << cls << ": the moves while on were sent";
        // Switched off before the next class's engine is made, so the next engine's counts are its
        // own.
        e->setOff();
    }
}

} // namespace
} // namespace hx::panel::test
