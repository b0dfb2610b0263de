// Text and numbers: the lenient readings of any property-list value, the
// system encoding of C texts, formats, NSLog and NSBeep.
#include "platform/appkit/NSString.h"

#include "platform/base/HXLog.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

using namespace hx::appkit;

namespace {

// One text read by all four readers: integer holds the 32-bit reading, which saturates (so
// "99999999999" expects 2147483647), while decimal keeps the full double value and float is
// checked against that decimal narrowed to float.
struct Row {
    const char* text; // UTF-8; nullptr stands for nil
    std::int32_t integer;
    double decimal;
    bool truth;
};

// The rows show leading spaces and one ASCII sign are taken and reading stops at the first
// character that isn't part of a number ("1e5" reads 1). Hex, inf and nan read 0. Truth follows
// the integer reading ("00.5" reads 0.5 yet is false) unless the text begins with a yes-like
// letter, as "YES" and "t" do.
const Row kRows[] = {
    {"-44 dB", -44, -44.0, true},
    {"+4 dB", 4, 4.0, true},
    {"2.5 s", 2, 2.5, true},
    {"5:1", 5, 5.0, true},
    {" 12", 12, 12.0, true},
    {"abc", 0, 0.0, false},
    {"", 0, 0.0, false},
    {nullptr, 0, 0.0, false},
    {"\xE2\x88\x92"
     "44",
     0, 0.0, false}, // U+2212 MINUS SIGN is no sign
    {"0x10", 0, 0.0, false},
    {"1e5", 1, 1.0, true},
    {"inf", 0, 0.0, false},
    {"nan", 0, 0.0, false},
    {"99999999999", 2147483647, 99999999999.0, true},
    {"-99999999999", -2147483647 - 1, -99999999999.0, true},
    {"YES", 0, 0.0, true},
    {"t", 0, 0.0, true},
    {"0", 0, 0.0, false},
    {"no", 0, 0.0, false},
    {"  -007", -7, -7.0, true},
    {"00.5", 0, 0.5, false},
};

} // namespace

TEST(TextReaders, TheLenientTableForTextsAndNil) {
    for (const Row& row : kRows) {
        // An empty Ref stands for nil, so every reader is also checked on a missing value.
        Ref<CFStringRef> s = row.text ? stringWithUTF8(row.text) : Ref<CFStringRef>();
        SCOPED_TRACE(row.text ? row.text : "(nil)");
        EXPECT_EQ(intValue(s), row.integer);
        EXPECT_DOUBLE_EQ(doubleValue(s), row.decimal);
        EXPECT_FLOAT_EQ(floatValue(s), float(row.decimal));
        EXPECT_EQ(boolValue(s), row.truth);
    }
}

// Beyond float's range a value saturates at the largest float, not an
// undefined conversion.
TEST(TextReaders, AFloatBeyondItsRangeSaturates) {
    const std::string big(40, '9'); // about 1e40
    // The finite out-of-range value clamps to ±FLT_MAX; the HUGE_VAL case below shows an infinite
    // double stays infinite instead.
    EXPECT_EQ(floatValue(stringWithUTF8(big.c_str())), FLT_MAX);
    EXPECT_EQ(floatValue(stringWithUTF8(("-" + big).c_str())), -FLT_MAX);
    EXPECT_EQ(floatValue(numberWithDouble(1e300)), FLT_MAX);
    EXPECT_TRUE(std::isinf(floatValue(numberWithDouble(HUGE_VAL))));
}

TEST(TextReaders, NumbersBooleansAndOtherValues) {
    // Numbers truncate toward zero (-2.9 gives -2) and saturate at 2147483647, both from a double
    // (1e20) and from a 64-bit integer (5000000000).
    EXPECT_EQ(intValue(numberWithDouble(-2.9)), -2);
    EXPECT_EQ(intValue(numberWithDouble(1e20)), 2147483647);
    EXPECT_EQ(intValue(numberWithInt(5000000000LL)), 2147483647);
    EXPECT_DOUBLE_EQ(doubleValue(numberWithInt(3)), 3.0);
    EXPECT_TRUE(boolValue(numberWithDouble(0.25)));
    EXPECT_FALSE(boolValue(numberWithInt(0)));
    EXPECT_EQ(intValue(kCFBooleanTrue), 1);
    EXPECT_FALSE(boolValue(kCFBooleanFalse));
    // An empty array is neither text, number nor boolean, and reads as 0 and false.
    CFArrayRef a = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    EXPECT_EQ(intValue(a), 0);
    EXPECT_FALSE(boolValue(a));
    CFRelease(a);
}

TEST(TextReaders, ACTextInTheSystemEncodingDecodesEveryByteAsMacRoman) {
    char bytes[129];
    for (int i = 0; i < 128; ++i)
        bytes[i] = char(0x80 + i);
    bytes[128] = 0;
    // Each byte 0x80 to 0xFF becomes one character, so the length is 128 and index i holds the
    // character for byte 0x80 + i.
    Ref<CFStringRef> s = stringWithCString(bytes);
    ASSERT_TRUE(s);
    ASSERT_EQ(CFStringGetLength(s), 128);
    // A few well-known MacRoman characters.
    EXPECT_EQ(CFStringGetCharacterAtIndex(s, 0x80 - 0x80), 0x00C4); // Ä
    EXPECT_EQ(CFStringGetCharacterAtIndex(s, 0xA5 - 0x80), 0x2022); // •
    EXPECT_EQ(CFStringGetCharacterAtIndex(s, 0xDB - 0x80), 0x20AC); // €
    EXPECT_EQ(CFStringGetCharacterAtIndex(s, 0xF0 - 0x80), 0xF8FF); // the maker's logo
    EXPECT_EQ(CFStringGetCharacterAtIndex(s, 0xFF - 0x80), 0x02C7); // ˇ
}

TEST(TextReaders, FormatsTakeObjects) {
    // %@ takes a CF object; %.1f turns -3.25 into -3.2, as printf rounds the exactly representable
    // halfway value to even.
    EXPECT_EQ(utf8String(stringWithFormat("%@ at %d Hz, %.1f dB", CFSTR("Rate"), 48000, -3.25)),
              "Rate at 48000 Hz, -3.2 dB");
}

TEST(Logging, NSLogWritesOneRecordWithOneNewline) {
    // Capture collects log output for its scope. The expected text shows a newline is added only
    // when the format lacks one.
    hx::log::Capture log;
    NSLog("Class %@ does not exist", CFSTR("QnNothing"));
    NSLog("ends with its own newline\n");
    EXPECT_EQ(log.text(), "Class QnNothing does not exist\nends with its own newline\n");
}

TEST(Logging, NSBeepIsCounted) {
    // The counter is compared with its value before, as earlier tests may already have beeped.
    long before = beepCount();
    NSBeep();
    NSBeep();
    EXPECT_EQ(beepCount(), before + 2);
}
