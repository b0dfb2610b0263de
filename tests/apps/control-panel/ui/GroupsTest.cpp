// The effect selector groups and the button switcher groups, built from a
// description by the interface loader, pressed through the test driver,
// against a recording controller.

#include "tests/apps/control-panel/ui/UiFixture.h"

#include "apps/control-panel/ui/QnButtonSwitcherGroup.h"
#include "apps/control-panel/ui/QnEffectsSwitcherGroup.h"
#include "apps/control-panel/ui/QnToggleButton.h"

#include "platform/appkit/NSNotificationCenter.h"

#include <sstream>

namespace uitest {
namespace {

// The controller's side the groups call.
struct GroupsController : NSObject {
    // Every call the groups make on the controller is appended here in the order it arrives, so
    // tests can compare the whole sequence or check only the last entry.
    std::vector<std::string> calls;
    // This is what currentEffectChannel answers. It stays at -1 unless a test sets it, and the
    // limiter test changes it for each row.
    std::int32_t effectChannel = -1;

    // Joins the four user-information values in a fixed order: Value, EffectName, EffectEnum,
    // GroupName. A press on lowcut that switches it on therefore reads "effectChanged: 1 lowcut 1
    // dynamicEffects".
    void effectChanged(CFMutableDictionaryRef d) {
        std::ostringstream s;
        s << "effectChanged: " << intValue(CFDictionaryGetValue(d, CFSTR("Value"))) << " "
          << utf8String(CFDictionaryGetValue(d, CFSTR("EffectName"))) << " "
          << intValue(CFDictionaryGetValue(d, CFSTR("EffectEnum"))) << " "
          << utf8String(CFDictionaryGetValue(d, CFSTR("GroupName")));
        calls.push_back(s.str());
    }
    std::int32_t currentEffectChannel() { return effectChannel; }
    // Registered under "setRouting:forPair:", so the group's two arguments arrive here as type and
    // pair.
    void setRouting(std::int32_t type, std::int32_t pair) {
        calls.push_back("setRouting:forPair: " + std::to_string(type) + " " + std::to_string(pair));
    }
    void setDigitalOutModeItem(std::int32_t item) {
        calls.push_back("setDigitalOutModeItem: " + std::to_string(item));
    }
};

// Builds one description entry for a 20 by 20 QnToggleButton of Type 1 at (x, 4). Target 1 and an
// Action are written only when an action name is given. Target 1 makes the parent group the
// receiver, as LoaderTest checks.
std::string button(const std::string& name, int tag, const std::string& action, int x) {
    std::ostringstream s;
    s << "<dict><key>Type</key><integer>1</integer><key>Class</key><string>QnToggleButton</string>"
      << "<key>Name</key><string>" << name << "</string><key>Tag</key><integer>" << tag
      << "</integer><key>Size</key><dict><key>x</key><real>" << x
      << "</real><key>y</key><real>4</real><key>width</key><real>20</real>"
      << "<key>height</key><real>20</real></dict>";
    if (!action.empty())
        s << "<key>Target</key><integer>1</integer><key>Action</key><string>" << action
          << "</string>";
    s << "</dict>";
    return s.str();
}

// Builds a Type 0 container entry, 400 wide and 28 high at height y, holding the given button
// entries as its Content.
std::string group(const std::string& cls, const std::string& name, int tag, int y,
                  const std::string& content) {
    std::ostringstream s;
    s << "<dict><key>Type</key><integer>0</integer><key>Class</key><string>" << cls
      << "</string><key>Name</key><string>" << name << "</string><key>Tag</key><integer>" << tag
      << "</integer><key>Size</key><dict><key>x</key><real>0</real><key>y</key><real>" << y
      << "</real><key>width</key><real>400</real><key>height</key><real>28</real></dict>"
      << "<key>Content</key><array>" << content << "</array></dict>";
    return s.str();
}

// Name i gets local tag i + 1. Lowcut is therefore button 1 and limiter is button 7, which are the
// local tags the tests press.
const char* const kDynamicNames[] = {"lowcut",  "compressor", "deesser", "noiseSuppressor",
                                     "exciter", "eq",         "limiter"};
// The limiter's action is validateButton:, not a do…Button: selector. The deactivation test calls
// that method directly to stand in for a press.
const char* const kDynamicActions[] = {
    "doLowcutButton:",  "doCompressorButton:", "doDeesserButton:", "doNoiseSuppressorButton:",
    "doExciterButton:", "doEqButton:",         "validateButton:"};
// Both routing groups share these names, and their actions are built as "doLineOutputs" or
// "doDigitalOutputs" + name + "Button:". Local tags 1 to 5 follow the same order.
const char* const kRoutingNames[] = {"Master", "DinLR", "AinLR", "Com12", "Com34"};

// Builds five groups stacked 40 points apart from y 10 to y 170, with local tags 6 to 10. Each
// effect group also gets a "groupTitle" button with local tag 0 at x 300, which titleOf finds by
// name.
std::string groupsDescription() {
    std::string dynamics, send, line, digital, format;
    // Buttons sit 30 points apart starting at x 10. The seventh, at x 190, still fits inside the
    // 400-wide group.
    for (int i = 0; i < 7; ++i)
        dynamics += button(kDynamicNames[i], i + 1, kDynamicActions[i], 10 + 30 * i);
    dynamics += button("groupTitle", 0, "doDynamicsEffects:", 300);
    const char* sendNames[] = {"reverb", "delay", "chorus"};
    const char* sendActions[] = {"doReverbButton:", "doDelayButton:", "doChorusButton:"};
    for (int i = 0; i < 3; ++i)
        send += button(sendNames[i], i + 1, sendActions[i], 10 + 30 * i);
    send += button("groupTitle", 0, "doSendEffects:", 300);
    for (int i = 0; i < 5; ++i) {
        line += button(kRoutingNames[i], i + 1,
                       std::string("doLineOutputs") + kRoutingNames[i] + "Button:", 10 + 30 * i);
        digital +=
            button(kRoutingNames[i], i + 1,
                   std::string("doDigitalOutputs") + kRoutingNames[i] + "Button:", 10 + 30 * i);
    }
    // The format switcher has only two buttons, so format item 0 and item 1 map to local tags 1
    // and 2.
    format = button("AesEbu", 1, "doFormatAesEbuButton:", 10) +
             button("Spdif", 2, "doFormatSpdifButton:", 40);
    // Loaded with the container tag 2: local tag 6 gives the dynamics group
    // tag 70 and its first button 2241.
    return group("QnDynamicEffectorGroup", "dynamicEffects", 6, 10, dynamics) +
           group("QnReverbGroup", "sendEffects", 7, 50, send) +
           group("QnLineOutputsRoutingGroup", "LineOutputsRouting", 8, 90, line) +
           group("QnDigitalOutputsRoutingGroup", "DigitalOutputsRouting", 9, 130, digital) +
           group("QnDigitalOutputsFormatGroup", "DigitalOutputsFormat", 10, 170, format);
}

// Each test gets a fresh load of the five groups, with a recording controller as the loader's
// delegate. The group pointers are resolved once, in the constructor.
class GroupsTest : public UiFixture {
protected:
    // The controller class and its four selectors are registered in the initializer, before the
    // body creates an instance or loads the groups that call it.
    GroupsTest()
        : groupsClass(
              ClassDef<GroupsController>("GroupsTestController", "NSObject")
                  .method("effectChanged:", &GroupsController::effectChanged)
                  .method("currentEffectChannel", &GroupsController::currentEffectChannel)
                  .method("setRouting:forPair:", &GroupsController::setRouting)
                  .method("setDigitalOutModeItem:", &GroupsController::setDigitalOutModeItem)) {
        // The instance is made by class name, so it is of the registered class and answers the
        // four selectors.
        recorder.reset(static_cast<GroupsController*>(allocInit("GroupsTestController")));
        // Container tag 2 must be set before the load. Every tag the groups get is derived from
        // it.
        loader->setTag(2);
        // The delegate is set before load so the loader can hand it to the groups as they are
        // built. Their reports then reach the recorder.
        loader->setDelegate(recorder.get());
        load(description(groupsDescription()));
        dynamics = groupNamed<QnEffectsSwitcherGroup>("dynamicEffects");
        send = groupNamed<QnEffectsSwitcherGroup>("sendEffects");
        lineOut = groupNamed<QnButtonSwitcherGroup>("LineOutputsRouting");
        digitalOut = groupNamed<QnButtonSwitcherGroup>("DigitalOutputsRouting");
        format = groupNamed<QnButtonSwitcherGroup>("DigitalOutputsFormat");
    }

