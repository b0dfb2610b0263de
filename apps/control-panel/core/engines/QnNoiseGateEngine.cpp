// The noise gate engine: four knob texts into four codes.
#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

// Registers the class and maps the four selector names passed to observeKnob onto their handlers.
HX_CLASS(QnNoiseGateEngine)
HX_METHOD(QnNoiseGateEngine, "thresholdChanged:", thresholdChanged)
HX_METHOD(QnNoiseGateEngine, "suppressionChanged:", suppressionChanged)
HX_METHOD(QnNoiseGateEngine, "attackChanged:", attackChanged)
HX_METHOD(QnNoiseGateEngine, "releaseChanged:", releaseChanged)

bool QnNoiseGateEngine::initWithTag(NSInteger tag) {
    if (!QnEffectEngine::initWithTag(tag)) return false;
    observeKnob("ThresholdKnob", "thresholdChanged:");
    observeKnob("SuppressionKnob", "suppressionChanged:");
    observeKnob("AttackKnob", "attackChanged:");
    observeKnob("ReleaseKnob", "releaseChanged:");
    // Puts back the creation codes the fields start with, so every successful init begins from the
    // same four codes.
    iThreshold = kCreationThreshold;
    iSuppression = kCreationSuppression;
    iAttack = kCreationAttack;
    iRelease = kCreationRelease;
    return true;
}

void QnNoiseGateEngine::start() {
    // The current codes go to the controller before the base start runs.
    hx::appkit::performSelector(_delegate,
                                "setNoiseGateForThreshold:attack:release:suppression:", iThreshold,
                                iAttack, iRelease, iSuppression);
    QnEffectEngine::start();
}

// Stores the code and gives back the payload. All four codes are resent only while on; while off,
// the code waits for the next start.
void QnNoiseGateEngine::changed(id n, int32_t value, int32_t* field) {
    *field = value;
    releasePayload(n);
    if (_on)
        hx::appkit::performSelector(
            _delegate, "setNoiseGateForThreshold:attack:release:suppression:", iThreshold, iAttack,
            iRelease, iSuppression);
}

// The leading integer of the knob text is negated. For example, "-44 dB" reads -44 and stores 44,
// the creation code.
void QnNoiseGateEngine::thresholdChanged(id n) {
    // The negation saturates: -(-2^31) gives 2^31 - 1.
    changed(n, saturateToWord(-int64_t(knobInteger(n))), &iThreshold);
}

void QnNoiseGateEngine::suppressionChanged(id n) {
    // Suppression is cut at ':' rather than a space. For example, "5:1" reads 5.
    changed(n, knobInteger(n, ':'), &iSuppression);
}

void QnNoiseGateEngine::attackChanged(id n) {
    // Attack and release take the leading integer as is. For example, "50 ms" stores 50.
    changed(n, knobInteger(n), &iAttack);
}

void QnNoiseGateEngine::releaseChanged(id n) {
    changed(n, knobInteger(n), &iRelease);
}

void QnNoiseGateEngine::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFMutableDictionaryRef> d = newPrefs(store);
    // Each code is stored as an integer number under its own key, beside the "EngineState" that
    // newPrefs put in.
    CFDictionarySetValue(d.get(), CFSTR("Threshold"), numberWithInt(iThreshold).get());
    CFDictionarySetValue(d.get(), CFSTR("Suppression"), numberWithInt(iSuppression).get());
    CFDictionarySetValue(d.get(), CFSTR("Attack"), numberWithInt(iAttack).get());
    CFDictionarySetValue(d.get(), CFSTR("Release"), numberWithInt(iRelease).get());
}

void QnNoiseGateEngine::readPrefsFrom(CFDictionaryRef store) {
    // A stored code counts only between the codes of the knob's first and
    // last texts, as the handlers read them.
    CFDictionaryRef prefs = storedPrefs(store);
    // Runs each of the knob's table texts through the same steps as its handler: cut, lenient
    // integer, sign and saturation. A knob without texts gives unbounded limits, so any word is
    // accepted.
    auto bounds = [&](const char* knob, char separator, int sign) {
        return knobBounds(knob, [&](const std::string& t) {
            return saturateToWord(sign * int64_t(lenientInt(leadingWord(t, separator))));
        });
    };
    // Uses sign -1 to match thresholdChanged's negation, so the limits are in stored-code terms.
    readCodePref(prefs, "Threshold", bounds("ThresholdKnob", ' ', -1), kCreationThreshold,
                 &iThreshold);
    readCodePref(prefs, "Suppression", bounds("SuppressionKnob", ':', 1), kCreationSuppression,
                 &iSuppression);
    readCodePref(prefs, "Attack", bounds("AttackKnob", ' ', 1), kCreationAttack, &iAttack);
    readCodePref(prefs, "Release", bounds("ReleaseKnob", ' ', 1), kCreationRelease, &iRelease);
    // The base reads the on state after the four codes.
    QnEffectEngine::readPrefsFrom(store);
}

} // namespace hx::panel
