// Strings, numbers, data, booleans and collections.
#include "tests/platform/cf/CFTestSupport.h"

#include "platform/base/HXLog.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace hx::cftest;

namespace {

// Returns the same literal text from a separate CFSTR site, so the next test can check that two
// sites give one object.
CFStringRef constantFromAnotherSite() {
    return CFSTR("immortal text");
}

// Read while this file's globals are made, in whatever order the library's
// own are: constant keys and the booleans must be ready.
const CFStringRef kEarlyKey = kCFBundleIdentifierKey;
// These initialisers run during this file's static initialisation, and C++ sets no order against
// the library's own files, so reading here only works if the library's constant keys and booleans
// are usable before any of its initialisers are known to have run.
const bool kEarlyTrue = CFBooleanGetValue(kCFBooleanTrue);

// The test runs later, from main, and checks values captured during static initialisation against
// the same constants read now.
TEST(CFTypes, ConstantsAreReadyForOtherFilesStaticInitialisers) {
    EXPECT_EQ(text(kEarlyKey), "CFBundleIdentifier");
    EXPECT_EQ(kEarlyKey, kCFBundleIdentifierKey);
    EXPECT_TRUE(kEarlyTrue);
}

TEST(CFString, ConstantStringsAreOneImmortalObjectPerText) {
    CFStringRef a = CFSTR("immortal text");
    EXPECT_EQ(a, constantFromAnotherSite());
    // The count is taken before the releases, so the comparison below shows that the releases left
    // it untouched.
    const CFIndex before = CFGetRetainCount(a);
    // Five releases with no matching retains: an ordinary counted object would reach zero and be
    // freed. An unchanged count and readable text show that constant strings ignore release.
    for (int i = 0; i < 5; ++i)
        CFRelease(a); // handed out without a retain, released by a caller
    EXPECT_EQ(CFGetRetainCount(a), before);
    EXPECT_EQ(text(a), "immortal text");
    // A constant equals, and hashes like, a string created at run time with the same text, so
    // either can serve as a dictionary key for the other.
    EXPECT_TRUE(CFEqual(a, str("immortal text")));
    EXPECT_EQ(CFHash(a), CFHash(str("immortal text")));
}

// An immutable string's hash is kept from its making; a mutable one's
// follows its text: equal texts hash alike whichever kind holds them, and a
// dictionary finds an entry by either, also after the mutable one changed.
TEST(CFString, HashesFollowTheTextForEveryKindOfString) {
    CFMutableStringRef m = CFStringCreateMutable(nullptr, 0);
    CFStringAppendCString(m, "Mixer", kCFStringEncodingUTF8);
    CFStringRef fixed = CFStringCreateWithCString(nullptr, "MixerBuffer", kCFStringEncodingUTF8);
    CFStringRef copy = CFStringCreateCopy(nullptr, fixed);
    // "Mixer" and "MixerBuffer" differ here. After the append below they must hash alike, so the
    // mutable string's hash is worked out from its current text rather than kept from its making.
    EXPECT_NE(CFHash(m), CFHash(fixed));
    CFStringAppendCString(m, "Buffer", kCFStringEncodingUTF8);
    EXPECT_EQ(CFHash(m), CFHash(fixed));
    EXPECT_EQ(CFHash(copy), CFHash(fixed));
    // The capacity 4 is only a hint; the loop below adds more entries than that.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 4, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, fixed, kCFBooleanTrue);
    // The key was stored as `fixed`, but lookup goes by equal text, so the mutable string with the
    // same text finds it.
    EXPECT_EQ(CFDictionaryGetValue(d, m), kCFBooleanTrue);
    CFDictionarySetValue(d, m, kCFBooleanFalse); // the same key: replaced
    // Setting by `m` matched the existing `fixed` key, so the value was replaced instead of a
    // second entry being added.
    EXPECT_EQ(CFDictionaryGetCount(d), 1);
    // The copy finds the replaced value, so all three kinds of string address one entry.
    EXPECT_EQ(CFDictionaryGetValue(d, copy), kCFBooleanFalse);
    for (int i = 0; i < 10; ++i) // past the capacity hint
        CFDictionarySetValue(d, str(std::to_string(i).c_str()), kCFBooleanTrue);
    // One original entry plus ten new keys "0" to "9", none equal to the first key, gives 11.
    EXPECT_EQ(CFDictionaryGetCount(d), 11);
    // A freshly created "9" still finds its entry after the table grew past its hint.
    EXPECT_EQ(CFDictionaryGetValue(d, str("9")), kCFBooleanTrue);
    CFRelease(d);
    CFRelease(copy);
    CFRelease(fixed);
    CFRelease(m);
}

// One decoding case: the encoding, the raw input bytes, and the UTF-8 text expected back.
struct DecodeCase {
    CFStringEncoding encoding;
    const char* bytes;
    const char* utf8; // null: refused
};

TEST(CFString, DecodesEachEncodingOrRefusesBadBytes) {
    // The rows cover a high byte that is refused as ASCII, and UTF-8 that stops mid-sequence, uses
    // an overlong form or encodes a surrogate, all refused. Single-byte encodings map each byte to
    // one character. The last row uses an encoding value the test expects to be refused outright.
    const DecodeCase cases[] = {
        {kCFStringEncodingASCII, "plain", "plain"},
        {kCFStringEncodingASCII, "caf\xC3\xA9", nullptr},
        {kCFStringEncodingUTF8, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {kCFStringEncodingUTF8, "cut \xC3", nullptr},
        {kCFStringEncodingUTF8, "overlong \xC0\xAF", nullptr},
        {kCFStringEncodingUTF8, "surrogate \xED\xA0\x80", nullptr},
        {kCFStringEncodingISOLatin1, "caf\xE9", "caf\xC3\xA9"},
        {kCFStringEncodingMacRoman, "caf\x8E", "caf\xC3\xA9"},
        {kCFStringEncodingMacRoman, "\xDB\xA5", "\xE2\x82\xAC\xE2\x80\xA2"},
        {0x7777, "x", nullptr},
    };
    for (const auto& c : cases) {
        // The raw input bytes label any failure, so the failing row can be identified.
        SCOPED_TRACE(c.bytes);
        Ref<CFStringRef> s(CFStringCreateWithCString(nullptr, c.bytes, c.encoding));
        if (!c.utf8) {
            // A refused input must give null, never a partly decoded string.
            EXPECT_EQ(s.get(), nullptr);
            continue;
        }
        // ASSERT returns from the whole test, so text() is never called on a null string.
        ASSERT_NE(s.get(), nullptr);
        EXPECT_EQ(text(s), c.utf8);
    }
    // A character outside the basic plane takes two UTF-16 units.
    EXPECT_EQ(CFStringGetLength(str("\xF0\x9F\x8E\xB5")), 2);
}

TEST(CFString, MacRomanAgreesWithPythonsCodecForEveryByte) {
    // Holds all 128 high bytes, 0x80 through 0xFF, in order.
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b)
        high += char(b);
    Ref<CFStringRef> s(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(high.data()),
                                               CFIndex(high.size()), kCFStringEncodingMacRoman,
                                               false));
    int status = -1;
    // The reference text comes from a script that decodes the same 128 bytes with its mac_roman
    // codec and writes UTF-8. Status must come back 0 before its output is compared.
    std::string expected =
        python("import sys\nsys.stdout.buffer.write(bytes(range(0x80, 0x100)).decode('mac_roman')"
               ".encode('utf-8'))\n",
               "", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(text(s), expected);
    // And back: every byte comes out as it went in.
    std::vector<char> back(129, 0);
    ASSERT_TRUE(
        CFStringGetCString(s, back.data(), CFIndex(back.size()), kCFStringEncodingMacRoman));
    // Only the first 128 bytes are compared, which leaves out the NUL.
    EXPECT_EQ(std::string(back.data(), 128), high);
}

TEST(CFString, ConversionRefusesWhatTheEncodingCannotHoldAndLeavesTheBufferAlone) {
    char buf[16];
    // Filling with '#' makes any byte written by a failed conversion visible.
    std::memset(buf, '#', sizeof buf);
    EXPECT_FALSE(CFStringGetCString(str("caf\xC3\xA9"), buf, sizeof buf, kCFStringEncodingASCII));
    EXPECT_FALSE(
        CFStringGetCString(str("\xE2\x82\xAC"), buf, sizeof buf, kCFStringEncodingISOLatin1));
    EXPECT_FALSE(
        CFStringGetCString(str("toolong"), buf, 7, kCFStringEncodingASCII)); // no room for the NUL
    // All 16 bytes are still '#'. None of the three failed calls wrote a partial prefix or even a
    // NUL.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
    // MacRoman has a one-byte form for the character ASCII refused above, so this succeeds and
    // writes that byte plus a NUL.
    ASSERT_TRUE(CFStringGetCString(str("caf\xC3\xA9"), buf, sizeof buf, kCFStringEncodingMacRoman));
    EXPECT_STREQ(buf, "caf\x8E");

    // Byte conversion stops at the first character without a form, or when
    // the next one does not fit.
    UInt8 bytes[8];
    // Starting at -1 shows that the call wrote the byte count.
    CFIndex used = -1;
    // Five UTF-16 units: 'a', 'b', one character whose UTF-8 form takes three bytes, 'c' and 'd'.
    Ref<CFStringRef> s = str("ab\xE2\x82\xAC"
                             "cd");
    // A null buffer of length 0 only measures. With loss byte 0 there is no substitute, so
    // conversion stops at the third unit: 2 characters, 2 bytes.
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingASCII, 0, false, nullptr, 0, &used),
        2);
    EXPECT_EQ(used, 2);
    // With '?' as the loss byte, the unconvertible character becomes '?', so all 5 units convert
    // into the 5 bytes "ab?cd".
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingASCII, '?', false, bytes, 8, &used),
        5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), std::size_t(used)), "ab?cd");
    // Into 4 bytes of UTF-8: "ab" take 2, and the next character needs 3 more (5 > 4), so it stops
    // at 2 rather than writing part of a character.
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, false, bytes, 4, &used),
        2);
    EXPECT_EQ(used, 2);
    // A range from 3 with length 9 reaches past the 5-unit string (3 + 9 > 5), and nothing is
    // converted.
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(3, 9), kCFStringEncodingUTF8, 0, false, bytes, 8, &used),
        0);
}

