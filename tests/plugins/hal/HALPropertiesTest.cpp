// The standard device properties and the stream and object routes of the
// HAL plug-in, through the HAL host, on the simulated HX-5100 on the virtual
// clock: sizes and writability, gets behind guard bytes at every size, sets,
// the edge cases of the selectors, and the object-route table.
#include "tests/plugins/hal/HALPlugInFixture.h"

#include "device/ZrOSXDevice.h"
#include "driver/engine/ZrDevice.h"
#include "platform/base/HXClock.h"
#include "platform/cf/CFURL.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/sys/HXProcess.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace hx::haltest;
using hx::coreaudio::fourCC;
using hx::devroad::RampProc;

namespace {

// Short names for the statuses the tests compare against; kWho and kSiz are the answers the
// comments below write as 'who?' and '!siz'.
constexpr OSStatus kWho = kAudioHardwareUnknownPropertyError;
constexpr OSStatus kSiz = kAudioHardwareBadPropertySizeError;
constexpr OSStatus kWhat = kAudioHardwareUnspecifiedError;
constexpr OSStatus kObj = kAudioHardwareBadObjectError;
// Fill byte for every guard area and for the caller's region before a call; any byte that no
// longer equals it was written by the plug-in.
constexpr uint8_t kGuard = 0xA5;
// Guard length on each side of a caller's buffer, so a write that overruns the given size by up to
// 16 bytes lands in a guard and is caught.
constexpr std::size_t kGuardBytes = 16;

// Splits a selector into its four characters, highest byte first, for SCOPED_TRACE texts and
// failure messages.
std::string code(UInt32 c) {
    return {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
}

// A null reference gives "(null)" so a comparison fails with a readable message instead of
// crashing; the buffer is zero-filled, so a conversion that writes nothing yields an empty string.
std::string cfText(CFStringRef s) {
    if (!s) return "(null)";
    char buf[512] = {};
    CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
    return buf;
}

// The three results of a GetPropertyInfo call kept together so a table row can be checked in one
// place.
struct Info {
    OSStatus status;
    UInt32 size;
    Boolean writable;
};

Info info(AudioDeviceID dev, UInt32 element, bool isInput, UInt32 selector) {
    // Starts from status 1, size 0xDEAD and writable 7, values the plug-in must overwrite, so a
    // check that the size is 0 or writable is false proves the plug-in wrote them rather than
    // leaving them.
    Info i{1, 0xDEAD, 7};
    i.status = AudioDeviceGetPropertyInfo(dev, element, isInput, selector, &i.size, &i.writable);
    return i;
}

// A caller's buffer with guard bytes on both sides.
struct Guarded {
    // Allocates the requested bytes plus a guard on each side, all set to kGuard, so the caller's
    // own region also starts as guard bytes and untouched() can prove a call wrote nothing at all.
    explicit Guarded(std::size_t bytes) : mem(bytes + 2 * kGuardBytes, kGuard), size(bytes) {}
    // Start of the caller's region, past the leading guard; this is the pointer handed to the
    // plug-in.
    uint8_t* data() { return mem.data() + kGuardBytes; }
    // Checks only the bytes outside the first `given` bytes of the caller's region, which a call
    // is allowed to write. With Guarded(4), mem holds 36 bytes and indices 0 to 15 and 20 to 35
    // are checked.
    bool guardsIntact(std::size_t given) const {
        for (std::size_t i = 0; i < mem.size(); ++i)
            if ((i < kGuardBytes || i >= kGuardBytes + given) && mem[i] != kGuard) return false;
        return true;
    }
    // Stricter than guardsIntact: every byte, the caller's region included, must still be kGuard.
    bool untouched() const {
        for (uint8_t b : mem)
            if (b != kGuard) return false;
        return true;
    }
    // Reads sizeof(T) bytes from the start of the caller's region through memcpy, so the value
    // need not be aligned in the vector.
    template <class T> T as() const {
        T v;
        std::memcpy(&v, mem.data() + kGuardBytes, sizeof v);
        return v;
    }
    std::vector<uint8_t> mem;
    std::size_t size;
};

// Offers exactly sizeof(value) bytes, so each get sees the size of the variable it fills; element
// defaults to 0, the element the table rows use first.
template <class T>
OSStatus getValue(AudioDeviceID dev, bool isInput, UInt32 selector, T& value, UInt32 element = 0) {
    UInt32 size = sizeof value;
    return AudioDeviceGetProperty(dev, element, isInput, selector, &size, &value);
}

// Sends the value's own size and no time stamp; the value is copied into the parameter, so a set
// that writes back into its data does not reach the caller's variable.
template <class T>
OSStatus setValue(AudioDeviceID dev, bool isInput, UInt32 selector, T value, UInt32 element = 0) {
    return AudioDeviceSetProperty(dev, nullptr, element, isInput, selector, sizeof value, &value);
}

// How a get answers by the size it is given.
enum class Kind {
    Value,        // needed bytes; shorter or null: '!siz'
    CFObject,     // a new object of 8 bytes; shorter or null: '!siz'
    Zero,         // status 0 always; written only when it fits
    ExactFour,    // status 0 always; written only for exactly 4 bytes
    Unreadable,   // 'who?' always
    Manufacturer, // short or null: 'who?'
    Name,         // null: 'who?'; short: cut, status 0
    // For example, with 48 bytes needed, a 47-byte buffer gets one 16-byte range fewer: size comes
    // back as 32.
    Rates,        // null: 'who?'; else the ranges that fit, size := their bytes
    Control,      // as Value when the control exists; else 'who?'
};

// One row of the standard table; kind decides which of the size and content checks below apply.
struct Row {
    const char* selector;
    UInt32 size; // GetPropertyInfo's size (0: taken from the device)
    // What GetPropertyInfo must answer as writable; only checked for rows whose info succeeds with
    // a fixed size.
    bool writable;
    Kind kind;
};

// The standard selectors on the HX-5100 (both directions).
const Row kStandard[] = {
    {"akin", 4, false, Kind::Zero},        {"asrt", 8, false, Kind::Value},
    {"bsiz", 4, false, Kind::Value},       {"bsz#", 16, false, Kind::Value},
    {"capp", 8, false, Kind::CFObject},    {"clkd", 4, false, Kind::Value},
    {"csrc", 4, true, Kind::Value},        {"db2v", 4, false, Kind::Value},
    {"dch2", 8, false, Kind::Zero},        {"dflt", 4, false, Kind::Value},
    {"sflt", 4, false, Kind::Value},       {"fsiz", 4, true, Kind::Value},
    {"fsz#", 16, false, Kind::Value},      {"goin", 4, false, Kind::Value},
    {"gone", 4, false, Kind::Value},       {"hidn", 4, false, Kind::Value},
    {"over", 4, false, Kind::Value},       {"plug", 4, false, Kind::Value},
    {"saft", 4, false, Kind::Value},       {"icon", 8, false, Kind::CFObject},
    {"isub", 0, false, Kind::Unreadable},  {"smut", 0, false, Kind::Unreadable},
    {"svld", 0, false, Kind::Unreadable},  {"svlm", 0, false, Kind::Unreadable},
    {"vfsz", 0, false, Kind::Unreadable},  {"jack", 4, false, Kind::Value},
    {"lchn", 8, false, Kind::CFObject},    {"lisa", 12, false, Kind::Unreadable},
    {"lisr", 12, false, Kind::Unreadable}, {"livn", 4, false, Kind::Value},
    {"lmak", 8, false, Kind::CFObject},    {"lnam", 8, false, Kind::CFObject},
    {"ltnc", 4, false, Kind::Value},       {"makr", 0, false, Kind::Manufacturer},
    {"mix?", 4, false, Kind::Value},       {"muid", 8, false, Kind::CFObject},
    {"uid ", 8, false, Kind::CFObject},    {"mute", 4, true, Kind::Control},
    {"name", 0, false, Kind::Name},        {"nsr#", 0, false, Kind::Rates},
    {"nsrt", 8, true, Kind::Value},        {"oink", 4, true, Kind::Value},
    {"ownd", 4, false, Kind::Unreadable},  {"schn", 4, false, Kind::Value},
    {"sdir", 4, false, Kind::Value},       {"slay", 24, false, Kind::Value},
    {"stm#", 4, false, Kind::ExactFour},   {"suse", 16, true, Kind::Value},
    {"term", 4, false, Kind::Value},       {"thru", 4, true, Kind::Control},
    {"tran", 4, false, Kind::Value},       {"vold", 4, true, Kind::Control},
    {"volm", 4, true, Kind::Control},
};

// An IOProc that leaves its buffers as they are.
OSStatus quietProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
}

// Never registered with the device; its address only serves as an IOProc ID the device does not
// know.
OSStatus unusedProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
    return 1;
}

