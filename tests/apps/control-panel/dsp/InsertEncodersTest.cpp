// The insert encoders' words in all six blocks: exciter and de-esser with
// their tables, the EQ against the reference, the low cut's sets, the
// compressor's and noise gate's codes.
#include "DspReference.h"

#include <cmath>
#include <cstring>

#include "apps/control-panel/core/dsp/InsertEncoders.h"

using namespace hx::panel;

using dspref::patterned;
using dspref::quietly;
using dspref::untouched;

class InsertEncoders : public DspGlobals {};

TEST_F(InsertEncoders, ExciterAndDeEsserTables) {
    // Exciter depth entries are trunc(d/100 x 2^31): d = 1 gives 21474836.48, stored as
    // 0x0147AE14, and d = 50 gives 2^30. De-esser entries are trunc(2^31 x 10^(-d/50)) and
    // strictly falling: d = 50 gives 214748364.8, stored as 0x0CCCCCCC.
    const InsertTables& t = insertTables();
    EXPECT_EQ(&t, &insertTables()); // built once
    EXPECT_EQ(t.kExcDp[0], 0);
    EXPECT_EQ(t.kExcDp[1], 0x0147AE14);
    EXPECT_EQ(t.kExcDp[50], 0x40000000);
    EXPECT_EQ(t.kExcDp[100], 0x7FFFFFFF); // 2^31 saturates
    EXPECT_EQ(t.kDesDp[0], 0x7FFFFFFF);
    EXPECT_EQ(t.kDesDp[1], 0x7A3D3272);
    EXPECT_EQ(t.kDesDp[50], 0x0CCCCCCC);
    EXPECT_EQ(t.kExcGn[0], 0x40000000);
    EXPECT_EQ(t.kExcGn[5], 0x4C106BA5);
    EXPECT_EQ(t.kExcGn[19], 0x7B5C9174);
    EXPECT_EQ(t.kExcGn[20], 0x7FFFFFFF); // as stated, not the formula's 0x7FB260B5
    for (int d = 1; d < 100; ++d) {
        EXPECT_EQ(t.kExcDp[d], int32_t(std::trunc(d / 100.0 * 2147483648.0))) << d;
        EXPECT_EQ(t.kDesDp[d], int32_t(std::trunc(2147483648.0 * std::pow(10.0, -d / 50.0)))) << d;
        EXPECT_LT(t.kDesDp[d], t.kDesDp[d - 1]);
    }
    // The two highest rates repeat the 96 kHz entries.
    const int32_t excAtRl[6] = {0x10000000, 0x0EC6768D, 0x08446B27,
                                0x079B6E28, 0x079B6E28, 0x079B6E28};
    const int32_t desAt[6] = {0x01546790, 0x0138E0F3, 0x00AAA53C,
                              0x009CD04D, 0x009CD04D, 0x009CD04D};
    const int32_t desRl[6] = {0x00223349, 0x001F6C42, 0x00111AC8,
                              0x000FB718, 0x000FB718, 0x000FB718};
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(t.kExcAtRl[r], excAtRl[r]);
        EXPECT_EQ(t.kDesAt[r], desAt[r]);
        EXPECT_EQ(t.kDesRl[r], desRl[r]);
    }
}

