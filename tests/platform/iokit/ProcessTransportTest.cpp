// The user end of the cross-process transport against a scripted host that
// answers badly, and the host's published clock as a user process reads it.
#include "platform/iokit/ProcessTransport.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "platform/base/HXClock.h"
#include "platform/base/MachPort.h"
#include "platform/cf/CFDictionary.h"
#include "platform/iokit/HostTimePage.h"
#include "platform/iokit/KernelHostWire.h"
#include "platform/iokit/WireSocket.h"

namespace {

namespace wire = hx::iokit::wire;

// A host that accepts a session and one connection, answers the session's
// Hello and Open properly, and answers the connection's Map as told.
class ScriptedHost {
public:
    using MapAnswer = std::function<void(int socket, uint32_t sequence)>;

    explicit ScriptedHost(MapAnswer answer) : mAnswer(std::move(answer)) {
        char dir[] = "/tmp/hxscript.XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        mDir = dir;
        mPath = mDir + "/kernel.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, mPath.c_str());
        mListen = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        EXPECT_EQ(::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(mListen, 4), 0);
        mThread = std::thread([this] { serve(); });
    }
    ~ScriptedHost() {
        mThread.join();
        ::close(mListen);
        ::unlink(mPath.c_str());
        ::rmdir(mDir.c_str());
    }
    const std::string& path() const { return mPath; }

private:
    static void reply(int s, const wire::Frame& f, std::vector<uint8_t> payload) {
        wire::sendFrame(s, f.kind, f.sequence, payload);
    }

    void serve() {
        const int session = ::accept(mListen, nullptr, nullptr);
        wire::Frame f;
        wire::Writer hello;
        hello.u32(0), hello.u64(77), hello.u32(9);
        if (wire::recvFrame(session, f) == wire::RecvResult::Frame) reply(session, f, hello.data());
        wire::Writer open;
        open.u32(0), open.u32(5);
        if (wire::recvFrame(session, f) == wire::RecvResult::Frame) reply(session, f, open.data());
        const int connection = ::accept(mListen, nullptr, nullptr);
        wire::Writer ok;
        ok.u32(0);
        if (wire::recvFrame(connection, f) == wire::RecvResult::Frame)
            reply(connection, f, ok.data());
        if (wire::recvFrame(connection, f) == wire::RecvResult::Frame)
            mAnswer(connection, f.sequence);
        // Whatever comes next, the user should have ended the socket.
        mAfter = wire::recvFrame(connection, f);
        ::close(connection);
        ::close(session);
    }

