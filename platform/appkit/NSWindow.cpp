/*
 * Runs a window's drawing and input routing. Each window owns a pixel canvas and a frame view that
 * holds the content view, plus an optional menu bar above it. Invalidation adds window rectangles
 * to a PixelRegion of disjoint device-pixel rects and signals a shared run loop source, which
 * later runs displayAllWindows. displayIfNeeded gathers the visible views back to front and skips
 * what opaque views hide. It then draws each remaining view clipped to its dirty parts and passes
 * those parts to the presenter. sendEvent sends mouse events by hit test, keeping the mouse-down
 * view for drags and the release, and sends keys to an open menu list or modal panel.
 */
#include "platform/appkit/NSWindow.h"

#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSTimer.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace hx::appkit {

HX_CLASS(NSFrameView)
HX_CLASS(NSWindow)

namespace {

// Every window between initWithContentRect and close or destruction, in order of opening;
// displayAllWindows walks it.
std::vector<NSWindow*>& openWindows() {
    static std::vector<NSWindow*> list;
    return list;
}

// Rectangles are half-open, so edges that only touch give an empty result: {0,0,10,10} and
// {10,0,5,5} meet nowhere, while {0,0,10,10} and {5,5,10,10} give {5,5,5,5}.
PixelRect intersectPixels(PixelRect a, PixelRect b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width);
    const int y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return PixelRect{};
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

// The display pass: one source of the last order on the main run loop, in
// the common modes.
void performDisplay(void*) {
    displayAllWindows();
}

CFRunLoopSourceRef displaySource() {
    // Built once, on the first invalidation. Order LONG_MAX makes it run after the loop's other
    // sources, so a pass sees all the changes made that iteration. The modal panel and event
    // tracking modes are added to the common modes, so windows also redraw during modal sessions
    // and mouse tracking. With no main run loop the source is created but never scheduled.
    static CFRunLoopSourceRef source = [] {
        CFRunLoopSourceContext context{};
        context.perform = performDisplay;
        CFRunLoopSourceRef s = CFRunLoopSourceCreate(nullptr, LONG_MAX, &context);
        if (CFRunLoopRef main = CFRunLoopGetMain()) {
            CFRunLoopAddCommonMode(main, NSModalPanelRunLoopMode);
            CFRunLoopAddCommonMode(main, NSEventTrackingRunLoopMode);
            CFRunLoopAddSource(main, s, kCFRunLoopCommonModes);
        }
        return s;
    }();
    return source;
}

} // namespace

// ---- PixelRegion

void PixelRegion::add(PixelRect r) {
    // Keeps mRects disjoint by adding only the parts of r that the region lacks.
    if (r.empty()) return;
    // What the region lacks of r, as disjoint pieces.
    std::vector<PixelRect> pieces{r};
    // Each existing rect cuts every piece it meets into up to four bands: full-width strips above
    // and below the overlap, and strips left and right of it within its rows. For p {0,0,10,10}
    // and have {4,4,2,2} that gives {0,0,10,4}, {0,6,10,4}, {0,4,4,2} and {6,4,4,2}, an area of 96
    // = 100 - 4.
    for (const PixelRect& have : mRects) {
        std::vector<PixelRect> next;
        for (const PixelRect& p : pieces) {
            const PixelRect i = intersectPixels(p, have);
            if (i.empty()) {
                next.push_back(p);
                continue;
            }
            const int px1 = p.x + p.width, py1 = p.y + p.height;
            const int ix1 = i.x + i.width, iy1 = i.y + i.height;
            if (i.y > p.y) next.push_back(PixelRect{p.x, p.y, p.width, i.y - p.y});
            if (iy1 < py1) next.push_back(PixelRect{p.x, iy1, p.width, py1 - iy1});
            if (i.x > p.x) next.push_back(PixelRect{p.x, i.y, i.x - p.x, i.height});
            if (ix1 < px1) next.push_back(PixelRect{ix1, i.y, px1 - ix1, i.height});
        }
        pieces.swap(next);
        // r already lies wholly inside the region, so nothing is added.
        if (pieces.empty()) return;
    }
    mRects.insert(mRects.end(), pieces.begin(), pieces.end());
}

// Summing is exact only because add keeps the rects disjoint.
std::int64_t PixelRegion::area() const {
    std::int64_t a = 0;
    for (const PixelRect& r : mRects)
        a += r.area();
    return a;
}

