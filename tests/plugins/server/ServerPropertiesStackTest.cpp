// The plug-in's properties on the whole stack, through the server host's
// property calls: the bus with an HX-5100 in loopback, the kernel driver and
// its audio-server client, the user-side IOKit in process, the plug-in
// loaded by the host and its device found by discovery, on the virtual
// clock. Every object the plug-in publishes (the plug-in, the device, its
// streams and controls) answers presence, settability and size in every
// scope and element, reads at every room between guard bytes, null outs and
// sets at every size and with null data; wrong kinds of custom values reach
// no call on an IOKit connection. The plug-in is one per process: every row
// runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "abi/DeviceFamilies.h"
#include "abi/ProductIdentities.h"
#include "sim/harness/device/DeviceRoad.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/QnASCustomProperties.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "tests/plugins/server/DevicePropertyTable.h"
#include "tests/plugins/server/OwnProcess.h"
#include "tests/plugins/server/ServerHostStart.h"
#include "tests/plugins/server/ServerDriverReference.h"

namespace {

using namespace devicetable;
using hx::coreaudio::ServerHost;

constexpr pid_t kReaderPid = 4711;
constexpr UInt32 kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;
constexpr OSStatus kUnknown = kAudioHardwareUnknownPropertyError;
constexpr OSStatus kSiz = kAudioHardwareBadPropertySizeError;
constexpr OSStatus kNope = kAudioHardwareIllegalOperationError;

std::string describe(AudioObjectID object, const AudioObjectPropertyAddress& a) {
    const char sel[5] = {char(a.mSelector >> 24), char(a.mSelector >> 16), char(a.mSelector >> 8),
                         char(a.mSelector), 0};
    const char scope[5] = {char(a.mScope >> 24), char(a.mScope >> 16), char(a.mScope >> 8),
                           char(a.mScope), 0};
    return "object " + std::to_string(object) + " '" + sel + "' '" + scope + "' element " +
           std::to_string(a.mElement);
}

// The machine booted in this process, the server host with the plug-in
// loaded and the HX-5100 it listed.
class PropertyStack {
public:
    PropertyStack() : mRoad(hx::devroad::RoadOptions{}) {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::sys::setOwnUid(501);
        hx::sys::hideRealProcesses(true); // the table holds the test's reader only
        hx::sys::addFakeProcess({kReaderPid, "", "Reader", 'S', 501});
    }
    ~PropertyStack() {
        if (mHost) mHost->shutdown();
        hx::sys::clearFakeProcesses();
        hx::sys::hideRealProcesses(false);
    }

    void boot() {
        ASSERT_TRUE(mRoad.boot()) << mRoad.error();
        ASSERT_NO_FATAL_FAILURE(servertest::startServerHost(mHost));
        device = servertest::awaitListedDevice(
            host(), [&] { settle(); }, [&] { mRoad.run(10000); });
        ASSERT_NE(device, 0u);
        settle();
    }
    void settle() {
        hx::kern::waitQuiet();
        mHost->settle();
    }
    ServerHost& host() { return *mHost; }

    // The objects the device owns, in its order.
    std::vector<AudioObjectID> owned() {
        AudioObjectID ids[16] = {};
        UInt32 size = 0;
        EXPECT_EQ(host().getPropertyData(device, kReaderPid, {fcc("ownd"), kGlob, 0}, 0, nullptr,
                                         sizeof ids, &size, ids),
                  0);
        return std::vector<AudioObjectID>(ids, ids + size / sizeof(AudioObjectID));
    }
    UInt32 word(AudioObjectID object, const char (&selector)[5]) {
        UInt32 v = 0, size = 0;
        EXPECT_EQ(host().getPropertyData(object, kReaderPid, {fcc(selector), kGlob, 0}, 0, nullptr,
                                         4, &size, &v),
                  0);
        return v;
    }

    // Has, settable and size of one address; status -1 where not asked.
    struct Answers {
        bool has = false;
        OSStatus settableStatus = -1;
        bool settable = false;
        OSStatus sizeStatus = -1;
        UInt32 size = 0;
    };
    Answers answers(AudioObjectID object, const AudioObjectPropertyAddress& a,
                    UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
        Answers r;
        r.has = host().hasProperty(object, kReaderPid, a);
        Boolean settable = 2;
        r.settableStatus = host().isPropertySettable(object, kReaderPid, a, &settable);
        r.settable = settable == 1;
        r.sizeStatus =
            host().getPropertyDataSize(object, kReaderPid, a, qualifierSize, qualifier, &r.size);
        return r;
    }

    // One read into room bytes between guard bytes. An object answer is
    // released (objectValued); the guards are checked here.
    struct Read {
        OSStatus status = 0;
        UInt32 size = 0;
    };
    Read read(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 room,
              bool objectValued, UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
        std::vector<uint8_t> buffer(room + 2 * kGuard, kGuardByte);
        Read r;
        r.size = 0x7777;
        r.status = host().getPropertyData(object, kReaderPid, a, qualifierSize, qualifier, room,
                                          &r.size, buffer.data() + kGuard);
        const auto intact = [](auto from, auto to) {
            return std::all_of(from, to, [](uint8_t b) { return b == kGuardByte; });
        };
        EXPECT_TRUE(intact(buffer.begin(), buffer.begin() + kGuard)) << "before the room";
        EXPECT_TRUE(intact(buffer.end() - kGuard, buffer.end())) << "after the room";
        if (r.status == 0 && objectValued && r.size == sizeof(CFTypeRef)) {
            CFTypeRef o = nullptr;
            std::memcpy(&o, buffer.data() + kGuard, sizeof o);
            if (o) CFRelease(o);
        }
        return r;
    }

