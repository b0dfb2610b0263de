// The view tree: coordinate conversion between flipped and unflipped views
// and the window, hit-testing, the responder chain, event delivery and the
// display pass with its dirty region and counters.
#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSTimer.h"
#include "platform/appkit/NSWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace hx::appkit;

namespace {

// A view that fills its bounds (or a given rectangle) in a colour and
// records the events it receives.
class TestView : public NSView {
public:
    // Flip and colour are set in the initialiser list, before initWithFrame runs, so the overrides
    // already answer from the right fields.
    TestView(NSRect frame, bool flipped, double r = 1, double g = 0, double b = 0)
        : mFlipped(flipped), mR(r), mG(g), mB(b) {
        initWithFrame(frame);
    }
    bool isFlipped() const override { return mFlipped; }
    bool isOpaque() const override { return opaque; }
    bool isDimmed() const override { return dimmed; }
    // dims names the one subview this view puts out of use, compared by address; nullptr means
    // none.
    bool dimsSubview(const NSView* subview) const override { return subview == dims; }
    bool acceptsFirstResponder() override { return accepts; }
    // Counts every request so a test can check the window asked, and answers resignAnswer so a
    // test can refuse to give up first responder.
    bool resignFirstResponder() override {
        ++resignAsked;
        return resignAnswer;
    }
    // Fills fill if set, else bounds, in the view's colour; draws counts the calls for the display
    // tests.
    void drawRect(NSRect) override {
        ++draws;
        NSColor::colorWithDeviceRed(mR, mG, mB, 1)->set();
        NSRectFill(fill.value_or(bounds()));
    }
    void mouseDown(NSEvent* e) override {
        // The event name and its window location are recorded for the routing tests.
        log.push_back("down"), where.push_back(e->locationInWindow());
    }
    void mouseDragged(NSEvent*) override { log.push_back("dragged"); }
    void mouseUp(NSEvent* e) override {
        log.push_back("up"), where.push_back(e->locationInWindow());
    }
    // With handlesScroll false the base implementation runs; UnhandledScrollGoesUpTheChain shows
    // the parent then receives the event.
    void scrollWheel(NSEvent* e) override {
        if (handlesScroll)
            log.push_back("scroll " + std::to_string(int(e->deltaY())));
        else
            NSView::scrollWheel(e);
    }
    // Marks the whole view dirty so the next displayIfNeeded redraws it in the new colour.
    void setColour(double r, double g, double b) {
        mR = r, mG = g, mB = b;
        setNeedsDisplay(true);
    }

    bool accepts = false;
    bool opaque = false;
    bool dimmed = false;
    const NSView* dims = nullptr;
    bool resignAnswer = true;
    bool handlesScroll = true;
    int resignAsked = 0;
    int draws = 0;
    // When set, drawRect fills this rectangle, in the view's own coordinates, instead of bounds.
    // NoDrawingLeavesItsView makes it far larger than the view to check clipping.
    std::optional<NSRect> fill;
    std::vector<std::string> log;
    std::vector<NSPoint> where;

private:
    bool mFlipped;
    double mR, mG, mB;
};

// Makes a view owned by its superview.
TestView* addView(NSView* parent, NSRect frame, bool flipped, double r = 1, double g = 0,
                  double b = 0) {
    // The Ref holds the new view until addSubview takes its own reference. After the Ref goes out
    // of scope the superview owns the view, so the returned pointer lasts while the view stays in
    // the tree.
    Ref<TestView*> v(new TestView(frame, flipped, r, g, b));
    parent->addSubview(v);
    return v.get();
}

struct WindowFixture : ::testing::Test {
    // Each test gets a fresh 200×100 window whose content view fills it.
    WindowFixture() {
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 200, 100));
    }
    NSView* content() { return window->contentView(); }
    // Sends a down and then an up straight to the window, with no drag in between.
    void click(NSPoint p, NSPoint up) {
        window->sendEvent(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, p, 0, window));
        window->sendEvent(NSEvent::mouseEvent(NSEventTypeLeftMouseUp, up, 0, window));
    }
    Ref<NSWindow*> window;
};

