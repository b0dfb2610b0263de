// The kernel host: sessions, connections, notification ports and machine
// control served over SOCK_SEQPACKET sockets. Each socket has one serving
// thread; a session's ports share a writer thread besides, fed by each
// port's bounded queue, so the kernel's sender only ever queues.
#include "platform/iokit/KernelHost.h"

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/MacErrors.h"
#include "platform/iokit/HostPortWriter.h"
#include "platform/iokit/HostTimePage.h"
#include "platform/iokit/IOKitTransport.h"
#include "platform/iokit/WireSocket.h"
#include "platform/base/MachPort.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFString.h"
#include "platform/kern/IOService.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/kern/SystemPower.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace hx::iokit {

using wire::Frame;
using wire::Reader;
using wire::Role;
using wire::Writer;

namespace {

// The credentials of the process at the other end of a socket: pid and uid come from SO_PEERCRED
// in acceptLoop, or from the caller of feed. The pid also has to match when a token is looked up
// in findSession.
struct Peer {
    int pid = -1;
    uint32_t uid = 0;
    std::string name;
};

// The name the peer's command line gives it, cut to 16 characters.
std::string peerName(int pid) {
    // Reads the first NUL-terminated argument of the process's command line. If the file cannot be
    // read, getline leaves `first` empty and the name is empty.
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(f, first, '\0');
    // Keeps only what follows the last slash, so "/usr/bin/tool" becomes "tool" before the length
    // cut.
    const size_t slash = first.rfind('/');
    if (slash != std::string::npos) first = first.substr(slash + 1);
    return first.substr(0, hx::kern::kTaskNameLength);
}

// One answer frame that a Channel queues for its sender. kind and sequence repeat those of the
// request, so the peer can match the reply to its call.
struct Reply {
    uint16_t kind = 0;
    uint32_t sequence = 0;
    std::vector<uint8_t> payload;
    int fd = -1; // owned: closed once sent
};

// One user process: its task, and the kernel end's names it holds.
struct Session {
    // A random nonzero key handed out by the Session hello. Connection, Port and Records hellos
    // must present it from the same pid.
    uint64_t token = 0;
    Peer peer;
    task_t task = MACH_PORT_NULL;
    // Each session gets its own transport, so handles one session obtains are looked up only in
    // that session's kernel end.
    std::unique_ptr<Transport> kernel = makeInProcessTransport();
    // Guards subscriptions, opened and writer, which the session's several sockets reach from
    // their own threads.
    std::mutex lock;
    // Handles from successful subscriptions and power registrations. kUnsubscribe and power
    // acknowledgements are refused for any handle not recorded here.
    std::set<Handle> subscriptions;
    // kOpen inserts here and a Connection hello erases. A connection can therefore be bound by
    // exactly one socket, and a second hello for it is refused.
    std::set<Handle> opened;            // connections not yet bound to a socket
    // Shared by every port of the session and by its record channel.
    std::shared_ptr<PortWriter> writer; // started with the first port
    // The session's time page (HostTimePage), whose seats its requests
    // may carry.
    std::atomic<uint64_t> timeSession{0};

    // Runs when the last Channel holding the session lets go. The session socket, as well as
    // connection, port and records sockets, may each be the last holder.
    ~Session() {
        // The process is gone: its connections die, its mappings go, then
        // its ports hear nothing more and its services go back.
        if (task != MACH_PORT_NULL) hx::kern::killTask(task);
        // The transport is dropped only after the task is killed, so the kernel end sees the
        // task's death while its state still exists.
        kernel.reset();
        if (writer) writer->stop();
    }

    // The writer of this process's ports, started once.
    std::shared_ptr<PortWriter> portWriter() {
        // The lock makes concurrent Port and Records hellos share one writer instead of starting
        // two.
        std::lock_guard<std::mutex> g(lock);
        if (!writer) {
            auto w = std::make_shared<PortWriter>();
            // On a failed start nothing is stored, so the next call tries again; the caller gets
            // nullptr and refuses its hello.
            if (!w->start()) return nullptr;
            writer = std::move(w);
        }
        return writer;
    }
};

} // namespace

// State shared by the acceptor thread and every serving thread. `lock` guards sessions,
// socketsPerPid, liveSockets, servers and stopping.
struct KernelHost::Impl {
    std::string path;
    MachineControl* control = nullptr;
    int listenFd = -1;
    // stop writes a byte into the write end; acceptLoop polls the read end and returns when it
    // sees it.
    int wakePipe[2] = {-1, -1};
    std::thread acceptor;
    HostTimePage timePage;
    std::mt19937_64 tokens{std::random_device{}()};

    std::mutex lock;
    // Held weakly: the Channels that bound to a session own it, and this map only lets later
    // hellos find it by token.
    std::map<uint64_t, std::weak_ptr<Session>> sessions;
    // Live sockets per pid, capped at kMaxSocketsPerProcess in acceptLoop and counted down at the
    // end of serve.
    std::map<int, int> socketsPerPid;
    // stop shuts these down so each server's blocking recvFrame returns.
    std::set<int> liveSockets;
    std::vector<std::thread> servers;
    bool stopping = false;

    // The task is created before the host lock is taken, so that kernel call does not hold up
    // other sockets' lookups.
    std::shared_ptr<Session> newSession(const Peer& peer) {
        auto s = std::make_shared<Session>();
        s->peer = peer;
        s->task = hx::kern::createTask(peer.pid, peer.name.c_str(), peer.uid);
        std::lock_guard<std::mutex> g(lock);
        // Draws again on 0, which is never handed out, and on a token already in the map.
        do
            s->token = tokens();
        while (s->token == 0 || sessions.count(s->token));
        sessions[s->token] = s;
        return s;
    }