    // Both null outs of a read are refused.
    void nullOuts(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 room) {
        std::vector<uint8_t> buffer(room + 8, 0);
        UInt32 size = 0;
        EXPECT_EQ(host().getPropertyData(object, kReaderPid, a, 0, nullptr, room, &size, nullptr),
                  kNope)
            << "null data";
        EXPECT_EQ(
            host().getPropertyData(object, kReaderPid, a, 0, nullptr, room, nullptr, buffer.data()),
            kNope)
            << "null size";
    }

    // A settable address: sizes short of what it needs are refused, null
    // data at a size that fits is refused after the size check; exact: only
    // the needed size fits.
    void setsAtEverySize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 needed,
                         bool exact) {
        std::vector<uint8_t> zeros(needed + 16, 0);
        for (UInt32 size : {0u, needed - 1, needed, needed + 16}) {
            SCOPED_TRACE("set size " + std::to_string(size));
            const bool fits = size == needed || (size > needed && !exact);
            if (!fits) {
                EXPECT_EQ(
                    host().setPropertyData(object, kReaderPid, a, 0, nullptr, size, zeros.data()),
                    kSiz);
            }
            EXPECT_EQ(host().setPropertyData(object, kReaderPid, a, 0, nullptr, size, nullptr),
                      fits ? OSStatus(kIOReturnInternalError) : kSiz);
        }
    }

    AudioObjectID device = 0;

private:
    hx::test::TempRoot mRoot;
    hx::devroad::DeviceRoad mRoad;
    std::unique_ptr<ServerHost> mHost;
};

using ShortRoom = decltype(ReadRow::shortRoom);

// The device's read table by selector (the first row of each).
const ReadRow* readRowOf(UInt32 selector) {
    for (const ReadRow& r : kReadRows)
        if (code(r.sel) == selector) return &r;
    return nullptr;
}

// The read at rooms 0, needed - 1, needed and needed + 16: with room enough
// it succeeds with the needed size ('cust' writes its entries, one fewer
// than its room), short of it a fixed value is '!siz', a list writes what
// fits, a quiet one writes nothing; never a byte outside the room.
void readsAtEveryRoom(PropertyStack& stack, AudioObjectID object,
                      const AudioObjectPropertyAddress& a, UInt32 needed, ShortRoom shortRoom,
                      bool objectValued) {
    for (UInt32 room : {0u, needed - 1, needed, needed + 16}) {
        if (room > needed + 16) continue; // needed 0: no room short of it
        SCOPED_TRACE("room " + std::to_string(room));
        const PropertyStack::Read r = stack.read(object, a, room, objectValued);
        if (room >= needed) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.size,
                      a.mSelector == fcc("cust") ? qnas::kCustomPropertyCount * 12 : needed);
        } else if (shortRoom == ReadRow::Fixed) {
            EXPECT_EQ(r.status, kSiz);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_LE(r.size, room);
            if (shortRoom == ReadRow::Quiet) {
                EXPECT_EQ(r.size, 0u);
            }
        }
    }
    stack.nullOuts(object, a, needed);
}

// Runs a row on a booted stack; each test hands it to a process of its
// own (the plug-in is one per process).
template <void (*Row)(PropertyStack&)> void onBootedStack() {
    PropertyStack stack;
    ASSERT_NO_FATAL_FAILURE(stack.boot());
    Row(stack);
}

// The device: the table's presence, settability and size of every selector
// (the unknown codes among them) and the custom codes in every scope and
// element; at every address where a readable selector is present, reads at
// every room and null outs; at every address of a settable one, sets at
// every size and with null data; a set of any other is refused 'who?'.
void deviceTable(PropertyStack& stack) {
    const AudioObjectID device = stack.device;
    struct Entry {
        UInt32 sel;
        Where where;
        bool settable;
        int size[4];
    };
    std::vector<Entry> entries;
    for (const Row& row : kTable)
        entries.push_back({code(row.sel),
                           row.where,
                           row.settable,
                           {row.size[0], row.size[1], row.size[2], row.size[3]}});
    for (const auto& custom : qnas::QnASCustomProperties)
        entries.push_back({custom.mSelector,
                           Where::Any,
                           qnas::isSettableCustomProperty(custom.mSelector),
                           {8, 8, 8, 8}});
    ASSERT_EQ(entries.size(), std::size(kTable) + 31);
    size_t reads = 0, sets = 0;
    for (const Entry& e : entries)
        for (AudioObjectPropertyScope scope : kScopes)
            for (UInt32 element : kElements) {
                const AudioObjectPropertyAddress a{e.sel, scope, element};
                SCOPED_TRACE(describe(device, a));
                const bool present = presentAt(e.where, scope, element);
                const int size = e.size[scopeIndex(scope)];
                const PropertyStack::Answers got = stack.answers(device, a);
                EXPECT_EQ(got.has, present);
                // The frame asks presence first: where the selector is
                // absent every call is 'who?', where present the table's.
                EXPECT_EQ(got.settableStatus, present ? 0 : kUnknown);
                if (present) {
                    EXPECT_EQ(got.settable, e.settable);
                }
                EXPECT_EQ(got.sizeStatus, present ? 0 : kUnknown);
                if (present) {
                    EXPECT_EQ(got.size, UInt32(size));
                }
                const UInt32 zero[4] = {};
                if (!present) {
                    UInt32 written = 0, room[4] = {};
                    EXPECT_EQ(stack.host().getPropertyData(device, kReaderPid, a, 0, nullptr,
                                                           sizeof room, &written, room),
                              kUnknown);
                    EXPECT_EQ(stack.host().setPropertyData(device, kReaderPid, a, 0, nullptr,
                                                           sizeof zero, zero),
                              kUnknown);
                    continue;
                }
                if (const ReadRow* rr = readRowOf(e.sel)) {
                    readsAtEveryRoom(stack, device, a, UInt32(size), rr->shortRoom,
                                     kObjectAnswers.count(e.sel) == 1);
                    ++reads;
                }
                if (e.settable) {
                    stack.setsAtEverySize(device, a, UInt32(size), e.sel == fcc("nsrt"));
                    ++sets;
                } else {
                    EXPECT_EQ(stack.host().setPropertyData(device, kReaderPid, a, 0, nullptr,
                                                           UInt32(size), zero),
                              kAudioHardwareUnsupportedOperationError);
                }
            }
    // Every readable row of the table read somewhere, every settable code
    // set everywhere.
    EXPECT_GE(reads, std::size(kReadRows) - 1);
    EXPECT_EQ(sets, size_t(2 + 19) * std::size(kScopes) * std::size(kElements));
    // The rate list is the kernel's: read at every room with the size the
    // device answers.
    const AudioObjectPropertyAddress rates{fcc("nsr#"), kGlob, 0};
    const PropertyStack::Answers ranges = stack.answers(device, rates);
    ASSERT_TRUE(ranges.has);
    ASSERT_EQ(ranges.sizeStatus, 0);
    EXPECT_GT(ranges.size, 0u);
    EXPECT_EQ(ranges.size % 16, 0u);
    readsAtEveryRoom(stack, device, rates, ranges.size, ReadRow::List, false);
}