TEST_F(WindowFixture, ConversionBetweenFlippedAndUnflippedViewsAndTheWindow) {
    // a: unflipped in the content; b: flipped in a; c: unflipped in b.
    NSView* a = addView(content(), NSMakeRect(10, 20, 100, 50), false);
    NSView* b = addView(a, NSMakeRect(5, 5, 40, 30), true);
    NSView* c = addView(b, NSMakeRect(2, 3, 10, 10), false);
    struct Row {
        const char* name;
        NSView* from;
        NSView* to;
        NSPoint p;
        NSPoint expected;
    };
    // Worked through: b's frame (5,5,40,30) in a puts its top edge at a's y 35, which is window y
    // 20 + 35 = 55, so b's (0,0) is (15,55) and its (1,1), one point down, is (16,54). c,
    // unflipped inside flipped b, has its bottom edge at b's y 3 + 10 = 13, which is window y 55 -
    // 13 = 42.
    const Row rows[] = {
        {"a to window", a, nullptr, {1, 1}, {11, 21}},
        {"b origin to window (its top left)", b, nullptr, {0, 0}, {15, 55}},
        {"b to window, y down", b, nullptr, {1, 1}, {16, 54}},
        {"c origin to window (its bottom left)", c, nullptr, {0, 0}, {17, 42}},
        {"c to b", c, b, {1, 1}, {3, 12}},
        {"c to a", c, a, {1, 1}, {8, 23}},
        {"a to c", a, c, {8, 23}, {1, 1}},
        {"window to b", nullptr, b, {16, 54}, {1, 1}},
        {"b to content", b, content(), {0, 30}, {15, 25}},
    };
    // Rows with no from convert from the window into to. Each row is also converted back, to check
    // the round trip.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const NSPoint got = r.from ? r.from->convertPointToView(r.p, r.to)
                                   : r.to->convertPointFromView(r.p, nullptr);
        EXPECT_DOUBLE_EQ(got.x, r.expected.x);
        EXPECT_DOUBLE_EQ(got.y, r.expected.y);
        // And back.
        const NSPoint back = r.from ? r.from->convertPointFromView(got, r.to)
                                    : r.to->convertPointToView(got, nullptr);
        EXPECT_DOUBLE_EQ(back.x, r.p.x);
        EXPECT_DOUBLE_EQ(back.y, r.p.y);
    }
    // A rectangle of b (flipped) in the window is upright.
    EXPECT_EQ(b->convertRectToView(NSMakeRect(2, 3, 10, 10), nullptr), NSMakeRect(17, 42, 10, 10));
}

TEST_F(WindowFixture, HitsTheTopmostVisibleViewNotAHiddenSubtree) {
    TestView* lower = addView(content(), NSMakeRect(10, 10, 50, 50), false);
    TestView* upper = addView(content(), NSMakeRect(30, 30, 50, 50), true);
    TestView* inner = addView(upper, NSMakeRect(0, 0, 10, 10), false); // upper's top left
    NSView* top = window->frameView();
    // (40,40) lies in both lower (10..60) and upper (30..80), and upper, added later, is hit.
    // (32,78) lies in inner, which spans window x 30..40 and y 70..80 at the top left of flipped
    // upper.
    EXPECT_EQ(top->hitTest(NSMakePoint(40, 40)), upper);
    EXPECT_EQ(top->hitTest(NSMakePoint(15, 15)), lower);
    EXPECT_EQ(top->hitTest(NSMakePoint(32, 78)), inner);
    EXPECT_EQ(top->hitTest(NSMakePoint(150, 90)), content());
    // Added again: on top.
    content()->addSubview(lower);
    EXPECT_EQ(top->hitTest(NSMakePoint(40, 40)), lower);
    content()->addSubview(upper);
    // Once upper is hidden, it and inner are skipped: (40,40) falls to lower and (32,78) to
    // content.
    upper->setHidden(true);
    EXPECT_EQ(top->hitTest(NSMakePoint(40, 40)), lower);
    EXPECT_EQ(top->hitTest(NSMakePoint(32, 78)), content()) << "a hidden subtree is not hit";
    EXPECT_TRUE(inner->isHiddenOrHasHiddenAncestor());
}

