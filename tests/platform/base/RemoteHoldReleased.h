// What the clock reports when it drops another process's held word: how
// often, and the wall time the last one held.
#pragma once

#include <atomic>
#include <cstdint>

namespace hx::test {

struct Released {
    std::atomic<int> count{0};
    std::atomic<uint64_t> held{0};
};

inline void onReleased(void* ctx, uint64_t heldNanos) {
    auto* r = static_cast<Released*>(ctx);
    r->held = heldNanos;
    ++r->count;
}

} // namespace hx::test