TEST(ServerPropertiesStack, TheDeviceAnswersItsTableEverywhereThroughTheHost) {
    servertest::inOwnProcess(onBootedStack<deviceTable>);
}

// What one of the plug-in's objects answers at its one address (global
// scope, element 0), by selector: settable, the size it needs, how a short
// room answers, whether it hands out an object.
struct ObjectRow {
    UInt32 sel;
    bool settable;
    UInt32 size;
    ShortRoom shortRoom;
    bool objectValued;
};

// Codes no object of the plug-in has, and one only the device has.
const UInt32 kUnknownCodes[] = {fcc("fsiz"), fcc("QNrt"), fcc("QnFW"), 0x7A9B3C11, fcc("nsrt")};

// Every selector of the object's rows and the unknown codes in every scope
// and element: present at global scope, element 0 only, there with the
// row's settability and size; a set of a settable one needs its exact size
// and refuses null data after the size check, a set of another is refused
// as unsupported; every read at every room keeps inside its room.
void checkObject(PropertyStack& stack, AudioObjectID object, const std::vector<ObjectRow>& rows,
                 const std::vector<UInt32>& absent = {}, const std::set<UInt32>& skipReads = {},
                 const std::set<UInt32>& noWrite = {}) {
    std::vector<UInt32> all;
    for (const ObjectRow& r : rows)
        all.push_back(r.sel);
    all.insert(all.end(), std::begin(kUnknownCodes), std::end(kUnknownCodes));
    all.insert(all.end(), absent.begin(), absent.end());
    for (UInt32 sel : all) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const ObjectRow& r) { return r.sel == sel; });
        for (AudioObjectPropertyScope scope : kScopes)
            for (UInt32 element : kElements) {
                const AudioObjectPropertyAddress a{sel, scope, element};
                SCOPED_TRACE(describe(object, a));
                const bool present = row != rows.end() && scope == kGlob && element == 0;
                const PropertyStack::Answers got = stack.answers(object, a);
                EXPECT_EQ(got.has, present);
                EXPECT_EQ(got.settableStatus, present ? 0 : kUnknown);
                EXPECT_EQ(got.sizeStatus, present ? 0 : kUnknown);
                const UInt32 zero[16] = {};
                if (!present) {
                    EXPECT_EQ(
                        stack.host().setPropertyData(object, kReaderPid, a, 0, nullptr, 4, zero),
                        kUnknown);
                    continue;
                }
                EXPECT_EQ(got.settable, row->settable);
                EXPECT_EQ(got.size, row->size);
                if (!skipReads.count(sel))
                    readsAtEveryRoom(stack, object, a, row->size, row->shortRoom,
                                     row->objectValued);
                if (noWrite.count(sel)) {
                    // Settable by the table, yet the control writes no such
                    // value: every set is refused as unknown.
                    for (UInt32 size : {0u, row->size, row->size + 16})
                        EXPECT_EQ(stack.host().setPropertyData(object, kReaderPid, a, 0, nullptr,
                                                               size, zero),
                                  kUnknown);
                } else if (row->settable)
                    stack.setsAtEverySize(object, a, row->size, true);
                else
                    EXPECT_EQ(stack.host().setPropertyData(object, kReaderPid, a, 0, nullptr,
                                                           row->size, zero),
                              kAudioHardwareUnsupportedOperationError);
            }
    }
}

