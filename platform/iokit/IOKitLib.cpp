// The user side of the IOKit calls: this process's names for services,
// iterators, notifications and connections, notification ports feeding a
// run-loop source, and the per-connection call serialisation. The kernel end
// is reached only through the process's transport.
#include "platform/iokit/IOKitLib.h"
#include "platform/dispatch/Dispatch.h"

#include "platform/base/HXClock.h"
#include "platform/cf/CFNumber.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/HostTimePage.h"
#include "platform/iokit/IOKitTransport.h"
#include "platform/iokit/IOPMLib.h"
#include "platform/iokit/ProcessTransport.h"
#include "platform/base/HXLog.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>

using hx::iokit::CallArgs;
using hx::iokit::Handle;
using hx::iokit::NotificationRecord;

const mach_port_t bootstrap_port = 0;

struct IONotificationPort;

namespace {

// Limits callOn applies to each side of a call: more than 16 scalars or a struct over 4096 bytes,
// in or out, is refused with kIOReturnBadArgument before the transport is reached.
constexpr uint32_t kMaxScalars = 16;
constexpr size_t kMaxStruct = 4096;

// ---- Transport choice

std::mutex gTransportLock;
// Owned here once set. It is set at most once, by useTransport, useProcessTransport or the first
// transport() call, and is never replaced.
hx::iokit::Transport* gTransport = nullptr;
// Bytes taken off every size IOConnectMapMemory64 reports. The transport's mapping itself is
// unchanged.
std::atomic<uint32_t> gMapShortfall{0};
// -1 is disarmed; otherwise it holds the type the next IOServiceOpen of that type is refused for,
// after which it goes back to -1.
std::atomic<int64_t> gRefuseOpenType{-1};
// Counts every call that passes callOn's limit check, including ones the fail hook then refuses.
std::atomic<uint64_t> gConnectCalls{0};
// -1 is disarmed. The value is compared with the connection's open type, not with the call's
// selector.
std::atomic<int64_t> gFailCallType{-1}; // test hook: the next call of this type fails

// ---- Objects

enum class Kind { Service, Iterator, Notification, Connection };

// One entry per name this process hands out. refs counts IOObjectRetain/IOObjectRelease on it,
// except for connections, which only IOServiceClose ends.
struct Object {
    Kind kind = Kind::Service;
    int refs = 1;
    Handle handle = 0;     // service or connection handle; subscription of a notification
    uint64_t identity = 0; // services: the kernel object, so one object keeps one name
    // Iterators
    std::deque<Handle> items;
    // Set by IOIteratorNext when it finds the iterator empty; the next matching record then runs
    // the callback once and clears it.
    bool armed = false;
    // Notifications (an iterator of a matching notification, or an interest one)
    IONotificationPort* port = nullptr;
    IOServiceMatchingCallback matchingCallback = nullptr;
    IOServiceInterestCallback interestCallback = nullptr;
    void* refCon = nullptr;
    // Retained when an interest notification is made and released by dispose.
    io_service_t interestService = 0; // the notification's own reference
    // A system-power registration (each callback's return is told to the
    // root domain), or an interest that hears the service's power-state
    // messages only.
    bool systemPower = false;
    bool powerStateOnly = false;
    // Connections: calls run one at a time.
    std::shared_ptr<struct CallGate> gate;
    // Compared with gFailCallType by failArmedCall.
    uint32_t connectType = 0; // the type it was opened with
};

// Serialises calls on one connection: busy is true while a call runs, and waiters sleep on cv
// until it clears. Held through a shared_ptr, so a call already past the lookup keeps it alive if
// the connection closes meanwhile.
struct CallGate {
    std::mutex lock;
    std::condition_variable cv;
    bool busy = false;
};

std::mutex gObjectsLock;
// Allocated once and never freed, so the map stays usable however late it is reached; every access
// takes gObjectsLock.
std::map<mach_port_t, Object>& objects() {
    static auto* m = new std::map<mach_port_t, Object>;
    return *m;
}

// The port name is allocated before the lock is taken; the object then belongs to that name.
mach_port_t addObject(Object&& o) {
    const mach_port_t name = hx::mach::allocatePortName();
    std::lock_guard<std::mutex> g(gObjectsLock);
    objects().emplace(name, std::move(o));
    return name;
}

// The object's handle when it is of the kind, else 0.
Handle handleOf(mach_port_t name, Kind kind) {
    std::lock_guard<std::mutex> g(gObjectsLock);
    auto it = objects().find(name);
    // A 0 result stands for both a missing name and one of another kind, so callers treat 0 as
    // MACH_SEND_INVALID_DEST or as failure.
    return it != objects().end() && it->second.kind == kind ? it->second.handle : 0;
}

// As in a task of the other system, one kernel service has one name here:
// a service that arrives again (an iterator, a terminate notification) gets
// the name it already has, one more reference on it, so callers compare
// services by name.
mach_port_t newService(Handle h) {
    auto& transport = hx::iokit::transport();
    // An identity of 0 never matches, so such a service always gets a fresh name.
    const uint64_t identity = transport.serviceIdentity(h);
    {
        std::lock_guard<std::mutex> g(gObjectsLock);
        for (auto& [name, o] : objects())
            if (identity && o.kind == Kind::Service && o.identity == identity) {
                // Example: a handle whose kernel object already has name 7 with 1 reference leaves
                // 7 at 2 references, releases the new handle, and returns 7.
                ++o.refs;
                transport.releaseService(h);
                return name;
            }
    }
    Object o;
    o.kind = Kind::Service;
    o.handle = h;
    o.identity = identity;
    return addObject(std::move(o));
}

// Drops what an object held once its last reference went; called unlocked.
void dispose(Object& o);

} // namespace

// ---- Notification ports

namespace hx::iokit {
// Defined further down; declared here so the notification port's dispatch can record system-power
// messages.
void recordSystemPowerMessage(uint32_t type);
} // namespace hx::iokit

