// The select bar, the monitor-mix views, the master pair and the mixer pane
// built from the bundle's controls description, with recording stand-ins
// for the parts the effects and settings views bring (groups, status).
#include "tests/apps/control-panel/ui/MixerFixture.h"

#include "apps/control-panel/ui/QnButtonSwitcherGroup.h"
#include "apps/control-panel/ui/QnEffectsSwitcherGroup.h"
#include "apps/control-panel/ui/QnStatusDisplay.h"

#include "apps/control-panel/ui/QnDynSelectBar.h"
#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnLevelMeter.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnMasterChannels.h"
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnMonMix.h"
#include "apps/control-panel/ui/QnPanSlider.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "apps/control-panel/ui/QnTristateButton.h"
#include "platform/base/HXPath.h"

#include <cairo.h>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace uitest {
namespace {

// Reads a control's string value as UTF-8, so read-outs and dB labels can be compared with plain
// string literals.
std::string text(NSControl* c) {
    return utf8String(c->stringValue().get());
}

// ---- Select bar

class SelectBarTest : public MixerFixture {
protected:
    // The bar is built with tag 40, and that tag is the key under which it reads and writes its
    // preferences in the store tests below.
    SelectBarTest() {
        Ref<QnDynSelectBar*> b(static_cast<QnDynSelectBar*>(allocInit("QnDynSelectBar")));
        b->initWithFrameAndTag(NSMakeRect(40, 300, 900, 12), 40);
        window->contentView()->addSubview(b.get());
        bar = b.get();
    }
    // Each bar has one status word; kOn and kShown are separate flags in it, so a bar can be shown
    // without being on.
    bool on(int i) const { return bar->status()[i] & QnDynSelectBar::kOn; }
    bool shown(int i) const { return bar->status()[i] & QnDynSelectBar::kShown; }
    QnDynSelectBar* bar = nullptr;
};

// Bars 0-7 and 12 start shown and bars 8-11 start hidden. Turning one bar on turns the previous
// one off. Turning off a bar that is not on changes nothing.
TEST_F(SelectBarTest, OneBarIsOnAtATime) {
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(shown(i), i < 8 || i == 12) << i;
    bar->setOnForBar(true, 5);
    bar->setOnForBar(true, 3);
    EXPECT_TRUE(on(3));
    EXPECT_FALSE(on(5));
    // Bar 5 is switched on again here so that the next line's "off for bar 3" acts on a bar that
    // is already off, and bar 5 must stay on.
    bar->setOnForBar(true, 5);
    bar->setOnForBar(false, 3);
    EXPECT_TRUE(on(5));
    // A bar number of -1 clears the on flag of every bar, unlike -2, which is rejected in the next
    // test.
    bar->setOnForBar(true, -1);
    for (int i = 0; i < 13; ++i)
        EXPECT_FALSE(on(i)) << i;
    // Linking pair 1 swaps its two bars (2 and 3) for the linked bar 9. Unlinking swaps them back.
    bar->setLinkedForPair(true, 1);
    EXPECT_TRUE(shown(9));
    EXPECT_FALSE(shown(2));
    EXPECT_FALSE(shown(3));
    bar->setLinkedForPair(false, 1);
    EXPECT_FALSE(shown(9));
    EXPECT_TRUE(shown(2) && shown(3));
}

// Out-of-range numbers change nothing, so bar 2 stays on. Bar 13 is rejected twice, once by
// setOnForBar and once by setVisibleForBar, hence the count of 2 lines. Pair 4 is rejected by
// setLinkedForPair.
TEST_F(SelectBarTest, NumbersOutsideTheTableAreIgnoredWithALine) {
    bar->setOnForBar(true, 2);
    bar->setOnForBar(true, 13);
    bar->setOnForBar(true, -2);
    bar->setVisibleForBar(false, 13);
    bar->setLinkedForPair(true, 4);
    EXPECT_TRUE(on(2));
    EXPECT_EQ(logCount("Select bar 13 does not exist; ignored"), 2);
    EXPECT_EQ(logCount("Select bar -2 does not exist; ignored"), 1);
    EXPECT_EQ(logCount("Select pair 4 does not exist; ignored"), 1);
}

TEST_F(SelectBarTest, AnOnBarDrawsOffWhileDisabledAndAHiddenOneNothing) {
    // The static bar table gives each bar's x offset, width and its on/off pictures. The test
    // draws those pictures itself to compare them with what the bar drew.
    const auto& t = QnDynSelectBar::bars();
    bar->setOnForBar(true, 12);
    pass();
    // Bar 12's slot is converted to window coordinates. The 260-point inset below leaves a strip
    // that no other bar's picture covers, so a match there depends on bar 12 alone.
    const NSRect r = bar->convertRectToView(NSMakeRect(t[12].x, 0, t[12].width, 12), nullptr);
    const NSRect master = NSMakeRect(r.origin.x + 260, r.origin.y, r.size.width - 260, 12);
    // drawn(pic) returns how many pixels in the master strip differ once pic is drawn over bar
    // 12's slot. Zero means the window already shows that picture there.
    auto drawn = [&](NSImage* pic) {
        // Only the master bar reaches past x 600 of the bar.
        return differingPixels(master, [&] {
            pic->drawInRect(r, NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
        });
    };
    EXPECT_EQ(drawn(t[12].on), 0);
    // When the bar is disabled, bar 12 keeps its on flag but is drawn with its off picture. So the
    // off picture matches and the on picture no longer does.
    bar->setEnabled(false);
    pass();
    EXPECT_EQ(drawn(t[12].off), 0);
    EXPECT_GT(drawn(t[12].on), 0);
    bar->setVisibleForBar(false, 12);
    pass();
    // A hidden bar draws nothing, so the strip matches the window with nothing drawn over it.
    EXPECT_EQ(differingPixels(master, [] {}), 0);
}

TEST_F(SelectBarTest, StoredStatusWordsComeBackAsTheyAre) {
    // The store nests one dictionary per bar, keyed by the bar's tag ("40"). Inside it, each bar
    // has a "BarNStatus" word; 3 sets both the shown and the on flag of bar 4.
    Ref<CFMutableDictionaryRef> d = mutableDictionary();
    CFDictionarySetValue(d, CFSTR("Bar4Status"), numberWithInt(3).get());
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    CFDictionarySetValue(store, CFSTR("40"), d.get());
    bar->readPrefsFrom(store);
    EXPECT_TRUE(shown(4) && on(4));
    // Bars without a stored word keep their default word: 1 (shown, off) for bars 0-7 and 12, and
    // 0 for the rest.
    for (int i = 0; i < 13; ++i)
        if (i != 4) {
            EXPECT_EQ(bar->status()[i], i < 8 || i == 12 ? 1 : 0) << i;
        }
    Ref<CFMutableDictionaryRef> saved = mutableDictionary();
    // Saving writes one "BarNStatus" entry for each of the 13 bars, and the word read in comes
    // back out unchanged (3).
    bar->savePrefsTo(saved);
    auto mine = static_cast<CFDictionaryRef>(CFDictionaryGetValue(saved, CFSTR("40")));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(mine), 13);
    EXPECT_EQ(hx::appkit::intValue(CFDictionaryGetValue(mine, CFSTR("Bar4Status"))), 3);
}

// ---- Monitor mix

class MonMixTest : public MixerFixture {
protected:
    MonMixTest() {
        // add<> places the controls at fixed window rectangles. The wheel events below are aimed
        // at (150, 108), which lies inside the slider's frame.
        slider = add<QnMonMixSlider>(NSMakeRect(100, 100, 200, 16), "monMix");
        view = add<QnMonMixView>(NSMakeRect(100, 200, 300, 12), "monMixView", false);
        // With an index picture 20 points wide in a 300-point view, the indicator's travel is 300
        // - 20 = 280 points, the factor used in the position test.
        view->setIndexSize(NSMakeSize(20, 12));
    }
    // Builds a scroll event at a point on the slider. When inverted is true, the event carries the
    // system's inverted ("natural") scrolling flag.
    Ref<NSEvent*> wheel(double dx, double dy, bool inverted) {
        return NSEvent::scrollEvent(NSMakePoint(150, 108), dx, dy, inverted, 0, window.get());
    }
    QnMonMixSlider* slider = nullptr;
    QnMonMixView* view = nullptr;
};

TEST_F(MonMixTest, CommandClickCentresWithOneAction) {
    // setIntValue sends no action: the controller's list ends up holding only the centred value
    // from the click.
    slider->setIntValue(100);
    pass();
    // A Command-click jumps the slider to the centre, 16383, and sends exactly one action rather
    // than one per drag step.
    EXPECT_TRUE(driver->click(slider, std::nullopt, NSEventModifierFlagCommand))
        << driver->failure();
    EXPECT_EQ(slider->intValue(), 16383);
    EXPECT_EQ(controller->values(), std::vector<double>{16383});
}

// Each row starts at a set value and applies one wheel step. Vertical dy=1 raises the value by 163
// (0 to 163, 16383 to 16546). Horizontal dx=1 lowers it by 164 (16383 to 16219). An inverted
// vertical step from 0 leaves 0.
TEST_F(MonMixTest, TheWheelStepsByTheSlidersWidth) {
    const struct {
        double dx, dy;
        bool inverted;
        int from, to;
    } rows[] = {{0, 1, false, 0, 163},
                {0, 1, true, 0, 0},
                {1, 0, false, 16383, 16219},
                {0, 1, false, 16383, 16546}};
    for (const auto& r : rows) {
        slider->setIntValue(r.from);
        slider->scrollWheel(wheel(r.dx, r.dy, r.inverted).get());
        EXPECT_EQ(slider->intValue(), r.to) << r.dx << " " << r.dy << " " << r.inverted;
    }
    // Every step, including the one that leaves 0, reports its new value once, in row order.
    EXPECT_EQ(controller->values(), (std::vector<double>{163, 0, 16219, 16546}));
}

TEST_F(MonMixTest, OffOutlastsEnablingAndPreferencesAlwaysReport) {
    // setOn(false) must win over a later setEnabled(true). The base NSSlider::isEnabled is read
    // directly to see the real enabled state beneath any override.
    slider->setOn(false);
    slider->setEnabled(true);
    EXPECT_FALSE(slider->NSSlider::isEnabled());
    slider->scrollWheel(wheel(0, 1, false).get());
    EXPECT_TRUE(controller->calls.empty()) << "a disabled slider ignores the wheel";
    // Turning the slider back on re-enables it without reporting anything; the only report below
    // comes from reading preferences.
    slider->setOn(true);
    EXPECT_TRUE(slider->NSSlider::isEnabled());
    // Reading from a null store still reports a value: the centre, 16383.
    slider->readPrefsFrom(nullptr);
    EXPECT_EQ(controller->values(), std::vector<double>{16383});
}

TEST_F(MonMixTest, TheIndicatorSitsAtItsPositionAndAHalfOpaqueKnobWhenDisabled) {
    view->setIntValue(16383);
    // Worked value: 280 points of travel times 16383 / 32639 gives x = 140.54 within the view.
    EXPECT_NEAR(view->indexRect().origin.x, 280.0 * 16383 / 32639, 1e-9);
    EXPECT_NEAR(view->indexRect().origin.x, 140.54, 0.01);
    pass();
    // The same index picture serves as the view's indicator and as the slider's knob, so one image
    // is compared against both.
    NSImage* pic = QnMonMixView::indexImage();
    ASSERT_NE(pic, nullptr);
    const NSRect at = view->convertRectToView(view->indexRect(), nullptr);
    EXPECT_EQ(differingPixels(windowRectOf(view),
                              [&] {
                                  pic->drawInRect(at, NSZeroRect, NSCompositeSourceOver, 1.0, true,
                                                  nullptr);
                              }),
              0);
    // Past 32,639 the picture stays inside the view.
    view->setIntValue(32767);
    pass();
    const NSRect right = windowRectOf(view);
    EXPECT_EQ(differingPixels(NSMakeRect(NSMaxX(right), right.origin.y, 10, 12), [] {}), 0);

    slider->setEnabled(false);
    pass();
    // The cell's knob rectangle for the current value is turned into the rectangle where the
    // picture is drawn, using the same helper the cell uses.
    NSRect knob = static_cast<NSSliderCell*>(slider->cell())->knobRectFlipped(slider->isFlipped());
    const NSRect pr = QnMonMixSliderCell::knobPictureRect(knob, pic->size());
    const NSRect w = slider->convertRectToView(pr, nullptr);
    // When disabled, the knob is the same picture drawn at alpha 0.5.
    EXPECT_EQ(differingPixels(windowRectOf(slider),
                              [&] {
                                  pic->drawInRect(w, NSZeroRect, NSCompositeSourceOver, 0.5, true,
                                                  nullptr);
                              }),
              0);
}

// Any mark on the slider redraws all of it; focus shows through its cell.
TEST_F(MonMixTest, AMarkRedrawsTheWholeSliderAndFocusShowsThroughItsCell) {
    // Marking one corner as needing display must lead to every pixel of the slider being redrawn.
    EXPECT_EQ(redrawnAfterACornerIsMarked(slider), pixelsOf(slider));
    QnMonMixSliderCell* cell = static_cast<QnMonMixSliderCell*>(slider->cell());
    EXPECT_FALSE(cell->showsFirstResponder());
    // The cell reports showsFirstResponder only while the slider is the window's first responder,
    // and stops once the responder is cleared.
    ASSERT_TRUE(window->makeFirstResponder(slider));
    EXPECT_EQ(window->firstResponder(), slider);
    EXPECT_TRUE(cell->showsFirstResponder());
    ASSERT_TRUE(window->makeFirstResponder(nullptr));
    EXPECT_FALSE(cell->showsFirstResponder());
}

// The slider draws its cell in its own bounds: the knob picture alone, at
// its place for the value (no track, no bar), in the window and in the PNG
// written from it.
TEST_F(MonMixTest, TheSliderDrawsOnlyItsKnobWhereTheValuePutsIt) {
    NSImage* pic = QnMonMixView::indexImage();
    ASSERT_NE(pic, nullptr);
    // Left end, centre and right end of the range. The far-end choice below flips at 16384.
    for (int value : {0, 16383, 32767}) {
        slider->setIntValue(value);
        pass();
        const NSRect knob =
            static_cast<NSSliderCell*>(slider->cell())->knobRectFlipped(slider->isFlipped());
        const NSRect at = slider->convertRectToView(
            QnMonMixSliderCell::knobPictureRect(knob, pic->size()), nullptr);
        EXPECT_EQ(differingPixels(windowRectOf(slider),
                                  [&] {
                                      pic->drawInRect(at, NSZeroRect, NSCompositeSourceOver, 1.0,
                                                      true, nullptr);
                                  }),
                  0)
            << value;
        // The PNG holds what the window shows: the knob's centre carries the
        // picture, the slider's far end (away from the knob) the background.
        const std::string file = root.path() + "/monmix.png";
        // The window is written to a PNG, and cairo reads it back as a 32-bit ARGB image surface.
        // A failed read gives an error status, which the next line checks.
        ASSERT_TRUE(window->writePNG(file));
        cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
        ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
        const auto* data = cairo_image_surface_get_data(png);
        const int stride = cairo_image_surface_get_stride(png);
        // PNG rows run from the top, while window y runs up from the bottom, hence height - y.
        // Each pixel takes 4 bytes at row * stride + x * 4, read as one native 32-bit word, as
        // cairo's ARGB32 format stores it.
        auto pngPixel = [&](double x, double y) {
            const int row = int(window->size().height - y);
            std::uint32_t v;
            std::memcpy(&v, data + row * stride + int(x) * 4, 4);
            return v;
        };
        // The window pixel is packed as A<<24 | R<<16 | G<<8 | B, the same order cairo's ARGB32
        // word uses, so the two words can be compared directly.
        auto windowPixel = [&](double x, double y) {
            const Pixel p = window->pixel(int(x), int(window->size().height - y));
            return std::uint32_t(p.a) << 24 | std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 |
                   std::uint32_t(p.b);
        };
        const NSRect w = windowRectOf(slider);
        const double cx = NSMidX(at), cy = NSMidY(at);
        // Values below 16384 put the knob in the left half, so the sample is taken 2 points inside
        // the right end; otherwise it is taken 2 points inside the left end. For example, 16383
        // samples the right end.
        const double farX = value < 16384 ? NSMaxX(w) - 2 : w.origin.x + 2;
        EXPECT_EQ(pngPixel(cx, cy), windowPixel(cx, cy)) << value;
        EXPECT_EQ(pngPixel(farX, cy), windowPixel(farX, cy)) << value;
        // Knob centre and far end must differ; otherwise the two equality checks above would pass
        // even on an empty window.
        EXPECT_NE(pngPixel(cx, cy), pngPixel(farX, cy)) << value;
        cairo_surface_destroy(png);
    }
}

// ---- Master pair

class MasterTest : public MixerFixture {
protected:
    MasterTest() {
        Ref<QnMasterPair*> m(static_cast<QnMasterPair*>(allocInit("QnMasterPair")));
        // Tag 35 is the key the pair's preferences are stored under, as the select test's store
        // shows.
        m->initWithFrameAndTag(NSMakeRect(880, 40, 110, 372), 35);
        m->setDelegate(recorder.get());
        m->setObjectName("master");
        window->contentView()->addSubview(m.get());
        master = m.get();
    }
    // Moves the master fader to the position of a named scale entry, calls the fader action
    // directly, and returns the last report the recorder logged for "master".
    Report faderAt(const std::string& entry) {
        master->masterFader()->setDoubleValue(positionOf(master->masterFader(), entry));
        master->doFader(master->masterFader());
        return recorder->of("master").back();
    }
    QnMasterPair* master = nullptr;
};

TEST_F(MasterTest, TheGainFoldsInMuteAndSaturates) {
    const struct {
        const char* entry;
        float value;
        std::int32_t fixed;
    } rows[] = {{"MUTE", 0.0f, 0}, {"0.0 dB", 0.5f, 16384}, {"+6.0 dB", 1.0f, 32767}};
    for (const auto& r : rows) {
        const Report m = faderAt(r.entry);
        EXPECT_FLOAT_EQ(float(m.value), r.value) << r.entry;
        EXPECT_EQ(m.channel, r.fixed) << r.entry;
        EXPECT_EQ(text(master->dBMasterValue()), r.entry);
    }
    faderAt("0.0 dB");
    pass();
    recorder->clear();
    // Mute reports a channel of 0 but leaves the dB read-out at the fader's "0.0 dB". Unmuting
    // reports the fader's 16384 again.
    EXPECT_TRUE(driver->click(master->masterMute())) << driver->failure();
    ASSERT_EQ(recorder->of("master").size(), 1u);
    EXPECT_EQ(recorder->of("master")[0].channel, 0);
    EXPECT_EQ(text(master->dBMasterValue()), "0.0 dB");
    EXPECT_TRUE(driver->click(master->masterMute())) << driver->failure();
    EXPECT_EQ(recorder->of("master").back().channel, 16384);
    // The same saturation holds for 32-bit values: fader 73 gives 2^30 (1073741824), and fader 146
    // would give 2^31, which is clamped to 0x7FFFFFFF.
    master->masterFader()->setDoubleValue(146);
    EXPECT_EQ(master->faderValueForChannel(0), 0x7FFFFFFF);
    master->masterFader()->setDoubleValue(73);
    EXPECT_EQ(master->faderValueForChannel(0), 1073741824);
}

TEST_F(MasterTest, TheLampLightsAtFullLevelOnly) {
    // Only a level of exactly 1.0 lights a peak lamp: 0.99999 leaves the left lamp dark, though
    // the meter still shows the value.
    master->updateLevelsLeftRight(0.99999f, 1.0f);
    EXPECT_TRUE(master->masterPeakLeft()->isHidden());
    EXPECT_FALSE(master->masterPeakRight()->isHidden());
    EXPECT_FLOAT_EQ(master->masterVULeft()->floatValue(), 0.99999f);
    // The lit lamp goes out on its own within 0.6 s.
    runFor(0.6);
    EXPECT_TRUE(master->masterPeakRight()->isHidden());
}

TEST_F(MasterTest, ASendEffectLightsTheDisplayOnlyLamp) {
    // An "EffectChanged" notification carries the effect group's name and value. Only the
    // "sendEffects" group lights the master's solo lamp; "dynamicEffects" leaves it at 0.
    Ref<CFMutableDictionaryRef> info = mutableDictionary();
    CFDictionarySetValue(info, CFSTR("GroupName"), CFSTR("dynamicEffects"));
    CFDictionarySetValue(info, CFSTR("Value"), numberWithInt(1).get());
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                               info);
    EXPECT_EQ(master->masterSolo()->state(), 0);
    CFDictionarySetValue(info, CFSTR("GroupName"), CFSTR("sendEffects"));
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), nullptr,
                                                               info);
    EXPECT_EQ(master->masterSolo()->state(), 1);
    EXPECT_EQ(logCount("Setting master to 1"), 1);
    pass();
    recorder->clear();
    // Clicking the solo lamp neither changes its state nor reports anything: it only displays.
    driver->click(master->masterSolo());
    EXPECT_EQ(master->masterSolo()->state(), 1);
    EXPECT_TRUE(recorder->reports.empty());
}

