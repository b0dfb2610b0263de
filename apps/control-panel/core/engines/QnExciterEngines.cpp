// The exciter and de-esser engines: a frequency and a depth position each.
#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

HX_CLASS(QnExciterEngine)
HX_CLASS(QnDeEsserEngine)
HX_METHOD(QnExciterEngine, "frequencyChanged:", frequencyChanged)
HX_METHOD(QnExciterEngine, "depthChanged:", depthChanged)
HX_METHOD(QnDeEsserEngine, "frequencyChanged:", frequencyChanged)
HX_METHOD(QnDeEsserEngine, "depthChanged:", depthChanged)

bool QnFrequencyDepthEngine::initWithTag(NSInteger tag) {
    if (!QnEffectEngine::initWithTag(tag)) return false;
    observeKnob("FrequencyKnob", "frequencyChanged:");
    observeKnob("DepthKnob", "depthChanged:");
    return true;
}

void QnFrequencyDepthEngine::send() {
    hx::appkit::performSelector(_delegate, mOperation, iFrequency, iDepth);
}

void QnFrequencyDepthEngine::start() {
    send();
    QnEffectEngine::start();
}

// A position from a damaged description is clamped into the controller's
// table (as its encoder does too), so what is stored is what the
// preferences take back.
void QnFrequencyDepthEngine::frequencyChanged(id n) {
    iFrequency = clampIndex(knobPosition(n), 0, kFrequencyIndexMax);
    releasePayload(n);
    if (_on) send();
}

void QnFrequencyDepthEngine::depthChanged(id n) {
    iDepth = clampIndex(knobPosition(n), 0, kDepthMax);
    releasePayload(n);
    if (_on) send();
}

void QnFrequencyDepthEngine::savePrefsTo(CFMutableDictionaryRef store) {
    Ref<CFMutableDictionaryRef> d = newPrefs(store);
    CFDictionarySetValue(d.get(), CFSTR("Frequency"), numberWithInt(iFrequency).get());
    CFDictionarySetValue(d.get(), CFSTR("Depth"), numberWithInt(iDepth).get());
}

void QnFrequencyDepthEngine::readPrefsFrom(CFDictionaryRef store) {
    CFDictionaryRef prefs = storedPrefs(store);
    readPref(prefs, "Frequency", 0, kFrequencyIndexMax, &iFrequency);
    readPref(prefs, "Depth", 0, kDepthMax, &iDepth);
    QnEffectEngine::readPrefsFrom(store);
}

} // namespace hx::panel