// Each port is the transport's sink for records. deliver queues them and wakes either the run-loop
// source or a dispatch queue, and each record is then dispatched to the named iterator or
// notification it is tagged with.
struct IONotificationPort final : hx::iokit::PortSink {
    Handle handle = 0;
    mach_port_t machPort = 0;
    CFRunLoopSourceRef source = nullptr;
    std::mutex lock;
    std::deque<NotificationRecord> queue;
    // With a dispatch queue, records are delivered there instead of on a run
    // loop, one block a record: the queue runs the records of every port it
    // serves in the order they were handed over (a block that drained all its
    // port holds would let that port's later record overtake another port's
    // earlier one already waiting on the queue). Once destroyed, queued
    // blocks do nothing and the port itself is freed by a last block on that
    // queue.
    dispatch_queue_t dispatchQueue = nullptr;
    // Set under lock by IONotificationPortDestroy; deliverOne checks it, so blocks still queued
    // deliver nothing.
    std::atomic<bool> destroyed{false};

    // Called by the transport. The record is queued under lock before the wakeup, so the consumer
    // always finds it.
    void deliver(NotificationRecord&& record) override {
        dispatch_queue_t target = nullptr;
        {
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(std::move(record));
            target = dispatchQueue;
        }
        if (target)
            dispatch_async(target, [this] { deliverOne(); });
        else
            CFRunLoopSourceSignal(source);
    }
    void lost() override {}

    // The run-loop source's perform callback; info is the port set in IONotificationPortCreate.
    static void perform(void* info) { static_cast<IONotificationPort*>(info)->drain(); }

    // Runs on the loop holding the source: one record at a time, in arrival
    // order, each callback without any lock held.
    void drain() {
        // Empties the queue in one run, including records that arrive while callbacks run.
        while (deliverOne()) {
        }
    }

    // The oldest record (on a dispatch queue, the one this block was queued
    // for); false when there was none to deliver.
    bool deliverOne() {
        NotificationRecord r;
        {
            std::lock_guard<std::mutex> g(lock);
            if (queue.empty() || destroyed) return false;
            r = std::move(queue.front());
            queue.pop_front();
        }
        // Runs outside the port lock, so a callback can destroy this port or make new
        // subscriptions.
        dispatch(r, r.tag);
        return true;
    }

    // The bounds are inclusive; only message types in this range reach a powerStateOnly interest.
    static bool isPowerStateMessage(uint32_t type) {
        return type >= 0xE0000210 && type <= 0xE0000230;
    }

    // A registration that is still there tells the root domain its
    // callback returned (a deregistered one answers by its end).
    static void acknowledgePower(mach_port_t target, uint64_t id) {
        // Looked up after the callback, so a registration removed by IODeregisterForSystemPower
        // during the callback is not acknowledged.
        Handle registration = 0;
        {
            std::lock_guard<std::mutex> g(gObjectsLock);
            auto it = objects().find(target);
            if (it != objects().end() && it->second.systemPower) registration = it->second.handle;
        }
        if (registration) hx::iokit::transport().acknowledgeSystemPower(registration, id);
    }

    void dispatch(NotificationRecord& r, mach_port_t target) {
        auto& transport = hx::iokit::transport();
        std::unique_lock<std::mutex> g(gObjectsLock);
        auto it = objects().find(target);
        // A name that is gone, or now names another kind, gets nothing. The service the record
        // carries is released, so its transport reference is not kept.
        if (it == objects().end() ||
            it->second.kind !=
                (r.kind == NotificationRecord::Interest ? Kind::Notification : Kind::Iterator)) {
            g.unlock();
            if (r.service) transport.releaseService(r.service);
            return;
        }
        Object& o = it->second;
        if (r.kind == NotificationRecord::Interest) {
            // Dropped here, with the object lock released by the unique_lock's destructor.
            if (o.powerStateOnly && !isPowerStateMessage(r.messageType)) return;
            IOServiceInterestCallback cb = o.interestCallback;
            void* refCon = o.refCon;
            const io_service_t service = o.interestService;
            // An empty argument becomes a null pointer.
            void* argument = r.argument.empty() ? nullptr : r.argument.data();
            uint64_t powerID = 0;
            const bool power = o.systemPower;
            if (power) {
                // The callback gets the notification's ID as its argument.
                if (r.argument.size() == sizeof powerID)
                    std::memcpy(&powerID, r.argument.data(), sizeof powerID);
                // Example: an 8-byte argument holding 5 reaches the callback as the pointer value
                // 5; any other size gives 0.
                argument = reinterpret_cast<void*>(uintptr_t(powerID));
            }
            ++o.refs; // the callback may release the notification
            g.unlock();
            // Recorded before the callback runs, so systemPowerMessagesDelivered lists the message
            // even if the callback blocks.
            if (power) hx::iokit::recordSystemPowerMessage(r.messageType);
            cb(refCon, service, r.messageType, argument);
            if (power) acknowledgePower(target, powerID);
            // Drops the extra reference. If the callback released the last other one, the object
            // is disposed here.
            IOObjectRelease(target);
            return;
        }
        // The service joins the iterator whether or not anyone is waiting; IOIteratorNext hands it
        // out later.
        o.items.push_back(r.service);
        // The callback fires once per emptying: after it fires, the iterator is not armed again
        // until IOIteratorNext finds it empty.
        if (!o.armed || !o.matchingCallback) return;
        o.armed = false;
        IOServiceMatchingCallback cb = o.matchingCallback;
        void* refCon = o.refCon;
        // Keeps the iterator alive through the callback, which may release it.
        ++o.refs;
        g.unlock();
        cb(refCon, target);
        IOObjectRelease(target);
    }
};

