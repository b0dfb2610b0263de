#include "platform/usb/devices/BitSliceCodec.h"

#include <algorithm>
#include <cstring>

namespace hx::usb::devices::bitslice {

namespace {

// The 8 x 8 bit matrix in `x` (row r the byte r, column c its bit c)
// transposed: bit c of byte r becomes bit r of byte c.
inline uint64_t transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    return x ^ t ^ (t << 28);
}

// 24 byte units (most significant bit first) as three 8 x 8 matrices, the
// third for bits 23..16: byte r of matrix k is unit 23 - 8k - r. Transposed,
// byte j of matrix k is byte k of lane j's value.
struct LaneBytes {
    uint64_t low, mid, high;
};

inline uint64_t matrixAt(const uint8_t* units) {
    uint64_t x;
    std::memcpy(&x, units, 8);
    return transpose8(__builtin_bswap64(x));
}

inline LaneBytes unitsToLaneBytes(const uint8_t* units) {
    return {matrixAt(units + 16), matrixAt(units + 8), matrixAt(units)};
}

inline uint32_t laneOf(const LaneBytes& b, uint32_t j) {
    return (uint32_t)((b.low >> (8 * j)) & 0xFF) | (uint32_t)((b.mid >> (8 * j)) & 0xFF) << 8 |
           (uint32_t)((b.high >> (8 * j)) & 0xFF) << 16;
}

// Byte r of a transposed matrix `t` into unit `top` - r of the units at `u`
// (`ub` bytes apart).
inline void putUnits(uint64_t t, uint8_t* u, uint32_t top, uint32_t ub) {
    if (ub == 1) {
        const uint64_t bytes = __builtin_bswap64(t);
        std::memcpy(u + top - 7, &bytes, 8);
        return;
    }
    for (uint32_t r = 0; r < 8; ++r)
        u[(size_t)(top - r) * ub] = (uint8_t)(t >> (8 * r));
}

} // namespace

void encodeInputBlock(const uint32_t* samples, uint32_t channels, uint32_t unit, uint8_t* block) {
    std::memset(block, 0, kBlockBytes);
    const uint32_t ub = unit == 2 ? 2 : 1;
    const uint32_t sent = std::min(channels, 16 * ub);
    for (uint32_t f = 0; f < framesPerBlock(ub); ++f) {
        const uint32_t* frame = samples + (size_t)f * channels;
        uint8_t* out = block + (size_t)f * 64 * ub;
        // Lane k of half h is channel 2k + h; byte g of a unit carries lanes
        // 8g..8g+7. Lanes past the channels stay 0.
        for (uint32_t half = 0; half < 2 && half < sent; ++half) {
            const uint32_t lanes = (sent - half + 1) / 2;
            for (uint32_t g = 0; 8 * g < lanes; ++g) {
                uint64_t m0 = 0, m1 = 0, m2 = 0;
                for (uint32_t j = 0; j < 8 && 8 * g + j < lanes; ++j) {
                    const uint32_t s = frame[half + 2 * (8 * g + j)];
                    m0 |= (uint64_t)(s & 0xFF) << (8 * j);
                    m1 |= (uint64_t)((s >> 8) & 0xFF) << (8 * j);
                    m2 |= (uint64_t)((s >> 16) & 0xFF) << (8 * j);
                }
                uint8_t* u = out + (size_t)32 * half * ub + g;
                putUnits(transpose8(m0), u, 23, ub);
                putUnits(transpose8(m1), u, 15, ub);
                putUnits(transpose8(m2), u, 7, ub);
            }
        }
    }
}

void decodeOutputFrames(const uint8_t* packet, bool int964, uint32_t frames, uint32_t channels,
                        uint32_t* samples) {
    for (uint32_t f = 0; f < frames; ++f) {
        const uint8_t* in = packet + outFrameOffset(int964, f);
        const LaneBytes even = unitsToLaneBytes(in), odd = unitsToLaneBytes(in + 24);
        uint32_t* frame = samples + (size_t)f * channels;
        // Byte units carry eight lanes: channels past 16 read as 0.
        for (uint32_t c = 0; c < channels; ++c)
            frame[c] = c / 2 < 8 ? laneOf(c % 2 ? odd : even, c / 2) : 0;
    }
}

void FifthLaneDecoder::restart() {
    for (uint32_t& s : mHeld)
        s = 0;
    mHeldA = 0;
}

void FifthLaneDecoder::decode(const uint8_t* packet, bool int964, uint32_t frames,
                              uint32_t* samples, uint32_t* pair) {
    for (uint32_t f = 0; f < frames; ++f) {
        const uint8_t* in = packet + outFrameOffset(int964, f);
        const LaneBytes even = unitsToLaneBytes(in), odd = unitsToLaneBytes(in + 24);
        // The even half's lane 4 completes the frame held back.
        const uint32_t b = laneOf(even, 4);
        if (mChannels == 10) mHeld[9] = b;
        for (uint32_t c = 0; c < mChannels; ++c)
            samples[(size_t)f * mChannels + c] = mHeld[c];
        if (pair) {
            pair[2 * f] = mHeldA;
            pair[2 * f + 1] = b;
        }
        for (uint32_t c = 0; c < 8; ++c)
            mHeld[c] = laneOf(c % 2 ? odd : even, c / 2);
        mHeldA = laneOf(odd, 4);
        if (mChannels == 10) mHeld[8] = mHeldA;
    }
}

} // namespace hx::usb::devices::bitslice
