// Text and numbers of the framework: strings are CF strings, numbers CF
// numbers and booleans.
//
// The plain readings (intValue, floatValue, doubleValue, boolValue) take any
// property-list value or nil. A text is read the lenient way: leading
// blanks, an optional '+' or '-', digits and, for the decimal readings, a
// fraction; any other character ends the number (no exponent, "inf" or
// "nan"), a text without digits reads 0, and the integer reading saturates
// at 32 bits. A text is true when, after blanks, a sign and zeros, it
// starts with Y, y, T, t or a digit 1-9. A number reads as itself (the
// integer reading truncated and saturated), a boolean as 1 or 0; anything
// else reads 0.
#pragma once

#include "platform/appkit/NSObject.h"

#include <cstdarg>
#include <string>

namespace hx::appkit {

std::int32_t intValue(id value);
float floatValue(id value);
double doubleValue(id value);
bool boolValue(id value);

// The lenient readings of a UTF-8 text.
std::int32_t lenientInt(std::string_view text);
double lenientDouble(std::string_view text);
bool lenientBool(std::string_view text);

// A string from a format with "%@" (an object's description) and printf
// conversions, %s arguments UTF-8.
Ref<CFStringRef> stringWithFormat(const char* format, ...);
Ref<CFStringRef> stringWithFormatArguments(const char* format, va_list args);
// A C text in the system encoding (MacRoman: every byte decodes).
Ref<CFStringRef> stringWithCString(const char* text);
Ref<CFStringRef> stringWithUTF8(std::string_view text);
// The UTF-8 text of a string; empty for anything else.
std::string utf8String(id string);

Ref<CFNumberRef> numberWithInt(std::int64_t v);
Ref<CFNumberRef> numberWithDouble(double v);

} // namespace hx::appkit

// One record through the platform's log sink, a missing final newline
// added.
void NSLog(const char* format, ...);
void NSLogv(const char* format, va_list args);
// The system alert sound; here only counted.
void NSBeep(void);

namespace hx::appkit {
// How many times NSBeep was called in this process.
long beepCount();
// What NSBeep sounds besides the count (a screen's bell); null: nothing.
void setBeepSound(void (*ring)());
} // namespace hx::appkit
