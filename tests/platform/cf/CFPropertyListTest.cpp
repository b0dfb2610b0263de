// XML property lists, with python3's plistlib as the oracle: we read what
// it writes, and it reads what we write back to equal values.
#include "tests/platform/cf/CFTestSupport.h"

#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFInternal.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>

using namespace hx::cftest;

namespace {

// A refused document gives a Ref holding null, and no error string is asked for. Immutable is the
// default.
Ref<CFPropertyListRef> parse(const std::string& doc,
                             CFOptionFlags options = kCFPropertyListImmutable) {
    Ref<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(doc.data()), CFIndex(doc.size())));
    return Ref<CFPropertyListRef>(
        CFPropertyListCreateWithData(nullptr, data, options, nullptr, nullptr));
}

// An empty result stands for the writer's refusal; tests compare it with "".
std::string serialise(CFPropertyListRef p) {
    Ref<CFDataRef> data(
        CFPropertyListCreateData(nullptr, p, kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    if (!data.get()) return {};
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       std::size_t(CFDataGetLength(data)));
}

// A missing file reads as an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tree both sides agree on; python builds it, writes it, and later
// compares what we wrote with it.
const char* kOracle = R"PY(
import plistlib, sys
value = {
    "Version": "1.0",
    "ChannelSettings": [0, 1, -1, 2**31, -2**63, 2**63 - 1],
    "Text": "caf\u00e9 <&> \u20ac \U0001F3B5 tab\tline\nend",
    "Empty": "",
    "Reals": [1.5, -0.25, 1e300, 5e-324, 0.1, float("inf"), float("-inf"), 3.0],
    "Flags": [True, False],
    "Blob": bytes(range(256)) * 2,
    "NoBytes": b"",
    "Nested": {"a": {"b": {"c": [[], {}, [1, [2, [3]]]]}}},
    "": "empty key",
}
if sys.argv[1] == "write":
    with open(sys.argv[2], "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_XML)
else:
    with open(sys.argv[2], "rb") as f:
        back = plistlib.load(f)
    if back != value:
        print("differs:", back)
        sys.exit(1)
    print("equal")
)PY";

// The round trip: plistlib writes the file, this code parses and re-serialises it, and plistlib
// checks the result for equality. A final parse of our own output closes the loop.
TEST(CFPropertyList, ReadsWhatPlistlibWritesAndWritesWhatItReadsBack) {
    hx::test::TempRoot root;
    const std::string theirs = root.path() + "/theirs.plist";
    const std::string ours = root.path() + "/ours.plist";
    int status = -1;
    python(kOracle, "write " + theirs, &status);
    // A zero status means python ran and wrote the file.
    ASSERT_EQ(status, 0);

    Ref<CFPropertyListRef> tree = parse(readAll(theirs));
    ASSERT_NE(tree.get(), nullptr);
    auto dict = static_cast<CFDictionaryRef>(tree.get());
    EXPECT_EQ(text(CFDictionaryGetValue(dict, CFSTR("Version"))), "1.0");
    // The expected UTF-8 holds é, €, a character needing four bytes, and <&>, which the XML
    // escapes on the way in.
    EXPECT_EQ(text(CFDictionaryGetValue(dict, CFSTR("Text"))),
              "caf\xC3\xA9 <&> \xE2\x82\xAC \xF0\x9F\x8E\xB5 tab\tline\nend");
    auto settings = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("ChannelSettings")));
    // Six integers, including 2**31 and both 64-bit ends.
    ASSERT_EQ(CFArrayGetCount(settings), 6);
    SInt64 big = 0;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(settings, 4)),
                                 kCFNumberSInt64Type, &big));
    // Index 4 is -2**63, the smallest signed 64-bit value.
    EXPECT_EQ(big, INT64_MIN);
    auto blob = static_cast<CFDataRef>(CFDictionaryGetValue(dict, CFSTR("Blob")));
    // bytes(range(256)) * 2 is 512 bytes, so index 255 holds 255.
    ASSERT_EQ(CFDataGetLength(blob), 512);
    EXPECT_EQ(CFDataGetBytePtr(blob)[255], 255);
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("Flags")) != nullptr, true);
    // Booleans come back as the shared kCFBooleanTrue object, so comparing pointers is enough.
    EXPECT_EQ(CFArrayGetValueAtIndex(
                  static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("Flags"))), 0),
              static_cast<const void*>(kCFBooleanTrue));

    const std::string written = serialise(tree);
    ASSERT_FALSE(written.empty());
    std::ofstream(ours, std::ios::binary) << written;
    // python prints "equal" only if its load of our file equals its own value. Otherwise it prints
    // the difference and exits with 1.
    EXPECT_EQ(python(kOracle, "check " + ours, &status), "equal\n");
    EXPECT_EQ(status, 0);

    // Our own reading of our own text gives the same tree.
    Ref<CFPropertyListRef> again = parse(written);
    // Reading our own output gives a tree equal to the one plistlib's file gave.
    EXPECT_TRUE(CFEqual(again, tree));
}

