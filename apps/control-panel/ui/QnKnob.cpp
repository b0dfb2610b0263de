/*
 * Implements the knob cells and controls. Each knob builds its variant's cell through the virtual
 * makeKnobCell during initWithFrame. The cell draws one frame picture, picked by where the value
 * lies in the range, and turns vertical drags into whole-unit value changes that it sends as
 * actions. The picture sets are loaded once into function-local statics, and each cell copies
 * their pointers, so every cell of a variant shares the same images. A table of strings given to
 * setValues changes the range to 0..n-1, and the knob then shows its value as the matching entry.
 */
#include "apps/control-panel/ui/QnKnob.h"

#include "apps/control-panel/resources/PanelPictures.h"

#include <algorithm>
#include <cmath>

using namespace hx::appkit;

// Registers the classes with the object model and binds each selector string to the method named
// after it. "isEnabled" reads the knob's _active flag, not the platform control's enabled state.
HX_CLASS(QnKnobCell)
HX_CLASS_METHOD(QnKnobCell, "prefersTrackingUntilMouseUp", prefersTrackingUntilMouseUp)
HX_METHOD(QnKnobCell, "moveToPoint:", moveToPoint)
HX_CLASS(QnKnob)
HX_PANEL_OBJECT_NAME(QnKnob)
HX_METHOD(QnKnob, "setValues:", setValues)
HX_METHOD(QnKnob, "values", values)
HX_METHOD(QnKnob, "setDefaultValue:", setDefaultValue)
HX_METHOD(QnKnob, "setCurValue:", setCurValue)
HX_METHOD(QnKnob, "curValue", curValue)
HX_METHOD(QnKnob, "resetToDefault", resetToDefault)
HX_METHOD(QnKnob, "resetEffects", resetEffects)
HX_METHOD(QnKnob, "isEnabled", isEnabled)
HX_METHOD(QnKnob, "active", active)
HX_METHOD(QnKnob, "setActive:", setActive)
HX_METHOD(QnKnob, "setOn:", setOn)
HX_METHOD(QnKnob, "on", on)
HX_METHOD(QnKnob, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnKnob, "readPrefsFrom:", readPrefsFrom)
HX_METHOD(QnKnob, "initializeWithCell:", initializeWithCell)
HX_CLASS(QnSendKnobCell)
HX_CLASS(QnSendKnob)
HX_CLASS(QnMasterKnob)
HX_CLASS(QnSendGreyKnobCell)
HX_CLASS(QnSendGreyKnob)
HX_CLASS(QnSmallEffectKnobCell)
HX_CLASS(QnSmallEffectKnob)
HX_CLASS(QnBigEffectKnobCell)
HX_CLASS(QnBigEffectKnob)
HX_CLASS(QnTypeDialCell)
HX_CLASS(QnTypeDial)

namespace {

// Looks up 21 frame pictures, numbered 0 to 20, through knobFrameName. registerPanelPictures runs
// before any imageNamed lookup. The disabled picture is looked up only when a name is given, and
// count keeps its default of 21.
QnKnobPictures loadSet(const std::string& prefix, bool leadingZero, const char* disabled) {
    hx::panel::registerPanelPictures();
    QnKnobPictures p;
    for (int i = 0; i < 21; ++i)
        p.frames[std::size_t(i)] =
            NSImage::imageNamed(hx::panel::knobFrameName(prefix, i, leadingZero));
    p.disabled = disabled ? NSImage::imageNamed(std::string(disabled)) : nullptr;
    return p;
}

} // namespace

// ---- QnKnobCell

QnKnobCell::QnKnobCell() {
    // The circular slider type is set on every knob cell, whatever variant later supplies the
    // pictures.
    setSliderType(hx::appkit::NSSliderTypeCircular);
}

// Copies only the image pointers and the frame count. The images stay owned by the shared static
// set.
void QnKnobCell::takePictures(const QnKnobPictures& p) {
    _knobImage = p.frames;
    _knobImageDis = p.disabled;
    _numFrames = p.count;
}

