// Peak meters and the meter choice for the maker's own interfaces; the
// MIDI and control port's streaming hooks without a port interface.
#include "driver/engine/transport/LevelMeters.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/HXLog.h"

namespace {

// Each case holds one channel-0 sample and that channel's peak before and after a call. The meter
// reads the sample's top byte as a signed value and raises the peak to its magnitude; it never
// lowers it. So 0xF0000000 gives top byte -16 and a peak of 0x10, and 0x05000000 leaves a peak of
// 0x40 in place.
TEST(LevelMeters, PeaksRiseFromTheTopByteAndMinus128LeavesThemAlone) {
    const struct {
        uint32_t sample;
        char before, after;
    } cases[] = {
        {0x00000000, 0, 0},    {0x00000000, 5, 5},       {0x80000000, 3, 3}, // -128: no magnitude
        {0x81000000, 3, 127},  {0x7F000000, 0, 127},     {0x12FFFF00, 0, 0x12},
        {0xF0000000, 0, 0x10}, {0x05000000, 0x40, 0x40},
    };
    for (const auto& c : cases) {
        // Channel 1 starts at 9 and gets a zero sample. This shows the peak is kept and that
        // channel 0's value never spills into its neighbour.
        char levels[2] = {c.before, 9};
        uint32_t frame[2] = {c.sample, 0};
        // The meter returns its channel count, 2, whatever the samples hold.
        EXPECT_EQ(LevelProcessor2CH(levels, reinterpret_cast<char*>(frame)), 2);
        EXPECT_EQ(levels[0], c.after) << std::hex << c.sample;
        EXPECT_EQ(levels[1], 9);
    }
    char levels[18] = {};
    uint32_t frame[18];
    for (int k = 0; k < 18; ++k)
        frame[k] = uint32_t(k + 1) << 24;
    EXPECT_EQ(LevelProcessor18CH(levels, reinterpret_cast<char*>(frame)), 18);
    for (int k = 0; k < 18; ++k)
        EXPECT_EQ(levels[k], k + 1);
}

// The 32-bit meter takes the magnitude of each sample's low byte; the wider
// ones keep nothing and answer their channel count.
TEST(LevelMeters, Level32RaisesFromTheLowByte) {
    // Unlike the 8-bit meter, this one reads the low byte as signed. 0xFF is -1, giving 1, and
    // 0x81 is -127, which leaves a peak of 200 alone. 0x80 counts as 128 here rather than being
    // skipped.
    const struct {
        uint32_t sample;
        int before, after;
    } cases[] = {
        {0x00000080, 0, 128}, {0x0000007F, 0, 127}, {0x00000000, 0, 0},     {0x00000000, 7, 7},
        {0x7FFFFF01, 0, 1},   {0x000000FF, 0, 1},   {0x00000081, 200, 200}, {0x00000010, 3, 16},
    };
    for (const auto& c : cases) {
        int levels[2] = {c.before, 9};
        uint32_t frame[2] = {c.sample, 0};
        EXPECT_EQ(Level32Processor2CH(levels, reinterpret_cast<char*>(frame)), 2);
        EXPECT_EQ(levels[0], c.after) << std::hex << c.sample;
        EXPECT_EQ(levels[1], 9);
    }
    int levels[10] = {};
    uint32_t frame[10];
    // 0x7F7F7F7F would raise any metered channel to 127, so every level staying at zero shows the
    // wide meters write nothing.
    for (uint32_t& f : frame)
        f = 0x7F7F7F7F;
    using Fn = int (*)(int*, char*);
    const struct {
        Fn fn;
        int channels;
    } wide[] = {{Level32Processor4CH, 4},
                {Level32Processor6CH, 6},
                {Level32Processor8CH, 8},
                {Level32Processor10CH, 10}};
    for (const auto& w : wide) {
        EXPECT_EQ(w.fn(levels, reinterpret_cast<char*>(frame)), w.channels);
        for (int l : levels)
            EXPECT_EQ(l, 0);
    }
}

// The maker's own interfaces by their product rows: each meters only its
// own input count, and only at high speed; none has an output meter.
TEST(LevelMeters, TheMakersInterfacesMeterByProductSpeedAndCount) {
    // The sibling product accepts both 4 and 6 inputs. The HX-5100 accepts only 4 and the LX-880
    // only 6. The LX-310 gets no input meter in any listed case.
    const struct {
        uint16_t product;
        bool highSpeed;
        uint32_t inputs;
        LevelProcessorFnc input;
    } cases[] = {
        {kKorvexHX5100ProductID, true, 2, nullptr},
        {kKorvexHX5100ProductID, true, 4, LevelProcessor4CH},
        {kKorvexHX5100ProductID, false, 4, nullptr},
        {kKorvexHX5100ProductID, true, 6, nullptr},
        {kKorvexLX880ProductID, true, 4, nullptr},
        {kKorvexLX880ProductID, true, 6, LevelProcessor6CH},
        {kKorvexLX880ProductID, false, 6, nullptr},
        {kKorvexLX880ProductID, true, 8, nullptr},
        {kKorvexHX5100SiblingProductID, true, 4, LevelProcessor4CH},
        {kKorvexHX5100SiblingProductID, true, 6, LevelProcessor6CH},
        {kKorvexHX5100SiblingProductID, false, 6, nullptr},
        {kKorvexHX5100SiblingProductID, true, 2, nullptr},
        {kKorvexLX310ProductID, true, 4, nullptr},
        {kKorvexLX310ProductID, true, 6, nullptr},
        {kKorvexLX310ProductID, false, 2, nullptr},
    };
    for (const auto& c : cases) {
        const ZrProductRow& row = ZrProductRowFor(kKorvexVendorID, c.product);
        // Both choices start non-null, so the expected nullptr proves chooseKorvexMeters overwrote
        // them rather than left them alone.
        LevelProcessorFnc in = LevelProcessor2CH, out = LevelProcessor2CH;
        chooseKorvexMeters(row.korvexMeters, c.highSpeed, c.inputs, in, out);
        EXPECT_EQ(in, c.input) << std::hex << c.product << std::dec << " " << c.highSpeed << " "
                               << c.inputs;
        EXPECT_EQ(out, nullptr);
    }
}

} // namespace
