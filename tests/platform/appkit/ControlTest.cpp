// Controls acted on through the test driver: slider geometry and tracking,
// buttons, pop-up buttons, text fields and image views, and the driver's
// failure reasons.
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/TestDriver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hx::appkit;

namespace {

// Counts the actions it receives.
struct Receiver : NSObject {
    // Counts every action delivered through act:, whatever the sender.
    int actions = 0;
    // Holds the sender's doubleValue at each action, in order, but only when the sender converts
    // to an NSControl; other senders raise actions without adding a value.
    std::vector<double> values;
    void act(id sender) {
        ++actions;
        if (auto* c = objectAs<NSControl>(sender)) values.push_back(c->doubleValue());
    }
};

// Builds a 400 x 300 window for each test, a receiver of the registered class, and a driver that
// acts on that window.
struct ControlFixture : ::testing::Test {
    // receiverClass is declared first, so the class exists under its name before the body's
    // allocInit looks it up, and it is destroyed after the members declared below it.
    ControlFixture()
        : receiverClass(ClassDef<Receiver>("ControlTestReceiver", "NSObject")
                            .method("act:", &Receiver::act)) {
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 400, 300));
        // allocInit makes the object by class name and answers it as an NSObject pointer; the cast
        // holds because the class was registered with ClassDef<Receiver>.
        receiver.reset(static_cast<Receiver*>(allocInit("ControlTestReceiver")));
        // The driver is built last, once the window has its content rect, and sits in an optional
        // because it takes the window pointer at construction.
        driver.emplace(window.get());
    }
    ~ControlFixture() override { window->close(); }
    // Makes a view of type T with the given frame and name and puts it in the content view; the
    // name is what driver paths such as "pane/ok" look up.
    template <class T> T* add(NSRect frame, const std::string& name) {
        Ref<T*> v(new T());
        v->initWithFrame(frame);
        v->setObjectName(name);
        window->contentView()->addSubview(v);
        // Only types derived from NSControl get the receiver as target and act: as action; a plain
        // NSView is added without them.
        if constexpr (std::is_base_of_v<NSControl, T>) {
            v->setTarget(receiver.get());
            v->setAction("act:");
        }
        return v.get();
    }
    ScopedClass receiverClass;
    Ref<NSWindow*> window;
    Ref<Receiver*> receiver;
    std::optional<TestDriver> driver;
};

// ---- Sliders

struct SliderRow {
    // Label that SCOPED_TRACE shows when a row fails.
    const char* name;
    NSRect frame;
    // The minimum is never set; each row's max is the frame's long side less the 21-point knob
    // (167 - 21 = 146, 200 - 21 = 179), so one value unit is one point of travel.
    double max;
    NSPoint press; // in the slider (flipped: y from the top)
    // A vertical slider's top is its maximum: pressing at y 36.5 puts the knob centre there, its
    // top at 26, and the value at 146 - 26 = 120.
    double value;
    // Knob rect in the slider's flipped coordinates; on the horizontal rows a press at x 100 gives
    // knob left 100 - 10.5 = 89.5, the same as the value.
    NSRect knob;
};

