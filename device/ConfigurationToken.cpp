// The configuration counter: taken and given back by compare-and-swap only.
#include "device/ConfigurationToken.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "abi/DriverSM.h"
#include "platform/base/HXClock.h"

namespace {
constexpr int kPassingWaits = 100;
constexpr uint64_t kPassingWaitNanos = 1000000;

// The area is packed: the counter is reached by its offset (4-aligned).
std::atomic_ref<uint32_t> tokenOf(DriverSM* area) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(
        reinterpret_cast<char*>(area) + offsetof(DriverSM, mNewConfigPending)));
}
} // namespace

bool takeConfigurationToken(DriverSM* area) {
    uint32_t expected = 0;
    return tokenOf(area).compare_exchange_strong(expected, 1);
}

void giveBackConfigurationToken(DriverSM* area) {
    std::atomic_ref<uint32_t> token = tokenOf(area);
    uint32_t expected = 1;
    if (token.compare_exchange_strong(expected, 0) || expected == 0) return;
    for (int i = 0; i < kPassingWaits && token.load() > 1; ++i)
        hx::clock::sleepFor(kPassingWaitNanos);
    expected = 1;
    token.compare_exchange_strong(expected, 0);
}
