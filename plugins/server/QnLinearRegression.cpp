// The drift fit. See QnLinearRegression.h.
#include "plugins/server/QnLinearRegression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <syslog.h>

#include "libs/core/QnAtomic.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/sys/VectorOps.h"
#include "plugins/server/QnAudioServerProbes.h"

namespace {
// Lengths of the slope and intercept averaging windows; reset clamps them to kCapacity.
constexpr SInt32 kSlopeWindow = 50;
constexpr SInt32 kInterceptWindow = 1000;
// Between fit rounds threadRun makes kSlices sleeps of kSliceNanos and checks the stop flag before
// each one, so a stop is seen within one slice once the current round ends.
constexpr int kSlices = 50;
constexpr uint64_t kSliceNanos = 1000000;

long long msTime() {
    return (long long)(mach_absolute_time() / 1000000);
}
} // namespace

// Turns a double into a probe argument: NaN gives 0, and values at or beyond the int64 range pin
// to its limits, so 1e19 gives INT64_MAX. A plain cast would be undefined there.
int64_t qnSaturateToInt64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// The unsigned form: NaN and non-positive values give 0, so -3.5 gives 0.
uint64_t qnSaturateToUInt64(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(v);
}

// ---- Averaging window

void QnAverageEngine::reset(SInt32 inSize) {
    // Clamping size to 1..kCapacity keeps the modulo in push from dividing by zero or indexing
    // past values.
    size = inSize < 1 ? 1 : (inSize > kCapacity ? kCapacity : inSize);
    count = 0;
    nextIndex = 0;
    std::memset(values, 0, sizeof values);
}

// A ring buffer: once count reaches size, the oldest slot is overwritten. With size 3, pushing a,
// b, c, d leaves values d, b, c and count 3.
void QnAverageEngine::push(double inValue) {
    values[nextIndex % UInt64(size)] = inValue;
    ++nextIndex;
    if (count < size) ++count;
}

// Averages the first count slots. Before the ring fills these are exactly the pushed values; after
// that they are all size slots.
double QnAverageEngine::getMean() const {
    if (count == 0) return 0.0;
    double mean = 0.0;
    vDSP_meanvD(values, 1, &mean, vDSP_Length(count));
    return mean;
}

