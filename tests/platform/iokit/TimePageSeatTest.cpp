// A session's time page with its seats, host and user end in one process:
// the user end writes its seat in the page, the host's clock reads it, and
// a request that carries the seat hands the hold to the thread serving it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/Sanitizers.h"
#include "platform/iokit/HostTimePage.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Threads that keep the processors of a set busy until they go.
class BusyThreads {
public:
    BusyThreads(const cpu_set_t& cpus, int count) : mCpus(cpus) {
        for (int i = 0; i < count; ++i)
            mThreads.emplace_back([this] {
                if (::pthread_setaffinity_np(::pthread_self(), sizeof mCpus, &mCpus)) ++mErrors;
                ++mPinned;
                while (!mStop.load(std::memory_order_relaxed)) {
                }
            });
        while (mPinned.load() < count)
            std::this_thread::yield();
    }
    ~BusyThreads() { stop(); }
    void stop() {
        mStop = true;
        for (std::thread& t : mThreads)
            t.join();
        mThreads.clear();
    }
    // Those that could not keep to the set.
    int errors() const { return mErrors.load(); }

private:
    cpu_set_t mCpus;
    std::atomic<bool> mStop{false};
    std::atomic<int> mPinned{0}, mErrors{0};
    std::vector<std::thread> mThreads;
};

// The calling thread scheduled as given: pinned to cpus (unless null), in
// the policy, at the nice value (as the process may: raised, never
// lowered). 0, else the error.
int scheduleThread(const cpu_set_t* cpus, int policy, int nice) {
    if (cpus) {
        if (int error = ::pthread_setaffinity_np(::pthread_self(), sizeof *cpus, cpus))
            return error;
    }
    if (policy != SCHED_OTHER) {
        sched_param none{};
        if (int error = ::pthread_setschedparam(::pthread_self(), policy, &none)) return error;
    }
    if (nice && ::setpriority(PRIO_PROCESS, pid_t(::gettid()), nice) != 0) return errno;
    return 0;
}

// A thread hung in a loop is told from one the machine's load holds up by
// the processor time it runs without moving its seat: the host's allowance
// (seconds under a sanitizer). In the host's own class a busy machine may
// leave it too small a share to run that before the cap (a higher
// priority does not help against other sessions' autogroups), and then it
// is rightly held there like any starved thread. The calling thread goes
// to the lowest real-time priority, a class above the host's that the
// load of ordinary threads cannot keep from a processor. 0, else the error
// (a process may not do so without the privilege).
int runAheadOfTheLoad() {
    sched_param lowest{};
    lowest.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &lowest);
}

// Whether this process may run a thread so: the empty text, else the line
// that says why not.
std::string whyNoThreadRunsAheadOfTheLoad() {
    int error = 0;
    std::thread([&] { error = runAheadOfTheLoad(); }).join();
    if (!error) return {};
    return std::string("this process may not give a thread a real-time class (") +
           std::strerror(error) +
           "), so the machine's load may keep a thread hung in a loop from running the host's "
           "allowance before the cap: that row is skipped";
}

// The last processor this process may use, in a set of its own (empty
// when none could be read).
cpu_set_t lastProcessor() {
    cpu_set_t allowed, one;
    CPU_ZERO(&one);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return one;
    for (int i = CPU_SETSIZE - 1; i >= 0; --i)
        if (CPU_ISSET(i, &allowed)) {
            CPU_SET(i, &one);
            break;
        }
    return one;
}

