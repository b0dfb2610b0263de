// Text through the built-in font configuration: where a line lands, what it
// measures, and that every family (whatever FONTCONFIG_FILE says; this
// program runs with it set to a file sending "Arial" elsewhere) draws the
// same pixels.
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSString.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace hx::appkit;

namespace {

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::vector<unsigned char> bytesOf(ImageCanvas& c) {
    cairo_surface_flush(c.surface());
    const unsigned char* d = cairo_image_surface_get_data(c.surface());
    return std::vector<unsigned char>(d,
                                      d + cairo_image_surface_get_stride(c.surface()) * c.height());
}

std::vector<unsigned char> drawIn(const char* family, bool flipped) {
    ImageCanvas c(200, 120, flipped);
    c.clear(0, 0, 0);
    CurrentContextScope s(&c.context());
    Ref<NSColor*> white = NSColor::whiteColor();
    drawStringAtPoint(CFSTR("Sample Rate: 48kHz"), NSMakePoint(5, 95),
                      textAttributes(NSFont::fontWithName(stringWithUTF8(family), 10), white));
    return bytesOf(c);
}

} // namespace

TEST(Text, TheBuiltInConfigurationIgnoresFontconfigFile) {
    ASSERT_NE(std::getenv("FONTCONFIG_FILE"), nullptr);
    ASSERT_EQ(fontProblem(), "");
    // The machine's configuration built from that file would send Arial to
    // another font...
    FcConfig* user = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoad(
        user, reinterpret_cast<const FcChar8*>(std::getenv("FONTCONFIG_FILE")), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(user));
    FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("Arial"));
    FcConfigSubstitute(user, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult r;
    FcPattern* m = FcFontMatch(user, p, &r);
    FcChar8* file = nullptr;
    ASSERT_NE(m, nullptr);
    FcPatternGetString(m, FC_FILE, 0, &file);
    EXPECT_STRNE(reinterpret_cast<const char*>(file), kDejaVuSans);
    FcPatternDestroy(m);
    FcPatternDestroy(p);
    FcConfigDestroy(user);
    // ...the built-in one resolves every family to DejaVu Sans.
    for (const char* family : {"Arial", "Geneva", "DejaVu Sans", "Lucida Grande", "Nonexistent"})
        EXPECT_EQ(fontFileForFamily(family), kDejaVuSans) << family;
}

TEST(Text, ArialGenevaAndDejaVuSansDrawTheSamePixels) {
    for (bool flipped : {false, true}) {
        std::vector<unsigned char> geneva = drawIn("Geneva", flipped);
        EXPECT_EQ(drawIn("Arial", flipped), geneva);
        EXPECT_EQ(drawIn("DejaVu Sans", flipped), geneva);
    }
}

TEST(Text, ALineChangesPixelsOnlyInsideItsMeasuredBox) {
    NSFont* geneva = NSFont::fontWithName(CFSTR("Geneva"), 10);
    Ref<NSColor*> white = NSColor::whiteColor();
    Ref<CFDictionaryRef> attrs = textAttributes(geneva, white);
    NSSize box = sizeWithAttributes(CFSTR("Sample Rate: 48kHz"), attrs);
    EXPECT_GT(box.width, 60);
    EXPECT_LT(box.width, 120);
    EXPECT_NEAR(box.height, geneva->ascender() + geneva->descender(), 1e-9);
    EXPECT_GT(box.height, 10);
    EXPECT_LE(box.height, 13);
    EXPECT_EQ(box.height, std::floor(box.height)); // whole points
    for (bool flipped : {false, true}) {
        SCOPED_TRACE(flipped ? "flipped" : "unflipped");
        ImageCanvas c(200, 120, flipped);
        c.clear(0, 0, 0);
        {
            CurrentContextScope s(&c.context());
            drawStringAtPoint(CFSTR("Sample Rate: 48kHz"), NSMakePoint(5, 95), attrs);
        }
        // The box in device rows: its lower-left corner at (5, 95) y-up, its
        // upper-left at (5, 95) y-down.
        const double top = flipped ? 95 : 120 - 95 - box.height;
        const double bottom = top + box.height;
        int lit = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 200; ++x) {
                if (c.pixel(x, y).r == 0) continue;
                ++lit;
                EXPECT_TRUE(x >= 5 && x < std::ceil(5 + box.width) && y >= std::floor(top) &&
                            y < std::ceil(bottom))
                    << x << "," << y;
            }
        EXPECT_GT(lit, 100);
    }
}

TEST(Text, GreyAntialiasingOnly) {
    std::vector<unsigned char> b = drawIn("Geneva", true);
    bool partial = false;
    for (std::size_t i = 0; i + 3 < b.size(); i += 4) {
        // White text on black: every pixel is grey (no colour fringes).
        EXPECT_EQ(b[i], b[i + 1]);
        EXPECT_EQ(b[i + 1], b[i + 2]);
        partial = partial || (b[i] > 0 && b[i] < 255);
    }
    EXPECT_TRUE(partial);
}

