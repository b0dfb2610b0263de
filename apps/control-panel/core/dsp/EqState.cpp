// The equalizer's shared state with its values at program start, and its
// tables.
#include "apps/control-panel/core/dsp/EqState.h"

namespace hx::panel {

int32_t gEqOn = 1;
int32_t gEqLGain = 12; // 0 dB
int32_t gEqLFreq = 5;  // 80 Hz
int32_t gEqMGain = 12; // 0 dB
int32_t gEqMFreq = 19; // 600 Hz
int32_t gEqMQ = 2;     // factor 1.0
int32_t gEqHGain = 12; // 0 dB
int32_t gEqHFreq = 45; // 4000 Hz

const std::array<int32_t, kGainTableSize> gain_db_tbl = {
    -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0, 1,
    2,   3,   4,   5,  6,  7,  8,  9,  10, 11, 12, 0,  0, 0,
};

const std::array<float, kQTableSize> q_tbl = {4.0f, 2.0f, 1.0f, 0.5f, 0.25f, 0.125f, 0.0625f};

const std::array<float, kFreqTableSize> freq_table = {
    32,   40,   50,   60,    70,    80,    90,    100,   125,   150,   175,   200,   225,
    250,  300,  350,  400,   450,   500,   600,   700,   800,   850,   900,   950,   1000,
    1100, 1200, 1300, 1400,  1500,  1600,  1700,  1800,  1900,  2000,  2200,  2400,  2600,
    2800, 3000, 3200, 3400,  3600,  3800,  4000,  4500,  5000,  5500,  6000,  6500,  7000,
    7500, 8000, 9000, 10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000, 18000,
};

} // namespace hx::panel
