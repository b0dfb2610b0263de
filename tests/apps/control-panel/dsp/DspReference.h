// The tests' own reference for the DSP words: the filter and reverb formulas
// written out again in double (single precision only where the library
// stores floats: the stored float tables and the all-pass gain), with the
// tables recomputed from their formulas, independent of the library's code.
// A fixture that puts the process-wide DSP settings back after each case.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "apps/control-panel/core/dsp/Biquad.h"
#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/core/dsp/QnBlubberData.h"

namespace dspref {

inline constexpr double kRates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr double kPi = 3.14159265358979323846;

// Pre-warped angular frequency, computed in double and kept as a float.
inline double prewarp(double fs, double f) {
    return float(2 * fs * std::tan(kPi * f / fs));
}

inline double gainDb(int index) {
    return index <= 24 ? index - 12 : 0;
}
inline double gainFactor(int index) {
    return index <= 24 ? float(std::pow(10.0, gainDb(index) / 20)) : 0.0;
}
inline constexpr float kFreqs[64] = {
    32,   40,   50,   60,    70,    80,    90,    100,   125,   150,   175,   200,  225,
    250,  300,  350,  400,   450,   500,   600,   700,   800,   850,   900,   950,  1000,
    1100, 1200, 1300, 1400,  1500,  1600,  1700,  1800,  1900,  2000,  2200,  2400, 2600,
    2800, 3000, 3200, 3400,  3600,  3800,  4000,  4500,  5000,  5500,  6000,  6500, 7000,
    7500, 8000, 9000, 10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000, 18000};
inline constexpr double kQ[7] = {4, 2, 1, 0.5, 0.25, 0.125, 0.0625};

// a0, a1, a2, b1, b2 of one section.
struct Coefs {
    double a0, a1, a2, b1, b2;
};

inline Coefs mid(int rate, int gain, int freq, int q) {
    const double K = 2 * kRates[rate], w = prewarp(kRates[rate], kFreqs[freq]);
    const double G = gainFactor(gain), s = K * K + w * w, D = w * kQ[q] * K;
    if (gainDb(gain) > 0) {
        const double n = 1 / (s + D);
        return {(s + D * G) * n, 2 * (w * w - K * K) * n, (s - D * G) * n, -2 * (w * w - K * K) * n,
                -(s - D) * n};
    }
    const double n = 1 / (s + D / G);
    return {(s + D) * n, 2 * (w * w - K * K) * n, (s - D) * n, -2 * (w * w - K * K) * n,
            -(s - D / G) * n};
}

inline Coefs shelves(int rate, int lowGain, int lowFreq, int highGain, int highFreq) {
    const double K = 2 * kRates[rate];
    const double GL = gainFactor(lowGain), wL = prewarp(kRates[rate], kFreqs[lowFreq]);
    const double GH = gainFactor(highGain), wH = prewarp(kRates[rate], kFreqs[highFreq]);
    double m, o, r, w, v, u;
    if (gainDb(lowGain) > 0) {
        m = (GL * wL + K) / (wL + K), o = (GL * wL - K) / (wL + K), r = (K - wL) / (wL + K);
    } else {
        const double d = wL / GL + K;
        m = (wL + K) / d, o = (wL - K) / d, r = (K - wL / GL) / d;
    }
    if (gainDb(highGain) > 0) {
        w = (wH + GH * K) / (wH + K), v = (wH - GH * K) / (wH + K), u = (K - wH) / (wH + K);
    } else {
        const double e = wH * GH + K;
        w = (wH * GH + K * GH) / e, v = (wH * GH - K * GH) / e, u = (K - wH * GH) / e;
    }
    return {m * w, o * w + m * v, o * v, r + u, -(r * u)};
}

inline Coefs highPass(int rate, int cut) {
    const double K = 2 * kRates[rate];
    const double w = prewarp(kRates[rate], 1000 * std::pow(4.0, cut / 20.0));
    const double n = 1 / (K * K + std::sqrt(2.0) * w * K + w * w);
    const double a0 = K * K * n;
    return {a0, -2 * a0, a0, -2 * (w * w - K * K) * n,
            -(w * w + K * K - std::sqrt(2.0) * w * K) * n};
}

// A coefficient as a word: value x 2^shift, truncated, saturated.
inline int64_t word(double value, int shift) {
    const double v = std::ldexp(value, shift);
    if (v >= 2147483648.0) return INT32_MAX;
    if (v <= -2147483649.0) return INT32_MIN;
    return int64_t(std::trunc(v));
}

// One single-precision step at the word's magnitude (at least 1).
inline int64_t floatStep(int64_t w) {
    if (w == 0) return 1;
    return std::max<int64_t>(1, int64_t(std::ldexp(1.0, std::ilogb(double(w)) - 23)));
}

// A word of the library against the reference word, within one step.
inline ::testing::AssertionResult nearWord(const char* what, int64_t actual, int64_t expected) {
    const int64_t tolerance = floatStep(expected);
    if (std::llabs(actual - expected) <= tolerance) return ::testing::AssertionSuccess();
    char text[160];
    std::snprintf(text, sizeof text, "%s: 0x%08X, reference 0x%08X (step %lld)", what,
                  unsigned(actual), unsigned(expected), (long long)tolerance);
    return ::testing::AssertionFailure() << text;
}

// The comb gain tables as listed, and a comb gain's upper half for time t.
inline constexpr float kCfbA[6][7] = {
    {0, 0.0474999f, 0.0549341f, 0.03062f, 0.0115404f, 0.0035511f, 0.0009855f},
    {0, 0.0578996f, 0.0579844f, 0.029881f, 0.0108089f, 0.0032568f, 0.0008943f},
    {0, 0.062415f, 0.0590408f, 0.0294989f, 0.0104999f, 0.0031378f, 0.0008581f},
    {0, 0.0795528f, 0.0617587f, 0.0277432f, 0.0093443f, 0.002715f, 0.0007319f},
    {0, 0.0916732f, 0.062483f, 0.0261871f, 0.0085097f, 0.0024278f, 0.0006486f},
    {0, 0.1107066f, 0.061084f, 0.0228999f, 0.0070273f, 0.0019476f, 0.0005127f}};
inline constexpr float kCfbB[6][7] = {
    {0.000128f, 0.0113f, 0.106299f, 0.326036f, 0.570995f, 0.755642f, 0.869277f},
    {0.000319f, 0.017867f, 0.133666f, 0.365603f, 0.604651f, 0.777593f, 0.881813f},
    {0.000457f, 0.021376f, 0.146206f, 0.382369f, 0.61836f, 0.786359f, 0.886769f},
    {0.001553f, 0.039407f, 0.198513f, 0.445548f, 0.667494f, 0.817003f, 0.903882f},
    {0.00342f, 0.05848f, 0.241826f, 0.491758f, 0.701255f, 0.83741f, 0.915101f},
    {0.011993f, 0.109511f, 0.330924f, 0.57526f, 0.758459f, 0.870895f, 0.933218f}};
inline uint16_t combHalf(int comb, int t) {
    const int s = int(std::floor(std::log2(double(t))));
    const double start = std::exp2(s);
    const double g = (double(kCfbA[comb][s]) * (t - start) + double(kCfbB[comb][s])) * 2147483648.0;
    return uint16_t(int32_t(std::trunc(g)) >> 16);
}

// The all-pass gain half: g, g^10 and 1 - g^10 in single precision, the
// product in double.
inline uint16_t allpassHalf(int t) {
    const float g = 1.0f - float(t) / 100.0f;
    float h = 1.0f;
    for (int i = 0; i < 10; ++i)
        h *= g;
    return uint16_t(int32_t(std::trunc(double(1.0f - h) * 1509949440.0)) >> 16);
}

// Six blocks filled with a pattern (word w of block r holds 0xA5rrww with
// the rate and the word in it), so that words an encoder leaves alone show.
inline hx::panel::DspBlocks patterned() {
    hx::panel::DspBlocks blocks;
    for (int r = 0; r < hx::panel::kRateCount; ++r)
        for (int w = 0; w < 64; ++w)
            blocks[r].setUWord(w, 0xA5000000u | uint32_t(r << 8) | uint32_t(w));
    return blocks;
}

inline bool untouched(const hx::panel::DspBlocks& blocks, int rate, int w) {
    return blocks[rate].uword(w) == (0xA5000000u | uint32_t(rate << 8) | uint32_t(w));
}

// Runs f with standard output captured: mutes the high-pass's trace.
template <class F> void quietly(F f) {
    testing::internal::CaptureStdout();
    f();
    testing::internal::GetCapturedStdout();
}

} // namespace dspref

// Puts the process-wide settings (rate index, cut frequency, EQ state) back
// after each case, so the order of cases does not matter.
class DspGlobals : public ::testing::Test {
protected:
    void SetUp() override { saved = current(); }
    void TearDown() override { restore(saved); }

    struct State {
        int32_t rate, cut, on, lg, lf, mg, mf, mq, hg, hf;
    };
    static State current() {
        using namespace hx::panel;
        return {gSampleRate, gCutFrequency, gEqOn, gEqLGain, gEqLFreq,
                gEqMGain,    gEqMFreq,      gEqMQ, gEqHGain, gEqHFreq};
    }
    static void restore(const State& s) {
        using namespace hx::panel;
        gSampleRate = s.rate, gCutFrequency = s.cut, gEqOn = s.on, gEqLGain = s.lg;
        gEqLFreq = s.lf, gEqMGain = s.mg, gEqMFreq = s.mf, gEqMQ = s.mq, gEqHGain = s.hg;
        gEqHFreq = s.hf;
    }

    State saved{};
};
