// A session's time page with its seats, host and user end in one process:
// the user end writes its seat in the page, the host's clock reads it, and
// a request that carries the seat hands the hold to the thread serving it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/iokit/HostTimePage.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A participant of the host's machine, in a thread of its own.
template <class Body> std::thread participant(Body body) {
    return std::thread([seat = hx::clock::Reservation(), body]() mutable {
        hx::clock::Participant p(std::move(seat));
        body();
    });
}

void joinIdle(std::thread& t) {
    hx::clock::Idle idle;
    t.join();
}

// A host's time page on the virtual clock, its log lines captured.
class TimePageSeats : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(page.create(error)) << error;
    }
    hx::clock::VirtualClock clock{1000000000ull, false};
    hx::iokit::HostTimePage page;
    hx::log::Capture log;

    // A session's page mapped the way a process that writes its seats
    // itself maps it; unmapped, closed and ended when it goes.
    struct RawSession {
        RawSession(hx::iokit::HostTimePage& p, int pid) : page(p) {
            fd = page.sessionDescriptor(pid, session);
            if (fd >= 0) map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        ~RawSession() {
            if (map != MAP_FAILED) ::munmap(map, 4096);
            if (fd >= 0) ::close(fd);
            page.endSession(session);
        }
        hx::iokit::TimePageLayout* seats() const {
            return static_cast<hx::iokit::TimePageLayout*>(map);
        }
        hx::iokit::HostTimePage& page;
        uint64_t session = 0;
        int fd = -1;
        void* map = MAP_FAILED;
    };
};

// The user end's seat holds the machine where it is; a request carrying it
// (the seat field, index + 1) lets the serving thread's own waits move the
// machine on; once served, the seat holds again until it moves. A field
// naming no seat of the session, or another session, carries nothing.
TEST_F(TimePageSeats, ARequestCarryingItsSeatIsHeldByTheServingThread) {
    uint64_t session = 0;
    const int fd = page.sessionDescriptor(1, session);
    ASSERT_GE(fd, 0);
    hx::iokit::HostTimeSource user;
    ASSERT_TRUE(user.attach(fd));
    const int seat = user.enterSeat(); // it runs: the machine waits for it
    ASSERT_GE(seat, 0);

    // Served: the server's 2 ms of the machine's time pass.
    std::thread server = participant([&] {
        hx::iokit::HostTimePage::Carry carry(page, session, uint32_t(seat) + 1);
        hx::clock::sleepFor(2000000);
    });
    joinIdle(server);
    EXPECT_EQ(hx::clock::nowNanos(), 1002000000ull);

    // Answered: the seat holds the machine again; neither a field past the
    // page's seats nor another session carries it.
    std::thread sleeper = participant([] { hx::clock::sleepUntil(1010000000ull); });
    {
        hx::iokit::HostTimePage::Carry none(page, session, 17);
        hx::iokit::HostTimePage::Carry other(page, session + 1, uint32_t(seat) + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(hx::clock::nowNanos(), 1002000000ull) << "the user end's seat still holds it";
    user.seatIdle(seat, true); // it read the reply and waits without a deadline
    joinIdle(sleeper);
    EXPECT_EQ(hx::clock::nowNanos(), 1010000000ull);
    user.leaveSeat(seat);
    page.endSession(session);
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), 0u);
}

// A session that ends while its seats hold the machine (its process killed
// mid-cycle) releases them at once, with one line naming the process and
// how many held, and a count; one whose seats held nothing ends silently.
TEST_F(TimePageSeats, ASessionEndingWhileItsSeatsHoldIsReleasedWithALine) {
    const uint64_t endedBefore = hx::iokit::HostTimePage::endedHolding();

    uint64_t quiet = 0;
    hx::iokit::HostTimeSource quietUser;
    ASSERT_TRUE(quietUser.attach(page.sessionDescriptor(41, quiet)));
    quietUser.leaveSeat(quietUser.enterSeat()); // took a seat and left it
    page.endSession(quiet);
    EXPECT_EQ(hx::iokit::HostTimePage::endedHolding(), endedBefore);

    uint64_t killed = 0;
    hx::iokit::HostTimeSource user;
    ASSERT_TRUE(user.attach(page.sessionDescriptor(42, killed)));
    ASSERT_GE(user.enterSeat(), 0);
    ASSERT_GE(user.enterSeat(), 0);
    // The machine stands for the two seats until the session ends; then a
    // participant here moves it on.
    page.endSession(killed);
    std::thread sleeper = participant([] { hx::clock::sleepUntil(1005000000ull); });
    joinIdle(sleeper);
    EXPECT_EQ(hx::clock::nowNanos(), 1005000000ull);
    EXPECT_EQ(hx::iokit::HostTimePage::endedHolding(), endedBefore + 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("kernel host: process 42 ended holding 2 seat(s): released from pacing\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("process 41"), std::string::npos) << text;
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), 0u);
}

