/*
 * Reads and writes the views' preference stores, where each view owns one dictionary under its tag
 * in decimal and any entry of the wrong type reads as absent. prefsFor finds a view's dictionary,
 * prefNumber and prefString read from it, and storePrefs replaces it whole. The file also sends
 * control actions through the application, turns wheel events into slider values and registers a
 * name setter for view classes.
 */
#include "apps/control-panel/ui/PanelSupport.h"

#include "platform/appkit/NSApplication.h"

#include <cmath>

using namespace hx::appkit;

namespace panel {

Ref<CFStringRef> tagKey(NSInteger tag) {
    return stringWithFormat("%ld", long(tag));
}

CFDictionaryRef prefsFor(CFDictionaryRef store, NSInteger tag) {
    // The store itself is type-checked, since it may come from a damaged file.
    if (!store || CFGetTypeID(store) != CFDictionaryGetTypeID()) return nullptr;
    Ref<CFStringRef> key = tagKey(tag);
    CFTypeRef v = CFDictionaryGetValue(store, key.get());
    if (!v || CFGetTypeID(v) != CFDictionaryGetTypeID()) return nullptr;
    return static_cast<CFDictionaryRef>(v);
}

std::optional<double> prefNumber(CFDictionaryRef prefs, const char* key) {
    if (!prefs) return std::nullopt;
    Ref<CFStringRef> k = stringWithUTF8(key);
    CFTypeRef v = CFDictionaryGetValue(prefs, k.get());
    if (!v) return std::nullopt;
    // A boolean reads as 1 or 0, so a value saved as a boolean still reads as a number.
    if (CFGetTypeID(v) == CFBooleanGetTypeID()) return CFBooleanGetValue(CFBooleanRef(v)) ? 1 : 0;
    if (CFGetTypeID(v) != CFNumberGetTypeID()) return std::nullopt;
    double d = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::int32_t> localTagValue(CFTypeRef v) {
    if (!v || CFGetTypeID(v) != CFNumberGetTypeID()) return std::nullopt;
    double d = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d);
    // The negated test also rejects NaN: 7.0 gives 7, while 3.5, -1 and 32 give nullopt.
    if (!(d >= 0 && d <= 31) || d != std::floor(d)) return std::nullopt;
    return std::int32_t(d);
}

CFStringRef prefString(CFDictionaryRef prefs, const char* key) {
    if (!prefs) return nullptr;
    Ref<CFStringRef> k = stringWithUTF8(key);
    CFTypeRef v = CFDictionaryGetValue(prefs, k.get());
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v) : nullptr;
}

void storePrefs(CFMutableDictionaryRef store, NSInteger tag, const char* key, CFTypeRef value) {
    if (!store || !value) return;
    // A fresh one-key dictionary goes under the tag, so any other keys stored earlier for that
    // view are dropped.
    Ref<CFMutableDictionaryRef> mine(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Ref<CFStringRef> k = stringWithUTF8(key);
    CFDictionarySetValue(mine.get(), k.get(), value);
    Ref<CFStringRef> t = tagKey(tag);
    CFDictionarySetValue(store, t.get(), mine.get());
}

void sendToTarget(NSControl* control) {
    sendActionFrom(control, control);
}

void sendActionFrom(NSControl* control, id sender) {
    if (!control || !control->target() || !control->action()) return;
    NSApp->sendAction(control->action(), control->target(), sender);
}

std::optional<double> wheelValue(const NSSlider* slider, NSEvent* event, double travel) {
    // Natural scrolling reverses the direction; an event that cannot tell
    // counts as not reversed.
    const double direction = event->isDirectionInvertedFromDevice() ? -1 : 1;
    const double lo = slider->minValue(), range = slider->maxValue() - lo;
    if (!(range > 0) || !(travel > 0)) return std::nullopt;
    // Example: min 0, max 1, value 0.5 and travel 100 give position 50. A deltaY of 10, not
    // inverted, with deltaX 0 moves it to 60, which returns 0.6. Nothing clamps the result to max.
    double position = (slider->doubleValue() - lo) / range * travel;
    position += direction * event->deltaY() - direction * event->deltaX();
    return lo + position / travel * range;
}

double sliderTravel(const NSSlider* slider) {
    const NSRect f = slider->frame();
    // A square frame counts its width.
    return f.size.height > f.size.width ? f.size.height : f.size.width;
}

bool arrayOf(CFArrayRef array, CFTypeID type) {
    if (!array || CFGetTypeID(array) != CFArrayGetTypeID()) return false;
    for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
        CFTypeRef v = CFArrayGetValueAtIndex(array, i);
        // A null element fails the check as well.
        if (!v || CFGetTypeID(v) != type) return false;
    }
    return true;
}

void registerObjectNameSetter(const char* className) {
    Method m;
    m.arity = 1;
    m.invoke = [](NSObject* self, const Value* args, std::size_t n, Value* result) {
        auto* view = dynamic_cast<NSView*>(self);
        CFStringRef name = nullptr;
        // A receiver that is not a view, a wrong argument count or an argument that does not
        // convert fails the call; a null name sets an empty name.
        if (!view || n != 1 || !detail::convert(args[0], name)) return false;
        view->setObjectName(name ? utf8String(name) : std::string());
        if (result) *result = Value();
        return true;
    };
    registerMethod(className, "setObjectName:", std::move(m));
}

} // namespace panel