TEST(CFString, FormatsPrintfConversionsAndObjects) {
    // The lambda, called at once, builds a one-entry immutable dictionary for the %@ description
    // check.
    Ref<CFDictionaryRef> dict([] {
        const void* k[] = {CFSTR("key")};
        const void* v[] = {CFSTR("value")};
        return CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks);
    }());
    // Traced through the format: %@ gives each object's description ("42" for the number); %5.2f
    // pads 3.14159 to " 3.14"; %x of 255 gives "ff". %-4d left-justifies 12 as "12  ". %*d takes
    // width 3 from the arguments and prints 5 as "  5". %s copies UTF-8 bytes. %@ with null prints
    // "(null)".
    Ref<CFStringRef> s(CFStringCreateWithFormat(
        nullptr, nullptr, CFSTR("%@.hal|%@|%d|%5.2f|%x|%lld|%%|%-4d|%*d|%s|%@"),
        CFSTR("com.example"), num(42).get(), -7, 3.14159, 255u, -9000000000LL, 12, 3, 5,
        "caf\xC3\xA9", static_cast<CFTypeRef>(nullptr)));
    EXPECT_EQ(text(s), "com.example.hal|42|-7| 3.14|ff|-9000000000|%|12  |  5|caf\xC3\xA9|(null)");
    Ref<CFStringRef> d(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("<%@>"), dict.get()));
    // A dictionary's description puts each entry on its own line, indented four spaces, as "key =
    // value;" inside braces.
    EXPECT_EQ(text(d), "<{\n    key = value;\n}>");
    // %s bytes that are not UTF-8 are MacRoman text.
    Ref<CFStringRef> m(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s"), "caf\x8E"));
    // The lone high byte is not valid UTF-8, so the bytes are read as MacRoman. They come out as
    // the same text the UTF-8 input gives.
    EXPECT_EQ(text(m), "caf\xC3\xA9");

    Ref<CFMutableStringRef> grow(CFStringCreateMutable(nullptr, 0));
    // Appends formatted text to an initially empty mutable string; the plain append follows it.
    CFStringAppendFormat(grow, nullptr, CFSTR("Routing_%d_%d"), 1, 2);
    CFStringAppend(grow, CFSTR("!"));
    EXPECT_EQ(text(grow), "Routing_1_2!");
}