// A seat that holds the machine unchanged is dropped at the bound whatever
// its thread does: one hung in a loop (it runs all the while) and one hung
// in a wait are each dropped from pacing with the line and counted, and the
// machine goes on. Each thread leaves its seat once the host dropped it (or,
// should the host never, after twenty seconds: then the count fails, not
// the run's time). (Before, a thread that ran held on up to ten seconds.)
TEST_F(TimePageSeats, ASeatHeldUnchangedIsDroppedAtTheBoundWhetherItsThreadRunsOrWaits) {
    uint64_t session = 0;
    const int pid = int(::getpid());
    hx::iokit::HostTimeSource user;
    ASSERT_TRUE(user.attach(page.sessionDescriptor(pid, session)));
    // The page follows the machine: the second row's seat holds it at the
    // time the first row's drop let it reach, a value of its own.
    page.startPublishing();
    struct Row {
        const char* name;
        bool spins; // hung in a loop, else hung in a wait
        uint64_t sleepsTo;
    };
    const Row rows[] = {{"hung in a loop", true, 1005000000ull},
                        {"hung in a wait", false, 1010000000ull}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
        auto dropped = [&] { return hx::iokit::HostTimePage::pacingReleases() != releasedBefore; };
        std::atomic<bool> seated{false};
        std::thread hung([&] {
            const int seat = user.enterSeat(); // it runs: the machine waits for it
            seated = true;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            volatile uint64_t spins = 0;
            while (!dropped() && std::chrono::steady_clock::now() < end) {
                if (row.spins)
                    spins = spins + 1;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            user.leaveSeat(seat);
        });
        while (!seated.load())
            std::this_thread::yield();
        std::thread sleeper = participant([&] { hx::clock::sleepUntil(row.sleepsTo); });
        joinIdle(sleeper); // once the hung seat is dropped
        hung.join();
        EXPECT_EQ(hx::clock::nowNanos(), row.sleepsTo);
        EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), releasedBefore + 1);
    }
    const std::string text = log.text();
    const std::string line =
        "kernel host: process " + std::to_string(pid) + " held the machine's time ";
    size_t lines = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find(" ms: dropped from pacing\n"), std::string::npos) << text;
    page.stopPublishing();
    page.endSession(session);
}

