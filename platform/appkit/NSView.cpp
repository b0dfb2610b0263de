/*
 * Provides rectangle helpers, event objects, the responder chain, and the view tree with its
 * coordinate conversions and redraw requests. Each view retains its subviews and points back to
 * its superview and window; addSubview, removeFromSuperview and the destructor keep links and
 * references in step. Coordinates pass through Placement, a view's offset and vertical sign
 * relative to the window, built from the top view down and used by the conversions, visibleRect
 * and hitTest. Redraw requests are clipped to the visible part, converted to window coordinates
 * and handed to the window.
 */
#include "platform/appkit/NSView.h"

#include "platform/appkit/NSString.h"
#include "platform/appkit/NSWindow.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace hx::appkit {

// Registers the three classes so their methods below can be looked up by selector text.
HX_CLASS(NSEvent)
HX_CLASS(NSResponder)
HX_CLASS(NSView)

// ---- Geometry

NSRect NSIntegralRect(NSRect r) {
    // Widens outward to whole numbers: (0.5, 1.2, 2, 3) has corners 0.5..2.5 and 1.2..4.2, giving
    // (0, 1, 3, 4).
    if (NSIsEmptyRect(r)) return NSZeroRect;
    const CGFloat x0 = std::floor(NSMinX(r)), y0 = std::floor(NSMinY(r));
    const CGFloat x1 = std::ceil(NSMaxX(r)), y1 = std::ceil(NSMaxY(r));
    return NSMakeRect(x0, y0, x1 - x0, y1 - y0);
}

NSRect NSIntersectionRect(NSRect a, NSRect b) {
    const CGFloat x0 = std::max(NSMinX(a), NSMinX(b)), y0 = std::max(NSMinY(a), NSMinY(b));
    const CGFloat x1 = std::min(NSMaxX(a), NSMaxX(b)), y1 = std::min(NSMaxY(a), NSMaxY(b));
    // Touching or disjoint rectangles give NSZeroRect, e.g. (0,0,10,10) with (10,0,5,5).
    if (x1 <= x0 || y1 <= y0) return NSZeroRect;
    return NSMakeRect(x0, y0, x1 - x0, y1 - y0);
}

NSRect NSUnionRect(NSRect a, NSRect b) {
    // An empty rectangle adds nothing to a union, even where its origin lies.
    if (NSIsEmptyRect(a)) return b;
    if (NSIsEmptyRect(b)) return a;
    const CGFloat x0 = std::min(NSMinX(a), NSMinX(b)), y0 = std::min(NSMinY(a), NSMinY(b));
    const CGFloat x1 = std::max(NSMaxX(a), NSMaxX(b)), y1 = std::max(NSMaxY(a), NSMaxY(b));
    return NSMakeRect(x0, y0, x1 - x0, y1 - y0);
}

bool NSPointInRect(NSPoint p, NSRect r) {
    // Half-open on the max edges, so two rectangles sharing an edge never both contain a point on
    // it.
    return p.x >= NSMinX(r) && p.x < NSMaxX(r) && p.y >= NSMinY(r) && p.y < NSMaxY(r);
}

bool NSContainsRect(NSRect outer, NSRect inner) {
    // An empty inner rectangle is never contained.
    return !NSIsEmptyRect(inner) && NSMinX(inner) >= NSMinX(outer) &&
           NSMaxX(inner) <= NSMaxX(outer) && NSMinY(inner) >= NSMinY(outer) &&
           NSMaxY(inner) <= NSMaxY(outer);
}

// ---- NSEvent

Ref<NSEvent*> NSEvent::mouseEvent(NSEventType type, NSPoint location,
                                  NSEventModifierFlags modifiers, NSWindow* window) {
    Ref<NSEvent*> e(new NSEvent());
    e->mType = type;
    e->mLocation = location;
    e->mModifiers = modifiers;
    e->mWindow = window;
    return e;
}

Ref<NSEvent*> NSEvent::scrollEvent(NSPoint location, CGFloat deltaX, CGFloat deltaY, bool inverted,
                                   NSEventModifierFlags modifiers, NSWindow* window) {
    // Built on mouseEvent so location, modifiers and window are set the same way as for clicks.
    Ref<NSEvent*> e = mouseEvent(NSEventTypeScrollWheel, location, modifiers, window);
    e->mDeltaX = deltaX;
    e->mDeltaY = deltaY;
    e->mInverted = inverted;
    return e;
}