// Each test starts with the plug-in loaded and the one device and its two stream IDs known; a
// fatal failure here means the test body does not run.
class HALProperties : public HALPlugIn {
protected:
    void SetUp() override {
        HALPlugIn::SetUp();
        ASSERT_EQ(load(), 0);
        dev = onlyDevice();
        ASSERT_NE(dev, 0u);
        // 'stm#' answers only for exactly 4 bytes, which is the size of an AudioStreamID, so
        // getValue fits it.
        ASSERT_EQ(getValue(dev, true, fourCC("stm#"), inStream), 0);
        ASSERT_EQ(getValue(dev, false, fourCC("stm#"), outStream), 0);
    }
    AudioDeviceID dev = 0;
    AudioStreamID inStream = 0;
    AudioStreamID outStream = 0;
};

// ---- The table: sizes, writability and gets at every size

TEST_F(HALProperties, EveryStandardSelectorAnswersItsSizeAndGetsStayInsideTheGivenSize) {
    // A row added or dropped changes the count and fails here before any row is walked.
    EXPECT_EQ(std::size(kStandard), 53u);
    for (const Row& r : kStandard) {
        // Views the row's text as a five-character array, four letters and the terminator, the
        // same form as the literals passed to fourCC elsewhere.
        const UInt32 sel = fourCC(*reinterpret_cast<const char(*)[5]>(r.selector));
        for (bool isInput : {false, true}) {
            // Element 1 as well as 0: a Control row may be present on one and absent on the other,
            // and every other kind must answer the same on both.
            for (UInt32 element : {0u, 1u}) {
                SCOPED_TRACE(code(sel) + (isInput ? " input" : " output") + " element " +
                             std::to_string(element));
                const Info i = info(dev, element, isInput, sel);
                bool present = true;
                // Starts from the table size; text and rate rows replace it with the device's
                // answer, unreadable rows with 4.
                UInt32 needed = r.size;
                // Whether a control exists is learned from its info call; an absent one must
                // answer kWho with size 0 and not writable, which the preset values in info() make
                // visible.
                if (r.kind == Kind::Control) {
                    present = i.status == 0;
                    if (!present) {
                        EXPECT_EQ(i.status, kWho);
                        EXPECT_EQ(i.size, 0u);
                        EXPECT_FALSE(i.writable);
                    }
                } else if (r.kind == Kind::Manufacturer || r.kind == Kind::Name ||
                           r.kind == Kind::Rates) {
                    EXPECT_EQ(i.status, 0);
                    EXPECT_GT(i.size, 1u);
                    needed = i.size;
                } else {
                    // Only rows of size 0 refuse their info; unreadable rows with a size, such as
                    // 'lisa' at 12, still answer 0 here and refuse only the get.
                    EXPECT_EQ(i.status, r.size == 0 ? kWho : 0);
                    EXPECT_EQ(i.size, r.size);
                    EXPECT_EQ(bool(i.writable), r.writable);
                }
                if (present && r.kind == Kind::Control) {
                    EXPECT_EQ(i.size, r.size);
                    EXPECT_EQ(bool(i.writable), r.writable);
                }
                // An unreadable row is refused at any size, so 4 just gives the calls below a
                // non-empty buffer; this also keeps needed above 0 for every row, so needed - 1
                // never wraps.
                if (r.kind == Kind::Unreadable) needed = 4;

                // Null size pointer and null data.
                {
                    Guarded g(needed);
                    UInt32 size = needed;
                    const OSStatus a =
                        AudioDeviceGetProperty(dev, element, isInput, sel, nullptr, g.data());
                    const OSStatus b =
                        AudioDeviceGetProperty(dev, element, isInput, sel, &size, nullptr);
                    // Neither a call without a size pointer nor one without data may write the
                    // buffer.
                    EXPECT_TRUE(g.untouched());
                    // The expected status for null pointers: kSiz by default, 0 for the kinds that
                    // answer 0 always, kWho for text, rate and unreadable rows.
                    OSStatus want = kSiz;
                    if (r.kind == Kind::Zero || r.kind == Kind::ExactFour) want = 0;
                    if (r.kind == Kind::Unreadable || r.kind == Kind::Manufacturer ||
                        r.kind == Kind::Name || r.kind == Kind::Rates)
                        want = kWho;
                    // An absent control still answers kSiz here, while at full size it answers
                    // kWho, so the size is checked before the control is looked up.
                    if (r.kind == Kind::Control && !present) want = kSiz;
                    EXPECT_EQ(a, want) << "null size";
                    EXPECT_EQ(b, want) << "null data";
                }
                // Sizes 0, needed - 1, needed, needed + 16.
                for (UInt32 given : {0u, needed - 1, needed, needed + 16}) {
                    SCOPED_TRACE("size " + std::to_string(given));
                    Guarded g(given);
                    UInt32 size = given;
                    const OSStatus s =
                        AudioDeviceGetProperty(dev, element, isInput, sel, &size, g.data());
                    // The guards are checked against the size given, so a write inside the given
                    // bytes is allowed and one past them fails.
                    EXPECT_TRUE(g.guardsIntact(given)) << "wrote outside the given size";
                    const bool enough = given >= needed;
                    switch (r.kind) {
                    case Kind::Value:
                        // 'suse' names no IOProc of the device here.
                        EXPECT_EQ(s, !enough ? kSiz : sel == fourCC("suse") ? kNoDevice : 0);
                        if (!enough) {
                            EXPECT_TRUE(g.untouched());
                        }
                        break;
                    case Kind::CFObject:
                        EXPECT_EQ(s, enough ? 0 : kSiz);
                        if (enough) {
                            // A CF answer is a reference the caller owns and must release; 'lchn'
                            // alone may come back null.
                            CFTypeRef object = g.as<CFTypeRef>();
                            if (sel != fourCC("lchn")) {
                                EXPECT_NE(object, nullptr);
                            }
                            if (object) CFRelease(object);
                        } else {
                            EXPECT_TRUE(g.untouched());
                        }
                        break;
                    case Kind::Zero:
                        EXPECT_EQ(s, 0);
                        if (!enough) {
                            EXPECT_TRUE(g.untouched());
                        }
                        break;
                    // Status 0 even when nothing is written: only a buffer of exactly 4 bytes
                    // receives the stream ID, so 20 bytes get nothing.
                    case Kind::ExactFour:
                        EXPECT_EQ(s, 0);
                        if (given != 4) {
                            EXPECT_TRUE(g.untouched());
                        }
                        if (given == 4) {
                            EXPECT_EQ(g.as<UInt32>(), isInput ? inStream : outStream);
                        }
                        break;
                    case Kind::Unreadable:
                        EXPECT_EQ(s, kWho);
                        EXPECT_TRUE(g.untouched());
                        break;
                    // A text shorter than needed is refused without any byte written; at full size
                    // the last needed byte is the terminator.
                    case Kind::Manufacturer:
                        EXPECT_EQ(s, enough ? 0 : kWho);
                        if (enough) {
                            EXPECT_EQ(g.data()[needed - 1], 0) << "terminated";
                        } else {
                            EXPECT_TRUE(g.untouched());
                        }
                        break;
                    // A short name is cut to the given bytes and its last byte is a character, not
                    // a terminator; size 0 writes nothing, which guardsIntact checks.
                    case Kind::Name:
                        EXPECT_EQ(s, 0);
                        if (given > 0 && given < needed) {
                            EXPECT_NE(g.data()[given - 1], 0) << "cut, no terminator";
                        }
                        if (enough) {
                            EXPECT_EQ(g.data()[needed - 1], 0);
                        }
                        break;
                    // The size comes back rounded down to whole 16-byte ranges: with 48 needed, 47
                    // gives 32, 48 and 64 give 48, 0 gives 0.
                    case Kind::Rates:
                        EXPECT_EQ(s, 0);
                        EXPECT_EQ(size, std::min(given, needed) / 16 * 16);
                        break;
                    // An absent control answers kSiz for a short buffer and its missing-control
                    // status only at full size, and writes nothing either way.
                    case Kind::Control:
                        if (!present) {
                            // 'thru' answers the status of the monitor read.
                            const OSStatus none = sel == fourCC("thru") ? kError : kWho;
                            EXPECT_EQ(s, enough && given >= 4 ? none : kSiz);
                            EXPECT_TRUE(g.untouched());
                        } else {
                            EXPECT_EQ(s, enough ? 0 : kSiz);
                        }
                        break;
                    }
                }
            }
        }
    }
}