// A seat whose thread is ready to run but hardly gets a processor holds the
// machine past the bound only while the machine's load is what holds it:
// the thread is scheduled no lower than the host and may run wherever the
// host may, and it has had under the host's allowance of processor time
// since the hold began. The host's scheduling is taken where the session
// begins (here a thread of the test, set as the row says); each row pins
// the seat's thread to one processor beside busy threads there.
//  - its process set it to the idle class, the host runs normally on that
//    one processor: starved on purpose, dropped at the bound;
//  - idle class like the host, but on one processor where the host may use
//    all: starved on purpose, dropped at the bound;
//  - hung in a loop at the host's own class wherever the host may run: it
//    takes its share of the processors and does not move its seat, dropped
//    once it ran the host's allowance (at the bound, unless the machine's
//    load kept even that from it; never for its place or class);
//  - idle class like the host, on the host's one processor, beside two busy
//    threads: the load holds it, it holds on up to the cap.
// The hold-on count shows which bound dropped it (counts and order; the held
// time is only checked from below). Should the host never drop a seat, its
// thread leaves it after thirty seconds: then the count fails, not the run's
// time.
TEST_F(TimePageSeats, ASeatHoldsPastTheBoundOnlyWhileTheMachinesLoadStarvesItsThreadUpToTheCap) {
    const int pid = int(::getpid());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int last = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) last = i;
    ASSERT_GE(last, 0);
    struct Row {
        const char* name;
        bool hostIdle;  // the host's own class where the session begins
        bool hostOnOne; // the host's own processors: the seat's one, else all
        bool seatIdle;  // the seat thread's class
        int busy;       // busy threads beside it on its processor (the last one; with
                        // none, it runs wherever the host may)
        bool holdsOn;   // past the bound, to the cap
    };
    const Row rows[] = {
        {"its process set it to the idle class", false, true, true, 2, false},
        {"on fewer processors than the host", true, false, true, 2, false},
        {"hung in a loop at the host's class, where the host runs", false, false, false, 0, false},
        {"the load on the host's processor starves it", true, true, true, 2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Fewer processors than the host's need the host to have two.
        if (!row.hostOnOne && CPU_COUNT(&allowed) < 2) continue;
        cpu_set_t one = allowed;
        if (row.busy) {
            CPU_ZERO(&one);
            CPU_SET(last, &one);
        }
        // The session begins on a thread scheduled as the host is.
        uint64_t session = 0;
        int fd = -1, hostSet = -1;
        std::thread([&] {
            sched_param none{};
            hostSet =
                row.hostOnOne ? ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) : 0;
            if (!hostSet && row.hostIdle)
                hostSet = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
            if (!hostSet) fd = page.sessionDescriptor(pid, session);
        }).join();
        ASSERT_EQ(hostSet, 0) << "the host's thread could not be scheduled as the row says";
        hx::iokit::HostTimeSource user;
        ASSERT_TRUE(user.attach(fd));

        const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
        const uint64_t holdsOnBefore = hx::iokit::HostTimePage::starvedHoldsOn();
        const uint64_t ranBefore = hx::iokit::HostTimePage::ranWithoutMoving();
        auto dropped = [&] { return hx::iokit::HostTimePage::pacingReleases() != releasedBefore; };
        std::atomic<bool> stop{false};
        std::atomic<int> busyPinned{0}, busyErrors{0};
        std::vector<std::thread> busy;
        for (int i = 0; i < row.busy; ++i)
            busy.emplace_back([&] {
                if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one)) ++busyErrors;
                ++busyPinned;
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
        while (busyPinned.load() < row.busy)
            std::this_thread::yield();
        std::atomic<int> seated{-1}; // 0: seated; else the error that kept it out
        std::thread held([&] {
            sched_param none{};
            int error = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
            if (!error && row.seatIdle)
                error = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
            if (error) {
                seated = error;
                return;
            }
            const int seat = user.enterSeat(); // it is ready to run: the machine waits for it
            seated = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!dropped() && std::chrono::steady_clock::now() < end) {
            }
            user.leaveSeat(seat);
        });
        while (seated.load() < 0)
            std::this_thread::yield();
        const uint64_t sleepsTo = hx::clock::nowNanos() + 5000000;
        if (seated.load() == 0) {
            std::thread sleeper = participant([&] { hx::clock::sleepUntil(sleepsTo); });
            joinIdle(sleeper); // once the seat is dropped
        }
        stop = true;
        for (std::thread& t : busy)
            t.join();
        held.join();
        ASSERT_EQ(busyErrors.load(), 0) << "a busy thread could not keep to one processor";
        ASSERT_EQ(seated.load(), 0) << "the seat's thread could not be scheduled as the row says";
        EXPECT_EQ(hx::clock::nowNanos(), sleepsTo);
        EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), releasedBefore + 1);
        const uint64_t holdsOn = hx::iokit::HostTimePage::starvedHoldsOn() - holdsOnBefore;
        const uint64_t ran = hx::iokit::HostTimePage::ranWithoutMoving() - ranBefore;
        if (row.holdsOn) {
            EXPECT_GE(holdsOn, 1u) << "held on past the bound";
            EXPECT_EQ(ran, 0u) << "dropped for running, not at the cap";
        } else if (row.busy) {
            EXPECT_EQ(holdsOn, 0u) << "dropped at the bound";
            EXPECT_EQ(ran, 0u) << "dropped for how its process scheduled it";
        } else {
            EXPECT_EQ(ran, 1u) << "dropped once it ran without moving its seat";
        }
        const std::string text = log.text();
        const std::string line =
            "kernel host: process " + std::to_string(pid) + " held the machine's time ";
        const size_t at = text.rfind(line);
        ASSERT_NE(at, std::string::npos) << text;
        const unsigned long long heldMs = std::stoull(text.substr(at + line.size()));
        EXPECT_GE(heldMs, (row.holdsOn ? hx::clock::kRemoteHoldCapNanos
                                       : hx::clock::kRemoteHoldBoundNanos) /
                              1000000)
            << text;
        page.endSession(session);
    }
}

