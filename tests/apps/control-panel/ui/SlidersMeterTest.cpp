// The fader, the pan slider and the level meter, acted on through the test
// driver; the meter's fall on the virtual platform clock.
#include "UiFixture.h"

#include "apps/control-panel/ui/QnLevelMeter.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnPanSlider.h"

#include "platform/base/HXClock.h"

#include <cmath>

using namespace uitest;

namespace {

// A value table of n strings "e0" to "e(n-1)"; a fader with n entries ranges over 0 to n-1.
Ref<CFArrayRef> texts(int n) {
    std::string xml;
    for (int i = 0; i < n; ++i)
        xml += "<string>e" + std::to_string(i) + "</string>";
    return description(xml);
}

struct SliderTest : UiFixture {
    // Adds a fader named "fader"; with zero entries it gets no table at all.
    QnLevelSlider* fader(NSRect frame, int entries) {
        auto* f = add<QnLevelSlider>(frame, "fader");
        if (entries) f->setValues(texts(entries).get());
        pass();
        return f;
    }
    NSImage* pic(const char* name) { return NSImage::imageNamed(std::string(name)); }
    // Draws the picture into a rectangle of the view (its coordinates), as
    // the reference of a pixel comparison.
    void drawIn(NSView* v, const char* name, NSRect r, double opacity = 1.0) {
        // A null target view converts the view's rectangle to window coordinates, where the
        // reference is drawn.
        pic(name)->drawInRect(v->convertRectToView(r, nullptr), NSZeroRect, NSCompositeSourceOver,
                              opacity, true, nullptr);
    }
    // The pixels of a vertical fader differing from its fill and handle
    // drawn alone.
    long faderDiffers(QnLevelSlider* f, NSRect fill, double handleY, const char* handle,
                      double fillOpacity = 1.0) {
        // Zero means the fader's window rectangle matches the reference pixel for pixel.
        return differingPixels(windowRectOf(f), [&] {
            drawIn(f, "Feder_mizo_act", fill, fillOpacity);
            // The handle at its picture's natural size.
            const NSSize size = pic(handle)->size();
            drawIn(f, handle, NSMakeRect(0, handleY, size.width, size.height));
        });
    }
};

// ---- Fader

TEST_F(SliderTest, APressPutsTheHandleUnderThePointer) {
    // Range 0 to 146. The value falls one per point below y 10.5: 10.5 gives 146, 36.5 gives 146 -
    // 26 = 120, and 156.5 gives 0.
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    const double from[] = {10.5, 36.5, 156.5}, want[] = {146, 120, 0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(driver->click(f, NSMakePoint(15, from[i])));
        EXPECT_EQ(f->doubleValue(), want[i]) << from[i];
    }
    EXPECT_EQ(controller->calls.size(), 3u) << "one action per press, none on release";
}

TEST_F(SliderTest, ADragFollowsThePointerWithAnActionPerMove) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    // The press at y 36.5 sends 120, then four moves sharing the 12-point drag send one action
    // each, 3 apart, making five values.
    ASSERT_TRUE(driver->drag(f, 0, -12, 4, NSMakePoint(15, 36.5)));
    EXPECT_EQ(controller->values(), (std::vector<double>{120, 117, 114, 111, 108}));
}

// A command-click sets 120 wherever it lands; a disabled fader still sends on it.
TEST_F(SliderTest, ACommandClickResetsTo120) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    f->setDoubleValue(3);
    ASSERT_TRUE(driver->click(f, NSMakePoint(15, 150), NSEventModifierFlagCommand));
    EXPECT_EQ(f->doubleValue(), 120.0);
    EXPECT_EQ(controller->calls.size(), 1u);
    f->setEnabled(false);
    ASSERT_TRUE(driver->click(f, NSMakePoint(15, 150), NSEventModifierFlagCommand));
    EXPECT_EQ(controller->calls.size(), 2u) << "whatever the enabled state";
}

// One wheel step from 120 adds 0.87425. At the top, 146, the value stays but an action is still
// sent, hence two calls for two steps.
TEST_F(SliderTest, TheWheelStepsAndStopsAtTheTop) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    f->setDoubleValue(120);
    ASSERT_TRUE(driver->scroll(f, 0, 1));
    EXPECT_FLOAT_EQ(float(f->doubleValue()), 120.87425f);
    f->setDoubleValue(146);
    ASSERT_TRUE(driver->scroll(f, 0, 1));
    EXPECT_EQ(f->doubleValue(), 146);
    EXPECT_EQ(controller->calls.size(), 2u);
}

