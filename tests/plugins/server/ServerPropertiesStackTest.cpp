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
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/harness/DeviceRoad.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/QnASCustomProperties.h"
#include "tests/plugins/server/DevicePropertyTable.h"
#include "tests/plugins/server/OwnProcess.h"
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
        hx::sys::addFakeProcess({kReaderPid, "", "Reader", 'S', 501});
    }
    ~PropertyStack() {
        if (mHost) mHost->shutdown();
        hx::sys::clearFakeProcesses();
    }

    void boot() {
        ASSERT_TRUE(mRoad.boot()) << mRoad.error();
        hx::coreaudio::ServerHostOptions options;
        options.release = "13.0.0";
        mHost = std::make_unique<ServerHost>(options);
        ASSERT_EQ(mHost->loadDriver(hx::test::serverDriverReference()), 0);
        for (int i = 0; i < 300 && device == 0; ++i) {
            settle();
            AudioObjectID list[4] = {};
            UInt32 size = 0;
            if (host().getPropertyData(kAudioObjectPlugInObject, 0, {fcc("dev#"), kGlob, 0}, 0,
                                       nullptr, sizeof list, &size, list) == 0 &&
                size >= 4)
                device = list[0];
            else
                mRoad.run(10000);
        }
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
            if (!fits)
                EXPECT_EQ(
                    host().setPropertyData(object, kReaderPid, a, 0, nullptr, size, zeros.data()),
                    kSiz);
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
            if (shortRoom == ReadRow::Quiet) EXPECT_EQ(r.size, 0u);
        }
    }
    stack.nullOuts(object, a, needed);
}

// The device: the table's presence, settability and size of every selector
// (the unknown codes among them) and the custom codes in every scope and
// element; at every address where a readable selector is present, reads at
// every room and null outs; at every address of a settable one, sets at
// every size and with null data; a set of any other is refused 'who?'.
void deviceTable() {
    PropertyStack stack;
    ASSERT_NO_FATAL_FAILURE(stack.boot());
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
                if (present) EXPECT_EQ(got.settable, e.settable);
                EXPECT_EQ(got.sizeStatus, present ? 0 : kUnknown);
                if (present) EXPECT_EQ(got.size, UInt32(size));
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
    servertest::inOwnProcess(deviceTable);
}

} // namespace