// Data is written as base64 in lines of 76 characters, each indented as its
// element, the last line padded with "=".
TEST(CFPropertyList, DataIsWrittenInIndentedLinesOf76Characters) {
    struct Case {
        std::size_t bytes;
        std::string lines; // between <data> and </data>, at indent 1
    };
    const std::string a76(76, 'A');
    // Zero bytes encode as 'A'. 57 bytes fill exactly one 76-character line (57 / 3 × 4). 56 bytes
    // give 18 full groups (72 characters) plus 2 leftover bytes as "AAA=". 58 bytes spill one byte
    // onto a second line as "AA==". 114 bytes make two full lines with no padding. 0 bytes make no
    // line at all.
    const Case cases[] = {
        {0, ""},
        {1, "\tAA==\n"},
        {2, "\tAAA=\n"},
        {3, "\tAAAA\n"},
        {56, "\t" + std::string(72, 'A') + "AAA=\n"},
        {57, "\t" + a76 + "\n"},
        {58, "\t" + a76 + "\n\tAA==\n"},
        {114, "\t" + a76 + "\n\t" + a76 + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<UInt8> zeros(c.bytes, 0);
        Ref<CFDataRef> data(CFDataCreate(nullptr, zeros.data(), CFIndex(zeros.size())));
        const void* values[] = {data.get()};
        Ref<CFArrayRef> array(CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks));
        const std::string written = serialise(array);
        // The data sits inside an array at indent 1, so each base64 line gets one tab. The output
        // is searched for this fragment so the header does not matter.
        const std::string expected = "<array>\n\t<data>\n" + c.lines + "\t</data>\n</array>\n";
        EXPECT_NE(written.find(expected), std::string::npos) << written;
        Ref<CFPropertyListRef> back = parse(written);
        // Each form must read back to an equal array.
        EXPECT_TRUE(CFEqual(back, array));
    }
}

