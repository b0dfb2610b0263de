// The custom 'Qn..' properties of the HAL plug-in, through the HAL host, on
// the simulated HX-5100 on the virtual clock: the table of sizes and
// writability, gets behind guard bytes at every size, the objects handed out,
// sets checked before anything is sent, failed kernel calls, the routing
// entries in the kernel and the settings registry, streaming suspension and
// the firmware update mode.
#include "tests/plugins/hal/HALPlugInFixture.h"

#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/usb/devices/BulkProtocolModel.h"

#include <cstring>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace hx::haltest;
using hx::coreaudio::fourCC;
using hx::coreaudio::HALAnnouncement;

namespace {

// The status a get or set answers for a selector that cannot be read or written ('who?' in the row
// table).
constexpr OSStatus kWho = kAudioHardwareUnknownPropertyError;
// The status for a size or a pointer the selector does not take; the tests expect it before
// anything is written or sent.
constexpr OSStatus kSiz = kAudioHardwareBadPropertySizeError;
// The status the tests expect from a set or get whose kernel call was made to fail.
constexpr OSStatus kInternal = OSStatus(0xE00002C9);
// Passed to failNextCall so that the next call on this connection fails and the plug-in's answer
// to that can be checked.
constexpr uint32_t kAudioClientConnection = 0; // the device's connection type
// Every byte of a Guarded buffer starts as this value, so any byte that differs afterwards was
// written by the call.
constexpr uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 16;

// The pointer is read as an array of five chars, so c must hold four letters and the terminator,
// as each literal here does.
UInt32 sel(const char* c) {
    return fourCC(*reinterpret_cast<const char(*)[5]>(c));
}

// A null string gives "(null)", so a missing string shows as a mismatched value instead of being
// handed to CFStringGetCString.
std::string text(CFStringRef s) {
    if (!s) return "(null)";
    char buf[256] = {};
    CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
    return buf;
}

// A caller's buffer with guard bytes on both sides.
struct Guarded {
    // The buffer the caller sees sits in the middle, with kGuardBytes of guard before and after;
    // Guarded(8) makes 40 bytes with the caller's bytes at 16..23.
    explicit Guarded(std::size_t bytes) : mem(bytes + 2 * kGuardBytes, kGuard) {}
    // The pointer handed to the call under test, past the leading guard.
    uint8_t* data() { return mem.data() + kGuardBytes; }
    // Only the first kGuardBytes and everything from kGuardBytes + given to the end are checked,
    // so the call may write up to given bytes; for Guarded(8) with given 8 that is bytes 0..15 and
    // 24..39.
    bool guardsIntact(std::size_t given) const {
        for (std::size_t i = 0; i < mem.size(); ++i)
            if ((i < kGuardBytes || i >= kGuardBytes + given) && mem[i] != kGuard) return false;
        return true;
    }
    // Stricter than guardsIntact: the caller's bytes must still be guard too, which shows the call
    // wrote nothing at all.
    bool untouched() const {
        for (uint8_t b : mem)
            if (b != kGuard) return false;
        return true;
    }
    // Reads a pointer-sized value from the caller's bytes with memcpy, which needs no alignment;
    // only called after a get took at least 8 bytes.
    CFTypeRef object() const {
        CFTypeRef o;
        std::memcpy(&o, mem.data() + kGuardBytes, sizeof o);
        return o;
    }
    std::vector<uint8_t> mem;
};

// What a get of an object selector hands out, as the size test checks it row by row.
enum class Kind {
    Object,    // a new object (CF type below) the caller releases; status 0
    Null,      // a null object, status 0
    // Unreadable rows answer kWho to every get, whatever size is given, and write nothing.
    Unreadable // 'who?'
};

// One object selector's expected answer: the writable flag from the info call and what a get hands
// out.
struct Row {
    const char* selector;
    bool writable;
    Kind kind;
    // Null for Null and Unreadable rows; called only for Object rows to compare with CFGetTypeID.
    CFTypeID (*type)(); // for Object
};

// Every object selector; 'QNrt' (12 bytes) has its own tests.
const Row kRows[] = {
    {"QnCS", true, Kind::Object, CFNumberGetTypeID},
    {"QnDM", true, Kind::Object, CFNumberGetTypeID},
    {"QnFM", true, Kind::Null, nullptr},
    {"QnFP", true, Kind::Null, nullptr},
    {"QnFW", true, Kind::Unreadable, nullptr},
    {"QnMB", true, Kind::Null, nullptr},
    {"QnMF", true, Kind::Null, nullptr},
    {"QnMM", true, Kind::Object, CFNumberGetTypeID},
    {"QnOS", true, Kind::Object, CFNumberGetTypeID},
    {"QnRB", true, Kind::Null, nullptr},
    {"QnRM", true, Kind::Object, CFDataGetTypeID},
    {"QnRo", true, Kind::Unreadable, nullptr},
    {"QnSt", true, Kind::Null, nullptr},
    {"QnSV", true, Kind::Object, CFDictionaryGetTypeID},
    {"QnU1", true, Kind::Object, CFNumberGetTypeID},
    {"QnDS", false, Kind::Object, CFDictionaryGetTypeID},
    {"QnDV", false, Kind::Object, CFStringGetTypeID},
    {"QnFV", false, Kind::Object, CFDictionaryGetTypeID},
    {"QnIL", false, Kind::Object, CFDataGetTypeID},
    {"QnIO", false, Kind::Object, CFDictionaryGetTypeID},
    {"QnOL", false, Kind::Object, CFDataGetTypeID},
    {"QnPC", false, Kind::Object, CFDataGetTypeID},
    {"QnPD", false, Kind::Object, CFNumberGetTypeID},
    {"QnSN", false, Kind::Object, CFStringGetTypeID},
    {"QnSW", false, Kind::Object, CFNumberGetTypeID},
    {"QnTy", false, Kind::Object, CFStringGetTypeID},
    {"QnVD", false, Kind::Object, CFNumberGetTypeID},
};

// A new 32-bit number the caller owns and must release.
CFNumberRef number(int32_t v) {
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

// A new CFData of n copies of fill, owned by the caller; the bad-set tests use it for data one
// byte short, the good sets for the exact size.
CFDataRef bytes(std::size_t n, uint8_t fill = 0) {
    std::vector<uint8_t> b(n, fill);
    return CFDataCreate(nullptr, b.data(), CFIndex(n));
}

// Numbers are given in key order starting at 1, so mixerFractions gives channel 1, left 2/3 and
// right 4/5, and mixerValues gives bitmap 1 and knob 2, the values the kernel checks below look
// for.
CFDictionaryRef numbersUnder(std::initializer_list<const char*> keys) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    int32_t v = 1;
    for (const char* k : keys) {
        CFStringRef key = CFStringCreateWithCString(nullptr, k, kCFStringEncodingASCII);
        CFNumberRef n = number(v++);
        CFDictionarySetValue(d, key, n);
        // The dictionary's type callbacks retain key and value, so the local references are
        // released here and the dictionary alone keeps them.
        CFRelease(key);
        CFRelease(n);
    }
    return d;
}

CFDictionaryRef mixerFractions() {
    return numbersUnder({"MixerFractionChannel", "MixerFractionLNumerator",
                         "MixerFractionLDenominator", "MixerFractionRNumerator",
                         "MixerFractionRDenominator"});
}

CFDictionaryRef mixerValues() {
    return numbersUnder({"MixerBitmap", "MixerKnob"});
}

// The same three-word, 12-byte layout a 'QNrt' set takes, in host byte order, wrapped as CFData
// for 'QnRo'.
CFDataRef routingEntryData(uint32_t first, uint32_t second, uint32_t value) {
    const uint32_t words[3] = {first, second, value};
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(words), sizeof words);
}

