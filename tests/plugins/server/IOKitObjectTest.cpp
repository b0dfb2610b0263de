// The IOKit service wrapper and iterator on the real kernel service (the
// bus with an HX-5100, the kernel driver and its user clients, in-process
// transport), and the IOKit calls they need.
#include "plugins/server/QnASPlugInIOKitObject.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/ProductIdentities.h"
#include "abi/QN_Dispatch.h"
#include "abi/ServiceClass.h"
#include "device/FWUpdaterDetection.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/kern/IOLib.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/CAException.h"

namespace {

// The prefix that every log line from the wrapper's OpenConnection begins with. The open tests
// search the captured log for it followed by the message text.
constexpr const char* kOpen = "bool QnASPlugInIOKitObject::OpenConnection(UInt32)";

// Each test gets a freshly booted harness inside its own temporary root. The constructor never
// fails: it records the boot result in mBooted, and every test asserts that first, printing the
// harness's lastError when the boot did not succeed.
class Service : public ::testing::Test {
protected:
    Service() {
        // The /tmp that hx::path maps to is created before the harness boots, so the directory
        // exists for everything the boot sets up.
        std::filesystem::create_directories(hx::path::map("/tmp"));
        mHarness = std::make_unique<hx::harness::ClientHarness>();
        mBooted = mHarness->boot();
    }
    // Process overrides, such as the own-process name set in ALiveUpdaterMarkerRefusesTheOpen, are
    // cleared before the harness is torn down, so no later test runs under them.
    ~Service() override {
        hx::sys::resetProcessOverrides();
        mHarness.reset();
    }
    // Returns the first service matching the service class, or 0 when none matches. The caller
    // owns the returned object: tests either hand it to a wrapper or release it with
    // IOObjectRelease.
    static io_service_t findService() {
        QnASPlugInIOKitIterator services(IOServiceMatching(kZrServiceClassName));
        return services.Next();
    }
    // Members are destroyed in reverse order, so the temporary root, declared first, outlives the
    // harness that runs inside it.
    hx::test::TempRoot mRoot;
    std::unique_ptr<hx::harness::ClientHarness> mHarness;
    bool mBooted = false;
};

// Checks the wrapper against a second, independent lookup of the same kernel entry, and checks
// liveness both for a real object and for 0.
TEST_F(Service, ConformsToItsClassAndIOService) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    ASSERT_TRUE(service.IsValid());
    EXPECT_TRUE(service.ConformsTo(kZrServiceClassName));
    EXPECT_TRUE(service.ConformsTo("IOService"));
    EXPECT_FALSE(service.ConformsTo("IOUserClient"));
    // This is a second reference from a fresh lookup, not the wrapper's own, so the test releases
    // it itself once the comparisons are done.
    const io_service_t again = findService();
    EXPECT_TRUE(service.IsEqualTo(again));
    EXPECT_EQ(again, service.GetObject()); // one entry keeps one name in a process
    IOObjectRelease(again);
    EXPECT_TRUE(QnASPlugInIOKitObject::TestForLiveness(service.GetObject()));
    EXPECT_FALSE(QnASPlugInIOKitObject::TestForLiveness(0));
}

// Unsupported calls surface as a CAException carrying kIOReturnUnsupported. If nothing throws,
// status stays 0 and the expectation fails, so the absence of a throw is caught as well.
TEST_F(Service, WritesNotificationPortsAndTrapsAsTheKernelAnswers) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    OSStatus status = 0;
    try {
        service.SetProperty_UInt32(CFSTR("Anything"), 1);
    } catch (const CAException& e) {
        status = e.GetError();
    }
    EXPECT_EQ(status, kIOReturnUnsupported);
    // The connection must be open before the notification-port and trap calls can reach the
    // kernel's user client.
    ASSERT_TRUE(service.OpenConnection(3));
    status = 0;
    try {
        service.SetConnectionNotificationPort(0, 77, nullptr);
    } catch (const CAException& e) {
        status = e.GetError();
    }
    EXPECT_EQ(status, kIOReturnUnsupported);
    service.SetConnectionNotificationPort(0, MACH_PORT_NULL, nullptr); // never throws
    // With the connection open, trap 0 reaches the kernel, which answers with
    // kIOReturnBadArgument.
    EXPECT_EQ(service.CallTrap(0), kIOReturnBadArgument);
    service.CloseConnection();
    EXPECT_EQ(service.CallTrap(0), OSStatus(0x73746F70)); // 'stop' when closed
}