TEST(CFPropertyList, AcceptsTheFormsOtherWritersUse) {
    // The cases are forms other writers produce: a missing plist element, a BOM and prolog,
    // entities and character references, CDATA, CR and CRLF line ends, hex and padded integers,
    // and INT64_MIN, whose magnitude does not fit a positive 64-bit value.
    struct Case {
        const char* name;
        const char* doc;
        const char* stringValue; // the value as a string, or null for a number check
        // Checked only when stringValue is null.
        long long intValue;
    } cases[] = {
        {"no plist element", "<string>bare</string>", "bare", 0},
        {"declaration, comments, document type",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c --><!DOCTYPE plist SYSTEM \"plist.dtd\">"
         "<plist version='1.0'><!-- in --><string>x</string></plist>\n<!-- after -->",
         "x", 0},
        {"entities and references",
         "<plist><string>&lt;&amp;&gt;&quot;&apos;&#65;&#x20AC;</string></plist>",
         "<&>\"'A\xE2\x82\xAC", 0},
        {"CDATA and comments inside text",
         "<plist><string>a<![CDATA[<b>&]]><!-- x -->c</string></plist>", "a<b>&c", 0},
        {"line ends normalised", "<plist><string>a\r\nb\rc</string></plist>", "a\nb\nc", 0},
        {"empty string element", "<plist><string/></plist>", "", 0},
        {"hex integer", "<plist><integer>0x7f</integer></plist>", nullptr, 127},
        {"integer with blanks", "<plist><integer> -42 </integer></plist>", nullptr, -42},
        {"smallest integer", "<plist><integer>-9223372036854775808</integer></plist>", nullptr,
         INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<CFPropertyListRef> p = parse(c.doc);
        ASSERT_NE(p.get(), nullptr);
        if (c.stringValue) {
            EXPECT_EQ(text(p), c.stringValue);
        } else {
            SInt64 v = 0;
            EXPECT_TRUE(
                CFNumberGetValue(static_cast<CFNumberRef>(p.get()), kCFNumberSInt64Type, &v));
            EXPECT_EQ(v, c.intValue);
        }
    }
}

// Builds depth arrays inside a plist element; nested(2) is
// "<plist><array><array></array></array></plist>".
std::string nested(int depth) {
    std::string doc = "<plist>";
    for (int i = 0; i < depth; ++i)
        doc += "<array>";
    for (int i = 0; i < depth; ++i)
        doc += "</array>";
    return doc + "</plist>";
}

TEST(CFPropertyList, RefusesMalformedAndOutOfBoundsDocumentsWhole) {
    const std::string good = "<plist><dict><key>a</key><integer>1</integer></dict></plist>";
    // In the truncated case, dropping the last 9 characters removes "</plist>" and the ">" of
    // "</dict>", leaving a document that ends in "</dict".
    struct Case {
        const char* name;
        std::string doc;
    } cases[] = {
        {"binary", std::string("bplist00\xD1\x01\x02", 11)},
        {"truncated", good.substr(0, good.size() - 9)},
        {"empty", ""},
        {"nested one too deep", nested(kHXPropertyListMaxDepth + 1)},
        {"integer above 64 bits", "<plist><integer>9223372036854775808</integer></plist>"},
        {"integer below 64 bits", "<plist><integer>-9223372036854775809</integer></plist>"},
        {"integer with junk", "<plist><integer>12abc</integer></plist>"},
        {"real with junk", "<plist><real>1.5x</real></plist>"},
        {"date of another form", "<plist><date>2020-01-01 00:00:00</date></plist>"},
        {"date with a fraction", "<plist><date>2020-01-01T00:00:00.5Z</date></plist>"},
        {"date naming no day", "<plist><date>2021-02-29T00:00:00Z</date></plist>"},
        {"date past the day's end", "<plist><date>2020-01-01T24:00:00Z</date></plist>"},
        {"empty date", "<plist><date/></plist>"},
        {"unknown element", "<plist><set/></plist>"},
        {"unknown entity", "<plist><string>&nbsp;</string></plist>"},
        {"character reference zero", "<plist><string>&#0;</string></plist>"},
        {"bad base64", "<plist><data>ab$=</data></plist>"},
        {"text not UTF-8", "<plist><string>caf\xE9</string></plist>"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>"},
        {"value without key", "<plist><dict><string>a</string></dict></plist>"},
        {"mismatched end", "<plist><array></dict></plist>"},
        {"two values", "<plist><true/><false/></plist>"},
        {"content after the document", good + "<string/>"},
        {"internal subset",
         "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>"},
        {"text in a container", "<plist><array>loose</array></plist>"},
        {"raw control character", "<plist><string>a\x01b</string></plist>"},
        {"raw NUL in a key", std::string("<plist><dict><key>a\0b</key><true/></dict></plist>", 46)},
    };
    // Each case must give null: a flaw anywhere refuses the whole document rather than yielding
    // part of a tree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.doc).get(), nullptr);
    }
    // The bounds themselves are inside.
    EXPECT_NE(parse(nested(kHXPropertyListMaxDepth)).get(), nullptr);
    EXPECT_NE(parse(good).get(), nullptr);

    // The older call says why.
    Ref<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("<plist><set/></plist>"), 21));
    CFStringRef why = nullptr;
    EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, data, 0, &why), nullptr);
    // The older call hands the caller its error string, so it is adopted by Ref to be released.
    Ref<CFStringRef> owned(why);
    // The message names the element that was refused.
    EXPECT_EQ(text(why), "unsupported element <set>");
}

