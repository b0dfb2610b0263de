// A raw client of the server host for the whole-stack runs: it plays the
// HX-5100 model's ramp at the advertised sample size (two 24-bit samples a
// frame), counter n at output sample time n, and keeps what each input
// frame carries at its input sample time, so the loopback can be checked
// frame by frame on the device's timeline, at the round trip the plug-in
// and the kernel state.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/HXClock.h"
#include "platform/coreaudio/AudioServerPlugIn.h"
#include "platform/usb/devices/HX5100Stream.h"
#include "sim/LoopbackCheck.h"
#include "sim/RingWatch.h"
#include "sim/StatedRoundTrip.h"

namespace servertest {

class RampLoopback {
public:
    static constexpr UInt32 kBytesPerFrame = 6;
    static constexpr int64_t kSilence = hx::sim::loopback::kSilent;
    static constexpr int64_t kNoRamp = hx::sim::loopback::kOther;
    static constexpr int64_t kMissing = hx::sim::loopback::kMissing;

    explicit RampLoopback(size_t frames) {
        mHeard.reserve(frames);
        mReadAgain.reserve(frames);
    }

    // The host's IO thread.
    void sink(const void* in, UInt32 bytes, const AudioServerPlugInIOCycleInfo& cycle) {
        const auto t = int64_t(cycle.mInputTime.mSampleTime);
        if (!mStarted) {
            mFirst = t;
            mFirstNanos = hx::clock::nowNanos();
        }
        if (mStarted && t != mNext) ++mGaps;
        mStarted = true;
        mNext = t + bytes / kBytesPerFrame;
        if (t < mFirst) return; // a new timeline: not this run's
        const auto* p = static_cast<const uint8_t*>(in);
        size_t at = size_t(t - mFirst);
        for (UInt32 i = 0; i + kBytesPerFrame <= bytes && at < mHeard.capacity(); i += 6, ++at) {
            if (at >= mHeard.size()) mHeard.resize(at + 1, kMissing);
            const uint32_t s[2] = {hx::usb::devices::get24(p + i),
                                   hx::usb::devices::get24(p + i + 3)};
            const auto counter = hx::usb::devices::Ramp::counter(s);
            // A frame stays what the first cycle that read it gave, silent,
            // late, early or differing as well as matched; a later cycle
            // that reads the same input sample time again and is given
            // otherwise is noted, and where the first read is in step the
            // frame takes the later read's class: the client was given both.
            const int64_t gave = s[0] == 0 && s[1] == 0 ? kSilence
                                 : counter              ? int64_t(*counter)
                                                        : kNoRamp;
            if (mHeard[at] == kMissing)
                mHeard[at] = gave;
            else if (gave != mHeard[at] && mReadAgain.size() < mReadAgain.capacity())
                mReadAgain.emplace_back(at, gave);
        }
    }
    // The host's IO thread: plays the ramp and keeps the counter it played
    // first, where the first timeline must begin (lost at the start, the
    // first frames played would pass as silence before the signal).
    // With watched rings it also reads the write-ahead the plug-in stated
    // with its last write (from the second cycle on: the first finds what
    // an earlier run's writes left in the ring).
    void play(void* out, UInt32 bytes, const AudioServerPlugInIOCycleInfo& cycle) {
        if (mFirstPlayed.load() < 0)
            mFirstPlayed =
                int64_t(uint64_t(cycle.mOutputTime.mSampleTime) & hx::sim::loopback::kCounterMask);
        if (mRings && mPlayCycles++ > 0)
            if (const int64_t ahead = hx::sim::statedWriteOffset(mRings->outputRing()); ahead >= 0)
                mWriteAhead.see(ahead);
        source(out, bytes, cycle);
    }
    static void source(void* out, UInt32 bytes, const AudioServerPlugInIOCycleInfo& cycle) {
        const auto first = uint64_t(cycle.mOutputTime.mSampleTime);
        auto* p = static_cast<uint8_t*>(out);
        for (UInt32 f = 0; f < bytes / kBytesPerFrame; ++f)
            hx::usb::devices::Ramp::write(p + f * kBytesPerFrame, first + f, 1);
    }