TEST_F(InsertEncoders, ExciterWordsInAllSixBlocks) {
    // Patterned blocks make any word the exciter leaves alone visible; rate index 2 is set first,
    // yet each block r still gets rate r's coefficients.
    DspBlocks blocks = patterned();
    Biquad hpf;
    gSampleRate = 2;
    quietly([&] { encodeExciter(blocks, hpf, kSendDelay, 0, 50); });
    // Block 0 holds the corner-0 high-pass for rate index 0 twice, as words 38 to 42 and again as
    // 50 to 54.
    const uint32_t golden[5] = {0x1CEED0A0, 0xC6225EC0, 0x1CEED0A0, 0x399232C0, 0xE5D6F040};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(blocks[0].uword(38 + i), golden[i]) << i;
        EXPECT_EQ(blocks[0].uword(50 + i), golden[i]) << i;
    }
    for (int r = 0; r < 6; ++r) {
        const dspref::Coefs c = dspref::highPass(r, 0);
        const double coefs[5] = {c.a0, c.a1, c.a2, c.b1, c.b2};
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(
                dspref::nearWord("hpf", blocks[r].word(38 + i), dspref::word(coefs[i], 29)));
            EXPECT_EQ(blocks[r].word(50 + i), blocks[r].word(38 + i));
        }
        EXPECT_EQ(blocks[r].word(36), kSendDelay);
        EXPECT_EQ(blocks[r].word(37), kInsertExciter);
        // Words 49 and 55 both hold the exciter gain entry for index 0, and words 61 and 62 both
        // hold the block rate's attack-release entry.
        EXPECT_EQ(blocks[r].uword(49), 0x40000000u);
        EXPECT_EQ(blocks[r].uword(55), 0x40000000u); // kExcGn[0]
        EXPECT_EQ(blocks[r].word(61), insertTables().kExcAtRl[r]);
        EXPECT_EQ(blocks[r].word(62), insertTables().kExcAtRl[r]);
        // 39 + 4 is word 43, which lies between the section's two copies.
        for (int w : {0, 35, 39 + 4, 44, 48, 56, 60, 63})
            EXPECT_TRUE(untouched(blocks, r, w)) << r << " word " << w;
    }
    EXPECT_EQ(blocks[4].uword(61), 0x079B6E28u);
    EXPECT_EQ(blocks[5].uword(62), 0x079B6E28u);
    EXPECT_EQ(gSampleRate, 5); // left at the last rate its loop visited
    EXPECT_EQ(gCutFrequency, 0);
}

TEST_F(InsertEncoders, DeEsserWritesFourCopiesAndRestoresTheRate) {
    // Cut index 13, depth 50: each block gets its rate's high-pass in four copies (at 38, 44, 50
    // and 56). Unlike the exciter, gSampleRate reads 3 again afterwards and words 49 and 55 stay
    // untouched.
    DspBlocks blocks = patterned();
    Biquad hpf;
    gSampleRate = 3;
    quietly([&] { encodeDeEsser(blocks, hpf, kSendNone, 13, 50); });
    EXPECT_EQ(gSampleRate, 3);
    EXPECT_EQ(gCutFrequency, 13);
    for (int r = 0; r < 6; ++r) {
        const dspref::Coefs c = dspref::highPass(r, 13);
        const double coefs[5] = {c.a0, c.a1, c.a2, c.b1, c.b2};
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(
                dspref::nearWord("hpf", blocks[r].word(38 + i), dspref::word(coefs[i], 29)));
            for (int copy : {44, 50, 56})
                EXPECT_EQ(blocks[r].word(copy + i), blocks[r].word(38 + i)) << r << " " << copy;
        }
        EXPECT_EQ(blocks[r].word(37), kInsertDeEsser);
        // Word 43 is the de-esser entry for depth 50, 2^31/10 truncated.
        EXPECT_EQ(blocks[r].uword(43), 0x0CCCCCCCu);
        EXPECT_EQ(blocks[r].word(61), insertTables().kDesAt[r]);
        EXPECT_EQ(blocks[r].word(62), insertTables().kDesRl[r]);
        EXPECT_TRUE(untouched(blocks, r, 49));
        EXPECT_TRUE(untouched(blocks, r, 55));
    }
}