// Owns a CF value for the length of a test.
struct Owned {
    // Takes over one reference; a null object is allowed and is never released.
    explicit Owned(CFTypeRef o) : obj(o) {}
    ~Owned() {
        // Skipped for null because CFRelease does not accept a null reference.
        if (obj) CFRelease(obj);
    }
    // Copying is deleted so that each reference is released exactly once.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    CFTypeRef obj;
};

class HALCustom : public HALPlugIn {
protected:
    void SetUp() override {
        HALPlugIn::SetUp();
        // A failed assertion in SetUp stops the test before its body runs, so every test body has
        // a loaded plug-in and one device.
        ASSERT_EQ(load(), 0);
        dev = onlyDevice();
        ASSERT_NE(dev, 0u);
    }
    void TearDown() override {
        // Disarms a failure a test armed but did not use up, before the host is torn down.
        hx::iokit::clearFailNextCall();
        HALPlugIn::TearDown();
    }
    // A set of one object.
    OSStatus setObject(const char* c, CFTypeRef obj) {
        // The caller's data is the CF reference itself, so the size is that of a pointer (8 bytes)
        // and the plug-in reads the reference out of the caller's buffer.
        return AudioDeviceSetProperty(dev, nullptr, 0, false, sel(c), sizeof obj, &obj);
    }
    // A get of one object the caller releases.
    OSStatus getObject(const char* c, CFTypeRef& obj) {
        // Cleared first so a get that writes nothing leaves null, not the caller's previous value.
        obj = nullptr;
        UInt32 size = sizeof obj;
        return AudioDeviceGetProperty(dev, 0, false, sel(c), &size, &obj);
    }
    OSStatus setEntry(uint32_t first, uint32_t second, uint32_t value) {
        // The first two words choose the entry and the third is its value, as the stored key
        // "Routing_1_0" and the kernel's mRoutingIn[0] show for setEntry(1, 0, 2).
        const uint32_t words[3] = {first, second, value};
        return AudioDeviceSetProperty(dev, nullptr, 0, false, sel("QNrt"), sizeof words, words);
    }
    // The simulated kernel device behind the harness, whose state the tests read after settle().
    ZrDevice* kernel() { return mRoad->harness()->device(); }
    AudioDeviceID dev = 0;
};

// ---- The table

