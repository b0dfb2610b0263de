// The DSP parameter block's tables: rates, insert channel codes and word
// names.
#include "apps/control-panel/core/dsp/QnBlubberData.h"

namespace hx::panel {

// Index 0 (44.1 kHz) until an encoder or the controller stores another index.
int32_t gSampleRate = 0;

// Exact match against SampleRateTable. For example, 88200 gives 2, while 88000 matches no entry
// and gives -1.
int32_t sampleRateIndexForRate(int64_t rateHz) {
    for (int i = 0; i < kRateCount; ++i)
        if (SampleRateTable[i] == rateHz) return i;
    return -1;
}

// Indexed by insert channel index 0-12. Brace initialisation forbids narrowing, so the one literal
// above INT32_MAX needs the explicit int32_t cast.
const std::array<int32_t, kInsertChannelCount> gInsertChannels = {
    0x00012000, 0x00012004, 0x00012008, 0x0001200C, 0x00012010, 0x00012014,          0x00010000,
    0x00010004, 0x20042000, 0x200C2008, 0x20142010, 0x00040000, int32_t(0x80008000),
};

bool insertChannelCode(int32_t index, int32_t& code) {
    // -1 is tested before the range check, so "no channel" yields code 0 instead of being refused.
    if (index == -1) {
        code = 0;
        return true;
    }
    // On refusal, code is left as the caller had it.
    if (index < 0 || index >= kInsertChannelCount) return false;
    code = gInsertChannels[index];
    return true;
}

// Writes the same two slot words into every one of the six blocks, so all rates agree on the slot.
// No other word is touched.
void setSlotTypes(DspBlocks& blocks, int32_t sendType, int32_t insertType) {
    for (QnBlubberData& b : blocks) {
        b.setWord(kWordSendType, sendType);
        b.setWord(kWordInsertType, insertType);
    }
}

namespace {

// These builders fill one name entry each. The uint8_t cast holds any word index 0-63.
constexpr BlubberWordName whole(const char* n, int w) {
    return {n, uint8_t(w), BlubberWordName::kWhole};
}
constexpr BlubberWordName upper(const char* n, int w) {
    return {n, uint8_t(w), BlubberWordName::kUpper};
}
constexpr BlubberWordName lower(const char* n, int w) {
    return {n, uint8_t(w), BlubberWordName::kLower};
}

} // namespace

// In word order. Words 36 and 37 have no entry, and words 21, 25, 27 and 29 appear twice (upper,
// then lower). That gives 62 words and 66 entries, matching kBlubberNameCount.
const std::array<BlubberWordName, kBlubberNameCount> kBlubberWordNames = {
    whole("vol_rv_leftright", 0), whole("vol_er_leftright", 1), whole("er01_left_pos", 2),
    whole("er01_left_vol", 3),    whole("er2_left_posvol", 4),  whole("er01_right_pos", 5),
    whole("er01_right_vol", 6),   whole("er2_right_posvol", 7), whole("biquad0_a0", 8),
    whole("biquad0_a1", 9),       whole("biquad0_a2", 10),      whole("biquad0_b1", 11),
    whole("biquad0_b2", 12),      whole("predelay_end", 13),    whole("comb0", 14),
    whole("comb0_gc", 15),        whole("comb1", 16),           whole("comb1_gc", 17),
    whole("comb2", 18),           whole("comb2_gc", 19),        whole("comb2_end", 20),
    upper("comb3", 21),           lower("comb4", 21),           whole("comb3_gc", 22),
    whole("comb4_gc", 23),        whole("comb5_gc", 24),        upper("comb5", 25),
    lower("allpass0", 25),        whole("allpass01_gmg", 26),   upper("allpass1", 27),
    lower("allpass2", 27),        whole("allpass23_gmg", 28),   upper("allpass3", 29),
    lower("allpass3_end", 29),    whole("biquad1_a0", 30),      whole("biquad1_a1", 31),
    whole("biquad1_a2", 32),      whole("biquad1_b1", 33),      whole("biquad1_b2", 34),
    whole("reserved_20c", 35),    whole("biquad0_lha0", 38),    whole("biquad0_lha1", 39),
    whole("biquad0_lha2", 40),    whole("biquad0_lhb1", 41),    whole("biquad0_lhb2", 42),
    whole("reserved_22c", 43),    whole("biquad0_ma0", 44),     whole("biquad0_ma1", 45),
    whole("biquad0_ma2", 46),     whole("biquad0_mb1", 47),     whole("biquad0_mb2", 48),
    whole("reserved_244", 49),    whole("biquad1_lha0", 50),    whole("biquad1_lha1", 51),
    whole("biquad1_lha2", 52),    whole("biquad1_lhb1", 53),    whole("biquad1_lhb2", 54),
    whole("reserved_25c", 55),    whole("biquad1_ma0", 56),     whole("biquad1_ma1", 57),
    whole("biquad1_ma2", 58),     whole("biquad1_mb1", 59),     whole("biquad1_mb2", 60),
    whole("reserved_274", 61),    whole("reserved_278", 62),    whole("dyn_eff_insert", 63),
};

// Halves come back as unsigned 16-bit values and whole words as signed 32-bit values. So a half
// holding 0xFF00 exports as 65280, while a whole word with its top bit set exports negative.
int64_t exportValue(const QnBlubberData& block, const BlubberWordName& entry) {
    switch (entry.part) {
    case BlubberWordName::kUpper:
        return block.upperHalf(entry.word);
    case BlubberWordName::kLower:
        return block.lowerHalf(entry.word);
    case BlubberWordName::kWhole:
        // kWhole falls through to the final return, which also serves any part value outside the
        // three.
        break;
    }
    return block.word(entry.word);
}

} // namespace hx::panel
