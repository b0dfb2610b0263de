// The user end of the cross-process transport: a session socket to the
// kernel host, a socket per connection and per notification port (every
// port read by one thread, PortReader), shared memory received as sealed
// memfds. Whatever the host sends is checked as the host checks its clients;
// a bad frame or a lost host ends that socket, its calls answer
// MACH_SEND_INVALID_DEST, and mappings made stay valid.
#include "platform/iokit/ProcessTransport.h"

#include "platform/base/MacErrors.h"
#include "platform/base/HXClock.h"
#include "platform/iokit/HostTimePage.h"
#include "platform/iokit/PortReader.h"
#include "platform/iokit/UserReplies.h"
#include "platform/iokit/WireSocket.h"
#include "platform/base/MachPort.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFString.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <memory>
#include <mutex>

namespace hx::iokit {

using wire::Frame;
using wire::Reader;
using wire::Role;
using wire::Writer;

namespace {

// One socket with requests answered in order; any fault ends it.
class Link {
public:
    explicit Link(int fd) : mFd(fd) {}
    ~Link() {
        if (mFd >= 0) ::close(mFd);
    }

    // Sends a request and takes its reply; false (and the link is dead)
    // when either fails or the reply is not the request's. With fd, one
    // descriptor may come with the reply.
    bool request(uint16_t kind, const std::vector<uint8_t>& payload, Frame& reply,
                 int* fd = nullptr) {
        // A participant of this process holds nothing of the machine while
        // another call holds the link (that call's thread may need the
        // machine's time).
        std::unique_lock<std::mutex> g(mLock, std::defer_lock);
        {
            hx::clock::Idle idle;
            g.lock();
        }
        if (mDead) return false;
        // Its seat travels with the request: it holds the machine where it
        // is until the host's serving thread, a participant there, takes
        // the request over, and again from the reply on until this thread
        // has read it and waits. The machine never runs on unheld between.
        const int seat = hx::clock::currentSeat();
        const uint32_t sequence = ++mSequence;
        if (!wire::sendFrame(mFd, kind, sequence, payload, -1,
                             seat >= 0 ? uint32_t(seat) + 1 : 0)) {
            kill(false);
            return false;
        }
        const wire::RecvResult got = wire::recvFrame(mFd, reply, fd);
        if (got != wire::RecvResult::Frame || reply.kind != kind || reply.sequence != sequence) {
            if (fd && *fd >= 0) ::close(*fd);
            if (fd) *fd = -1;
            // The peer's end is a host gone; anything else is a fault of
            // the host's, and the link is not to be trusted again.
            kill(got != wire::RecvResult::End);
            return false;
        }
        return true;
    }

    // Ends the link (its socket stays open until destroyed, so the peer
    // sees one end of file). fault: ended for what the host sent.
    void kill(bool fault = true) {
        mDead = true;
        if (fault) mFault = true;
        ::shutdown(mFd, SHUT_RDWR);
    }
    void killLocked() {
        std::lock_guard<std::mutex> g(mLock);
        kill();
    }
    // Ends the socket under a call in progress (the host is gone): the
    // call fails as at the host's end.
    void shut() { ::shutdown(mFd, SHUT_RDWR); }
    int fd() const { return mFd; }
    bool faulted() const { return mFault; }

private:
    int mFd;
    std::mutex mLock;
    uint32_t mSequence = 0;
    bool mDead = false;
    std::atomic<bool> mFault{false};
};

struct Mapping {
    Handle connection;
    uint32_t type;
    mach_vm_address_t hostAddress;
    void* base;
    size_t length;
};

using replies::handles;

class ProcessTransport;

// A port's records pass through the transport on their way to the user's
// sink: their services are named in this process's handles, and what they
// announce is remembered, so a host's end can be told as terminations.
class PortRelay final : public PortSink {
public:
    PortRelay(ProcessTransport& transport, Handle port, PortSink* user)
        : mTransport(transport), mPort(port), mUser(user) {}
    void deliver(NotificationRecord&& record) override;
    // A host's end is told by the transport, as terminations.
    void lost() override {}
    PortSink* user() const { return mUser; }

private:
    ProcessTransport& mTransport;
    Handle mPort;
    PortSink* mUser;
};

class ProcessTransport final : public Transport {
public:
    ProcessTransport(std::string path, std::function<void(int)> newTimePage)
        : mPath(std::move(path)), mNewTimePage(std::move(newTimePage)) {}

    ~ProcessTransport() override {
        if (mWatcher.joinable()) {
            const uint64_t one = 1;
            if (::write(mStop, &one, sizeof one) != ssize_t(sizeof one)) {
            }
            mWatcher.join();
        }
        if (mStop >= 0) ::close(mStop);
        for (auto& [handle, sub] : mSubs)
            if (sub.matching) CFRelease(sub.matching);
        clearPresentLocked();
    }

    bool connect(std::string& error, int* timePage) {
        std::shared_ptr<Link> link;
        uint64_t token = 0;
        uint32_t task = 0;
        if (!openSession(link, token, task, timePage, &error)) return false;
        {
            std::lock_guard<std::mutex> g(mLock);
            mSession = link;
            mToken = token;
            mTask = task;
        }
        // The host may go: the session's end is watched for, and a new host
        // at the same path is looked for every second.
        mStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (mStop >= 0) mWatcher = std::thread([this] { watch(); });
        return true;
    }

    const char* name() const override { return "process"; }

    PortRecordCounts recordCounts() const;

    kern_return_t getMatchingServices(CFDictionaryRef matching,
                                      std::vector<Handle>& services) override {
        Writer w;
        if (!w.tree(matching)) return kIOReturnBadArgument;
        const kern_return_t kr =
            session(wire::kGetMatchingServices, w, [&](Reader& r) { return handles(r, services); });
        localise(services);
        return kr;
    }

