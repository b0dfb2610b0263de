// Every encoder argument and every shared setting at the int32 extremes and
// at the stray indices -1 and 99: indices read as the nearest table entry,
// products saturate, and nothing converts out of range (the sanitizer build
// checks float-to-integer conversions in this library and these tests).
#include "DspReference.h"

#include <cstring>
#include <functional>

#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/dsp/InsertEncoders.h"
#include "apps/control-panel/core/dsp/SendEncoders.h"

using namespace hx::panel;
using dspref::quietly;

namespace {

// Both int32 limits, zero and the stray indices -1 and 99, used for each argument in turn.
constexpr int32_t kExtremes[] = {INT32_MIN, -1, 0, 99, INT32_MAX};

// Compares all six blocks byte for byte, so a difference in any word fails.
bool same(const DspBlocks& a, const DspBlocks& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

class Extremes : public DspGlobals {};

// For 25 pairs of frequency and depth, the raw call must write exactly what the call with indices
// clamped to 0..20 and 0..100 writes. qa and qb each pass through the exciter and then the
// de-esser, so the Biquad state carried into each de-esser call matches.
TEST_F(Extremes, ExciterAndDeEsserIndicesReadTheNearestEntry) {
    for (int32_t freq : kExtremes)
        for (int32_t depth : kExtremes) {
            DspBlocks a{}, b{}, c{}, d{};
            Biquad qa, qb;
            quietly([&] {
                encodeExciter(a, qa, 0, freq, depth);
                encodeExciter(b, qb, 0, clampIndex(freq, 0, 20), clampIndex(depth, 0, 100));
                encodeDeEsser(c, qa, 0, freq, depth);
                encodeDeEsser(d, qb, 0, clampIndex(freq, 0, 20), clampIndex(depth, 0, 100));
            });
            EXPECT_TRUE(same(a, b)) << freq << " " << depth;
            EXPECT_TRUE(same(c, d)) << freq << " " << depth;
            // The cut frequency is left at the clamped index: 0 for INT32_MIN and -1, 20 for 99
            // and INT32_MAX.
            EXPECT_EQ(gCutFrequency, clampIndex(freq, 0, 20));
        }
}

TEST_F(Extremes, EqualizerSettingsReadTheNearestEntry) {
    // Eight settings with their top indices. Only one goes stray at a time while the rest keep
    // their values, and start is restored after each value.
    int32_t* settings[] = {&gEqLGain, &gEqLFreq, &gEqMGain, &gEqMFreq,
                           &gEqMQ,    &gEqHGain, &gEqHFreq, &gSampleRate};
    const int32_t limits[] = {24, 63, 24, 63, 6, 24, 63, 5};
    gEqOn = 1;
    for (int s = 0; s < 8; ++s)
        for (int32_t v : kExtremes) {
            const State start = current();
            *settings[s] = v;
            DspBlocks a{}, b{};
            Biquad m1, s1, m2, s2;
            ASSERT_TRUE(encodeEqualizer(a, m1, s1, 0));
            *settings[s] = clampIndex(v, 0, limits[s]);
            ASSERT_TRUE(encodeEqualizer(b, m2, s2, 0));
            EXPECT_TRUE(same(a, b)) << "setting " << s << " value " << v;
            // The stray rate index only matters to the single-rate functions.
            gSampleRate = v;
            Biquad direct, nearest;
            // Mid and shelf both write into the same Biquad, and the whole object, floats
            // included, is compared with memcmp.
            EqualizerCoefMid(direct, false);
            EqualizerCoefHighLow(direct, false);
            gSampleRate = clampIndex(v, 0, 5);
            EqualizerCoefMid(nearest, false);
            EqualizerCoefHighLow(nearest, false);
            EXPECT_EQ(std::memcmp(&direct, &nearest, sizeof direct), 0);
            restore(start);
        }
    // A non-zero "on" of any value runs the encoder.
    for (int32_t on : {INT32_MIN, -1, 99, INT32_MAX}) {
        gEqOn = on;
        DspBlocks a{};
        Biquad m, s;
        EXPECT_TRUE(encodeEqualizer(a, m, s, 0));
    }
}

TEST_F(Extremes, HighPassCutIndexReadsTheNearestEntry) {
    // 25 pairs of cut and rate index, each checked by the section's first and last words against
    // the clamped run.
    for (int32_t cut : kExtremes)
        for (int32_t rate : kExtremes) {
            Biquad a, b;
            quietly([&] {
                gCutFrequency = cut, gSampleRate = rate;
                Hpf6Coeffs(a);
                gCutFrequency = clampIndex(cut, 0, 20), gSampleRate = clampIndex(rate, 0, 5);
                Hpf6Coeffs(b);
            });
            EXPECT_EQ(a.sa0_orig, b.sa0_orig);
            EXPECT_EQ(a.sb2, b.sb2);
        }
}

TEST_F(Extremes, PlainCodesPassUnchanged) {
    // The compressor and noise gate store arguments unchanged: with every argument v, words 36 and
    // 38 to 43 of every block hold v, whichever encoder wrote them last.
    for (int32_t v : kExtremes) {
        DspBlocks blocks{};
        encodeCompressor(blocks, v, v, v, v, v, v);
        encodeNoiseGate(blocks, v, v, v, v, v);
        for (int r = 0; r < 6; ++r)
            for (int w : {36, 38, 39, 40, 41, 42, 43})
                EXPECT_EQ(blocks[r].word(w), v) << w;
        // Every extreme frequency falls on the 40 Hz set, so block 0's word 40 is that set's
        // 0x1FDF0DD8.
        encodeLowcut(blocks, v);
        EXPECT_EQ(blocks[0].uword(40), 0x1FDF0DD8u);
    }
}

TEST_F(Extremes, DelayAndChorusProductsSaturate) {
    for (int32_t v : kExtremes) {
        DspBlocks blocks{};
        encodeDelay(blocks, v, v, v, v, v);
        for (int r = 0; r < 6; ++r) {
            // Expected samples: the 64-bit product with the table rate, divided by 1000 truncating
            // toward zero, then clamped. For example, 99 at 44100 gives 4365900 / 1000 = 4365, and
            // INT32_MAX saturates.
            const int64_t samples = int64_t(v) * SampleRateTable[r] / 1000;
            const int32_t expected = samples > INT32_MAX   ? INT32_MAX
                                     : samples < INT32_MIN ? INT32_MIN
                                                           : int32_t(samples);
            EXPECT_EQ(blocks[r].word(0), v);
            EXPECT_EQ(blocks[r].word(3), expected) << v << " rate " << r;
            EXPECT_EQ(blocks[r].word(40), expected);
            EXPECT_EQ(blocks[r].word(4), v);
            EXPECT_EQ(blocks[r].word(37), v);
        }
        encodeChorus(blocks, v, v, v, v, v);
        // Chorus values are scaled by 32767/100 the same way: 99 gives 3243933 / 100 = 32439.
        const int64_t scaled = int64_t(v) * 32767 / 100;
        const int32_t expected = scaled > INT32_MAX   ? INT32_MAX
                                 : scaled < INT32_MIN ? INT32_MIN
                                                      : int32_t(scaled);
        for (int r = 0; r < 6; ++r) {
            EXPECT_EQ(blocks[r].word(3), expected) << v;
            EXPECT_EQ(blocks[r].word(4), expected) << v;
        }
    }
}

TEST_F(Extremes, ReverbArgumentsAreClamped) {
    for (int32_t type : kExtremes)
        for (int32_t p : kExtremes)
            for (int32_t t : kExtremes) {
                DspBlocks a{}, b{};
                // type goes in twice, and only its second copy is clamped, to 0..4; position is
                // clamped to 1..252 and time to 1..100. All 125 combinations must match byte for
                // byte.
                encodeReverb(a, type, type, p, t);
                encodeReverb(b, type, clampIndex(type, 0, 4), clampIndex(p, 1, 252),
                             clampIndex(t, 1, 100));
                EXPECT_TRUE(same(a, b)) << type << " " << p << " " << t;
                // Whatever the arguments, the lower half of word 13 stays below 24200 in every
                // block.
                for (int r = 0; r < 6; ++r)
                    EXPECT_LT(a[r].lowerHalf(13), 24200);
            }
}
