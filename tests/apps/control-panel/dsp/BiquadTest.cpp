// Filter coefficients against the tests' own reference: the EQ's mid band
// and shelves and the high-pass at every rate, within one single-precision
// step; saturation of settings outside the fixed format; the tables.
#include "DspReference.h"

#include <cmath>

#include "apps/control-panel/core/dsp/Biquad.h"

using namespace hx::panel;

namespace {

// Checks the seven words of one section against the reference: whole a0 and a1 at 2^29, their
// halved copies at 2^28, the rest at 2^29. Each must lie within one single-precision step of the
// reference word. For a reference of 0x20000000 (1.0 at 2^29) that step is 2^(29-23) = 64.
void expectOrigWords(const Biquad& q, const dspref::Coefs& c, const std::string& where) {
    EXPECT_TRUE(dspref::nearWord("a0", q.sa0_orig, dspref::word(c.a0, 29))) << where;
    EXPECT_TRUE(dspref::nearWord("a0/2", q.sa0_div2, dspref::word(c.a0, 28))) << where;
    EXPECT_TRUE(dspref::nearWord("a1", q.sa1_orig, dspref::word(c.a1, 29))) << where;
    EXPECT_TRUE(dspref::nearWord("a1/2", q.sa1_div2, dspref::word(c.a1, 28))) << where;
    EXPECT_TRUE(dspref::nearWord("a2", q.sa2, dspref::word(c.a2, 29))) << where;
    EXPECT_TRUE(dspref::nearWord("b1", q.sb1, dspref::word(c.b1, 29))) << where;
    EXPECT_TRUE(dspref::nearWord("b2", q.sb2, dspref::word(c.b2, 29))) << where;
}

} // namespace

// Deriving from DspGlobals puts the rate index, cut frequency and EQ settings back after each
// case, since every test below writes them.
class BiquadTest : public DspGlobals {};

TEST_F(BiquadTest, ConstructorAndInitParamsMoveToTheDspScaling) {
    Biquad q;
    EXPECT_EQ(q.a[0], 1.0f);
    EXPECT_EQ(q.b[0], 1.0f);
    q.a[0] = 2, q.a[1] = -4, q.a[2] = 8, q.b[1] = 1, q.b[2] = -1, q.a[3] = q.b[3] = 5;
    q.x[0] = q.y[3] = 3;
    q.sa0_orig = 0x12345678, q.sb2 = int32_t(0x8765ABCD);
    // The expectations show a[0..2], b[1] and b[2] divided by four (2 becomes 0.5, -4 becomes -1),
    // b[0] set to four, and index 3 and the histories zeroed.
    q.onInitParams(false);
    EXPECT_EQ(q.a[0], 0.5f);
    EXPECT_EQ(q.a[1], -1.0f);
    EXPECT_EQ(q.a[2], 2.0f);
    EXPECT_EQ(q.b[1], 0.25f);
    EXPECT_EQ(q.b[2], -0.25f);
    EXPECT_EQ(q.b[0], 4.0f);
    EXPECT_EQ(q.a[3], 0.0f);
    EXPECT_EQ(q.b[3], 0.0f);
    EXPECT_EQ(q.x[0], 0.0f);
    EXPECT_EQ(q.y[3], 0.0f);
    EXPECT_EQ(q.sa0_orig, 0x12345678); // kept without truncate
    // With true only the upper 16 bits of each stored word survive: 0x12345678 becomes 0x12340000
    // and 0x8765ABCD becomes 0x87650000.
    q.onInitParams(true);
    EXPECT_EQ(q.sa0_orig, 0x12340000);
    EXPECT_EQ(q.sb2, int32_t(0x87650000));
}