    MapAnswer mAnswer;
    std::string mDir, mPath;
    int mListen = -1;
    std::thread mThread;

public:
    wire::RecvResult mAfter = wire::RecvResult::Frame;
};

std::vector<uint8_t> mapReply(uint64_t size) {
    wire::Writer w;
    w.u32(0), w.u64(0x10000), w.u64(0), w.u64(size);
    return std::move(w.data());
}

int memfdOf(size_t bytes) {
    const int fd = ::memfd_create("scripted", MFD_CLOEXEC);
    EXPECT_EQ(::ftruncate(fd, off_t(bytes)), 0);
    return fd;
}

TEST(ProcessTransport, ABadMapReplyEndsTheConnectionAndLeavesNoDescriptor) {
    struct Case {
        const char* name;
        ScriptedHost::MapAnswer answer;
    } cases[] = {
        {"success without a descriptor",
         [](int s, uint32_t seq) { wire::sendFrame(s, wire::kMap, seq, mapReply(30744)); }},
        {"a descriptor smaller than the area",
         [](int s, uint32_t seq) {
             const int fd = memfdOf(4096);
             wire::sendFrame(s, wire::kMap, seq, mapReply(30744), fd);
             ::close(fd);
         }},
        {"a reply of another kind",
         [](int s, uint32_t seq) { wire::sendFrame(s, wire::kCall, seq, mapReply(30744)); }},
        {"a reply with bytes left over",
         [](int s, uint32_t seq) {
             auto p = mapReply(30744);
             p.push_back(0);
             const int fd = memfdOf(32768);
             wire::sendFrame(s, wire::kMap, seq, p, fd);
             ::close(fd);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Descriptors before, to find any a bad reply left behind.
        const int probe = ::dup(0);
        ::close(probe);
        ScriptedHost host(k.answer);
        std::string error;
        int page = -1;
        auto t = hx::iokit::makeProcessTransport(host.path(), error, &page);
        ASSERT_TRUE(error.empty()) << error;
        hx::iokit::Handle c = 0;
        ASSERT_EQ(t->open(1, mach_task_self(), 0, &c), KERN_SUCCESS);
        mach_vm_address_t address = 0;
        mach_vm_size_t size = 0;
        EXPECT_EQ(t->map(c, 1, &address, &size), MACH_SEND_INVALID_DEST);
        EXPECT_EQ(t->map(c, 1, &address, &size), MACH_SEND_INVALID_DEST); // the socket is over
        t.reset();
        const int next = ::dup(0);
        EXPECT_LE(next, probe + 2); // nothing the host sent stays open here
        ::close(next);
    }
}

TEST(ProcessTransport, AnUnreachableHostAnswersEveryCallInvalidDestination) {
    std::string error;
    int page = -1;
    auto t = hx::iokit::makeProcessTransport("/nonexistent/kernel.sock", error, &page);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(page, -1);
    std::vector<hx::iokit::Handle> services;
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(t->getMatchingServices(d, services), MACH_SEND_INVALID_DEST);
    CFRelease(d);
    int pid = 0;
    EXPECT_EQ(t->pidForTask(mach_task_self(), &pid), MACH_SEND_INVALID_DEST);
    hx::iokit::Handle port = 0;
    EXPECT_EQ(t->createPort(nullptr, &port), MACH_SEND_INVALID_DEST);
}

// A page of the layout in a memfd, mapped here to write by hand.
struct ScratchPage {
    int fd = ::memfd_create("hxtimepage", MFD_CLOEXEC);
    hx::iokit::TimePageLayout* page = nullptr;
    ScratchPage() {
        if (fd < 0 || ::ftruncate(fd, 4096) != 0) return;
        void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) page = static_cast<hx::iokit::TimePageLayout*>(p);
    }
    ~ScratchPage() {
        if (page) ::munmap(page, 4096);
        if (fd >= 0) ::close(fd);
    }
};

uint64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

TEST(HostTimePage, AReaderIsNeverBehindTheHostNorGoesBackwards) {
    hx::clock::VirtualClock clock(5000000000ull);
    hx::iokit::HostTimePage page;
    std::string error;
    ASSERT_TRUE(page.create(error)) << error;
    const int fd = page.readOnlyDescriptor();
    ASSERT_GE(fd, 0);
    // Read-only for the receiver: it can neither map it writable nor resize it.
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_NE(::ftruncate(fd, 0), 0);
    hx::iokit::HostTimeSource reader;
    ASSERT_TRUE(reader.attach(fd));
    uint64_t last = 0;
    for (int i = 0; i < 50; ++i) {
        clock.runFor(1000000); // 1 ms of host time
        page.publish();
        const uint64_t host = clock.now();
        const uint64_t now = reader.nowNanos();
        EXPECT_GE(now, host);
        EXPECT_GE(now, last);
        last = now;
    }
}

// The page says when the machine's time runs free, so a reader waiting for
// it looks again every slice instead of waiting the difference on the wall
// clock: paced, the machine's time is exact only; let run free, exact and
// free; paced again, exact only.
TEST(HostTimePage, ThePageSaysWhenTheMachinesTimeRunsFree) {
    hx::clock::VirtualClock clock(5000000000ull, true, hx::clock::Pacing::WallClock);
    hx::iokit::HostTimePage page;
    std::string error;
    ASSERT_TRUE(page.create(error)) << error;
    const int fd = page.readOnlyDescriptor();
    ASSERT_GE(fd, 0);
    const auto* view = static_cast<const hx::iokit::TimePageLayout*>(
        ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(view, MAP_FAILED);
    using Layout = hx::iokit::TimePageLayout;
    const auto flags = [&] {
        page.publish();
        return __atomic_load_n(&view->flags, __ATOMIC_ACQUIRE);
    };
    EXPECT_EQ(flags(), Layout::kExact);
    hx::clock::setPacing(hx::clock::Pacing::None);
    EXPECT_EQ(flags(), Layout::kExact | Layout::kFree);
    hx::clock::setPacing(hx::clock::Pacing::WallClock);
    EXPECT_EQ(flags(), Layout::kExact);
    ::munmap(const_cast<Layout*>(view), 4096);
    ::close(fd);
}

// A host killed in the middle of a publication leaves the sequence odd for
// good: the reader does not wait for it, and its time goes on with the
// monotonic clock from the last publication it read whole, never backwards.
// A page that was never whole gives the latest time already given.
TEST(HostTimePage, APublicationThatNeverEndsDoesNotStopTheReader) {
    ScratchPage scratch;
    ASSERT_TRUE(scratch.page);
    const int fd = scratch.fd;
    hx::iokit::TimePageLayout* page = scratch.page;
    const uint64_t mono = monotonicNanos();
    constexpr uint64_t kHost = 7000000000ull;

    page->sequence = 1; // a first write under way, never ended
    hx::iokit::HostTimeSource never;
    ASSERT_TRUE(never.attach(::dup(fd)));
    EXPECT_EQ(never.nowNanos(), 0u);

    page->hostNanos = kHost;
    page->monotonicNanos = mono;
    page->sequence = 2;
    hx::iokit::HostTimeSource reader;
    ASSERT_TRUE(reader.attach(::dup(fd)));
    const uint64_t whole = reader.nowNanos();
    EXPECT_GE(whole, kHost);

    page->sequence = 3;     // the host died writing its next time
    page->hostNanos = 1234; // half written
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t after = reader.nowNanos();
    EXPECT_GE(after, whole + 5000000);
    EXPECT_GE(reader.nowNanos(), after);
}

// An exact page (the paced machine's time) that its host has not written
// for seconds: while the host lives (loaded, or its machine held by a
// seat), the machine's time stands and a reader never runs ahead of it; a
// host gone (reaped, or dead and not reaped yet) or a page naming none
// leaves time going on with the monotonic clock.
TEST(HostTimePage, AnOldExactPageStandsWhileItsHostLives) {
    const pid_t reaped = ::fork();
    ASSERT_GE(reaped, 0);
    if (reaped == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    // Dead, not reaped: its /proc entry shows it.
    for (int i = 0; i < 1000 && ::waitid(P_PID, zombie, nullptr, WEXITED | WNOWAIT) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    struct Row {
        const char* name;
        uint64_t pid;
        bool stands;
    };
    const Row rows[] = {{"a living host", uint64_t(::getpid()), true},
                        {"a reaped host", uint64_t(reaped), false},
                        {"a dead host not reaped", uint64_t(zombie), false},
                        {"no host named", 0, false}};
    constexpr uint64_t kHost = 9000000000ull, kOld = 2000000000ull;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchPage scratch;
        ASSERT_TRUE(scratch.page);
        const int fd = scratch.fd;
        hx::iokit::TimePageLayout* page = scratch.page;
        const uint64_t mono = monotonicNanos();
        page->flags = hx::iokit::TimePageLayout::kExact;
        page->hostNanos = kHost;
        page->monotonicNanos = mono - kOld; // written two seconds ago
        page->hostPid = row.pid;
        page->sequence = 2;
        hx::iokit::HostTimeSource reader;
        ASSERT_TRUE(reader.attach(::dup(fd)));
        if (row.stands)
            EXPECT_EQ(reader.nowNanos(), kHost);
        else
            EXPECT_GE(reader.nowNanos(), kHost + kOld);
    }
    ::waitpid(zombie, nullptr, 0);
}

// A living host held in the middle of a publication: the reader waits for
// it to end and reads the machine's time it wrote, never a time run on
// with the monotonic clock from the last one it read whole.
TEST(HostTimePage, APublicationUnderWayOfALivingHostIsWaitedFor) {
    ScratchPage scratch;
    ASSERT_TRUE(scratch.page);
    const int fd = scratch.fd;
    hx::iokit::TimePageLayout* page = scratch.page;
    const uint64_t mono = monotonicNanos();
    constexpr uint64_t kHost = 4000000000ull;
    page->flags = hx::iokit::TimePageLayout::kExact;
    page->hostNanos = kHost;
    page->monotonicNanos = mono;
    page->hostPid = uint64_t(::getpid());
    __atomic_store_n(&page->sequence, 2u, __ATOMIC_RELEASE);
    hx::iokit::HostTimeSource reader;
    ASSERT_TRUE(reader.attach(::dup(fd)));
    ASSERT_EQ(reader.nowNanos(), kHost);

    __atomic_store_n(&page->sequence, 3u, __ATOMIC_RELEASE); // the next write begins
    std::thread writer([page, mono] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        __atomic_store_n(&page->hostNanos, kHost + 1000, __ATOMIC_RELAXED);
        __atomic_store_n(&page->monotonicNanos, mono, __ATOMIC_RELAXED);
        __atomic_store_n(&page->sequence, 4u, __ATOMIC_RELEASE);
    });
    EXPECT_EQ(reader.nowNanos(), kHost + 1000);
    writer.join();
}

} // namespace