// The plug-in object, the streams and the controls the device owns.
void plugInStreamsAndControls(PropertyStack& stack) {
    const auto F = ReadRow::Fixed;
    const auto L = ReadRow::List;
    {
        SCOPED_TRACE("the plug-in");
        const AudioObjectID plugIn = kAudioObjectPlugInObject;
        checkObject(stack, plugIn,
                    {{fcc("bcls"), false, 4, F, false},
                     {fcc("clas"), false, 4, F, false},
                     {fcc("stdv"), false, 4, F, false},
                     {fcc("ownd"), false, 4, L, false},
                     {fcc("dev#"), false, 4, L, false},
                     {fcc("lmak"), false, 8, F, true},
                     {fcc("rsrc"), false, 8, F, true},
                     {fcc("uidd"), false, 4, F, false}},
                    {fcc("uid "), fcc("ltnc"), fcc("sdir"), fcc("celm")}, {fcc("uidd")});
        // 'uidd' translates the device's UID to its ID, another UID to none.
        CFStringRef uid = nullptr;
        UInt32 size = 0;
        ASSERT_EQ(stack.host().getPropertyData(stack.device, kReaderPid, {fcc("uid "), kGlob, 0}, 0,
                                               nullptr, sizeof uid, &size, &uid),
                  0);
        ASSERT_NE(uid, nullptr);
        CFStringRef other = CFSTR("NOT-A-DEVICE");
        for (CFStringRef q : {uid, other}) {
            AudioObjectID found = 0x5555;
            EXPECT_EQ(stack.host().getPropertyData(plugIn, kReaderPid, {fcc("uidd"), kGlob, 0},
                                                   sizeof q, &q, sizeof found, &size, &found),
                      0);
            EXPECT_EQ(found, q == uid ? stack.device : 0u);
        }
        CFRelease(uid);
    }
    const std::vector<AudioObjectID> owned = stack.owned();
    ASSERT_EQ(owned.size(), 8u);
    std::map<UInt32, int> classes;
    for (AudioObjectID object : owned) {
        const UInt32 cls = stack.word(object, "clas");
        ++classes[cls];
        SCOPED_TRACE(describe(object, {cls, kGlob, 0}));
        std::vector<UInt32> absent;
        std::vector<ObjectRow> rows = {{fcc("bcls"), false, 4, F, false},
                                       {fcc("clas"), false, 4, F, false},
                                       {fcc("stdv"), false, 4, F, false}};
        if (cls == fcc("astr")) {
            UInt32 formats = 0;
            ASSERT_EQ(stack.host().getPropertyDataSize(object, kReaderPid, {fcc("pfta"), kGlob, 0},
                                                       0, nullptr, &formats),
                      0);
            ASSERT_GT(formats, 0u);
            ASSERT_EQ(formats % 56, 0u);
            rows.insert(rows.end(), {{fcc("ownd"), false, 0, L, false},
                                     {fcc("ltnc"), false, 4, F, false},
                                     {fcc("pft "), true, 40, F, false},
                                     {fcc("pfta"), false, formats, L, false},
                                     {fcc("sact"), true, 4, F, false},
                                     {fcc("schn"), false, 4, F, false},
                                     {fcc("sdir"), false, 4, F, false},
                                     {fcc("sfma"), false, formats, L, false},
                                     {fcc("sfmt"), true, 40, F, false},
                                     {fcc("term"), false, 4, F, false}});
            absent.insert(absent.end(), {fcc("celm"), fcc("lcsv"), fcc("bcvl"), fcc("scci")});
        } else {
            rows.insert(rows.end(), {{fcc("ownd"), false, 0, L, false},
                                     {fcc("celm"), false, 4, F, false},
                                     {fcc("cscp"), false, 4, F, false}});
            // The level and mute values are there when the kernel has the
            // control's unit: all of a kind or none, at global scope,
            // element 0.
            const auto has = [&](const char(&sel)[5]) {
                return stack.host().hasProperty(object, kReaderPid, {fcc(sel), kGlob, 0});
            };
            if (cls == fcc("vlme")) {
                const std::vector<ObjectRow> levels = {{fcc("lcdr"), true, 16, F, false},
                                                       {fcc("lcds"), true, 4, F, false},
                                                       {fcc("lcdv"), true, 4, F, false},
                                                       {fcc("lcsd"), true, 4, F, false},
                                                       {fcc("lcsv"), true, 4, F, false}};
                if (has("lcsv"))
                    rows.insert(rows.end(), levels.begin(), levels.end());
                else
                    for (const ObjectRow& r : levels)
                        absent.push_back(r.sel);
                absent.insert(absent.end(), {fcc("bcvl"), fcc("scci")});
            } else if (cls == fcc("mute")) {
                if (has("bcvl"))
                    rows.push_back({fcc("bcvl"), true, 4, F, false});
                else
                    absent.push_back(fcc("bcvl"));
                absent.insert(absent.end(), {fcc("lcsv"), fcc("scci")});
            } else if (cls == fcc("dsrc")) {
                UInt32 items = 0;
                ASSERT_EQ(stack.host().getPropertyDataSize(
                              object, kReaderPid, {fcc("scai"), kGlob, 0}, 0, nullptr, &items),
                          0);
                ASSERT_GT(items, 0u);
                rows.insert(rows.end(), {{fcc("scai"), true, items, L, false},
                                         {fcc("scci"), true, 4, F, false},
                                         {fcc("scin"), true, 8, F, true}});
                absent.insert(absent.end(), {fcc("lcsv"), fcc("bcvl")});
            } else
                ADD_FAILURE() << "a class of no control";
        }
        checkObject(stack, object, rows, absent, {fcc("scin")}, {fcc("scai"), fcc("scin")});
        if (cls == fcc("dsrc")) {
            // 'scin' names the item its qualifier gives; no qualifier is
            // '!siz'.
            const AudioObjectPropertyAddress a{fcc("scin"), kGlob, 0};
            CFStringRef name = nullptr;
            UInt32 size = 0, item = 1;
            EXPECT_EQ(stack.host().getPropertyData(object, kReaderPid, a, 0, nullptr, sizeof name,
                                                   &size, &name),
                      kSiz);
            ASSERT_EQ(stack.host().getPropertyData(object, kReaderPid, a, sizeof item, &item,
                                                   sizeof name, &size, &name),
                      0);
            ASSERT_NE(name, nullptr);
            EXPECT_GT(CFStringGetLength(name), 0);
            CFRelease(name);
        }
    }
    // Two streams, two volumes, two mutes, two data sources.
    EXPECT_EQ(classes[fcc("astr")], 2);
    EXPECT_EQ(classes[fcc("vlme")], 2);
    EXPECT_EQ(classes[fcc("mute")], 2);
    EXPECT_EQ(classes[fcc("dsrc")], 2);
}

TEST(ServerPropertiesStack, ThePlugInStreamsAndControlsAnswerEverywhereThroughTheHost) {
    servertest::inOwnProcess(onBootedStack<plugInStreamsAndControls>);
}

// Calls on IOKit connections while an observer is set, on any thread.
class ConnectCalls {
public:
    ConnectCalls() {
        hx::iokit::setConnectCallObserver([this](const hx::iokit::ConnectCall&) { ++mCount; });
    }
    ~ConnectCalls() { hx::iokit::setConnectCallObserver({}); }
    uint64_t count() const { return mCount.load(); }

private:
    std::atomic<uint64_t> mCount{0};
};