// The smallest rectangle around all rects; an empty region gives PixelRect{}.
PixelRect PixelRegion::bounds() const {
    if (mRects.empty()) return PixelRect{};
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    for (const PixelRect& r : mRects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

// The region's parts inside r, disjoint like the region itself; rects that miss r are dropped.
std::vector<PixelRect> PixelRegion::intersect(PixelRect r) const {
    std::vector<PixelRect> out;
    for (const PixelRect& have : mRects) {
        const PixelRect i = intersectPixels(have, r);
        if (!i.empty()) out.push_back(i);
    }
    return out;
}

// ---- NSFrameView

void NSFrameView::drawRect(NSRect dirtyRect) {
    // Paints the window's background colour over the dirty part, under every other view; with no
    // window nothing is drawn.
    NSWindow* w = window();
    if (!w) return;
    if (Ref<NSColor*> c = w->backgroundColor()) {
        c->set();
        NSRectFill(dirtyRect);
    }
}

NSView* NSFrameView::objectWithName(const std::string&) {
    return nullptr;
}

// ---- NSWindow

NSWindow::~NSWindow() {
    // Leaves the open list so no later pass reaches this window. The frame view's tree is detached
    // from the window before it is released, so views that live on don't point at a destroyed
    // window.
    auto& list = openWindows();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (mMouseDownView) CFRelease(mMouseDownView);
    if (mFrameView) {
        mFrameView->setWindowRecursively(nullptr);
        CFRelease(mFrameView);
    }
}

// Sizes are rounded and at least 1 in each direction: 0.4 by 300.6 becomes 1 by 301. The canvas is
// made at that size.
bool NSWindow::initWithContentRect(NSRect contentRect) {
    mSize = NSSize{std::max<CGFloat>(1, std::round(contentRect.size.width)),
                   std::max<CGFloat>(1, std::round(contentRect.size.height))};
    mContentSize = mSize;
    mBackground = NSColor::colorWithDeviceRed(0.93, 0.93, 0.93, 1.0);
    mCanvas = std::make_unique<ImageCanvas>(int(mSize.width), int(mSize.height), false);
    mFrameView = new NSFrameView();
    mFrameView->initWithFrame(NSRect{{0, 0}, mSize});
    // The frame view is the root of the tree and never goes through addSubview, so its window is
    // set directly.
    mFrameView->mWindow = this;
    Ref<NSView*> content(new NSView());
    content->initWithFrame(NSRect{{0, 0}, mSize});
    setContentView(content);
    openWindows().push_back(this);
    // The whole window starts dirty, so the first pass paints every pixel.
    invalidateWindowRect(NSRect{{0, 0}, mSize});
    return true;
}

void NSWindow::setContentView(NSView* view) {
    // The retain is the frame view's hold on the new subview, which is inserted directly rather
    // than through addSubview.
    if (!view || view == mContentView) return;
    CFRetain(view);
    if (mContentView) mContentView->removeFromSuperview();
    view->removeFromSuperview();
    // The content view always fills the content size, whatever frame it had.
    view->mFrame = NSRect{{0, 0}, mContentSize};
    // The content view lies under every other view of the frame view.
    mFrameView->mSubviews.insert(mFrameView->mSubviews.begin(), view);
    view->mSuperview = mFrameView;
    view->setWindowRecursively(this);
    mContentView = view;
    invalidateWindowRect(NSRect{{0, 0}, mSize});
}

// A new canvas replaces the old pixels. The dirty rects are cleared because their rows were
// measured from the old height, and the whole window is invalidated instead. The content view's
// frame is left as it is.
void NSWindow::resize(NSSize size) {
    mSize = size;
    mCanvas = std::make_unique<ImageCanvas>(int(mSize.width), int(mSize.height), false);
    mFrameView->mFrame = NSRect{{0, 0}, mSize};
    mDirty.clear();
    invalidateWindowRect(frame());
}

void NSWindow::setMenuBar(NSMenu* menu) {
    NSMenuBarView* bar = NSMenuBarView::barIn(mFrameView);
    if (!menu) {
        if (bar) {
            bar->removeFromSuperview();
            resize(mContentSize);
        }
        return;
    }
    if (!bar) {
        // The window grows by the bar's height while the content keeps y from 0 to its height. The
        // bar sits above it in unflipped coordinates: with content 400 by 300 the bar's origin is
        // (0, 300).
        resize(NSSize{mContentSize.width, mContentSize.height + NSMenuBarView::kHeight});
        Ref<NSMenuBarView*> b(new NSMenuBarView());
        b->initWithFrame(
            NSMakeRect(0, mContentSize.height, mContentSize.width, NSMenuBarView::kHeight));
        b->setObjectName("_menuBar");
        mFrameView->addSubview(b);
        bar = b.get();
    }
    bar->setMenu(menu);
}

NSRect NSWindow::frame() const {
    return NSRect{{0, 0}, mSize};
}

// Null brings back the default light grey.
void NSWindow::setBackgroundColor(NSColor* colour) {
    mBackground = colour ? Ref<NSColor*>::retained(colour)
                         : NSColor::colorWithDeviceRed(0.93, 0.93, 0.93, 1.0);
    invalidateWindowRect(frame());
}

// The window itself stands for "no first responder" and is never asked to resign or become. If the
// current one refuses to resign, nothing changes. If the new one refuses, the old has already
// resigned, so the window takes over and false is returned.
bool NSWindow::makeFirstResponder(NSResponder* responder) {
    if (responder == mFirstResponder) return true;
    if (mFirstResponder && mFirstResponder != this && !mFirstResponder->resignFirstResponder())
        return false;
    if (responder && responder != this && !responder->becomeFirstResponder()) {
        mFirstResponder = this;
        return false;
    }
    mFirstResponder = responder ? responder : this;
    return true;
}

void NSWindow::sendEvent(NSEvent* event) {
    if (!event) return;
    // Keeps the event alive while handlers run, even if one of them drops the last other
    // reference.
    Ref<NSEvent*> hold = Ref<NSEvent*>::retained(event);
    const NSPoint where = event->locationInWindow();
    switch (event->type()) {
    case NSEventTypeLeftMouseDown: {
        NSView* hit = mFrameView->hitTest(where);
        // A press that hits nothing leaves the earlier mouse-down view in place.
        if (!hit) return;
        if (hit->acceptsFirstResponder()) makeFirstResponder(hit);
        if (mMouseDownView) CFRelease(mMouseDownView);
        mMouseDownView = hit;
        // Held so drags and the release reach the same view, wherever the pointer goes and even if
        // the view leaves the tree.
        CFRetain(hit);
        hit->mouseDown(event);
        break;
    }
    case NSEventTypeLeftMouseDragged:
        if (mMouseDownView) mMouseDownView->mouseDragged(event);
        break;
    case NSEventTypeLeftMouseUp:
        if (NSView* v = mMouseDownView) {
            // Cleared before mouseUp runs, so an event sent from inside mouseUp finds no
            // mouse-down view; the view stays held until mouseUp returns.
            mMouseDownView = nullptr;
            v->mouseUp(event);
            CFRelease(v);
        }
        break;
    case NSEventTypeScrollWheel:
        // Scrolling goes to the view under the pointer, not to the first responder.
        if (NSView* hit = mFrameView->hitTest(where)) hit->scrollWheel(event);
        break;
    case NSEventTypeKeyDown:
        // Keys other than the menu's Command keys go to an open list (the
        // menu or the pop-up's items) or modal panel; nowhere else: there
        // is no text editing in the window's own views.
        if (NSMenuOverlay* list = NSMenuOverlay::openIn(mFrameView))
            list->keyDown(event);
        else if (NSModalOverlay* panel = NSModalOverlay::openIn(mFrameView))
            panel->keyDown(event);
        break;
    }
}

// Clips to the window, rounds out to whole pixels and turns y into rows counted from the top. With
// height 300, {10,20,5.5,4.2} rounds to {10,20,6,5} and becomes pixels {10,275,6,5}. Repeated
// signals before the source runs give a single pass.
void NSWindow::invalidateWindowRect(NSRect windowRect) {
    const NSRect r = NSIntegralRect(NSIntersectionRect(windowRect, frame()));
    if (NSIsEmptyRect(r)) return;
    const int h = int(mSize.height);
    mDirty.add(
        PixelRect{int(r.origin.x), h - int(NSMaxY(r)), int(r.size.width), int(r.size.height)});
    CFRunLoopSourceSignal(displaySource());
}

namespace {

// A view's rectangle in window coordinates, and back, by its placement:
// the arithmetic of convertRectToView: and convertRectFromView: with nil.
NSRect rectToWindow(const NSView::Placement& p, NSRect r) {
    // With sy -1 the corners swap, so min and fabs put the rectangle back in order: tx 10, ty 100,
    // sy -1 and {0,0,20,30} give corners (10,100) and (30,70), that is {10,70,20,30}.
    const NSPoint a{p.tx + r.origin.x, p.ty + p.sy * r.origin.y};
    const NSPoint b{p.tx + NSMaxX(r), p.ty + p.sy * NSMaxY(r)};
    return NSMakeRect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x),
                      std::fabs(b.y - a.y));
}

NSRect rectFromWindow(const NSView::Placement& p, NSRect r) {
    const NSPoint a{r.origin.x - p.tx, (r.origin.y - p.ty) * p.sy};
    const NSPoint b{NSMaxX(r) - p.tx, (NSMaxY(r) - p.ty) * p.sy};
    return NSMakeRect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x),
                      std::fabs(b.y - a.y));
}

} // namespace

