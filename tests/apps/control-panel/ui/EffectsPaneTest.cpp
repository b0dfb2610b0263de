// The effects pane, its tab views and effect panes, built from a
// description by the interface loader with the real effect engines, against
// a controller that records effect reports and encoder calls.

#include "tests/apps/control-panel/engines/EngineFixture.h"
#include "tests/apps/control-panel/ui/UiFixture.h"

#include "apps/control-panel/ui/PanelSupport.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnToggleButton.h"

#include "platform/appkit/NSNotificationCenter.h"

#include <sstream>

namespace uitest {
namespace {

using hx::panel::test::EncoderRecorder;

// The controller: the engines' encoders plus the effect reports.
struct PaneController : EncoderRecorder {
    // One string per effectChanged call, in the form "Value EffectName EffectEnum GroupName". For
    // example, "1 noiseSuppressor 2 dynamicEffects", where the boolean value reads as 1.
    std::vector<std::string> reports;
    // Returned by currentEffectChannel. The limiter test sets it before each click; the default is
    // -1.
    std::int32_t effectChannel = -1;
    void effectChanged(CFMutableDictionaryRef d) {
        std::ostringstream s;
        s << intValue(CFDictionaryGetValue(d, CFSTR("Value"))) << " "
          << utf8String(CFDictionaryGetValue(d, CFSTR("EffectName"))) << " "
          << intValue(CFDictionaryGetValue(d, CFSTR("EffectEnum"))) << " "
          << utf8String(CFDictionaryGetValue(d, CFSTR("GroupName")));
        reports.push_back(s.str());
    }
    std::int32_t currentEffectChannel() { return effectChannel; }
};

// type selects the layout: 0 is a composite with Content and a frame, 1 is a 24-point control, 2
// is an engine with no Size. extra is written unchanged, before any Content; the knobs use it for
// their Range table.
struct Entry {
    int type;
    std::string cls, name;
    int tag;
    std::string action; // Target 1 when set
    std::string content;
    std::string extra;
};

// Composites take the frame given (or 400 x 160 at y 30: an effect pane
// below its tab view's buttons); controls are 24 points square at (x, 4).
std::string entry(const Entry& e, int x = 0, NSRect frame = NSMakeRect(0, 30, 400, 160)) {
    std::ostringstream s;
    s << "<dict><key>Type</key><integer>" << e.type << "</integer><key>Class</key><string>" << e.cls
      << "</string><key>Name</key><string>" << e.name << "</string><key>Tag</key><integer>" << e.tag
      << "</integer>";
    // Only composites use the frame argument. A control takes x instead; for example, the knob at
    // local tag 2 sits at (60, 4).
    const NSRect f = e.type == 0 ? frame : NSMakeRect(x, 4, 24, 24);
    if (e.type != 2)
        s << "<key>Size</key><dict><key>x</key><real>" << f.origin.x << "</real><key>y</key><real>"
          << f.origin.y << "</real><key>width</key><real>" << f.size.width
          << "</real><key>height</key><real>" << f.size.height << "</real></dict>";
    if (!e.action.empty())
        s << "<key>Target</key><integer>1</integer><key>Action</key><string>" << e.action
          << "</string>";
    s << e.extra;
    if (e.type == 0) s << "<key>Content</key><array>" << e.content << "</array>";
    s << "</dict>";
    return s.str();
}

// Min is 0 and Max is the entry count minus one, so the positions index the texts. The five levels
// give Max 4, and position 3 reads "-10 dB".
std::string table(std::initializer_list<const char*> texts) {
    std::string s = "<key>Range</key><dict><key>Values</key><array>";
    for (const char* t : texts)
        s += std::string("<string>") + t + "</string>";
    s += "</array><key>Min</key><real>0</real><key>Max</key><real>" +
         std::to_string(texts.size() - 1) + "</real></dict>";
    return s;
}

// The readout field takes the knob's name plus "Value" and the knob's tag plus 10, at the same x.
// For example, ThresholdKnob at 2 and ThresholdKnobValue at 12.
std::string knob(const std::string& name, int tag, const std::string& values) {
    return entry({1, "QnSmallEffectKnob", name, tag, "doKnob:", "", values}, 30 * tag) +
           entry({1, "QnEditableField", name + "Value", tag + 10, "doField:", "", ""}, 30 * tag);
}

// Both controls carry the effect number as their tag and share the doOnOff: action, so a click on
// either reports the same effect.
std::string onOff(int effect) {
    return entry({1, "QnOnOffButton", "onOffSwitch", effect, "doOnOff:", "", ""}, 300) +
           entry({1, "QnToggleButton", "onOffButton", effect, "doOnOff:", "", ""}, 330);
}

// Each tab button's tag is 10 plus its pane's local tag: reverbTab and compressorTab show pane 0,
// noiseSuppressorTab pane 4 and lowcutTab pane 5. The tags the tests expect fit parent × 32 +
// local. For example, sendEffects is 1×32+2 = 34, the reverb pane 34×32 = 1088, and the gate
// 35×32+4 = 1124.
std::string effectsDescription() {
    const std::string levels = table({"-40 dB", "-30 dB", "-20 dB", "-10 dB", "0 dB"});
    std::string types;
    for (int t = 0; t < 5; ++t)
        types += entry(
            {1, "QnToggleButton", "type" + std::to_string(t), t, "doSelectType:", "", ""}, 30 * t);
    const std::string reverb =
        knob("PreDelayKnob", 2, table({"0 ms", "1 ms", "2 ms", "3 ms"})) +
        knob("ReverbTimeKnob", 3, table({"0.1 s", "0.2 s", "0.3 s", "0.4 s"})) +
        entry({1, "QnTypeDial", "TypeDial", 4, "doDial:", "",
               table({"Room", "Studio", "Club", "Hall", "Cathedral"})}) +
        entry({0, "QnTypeDisplay", "TypeDisplay", 5, "", types, ""}, 0,
              NSMakeRect(0, 40, 160, 30)) +
        onOff(1) + entry({2, "QnReverbEngine", "engine", 31, "", "", ""});
    const std::string compressor = knob("ThresholdKnob", 2, levels) +
                                   knob("RatioKnob", 3, table({"1:1", "2:1", "4:1"})) + onOff(1) +
                                   entry({2, "QnCompressorEngine", "engine", 31, "", "", ""});
    const std::string gate = knob("ThresholdKnob", 2, levels) + onOff(2) +
                             entry({2, "QnNoiseGateEngine", "engine", 31, "", "", ""});
    // The low cut and limiter buttons carry 6 and 7. The pane's combined answer 8 stands for both.
    const std::string lowLim =
        knob("FrequencyKnob", 2, table({"40 Hz", "80 Hz", "120 Hz"})) +
        entry({1, "QnToggleButton", "onOffButtonLowCut", 6, "doLowCutOnOff:", "", ""}, 300) +
        entry({1, "QnToggleButton", "onOffButtonLimiter", 7, "doLimiterOnOff:", "", ""}, 330) +
        entry({2, "QnLowcutEngine", "engine", 31, "", "", ""});
    const std::string send =
        entry({0, "QnPaneView", "reverb", 0, "", reverb, ""}) +
        entry({1, "QnToggleButton", "reverbTab", 10, "switchPaneButton:", "", ""});
    const std::string dynamics =
        entry({0, "QnPaneView", "compressor", 0, "", compressor, ""}) +
        entry({0, "QnPaneView", "noiseSuppressor", 4, "", gate, ""}) +
        entry({0, "QnLowLimPaneView", "lowcut", 5, "", lowLim, ""}) +
        entry({1, "QnToggleButton", "compressorTab", 10, "switchPaneButton:", "", ""}, 0) +
        entry({1, "QnToggleButton", "noiseSuppressorTab", 14, "switchPaneButton:", "", ""}, 30) +
        entry({1, "QnToggleButton", "lowcutTab", 15, "switchPaneButton:", "", ""}, 60);
    // Loaded at container tag 0: the effects pane has tag 1, the insert
    // tab view 35 and its pane at local tag 4 the tag 1124.
    return entry(
        {0, "QnHX5100EffectsPane", "effects", 1, "",
         entry({0, "QnTabView", "sendEffects", 2, "", send, ""}, 0, NSMakeRect(0, 0, 400, 195)) +
             entry({0, "QnTabView", "dynamicEffects", 3, "", dynamics, ""}, 0,
                   NSMakeRect(0, 200, 400, 195)),
         ""},
        0, NSMakeRect(0, 0, 440, 400));
}

// Records what each notification of a name carried, holding its own
// reference to the payload for the check after the post.
struct PayloadWatch : NSObject {
    // The notification name, then the Value text, such as "ThresholdKnob_1124 -10 dB".
    std::vector<std::string> seen;
    std::vector<Ref<CFDictionaryRef>> payloads;
    void observe(id notification) {
        auto* n = objectAs<NSNotification>(notification);
        CFDictionaryRef info = n->userInfo();
        seen.push_back(utf8String(n->name()) + " " +
                       utf8String(CFDictionaryGetValue(info, CFSTR("Value"))));
        // Gives the watch a reference of its own. The tests then expect a count of exactly 1, so
        // every other holder must have let go by the time the post returns.
        CFRetain(info);
        payloads.emplace_back(info);
    }
};

class EffectsPaneTest : public UiFixture {
protected:
    // recorderClass is declared, and so registered, before the controller class, which names
    // EncoderRecorder as its superclass. The container tag 0 and the delegate are set before load,
    // because the loaded tags and targets depend on them.
    EffectsPaneTest()
        : recorderClass(hx::panel::test::encoderRecorderClass()),
          paneControllerClass(
              ClassDef<PaneController>("EffectsPaneTestController", "EncoderRecorder")
                  .method("effectChanged:", &PaneController::effectChanged)
                  .method("currentEffectChannel", &PaneController::currentEffectChannel)) {
        recorder.reset(static_cast<PaneController*>(allocInit("EffectsPaneTestController")));
        loader->setTag(0);
        loader->setDelegate(recorder.get());
        load(description(effectsDescription()));
        effects = objectAs<QnHX5100EffectsPane>(loader->objectNamed(CFSTR("effects")));
        if (effects) window->contentView()->addSubview(effects);
        pass();
    }

