// The reverb's parameter record. The device's reverb is a fixed network
// (pre-delay, three early-reflection taps per side, an input filter, six
// combs with feedback gains, four all-passes, an output filter) whose delay
// lines lie one after another in the DSP's delay memory; FxCtrlReverb turns a
// reverb type, a pre-delay, a reverb time and a rate family into the values
// of its words.
#pragma once

#include <array>
#include <cstdint>

namespace hx::panel {

// The reverb's inputs are clamped into these ranges: the pre-delay to
// 1-252 ms, so that the taps and the pre-delay's end stay below the first
// comb's start in the delay memory at either family.
inline constexpr int32_t kReverbTypeMax = 4;
inline constexpr int32_t kReverbPreDelayMin = 1;
inline constexpr int32_t kReverbPreDelayMax = 252;
inline constexpr int32_t kReverbTimeMin = 1;
inline constexpr int32_t kReverbTimeMax = 100;

// Delay-memory positions in 16-bit units: each is the previous one plus
// twice the next line's length in samples.
inline constexpr uint16_t kComb0Start = 0x5E88; // 24,200
inline constexpr uint16_t kComb3Start = 0x6000; // 24,576

struct FxReverbParams {
    uint16_t predelayEnd;     // lower half of word 13
    uint16_t tapLeft[3];      // 2 x L1, 2 x L2, 2 x L3 (delay-memory units)
    uint16_t tapRight[3];     // 2 x R1, 2 x R2, 2 x R3
    uint16_t level[3];        // reflection levels A, B, C
    uint32_t inputFilter[5];  // a0, a1, a2, b1, b2
    uint32_t outputFilter[5]; // a0, a1, a2, b1, b2
    int32_t combGain[6];      // G_n, full word
    int32_t allpassGain;      // A, full word
};

// The comb gain tables by comb (rows) and segment (columns), and the segment
// of each reverb time with its start.
struct CombTables {
    std::array<std::array<float, 7>, 6> kCFB_A; // slope per tenth of a second
    std::array<std::array<float, 7>, 6> kCFB_B; // value at the segment start
    std::array<uint8_t, 101> segment;           // floor(log2 t); 0 for t = 0, 1
    std::array<uint8_t, 101> segmentStart;      // 2^segment; 0 for t = 0
};
const CombTables& combTables();

// Family 0: base rate 44,100 Hz; family 1: 48,000 Hz. The arguments are
// clamped into the ranges above.
FxReverbParams FxCtrlReverb(int32_t type, int32_t preDelayMs, int32_t reverbTime, int family);

} // namespace hx::panel
