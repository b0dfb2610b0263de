// The rows both transports' integration suites check against the HX-5100
// on the user-side calls alone: discovery and unplug, the calls and their
// limits, the shared memory, state changes heard by several ports, a
// client that takes a slot and the owner words, the time stamps and the
// streamed loopback. Each suite gives what only it can: a handle on the
// machine (plug, unplug, a state change from the driver), the task a
// "process" opens for, and how its time moves between looks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "abi/AudioSM.h"
#include "platform/base/HXClock.h"
#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_StateChange.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "sim/harness/kernel/HarnessTypes.h"
#include "platform/base/HXClock.h"
#include "platform/cf/CFNumber.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/IOKitLib.h"
#include "tests/system/UserSideRequests.h"

namespace userside {

constexpr const char* kServiceClass = "ZrKernelDeviceKorvexHX5100";
constexpr uint32_t kAudioClient = 0, kNoUpdater = 4, kControlClient = 2;
constexpr uint32_t kDriverSMType = 1, kDeviceRingType = 4, kClientRingType = 5;
// A request code no client sends: the calls over the limits carry it, so a
// suite can show from the machine's count of requests by code that none of
// them reached the driver.
constexpr uint32_t kOverLimitCode = 0x7C17;

// What a suite's machine does when a row asks: one more HX-5100 on the bus,
// the one plugged last gone, the first device's driver telling its clients
// of a state change.
class MachineHandle {
public:
    virtual ~MachineHandle() = default;
    virtual IOReturn plug() = 0;
    virtual IOReturn unplug() = 0;
    virtual IOReturn stateChange(uint32_t code) = 0;
};

// One turn of this thread's run loop, 5 ms of the process's clock unless a
// source is handled; a suite whose own client must cycle while time passes
// gives its own turn.
using Turn = std::function<void()>;
inline void runLoopTurn() {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
}

// Turns until done() or 4,000 turns (about 20 s) passed.
template <typename Done> bool runUntil(Done done, const Turn& turn = runLoopTurn) {
    for (int i = 0; i < 4000 && !done(); ++i)
        turn();
    return done();
}

inline io_service_t firstService() {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(0, IOServiceMatching(kServiceClass), &it) != KERN_SUCCESS)
        return 0;
    io_service_t s = IOIteratorNext(it);
    IOObjectRelease(it);
    return s;
}

// An audio client as a user process opens one for its task: type 4 first,
// then type 0, its pid (Req 30) and its identity (Req 27).
inline io_connect_t openAudioClient(io_service_t service, task_t task = mach_task_self()) {
    io_connect_t none = 0, c = 0;
    IOServiceOpen(service, task, kNoUpdater, &none);
    if (IOServiceOpen(service, task, kAudioClient, &c) != KERN_SUCCESS) return 0;
    int pid = 0;
    if (pid_for_task(task, &pid) != KERN_SUCCESS) return 0;
    OSXDispatch rec{};
    size_t outSize = 0;
    qnWriteU32(&rec, kOSXDispatchValueOffset, uint32_t(pid));
    if (request(c, 30, rec, &outSize) != kIOReturnSuccess) return 0;
    rec = OSXDispatch{};
    if (request(c, 27, rec, &outSize) != kIOReturnSuccess) return 0;
    return c;
}

// One dispatch record through Req 35, as the control panels send them: the
// code and its value in, the value as the device answered it out.
inline IOReturn dispatch(io_connect_t c, uint32_t code, uint32_t& value) {
    OSXDispatch rec{};
    QN_Dispatch d{};
    d.code = code;
    d.data.ulValue = value;
    std::memcpy(rec.payload, &d, sizeof d);
    size_t outSize = 0;
    const IOReturn r = request(c, 35, rec, &outSize);
    std::memcpy(&d, rec.payload, sizeof d);
    value = d.data.ulValue;
    return r;
}

