/*
 * Holds the sample helpers and ChannelStream, which simulates a converter driven by a device
 * clock. Sample helpers pack 24-bit values in three wire formats and keep a power-of-two ring of
 * samples. advance starts the clock lazily, or restarts everything when the rate changes. It then
 * plays due frames from the FIFO into a history ring, checking them for a ramp, and drops or loses
 * capture frames the host has not taken. takeCapture produces a ramp, or loops back the played
 * history after a delay. Callers advance before queuePlayback or takeCapture so the FIFO and
 * capture counts are current.
 */
#include "platform/usb/devices/ChannelStream.h"

#include "platform/usb/devices/RequestTypes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace hx::usb::devices {

// Only the low 24 bits are sent. For example, 0x123456 goes out as 12 34 56 00 in BigEndian32High
// and as 00 56 34 12 in LittleEndian32High.
void packSamples(const uint32_t* samples, size_t count, SampleWire wire, uint8_t* out) {
    switch (wire) {
    case SampleWire::BigEndian32High:
        for (size_t i = 0; i < count; ++i, out += 4) {
            out[0] = (uint8_t)(samples[i] >> 16);
            out[1] = (uint8_t)(samples[i] >> 8);
            out[2] = (uint8_t)samples[i];
            out[3] = 0;
        }
        return;
    case SampleWire::LittleEndian32High:
        for (size_t i = 0; i < count; ++i, out += 4) {
            out[0] = 0;
            out[1] = (uint8_t)samples[i];
            out[2] = (uint8_t)(samples[i] >> 8);
            out[3] = (uint8_t)(samples[i] >> 16);
        }
        return;
    case SampleWire::LittleEndian24:
        for (size_t i = 0; i < count; ++i)
            put24(out + 3 * i, samples[i]);
        return;
    }
}

// For the 32-bit forms the padding byte is ignored and the result holds 24 bits.
void unpackSamples(const uint8_t* in, size_t count, SampleWire wire, uint32_t* samples) {
    switch (wire) {
    case SampleWire::BigEndian32High:
        for (size_t i = 0; i < count; ++i, in += 4)
            samples[i] = (uint32_t)in[0] << 16 | (uint32_t)in[1] << 8 | in[2];
        return;
    case SampleWire::LittleEndian32High:
        for (size_t i = 0; i < count; ++i, in += 4)
            samples[i] = (uint32_t)in[3] << 16 | (uint32_t)in[2] << 8 | in[1];
        return;
    case SampleWire::LittleEndian24:
        for (size_t i = 0; i < count; ++i)
            samples[i] = get24(in + 3 * i);
        return;
    }
}

void SampleRing::push(const uint32_t* samples, size_t count) {
    if (!count) return;
    if (mSize + count > mBuffer.size()) {
        // Capacity stays a power of two of at least 64, so `& mask` can index it. For example, 60
        // held plus 10 pushed in a 64-slot buffer grows to 128 slots, and the samples are copied
        // in order starting at index 0.
        std::vector<uint32_t> grown(std::bit_ceil(std::max<size_t>(mSize + count, 64)));
        copyOut(0, mSize, grown.data());
        mBuffer.swap(grown);
        mHead = 0;
    }
    const size_t mask = mBuffer.size() - 1;
    const size_t tail = (mHead + mSize) & mask;
    const size_t first = std::min(count, mBuffer.size() - tail);
    std::memcpy(mBuffer.data() + tail, samples, first * sizeof(uint32_t));
    // When the copy does not wrap, this second copy moves zero bytes.
    std::memcpy(mBuffer.data(), samples + first, (count - first) * sizeof(uint32_t));
    mSize += count;
}

void SampleRing::copyOut(size_t at, size_t count, uint32_t* out) const {
    if (!count) return;
    const size_t mask = mBuffer.size() - 1;
    // `at` counts from the oldest held sample, and the copy splits where the buffer ends.
    const size_t from = (mHead + at) & mask;
    const size_t first = std::min(count, mBuffer.size() - from);
    std::memcpy(out, mBuffer.data() + from, first * sizeof(uint32_t));
    std::memcpy(out + first, mBuffer.data(), (count - first) * sizeof(uint32_t));
}

void SampleRing::popFront(size_t count) {
    // Popping more than is held empties the ring. A zero count skips the mask, which would
    // otherwise be computed on an empty buffer.
    count = std::min(count, mSize);
    if (count) mHead = (mHead + count) & (mBuffer.size() - 1);
    mSize -= count;
}