TEST_F(MasterTest, SelectReportsChannelNineAndTheBarFollowsTheNotification) {
    pass();
    // The master reports its selection as channel 9, unlinked, and shows its select bar.
    EXPECT_TRUE(driver->click(master->masterSelect())) << driver->failure();
    ASSERT_EQ(recorder->of("select").size(), 1u);
    EXPECT_EQ(recorder->of("select")[0].channel, 9);
    EXPECT_FALSE(recorder->of("select")[0].linked);
    EXPECT_FALSE(master->masterSelectBar()->isHidden());
    EXPECT_TRUE(master->selectOn());
    // Another strip selected: the master's button and bar go off.
    recorder->selectStateChanged(true, 2, false, nullptr);
    EXPECT_EQ(master->masterSelect()->state(), 0);
    EXPECT_TRUE(master->masterSelectBar()->isHidden());

    // The store is keyed by the pair's tag "35". A stored false leaves the select bar shown and
    // the button off, and sends no select report.
    Ref<CFMutableDictionaryRef> d = mutableDictionary();
    CFDictionarySetValue(d, CFSTR("masterSelectBar"), kCFBooleanFalse);
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    CFDictionarySetValue(store, CFSTR("35"), d.get());
    recorder->clear();
    master->readPrefsFrom(store);
    EXPECT_FALSE(master->masterSelectBar()->isHidden());
    EXPECT_EQ(master->masterSelect()->state(), 0);
    EXPECT_TRUE(recorder->of("select").empty());
}