TEST(CFString, ComparesWithAndWithoutCase) {
    struct Case {
        const char* a;
        const char* b;
        CFStringCompareFlags flags;
        CFComparisonResult expected;
    } cases[] = {
        {"audio midi setup", "AUDIO MIDI SETUP", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"audio midi setup", "AUDIO MIDI SETUP", 0, kCFCompareGreaterThan},
        {"\xC3\x84pfel", "\xC3\xA4PFEL", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"abc", "ABD", kCFCompareCaseInsensitive, kCFCompareLessThan},
        {"abc", "ab", kCFCompareCaseInsensitive, kCFCompareGreaterThan},
        {"file9", "file10", kCFCompareNumerically, kCFCompareLessThan},
        {"file9", "file10", 0, kCFCompareGreaterThan},
        {"", "", 0, kCFCompareEqualTo},
    };
    // Without flags, lowercase sorts after uppercase, and '9' after '1', so "file9" comes after
    // "file10". The case-insensitive flag folds non-ASCII letters as well. A longer string with an
    // equal prefix is greater. The numeric flag reads 9 < 10. Two empty strings are equal.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(CFStringCompare(str(c.a), str(c.b), c.flags), c.expected);
    }
}

TEST(CFString, IntValueReadsTheLeadingNumberAndSaturates) {
    struct Case {
        const char* text;
        SInt32 value;
    } cases[] = {
        {"42", 42},
        {"  -17", -17},
        {"+8", 8},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"-1", -1},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
    };
    // Leading spaces and one sign are skipped, and digits are read up to the first non-digit. No
    // digits gives 0. Values past the 32-bit range clamp, so "2147483648" gives INT32_MAX and
    // "-2147483649" gives INT32_MIN.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CFStringGetIntValue(str(c.text)), c.value);
    }
}

