// The core library's printf-style formatter (user build): the FormatTarget
// both builds share (libs/core/shared/QnFormat.h), in namespace Core and
// named at global scope as the library's callers know it, with
// floating-point conversions through the C library in the C locale; and the
// sized format into a buffer.
#pragma once

#include <cstdarg>

#pragma push_macro("QN_CORE_NS")
#undef QN_CORE_NS
#define QN_CORE_NS Core
#include "libs/core/shared/QnFormat.h"
#pragma pop_macro("QN_CORE_NS")

using Core::FmtInt;
using Core::FormatTarget;
using enum Core::FmtFlag;

// Formats into buf through a string sink of size bytes (a counting sink when
// buf is null or size 0). Returns the characters stored, which is size when
// the text was cut (the last byte then holds the terminator), or for a
// counting sink the length the text would have.
unsigned long long format(char* buf, unsigned long long size, const char* fmt, va_list args);
unsigned long long format(char* buf, unsigned long long size, const char* fmt, ...);