// 128 entries make the range 0 to 127, and value v shows entry 127 - v: 127 shows e0, 120 shows
// e7, 0 shows e127. At -3 the index 130 is past the table, so the text is empty.
TEST_F(SliderTest, TheTableIsReadFromTheTop) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 128);
    EXPECT_EQ(f->maxValue(), 127);
    struct Row {
        double value;
        const char* text;
    } rows[] = {{127, "e0"}, {120, "e7"}, {0, "e127"}};
    for (const Row& r : rows) {
        f->setDoubleValue(r.value);
        EXPECT_EQ(utf8String(f->stringValue().get()), r.text);
        EXPECT_EQ(utf8String(f->cell()->stringValue().get()), r.text);
    }
    f->setMinValue(-3);
    f->setDoubleValue(-3);
    EXPECT_EQ(f->stringValueText(), "") << "none past the table";
    // With no table the text is the value with its fraction dropped: 250.6 shows 250.
    auto* bare = fader(NSMakeRect(60, 20, 30, 167), 0);
    bare->setMaxValue(300);
    bare->setDoubleValue(250.6);
    EXPECT_EQ(bare->stringValueText(), "250");
}

// Two rows, disabled then switched off; each row re-enables and switches the fader back on, so the
// next row tests one condition alone.
TEST_F(SliderTest, OnButInactiveOrActiveButOffIgnoresTheWheelAndGreysTheHandle) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row == 0 ? "inactive" : "off");
        f->setDoubleValue(73);
        if (row == 0)
            f->setEnabled(false);
        else
            f->setOn(false);
        controller->calls.clear();
        ASSERT_TRUE(driver->scroll(f, 0, 1));
        EXPECT_EQ(f->doubleValue(), 73);
        EXPECT_TRUE(controller->calls.empty());
        pass();
        // The handle is drawn one point below the top of the knob rectangle in flipped
        // coordinates.
        const NSRect k = f->sliderCell()->knobRectFlipped(true);
        // 73 of 0-146: half of the 157 usable points filled, at half opacity.
        const NSRect fill = NSMakeRect(12, 157 * 0.5, 6, 157 * 0.5);
        EXPECT_EQ(faderDiffers(f, fill, k.origin.y + 1, "Feder-G", 0.5), 0);
        f->setEnabled(true);
        f->setOn(true);
    }
}

TEST_F(SliderTest, TheHandleSitsOnePointBelowTheKnobRectangle) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    // 146 is the top of the range, so the fill covers all 157 usable points from y 0.
    f->setDoubleValue(146); // knob rectangle {0, 0, 30, 21}
    pass();
    EXPECT_EQ(f->sliderCell()->knobRectFlipped(true), NSMakeRect(0, 0, 30, 21));
    EXPECT_EQ(faderDiffers(f, NSMakeRect(12, 0, 6, 157), 1, "Feder_act"), 0);
}

TEST_F(SliderTest, AVerticalBarAtHalfRangeFillsFromTheValueDown) {
    // Three entries give a range of 0 to 2, so value 1 is half.
    auto* f = fader(NSMakeRect(20, 20, 30, 210), 3); // range 0-2
    f->setDoubleValue(1);
    pass();
    const NSRect k = f->sliderCell()->knobRectFlipped(true);
    // 210 - 10 = 200 usable: a fill 100 high whose top is 100 below the bar's.
    EXPECT_EQ(faderDiffers(f, NSMakeRect(12, 100, 6, 100), k.origin.y + 1, "Feder_act"), 0);
}