TEST_F(BiquadTest, TablesHaveARowForEveryRate) {
    const FilterTables& t = filterTables();
    EXPECT_EQ(&t, &filterTables()); // built once
    // Every row is recomputed from its formula: 64 EQ frequencies and 21 high-pass corners at 1000
    // x 4^(i/20) Hz (1000 Hz at i = 0, 4000 Hz at i = 20), pre-warped and stored as floats, so
    // exact equality is expected.
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(t.kfs[r], float(dspref::kRates[r]));
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(t.f_tbl[r][i], dspref::prewarp(dspref::kRates[r], dspref::kFreqs[i]));
        for (int i = 0; i < 21; ++i)
            EXPECT_EQ(t.kHpf[r][i],
                      dspref::prewarp(dspref::kRates[r], 1000 * std::pow(4.0, i / 20.0)));
    }
    // The first entries of the 44.1 kHz high-pass row, worked out by hand.
    EXPECT_NEAR(t.kHpf[0][0], 6294, 0.5);
    EXPECT_NEAR(t.kHpf[0][1], 6747, 0.5);
    EXPECT_NEAR(t.kHpf[0][2], 7234, 0.5);
    // Entry 20 is 4000 Hz: 88200 x tan(pi x 4000 / 44100) is about 25836, as entry 0 at 1000 Hz
    // gives about 6294.
    EXPECT_NEAR(t.kHpf[0][20], 25836, 0.5);
    // Gain entries are 10^((i-12)/20): -12 dB (0.2512) at index 0, exactly 1 at 12, +12 dB (3.981)
    // at 24; indices 25 to 27 are zero, as the reference's gainFactor gives above 24.
    EXPECT_FLOAT_EQ(t.g_tbl[0], 0.25118864f);
    EXPECT_EQ(t.g_tbl[12], 1.0f);
    EXPECT_FLOAT_EQ(t.g_tbl[24], 3.9810717f);
    for (int i = 25; i < 28; ++i)
        EXPECT_EQ(t.g_tbl[i], 0.0f);
}

TEST_F(BiquadTest, ZeroDecibelsIsFlatAtEveryRate) {
    // Gain index 12 is 0 dB, so the reference takes its cut branch with G = 1. Numerator and
    // denominator then differ only in sign (b1 = -a1, b2 = -a2), and a0 is exactly 1.0: 0x20000000
    // at 2^29, or 0x10000000 for the shelf's halved copy at 2^28.
    gEqLGain = gEqMGain = gEqHGain = 12;
    for (int r = 0; r < 6; ++r) {
        gSampleRate = r;
        Biquad mid, shelf;
        EqualizerCoefMid(mid, false);
        EqualizerCoefHighLow(shelf, false);
        EXPECT_EQ(mid.sa0_orig, 0x20000000) << r;
        EXPECT_EQ(mid.sb1, -mid.sa1_orig) << r;
        EXPECT_EQ(mid.sb2, -mid.sa2) << r;
        EXPECT_EQ(shelf.sa0_div2, 0x10000000) << r;
        EXPECT_EQ(shelf.sb1, -shelf.sa1_orig) << r;
        EXPECT_EQ(shelf.sb2, -shelf.sa2) << r;
        // The fixed format has no +1.0: sb0 stays at the saturated word.
        EXPECT_EQ(mid.sb0, INT32_MIN);
        EXPECT_EQ(shelf.sb0, INT32_MIN);
        EXPECT_EQ(mid.b[0], 4.0f);
        EXPECT_FLOAT_EQ(mid.a[0], 0.25f);
    }
}

TEST_F(BiquadTest, EqualizerSettingsMatchTheReferenceAtEveryRate) {
    // low gain, low freq, mid gain, mid freq, q, high gain, high freq
    const int settings[][7] = {
        {12, 5, 12, 19, 2, 12, 45},  {0, 0, 0, 0, 0, 0, 32},     {24, 10, 24, 30, 6, 24, 63},
        {18, 20, 3, 40, 4, 6, 50},   {7, 63, 20, 63, 1, 17, 40}, {13, 2, 11, 25, 3, 11, 33},
        {24, 53, 16, 12, 5, 24, 32},
    };
    // Seven settings at six rates, 42 cases, cover gain indices 0 and 24 (-12 and +12 dB),
    // frequency index 63 (18 kHz) and every Q index from 0 to 6.
    for (const auto& s : settings) {
        gEqLGain = s[0], gEqLFreq = s[1], gEqMGain = s[2], gEqMFreq = s[3], gEqMQ = s[4];
        gEqHGain = s[5], gEqHFreq = s[6];
        for (int r = 0; r < 6; ++r) {
            gSampleRate = r;
            Biquad mid, shelf;
            EqualizerCoefMid(mid, false);
            EqualizerCoefHighLow(shelf, false);
            // The first three columns differ in every row, so together with the rate they name the
            // failing case.
            const std::string where = "setting " + std::to_string(s[0]) + "/" +
                                      std::to_string(s[1]) + "/" + std::to_string(s[2]) + " rate " +
                                      std::to_string(r);
            expectOrigWords(mid, dspref::mid(r, s[2], s[3], s[4]), "mid " + where);
            expectOrigWords(shelf, dspref::shelves(r, s[0], s[1], s[5], s[6]), "shelf " + where);
        }
    }
}

