// The send encoders' words in all six blocks: delay and chorus per rate, the
// reverb's words against the tests' own reference (taps, pre-delay, combs,
// all-passes, filters) and the blocks that share a family.
#include "DspReference.h"

#include <cstring>

#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/dsp/FxCtrlReverb.h"
#include "apps/control-panel/core/dsp/SendEncoders.h"

using namespace hx::panel;

using dspref::patterned;
using dspref::untouched;

// Pre-delay word 3 is the time in ms times the block's rate over 1000. The blocks run 44.1, 48,
// 88.2, 96, 176.4 and 192 kHz, so 100 ms at 44.1 kHz gives 100 × 44100 / 1000 = 4410 samples, and
// the 20 ms feedback word 40 gives 882.
TEST(SendEncoders, DelayWordsPerRate) {
    DspBlocks blocks = patterned();
    encodeDelay(blocks, kInsertCompressor, 1, 100, 20, 16383);
    const int32_t preDelay[6] = {4410, 4800, 8820, 9600, 17640, 19200};
    const int32_t fbDelay[6] = {882, 960, 1764, 1920, 3528, 3840};
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(blocks[r].word(36), kSendDelay);
        EXPECT_EQ(blocks[r].word(37), kInsertCompressor);
        EXPECT_EQ(blocks[r].word(0), 1);
        EXPECT_EQ(blocks[r].word(3), preDelay[r]);
        EXPECT_EQ(blocks[r].word(40), fbDelay[r]);
        // The level reaches word 4 unscaled, unlike the chorus level below.
        EXPECT_EQ(blocks[r].word(4), 16383);
        // A sample of words the delay does not write must keep the values patterned() gave them.
        for (int w : {1, 2, 5, 13, 35, 38, 39, 41, 63})
            EXPECT_TRUE(untouched(blocks, r, w)) << w;
    }
}

TEST(SendEncoders, ChorusScalesDepthAndLevel) {
    DspBlocks blocks = patterned();
    encodeChorus(blocks, kInsertNone, 3, 100, 20, 16383);
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(blocks[r].word(36), kSendChorus);
        EXPECT_EQ(blocks[r].word(37), kInsertNone);
        EXPECT_EQ(blocks[r].word(0), 3);
        // Depth is a percentage mapped onto 0–32767 and truncated: 100 gives 32767, and 50 × 32767
        // / 100 = 16383.5 gives the 16383 checked at the end.
        EXPECT_EQ(blocks[r].word(3), 32767);
        // 16383 × 32767 / 100 = 5368217.61, truncated to 5368217.
        EXPECT_EQ(blocks[r].word(4), 5368217); // the engine's 0-32767 level scaled once more
        EXPECT_EQ(blocks[r].word(40), int32_t(20 * SampleRateTable[r] / 1000));
        EXPECT_TRUE(untouched(blocks, r, 1));
    }
    encodeChorus(blocks, kInsertNone, 3, 50, 0, 0);
    EXPECT_EQ(blocks[0].word(3), 16383);
}

namespace {

// The reverb's taps by the listed formulas, per type and family, for a
// clamped pre-delay.
struct Taps {
    // Tap positions in samples, left and right, three each.
    int l1, l2, l3, r1, r2, r3;
};
// f is the pre-delay in samples at 44.1 kHz (family 0) or 48 kHz (family 1). For type 4 with p =
// 42 in family 0, f = 1852 and l1 = 1852 − 1852 × 5850 / 12000 = 1852 − 902 = 950.
Taps referenceTaps(int type, int p, int family) {
    const int f = p * (family ? 48000 : 44100) / 1000;
    switch (type) {
    case 1:
        return {f - f * 4800 / 12000,        f - f * 3200 / 12000 + 1598 + 20 * 14 / 50,
                f - f * 2000 / 12000 + 1998, f - f * 4800 / 12000,
                f - f * 3200 / 12000 + 1598, f - f * 2000 / 12000 + 1998 + 20 * 18 / 50};
    case 2:
        return {f - f * 5490 / 12000 + 610,  f - f * 4100 / 12000 + 1908 + 100 * 46 / 50,
                f - f * 3000 / 12000 + 2898, f - f * 5490 / 12000 + 610,
                f - f * 4100 / 12000 + 1908, f - f * 3000 / 12000 + 2898 + 100 * 49 / 50};
    case 3:
        return {f - f * 4260 / 12000 + 213,  f - f * 3645 / 12000 + 1811 + 20 * 14 / 50,
                f - f * 3030 / 12000 + 3011, f - f * 4260 / 12000 + 213,
                f - f * 3645 / 12000 + 1811, f - f * 3030 / 12000 + 3011 + 20 * 18 / 50};
    case 4:
        return {f - f * 5850 / 12000,        f - f * 4570 / 12000 + 1580 + 70 * 14 / 50,
                f - f * 3040 / 12000 + 2790, f - f * 5850 / 12000,
                f - f * 4570 / 12000 + 1580, f - f * 3040 / 12000 + 2790 + 70 * 18 / 50};
    // Type 0, and any type not listed, has all taps at zero, as words 2–7 show in the type-zero
    // case.
    default:
        return {0, 0, 0, 0, 0, 0};
    }
}

} // namespace