    std::shared_ptr<Session> findSession(uint64_t token, int pid) {
        std::lock_guard<std::mutex> g(lock);
        auto it = sessions.find(token);
        if (it == sessions.end()) return nullptr;
        auto s = it->second.lock();
        // A token from another pid, or one whose session has already died, finds nothing.
        return s && s->peer.pid == pid ? s : nullptr;
    }

    // Called by the session socket after it dropped its own reference. The entry is erased only if
    // no connection, port or records channel still holds the session; otherwise it stays in the
    // map.
    void forgetSession(uint64_t token) {
        std::lock_guard<std::mutex> g(lock);
        auto it = sessions.find(token);
        if (it != sessions.end() && it->second.expired()) sessions.erase(it);
    }

    void acceptLoop();
    void serve(int fd, Peer peer);
};

namespace {

// One socket's protocol state, without the socket: the first frame binds
// the role, later frames are served. onFrame answers false when the socket
// must close; onEnd runs once when it closed (or was closed).
class Channel {
public:
    // A fd of -1 means no socket, as for ChannelFeed: such a channel cannot become a record
    // channel, and its ports get no writer.
    Channel(KernelHost::Impl& host, Peer peer, int fd)
        : mHost(host), mPeer(std::move(peer)), mFd(fd) {}
    // onEnd is guarded by mEnded, so a channel already ended by serve or ChannelFeed ends only
    // once.
    ~Channel() { onEnd(); }

    bool onFrame(const Frame& f, std::vector<Reply>& out) {
        // Until a hello succeeds, any other first frame, or a failed hello, closes the socket.
        if (mRole == Role::Unbound) return f.kind == wire::kHello && hello(f, out);
        // A kind the bound role may not send closes the socket. Port and Records roles have no
        // case below, so any frame they send after their hello also closes it.
        if (!wire::userMaySend(mRole, f.kind)) return false;
        Writer w;
        bool keep = false;
        switch (mRole) {
        case Role::Session:
            keep = sessionFrame(f, w);
            break;
        case Role::Connection:
            keep = connectionFrame(f, w, out);
            break;
        case Role::Control:
            keep = controlFrame(f, w);
            break;
        default:
            return false;
        }
        // kMap replies are pushed by connectionFrame itself, since they carry a descriptor;
        // pushing here too would answer twice. A frame that closes the socket gets no reply.
        if (keep && f.kind != wire::kMap)
            out.push_back(Reply{f.kind, f.sequence, std::move(w.data()), -1});
        return keep;
    }

    // The time page whose seats this socket's requests may carry (0: none).
    uint64_t timeSession() const {
        // Read atomically because the session socket's thread stores it during its hello while
        // other sockets' threads read it. Port, Records and Control sockets carry no page.
        return mSession && (mRole == Role::Session || mRole == Role::Connection)
                   ? mSession->timeSession.load()
                   : 0;
    }

    // A record channel takes records only once its hello is answered: the
    // answer is the first frame its user reads.
    void afterReplies() {
        // Runs once, after serve has sent the hello reply. ChannelFeed never calls it, and feed
        // channels cannot take the Records role anyway.
        if (mWriter && !mChannelSet) {
            mChannelSet = true;
            mWriter->setChannel(mFd);
        }
    }

    void onEnd() {
        if (mEnded) return;
        // Everything below runs at most once per channel, whether the socket closed or the feed
        // failed.
        mEnded = true;
        // A death or a port's end runs kernel code: the machine waits for it.
        hx::clock::Participant ending;
        // A connection closed with kClose has already told the kernel; only one left open is
        // reported as dead. mRole is Connection only after a successful hello, so an unbound
        // socket reports nothing.
        if (mRole == Role::Connection && !mClosed) hx::kern::connectionDied(mConnection);
        if (mPort) {
            // The port is finished before its handle is destroyed in the session's kernel end.
            mPort->finish();
            mSession->kernel->destroyPort(mPortHandle);
        }
        if (mWriter) mWriter->clearChannel(mFd);
        // Only the session socket owns mTimeSession, as its hello alone sets it.
        if (mTimeSession) mHost.timePage.endSession(mTimeSession);
        if (mRole == Role::Session && mSession) {
            const uint64_t token = mSession->token;
            // The reference is dropped before forgetSession, so the map entry can be seen expired
            // when this was the last holder. In that case ~Session runs right here and kills the
            // task.
            mSession.reset();
            mHost.forgetSession(token);
        }
    }

private:
    // The payload starts with the role byte, and each role then demands its exact field list via
    // atEnd. A refused hello sends no reply, and the false return closes the socket.
    bool hello(const Frame& f, std::vector<Reply>& out) {
        Reader r(f.payload);
        uint8_t role = 0;
        if (!r.u8(role)) return false;
        Writer w;
        int fd = -1;
        switch (Role(role)) {
        case Role::Session:
            if (!r.atEnd()) return false;
            mSession = mHost.newSession(mPeer);
            // The Session reply is the result, the new token and the task, with the time page
            // descriptor sent alongside as the frame's descriptor.
            w.u32(KERN_SUCCESS);
            w.u64(mSession->token);
            w.u32(mSession->task);
            // The session's own time page: its seats take part in the
            // machine's pacing.
            fd = mHost.timePage.sessionDescriptor(mPeer.pid, mTimeSession);
            // Published on the Session so that its connection sockets' timeSession() can check
            // their seats against the same page.
            mSession->timeSession.store(mTimeSession);
            break;
        case Role::Connection: {
            uint64_t token = 0;
            uint32_t connection = 0;
            if (!r.u64(token) || !r.u32(connection) || !r.atEnd()) return false;
            mSession = mHost.findSession(token, mPeer.pid);
            if (!mSession) return false;
            std::lock_guard<std::mutex> g(mSession->lock);
            // Erase returns 0 for a connection this session never opened or one already bound, and
            // the hello is refused.
            if (!mSession->opened.erase(connection)) return false;
            mConnection = connection;
            w.u32(KERN_SUCCESS);
            break;
        }
        case Role::Port: {
            uint64_t token = 0;
            if (!r.u64(token) || !r.atEnd()) return false;
            mSession = mHost.findSession(token, mPeer.pid);
            if (!mSession) return false;
            // A feed channel's port gets no writer. A socket's port shares the session writer, and
            // failing to start it refuses the hello.
            auto writer = mFd >= 0 ? mSession->portWriter() : nullptr;
            if (mFd >= 0 && !writer) return false;
            auto port = std::make_unique<HostPort>(mFd, 0, std::move(writer));
            // On failure the unique_ptr still owns the port and frees it, while mPort stays empty,
            // so onEnd does not destroy an uncreated handle.
            if (mSession->kernel->createPort(port.get(), &mPortHandle) != KERN_SUCCESS)
                return false;
            port->setHandle(mPortHandle);
            mPort = std::move(port);
            w.u32(KERN_SUCCESS);
            w.u32(mPortHandle);
            break;
        }
        case Role::Records: {
            // The session's record channel: its ports' records go out here.
            uint64_t token = 0;
            // A record channel needs a real socket, since the writer sends on mFd.
            if (!r.u64(token) || !r.atEnd() || mFd < 0) return false;
            mSession = mHost.findSession(token, mPeer.pid);
            if (!mSession) return false;
            // A record channel creates no port; it only shares the writer so the session's ports'
            // records leave on this socket.
            mWriter = mSession->portWriter();
            if (!mWriter) return false;
            // Records go out on it once this reply has (afterReplies).
            w.u32(KERN_SUCCESS);
            break;
        }
        case Role::Control:
            if (!r.atEnd()) return false;
            w.u32(KERN_SUCCESS);
            break;
        default:
            return false;
        }
        // The role is set only after every check passed, so a refused hello never leaves a
        // half-bound role behind.
        mRole = Role(role);
        // fd is -1 for every role but Session, whose reply carries the time page.
        out.push_back(Reply{wire::kHello, f.sequence, std::move(w.data()), fd});
        return true;
    }