TEST_F(Service, OpensAfterTheNoUpdaterOpenOnAFreshKernel) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    // The capture begins recording here, so the text holds only what the following open logs.
    hx::log::Capture log;
    ASSERT_TRUE(service.OpenConnection(3));
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string(kOpen) + " IOServiceOpen returned "), std::string::npos);
    EXPECT_NE(text.find(std::string(kOpen) + " 2nd attempt IOServiceOpen returned 00000000\n"),
              std::string::npos);
    // Between the refused open and the second attempt the kernel met one
    // type-4 open (the no-updater notice), which settled its unknown state.
    const auto count = [&text](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos;
             at = text.find(line, at + 1))
            ++n;
        return n;
    };
    const std::string typeFour = "received OSX_USER_CLIENT_NO_FW_UPDATER_MSG\n";
    EXPECT_EQ(count(typeFour), 1u);
    // The type-4 open moves the kernel's status from unknown to NotActive exactly once, and the
    // first refused IOServiceOpen is logged only once.
    EXPECT_EQ(count("change status from unknown to NotActive\n"), 1u);
    EXPECT_EQ(count(std::string(kOpen) + " IOServiceOpen returned "), 1u);
    // The order is: the first open's result, then the type-4 notice, then the second attempt.
    EXPECT_LT(text.find(std::string(kOpen) + " IOServiceOpen returned "), text.find(typeFour));
    EXPECT_LT(text.find(typeFour), text.find(std::string(kOpen) + " 2nd attempt"));
    // After the log is cleared, a second OpenConnection on a connection that is already open must
    // log nothing at all.
    log.clear();
    EXPECT_TRUE(service.OpenConnection(3)); // already open: nothing more
    EXPECT_EQ(log.text(), "");
}

// With the process named as the updater and its marker registered, OpenConnection refuses and logs
// fwUpdaterActive, leaving the connection closed. The fixture's destructor resets the process name
// afterwards.
TEST_F(Service, ALiveUpdaterMarkerRefusesTheOpen) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    hx::sys::setOwnProcessName(std::string("Updater"));
    ASSERT_TRUE(fwupdateRegister());
    hx::log::Capture log;
    EXPECT_FALSE(service.OpenConnection(3));
    EXPECT_NE(log.text().find(std::string(kOpen) + " fwUpdaterActive\n"), std::string::npos);
    EXPECT_FALSE(service.IsConnectionOpen());
    fwupdateUnRegister();
}

// A closed wrapper still records the request number in the record it was handed, even though
// CallDriver reports failure. CallMethod answers with the same closed-connection status that
// CallTrap gives.
TEST_F(Service, ClosedWrapperRefusesCallsButWritesTheRequest) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    OSXDispatch record{};
    EXPECT_FALSE(service.CallDriver(42, record));
    EXPECT_EQ(record.iReq, 42u);
    EXPECT_EQ(service.CallMethod(0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              OSStatus(0x73746F70));
}

// Map type 0 asked for with a size the kernel does not publish yields no mapping at all.
// MapsTheDriverAreaAndBothRingsAtTheirSizes shows the sizes that are accepted.
TEST_F(Service, MappingOfAnotherSizeIsRefused) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    ASSERT_TRUE(service.OpenConnection(3));
    UInt32 wrong = 1234;
    EXPECT_EQ(service.MapMemory(0, 0, wrong), nullptr);
}

// Walking up the IOService plane finds the USB host device above the service, and the caller owns
// the returned nub. The same walk in the IODeviceTree plane finds nothing and returns 0.
TEST_F(Service, ParentByClassIsTheUSBNub) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    const io_object_t nub = QnASPlugInIOKitObject::CopyParentByClassName(
        service.GetObject(), "IOUSBHostDevice", "IOService");
    ASSERT_NE(nub, 0u);
    EXPECT_TRUE(IOObjectConformsTo(nub, "IOUSBHostDevice"));
    EXPECT_EQ(QnASPlugInIOKitObject::CopyParentByClassName(service.GetObject(), "IOUSBHostDevice",
                                                           "IODeviceTree"),
              0u);
    // The nub's children include the service.
    QnASPlugInIOKitIterator children(nub, "IOService");
    bool found = false;
    // The loop ends when Next returns 0. Each child is released whether or not it matched the
    // service.
    while (io_object_t child = children.Next()) {
        found |= IOObjectIsEqualTo(child, service.GetObject());
        IOObjectRelease(child);
    }
    EXPECT_TRUE(found);
    IOObjectRelease(nub);
}