TEST(SendEncoders, ReverbTypeFourGoldenWords) {
    DspBlocks blocks = patterned();
    encodeReverb(blocks, kInsertDeEsser, 4, 42, 27);
    // Each word packs two 16-bit positions, each twice the tap. In family 0, 0x076C = 1900 = 2 ×
    // 950 is l1, and 0x1574 = 5492 = 2 × (1147 + 1580 + 19) is l2.
    const uint32_t word2[2] = {0x076C1574, 0x08141640};
    const uint32_t word7[2] = {0x20CC1380, 0x21C21380};
    // The lower half is 2f + 4. At 42 ms this is 2 × 1852 + 4 = 3708 = 0x0E7C at 44.1 kHz and 2 ×
    // 2016 + 4 = 4036 = 0x0FC4 at 48 kHz.
    const uint32_t word13[2] = {0xFF000E7C, 0xFF000FC4};
    const uint16_t combs[6] = {0x5956, 0x5C9D, 0x5DEF, 0x6298, 0x65BE, 0x6AFA};
    const int combWord[6] = {15, 17, 19, 22, 23, 24};
    for (int r = 0; r < 6; ++r) {
        const int family = r % 2;
        EXPECT_EQ(blocks[r].uword(0), 0x7FFF7FFFu);
        EXPECT_EQ(blocks[r].uword(1), 0x7FFF7FFFu);
        EXPECT_EQ(blocks[r].uword(2), word2[family]) << r;
        EXPECT_EQ(blocks[r].uword(3), 0x1B001800u);
        EXPECT_EQ(blocks[r].uword(6), 0x1B001800u);
        EXPECT_EQ(blocks[r].uword(7), word7[family]) << r;
        EXPECT_EQ(blocks[r].uword(13), word13[family]) << r;
        for (int n = 0; n < 6; ++n)
            EXPECT_EQ(blocks[r].uword(combWord[n]), (uint32_t(combs[n]) << 16) | 0x4000u) << n;
        // Fixed delay-memory positions.
        EXPECT_EQ(blocks[r].uword(14), 0xFF005E88u);
        EXPECT_EQ(blocks[r].uword(16), 0xFF000000u | 35648u);
        EXPECT_EQ(blocks[r].uword(18), 0xFF000000u | 45926u);
        EXPECT_EQ(blocks[r].uword(20), 0xFF000000u | 55746u);
        EXPECT_EQ(blocks[r].uword(21), (24576u << 16) | 32834u);
        EXPECT_EQ(blocks[r].uword(25), (40084u << 16) | 45732u);
        EXPECT_EQ(blocks[r].uword(27), (48178u << 16) | 51320u);
        EXPECT_EQ(blocks[r].uword(29), (53034u << 16) | 55122u);
        // The all-pass half for time 27 sits in both halves of word 26 and again in word 28.
        EXPECT_EQ(blocks[r].uword(26), 0x56215621u);
        EXPECT_EQ(blocks[r].uword(28), 0x56215621u);
        EXPECT_EQ(blocks[r].word(36), kSendReverb);
        EXPECT_EQ(blocks[r].word(37), kInsertDeEsser);
        // The reverb leaves word 35 and words 38–63 as patterned() set them, including the shared
        // word 40.
        EXPECT_TRUE(untouched(blocks, r, 35));
        for (int w = 38; w < 64; ++w)
            EXPECT_TRUE(untouched(blocks, r, w)) << w;
    }
}