TEST_F(SliderTest, AHorizontalFadersTrackLiesTwelveBelowTheTop) {
    // With no table the range stays at its default; value 0 puts the 21-high handle at x 0, y 10,
    // over a 6-high three-part track at y 12.
    auto* f = fader(NSMakeRect(20, 250, 100, 30), 0);
    f->setDoubleValue(0);
    pass();
    EXPECT_EQ(differingPixels(
                  windowRectOf(f),
                  [&] {
                      NSDrawThreePartImage(f->convertRectToView(NSMakeRect(0, 12, 100, 6), nullptr),
                                           pic("TexturedSliderTrackLeft"),
                                           pic("TexturedSliderTrackFill"),
                                           pic("TexturedSliderTrackRight"), false,
                                           NSCompositeSourceOver, 1.0, false);
                      pic("Feder_act")
                          ->drawInRect(
                              f->convertRectToView(
                                  NSMakeRect(0, 10, pic("Feder_act")->size().width, 21), nullptr),
                              NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
                  }),
              0);
}

// Reading an empty dictionary moves the fader to the reset position 120 and sends one action.
TEST_F(SliderTest, PreferencesRestoreTheValueOrTheResetPositionWithAnAction) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    f->setDoubleValue(10);
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    f->readPrefsFrom(store.get());
    EXPECT_EQ(f->doubleValue(), 120) << "no dictionary: the reset position";
    EXPECT_EQ(controller->calls.size(), 1u);
    Ref<CFStringRef> word = stringWithUTF8("loud");
    struct Row {
        const char* name;
        CFTypeRef value;
        double want;
    };
    Ref<CFNumberRef> v50 = numberWithDouble(50), huge = numberWithDouble(1000),
                     nan = numberWithDouble(NAN);
    controller->calls.clear();
    Ref<CFMutableDictionaryRef> other = mutableDictionary();
    // Entries are keyed by the fader's tag and a key name; "Other" is not the key read for the
    // value.
    panel::storePrefs(other.get(), f->tag(), "Other", v50.get());
    f->readPrefsFrom(other.get());
    EXPECT_EQ(f->doubleValue(), 120) << "a dictionary without \"Value\" leaves the value";
    EXPECT_EQ(controller->calls.size(), 1u) << "and still sends";
    // Each row starts from the previous row's value: the 1000 row clamps to 146, and the string
    // and NaN rows, read as missing, leave that 146 in place. Every read sends exactly one action.
    const Row rows[] = {{"stored", v50.get(), 50},
                        {"out of range: clamped", huge.get(), 146},
                        {"wrong type: as missing", word.get(), 146},
                        {"not finite: as missing", nan.get(), 146}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        controller->calls.clear();
        Ref<CFMutableDictionaryRef> s = mutableDictionary();
        panel::storePrefs(s.get(), f->tag(), "Value", r.value);
        f->readPrefsFrom(s.get());
        EXPECT_EQ(f->doubleValue(), r.want);
        EXPECT_EQ(controller->calls.size(), 1u);
    }
    f->setDoubleValue(33);
    // The dictionary emptied by the first read now receives 33, and reading it back restores 33.
    f->savePrefsTo(store.get());
    f->setDoubleValue(1);
    f->readPrefsFrom(store.get());
    EXPECT_EQ(f->doubleValue(), 33);
}

TEST_F(SliderTest, SetCurValueSetsThePositionAndTellsTheTargetAndTheValueFieldReachesTheCell) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    // setCurValue moves the position and sends the value; 26 of 0-146 shows entry 146 - 26 = e120.
    f->setCurValue(26);
    EXPECT_EQ(f->doubleValue(), 26);
    EXPECT_EQ(f->curValue(), 26);
    EXPECT_EQ(controller->values(), std::vector<double>{26});
    EXPECT_EQ(utf8String(f->stringValue().get()), "e120");
    auto* field = add<NSTextField>(NSMakeRect(60, 20, 40, 12), "field", false);
    f->setValueField(field);
    // The cell must be a QnLevelSliderCell for the value field to be checked on it.
    auto* cell = dynamic_cast<QnLevelSliderCell*>(f->cell());
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->valueField(), field);
}

TEST_F(SliderTest, APartialInvalidationRedrawsTheWholeSlider) {
    auto* f = fader(NSMakeRect(20, 20, 30, 167), 147);
    auto* p = add<QnPanSlider>(NSMakeRect(100, 300, 60, 14), "pan");
    // Marking only a corner as needing display still repaints every pixel of the slider, for the
    // fader and the pan alike.
    EXPECT_EQ(redrawnAfterACornerIsMarked(f), pixelsOf(f));
    EXPECT_EQ(redrawnAfterACornerIsMarked(p), pixelsOf(p));
}

// ---- Pan slider

