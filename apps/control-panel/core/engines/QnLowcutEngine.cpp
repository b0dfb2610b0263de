// The low-cut engine: the cut-off from the knob's text, always sent with
// the pane's insert effect number.
#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

HX_CLASS(QnLowcutEngine)
HX_METHOD(QnLowcutEngine, "frequencyChanged:", frequencyChanged)

bool QnLowcutEngine::initWithTag(NSInteger tag) {
    if (!QnEffectEngine::initWithTag(tag)) return false;
    observeKnob("FrequencyKnob", "frequencyChanged:");
    return true;
}

void QnLowcutEngine::send() {
    hx::appkit::performSelector(_delegate, "setLowcutForFrequency:effectEnum:", iFrequency,
                                _effectEnum);
}

void QnLowcutEngine::start() {
    send();
    QnEffectEngine::start();
}

// With an effect number set the insert stays: the number is sent again.
void QnLowcutEngine::stop() {
    if (_effectEnum != 0)
        send();
    else
        QnEffectEngine::stop();
}

// The frequency is kept while off too (the next start sends it); it is
// sent only while on.
void QnLowcutEngine::frequencyChanged(id n) {
    iFrequency = knobInteger(n);
    releasePayload(n);
    if (_on) send();
}

void QnLowcutEngine::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFMutableDictionaryRef> d = newPrefs(store);
    CFDictionarySetValue(d.get(), CFSTR("Frequency"), numberWithInt(iFrequency).get());
    CFDictionarySetValue(d.get(), CFSTR("ComboEnum"), numberWithInt(_effectEnum).get());
}

void QnLowcutEngine::readPrefsFrom(CFDictionaryRef store) {
    CFDictionaryRef prefs = storedPrefs(store);
    readPref(prefs, "Frequency", kWordMin, kWordMax, &iFrequency);
    int32_t combo = _effectEnum;
    // The pane's combined numbers: none, low cut, limiter, both.
    if (readPref(prefs, "ComboEnum", 0, 8, &combo)) {
        if (combo == 0 || combo == 6 || combo == 7 || combo == 8)
            _effectEnum = combo;
        else
            rejectPref("ComboEnum");
    }
    QnEffectEngine::readPrefsFrom(store);
}

} // namespace hx::panel