TEST(SendEncoders, ReverbTypeZeroHasNoTapsButFilters) {
    DspBlocks blocks = patterned();
    encodeReverb(blocks, kInsertNone, 0, 0, 14);
    const uint32_t input[5] = {0x2B36F88E, 0xB323DFA5, 0x21F0C0AF, 0x364EFF7A, 0xE94637DA};
    const uint32_t output[5] = {0x01D495E0, 0x03A92BBF, 0x01D495E0, 0x27010F2F, 0xF1AC9948};
    for (int w = 2; w <= 7; ++w)
        EXPECT_EQ(blocks[0].word(w), 0) << w;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(blocks[0].uword(8 + i), input[i]);
        EXPECT_EQ(blocks[0].uword(30 + i), output[i]);
    }
    EXPECT_EQ(blocks[0].lowerHalf(13), 92); // a pre-delay of 0 is 1 ms: 2 x 44 + 4
    // The 48 kHz family gets its own filter coefficients.
    EXPECT_EQ(blocks[1].uword(8), 0x2B5C4EA1u);
    EXPECT_EQ(blocks[1].uword(34), 0xF0B7907Du);
    EXPECT_EQ(blocks[0].upperHalf(15), dspref::combHalf(0, 14));
}

TEST(SendEncoders, ReverbTapsFollowTheFormulasAndStayBelowTheCombs) {
    for (int type = 0; type <= 4; ++type)
        for (int p : {1, 12, 42, 128, 252})
            for (int family = 0; family < 2; ++family) {
                // Zeroed blocks suffice, since only written halves are read.
                DspBlocks blocks{};
                encodeReverb(blocks, 0, type, p, 50);
                // Block 0 is the 44.1 kHz block and block 1 the 48 kHz block, so indexing by
                // family picks the matching rate.
                const QnBlubberData& b = blocks[family];
                const Taps t = referenceTaps(type, p, family);
                const std::string where = "type " + std::to_string(type) + " p " +
                                          std::to_string(p) + " family " + std::to_string(family);
                EXPECT_EQ(b.upperHalf(2), 2 * t.l1) << where;
                EXPECT_EQ(b.lowerHalf(2), 2 * t.l2) << where;
                EXPECT_EQ(b.upperHalf(4), 2 * t.l3) << where;
                EXPECT_EQ(b.upperHalf(5), 2 * t.r1) << where;
                EXPECT_EQ(b.lowerHalf(5), 2 * t.r2) << where;
                EXPECT_EQ(b.upperHalf(7), 2 * t.r3) << where;
                const int f = p * (family ? 48000 : 44100) / 1000;
                EXPECT_EQ(b.lowerHalf(13), 2 * f + 4) << where;
                // Every tap and the pre-delay end must stay below 24200, the first comb's position
                // in word 14.
                for (uint16_t pos : {b.upperHalf(2), b.lowerHalf(2), b.upperHalf(4), b.upperHalf(5),
                                     b.lowerHalf(5), b.upperHalf(7), b.lowerHalf(13)})
                    EXPECT_LT(pos, 24200) << where;
            }
}

// A pre-delay beyond the reverb's delay memory is held at 252 ms, so its end
// and its taps stay below the first comb.
TEST(SendEncoders, ReverbPreDelayIsClamped) {
    // Pre-delays above 252, up to INT32_MAX, must yield words byte-identical to 252 in all six
    // blocks.
    for (int32_t p : {253, 300, 1000, INT32_MAX}) {
        DspBlocks blocks{}, held{};
        encodeReverb(blocks, 0, 2, p, 40);
        encodeReverb(held, 0, 2, 252, 40);
        // 252 ms at 48 kHz is 12096 samples, and 2 × 12096 + 4 = 24196 still lies below 24200.
        EXPECT_EQ(blocks[1].lowerHalf(13), 24196) << p;
        EXPECT_EQ(std::memcmp(&blocks, &held, sizeof blocks), 0) << p;
    }
    // Zero and negative pre-delays are taken as 1 ms: 1 × 44100 / 1000 = 44 samples, and 2 × 44 +
    // 4 = 92.
    for (int32_t p : {0, -1, INT32_MIN}) {
        DspBlocks blocks{};
        encodeReverb(blocks, 0, 4, p, 40);
        EXPECT_EQ(blocks[0].lowerHalf(13), 92) << p;
    }
}

