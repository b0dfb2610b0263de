/*
 * Shows and sets the monitor mix position. QnMonMixView draws one shared point picture at a
 * horizontal offset proportional to its stored value, clipped to its bounds. QnMonMixSlider swaps
 * in a trackless cell that draws the same picture centred in the knob rectangle, at half opacity
 * when the control is disabled. The slider is enabled only while both its active flag (from
 * setEnabled) and its on flag (from setOn) are set. A Command-click centres it, the wheel sets a
 * truncated, clamped value, and each change is sent to the target and kept under the slider's tag.
 */
#include "apps/control-panel/ui/QnMonMix.h"

#include "apps/control-panel/resources/MixerPictures.h"

#include "platform/appkit/NSGraphics.h"
#include "platform/appkit/NSImage.h"

#include <algorithm>
#include <cmath>

using namespace hx::appkit;

HX_CLASS(QnMonMixView)
HX_PANEL_OBJECT_NAME(QnMonMixView)
HX_METHOD(QnMonMixView, "setIntValue:", setIntValue)
HX_METHOD(QnMonMixView, "indexSize", indexSize)
HX_METHOD(QnMonMixView, "setIndexSize:", setIndexSize)
HX_CLASS(QnMonMixSliderCell)
HX_CLASS_METHOD(QnMonMixSliderCell, "cellClass", cellClass)
HX_CLASS(QnMonMixSlider)
HX_PANEL_OBJECT_NAME(QnMonMixSlider)
HX_METHOD(QnMonMixSlider, "setOn:", setOn)
HX_METHOD(QnMonMixSlider, "on", on)
HX_METHOD(QnMonMixSlider, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnMonMixSlider, "readPrefsFrom:", readPrefsFrom)

namespace {

// Registers the mixer pictures before the lookup. Each caller caches the result in its own
// function-local static, so a missing picture stays null for good, and the draw methods check for
// that.
NSImage* pointPicture() {
    hx::panel::registerMixerPictures();
    return NSImage::imageNamed(std::string("mon-mix_point.png"));
}

} // namespace

// ---- The indicator

NSImage* QnMonMixView::indexImage() {
    static NSImage* const image = pointPicture();
    return image;
}

void QnMonMixView::setIntValue(std::int32_t v) {
    _value = v;
    setNeedsDisplay(true);
}

NSRect QnMonMixView::indexRect() const {
    // The free width is scaled by value over kDivisor. With a width of 100 and an index width of
    // 10: value 0 gives x 0, value 32639 gives x 90 (right edge 100), and value 16383 gives about
    // 45.2.
    const double x = (bounds().size.width - _indexSize.width) * _value / kDivisor;
    return NSMakeRect(x, 0, _indexSize.width, _indexSize.height);
}

