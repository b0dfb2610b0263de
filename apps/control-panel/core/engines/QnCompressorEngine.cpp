// The compressor engine: five knobs into five codes.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "platform/appkit/NSControl.h"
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
    iThreshold = kCreationThreshold;
    iRatio = 5;
    iAttack = kCreationAttack;
    iRelease = kCreationRelease;
    iGain = kCreationGain;
    return true;
}

void QnCompressorEngine::send() {
    remakeProvisionalTimes();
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
// 48 kHz (and when the rate cannot be asked), the milliseconds above. A
// code made while the rate is not known yet (0, or -1: no device) is
// provisional: the knobs report their defaults at load, before any device.
int32_t QnCompressorEngine::timeCode(double ms, bool* provisional) const {
    const int32_t rate = hx::appkit::performSelector(_delegate, "sampleRate").intValue();
    *provisional = rate <= 0;
    return truncateToWord(rate <= 48000 ? ms / 2 : ms);
}

// The milliseconds a time knob shows now: its position into its texts, as
// its text reads. A knob restored from the preferences takes its position
// without telling the engine, so the kept milliseconds may be the default's;
// they serve only when the pane has no such knob.
double QnCompressorEngine::shownMs(const char* knob, double kept) const {
    auto* k = objectAs<NSControl>(paneObject(knob));
    if (!k) return kept;
    const std::vector<std::string> texts = knobTexts(knob);
    auto* slider = objectAs<NSSlider>(static_cast<id>(k));
    const double index = double(k->intValue()) - (slider ? slider->minValue() : 0.0);
    if (!(index >= 0) || index >= double(texts.size())) return kept;
    return lenientDouble(leadingWord(texts[size_t(index)], ' '));
}

void QnCompressorEngine::remakeProvisionalTimes() {
    if (!mAttackProvisional && !mReleaseProvisional) return;
    const int32_t rate = hx::appkit::performSelector(_delegate, "sampleRate").intValue();
    if (rate <= 0) return;
    if (mAttackProvisional) {
        attackMs = shownMs("AttackKnob", attackMs);
        iAttack = timeCode(attackMs, &mAttackProvisional);
    }
    if (mReleaseProvisional) {
        releaseMs = shownMs("ReleaseKnob", releaseMs);
        iRelease = timeCode(releaseMs, &mReleaseProvisional);
    }
}

void QnCompressorEngine::attackChanged(id n) {
    attackMs = knobDouble(n);
    iAttack = timeCode(attackMs, &mAttackProvisional);
    releasePayload(n);
    if (_on) send();
}

void QnCompressorEngine::releaseChanged(id n) {
    releaseMs = knobDouble(n);
    iRelease = timeCode(releaseMs, &mReleaseProvisional);
    releasePayload(n);
    if (_on) send();
}

void QnCompressorEngine::gainChanged(id n) {
    iGain = compressorGainCode(knobInteger(n));
    releasePayload(n);
    if (_on) send();
}

// A time still provisional when the panel saves (no unit was there to
// give the rate) is not stored: read back, it would count as the user's
// and be sent halved at a rate above 48 kHz. The knob keeps its position;
// at the next start the time is made from it again, at the unit's rate.
void QnCompressorEngine::savePrefsTo(CFMutableDictionaryRef store) {
    remakeProvisionalTimes();
    Ref<CFMutableDictionaryRef> d = newPrefs(store);
    const std::tuple<CFStringRef, int32_t, bool> codes[] = {
        {CFSTR("Threshold"), iThreshold, true},
        {CFSTR("Ratio"), iRatio, true},
        {CFSTR("Attack"), iAttack, !mAttackProvisional},
        {CFSTR("Release"), iRelease, !mReleaseProvisional},
        {CFSTR("Gain"), iGain, true}};
    for (const auto& [key, value, kept] : codes)
        if (kept) CFDictionarySetValue(d.get(), key, numberWithInt(value).get());
}

// A stored code counts only when the pane's own knob can give it: the
// threshold from 64 - the top position to 64, a ratio of the table, the
// times from half the shortest to the longest, the gain between the codes
// of the first and last texts.
void QnCompressorEngine::readPrefsFrom(CFDictionaryRef store) {
    CFDictionaryRef prefs = storedPrefs(store);
    const auto positions = int32_t(knobTexts("ThresholdKnob").size());
    readCodePref(prefs, "Threshold", {positions > 0, 64 - (positions - 1), 64}, kCreationThreshold,
                 &iThreshold);
    int32_t ratio = 0;
    if (readPref(prefs, "Ratio", kWordMin, kWordMax, &ratio)) {
        if (std::find(kCompRatioCodes.begin(), kCompRatioCodes.end(), ratio) !=
            kCompRatioCodes.end())
            iRatio = ratio;
        else
            rejectPref("Ratio");
    }
    auto time = [](const std::string& t) { return lenientDouble(leadingWord(t, ' ')); };
    auto times = [&](const char* knob) {
        CodeBounds b =
            knobBounds(knob, [&](const std::string& t) { return truncateToWord(time(t)); });
        CodeBounds half =
            knobBounds(knob, [&](const std::string& t) { return truncateToWord(time(t) / 2); });
        return CodeBounds{b.bounded, std::min(b.lo, half.lo), b.hi};
    };
    if (readCodePref(prefs, "Attack", times("AttackKnob"), kCreationAttack, &iAttack))
        mAttackProvisional = false;
    if (readCodePref(prefs, "Release", times("ReleaseKnob"), kCreationRelease, &iRelease))
        mReleaseProvisional = false;
    readCodePref(prefs, "Gain",
                 knobBounds("GainKnob",
                            [](const std::string& t) {
                                return compressorGainCode(lenientInt(leadingWord(t, ' ')));
                            }),
                 kCreationGain, &iGain);
    QnEffectEngine::readPrefsFrom(store);
}

} // namespace hx::panel