TEST_F(HALCustom, EveryCustomSelectorAnswersItsSizeAndGetsStayInsideTheGivenSize) {
    // The 27 object rows and 'QNrt' make the 28 custom selectors; a row added or dropped fails
    // here.
    EXPECT_EQ(std::size(kRows) + 1, 28u) << "with 'QNrt'";
    for (const Row& r : kRows) {
        const UInt32 s = sel(r.selector);
        // Both scopes and two elements: the answers are expected not to depend on them.
        for (bool isInput : {false, true}) {
            for (UInt32 element : {0u, 1u}) {
                SCOPED_TRACE(std::string(r.selector) + (isInput ? " input" : " output") +
                             " element " + std::to_string(element));
                // Filled with values no answer can have, so the checks prove the info call wrote
                // both.
                UInt32 size = 0xDEAD;
                Boolean writable = 7;
                EXPECT_EQ(AudioDeviceGetPropertyInfo(dev, element, isInput, s, &size, &writable),
                          0);
                // Every object selector reports 8 bytes, the size of one CF reference.
                EXPECT_EQ(size, 8u);
                EXPECT_EQ(bool(writable), r.writable);

                // Null size pointer and null data.
                Guarded g(8);
                // Unreadable rows answer kWho before the pointers are looked at; the others refuse
                // a null size pointer or null data as a bad size.
                EXPECT_EQ(AudioDeviceGetProperty(dev, element, isInput, s, nullptr, g.data()),
                          r.kind == Kind::Unreadable ? kWho : kSiz);
                size = 8;
                EXPECT_EQ(AudioDeviceGetProperty(dev, element, isInput, s, &size, nullptr),
                          r.kind == Kind::Unreadable ? kWho : kSiz);
                // Neither refused call may have written into the buffer.
                EXPECT_TRUE(g.untouched());

                // 0 and 7 are too small, 8 is exact and 24 is larger than one reference.
                for (UInt32 given : {0u, 7u, 8u, 24u}) {
                    SCOPED_TRACE("size " + std::to_string(given));
                    Guarded b(given);
                    UInt32 io = given;
                    const OSStatus st =
                        AudioDeviceGetProperty(dev, element, isInput, s, &io, b.data());
                    EXPECT_TRUE(b.guardsIntact(given));
                    if (r.kind == Kind::Unreadable) {
                        EXPECT_EQ(st, kWho);
                        EXPECT_TRUE(b.untouched());
                        continue;
                    }
                    // 'QnCS' takes any size that holds the object; the others
                    // exactly 8 bytes.
                    const bool taken =
                        given == 8 || (given > 8 && std::strcmp(r.selector, "QnCS") == 0);
                    if (!taken) {
                        EXPECT_EQ(st, kSiz);
                        EXPECT_TRUE(b.untouched());
                        continue;
                    }
                    EXPECT_EQ(st, 0);
                    // The size is not cut back to 8 when 'QnCS' takes a larger buffer: 24 given,
                    // 24 returned.
                    EXPECT_EQ(io, given);
                    // The object is the caller's to release; for Null rows it is null and Owned
                    // leaves it alone.
                    Owned o(b.object());
                    if (r.kind == Kind::Null) {
                        EXPECT_EQ(o.obj, nullptr);
                    } else {
                        ASSERT_NE(o.obj, nullptr);
                        EXPECT_EQ(CFGetTypeID(o.obj), r.type());
                    }
                }
            }
        }
    }
}

TEST_F(HALCustom, RoutingEntryRowTakesTwelveBytes) {
    UInt32 size = 0;
    Boolean writable = false;
    EXPECT_EQ(AudioDeviceGetPropertyInfo(dev, 0, false, sel("QNrt"), &size, &writable), 0);
    EXPECT_EQ(size, 12u);
    EXPECT_TRUE(writable);
    // Gives entry (1, 0) the value 2 so a get of it has a known answer.
    ASSERT_EQ(setEntry(1, 0, 2), 0);
    for (UInt32 given : {0u, 8u, 11u, 12u, 16u}) {
        SCOPED_TRACE(given);
        Guarded b(given);
        const uint32_t indices[2] = {1, 0};
        // The get reads the entry's two indices from the caller's buffer, so they are put there
        // whenever the buffer holds them.
        if (given >= 8) std::memcpy(b.data(), indices, sizeof indices);
        // Taken after the indices are written, so a refused get must leave even them as they were.
        const std::vector<uint8_t> before = b.mem;
        UInt32 io = given;
        const OSStatus st = AudioDeviceGetProperty(dev, 0, false, sel("QNrt"), &io, b.data());
        EXPECT_TRUE(b.guardsIntact(given));
        // Only exactly 12 bytes are taken: 11 and 16 are refused just like 0 and 8.
        if (given != 12) {
            EXPECT_EQ(st, kSiz);
            EXPECT_EQ(b.mem, before);
            continue;
        }
        EXPECT_EQ(st, 0);
        uint32_t words[3];
        std::memcpy(words, b.data(), sizeof words);
        EXPECT_EQ(words[0], 1u);
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(words[2], 2u);
    }
    uint32_t words[3] = {1, 0, 0};
    // A null size pointer or null data is refused for 'QNrt' too.
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, sel("QNrt"), nullptr, words), kSiz);
    size = 12;
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, sel("QNrt"), &size, nullptr), kSiz);
}

// ---- Edge cases of the selectors' sizes and values

TEST_F(HALCustom, PlugInTypeNeedsEightBytes) {
    CFStringRef s = nullptr;
    UInt32 size = 8;
    // 8 bytes is the size of the string reference the get hands out.
    ASSERT_EQ(AudioDeviceGetProperty(dev, 0, false, sel("QnTy"), &size, &s), 0);
    Owned o(s);
    EXPECT_EQ(text(s), "QuarnelHalPluginType");
    Guarded g(8);
    // Half a reference is refused, and the buffer shows nothing was written.
    size = 4;
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, sel("QnTy"), &size, g.data()), kSiz);
    EXPECT_TRUE(g.untouched());
}

