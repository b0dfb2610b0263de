// The compressor engine: five knobs into five codes.
#include <cmath>

#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

HX_CLASS(QnCompressorEngine)
HX_METHOD(QnCompressorEngine, "thresholdChanged:", thresholdChanged)
HX_METHOD(QnCompressorEngine, "ratioChanged:", ratioChanged)
HX_METHOD(QnCompressorEngine, "attackChanged:", attackChanged)
HX_METHOD(QnCompressorEngine, "releaseChanged:", releaseChanged)
HX_METHOD(QnCompressorEngine, "gainChanged:", gainChanged)

int32_t compressorGainCode(int32_t gainDb) {
    const float g = std::pow(10.0f, float(gainDb) / 20.0f);
    const double scaled = 2147483647.0 * double(g) / 64.0;
    // An infinite factor (a gain beyond the float range) saturates too.
    return saturateToWord(int64_t(truncateToWord(scaled)) + 1);
}

bool QnCompressorEngine::initWithTag(NSInteger tag) {
    if (!QnEffectEngine::initWithTag(tag)) return false;
    observeKnob("ThresholdKnob", "thresholdChanged:");
    observeKnob("RatioKnob", "ratioChanged:");
    observeKnob("AttackKnob", "attackChanged:");
    observeKnob("ReleaseKnob", "releaseChanged:");
    observeKnob("GainKnob", "gainChanged:");
    iThreshold = 12;
    iRatio = 5;
    iAttack = 20;
    iRelease = 420;
    iGain = 53180192;
    return true;
}

void QnCompressorEngine::send() {
    hx::appkit::performSelector(_delegate,
                                "setCompressorForThreshold:ratio:attack:release:gain:", iThreshold,
                                iRatio, iAttack, iRelease, iGain);
}

void QnCompressorEngine::start() {
    send();
    QnEffectEngine::start();
}

void QnCompressorEngine::thresholdChanged(id n) {
    iThreshold = saturateToWord(64 - int64_t(knobPosition(n)));
    releasePayload(n);
    if (_on) send();
}

void QnCompressorEngine::ratioChanged(id n) {
    const int32_t p = clampIndex(knobPosition(n), 0, int32_t(kCompRatioCodes.size()) - 1);
    iRatio = kCompRatioCodes[size_t(p)];
    releasePayload(n);
    if (_on) send();
}

// The time's code at the rate asked now: half the milliseconds up to
// 48 kHz (and when the rate cannot be asked), the milliseconds above.
int32_t QnCompressorEngine::timeCode(double ms) const {
    const int32_t rate = hx::appkit::performSelector(_delegate, "sampleRate").intValue();
    return truncateToWord(rate <= 48000 ? ms / 2 : ms);
}

void QnCompressorEngine::attackChanged(id n) {
    attackMs = knobDouble(n);
    iAttack = timeCode(attackMs);
    releasePayload(n);
    if (_on) send();
}

void QnCompressorEngine::releaseChanged(id n) {
    releaseMs = knobDouble(n);
    iRelease = timeCode(releaseMs);
    releasePayload(n);
    if (_on) send();
}

void QnCompressorEngine::gainChanged(id n) {
    iGain = compressorGainCode(knobInteger(n));
    releasePayload(n);
    if (_on) send();
}

void QnCompressorEngine::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFMutableDictionaryRef> d = newPrefs(store);
    const std::pair<CFStringRef, int32_t> codes[] = {{CFSTR("Threshold"), iThreshold},
                                                     {CFSTR("Ratio"), iRatio},
                                                     {CFSTR("Attack"), iAttack},
                                                     {CFSTR("Release"), iRelease},
                                                     {CFSTR("Gain"), iGain}};
    for (const auto& [key, value] : codes)
        CFDictionarySetValue(d.get(), key, numberWithInt(value).get());
}

void QnCompressorEngine::readPrefsFrom(CFDictionaryRef store) {
    CFDictionaryRef prefs = storedPrefs(store);
    readPref(prefs, "Threshold", kWordMin, kWordMax, &iThreshold);
    readPref(prefs, "Ratio", kWordMin, kWordMax, &iRatio);
    readPref(prefs, "Attack", kWordMin, kWordMax, &iAttack);
    readPref(prefs, "Release", kWordMin, kWordMax, &iRelease);
    readPref(prefs, "Gain", kWordMin, kWordMax, &iGain);
    QnEffectEngine::readPrefsFrom(store);
}

} // namespace hx::panel
