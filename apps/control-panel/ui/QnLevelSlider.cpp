/*
 * Builds the fader from an NSSlider and a custom cell. The cell draws the track and handle from
 * class-wide pictures and asks its fader for the text to show. The fader takes that text from its
 * level table, read from the top down. The fader combines two enable flags, turns Command-click
 * into a reset and moves on the wheel. It sends its action after every change it makes itself,
 * including reads from the view preferences. Every invalidation is widened to the whole bounds
 * because drawRect: always redraws the full cell.
 */
#include "apps/control-panel/ui/QnLevelSlider.h"

#include "apps/control-panel/resources/PanelPictures.h"

#include <algorithm>
#include <cmath>

using namespace hx::appkit;

HX_CLASS(QnLevelSliderCell)
HX_CLASS(QnLevelSlider)
HX_METHOD(QnLevelSlider, "setValues:", setValues)
HX_METHOD(QnLevelSlider, "values", values)
HX_METHOD(QnLevelSlider, "setCurValue:", setCurValue)
HX_METHOD(QnLevelSlider, "curValue", curValue)
HX_METHOD(QnLevelSlider, "setOn:", setOn)
HX_METHOD(QnLevelSlider, "on", on)
HX_METHOD(QnLevelSlider, "setValueField:", setValueField)
HX_METHOD(QnLevelSlider, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnLevelSlider, "readPrefsFrom:", readPrefsFrom)

namespace {

// Each picture getter calls this once and caches the answer; registration runs before every lookup
// so the names can resolve.
NSImage* picture(const char* name) {
    hx::panel::registerPanelPictures();
    return NSImage::imageNamed(std::string(name));
}

} // namespace

// ---- The cell

QnLevelSliderCell::QnLevelSliderCell() {
    setContinuous(true);
    _usesCustomTrackImage = true;
}

// Expands to a static getter that loads its picture on the first call and returns that same
// pointer after; the vertical fill and the low bar use one picture name.
#define HX_FADER_PICTURE(Getter, Name)                                                             \
    NSImage* QnLevelSliderCell::Getter() {                                                         \
        static NSImage* const image = picture(Name);                                               \
        return image;                                                                              \
    }
HX_FADER_PICTURE(trackLeftImage, "TexturedSliderTrackLeft.tiff")
HX_FADER_PICTURE(trackFillImage, "TexturedSliderTrackFill.tiff")
HX_FADER_PICTURE(trackRightImage, "TexturedSliderTrackRight.tiff")
HX_FADER_PICTURE(trackFillVImage, "Feder_mizo_act")
HX_FADER_PICTURE(barLowImage, "Feder_mizo_act")
HX_FADER_PICTURE(knobActImage, "Feder_act.png")
HX_FADER_PICTURE(knobGrayImage, "Feder-G.png")
#undef HX_FADER_PICTURE

bool QnLevelSliderCell::controlEnabled() const {
    // The control view's enabled state, which the fader sets from its on and active flags, decides
    // the look; a cell with no control view falls back to its own.
    auto* control = dynamic_cast<NSControl*>(controlView());
    return control ? control->isEnabled() : isEnabled();
}

std::string QnLevelSliderCell::stringValueUTF8() const {
    // When the cell sits in a fader, the text comes from the fader's level table.
    if (auto* fader = dynamic_cast<const QnLevelSlider*>(controlView()))
        return fader->stringValueText();
    return NSSliderCell::stringValueUTF8();
}

void QnLevelSliderCell::drawBarInside(NSRect r, bool flipped) {
    const CGFloat opacity = controlEnabled() ? 1.0 : 0.5;
    // Wider than tall: a horizontal three-part track centred vertically at the fill picture's
    // height, with no value fill.
    if (r.size.width >= r.size.height) {
        NSImage* fill = trackFillImage();
        const CGFloat h = fill ? fill->size().height : 0;
        r.origin.y += std::round((r.size.height - h) / 2);
        r.size.height = h;
        NSDrawThreePartImage(r, trackLeftImage(), fill, trackRightImage(), false,
                             NSCompositeSourceOver, opacity, flipped);
        return;
    }
    NSImage* fillV = trackFillVImage();
    const CGFloat w = fillV ? fillV->size().width : 0;
    r.origin.x += std::round((r.size.width - w) / 2);
    r.size.width = w;
    // Vertical: a fill sized from the value. Example: range 0 to 10, value 5 and height 110 give
    // usable 100 and fraction 0.5, so the fill starts 50 points into the rect, is 50 tall and ends
    // 10 short of its far edge.
    const double span = maxValue() - minValue();
    if (!(span > 0)) return; // no travel: no fill
    const double fraction = std::clamp((doubleValue() - minValue()) / span, 0.0, 1.0);
    const CGFloat usable = r.size.height - 10;
    const NSRect fillRect = NSMakeRect(r.origin.x, r.origin.y + usable * (1 - fraction),
                                       r.size.width, usable * fraction);
    if (NSImage* bar = barLowImage(); bar && !NSIsEmptyRect(fillRect))
        bar->drawInRect(fillRect, NSZeroRect, NSCompositeSourceOver, opacity, true, nullptr);
}

