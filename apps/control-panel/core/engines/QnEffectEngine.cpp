// The effect engine base, the knob notification readers and the checked
// preference readers.
#include "apps/control-panel/core/engines/QnEffectEngine.h"

#include <cmath>
#include <limits>
#include <string>

#include "apps/control-panel/core/dsp/DspConvert.h"
#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSView.h"

namespace hx::panel {

using namespace hx::appkit;

// Each selector string is the name under which notifications and performSelector calls reach the
// method. The names handed to addObserver and observeKnob must match one of these.
HX_CLASS(QnEffectEngine)
HX_METHOD(QnEffectEngine, "initWithTag:", initWithTag)
HX_METHOD(QnEffectEngine, "initialize", initialize)
HX_METHOD(QnEffectEngine, "start", start)
HX_METHOD(QnEffectEngine, "stop", stop)
HX_METHOD(QnEffectEngine, "setOff", setOff)
HX_METHOD(QnEffectEngine, "onOffChanged:", onOffChanged)
HX_METHOD(QnEffectEngine, "stateChanged:", stateChanged)
HX_METHOD(QnEffectEngine, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnEffectEngine, "readPrefsFrom:", readPrefsFrom)
HX_METHOD(QnEffectEngine, "tag", tag)
HX_METHOD(QnEffectEngine, "setTag:", setTag)
HX_METHOD(QnEffectEngine, "delegate", delegate)
HX_METHOD(QnEffectEngine, "setDelegate:", setDelegate)
HX_METHOD(QnEffectEngine, "effectPane", effectPane)
HX_METHOD(QnEffectEngine, "setEffectPane:", setEffectPane)
HX_METHOD(QnEffectEngine, "on", on)
HX_METHOD(QnEffectEngine, "setOn:", setOn)
HX_METHOD(QnEffectEngine, "enabled", enabled)
HX_METHOD(QnEffectEngine, "setEnabled:", setEnabled)
HX_METHOD(QnEffectEngine, "effectEnum", effectEnum)
HX_METHOD(QnEffectEngine, "setEffectEnum:", setEffectEnum)

namespace {

// Null for anything that is not a notification or carries no userInfo; every caller treats null as
// "no information".
CFDictionaryRef userInfoOf(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    return n ? n->userInfo() : nullptr;
}

// The null test comes first because CFGetTypeID needs an object.
bool isText(id v) {
    return v && CFGetTypeID(v) == CFStringGetTypeID();
}

// The pane's text answer to a selector (nil when it has none).
std::string paneText(id pane, SEL sel) {
    // A pane that lacks the selector gives an empty string without being sent the message.
    if (!pane || !respondsToSelector(pane, sel)) return std::string();
    return utf8String(hx::appkit::performSelector(pane, sel).object());
}

} // namespace

// ---- Creation, on and off

bool QnEffectEngine::initWithTag(NSInteger tag) {
    _tag = tag;
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    // The suffix is tag / 32, so tags 64-95 all listen to "onOffSwitch_2" and share one switch.
    Ref<CFStringRef> name = stringWithFormat("%@_%d", CFSTR("onOffSwitch"), int(tag / 32));
    centre.addObserver(this, "onOffChanged:", name.get(), nullptr);
    // No object filter: every poster of EffectChanged reaches this engine.
    centre.addObserver(this, "stateChanged:", CFSTR("EffectChanged"), nullptr);
    return true;
}

void QnEffectEngine::observeKnob(const char* knob, SEL selector) {
    // For example, "RatioKnob" with tag 70 becomes "RatioKnob_2".
    Ref<CFStringRef> name =
        stringWithFormat("%@_%d", stringWithCString(knob).get(), int(_tag / 32));
    NSNotificationCenter::defaultCenter().addObserver(this, selector, name.get(), nullptr);
}

void QnEffectEngine::initialize() {
    // stop acts only while _on, so initialising an engine that is off tells the delegate nothing.
    stop();
}

void QnEffectEngine::start() {
    // The base only raises the flag. An engine that sends its codes (the compressor) sends them
    // first and then calls this.
    _on = true;
}

void QnEffectEngine::stop() {
    stopWith("switchEffectOff");
}

void QnEffectEngine::stopWith(SEL switchOff) {
    // The guard means the delegate is told once per on period; _on is cleared only after the call.
    if (!_on) return;
    hx::appkit::performSelector(_delegate, switchOff);
    _on = false;
}

void QnEffectEngine::setOff() {
    // Clears the flag without telling the delegate, for when another effect has already taken the
    // slot.
    _on = false;
}

void QnEffectEngine::onOffChanged(id notification) {
    CFDictionaryRef info = userInfoOf(notification);
    // Missing userInfo or Value reads as off. On calls start even when already on, which resends;
    // off while off does nothing.
    const bool value = info && boolValue(CFDictionaryGetValue(info, CFSTR("Value")));
    if (value)
        start();
    else if (_on)
        stop();
}

void QnEffectEngine::stateChanged(id notification) {
    CFDictionaryRef info = userInfoOf(notification);
    // A notification without userInfo turns the engine off silently.
    if (!info) {
        setOff();
        return;
    }
    const std::string group = utf8String(CFDictionaryGetValue(info, CFSTR("GroupName")));
    // Only notifications for this pane's own group matter.
    if (group != paneText(_effectPane, "groupName")) return;
    std::string mine = paneText(_effectPane, "objectName");
    if (mine.empty())
        if (auto* view = objectAs<NSView>(_effectPane)) mine = view->objectName();
    // A notification naming this engine's own effect never turns it off.
    if (utf8String(CFDictionaryGetValue(info, CFSTR("EffectName"))) == mine) return;
    // Only another effect of the group switching on (Value true) switches this one off.
    if (!boolValue(CFDictionaryGetValue(info, CFSTR("Value")))) return;
    if (_on) setOff();
}

id QnEffectEngine::paneObject(const char* name) const {
    if (!_effectPane) return nullptr;
    return hx::appkit::performSelector(_effectPane,
                                       "objectWithName:", stringWithCString(name).get())
        .object();
}

// ---- Preferences

CFDictionaryRef QnEffectEngine::storedPrefs(CFDictionaryRef store) const {
    // Prefs are keyed by the tag as decimal text; a value that is not a dictionary counts as none
    // stored.
    if (!store) return nullptr;
    Ref<CFStringRef> key = stringWithFormat("%lu", static_cast<unsigned long>(_tag));
    CFTypeRef v = CFDictionaryGetValue(store, key.get());
    if (!v || CFGetTypeID(v) != CFDictionaryGetTypeID()) return nullptr;
    return static_cast<CFDictionaryRef>(v);
}

// Builds a fresh dictionary holding EngineState 1 or 0 and puts it under the tag, replacing
// anything stored there. Subclasses then add their codes to the returned dictionary.
Ref<CFMutableDictionaryRef> QnEffectEngine::newPrefs(CFMutableDictionaryRef store) const {
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d.get(), CFSTR("EngineState"), numberWithInt(_on ? 1 : 0).get());
    if (store) {
        Ref<CFStringRef> key = stringWithFormat("%d", int(_tag));
        CFDictionarySetValue(store, key.get(), d.get());
    }
    return d;
}