    // A missing group is recorded as a failure that names it, and the null result is still
    // returned to the caller.
    template <class T> T* groupNamed(const char* name) {
        T* g = objectAs<T>(loader->objectNamed(stringWithCString(name).get()));
        EXPECT_NE(g, nullptr) << name;
        return g;
    }
    // Finds the toggle button with the given local tag inside the group. states() guards against a
    // null result here.
    static QnToggleButton* at(QnPopulatedImageView* g, int localTag) {
        return objectAs<QnToggleButton>(g->objectWithLocalTag(localTag));
    }
    // The title button is found by its name, "groupTitle", not by its local tag of 0.
    static QnToggleButton* titleOf(QnPopulatedImageView* g) {
        return objectAs<QnToggleButton>(g->objectWithNameText(CFSTR("groupTitle")));
    }
    // The states of buttons 1..n.
    static std::string states(QnPopulatedImageView* g, int n) {
        // Builds one character per button, '1' for lit. With buttons 2 and 7 of 7 lit, the result
        // is "0100001". A button that cannot be found counts as '0'.
        std::string s;
        for (int i = 1; i <= n; ++i)
            s += at(g, i) && at(g, i)->state() ? '1' : '0';
        return s;
    }
    // "EffectChanged" as the controller posts it (no user information
    // when every effect went off).
    void post(const char* groupName, int effect, bool value = true, const char* effectName = "x") {
        Ref<CFMutableDictionaryRef> info = mutableDictionary();
        CFDictionarySetValue(info.get(), CFSTR("GroupName"), stringWithCString(groupName).get());
        CFDictionarySetValue(info.get(), CFSTR("EffectEnum"), numberWithInt(effect).get());
        CFDictionarySetValue(info.get(), CFSTR("EffectName"), stringWithCString(effectName).get());
        CFDictionarySetValue(info.get(), CFSTR("Value"), value ? kCFBooleanTrue : kCFBooleanFalse);
        // The notification is posted with no sender object. Every group observing "EffectChanged"
        // receives it and has to filter on GroupName itself.
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                                   info.get());
    }
    // A null user-information dictionary is the "every effect went off" form that the groups
    // handle separately.
    void postAllOff() {
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                                   nullptr);
    }