// Four-letter codes the plug-in does not know, the all-space code included, must be refused for
// info, get and set alike.
TEST_F(HALProperties, UnknownSelectorsAnswerWhoWithSizeZero) {
    for (const char* c : {"zzzz", "Qzzz", "what", "    "}) {
        const UInt32 sel = fourCC(*reinterpret_cast<const char(*)[5]>(c));
        SCOPED_TRACE(c);
        const Info i = info(dev, 0, false, sel);
        EXPECT_EQ(i.status, kWho);
        EXPECT_EQ(i.size, 0u);
        EXPECT_FALSE(i.writable);
        Guarded g(8);
        UInt32 size = 8;
        EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, sel, &size, g.data()), kWho);
        EXPECT_TRUE(g.untouched());
        // A set of an unknown selector is refused the same way as the get.
        UInt32 v = 1;
        EXPECT_EQ(setValue(dev, false, sel, v), kWho);
    }
    // An unknown device.
    UInt32 size = 4, v = 0;
    Boolean w = 0;
    // An ID 1000 past the device is taken to name no device; info, get and set all answer
    // kNoDevice.
    EXPECT_EQ(AudioDeviceGetPropertyInfo(dev + 1000, 0, false, fourCC("fsiz"), &size, &w),
              kNoDevice);
    EXPECT_EQ(AudioDeviceGetProperty(dev + 1000, 0, false, fourCC("fsiz"), &size, &v), kNoDevice);
    EXPECT_EQ(setValue(dev + 1000, false, fourCC("fsiz"), UInt32(256)), kNoDevice);
}

// ---- Values