// Every custom code the host may write, each with values of the wrong kind
// (null, a number, a string, data, a dictionary: all but its own), data or
// a dictionary it cannot take, a size short of a reference and null data:
// each refused, and not one call reaches an IOKit connection, nor is a
// change requested. The debug overrides take any value and stay in the
// plug-in. A right value to the foot switch mode does reach the kernel.
void wrongKindsReachNoConnectCall(PropertyStack& stack) {
    SInt32 three = 3;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &three);
    CFStringRef string = CFSTR("3");
    const uint8_t bytes[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    CFDataRef shortData = CFDataCreate(nullptr, bytes, 4);
    CFDataRef eleven = CFDataCreate(nullptr, bytes, 11);
    CFDictionaryRef emptyDictionary =
        CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    enum Kind { Number, Data, Dictionary, Debug };
    const std::map<UInt32, Kind> kinds = {
        {fcc("QnCS"), Number},     {fcc("QnDM"), Number},     {fcc("QnFM"), Number},
        {fcc("QnFP"), Number},     {fcc("QnOS"), Number},     {fcc("QnU1"), Number},
        {fcc("QnSt"), Number},     {fcc("QnMM"), Number},     {fcc("QnMB"), Data},
        {fcc("QnRB"), Data},       {fcc("QnRM"), Data},       {fcc("QnRo"), Data},
        {fcc("QnMF"), Dictionary}, {fcc("QnSV"), Dictionary}, {fcc("DbSI"), Debug},
        {fcc("DbSO"), Debug},      {fcc("DbLI"), Debug},      {fcc("DbLO"), Debug},
        {fcc("DbWA"), Debug}};
    struct Value {
        const char* name;
        CFTypeRef value;
        Kind own; // the kind this value is of (Debug: none)
    };
    const Value values[] = {
        {"null", nullptr, Debug},       {"a number", number, Number},
        {"a string", string, Debug},    {"short data", shortData, Data},
        {"eleven bytes", eleven, Data}, {"an empty dictionary", emptyDictionary, Dictionary}};
    const size_t changesBefore = stack.host().configurationChanges().size();
    size_t cases = 0;
    {
        ConnectCalls calls;
        for (const auto& custom : qnas::QnASCustomProperties) {
            if (!qnas::isSettableCustomProperty(custom.mSelector)) continue;
            ASSERT_EQ(kinds.count(custom.mSelector), 1u);
            const Kind kind = kinds.at(custom.mSelector);
            const AudioObjectPropertyAddress a{custom.mSelector, kGlob, 0};
            for (const Value& v : values) {
                SCOPED_TRACE(describe(stack.device, a) + " " + v.name);
                if (kind == Number && v.own == Number) continue; // a value the kernel would take
                const OSStatus status = stack.host().setPropertyData(
                    stack.device, kReaderPid, a, 0, nullptr, sizeof v.value, &v.value);
                if (kind == Debug)
                    EXPECT_EQ(status, 0); // any value; a non-number clears
                else if (v.own != kind)
                    EXPECT_EQ(status, OSStatus(kIOReturnBadArgument));
                else if (custom.mSelector == fcc("QnRo"))
                    EXPECT_EQ(status, OSStatus(kIOReturnBadArgument)); // under 12 bytes
                else
                    EXPECT_EQ(status, OSStatus(kIOReturnInternalError)); // the bridge's check
                ++cases;
            }
            // A size short of a reference, and null data.
            EXPECT_EQ(
                stack.host().setPropertyData(stack.device, kReaderPid, a, 0, nullptr, 4, &number),
                kSiz);
            EXPECT_EQ(stack.host().setPropertyData(stack.device, kReaderPid, a, 0, nullptr,
                                                   sizeof number, nullptr),
                      OSStatus(kIOReturnInternalError));
        }
        stack.settle();
        EXPECT_EQ(calls.count(), 0u);
    }
    // Numbers: all five others; data, dictionaries and debug codes: all six.
    EXPECT_EQ(cases, size_t(8 * 5 + 4 * 6 + 2 * 6 + 5 * 6));
    EXPECT_EQ(stack.host().configurationChanges().size(), changesBefore);

    // The observer sees what does reach the kernel.
    ConnectCalls calls;
    SInt32 mode = 1;
    CFNumberRef footSwitch = CFNumberCreate(nullptr, kCFNumberSInt32Type, &mode);
    EXPECT_EQ(stack.host().setPropertyData(stack.device, kReaderPid, {fcc("QnFM"), kGlob, 0}, 0,
                                           nullptr, sizeof footSwitch, &footSwitch),
              0);
    EXPECT_GT(calls.count(), 0u);
    CFRelease(footSwitch);
    CFRelease(number);
    CFRelease(shortData);
    CFRelease(eleven);
    CFRelease(emptyDictionary);
}

TEST(ServerPropertiesStack, WrongKindsAndShortDataOnEveryCustomSetReachNoIOKitConnection) {
    servertest::inOwnProcess(onBootedStack<wrongKindsReachNoConnectCall>);
}

// The dictionary 'QnIO' hands out is the reader's to release: after the
// release, later reads answer the same contents.
void releasingTheIOReadLeavesLaterReadsIntact(PropertyStack& stack) {
    const AudioObjectPropertyAddress a{fcc("QnIO"), kGlob, 0};
    const auto read = [&] {
        CFTypeRef o = nullptr;
        UInt32 size = 0;
        EXPECT_EQ(stack.host().getPropertyData(stack.device, kReaderPid, a, 0, nullptr, sizeof o,
                                               &size, &o),
                  0);
        EXPECT_EQ(size, sizeof o);
        return o;
    };
    CFTypeRef first = read();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(CFGetTypeID(first), CFDictionaryGetTypeID());
    const CFIndex entries = CFDictionaryGetCount(static_cast<CFDictionaryRef>(first));
    EXPECT_GT(entries, 0);
    CFTypeRef copy = CFPropertyListCreateDeepCopy(nullptr, first, kCFPropertyListImmutable);
    ASSERT_NE(copy, nullptr);
    CFRelease(first);
    for (int i = 0; i < 3; ++i) {
        CFTypeRef again = read();
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(CFEqual(again, copy)) << "read " << i;
        CFRelease(again);
    }
    CFRelease(copy);
}

