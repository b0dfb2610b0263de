// Drawing over Cairo, read back pixel by pixel: fills and their blending,
// paths, clipping, pictures painted by code (opacity, flipping, the three
// parts), the picture cache, PNG files and the contact sheet.
#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSString.h"

#include "platform/base/HXLog.h"
#include "platform/base/testing/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace hx::appkit;

namespace {

// Within one step of rounding.
void expectNear(Pixel p, int r, int g, int b) {
    EXPECT_NEAR(p.r, r, 1);
    EXPECT_NEAR(p.g, g, 1);
    EXPECT_NEAR(p.b, b, 1);
}

void paintRect(cairo_t* cr, double r, double g, double b, double x, double y, double w, double h) {
    cairo_set_source_rgb(cr, r, g, b);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// Test pictures: a solid red square; a 10 x 20 picture red in its top half
// and blue in its bottom half (an arrow pointing up); three-part caps.
struct TestPictures {
    TestPictures() {
        registerPicture("TestRed", NSMakeSize(10, 10),
                        [](cairo_t* cr, NSSize) { paintRect(cr, 1, 0, 0, 0, 0, 10, 10); });
        registerPicture("TestArrow.tif", NSMakeSize(10, 20), [](cairo_t* cr, NSSize) {
            paintRect(cr, 1, 0, 0, 0, 0, 10, 10);
            paintRect(cr, 0, 0, 1, 0, 10, 10, 10);
        });
        registerPicture("TestCapLeft", NSMakeSize(4, 10),
                        [](cairo_t* cr, NSSize) { paintRect(cr, 0, 1, 0, 0, 0, 4, 10); });
        registerPicture("TestCapRight", NSMakeSize(4, 10),
                        [](cairo_t* cr, NSSize) { paintRect(cr, 0, 0, 1, 0, 0, 4, 10); });
        registerPicture("TestFill", NSMakeSize(1, 10),
                        [](cairo_t* cr, NSSize) { paintRect(cr, 1, 0, 0, 0, 0, 1, 10); });
        registerPicture("Feder_act.png", NSMakeSize(21, 21), [](cairo_t* cr, NSSize) {
            cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
            cairo_arc(cr, 10.5, 10.5, 10, 0, 6.283185307179586);
            cairo_fill(cr);
        });
    }
};
const TestPictures gPictures;

class DrawingTest : public ::testing::Test {
protected:
    ImageCanvas canvas{40, 40, false};
    CurrentContextScope scope{&canvas.context()};
    void SetUp() override { canvas.clear(255, 255, 255); }
};

} // namespace

TEST_F(DrawingTest, BlackAtAlphaPointEightOverWhiteGives51) {
    NSColor::colorWithCalibratedRed(0, 0, 0, 0.8)->set();
    NSRectFill(NSMakeRect(0, 0, 20, 40));
    // Every operation composites source-over.
    NSColor::blackColor()->colorWithAlphaComponent(0.8)->set();
    NSRectFillUsingOperation(NSMakeRect(20, 0, 20, 40), NSCompositeCopy);
    expectNear(canvas.pixel(5, 5), 51, 51, 51);
    expectNear(canvas.pixel(30, 5), 51, 51, 51);
    EXPECT_EQ(canvas.pixel(30, 5).a, 255);
    // The clear colour changes nothing.
    NSColor::clearColor()->set();
    NSRectFill(NSMakeRect(0, 0, 40, 40));
    expectNear(canvas.pixel(5, 5), 51, 51, 51);
}

TEST_F(DrawingTest, TheNamedColoursFillWithTheirComponents) {
    struct Row {
        Ref<NSColor*> color;
        int r, g, b; // over the mid-grey background
    };
    const Row rows[] = {
        {NSColor::whiteColor(), 255, 255, 255},
        {NSColor::blackColor(), 0, 0, 0},
        {NSColor::yellowColor(), 255, 255, 0},
        {NSColor::clearColor(), 128, 128, 128},
        {NSColor::yellowColor()->colorWithAlphaComponent(0.5), 191, 191, 64},
    };
    for (const Row& row : rows) {
        canvas.clear(128, 128, 128);
        row.color->set();
        NSRectFill(NSMakeRect(0, 0, 40, 40));
        SCOPED_TRACE(testing::Message() << row.r << "," << row.g << "," << row.b);
        expectNear(canvas.pixel(20, 20), row.r, row.g, row.b);
        EXPECT_EQ(canvas.pixel(20, 20).a, 255);
    }
}

TEST_F(DrawingTest, APictureAtHalfOpacityBlends) {
    NSImage* red = NSImage::imageNamed(CFSTR("TestRed"));
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->size(), NSMakeSize(10, 10));
    red->drawInRect(NSMakeRect(0, 0, 10, 10), NSZeroRect, NSCompositeSourceOver, 0.5, true,
                    nullptr);
    red->drawInRect(NSMakeRect(20, 0, 10, 10), NSZeroRect, NSCompositeSourceOver, 1.0, true,
                    nullptr);
    // Unflipped: user y 0-10 is the bottom rows 30-39.
    expectNear(canvas.pixel(5, 35), 255, 128, 128);
    expectNear(canvas.pixel(25, 35), 255, 0, 0);
    expectNear(canvas.pixel(5, 25), 255, 255, 255);
    // Drawing nil (an unknown picture) changes nothing.
    hx::log::Capture log;
    NSImage* none = NSImage::imageNamed(CFSTR("TestNoSuchPicture"));
    EXPECT_EQ(none, nullptr);
}

