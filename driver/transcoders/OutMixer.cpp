// Output mixers. Real-time path: no allocation, no lock, no logging.
//
// Products, sums and the final shift run in unsigned 32-bit arithmetic, so
// the wrap-around the device expects of large gains is well defined here.
//
// One term of the mix is (x / d) * n halved toward zero, summed per side,
// the sum doubled. The caller's tables hold still for the whole call (the
// client mixer hands each packet one set it owns until its next packet), so
// each term's kind and divisor are worked out once per call: a term whose
// numerator or denominator is 0 adds nothing and is skipped; 1/1 and -1/1
// take the sample as it is; a power-of-two denominator divides by a shift;
// any other by OutMixerDivisor. The mix is computed only when an output
// pair is routed to it. The terms run a block of frames at a time, one
// channel (both sides) over the whole block, four frames at a time in SSE2
// registers where the processor has them, the rest one by one; a channel
// whose sides share one gain works each term out once for both. The stereo
// mixer's mix, with SSE2, runs on the interleaved frames as they lie, two
// frames a register (mixStereo), and writes each frame once.
#include "driver/transcoders/OutMixer.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t kBlock = 64; // frames per block

// How one side's gain of a channel divides: not at all (numerator or
// denominator 0: the term adds nothing), by +-1 with numerator 1, by a
// power of two with a shift, or by OutMixerDivisor.
enum Kind { kSkip, kUnit, kPowerOfTwo, kGeneral, kKinds };

struct Gain {
    uint32_t log2 = 0; // kPowerOfTwo: |d| = 2^log2
    OutMixerDivisor divisor;
    uint32_t numerator = 0;
};

Kind kindOf(const QN_Fraction& f, Gain& g) {
    const int32_t d = f.nDenominator;
    const int32_t n = f.nNumerator;
    if (d == 0 || n == 0) return kSkip; // the zero-denominator rule, or (x / d) * 0
    g.numerator = uint32_t(n);
    g.divisor = OutMixerDivisor::of(d);
    const uint32_t a = d < 0 ? 0u - uint32_t(d) : uint32_t(d);
    g.log2 = uint32_t(std::countr_zero(a));
    if (a == 1 && n == 1) return kUnit;
    return std::has_single_bit(a) ? kPowerOfTwo : kGeneral;
}

// One term, (x / d) * n (wrapping) halved toward zero.
template <Kind K> inline uint32_t halfTerm(int32_t x, const Gain& g) {
    uint32_t product;
    if (K == kUnit) {
        const uint32_t flip = g.divisor.negative;
        product = (uint32_t(x) ^ flip) - flip;
    } else if (K == kPowerOfTwo) {
        // x / |d| truncated toward zero (a negative x is biased up first;
        // x + bias cannot overflow, as x is then negative), d's sign after.
        const uint32_t bias = (uint32_t(1) << g.log2) - 1;
        const uint32_t sign = uint32_t(x >> 31);
        const uint32_t q = uint32_t(int32_t(uint32_t(x) + (bias & sign)) >> g.log2);
        const uint32_t flip = g.divisor.negative;
        product = ((q ^ flip) - flip) * g.numerator;
    } else {
        product = uint32_t(g.divisor.divide(x)) * g.numerator;
    }
    // int32(product) / 2, truncated toward zero.
    return uint32_t((int32_t(product) + int32_t(product >> 31)) >> 1);
}

#if defined(__SSE2__)
// The same terms four frames at a time in SSE2 registers, lane for lane the
// scalar halfTerm's arithmetic: the magnitude's 64-bit products with the
// reciprocal (two lanes per multiplication), their shift, the signs put
// back, the wrapping product with the numerator and the halving.
struct VectorGain {
    __m128i magic, negative, numerator, bias;
    __m128i shift, log2; // shift counts
    explicit VectorGain(const Gain& g)
        : magic(_mm_set1_epi32(int32_t(g.divisor.magic))),
          negative(_mm_set1_epi32(int32_t(g.divisor.negative))),
          numerator(_mm_set1_epi32(int32_t(g.numerator))),
          bias(_mm_set1_epi32(int32_t((uint32_t(1) << g.log2) - 1))),
          shift(_mm_cvtsi32_si128(int32_t(g.divisor.shift))),
          log2(_mm_cvtsi32_si128(int32_t(g.log2))) {}
};