// Waits, on the wall clock, until done() holds or the seconds pass.
template <class Done> bool waitFor(Done done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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

// A child process that sleeps until it is killed, its one thread in state
// S; killed and reaped when this goes, whatever the test did meanwhile.
class SleepingChild {
public:
    SleepingChild() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            // System calls only: this process has threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            (void)!::write(ready[1], "", 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        mReady = mPid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~SleepingChild() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    // Its pid once it runs, else 0.
    pid_t pid() const { return mReady ? mPid : 0; }

private:
    pid_t mPid = -1;
    bool mReady = false;
};

// A seat that holds the machine unchanged is dropped at the bound whatever
// its thread does: one hung in a loop (it runs all the while) and one hung
// in a wait are each dropped from pacing with the line and counted, the
// line before it saying what the host found of the thread, and the machine
// goes on. Each row's seat is in a session of its own, as a process of its
// own would be: a thread hung in a loop runs its allowance past the bound
// (seconds under a sanitizer) on its session's hold-on budget, and the
// sleeping seat must be told apart by what its thread does, not by a
// budget another seat spent. Neither row is dropped for a spent budget.
// The looping thread runs ahead of the machine's load (runAheadOfTheLoad):
// in the host's class a busy machine could leave it too little of a
// processor to run its allowance before the cap. The sleeping seat is a
// child process's, asleep with nothing else of its process to run: in
// this process the page's publisher wakes every 100 us, and on a loaded
// machine its waits for a processor would rightly count the seat as held
// up by the load. The looping thread leaves its seat once the host dropped
// it (or, should the host never, after twenty seconds: then the count
// fails, not the run's time). (Before, a thread that ran held on up to ten
// seconds.)
TEST_F(TimePageSeats, ASeatHeldUnchangedIsDroppedAtTheBoundWhetherItsThreadRunsOrWaits) {
    const std::string noRunAhead = whyNoThreadRunsAheadOfTheLoad();
    // The page follows the machine: the second row's seat holds it at the
    // time the first row's drop let it reach, a value of its own.
    page.startPublishing();
    struct Row {
        const char* name;
        bool spins; // hung in a loop, else hung in a wait
        uint64_t sleepsTo;
        const char* why; // what the line before the drop says
    };
    const Row rows[] = {{"hung in a loop", true, 1005000000ull, "its thread ran "},
                        {"hung in a wait", false, 1010000000ull,
                         "its thread sleeps (state S) and its process waits for no processor\n"}};
    for (const Row& row : rows) {
        if (row.spins && !noRunAhead.empty()) continue;
        SCOPED_TRACE(row.name);
        const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
        const uint64_t ranBefore = hx::iokit::HostTimePage::ranWithoutMoving();
        const uint64_t spentBefore = hx::iokit::HostTimePage::budgetSpent();
        auto dropped = [&] { return hx::iokit::HostTimePage::pacingReleases() != releasedBefore; };
        uint64_t session = 0;
        int pid = 0;
        if (row.spins) {
            pid = int(::getpid());
            hx::iokit::HostTimeSource user;
            ASSERT_TRUE(user.attach(page.sessionDescriptor(pid, session)));
            std::atomic<bool> seated{false};
            std::atomic<int> raised{0}; // 0, else why it could not run ahead of the load
            std::thread hung([&] {
                raised = runAheadOfTheLoad();
                const int seat = user.enterSeat(); // it runs: the machine waits for it
                seated = true;
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                volatile uint64_t spins = 0;
                while (!dropped() && std::chrono::steady_clock::now() < end)
                    spins = spins + 1;
                user.leaveSeat(seat);
            });
            while (!seated.load())
                std::this_thread::yield();
            std::thread sleeper = participant([&] { hx::clock::sleepUntil(row.sleepsTo); });
            joinIdle(sleeper); // once the hung seat is dropped
            hung.join();
            EXPECT_EQ(raised.load(), 0) << "the looping thread could not run ahead of the load";
        } else {
            SleepingChild child;
            pid = int(child.pid());
            ASSERT_GT(pid, 0) << "the sleeping child did not start";
            const int fd = page.sessionDescriptor(pid, session);
            ASSERT_GE(fd, 0);
            void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ::close(fd);
            ASSERT_NE(map, MAP_FAILED);
            auto* seats = static_cast<hx::iokit::TimePageLayout*>(map);
            // The child's thread holds the seat where the machine is.
            __atomic_store_n(&seats->seatThreads[0], uint64_t(pid), __ATOMIC_RELEASE);
            __atomic_store_n(&seats->seats[0], hx::clock::nowNanos(), __ATOMIC_RELEASE);
            std::thread sleeper = participant([&] { hx::clock::sleepUntil(row.sleepsTo); });
            joinIdle(sleeper); // once the hung seat is dropped
            __atomic_store_n(&seats->seats[0], uint64_t(0), __ATOMIC_RELEASE);
            ::munmap(map, 4096);
        }
        EXPECT_TRUE(dropped());
        EXPECT_EQ(hx::clock::nowNanos(), row.sleepsTo);
        EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), releasedBefore + 1);
        EXPECT_EQ(hx::iokit::HostTimePage::ranWithoutMoving() - ranBefore, row.spins ? 1u : 0u);
        EXPECT_EQ(hx::iokit::HostTimePage::budgetSpent(), spentBefore) << log.text();
        page.endSession(session);
        // One drop of this row's process, the line before it saying why.
        const std::string text = log.text();
        const std::string line =
            "kernel host: process " + std::to_string(pid) + " held the machine's time ";
        size_t lines = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << text;
        EXPECT_NE(text.find("kernel host: process " + std::to_string(pid) +
                            " seat at the bound: " + row.why),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(log.text().find(" ms: dropped from pacing\n"), std::string::npos) << log.text();
    page.stopPublishing();
    if (!noRunAhead.empty()) GTEST_SKIP() << noRunAhead;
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
//  - its process set it to the batch class, the host runs normally there,
//    both at nice 19 (so that the busy threads starve either): dropped at
//    the bound;
//  - idle class like the host, but on one processor where the host may use
//    all: starved on purpose, dropped at the bound;
//  - hung in a loop wherever the host may run, in a class above the host's
//    (runAheadOfTheLoad: the machine's load cannot keep a processor from
//    it): it does not move its seat, dropped once it ran the host's
//    allowance (at the bound, or a few seconds past it under a sanitizer;
//    never for its place or class);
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
    const cpu_set_t last = lastProcessor();
    ASSERT_EQ(CPU_COUNT(&last), 1);
    struct Row {
        const char* name;
        int hostPolicy; // the host's own class where the session begins
        bool hostOnOne; // the host's own processors: the seat's one, else all
        int seatPolicy; // the seat thread's class
        int nice;       // the host's and the seat thread's nice value
        int busy;       // busy threads beside it on its processor (the last one; with
                        // none, it runs wherever the host may)
        bool holdsOn;   // past the bound, to the cap
        bool ahead;     // the seat's thread runs ahead of the machine's load
    };
    const Row rows[] = {
        {"its process set it to the idle class", SCHED_OTHER, true, SCHED_IDLE, 0, 2, false, false},
        {"its process set it to the batch class", SCHED_OTHER, true, SCHED_BATCH, 19, 2, false,
         false},
        {"on fewer processors than the host", SCHED_IDLE, false, SCHED_IDLE, 0, 2, false, false},
        {"hung in a loop, where the host runs, above its class", SCHED_OTHER, false, SCHED_OTHER, 0,
         0, false, true},
        {"the load on the host's processor starves it", SCHED_IDLE, true, SCHED_IDLE, 0, 2, true,
         false},
    };
    const std::string noRunAhead = whyNoThreadRunsAheadOfTheLoad();
    for (const Row& row : rows) {
        if (row.ahead && !noRunAhead.empty()) continue;
        SCOPED_TRACE(row.name);
        // Fewer processors than the host's need the host to have two.
        if (!row.hostOnOne && CPU_COUNT(&allowed) < 2) continue;
        const cpu_set_t one = row.busy ? last : allowed;
        // The session begins on a thread scheduled as the host is.
        uint64_t session = 0;
        int fd = -1, hostSet = -1;
        std::thread([&] {
            hostSet = scheduleThread(row.hostOnOne ? &one : nullptr, row.hostPolicy, row.nice);
            if (!hostSet) fd = page.sessionDescriptor(pid, session);
        }).join();
        ASSERT_EQ(hostSet, 0) << "the host's thread could not be scheduled as the row says";
        hx::iokit::HostTimeSource user;
        ASSERT_TRUE(user.attach(fd));

        const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
        const uint64_t holdsOnBefore = hx::iokit::HostTimePage::starvedHoldsOn();
        const uint64_t ranBefore = hx::iokit::HostTimePage::ranWithoutMoving();
        auto dropped = [&] { return hx::iokit::HostTimePage::pacingReleases() != releasedBefore; };
        BusyThreads busy(one, row.busy);
        std::atomic<int> seated{-1}; // 0: seated; else the error that kept it out
        std::thread held([&] {
            if (int error = scheduleThread(&one, row.seatPolicy, row.nice)) {
                seated = error;
                return;
            }
            if (int error = row.ahead ? runAheadOfTheLoad() : 0) {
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
        busy.stop();
        held.join();
        ASSERT_EQ(busy.errors(), 0) << "a busy thread could not keep to one processor";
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
    if (!noRunAhead.empty()) GTEST_SKIP() << noRunAhead;
}

// A seat whose thread works in one hold for longer than any cycle (a
// device's set-up) holds the machine through that work however far the
// load spreads it: pinned beside two busy threads on the host's one
// processor it gets at most a third of it; it works on past the bound (and
// 300 ms more) and past a cycle's worth of its own processor time, holds
// on, is never dropped, and the machine stands until the work is done. The
// work ends by the wall clock once it ran that much, so a machine busier
// still spreads it no further than the bound, not to the cap. (Before, a
// thread that ran 50 ms since the hold's look was taken for one hung in a
// loop and dropped: on a loaded machine the set-up's hold lost its
// pacing.)
TEST_F(TimePageSeats, ASeatWhoseThreadWorksThroughTheLoadPastTheBoundHoldsOnUntilItsWorkIsDone) {
    const cpu_set_t last = lastProcessor();
    ASSERT_EQ(CPU_COUNT(&last), 1);
    uint64_t session = 0;
    int fd = -1, hostSet = -1;
    std::thread([&] {
        hostSet = scheduleThread(&last, SCHED_OTHER, 0);
        if (!hostSet) fd = page.sessionDescriptor(int(::getpid()), session);
    }).join();
    ASSERT_EQ(hostSet, 0) << "the host's thread could not be pinned";
    hx::iokit::HostTimeSource user;
    ASSERT_TRUE(user.attach(fd));
    const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
    const uint64_t holdsOnBefore = hx::iokit::HostTimePage::starvedHoldsOn();
    // A plain build's cycle's worth of processor time (what a thread hung in
    // a loop ran before), and past the bound on the wall.
    constexpr uint64_t kWorkNanos =
        hx::iokit::HostTimePage::kStarvedProcessRunNanos / hx::iokit::kSanitizerSlowdown;
    constexpr auto kWorkWall =
        std::chrono::nanoseconds(hx::clock::kRemoteHoldBoundNanos + 300000000);
    BusyThreads busy(last, 2);
    const uint64_t start = hx::clock::nowNanos();
    std::atomic<int> seated{-1}; // 0: seated; else the error that kept it out
    uint64_t workWall = 0, workRan = 0, machineAtEnd = 0;
    std::thread worker([&] {
        if (int error = scheduleThread(&last, SCHED_OTHER, 0)) {
            seated = error;
            return;
        }
        const int seat = user.enterSeat(); // it runs: the machine waits for it
        seated = 0;
        const auto began = std::chrono::steady_clock::now();
        timespec cpu{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        const uint64_t cpuStart = uint64_t(cpu.tv_sec) * 1000000000ull + uint64_t(cpu.tv_nsec);
        while (workRan <= kWorkNanos || std::chrono::steady_clock::now() - began < kWorkWall) {
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            workRan = uint64_t(cpu.tv_sec) * 1000000000ull + uint64_t(cpu.tv_nsec) - cpuStart;
        }
        workWall = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - began)
                                .count());
        machineAtEnd = hx::clock::nowNanos();
        user.leaveSeat(seat);
    });
    while (seated.load() < 0)
        std::this_thread::yield();
    const uint64_t sleepsTo = start + 5000000;
    if (seated.load() == 0) {
        std::thread sleeper = participant([&] { hx::clock::sleepUntil(sleepsTo); });
        joinIdle(sleeper); // once the worker left its seat
    }
    worker.join();
    busy.stop();
    ASSERT_EQ(busy.errors(), 0) << "a busy thread could not keep to one processor";
    ASSERT_EQ(seated.load(), 0) << "the worker could not be pinned";
    // The load spread the work past the bound: the hold was asked there.
    ASSERT_GT(workWall, hx::clock::kRemoteHoldBoundNanos);
    EXPECT_GE(hx::iokit::HostTimePage::starvedHoldsOn() - holdsOnBefore, 1u);
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), releasedBefore) << log.text();
    EXPECT_EQ(machineAtEnd, start) << "the machine moved while the seat's thread worked";
    EXPECT_EQ(hx::clock::nowNanos(), sleepsTo);
    page.endSession(session);
}

// The hold-on past the bound is the session's to spend once, not each
// hold's: a seat whose thread the load starves (idle class like the host,
// on the host's one processor beside two busy threads) holds on twice or
// more, moves once (the machine goes on to a sleeper's time, as far as the
// cap: whatever the first hold owed is forgiven), holds again where the
// machine is and, still starved, is dropped once its session's budget is
// spent: one count of a spent budget, one release with its line, and no
// more hold-ons in all than the budget has bounds. (Before, the second
// hold held on to a cap of its own: as many hold-ons again.)
TEST_F(TimePageSeats, AStarvedSeatThatMovesOnceAndHoldsAgainIsDroppedOnceItsSessionsBudgetIsSpent) {
    const int pid = int(::getpid());
    const cpu_set_t one = lastProcessor();
    ASSERT_EQ(CPU_COUNT(&one), 1);
    uint64_t session = 0;
    int fd = -1, hostSet = -1;
    std::thread([&] {
        hostSet = scheduleThread(&one, SCHED_IDLE, 0);
        if (!hostSet) fd = page.sessionDescriptor(pid, session);
    }).join();
    ASSERT_EQ(hostSet, 0) << "the host's thread could not be scheduled as the test needs";
    hx::iokit::HostTimeSource user;
    ASSERT_TRUE(user.attach(fd));
    // The page follows the machine: the second hold is at its new time.
    page.startPublishing();

    const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
    const uint64_t holdsOnBefore = hx::iokit::HostTimePage::starvedHoldsOn();
    const uint64_t ranBefore = hx::iokit::HostTimePage::ranWithoutMoving();
    const uint64_t spentBefore = hx::iokit::HostTimePage::budgetSpent();
    auto releases = [&] { return hx::iokit::HostTimePage::pacingReleases() - releasedBefore; };
    auto holdsOn = [&] { return hx::iokit::HostTimePage::starvedHoldsOn() - holdsOnBefore; };
    BusyThreads busy(one, 2);
    std::atomic<int> seat{-1};
    std::atomic<int> error{0};
    std::thread held([&] {
        if (int e = scheduleThread(&one, SCHED_IDLE, 0)) {
            error = e;
            return;
        }
        const int taken = user.enterSeat(); // ready to run: the machine waits for it
        seat = taken;
        // Until the host drops it (or, should it never, a minute).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (releases() == 0 && std::chrono::steady_clock::now() < end) {
        }
        user.leaveSeat(taken);
    });
    ASSERT_TRUE(waitFor([&] { return seat.load() >= 0 || error.load() != 0; }, 30));
    if (error.load() != 0) {
        held.join();
        FAIL() << "the seat's thread could not be scheduled as the test needs: " << error.load();
    }
    // The first hold: held on at least twice, then the seat moves (the
    // machine goes on to the sleeper's time) and holds again there. The
    // move forgives all the first hold owed (no more than the cap), so
    // what drops the second is the session's budget, not that debt.
    const uint64_t firstTo = hx::clock::nowNanos() + hx::clock::kRemoteHoldCapNanos;
    std::thread first = participant([&] { hx::clock::sleepUntil(firstTo); });
    EXPECT_TRUE(waitFor([&] { return holdsOn() >= 2 || releases() != 0; }, 30));
    const uint64_t firstHoldsOn = holdsOn();
    user.seatIdle(seat.load(), true);
    joinIdle(first);
    EXPECT_EQ(releases(), 0u) << "the first hold moved, it was not dropped";
    user.seatIdle(seat.load(), false);
    const uint64_t secondTo = hx::clock::nowNanos() + 5000000;
    std::thread second = participant([&] { hx::clock::sleepUntil(secondTo); });
    joinIdle(second); // once the second hold is dropped
    busy.stop();
    held.join();
    page.stopPublishing();
    ASSERT_EQ(busy.errors(), 0) << "a busy thread could not keep to one processor";
    EXPECT_EQ(hx::clock::nowNanos(), secondTo);
    EXPECT_GE(firstHoldsOn, 2u);
    EXPECT_EQ(releases(), 1u);
    EXPECT_EQ(hx::iokit::HostTimePage::budgetSpent() - spentBefore, 1u) << "dropped for its budget";
    EXPECT_EQ(hx::iokit::HostTimePage::ranWithoutMoving() - ranBefore, 0u);
    EXPECT_LE(holdsOn(),
              hx::iokit::HostTimePage::kStarvedBudgetNanos / hx::clock::kRemoteHoldBoundNanos)
        << "first hold " << firstHoldsOn << " hold-ons";
    EXPECT_NE(log.text().find("kernel host: process " + std::to_string(pid) +
                              " held the machine's time "),
              std::string::npos)
        << log.text();
    page.endSession(session);
}

// A process that raised its autogroup's nice value gives every thread of
// its less of the processors against the host's: starved by its own doing,
// its seat is dropped at the bound. The seat's process is a child in an
// autogroup of its own (a session of its own) at nice 19, this process's
// autogroup as it is; the child's one thread spins on the host's one
// processor beside two busy threads, at the host's class and nice value
// (19, so that the busy threads starve it whether the kernel weighs
// autogroups or not). (Before, it held on to the cap, or until it had run
// the host's allowance.)
TEST_F(TimePageSeats, AProcessThatRaisedItsAutogroupsNiceValueIsDroppedAtTheBound) {
    char text[128] = {};
    {
        const int fd = ::open("/proc/self/autogroup", O_RDONLY | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "the kernel keeps no autogroups (no /proc/self/autogroup)";
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        // A process in a task group of its own (a container's control
        // group) is in no autogroup: the file reads empty.
        if (n <= 0)
            GTEST_SKIP() << "this process is in no autogroup (/proc/self/autogroup is empty)";
    }
    const char* niceAt = std::strstr(text, " nice ");
    ASSERT_NE(niceAt, nullptr) << text;
    const long hostGroup = std::strtol(niceAt + 6, nullptr, 10);
    if (hostGroup >= 19)
        GTEST_SKIP() << "this process's autogroup is at nice 19 already: none can be higher";
    const cpu_set_t one = lastProcessor();
    ASSERT_EQ(CPU_COUNT(&one), 1);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls only: this process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        char status = 0;
        if (::setsid() < 0) status = 1;
        // The kernel takes a few such writes a second from all processes.
        int written = -1;
        for (int attempt = 0; attempt < 100 && written != 2 && !status; ++attempt) {
            const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                status = 2;
                break;
            }
            written = int(::write(fd, "19", 2));
            const int why = errno;
            ::close(fd);
            if (written != 2 && why != EAGAIN) status = 3;
            if (written != 2) ::usleep(20000);
        }
        if (written != 2 && !status) status = 4;
        if (!status && ::sched_setaffinity(0, sizeof one, &one) != 0) status = 5;
        if (!status && ::setpriority(PRIO_PROCESS, 0, 19) != 0) status = 6;
        (void)!::write(ready[1], &status, 1);
        volatile unsigned long spin = 0;
        for (;;)
            spin = spin + 1;
    }
    ::close(ready[1]);
    char status = 9;
    const bool heard = ::read(ready[0], &status, 1) == 1;
    ::close(ready[0]);
    auto reap = [&] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    if (!heard || status != 0) {
        reap();
        FAIL() << "the child could not raise its autogroup's nice value (step " << int(status)
               << ")";
    }

    // The host's session for the child's process, begun on a thread
    // scheduled as the child's.
    uint64_t session = 0;
    int fd = -1, hostSet = -1;
    std::thread([&] {
        hostSet = scheduleThread(&one, SCHED_OTHER, 19);
        if (!hostSet) fd = page.sessionDescriptor(int(child), session);
    }).join();
    if (hostSet != 0 || fd < 0) {
        reap();
        FAIL() << "the host's thread could not be scheduled as the test needs: " << hostSet;
    }
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    auto* seats = static_cast<hx::iokit::TimePageLayout*>(map);

    const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
    const uint64_t holdsOnBefore = hx::iokit::HostTimePage::starvedHoldsOn();
    const uint64_t ranBefore = hx::iokit::HostTimePage::ranWithoutMoving();
    uint64_t releases = 0;
    {
        BusyThreads busy(one, 2);
        // The child's thread holds the seat: the machine waits for it.
        __atomic_store_n(&seats->seatThreads[0], uint64_t(child), __ATOMIC_RELEASE);
        __atomic_store_n(&seats->seats[0], hx::clock::nowNanos(), __ATOMIC_RELEASE);
        const uint64_t sleepsTo = hx::clock::nowNanos() + 5000000;
        std::thread sleeper = participant([&] { hx::clock::sleepUntil(sleepsTo); });
        joinIdle(sleeper); // once the seat is dropped
        releases = hx::iokit::HostTimePage::pacingReleases() - releasedBefore;
        __atomic_store_n(&seats->seats[0], uint64_t(0), __ATOMIC_RELEASE);
        EXPECT_EQ(hx::clock::nowNanos(), sleepsTo);
        EXPECT_EQ(busy.errors(), 0) << "a busy thread could not keep to one processor";
    }
    reap();
    ::munmap(map, 4096);
    page.endSession(session);
    EXPECT_EQ(releases, 1u);
    EXPECT_EQ(hx::iokit::HostTimePage::starvedHoldsOn() - holdsOnBefore, 0u)
        << "dropped at the bound";
    EXPECT_EQ(hx::iokit::HostTimePage::ranWithoutMoving() - ranBefore, 0u)
        << "dropped for its autogroup, not for running";
    EXPECT_NE(log.text().find("kernel host: process " + std::to_string(child) +
                              " held the machine's time "),
              std::string::npos)
        << log.text();
}