void QnMonMixView::drawRect(NSRect) {
    NSImage* pic = indexImage();
    NSGraphicsContext* g = NSGraphicsContext::currentContext();
    if (!pic || !g) return;
    // Above 32,639 the picture would reach past the view's end: clipped.
    cairo_t* cr = g->cairo();
    // Saving and restoring the cairo state keeps the clip from limiting later drawing in the same
    // context.
    cairo_save(cr);
    const NSRect b = bounds();
    cairo_rectangle(cr, b.origin.x, b.origin.y, b.size.width, b.size.height);
    cairo_clip(cr);
    pic->drawInRect(indexRect(), NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
    cairo_restore(cr);
}

// ---- The slider's cell

QnMonMixSliderCell::QnMonMixSliderCell() {
    _usesCustomTrackImage = true;
}

Class QnMonMixSliderCell::cellClass() {
    return NSClassFromString(CFSTR("QnMonMixSliderCell"));
}

NSImage* QnMonMixSliderCell::knobImage() {
    static NSImage* const image = pointPicture();
    return image;
}

NSRect QnMonMixSliderCell::knobPictureRect(NSRect r, NSSize s) {
    // Centres on whole pixels, rounding halves away from zero: a knob width of 21 and a picture
    // width of 12 give 4.5, which rounds to 5. The vertical offset is added to 1, not to
    // r.origin.y.
    const auto x = double(std::round(float((r.size.width - s.width) / 2)));
    const auto y = double(std::round(float((r.size.height - s.height) / 2)));
    return NSMakeRect(r.origin.x + x, 1 + y, s.width, s.height);
}

void QnMonMixSliderCell::drawKnob(NSRect r) {
    NSImage* pic = knobImage();
    if (!pic) return;
    auto* control = dynamic_cast<NSControl*>(controlView());
    // With no control view, or a control view that is not an NSControl, the knob is drawn fully
    // opaque.
    const double opacity = !control || control->isEnabled() ? 1.0 : 0.5;
    pic->drawInRect(knobPictureRect(r, pic->size()), NSZeroRect, NSCompositeSourceOver, opacity,
                    true, nullptr);
}

// ---- The slider

bool QnMonMixSlider::initWithFrame(NSRect frame) {
    if (!NSSlider::initWithFrame(frame)) return false;
    _active = true;
    _on = true;
    Ref<QnMonMixSliderCell*> c(new QnMonMixSliderCell());
    // The new cell takes the settings of the cell it is about to replace, before setCell installs
    // it.
    c->takeSettingsFrom(cell());
    setCell(c.get());
    setMinValue(0);
    setMaxValue(32767.0);
    // The range is set first, so the centre value (0x3FFF, 16383) lies inside it.
    setIntValue(kCentre);
    setContinuous(true);
    return true;
}

void QnMonMixSlider::applyEnabled() {
    // Both flags must be set. For example, setEnabled(true) while off leaves the slider disabled
    // until setOn(true).
    NSSlider::setEnabled(_on && _active);
    setNeedsDisplay(true);
}

void QnMonMixSlider::setEnabled(bool enabled) {
    _active = enabled;
    applyEnabled();
}

void QnMonMixSlider::setOn(bool on) {
    _on = on;
    applyEnabled();
}

void QnMonMixSlider::mouseDown(NSEvent* event) {
    if (event->modifierFlags() & NSEventModifierFlagCommand) {
        // Half the range: 0 + 32767 / 2 = 16383.5, which the cast truncates to 16383, the same as
        // kCentre. The base tracking is skipped.
        setIntValue(std::int32_t(minValue() + (maxValue() - minValue()) / 2));
        panel::sendToTarget(this);
        return;
    }
    NSSlider::mouseDown(event);
}

void QnMonMixSlider::scrollWheel(NSEvent* event) {
    // A slider that is off or inactive ignores the wheel.
    if (!NSSlider::isEnabled()) return;
    std::optional<double> v =
        panel::wheelValue(this, event, isVertical() ? frame().size.height : frame().size.width);
    if (!v || !std::isfinite(*v)) return;
    // The value is truncated toward zero and then clamped to 0–32767, so the int32 cast stays in
    // range.
    const double bounded = std::clamp(std::trunc(*v), minValue(), maxValue());
    setIntValue(std::int32_t(bounded));
    panel::sendToTarget(this);
}

void QnMonMixSlider::savePrefsTo(CFMutableDictionaryRef store) {
    // The value is stored as a double taken from floatValue.
    Ref<CFNumberRef> v = numberWithDouble(double(floatValue()));
    panel::storePrefs(store, tag(), panel::kPrefValue, v.get());
}

void QnMonMixSlider::readPrefsFrom(CFDictionaryRef store) {
    if (std::optional<double> v =
            panel::prefNumber(panel::prefsFor(store, tag()), panel::kPrefValue))
        setDoubleValue(std::clamp(*v, minValue(), maxValue()));
    panel::sendToTarget(this);
}

bool QnMonMixSlider::becomeFirstResponder() {
    // The focus-ring flag is set on the cell before the base class changes responder status.
    cell()->setShowsFirstResponder(true);
    return NSSlider::becomeFirstResponder();
}

bool QnMonMixSlider::resignFirstResponder() {
    cell()->setShowsFirstResponder(false);
    return NSSlider::resignFirstResponder();
}

void QnMonMixSlider::setNeedsDisplayInRect(NSRect) {
    // Any partial invalidation is widened to the whole bounds, because drawRect redraws the entire
    // cell every time.
    NSSlider::setNeedsDisplayInRect(bounds());
}

void QnMonMixSlider::drawRect(NSRect) {
    cell()->drawWithFrame(bounds(), this);
}