Ref<NSEvent*> NSEvent::keyEvent(const std::string& characters, NSEventModifierFlags modifiers,
                                NSWindow* window) {
    // Key events keep the default location.
    Ref<NSEvent*> e(new NSEvent());
    e->mType = NSEventTypeKeyDown;
    e->mModifiers = modifiers;
    e->mCharacters = characters;
    e->mWindow = window;
    return e;
}

Ref<CFStringRef> NSEvent::characters() const {
    return stringWithUTF8(mCharacters);
}

// ---- NSResponder

void NSResponder::mouseDown(NSEvent* event) {
    // Each default handler passes the event one step up the chain; at the end of the chain the
    // event is dropped.
    if (NSResponder* next = nextResponder()) next->mouseDown(event);
}
void NSResponder::mouseDragged(NSEvent* event) {
    if (NSResponder* next = nextResponder()) next->mouseDragged(event);
}
void NSResponder::mouseUp(NSEvent* event) {
    if (NSResponder* next = nextResponder()) next->mouseUp(event);
}
void NSResponder::scrollWheel(NSEvent* event) {
    if (NSResponder* next = nextResponder()) next->scrollWheel(event);
}
void NSResponder::keyDown(NSEvent* event) {
    if (NSResponder* next = nextResponder()) next->keyDown(event);
}

// ---- NSView

NSView::~NSView() {
    // Each child loses its superview and window before this view's reference goes; it lives on
    // only if something else holds it.
    for (NSView* v : mSubviews) {
        v->mSuperview = nullptr;
        v->setWindowRecursively(nullptr);
        CFRelease(v);
    }
}

bool NSView::initWithFrame(NSRect frame) {
    mFrame = frame;
    return true;
}

void NSView::setFrame(NSRect frame) {
    // An unchanged frame requests no redraw.
    if (frame == mFrame) return;
    // The old area is invalidated in the superview before the change and the new one after it, so
    // both the uncovered and the covered parts repaint.
    if (mSuperview) mSuperview->setNeedsDisplayInRect(mFrame);
    mFrame = frame;
    setNeedsDisplay(true);
}

void NSView::setFrameOrigin(NSPoint origin) {
    setFrame(NSRect{origin, mFrame.size});
}

void NSView::setFrameSize(NSSize size) {
    setFrame(NSRect{mFrame.origin, size});
}

// The base view answers null for every name.
NSView* NSView::objectWithName(const std::string&) {
    return nullptr;
}

void NSView::addSubview(NSView* view) {
    // Adding this view or one of its ancestors would make a cycle in the tree, so it is refused.
    if (!view || view == this || isDescendantOf(view)) return;
    // Retained before removeFromSuperview, which releases the old parent's reference and could
    // otherwise destroy the view; re-adding to the same parent moves it to the end, the front for
    // hitTest.
    CFRetain(view); // this view's reference
    if (view->mSuperview) view->removeFromSuperview();
    mSubviews.push_back(view);
    view->mSuperview = this;
    view->setWindowRecursively(mWindow);
    view->setNeedsDisplay(true);
}

void NSView::removeFromSuperview() {
    NSView* parent = mSuperview;
    if (!parent) return;
    // Done while still attached, so the old area is found through the parent's window and visible
    // rect.
    parent->setNeedsDisplayInRect(mFrame);
    if (mWindow) {
        if (NSResponder* fr = mWindow->firstResponder()) {
            const auto* v = dynamic_cast<const NSView*>(fr);
            // The window's first responder is cleared if it is this view or inside it, since
            // isDescendantOf counts the view itself.
            if (v && v->isDescendantOf(this)) mWindow->makeFirstResponder(nullptr);
        }
    }
    auto it = std::find(parent->mSubviews.begin(), parent->mSubviews.end(), this);
    parent->mSubviews.erase(it);
    mSuperview = nullptr;
    setWindowRecursively(nullptr);
    // Kept last because this release may destroy the view.
    CFRelease(this); // the superview's reference
}

bool NSView::isDescendantOf(const NSView* view) const {
    for (const NSView* v = this; v; v = v->mSuperview)
        if (v == view) return true;
    return false;
}

NSView* NSView::viewWithTag(NSInteger tag) {
    if (this->tag() == tag) return this;
    for (NSView* v : mSubviews)
        if (NSView* found = v->viewWithTag(tag)) return found;
    return nullptr;
}

NSResponder* NSView::nextResponder() const {
    // An explicitly set next responder comes first, then the superview, then the window.
    if (NSResponder* next = NSResponder::nextResponder()) return next;
    if (mSuperview) return mSuperview;
    return mWindow;
}