// One conversion case. `value` is narrowed into the `from` type before creation, `expected` is
// what reading as `to` gives, and `exact` is the result CFNumberGetValue must return.
struct NumberCase {
    const char* name;
    CFNumberType from;
    double value; // given as the from type
    CFNumberType to;
    double expected;
    bool exact;
};

TEST(CFNumber, ConvertsSaturatingAndSaysWhetherExact) {
    const double nan = std::nan("");
    // Out-of-range values clamp to the target's limits (300 gives 127, 1e20 gives INT32_MAX).
    // Fractions truncate (1.5 gives 1). NaN gives 0. A double too large for a float becomes the
    // largest finite float, not infinity. Any change of value reports inexact.
    const NumberCase cases[] = {
        {"300 into 8 bits", kCFNumberSInt64Type, 300, kCFNumberSInt8Type, 127, false},
        {"-300 into 16 bits", kCFNumberSInt32Type, -300, kCFNumberSInt16Type, -300, true},
        {"-40000 into 16 bits", kCFNumberSInt32Type, -40000, kCFNumberSInt16Type, -32768, false},
        {"1.5 into 32 bits", kCFNumberFloat64Type, 1.5, kCFNumberSInt32Type, 1, false},
        {"-2.0 into 32 bits", kCFNumberFloat64Type, -2.0, kCFNumberSInt32Type, -2, true},
        {"NaN into 32 bits", kCFNumberFloat64Type, nan, kCFNumberSInt32Type, 0, false},
        {"1e20 into 32 bits", kCFNumberFloat64Type, 1e20, kCFNumberSInt32Type, INT32_MAX, false},
        {"-1e20 into 32 bits", kCFNumberFloat32Type, -1e20, kCFNumberSInt32Type, INT32_MIN, false},
        {"-1 into float", kCFNumberSInt8Type, -1, kCFNumberFloat32Type, -1, true},
        {"0.1 into float", kCFNumberFloat64Type, 0.1, kCFNumberFloat32Type, double(0.1f), false},
        {"2.5f into double", kCFNumberFloat32Type, 2.5, kCFNumberFloat64Type, 2.5, true},
        {"1e300 into float", kCFNumberFloat64Type, 1e300, kCFNumberFloat32Type,
         double(3.4028234663852886e38f), false},
        {"int into double", kCFNumberIntType, 123456, kCFNumberDoubleType, 123456, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One buffer for every type the cases use. Each case writes and reads only the member for
        // its type.
        union {
            SInt8 i8;
            SInt16 i16;
            SInt32 i32;
            SInt64 i64;
            Float32 f32;
            Float64 f64;
        } in{}, out{};
        // Only the types the rows use are handled. kCFNumberIntType is stored in the 32-bit
        // member, and the default covers the 64-bit float and double types.
        switch (c.from) {
        case kCFNumberSInt8Type:
            in.i8 = SInt8(c.value);
            break;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            in.i32 = SInt32(c.value);
            break;
        case kCFNumberSInt64Type:
            in.i64 = SInt64(c.value);
            break;
        case kCFNumberFloat32Type:
            in.f32 = Float32(c.value);
            break;
        default:
            in.f64 = c.value;
            break;
        }
        Ref<CFNumberRef> n(CFNumberCreate(nullptr, c.from, &in));
        ASSERT_NE(n.get(), nullptr);
        // The return value is the exactness flag. `out` is still filled when the conversion is
        // inexact, with the clamped or rounded value.
        EXPECT_EQ(CFNumberGetValue(n, c.to, &out), c.exact);
        double got;
        switch (c.to) {
        case kCFNumberSInt8Type:
            got = out.i8;
            break;
        case kCFNumberSInt16Type:
            got = out.i16;
            break;
        case kCFNumberSInt32Type:
            got = out.i32;
            break;
        case kCFNumberFloat32Type:
            got = out.f32;
            break;
        default:
            got = out.f64;
            break;
        }
        // The NaN row expects 0, not NaN, so the equality check here can pass, since NaN never
        // compares equal.
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CFNumber, KeepsItsTypeAndComparesByValue) {
    SInt16 s = -3;
    Ref<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberShortType, &s));
    // A number made with the short type reports the sized SInt16 type and 2 bytes.
    EXPECT_EQ(CFNumberGetType(n), kCFNumberSInt16Type);
    EXPECT_EQ(CFNumberGetByteSize(n), 2);
    EXPECT_FALSE(CFNumberIsFloatType(n));
    double one = 1.0, half = 1.5;
    Ref<CFNumberRef> realOne(CFNumberCreate(nullptr, kCFNumberFloat64Type, &one));
    Ref<CFNumberRef> realHalf(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
    // Equality and hash go by value across stored types, so num(1) matches a Float64 1.0.
    EXPECT_TRUE(CFEqual(num(1), realOne));
    EXPECT_EQ(CFHash(num(1)), CFHash(realOne));
    EXPECT_FALSE(CFEqual(num(1), realHalf));
    // Comparison is by value as well: 1 is less than 1.5.
    EXPECT_EQ(CFNumberCompare(num(1), realHalf, nullptr), kCFCompareLessThan);
    // Creation with type value 99 must fail and return null.
    EXPECT_EQ(CFNumberCreate(nullptr, 99, &s), nullptr);
    EXPECT_EQ(CFBooleanGetValue(kCFBooleanTrue), true);
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
}

TEST(CFCollections, MutableDictionaryHoldsItsOwnReferences) {
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Ref<CFNumberRef> five = num(5);
    CFDictionarySetValue(d, CFSTR("a"), five);
    // Two references: one held by `five` and one the dictionary took through its value callbacks.
    EXPECT_EQ(CFGetRetainCount(five), 2);
    // Add never replaces: the key exists, so the value stays `five`.
    CFDictionaryAddValue(d, CFSTR("a"), CFSTR("ignored: the key is there"));
    EXPECT_EQ(CFDictionaryGetValue(d, str("a")), five.get()); // found by an equal key
    // Replace only changes existing keys, so the missing key is not added and the count stays 1.
    CFDictionaryReplaceValue(d, CFSTR("missing"), five);
    EXPECT_EQ(CFDictionaryGetCount(d), 1);
    CFDictionarySetValue(d, CFSTR("b"), kCFBooleanTrue);
    CFDictionaryRemoveValue(d, CFSTR("a"));
    // Removing "a" released the dictionary's reference, so the count is back to 1.
    EXPECT_EQ(CFGetRetainCount(five), 1);
    EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("a")));
    EXPECT_TRUE(CFDictionaryContainsValue(d, kCFBooleanTrue));

    // A copied-string key is the dictionary's own: changing the caller's
    // string afterwards changes nothing.
    Ref<CFMutableDictionaryRef> c(CFDictionaryCreateMutable(
        nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Ref<CFMutableStringRef> key(CFStringCreateMutableCopy(nullptr, 0, CFSTR("key")));
    // The copy-string key callbacks copy the key when it is stored, so appending to `key`
    // afterwards leaves the stored key as "key".
    CFDictionarySetValue(c, key, five);
    CFStringAppend(key, CFSTR("2"));
    EXPECT_EQ(CFDictionaryGetValue(c, CFSTR("key")), five.get());

    Ref<CFDictionaryRef> frozen(CFDictionaryCreateCopy(nullptr, d));
    // Setting a value on the immutable copy is ignored. The copy keeps its one entry and still
    // equals `d`, which holds only "b".
    CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(frozen.get()), CFSTR("c"), five);
    EXPECT_EQ(CFDictionaryGetCount(frozen), 1);
    EXPECT_TRUE(CFEqual(frozen, d));
}