// An index outside 0-20 gives nil, and drawWithFrame then draws nothing.
NSImage* QnKnobCell::frameImage(std::int32_t i) const {
    return i >= 0 && i < 21 ? _knobImage[std::size_t(i)] : nullptr;
}

std::int32_t QnKnobCell::frameForValue() const {
    // Single precision throughout, as the frames were chosen for: 7 of 0
    // to 20 shows frame 7 (the double product falls just below 7).
    const float value = float(doubleValue());
    const float lo = float(minValue()), hi = float(maxValue());
    // An empty or inverted range, or a NaN bound, always shows frame 0.
    if (!(hi > lo)) return 0;
    const float fraction = (value - lo) / (hi - lo);
    // With range 0-100, value 50 and 21 frames, the fraction is 0.5 and the result is 10.0, so
    // frame 10 is shown. A value of 120 gives 24, which is capped at frame 20. A negative or NaN
    // value gives frame 0.
    const float exact = float(_numFrames - 1) * fraction;
    if (!(exact > 0)) return 0;
    return std::min(std::int32_t(exact), _numFrames - 1);
}

// Stores the frame as the track rectangle before drawing. A view that is not a QnKnob counts as
// active. An inactive knob shows the disabled picture when the set has one, and otherwise draws
// its value frame at half opacity.
void QnKnobCell::drawWithFrame(NSRect frame, NSView* view) {
    setTrackRect(frame);
    auto* knob = dynamic_cast<QnKnob*>(view);
    const bool active = !knob || knob->active();
    NSImage* picture = frameImage(frameForValue());
    CGFloat opacity = 1.0;
    if (!active) {
        if (_knobImageDis)
            picture = _knobImageDis;
        else
            opacity = 0.5;
    }
    if (picture)
        picture->drawInRect(frame, NSZeroRect, NSCompositeSourceOver, opacity, true, nullptr);
}

// The starting y is what the first drag step is measured from.
bool QnKnobCell::startTrackingAt(NSPoint point, NSView*) {
    _lastYPos = point.y;
    return true;
}

// Each drag step moves the value, sends the action at once and redraws. Returning true keeps the
// tracking going.
bool QnKnobCell::continueTracking(NSPoint, NSPoint point, NSView* view) {
    moveToPoint(point);
    if (auto* control = dynamic_cast<NSControl*>(view)) {
        panel::sendActionFrom(control, control);
        control->setNeedsDisplay(true);
    }
    return true;
}

// With _lastYPos at 100 and the point at 97.4, the delta rounds from 2.6 to 3. From 10 to 9.5, the
// delta rounds from 0.5 to 0. Because _lastYPos is still updated, that half point is lost.
void QnKnobCell::moveToPoint(NSPoint point) {
    // One point of travel is one unit; what is below half a point is
    // dropped at each step (single precision, ties to even).
    const float delta = std::nearbyint(float(_lastYPos - point.y));
    setDoubleValue(doubleValue() + double(delta));
    _lastYPos = point.y;
}

// When the control view is a QnKnob, the text comes from its table.
std::string QnKnobCell::stringValueUTF8() const {
    if (auto* knob = dynamic_cast<const QnKnob*>(controlView())) return knob->stringValueText();
    return NSSliderCell::stringValueUTF8();
}

// ---- QnKnob

bool QnKnob::initWithFrame(NSRect frame) {
    if (!NSSlider::initWithFrame(frame)) return false;
    // The cell comes from the virtual makeKnobCell, so each variant gets its own pictures.
    Ref<QnKnobCell*> cell = makeKnobCell();
    initializeWithCell(cell.get());
    return true;
}

Ref<QnKnobCell*> QnKnob::makeKnobCell() const {
    return Ref<QnKnobCell*>(new QnKnobCell());
}

// Turns the knob active and on. The range 0-32767 is set after setCell so that it lands on the new
// cell.
void QnKnob::initializeWithCell(NSCell* cell) {
    _active = true;
    _on = true;
    setAllowsTickMarkValuesOnly(false);
    // setCell hands the new cell the current one's picture, range and type.
    setCell(cell);
    setContinuous(true);
    setMinValue(0);
    setMaxValue(32767);
}

