// One clock for every process of a machine: the kernel host publishes its
// time in a shared page, sequence-locked, and user processes read
// mach_absolute_time and take their wait deadlines from it.
//
// On the virtual clock (paced or not) the page holds the machine's time
// itself, written by the clock's stepper before any thread of the host can
// read it: a reader's time is the machine's, never ahead of it, and a kernel
// time stamp is never later than the reader's own time. The publisher never
// makes the machine step. On the real clock the page holds the host's time
// and the monotonic time it stands for, and a reader extrapolates. A reader
// of an exact page extrapolates only once its publisher is gone: a living
// host that has not written for a while (loaded, or held in the middle of a
// write) is the machine standing, not time running on.
//
// Each session gets a page of its own with seats its process writes: a
// participant thread there (an IO thread) holds a seat, and the machine's
// time does not pass the time in it: a thread that runs holds the machine
// where it is, one that waits holds it at its deadline. The host reads the
// seats and trusts none: a seat that owes about a second of wall time
// holding the machine is dropped from pacing with a log line and counted,
// whatever its thread does: one hung in a loop (it runs), one hung in a
// wait, one gone. What a seat owes outlives its hold, and the machine
// moving forgives it four nanoseconds for one: a seat that lets the
// machine move a little between long holds owes them all, and one that
// moves it a quarter as far as it holds it (a live IO thread) owes nothing when it
// holds again (HXClock.h, addRemoteHold). The one thing that holds it
// longer is the host's own kernel's account of the thread the seat names
// (the process writes it; the host looks it up among that process's own
// threads): runnable, waiting for a processor (or asleep on its own
// process while that process's threads waited for processors the load
// kept from them and ran under kStarvedProcessRunNanos in all:
// ProcessWaits), it had less than
// kStarvedRunNanos of processor time in all beyond the machine's time
// passed since the host looked, once the seat owed 100 ms (what the bound
// lets a thread run on a machine with nothing else to do: a participant
// may work that long in one hold, setting up a device or serving a
// request, and the load only spreads that work over more wall time; a
// thread that ran longer without moving its seat is hung, not held up),
// and its process did not set it to wait: its class
// and priority are no lower than the host's, it may run on every processor
// the host may, and no processor quota of its own held it back
// (ProcessorQuota; nor is it in the deadline class, whose runtime its
// process chose). Such a thread is held up by the machine's load, not by
// its process; it holds on a second at a time while that stays so, up to
// ten seconds owed. A process that starves its own thread (the batch or
// idle class, a lower priority, a higher nice value of its autogroup, a
// processor of its own beside busy threads, a quota of its own) is dropped
// at the bound. The
// hold-on past the bound comes out of one budget of the session's
// (kStarvedBudgetNanos for all its seats and holds together; a hold-on
// counts until the machine moves): a thread starved by its own process in
// a way the host cannot see (its own threads on every processor) can hold
// the machine so for a while, move once and hold again, never for good;
// once the budget is spent its seats are dropped at the bound like any
// other.
#pragma once

#include "platform/base/HXClock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

#include "platform/base/Sanitizers.h"

#if HX_TSAN
#define HX_IOKIT_SANITIZER_SLOWDOWN 10
#elif HX_ASAN
#define HX_IOKIT_SANITIZER_SLOWDOWN 4
#else
#define HX_IOKIT_SANITIZER_SLOWDOWN 1
#endif

