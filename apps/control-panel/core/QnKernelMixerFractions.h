// The gains of one computer playback channel into the kernel driver's
// output mixer: as fractions (what travels) and as real numbers (where the
// next ramp starts).
#pragma once

#include <cstdint>

namespace hx::panel {

struct QnKernelMixerFractions {
    int32_t _lNumerator = 0;
    int32_t _lDenominator = 1;
    int32_t _rNumerator = 0;
    int32_t _rDenominator = 1;
    double _leftFraction = 0;
    double _rightFraction = 0;
};

} // namespace hx::panel