// Same inputs with and without truncation: the truncated words must equal the whole ones with
// their low 16 bits masked off.
TEST_F(BiquadTest, TruncateFlagClearsTheLowHalves) {
    gEqMGain = 20, gEqMFreq = 30, gEqMQ = 1, gSampleRate = 1;
    Biquad whole, cut;
    EqualizerCoefMid(whole, false);
    EqualizerCoefMid(cut, true);
    EXPECT_EQ(cut.sa0_orig, int32_t(uint32_t(whole.sa0_orig) & 0xFFFF0000u));
    EXPECT_EQ(cut.sb2, int32_t(uint32_t(whole.sb2) & 0xFFFF0000u));
}

// Both shelves boosting with a high low-shelf corner leave the fixed format
// (a0 about 12): the words saturate by sign instead of converting out of
// range.
TEST_F(BiquadTest, ShelvesOutsideTheFixedFormatSaturate) {
    gSampleRate = 0;
    gEqLGain = 24, gEqLFreq = 63; // +12 dB at 18 kHz
    gEqHGain = 24, gEqHFreq = 32; // +12 dB at 1,700 Hz
    Biquad shelf;
    EqualizerCoefHighLow(shelf, false);
    const dspref::Coefs ref = dspref::shelves(0, 24, 63, 24, 32);
    // A reference a0 above 8 overflows even the halved copy, since 8 x 2^28 = 2^31, so both a0
    // words saturate high. An a2 below -4 falls below -4 x 2^29 = -2^31 and saturates low.
    EXPECT_GT(ref.a0, 8.0);
    EXPECT_LT(ref.a2, -4.0);
    EXPECT_EQ(shelf.sa0_div2, INT32_MAX);
    EXPECT_EQ(shelf.sa0_orig, INT32_MAX);
    EXPECT_EQ(shelf.sa2, INT32_MIN);
}

TEST_F(BiquadTest, HighPassMatchesTheReferenceAndPrintsItsCoefficients) {
    // Corner indices 0, 7, 13 and 20 are 1000 Hz, about 1625 Hz, about 2462 Hz and 4000 Hz, each
    // tried at all six rates.
    for (int r = 0; r < 6; ++r)
        for (int cut : {0, 7, 13, 20}) {
            gSampleRate = r, gCutFrequency = cut;
            Biquad q;
            testing::internal::CaptureStdout();
            Hpf6Coeffs(q);
            const std::string out = testing::internal::GetCapturedStdout();
            const dspref::Coefs c = dspref::highPass(r, cut);
            expectOrigWords(q, c, "rate " + std::to_string(r) + " cut " + std::to_string(cut));
            // a0 = -a1 / 2 = a2; poles inside the unit circle (|b2| < 1).
            EXPECT_EQ(q.sa2, q.sa0_orig);
            EXPECT_NEAR(q.sa1_orig, -2.0 * q.sa0_orig, 64);
            EXPECT_LT(std::fabs(c.b2), 1.0);
            char expected[128];
            // The printed fields labelled b0 and b1 hold the section's b1 and b2, to two decimals.
            std::snprintf(expected, sizeof expected,
                          "a0=%.2f, a1=%.2f, a2=%.2f, b0=%.2f, b1=%.2f\n", c.a0, c.a1, c.a2, c.b1,
                          c.b2);
            EXPECT_EQ(out, expected);
        }
}

// Hpf6Coeffs converts the b[0] the Biquad already holds. A second call on the same object starts
// from b[0] = 4, and the test expects that word at INT32_MIN.
TEST_F(BiquadTest, HighPassKeepsBZeroAsTheBiquadHoldsIt) {
    gSampleRate = 0, gCutFrequency = 0;
    Biquad fresh;
    testing::internal::CaptureStdout();
    Hpf6Coeffs(fresh); // b[0] = 1: 1/4 x 2^31
    EXPECT_EQ(fresh.sb0, 0x20000000);
    Hpf6Coeffs(fresh); // b[0] = 4 now: outside the format
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fresh.sb0, INT32_MIN);
}

TEST_F(BiquadTest, StrayIndicesReadTheNearestTableEntry) {
    // Each stray value should read as its nearest entry (rate 99 as 5, gain 27 as 24, frequency -1
    // as 0, Q 99 as 6), which the second Biquad sets directly.
    gSampleRate = 99, gEqMGain = 27, gEqMFreq = -1, gEqMQ = 99;
    Biquad stray;
    EqualizerCoefMid(stray, false);
    gSampleRate = 5, gEqMGain = 24, gEqMFreq = 0, gEqMQ = 6;
    Biquad nearest;
    EqualizerCoefMid(nearest, false);
    EXPECT_EQ(stray.sa0_orig, nearest.sa0_orig);
    EXPECT_EQ(stray.sb2, nearest.sb2);
}
