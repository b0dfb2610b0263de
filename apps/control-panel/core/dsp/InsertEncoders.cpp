// Insert effect words. Word 40 is shared with the delay and chorus (their
// feedback delay); the last encoder to run sets it.
#include "apps/control-panel/core/dsp/InsertEncoders.h"

#include <cmath>

#include "apps/control-panel/core/dsp/DspConvert.h"

namespace hx::panel {

namespace {

// Depth positions run 0-100; the exciter and de-esser clamp their depth argument into this range
// before indexing the depth tables.
constexpr int kDepthMax = 100;
// The last cut-frequency index (20), which also bounds the exciter gain table.
constexpr int kCutMax = kCutFrequencyCount - 1;

// Built once through insertTables(). For the exciter depth, d = 50 gives 0x40000000. For the
// de-esser depth, each step is 0.4 dB down: d = 50 gives 2^31 / 10, which truncates to 214748364.
// For the exciter gain, each index adds 0.3 dB on top of 2^30.
InsertTables buildInsertTables() {
    InsertTables t{};
    for (int d = 0; d <= kDepthMax; ++d) {
        // Entry 100 (2^31) and kDesDp[0] (2^31) saturate to 0x7FFFFFFF.
        t.kExcDp[d] = truncateToWord(d / 100.0 * 2147483648.0);
        t.kDesDp[d] = truncateToWord(2147483648.0 * std::pow(10.0, -d / 50.0));
    }
    for (int i = 0; i <= kCutMax; ++i)
        t.kExcGn[i] = truncateToWord(1073741824.0 * std::pow(10.0, 0.3 * i / 20.0));
    // The top entry is full scale, not the formula's 0x7FB260B5: the top
    // knob position means the exciter's full gain.
    t.kExcGn[kCutMax] = kWordMax;
    // One word per rate index; the three highest rates repeat the fourth rate's value. The same
    // holds in the next two tables.
    t.kExcAtRl = {0x10000000, 0x0EC6768D, 0x08446B27, 0x079B6E28, 0x079B6E28, 0x079B6E28};
    t.kDesAt = {0x01546790, 0x0138E0F3, 0x00AAA53C, 0x009CD04D, 0x009CD04D, 0x009CD04D};
    t.kDesRl = {0x00223349, 0x001F6C42, 0x00111AC8, 0x000FB718, 0x000FB718, 0x000FB718};
    return t;
}

// Five words of a biquad's section from word `first` on.
void putFive(QnBlubberData& b, int first, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
             int32_t w4) {
    // Writes the five words in argument order to `first` through `first + 4`. Callers pick section
    // starts 6 apart, so the word between two sections (such as 43) is untouched.
    b.setWord(first, w0);
    b.setWord(first + 1, w1);
    b.setWord(first + 2, w2);
    b.setWord(first + 3, w3);
    b.setWord(first + 4, w4);
}

// Writes the full-scale (2^29) words in the order a0, a1, a2, b1, b2, the order every section here
// uses.
void putOrig(QnBlubberData& b, int first, const Biquad& q) {
    putFive(b, first, q.sa0_orig, q.sa1_orig, q.sa2, q.sb1, q.sb2);
}

// Lets the table below be written as raw hex words. Entries of 0x80000000 and above come out as
// negative words.
constexpr LowcutSet set(uint32_t b0, uint32_t b1, uint32_t a1, uint32_t a2) {
    return {int32_t(b0), int32_t(b1), int32_t(a1), int32_t(a2)};
}

} // namespace

const InsertTables& insertTables() {
    static const InsertTables tables = buildInsertTables();
    return tables;
}

// Rows follow the rate index and columns follow lowcutColumn. Each doubled rate reuses a set: the
// 88,200 Hz row's middle set equals the 44,100 Hz row's first, and the 96,000 and 192,000 Hz rows
// pair the same way.
const std::array<std::array<LowcutSet, 3>, kRateCount> kLowcutSets = {{
    // 44,100 Hz
    {set(0x1FDF0DD8, 0xC041E44F, 0x3FBDF9BD, 0xE041C267),
     set(0x1FBE3DBE, 0xC0838484, 0x3F7BF450, 0xE082FD86),
     set(0x1F9D8F25, 0xC0C4E1B5, 0x3F39EF6B, 0xE0C3B2DE)},
    // 48,000 Hz
    {set(0x1FE1B9CC, 0xC03C8C68, 0x3FC356F4, 0xE03C6FB5),
     set(0x1FC39063, 0xC078DF3A, 0x3F86AEA2, 0xE0786D1F),
     set(0x1FA58369, 0xC0B4F92E, 0x3F4A06F1, 0xE0B3F955)},
    // 88,200 Hz
    {set(0x1FEF82CD, 0xC020FA65, 0x3FDEFD13, 0xE020F20B),
     set(0x1FDF0DD8, 0xC041E44F, 0x3FBDF9BD, 0xE041C267),
     set(0x1FCEA17E, 0xC062BD04, 0x3F9CF6C8, 0xE06270DC)},
    // 96,000 Hz
    {set(0x1FF0D94C, 0xC01E4D68, 0x3FE1AB6C, 0xE01E4630),
     set(0x1FE1B9CC, 0xC03C8C68, 0x3FC356F4, 0xE03C6FB5),
     set(0x1FD2A18A, 0xC05ABCED, 0x3FA502C1, 0xE05A7C9C)},
    // 176,400 Hz
    {set(0x1FF7C039, 0xC0107F8D, 0x3FEF7E4A, 0xE0107D64),
     set(0x1FEF82CD, 0xC020FA65, 0x3FDEFD13, 0xE020F20B),
     set(0x1FE74731, 0xC031719E, 0x3FCE7B40, 0xE0315E86)},
    // 192,000 Hz
    {set(0x1FF86BBB, 0xC00F288B, 0x3FF0D5AA, 0xE00F26B4),
     set(0x1FF0D94C, 0xC01E4D68, 0x3FE1AB6C, 0xE01E4630),
     set(0x1FE948BE, 0xC02D6E84, 0x3FD2815C, 0xE02D5E6E)},
}};

// Any frequency other than 80 or 120 Hz, including 0 or an unknown value, selects column 0.
int lowcutColumn(int32_t frequencyHz) {
    switch (frequencyHz) {
    case 80:
        return 1;
    case 120:
        return 2;
    default:
        return 0;
    }
}

// Stores the arguments as given in every rate's block, with no clamping or conversion. Word 40
// holds the attack here.
void encodeCompressor(DspBlocks& blocks, int32_t sendType, int32_t threshold, int32_t ratio,
                      int32_t attack, int32_t release, int32_t gain) {
    setSlotTypes(blocks, sendType, kInsertCompressor);
    for (QnBlubberData& b : blocks) {
        b.setWord(38, threshold);
        b.setWord(39, ratio);
        b.setWord(40, attack);
        b.setWord(41, release);
        b.setWord(43, gain);
    }
}

// Words 39 and 43 keep whatever an earlier encoder left in them.
void encodeNoiseGate(DspBlocks& blocks, int32_t sendType, int32_t threshold, int32_t attack,
                     int32_t release, int32_t suppression) {
    setSlotTypes(blocks, sendType, kInsertNoiseGate);
    for (QnBlubberData& b : blocks) {
        b.setWord(38, threshold);
        b.setWord(40, attack);
        b.setWord(41, release);
        b.setWord(42, suppression);
    }
}

// Hpf6Coeffs reads gCutFrequency and gSampleRate, so both must be set before each call. Each call
// also prints one line, six per encode. gSampleRate is left at the last rate index afterwards.
void encodeExciter(DspBlocks& blocks, Biquad& bqHpf, int32_t sendType, int32_t frequency,
                   int32_t depth) {
    const InsertTables& t = insertTables();
    frequency = clampIndex(frequency, 0, kCutMax);
    depth = clampIndex(depth, 0, kDepthMax);
    gCutFrequency = frequency;
    setSlotTypes(blocks, sendType, kInsertExciter);
    for (int rate = 0; rate < kRateCount; ++rate) {
        gSampleRate = rate;
        Hpf6Coeffs(bqHpf);
        QnBlubberData& b = blocks[rate];
        // The same high-pass goes into both sections, 38-42 and 50-54.
        putOrig(b, 38, bqHpf);
        putOrig(b, 50, bqHpf);
        b.setWord(49, t.kExcDp[depth]);
        b.setWord(55, t.kExcGn[frequency]);
        b.setWord(61, t.kExcAtRl[rate]);
        b.setWord(62, t.kExcAtRl[rate]);
    }
}

// Unlike the exciter, this saves gSampleRate and restores it once all rates are encoded.
void encodeDeEsser(DspBlocks& blocks, Biquad& bqHpf, int32_t sendType, int32_t frequency,
                   int32_t depth) {
    const InsertTables& t = insertTables();
    frequency = clampIndex(frequency, 0, kCutMax);
    depth = clampIndex(depth, 0, kDepthMax);
    gCutFrequency = frequency;
    const int32_t savedRate = gSampleRate;
    setSlotTypes(blocks, sendType, kInsertDeEsser);
    for (int rate = 0; rate < kRateCount; ++rate) {
        gSampleRate = rate;
        Hpf6Coeffs(bqHpf);
        QnBlubberData& b = blocks[rate];
        // Four identical high-pass sections. Words 43, 49 and 55 between them are not written by
        // putOrig.
        for (int first : {38, 44, 50, 56})
            putOrig(b, first, bqHpf);
        b.setWord(43, t.kDesDp[depth]);
        b.setWord(61, t.kDesAt[rate]);
        b.setWord(62, t.kDesRl[rate]);
    }
    gSampleRate = savedRate;
}

// When the EQ is off it returns false before writing anything, slot types included. The shelf
// sections use the half-scale a0 and a1 words (2^28) next to full-scale a2, b1 and b2. The mid
// sections are all full scale. Passing false keeps all 32 bits of each word.
bool encodeEqualizer(DspBlocks& blocks, Biquad& bqMid, Biquad& bqLowHigh, int32_t sendType) {
    if (gEqOn == 0) return false;
    const int32_t savedRate = gSampleRate;
    setSlotTypes(blocks, sendType, kInsertEqualizer);
    for (int rate = 0; rate < kRateCount; ++rate) {
        gSampleRate = rate;
        EqualizerCoefMid(bqMid, false);
        EqualizerCoefHighLow(bqLowHigh, false);
        QnBlubberData& b = blocks[rate];
        for (int first : {38, 50})
            putFive(b, first, bqLowHigh.sa0_div2, bqLowHigh.sa1_div2, bqLowHigh.sa2, bqLowHigh.sb1,
                    bqLowHigh.sb2);
        putOrig(b, 44, bqMid);
        putOrig(b, 56, bqMid);
    }
    gSampleRate = savedRate;
    return true;
}

// Sets no slot types. Sections 38 and 50 get b0/2, b1/2, b0, a1, a2, and sections 44 and 56 are
// zeroed. b1 is negative in every set, so halving it must truncate toward zero.
void encodeLowcut(DspBlocks& blocks, int32_t frequencyHz) {
    const int column = lowcutColumn(frequencyHz);
    for (int rate = 0; rate < kRateCount; ++rate) {
        const LowcutSet& s = kLowcutSets[rate][column];
        QnBlubberData& b = blocks[rate];
        for (int first : {38, 50})
            putFive(b, first, halveTowardZero(s.b0), halveTowardZero(s.b1), s.b0, s.a1, s.a2);
        for (int first : {44, 56})
            putFive(b, first, 0, 0, 0, 0, 0);
    }
}

} // namespace hx::panel