TEST_F(HALCustom, WriteOnlySettingsReadAsNull) {
    // A value no get answers, so the test proves the get wrote null over it; it is never
    // dereferenced or released.
    CFTypeRef o = reinterpret_cast<CFTypeRef>(uintptr_t(0x1234));
    EXPECT_EQ(getObject("QnMB", o), 0);
    EXPECT_EQ(o, nullptr);
}

TEST_F(HALCustom, IdentityNumbersAndVersions) {
    CFTypeRef o = nullptr;
    int32_t v = 0;
    ASSERT_EQ(getObject("QnVD", o), 0);
    CFNumberGetValue(CFNumberRef(o), kCFNumberSInt32Type, &v);
    CFRelease(o);
    // The vendor and product numbers must be those of the simulated device.
    EXPECT_EQ(v, int32_t(kKorvexVendorID));
    ASSERT_EQ(getObject("QnPD", o), 0);
    CFNumberGetValue(CFNumberRef(o), kCFNumberSInt32Type, &v);
    CFRelease(o);
    EXPECT_EQ(v, int32_t(kKorvexHX5100ProductID));
    ASSERT_EQ(getObject("QnSW", o), 0);
    CFNumberGetValue(CFNumberRef(o), kCFNumberSInt32Type, &v);
    CFRelease(o);
    // The software version is checked only for lying between 16 and 32.
    EXPECT_GE(v, 16);
    EXPECT_LE(v, 32);
    ASSERT_EQ(getObject("QnFV", o), 0);
    // The dictionary is released at the end; the values read from it are not owned and are not
    // released.
    Owned fv(o);
    CFTypeRef vs = CFDictionaryGetValue(CFDictionaryRef(o), CFSTR("versionString"));
    CFTypeRef vn = CFDictionaryGetValue(CFDictionaryRef(o), CFSTR("versionNumber"));
    ASSERT_NE(vs, nullptr);
    ASSERT_NE(vn, nullptr);
    EXPECT_EQ(CFGetTypeID(vs), CFStringGetTypeID());
    EXPECT_EQ(CFGetTypeID(vn), CFNumberGetTypeID());
}

// Each get hands out its own dictionary: releasing the first must leave the next three with the
// same count and the same key.
TEST_F(HALCustom, ServicePropertiesReleasedByTheCallerStayIntactForTheNextCall) {
    CFTypeRef first = nullptr;
    ASSERT_EQ(getObject("QnIO", first), 0);
    ASSERT_NE(first, nullptr);
    const CFIndex count = CFDictionaryGetCount(CFDictionaryRef(first));
    EXPECT_GT(count, 0);
    EXPECT_TRUE(CFDictionaryContainsKey(CFDictionaryRef(first), CFSTR("ChannelSettings")));
    CFRelease(first);
    for (int i = 0; i < 3; ++i) {
        CFTypeRef again = nullptr;
        ASSERT_EQ(getObject("QnIO", again), 0);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(CFGetTypeID(again), CFDictionaryGetTypeID());
        EXPECT_EQ(CFDictionaryGetCount(CFDictionaryRef(again)), count);
        EXPECT_TRUE(CFDictionaryContainsKey(CFDictionaryRef(again), CFSTR("ChannelSettings")));
        CFRelease(again);
    }
}

TEST_F(HALCustom, RoutingEntrySetReachesTheKernelAndIsStoredUnderItsKey) {
    ASSERT_EQ(setEntry(1, 0, 2), 0);
    // Lets the work the set queued run before the kernel's state is read.
    settle();
    EXPECT_EQ(kernel()->getAjExtData().mRoutingIn[0], 2u);
    // Synchronized first so the read sees what the plug-in stored under its application domain.
    CFPreferencesAppSynchronize(CFSTR("com.korvex.hx5100.hal"));
    CFPropertyListRef stored =
        CFPreferencesCopyAppValue(CFSTR("Routing_1_0"), CFSTR("com.korvex.hx5100.hal"));
    ASSERT_NE(stored, nullptr);
    Owned o(stored);
    EXPECT_EQ(CFGetTypeID(stored), CFStringGetTypeID());
    // The entry's value is stored as decimal text under a key built from its two indices.
    EXPECT_EQ(text(CFStringRef(stored)), "2");

    // The same entry as CFData.
    Owned entry(routingEntryData(1, 0, 1));
    // 'QnRo' takes the entry as CFData in the same 12-byte layout and moves the value from 2 to 1,
    // which a 'QNrt' get then reads back.
    ASSERT_EQ(setObject("QnRo", entry.obj), 0);
    settle();
    EXPECT_EQ(kernel()->getAjExtData().mRoutingIn[0], 1u);
    uint32_t words[3] = {1, 0, 0};
    UInt32 size = sizeof words;
    ASSERT_EQ(AudioDeviceGetProperty(dev, 0, false, sel("QNrt"), &size, words), 0);
    EXPECT_EQ(words[2], 1u);
}