    kern_return_t retainService(Handle service, Handle* copy) override {
        const Handle h = hostHandle(service);
        if (!h) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(h);
        Handle got = 0;
        const kern_return_t kr =
            session(wire::kRetainObject, w, [&](Reader& r) { return r.u32(got); });
        *copy = localHandle(got);
        return kr;
    }

    void releaseService(Handle service) override {
        Handle h = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            mIdentities.erase(service);
            mAnnounced.erase(service);
            mTerminating.erase(service);
            if (mStandIns.erase(service)) return;
            h = hostHandleLocked(service);
        }
        if (!h) return;
        Writer w;
        w.u32(h);
        uint32_t none = 0;
        session(wire::kReleaseObject, w, [&](Reader& r) { return r.u32(none); });
    }

    kern_return_t copyProperties(Handle service, CFMutableDictionaryRef* properties) override {
        const Handle h = hostHandle(service);
        if (!h) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(h);
        CFTypeRef tree = nullptr;
        const kern_return_t kr = session(wire::kCopyProperties, w,
                                         [&](Reader& r) { return replies::properties(r, &tree); });
        if (kr == KERN_SUCCESS) {
            *properties = CFMutableDictionaryRef(tree);
            return kr;
        }
        if (tree) CFRelease(tree);
        return kr;
    }

    kern_return_t copyProperty(Handle service, CFStringRef key, CFTypeRef* value) override {
        *value = nullptr;
        const Handle h = hostHandle(service);
        if (!h) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(h);
        w.string(utf8Text(key));
        CFTypeRef tree = nullptr;
        const kern_return_t kr =
            session(wire::kCopyProperty, w, [&](Reader& r) { return replies::property(r, &tree); });
        if (kr == KERN_SUCCESS)
            *value = tree;
        else if (tree)
            CFRelease(tree);
        return kr;
    }

    kern_return_t createPort(PortSink* sink, Handle* port) override {
        auto entry = std::make_shared<Port>();
        {
            std::lock_guard<std::mutex> g(mLock);
            entry->local = ++mNextLocal;
        }
        entry->relay = std::make_unique<PortRelay>(*this, entry->local, sink);
        Handle host = 0;
        uint64_t key = 0, generation = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            ++mPortsOpening;
        }
        const bool made = hostPort(entry->relay.get(), host, key, generation);
        {
            std::lock_guard<std::mutex> g(mLock);
            --mPortsOpening;
            if (made) {
                entry->host = host;
                entry->key = key;
                entry->generation = generation;
                mPorts[entry->local] = entry;
                *port = entry->local;
            }
        }
        if (made) return KERN_SUCCESS;
        closeUnusedChannel();
        return MACH_SEND_INVALID_DEST;
    }

