// Positions any process can write into a device's input ring while it
// streams: the write offset far back or ahead, and the frame position far
// ahead (each makes the frames available implausible).
#pragma once

#include "abi/AudioSM.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devicetest {

struct RingScribble {
    const char* what;
    char* word;
    uint64_t value;
};

inline char* ringWriteOffset(AudioSM* in) {
    return reinterpret_cast<char*>(in) + offsetof(AudioSM, mWriteOffset);
}

inline std::vector<RingScribble> hostileInputRingPositions(AudioSM* in) {
    char* writeOffset = ringWriteOffset(in);
    char* framePos = reinterpret_cast<char*>(in) + offsetof(AudioSM, mFramePos);
    return {
        {"write offset 2^30 frames back", writeOffset, uint64_t(0) - (uint64_t(1) << 30)},
        {"write offset 2^30 frames ahead", writeOffset, uint64_t(1) << 30},
        {"write offset 2^31 + 5 back", writeOffset, uint64_t(0) - ((uint64_t(1) << 31) + 5)},
        {"frame position far ahead", framePos, uint64_t(1) << 40},
    };
}

} // namespace devicetest
