// The parameter block: big-endian words and halves, the word names the
// export writes, rate indices and insert channel codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "apps/control-panel/core/dsp/QnBlubberData.h"

using namespace hx::panel;

// Word i occupies bytes 4i to 4i+3, most significant first. Word 63 fills bytes 252 to 255 with 80
// 00 80 00, and halves 0x6000 and 0x8042 in word 21 fill bytes 84 to 87.
TEST(QnBlubberData, WordsAndHalvesAreBigEndianAtFourTimesTheIndex) {
    QnBlubberData b{};
    b.setWord(0, 0x01020304);
    b.setWord(63, int32_t(0x80008000));
    b.setHalves(21, 0x6000, 0x8042);
    const uint8_t first[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(b.bytes, first, 4), 0);
    EXPECT_EQ(b.bytes[252], 0x80);
    EXPECT_EQ(b.bytes[255], 0x00);
    EXPECT_EQ(b.bytes[84], 0x60);
    EXPECT_EQ(b.bytes[86], 0x80);
    EXPECT_EQ(b.bytes[87], 0x42);
    EXPECT_EQ(b.word(63), int32_t(0x80008000));
    EXPECT_EQ(b.uword(21), 0x60008042u);
    EXPECT_EQ(b.upperHalf(21), 0x6000);
    EXPECT_EQ(b.lowerHalf(21), 0x8042);
    // Nothing else was touched.
    int nonzero = 0;
    for (uint8_t byte : b.bytes)
        nonzero += byte != 0;
    // Nine nonzero bytes: all four of word 0, the two 0x80 bytes of word 63 and three of word 21
    // (0x60, 0x80, 0x42).
    EXPECT_EQ(nonzero, 4 + 2 + 3);
}

TEST(QnBlubberData, SixBlocksAreTheRequestsBytesInRateOrder) {
    // The six blocks are 256 bytes (64 words) each, one after another. The send and insert codes
    // land in the last byte of words 36 and 37 of every block.
    DspBlocks blocks{};
    setSlotTypes(blocks, kSendReverb, kInsertLowcutLimiter);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(blocks.data());
    for (int i = 0; i < kRateCount; ++i) {
        EXPECT_EQ(bytes[256 * i + 4 * 36 + 3], 1);
        EXPECT_EQ(bytes[256 * i + 4 * 37 + 3], 8);
    }
}

TEST(QnBlubberData, WordNamesFollowTheWordOrderAndTheirAddresses) {
    // 66 distinct names in non-decreasing word order. Words 36 and 37, which hold the slot codes,
    // have no name, and four split words give eight half entries.
    ASSERT_EQ(kBlubberWordNames.size(), 66u);
    std::set<std::string> names;
    int halves = 0, previous = -1;
    for (const BlubberWordName& e : kBlubberWordNames) {
        names.insert(e.name);
        EXPECT_GE(int(e.word), previous) << e.name;
        EXPECT_NE(e.word, 36) << e.name;
        EXPECT_NE(e.word, 37) << e.name;
        previous = e.word;
        halves += e.part != BlubberWordName::kWhole;
        // A hexadecimal suffix names the word's address 0x180 + 4 x index.
        std::string n = e.name;
        const auto us = n.rfind('_');
        // For a reserved word the suffix after the last underscore is its address in lowercase
        // hex: word 10 gives 0x180 + 40, suffix "1a8".
        if (n.rfind("reserved_", 0) == 0) {
            char expected[8];
            std::snprintf(expected, sizeof expected, "%x", 0x180 + 4 * e.word);
            EXPECT_EQ(n.substr(us + 1), expected) << n;
        }
    }
    EXPECT_EQ(names.size(), 66u);
    EXPECT_EQ(halves, 8); // words 21, 25, 27, 29
    EXPECT_STREQ(kBlubberWordNames[0].name, "vol_rv_leftright");
    EXPECT_STREQ(kBlubberWordNames[65].name, "dyn_eff_insert");
}

TEST(QnBlubberData, ExportValuesAreSignedWordsAndUnsignedHalves) {
    QnBlubberData b{};
    b.setUWord(0, 0x7FFF7FFF);
    b.setUWord(8, 0xB323DFA5);
    b.setUWord(21, 0x60008042);
    // Looks a name up and returns exportValue of its entry; an unknown name fails the test and
    // returns -1.
    auto value = [&](const char* name) -> int64_t {
        for (const BlubberWordName& e : kBlubberWordNames)
            if (std::string(e.name) == name) return exportValue(b, e);
        ADD_FAILURE() << name;
        return -1;
    };
    // Whole words read signed (0x7FFF7FFF is 2147450879, 0xB323DFA5 is -1289494619); halves read
    // unsigned (0x6000 is 24576, 0x8042 is 32834).
    EXPECT_EQ(value("vol_rv_leftright"), 2147450879);
    EXPECT_EQ(value("biquad0_a0"), -1289494619);
    EXPECT_EQ(value("comb3"), 24576);
    EXPECT_EQ(value("comb4"), 32834); // above 0x7FFF: unsigned
    EXPECT_EQ(value("biquad0_a1"), 0);
    QnBlubberData zero{};
    for (const BlubberWordName& e : kBlubberWordNames)
        EXPECT_EQ(exportValue(zero, e), 0) << e.name;
}

TEST(QnBlubberData, RateIndexOfADeviceRate) {
    // The six listed rates map to indices 0 to 5 in order; near neighbours such as 44099 and every
    // other value give -1.
    const int64_t rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(sampleRateIndexForRate(rates[i]), i);
    for (int64_t other : {int64_t(-1), int64_t(0), int64_t(32000), int64_t(44099), int64_t(384000)})
        EXPECT_EQ(sampleRateIndexForRate(other), -1) << other;
}

TEST(QnBlubberData, InsertChannelCodesAndRefusedIndices) {
    // Indices -1, 1, 8 and 12 are accepted, with -1 giving code 0. The refused ones below return
    // false and leave the out-parameter at its earlier 7.
    int32_t code = 7;
    ASSERT_TRUE(insertChannelCode(-1, code));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(insertChannelCode(1, code));
    EXPECT_EQ(code, 0x00012004);
    ASSERT_TRUE(insertChannelCode(8, code));
    EXPECT_EQ(code, 0x20042000);
    ASSERT_TRUE(insertChannelCode(12, code));
    EXPECT_EQ(code, int32_t(0x80008000));
    for (int32_t bad : {-2, 13, 99, INT32_MIN, INT32_MAX}) {
        code = 7;
        EXPECT_FALSE(insertChannelCode(bad, code)) << bad;
        EXPECT_EQ(code, 7);
    }
}