inline std::string uidOf(io_service_t s) {
    CFTypeRef uid = IORegistryEntryCreateCFProperty(s, CFSTR("deviceUID"), nullptr, 0);
    if (!uid) return {};
    char text[128] = {};
    CFStringGetCString(CFStringRef(uid), text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(uid);
    return text;
}

inline bool slotFree(const DriverSM* sm, int slot) {
    return audiosm::load64(&sm->mClients[slot].mClient) == 0;
}

struct Seen {
    std::vector<io_service_t> published;
    int terminated = 0;
    std::vector<uint32_t> messages;
    std::vector<uint32_t> stateChanges;
    // Everything heard on the port, in the order the callbacks ran: a state
    // change by its code, another message by its type, a terminated service.
    enum class Heard { StateChange, Message, Terminated };
    std::vector<std::pair<Heard, uint32_t>> order;
};

inline void onPublish(void* refCon, io_iterator_t it) {
    while (io_service_t s = IOIteratorNext(it))
        static_cast<Seen*>(refCon)->published.push_back(s);
}

inline void onTerminate(void* refCon, io_iterator_t it) {
    while (io_service_t s = IOIteratorNext(it)) {
        auto* seen = static_cast<Seen*>(refCon);
        ++seen->terminated;
        seen->order.emplace_back(Seen::Heard::Terminated, s);
        IOObjectRelease(s);
    }
}

// Every message in order; a state change is a 36-byte copy of the record.
inline void onInterest(void* refCon, io_service_t, natural_t type, void* argument) {
    auto* seen = static_cast<Seen*>(refCon);
    seen->messages.push_back(type);
    if (type == kIOMessageServicePropertyChange && argument) {
        QN_StateChange change;
        std::memcpy(&change, argument, sizeof change);
        EXPECT_EQ(change.mSize, 36u);
        seen->stateChanges.push_back(change.mCode);
        seen->order.emplace_back(Seen::Heard::StateChange, change.mCode);
    } else {
        seen->order.emplace_back(Seen::Heard::Message, type);
    }
}

// The state changes heard up to and including the first detach (later ones
// may still be on their way).
inline std::vector<uint32_t> untilDetached(const Seen& s) {
    auto end =
        std::find(s.stateChanges.begin(), s.stateChanges.end(), uint32_t(STC_ClientDetached));
    return std::vector<uint32_t>(s.stateChanges.begin(),
                                 end == s.stateChanges.end() ? end : end + 1);
}

inline bool heardDetach(const Seen& s) {
    const auto heard = untilDetached(s);
    return !heard.empty() && heard.back() == uint32_t(STC_ClientDetached);
}

// A client's start of 512-frame cycles on its mapped shared memory `sm`: the
// channel settings (48 kHz), Req 1 and Req 2. The slot Req 2 answered, none
// when a request failed.
inline std::optional<uint32_t> startCycles(io_connect_t c, mach_vm_address_t sm) {
    const QnChannelSettings cs{48000, 2, 24, 2, 24, 0};
    std::memcpy(reinterpret_cast<uint8_t*>(sm) + offsetof(DriverSM, mChannelSettings), &cs,
                sizeof cs);
    OSXDispatch rec{};
    size_t outSize = 0;
    if (request(c, 1, rec, &outSize) != kIOReturnSuccess) return std::nullopt;
    rec = OSXDispatch{};
    rec.frameSize = 512;
    qnWriteU32(&rec, kOSXDispatchValueOffset, 1);
    if (request(c, 2, rec, &outSize) != kIOReturnSuccess) return std::nullopt;
    return qnReadU32(&rec, kOSXDispatchValueOffset);
}

// A port delivering on this thread's run loop; nullptr when none was made.
inline IONotificationPortRef runLoopPort() {
    IONotificationPortRef port = IONotificationPortCreate(0);
    if (port)
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port),
                           kCFRunLoopDefaultMode);
    return port;
}