TEST(CFCollections, MutableArrayInsertsRemovesAndIgnoresBadIndexes) {
    Ref<CFMutableArrayRef> a(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    CFArrayAppendValue(a, CFSTR("b"));
    CFArrayInsertValueAtIndex(a, 0, CFSTR("a"));
    CFArrayAppendValue(a, CFSTR("d"));
    // After these calls the array is a, b, c: "b", then "a" inserted before it, "d" appended and
    // then overwritten with "c".
    CFArraySetValueAtIndex(a, 2, CFSTR("c"));
    // Index 9 is past the count of 3 and -1 is negative, so this insert and the removal below both
    // change nothing.
    CFArrayInsertValueAtIndex(a, 9, CFSTR("x"));
    CFArrayRemoveValueAtIndex(a, -1);
    ASSERT_EQ(CFArrayGetCount(a), 3);
    EXPECT_EQ(text(CFArrayGetValueAtIndex(a, 0)), "a");
    EXPECT_EQ(text(CFArrayGetValueAtIndex(a, 2)), "c");
    // Reading at an index equal to the count gives null.
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 3), nullptr);
    // Search goes by equality, so a freshly created "c" is found at index 2.
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(a, CFRangeMake(0, 3), str("c")), 2);
    // Removing index 1 drops "b" and leaves a, c.
    CFArrayRemoveValueAtIndex(a, 1);
    EXPECT_EQ(CFArrayGetCount(a), 2);

    const void* items[] = {CFSTR("a"), CFSTR("c")};
    Ref<CFArrayRef> same(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
    EXPECT_TRUE(CFEqual(same, a));
    // Appending to an immutable array is ignored, so it keeps 2 items.
    CFArrayAppendValue(const_cast<CFMutableArrayRef>(same.get()), CFSTR("z"));
    EXPECT_EQ(CFArrayGetCount(same), 2);
}

