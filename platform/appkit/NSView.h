// Events, responders and the view tree.
//
// A view's frame lies in its superview's coordinates; its bounds start at
// (0, 0). Whether y grows downwards (flipped) is the class's own answer.
// Subviews stand back to front: addSubview puts a view on top (again: moves
// it up); the superview holds each subview. A hidden view and everything
// under it is neither drawn nor hit. A point or rectangle of nil is in the
// window's coordinates (unflipped, the origin at the bottom left).
//
// setNeedsDisplay marks the view's bounds through the virtual
// setNeedsDisplayInRect, which hands the rectangle to the window's dirty
// region; the window's display pass draws it (NSWindow.h).
#pragma once

#include "platform/appkit/NSGraphics.h"

#include <string>
#include <vector>

namespace hx::appkit {

class NSView;
class NSWindow;

typedef NSUInteger NSEventModifierFlags;
enum : NSEventModifierFlags {
    NSEventModifierFlagShift = 1ul << 17,
    NSEventModifierFlagControl = 1ul << 18,
    NSEventModifierFlagOption = 1ul << 19,
    NSEventModifierFlagCommand = 1ul << 20, // 0x100000
};

enum NSEventType : NSUInteger {
    NSEventTypeLeftMouseDown = 1,
    NSEventTypeLeftMouseUp = 2,
    NSEventTypeLeftMouseDragged = 6,
    NSEventTypeKeyDown = 10,
    NSEventTypeScrollWheel = 22,
};

// One input event: where (window coordinates), which keys were held, the
// scroll deltas, the characters typed.
class NSEvent : public NSObject {
    HX_OBJECT(NSEvent, NSObject)
public:
    NSEvent() = default;
    static Ref<NSEvent*> mouseEvent(NSEventType type, NSPoint locationInWindow,
                                    NSEventModifierFlags modifiers, NSWindow* window);
    static Ref<NSEvent*> scrollEvent(NSPoint locationInWindow, CGFloat deltaX, CGFloat deltaY,
                                     bool inverted, NSEventModifierFlags modifiers,
                                     NSWindow* window);
    static Ref<NSEvent*> keyEvent(const std::string& characters, NSEventModifierFlags modifiers,
                                  NSWindow* window);

    NSEventType type() const { return mType; }
    NSPoint locationInWindow() const { return mLocation; }
    NSEventModifierFlags modifierFlags() const { return mModifiers; }
    CGFloat deltaX() const { return mDeltaX; }
    CGFloat deltaY() const { return mDeltaY; }
    bool isDirectionInvertedFromDevice() const { return mInverted; }
    Ref<CFStringRef> characters() const;
    const std::string& charactersUTF8() const { return mCharacters; }
    NSWindow* window() const { return mWindow; }

private:
    NSEventType mType = NSEventTypeLeftMouseDown;
    NSPoint mLocation;
    NSEventModifierFlags mModifiers = 0;
    CGFloat mDeltaX = 0, mDeltaY = 0;
    bool mInverted = false;
    std::string mCharacters;
    NSWindow* mWindow = nullptr;
};

// What receives events and actions, linked to the next one up.
class NSResponder : public NSObject {
    HX_OBJECT(NSResponder, NSObject)
public:
    NSResponder() = default;
    virtual NSResponder* nextResponder() const { return mNextResponder; }
    void setNextResponder(NSResponder* next) { mNextResponder = next; }

    virtual bool acceptsFirstResponder() { return false; }
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }

    // By default each passes the event to the next responder (nowhere at
    // the end of the chain).
    virtual void mouseDown(NSEvent* event);
    virtual void mouseDragged(NSEvent* event);
    virtual void mouseUp(NSEvent* event);
    virtual void scrollWheel(NSEvent* event);
    virtual void keyDown(NSEvent* event);

private:
    NSResponder* mNextResponder = nullptr; // not held
};

class NSView : public NSResponder {
    HX_OBJECT(NSView, NSResponder)
public:
    NSView() = default;
    ~NSView() override;
    virtual bool initWithFrame(NSRect frame);
    bool init() override { return initWithFrame(NSZeroRect); }

