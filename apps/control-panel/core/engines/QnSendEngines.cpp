// The delay, chorus and reverb engines.
#include "apps/control-panel/core/engines/QnSendEngines.h"

#include "apps/control-panel/core/dsp/DspConvert.h"
#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

// Registers the three classes and their selectors. Reverb's setType:, resetEffects and the
// per-type get/set are named here too, so they can be reached by selector as well as by the knob
// notices.
HX_CLASS(QnDelayEngine)
HX_METHOD(QnDelayEngine, "preDelayChanged:", preDelayChanged)
HX_METHOD(QnDelayEngine, "fbDelayChanged:", fbDelayChanged)
HX_METHOD(QnDelayEngine, "fbLevelChanged:", fbLevelChanged)
HX_METHOD(QnDelayEngine, "typeChanged:", typeChanged)
HX_CLASS(QnChorusEngine)
HX_METHOD(QnChorusEngine, "rateChanged:", rateChanged)
HX_METHOD(QnChorusEngine, "fbDelayChanged:", fbDelayChanged)
HX_METHOD(QnChorusEngine, "fbLevelChanged:", fbLevelChanged)
HX_METHOD(QnChorusEngine, "depthChanged:", depthChanged)
HX_CLASS(QnReverbEngine)
HX_METHOD(QnReverbEngine, "preDelayChanged:", preDelayChanged)
HX_METHOD(QnReverbEngine, "reverbTimeChanged:", reverbTimeChanged)
HX_METHOD(QnReverbEngine, "typeChanged:", typeChanged)
HX_METHOD(QnReverbEngine, "setType:", setType)
HX_METHOD(QnReverbEngine, "resetEffects", resetEffects)
HX_METHOD(QnReverbEngine, "setPreDelay:andReverbTime:forType:", setPreDelayAndReverbTimeForType)
HX_METHOD(QnReverbEngine, "getPreDelay:andReverbTime:forType:", getPreDelayAndReverbTimeForType)

int32_t reverbTimeCode(float seconds) {
    // Tenths of a second, truncated, less one, saturating. For example, 2.5 s gives 25.0 and then
    // 24; send adds the 1 back and passes 25.
    const float tenths = seconds * 10.0f;
    return saturateToWord(int64_t(truncateToWord(tenths)) - 1);
}

int32_t feedbackLevelCode(float percent) {
    // Scales a percent onto 0..32767 and truncates. For example, 50 gives 16383.5 and stores
    // 16383, while 100 gives 32767.
    return truncateToWord(percent * 32767.0f / 100.0f);
}

// ---- Delay

bool QnDelayEngine::initWithTag(NSInteger tag) {
    // The base setup comes first; on its failure no knob is observed.
    if (!QnEffectEngine::initWithTag(tag)) return false;
    observeKnob("PreDelayKnob", "preDelayChanged:");
    observeKnob("FBDelayKnob", "fbDelayChanged:");
    observeKnob("FBLevelKnob", "fbLevelChanged:");
    // The type comes from the dial's position, not from its text.
    observeKnob("TypeDial", "typeChanged:");
    return true;
}

void QnDelayEngine::start() {
    // All four values go to the controller before the base start runs.
    hx::appkit::performSelector(_delegate, "setDelayForType:preDelay:fbDelay:fbLevel:", _iType,
                                _iPreDelay, _iFBDelay, _iFBLevel);
    QnEffectEngine::start();
}

void QnDelayEngine::stop() {
    // Delay, chorus and reverb all switch off through the same "switchReverbOff" operation.
    stopWith("switchReverbOff");
}

// Stores the value and gives back the payload. The whole set is resent only while on; while off,
// the next start sends it.
void QnDelayEngine::changed(id n, int32_t value, int32_t* field) {
    *field = value;
    releasePayload(n);
    if (_on)
        hx::appkit::performSelector(_delegate, "setDelayForType:preDelay:fbDelay:fbLevel:", _iType,
                                    _iPreDelay, _iFBDelay, _iFBLevel);
}