    QnPaneView* pane(QnTabView* tab, const char* name) {
        return objectAs<QnPaneView>(tab->objectWithNameText(stringWithCString(name).get()));
    }
    template <class T = NSControl> T* in(QnPopulatedImageView* v, const char* name) {
        return objectAs<T>(v->objectWithNameText(stringWithCString(name).get()));
    }
    // Each pane's engine is found by its name "engine"; its local tag is 31 in every pane.
    id engineOf(QnPaneView* p) { return p->objectWithNameText(CFSTR("engine")); }
    bool engineOn(QnPaneView* p) { return performSelector(engineOf(p), "on").boolValue(); }
    // Builds the same four keys the controller's answer carries and posts it under EffectChanged
    // with no sender object.
    void post(const char* group, const char* name, int effect, bool value) {
        Ref<CFMutableDictionaryRef> info = mutableDictionary();
        CFDictionarySetValue(info.get(), CFSTR("GroupName"), stringWithCString(group).get());
        CFDictionarySetValue(info.get(), CFSTR("EffectEnum"), numberWithInt(effect).get());
        CFDictionarySetValue(info.get(), CFSTR("EffectName"), stringWithCString(name).get());
        CFDictionarySetValue(info.get(), CFSTR("Value"), value ? kCFBooleanTrue : kCFBooleanFalse);
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                                   info.get());
    }
    // A move of the control to position, sent as its action.
    void move(NSControl* c, int position) {
        // Sets the position and then sends the control's action, the same path a drag takes.
        c->setIntValue(position);
        panel::sendToTarget(c);
    }
    // A null control counts as dark.
    static bool lit(NSControl* c) { return c && performSelector(c, "state").intValue() != 0; }