void NSView::setHidden(bool hidden) {
    if (hidden == mHidden) return;
    // When hiding, the area is invalidated while still visible, because setNeedsDisplayInRect
    // ignores hidden views; when showing, only after unhiding.
    if (hidden) setNeedsDisplay(true);
    mHidden = hidden;
    if (!hidden) setNeedsDisplay(true);
}

bool NSView::isHiddenOrHasHiddenAncestor() const {
    for (const NSView* v = this; v; v = v->mSuperview)
        if (v->mHidden) return true;
    return false;
}

void NSView::setWindowRecursively(NSWindow* window) {
    if (mWindow != window) {
        mWindow = window;
        // viewDidMoveToWindow fires only on a change, but the subviews are visited in any case.
        viewDidMoveToWindow();
    }
    for (NSView* v : mSubviews)
        v->setWindowRecursively(window);
}

// ---- Coordinates

NSView::Placement NSView::placementInWindow() const {
    // The top view's superview is the window (unflipped, placed at 0).
    return placementUnder(mSuperview ? mSuperview->placementInWindow() : Placement{});
}

NSView::Placement NSView::placementUnder(const Placement& up) const {
    // Local to the superview: x' = ox + x; y' = oy + y when both agree on
    // the flip, oy + h - y when they differ.
    const bool parentFlipped = mSuperview ? mSuperview->isFlipped() : false;
    // Example: unflipped parent, flipped child with frame y 20 and height 30: ly = 50 and lsy =
    // -1, so the child's point (0,0) lands at parent y 50, the frame's top edge.
    const CGFloat ly =
        parentFlipped == isFlipped() ? mFrame.origin.y : mFrame.origin.y + mFrame.size.height;
    const CGFloat lsy = parentFlipped == isFlipped() ? 1 : -1;
    // The top view is placed against the window directly, and up is not used.
    if (!mSuperview) return Placement{mFrame.origin.x, ly, lsy};
    Placement p;
    p.tx = up.tx + mFrame.origin.x;
    // The parent's sign applies to the local offset: a parent with ty 100 and sy -1 places a child
    // at y 20 on window y 80.
    p.ty = up.ty + up.sy * ly;
    p.sy = up.sy * lsy;
    return p;
}

NSPoint NSView::convertPointToView(NSPoint point, const NSView* view) const {
    const Placement me = placementInWindow();
    // A window point is the offset plus sign times y; a null target view answers that window
    // point.
    NSPoint w{me.tx + point.x, me.ty + me.sy * point.y};
    if (!view) return w;
    const Placement to = view->placementInWindow();
    // Because sy is always 1 or -1, multiplying by it also undoes it.
    return NSPoint{w.x - to.tx, (w.y - to.ty) * to.sy};
}

NSPoint NSView::convertPointFromView(NSPoint point, const NSView* view) const {
    NSPoint w = view ? view->convertPointToView(point, nullptr) : point;
    const Placement me = placementInWindow();
    return NSPoint{w.x - me.tx, (w.y - me.ty) * me.sy};
}

NSRect NSView::convertRectToView(NSRect rect, const NSView* view) const {
    const NSPoint a = convertPointToView(rect.origin, view);
    // Both corners are converted and then min and fabs normalize them, since a flip swaps top and
    // bottom.
    const NSPoint b = convertPointToView(NSPoint{NSMaxX(rect), NSMaxY(rect)}, view);
    return NSMakeRect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x),
                      std::fabs(b.y - a.y));
}

NSRect NSView::convertRectFromView(NSRect rect, const NSView* view) const {
    const NSPoint a = convertPointFromView(rect.origin, view);
    const NSPoint b = convertPointFromView(NSPoint{NSMaxX(rect), NSMaxY(rect)}, view);
    return NSMakeRect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x),
                      std::fabs(b.y - a.y));
}

NSRect NSView::visibleRect() const {
    // Each ancestor's bounds in this view's space, as convertRectFromView
    // gives them, with every view's placement in the window worked out once
    // from the top down rather than again for each ancestor.
    std::vector<const NSView*> chain; // this view first, the top view last
    for (const NSView* v = this; v; v = v->mSuperview)
        chain.push_back(v);
    std::vector<Placement> placed(chain.size());
    // Walks from the top view down, because each placement needs its superview's.
    for (std::size_t i = chain.size(); i-- > 0;)
        placed[i] = chain[i]->placementUnder(i + 1 < chain.size() ? placed[i + 1] : Placement{});
    const Placement& me = placed[0];
    auto fromAncestor = [&](const Placement& them, NSPoint p) {
        const NSPoint w{them.tx + p.x, them.ty + them.sy * p.y};
        return NSPoint{w.x - me.tx, (w.y - me.ty) * me.sy};
    };
    NSRect r = bounds();
    // Each ancestor's bounds clip the result; an ancestor that does not overlap leaves NSZeroRect.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const NSRect b = chain[i]->bounds();
        const NSPoint a = fromAncestor(placed[i], b.origin);
        const NSPoint c = fromAncestor(placed[i], NSPoint{NSMaxX(b), NSMaxY(b)});
        r = NSIntersectionRect(r, NSMakeRect(std::min(a.x, c.x), std::min(a.y, c.y),
                                             std::fabs(c.x - a.x), std::fabs(c.y - a.y)));
    }
    return r;
}