void QnDelayEngine::preDelayChanged(id n) {
    changed(n, knobInteger(n), &_iPreDelay);
}
void QnDelayEngine::fbDelayChanged(id n) {
    changed(n, knobInteger(n), &_iFBDelay);
}
void QnDelayEngine::fbLevelChanged(id n) {
    // The decimal text is scaled to the level code. For example, "37.5 %" reads 37.5 and stores
    // 12287.
    changed(n, feedbackLevelCode(knobDecimal(n)), &_iFBLevel);
}
void QnDelayEngine::typeChanged(id n) {
    changed(n, knobPosition(n), &_iType);
}

// ---- Chorus

bool QnChorusEngine::initWithTag(NSInteger tag) {
    if (!QnEffectEngine::initWithTag(tag)) return false;
    observeKnob("RateKnob", "rateChanged:");
    observeKnob("FBDelayKnob", "fbDelayChanged:");
    observeKnob("FBLevelKnob", "fbLevelChanged:");
    observeKnob("DepthKnob", "depthChanged:");
    return true;
}

void QnChorusEngine::start() {
    // Note the argument order: rate, depth, feedback delay, feedback level.
    hx::appkit::performSelector(_delegate, "setChorusForRate:depth:fbDelay:fbLevel:", _iRate,
                                _iDepth, _iFBDelay, _iFBLevel);
    QnEffectEngine::start();
}

void QnChorusEngine::stop() {
    // Switches off through the same operation as delay and reverb.
    stopWith("switchReverbOff");
}

// Same pattern as the delay: store, give back the payload, and resend only while on.
void QnChorusEngine::changed(id n, int32_t value, int32_t* field) {
    *field = value;
    releasePayload(n);
    if (_on)
        hx::appkit::performSelector(_delegate, "setChorusForRate:depth:fbDelay:fbLevel:", _iRate,
                                    _iDepth, _iFBDelay, _iFBLevel);
}

void QnChorusEngine::rateChanged(id n) {
    changed(n, knobInteger(n), &_iRate);
}
void QnChorusEngine::fbDelayChanged(id n) {
    changed(n, knobInteger(n), &_iFBDelay);
}
void QnChorusEngine::fbLevelChanged(id n) {
    // Uses the same decimal-to-0..32767 scaling as the delay's feedback level.
    changed(n, feedbackLevelCode(knobDecimal(n)), &_iFBLevel);
}
void QnChorusEngine::depthChanged(id n) {
    // The depth in percent is the knob's text, as the rate and delay are:
    // its position counts steps of the knob's own table.
    changed(n, knobInteger(n), &_iDepth);
}

// ---- Reverb

namespace {

// Builds a new dictionary holding the two values as integer numbers. The returned Ref owns it, and
// the arrays that take it retain their own reference.
Ref<CFMutableDictionaryRef> reverbPair(int32_t preDelay, int32_t reverbTime) {
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d.get(), CFSTR("PreDelay"), numberWithInt(preDelay).get());
    CFDictionarySetValue(d.get(), CFSTR("ReverbTime"), numberWithInt(reverbTime).get());
    return d;
}

// Checks for null before asking the type, so a missing key counts as not a number.
bool isNumber(CFTypeRef v) {
    return v && CFGetTypeID(v) == CFNumberGetTypeID();
}

} // namespace

// _reverbParams is a plain owned reference from CFArrayCreateMutable, so it is released here and
// wherever it is replaced.
QnReverbEngine::~QnReverbEngine() {
    if (_reverbParams) CFRelease(_reverbParams);
}

void QnReverbEngine::setDefaults() {
    // The old table is released before a fresh one is built with one pair per kReverbDefaults
    // entry. Each entry's index is its type.
    if (_reverbParams) CFRelease(_reverbParams);
    _reverbParams = CFArrayCreateMutable(nullptr, kTypes, &kCFTypeArrayCallBacks);
    for (const ReverbDefault& d : kReverbDefaults)
        CFArrayAppendValue(_reverbParams, reverbPair(d.preDelay, d.reverbTime).get());
}