// ---- The pane

class PaneTest : public MixerFixture {
protected:
    // The bundle's controls description, with stand-ins for the parts the
    // effects and settings views bring, loaded as the controller loads it.
    void loadPane(bool withStandIns = true, CFDictionaryRef init = nullptr) {
        // The controls description comes from the main bundle. It is deep-copied with mutable
        // containers so that entries can be removed and added before loading.
        Ref<CFStringRef> path =
            NSBundle::mainBundle()->pathForResource(CFSTR("HX5100Controls"), CFSTR("plist"));
        Ref<CFArrayRef> controls = arrayWithContentsOfFile(path);
        ASSERT_TRUE(controls);
        Ref<CFMutableArrayRef> copy(
            static_cast<CFMutableArrayRef>(const_cast<void*>(CFPropertyListCreateDeepCopy(
                nullptr, controls.get(), kCFPropertyListMutableContainers))));
        // Entry 0 of the description is taken to be the mixer pane, and its "Content" array holds
        // the pane's parts.
        auto pane = static_cast<CFMutableDictionaryRef>(
            const_cast<void*>(CFArrayGetValueAtIndex(copy.get(), 0)));
        auto content = static_cast<CFMutableArrayRef>(
            const_cast<void*>(CFDictionaryGetValue(pane, CFSTR("Content"))));
        // An "Init" given here replaces the pane's own, which runs during loading (see the
        // createChannels test).
        if (init) CFDictionarySetValue(pane, CFSTR("Init"), init);
        if (withStandIns) {
            int tag = 24;
            for (const char* n :
                 {"statusDisplay", "sendEffects", "dynamicEffects", "LineOutputsRouting",
                  "DigitalOutputsRouting", "DigitalOutputsFormat", "exportButton"}) {
                // The bundle's own entry of that name gives way to the
                // stand-in.
                for (CFIndex i = CFArrayGetCount(content) - 1; i >= 0; --i) {
                    auto old = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(content, i));
                    if (utf8String(CFDictionaryGetValue(old, CFSTR("Name"))) == n)
                        CFArrayRemoveValueAtIndex(content, i);
                }
                Ref<CFMutableDictionaryRef> e = mutableDictionary();
                CFDictionarySetValue(e, CFSTR("Type"), numberWithInt(1).get());
                CFDictionarySetValue(e, CFSTR("Class"), CFSTR("MixerPartStandIn"));
                CFDictionarySetValue(e, CFSTR("Name"), stringWithCString(n).get());
                CFDictionarySetValue(e, CFSTR("Tag"), numberWithInt(tag++).get());
                CFArrayAppendValue(content, e.get());
            }
        }
        loader->setDelegate(recorder.get());
        loader->loadContentInView(copy.get(), window->contentView());
        // The loader registers objects by name. The pane is found as "mixerPane", and the test
        // fails here if the bundle's description did not build one.
        mixer = objectAs<QnHX5100MixerPane>(loader->objectNamed(CFSTR("mixerPane")));
        ASSERT_NE(mixer, nullptr);
        window->contentView()->addSubview(mixer);
        // Reading a null store puts every strip at its defaults; the tests rely on this, for
        // example fader 120 and pan 0.
        mixer->readPrefsFrom(nullptr); // as the controller does at start
        pass();
    }
    PartStandIn* part(const char* name) {
        return objectAs<PartStandIn>(mixer->objectWithNameText(stringWithCString(name).get()));
    }
    void writeChannelList(const std::string& xml) {
        // Overwrites the channel list inside the app's resources, mapped to a path the test can
        // write to. The pane reads it when it builds its pairs.
        std::ofstream(
            hx::path::map(std::string(kPanelApp) + "/Contents/Resources/HX5100ChannelsList.plist"))
            << xml;
    }
    QnHX5100MixerPane* mixer = nullptr;
};

