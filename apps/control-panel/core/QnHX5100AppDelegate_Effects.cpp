// The DSP parameter blocks and the two effect slots: six blocks, one per
// sample rate, are the master copy (the kernel driver stores them and sends
// its block at a stream start); the live block is rebuilt from the current
// rate's block and sent straight to the device. A type change in either slot
// reaches the device in two steps: the old live block with both type words
// 0, then the new block with its types.
//
// A device rate outside the six (the driver's answer failed, or the control
// connection is closed) has no block: the six blocks are still sent, but the
// live-block steps and the rate rules are skipped with a log line, and the
// last-sent types stay, so the next call at a known rate sends in two steps.
#include <cstdio>
#include <cstring>

#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "apps/control-panel/core/dsp/QnBlubberData.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

// The encoders' and the export's operations are registered in their own
// files, linked in through this one.
void linkAppDelegateEffects() {
    linkAppDelegateEncoders();
    linkAppDelegateExport();
}

namespace {

constexpr size_t kBlockBytes = 256;
constexpr uint32_t kFilledMark = 0x7FFF7FFF; // word 0 once the reverb encoder ran

void putWord(uint8_t* block, int word, int32_t value) {
    storeBE32(block + 4 * word, uint32_t(value));
}

// The index of the device's rate, -1 for a rate outside the six.
int32_t deviceRateIndex(uint32_t* rate = nullptr) {
    const uint32_t r = klu_getSampleRate();
    if (rate) *rate = r;
    return sampleRateIndexForRate(r);
}

void logInsert(int32_t channel, int32_t type) {
    std::printf("Insert Ch = %d, type = %d\n", channel, type);
}

} // namespace

void QnHX5100AppDelegate::setLiveWord(int word, int32_t value) {
    putWord(_reverbBuffer, word, value);
}

void QnHX5100AppDelegate::setBlocksWord(int word, int32_t value) {
    for (int i = 0; i < kRateCount; ++i)
        putWord(_reverbBuffers + kBlockBytes * i, word, value);
}

bool QnHX5100AppDelegate::sendBlocks() {
    if (_dspSendsHeld) {
        _dspSendPending = YES;
        return true;
    }
    _dspSendPending = NO;
    return klu_sendReverbBuffers(_reverbBuffers);
}

int QnHX5100AppDelegate::sendLive() {
    if (_dspSendsHeld) {
        _dspSendPending = YES;
        return 0;
    }
    return klu_sendReverbBuffer(_reverbBuffer);
}

void QnHX5100AppDelegate::holdDspSends() {
    _dspSendsHeld = YES;
    _dspSendPending = NO;
}

void QnHX5100AppDelegate::pushHeldDspSends() {
    if (!_dspSendsHeld) return;
    _dspSendsHeld = NO;
    if (!_dspSendPending) return;
    _dspSendPending = NO;
    // What the held sends would have left in the unit, in the switch-offs'
    // order: the live block, then the six. The unit now runs the live
    // block's types; the next setEffect compares against them.
    sendLive();
    sendBlocks();
    mLastSent_reverb_type = int32_t(loadBE32(_reverbBuffer + 4 * kWordSendType));
    mLastSent_effect_type = int32_t(loadBE32(_reverbBuffer + 4 * kWordInsertType));
}

int32_t QnHX5100AppDelegate::slotInsertType() const {
    return _currentEffectChannel == -1 ? 0 : _currentEffect;
}

void QnHX5100AppDelegate::applyEffectRateRule(uint32_t r) {
    id dynamic = paneObject(_effectsPane.get(), "dynamicEffects");
    id send = paneObject(_effectsPane.get(), "sendEffects");
    const bool active = r < 176400;
    for (id o : {dynamic, send, _dynamicsGroup.get(), _reverbGroup.get()})
        hx::appkit::performSelector(o, "setActivated:", active);
    if (r >= 88200 && r < 176400 && _currentEffect != 0) {
        // No send effect runs beside an insert effect at these rates: send
        // type 0, word 36 = 0 in the live block and all six.
        switchReverbOff();
        hx::appkit::performSelector(_reverbGroup.get(), "switchOff");
        hx::appkit::performSelector(
            hx::appkit::performSelector(_effectsPane.get(), "sendTab").object(), "switchOff");
    }
}