namespace {

// Runs without gObjectsLock, because it calls the transport and IOObjectRelease, which takes that
// lock again.
void dispose(Object& o) {
    auto& transport = hx::iokit::transport();
    switch (o.kind) {
    case Kind::Service:
        transport.releaseService(o.handle);
        break;
    case Kind::Iterator:
    case Kind::Notification:
        // A notification whose port was destroyed or never bound (port null, or handle 0) is not
        // unsubscribed.
        if (o.port && o.handle) transport.unsubscribe(o.handle);
        // Services queued but never taken by IOIteratorNext still hold transport references.
        for (Handle h : o.items)
            transport.releaseService(h);
        // Balances the IOObjectRetain of the interest service, or the root-domain name made by
        // IORegisterForSystemPower.
        if (o.interestService) IOObjectRelease(o.interestService);
        break;
    case Kind::Connection:
        break; // IOServiceClose ends a connection
    }
}

// Gives a notification name its subscription (and the services a publish
// one found already), or drops the name when subscribing failed.
kern_return_t bindNotification(mach_port_t name, kern_return_t kr, Handle subscription,
                               const std::vector<Handle>& existing, io_object_t* out) {
    // The name was added before subscribing, so operator[] finds it here.
    std::unique_lock<std::mutex> g(gObjectsLock);
    Object& o = objects()[name];
    // Clearing port keeps dispose from unsubscribing a subscription that does not exist. Releasing
    // the name's single reference disposes it, which also releases any interest service.
    if (kr != KERN_SUCCESS) {
        o.port = nullptr;
        g.unlock();
        IOObjectRelease(name);
        return kr;
    }
    o.handle = subscription;
    // Existing services go in front of any records that arrived between addObject and here, so the
    // iterator yields them first.
    o.items.insert(o.items.begin(), existing.begin(), existing.end());
    *out = name;
    return KERN_SUCCESS;
}

// Example: 16 scalars with 4096 bytes passes; 17 scalars or 4097 bytes fails.
bool tooBig(uint32_t scalars, size_t structSize) {
    return scalars > kMaxScalars || structSize > kMaxStruct;
}

} // namespace

namespace {
// Ports created and not yet destroyed.
std::atomic<long> gLivePorts{0};
// A nonzero status is returned once by the next IOServiceAddMatchingNotification.
std::atomic<kern_return_t> gFailNextMatching{KERN_SUCCESS};
std::atomic<bool> gFailNextSystemPower{false};
// Makes the next IONotificationPortCreate throw std::bad_alloc once.
std::atomic<bool> gExhaustNextPort{false};
// A nonzero status is returned once by the next priority power-state interest registration.
std::atomic<kern_return_t> gFailNextPowerStateInterest{KERN_SUCCESS};
} // namespace