// A publish notification holds the service already published, arms once
// drained and reports a second HX-5100; unplugging that one gives state
// change 0xFFFFFFFF, then the termination message and the terminate
// notification, and its held handle still reads its identity.
inline void publishArmsAfterDrainingAndAnUnplugNotifiesInOrder(MachineHandle& machine) {
    IONotificationPortRef port = runLoopPort();
    ASSERT_NE(port, nullptr);
    Seen seen;
    io_iterator_t pub = 0, term = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOPublishNotification,
                                               IOServiceMatching(kServiceClass), onPublish, &seen,
                                               &pub),
              KERN_SUCCESS);
    onPublish(&seen, pub); // the one already published; drained, so armed
    ASSERT_EQ(seen.published.size(), 1u);
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification,
                                               IOServiceMatching(kServiceClass), onTerminate, &seen,
                                               &term),
              KERN_SUCCESS);
    onTerminate(&seen, term);

    ASSERT_EQ(machine.plug(), kIOReturnSuccess);
    ASSERT_TRUE(runUntil([&] { return seen.published.size() == 2; }));
    io_service_t second = seen.published[1];
    const std::string uid = uidOf(second);
    EXPECT_FALSE(uid.empty());
    EXPECT_NE(uid, uidOf(seen.published[0]));
    io_object_t interest = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, second, kIOGeneralInterest, onInterest, &seen,
                                               &interest),
              KERN_SUCCESS);

    ASSERT_EQ(machine.unplug(), kIOReturnSuccess);
    // Both the terminate notification and the termination message came,
    // whichever order they came in.
    ASSERT_TRUE(runUntil([&] {
        return seen.terminated == 1 && std::count(seen.messages.begin(), seen.messages.end(),
                                                  uint32_t(kIOMessageServiceIsTerminated)) == 1;
    }));
    ASSERT_FALSE(seen.stateChanges.empty());
    EXPECT_EQ(seen.stateChanges.back(), 0xFFFFFFFFu);
    ASSERT_FALSE(seen.messages.empty());
    EXPECT_EQ(seen.messages.back(), uint32_t(kIOMessageServiceIsTerminated));
    // The three in order: the state change, the termination message, the
    // terminate notification, each once.
    auto at = [&](Seen::Heard what, uint32_t value) {
        const auto it =
            std::find(seen.order.begin(), seen.order.end(), std::make_pair(what, value));
        EXPECT_EQ(std::count(seen.order.begin(), seen.order.end(), std::make_pair(what, value)), 1)
            << int(what) << " " << value;
        return it - seen.order.begin();
    };
    const auto stateChange = at(Seen::Heard::StateChange, 0xFFFFFFFFu);
    const auto message = at(Seen::Heard::Message, uint32_t(kIOMessageServiceIsTerminated));
    const auto terminated = at(Seen::Heard::Terminated, second);
    EXPECT_LT(stateChange, message);
    EXPECT_LT(message, terminated);
    EXPECT_LT(terminated, std::ssize(seen.order));
    EXPECT_EQ(uidOf(second), uid); // the held handle still reads

    IOObjectRelease(interest);
    IOObjectRelease(pub);
    IOObjectRelease(term);
    for (io_service_t s : seen.published)
        IOObjectRelease(s);
    IONotificationPortDestroy(port);
}

// Type 4 gives no client, the audio client opens; Req 27 and the HAL
// version (Req 25); a failed call leaves the caller's record and size
// alone; 17 scalars or 4,097 bytes are refused on the user side; the
// control client answers 1,540 bytes; a closed connection names nothing.
inline void callsKeepTheirLimitsAndOutputSizes() {
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    io_connect_t none = 0;
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), kNoUpdater, &none), kIOReturnBadArgument);
    io_connect_t c = openAudioClient(service);
    ASSERT_NE(c, 0u);
    OSXDispatch rec{};
    size_t outSize = 0;
    ASSERT_EQ(request(c, 27, rec, &outSize), kIOReturnSuccess);
    EXPECT_EQ(outSize, sizeof rec);
    EXPECT_NE(qnReadU64(&rec, kOSXDispatchValueOffset), 0u);
    uint32_t firstVersion = 0;
    expectHALVersionReads(c, &firstVersion);

    // A failed call leaves the caller's record and size as they were.
    std::vector<uint8_t> in(1547, 0x11), out(1548, 0x22);
    size_t outBytes = out.size();
    EXPECT_EQ(IOConnectCallStructMethod(c, 0, in.data(), in.size(), out.data(), &outBytes),
              kIOReturnBadArgument);
    EXPECT_EQ(outBytes, 1548u);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0x22);

    std::vector<uint64_t> scalars(17, 0);
    EXPECT_EQ(IOConnectCallScalarMethod(c, 0, scalars.data(), 17, nullptr, nullptr),
              kIOReturnBadArgument);
    std::vector<uint8_t> big(4097, 0);
    size_t bigOut = 0;
    EXPECT_EQ(IOConnectCallStructMethod(c, 0, big.data(), big.size(), nullptr, &bigOut),
              kIOReturnBadArgument);
    // The same with a record the driver would count by its code.
    std::vector<uint8_t> marked(sizeof(OSXDispatch), 0), markedBig(4097, 0);
    std::memcpy(marked.data(), &kOverLimitCode, sizeof kOverLimitCode);
    std::memcpy(markedBig.data(), &kOverLimitCode, sizeof kOverLimitCode);
    size_t markedOut = marked.size();
    EXPECT_EQ(IOConnectCallMethod(c, 0, scalars.data(), 17, marked.data(), marked.size(), nullptr,
                                  nullptr, marked.data(), &markedOut),
              kIOReturnBadArgument);
    EXPECT_EQ(IOConnectCallStructMethod(c, 0, markedBig.data(), markedBig.size(), nullptr, &bigOut),
              kIOReturnBadArgument);

    io_connect_t ctl = 0;
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), kControlClient, &ctl), KERN_SUCCESS);
    QN_Dispatch d{};
    d.code = 1;
    size_t dSize = sizeof d;
    EXPECT_EQ(IOConnectCallStructMethod(ctl, 0, &d, sizeof d, &d, &dSize), kIOReturnSuccess);
    EXPECT_EQ(dSize, 1540u);
    EXPECT_EQ(IOServiceClose(ctl), KERN_SUCCESS);
    EXPECT_EQ(IOServiceClose(c), KERN_SUCCESS);
    // A closed connection is no name any more.
    EXPECT_EQ(request(c, 27, rec, &outSize), MACH_SEND_INVALID_DEST);
    IOObjectRelease(service);
}

