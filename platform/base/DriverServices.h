// The up-time clock of the driver services: time since start-up on the
// platform clock, in ticks of the host time base, and its conversion to
// nanoseconds. Both are 64-bit values held as two 32-bit halves, laid out
// as a little-endian 64-bit integer.
#pragma once

#include "platform/base/MacTypes.h"

#include <cstdint>

struct UnsignedWide {
    UInt32 lo;
    UInt32 hi;
};
typedef UnsignedWide AbsoluteTime;
typedef UnsignedWide Nanoseconds;

inline std::uint64_t UnsignedWideToUInt64(UnsignedWide w) {
    return (std::uint64_t(w.hi) << 32) | w.lo;
}
inline UnsignedWide UInt64ToUnsignedWide(std::uint64_t v) {
    return UnsignedWide{UInt32(v), UInt32(v >> 32)};
}

extern "C" {
// mach_absolute_time: ticks of the host time base on the platform clock.
AbsoluteTime UpTime(void);
Nanoseconds AbsoluteToNanoseconds(AbsoluteTime absoluteTime);
}