bool QnReverbEngine::initWithTag(NSInteger tag) {
    if (!QnEffectEngine::initWithTag(tag)) return false;
    observeKnob("PreDelayKnob", "preDelayChanged:");
    observeKnob("ReverbTimeKnob", "reverbTimeChanged:");
    observeKnob("TypeDial", "typeChanged:");
    // The defaults must exist before the getter below; without a table, that getter returns
    // without writing the fields.
    setDefaults();
    _iType = kReverbStartType;
    // Loads the start type's pair into the live fields.
    getPreDelayAndReverbTimeForType(&_iPreDelay, &_iReverbTime, _iType);
    return true;
}

void QnReverbEngine::send() {
    // The stored time code is one less than what the controller takes, so 1 is added back with
    // saturation.
    hx::appkit::performSelector(_delegate, "setReverbForType:preDelay:reverbTime:", _iType,
                                _iPreDelay, saturateToWord(int64_t(_iReverbTime) + 1));
}

void QnReverbEngine::start() {
    send();
    QnEffectEngine::start();
}

void QnReverbEngine::stop() {
    stopWith("switchReverbOff");
}

void QnReverbEngine::setPreDelayAndReverbTimeForType(int32_t preDelay, int32_t reverbTime,
                                                     int32_t type) {
    // Ignores a missing table or an out-of-range type. Otherwise it replaces that type's
    // dictionary with a new pair.
    if (!_reverbParams || type < 0 || type >= CFArrayGetCount(_reverbParams)) return;
    CFArraySetValueAtIndex(_reverbParams, type, reverbPair(preDelay, reverbTime).get());
}

void QnReverbEngine::getPreDelayAndReverbTimeForType(int32_t* preDelay, int32_t* reverbTime,
                                                     int32_t type) {
    // Leaves the outputs untouched when the table is missing or the type is out of range. A null
    // output pointer is skipped.
    if (!_reverbParams || type < 0 || type >= CFArrayGetCount(_reverbParams)) return;
    auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(_reverbParams, type));
    if (preDelay) *preDelay = intValue(CFDictionaryGetValue(d, CFSTR("PreDelay")));
    if (reverbTime) *reverbTime = intValue(CFDictionaryGetValue(d, CFSTR("ReverbTime")));
}

void QnReverbEngine::preDelayChanged(id n) {
    _iPreDelay = knobInteger(n);
    // Also writes the value into the current type's entry, so switching away and back to this type
    // restores it.
    setPreDelayAndReverbTimeForType(_iPreDelay, _iReverbTime, _iType);
    releasePayload(n);
    if (_on) send();
}

void QnReverbEngine::reverbTimeChanged(id n) {
    // Converts the decimal seconds text, then records it per type as the pre-delay handler does.
    _iReverbTime = reverbTimeCode(knobDecimal(n));
    setPreDelayAndReverbTimeForType(_iPreDelay, _iReverbTime, _iType);
    releasePayload(n);
    if (_on) send();
}

void QnReverbEngine::typeChanged(id n) {
    auto* notification = objectAs<NSNotification>(n);
    // The sender's presence and the position are both read before the payload is given back. A
    // notice without a sender changes nothing else.
    const bool present = notification && notification->object();
    const int32_t type = knobPosition(n);
    releasePayload(n);
    if (present) setType(type);
}

// The knobs' positions are what they show: pre-delay p shows p ms, time p
// shows (p + 1) / 10 s; each read-out copies its knob's text.
void QnReverbEngine::setType(int32_t type) {
    // Clamps the type into the table's range, then loads that type's stored pair.
    _iType = clampIndex(type, 0, kTypes - 1);
    getPreDelayAndReverbTimeForType(&_iPreDelay, &_iReverbTime, _iType);
    const std::pair<const char*, int32_t> knobs[] = {{"ReverbTimeKnob", _iReverbTime},
                                                     {"PreDelayKnob", _iPreDelay}};
    const char* readOuts[] = {"ReverbTimeValue", "PreDelayValue"};
    for (int i = 0; i < 2; ++i) {
        id knob = paneObject(knobs[i].first);
        // Moves each knob to the stored value, then copies the text the knob now shows into its
        // read-out. A knob that is not a control leaves its read-out alone.
        hx::appkit::performSelector(knob, "setIntValue:", knobs[i].second);
        auto* control = objectAs<NSControl>(knob);
        if (!control) continue;
        Ref<CFStringRef> text = control->stringValue();
        hx::appkit::performSelector(paneObject(readOuts[i]), "setStringValue:", text.get());
    }
    // Only reaches the controller while on; otherwise the new type's values wait for start.
    if (_on) send();
}

