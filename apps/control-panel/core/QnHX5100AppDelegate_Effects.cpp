// The DSP block operations as recording stand-ins: each call appends its
// name and arguments to stubTrace() and changes nothing, but
// setCurrentEffectChannel:, which stores the index. The DSP parameter
// blocks replace this file.
#include <cstdio>
#include <string>

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"

namespace hx::panel {

void linkAppDelegateEffects() {}

std::vector<std::string>& stubTrace() {
    static std::vector<std::string> trace;
    return trace;
}

namespace {

template <class... A> void record(const char* name, A... args) {
    std::string line = name;
    ((line += " " + std::to_string(args)), ...);
    stubTrace().push_back(line);
}

} // namespace

int32_t QnHX5100AppDelegate::setEffect() {
    record("setEffect");
    return 0;
}
HX_METHOD(QnHX5100AppDelegate, "setEffect", setEffect)

void QnHX5100AppDelegate::setCurrentEffectChannel(int32_t index) {
    record("setCurrentEffectChannel:", index);
    _currentEffectChannel = index;
}
HX_METHOD(QnHX5100AppDelegate, "setCurrentEffectChannel:", setCurrentEffectChannel)
HX_METHOD(QnHX5100AppDelegate, "currentEffectChannel", currentEffectChannel)
HX_METHOD(QnHX5100AppDelegate, "currentEffect", currentEffect)

void QnHX5100AppDelegate::switchEffectOff() {
    record("switchEffectOff");
}
HX_METHOD(QnHX5100AppDelegate, "switchEffectOff", switchEffectOff)

void QnHX5100AppDelegate::switchEffectOffWIthSave() {
    record("switchEffectOffWIthSave");
}
HX_METHOD(QnHX5100AppDelegate, "switchEffectOffWIthSave", switchEffectOffWIthSave)

void QnHX5100AppDelegate::switchReverbOff() {
    record("switchReverbOff");
}
HX_METHOD(QnHX5100AppDelegate, "switchReverbOff", switchReverbOff)

void QnHX5100AppDelegate::switchReverbOffWithSave() {
    record("switchReverbOffWithSave");
}
HX_METHOD(QnHX5100AppDelegate, "switchReverbOffWithSave", switchReverbOffWithSave)

void QnHX5100AppDelegate::restoreReverb() {
    record("restoreReverb");
}
HX_METHOD(QnHX5100AppDelegate, "restoreReverb", restoreReverb)

void QnHX5100AppDelegate::initializeReverb() {
    record("initializeReverb");
}
HX_METHOD(QnHX5100AppDelegate, "initializeReverb", initializeReverb)

void QnHX5100AppDelegate::doExport(id) {
    record("doExport:");
}
HX_METHOD(QnHX5100AppDelegate, "doExport:", doExport)

void QnHX5100AppDelegate::setCompressorForThreshold(int32_t threshold, int32_t ratio,
                                                    int32_t attack, int32_t release, int32_t gain) {
    record("setCompressorForThreshold:ratio:attack:release:gain:", threshold, ratio, attack,
           release, gain);
}
HX_METHOD(QnHX5100AppDelegate,
          "setCompressorForThreshold:ratio:attack:release:gain:", setCompressorForThreshold)

void QnHX5100AppDelegate::setNoiseGateForThreshold(int32_t threshold, int32_t attack,
                                                   int32_t release, int32_t suppression) {
    record("setNoiseGateForThreshold:attack:release:suppression:", threshold, attack, release,
           suppression);
}
HX_METHOD(QnHX5100AppDelegate,
          "setNoiseGateForThreshold:attack:release:suppression:", setNoiseGateForThreshold)

void QnHX5100AppDelegate::setExciterForFrequency(int32_t frequency, int32_t depth) {
    record("setExciterForFrequency:depth:", frequency, depth);
}
HX_METHOD(QnHX5100AppDelegate, "setExciterForFrequency:depth:", setExciterForFrequency)

void QnHX5100AppDelegate::setDeEsserForFrequency(int32_t frequency, int32_t depth) {
    record("setDeEsserForFrequency:depth:", frequency, depth);
}
HX_METHOD(QnHX5100AppDelegate, "setDeEsserForFrequency:depth:", setDeEsserForFrequency)

void QnHX5100AppDelegate::setEqualizer() {
    record("setEqualizer");
}
HX_METHOD(QnHX5100AppDelegate, "setEqualizer", setEqualizer)

void QnHX5100AppDelegate::setLowcutForFrequency(int32_t frequency, int32_t effectEnum) {
    record("setLowcutForFrequency:effectEnum:", frequency, effectEnum);
}
HX_METHOD(QnHX5100AppDelegate, "setLowcutForFrequency:effectEnum:", setLowcutForFrequency)

void QnHX5100AppDelegate::setDelayForType(int32_t type, int32_t preDelay, int32_t fbDelay,
                                          int32_t fbLevel) {
    record("setDelayForType:preDelay:fbDelay:fbLevel:", type, preDelay, fbDelay, fbLevel);
}
HX_METHOD(QnHX5100AppDelegate, "setDelayForType:preDelay:fbDelay:fbLevel:", setDelayForType)

void QnHX5100AppDelegate::setChorusForRate(int32_t rate, int32_t depth, int32_t fbDelay,
                                           int32_t fbLevel) {
    record("setChorusForRate:depth:fbDelay:fbLevel:", rate, depth, fbDelay, fbLevel);
}
HX_METHOD(QnHX5100AppDelegate, "setChorusForRate:depth:fbDelay:fbLevel:", setChorusForRate)

void QnHX5100AppDelegate::setReverbForType(int32_t type, int32_t preDelay, int32_t reverbTime) {
    record("setReverbForType:preDelay:reverbTime:", type, preDelay, reverbTime);
}
HX_METHOD(QnHX5100AppDelegate, "setReverbForType:preDelay:reverbTime:", setReverbForType)

} // namespace hx::panel