TEST_F(WindowFixture, RemovedViewHeldElsewhereLivesAndLeavesTheChain) {
    TestView* v = addView(content(), NSMakeRect(0, 0, 10, 10), false);
    // retained takes a reference of its own, so the view outlives removeFromSuperview dropping the
    // superview's.
    Ref<TestView*> held = Ref<TestView*>::retained(v);
    v->removeFromSuperview();
    EXPECT_EQ(v->superview(), nullptr);
    EXPECT_EQ(v->window(), nullptr);
    EXPECT_TRUE(content()->subviews().empty());
    // Outside the tree the view has no next responder. Added back, it links to content, then the
    // frame view, then the window.
    EXPECT_EQ(v->nextResponder(), nullptr);
    content()->addSubview(v);
    EXPECT_EQ(v->window(), window.get());
    EXPECT_EQ(v->nextResponder(), content());
    EXPECT_EQ(content()->nextResponder(), window->frameView());
    EXPECT_EQ(window->frameView()->nextResponder(), window.get());
}

TEST_F(WindowFixture, MouseUpOutsideReachesTheMouseDownView) {
    TestView* v = addView(content(), NSMakeRect(10, 10, 20, 20), false);
    TestView* other = addView(content(), NSMakeRect(100, 10, 20, 20), false);
    // The window keeps the view that took the down and sends the drag and the up to it, though
    // they land on other. mouseDownView is empty again after the up.
    window->sendEvent(NSEvent::mouseEvent(NSEventTypeLeftMouseDown, {15, 15}, 0, window));
    window->sendEvent(NSEvent::mouseEvent(NSEventTypeLeftMouseDragged, {105, 15}, 0, window));
    window->sendEvent(NSEvent::mouseEvent(NSEventTypeLeftMouseUp, {105, 15}, 0, window));
    EXPECT_EQ(v->log, (std::vector<std::string>{"down", "dragged", "up"}));
    EXPECT_TRUE(other->log.empty());
    EXPECT_EQ(window->mouseDownView(), nullptr);
}

TEST_F(WindowFixture, UnhandledScrollGoesUpTheChain) {
    TestView* parent = addView(content(), NSMakeRect(10, 10, 100, 80), false);
    TestView* child = addView(parent, NSMakeRect(10, 10, 20, 20), true);
    child->handlesScroll = false;
    // The child declines the scroll and passes it on through the base scrollWheel, so only the
    // parent logs it.
    Ref<NSEvent*> plain = NSEvent::scrollEvent({25, 25}, 0, 3, false, 0, window);
    EXPECT_FALSE(plain->isDirectionInvertedFromDevice()) << "NO unless set";
    EXPECT_TRUE(
        NSEvent::scrollEvent({25, 25}, 0, 3, true, 0, window)->isDirectionInvertedFromDevice());
    window->sendEvent(plain);
    EXPECT_TRUE(child->log.empty());
    EXPECT_EQ(parent->log, (std::vector<std::string>{"scroll 3"}));
    // Outside the child: the parent directly.
    window->sendEvent(NSEvent::scrollEvent({80, 80}, 0, -1, false, 0, window));
    EXPECT_EQ(parent->log.back(), "scroll -1");
}

TEST_F(WindowFixture, FirstResponderAsksTheOldToResignThenTheNew) {
    TestView* a = addView(content(), NSMakeRect(10, 10, 20, 20), true);
    TestView* b = addView(content(), NSMakeRect(50, 10, 20, 20), true);
    a->accepts = b->accepts = true;
    click({15, 15}, {15, 15});
    EXPECT_EQ(window->firstResponder(), a) << "a click makes an accepting view first responder";
    a->resignAnswer = false;
    // a refuses to resign, so the change fails and a stays first responder, though it was asked
    // once.
    EXPECT_FALSE(window->makeFirstResponder(b));
    EXPECT_EQ(window->firstResponder(), a);
    EXPECT_EQ(a->resignAsked, 1);
    a->resignAnswer = true;
    EXPECT_TRUE(window->makeFirstResponder(b));
    EXPECT_EQ(window->firstResponder(), b);
    // A view that does not accept stays out.
    b->accepts = false;
    TestView* c = addView(content(), NSMakeRect(100, 10, 20, 20), true);
    // c doesn't accept, so the click leaves b first responder, while c still receives the down and
    // the up (two log entries).
    click({105, 15}, {105, 15});
    EXPECT_EQ(window->firstResponder(), b);
    EXPECT_EQ(c->log.size(), 2u);
}

// ---- Display