int32_t QnHX5100AppDelegate::setEffect() {
    if (!_klu_object) return -1;
    int32_t code = 0;
    if (!insertChannelCode(_currentEffectChannel, code)) {
        NSLog("setEffect: insert channel %d refused", _currentEffectChannel);
        return -1;
    }
    uint32_t r = 0;
    const int32_t index = deviceRateIndex(&r);
    // While the sends are held (a connection at the top rates) the rule
    // waits for the connection's own switch-offs: run from here, its
    // switch-offs would empty the slots before the connection knows
    // whether the blocks are the panel's.
    if (_effectsPane && index >= 0 && !_dspSendsHeld) applyEffectRateRule(r);

    setBlocksWord(kWordInsertType, slotInsertType());
    sendBlocks();
    if (index < 0) {
        NSLog("setEffect: device rate %u unknown, live block not sent", r);
        return -1;
    }
    // From here the insert channel index 1 is a channel like any other: its
    // live block is rebuilt and sent too.

    _effectOrReverbChanged = NO;
    if (mLastSent_effect_type != _currentEffect || mLastSent_reverb_type != _currentReverb) {
        _effectOrReverbChanged = YES;
        mLastSent_effect_type = _currentEffect;
        mLastSent_reverb_type = _currentReverb;
    }
    if (_effectOrReverbChanged) {
        // The device stops the old effects before it gets new parameters.
        setLiveWord(kWordSendType, 0);
        setLiveWord(kWordInsertType, 0);
        sendLive();
    }
    const int32_t saved = gSampleRate;
    gSampleRate = index;
    std::memcpy(_reverbBuffer, _reverbBuffers + kBlockBytes * index, kBlockBytes);
    setLiveWord(kWordInsertChannel, code);
    if (_effectOrReverbChanged) {
        setLiveWord(kWordSendType, _currentReverb);
        setLiveWord(kWordInsertType, slotInsertType());
        sendLive();
        _effectOrReverbChanged = NO;
    }
    gSampleRate = saved;
    setLiveWord(kWordInsertType, slotInsertType());
    logInsert(_currentEffectChannel, slotInsertType());
    return sendLive();
}
HX_METHOD(QnHX5100AppDelegate, "setEffect", setEffect)

void QnHX5100AppDelegate::setCurrentEffectChannel(int32_t index) {
    if (index == _currentEffectChannel) return;
    int32_t code = 0;
    if (!insertChannelCode(index, code)) {
        NSLog("setCurrentEffectChannel: insert channel %d refused", index);
        return;
    }
    _currentEffectChannel = index;
    if (index == -1) {
        switchEffectOffWIthSave();
        return;
    }
    _currentEffect = _lastEffect;
    if (_currentEffect == 0) return;
    const bool limiterChannel = index == 0 || index == 1 || index == 8;
    auto limiter = [&] {
        return (_currentEffect == kInsertLimiter || _currentEffect == kInsertLowcutLimiter) &&
               !limiterChannel;
    };
    if (limiter()) {
        const int32_t fallback = _currentEffect == kInsertLowcutLimiter ? kInsertLowcut : 0;
        Ref<CFMutableDictionaryRef> info(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(info, CFSTR("Value"), kCFBooleanTrue);
        CFDictionarySetValue(info, CFSTR("EffectName"), CFSTR("lowcut"));
        CFDictionarySetValue(info, CFSTR("EffectEnum"), numberWithInt(fallback).get());
        CFDictionarySetValue(info, CFSTR("GroupName"), CFSTR("dynamicEffects"));
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), this,
                                                                   info.get());
        // Nobody took the notice (no selector group): the fallback is applied
        // here, so no limiter reaches a channel that cannot run it.
        if (limiter()) _currentEffect = fallback;
    }
    setLiveWord(kWordInsertType, _currentEffect);
    setLiveWord(kWordInsertChannel, code);
    setBlocksWord(kWordInsertType, _currentEffect);
    setBlocksWord(kWordInsertChannel, code);
    sendBlocks();
    logInsert(index, _currentEffect);
    sendLive();
}
HX_METHOD(QnHX5100AppDelegate, "setCurrentEffectChannel:", setCurrentEffectChannel)
HX_METHOD(QnHX5100AppDelegate, "currentEffectChannel", currentEffectChannel)
HX_METHOD(QnHX5100AppDelegate, "currentEffect", currentEffect)

void QnHX5100AppDelegate::switchEffectOff() {
    switchEffectOffWIthSave();
    _lastEffect = 0;
}
HX_METHOD(QnHX5100AppDelegate, "switchEffectOff", switchEffectOff)