ChannelStreamConfig withTwoMsStart(ChannelStreamConfig config, uint32_t rate) {
    // rate / 500 is 2 ms of frames: 88 at 44100 Hz and 192 at 96000 Hz. A level set in the config
    // is kept.
    if (!config.fifoStartFrames) config.fifoStartFrames = std::max<uint32_t>(rate / 500, 1);
    return config;
}

ControlResult samplingFrequencyRequest(const StandardUSB::DeviceRequest& setup, uint8_t* data,
                                       uint32_t& rate, std::initializer_list<uint32_t> rates,
                                       bool& changed) {
    using namespace requests;
    changed = false;
    if (setup.wValue != kSamplingFrequencyControl || setup.wLength != 3)
        return ControlResult::stall();
    if (setup.bmRequestType == kClassEndpointIn && setup.bRequest == kGetCur) {
        put24(data, rate);
        return ControlResult::ok(3);
    }
    // Any request other than the GET_CUR read must be SET_CUR with a listed rate. `changed`
    // reports only a real change.
    const uint32_t asked = get24(data);
    if (setup.bRequest != kSetCur || std::find(rates.begin(), rates.end(), asked) == rates.end())
        return ControlResult::stall();
    changed = asked != rate;
    rate = asked;
    return ControlResult::ok(3);
}

std::optional<uint32_t> ChannelRamp::counter(const uint32_t* samples, uint32_t channels) {
    // The counter is channel 0's value minus one, masked. Every other channel must equal
    // sample(counter, c), so a one-channel frame always matches.
    const uint32_t first = (samples[0] - 1) & kMask;
    for (uint32_t c = 1; c < channels; ++c)
        if (samples[c] != sample(first, c)) return std::nullopt;
    return first;
}

void ChannelStream::setChannels(uint32_t ins, uint32_t outs) {
    // Both counts are at least 1, so frame strides and the divisions by mOuts never use zero.
    mIns = std::max<uint32_t>(ins, 1);
    mOuts = std::max<uint32_t>(outs, 1);
    restart();
}

void ChannelStream::restart() {
    // With the clock stopped, the next advance starts it at that unit, and the frame counters
    // start again from 0.
    mClock.stop();
    mFifo.clear();
    mStats.playing = false;
    mStarted = false;
    mStats.fifoLevel = 0;
    mDeviceFrames = mCaptured = mPlayedTo = 0;
    mExpected.reset();
    mRampSeen = false;
}

void ChannelStream::advance(uint32_t rate, uint64_t unit) {
    // Starting at a new rate first restarts the stream, dropping the FIFO and every counter.
    if (!mClock.running() || mClock.rate() != rate) {
        if (mClock.running()) restart();
        mClock.start(rate, mConfig.ppm, mConfig.jitterNanos, mConfig.seed, unit);
    }
    const uint64_t now = mClock.framesAt(unit);
    if (now <= mDeviceFrames) return;
    mDeviceFrames = now;
    play(now);
    const uint64_t pending = mDeviceFrames - mCaptured;
    // Pending capture frames are skipped while mDropLeft lasts, and counted as dropped.
    if (mDropLeft && pending) {
        const uint64_t n = std::min<uint64_t>(mDropLeft, pending);
        mCaptured += n;
        mDropLeft -= (uint32_t)n;
        mStats.inFramesDropped += n;
    }
    // Capture held past capacity is lost from the oldest end. With capacity 1000, device frame
    // 5000 and captured 3500, 500 frames are lost and captured moves to 4000.
    if (mDeviceFrames - mCaptured > mConfig.captureCapacityFrames) {
        const uint64_t lost = mDeviceFrames - mCaptured - mConfig.captureCapacityFrames;
        mCaptured += lost;
        mStats.inFramesLost += lost;
    }
}

uint64_t ChannelStream::framesInPeriod(uint32_t rate, uint64_t unit, uint32_t periodUnits) {
    advance(rate, unit);
    const uint64_t end = mClock.framesAt(unit);
    // Near the start of the clock the period begins at unit 0, so it is shorter.
    return end - mClock.framesAt(unit >= periodUnits ? unit - periodUnits : 0);
}

void ChannelStream::takeCapture(uint32_t frames, uint32_t* out) {
    // Frames are numbered by mCaptured. The caller must check captureAvailable first.
    for (uint32_t i = 0; i < frames; ++i, ++mCaptured) {
        const uint64_t f = mCaptured;
        for (uint32_t c = 0; c < mIns; ++c) {
            uint32_t s = 0;
            if (mConfig.source == HX5100Source::Ramp) {
                s = ChannelRamp::sample(f, c);
            } else if (mConfig.source == HX5100Source::Loopback &&
                       f >= mConfig.loopbackDelayFrames) {
                // Loopback returns the frame played loopbackDelayFrames earlier, as long as it has
                // been played and is still in the history. Input channel c reads output c modulo
                // the output count; otherwise the sample is 0.
                const uint64_t src = f - mConfig.loopbackDelayFrames;
                if (src < mPlayedTo && mPlayedTo - src <= kLoopHistory)
                    s = mPlayed[(src % kLoopHistory) * mOuts + c % mOuts];
            }
            out[(size_t)i * mIns + c] = s;
        }
    }
    mStats.inFramesSent += frames;
}