namespace {

// The sibling of a seat's thread in a child process: a thread of the
// child's own (made with clone: the child of a process with threads makes
// system calls only) in the idle class on one processor, that spins until
// it is let go (beside busy threads there it is runnable all along, kept
// off the processor) or sleeps until then; either way it then wakes the
// seat's thread, which sleeps on it.
struct ChildSibling {
    int release = -1; // a byte lets it go (non-blocking when it spins)
    int ready = -1;   // its status once scheduled: 0 as the row says
    cpu_set_t one;
    int woke = 0; // the word the seat's thread sleeps on
};

int siblingMain(void* arg) {
    auto* s = static_cast<ChildSibling*>(arg);
    char status = 0;
    if (::sched_setaffinity(0, sizeof s->one, &s->one) != 0) status = 1;
    sched_param none{};
    if (!status && ::sched_setscheduler(0, SCHED_IDLE, &none) != 0) status = 2;
    (void)!::write(s->ready, &status, 1);
    char byte = 0;
    while (::read(s->release, &byte, 1) != 1) {
    }
    __atomic_store_n(&s->woke, 1, __ATOMIC_RELEASE);
    ::syscall(SYS_futex, &s->woke, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    ::syscall(SYS_exit, 0);
    return 0;
}

} // namespace

// A seat whose thread sleeps on another thread of its own process (a futex
// the sibling is to wake) is held up by the machine's load when that
// sibling is kept off the processor: it holds on past the bound. The seat's
// process is a child; its sibling thread is in the idle class like the
// host, on the host's one processor beside two busy threads, and spins
// until it is let go (once the seat held on, or was dropped). Where the
// sibling sleeps instead, nothing of the process waits for a processor:
// hung in a wait, the seat is dropped at the bound. (Before, a seat whose
// thread was not runnable at the bound was dropped whatever held it.)
TEST_F(TimePageSeats, ASeatAsleepOnASiblingTheLoadKeepsOffTheProcessorHoldsOn) {
#if HX_TSAN
    // The thread sanitizer's runtime intercepts clone and cannot carry a
    // thread it makes in a forked child: the sibling crashed at address 0
    // in about half the runs. The row runs in the other builds.
    GTEST_SKIP() << "the child's sibling is made with clone, which the thread sanitizer's runtime "
                    "does not carry";
#endif
    const cpu_set_t one = lastProcessor();
    ASSERT_EQ(CPU_COUNT(&one), 1);
    struct Row {
        const char* name;
        bool spins;   // the sibling spins (runnable), else sleeps
        bool holdsOn; // past the bound, else dropped at it
    };
    const Row rows[] = {{"the sibling is kept off the processor", true, true},
                        {"the sibling sleeps too: nothing waits for a processor", false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int ready[2], release[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(release, O_CLOEXEC | (row.spins ? O_NONBLOCK : 0)), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // System calls only: this process has threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ChildSibling sibling;
            sibling.release = release[0];
            sibling.ready = ready[1];
            sibling.one = one;
            constexpr size_t kStack = 256 * 1024;
            void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (stack == MAP_FAILED || ::clone(&siblingMain, static_cast<char*>(stack) + kStack,
                                               CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                                   CLONE_THREAD | CLONE_SYSVSEM,
                                               &sibling) < 0) {
                const char status = 3;
                (void)!::write(ready[1], &status, 1);
                ::_exit(1);
            }
            // The seat's thread: asleep on its sibling until it wakes it.
            while (__atomic_load_n(&sibling.woke, __ATOMIC_ACQUIRE) == 0)
                ::syscall(SYS_futex, &sibling.woke, FUTEX_WAIT, 0, nullptr, nullptr, 0);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char status = 9;
        const bool heard = ::read(ready[0], &status, 1) == 1;
        ::close(ready[0]);
        auto reap = [&] {
            ::close(release[1]);
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        };
        if (!heard || status != 0) {
            reap();
            FAIL() << "the child's sibling thread could not be scheduled as the test needs (step "
                   << int(status) << ")";
        }
        // The host's session for the child's process, begun on a thread
        // scheduled as the sibling.
        uint64_t session = 0;
        int fd = -1, hostSet = -1;
        std::thread([&] {
            hostSet = scheduleThread(&one, SCHED_IDLE, 0);
            if (!hostSet) fd = page.sessionDescriptor(int(child), session);
        }).join();
        if (hostSet != 0 || fd < 0) {
            reap();
            FAIL() << "the host's thread could not be scheduled as the test needs: " << hostSet;
        }
        void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) reap();
        ASSERT_NE(map, MAP_FAILED);
        auto* seats = static_cast<hx::iokit::TimePageLayout*>(map);

        const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
        const uint64_t holdsOnBefore = hx::iokit::HostTimePage::starvedHoldsOn();
        const uint64_t ranBefore = hx::iokit::HostTimePage::ranWithoutMoving();
        auto releases = [&] { return hx::iokit::HostTimePage::pacingReleases() - releasedBefore; };
        auto holdsOn = [&] { return hx::iokit::HostTimePage::starvedHoldsOn() - holdsOnBefore; };
        BusyThreads busy(one, 2);
        // The child's seat thread (its first, whose id is the child's) holds
        // the seat: the machine waits for it.
        __atomic_store_n(&seats->seatThreads[0], uint64_t(child), __ATOMIC_RELEASE);
        __atomic_store_n(&seats->seats[0], hx::clock::nowNanos(), __ATOMIC_RELEASE);
        const uint64_t sleepsTo = hx::clock::nowNanos() + 5000000;
        std::thread sleeper = participant([&] { hx::clock::sleepUntil(sleepsTo); });
        EXPECT_TRUE(waitFor([&] { return holdsOn() >= 1 || releases() != 0; }, 30));
        const uint64_t heldOn = holdsOn(), released = releases();
        // Let go: the seat holds nothing any more (the machine goes on to
        // the sleeper's time), the sibling wakes the seat's thread and the
        // process ends.
        busy.stop();
        EXPECT_EQ(busy.errors(), 0) << "a busy thread could not keep to one processor";
        __atomic_store_n(&seats->seats[0], uint64_t(0), __ATOMIC_RELEASE);
        joinIdle(sleeper);
        (void)!::write(release[1], "g", 1);
        int waited = -1;
        EXPECT_EQ(::waitpid(child, &waited, 0), child);
        EXPECT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << waited;
        ::close(release[1]);
        EXPECT_EQ(hx::clock::nowNanos(), sleepsTo);
        ::munmap(map, 4096);
        page.endSession(session);
        EXPECT_EQ(hx::iokit::HostTimePage::ranWithoutMoving() - ranBefore, 0u);
        if (row.holdsOn) {
            EXPECT_GE(heldOn, 1u) << "held on past the bound";
            EXPECT_EQ(released, 0u) << "not dropped at the bound";
            EXPECT_EQ(releases(), 0u);
        } else {
            EXPECT_EQ(heldOn, 0u) << "dropped at the bound";
            EXPECT_EQ(released, 1u);
            EXPECT_NE(log.text().find("kernel host: process " + std::to_string(child) +
                                      " held the machine's time "),
                      std::string::npos)
                << log.text();
        }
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
// the bound drops it anew; dropped twice, it stays dropped.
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

    // Dropped twice, it stays dropped whatever it shows: a deadline ahead
    // no longer stops the machine (it would hold it a bound again, and a
    // third count).
    __atomic_store_n(&seats->seats[0], 1215000000ull, __ATOMIC_RELEASE);
    std::thread after = participant([] { hx::clock::sleepUntil(1220000000ull); });
    joinIdle(after);
    EXPECT_EQ(hx::clock::nowNanos(), 1220000000ull);
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases() - releasedBefore, 2u) << log.text();
}

} // namespace

namespace {

// Writes a seat the way a process does, on a thread of its own: each cycle
// a time `moves` ahead of the last (the first one ahead of the machine's
// time now, written before the writer starts: the machine goes on to it,
// and the seat then holds it there), held for `holds` of wall time, until
// the host drops the seat or `cycles` ran (0: no end but the drop; should
// the host never drop it, twenty seconds; a row of cycles gets two minutes,
// however loaded the host). It then holds nothing.
struct SeatWriter {
    SeatWriter(uint64_t* word, uint64_t moves, std::chrono::microseconds holds, int cycles)
        : releasedBefore(hx::iokit::HostTimePage::pacingReleases()), start(hx::clock::nowNanos()) {
        __atomic_store_n(word, start + moves, __ATOMIC_RELEASE);
        thread = std::thread([this, word, moves, holds, cycles] {
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::seconds(cycles ? 120 : 20);
            uint64_t at = start + moves;
            for (int k = 0;;) {
                while (hx::clock::nowNanos() < at && !dropped() &&
                       std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (hx::clock::nowNanos() >= at) ++held;
                std::this_thread::sleep_for(holds);
                if ((cycles != 0 && ++k >= cycles) || dropped() ||
                    std::chrono::steady_clock::now() >= end)
                    break;
                at += moves;
                __atomic_store_n(word, at, __ATOMIC_RELEASE);
            }
            __atomic_store_n(word, uint64_t(0), __ATOMIC_RELEASE);
        });
    }
    ~SeatWriter() {
        if (thread.joinable()) thread.join();
    }
    bool dropped() const { return hx::iokit::HostTimePage::pacingReleases() != releasedBefore; }
    const uint64_t releasedBefore;
    const uint64_t start;     // the machine's time when it began
    std::atomic<int> held{0}; // holds begun: the machine reached the seat's time
    std::thread thread;
};

size_t countOf(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

} // namespace

// A process that lets the machine move a microsecond between holds of
// 200 ms each (a time just ahead of the machine's, then the machine's own,
// again and again): no hold comes near the bound, but the machine hardly
// moves between them, so each hold owes the ones before. The seat is
// dropped once they add up past the bound, after a few holds, with one
// line and one count, and the machine goes on to the sleeper's time.
// (Before, each time ahead started the bound again: the seat was never
// dropped and the machine crawled a microsecond at a time.)
TEST_F(TimePageSeats, ASeatThatLetsTheMachineMoveALittleBetweenHoldsIsDroppedOnceTheyAddUp) {
    RawSession raw(page, 4345);
    ASSERT_GE(raw.fd, 0);
    ASSERT_NE(raw.map, MAP_FAILED);
    SeatWriter writer(&raw.seats()->seats[0], 1000, std::chrono::milliseconds(200), 0);
    while (writer.held.load() < 1)
        std::this_thread::yield();
    const uint64_t sleepsTo = hx::clock::nowNanos() + 5000000;
    std::thread sleeper = participant([&] { hx::clock::sleepUntil(sleepsTo); });
    joinIdle(sleeper); // once the seat is dropped
    writer.thread.join();
    EXPECT_EQ(hx::clock::nowNanos(), sleepsTo);
    EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), writer.releasedBefore + 1);
    // Dropped over several holds, none of them a bound long.
    EXPECT_GE(writer.held.load(), 2);
    const std::string line = "kernel host: process 4345 held the machine's time ";
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, line), 1u) << text;
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GE(std::stoull(text.substr(at + line.size())),
              hx::clock::kRemoteHoldBoundNanos / 1000000)
        << "the holds it owed, in all: " << text;
}