TEST_F(PaneTest, TheBundleBuildsFourPairsInChannelOrder) {
    loadPane();
    ASSERT_NE(mixer->analog12CP(), nullptr);
    ASSERT_NE(mixer->digital12CP(), nullptr);
    ASSERT_NE(mixer->computer12CP(), nullptr);
    ASSERT_NE(mixer->computer34CP(), nullptr);
    // analog12 is pair 0. computer12's channels are 4 and 5, so each pair's left/right channels
    // are 2 × its place and the one after.
    EXPECT_EQ(mixer->analog12CP()->channelPair(), 0);
    EXPECT_EQ(mixer->computer12CP()->left()->channelNumber(), 4);
    EXPECT_EQ(mixer->computer12CP()->right()->channelNumber(), 5);
    EXPECT_TRUE(mixer->analog12CP()->hasInSelectors());
    EXPECT_FALSE(mixer->digital12CP()->hasInSelectors());
    EXPECT_FALSE(mixer->computer34CP()->isLong());
    EXPECT_EQ(mixer->computer34CP()->left()->sendKnob(), nullptr);
    // The pane's tag ends in 1 modulo 32. A pair's tag is the pane's tag × 32 plus the pair's own
    // tag from the channel list, 20 for analog12.
    EXPECT_EQ(mixer->tag() % 32, 1) << "the controller finds its pane by tag";
    EXPECT_EQ(mixer->analog12CP()->tag(), mixer->tag() * 32 + 20);
    EXPECT_NE(mixer->masterChannel(), nullptr);
    EXPECT_NE(mixer->monMixView(), nullptr);
    EXPECT_EQ(mixer->mode(), QnHX5100MixerPane::kNoMode);
    // Setting any product ID makes the pane show the "MIXER_back" image.
    mixer->setProductID(0x1234);
    EXPECT_EQ(mixer->image(), NSImage::imageNamed(std::string("MIXER_back")));
    // Every strip starts at 0 dB, centred.
    for (QnChannelPair* p :
         {mixer->analog12CP(), mixer->digital12CP(), mixer->computer12CP(), mixer->computer34CP()})
        for (QnSingleChannel* s : {static_cast<QnSingleChannel*>(p->left()),
                                   static_cast<QnSingleChannel*>(p->right())}) {
            EXPECT_EQ(s->fader()->intValue(), 120);
            EXPECT_EQ(s->panSlider()->intValue(), 0);
        }
}

