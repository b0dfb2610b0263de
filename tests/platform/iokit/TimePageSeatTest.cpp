// A session's time page with its seats, host and user end in one process:
// the user end writes its seat in the page, the host's clock reads it, and
// a request that carries the seat hands the hold to the thread serving it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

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

// A seat whose thread is ready to run but hardly gets a processor (the
// machine's load holds it, not its process) holds the machine on past the
// bound, up to the cap, and is then dropped with the line. The thread runs
// at idle priority on one processor beside a busy thread there: it stays
// runnable and gets a sliver of time, well under what the host allows
// between two looks. Should the host never drop it, it leaves its seat
// after thirty seconds: then the count fails, not the run's time.
TEST_F(TimePageSeats, ASeatWhoseThreadWaitsForAProcessorHoldsUpToTheCap) {
    uint64_t session = 0;
    const int pid = int(::getpid());
    hx::iokit::HostTimeSource user;
    ASSERT_TRUE(user.attach(page.sessionDescriptor(pid, session)));
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpu = i;
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
    auto dropped = [&] { return hx::iokit::HostTimePage::pacingReleases() != releasedBefore; };
    std::atomic<bool> busy{false}, stop{false};
    std::atomic<int> hogPinned{-1}; // 0: on the processor; else the error
    std::thread hog([&] {
        hogPinned = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        busy = true;
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    while (!busy.load())
        std::this_thread::yield();
    std::atomic<int> seated{-1}; // 0: seated; else the error that kept it out
    std::thread starved([&] {
        sched_param idle{};
        int error = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        if (!error) error = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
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
    if (seated.load() == 0) {
        std::thread sleeper = participant([] { hx::clock::sleepUntil(1005000000ull); });
        joinIdle(sleeper); // once the starved seat is dropped
    }
    stop = true;
    hog.join();
    starved.join();
    ASSERT_EQ(hogPinned.load(), 0) << "the busy thread could not keep to one processor";
    ASSERT_EQ(seated.load(), 0) << "the thread could not run at idle priority on one processor";
    EXPECT_EQ(hx::clock::nowNanos(), 1005000000ull);
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), releasedBefore + 1);
    const std::string text = log.text();
    const std::string line =
        "kernel host: process " + std::to_string(pid) + " held the machine's time ";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    const unsigned long long heldMs = std::stoull(text.substr(at + line.size()));
    EXPECT_GE(heldMs, hx::clock::kRemoteHoldCapNanos / 1000000) << text;
    page.endSession(session);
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
