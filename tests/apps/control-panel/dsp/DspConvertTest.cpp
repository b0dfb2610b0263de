// The conversion module: float to word by truncation toward zero with sign
// saturation, 64-bit products, the low cut's signed halving, 16-bit halves
// and index clamping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/control-panel/core/dsp/DspConvert.h"

using namespace hx::panel;

TEST(DspConvert, FloatsTruncateTowardZeroAndSaturateBySign) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double in;
        int32_t out;
    } rows[] = {
        {0.0, 0},
        {0.99, 0},
        {-0.99, 0}, // toward zero, not down
        {1.5, 1},
        {-1.5, -1},
        {536870912.75, 536870912},
        {2147483647.0, kWordMax},
        {2147483647.9, kWordMax},
        {2147483648.0, kWordMax}, // +1.0 in the fixed format does not fit
        {12.0 * 536870912.0, kWordMax},
        {inf, kWordMax},
        {-2147483648.0, kWordMin},
        {-2147483648.9, kWordMin},
        {-2147483649.0, kWordMin},
        {-9.77 * 536870912.0, kWordMin},
        {-inf, kWordMin},
        {std::nan(""), 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(truncateToWord(r.in), r.out) << r.in;
    // Single precision goes through the same function.
    EXPECT_EQ(truncateToWord(4.0f / 4.0f * 2147483648.0f), kWordMax);
    EXPECT_EQ(truncateToWord(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(DspConvert, ProductsAreFormedIn64BitsAndSaturated) {
    EXPECT_EQ(mulDivToWord(100, 44100, 1000), 4410);
    EXPECT_EQ(mulDivToWord(16383, 32767, 100), 5368217);
    // Truncation toward zero for negative products.
    EXPECT_EQ(mulDivToWord(-1, 44100, 1000), -44);
    // A 32-bit product would wrap; these saturate.
    EXPECT_EQ(mulDivToWord(kWordMax, 192000, 1000), kWordMax);
    EXPECT_EQ(mulDivToWord(kWordMin, 192000, 1000), kWordMin);
    EXPECT_EQ(mulDivToWord(kWordMax, 32767, 100), kWordMax);
    EXPECT_EQ(mulDivToWord(100000, 32767, 100), 32767000); // beyond 2^31 only in the product
    EXPECT_EQ(saturateToWord(int64_t(1) << 40), kWordMax);
    EXPECT_EQ(saturateToWord(-(int64_t(1) << 40)), kWordMin);
}

TEST(DspConvert, HalvingTruncatesTowardZero) {
    EXPECT_EQ(halveTowardZero(3), 1);
    EXPECT_EQ(halveTowardZero(-3), -1); // a shift would give -2
    EXPECT_EQ(halveTowardZero(int32_t(0xC041E44F)), int32_t(0xE020F228));
    EXPECT_EQ(halveTowardZero(0x1FDF0DD8), 0x0FEF86EC);
    EXPECT_EQ(halveTowardZero(kWordMin), -1073741824);
}

TEST(DspConvert, HalvesAndClamps) {
    EXPECT_EQ(joinHalves(0x6000, 0x8042), 0x60008042u);
    EXPECT_EQ(upperBitsOf(int32_t(0x5A000000)), 0x5A00);
    EXPECT_EQ(upperBitsOf(int32_t(0x80000000)), 0x8000); // arithmetic shift, upper half kept
    EXPECT_EQ(upperBitsOf(-1), 0xFFFF);
    EXPECT_EQ(clampIndex(-1, 0, 20), 0);
    EXPECT_EQ(clampIndex(99, 0, 20), 20);
    EXPECT_EQ(clampIndex(kWordMin, 0, 24), 0);
    EXPECT_EQ(clampIndex(kWordMax, 0, 24), 24);
    EXPECT_EQ(clampIndex(7, 0, 24), 7);
}