    // Declared before recorder, so the class is registered before the recorder is created and is
    // destroyed only after the recorder is released.
    ScopedClass groupsClass;
    Ref<GroupsController*> recorder;
    // Set in the constructor by name lookup; any of these is nullptr if that group was not built.
    QnEffectsSwitcherGroup* dynamics = nullptr;
    QnEffectsSwitcherGroup* send = nullptr;
    QnButtonSwitcherGroup* lineOut = nullptr;
    QnButtonSwitcherGroup* digitalOut = nullptr;
    QnButtonSwitcherGroup* format = nullptr;
};

TEST_F(GroupsTest, PressReportsEffectNumberFromTagAndGroupName) {
    // Worked through: the dynamics group's local tag 6 under container tag 2 gives 6 + 32 × 2 =
    // 70, and its button 1 gives 1 + 32 × 70 = 2241.
    ASSERT_EQ(dynamics->tag(), 70);
    ASSERT_EQ(at(dynamics, 1)->tag(), 2241);
    ASSERT_TRUE(driver->click(at(dynamics, 1)));
    // Button 2 of the send group is "delay", so the report carries EffectEnum 2 taken from the
    // local tag, together with the send group's name.
    ASSERT_TRUE(driver->click(at(send, 2)));
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"effectChanged: 1 lowcut 1 dynamicEffects",
                                                         "effectChanged: 1 delay 2 sendEffects"}));
    // Released again: reported off.
    ASSERT_TRUE(driver->click(at(send, 2)));
    // The second click toggles the same button back, and the report carries Value 0 with the same
    // name, number and group.
    EXPECT_EQ(recorder->calls.back(), "effectChanged: 0 delay 2 sendEffects");
}

