/*
 * Models the device's audio clock and streams on the bus's 125 us grid. SampleClock turns a grid
 * unit into a jittered frame count that never goes back, computing units lazily and keeping the
 * last 64. On each IN or OUT packet, HX5100Stream first makes sure a clock runs at the packet's
 * rate. It then advances the converter with play() to the frame the clock has reached. Only then
 * does it serve capture frames (ramp, silence or played history) or queue playback frames in the
 * FIFO. Because of this order, each packet sees the converter's position before its own frames,
 * and loopback reads frames already played.
 */
#include "platform/usb/devices/HX5100Stream.h"

#include <cstring>
#include <algorithm>

namespace hx::usb::devices {

namespace {

uint64_t mix64(uint64_t x) { // splitmix64: a reproducible jitter sequence
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Division that rounds toward minus infinity, where C++ truncates toward zero: floorDiv(-3, 2)
// gives -1 - 1 = -2. Negative jitter can push the fraction below zero, and this must then lower
// the whole count.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

// ---- SampleClock

void SampleClock::start(uint32_t rate, int32_t ppm, uint32_t jitterNanos, uint64_t seed,
                        uint64_t origin) {
    mRunning = true;
    mRate = rate;
    // Frames per 125 us = rate x (1 + ppm / 10^6) x 125 / 10^6, in units of
    // 10^-12 frame: rate x (10^6 + ppm) x 125. At 192 kHz that is 2.4e13,
    // far inside 63 bits.
    mPerUnit = (int64_t)rate * (1000000 + (int64_t)ppm) * 125;
    // One ns of shift moves the count by rate x (1 + ppm/10^6) / 10^9 frames.
    mJitterScale = (int64_t)rate * (1000000 + (int64_t)ppm) / 1000;
    // The accumulator restarts at origin with no frames; mCountsEnd == origin means no unit has
    // been computed yet.
    mJitterNanos = jitterNanos;
    mSeed = seed;
    mOrigin = origin;
    mUnit = origin;
    mWhole = 0;
    mFraction = 0;
    mCountsEnd = origin;
}

// The shift depends only on seed and unit, so a unit gets the same jitter whatever order units are
// asked in. The origin keeps its count of 0.
int64_t SampleClock::jitterUnits(uint64_t unit) const {
    if (mJitterNanos == 0 || unit == mOrigin) return 0;
    // For jitterNanos 100, span is 201, so ns runs from -100 to 100.
    const uint64_t span = 2ull * mJitterNanos + 1;
    const int64_t ns = (int64_t)(mix64(mSeed ^ unit) % span) - (int64_t)mJitterNanos;
    return ns * mJitterScale;
}

uint64_t SampleClock::framesAt(uint64_t unit) {
    // Units at or before the origin have produced nothing.
    if (!mRunning || unit <= mOrigin) return 0;
    if (unit < mCountsEnd) {
        // Recent units are kept; older ones report the oldest kept count.
        const uint64_t oldest = mCountsEnd > kHistory ? mCountsEnd - kHistory : mOrigin;
        return mCounts[std::max(unit, oldest) % kHistory];
    }
    // The last stored count, or 0 before any unit; it keeps the counts from falling.
    uint64_t previous = mCountsEnd > mOrigin ? mCounts[(mCountsEnd - 1) % kHistory] : 0;
    for (uint64_t u = mCountsEnd; u <= unit; ++u) {
        // The accumulator advanced to u in one step: whole frames and a
        // remainder below one frame.
        const __int128 total = (__int128)mFraction + (__int128)(u - mUnit) * mPerUnit;
        mWhole += (uint64_t)(total / kUnitsPerFrame);
        mFraction = (int64_t)(total % kUnitsPerFrame);
        mUnit = u;
        // Jitter shifts the boundary, never the accumulator, so it cannot
        // drift; counts never go back.
        const int64_t shifted =
            (int64_t)mWhole + floorDiv(mFraction + jitterUnits(u), kUnitsPerFrame);
        // The clamp to 0 stops early negative jitter giving a negative count. The max with
        // previous stops a unit from reporting fewer frames than the one before it.
        const uint64_t count =
            std::max<uint64_t>(previous, (uint64_t)std::max<int64_t>(shifted, 0));
        mCounts[u % kHistory] = count;
        previous = count;
    }
    mCountsEnd = unit + 1;
    return mCounts[unit % kHistory];
}

// ---- HX5100Stream

HX5100StreamStats HX5100Stream::stats() const {
    // Pending dry frames show as the stream's end here, but mStats keeps them apart, so a later
    // OUT packet can still turn them into underruns.
    HX5100StreamStats s = mStats;
    s.fifoDryAfterLastPacketFrames += mDryFrames;
    return s;
}

void HX5100Stream::restart() {
    // The stream ends: what ran dry after its last OUT packet was its end.
    mStats.fifoDryAfterLastPacketFrames += mDryFrames;
    mDryFrames = 0;
    mClock.stop();
    mFifo.clear();
    mStats.playing = false;
    mStats.fifoLevel = 0;
    // The next clock counts from 0 again, so every frame position restarts with it.
    mPlayedTo = 0;
    mInFramesTo = 0;
    mDeviceFrames = 0;
    mExpected.reset();
    mRampSeen = false;
}

// Unlike restart, the clock and frame positions stay so capture runs on. Clearing mRampSeen keeps
// the silence before the next stream's ramp from counting as dropouts.
void HX5100Stream::endPlayback() {
    mStats.fifoDryAfterLastPacketFrames += mDryFrames;
    mDryFrames = 0;
    mFifo.clear();
    mStats.playing = false;
    mStats.fifoLevel = 0;
    mExpected.reset();
    mRampSeen = false;
}

void HX5100Stream::setWireFormat(uint32_t inSampleBytes, uint32_t outSampleBytes) {
    // 0 keeps the current size, and only a real change restarts. From 3/3, setWireFormat(0, 2)
    // changes playback only.
    const uint32_t in = inSampleBytes ? inSampleBytes : mInSampleBytes;
    const uint32_t out = outSampleBytes ? outSampleBytes : mOutSampleBytes;
    if (in == mInSampleBytes && out == mOutSampleBytes) return;
    mInSampleBytes = in;
    mOutSampleBytes = out;
    restart();
}

void HX5100Stream::ensureClock(uint32_t rate, uint64_t unit, uint32_t periodUnits) {
    // Same rate while running: the clock goes on. A new rate restarts the stream before a fresh
    // clock starts.
    if (mClock.running() && mClock.rate() == rate) return;
    if (mClock.running()) restart();
    // The clock starts one period before the first packet, so the first
    // packet carries a full period's frames.
    mClock.start(rate, mConfig.ppm, mConfig.jitterNanos, mConfig.seed,
                 unit >= periodUnits ? unit - periodUnits : 0);
}

void HX5100Stream::check(const uint32_t* frame) {
    ++mStats.playedFrames;
    if (frame[0] == 0 && frame[1] == 0) {
        ++mStats.silentFrames;
        if (mRampSeen) ++mStats.dropouts;
        return;
    }
    const bool narrow = mOutSampleBytes == 2;
    const std::optional<uint32_t> counter = narrow ? Ramp16::counter(frame) : Ramp::counter(frame);
    // A frame that breaks the ramp forgets the expected counter, so the next valid frame is not
    // also counted as a discontinuity.
    if (!counter) {
        ++mStats.corruptFrames;
        mExpected.reset();
        return;
    }
    ++mStats.rampFrames;
    mRampSeen = true;
    if (mExpected && *counter != *mExpected) ++mStats.discontinuities;
    // The counter wraps through the mask, so after kMask the checker expects 0.
    mExpected = (*counter + 1) & (narrow ? Ramp16::kMask : Ramp::kMask);
}

namespace {

// The magnitude of a 24-bit two's complement sample.
uint32_t magnitude(uint32_t sample) {
    // Shifting up 8 and arithmetically back sign-extends bit 23, so 0xFFFFFF gives -1 and
    // magnitude 1. Negating in 64 bits covers -0x800000.
    const int32_t v = int32_t(sample << 8) >> 8;
    return uint32_t(v < 0 ? -int64_t(v) : v);
}

void keepPeak(uint32_t& peak, uint32_t sample) {
    peak = std::max(peak, magnitude(sample));
}

} // namespace

HX5100Peaks HX5100Stream::takePeaks() {
    const HX5100Peaks p = mPeaks;
    mPeaks = {};
    return p;
}

void HX5100Stream::play(uint64_t upTo) {
    // A model that never reaches a frame never allocates the history.
    if (mPlayed.empty() && mPlayedTo < upTo) mPlayed.resize(kLoopHistory);
    for (uint64_t j = mPlayedTo; j < upTo; ++j) {
        std::array<uint32_t, kHX5100Channels> frame{};
        if (mStats.playing) {
            // The 1-based number of the frame about to be played, matched against the drop and
            // repeat settings.
            const uint64_t nth = mStats.playedFrames + 1;
            // A drop needs a second frame behind it, so the converter still plays something.
            if (nth == mConfig.dropFrameAt && mFifo.size() > 1) {
                mFifo.pop_front();
                ++mStats.framesDropped;
            }
            if (!mFifo.empty()) {
                frame = mFifo.front();
                // Leaving the front in place plays it again on the next device frame.
                if (nth == mConfig.repeatFrameAt)
                    ++mStats.framesRepeated;
                else
                    mFifo.pop_front();
            } else {
                // An empty FIFO plays zeros; these count as silence and, after a ramp, as
                // dropouts.
                ++mDryFrames;
            }
            check(frame.data());
        }
        for (uint32_t c = 0; c < kHX5100Channels; ++c)
            keepPeak(mPeaks.played[c], frame[c]);
        // Frames are recorded before playing starts too, as zeros, so loopback captures silence
        // then.
        mPlayed[j % kLoopHistory] = frame;
    }
    mPlayedTo = std::max(mPlayedTo, upTo);
    mDeviceFrames = std::max(mDeviceFrames, upTo);
    mStats.fifoLevel = (int64_t)mFifo.size();
}

uint32_t HX5100Stream::packetIn(uint32_t rate, uint64_t unit, uint32_t periodUnits, uint8_t* data,
                                uint32_t capacity) {
    ensureClock(rate, unit, periodUnits);
    // The packet carries the frames produced during the period before unit.
    const uint64_t from = mClock.framesAt(unit - periodUnits);
    const uint64_t to = mClock.framesAt(unit);
    // Playing first fills the history up to `to` before loopback reads it.
    play(to); // loopback reads what the converter played
    // Frames between the last served frame and this period's start came in periods the host did
    // not poll.
    if (from > mInFramesTo) mStats.inFramesLost += from - mInFramesTo;
    mInFramesTo = std::max(mInFramesTo, to);
    uint64_t frames = to - from;
    const bool narrow = mInSampleBytes == 2;
    const uint32_t bytesPerFrame = kHX5100Channels * mInSampleBytes;
    uint64_t room = capacity / bytesPerFrame;
    if (mOffSizeLeft) {
        --mOffSizeLeft;
        room = std::min<uint64_t>(room, mOffSizeFrames);
    }
    if (frames > room) {
        mStats.inFramesLost += frames - room;
        frames = room;
    }
    // A delay of 0 is taken as 1.
    const uint64_t delay = mConfig.loopbackDelayFrames ? mConfig.loopbackDelayFrames : 1;
    for (uint64_t i = 0; i < frames; ++i) {
        const uint64_t j = from + i;
        uint32_t s[kHX5100Channels] = {};
        if (mConfig.source == HX5100Source::Ramp) {
            for (uint32_t c = 0; c < kHX5100Channels; ++c)
                s[c] = narrow ? Ramp16::sample(j, c) : Ramp::sample(j, c);
        } else if (mConfig.source == HX5100Source::Loopback && j >= delay &&
                   j - delay + kLoopHistory > mPlayedTo && !mPlayed.empty()) {
            const auto& played = mPlayed[(j - delay) % kLoopHistory];
            std::copy(played.begin(), played.end(), s);
        }
        uint8_t* p = data + i * bytesPerFrame;
        for (uint32_t c = 0; c < kHX5100Channels; ++c)
            keepPeak(mPeaks.captured[c], narrow ? s[c] & 0xFFFF00 : s[c]);
        for (uint32_t c = 0; c < kHX5100Channels; ++c) {
            if (narrow) {
                p[2 * c] = (uint8_t)(s[c] >> 8);
                p[2 * c + 1] = (uint8_t)(s[c] >> 16);
            } else {
                put24(p + 3 * c, s[c]);
            }
        }
    }
    ++mStats.inPackets;
    mStats.inFramesSent += frames;
    return (uint32_t)(frames * bytesPerFrame);
}

void HX5100Stream::packetOutWrittenLate(const uint8_t* sent, const uint8_t* written,
                                        uint32_t length) {
    const uint32_t bytesPerFrame = kHX5100Channels * mOutSampleBytes;
    // A trailing partial frame is not compared.
    for (uint32_t at = 0; at + bytesPerFrame <= length; at += bytesPerFrame)
        if (std::memcmp(sent + at, written + at, bytesPerFrame) != 0) ++mStats.outFramesWrittenLate;
}

void HX5100Stream::packetOut(uint32_t rate, uint64_t unit, uint32_t periodUnits,
                             const uint8_t* data, uint32_t length) {
    ensureClock(rate, unit, periodUnits);
    // Draining to now before queueing makes the FIFO level reflect the converter's position at
    // this packet.
    play(mClock.framesAt(unit));
    // The host sends again: the frames that ran dry before were a hole in
    // the stream.
    mStats.fifoUnderrunFrames += mDryFrames;
    mDryFrames = 0;
    // Sampled before queueing to catch the low end of the swing.
    sampleFifo();
    ++mStats.outPackets;
    const bool narrow = mOutSampleBytes == 2;
    const uint32_t bytesPerFrame = kHX5100Channels * mOutSampleBytes;
    const uint32_t frames = length / bytesPerFrame;
    if (length % bytesPerFrame) ++mStats.outMisaligned;
    if (length == 0) {
        ++mStats.outEmpty;
    } else {
        // The device's own count for such a period, with the slack the host
        // may take (2 frames on a 1 ms frame, 1 on a microframe).
        const uint64_t scaled = (uint64_t)rate * periodUnits;
        // The grid has 8000 units a second. At 44.1 kHz with 8 units, scaled is 352800, low is 44
        // and high is 45, so 42 to 47 frames pass with slack 2.
        const uint64_t low = scaled / 8000, high = (scaled + 7999) / 8000;
        const uint64_t slack = periodUnits >= 8 ? 2 : 1;
        if (frames + slack < low || frames > high + slack) ++mStats.outSizeAnomalies;
    }
    for (uint32_t i = 0; i < frames; ++i) {
        if (mFifo.size() >= mConfig.fifoCapacityFrames) {
            // The rest of the packet is lost, though outFrames below still counts all of its
            // frames.
            mStats.fifoOverflowFrames += frames - i;
            break;
        }
        const uint8_t* p = data + i * bytesPerFrame;
        std::array<uint32_t, kHX5100Channels> frame{};
        for (uint32_t c = 0; c < kHX5100Channels; ++c)
            frame[c] = narrow ? (uint32_t)(p[2 * c] | p[2 * c + 1] << 8) << 8 : get24(p + 3 * c);
        mFifo.push_back(frame);
    }
    mStats.outFrames += frames;
    const uint32_t startLevel =
        mConfig.fifoStartFrames ? mConfig.fifoStartFrames : std::max<uint32_t>(rate / 500, 1);
    if (!mStats.playing && mFifo.size() >= startLevel) {
        mStats.playing = true;
        // Min and max restart at the current fill, so the fill before playing does not count.
        mStats.fifoMin = mStats.fifoMax = (int64_t)mFifo.size();
        mStats.fifoSamples = 0;
    }
    sampleFifo();
}

void HX5100Stream::sampleFifo() {
    mStats.fifoLevel = (int64_t)mFifo.size();
    if (!mStats.playing) return;
    // The first sample after a start or lock (fifoSamples 0) sets both ends.
    mStats.fifoMin =
        mStats.fifoSamples ? std::min(mStats.fifoMin, mStats.fifoLevel) : mStats.fifoLevel;
    mStats.fifoMax =
        mStats.fifoSamples ? std::max(mStats.fifoMax, mStats.fifoLevel) : mStats.fifoLevel;
    ++mStats.fifoSamples;
}

void HX5100Stream::markFifoLock() {
    mStats.fifoLockLevel = (int64_t)mFifo.size();
    mStats.fifoMin = mStats.fifoMax = (int64_t)mFifo.size();
    // One sample is counted already, so later samples widen this window rather than replace it.
    mStats.fifoSamples = 1;
}

} // namespace hx::usb::devices