// A participant that moves the machine on at least as far as it held it
// owes nothing when it holds again: however many of its holds, each under
// the bound, add up to more than one, it is never dropped. Long holds
// (250 ms, the machine moving 500 ms between them) and brief ones (2 ms
// every 20 ms of the machine's time), each row holding the machine more
// than a bound in all; then the machine goes on to the sleeper's time.
TEST_F(TimePageSeats, AParticipantThatMovesTheMachineAsFarAsItHoldsItIsNeverDropped) {
    RawSession raw(page, 4346);
    ASSERT_GE(raw.fd, 0);
    ASSERT_NE(raw.map, MAP_FAILED);
    struct Row {
        const char* name;
        uint64_t moves;
        std::chrono::microseconds holds;
        int cycles;
    };
    const Row rows[] = {
        {"long holds", 500000000, std::chrono::milliseconds(250), 5},
        {"brief holds", 20000000, std::chrono::milliseconds(2), 600},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_GT(uint64_t(row.cycles) * uint64_t(row.holds.count()) * 1000,
                  hx::clock::kRemoteHoldBoundNanos);
        SeatWriter writer(&raw.seats()->seats[0], row.moves, row.holds, row.cycles);
        const uint64_t sleepsTo = writer.start + row.moves * uint64_t(row.cycles + 1);
        std::thread sleeper = participant([&] { hx::clock::sleepUntil(sleepsTo); });
        joinIdle(sleeper);
        writer.thread.join();
        EXPECT_EQ(writer.held.load(), row.cycles);
        EXPECT_EQ(hx::clock::nowNanos(), sleepsTo);
        EXPECT_EQ(hx::iokit::HostTimePage::pacingReleases(), writer.releasedBefore) << log.text();
    }
    EXPECT_EQ(log.text().find("process 4346"), std::string::npos) << log.text();
}