TEST_F(HALProperties, ReadOnlySelectorsAnswerTheDevicesValues) {
    struct Expect {
        const char* selector;
        bool isInput;
        UInt32 value;
    };
    // Expected 4-byte answers per direction; 'akin' answers the device's own ID and 'stm#' the
    // stream IDs the fixture read.
    const Expect words[] = {
        {"clkd", false, 0},
        {"hidn", true, 0},
        {"over", false, 0},
        {"plug", false, 0},
        {"saft", true, 0},
        {"jack", true, 1},
        {"mix?", false, 1},
        {"schn", false, 1},
        {"sdir", true, 1},
        {"sdir", false, 0},
        {"term", true, fourCC("spdf")},
        {"term", false, fourCC("spdf")},
        {"tran", false, fourCC("othr")}, // the HX-5100 is not listed for 'usb '
        {"dflt", false, 0},
        {"sflt", true, 0}, // release 19
        {"livn", false, 1},
        {"goin", false, 0},
        {"gone", false, 0},
        {"akin", false, dev},
        {"stm#", true, inStream},
        {"stm#", false, outStream},
    };
    for (const Expect& e : words) {
        // Preset so a get that answers 0 but writes nothing fails the value check.
        UInt32 v = 0xDEAD;
        EXPECT_EQ(
            getValue(dev, e.isInput, fourCC(*reinterpret_cast<const char(*)[5]>(e.selector)), v), 0)
            << e.selector;
        EXPECT_EQ(v, e.value) << e.selector << (e.isInput ? " input" : " output");
    }
    EXPECT_NE(inStream, outStream);
    EXPECT_NE(inStream, 0u);

    // With nothing changed, the actual rate must equal the nominal one.
    Float64 rate = 0, actual = 0;
    EXPECT_EQ(getValue(dev, false, fourCC("nsrt"), rate), 0);
    EXPECT_EQ(getValue(dev, false, fourCC("asrt"), actual), 0);
    EXPECT_GT(rate, 0.0);
    EXPECT_EQ(actual, rate);

    // The input buffer size in bytes must be a whole number of frames: with 512 frames, 4096 bytes
    // passes and 4100 fails.
    UInt32 frames = 0, bytesIn = 0, latIn = 0, latOut = 0;
    EXPECT_EQ(getValue(dev, false, fourCC("fsiz"), frames), 0);
    EXPECT_EQ(getValue(dev, true, fourCC("bsiz"), bytesIn), 0);
    EXPECT_GE(frames, 64u);
    EXPECT_EQ(bytesIn % frames, 0u);
    EXPECT_GT(bytesIn, 0u);
    EXPECT_EQ(getValue(dev, true, fourCC("ltnc"), latIn), 0);
    EXPECT_EQ(getValue(dev, false, fourCC("ltnc"), latOut), 0);
    // Either direction may report no latency, but not both.
    EXPECT_GT(latIn + latOut, 0u);

    // The frame-size range must contain the current frame size.
    AudioValueRange range{};
    EXPECT_EQ(getValue(dev, false, fourCC("fsz#"), range), 0);
    EXPECT_LE(range.mMinimum, double(frames));
    EXPECT_GE(range.mMaximum, double(frames));

    // Preset to 7 so both words are seen to be written; the device's stereo pair is channels 1 and
    // 2.
    UInt32 pair[2] = {7, 7};
    EXPECT_EQ(getValue(dev, false, fourCC("dch2"), pair), 0);
    EXPECT_EQ(pair[0], 1u);
    EXPECT_EQ(pair[1], 2u);

    // The test expects the conversion in place: 2.5 goes in and 3.5 comes out.
    Float32 db = 2.5f;
    EXPECT_EQ(getValue(dev, false, fourCC("db2v"), db), 0);
    EXPECT_EQ(db, 3.5f) << "the value plus one in place";

    // 24 bytes is the table's size for 'slay', room for the buffer count and one buffer.
    AudioBufferList layout{};
    UInt32 size = 24;
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, fourCC("slay"), &size, &layout), 0);
    EXPECT_EQ(layout.mNumberBuffers, 1u);
    EXPECT_GT(layout.mBuffers[0].mNumberChannels, 0u);

    // Texts: the C strings and the CF strings agree.
    char maker[256] = {}, name[256] = {};
    // The sizes come from the info calls, which include the terminator; the ASSERT_LT checks keep
    // them inside the 256-byte buffers.
    UInt32 makerSize = info(dev, 0, false, fourCC("makr")).size;
    UInt32 nameSize = info(dev, 0, false, fourCC("name")).size;
    ASSERT_LT(makerSize, sizeof maker);
    ASSERT_LT(nameSize, sizeof name);
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, fourCC("makr"), &makerSize, maker), 0);
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, fourCC("name"), &nameSize, name), 0);
    struct Text {
        const char* selector;
        std::string want;
    };
    // The CF texts must match the C strings read above; 'capp' answers the control application's
    // fixed identifier.
    const Text texts[] = {
        {"lmak", maker},
        {"lnam", name},
        {"capp", "com.korvex.hx5100.control"},
    };
    for (const Text& t : texts) {
        CFStringRef s = nullptr;
        EXPECT_EQ(getValue(dev, false, fourCC(*reinterpret_cast<const char(*)[5]>(t.selector)), s),
                  0);
        EXPECT_EQ(cfText(s), t.want) << t.selector;
        if (s) CFRelease(s);
    }
    EXPECT_FALSE(std::string(name).empty());
    // The device UID and the model UID are expected to be the same text, and it must not be empty.
    CFStringRef uid = nullptr, muid = nullptr;
    EXPECT_EQ(getValue(dev, false, fourCC("uid "), uid), 0);
    EXPECT_EQ(getValue(dev, false, fourCC("muid"), muid), 0);
    EXPECT_FALSE(cfText(uid).empty());
    EXPECT_EQ(cfText(uid), cfText(muid));
    CFRelease(uid);
    CFRelease(muid);

    // The icon is a file URL whose path is fixed for the release the test runs at.
    CFURLRef icon = nullptr;
    EXPECT_EQ(getValue(dev, false, fourCC("icon"), icon), 0);
    ASSERT_NE(icon, nullptr);
    CFStringRef path = CFURLCopyFileSystemPath(icon, kCFURLPOSIXPathStyle);
    EXPECT_EQ(cfText(path),
              "/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.tiff");
    CFRelease(path);
    CFRelease(icon);

    // The sample rates: 48000 among them, each a single-rate range.
    const UInt32 ratesSize = info(dev, 0, false, fourCC("nsr#")).size;
    std::vector<AudioValueRange> rates(ratesSize / 16);
    UInt32 got = ratesSize;
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, fourCC("nsr#"), &got, rates.data()), 0);
    EXPECT_EQ(got, ratesSize);
    bool hasCurrent = false;
    // Each listed rate is a single value, not a span, and the current nominal rate must be one of
    // them.
    for (const AudioValueRange& r : rates) {
        EXPECT_EQ(r.mMinimum, r.mMaximum);
        hasCurrent = hasCurrent || r.mMinimum == rate;
    }
    EXPECT_TRUE(hasCurrent) << "the current rate is listed";
}

TEST_F(HALProperties, ReleaseRowsFollowTheEmulatedRelease) {
    // Per emulated release: the value 'dflt' and 'sflt' must answer and the icon file name.
    struct Case {
        const char* release;
        UInt32 dflt;
        const char* icon;
    };
    const Case cases[] = {
        {"11.4.0", 1, "USB.png"},
        {"12.0.0", 1, "USB.tiff"},
        {"13.4.0", 0, "USB.tiff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        // The release is switched before each round, so the same device answers by whichever
        // release is set.
        hx::sys::setEmulatedRelease(std::string(c.release));
        // Preset to 9, neither of the expected answers, so an unwritten value fails.
        UInt32 d = 9, s = 9, t = 0;
        EXPECT_EQ(getValue(dev, false, fourCC("dflt"), d), 0);
        EXPECT_EQ(getValue(dev, true, fourCC("sflt"), s), 0);
        EXPECT_EQ(d, c.dflt);
        EXPECT_EQ(s, c.dflt);
        CFURLRef icon = nullptr;
        ASSERT_EQ(getValue(dev, false, fourCC("icon"), icon), 0);
        CFStringRef path = CFURLCopyFileSystemPath(icon, kCFURLPOSIXPathStyle);
        EXPECT_EQ(cfText(path), std::string("/Applications/Utilities/Audio MIDI "
                                            "Setup.app/Contents/Resources/") +
                                    c.icon);
        CFRelease(path);
        CFRelease(icon);
        EXPECT_EQ(getValue(dev, false, fourCC("tran"), t), 0);
        EXPECT_EQ(t, fourCC("othr")) << "not listed for 'usb ' at any release";
    }
}

// ---- Sets

TEST_F(HALProperties, FrameSizeSetsInsideTheRangeAndRefusesOutsideKeepingTheSize) {
    UInt32 before = 0;
    ASSERT_EQ(getValue(dev, false, fourCC("fsiz"), before), 0);
    AudioValueRange range{};
    ASSERT_EQ(getValue(dev, false, fourCC("fsz#"), range), 0);
    // Picks 256 or 512, whichever differs from the current size, so the set is seen to change
    // something.
    const UInt32 next = before == 512 ? 256 : 512;
    ASSERT_GE(double(next), range.mMinimum);
    EXPECT_EQ(setValue(dev, false, fourCC("fsiz"), next), 0);
    UInt32 now = 0;
    EXPECT_EQ(getValue(dev, false, fourCC("fsiz"), now), 0);
    EXPECT_EQ(now, next);
    // One past the maximum, 1 and 0 must all be refused with kBadArgument and leave the size set
    // above.
    for (UInt32 bad : {UInt32(range.mMaximum) + 1, UInt32(1), UInt32(0)}) {
        EXPECT_EQ(setValue(dev, false, fourCC("fsiz"), bad), kBadArgument) << bad;
        EXPECT_EQ(getValue(dev, false, fourCC("fsiz"), now), 0);
        EXPECT_EQ(now, next) << "kept after " << bad;
    }
}

TEST_F(HALProperties, SetsCheckSizeAndDataBeforeReadingAnything) {
    // The writable selectors; none of the malformed sets below may reach the kernel, which the
    // connect-call count proves.
    const char* settable[] = {"csrc", "fsiz", "nsrt", "suse", "mute", "thru", "volm", "oink"};
    const uint64_t calls = hx::iokit::connectCallCount();
    for (const char* c : settable) {
        const UInt32 sel = fourCC(*reinterpret_cast<const char(*)[5]>(c));
        const uint8_t bytes[32] = {};
        // The needed size per selector: 8 for the Float64 rate, 16 for a stream-usage record, 4
        // for the rest.
        const UInt32 needed = sel == fourCC("nsrt") ? 8 : sel == fourCC("suse") ? 16 : 4;
        // Null data, one byte short and size 0 must each be refused with kSiz.
        EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel, needed, nullptr), kSiz) << c;
        EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel, needed - 1, bytes), kSiz)
            << c;
        EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel, 0, bytes), kSiz) << c;
    }
    EXPECT_EQ(hx::iokit::connectCallCount(), calls) << "nothing sent";
    // 'lisa' and 'lisr' are accepted and change nothing; the read-only ones
    // are refused.
    const uint8_t twelve[12] = {1, 2, 3};
    // Accepted with status 0 although the gets below still refuse them.
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, fourCC("lisa"), 12, twelve), 0);
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, true, fourCC("lisr"), 12, twelve), 0);
    UInt32 size = 12;
    uint8_t back[12] = {};
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, fourCC("lisa"), &size, back), kWho);
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, true, fourCC("lisr"), &size, back), kWho);
    // Read-only selectors, 'vold' among them, are refused with kWho on set.
    for (const char* c : {"name", "ltnc", "ownd", "tran", "goin", "asrt", "vold"}) {
        const UInt32 v = 0;
        EXPECT_EQ(setValue(dev, false, fourCC(*reinterpret_cast<const char(*)[5]>(c)), v), kWho)
            << c;
    }
}

