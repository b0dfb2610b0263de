// The effect encoders' operations: the engines hand their settings here; each
// records its effect in its slot, has the DSP maths write the effect's words
// into all six blocks, sends them (request 58) and calls setEffect.
#include <cstdio>
#include <cstring>

#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "apps/control-panel/core/dsp/InsertEncoders.h"
#include "apps/control-panel/core/dsp/SendEncoders.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

// Does nothing: its only use is being called from linkAppDelegateEffects, which ties this file's
// HX_METHOD registrations into the program.
void linkAppDelegateEncoders() {}

namespace {

// The six blocks' bytes handed to an encoder as blocks, and back.
template <class Encode> void writeBlocks(uint8_t* bytes, Encode encode) {
    // The encoder works on a copy. `bytes` must hold at least sizeof(DspBlocks) bytes, and the
    // copy is written back whole after encode returns, so any word the encoder leaves alone goes
    // back unchanged.
    DspBlocks blocks;
    std::memcpy(blocks.data(), bytes, sizeof blocks);
    encode(blocks);
    std::memcpy(bytes, blocks.data(), sizeof blocks);
}

} // namespace

// A change is flagged only when a different nonzero effect was already in the slot. setEffect
// clears the flag and decides again from the last-sent types, so this flag outlives the call only
// if setEffect returns early. _lastEffect is what setCurrentEffectChannel brings back on a new
// channel.
void QnHX5100AppDelegate::enterInsert(int32_t type) {
    if (_currentEffect != 0 && _currentEffect != type) _effectOrReverbChanged = YES;
    _currentEffect = type;
    _lastEffect = type;
}

// Unlike enterInsert, _lastReverb is left alone: only switchReverbOffWithSave sets what
// restoreReverb brings back.
void QnHX5100AppDelegate::enterSend(int32_t type) {
    if (_currentReverb != 0 && _currentReverb != type) _effectOrReverbChanged = YES;
    _currentReverb = type;
}

// The encoder's words go out in the six blocks first; setEffect then writes the insert type into
// them, sends them again and rebuilds the live block from the current rate's block.
void QnHX5100AppDelegate::afterInsert(const char* name) {
    noteWord40(true, name);
    sendBlocks();
    setEffect();
}

// Logs only when word 40 passes between the insert and send sides. With no earlier writer nothing
// is logged. For example, compressor then delay logs "from the compressor to the delay", while
// compressor then exciter logs nothing.
void QnHX5100AppDelegate::noteWord40(bool insertSide, const char* writer) {
    if (mWord40Writer && mWord40Insert != insertSide)
        NSLog("Shared DSP word 40 passes from the %s to the %s", mWord40Writer, writer);
    mWord40Writer = writer;
    mWord40Insert = insertSide;
}

void QnHX5100AppDelegate::setCompressorForThreshold(int32_t threshold, int32_t ratio,
                                                    int32_t attack, int32_t release, int32_t gain) {
    if (!_klu_object) return;
    enterInsert(kInsertCompressor);
    // Each insert encoder is given the send slot's type (_currentReverb), and each send encoder
    // the insert slot's type (_currentEffect), both as they stand after enterInsert or enterSend.
    writeBlocks(_reverbBuffers, [&](DspBlocks& b) {
        encodeCompressor(b, _currentReverb, threshold, ratio, attack, release, gain);
    });
    afterInsert("compressor");
}
HX_METHOD(QnHX5100AppDelegate,
          "setCompressorForThreshold:ratio:attack:release:gain:", setCompressorForThreshold)

void QnHX5100AppDelegate::setNoiseGateForThreshold(int32_t threshold, int32_t attack,
                                                   int32_t release, int32_t suppression) {
    if (!_klu_object) return;
    enterInsert(kInsertNoiseGate);
    writeBlocks(_reverbBuffers, [&](DspBlocks& b) {
        encodeNoiseGate(b, _currentReverb, threshold, attack, release, suppression);
    });
    afterInsert("noise gate");
}
HX_METHOD(QnHX5100AppDelegate,
          "setNoiseGateForThreshold:attack:release:suppression:", setNoiseGateForThreshold)

void QnHX5100AppDelegate::setExciterForFrequency(int32_t frequency, int32_t depth) {
    if (!_klu_object) return;
    enterInsert(kInsertExciter);
    writeBlocks(_reverbBuffers,
                [&](DspBlocks& b) { encodeExciter(b, _bqHpf, _currentReverb, frequency, depth); });
    afterInsert("exciter");
}
HX_METHOD(QnHX5100AppDelegate, "setExciterForFrequency:depth:", setExciterForFrequency)