TEST_F(HALCustom, RoutingEntryOfAnotherSizeChangesNothing) {
    ASSERT_EQ(setEntry(1, 0, 1), 0);
    settle();
    // Counted after settle so only calls the refused sets make would change it.
    const uint64_t calls = hx::iokit::connectCallCount();
    const uint32_t words[3] = {1, 0, 2};
    // 8 and 16 bytes and null data are all refused before any kernel call, and the entry keeps its
    // value 1.
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel("QNrt"), 8, words), kSiz);
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel("QNrt"), 16, words), kSiz);
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel("QNrt"), 12, nullptr), kSiz);
    EXPECT_EQ(hx::iokit::connectCallCount(), calls);
    EXPECT_EQ(kernel()->getAjExtData().mRoutingIn[0], 1u);
    uint32_t back[3] = {1, 0, 0};
    UInt32 size = sizeof back;
    ASSERT_EQ(AudioDeviceGetProperty(dev, 0, false, sel("QNrt"), &size, back), 0);
    EXPECT_EQ(back[2], 1u);
}

TEST_F(HALCustom, StreamingSuspendsOnZeroAndResumesOnOne) {
    // Number 0 suspends streaming and number 1 resumes it.
    Owned zero(number(0)), one(number(1));
    EXPECT_EQ(setObject("QnSt", zero.obj), 0);
    settle();
    EXPECT_TRUE(kernel()->isStreamingSuspended());
    EXPECT_EQ(setObject("QnSt", one.obj), 0);
    settle();
    EXPECT_FALSE(kernel()->isStreamingSuspended());
}

TEST_F(HALCustom, RoutingMatrixSetReachesTheKernel) {
    uint8_t matrix[32];
    // The bytes 31 down to 0 are all different, so a shifted or reordered copy fails the memcmp.
    for (int i = 0; i < 32; ++i)
        matrix[i] = uint8_t(31 - i);
    Owned data(CFDataCreate(nullptr, matrix, sizeof matrix));
    ASSERT_EQ(setObject("QnRM", data.obj), 0);
    CFTypeRef back = nullptr;
    ASSERT_EQ(getObject("QnRM", back), 0);
    Owned b(back);
    ASSERT_EQ(CFDataGetLength(CFDataRef(back)), 32);
    EXPECT_EQ(std::memcmp(CFDataGetBytePtr(CFDataRef(back)), matrix, 32), 0);
}

TEST_F(HALCustom, FirmwareUpdateModeZeroDoesNothing) {
    Owned zero(number(0));
    // Settled before counting so earlier work does not show as a call made by the set.
    settle();
    const uint64_t calls = hx::iokit::connectCallCount();
    EXPECT_EQ(setObject("QnFW", zero.obj), 0);
    EXPECT_EQ(hx::iokit::connectCallCount(), calls);
    settle();
    // A zero does not take the device away.
    EXPECT_EQ(mHost->devices().size(), 1u);
}

TEST_F(HALCustom, FirmwareUpdateModeOneTakesTheDeviceAwayAnnouncedOnce) {
    // An 8-bit number, a different width from the 32-bit numbers used elsewhere, is taken as well.
    const SInt8 one = 1;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt8Type, &one);
    Owned o(n);
    settle();
    const uint64_t calls = hx::iokit::connectCallCount();
    EXPECT_EQ(setObject("QnFW", n), 0);
    EXPECT_GT(hx::iokit::connectCallCount(), calls) << "request 35 sent";
    // Waits until the host has no devices left.
    ASSERT_TRUE(devicesBecome(0));
    int died = 0;
    // The removal must be announced once, not once per path that notices it.
    for (const auto& a : mHost->announcements())
        died += a.kind == HALAnnouncement::Kind::DevicesDied && a.device == dev;
    EXPECT_EQ(died, 1);
    UInt32 size = 8;
    CFTypeRef obj = nullptr;
    // Once the device is gone, gets on it answer kNoDevice.
    EXPECT_EQ(AudioDeviceGetProperty(dev, 0, false, sel("QnTy"), &size, &obj), kNoDevice);
}

// ---- Sets check the value before anything is sent

struct BadSet {
    const char* selector;
    // Null is a valid entry; Owned leaves a null value alone.
    CFTypeRef (*value)(); // a new object, or null
};

CFTypeRef none() {
    return nullptr;
}
CFTypeRef aString() {
    return CFStringCreateCopy(nullptr, CFSTR("7"));
}
CFTypeRef aNumber() {
    return number(7);
}
CFTypeRef short32() {
    return bytes(31);
}
CFTypeRef short64() {
    return bytes(63);
}
CFTypeRef short1536() {
    return bytes(1535);
}
CFTypeRef eleven() {
    return bytes(11);
}
CFTypeRef thirteen() {
    return bytes(13);
}
CFTypeRef fractionsMissingAKey() {
    return numbersUnder({"MixerFractionChannel", "MixerFractionLNumerator",
                         "MixerFractionLDenominator", "MixerFractionRNumerator"});
}
// A copy of the mixer values with the knob replaced by a string; the constant CFSTR string is not
// released.
CFTypeRef valuesWithAString() {
    CFDictionaryRef values = mixerValues();
    CFMutableDictionaryRef d = CFDictionaryCreateMutableCopy(nullptr, 0, values);
    CFRelease(values);
    CFDictionarySetValue(d, CFSTR("MixerKnob"), CFSTR("3"));
    return d;
}