    // Call where the run stops the IO (before the stop): the recording must
    // then hold the frames the run's clock gives from the first cycle on
    // (loopback::framesAsked, the input latency the device's safety offset
    // and latency); those it lacks are missing: the IO stopped early. The
    // stacks run on the machine's stepped clock, here or in a kernel host.
    void markStop(UInt32 rate, UInt32 frameSize, UInt32 inputLatency) {
        mExpected = hx::sim::loopback::framesAsked(mFirstNanos, hx::clock::nowNanos(), rate,
                                                   frameSize, inputLatency);
    }
    // The plug-in's rings as this process maps them (a MappedRings made
    // before the plug-in opened the device, outliving the run): play()
    // reads in the output ring the write-ahead the plug-in states with
    // every write.
    void watchRings(const hx::sim::MappedRings& rings) { mRings = &rings; }
    // The round trip the plug-in and the kernel state at the device's
    // `rate`, on the device's timeline the counters are played on (counter
    // n at output sample time n): the plug-in writes output sample time t
    // at its write-ahead past where it reads input sample time t, on the
    // kernel's rings' own (hx::sim::statedRoundTrip). kNoRoundTrip where no
    // write was seen, or the write-ahead changed during the run.
    int64_t statedRoundTrip(UInt32 rate) const {
        if (!mWriteAhead.known() || mWriteAhead.changed()) return hx::sim::loopback::kNoRoundTrip;
        return hx::sim::statedRoundTrip(mWriteAhead.first(), rate);
    }
    // The round trip check() holds the first timeline against
    // (loopback::Options::expectedRoundTrip): in step at another one,
    // every frame is lost.
    void expectRoundTrip(int64_t frames) { mExpectedRoundTrip = frames; }

    // The frames the recording must hold, given outright (0: not known).
    void expectFrames(size_t frames) { mExpected = frames; }
    size_t expectedFrames() const { return mExpected; }

    // What came back, classified by the one loopback check from the first
    // frame of the played signal on (to the length the run asked for, when
    // given), plus the cycles whose input did not
    // follow the last one's.
    struct Check : hx::sim::loopback::Result {
        uint64_t gaps = 0;
        // The first cycle's input sample time: frame 0 of the recording.
        // The round trip on the device's timeline is latency + firstInput
        // (a first cycle that came late starts the recording later).
        int64_t firstInput = 0;
    };
    Check check() const {
        Check c;
        hx::sim::loopback::Options o;
        o.expectedFrames = mExpected;
        // Frame 0 is the first cycle's input sample time on the timeline
        // the counters are played at: a round trip of whole laps is late.
        o.firstFrameAt = mFirst;
        o.firstPlayed = mFirstPlayed.load();
        o.readAgain = mReadAgain;
        o.expectedRoundTrip = mExpectedRoundTrip;
        static_cast<hx::sim::loopback::Result&>(c) = hx::sim::loopback::classify(mHeard, o);
        c.gaps = mGaps;
        c.firstInput = mFirst;
        return c;
    }

private:
    std::vector<int64_t> mHeard; // per input frame from mFirst on
    // Frames a later cycle read again and was given otherwise: (frame, what
    // it gave); the check takes its class where the first read is in step.
    std::vector<std::pair<size_t, int64_t>> mReadAgain;
    int64_t mFirst = 0;
    int64_t mNext = 0;
    bool mStarted = false;
    uint64_t mGaps = 0;
    std::atomic<uint64_t> mFirstNanos{0}; // the run's clock at the first cycle (IO thread)
    size_t mExpected = 0;
    std::atomic<int64_t> mFirstPlayed{-1}; // the counter play() played first (IO thread)
    const hx::sim::MappedRings* mRings = nullptr;
    uint64_t mPlayCycles = 0;          // IO thread
    hx::sim::StatedFigure mWriteAhead; // as the plug-in stated it (IO thread)
    int64_t mExpectedRoundTrip = hx::sim::loopback::kNoRoundTrip;
};

} // namespace servertest