// Each row is a value for currentEffectChannel and whether a press on the limiter is allowed.
// Channels 2, 3 and 5 are refused; 0, 1, 8 and -1 are allowed.
TEST_F(GroupsTest, LimiterRefusedOnAnInsertChannelOtherThanTheFirstPairOrMaster) {
    struct Row {
        std::int32_t channel;
        bool reported;
    };
    for (Row r : {Row{2, false}, Row{3, false}, Row{5, false}, Row{0, true}, Row{1, true},
                  Row{8, true}, Row{-1, true}}) {
        recorder->calls.clear();
        recorder->effectChannel = r.channel;
        // The limiter is forced dark before each click, so every row is an attempt to switch it
        // on. A refused press must leave it dark and report nothing.
        at(dynamics, 7)->setState(0);
        ASSERT_TRUE(driver->click(at(dynamics, 7)));
        EXPECT_EQ(at(dynamics, 7)->state(), r.reported ? 1 : 0) << r.channel;
        EXPECT_EQ(recorder->calls.size(), r.reported ? 1u : 0u) << r.channel;
    }
    // Switching the limiter off is never refused.
    recorder->effectChannel = 3;
    // Channel 3 was refused above. Starting from a lit limiter, the click is a switch-off, which
    // is reported anyway.
    recorder->calls.clear();
    at(dynamics, 7)->setState(1);
    ASSERT_TRUE(driver->click(at(dynamics, 7)));
    EXPECT_EQ(recorder->calls,
              std::vector<std::string>{"effectChanged: 0 limiter 7 dynamicEffects"});
}

TEST_F(GroupsTest, EffectChangedLightsTheReportedButtonsAndTitle) {
    struct Row {
        int effect;
        const char* before;
        const char* after;
        bool title;
    };
    // Each row sets the seven buttons from "before", posts the effect number, and expects "after"
    // plus the title state. For example, effect 2 from all dark lights only button 2 and the
    // title, and effect 0 darkens everything, title included.
    for (Row r : {Row{2, "0000000", "0100000", true}, Row{8, "1111111", "0000111", true},
                  Row{8, "0000000", "0000011", true}, Row{0, "1111111", "0000000", false},
                  Row{6, "1000001", "0000010", true}}) {
        // The states are set directly, not clicked, so the controller receives nothing while a row
        // is set up.
        for (int i = 1; i <= 7; ++i)
            at(dynamics, i)->setState(r.before[i - 1] == '1');
        post("dynamicEffects", r.effect);
        EXPECT_EQ(states(dynamics, 7), r.after) << r.effect << " from " << r.before;
        EXPECT_EQ(dynamics->curEffect(), r.effect);
        EXPECT_EQ(titleOf(dynamics)->state(), r.title ? 1 : 0);
    }
    // Only the last row starts from curEffect 0, after the effect-0 row, and targets 6. That makes
    // this log line appear exactly once.
    EXPECT_EQ(logCount("Effects Bar dynamicEffects, current 0, target 6"), 1);
    // Another group's report changes nothing here.
    post("sendEffects", 1);
    EXPECT_EQ(states(dynamics, 7), "0000010");
    EXPECT_EQ(dynamics->curEffect(), 6);
}