    // Only called from role handlers, which run after a hello that set mSession.
    Transport& kernel() { return *mSession->kernel; }

    // A task the session may name: only its own.
    bool ownTask(uint32_t task) const { return task == mSession->task; }

    bool sessionFrame(const Frame& f, Writer& w);
    bool connectionFrame(const Frame& f, Writer& w, std::vector<Reply>& out);
    bool controlFrame(const Frame& f, Writer& w);
    bool subscribe(Reader& r, Writer& w, bool services, bool first);
    bool deviceRequest(Reader& r, Writer& w);
    bool systemPower(Reader& r, Writer& w);
    bool objectQuery(Reader& r, Writer& w);
    bool propertyWrite(Reader& r, Writer& w);

    KernelHost::Impl& mHost;
    Peer mPeer;
    int mFd;
    Role mRole = Role::Unbound;
    std::shared_ptr<Session> mSession;
    io_connect_t mConnection = MACH_PORT_NULL;
    bool mClosed = false;
    std::unique_ptr<HostPort> mPort;
    Handle mPortHandle = 0;
    std::shared_ptr<PortWriter> mWriter; // a record channel's
    bool mChannelSet = false;
    bool mEnded = false;
    uint64_t mTimeSession = 0; // the session's time page (HostTimePage::endSession)
};

// A u32 count followed by each handle as a u32; an empty list is just a zero count.
void putHandles(Writer& w, const std::vector<Handle>& handles) {
    w.u32(uint32_t(handles.size()));
    for (Handle h : handles)
        w.u32(h);
}

// With services set, reads port, kind, a matching tree and tag; `first` chooses whether only
// FirstPublish/FirstMatch or only Publish/Terminate kinds are allowed. Otherwise reads port,
// service and tag for interest. A malformed request closes the socket, while a kernel error is
// replied as kr.
bool Channel::subscribe(Reader& r, Writer& w, bool services, bool first) {
    uint32_t port = 0, tag = 0, service = 0;
    uint8_t kind = 0;
    CFTypeRef matching = nullptr;
    Handle sub = 0;
    kern_return_t kr;
    std::vector<Handle> existing;
    if (services) {
        if (!r.u32(port) || !r.u8(kind) || !r.tree(&matching)) {
            // A partly read tree may still have been created, so it is released before refusing.
            if (matching) CFRelease(matching);
            return false;
        }
        const bool ok =
            r.u32(tag) && r.atEnd() && CFGetTypeID(matching) == CFDictionaryGetTypeID() &&
            (first ? kind == NotificationRecord::FirstPublish ||
                         kind == NotificationRecord::FirstMatch
                   : kind == NotificationRecord::Publish || kind == NotificationRecord::Terminate);
        // kr's KERN_SUCCESS placeholder is never replied: a request that fails `ok` returns false
        // right after the tree is released.
        kr = ok ? kernel().subscribeServices(port, NotificationRecord::Kind(kind),
                                             CFDictionaryRef(matching), tag, &sub, &existing)
                : KERN_SUCCESS;
        CFRelease(matching);
        if (!ok) return false;
    } else {
        if (!r.u32(port) || !r.u32(service) || !r.u32(tag) || !r.atEnd()) return false;
        kr = kernel().subscribeInterest(port, service, tag, &sub);
    }
    // Only successful subscriptions are recorded, so only they can later be ended through
    // kUnsubscribe.
    if (kr == KERN_SUCCESS) {
        std::lock_guard<std::mutex> g(mSession->lock);
        mSession->subscriptions.insert(sub);
    }
    w.u32(uint32_t(kr));
    w.u32(sub);
    // Service subscriptions also return the handles of what existed already, which interest
    // subscriptions have none of.
    if (services) putHandles(w, existing);
    return true;
}

// Each case reads its whole payload; a malformed one returns false and closes the socket. Kernel
// failures are answered with their code, and the socket stays open.
bool Channel::sessionFrame(const Frame& f, Writer& w) {
    Reader r(f.payload);
    uint32_t a = 0, b = 0, c = 0;
    switch (f.kind) {
    case wire::kGetMatchingServices: {
        CFTypeRef matching = nullptr;
        // The matching tree must be a dictionary; any other tree closes the socket.
        if (!r.tree(&matching) || !r.atEnd() || CFGetTypeID(matching) != CFDictionaryGetTypeID()) {
            if (matching) CFRelease(matching);
            return false;
        }
        std::vector<Handle> services;
        const kern_return_t kr = kernel().getMatchingServices(CFDictionaryRef(matching), services);
        CFRelease(matching);
        w.u32(uint32_t(kr));
        putHandles(w, services);
        return true;
    }
    // Both start by retaining `a`, which checks the handle. For a release, the copy and `a` are
    // then both released: e.g. handle 5 retains to 9, then 9 and 5 are released and (success, 0)
    // is replied. A retain replies the new copy.
    case wire::kReleaseObject:
    case wire::kRetainObject: {
        if (!r.u32(a) || !r.atEnd()) return false;
        Handle copy = 0;
        const kern_return_t kr = kernel().retainService(a, &copy);
        if (kr == KERN_SUCCESS && f.kind == wire::kReleaseObject) {
            kernel().releaseService(copy);
            kernel().releaseService(a);
            copy = 0;
        }
        w.u32(uint32_t(kr));
        w.u32(copy);
        return true;
    }
    case wire::kCopyProperties: {
        if (!r.u32(a) || !r.atEnd()) return false;
        CFMutableDictionaryRef props = nullptr;
        kern_return_t kr = kernel().copyProperties(a, &props);
        Writer tree;
        // The tree goes into its own Writer first, so one too large turns into kIOReturnNoSpace
        // without partial bytes in the reply.
        if (kr == KERN_SUCCESS && !tree.tree(props)) kr = kIOReturnNoSpace;
        if (props) CFRelease(props);
        w.u32(uint32_t(kr));
        if (kr == KERN_SUCCESS) w.bytes(tree.data().data(), tree.data().size());
        return true;
    }
    case wire::kCopyProperty: {
        std::string key;
        if (!r.u32(a) || !r.string(key, wire::kMaxTreeString) || !r.atEnd()) return false;
        // The key arrives as UTF-8 text and is turned into a CFString for the lookup.
        CFStringRef k = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
        CFTypeRef value = nullptr;
        kern_return_t kr = kernel().copyProperty(a, k, &value);
        CFRelease(k);
        Writer tree;
        if (value && !tree.tree(value)) kr = kIOReturnNoSpace;
        if (value) CFRelease(value);
        w.u32(uint32_t(kr));
        // The flag byte is 1 only when a value was found and serialized; a successful lookup with
        // no value replies 0 and no tree.
        w.u8(kr == KERN_SUCCESS && !tree.data().empty() ? 1 : 0);
        if (kr == KERN_SUCCESS) w.bytes(tree.data().data(), tree.data().size());
        return true;
    }
    case wire::kSubscribeServices:
        return subscribe(r, w, true, false);
    case wire::kSubscribeFirst:
        return subscribe(r, w, true, true);
    case wire::kSubscribeInterest:
        return subscribe(r, w, false, false);
    case wire::kUnsubscribe: {
        if (!r.u32(a) || !r.atEnd()) return false;
        bool known;
        {
            std::lock_guard<std::mutex> g(mSession->lock);
            // Erased under the lock before the kernel call, so two concurrent unsubscribes of one
            // handle reach the kernel only once.
            known = mSession->subscriptions.erase(a) != 0;
        }
        if (known) kernel().unsubscribe(a);
        w.u32(known ? KERN_SUCCESS : uint32_t(MACH_SEND_INVALID_DEST));
        return true;
    }
    case wire::kOpen: {
        if (!r.u32(a) || !r.u32(b) || !r.u32(c) || !r.atEnd()) return false;
        Handle connection = 0;
        kern_return_t kr = MACH_SEND_INVALID_DEST;
        // Only the session's own task may be named; any other gets MACH_SEND_INVALID_DEST without
        // reaching the kernel.
        if (ownTask(b)) {
            // The open runs the client's start: the machine waits for it.
            hx::clock::Participant running;
            kr = kernel().open(a, b, c, &connection);
        }
        if (kr == KERN_SUCCESS) {
            std::lock_guard<std::mutex> g(mSession->lock);
            // Recorded so a Connection hello can later bind exactly this connection to its own
            // socket.
            mSession->opened.insert(connection);
        }
        w.u32(uint32_t(kr));
        w.u32(connection);
        return true;
    }
    case wire::kPidForTask: {
        if (!r.u32(a) || !r.atEnd()) return false;
        int pid = 0;
        const kern_return_t kr = ownTask(a) ? kernel().pidForTask(a, &pid) : MACH_SEND_INVALID_DEST;
        w.u32(uint32_t(kr));
        w.u32(uint32_t(pid));
        return true;
    }
    case wire::kObjectQuery:
        return objectQuery(r, w);
    case wire::kIterators: {
        uint8_t parents = 0;
        std::string plane;
        // parents must be 0 or 1; any other byte closes the socket.
        if (!r.u32(a) || !r.u8(parents) || parents > 1 || !r.string(plane, wire::kMaxTreeString) ||
            !r.atEnd())
            return false;
        std::vector<Handle> entries;
        const kern_return_t kr = kernel().neighbours(a, plane.c_str(), parents != 0, entries);
        w.u32(uint32_t(kr));
        // Entries go out only on success; a failure replies a zero count.
        putHandles(w, kr == KERN_SUCCESS ? entries : std::vector<Handle>{});
        return true;
    }
    case wire::kPropertyWrite:
        return propertyWrite(r, w);
    case wire::kRegistryPath: {
        std::string plane, path;
        if (!r.u32(a) || !r.string(plane, wire::kMaxTreeString) || !r.atEnd()) return false;
        const kern_return_t kr = kernel().registryPath(a, plane.c_str(), path);
        w.u32(uint32_t(kr));
        // A failed lookup replies an empty path.
        w.string(kr == KERN_SUCCESS ? path : std::string());
        return true;
    }
    case wire::kUSBDeviceRequest:
        return deviceRequest(r, w);
    case wire::kSystemPower:
        return systemPower(r, w);
    default:
        return false;
    }
}

// The root power domain: a registration on one of the session's ports (it
// ends as a subscription does), and a callback's return.
bool Channel::systemPower(Reader& r, Writer& w) {
    uint8_t op = 0;
    uint32_t a = 0, b = 0;
    if (!r.u8(op)) return false;
    switch (wire::SystemPowerOp(op)) {
    // The registration is recorded like a subscription, so kUnsubscribe can end it and Acknowledge
    // accepts it.
    case wire::SystemPowerOp::Register: {
        if (!r.u32(a) || !r.u32(b) || !r.atEnd()) return false;
        Handle registration = 0, root = 0;
        const kern_return_t kr = kernel().registerSystemPower(a, b, &registration, &root);
        if (kr == KERN_SUCCESS) {
            std::lock_guard<std::mutex> g(mSession->lock);
            mSession->subscriptions.insert(registration);
        }
        w.u32(uint32_t(kr));
        w.u32(registration);
        w.u32(root);
        return true;
    }
    case wire::SystemPowerOp::Acknowledge: {
        uint64_t id = 0;
        if (!r.u32(a) || !r.u64(id) || !r.atEnd()) return false;
        bool known;
        {
            std::lock_guard<std::mutex> g(mSession->lock);
            // count rather than erase: an acknowledgement leaves the registration in place.
            known = mSession->subscriptions.count(a) != 0;
        }
        if (known) kernel().acknowledgeSystemPower(a, id);
        w.u32(known ? KERN_SUCCESS : uint32_t(MACH_SEND_INVALID_DEST));
        return true;
    }
    default:
        return false;
    }
}

// A control request on a device nub's default pipe; a length over the limit
// is answered without reaching the device.
bool Channel::deviceRequest(Reader& r, Writer& w) {
    uint32_t service = 0, n = 0;
    Transport::DeviceRequest q;
    // service, request fields, a length, then n data bytes. An n above kMaxStruct closes the
    // socket before any buffer is sized.
    if (!r.u32(service) || !r.u8(q.requestType) || !r.u8(q.request) || !r.u16(q.value) ||
        !r.u16(q.index) || !r.u16(q.length) || !r.u32(n) || n > wire::kMaxStruct)
        return false;
    q.data.resize(n);
    if (!r.bytes(q.data.data(), n) || !r.atEnd()) return false;
    kern_return_t kr;
    // Bit 0x80 of requestType marks a device-to-host request, which must carry no data, while a
    // host-to-device one must carry exactly `length` bytes. E.g. type 0x80, length 18, n 0 passes;
    // type 0x00, length 4, n 2 is answered kIOReturnBadArgument.
    if (q.length > Transport::kMaxDeviceRequest ||
        ((q.requestType & 0x80) ? n != 0 : n != q.length)) {
        kr = kIOReturnBadArgument;
        q.data.clear();
        q.done = 0;
    } else {
        // The request waits for the bus: the machine waits for it.
        hx::clock::Participant running;
        kr = kernel().deviceRequest(service, q);
    }
    const bool in = (q.requestType & 0x80) != 0;
    w.u32(uint32_t(kr));
    w.u32(q.done);
    // Data goes back only for device-to-host requests, as many bytes as the data vector holds
    // after the call, and none on the refused path, which cleared it.
    const uint32_t back = in ? uint32_t(q.data.size()) : 0;
    w.u32(back);
    if (back) w.bytes(q.data.data(), back);
    return true;
}

// Class conformance, entry equality, and the service a handle names.
bool Channel::objectQuery(Reader& r, Writer& w) {
    // The reply always has the same three fields. answer is 1 only for a successful ConformsTo or
    // IsEqual, and identity is nonzero only for Identity.
    uint8_t op = 0;
    uint32_t a = 0, b = 0;
    std::string className;
    if (!r.u8(op) || !r.u32(a)) return false;
    kern_return_t kr = KERN_SUCCESS;
    bool answer = false;
    uint64_t identity = 0;
    switch (wire::ObjectQuery(op)) {
    case wire::ObjectQuery::ConformsTo:
        if (!r.string(className, wire::kMaxTreeString) || !r.atEnd()) return false;
        kr = kernel().conformsTo(a, className.c_str(), &answer);
        break;
    case wire::ObjectQuery::IsEqual:
        if (!r.u32(b) || !r.atEnd()) return false;
        kr = kernel().isEqual(a, b, &answer);
        break;
    case wire::ObjectQuery::Identity:
        if (!r.atEnd()) return false;
        identity = kernel().serviceIdentity(a);
        break;
    default:
        return false;
    }
    w.u32(uint32_t(kr));
    w.u8(kr == KERN_SUCCESS && answer ? 1 : 0);
    w.u64(identity);
    return true;
}

// A key and a property tree for the entry's own write handler.
bool Channel::propertyWrite(Reader& r, Writer& w) {
    uint32_t a = 0;
    std::string key;
    CFTypeRef value = nullptr;
    // A tree read before a later field failed is still released.
    if (!r.u32(a) || !r.string(key, wire::kMaxTreeString) || !r.tree(&value) || !r.atEnd()) {
        if (value) CFRelease(value);
        return false;
    }
    CFStringRef k = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
    kern_return_t kr;
    {
        // Held only around the write, since the entry's handler runs kernel code.
        hx::clock::Participant running;
        kr = kernel().setProperty(a, k, value);
    }
    CFRelease(k);
    CFRelease(value);
    w.u32(uint32_t(kr));
    return true;
}

// Serves a bound connection; any kernel failure is replied as a code, and only malformed payloads
// close the socket.
bool Channel::connectionFrame(const Frame& f, Writer& w, std::vector<Reply>& out) {
    Reader r(f.payload);
    if (mClosed) {
        // Well-formed or not, nothing reaches a closed connection.
        w.u32(uint32_t(MACH_SEND_INVALID_DEST));
        if (f.kind == wire::kMap) out.push_back(Reply{f.kind, f.sequence, std::move(w.data()), -1});
        return true;
    }
    switch (f.kind) {
    case wire::kCall: {
        wire::CallRequest call;
        const wire::CallCheck check = wire::checkCall(f.payload, call);
        // A malformed call closes the socket. An OverLimit one is answered kIOReturnBadArgument
        // without reaching the kernel.
        if (check == wire::CallCheck::Malformed) return false;
        wire::CallReply reply;
        if (check == wire::CallCheck::OverLimit) {
            reply.result = kIOReturnBadArgument;
        } else {
            // Output buffers are sized to the caller's capacities, and the kernel reports through
            // scalarsBack and structBack how much it filled.
            reply.scalars.resize(call.scalarOutputCapacity);
            reply.structOutput.resize(call.structOutputCapacity);
            uint32_t scalarsBack = call.scalarOutputCapacity;
            size_t structBack = call.structOutputCapacity;
            CallArgs a;
            a.scalarInput = call.scalars.data();
            a.scalarInputCount = uint32_t(call.scalars.size());
            // Empty inputs and outputs are passed as null pointers, not pointers to empty vectors.
            a.structInput = call.structInput.empty() ? nullptr : call.structInput.data();
            a.structInputSize = call.structInput.size();
            a.scalarOutput = reply.scalars.data();
            a.scalarOutputCount = &scalarsBack;
            a.structOutput = reply.structOutput.empty() ? nullptr : reply.structOutput.data();
            a.structOutputSize = &structBack;
            a.wakePort = call.wakePort;
            a.reference = call.references.data();
            a.referenceCount = uint32_t(call.references.size());
            {
                hx::clock::Participant serving;
                reply.result = kernel().call(mConnection, call.selector, a);
            }
            // On success the outputs are cut to what was filled: e.g. a 16-byte struct capacity
            // with 4 bytes written returns 4. A failure returns no outputs.
            if (reply.result == KERN_SUCCESS) {
                reply.scalars.resize(scalarsBack);
                reply.structOutput.resize(structBack);
            } else {
                reply.scalars.clear();
                reply.structOutput.clear();
            }
        }
        std::vector<uint8_t> bytes = wire::encodeCallReply(reply);
        w.bytes(bytes.data(), bytes.size());
        return true;
    }
    case wire::kMap: {
        uint32_t type = 0;
        if (!r.u32(type) || !r.atEnd()) return false;
        mach_vm_address_t address = 0;
        mach_vm_size_t size = 0;
        kern_return_t kr;
        {
            hx::clock::Participant serving;
            kr = kernel().map(mConnection, type, &address, &size);
        }
        int fd = -1;
        uint64_t offset = 0;
        // A mapping the host cannot express as a descriptor and offset is reported as
        // kIOReturnNoMemory.
        if (kr == KERN_SUCCESS &&
            !hx::kern::connectionMapFile(mConnection, type, address, &fd, &offset))
            kr = kIOReturnNoMemory;
        // Sealed before it leaves: no receiver can shrink or grow the area.
        if (fd >= 0 && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
            ::close(fd);
            fd = -1;
            kr = kIOReturnNoMemory;
        }
        w.u32(uint32_t(kr));
        // Address, offset and size are zero whenever kr is not success.
        w.u64(kr == KERN_SUCCESS ? address : 0);
        w.u64(kr == KERN_SUCCESS ? offset : 0);
        w.u64(kr == KERN_SUCCESS ? size : 0);
        // The descriptor rides with the reply; serve closes its copy after sending, and
        // ChannelFeed closes it unsent.
        out.push_back(Reply{f.kind, f.sequence, std::move(w.data()), fd});
        return true;
    }
    case wire::kUnmap: {
        uint32_t type = 0;
        uint64_t address = 0;
        if (!r.u32(type) || !r.u64(address) || !r.atEnd()) return false;
        // The unmap result is replied as is.
        w.u32(uint32_t(kernel().unmap(mConnection, type, address)));
        return true;
    }
    case wire::kClose: {
        if (!r.atEnd()) return false;
        kern_return_t kr;
        {
            hx::clock::Participant serving;
            kr = kernel().close(mConnection);
        }
        // Set whatever close returned: later frames then get MACH_SEND_INVALID_DEST, and onEnd
        // reports no death.
        mClosed = true;
        w.u32(uint32_t(kr));
        return true;
    }
    case wire::kSetNotificationPort: {
        // The port is a name of the user's process; the client's handler
        // decides what it makes of it.
        uint32_t type = 0, port = 0;
        uint64_t reference = 0;
        if (!r.u32(type) || !r.u32(port) || !r.u64(reference) || !r.atEnd()) return false;
        // Held across the call: the client's handler runs kernel code.
        hx::clock::Participant serving;
        w.u32(uint32_t(kernel().setNotificationPort(mConnection, type, port, reference)));
        return true;
    }
    case wire::kTrap: {
        uint32_t index = 0;
        if (!r.u32(index) || !r.atEnd()) return false;
        // Held across the call for the same reason: the trap runs kernel code.
        hx::clock::Participant serving;
        w.u32(uint32_t(kernel().trap(mConnection, index)));
        return true;
    }
    default:
        return false;
    }
}

// Every operation answers kIOReturnUnsupported when the host was built without a MachineControl.
// The payload is still parsed first, so a malformed frame closes the socket either way.
bool Channel::controlFrame(const Frame& f, Writer& w) {
    Reader r(f.payload);
    MachineControl* c = mHost.control;
    switch (f.kind) {
    case wire::kPlug:
    case wire::kUnplug:
        if (!r.atEnd()) return false;
        // Plug and unplug share their parsing; the kind picks which control call runs.
        w.u32(uint32_t(!c                      ? kIOReturnUnsupported
                       : f.kind == wire::kPlug ? c->plug()
                                               : c->unplug()));
        return true;
    case wire::kStatistics:
        if (!r.atEnd()) return false;
        w.u32(uint32_t(c ? KERN_SUCCESS : kIOReturnUnsupported));
        // Without control the statistics text is empty.
        w.string(c ? c->statistics() : std::string());
        return true;
    case wire::kFault: {
        std::string name;
        uint64_t value = 0;
        if (!r.string(name, wire::kMaxTreeString) || !r.u64(value) || !r.atEnd()) return false;
        w.u32(uint32_t(c ? c->fault(name, value) : kIOReturnUnsupported));
        return true;
    }
    case wire::kStateChange: {
        uint32_t code = 0;
        if (!r.u32(code) || !r.atEnd()) return false;
        w.u32(uint32_t(c ? c->stateChange(code) : kIOReturnUnsupported));
        return true;
    }
    case wire::kSystemSleepWake: {
        uint32_t what = 0;
        if (!r.u32(what) || !r.atEnd()) return false;
        w.u32(uint32_t(c ? c->systemPower(what) : kIOReturnUnsupported));
        return true;
    }
    case wire::kModelFlash: {
        uint32_t offset = 0, length = 0;
        if (!r.u32(offset) || !r.u32(length) || !r.atEnd()) return false;
        std::vector<uint8_t> bytes;
        IOReturn result = kIOReturnUnsupported;
        if (c)
            result = length > wire::kMaxModelFlashRead ? kIOReturnBadArgument
                                                       : c->modelFlash(offset, length, bytes);
        // A successful read that returned a byte count other than `length` is turned into
        // kIOReturnInternalError, so a reply never carries a short read as success.
        if (result != kIOReturnSuccess || bytes.size() != length) {
            if (result == kIOReturnSuccess) result = kIOReturnInternalError;
            bytes.clear();
        }
        w.u32(uint32_t(result));
        w.u32(uint32_t(bytes.size()));
        w.bytes(bytes.data(), bytes.size());
        return true;
    }
    case wire::kModelRequests: {
        if (!r.atEnd()) return false;
        std::vector<ModelRequestCount> counts;
        IOReturn result = c ? c->modelRequests(counts) : kIOReturnUnsupported;
        // Each kind takes 10 bytes of the reply.
        if (result == kIOReturnSuccess && counts.size() > (wire::kMaxPayload - 8) / 10)
            result = kIOReturnNoSpace;
        // On failure the count goes out as zero, so the reply is the result and an empty list.
        if (result != kIOReturnSuccess) counts.clear();
        w.u32(uint32_t(result));
        w.u32(uint32_t(counts.size()));
        for (const ModelRequestCount& n : counts) {
            w.u8(n.requestType);
            w.u8(n.request);
            w.u64(n.count);
        }
        return true;
    }
    default:
        return false;
    }
}

// Drives a Channel without a socket, for in-process callers: each frame() decodes one frame,
// serves it and hands back encoded replies. Descriptors a reply would carry, such as a session's
// time page or a mapping, are closed rather than passed.
class ChannelFeed final : public KernelHost::Feed {
public:
    ChannelFeed(KernelHost::Impl& host, Peer peer) : mChannel(host, std::move(peer), -1) {}
    bool frame(const uint8_t* data, size_t size,
               std::vector<std::vector<uint8_t>>& replies) override {
        if (mDone) return false;
        Frame f;
        std::vector<Reply> out;
        // A frame that fails to decode, or one the channel refuses, ends the feed; replies
        // produced before that still go back.
        mDone =
            wire::decodeFrame(data, size, f) != wire::FrameError::None || !mChannel.onFrame(f, out);
        for (Reply& r : out) {
            if (r.fd >= 0) ::close(r.fd);
            replies.push_back(wire::encodeFrame(r.kind, r.sequence, r.payload));
        }
        // After the end, frame() returns false at once for every later frame.
        if (mDone) mChannel.onEnd();
        return !mDone;
    }

private:
    Channel mChannel;
    bool mDone = false;
};

} // namespace

