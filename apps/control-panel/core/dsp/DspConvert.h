// The one place where the control panel's DSP maths turn numbers into the
// device's 32-bit parameter words.
//
// Everything the DSP reads is a signed 32-bit word (or two 16-bit halves of
// one). Values arrive from knobs, texts and stored preferences, so none of
// them is trusted to fit: a float or double becomes a word by truncation
// toward zero, saturated by sign (a coefficient outside the fixed format
// gives the largest word of its sign, never an undefined conversion), and
// NaN gives 0. A product of an argument with a rate or a scale is formed in
// 64 bits and saturated to 32 before it is stored. Table indices are clamped
// into their tables here too, so no encoder reads outside one.
#pragma once

#include <cstdint>
#include <limits>

namespace hx::panel {

inline constexpr int32_t kWordMax = std::numeric_limits<int32_t>::max();
inline constexpr int32_t kWordMin = std::numeric_limits<int32_t>::min();

// Truncation toward zero with sign saturation; NaN -> 0. A float argument
// widens to double exactly, so one function serves both precisions.
constexpr int32_t truncateToWord(double v) {
    if (v != v) // NaN
        return 0;
    if (v >= 2147483648.0) return kWordMax;
    if (v <= -2147483649.0) return kWordMin;
    return static_cast<int32_t>(v); // in range: the cast truncates toward zero
}

// A 64-bit intermediate saturated into a word.
constexpr int32_t saturateToWord(int64_t v) {
    if (v > kWordMax) return kWordMax;
    if (v < kWordMin) return kWordMin;
    return static_cast<int32_t>(v);
}

// a × b / d with the product in 64 bits (two 32-bit factors always fit) and
// the division truncating toward zero, saturated into a word. d is a positive
// constant of the caller (a rate divisor, a percent).
constexpr int32_t mulDivToWord(int32_t a, int32_t b, int32_t d) {
    return saturateToWord(static_cast<int64_t>(a) * b / d);
}

// A signed word halved, truncating toward zero (-3 -> -1), as the low cut's
// half-scale words need; never a shift, which rounds negative values down.
constexpr int32_t halveTowardZero(int32_t v) {
    return v / 2;
}

// The upper 16 bits of a word, by an arithmetic shift, as a half.
constexpr uint16_t upperBitsOf(int32_t v) {
    return static_cast<uint16_t>(v >> 16);
}

// Two 16-bit halves joined into one word, the first in the upper half.
constexpr uint32_t joinHalves(uint16_t upper, uint16_t lower) {
    return (static_cast<uint32_t>(upper) << 16) | lower;
}

// v clamped into lo..hi (an index into a table of hi + 1 entries).
constexpr int32_t clampIndex(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace hx::panel