void QnKnob::setValues(CFArrayRef values) {
    // Anything other than an array of strings is logged and leaves the table and range unchanged.
    if (!panel::arrayOf(values, CFStringGetTypeID())) {
        NSLog(panel::kLogBadArgument, "setValues:", stringWithUTF8(objectName()).get());
        return;
    }
    _values.reset(CFArrayCreateCopy(nullptr, values));
    const CFIndex n = CFArrayGetCount(values);
    setMinValue(0);
    // Three entries give the range 0-2 with 3 tick marks. An empty array gives a maximum of -1.
    setMaxValue(double(n - 1));
    setNumberOfTickMarks(n);
    setContinuous(true);
}

std::string QnKnob::stringValueText() const {
    const std::int32_t v = intValue();
    if (!_values) return std::to_string(v);
    // With a table of 3 entries and a minimum of 0, value 2 shows entry 2, while value 3 or -1
    // gives the empty text.
    const double index = double(v) - minValue();
    if (!(index >= 0) || index >= double(CFArrayGetCount(_values.get()))) return std::string();
    return utf8String(CFArrayGetValueAtIndex(_values.get(), CFIndex(index)));
}

Ref<CFStringRef> QnKnob::stringValue() const {
    return stringWithUTF8(stringValueText());
}

// Sets both the current and the default value, then tells the target. Drags and the wheel change
// only the slider value, never _curValue.
void QnKnob::setDefaultValue(std::int64_t value) {
    _curValue = value;
    _defaultValue = value;
    setDoubleValue(double(value));
    panel::sendToTarget(this);
}

void QnKnob::setCurValue(std::int64_t value) {
    _curValue = value;
    setDoubleValue(double(value));
    panel::sendToTarget(this);
}

// Goes through setCurValue, so the target is told.
void QnKnob::resetToDefault() {
    setCurValue(_defaultValue);
}

// QnMasterKnob and QnSendGreyKnob override this with nothing, so their values survive an effects
// reset.
void QnKnob::resetEffects() {
    resetToDefault();
}

void QnKnob::setEnabled(bool enabled) {
    // The platform control stays enabled: only the drawing and input
    // follow _active.
    _active = enabled;
    setNeedsDisplay(true);
}

void QnKnob::savePrefsTo(CFMutableDictionaryRef store) {
    // Stores the value as a number under the control's tag.
    Ref<CFNumberRef> v = numberWithDouble(double(floatValue()));
    panel::storePrefs(store, tag(), panel::kPrefValue, v.get());
}

// Sets the value without telling the target. A missing entry changes nothing.
void QnKnob::readPrefsFrom(CFDictionaryRef store) {
    if (std::optional<double> v =
            panel::prefNumber(panel::prefsFor(store, tag()), panel::kPrefValue))
        setDoubleValue(*v);
}

void QnKnob::mouseDown(NSEvent* event) {
    // A knob that is inactive or off ignores clicks completely.
    if (!_active || !_on) return;
    NSSlider::mouseDown(event);
}

void QnKnob::scrollWheel(NSEvent* event) {
    if (!_active || !_on) return;
    // The width is passed to wheelValue. No result means nothing changes. Otherwise the value is
    // clamped to the range before the target is told.
    std::optional<double> value = panel::wheelValue(this, event, frame().size.width);
    if (!value) return;
    setFloatValue(float(std::clamp(*value, minValue(), maxValue())));
    panel::sendToTarget(this);
}

void QnKnob::drawRect(NSRect) {
    // The whole picture always: a partial dirty rectangle must not squeeze
    // the knob into it.
    cell()->drawWithFrame(bounds(), this);
}

void QnKnob::setNeedsDisplayInRect(NSRect) {
    // Every partial invalidation is widened to the whole bounds, matching the way drawRect draws.
    NSSlider::setNeedsDisplayInRect(bounds());
}