    Ref<PayloadWatch*> newWatch() {
        return Ref<PayloadWatch*>(static_cast<PayloadWatch*>(allocInit("EffectsPanePayloadWatch")));
    }

    ScopedClass recorderClass;
    ScopedClass paneControllerClass;
    ScopedClass watchClass{ClassDef<PayloadWatch>("EffectsPanePayloadWatch", "NSObject")
                               .method("observe:", &PayloadWatch::observe)};
    Ref<PaneController*> recorder;
    QnHX5100EffectsPane* effects = nullptr;
};

// The pane tag comes from the tags the loader composed. myEffectEnum reads 4, the pane's local
// tag, not the 2 that its on/off controls carry.
TEST_F(EffectsPaneTest, TheLoaderBuildsThePaneWithBothTabsShowingTheirFirstPane) {
    ASSERT_NE(effects, nullptr);
    EXPECT_EQ(effects->tag(), 1);
    ASSERT_NE(effects->sendTab(), nullptr);
    ASSERT_NE(effects->dynamicTab(), nullptr);
    EXPECT_EQ(effects->dynamicTab()->tag(), 35);
    EXPECT_EQ(effects->sendTab()->curPane(), 0);
    EXPECT_EQ(effects->dynamicTab()->curPane(), 0);
    QnPaneView* gate = pane(effects->dynamicTab(), "noiseSuppressor");
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->tag(), 1124);
    EXPECT_EQ(gate->groupName(), "dynamicEffects");
    EXPECT_EQ(gate->myEffectEnum(), 4);
    EXPECT_EQ(gate->superview(), nullptr) << "only the shown pane is attached";
    EXPECT_EQ(pane(effects->dynamicTab(), "compressor")->superview(), effects->dynamicTab());
    EXPECT_FALSE(gate->effectState());
    EXPECT_TRUE(gate->active());
}