namespace hx::iokit {

// How many times slower than its plain build the code runs under the
// sanitizer it was built with (1 without one).
inline constexpr uint64_t kSanitizerSlowdown = HX_IOKIT_SANITIZER_SLOWDOWN;

struct TimePageLayout {
    static constexpr uint32_t kExact = 1; // hostNanos is the machine's time: no extrapolation
    // The machine's time runs free (not paced to the wall clock): it may
    // move faster than the wall, so a reader waits for it in short slices.
    static constexpr uint32_t kFree = 2;
    static constexpr int kSeats = 16;
    uint32_t sequence; // odd while a write is under way
    uint32_t flags;
    uint64_t hostNanos;
    uint64_t monotonicNanos;
    // The publishing process: while it lives, an exact page's time is the
    // machine's however old the publication (0: unknown).
    uint64_t hostPid;
    uint64_t reserved[4];
    // Written by the user process: 0 holds nothing, else a time the
    // machine's time does not pass while it stays.
    uint64_t seats[kSeats];
    // Written by the user process: the thread (its id in the process's
    // task list) that holds each seat, 0 for none.
    uint64_t seatThreads[kSeats];
};

// The processor quotas (control groups' processor bandwidth) a seat's
// thread is under and the host is not: those of the groups from the
// thread's own up to, not including, the lowest one the host's thread is in
// too. Such a quota is its process's doing (or of whoever put it there),
// not the machine's load; one on a group the host shares is the machine's.
// Files are read through a Reader, so that the decision can be tried on
// recorded contents.
class ProcessorQuota {
public:
    // Reads a file whole into text; false when it cannot.
    using Reader = bool (*)(void* ctx, const std::string& path, std::string& text);
    static bool readFile(void* ctx, const std::string& path, std::string& text);
    // Takes the host's side: where the processor controller's groups are
    // (from mountinfo; a separate hierarchy's "cpu" controller, else the
    // unified one) and the group of the host's thread (its cgroup file).
    // False when either cannot be told: no quota is told apart then.
    bool takeHost(const std::string& mountinfo, const std::string& hostCgroup, Reader read,
                  void* ctx);
    // The periods the thread's own groups (see the top) were throttled in,
    // in all ("nr_throttled" of their cpu.stat; a group without it has no
    // quota); -1 when it cannot be told (not taken, a file unreadable, the
    // thread's group outside the mount).
    int64_t ownThrottles(const std::string& threadCgroup, Reader read, void* ctx) const;
    // The decision: a thread's own quota held it back between a count at
    // the hold's look and one at the ask.
    static bool throttled(int64_t atLook, int64_t atAsk) { return atLook >= 0 && atAsk > atLook; }
    // The groups a path's own quotas are in: from `thread` up to, not
    // including, the lowest ancestor `host` shares with it (both absolute
    // paths within the hierarchy; the thread's own first).
    static std::vector<std::string> ownGroups(const std::string& thread, const std::string& host);

private:
    // The controller's group of a cgroup file's contents ("" when none).
    std::string groupOf(const std::string& cgroupText) const;
    bool mTaken = false;
    bool mUnified = false;  // the unified hierarchy ("0::" lines), else a "cpu" one
    std::string mMount;     // where the hierarchy is mounted
    std::string mRoot;      // the group mounted there
    std::string mHostGroup; // the host's thread's group
};

// What a process's threads did on the processors by the kernel's own
// account (their /proc schedstat: nanoseconds run, nanoseconds waited on a
// run queue for a processor): the evidence that a seat's thread that waits
// on its own process (a lock, a condition another of its threads is to
// meet) is held up by the machine's load rather than hung. Only threads its
// process did not set to wait count: scheduled no lower than the host (class
// and nice value) and allowed on every processor the host may use; one its
// process starved is its process's doing. Taken from the threads' files'
// contents, so that the decision can be tried on recorded ones.
struct ProcessWaits {
    uint64_t ran = 0;    // by the counted threads, in all
    uint64_t waited = 0; // for a processor, by the counted threads, in all
    bool known = false;  // a counted thread's schedstat was read
    // The counted threads that were runnable, with their counts (the
    // kernel adds a thread's wait to its count only once it gets the
    // processor: one kept off it since shows none of that wait yet).
    struct Runnable {
        uint64_t tid, ran, waited;
    };
    std::vector<Runnable> runnable;
    // Adds a thread from its stat and schedstat files' contents; everywhere:
    // it may run on every processor the host may. A thread whose files do
    // not parse, or scheduled lower than hostNice / hostClass (a policy's
    // rank: idle 0, batch 1, normal 2, real time 3), adds nothing.
    void add(const std::string& stat, const std::string& schedstat, int hostNice, int hostClass,
             bool everywhere);
    // The decision: between two takes `wallNanos` apart, the counted
    // threads waited for a processor at least a quarter of that wall time
    // (the load kept them off it; a thread runnable at both takes is taken
    // to have waited all of it that it did not run), and since the hold's look
    // (atLook) they ran less than `allowance` (a process whose threads ran
    // without moving its seat is hung, not held up). Not known on either
    // side: false (the thread's own state decides alone).
    static bool heldUpByLoad(const ProcessWaits& atLook, const ProcessWaits& before,
                             const ProcessWaits& now, uint64_t wallNanos, uint64_t allowance);
    static constexpr uint64_t kWaitedShare = 4; // waited at least 1 / kWaitedShare of the wall
};

// The host's end.
class HostTimePage {
public:
    ~HostTimePage();
    bool create(std::string& error);
    // A new read-only descriptor of the page for a receiver (-1 on failure).
    int readOnlyDescriptor() const;
    // A page of a session's own, its seats taking part in the machine's
    // pacing: a descriptor for the process (read-write, -1 on failure) and
    // the session's handle for endSession.
    int sessionDescriptor(int pid, uint64_t& session);
    // The session's seats stop taking part; its page goes.
    void endSession(uint64_t session);
    // A request that carries its seat is served: the calling thread, a
    // participant of the machine here, holds the machine for the seat until
    // the scope ends (the seat's word is not read meanwhile). A session or
    // seat unknown carries nothing.
    class Carry {
    public:
        Carry(HostTimePage& page, uint64_t session, uint32_t seatField);
        ~Carry();
        Carry(const Carry&) = delete;
        Carry& operator=(const Carry&) = delete;