void KernelHost::Impl::serve(int fd, Peer peer) {
    // Named after the process it serves ("serve 1234"), so a profile or a
    // measurement can tell one client's kernel end from the machine's
    // threads.
    const std::string name = "serve " + std::to_string(peer.pid);
    // Linux thread names hold 15 characters plus the NUL, so the name is cut to fit.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    {
        Channel channel(*this, peer, fd);
        for (;;) {
            Frame f;
            // Any result other than a whole frame (end of stream, error) ends the loop.
            if (wire::recvFrame(fd, f, nullptr) != wire::RecvResult::Frame) break;
            std::vector<Reply> out;
            bool keep;
            {
                // A request that carries its caller's pacing seat: this
                // thread takes part in the machine's time and holds it for
                // the seat from here until the reply is out (the caller's
                // seat holds it again from then on, until it has read the
                // reply). The seat is checked against the session's page.
                std::optional<hx::clock::Participant> serving;
                std::optional<HostTimePage::Carry> carry;
                // A frame without a seat is served without joining the machine's time. Both
                // objects end together with this block, after the replies and afterReplies.
                if (f.seat) {
                    serving.emplace();
                    carry.emplace(timePage, channel.timeSession(), f.seat);
                }
                keep = channel.onFrame(f, out);
                // Replies go out after the kernel call returned, no lock
                // held; a peer that went away loses its reply, nothing more.
                for (Reply& r : out) {
                    // A failed send is not checked: the loop goes on, and the next recvFrame finds
                    // the socket's end.
                    wire::sendFrame(fd, r.kind, r.sequence, r.payload, r.fd);
                    if (r.fd >= 0) ::close(r.fd);
                }
                // Only after the hello reply was sent may a record channel start taking records.
                channel.afterReplies();
            }
            if (!keep) break;
        }
        ::shutdown(fd, SHUT_RDWR);
        channel.onEnd();
    }
    std::lock_guard<std::mutex> g(lock);
    // The socket is erased and closed under the host lock, so stop, which shuts down every socket
    // in liveSockets under that lock, never reaches a descriptor number already reused.
    liveSockets.erase(fd);
    ::close(fd);
    // The entry is dropped at zero so a pid's count starts afresh.
    if (--socketsPerPid[peer.pid] <= 0) socketsPerPid.erase(peer.pid);
}

