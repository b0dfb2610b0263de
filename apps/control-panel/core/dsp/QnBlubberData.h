// The DSP parameter block: 256 bytes, 64 words of 32 bits, each stored
// big-endian (most significant byte first) at byte 4 x index. The device's
// DSP takes one block for the rate it runs at; the control panel keeps six,
// one per sample rate, and sends all six to the kernel driver (which stores
// them) and the current rate's block straight to the device.
//
// Words are read and written only through the big-endian helpers below,
// never by casting the bytes: the block is a byte image of what travels on
// the wire. Many reverb words hold two 16-bit values (the upper half first);
// four of them (21, 25, 27, 29) carry a name for each half.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace hx::panel {

// Big-endian byte helpers.
inline constexpr uint32_t loadBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline constexpr void storeBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline constexpr uint16_t loadBE16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline constexpr void storeBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Sample-rate index: 0 = 44.1, 1 = 48, 2 = 88.2, 3 = 96, 4 = 176.4,
// 5 = 192 kHz; one block per index.
inline constexpr int kRateCount = 6;
inline constexpr std::array<int64_t, kRateCount> SampleRateTable = {44100, 48000,  88200,
                                                                    96000, 176400, 192000};

// The rate index the coefficient functions read. Encoders set it to each
// index in turn; between operations it holds what the last one left.
extern int32_t gSampleRate;

// The index of a device rate in Hz, or -1 for a rate outside the six (the
// callers leave gSampleRate alone then).
int32_t sampleRateIndexForRate(int64_t rateHz);

// Send types (word 36) and insert types (word 37).
enum SendType : int32_t { kSendNone = 0, kSendReverb = 1, kSendDelay = 2, kSendChorus = 3 };
enum InsertType : int32_t {
    kInsertNone = 0,
    kInsertCompressor = 1,
    kInsertNoiseGate = 2,
    kInsertExciter = 3,
    kInsertEqualizer = 4,
    kInsertDeEsser = 5,
    kInsertLowcut = 6,
    kInsertLimiter = 7,
    kInsertLowcutLimiter = 8,
};

// Word indices the encoders and the controller name.
enum BlubberWord : int {
    kWordVolRv = 0,
    kWordPredelayEnd = 13,
    kWordReserved20c = 35,
    kWordSendType = 36,
    kWordInsertType = 37,
    kWordShared40 = 40, // insert effects, and the delay's and chorus's feedback delay
    kWordInsertChannel = 63,
};

// Insert channel codes (word 63) by insert channel index 0-12.
inline constexpr int kInsertChannelCount = 13;
extern const std::array<int32_t, kInsertChannelCount> gInsertChannels;

// The code for an insert channel index: 0 for -1 (no channel); false for an
// index outside -1..12, which the caller refuses.
bool insertChannelCode(int32_t index, int32_t& code);

struct QnBlubberData {
    uint8_t bytes[256];

    static constexpr int kWords = 64;

    int32_t word(int i) const { return int32_t(loadBE32(bytes + 4 * i)); }
    uint32_t uword(int i) const { return loadBE32(bytes + 4 * i); }
    void setWord(int i, int32_t v) { storeBE32(bytes + 4 * i, uint32_t(v)); }
    void setUWord(int i, uint32_t v) { storeBE32(bytes + 4 * i, v); }

    uint16_t upperHalf(int i) const { return loadBE16(bytes + 4 * i); }
    uint16_t lowerHalf(int i) const { return loadBE16(bytes + 4 * i + 2); }
    void setHalves(int i, uint16_t upper, uint16_t lower) {
        storeBE16(bytes + 4 * i, upper);
        storeBE16(bytes + 4 * i + 2, lower);
    }
};
static_assert(sizeof(QnBlubberData) == 256);

// The six blocks in rate order: the 1,536 bytes of the kernel driver's
// request and of its "ReverbBuffers" property.
using DspBlocks = std::array<QnBlubberData, kRateCount>;
static_assert(sizeof(DspBlocks) == 1536);

// Words 36 and 37 of all six blocks.
void setSlotTypes(DspBlocks& blocks, int32_t sendType, int32_t insertType);

// The block's own word names, in word order, as the export writes them: 62
// whole words and the two halves of words 21, 25, 27 and 29 (words 36 and
// 37, the slot types, have no name and are not exported). A name's
// hexadecimal suffix, where it has one, is 0x180 + 4 x the word index.
struct BlubberWordName {
    const char* name;
    uint8_t word;
    enum Part : uint8_t { kWhole, kUpper, kLower } part;
};
inline constexpr int kBlubberNameCount = 66;
extern const std::array<BlubberWordName, kBlubberNameCount> kBlubberWordNames;

// The exported value of a named entry: the whole word read as signed 32
// bits, or the unsigned 16-bit half.
int64_t exportValue(const QnBlubberData& block, const BlubberWordName& entry);

} // namespace hx::panel