    private:
        hx::clock::HoldId mHold = 0;
    };
    // Publishes the host's clock until stopped (about every 100 µs), and
    // each step of the virtual clock as it is made.
    void startPublishing();
    void stopPublishing();
    // Writes the host's time now.
    void publish();
    // Seats dropped from pacing for holding the machine too long, by every
    // page of this process.
    static uint64_t pacingReleases();
    // Sessions that ended while a seat still held the machine (a process
    // killed mid-cycle): released at once, with the line "kernel host:
    // process PID ended holding N seat(s): released from pacing".
    static uint64_t endedHolding();
    // Asks at the bound that held a seat on (its thread starved by the
    // machine's load), by every page of this process.
    static uint64_t starvedHoldsOn();
    // Asks at the bound that found the seat's thread had run its allowance
    // since the hold's look without moving its seat (hung), by every page.
    static uint64_t ranWithoutMoving();
    // Asks at the bound that would have held a seat on but found its
    // session's hold-on budget spent (dropped at the bound), by every page.
    static uint64_t budgetSpent();
    // Asks at the bound that found the seat's thread held back by a
    // processor quota of its own (ProcessorQuota, or the deadline class's
    // bandwidth its process gave it): dropped at the bound, by every page.
    static uint64_t quotaThrottled();
    // A session's starved hold-on past the bound, in all.
    static constexpr uint64_t kStarvedBudgetNanos = hx::clock::kRemoteHoldCapNanos;
    // The processor time a seat's thread may run since the hold's look and
    // still count as starved: what the rest of the bound gives a thread on
    // a machine with nothing else to do. A hold is not only an IO cycle: a
    // thread that sets up a device holds the machine through work of a few
    // hundred milliseconds, and the load stretches that past the bound
    // without making it any longer in processor time. A sanitizer build
    // runs the same code several times slower (the address sanitizer with
    // its unoptimised build about 4x, the thread sanitizer about 10x), but
    // never more than a third of the cap: a thread hung in a loop is found
    // running well before the cap even when the load leaves it half a
    // processor.
    static constexpr uint64_t kStarvedRunNanos = std::min<uint64_t>(
        (hx::clock::kRemoteHoldBoundNanos - hx::clock::kRemoteHoldLookNanos) * kSanitizerSlowdown,
        hx::clock::kRemoteHoldCapNanos / 3); // 900 ms
    // The processor time a sleeping seat's process may run, all its
    // threads together, since the hold's look and the seat still count as
    // held up by the machine's load: a cycle's worth, not a set-up's. A
    // thread asleep while its process works on is hung in a wait (or waits
    // for work a thread of its own could finish); only one whose process
    // hardly ran, its threads kept waiting for processors, is the load's.
    static constexpr uint64_t kStarvedProcessRunNanos = 50000000 * kSanitizerSlowdown; // 50 ms

private:
    // A session's hold-on past the bound: the time its seats held the
    // machine on so far, counted once however many of them held it at once.
    // Under the clock's lock (asks and steps alike).
    struct HoldOnBudget {
        uint64_t spent = 0;
        uint64_t chargedTo = 0; // wall time the open hold-ons are counted up to
        int open = 0;           // seats holding on now
        void charge(uint64_t wall);
    };
    // What the host knows of a seat's thread: asked by the clock, under its
    // lock, only while the seat's hold exists.
    struct SeatWatch {
        int pid = 0;
        int seat = 0; // its index in the session's page
        const uint64_t* thread = nullptr;
        uint64_t lastRun = 0; // the thread's processor time at the hold's look
        // The host's own scheduling, taken when the session began: the
        // yardstick of a thread its process did not set to wait.
        int hostNice = 0;
        int hostClass = 0;         // policyRank of the host's policy
        int64_t hostAutogroup = 0; // its autogroup's nice value (kNoAutogroup: none)
        cpu_set_t hostCpus;
        HoldOnBudget* budget = nullptr;
        uint64_t lastHoldOn = 0;  // wall time its hold-on was last given (0: none holds on)
        uint64_t lookMachine = 0; // the machine's time at the hold's look
        const ProcessorQuota* quota = nullptr; // the session's
        int64_t throttlesAtLook = -1;          // ProcessorQuota::ownThrottles at the look
        // Its process's threads (ProcessWaits) at the look, and at the last
        // take (the look or the last ask) with the wall time then.
        ProcessWaits waitsAtLook, waitsAtTake;
        uint64_t takeWall = 0;
        // What the last ask at the bound found, when it found the thread
        // not held up by the load (the drop's line says it).
        enum Why { NotAsked, NoThread, SetToWait, Quota, Ran, Asleep, BudgetSpent } why = NotAsked;
        uint64_t ranNanos = 0; // Ran: its processor time since the hold's look
        char stateAtAsk = 0;   // Asleep: its state then
        void endHoldOn(uint64_t wall);
    };
    struct Page {
        uint64_t id = 0;
        int fd = -1;
        TimePageLayout* map = nullptr;
        int pid = 0;
        std::vector<hx::clock::HoldId> holds;
        std::unique_ptr<SeatWatch[]> watches;
        std::unique_ptr<HoldOnBudget> budget;
        std::unique_ptr<ProcessorQuota> quota;
    };
    void write(TimePageLayout* page, uint64_t host, uint64_t mono, bool exact);
    static void onStep(void* self, uint64_t now);
    // A seat dropped: its lines, "kernel host: process PID seat at the
    // bound: WHY" (what the ask at the bound found, or "held on to the
    // cap") and "... held the machine's time N ms: dropped from pacing".
    static void onRelease(void* pid, uint64_t heldNanos);
    // Keeps what an ask at the bound that drops the seat found, for its line
    // (asked under the clock's lock, where nothing is logged).
    static void noteDrop(const SeatWatch& w);
    // Whether the seat's thread waits for a processor the machine's load
    // keeps from it: runnable (or asleep on its own process while its
    // threads waited for processors, ProcessWaits::heldUpByLoad), less
    // than kStarvedRunNanos of processor time since the hold's look beyond
    // the machine's time passed since (a participant may use a processor
    // as long as the machine moves; a thread that ran without moving it is
    // hung), scheduled no lower than the host and under no processor quota
    // of its own (see the top), while its session's budget lasts; a look
    // only notes its processor time, its quotas' counts and its process's
    // waits.
    static bool seatStarved(void* watch, bool look, uint64_t machineNanos);
    // The thread's part of that: its state, processor time and scheduling.
    static bool threadStarved(SeatWatch* w, bool look, uint64_t machineNanos);
    // Its process's threads now (see ProcessWaits), scheduled against the
    // host's as the watch took it.
    static ProcessWaits processWaits(const SeatWatch* w);