// A process that writes nonsense into its seat: a new value at or below the
// machine's time every millisecond, naming no thread. Each value holds the
// machine, but the machine has not moved since the first, so none can be a
// thread that woke again: the seat is dropped at the bound with the line and
// counted, as one that never changes is, and the machine goes on. (Before,
// every new value started the bound again.)
TEST_F(TimePageSeats, ASeatWhoseWordKeepsChangingIsDroppedAtTheBound) {
    RawSession raw(page, 4343);
    ASSERT_GE(raw.fd, 0);
    ASSERT_NE(raw.map, MAP_FAILED);
    auto* seats = raw.seats();
    const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();

    // Rewrites its seat until the host drops it (or, should it never,
    // for twenty seconds), then holds nothing.
    std::atomic<uint64_t> rewrites{0};
    std::thread writer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (uint64_t i = 0; hx::iokit::HostTimePage::pacingReleases() == releasedBefore &&
                             std::chrono::steady_clock::now() < end;
             ++i) {
            __atomic_store_n(&seats->seats[0], 1000000000ull - i, __ATOMIC_RELEASE);
            rewrites = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        __atomic_store_n(&seats->seats[0], uint64_t(0), __ATOMIC_RELEASE);
    });
    while (rewrites.load() < 2)
        std::this_thread::yield();
    std::thread sleeper = participant([] { hx::clock::sleepUntil(1005000000ull); });
    joinIdle(sleeper);
    writer.join();
    EXPECT_EQ(hx::clock::nowNanos(), 1005000000ull);
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), releasedBefore + 1);
    EXPECT_NE(log.text().find("kernel host: process 4343 held the machine's time"),
              std::string::npos)
        << log.text();
}

// A seat that keeps writing nonsense after its drop (values at or below the
// machine's time, each new): none is a thread that woke, so the seat stays
// dropped. It holds the machine once, for the bound, with one line and one
// count, and the machine moves on all its 200 steps meanwhile. (Before, each
// new value took the seat back and held the machine a bound again.) Once it
// shows a live participant again (a time the machine reached after the drop:
// a deadline ahead here), it takes part again: the machine stops there until
// the bound drops it anew.
TEST_F(TimePageSeats, ASeatRewrittenAfterItsDropStaysDropped) {
    RawSession raw(page, 4344);
    ASSERT_GE(raw.fd, 0);
    ASSERT_NE(raw.map, MAP_FAILED);
    auto* seats = raw.seats();
    const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rewrites{0};
    std::thread writer([&] {
        for (uint64_t i = 0; !stop.load(); ++i) {
            __atomic_store_n(&seats->seats[0], 1000000000ull - (i % 1000), __ATOMIC_RELEASE);
            rewrites = i + 1;
            if (i % 64 == 0) std::this_thread::yield();
        }
        __atomic_store_n(&seats->seats[0], uint64_t(0), __ATOMIC_RELEASE);
    });
    while (rewrites.load() < 2)
        std::this_thread::yield();
    std::atomic<uint64_t> steps{0};
    std::thread sleeper = participant([&] {
        for (int k = 0; k < 200; ++k) {
            hx::clock::sleepFor(1000000);
            ++steps;
        }
    });
    joinIdle(sleeper);
    const uint64_t releases = hx::iokit::HostTimePage::pacingReleases() - releasedBefore;
    stop = true;
    writer.join();
    EXPECT_EQ(steps.load(), 200u);
    EXPECT_EQ(hx::clock::nowNanos(), 1200000000ull);
    EXPECT_EQ(releases, 1u) << log.text();
    const std::string line = "kernel host: process 4344 held the machine's time";
    const std::string text = log.text();
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "dropped more than once: " << text;

    __atomic_store_n(&seats->seats[0], 1205000000ull, __ATOMIC_RELEASE);
    std::thread later = participant([] { hx::clock::sleepUntil(1210000000ull); });
    joinIdle(later);
    EXPECT_EQ(hx::clock::nowNanos(), 1210000000ull);
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases() - releasedBefore, 2u) << log.text();
}

} // namespace