TEST(ServerPropertiesStack, ReleasingTheIOReadLeavesLaterReadsIntact) {
    servertest::inOwnProcess(onBootedStack<releasingTheIOReadLeavesLaterReadsIntact>);
}

// The device answers each reader by its process name, through the host: a
// refused reader is refused everywhere, the others read the device's name
// and transport type of the shared table.
void readersByName(PropertyStack& stack) {
    constexpr pid_t kNoProcess = 987654;
    for (const ReaderRow& c : kReaders) {
        SCOPED_TRACE(*c.name ? c.name : "a pid of no process");
        hx::sys::clearFakeProcesses();
        // The process table's name is cut as the kernel cuts it: 15 bytes.
        if (*c.name)
            hx::sys::addFakeProcess(
                {kReaderPid, c.name, std::string(c.name).substr(0, 15), 'S', 501});
        const pid_t pid = *c.name ? kReaderPid : kNoProcess;
        const auto get = [&](const char* sel, UInt32 room, void* data, UInt32& size) {
            return stack.host().getPropertyData(stack.device, pid, {code(sel), kGlob, 0}, 0,
                                                nullptr, room, &size, data);
        };
        CFTypeRef name = nullptr;
        UInt32 size = 0;
        ASSERT_EQ(get("lnam", sizeof name, &name, size), c.status);
        if (c.status) {
            std::vector<uint8_t> room(400, 0);
            for (const char* sel : kRefusedReaderSelectors)
                EXPECT_EQ(get(sel, UInt32(room.size()), room.data(), size), c.status) << sel;
            continue;
        }
        ASSERT_NE(name, nullptr);
        ASSERT_EQ(size, sizeof name);
        char buffer[64] = {};
        CFStringGetCString(static_cast<CFStringRef>(name), buffer, sizeof buffer,
                           kCFStringEncodingUTF8);
        CFRelease(name);
        EXPECT_STREQ(buffer, c.lnam);
        UInt32 tran = 0;
        EXPECT_EQ(get("tran", sizeof tran, &tran, size), 0);
        EXPECT_EQ(size, sizeof tran);
        EXPECT_EQ(tran, c.tran);
    }
}

TEST(ServerPropertiesStack, ReadersByNameThroughTheHost) {
    servertest::inOwnProcess(onBootedStack<readersByName>);
}

// The kernel settings the plug-in reads back: a set reaches the kernel
// (read back through the same selector); a set whose kernel call fails
// answers 0xE00002C9 and leaves the kernel's value as it was.
void kernelSettingsAnswerTheKernelsOutcome(PropertyStack& stack) {
    constexpr UInt32 kServerClientType = 3; // the plug-in's connection to the kernel
    const auto readBack = [&](UInt32 selector) {
        CFTypeRef o = nullptr;
        UInt32 size = 0;
        EXPECT_EQ(stack.host().getPropertyData(stack.device, kReaderPid, {selector, kGlob, 0}, 0,
                                               nullptr, sizeof o, &size, &o),
                  0);
        SInt32 v = -1;
        if (CFGetTypeID(o) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(o), kCFNumberSInt32Type, &v);
        if (o) CFRelease(o);
        return v;
    };
    const auto write = [&](UInt32 selector, SInt32 value) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
        const OSStatus status = stack.host().setPropertyData(
            stack.device, kReaderPid, {selector, kGlob, 0}, 0, nullptr, sizeof n, &n);
        CFRelease(n);
        stack.settle();
        return status;
    };
    // The HX-5100's kernel keeps no digital-out selector (only the bulk
    // encoder's product routes by it): its read-back stays the kernel's 0.
    const struct {
        const char* sel;
        SInt32 set, refused, kept;
    } rows[] = {{"QnDM", 1, 0, 1}, {"QnU1", 1, 0, 1}, {"QnOS", 1, 0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sel);
        const UInt32 selector = code(r.sel);
        ASSERT_NE(readBack(selector), r.set);
        ASSERT_EQ(write(selector, r.set), 0);
        EXPECT_EQ(readBack(selector), r.kept);
        hx::iokit::failNextCall(kServerClientType);
        EXPECT_EQ(write(selector, r.refused), OSStatus(kIOReturnInternalError));
        hx::iokit::clearFailNextCall();
        EXPECT_EQ(readBack(selector), r.kept);
    }
}

TEST(ServerPropertiesStack, KernelSettingsAnswerTheKernelsOutcomeThroughTheHost) {
    servertest::inOwnProcess(onBootedStack<kernelSettingsAnswerTheKernelsOutcome>);
}

