/*
 * Keeps a per-thread current drawing context, which the colour, rectangle-fill and path calls draw
 * into through Cairo; when no context is current, those calls draw nothing. Each context holds its
 * own reference to a cairo_t and a flipped flag, and it saves that flag in step with Cairo's
 * state. CurrentContextScope swaps the current context for one scope and then puts the earlier one
 * back. ImageCanvas owns an ARGB32 surface, its cairo_t and a context on it, and reads pixels back
 * without premultiplication. Colours clamp their components into 0..1, while paths record move,
 * line and close steps and replay them into Cairo on each stroke or fill.
 */
#include "platform/appkit/NSGraphics.h"

#include <algorithm>
#include <cmath>

namespace hx::appkit {

namespace {
// Drawing happens on the main thread; the current context is that thread's.
thread_local NSGraphicsContext* gCurrent = nullptr;

cairo_t* currentCairo() {
    return gCurrent ? gCurrent->cairo() : nullptr;
}
} // namespace

// ---- Contexts

NSGraphicsContext::NSGraphicsContext(cairo_t* cr, bool flipped)
    : mCr(cairo_reference(cr)), mFlipped(flipped) {}

NSGraphicsContext::~NSGraphicsContext() {
    // When a context is destroyed while it is current, the pointer is cleared, so later drawing
    // calls find null instead of a freed context.
    if (gCurrent == this) gCurrent = nullptr;
    cairo_destroy(mCr);
}

NSGraphicsContext* NSGraphicsContext::currentContext() {
    return gCurrent;
}

void NSGraphicsContext::setCurrentContext(NSGraphicsContext* context) {
    gCurrent = context;
}

void NSGraphicsContext::saveGraphicsState() {
    cairo_save(mCr);
    mSavedFlags.push_back(mFlipped);
}

void NSGraphicsContext::restoreGraphicsState() {
    // A restore with no matching save does nothing, which keeps cairo_restore paired with an
    // earlier cairo_save and the flag stack the same depth as Cairo's state stack.
    if (mSavedFlags.empty()) return;
    cairo_restore(mCr);
    mFlipped = mSavedFlags.back();
    mSavedFlags.pop_back();
}

// Scopes nest: each one remembers the context current when it began, so destroying them in reverse
// order brings each level back.
CurrentContextScope::CurrentContextScope(NSGraphicsContext* context) : mEarlier(gCurrent) {
    gCurrent = context;
}

CurrentContextScope::~CurrentContextScope() {
    gCurrent = mEarlier;
}

ImageCanvas::ImageCanvas(int width, int height, bool flipped)
    : mWidth(std::max(width, 1)), mHeight(std::max(height, 1)),
      mSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, mWidth, mHeight)),
      mCr(cairo_create(mSurface)) {
    // Unflipped, user y = height - device y. For example, with height 100, user y 0 is the bottom
    // edge (device y 100) and user y 100 is the top edge.
    if (!flipped) {
        cairo_translate(mCr, 0, mHeight);
        cairo_scale(mCr, 1, -1);
    }
    // The context takes its own cairo reference, and the destructor deletes it before releasing
    // mCr and the surface.
    mContext = new NSGraphicsContext(mCr, flipped);
}

ImageCanvas::~ImageCanvas() {
    delete mContext;
    cairo_destroy(mCr);
    cairo_surface_destroy(mSurface);
}

void ImageCanvas::clear(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    cairo_save(mCr);
    // The identity matrix and reset clip let the paint cover every device pixel, whatever the
    // unflipping transform or any clip left by drawing. SOURCE replaces pixels instead of
    // blending, so the result is opaque, and the restore brings all of this back.
    cairo_identity_matrix(mCr);
    cairo_reset_clip(mCr);
    cairo_set_operator(mCr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(mCr, r / 255.0, g / 255.0, b / 255.0);
    cairo_paint(mCr);
    cairo_restore(mCr);
}

Pixel ImageCanvas::pixel(int x, int y) const {
    // Coordinates outside the canvas give transparent black.
    if (x < 0 || y < 0 || x >= mWidth || y >= mHeight) return Pixel{0, 0, 0, 0};
    cairo_surface_flush(mSurface);
    const unsigned char* data = cairo_image_surface_get_data(mSurface);
    int stride = cairo_image_surface_get_stride(mSurface);
    // ARGB32 stores each pixel as a native-endian 32-bit word with alpha in the top byte. Channels
    // are divided by alpha with rounding: for example, alpha 128 and stored 64 give
    // (64*255+64)/128 = 128.
    std::uint32_t v = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    std::uint8_t a = std::uint8_t(v >> 24);
    auto un = [a](std::uint32_t c) {
        return a == 0 ? std::uint8_t(0) : std::uint8_t((c * 255 + a / 2) / a);
    };
    return Pixel{un((v >> 16) & 0xFF), un((v >> 8) & 0xFF), un(v & 0xFF), a};
}

// ---- Colours

HX_CLASS(NSColor)
HX_METHOD(NSColor, "set", set)
HX_METHOD(NSColor, "alphaComponent", alphaComponent)

namespace {
CGFloat unit(CGFloat v) {
    // v == v is false only for NaN, which becomes 0; other values clamp, so 1.5 gives 1 and -0.2
    // gives 0.
    return v == v ? std::clamp(v, 0.0, 1.0) : 0.0;
}
} // namespace

Ref<NSColor*> NSColor::colorWithCalibratedRed(CGFloat red, CGFloat green, CGFloat blue,
                                              CGFloat alpha) {
    auto* c = new NSColor();
    c->mRed = unit(red);
    c->mGreen = unit(green);
    c->mBlue = unit(blue);
    c->mAlpha = unit(alpha);
    return Ref<NSColor*>(c);
}

Ref<NSColor*> NSColor::colorWithDeviceRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
    return colorWithCalibratedRed(red, green, blue, alpha); // no colour management
}

