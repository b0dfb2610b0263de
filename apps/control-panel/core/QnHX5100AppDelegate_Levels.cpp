// The meters: the device's level words and the HAL bridge's input peaks,
// polled by the mixer pane's timer.
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

void linkAppDelegateLevels() {}

namespace {

// Divides by 127 with no clamping, so a word of 127 gives 1.0, 64 gives about 0.504, and words
// above 127 or below 0 come out above 1 or below 0.
float per127(int32_t word) {
    return float(double(word) / 127.0);
}

// Wraps the value as a 32-bit float CFNumber so the compressor notification's dictionary can carry
// it.
Ref<CFNumberRef> floatNumber(float v) {
    return Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberFloat32Type, &v));
}

} // namespace

// Does nothing without the device object or a shown pane. The mixer pane feeds five meter strips,
// the effects pane posts compressor levels, and any other pane gets nothing.
void QnHX5100AppDelegate::refreshLevels() {
    if (!_klu_object || !_currentPane) return;
    if (_currentPane == _mixerPane.get()) {
        // Zeroed first. Entries 0 to 3 are the analog and digital input peaks, used unless _state
        // is 1.
        float peaks[32] = {};
        klh_getInLevels(peaks);
        klu_getOutLevels(_outLevels);
        float v[8] = {};
        // The first out-level words span the full 32-bit range, so dividing by 2^31 maps them into
        // [-1, 1); for example, 1073741824 gives 0.5.
        for (int i = 0; i < 6; ++i)
            v[i] = float(_outLevels[i]) / 2147483648.0f;
        // Words 6 and 7 are on the 0 to 127 scale and feed the master strip.
        v[6] = per127(_outLevels[6]);
        v[7] = per127(_outLevels[7]);
        float analogL = peaks[0], analogR = peaks[1], digitalL = peaks[2], digitalR = peaks[3];
        // With _state 1, the analog and digital meters take device words instead of the bridge's
        // peaks. The left analog reads word 12 and the right reads word 11.
        if (_state == 1) {
            analogL = per127(_outLevels[12]);
            analogR = per127(_outLevels[11]);
            digitalL = per127(_outLevels[15]);
            digitalR = per127(_outLevels[16]);
        }
        hx::appkit::performSelector(_analog12CP.get(), "updateLevelsLeft:right:", analogL, analogR);
        hx::appkit::performSelector(_digital12CP.get(), "updateLevelsLeft:right:", digitalL,
                                    digitalR);
        hx::appkit::performSelector(_computer12CP.get(), "updateLevelsLeft:right:", v[0], v[1]);
        hx::appkit::performSelector(_computer34CP.get(), "updateLevelsLeft:right:", v[2], v[3]);
        hx::appkit::performSelector(_masterChannel.get(), "updateLevelsLeft:right:", v[6], v[7]);
        return;
    }
    if (_currentPane == _effectsPane.get()) {
        klu_getOutLevels(_outLevels);
        // Unless word 31 is positive, no notification is posted and observers keep the values they
        // last got.
        if (_outLevels[31] <= 0) return; // no fresh compressor levels
        // For any effect other than 1, clearLevels is called for words 8 to 10 before the
        // dictionary is built from them.
        if (_currentEffect != 1) {
            clearLevels(8, 10);
        } else if (_outLevels[9] == 127 && _outLevels[8] == 0 && _outLevels[10] == 0) {
            _outLevels[9] = 0; // no gain reduction while idle
        }
        Ref<CFMutableDictionaryRef> info(CFDictionaryCreateMutable(
            nullptr, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(info, CFSTR("CompressorInputValue"),
                             floatNumber(per127(_outLevels[8])).get());
        CFDictionarySetValue(info, CFSTR("CompressorGRValue"),
                             floatNumber(per127(_outLevels[9])).get());
        CFDictionarySetValue(info, CFSTR("CompressorOutputValue"),
                             floatNumber(per127(_outLevels[10])).get());
        // Observers get the three words scaled by per127 under these keys, with this controller as
        // the notification's object.
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("CompressorLevels"), this,
                                                                   info);
    }
}
HX_METHOD(QnHX5100AppDelegate, "refreshLevels", refreshLevels)

} // namespace hx::panel