uint64_t ChannelStream::fifoRoom() const {
    const uint64_t level = mFifo.size() / mOuts;
    // Free room in whole frames, never below zero.
    return level >= mConfig.fifoCapacityFrames ? 0 : mConfig.fifoCapacityFrames - level;
}

void ChannelStream::queuePlayback(const uint32_t* samples, uint32_t frames) {
    sampleFifo();
    // Frames beyond the free room are discarded as overflow, while outFrames counts every frame
    // offered.
    const uint64_t take = std::min<uint64_t>(frames, fifoRoom());
    mFifo.push(samples, take * mOuts);
    mStats.fifoOverflowFrames += frames - take;
    mStats.outFrames += frames;
    const uint64_t start = mConfig.fifoStartFrames ? mConfig.fifoStartFrames : 1;
    // Playing resumes once the level reaches the start level, which is at least 1 frame.
    if (!mStats.playing && mFifo.size() / mOuts >= start) mStats.playing = true;
    sampleFifo();
}

void ChannelStream::sampleFifo() {
    const int64_t level = (int64_t)(mFifo.size() / mOuts);
    mStats.fifoLevel = level;
    // The first sample after a reset or a lock mark sets both the minimum and the maximum.
    if (mStats.fifoSamples++ == 0) {
        mStats.fifoMin = mStats.fifoMax = level;
        return;
    }
    mStats.fifoMin = std::min(mStats.fifoMin, level);
    mStats.fifoMax = std::max(mStats.fifoMax, level);
}

void ChannelStream::markFifoLock() {
    // Min and max then track only the levels seen from this lock level onward.
    mStats.fifoLockLevel = (int64_t)(mFifo.size() / mOuts);
    mStats.fifoSamples = 0;
    sampleFifo();
}

void ChannelStream::check(const uint32_t* frame) {
    ++mStats.playedFrames;
    // An all-zero frame counts as a dropout only after a ramp frame has been seen.
    if (std::all_of(frame, frame + mOuts, [](uint32_t s) { return s == 0; })) {
        ++mStats.silentFrames;
        if (mRampSeen) ++mStats.dropouts;
        return;
    }
    const std::optional<uint32_t> counter = ChannelRamp::counter(frame, mOuts);
    if (!counter) {
        ++mStats.corruptFrames;
        // Clearing the expected counter keeps the next ramp frame from counting as a
        // discontinuity.
        mExpected.reset();
        return;
    }
    ++mStats.rampFrames;
    mRampSeen = true;
    if (mExpected && *counter != *mExpected) ++mStats.discontinuities;
    // The next counter wraps through kMask.
    mExpected = (*counter + 1) & ChannelRamp::kMask;
}

void ChannelStream::play(uint64_t upTo) {
    // Each frame goes straight into the played history. What it takes from
    // the FIFO's front is let go once, after the whole period (this runs
    // every (micro)frame a stream plays).
    if (mPlayed.size() != kLoopHistory * mOuts) mPlayed.assign(kLoopHistory * mOuts, 0);
    // Frames are copied from offset `taken` and popped together at the end. `held` is fixed on
    // entry, so a period never reads past the samples queued before it.
    size_t taken = 0;
    const size_t held = mFifo.size();
    for (uint64_t j = mPlayedTo; j < upTo; ++j) {
        uint32_t* frame = mPlayed.data() + (j % kLoopHistory) * mOuts;
        if (mStats.playing && held - taken >= mOuts) {
            mFifo.copyOut(taken, mOuts, frame);
            taken += mOuts;
            mStarted = true;
        } else {
            std::fill_n(frame, mOuts, 0u);
            // Before the first real frame, silence is neither counted nor checked. Once started,
            // mStarted stays set until restart.
            if (mStarted) {
                // Run dry: silence until the FIFO holds its start level again.
                ++mStats.fifoUnderrunFrames;
                mStats.playing = false;
            }
        }
        if (mStarted) check(frame);
    }
    mFifo.popFront(taken);
    mPlayedTo = upTo;
    mStats.fifoLevel = (int64_t)(mFifo.size() / mOuts);
}

} // namespace hx::usb::devices