// The low 32 bits of each lane's product.
inline __m128i multiplyLow(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

template <Kind K> inline __m128i halfTerms(__m128i x, __m128i sign, const VectorGain& g) {
    __m128i product;
    if (K == kUnit) {
        product = _mm_sub_epi32(_mm_xor_si128(x, g.negative), g.negative);
    } else if (K == kPowerOfTwo) {
        const __m128i q = _mm_sra_epi32(_mm_add_epi32(x, _mm_and_si128(g.bias, sign)), g.log2);
        product = multiplyLow(_mm_sub_epi32(_mm_xor_si128(q, g.negative), g.negative), g.numerator);
    } else {
        // |x| <= 2^23 and magic < 2^25 + 1: each quotient fits the low half
        // of its 64-bit lane, so the odd lanes shift back up into place.
        const __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(x, sign), sign);
        const __m128i even = _mm_srl_epi64(_mm_mul_epu32(magnitude, g.magic), g.shift);
        const __m128i odd =
            _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(magnitude, 32), g.magic), g.shift);
        const __m128i q = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
        const __m128i flip = _mm_xor_si128(sign, g.negative);
        product = multiplyLow(_mm_sub_epi32(_mm_xor_si128(q, flip), flip), g.numerator);
    }
    return _mm_srai_epi32(_mm_add_epi32(product, _mm_srli_epi32(product, 31)), 1);
}

// The first sample of four frames of C samples. For C == 2, samples 0 and
// 2 of one load and 4 and 6 of another that starts at 3: nothing past the
// fourth frame's sample is read.
template <unsigned C> inline __m128i loadFour(const u_int32_t* samples) {
    if (C == 2) {
        const __m128 a =
            _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples)));
        const __m128 b =
            _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 3)));
        return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return _mm_setr_epi32(int32_t(samples[0]), int32_t(samples[C]), int32_t(samples[2 * C]),
                          int32_t(samples[3 * C]));
}
#endif

// One channel's terms on both sides for `count` frames of C samples: the
// sample is loaded and shifted once for both.
template <unsigned C, Kind L, Kind R>
void addChannel(uint32_t* __restrict sumL, uint32_t* __restrict sumR,
                const u_int32_t* __restrict samples, uint32_t count, const Gain& left,
                const Gain& right) {
    const Gain l = left, r = right;
    uint32_t f = 0;
#if defined(__SSE2__)
    {
        const VectorGain vl(l), vr(r);
        for (; f + 4 <= count; f += 4) {
            // Frames f..f+3 of this channel.
            const __m128i x = _mm_srai_epi32(loadFour<C>(samples + size_t(f) * C), 8);
            const __m128i sign = _mm_srai_epi32(x, 31);
            if (L != kSkip) {
                __m128i* at = reinterpret_cast<__m128i*>(sumL + f);
                _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), halfTerms<L>(x, sign, vl)));
            }
            if (R != kSkip) {
                __m128i* at = reinterpret_cast<__m128i*>(sumR + f);
                _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), halfTerms<R>(x, sign, vr)));
            }
        }
    }
#endif
    for (; f < count; ++f) {
        const int32_t x = int32_t(samples[f * C]) >> 8;
        if (L != kSkip) sumL[f] += halfTerm<L>(x, l);
        if (R != kSkip) sumR[f] += halfTerm<R>(x, r);
    }
}

// A channel whose two sides have one gain (a centred pan): each term is
// worked out once and added to both sums.
template <unsigned C, Kind K>
void addChannelBoth(uint32_t* __restrict sumL, uint32_t* __restrict sumR,
                    const u_int32_t* __restrict samples, uint32_t count, const Gain& gain,
                    const Gain&) {
    const Gain g = gain;
    uint32_t f = 0;
#if defined(__SSE2__)
    {
        const VectorGain vg(g);
        for (; f + 4 <= count; f += 4) {
            const __m128i x = _mm_srai_epi32(loadFour<C>(samples + size_t(f) * C), 8);
            const __m128i t = halfTerms<K>(x, _mm_srai_epi32(x, 31), vg);
            __m128i* l = reinterpret_cast<__m128i*>(sumL + f);
            __m128i* r = reinterpret_cast<__m128i*>(sumR + f);
            _mm_storeu_si128(l, _mm_add_epi32(_mm_loadu_si128(l), t));
            _mm_storeu_si128(r, _mm_add_epi32(_mm_loadu_si128(r), t));
        }
    }
#endif
    for (; f < count; ++f) {
        const uint32_t t = halfTerm<K>(int32_t(samples[f * C]) >> 8, g);
        sumL[f] += t;
        sumR[f] += t;
    }
}

