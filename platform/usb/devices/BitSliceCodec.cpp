#include "platform/usb/devices/BitSliceCodec.h"

#include <algorithm>
#include <cstring>

namespace hx::usb::devices::bitslice {

namespace {

// The 8 x 8 bit matrix in `x` (row r the byte r, column c its bit c)
// transposed: bit c of byte r becomes bit r of byte c.
uint64_t transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    return x ^ t ^ (t << 28);
}

// Eight lanes' 24-bit values as 24 byte units, most significant bit first:
// bit j of units[i] is bit 23 - i of lanes[j].
void lanesToUnits(const uint32_t lanes[8], uint8_t units[24]) {
    for (uint32_t k = 0; k < 3; ++k) {
        uint64_t x = 0;
        for (uint32_t j = 0; j < 8; ++j)
            x |= (uint64_t)((lanes[j] >> (8 * k)) & 0xFF) << (8 * j);
        x = transpose8(x);
        for (uint32_t r = 0; r < 8; ++r)
            units[23 - 8 * k - r] = (uint8_t)(x >> (8 * r));
    }
}

// The other way: the 24-bit value of each of the eight lanes of 24 byte
// units.
void unitsToLanes(const uint8_t* units, uint32_t lanes[8]) {
    for (uint32_t j = 0; j < 8; ++j)
        lanes[j] = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        uint64_t x = 0;
        for (uint32_t r = 0; r < 8; ++r)
            x |= (uint64_t)units[23 - 8 * k - r] << (8 * r);
        x = transpose8(x);
        for (uint32_t j = 0; j < 8; ++j)
            lanes[j] |= (uint32_t)((x >> (8 * j)) & 0xFF) << (8 * k);
    }
}

} // namespace

void encodeInputBlock(const uint32_t* samples, uint32_t channels, uint32_t unit, uint8_t* block) {
    std::memset(block, 0, kBlockBytes);
    const uint32_t ub = unit == 2 ? 2 : 1;
    const uint32_t sent = std::min(channels, 16 * ub);
    for (uint32_t f = 0; f < framesPerBlock(ub); ++f) {
        const uint32_t* frame = samples + (size_t)f * channels;
        uint8_t* out = block + (size_t)f * 64 * ub;
        // Byte g of a unit carries lanes 8g..8g+7; lane k of half h is
        // channel 2k + h.
        for (uint32_t half = 0; half < 2; ++half) {
            for (uint32_t g = 0; g < ub; ++g) {
                uint32_t lanes[8];
                for (uint32_t j = 0; j < 8; ++j) {
                    const uint32_t c = half + 2 * (8 * g + j);
                    lanes[j] = c < sent ? frame[c] : 0;
                }
                uint8_t units[24];
                lanesToUnits(lanes, units);
                for (uint32_t i = 0; i < 24; ++i)
                    out[(size_t)(i + 32 * half) * ub + g] = units[i];
            }
        }
    }
}

void decodeOutputFrames(const uint8_t* packet, bool int964, uint32_t frames, uint32_t channels,
                        uint32_t* samples) {
    for (uint32_t f = 0; f < frames; ++f) {
        const uint8_t* in = packet + outFrameOffset(int964, f);
        uint32_t lanes[2][8];
        unitsToLanes(in, lanes[0]);
        unitsToLanes(in + 24, lanes[1]);
        uint32_t* frame = samples + (size_t)f * channels;
        // Byte units carry eight lanes: channels past 16 read as 0.
        for (uint32_t c = 0; c < channels; ++c)
            frame[c] = c / 2 < 8 ? lanes[c % 2][c / 2] : 0;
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
        uint32_t lanes[2][8];
        unitsToLanes(in, lanes[0]);
        unitsToLanes(in + 24, lanes[1]);
        // The even half's lane 4 completes the frame held back.
        const uint32_t b = lanes[0][4];
        if (mChannels == 10) mHeld[9] = b;
        for (uint32_t c = 0; c < mChannels; ++c)
            samples[(size_t)f * mChannels + c] = mHeld[c];
        if (pair) {
            pair[2 * f] = mHeldA;
            pair[2 * f + 1] = b;
        }
        for (uint32_t c = 0; c < 8; ++c)
            mHeld[c] = lanes[c % 2][c / 2];
        mHeldA = lanes[1][4];
        if (mChannels == 10) mHeld[8] = mHeldA;
    }
}

} // namespace hx::usb::devices::bitslice
