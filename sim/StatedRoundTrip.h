// What a road reads, as its IO runs, of the figures its writers state about
// the round trip (the loopback check's expected one: LoopbackCheck.h).
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "abi/AudioSM.h"

namespace hx::sim {

// A figure seen once a cycle: the first one, and whether a later one
// differed (the road's round trip then did not hold over the run).
class StatedFigure {
public:
    void see(int64_t value) {
        int64_t none = kNone;
        if (!mFirst.compare_exchange_strong(none, value) && none != value) mChanged = true;
    }
    bool known() const { return mFirst.load() != kNone; }
    int64_t first() const { return mFirst.load(); }
    bool changed() const { return mChanged.load(); }

private:
    static constexpr int64_t kNone = INT64_MIN;
    std::atomic<int64_t> mFirst{kNone};
    std::atomic<bool> mChanged{false};
};

// The write offset an output ring's writer states in it with every write
// (the frames past its position that it writes the cycle's window at, the
// word the kernel takes the written end from); -1 where no ring is mapped
// or nothing was written to it since it was laid out (the word is 0 then).
inline int64_t statedWriteOffset(const AudioSM* ring) {
    if (!ring) return -1;
    const uint64_t offset = audiosm::load64(
        reinterpret_cast<const char*>(ring) + offsetof(AudioSM, mWriteOffset), __ATOMIC_ACQUIRE);
    return offset ? int64_t(offset) : -1;
}

} // namespace hx::sim