TEST_F(SliderTest, ACommandClickCentresThePanWithABlueHandle) {
    auto* p = add<QnPanSlider>(NSMakeRect(20, 300, 60, 14), "pan");
    p->setDoubleValue(7);
    // A command-click centres the pan at 0 whatever the point and sends one action.
    ASSERT_TRUE(driver->click(p, NSMakePoint(50, 7), NSEventModifierFlagCommand));
    EXPECT_EQ(p->doubleValue(), 0);
    EXPECT_EQ(controller->calls.size(), 1u);
    const NSRect k = p->sliderCell()->knobRectFlipped(true);
    // Centred in the handle rectangle, one point below the middle.
    const NSRect handle =
        NSMakeRect(k.origin.x + std::round((21 - 9) / 2.0), 1 + std::round((14 - 13) / 2.0), 9, 13);
    EXPECT_EQ(differingPixels(windowRectOf(p),
                              [&] {
                                  NSImage::imageNamed(std::string("LR_position_blue"))
                                      ->drawInRect(p->convertRectToView(handle, nullptr),
                                                   NSZeroRect, NSCompositeSourceOver, 1.0, true,
                                                   nullptr);
                              }),
              0);
}

TEST_F(SliderTest, TheHandleIsBlueWithinHalfAStepOfTheCentre) {
    auto* p = add<QnPanSlider>(NSMakeRect(20, 300, 60, 14), "pan");
    const struct {
        double value;
        bool blue;
    } rows[] = {{0.4, true}, {-0.4, true}, {0.5, false}, {-0.5, false}};
    for (const auto& r : rows) {
        EXPECT_EQ(panRound(r.value) == 0, r.blue) << r.value;
        p->setDoubleValue(r.value);
        pass();
        const NSRect k = p->sliderCell()->knobRectFlipped(true);
        const NSRect handle = NSMakeRect(k.origin.x + 6, 2, 9, 13);
        EXPECT_EQ(differingPixels(windowRectOf(p),
                                  [&] {
                                      NSImage::imageNamed(
                                          std::string(r.blue ? "LR_position_blue" : "LR_position"))
                                          ->drawInRect(p->convertRectToView(handle, nullptr),
                                                       NSZeroRect, NSCompositeSourceOver, 1.0, true,
                                                       nullptr);
                                  }),
                  0)
            << r.value;
    }
}

TEST_F(SliderTest, TheWheelMovesThePanInWholeStepsTowardTheCentre) {
    auto* p = add<QnPanSlider>(NSMakeRect(20, 300, 60, 14), "pan");
    // One upward wheel step raises -3 to -2 and -15 to -14 but leaves 3 and 15 where they are;
    // every result is whole and every step sends an action, so four calls.
    const struct { double from, to; } rows[] = {{-3, -2}, {3, 3}, {15, 15}, {-15, -14}};
    for (const auto& r : rows) {
        p->setDoubleValue(r.from);
        ASSERT_TRUE(driver->scroll(p, 0, 1));
        EXPECT_EQ(p->doubleValue(), r.to) << r.from;
        EXPECT_EQ(p->doubleValue(), std::trunc(p->doubleValue()));
    }
    EXPECT_EQ(controller->calls.size(), 4u);
    p->setEnabled(false);
    controller->calls.clear();
    ASSERT_TRUE(driver->scroll(p, 0, 1));
    EXPECT_TRUE(controller->calls.empty()) << "disabled: no wheel";
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    p->setDoubleValue(-6);
    p->savePrefsTo(store.get());
    p->setDoubleValue(0);
    p->readPrefsFrom(store.get());
    EXPECT_EQ(p->doubleValue(), -6);
    // Restoring -6 from the stored dictionary sends exactly one action.
    EXPECT_EQ(controller->calls.size(), 1u) << "reading always ends with an action";
}

// ---- Level meter

struct MeterTest : UiFixture {
    MeterTest() {
        meter = add<QnLevelMeter>(NSMakeRect(20, 20, 10, 127), "meter", false);
        // The frame is set again because a new meter sits at the origin; 128 thresholds follow, 0
        // down to -127.
        meter->setFrame(NSMakeRect(20, 20, 10, 127)); // a new meter sits at the origin
        std::string xml;
        for (int i = 0; i < 128; ++i)
            xml += "<integer>" + std::to_string(-i) + "</integer>";
        meter->setValues(description(xml).get());
        pass();
    }
    // Sets the level, runs the clock, and answers the segments the draw showed.
    int drawAfter(float level, std::uint64_t ms) {
        // The clock is advanced in nanoseconds before the level is set, so the fall counts that
        // elapsed time.
        clock.runFor(ms * 1000000);
        meter->setFloatValue(level);
        pass();
        return meter->lastIndex();
    }
    hx::clock::VirtualClock clock; // before the meter: its creation time
    QnLevelMeter* meter = nullptr;
};