// Each row presses a fresh slider at one point and checks both the value and where the knob is
// drawn.
TEST_F(ControlFixture, SliderPressPutsTheKnobCentreUnderThePointer) {
    const SliderRow rows[] = {
        {"vertical top", {{10, 10}, {30, 167}}, 146, {15, 10.5}, 146, {{0, 0}, {30, 21}}},
        {"vertical 36.5", {{10, 10}, {30, 167}}, 146, {15, 36.5}, 120, {{0, 26}, {30, 21}}},
        {"vertical bottom", {{10, 10}, {30, 167}}, 146, {15, 156.5}, 0, {{0, 146}, {30, 21}}},
        {"horizontal left", {{60, 10}, {200, 20}}, 179, {10.5, 10}, 0, {{0, 0}, {21, 20}}},
        {"horizontal middle", {{60, 10}, {200, 20}}, 179, {100, 10}, 89.5, {{89.5, 0}, {21, 20}}},
        {"horizontal right", {{60, 10}, {200, 20}}, 179, {189.5, 10}, 179, {{179, 0}, {21, 20}}},
    };
    for (const SliderRow& r : rows) {
        SCOPED_TRACE(r.name);
        auto* s = add<NSSlider>(r.frame, "slider");
        s->setMaxValue(r.max);
        // Starts at a third of the range, away from every expected value, so each row shows that
        // the press moved the knob.
        s->setDoubleValue(r.max / 3);
        // When the driver refuses the click, its failure reason is streamed into the assertion
        // message.
        ASSERT_TRUE(driver->click(s, r.press)) << driver->failure();
        EXPECT_DOUBLE_EQ(s->doubleValue(), r.value);
        EXPECT_EQ(s->sliderCell()->knobRectFlipped(true), r.knob);
        // Removed before the next row so the next click cannot land on an earlier slider at the
        // same frame.
        s->removeFromSuperview();
    }
}

TEST_F(ControlFixture, SliderDragFollowsThePointer) {
    // Same geometry as the vertical rows above: 146 value units over 146 points of track.
    auto* s = add<NSSlider>(NSMakeRect(10, 10, 30, 167), "fader");
    s->setMaxValue(146);
    s->setContinuous(true);
    // 12 points down in four moves (window y up).
    ASSERT_TRUE(driver->drag(s, 0, -12, 4, NSMakePoint(15, 36.5)));
    // Five values because a continuous slider sends once at the press and once per move.
    EXPECT_EQ(receiver->values, (std::vector<double>{120, 117, 114, 111, 108}));
    EXPECT_TRUE(s->isVertical());
}

// Compares continuous and non-continuous sending on the same slider, with the release well outside
// the slider in both halves.
TEST_F(ControlFixture, ContinuousSendsPerPressAndMoveOtherwiseOnceAtTheRelease) {
    auto* s = add<NSSlider>(NSMakeRect(10, 10, 200, 20), "s");
    s->setMaxValue(179);
    s->setContinuous(true);
    ASSERT_TRUE(driver->press(s, NSMakePoint(50, 10)));
    EXPECT_EQ(receiver->actions, 1);
    for (int i = 1; i <= 3; ++i)
        driver->moveTo(s->convertPointToView(NSMakePoint(50 + 10 * i, 10), nullptr));
    EXPECT_EQ(receiver->actions, 4);
    // The release, far outside: nothing more.
    driver->releaseAt(NSMakePoint(390, 290));
    EXPECT_EQ(receiver->actions, 4);

    // Reset so the non-continuous half counts from zero.
    receiver->actions = 0;
    s->setContinuous(false);
    ASSERT_TRUE(driver->press(s, NSMakePoint(50, 10)));
    driver->moveTo(s->convertPointToView(NSMakePoint(80, 10), nullptr));
    // Window point (390, 290) lies right of the slider's 10..210 span, so the tracked value ends
    // at the track's end.
    driver->moveTo(NSMakePoint(390, 290)); // far outside
    EXPECT_EQ(receiver->actions, 0);
    driver->releaseAt(NSMakePoint(390, 290));
    EXPECT_EQ(receiver->actions, 1);
    // The value was still tracked while the pointer was outside, so the last move pinned it at max
    // 179.
    EXPECT_DOUBLE_EQ(s->doubleValue(), 179) << "tracked wherever the pointer went";
}

// A cell that sends from its own continue hook and never sets the value.
struct OwnHookCell : NSSliderCell {
    // Accepts every press so tracking goes on to continueTracking.
    bool startTrackingAt(NSPoint, NSView*) override { return true; }
    // Sends through the control itself on each move and answers true to keep tracking; it never
    // touches the slider's value, which the later check of 50 relies on.
    bool continueTracking(NSPoint, NSPoint, NSView* view) override {
        static_cast<NSControl*>(view)->sendAction(action(), target());
        return true;
    }
};