namespace hx::iokit {

// Counts every name alike: services, iterators, notifications and connections.
std::size_t liveObjectCount() {
    std::lock_guard<std::mutex> g(gObjectsLock);
    return objects().size();
}

long liveNotificationPortCount() {
    return gLivePorts.load();
}

void failNextMatchingNotification(kern_return_t status) {
    gFailNextMatching = status;
}

void exhaustNextNotificationPort() {
    gExhaustNextPort = true;
}

void failNextSystemPowerRegistration() {
    gFailNextSystemPower = true;
}

void failNextPowerStateInterest(kern_return_t status) {
    gFailNextPowerStateInterest = status;
}

// The in-process transport is deleted if a transport was already chosen.
bool useInProcessTransport() {
    return useTransport(makeInProcessTransport().release());
}

namespace {

// The host's clock becomes this process's clock (once per process); a later
// host's page (after the first host went) takes over from it, and the time
// never goes back.
void followHostClock(int timePage) {
    // Process-wide, and never freed once installed as the clock source.
    static HostTimeSource* source = nullptr;
    static std::mutex lock;
    // A negative page means the host gave none.
    if (timePage < 0) return;
    std::lock_guard<std::mutex> g(lock);
    // Later pages move the existing source instead of installing another.
    if (source) {
        source->follow(timePage);
        return;
    }
    auto* s = new HostTimeSource;
    // A page that cannot be attached leaves the clock as it was, and a later page may try again.
    if (!s->attach(timePage)) {
        delete s;
        return;
    }
    source = s;
    hx::clock::setSource(s);
}

// followHostClock is also handed to the transport, which can call it with a later host's page.
Transport* processTransport(const char* socketPath) {
    std::string error;
    int timePage = -1;
    Transport* t = makeProcessTransport(socketPath, error, &timePage, followHostClock).release();
    // A non-empty error is logged, but the transport is still returned and used.
    if (!error.empty()) IOLog("IOKit: %s\n", error.c_str());
    followHostClock(timePage);
    return t;
}

} // namespace

bool useProcessTransport(const char* socketPath) {
    std::lock_guard<std::mutex> g(gTransportLock);
    // Fails without change if a transport exists or no path is given; otherwise the process
    // transport made here is installed.
    if (gTransport || !socketPath) return false;
    gTransport = processTransport(socketPath);
    return true;
}

bool useTransport(Transport* t) {
    std::lock_guard<std::mutex> g(gTransportLock);
    // Takes ownership of t either way: it is deleted when a transport is already chosen.
    if (gTransport) {
        delete t;
        return false;
    }
    gTransport = t;
    return true;
}

Transport& transport() {
    std::lock_guard<std::mutex> g(gTransportLock);
    // With no explicit choice, the first use picks: a non-empty kKernelHostVariable names the
    // host's socket, otherwise the in-process transport is used.
    if (!gTransport) {
        const char* host = std::getenv(kKernelHostVariable);
        gTransport = host && *host ? processTransport(host) : makeInProcessTransport().release();
    }
    return *gTransport;
}

const char* transportName() {
    return transport().name();
}

void setMapSizeShortfall(uint32_t bytes) {
    gMapShortfall.store(bytes);
}

// Returns 0 when the name is not a service.
Handle serviceHandle(io_service_t service) {
    return handleOf(service, Kind::Service);
}

void refuseNextOpen(uint32_t type) {
    // Only one type can be armed at a time; a later call replaces it.
    gRefuseOpenType.store(int64_t(type));
}

void failNextCall(uint32_t type) {
    gFailCallType.store(int64_t(type));
}

void clearFailNextCall() {
    gFailCallType.store(-1);
}

uint64_t connectCallCount() {
    return gConnectCalls.load();
}

namespace {
std::mutex gObserverLock;
std::function<void(const ConnectCall&)> gObserver; // under gObserverLock
// Lets observeConnectCall skip the lock when no observer is set.
std::atomic<bool> gObserving{false};
} // namespace

namespace {
std::mutex gMapObserverLock;
std::function<void(const MappedArea&)> gMapObserver; // under gMapObserverLock
// Lets showMapping skip the lock when no observer is set.
std::atomic<bool> gMapObserving{false};

void showMapping(const MappedArea& area) {
    if (!gMapObserving.load()) return;
    std::lock_guard<std::mutex> g(gMapObserverLock);
    if (gMapObserver) gMapObserver(area);
}
} // namespace

void setMapObserver(std::function<void(const MappedArea&)> observer) {
    std::lock_guard<std::mutex> g(gMapObserverLock);
    gMapObserver = std::move(observer);
    // An empty function disarms the observer.
    gMapObserving.store(bool(gMapObserver));
}

void setConnectCallObserver(std::function<void(const ConnectCall&)> observer) {
    std::lock_guard<std::mutex> g(gObserverLock);
    gObserver = std::move(observer);
    gObserving.store(bool(gObserver));
}

namespace {
std::mutex gPowerMessagesLock;
std::vector<uint32_t> gPowerMessages; // under gPowerMessagesLock
} // namespace

// Called by the port's dispatch for each system-power registration's message, in delivery order.
void recordSystemPowerMessage(uint32_t type) {
    std::lock_guard<std::mutex> g(gPowerMessagesLock);
    gPowerMessages.push_back(type);
}

// Returns a copy, taken under the lock.
std::vector<uint32_t> systemPowerMessagesDelivered() {
    std::lock_guard<std::mutex> g(gPowerMessagesLock);
    return gPowerMessages;
}

void observeConnectCall(const ConnectCall& call) {
    // A fast check that avoids the lock when no observer is installed.
    if (!gObserving.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(gObserverLock);
    if (gObserver) gObserver(call);
}

// ---- Holding a mapping (test hook)

namespace {
std::mutex gHoldLock;
hx::clock::Condition gHoldChanged;
bool gHoldArmed = false; // under gHoldLock
// Also guarded by gHoldLock; true while a mapping is held.
bool gHolding = false;
// Also guarded by gHoldLock; set by releaseHeldMapMemory to end a hold.
bool gHoldReleased = false;

// Called at the start of every mapping: the armed one waits for release.
void holdIfArmed() {
    std::unique_lock<std::mutex> lk(gHoldLock);
    if (!gHoldArmed) return;
    // Disarmed at once, so only one mapping is held.
    gHoldArmed = false;
    gHolding = true;
    gHoldReleased = false;
    gHoldChanged.notifyAll();
    // The mapping caller blocks here until releaseHeldMapMemory; the notifyAll above wakes
    // waitForHeldMapMemory.
    gHoldChanged.wait(lk, [] { return gHoldReleased; });
    gHolding = false;
    // Tells waiters that the hold ended.
    gHoldChanged.notifyAll();
}
} // namespace

void holdNextMapMemory() {
    std::lock_guard<std::mutex> g(gHoldLock);
    gHoldArmed = true;
}

// Returns once some mapping is held, and waits indefinitely while none is.
void waitForHeldMapMemory() {
    std::unique_lock<std::mutex> lk(gHoldLock);
    gHoldChanged.wait(lk, [] { return gHolding; });
}

void releaseHeldMapMemory() {
    {
        std::lock_guard<std::mutex> g(gHoldLock);
        // Also disarms a hook that no mapping has reached yet.
        gHoldArmed = false;
        gHoldReleased = true;
    }
    gHoldChanged.notifyAll();
}

} // namespace hx::iokit

extern "C" {

// Each call gives a new name that is not an object here; the first argument is ignored.
kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort) {
    if (!masterPort) return kIOReturnBadArgument;
    *masterPort = hx::mach::allocatePortName();
    return KERN_SUCCESS;
}

// mach_port_deallocate: platform/base (MachPortRights.cpp).

kern_return_t pid_for_task(mach_port_t task, int* pid) {
    if (!pid) return KERN_INVALID_ARGUMENT;
    return hx::iokit::transport().pidForTask(task, pid);
}

// The dictionary matches by IOProviderClass only. The caller owns it, and the matching calls
// consume it.
CFMutableDictionaryRef IOServiceMatching(const char* name) {
    if (!name) return nullptr;
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef value = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
    CFDictionarySetValue(d, CFSTR("IOProviderClass"), value);
    CFRelease(value);
    return d;
}

// Consumes matching whenever it is non-null, even when existing is null.
kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
    if (!matching) return kIOReturnBadArgument;
    std::vector<Handle> services;
    const kern_return_t kr = existing
                                 ? hx::iokit::transport().getMatchingServices(matching, services)
                                 : kIOReturnBadArgument;
    CFRelease(matching);
    if (kr != KERN_SUCCESS) return kr;
    // The iterator is a snapshot: its services are the ones found now, and it hears nothing later.
    Object o;
    o.kind = Kind::Iterator;
    o.items.assign(services.begin(), services.end());
    *existing = addObject(std::move(o));
    return KERN_SUCCESS;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    Handle h = 0;
    {
        std::lock_guard<std::mutex> g(gObjectsLock);
        auto it = objects().find(iterator);
        if (it == objects().end() || it->second.kind != Kind::Iterator) return 0;
        Object& o = it->second;
        if (o.items.empty()) {
            // An empty iterator arms itself, so a matching notification's next record runs its
            // callback.
            o.armed = true;
            return 0;
        }
        h = o.items.front();
        o.items.pop_front();
    }
    // Turned into a name outside the lock, because newService takes gObjectsLock itself.
    return newService(h);
}