void KernelHost::Impl::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is retried.
        if (::poll(p, 2, -1) < 0) continue;
        // Any event on the wake pipe ends the loop, even with a connection pending.
        if (p[1].revents) return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        Peer peer{int(cred.pid), uint32_t(cred.uid), peerName(int(cred.pid))};
        std::lock_guard<std::mutex> g(lock);
        // Past the per-process limit, or once stop began, the connection is closed unserved.
        if (stopping || socketsPerPid[peer.pid] >= kMaxSocketsPerProcess) {
            ::close(fd);
            continue;
        }
        ++socketsPerPid[peer.pid];
        liveSockets.insert(fd);
        // The thread is started under the lock and kept for stop to join.
        servers.emplace_back([this, fd, peer] { serve(fd, peer); });
    }
}

IOReturn MachineControl::systemPower(uint32_t what) {
    // The kernel's sleep waits for the registrants' callbacks: the machine
    // waits with it.
    hx::clock::Participant running;
    // `what` selects sleep, wake, or one of the kernel's other power messages; any other value is
    // kIOReturnBadArgument.
    if (what == wire::kMachineSleep)
        hx::kern::systemWillSleep();
    else if (what == wire::kMachineWake)
        hx::kern::systemDidWake();
    else if (hx::kern::isSystemPowerMessage(what))
        hx::kern::sendSystemPowerMessage(what);
    else
        return kIOReturnBadArgument;
    return KERN_SUCCESS;
}