// Types 1, 4 and 5 map at their exact sizes; type 1 reads what the kernel
// wrote; the hook makes a mapping report 30,740; unmapping twice is
// refused; mappings outlive IOServiceClose.
inline void memoryMapsAtExactSizesAndOutlivesTheConnection() {
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    io_connect_t c = openAudioClient(service);
    ASSERT_NE(c, 0u);
    struct Case {
        uint32_t type;
        mach_vm_size_t size;
    } cases[] = {
        {kDriverSMType, sizeof(DriverSM)}, {kDeviceRingType, 540656}, {kClientRingType, 540656}};
    std::vector<mach_vm_address_t> addresses;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        mach_vm_address_t a = 0;
        mach_vm_size_t size = 0;
        ASSERT_EQ(IOConnectMapMemory64(c, k.type, mach_task_self(), &a, &size, kIOMapAnywhere),
                  KERN_SUCCESS);
        EXPECT_EQ(size, k.size);
        addresses.push_back(a);
    }
    EXPECT_EQ(sizeof(DriverSM), 30744u);
    const auto* sm = reinterpret_cast<const DriverSM*>(addresses[0]);
    EXPECT_EQ(sm->mVendor, 0x2F4B);
    hx::iokit::setMapSizeShortfall(4);
    mach_vm_address_t extra = 0;
    mach_vm_size_t extraSize = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, kDriverSMType, mach_task_self(), &extra, &extraSize,
                                   kIOMapAnywhere),
              KERN_SUCCESS);
    hx::iokit::setMapSizeShortfall(0);
    EXPECT_EQ(extraSize, 30740u);
    EXPECT_EQ(IOConnectUnmapMemory64(c, kDriverSMType, mach_task_self(), extra), KERN_SUCCESS);
    EXPECT_EQ(IOConnectUnmapMemory64(c, kDriverSMType, mach_task_self(), extra),
              kIOReturnBadArgument);
    EXPECT_EQ(IOServiceClose(c), KERN_SUCCESS);
    EXPECT_EQ(sm->mVendor, 0x2F4B); // still mapped after the close
    IOObjectRelease(service);
}

// A client that attaches a ring (its own task's mappings, the settings,
// Req 1, Req 2) and takes the inputs and outputs exclusively, as a process
// that later dies does. Its ring stays silent, so another client's loopback
// is not disturbed by it.
struct ExclusiveClient {
    io_connect_t c = 0;
    int slot = -1;
    uint64_t identity = 0; // the owner words name it by this

