/*
 * Implements the CFString C functions over an HXCFString object that holds UTF-16 text, with
 * conversions to and from byte encodings through decodeBytes, decodeUtf8 and encodeCodePoint.
 * Every string is built by makeString, which fixes mutability before setText runs; immutable
 * strings then cache their hash and, when all units are below 0x80, an ASCII copy. Mutable strings
 * skip those caches and are later edited straight through mText by the append functions, so hash()
 * recomputes for them. Constant strings are interned in a mutex-guarded table keyed by their
 * source bytes, so equal literals yield one shared object.
 */
#include "platform/cf/CFInternal.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

using namespace hx::cf;

// ---- The string object

namespace {
// XORs each UTF-16 unit into the state and then multiplies, so every unit and its position affect
// the result; empty text returns the starting value unchanged.
CFHashCode textHash(const std::u16string& text) {
    CFHashCode h = 1469598103934665603ull;
    for (char16_t c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}
} // namespace

// All cached fields are reset first, so a mutable string keeps mHash 0 and mIsAscii false for its
// whole life. An empty immutable text passes the loop and counts as ASCII with an empty copy.
void HXCFString::setText(std::u16string t) {
    mText = std::move(t);
    mIsAscii = false;
    mAscii.clear();
    mHash = 0;
    if (mMutable) return;
    // An immutable string's text never changes: its hash is worked out
    // once, here, not at each dictionary look-up.
    mHash = textHash(mText);
    // One unit at or above 0x80 leaves the ASCII cache empty, and CFStringGetCStringPtr then
    // returns null.
    for (char16_t c : mText)
        if (c >= 0x80) return;
    mAscii.assign(mText.begin(), mText.end());
    mIsAscii = true;
}

bool HXCFString::equals(const Object& other) const {
    // The cast assumes the caller has already checked that other is a string. Units compare
    // exactly, with no case folding.
    return mText == static_cast<const HXCFString&>(other).mText;
}

CFHashCode HXCFString::hash() const {
    // Mutable text changes through appends that never call setText, so its hash cannot be cached.
    return mMutable ? textHash(mText) : mHash;
}

void HXCFString::describe(std::string& out, int) const {
    appendUtf8(mText, out);
}

namespace hx::cf {

CFStringRef makeString(std::u16string text, bool isMutable) {
    auto* s = new HXCFString;
    // This must come before setText, which reads mMutable to decide whether to build the caches.
    s->mMutable = isMutable;
    s->setText(std::move(text));
    return s;
}

CFStringRef stringFromUtf8(const std::string& text) {
    std::u16string t;
    // Invalid UTF-8 gives null rather than a partial string.
    if (!decodeUtf8(text.data(), text.size(), t)) return nullptr;
    return makeString(std::move(t));
}

std::string utf8(CFStringRef s) {
    std::string out;
    if (auto* str = as<HXCFString>(s)) {
        // The cached copy is returned without re-encoding. A null or non-string argument falls
        // through to an empty result.
        if (str->mIsAscii) return str->mAscii;
        appendUtf8(str->mText, out);
    }
    return out;
}

const std::u16string* chars(CFTypeRef s) {
    auto* str = as<HXCFString>(s);
    // The pointer refers to the live text, so later appends to a mutable string show through it.
    return str ? &str->mText : nullptr;
}

} // namespace hx::cf

namespace {

HXCFString* newMutable(std::u16string text) {
    // makeString returns a const reference, so constness is cast away to allow editing.
    return static_cast<HXCFString*>(const_cast<HXCFString*>(makeString(std::move(text), true)));
}

bool validRange(const std::u16string& t, CFRange r) {
    // The length check subtracts instead of adding location + length, which cannot overflow. With
    // size 5, location 3 and length 2 it passes; length 3 fails.
    return r.location >= 0 && r.length >= 0 && std::size_t(r.location) <= t.size() &&
           std::size_t(r.length) <= t.size() - std::size_t(r.location);
}

// Lowercases only the listed ranges and leaves every other unit as it is. For example 0x41 becomes
// 0x61, and 0xD7 is skipped inside its block.
char16_t foldCase(char16_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
    // Here uppercase units are even, and setting the low bit gives the pair's odd lowercase form:
    // 0x100 becomes 0x101, while 0x101 stays.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return char16_t(c | 1);
    // In these blocks the odd unit is uppercase and the next one is its lowercase form: 0x139
    // becomes 0x13A.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? char16_t(c + 1) : c;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return char16_t(c + 32);
    if (c >= 0x410 && c <= 0x42F) return char16_t(c + 32);
    if (c >= 0x400 && c <= 0x40F) return char16_t(c + 80);
    return c;
}

bool isDigit(char16_t c) {
    return c >= '0' && c <= '9';
}

// Walks both texts unit by unit and returns at the first difference. With kCFCompareNumerically,
// "a9" comes before "a10".
CFComparisonResult compareTexts(const std::u16string& a, const std::u16string& b,
                                CFStringCompareFlags opts) {
    const bool fold = opts & kCFCompareCaseInsensitive;
    const bool numeric = opts & kCFCompareNumerically;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (numeric && isDigit(a[i]) && isDigit(b[j])) {
            // Runs of digits compare by value: without leading zeros, the
            // longer run is the larger number.
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie]))
                ++ie;
            while (je < b.size() && isDigit(b[je]))
                ++je;
            std::size_t is = i, js = j;
            // Stops one digit short so that a run of all zeros such as "000" keeps a single "0".
            // This makes "007" equal "7" in numeric mode.
            while (is + 1 < ie && a[is] == '0')
                ++is;
            while (js + 1 < je && b[js] == '0')
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js ? kCFCompareLessThan : kCFCompareGreaterThan;
            // Runs of equal length without leading zeros order the same as their values, so a
            // plain unit compare suffices.
            int c = a.compare(is, ie - is, b, js, je - js);
            if (c) return c < 0 ? kCFCompareLessThan : kCFCompareGreaterThan;
            i = ie, j = je;
            continue;
        }
        char16_t x = fold ? foldCase(a[i]) : a[i];
        char16_t y = fold ? foldCase(b[j]) : b[j];
        if (x != y) return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
        ++i, ++j;
    }
    if (i == a.size() && j == b.size()) return kCFCompareEqualTo;
    // When one text runs out first, the shorter text, which is a prefix of the other, is the
    // lesser.
    return i == a.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