    int mFd = -1;
    TimePageLayout* mPage = nullptr;
    std::mutex mWriteLock; // one writer at a time; guards mSessions
    std::vector<Page> mSessions;
    uint64_t mNextSession = 1;
    std::atomic<bool> mRunning{false};
    std::thread mPublisher;
};

// A user process's clock read from the page (the page is mapped read-only
// and stays mapped for the process's life).
class HostTimeSource final : public hx::clock::Source {
public:
    // Takes over fd; false when it is not a page.
    bool attach(int fd);
    // A new host's page (the one before went with its host) takes over:
    // the seats held move to it, and the time read never goes back (it
    // stands until the new host's time passes the latest given). Takes
    // over fd; the old page stays mapped.
    bool follow(int fd);
    uint64_t nowNanos() override;
    // A seat of the page for a participant of this process (-1 when the
    // page was not given writable or every seat is taken).
    int enterSeat() override;
    void leaveSeat(int seat) override;
    void seatIdle(int seat, bool idle) override;
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   uint64_t deadlineNanos) override;
    void sleepUntil(uint64_t deadlineNanos) override;
    // Every seated waiter on cv runs from here on (its seat holds the
    // machine where it is, before its waker can let the machine move on),
    // and all of them wake to look at their condition again.
    void notify(std::condition_variable& cv, bool all) override;

private:
    // Reads of a publication under way before the reader yields, and in all
    // before it stops waiting for one that never ends (a host killed in the
    // middle of a write leaves the sequence odd for good).
    static constexpr int kSpinAttempts = 64, kReadAttempts = 4096;
    // A page the host has not written for this long (it writes every
    // 100 µs) may be a host that is gone: unless its process still lives,
    // its time goes on with the monotonic clock. A host that lives, however
    // loaded or held up, is never run ahead of: its exact time stands until
    // it writes the next one.
    static constexpr uint64_t kStaleNanos = 500000000;
    // The wall time a wait looks at the page again after, while the
    // machine's time runs free.
    static constexpr uint64_t kFreeSliceNanos = 200000;
    // Whether the page's publisher still lives (false when it names none).
    static bool hostLives(const TimePageLayout* page);
    // Maps the page of fd (closing fd); null when it is none.
    static TimePageLayout* map(int fd, bool& writable);

    // Reads the page: the host's time (extrapolated unless exact).
    uint64_t readPage();
    void hold(int seat, uint64_t at);

    std::atomic<const TimePageLayout*> mPage{nullptr};
    std::atomic<TimePageLayout*> mWritable{nullptr}; // the seats, when the page was given writable
    std::mutex mSeatLock;
    uint32_t mSeatsTaken = 0; // a bit a seat
    // The seated threads waiting, and on what (guarded by mSeatLock).
    struct SeatWait {
        std::condition_variable* cv;
        int seat;
    };
    std::vector<SeatWait> mWaits;
    std::atomic<uint64_t> mLatest{0};
    // The host's time less the monotonic time, as last read whole.
    std::atomic<int64_t> mOffset{0};
    std::atomic<bool> mHasOffset{false};
};

} // namespace hx::iokit