// The service's deviceUID, used as a matching property, finds that same service again, while a
// value no service carries finds 0. The same matching dictionary serves both lookups, and the test
// releases it at the end.
TEST_F(Service, MatchingByPropertyValue) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    CFStringRef uid = nullptr;
    ASSERT_TRUE(
        QnASPlugInIOKitObject::CopyProperty_CFString(service.GetObject(), CFSTR("deviceUID"), uid));
    CFMutableDictionaryRef matching = IOServiceMatching(kZrServiceClassName);
    const io_object_t found = QnASPlugInIOKitObject::CopyMatchingObjectWithPropertyValue(
        matching, CFSTR("deviceUID"), uid);
    EXPECT_TRUE(IOObjectIsEqualTo(found, service.GetObject()));
    IOObjectRelease(found);
    CFStringRef other = CFSTR("no such device");
    EXPECT_EQ(QnASPlugInIOKitObject::CopyMatchingObjectWithPropertyValue(matching,
                                                                         CFSTR("deviceUID"), other),
              0u);
    CFRelease(matching);
    CFRelease(uid);
}

// Assigning a wrapper or iterator to itself while it holds a live service:
// it keeps its service (and, for the wrapper, its open connection), where
// releasing before copying would leave it holding nothing.
TEST_F(Service, SelfAssignmentOfALiveWrapperOrIteratorChangesNothing) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    // Runs the whole check twice, first with the connection closed and then with it open.
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "connection open" : "connection closed");
        QnASPlugInIOKitObject service(findService()); // the only reference this side holds
        ASSERT_TRUE(service.IsValid());
        // Records the object name before the assignment, so the test can show the wrapper still
        // holds the same entry afterwards.
        const io_object_t held = service.GetObject();
        if (open) {
            ASSERT_TRUE(service.OpenConnection(3));
        }
        // Assigning through a reference to the same wrapper makes the next line a self-assignment.
        QnASPlugInIOKitObject& alias = service;
        service = alias;
        ASSERT_TRUE(service.IsValid());
        EXPECT_EQ(service.GetObject(), held);
        EXPECT_TRUE(service.IsServiceAlive());
        EXPECT_TRUE(IOObjectConformsTo(service.GetObject(), kZrServiceClassName));
        EXPECT_EQ(service.IsConnectionOpen(), open);
        // Open, the kernel entry still answers (no trap: bad argument);
        // closed, the wrapper answers 'stop' itself.
        EXPECT_EQ(service.CallTrap(0), open ? kIOReturnBadArgument : OSStatus(0x73746F70));
        CFStringRef uid = nullptr;
        // A successful property read on the object proves it still names a live kernel entry. The
        // uid is released only when the read produced one.
        EXPECT_TRUE(QnASPlugInIOKitObject::CopyProperty_CFString(service.GetObject(),
                                                                 CFSTR("deviceUID"), uid));
        if (uid) CFRelease(uid);
    }
    // Two ways of assigning an iterator to itself: through an alias, and from the raw
    // io_iterator_t the object already holds. Captureless lambdas convert to the plain function
    // pointers stored in the table.
    struct IteratorCase {
        const char* name;
        void (*assign)(QnASPlugInIOKitIterator&);
    } const iterators[] = {
        {"from itself",
         [](QnASPlugInIOKitIterator& it) {
             QnASPlugInIOKitIterator& alias = it;
             it = alias;
         }},
        {"from its own iterator", [](QnASPlugInIOKitIterator& it) { it = it.GetIterator(); }},
    };
    for (const auto& c : iterators) {
        SCOPED_TRACE(c.name);
        QnASPlugInIOKitIterator services(IOServiceMatching(kZrServiceClassName));
        ASSERT_TRUE(services.IsValid());
        // Records the raw iterator so the test can compare it after the assignment.
        const io_iterator_t held = services.GetIterator();
        c.assign(services);
        ASSERT_TRUE(services.IsValid());
        EXPECT_EQ(services.GetIterator(), held);
        const io_object_t next = services.Next(); // still iterates: the service comes
        ASSERT_NE(next, 0u);
        EXPECT_TRUE(IOObjectConformsTo(next, kZrServiceClassName));
        IOObjectRelease(next);
    }
}

