// The equalizer engine: seven knobs into the shared EQ state.
#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

// Registers the class and binds each selector name to its method. The names here must match the
// selectors that initWithTag passes to observeKnob.
HX_CLASS(QnEqualizerEngine)
HX_METHOD(QnEqualizerEngine, "lowGainChanged:", lowGainChanged)
HX_METHOD(QnEqualizerEngine, "lowFreqChanged:", lowFreqChanged)
HX_METHOD(QnEqualizerEngine, "midGainChanged:", midGainChanged)
HX_METHOD(QnEqualizerEngine, "midFreqChanged:", midFreqChanged)
HX_METHOD(QnEqualizerEngine, "midQChanged:", midQChanged)
HX_METHOD(QnEqualizerEngine, "highGainChanged:", highGainChanged)
HX_METHOD(QnEqualizerEngine, "highFreqChanged:", highFreqChanged)

namespace {

// The last index of the shared frequency table. It bounds the low and mid frequency positions, and
// is the top of the range the stored high frequency may take.
constexpr int32_t kFreqIndexMax = kFreqTableSize - 1;
// The high band's stored value is its knob position plus kEqHighFreqOffset. So the greatest
// allowed position is the one whose sum lands on the table's last index.
constexpr int32_t kHighFreqPositionMax = kFreqTableSize - 1 - kEqHighFreqOffset;

// Posts "UpdateEqualizerGraph" with the given object as sender. The knob handlers pass the engine;
// readPrefsFrom passes the controller.
void postGraphNotice(id object) {
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("UpdateEqualizerGraph"),
                                                               object);
}

} // namespace

bool QnEqualizerEngine::initWithTag(NSInteger tag) {
    // The base setup comes first, and its failure fails the whole init before any knob is
    // observed.
    if (!QnEffectEngine::initWithTag(tag)) return false;
    observeKnob("LowGainKnob", "lowGainChanged:");
    observeKnob("LowFreqKnob", "lowFreqChanged:");
    observeKnob("MidGainKnob", "midGainChanged:");
    observeKnob("MidFreqKnob", "midFreqChanged:");
    observeKnob("MidFreqQKnob", "midQChanged:");
    observeKnob("HiGainKnob", "highGainChanged:");
    observeKnob("HiFreqKnob", "highFreqChanged:");
    return true;
}

void QnEqualizerEngine::start() {
    QnEffectEngine::start();
    // Copies whatever on state the base start leaves into the shared flag. setEqualizer is then
    // sent whether on or off.
    gEqOn = _on ? 1 : 0;
    hx::appkit::performSelector(_delegate, "setEqualizer");
}

void QnEqualizerEngine::stop() {
    // Mirrors the on state the base stop leaves, rather than forcing off.
    QnEffectEngine::stop();
    gEqOn = _on ? 1 : 0;
}

void QnEqualizerEngine::setOff() {
    QnEffectEngine::setOff();
    // Forces the shared flag to 0 after the base setOff, whatever _on holds.
    gEqOn = 0;
}

// A position from a damaged description is clamped into the table it
// indexes before it is stored.
void QnEqualizerEngine::changed(id n, int32_t* value, int32_t position) {
    *value = position;
    // The payload is given back after the value is stored. While off, the new value stays in the
    // shared state and the graph is still told; the next start delivers it through setEqualizer.
    releasePayload(n);
    postGraphNotice(this);
    if (_on) hx::appkit::performSelector(_delegate, "setEqualizer");
}

void QnEqualizerEngine::lowGainChanged(id n) {
    changed(n, &gEqLGain, clampIndex(knobPosition(n), 0, kGainIndexMax));
}
void QnEqualizerEngine::lowFreqChanged(id n) {
    changed(n, &gEqLFreq, clampIndex(knobPosition(n), 0, kFreqIndexMax));
}
void QnEqualizerEngine::midGainChanged(id n) {
    changed(n, &gEqMGain, clampIndex(knobPosition(n), 0, kGainIndexMax));
}
void QnEqualizerEngine::midFreqChanged(id n) {
    changed(n, &gEqMFreq, clampIndex(knobPosition(n), 0, kFreqIndexMax));
}
void QnEqualizerEngine::midQChanged(id n) {
    changed(n, &gEqMQ, clampIndex(knobPosition(n), 0, kQTableSize - 1));
}
void QnEqualizerEngine::highGainChanged(id n) {
    changed(n, &gEqHGain, clampIndex(knobPosition(n), 0, kGainIndexMax));
}
void QnEqualizerEngine::highFreqChanged(id n) {
    changed(n, &gEqHFreq, clampIndex(knobPosition(n), 0, kHighFreqPositionMax) + kEqHighFreqOffset);
}

void QnEqualizerEngine::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFMutableDictionaryRef> d = newPrefs(store);
    const std::pair<CFStringRef, int32_t> values[] = {
        {CFSTR("EqOn"), gEqOn},       {CFSTR("EqLGain"), gEqLGain}, {CFSTR("EqMGain"), gEqMGain},
        {CFSTR("EqHGain"), gEqHGain}, {CFSTR("EqLFreq"), gEqLFreq}, {CFSTR("EqMFreq"), gEqMFreq},
        {CFSTR("EqHFreq"), gEqHFreq}, {CFSTR("EqMQ"), gEqMQ}};
    for (const auto& [key, value] : values) {
        // Every value, "EqOn" included, is stored as a single-precision number. readPref takes
        // back only finite values whose truncation lies in range.
        const float f = float(value);
        Ref<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberFloat32Type, &f));
        CFDictionarySetValue(d.get(), key, number.get());
    }
}

void QnEqualizerEngine::readPrefsFrom(CFDictionaryRef store) {
    CFDictionaryRef prefs = storedPrefs(store);
    // Each key is checked on its own; a rejected or missing key leaves its shared value as it was.
    readPref(prefs, "EqLGain", 0, kGainIndexMax, &gEqLGain);
    readPref(prefs, "EqMGain", 0, kGainIndexMax, &gEqMGain);
    readPref(prefs, "EqHGain", 0, kGainIndexMax, &gEqHGain);
    readPref(prefs, "EqLFreq", 0, kFreqIndexMax, &gEqLFreq);
    readPref(prefs, "EqMFreq", 0, kFreqIndexMax, &gEqMFreq);
    readPref(prefs, "EqHFreq", kEqHighFreqOffset, kFreqIndexMax, &gEqHFreq);
    readPref(prefs, "EqMQ", 0, kQTableSize - 1, &gEqMQ);
    // "EqOn" is looked up and not used: the on state is "EngineState"'s.
    if (prefs) (void)CFDictionaryGetValue(prefs, CFSTR("EqOn"));
    // The base reads "EngineState" after the positions. The graph notice goes out last, with the
    // controller as sender.
    QnEffectEngine::readPrefsFrom(store);
    postGraphNotice(_delegate);
}

} // namespace hx::panel