template <unsigned C> struct Channels {
    using Fn = void (*)(uint32_t*, uint32_t*, const u_int32_t*, uint32_t, const Gain&, const Gain&);
    template <Kind L, Kind R> static constexpr Fn one() { return &addChannel<C, L, R>; }
    template <Kind L> static constexpr std::array<Fn, kKinds> row() {
        return {one<L, kSkip>(), one<L, kUnit>(), one<L, kPowerOfTwo>(), one<L, kGeneral>()};
    }
    // By the left side's kind, then the right side's.
    static constexpr std::array<std::array<Fn, kKinds>, kKinds> table = {
        row<kSkip>(), row<kUnit>(), row<kPowerOfTwo>(), row<kGeneral>()};
    // By the kind of a gain both sides share.
    static constexpr std::array<Fn, kKinds> both = {nullptr, &addChannelBoth<C, kUnit>,
                                                    &addChannelBoth<C, kPowerOfTwo>,
                                                    &addChannelBoth<C, kGeneral>};
};

#if defined(__SSE2__)
// The stereo mix on the interleaved frames themselves, four samples (two
// frames) a register, without taking the channels apart. Lane by lane the
// register holds channel 0, 1, 0, 1. The "straight" gains are each lane's
// own side (channel 0 left, channel 1 right), the "cross" gains the other
// side (channel 0 right, channel 1 left); a frame's left sum is channel 0's
// straight term plus channel 1's cross term, its right sum channel 1's
// straight term plus channel 0's cross term: the straight terms plus the
// cross terms with each frame's two lanes swapped.
//
// A lane pair's gains are worked out as one of three kinds: both terms
// nothing; each term the sample (+-1/1) or nothing; or any fraction, by
// OutMixerDivisor (exact for every denominator, 0 giving 0; a numerator 0
// then gives 0 too).
enum PairKind { kPairSkip, kPairUnit, kPairGeneral };

struct LaneGains {
    __m128i magicEven, magicOdd, negative, numeratorEven, numeratorOdd, keep;
    __m128i shiftEven, shiftOdd; // shift counts
};

inline PairKind pairKindOf(const QN_Fraction& even, const QN_Fraction& odd, LaneGains& g) {
    Gain e, o;
    const Kind ke = kindOf(even, e), ko = kindOf(odd, o);
    const int32_t m = int32_t(e.divisor.magic), n = int32_t(o.divisor.magic);
    g.magicEven = _mm_set_epi32(0, m, 0, m);
    g.magicOdd = _mm_set_epi32(0, n, 0, n);
    const int32_t ne = int32_t(e.divisor.negative), no = int32_t(o.divisor.negative);
    g.negative = _mm_set_epi32(no, ne, no, ne);
    const int32_t ue = int32_t(e.numerator), uo = int32_t(o.numerator);
    g.numeratorEven = _mm_set_epi32(0, ue, 0, ue);
    g.numeratorOdd = _mm_set_epi32(0, uo, 0, uo);
    const int32_t ke1 = ke == kSkip ? 0 : -1, ko1 = ko == kSkip ? 0 : -1;
    g.keep = _mm_set_epi32(ko1, ke1, ko1, ke1);
    g.shiftEven = _mm_cvtsi32_si128(int32_t(e.divisor.shift));
    g.shiftOdd = _mm_cvtsi32_si128(int32_t(o.divisor.shift));
    if (ke == kSkip && ko == kSkip) return kPairSkip;
    if ((ke == kSkip || ke == kUnit) && (ko == kSkip || ko == kUnit)) return kPairUnit;
    return kPairGeneral;
}