// The device deactivated under the host: it still answers its table
// (presence, settability, size), refuses reads and writes with 'stop' and
// requests no change.
void inactiveDeviceThroughTheHost(PropertyStack& stack) {
    QnASPlugInObject* device = QnASPlugInObjectMap::CopyObjectByObjectID(stack.device);
    ASSERT_NE(device, nullptr);
    device->Deactivate();
    EXPECT_FALSE(device->IsActive());
    QnASPlugInObjectMap::ReleaseObject(device);
    stack.settle();
    const size_t changesBefore = stack.host().configurationChanges().size();

    const AudioObjectPropertyAddress rate{fcc("nsrt"), kGlob, 0};
    const PropertyStack::Answers a = stack.answers(stack.device, rate);
    EXPECT_TRUE(a.has);
    EXPECT_EQ(a.settableStatus, 0);
    EXPECT_TRUE(a.settable);
    EXPECT_EQ(a.sizeStatus, 0);
    EXPECT_EQ(a.size, 8u);
    for (const char* sel : {"clas", "nsrt", "lnam", "tran"}) {
        SCOPED_TRACE(sel);
        EXPECT_EQ(stack.read(stack.device, {code(sel), kGlob, 0}, 16, false).status,
                  kAudioHardwareNotRunningError);
    }
    // Every set meets the driver's frame first, which answers 'stop' for an
    // inactive object whatever the property: unknown, not settable or
    // settable; nothing reaches the kernel.
    ConnectCalls calls;
    const Float64 newRate = 44100;
    for (UInt32 selector : {fcc("QNrt"), UInt32(0x1F2E3D4C), fcc("lnam"), fcc("nsrt")}) {
        SCOPED_TRACE(describe(stack.device, {selector, kGlob, 0}));
        const AudioObjectPropertyAddress at{selector, kGlob, 0};
        EXPECT_EQ(stack.host().setPropertyData(stack.device, kReaderPid, at, 0, nullptr,
                                               sizeof newRate, &newRate),
                  kAudioHardwareNotRunningError);
    }
    EXPECT_EQ(stack.host().setPropertyData(stack.device, kReaderPid, rate, 0, nullptr, 2, nullptr),
              kAudioHardwareNotRunningError);
    stack.settle();
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_EQ(stack.host().configurationChanges().size(), changesBefore);
}

TEST(ServerPropertiesStack, AnInactiveDeviceAnswersTheTableButNoReadsThroughTheHost) {
    servertest::inOwnProcess(onBootedStack<inactiveDeviceThroughTheHost>);
}

// Products with answers of their own, each on a simulated model carrying
// the product's identity (the driver matches it with that identity's
// personality), through the host.
class ProductStack {
public:
    explicit ProductStack(const hx::harness::HarnessOptions& o) : mMachine(o) {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::sys::setOwnUid(501);
        hx::sys::hideRealProcesses(true);
        hx::sys::addFakeProcess({kReaderPid, "", "SomeApp", 'S', 501});
    }
    ~ProductStack() {
        if (mHost) mHost->shutdown();
        hx::sys::clearFakeProcesses();
        hx::sys::hideRealProcesses(false);
    }
    void boot() {
        ASSERT_TRUE(mMachine.boot()) << mMachine.lastError();
        hx::kern::waitQuiet();
        ASSERT_NO_FATAL_FAILURE(servertest::startServerHost(mHost));
        device = servertest::awaitListedDevice(
            host(), [&] { settle(); }, [&] { mMachine.idle(10000); });
        ASSERT_NE(device, 0u);
        settle();
    }
    void settle() {
        hx::kern::waitQuiet();
        mHost->settle();
    }
    ServerHost& host() { return *mHost; }

    OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 room, void* data,
                 UInt32& size) {
        return host().getPropertyData(object, kReaderPid, a, 0, nullptr, room, &size, data);
    }
    std::string text(const AudioObjectPropertyAddress& a) {
        CFStringRef s = nullptr;
        UInt32 size = 0;
        EXPECT_EQ(get(device, a, sizeof s, &s, size), 0);
        if (!s) return "(none)";
        char buffer[256] = {};
        CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
        CFRelease(s);
        return buffer;
    }
    // The device's one stream of a direction (0: none).
    AudioObjectID stream(bool input) {
        AudioObjectID ids[2] = {};
        UInt32 size = 0;
        EXPECT_EQ(get(device, {fcc("stm#"), input ? kInpt : kOutp, 0}, sizeof ids, ids, size), 0);
        return size >= 4 ? ids[0] : 0;
    }
    // Writes the output stream's physical format as it reads: the status,
    // and whether a change was requested.
    std::pair<OSStatus, bool> rewritePhysicalFormat() {
        const AudioObjectID out = stream(false);
        EXPECT_NE(out, 0u);
        AudioStreamBasicDescription f{};
        UInt32 size = 0;
        EXPECT_EQ(get(out, {fcc("pft "), kGlob, 0}, sizeof f, &f, size), 0);
        const size_t before = host().configurationChanges().size();
        const OSStatus s = host().setPropertyData(out, kReaderPid, {fcc("pft "), kGlob, 0}, 0,
                                                  nullptr, sizeof f, &f);
        settle();
        return {s, host().configurationChanges().size() != before};
    }
    Boolean settable(AudioObjectID object, const char (&sel)[5]) {
        Boolean b = 2;
        EXPECT_EQ(host().isPropertySettable(object, kReaderPid, {fcc(sel), kGlob, 0}, &b), 0);
        return b;
    }

    AudioObjectID device = 0;

private:
    hx::test::TempRoot mRoot;
    hx::harness::ClientHarness mMachine;
    std::unique_ptr<ServerHost> mHost;
};

struct Product {
    const char* name;
    hx::harness::HarnessOptions (*options)();
    void (*check)(ProductStack&);
};

hx::harness::HarnessOptions
identity(uint16_t vendor, uint16_t product,
         hx::harness::DeviceKind kind = hx::harness::DeviceKind::HX5100) {
    hx::harness::HarnessOptions o;
    o.vendorID = vendor;
    o.productID = product;
    o.device = kind;
    return o;
}