TEST_F(InsertEncoders, EqualizerWordsMatchTheReferenceAndRestoreTheRate) {
    // EQ on, with all three gains away from index 12; encodeEqualizer returns true when it writes,
    // and gSampleRate must still read 1 afterwards.
    gEqOn = 1;
    gEqLGain = 17, gEqLFreq = 8, gEqMGain = 4, gEqMFreq = 27, gEqMQ = 3, gEqHGain = 20,
    gEqHFreq = 50;
    gSampleRate = 1;
    DspBlocks blocks = patterned();
    Biquad mid, shelf;
    ASSERT_TRUE(encodeEqualizer(blocks, mid, shelf, kSendChorus));
    EXPECT_EQ(gSampleRate, 1);
    for (int r = 0; r < 6; ++r) {
        const dspref::Coefs s = dspref::shelves(r, 17, 8, 20, 50);
        const dspref::Coefs m = dspref::mid(r, 4, 27, 3);
        // The shelf's a0 and a1 are held halved at 2^28, and its a2, b1 and b2 at 2^29; all five
        // mid-band words are at 2^29. The shelf goes into words 38 to 42 and the mid band into 44
        // to 48, each copied twelve words later.
        const int64_t shelfWords[5] = {dspref::word(s.a0, 28), dspref::word(s.a1, 28),
                                       dspref::word(s.a2, 29), dspref::word(s.b1, 29),
                                       dspref::word(s.b2, 29)};
        const int64_t midWords[5] = {dspref::word(m.a0, 29), dspref::word(m.a1, 29),
                                     dspref::word(m.a2, 29), dspref::word(m.b1, 29),
                                     dspref::word(m.b2, 29)};
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(dspref::nearWord("shelf", blocks[r].word(38 + i), shelfWords[i])) << r;
            EXPECT_TRUE(dspref::nearWord("mid", blocks[r].word(44 + i), midWords[i])) << r;
            EXPECT_EQ(blocks[r].word(50 + i), blocks[r].word(38 + i));
            EXPECT_EQ(blocks[r].word(56 + i), blocks[r].word(44 + i));
        }
        EXPECT_EQ(blocks[r].word(36), kSendChorus);
        EXPECT_EQ(blocks[r].word(37), kInsertEqualizer);
        for (int w : {43, 49, 55, 61, 62, 63})
            EXPECT_TRUE(untouched(blocks, r, w));
    }
}

TEST_F(InsertEncoders, EqualizerAtZeroDecibels) {
    gEqOn = 1;
    // At 0 dB the shelf's a0 is 1.0 x 2^28 = 0x10000000 and the mid band's is 1.0 x 2^29 =
    // 0x20000000; the mid band's b1 and b2 are its a1 and a2 negated.
    gEqLGain = gEqMGain = gEqHGain = 12;
    DspBlocks blocks{};
    Biquad mid, shelf;
    ASSERT_TRUE(encodeEqualizer(blocks, mid, shelf, kSendNone));
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(blocks[r].uword(38), 0x10000000u);
        EXPECT_EQ(blocks[r].uword(44), 0x20000000u);
        EXPECT_EQ(blocks[r].word(47), -blocks[r].word(45));
        EXPECT_EQ(blocks[r].word(48), -blocks[r].word(46));
    }
}

TEST_F(InsertEncoders, EqualizerOffChangesNothing) {
    // With the EQ off the encoder returns false and leaves the blocks, mid's stored word (still
    // 77) and the rate index as they were.
    gEqOn = 0;
    gSampleRate = 4;
    DspBlocks blocks = patterned();
    const DspBlocks before = blocks;
    Biquad mid, shelf;
    mid.sa0_orig = 77;
    EXPECT_FALSE(encodeEqualizer(blocks, mid, shelf, kSendReverb));
    EXPECT_EQ(std::memcmp(&blocks, &before, sizeof blocks), 0);
    EXPECT_EQ(mid.sa0_orig, 77);
    EXPECT_EQ(gSampleRate, 4);
}