TEST_F(DrawingTest, APictureAtAnOpacityDrawsItsPaintedSurfaceCompositedAtThatOpacity) {
    // The antialiased disc's edge has every alpha; the background every
    // colour, so each rounding step shows. Each opacity is drawn twice
    // (the second from the cache), and more opacities than the cache keeps.
    NSImage* disc = NSImage::imageNamed("Feder_act");
    ASSERT_NE(disc, nullptr);
    auto background = [](cairo_t* cr) {
        for (int i = 0; i < 40; ++i)
            paintRect(cr, i / 39.0, 1 - i / 39.0, (i % 7) / 6.0, i, 0, 1, 40);
    };
    disc->paintedSurface(21, 21);
    const std::size_t painted = picturePaintCount();
    for (double fraction : {0.5, 0.3, 0.77, 0.999, 0.1, 0.5, 0.64, 0.3}) {
        SCOPED_TRACE(fraction);
        for (int pass = 0; pass < 2; ++pass) {
            ImageCanvas drawn(40, 40, false);
            ImageCanvas expected(40, 40, false);
            background(drawn.context().cairo());
            background(expected.context().cairo());
            {
                CurrentContextScope s(&drawn.context());
                disc->drawInRect(NSMakeRect(5, 5, 21, 21), NSZeroRect, NSCompositeSourceOver,
                                 fraction, true, nullptr);
            }
            // Unflipped: the picture's top row at device row 40 - 26.
            cairo_t* cr = cairo_create(expected.surface());
            cairo_set_source_surface(cr, disc->paintedSurface(21, 21), 5, 14);
            cairo_paint_with_alpha(cr, fraction);
            cairo_destroy(cr);
            cairo_surface_flush(drawn.surface());
            cairo_surface_flush(expected.surface());
            ImageCanvas plain(40, 40, false);
            background(plain.context().cairo());
            int differing = 0;
            int changed = 0;
            for (int y = 0; y < 40; ++y)
                for (int x = 0; x < 40; ++x) {
                    differing += !(drawn.pixel(x, y) == expected.pixel(x, y));
                    changed += !(drawn.pixel(x, y) == plain.pixel(x, y));
                }
            EXPECT_EQ(differing, 0);
            EXPECT_GT(changed, 100); // the disc (about 310 pixels) is there
        }
    }
    EXPECT_EQ(picturePaintCount(), painted); // never painted again
}

namespace {
// Where the arrow's red half lands: true when at the top of the device.
bool arrowUpright(bool flippedContext, bool respectFlipped) {
    ImageCanvas c(10, 20, flippedContext);
    c.clear(255, 255, 255);
    CurrentContextScope s(&c.context());
    NSImage::imageNamed("TestArrow")
        ->drawInRect(NSMakeRect(0, 0, 10, 20), NSZeroRect, NSCompositeSourceOver, 1.0,
                     respectFlipped, nullptr);
    Pixel top = c.pixel(5, 2);
    Pixel bottom = c.pixel(5, 17);
    EXPECT_TRUE((top == Pixel{255, 0, 0, 255} && bottom == Pixel{0, 0, 255, 255}) ||
                (top == Pixel{0, 0, 255, 255} && bottom == Pixel{255, 0, 0, 255}));
    return top.r == 255;
}
} // namespace

