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

// A seat held unchanged past the bound by a thread still at work (it runs
// on: slow, on a loaded machine, not hung) keeps holding the machine; one
// whose thread is blocked in a wait is dropped from pacing with the line and
// counted. (Before, wall time alone decided: the working one was dropped
// after a second too.)
TEST_F(TimePageSeats, ASeatWhoseThreadIsAtWorkHoldsPastTheBoundABlockedOneIsDropped) {
    uint64_t session = 0;
    const int pid = int(::getpid());
    hx::iokit::HostTimeSource user;
    ASSERT_TRUE(user.attach(page.sessionDescriptor(pid, session)));
    const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();

    std::atomic<bool> stop{false}, seated{false};
    std::thread busy([&] {
        const int seat = user.enterSeat(); // it runs: the machine waits for it
        seated = true;
        volatile uint64_t spins = 0;
        while (!stop.load())
            spins = spins + 1;
        user.leaveSeat(seat);
    });
    while (!seated.load())
        std::this_thread::yield();
    std::thread sleeper = participant([] { hx::clock::sleepUntil(1005000000ull); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(hx::clock::nowNanos(), 1000000000ull) << "the working seat was dropped";
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), releasedBefore);
    stop = true;
    busy.join();
    joinIdle(sleeper);
    EXPECT_EQ(hx::clock::nowNanos(), 1005000000ull);

    seated = false;
    std::thread blocked([&] {
        const int seat = user.enterSeat();
        seated = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(4000)); // blocked, not at work
        user.leaveSeat(seat);
    });
    while (!seated.load())
        std::this_thread::yield();
    std::thread later = participant([] { hx::clock::sleepUntil(1010000000ull); });
    joinIdle(later); // once the blocked seat is dropped
    EXPECT_EQ(hx::clock::nowNanos(), 1010000000ull);
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), releasedBefore + 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("kernel host: process " + std::to_string(pid) + " held the machine's time"),
              std::string::npos)
        << text;
    blocked.join();
    page.endSession(session);
}

// A process that writes nonsense into its seat: a new value at or below the
// machine's time every millisecond, naming no thread. Each value holds the
// machine, but the machine has not moved since the first, so none can be a
// thread that woke again: the seat is dropped at the bound with the line and
// counted, as one that never changes is, and the machine goes on. (Before,
// every new value started the bound again.)
TEST_F(TimePageSeats, ASeatWhoseWordKeepsChangingIsDroppedAtTheBound) {
    uint64_t session = 0;
    const int fd = page.sessionDescriptor(4343, session);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* seats = static_cast<hx::iokit::TimePageLayout*>(map);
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
    ::munmap(map, 4096);
    ::close(fd);
    page.endSession(session);
}

} // namespace
