/*
 * Computes the audio thread's time stamps and sleep times from the host times at which buffers
 * arrive. Filter smooths those host times into a predicted period. TimestampFilter keeps the
 * input, output and current stamps and advances them each cycle in updateTimestamps. init and
 * initTiming derive the tick figures from the rate and buffer size, prepare adjusts them when the
 * format or latencies change, and calcSleepNanos turns the next wake and the frames available into
 * a sleep. Each change to the current stamp is published behind a sequence count, so readCurrent
 * can read it whole from another thread.
 */
#include "device/TimestampFilter.h"

#include <algorithm>

#include <syslog.h>

#include <cstring>

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"

namespace {

// Every stamp made here carries a sample time, a host time and a rate scalar, so all three flags
// are set.
constexpr uint32_t kTimeStampFlags =
    kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
constexpr uint64_t kNoWakeYetNanos = 500000;
constexpr uint64_t kOverloadNanos = 100000;

// The stamp is cleared first, so the fields not set here are zero.
void stamp(AudioTimeStamp& t, double sample, uint64_t host) {
    t = AudioTimeStamp{};
    t.mSampleTime = sample;
    t.mHostTime = host;
    t.mRateScalar = 1.0;
    t.mFlags = kTimeStampFlags;
}

} // namespace

uint32_t timingRate(uint64_t rate) {
    constexpr uint64_t kMin = 8000, kMax = 384000;
    // Example: 48000 passes through unchanged, while 0 or 400000 give 44100.
    return rate >= kMin && rate <= kMax ? uint32_t(rate) : 44100;
}

// The weights sum to one, so the first period equals the given one. For 1024 the entries are 256,
// 128, 128, four of 64 and eight of 32, which sum to 1024.
void Filter::init(int64_t period, int64_t value) {
    P = value;
    T = period;
    d[0] = period >> 2;
    d[1] = d[2] = period >> 3;
    for (int i = 3; i <= 6; ++i)
        d[i] = period >> 4;
    for (int i = 7; i <= 14; ++i)
        d[i] = period >> 5;
}

int64_t Filter::get(int64_t sample) {
    // Host times come from memory another process can write: the error and
    // the prediction wrap as the unsigned clock does, never overflow.
    const int64_t e = int64_t(uint64_t(sample) - uint64_t(P));
    P = int64_t(uint64_t(P) + uint64_t(T));
    // The history shifts one step and halves an entry as it crosses into the next weight group
    // (d[1], d[3], d[7]). Each error therefore weighs e/4 once, e/8 for two steps, e/16 for four
    // and e/32 for eight, then falls off.
    for (int i = 14; i >= 8; --i)
        d[i] = d[i - 1];
    d[7] = d[6] >> 1;
    for (int i = 6; i >= 4; --i)
        d[i] = d[i - 1];
    d[3] = d[2] >> 1;
    d[2] = d[1];
    d[1] = d[0] >> 1;
    d[0] = e >> 2;
    int64_t sum = 0;
    for (int64_t w : d)
        sum += w;
    // A negative sum would move the prediction backwards, so the period is floored at zero.
    T = sum < 0 ? 0 : sum;
    // The prediction returned uses the period from before this sample; the new T first applies at
    // the next call.
    return P;
}

uint64_t TimestampFilter::ticksToNanos(uint64_t ticks) const {
    return hx::clock::ticksToNanos(ticks);
}

void TimestampFilter::init(uint32_t rate, uint32_t frameSize, uint32_t inLatency,
                           uint32_t outLatency) {
    mach_timebase_info_data_t tb{1, 1};
    mach_timebase_info(&tb);
    // A zero numerator or denominator is read as one. With numer = denom = 1 this gives 1e9 ticks
    // a second.
    mTicksPerSecond = 1e9 * double(tb.denom ? tb.denom : 1) / double(tb.numer ? tb.numer : 1);
    mStarted = false;
    mFirstHostTime = 0;
    // Offsets are in frames: a buffer plus the latency on that side, for example 512 + 32 = 544.
    mInOffset = uint64_t(frameSize) + inLatency;
    mOutOffset = uint64_t(frameSize) + outLatency;
    initTiming(rate, frameSize);
    mNextWake = 0;
}

