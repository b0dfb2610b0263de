// A statistic's order, nothing decides by it: who counts an OUT packet the
// driver wrote after the controller had fetched it.
//
// Two counts place such frames: the machine's, which looks at an OUT
// transfer's packets just before its completion runs (what the buffer holds
// then against what the controller fetched), and the driver's own, of
// frames it mixed into a block the machine had already looked at. A write
// between the two looks would fall under neither: the driver finds the block
// not yet looked at, a loaded host holds it up, the machine looks before the
// write lands. The gate orders each write into a block against the
// machine's look at it, in one word of the block's frame list (the first
// packet's `reserved` field, which the driver clears when it lays the block
// out), so every such write is counted exactly once:
// - a write that begins before the look is through before it: the look
//   waits for it, and the machine counts what it changed;
// - a write that begins once the look has begun waits until it is over,
//   and the driver counts its frames.
// Either side waits only for the other's short step (one packet's mix, one
// look at a block), never while the other waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/usb/IOUSBHostFamily.h"

namespace hx::usb {

namespace detail {
inline constexpr uint32_t kWriting = 1; // the driver writes into the block
inline constexpr uint32_t kLooking = 2; // the machine looks at the block
inline constexpr uint32_t kLooked = 4;  // the machine's look is over

inline std::atomic_ref<uint32_t> gateOf(IOUSBHostIsochronousFrame* frameList) {
    return std::atomic_ref<uint32_t>(frameList[0].reserved);
}

inline void waitFor(std::atomic_ref<uint32_t> gate, uint32_t bit, bool set) {
    while (((gate.load(std::memory_order_acquire) & bit) != 0) != set)
        std::this_thread::yield();
}
} // namespace detail

// The driver, before it writes into an OUT block's buffer: true when the
// machine has looked at the block (the write is then the driver's to count).
inline bool beginOutWrite(IOUSBHostIsochronousFrame* frameList) {
    auto gate = detail::gateOf(frameList);
    const uint32_t before = gate.fetch_or(detail::kWriting, std::memory_order_acq_rel);
    if (!(before & detail::kLooking)) return false;
    // Not under way after all: the look waits for no write that began after
    // it.
    gate.fetch_and(~detail::kWriting, std::memory_order_relaxed);
    detail::waitFor(gate, detail::kLooked, true);
    return true;
}

// The driver, once the write is through (looked: what beginOutWrite
// answered).
inline void endOutWrite(IOUSBHostIsochronousFrame* frameList, bool looked) {
    if (!looked) detail::gateOf(frameList).fetch_and(~detail::kWriting, std::memory_order_release);
}

// The machine, before it looks at an OUT transfer's buffer: a write under
// way is waited for.
inline void beginOutLook(IOUSBHostIsochronousFrame* frameList) {
    auto gate = detail::gateOf(frameList);
    if (gate.fetch_or(detail::kLooking, std::memory_order_acq_rel) & detail::kWriting)
        detail::waitFor(gate, detail::kWriting, false);
}

// The machine, once it has looked.
inline void endOutLook(IOUSBHostIsochronousFrame* frameList) {
    detail::gateOf(frameList).fetch_or(detail::kLooked, std::memory_order_release);
}

} // namespace hx::usb