std::vector<unsigned char> bytesOf(NSWindow* w) {
    // Flushes Cairo's pending drawing, then copies every row including the stride's padding, so
    // two windows compare byte for byte.
    cairo_surface_t* s = w->canvas().surface();
    cairo_surface_flush(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    return std::vector<unsigned char>(data, data + stride * cairo_image_surface_get_height(s));
}

TEST_F(WindowFixture, SmallViewChangeRedrawsOnlyItsAreaWithFullRedrawBytes) {
    // At a fractional place, so the region must be whole pixels.
    TestView* under = addView(content(), NSMakeRect(40, 20, 60, 60), false, 0, 0, 1);
    TestView* v = addView(content(), NSMakeRect(50.5, 30.25, 20, 40), true);
    // The first pass clears the initial marks, so the counters after resetCounters see only the
    // colour change.
    EXPECT_TRUE(window->displayIfNeeded());
    window->resetCounters();
    v->setColour(0, 1, 0);
    EXPECT_TRUE(window->displayIfNeeded());
    const DisplayCounters& c = window->counters();
    // Rounded out: x 50..71, y 30..71 (window) = rows 29..70 from the top.
    EXPECT_EQ(c.lastRegion, (PixelRect{50, 29, 21, 41}));
    EXPECT_EQ(c.passes, 1);
    EXPECT_EQ(c.drawRectCalls, 4) << "frame view, content, the view beneath and the view";
    // pixelsDrawn adds up each drawRect's area within the region: four calls of 21×41.
    EXPECT_EQ(c.pixelsDrawn, 4 * 21 * 41);
    // under drew once in the first full pass and once for the region, as it lies under the region.
    EXPECT_EQ(under->draws, 2);
    EXPECT_FALSE(window->displayIfNeeded()) << "nothing left to draw";

    // The same state drawn whole.
    Ref<NSWindow*> full(new NSWindow());
    full->initWithContentRect(NSMakeRect(0, 0, 200, 100));
    addView(full->contentView(), NSMakeRect(40, 20, 60, 60), false, 0, 0, 1);
    addView(full->contentView(), NSMakeRect(50.5, 30.25, 20, 40), true, 0, 1, 0);
    full->display();
    EXPECT_EQ(bytesOf(window), bytesOf(full));
    full->close();
}

TEST_F(WindowFixture, AnOpaqueViewCoveringTheRegionHidesWhatLiesBehindIt) {
    // An opaque view (with a mark inside) over a view beneath: its change
    // draws it and what lies above it only, with a full redraw's bytes;
    // not so when it stands on part pixels, is not opaque, or the region
    // reaches past it.
    struct Row {
        const char* what;
        NSRect frame;
        bool opaque, markBeneathToo;
        int drawRectCalls;
    } rows[] = {
        {"opaque on whole pixels", NSMakeRect(50, 30, 20, 40), true, false, 2},
        {"opaque on part pixels", NSMakeRect(50.5, 30.25, 20, 40), true, false, 5},
        {"not opaque", NSMakeRect(50, 30, 20, 40), false, false, 5},
        {"region past it", NSMakeRect(50, 30, 20, 40), true, true, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Ref<NSWindow*> w(new NSWindow());
        w->initWithContentRect(NSMakeRect(0, 0, 200, 100));
        TestView* under = addView(w->contentView(), NSMakeRect(40, 20, 60, 60), false, 0, 0, 1);
        TestView* v = addView(w->contentView(), r.frame, true);
        v->opaque = r.opaque;
        addView(v, NSMakeRect(2, 2, 5, 5), true, 1, 1, 0);
        w->display();
        w->resetCounters();
        v->setColour(0, 1, 0);
        // The mark at under's (0,0,2,2) is window (40..42, 20..22), outside v, so the region
        // reaches past the opaque view and drawing starts from the back: frame view, content,
        // under, v and its mark, five calls.
        if (r.markBeneathToo) under->setNeedsDisplayInRect(NSMakeRect(0, 0, 2, 2));
        EXPECT_TRUE(w->displayIfNeeded());
        EXPECT_EQ(w->counters().drawRectCalls, r.drawRectCalls);
        if (r.drawRectCalls == 2) {
            EXPECT_EQ(under->draws, 1) << "the view beneath is hidden";
            // 20×40 for v plus 5×5 for the mark it holds: nothing behind v is drawn.
            EXPECT_EQ(w->counters().pixelsDrawn, 20 * 40 + 5 * 5);
        }

        Ref<NSWindow*> full(new NSWindow());
        full->initWithContentRect(NSMakeRect(0, 0, 200, 100));
        addView(full->contentView(), NSMakeRect(40, 20, 60, 60), false, 0, 0, 1);
        addView(addView(full->contentView(), r.frame, true, 0, 1, 0), NSMakeRect(2, 2, 5, 5), true,
                1, 1, 0);
        full->display();
        EXPECT_EQ(bytesOf(w), bytesOf(full));
        full->close();
        w->close();
    }
}

TEST_F(WindowFixture, EachPieceOfTheRegionBeginsWithTheOpaqueViewThatHoldsIt) {
    // Two opaque views far apart over one view beneath, both changed, and a
    // mark on the view beneath beside them: each opaque view draws its own
    // piece alone; only the third piece is drawn from the back. The bytes
    // are a full redraw's.
    TestView* under = addView(content(), NSMakeRect(10, 10, 180, 80), false, 0, 0, 1);
    TestView* a = addView(content(), NSMakeRect(20, 20, 10, 30), true);
    TestView* b = addView(content(), NSMakeRect(150, 20, 10, 30), true);
    a->opaque = b->opaque = true;
    window->display();
    window->resetCounters();
    // Saved so only draws from this pass count.
    const int underBefore = under->draws;
    a->setColour(0, 1, 0);
    b->setColour(1, 1, 0);
    under->setNeedsDisplayInRect(NSMakeRect(80, 40, 4, 4));
    EXPECT_TRUE(window->displayIfNeeded());
    const DisplayCounters& c = window->counters();
    EXPECT_EQ(c.drawRectCalls, 5)
        << "a, b, and frame view, content and the view beneath for the mark";
    // a and b draw their own 10×30 pieces alone; the 4×4 mark, at whole-pixel window (90..94,
    // 50..54), is drawn by frame view, content and under, three times 16 pixels.
    EXPECT_EQ(c.pixelsDrawn, 2 * 10 * 30 + 3 * 4 * 4);
    EXPECT_EQ(under->draws, underBefore + 1);

    Ref<NSWindow*> full(new NSWindow());
    full->initWithContentRect(NSMakeRect(0, 0, 200, 100));
    addView(full->contentView(), NSMakeRect(10, 10, 180, 80), false, 0, 0, 1);
    addView(full->contentView(), NSMakeRect(20, 20, 10, 30), true, 0, 1, 0);
    addView(full->contentView(), NSMakeRect(150, 20, 10, 30), true, 1, 1, 0);
    full->display();
    EXPECT_EQ(bytesOf(window), bytesOf(full));
    full->close();
}

TEST_F(WindowFixture, ThreeMarksInOnePassDisplayOnce) {
    TestView* a = addView(content(), NSMakeRect(0, 0, 10, 10), false);
    TestView* b = addView(content(), NSMakeRect(20, 0, 10, 10), false);
    TestView* c = addView(content(), NSMakeRect(40, 0, 10, 10), false);
    window->displayIfNeeded();
    window->resetCounters();
    // A timer marks the three; the display pass after the timers draws them
    // in the same run-loop pass.
    struct Marker : NSObject {
        std::vector<TestView*> views;
        long passesSeen = -1;
        NSWindow* w = nullptr;
        void mark(id) {
            // The pass count read inside the timer shows whether a display pass ran before the
            // timers did.
            passesSeen = w->counters().passes;
            for (TestView* v : views)
                v->setNeedsDisplay(true);
        }
    };
    ScopedClass cls(ClassDef<Marker>("ViewTestMarker", "NSObject").method("mark:", &Marker::mark));
    Ref<Marker*> m(static_cast<Marker*>(allocInit("ViewTestMarker")));
    m->views = {a, b, c};
    m->w = window;
    NSTimer::scheduledTimerWithTimeInterval(0.001, m.get(), "mark:", nullptr, false);
    NSRunLoop::currentRunLoop().runMode(NSDefaultRunLoopMode, 0.05);
    // No pass ran before the timer, and one pass drew all three marks.
    EXPECT_EQ(m->passesSeen, 0);
    EXPECT_EQ(window->counters().passes, 1);
    // Two draws per view: one in the earlier displayIfNeeded, one now.
    EXPECT_EQ(a->draws + b->draws + c->draws, 6);
    // Three separate 10×10 pieces, each drawn by frame view, content and the view: 3 × 3 × 100.
    EXPECT_EQ(window->counters().pixelsDrawn, 3 * 3 * 100);
}

TEST_F(WindowFixture, FrameViewSubviewDrawsAboveTheContentAndTakesClicks) {
    TestView* below = addView(content(), NSMakeRect(0, 0, 100, 100), false, 1, 0, 0);
    // A subview of the frame view is drawn after the content view and is hit before it, so the
    // pane covers below where they overlap, x 50..100.
    TestView* pane = addView(window->frameView(), NSMakeRect(50, 0, 100, 100), false, 0, 0, 1);
    window->display();
    EXPECT_EQ(window->pixel(75, 50), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(window->pixel(25, 50), (Pixel{255, 0, 0, 255}));
    // Marking the content view beneath still leaves the pane on top.
    below->setNeedsDisplay(true);
    window->displayIfNeeded();
    EXPECT_EQ(window->pixel(75, 50), (Pixel{0, 0, 255, 255}));
    click({75, 50}, {75, 50});
    EXPECT_EQ(pane->log.size(), 2u);
    EXPECT_TRUE(below->log.empty());
}

TEST_F(WindowFixture, NoDrawingLeavesItsView) {
    TestView* parent = addView(content(), NSMakeRect(20, 20, 60, 60), false, 0, 0, 1);
    TestView* v = addView(parent, NSMakeRect(50, 10, 40, 20), true, 1, 0, 0);
    // The fill reaches far past v, so every pixel kept outside v shows that drawing is clipped to
    // v's frame and that of each ancestor.
    v->fill = NSMakeRect(-1000, -1000, 3000, 3000);
    window->display();
    // (5,5) lies outside every test view, so it gives the window's background.
    const Pixel bg = window->pixel(5, 5);
    EXPECT_EQ(window->pixel(72, 100 - 40), (Pixel{255, 0, 0, 255})) << "inside both";
    // v spans window x 70..110 and y 30..50, but the parent ends at x 80, so x 85 shows the
    // background.
    EXPECT_EQ(window->pixel(85, 100 - 40), bg) << "beyond the parent's frame";
    EXPECT_EQ(window->pixel(60, 100 - 40), (Pixel{0, 0, 255, 255})) << "beside it in the parent";
    // Row 75 is window y 25, below v's y 30..50 but still inside the parent.
    EXPECT_EQ(window->pixel(72, 100 - 25), (Pixel{0, 0, 255, 255})) << "below it";
}

// A view out of use (a control that is off) is drawn dimmed with what it
// holds: its drawing laid over what lies behind it at the dimmed opacity,
// even when it is opaque; drawn again at full strength once back in use.
TEST_F(WindowFixture, ADimmedViewAndWhatItHoldsAreDrawnFaintOverWhatLiesBehind) {
    addView(content(), NSMakeRect(40, 20, 60, 60), false, 0, 0, 1);
    TestView* v = addView(content(), NSMakeRect(50, 30, 20, 40), true);
    v->opaque = true;
    addView(v, NSMakeRect(2, 2, 5, 5), true, 1, 1, 0);
    const auto near = [](Pixel p, int r, int g, int b) {
        return std::abs(p.r - r) <= 2 && std::abs(p.g - g) <= 2 && std::abs(p.b - b) <= 2;
    };
    const double a = NSView::kDimmedOpacity;
    window->display();
    // The window's rows run from the top: the view's middle and the held
    // view's middle (flipped, 4 points down from the view's top).
    const int vx = 60, vy = 100 - 50, sx = 54, sy = 100 - 70 + 4 - 1;
    EXPECT_EQ(window->pixel(vx, vy), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(window->pixel(sx, sy), (Pixel{255, 255, 0, 255}));

    v->dimmed = true;
    v->setNeedsDisplay(true);
    window->displayIfNeeded();
    // v's red laid at opacity a over under's blue gives red 255a and blue 255(1-a). The held
    // yellow at the same opacity over that scales those by 1 - a and adds 255a of red and green.
    // near allows ±2 for rounding.
    const int red = int(std::lround(255 * a)), blue = int(std::lround(255 * (1 - a)));
    EXPECT_TRUE(near(window->pixel(vx, vy), red, 0, blue))
        << "red over the blue beneath: " << int(window->pixel(vx, vy).r) << " "
        << int(window->pixel(vx, vy).b);
    const Pixel held = window->pixel(sx, sy);
    EXPECT_TRUE(near(held, int(std::lround(255 * a + red * (1 - a))), red,
                     int(std::lround(blue * (1 - a)))))
        << "the held view dimmed too: " << int(held.r) << " " << int(held.g) << " " << int(held.b);

    // Clearing dimmed and marking again brings back exactly full-strength pixels, so nothing
    // dimmed stays in the buffer.
    v->dimmed = false;
    v->setNeedsDisplay(true);
    window->displayIfNeeded();
    EXPECT_EQ(window->pixel(vx, vy), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(window->pixel(sx, sy), (Pixel{255, 255, 0, 255}));
}

// A view that puts one of its subviews out of use has that subview and what
// it holds drawn dimmed; the view itself and its other subviews keep their
// full strength.
TEST_F(WindowFixture, AViewDrawsTheSubviewItPutsOutOfUseDimmed) {
    TestView* v = addView(content(), NSMakeRect(10, 10, 80, 80), false, 0, 0, 1);
    TestView* out = addView(v, NSMakeRect(10, 10, 20, 20), false, 1, 0, 0);
    addView(out, NSMakeRect(5, 5, 5, 5), false, 0, 1, 0);
    addView(v, NSMakeRect(50, 10, 20, 20), false, 1, 0, 0);
    v->dims = out;
    window->display();
    // out spans window 20..40 and its held view 25..30. Red at the dimmed opacity over v's blue
    // gives (a, 0, rest); the held green at that opacity scales red and blue by 1 - opacity and
    // adds a of green.
    const int a = int(std::lround(255 * NSView::kDimmedOpacity)), rest = 255 - a;
    const auto near = [](Pixel p, int r, int g, int b) {
        return std::abs(p.r - r) <= 2 && std::abs(p.g - g) <= 2 && std::abs(p.b - b) <= 2;
    };
    // Rows from the top: the subview's middle, its held view's, the other
    // subview's, and the view's own.
    EXPECT_TRUE(near(window->pixel(25, 100 - 25), a, 0, rest)) << "red over the view's blue";
    const Pixel held = window->pixel(27, 100 - 27);
    EXPECT_TRUE(near(held, int(std::lround(a * (1 - NSView::kDimmedOpacity))), a,
                     int(std::lround(rest * (1 - NSView::kDimmedOpacity)))))
        << "the held view dimmed too: " << int(held.r) << " " << int(held.g) << " " << int(held.b);
    // The other subview spans window x 60..80, and x 50 lies between the two subviews, on v
    // itself.
    EXPECT_EQ(window->pixel(65, 100 - 25), (Pixel{255, 0, 0, 255})) << "the other subview";
    EXPECT_EQ(window->pixel(50, 100 - 60), (Pixel{0, 0, 255, 255})) << "the view itself";
}

TEST(Controls, AControlIsDimmedWhileItIsOff) {
    Ref<NSButton*> b(new NSButton());
    b->initWithFrame(NSMakeRect(0, 0, 20, 20));
    // The button's dimmed state follows setEnabled both ways.
    EXPECT_FALSE(b->isDimmed());
    b->setEnabled(false);
    EXPECT_TRUE(b->isDimmed());
    b->setEnabled(true);
    EXPECT_FALSE(b->isDimmed());
}

TEST_F(WindowFixture, HiddenViewIsNotDrawn) {
    TestView* v = addView(content(), NSMakeRect(0, 0, 50, 50), false);
    v->setHidden(true);
    window->display();
    EXPECT_EQ(v->draws, 0);
    // Row 90 is window y 10, inside v's 0..50. After setHidden(false), displayIfNeeded draws v, so
    // unhiding marked its area.
    EXPECT_NE(window->pixel(10, 90), (Pixel{255, 0, 0, 255}));
    v->setHidden(false);
    window->displayIfNeeded();
    EXPECT_EQ(window->pixel(10, 90), (Pixel{255, 0, 0, 255}));
}

} // namespace