TEST_F(PaneTest, PairTagsNumbersAndDamagedEntries) {
    // The list has five entries: analog12 (Tag 5), a string, computer12 (Tag 7), computer34 (Tag
    // 40) and "extra". Log lines number entries by their place, starting at 0.
    writeChannelList(R"(<?xml version="1.0"?><plist version="1.0"><dict>
      <key>ChannelPairs</key><array>
        <dict><key>Tag</key><integer>5</integer><key>Name</key><string>analog12</string>
          <key>Size</key><dict><key>x</key><real>0</real><key>y</key><real>0</real>
          <key>width</key><real>138</real><key>height</key><real>372</real></dict></dict>
        <string>not a pair</string>
        <dict><key>Tag</key><integer>7</integer><key>Name</key><string>computer12</string>
          <key>Size</key><dict><key>width</key><real>138</real><key>height</key><real>372</real></dict></dict>
        <dict><key>Tag</key><integer>40</integer><key>Name</key><string>computer34</string>
          <key>Size</key><dict/></dict>
        <dict><key>Tag</key><integer>9</integer><key>Name</key><string>extra</string>
          <key>Size</key><dict/></dict>
      </array><key>Linked</key><dict/><key>Unlinked</key><dict/></dict></plist>)");
    Ref<QnHX5100MixerPane*> pane(static_cast<QnHX5100MixerPane*>(allocInit("QnHX5100MixerPane")));
    pane->initWithFrameAndTag(NSMakeRect(0, 0, 1000, 720), 3);
    pane->setDelegate(recorder.get());
    pane->addContentAtDepth(description(""), 1);
    auto* analog = objectAs<QnChannelPair>(pane->objectWithNameText(CFSTR("analog12")));
    ASSERT_NE(analog, nullptr);
    // Worked value: pane tag 3 × 32 + 5 = 101.
    EXPECT_EQ(analog->tag(), 101);
    auto* computer = objectAs<QnChannelPair>(pane->objectWithNameText(CFSTR("computer12")));
    ASSERT_NE(computer, nullptr);
    computer->readPrefsFrom(nullptr);
    // computer12 sits at place 2, so its channels are 4 and 5. Linked, it reports channel 2, its
    // place.
    EXPECT_EQ(computer->left()->channelNumber(), 4);
    EXPECT_EQ(computer->right()->channelNumber(), 5);
    computer->setLinkedState(true);
    EXPECT_EQ(computer->linkedChannels()->channelNumber(), 2);
    EXPECT_EQ(pane->computer34CP(), nullptr);
    EXPECT_EQ(pane->digital12CP(), nullptr);
    // The string at place 1 is not built. Tag 40 at place 3 is outside 0-31, so computer34 is not
    // built. "extra" comes fifth and is refused as one past the fourth.
    EXPECT_EQ(logCount("Channel pair 1 is no dictionary; not built"), 1);
    EXPECT_EQ(logCount("Channel pair 3 has no Tag within 0-31; not built"), 1);
    EXPECT_EQ(logCount("the 1 past the fourth are not built"), 1);
    // With pairs missing, setMode still completes and records the mode.
    pane->setMode(0); // absent pairs are skipped
    EXPECT_EQ(pane->mode(), 0);
}

// A channel-list "Tag" that is no whole number within 0-31 (true, 2.5,
// 1e30, NaN, 32) skips its entry with one line, the other pairs keeping
// their numbers (entry order); a Size member beyond +-100,000 reads 0 with
// the loader's line. A list holds four pairs, so the bad tags come in two
// lists of three around one good entry.
TEST_F(PaneTest, ATagThatIsNoWholeNumberSkipsItsPairAndABadSizeMemberLogs) {
    // Builds one channel-list entry with the given Tag markup and name. x is the Size's x member,
    // so an out-of-range x can be put into one entry.
    auto entry = [](const std::string& tag, const char* name, const char* x = "0") {
        return "<dict><key>Tag</key>" + tag + "<key>Name</key><string>" + name +
               "</string><key>Size</key><dict><key>x</key><real>" + x +
               "</real><key>width</key><real>138</real><key>height</key><real>372</real></dict>"
               "</dict>";
    };
    // Each list puts three bad tags at places 0, 1 and 3 around computer12 at place 2, which has
    // Tag 7 and x = 1e6.
    const std::vector<std::array<std::string, 3>> badTags = {
        {"<true/>", "<real>2.5</real>", "<real>1e30</real>"},
        {"<real>nan</real>", "<integer>32</integer>", "<real>-1e30</real>"}};
    // Each list gets a new pane tag, 3 and then 4, so computer12's tag is 3 × 32 + 7 = 103 the
    // first time and 135 the second.
    NSInteger paneTag = 3;
    for (const auto& bad : badTags) {
        SCOPED_TRACE(bad[0] + " " + bad[1] + " " + bad[2]);
        writeChannelList(
            R"(<?xml version="1.0"?><plist version="1.0"><dict><key>ChannelPairs</key><array>)" +
            entry(bad[0], "analog12") + entry(bad[1], "digital12") +
            entry("<integer>7</integer>", "computer12", "1e6") + entry(bad[2], "computer34") +
            R"(</array><key>Linked</key><dict/><key>Unlinked</key><dict/></dict></plist>)");
        Ref<QnHX5100MixerPane*> pane(
            static_cast<QnHX5100MixerPane*>(allocInit("QnHX5100MixerPane")));
        pane->initWithFrameAndTag(NSMakeRect(0, 0, 1000, 720), paneTag);
        pane->setDelegate(recorder.get());
        // The log is cleared before each build so that the counts below belong to this list alone.
        log.clear();
        pane->addContentAtDepth(description(""), 1);
        for (int n : {0, 1, 3})
            EXPECT_EQ(logCount("Channel pair " + std::to_string(n) + " has no Tag within 0-31"), 1)
                << n << logText();
        EXPECT_EQ(logCount("has no Tag within 0-31"), 3) << logText();
        EXPECT_EQ(logCount("Size of computer12 is not finite or beyond 100000; read as 0"), 1)
            << logText();
        EXPECT_EQ(pane->analog12CP(), nullptr) << bad[0] << " is no tag";
        EXPECT_EQ(pane->digital12CP(), nullptr) << bad[1] << " is no tag";
        EXPECT_EQ(pane->computer34CP(), nullptr) << bad[2] << " is no tag";
        QnChannelPair* computer = pane->computer12CP();
        ASSERT_NE(computer, nullptr);
        EXPECT_EQ(computer->tag(), paneTag * 32 + 7);
        // An x of 1e6 is beyond 100,000, so it is read as 0 and the frame starts at 0.
        EXPECT_EQ(computer->frame().origin.x, 0);
        computer->readPrefsFrom(nullptr);
        EXPECT_EQ(computer->left()->channelNumber(), 4) << "its entry's place gives its numbers";
        ++paneTag;
    }
}

