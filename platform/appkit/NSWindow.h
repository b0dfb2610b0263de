// Windows: a frame view holding the content view (and, above it, other
// views), a backing picture, a dirty region and the display pass.
//
// The window's coordinates are its frame view's: unflipped, one point one
// pixel. Marks land in the dirty region, rounded out to whole pixels (so a
// partial redraw gives a full one's bytes). The display pass runs once per
// run-loop pass, after the pass's timers and other sources (a source of the
// last order on the main run loop, in the common modes, so modal loops
// redraw too): every visible view meeting the region draws, back to front,
// clipped to its visible bounds and to the region. The window counts the
// pixels and drawRect calls each pass drew.
#pragma once

#include "platform/appkit/NSView.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hx::appkit {

// A rectangle of whole device pixels (row 0 at the top).
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
    std::int64_t area() const { return std::int64_t(width) * height; }
    bool empty() const { return width <= 0 || height <= 0; }
};

// A set of disjoint pixel rectangles.
class PixelRegion {
public:
    void add(PixelRect r);
    void clear() { mRects.clear(); }
    bool empty() const { return mRects.empty(); }
    std::int64_t area() const;
    PixelRect bounds() const;
    // The parts of the region inside r.
    std::vector<PixelRect> intersect(PixelRect r) const;
    const std::vector<PixelRect>& rects() const { return mRects; }

private:
    std::vector<PixelRect> mRects;
};

// What the display passes drew: pixels (each view's clipped area summed),
// drawRect calls, passes, and the last pass's region.
struct DisplayCounters {
    std::int64_t pixelsDrawn = 0;
    std::int64_t drawRectCalls = 0;
    std::int64_t passes = 0;
    PixelRect lastRegion;
};

// The window's top view: draws the opaque background, holds the content
// view and the views above it.
class NSFrameView : public NSView {
    HX_OBJECT(NSFrameView, NSView)
public:
    NSFrameView() = default;
    void drawRect(NSRect dirtyRect) override;
    NSView* objectWithName(const std::string& name) override;
};

class NSMenu;

class NSWindow : public NSResponder {
    HX_OBJECT(NSWindow, NSResponder)
public:
    NSWindow() = default;
    ~NSWindow() override;
    // A window whose content is size (one point one pixel).
    bool initWithContentRect(NSRect contentRect);
    bool init() override { return initWithContentRect(NSMakeRect(0, 0, 100, 100)); }

    NSFrameView* frameView() const { return mFrameView; }
    NSView* contentView() const { return mContentView; }
    void setContentView(NSView* view);
    NSRect frame() const;
    NSSize size() const { return mSize; }

    // Puts the menu's bar above the content (the window grows by its
    // height); nil takes it away.
    void setMenuBar(NSMenu* menu);
    const std::string& title() const { return mTitle; }
    void setTitle(const std::string& title) { mTitle = title; }
    Ref<NSColor*> backgroundColor() const { return mBackground; }
    void setBackgroundColor(NSColor* colour);

    // ---- First responder
    NSResponder* firstResponder() const { return mFirstResponder; }
    // Asks the present one to resign (NO keeps it), then the new one to
    // become it; nil makes the window first responder.
    bool makeFirstResponder(NSResponder* responder);

    // ---- Events
    // Delivers an event: a mouse down to the view hit (made first
    // responder when it accepts), its drags and up to the same view; a
    // scroll to the deepest view under the pointer (then up its chain); a
    // key to an open menu list or modal panel, else nowhere (NSApp gives
    // Command keys to the menu).
    virtual void sendEvent(NSEvent* event);
    // The view the pressed mouse belongs to (null between presses).
    NSView* mouseDownView() const { return mMouseDownView; }

    // ---- Display
    void invalidateWindowRect(NSRect windowRect);
    bool needsDisplay() const { return !mDirty.empty(); }
    // Draws the dirty region now; false when there was none.
    bool displayIfNeeded();
    // Marks everything and draws.
    void display();
    const DisplayCounters& counters() const { return mCounters; }
    void resetCounters() { mCounters = DisplayCounters{}; }
    ImageCanvas& canvas() { return *mCanvas; }
    // Device pixel (row 0 at the top).
    Pixel pixel(int x, int y) const { return mCanvas->pixel(x, y); }
    bool writePNG(const std::string& hostPath) const;
    // Called after each display pass with the pixels it drew (a screen
    // showing the window copies them), and for the whole window when set.
    using Presenter = std::function<void(const std::vector<PixelRect>&)>;
    void setPresenter(Presenter presenter);

    // ---- Life
    bool isVisible() const { return mVisible; }
    void orderFront() { mVisible = true; }
    // Hides the window, lets it go from the application's window list.
    virtual void close();
    bool isReleasedWhenClosed() const { return mReleasedWhenClosed; }

    // Every open window, in opening order.
    static const std::vector<NSWindow*>& windows();

private:
    // A view the display pass draws: its placement and its visible part.
    struct DrawStep {
        NSView* view;
        NSView::Placement placement;
        PixelRect visible;
        bool dimmed; // the view or one that holds it is dimmed
    };
    // Lists, back to front, the view and its subviews that meet the dirty
    // region within clip; up is the superview's placement (none for the
    // top), dimmedAbove whether a view holding it is dimmed.
    void collectViews(NSView* view, const PixelRect& clip, const NSView::Placement* up,
                      bool dimmedAbove = false);
    // Draws the step's view within parts (device pixels, inside its
    // visible part).
    void drawStep(const DrawStep& step, const std::vector<PixelRect>& parts);
    void resize(NSSize size);

    Ref<NSColor*> mBackground;
    NSFrameView* mFrameView = nullptr; // held
    NSView* mContentView = nullptr;    // held by the frame view
    NSResponder* mFirstResponder = nullptr;
    NSView* mMouseDownView = nullptr; // held while pressed
    NSSize mSize;
    NSSize mContentSize;
    std::string mTitle;
    std::unique_ptr<ImageCanvas> mCanvas;
    PixelRegion mDirty;
    std::vector<DrawStep> mDrawSteps; // of the pass under way
    DisplayCounters mCounters;
    Presenter mPresenter;
    bool mVisible = true;
    bool mReleasedWhenClosed = false;
    bool mInDisplay = false;
};

// Runs the display pass of every window now (the run loop's source does
// this after each pass).
void displayAllWindows();

} // namespace hx::appkit
