// The in-process transport: the kernel end runs on the caller's thread.
// Registry values are converted between the kernel's containers and the
// property-list types; subscriptions feed their port's sink straight from
// the kernel's queueing (the sink only queues, so the sender runs no user
// code).
#include "platform/iokit/IOKitTransport.h"

#include "platform/base/MachPort.h"
#include "platform/cf/CFArray.h"
#include "platform/cf/CFData.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFString.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/kern/SystemPower.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace hx::iokit {

namespace {

// The property-list string for a registry key (one reference for the
// caller). Keys are a small fixed set of names read again at every
// property read, so each is made once and shared (a string never changes);
// past a bound, for a registry that keeps making new names, they are made
// afresh.
CFStringRef keyString(const char* key) {
    // Strings are kept only while fewer than this many names are held; past that, each new name is
    // returned with only the caller's reference.
    constexpr std::size_t kMaxKept = 512;
    // The lock and the map are allocated once and never freed, so no static destructor at exit can
    // run while another thread still reads them.
    static std::mutex* lock = new std::mutex;
    // std::less<> lets find take the string_view directly, without building a std::string for each
    // lookup.
    static auto* kept = new std::map<std::string, CFStringRef, std::less<>>;
    const std::string_view text(key);
    {
        std::lock_guard<std::mutex> g(*lock);
        auto it = kept->find(text);
        // A hit hands out one more reference to the shared string; the map keeps its own.
        if (it != kept->end()) return CFStringRef(CFRetain(it->second));
    }
    // The string is made outside the lock, so two threads may both make the same name; only the
    // first emplace wins below.
    CFStringRef made = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    if (!made) return nullptr;
    std::lock_guard<std::mutex> g(*lock);
    // When the bound is reached or another thread already stored this name, emplace fails or is
    // skipped, and the caller's reference is the only one; otherwise one extra reference stays
    // with the map.
    if (kept->size() < kMaxKept && kept->emplace(std::string(text), made).second)
        CFRetain(made); // the kept reference
    return made;
}

// Kernel object to property-list value (one reference for the caller), or
// null for a kind user space never sees.
CFTypeRef toCF(const OSObject* o) {
    if (auto* s = OSDynamicCast(OSString, o))
        return CFStringCreateWithCString(nullptr, s->getCStringNoCopy(), kCFStringEncodingUTF8);
    if (auto* n = OSDynamicCast(OSNumber, o)) {
        // The 64-bit value is reinterpreted as signed: 2^64-1 becomes -1 here, and toOS turns it
        // back into the same unsigned bits.
        const int64_t v = int64_t(n->unsigned64BitValue());
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }
    if (auto* d = OSDynamicCast(OSData, o))
        return CFDataCreate(nullptr, static_cast<const UInt8*>(d->getBytesNoCopy()),
                            CFIndex(d->getLength()));
    if (auto* b = OSDynamicCast(OSBoolean, o))
        return CFRetain(b->getValue() ? kCFBooleanTrue : kCFBooleanFalse);
    if (auto* a = OSDynamicCast(OSArray, o)) {
        CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        // Elements that convert to null are dropped, so the array can come out shorter than the
        // kernel's.
        for (unsigned i = 0; i < a->getCount(); ++i) {
            if (CFTypeRef v = toCF(a->getObject(i))) {
                CFArrayAppendValue(out, v);
                CFRelease(v);
            }
        }
        // Handed out with its single creation reference; each appended value is held by the
        // array's callbacks.
        return out;
    }
    if (auto* d = OSDynamicCast(OSDictionary, o)) {
        CFMutableDictionaryRef out = CFDictionaryCreateMutable(nullptr, CFIndex(d->getCount()),
                                                               &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
        for (unsigned i = 0; i < d->getCount(); ++i) {
            const OSSymbol* key = d->getKey(i);
            // An entry is skipped when its value has no property-list form or its key string
            // cannot be made; neither fails the whole dictionary.
            CFTypeRef v = toCF(d->getValue(i));
            if (!v) continue;
            // Keys go through the shared cache, since the same few names recur on every property
            // read.
            CFStringRef k = keyString(key->getCStringNoCopy());
            if (!k) {
                CFRelease(v);
                continue;
            }
            CFDictionarySetValue(out, k, v);
            // The dictionary's callbacks retain both key and value, so the local references are
            // dropped here.
            CFRelease(k);
            CFRelease(v);
        }
        return out;
    }
    return nullptr;
}

// Property-list value to kernel object (retained), or null.
OSObject* toOS(CFTypeRef v) {
    const CFTypeID t = CFGetTypeID(v);
    // Strings cross as UTF-8 text.
    if (t == CFStringGetTypeID()) return OSString::withCString(utf8Text(CFStringRef(v)).c_str());
    if (t == CFNumberGetTypeID()) {
        int64_t n = 0;
        // Every number is read as a signed 64-bit integer and stored as a 64-bit kernel number
        // with the same bits.
        CFNumberGetValue(CFNumberRef(v), kCFNumberSInt64Type, &n);
        return OSNumber::withNumber(uint64_t(n), 64);
    }
    if (t == CFBooleanGetTypeID())
        return OSBoolean::withBoolean(CFBooleanGetValue(CFBooleanRef(v)));
    if (t == CFDataGetTypeID())
        return OSData::withBytes(CFDataGetBytePtr(CFDataRef(v)),
                                 unsigned(CFDataGetLength(CFDataRef(v))));
    if (t == CFArrayGetTypeID()) {
        OSArray* a = OSArray::withCapacity(0);
        // As with toCF, elements with no kernel form are left out rather than failing the array.
        for (CFIndex i = 0; i < CFArrayGetCount(CFArrayRef(v)); ++i) {
            if (OSObject* o = toOS(CFArrayGetValueAtIndex(CFArrayRef(v), i))) {
                a->setObject(o);
                o->release();
            }
        }
        return a;
    }
    if (t == CFDictionaryGetTypeID()) {
        OSDictionary* d = OSDictionary::withCapacity(0);
        CFDictionaryApplyFunction(
            CFDictionaryRef(v),
            [](const void* key, const void* value, void* ctx) {
                // Only string keys can become kernel dictionary keys; other entries are skipped.
                if (CFGetTypeID(key) != CFStringGetTypeID()) return;
                if (OSObject* o = toOS(value)) {
                    static_cast<OSDictionary*>(ctx)->setObject(utf8Text(CFStringRef(key)).c_str(),
                                                               o);
                    // setObject holds its own reference, so the one from toOS is released.
                    o->release();
                }
            },
            d);
        return d;
    }
    return nullptr;
}

// The process's own name as its command line gives it, cut to 16 characters.
std::string commandName() {
    std::ifstream f("/proc/self/cmdline");
    std::string first;
    // The first NUL-terminated field of the command line is the program path; if the file cannot
    // be read, the name is empty.
    std::getline(f, first, '\0');
    const size_t slash = first.rfind('/');
    // Only the part after the last slash is kept, e.g. "/usr/bin/tool" gives "tool".
    if (slash != std::string::npos) first = first.substr(slash + 1);
    return first.substr(0, hx::kern::kTaskNameLength);
}

// Hands out plain integer handles for services, ports and subscriptions and maps each back to
// kernel objects under one lock; each service handle holds its own reference to its service.
class InProcessTransport final : public Transport {
public:
    // A kernel host ends a session's transport with its process: nothing
    // more is delivered to its ports, and the services it held go back.
    ~InProcessTransport() override {
        // Every live subscription is cancelled before the services are released, so no more
        // records reach the sinks.
        for (auto& [handle, s] : mSubscriptions)
            cancel(s);
        for (auto& [handle, s] : mServices)
            s->release();
    }

    const char* name() const override { return "in-process"; }

    kern_return_t getMatchingServices(CFDictionaryRef matching,
                                      std::vector<Handle>& services) override {
        // Matching must convert to a kernel dictionary; anything else is rejected as a bad
        // argument.
        OSDictionary* m = OSDynamicCast(OSDictionary, toOS(matching));
        if (!m) return kIOReturnBadArgument;
        // Each matched service goes to adopt, which takes over its reference and gives it a fresh
        // handle; results are appended without clearing the vector.
        for (IOService* s : hx::kern::copyMatchingServices(m))
            services.push_back(adopt(s));
        m->release();
        return KERN_SUCCESS;
    }

    kern_return_t retainService(Handle service, Handle* copy) override {
        // service_ returns a retained service, and adopt takes that reference over, so the copy is
        // a separate handle that must be released on its own.
        IOService* s = service_(service);
        if (!s) return MACH_SEND_INVALID_DEST;
        *copy = adopt(s);
        return KERN_SUCCESS;
    }

    void releaseService(Handle service) override {
        IOService* s = nullptr;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto it = mServices.find(service);
            // An unknown or already released handle is ignored.
            if (it == mServices.end()) return;
            s = it->second;
            mServices.erase(it);
        }
        // The release happens after the lock is dropped, so kernel code run by the release never
        // runs under mLock.
        s->release();
    }

    uint64_t serviceIdentity(Handle service) override {
        std::lock_guard<std::mutex> g(mLock);
        auto it = mServices.find(service);
        // The identity is the service's address, so two handles to one service report the same
        // value; an unknown handle gives 0.
        return it == mServices.end() ? 0 : uint64_t(reinterpret_cast<uintptr_t>(it->second));
    }

    kern_return_t copyProperties(Handle service, CFMutableDictionaryRef* properties) override {
        IOService* s = service_(service);
        if (!s) return MACH_SEND_INVALID_DEST;
        OSDictionary* d = s->dictionaryWithProperties();
        // The caller's reference from service_ can go now, since the property dictionary is a
        // separate object.
        s->release();
        *properties = CFMutableDictionaryRef(toCF(d));
        d->release();
        return KERN_SUCCESS;
    }

    kern_return_t copyProperty(Handle service, CFStringRef key, CFTypeRef* value) override {
        IOService* s = service_(service);
        if (!s) return MACH_SEND_INVALID_DEST;
        OSObject* o = s->copyProperty(utf8Text(key).c_str());
        s->release();
        *value = o ? toCF(o) : nullptr;
        if (o) o->release();
        return KERN_SUCCESS;
    }

    kern_return_t createPort(PortSink* sink, Handle* port) override {
        std::lock_guard<std::mutex> g(mLock);
        *port = ++mNext;
        // The sink is only pointed to, not owned; it must stay alive until destroyPort.
        mPorts[*port] = sink;
        return KERN_SUCCESS;
    }

    void destroyPort(Handle port) override {
        // Subscriptions on this port are moved out under the lock and cancelled after it is
        // released, so kernel cancel calls never run while holding mLock, which the service sink
        // also takes through adopt.
        std::vector<Subscription> gone;
        {
            std::lock_guard<std::mutex> g(mLock);
            mPorts.erase(port);
            for (auto it = mSubscriptions.begin(); it != mSubscriptions.end();) {
                if (it->second.port == port) {
                    gone.push_back(std::move(it->second));
                    it = mSubscriptions.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& s : gone)
            cancel(s);
    }

    kern_return_t subscribeServices(Handle port, NotificationRecord::Kind kind,
                                    CFDictionaryRef matching, uint32_t tag, Handle* subscription,
                                    std::vector<Handle>* existing) override {
        PortSink* sink = sink_(port);
        if (!sink) return MACH_SEND_INVALID_DEST;
        OSDictionary* m = OSDynamicCast(OSDictionary, toOS(matching));
        if (!m) return kIOReturnBadArgument;
        std::vector<IOService*> already;
        hx::kern::ServiceEvent event;
        switch (kind) {
        case NotificationRecord::Publish:
        // Both kinds map to one kernel event; a service is published once, so the first
        // publication and every publication are the same.
        case NotificationRecord::FirstPublish: // a service is registered, so published, once
            event = hx::kern::ServiceEvent::Publish;
            break;
        case NotificationRecord::Terminate:
            event = hx::kern::ServiceEvent::Terminate;
            break;
        case NotificationRecord::FirstMatch:
            event = hx::kern::ServiceEvent::FirstMatch;
            break;
        // Any other kind, such as Interest, is refused here; the converted dictionary is still
        // released first.
        default:
            m->release();
            return kIOReturnBadArgument;
        }
        auto sub = hx::kern::subscribeServices(m, event, &already);
        m->release();
        // The sink is installed before the already-matched services are handled; each delivered
        // service gets a new handle through adopt, so the record's receiver must release it.
        sub->setSink([this, sink, kind, tag](IOService* s) {
            NotificationRecord r;
            r.kind = kind;
            r.tag = tag;
            r.service = adopt(s);
            sink->deliver(std::move(r));
        });
        for (IOService* s : already) {
            // Services matched at subscription time become handles only when the caller asked for
            // them; otherwise their references are dropped.
            if (existing)
                existing->push_back(adopt(s));
            else
                s->release();
        }
        *subscription = add(Subscription{port, sub});
        return KERN_SUCCESS;
    }

    kern_return_t subscribeInterest(Handle port, Handle service, uint32_t tag,
                                    Handle* subscription) override {
        PortSink* sink = sink_(port);
        IOService* s = service_(service);
        if (!sink || !s) {
            if (s) s->release();
            return MACH_SEND_INVALID_DEST;
        }
        auto sub = s->subscribeUserInterest();
        s->release();
        // Interest messages carry no service; their type and argument bytes pass straight into the
        // record.
        sub->setSink([sink, tag](hx::kern::UserInterest::Message&& m) {
            NotificationRecord r;
            r.kind = NotificationRecord::Interest;
            r.tag = tag;
            r.messageType = m.type;
            r.argument = std::move(m.argument);
            sink->deliver(std::move(r));
        });
        *subscription = add(Subscription{port, sub});
        return KERN_SUCCESS;
    }

    kern_return_t registerSystemPower(Handle port, uint32_t tag, Handle* registration,
                                      Handle* root) override {
        PortSink* sink = sink_(port);
        if (!sink) return MACH_SEND_INVALID_DEST;
        auto reg = hx::kern::registerSystemPower([sink, tag](UInt32 type, uint64_t id) {
            NotificationRecord r;
            r.kind = NotificationRecord::Interest;
            r.tag = tag;
            r.messageType = type;
            // The argument is the notification id as eight raw bytes in host byte order, which
            // acknowledgeSystemPower takes back.
            r.argument.resize(sizeof id);
            std::memcpy(r.argument.data(), &id, sizeof id);
            sink->deliver(std::move(r));
        });
        IOService* domain = IOService::getPMRootDomain();
        // The root domain is retained before adopt takes over a reference, so the returned root
        // handle owns one of its own.
        domain->retain();
        *root = adopt(domain);
        *registration = add(Subscription{port, reg});
        return KERN_SUCCESS;
    }

    void acknowledgeSystemPower(Handle registration, uint64_t notificationID) override {
        std::shared_ptr<hx::kern::SystemPowerRegistrant> reg;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto it = mSubscriptions.find(registration);
            if (it == mSubscriptions.end()) return;
            // Only a power registration can be acknowledged; a handle of another kind is silently
            // ignored.
            if (auto* p = std::get_if<std::shared_ptr<hx::kern::SystemPowerRegistrant>>(
                    &it->second.kernel))
                reg = *p;
        }
        if (reg) reg->acknowledge(notificationID);
    }

    void unsubscribe(Handle subscription) override {
        // Starts as the monostate, which cancel leaves alone.
        Subscription gone;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto it = mSubscriptions.find(subscription);
            if (it == mSubscriptions.end()) return;
            gone = std::move(it->second);
            mSubscriptions.erase(it);
        }
        cancel(gone);
    }

    kern_return_t open(Handle service, task_t task, uint32_t type, Handle* connection) override {
        const task_t kernelTask = taskFor(task);
        // The task must be this process's own or one the kernel already knows.
        if (kernelTask == MACH_PORT_NULL) return MACH_SEND_INVALID_DEST;
        IOService* s = service_(service);
        if (!s) return MACH_SEND_INVALID_DEST;
        io_connect_t c = MACH_PORT_NULL;
        const IOReturn r = hx::kern::connectionOpen(s, kernelTask, type, &c);
        s->release();
        // The connection is written only on success; on failure it is left as it was.
        if (r == kIOReturnSuccess) *connection = c;
        return r;
    }

    kern_return_t close(Handle connection) override {
        return hx::kern::connectionClose(connection);
    }

    kern_return_t call(Handle connection, uint32_t selector, const CallArgs& a) override {
        // The arguments are copied field by field into the kernel's call form; nothing else is
        // checked here.
        hx::kern::ConnectionCall c;
        c.scalarInput = a.scalarInput;
        c.scalarInputCount = a.scalarInputCount;
        c.structInput = a.structInput;
        c.structInputSize = a.structInputSize;
        c.scalarOutput = a.scalarOutput;
        c.scalarOutputCount = a.scalarOutputCount;
        c.structOutput = a.structOutput;
        c.structOutputSize = a.structOutputSize;
        c.wakePort = a.wakePort;
        c.reference = a.reference;
        c.referenceCount = a.referenceCount;
        return hx::kern::connectionCall(connection, selector, c);
    }

    kern_return_t map(Handle connection, uint32_t type, mach_vm_address_t* address,
                      mach_vm_size_t* size) override {
        return hx::kern::connectionMap(connection, type, address, size);
    }

    kern_return_t unmap(Handle connection, uint32_t type, mach_vm_address_t address) override {
        return hx::kern::connectionUnmap(connection, type, address);
    }

    kern_return_t pidForTask(task_t task, int* pid) override {
        const task_t t = taskFor(task);
        if (t == MACH_PORT_NULL) return MACH_SEND_INVALID_DEST;
        *pid = hx::kern::taskPid(t);
        return KERN_SUCCESS;
    }

    kern_return_t registryPath(Handle entry, const char* plane, std::string& path) override {
        if (!plane || std::strcmp(plane, "IOService") != 0) return kIOReturnBadArgument;
        IOService* s = service_(entry);
        if (!s) return MACH_SEND_INVALID_DEST;
        path = hx::kern::servicePlanePath(s);
        s->release();
        return KERN_SUCCESS;
    }

    kern_return_t deviceRequest(Handle service, DeviceRequest& r) override {
        r.done = 0;
        // Requests longer than kMaxDeviceRequest are refused before any buffer is touched.
        if (r.length > kMaxDeviceRequest) return kIOReturnBadArgument;
        // Bit 0x80 of the request type marks a device-to-host transfer, as in a USB setup packet.
        const bool in = (r.requestType & 0x80) != 0;
        // For a host-to-device transfer the data must be exactly the stated length.
        if (!in && r.data.size() != r.length) return kIOReturnBadArgument;
        IOService* s = service_(service);
        if (!s) return MACH_SEND_INVALID_DEST;
        // For an input transfer this makes room for the full length before the kernel fills it.
        r.data.resize(r.length);
        hx::kern::UserDeviceRequest setup{r.requestType, r.request, r.value, r.index, r.length};
        uint32_t done = 0;
        const IOReturn kr = hx::kern::userDeviceRequest(s, setup, r.data.data(), &done);
        s->release();
        // The reported count is clamped to the request length: a length of 64 with 80 reported
        // gives 64.
        r.done = done > r.length ? r.length : done;
        // Input data is cut to what arrived, e.g. 18 bytes of a 64-byte request.
        if (in) r.data.resize(r.done);
        return kr;
    }

    kern_return_t conformsTo(Handle service, const char* className, bool* conforms) override {
        IOService* s = service_(service);
        if (!s) return MACH_SEND_INVALID_DEST;
        *conforms = className && hx::kern::serviceConformsTo(s, className);
        s->release();
        return KERN_SUCCESS;
    }

    kern_return_t isEqual(Handle a, Handle b, bool* equal) override {
        IOService* x = service_(a);
        IOService* y = service_(b);
        // Both handles must resolve; equality compares the service objects, so two handles to one
        // service are equal.
        const kern_return_t kr = x && y ? KERN_SUCCESS : MACH_SEND_INVALID_DEST;
        if (kr == KERN_SUCCESS) *equal = x == y;
        if (x) x->release();
        if (y) y->release();
        return kr;
    }

    kern_return_t neighbours(Handle entry, const char* plane, bool parents,
                             std::vector<Handle>& entries) override {
        // Only the IOService plane is supported.
        if (!plane || std::strcmp(plane, "IOService") != 0) return kIOReturnBadArgument;
        IOService* s = service_(entry);
        if (!s) return MACH_SEND_INVALID_DEST;
        OSIterator* it =
            parents ? s->getParentIterator(gIOServicePlane) : s->getChildIterator(gIOServicePlane);
        s->release();
        if (!it) return kIOReturnNoMemory;
        // Entries that are not services are skipped; each service found gets its own reference and
        // a new handle, appended to entries.
        while (OSObject* o = it->getNextObject()) {
            if (auto* n = OSDynamicCast(IOService, o)) {
                n->retain();
                entries.push_back(adopt(n));
            }
        }
        it->release();
        return KERN_SUCCESS;
    }

    // The entry's own handler decides (none takes user writes by default).
    kern_return_t setProperty(Handle service, CFStringRef key, CFTypeRef value) override {
        IOService* s = service_(service);
        if (!s) return MACH_SEND_INVALID_DEST;
        OSObject* v = value ? toOS(value) : nullptr;
        // A null value, or one with no kernel form, ends as a bad argument without reaching the
        // entry.
        IOReturn r = kIOReturnBadArgument;
        if (v) {
            OSDictionary* d = OSDictionary::withCapacity(1);
            // The single key and value go to the entry as a one-entry dictionary, the form
            // setProperties takes.
            d->setObject(utf8Text(key).c_str(), v);
            r = s->setProperties(d);
            d->release();
            v->release();
        }
        s->release();
        return r;
    }

    kern_return_t setNotificationPort(Handle connection, uint32_t type, mach_port_t port,
                                      uint64_t reference) override {
        IOUserClient* c = hx::kern::connectionClient(connection);
        if (!c) return MACH_SEND_INVALID_DEST;
        const IOReturn r = c->registerNotificationPort(port, type, reference);
        c->release();
        return r;
    }

    kern_return_t trap(Handle connection, uint32_t index) override {
        IOUserClient* c = hx::kern::connectionClient(connection);
        if (!c) return MACH_SEND_INVALID_DEST;
        IOService* target = nullptr;
        IOExternalTrap* t = c->getTargetAndTrapForIndex(&target, index);
        IOReturn r = kIOReturnBadArgument;
        if (t && t->func) {
            // The target returned for the index is used over the trap's own object; with neither,
            // the trap is refused.
            IOService* object = target ? target : t->object;
            // The trap is called with all six arguments null.
            r = object ? (object->*(t->func))(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                       : kIOReturnBadArgument;
        }
        c->release();
        return r;
    }

private:
    // Pairs a subscription with the port whose sink it feeds, so destroyPort can find it; the
    // variant holds whichever kernel registration was made.
    struct Subscription {
        Handle port = 0;
        std::variant<std::monostate, std::shared_ptr<hx::kern::ServiceSubscription>,
                     std::shared_ptr<hx::kern::UserInterest>,
                     std::shared_ptr<hx::kern::SystemPowerRegistrant>>
            kernel;
    };

    // At most one alternative matches; the monostate cancels nothing.
    static void cancel(Subscription& s) {
        if (auto* p = std::get_if<std::shared_ptr<hx::kern::ServiceSubscription>>(&s.kernel))
            (*p)->cancel();
        if (auto* p = std::get_if<std::shared_ptr<hx::kern::UserInterest>>(&s.kernel))
            (*p)->cancel();
        if (auto* p = std::get_if<std::shared_ptr<hx::kern::SystemPowerRegistrant>>(&s.kernel))
            (*p)->cancel();
    }

    // This process's task is made on first use; a task a test made for a
    // simulated process is used as it is.
    task_t taskFor(task_t task) {
        if (task == mach_task_self()) {
            std::lock_guard<std::mutex> g(mLock);
            // This process's task is made once and cached under the lock, so later calls reuse it.
            if (mSelfTask == MACH_PORT_NULL)
                mSelfTask =
                    hx::kern::createTask(int(getpid()), commandName().c_str(), uint32_t(getuid()));
            return mSelfTask;
        }
        hx::kern::TaskIdentity id;
        // Any other task is accepted only when the kernel has an identity for it; otherwise
        // MACH_PORT_NULL signals an unknown task.
        return hx::kern::taskIdentity(task, id) ? task : MACH_PORT_NULL;
    }

    // Takes over a retained service.
    Handle adopt(IOService* s) {
        std::lock_guard<std::mutex> g(mLock);
        // Handles start at 1 and rise by one per issue, under the lock.
        mServices[++mNext] = s;
        return mNext;
    }

    Handle add(Subscription&& s) {
        std::lock_guard<std::mutex> g(mLock);
        mSubscriptions[++mNext] = std::move(s);
        return mNext;
    }

    // Retained for the caller.
    IOService* service_(Handle h) {
        std::lock_guard<std::mutex> g(mLock);
        auto it = mServices.find(h);
        if (it == mServices.end()) return nullptr;
        // The reference is taken under the lock, so a concurrent releaseService cannot drop the
        // service before the caller holds it.
        it->second->retain();
        return it->second;
    }

    PortSink* sink_(Handle h) {
        std::lock_guard<std::mutex> g(mLock);
        auto it = mPorts.find(h);
        // The pointer is returned without any hold; the sink's life is the caller's to manage.
        return it == mPorts.end() ? nullptr : it->second;
    }

    // Guards mNext, mSelfTask and all three maps.
    std::mutex mLock;
    Handle mNext = 0;
    task_t mSelfTask = MACH_PORT_NULL;
    // Each entry owns one reference to its service, released on releaseService or destruction.
    std::map<Handle, IOService*> mServices;
    std::map<Handle, PortSink*> mPorts;
    std::map<Handle, Subscription> mSubscriptions;
};

} // namespace

std::unique_ptr<Transport> makeInProcessTransport() {
    // Each transport has its own handle space and subscriptions; handles from one are meaningless
    // to another.
    return std::make_unique<InProcessTransport>();
}

} // namespace hx::iokit
