// Picture buttons, the peak lamp and the knob family in the kit window,
// acted on through the test driver; pictures checked by pixels against the
// named picture drawn alone into the same rectangle.
#include "UiFixture.h"

#include "apps/control-panel/resources/PanelPictures.h"
#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnPanSlider.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "apps/control-panel/ui/QnTristateButton.h"

#include <cmath>

using namespace uitest;

namespace {

// Each test gets a fresh fixture, so the kit window is loaded anew and no state set by one test
// reaches the next.
struct KitTest : UiFixture {
    KitTest() { loadKit(); }
    // Stores one value the way panel::storePrefs writes it under the control's tag and key, so a
    // test can restore that single value through readPrefsFrom.
    Ref<CFMutableDictionaryRef> prefsWith(NSInteger tag, const char* key, CFTypeRef value) {
        Ref<CFMutableDictionaryRef> store = mutableDictionary();
        panel::storePrefs(store.get(), tag, key, value);
        return store;
    }
};

// ---- Toggle, select and on/off buttons

TEST_F(KitTest, AToggleAtFiveShowsOffAndAClickMakesItOne) {
    auto* t = find<QnToggleButton>("kit/toggle");
    ASSERT_NE(t, nullptr);
    // State 5 is neither 0 nor 1: it must show the off picture, and the first click must then make
    // it 1.
    t->setState(5);
    pass();
    EXPECT_EQ(differsFromPicture(t, "send_pre_0"), 0) << "any state but 1 shows off";
    // Each click sends one action and flips the state between 0 and 1, with the matching picture.
    ASSERT_TRUE(driver->click(t));
    EXPECT_EQ(t->state(), 1);
    EXPECT_EQ(controller->calls.size(), 1u);
    EXPECT_EQ(differsFromPicture(t, "send_pre_1"), 0);
    ASSERT_TRUE(driver->click(t));
    EXPECT_EQ(t->state(), 0);
    EXPECT_EQ(differsFromPicture(t, "send_pre_0"), 0);
}

TEST_F(KitTest, UnusableInactiveOrDeafTogglesAndAReleaseOutsideDoNothing) {
    auto* t = find<QnToggleButton>("kit/toggle");
    ASSERT_NE(t, nullptr);
    // Each row pairs a change that must make the toggle ignore clicks with its undo, so the next
    // row and the release-outside check start from a working toggle.
    struct Row {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
    } rows[] = {
        {"unusable", [&] { t->setOn(false); }, [&] { t->setOn(true); }},
        {"inactive", [&] { t->setEnabled(false); }, [&] { t->setEnabled(true); }},
        {"deaf", [&] { t->setAcceptsMouseEvents(false); }, [&] { t->setAcceptsMouseEvents(true); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.make();
        ASSERT_TRUE(driver->click(t));
        EXPECT_EQ(t->state(), 0);
        EXPECT_TRUE(controller->calls.empty());
        // Without the undo a later row would pass because of an earlier row's change.
        r.undo();
    }
    // A press inside followed by a release at window point (5, 5), away from the toggle, must
    // change nothing and send nothing.
    ASSERT_TRUE(driver->press(t));
    driver->releaseAt(NSMakePoint(5, 5));
    EXPECT_EQ(t->state(), 0) << "a release outside";
    EXPECT_TRUE(controller->calls.empty());
}

TEST_F(KitTest, SetOnIsIgnoredOnAnInactiveToggle) {
    auto* t = find<QnToggleButton>("kit/toggle");
    ASSERT_NE(t, nullptr);
    t->setEnabled(false);
    pass();
    EXPECT_EQ(differsFromPicture(t, "send_0"), 0) << "the inactive picture";
    // setOn is dropped while the toggle is inactive: after enabling it, on() is still true and a
    // click still works.
    t->setOn(false);
    t->setEnabled(true);
    EXPECT_TRUE(t->on()) << "keeps its earlier _on";
    ASSERT_TRUE(driver->click(t));
    EXPECT_EQ(t->state(), 1);
}

TEST_F(KitTest, TheOnOffButtonIsDeafenedByActivationWithoutAPictureChange) {
    auto* b = find<QnOnOffButton>("kit/onOff");
    ASSERT_NE(b, nullptr);
    pass();
    const long before = differsFromPicture(b, "send_pre_1");
    EXPECT_EQ(before, 0) << "the on picture after setPicturesInactive:on:off:";
    // Deactivation takes clicks away without changing the picture, which is compared before and
    // after.
    b->setActivated(false);
    pass();
    EXPECT_EQ(differsFromPicture(b, "send_pre_1"), 0) << "picture unchanged";
    ASSERT_TRUE(driver->click(b));
    EXPECT_TRUE(controller->calls.empty());
    EXPECT_EQ(b->state(), 0);
}

TEST_F(KitTest, SetNumberEmptiesTheSelectButtonsPictures) {
    auto* s = find<QnSelectButton>("kit/select");
    ASSERT_NE(s, nullptr);
    // After setNumber there is no shown image, active or inactive.
    s->setNumber(3);
    pass();
    EXPECT_EQ(s->shownImage(), nullptr);
    s->setEnabled(false);
    EXPECT_EQ(s->shownImage(), nullptr) << "no inactive picture either";
    s->setEnabled(true);
    Ref<CFNumberRef> four = numberWithInt(4);
    // setNumberAsObj: takes the number as a CFNumber through the selector path and sets the same
    // number.
    performSelector(s, "setNumberAsObj:", four.get());
    EXPECT_EQ(s->number(), 4);
}

TEST_F(KitTest, PreferencesRestoreStatesAndARestoredSelectActsOnce) {
    auto* t = find<QnToggleButton>("kit/toggle");
    auto* s = find<QnSelectButton>("kit/select");
    auto* ts = find<QnSendSelector>("kit/sendSelector");
    ASSERT_TRUE(t && s && ts);
    Ref<CFNumberRef> two = numberWithInt(2);
    // The same stored 2 restores a toggle as 1, the send selector as 2 and a select button as 1,
    // and only the select performs its action again.
    t->readPrefsFrom(prefsWith(t->tag(), "State", two.get()));
    EXPECT_EQ(t->state(), 1) << "read as a boolean";
    ts->readPrefsFrom(prefsWith(ts->tag(), "State", two.get()));
    EXPECT_EQ(ts->state(), 2);
    s->readPrefsFrom(prefsWith(s->tag(), "State", two.get()));
    EXPECT_EQ(s->state(), 1);
    ASSERT_EQ(controller->calls.size(), 1u) << "the restored select is carried out again";
    EXPECT_EQ(controller->calls[0].sender, "select");
    Ref<CFStringRef> word = stringWithUTF8("on");
    t->setState(0);
    // The string leaves the state at the 0 set just before.
    t->readPrefsFrom(prefsWith(t->tag(), "State", word.get()));
    EXPECT_EQ(t->state(), 0) << "a value of the wrong type counts as absent";
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    // A save and read round trip brings back state 2 after the state is reset to 0.
    ts->savePrefsTo(store.get());
    ts->setState(0);
    ts->readPrefsFrom(store.get());
    EXPECT_EQ(ts->state(), 2);
}

// ---- Tristate buttons and the send selector

TEST_F(KitTest, TheSendSelectorCyclesAndShowsItsTabledPictures) {
    auto* ts = find<QnSendSelector>("kit/sendSelector");
    ASSERT_NE(ts, nullptr);
    pass();
    EXPECT_EQ(differsFromPicture(ts, "send_off_0"), 0);
    // After click i + 1 the selector is in state 1, 2, then 0, and shows lit[i].
    const char* lit[] = {"send_pre_1", "send_post_1", "send_off_0"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(driver->click(ts));
        EXPECT_EQ(ts->state(), (i + 1) % 3);
        EXPECT_EQ(differsFromPicture(ts, lit[i]), 0) << lit[i];
    }
    EXPECT_EQ(controller->calls.size(), 3u);
    // With state 1 and setOn(false) the unlit picture of that state shows; setState(7) then keeps
    // state 1.
    ts->setState(1);
    ts->setOn(false);
    pass();
    EXPECT_EQ(differsFromPicture(ts, "send_pre_0"), 0) << "the unlit set";
    ts->setState(7);
    EXPECT_EQ(ts->state(), 1) << "a state outside 0-2 is ignored";
}

TEST_F(KitTest, AnInactiveTristateKeepsItsPictureUntilEnabled) {
    auto* ts = find<QnSendSelector>("kit/sendSelector");
    ASSERT_NE(ts, nullptr);
    // A state set while inactive is kept but shown only after enabling; meanwhile the inactive
    // picture shows and clicks are ignored.
    ts->setEnabled(false);
    ts->setState(2);
    pass();
    EXPECT_EQ(ts->state(), 2);
    EXPECT_EQ(differsFromPicture(ts, "send_0"), 0);
    ASSERT_TRUE(driver->click(ts));
    EXPECT_EQ(ts->state(), 2) << "inactive: no click";
    ts->setEnabled(true);
    pass();
    EXPECT_EQ(differsFromPicture(ts, "send_post_1"), 0);
}

// ---- Peak lamp and simple image

TEST_F(KitTest, APeakLampShowsOnlyThroughOverLoad) {
    auto* peak = dynamic_cast<QnPeak*>(find<NSView>("kit/peak"));
    ASSERT_NE(peak, nullptr);
    EXPECT_TRUE(peak->isHidden());
    // setHidden(false) by itself leaves the lamp hidden; only overLoad(true) shows it.
    peak->setHidden(false);
    EXPECT_TRUE(peak->isHidden());
    peak->overLoad(true);
    pass();
    EXPECT_FALSE(peak->isHidden());
    EXPECT_EQ(differsFromPicture(peak, "Peak"), 0);
    // overLoad(false) both hides the lamp and drops its image.
    peak->overLoad(false);
    EXPECT_TRUE(peak->isHidden());
    EXPECT_EQ(peak->image(), nullptr);
}

TEST_F(KitTest, ASimpleImageIgnoresSetState) {
    auto* simple = find<QnSimpleImage>("kit/simple");
    ASSERT_NE(simple, nullptr);
    pass();
    // setState: through the selector leaves the picture as it was, and disabling keeps the same
    // picture.
    performSelector(simple, "setState:", 1);
    simple->setEnabled(false);
    pass();
    EXPECT_FALSE(simple->enabled());
    EXPECT_EQ(differsFromPicture(simple, "Peak"), 0);
}

// ---- Knobs

TEST_F(KitTest, ANewKnobShowsTheFrameBelowItsExactPosition) {
    auto* k = find<QnSendKnob>("kit/sendKnob");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->maxValue(), 32767);
    // The knob's 21 frames split 0-32767 into 20 steps and show the frame below the exact
    // position: 16383 is step 9.9997 and shows the frame under the middle, 16384 is step 10.0003
    // and shows the middle one.
    k->setDoubleValue(16383);
    pass();
    EXPECT_EQ(differsFromPicture(k, "Level_1130"), 0);
    k->setDoubleValue(16384);
    pass();
    EXPECT_EQ(differsFromPicture(k, "Level_1200"), 0);
    k->setDoubleValue(0);
    pass();
    EXPECT_EQ(differsFromPicture(k, "Level_0700"), 0);
    k->setDoubleValue(32767);
    pass();
    EXPECT_EQ(differsFromPicture(k, "Level_1700"), 0);
}

TEST_F(KitTest, EveryValueOfZeroToTwentyShowsItsOwnFrame) {
    auto* k = find<QnSmallEffectKnob>("kit/smallKnob");
    ASSERT_NE(k, nullptr);
    // With the range 0-20 each value has its own frame, so the frame equals the value.
    k->setMinValue(0);
    k->setMaxValue(20);
    auto* cell = dynamic_cast<QnKnobCell*>(k->cell());
    for (int v = 0; v <= 20; ++v) {
        k->setDoubleValue(v);
        EXPECT_EQ(cell->frameForValue(), v);
    }
    // Single precision: the fraction 7 / 20 times 20 reaches 7; the same
    // fraction multiplied in double falls just below it.
    EXPECT_EQ(int(20.0 * double(7.0f / 20.0f)), 6);
    // Value 7 of 20 must show the picture of frame 7.
    k->setDoubleValue(7);
    pass();
    EXPECT_EQ(differsFromPicture(k, "Dial-S2_1030"), 0);
}

TEST_F(KitTest, InactiveKnobsShowAFadedFrameOrTheirInactivePicture) {
    auto* k = find<QnSendKnob>("kit/sendKnob");
    auto* grey = find<QnSendGreyKnob>("kit/greyKnob");
    auto* dial = find<QnTypeDial>("kit/typeDial");
    ASSERT_TRUE(k && grey && dial);
    // The type dial has positions 0-4 with five ticks; its frames run opposite to its values,
    // value 0 showing Dial-5 and value 4 Dial-1.
    EXPECT_EQ(dial->maxValue(), 4);
    EXPECT_EQ(dial->sliderCell()->numberOfTickMarks(), 5);
    pass();
    EXPECT_EQ(differsFromPicture(dial, "REVERB_DELAY_TYPE_Dial-5"), 0) << "value 0";
    dial->setDoubleValue(4);
    pass();
    EXPECT_EQ(differsFromPicture(dial, "REVERB_DELAY_TYPE_Dial-1"), 0);
    // A send knob out of use fades the frame of its value: its pointer
    // still shows where the send stands.
    k->setDoubleValue(k->maxValue());
    grey->setDoubleValue(grey->maxValue());
    k->setEnabled(false);
    grey->setEnabled(false);
    dial->setEnabled(false);
    pass();
    // Knobs at their maximum show frame 20, compared with the 0.5 argument; the send knob keeps
    // its pointer rather than showing the pointerless Level_Disable.
    EXPECT_EQ(differsFromPicture(k, hx::panel::knobFrameName("Level_", 20, true), 0.5), 0);
    EXPECT_EQ(differsFromPicture(grey, hx::panel::knobFrameName("Level_G_", 20, true), 0.5), 0);
    EXPECT_NE(differsFromPicture(k, "Level_Disable"), 0) << "not the pointerless ball";
    EXPECT_EQ(differsFromPicture(dial, "REVERB_DELAY_TYPE_Dial-1", 0.5), 0) << "its frame at half";
    EXPECT_FALSE(k->isEnabled());
    // The knob's own isEnabled reports false while NSControl's stays true.
    EXPECT_TRUE(k->NSControl::isEnabled()) << "the platform control stays enabled";
}

TEST_F(KitTest, DragsMoveOneUnitPerPointAndAPressAloneNothing) {
    auto* k = find<QnSendKnob>("kit/sendKnob");
    ASSERT_NE(k, nullptr);
    k->setDoubleValue(100);
    // A press and release without movement leaves the value at 100.
    ASSERT_TRUE(driver->press(k));
    driver->releaseAt(k->convertPointToView(NSMakePoint(20, 20), nullptr));
    EXPECT_EQ(k->doubleValue(), 100) << "a press alone";
    struct Row {
        double up;
        double change;
    } rows[] = {{3, 3}, {0.4, 0}, {2.5, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.up);
        const double before = k->doubleValue();
        controller->calls.clear();
        ASSERT_TRUE(driver->drag(k, 0, r.up, 1)); // window y up
        EXPECT_EQ(k->doubleValue(), before + r.change);
        EXPECT_EQ(controller->calls.size(), 1u) << "one action per move";
    }
    controller->calls.clear();
    k->setDoubleValue(32760);
    // 32760 plus 30 would be 32790; the drag stops at the maximum, 32767.
    ASSERT_TRUE(driver->drag(k, 0, 30, 3));
    EXPECT_EQ(k->doubleValue(), 32767) << "a bound stops it";
}

TEST_F(KitTest, TheWheelStepsByRangeOverWidth) {
    auto* k = find<QnSendKnob>("kit/sendKnob");
    ASSERT_NE(k, nullptr);
    struct Row {
        const char* name;
        double dx, dy;
        bool inverted;
        // One wheel step from 16383 moves by about 819.18, 32767 over 40, up for a plain upward
        // scroll and down when inverted or horizontal.
        float want;
    } rows[] = {
        {"up", 0, 1, false, 17202.176f},
        {"inverted", 0, 1, true, 15563.825f},
        {"horizontal", 1, 0, false, 15563.825f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        k->setDoubleValue(16383);
        controller->calls.clear();
        ASSERT_TRUE(driver->scroll(k, r.dx, r.dy, r.inverted));
        EXPECT_FLOAT_EQ(float(k->doubleValue()), r.want);
        // The value must come back unchanged through a float, as it was set in single precision.
        EXPECT_EQ(k->doubleValue(), double(float(k->doubleValue()))) << "set in single precision";
        EXPECT_EQ(controller->calls.size(), 1u);
    }
    k->setDoubleValue(32767);
    ASSERT_TRUE(driver->scroll(k, 0, 5));
    EXPECT_EQ(k->doubleValue(), 32767) << "past the maximum: the maximum";
    controller->calls.clear();
    // With the knob not on, neither the wheel nor a drag moves it or sends an action.
    k->setOn(false);
    ASSERT_TRUE(driver->scroll(k, 0, -5));
    ASSERT_TRUE(driver->drag(k, 0, -5));
    EXPECT_EQ(k->doubleValue(), 32767) << "not _on: nothing";
    EXPECT_TRUE(controller->calls.empty());
}

TEST_F(KitTest, AnEmptyRangeShowsFrameZeroAndIgnoresTheWheel) {
    auto* k = find<QnBigEffectKnob>("kit/bigKnob");
    ASSERT_NE(k, nullptr);
    Ref<CFArrayRef> one = description("<string>only</string>");
    // A one-text table leaves the range 0-0: frame zero shows, the wheel sends nothing and the
    // text reads "only".
    k->setValues(one.get());
    EXPECT_EQ(k->maxValue(), 0);
    pass();
    EXPECT_EQ(differsFromPicture(k, "Dial-L2_700"), 0);
    controller->calls.clear();
    ASSERT_TRUE(driver->scroll(k, 0, 3));
    EXPECT_TRUE(controller->calls.empty());
    EXPECT_EQ(k->stringValueText(), "only");
}

TEST_F(KitTest, PreferencesAreReadSilentlyAndResetsSpareGreyAndMasterKnobs) {
    auto* kit = find<QnPopulatedImageView>("kit");
    auto* k = find<QnSendKnob>("kit/sendKnob");
    auto* grey = find<QnSendGreyKnob>("kit/greyKnob");
    auto* master = find<QnMasterKnob>("kit/masterKnob");
    ASSERT_TRUE(kit && k && grey && master);
    for (QnKnob* knob :
         {static_cast<QnKnob*>(k), static_cast<QnKnob*>(grey), static_cast<QnKnob*>(master)}) {
        // All three knobs get default 10 and value 500 before the kit saves its preferences.
        knob->setDefaultValue(10);
        knob->setDoubleValue(500);
    }
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    kit->savePrefsTo(store.get());
    k->setDoubleValue(1);
    controller->calls.clear();
    // Reading the saved preferences restores 500 and sends no action.
    k->readPrefsFrom(store.get());
    EXPECT_EQ(k->doubleValue(), 500);
    EXPECT_TRUE(controller->calls.empty()) << "readPrefsFrom: sends nothing";
    // resetEffects resets only the send knob to its default; resetToDefault also resets the grey
    // and master knobs.
    kit->resetEffects();
    EXPECT_EQ(k->doubleValue(), 10);
    EXPECT_EQ(grey->doubleValue(), 500);
    EXPECT_EQ(master->doubleValue(), 500);
    kit->resetToDefault();
    EXPECT_EQ(grey->doubleValue(), 10);
    EXPECT_EQ(master->doubleValue(), 10);
}

TEST_F(KitTest, APartialInvalidationRedrawsTheWholeKnob) {
    auto* k = find<QnSendKnob>("kit/sendKnob");
    ASSERT_NE(k, nullptr);
    // Marking only a corner dirty must still redraw every pixel of the knob.
    EXPECT_EQ(redrawnAfterACornerIsMarked(k), pixelsOf(k));
}

TEST_F(KitTest, TheFocusRingFollowsTheFirstResponder) {
    // Becoming first responder tells the cell to show the keyboard-focus
    // ring; resigning tells it to stop.
    for (const char* path : {"kit/sendKnob", "kit/fader", "kit/pan"}) {
        SCOPED_TRACE(path);
        auto* s = find<NSSlider>(path);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(s->cell()->showsFirstResponder());
        ASSERT_TRUE(window->makeFirstResponder(s));
        EXPECT_TRUE(s->cell()->showsFirstResponder());
        ASSERT_TRUE(window->makeFirstResponder(nullptr));
        EXPECT_FALSE(s->cell()->showsFirstResponder());
    }
}

TEST_F(KitTest, AKnobWithoutATableReadsItsValueInDecimal) {
    auto* k = find<QnSendKnob>("kit/sendKnob");
    ASSERT_NE(k, nullptr);
    // Without a table the value reads as its integer part in decimal: 1234.7 gives "1234".
    k->setDoubleValue(1234.7);
    EXPECT_EQ(utf8String(k->stringValue().get()), "1234");
    Ref<CFArrayRef> texts = description("<string>a</string><string>b</string>");
    k->setValues(texts.get());
    // The table is indexed by value minus the minimum, so the two texts cover values -2 and -1
    // only.
    k->setMinValue(-2); // now 0 (index 2) lies outside the table
    k->setDoubleValue(0);
    EXPECT_EQ(k->stringValueText(), "") << "nothing read outside the table";
}

} // namespace