// Four halved terms, lane for lane halfTerm's arithmetic.
template <PairKind K> inline __m128i laneHalfTerms(__m128i x, __m128i sign, const LaneGains& g) {
    __m128i product;
    if (K == kPairSkip) return _mm_setzero_si128();
    if (K == kPairUnit) {
        product = _mm_and_si128(_mm_sub_epi32(_mm_xor_si128(x, g.negative), g.negative), g.keep);
    } else {
        // The quotient's magnitude times the numerator in each 64-bit
        // lane (its low 32 bits are the wrapping product), the lanes
        // joined, the sign put back: -(q * n) is (-q) * n modulo 2^32.
        const __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(x, sign), sign);
        const __m128i even = _mm_srl_epi64(_mm_mul_epu32(magnitude, g.magicEven), g.shiftEven);
        const __m128i odd =
            _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(magnitude, 32), g.magicOdd), g.shiftOdd);
        const __m128i low = _mm_set_epi32(0, -1, 0, -1);
        const __m128i qn = _mm_or_si128(_mm_and_si128(_mm_mul_epu32(even, g.numeratorEven), low),
                                        _mm_slli_epi64(_mm_mul_epu32(odd, g.numeratorOdd), 32));
        const __m128i flip = _mm_xor_si128(sign, g.negative);
        product = _mm_sub_epi32(_mm_xor_si128(qn, flip), flip);
    }
    return _mm_srai_epi32(_mm_add_epi32(product, _mm_srli_epi32(product, 31)), 1);
}