// Only stores its arguments; nothing is opened until start.
KernelHost::KernelHost(std::string socketPath, MachineControl* control)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->path = std::move(socketPath);
    mImpl->control = control;
}

KernelHost::~KernelHost() {
    // stop returns at once if start never succeeded.
    stop();
}

const std::string& KernelHost::socketPath() const {
    return mImpl->path;
}

bool KernelHost::start(std::string& error) {
    Impl& h = *mImpl;
    sockaddr_un addr{};
    // The path must be non-empty and fit in sun_path with its NUL; a path of exactly sizeof
    // sun_path is refused.
    if (h.path.empty() || h.path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + h.path;
        return false;
    }
    // The time page is created before the socket, so no session can be served without it.
    if (!h.timePage.create(error)) return false;
    addr.sun_family = AF_UNIX;
    // size + 1 copies the terminating NUL as well.
    std::memcpy(addr.sun_path, h.path.c_str(), h.path.size() + 1);
    h.listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ::unlink(h.path.c_str());
    // Only this user reaches the kernel: the socket is created 0600.
    const mode_t old = ::umask(0177);
    // With umask 0177 the socket file is created 0600; chmod below sets it again.
    const bool bound =
        h.listenFd >= 0 && ::bind(h.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    // Any step failing closes the socket and leaves listenFd at -1, so stop and the destructor do
    // nothing.
    if (!bound || ::chmod(h.path.c_str(), 0600) != 0 || ::listen(h.listenFd, 64) != 0 ||
        ::pipe2(h.wakePipe, O_CLOEXEC) != 0) {
        error = "cannot listen at " + h.path + ": " + std::strerror(errno);
        if (h.listenFd >= 0) ::close(h.listenFd);
        h.listenFd = -1;
        return false;
    }
    // Publishing starts only once the socket listens. The acceptor holds a reference to Impl,
    // which stays alive until the destructor's stop has joined it.
    h.timePage.startPublishing();
    h.acceptor = std::thread([&h] { h.acceptLoop(); });
    return true;
}

// The order matters. The acceptor is woken and joined first, so no server thread is added
// afterwards. Then live sockets are shut down so their servers return from recvFrame. The threads
// are joined outside the lock, since serve takes that lock as it ends.
void KernelHost::stop() {
    Impl& h = *mImpl;
    if (h.listenFd < 0) return;
    // The write's result is ignored.
    if (::write(h.wakePipe[1], "x", 1) < 0) {
    }
    h.acceptor.join();
    std::vector<std::thread> servers;
    {
        std::lock_guard<std::mutex> g(h.lock);
        h.stopping = true;
        for (int fd : h.liveSockets)
            ::shutdown(fd, SHUT_RDWR);
        // The threads are taken out under the lock and joined after it is released.
        servers.swap(h.servers);
    }
    {
        // Ending sockets runs kernel code that may wait on the machine's
        // time: a caller taking part in it must not hold it still meanwhile.
        hx::clock::Idle idle;
        for (auto& t : servers)
            t.join();
    }
    h.timePage.stopPublishing();
    ::close(h.listenFd);
    ::close(h.wakePipe[0]);
    ::close(h.wakePipe[1]);
    // Marks the host stopped, so a second stop returns at once.
    h.listenFd = -1;
    ::unlink(h.path.c_str());
}

// A channel for a caller outside the socket, with the credentials it gives. A null name becomes
// empty, and the pid must still match any token the feed presents.
std::unique_ptr<KernelHost::Feed> KernelHost::feed(int pid, uint32_t uid, const char* name) {
    return std::make_unique<ChannelFeed>(*mImpl, Peer{pid, uid, name ? name : ""});
}

} // namespace hx::iokit