const Product kProducts[] = {
    {"Trunk2", [] { return identity(kTrunkVendorID, kTrunk2ProductID); },
     [](ProductStack& p) {
         // Two clock sources of its own names, channels named by number.
         UInt32 ids[2] = {}, size = 0;
         EXPECT_EQ(p.get(p.device, {fcc("csc#"), kGlob, 0}, sizeof ids, ids, size), 0);
         EXPECT_EQ(size, 8u);
         EXPECT_EQ(p.text({fcc("lchn"), kInpt, 1}), "IN 1");
         EXPECT_EQ(p.text({fcc("lchn"), kOutp, 2}), "OUT 2");
     }},
    {"a product named with the suffix",
     [] {
         return identity(DeviceFamilies::kCoreAudioSuffix[0].vendor,
                         DeviceFamilies::kCoreAudioSuffix[0].product);
     },
     [](ProductStack& p) {
         const std::string name = p.text({fcc("lnam"), kGlob, 0});
         const std::string suffix = "_CoreAudio";
         ASSERT_GT(name.size(), suffix.size());
         EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix) << name;
         CFNumberRef n = nullptr;
         UInt32 size = 0;
         ASSERT_EQ(p.get(p.device, {fcc("QnPD"), kGlob, 0}, sizeof n, &n, size), 0);
         ASSERT_NE(n, nullptr);
         SInt32 product = 0;
         CFNumberGetValue(n, kCFNumberSInt32Type, &product);
         CFRelease(n);
         EXPECT_EQ(product, SInt32(SInt16(DeviceFamilies::kCoreAudioSuffix[0].product)));
     }},
    {"Sorvik Farlane",
     [] {
         return identity(kSorvikVendorID, kSorvikFarlane1ProductIDs[0],
                         hx::harness::DeviceKind::Farlane1);
     },
     [](ProductStack& p) {
         // The physical format is the kernel's: not settable, a write
         // unsupported, nothing requested; the virtual format settable.
         const AudioObjectID out = p.stream(false);
         EXPECT_FALSE(p.settable(out, "pft "));
         EXPECT_TRUE(p.settable(out, "sfmt"));
         const auto [status, changed] = p.rewritePhysicalFormat();
         EXPECT_EQ(status, kAudioHardwareUnsupportedOperationError);
         EXPECT_FALSE(changed);
     }},
    {"LX-420",
     [] {
         hx::harness::HarnessOptions o = identity(kKorvexVendorID, kKorvexLX420ProductID);
         o.featureFlags = std::vector<uint8_t>{}; // a personality of its own, no features
         return o;
     },
     [](ProductStack& p) {
         // A format write is accepted and ignored.
         EXPECT_TRUE(p.settable(p.stream(false), "pft "));
         const auto [status, changed] = p.rewritePhysicalFormat();
         EXPECT_EQ(status, 0);
         EXPECT_FALSE(changed);
     }},
    {"HX-5100", [] { return hx::harness::HarnessOptions{}; },
     [](ProductStack& p) {
         // The same write on the HX-5100 is a change requested and performed.
         EXPECT_TRUE(p.settable(p.stream(false), "pft "));
         const auto [status, changed] = p.rewritePhysicalFormat();
         EXPECT_EQ(status, 0);
         EXPECT_TRUE(changed);
     }},
    {"output-only",
     [] {
         hx::harness::HarnessOptions o;
         o.featureFlags = std::vector<uint8_t>{10};
         return o;
     },
     [](ProductStack& p) {
         // No input stream, the input not the default.
         UInt32 v = 7, size = 0;
         EXPECT_EQ(p.get(p.device, {fcc("dflt"), kInpt, 0}, 4, &v, size), 0);
         EXPECT_EQ(v, 0u);
         EXPECT_EQ(p.get(p.device, {fcc("dflt"), kOutp, 0}, 4, &v, size), 0);
         EXPECT_EQ(v, 1u);
         EXPECT_EQ(p.stream(true), 0u);
         EXPECT_NE(p.stream(false), 0u);
     }},
    {"the digital-out selector product",
     [] {
         hx::harness::HarnessOptions o =
             identity(kBulkSelectorVendorID, kBulkSelectorProductID, hx::harness::DeviceKind::Bulk);
         o.rate = 48000;
         o.channels = 8;
         return o;
     },
     [](ProductStack& p) {
         // Its kernel keeps the digital-out selector: a set reaches the
         // kernel and reads back through it; one the kernel refuses answers
         // 0xE00002C9 and leaves it.
         const auto readBack = [&p] {
             CFTypeRef o = nullptr;
             UInt32 size = 0;
             EXPECT_EQ(p.get(p.device, {fcc("QnOS"), kGlob, 0}, sizeof o, &o, size), 0);
             SInt32 v = -1;
             if (o && CFGetTypeID(o) == CFNumberGetTypeID())
                 CFNumberGetValue(static_cast<CFNumberRef>(o), kCFNumberSInt32Type, &v);
             if (o) CFRelease(o);
             return v;
         };
         const auto write = [&p](SInt32 value) {
             CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
             const OSStatus status = p.host().setPropertyData(
                 p.device, kReaderPid, {fcc("QnOS"), kGlob, 0}, 0, nullptr, sizeof n, &n);
             CFRelease(n);
             p.settle();
             return status;
         };
         ASSERT_EQ(readBack(), 0);
         EXPECT_EQ(write(2), 0);
         EXPECT_EQ(readBack(), 2);
         hx::iokit::failNextCall(3); // the plug-in's connection to the kernel
         EXPECT_EQ(write(3), OSStatus(kIOReturnInternalError));
         hx::iokit::clearFailNextCall();
         EXPECT_EQ(readBack(), 2);
     }},
};

const Product* gProduct = nullptr;

void productRow() {
    ProductStack stack(gProduct->options());
    ASSERT_NO_FATAL_FAILURE(stack.boot());
    gProduct->check(stack);
}

class ServerProductsStack : public ::testing::TestWithParam<const Product*> {};

TEST_P(ServerProductsStack, AnswersOfItsOwnThroughTheHost) {
    gProduct = GetParam();
    SCOPED_TRACE(gProduct->name);
    servertest::inOwnProcess(productRow);
}

INSTANTIATE_TEST_SUITE_P(Products, ServerProductsStack,
                         ::testing::Values(&kProducts[0], &kProducts[1], &kProducts[2],
                                           &kProducts[3], &kProducts[4], &kProducts[5],
                                           &kProducts[6]),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param->name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

} // namespace