kern_return_t IOObjectRetain(io_object_t object) {
    std::lock_guard<std::mutex> g(gObjectsLock);
    auto it = objects().find(object);
    // Connections are not reference-counted here.
    if (it == objects().end() || it->second.kind == Kind::Connection) return MACH_SEND_INVALID_DEST;
    ++it->second.refs;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object) {
    Object gone;
    {
        std::lock_guard<std::mutex> g(gObjectsLock);
        auto it = objects().find(object);
        if (it == objects().end() || it->second.kind == Kind::Connection)
            return MACH_SEND_INVALID_DEST;
        // Example: refs 2 becomes 1 and the object stays; refs 1 becomes 0 and it is removed.
        if (--it->second.refs > 0) return KERN_SUCCESS;
        // Moved out so dispose runs without the lock.
        gone = std::move(it->second);
        objects().erase(it);
    }
    dispose(gone);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry,
                                                CFMutableDictionaryRef* properties, CFAllocatorRef,
                                                IOOptionBits) {
    const Handle h = handleOf(entry, Kind::Service);
    if (!h) return MACH_SEND_INVALID_DEST;
    // The name is checked before the output pointer, so a bad name wins over a null pointer.
    if (!properties) return kIOReturnBadArgument;
    return hx::iokit::transport().copyProperties(h, properties);
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits) {
    const Handle h = handleOf(entry, Kind::Service);
    if (!h || !key) return nullptr;
    CFTypeRef value = nullptr;
    return hx::iokit::transport().copyProperty(h, key, &value) == KERN_SUCCESS ? value : nullptr;
}

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
    if (gExhaustNextPort.exchange(false)) throw std::bad_alloc(); // as the allocation would
    auto* port = new IONotificationPort;
    CFRunLoopSourceContext context{};
    context.info = port;
    context.perform = &IONotificationPort::perform;
    port->source = CFRunLoopSourceCreate(nullptr, 0, &context);
    // The Mach name is only reported by IONotificationPortGetMachPort; records arrive through the
    // transport's sink.
    port->machPort = hx::mach::allocatePortName();
    // Registers the port as the transport's sink for this handle.
    if (hx::iokit::transport().createPort(port, &port->handle) != KERN_SUCCESS) {
        CFRelease(port->source);
        delete port;
        return nullptr;
    }
    ++gLivePorts;
    return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
    if (!notify) return;
    --gLivePorts;
    // Nothing is delivered once the transport's port is gone.
    hx::iokit::transport().destroyPort(notify->handle);
    // Once the source is invalidated, its run-loop perform no longer runs.
    CFRunLoopSourceInvalidate(notify->source);
    CFRelease(notify->source);
    std::vector<Handle> held;
    {
        std::lock_guard<std::mutex> g(notify->lock);
        // Queued records still carry service references that nobody will take.
        for (auto& r : notify->queue)
            if (r.service) held.push_back(r.service);
        notify->queue.clear();
    }
    for (Handle h : held)
        hx::iokit::transport().releaseService(h);
    // Notifications still named keep working as names but hear nothing more.
    {
        // Notifications on this port are left with no port, so dispose will not unsubscribe them.
        std::lock_guard<std::mutex> g(gObjectsLock);
        for (auto& [name, o] : objects())
            if (o.port == notify) o.port = nullptr;
    }
    dispatch_queue_t target = nullptr;
    {
        std::lock_guard<std::mutex> g(notify->lock);
        // Set under the port lock, so a racing deliverOne either took its record before this or
        // sees the flag.
        notify->destroyed = true;
        target = notify->dispatchQueue;
    }
    if (!target) {
        // Without a dispatch queue, the port is freed at once.
        delete notify;
        return;
    }
    // After every block already queued there (and after the callback that
    // may be destroying its own port right now).
    dispatch_async(target, [notify, target] {
        // Also drops the retain taken in IONotificationPortSetDispatchQueue.
        delete notify;
        dispatch_release(target);
    });
}

// Sets the queue at most once; a second call, or a call after destroy, does nothing.
void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch_queue_t queue) {
    if (!notify) return;
    size_t pending = 0;
    {
        std::lock_guard<std::mutex> g(notify->lock);
        if (notify->destroyed || notify->dispatchQueue) return;
        if (queue) dispatch_retain(queue);
        notify->dispatchQueue = queue;
        // Records held before the queue was set each need a block, since deliver queued none for
        // them.
        pending = queue ? notify->queue.size() : 0;
    }
    // A block for each record already held, as deliver queues one.
    for (size_t i = 0; i < pending; ++i)
        dispatch_async(queue, [notify] { notify->deliverOne(); });
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
    return notify ? notify->source : nullptr;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify) {
    return notify ? notify->machPort : 0;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const char* notificationType,
                                               CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification) {
    // A null matching is the only failure that does not consume it.
    if (!matching) return kIOReturnBadArgument;
    // The test hook consumes matching and returns its status once.
    if (const kern_return_t refused = gFailNextMatching.exchange(KERN_SUCCESS)) {
        CFRelease(matching);
        return refused;
    }
    NotificationRecord::Kind kind{};
    kern_return_t kr = KERN_SUCCESS;
    if (!notifyPort || !notificationType || !notification)
        kr = kIOReturnBadArgument;
    else if (std::strcmp(notificationType, kIOPublishNotification) == 0)
        kind = NotificationRecord::Publish;
    else if (std::strcmp(notificationType, kIOTerminatedNotification) == 0)
        kind = NotificationRecord::Terminate;
    else if (std::strcmp(notificationType, kIOFirstPublishNotification) == 0)
        kind = NotificationRecord::FirstPublish;
    else if (std::strcmp(notificationType, kIOFirstMatchNotification) == 0)
        kind = NotificationRecord::FirstMatch;
    else
        kr = kIOReturnUnsupported;
    // Bad arguments and unknown notification types also consume matching.
    if (kr != KERN_SUCCESS) {
        CFRelease(matching);
        return kr;
    }
    // The name exists before the subscription, so a record that arrives at
    // once finds its iterator.
    Object o;
    o.kind = Kind::Iterator;
    o.port = notifyPort;
    o.matchingCallback = callback;
    o.refCon = refCon;
    const mach_port_t name = addObject(std::move(o));
    Handle sub = 0;
    std::vector<Handle> existing;
    // The record tag is the name, which is what dispatch looks up.
    kr = hx::iokit::transport().subscribeServices(notifyPort->handle, kind, matching, name, &sub,
                                                  &existing);
    CFRelease(matching);
    // On failure the name is released and not stored in *notification.
    return bindNotification(name, kr, sub, existing, notification);
}

kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort,
                                               io_service_t service, const char* interestType,
                                               IOServiceInterestCallback callback, void* refCon,
                                               io_object_t* notification) {
    const Handle h = handleOf(service, Kind::Service);
    if (!h) return MACH_SEND_INVALID_DEST;
    if (!notifyPort || !interestType || !notification || !callback) return kIOReturnBadArgument;
    // Only general interest and priority power-state interest are accepted; the latter hears only
    // power-state messages.
    const bool powerState = std::strcmp(interestType, kIOPriorityPowerStateInterest) == 0;
    if (std::strcmp(interestType, kIOGeneralInterest) != 0 && !powerState)
        return kIOReturnUnsupported;
    // The hook runs before anything is retained, so a refused call leaves nothing behind.
    if (powerState)
        if (const kern_return_t refused = gFailNextPowerStateInterest.exchange(KERN_SUCCESS))
            return refused;
    // The notification holds its own reference to the service until dispose.
    IOObjectRetain(service);
    Object o;
    o.kind = Kind::Notification;
    o.powerStateOnly = powerState;
    o.port = notifyPort;
    o.interestCallback = callback;
    o.refCon = refCon;
    o.interestService = service;
    const mach_port_t name = addObject(std::move(o));
    Handle sub = 0;
    const kern_return_t kr =
        hx::iokit::transport().subscribeInterest(notifyPort->handle, h, name, &sub);
    // On failure, releasing the name also releases the retained service.
    return bindNotification(name, kr, sub, {}, notification);
}

kern_return_t IOServiceOpen(io_service_t service, task_t owningTask, uint32_t type,
                            io_connect_t* connect) {
    const Handle h = handleOf(service, Kind::Service);
    if (!h) return MACH_SEND_INVALID_DEST;
    if (!connect) return kIOReturnBadArgument;
    // Disarms the hook only when it was armed for this type; other types open normally.
    int64_t refused = int64_t(type);
    if (gRefuseOpenType.compare_exchange_strong(refused, -1)) return kIOReturnNotPermitted;
    Handle c = 0;
    const kern_return_t kr = hx::iokit::transport().open(h, owningTask, type, &c);
    // On failure nothing is named.
    if (kr != KERN_SUCCESS) return kr;
    Object o;
    o.kind = Kind::Connection;
    o.handle = c;
    // Each connection gets its own gate, so calls on different connections run in parallel.
    o.gate = std::make_shared<CallGate>();
    o.connectType = type;
    *connect = addObject(std::move(o));
    return KERN_SUCCESS;
}

// Closing ignores references: the name is gone even if a call on it is still waiting for the gate.
kern_return_t IOServiceClose(io_connect_t connect) {
    Object gone;
    {
        std::lock_guard<std::mutex> g(gObjectsLock);
        auto it = objects().find(connect);
        if (it == objects().end() || it->second.kind != Kind::Connection)
            return MACH_SEND_INVALID_DEST;
        gone = std::move(it->second);
        objects().erase(it);
    }
    // The root power domain's connection carries no kernel connection.
    if (gone.systemPower) return KERN_SUCCESS;
    return hx::iokit::transport().close(gone.handle);
}

// The root power domain: a new port of the caller's, the registration on it
// (the notifier), and a connection to the domain that only closes. The
// callback's service is the root domain's.
io_connect_t IORegisterForSystemPower(void* refCon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
    // Outputs are cleared first, so every failure leaves them null and 0.
    if (thePortRef) *thePortRef = nullptr;
    if (notifier) *notifier = 0;
    if (!thePortRef || !callback || !notifier) return 0;
    if (gFailNextSystemPower.exchange(false)) return 0;
    IONotificationPortRef port = IONotificationPortCreate(0);
    if (!port) return 0;
    Object o;
    o.kind = Kind::Notification;
    o.port = port;
    o.interestCallback = callback;
    o.refCon = refCon;
    o.systemPower = true;
    // Named before registering, so a message that arrives at once finds its notification.
    const mach_port_t name = addObject(std::move(o));
    Handle registration = 0, root = 0;
    const kern_return_t kr =
        hx::iokit::transport().registerSystemPower(port->handle, name, &registration, &root);
    // A failed registration removes the name directly, since it holds no service yet, and destroys
    // the new port.
    if (kr != KERN_SUCCESS) {
        {
            std::lock_guard<std::mutex> g(gObjectsLock);
            objects().erase(name);
        }
        IONotificationPortDestroy(port);
        return 0;
    }
    // The root service gets a name as any service does; it is released when the registration is
    // disposed.
    const mach_port_t rootService = newService(root);
    {
        std::lock_guard<std::mutex> g(gObjectsLock);
        Object& bound = objects()[name];
        bound.handle = registration;
        bound.interestService = rootService;
    }
    // Carries no kernel handle; IOServiceClose drops its name without calling the transport.
    Object connection;
    connection.kind = Kind::Connection;
    connection.systemPower = true;
    *thePortRef = port;
    *notifier = name;
    // Returns the connection name; 0 means failure on every path.
    return addObject(std::move(connection));
}