// Each frame's two lanes swapped.
inline __m128i swapPairs(__m128i v) {
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// Same: the cross gains equal the straight ones (each channel's sides share
// one gain), so one set of terms serves both.
template <PairKind S, PairKind X, bool Same>
void mixStereoPairs(u_int32_t* samples, u_int32_t pairs, const LaneGains& straight,
                    const LaneGains& cross) {
    for (u_int32_t p = 0; p < pairs; ++p) {
        __m128i* at = reinterpret_cast<__m128i*>(samples + 4 * size_t(p));
        const __m128i x = _mm_srai_epi32(_mm_loadu_si128(at), 8);
        const __m128i sign = _mm_srai_epi32(x, 31);
        const __m128i s = laneHalfTerms<S>(x, sign, straight);
        const __m128i c = Same ? s : laneHalfTerms<X>(x, sign, cross);
        _mm_storeu_si128(at, _mm_slli_epi32(_mm_add_epi32(s, swapPairs(c)), 9));
    }
}

using StereoPairsFn = void (*)(u_int32_t*, u_int32_t, const LaneGains&, const LaneGains&);

template <PairKind S> constexpr std::array<StereoPairsFn, 3> stereoRow() {
    return {&mixStereoPairs<S, kPairSkip, false>, &mixStereoPairs<S, kPairUnit, false>,
            &mixStereoPairs<S, kPairGeneral, false>};
}
// By the straight gains' kind, then the cross gains'.
constexpr std::array<std::array<StereoPairsFn, 3>, 3> kStereoPairs = {
    stereoRow<kPairSkip>(), stereoRow<kPairUnit>(), stereoRow<kPairGeneral>()};
constexpr std::array<StereoPairsFn, 3> kStereoPairsSame = {
    &mixStereoPairs<kPairSkip, kPairSkip, true>, &mixStereoPairs<kPairUnit, kPairUnit, true>,
    &mixStereoPairs<kPairGeneral, kPairGeneral, true>};

// One term for the last odd frame, whatever its gain.
inline uint32_t anyHalfTerm(int32_t x, const QN_Fraction& f) {
    Gain g;
    switch (kindOf(f, g)) {
    case kSkip:
        return 0;
    case kUnit:
        return halfTerm<kUnit>(x, g);
    case kPowerOfTwo:
        return halfTerm<kPowerOfTwo>(x, g);
    default:
        return halfTerm<kGeneral>(x, g);
    }
}

bool sameFraction(const QN_Fraction& a, const QN_Fraction& b) {
    return a.nNumerator == b.nNumerator && a.nDenominator == b.nDenominator;
}

// The stereo mixer's mix, routed to its one pair.
void mixStereo(u_int32_t* frames, u_int32_t count, const QN_Fraction* left,
               const QN_Fraction* right) {
    LaneGains straight, cross;
    const PairKind s = pairKindOf(left[0], right[1], straight);
    const PairKind x = pairKindOf(right[0], left[1], cross);
    const bool same = sameFraction(left[0], right[0]) && sameFraction(left[1], right[1]);
    (same ? kStereoPairsSame[s] : kStereoPairs[s][x])(frames, count / 2, straight, cross);
    if (count % 2) {
        u_int32_t* last = frames + 2 * size_t(count - 1);
        const int32_t x0 = int32_t(last[0]) >> 8, x1 = int32_t(last[1]) >> 8;
        last[0] = (anyHalfTerm(x0, left[0]) + anyHalfTerm(x1, left[1])) << 9;
        last[1] = (anyHalfTerm(x0, right[0]) + anyHalfTerm(x1, right[1])) << 9;
    }
}
#endif

// A channel that adds to the mix: its gains and its pass.
struct ChannelPass {
    unsigned channel = 0;
    Gain left, right;
    void (*add)(uint32_t*, uint32_t*, const u_int32_t*, uint32_t, const Gain&,
                const Gain&) = nullptr;
};

template <unsigned C>
u_int32_t mix(u_int32_t* frames, u_int32_t count, const QN_Fraction* left, const QN_Fraction* right,
              const char* routing) {
    constexpr unsigned kPairs = C / 2;
    if (count == 0 || frames == nullptr || left == nullptr || right == nullptr ||
        routing == nullptr)
        return 0;

    // Each output pair's source: 0 the mix, 1..kPairs a playback pair,
    // anything else silence.
    unsigned route[kPairs];
    bool mixHeard = false;
    for (unsigned k = 0; k < kPairs; ++k) {
        unsigned source = static_cast<unsigned char>(routing[k]);
        if (C == 2 && source != 0)
            source = 1; // the stereo mixer passes pair 0 for any nonzero byte
        route[k] = source;
        mixHeard = mixHeard || source == 0;
    }

#if defined(__SSE2__)
    if (C == 2 && mixHeard) {
        mixStereo(frames, count, left, right);
        return 0;
    }
#endif

    ChannelPass passes[C];
    unsigned used = 0;
    for (unsigned i = 0; mixHeard && i < C; ++i) {
        ChannelPass& p = passes[used];
        const Kind l = kindOf(left[i], p.left);
        const Kind r = kindOf(right[i], p.right);
        if (l == kSkip && r == kSkip) continue;
        p.channel = i;
        const bool same = left[i].nNumerator == right[i].nNumerator &&
                          left[i].nDenominator == right[i].nDenominator;
        p.add = same ? Channels<C>::both[l] : Channels<C>::table[l][r];
        ++used;
    }

    uint32_t sumL[kBlock] = {}, sumR[kBlock] = {};
    for (u_int32_t base = 0; base < count; base += kBlock) {
        const uint32_t n = count - base < kBlock ? count - base : kBlock;
        u_int32_t* block = frames + size_t(base) * C;
        if (mixHeard) {
            for (uint32_t f = 0; f < n; ++f)
                sumL[f] = sumR[f] = 0;
            for (unsigned t = 0; t < used; ++t)
                passes[t].add(sumL, sumR, block + passes[t].channel, n, passes[t].left,
                              passes[t].right);
        }
        if (C == 2) {
            // The one pair: the mix, or playback pair 0 as it is (its low
            // byte cleared, as x << 8 does).
            if (route[0] == 0)
                for (uint32_t f = 0; f < n; ++f) {
                    block[2 * f] = sumL[f] << 9;
                    block[2 * f + 1] = sumR[f] << 9;
                }
            else
                for (uint32_t f = 0; f < 2 * n; ++f)
                    block[f] &= 0xFFFFFF00u;
            continue;
        }
        for (uint32_t f = 0; f < n; ++f) {
            u_int32_t* frame = block + size_t(f) * C;
            // Every source sample is read before any of the frame is written.
            uint32_t x[C];
            for (unsigned i = 0; i < C; ++i)
                x[i] = uint32_t(int32_t(frame[i]) >> 8);
            for (unsigned k = 0; k < kPairs; ++k) {
                uint32_t l = 0, r = 0;
                if (route[k] == 0) {
                    l = sumL[f] * 2u;
                    r = sumR[f] * 2u;
                } else if (route[k] <= kPairs) {
                    l = x[2 * (route[k] - 1)];
                    r = x[2 * (route[k] - 1) + 1];
                }
                frame[2 * k] = l << 8;
                frame[2 * k + 1] = r << 8;
            }
        }
    }
    return 0;
}

} // namespace

extern "C" {

u_int32_t outMixer2CH(u_int32_t* frames, u_int32_t count, QN_Fraction* left, QN_Fraction* right,
                      char* routing) {
    return mix<2>(frames, count, left, right, routing);
}

u_int32_t outMixer4CH(u_int32_t* frames, u_int32_t count, QN_Fraction* left, QN_Fraction* right,
                      char* routing) {
    return mix<4>(frames, count, left, right, routing);
}

u_int32_t outMixer6CH(u_int32_t* frames, u_int32_t count, QN_Fraction* left, QN_Fraction* right,
                      char* routing) {
    return mix<6>(frames, count, left, right, routing);
}

} // extern "C"