NSView* NSView::hitTest(NSPoint point) {
    // The point is in the superview's coordinates and tested against the frame; a hidden view also
    // hides its whole subtree.
    if (mHidden || !NSPointInRect(point, mFrame)) return nullptr;
    const NSPoint local =
        mSuperview ? convertPointFromView(point, mSuperview) : convertPointFromView(point, nullptr);
    // Last-added subviews come first, so the front-most hit wins.
    for (auto it = mSubviews.rbegin(); it != mSubviews.rend(); ++it) {
        NSView* sub = *it;
        // The subview's frame is in this view's coordinates.
        if (NSView* hit = sub->hitTest(local)) return hit;
    }
    // No subview claimed the point, so this view is the hit.
    return this;
}

bool NSView::mouseInRect(NSPoint point, NSRect rect) const {
    return NSPointInRect(point, rect);
}

// ---- Drawing

void NSView::drawRect(NSRect) {}

void NSView::setNeedsDisplay(bool flag) {
    // false does nothing; there is no way to unmark an area here.
    if (flag) setNeedsDisplayInRect(bounds());
}

void NSView::setNeedsDisplayInRect(NSRect rect) {
    // Without a window, or while hidden, no redraw is requested.
    if (!mWindow || mHidden) return;
    const NSRect visible = NSIntersectionRect(rect, visibleRect());
    if (NSIsEmptyRect(visible)) return;
    // The window takes the area in window coordinates.
    mWindow->invalidateWindowRect(convertRectToView(visible, nullptr));
}

void NSView::display() {
    setNeedsDisplay(true);
    // Marks the whole bounds, then has the window draw at once.
    if (mWindow) mWindow->displayIfNeeded();
}

} // namespace hx::appkit

namespace hx::appkit {

// The operations descriptions, menus and actions can name.
HX_METHOD(NSResponder, "mouseDown:", mouseDown)
HX_METHOD(NSResponder, "mouseDragged:", mouseDragged)
HX_METHOD(NSResponder, "mouseUp:", mouseUp)
HX_METHOD(NSResponder, "scrollWheel:", scrollWheel)
HX_METHOD(NSResponder, "keyDown:", keyDown)
HX_METHOD(NSResponder, "acceptsFirstResponder", acceptsFirstResponder)
HX_METHOD(NSResponder, "becomeFirstResponder", becomeFirstResponder)
HX_METHOD(NSResponder, "resignFirstResponder", resignFirstResponder)
HX_METHOD(NSView, "initWithFrame:", initWithFrame)
HX_METHOD(NSView, "setFrame:", setFrame)
HX_METHOD(NSView, "frame", frame)
HX_METHOD(NSView, "bounds", bounds)
HX_METHOD(NSView, "isFlipped", isFlipped)
HX_METHOD(NSView, "tag", tag)
HX_METHOD(NSView, "setTag:", setTag)
HX_METHOD(NSView, "isHidden", isHidden)
HX_METHOD(NSView, "setHidden:", setHidden)
HX_METHOD(NSView, "setNeedsDisplay:", setNeedsDisplay)
HX_METHOD(NSView, "setNeedsDisplayInRect:", setNeedsDisplayInRect)
HX_METHOD(NSView, "drawRect:", drawRect)
HX_METHOD(NSView, "addSubview:", addSubview)
HX_METHOD(NSView, "removeFromSuperview", removeFromSuperview)
HX_METHOD(NSView, "superview", superview)
HX_METHOD(NSView, "window", window)
HX_METHOD(NSView, "hitTest:", hitTest)
HX_METHOD(NSView, "convertPoint:fromView:", convertPointFromView)
HX_METHOD(NSView, "convertPoint:toView:", convertPointToView)
HX_METHOD(NSView, "convertRect:fromView:", convertRectFromView)
HX_METHOD(NSView, "convertRect:toView:", convertRectToView)
HX_METHOD(NSResponder, "nextResponder", nextResponder)

} // namespace hx::appkit