// The code point at i and the units it takes; a lone surrogate stands alone.
char32_t codePointAt(const std::u16string& t, std::size_t i, std::size_t end, int* units) {
    char16_t c = t[i];
    // The low surrogate must lie before end, so a range that cuts a pair in half yields a lone
    // high surrogate. Example: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < end && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
        *units = 2;
        return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (t[i + 1] - 0xDC00);
    }
    *units = 1;
    return c;
}

std::string textOf(CFStringRef format) {
    return utf8(format);
}

} // namespace

extern "C" {

CFStringRef HXCFStringMakeConstantString(const char* cStr) {
    // The table is heap-allocated and never freed, so it is never destroyed at exit while strings
    // still point into it.
    static std::mutex lock;
    static auto* table = new std::unordered_map<std::string, HXCFString*>;
    if (!cStr) cStr = "";
    // The lock is held through creation as well as lookup, so two threads cannot both create a
    // string for the same text.
    std::lock_guard<std::mutex> g(lock);
    auto it = table->find(cStr);
    if (it != table->end()) return it->second;
    std::u16string t;
    // Bytes that are not valid UTF-8 are decoded as MacRoman instead. The table key is still the
    // original bytes, so later lookups hit before any decoding.
    if (!decodeUtf8(cStr, std::strlen(cStr), t)) {
        t.clear();
        decodeBytes(reinterpret_cast<const UInt8*>(cStr), std::strlen(cStr),
                    kCFStringEncodingMacRoman, t);
    }
    auto* s = static_cast<HXCFString*>(const_cast<HXCFString*>(makeString(std::move(t))));
    s->makeImmortal();
    table->emplace(cStr, s);
    return s;
}

CFTypeID CFStringGetTypeID(void) {
    return kTypeString;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean) {
    // A null pointer is allowed only with a zero count, which yields an empty string. The Boolean
    // external-representation flag is ignored.
    if (numBytes < 0 || (!bytes && numBytes > 0)) return nullptr;
    std::u16string t;
    if (!decodeBytes(bytes, std::size_t(numBytes), encoding, t)) return nullptr;
    return makeString(std::move(t));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding) {
    if (!cStr) return nullptr;
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr),
                                   CFIndex(std::strlen(cStr)), encoding, false);
}

