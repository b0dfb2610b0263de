// An IO procedure that plays a constant on each output channel (its own
// level times the channel number) and keeps, per input channel, the last
// sample it was given: which channel reaches which.
#pragma once

#include "platform/coreaudio/CoreAudioTypes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace devicetest {

struct ChannelProbe {
    // The float a 24-bit value played on an output reaches a procedure as
    // when it comes back on an input (the ring's samples are left-aligned).
    static float asReceived(int32_t v) { return float(double(float(v * 256)) / 2147483520.0); }

    int32_t level = 0;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint32_t> inChannels{0}, outChannels{0};
    std::atomic<float> lastIn[16] = {};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                         void* data) {
        auto* self = static_cast<ChannelProbe*>(data);
        ++self->calls;
        if (in && in->mBuffers[0].mData) {
            const uint32_t ch = in->mBuffers[0].mNumberChannels;
            self->inChannels = ch;
            const auto* src = static_cast<const float*>(in->mBuffers[0].mData);
            const uint32_t frames = in->mBuffers[0].mDataByteSize / (4 * ch);
            for (uint32_t c = 0; c < ch && c < 16 && frames; ++c)
                self->lastIn[c] = src[size_t(frames - 1) * ch + c];
        }
        if (out && out->mBuffers[0].mData) {
            const uint32_t ch = out->mBuffers[0].mNumberChannels;
            self->outChannels = ch;
            auto* dst = static_cast<float*>(out->mBuffers[0].mData);
            const uint32_t frames = out->mBuffers[0].mDataByteSize / (4 * ch);
            for (uint32_t f = 0; f < frames; ++f)
                for (uint32_t c = 0; c < ch; ++c)
                    dst[size_t(f) * ch + c] =
                        float(double(self->level * int32_t(c + 1)) / 8388608.0);
        }
        return 0;
    }
};

} // namespace devicetest