TEST_F(GroupsTest, EffectChangedWithoutInformationDarkensTheLitButtonOnce) {
    // Lights button 3 alone and makes 3 the current effect.
    post("dynamicEffects", 3);
    ASSERT_EQ(states(dynamics, 7), "0010000");
    at(dynamics, 5)->setState(1); // not the lit effect: left alone
    // With no user information, only the button for the current effect (3) and the title are
    // darkened. Button 5 stays lit, and curEffect drops to 0.
    postAllOff();
    EXPECT_EQ(states(dynamics, 7), "0000100");
    EXPECT_EQ(titleOf(dynamics)->state(), 0);
    EXPECT_EQ(dynamics->curEffect(), 0);
    // The title is lit by hand so the next check can show that a second all-off, with curEffect
    // already 0, touches nothing.
    titleOf(dynamics)->setState(1);
    postAllOff();
    EXPECT_EQ(states(dynamics, 7), "0000100");
    EXPECT_EQ(titleOf(dynamics)->state(), 1);
}

// Low cut and limiter together (effect 8) have no button of their own:
// "all effects off" darkens both.
TEST_F(GroupsTest, EffectChangedWithoutInformationDarkensLowcutAndLimiterTogether) {
    post("dynamicEffects", 8);
    // Effect 8 lights buttons 6 and 7, giving "0000011". The all-off that follows has to darken
    // both, because no single button stands for effect 8.
    ASSERT_EQ(states(dynamics, 7), "0000011");
    postAllOff();
    EXPECT_EQ(states(dynamics, 7), "0000000");
    EXPECT_EQ(titleOf(dynamics)->state(), 0);
    EXPECT_EQ(dynamics->curEffect(), 0);
}

TEST_F(GroupsTest, SendGroupFollowsOnlyTheReverb) {
    // A report whose name is "delay" lights nothing in the send group.
    post("sendEffects", 2, true, "delay");
    EXPECT_EQ(states(send, 3), "000");
    post("sendEffects", 1, true, "reverb");
    EXPECT_EQ(states(send, 3), "100");
    // The reverb report lights button 1, but curEffect stays 0 and the title stays dark. The send
    // group follows the reverb state only.
    EXPECT_EQ(send->curEffect(), 0);
    EXPECT_EQ(titleOf(send)->state(), 0);
    post("sendEffects", 1, false, "reverb");
    EXPECT_EQ(states(send, 3), "000");
    // The effect name matches, but GroupName names the other group, so the send group ignores it.
    post("dynamicEffects", 1, true, "reverb");
    EXPECT_EQ(states(send, 3), "000");
}

// A deactivation (a rate where no insert runs) darkens low cut and limiter
// as it darkens any lit button.
TEST_F(GroupsTest, DeactivationDarkensLowcutAndLimiterAndTheTitleAndRefusesPresses) {
    post("dynamicEffects", 8);
    // Effect 8 leaves buttons 6 and 7 lit, which the deactivation below has to darken.
    ASSERT_EQ(dynamics->curEffect(), 8);
    dynamics->setActivated(false);
    EXPECT_EQ(states(dynamics, 7), "0000000");
    EXPECT_EQ(titleOf(dynamics)->state(), 0);
    EXPECT_EQ(dynamics->curEffect(), 0);
    EXPECT_FALSE(at(dynamics, 2)->active());
    // A press through the button's action on a deactivated group falls
    // back off and reports nothing; notifications are not followed.
    recorder->calls.clear();
    at(dynamics, 2)->setState(1);
    // Calling the action directly with the button already lit stands in for a press on an inactive
    // button.
    dynamics->validateButton(at(dynamics, 2));
    EXPECT_EQ(at(dynamics, 2)->state(), 0);
    EXPECT_TRUE(recorder->calls.empty());
    // While the group is deactivated, reports are ignored, so effect 3 lights nothing.
    post("dynamicEffects", 3);
    EXPECT_EQ(states(dynamics, 7), "0000000");
    // Activated again with effect 2 lit before: the lit button follows.
    dynamics->setActivated(true);
    EXPECT_TRUE(at(dynamics, 2)->active());
    // After reactivation, reports are followed again. Effect 2 lights button 2, and the next
    // deactivation has to darken it.
    post("dynamicEffects", 2);
    dynamics->setActivated(false);
    EXPECT_EQ(states(dynamics, 7), "0000000");
    dynamics->setActivated(false); // the same value: nothing
    EXPECT_EQ(dynamics->curEffect(), 0);
}