TEST_F(EffectsPaneTest, AKnobSetsItsReadoutAndPostsItsNameWithThePaneTag) {
    QnPaneView* gate = pane(effects->dynamicTab(), "noiseSuppressor");
    ASSERT_NE(gate, nullptr);
    Ref<PayloadWatch*> watch = newWatch();
    NSNotificationCenter::defaultCenter().addObserver(
        watch.get(), "observe:", CFSTR("ThresholdKnob_1124"), nullptr);
    NSControl* threshold = in(gate, "ThresholdKnob");
    ASSERT_NE(threshold, nullptr);
    // The knob's local tag (2) is the low five bits of its tag.
    EXPECT_EQ(threshold->tag() % 32, 2);
    // Position 3 in the five-level table is "-10 dB"; that text becomes both the readout and the
    // posted Value.
    move(threshold, 3);
    NSNotificationCenter::defaultCenter().removeObserver(watch.get());
    EXPECT_EQ(utf8String(in(gate, "ThresholdKnobValue")->stringValue().get()), "-10 dB");
    EXPECT_EQ(watch->seen, (std::vector<std::string>{"ThresholdKnob_1124 -10 dB"}));
    // The engine gave back the reference handed to it, and the pane its
    // own: only the watch's is left.
    ASSERT_EQ(watch->payloads.size(), 1u);
    EXPECT_EQ(CFGetRetainCount(watch->payloads[0].get()), 1);
    // The compressor at tag 1120 heard nothing of it.
    EXPECT_TRUE(recorder->calls.empty() || recorder->calls.back().rfind("compressor", 0) != 0);
}

TEST_F(EffectsPaneTest, EveryKnobMovePassesOneReferenceWhichTheEngineGivesBack) {
    // A thousand moves of every knob and dial of every pane, the engines on;
    // a leak or a second release shows under the address sanitizer.
    for (auto [tab, name, effect] : {std::tuple{effects->sendTab(), "reverb", 1},
                                     std::tuple{effects->dynamicTab(), "compressor", 1},
                                     std::tuple{effects->dynamicTab(), "noiseSuppressor", 2},
                                     std::tuple{effects->dynamicTab(), "lowcut", 6}}) {
        QnPaneView* p = pane(tab, name);
        ASSERT_NE(p, nullptr) << name;
        // Turns the pane's effect on first, so its engine runs and converts the moves into encoder
        // calls.
        post(p->groupName().c_str(), name, effect, true);
        for (const char* k : {"PreDelayKnob", "ReverbTimeKnob", "TypeDial", "ThresholdKnob",
                              "RatioKnob", "FrequencyKnob"}) {
            NSControl* c = in(p, k);
            if (!c) continue;
            Ref<PayloadWatch*> watch = newWatch();
            // The notification name is the control's name, an underscore and the pane's tag; for
            // example, TypeDial_1088.
            Ref<CFStringRef> n = stringWithFormat("%s_%ld", k, long(p->tag()));
            NSNotificationCenter::defaultCenter().addObserver(watch.get(), "observe:", n.get(),
                                                              nullptr);
            // i % 3 keeps each position inside the smallest table, which has three entries.
            for (int i = 0; i < 1000; ++i)
                move(c, i % 3);
            NSNotificationCenter::defaultCenter().removeObserver(watch.get());
            ASSERT_EQ(watch->payloads.size(), 1000u) << name << " " << k;
            for (const auto& payload : watch->payloads)
                ASSERT_EQ(CFGetRetainCount(payload.get()), 1) << name << " " << k;
        }
    }
    EXPECT_GT(recorder->calls.size(), 1000u) << "the engines turned the moves into encoder calls";
}

TEST_F(EffectsPaneTest, AnEditInTheReadoutSetsItsKnobAndRewritesTheReadout) {
    QnPaneView* comp = pane(effects->dynamicTab(), "compressor");
    auto* field = in(comp, "ThresholdKnobValue");
    ASSERT_NE(field, nullptr);
    // An edit of 3 moves the knob to position 3. The readout then keeps the typed "3", not the
    // table text "-10 dB".
    field->setStringValue(CFSTR("3"));
    panel::sendToTarget(field);
    EXPECT_EQ(in(comp, "ThresholdKnob")->intValue(), 3);
    EXPECT_EQ(utf8String(field->stringValue().get()), "3");
}