CFStringRef CFStringCreateWithCStringNoCopy(CFAllocatorRef alloc, const char* cStr,
                                            CFStringEncoding encoding, CFAllocatorRef) {
    // Always copied; a caller's deallocator is never called.
    return CFStringCreateWithCString(alloc, cStr, encoding);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
    if (numChars < 0 || (!chars && numChars > 0)) return nullptr;
    return makeString(
        std::u16string(reinterpret_cast<const char16_t*>(chars), std::size_t(numChars)));
}

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef,
                                                 CFStringRef format, va_list arguments) {
    // The options dictionary is ignored. The format is converted to UTF-8, expanded by formatUtf8
    // and decoded back, so output that is not valid UTF-8 gives null.
    if (!as<HXCFString>(format)) return nullptr;
    va_list args;
    // The copy is consumed here, which leaves the caller's list untouched.
    va_copy(args, arguments);
    std::string text = formatUtf8(textOf(format), args);
    va_end(args);
    return stringFromUtf8(text);
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...) {
    va_list args;
    va_start(args, format);
    CFStringRef s = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, args);
    va_end(args);
    return s;
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) {
    auto* s = as<HXCFString>(theString);
    if (!s) return nullptr;
    // An immutable string is returned retained rather than copied. A mutable one gets an immutable
    // snapshot that later appends do not affect.
    if (!s->mMutable) return static_cast<CFStringRef>(CFRetain(s));
    return makeString(s->mText);
}

CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef str, CFRange range) {
    auto* s = as<HXCFString>(str);
    if (!s || !validRange(s->mText, range)) return nullptr;
    return makeString(s->mText.substr(std::size_t(range.location), std::size_t(range.length)));
}

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) {
    // The capacity hint is ignored.
    return newMutable({});
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef theString) {
    auto* s = as<HXCFString>(theString);
    return s ? newMutable(s->mText) : nullptr;
}

void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString) {
    auto* s = asMutable<HXCFString>(theString);
    auto* a = as<HXCFString>(appendedString);
    // Copying first gives a stable source when a string is appended to itself.
    if (s && a) s->mText += std::u16string(a->mText);
}

void CFStringAppendCString(CFMutableStringRef theString, const char* cStr,
                           CFStringEncoding encoding) {
    auto* s = asMutable<HXCFString>(theString);
    if (!s || !cStr) return;
    std::u16string t;
    // If decoding fails, nothing is appended.
    if (decodeBytes(reinterpret_cast<const UInt8*>(cStr), std::strlen(cStr), encoding, t))
        s->mText += t;
}

void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar* chars,
                              CFIndex numChars) {
    auto* s = asMutable<HXCFString>(theString);
    if (s && chars && numChars > 0)
        s->mText.append(reinterpret_cast<const char16_t*>(chars), std::size_t(numChars));
}

void CFStringAppendFormatAndArguments(CFMutableStringRef theString, CFDictionaryRef,
                                      CFStringRef format, va_list arguments) {
    auto* s = asMutable<HXCFString>(theString);
    if (!s || !as<HXCFString>(format)) return;
    va_list args;
    va_copy(args, arguments);
    std::string text = formatUtf8(textOf(format), args);
    va_end(args);
    // The boolean result of decodeUtf8 is not checked.
    decodeUtf8(text.data(), text.size(), s->mText);
}

void CFStringAppendFormat(CFMutableStringRef theString, CFDictionaryRef formatOptions,
                          CFStringRef format, ...) {
    va_list args;
    va_start(args, format);
    CFStringAppendFormatAndArguments(theString, formatOptions, format, args);
    va_end(args);
}

CFIndex CFStringGetLength(CFStringRef theString) {
    auto* s = as<HXCFString>(theString);
    // The count is in UTF-16 units, so a surrogate pair counts as two. Null or a non-string gives
    // 0.
    return s ? CFIndex(s->mText.size()) : 0;
}

UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) {
    auto* s = as<HXCFString>(theString);
    // An index out of range returns 0, which cannot be told apart from a real zero unit.
    if (!s || idx < 0 || std::size_t(idx) >= s->mText.size()) return 0;
    return s->mText[std::size_t(idx)];
}

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer) {
    auto* s = as<HXCFString>(theString);
    if (!s || !buffer || !validRange(s->mText, range)) return;
    // Raw units are copied with no terminator, so buffer must hold range.length units.
    std::memcpy(buffer, s->mText.data() + range.location,
                std::size_t(range.length) * sizeof(UniChar));
}

CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding,
                         UInt8 lossByte, Boolean isExternalRepresentation, UInt8* buffer,
                         CFIndex maxBufLen, CFIndex* usedBufLen) {
    // Returns the number of UTF-16 units consumed, while usedBufLen receives the number of bytes
    // produced. With a null buffer only the size is measured, with no limit.
    auto* s = as<HXCFString>(theString);
    if (!s || !validRange(s->mText, range) || !isSupportedEncoding(encoding) ||
        (buffer && maxBufLen < 0)) {
        if (usedBufLen) *usedBufLen = 0;
        return 0;
    }
    std::string out;
    if (isExternalRepresentation && encoding == kCFStringEncodingUTF16)
        encodeCodePoint(0xFEFF, encoding, out);
    // A byte-order mark that does not fit in the buffer is dropped, not truncated.
    if (buffer && out.size() > std::size_t(maxBufLen)) out.clear();
    std::size_t i = std::size_t(range.location);
    const std::size_t end = i + std::size_t(range.length);
    std::string one;
    while (i < end) {
        int units;
        char32_t c = codePointAt(s->mText, i, end, &units);
        one.clear();
        if (!encodeCodePoint(c, encoding, one)) {
            // With lossByte 0, conversion stops at the first code point that cannot be encoded.
            // Otherwise that byte stands in for it.
            if (!lossByte) break;
            one.assign(1, char(lossByte));
        }
        // Only whole code points are written. With maxBufLen 3 and each code point taking two
        // bytes, one is written, usedBufLen is 2 and the call returns 1.
        if (buffer && out.size() + one.size() > std::size_t(maxBufLen)) break;
        out += one;
        i += std::size_t(units);
    }
    if (buffer) std::memcpy(buffer, out.data(), out.size());
    if (usedBufLen) *usedBufLen = CFIndex(out.size());
    return CFIndex(i - std::size_t(range.location));
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    auto* s = as<HXCFString>(theString);
    // Conversion is all or nothing: buffer is left untouched whenever false is returned.
    if (!s || !buffer || bufferSize <= 0 || !isSupportedEncoding(encoding)) return false;
    std::string out;
    for (std::size_t i = 0; i < s->mText.size();) {
        int units;
        char32_t c = codePointAt(s->mText, i, s->mText.size(), &units);
        if (!encodeCodePoint(c, encoding, out)) return false;
        i += std::size_t(units);
    }
    // The terminator needs one more byte, so a three-byte result needs bufferSize of at least 4.
    if (out.size() + 1 > std::size_t(bufferSize)) return false;
    std::memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = 0;
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
    auto* s = as<HXCFString>(theString);
    // Only immutable, all-ASCII strings have a cached copy, so mutable strings always get null.
    // The pointer lasts as long as the string does.
    if (!s || !s->mIsAscii) return nullptr;
    if (encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingUTF8 ||
        encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingISOLatin1 ||
        encoding == kCFStringEncodingWindowsLatin1)
        return s->mAscii.c_str();
    return nullptr;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (length < 0) return 0;
    switch (encoding) {
    case kCFStringEncodingUTF8:
        // Three bytes per unit is the worst case, since a surrogate pair is two units and encodes
        // to four bytes. A product that would overflow gives kCFNotFound.
        return length > LONG_MAX / 3 ? CFIndex(kCFNotFound) : length * 3;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE:
        return length > LONG_MAX / 2 ? CFIndex(kCFNotFound) : length * 2;
    default:
        return length;
    }
}

Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) {
    return isSupportedEncoding(encoding);
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions) {
    static const std::u16string empty;
    auto* a = as<HXCFString>(theString1);
    auto* b = as<HXCFString>(theString2);
    // Null or non-string arguments compare as empty text.
    return compareTexts(a ? a->mText : empty, b ? b->mText : empty, compareOptions);
}

Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix) {
    auto* s = as<HXCFString>(theString);
    auto* p = as<HXCFString>(prefix);
    // compare clamps a count past the end, so a prefix longer than the string compares unequal. An
    // empty prefix is always true.
    return s && p && s->mText.compare(0, p->mText.size(), p->mText) == 0;
}

Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix) {
    auto* s = as<HXCFString>(theString);
    auto* p = as<HXCFString>(suffix);
    // The size check comes first so that the subtraction cannot wrap.
    return s && p && s->mText.size() >= p->mText.size() &&
           s->mText.compare(s->mText.size() - p->mText.size(), p->mText.size(), p->mText) == 0;
}

SInt32 CFStringGetIntValue(CFStringRef str) {
    auto* s = as<HXCFString>(str);
    if (!s) return 0;
    const std::u16string& t = s->mText;
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::int64_t v = 0;
    for (; i < t.size() && isDigit(t[i]); ++i) {
        v = v * 10 + (t[i] - '0');
        // Saturating one above INT32_MAX lets "-2147483648" reach INT32_MIN exactly, while
        // "99999999999" ends as INT32_MAX.
        if (v > std::int64_t(INT32_MAX) + 1)
            v = std::int64_t(INT32_MAX) + 1; // saturated; keeps no overflow
    }
    if (negative) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return SInt32(v);
}

double CFStringGetDoubleValue(CFStringRef str) {
    std::string text = utf8(str);
    std::size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return 0;
    // std::from_chars rejects a leading '+', so it is skipped here. On a parse failure, or with no
    // digits at all, from_chars leaves v at 0.
    if (text[i] == '+') ++i;
    double v = 0;
    std::from_chars(text.data() + i, text.data() + text.size(), v);
    return v;
}
}