void QnEffectEngine::savePrefsTo(CFMutableDictionaryRef store) {
    // The base engine stores only EngineState.
    newPrefs(store);
}

void QnEffectEngine::readPrefsFrom(CFDictionaryRef store) {
    CFDictionaryRef prefs = storedPrefs(store);
    // With nothing stored, both _on and the running state are left as they are.
    if (!prefs) return;
    readEngineState(prefs);
    // Re-runs start or stop from the restored flag. Since the compressor reads its codes before
    // calling this, its start sends the restored codes.
    if (_on)
        start();
    else
        stop();
}

void QnEffectEngine::readEngineState(CFDictionaryRef prefs) {
    CFTypeRef state = CFDictionaryGetValue(prefs, CFSTR("EngineState"));
    if (!state) return;
    const CFTypeID t = CFGetTypeID(state);
    // Booleans and numbers are accepted; any other type is logged, and _on keeps its value.
    if (t == CFBooleanGetTypeID() || t == CFNumberGetTypeID())
        _on = boolValue(state);
    else
        rejectPref("EngineState");
}

void QnEffectEngine::rejectPref(const char* key) const {
    NSLog("Effect engine %ld: the stored \"%s\" is not taken", long(_tag), key);
}

bool QnEffectEngine::readPref(CFDictionaryRef prefs, const char* key, int32_t lo, int32_t hi,
                              int32_t* out) const {
    CFTypeRef v = prefs ? CFDictionaryGetValue(prefs, stringWithCString(key).get()) : nullptr;
    // An absent key is not logged; only a present value that fails the checks is.
    if (!v) return false;
    double d = 0;
    if (CFGetTypeID(v) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d) ||
        !std::isfinite(d) || std::trunc(d) < lo || std::trunc(d) > hi) {
        rejectPref(key);
        return false;
    }
    *out = truncateToWord(d);
    return true;
}