// Walks the tree in paint order, each view before its subviews and subviews back to front, so
// mDrawSteps is the order of drawing. A hidden view skips its whole subtree. Each view's visible
// part is clipped to its superview's, and dimming passes down.
void NSWindow::collectViews(NSView* view, const PixelRect& clip, const NSView::Placement* up,
                            bool dimmedAbove) {
    if (view->isHidden()) return;
    // The placement from the superview's, one step: the pass costs one
    // step per view, not a walk to the top for each.
    const NSView::Placement pl = up ? view->placementUnder(*up) : view->placementInWindow();
    // The view's visible part in device pixels.
    const NSRect inWindow = rectToWindow(pl, view->bounds());
    const NSRect whole = NSIntegralRect(inWindow);
    const int h = int(mSize.height);
    const PixelRect mine =
        intersectPixels(clip, PixelRect{int(whole.origin.x), h - int(NSMaxY(whole)),
                                        int(whole.size.width), int(whole.size.height)});
    // Subviews draw only within this view's part: none of them can meet
    // the dirty region when this part does not.
    if (mine.empty() || intersectPixels(mine, mDirty.bounds()).empty()) return;
    const bool dimmed = dimmedAbove || view->isDimmed();
    mDrawSteps.push_back(DrawStep{view, pl, mine, dimmed});
    for (NSView* sub : view->subviews())
        collectViews(sub, mine, &pl, dimmed || view->dimsSubview(sub));
}