void QnHX5100AppDelegate::setDeEsserForFrequency(int32_t frequency, int32_t depth) {
    if (!_klu_object) return;
    enterInsert(kInsertDeEsser);
    writeBlocks(_reverbBuffers,
                [&](DspBlocks& b) { encodeDeEsser(b, _bqHpf, _currentReverb, frequency, depth); });
    afterInsert("de-esser");
}
HX_METHOD(QnHX5100AppDelegate, "setDeEsserForFrequency:depth:", setDeEsserForFrequency)

void QnHX5100AppDelegate::setEqualizer() {
    // Off: nothing changes. There is no bridge test here, and the blocks go
    // to the driver through setEffect only.
    if (!gEqOn) return;
    enterInsert(kInsertEqualizer);
    writeBlocks(_reverbBuffers,
                [&](DspBlocks& b) { encodeEqualizer(b, _bqMid, _bqLowHigh, _currentReverb); });
    noteWord40(true, "equalizer");
    setEffect();
}
HX_METHOD(QnHX5100AppDelegate, "setEqualizer", setEqualizer)

void QnHX5100AppDelegate::setLowcutForFrequency(int32_t frequency, int32_t effectEnum) {
    // Only the low cut and the two limiter variants pass. Anything else leaves both slots and the
    // blocks untouched.
    if (effectEnum != kInsertLowcut && effectEnum != kInsertLimiter &&
        effectEnum != kInsertLowcutLimiter) {
        NSLog("setLowcutForFrequency: effect %d refused", effectEnum);
        return;
    }
    // The type is recorded before the bridge test.
    enterInsert(effectEnum);
    // Because enterInsert already ran, a missing bridge still changes _currentEffect and
    // _lastEffect while the blocks stay as they were.
    if (!_klu_object) return;
    // Block i gets rate i's set; no device rate is read.
    writeBlocks(_reverbBuffers, [&](DspBlocks& b) { encodeLowcut(b, frequency); });
    noteWord40(true, "low cut");
    setEffect();
}
HX_METHOD(QnHX5100AppDelegate, "setLowcutForFrequency:effectEnum:", setLowcutForFrequency)

void QnHX5100AppDelegate::setDelayForType(int32_t type, int32_t preDelay, int32_t fbDelay,
                                          int32_t fbLevel) {
    if (!_klu_object) return;
    enterSend(kSendDelay);
    writeBlocks(_reverbBuffers, [&](DspBlocks& b) {
        encodeDelay(b, _currentEffect, type, preDelay, fbDelay, fbLevel);
    });
    // The send side takes word 40 from whichever insert encoder last wrote it.
    noteWord40(false, "delay");
    sendBlocks();
    setEffect();
}
HX_METHOD(QnHX5100AppDelegate, "setDelayForType:preDelay:fbDelay:fbLevel:", setDelayForType)

void QnHX5100AppDelegate::setChorusForRate(int32_t rate, int32_t depth, int32_t fbDelay,
                                           int32_t fbLevel) {
    // No bridge test: the blocks are written, and the bridge functions do
    // nothing without a device.
    enterSend(kSendChorus);
    // Without a bridge, setEffect returns -1 at its first test, so only the blocks change and
    // sendBlocks is called.
    writeBlocks(_reverbBuffers, [&](DspBlocks& b) {
        encodeChorus(b, _currentEffect, rate, depth, fbDelay, fbLevel);
    });
    noteWord40(false, "chorus");
    sendBlocks();
    setEffect();
}
HX_METHOD(QnHX5100AppDelegate, "setChorusForRate:depth:fbDelay:fbLevel:", setChorusForRate)

void QnHX5100AppDelegate::setReverbForType(int32_t type, int32_t preDelay, int32_t reverbTime) {
    // With no noteWord40 call here, the recorded word-40 writer stays as the last insert, delay or
    // chorus left it. There is also no bridge test, so the blocks are written either way.
    enterSend(kSendReverb);
    writeBlocks(_reverbBuffers,
                [&](DspBlocks& b) { encodeReverb(b, _currentEffect, type, preDelay, reverbTime); });
    sendBlocks();
    setEffect();
}
HX_METHOD(QnHX5100AppDelegate, "setReverbForType:preDelay:reverbTime:", setReverbForType)

} // namespace hx::panel