// Its hit test always reports no hit; starts counts any start of tracking so the test can prove
// none happened.
struct NoHitCell : NSSliderCell {
    NSCellHitResult hitTestForEvent(NSEvent*, NSRect, NSView*) override { return NSCellHitNone; }
    bool startTrackingAt(NSPoint, NSView*) override {
        ++starts;
        return true;
    }
    int starts = 0;
};

// Checks what setCell carries over to a new cell, then that the cell's own hooks, not the slider,
// decide when actions go out.
TEST_F(ControlFixture, CellHooksDecideWhatIsSent) {
    auto* s = add<NSSlider>(NSMakeRect(10, 10, 200, 20), "s");
    s->setMaxValue(179);
    s->setDoubleValue(50);
    // Circular is set before the swap to show that the new cell keeps the type as well.
    s->setSliderType(NSSliderTypeCircular);
    Ref<OwnHookCell*> own(new OwnHookCell());
    s->setCell(own);
    EXPECT_EQ(s->maxValue(), 179) << "a new cell keeps the range";
    EXPECT_EQ(s->doubleValue(), 50);
    EXPECT_EQ(s->sliderType(), NSSliderTypeCircular) << "and the type";
    EXPECT_EQ(s->target(), receiver.get());
    // Back to linear before the drag.
    s->setSliderType(NSSliderTypeLinear);
    // 30 points right in 3 moves, starting from slider point (100, 10).
    ASSERT_TRUE(driver->drag(s, 30, 0, 3, NSMakePoint(100, 10)));
    EXPECT_EQ(receiver->actions, 3) << "one per move, none at the press or release";
    EXPECT_EQ(s->doubleValue(), 50);

    receiver->actions = 0;
    Ref<NoHitCell*> none(new NoHitCell());
    // With the hit test answering none, the drag below must never reach startTrackingAt.
    s->setCell(none);
    ASSERT_TRUE(driver->drag(s, 30, 0, 3, NSMakePoint(100, 10)));
    EXPECT_EQ(none->starts, 0) << "hit test 0: no tracking";
    EXPECT_EQ(receiver->actions, 0);
}

TEST_F(ControlFixture, NewCellKeepsThePicture) {
    // Registers a named 4 x 4 picture with an empty drawing callback; only the image's identity
    // matters here.
    registerPicture("ControlTestKnobPic", NSMakeSize(4, 4), [](cairo_t*, NSSize) {});
    auto* s = add<NSSlider>(NSMakeRect(10, 10, 200, 20), "s");
    NSImage* pic = NSImage::imageNamed("ControlTestKnobPic");
    ASSERT_NE(pic, nullptr);
    s->setImage(pic);
    Ref<NSSliderCell*> c(new NSSliderCell());
    s->setCell(c);
    // A pointer compare: the same image object, not an equal one, must come back after the swap.
    EXPECT_EQ(s->image(), pic);
    unregisterPicture("ControlTestKnobPic");
}

struct CommandSlider : NSSlider {
    // Modifier flags of the last mouseDown; 0 until one arrives.
    NSEventModifierFlags seen = 0;
    // Replaces the slider's own mouse handling, so no tracking or action happens; it only records
    // the flags.
    void mouseDown(NSEvent* e) override { seen = e->modifierFlags(); }
};

TEST_F(ControlFixture, MouseDownOverrideSeesCommand) {
    auto* s = add<CommandSlider>(NSMakeRect(10, 10, 30, 167), "s");
    // No point is given, so the driver picks one itself; the command modifier must arrive in the
    // event that reaches the override.
    ASSERT_TRUE(driver->click(s, std::nullopt, NSEventModifierFlagCommand));
    EXPECT_EQ(s->seen, 0x100000u);
}

// ---- Buttons

