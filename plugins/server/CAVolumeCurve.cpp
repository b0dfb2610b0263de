/*
 * Converts a volume control's values among raw integer steps, decibels and a 0-to-1 slider scalar.
 * The curve is a map from raw ranges to dB ranges, filled by AddRange and read in its key order.
 * The dB and raw conversions walk that map piecewise linearly, with each range spreading its dB
 * span evenly over its raw steps. The scalar is linear in raw steps unless a nonzero transfer
 * function is set and the whole curve spans more than 30 dB; then it is bent by that function's
 * power. Every conversion answers 0 on an empty curve, so ranges must be added before any
 * conversion.
 */
#include "plugins/server/CAVolumeCurve.h"

#include <algorithm>
#include <cmath>

namespace {

// A power kept as a fraction, so that scalar-to-raw can invert it by swapping the two parts.
struct Exponent {
    Float32 numerator;
    Float32 denominator;
};

// Transfer functions 0..15; 0 is linear.
constexpr Exponent kTransferFunctions[16] = {
    {1.0f, 1.0f}, {1.0f, 3.0f},  {1.0f, 2.0f},  {3.0f, 4.0f},  {3.0f, 2.0f}, {2.0f, 1.0f},
    {3.0f, 1.0f}, {4.0f, 1.0f},  {5.0f, 1.0f},  {6.0f, 1.0f},  {7.0f, 1.0f}, {8.0f, 1.0f},
    {9.0f, 1.0f}, {10.0f, 1.0f}, {11.0f, 1.0f}, {12.0f, 1.0f},
};

// Only spans above this bend the slider axis.
constexpr Float32 kBendingSpanDB = 30.0f;

// Round to nearest, halves away from zero, then cut to an integer.
SInt32 roundToRaw(Float32 value) {
    return SInt32(std::round(value));
}

} // namespace

CAVolumeCurve::CAVolumeCurve() = default;
CAVolumeCurve::~CAVolumeCurve() = default;

void CAVolumeCurve::AddRange(SInt32 inMinRaw, SInt32 inMaxRaw, Float32 inMinDB, Float32 inMaxDB) {
    // Empty and reversed ranges are dropped, so each stored range is at least one step wide and
    // the per-step divisions below never divide by zero.
    if (inMaxRaw <= inMinRaw) return;
    // Every present range is tested: stopping at the first range starting at
    // or below the new one let 12..25 in over 20..30.
    for (const auto& [raw, db] : mCurveMap) {
        // The overlap test treats ranges as half-open: 10..20 may follow 0..10, because 10 > 10
        // fails.
        if (raw.mMinimum < inMaxRaw && raw.mMaximum > inMinRaw) return;
    }
    mCurveMap.emplace(CARawPoint(inMinRaw, inMaxRaw), CADBPoint(inMinDB, inMaxDB));
}

void CAVolumeCurve::ResetRange() {
    mCurveMap.clear();
}

void CAVolumeCurve::SetTransferFunction(UInt32 inTransferFunction) {
    mTransferFunction = inTransferFunction;
    const Exponent e =
        inTransferFunction < 16 ? kTransferFunctions[inTransferFunction] : Exponent{2.0f, 1.0f};
    mRawToScalarExponentNumerator = e.numerator;
    mRawToScalarExponentDenominator = e.denominator;
    mIsApplyingTransferFunction = inTransferFunction != 0;
}

bool CAVolumeCurve::CheckForContinuity() const {
    if (mCurveMap.empty()) return true;
    SInt32 expectedRaw = mCurveMap.begin()->first.mMinimum;
    Float32 expectedDB = mCurveMap.begin()->second.mMinimum;
    for (const auto& [raw, db] : mCurveMap) {
        // Each range must start, in both raw and dB, where the one before it ended. For example,
        // 0..10 at -60..-30 followed by 10..20 at -30..0 passes.
        if (raw.mMinimum != expectedRaw || db.mMinimum != expectedDB) return false;
        expectedRaw += raw.mMaximum - raw.mMinimum;
        expectedDB += db.mMaximum - db.mMinimum;
    }
    return true;
}

SInt32 CAVolumeCurve::GetMinimumRaw() const {
    return mCurveMap.empty() ? 0 : mCurveMap.begin()->first.mMinimum;
}
SInt32 CAVolumeCurve::GetMaximumRaw() const {
    return mCurveMap.empty() ? 0 : mCurveMap.rbegin()->first.mMaximum;
}
Float32 CAVolumeCurve::GetMinimumDB() const {
    return mCurveMap.empty() ? 0.0f : mCurveMap.begin()->second.mMinimum;
}
Float32 CAVolumeCurve::GetMaximumDB() const {
    return mCurveMap.empty() ? 0.0f : mCurveMap.rbegin()->second.mMaximum;
}