    // Not under the transport's lock: the port's sink may be making a call
    // of its own, on the reader thread or while the reader waits for it.
    void destroyPort(Handle port) override {
        std::shared_ptr<Port> entry;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto it = mPorts.find(port);
            if (it == mPorts.end()) return;
            entry = it->second;
            mPorts.erase(it);
            // The host ends the port's subscriptions with its socket.
            for (auto s = mSubs.begin(); s != mSubs.end();) {
                if (s->second.port == port) {
                    if (s->second.matching) CFRelease(s->second.matching);
                    s = mSubs.erase(s);
                } else {
                    ++s;
                }
            }
        }
        mReader.remove(entry->key);
        closeUnusedChannel();
        // A host's end being told to the port's sink finishes first.
        std::lock_guard<std::mutex> told(mTellLock);
    }

    kern_return_t subscribeServices(Handle port, NotificationRecord::Kind kind,
                                    CFDictionaryRef matching, uint32_t tag, Handle* subscription,
                                    std::vector<Handle>* existing) override {
        Sub sub;
        sub.what = Sub::Services;
        sub.port = port;
        sub.kind = kind;
        sub.tag = tag;
        Handle host = 0;
        std::vector<Handle> found;
        const kern_return_t kr = subscribeOnHost(sub, matching, host, found);
        if (kr == KERN_SUCCESS) {
            std::lock_guard<std::mutex> g(mLock);
            sub.host = host;
            sub.matching = CFDictionaryRef(CFRetain(matching));
            *subscription = ++mNextLocal;
            if (announces(kind))
                for (Handle h : found)
                    mAnnounced[h] = *subscription;
            mSubs[*subscription] = sub;
        }
        if (existing)
            *existing = std::move(found);
        else
            for (Handle h : found)
                releaseService(h);
        return kr;
    }

    kern_return_t subscribeInterest(Handle port, Handle service, uint32_t tag,
                                    Handle* subscription) override {
        Handle hostPort = 0, hostService = 0;
        uint64_t identity = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            hostPort = hostPortLocked(port);
            hostService = hostHandleLocked(service);
            auto it = mIdentities.find(service);
            if (it != mIdentities.end()) identity = it->second;
        }
        if (!hostPort || !hostService) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(hostPort);
        w.u32(hostService);
        w.u32(tag);
        Handle host = 0;
        const kern_return_t kr =
            session(wire::kSubscribeInterest, w, [&](Reader& r) { return r.u32(host); });
        if (kr != KERN_SUCCESS) return kr;
        std::lock_guard<std::mutex> g(mLock);
        Sub sub;
        sub.what = Sub::Interest;
        sub.port = port;
        sub.tag = tag;
        sub.host = host;
        sub.generation = mGeneration;
        sub.identity = identity;
        *subscription = ++mNextLocal;
        mSubs[*subscription] = sub;
        return kr;
    }

    kern_return_t registerSystemPower(Handle port, uint32_t tag, Handle* registration,
                                      Handle* root) override {
        Sub sub;
        sub.what = Sub::Power;
        sub.port = port;
        sub.tag = tag;
        Handle host = 0, hostRoot = 0;
        const kern_return_t kr = registerPowerOnHost(sub, host, hostRoot);
        if (kr != KERN_SUCCESS) return kr;
        *root = localHandle(hostRoot);
        std::lock_guard<std::mutex> g(mLock);
        sub.host = host;
        *registration = ++mNextLocal;
        mSubs[*registration] = sub;
        return kr;
    }

    void acknowledgeSystemPower(Handle registration, uint64_t notificationID) override {
        const Handle host = hostSubscription(registration);
        if (!host) return;
        Writer w;
        w.u8(uint8_t(wire::SystemPowerOp::Acknowledge));
        w.u32(host);
        w.u64(notificationID);
        session(wire::kSystemPower, w, [](Reader&) { return true; });
    }

    void unsubscribe(Handle subscription) override {
        Handle host = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto it = mSubs.find(subscription);
            if (it == mSubs.end()) return;
            if (it->second.generation == mGeneration) host = it->second.host;
            if (it->second.matching) CFRelease(it->second.matching);
            mSubs.erase(it);
        }
        if (!host) return;
        Writer w;
        w.u32(host);
        session(wire::kUnsubscribe, w, [](Reader&) { return true; });
    }

    kern_return_t open(Handle service, task_t task, uint32_t type, Handle* connection) override {
        const Handle h = hostHandle(service);
        if (!h) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(h);
        w.u32(taskName(task));
        w.u32(type);
        Handle c = 0;
        kern_return_t kr = session(wire::kOpen, w, [&](Reader& r) { return r.u32(c); });
        if (kr != KERN_SUCCESS) return kr;
        const int fd = wire::connectTo(mPath);
        if (fd < 0) return MACH_SEND_INVALID_DEST;
        auto link = std::make_shared<Link>(fd);
        Writer hello;
        hello.u8(uint8_t(Role::Connection));
        hello.u64(token());
        hello.u32(c);
        Frame reply;
        if (!link->request(wire::kHello, hello.data(), reply)) return MACH_SEND_INVALID_DEST;
        if (!replies::resultOnly(reply.payload, kr) || kr != KERN_SUCCESS)
            return MACH_SEND_INVALID_DEST;
        const Handle local = localHandle(c);
        std::lock_guard<std::mutex> g(mLock);
        mConnections[local] = link;
        *connection = local;
        return KERN_SUCCESS;
    }

    kern_return_t close(Handle connection) override {
        std::shared_ptr<Link> link;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto it = mConnections.find(connection);
            if (it == mConnections.end()) return MACH_SEND_INVALID_DEST;
            link = it->second;
            mConnections.erase(it);
        }
        Frame reply;
        kern_return_t kr = MACH_SEND_INVALID_DEST;
        if (link->request(wire::kClose, {}, reply) && !replies::resultOnly(reply.payload, kr))
            kr = MACH_SEND_INVALID_DEST;
        return kr;
    }

    kern_return_t call(Handle connection, uint32_t selector, const CallArgs& a) override {
        wire::CallRequest c;
        c.selector = selector;
        if (a.scalarInputCount) c.scalars.assign(a.scalarInput, a.scalarInput + a.scalarInputCount);
        if (a.structInputSize) {
            auto* in = static_cast<const uint8_t*>(a.structInput);
            c.structInput.assign(in, in + a.structInputSize);
        }
        c.scalarOutputCapacity = a.scalarOutputCount ? *a.scalarOutputCount : 0;
        c.structOutputCapacity = a.structOutputSize ? uint32_t(*a.structOutputSize) : 0;
        c.wakePort = a.wakePort;
        if (a.referenceCount) c.references.assign(a.reference, a.reference + a.referenceCount);
        if ((a.scalarInputCount && !a.scalarInput) || (a.structInputSize && !a.structInput) ||
            (c.scalarOutputCapacity && !a.scalarOutput) ||
            (c.structOutputCapacity && !a.structOutput))
            return kIOReturnBadArgument;
        auto link = connectionLink(connection);
        Frame reply;
        if (!link || !link->request(wire::kCall, wire::encodeCall(c), reply))
            return MACH_SEND_INVALID_DEST;
        wire::CallReply back;
        if (!wire::decodeCallReply(reply.payload, c, back)) {
            link->killLocked();
            return MACH_SEND_INVALID_DEST;
        }
        if (back.result != KERN_SUCCESS) return back.result;
        if (!back.scalars.empty())
            std::memcpy(a.scalarOutput, back.scalars.data(), back.scalars.size() * 8);
        if (a.scalarOutputCount) *a.scalarOutputCount = uint32_t(back.scalars.size());
        if (!back.structOutput.empty())
            std::memcpy(a.structOutput, back.structOutput.data(), back.structOutput.size());
        if (a.structOutputSize) *a.structOutputSize = back.structOutput.size();
        return KERN_SUCCESS;
    }

    kern_return_t map(Handle connection, uint32_t type, mach_vm_address_t* address,
                      mach_vm_size_t* size) override {
        auto link = connectionLink(connection);
        Writer w;
        w.u32(type);
        Frame reply;
        int fd = -1;
        if (!link || !link->request(wire::kMap, w.data(), reply, &fd))
            return MACH_SEND_INVALID_DEST;
        replies::MapReply m;
        if (!replies::map(reply.payload, fd >= 0, m)) {
            if (fd >= 0) ::close(fd);
            link->killLocked();
            return MACH_SEND_INVALID_DEST;
        }
        if (m.result != KERN_SUCCESS) return m.result;
        void* base = nullptr;
        size_t mapped = 0;
        const uint64_t local = mapWhole(fd, m.offset, m.size, &base, &mapped);
        ::close(fd);
        if (!local) {
            // A descriptor smaller than the area it claims to be ends the
            // socket: the host is not to be trusted any more.
            link->killLocked();
            return MACH_SEND_INVALID_DEST;
        }
        std::lock_guard<std::mutex> g(mLock);
        mMappings[local] = Mapping{connection, type, m.hostAddress, base, mapped};
        *address = local;
        *size = m.size;
        return KERN_SUCCESS;
    }

    kern_return_t unmap(Handle connection, uint32_t type, mach_vm_address_t address) override {
        Mapping m{};
        {
            std::lock_guard<std::mutex> g(mLock);
            auto it = mMappings.find(address);
            if (it == mMappings.end() || it->second.connection != connection ||
                it->second.type != type)
                return kIOReturnBadArgument;
            m = it->second;
        }
        auto link = connectionLink(connection);
        Writer w;
        w.u32(type);
        w.u64(m.hostAddress);
        Frame reply;
        kern_return_t kr = MACH_SEND_INVALID_DEST;
        if (link && link->request(wire::kUnmap, w.data(), reply) &&
            !replies::resultOnly(reply.payload, kr))
            kr = MACH_SEND_INVALID_DEST;
        if (kr == KERN_SUCCESS) {
            std::lock_guard<std::mutex> g(mLock);
            mMappings.erase(address);
            ::munmap(m.base, m.length);
        }
        return kr;
    }

    kern_return_t pidForTask(task_t task, int* pid) override {
        Writer w;
        w.u32(taskName(task));
        uint32_t p = 0;
        const kern_return_t kr = session(wire::kPidForTask, w, [&](Reader& r) { return r.u32(p); });
        if (kr == KERN_SUCCESS) *pid = int(p);
        return kr;
    }

    // One service keeps one name in this process: the host says which
    // kernel service a handle holds (a host's services never share a name
    // with an earlier host's). What the answer shows is kept: a service a
    // port announced is there until a termination names it.
    uint64_t serviceIdentity(Handle service) override {
        Handle h = 0;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            auto standIn = mStandIns.find(service);
            if (standIn != mStandIns.end()) return standIn->second;
            h = hostHandleLocked(service);
            generation = mGeneration;
        }
        if (!h) return 0;
        Writer w;
        w.u8(uint8_t(wire::ObjectQuery::Identity));
        w.u32(h);
        uint64_t identity = 0;
        uint8_t answer = 0;
        const kern_return_t kr = session(wire::kObjectQuery, w, [&](Reader& r) {
            return replies::objectAnswer(r, answer, identity);
        });
        if (kr != KERN_SUCCESS || !identity) return 0;
        identity ^= generation << 48;
        std::lock_guard<std::mutex> g(mLock);
        mIdentities[service] = identity;
        auto announced = mAnnounced.find(service);
        if (announced != mAnnounced.end()) {
            auto sub = mSubs.find(announced->second);
            if (sub != mSubs.end() && sub->second.matching && !mTerminated.count(identity)) {
                CFRetain(sub->second.matching);
                mPresent[identity].push_back(sub->second.matching);
            }
            mAnnounced.erase(announced);
        }
        if (mTerminating.erase(service)) {
            mTerminated.insert(identity);
            forgetPresentLocked(identity);
        }
        return identity;
    }

    kern_return_t conformsTo(Handle service, const char* className, bool* conforms) override {
        const Handle h = hostHandle(service);
        if (!h) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u8(uint8_t(wire::ObjectQuery::ConformsTo));
        w.u32(h);
        w.string(className ? className : "");
        return objectAnswer(w, conforms);
    }

    kern_return_t isEqual(Handle a, Handle b, bool* equal) override {
        Handle ha = 0, hb = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            ha = hostHandleLocked(a);
            hb = hostHandleLocked(b);
        }
        if (!ha || !hb) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u8(uint8_t(wire::ObjectQuery::IsEqual));
        w.u32(ha);
        w.u32(hb);
        return objectAnswer(w, equal);
    }

    kern_return_t neighbours(Handle entry, const char* plane, bool parents,
                             std::vector<Handle>& entries) override {
        const Handle h = hostHandle(entry);
        if (!h) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(h);
        w.u8(parents ? 1 : 0);
        w.string(plane ? plane : "");
        const kern_return_t kr =
            session(wire::kIterators, w, [&](Reader& r) { return handles(r, entries); });
        localise(entries);
        return kr;
    }

    kern_return_t registryPath(Handle entry, const char* plane, std::string& path) override {
        const Handle h = hostHandle(entry);
        if (!h) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(h);
        w.string(plane ? plane : "");
        std::string got;
        const kern_return_t kr = session(wire::kRegistryPath, w,
                                         [&](Reader& r) { return replies::registryPath(r, got); });
        if (kr == KERN_SUCCESS) path = std::move(got);
        return kr;
    }

    kern_return_t deviceRequest(Handle service, DeviceRequest& q) override {
        const bool in = (q.requestType & 0x80) != 0;
        q.done = 0;
        if (q.length > kMaxDeviceRequest || (!in && q.data.size() != q.length))
            return kIOReturnBadArgument;
        const Handle h = hostHandle(service);
        if (!h) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(h);
        w.u8(q.requestType);
        w.u8(q.request);
        w.u16(q.value);
        w.u16(q.index);
        w.u16(q.length);
        const uint32_t out = in ? 0 : uint32_t(q.data.size());
        w.u32(out);
        w.bytes(q.data.data(), out);
        uint32_t done = 0;
        std::vector<uint8_t> back;
        const kern_return_t kr = session(wire::kUSBDeviceRequest, w, [&](Reader& r) {
            return replies::deviceRequest(r, in, q.length, done, back);
        });
        q.done = done > q.length ? q.length : done;
        if (in) q.data = std::move(back);
        return kr;
    }

    kern_return_t setProperty(Handle service, CFStringRef key, CFTypeRef value) override {
        Writer w;
        w.u32(hostHandle(service));
        w.string(utf8Text(key));
        // What cannot cross as a property tree never reaches the entry.
        if (!value || !w.tree(value)) return kIOReturnBadArgument;
        return session(wire::kPropertyWrite, w, [](Reader&) { return true; });
    }

    kern_return_t setNotificationPort(Handle connection, uint32_t type, mach_port_t port,
                                      uint64_t reference) override {
        Writer w;
        w.u32(type);
        w.u32(port);
        w.u64(reference);
        return connectionResult(connection, wire::kSetNotificationPort, w);
    }

    kern_return_t trap(Handle connection, uint32_t index) override {
        Writer w;
        w.u32(index);
        return connectionResult(connection, wire::kTrap, w);
    }

    // A record from one of this process's ports, on the reader thread: its
    // service gets this process's handle, and what it announces or ends is
    // noted before the user's sink takes it.
    void relay(Handle port, PortSink* user, NotificationRecord&& r) {
        {
            std::lock_guard<std::mutex> g(mLock);
            if (r.service) r.service = localHandleLocked(r.service);
            if (r.service && announces(r.kind)) {
                for (const auto& [handle, sub] : mSubs)
                    if (sub.port == port && sub.tag == r.tag && sub.what == Sub::Services) {
                        mAnnounced[r.service] = handle;
                        break;
                    }
            } else if (r.service && r.kind == NotificationRecord::Terminate) {
                mTerminating.insert(r.service);
            }
        }
        user->deliver(std::move(r));
    }