TEST_F(DrawingTest, AnArrowRespectingFlippedIsUprightAndUpsideDownInAFlippedContextWithout) {
    EXPECT_TRUE(arrowUpright(false, true));
    EXPECT_TRUE(arrowUpright(false, false));
    EXPECT_TRUE(arrowUpright(true, true));
    EXPECT_FALSE(arrowUpright(true, false));
}

TEST_F(DrawingTest, APartOfAPictureAndTheWholeOneForAZeroRectangle) {
    // The part is counted from the picture's lower left: y 10-20 is its top
    // (red) half, drawn stretched over the whole rectangle.
    ImageCanvas c(10, 20, true);
    c.clear(255, 255, 255);
    CurrentContextScope s(&c.context());
    NSImage::imageNamed("TestArrow.png")
        ->drawInRect(NSMakeRect(0, 0, 10, 20), NSMakeRect(0, 10, 10, 10), NSCompositeSourceOver,
                     1.0, true, nullptr);
    EXPECT_EQ(c.pixel(5, 2), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(c.pixel(5, 17), (Pixel{255, 0, 0, 255}));
}

TEST_F(DrawingTest, TheThreePartImageKeepsItsCaps) {
    NSDrawThreePartImage(NSMakeRect(0, 0, 40, 10), NSImage::imageNamed("TestCapLeft"),
                         NSImage::imageNamed("TestFill"), NSImage::imageNamed("TestCapRight"),
                         false, NSCompositeSourceOver, 1.0, false);
    for (int x = 0; x < 40; ++x) {
        Pixel p = canvas.pixel(x, 35);
        SCOPED_TRACE(x);
        if (x < 4)
            EXPECT_EQ(p, (Pixel{0, 255, 0, 255}));
        else if (x >= 36)
            EXPECT_EQ(p, (Pixel{0, 0, 255, 255}));
        else
            EXPECT_EQ(p, (Pixel{255, 0, 0, 255}));
    }
    EXPECT_EQ(canvas.pixel(20, 29), (Pixel{255, 255, 255, 255}));
}

TEST_F(DrawingTest, TheClipHolds) {
    cairo_t* cr = canvas.context().cairo();
    canvas.context().saveGraphicsState();
    cairo_rectangle(cr, 10, 10, 10, 10);
    cairo_clip(cr);
    NSColor::blackColor()->set();
    NSRectFill(NSMakeRect(0, 0, 40, 40));
    Ref<NSBezierPath*> p = NSBezierPath::bezierPathWithRect(NSMakeRect(0, 0, 40, 40));
    p->fill();
    canvas.context().restoreGraphicsState();
    int black = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            if (canvas.pixel(x, y).r == 0) {
                ++black;
                EXPECT_TRUE(x >= 10 && x < 20 && y >= 20 && y < 30) << x << "," << y;
            }
    EXPECT_EQ(black, 100);
}

TEST_F(DrawingTest, AStrokeOfOnePointEightAndAFillLandWhereExpected) {
    ImageCanvas c(40, 40, true);
    c.clear(255, 255, 255);
    CurrentContextScope s(&c.context());
    NSColor::blackColor()->set();
    Ref<NSBezierPath*> line = NSBezierPath::bezierPath();
    line->moveToPoint(NSMakePoint(0, 10));
    line->lineToPoint(NSMakePoint(40, 10));
    line->setLineWidth(1.8);
    line->stroke();
    // 1.8 points about y = 10: rows 9 and 10 are 90 % covered, 8 and 11 not.
    expectNear(c.pixel(20, 9), 26, 26, 26);
    expectNear(c.pixel(20, 10), 26, 26, 26);
    EXPECT_EQ(c.pixel(20, 8), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(c.pixel(20, 11), (Pixel{255, 255, 255, 255}));
    // A triangle in the panel's blue.
    NSColor::colorWithCalibratedRed(0, 0.44, 0.57, 1)->set();
    Ref<NSBezierPath*> tri = NSBezierPath::bezierPath();
    tri->moveToPoint(NSMakePoint(0, 20));
    tri->lineToPoint(NSMakePoint(20, 20));
    tri->lineToPoint(NSMakePoint(0, 40));
    tri->closePath();
    tri->fill();
    expectNear(c.pixel(2, 22), 0, 112, 145);
    EXPECT_EQ(c.pixel(18, 38), (Pixel{255, 255, 255, 255})); // beyond the diagonal
    // Drawing without a current context does nothing (and does not crash).
    CurrentContextScope none(nullptr);
    tri->fill();
    NSRectFill(NSMakeRect(0, 0, 40, 40));
    expectNear(c.pixel(2, 22), 0, 112, 145);
}

TEST(Pictures, TheFormsOfANameAreOnePictureAndAnUnknownOneIsLoggedOnce) {
    EXPECT_EQ(NSImage::imageNamed("Feder_act.png"), NSImage::imageNamed("Feder_act"));
    EXPECT_EQ(NSImage::imageNamed("Feder_act.tiff"), NSImage::imageNamed("Feder_act.tif"));
    EXPECT_NE(NSImage::imageNamed("Feder_act"), nullptr);
    hx::log::Capture log;
    EXPECT_EQ(NSImage::imageNamed("Feder_missing"), nullptr);
    EXPECT_EQ(NSImage::imageNamed("Feder_missing"), nullptr);
    EXPECT_EQ(log.text(), "No picture named Feder_missing\n");
    log.clear();
    EXPECT_FALSE(registerPicture("Feder_act.tif", NSMakeSize(1, 1), [](cairo_t*, NSSize) {}));
    EXPECT_EQ(log.text(), "Picture Feder_act.tif registered twice; the first painter stays\n");
}

// A picture is opaque at a size only when every painted pixel is: one
// corner left clear, a half-covering or a faint fill is not; an image view
// hides what lies behind it only with an opaque picture over whole points.
TEST(Pictures, OpaqueOnlyWhenEveryPaintedPixelIs) {
    struct Case {
        const char* name;
        double alpha;
        double coveredWidth; // of the natural 10 x 10
        bool opaque;
    };
    const Case cases[] = {
        {"opaque-fill", 1.0, 10, true},
        {"faint-fill", 0.99, 10, false},
        {"half-fill", 1.0, 5, false},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(registerPicture(k.name, NSMakeSize(10, 10), [k](cairo_t* cr, NSSize) {
            cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, k.alpha);
            cairo_rectangle(cr, 0, 0, k.coveredWidth, 10);
            cairo_fill(cr);
        }));
        NSImage* img = NSImage::imageNamed(k.name);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->isOpaqueAt(10, 10), k.opaque) << k.name;
        EXPECT_EQ(img->isOpaqueAt(23, 7), k.opaque) << k.name << " scaled";
        Ref<NSImageView*> v(new NSImageView());
        v->initWithFrame(NSMakeRect(0, 0, 30, 20));
        EXPECT_FALSE(v->pictureHidesWhatLiesBehind()) << "no picture";
        v->setImage(img);
        EXPECT_EQ(v->pictureHidesWhatLiesBehind(), k.opaque) << k.name;
        v->setFrameSize(NSMakeSize(30.5, 20));
        EXPECT_FALSE(v->pictureHidesWhatLiesBehind()) << k.name << " on part of a point";
        unregisterPicture(k.name);
    }
}