// Block i gets rate i's set whatever rate the device runs at; 60 Hz is not
// a column and takes 40 Hz.
TEST_F(InsertEncoders, LowcutWritesEachRatesSetIntoItsBlock) {
    // Word 40 of each block under the 40 Hz set; the out-of-range 0, -1 and INT32_MAX also land on
    // this set.
    const uint32_t b0At40[6] = {0x1FDF0DD8, 0x1FE1B9CC, 0x1FEF82CD,
                                0x1FF0D94C, 0x1FF7C039, 0x1FF86BBB};
    for (int32_t freq : {40, 60, 0, -1, INT32_MAX}) {
        DspBlocks blocks = patterned();
        encodeLowcut(blocks, freq);
        for (int r = 0; r < 6; ++r) {
            EXPECT_EQ(blocks[r].uword(40), b0At40[r]) << freq << " rate " << r;
            // Word 38 is word 40 halved by division, which truncates toward zero: 0x1FDF0DD8 / 2 =
            // 0x0FEF86EC in block 0.
            EXPECT_EQ(blocks[r].word(38), int32_t(b0At40[r]) / 2);
            for (int w = 44; w <= 48; ++w) {
                EXPECT_EQ(blocks[r].word(w), 0);
                EXPECT_EQ(blocks[r].word(w + 12), 0);
            }
            for (int w : {36, 37, 43, 49, 55, 61, 62, 63})
                EXPECT_TRUE(untouched(blocks, r, w)) << w;
        }
        // Block 0's five words under the 40 Hz set; word 39, 0xE020F228, is the negative
        // 0xC041E44F halved toward zero.
        const uint32_t block0[5] = {0x0FEF86EC, 0xE020F228, 0x1FDF0DD8, 0x3FBDF9BD, 0xE041C267};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(blocks[0].uword(38 + i), block0[i]);
            EXPECT_EQ(blocks[0].uword(50 + i), block0[i]);
        }
    }
    DspBlocks blocks{};
    // 120 Hz at rate 5 checks another column; its word 39 is the negative 0xC02D6E84 halved toward
    // zero.
    encodeLowcut(blocks, 120);
    EXPECT_EQ(blocks[5].uword(40), 0x1FE948BEu);
    EXPECT_EQ(blocks[5].uword(42), 0xE02D5E6Eu);
    EXPECT_EQ(blocks[5].word(39), int32_t(0xC02D6E84) / 2);
    // 80 Hz at 88.2 kHz has the same ratio to the rate as 40 Hz at 44.1 kHz, and words 40 and 41
    // of block 2 equal block 0's 40 Hz words.
    encodeLowcut(blocks, 80);
    EXPECT_EQ(blocks[2].uword(40), 0x1FDF0DD8u);
    EXPECT_EQ(blocks[2].uword(41), 0x3FBDF9BDu);
}

// Attack 15 ms and release 300 ms moved at 48 kHz: the compressor's codes
// are half the milliseconds at rates up to 48 kHz and go into all six blocks
// unchanged.
TEST_F(InsertEncoders, CompressorCodesGoIntoAllSixBlocks) {
    // 15 / 2 truncates to 7 and 300 / 2 is 150. Words 38 to 41 and 43 receive the arguments
    // unchanged, while word 42 is left alone.
    const int rateHz = 48000;
    const int32_t attack = rateHz <= 48000 ? 15 / 2 : 15;
    const int32_t release = rateHz <= 48000 ? 300 / 2 : 300;
    DspBlocks blocks = patterned();
    encodeCompressor(blocks, kSendReverb, 12, 5, attack, release, 53180192);
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(blocks[r].word(36), kSendReverb);
        EXPECT_EQ(blocks[r].word(37), kInsertCompressor);
        EXPECT_EQ(blocks[r].word(38), 12);
        EXPECT_EQ(blocks[r].word(39), 5);
        EXPECT_EQ(blocks[r].word(40), 7);
        EXPECT_EQ(blocks[r].word(41), 150);
        EXPECT_EQ(blocks[r].word(43), 53180192);
        for (int w : {42, 44, 49, 61, 62, 63})
            EXPECT_TRUE(untouched(blocks, r, w));
    }
}

TEST_F(InsertEncoders, NoiseGateWords) {
    // The gate's four values land in words 38, 40, 41 and 42, INT32_MIN included; words 39 and 43
    // are left alone.
    DspBlocks blocks = patterned();
    encodeNoiseGate(blocks, kSendNone, -40, 3, 200, INT32_MIN);
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(blocks[r].word(37), kInsertNoiseGate);
        EXPECT_EQ(blocks[r].word(38), -40);
        EXPECT_EQ(blocks[r].word(40), 3);
        EXPECT_EQ(blocks[r].word(41), 200);
        EXPECT_EQ(blocks[r].word(42), INT32_MIN);
        EXPECT_TRUE(untouched(blocks, r, 39));
        EXPECT_TRUE(untouched(blocks, r, 43));
    }
}