    NSRect frame() const { return mFrame; }
    virtual void setFrame(NSRect frame);
    void setFrameOrigin(NSPoint origin);
    void setFrameSize(NSSize size);
    NSRect bounds() const { return NSRect{{0, 0}, mFrame.size}; }
    virtual bool isFlipped() const { return false; }
    // YES when drawRect: paints every pixel of the bounds fully opaque: the
    // display pass then draws nothing behind the view where it covers the
    // whole region to redraw.
    virtual bool isOpaque() const { return false; }
    // YES when the view is out of use: a control that is off (disabled), or
    // a view its owner has deactivated. The display pass draws it, and
    // every view it holds, dimmed (kDimmedOpacity over what lies behind), so
    // a person sees it cannot act now; the view's own drawing is unchanged.
    virtual bool isDimmed() const { return false; }
    // YES when the view, though not dimmed itself, puts that subview (one
    // of its own) out of use: the display pass draws the subview and what
    // it holds dimmed, as if it were dimmed itself.
    virtual bool dimsSubview(const NSView* subview) const {
        (void)subview;
        return false;
    }
    static constexpr CGFloat kDimmedOpacity = 0.35;
    virtual NSInteger tag() const { return mTag; }
    virtual void setTag(NSInteger tag) { mTag = tag; }
    // The name the test driver finds the view by.
    const std::string& objectName() const { return mObjectName; }
    void setObjectName(const std::string& name) { mObjectName = name; }
    // A named part the view offers itself (a composite's child); null when
    // it offers none, so the driver looks among the descendants.
    virtual NSView* objectWithName(const std::string& name);

    // ---- The tree
    NSView* superview() const { return mSuperview; }
    const std::vector<NSView*>& subviews() const { return mSubviews; }
    NSWindow* window() const { return mWindow; }
    void addSubview(NSView* view);
    void removeFromSuperview();
    bool isDescendantOf(const NSView* view) const;
    NSView* viewWithTag(NSInteger tag);
    NSResponder* nextResponder() const override;

    bool isHidden() const { return mHidden; }
    virtual void setHidden(bool hidden);
    // Hidden itself or under a hidden view.
    bool isHiddenOrHasHiddenAncestor() const;

    // ---- Coordinates (view nil: the window)
    NSPoint convertPointFromView(NSPoint point, const NSView* view) const;
    NSPoint convertPointToView(NSPoint point, const NSView* view) const;
    NSRect convertRectFromView(NSRect rect, const NSView* view) const;
    NSRect convertRectToView(NSRect rect, const NSView* view) const;
    // The part of the bounds its ancestors' frames leave visible.
    NSRect visibleRect() const;

    // The deepest visible view under the point (in the superview's
    // coordinates), the topmost first; null outside.
    virtual NSView* hitTest(NSPoint point);
    bool mouseInRect(NSPoint point, NSRect rect) const;

    // ---- Drawing
    virtual void drawRect(NSRect dirtyRect);
    void setNeedsDisplay(bool flag);
    virtual void setNeedsDisplayInRect(NSRect rect);
    // Draws now, through the window's display pass (the region so far).
    void display();

    // Local to window: window = (tx + x, ty + sy * y).
    struct Placement {
        CGFloat tx = 0, ty = 0, sy = 1;
    };
    Placement placementInWindow() const;
    // The same, given the superview's placement (the window's when none):
    // one step, for passes that walk the tree from the top.
    Placement placementUnder(const Placement& up) const;

protected:
    virtual void viewDidMoveToWindow() {}

private:
    friend class NSWindow;
    void setWindowRecursively(NSWindow* window);

    NSRect mFrame{};
    NSInteger mTag = 0;
    bool mHidden = false;
    std::string mObjectName;
    NSView* mSuperview = nullptr;   // not held
    NSWindow* mWindow = nullptr;    // not held
    std::vector<NSView*> mSubviews; // held
};

inline CGFloat NSMidX(const NSRect& r) {
    return r.origin.x + r.size.width / 2;
}
inline CGFloat NSMidY(const NSRect& r) {
    return r.origin.y + r.size.height / 2;
}
// Rounds a rectangle out to whole units.
NSRect NSIntegralRect(NSRect rect);
NSRect NSIntersectionRect(NSRect a, NSRect b);
NSRect NSUnionRect(NSRect a, NSRect b);
bool NSPointInRect(NSPoint point, NSRect rect);
bool NSContainsRect(NSRect outer, NSRect inner);

} // namespace hx::appkit
