// The noise gate engine: four knob texts into four codes.
#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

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
    iThreshold = 44;
    iSuppression = 5;
    iAttack = 50;
    iRelease = 100;
    return true;
}

void QnNoiseGateEngine::start() {
    hx::appkit::performSelector(_delegate,
                                "setNoiseGateForThreshold:attack:release:suppression:", iThreshold,
                                iAttack, iRelease, iSuppression);
    QnEffectEngine::start();
}

void QnNoiseGateEngine::changed(id n, int32_t value, int32_t* field) {
    *field = value;
    releasePayload(n);
    if (_on)
        hx::appkit::performSelector(
            _delegate, "setNoiseGateForThreshold:attack:release:suppression:", iThreshold, iAttack,
            iRelease, iSuppression);
}

void QnNoiseGateEngine::thresholdChanged(id n) {
    // The negation saturates: -(-2^31) gives 2^31 - 1.
    changed(n, saturateToWord(-int64_t(knobInteger(n))), &iThreshold);
}

void QnNoiseGateEngine::suppressionChanged(id n) {
    changed(n, knobInteger(n, ':'), &iSuppression);
}

void QnNoiseGateEngine::attackChanged(id n) {
    changed(n, knobInteger(n), &iAttack);
}

void QnNoiseGateEngine::releaseChanged(id n) {
    changed(n, knobInteger(n), &iRelease);
}

void QnNoiseGateEngine::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFMutableDictionaryRef> d = newPrefs(store);
    CFDictionarySetValue(d.get(), CFSTR("Threshold"), numberWithInt(iThreshold).get());
    CFDictionarySetValue(d.get(), CFSTR("Suppression"), numberWithInt(iSuppression).get());
    CFDictionarySetValue(d.get(), CFSTR("Attack"), numberWithInt(iAttack).get());
    CFDictionarySetValue(d.get(), CFSTR("Release"), numberWithInt(iRelease).get());
}

void QnNoiseGateEngine::readPrefsFrom(CFDictionaryRef store) {
    CFDictionaryRef prefs = storedPrefs(store);
    readPref(prefs, "Threshold", kWordMin, kWordMax, &iThreshold);
    readPref(prefs, "Suppression", kWordMin, kWordMax, &iSuppression);
    readPref(prefs, "Attack", kWordMin, kWordMax, &iAttack);
    readPref(prefs, "Release", kWordMin, kWordMax, &iRelease);
    QnEffectEngine::readPrefsFrom(store);
}

} // namespace hx::panel