TEST_F(EffectsPaneTest, TabButtonsShowThePaneAtTheirTagLessTen) {
    QnTabView* tab = effects->dynamicTab();
    auto* button = in<NSButton>(tab, "noiseSuppressorTab");
    ASSERT_NE(button, nullptr);
    // The button's tag 14 less 10 picks pane 4.
    ASSERT_TRUE(driver->click(button));
    EXPECT_EQ(tab->curPane(), 4);
    EXPECT_EQ(pane(tab, "noiseSuppressor")->superview(), tab);
    EXPECT_EQ(pane(tab, "compressor")->superview(), nullptr);
    // A local tag holding no child leaves the shown pane detached and curPane.
    tab->setPane(9);
    EXPECT_EQ(tab->curPane(), 4);
    EXPECT_EQ(pane(tab, "noiseSuppressor")->superview(), nullptr);
}

TEST_F(EffectsPaneTest, OnOffControlsReportAndTheAnswerSwitchesEngineControlsAndTab) {
    QnTabView* tab = effects->dynamicTab();
    QnPaneView* gate = pane(tab, "noiseSuppressor");
    // Shows the gate first so its switch can take the driver's click.
    tab->setPane(4);
    pass();
    auto* sw = in<NSButton>(gate, "onOffSwitch");
    ASSERT_TRUE(driver->click(sw));
    // The report's effect number is the switch's tag (2), and its group is the tab view's name.
    EXPECT_EQ(recorder->reports, (std::vector<std::string>{"1 noiseSuppressor 2 dynamicEffects"}));
    // The controller answers: the engine starts, both controls light.
    tab->setPane(0);
    post("dynamicEffects", "noiseSuppressor", 2, true);
    EXPECT_EQ(tab->curPane(), 4) << "the answer shows the pane";
    EXPECT_TRUE(gate->effectState());
    EXPECT_TRUE(engineOn(gate));
    EXPECT_EQ(gate->currentEffectEnum(), 2);
    EXPECT_TRUE(lit(in(gate, "onOffSwitch")));
    EXPECT_TRUE(lit(in(gate, "onOffButton")));
    // Another effect of the group goes on: the pane gives the gate's engine
    // effect number 0 without stopping it, its controls go dark.
    QnPaneView* comp = pane(tab, "compressor");
    // Clears the calls so that only those caused by the compressor's answer are checked.
    recorder->calls.clear();
    post("dynamicEffects", "compressor", 1, true);
    EXPECT_EQ(performSelector(engineOf(gate), "effectEnum").intValue(), 0);
    // The engine itself then goes off without a switch-off of its own: the
    // slot is the compressor's now.
    EXPECT_FALSE(engineOn(gate));
    for (const std::string& call : recorder->calls)
        EXPECT_NE(call, "switchEffectOff");
    EXPECT_FALSE(gate->effectState());
    EXPECT_FALSE(lit(in(gate, "onOffSwitch")));
    EXPECT_TRUE(comp->effectState());
    // Off for its own name: engine stopped, controls dark, still shown.
    post("dynamicEffects", "compressor", 1, false);
    EXPECT_FALSE(engineOn(comp));
    EXPECT_FALSE(lit(in(comp, "onOffButton")));
    // The compressor's earlier answer showed pane 0, and its off answer leaves it shown.
    EXPECT_EQ(tab->curPane(), 0);
    // The other group's answer changes nothing here.
    post("sendEffects", "compressor", 1, true);
    EXPECT_FALSE(comp->effectState());
    EXPECT_EQ(tab->curPane(), 0);
}

TEST_F(EffectsPaneTest, AllEffectsOffStopsARunningPane) {
    QnPaneView* comp = pane(effects->dynamicTab(), "compressor");
    post("dynamicEffects", "compressor", 1, true);
    ASSERT_TRUE(engineOn(comp));
    // A null userInfo stands for every effect going off.
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                               nullptr);
    EXPECT_FALSE(engineOn(comp));
    EXPECT_FALSE(comp->effectState());
    EXPECT_EQ(comp->currentEffectEnum(), 0);
    EXPECT_FALSE(lit(in(comp, "onOffSwitch")));
}

TEST_F(EffectsPaneTest, DeactivationStopsTheEngineAndActivationRestartsIt) {
    QnPaneView* comp = pane(effects->dynamicTab(), "compressor");
    post("dynamicEffects", "compressor", 1, true);
    // Deactivation stops the engine and darkens the controls but keeps effectState. Activation
    // then restarts and relights from that kept state.
    comp->setActivated(false);
    EXPECT_FALSE(comp->active());
    EXPECT_FALSE(engineOn(comp));
    EXPECT_FALSE(lit(in(comp, "onOffSwitch")));
    EXPECT_TRUE(comp->effectState()) << "the state stays";
    comp->setActivated(true);
    EXPECT_TRUE(engineOn(comp));
    EXPECT_TRUE(lit(in(comp, "onOffButton")));
}