TEST(Pictures, PaintedAtTheSizeDrawnCachedWithinTheBound) {
    NSImage* knob = NSImage::imageNamed("Feder_act");
    ImageCanvas c(100, 100, true);
    CurrentContextScope s(&c.context());
    std::size_t limit = pictureCacheLimit();
    setPictureCacheLimit(4);
    std::size_t painted = picturePaintCount();
    for (int size = 10; size < 20; ++size)
        knob->drawInRect(NSMakeRect(0, 0, size, size));
    EXPECT_EQ(picturePaintCount(), painted + 10);
    EXPECT_EQ(pictureCacheCount(), 4u);
    knob->drawInRect(NSMakeRect(50, 50, 19, 19)); // cached: not painted again
    EXPECT_EQ(picturePaintCount(), painted + 10);
    // Painted at 42 x 42, not a 21-point bitmap scaled up: a scaled bitmap
    // would repeat each pixel in a 2 x 2 block; the circle's smooth edge
    // does not.
    cairo_surface_t* big = knob->paintedSurface(42, 42);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(cairo_image_surface_get_width(big), 42);
    const unsigned char* d = cairo_image_surface_get_data(big);
    const int stride = cairo_image_surface_get_stride(big);
    int blocksThatDiffer = 0;
    for (int y = 0; y < 42; y += 2)
        for (int x = 0; x < 42; x += 2) {
            const unsigned char* a = d + y * stride + x * 4;
            if (std::memcmp(a, a + 4, 4) != 0 || std::memcmp(a, a + stride, 4) != 0)
                ++blocksThatDiffer;
        }
    EXPECT_GT(blocksThatDiffer, 10);
    setPictureCacheLimit(limit);
}