Ref<NSColor*> NSColor::whiteColor() {
    return colorWithCalibratedRed(1, 1, 1, 1);
}
Ref<NSColor*> NSColor::blackColor() {
    return colorWithCalibratedRed(0, 0, 0, 1);
}
Ref<NSColor*> NSColor::yellowColor() {
    return colorWithCalibratedRed(1, 1, 0, 1);
}
Ref<NSColor*> NSColor::clearColor() {
    return colorWithCalibratedRed(0, 0, 0, 0);
}

Ref<NSColor*> NSColor::colorWithAlphaComponent(CGFloat alpha) const {
    return colorWithCalibratedRed(mRed, mGreen, mBlue, alpha);
}

void NSColor::set() const {
    // The colour stays the Cairo source, used by later fills and strokes, until something else
    // sets one; with no current context this does nothing.
    if (cairo_t* cr = currentCairo()) cairo_set_source_rgba(cr, mRed, mGreen, mBlue, mAlpha);
}

bool NSColor::equals(const hx::cf::Object& other) const {
    auto* c = dynamic_cast<const NSColor*>(&other);
    return c && c->mRed == mRed && c->mGreen == mGreen && c->mBlue == mBlue && c->mAlpha == mAlpha;
}

void NSRectFill(NSRect rect) {
    NSRectFillUsingOperation(rect, NSCompositeSourceOver);
}

void NSRectFillUsingOperation(NSRect rect, NSCompositingOperation) {
    cairo_t* cr = currentCairo();
    if (!cr || NSIsEmptyRect(rect)) return;
    // Save and restore keep the OVER operator from leaking into the caller's state, and new_path
    // drops any leftover path so only the rectangle is filled.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_new_path(cr);
    cairo_rectangle(cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    cairo_fill(cr);
    cairo_restore(cr);
}

// ---- Paths

HX_CLASS(NSBezierPath)
HX_METHOD(NSBezierPath, "moveToPoint:", moveToPoint)
HX_METHOD(NSBezierPath, "lineToPoint:", lineToPoint)
HX_METHOD(NSBezierPath, "closePath", closePath)
HX_METHOD(NSBezierPath, "setLineWidth:", setLineWidth)
HX_METHOD(NSBezierPath, "stroke", stroke)
HX_METHOD(NSBezierPath, "fill", fill)

Ref<NSBezierPath*> NSBezierPath::bezierPath() {
    return Ref<NSBezierPath*>(new NSBezierPath());
}

Ref<NSBezierPath*> NSBezierPath::bezierPathWithRect(NSRect rect) {
    Ref<NSBezierPath*> p = bezierPath();
    p->appendBezierPathWithRect(rect);
    return p;
}

void NSBezierPath::moveToPoint(NSPoint p) {
    mOps.push_back(Op{Op::Move, p});
}

void NSBezierPath::lineToPoint(NSPoint p) {
    // A line with no earlier point becomes a move, so a path's first recorded point always starts
    // a subpath.
    mOps.push_back(Op{mOps.empty() ? Op::Move : Op::Line, p});
}

void NSBezierPath::closePath() {
    // Closing an empty path is ignored.
    if (!mOps.empty()) mOps.push_back(Op{Op::Close, {}});
}

void NSBezierPath::appendBezierPathWithRect(NSRect r) {
    // The corners go counter-clockwise in y-up space: {{0,0},{10,5}} gives (0,0), (10,0), (10,5),
    // (0,5), then a close.
    moveToPoint(r.origin);
    lineToPoint(NSMakePoint(NSMaxX(r), NSMinY(r)));
    lineToPoint(NSMakePoint(NSMaxX(r), NSMaxY(r)));
    lineToPoint(NSMakePoint(NSMinX(r), NSMaxY(r)));
    closePath();
}

void NSBezierPath::addTo(cairo_t* cr) const {
    // The path is rebuilt from empty on each call, so repeated strokes or fills never add to a
    // path left in Cairo.
    cairo_new_path(cr);
    for (const Op& op : mOps)
        switch (op.kind) {
        case Op::Move:
            cairo_move_to(cr, op.p.x, op.p.y);
            break;
        case Op::Line:
            cairo_line_to(cr, op.p.x, op.p.y);
            break;
        case Op::Close:
            cairo_close_path(cr);
            break;
        }
}

void NSBezierPath::stroke() const {
    cairo_t* cr = currentCairo();
    if (!cr || mOps.empty()) return;
    cairo_save(cr);
    addTo(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // A width of zero or less falls back to one point.
    cairo_set_line_width(cr, mLineWidth > 0 ? mLineWidth : 1.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void NSBezierPath::fill() const {
    cairo_t* cr = currentCairo();
    if (!cr || mOps.empty()) return;
    cairo_save(cr);
    addTo(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    cairo_restore(cr);
}

} // namespace hx::appkit