TEST_F(EffectsPaneTest, TheLimiterIsRefusedOnEffectChannelsOtherThanNoneFirstPairOrMaster) {
    QnPaneView* lowLim = pane(effects->dynamicTab(), "lowcut");
    effects->dynamicTab()->setPane(5);
    pass();
    auto* limiter = in<NSButton>(lowLim, "onOffButtonLimiter");
    struct Row {
        std::int32_t channel;
        bool reported;
    };
    for (Row row :
         {Row{2, false}, Row{3, false}, Row{-1, true}, Row{0, true}, Row{1, true}, Row{8, true}}) {
        recorder->reports.clear();
        // The channel is read from the controller at each click.
        recorder->effectChannel = row.channel;
        // Each click starts from off, so every click is an attempt to turn the limiter on.
        limiter->setState(0);
        ASSERT_TRUE(driver->click(limiter));
        EXPECT_EQ(recorder->reports.size(), row.reported ? 1u : 0u) << row.channel;
        if (row.reported)
            EXPECT_EQ(recorder->reports[0], "1 lowcut 7 dynamicEffects") << row.channel;
        else
            EXPECT_FALSE(lit(limiter)) << row.channel << ": drawState puts it back";
    }
    // The log line is written for all six clicks, the refused ones included.
    EXPECT_EQ(logCount("Limiter OnOFF"), 6);
    recorder->reports.clear();
    ASSERT_TRUE(driver->click(in<NSButton>(lowLim, "onOffButtonLowCut")));
    EXPECT_EQ(recorder->reports, (std::vector<std::string>{"1 lowcut 6 dynamicEffects"}));
    EXPECT_EQ(logCount("LowCut OnOff"), 1);
    // The combined answer lights both.
    post("dynamicEffects", "lowcut", 8, true);
    EXPECT_TRUE(lit(limiter));
    EXPECT_TRUE(lit(in(lowLim, "onOffButtonLowCut")));
    post("dynamicEffects", "lowcut", 6, true);
    EXPECT_FALSE(lit(limiter));
}

TEST_F(EffectsPaneTest, RestoredPreferencesGiveTheLowCutPaneItsCombinedNumber) {
    QnPaneView* lowLim = pane(effects->dynamicTab(), "lowcut");
    struct Row {
        bool lowCut, limiter;
        std::int32_t effect;
    };
    for (Row row :
         {Row{true, true, 8}, Row{false, true, 7}, Row{true, false, 6}, Row{false, false, 0}}) {
        in<NSButton>(lowLim, "onOffButtonLowCut")->setState(row.lowCut);
        in<NSButton>(lowLim, "onOffButtonLimiter")->setState(row.limiter);
        Ref<CFMutableDictionaryRef> store = mutableDictionary();
        effects->savePrefsTo(store.get());
        // Switched off between save and read, so the effect number below can come only from the
        // stored button states: both give 8, limiter alone 7, low cut alone 6, neither 0.
        lowLim->switchOff();
        lowLim->readPrefsFrom(store.get());
        EXPECT_EQ(lowLim->currentEffectEnum(), row.effect);
        EXPECT_EQ(lowLim->effectState(), row.effect != 0);
    }
}

TEST_F(EffectsPaneTest, TypeIndicatorsMoveTheDialWhichPostsItsText) {
    QnPaneView* reverb = pane(effects->sendTab(), "reverb");
    auto* display = in<QnTypeDisplay>(reverb, "TypeDisplay");
    ASSERT_NE(display, nullptr);
    Ref<PayloadWatch*> watch = newWatch();
    NSNotificationCenter::defaultCenter().addObserver(watch.get(),
                                                      "observe:", CFSTR("TypeDial_1088"), nullptr);
    // Local tag 3 is the fourth type, Hall, in the dial's table.
    auto* third = objectAs<NSButton>(display->objectWithLocalTag(3));
    ASSERT_TRUE(driver->click(third));
    NSNotificationCenter::defaultCenter().removeObserver(watch.get());
    for (int t = 0; t < 5; ++t)
        EXPECT_EQ(lit(objectAs<NSControl>(display->objectWithLocalTag(t))), t == 3) << t;
    EXPECT_EQ(in(reverb, "TypeDial")->intValue(), 3);
    EXPECT_EQ(watch->seen, (std::vector<std::string>{"TypeDial_1088 Hall"}));
    // The dial's own move lights its indicator.
    move(in(reverb, "TypeDial"), 1);
    EXPECT_EQ(display->value(), 1);
}

