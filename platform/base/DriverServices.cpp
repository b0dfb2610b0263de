/*
 * Serves the up-time clock as mach_absolute_time ticks and converts them to nanoseconds, passing
 * each 64-bit value as two 32-bit halves.
 */
#include "platform/base/DriverServices.h"

#include "platform/base/HXClock.h"

extern "C" {

AbsoluteTime UpTime(void) {
    return UInt64ToUnsignedWide(mach_absolute_time());
}

Nanoseconds AbsoluteToNanoseconds(AbsoluteTime absoluteTime) {
    // Joins the halves, scales ticks by the current timebase's numer/denom, then splits the result
    // again.
    return UInt64ToUnsignedWide(hx::clock::ticksToNanos(UnsignedWideToUInt64(absoluteTime)));
}
}