void QnLevelSliderCell::drawKnob(NSRect k) {
    NSImage* act = knobActImage();
    // The grey handle is drawn at the active picture's size, bottom-aligned to the knob rect and
    // one point past it; with no active picture nothing is drawn.
    NSImage* handle = controlEnabled() ? act : knobGrayImage();
    if (!act || !handle) return;
    const NSSize s = act->size();
    handle->drawInRect(
        NSMakeRect(k.origin.x, k.origin.y + k.size.height - s.height + 1, s.width, s.height),
        NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
}

// ---- The fader

bool QnLevelSlider::initWithFrame(NSRect frame) {
    if (!NSSlider::initWithFrame(frame)) return false;
    _active = true;
    _on = true;
    // The new cell replaces the default one before the range is set, so the range lands on it.
    Ref<QnLevelSliderCell*> c(new QnLevelSliderCell());
    setCell(c.get()); // takes the old cell's picture, range and type
    setContinuous(true);
    setMinValue(0);
    setMaxValue(1);
    return true;
}

void QnLevelSlider::setValues(CFArrayRef values) {
    if (!panel::arrayOf(values, CFStringGetTypeID())) {
        NSLog(panel::kLogBadArgument, "setValues:", stringWithUTF8(objectName()).get());
        return;
    }
    _values.reset(CFArrayCreateCopy(nullptr, values));
    // The range becomes one step per table entry: five texts give 0 to 4.
    setMinValue(0);
    setMaxValue(double(CFArrayGetCount(values) - 1));
}

std::string QnLevelSlider::stringValueText() const {
    const std::int32_t v = intValue();
    // With no table the position itself is the text.
    if (!_values) return std::to_string(v);
    const CFIndex n = CFArrayGetCount(_values.get());
    // Entry 0 sits at the top: with five texts, position 4 reads entry 0 and position 0 reads
    // entry 4.
    const std::int64_t index = std::int64_t(n) - 1 - v;
    // Nothing is read outside the table.
    if (index < 0 || index >= n) return std::string();
    return utf8String(CFArrayGetValueAtIndex(_values.get(), CFIndex(index)));
}

Ref<CFStringRef> QnLevelSlider::stringValue() const {
    return stringWithUTF8(stringValueText());
}

void QnLevelSlider::setCurValue(std::int64_t value) {
    // The value also becomes the default; the position is clamped into int32 range and the target
    // is told.
    _curValue = value;
    _defaultValue = value;
    setIntValue(std::int32_t(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX)));
    panel::sendToTarget(this);
}

void QnLevelSlider::applyEnabled() {
    // Enabled only while both the on flag and the active flag are set, so setOn: and setEnabled:
    // never undo each other.
    NSSlider::setEnabled(_on && _active);
    setNeedsDisplay(true);
}

void QnLevelSlider::setEnabled(bool enabled) {
    _active = enabled;
    applyEnabled();
}

void QnLevelSlider::setOn(bool on) {
    _on = on;
    applyEnabled();
}

void QnLevelSlider::setValueField(NSTextField* field) {
    _valueField = field;
    // Neither the fader nor its cell holds the field; whoever owns it must keep it alive.
    if (auto* c = dynamic_cast<QnLevelSliderCell*>(cell())) c->setValueField(field);
}

void QnLevelSlider::savePrefsTo(CFMutableDictionaryRef store) {
    // Stored under the fader's tag in the view preferences.
    Ref<CFNumberRef> v = numberWithDouble(double(floatValue()));
    panel::storePrefs(store, tag(), panel::kPrefValue, v.get());
}

void QnLevelSlider::readPrefsFrom(CFDictionaryRef store) {
    if (!store) return; // no preferences of this version: the built state stays
    // No entry for this tag resets the fader, and an entry without a value leaves the position as
    // it is; either way the target is told.
    CFDictionaryRef mine = panel::prefsFor(store, tag());
    if (!mine)
        setDoubleValue(kResetPosition);
    else if (std::optional<double> v = panel::prefNumber(mine, panel::kPrefValue))
        setDoubleValue(*v);
    panel::sendToTarget(this);
}

void QnLevelSlider::mouseDown(NSEvent* event) {
    // Command-click resets and reports without starting the cell's tracking.
    if (event->modifierFlags() & NSEventModifierFlagCommand) {
        setDoubleValue(kResetPosition);
        panel::sendToTarget(this);
        return;
    }
    NSSlider::mouseDown(event);
}

void QnLevelSlider::scrollWheel(NSEvent* event) {
    // A disabled fader ignores the wheel.
    if (!NSSlider::isEnabled()) return;
    std::optional<double> value = panel::wheelValue(this, event, panel::sliderTravel(this));
    if (!value) return;
    // Not rounded; the slider keeps the lower bound.
    setFloatValue(float(std::min(*value, maxValue())));
    panel::sendToTarget(this);
}

void QnLevelSlider::drawRect(NSRect) {
    // The whole bounds are drawn every time, whatever the dirty rect, and the rect is kept for
    // sliderCellRect.
    mSliderCellRect = bounds();
    cell()->drawWithFrame(mSliderCellRect, this);
}

void QnLevelSlider::setNeedsDisplayInRect(NSRect) {
    // Widened to the whole bounds to match drawRect:, which repaints everything.
    NSSlider::setNeedsDisplayInRect(bounds());
}

bool QnLevelSlider::becomeFirstResponder() {
    // The cell draws the focus look while the fader is first responder.
    cell()->setShowsFirstResponder(true);
    return NSSlider::becomeFirstResponder();
}

bool QnLevelSlider::resignFirstResponder() {
    cell()->setShowsFirstResponder(false);
    return NSSlider::resignFirstResponder();
}