void QnReverbEngine::resetEffects() {
    // Without a table there is nothing to restore. Otherwise setType also moves the knobs and
    // resends while on.
    if (!_reverbParams) return;
    setDefaults();
    setType(kReverbStartType);
}

void QnReverbEngine::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFMutableDictionaryRef> d = newPrefs(store);
    // Without a table, "ReverbParams" is left out. "Type" is always stored as an integer.
    if (_reverbParams) CFDictionarySetValue(d.get(), CFSTR("ReverbParams"), _reverbParams);
    CFDictionarySetValue(d.get(), CFSTR("Type"), numberWithInt(_iType).get());
}

bool QnReverbEngine::validParams(CFTypeRef params) {
    // Any fault rejects the whole table. It must be an array of exactly kTypes dictionaries, each
    // holding two numbers within the int32 range; a NaN fails the range test.
    if (!params || CFGetTypeID(params) != CFArrayGetTypeID()) return false;
    auto array = static_cast<CFArrayRef>(params);
    if (CFArrayGetCount(array) != kTypes) return false;
    for (CFIndex i = 0; i < kTypes; ++i) {
        CFTypeRef e = CFArrayGetValueAtIndex(array, i);
        if (!e || CFGetTypeID(e) != CFDictionaryGetTypeID()) return false;
        auto d = static_cast<CFDictionaryRef>(e);
        for (CFStringRef key : {CFSTR("PreDelay"), CFSTR("ReverbTime")}) {
            CFTypeRef v = CFDictionaryGetValue(d, key);
            double x = 0;
            if (!isNumber(v) ||
                !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &x) ||
                !(x >= kWordMin && x <= kWordMax))
                return false;
        }
    }
    return true;
}

void QnReverbEngine::readPrefsFrom(CFDictionaryRef store) {
    CFDictionaryRef prefs = storedPrefs(store);
    // Without a stored dictionary, nothing changes and neither start nor stop runs. This engine
    // reads "EngineState" itself rather than through the base reader.
    if (!prefs) return;
    readEngineState(prefs);
    // A rejected or missing type keeps the current one.
    readPref(prefs, "Type", 0, kTypes - 1, &_iType);
    if (CFTypeRef params = CFDictionaryGetValue(prefs, CFSTR("ReverbParams"))) {
        if (validParams(params)) {
            auto array = static_cast<CFArrayRef>(params);
            // Each stored dictionary is copied into a new array that the engine owns.
            CFMutableArrayRef copy = CFArrayCreateMutable(nullptr, kTypes, &kCFTypeArrayCallBacks);
            for (CFIndex i = 0; i < kTypes; ++i) {
                auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
                Ref<CFMutableDictionaryRef> m(CFDictionaryCreateMutableCopy(nullptr, 0, d));
                CFArrayAppendValue(copy, m.get());
            }
            // The old table is released only after the new one is complete.
            if (_reverbParams) CFRelease(_reverbParams);
            _reverbParams = copy;
        } else {
            // A bad table is logged once and the current table stays.
            rejectPref("ReverbParams");
        }
    }
    // Loads the live fields from the table for the possibly new type.
    getPreDelayAndReverbTimeForType(&_iPreDelay, &_iReverbTime, _iType);
    // Hands the read state to the controller: start sends the current values when on.
    if (_on)
        start();
    else
        stop();
}

} // namespace hx::panel