// The writable selectors at the needed size and 16 bytes more: the bytes
// past the value are not read ('oink' alone wants exactly 4), and a set
// writes nothing into the caller's buffer but the hog-mode owner.
TEST_F(HALProperties, SetsWithRoomToSpareTakeTheValueAndHogModeWantsExactlyFour) {
    AudioDeviceIOProcID id = nullptr;
    // An IOProc is needed so the 'suse' record below names one the device knows.
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, quietProc, nullptr, &id), 0);
    UInt32 source = 0, frames = 0;
    ASSERT_EQ(getValue(dev, false, fourCC("csrc"), source), 0);
    ASSERT_EQ(getValue(dev, false, fourCC("fsiz"), frames), 0);
    const UInt32 newFrames = frames == 512 ? 256 : 512;
    // Usage record for the IOProc above: one stream, switched off.
    const AudioHardwareIOProcStreamUsage usageOff{reinterpret_cast<void*>(id), 1, {0}};
    // The HX-5100 has no mute, monitor or volume control on element 0:
    // 'mute' and 'thru' answer 'who?', 'volm' 0 whatever the device gives.
    struct Row {
        const char* selector;
        bool isInput;
        std::vector<uint8_t> value; // the needed bytes
        OSStatus want;              // at needed + 16
        bool readsBack;
    };
    // Copies any value's bytes so the rows can hold values of different types.
    const auto bytesOf = [](const auto& v) {
        std::vector<uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    const Row rows[] = {
        {"csrc", false, bytesOf(source), 0, true},
        {"fsiz", false, bytesOf(newFrames), 0, true},
        {"nsrt", false, bytesOf(Float64(44100)), 0, true},
        {"suse", false, bytesOf(usageOff), 0, true},
        {"mute", false, bytesOf(UInt32(1)), kWho, false},
        {"thru", true, bytesOf(UInt32(1)), kWho, false},
        {"volm", false, bytesOf(Float32(1.0f)), 0, false},
        {"oink", false, bytesOf(int32_t(12345)), kSiz, false},
    };
    for (const Row& r : rows) {
        const UInt32 sel = fourCC(*reinterpret_cast<const char(*)[5]>(r.selector));
        SCOPED_TRACE(r.selector);
        const UInt32 needed = UInt32(r.value.size());
        Guarded g(needed + 16);
        std::memcpy(g.data(), r.value.data(), needed);
        // Snapshot of the whole buffer, guards included, to prove the set writes nothing back.
        const std::vector<uint8_t> given = g.mem;
        EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, r.isInput, sel, needed + 16, g.data()),
                  r.want);
        EXPECT_EQ(g.mem, given) << "the caller's bytes are left as they were";
        if (!r.readsBack) continue;
        // What was set reads back at the needed size ('suse' names the IOProc).
        std::vector<uint8_t> back(needed, 0xEE);
        // A 'suse' get reads the IOProc ID from the buffer, so the record goes in before the call.
        if (sel == fourCC("suse")) std::memcpy(back.data(), &usageOff, sizeof usageOff);
        UInt32 size = needed;
        EXPECT_EQ(AudioDeviceGetProperty(dev, 0, r.isInput, sel, &size, back.data()), 0);
        EXPECT_EQ(back, r.value) << "reads back";
    }
    int32_t owner = 0;
    EXPECT_EQ(getValue(dev, false, fourCC("oink"), owner), 0);
    // The 20-byte 'oink' set was refused, so hog mode was never taken.
    EXPECT_EQ(owner, -1) << "not taken by a 20-byte set";
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

TEST_F(HALProperties, NominalRateTruncatesAndRefusesRatesNoDeviceRunsAt) {
    // 44100.9 is accepted and stored as 44100: the fraction is dropped, not rounded.
    EXPECT_EQ(setValue(dev, false, fourCC("nsrt"), Float64(44100.9)), 0);
    Float64 rate = 0;
    EXPECT_EQ(getValue(dev, false, fourCC("nsrt"), rate), 0);
    EXPECT_EQ(rate, 44100.0);
    // NaN, infinity, 500000, zero and a negative rate are each refused before any request reaches
    // the kernel, and the rate stays 44100.
    const Float64 refused[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), 500000.0, 0.0, -48000.0};
    for (Float64 r : refused) {
        const uint64_t calls = hx::iokit::connectCallCount();
        EXPECT_EQ(setValue(dev, false, fourCC("nsrt"), r), kBadArgument) << r;
        EXPECT_EQ(hx::iokit::connectCallCount(), calls) << "no request for " << r;
    }
    EXPECT_EQ(getValue(dev, false, fourCC("nsrt"), rate), 0);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(setValue(dev, false, fourCC("nsrt"), Float64(48000)), 0);
    // A rate set on the output side reads back as the actual rate of the input side.
    EXPECT_EQ(getValue(dev, true, fourCC("asrt"), rate), 0);
    EXPECT_EQ(rate, 48000.0);
}

// A clock source other than the current one reaches the kernel's settings,
// reads back through the kernel, and the host hears one 'csrc' notice; the
// same source again changes nothing and still notifies.
TEST_F(HALProperties, ClockSourceSetReadsBack) {
    // Counter of 'csrc' notices the host has heard for this device.
    const auto heard = countNotices(dev, fourCC("csrc"));
    UInt32 source = 7;
    ASSERT_EQ(getValue(dev, false, fourCC("csrc"), source), 0);
    // The source is 0 or 1, so 1 - source is always the other one.
    ASSERT_LT(source, 2u);
    ZrDevice* kernel = mRoad->harness()->device();
    EXPECT_EQ(kernel->getClockSource(), source);
    // The same target twice: the first set changes the source, the second sets what is already
    // current; each must still bring exactly one notice.
    for (const UInt32 wanted : {1 - source, 1 - source}) {
        SCOPED_TRACE(wanted);
        // Settling first lets notices from earlier steps arrive before the count is taken.
        mHost->settle();
        const int heardBefore = heard->load();
        EXPECT_EQ(setValue(dev, false, fourCC("csrc"), wanted), 0);
        mHost->settle();
        EXPECT_EQ(kernel->getClockSource(), wanted);
        UInt32 back = 9;
        EXPECT_EQ(getValue(dev, false, fourCC("csrc"), back), 0);
        EXPECT_EQ(back, wanted);
        EXPECT_EQ(heard->load() - heardBefore, 1);
    }
}