// A date reads as a value (seconds from 2001-01-01 00:00:00 UTC) and is
// written back in the form it came in, so a foreign file survives a save.
TEST(CFPropertyList, DatesReadAsValuesAndWriteBackUnchanged) {
    // The cases cover the reference instant itself, one second before it, a leap day, and the
    // first and last four-digit years.
    const struct {
        const char* text;
        double seconds;
    } cases[] = {
        {"2001-01-01T00:00:00Z", 0},
        {"2000-12-31T23:59:59Z", -1},
        {"2024-02-29T23:59:58Z", 730943998},
        {"1970-01-01T00:00:00Z", -978307200},
        {"0001-01-01T00:00:00Z", -63113904000},
        {"9999-12-31T23:59:59Z", 252423993599},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The date text is padded with spaces to show they are accepted on read; the written form
        // is then checked without them.
        const std::string doc = std::string("<plist><dict><key>d</key><date> ") + c.text +
                                " </date><key>n</key><integer>5</integer></dict></plist>";
        Ref<CFPropertyListRef> p = parse(doc);
        ASSERT_NE(p.get(), nullptr);
        CFTypeRef d = CFDictionaryGetValue(static_cast<CFDictionaryRef>(p.get()), CFSTR("d"));
        ASSERT_EQ(CFGetTypeID(d), CFDateGetTypeID());
        // Whole seconds in this range fit a double exactly, so exact comparison holds.
        EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(d)), c.seconds);
        EXPECT_TRUE(CFPropertyListIsValid(p, kCFPropertyListXMLFormat_v1_0));
        Ref<CFDataRef> out(CFPropertyListCreateXMLData(nullptr, p));
        ASSERT_NE(out.get(), nullptr);
        const std::string written(reinterpret_cast<const char*>(CFDataGetBytePtr(out)),
                                  std::size_t(CFDataGetLength(out)));
        // The date is written back in the form it was read.
        EXPECT_NE(written.find(std::string("<date>") + c.text + "</date>"), std::string::npos)
            << written;
        // Read again, the same value; a copy is equal.
        Ref<CFPropertyListRef> again = parse(written);
        ASSERT_NE(again.get(), nullptr);
        EXPECT_TRUE(CFEqual(again, p));
        // A deep copy with mutable leaves still equals the original, dates included.
        Ref<CFPropertyListRef> copy(
            CFPropertyListCreateDeepCopy(nullptr, p, kCFPropertyListMutableContainersAndLeaves));
        EXPECT_TRUE(CFEqual(copy, p));
    }
}

TEST(CFPropertyList, WriterRefusesWhatIsNotAPropertyList) {
    Ref<CFMutableDictionaryRef> numericKey(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // A key that is not a string makes the dictionary no property list.
    CFDictionarySetValue(numericKey, num(1), CFSTR("v"));
    EXPECT_EQ(serialise(numericKey), "");
    EXPECT_FALSE(CFPropertyListIsValid(numericKey, kCFPropertyListXMLFormat_v1_0));

    Ref<CFURLRef> url(
        CFURLCreateWithFileSystemPath(nullptr, CFSTR("/tmp"), kCFURLPOSIXPathStyle, true));
    EXPECT_EQ(serialise(url), "");

    // A container holding itself ends at the depth bound instead of the stack.
    Ref<CFMutableArrayRef> loop(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    // The array now holds itself. The writer and the deep copy stop at the depth bound and return
    // null instead of recursing without end.
    CFArrayAppendValue(loop, loop);
    EXPECT_EQ(serialise(loop), "");
    EXPECT_EQ(CFPropertyListCreateDeepCopy(nullptr, loop, kCFPropertyListImmutable), nullptr);
    // Emptying the array drops its hold on itself, so Ref can release it when the test ends.
    CFArrayRemoveAllValues(loop);

    // No XML document carries U+0000; other control characters go as
    // references and come back.
    const UniChar withNul[] = {'a', 0, 'b'};
    Ref<CFStringRef> nul(CFStringCreateWithCharacters(nullptr, withNul, 3));
    // The writer refuses the NUL string outright.
    EXPECT_EQ(serialise(nul), "");
    Ref<CFStringRef> control = str("bell\x07 cr\r end");
    // The CR must be written as a character reference: a raw CR would be read back as a line feed,
    // and the round trip would no longer be equal.
    EXPECT_TRUE(CFEqual(parse(serialise(control)), control));

    // The whole document for a single value: the declaration, a plist element with version 1.0,
    // the value on its own line, and a trailing newline.
    EXPECT_EQ(serialise(kCFBooleanTrue),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
              "<true/>\n</plist>\n");
}

TEST(CFPropertyList, MutabilityOptionDecidesWhatMayChange) {
    const std::string doc =
        "<plist><dict><key>list</key><array><string>s</string></array></dict></plist>";
    Ref<CFPropertyListRef> frozen = parse(doc, kCFPropertyListImmutable);
    Ref<CFPropertyListRef> open = parse(doc, kCFPropertyListMutableContainers);
    Ref<CFPropertyListRef> leaves = parse(doc, kCFPropertyListMutableContainersAndLeaves);
    // Each tree gets a "new" key through a cast. The immutable tree must leave its count at 1.
    for (CFPropertyListRef p : {frozen.get(), open.get(), leaves.get()})
        CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(p)),
                             CFSTR("new"), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(frozen.get())), 1);
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(open.get())), 2);
    // Appends to the first string in list and returns its text. The append only takes effect when
    // leaves are mutable.
    auto leaf = [](CFPropertyListRef p) {
        auto list = static_cast<CFArrayRef>(
            CFDictionaryGetValue(static_cast<CFDictionaryRef>(p), CFSTR("list")));
        auto s = static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, 0));
        CFStringAppend(const_cast<CFMutableStringRef>(s), CFSTR("+"));
        return text(s);
    };
    EXPECT_EQ(leaf(open), "s");
    EXPECT_EQ(leaf(leaves), "s+");
}

} // namespace

