/*
 * Implements the pan slider: a trackless cell whose knob picture switches to a blue variant when
 * the rounded value is zero, drawn at half opacity when disabled. The control is enabled only
 * while both _on and _active are set. Command-click and the wheel set the value and tell the
 * target directly. The value is saved to and read from the preferences under the slider's tag.
 */
#include "apps/control-panel/ui/QnPanSlider.h"

#include "apps/control-panel/resources/PanelPictures.h"

#include <algorithm>
#include <cmath>

using namespace hx::appkit;

HX_CLASS(QnPanSliderCell)
HX_CLASS(QnPanSlider)
HX_METHOD(QnPanSlider, "setOn:", setOn)
HX_METHOD(QnPanSlider, "on", on)
HX_METHOD(QnPanSlider, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnPanSlider, "readPrefsFrom:", readPrefsFrom)

double panRound(double value) {
    // std::round rounds halves away from zero: 0.4 gives 0, 0.5 gives 1, and -0.5 gives -1.
    return std::round(value);
}

QnPanSliderCell::QnPanSliderCell() {
    _usesCustomTrackImage = true;
}

NSImage* QnPanSliderCell::knobImage() {
    // Registration and lookup run once, on the first call. The result, null included, is cached.
    static NSImage* const image = [] {
        hx::panel::registerPanelPictures();
        return NSImage::imageNamed(std::string("LR_position"));
    }();
    return image;
}

NSImage* QnPanSliderCell::pos0KnobImage() {
    static NSImage* const image = [] {
        hx::panel::registerPanelPictures();
        return NSImage::imageNamed(std::string("LR_position_blue"));
    }();
    return image;
}

void QnPanSliderCell::drawKnob(NSRect k) {
    // The blue picture shows for any value that rounds to 0, meaning strictly between -0.5 and
    // 0.5.
    NSImage* pic = panRound(doubleValue()) == 0 ? pos0KnobImage() : knobImage();
    if (!pic) return;
    const NSSize s = pic->size();
    // Example: a handle width of 20 and a picture width of 11 give 4.5, which rounds to 5.
    const CGFloat x = k.origin.x + std::round((k.size.width - s.width) / 2);
    // Measured from the view's origin, not the handle rectangle's.
    const CGFloat y = 1 + std::round((k.size.height - s.height) / 2);
    auto* control = dynamic_cast<NSControl*>(controlView());
    const CGFloat opacity = !control || control->isEnabled() ? 1.0 : 0.5;
    pic->drawInRect(NSMakeRect(x, y, s.width, s.height), NSZeroRect, NSCompositeSourceOver, opacity,
                    true, nullptr);
}

bool QnPanSlider::initWithFrame(NSRect frame) {
    if (!NSSlider::initWithFrame(frame)) return false;
    _active = true;
    _on = true;
    // The cell replaces the default one without taking its settings. The range is -15 to 15, and
    // no initial value is set here.
    Ref<QnPanSliderCell*> c(new QnPanSliderCell());
    setCell(c.get());
    setMinValue(-15);
    setMaxValue(15);
    setContinuous(true);
    return true;
}

void QnPanSlider::applyEnabled() {
    NSSlider::setEnabled(_on && _active);
    setNeedsDisplay(true);
}

void QnPanSlider::setEnabled(bool enabled) {
    _active = enabled;
    applyEnabled();
}

void QnPanSlider::setOn(bool on) {
    _on = on;
    applyEnabled();
}

void QnPanSlider::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFNumberRef> v = numberWithDouble(double(floatValue()));
    panel::storePrefs(store, tag(), panel::kPrefValue, v.get());
}

void QnPanSlider::readPrefsFrom(CFDictionaryRef store) {
    // A null store also skips sendToTarget. A stored value is applied without clamping.
    if (!store) return; // no preferences of this version: the built state stays
    if (std::optional<double> v =
            panel::prefNumber(panel::prefsFor(store, tag()), panel::kPrefValue))
        setDoubleValue(*v);
    panel::sendToTarget(this);
}

void QnPanSlider::mouseDown(NSEvent* event) {
    if (event->modifierFlags() & NSEventModifierFlagCommand) {
        // Zero is the centre of the -15 to 15 range.
        setIntValue(0);
        panel::sendToTarget(this);
        return;
    }
    NSSlider::mouseDown(event);
}

void QnPanSlider::scrollWheel(NSEvent* event) {
    if (!NSSlider::isEnabled()) return;
    // The travel length comes from panel::sliderTravel.
    std::optional<double> value = panel::wheelValue(this, event, panel::sliderTravel(this));
    // Truncated toward zero: small movements pull toward the centre.
    if (!value || !std::isfinite(*value)) return;
    // The clamp only keeps the cast within int32. It does not apply the slider's -15 to 15 range.
    setIntValue(std::int32_t(std::clamp(std::trunc(*value), -2147483648.0, 2147483647.0)));
    panel::sendToTarget(this);
}

void QnPanSlider::drawRect(NSRect) {
    cell()->drawWithFrame(bounds(), this);
}

void QnPanSlider::setNeedsDisplayInRect(NSRect) {
    // Any partial invalidation is widened to the whole bounds, because drawRect redraws the entire
    // cell.
    NSSlider::setNeedsDisplayInRect(bounds());
}

bool QnPanSlider::becomeFirstResponder() {
    cell()->setShowsFirstResponder(true);
    return NSSlider::becomeFirstResponder();
}

bool QnPanSlider::resignFirstResponder() {
    cell()->setShowsFirstResponder(false);
    return NSSlider::resignFirstResponder();
}
