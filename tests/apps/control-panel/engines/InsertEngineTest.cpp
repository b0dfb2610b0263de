// The insert effect engines: compressor, equalizer, noise gate, exciter,
// de-esser and low cut, on a recording controller.
#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "tests/apps/control-panel/engines/EngineFixture.h"
#include "tests/apps/control-panel/engines/EngineKnobs.h"

#include <climits>
#include <cmath>

namespace hx::panel::test {
namespace {

// A fresh mutable dictionary with the CoreFoundation retain callbacks, used as the target of
// savePrefsTo; empty, it also stands for preferences with no entry under "70".
Ref<CFMutableDictionaryRef> emptyStore() {
    return Ref<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// {"70": {key: value, ...}}
Ref<CFDictionaryRef> storedAt70(std::initializer_list<std::pair<const char*, id>> kv) {
    // Wraps the entries under the key "70", the key the engines here save and read their own
    // dictionary under.
    return dictionaryOf({{"70", dictionaryOf(kv).get()}});
}

// Short builders so the tables below can mix real and integer stored values.
Ref<CFNumberRef> real(double v) {
    return numberWithDouble(v);
}
Ref<CFNumberRef> integer(int64_t v) {
    return numberWithInt(v);
}

// ---- Compressor

TEST_F(EngineTest, CompressorKnobPositionsAndTextsGiveTheirCodes) {
    // The times already have codes at creation, before any knob moves.
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    EXPECT_EQ(e->iAttack, 20);
    EXPECT_EQ(e->iRelease, 420);
    // Threshold codes are 64 less the position (0 gives 64, 52 gives 12, -100000 gives 100064);
    // ratio positions go through a table, with 8 giving 11 and negatives 0; gain comes from the
    // text, where "+4 dB" and "4" give one code, text with no number gives the code of "0", and
    // numbers past the ends stop at 0x7FFFFFFF and 1.
    struct Row {
        const char* knobName;
        int32_t position;
        const char* text;
        // A pointer to member, so one table can check whichever code field its knob writes.
        int32_t QnCompressorEngine::*field;
        int32_t code;
    } rows[] = {
        {"ThresholdKnob", 0, "", &QnCompressorEngine::iThreshold, 64},
        {"ThresholdKnob", 52, "", &QnCompressorEngine::iThreshold, 12},
        {"ThresholdKnob", -100000, "", &QnCompressorEngine::iThreshold, 100064},
        {"RatioKnob", 3, "", &QnCompressorEngine::iRatio, 5},
        {"RatioKnob", 7, "", &QnCompressorEngine::iRatio, 11},
        {"RatioKnob", 8, "", &QnCompressorEngine::iRatio, 11},
        {"RatioKnob", 20, "", &QnCompressorEngine::iRatio, 16},
        {"RatioKnob", -4, "", &QnCompressorEngine::iRatio, 0},
        {"GainKnob", 0, "+4 dB", &QnCompressorEngine::iGain, 53180192},
        {"GainKnob", 0, "4", &QnCompressorEngine::iGain, 53180192},
        {"GainKnob", 0, "0", &QnCompressorEngine::iGain, 33554432},
        {"GainKnob", 0, "x", &QnCompressorEngine::iGain, 33554432},
        {"GainKnob", 0, "+20 dB", &QnCompressorEngine::iGain, 335544320},
        {"GainKnob", 0, "-20 dB", &QnCompressorEngine::iGain, 3355444},
        {"GainKnob", 0, "-12 dB", &QnCompressorEngine::iGain, 8428492},
        {"GainKnob", 0, "+12 dB", &QnCompressorEngine::iGain, 133582608},
        {"GainKnob", 0, "60 dB", &QnCompressorEngine::iGain, 0x7FFFFFFF},
        {"GainKnob", 0, "99999999999", &QnCompressorEngine::iGain, 0x7FFFFFFF},
        {"GainKnob", 0, "-99999999999", &QnCompressorEngine::iGain, 1},
    };
    // The rows run in order on one engine; each checks only the field its own knob writes.
    for (const Row& r : rows) {
        knob(r.knobName, r.position, r.text);
        EXPECT_EQ((*e).*(r.field), r.code) << r.knobName << " " << r.position << " " << r.text;
    }
    // The engine was never started, so none of these moves reach the controller.
    EXPECT_TRUE(take().empty()) << "off: stored, nothing sent";
}

TEST_F(EngineTest, CompressorTimesAreCodesAtTheRateAskedAtTheMove) {
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    // Fixed texts under a changing rate: 15 ms and 300 ms give 7 and 150 at 44.1 and 48 kHz, the
    // times themselves at 88.2 and 96 kHz, and the lower pair when the rate is -1.
    struct Row {
        int32_t rate;
        int32_t attack, release;
    } rows[] = {{44100, 7, 150}, {48000, 7, 150}, {88200, 15, 300}, {96000, 15, 300}, {-1, 7, 150}};
    for (const Row& r : rows) {
        // The rate is read at each knob move, not at creation.
        recorder->rate = r.rate;
        knob("AttackKnob", 0, "15 ms");
        knob("ReleaseKnob", 0, "300 ms");
        EXPECT_EQ(e->iAttack, r.attack) << r.rate;
        EXPECT_EQ(e->iRelease, r.release) << r.rate;
    }
    // Turned at 48 kHz and left there: a later rate change keeps the codes.
    // (The last row turned them at no rate: those codes were provisional.)
    recorder->rate = 48000;
    knob("AttackKnob", 0, "15 ms");
    knob("ReleaseKnob", 0, "300 ms");
    recorder->rate = 96000;
    e->start();
    // The send order is threshold, ratio, attack, release, gain; the 7 and 150 made at 48 kHz go
    // out unchanged at 96 kHz.
    EXPECT_EQ(take(), Calls{"compressor 12 5 7 150 53180192"});
}

TEST_F(EngineTest, CompressorSendsOnlyWhileOnAndStartSendsTheFiveCodesOnce) {
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    // A move while off only stores the code: position 7 gives ratio 11.
    knob("RatioKnob", 7);
    EXPECT_TRUE(take().empty());
    e->start();
    // start sends all five codes in one call: the defaults threshold 12, attack 20, release 420
    // and the gain code, with the new ratio.
    EXPECT_EQ(take(), Calls{"compressor 12 11 20 420 53180192"});
    // While on, every move sends all five again; threshold position 0 gives 64.
    knob("ThresholdKnob", 0);
    EXPECT_EQ(take(), Calls{"compressor 64 11 20 420 53180192"});
    e->stop();
    // stop switches the insert effect off rather than sending codes.
    EXPECT_EQ(take(), Calls{"switchEffectOff"});
}

TEST_F(EngineTest, CompressorPreferencesKeepTheCodesAndRejectWhatIsNotANumber) {
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    // Threshold 30 gives 34 and ratio 12 gives 14; the fixture's rate is a known one giving 7 and
    // 150, since provisional times would not be saved and the fresh engine would keep 20 and 420.
    knob("ThresholdKnob", 30);
    knob("RatioKnob", 12);
    knob("AttackKnob", 0, "15 ms");
    knob("ReleaseKnob", 0, "300 ms");
    knob("GainKnob", 0, "-12 dB");
    Ref<CFMutableDictionaryRef> store = emptyStore();
    e->savePrefsTo(store.get());
    // A second engine reads the store, so these values come only from the saved dictionary.
    Ref<QnCompressorEngine*> fresh = make<QnCompressorEngine>("QnCompressorEngine");
    fresh->readPrefsFrom(store.get());
    EXPECT_EQ(fresh->iThreshold, 34);
    EXPECT_EQ(fresh->iRatio, 14);
    EXPECT_EQ(fresh->iAttack, 7);
    EXPECT_EQ(fresh->iRelease, 150);
    EXPECT_EQ(fresh->iGain, 8428492);

    // A dictionary with only the on state leaves every code as it was; a missing key is not a
    // rejected one and logs nothing.
    fresh->readPrefsFrom(storedAt70({{"EngineState", integer(0).get()}}).get());
    EXPECT_EQ(fresh->iRatio, 14) << "only the on state: codes kept";
    // Only numbers; integers must fit 32 bits; a stored fraction is truncated.
    fresh->readPrefsFrom(storedAt70({{"Ratio", CFSTR("3")},
                                     {"Gain", integer(int64_t(INT_MAX) + 1).get()},
                                     {"Threshold", kCFBooleanTrue},
                                     {"Release", real(2.5).get()}})
                             .get());
    // Each rejected value keeps its code, whether a string, an integer past INT_MAX or a boolean,
    // while the real 2.5 is taken, truncated to 2.
    EXPECT_EQ(fresh->iRatio, 14);
    EXPECT_EQ(fresh->iGain, 8428492);
    EXPECT_EQ(fresh->iThreshold, 34);
    EXPECT_EQ(fresh->iRelease, 2);
    const std::string text = log.text();
    // Each rejected key is logged exactly once under the engine's number; the truncated real logs
    // nothing.
    for (const char* key : {"Ratio", "Gain", "Threshold"})
        EXPECT_EQ(countOf(text, std::string("Effect engine 70: the stored \"") + key + "\""), 1u)
            << key << "\n"
            << text;
    EXPECT_EQ(countOf(text, "the stored \"Release\""), 0u);
}

// The pane's knob with its table of texts "<first + step x i><unit>".
void tableKnob(TestPane* pane, const char* name, int first, int step, int count, const char* unit) {
    Ref<CFMutableArrayRef> texts(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    // Built in order, so index i reads first + step * i with the unit: first -32, step 1 gives
    // "-32 dB" at 0 and "0 dB" at 32.
    for (int i = 0; i < count; ++i)
        CFArrayAppendValue(texts.get(),
                           stringWithUTF8(std::to_string(first + step * i) + unit).get());
    Ref<NSControl*> k(objectAs<NSControl>(alloc(classNamed("QnSmallEffectKnob"))));
    // ASSERT_NE returns from this helper only; the calling test goes on without this knob
    // installed.
    ASSERT_NE(k.get(), nullptr);
    k->initWithFrame(NSMakeRect(0, 0, 20, 20));
    performSelector(k.get(), "setValues:", static_cast<id>(texts.get()));
    // Replaces any control of that name on the pane, so engines made afterwards see this table.
    pane->controls[name] = k;
}

// A stored code the pane's own knob cannot give counts as missing: one line,
// the field unchanged; the code at creation is always taken.
TEST_F(EngineTest, CompressorStoredCodesOutsideTheKnobsTablesCountAsMissing) {
    // Threshold texts -32..0 dB, attack 1..100 ms, release 10..1000 ms, gain 0..24 dB; the ratio
    // knob is not replaced here.
    tableKnob(pane.get(), "ThresholdKnob", -32, 1, 33, " dB");
    tableKnob(pane.get(), "AttackKnob", 1, 1, 100, " ms");
    tableKnob(pane.get(), "ReleaseKnob", 10, 10, 100, " ms");
    tableKnob(pane.get(), "GainKnob", 0, 1, 25, " dB");
    // Each row stores one key; the accepted bands are threshold 32..64 (64 less the positions
    // 0..32), ratio 16 but not 2 or 99, attack 0..100, release 5..1000, and gain from the code of
    // "0" to compressorGainCode(24), plus the creation code 53180192.
    struct Row {
        const char* key;
        int64_t stored;
        bool taken;
    } rows[] = {
        {"Threshold", 32, true},       {"Threshold", 64, true},
        {"Threshold", 31, false},      {"Threshold", 65, false},
        {"Threshold", INT_MAX, false}, {"Ratio", 16, true},
        {"Ratio", 2, false},           {"Ratio", 99, false},
        {"Attack", 0, true},           {"Attack", 100, true},
        {"Attack", 101, false},        {"Attack", -1, false},
        {"Release", 5, true},          {"Release", 1000, true},
        {"Release", 4, false},         {"Release", 1001, false},
        {"Gain", 33554432, true},      {"Gain", compressorGainCode(24), true},
        {"Gain", -1, false},           {"Gain", compressorGainCode(25), false},
        {"Gain", 53180192, true},
    };
    for (const Row& r : rows) {
        // A new engine per row, so no row leaves state for the next.
        Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
        const int32_t before[] = {e->iThreshold, e->iRatio, e->iAttack, e->iRelease, e->iGain};
        // Cleared per row, so the count below sees only this row's line.
        log.clear();
        e->readPrefsFrom(storedAt70({{r.key, integer(r.stored).get()}}).get());
        const int32_t after[] = {e->iThreshold, e->iRatio, e->iAttack, e->iRelease, e->iGain};
        int changed = 0;
        for (int i = 0; i < 5; ++i)
            changed += before[i] != after[i];
        const std::string line = std::string("the stored \"") + r.key + "\" is not taken";
        EXPECT_EQ(countOf(log.text(), line), r.taken ? 0u : 1u) << r.key << " " << r.stored;
        // A taken value changes at most its own field (none if it equals the default); a rejected
        // one changes nothing.
        EXPECT_LE(changed, r.taken ? 1 : 0) << r.key << " " << r.stored;
    }
    // The codes at creation, out of any table, are taken.
    tableKnob(pane.get(), "ReleaseKnob", 10, 10, 10, " ms");
    Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
    log.clear();
    e->readPrefsFrom(storedAt70({{"Release", integer(420).get()}}).get());
    EXPECT_EQ(e->iRelease, 420);
    EXPECT_EQ(countOf(log.text(), "is not taken"), 0u);
}

TEST_F(EngineTest, NoiseGateStoredCodesOutsideTheKnobsTablesCountAsMissing) {
    // Noise gate codes are the texts' numbers, threshold negated, so these tables accept threshold
    // 0..60, suppression 1..20, attack 1..100 and release 10..1000.
    tableKnob(pane.get(), "ThresholdKnob", -60, 1, 61, " dB");
    tableKnob(pane.get(), "SuppressionKnob", 1, 1, 20, ":1");
    tableKnob(pane.get(), "AttackKnob", 1, 1, 100, " ms");
    tableKnob(pane.get(), "ReleaseKnob", 10, 10, 100, " ms");
    struct Row {
        const char* key;
        int64_t stored;
        int32_t QnNoiseGateEngine::*field;
        bool taken;
    } rows[] = {
        {"Threshold", 0, &QnNoiseGateEngine::iThreshold, true},
        {"Threshold", 60, &QnNoiseGateEngine::iThreshold, true},
        {"Threshold", -1, &QnNoiseGateEngine::iThreshold, false},
        {"Threshold", 61, &QnNoiseGateEngine::iThreshold, false},
        {"Suppression", 20, &QnNoiseGateEngine::iSuppression, true},
        {"Suppression", 500, &QnNoiseGateEngine::iSuppression, false},
        {"Suppression", 0, &QnNoiseGateEngine::iSuppression, false},
        {"Attack", 1, &QnNoiseGateEngine::iAttack, true},
        {"Attack", 0, &QnNoiseGateEngine::iAttack, false},
        {"Release", 1000, &QnNoiseGateEngine::iRelease, true},
        {"Release", 1010, &QnNoiseGateEngine::iRelease, false},
    };
    for (const Row& r : rows) {
        Ref<QnNoiseGateEngine*> e = make<QnNoiseGateEngine>("QnNoiseGateEngine");
        const int32_t before = (*e).*(r.field);
        log.clear();
        e->readPrefsFrom(storedAt70({{r.key, integer(r.stored).get()}}).get());
        // A taken value is the stored integer itself; a rejected one leaves the creation code.
        EXPECT_EQ((*e).*(r.field), r.taken ? int32_t(r.stored) : before) << r.key << r.stored;
        EXPECT_EQ(countOf(log.text(), "is not taken"), r.taken ? 0u : 1u) << r.key << r.stored;
    }
}

// Times turned before the rate is known (the knobs' defaults at load) are
// made again at the next send or save at a known rate; codes made at a
// known rate, or read from the preferences, stay.
TEST_F(EngineTest, CompressorTimesMadeBeforeTheRateIsKnownAreRemadeWhenItIs) {
    // Both 0 and -1 count as an unknown rate.
    for (const int32_t unknown : {0, -1}) {
        Ref<QnCompressorEngine*> e = make<QnCompressorEngine>("QnCompressorEngine");
        recorder->rate = unknown;
        knob("AttackKnob", 10, "11 ms");
        knob("ReleaseKnob", 9, "100 ms");
        // Provisional codes: 11 ms and 100 ms give the lower-rate codes 5 and 50.
        EXPECT_EQ(e->iAttack, 5);
        EXPECT_EQ(e->iRelease, 50);
        recorder->rate = 96000;
        // Clears the call list so only the start below is checked.
        take();
        e->start();
        // The start at 96 kHz remakes the provisional times from the texts, giving 11 and 100.
        EXPECT_EQ(take(), Calls{"compressor 12 5 11 100 53180192"}) << unknown;
        recorder->rate = 48000; // a known rate: the codes now stay
        e->stop();
        e->start();
        // The same 11 and 100 go out at 48 kHz, where freshly made codes would be 5 and 50.
        EXPECT_EQ(take(), (Calls{"switchEffectOff", "compressor 12 5 11 100 53180192"}));
        e.reset(); // one engine on the pane's knobs at a time

        // A save at a known rate remakes the provisional attack, 11 at 88.2 kHz, before storing
        // it.
        Ref<QnCompressorEngine*> saved = make<QnCompressorEngine>("QnCompressorEngine");
        recorder->rate = unknown;
        knob("AttackKnob", 10, "11 ms");
        recorder->rate = 88200;
        Ref<CFMutableDictionaryRef> store = emptyStore();
        saved->savePrefsTo(store.get());
        CFDictionaryRef d =
            static_cast<CFDictionaryRef>(CFDictionaryGetValue(store.get(), CFSTR("70")));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(intValue(CFDictionaryGetValue(d, CFSTR("Attack"))), 11) << unknown;
        saved.reset();

        // Saved while the rate is still unknown (a first start without a
        // unit): the provisional times are not stored, so the next start
        // makes them again at its unit's rate.
        Ref<QnCompressorEngine*> early = make<QnCompressorEngine>("QnCompressorEngine");
        recorder->rate = unknown;
        knob("AttackKnob", 10, "11 ms");
        knob("ReleaseKnob", 9, "100 ms");
        Ref<CFMutableDictionaryRef> firstStart = emptyStore();
        early->savePrefsTo(firstStart.get());
        early.reset();
        CFDictionaryRef kept =
            static_cast<CFDictionaryRef>(CFDictionaryGetValue(firstStart.get(), CFSTR("70")));
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(CFDictionaryGetValue(kept, CFSTR("Attack")), nullptr) << unknown;
        EXPECT_EQ(CFDictionaryGetValue(kept, CFSTR("Release")), nullptr) << unknown;
        // The codes not tied to the rate are stored as usual.
        EXPECT_NE(CFDictionaryGetValue(kept, CFSTR("Threshold")), nullptr) << unknown;
        Ref<QnCompressorEngine*> next = make<QnCompressorEngine>("QnCompressorEngine");
        // The rate is still unknown from the block above, so these moves make provisional times
        // again.
        knob("AttackKnob", 10, "11 ms");
        knob("ReleaseKnob", 9, "100 ms");
        // No stored times, so the provisional ones stay and the start at 96 kHz remakes them.
        next->readPrefsFrom(firstStart.get());
        recorder->rate = 96000;
        take();
        next->start();
        EXPECT_EQ(take(), Calls{"compressor 12 5 11 100 53180192"}) << unknown;
        next.reset();

        // Read from the preferences: kept whatever the rate.
        Ref<QnCompressorEngine*> restored = make<QnCompressorEngine>("QnCompressorEngine");
        recorder->rate = unknown;
        knob("AttackKnob", 10, "11 ms");
        // A stored attack replaces the provisional one and is not remade: 5 stays at 96 kHz.
        restored->readPrefsFrom(storedAt70({{"Attack", integer(5).get()}}).get());
        recorder->rate = 96000;
        take();
        restored->start();
        EXPECT_EQ(restored->iAttack, 5) << unknown;
        take();
    }
}

// ---- Equalizer

// Records the graph notices: their object, in order.
class GraphWatcher : public NSObject {
    HX_OBJECT(GraphWatcher, NSObject)
public:
    // Each notice's object is kept in arrival order, so a test can check both how many were posted
    // and by whom.
    void update(id n) { objects.push_back(objectAs<NSNotification>(n)->object()); }
    std::vector<id> objects;
};

class EqualizerTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The equalizer values are globals shared by every engine, so each test starts from their
        // reset values.
        resetEqState();
        // With a nullptr object the watcher hears the notice from any sender.
        graph.reset(objectAs<GraphWatcher>(allocInit("GraphWatcher")));
        NSNotificationCenter::defaultCenter().addObserver(
            graph.get(), "update:", CFSTR("UpdateEqualizerGraph"), nullptr);
    }
    // Declared before graph, so the class is registered before SetUp makes its instance and is
    // torn down only after graph is released.
    ScopedClass watcherClass{ClassDef<GraphWatcher>("GraphWatcher", "NSObject")
                                 .method("update:", &GraphWatcher::update)};
    Ref<GraphWatcher*> graph;
};

TEST_F(EqualizerTest, KnobPositionsGoIntoTheSharedStateClampedIntoTheirTables) {
    Ref<QnEqualizerEngine*> e = make<QnEqualizerEngine>("QnEqualizerEngine");
    EXPECT_EQ(gEqHFreq, 45) << "creation changes nothing";
    // High frequency is 32 plus the position, clamped to 32..63; gains clamp to 0..24, low and mid
    // frequency to at most 63, Q to 0..6, and INT_MIN lands at 0.
    struct Row {
        const char* knobName;
        int32_t position;
        int32_t* value;
        int32_t expected;
    } rows[] = {
        {"HiFreqKnob", 0, &gEqHFreq, 32},   {"HiFreqKnob", 13, &gEqHFreq, 45},
        {"HiFreqKnob", 31, &gEqHFreq, 63},  {"HiFreqKnob", 40, &gEqHFreq, 63},
        {"HiFreqKnob", -2, &gEqHFreq, 32},  {"LowGainKnob", 0, &gEqLGain, 0},
        {"LowGainKnob", 24, &gEqLGain, 24}, {"LowGainKnob", 27, &gEqLGain, 24},
        {"MidGainKnob", -1, &gEqMGain, 0},  {"HiGainKnob", 99, &gEqHGain, 24},
        {"LowFreqKnob", 63, &gEqLFreq, 63}, {"LowFreqKnob", 64, &gEqLFreq, 63},
        {"MidFreqKnob", 70, &gEqMFreq, 63}, {"MidFreqQKnob", 6, &gEqMQ, 6},
        {"MidFreqQKnob", 7, &gEqMQ, 6},     {"MidFreqQKnob", INT_MIN, &gEqMQ, 0},
    };
    for (const Row& r : rows) {
        graph->objects.clear();
        knob(r.knobName, r.position);
        EXPECT_EQ(*r.value, r.expected) << r.knobName << " " << r.position;
        // Every move posts exactly one graph notice, with the engine as its object, even while
        // off.
        EXPECT_EQ(graph->objects, std::vector<id>{e.get()}) << "one graph notice, the engine's";
    }
    EXPECT_TRUE(take().empty()) << "off: nothing sent";
    e->start();
    // While on, start and each move send one setEqualizer.
    EXPECT_EQ(take(), Calls{"setEqualizer"});
    knob("MidGainKnob", 20);
    EXPECT_EQ(take(), Calls{"setEqualizer"});
}

TEST_F(EqualizerTest, OnAndOffFollowTheEngineWithoutCallingTheControllerWhenOff) {
    Ref<QnEqualizerEngine*> e = make<QnEqualizerEngine>("QnEqualizerEngine");
    e->stop();
    EXPECT_EQ(gEqOn, 0) << "stop while off, from the start value 1";
    EXPECT_TRUE(take().empty());
    e->start();
    EXPECT_EQ(gEqOn, 1);
    EXPECT_EQ(take(), Calls{"setEqualizer"});
    e->stop();
    EXPECT_EQ(gEqOn, 0);
    EXPECT_EQ(take(), Calls{"switchEffectOff"});
    e->start();
    take();
    // setOff clears the on state and gEqOn with no controller call, unlike stop.
    e->setOff();
    EXPECT_EQ(gEqOn, 0);
    EXPECT_FALSE(e->on());
    EXPECT_TRUE(take().empty());
}

TEST_F(EqualizerTest, PreferencesRoundTripAndDamagedValuesAreRejected) {
    Ref<QnEqualizerEngine*> e = make<QnEqualizerEngine>("QnEqualizerEngine");
    knob("LowGainKnob", 3);
    knob("MidFreqKnob", 40);
    knob("MidFreqQKnob", 5);
    e->start();
    Ref<CFMutableDictionaryRef> store = emptyStore();
    e->savePrefsTo(store.get());
    auto saved = static_cast<CFDictionaryRef>(CFDictionaryGetValue(store.get(), CFSTR("70")));
    ASSERT_NE(saved, nullptr);
    // Values are stored as floating-point numbers, here the default high frequency 45.
    EXPECT_TRUE(CFNumberIsFloatType(
        static_cast<CFNumberRef>(CFDictionaryGetValue(saved, CFSTR("EqHFreq")))));
    EXPECT_EQ(intValue(CFDictionaryGetValue(saved, CFSTR("EqHFreq"))), 45);

    // Overwritten so the read must put back each value it restores; 40 also differs from the saved
    // 45.
    gEqLGain = gEqMFreq = gEqMQ = 0;
    gEqHFreq = 40;
    Ref<QnEqualizerEngine*> fresh = make<QnEqualizerEngine>("QnEqualizerEngine");
    take();
    graph->objects.clear();
    // The stored on state starts the fresh engine, which sends one setEqualizer; the graph notice
    // has the controller as its object, not the engine.
    fresh->readPrefsFrom(store.get());
    EXPECT_EQ(gEqLGain, 3);
    EXPECT_EQ(gEqMFreq, 40);
    EXPECT_EQ(gEqMQ, 5);
    EXPECT_EQ(gEqHFreq, 45);
    EXPECT_EQ(take(), Calls{"setEqualizer"});
    EXPECT_EQ(graph->objects, std::vector<id>{recorder.get()}) << "the controller as object";

    // "EqOn" 0 with "EngineState" 1: started, gEqOn 1.
    fresh->setOff();
    fresh->readPrefsFrom(
        storedAt70({{"EqOn", real(0).get()}, {"EngineState", integer(1).get()}}).get());
    EXPECT_TRUE(fresh->on());
    EXPECT_EQ(gEqOn, 1);

    // No dictionary: still the graph notice.
    graph->objects.clear();
    fresh->readPrefsFrom(emptyStore().get());
    EXPECT_EQ(graph->objects, std::vector<id>{recorder.get()});

    // Each value is rejected and leaves its global: 27 is past the gain table, 5 below 32..63, NaN
    // and infinity are not finite, and a string is not a number.
    fresh->readPrefsFrom(storedAt70({{"EqLGain", real(27.0).get()},
                                     {"EqHFreq", real(5).get()},
                                     {"EqMGain", real(std::nan("")).get()},
                                     {"EqMQ", CFSTR("2")},
                                     {"EqLFreq", real(INFINITY).get()}})
                             .get());
    EXPECT_EQ(gEqLGain, 3);
    EXPECT_EQ(gEqHFreq, 45);
    EXPECT_EQ(gEqMGain, 12);
    EXPECT_EQ(gEqMQ, 5);
    EXPECT_EQ(gEqLFreq, 5);
    // Each rejected key logs its own line.
    for (const char* key : {"EqLGain", "EqHFreq", "EqMGain", "EqMQ", "EqLFreq"})
        EXPECT_NE(log.text().find(std::string("Effect engine 70: the stored \"") + key + "\""),
                  std::string::npos)
            << key;
}

// ---- Noise gate

TEST_F(EngineTest, NoiseGateTakesItsCodesFromTheTexts) {
    Ref<QnNoiseGateEngine*> e = make<QnNoiseGateEngine>("QnNoiseGateEngine");
    // Position 99 is ignored; the threshold is the text's number negated, with huge numbers ending
    // at INT_MAX and -INT_MAX; suppression and times are the number as written, a space before
    // ":1" allowed.
    struct Row {
        const char* knobName;
        const char* text;
        int32_t QnNoiseGateEngine::*field;
        int32_t code;
    } rows[] = {
        {"ThresholdKnob", "-44 dB", &QnNoiseGateEngine::iThreshold, 44},
        {"ThresholdKnob", "0 dB", &QnNoiseGateEngine::iThreshold, 0},
        {"ThresholdKnob", "-99999999999 dB", &QnNoiseGateEngine::iThreshold, INT_MAX},
        {"ThresholdKnob", "99999999999", &QnNoiseGateEngine::iThreshold, -INT_MAX},
        {"SuppressionKnob", "5:1", &QnNoiseGateEngine::iSuppression, 5},
        {"SuppressionKnob", "12 :1", &QnNoiseGateEngine::iSuppression, 12},
        {"AttackKnob", "30 ms", &QnNoiseGateEngine::iAttack, 30},
        {"ReleaseKnob", "250 ms", &QnNoiseGateEngine::iRelease, 250},
    };
    for (const Row& r : rows) {
        knob(r.knobName, 99, r.text);
        EXPECT_EQ((*e).*(r.field), r.code) << r.knobName << " " << r.text;
    }
    EXPECT_TRUE(take().empty());
}

TEST_F(EngineTest, NoiseGateSendsThresholdAttackReleaseThenSuppression) {
    Ref<QnNoiseGateEngine*> e = make<QnNoiseGateEngine>("QnNoiseGateEngine");
    e->start();
    // Default codes in send order: threshold 44, attack 50, release 100, suppression 5.
    EXPECT_EQ(take(), Calls{"noiseGate 44 50 100 5"});
    knob("SuppressionKnob", 0, "8:1");
    EXPECT_EQ(take(), Calls{"noiseGate 44 50 100 8"});
    Ref<CFMutableDictionaryRef> store = emptyStore();
    e->savePrefsTo(store.get());
    Ref<QnNoiseGateEngine*> fresh = make<QnNoiseGateEngine>("QnNoiseGateEngine");
    take();
    // Reading a store saved while on starts the fresh engine, which sends the saved codes once.
    fresh->readPrefsFrom(store.get());
    EXPECT_EQ(take(), Calls{"noiseGate 44 50 100 8"});
}

// ---- Exciter and de-esser

TEST_F(EngineTest, ExciterAndDeEsserSendTheirTwoPositions) {
    struct Row {
        const char* cls;
        const char* call;
    } rows[] = {{"QnExciterEngine", "exciter"}, {"QnDeEsserEngine", "deEsser"}};
    for (const Row& r : rows) {
        // Both classes share the frequency-and-depth engine, so one loop checks both under their
        // own call names.
        Ref<QnFrequencyDepthEngine*> e = make<QnFrequencyDepthEngine>(r.cls);
        const int32_t frequency = e->iFrequency, depth = e->iDepth;
        e->start();
        EXPECT_EQ(take(), Calls{std::string(r.call) + " " + std::to_string(frequency) + " " +
                                std::to_string(depth)});
        // The values are the knob positions, not the texts: an empty text still gives frequency 3.
        knob("DepthKnob", 40, "40 %");
        EXPECT_EQ(take(), Calls{std::string(r.call) + " " + std::to_string(frequency) + " 40"});
        knob("FrequencyKnob", 3, "");
        EXPECT_EQ(take(), Calls{std::string(r.call) + " 3 40"});
        // Damaged positions are clamped into the controller's tables.
        knob("FrequencyKnob", 21, "");
        knob("DepthKnob", -5, "");
        // Frequency clamps to at most 20 and depth to 0..100, each move sending both values.
        EXPECT_EQ(take(), (Calls{std::string(r.call) + " 20 40", std::string(r.call) + " 20 0"}));
        knob("DepthKnob", 101, "");
        knob("FrequencyKnob", 3, "");
        EXPECT_EQ(take(), (Calls{std::string(r.call) + " 20 100", std::string(r.call) + " 3 100"}));
        knob("DepthKnob", 40, "");
        take();

        Ref<QnFrequencyDepthEngine*> fresh = make<QnFrequencyDepthEngine>(r.cls);
        // A missing key keeps its code; a stored frequency in range is taken.
        fresh->readPrefsFrom(storedAt70({{"Frequency", integer(7).get()}}).get());
        EXPECT_EQ(fresh->iFrequency, 7);
        EXPECT_EQ(fresh->iDepth, depth) << "no \"Depth\": kept";
        // Both values are out of range and both are rejected.
        fresh->readPrefsFrom(
            storedAt70({{"Depth", integer(101).get()}, {"Frequency", integer(21).get()}}).get());
        EXPECT_EQ(fresh->iDepth, depth);
        EXPECT_EQ(fresh->iFrequency, 7);
        // Round trip from the first engine, which ended at frequency 3 and depth 40.
        Ref<CFMutableDictionaryRef> store = emptyStore();
        e->savePrefsTo(store.get());
        fresh->readPrefsFrom(store.get());
        EXPECT_EQ(fresh->iFrequency, 3);
        EXPECT_EQ(fresh->iDepth, 40);
        take();
    }
    Ref<QnExciterEngine*> exciter = make<QnExciterEngine>("QnExciterEngine");
    Ref<QnDeEsserEngine*> deEsser = make<QnDeEsserEngine>("QnDeEsserEngine");
    take();
    exciter->start();
    deEsser->start();
    // The defaults differ per class: exciter 10 and 74, de-esser 2 and 24.
    EXPECT_EQ(take(), (Calls{"exciter 10 74", "deEsser 2 24"}));
    EXPECT_NE(log.text().find("Effect engine 70: the stored \"Depth\""), std::string::npos);
}

// ---- Low cut

TEST_F(EngineTest, LowcutSendsItsFrequencyWithTheEffectNumber) {
    Ref<QnLowcutEngine*> e = make<QnLowcutEngine>("QnLowcutEngine");
    // The effect number is sent after the frequency and decides what stop does below.
    e->setEffectEnum(6);
    e->start();
    EXPECT_EQ(take(), Calls{"lowcut 0 6"}) << "new: frequency 0";
    // The frequency comes from the text in Hz, not the position.
    knob("FrequencyKnob", 1, "80 Hz");
    EXPECT_EQ(take(), Calls{"lowcut 80 6"});

    // Off: kept, not sent; the next start sends it.
    e->setOff();
    knob("FrequencyKnob", 2, "120 Hz");
    EXPECT_EQ(e->iFrequency, 120);
    EXPECT_TRUE(take().empty());
    e->start();
    EXPECT_EQ(take(), Calls{"lowcut 120 6"});

    // stop with an effect number re-sends and stays on; with 0 it switches off.
    e->setEffectEnum(7);
    e->stop();
    EXPECT_TRUE(e->on());
    EXPECT_EQ(take(), Calls{"lowcut 120 7"});
    e->setEffectEnum(0);
    e->stop();
    EXPECT_FALSE(e->on());
    EXPECT_EQ(take(), Calls{"switchEffectOff"});
}

TEST_F(EngineTest, LowcutPreferencesKeepTheComboNumberAndRejectOthers) {
    Ref<QnLowcutEngine*> e = make<QnLowcutEngine>("QnLowcutEngine");
    knob("FrequencyKnob", 1, "80 Hz");
    // savePrefsTo stores this effect number under "ComboEnum".
    e->setEffectEnum(8);
    Ref<CFMutableDictionaryRef> store = emptyStore();
    e->savePrefsTo(store.get());
    Ref<QnLowcutEngine*> fresh = make<QnLowcutEngine>("QnLowcutEngine");
    fresh->readPrefsFrom(store.get());
    EXPECT_EQ(fresh->effectEnum(), 8);
    EXPECT_EQ(fresh->iFrequency, 80);
    // Each of these is rejected and leaves the 8 read before.
    for (int64_t bad : {5, 1, -1, 9})
        fresh->readPrefsFrom(storedAt70({{"ComboEnum", integer(bad).get()}}).get());
    EXPECT_EQ(fresh->effectEnum(), 8);
    EXPECT_NE(log.text().find("Effect engine 70: the stored \"ComboEnum\""), std::string::npos);
}

} // namespace
} // namespace hx::panel::test