// What the interest callback heard: each message type and the label of the queue it ran on.
// Delivery runs on the dispatch queue while the test thread reads, so both vectors are guarded by
// the lock.
struct Heard {
    std::mutex lock;
    std::vector<natural_t> types;
    std::vector<std::string> queues;
};

// Interest callback whose refCon is a Heard. It appends the message type and the label of the
// current queue under the lock.
void interest(void* refCon, io_service_t, natural_t type, void*) {
    auto* heard = static_cast<Heard*>(refCon);
    std::lock_guard<std::mutex> g(heard->lock);
    heard->types.push_back(type);
    heard->queues.push_back(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL));
}

// State changes reach a port delivering on a dispatch queue there, in send
// order, and nothing after the port is destroyed.
TEST_F(Service, StateChangesReachAQueuedPortInSendOrder) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    const io_service_t service = findService();
    // Once the port is set to deliver on a serial queue, every callback runs on that queue. drain
    // then waits until everything queued there has run.
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    dispatch_queue_t queue = dispatch_queue_create("test.iokit.notices", DISPATCH_QUEUE_SERIAL);
    IONotificationPortSetDispatchQueue(port, queue);
    Heard heard;
    io_object_t note = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest, &interest, &heard,
                                               &note),
              KERN_SUCCESS);
    // The harness's kernel-side service. messageClients sends each type to every registered
    // interest. The five types are distinct and increasing, so the order in which they are heard
    // can be checked.
    IOService* kernelService = mHarness->service();
    for (natural_t i = 0; i < 5; ++i)
        kernelService->messageClients(0xE0000F00 + i);
    hx::dispatch::drain(queue);
    {
        std::lock_guard<std::mutex> g(heard.lock);
        ASSERT_EQ(heard.types.size(), 5u);
        for (natural_t i = 0; i < 5; ++i) {
            EXPECT_EQ(heard.types[i], 0xE0000F00 + i);
            EXPECT_EQ(heard.queues[i], "test.iokit.notices");
        }
    }
    // After the port is destroyed, a sixth message is sent and the queue drained. The count
    // staying at 5 shows that nothing reached the callback.
    IONotificationPortDestroy(port);
    kernelService->messageClients(0xE0000F10);
    hx::dispatch::drain(queue);
    {
        std::lock_guard<std::mutex> g(heard.lock);
        EXPECT_EQ(heard.types.size(), 5u);
    }
    IOObjectRelease(note);
    IOObjectRelease(service);
    dispatch_release(queue);
}

// Callback state for the self-destroying port: the port pointer, which the first delivery takes
// out, and the types heard.
struct SelfDestroying {
    std::mutex lock;
    IONotificationPortRef port = nullptr;
    std::vector<natural_t> types;
};

// Swaps the port out under the lock, so only the first delivery finds it non-null and destroys it.
// The destroy itself happens outside the lock, and any later delivery would find null and only
// record its type.
void destroyOnFirst(void* refCon, io_service_t, natural_t type, void*) {
    auto* seen = static_cast<SelfDestroying*>(refCon);
    IONotificationPortRef port = nullptr;
    {
        std::lock_guard<std::mutex> g(seen->lock);
        seen->types.push_back(type);
        std::swap(port, seen->port);
    }
    if (port) IONotificationPortDestroy(port);
}

} // namespace