namespace {

// A group of this machine's processor controller (a separate "cpu"
// hierarchy at /sys/fs/cgroup/cpu) with a quota of 1 ms every 100 ms, its
// own for the test's life; threads are moved in one by one. `made` is false
// where none can be made (no such hierarchy, or no permission).
class QuotaGroup {
public:
    QuotaGroup() {
        static std::atomic<int> next{0};
        mPath = "/sys/fs/cgroup/cpu/hx-seat-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(next++);
        if (::access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", F_OK) != 0) return;
        if (::mkdir(mPath.c_str(), 0755) != 0) return;
        made = put("cpu.cfs_period_us", "100000") && put("cpu.cfs_quota_us", "1000");
    }
    ~QuotaGroup() {
        if (!mPath.empty()) ::rmdir(mPath.c_str()); // its threads have ended
    }
    // Moves the calling thread in; false when it cannot.
    bool enter() const { return put("tasks", std::to_string(::gettid())); }
    bool made = false;

private:
    bool put(const char* file, const std::string& text) const {
        const int fd = ::open((mPath + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        return ok;
    }
    std::string mPath;
};

// Sets the calling thread to the deadline class: 1 ms of processor every
// 100 ms. The kernel admits a thread there only with every processor in
// its set (a test run pinned to a few would be refused): it gets them all
// first. 0, else the error.
int deadlineClass() {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long i = 0, n = ::sysconf(_SC_NPROCESSORS_CONF); i < n && i < CPU_SETSIZE; ++i)
        CPU_SET(int(i), &all);
    if (::sched_setaffinity(0, sizeof all, &all) != 0) return errno;
    struct Attr {
        uint32_t size, policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
    } attr{sizeof(Attr), 6 /* deadline */, 0, 0, 0, 1000000, 100000000, 100000000};
    return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0 ? 0 : errno;
}

} // namespace

// A seat's thread that spins under a processor quota is runnable and hardly
// runs, as one the machine's load starves is; whose quota it is tells them
// apart. Its own (its group, which the host is not in, throttled since the
// hold's look), or the deadline class's bandwidth its process gave it: its
// process's doing, dropped at the bound and counted as such. A quota on a
// group the host is in too is the machine's: it holds on past the bound
// (the row's thread then leaves its seat). The host's session begins on a
// thread in the row's place; neither is pinned.
TEST_F(TimePageSeats, ASeatWhoseThreadItsOwnQuotaHoldsBackIsDroppedAtTheBound) {
    {
        QuotaGroup probe;
        if (!probe.made)
            GTEST_SKIP() << "no processor quota group can be made here (/sys/fs/cgroup/cpu)";
    }
    const int pid = int(::getpid());
    struct Row {
        const char* name;
        bool group;    // the seat's thread in a group with a quota
        bool hostToo;  // the host's thread in that group as well
        bool deadline; // the seat's thread in the deadline class
        bool holdsOn;  // past the bound (else dropped at it)
    };
    const Row rows[] = {
        {"its own group's quota", true, false, false, false},
        {"the deadline class's bandwidth", false, false, true, false},
        {"a quota on the host's group too", true, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QuotaGroup group;
        ASSERT_TRUE(group.made);
        uint64_t session = 0;
        int fd = -1;
        bool hostIn = true;
        std::thread([&] {
            if (row.hostToo) hostIn = group.enter();
            fd = page.sessionDescriptor(pid, session);
        }).join();
        ASSERT_TRUE(hostIn);
        hx::iokit::HostTimeSource user;
        ASSERT_TRUE(user.attach(fd));

        const uint64_t releasedBefore = hx::iokit::HostTimePage::pacingReleases();
        const uint64_t holdsOnBefore = hx::iokit::HostTimePage::starvedHoldsOn();
        const uint64_t quotaBefore = hx::iokit::HostTimePage::quotaThrottled();
        auto over = [&] {
            return hx::iokit::HostTimePage::pacingReleases() != releasedBefore ||
                   (row.holdsOn && hx::iokit::HostTimePage::starvedHoldsOn() != holdsOnBefore);
        };
        std::atomic<int> seated{-1}; // 0: seated; else the error that kept it out
        std::thread held([&] {
            if (row.group && !group.enter()) {
                seated = EPERM;
                return;
            }
            if (row.deadline) {
                if (int error = deadlineClass()) {
                    seated = error;
                    return;
                }
            }
            const int seat = user.enterSeat(); // ready to run: the machine waits for it
            seated = 0;
            // Until the host drops it or holds it on (or, should it do
            // neither, thirty seconds).
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!over() && std::chrono::steady_clock::now() < end) {
            }
            user.leaveSeat(seat);
        });
        while (seated.load() < 0)
            std::this_thread::yield();
        const uint64_t sleepsTo = hx::clock::nowNanos() + 5000000;
        if (seated.load() == 0) {
            std::thread sleeper = participant([&] { hx::clock::sleepUntil(sleepsTo); });
            joinIdle(sleeper); // once the seat is dropped, or left
        }
        held.join();
        ASSERT_EQ(seated.load(), 0) << "the seat's thread could not be placed as the row says";
        EXPECT_EQ(hx::clock::nowNanos(), sleepsTo);
        const uint64_t releases = hx::iokit::HostTimePage::pacingReleases() - releasedBefore;
        const uint64_t holdsOn = hx::iokit::HostTimePage::starvedHoldsOn() - holdsOnBefore;
        const uint64_t quota = hx::iokit::HostTimePage::quotaThrottled() - quotaBefore;
        if (row.holdsOn) {
            EXPECT_GE(holdsOn, 1u) << "the machine's quota: held on past the bound";
            EXPECT_EQ(releases, 0u) << log.text();
            EXPECT_EQ(quota, 0u);
        } else {
            EXPECT_EQ(releases, 1u) << log.text();
            EXPECT_EQ(holdsOn, 0u) << "dropped at the bound";
            EXPECT_EQ(quota, 1u) << "dropped for its own quota";
        }
        page.endSession(session);
    }
}

namespace {

// Files as recorded on hosts, by path.
using Files = std::vector<std::pair<std::string, std::string>>;

bool readRecorded(void* ctx, const std::string& path, std::string& text) {
    for (const auto& [name, contents] : *static_cast<const Files*>(ctx))
        if (name == path) {
            text = contents;
            return true;
        }
    return false;
}

// A host with separate hierarchies, the processor controller's mounted
// whole (its cpuset's beside it, which is not it).
const char* const kSeparateMounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "40 31 0:35 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A container's view of separate hierarchies: its own group mounted.
const char* const kContainerMounts =
    "12 10 0:29 /docker/abc /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
// The unified hierarchy alone.
const char* const kUnifiedMounts = "25 20 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";

} // namespace

// The quota decision on recorded files: the host's mounts and its thread's
// group, the seat thread's group, and the "nr_throttled" of the groups
// between them at the hold's look and at the ask. Only the seat thread's
// own groups count (from its group up to, not including, the one it shares
// with the host); a file that cannot be read, or a group outside what the
// host can see, tells nothing.
TEST(ProcessorQuota, OnlyTheThreadsOwnGroupsThrottlesCount) {
    using hx::iokit::ProcessorQuota;
    struct Row {
        const char* name;
        const char* mounts;
        const char* hostGroup;   // the host thread's cgroup file
        const char* threadGroup; // the seat thread's cgroup file (null: gone)
        Files look, ask;         // cpu.stat files at the look and at the ask
        int64_t atLook, atAsk;   // ownThrottles
        bool throttled;
    };
    const std::string v1Stat = "nr_periods 20\nnr_throttled ";
    const Row rows[] = {
        {"separate: its own group throttled",
         kSeparateMounts,
         "3:cpuset:/\n2:cpu,cpuacct:/\n0::/\n",
         "3:cpuset:/a\n2:cpu,cpuacct:/user/seat\n0::/\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/user/seat/cpu.stat", v1Stat + "3\nthrottled_time 9\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/user/cpu.stat", v1Stat + "0\n"}},
         {{"/sys/fs/cgroup/cpu,cpuacct/user/seat/cpu.stat", v1Stat + "7\nthrottled_time 90\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/user/cpu.stat", v1Stat + "0\n"}},
         3,
         7,
         true},
        {"separate: a parent of its own throttled",
         kSeparateMounts,
         "2:cpu,cpuacct:/host\n",
         "2:cpu,cpuacct:/user/seat\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/user/seat/cpu.stat", v1Stat + "0\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/user/cpu.stat", v1Stat + "5\n"}},
         {{"/sys/fs/cgroup/cpu,cpuacct/user/seat/cpu.stat", v1Stat + "0\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/user/cpu.stat", v1Stat + "6\n"}},
         5,
         6,
         true},
        {"separate: not throttled since the look",
         kSeparateMounts,
         "2:cpu,cpuacct:/\n",
         "2:cpu,cpuacct:/user\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/user/cpu.stat", v1Stat + "4\n"}},
         {{"/sys/fs/cgroup/cpu,cpuacct/user/cpu.stat", v1Stat + "4\n"}},
         4,
         4,
         false},
        {"separate: the host's group (the machine's quota)",
         kSeparateMounts,
         "2:cpu,cpuacct:/box\n",
         "2:cpu,cpuacct:/box\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/box/cpu.stat", v1Stat + "1\n"}},
         {{"/sys/fs/cgroup/cpu,cpuacct/box/cpu.stat", v1Stat + "9\n"}},
         0,
         0,
         false},
        {"separate: the host in a group below the thread's",
         kSeparateMounts,
         "2:cpu,cpuacct:/box/host\n",
         "2:cpu,cpuacct:/box\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/box/cpu.stat", v1Stat + "1\n"}},
         {{"/sys/fs/cgroup/cpu,cpuacct/box/cpu.stat", v1Stat + "9\n"}},
         0,
         0,
         false},
        {"container: its group seen through the mount",
         kContainerMounts,
         "5:cpu:/docker/abc\n",
         "5:cpu:/docker/abc/seat\n",
         {{"/sys/fs/cgroup/cpu/seat/cpu.stat", v1Stat + "2\n"}},
         {{"/sys/fs/cgroup/cpu/seat/cpu.stat", v1Stat + "3\n"}},
         2,
         3,
         true},
        {"container: a group outside what the host sees",
         kContainerMounts,
         "5:cpu:/docker/abc\n",
         "5:cpu:/other/seat\n",
         {},
         {},
         -1,
         -1,
         false},
        {"unified: its own group throttled",
         kUnifiedMounts,
         "0::/system.slice/host\n",
         "0::/user.slice/app\n",
         {{"/sys/fs/cgroup/user.slice/app/cpu.stat",
           "usage_usec 10\nnr_periods 8\nnr_throttled 2\nthrottled_usec 700\n"},
          {"/sys/fs/cgroup/user.slice/cpu.stat", "usage_usec 10\n"}},
         {{"/sys/fs/cgroup/user.slice/app/cpu.stat",
           "usage_usec 20\nnr_periods 9\nnr_throttled 3\nthrottled_usec 800\n"},
          {"/sys/fs/cgroup/user.slice/cpu.stat", "usage_usec 20\n"}},
         2,
         3,
         true},
        {"unified: no processor controller (no quota)",
         kUnifiedMounts,
         "0::/host\n",
         "0::/app\n",
         {{"/sys/fs/cgroup/app/cpu.stat", "usage_usec 10\nuser_usec 5\n"}},
         {{"/sys/fs/cgroup/app/cpu.stat", "usage_usec 90\nuser_usec 50\n"}},
         0,
         0,
         false},
        {"the thread is gone",
         kSeparateMounts,
         "2:cpu,cpuacct:/\n",
         nullptr,
         {},
         {},
         -1,
         -1,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Files host = {{"/proc/self/mountinfo", row.mounts},
                      {"/proc/thread-self/cgroup", row.hostGroup}};
        ProcessorQuota quota;
        ASSERT_TRUE(quota.takeHost("/proc/self/mountinfo", "/proc/thread-self/cgroup",
                                   &readRecorded, &host));
        const std::string thread = "/proc/7/task/8/cgroup";
        Files look = row.look, ask = row.ask;
        if (row.threadGroup) {
            look.emplace_back(thread, row.threadGroup);
            ask.emplace_back(thread, row.threadGroup);
        }
        const int64_t atLook = quota.ownThrottles(thread, &readRecorded, &look);
        const int64_t atAsk = quota.ownThrottles(thread, &readRecorded, &ask);
        EXPECT_EQ(atLook, row.atLook);
        EXPECT_EQ(atAsk, row.atAsk);
        EXPECT_EQ(ProcessorQuota::throttled(atLook, atAsk), row.throttled);
    }
    // A host whose mounts show no processor controller, or whose own group
    // cannot be read, tells nothing.
    Files none = {{"/proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"},
                  {"/proc/thread-self/cgroup", "0::/\n"}};
    ProcessorQuota quota;
    EXPECT_FALSE(
        quota.takeHost("/proc/self/mountinfo", "/proc/thread-self/cgroup", &readRecorded, &none));
    EXPECT_EQ(quota.ownThrottles("/proc/self/mountinfo", &readRecorded, &none), -1);
    Files noGroup = {{"/proc/self/mountinfo", kSeparateMounts}};
    EXPECT_FALSE(quota.takeHost("/proc/self/mountinfo", "/proc/thread-self/cgroup", &readRecorded,
                                &noGroup));
}

