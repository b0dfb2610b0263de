/*
 * Implements the controls and the cells behind them. Each NSControl owns one retained NSCell and
 * forwards value, text and setting calls to it; the cell holds the text, target, action, enabled
 * flag and image, and asks its control view to redisplay when one of these changes. Buttons, text
 * fields and sliders choose their cell type through makeCell and reach the extra state by
 * downcasting, answering defaults when the cell is of another type. Mouse handling lives in the
 * controls: a button acts on a release inside it, a slider drives its cell's tracking calls, and a
 * pop-up button opens a row overlay and acts on the chosen row. initWithFrame has to run before
 * any value call, because the forwarding methods use the cell without checking it.
 */
#include "platform/appkit/NSControl.h"

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSString.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace hx::appkit {

HX_CLASS(NSCell)
HX_CLASS(NSControl)
HX_CLASS(NSImageView)
HX_CLASS(NSButtonCell)
HX_CLASS(NSButton)
HX_CLASS(NSTextFieldCell)
HX_CLASS(NSTextField)
HX_CLASS(NSSliderCell)
HX_CLASS(NSSlider)
HX_CLASS(NSPopUpButton)

namespace {

std::string formatG(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

} // namespace

// ---- NSCell

NSCell::~NSCell() = default;

// Parses the stored text mText directly rather than calling stringValueUTF8. After setDoubleValue,
// that text holds only the digits formatG kept.
double NSCell::doubleValue() const {
    return lenientDouble(mText);
}

void NSCell::setDoubleValue(double value) {
    setStringValueUTF8(formatG(value));
}

std::string NSCell::stringValueUTF8() const {
    return mText;
}

// The base cell's text changes only here. NSButtonCell and NSSliderCell define their own pair of
// these methods and keep the value in a state or a number instead of this text.
void NSCell::setStringValueUTF8(const std::string& text) {
    mText = text;
    changed();
}

// Converts through doubleValue. NaN, the only value unequal to itself, gives 0; values at or
// beyond the 32-bit limits saturate; the rest truncate toward zero, so 3.9 gives 3 and -3.9 gives
// -3.
std::int32_t NSCell::intValue() const {
    const double v = doubleValue();
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return std::int32_t(v);
}

Ref<CFStringRef> NSCell::stringValue() const {
    return stringWithUTF8(stringValueUTF8());
}

// A null string clears the text instead of being passed to utf8String.
void NSCell::setStringValue(CFStringRef text) {
    setStringValueUTF8(text ? utf8String(text) : std::string());
}

// Redisplays only on a real change; setting the current state again does nothing.
void NSCell::setEnabled(bool enabled) {
    if (enabled == mEnabled) return;
    mEnabled = enabled;
    changed();
}

void NSCell::setImage(NSImage* image) {
    mImage = image;
    changed();
}

// A cell without a control view changes silently. This covers a cell not yet installed and one
// just detached by its control.
void NSCell::changed() {
    if (mControlView) mControlView->setNeedsDisplay(true);
}

// The base cell draws only its image, stretched over the whole frame; its text is not drawn here.
void NSCell::drawWithFrame(NSRect frame, NSView*) {
    if (mImage) mImage->drawInRect(frame, NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
}

NSCellHitResult NSCell::hitTestForEvent(NSEvent*, NSRect, NSView*) {
    return NSCellHitContentArea;
}

// Copies the settings a replaced cell hands on, but not the text value or the control view.
// Subclass overrides call this first, then copy their own state when the other cell is of their
// type.
void NSCell::takeSettingsFrom(const NSCell* o) {
    mTarget = o->mTarget;
    mAction = o->mAction;
    mTag = o->mTag;
    mEnabled = o->mEnabled;
    mContinuous = o->mContinuous;
    mImage = o->mImage;
    mControlSize = o->mControlSize;
    mShowsFirstResponder = o->mShowsFirstResponder;
}

// ---- NSControl

NSControl::~NSControl() {
    // The cell's back-pointer is cleared before the release, so a cell that outlives this control
    // no longer asks it to redisplay.
    if (mCell) {
        mCell->setControlView(nullptr);
        CFRelease(mCell);
    }
}

bool NSControl::initWithFrame(NSRect frame) {
    if (!NSView::initWithFrame(frame)) return false;
    // A cell that is already installed, for instance by an earlier setCell, is kept. Otherwise
    // makeCell picks the type: NSButton, NSTextField and NSSlider each answer with their own cell
    // class. The Ref's ownership passes to mCell, which the destructor or setCell later releases.
    if (!mCell) {
        Ref<NSCell*> c = makeCell();
        mCell = c.release();
        mCell->setControlView(this);
    }
    return true;
}

Ref<NSCell*> NSControl::makeCell() const {
    return Ref<NSCell*>(new NSCell());
}

// Ignores null and the cell that is already installed.
void NSControl::setCell(NSCell* cell) {
    if (!cell || cell == mCell) return;
    // The new cell is retained first and takes the old cell's settings, so target, action, enabled
    // flag and image survive a cell swap. The old cell is then detached and released, and this
    // control becomes the new cell's view.
    CFRetain(cell);
    if (mCell) {
        cell->takeSettingsFrom(mCell);
        mCell->setControlView(nullptr);
        CFRelease(mCell);
    }
    mCell = cell;
    mCell->setControlView(this);
    setNeedsDisplay(true);
}

// Like the other forwarders here, this uses mCell unchecked and relies on initWithFrame having
// made one.
void NSControl::setDoubleValue(double v) {
    mCell->setDoubleValue(v);
}

void NSControl::setStringValue(CFStringRef text) {
    mCell->setStringValue(text);
}

void NSControl::setStringValueUTF8(const std::string& text) {
    mCell->setStringValueUTF8(text);
}

// A null selector sends nothing and answers false. Otherwise the application dispatches the action
// with this control as the sender, and its answer is returned.
bool NSControl::sendAction(SEL action, id to) {
    if (!action) return false;
    return NSApp->sendAction(action, to, this);
}

// The cell draws into the full bounds, whatever rectangle was asked for.
void NSControl::drawRect(NSRect) {
    mCell->drawWithFrame(bounds(), this);
}

// ---- NSImageView

void NSImageView::drawRect(NSRect) {
    if (NSImage* img = image())
        img->drawInRect(bounds(), NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
}

// Claims opacity only for non-empty bounds of whole-number size, and then asks the image about
// that pixel size. A width of 100.5 answers false whatever the image holds.
bool NSImageView::pictureHidesWhatLiesBehind() const {
    NSImage* img = image();
    const NSRect b = bounds();
    if (!img || NSIsEmptyRect(b) || b.size.width != std::floor(b.size.width) ||
        b.size.height != std::floor(b.size.height))
        return false;
    return img->isOpaqueAt(int(b.size.width), int(b.size.height));
}

// ---- Buttons

std::string NSButtonCell::stringValueUTF8() const {
    // A button cell's value as text is its state number, so state 1 reads "1".
    return formatG(double(mState));
}

// Text sets the state through lenientInt, so a string set on a button cell becomes its state.
void NSButtonCell::setStringValueUTF8(const std::string& text) {
    setState(lenientInt(text));
}

void NSButtonCell::setState(NSInteger state) {
    if (state == mState) return;
    mState = state;
    changed();
}

void NSButtonCell::setBordered(bool b) {
    mBordered = b;
    changed();
}

void NSButtonCell::setTransparent(bool t) {
    mTransparent = t;
    changed();
}

void NSButtonCell::setAlternateImage(NSImage* image) {
    mAlternate = image;
    changed();
}

void NSButtonCell::setTitle(const std::string& title) {
    mTitle = title;
    changed();
}

void NSButtonCell::drawWithFrame(NSRect frame, NSView* view) {
    // A transparent button draws nothing at all: no bezel, no image and no title.
    if (mTransparent) return;
    const bool flipped = view ? view->isFlipped() : true;
    // The border is stroked on a rectangle inset by half a point, so the one-point line stays
    // inside the frame.
    if (mBordered) {
        NSColor::colorWithDeviceRed(0.85, 0.85, 0.85, 1)->set();
        NSRectFill(frame);
        Ref<NSBezierPath*> p = NSBezierPath::bezierPathWithRect(
            NSMakeRect(frame.origin.x + 0.5, frame.origin.y + 0.5, frame.size.width - 1,
                       frame.size.height - 1));
        NSColor::colorWithDeviceRed(0.4, 0.4, 0.4, 1)->set();
        p->stroke();
    }
    // The alternate image replaces the normal one while the state is nonzero, provided one is set.
    NSImage* img = (mState != 0 && mAlternate) ? mAlternate : image();
    if (img && img->size().width > 0 && img->size().height > 0) {
        const NSSize s = img->size();
        // The image is scaled to fit and centred, keeping its aspect. For example, a 32 by 16
        // image in a 40 by 40 frame gets scale min(1.25, 2.5) = 1.25, is drawn 40 by 20, and sits
        // 10 points in from the top and the bottom.
        const CGFloat scale = std::min(frame.size.width / s.width, frame.size.height / s.height);
        const CGFloat w = s.width * scale, h = s.height * scale;
        const NSRect r = NSMakeRect(frame.origin.x + (frame.size.width - w) / 2,
                                    frame.origin.y + (frame.size.height - h) / 2, w, h);
        img->drawInRect(r, NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
    }
    // The title is centred both ways, in black, in the 12-point system font.
    if (!mTitle.empty()) {
        NSFont* f = NSFont::systemFontOfSize(12);
        Ref<CFStringRef> t = stringWithUTF8(mTitle);
        Ref<CFDictionaryRef> attrs = textAttributes(f, NSColor::blackColor());
        const NSSize ts = sizeWithAttributes(t, attrs);
        const CGFloat x = frame.origin.x + (frame.size.width - ts.width) / 2;
        const CGFloat y = flipped ? frame.origin.y + (frame.size.height - ts.height) / 2
                                  : frame.origin.y + (frame.size.height - ts.height) / 2;
        drawStringAtPoint(t, NSMakePoint(x, y), attrs);
    }
}

void NSButtonCell::takeSettingsFrom(const NSCell* other) {
    NSCell::takeSettingsFrom(other);
    if (auto* o = dynamic_cast<const NSButtonCell*>(other)) {
        mState = o->mState;
        mType = o->mType;
        mBordered = o->mBordered;
        mTransparent = o->mTransparent;
        mAlternate = o->mAlternate;
        mTitle = o->mTitle;
    }
}

Ref<NSCell*> NSButton::makeCell() const {
    return Ref<NSCell*>(new NSButtonCell());
}

// Null when the installed cell is not a button cell, for instance after setCell with a plain
// NSCell. The button methods below then answer defaults or do nothing.
NSButtonCell* NSButton::buttonCell() const {
    return dynamic_cast<NSButtonCell*>(cell());
}

// Falls back to the cell's integer value when the cell is not a button cell.
NSInteger NSButton::state() const {
    NSButtonCell* c = buttonCell();
    return c ? c->state() : NSInteger(cell()->intValue());
}

void NSButton::setState(NSInteger state) {
    if (NSButtonCell* c = buttonCell())
        c->setState(state);
    else
        cell()->setIntValue(std::int32_t(state));
}

void NSButton::setButtonType(NSButtonType t) {
    if (NSButtonCell* c = buttonCell()) c->setButtonType(t);
}
bool NSButton::isBordered() const {
    NSButtonCell* c = buttonCell();
    return c && c->isBordered();
}
void NSButton::setBordered(bool b) {
    if (NSButtonCell* c = buttonCell()) c->setBordered(b);
}
NSImage* NSButton::alternateImage() const {
    NSButtonCell* c = buttonCell();
    return c ? c->alternateImage() : nullptr;
}

bool NSButton::isTransparent() const {
    NSButtonCell* c = buttonCell();
    return c && c->isTransparent();
}
void NSButton::setTransparent(bool t) {
    if (NSButtonCell* c = buttonCell()) c->setTransparent(t);
}
void NSButton::setAlternateImage(NSImage* image) {
    if (NSButtonCell* c = buttonCell()) c->setAlternateImage(image);
}
void NSButton::setTitle(const std::string& title) {
    if (NSButtonCell* c = buttonCell()) c->setTitle(title);
}

// Remembers only whether the press began on an enabled button; no action is sent on the press.
void NSButton::mouseDown(NSEvent*) {
    mPressed = isEnabled();
}

void NSButton::mouseUp(NSEvent* event) {
    const bool pressed = mPressed;
    mPressed = false;
    // The flag is cleared before any check, so one press yields at most one action. The action
    // goes out only if the button was enabled both at the press and at the release.
    if (!pressed || !isEnabled()) return;
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    // The release point is converted from window to view coordinates and must lie in the bounds,
    // so dragging off before releasing cancels the click.
    if (NSPointInRect(p, bounds())) sendAction(action(), target());
}

// ---- Text fields

NSTextFieldCell::NSTextFieldCell() {
    // Defaults for a new field: a white background, black text and the 12-point system font.
    backgroundColor = NSColor::whiteColor();
    textColor = NSColor::blackColor();
    font = NSFont::systemFontOfSize(12);
}

void NSTextFieldCell::drawWithFrame(NSRect frame, NSView* view) {
    // The fill needs both the flag and a colour, so clearing the colour also hides the background.
    if (drawsBackground && backgroundColor) {
        backgroundColor->set();
        NSRectFill(frame);
    }
    if (bordered) {
        Ref<NSBezierPath*> p = NSBezierPath::bezierPathWithRect(
            NSMakeRect(frame.origin.x + 0.5, frame.origin.y + 0.5, frame.size.width - 1,
                       frame.size.height - 1));
        NSColor::colorWithDeviceRed(0.5, 0.5, 0.5, 1)->set();
        p->stroke();
    }
    const std::string text = stringValueUTF8();
    if (text.empty()) return;
    NSFont* f = font ? font : NSFont::systemFontOfSize(12);
    Ref<CFStringRef> t = stringWithUTF8(text);
    Ref<NSColor*> colour = textColor ? textColor : NSColor::blackColor();
    // A disabled field draws its text at half the colour's alpha.
    if (!isEnabled()) colour = colour->colorWithAlphaComponent(colour->alphaComponent() * 0.5);
    Ref<CFDictionaryRef> attrs = textAttributes(f, colour);
    const NSSize ts = sizeWithAttributes(t, attrs);
    // Left alignment insets the text 2 points. Take a frame at x 10, 100 wide, with text 30 wide:
    // right alignment puts the text at 10 + 100 − 2 − 30 = 78, and centring puts it at 10 + (100 −
    // 30) / 2 = 45. Any other alignment draws as left.
    CGFloat x = frame.origin.x + 2;
    if (alignment == NSTextAlignmentRight)
        x = NSMaxX(frame) - 2 - ts.width;
    else if (alignment == NSTextAlignmentCenter)
        x = frame.origin.x + (frame.size.width - ts.width) / 2;
    // Vertically centred; the point is the line box's top left when
    // flipped, its bottom left otherwise.
    const CGFloat y = frame.origin.y + (frame.size.height - ts.height) / 2;
    (void)view;
    drawStringAtPoint(t, NSMakePoint(x, y), attrs);
}

void NSTextFieldCell::takeSettingsFrom(const NSCell* other) {
    NSCell::takeSettingsFrom(other);
    if (auto* o = dynamic_cast<const NSTextFieldCell*>(other)) {
        editable = o->editable;
        selectable = o->selectable;
        bordered = o->bordered;
        drawsBackground = o->drawsBackground;
        backgroundColor = o->backgroundColor;
        textColor = o->textColor;
        font = o->font;
        alignment = o->alignment;
        // Unlike the base cell, a text field cell also carries over the other cell's text. It is
        // set through setStringValueUTF8, so the control redisplays.
        setStringValueUTF8(o->stringValueUTF8());
    }
}

Ref<NSCell*> NSTextField::makeCell() const {
    return Ref<NSCell*>(new NSTextFieldCell());
}

NSTextFieldCell* NSTextField::fieldCell() const {
    return dynamic_cast<NSTextFieldCell*>(cell());
}

void NSTextField::setStringValueFromCString(const char* text) {
    setStringValueUTF8(text ? text : "");
}

// Expands to a getter and setter pair for one flag of the field cell. When the cell is not a text
// field cell, the getter answers false and the setter does nothing. The setter redisplays only
// when it actually changed a flag.
#define HX_FIELD_FLAG(Getter, Setter, member)                                                      \
    bool NSTextField::Getter() const {                                                             \
        NSTextFieldCell* c = fieldCell();                                                          \
        return c && c->member;                                                                     \
    }                                                                                              \
    void NSTextField::Setter(bool v) {                                                             \
        if (NSTextFieldCell* c = fieldCell()) {                                                    \
            c->member = v;                                                                         \
            setNeedsDisplay(true);                                                                 \
        }                                                                                          \
    }
HX_FIELD_FLAG(isEditable, setEditable, editable)
HX_FIELD_FLAG(isSelectable, setSelectable, selectable)
HX_FIELD_FLAG(isBordered, setBordered, bordered)
HX_FIELD_FLAG(drawsBackground, setDrawsBackground, drawsBackground)
#undef HX_FIELD_FLAG

void NSTextField::setBackgroundColor(NSColor* c) {
    // Unlike the flag setters, the colour, font and alignment setters below ask for redisplay even
    // when there is no field cell to change.
    if (NSTextFieldCell* f = fieldCell()) f->backgroundColor = Ref<NSColor*>::retained(c);
    setNeedsDisplay(true);
}
void NSTextField::setTextColor(NSColor* c) {
    if (NSTextFieldCell* f = fieldCell()) f->textColor = Ref<NSColor*>::retained(c);
    setNeedsDisplay(true);
}
NSColor* NSTextField::textColor() const {
    NSTextFieldCell* f = fieldCell();
    return f ? f->textColor.get() : nullptr;
}
NSColor* NSTextField::backgroundColor() const {
    NSTextFieldCell* f = fieldCell();
    return f ? f->backgroundColor.get() : nullptr;
}
void NSTextField::setFont(NSFont* font) {
    if (NSTextFieldCell* f = fieldCell()) f->font = font;
    setNeedsDisplay(true);
}
NSFont* NSTextField::font() const {
    NSTextFieldCell* f = fieldCell();
    return f ? f->font : nullptr;
}
NSTextAlignment NSTextField::alignment() const {
    NSTextFieldCell* f = fieldCell();
    return f ? f->alignment : NSTextAlignmentLeft;
}
void NSTextField::setAlignment(NSTextAlignment a) {
    if (NSTextFieldCell* f = fieldCell()) f->alignment = a;
    setNeedsDisplay(true);
}

bool NSTextField::textShouldBeginEditing(id) {
    return true;
}

// A field takes first responder only while it is enabled and either editable or selectable.
bool NSTextField::acceptsFirstResponder() {
    return isEnabled() && (isEditable() || isSelectable());
}

void NSTextField::mouseDown(NSEvent*) {
    if (!isEnabled() || !isEditable()) return;
    // No field editor: the answer is asked for and editing never begins.
    textShouldBeginEditing(nullptr);
}

// ---- Sliders

void NSSliderCell::setDoubleValue(double v) {
    // NaN is ignored, leaving the value as it was.
    if (!(v == v)) return;
    // The value is clamped between the two limits, whichever is larger. With min 10 and max 0, a
    // value of 15 becomes 10 and −5 becomes 0.
    const double lo = std::min(mMin, mMax), hi = std::max(mMin, mMax);
    v = std::clamp(v, lo, hi);
    // A value that is unchanged after clamping causes no redisplay.
    if (v == mValue) return;
    mValue = v;
    changed();
}

std::string NSSliderCell::stringValueUTF8() const {
    return formatG(mValue);
}

void NSSliderCell::setStringValueUTF8(const std::string& text) {
    setDoubleValue(lenientDouble(text));
}

// Re-applies the current value so it is clamped into the new range. The extra changed() redisplays
// even when the value stayed the same, because the knob's place depends on the limits.
void NSSliderCell::setMinValue(double v) {
    mMin = v;
    setDoubleValue(mValue);
    changed();
}

void NSSliderCell::setMaxValue(double v) {
    mMax = v;
    setDoubleValue(mValue);
    changed();
}

// Taller than wide means vertical; a square counts as horizontal. This is judged on the control
// view's bounds or, without a view, on the last track rectangle.
bool NSSliderCell::isVertical() const {
    const NSRect r = controlView() ? controlView()->bounds() : mTrackRect;
    return r.size.height > r.size.width;
}

// The knob is a band K thick across the track, placed by the value's fraction of the range. The
// flipped argument is not used. An empty or inverted range puts the knob at the minimum's end:
// bottom when vertical, left when horizontal.
NSRect NSSliderCell::knobRectFlipped(bool) const {
    const NSRect t = mTrackRect;
    const double span = mMax - mMin;
    const CGFloat K = kKnobThickness;
    // The fraction's products formed from the value, so whole values give
    // whole places.
    if (isVertical()) {
        // Vertically the fraction is measured down from the maximum, so the maximum puts the knob
        // at the track's origin, which is the top in flipped coordinates.
        const double rest = span > 0 ? std::clamp(mMax - mValue, 0.0, span) / span : 1.0;
        return NSMakeRect(t.origin.x, t.origin.y + (t.size.height - K) * rest, t.size.width, K);
    }
    // Horizontally the minimum is at the left. With min 0, max 100 and value 25 on a 220-wide
    // track, f is 0.25 and the knob's left edge is at origin + (220 − K) × 0.25.
    const double f = span > 0 ? std::clamp(mValue - mMin, 0.0, span) / span : 0.0;
    return NSMakeRect(t.origin.x + (t.size.width - K) * f, t.origin.y, K, t.size.height);
}

double NSSliderCell::valueAtPoint(NSPoint point) const {
    const NSRect t = mTrackRect;
    const CGFloat K = kKnobThickness;
    CGFloat p, L;
    if (isVertical()) {
        L = t.size.height;
        p = NSMaxY(t) - point.y; // from the bottom of the flipped track
    } else {
        L = t.size.width;
        p = point.x - t.origin.x;
    }
    // Points within the first or last half knob clamp to the ends. A track no longer than the knob
    // always answers the minimum.
    const double f = L > K ? std::clamp((p - K / 2) / (L - K), 0.0, 1.0) : 0.0;
    return mMin + (mMax - mMin) * f;
}

void NSSliderCell::drawWithFrame(NSRect frame, NSView* view) {
    // Drawing records the frame as the track rectangle, which knobRectFlipped, valueAtPoint and
    // isVertical use afterwards.
    mTrackRect = frame;
    const bool flipped = view ? view->isFlipped() : true;
    drawBarInside(drawingRectForBounds(frame), flipped);
    drawKnob(knobRectFlipped(flipped));
}

// A hit needs both an event and a view. The event's window location is converted into the view and
// tested against the frame.
NSCellHitResult NSSliderCell::hitTestForEvent(NSEvent* event, NSRect frame, NSView* view) {
    if (!event || !view) return NSCellHitNone;
    const NSPoint p = view->convertPointFromView(event->locationInWindow(), nullptr);
    return NSPointInRect(p, frame) ? NSCellHitTrackableArea : NSCellHitNone;
}

void NSSliderCell::drawBarInside(NSRect rect, bool) {
    // A custom track image suppresses the default groove entirely.
    if (_usesCustomTrackImage) return;
    // A groove of 4 points along the middle.
    NSRect g = isVertical() ? NSMakeRect(rect.origin.x + (rect.size.width - 4) / 2, rect.origin.y,
                                         4, rect.size.height)
                            : NSMakeRect(rect.origin.x, rect.origin.y + (rect.size.height - 4) / 2,
                                         rect.size.width, 4);
    NSColor::colorWithDeviceRed(0.45, 0.45, 0.45, 1)->set();
    NSRectFill(g);
}

// The cell's image, when set, is drawn as the knob instead of the plain filled rectangle.
void NSSliderCell::drawKnob(NSRect knobRect) {
    if (NSImage* img = image()) {
        img->drawInRect(knobRect, NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
        return;
    }
    NSColor::colorWithDeviceRed(0.8, 0.8, 0.85, 1)->set();
    NSRectFill(knobRect);
}

// Only linear sliders respond to the pointer; other types ignore tracking.
void NSSliderCell::trackTo(NSPoint point, NSView* view) {
    if (mType != NSSliderTypeLinear) return;
    setDoubleValue(valueAtPoint(point));
    // A continuous slider sends its action at every step, through the view when that view is a
    // control. Otherwise the action is deferred, and NSSlider::mouseUp sends it once when the flag
    // is set.
    if (isContinuous()) {
        if (auto* control = dynamic_cast<NSControl*>(view)) control->sendAction(action(), target());
    } else {
        actionPendingAtRelease = true;
    }
}

bool NSSliderCell::startTrackingAt(NSPoint point, NSView* view) {
    trackTo(point, view);
    return true;
}

bool NSSliderCell::continueTracking(NSPoint, NSPoint point, NSView* view) {
    trackTo(point, view);
    return true;
}

// Does nothing here; the deferred action is sent by NSSlider::mouseUp after this returns.
void NSSliderCell::stopTracking(NSPoint, NSPoint, NSView*, bool) {}

// The track rectangle is copied too, so a swapped-in cell can map points before its first draw;
// NSSlider::setCell then resets it to the bounds.
void NSSliderCell::takeSettingsFrom(const NSCell* other) {
    NSCell::takeSettingsFrom(other);
    if (auto* o = dynamic_cast<const NSSliderCell*>(other)) {
        mMin = o->mMin;
        mMax = o->mMax;
        mValue = o->mValue;
        mType = o->mType;
        mTicks = o->mTicks;
        mTicksOnly = o->mTicksOnly;
        mAltIncrement = o->mAltIncrement;
        mTrackRect = o->mTrackRect;
        _usesCustomTrackImage = o->_usesCustomTrackImage;
    }
}

Ref<NSCell*> NSSlider::makeCell() const {
    return Ref<NSCell*>(new NSSliderCell());
}

NSSliderCell* NSSlider::sliderCell() const {
    return dynamic_cast<NSSliderCell*>(cell());
}

void NSSlider::setCell(NSCell* cell) {
    NSControl::setCell(cell);
    // The new cell's track is set to the control's bounds, so hit testing and point mapping work
    // before the cell is first drawn.
    if (NSSliderCell* c = sliderCell()) c->setTrackRect(bounds());
}

double NSSlider::minValue() const {
    NSSliderCell* c = sliderCell();
    return c ? c->minValue() : 0;
}
double NSSlider::maxValue() const {
    NSSliderCell* c = sliderCell();
    return c ? c->maxValue() : 0;
}
void NSSlider::setMinValue(double v) {
    if (NSSliderCell* c = sliderCell()) c->setMinValue(v);
}
void NSSlider::setMaxValue(double v) {
    if (NSSliderCell* c = sliderCell()) c->setMaxValue(v);
}
// Judged on the control's frame, not on the bounds or track rectangle the cell uses.
bool NSSlider::isVertical() const {
    return frame().size.height > frame().size.width;
}
NSSliderType NSSlider::sliderType() const {
    NSSliderCell* c = sliderCell();
    return c ? c->sliderType() : NSSliderTypeLinear;
}
void NSSlider::setSliderType(NSSliderType t) {
    if (NSSliderCell* c = sliderCell()) c->setSliderType(t);
}
void NSSlider::setNumberOfTickMarks(NSInteger n) {
    if (NSSliderCell* c = sliderCell()) c->setNumberOfTickMarks(n);
}
void NSSlider::setAllowsTickMarkValuesOnly(bool b) {
    if (NSSliderCell* c = sliderCell()) c->setAllowsTickMarkValuesOnly(b);
}
void NSSlider::setAltIncrementValue(double v) {
    if (NSSliderCell* c = sliderCell()) c->setAltIncrementValue(v);
}

void NSPopUpButton::addItemWithTitleObject(CFStringRef title) {
    addItemWithTitle(utf8String(title));
}

void NSPopUpButton::insertItemWithTitleObject(CFStringRef title, NSInteger index) {
    insertItemWithTitle(utf8String(title), index);
}

NSInteger NSSlider::numberOfTickMarks() const {
    NSSliderCell* c = sliderCell();
    return c ? c->numberOfTickMarks() : 0;
}

bool NSSlider::allowsTickMarkValuesOnly() const {
    NSSliderCell* c = sliderCell();
    return c && c->allowsTickMarkValuesOnly();
}

double NSSlider::altIncrementValue() const {
    NSSliderCell* c = sliderCell();
    return c ? c->altIncrementValue() : 0;
}

void NSSlider::mouseDown(NSEvent* event) {
    // Tracking stays off until this press is accepted, so a rejected press leaves the drag and
    // release handlers inert.
    mTracking = false;
    NSSliderCell* c = sliderCell();
    if (!c || !isEnabled()) return;
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    if (!(c->hitTestForEvent(event, bounds(), this) & NSCellHitTrackableArea)) return;
    // A cell not yet drawn has an empty track; the bounds stand in so valueAtPoint has a length to
    // scale over.
    if (NSIsEmptyRect(c->trackRect())) c->setTrackRect(bounds());
    // Any deferred action left from an earlier gesture is dropped before this one starts.
    c->actionPendingAtRelease = false;
    mTracking = true;
    mLast = p;
    // The slider holds a reference to itself while the cell tracks, because a continuous action
    // may run code that releases it.
    Ref<NSSlider*> hold = Ref<NSSlider*>::retained(this);
    c->startTrackingAt(p, this);
}

void NSSlider::mouseDragged(NSEvent* event) {
    NSSliderCell* c = sliderCell();
    if (!mTracking || !c) return;
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    Ref<NSSlider*> hold = Ref<NSSlider*>::retained(this);
    // The cell gets the previous and the current point; mLast moves on only after the call.
    c->continueTracking(mLast, p, this);
    mLast = p;
}

void NSSlider::mouseUp(NSEvent* event) {
    NSSliderCell* c = sliderCell();
    if (!mTracking || !c) return;
    mTracking = false;
    const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
    Ref<NSSlider*> hold = Ref<NSSlider*>::retained(this);
    // The cell's stopTracking runs before the deferred action, which goes out at most once per
    // gesture.
    c->stopTracking(mLast, p, this, true);
    if (c->actionPendingAtRelease) {
        c->actionPendingAtRelease = false;
        sendAction(action(), target());
    }
}

// ---- Pop-up buttons

NSPopUpButton::NSPopUpButton() : mMenu(new NSMenu()) {}

// The menu made in the constructor is owned here and released once.
NSPopUpButton::~NSPopUpButton() {
    CFRelease(mMenu);
}

void NSPopUpButton::addItemWithTitle(const std::string& title) {
    insertItemWithTitle(title, numberOfItems());
}

// All entries are checked before any is added. A null array, or any non-string entry, answers
// false and leaves the items unchanged.
bool NSPopUpButton::addItemsWithTitles(CFArrayRef titles) {
    if (!titles) return false;
    const CFIndex n = CFArrayGetCount(titles);
    for (CFIndex i = 0; i < n; ++i) {
        CFTypeRef t = CFArrayGetValueAtIndex(titles, i);
        if (!t || CFGetTypeID(t) != CFStringGetTypeID()) return false;
    }
    for (CFIndex i = 0; i < n; ++i)
        addItemWithTitle(utf8String(CFArrayGetValueAtIndex(titles, i)));
    return true;
}

void NSPopUpButton::insertItemWithTitle(const std::string& title, NSInteger index) {
    // Indices run from 0 to the item count inclusive; the count means append. Other indices are
    // ignored.
    if (index < 0 || index > numberOfItems()) return;
    Ref<NSMenuItem*> item = NSMenuItem::itemWithTitle(title, nullptr, "");
    mMenu->insertItem(item, index);
    // The first item added to a list with nothing selected becomes selected. An insertion at or
    // before the selection shifts it so the same item stays selected: selection 2 with an
    // insertion at 1 becomes 3.
    if (mSelected < 0)
        mSelected = 0;
    else if (index <= mSelected)
        ++mSelected;
    setNeedsDisplay(true);
}

void NSPopUpButton::removeItemAtIndex(NSInteger index) {
    if (index < 0 || index >= numberOfItems()) return;
    mMenu->removeItemAtIndex(index);
    // Emptying the list clears the selection. Removing an item before the selection shifts it
    // down. Removing the selected item keeps its index, which then names the following item,
    // unless it was the last item, in which case the index steps back: with 5 items and item 4
    // selected, removing 4 selects 3.
    if (numberOfItems() == 0)
        mSelected = -1;
    else if (index < mSelected || mSelected >= numberOfItems())
        --mSelected;
    setNeedsDisplay(true);
}

void NSPopUpButton::removeAllItems() {
    mMenu->removeAllItems();
    mSelected = -1;
    setNeedsDisplay(true);
}

NSInteger NSPopUpButton::numberOfItems() const {
    return mMenu->numberOfItems();
}

NSMenuItem* NSPopUpButton::itemAtIndex(NSInteger index) const {
    return mMenu->itemAtIndex(index);
}

// −1 clears the selection; any other index must name an existing item.
void NSPopUpButton::selectItemAtIndex(NSInteger index) {
    if (index < -1 || index >= numberOfItems()) return;
    mSelected = index;
    setNeedsDisplay(true);
}

// Empty when itemAtIndex finds no item at the selection index.
std::string NSPopUpButton::titleOfSelectedItem() const {
    NSMenuItem* item = itemAtIndex(mSelected);
    return item ? item->title() : std::string();
}

bool NSPopUpButton::autoenablesItems() const {
    return mMenu->autoenablesItems();
}

void NSPopUpButton::setAutoenablesItems(bool b) {
    mMenu->setAutoenablesItems(b);
}

// With auto-enabling on, every existing item can be chosen, whatever its own enabled flag.
bool NSPopUpButton::canChooseItem(NSInteger index) const {
    NSMenuItem* item = itemAtIndex(index);
    if (!item) return false;
    return autoenablesItems() || item->isEnabled();
}

// Selects the item and sends the action only when the control is enabled and the item is
// choosable. Otherwise nothing changes and false is returned.
bool NSPopUpButton::chooseItem(NSInteger index) {
    if (!isEnabled() || !canChooseItem(index)) return false;
    selectItemAtIndex(index);
    sendAction(action(), target());
    return true;
}

void NSPopUpButton::drawRect(NSRect) {
    const NSRect b = bounds();
    NSColor::colorWithDeviceRed(0.9, 0.9, 0.9, 1)->set();
    NSRectFill(b);
    // The arrow at the right end: a small triangle pointing down.
    const CGFloat mid = std::floor(NSMidY(b)) + 0.5;
    const CGFloat right = NSMaxX(b) - 6;
    // down is +1 in flipped coordinates and −1 otherwise, so the triangle points down on screen
    // either way. In an unflipped button 20 high, mid is 10.5, the base lies at y 12.5 and the tip
    // at 8.
    const CGFloat down = isFlipped() ? 1 : -1;
    Ref<NSBezierPath*> arrow = NSBezierPath::bezierPath();
    arrow->moveToPoint(NSMakePoint(right - 7, mid - down * 2));
    arrow->lineToPoint(NSMakePoint(right, mid - down * 2));
    arrow->lineToPoint(NSMakePoint(right - 3.5, mid + down * 2.5));
    arrow->closePath();
    NSColor::colorWithDeviceRed(0.2, 0.2, 0.2, 1)->set();
    arrow->fill();
    const std::string title = titleOfSelectedItem();
    if (title.empty()) return;
    Ref<CFStringRef> t = stringWithUTF8(title);
    Ref<CFDictionaryRef> attrs =
        textAttributes(NSFont::systemFontOfSize(11), NSColor::blackColor());
    const NSSize ts = sizeWithAttributes(t, attrs);
    // The title sits 4 points from the left, vertically centred, in an 11-point font. An empty
    // title leaves just the background and the arrow.
    drawStringAtPoint(t, NSMakePoint(4, (b.size.height - ts.height) / 2), attrs);
}

void NSPopUpButton::mouseDown(NSEvent*) {
    if (!isEnabled() || numberOfItems() == 0) return;
    // Builds one row per item, holding its title and whether canChooseItem allows it; the current
    // selection is marked.
    NSMenuOverlay::Rows rows;
    for (NSInteger i = 0; i < numberOfItems(); ++i) {
        rows.titles.push_back(itemAtIndex(i)->title());
        rows.enabled.push_back(canChooseItem(i));
    }
    rows.marked = mSelected;
    // The rows open at the button's bottom left corner, at least as wide as
    // the button.
    const NSRect inWindow = convertRectToView(bounds(), nullptr);
    rows.minWidth = inWindow.size.width;
    const NSPoint at = NSMakePoint(inWindow.origin.x, inWindow.origin.y);
    // The callback holds a reference to the button so it outlives the overlay. A negative index
    // means the overlay closed without a choice; a chosen row goes through chooseItem, which
    // checks enablement again.
    Ref<NSPopUpButton*> self = Ref<NSPopUpButton*>::retained(this);
    NSMenuOverlay::open(this, at, std::move(rows), [self](NSInteger index) {
        if (index >= 0) self->chooseItem(index);
    });
}

} // namespace hx::appkit

namespace hx::appkit {

// Each line names a class, a selector text and the member paired with it. The pop-up button's two
// title selectors pair with the Object variants, which take a CFString and convert it to UTF-8.
HX_METHOD(NSControl, "setEnabled:", setEnabled)
HX_METHOD(NSControl, "isEnabled", isEnabled)
HX_METHOD(NSControl, "doubleValue", doubleValue)
HX_METHOD(NSControl, "floatValue", floatValue)
HX_METHOD(NSControl, "intValue", intValue)
HX_METHOD(NSControl, "setDoubleValue:", setDoubleValue)
HX_METHOD(NSControl, "setFloatValue:", setFloatValue)
HX_METHOD(NSControl, "setIntValue:", setIntValue)
HX_METHOD(NSControl, "setStringValue:", setStringValue)
HX_METHOD(NSControl, "setImage:", setImage)
HX_METHOD(NSControl, "image", image)
HX_METHOD(NSControl, "setContinuous:", setContinuous)
HX_METHOD(NSControl, "isContinuous", isContinuous)
HX_METHOD(NSControl, "setTarget:", setTarget)
HX_METHOD(NSControl, "setAction:", setAction)
HX_METHOD(NSControl, "setCell:", setCell)
HX_METHOD(NSControl, "cell", cell)
HX_METHOD(NSControl, "sendAction:to:", sendAction)
HX_METHOD(NSControl, "setControlSize:", setControlSize)
HX_METHOD(NSControl, "target", target)
HX_METHOD(NSControl, "action", action)
HX_METHOD(NSControl, "controlSize", controlSize)
HX_METHOD(NSCell, "controlView", controlView)
HX_METHOD(NSCell, "target", target)
HX_METHOD(NSCell, "setTarget:", setTarget)
HX_METHOD(NSCell, "action", action)
HX_METHOD(NSCell, "image", image)
HX_METHOD(NSCell, "setImage:", setImage)
HX_METHOD(NSCell, "controlSize", controlSize)
HX_METHOD(NSCell, "setControlSize:", setControlSize)
HX_METHOD(NSCell, "setShowsFirstResponder:", setShowsFirstResponder)
HX_METHOD(NSCell, "drawWithFrame:inView:", drawWithFrame)
HX_METHOD(NSButton, "state", state)
HX_METHOD(NSButton, "setState:", setState)
HX_METHOD(NSButton, "setButtonType:", setButtonType)
HX_METHOD(NSButton, "setBordered:", setBordered)
HX_METHOD(NSButton, "setTransparent:", setTransparent)
HX_METHOD(NSButton, "setAlternateImage:", setAlternateImage)
HX_METHOD(NSButton, "isBordered", isBordered)
HX_METHOD(NSButton, "alternateImage", alternateImage)
HX_METHOD(NSButton, "isTransparent", isTransparent)
HX_METHOD(NSTextField, "setEditable:", setEditable)
HX_METHOD(NSTextField, "setSelectable:", setSelectable)
HX_METHOD(NSTextField, "setBordered:", setBordered)
HX_METHOD(NSTextField, "setDrawsBackground:", setDrawsBackground)
HX_METHOD(NSTextField, "setTextColor:", setTextColor)
HX_METHOD(NSTextField, "setBackgroundColor:", setBackgroundColor)
HX_METHOD(NSTextField, "setFont:", setFont)
HX_METHOD(NSTextField, "setAlignment:", setAlignment)
HX_METHOD(NSTextField, "textShouldBeginEditing:", textShouldBeginEditing)
HX_METHOD(NSTextField, "isEditable", isEditable)
HX_METHOD(NSTextField, "isSelectable", isSelectable)
HX_METHOD(NSTextField, "isBordered", isBordered)
HX_METHOD(NSTextField, "drawsBackground", drawsBackground)
HX_METHOD(NSTextField, "textColor", textColor)
HX_METHOD(NSTextField, "backgroundColor", backgroundColor)
HX_METHOD(NSTextField, "font", font)
HX_METHOD(NSTextField, "alignment", alignment)
HX_METHOD(NSSlider, "setMinValue:", setMinValue)
HX_METHOD(NSSlider, "setMaxValue:", setMaxValue)
HX_METHOD(NSSlider, "minValue", minValue)
HX_METHOD(NSSlider, "maxValue", maxValue)
HX_METHOD(NSSlider, "isVertical", isVertical)
HX_METHOD(NSSlider, "setNumberOfTickMarks:", setNumberOfTickMarks)
HX_METHOD(NSSlider, "setAllowsTickMarkValuesOnly:", setAllowsTickMarkValuesOnly)
HX_METHOD(NSSlider, "setAltIncrementValue:", setAltIncrementValue)
HX_METHOD(NSSlider, "sliderType", sliderType)
HX_METHOD(NSSlider, "setSliderType:", setSliderType)
HX_METHOD(NSSlider, "numberOfTickMarks", numberOfTickMarks)
HX_METHOD(NSSlider, "allowsTickMarkValuesOnly", allowsTickMarkValuesOnly)
HX_METHOD(NSSlider, "altIncrementValue", altIncrementValue)
HX_METHOD(NSSliderCell, "drawKnob:", drawKnob)
HX_METHOD(NSSliderCell, "knobRectFlipped:", knobRectFlipped)
HX_METHOD(NSSliderCell, "trackRect", trackRect)
HX_METHOD(NSSliderCell, "drawingRectForBounds:", drawingRectForBounds)
HX_METHOD(NSSliderCell, "drawBarInside:flipped:", drawBarInside)
HX_METHOD(NSSliderCell, "startTrackingAt:inView:", startTrackingAt)
HX_METHOD(NSSliderCell, "continueTracking:at:inView:", continueTracking)
HX_METHOD(NSSliderCell, "stopTracking:at:inView:mouseIsUp:", stopTracking)
HX_METHOD(NSPopUpButton, "selectItemAtIndex:", selectItemAtIndex)
HX_METHOD(NSPopUpButton, "indexOfSelectedItem", indexOfSelectedItem)
HX_METHOD(NSPopUpButton, "removeItemAtIndex:", removeItemAtIndex)
HX_METHOD(NSPopUpButton, "removeAllItems", removeAllItems)
HX_METHOD(NSPopUpButton, "setAutoenablesItems:", setAutoenablesItems)
HX_METHOD(NSPopUpButton, "addItemsWithTitles:", addItemsWithTitles)
HX_METHOD(NSPopUpButton, "numberOfItems", numberOfItems)
HX_METHOD(NSPopUpButton, "addItemWithTitle:", addItemWithTitleObject)
HX_METHOD(NSPopUpButton, "insertItemWithTitle:atIndex:", insertItemWithTitleObject)
HX_METHOD(NSPopUpButton, "itemAtIndex:", itemAtIndex)
HX_METHOD(NSPopUpButton, "autoenablesItems", autoenablesItems)
HX_METHOD(NSPopUpButton, "menu", menu)

} // namespace hx::appkit
