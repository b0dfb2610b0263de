// The core library's printf-style formatter, declared once for both of its
// builds (the user build in namespace Core, the kernel build in namespace
// QnKernel). It parses a format string, converts the arguments and hands the
// characters to a sink: a fixed buffer (string sink), a buffer passed to a
// flush callback whenever it fills (file sink), or nothing (null sink, which
// only counts).
//
// Differences from the C library: %l reads a 64-bit argument; %hd and %hhd
// are not narrowed; %p prints 16 upper-case hexadecimal digits; an unknown
// conversion ends the output. Floating-point conversions are the one switch
// between the builds (the binding's kFormatFloats): the user build hands
// them to the C library in the C locale; the kernel build has none, so a
// floating-point conversion ends its output like an unknown one and
// format(double, ...) writes nothing.
//
// Each build's header includes this file with QN_CORE_NS naming the build's
// namespace. No include guard: one translation unit may hold both builds;
// the including header has one.

namespace QN_CORE_NS {

// One integer conversion in progress.
struct FmtInt {
    int width;                // -1 when none
    int precision;            // -1 when none
    unsigned flags;           // kFmt* bits
    unsigned conversion;      // the conversion character
    unsigned long long value; // magnitude
    int base;
    bool unsignedConversion;
    char sign;  // 0, '-', '+' or ' '
    bool upper; // upper-case digits
};

enum FmtFlag : unsigned {
    kFmtLeft = 1,       // '-'
    kFmtPlus = 2,       // '+'
    kFmtSpace = 4,      // ' '
    kFmtAlternate = 8,  // '#'
    kFmtZero = 16,      // '0'
    kFmtPrecision = 32, // a precision was given
};

class FormatTarget {
public:
    typedef void (*pfn_flush)(char* buffer, unsigned long long length, void* context);

    FormatTarget();
    FormatTarget(char* buffer, unsigned long long size);
    FormatTarget(char* buffer, unsigned long long size, pfn_flush flush, void* context);

    void init();
    void init(char* buffer, unsigned long long size);
    // A flush callback makes a file sink (with the internal buffer when buffer
    // is null or size 0); otherwise a buffer makes a string sink, else a null sink.
    void init(char* buffer, unsigned long long size, pfn_flush flush, void* context);

    unsigned long long format(const char* fmt, va_list args);
    unsigned long long format(const char* fmt, ...);
    void format(FmtInt& value);
    // conversion: the text from its '%' to its conversion character.
    unsigned long long format(double x, const char* conversion,
                              unsigned long long conversionLength);
    void flush();

    // The sink, as plain operation pointers chosen by init.
    void (*mpfnBegin)(FormatTarget* t);
    void (*mpfnWrite)(FormatTarget* t, const char* text, unsigned long long n);
    void (*mpfnWriteChar)(FormatTarget* t, char c);
    void (*mpfnWriteChars)(FormatTarget* t, char c, unsigned long long n);
    unsigned long long (*mpfnReadPos)(FormatTarget* t);
    unsigned long long (*mpfnEnd)(FormatTarget* t);

    char* mpBuffer;
    unsigned long long mSize;
    unsigned long long mPosition;
    unsigned long long mSpace;
    unsigned long long mCount;
    void* mpContext;
    char mInternalBuffer[64];
    pfn_flush mpfnFlush;
};

} // namespace QN_CORE_NS