// Each bad set is a value of the wrong CF type, a null, data one byte short of the size the
// selector needs (31 of 32, 63 of 64, 1535 of 1536, 11 and 13 of 12), or a dictionary missing a
// key or holding a string for a number.
const BadSet kBadSets[] = {
    {"QnCS", none},      {"QnCS", aString},
    {"QnDM", aString},   {"QnOS", short32},
    {"QnU1", none},      {"QnRM", aNumber},
    {"QnRM", short32},   {"QnMM", aString},
    {"QnMF", aNumber},   {"QnMF", fractionsMissingAKey},
    {"QnMB", short64},   {"QnMB", none},
    {"QnRB", short1536}, {"QnRB", aString},
    {"QnFM", aString},   {"QnFP", none},
    {"QnSt", aString},   {"QnSt", none},
    {"QnFW", aString},   {"QnFW", none},
    {"QnSV", aNumber},   {"QnSV", valuesWithAString},
    {"QnRo", eleven},    {"QnRo", thirteen},
    {"QnRo", aNumber},
};

TEST_F(HALCustom, SetsWithTheWrongTypeOrShortDataSendNothing) {
    for (const BadSet& b : kBadSets) {
        // Created fresh for each row and released at the end of the iteration.
        Owned v(b.value());
        SCOPED_TRACE(b.selector);
        // Settled before counting so calls left over from the previous row are not counted against
        // this one.
        settle();
        const uint64_t calls = hx::iokit::connectCallCount();
        // Every bad set answers kBadArgument and the call count shows nothing was sent.
        EXPECT_EQ(setObject(b.selector, v.obj), kBadArgument);
        EXPECT_EQ(hx::iokit::connectCallCount(), calls);
    }
}

TEST_F(HALCustom, SetsCheckSizeAndDataFirst) {
    const UInt32 writable[] = {sel("QnCS"), sel("QnDM"), sel("QnFM"), sel("QnFP"), sel("QnFW"),
                               sel("QnMB"), sel("QnMF"), sel("QnMM"), sel("QnOS"), sel("QnRB"),
                               sel("QnRM"), sel("QnRo"), sel("QnSt"), sel("QnSV"), sel("QnU1")};
    Owned n(number(1));
    settle();
    const uint64_t calls = hx::iokit::connectCallCount();
    for (UInt32 s : writable) {
        SCOPED_TRACE(s);
        // Null data at the right size, and 4 bytes (half a reference) holding a good number, are
        // both refused for every writable selector.
        EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, s, 8, nullptr), kSiz);
        EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, s, 4, &n.obj), kSiz);
    }
    // Only the clock source and the firmware update mode take a larger size.
    uint8_t sixteen[16] = {};
    std::memcpy(sixteen, &n.obj, sizeof n.obj);
    // 'QnDM' does not take 16 bytes even though its first 8 hold a valid number.
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel("QnDM"), 16, sixteen), kSiz);
    // None of the refused sets reached the kernel.
    EXPECT_EQ(hx::iokit::connectCallCount(), calls);
    Owned zero(number(0));
    std::memcpy(sixteen, &zero.obj, sizeof zero.obj);
    // 'QnFW' takes 16 bytes; its value 0 does nothing, so the device stays for the tests that
    // follow.
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel("QnFW"), 16, sixteen), 0);
    // Read-only selectors are not set.
    for (const char* c : {"QnDS", "QnTy", "QnIO", "QnPD"})
        EXPECT_EQ(setObject(c, n.obj), kWho) << c;
}

// ---- A failed kernel call

struct GoodSet {
    const char* selector;
    CFTypeRef (*value)();
    // The status the set must answer when its kernel call fails; the streaming and firmware rows
    // answer 0 even then.
    OSStatus whenFailed;
};

CFTypeRef one() {
    return number(1);
}
CFTypeRef zeroNumber() {
    return number(0);
}
CFTypeRef matrix() {
    return bytes(32);
}
CFTypeRef mixerBuffer() {
    return bytes(64);
}
CFTypeRef reverb() {
    return bytes(1536);
}
CFTypeRef fractions() {
    return mixerFractions();
}
CFTypeRef values() {
    return mixerValues();
}
CFTypeRef entry() {
    return routingEntryData(1, 0, 2);
}
CFTypeRef firmwareOne() {
    const SInt8 v = 1;
    return CFNumberCreate(nullptr, kCFNumberSInt8Type, &v);
}

// Each value has the right type and exact size (32, 64 and 1536 bytes of data), so only the armed
// failure can make a set fail.
const GoodSet kGoodSets[] = {
    {"QnCS", one, kInternal},        {"QnDM", zeroNumber, kInternal},
    {"QnOS", zeroNumber, kInternal}, {"QnU1", zeroNumber, kInternal},
    {"QnRM", matrix, kInternal},     {"QnMM", one, kInternal},
    {"QnMF", fractions, kInternal},  {"QnMB", mixerBuffer, kInternal},
    {"QnRB", reverb, kInternal},     {"QnFM", zeroNumber, kInternal},
    {"QnFP", zeroNumber, kInternal}, {"QnRo", entry, kInternal},
    {"QnSV", values, kInternal},     {"QnSt", one, 0},
    {"QnSt", zeroNumber, 0},         {"QnFW", firmwareOne, 0},
};

