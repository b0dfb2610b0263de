// The output mixer's formula, written again for the tests that check what
// the mixer made: per output pair k, routing 0 the mix ((x / d) * n halved
// toward zero, summed over the playback channels, doubled), routing n in
// 1..C/2 playback pair n-1 as it is, anything else silence. Samples are the
// mixer's: 24 bits left-aligned in 32.
#pragma once

#include <cstdint>
#include <vector>

#include "abi/QN_Fraction.h"

namespace hx::test {

inline std::vector<uint32_t> referenceMix(const std::vector<uint32_t>& in, uint32_t channels,
                                          const QN_Fraction* left, const QN_Fraction* right,
                                          const uint8_t* routing) {
    auto half = [](int32_t x, const QN_Fraction& f) {
        return uint32_t(int32_t(uint32_t(x / f.nDenominator) * uint32_t(f.nNumerator)) / 2);
    };
    std::vector<uint32_t> out(in.size());
    std::vector<int32_t> x(channels);
    for (size_t f = 0; f < in.size() / channels; ++f) {
        uint32_t sumL = 0, sumR = 0;
        for (uint32_t c = 0; c < channels; ++c) {
            x[c] = int32_t(in[f * channels + c]) >> 8;
            sumL += half(x[c], left[c]);
            sumR += half(x[c], right[c]);
        }
        for (uint32_t k = 0; k < channels / 2; ++k) {
            uint32_t l = 0, r = 0;
            if (routing[k] == 0) {
                l = sumL * 2;
                r = sumR * 2;
            } else if (routing[k] <= channels / 2) {
                l = uint32_t(x[2 * (routing[k] - 1)]);
                r = uint32_t(x[2 * (routing[k] - 1) + 1]);
            }
            out[f * channels + 2 * k] = l << 8;
            out[f * channels + 2 * k + 1] = r << 8;
        }
    }
    return out;
}

} // namespace hx::test