TEST_F(GroupsTest, SwitchEffectWithNameActsAsAPress) {
    // A switch by name reports as if the named button were pressed: Value is the requested state,
    // and EffectEnum is the button's local tag (compressor is 2, reverb is 1).
    dynamics->switchEffectWithNameTo(CFSTR("compressor"), true);
    send->switchEffectWithNameTo(CFSTR("reverb"), false);
    EXPECT_EQ(recorder->calls,
              (std::vector<std::string>{"effectChanged: 1 compressor 2 dynamicEffects",
                                        "effectChanged: 0 reverb 1 sendEffects"}));
    recorder->calls.clear();
    // A name that is not in the group reports nothing and logs one line naming the effect and the
    // group.
    dynamics->switchEffectWithNameTo(CFSTR("flanger"), true);
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(logCount("Effect flanger is not in group dynamicEffects"), 1);
}

TEST_F(GroupsTest, EffectGroupPreferencesRestoreTheLastLitButton) {
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    at(dynamics, 2)->setState(1);
    at(dynamics, 5)->setState(1);
    // Buttons 2 and 5 are both lit when saved. After restoring, curEffect is 5, the higher of the
    // two.
    dynamics->savePrefsTo(store.get());
    dynamics->switchOff();
    titleOf(dynamics)->setState(0);
    // switchOff() and the title reset above make sure the lit title and curEffect come from the
    // restore, not from state left over.
    dynamics->readPrefsFrom(store.get());
    EXPECT_EQ(dynamics->curEffect(), 5);
    EXPECT_EQ(titleOf(dynamics)->state(), 1);
    EXPECT_EQ(logCount("Restored Effects Pref 5"), 1);
    // Nothing on (the title alone does not count): unchanged.
    Ref<CFMutableDictionaryRef> dark = mutableDictionary();
    // All effect buttons are dark and only the title is lit, which does not count as an effect
    // being on. Reading this store therefore changes nothing.
    dynamics->switchOff();
    titleOf(dynamics)->setState(1);
    dynamics->savePrefsTo(dark.get());
    dynamics->readPrefsFrom(dark.get());
    EXPECT_EQ(dynamics->curEffect(), 5);
    // The substring also matches the earlier "Restored Effects Pref 5" line, so a total of 1 means
    // the second read logged nothing.
    EXPECT_EQ(logCount("Restored Effects Pref"), 1);
}

