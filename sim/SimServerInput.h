// What the server road's float client records of each input cycle, on the
// device's timeline: apart from the road so that a test can drive it with
// the cycles it makes up.
//
// A cycle the host skipped (its input sample time jumps ahead) leaves
// silence in the recording in the place of the frames no cycle read. A
// cycle that reads again frames the last one read (its input sample time
// overlaps the last cycle's) is recorded as the first read gave it; a frame
// the later read gave otherwise is noted with what it gave, and the check
// takes the later read's class where the first read is in step: the client
// was given both, so the frame is lost whichever read was wrong.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/coreaudio/CoreAudioTypes.h"
#include "sim/LoopbackCheck.h"
#include "sim/harness/device/DeviceRoad.h"

namespace hx::sim {

// The float client keeps its audio on the device's timeline, as a client
// that reads its cycles' time stamps does. A cycle that woke late makes the
// host skip frames (its drops, across processes on a busy machine): the ramp
// skips them too and the recording takes silence in their place, so a
// frame's ramp counter and its place in the recording stay where the device
// put them. A sample time that goes back is a new timeline (IO restarted):
// the ramp goes on from where it was.
class ClientTimeline {
public:
    // Frames between the last cycle's end and this cycle's start: more than
    // 0 skipped, less than 0 played again; 0 in step or on a new timeline.
    // Whether this cycle's sample time goes back: the host restarted the IO.
    bool restarts(Float64 sampleTime) const { return mStarted && sampleTime < mLast; }
    int64_t step(Float64 sampleTime, UInt32 frames) {
        const bool goesOn = mStarted && sampleTime >= mLast;
        const int64_t gap = goesOn ? std::llround(sampleTime - mLast) - int64_t(mFrames) : 0;
        mStarted = true;
        mLast = sampleTime;
        mFrames = frames;
        return gap;
    }

private:
    bool mStarted = false;
    Float64 mLast = 0;
    UInt32 mFrames = 0;
};

class ServerInputRecord {
public:
    explicit ServerInputRecord(hx::devroad::RampProc& ramp) : mRamp(ramp) {
        mOverlap.reserve(kCycleSamplesKept);
        mRamp.readAgain.reserve(kReadAgainKept);
    }

    // On the host's IO thread, with the cycle's input, before the procedure
    // records it: places the recording's end at the cycle's input sample
    // time. Gives the frames of silence put in for skipped cycles.
    size_t before(Float64 sampleTime, UInt32 frames, uint32_t channels) {
        const int64_t gap = mLine.step(sampleTime, frames);
        std::vector<float>& rec = mRamp.recorded;
        mOverlap.clear();
        if (gap > 0) {
            const size_t room = rec.capacity() - rec.size();
            const size_t filled = std::min(size_t(gap) * channels, room);
            rec.insert(rec.end(), filled, 0.0f);
            // Frames of the recording: the breaks' places count them.
            mRamp.framesRecorded += filled / channels;
            return filled / channels;
        }
        if (gap < 0) {
            // Read again: the frames come off the recording and the cycle
            // records them in their place; what the first read gave is
            // kept for after().
            const size_t dropped = std::min(size_t(-gap) * channels, rec.size());
            mOverlapAt = rec.size() - dropped;
            mOverlap.assign(rec.end() - std::ptrdiff_t(dropped), rec.end());
            mChannels = channels;
            rec.resize(mOverlapAt);
            mRamp.framesRecorded -= dropped / channels;
        }
        return 0;
    }

    // On the IO thread, once the procedure recorded the cycle's input: each
    // frame read again is put back as the first read gave it, and one the
    // later read gave otherwise is noted with the counter it gave.
    void after() {
        std::vector<float>& rec = mRamp.recorded;
        if (mOverlap.empty() || rec.size() < mOverlapAt + mOverlap.size()) return;
        for (size_t f = 0; f + mChannels <= mOverlap.size(); f += mChannels) {
            const auto first = mOverlap.begin() + std::ptrdiff_t(f);
            float* const frame = rec.data() + mOverlapAt + f;
            if (std::equal(first, first + mChannels, frame)) continue;
            const bool noted = mRamp.readAgain.size() < mRamp.readAgain.capacity();
            if (noted)
                mRamp.readAgain.emplace_back((mOverlapAt + f) / mChannels,
                                             loopback::floatRampCounter(frame, mChannels));
            std::copy(first, first + mChannels, frame);
            // No room to note it: the frame is lost as differing (the first
            // read nudged off every ramp value) unless the first read was
            // silent.
            if (noted || std::all_of(first, first + mChannels, [](float v) { return v == 0.0f; }))
                continue;
            const float was = frame[0];
            frame[0] = std::nextafter(was, 2.0f);
            if (loopback::floatRampCounter(frame, mChannels) != loopback::kOther)
                frame[0] = std::nextafter(was, -2.0f);
        }
        mOverlap.clear();
    }

private:
    // Room kept for a cycle read again (no allocation on the IO thread).
    static constexpr size_t kCycleSamplesKept = 8192 * 2;
    // Frames read again and given otherwise, noted (no allocation on the IO
    // thread).
    static constexpr size_t kReadAgainKept = size_t(1) << 16;
    hx::devroad::RampProc& mRamp;
    ClientTimeline mLine;
    // The samples the last cycle read that this one reads again, and where
    // they stood in the recording.
    std::vector<float> mOverlap;
    size_t mOverlapAt = 0;
    uint32_t mChannels = 1;
};

} // namespace hx::sim
