/*
 * Converts between CF values and C++ text and numbers, and backs the logging and beep calls. The
 * lenient readers scan a UTF-8 text by hand, each starting from a shared blank-and-sign skipper.
 * The typed readings dispatch on the CF type ID, sending strings through utf8String into those
 * readers. Format strings become CF strings before formatting, and NSLog turns the result back
 * into UTF-8 for the log sink. NSBeep and the beep accessors share two atomics, so counting and
 * swapping the sound may happen on any thread.
 */
#include "platform/appkit/NSString.h"

#include "platform/base/HXLog.h"

#include <atomic>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace hx::appkit {

namespace {

// Number of NSBeep calls; atomic so concurrent beeps are all counted.
std::atomic<long> gBeeps{0};
// Hook that NSBeep calls after counting; null means nothing sounds.
std::atomic<void (*)()> gBeepSound{nullptr};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Skips blanks and reads an optional sign; answers where the digits start.
std::size_t skipToDigits(std::string_view t, bool* negative) {
    std::size_t i = 0;
    while (i < t.size() && isBlank(t[i]))
        ++i;
    *negative = false;
    // Only one sign is taken, so "--5" stops at the second '-', finds no digits, and every reader
    // gives 0 or false.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        *negative = t[i] == '-';
        ++i;
    }
    return i;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::int32_t lenientInt(std::string_view t) {
    bool negative = false;
    std::size_t i = skipToDigits(t, &negative);
    std::int64_t v = 0;
    for (; i < t.size() && isDigit(t[i]); ++i) {
        v = v * 10 + (t[i] - '0');
        // Capping at INT32_MAX + 1 keeps v inside int64 however long the digit run is, and that
        // one extra value becomes exactly INT32_MIN after negation: "-2147483648" gives INT32_MIN,
        // "99999999999" gives INT32_MAX.
        if (v > std::int64_t(INT32_MAX) + 1) v = std::int64_t(INT32_MAX) + 1; // saturated
    }
    if (negative) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return std::int32_t(v);
}

double lenientDouble(std::string_view t) {
    bool negative = false;
    std::size_t i = skipToDigits(t, &negative);
    std::size_t start = i;
    while (i < t.size() && isDigit(t[i]))
        ++i;
    std::size_t intEnd = i;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i]))
            ++i;
    }
    // A digit may sit before or after the point: for ".5", start = intEnd = 0 and i = 2 > 1, so it
    // counts; a lone "." leaves i = 1 and reads 0.
    bool anyDigit = intEnd > start || i > intEnd + 1;
    if (!anyDigit) return 0.0;
    // Only digits and one point reach the parser: no exponent, "inf" or "nan".
    std::string number(t.substr(start, i - start));
    // The text is normalized so the point always has digits on both sides or is gone: "5." becomes
    // "5" and ".5" becomes "0.5".
    if (number.back() == '.') number.pop_back();
    if (number.front() == '.') number.insert(number.begin(), '0');
    double v = 0;
    std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
    return negative ? -v : v;
}