    ExclusiveClient(io_service_t service, task_t task) {
        if (!(c = openAudioClient(service, task))) return;
        mach_vm_address_t sm = 0, ring = 0;
        mach_vm_size_t size = 0;
        if (IOConnectMapMemory64(c, kDriverSMType, task, &sm, &size, kIOMapAnywhere) !=
                KERN_SUCCESS ||
            IOConnectMapMemory64(c, kClientRingType, task, &ring, &size, kIOMapAnywhere) !=
                KERN_SUCCESS)
            return;
        const std::optional<uint32_t> attached = startCycles(c, sm);
        if (!attached) return;
        for (uint32_t code : {30u, 32u}) {
            uint32_t value = 1;
            if (dispatch(c, code, value) != kIOReturnSuccess || value != 1) return;
        }
        OSXDispatch rec{};
        size_t outSize = 0;
        if (request(c, 27, rec, &outSize) != kIOReturnSuccess) return;
        identity = qnReadU64(&rec, kOSXDispatchValueOffset);
        slot = int(*attached);
    }
    bool attached() const { return slot >= 0 && slot < 8 && identity != 0; }
};

// The configuration a client asked for (48 kHz) shows in the registry as a
// dictionary of six numbers.
inline void expectChannelSettings(io_service_t service) {
    CFTypeRef settings =
        IORegistryEntryCreateCFProperty(service, CFSTR("ChannelSettings"), nullptr, 0);
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(CFGetTypeID(settings), CFDictionaryGetTypeID());
    EXPECT_EQ(CFDictionaryGetCount(CFDictionaryRef(settings)), 6);
    CFDictionaryApplyFunction(
        CFDictionaryRef(settings),
        [](const void*, const void* value, void*) {
            EXPECT_EQ(CFGetTypeID(value), CFNumberGetTypeID());
        },
        nullptr);
    int64_t rate = 0;
    CFNumberGetValue(
        CFNumberRef(CFDictionaryGetValue(CFDictionaryRef(settings), CFSTR("Frequency"))),
        kCFNumberSInt64Type, &rate);
    EXPECT_EQ(rate, 48000);
    CFRelease(settings);
}

// The exclusive owner words while the client holds them (identity) or after
// it went (0), and its slot.
inline void expectOwners(const DriverSM* sm, uint64_t identity) {
    EXPECT_EQ(audiosm::load64(&sm->mExclusiveInputOwner), identity);
    EXPECT_EQ(audiosm::load64(&sm->mExclusiveOutputOwner), identity);
}

// Two ports on this thread's run loop hear a service's general interest:
// the first with one notification, the second with one of its own and a
// third that releases itself in its first callback.
struct TwoPorts {
    IONotificationPortRef first = nullptr, second = nullptr;
    Seen seen, alsoSeen;
    io_object_t interest = 0, also = 0;
    struct Once {
        io_object_t self = 0;
        int callbacks = 0;
    } once;

    explicit TwoPorts(io_service_t service) {
        first = IONotificationPortCreate(0);
        second = IONotificationPortCreate(0);
        for (IONotificationPortRef p : {first, second})
            CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(p),
                               kCFRunLoopDefaultMode);
        EXPECT_EQ(IOServiceAddInterestNotification(first, service, kIOGeneralInterest, onInterest,
                                                   &seen, &interest),
                  KERN_SUCCESS);
        EXPECT_EQ(IOServiceAddInterestNotification(second, service, kIOGeneralInterest, onInterest,
                                                   &alsoSeen, &also),
                  KERN_SUCCESS);
        EXPECT_EQ(IOServiceAddInterestNotification(
                      second, service, kIOGeneralInterest,
                      [](void* ref, io_service_t, natural_t, void*) {
                          auto* o = static_cast<Once*>(ref);
                          if (o->callbacks++ == 0) {
                              EXPECT_EQ(IOObjectRelease(o->self), KERN_SUCCESS);
                          }
                      },
                      &once, &once.self),
                  KERN_SUCCESS);
    }
    ~TwoPorts() {
        IOObjectRelease(interest);
        IOObjectRelease(also);
        IONotificationPortDestroy(first);
        IONotificationPortDestroy(second);
    }
    TwoPorts(const TwoPorts&) = delete;
    TwoPorts& operator=(const TwoPorts&) = delete;

    // Codes the driver sends one after another reach both ports in that
    // order (codes nothing else sends, so only these are counted).
    void expectSendOrder(MachineHandle& machine) {
        constexpr uint32_t kFirst = 0x7B00, kCount = 5;
        auto ours = [](const Seen& s) {
            std::vector<uint32_t> codes;
            for (uint32_t code : s.stateChanges)
                if (code >= kFirst && code < kFirst + kCount) codes.push_back(code);
            return codes;
        };
        for (uint32_t i = 0; i < kCount; ++i)
            ASSERT_EQ(machine.stateChange(kFirst + i), kIOReturnSuccess);
        ASSERT_TRUE(runUntil(
            [&] { return ours(seen).size() == kCount && ours(alsoSeen).size() == kCount; }));
        for (uint32_t i = 0; i < kCount; ++i) {
            EXPECT_EQ(ours(seen)[i], kFirst + i);
            EXPECT_EQ(ours(alsoSeen)[i], kFirst + i);
        }
    }

    // After a client's death: both ports heard the same changes in the same
    // order through the detach; the self-releasing one heard one and is gone.
    void expectSameThroughDetach(const Turn& turn = runLoopTurn) {
        ASSERT_TRUE(runUntil([&] { return heardDetach(seen) && heardDetach(alsoSeen); }, turn));
        EXPECT_EQ(untilDetached(alsoSeen), untilDetached(seen));
        EXPECT_EQ(once.callbacks, 1);
        EXPECT_EQ(IOObjectRelease(once.self), MACH_SEND_INVALID_DEST);
    }
};

