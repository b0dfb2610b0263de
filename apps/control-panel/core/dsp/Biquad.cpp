// Biquad coefficient functions and their tables.
//
// Precision is chosen so the words match what the DSP was tuned with: the
// EQ's divisions run in double and the results are stored as float; the
// high-pass runs in extended precision; the fixed words are formed from the
// stored floats in single precision.
#include "apps/control-panel/core/dsp/Biquad.h"

#include <cmath>
#include <cstdio>

#include "apps/control-panel/core/dsp/DspConvert.h"

namespace hx::panel {

int32_t gCutFrequency = 0;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Pre-warped angular frequency, computed in double, stored as float.
float prewarp(double fs, double f) {
    return float(2.0 * fs * std::tan(kPi * f / fs));
}

FilterTables buildFilterTables() {
    FilterTables t{};
    for (int i = 0; i < kGainTableSize; ++i)
        t.g_tbl[i] = i <= kGainIndexMax ? float(std::pow(10.0, gain_db_tbl[i] / 20.0)) : 0.0f;
    for (int r = 0; r < kRateCount; ++r) {
        const double fs = double(SampleRateTable[r]);
        t.kfs[r] = float(fs);
        for (int i = 0; i < kFreqTableSize; ++i)
            t.f_tbl[r][i] = prewarp(fs, freq_table[i]);
        for (int i = 0; i < kCutFrequencyCount; ++i)
            t.kHpf[r][i] = prewarp(fs, 1000.0 * std::pow(4.0, i / 20.0));
    }
    return t;
}

int32_t rateIndex() {
    return clampIndex(gSampleRate, 0, kRateCount - 1);
}

// b[0] x 2^29: the fixed format has no room for b[0] = 4, whose word stays
// at 0x80000000 (the saturated value); the DSP never reads it.
int32_t sb0Word(float b0) {
    const float v = b0 / 4.0f * 2147483648.0f;
    if (!(v < 2147483648.0f && v > -2147483648.0f)) return kWordMin;
    return truncateToWord(v);
}

// The fixed words of the three functions, from the stored floats in single
// precision (sb0 is the caller's).
void fixedWords(Biquad& q) {
    constexpr float kScale = 2147483648.0f; // 2^31
    q.sa0_orig = truncateToWord(q.a[0] / 4.0f * kScale);
    q.sa0_div2 = truncateToWord(q.a[0] / 8.0f * kScale);
    q.sa1_orig = truncateToWord(q.a[1] / 4.0f * kScale);
    q.sa1_div2 = truncateToWord(q.a[1] / 8.0f * kScale);
    q.sa2 = truncateToWord(q.a[2] / 4.0f * kScale);
    q.sb1 = truncateToWord(q.b[1] / 4.0f * kScale);
    q.sb2 = truncateToWord(q.b[2] / 4.0f * kScale);
}

} // namespace

const FilterTables& filterTables() {
    static const FilterTables tables = buildFilterTables();
    return tables;
}

void Biquad::onInitParams(bool truncate) {
    if (truncate) {
        for (int32_t* w : {&sa0_orig, &sa0_div2, &sa1_orig, &sa1_div2, &sa2, &sb0, &sb1, &sb2})
            *w = int32_t(uint32_t(*w) & 0xFFFF0000u);
    }
    for (int i = 0; i < 4; ++i)
        x[i] = y[i] = 0.0f;
    a[0] /= 4.0f;
    a[1] /= 4.0f;
    a[2] /= 4.0f;
    b[1] /= 4.0f;
    b[2] /= 4.0f;
    b[0] = 4.0f;
    a[3] = b[3] = 0.0f;
}