TEST_F(EffectsPaneTest, PreferencesRestoreShownPaneAndTypeAndRejectOutOfRangeValues) {
    QnTabView* tab = effects->dynamicTab();
    // Pane 5 and type 2 are stored. Both are changed before the read, so the read must restore
    // them.
    tab->setPane(5);
    QnPaneView* reverb = pane(effects->sendTab(), "reverb");
    auto* display = in<QnTypeDisplay>(reverb, "TypeDisplay");
    display->setValue(2);
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    effects->savePrefsTo(store.get());
    tab->setPane(0);
    display->setValue(0);
    effects->readPrefsFrom(store.get());
    EXPECT_EQ(tab->curPane(), 5);
    EXPECT_EQ(display->value(), 2);
    EXPECT_EQ(in(reverb, "TypeDial")->intValue(), 0) << "the dial is not moved";

    // A pane that does not exist shows pane 0; a type outside 0-4 is ignored.
    panel::storePrefs(store.get(), tab->tag(), "CurrentPane", numberWithInt(9).get());
    panel::storePrefs(store.get(), display->tag(), "CurrentType", numberWithInt(7).get());
    effects->readPrefsFrom(store.get());
    EXPECT_EQ(tab->curPane(), 0);
    EXPECT_EQ(display->value(), 2);
    EXPECT_EQ(logCount("names no pane; pane 0 shown"), 1);
    EXPECT_EQ(logCount("lies outside 0-4; ignored"), 1);
}

// Each type button's own stored state is read with the display's children;
// the display then lights its shown type alone, whatever those states say,
// so a second save equals the first.
TEST_F(EffectsPaneTest, TheTypeButtonsStoredStatesNeverLightMoreThanTheShownType) {
    // The reverb display sits at tag 1088×32+5.
    QnPaneView* reverb = pane(effects->sendTab(), "reverb");
    auto* display = in<QnTypeDisplay>(reverb, "TypeDisplay");
    display->setValue(2);
    auto button = [&](NSInteger t) {
        return objectAs<QnToggleButton>(display->objectWithLocalTag(t));
    };
    for (const bool withType : {true, false}) {
        Ref<CFMutableDictionaryRef> store = mutableDictionary();
        effects->savePrefsTo(store.get());
        // Removes the display's whole entry, so the read finds no stored type and the display
        // keeps the 2 it already had.
        if (!withType) CFDictionaryRemoveValue(store.get(), panel::tagKey(display->tag()).get());
        // Forces every button's stored state to on before the read.
        for (NSInteger t = 0; t <= 4; ++t)
            panel::storePrefs(store.get(), button(t)->tag(), "State", numberWithInt(1).get());
        effects->readPrefsFrom(store.get());
        EXPECT_EQ(display->value(), 2) << withType;
        for (NSInteger t = 0; t <= 4; ++t)
            EXPECT_EQ(button(t)->state(), t == 2 ? 1 : 0)
                << "type " << t << (withType ? " with" : " without") << " a stored type";
        Ref<CFMutableDictionaryRef> first = mutableDictionary(), second = mutableDictionary();
        // Saving, reading and saving again must produce equal dictionaries.
        effects->savePrefsTo(first.get());
        effects->readPrefsFrom(first.get());
        effects->savePrefsTo(second.get());
        EXPECT_TRUE(CFEqual(first.get(), second.get())) << withType;
    }
}

TEST_F(EffectsPaneTest, TheTabViewSwitchesEveryPaneOffAndItsResetShowsPaneZero) {
    QnTabView* tab = effects->dynamicTab();
    QnPaneView* comp = pane(tab, "compressor");
    QnPaneView* gate = pane(tab, "noiseSuppressor");
    QnPaneView* lowLim = pane(tab, "lowcut");
    post("dynamicEffects", "noiseSuppressor", 2, true);
    // Answer 8 turns on the low cut pane with both buttons lit, and shows pane 5.
    post("dynamicEffects", "lowcut", 8, true);
    ASSERT_TRUE(engineOn(lowLim));
    ASSERT_TRUE(lit(in(lowLim, "onOffButtonLimiter")));
    // These states and the switch are set by hand, so switchOff must clear state it did not get
    // from an answer.
    gate->setEffectState(true);
    comp->setEffectState(true);
    in<NSButton>(comp, "onOffSwitch")->setState(1);
    tab->switchOff();
    for (QnPaneView* p : {comp, gate, lowLim})
        EXPECT_FALSE(p->effectState()) << p->objectName();
    EXPECT_FALSE(engineOn(comp));
    EXPECT_FALSE(engineOn(gate));
    EXPECT_FALSE(lit(in(comp, "onOffSwitch")));
    EXPECT_FALSE(lit(in(lowLim, "onOffButtonLimiter")));
    EXPECT_FALSE(lit(in(lowLim, "onOffButtonLowCut")));
    EXPECT_EQ(tab->curPane(), 5) << "switching off leaves the shown pane";
    // The reset shows pane 0, which attaches the compressor and detaches the low cut pane.
    tab->resetToDefault();
    EXPECT_EQ(tab->curPane(), 0);
    EXPECT_EQ(comp->superview(), tab);
    EXPECT_EQ(lowLim->superview(), nullptr);
}