TEST_F(MeterTest, ThresholdsDecideTheLitSegments) {
    const struct {
        float level;
        int lit;
    } rows[] = {{1.0f, 127}, {0.5f, 120}, {0.0f, 85}, {-0.5f, 0}};
    for (const auto& r : rows) {
        // Levels become decibels as 20·log10, with 0 taken as -42: 1.0 gives 0 dB and 127 lit, 0.5
        // about -6.02 and 120 lit, 0 gives 85. The log of -0.5 is NaN, which lights nothing.
        const float db = r.level != 0 ? 20.0f * std::log10(r.level) : -42.0f;
        EXPECT_EQ(127 - meter->getIndexForValue(db), r.lit) << r.level;
    }
}

// From 127 each 50 ms draw falls 3: 124, 121 … 1 are 42 values, then 0, padded with zeros to 45.
TEST_F(MeterTest, ADropFallsThreeSegmentsPerFiftyMillisecondDraw) {
    EXPECT_EQ(drawAfter(1.0f, 0), 127);
    std::vector<int> shown;
    for (int i = 0; i < 45; ++i)
        shown.push_back(drawAfter(-0.5f, 50));
    std::vector<int> want;
    for (int v = 124; v > 0; v -= 3)
        want.push_back(v);
    want.push_back(0);
    want.resize(shown.size(), 0);
    EXPECT_EQ(shown, want);
}

TEST_F(MeterTest, DrawsTenMillisecondsApartStillFall) {
    std::vector<int> shown{drawAfter(1.0f, 0)};
    for (int i = 0; i < 4; ++i)
        shown.push_back(drawAfter(-0.5f, 10));
    // The fall is 3 per 50 ms with the fraction dropped: after 10, 20, 30 and 40 ms it is 0.6,
    // 1.2, 1.8 and 2.4, giving 127, 126, 126, 125.
    EXPECT_EQ(shown, (std::vector<int>{127, 127, 126, 126, 125}));
}

TEST_F(MeterTest, TheLevelItShowsAtRestIsNotDrawnAgainAndTheFallCountsFromIt) {
    // The idle poll hands the same level twenty times a second: a meter
    // that stands at it draws nothing, yet a drop afterwards falls three
    // segments per 50 ms as if each had been drawn.
    EXPECT_EQ(drawAfter(1.0f, 0), 127);
    window->resetCounters();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(drawAfter(1.0f, 50), 127);
    EXPECT_EQ(window->counters().drawRectCalls, 0);
    // Only 3 below 127 after five rests, so the fall counts from the last poll at rest, not from
    // the first.
    EXPECT_EQ(drawAfter(-0.5f, 50), 124);
    // Falling, the same level draws on every poll.
    window->resetCounters();
    EXPECT_EQ(drawAfter(-0.5f, 50), 121);
    EXPECT_EQ(window->counters().drawRectCalls, 1);
}

TEST_F(MeterTest, AMeterAtRestIsDarkenedWhenDisabledAndLitWhenEnabled) {
    // At rest at level 0 (85 lit): disabling sets the same level, and the
    // bar still goes dark; enabling lights it again with no new level.
    drawAfter(0.0f, 0);
    for (int i = 0; i < 20; ++i)
        drawAfter(0.0f, 50);
    ASSERT_EQ(meter->lastIndex(), 85);
    const NSRect r = windowRectOf(meter);
    // The reference is the meter picture with everything above the lit segments covered by black
    // at 0.8 opacity.
    auto shows = [&](int lit) {
        return differingPixels(r, [&] {
            QnLevelMeter::meterImage()->drawInRect(r, NSZeroRect, NSCompositeSourceOver, 1.0, true,
                                                   nullptr);
            NSColor::blackColor()->colorWithAlphaComponent(0.8)->set();
            NSRectFill(NSMakeRect(r.origin.x, r.origin.y + lit, 10, 127 - lit));
        });
    };
    EXPECT_EQ(shows(85), 0);
    meter->setEnabled(false);
    pass();
    EXPECT_EQ(shows(0), 0);
    meter->setEnabled(true);
    pass();
    EXPECT_EQ(shows(85), 0);
    // Re-enabled, the same level again still shows 85.
    EXPECT_EQ(drawAfter(0.0f, 50), 85);
    EXPECT_EQ(shows(85), 0);
}