void EqualizerCoefMid(Biquad& q, bool truncate) {
    const FilterTables& t = filterTables();
    const int32_t rate = rateIndex();
    const int32_t gain = clampIndex(gEqMGain, 0, kGainIndexMax);
    const double G = t.g_tbl[gain];
    const int32_t dB = gain_db_tbl[gain];
    const double w = t.f_tbl[rate][clampIndex(gEqMFreq, 0, kFreqTableSize - 1)];
    const double qf = q_tbl[clampIndex(gEqMQ, 0, kQTableSize - 1)];
    const double K = 2.0 * double(SampleRateTable[rate]);
    const double s = K * K + w * w;
    const double D = w * qf * K;
    double a0, a1, a2, b1, b2;
    if (dB > 0) { // boost
        const double n = 1.0 / (s + D);
        a0 = (s + D * G) * n;
        a1 = 2.0 * (w * w - K * K) * n;
        a2 = (s - D * G) * n;
        b1 = -a1;
        b2 = -(s - D) * n;
    } else { // cut, and 0 dB with G = 1: flat
        const double n = 1.0 / (s + D / G);
        a0 = (s + D) * n;
        a1 = 2.0 * (w * w - K * K) * n;
        a2 = (s - D) * n;
        b1 = -a1;
        b2 = -(s - D / G) * n;
    }
    q.a[0] = float(a0);
    q.a[1] = float(a1);
    q.a[2] = float(a2);
    q.b[1] = float(b1);
    q.b[2] = float(b2);
    q.b[0] = 4.0f;
    fixedWords(q);
    q.sb0 = sb0Word(q.b[0]);
    q.onInitParams(truncate);
}

void EqualizerCoefHighLow(Biquad& q, bool truncate) {
    const FilterTables& t = filterTables();
    const int32_t rate = rateIndex();
    const double K = 2.0 * double(SampleRateTable[rate]);

    const int32_t lowGain = clampIndex(gEqLGain, 0, kGainIndexMax);
    const double GL = t.g_tbl[lowGain];
    const double wL = t.f_tbl[rate][clampIndex(gEqLFreq, 0, kFreqTableSize - 1)];
    double m, o, r;
    if (gain_db_tbl[lowGain] > 0) {
        m = (GL * wL + K) / (wL + K);
        o = (GL * wL - K) / (wL + K);
        r = -(wL - K) / (wL + K);
    } else {
        const double d = wL / GL + K;
        m = (wL + K) / d;
        o = (wL - K) / d;
        r = -(wL / GL - K) / d;
    }

    const int32_t highGain = clampIndex(gEqHGain, 0, kGainIndexMax);
    const double GH = t.g_tbl[highGain];
    const double wH = t.f_tbl[rate][clampIndex(gEqHFreq, 0, kFreqTableSize - 1)];
    double w, v, u;
    if (gain_db_tbl[highGain] > 0) {
        w = (wH + GH * K) / (wH + K);
        v = (wH - GH * K) / (wH + K);
        u = -(wH - K) / (wH + K);
    } else {
        const double e = wH * GH + K;
        w = (wH * GH + K * GH) / e;
        v = (wH * GH - K * GH) / e;
        u = -(wH * GH - K) / e;
    }

    q.a[0] = float(m * w);
    q.a[1] = float(o * w + m * v);
    q.a[2] = float(o * v);
    q.b[1] = float(r + u);
    q.b[2] = float(-(r * u));
    q.b[0] = 4.0f;
    fixedWords(q);
    q.sb0 = kWordMin; // the shelf function's constant
    q.onInitParams(truncate);
}

void Hpf6Coeffs(Biquad& q) {
    const FilterTables& t = filterTables();
    const int32_t rate = rateIndex();
    const long double K = 2.0L * t.kfs[rate];
    const long double w = t.kHpf[rate][clampIndex(gCutFrequency, 0, kCutFrequencyCount - 1)];
    const long double sqrt2 = 1.414213562L;
    const long double n = 1.0L / (K * K + sqrt2 * w * K + w * w);
    const long double a0 = K * K * n;
    q.a[0] = float(a0);
    q.a[1] = float(-2.0L * a0);
    q.a[2] = float(a0);
    q.b[1] = float(-2.0L * (w * w - K * K) * n);
    q.b[2] = float(-(w * w + K * K - sqrt2 * w * K) * n);
    std::printf("a0=%.2f, a1=%.2f, a2=%.2f, b0=%.2f, b1=%.2f\n", double(q.a[0]), double(q.a[1]),
                double(q.a[2]), double(q.b[1]), double(q.b[2]));
    fixedWords(q);
    q.sb0 = sb0Word(q.b[0]); // b[0] as the biquad holds it
    q.onInitParams(false);
}

} // namespace hx::panel