// A picture with an antialiased edge and a gradient, so any pixel painted
// differently shows.
const bool gBigPicture = registerPicture("TestBig", NSMakeSize(40, 30), [](cairo_t* cr, NSSize) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 40, 30);
    cairo_pattern_add_color_stop_rgba(g, 0, 0.1, 0.9, 0.2, 1);
    cairo_pattern_add_color_stop_rgba(g, 1, 0.9, 0.1, 0.6, 0.7);
    cairo_set_source(cr, g);
    cairo_arc(cr, 20, 15, 13.3, 0, 6.283185307179586);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
});

// Restores the cache's byte bound when it goes.
struct ByteLimitScope {
    explicit ByteLimitScope(std::size_t bytes) : saved(pictureCacheByteLimit()) {
        setPictureCacheByteLimit(bytes);
    }
    ~ByteLimitScope() { setPictureCacheByteLimit(saved); }
    std::size_t saved;
};

TEST(Pictures, APictureTooLargeToKeepPaintsOnlyWhatShowsWithTheSamePixels) {
    ASSERT_TRUE(gBigPicture);
    NSImage* big = NSImage::imageNamed("TestBig");
    ASSERT_NE(big, nullptr);
    // Drawn 1,000 x 750 into a 120 x 90 canvas, its middle showing.
    const NSRect rect = NSMakeRect(-437.25, -300.5, 1000, 750);
    for (bool flipped : {false, true})
        for (double fraction : {1.0, 0.6}) {
            SCOPED_TRACE(std::string(flipped ? "flipped " : "") + std::to_string(fraction));
            ImageCanvas kept(120, 90, flipped), part(120, 90, flipped);
            kept.clear(30, 60, 90);
            part.clear(30, 60, 90);
            {
                CurrentContextScope s(&kept.context());
                big->drawInRect(rect, NSZeroRect, NSCompositeSourceOver, fraction, true, nullptr);
            }
            EXPECT_NE(big->paintedSurface(1000, 750), nullptr) << "small enough to keep";
            const std::size_t paintedBefore = picturePaintedPixels();
            {
                // 32 KiB: the 1,000 x 750 picture is too large to keep.
                ByteLimitScope limit(std::size_t(32) << 10);
                CurrentContextScope s(&part.context());
                big->drawInRect(rect, NSZeroRect, NSCompositeSourceOver, fraction, true, nullptr);
                EXPECT_EQ(big->paintedSurface(1000, 750), nullptr);
                EXPECT_LE(pictureCacheBytes(), std::size_t(32) << 10);
            }
            EXPECT_LE(picturePaintedPixels() - paintedBefore, std::size_t(121 * 91))
                << "only the part within the canvas";
            cairo_surface_flush(kept.surface());
            cairo_surface_flush(part.surface());
            // The same pixels but where a gradient's parameter rounds the
            // other way at the part's offset: one step at most.
            int differing = 0, drawn = 0;
            for (int y = 0; y < 90; ++y)
                for (int x = 0; x < 120; ++x) {
                    const Pixel k = kept.pixel(x, y), p = part.pixel(x, y);
                    differing += !(k == p);
                    if (!(k == p)) {
                        expectNear(p, k.r, k.g, k.b);
                        EXPECT_EQ(p.a, k.a);
                    }
                    drawn += !(p == Pixel{30, 60, 90, 255});
                }
            EXPECT_LT(differing, 120 * 90 / 100);
            EXPECT_GT(drawn, 120 * 90 / 2);
        }
}