// The kernel's time stamps on the input ring, looked at after each step()
// until at least `looks` were read: none is later than this process's own
// mach_absolute_time, and the ring's frame position moved on.
inline void expectTimeStampsNeverAhead(const AudioSM* ring, const std::function<void()>& step,
                                       int looks) {
    const char* stamps = AUDIOSM_CAT(ring, AudioSM, mTimeStamps);
    const uint64_t firstFrame =
        audiosm::load64(AUDIOSM_CAT(ring, AudioSM, mFramePos), __ATOMIC_ACQUIRE);
    int read = 0;
    for (int i = 0; i < 100 * looks && read < looks; ++i) {
        step();
        const uint32_t count =
            audiosm::load32(stamps + offsetof(TimeStampsBuffer, mCount), __ATOMIC_ACQUIRE);
        if (!count) continue;
        const size_t slot = (count - 1) % kTimeStampsCount;
        const uint64_t stamp =
            audiosm::load64(stamps + offsetof(TimeStampsBuffer, mHostTime) + 8 * slot);
        ASSERT_LE(stamp, mach_absolute_time());
        ++read;
    }
    EXPECT_EQ(read, looks);
    EXPECT_GT(audiosm::load64(AUDIOSM_CAT(ring, AudioSM, mFramePos), __ATOMIC_ACQUIRE), firstFrame);
}

// Every frame from the first signal on matched: none silent, late, early,
// differing or missing, at one latency, and no broken stream.
inline void expectTwoSecondsStreamed(const hx::harness::HarnessReport& r) {
    EXPECT_GT(r.framesIn, 48000u);
    ASSERT_TRUE(r.latencyKnown);
    EXPECT_TRUE(r.latencyConstant);
    EXPECT_EQ(r.mismatches, 0u) << "first at input frame " << r.firstMismatch;
    EXPECT_TRUE(r.matched);
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
    EXPECT_EQ(r.loopback->timelines, 1u);
    EXPECT_GE(r.loopback->matched, 48000u);
    EXPECT_EQ(r.silentFrames, 0u);
    EXPECT_EQ(r.staleFrames, 0u);
    EXPECT_EQ(std::count(r.stateChanges.begin(), r.stateChanges.end(), uint32_t(STC_STREAM_BROKEN)),
              0);
}

// The client harness's own client, the same code as in process, starts on
// the transport named and streams two seconds, every frame checked.
inline void harnessClientStreams(const char* transport) {
    hx::harness::HarnessOptions o;
    hx::harness::HarnessClient client(o);
    ASSERT_TRUE(client.start()) << client.lastError();
    // Nothing is looked at while the stream runs: the cycle's thread holds
    // the machine's time while it runs (across processes, a seat of the
    // kernel host's pacing), and a look at the whole recording between
    // cycles would hold it as long as the look takes, which on a loaded host
    // is long enough for the host to take the live thread for a hung one.
    client.run(2000000);
    client.stop();
    const hx::harness::HarnessReport r = client.report();
    EXPECT_EQ(r.transport, transport);
    expectTwoSecondsStreamed(r);
}

} // namespace userside