TEST_F(HALProperties, HogModeIsTakenReleasedAndAnotherProcesssHoldIsKept) {
    // The hog owner is a process ID; -1 means nobody holds it.
    const int32_t self = int32_t(hx::sys::ownPid());
    int32_t owner = 0;
    EXPECT_EQ(getValue(dev, false, fourCC("oink"), owner), 0);
    EXPECT_EQ(owner, -1);
    // The value the caller gives is not looked at; the new owner is written
    // back into the caller's own variable.
    const auto setHog = [&](int32_t& value) {
        return AudioDeviceSetProperty(dev, nullptr, 0, false, fourCC("oink"), sizeof value, &value);
    };
    int32_t value = 12345;
    EXPECT_EQ(setHog(value), 0);
    EXPECT_EQ(value, self) << "the caller's variable holds the new owner";
    EXPECT_EQ(getValue(dev, false, fourCC("oink"), owner), 0);
    EXPECT_EQ(owner, self) << "taken";
    value = 12345;
    EXPECT_EQ(setHog(value), 0);
    EXPECT_EQ(value, -1) << "released: the caller's variable holds -1";
    EXPECT_EQ(getValue(dev, false, fourCC("oink"), owner), 0);
    EXPECT_EQ(owner, -1) << "released";
    // The object route hands the caller's pointer on as well.
    const AudioObjectPropertyAddress hog{fourCC("oink"), fourCC("glob"), 0};
    value = 12345;
    EXPECT_EQ(AudioObjectSetPropertyData(dev, &hog, 0, nullptr, sizeof value, &value), 0);
    EXPECT_EQ(value, self) << "taken through the object route";
    EXPECT_EQ(AudioObjectSetPropertyData(dev, &hog, 0, nullptr, sizeof value, &value), 0);
    EXPECT_EQ(value, -1) << "released through the object route";
    // Wrong sizes: refused, the caller's bytes untouched.
    int32_t pair[2] = {777, 888};
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, fourCC("oink"), 8, pair), kSiz);
    EXPECT_EQ(pair[0], 777);
    EXPECT_EQ(pair[1], 888);
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, fourCC("oink"), 4, nullptr), kSiz);

    // Another process holds it, through a second connection of its own.
    ZrOSXDevice* other = mRoad->openDevice();
    ASSERT_NE(other, nullptr);
    const int32_t otherPid = self + 1000;
    ASSERT_TRUE(other->setHogID(otherPid));
    EXPECT_EQ(getValue(dev, false, fourCC("oink"), owner), 0);
    EXPECT_EQ(owner, otherPid);
    value = 12345;
    // While another process holds it, a set answers 0 but changes nothing, and the caller's
    // variable receives that process's ID.
    EXPECT_EQ(setHog(value), 0) << "answered 0";
    EXPECT_EQ(value, otherPid) << "the caller's variable holds the other process";
    EXPECT_EQ(getValue(dev, false, fourCC("oink"), owner), 0);
    EXPECT_EQ(owner, otherPid) << "kept";
    // Hands hog mode back and closes the second connection so the fixture's teardown sees the
    // device as it was.
    ASSERT_TRUE(other->setHogID(-1));
    mRoad->closeDevice();
}

TEST_F(HALProperties, StreamUsageOfAnIOProcIDReadsBackAndAnUnknownProcIsRefused) {
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, quietProc, nullptr, &id), 0);
    for (bool isInput : {false, true}) {
        // Each direction switched off and on in turn; each set must read back.
        for (UInt32 on : {0u, 1u}) {
            AudioHardwareIOProcStreamUsage usage{reinterpret_cast<void*>(id), 1, {on}};
            EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, isInput, fourCC("suse"), sizeof usage,
                                             &usage),
                      0);
            // The get takes the IOProc ID from the record and overwrites the 7 preset in the on
            // flag.
            AudioHardwareIOProcStreamUsage back{reinterpret_cast<void*>(id), 1, {7}};
            EXPECT_EQ(getValue(dev, isInput, fourCC("suse"), back), 0);
            EXPECT_EQ(back.mStreamIsOn[0], on);
        }
    }
    // The address of a function never registered: both get and set answer kNoDevice.
    AudioHardwareIOProcStreamUsage unknown{reinterpret_cast<void*>(&unusedProc), 1, {1}};
    EXPECT_EQ(getValue(dev, false, fourCC("suse"), unknown), kNoDevice);
    EXPECT_EQ(setValue(dev, false, fourCC("suse"), unknown), kNoDevice);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

TEST_F(HALProperties, ControlsWithoutAControlAnswerWhoAndHaveNoSize) {
    // Element 1000 carries no control in either direction.
    for (bool isInput : {false, true}) {
        for (const char* c : {"mute", "thru", "vold", "volm"}) {
            const UInt32 sel = fourCC(*reinterpret_cast<const char(*)[5]>(c));
            const Info i = info(dev, 1000, isInput, sel);
            EXPECT_EQ(i.status, kWho) << c;
            EXPECT_EQ(i.size, 0u) << c;
            EXPECT_FALSE(i.writable) << c;
            UInt32 v = 0;
            EXPECT_EQ(getValue(dev, isInput, sel, v, 1000), sel == fourCC("thru") ? kError : kWho)
                << c;
        }
        // Sets on the missing controls are refused with kWho, 'thru' included.
        EXPECT_EQ(setValue(dev, isInput, fourCC("mute"), UInt32(1), 1000), kWho);
        EXPECT_EQ(setValue(dev, isInput, fourCC("thru"), UInt32(1), 1000), kWho);
    }
}