// The group-wide operations: the send group's "doSendEffects:" does
// nothing, the dynamics group's "doDynamicsEffects:" only logs, and
// "resetMixer" switches every button and the title off, leaving curEffect.
TEST_F(GroupsTest, GroupWideOperations) {
    // Lights dynamics button 3 and send button 1, so both groups have lit state for the group-wide
    // operations to leave alone or clear.
    post("dynamicEffects", 3);
    post("sendEffects", 1, true, "reverb");
    const std::string dynamicsBefore = states(dynamics, 7), sendBefore = states(send, 3);
    recorder->calls.clear();
    // Each selector is called by name with a button as its sender, in the same way the title
    // button's action would call it.
    performSelector(send, "doSendEffects:", at(send, 2));
    performSelector(dynamics, "doDynamicsEffects:", at(dynamics, 2));
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(states(send, 3), sendBefore);
    EXPECT_EQ(states(dynamics, 7), dynamicsBefore);
    EXPECT_EQ(logCount("doDynamicsEffects"), 1);
    performSelector(dynamics, "resetMixer");
    EXPECT_EQ(states(dynamics, 7), "0000000");
    EXPECT_EQ(titleOf(dynamics)->state(), 0);
    // resetMixer darkens every button but does not touch curEffect, which stays 3 from the earlier
    // report.
    EXPECT_EQ(dynamics->curEffect(), 3);
    EXPECT_TRUE(recorder->calls.empty()) << "nothing reported";
}

TEST_F(GroupsTest, SwitcherPressSelectsOnceAndTellsTheController) {
    // The second click on the lit button 3 keeps it lit and adds no second routing call.
    ASSERT_TRUE(driver->click(at(lineOut, 3)));
    ASSERT_TRUE(driver->click(at(lineOut, 3)));
    EXPECT_EQ(at(lineOut, 3)->state(), 1);
    ASSERT_TRUE(driver->click(at(digitalOut, 5)));
    ASSERT_TRUE(driver->click(at(digitalOut, 1)));
    ASSERT_TRUE(driver->click(at(format, 2)));
    ASSERT_TRUE(driver->click(at(format, 1)));
    // Worked through: the routing type is the local tag minus 1, and the pair is 0 for line
    // outputs and 1 for digital outputs. Line button 3 gives "2 0" and digital button 5 gives "4
    // 1". The format item is also the local tag minus 1, so button 2 gives item 1.
    EXPECT_EQ(recorder->calls,
              (std::vector<std::string>{"setRouting:forPair: 2 0", "setRouting:forPair: 4 1",
                                        "setRouting:forPair: 0 1", "setDigitalOutModeItem: 1",
                                        "setDigitalOutModeItem: 0"}));
    EXPECT_EQ(states(digitalOut, 5), "10000");
    EXPECT_EQ(states(format, 2), "10");
    // Each of these lines appears once: format button 2 logs item 1, and digital button 5 logs
    // item 4.
    EXPECT_EQ(logCount("QnDigitalOutputsFormatGroup selected item 1"), 1);
    EXPECT_EQ(logCount("QnDigitalOutputsRoutingGroup selected item 4"), 1);
    // selectButton: of the lit button does nothing; of another selects it.
    recorder->calls.clear();
    // selectButton takes a local tag. Tag 3 is already lit, so nothing is reported.
    lineOut->selectButton(3);
    EXPECT_TRUE(recorder->calls.empty());
    lineOut->selectButton(1);
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"setRouting:forPair: 0 0"});
    EXPECT_EQ(states(lineOut, 5), "10000");
    // Local tag 9 is past the five buttons. The group only logs, and its state and calls stay as
    // they were.
    lineOut->selectButton(9);
    EXPECT_EQ(logCount("LineOutputsRouting has no button at local tag 9"), 1);
}