bool QnEffectEngine::readCodePref(CFDictionaryRef prefs, const char* key, CodeBounds bounds,
                                  int32_t creation, int32_t* out) const {
    int32_t v = 0;
    if (!readPref(prefs, key, kWordMin, kWordMax, &v)) return false;
    // The creation value is always taken, even outside the knob's bounds, and unbounded codes
    // accept any word. For example, with bounds 40-64, a stored 30 is refused unless 30 is the
    // creation value.
    if (v != creation && bounds.bounded && (v < bounds.lo || v > bounds.hi)) {
        rejectPref(key);
        return false;
    }
    *out = v;
    return true;
}

std::vector<std::string> QnEffectEngine::knobTexts(const char* knob) const {
    std::vector<std::string> texts;
    id k = paneObject(knob);
    if (!k) return texts;
    id values = hx::appkit::performSelector(k, "values").object();
    // No knob or no array gives an empty list.
    if (!values || CFGetTypeID(values) != CFArrayGetTypeID()) return texts;
    auto a = static_cast<CFArrayRef>(values);
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
        CFTypeRef t = CFArrayGetValueAtIndex(a, i);
        // Non-text entries are skipped, so later texts move down one index per skipped entry.
        if (isText(t)) texts.push_back(utf8String(t));
    }
    return texts;
}

// ---- Knob notifications

std::string leadingWord(std::string text, char separator) {
    const size_t at = text.find(separator);
    // Without the separator the whole text is kept. For example, "12 ms" with ' ' gives "12".
    if (at != std::string::npos) text.resize(at);
    return text;
}

std::string knobWord(id notification, char separator) {
    CFDictionaryRef info = userInfoOf(notification);
    CFTypeRef value = info ? CFDictionaryGetValue(info, CFSTR("Value")) : nullptr;
    // A missing or non-text Value gives an empty word, which the lenient readers then parse.
    if (!isText(value)) return std::string();
    return leadingWord(utf8String(value), separator);
}

int32_t knobInteger(id notification, char separator) {
    return lenientInt(knobWord(notification, separator));
}

double knobDouble(id notification, char separator) {
    return lenientDouble(knobWord(notification, separator));
}

float knobDecimal(id notification, char separator) {
    // The framework's floatValue: the decimal reading in single precision.
    // A text beyond the float range gives the largest float of its sign, not
    // an undefined conversion.
    const double d = knobDouble(notification, separator);
    // Clamped before the conversion, so 1e300 gives FLT_MAX.
    constexpr double kMax = std::numeric_limits<float>::max();
    return d > kMax ? float(kMax) : d < -kMax ? float(-kMax) : float(d);
}

int32_t knobPosition(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    // 0 when there is no notification or no sending object.
    if (!n || !n->object()) return 0;
    if (auto* control = objectAs<NSControl>(n->object())) return control->intValue();
    // Objects that are not NSControl are asked for intValue by message.
    return hx::appkit::performSelector(n->object(), "intValue").intValue();
}

void releasePayload(id notification) {
    // Releases the notification's userInfo once. The knob handlers call this after reading both
    // the value and the position, so nothing may read that dictionary afterwards.
    if (CFDictionaryRef info = userInfoOf(notification)) CFRelease(info);
}

} // namespace hx::panel
