// A raw client of the server host for the whole-stack runs: it plays the
// HX-5100 model's ramp at the advertised sample size (two 24-bit samples a
// frame), counter n at output sample time n, and keeps what each input
// frame carries at its input sample time, so the loopback can be checked
// frame by frame on the device's timeline.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/coreaudio/AudioServerPlugIn.h"
#include "platform/usb/devices/HX5100Stream.h"

namespace servertest {

class RampLoopback {
public:
    static constexpr UInt32 kBytesPerFrame = 6;
    static constexpr int64_t kSilence = -1;
    static constexpr int64_t kNoRamp = -2;  // neither the ramp nor silence
    static constexpr int64_t kMissing = -3; // no cycle read this frame

    explicit RampLoopback(size_t frames) { mHeard.reserve(frames); }

    // The host's IO thread.
    void sink(const void* in, UInt32 bytes, const AudioServerPlugInIOCycleInfo& cycle) {
        const auto t = int64_t(cycle.mInputTime.mSampleTime);
        if (!mStarted) mFirst = t;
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
            mHeard[at] = s[0] == 0 && s[1] == 0 ? kSilence : counter ? int64_t(*counter) : kNoRamp;
        }
    }
    static void source(void* out, UInt32 bytes, const AudioServerPlugInIOCycleInfo& cycle) {
        const auto first = uint64_t(cycle.mOutputTime.mSampleTime);
        auto* p = static_cast<uint8_t*>(out);
        for (UInt32 f = 0; f < bytes / kBytesPerFrame; ++f)
            hx::usb::devices::Ramp::write(p + f * kBytesPerFrame, first + f, 1);
    }

    struct Check {
        int64_t latency = -1; // input sample time minus the counter it carries
        uint64_t matched = 0; // frames with the counter of that latency
        uint64_t stale = 0;   // ... or of the frame whole ring laps earlier
        uint64_t silent = 0;  // silence after the loopback came back
        uint64_t missing = 0; // frames no cycle read after it came back
        uint64_t differing = 0;
        uint64_t gaps = 0; // cycles whose input did not follow the last one's
    };
    // From the first frame that is not silence on; lapFrames 0 tolerates no
    // stale frame.
    Check check(uint64_t lapFrames = 0) const {
        Check c;
        c.gaps = mGaps;
        size_t at = 0;
        while (at < mHeard.size() && (mHeard[at] == kSilence || mHeard[at] == kMissing))
            ++at;
        if (at == mHeard.size() || mHeard[at] < 0) return c;
        c.latency = mFirst + int64_t(at) - mHeard[at];
        const auto counterAt = [&](int64_t frame) {
            return (frame - c.latency) & int64_t(hx::usb::devices::Ramp::kMask);
        };
        for (size_t i = at; i < mHeard.size(); ++i) {
            const int64_t frame = mFirst + int64_t(i);
            const int64_t got = mHeard[i];
            if (got == kSilence) {
                ++c.silent;
            } else if (got == kMissing) {
                ++c.missing;
            } else if (got == counterAt(frame)) {
                ++c.matched;
            } else {
                // Whole ring laps earlier: what the ring still held where the
                // client stayed away that many laps.
                const auto behind =
                    uint64_t(counterAt(frame) - got) & hx::usb::devices::Ramp::kMask;
                const bool late = lapFrames && got >= 0 && behind % lapFrames == 0;
                ++(late ? c.stale : c.differing);
            }
        }
        return c;
    }

private:
    std::vector<int64_t> mHeard; // per input frame from mFirst on
    int64_t mFirst = 0;
    int64_t mNext = 0;
    bool mStarted = false;
    uint64_t mGaps = 0;
};

} // namespace servertest