void NSWindow::drawStep(const DrawStep& step, const std::vector<PixelRect>& parts) {
    NSView* view = step.view;
    const NSView::Placement& pl = step.placement;
    const int h = int(mSize.height);
    // A step with no dirty parts changes neither the canvas nor the counters.
    if (parts.empty()) return;
    cairo_t* cr = mCanvas->context().cairo();
    cairo_save(cr);
    cairo_identity_matrix(cr);
    // b becomes the bounding box of the parts, and pixels counts their exact area for the
    // counters.
    PixelRect b = parts.front();
    std::int64_t pixels = 0;
    for (const PixelRect& p : parts) {
        cairo_rectangle(cr, p.x, p.y, p.width, p.height);
        pixels += p.area();
        const int x0 = std::min(b.x, p.x), y0 = std::min(b.y, p.y);
        const int x1 = std::max(b.x + b.width, p.x + p.width);
        const int y1 = std::max(b.y + b.height, p.y + p.height);
        b = PixelRect{x0, y0, x1 - x0, y1 - y0};
    }
    cairo_clip(cr);
    cairo_matrix_t m;
    // Maps view coordinates to device pixels as (x + tx, h - (ty + sy * y)). With height 300 and
    // an unflipped view at window (10,20), the view's (0,0) lands on device (10,280).
    cairo_matrix_init(&m, 1, 0, 0, -pl.sy, pl.tx, h - pl.ty);
    cairo_set_matrix(cr, &m);
    NSGraphicsContext& ctx = mCanvas->context();
    const bool wasFlipped = ctx.isFlipped();
    ctx.setFlipped(view->isFlipped());
    // The dirty part in the view's own coordinates.
    const NSRect dirtyWindow = NSMakeRect(b.x, h - b.y - b.height, b.width, b.height);
    // The box of all parts may be larger than the parts themselves; the clip set above still keeps
    // drawing inside them.
    const NSRect dirty = NSIntersectionRect(rectFromWindow(pl, dirtyWindow), view->bounds());
    {
        CurrentContextScope scope(&ctx);
        // A dimmed view draws into a group of its own, laid over what lies
        // behind it at the dimmed opacity.
        if (step.dimmed) cairo_push_group(cr);
        view->drawRect(dirty);
        if (step.dimmed) {
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, NSView::kDimmedOpacity);
        }
    }
    // The flipped state sits outside cairo's save/restore, so it is put back by hand.
    ctx.setFlipped(wasFlipped);
    cairo_restore(cr);
    mCounters.pixelsDrawn += pixels;
    ++mCounters.drawRectCalls;
}

