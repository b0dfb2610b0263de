// The equalizer's shared state: eight process-wide knob positions that the
// equalizer engine writes, the controller's coefficient computation reads and
// the response graph draws from, with the tables that turn positions into
// decibels, hertz and bandwidth. Main thread only, no lock: every writer and
// reader runs there.
#pragma once

#include <array>
#include <cstdint>

namespace hx::panel {

extern int32_t gEqOn;    // 1 while the equalizer engine is on
extern int32_t gEqLGain; // low shelf gain: index into gain_db_tbl
extern int32_t gEqLFreq; // low shelf corner: index into freq_table
extern int32_t gEqMGain; // mid band gain: index into gain_db_tbl
extern int32_t gEqMFreq; // mid band centre: index into freq_table
extern int32_t gEqMQ;    // mid band width: index into q_tbl
extern int32_t gEqHGain; // high shelf gain: index into gain_db_tbl
extern int32_t gEqHFreq; // high shelf corner: index into freq_table (knob position + 32)

// Knob positions: 0-24 give -12..+12 dB; entries 25-27 are 0.
inline constexpr int kGainTableSize = 28;
inline constexpr int kGainIndexMax = 24;
extern const std::array<int32_t, kGainTableSize> gain_db_tbl;

// The mid band's width factor (the reciprocal of its quality factor).
inline constexpr int kQTableSize = 7;
extern const std::array<float, kQTableSize> q_tbl;

// The EQ frequencies in Hz.
inline constexpr int kFreqTableSize = 64;
extern const std::array<float, kFreqTableSize> freq_table;

// The high frequency knob's position p stands for index p + 32.
inline constexpr int32_t kEqHighFreqOffset = 32;

} // namespace hx::panel