TEST_F(GroupsTest, DisablingTheLitButtonSelectsTheFirst) {
    lineOut->selectButton(2);
    recorder->calls.clear();
    // The mask's bit n − 1 governs local tag n. 0xFFFD clears bit 1, so only button 2 becomes
    // inactive. Because button 2 was lit, button 1 is selected and reported as "0 0".
    lineOut->enableButtons(0xFFFD);
    EXPECT_FALSE(at(lineOut, 2)->active());
    EXPECT_TRUE(at(lineOut, 1)->active());
    EXPECT_TRUE(at(lineOut, 3)->active());
    EXPECT_EQ(lineOut->curButton(), at(lineOut, 1));
    EXPECT_EQ(states(lineOut, 5), "10000");
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"setRouting:forPair: 0 0"});
    // The mask is kept exactly as given, including bits beyond the five buttons.
    EXPECT_EQ(lineOut->buttonsBitmap(), 0xFFFD);
    // Re-applied after the whole group is disabled or enabled: a
    // deactivated group keeps the buttons of its mask usable.
    lineOut->setActivated(false);
    EXPECT_TRUE(at(lineOut, 3)->active());
    EXPECT_FALSE(at(lineOut, 2)->active());
    lineOut->setActivated(true);
    EXPECT_TRUE(at(lineOut, 3)->active());
    EXPECT_FALSE(at(lineOut, 2)->active());
}

TEST_F(GroupsTest, SwitcherPreferences) {
    struct Row {
        const char* saved; // nullptr: no entry for the group
        int selected;
        int logged;
    };
    // Preferences are stored under the group's full tag, written as a decimal string.
    const int key = int(lineOut->tag());
    // Each row gives a saved SelectedButton (nullptr means the group has no entry), the button
    // expected lit afterwards, and how many "local tag 1 selected" lines are expected. Only a
    // valid 4 restores as saved. 0, 9, a string and a missing key fall back to button 1 and log
    // once.
    for (Row r : {Row{nullptr, 1, 0}, Row{"4", 4, 0}, Row{"0", 1, 1}, Row{"9", 1, 1},
                  Row{"text", 1, 1}, Row{"", 1, 1}}) {
        // All five buttons are lit first, so the expected single '1' proves the read left exactly
        // one button lit.
        for (int i = 1; i <= 5; ++i)
            at(lineOut, i)->setState(1);
        Ref<CFMutableDictionaryRef> store = mutableDictionary();
        if (r.saved) {
            Ref<CFMutableDictionaryRef> d = mutableDictionary();
            const std::string s = r.saved;
            // For the "text" row a string "3" is stored instead of a number. For the "" row the
            // group's dictionary is stored without a SelectedButton key.
            if (s == "text")
                CFDictionarySetValue(d.get(), CFSTR("SelectedButton"), CFSTR("3"));
            else if (!s.empty())
                CFDictionarySetValue(d.get(), CFSTR("SelectedButton"),
                                     numberWithInt(std::stoi(s)).get());
            CFDictionarySetValue(store.get(), stringWithCString(std::to_string(key).c_str()).get(),
                                 d.get());
        }
        // The log is not cleared between rows, so the count is compared as a difference.
        const int before = logCount("local tag 1 selected");
        lineOut->readPrefsFrom(store.get());
        std::string want = "00000";
        // For example, selected 4 turns "00000" into "00010".
        want[std::size_t(r.selected - 1)] = '1';
        EXPECT_EQ(states(lineOut, 5), want) << (r.saved ? r.saved : "none");
        EXPECT_EQ(logCount("local tag 1 selected") - before, r.logged);
    }
    // Saved and read back; a group with no lit button stores 0.
    lineOut->selectButton(5);
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    lineOut->savePrefsTo(store.get());
    CFDictionaryRef mine = static_cast<CFDictionaryRef>(
        CFDictionaryGetValue(store.get(), stringWithCString(std::to_string(key).c_str()).get()));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(intValue(CFDictionaryGetValue(mine, CFSTR("SelectedButton"))), 5);
    Ref<CFMutableDictionaryRef> fresh = mutableDictionary();
    // The format group has had no button selected in this test, so it stores 0.
    format->savePrefsTo(fresh.get());
    mine = static_cast<CFDictionaryRef>(CFDictionaryGetValue(
        fresh.get(), stringWithCString(std::to_string(format->tag()).c_str()).get()));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(intValue(CFDictionaryGetValue(mine, CFSTR("SelectedButton"))), 0);
}

} // namespace
} // namespace uitest
