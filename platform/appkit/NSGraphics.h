// Drawing over Cairo: the current context, colours, rectangle fills and
// paths.
//
// A context draws into a Cairo image surface (ARGB32, premultiplied), whose
// device space has its origin at the top left and y growing downwards. The
// user space the drawing calls see is either flipped (y down, like the
// device) or not (y up, the framework's default); the context's flag says
// which, and whoever places the drawing (the display pass of the views)
// sets the translation, the clip and the flag. One point is one pixel.
//
// Every fill and stroke composites source-over (also NSRectFill, and
// NSRectFillUsingOperation whatever the operation); there is no colour
// management. The same state draws the same bytes on any machine with the
// same Debian packages.
#pragma once

#include "platform/appkit/NSObject.h"

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

typedef NSUInteger NSCompositingOperation;
enum : NSCompositingOperation {
    NSCompositeClear = 0,
    NSCompositeCopy = 1,
    NSCompositeSourceOver = 2,
};

namespace hx::appkit {

class NSGraphicsContext {
public:
    // Draws on cr; flipped tells whether its user space has y down.
    NSGraphicsContext(cairo_t* cr, bool flipped);
    ~NSGraphicsContext();
    NSGraphicsContext(const NSGraphicsContext&) = delete;
    NSGraphicsContext& operator=(const NSGraphicsContext&) = delete;

    // The context drawing calls use (null: they draw nothing).
    static NSGraphicsContext* currentContext();
    static void setCurrentContext(NSGraphicsContext* context);

    cairo_t* cairo() const { return mCr; }
    bool isFlipped() const { return mFlipped; }
    void setFlipped(bool flipped) { mFlipped = flipped; }
    // Saves and restores Cairo's state and the flag together.
    void saveGraphicsState();
    void restoreGraphicsState();

private:
    cairo_t* mCr;
    bool mFlipped;
    std::vector<bool> mSavedFlags;
};

// Sets a context as the current one for its lifetime, restoring the earlier
// one after.
class CurrentContextScope {
public:
    explicit CurrentContextScope(NSGraphicsContext* context);
    ~CurrentContextScope();
    CurrentContextScope(const CurrentContextScope&) = delete;
    CurrentContextScope& operator=(const CurrentContextScope&) = delete;

private:
    NSGraphicsContext* mEarlier;
};

struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

// An image surface with a context on it: a window's backing, a picture, a
// test's canvas. Unflipped, user y = height - device y.
class ImageCanvas {
public:
    ImageCanvas(int width, int height, bool flipped);
    ~ImageCanvas();
    ImageCanvas(const ImageCanvas&) = delete;
    ImageCanvas& operator=(const ImageCanvas&) = delete;

    int width() const { return mWidth; }
    int height() const { return mHeight; }
    cairo_surface_t* surface() const { return mSurface; }
    NSGraphicsContext& context() { return *mContext; }
    // Fills the whole canvas with an opaque colour (0-255).
    void clear(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    // The pixel at device coordinates (row 0 at the top), not premultiplied.
    Pixel pixel(int x, int y) const;

private:
    int mWidth;
    int mHeight;
    cairo_surface_t* mSurface;
    cairo_t* mCr;
    NSGraphicsContext* mContext;
};

// ---- Colours

class NSColor : public NSObject {
    HX_OBJECT(NSColor, NSObject)
public:
    NSColor() = default;
    static Ref<NSColor*> colorWithCalibratedRed(CGFloat red, CGFloat green, CGFloat blue,
                                                CGFloat alpha);
    static Ref<NSColor*> colorWithDeviceRed(CGFloat red, CGFloat green, CGFloat blue,
                                            CGFloat alpha);
    static Ref<NSColor*> whiteColor();
    static Ref<NSColor*> blackColor();
    static Ref<NSColor*> yellowColor();
    static Ref<NSColor*> clearColor();
    Ref<NSColor*> colorWithAlphaComponent(CGFloat alpha) const;
    // Makes the colour the current context's fill and stroke colour.
    void set() const;

    CGFloat redComponent() const { return mRed; }
    CGFloat greenComponent() const { return mGreen; }
    CGFloat blueComponent() const { return mBlue; }
    CGFloat alphaComponent() const { return mAlpha; }
    bool equals(const hx::cf::Object& other) const override;

private:
    CGFloat mRed = 0, mGreen = 0, mBlue = 0, mAlpha = 1;
};

void NSRectFill(NSRect rect);
void NSRectFillUsingOperation(NSRect rect, NSCompositingOperation op);

// ---- Paths

class NSBezierPath : public NSObject {
    HX_OBJECT(NSBezierPath, NSObject)
public:
    NSBezierPath() = default;
    static Ref<NSBezierPath*> bezierPath();
    static Ref<NSBezierPath*> bezierPathWithRect(NSRect rect);

    void moveToPoint(NSPoint p);
    void lineToPoint(NSPoint p);
    void closePath();
    void appendBezierPathWithRect(NSRect rect);
    void setLineWidth(CGFloat width) { mLineWidth = width; }
    CGFloat lineWidth() const { return mLineWidth; }
    bool isEmpty() const { return mOps.empty(); }
    // In the current colour, source-over: the outline (butt caps, mitre
    // joins) and the inside (non-zero winding).
    void stroke() const;
    void fill() const;

private:
    struct Op {
        enum Kind { Move, Line, Close } kind;
        NSPoint p;
    };
    void addTo(cairo_t* cr) const;
    std::vector<Op> mOps;
    CGFloat mLineWidth = 1.0;
};

} // namespace hx::appkit
