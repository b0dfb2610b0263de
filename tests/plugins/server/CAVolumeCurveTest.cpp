// The volume curve: raw steps, decibels and slider positions.
#include "plugins/server/CAVolumeCurve.h"

#include <cmath>
#include <gtest/gtest.h>

#include <vector>

namespace {

// The device's curve: raw 0..96 for -96..0 dB, the default transfer function.
CAVolumeCurve deviceCurve() {
    CAVolumeCurve c;
    c.AddRange(0, 96, -96.0f, 0.0f);
    return c;
}

struct RawCase {
    SInt32 raw;
    Float32 db;
    Float32 scalar;
};

class DeviceCurveRaw : public ::testing::TestWithParam<RawCase> {};

TEST_P(DeviceCurveRaw, ToDecibelsAndScalar) {
    const CAVolumeCurve c = deviceCurve();
    EXPECT_FLOAT_EQ(c.ConvertRawToDB(GetParam().raw), GetParam().db);
    EXPECT_FLOAT_EQ(c.ConvertRawToScalar(GetParam().raw), GetParam().scalar);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceCurveRaw,
                         ::testing::Values(RawCase{48, -48.0f, 0.25f},
                                           RawCase{1, -95.0f, (1.0f / 96) * (1.0f / 96)},
                                           RawCase{96, 0.0f, 1.0f}, RawCase{-5, -96.0f, 0.0f},
                                           RawCase{200, 0.0f, 1.0f}));

struct ScalarCase {
    Float32 scalar;
    SInt32 raw;
};

class DeviceCurveScalar : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(DeviceCurveScalar, ToRaw) {
    EXPECT_EQ(deviceCurve().ConvertScalarToRaw(GetParam().scalar), GetParam().raw);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceCurveScalar,
                         ::testing::Values(ScalarCase{0.5f, 68}, ScalarCase{0.25f, 48},
                                           ScalarCase{-0.2f, 0}, ScalarCase{1.7f, 96},
                                           ScalarCase{NAN, 0}));

struct DBCase {
    Float32 db;
    SInt32 raw;
};

class DeviceCurveDB : public ::testing::TestWithParam<DBCase> {};

TEST_P(DeviceCurveDB, ToRaw) {
    EXPECT_EQ(deviceCurve().ConvertDBToRaw(GetParam().db), GetParam().raw);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceCurveDB,
                         ::testing::Values(DBCase{-6.5f, 90}, DBCase{-100.0f, 0}, DBCase{3.0f, 96},
                                           DBCase{NAN, 0}));

TEST(CAVolumeCurve, DeviceCurveRoundTrips) {
    const CAVolumeCurve c = deviceCurve();
    EXPECT_FLOAT_EQ(c.ConvertDBToScalar(-6.0f), 0.87890625f);
    EXPECT_FLOAT_EQ(c.ConvertScalarToDB(0.5f), -28.0f);
}

TEST(CAVolumeCurve, TwoRanges) {
    CAVolumeCurve c;
    c.AddRange(0, 50, -100.0f, -50.0f);
    c.AddRange(50, 100, -50.0f, 0.0f);
    EXPECT_FLOAT_EQ(c.ConvertRawToDB(75), -25.0f);
    EXPECT_EQ(c.ConvertDBToRaw(-75.0f), 25);
    EXPECT_TRUE(c.CheckForContinuity());
    c.AddRange(40, 60, -60.0f, -40.0f);
    EXPECT_EQ(c.GetMaximumRaw(), 100);
    EXPECT_FLOAT_EQ(c.ConvertRawToDB(45), -55.0f);
}

// Overlap is tested against every range: stopping at the first range that
// starts at or below the new one let 12..25 in over 20..30.
TEST(CAVolumeCurve, OverlapWithALaterRangeIsRefused) {
    CAVolumeCurve c;
    c.AddRange(0, 10, -30.0f, -20.0f);
    c.AddRange(20, 30, -10.0f, 0.0f);
    c.AddRange(12, 25, -18.0f, -11.0f);
    EXPECT_FALSE(c.CheckForContinuity());          // the gap 10..20 stays
    EXPECT_FLOAT_EQ(c.ConvertRawToDB(15), -15.0f); // 10 steps of the first range, 5 of the second
    c.AddRange(10, 20, -20.0f, -10.0f);            // touching both is no overlap
    EXPECT_TRUE(c.CheckForContinuity());
}

// The refused range leaves no trace: the curve answers exactly as the two
// ranges alone, at every raw step and every decibel of its span.
TEST(CAVolumeCurve, ARefusedOverlapLeavesTheCurveOfTheOtherRangesAlone) {
    CAVolumeCurve c;
    c.AddRange(0, 10, -30.0f, -20.0f);
    c.AddRange(20, 30, -10.0f, 0.0f);
    CAVolumeCurve two;
    two.AddRange(0, 10, -30.0f, -20.0f);
    two.AddRange(20, 30, -10.0f, 0.0f);
    c.AddRange(12, 25, -18.0f, -11.0f);
    EXPECT_EQ(c.GetMinimumRaw(), 0);
    EXPECT_EQ(c.GetMaximumRaw(), 30);
    EXPECT_FLOAT_EQ(c.GetMinimumDB(), -30.0f);
    EXPECT_FLOAT_EQ(c.GetMaximumDB(), 0.0f);
    for (SInt32 raw = -2; raw <= 32; ++raw) {
        ASSERT_FLOAT_EQ(c.ConvertRawToDB(raw), two.ConvertRawToDB(raw)) << raw;
        ASSERT_FLOAT_EQ(c.ConvertRawToScalar(raw), two.ConvertRawToScalar(raw)) << raw;
    }
    for (Float32 db = -32.0f; db <= 2.0f; db += 0.5f)
        ASSERT_EQ(c.ConvertDBToRaw(db), two.ConvertDBToRaw(db)) << db;
    // Two ranges of ten steps: the top of the curve is 20 steps up.
    EXPECT_FLOAT_EQ(c.ConvertRawToDB(30), -10.0f);
}

// NaN converts as the curve's minimum, wherever its raw range starts.
TEST(CAVolumeCurve, NaNConvertsAsTheMinimumOfAnyCurve) {
    struct Case {
        const char* name;
        SInt32 minRaw, maxRaw;
        Float32 minDB, maxDB;
    } const cases[] = {
        {"from raw 10", 10, 40, -60.0f, 0.0f},
        {"from raw -20", -20, 20, -40.0f, -4.0f},
        {"narrow, unbent", 5, 35, -20.0f, 10.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAVolumeCurve curve;
        curve.AddRange(c.minRaw, c.maxRaw, c.minDB, c.maxDB);
        EXPECT_EQ(curve.ConvertDBToRaw(NAN), c.minRaw);
        EXPECT_EQ(curve.ConvertScalarToRaw(NAN), c.minRaw);
        EXPECT_FLOAT_EQ(curve.ConvertDBToScalar(NAN), 0.0f);
        EXPECT_FLOAT_EQ(curve.ConvertScalarToDB(NAN), c.minDB);
    }
}

// A range without a dB span answers its first raw value for every dB it
// holds, the usual clamp outside; the sloped ranges around it convert as
// they would alone.
TEST(CAVolumeCurve, AFlatRangeAnswersItsRawMinimumWhereverItSits) {
    struct Range {
        SInt32 minRaw, maxRaw;
        Float32 minDB, maxDB;
    };
    struct Probe {
        Float32 db;
        SInt32 raw;
    };
    const struct Case {
        const char* name;
        std::vector<Range> ranges;
        std::vector<Probe> probes;
    } cases[] = {
        {"alone", {{16, 55, 10.0f, 10.0f}}, {{10.0f, 16}, {-40.0f, 16}, {99.0f, 16}, {NAN, 16}}},
        {"first",
         {{0, 10, -30.0f, -30.0f}, {10, 40, -30.0f, 0.0f}},
         {{-30.0f, 0}, {-90.0f, 0}, {-15.0f, 25}, {0.0f, 40}, {6.0f, 40}}},
        {"last",
         {{0, 30, -30.0f, 0.0f}, {30, 50, 0.0f, 0.0f}},
         {{-30.0f, 0}, {-10.0f, 20}, {0.0f, 30}, {12.0f, 30}}},
        {"between two sloped ranges",
         {{0, 20, -40.0f, -20.0f}, {20, 30, -20.0f, -20.0f}, {30, 50, -20.0f, 0.0f}},
         {{-40.0f, 0}, {-30.0f, 10}, {-20.0f, 20}, {-10.0f, 40}, {0.0f, 50}, {3.0f, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CAVolumeCurve curve;
        for (const Range& r : c.ranges)
            curve.AddRange(r.minRaw, r.maxRaw, r.minDB, r.maxDB);
        ASSERT_EQ(curve.GetMaximumRaw(), c.ranges.back().maxRaw);
        for (const Probe& p : c.probes)
            EXPECT_EQ(curve.ConvertDBToRaw(p.db), p.raw) << p.db;
        // Every dB from the bottom to the top lands inside the raw range.
        for (Float32 db = curve.GetMinimumDB() - 5.0f; db <= curve.GetMaximumDB() + 5.0f;
             db += 0.25f) {
            const SInt32 raw = curve.ConvertDBToRaw(db);
            EXPECT_GE(raw, curve.GetMinimumRaw()) << db;
            EXPECT_LE(raw, curve.GetMaximumRaw()) << db;
        }
    }
}

TEST(CAVolumeCurve, RangesWithoutStepsOrWithAKnownMinimumAreRefused) {
    CAVolumeCurve c;
    c.AddRange(10, 10, -10.0f, 0.0f);
    c.AddRange(10, 5, -10.0f, 0.0f);
    EXPECT_EQ(c.GetMaximumRaw(), 0);
    c.AddRange(0, 10, -10.0f, 0.0f);
    c.AddRange(0, 20, -20.0f, 0.0f);
    EXPECT_EQ(c.GetMaximumRaw(), 10);
}

TEST(CAVolumeCurve, LinearBelowThirtyDecibelsOrWithFunctionZero) {
    CAVolumeCurve narrow;
    narrow.AddRange(0, 30, -30.0f, 0.0f);
    EXPECT_FLOAT_EQ(narrow.ConvertRawToScalar(15), 0.5f);
    CAVolumeCurve linear = deviceCurve();
    linear.SetTransferFunction(0);
    EXPECT_FLOAT_EQ(linear.ConvertRawToScalar(48), 0.5f);
    linear.SetTransferFunction(99); // beyond the table: the default exponent
    EXPECT_FLOAT_EQ(linear.ConvertRawToScalar(48), 0.25f);
}

TEST(CAVolumeCurve, EmptyCurveAnswersZero) {
    CAVolumeCurve c = deviceCurve();
    c.ResetRange();
    EXPECT_EQ(c.GetMinimumRaw(), 0);
    EXPECT_EQ(c.GetMaximumRaw(), 0);
    EXPECT_FLOAT_EQ(c.GetMinimumDB(), 0.0f);
    EXPECT_FLOAT_EQ(c.GetMaximumDB(), 0.0f);
    EXPECT_EQ(c.ConvertDBToRaw(-5.0f), 0);
    EXPECT_FLOAT_EQ(c.ConvertRawToDB(5), 0.0f);
    EXPECT_FLOAT_EQ(c.ConvertRawToScalar(5), 0.0f);
    EXPECT_EQ(c.ConvertScalarToRaw(0.5f), 0);
    EXPECT_TRUE(c.CheckForContinuity());
}

} // namespace