TEST_F(MeterTest, ARiseShowsAtOnce) {
    drawAfter(0.0f, 0);
    // A rise shows at once; after 1 ms the drop to 0.5 has fallen less than a segment, so 127
    // holds.
    EXPECT_EQ(drawAfter(1.0f, 1), 127);
    EXPECT_EQ(drawAfter(0.5f, 1), 127) << "held";
    EXPECT_EQ(drawAfter(1.0f, 1), 127);
}

TEST_F(MeterTest, TheUnlitTopIsDarkenedToAFifth) {
    // 0.5 lights 120, so the top 7 segments are darkened.
    drawAfter(0.5f, 0); // 120 lit
    const NSRect r = windowRectOf(meter);
    EXPECT_EQ(differingPixels(r,
                              [&] {
                                  QnLevelMeter::meterImage()->drawInRect(
                                      r, NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
                                  NSColor::blackColor()->colorWithAlphaComponent(0.8)->set();
                                  NSRectFill(NSMakeRect(r.origin.x, r.origin.y + 120, 10, 7));
                              }),
              0);
}

TEST_F(MeterTest, ADisabledMeterIsAllDarkAtLevelZero) {
    drawAfter(1.0f, 0);
    meter->setEnabled(false);
    pass();
    // Disabling sets the level to 0 yet darkens the whole bar, not just the 42 segments level 0
    // would leave unlit.
    EXPECT_EQ(meter->floatValue(), 0);
    const NSRect r = windowRectOf(meter);
    EXPECT_EQ(differingPixels(r,
                              [&] {
                                  QnLevelMeter::meterImage()->drawInRect(
                                      r, NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
                                  NSColor::blackColor()->colorWithAlphaComponent(0.8)->set();
                                  NSRectFill(r);
                              }),
              0);
}

TEST_F(MeterTest, AChangeRepaintsOnlyTheMetersRectangle) {
    auto* other = add<QnLevelMeter>(NSMakeRect(60, 20, 10, 127), "other", false);
    other->setFrame(NSMakeRect(60, 20, 10, 127));
    drawAfter(0.2f, 0);
    std::vector<Pixel> before;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 440; ++x)
            before.push_back(window->pixel(x, y));
    window->resetCounters();
    drawAfter(1.0f, 20);
    // Pixel rows count from the top of the 400-high window, so the meter's frame at y 20 and 127
    // high starts at row 400 - 20 - 127 = 253.
    const PixelRect meterPx{20, 400 - 20 - 127, 10, 127};
    EXPECT_EQ(window->counters().lastRegion, meterPx);
    EXPECT_EQ(window->counters().pixelsDrawn, meterPx.area())
        << "the meter alone: opaque, it hides the frame and content views behind it";
    // Every pixel outside the meter's rectangle must match the snapshot taken before the change.
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 440; ++x) {
            const bool inside = x >= meterPx.x && x < meterPx.x + meterPx.width && y >= meterPx.y &&
                                y < meterPx.y + meterPx.height;
            if (!inside) {
                ASSERT_EQ(window->pixel(x, y), before[std::size_t(y * 440 + x)]) << x << "," << y;
            }
        }
}

TEST_F(MeterTest, PastOneHundredTwentyEightThresholdsTheFirstAreKept) {
    std::string xml;
    // Thresholds 0, -2 … -258; only the first 128, down to -254, are used.
    for (int i = 0; i < 130; ++i)
        xml += "<integer>" + std::to_string(-2 * i) + "</integer>";
    log.clear();
    meter->setValues(description(xml).get());
    EXPECT_EQ(logCount("the 2 past them are ignored"), 1);
    // -254 is the last threshold kept, index 127; -300 reaches none and also gives 127, while
    // values() still holds all 130.
    EXPECT_EQ(meter->getIndexForValue(-254), 127);
    EXPECT_EQ(meter->getIndexForValue(-300), 127) << "none reached";
    EXPECT_EQ(CFArrayGetCount(meter->values()), 130);
}

} // namespace