// A port delivering on a dispatch queue destroyed from its own callback:
// the notices already queued behind the one being delivered, and any later
// ones, never arrive.
TEST_F(Service, APortDestroyedFromItsOwnCallbackDeliversNothingMore) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    const io_service_t service = findService();
    dispatch_queue_t queue = dispatch_queue_create("test.iokit.self", DISPATCH_QUEUE_SERIAL);
    SelfDestroying seen;
    seen.port = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(seen.port, queue);
    io_object_t note = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(seen.port, service, kIOGeneralInterest,
                                               &destroyOnFirst, &seen, &note),
              KERN_SUCCESS);
    IOService* kernelService = mHarness->service();
    // All five are sent before the queue runs the first delivery: an item
    // ahead of them holds the queue until they are.
    std::atomic<bool> sent{false};
    // A plain item on the serial queue that yields until the flag is set. Every delivery lands
    // behind it and cannot run until the test has sent all five.
    dispatch_async_f(queue, &sent, [](void* flag) {
        while (!static_cast<std::atomic<bool>*>(flag)->load())
            std::this_thread::yield();
    });
    for (natural_t i = 0; i < 5; ++i)
        kernelService->messageClients(0xE0000F20 + i);
    // Releasing the blocker lets the first delivery run. That delivery destroys the port, and the
    // four deliveries already queued behind it must then be dropped.
    sent = true;
    hx::dispatch::drain(queue);
    kernelService->messageClients(0xE0000F30);
    hx::dispatch::drain(queue);
    {
        std::lock_guard<std::mutex> g(seen.lock);
        // Only the first type was heard, and the null port shows that the callback ran the
        // destroy.
        EXPECT_EQ(seen.types, std::vector<natural_t>{0xE0000F20});
        EXPECT_EQ(seen.port, nullptr);
    }
    IOObjectRelease(note);
    IOObjectRelease(service);
    dispatch_release(queue);
}

namespace {

// A wrapper built from a dictionary answers property reads from that dictionary. It has no live
// service, its trap answers the closed-connection status, and CallDriver fails.
TEST(IOKitObject, AWrapperFromADictionaryAnswersFromItAlone) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    SInt32 v = 7;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    CFDictionarySetValue(d, CFSTR("Seven"), n);
    // The dictionary's type callbacks retain the number, so the test's own reference can be
    // dropped at once.
    CFRelease(n);
    QnASPlugInIOKitObject wrapper(static_cast<CFDictionaryRef>(d));
    UInt32 out = 0;
    EXPECT_TRUE(wrapper.CopyProperty_UInt32(CFSTR("Seven"), out));
    EXPECT_EQ(out, 7u);
    EXPECT_FALSE(wrapper.IsServiceAlive());
    EXPECT_EQ(wrapper.CallTrap(0), OSStatus(0x73746F70));
    OSXDispatch record{};
    EXPECT_FALSE(wrapper.CallDriver(3, record));
    wrapper = wrapper; // self-assignment changes nothing
    EXPECT_TRUE(wrapper.CopyProperty_UInt32(CFSTR("Seven"), out));
    // A default-constructed iterator holds nothing, and it stays invalid after being assigned to
    // itself.
    QnASPlugInIOKitIterator none;
    none = none;
    EXPECT_FALSE(none.IsValid());
}

} // namespace

// The three mappings of the server's client come at the sizes the kernel
// publishes them: the driver area and the two rings.
TEST_F(Service, MapsTheDriverAreaAndBothRingsAtTheirSizes) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    QnASPlugInIOKitObject service(findService());
    ASSERT_TRUE(service.OpenConnection(3));
    // Each map type paired with the size the kernel publishes for it. The size is passed by
    // reference, and the test expects the wrapper to leave it unchanged when it already matches.
    const struct { UInt32 type, size; } maps[] = {{1, 30744}, {4, 540656}, {5, 540656}};
    for (const auto& m : maps) {
        SCOPED_TRACE(m.type);
        UInt32 size = m.size;
        void* at = service.MapMemory(m.type, 0, size);
        EXPECT_NE(at, nullptr);
        EXPECT_EQ(size, m.size);
    }
}

