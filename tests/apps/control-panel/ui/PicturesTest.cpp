// The panel's painted pictures: every name the views use is there, knob
// pointers stand at the clock time of their names, the meter runs green to
// red, and the contact sheet and the kit sheet (normal, inactive, off) are
// written for review.
#include "UiFixture.h"

#include "apps/control-panel/resources/PanelPictures.h"

#include "platform/appkit/NSFont.h"

#include <cmath>
#include <filesystem>

using namespace uitest;

namespace {

std::vector<std::string> namedPictures() {
    std::vector<std::string> names;
    for (int i = 0; i < 21; ++i) {
        names.push_back(hx::panel::knobFrameName("Level_", i, true));
        names.push_back(hx::panel::knobFrameName("Level_G_", i, true));
        names.push_back(hx::panel::knobFrameName("Dial-S2_", i, false));
        names.push_back(hx::panel::knobFrameName("Dial-L2_", i, false));
    }
    for (int k = 1; k <= 5; ++k)
        names.push_back("REVERB_DELAY_TYPE_Dial-" + std::to_string(k));
    for (const char* n :
         {"Level_Disable", "Dial-S2_Disable", "Dial-L2_Disable", "TexturedSliderTrackLeft.tiff",
          "TexturedSliderTrackFill.tiff", "TexturedSliderTrackRight.tiff", "Feder_mizo_act",
          "Feder_act.png", "Feder-G.png", "BARmeter_act", "Peak", "LR_position", "LR_position_blue",
          "send_off_0", "send_pre_1", "send_post_1", "send_pre_0", "send_post_0", "send_0"})
        names.push_back(n);
    return names;
}

// The caller owns the returned canvas, and every caller wraps it in a unique_ptr. The picture is
// scaled to fill the whole canvas, and the flush makes cairo's drawing visible to the pixel reads
// that follow.
ImageCanvas* painted(const std::string& name, int w, int h) {
    auto* c = new ImageCanvas(w, h, false);
    CurrentContextScope scope(&c->context());
    NSImage::imageNamed(name)->drawInRect(NSMakeRect(0, 0, w, h), NSZeroRect, NSCompositeSourceOver,
                                          1.0, true, nullptr);
    cairo_surface_flush(c->surface());
    return c;
}

TEST(PanelPictures, EveryNamedPictureIsRegisteredWithItsSize) {
    // Pictures are looked up by name only after registerPanelPictures has been called.
    hx::panel::registerPanelPictures();
    for (const std::string& n : namedPictures())
        EXPECT_NE(NSImage::imageNamed(n), nullptr) << n;
    EXPECT_EQ(hx::panel::knobFrameName("Level_", 5, true), "Level_0930");
    EXPECT_EQ(hx::panel::knobFrameName("Dial-S2_", 6, false), "Dial-S2_1000");
    // The name is looked up without the ".png" that the list in namedPictures uses.
    EXPECT_EQ(NSImage::imageNamed(std::string("Feder_act"))->size().height, 21)
        << "handles 21 points high";
    EXPECT_EQ(NSImage::imageNamed(std::string("TexturedSliderTrackFill"))->size().height, 6);
    EXPECT_EQ(NSImage::imageNamed(std::string("BARmeter_act"))->size().height, 127);
}

// The pointer's angle (degrees clockwise from the top) in a knob frame: the
// centroid of the pointer's white (every knob points in white).
double pointerAngle(const std::string& name) {
    std::unique_ptr<ImageCanvas> c(painted(name, 120, 120));
    double sx = 0, sy = 0;
    int n = 0;
    // Pixel row 0 is the top of the canvas, so dy grows downward. Pixels closer than 18 to the
    // centre (60, 60) are left out, which keeps any white hub from pulling the centroid toward the
    // middle.
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 120; ++x) {
            const Pixel p = c->pixel(x, y);
            const bool hit = p.r > 235 && p.g > 235 && p.b > 235;
            const double dx = x + 0.5 - 60, dy = y + 0.5 - 60;
            if (hit && std::hypot(dx, dy) > 18) {
                sx += dx;
                sy += dy;
                ++n;
            }
        }
    EXPECT_GT(n, 10) << name;
    // atan2(sx, -sy) measures clockwise from straight up. A pointer's white lying right of centre
    // (sx > 0, sy ≈ 0) gives 90; one lying below gives ±180.
    return std::atan2(sx, -sy) * 180 / M_PI;
}

TEST(PanelPictures, AKnobFramesPointerStandsAtTheClockTimeOfItsName) {
    for (int i = 0; i < 21; ++i) {
        // Frame 0 wants -150, frame 10 wants 0 (straight up) and frame 20 wants +150. Frame 5
        // wants -75, the hour hand's angle at half past nine, which matches its name Level_0930.
        const double want = -150 + 15 * i;
        EXPECT_NEAR(pointerAngle(hx::panel::knobFrameName("Level_", i, true)), want, 3) << i;
        EXPECT_NEAR(pointerAngle(hx::panel::knobFrameName("Dial-L2_", i, false)), want, 3) << i;
    }
}

TEST(PanelPictures, TheMeterRunsFromGreenToRed) {
    std::unique_ptr<ImageCanvas> c(painted("BARmeter_act", 10, 127));
    // Row 126 is the bottom of the 127-row meter, row 0 the top and row 63 the middle.
    const Pixel bottom = c->pixel(5, 126), top = c->pixel(5, 0), middle = c->pixel(5, 63);
    EXPECT_GT(bottom.g, 200);
    EXPECT_LT(bottom.r, 20);
    EXPECT_GT(top.r, 200);
    EXPECT_LT(top.g, 20);
    EXPECT_GT(middle.r, 200);
    EXPECT_GT(middle.g, 180) << "yellow halfway";
}