// Building the pairs twice ("createChannels" given as the pane's "Init")
// would make four more pairs with the same tags and preferences: the
// second call logs one line and builds nothing.
TEST_F(PaneTest, CreateChannelsOnAPaneWithItsPairsBuildsNothing) {
    // Counts the pane's children that are channel pairs.
    auto pairs = [&] {
        int n = 0;
        panel::eachChild(
            mixer, [&](id child, CFStringRef) { n += objectAs<QnChannelPair>(child) != nullptr; });
        return n;
    };
    Ref<CFMutableDictionaryRef> init = mutableDictionary();
    CFDictionarySetValue(init, CFSTR("Selector"), CFSTR("createChannels"));
    // With createChannels as the pane's Init, the pairs already exist when the Init runs, so it
    // logs once and builds nothing.
    loadPane(true, init.get());
    EXPECT_EQ(pairs(), 4);
    EXPECT_EQ(logCount("channel pairs of mixerPane are built already; none built again"), 1)
        << logText();
    log.clear();
    // A direct second call behaves the same way: still four pairs and one more log line.
    mixer->createChannels();
    EXPECT_EQ(pairs(), 4);
    EXPECT_EQ(logCount("built already"), 1);
}

TEST_F(PaneTest, NoChannelListStillLoads) {
    // Deleting the channel list leaves the pane without pairs, while the master, the mode and
    // resets still work.
    std::filesystem::remove(
        hx::path::map(std::string(kPanelApp) + "/Contents/Resources/HX5100ChannelsList.plist"));
    loadPane();
    EXPECT_EQ(mixer->analog12CP(), nullptr);
    EXPECT_EQ(mixer->computer34CP(), nullptr);
    EXPECT_NE(mixer->masterChannel(), nullptr);
    mixer->setMode(1);
    mixer->resetMixer(0);
    EXPECT_EQ(mixer->mode(), 1);
}

TEST_F(PaneTest, TheLevelPollRunsWhileEnabled) {
    loadPane();
    // Enabling twice must not start a second timer. Twenty refreshes in one second means one tick
    // every 0.05 s.
    mixer->setEnabled(true);
    mixer->setEnabled(true);
    runFor(1.0);
    EXPECT_EQ(recorder->of("refreshLevels").size(), 20u);
    // Disabling stops the timer, so no more ticks arrive and the count stays at 20.
    mixer->setEnabled(false);
    runFor(1.0);
    EXPECT_EQ(recorder->of("refreshLevels").size(), 20u);
    EXPECT_FALSE(mixer->levelTimerRunning());
}

// "Init" arguments of a description loaded from a file, which is released
// when the load returns: the mixer pane's delegate "x" and a button's
// target "x" are still there for ten level ticks and a press. A read of
// freed memory is found only under the address sanitizer; in every build
// the same description held by the test shows each argument held once more
// by the loader, and still alive with its text once the test drops it.
TEST_F(PaneTest, InitArgumentsFromAFileOutliveItsLoad) {
    // Builds a two-entry description. The pane's Init calls setDelegate: with the given string,
    // and the button's Init calls setTarget: with the other string.
    auto initArguments = [](const char* delegate, const char* target) {
        return std::string(R"(<?xml version="1.0"?><plist version="1.0"><array>
      <dict><key>Class</key><string>QnHX5100MixerPane</string><key>Name</key><string>pane</string>
        <key>Init</key><dict><key>Selector</key><string>setDelegate:</string>
          <key>Argument</key><string>)") +
               delegate + R"(</string></dict></dict>
      <dict><key>Type</key><integer>1</integer><key>Class</key><string>QnToggleButton</string>
        <key>Name</key><string>button</string><key>Tag</key><integer>2</integer>
        <key>Size</key><dict><key>x</key><real>10</real><key>y</key><real>10</real>
          <key>width</key><real>40</real><key>height</key><real>20</real></dict>
        <key>Action</key><string>doKnob:</string>
        <key>Init</key><dict><key>Selector</key><string>setTarget:</string>
          <key>Argument</key><string>)" +
               target + R"(</string></dict></dict>
    </array></plist>)";
    };
    std::ofstream(hx::path::map(std::string(kPanelApp) + "/Contents/Resources/InitArguments.plist"))
        << initArguments("x", "x");
    // The file's description is loaded and released inside this call. The delegate and target
    // strings must stay readable afterwards.
    loader->loadContentFileInView(CFSTR("InitArguments"), window->contentView());
    auto* pane = objectAs<QnHX5100MixerPane>(loader->objectNamed(CFSTR("pane")));
    auto* button = objectAs<NSControl>(loader->objectNamed(CFSTR("button")));
    ASSERT_NE(pane, nullptr);
    ASSERT_NE(button, nullptr);
    ASSERT_NE(pane->delegate(), nullptr);
    EXPECT_EQ(utf8String(pane->delegate()), "x");
    EXPECT_EQ(utf8String(button->target()), "x");
    pane->setEnabled(true);
    // At one tick per 0.05 s, 0.5 s gives ten ticks, each sent to the string delegate.
    runFor(0.5); // ten level ticks, each sent to the delegate
    EXPECT_TRUE(driver->click(button)) << driver->failure();
    pane->setEnabled(false);
    // Both strings still read "x" after the ticks and the press.
    EXPECT_EQ(utf8String(pane->delegate()), "x");
    EXPECT_EQ(utf8String(button->target()), "x");

    // The same kind of description, held by the test.
    Ref<CFArrayRef> owned = parseArray(initArguments("held delegate", "held target"));
    ASSERT_EQ(CFArrayGetCount(owned.get()), 2);
    auto argumentOf = [&](CFIndex i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(owned.get(), i));
        auto init = static_cast<CFDictionaryRef>(CFDictionaryGetValue(entry, CFSTR("Init")));
        return CFDictionaryGetValue(init, CFSTR("Argument"));
    };
    const CFTypeRef delegate = argumentOf(0), target = argumentOf(1);
    ASSERT_NE(delegate, target);
    // The counts are taken while the description still holds each argument, so they include that
    // hold.
    const CFIndex delegateCount = CFGetRetainCount(delegate);
    const CFIndex targetCount = CFGetRetainCount(target);
    loader->loadContentInView(owned.get(), window->contentView());
    auto* heldPane = objectAs<QnHX5100MixerPane>(loader->objectNamed(CFSTR("pane")));
    auto* heldButton = objectAs<NSControl>(loader->objectNamed(CFSTR("button")));
    ASSERT_NE(heldPane, nullptr);
    ASSERT_NE(heldButton, nullptr);
    EXPECT_EQ(CFTypeRef(heldPane->delegate()), delegate);
    EXPECT_EQ(CFTypeRef(heldButton->target()), target);
    // Loading adds exactly one hold on each argument, the loader's own.
    EXPECT_EQ(CFGetRetainCount(delegate), delegateCount + 1) << "the loader holds the delegate";
    EXPECT_EQ(CFGetRetainCount(target), targetCount + 1) << "the loader holds the target";
    // The test drops the description (and its hold); its own hold keeps
    // the checks below safe whatever the loader does.
    CFRetain(delegate);
    CFRetain(target);
    owned.reset();
    EXPECT_EQ(CFGetRetainCount(delegate), delegateCount + 1) << "the description's, gone";
    EXPECT_EQ(CFGetRetainCount(target), targetCount + 1);
    EXPECT_EQ(utf8String(heldPane->delegate()), "held delegate");
    EXPECT_EQ(utf8String(heldButton->target()), "held target");
    CFRelease(delegate);
    CFRelease(target);
}