namespace {

// A thread's /proc stat line as the kernel writes it (recorded from one),
// with the row's state, nice value and policy.
std::string statLine(int tid, char state, int nice, int policy) {
    return std::to_string(tid) + " (hx io (" + std::to_string(tid) + ")) " + state +
           " 25669 25669 8838 0 -1 4194304 100 0 0 0 0 1 0 0 " + std::to_string(20 + nice) + " " +
           std::to_string(nice) +
           " 1 0 2607851 3133440 384 18446744073709551615 94023948455936 94023948475817 "
           "140726743684000 0 0 0 0 0 0 0 0 0 17 0 0 " +
           std::to_string(policy) +
           " 0 0 0 94023948491824 94023948493440 94024734748672 140726743689671 "
           "140726743689691 140726743689691 140726743691243 0\n";
}

} // namespace

// Whether a seat's thread asleep on its own process is held up by the
// machine's load, on recorded stat and schedstat files of the process's
// threads at the hold's look, at the last take (the look, or the ask before)
// and now, a second of wall time after that take. The host runs in the
// normal class at nice 0 on every processor; the allowance is 50 ms. Only
// threads the process did not set to wait count: their waits for a
// processor since the last take must be a quarter of the wall time (a
// thread runnable at both takes is taken to have waited all of it that it
// did not run: the kernel counts a wait only once it ends), and what they
// ran since the look must stay under the allowance.
TEST(ProcessWaits, OnlyWaitsOfThreadsTheLoadKeepsOffTheProcessorHoldOn) {
    using hx::iokit::ProcessWaits;
    constexpr uint64_t kWall = 1000000000, kAllowance = 50000000;
    struct Thread {
        const char* states; // at the look, the last take, now
        int nice;
        int policy;
        bool everywhere;            // may run on every processor the host may
        uint64_t ran[3], waited[3]; // ns at the look, the last take, now
        bool schedstat;             // its schedstat file could be read
    };
    // The seat's thread, asleep on the sibling all along.
    const Thread seat = {
        "SSS", 0, SCHED_OTHER, true, {900000, 900000, 950000}, {40000, 40000, 41000}, true};
    // A sibling the load keeps off the processor: it ran 3 ms and waited
    // 700 ms since the take.
    auto waiting = [](int nice, int policy, bool everywhere) {
        return Thread{"RRR",
                      nice,
                      policy,
                      everywhere,
                      {5000000, 5000000, 8000000},
                      {200000000, 200000000, 900000000},
                      true};
    };
    struct Row {
        const char* name;
        std::vector<Thread> threads;
        bool heldUp;
    };
    const Row rows[] = {
        {"asleep on a sibling the load keeps off the processor",
         {seat, waiting(0, SCHED_OTHER, true)},
         true},
        {"asleep on a sibling kept off the processor all along (its counts stand)",
         {seat,
          {"RRR",
           0,
           SCHED_OTHER,
           true,
           {5000000, 5000000, 5000000},
           {200000000, 200000000, 200000000},
           true}},
         true},
        {"asleep on a sibling runnable at both takes that got the processor once between",
         {seat,
          {"RRR",
           0,
           SCHED_OTHER,
           true,
           {5000000, 5000000, 6000000},
           {200000000, 200000000, 250000000},
           true}},
         true},
        {"a sibling woken since the last take, not run since (its wait is not the interval's)",
         {seat,
          {"SSR",
           0,
           SCHED_OTHER,
           true,
           {5000000, 5000000, 5000000},
           {200000000, 200000000, 200000000},
           true}},
         false},
        {"a sibling kept off the processor all along, of the idle class its process set",
         {seat,
          {"RRR",
           0,
           SCHED_IDLE,
           true,
           {5000000, 5000000, 5000000},
           {200000000, 200000000, 200000000},
           true}},
         false},
        {"asleep on a sibling of a lower nice value the load keeps off it",
         {seat, waiting(-5, SCHED_OTHER, true)},
         true},
        {"asleep on a real-time sibling the load keeps off the processor",
         {seat, waiting(0, SCHED_FIFO, true)},
         true},
        {"all asleep, none waits for a processor (hung in a wait)",
         {seat,
          {"SSS",
           0,
           SCHED_OTHER,
           true,
           {5000000, 5000000, 5000000},
           {1000000, 1000000, 1000000},
           true}},
         false},
        {"it waited before the last ask, none since (hung once held on)",
         {seat,
          {"SSS",
           0,
           SCHED_OTHER,
           true,
           {5000000, 8000000, 8000000},
           {200000000, 900000000, 900100000},
           true}},
         false},
        {"a sibling waits but runs on without moving the seat (hung in a loop)",
         {seat,
          {"RRR",
           0,
           SCHED_OTHER,
           true,
           {5000000, 5000000, 300000000},
           {200000000, 200000000, 900000000},
           true}},
         false},
        {"the sibling that waits is in the idle class its process set",
         {seat, waiting(0, SCHED_IDLE, true)},
         false},
        {"the sibling that waits is in the batch class its process set",
         {seat, waiting(0, SCHED_BATCH, true)},
         false},
        {"the sibling that waits has a higher nice value",
         {seat, waiting(5, SCHED_OTHER, true)},
         false},
        {"the sibling that waits is held to fewer processors",
         {seat, waiting(0, SCHED_OTHER, false)},
         false},
        {"the sibling that waits is in the deadline class",
         {seat, waiting(0, 6 /* SCHED_DEADLINE */, true)},
         false},
        {"waits of exactly a quarter of the wall time",
         {seat,
          {"SSS",
           0,
           SCHED_OTHER,
           true,
           {5000000, 5000000, 6000000},
           {0, 0, 250000000 - 1000},
           true}},
         true},
        {"waits of just under a quarter of the wall time",
         {seat,
          {"SSS",
           0,
           SCHED_OTHER,
           true,
           {5000000, 5000000, 6000000},
           {0, 0, 250000000 - 1001},
           true}},
         false},
        {"no schedstat (a kernel without the scheduler's statistics)",
         {{"SSS", 0, SCHED_OTHER, true, {0, 0, 0}, {0, 0, 0}, false},
          {"RRR", 0, SCHED_OTHER, true, {0, 0, 0}, {0, 0, 0}, false}},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessWaits at[3];
        for (int take = 0; take < 3; ++take) {
            int tid = 100;
            for (const Thread& t : row.threads) {
                const std::string schedstat = t.schedstat
                                                  ? std::to_string(t.ran[take]) + " " +
                                                        std::to_string(t.waited[take]) + " " +
                                                        std::to_string(t.ran[take] / 100000) + "\n"
                                                  : std::string();
                at[take].add(statLine(tid++, t.states[take], t.nice, t.policy), schedstat, 0, 2,
                             t.everywhere);
            }
        }
        EXPECT_EQ(ProcessWaits::heldUpByLoad(at[0], at[1], at[2], kWall, kAllowance), row.heldUp);
    }
    // A stat file without its fields adds nothing.
    ProcessWaits torn;
    torn.add("100 (hx io", "5000000 900000000 12\n", 0, 2, true);
    EXPECT_FALSE(torn.known);
}
