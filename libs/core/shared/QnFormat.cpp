// The formatter of both builds of the core library, compiled once per build
// (see QnMessaging.cpp for QN_CORE_NS and QN_CORE_HEADER). The binding
// supplies the memory for long floating-point results and kFormatFloats,
// which says whether the build has floating-point conversions at all.
#include QN_CORE_HEADER

#include <climits>
#include <cstdio>
#include <locale.h>

namespace QN_CORE_NS {

namespace {

// Digit sets are indexed by value % base, so any base from 2 to 36 has a digit; index 33 holds the
// 'x' or 'X' used for the hexadecimal prefix.
const char kDigitsLower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kDigitsUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The file sink uses this size when it is given no buffer of its own; it is one less than the 64
// characters of mInternalBuffer.
constexpr unsigned long long kFileSinkInternalSize = 63;
// Integer precision above this is cut to it, so "%.1000d" writes at most 512 digits.
constexpr int kMaxPrecision = 512;
// This is the longest floating-point conversion text that is accepted; the copy made of it needs
// one more byte for its NUL.
constexpr unsigned long long kMaxFloatConversion = 63;
// A first snprintf into a stack buffer of this size serves most results; a result of 128
// characters or more is formatted again into heap memory.
constexpr int kFloatStackBuffer = 128;

// --- null sink: counts only ---

void nullBegin(FormatTarget* t) {
    // Each format call starts from zero, so the null sink returns just that call's length.
    t->mCount = 0;
}
void nullWrite(FormatTarget* t, const char*, unsigned long long n) {
    t->mCount += n;
}
void nullWriteChar(FormatTarget* t, char) {
    t->mCount += 1;
}
void nullWriteChars(FormatTarget* t, char, unsigned long long n) {
    t->mCount += n;
}
unsigned long long nullReadPos(FormatTarget* t) {
    return t->mCount;
}
unsigned long long nullEnd(FormatTarget* t) {
    return t->mCount;
}

// --- string sink: a fixed buffer, the excess dropped ---

void stringBegin(FormatTarget* t) {
    t->mPosition = 0;
    t->mSpace = t->mSize;
}

void stringWrite(FormatTarget* t, const char* text, unsigned long long n) {
    if (!text) return;
    // Text beyond the remaining space is dropped, so mPosition never passes mSize.
    if (n > t->mSpace) n = t->mSpace;
    for (unsigned long long i = 0; i < n; ++i)
        t->mpBuffer[t->mPosition + i] = text[i];
    t->mPosition += n;
    t->mSpace -= n;
}

void stringWriteChar(FormatTarget* t, char c) {
    if (t->mSpace == 0) return;
    t->mpBuffer[t->mPosition++] = c;
    --t->mSpace;
}

void stringWriteChars(FormatTarget* t, char c, unsigned long long n) {
    if (n > t->mSpace) n = t->mSpace;
    for (unsigned long long i = 0; i < n; ++i)
        t->mpBuffer[t->mPosition + i] = c;
    t->mPosition += n;
    t->mSpace -= n;
}

// After truncation, %n sees only the stored position, never the full length the format would have
// produced.
unsigned long long stringReadPos(FormatTarget* t) {
    return t->mPosition;
}

unsigned long long stringEnd(FormatTarget* t) {
    // While space remains, the NUL goes after the text and is not counted. When the buffer is full
    // it overwrites the last character: with size 4, "hello" stores "hel" and end returns 4.
    if (t->mSpace > 0) {
        t->mpBuffer[t->mPosition] = 0;
    } else if (t->mpBuffer && t->mSize > 0) {
        t->mpBuffer[t->mSize - 1] = 0; // cut: the terminator replaces the last character
    }
    return t->mPosition;
}

// --- file sink: a buffer handed to the flush callback whenever it fills ---

void fileBegin(FormatTarget* t) {
    // mCount spans every flush of the call, while mPosition and mSpace describe only the current
    // buffer.
    t->mPosition = 0;
    t->mSpace = t->mSize;
    t->mCount = 0;
}

void fileFlushBuffer(FormatTarget* t) {
    // The callback gets the bytes without a NUL. Without a callback the buffered bytes are
    // dropped, but the buffer is still emptied so writing can go on.
    if (t->mPosition > 0 && t->mpfnFlush) t->mpfnFlush(t->mpBuffer, t->mPosition, t->mpContext);
    t->mPosition = 0;
    t->mSpace = t->mSize;
}

// Copies from text, or n copies of c when text is null. The flush is lazy: a
// buffer filled exactly by the last characters is handed over by end.
void fileFill(FormatTarget* t, const char* text, char c, unsigned long long n) {
    // The count grows by the whole request up front, because the loop below consumes n.
    t->mCount += n;
    for (;;) {
        // For example, with a 63-byte buffer at position 60 and n of 10, 3 characters fill it, it
        // is flushed, and 7 go to position 0.
        unsigned long long chunk = n < t->mSpace ? n : t->mSpace;
        char* out = t->mpBuffer + t->mPosition;
        for (unsigned long long i = 0; i < chunk; ++i)
            out[i] = text ? text[i] : c;
        if (text) text += chunk;
        t->mPosition += chunk;
        t->mSpace -= chunk;
        n -= chunk;
        // Returning before the flush keeps an exactly full buffer until the next write or end.
        if (n == 0) return;
        fileFlushBuffer(t);
    }
}

void fileWrite(FormatTarget* t, const char* text, unsigned long long n) {
    // Null text writes and counts nothing, whereas nullWrite counts n whatever the text is.
    if (text) fileFill(t, text, 0, n);
}
void fileWriteChar(FormatTarget* t, char c) {
    fileFill(t, nullptr, c, 1);
}
void fileWriteChars(FormatTarget* t, char c, unsigned long long n) {
    fileFill(t, nullptr, c, n);
}
unsigned long long fileReadPos(FormatTarget* t) {
    return t->mCount;
}

// The last partial buffer is handed over here, and the result is the total over all flushes.
unsigned long long fileEnd(FormatTarget* t) {
    fileFlushBuffer(t);
    return t->mCount;
}

// Characters of s before its NUL, at most max.
unsigned long long countUpTo(const char* s, unsigned long long max) {
    unsigned long long n = 0;
    // Checking n < max first means s[max] is never read, so a precision may bound text that has no
    // NUL.
    while (n < max && s[n])
        ++n;
    return n;
}

// Adds a digit to a width or precision, saturating instead of overflowing.
inline int addDigit(int value, char digit) {
    const int d = digit - '0';
    // For example, 214748364 with digit 8 exceeds (INT_MAX - 8) / 10 = 214748363 and saturates to
    // INT_MAX, while digit 7 still fits and gives exactly 2147483647.
    if (value > (INT_MAX - d) / 10) return INT_MAX;
    return value * 10 + d;
}

// A conversion the C library may be given for one double: '%', flags,
// digits for width and precision, at most an 'l', and a floating-point
// conversion. Anything else ('*', another conversion) would make it read an
// argument that is not there.
bool isDoubleConversion(const char* conversion, unsigned long long n) {
    unsigned long long i = 0;
    // At least the '%' and a conversion character are needed.
    if (n < 2 || conversion[i++] != '%') return false;
    while (i < n && (conversion[i] == '-' || conversion[i] == '+' || conversion[i] == ' ' ||
                     conversion[i] == '#' || conversion[i] == '0'))
        ++i;
    while (i < n && conversion[i] >= '0' && conversion[i] <= '9')
        ++i;
    if (i < n && conversion[i] == '.') {
        ++i;
        while (i < n && conversion[i] >= '0' && conversion[i] <= '9')
            ++i;
    }
    if (i < n && conversion[i] == 'l') ++i;
    // The conversion character must be the last character, so trailing text after it is rejected.
    if (i + 1 != n) return false;
    switch (conversion[i]) {
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        return true;
    default:
        return false;
    }
}

locale_t cLocale() {
    // The locale is created on first use and kept. If newlocale fails, the null result makes
    // formatDouble use the thread's current locale.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Floating-point text by the C library, in the C locale whatever the
// process's locale is.
int formatDouble(char* out, size_t size, const char* conversion, double x) {
    locale_t c = cLocale();
    // uselocale changes only the calling thread's locale, and the previous one is put back below,
    // so callers never see the switch.
    locale_t previous = c ? uselocale(c) : static_cast<locale_t>(nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // snprintf returns the length the whole result needs without its NUL, even when size cut it,
    // which is what the caller tests to detect an overflowing stack buffer.
    const int n = std::snprintf(out, size, conversion, x);
#pragma GCC diagnostic pop
    if (c) uselocale(previous);
    return n;
}

} // namespace

FormatTarget::FormatTarget() {
    init();
}

// Without a flush callback, a non-null buffer of non-zero size makes a string sink; otherwise the
// target stays a null sink.
FormatTarget::FormatTarget(char* buffer, unsigned long long size) {
    init(buffer, size, nullptr, nullptr);
}

FormatTarget::FormatTarget(char* buffer, unsigned long long size, pfn_flush flush, void* context) {
    init(buffer, size, flush, context);
}

void FormatTarget::init() {
    // Every operation pointer is set, so a target that is only default-initialized is a working
    // null sink.
    mpfnBegin = nullBegin;
    mpfnWrite = nullWrite;
    mpfnWriteChar = nullWriteChar;
    mpfnWriteChars = nullWriteChars;
    mpfnReadPos = nullReadPos;
    mpfnEnd = nullEnd;
    mpBuffer = nullptr;
    mSize = 0;
    mPosition = 0;
    mSpace = 0;
    mCount = 0;
    mpContext = nullptr;
    for (char& c : mInternalBuffer)
        c = 0;
    mpfnFlush = nullptr;
}

void FormatTarget::init(char* buffer, unsigned long long size) {
    init(buffer, size, nullptr, nullptr);
}

void FormatTarget::init(char* buffer, unsigned long long size, pfn_flush flush, void* context) {
    // The full reset comes first, so re-initializing a used target keeps nothing of its earlier
    // sink.
    init();
    mpBuffer = buffer;
    mSize = size;
    mSpace = size;
    mpfnFlush = flush;
    mpContext = context;
    // A flush callback takes precedence: with a callback, a buffer only decides which memory the
    // file sink uses.
    if (flush) {
        if (!buffer || size == 0) {
            mpBuffer = mInternalBuffer;
            mSize = kFileSinkInternalSize;
            mSpace = mSize;
        }
        mpfnBegin = fileBegin;
        mpfnWrite = fileWrite;
        mpfnWriteChar = fileWriteChar;
        mpfnWriteChars = fileWriteChars;
        mpfnReadPos = fileReadPos;
        mpfnEnd = fileEnd;
    } else if (buffer && size > 0) {
        mpfnBegin = stringBegin;
        mpfnWrite = stringWrite;
        mpfnWriteChar = stringWriteChar;
        mpfnWriteChars = stringWriteChars;
        mpfnReadPos = stringReadPos;
        mpfnEnd = stringEnd;
    }
}

void FormatTarget::flush() {
    // Only file sinks are flushed; fileFlushBuffer on a string sink would rewind its position and
    // overwrite the text already stored.
    if (mpfnFlush) fileFlushBuffer(this);
}

unsigned long long FormatTarget::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const unsigned long long n = format(fmt, args);
    va_end(args);
    return n;
}

void FormatTarget::format(FmtInt& v) {
    // Only signed decimal conversions carry a sign; a '-' set by the caller survives, otherwise
    // '+' beats ' '.
    if (v.base == 10) {
        if (v.unsignedConversion) {
            v.sign = 0;
        } else if (v.sign != '-') {
            v.sign = (v.flags & kFmtPlus) ? '+' : (v.flags & kFmtSpace) ? ' ' : 0;
        }
    } else {
        v.sign = 0;
        // Clamping keeps value % base inside the 36-character digit sets.
        if (v.base < 2) v.base = 2;
        if (v.base > 36) v.base = 36;
    }

    // Without a precision at least one digit is written. With one, the '0' flag is ignored, as in
    // printf.
    if (v.precision < 0) {
        v.precision = 1;
    } else {
        v.flags &= ~kFmtZero;
        if (v.precision > kMaxPrecision) v.precision = kMaxPrecision;
    }

    const char* set = v.upper ? kDigitsUpper : kDigitsLower;
    char digits[64]; // base 2 of a 64-bit value needs 64
    int nDigits = 0;
    // Zero with precision 0 writes no digits, so "%.0d" of 0 is empty and "%3.0d" writes three
    // spaces.
    if (v.value != 0 || v.precision != 0) {
        unsigned long long value = v.value;
        char reversed[64];
        do {
            // Digits come out least significant first and are reversed below; 255 in base 16 gives
            // "ff".
            reversed[nDigits++] = set[value % static_cast<unsigned>(v.base)];
            value /= static_cast<unsigned>(v.base);
        } while (value != 0);
        for (int i = 0; i < nDigits; ++i)
            digits[i] = reversed[nDigits - 1 - i];
    }
    // This is repeated here for callers that fill FmtInt themselves, as the floating-point path
    // does.
    if (v.flags & kFmtLeft) v.flags &= ~kFmtZero;

    // For example, "%.5d" of 42 has 2 digits and 3 leading zeros: "00042".
    const int zeros = v.precision > nDigits ? v.precision - nDigits : 0;
    long long total = static_cast<long long>(zeros) + nDigits;

    char prefix[2];
    int nPrefix = 0;
    // "0x" is added only for non-zero values. Octal '#' adds a '0' only when no leading zero is
    // already written, so 0 with the default precision stays "0".
    if (v.base == 16 && (v.flags & kFmtAlternate) && v.value != 0) {
        prefix[0] = '0';
        prefix[1] = set[33]; // 'x' or 'X'
        nPrefix = 2;
    } else if (v.base == 8 && (v.flags & kFmtAlternate) && zeros == 0 &&
               (nDigits == 0 || digits[0] != '0')) {
        prefix[0] = '0';
        nPrefix = 1;
    }
    total += nPrefix;
    if (v.sign) total += 1;

    // Width pads in one of three places: spaces before the prefix and sign, zeros after them, or
    // spaces at the end. Clearing v.width stops the later branches. An absent width of -1 never
    // exceeds total.
    if (v.width > total && !(v.flags & (kFmtLeft | kFmtZero))) {
        mpfnWriteChars(this, ' ', static_cast<unsigned long long>(v.width - total));
        v.width = 0;
    }
    if (nPrefix) mpfnWrite(this, prefix, static_cast<unsigned long long>(nPrefix));
    if (v.sign) mpfnWriteChar(this, v.sign);
    // For example, "%08d" of -42 has total 3, so it writes '-', five zeros, then "42".
    if (v.width > total && !(v.flags & kFmtLeft)) {
        mpfnWriteChars(this, '0', static_cast<unsigned long long>(v.width - total));
        v.width = 0;
    }
    if (zeros) mpfnWriteChars(this, '0', static_cast<unsigned long long>(zeros));
    if (nDigits) mpfnWrite(this, digits, static_cast<unsigned long long>(nDigits));
    if (v.width > total)
        mpfnWriteChars(this, ' ', static_cast<unsigned long long>(v.width - total));
}

unsigned long long FormatTarget::format(double x, const char* conversion,
                                        unsigned long long conversionLength) {
    // A build without floating-point conversions writes nothing and returns 0.
    if (!kFormatFloats) return 0;
    // The validation keeps snprintf from reading any argument beyond the one double.
    if (!conversion || conversionLength == 0 || conversionLength > kMaxFloatConversion ||
        !isDoubleConversion(conversion, conversionLength))
        return 0;
    // The caller's text need not end in NUL, so a terminated copy is made for snprintf.
    char conversionText[kMaxFloatConversion + 1];
    for (unsigned long long i = 0; i < conversionLength; ++i)
        conversionText[i] = conversion[i];
    conversionText[conversionLength] = 0;

    char text[kFloatStackBuffer];
    const int n = formatDouble(text, sizeof text, conversionText, x);
    // A negative result is an snprintf failure, and 0 means nothing to write.
    if (n <= 0) return 0;
    // The result plus its NUL fits only when n is below 128.
    if (n < kFloatStackBuffer) {
        mpfnWrite(this, text, static_cast<unsigned long long>(n));
        return static_cast<unsigned long long>(n);
    }
    // The second pass is checked again, and a result that still does not fit writes nothing.
    const size_t bigSize = static_cast<size_t>(n) + 16;
    char* big = static_cast<char*>(memoryAlloc(bigSize));
    // When allocation fails, nothing is written and 0 is returned.
    if (!big) return 0;
    const int m = formatDouble(big, bigSize, conversionText, x);
    unsigned long long written = 0;
    if (m > 0 && static_cast<size_t>(m) < bigSize) {
        mpfnWrite(this, big, static_cast<unsigned long long>(m));
        written = static_cast<unsigned long long>(m);
    }
    memoryFree(big);
    return written;
}

unsigned long long FormatTarget::format(const char* fmt, va_list args) {
    FmtInt v;
    v.width = 0;
    v.precision = -1;
    v.flags = 0;
    v.conversion = 'i';
    v.value = 0;
    v.base = 10;
    v.unsignedConversion = false;
    v.sign = 0;
    v.upper = true;

    // Begin runs before the null check, so a null format still gives an empty, NUL-terminated
    // string in a string sink.
    mpfnBegin(this);
    if (!fmt) return mpfnEnd(this);

    const char* p = fmt;
    for (;;) {
        const char* run = p;
        // Each literal run between conversions goes to the sink in one write.
        while (*p && *p != '%')
            ++p;
        if (p != run) mpfnWrite(this, run, static_cast<unsigned long long>(p - run));
        if (!*p) break;

        const char* conversionStart = p;
        ++p; // the '%'
        if (*p == '%') {
            mpfnWriteChar(this, '%');
            ++p;
            continue;
        }

        // Flags.
        v.flags = 0;
        for (;; ++p) {
            if (*p == '-')
                v.flags |= kFmtLeft;
            else if (*p == '+')
                v.flags |= kFmtPlus;
            else if (*p == ' ')
                v.flags |= kFmtSpace;
            else if (*p == '#')
                v.flags |= kFmtAlternate;
            else if (*p == '0')
                v.flags |= kFmtZero;
            else
                break;
        }
        // '-' beats '0', as in printf.
        if (v.flags & kFmtLeft) v.flags &= ~kFmtZero;

        // Width: a negative one from '*' pads nothing.
        if (*p == '*') {
            // A negative width from '*' fails every later width > total test, so it pads nothing.
            v.width = va_arg(args, int);
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            int w = 0;
            while (*p >= '0' && *p <= '9')
                w = addDigit(w, *p++);
            v.width = w == 0 ? 1 : w;
        } else {
            // -1 marks an absent width.
            v.width = -1;
        }

        // Precision: a negative one from '*' counts as none.
        v.precision = -1;
        if (*p == '.') {
            v.flags |= kFmtPrecision;
            ++p;
            if (*p == '*') {
                v.precision = va_arg(args, int);
                ++p;
                if (v.precision < 0) {
                    v.precision = -1;
                    v.flags &= ~kFmtPrecision;
                }
            } else {
                int prec = 0;
                // A '.' with no digits gives precision 0, so "%.d" of 0 prints nothing.
                while (*p >= '0' && *p <= '9')
                    prec = addDigit(prec, *p++);
                v.precision = prec;
            }
        }

        // Length modifier: 0 none, 1 hh, 2 h, 3 64-bit (l, ll, z, t, I).
        int length = 0;
        // "hh" is tested before "h", and "ll" before "l". For 'd' and 'i' the lengths 1 and 2
        // still read a full int.
        if (p[0] == 'h' && p[1] == 'h') {
            length = 1;
            p += 2;
        } else if (p[0] == 'h') {
            length = 2;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = 3;
            p += 2;
        } else if (*p == 'l' || *p == 'z' || *p == 't' || *p == 'I') {
            length = 3;
            ++p;
        }

        // At the end of the string conv is NUL, which the default case treats as the end of the
        // output.
        const char conv = *p;
        v.conversion = static_cast<unsigned char>(conv);
        v.sign = 0;
        v.unsignedConversion = false;
        v.upper = true;
        v.base = 10;
        switch (conv) {
        case 'd':
        case 'i': {
            const long long value = length == 3 ? va_arg(args, long long) : va_arg(args, int);
            if (value < 0) {
                v.sign = '-';
                // Negating in unsigned arithmetic also handles the most negative value:
                // -9223372036854775808 gives the magnitude 9223372036854775808.
                v.value = 0ULL - static_cast<unsigned long long>(value);
            } else {
                v.value = static_cast<unsigned long long>(value);
            }
            format(v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long value;
            if (length == 3) {
                value = va_arg(args, unsigned long long);
            } else {
                value = va_arg(args, unsigned);
                // Narrowing applies to unsigned conversions only: "%hhx" of 0x1234 writes "34".
                if (length == 1) value &= 0xFF;
                if (length == 2) value &= 0xFFFF;
            }
            v.value = value;
            v.unsignedConversion = true;
            v.base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            v.upper = conv != 'x';
            format(v);
            break;
        }
        case 'p':
        case 'P':
            // A precision of 16 zero-pads to 16 digits, and upper stays true for both 'p' and 'P',
            // so 0x1000 prints as "0000000000001000".
            v.value = reinterpret_cast<unsigned long long>(va_arg(args, void*));
            v.unsignedConversion = true;
            v.base = 16;
            v.precision = 16;
            format(v);
            break;
        case 'c': {
            // Precision is ignored. The '0' flag pads with zeros only on the left, because '-' has
            // already cleared it.
            const char c = static_cast<char>(va_arg(args, int));
            const bool pad = v.width > 1;
            if (pad && !(v.flags & kFmtLeft))
                mpfnWriteChars(this, (v.flags & kFmtZero) ? '0' : ' ',
                               static_cast<unsigned long long>(v.width - 1));
            mpfnWriteChar(this, c);
            if (pad && (v.flags & kFmtLeft))
                mpfnWriteChars(this, ' ', static_cast<unsigned long long>(v.width - 1));
            break;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            // The "(null)" text is still subject to the precision, so "%.3s" of null writes "(nu".
            if (!s) s = "(null)";
            const unsigned long long max =
                v.precision >= 0 ? static_cast<unsigned long long>(v.precision) : ~0ULL;
            const unsigned long long n = countUpTo(s, max);
            const bool pad = v.width > 0 && static_cast<unsigned long long>(v.width) > n;
            const unsigned long long padding =
                pad ? static_cast<unsigned long long>(v.width) - n : 0;
            if (pad && !(v.flags & kFmtLeft))
                mpfnWriteChars(this, (v.flags & kFmtZero) ? '0' : ' ', padding);
            mpfnWrite(this, s, n);
            if (pad && (v.flags & kFmtLeft)) mpfnWriteChars(this, ' ', padding);
            break;
        }
        case 'n': {
            int* out = va_arg(args, int*);
            // The string sink reports its stored position, the null and file sinks their total
            // count, and the value is narrowed to int.
            if (out) *out = static_cast<int>(mpfnReadPos(this));
            break;
        }
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            // Without floating-point conversions the output ends here, as at
            // an unknown conversion.
            if (!kFormatFloats) return mpfnEnd(this);
            const double x = va_arg(args, double);
            // This measures the original text from '%' to the conversion character. The rebuilt
            // text is validated again in format(double, ...).
            const unsigned long long conversionLength =
                static_cast<unsigned long long>(p - conversionStart) + 1;
            if (conversionLength > kMaxFloatConversion) break;
            // The C library sees the flags, the width and the precision
            // already taken (numbers in place of '*'), without length modifier.
            char conversion[kMaxFloatConversion + 1 + 32];
            // A nested string sink builds the conversion text, and its own format(FmtInt) writes
            // the numbers in decimal.
            FormatTarget conversionSink(conversion, sizeof conversion);
            conversionSink.mpfnBegin(&conversionSink);
            conversionSink.mpfnWriteChar(&conversionSink, '%');
            if (v.flags & kFmtLeft) conversionSink.mpfnWriteChar(&conversionSink, '-');
            if (v.flags & kFmtPlus) conversionSink.mpfnWriteChar(&conversionSink, '+');
            if (v.flags & kFmtSpace) conversionSink.mpfnWriteChar(&conversionSink, ' ');
            if (v.flags & kFmtAlternate) conversionSink.mpfnWriteChar(&conversionSink, '#');
            if (v.flags & kFmtZero) conversionSink.mpfnWriteChar(&conversionSink, '0');
            // The fields in order are width -1, precision -1, no flags, 'u', value, base 10,
            // unsigned, no sign and upper case.
            FmtInt number = {-1, -1, 0, 'u', 0, 10, true, 0, true};
            // An absent width (-1) is left out.
            if (v.width > 0) {
                number.value = static_cast<unsigned long long>(v.width);
                conversionSink.format(number);
            }
            if (v.precision >= 0) {
                conversionSink.mpfnWriteChar(&conversionSink, '.');
                // Precision -1 in number makes a precision of 0 still print as "0", so "%.*f" with
                // 0 becomes "%.0f" rather than "%.f".
                number = {-1, -1,   0, 'u', static_cast<unsigned long long>(v.precision),
                          10, true, 0, true};
                conversionSink.format(number);
            }
            conversionSink.mpfnWriteChar(&conversionSink, conv);
            // The result is at most about 28 characters, so this 96-byte buffer never truncates,
            // and n excludes the NUL.
            const unsigned long long n = conversionSink.mpfnEnd(&conversionSink);
            format(x, conversion, n);
            break;
        }
        default:
            // Unknown conversion, or the end of the string: stop here.
            return mpfnEnd(this);
        }
        // This steps past the conversion character; every case that continues the loop leaves p on
        // it.
        ++p;
    }
    // The sink's end value is returned: the total count for null and file sinks, the stored
    // position for string sinks.
    return mpfnEnd(this);
}

} // namespace QN_CORE_NS