void TimestampFilter::initTiming(uint32_t rate, uint32_t frameSize) {
    mBufferSize = frameSize;
    mRate = timingRate(rate);
    // Example: with 1e9 ticks a second, 48000 Hz and 512 frames, this gives 20833 ticks a frame
    // (truncated), 10666666 ticks a buffer and a wake offset of 8533333.
    mTicksPerFrame = uint64_t(mTicksPerSecond / double(mRate));
    mTicksPerBuffer = uint64_t(mTicksPerSecond * double(frameSize) / double(mRate));
    mWakeOffset = uint64_t(0.8 * double(mTicksPerBuffer));
    mBufferNanos = ticksToNanos(mTicksPerBuffer);
    // mTicksPerFrame has changed, and readCurrent returns it, so it is published again.
    publish();
}

namespace {

uint64_t doubleBits(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

double bitsDouble(uint64_t bits) {
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

} // namespace

void TimestampFilter::publish() {
    // Only the audio thread writes, so a relaxed load of its own count is enough. The count turns
    // odd before the words change and even again after them.
    const uint64_t sequence = mSequence.load(std::memory_order_relaxed);
    mSequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const uint64_t words[kWords] = {doubleBits(mCurrent.mSampleTime),
                                    mCurrent.mHostTime,
                                    doubleBits(mCurrent.mRateScalar),
                                    mCurrent.mFlags,
                                    mLastUpdate,
                                    mTicksPerFrame};
    for (int i = 0; i < kWords; ++i)
        mPublished[i].store(words[i], std::memory_order_relaxed);
    mSequence.store(sequence + 2, std::memory_order_release);
}

void TimestampFilter::readCurrent(AudioTimeStamp& current, uint64_t& lastUpdate,
                                  uint64_t& ticksPerFrame) const {
    uint64_t words[kWords];
    for (;;) {
        // A read is kept only when the count was even before and unchanged after, so no write
        // overlapped it. Otherwise the reader retries, spinning while a write is under way.
        const uint64_t before = mSequence.load(std::memory_order_acquire);
        for (int i = 0; i < kWords; ++i)
            words[i] = mPublished[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && mSequence.load(std::memory_order_relaxed) == before) break;
    }
    // Fields other than the four published ones come back zero.
    current = AudioTimeStamp{};
    current.mSampleTime = bitsDouble(words[kSample]);
    current.mHostTime = words[kHost];
    current.mRateScalar = bitsDouble(words[kRateScalar]);
    current.mFlags = UInt32(words[kFlags]);
    lastUpdate = words[kLastUpdate];
    ticksPerFrame = words[kTicksPerFrame];
}

void TimestampFilter::prepare(uint32_t rate, uint32_t frameSize, uint32_t inLatency,
                              uint32_t outLatency) {
    const uint64_t inOffset = uint64_t(frameSize) + inLatency;
    const uint64_t outOffset = uint64_t(frameSize) + outLatency;
    // timingRate is applied before the compare, so a rate of 0 against a stored 44100 counts as no
    // change.
    const bool timing = timingRate(rate) != mRate || frameSize != mBufferSize;
    // The offsets follow the device's latencies as well: the ones made at
    // construction are placeholders (a buffer in, two out) that the first
    // cycle at the construction's rate and size would otherwise keep, and
    // the time stamps would then disagree with the latency the device
    // reports.
    if (!timing && inOffset == mInOffset && outOffset == mOutOffset) return;
    if (timing) initTiming(rate, frameSize);
    // Example: an in offset going from 544 to 600 with the out offset unchanged gives x = 56. The
    // input sample time then drops by 56 and the output sample time rises by 56.
    const int64_t x = int64_t(inOffset) - int64_t(mInOffset);
    mInput.mSampleTime -= double(x);
    mOutput.mSampleTime += double(int64_t(outOffset) - int64_t(mOutOffset) + x);
    mInOffset = inOffset;
    mOutOffset = outOffset;
    if (!timing) return;
    // The filter keeps its prediction P but restarts its history and period for the new buffer
    // length.
    const int64_t keep = mFilter.P;
    mFilter.init(int64_t(mTicksPerBuffer), keep);
}

uint64_t TimestampFilter::updateTimestamps(uint64_t hostTime, uint64_t readPos, uint64_t writePos) {
    // The first update anchors every stamp. Input is at sample 0 on this host time, current is
    // ahead by the input offset, and output is ahead by both offsets, each converted to ticks with
    // mTicksPerFrame.
    if (!mStarted) {
        mStarted = true;
        mFirstHostTime = hostTime;
        mFirstReadPos = readPos;
        stamp(mCurrent, double(mInOffset), hostTime + mInOffset * mTicksPerFrame);
        stamp(mInput, 0.0, hostTime);
        stamp(mOutput, double(mInOffset + mOutOffset),
              hostTime + (mInOffset + mOutOffset) * mTicksPerFrame);
        mFilter.init(int64_t(mTicksPerBuffer), int64_t(hostTime));
    } else {
        // Later updates use the filtered prediction rather than the raw host time, and step input
        // and output by one buffer.
        const uint64_t f = uint64_t(mFilter.get(int64_t(hostTime)));
        stamp(mInput, mInput.mSampleTime + double(mBufferSize), f);
        stamp(mOutput, mOutput.mSampleTime + double(mBufferSize),
              f + (mInOffset + mOutOffset) * mTicksPerFrame);
        // The current sample time counts frames written since the first read position. The
        // unsigned difference wraps before the signed cast, so positions that moved back give a
        // negative time. Its host time lies writePos − readPos frames after the prediction.
        stamp(mCurrent, double(int64_t(writePos - mFirstReadPos)),
              f + (writePos - readPos) * mTicksPerFrame);
    }
    const uint64_t now = mach_absolute_time();
    mLastUpdate = now;
    // The next wake is measured from when this update finished, not from the buffer's host time.
    mNextWake = now + mWakeOffset;
    publish();
    return now;
}

uint64_t TimestampFilter::calcSleepNanos(int32_t available, bool wasBufferSwitch) {
    // Before the first update, or after restart, there is no wake time yet, so the thread polls
    // every 0.5 ms.
    if (mNextWake == 0) return kNoWakeYetNanos;
    const uint64_t now = mach_absolute_time();
    // available is widened to 64 bits before the compare, so a negative count falls into this
    // branch.
    if (available < int64_t(mBufferSize)) {
        // Frames missing beyond a few buffers are no input the ring can hold
        // (a position another process wrote): wait no longer than the bound.
        const uint64_t missing = std::min<uint64_t>(uint64_t(int64_t(mBufferSize) - available),
                                                    kMaxSleepBuffers * mBufferSize);
        uint64_t target = now + missing * mTicksPerFrame;
        // The target is never earlier than the planned wake. A target already past means the cycle
        // overran, which is reported as an overload with a 100 µs sleep.
        if (target < mNextWake) target = mNextWake;
        if (now < target) return std::min(ticksToNanos(target - now), maxSleepNanos());
        syslog(LOG_ALERT,
               "TimestampFilter::calcSleepNanos -> detected application caused overload (2)\n");
        return kOverloadNanos;
    }
    if (!wasBufferSwitch) {
        syslog(
            LOG_ALERT,
            "ALERT TimestampFilter::calcSleepNanos nAvailableFrames(%d) >= mBufferSize(%d) while "
            "!bWasBufferswitch\n",
            int(available), int(mBufferSize));
        // A full buffer without a buffer switch returns 0, meaning no sleep.
        return 0;
    }
    // After a switch with enough frames, the sleep runs to the planned wake, capped at four
    // buffers.
    if (mNextWake > now) return std::min(ticksToNanos(mNextWake - now), maxSleepNanos());
    syslog(LOG_ALERT,
           "TimestampFilter::calcSleepNanos -> detected application caused overload (1)\n");
    return kOverloadNanos;
}
