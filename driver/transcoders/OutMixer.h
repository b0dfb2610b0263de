// Output mixers: fold the computer's playback channels into one stereo mix
// by per-channel gain fractions, and route each output pair to that mix, to
// one playback pair unchanged, or to silence. In place, on count frames of
// 2, 4 or 6 ring samples.
//
// Real-time path: no allocation, no lock, no logging, no floating point.
// The arithmetic wraps modulo 2^32 like the device's own; a gain whose
// denominator is 0 (the whole-table store copies tables unchecked)
// contributes nothing rather than trapping.
#pragma once

#include <bit>
#include <cstdint>
#include <sys/types.h>

#include "abi/QN_Fraction.h"

// A fixed denominator's division of a mixer input (a ring sample shifted
// down to its 24 bits, -2^23 .. 2^23 - 1) by a multiplication and a shift:
// the quotient truncated toward zero, exactly the division's, for every
// such input and every 32-bit denominator (negative ones and INT32_MIN
// included; 0 gives 0, as the mixer's zero-denominator rule wants).
//
// For |d| <= 2^l and magic = floor(2^(24 + l) / |d|) + 1, magic x |d| lies
// in (2^(24 + l), 2^(24 + l) + 2^l], which makes (n x magic) >> (24 + l)
// the floor of n / |d| for every n below 2^24; the sign is put back after.
// magic stays below 2^25 + 1 and the product below 2^50.
struct OutMixerDivisor {
    uint32_t magic = 0;    // 0 for a zero denominator: every quotient 0
    uint32_t shift = 0;    // 24 + l
    uint32_t negative = 0; // all ones for a negative denominator

    static constexpr OutMixerDivisor of(int32_t d) {
        OutMixerDivisor r;
        if (d == 0) return r;
        const uint32_t a = d < 0 ? 0u - uint32_t(d) : uint32_t(d); // 2^31 for INT32_MIN
        const uint32_t l = a == 1 ? 0 : 32 - uint32_t(std::countl_zero(a - 1));
        r.shift = 24 + l;
        r.magic = uint32_t((uint64_t(1) << r.shift) / a + 1);
        r.negative = d < 0 ? ~0u : 0u;
        return r;
    }

    // x / d truncated toward zero, for x in -2^23 .. 2^23 - 1.
    constexpr int32_t divide(int32_t x) const {
        const uint32_t sign = uint32_t(x >> 31);
        const uint32_t magnitude = (uint32_t(x) ^ sign) - sign;
        const uint32_t q = uint32_t((uint64_t(magnitude) * magic) >> shift);
        const uint32_t flip = sign ^ negative;
        return int32_t((q ^ flip) - flip);
    }
};

typedef u_int32_t (*OUT_MIXER_FNC)(u_int32_t* frames, u_int32_t count, QN_Fraction* left,
                                   QN_Fraction* right, char* routing);

extern "C" {

// routing byte k picks the source of output pair k: 0 the mix, n in
// 1..C/2 playback pair n-1, anything else silence (outMixer2CH: any nonzero
// byte passes pair 0 through). The result carries nothing.
u_int32_t outMixer2CH(u_int32_t* frames, u_int32_t count, QN_Fraction* left, QN_Fraction* right,
                      char* routing);
u_int32_t outMixer4CH(u_int32_t* frames, u_int32_t count, QN_Fraction* left, QN_Fraction* right,
                      char* routing);
u_int32_t outMixer6CH(u_int32_t* frames, u_int32_t count, QN_Fraction* left, QN_Fraction* right,
                      char* routing);

} // extern "C"