TEST(SendEncoders, AllPassAndCombHalvesForEveryTime) {
    // Single-precision 1 - g^10: full gain from t = 83 on (a double 1 - g^10
    // would leave 0x59FF there).
    const struct {
        int t;
        uint16_t half;
    } listed[] = {{1, 0x089B}, {83, 0x5A00}, {90, 0x5A00}, {97, 0x5A00}, {100, 0x5A00}};
    for (const auto& row : listed) {
        DspBlocks blocks{};
        encodeReverb(blocks, 0, 4, 42, row.t);
        // The same half goes into the upper and lower halves of word 26.
        EXPECT_EQ(blocks[0].uword(26), joinHalves(row.half, row.half)) << row.t;
        EXPECT_EQ(dspref::allpassHalf(row.t), row.half) << row.t;
    }
    const int combWord[6] = {15, 17, 19, 22, 23, 24};
    // This sweeps all times 1–100 over all six blocks. The all-pass halves match the reference,
    // word 28 copies word 26, and each comb's lower half is always 0x4000.
    for (int t = 1; t <= 100; ++t) {
        DspBlocks blocks{};
        encodeReverb(blocks, 0, 1, 20, t);
        for (int r = 0; r < 6; ++r) {
            EXPECT_EQ(blocks[r].upperHalf(26), dspref::allpassHalf(t)) << t;
            EXPECT_EQ(blocks[r].lowerHalf(26), dspref::allpassHalf(t)) << t;
            EXPECT_EQ(blocks[r].uword(28), blocks[r].uword(26));
            for (int n = 0; n < 6; ++n) {
                EXPECT_EQ(blocks[r].upperHalf(combWord[n]), dspref::combHalf(n, t))
                    << "comb " << n << " t " << t;
                EXPECT_EQ(blocks[r].lowerHalf(combWord[n]), 0x4000);
            }
        }
    }
    // Times outside 1-100 take the nearest end.
    DspBlocks low{}, one{}, high{}, hundred{};
    encodeReverb(low, 0, 1, 20, 0);
    encodeReverb(one, 0, 1, 20, 1);
    encodeReverb(high, 0, 1, 20, 101);
    encodeReverb(hundred, 0, 1, 20, 100);
    // Time 0 gives exactly the bytes of time 1, and time 101 those of time 100.
    EXPECT_EQ(std::memcmp(&low, &one, sizeof low), 0);
    EXPECT_EQ(std::memcmp(&high, &hundred, sizeof high), 0);
}

// Only words 0–34 (35 × 4 bytes) are compared, because the slot words from 36 on are checked
// elsewhere.
TEST(SendEncoders, BlocksOfAFamilyAreEqualAndWordThirtyFiveStays) {
    for (int type = 0; type <= 4; ++type) {
        DspBlocks blocks = patterned();
        encodeReverb(blocks, kInsertLowcut, type, 25, 13);
        for (int r : {2, 4})
            EXPECT_EQ(std::memcmp(blocks[r].bytes, blocks[0].bytes, 35 * 4), 0) << type << r;
        for (int r : {3, 5})
            EXPECT_EQ(std::memcmp(blocks[r].bytes, blocks[1].bytes, 35 * 4), 0) << type << r;
        // The two families must differ. At 25 ms the pre-delay is 1102 samples at 44.1 kHz but
        // 1200 at 48 kHz.
        EXPECT_NE(std::memcmp(blocks[0].bytes, blocks[1].bytes, 35 * 4), 0);
        for (int r = 0; r < 6; ++r)
            EXPECT_TRUE(untouched(blocks, r, 35));
    }
}

// Type 99 encodes like type 4 and type −1 like type 0, byte for byte across all six blocks.
TEST(SendEncoders, ReverbTypesOutsideTheTableTakeTheNearest) {
    DspBlocks a{}, b{};
    encodeReverb(a, 0, 99, 30, 30);
    encodeReverb(b, 0, 4, 30, 30);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    encodeReverb(a, 0, -1, 30, 30);
    encodeReverb(b, 0, 0, 30, 30);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}
