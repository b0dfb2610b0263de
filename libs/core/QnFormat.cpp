/*
 * The variadic format packs its arguments into a va_list and forwards them to the va_list
 * overload, which formats through a FormatTarget.
 */
#include "libs/core/QnFormat.h"

unsigned long long format(char* buf, unsigned long long size, const char* fmt, va_list args) {
    FormatTarget target(buf, size);
    return target.format(fmt, args);
}

unsigned long long format(char* buf, unsigned long long size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const unsigned long long n = format(buf, size, fmt, args);
    va_end(args);
    return n;
}