TEST_F(PaneTest, LoadingChoosesTheDigitalSourceAndRemovesTheExportButton) {
    loadPane();
    // At load, the pane tells the digital routing group to select button 4 and records the send
    // and dynamics groups as its own.
    EXPECT_EQ(part("DigitalOutputsRouting")->calls, std::vector<std::string>{"selectButton: 4"});
    EXPECT_EQ(mixer->reverbGroup(), static_cast<id>(part("sendEffects")));
    EXPECT_EQ(mixer->dynamicsGroup(), static_cast<id>(part("dynamicEffects")));
    // The export button is taken out of the view tree at load.
    EXPECT_EQ(part("exportButton")->superview(), nullptr);
    EXPECT_TRUE(mixer->dynamicsPosition()->isHidden());
    // The knobs' defaults were sent at loading: their read-outs show briefly.
    EXPECT_FALSE(mixer->masterSendDisplay()->isHidden());
    // The master send and return read-outs, shown when the knobs' defaults are sent at load, are
    // hidden again after 0.6 s.
    runFor(0.6);
    EXPECT_TRUE(mixer->masterSendDisplay()->isHidden());
    EXPECT_TRUE(mixer->masterReturnDisplay()->isHidden());
    // gotoSettings writes one "gotcha" line to the log.
    mixer->gotoSettings(nullptr);
    EXPECT_EQ(logCount("gotcha"), 1);
}

TEST_F(PaneTest, TheBundlesGroupsAndStatusDisplayServeThePane) {
    loadPane(false);
    auto* status = objectAs<QnStatusDisplay>(mixer->statusDisplay());
    auto* line = objectAs<QnButtonSwitcherGroup>(mixer->lineOutputsRoutingGroup());
    auto* digital = objectAs<QnButtonSwitcherGroup>(mixer->digitalOutputsRoutingGroup());
    ASSERT_NE(status, nullptr);
    ASSERT_NE(line, nullptr);
    ASSERT_NE(digital, nullptr);
    ASSERT_NE(objectAs<QnReverbGroup>(mixer->reverbGroup()), nullptr);
    ASSERT_NE(objectAs<QnDynamicEffectorGroup>(mixer->dynamicsGroup()), nullptr);
    ASSERT_NE(objectAs<QnDigitalOutputsFormatGroup>(mixer->digitalOutputsFormatGroup()), nullptr);
    // Loading chose the digital outputs' source 4 (computer 1-2); reading
    // no stored preferences then selects each group's first button.
    std::vector<std::pair<std::int32_t, double>> routing;
    // Routing reports are recorded as (channel, value) pairs in the order they were sent at load.
    for (const Report& r : recorder->of("routing"))
        routing.emplace_back(r.channel, r.value);
    EXPECT_EQ(routing, (std::vector<std::pair<std::int32_t, double>>{{3, 1}, {0, 0}, {0, 1}}));
    ASSERT_NE(digital->curButton(), nullptr);
    // With no stored preferences, the digital group's current button is its first, local tag 1.
    EXPECT_EQ(digital->curButton()->tag() % 32, 1);
    // Stereo mix: the status line, and the line outputs limited to the
    // master, which gets selected.
    recorder->clear();
    mixer->setMode(1);
    EXPECT_EQ(status->mixerMode(), "Stereo Mix");
    // In mode 1, line button 3 becomes inactive and button 1 stays active. This matches the
    // "enableButtons: 1" mask that the mode test sees in mode 1.
    auto* lineAinButton = objectAs<QnToggleButton>(line->objectWithLocalTag(3));
    ASSERT_NE(lineAinButton, nullptr);
    EXPECT_FALSE(lineAinButton->active());
    EXPECT_TRUE(objectAs<QnToggleButton>(line->objectWithLocalTag(1))->active());
    // A person presses the format group's S/PDIF button.
    ASSERT_TRUE(driver->click("mixerPane/DigitalOutputsFormat/formatSpdif"));
    ASSERT_EQ(recorder->of("format").size(), 1u);
    EXPECT_EQ(recorder->of("format")[0].channel, 1);
    EXPECT_EQ(logCount("does not respond to"), 0);
}