// Once this returns no callback of the registration starts, whoever else
// still holds its name.
kern_return_t IODeregisterForSystemPower(io_object_t* notifier) {
    if (!notifier) return kIOReturnBadArgument;
    Object gone;
    {
        std::lock_guard<std::mutex> g(gObjectsLock);
        auto it = objects().find(*notifier);
        // Any name that is not a system-power notification is refused.
        if (it == objects().end() || !it->second.systemPower ||
            it->second.kind != Kind::Notification)
            return kIOReturnBadArgument;
        // Removed regardless of its reference count, so later releases of the name fail with
        // MACH_SEND_INVALID_DEST.
        gone = std::move(it->second);
        objects().erase(it);
    }
    *notifier = 0;
    // Unsubscribes the registration and releases the root service's name.
    dispose(gone);
    return KERN_SUCCESS;
}

} // extern "C"

namespace {

// Runs fn with the connection's handle, one call at a time per connection
// (a waiting caller waits through the platform clock).
template <typename Fn> kern_return_t onConnection(io_connect_t connect, Fn fn) {
    Handle h = 0;
    std::shared_ptr<CallGate> gate;
    {
        std::lock_guard<std::mutex> g(gObjectsLock);
        auto it = objects().find(connect);
        if (it == objects().end() || it->second.kind != Kind::Connection)
            return MACH_SEND_INVALID_DEST;
        h = it->second.handle;
        // The shared_ptr copy keeps the gate alive past IOServiceClose.
        gate = it->second.gate;
    }
    {
        std::unique_lock<std::mutex> l(gate->lock);
        // Waits through the platform clock's wait rather than the condition variable's own.
        hx::clock::wait(gate->cv, l, [&] { return !gate->busy; });
        gate->busy = true;
    }
    // Runs with no lock held; the busy flag alone keeps other callers out.
    const kern_return_t kr = fn(h);
    {
        std::lock_guard<std::mutex> l(gate->lock);
        gate->busy = false;
    }
    // Wakes every waiter; one of them takes busy and the rest wait again.
    hx::clock::notifyAll(gate->cv);
    return kr;
}

// Test hook: true when the call on this connection is the one armed to fail
// (the hook is disarmed by it).
bool failArmedCall(mach_port_t connection) {
    int64_t type = -1;
    {
        std::lock_guard<std::mutex> g(gObjectsLock);
        auto it = objects().find(connection);
        if (it == objects().end() || it->second.kind != Kind::Connection) return false;
        type = int64_t(it->second.connectType);
    }
    // Example: armed with 3, a call on a connection opened with type 3 fails and disarms the hook;
    // a call on type 2 leaves it armed.
    return gFailCallType.compare_exchange_strong(type, -1);
}

// The user side refuses what is over the limits before the kernel sees it.
kern_return_t callOn(mach_port_t connection, uint32_t selector, const CallArgs& a) {
    // Output limits use the capacities the caller passes; a null count counts as 0.
    if (tooBig(a.scalarInputCount, a.structInputSize) ||
        tooBig(a.scalarOutputCount ? *a.scalarOutputCount : 0,
               a.structOutputSize ? *a.structOutputSize : 0) ||
        a.referenceCount > 8)
        return kIOReturnBadArgument;
    ++gConnectCalls;
    // Observed before the fail hook and before waiting for the gate, so the observer also sees
    // calls that go on to fail.
    hx::iokit::observeConnectCall({connection, selector, a.structInput, a.structInputSize});
    // The load skips the object lookup while no hook is armed.
    if (gFailCallType.load(std::memory_order_relaxed) >= 0 && failArmedCall(connection))
        return kIOReturnError;
    return onConnection(connection,
                        [&](Handle h) { return hx::iokit::transport().call(h, selector, a); });
}

} // namespace

extern "C" {

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                  uint32_t inputCnt, const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt, void* outputStruct,
                                  size_t* outputStructCnt) {
    // Fields not named stay at their defaults, so there is no wake port or reference.
    return callOn(connection, selector,
                  CallArgs{.scalarInput = input,
                           .scalarInputCount = inputCnt,
                           .structInput = inputStruct,
                           .structInputSize = inputStructCnt,
                           .scalarOutput = output,
                           .scalarOutputCount = outputCnt,
                           .structOutput = outputStruct,
                           .structOutputSize = outputStructCnt});
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector,
                                        const void* inputStruct, size_t inputStructCnt,
                                        void* outputStruct, size_t* outputStructCnt) {
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt,
                               nullptr, nullptr, outputStruct, outputStructCnt);
}

kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector,
                                        const uint64_t* input, uint32_t inputCnt, uint64_t* output,
                                        uint32_t* outputCnt) {
    return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt,
                               nullptr, nullptr);
}

// Up to 8 references are accepted; callOn refuses more.
kern_return_t IOConnectCallAsyncScalarMethod(mach_port_t connection, uint32_t selector,
                                             mach_port_t wake_port, uint64_t* reference,
                                             uint32_t referenceCnt, const uint64_t* input,
                                             uint32_t inputCnt, uint64_t* output,
                                             uint32_t* outputCnt) {
    return callOn(connection, selector,
                  CallArgs{.scalarInput = input,
                           .scalarInputCount = inputCnt,
                           .scalarOutput = output,
                           .scalarOutputCount = outputCnt,
                           .wakePort = wake_port,
                           .reference = reference,
                           .referenceCount = referenceCnt});
}