TEST_F(HALCustom, SetsAnswerInternalErrorWhenTheirKernelCallFails) {
    for (const GoodSet& g : kGoodSets) {
        SCOPED_TRACE(g.selector);
        Owned v(g.value());
        // The state changes earlier sets caused are handled first: their
        // calls must not take the failure.
        settle();
        const uint64_t calls = hx::iokit::connectCallCount();
        // Only the next call fails, so the set's own call must be the one that takes the failure.
        hx::iokit::failNextCall(kAudioClientConnection);
        EXPECT_EQ(setObject(g.selector, v.obj), g.whenFailed);
        // Exactly one call: the set made one kernel call and did not retry.
        EXPECT_EQ(hx::iokit::connectCallCount(), calls + 1);
        hx::iokit::clearFailNextCall();
        // With the kernel answering again the same set goes through.
        if (std::strcmp(g.selector, "QnFW") != 0) {
            EXPECT_EQ(setObject(g.selector, v.obj), 0);
        }
    }
    // The routing entry and the standard clock source likewise.
    settle();
    // The routing entry is set through 'QNrt' and the clock source through the standard 'csrc'
    // selector, each with a failure armed.
    hx::iokit::failNextCall(kAudioClientConnection);
    EXPECT_EQ(setEntry(1, 0, 2), kInternal);
    settle();
    hx::iokit::failNextCall(kAudioClientConnection);
    const UInt32 source = 0;
    EXPECT_EQ(AudioDeviceSetProperty(dev, nullptr, 0, false, sel("csrc"), sizeof source, &source),
              kInternal);
    hx::iokit::clearFailNextCall();
    // The firmware update mode never reached the kernel: the device stays.
    settle();
    EXPECT_EQ(mHost->devices().size(), 1u);
}

// A set that goes through hands the caller's value to the kernel: each row
// sets a value other than the kernel's and reads the kernel's own state
// (its settings record, its mixer state, or what it published in its
// registry entry). ('QnOS' is kept by the kernel only on the bulk encoder's
// product; the HX-5100's kernel ignores it.)
TEST_F(HALCustom, SetsThatGoThroughLeaveTheCallersValueAtTheKernel) {
    // Each row names a selector, a value to set, and a reader of the kernel's state that gives
    // want once the value has arrived.
    const struct Row {
        const char* selector;
        CFTypeRef (*value)();
        uint32_t (*atKernel)(ZrDevice*);
        uint32_t want;
    } rows[] = {
        {"QnCS", one, [](ZrDevice* k) { return k->getAjExtData().mClockSource; }, 1},
        {"QnDM", one, [](ZrDevice* k) { return k->getAjExtData().mDigitalOutMode; }, 1},
        {"QnU1", one, [](ZrDevice* k) { return k->getAjExtData().mUSB1Mode; }, 1},
        {"QnRo", [] { return CFTypeRef(routingEntryData(1, 0, 2)); },
         [](ZrDevice* k) { return k->getAjExtData().mRoutingIn[0]; }, 2},
        {"QnRB", [] { return CFTypeRef(bytes(ZrDevice::kReverbBytes, 0x5A)); },
         [](ZrDevice* k) {
             // 1 only when the reverb buffers exist and all kReverbBytes of them are 0x5A.
             return uint32_t(k->hasReverbBuffers() &&
                             std::all_of(k->getReverbBuffers(),
                                         k->getReverbBuffers() + ZrDevice::kReverbBytes,
                                         [](uint8_t b) { return b == 0x5A; }));
         },
         1},
        {"QnMB", [] { return CFTypeRef(bytes(64, 0x21)); },
         [](ZrDevice* k) {
             // 1 only when all 64 mixer bytes are 0x21.
             return uint32_t(std::all_of(k->getMixerBuffer(), k->getMixerBuffer() + 64,
                                         [](uint8_t b) { return b == 0x21; }));
         },
         1},
        // The mixer values: the bitmap 1 and the knob 2 the dictionary holds.
        {"QnSV", values,
         [](ZrDevice* k) {
             // The bitmap goes in the low 16 bits and the knob above: bitmap 1 and knob 2 give 1 |
             // 2 << 16 = 131073.
             return uint32_t(k->getMixerBitmap()) | uint32_t(k->getMixerKnob()) << 16;
         },
         1u | 2u << 16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.selector);
        settle();
        // Asserted first so each row proves a change: a kernel already holding want would pass
        // without the set.
        ASSERT_NE(r.atKernel(kernel()), r.want) << "the kernel holds the value already";
        Owned v(r.value());
        EXPECT_EQ(setObject(r.selector, v.obj), 0);
        settle();
        EXPECT_EQ(r.atKernel(kernel()), r.want);
    }
    // What the kernel publishes of the mixer mode, the foot switch and the
    // routing matrix in its registry entry. The mixer mode's number 0 asks
    // for the kernel's mode 2, any other number for mode 0.
    const auto published = [this](const char* key) -> uint32_t {
        // A missing key or a non-number gives 0xFFFFFFFF, which differs from every want.
        const auto* n = OSDynamicCast(OSNumber, mRoad->harness()->service()->getProperty(key));
        return n ? n->unsigned32BitValue() : 0xFFFFFFFFu;
    };
    const auto matrixAt = [this]() -> uint32_t {
        const auto* d =
            OSDynamicCast(OSData, mRoad->harness()->service()->getProperty("RoutingMatrix"));
        // Missing or shorter data reads as 0, not a match.
        if (!d || d->getLength() < 32) return 0;
        const auto* b = static_cast<const uint8_t*>(d->getBytesNoCopy());
        // 1 only when all 32 published routing bytes are 0x3C, the value the 'QnRM' row sets.
        return uint32_t(std::all_of(b, b + 32, [](uint8_t x) { return x == 0x3C; }));
    };
    // One channel's mixer fractions (channel 1, left 2/3, right 4/5 in the
    // dictionary) in the kernel's table of all 32 left then 32 right
    // fractions (numerator, denominator).
    const auto fractionsAt = [this]() -> uint32_t {
        const auto* d =
            OSDynamicCast(OSData, mRoad->harness()->service()->getProperty("MixerFractions"));
        // 512 bytes is 128 words: 32 left then 32 right pairs of numerator and denominator, so
        // channel c's left pair is at words 2c and 2c+1 and its right pair at 64 + 2c; for channel
        // 1 that is words 2, 3, 66 and 67.
        if (!d || d->getLength() != 512) return 0;
        int32_t words[128];
        std::memcpy(words, d->getBytesNoCopy(), sizeof words);
        return uint32_t(words[2] == 2 && words[3] == 3 && words[64 + 2] == 4 && words[64 + 3] == 5);
    };
    const struct Published {
        const char* selector;
        CFTypeRef (*value)();
        const char* key; // null: the routing matrix or the mixer fractions
        uint32_t want;
    } publishedRows[] = {
        {"QnMF", fractions, nullptr, 1},
        {"QnMM", zeroNumber, "MixerMode", 2},
        {"QnMM", one, "MixerMode", 0},
        {"QnFM", [] { return CFTypeRef(number(3)); }, "FootswitchMode", 3},
        {"QnFP", [] { return CFTypeRef(number(2)); }, "FootswitchProtocol", 2},
        {"QnRM", [] { return CFTypeRef(bytes(32, 0x3C)); }, nullptr, 1},
    };
    for (const Published& r : publishedRows) {
        SCOPED_TRACE(r.selector);
        const auto at = [&] {
            // Rows without a key are read from the data, chosen by selector: the fractions for
            // 'QnMF', the matrix otherwise.
            if (r.key) return published(r.key);
            return std::strcmp(r.selector, "QnMF") == 0 ? fractionsAt() : matrixAt();
        };
        settle();
        // As above, each row must change what the kernel publishes.
        ASSERT_NE(at(), r.want) << "the kernel holds the value already";
        Owned v(r.value());
        EXPECT_EQ(setObject(r.selector, v.obj), 0);
        settle();
        EXPECT_EQ(at(), r.want);
    }
}