TEST_F(HALProperties, IsRunningWhileAStartIsHeldOnAnotherThread) {
    RampProc ramp;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, &RampProc::proc, &ramp, &id), 0);
    UInt32 running = 7;
    EXPECT_EQ(getValue(dev, false, fourCC("goin"), running), 0);
    EXPECT_EQ(running, 0u);
    // The next map-memory call blocks inside the start, so 'goin' can be read while the start is
    // under way.
    hx::iokit::holdNextMapMemory();
    std::atomic<OSStatus> started{1};
    // The clock reservation is made on this thread before the starter exists and handed to its
    // Participant inside it.
    std::thread starter([&, seat = hx::clock::Reservation()]() mutable {
        hx::clock::Participant p(std::move(seat));
        started = AudioDeviceStart(dev, id);
    });
    hx::iokit::waitForHeldMapMemory();
    EXPECT_EQ(getValue(dev, false, fourCC("goin"), running), 0);
    // A start in progress already counts as running.
    EXPECT_EQ(running, 1u);
    hx::iokit::releaseHeldMapMemory();
    {
        // This thread holds no clock time while it waits, so the starter can finish.
        hx::clock::Idle idle;
        starter.join();
    }
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(AudioDeviceStop(dev, id), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

// ---- Stream and object routes

TEST_F(HALProperties, StreamCallsAnswerForTheStreamsDirection) {
    UInt32 dir = 7, size = 4;
    EXPECT_EQ(AudioStreamGetProperty(inStream, 0, fourCC("sdir"), &size, &dir), 0);
    EXPECT_EQ(dir, 1u);
    EXPECT_EQ(AudioStreamGetProperty(outStream, 0, fourCC("sdir"), &size, &dir), 0);
    EXPECT_EQ(dir, 0u);
    UInt32 infoSize = 0;
    Boolean writable = false;
    // The output stream answers 'fsiz' with size 4 and writable, and a set through it changes the
    // device's frame size.
    EXPECT_EQ(AudioStreamGetPropertyInfo(outStream, 0, fourCC("fsiz"), &infoSize, &writable), 0);
    EXPECT_EQ(infoSize, 4u);
    EXPECT_TRUE(writable);
    const UInt32 frames = 512;
    EXPECT_EQ(AudioStreamSetProperty(outStream, nullptr, 0, fourCC("fsiz"), 4, &frames), 0);
    UInt32 back = 0;
    EXPECT_EQ(getValue(dev, false, fourCC("fsiz"), back), 0);
    EXPECT_EQ(back, frames);
    // An unknown ID and ID 0 both answer kNoDevice for get, set and info.
    EXPECT_EQ(AudioStreamGetProperty(dev + 1000, 0, fourCC("sdir"), &size, &dir), kNoDevice);
    EXPECT_EQ(AudioStreamGetProperty(0, 0, fourCC("sdir"), &size, &dir), kNoDevice);
    EXPECT_EQ(AudioStreamSetProperty(0, nullptr, 0, fourCC("fsiz"), 4, &frames), kNoDevice);
    EXPECT_EQ(AudioStreamGetPropertyInfo(0, 0, fourCC("fsiz"), &infoSize, &writable), kNoDevice);
}

TEST_F(HALProperties, ObjectRoutesAsTheTableSays) {
    // The three scopes, the wildcard scope and a scope code the plug-in does not accept.
    const UInt32 glob = fourCC("glob"), inpt = fourCC("inpt"), outp = fourCC("outp");
    const UInt32 wild = fourCC("****"), odd = fourCC("abcd");
    const AudioObjectID unknown = dev + 1000;
    const UInt32 qualifier = 1;

    struct Has {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        bool want;
    };
    // Present only for a known object, a known selector, an accepted scope and an element that
    // carries the property.
    const Has has[] = {
        {dev, {fourCC("mute"), inpt, 1000}, false},  {dev, {fourCC("fsiz"), odd, 0}, false},
        {dev, {fourCC("fsiz"), glob, 0}, true},      {dev, {fourCC("zzzz"), glob, 0}, false},
        {inStream, {fourCC("sdir"), wild, 0}, true}, {unknown, {fourCC("fsiz"), glob, 0}, false},
    };
    for (const Has& h : has)
        EXPECT_EQ(bool(AudioObjectHasProperty(h.object, &h.address)), h.want)
            << code(h.address.mSelector) << " on " << h.object;
    EXPECT_FALSE(AudioObjectHasProperty(dev, nullptr));

    const AudioObjectPropertyAddress fsiz{fourCC("fsiz"), glob, 0};
    const AudioObjectPropertyAddress fsizOdd{fourCC("fsiz"), odd, 0};
    // Preset to 7 so the answer is seen to be written.
    Boolean settable = 7;
    EXPECT_EQ(AudioObjectIsPropertySettable(dev, &fsiz, &settable), 0);
    EXPECT_TRUE(settable);
    // An unknown object answers kObj; an unaccepted scope or a null address answers kWhat.
    EXPECT_EQ(AudioObjectIsPropertySettable(unknown, &fsiz, &settable), kObj);
    EXPECT_EQ(AudioObjectIsPropertySettable(dev, &fsizOdd, &settable), kWhat);
    EXPECT_EQ(AudioObjectIsPropertySettable(dev, nullptr, &settable), kWhat);
    const AudioObjectPropertyAddress ownd{fourCC("zzzz"), glob, 0};
    settable = 7;
    // An unknown selector answers kWho and sets settable to false.
    EXPECT_EQ(AudioObjectIsPropertySettable(dev, &ownd, &settable), kWho);
    EXPECT_FALSE(settable);

    UInt32 size = 99;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(dev, &fsiz, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
    // Any qualifier is refused with kWhat, whether its size is 4 or 0.
    EXPECT_EQ(AudioObjectGetPropertyDataSize(dev, &fsiz, 4, &qualifier, &size), kWhat);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(dev, &fsiz, 0, &qualifier, &size), kWhat);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(unknown, &fsiz, 0, nullptr, &size), kObj);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(dev, &fsizOdd, 0, nullptr, &size), kWhat);
    size = 99;
    // Refused with kWho, and the size written as 0.
    EXPECT_EQ(AudioObjectGetPropertyDataSize(dev, &ownd, 0, nullptr, &size), kWho);
    EXPECT_EQ(size, 0u);

    UInt32 v = 0;
    size = 4;
    EXPECT_EQ(AudioObjectGetPropertyData(dev, &fsiz, 4, &qualifier, &size, &v), kWhat);
    EXPECT_EQ(AudioObjectGetPropertyData(unknown, &fsiz, 0, nullptr, &size, &v), kObj);
    EXPECT_EQ(AudioObjectGetPropertyData(dev, &fsizOdd, 0, nullptr, &size, &v), kWhat);
    EXPECT_EQ(AudioObjectGetPropertyData(dev, nullptr, 0, nullptr, &size, &v), kWhat);
    const UInt32 frames = 512;
    EXPECT_EQ(AudioObjectSetPropertyData(dev, &fsiz, 4, &qualifier, 4, &frames), kWhat);
    EXPECT_EQ(AudioObjectSetPropertyData(unknown, &fsiz, 0, nullptr, 4, &frames), kObj);
    EXPECT_EQ(AudioObjectSetPropertyData(dev, &fsizOdd, 0, nullptr, 4, &frames), kWhat);
    // A set at the right size through the object route reads back through the same route.
    EXPECT_EQ(AudioObjectSetPropertyData(dev, &fsiz, 0, nullptr, 4, &frames), 0);
    EXPECT_EQ(AudioObjectGetPropertyData(dev, &fsiz, 0, nullptr, &size, &v), 0);
    EXPECT_EQ(v, frames);

    // 'glob' reads the stream's own side; on the device the output side.
    struct Side {
        AudioObjectID object;
        UInt32 scope;
        UInt32 want;
    };
    // A stream answers its own direction under global or wildcard scope; an input or output scope
    // overrides it on a stream as on the device.
    const Side sides[] = {
        {outStream, glob, 0}, {inStream, glob, 1},  {dev, glob, 0},      {inStream, wild, 1},
        {dev, inpt, 1},       {outStream, inpt, 1}, {inStream, outp, 0},
    };
    for (const Side& s : sides) {
        const AudioObjectPropertyAddress sdir{fourCC("sdir"), s.scope, 0};
        UInt32 dir = 7;
        size = 4;
        EXPECT_EQ(AudioObjectGetPropertyData(s.object, &sdir, 0, nullptr, &size, &dir), 0);
        EXPECT_EQ(dir, s.want) << code(s.scope) << " on " << s.object;
    }
}

// ---- Rows that change with the product