TEST_F(ControlFixture, ButtonSendsOnAReleaseInsideOnly) {
    // A toggle type, yet the click is expected to leave state at 0.
    auto* b = add<NSButton>(NSMakeRect(10, 10, 40, 20), "b");
    b->setButtonType(NSButtonTypeToggle);
    ASSERT_TRUE(driver->click(b));
    EXPECT_EQ(receiver->actions, 1);
    EXPECT_EQ(b->state(), 0) << "no state change";
    ASSERT_TRUE(driver->press(b));
    // The release lands at a window point far outside the button's 10..50 by 10..30 frame.
    driver->releaseAt(NSMakePoint(300, 200));
    EXPECT_EQ(receiver->actions, 1) << "a release outside sends nothing";
    // Disabled, the button sends nothing on a click.
    b->setEnabled(false);
    ASSERT_TRUE(driver->click(b));
    EXPECT_EQ(receiver->actions, 1);
}

TEST_F(ControlFixture, TransparentButtonDrawsNothingAndTakesClicks) {
    registerPicture("ControlTestRed", NSMakeSize(10, 10), [](cairo_t* cr, NSSize) {
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_paint(cr);
    });
    window->display();
    // Window rows count from the top: the button's y 10..30 in the 300-high window covers rows
    // 270..289, so row 280 lies inside it; the background is sampled before the button exists.
    const Pixel bg = window->pixel(30, 280);
    auto* b = add<NSButton>(NSMakeRect(10, 10, 40, 20), "b");
    b->setImage(NSImage::imageNamed("ControlTestRed"));
    b->setTransparent(true);
    window->displayIfNeeded();
    // While transparent, nothing of the red picture is drawn.
    EXPECT_EQ(window->pixel(30, 280), bg);
    // Clicks still land and send while transparent.
    ASSERT_TRUE(driver->click(b));
    EXPECT_EQ(receiver->actions, 1);
    // Opaque again: the picture, scaled proportionally (20 x 20), centred.
    b->setTransparent(false);
    b->setBordered(false);
    window->displayIfNeeded();
    // The 20 x 20 picture centred in the 40-point width spans window x 20..39 (button left 10,
    // plus 10), so x 30 is red and x 15 still shows the background.
    EXPECT_EQ(window->pixel(30, 280), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(window->pixel(15, 280), bg);
    unregisterPicture("ControlTestRed");
}

// ---- Pop-up buttons

TEST_F(ControlFixture, PopUpChoosingSelectsAndSends) {
    auto* p = add<NSPopUpButton>(NSMakeRect(10, 250, 120, 20), "mode");
    for (const char* t : {"One", "Two", "Three", "Four"})
        p->addItemWithTitle(t);
    // Inserting at 0 shifts the four titles to indices 1..4, and the selection moves with One from
    // 0 to 1.
    p->insertItemWithTitle("Zero", 0);
    // Index 4 is now Four, leaving Zero, One, Two and Three.
    p->removeItemAtIndex(4);
    EXPECT_EQ(p->numberOfItems(), 4);
    EXPECT_EQ(p->indexOfSelectedItem(), 1) << "the selection moved with the insertion";
    // The driver finds the pop-up by its name and picks index 2, which is Two.
    ASSERT_TRUE(driver->choose("mode", 2)) << driver->failure();
    EXPECT_EQ(p->indexOfSelectedItem(), 2);
    EXPECT_EQ(p->titleOfSelectedItem(), "Two");
    EXPECT_EQ(receiver->actions, 1);
    // No menu overlay may remain open in the window's frame view after the choice.
    EXPECT_EQ(NSMenuOverlay::openIn(window->frameView()), nullptr) << "the overlay closed";

    // With auto-enabling off, the item's own enabled flag decides; item 3 is Three.
    p->setAutoenablesItems(false);
    p->itemAtIndex(3)->setEnabled(false);
    // The driver action itself succeeds although nothing is selected or sent.
    ASSERT_TRUE(driver->choose("mode", 3));
    EXPECT_EQ(p->indexOfSelectedItem(), 2) << "a disabled item cannot be chosen";
    EXPECT_EQ(receiver->actions, 1);
    p->setAutoenablesItems(true);
    ASSERT_TRUE(driver->choose("mode", 3));
    EXPECT_EQ(p->indexOfSelectedItem(), 3) << "auto-enabling ignores the item's flag";
    p->removeAllItems();
    // -1 marks no selection once the menu is empty.
    EXPECT_EQ(p->indexOfSelectedItem(), -1);
}

TEST_F(ControlFixture, PopUpTakesItemsFromAnArrayOfTextsOnly) {
    auto* p = add<NSPopUpButton>(NSMakeRect(10, 250, 120, 20), "mode");
    const void* texts[] = {CFSTR("A"), CFSTR("B")};
    Ref<CFArrayRef> good(CFArrayCreate(nullptr, texts, 2, &kCFTypeArrayCallBacks));
    // performSelector answers a boxed result, read back with boolValue.
    EXPECT_TRUE(performSelector(p, "addItemsWithTitles:", good.get()).boolValue());
    EXPECT_EQ(p->numberOfItems(), 2);
    EXPECT_EQ(p->titleOfSelectedItem(), "A");
    Ref<CFNumberRef> one = numberWithInt(1);
    const void* mixed[] = {CFSTR("C"), one.get()};
    Ref<CFArrayRef> bad(CFArrayCreate(nullptr, mixed, 2, &kCFTypeArrayCallBacks));
    // The number makes the whole call fail, and the text C ahead of it is not added either.
    EXPECT_FALSE(p->addItemsWithTitles(bad.get()));
    EXPECT_EQ(p->numberOfItems(), 2) << "nothing added";
}

// Cells may answer their size, orientation and tick marks themselves.
struct FixedCell : NSSliderCell {
    // Answers regular size whatever is set, and setControlSize does nothing, so the slider's
    // setter cannot change the answer.
    NSControlSize controlSize() const override { return NSControlSizeRegular; }
    void setControlSize(NSControlSize) override {}
    // Reports vertical regardless of the frame's shape.
    bool isVertical() const override { return true; }
    NSInteger numberOfTickMarks() const override { return 0; }
};

// The slider's answers must come from the cell even after the slider's own setters are called.
TEST_F(ControlFixture, CellAnswersReachTheSlider) {
    auto* s = add<NSSlider>(NSMakeRect(10, 10, 200, 20), "s");
    Ref<FixedCell*> c(new FixedCell());
    s->setCell(c);
    // Set on the slider; the checks below expect the cell's fixed answers regardless.
    s->setControlSize(NSControlSizeSmall);
    s->setNumberOfTickMarks(5);
    EXPECT_EQ(s->controlSize(), NSControlSizeRegular);
    EXPECT_EQ(s->sliderCell()->numberOfTickMarks(), 0);
    EXPECT_TRUE(s->sliderCell()->isVertical()) << "though wider than high";
}

// ---- Text fields

struct AskingField : NSTextField {
    // How many times editing was asked for.
    int asked = 0;
    // Refuses every request, so editing never begins and each later click asks again.
    bool textShouldBeginEditing(id) override {
        ++asked;
        return false;
    }
};

TEST_F(ControlFixture, FieldAsksBeforeEditingOnlyWhenEnabledAndEditable) {
    auto* f = add<AskingField>(NSMakeRect(10, 10, 80, 20), "f");
    f->setEditable(true);
    // The click's result is ignored; only the number of asks is checked.
    driver->click(f);
    driver->click(f);
    EXPECT_EQ(f->asked, 2);
    // The disabled click here and the non-editable click below must not ask.
    f->setEnabled(false);
    driver->click(f);
    f->setEnabled(true);
    f->setEditable(false);
    driver->click(f);
    EXPECT_EQ(f->asked, 2);
}

TEST_F(ControlFixture, FieldValuesReadLenientlyWrittenAsG) {
    auto* f = add<NSTextField>(NSMakeRect(10, 10, 80, 20), "f");
    // Reading is lenient: the leading 12.5 is taken and the trailing text ignored, and intValue
    // truncates it to 12.
    f->setStringValueFromCString("12.5dB");
    EXPECT_DOUBLE_EQ(f->doubleValue(), 12.5);
    EXPECT_EQ(f->intValue(), 12);
    // Values are written %g-style, so 0.25 stays short and 1e7 becomes 1e+07.
    f->setFloatValue(0.25f);
    EXPECT_EQ(utf8String(f->stringValue()), "0.25");
    f->setDoubleValue(1e7);
    EXPECT_EQ(utf8String(f->stringValue()), "1e+07");
}

TEST_F(ControlFixture, FieldTextYellowOnBlackCentred) {
    auto* f = add<NSTextField>(NSMakeRect(100, 100, 80, 20), "f");
    f->setDrawsBackground(true);
    f->setBackgroundColor(NSColor::blackColor());
    f->setTextColor(NSColor::yellowColor());
    f->setFont(NSFont::fontWithName(CFSTR("Arial"), 9));
    f->setAlignment(NSTextAlignmentCenter);
    f->setStringValueFromCString("-12.5");
    // Draws the whole window so its pixels can be read back.
    window->display();
    // Rows 180..199 from the top, columns 100..179.
    int left = 1000, right = -1, yellow = 0;
    for (int y = 180; y < 200; ++y)
        for (int x = 100; x < 180; ++x) {
            const Pixel p = window->pixel(x, y);
            // Neither yellow nor black has any blue, so blue in any pixel means another colour was
            // drawn.
            EXPECT_EQ(p.b, 0) << "nothing but yellow on black";
            // Any lit pixel is text and widens the left..right span of the glyphs.
            if (p.r > 0 || p.g > 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                // Anti-aliased yellow keeps red equal to green.
                EXPECT_EQ(p.r, p.g);
            }
            // Pixels near full yellow count as solid text.
            if (p.r > 200 && p.g > 200) ++yellow;
        }
    EXPECT_GT(yellow, 5);
    // The margin from column 100 to the first lit column and from the last lit column to 179 may
    // differ by at most 2.
    EXPECT_NEAR((left - 100) - (179 - right), 0, 2) << "centred";
    // The field's top-left pixel is painted black.
    EXPECT_EQ(window->pixel(100, 180), (Pixel{0, 0, 0, 255}));
    // Column 99 is just left of the field and must match the window background sampled at (5, 5).
    EXPECT_EQ(window->pixel(99, 180), window->pixel(5, 5)) << "the background stays inside";
}

// ---- Image views

// The picture fills the bounds; off (disabled), the same picture is laid
// at the dimmed opacity over the window's background.
TEST_F(ControlFixture, ImageViewPictureFillsItsBoundsAndOffIsDimmed) {
    // A 10 x 20 picture, red in its first 10 rows and blue in its last 10.
    registerPicture("ControlTestArrow", NSMakeSize(10, 20), [](cairo_t* cr, NSSize) {
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_rectangle(cr, 0, 0, 10, 10);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 1);
        cairo_rectangle(cr, 0, 10, 10, 10);
        cairo_fill(cr);
    });
    // 40 x 40 at y 10 in the 300-high window covers rows 250..289 from the top.
    auto* v = add<NSImageView>(NSMakeRect(10, 10, 40, 40), "img");
    // An unflipped view; the red-over-blue checks show the picture is still drawn upright.
    EXPECT_FALSE(v->isFlipped());
    v->setImage(NSImage::imageNamed("ControlTestArrow"));
    window->display();
    // Upright: red over blue, filling 40 x 40 (rows 250..289).
    EXPECT_EQ(window->pixel(30, 255), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(window->pixel(30, 285), (Pixel{0, 0, 255, 255}));
    // Corner points (11, 250) and (48, 289) show the picture stretched over the full 40 x 40, not
    // kept at its 1:2 aspect.
    EXPECT_EQ(window->pixel(11, 250), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(window->pixel(48, 289), (Pixel{0, 0, 255, 255}));
    // Every third row from 250 to 289, 14 samples, taken at full strength for the blend check.
    std::vector<Pixel> enabled;
    for (int y = 250; y < 290; y += 3)
        enabled.push_back(window->pixel(30, y));
    const Pixel bg = window->pixel(5, 5);
    v->setEnabled(false);
    window->display();
    // Each channel of a disabled pixel must equal a * on + (1 - a) * bg within 2, the picture laid
    // at opacity a over the background.
    const double a = NSView::kDimmedOpacity;
    for (int y = 250, i = 0; y < 290; y += 3, ++i) {
        const Pixel on = enabled[std::size_t(i)], off = window->pixel(30, y);
        EXPECT_NEAR(off.r, a * on.r + (1 - a) * bg.r, 2) << y;
        EXPECT_NEAR(off.g, a * on.g + (1 - a) * bg.g, 2) << y;
        EXPECT_NEAR(off.b, a * on.b + (1 - a) * bg.b, 2) << y;
    }
    v->setEnabled(true);
    window->display();
    EXPECT_EQ(window->pixel(30, 255), (Pixel{255, 0, 0, 255})) << "on again, at full strength";
    unregisterPicture("ControlTestArrow");
}

// ---- The driver's failure reasons

TEST_F(ControlFixture, DriverFailsCoveredHiddenOrUnknownViewsWithTheReason) {
    // A plain view, so add wires no target; its child button is set up by hand below.
    auto* pane = add<NSView>(NSMakeRect(0, 0, 200, 200), "pane");
    Ref<NSButton*> b(new NSButton());
    b->initWithFrame(NSMakeRect(10, 10, 40, 20));
    b->setObjectName("ok");
    b->setTarget(receiver.get());
    b->setAction("act:");
    pane->addSubview(b);
    // find walks slash-separated names down from the window's views.
    EXPECT_EQ(driver->find("pane/ok"), b.get());
    EXPECT_EQ(driver->find("pane/missing"), nullptr);
    // A failed find leaves a reason naming the missing part and the whole path.
    EXPECT_EQ(driver->failure(), "name not found: missing (in pane/missing)");
    EXPECT_FALSE(driver->click("pane/missing"));

    // Added after pane, so it sits above it and overlaps the button's 10..50 by 10..30 frame where
    // the driver clicks.
    auto* cover = add<NSView>(NSMakeRect(0, 0, 100, 100), "cover");
    EXPECT_FALSE(driver->click("pane/ok"));
    EXPECT_EQ(driver->failure(), "point covered: pane/ok by cover");
    cover->removeFromSuperview();

    // Hiding the parent is enough; the reason names the button's path.
    pane->setHidden(true);
    EXPECT_FALSE(driver->click("pane/ok"));
    EXPECT_EQ(driver->failure(), "view hidden: pane/ok");
    EXPECT_EQ(receiver->actions, 0);
    pane->setHidden(false);
    EXPECT_TRUE(driver->click("pane/ok"));
    // A successful action leaves an empty reason.
    EXPECT_EQ(driver->failure(), "");
    EXPECT_EQ(receiver->actions, 1);
}

} // namespace

namespace {

// The operations the framework's classes offer by selector text: what a
// description, a menu, a notification or another object can name. Each is
// answered by respondsToSelector on an instance made by class name (the
// application: NSApp). Getters answering a new text or URL are not offered
// by selector: nothing would own the answer.
struct Offered {
    // Class name as allocInit knows it.
    const char* cls;
    // Selector texts, each checked with respondsToSelector on one instance of the class.
    std::vector<const char*> selectors;
};

// Built once on first use and kept for the rest of the process.
const std::vector<Offered>& offeredTable() {
    static const std::vector<Offered> table = {
        {"NSView",
         {"initWithFrame:",
          "frame",
          "setFrame:",
          "bounds",
          "isFlipped",
          "tag",
          "setTag:",
          "isHidden",
          "setHidden:",
          "setNeedsDisplay:",
          "setNeedsDisplayInRect:",
          "drawRect:",
          "addSubview:",
          "removeFromSuperview",
          "superview",
          "window",
          "hitTest:",
          "convertPoint:fromView:",
          "convertPoint:toView:",
          "convertRect:fromView:",
          "convertRect:toView:",
          "mouseDown:",
          "mouseDragged:",
          "mouseUp:",
          "scrollWheel:",
          "keyDown:",
          "acceptsFirstResponder",
          "becomeFirstResponder",
          "resignFirstResponder",
          "nextResponder"}},
        {"NSImageView", {"image", "setImage:", "isEnabled", "setEnabled:"}},
        {"NSControl", {"cell",         "setCell:",        "target",          "setTarget:",
                       "action",       "setAction:",      "sendAction:to:",  "doubleValue",
                       "floatValue",   "intValue",        "setDoubleValue:", "setFloatValue:",
                       "setIntValue:", "setStringValue:", "isEnabled",       "setEnabled:",
                       "isContinuous", "setContinuous:",  "image",           "setImage:",
                       "controlSize",  "setControlSize:"}},
        {"NSSlider",
         {"minValue", "maxValue", "setMinValue:", "setMaxValue:", "isVertical", "sliderType",
          "numberOfTickMarks", "setNumberOfTickMarks:", "allowsTickMarkValuesOnly",
          "setAllowsTickMarkValuesOnly:", "altIncrementValue", "setAltIncrementValue:"}},
        {"NSSliderCell",
         {"controlView", "target", "setTarget:", "action", "image", "setImage:", "controlSize",
          "setControlSize:", "setShowsFirstResponder:", "trackRect",
          "drawingRectForBounds:", "knobRectFlipped:", "drawWithFrame:inView:",
          "drawBarInside:flipped:", "drawKnob:", "startTrackingAt:inView:",
          "continueTracking:at:inView:", "stopTracking:at:inView:mouseIsUp:"}},
        {"NSButton",
         {"state", "setState:", "setButtonType:", "isBordered", "setBordered:", "alternateImage",
          "setAlternateImage:", "isTransparent", "setTransparent:"}},
        {"NSTextField",
         {"isEditable", "setEditable:", "isSelectable", "setSelectable:", "isBordered",
          "setBordered:", "drawsBackground", "setDrawsBackground:", "textColor",
          "setTextColor:", "backgroundColor", "setBackgroundColor:", "font",
          "setFont:", "alignment", "setAlignment:", "textShouldBeginEditing:"}},
        {"NSPopUpButton",
         {"addItemWithTitle:", "addItemsWithTitles:", "insertItemWithTitle:atIndex:",
          "removeItemAtIndex:", "removeAllItems", "selectItemAtIndex:", "indexOfSelectedItem",
          "numberOfItems", "itemAtIndex:", "autoenablesItems", "setAutoenablesItems:", "menu"}},
        {"NSWindow", {"contentView", "makeFirstResponder:", "firstResponder", "close", "display"}},
        {"NSApplication",
         {"delegate", "setDelegate:", "run", "mainMenu",
          "setMainMenu:", "sendAction:to:from:", "terminate:", "stop:", "stopModalWithCode:"}},
        {"NSAlert",
         {"alertStyle", "setAlertStyle:", "setMessageText:", "setInformativeText:",
          "addButtonWithTitle:", "runModal"}},
        {"NSSavePanel",
         {"canCreateDirectories",
          "setCanCreateDirectories:", "setDirectoryURL:", "setNameFieldStringValue:", "runModal"}},
    };
    return table;
}

TEST(Selectors, EveryOperationTheFrameworkClassesOfferIsRegistered) {
    std::vector<std::string> missing;
    for (const Offered& row : offeredTable()) {
        // NSApplication is taken from the existing NSApp instead of being made anew; every other
        // class is made by allocInit from its name.
        Ref<NSObject*> o = std::string(row.cls) == "NSApplication"
                               ? Ref<NSObject*>::retained(NSApp)
                               : Ref<NSObject*>(allocInit(row.cls));
        // A class that allocInit cannot make is reported once and its selectors skipped.
        if (!o) {
            missing.push_back(std::string(row.cls) + " (class)");
            continue;
        }
        for (const char* sel : row.selectors)
            if (!respondsToSelector(o.get(), sel))
                missing.push_back(std::string(row.cls) + " " + sel);
    }
    // All gaps are gathered first and each is reported as its own failure, so one run lists every
    // missing selector.
    for (const std::string& m : missing)
        ADD_FAILURE() << "not registered: " << m;
}

} // namespace