// A dictionary written with its values' kept texts is byte for byte what
// the writer writes afresh, round after round as values change, come and
// go, and after a round the writer refused.
TEST(CFPropertyList, KeptValueTextsWriteTheBytesOfTheWriterAfresh) {
    // Immutable trees, as a preference domain holds them.
    Ref<CFPropertyListRef> base = parse(
        serialise(parse("<plist><dict><key>Version</key><string>1.0</string>"
                        "<key>MixerBuffer</key><data>LUEtQS1BLUEtQS1BLUEtQQ==</data>"
                        "<key>Nested</key><dict><key>a</key><array><integer>1</integer><true/>"
                        "<dict/><array/></array></dict>"
                        "<key>x &lt;&amp;&gt; caf\xC3\xA9</key><real>0.25</real></dict></plist>")));
    // base has been through one write and read, so it holds immutable trees.
    ASSERT_NE(base.get(), nullptr);
    Ref<CFDataRef> other(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("\x16\xAE"), 2));
    const UniChar withNul[] = {'a', 0, 'b'};
    Ref<CFStringRef> nulKey(CFStringCreateWithCharacters(nullptr, withNul, 3));
    // One object stored under two keys, to check that shared values write correctly with kept
    // texts.
    Ref<CFStringRef> shared = str("the same value under two keys");

    struct Round {
        const char* what;
        const char* key; // set (value) or removed (null value)
        CFPropertyListRef value;
        bool writable;
    };
    // The rounds run in order on the same dict and the same kept, so each one starts from the
    // state the previous round left.
    const Round rounds[] = {
        {"first write: every text made", nullptr, nullptr, true},
        {"nothing changed: every text kept", nullptr, nullptr, true},
        {"one value replaced", "MixerBuffer", other.get(), true},
        {"a key added that sorts first", "AAA", kCFBooleanFalse, true},
        {"one object under two keys", "Shared1", shared.get(), true},
        {"", "Shared2", shared.get(), true},
        {"a key removed", "Nested", nullptr, true},
        {"a key no document can hold: refused", nullptr, nullptr, false},
        {"the next round writes whole again", "Version", CFSTR("2.0"), true},
    };
    // A mutable copy, so the rounds can add and remove keys while the values stay the immutable
    // ones from base.
    Ref<CFMutableDictionaryRef> dict(
        CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(base.get())));
    // kept lives across all rounds and carries value texts from one write to the next.
    hx::cf::KeptValueTexts kept;
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.what);
        if (r.key && r.value) CFDictionarySetValue(dict, str(r.key), r.value);
        if (r.key && !r.value) CFDictionaryRemoveValue(dict, str(r.key));
        // The NUL key makes this round's dictionary unwritable.
        if (!r.writable) CFDictionarySetValue(dict, nulKey, kCFBooleanTrue);
        std::string afresh, withKept;
        const bool plain = hx::cf::writePropertyList(dict.get(), afresh);
        // Both ways of writing must agree on success. When they succeed, the kept-text bytes must
        // equal a fresh write.
        EXPECT_EQ(hx::cf::writePropertyList(dict.get(), withKept, kept), plain);
        EXPECT_EQ(plain, r.writable);
        if (plain) {
            EXPECT_EQ(withKept, afresh);
            EXPECT_TRUE(CFEqual(parse(withKept), dict.get()));
        }
        // The NUL key is removed after the refused round, so the next round writes whole again
        // with the same kept.
        if (!r.writable) CFDictionaryRemoveValue(dict, nulKey);
    }
    // An empty dictionary and a value that is no dictionary's entry.
    Ref<CFMutableDictionaryRef> empty(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    std::string afresh, withKept;
    ASSERT_TRUE(hx::cf::writePropertyList(empty.get(), afresh));
    ASSERT_TRUE(hx::cf::writePropertyList(empty.get(), withKept, kept));
    // kept still holds texts from the rounds above, and none of them may appear in an empty
    // dictionary's output.
    EXPECT_EQ(withKept, afresh);
}