// An output-only HX-5100 (its features record says so) beside the ordinary
// one: its input side answers as a device without input, its output side
// as any device. Release 12, where the ordinary device's 'dflt' is 1.
TEST_F(HALProperties, AnOutputOnlyDeviceAnswersItsInputSideAsHavingNone) {
    // Release 12, the release the comment above this test is based on, for both devices below.
    hx::sys::setEmulatedRelease(std::string("12.0.0"));
    // A second device whose features record names no input; 0 means it was not found.
    const AudioDeviceID only = plugOutputOnly();
    ASSERT_NE(only, 0u);

    struct Size {
        const char* selector;
        bool isInput;
        UInt32 ordinary, outputOnly;
    };
    // Info sizes per device: the output-only device answers 0 for the input 'jack' and 4 for the
    // input 'slay'.
    const Size sizes[] = {
        {"jack", true, 4, 0},    {"jack", false, 4, 4}, {"slay", true, 24, 4},
        {"slay", false, 24, 24}, {"dch2", true, 8, 8},  {"dflt", true, 4, 4},
    };
    for (const Size& r : sizes) {
        for (AudioDeviceID d : {dev, only}) {
            SCOPED_TRACE(std::string(r.selector) + (r.isInput ? " input" : " output") +
                         (d == only ? ", output-only" : ", ordinary"));
            const Info i =
                info(d, 0, r.isInput, fourCC(*reinterpret_cast<const char(*)[5]>(r.selector)));
            EXPECT_EQ(i.status, 0);
            EXPECT_EQ(i.size, d == only ? r.outputOnly : r.ordinary);
            EXPECT_FALSE(i.writable);
        }
    }

    struct Word {
        const char* selector;
        bool isInput;
        UInt32 ordinary, outputOnly;
    };
    // On its input side the output-only device answers 0 for 'dflt' and 'sflt'; its output side
    // answers as the ordinary device.
    const Word words[] = {
        {"dflt", true, 1, 0},  {"sflt", true, 1, 0}, {"dflt", false, 1, 1},
        {"sflt", false, 1, 1}, {"jack", true, 1, 1}, {"jack", false, 1, 1},
    };
    for (const Word& w : words) {
        for (AudioDeviceID d : {dev, only}) {
            SCOPED_TRACE(std::string(w.selector) + (w.isInput ? " input" : " output") +
                         (d == only ? ", output-only" : ", ordinary"));
            UInt32 v = 0xDEAD;
            EXPECT_EQ(
                getValue(d, w.isInput, fourCC(*reinterpret_cast<const char(*)[5]>(w.selector)), v),
                0);
            EXPECT_EQ(v, d == only ? w.outputOnly : w.ordinary);
        }
    }

    // 'dch2': no channel pair on the missing side.
    struct Pair {
        AudioDeviceID device;
        bool isInput;
        UInt32 first, second;
    };
    // The missing input side answers an empty pair 0, 0; the other sides answer 1, 2.
    const Pair pairs[] = {{only, true, 0, 0}, {only, false, 1, 2}, {dev, true, 1, 2}};
    for (const Pair& p : pairs) {
        UInt32 pair[2] = {7, 7};
        EXPECT_EQ(getValue(p.device, p.isInput, fourCC("dch2"), pair), 0);
        EXPECT_EQ(pair[0], p.first);
        EXPECT_EQ(pair[1], p.second);
    }

    // 'slay' of the input: the buffer count word 0 and nothing past it.
    Guarded layout(4);
    UInt32 size = 4;
    EXPECT_EQ(AudioDeviceGetProperty(only, 0, true, fourCC("slay"), &size, layout.data()), 0);
    EXPECT_EQ(layout.as<UInt32>(), 0u);
    EXPECT_TRUE(layout.guardsIntact(4));
    AudioBufferList out{};
    size = sizeof out;
    EXPECT_EQ(AudioDeviceGetProperty(only, 0, false, fourCC("slay"), &size, &out), 0);
    EXPECT_EQ(out.mNumberBuffers, 1u);
    EXPECT_GT(out.mBuffers[0].mNumberChannels, 0u);

    // Its input stream ID is 0, and a stream call on ID 0 finds no device.
    AudioStreamID in = 7, outStreamOnly = 0;
    EXPECT_EQ(getValue(only, true, fourCC("stm#"), in), 0);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(getValue(only, false, fourCC("stm#"), outStreamOnly), 0);
    EXPECT_NE(outStreamOnly, 0u);
    UInt32 dir = 7, infoSize = 0;
    Boolean writable = false;
    size = 4;
    EXPECT_EQ(AudioStreamGetProperty(in, 0, fourCC("sdir"), &size, &dir), kNoDevice);
    EXPECT_EQ(AudioStreamGetPropertyInfo(in, 0, fourCC("sdir"), &infoSize, &writable), kNoDevice);
    const UInt32 frames = 512;
    EXPECT_EQ(AudioStreamSetProperty(in, nullptr, 0, fourCC("fsiz"), 4, &frames), kNoDevice);
    // The failing stream get leaves the preset direction in place.
    EXPECT_EQ(dir, 7u);
    EXPECT_EQ(AudioStreamGetProperty(outStreamOnly, 0, fourCC("sdir"), &size, &dir), 0);
    EXPECT_EQ(dir, 0u);
}

// 'tran': 'usb ' only for the two products listed for it, and for those
// not at USB 2 speed before release 12; 'othr' for the HX-5100 always.
TEST_F(HALProperties, TransportTypeByProductSpeedAndRelease) {
    struct Product {
        const char* name;
        uint16_t product; // 0: the ordinary HX-5100
        // Connection speed the simulated device reports.
        uint8_t speed;
        const char* at11;
        const char* at12;
        const char* at13;
    };
    const Product products[] = {
        {"HX-5100", 0, kUSBHostConnectionSpeedHigh, "othr", "othr", "othr"},
        {"Kestrel, high speed", kKestrelProductID, kUSBHostConnectionSpeedHigh, "othr", "usb ",
         "usb "},
        {"Kestrel K2, full speed", kKestrelK2ProductID, kUSBHostConnectionSpeedFull, "usb ", "usb ",
         "usb "},
    };
    for (const Product& p : products) {
        SCOPED_TRACE(p.name);
        AudioDeviceID d = dev;
        // Rows with a product ID replace the other device with a class-audio model of that product
        // and speed before the releases are walked.
        if (p.product) {
            unplugOther();
            addPersonality(kKestrelVendorID, p.product, nullptr);
            d = plugOther(std::make_shared<hx::usb::devices::ClassAudioModel>(
                p.speed,
                hx::usb::devices::HX5100Identity{kKestrelVendorID, p.product, 0x0100, "KESTREL",
                                                 "K", "SN0005"},
                hx::usb::devices::ClassAudioLayout{}));
            ASSERT_NE(d, 0u);
        }
        // The expected transport code per emulated release, walked in order for the same device.
        const std::pair<const char*, const char*> releases[] = {
            {"11.4.0", p.at11}, {"12.0.0", p.at12}, {"13.4.0", p.at13}};
        for (const auto& [release, want] : releases) {
            hx::sys::setEmulatedRelease(std::string(release));
            UInt32 t = 0;
            EXPECT_EQ(getValue(d, false, fourCC("tran"), t), 0) << release;
            EXPECT_EQ(code(t), want) << release;
        }
    }
}

} // namespace