bool NSWindow::displayIfNeeded() {
    // mInDisplay refuses a nested pass started from inside a drawRect.
    if (mDirty.empty() || mInDisplay) return false;
    mInDisplay = true;
    // Keeps the window alive if a drawRect closes it or drops its last reference.
    Ref<NSWindow*> hold = Ref<NSWindow*>::retained(this);
    const int w = int(mSize.width), h = int(mSize.height);
    mDrawSteps.clear();
    collectViews(mFrameView, PixelRect{0, 0, w, h}, nullptr);
    // Each piece of the dirty region begins with the topmost opaque view on
    // whole pixels whose visible part holds the piece: that view hides what
    // lies behind it there, so nothing behind it draws the piece.
    const std::vector<PixelRect>& pieces = mDirty.rects();
    std::vector<bool> covers(mDrawSteps.size());
    for (std::size_t i = 0; i < mDrawSteps.size(); ++i) {
        const DrawStep& s = mDrawSteps[i];
        // A dimmed view lets what lies behind it show through.
        if (!s.view->isOpaque() || s.dimmed) continue;
        const NSRect r = rectToWindow(s.placement, s.view->bounds());
        // Only an opaque view that is not dimmed and lies on whole pixels can hide what is behind
        // it, since a fractional edge leaves partly covered pixels.
        covers[i] = r == NSIntegralRect(r);
    }
    std::vector<std::size_t> from(pieces.size(), 0);
    std::size_t first = mDrawSteps.size();
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        // Searches from the top. A piece no view covers starts at index 0, the frame view. With
        // three steps, piece A covered by step 2 and piece B by none, first is 0: steps 0 and 1
        // draw only B, and step 2 draws A and B.
        for (std::size_t i = mDrawSteps.size(); i-- > 0;)
            if (covers[i] && intersectPixels(mDrawSteps[i].visible, pieces[k]) == pieces[k]) {
                from[k] = i;
                break;
            }
        first = std::min(first, from[k]);
    }
    // A drawRect: may change the tree (or the dirty region): the steps and
    // pieces are the pass's own copy.
    const std::vector<DrawStep> steps(
        mDrawSteps.begin() + std::ptrdiff_t(std::min(first, mDrawSteps.size())), mDrawSteps.end());
    const std::vector<PixelRect> region(pieces);
    std::vector<PixelRect> parts;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        parts.clear();
        for (std::size_t k = 0; k < region.size(); ++k) {
            // Steps below the piece's covering view don't draw it.
            if (from[k] > first + j) continue;
            const PixelRect i = intersectPixels(region[k], steps[j].visible);
            if (!i.empty()) parts.push_back(i);
        }
        drawStep(steps[j], parts);
    }
    ++mCounters.passes;
    mCounters.lastRegion = mDirty.bounds();
    // The canvas is flushed so the presenter reads finished pixels; it gets the pieces, not their
    // bounding box.
    cairo_surface_flush(mCanvas->surface());
    if (mPresenter) mPresenter(mDirty.rects());
    mDirty.clear();
    mInDisplay = false;
    return true;
}

void NSWindow::display() {
    // Makes the whole window dirty and draws at once; inside a running pass the draw is refused.
    invalidateWindowRect(frame());
    displayIfNeeded();
}

void NSWindow::setPresenter(Presenter presenter) {
    mPresenter = std::move(presenter);
    // A new presenter gets the whole window at once, so it can show the canvas as it stands.
    if (mPresenter)
        mPresenter(std::vector<PixelRect>{PixelRect{0, 0, int(mSize.width), int(mSize.height)}});
}

// Writes the canvas as it is now; dirty parts not yet drawn are not painted first.
bool NSWindow::writePNG(const std::string& hostPath) const {
    return ::hx::appkit::writePNG(mCanvas->surface(), hostPath);
}

void NSWindow::close() {
    // A window already closed is left alone, so a second close does nothing.
    if (!mVisible) return;
    // Keeps the window alive through windowDidClose, which may drop the last other reference.
    Ref<NSWindow*> hold = Ref<NSWindow*>::retained(this);
    mVisible = false;
    auto& list = openWindows();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    NSApplication* app = NSApp;
    // A modal session ends with Cancel first.
    if (app->isInModal()) app->stopModalWithCode(NSModalResponseCancel);
    app->windowDidClose(this);
}

const std::vector<NSWindow*>& NSWindow::windows() {
    return openWindows();
}

void displayAllWindows() {
    // Walks a copy, because a drawRect may open or close windows and change the list.
    for (NSWindow* w : std::vector<NSWindow*>(openWindows()))
        if (w->isVisible()) w->displayIfNeeded();
}

} // namespace hx::appkit

namespace hx::appkit {

HX_METHOD(NSWindow, "close", close)
HX_METHOD(NSWindow, "makeFirstResponder:", makeFirstResponder)
HX_METHOD(NSWindow, "contentView", contentView)
HX_METHOD(NSWindow, "display", display)
HX_METHOD(NSWindow, "firstResponder", firstResponder)

} // namespace hx::appkit