// The product whose kernel keeps the digital-out selector (an 8-channel bulk
// device): a 'QnOS' set reaches its kernel and reads back through it.
TEST_F(HALCustom, TheDigitalOutSelectorReachesTheKernelOfTheProductThatKeepsIt) {
    // Registers the bulk product's vendor and product so the plug-in takes the second device.
    addPersonality(kBulkSelectorVendorID, kBulkSelectorProductID, nullptr);
    const AudioDeviceID selectorDevice =
        plugOther(std::make_shared<hx::usb::devices::BulkProtocolModel>(
            hx::usb::devices::HX5100Identity{kBulkSelectorVendorID, kBulkSelectorProductID, 0x0100,
                                             "OLVQ", "SELECTOR", "SN0007"},
            hx::usb::devices::BulkProtocolLayout{8, 8}));
    // A zero ID means the second device was not published.
    ASSERT_NE(selectorDevice, 0u);
    const auto readBack = [&] {
        CFTypeRef o = nullptr;
        UInt32 size = sizeof o;
        EXPECT_EQ(AudioDeviceGetProperty(selectorDevice, 0, false, sel("QnOS"), &size, &o), 0);
        // Stays -1 when the get hands out no number, which no set value matches.
        SInt32 v = -1;
        if (o && CFGetTypeID(o) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(o), kCFNumberSInt32Type, &v);
        if (o) CFRelease(o);
        return v;
    };
    settle();
    // Starts at 0, and each value set then differs from the one before it.
    ASSERT_EQ(readBack(), 0);
    for (const SInt32 selector : {2, 3, 1}) {
        SCOPED_TRACE(selector);
        Owned v(number(selector));
        EXPECT_EQ(AudioDeviceSetProperty(selectorDevice, nullptr, 0, false, sel("QnOS"),
                                         sizeof v.obj, &v.obj),
                  0);
        settle();
        EXPECT_EQ(readBack(), selector);
    }
    // Unplugged so the fixture's teardown sees only its own device.
    unplugOther();
}

TEST_F(HALCustom, GetsWhoseKernelCallFailsHandOutNoObject) {
    for (const char* c : {"QnDV", "QnSN", "QnIL", "QnOL", "QnPC", "QnRM", "QnSV", "QnFV"}) {
        SCOPED_TRACE(c);
        settle();
        hx::iokit::failNextCall(kAudioClientConnection);
        // A value no get answers, so a failed get is seen to write null over it.
        CFTypeRef o = reinterpret_cast<CFTypeRef>(uintptr_t(0x1234));
        const OSStatus st = getObject(c, o);
        hx::iokit::clearFailNextCall();
        // 'QnFV' asks for the version string first, then the number.
        if (std::strcmp(c, "QnFV") == 0) {
            EXPECT_EQ(st, 0);
            Owned fv(o);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(
                text(CFStringRef(CFDictionaryGetValue(CFDictionaryRef(o), CFSTR("versionString")))),
                "");
            continue;
        }
        // The other selectors hand out no object and answer the internal error.
        EXPECT_EQ(st, kInternal);
        EXPECT_EQ(o, nullptr);
    }
}

} // namespace