TEST(PanelPictures, LabelledButtonsDifferByLookAndShowTheirCaption) {
    ASSERT_TRUE(hx::panel::registerLabelledButton("TestCaptionLit", "MUTE",
                                                  hx::panel::ButtonLook::Lit, NSMakeSize(40, 16)));
    ASSERT_TRUE(hx::panel::registerLabelledButton(
        "TestCaptionUnlit", "MUTE", hx::panel::ButtonLook::Unlit, NSMakeSize(40, 16)));
    ASSERT_TRUE(hx::panel::registerLabelledButton(
        "TestCaptionOff", "MUTE", hx::panel::ButtonLook::Inactive, NSMakeSize(40, 16)));
    // This button has the same look and size as TestCaptionLit but no caption, so pixels that
    // differ between the two belong to the glyphs.
    ASSERT_TRUE(hx::panel::registerLabelledButton("TestBlankLit", "", hx::panel::ButtonLook::Lit,
                                                  NSMakeSize(40, 16)));
    std::unique_ptr<ImageCanvas> lit(painted("TestCaptionLit", 40, 16)),
        unlit(painted("TestCaptionUnlit", 40, 16)), off(painted("TestCaptionOff", 40, 16)),
        blank(painted("TestBlankLit", 40, 16));
    int litVsUnlit = 0, unlitVsOff = 0, caption = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 40; ++x) {
            litVsUnlit += !(lit->pixel(x, y) == unlit->pixel(x, y));
            unlitVsOff += !(unlit->pixel(x, y) == off->pixel(x, y));
            caption += !(lit->pixel(x, y) == blank->pixel(x, y));
        }
    // Each comparison covers 40 × 16 = 640 pixels, so more than 300 means that over about half of
    // the button changes with its look.
    EXPECT_GT(litVsUnlit, 300);
    EXPECT_GT(unlitVsOff, 300);
    EXPECT_GT(caption, 20) << "the caption's glyphs";
    // Unregistering keeps these test names out of the registered pictures once this test ends.
    for (const char* n : {"TestCaptionLit", "TestCaptionUnlit", "TestCaptionOff", "TestBlankLit"})
        unregisterPicture(n);
}

TEST(PanelPictures, TheContactSheetShowsThemAll) {
    hx::panel::registerPanelPictures();
    ASSERT_TRUE(writeContactSheet("contact-sheet.png"));
    cairo_surface_t* s = readPNG("contact-sheet.png");
    ASSERT_NE(s, nullptr);
    // The sheet is read back from the PNG and must cover more than 10000 pixels in area.
    EXPECT_GT(cairo_image_surface_get_width(s) * cairo_image_surface_get_height(s), 100 * 100);
    cairo_surface_destroy(s);
}

// ---- The kit sheet

struct KitSheet : UiFixture {};

TEST_F(KitSheet, TheKitNormalInactiveAndOffIsWrittenToWidgetsPng) {
    loadKit();
    auto* kit = find<QnPopulatedImageView>("kit");
    ASSERT_NE(kit, nullptr);
    // A few values so each widget shows something.
    performSelector(find<NSView>("kit/sendKnob"), "setDoubleValue:", 20000.0);
    performSelector(find<NSView>("kit/bigKnob"), "setDoubleValue:", 9000.0);
    performSelector(find<NSView>("kit/typeDial"), "setDoubleValue:", 2.0);
    performSelector(find<NSView>("kit/fader"), "setDoubleValue:", 100.0);
    performSelector(find<NSView>("kit/pan"), "setDoubleValue:", -6.0);
    performSelector(find<NSView>("kit/meter"), "setFloatValue:", 0.5);
    performSelector(find<NSView>("kit/sendSelector"), "setState:", 1);
    performSelector(find<NSView>("kit/peak"), "overLoad:", true);
    performSelector(find<NSView>("kit/sendDisplay"), "setVisible:", true);
    const int w = 440, h = 400;
    // Each column is 440 wide. The extra 20 rows above the window image hold the caption, whose
    // baseline is at y 14.
    ImageCanvas sheet(3 * w, h + 20, false);
    cairo_t* cr = cairo_create(sheet.surface());
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const char* captions[] = {"normal", "inactive (setEnabled: NO)", "off (setOn: NO)"};
    // The states build up column by column. Column 1 disables the whole kit. Column 2 enables it
    // again and turns off only the five named widgets, so the remaining widgets show as normal
    // there.
    for (int column = 0; column < 3; ++column) {
        if (column == 1) kit->setEnabled(false);
        if (column == 2) {
            kit->setEnabled(true);
            for (const char* n : {"sendKnob", "fader", "pan", "toggle", "sendSelector"})
                performSelector(find<NSView>(std::string("kit/") + n), "setOn:", false);
        }
        // The window is redrawn after each change so its canvas shows the new state before it is
        // pasted in at x = column × 440.
        window->display();
        cairo_set_source_surface(cr, window->canvas().surface(), column * w, 20);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_font_face(cr, builtInFontFace());
        cairo_set_font_size(cr, 12);
        cairo_move_to(cr, column * w + 6, 14);
        cairo_show_text(cr, captions[column]);
    }
    cairo_destroy(cr);
    ASSERT_TRUE(writePNG(sheet.surface(), "widgets.png"));
    EXPECT_TRUE(std::filesystem::exists("widgets.png"));
}

} // namespace