// Request 42 answers the device's audio-running flag: 0 on a fresh kernel,
// 1 once the harness's client has started the engine, still 1 after that
// client closed (the engine runs on without clients), 0 once the sleep
// request stopped it. Each question opens a wrapper of its own on the
// service found at that moment, and it is always the same service: closing
// a wrapper never takes the service away.
TEST_F(Service, RequestFortyTwoAnswersWhetherTheDeviceStreams) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    std::vector<std::string> uids;
    // Each call finds the service again, records its deviceUID, opens a fresh wrapper and sends
    // the request (42 unless given another). It then reads the 32-bit word at
    // kOSXDispatchValueOffset. The word starts at 0xFFFFFFFF, so a call that never writes it fails
    // the 0 and 1 checks.
    const auto ask = [&](UInt32 request = 42) {
        QnASPlugInIOKitObject service(findService());
        CFStringRef uid = nullptr;
        if (QnASPlugInIOKitObject::CopyProperty_CFString(service.GetObject(), CFSTR("deviceUID"),
                                                         uid)) {
            char text[64] = {};
            CFStringGetCString(uid, text, sizeof text, kCFStringEncodingUTF8);
            uids.emplace_back(text);
            CFRelease(uid);
        }
        EXPECT_TRUE(service.OpenConnection(3));
        OSXDispatch record{};
        EXPECT_TRUE(service.CallDriver(request, record));
        uint32_t word = 0xFFFFFFFF;
        // Copying the bytes reads the word from its offset inside the record without an unaligned
        // or type-punned load.
        std::memcpy(&word, reinterpret_cast<const uint8_t*>(&record) + kOSXDispatchValueOffset,
                    sizeof word);
        return word;
    };
    EXPECT_EQ(ask(), 0u);
    // Starts the harness's client and lets it run before asking again, so the engine is streaming
    // by then.
    ASSERT_TRUE(mHarness->start()) << mHarness->lastError();
    mHarness->run(200000);
    EXPECT_EQ(ask(), 1u);
    mHarness->stop();
    // Waits for the kernel to settle after the client stops before the next question.
    hx::kern::waitQuiet();
    EXPECT_EQ(ask(), 1u);
    ask(43); // the sleep request stops streaming
    EXPECT_EQ(ask(), 0u);
    // Five asks in total: four with request 42 and the one with 43. All of them must have read the
    // same deviceUID.
    ASSERT_EQ(uids.size(), 5u);
    for (const std::string& uid : uids)
        EXPECT_EQ(uid, uids.front());
    EXPECT_FALSE(mHarness->device()->isStreamingStarted());
}

// With two HX-5100s plugged, the "deviceUID" of the second finds the second.
TEST_F(Service, DeviceUIDFindsTheSecondOfTwoDevices) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    const io_service_t first = findService();
    hx::usb::devices::HX5100Identity id{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                        "KORVEX AUDIO",  "HX5100 USB",           "SN0002"};
    // Plugs a second device with its own serial number into a free port. plug returns the port
    // number, with 0 meaning the plug failed. waitQuiet then lets the kernel finish matching it.
    const uint8_t port = mHarness->bus()->plug(
        std::make_shared<hx::usb::devices::HX5100Model>(kUSBHostConnectionSpeedHigh, id));
    ASSERT_NE(port, 0);
    hx::kern::waitQuiet();
    io_service_t second = 0;
    {
        QnASPlugInIOKitIterator services(IOServiceMatching(kZrServiceClassName));
        // Keeps the first service that is not the first device. Every other service, including the
        // first device's, is released at once.
        while (io_object_t s = services.Next()) {
            if (!IOObjectIsEqualTo(s, first) && !second)
                second = s;
            else
                IOObjectRelease(s);
        }
    }
    ASSERT_NE(second, 0u);
    CFStringRef uid = nullptr;
    ASSERT_TRUE(QnASPlugInIOKitObject::CopyProperty_CFString(second, CFSTR("deviceUID"), uid));
    CFMutableDictionaryRef matching = IOServiceMatching(kZrServiceClassName);
    const io_object_t found = QnASPlugInIOKitObject::CopyMatchingObjectWithPropertyValue(
        matching, CFSTR("deviceUID"), uid);
    EXPECT_TRUE(IOObjectIsEqualTo(found, second));
    EXPECT_FALSE(IOObjectIsEqualTo(found, first));
    IOObjectRelease(found);
    CFRelease(matching);
    CFRelease(uid);
    IOObjectRelease(second);
    IOObjectRelease(first);
    // Unplugs the second device and waits for the kernel to settle before the fixture tears down.
    mHarness->bus()->unplug(port);
    hx::kern::waitQuiet();
}
