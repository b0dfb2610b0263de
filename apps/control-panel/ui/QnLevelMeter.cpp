/*
 * Turns a stream of linear levels into a segment meter drawn over the meter picture. setValues:
 * loads the decibel thresholds, and setDoubleValue: stores a level and asks for a draw. drawRect:
 * finds the lit count from the level and lets a fall proceed one segment per whole
 * kFallMicroseconds since the last moving draw. It then shades the unlit part. _lastIndex and
 * _lastUptime carry the shown peak and its time between draws, and setDoubleValue: reads them to
 * skip draws that would change nothing.
 */
#include "apps/control-panel/ui/QnLevelMeter.h"

#include "apps/control-panel/resources/PanelPictures.h"

#include "platform/base/DriverServices.h"

#include <cmath>

using namespace hx::appkit;

HX_CLASS(QnLevelMeter)
HX_PANEL_OBJECT_NAME(QnLevelMeter)
HX_METHOD(QnLevelMeter, "setValues:", setValues)
HX_METHOD(QnLevelMeter, "values", values)
HX_METHOD(QnLevelMeter, "getIndexForValue:", getIndexForValue)
HX_METHOD(QnLevelMeter, "setFloatValue:", setFloatValue)
HX_METHOD(QnLevelMeter, "floatValue", floatValue)
HX_METHOD(QnLevelMeter, "curValue", curValue)
HX_METHOD(QnLevelMeter, "setCurValue:", setCurValue)
HX_METHOD(QnLevelMeter, "minValue", minValue)
HX_METHOD(QnLevelMeter, "setMinValue:", setMinValue)
HX_METHOD(QnLevelMeter, "maxValue", maxValue)
HX_METHOD(QnLevelMeter, "setMaxValue:", setMaxValue)
HX_CLASS_METHOD(QnLevelMeter, "GetTimeInMicrosecondsSinceBoot", GetTimeInMicrosecondsSinceBoot)

NSImage* QnLevelMeter::meterImage() {
    // Built once on the first call; the panel pictures are registered before the lookup so the
    // name can resolve.
    static NSImage* const image = [] {
        hx::panel::registerPanelPictures();
        return NSImage::imageNamed(std::string("BARmeter_act"));
    }();
    return image;
}

std::uint64_t QnLevelMeter::GetTimeInMicrosecondsSinceBoot() {
    // Up-time in nanoseconds divided down to microseconds, the unit kFallMicroseconds is counted
    // in.
    return UnsignedWideToUInt64(AbsoluteToNanoseconds(UpTime())) / 1000;
}

bool QnLevelMeter::initWithFrame(NSRect frame) {
    if (!NSImageView::initWithFrame(frame)) return false;
    _active = true;
    NSImage* picture = meterImage();
    setImage(picture);
    // Whoever places the meter sets its frame afterwards.
    setFrame(NSRect{{0, 0}, picture ? picture->size() : NSZeroSize});
    _floatValue = 0;
    _lastUptime = GetTimeInMicrosecondsSinceBoot();
    return true;
}

void QnLevelMeter::setValues(CFArrayRef values) {
    if (!panel::arrayOf(values, CFNumberGetTypeID())) {
        NSLog(panel::kLogBadArgument, "setValues:", stringWithUTF8(objectName()).get());
        return;
    }
    // The copy is what values returns; the thresholds used for drawing are read into _floatValues
    // below, at most kThresholds of them, and entries past the array's count keep their earlier
    // values (zero before any call).
    _values.reset(CFArrayCreateCopy(nullptr, values));
    const CFIndex n = CFArrayGetCount(values);
    for (CFIndex i = 0; i < n && std::size_t(i) < kThresholds; ++i) {
        float f = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(values, i)),
                         kCFNumberFloatType, &f);
        _floatValues[std::size_t(i)] = f;
    }
    if (std::size_t(n) > kThresholds)
        NSLog(panel::kLogTooManyThresholds, stringWithUTF8(objectName()).get(),
              long(std::size_t(n) - kThresholds));
}

std::int32_t QnLevelMeter::getIndexForValue(float decibels) const {
    // The first threshold the level reaches wins; reaching none gives kSegments, which lights
    // nothing.
    for (std::size_t i = 0; i < kThresholds; ++i)
        if (decibels >= _floatValues[i]) return std::int32_t(i);
    return kSegments;
}

std::int32_t QnLevelMeter::litSegments(float level) const {
    // A negative level has no real logarithm: NaN passes no threshold.
    const float decibels = level != 0 ? 20.0f * std::log10(level) : -42.0f;
    return kSegments - getIndexForValue(decibels);
}

void QnLevelMeter::setDoubleValue(double value) {
    const float level = float(value);
    if (level == _floatValue && litSegments(level) == _lastIndex) {
        // The level it shows at rest: a draw would show the same segments
        // and only move the time of the last draw on (a rise draws at once,
        // and the fall counts from here).
        if (window() && !isHiddenOrHasHiddenAncestor())
            _lastUptime = GetTimeInMicrosecondsSinceBoot();
        return;
    }
    _floatValue = level;
    setNeedsDisplay(true);
}

void QnLevelMeter::setEnabled(bool enabled) {
    // Zeroing the level on disable requests a draw and leaves the meter at rest at zero when it is
    // enabled again.
    if (!enabled) setFloatValue(0);
    NSImageView::setEnabled(enabled);
}

bool QnLevelMeter::isOpaque() const {
    // Opaque only while the meter picture itself is set; any other picture lets what is behind it
    // show.
    return image() && image() == meterImage();
}

void QnLevelMeter::drawRect(NSRect dirtyRect) {
    NSImageView::drawRect(dirtyRect);
    const std::int32_t lit = litSegments(_floatValue);
    const std::uint64_t now = GetTimeInMicrosecondsSinceBoot();
    const std::uint64_t elapsed = now - _lastUptime;
    std::int32_t shown;
    bool held = false;
    if (lit >= _lastIndex) {
        shown = lit;
        _lastIndex = lit;
    } else if (elapsed <= kFallMicroseconds) {
        // Held: the time keeps counting from the last draw that moved, so
        // draws closer together than a step still fall.
        shown = _lastIndex;
        held = true;
    } else {
        // Example: 100 shown, the level now lights 40, and 50000 µs have passed since the last
        // moving draw: 3 steps, so 97 shows; steps beyond the gap stop at the level.
        const std::uint64_t steps = elapsed / kFallMicroseconds;
        shown = steps < std::uint64_t(_lastIndex - lit) ? _lastIndex - std::int32_t(steps) : lit;
        _lastIndex = shown;
    }
    // A disabled meter shows nothing lit, though _lastIndex still follows the level.
    if (!isEnabled()) shown = 0;
    const NSRect b = bounds();
    // Example: a height of 254 with 97 shown gives 194 points lit from the origin; the rest above
    // it is shaded.
    const CGFloat litHeight = b.size.height * (double(shown) / 127.0);
    const NSRect dark =
        NSMakeRect(b.origin.x, b.origin.y + litHeight, b.size.width, b.size.height - litHeight);
    static const Ref<NSColor*> shade = NSColor::blackColor()->colorWithAlphaComponent(0.8);
    shade->set();
    NSRectFill(dark);
    // Only draws that rose or fell reset the clock, so a held peak's wait runs from the draw that
    // last changed it.
    if (!held) _lastUptime = now;
}
