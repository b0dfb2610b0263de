// Dates, as property lists carry them.
#pragma once

#include "platform/cf/CFBase.h"

typedef const struct HXCFDate* CFDateRef;

extern "C" {
CFTypeID CFDateGetTypeID(void);
// Seconds since 2001-01-01 00:00:00 UTC.
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate);
}