TEST(Pictures, AViewFarLargerThanItsCanvasDrawsItsVisiblePartOnly) {
    NSImage* big = NSImage::imageNamed("TestBig");
    ASSERT_NE(big, nullptr);
    ImageCanvas c(100, 100, true);
    CurrentContextScope s(&c.context());
    // 16,384 and 100,000 a side: a 1 GiB surface and one beyond any size
    // kept; each paints at most the canvas.
    for (double side : {16384.0, 100000.0}) {
        SCOPED_TRACE(side);
        c.clear(0, 0, 0);
        const std::size_t before = picturePaintedPixels();
        big->drawInRect(NSMakeRect(-side / 2, -side / 2, side, side), NSZeroRect,
                        NSCompositeSourceOver, 1.0, true, nullptr);
        EXPECT_LE(picturePaintedPixels() - before, std::size_t(101 * 101));
        EXPECT_LE(pictureCacheBytes(), pictureCacheByteLimit());
        cairo_surface_flush(c.surface());
        EXPECT_FALSE(c.pixel(50, 50) == (Pixel{0, 0, 0, 255})) << "the picture's middle shows";
    }
}

TEST(Pictures, APictureLongerThanASurfaceCanBeIsPaintedWhereItShowsAndTheContextDrawsOn) {
    NSImage* big = NSImage::imageNamed("TestBig");
    ASSERT_NE(big, nullptr);
    // 40,000 x 3 and 3 x 40,000: few bytes, but past the longest side an
    // image surface can have. Kept whole it would be a surface in error,
    // and drawing that would put the canvas's context in error for good.
    ImageCanvas c(100, 100, true);
    CurrentContextScope s(&c.context());
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide" : "tall");
        c.clear(0, 0, 0);
        const NSRect r = wide ? NSMakeRect(-20000, 40, 40000, 3) : NSMakeRect(40, -20000, 3, 40000);
        const std::size_t before = picturePaintedPixels();
        big->drawInRect(r, NSZeroRect, NSCompositeSourceOver, 0.75, true, nullptr);
        EXPECT_EQ(cairo_status(c.context().cairo()), CAIRO_STATUS_SUCCESS);
        EXPECT_LE(picturePaintedPixels() - before, std::size_t(101 * 4));
        EXPECT_EQ(big->paintedSurface(int(r.size.width), int(r.size.height)), nullptr);
        cairo_surface_flush(c.surface());
        const Pixel middle = wide ? c.pixel(50, 41) : c.pixel(41, 50);
        EXPECT_FALSE(middle == (Pixel{0, 0, 0, 255})) << "the band's middle shows";
        // And the context still draws.
        NSColor::colorWithCalibratedRed(1, 1, 1, 1)->set();
        NSRectFill(NSMakeRect(0, 0, 10, 10));
        cairo_surface_flush(c.surface());
        EXPECT_EQ(c.pixel(5, 5), (Pixel{255, 255, 255, 255}));
    }
}

TEST(Pictures, TheCacheKeepsWithinItsByteBound) {
    NSImage* big = NSImage::imageNamed("TestBig");
    ASSERT_NE(big, nullptr);
    ByteLimitScope limit(std::size_t(1) << 20);
    ImageCanvas c(100, 100, true);
    CurrentContextScope s(&c.context());
    for (int size = 40; size < 140; ++size)
        for (double fraction : {1.0, 0.5, 0.25})
            big->drawInRect(NSMakeRect(0, 0, size, size), NSZeroRect, NSCompositeSourceOver,
                            fraction, true, nullptr);
    EXPECT_LE(pictureCacheBytes(), std::size_t(1) << 20);
    EXPECT_GT(pictureCacheBytes(), std::size_t(512) << 10) << "and uses it";
    EXPECT_NE(big->paintedSurface(139, 139), nullptr) << "the most recent is kept";
}