bool lenientBool(std::string_view t) {
    bool negative = false;
    std::size_t i = skipToDigits(t, &negative);
    // Leading zeros are skipped so "007" is true and "000" false; the sign is ignored, so "-1" is
    // also true.
    while (i < t.size() && t[i] == '0')
        ++i;
    // An empty text, only blanks, or only zeros reads false.
    if (i >= t.size()) return false;
    char c = t[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int32_t intValue(id value) {
    if (!value) return 0;
    CFTypeID t = CFGetTypeID(value);
    if (t == CFStringGetTypeID()) return lenientInt(utf8String(value));
    if (t == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    if (t == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(value);
        if (CFNumberIsFloatType(n)) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &d);
            // d == d fails only for NaN, which reads 0.
            if (!(d == d)) return 0;
            // Out-of-range values saturate before the cast, because converting them to int32 is
            // undefined; inside the range the cast truncates toward zero, so -2.7 gives -2.
            return d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : std::int32_t(d);
        }
        SInt64 v = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
        // Integers are fetched as 64-bit and then clamped: 5000000000 gives INT32_MAX.
        return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : std::int32_t(v);
    }
    return 0;
}

double doubleValue(id value) {
    if (!value) return 0;
    CFTypeID t = CFGetTypeID(value);
    if (t == CFStringGetTypeID()) return lenientDouble(utf8String(value));
    if (t == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    if (t == CFNumberGetTypeID()) {
        double d = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &d);
        return d;
    }
    return 0;
}

float floatValue(id value) {
    // A finite value beyond float's range has no float: it saturates.
    const double d = doubleValue(value);
    // Infinities and NaN go to the cast unchanged and keep their value; only a finite overflow
    // such as 1e300 becomes FLT_MAX.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return d > 0 ? FLT_MAX : -FLT_MAX;
    return float(d);
}

bool boolValue(id value) {
    if (!value) return false;
    CFTypeID t = CFGetTypeID(value);
    if (t == CFStringGetTypeID()) return lenientBool(utf8String(value));
    if (t == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    // Routed through doubleValue so a float number such as 0.5 counts as true, where intValue
    // would truncate it to 0.
    if (t == CFNumberGetTypeID()) return doubleValue(value) != 0;
    return false;
}

Ref<CFStringRef> stringWithFormatArguments(const char* format, va_list args) {
    if (!format) return Ref<CFStringRef>();
    Ref<CFStringRef> f(CFStringCreateWithCString(nullptr, format, kCFStringEncodingUTF8));
    // A format that is not valid UTF-8 is read again as MacRoman, where every byte decodes, so any
    // non-null format yields a format string.
    if (!f) f.reset(CFStringCreateWithCString(nullptr, format, kCFStringEncodingMacRoman));
    return Ref<CFStringRef>(CFStringCreateWithFormatAndArguments(nullptr, nullptr, f, args));
}

Ref<CFStringRef> stringWithFormat(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Ref<CFStringRef> s = stringWithFormatArguments(format, ap);
    va_end(ap);
    return s;
}

Ref<CFStringRef> stringWithCString(const char* text) {
    if (!text) return Ref<CFStringRef>();
    return Ref<CFStringRef>(CFStringCreateWithCString(nullptr, text, kCFStringEncodingMacRoman));
}

Ref<CFStringRef> stringWithUTF8(std::string_view text) {
    return Ref<CFStringRef>(
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                CFIndex(text.size()), kCFStringEncodingUTF8, false));
}

std::string utf8String(id string) {
    if (!string || CFGetTypeID(string) != CFStringGetTypeID()) return std::string();
    auto s = static_cast<CFStringRef>(string);
    CFIndex n = CFStringGetLength(s);
    CFIndex used = 0;
    // This first pass has no buffer and only measures the UTF-8 byte count into used. The second
    // pass fills a string of that size, and the resize keeps what was written. Characters that
    // cannot be encoded become '?'.
    CFStringGetBytes(s, CFRangeMake(0, n), kCFStringEncodingUTF8, '?', false, nullptr, 0, &used);
    std::string out(std::size_t(used), '\0');
    CFStringGetBytes(s, CFRangeMake(0, n), kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8*>(out.data()), used, &used);
    out.resize(std::size_t(used));
    return out;
}

Ref<CFNumberRef> numberWithInt(std::int64_t v) {
    // Stored as 64-bit so every int64 argument is kept exactly.
    return Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
}

Ref<CFNumberRef> numberWithDouble(double v) {
    return Ref<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &v));
}

long beepCount() {
    return gBeeps.load();
}

void setBeepSound(void (*ring)()) {
    gBeepSound.store(ring);
}

} // namespace hx::appkit

void NSLogv(const char* format, va_list args) {
    std::string text = hx::appkit::utf8String(hx::appkit::stringWithFormatArguments(format, args));
    // A null format yields an empty text, which is logged as a lone newline; a text already ending
    // in a newline gets none added.
    if (text.empty() || text.back() != '\n') text += '\n';
    hx::log::write(text.data(), text.size());
}

void NSLog(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    NSLogv(format, ap);
    va_end(ap);
}

void NSBeep(void) {
    // Counted before the hook runs, so the hook already sees the new count.
    hx::appkit::gBeeps.fetch_add(1);
    if (void (*ring)() = hx::appkit::gBeepSound.load()) ring();
}
