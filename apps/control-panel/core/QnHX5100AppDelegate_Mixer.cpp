// The 64-byte mixer buffer of the device's own mixer and the kernel
// driver's output-mixer fractions of the computer's playback channels.
#include <cmath>
#include <cstdio>

#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "platform/appkit/NSTimer.h"

namespace hx::panel {

using namespace hx::appkit;

void linkAppDelegateMixer() {}

namespace {

// A gain as the mixers take it: within [0, 1], NaN as 0.
double clamp01(double g) {
    // Also catches NaN. For example, -0.2 gives 0, 1.3 gives 1 and 0.4 stays 0.4.
    if (!(g > 0)) return 0;
    return g > 1 ? 1 : g;
}

// Rows of the pairs' words: left bus, right bus.
constexpr size_t kLeftRow[3] = {4, 0, 48};
// Indexed by pair. The left channel's word sits at the row's offset and the right channel's two
// bytes later. For pair 1, the left bus uses bytes 0 and 2 and the right bus bytes 16 and 18.
constexpr size_t kRightRow[3] = {20, 16, 52};
// Send words of channels 0-5.
constexpr size_t kSendOffset[6] = {28, 30, 12, 14, 60, 62};

struct PairGains {
    double ll, lr, rl, rr; // channel into bus: left-left, left-right, ...
};

// Uses channels 2*pair and 2*pair+1: fader times pan, or zero when muted. When the left channel is
// linked, the cross terms lr and rl are zeroed, so each channel feeds only its own bus. For
// example, fader 0.8 with panLeft 0.5 gives ll 0.4.
PairGains gainsOf(const QnChannelState* cs, int pair) {
    const QnChannelState& l = cs[2 * pair];
    const QnChannelState& r = cs[2 * pair + 1];
    const double onL = double(l._fader) * (l._mute ? 0 : 1);
    const double onR = double(r._fader) * (r._mute ? 0 : 1);
    const double unlinked = l._linked ? 0 : 1;
    return {clamp01(onL * l._panLeft), clamp01(onL * l._panRight * unlinked),
            clamp01(onR * r._panLeft * unlinked), clamp01(onR * r._panRight)};
}

uint16_t pairWord(double gain) {
    // Scales by 32768, truncates and keeps the low 16 bits. Gain 1 gives 0x8000 and 0.5 gives
    // 0x4000.
    return uint16_t(int64_t(std::trunc(32768.0 * gain)) & 0xFFFF);
}

} // namespace

// Builds the continued-fraction convergents of the clamped value and keeps the last one whose
// numerator stays within 255 and whose denominator stays within 8388608. The first step always
// passes, so the denominator is at least 1. For 0.5: step one gives 0/1, the reciprocal is 2, and
// step two gives 1/2 and stops because 2 is whole. For 0, the result is 0/1.
void floatToFractional(double value, int32_t* numerator, int32_t* denominator) {
    // Clamped here, so every caller and every ramp step stays in range.
    if (!(value > 0)) value = 0;
    if (value > 255) value = 255;
    double a = value;
    int64_t p1 = 1, p0 = 0, q1 = 0, q0 = 1;
    for (;;) {
        const int64_t h = int64_t(a);
        const int64_t q = q1 * h + q0;
        if (q > 8388608) break;
        const int64_t p = p1 * h + p0;
        if (p > 255) break;
        p0 = p1;
        p1 = p;
        q0 = q1;
        q1 = q;
        if (a == double(h)) break;
        a = 1.0 / (a - double(h));
        // A tiny remainder makes a huge reciprocal; stopping here keeps its whole part from being
        // converted to an integer.
        if (a > 2147483647.0) break;
    }
    if (numerator) *numerator = int32_t(p1);
    if (denominator) *denominator = int32_t(q1);
}

// Only stages the big-endian word in _mixBuffer. Nothing reaches the unit until sendMixer or
// klu_sendMixerBuffer runs.
void QnHX5100AppDelegate::writeWord(size_t offset, uint16_t value) {
    putBE16(_mixBuffer + offset, value);
}

void QnHX5100AppDelegate::adjustFirmWareMixerForChannelPair(int32_t pair, bool sync) {
    if (pair < 0 || pair > 2) {
        std::printf("adjustFirmWareMixerForChannelPair: pair %d out of range\n", pair);
        return;
    }
    // Pair 2 counts only when _state is 1. Otherwise its four words are written as zero and its
    // sends are left alone.
    const bool active = pair != 2 || _state == 1;
    for (int k = 2 * pair; k <= 2 * pair + 1; ++k) {
        const QnChannelState& c = _channelState[k];
        // Only channels in send state 2 get their send refreshed, scaled by fader and silenced by
        // mute.
        if (c._sendState == 2 && active)
            setSendValue(float(double(c._sendValue) * c._fader * (c._mute ? 0 : 1)), k, false,
                         sync);
    }
    const PairGains g = active ? gainsOf(_channelState, pair) : PairGains{0, 0, 0, 0};
    writeWord(kLeftRow[pair], pairWord(g.ll));
    writeWord(kLeftRow[pair] + 2, pairWord(g.rl));
    writeWord(kRightRow[pair], pairWord(g.lr));
    writeWord(kRightRow[pair] + 2, pairWord(g.rr));
    // For a linked pair, the left channel's send state is also applied to index pair+8.
    if (_channelState[2 * pair]._linked) setSendState(_channelState[2 * pair]._sendState, pair + 8);
}

void QnHX5100AppDelegate::adjustSendValue(double gain, int32_t channel, bool pre) {
    if (channel < 0 || channel > 5) return;
    // Channels 4 and 5 get no send unless _state is 1, matching pair 2 being inactive.
    if (channel >= 4 && _state != 1) gain = 0;
    // Pre-fader sends top out at 16384 and others at 32767. A post gain of 0.5 gives 16383.
    const double full = pre ? 16384.0 : 32767.0;
    writeWord(kSendOffset[channel], uint16_t(int64_t(std::trunc(clamp01(gain) * full))));
}

// Only pairs 2 and 3 map onto the fractions: pair 2 to entries 0 and 1, pair 3 to entries 2 and 3.
// The stored values change but nothing is sent.
void QnHX5100AppDelegate::adjustKernelMixerValuesForChannelPair(int32_t pair) {
    if (pair < 2 || pair > 3) return;
    const PairGains g = gainsOf(_channelState, pair);
    QnKernelMixerFractions& l = _outChannelFractions[2 * pair - 4];
    QnKernelMixerFractions& r = _outChannelFractions[2 * pair - 3];
    l._leftFraction = g.ll;
    l._rightFraction = g.lr;
    r._leftFraction = g.rl;
    r._rightFraction = g.rr;
    for (QnKernelMixerFractions* f : {&l, &r}) {
        floatToFractional(f->_leftFraction, &f->_lNumerator, &f->_lDenominator);
        floatToFractional(f->_rightFraction, &f->_rNumerator, &f->_rDenominator);
    }
}

// Ramps in 16 steps about 1 ms apart, from the stored fractions (clamped to [0, 1]) to the new
// gains, and sends both entries at each step. From 0 to 1 the steps are 0.0625, 0.125 and so on,
// and step 16 is exactly the target.
void QnHX5100AppDelegate::adjustOutputMixerForChannelPair(int32_t pair) {
    if (pair < 2 || pair > 3) return;
    const PairGains g = gainsOf(_channelState, pair);
    QnKernelMixerFractions& l = _outChannelFractions[2 * pair - 4];
    QnKernelMixerFractions& r = _outChannelFractions[2 * pair - 3];
    const double target[4] = {g.ll, g.lr, g.rl, g.rr};
    const double start[4] = {clamp01(l._leftFraction), clamp01(l._rightFraction),
                             clamp01(r._leftFraction), clamp01(r._rightFraction)};
    std::printf("Output Mixer pair %d, left=%f, right=%f\n", pair,
                double(_channelState[2 * pair]._fader), double(_channelState[2 * pair + 1]._fader));
    for (int i = 1; i <= 16; ++i) {
        double v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = i == 16 ? target[k] : start[k] + (target[k] - start[k]) * i / 16.0;
        floatToFractional(v[0], &l._lNumerator, &l._lDenominator);
        floatToFractional(v[1], &l._rNumerator, &l._rDenominator);
        floatToFractional(v[2], &r._lNumerator, &r._lDenominator);
        floatToFractional(v[3], &r._rNumerator, &r._rDenominator);
        klu_setMixerFraction(l, 2 * pair - 4);
        klu_setMixerFraction(r, 2 * pair - 3);
        NSThread::sleepForTimeInterval(0.001);
    }
    l._leftFraction = target[0];
    l._rightFraction = target[1];
    r._leftFraction = target[2];
    r._rightFraction = target[3];
}

// Recomputes the stored fractions for pairs 2 and 3, then passes entries 0 and 1 to
// klu_setMixerFraction.
void QnHX5100AppDelegate::initializeKernelMixer() {
    adjustKernelMixerValuesForChannelPair(2);
    adjustKernelMixerValuesForChannelPair(3);
    klu_setMixerFraction(_outChannelFractions[0], 0);
    klu_setMixerFraction(_outChannelFractions[1], 1);
}

void QnHX5100AppDelegate::initializeFirmwareMixer() {
    // The master fader's word stays within 0x7FFF, as the live path keeps it.
    const auto fader = uint16_t(
        std::min<int64_t>(int64_t(std::trunc(32768.0 * clamp01(_masterFaderValue))), 32767));
    // The send and return are kept as knob positions: their gains here.
    const auto ret = uint16_t(int64_t(std::trunc(32767.0 * masterKnobGain(_masterReturnValue))));
    const auto send = uint16_t(int64_t(std::trunc(32767.0 * masterKnobGain(_masterSendValue))));
    // The master fader, return and send each fill two adjacent words: bytes 40/42, 36/38 and
    // 32/34.
    writeWord(40, fader);
    writeWord(42, fader);
    writeWord(36, ret);
    writeWord(38, ret);
    writeWord(32, send);
    writeWord(34, send);
    for (int pair = 0; pair < 3; ++pair)
        adjustFirmWareMixerForChannelPair(pair, false);
    // Bytes 56 and 57 take the same routing bytes setRouting builds from pairs 0 and 1.
    _mixBuffer[56] = uint8_t((_routingState[0] & 0xFF) | ((_routingState[1] & 0xFF) << 2));
    _mixBuffer[57] = uint8_t((_routingState[0] >> 8) | (_routingState[1] >> 8));
    // For strips 2 to 5, a pre-fader send (state 1) uses the raw send value, state 2 is scaled by
    // mute and fader, and any other state sends 0.
    for (int k = 2; k <= 5; ++k) {
        const QnChannelState& c = _channelState[k];
        const bool pre = c._sendState == 1;
        double level = 0;
        if (pre)
            level = c._sendValue;
        else if (c._sendState == 2)
            level = double(c._sendValue) * (c._mute ? 0 : 1) * c._fader;
        adjustSendValue(level, k, pre);
    }
    // Sent once, unforced, after every word is staged.
    klu_sendMixerBuffer(_mixBuffer, false);
}

void QnHX5100AppDelegate::sendMixer(bool force) {
    // The force flag is passed straight to klu_sendMixerBuffer.
    klu_sendMixerBuffer(_mixBuffer, force);
}

} // namespace hx::panel