TEST(Pictures, APNGRoundTripsExactly) {
    hx::test::TempRoot root;
    ImageCanvas c(30, 20, false);
    c.clear(10, 200, 30);
    {
        CurrentContextScope s(&c.context());
        NSColor::colorWithCalibratedRed(0.2, 0.4, 0.9, 0.6)->set();
        NSRectFill(NSMakeRect(3, 3, 11.5, 9.25));
        NSImage::imageNamed("Feder_act")->drawInRect(NSMakeRect(10, 0, 20, 20));
    }
    std::string file = root.path() + "/round.png";
    ASSERT_TRUE(writePNG(c.surface(), file));
    cairo_surface_t* back = readPNG(file);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(cairo_image_surface_get_width(back), 30);
    ASSERT_EQ(cairo_image_surface_get_height(back), 20);
    for (int y = 0; y < 20; ++y)
        EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(back) +
                                  y * cairo_image_surface_get_stride(back),
                              cairo_image_surface_get_data(c.surface()) +
                                  y * cairo_image_surface_get_stride(c.surface()),
                              30 * 4),
                  0)
            << "row " << y;
    cairo_surface_destroy(back);
    EXPECT_EQ(readPNG(root.path() + "/none.png"), nullptr);
}

TEST(Pictures, TheContactSheetIsOnePNGAndAPainterPaintingNothingFailsIt) {
    hx::test::TempRoot root;
    std::string file = root.path() + "/sheet.png";
    ASSERT_TRUE(writeContactSheet(file));
    cairo_surface_t* sheet = readPNG(file);
    ASSERT_NE(sheet, nullptr);
    // Row 13 crosses every test picture (their tops at the 8-pixel margin):
    // in name order the disc, the arrow's red half, the green and blue caps,
    // the red fill and the red square, each at its natural width, and a
    // label in the rows beneath each.
    ImageCanvas read(cairo_image_surface_get_width(sheet), cairo_image_surface_get_height(sheet),
                     true);
    cairo_t* cr = read.context().cairo();
    cairo_set_source_surface(cr, sheet, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(sheet);
    cairo_surface_flush(read.surface());
    struct Run {
        std::string colour;
        int x, width;
    };
    auto colourOf = [](Pixel p) -> std::string {
        if (p == Pixel{255, 0, 0, 255}) return "red";
        if (p == Pixel{0, 255, 0, 255}) return "green";
        if (p == Pixel{0, 0, 255, 255}) return "blue";
        if (p.r == p.g && p.g == p.b && p.a == 255 && p.r >= 126 && p.r <= 129) return "grey";
        return p == Pixel{255, 255, 255, 255} ? "" : "edge";
    };
    std::vector<Run> runs;
    for (int x = 0; x < read.width(); ++x) {
        std::string c = colourOf(read.pixel(x, 13));
        if (c == "edge") continue; // the disc's antialiased rim
        if (c.empty()) continue;
        if (!runs.empty() && runs.back().colour == c && runs.back().x + runs.back().width == x)
            ++runs.back().width;
        else
            runs.push_back({c, x, 1});
    }
    std::string order;
    for (const Run& r : runs)
        order += r.colour + " ";
    EXPECT_EQ(order, "grey red green blue red red ");
    if (runs.size() == 6) {
        const int widths[] = {10, 4, 4, 1, 10};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(runs[std::size_t(i) + 1].width, widths[i]) << runs[std::size_t(i) + 1].x;
        // Each picture is named beneath: dark text pixels in its label rows.
        const int heights[] = {21, 20, 10, 10, 10, 10};
        for (int i = 0; i < 6; ++i) {
            int dark = 0;
            for (int y = 8 + heights[i] + 1; y < 8 + heights[i] + 14; ++y)
                for (int x = runs[std::size_t(i)].x; x < runs[std::size_t(i)].x + 12; ++x)
                    dark += read.pixel(x, y).r < 128;
            EXPECT_GT(dark, 3) << "no label beneath picture " << i;
        }
    }

    ASSERT_TRUE(registerPicture("TestEmpty", NSMakeSize(5, 5), [](cairo_t*, NSSize) {}));
    hx::log::Capture log;
    EXPECT_FALSE(writeContactSheet(root.path() + "/sheet2.png"));
    EXPECT_EQ(log.text(), "Contact sheet: the painter of TestEmpty paints nothing\n");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/sheet2.png"));
    unregisterPicture("TestEmpty");
    EXPECT_TRUE(writeContactSheet(root.path() + "/sheet3.png"));
}
