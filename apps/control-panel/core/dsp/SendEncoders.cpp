// Send effect words. Word 40 is shared with the insert effects; the last
// encoder to run sets it.
#include "apps/control-panel/core/dsp/SendEncoders.h"

#include "apps/control-panel/core/dsp/DspConvert.h"
#include "apps/control-panel/core/dsp/FxCtrlReverb.h"

namespace hx::panel {

namespace {

// Upper half of words 13, 14, 16, 18 and 20, whose lower halves carry a position.
constexpr uint16_t kPositionHigh = 0xFF00;
// Both 16-bit halves at 0x7FFF, the largest positive signed 16-bit value, for words 0 and 1.
constexpr uint32_t kFullVolume = 0x7FFF7FFF;
// Lower half of every comb gain word; the upper half takes the comb's gain.
constexpr uint16_t kCombGainLow = 0x4000;

// The delay lines in samples: combs 0-2 from the first comb start, combs 3-5
// and the all-passes from the second.
constexpr uint16_t kCombLength[6] = {5724, 5139, 4910, 4129, 3625, 2824};
constexpr uint16_t kAllpassLength[4] = {1223, 1571, 857, 1044};

// A line occupies 2 x length positions after its start, in uint16_t arithmetic. For example,
// kComb1 = kComb0Start + 2 x 5724 = 35648, which makes kComb0Start 24200.
constexpr uint16_t after(uint16_t position, uint16_t length) {
    return uint16_t(position + 2 * length);
}
constexpr uint16_t kComb1 = after(kComb0Start, kCombLength[0]);
constexpr uint16_t kComb2 = after(kComb1, kCombLength[1]);
constexpr uint16_t kComb2End = after(kComb2, kCombLength[2]);
constexpr uint16_t kComb4 = after(kComb3Start, kCombLength[3]);
constexpr uint16_t kComb5 = after(kComb4, kCombLength[4]);
constexpr uint16_t kAllpass0 = after(kComb5, kCombLength[5]);
constexpr uint16_t kAllpass1 = after(kAllpass0, kAllpassLength[0]);
constexpr uint16_t kAllpass2 = after(kAllpass1, kAllpassLength[1]);
constexpr uint16_t kAllpass3 = after(kAllpass2, kAllpassLength[2]);
constexpr uint16_t kAllpass3End = after(kAllpass3, kAllpassLength[3]);
// These asserts pin the layout: changing a length or a start fails the build instead of moving a
// line silently.
static_assert(kComb1 == 35648 && kComb2 == 45926 && kComb2End == 55746);
static_assert(kComb4 == 32834 && kComb5 == 40084 && kAllpass0 == 45732);
static_assert(kAllpass1 == 48178 && kAllpass2 == 51320 && kAllpass3 == 53034 &&
              kAllpass3End == 55122);
// The longest pre-delay keeps its end (and every tap) below the first comb.
static_assert(2 * (kReverbPreDelayMax * 48000 / 1000) + 4 < kComb0Start);

// Left and right share the level values: words 3 and 6 get the same pair, and words 4 and 7 pair
// each side's third tap with level[2]. Word 35 and words 36 and up are not written here.
void writeReverbWords(QnBlubberData& b, const FxReverbParams& r) {
    b.setUWord(0, kFullVolume);
    b.setUWord(1, kFullVolume);
    b.setHalves(2, r.tapLeft[0], r.tapLeft[1]);
    b.setHalves(3, r.level[0], r.level[1]);
    b.setHalves(4, r.tapLeft[2], r.level[2]);
    b.setHalves(5, r.tapRight[0], r.tapRight[1]);
    b.setHalves(6, r.level[0], r.level[1]);
    b.setHalves(7, r.tapRight[2], r.level[2]);
    // Input filter into words 8-12, output filter into words 30-34, five words each.
    for (int i = 0; i < 5; ++i) {
        b.setUWord(8 + i, r.inputFilter[i]);
        b.setUWord(30 + i, r.outputFilter[i]);
    }
    b.setHalves(13, kPositionHigh, r.predelayEnd);
    b.setHalves(14, kPositionHigh, kComb0Start);
    b.setHalves(16, kPositionHigh, kComb1);
    b.setHalves(18, kPositionHigh, kComb2);
    b.setHalves(20, kPositionHigh, kComb2End);
    b.setHalves(21, kComb3Start, kComb4);
    b.setHalves(25, kComb5, kAllpass0);
    b.setHalves(27, kAllpass1, kAllpass2);
    b.setHalves(29, kAllpass3, kAllpass3End);
    // The gain words are not contiguous because words 20 and 21 hold positions.
    constexpr int kCombGainWord[6] = {15, 17, 19, 22, 23, 24};
    for (int n = 0; n < 6; ++n)
        b.setHalves(kCombGainWord[n], upperBitsOf(r.combGain[n]), kCombGainLow);
    // One all-pass gain fills all four halves of words 26 and 28.
    const uint16_t allpass = upperBitsOf(r.allpassGain);
    b.setHalves(26, allpass, allpass);
    b.setHalves(28, allpass, allpass);
}

} // namespace

void encodeReverb(DspBlocks& blocks, int32_t insertType, int32_t type, int32_t preDelayMs,
                  int32_t reverbTime) {
    // Both families are computed once; the last argument selects 0 or 1.
    const FxReverbParams family[2] = {FxCtrlReverb(type, preDelayMs, reverbTime, 0),
                                      FxCtrlReverb(type, preDelayMs, reverbTime, 1)};
    setSlotTypes(blocks, kSendReverb, insertType);
    // rate % 2 sends indices 0, 2 and 4 (44.1, 88.2, 176.4 kHz) to family 0, and 1, 3 and 5 to
    // family 1.
    for (int rate = 0; rate < kRateCount; ++rate)
        writeReverbWords(blocks[rate], family[rate % 2]);
}

// Millisecond arguments become samples at each block's rate. For example, 250 ms at 44100 gives
// 11025 in word 3. Word 40 is shared, so this overwrites an insert encoder's word 40 written
// earlier.
void encodeDelay(DspBlocks& blocks, int32_t insertType, int32_t type, int32_t preDelayMs,
                 int32_t fbDelayMs, int32_t fbLevel) {
    setSlotTypes(blocks, kSendDelay, insertType);
    for (int rate = 0; rate < kRateCount; ++rate) {
        const int32_t R = int32_t(SampleRateTable[rate]);
        QnBlubberData& b = blocks[rate];
        b.setWord(0, type);
        b.setWord(3, mulDivToWord(preDelayMs, R, 1000));
        b.setWord(40, mulDivToWord(fbDelayMs, R, 1000));
        b.setWord(4, fbLevel);
    }
}

void encodeChorus(DspBlocks& blocks, int32_t insertType, int32_t rate, int32_t depth,
                  int32_t fbDelayMs, int32_t fbLevel) {
    setSlotTypes(blocks, kSendChorus, insertType);
    // Depth and level do not depend on the rate, so they are scaled once before the loop. For
    // example, depth 100 gives 32767.
    const int32_t depthWord = mulDivToWord(depth, 32767, 100);
    const int32_t levelWord = mulDivToWord(fbLevel, 32767, 100);
    for (int i = 0; i < kRateCount; ++i) {
        const int32_t R = int32_t(SampleRateTable[i]);
        QnBlubberData& b = blocks[i];
        // Word 0 takes the chorus's rate argument, not the sample rate R; the loop index is named
        // i so the parameter stays visible.
        b.setWord(0, rate);
        b.setWord(3, depthWord);
        b.setWord(40, mulDivToWord(fbDelayMs, R, 1000));
        b.setWord(4, levelWord);
    }
}

} // namespace hx::panel