SInt32 CAVolumeCurve::ConvertDBToRaw(Float32 inDB) const {
    if (mCurveMap.empty()) return 0;
    // A dB that is not a number lands on the minimum raw value.
    Float32 db = std::isnan(inDB) ? GetMinimumDB() : inDB;
    db = std::max(db, GetMinimumDB());
    db = std::min(db, GetMaximumDB());
    SInt32 answer = mCurveMap.begin()->first.mMinimum;
    for (const auto& [raw, range] : mCurveMap) {
        const SInt32 width = raw.mMaximum - raw.mMinimum;
        // Ranges lying wholly below db add their full width. Example: one range 0..100 over -60..0
        // dB with db -30 gives 0.6 dB a step, 50 steps, and so raw 50.
        if (db > range.mMaximum) {
            answer += width;
            continue;
        }
        // A range with no dB span answers its first raw value for every dB
        // it holds; the steps into any other never leave it (a quotient that
        // is not a number or lies outside the range is never cut to an
        // integer).
        const Float32 span = range.mMaximum - range.mMinimum;
        const Float32 steps = span == 0.0f ? 0.0f : (db - range.mMinimum) / (span / Float32(width));
        if (std::isfinite(steps)) answer += roundToRaw(std::clamp(steps, 0.0f, Float32(width)));
        break;
    }
    return answer;
}

Float32 CAVolumeCurve::ConvertRawToDB(SInt32 inRaw) const {
    if (mCurveMap.empty()) return 0.0f;
    const SInt32 clamped = std::clamp(inRaw, GetMinimumRaw(), GetMaximumRaw());
    SInt32 steps = clamped - GetMinimumRaw();
    Float32 answer = mCurveMap.begin()->second.mMinimum;
    // Steps are spent range by range at each range's own dB per step. Raw 50 on the curve above
    // gives -60 + 50 × 0.6 = -30.
    for (auto it = mCurveMap.begin(); it != mCurveMap.end() && steps > 0; ++it) {
        const SInt32 width = it->first.mMaximum - it->first.mMinimum;
        const Float32 perStep = (it->second.mMaximum - it->second.mMinimum) / Float32(width);
        const SInt32 n = std::min(steps, width);
        answer += Float32(n) * perStep;
        steps -= n;
    }
    return answer;
}

bool CAVolumeCurve::Bends() const {
    const Float32 span = GetMaximumDB() - GetMinimumDB();
    // Bending needs both conditions: a curve spanning more than 30 dB and a nonzero transfer
    // function.
    return span > kBendingSpanDB && mIsApplyingTransferFunction;
}

Float32 CAVolumeCurve::ConvertRawToScalar(SInt32 inRaw) const {
    if (mCurveMap.empty()) return 0.0f;
    const SInt32 minRaw = GetMinimumRaw();
    const SInt32 maxRaw = GetMaximumRaw();
    const Float32 base =
        Float32(std::clamp(inRaw, minRaw, maxRaw) - minRaw) / Float32(maxRaw - minRaw);
    // With transfer function 2 (power 1/2) on a 60 dB curve, raw 25 of 0..100 has base 0.25 and
    // gives 0.5.
    if (Bends())
        return std::pow(base, mRawToScalarExponentNumerator / mRawToScalarExponentDenominator);
    return base;
}

SInt32 CAVolumeCurve::ConvertScalarToRaw(Float32 inScalar) const {
    if (mCurveMap.empty()) return 0;
    Float32 scalar = inScalar;
    if (std::isnan(scalar) || scalar <= 0.0f) scalar = 0.0f;
    if (scalar >= 1.0f) scalar = 1.0f;
    const SInt32 minRaw = GetMinimumRaw();
    const Float32 rawWidth = Float32(GetMaximumRaw() - minRaw);
    // This uses the inverse power: scalar 0.5 with transfer function 2 becomes 0.25, which is 25
    // steps over 0..100.
    const Float32 v =
        Bends() ? std::pow(scalar, mRawToScalarExponentDenominator / mRawToScalarExponentNumerator)
                : scalar;
    return minRaw + roundToRaw(rawWidth * v);
}