void QnHX5100AppDelegate::switchEffectOffWIthSave() {
    if (!_klu_object) return;
    _lastEffect = _currentEffect;
    if (_lastEffect == 0) return;
    _currentEffect = 0;
    if (_effectsPane) {
        uint32_t r = 0;
        if (deviceRateIndex(&r) < 0) {
            NSLog("switchEffectOffWIthSave: device rate %u unknown, groups left as they are", r);
        } else {
            const bool active = r <= 176399;
            if (!active && _currentReverb != 0) switchReverbOff();
            id dynamic = paneObject(_effectsPane.get(), "dynamicEffects");
            id send = paneObject(_effectsPane.get(), "sendEffects");
            for (id o : {dynamic, send, _dynamicsGroup.get(), _reverbGroup.get()})
                hx::appkit::performSelector(o, "setActivated:", active);
        }
    }
    setLiveWord(kWordInsertType, 0);
    setBlocksWord(kWordInsertType, 0);
    logInsert(_currentEffectChannel, 0);
    sendLive();
    sendBlocks();
}
HX_METHOD(QnHX5100AppDelegate, "switchEffectOffWIthSave", switchEffectOffWIthSave)

void QnHX5100AppDelegate::switchReverbOff() {
    switchReverbOffWithSave();
    _lastReverb = 0;
}
HX_METHOD(QnHX5100AppDelegate, "switchReverbOff", switchReverbOff)

void QnHX5100AppDelegate::switchReverbOffWithSave() {
    if (!_klu_object) return;
    if (_currentReverb != 0) _lastReverb = _currentReverb;
    _currentReverb = 0;
    setLiveWord(kWordSendType, 0);
    setBlocksWord(kWordSendType, 0);
    sendLive();
    sendBlocks();
}
HX_METHOD(QnHX5100AppDelegate, "switchReverbOffWithSave", switchReverbOffWithSave)

void QnHX5100AppDelegate::restoreReverb() {
    if (_lastReverb == 0) return;
    _currentReverb = _lastReverb;
    _lastReverb = 0;
    setBlocksWord(kWordSendType, _currentReverb);
    sendBlocks();
    setLiveWord(kWordSendType, 0);
    setLiveWord(kWordInsertType, 0);
    sendLive();
    uint32_t r = 0;
    const int32_t index = deviceRateIndex(&r);
    if (index < 0) {
        NSLog("restoreReverb: device rate %u unknown, live block not sent", r);
        return;
    }
    int32_t code = 0;
    if (!insertChannelCode(_currentEffectChannel, code)) code = 0;
    gSampleRate = index;
    std::memcpy(_reverbBuffer, _reverbBuffers + kBlockBytes * index, kBlockBytes);
    setLiveWord(kWordInsertChannel, code);
    setLiveWord(kWordSendType, 0);
    setLiveWord(kWordInsertType, 0);
    sendLive();
    setLiveWord(kWordSendType, _currentReverb);
    setLiveWord(kWordInsertType, slotInsertType());
    sendLive();
}
HX_METHOD(QnHX5100AppDelegate, "restoreReverb", restoreReverb)

void QnHX5100AppDelegate::initializeReverb() {
    if (!_klu_object) return;
    uint32_t r = 0;
    const int32_t index = deviceRateIndex(&r);
    if (index < 0) {
        NSLog("initializeReverb: device rate %u unknown, blocks left as they are", r);
        return;
    }
    gSampleRate = index;
    std::memcpy(_reverbBuffer, _reverbBuffers + kBlockBytes * index, kBlockBytes);
    // The blocks are the panel's own when the reverb encoder filled them,
    // and also when a slot holds an effect (or keeps one to bring back):
    // its engine wrote its words into all six when the preferences were
    // read, each block with its own rate's values. Taking the device's
    // block then would give every rate the values of one, with both type
    // words 0: the unit would run no effect while the panes show one.
    const bool slotsInUse =
        _currentReverb != 0 || _lastReverb != 0 || _currentEffect != 0 || _lastEffect != 0;
    if (loadBE32(_reverbBuffer) != kFilledMark && !slotsInUse) {
        // Never filled: the device's block is taken.
        uint8_t device[kBlockBytes];
        const int status = klu_readReverbBuffer(device);
        if (status != 0) {
            NSLog("initializeReverb: reading the device's block failed (%x), blocks left as "
                  "they are",
                  unsigned(status));
        } else {
            std::memcpy(_reverbBuffer, device, kBlockBytes);
            setLiveWord(kWordSendType, 0);
            setLiveWord(kWordInsertType, 0);
            for (int i = 0; i < kRateCount; ++i)
                std::memcpy(_reverbBuffers + kBlockBytes * i, _reverbBuffer, kBlockBytes);
        }
    }
    if (r >= 48001 && _currentReverb == 0)
        hx::appkit::performSelector(_reverbGroup.get(), "switchEffectWithName:to:", CFSTR("reverb"),
                                    false);
}
HX_METHOD(QnHX5100AppDelegate, "initializeReverb", initializeReverb)

} // namespace hx::panel
