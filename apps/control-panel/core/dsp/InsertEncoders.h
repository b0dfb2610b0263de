// The word-writing half of the insert effect encoders: each fills the insert
// region (words 38-62) and the slot words 36 and 37 of all six parameter
// blocks from its arguments. The controller's encoder keeps the rest of the
// operation (its bridge check, the slot's bookkeeping, sending the blocks and
// setEffect) and calls one of these in between.
//
// Arguments come from knobs, texts and preferences: table indices are clamped
// into their tables (frequency 0-20, depth 0-100); compressor and noise gate
// values are codes the DSP takes as they are.
#pragma once

#include <array>
#include <cstdint>

#include "apps/control-panel/core/dsp/Biquad.h"
#include "apps/control-panel/core/dsp/QnBlubberData.h"

namespace hx::panel {

// The exciter's and de-esser's constant tables, built once on first use.
// The attack and release rows have an entry per rate; the two highest rates
// (where no insert effect runs) repeat the 96 kHz entry.
struct InsertTables {
    std::array<int32_t, 101> kExcDp; // depth -> truncate(depth / 100 x 2^31)
    std::array<int32_t, 21> kExcGn;  // cut index -> 2^30 x 10^(0.3 x index / 20)
    std::array<int32_t, 101> kDesDp; // depth -> 2^31 x 10^(-depth / 50)
    std::array<int32_t, kRateCount> kExcAtRl;
    std::array<int32_t, kRateCount> kDesAt;
    std::array<int32_t, kRateCount> kDesRl;
};
const InsertTables& insertTables();

// One second-order high-pass set of the low cut, in Q29: b0, b1, a1, a2.
struct LowcutSet {
    int32_t b0, b1, a1, a2;
};
// By rate index, then by column: 40, 80, 120 Hz.
extern const std::array<std::array<LowcutSet, 3>, kRateCount> kLowcutSets;
// The column of a frequency: 80 and 120 Hz have theirs, any other takes 40 Hz.
int lowcutColumn(int32_t frequencyHz);

void encodeCompressor(DspBlocks& blocks, int32_t sendType, int32_t threshold, int32_t ratio,
                      int32_t attack, int32_t release, int32_t gain);
void encodeNoiseGate(DspBlocks& blocks, int32_t sendType, int32_t threshold, int32_t attack,
                     int32_t release, int32_t suppression);
// Sets gCutFrequency; leaves gSampleRate at 5, the last rate its per-rate
// loop visited (the later encoders set it again before they read it).
void encodeExciter(DspBlocks& blocks, Biquad& bqHpf, int32_t sendType, int32_t frequency,
                   int32_t depth);
// Sets gCutFrequency; gSampleRate is restored.
void encodeDeEsser(DspBlocks& blocks, Biquad& bqHpf, int32_t sendType, int32_t frequency,
                   int32_t depth);
// From the shared EQ state; false, with nothing written, while gEqOn is 0.
// gSampleRate is restored.
bool encodeEqualizer(DspBlocks& blocks, Biquad& bqMid, Biquad& bqLowHigh, int32_t sendType);
// Block i gets rate i's set (no device rate is read). Writes only the filter
// words (38-42, 44-48, 50-54, 56-60); the slot words are setEffect's.
void encodeLowcut(DspBlocks& blocks, int32_t frequencyHz);

} // namespace hx::panel