// A text is shaped once and its glyphs kept: each drawing, the first and
// the later ones, in a flipped space or not, at whole and fractional
// points, in a space that scales the text too, gives the same bytes as
// Cairo shaping the text afresh with the same font at the same place; the
// measured width is the shaped text's advance.
TEST(Text, KeptGlyphsDrawTheBytesOfTextShapedAfresh) {
    NSFont* font = NSFont::fontWithName(CFSTR("Geneva"), 10);
    ASSERT_NE(font->scaledFont(), nullptr);
    Ref<CFDictionaryRef> attrs =
        textAttributes(font, NSColor::colorWithDeviceRed(0.9, 0.6, 0.1, 1));
    struct Case {
        const char* text;
        double x, y, scale;
    };
    const Case cases[] = {
        {"0.0 dB", 3, 4, 1},     {"-6.0 dB", 2.5, 7.25, 1},      {"MUTE", 0.3, 0.6, 1},
        {"L7", 10, 10, 1},       {"\xc3\xa9t\xc3\xa9", 4, 2, 1}, {"+6.0 dB", 1.5, 2.5, 2},
        {"0.50", 2.25, 3, 0.75},
    };
    for (const Case& c : cases) {
        for (bool flipped : {true, false}) {
            SCOPED_TRACE(std::string(c.text) + (flipped ? " flipped" : " unflipped") + " scale " +
                         std::to_string(c.scale));
            Ref<CFStringRef> text = stringWithUTF8(c.text);
            ImageCanvas expected(90, 40, flipped);
            expected.clear(20, 40, 60);
            {
                // What drawing did before glyphs were kept: Cairo shapes the
                // text at the line's origin.
                cairo_t* cr = expected.context().cairo();
                cairo_save(cr);
                cairo_scale(cr, c.scale, c.scale);
                if (flipped) {
                    cairo_translate(cr, c.x, c.y + font->ascender());
                } else {
                    cairo_translate(cr, c.x, c.y + font->descender());
                    cairo_scale(cr, 1, -1);
                }
                cairo_set_source_rgba(cr, 0.9, 0.6, 0.1, 1);
                cairo_set_font_face(cr, builtInFontFace());
                cairo_set_font_size(cr, font->pointSize());
                cairo_font_options_t* options = cairo_font_options_create();
                cairo_scaled_font_get_font_options(font->scaledFont(), options);
                cairo_set_font_options(cr, options);
                cairo_font_options_destroy(options);
                cairo_move_to(cr, 0, 0);
                cairo_show_text(cr, c.text);
                cairo_restore(cr);
            }
            for (int pass = 0; pass < 2; ++pass) {
                ImageCanvas drawn(90, 40, flipped);
                drawn.clear(20, 40, 60);
                cairo_t* cr = drawn.context().cairo();
                cairo_save(cr);
                cairo_scale(cr, c.scale, c.scale);
                {
                    CurrentContextScope s(&drawn.context());
                    drawStringAtPoint(text, NSMakePoint(c.x, c.y), attrs);
                }
                cairo_restore(cr);
                EXPECT_EQ(bytesOf(drawn), bytesOf(expected)) << "pass " << pass;
            }
            ImageCanvas blank(90, 40, flipped);
            blank.clear(20, 40, 60);
            EXPECT_NE(bytesOf(expected), bytesOf(blank)); // the text shows
            cairo_text_extents_t t;
            cairo_scaled_font_text_extents(font->scaledFont(), c.text, &t);
            EXPECT_EQ(font->sizeOfString(c.text).width, t.x_advance);
        }
    }
}

// Glyphs stand whole pixels apart, so a line looks the same wherever it
// begins: "r" and "n" at 14 points keep an unlit column between them (with
// fractional advances they met at some starts and read as "m"), and every
// start gives the same distance between the two glyphs and the same width
// of ink.
TEST(Text, TwoGlyphsKeepTheirGapWhereverTheLineBegins) {
    Ref<NSColor*> white = NSColor::whiteColor();
    Ref<CFDictionaryRef> attrs = textAttributes(NSFont::fontWithName(CFSTR("Geneva"), 14), white);
    struct Ink {
        std::vector<std::pair<int, int>> runs; // lit column runs [first, last]
        int darkestBetween = -1;               // brightest value of the darkest column between runs
    };
    auto inkOf = [&](const char* text, double x) {
        ImageCanvas c(120, 30, true);
        c.clear(0, 0, 0);
        {
            CurrentContextScope s(&c.context());
            drawStringAtPoint(stringWithUTF8(text), NSMakePoint(x, 5), attrs);
        }
        // Each column's brightest pixel over the line's rows.
        std::vector<int> column(120, 0);
        for (int y = 0; y < 30; ++y)
            for (int cx = 0; cx < 120; ++cx)
                column[cx] = std::max<int>(column[cx], c.pixel(cx, y).r);
        // A column counts as a gap when it is at most a quarter lit.
        constexpr int kGap = 64;
        Ink ink;
        for (int cx = 0; cx < 120; ++cx) {
            if (column[cx] <= kGap) continue;
            if (!ink.runs.empty() && ink.runs.back().second == cx - 1)
                ink.runs.back().second = cx;
            else
                ink.runs.push_back({cx, cx});
        }
        if (ink.runs.size() == 2)
            for (int cx = ink.runs[0].second + 1; cx < ink.runs[1].first; ++cx)
                ink.darkestBetween =
                    ink.darkestBetween < 0 ? column[cx] : std::min(ink.darkestBetween, column[cx]);
        return ink;
    };
    int distance = -1, width = -1;
    for (int eighth = 0; eighth < 8; ++eighth) {
        const double x = 5 + eighth / 8.0;
        SCOPED_TRACE("line begins at x " + std::to_string(x));
        const Ink rn = inkOf("rn", x);
        ASSERT_EQ(rn.runs.size(), 2u) << "\"r\" and \"n\" meet";
        EXPECT_GE(rn.darkestBetween, 0);
        EXPECT_LE(rn.darkestBetween, 32) << "the gap between them is lit";
        const int d = rn.runs[1].first - rn.runs[0].first;
        if (distance < 0) distance = d;
        EXPECT_EQ(d, distance) << "the glyphs' distance changes with the start";
        const Ink word = inkOf("Effect return", x);
        ASSERT_FALSE(word.runs.empty());
        const int w = word.runs.back().second - word.runs.front().first;
        if (width < 0) width = w;
        EXPECT_EQ(w, width) << "the line's ink changes its width with the start";
    }
}