private:
    struct Port {
        Handle local = 0;
        Handle host = 0;
        uint64_t key = 0;        // the reader's
        uint64_t generation = 0; // the session it was made in
        std::unique_ptr<PortRelay> relay;
    };

    // A subscription as the user made it, so a new host can be given it
    // again.
    struct Sub {
        enum What { Services, Interest, Power } what = Services;
        Handle port = 0; // the local port
        NotificationRecord::Kind kind = NotificationRecord::Publish;
        CFDictionaryRef matching = nullptr; // held (services)
        uint32_t tag = 0;
        Handle host = 0;
        uint64_t generation = 0;
        uint64_t identity = 0; // interest: the service's, when known
    };

    static bool announces(NotificationRecord::Kind kind) {
        return kind == NotificationRecord::Publish || kind == NotificationRecord::FirstPublish ||
               kind == NotificationRecord::FirstMatch;
    }

    // Opens a session at the path: its link, token, task and time page.
    bool openSession(std::shared_ptr<Link>& link, uint64_t& token, uint32_t& task, int* timePage,
                     std::string* error) {
        const int fd = wire::connectTo(mPath);
        if (fd < 0) {
            if (error)
                *error = "cannot reach the kernel host at " + mPath + ": " + std::strerror(errno);
            return false;
        }
        link = std::make_shared<Link>(fd);
        Writer w;
        w.u8(uint8_t(Role::Session));
        Frame reply;
        kern_return_t kr = KERN_FAILURE;
        if (!link->request(wire::kHello, w.data(), reply, timePage)) {
            if (error) *error = "the kernel host at " + mPath + " refused the session";
            return false;
        }
        if (!replies::sessionHello(reply.payload, kr, token, task)) {
            if (error) *error = "the kernel host's answer to the session was not understood";
            link->killLocked();
            if (timePage && *timePage >= 0) ::close(*timePage);
            if (timePage) *timePage = -1;
            return false;
        }
        return true;
    }

    // The session's record channel, opened with its first port: the host
    // writes every port's records on it, the records of one fan-out to
    // several ports in one frame, so the reader wakes once for them. Without
    // it (refused) the ports' own sockets carry their records. The reader's
    // key of the channel (0: none).
    //
    // The channel lives as long as the session has ports: it closes with the
    // last port (closeUnusedChannel) and with the host (hostGone). A channel
    // whose hello was answered by a host that has gone since is closed at
    // once, never kept: it would hold its socket with nothing to read, and
    // the next host's ports would be routed to it.
    uint64_t channel() {
        std::lock_guard<std::mutex> opening(mChannelLock);
        uint64_t token = 0, generation = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            if (mChannelKey || mHostLost) return mChannelKey;
            token = mToken;
            generation = mGeneration;
        }
        const uint64_t key = openChannel(token);
        if (!key) return 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            if (!mHostLost && mGeneration == generation) {
                mChannelKey = key;
                return key;
            }
        }
        mReader.remove(key);
        return 0;
    }

    // The reader's key of a record channel for the session `token`, or 0.
    uint64_t openChannel(uint64_t token) {
        const int fd = wire::connectTo(mPath);
        if (fd < 0) return 0;
        Writer w;
        w.u8(uint8_t(Role::Records));
        w.u64(token);
        Frame reply;
        Link hello(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        kern_return_t kr = KERN_FAILURE;
        if (!hello.request(wire::kHello, w.data(), reply) ||
            !replies::resultOnly(reply.payload, kr) || kr != KERN_SUCCESS) {
            ::close(fd);
            return 0;
        }
        return mReader.addChannel(fd);
    }

    // With no port left, and none being made or made again, the channel
    // closes: its host end gives the ports' own sockets their records back.
    void closeUnusedChannel() {
        std::lock_guard<std::mutex> opening(mChannelLock);
        uint64_t key = 0;
        {
            std::lock_guard<std::mutex> g(mLock);
            if (!mPorts.empty() || mPortsOpening) return;
            key = mChannelKey;
            mChannelKey = 0;
        }
        if (key) mReader.remove(key);
    }

    // A port socket of this session, read by the reader and delivered to
    // the relay.
    bool hostPort(PortRelay* relay, Handle& host, uint64_t& key, uint64_t& generation) {
        const uint64_t channel = this->channel();
        const int fd = wire::connectTo(mPath);
        if (fd < 0) return false;
        Writer w;
        w.u8(uint8_t(Role::Port));
        {
            std::lock_guard<std::mutex> g(mLock);
            w.u64(mToken);
            generation = mGeneration;
        }
        Frame reply;
        Link hello(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        kern_return_t kr = KERN_FAILURE;
        if (!hello.request(wire::kHello, w.data(), reply) ||
            !replies::portHello(reply.payload, kr, host)) {
            ::close(fd);
            return false;
        }
        // The reader takes the socket; the host ends the port when it closes.
        key = mReader.add(fd, relay, channel, host);
        return key != 0;
    }

    // The host's handle of the subscription's port in this session (0 when
    // it has none), the subscription taken as this session's.
    Handle bindToSession(Sub& sub) {
        std::lock_guard<std::mutex> g(mLock);
        sub.generation = mGeneration;
        return hostPortLocked(sub.port);
    }

    kern_return_t subscribeOnHost(Sub& sub, CFDictionaryRef matching, Handle& host,
                                  std::vector<Handle>& found) {
        const Handle port = bindToSession(sub);
        if (!port) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u32(port);
        w.u8(sub.kind);
        if (!w.tree(matching)) return kIOReturnBadArgument;
        w.u32(sub.tag);
        const bool first = sub.kind == NotificationRecord::FirstPublish ||
                           sub.kind == NotificationRecord::FirstMatch;
        const kern_return_t kr =
            session(first ? wire::kSubscribeFirst : wire::kSubscribeServices, w,
                    [&](Reader& r) { return replies::subscription(r, host, found); });
        localise(found);
        return kr;
    }

    kern_return_t registerPowerOnHost(Sub& sub, Handle& host, Handle& root) {
        const Handle port = bindToSession(sub);
        if (!port) return MACH_SEND_INVALID_DEST;
        Writer w;
        w.u8(uint8_t(wire::SystemPowerOp::Register));
        w.u32(port);
        w.u32(sub.tag);
        return session(wire::kSystemPower, w,
                       [&](Reader& r) { return replies::systemPowerRegistration(r, host, root); });
    }

    // ---- Handles. The first session's handles are the host's own; each
    // later session's are the host's plus every handle given out before,
    // so a handle of a host gone never names anything of the next one.

    Handle localHandleLocked(Handle host) {
        if (!host) return 0;
        const Handle local = host + mBase;
        mTop = std::max(mTop, local);
        return local;
    }
    Handle localHandle(Handle host) {
        std::lock_guard<std::mutex> g(mLock);
        return localHandleLocked(host);
    }
    void localise(std::vector<Handle>& handles) {
        std::lock_guard<std::mutex> g(mLock);
        for (Handle& h : handles)
            h = localHandleLocked(h);
    }
    // 0 for a handle of an earlier host (or a stand-in made at its end).
    Handle hostHandleLocked(Handle local) const {
        if (local <= mBase || mStandIns.count(local)) return 0;
        return local - mBase;
    }
    Handle hostHandle(Handle local) {
        std::lock_guard<std::mutex> g(mLock);
        return hostHandleLocked(local);
    }
    Handle hostPortLocked(Handle local) const {
        auto it = mPorts.find(local);
        if (it == mPorts.end() || it->second->generation != mGeneration) return 0;
        return it->second->host;
    }
    Handle hostSubscription(Handle local) {
        std::lock_guard<std::mutex> g(mLock);
        auto it = mSubs.find(local);
        if (it == mSubs.end() || it->second.generation != mGeneration) return 0;
        return it->second.host;
    }

    void forgetPresentLocked(uint64_t identity) {
        auto it = mPresent.find(identity);
        if (it == mPresent.end()) return;
        for (CFDictionaryRef m : it->second)
            CFRelease(m);
        mPresent.erase(it);
    }
    void clearPresentLocked() {
        for (auto& [identity, matchings] : mPresent)
            for (CFDictionaryRef m : matchings)
                CFRelease(m);
        mPresent.clear();
    }

    // ---- The host's end and the next host

    // Waits for the session's end; a host gone is told to every port and a
    // new host is looked for. A session ended for what the host sent is
    // not reopened.
    void watch() {
        for (;;) {
            std::shared_ptr<Link> link;
            {
                std::lock_guard<std::mutex> g(mLock);
                link = mSession;
            }
            pollfd p[2] = {{link->fd(), POLLRDHUP, 0}, {mStop, POLLIN, 0}};
            const int n = ::poll(p, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || p[1].revents) return;
            if (!p[0].revents) continue;
            if (link->faulted()) return;
            hostGone();
            if (!reconnect()) return; // stopped
        }
    }

    // Every device is gone with the host: each interest subscription hears
    // its service terminated, and each terminate subscription a termination
    // for every service a subscription with its matching announced. The
    // calls of the host gone answer MACH_SEND_INVALID_DEST from here on.
    void hostGone() {
        struct Told {
            Handle port;
            NotificationRecord record;
        };
        std::vector<Told> interest, terminations;
        std::vector<std::shared_ptr<Link>> links;
        std::vector<uint64_t> keys;
        {
            std::lock_guard<std::mutex> g(mLock);
            links.push_back(mSession);
            for (auto& [handle, link] : mConnections)
                links.push_back(link);
            // The channel goes with the host, and none opens until the next.
            if (mChannelKey) keys.push_back(mChannelKey);
            mChannelKey = 0;
            mHostLost = true;
            for (auto& [handle, port] : mPorts) {
                keys.push_back(port->key);
                port->key = 0;
                port->generation = ~uint64_t(0); // none until the next host
            }
            for (auto& [handle, sub] : mSubs) {
                if (sub.generation != mGeneration) continue;
                if (sub.what == Sub::Interest && !mTerminated.count(sub.identity)) {
                    NotificationRecord r;
                    r.kind = NotificationRecord::Interest;
                    r.tag = sub.tag;
                    r.messageType = kIOMessageServiceIsTerminated;
                    interest.push_back({sub.port, std::move(r)});
                } else if (sub.what == Sub::Services && sub.kind == NotificationRecord::Terminate) {
                    for (const auto& [identity, matchings] : mPresent) {
                        bool matches = false;
                        for (CFDictionaryRef m : matchings)
                            matches = matches || CFEqual(m, sub.matching);
                        if (!matches) continue;
                        NotificationRecord r;
                        r.kind = NotificationRecord::Terminate;
                        r.tag = sub.tag;
                        r.service = ++mTop;
                        mStandIns[r.service] = identity;
                        terminations.push_back({sub.port, std::move(r)});
                    }
                }
            }
            clearPresentLocked();
            mTerminated.clear();
            mAnnounced.clear();
            mTerminating.clear();
        }
        for (auto& link : links)
            if (link) link->shut();
        for (uint64_t key : keys)
            mReader.remove(key);
        std::lock_guard<std::mutex> telling(mTellLock);
        for (auto* told : {&interest, &terminations})
            for (Told& t : *told) {
                PortSink* user = nullptr;
                {
                    std::lock_guard<std::mutex> g(mLock);
                    auto it = mPorts.find(t.port);
                    if (it != mPorts.end()) user = it->second->relay->user();
                }
                if (user) user->deliver(std::move(t.record));
            }
    }

    // Tries the path every second until a host serves it, then opens a
    // session, makes every port again and gives the host every
    // subscription again: the services already there are announced anew.
    // False when stopped.
    bool reconnect() {
        for (;;) {
            pollfd stop = {mStop, POLLIN, 0};
            if (::poll(&stop, 1, 1000) > 0) return false;
            std::shared_ptr<Link> link;
            uint64_t token = 0;
            uint32_t task = 0;
            int page = -1;
            if (!openSession(link, token, task, &page, nullptr)) {
                if (page >= 0) ::close(page);
                continue;
            }
            if (page >= 0) {
                if (mNewTimePage)
                    mNewTimePage(page);
                else
                    ::close(page);
            }
            std::vector<std::shared_ptr<Port>> ports;
            {
                std::lock_guard<std::mutex> g(mLock);
                mSession = link;
                mToken = token;
                mTask = task;
                ++mGeneration;
                mHostLost = false;
                mPortsOpening += mPorts.size();
                mBase = mTop;
                // Subscriptions on services of the host gone end with it.
                for (auto it = mSubs.begin(); it != mSubs.end();)
                    it = it->second.what == Sub::Interest ? mSubs.erase(it) : std::next(it);
                for (auto& [handle, port] : mPorts)
                    ports.push_back(port);
            }
            for (auto& port : ports) {
                restorePort(*port);
                {
                    std::lock_guard<std::mutex> g(mLock);
                    --mPortsOpening;
                }
            }
            // Ports destroyed while they were made again leave none.
            closeUnusedChannel();
            return true;
        }
    }

    void restorePort(Port& port) {
        Handle host = 0;
        uint64_t key = 0, generation = 0;
        if (!hostPort(port.relay.get(), host, key, generation)) return;
        std::vector<std::pair<Handle, Sub>> subs;
        {
            std::lock_guard<std::mutex> g(mLock);
            if (!mPorts.count(port.local)) {
                mReader.remove(key);
                return;
            }
            port.host = host;
            port.key = key;
            port.generation = generation;
            for (auto& [handle, sub] : mSubs)
                if (sub.port == port.local) subs.emplace_back(handle, sub);
        }
        for (auto& [local, sub] : subs) {
            Handle subHost = 0, root = 0;
            std::vector<Handle> found;
            kern_return_t kr = KERN_FAILURE;
            if (sub.what == Sub::Services)
                kr = subscribeOnHost(sub, sub.matching, subHost, found);
            else if (sub.what == Sub::Power &&
                     registerPowerOnHost(sub, subHost, root) == KERN_SUCCESS) {
                kr = KERN_SUCCESS;
                releaseService(localHandle(root));
            }
            {
                std::lock_guard<std::mutex> g(mLock);
                auto it = mSubs.find(local);
                if (it != mSubs.end() && kr == KERN_SUCCESS) {
                    it->second.host = subHost;
                    it->second.generation = sub.generation;
                }
            }
            // The services there now arrive anew, as records of the
            // subscription.
            std::lock_guard<std::mutex> telling(mTellLock);
            for (Handle h : found) {
                bool present = false;
                {
                    std::lock_guard<std::mutex> g(mLock);
                    present = mPorts.count(port.local) && announces(sub.kind);
                    if (present) mAnnounced[h] = local;
                }
                if (!present) {
                    releaseService(h);
                    continue;
                }
                NotificationRecord r;
                r.kind = sub.kind;
                r.tag = sub.tag;
                r.service = h;
                port.relay->user()->deliver(std::move(r));
            }
        }
    }

    kern_return_t objectAnswer(Writer& w, bool* answer) {
        uint8_t a = 0;
        uint64_t identity = 0;
        const kern_return_t kr = session(wire::kObjectQuery, w, [&](Reader& r) {
            return replies::objectAnswer(r, a, identity);
        });
        if (kr == KERN_SUCCESS) *answer = a != 0;
        return kr;
    }

    // A connection request answered by its result alone; a malformed reply
    // ends the connection's link.
    kern_return_t connectionResult(Handle connection, uint16_t kind, Writer& w) {
        std::shared_ptr<Link> link = connectionLink(connection);
        Frame reply;
        if (!link || !link->request(kind, w.data(), reply)) return MACH_SEND_INVALID_DEST;
        kern_return_t kr = KERN_FAILURE;
        if (!replies::resultOnly(reply.payload, kr)) {
            link->killLocked();
            return MACH_SEND_INVALID_DEST;
        }
        return kr;
    }

    // A session request: the result, then what parse reads; anything
    // malformed ends the session.
    template <typename Parse> kern_return_t session(uint16_t kind, Writer& w, Parse parse) {
        std::shared_ptr<Link> link;
        {
            std::lock_guard<std::mutex> g(mLock);
            link = mSession;
        }
        Frame reply;
        if (!link || !link->request(kind, w.data(), reply)) return MACH_SEND_INVALID_DEST;
        kern_return_t kr = KERN_FAILURE;
        if (!replies::session(reply.payload, kr, parse)) {
            link->killLocked();
            return MACH_SEND_INVALID_DEST;
        }
        return kr;
    }

    uint64_t token() {
        std::lock_guard<std::mutex> g(mLock);
        return mToken;
    }

    // This process's own task is the session's; any other is sent as it is
    // and refused by the host.
    uint32_t taskName(task_t task) {
        std::lock_guard<std::mutex> g(mLock);
        return task == mach_task_self() ? mTask : uint32_t(task);
    }

    std::shared_ptr<Link> connectionLink(Handle connection) {
        std::lock_guard<std::mutex> g(mLock);
        auto it = mConnections.find(connection);
        return it == mConnections.end() ? nullptr : it->second;
    }

    // Maps the whole pages holding [offset, offset + length) of the file;
    // the address of the area's first byte, or 0.
    static uint64_t mapWhole(int fd, uint64_t offset, uint64_t length, void** base,
                             size_t* mapped) {
        struct stat st {};
        if (length == 0 || ::fstat(fd, &st) != 0 || offset > uint64_t(st.st_size) ||
            length > uint64_t(st.st_size) - offset)
            return 0;
        const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
        const uint64_t start = offset / page * page;
        const uint64_t span = (offset - start + length + page - 1) / page * page;
        void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(start));
        if (p == MAP_FAILED) return 0;
        *base = p;
        *mapped = size_t(span);
        return uint64_t(uintptr_t(p)) + (offset - start);
    }

    std::string mPath;
    std::function<void(int)> mNewTimePage;
    std::mutex mLock; // everything below but the reader and the watcher
    std::shared_ptr<Link> mSession;
    uint64_t mToken = 0;
    uint64_t mChannelKey = 0; // the reader's key of the session's record channel
    std::mutex mChannelLock;  // held while the channel opens or closes
    bool mHostLost = false;   // from the host's end until the next host's session
    size_t mPortsOpening = 0; // ports being made, or made again for a new host
    uint32_t mTask = 0;
    uint64_t mGeneration = 0; // sessions opened after the first
    Handle mBase = 0;         // this session's handles are the host's plus this
    Handle mTop = 0;          // the largest handle given out
    Handle mNextLocal = 0;    // ports and subscriptions
    std::map<Handle, std::shared_ptr<Link>> mConnections;
    std::map<Handle, std::shared_ptr<Port>> mPorts;
    std::map<Handle, Sub> mSubs;
    std::map<uint64_t, Mapping> mMappings;
    // What the ports announced and ended, as far as this process looked:
    // a service handle's identity once asked; handles a publish-like
    // subscription delivered (and by which) or a termination, until their
    // identity is asked; the services announced and not yet ended, with the
    // matching of each subscription that announced them; the services ended.
    std::map<Handle, uint64_t> mIdentities;
    std::map<Handle, Handle> mAnnounced;
    std::set<Handle> mTerminating;
    std::map<uint64_t, std::vector<CFDictionaryRef>> mPresent;
    std::set<uint64_t> mTerminated;
    // The handles a lost host's terminations carry, each naming a service
    // this process knew by its identity.
    std::map<Handle, uint64_t> mStandIns;
    std::mutex mTellLock; // held while a host's end is told to the ports
    int mStop = -1;
    std::thread mWatcher;
    // Last, so it stops before anything its sinks' calls might use goes.
    PortReader mReader;
};

PortRecordCounts ProcessTransport::recordCounts() const {
    const PortReader::Counts c = mReader.counts();
    return PortRecordCounts{c.wakeUps, c.channelFrames, c.channelRecords, c.channelsOpen};
}

void PortRelay::deliver(NotificationRecord&& record) {
    mTransport.relay(mPort, mUser, std::move(record));
}

} // namespace

PortRecordCounts portRecordCounts(const Transport& transport) {
    const auto* t = dynamic_cast<const ProcessTransport*>(&transport);
    return t ? t->recordCounts() : PortRecordCounts{};
}

std::unique_ptr<Transport> makeProcessTransport(const std::string& socketPath, std::string& error,
                                                int* timePage,
                                                std::function<void(int)> newTimePage) {
    auto t = std::make_unique<ProcessTransport>(socketPath, std::move(newTimePage));
    error.clear();
    t->connect(error, timePage);
    return t;
}

} // namespace hx::iokit