TEST_F(EffectsPaneTest, AnAnswerNamingNoPaneOfTheGroupLeavesTheShownPane) {
    QnTabView* tab = effects->dynamicTab();
    tab->setPane(4);
    // flanger names no pane of this group, so no pane is shown instead.
    post("dynamicEffects", "flanger", 3, true);
    EXPECT_EQ(tab->curPane(), 4);
    post("sendEffects", "compressor", 1, true);
    EXPECT_EQ(tab->curPane(), 4) << "another group's answer";
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                               nullptr);
    EXPECT_EQ(tab->curPane(), 4) << "all effects off";
}

TEST_F(EffectsPaneTest, APaneAsksItsTabViewForThePaneAtTheSendersLocalTag) {
    QnTabView* tab = effects->dynamicTab();
    QnPaneView* comp = pane(tab, "compressor");
    QnPaneView* gate = pane(tab, "noiseSuppressor");
    ASSERT_EQ(comp->superview(), tab);
    // The pane passes the sender's local tag to its tab view.
    comp->setPaneFrom(gate); // local tag 4
    EXPECT_EQ(tab->curPane(), 4);
    EXPECT_EQ(gate->superview(), tab);
    // The gate's threshold knob sits at local tag 2, where no pane is.
    gate->setPaneFrom(in(gate, "ThresholdKnob"));
    EXPECT_EQ(tab->curPane(), 4);
    EXPECT_EQ(gate->superview(), nullptr) << "a local tag holding no pane detaches the shown one";
    // Detached, the pane has no tab view to ask.
    gate->setPaneFrom(comp);
    EXPECT_EQ(comp->superview(), nullptr);
}

TEST_F(EffectsPaneTest, AnotherEffectGoingOffLeavesTheRunningEnginesNumber) {
    QnTabView* tab = effects->dynamicTab();
    QnPaneView* gate = pane(tab, "noiseSuppressor");
    post("dynamicEffects", "noiseSuppressor", 2, true);
    ASSERT_EQ(performSelector(engineOf(gate), "effectEnum").intValue(), 2);
    // An off answer for another effect leaves the gate's engine running with its number. The
    // pane's state and switch still go off.
    post("dynamicEffects", "compressor", 1, false);
    EXPECT_EQ(performSelector(engineOf(gate), "effectEnum").intValue(), 2)
        << "only an effect going on takes the slot";
    EXPECT_TRUE(engineOn(gate));
    EXPECT_FALSE(gate->effectState()) << "the pane's state goes off in every case";
    EXPECT_FALSE(lit(in(gate, "onOffSwitch")));
}

TEST_F(EffectsPaneTest, ReadingPreferencesTakesTheStateFromTheOnOffSwitch) {
    QnPaneView* comp = pane(effects->dynamicTab(), "compressor");
    // Both on/off controls carry the effect number, so they share one
    // stored state; they always show the same.
    for (const bool on : {true, false}) {
        // Both controls are set the same, since they share one stored state. effectState is then
        // flipped so the read must restore it.
        in<NSButton>(comp, "onOffSwitch")->setState(on ? 1 : 0);
        in<NSButton>(comp, "onOffButton")->setState(on ? 1 : 0);
        Ref<CFMutableDictionaryRef> store = mutableDictionary();
        effects->savePrefsTo(store.get());
        comp->setEffectState(!on);
        effects->readPrefsFrom(store.get());
        EXPECT_EQ(comp->effectState(), on);
    }
}

TEST_F(EffectsPaneTest, EnablingReachesTheTabsButNotTheEffectsPanesOwnState) {
    ASSERT_TRUE(effects->isEnabled());
    auto* tabButton = in<QnToggleButton>(effects->dynamicTab(), "noiseSuppressorTab");
    ASSERT_NE(tabButton, nullptr);
    // Disabling the effects pane reaches the tab buttons inside it, yet the pane's own isEnabled
    // stays true; enabling again makes the buttons active.
    effects->setEnabled(false);
    EXPECT_TRUE(effects->isEnabled()) << "the pane's own state is left";
    EXPECT_FALSE(tabButton->active()) << "its content follows";
    effects->setEnabled(true);
    EXPECT_TRUE(tabButton->active());
}

} // namespace
} // namespace uitest
