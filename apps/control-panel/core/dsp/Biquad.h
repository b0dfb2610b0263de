// Biquad coefficients for the insert effects that filter (EQ, exciter,
// de-esser), in the DSP's fixed-point format, for each of the six rates.
//
// The functions read the rate index gSampleRate and the process-wide
// settings (the shared EQ state, gCutFrequency) that the engines and
// encoders set; every index they read is clamped into its table first, so a
// stray setting picks the nearest entry instead of reading past a table.
// Coefficients become words through the conversion module: truncated toward
// zero and saturated by sign, since a few extreme EQ settings (both shelves
// boosting with a high low-shelf corner) leave the fixed format.
#pragma once

#include <array>
#include <cstdint>

#include "apps/control-panel/core/dsp/EqState.h"
#include "apps/control-panel/core/dsp/QnBlubberData.h"

namespace hx::panel {

struct Biquad {
    float x[4] = {};           // last inputs, x[0] newest
    float y[4] = {};           // last outputs, y[0] newest
    float a[4] = {1, 0, 0, 0}; // a0, a1, a2 (a[3] always 0)
    float b[4] = {1, 0, 0, 0}; // b[0] output gain; b1, b2 feedback, sign folded in
    int32_t sa0_orig = 0;      // a0 x 2^29
    int32_t sa0_div2 = 0;      // a0 x 2^28
    int32_t sa1_orig = 0;      // a1 x 2^29
    int32_t sa1_div2 = 0;      // a1 x 2^28
    int32_t sa2 = 0;           // a2 x 2^29
    int32_t sb0 = 0;           // b[0] x 2^29 (never sent)
    int32_t sb1 = 0;           // b1 x 2^29
    int32_t sb2 = 0;           // b2 x 2^29

    Biquad() = default;

    // With truncate, clears the low 16 bits of the eight fixed words; then
    // zeroes the history and moves the float section to the DSP's own
    // scaling: a0, a1, a2, b1, b2 divided by 4 and b[0] = 4.
    void onInitParams(bool truncate);
};

// The cut-frequency index 0-20 of the high-pass (1 kHz to 4 kHz), set by the
// exciter and de-esser encoders.
extern int32_t gCutFrequency;
inline constexpr int kCutFrequencyCount = 21;

// The filter tables, built once on first use. Every rate has its row: the
// two highest rates take theirs by the same formulas as the four lower ones.
struct FilterTables {
    // Linear gain 10^(dB / 20) of each gain position; 25-27 are 0.
    std::array<float, kGainTableSize> g_tbl;
    // The rates as floats, for the high-pass.
    std::array<float, kRateCount> kfs;
    // Pre-warped angular frequency 2 fs tan(pi f / fs) of each EQ frequency.
    std::array<std::array<float, kFreqTableSize>, kRateCount> f_tbl;
    // The same for the high-pass corners 1000 x 4^(i / 20) Hz, i = 0-20.
    std::array<std::array<float, kCutFrequencyCount>, kRateCount> kHpf;
};
const FilterTables& filterTables();

// The EQ's mid band for rate gSampleRate.
void EqualizerCoefMid(Biquad& biquad, bool truncate);
// The EQ's low and high shelves, folded into one biquad, for rate gSampleRate.
void EqualizerCoefHighLow(Biquad& biquad, bool truncate);
// The second-order high-pass at kHpf[gSampleRate][gCutFrequency]; prints its
// coefficients on standard output.
void Hpf6Coeffs(Biquad& biquad);

} // namespace hx::panel