// Keeps the cell's focus ring in step with the control's responder state.
bool QnKnob::becomeFirstResponder() {
    cell()->setShowsFirstResponder(true);
    return NSSlider::becomeFirstResponder();
}

bool QnKnob::resignFirstResponder() {
    cell()->setShowsFirstResponder(false);
    return NSSlider::resignFirstResponder();
}

// ---- Variants

QnSendKnobCell::QnSendKnobCell() {
    takePictures(pictures());
}
const QnKnobPictures& QnSendKnobCell::pictures() {
    // No inactive picture: an inactive send knob fades its frame, so its
    // pointer still shows where the send stands.
    static const QnKnobPictures p = loadSet("Level_", true, nullptr);
    return p;
}
bool QnSendKnob::initWithFrame(NSRect frame) {
    if (!QnKnob::initWithFrame(frame)) return false;
    // Send knobs get an alternate increment of 0.5.
    setAltIncrementValue(0.5);
    return true;
}
Ref<QnKnobCell*> QnSendKnob::makeKnobCell() const {
    return Ref<QnKnobCell*>(new QnSendKnobCell());
}

QnSendGreyKnobCell::QnSendGreyKnobCell() {
    takePictures(pictures());
}
const QnKnobPictures& QnSendGreyKnobCell::pictures() {
    static const QnKnobPictures p = loadSet("Level_G_", true, nullptr);
    return p;
}
Ref<QnKnobCell*> QnSendGreyKnob::makeKnobCell() const {
    return Ref<QnKnobCell*>(new QnSendGreyKnobCell());
}

QnSmallEffectKnobCell::QnSmallEffectKnobCell() {
    takePictures(pictures());
}
const QnKnobPictures& QnSmallEffectKnobCell::pictures() {
    // Effect knobs have a dedicated disabled picture, so an inactive knob swaps its picture
    // instead of fading.
    static const QnKnobPictures p = loadSet("Dial-S2_", false, "Dial-S2_Disable");
    return p;
}
Ref<QnKnobCell*> QnSmallEffectKnob::makeKnobCell() const {
    return Ref<QnKnobCell*>(new QnSmallEffectKnobCell());
}

QnBigEffectKnobCell::QnBigEffectKnobCell() {
    takePictures(pictures());
}
const QnKnobPictures& QnBigEffectKnobCell::pictures() {
    static const QnKnobPictures p = loadSet("Dial-L2_", false, "Dial-L2_Disable");
    return p;
}
Ref<QnKnobCell*> QnBigEffectKnob::makeKnobCell() const {
    return Ref<QnKnobCell*>(new QnBigEffectKnobCell());
}

QnTypeDialCell::QnTypeDialCell() {
    takePictures(pictures());
}
const QnKnobPictures& QnTypeDialCell::pictures() {
    // Only five frames are loaded, and count 5 limits frameForValue and the drawing to them. The
    // other array slots stay nil.
    static const QnKnobPictures p = [] {
        hx::panel::registerPanelPictures();
        QnKnobPictures d;
        d.count = 5;
        for (int k = 1; k <= 5; ++k)
            d.frames[std::size_t(k - 1)] =
                NSImage::imageNamed("REVERB_DELAY_TYPE_Dial-" + std::to_string(k));
        return d; // no inactive picture: an inactive dial fades its frame
    }();
    return p;
}
std::int32_t QnTypeDialCell::frameForValue() const {
    // Value 0 gives frame 4 and value 4 gives frame 0. Value 7 gives -3, which is clamped to frame
    // 0.
    const std::int32_t f = (_numFrames - 1) - intValue();
    return std::clamp(f, 0, _numFrames - 1);
}
bool QnTypeDial::initWithFrame(NSRect frame) {
    if (!QnKnob::initWithFrame(frame)) return false;
    // Replaces the base range of 0-32767 with 0-4 and 5 tick marks, one per frame.
    setNumberOfTickMarks(5);
    setMinValue(0);
    setMaxValue(4);
    return true;
}
Ref<QnKnobCell*> QnTypeDial::makeKnobCell() const {
    return Ref<QnKnobCell*>(new QnTypeDialCell());
}