// Every typed call given the wrong type answers false, 0 or null and leaves
// what it would have written alone.
TEST(CFTypes, WrongTypedCallsAnswerNothingAndLeaveTheirOutputAlone) {
    Ref<CFStringRef> s = str("text");
    Ref<CFNumberRef> n = num(7);
    Ref<CFArrayRef> a(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
    Ref<CFDictionaryRef> d(CFDictionaryCreate(nullptr, nullptr, nullptr, 0,
                                              &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
    // A sentinel value, so any write to `out` is visible.
    const SInt32 kSentinel = 0x5A5A5A5A;
    SInt32 out = kSentinel;
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    UInt8 bytes[4] = {9, 9, 9, 9};
    UniChar units[2] = {9, 9};
    // Points at `out`, so an overwrite by a lookup would show.
    const void* value = &out;

    EXPECT_FALSE(
        CFNumberGetValue(reinterpret_cast<CFNumberRef>(s.get()), kCFNumberSInt32Type, &out));
    EXPECT_FALSE(CFNumberGetValue(nullptr, kCFNumberSInt32Type, &out));
    // Neither the string passed as a number nor the null number wrote to `out`.
    EXPECT_EQ(out, kSentinel);
    EXPECT_FALSE(CFBooleanGetValue(reinterpret_cast<CFBooleanRef>(n.get())));
    EXPECT_FALSE(CFStringGetCString(reinterpret_cast<CFStringRef>(n.get()), buf, sizeof buf,
                                    kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(buf, sizeof buf), "########");
    EXPECT_EQ(CFStringGetCStringPtr(reinterpret_cast<CFStringRef>(n.get()), kCFStringEncodingUTF8),
              nullptr);
    // Reading characters from a dictionary leaves `units` untouched.
    CFStringGetCharacters(reinterpret_cast<CFStringRef>(d.get()), CFRangeMake(0, 2), units);
    EXPECT_EQ(units[0], 9);
    EXPECT_EQ(CFStringGetLength(reinterpret_cast<CFStringRef>(a.get())), 0);
    EXPECT_EQ(CFStringGetIntValue(reinterpret_cast<CFStringRef>(n.get())), 0);
    EXPECT_EQ(CFDataGetBytePtr(reinterpret_cast<CFDataRef>(s.get())), nullptr);
    EXPECT_EQ(CFDataGetLength(reinterpret_cast<CFDataRef>(a.get())), 0);
    CFDataGetBytes(reinterpret_cast<CFDataRef>(n.get()), CFRangeMake(0, 4), bytes);
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(CFArrayGetCount(reinterpret_cast<CFArrayRef>(d.get())), 0);
    EXPECT_EQ(CFArrayGetValueAtIndex(reinterpret_cast<CFArrayRef>(s.get()), 0), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(reinterpret_cast<CFDictionaryRef>(a.get()), CFSTR("k")),
              nullptr);
    EXPECT_FALSE(CFDictionaryGetValueIfPresent(reinterpret_cast<CFDictionaryRef>(s.get()),
                                               CFSTR("k"), &value));
    EXPECT_EQ(value, &out);
    EXPECT_EQ(CFDictionaryGetCount(reinterpret_cast<CFDictionaryRef>(n.get())), 0);
    EXPECT_FALSE(
        CFURLGetFileSystemRepresentation(reinterpret_cast<CFURLRef>(s.get()), true, bytes, 4));
    EXPECT_EQ(bytes[0], 9);
    // Bundle and timer refs are non-const pointers, so the cast goes through void* to drop const.
    EXPECT_EQ(CFBundleGetIdentifier(reinterpret_cast<CFBundleRef>(
                  const_cast<void*>(static_cast<const void*>(s.get())))),
              nullptr);
    EXPECT_EQ(CFRunLoopTimerIsValid(reinterpret_cast<CFRunLoopTimerRef>(
                  const_cast<void*>(static_cast<const void*>(n.get())))),
              false);

    // Changing calls on another type, or on an immutable object, change nothing.
    CFStringAppend(const_cast<CFMutableStringRef>(s.get()), CFSTR("more"));
    // The string is immutable, so the append is ignored.
    EXPECT_EQ(text(s), "text");
    CFArrayAppendValue(
        reinterpret_cast<CFMutableArrayRef>(const_cast<CFMutableDictionaryRef>(d.get())), s);
    CFDictionarySetValue(
        reinterpret_cast<CFMutableDictionaryRef>(const_cast<CFMutableArrayRef>(a.get())), s, s);
    // The array append on a dictionary and the dictionary set on an array were both ignored, so
    // both stay empty.
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
    EXPECT_EQ(CFArrayGetCount(a), 0);
}

TEST(CFTypes, ShowWritesTheDescriptionToTheLog) {
    hx::log::Capture log;
    // Each CFShow writes the object's description plus a newline to the log. Data shows as hex
    // digits in angle brackets, so bytes 1, 2 and 0xAB give <0102ab>.
    CFShow(CFSTR("hello"));
    CFShow(num(-12));
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const UInt8 raw[] = {1, 2, 0xAB};
    Ref<CFDataRef> data(CFDataCreate(nullptr, raw, 3));
    CFDictionarySetValue(d, CFSTR("blob"), data);
    CFShow(d);
    EXPECT_EQ(log.text(), "hello\n-12\n{\n    blob = <0102ab>;\n}\n");
}

} // namespace