TEST_F(PaneTest, TheMixerModeShowsAndLimitsItsParts) {
    loadPane();
    PartStandIn* line = part("LineOutputsRouting");
    PartStandIn* digital = part("DigitalOutputsRouting");
    PartStandIn* status = part("statusDisplay");
    // Loading already sent a select call, so the list is cleared to make back() show what setMode
    // sent.
    digital->calls.clear();
    // Mode 1 hides and disables the monitor-mix view, hides computer34 and enables select on
    // computer12. It narrows the line mask to 1 and the digital mask to 15.
    mixer->setMode(1);
    EXPECT_TRUE(mixer->monMixView()->isHidden());
    EXPECT_FALSE(mixer->monMixView()->isEnabled());
    EXPECT_TRUE(mixer->computer34CP()->isHidden());
    EXPECT_TRUE(mixer->computer12CP()->enableSelect());
    EXPECT_EQ(line->calls.back(), "enableButtons: 1");
    EXPECT_EQ(digital->calls.back(), "enableButtons: 15");
    EXPECT_EQ(status->calls.back(), "setMixerMode: 1");
    mixer->setMode(0);
    EXPECT_FALSE(mixer->monMixView()->isHidden());
    EXPECT_FALSE(mixer->computer34CP()->isHidden());
    EXPECT_FALSE(mixer->computer12CP()->enableSelect());
    // Mode 0 restores both masks to 255 and shows the hidden parts again.
    EXPECT_EQ(line->calls.back(), "enableButtons: 255");
    EXPECT_EQ(digital->calls.back(), "enableButtons: 255");
    const std::size_t lineCalls = line->calls.size();
    // Mode 2 sends nothing to line routing, which keeps its mask from mode 0, but it still reaches
    // the status display.
    mixer->setMode(2);
    EXPECT_EQ(line->calls.size(), lineCalls);
    EXPECT_EQ(status->calls.back(), "setMixerMode: 2");
    EXPECT_EQ(mixer->mode(), 2);
}

TEST_F(PaneTest, ResetsAndPresetsSetTheSourcesAndTheMonitorMix) {
    loadPane();
    PartStandIn* line = part("LineOutputsRouting");
    PartStandIn* digital = part("DigitalOutputsRouting");
    recorder->clear();
    // Before any mode is set, reset kind 0 selects button 1 on both groups. It sets and reports
    // the monitor mix 0x3FBF.
    mixer->resetMixer(0); // before any mode
    EXPECT_EQ(digital->calls.back(), "selectButton: 1");
    EXPECT_EQ(line->calls.back(), "selectButton: 1");
    ASSERT_EQ(recorder->of("monMix").size(), 1u);
    EXPECT_EQ(recorder->of("monMix")[0].channel, 0x3FBF);
    EXPECT_EQ(mixer->monMixView()->value(), 0x3FBF);
    mixer->setMode(0);
    // Once in mode 0, reset kind 0 picks digital source 4 instead.
    mixer->resetMixer(0);
    EXPECT_EQ(digital->calls.back(), "selectButton: 4");
    for (int kind : {1, 2}) {
        recorder->clear();
        // Kinds 1 and 2 both zero the monitor mix and select digital button 2. Only the line
        // button differs: 3 for kind 2, 1 for kind 1.
        mixer->resetMixer(kind);
        EXPECT_EQ(recorder->of("monMix").at(0).channel, 0) << kind;
        EXPECT_EQ(line->calls.back(), kind == 2 ? "selectButton: 3" : "selectButton: 1");
        EXPECT_EQ(digital->calls.back(), "selectButton: 2");
    }
    recorder->clear();
    // resetToDefault reports the master send and the master return twice each.
    mixer->resetToDefault();
    EXPECT_EQ(recorder->of("master send").size(), 2u);
    EXPECT_EQ(recorder->of("master return").size(), 2u);
}

TEST_F(PaneTest, TheMasterSendKnobSendsItsTableValueAndShowsItsPositionBriefly) {
    loadPane();
    QnKnob* k = mixer->masterSendKnob();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(text(k), "0.50") << "the master's default";
    EXPECT_FLOAT_EQ(mixer->masterSendValue(), 0.5f);
    recorder->clear();
    // The knob moves at t=0 and t=0.3. The read-out is still shown 0.4 s after the second move,
    // 0.7 s after the first. The hide timer therefore restarts on each move.
    k->setCurValue(30);
    runFor(0.3);
    k->setCurValue(50);
    // At value 50 the report carries 16383 as its channel and the knob value 50, and the read-out
    // shows "50".
    const Report r = recorder->of("master send").back();
    EXPECT_EQ(r.channel, 16383);
    EXPECT_FLOAT_EQ(float(r.value), 50.0f);
    EXPECT_EQ(text(mixer->masterSendDisplay()), "50");
    EXPECT_FALSE(mixer->masterSendDisplay()->isHidden());
    runFor(0.4);
    EXPECT_FALSE(mixer->masterSendDisplay()->isHidden()) << "0.4 s after the last move";
    runFor(0.2);
    EXPECT_TRUE(mixer->masterSendDisplay()->isHidden());
}

TEST_F(PaneTest, TheSelectBarIsSetThroughThePane) {
    loadPane();
    QnDynSelectBar* bar = mixer->dynamicSelectBar();
    ASSERT_NE(bar, nullptr);
    // Through the pane, an on bar reads 3 (shown and on) and the previous on bar drops to 1
    // (shown). Turning off bar 5, which is no longer on, leaves bar 3 on.
    mixer->setDynamicSelectBarTo(5, true);
    EXPECT_EQ(bar->status()[5], 3);
    mixer->setDynamicSelectBarTo(3, true);
    EXPECT_EQ(bar->status()[3], 3);
    EXPECT_EQ(bar->status()[5], 1) << "one bar on at a time";
    mixer->setDynamicSelectBarTo(5, false);
    EXPECT_EQ(bar->status()[3], 3);
    // -1 clears the on flag, the bit with value 2, of every bar.
    mixer->setDynamicSelectBarTo(-1, true);
    for (int i = 0; i < QnDynSelectBar::kBars; ++i)
        EXPECT_EQ(bar->status()[i] & 2, 0) << i;
}

TEST_F(PaneTest, TheMonitorMixIndicatorAndTheMarker) {
    loadPane();
    recorder->clear();
    // Setting the value through the pane moves the view's indicator without reporting it back to
    // the controller.
    mixer->setMonMixValue(0x2000);
    EXPECT_EQ(mixer->monMixView()->value(), 0x2000);
    EXPECT_TRUE(recorder->reports.empty());
    NSView* marker = mixer->dynamicsPosition();
    ASSERT_NE(marker, nullptr);
    // The marker is placed 10 points left of the given x (200 gives 190). It is shown and moved to
    // the front as the pane's last subview.
    mixer->setDynamicPositionAtTo(200.0, true);
    EXPECT_EQ(marker->frame().origin.x, 190.0);
    EXPECT_FALSE(marker->isHidden());
    EXPECT_EQ(mixer->subviews().back(), marker);
    // Hiding still moves the marker: 300 gives 290.
    mixer->setDynamicPositionAtTo(300.0, false);
    EXPECT_TRUE(marker->isHidden());
    EXPECT_EQ(marker->frame().origin.x, 290.0);
}

} // namespace
} // namespace uitest