// Population deviation, computed as the mean of squares minus the squared mean. Rounding can leave
// this slightly negative for equal values, so it is floored at 0 before the root.
double QnAverageEngine::getStdDeviation() const {
    if (count == 0) return 0.0;
    double mean = 0.0, squares = 0.0;
    vDSP_meanvD(values, 1, &mean, vDSP_Length(count));
    vDSP_svesqD(values, 1, &squares, vDSP_Length(count));
    const double variance = squares / double(count) - mean * mean;
    return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

// ---- The fit

QnLinearRegression::QnLinearRegression() : OSXUserThread(63) {
    mSlopeWindow.reset(kSlopeWindow);
    mInterceptWindow.reset(kInterceptWindow);
}

QnLinearRegression::~QnLinearRegression() {
    stopLRthread();
}

void QnLinearRegression::setDataFetcher(void* inContext, DataFetcher inFetcher) {
    mFetcherContext = inContext;
    mFetcher = inFetcher;
}

void QnLinearRegression::init(double inNominalSlope, double inNominalIntercept) {
    CAMutexLocker lock(mFitMutex);
    mNominalSlope = inNominalSlope;
    mNominalIntercept = inNominalIntercept;
    mStable = false;
    mSlopeWindow.reset(kSlopeWindow);
    mInterceptWindow.reset(kInterceptWindow);
}

// Least squares of host time on sample time over the first mCount pairs. For (0,1) and (1,3): the
// means are 0.5 and 2, Sxx is 0.5 and Sxy is 1, giving slope 2 and intercept 1. A zero Sxx gives
// slope 0, and a zero Sxx or Syy leaves mCorrelation from the previous round.
void QnLinearRegression::CalcParams() {
    const vDSP_Length n = mCount > kMaxPairs ? kMaxPairs : mCount;
    if (n == 0) return;
    vDSP_meanvD(mSampleTimes, 1, &mMeanX, n);
    vDSP_meanvD(mHostTimes, 1, &mMeanY, n);
    const double minusX = -mMeanX, minusY = -mMeanY;
    vDSP_vsaddD(mSampleTimes, 1, &minusX, mDx, 1, n);
    vDSP_vsaddD(mHostTimes, 1, &minusY, mDy, 1, n);
    vDSP_svesqD(mDx, 1, &mSxx, n);
    vDSP_svesqD(mDy, 1, &mSyy, n);
    vDSP_dotprD(mDx, 1, mDy, 1, &mSxy, n);
    mSlope = mSxx != 0.0 ? mSxy / mSxx : 0.0;
    mIntercept = mMeanY - mSlope * mMeanX;
    // An exact line can round a hair past 1, which is a perfect fit: the
    // quality taken from 1 - correlation must never be a NaN.
    if (mSxx != 0.0 && mSyy != 0.0)
        mCorrelation = std::clamp(mSxy / std::sqrt(mSxx * mSyy), -1.0, 1.0);
}

// Replaces each host time that passes the ratio test with the fitted value, so the second
// CalcParams in fitRound sees that point on the line; mCount is unchanged.
void QnLinearRegression::RemoveOutliers() {
    const UInt32 n = mCount > kMaxPairs ? kMaxPairs : mCount;
    for (UInt32 i = 0; i < n; ++i) {
        const double predicted = mSlope * mSampleTimes[i] + mIntercept;
        const double residual = mHostTimes[i] - predicted;
        if (residual != 0.0 && std::fabs(mHostTimes[i]) / residual < 20000000.0)
            mHostTimes[i] = predicted;
    }
}

// Copies all three results under mFitMutex, so a reader never sees a round half written.
void QnLinearRegression::getLRParameters(double& outSlope, double& outIntercept,
                                         double& outCorrelation) {
    CAMutexLocker lock(mFitMutex);
    outSlope = mSlope;
    outIntercept = mIntercept;
    outCorrelation = mCorrelation;
}

// A round fetches pairs into mSampleTimes and mHostTimes under the lock and fits them. With at
// least kMinPairsForOutliers pairs it replaces outliers and fits again, then decides what to
// publish.
void QnLinearRegression::fitRound() {
    if (!mFetcher || !mFetcherContext) return;
    CAMutexLocker lock(mFitMutex);
    UInt32 count = 0;
    mFetcher(mFetcherContext, count, mSampleTimes, mHostTimes);
    mCount = count > kMaxPairs ? kMaxPairs : count;
    CalcParams();
    if (mCount >= kMinPairsForOutliers) {
        RemoveOutliers();
        CalcParams();
    }
    // 1 - r as a power of ten: r = 0.99999999 gives -8. A perfect fit gives log10(0), minus
    // infinity, which the probe's saturation pins to INT64_MIN.
    const double quality = std::log10(1.0 - mCorrelation);
    if (QNAUDIOSERVER_LRMONITOR_ENABLED())
        QNAUDIOSERVER_LRMONITOR(
            qnSaturateToInt64(mSlope * 1000.0), qnSaturateToInt64(mIntercept),
            qnSaturateToInt64(quality * 100.0), qnSaturateToInt64(mSlopeWindow.getMean()),
            qnSaturateToInt64(mInterceptWindow.getMean()), qnSaturateToInt64(mNominalSlope),
            qnSaturateToInt64(mNominalIntercept), mCount);
    // This is taken before this round's push, so it is the spread of earlier accepted slopes.
    const double sd = mSlopeWindow.getStdDeviation();
    // Acceptance needs 1 - r below 10^-7.5 (about 3.2e-8), a slope within 0.1% of nominal, and
    // enough pairs.
    const bool accepted = quality < -7.5 &&
                          std::fabs(mSlope - mNominalSlope) / mNominalSlope < 0.001 &&
                          mCount >= kMinPairsForOutliers;
    if (accepted) {
        mSlopeWindow.push(mSlope);
        mInterceptWindow.push(mIntercept);
    }
    mStable = accepted;
    // When accepted with a settled window, the window means are published. Otherwise the slope
    // falls back to nominal while the intercept stays from this round.
    if (sd < 1.0 && accepted) {
        mSlope = mSlopeWindow.getMean();
        mIntercept = mInterceptWindow.getMean();
    } else {
        mSlope = mNominalSlope;
    }
}

// The first signal releases the wait in startLRThread; each exit path signals again for the wait
// in stopLRthread.
void* QnLinearRegression::threadRun() {
    mSemaphore.signal();
    if (atomicRead(&stopFlag)) {
        mSemaphore.signal();
        return nullptr;
    }
    for (;;) {
        fitRound();
        for (int slice = 0; slice < kSlices; ++slice) {
            if (atomicRead(&stopFlag)) {
                syslog(LOG_WARNING, "@%lld QnLR::threadRun exit at slice %d\n", msTime(), slice);
                mSemaphore.signal();
                return nullptr;
            }
            hx::clock::sleepFor(kSliceNanos);
        }
        if (atomicRead(&stopFlag)) {
            mSemaphore.signal();
            return nullptr;
        }
    }
}

// Resets stability and both windows, then returns only after the thread's first signal, so on
// success the thread is running.
bool QnLinearRegression::startLRThread() {
    if (mRunning) {
        syslog(LOG_ERR, "QnLR::startLRThread: already running!");
        return false;
    }
    mRunning = true;
    mStable = false;
    mSlopeWindow.reset(kSlopeWindow);
    mInterceptWindow.reset(kInterceptWindow);
    SetPriority(30);
    if (!mSemaphore.create()) {
        syslog(LOG_ERR, "QnLR::startLRThread: Could not create semaphore");
        return false;
    }
    if (!threadStart()) {
        syslog(LOG_ERR, "QnLR::startLRThread: Could not start thread");
        mSemaphore.close();
        return false;
    }
    mSemaphore.wait();
    return true;
}

// Waits for the thread's exit signal before closing the semaphore, so the thread never signals a
// closed one.
void QnLinearRegression::stopLRthread() {
    if (!mRunning) return;
    // After a failed start there is no thread and no last signal: only the
    // flag is cleared.
    if (IsRunning()) {
        threadStop();
        mSemaphore.wait();
    }
    mSemaphore.close();
    mRunning = false;
}