kern_return_t IOConnectMapMemory64(io_connect_t connect, uint32_t memoryType, task_t,
                                   mach_vm_address_t* atAddress, mach_vm_size_t* ofSize,
                                   IOOptionBits options) {
    if (!atAddress || !ofSize) return kIOReturnBadArgument;
    // Only kIOMapAnywhere is handled: the transport picks the address.
    if (!(options & kIOMapAnywhere)) return kIOReturnUnsupported;
    // The hold comes before the gate, so a held mapping does not block other calls on the
    // connection.
    hx::iokit::holdIfArmed();
    return onConnection(connect, [&](Handle h) {
        mach_vm_address_t address = 0;
        mach_vm_size_t size = 0;
        const kern_return_t kr = hx::iokit::transport().map(h, memoryType, &address, &size);
        if (kr == KERN_SUCCESS) {
            // Example: size 8192 with a shortfall of 100 reports 8092; a shortfall of 9000 reports
            // 0. The observer still sees the full size.
            const uint32_t shortfall = gMapShortfall.load();
            *atAddress = address;
            *ofSize = size > shortfall ? size - shortfall : 0;
            hx::iokit::showMapping({connect, memoryType, address, size, true});
        }
        return kr;
    });
}

kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_t intoTask,
                                 vm_address_t* atAddress, vm_size_t* ofSize, IOOptionBits options) {
    if (!atAddress || !ofSize) return kIOReturnBadArgument;
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    const kern_return_t kr =
        IOConnectMapMemory64(connect, memoryType, intoTask, &address, &size, options);
    // Outputs are written only on success.
    if (kr == KERN_SUCCESS) {
        *atAddress = vm_address_t(address);
        *ofSize = vm_size_t(size);
    }
    return kr;
}

kern_return_t IOConnectUnmapMemory64(io_connect_t connect, uint32_t memoryType, task_t,
                                     mach_vm_address_t atAddress) {
    // Reported before the transport is asked, with size 0 and the mapped flag false, whether or
    // not unmapping succeeds.
    hx::iokit::showMapping({connect, memoryType, atAddress, 0, false});
    return onConnection(
        connect, [&](Handle h) { return hx::iokit::transport().unmap(h, memoryType, atAddress); });
}

kern_return_t IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, task_t fromTask,
                                   vm_address_t atAddress) {
    return IOConnectUnmapMemory64(connect, memoryType, fromTask, mach_vm_address_t(atAddress));
}

} // extern "C"

// ---- Registry questions and writes, notification ports and traps

namespace {

// Child and parent iterators are both snapshots of the neighbours in the given plane, with no
// later notifications.
kern_return_t iteratorOver(io_registry_entry_t entry, const char* plane, bool parents,
                           io_iterator_t* iterator) {
    const Handle h = handleOf(entry, Kind::Service);
    if (!h) return MACH_SEND_INVALID_DEST;
    if (!iterator) return kIOReturnBadArgument;
    std::vector<Handle> entries;
    const kern_return_t kr = hx::iokit::transport().neighbours(h, plane, parents, entries);
    if (kr != KERN_SUCCESS) return kr;
    Object o;
    o.kind = Kind::Iterator;
    o.items.assign(entries.begin(), entries.end());
    *iterator = addObject(std::move(o));
    return KERN_SUCCESS;
}

} // namespace

extern "C" {

const mach_port_t kIOMasterPortDefault = 0;

// Any failure, including an unknown name or a transport error, reads as false.
boolean_t IOObjectConformsTo(io_object_t object, const char* className) {
    const Handle h = handleOf(object, Kind::Service);
    bool conforms = false;
    return h && className &&
           hx::iokit::transport().conformsTo(h, className, &conforms) == KERN_SUCCESS && conforms;
}

boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject) {
    // The same name is equal to itself unless it is 0; different names go to the transport to
    // compare.
    if (object == anObject) return object != 0;
    const Handle a = handleOf(object, Kind::Service);
    const Handle b = handleOf(anObject, Kind::Service);
    bool equal = false;
    return a && b && hx::iokit::transport().isEqual(a, b, &equal) == KERN_SUCCESS && equal;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator) {
    return iteratorOver(entry, plane, false, iterator);
}

kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane,
                                               io_iterator_t* iterator) {
    return iteratorOver(entry, plane, true, iterator);
}

kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane,
                                     io_string_t path) {
    const Handle h = handleOf(entry, Kind::Service);
    if (!h) return MACH_SEND_INVALID_DEST;
    // Only the IOService plane is answered.
    if (!plane || !path || std::strcmp(plane, "IOService") != 0) return kIOReturnBadArgument;
    std::string text;
    const kern_return_t kr = hx::iokit::transport().registryPath(h, plane, text);
    if (kr != KERN_SUCCESS) return kr;
    // The text and its terminator must fit, so a path of exactly sizeof(io_string_t) characters is
    // refused.
    if (text.size() + 1 > sizeof(io_string_t)) return kIOReturnBadArgument;
    std::memcpy(path, text.c_str(), text.size() + 1);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef propertyName,
                                           CFTypeRef property) {
    const Handle h = handleOf(entry, Kind::Service);
    if (!h) return MACH_SEND_INVALID_DEST;
    if (!propertyName || !property) return kIOReturnBadArgument;
    return hx::iokit::transport().setProperty(h, propertyName, property);
}

kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port,
                                           uintptr_t reference) {
    // Goes through the gate like any other call on the connection.
    return onConnection(connect, [&](Handle h) {
        return hx::iokit::transport().setNotificationPort(h, type, port, uint64_t(reference));
    });
}

// A trap passes only its index to the transport, serialised like other calls.
kern_return_t IOConnectTrap0(io_connect_t connect, uint32_t index) {
    return onConnection(connect, [&](Handle h) { return hx::iokit::transport().trap(h, index); });
}

} // extern "C"
