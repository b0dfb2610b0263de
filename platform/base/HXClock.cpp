#include "platform/base/HXClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <limits>
#include <thread>
#include <vector>

namespace hx::clock {

namespace {

constexpr std::uint64_t kFarFuture = std::numeric_limits<std::uint64_t>::max();

// steady_clock is CLOCK_MONOTONIC on this system, so the epochs agree. Clamped
// so the conversion to a signed duration cannot overflow.
std::chrono::steady_clock::time_point toSteady(std::uint64_t ns) {
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max() / 2);
    if (ns > kMax) ns = kMax;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::int64_t(ns)));
}

class MonotonicSource final : public Source {
public:
    std::uint64_t nowNanos() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
    }

    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::uint64_t deadlineNanos) override {
        if (deadlineNanos == kFarFuture) {
            cv.wait(lock);
            return true;
        }
        cv.wait_until(lock, toSteady(deadlineNanos));
        return nowNanos() < deadlineNanos;
    }

    void sleepUntil(std::uint64_t deadlineNanos) override {
        if (deadlineNanos == kFarFuture)
            deadlineNanos = nowNanos() + 1000000000ull * 3600 * 24 * 365;
        timespec ts;
        ts.tv_sec = time_t(deadlineNanos / 1000000000ull);
        ts.tv_nsec = long(deadlineNanos % 1000000000ull);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
    }
};

// Made on first use and never destroyed: static initialisers read the clock,
// and threads still ending at exit (dispatch workers) wait and notify on it.
MonotonicSource& monotonicSource() {
    static auto* m = new MonotonicSource;
    return *m;
}

} // namespace

// Reaches a participant's waiting flag from the virtual clock.
struct ClockAccess {
    static bool& idle(Participant& p) { return p.mIdle; }
    static int seat(const Participant& p) { return p.mSeat; }
};

namespace {

thread_local Participant* tParticipant = nullptr;

// One thread blocked on the virtual clock (in waitUntil), on its stack. It
// sleeps on a word of its own (`woken`, a futex), not on the caller's `cv`:
// the clock wakes exactly the waiters it marks as running, so a notifyOne to
// a condition several threads wait on wakes one of them, not all (the others
// would only find nothing to do and wait again, two thread switches each).
// The word needs no mutex: the waker sets it (under the clock's lock) before
// the futex wake, and the waiter sleeps only while it reads 0, so a wake-up
// can go out at any time, even before the waiter sleeps, and the waker never
// takes the waiter's mutex (taking it to prove the waiter waits, then
// letting it go after the notify, woke the waiter only to block on that
// mutex: two thread switches a hand-off instead of one).
struct WaitRecord {
    std::condition_variable* cv; // the caller's: what notify() matches on
    std::uint64_t deadline;
    Participant* participant;            // null for a thread not taking part
    std::uint64_t seq = 0;               // arrival order, breaks ties between equal deadlines
    bool registered = false;             // still waiting: a candidate for a step
    std::atomic<std::uint32_t> woken{0}; // set once, by the clock's wake-up
};

// Virtual time. One lock guards the running count, the waiters and the
// participants' waiting flags. Time moves on the thread of the last
// participant to wait, or on a dedicated stepper thread for what that one
// leaves (see waitUntil). Under this lock a waiter's mutex is only ever
// tried, never waited for; the stepper waits for one only without this
// lock and holding no other, so it cannot close a cycle with the threads it
// serves.
struct VirtualState {
    std::mutex m;
    std::condition_variable stepCv; // the stepper's
    int running = 0;                // participants (and reservations) not waiting
    std::vector<WaitRecord*> waiting;
    std::uint64_t nextSeq = 0;
    bool stopping = false;
    bool enabled = false; // the virtual clock is the source: waits may register
    // Pacing: virtual time virtualAnchor corresponds to wall time wallAnchor.
    bool paced = false;
    std::uint64_t wallAnchor = 0;
    std::uint64_t virtualAnchor = 0;
    std::thread stepper;
    std::mutex switchLock; // enable/disable
    // Participants of other processes, and who sees each new time first.
    struct Hold {
        HoldId id;
        const std::uint64_t* word;
        void (*onRelease)(void*, std::uint64_t);
        void* ctx;
        bool (*starved)(void*, bool, std::uint64_t) = nullptr;
        void* starvedCtx = nullptr;
        std::uint64_t value = 0; // as last read
        // While it holds: the wall time it has held the clock since, less
        // what it still owes from its earlier holds (0: not holding). The
        // bound is checked against it: its charge since the last hold-on.
        std::uint64_t since = 0;
        std::uint64_t first = 0; // as `since`, its whole charge: the cap is checked against it
        // Between holds: what it owes (wall time held, less what the machine's
        // moves since forgave) as of the machine's time `mark`.
        std::uint64_t owed = 0;    // since the last hold-on
        std::uint64_t owedAll = 0; // in all
        std::uint64_t mark = 0;
        bool released = false;
        std::uint64_t droppedAt = 0; // the machine's time when it was released
        int drops = 0;               // times it was released
        bool looked = false;         // starved was asked in this hold
        int carried = 0;             // requests of its participant a participant here serves
    };
    std::vector<Hold> holds;
    // Holds dropped past the bound whose handlers the stepper still runs.
    std::vector<std::pair<Hold, std::uint64_t>> released;
    HoldId nextHold = 1;
    void (*observer)(void*, std::uint64_t) = nullptr;
    void* observerCtx = nullptr;
};

VirtualState& vstate() {
    static VirtualState* s = new VirtualState; // outlives every static destructor
    return *s;
}

std::atomic<std::uint64_t> gVirtualNow{1};
// VirtualState::paced, for readers that may not take the clock's lock.
std::atomic<bool> gPaced{false};

// Counts p as waiting; true when that leaves no participant running.
bool markIdleLocked(VirtualState& st, Participant* p) {
    if (!p || ClockAccess::idle(*p)) return false;
    ClockAccess::idle(*p) = true;
    return --st.running == 0;
}

void markRunningLocked(VirtualState& st, Participant* p) {
    if (!p || !ClockAccess::idle(*p)) return;
    ClockAccess::idle(*p) = false;
    ++st.running;
}

void unregisterLocked(VirtualState& st, WaitRecord* r) {
    st.waiting.erase(std::find(st.waiting.begin(), st.waiting.end(), r));
    r->registered = false;
}

// A wake-up handed out under the clock's lock, sent once it is let go (and,
// from a wait, once the waker let its own mutex go), so the woken thread
// does not wake only to wait for a lock. The waiter's word was set under the
// clock's lock; the futex wake touches no memory of the record, so it may go
// out after the waiter has left its wait (a stray wake of whatever waits on
// that address next is a spurious one, which every futex waiter re-checks).
struct DirectWake {
    std::atomic<std::uint32_t>* word = nullptr;
    void send() const {
        if (word) syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
};

// Wake-ups handed out under the clock's lock, sent in order once it is let
// go. A few fit in place; more (a notifyAll to many) go to the heap.
class WakeList {
public:
    void add(DirectWake w) {
        if (!w.word) return;
        if (mCount < kInPlace)
            mInPlace[mCount++] = w;
        else
            mMore.push_back(w);
    }
    void send() {
        for (std::size_t i = 0; i < mCount; ++i)
            mInPlace[i].send();
        for (DirectWake& w : mMore)
            w.send();
    }

private:
    static constexpr std::size_t kInPlace = 4;
    DirectWake mInPlace[kInPlace];
    std::size_t mCount = 0;
    std::vector<DirectWake> mMore;
};

// Ends a wait: the waiter counts as running from here on, before anything
// else can happen on the clock, and its word says so; the caller sends the
// wake-up once it let the clock's lock go.
DirectWake kickLocked(VirtualState& st, WaitRecord* r) {
    unregisterLocked(st, r);
    markRunningLocked(st, r->participant);
    r->woken.store(1, std::memory_order_release);
    return DirectWake{&r->woken};
}

// Sleeps until the clock's wake-up set the word.
void sleepUntilWoken(std::atomic<std::uint32_t>& word) {
    while (word.load(std::memory_order_acquire) == 0)
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

// Moves the clock to t (never back), telling the observer first. That runs
// on whichever thread takes the step (the stepper, or a participant that may
// hold its own mutex): the observer must take no lock a participant holds
// while it waits on the clock.
void advanceLocked(VirtualState& st, std::uint64_t t) {
    if (t <= gVirtualNow.load(std::memory_order_relaxed)) return;
    if (st.observer) st.observer(st.observerCtx, t);
    gVirtualNow.store(t, std::memory_order_release);
}

// A hold ends (its word shows a time ahead, or 0, or a participant here
// carries it): what it held is owed, as of the machine's time now.
void endHoldLocked(VirtualState::Hold& h, std::uint64_t wall, std::uint64_t now) {
    if (!h.since) return;
    h.owed = wall - h.since;
    h.owedAll = wall - h.first;
    h.mark = now;
    h.since = 0;
}

// A hold begins: each nanosecond the machine moved since the last one ended
// forgives a nanosecond of wall time owed, and the rest counts on (see
// addRemoteHold). Owing nothing, it begins a new account, with a look of
// its own.
void beginHoldLocked(VirtualState::Hold& h, std::uint64_t wall, std::uint64_t now) {
    const std::uint64_t step = now > h.mark ? now - h.mark : 0;
    const std::uint64_t moved =
        step > kFarFuture / kRemoteHoldForgiveness ? kFarFuture : step * kRemoteHoldForgiveness;
    h.owed = h.owed > moved ? h.owed - moved : 0;
    h.owedAll = h.owedAll > moved ? h.owedAll - moved : 0;
    if (!h.owedAll) h.looked = false;
    h.since = wall - h.owed;
    h.first = wall - h.owedAll;
}

// The participants of other processes: whether one holds the clock now, and
// the earliest time one is due. A word that held the clock past the bound
// (in one hold or in several the machine hardly moved between) is
// released, and its handler queued.
struct RemoteView {
    bool holding = false;
    std::uint64_t earliest = kFarFuture;
};
RemoteView readHoldsLocked(VirtualState& st, std::uint64_t wall,
                           std::vector<std::pair<VirtualState::Hold, std::uint64_t>>& released) {
    RemoteView v;
    const std::uint64_t now = gVirtualNow.load(std::memory_order_relaxed);
    for (VirtualState::Hold& h : st.holds) {
        const std::uint64_t value = __atomic_load_n(h.word, __ATOMIC_ACQUIRE);
        // A dropped word that shows a live participant again (or another
        // thread that took the seat) takes part again, under the same
        // bound: a time the machine reached after the drop (the time a
        // thread woke at, or its deadline), or 0 (it holds nothing). A seat
        // dropped while its process was merely slow must not leave the next
        // thread there out of pacing for the rest of the session. Any other
        // value, changed or not, cannot be a thread that woke since: it
        // stays dropped (a process writing nonsense holds the machine once,
        // not once a bound). One dropped kRemoteHoldDrops times stays
        // dropped whatever it shows: values that look live (a deadline just
        // ahead, again and again) would otherwise take it back each time.
        if (h.released && (h.drops >= kRemoteHoldDrops || (value != 0 && value <= h.droppedAt)))
            continue;
        if (h.released) {
            // Taken up again: a bound of its own, owing nothing.
            h.released = false;
            h.since = h.owed = h.owedAll = h.mark = 0;
        }
        if (h.carried) {
            // A participant here holds the machine for it meanwhile.
            endHoldLocked(h, wall, now);
            continue;
        }
        if (value == 0 || value > now) {
            endHoldLocked(h, wall, now);
            if (value) v.earliest = std::min(v.earliest, value);
            continue;
        }
        if (!h.since) beginHoldLocked(h, wall, now);
        // Held all along since then, the machine has not moved (every step
        // reads the holds): no participant there can have woken at a new
        // time meanwhile. A word rewritten in the meantime keeps its bound:
        // a process that keeps writing new values holds the machine no
        // longer than one that writes none; nor does one that lets the
        // machine move a little between holds (it still owes them).
        h.value = value;
        if (h.starved && !h.looked && wall - h.since > kRemoteHoldLookNanos) {
            h.looked = true;
            h.starved(h.starvedCtx, true, now);
        }
        // Past the cap it goes whatever its thread does: nothing a process
        // can do to its own thread holds the machine longer.
        if (wall - h.first > kRemoteHoldCapNanos || wall - h.since > kRemoteHoldBoundNanos) {
            // Its thread has waited for a processor all along since the
            // last ask (the load, not the process): it holds on, to the cap.
            if (h.starved && wall - h.first <= kRemoteHoldCapNanos &&
                h.starved(h.starvedCtx, false, now)) {
                h.since = wall;
                h.looked = true; // that ask noted the time the next compares with
            } else {
                h.released = true;
                h.droppedAt = now;
                ++h.drops;
                released.emplace_back(h, wall - h.first);
                continue;
            }
        }
        v.holding = true;
    }
    return v;
}

// How often the stepper looks at other processes' participants while one of
// them holds the clock (they cannot notify it).
constexpr std::uint64_t kHoldPollNanos = 50000;

// What the clock does next while no participant runs.
struct Step {
    enum Kind {
        Stand, // nothing is due: wait for a change
        Hold,  // a participant of another process runs, or a dropped hold's
               // handler is queued in `released`
        Pace,  // due later on the wall clock: look again at wall time `time`
        Move,  // move to `time` and wake `due` (null: another process's
               // participant is due then; no one here to wake)
    } kind = Stand;
    std::uint64_t time = 0;
    WaitRecord* due = nullptr;
};

// Chooses the step: the earliest deadline, equal ones in the order they
// started waiting, unless another process's participant holds the clock or
// is due first; paced, not before the wall clock gets there.
Step nextStepLocked(VirtualState& st) {
    WaitRecord* first = nullptr;
    for (WaitRecord* r : st.waiting)
        if (r->deadline != kFarFuture && (!first || r->deadline < first->deadline ||
                                          (r->deadline == first->deadline && r->seq < first->seq)))
            first = r;
    RemoteView remote;
    std::uint64_t wall = 0;
    if (!st.holds.empty()) {
        wall = monotonicSource().nowNanos();
        remote = readHoldsLocked(st, wall, st.released);
        if (remote.holding || !st.released.empty()) return Step{Step::Hold};
    }
    std::uint64_t target = first ? first->deadline : kFarFuture;
    const bool toRemote = remote.earliest < target;
    if (toRemote) target = remote.earliest;
    if (target == kFarFuture) return Step{};
    if (st.paced && target > gVirtualNow.load(std::memory_order_relaxed)) {
        if (!wall) wall = monotonicSource().nowNanos();
        const std::uint64_t due = st.wallAnchor + (target - st.virtualAnchor);
        if (due > wall)
            return Step{Step::Pace, st.holds.empty() ? due : std::min(due, wall + kHoldPollNanos)};
        if (wall - due > kPacedMaxLagNanos) {
            st.wallAnchor = wall;
            st.virtualAnchor = target;
        }
    }
    return Step{Step::Move, target, toRemote ? nullptr : first};
}

void stepperLoop() {
    VirtualState& st = vstate();
    std::unique_lock<std::mutex> g(st.m);
    for (;;) {
        if (!st.released.empty()) {
            std::vector<std::pair<VirtualState::Hold, std::uint64_t>> done;
            done.swap(st.released);
            g.unlock();
            for (auto& [h, held] : done)
                if (h.onRelease) h.onRelease(h.ctx, held);
            g.lock();
            continue;
        }
        if (st.stopping) return;
        if (st.running == 0) {
            // Anything that changes the picture meanwhile (an earlier
            // deadline, a wake-up from outside) notifies stepCv, and the
            // choice is made again; other processes' participants are
            // looked at again every poll.
            const Step s = nextStepLocked(st);
            if (s.kind == Step::Hold) {
                if (st.released.empty())
                    st.stepCv.wait_for(g, std::chrono::nanoseconds(kHoldPollNanos));
                continue;
            }
            if (s.kind == Step::Pace) {
                st.stepCv.wait_until(g, toSteady(s.time));
                continue;
            }
            if (s.kind == Step::Move) {
                // One waiter at a time, so waiters due at the same time run
                // in the order they started waiting.
                advanceLocked(st, s.time);
                if (s.due) {
                    const DirectWake wake = kickLocked(st, s.due);
                    g.unlock();
                    wake.send();
                    g.lock();
                }
                continue;
            }
        }
        if (st.holds.empty())
            st.stepCv.wait(g);
        else
            st.stepCv.wait_for(g, std::chrono::nanoseconds(kHoldPollNanos * 20));
    }
}

class VirtualSource final : public Source {
public:
    bool runsVirtualTime() const override { return true; }
    std::uint64_t nowNanos() override { return gVirtualNow.load(std::memory_order_acquire); }

    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::uint64_t deadlineNanos) override {
        VirtualState& st = vstate();
        WaitRecord r{&cv, deadlineNanos, tParticipant};
        bool stepped = false;
        DirectWake wake; // sent once the clock's lock and the caller's mutex
                         // are let go, so the woken thread does not wake
                         // only to wait for either
        {
            std::lock_guard<std::mutex> g(st.m);
            if (deadlineNanos <= gVirtualNow.load(std::memory_order_relaxed)) return false;
            // Switched back to real time meanwhile: the caller waits again
            // on the real clock (see disableVirtual).
            if (!st.enabled) return false;
            r.seq = st.nextSeq++;
            r.registered = true;
            st.waiting.push_back(&r);
            if (markIdleLocked(st, r.participant)) {
                // The last running participant goes idle: it takes the
                // stepper's next step itself, under
                // the same lock and by the same choice (nextStepLocked), so
                // the order of deadlines, other processes' holds, pacing and
                // the observer stay as they are. It saves the thread
                // switches through the stepper: when its own deadline is
                // due first it returns at once (a self step), else it wakes
                // the waiter due (kickLocked). Anything else (a hold, a pacing
                // wait, a queued handler, only another process due) is left
                // to the stepper.
                const Step s = nextStepLocked(st);
                if (s.kind == Step::Move && s.due) {
                    advanceLocked(st, s.time);
                    if (s.due == &r) {
                        unregisterLocked(st, &r);
                        markRunningLocked(st, r.participant);
                        stepped = true;
                    } else {
                        wake = kickLocked(st, s.due);
                        // One not taking part holds nothing: on to the next.
                        if (st.running == 0) st.stepCv.notify_one();
                    }
                } else {
                    st.stepCv.notify_one();
                }
            } else if (st.running == 0) {
                st.stepCv.notify_one(); // a new deadline to step to
            }
        }
        // A wait lets its mutex go; so does a self step, for a thread that
        // is not a participant and waits to take it. The waiter woken here
        // may want that mutex: it goes out once the mutex is free.
        lock.unlock();
        wake.send();
        if (!stepped) sleepUntilWoken(r.woken);
        lock.lock();
        return gVirtualNow.load(std::memory_order_acquire) < deadlineNanos;
    }

    void sleepUntil(std::uint64_t deadlineNanos) override {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> l(m);
        while (waitUntil(cv, l, deadlineNanos)) {
        }
    }

    void notify(std::condition_variable& cv, bool all) override {
        VirtualState& st = vstate();
        // The wake-ups go out once the clock's lock is let go (as in
        // waitUntil), so a woken thread does not wake only to wait for it.
        WakeList wakes;
        {
            std::lock_guard<std::mutex> g(st.m);
            // Each waiter woken runs (is counted running) and re-checks its
            // condition; the others still wait, on words of their own.
            // notifyOne wakes the waiter of cv that started waiting first
            // (the same one every run), notifyAll every one. kickLocked
            // takes the record out of `waiting` (kept in arrival order), so
            // the index stays on a kicked one's successor.
            for (std::size_t i = 0; i < st.waiting.size();) {
                if (st.waiting[i]->cv == &cv) {
                    wakes.add(kickLocked(st, st.waiting[i]));
                    if (!all) break;
                } else {
                    ++i;
                }
            }
        }
        wakes.send();
        // Threads that wait on cv itself, not through this clock.
        cv.notify_all();
    }
};

// Made on first use and never destroyed, like the monotonic source and the
// clock's state: a machine kept to the end of a program (a fuzz run's) has
// threads that still wait and wake on it while the static destructors run at
// exit, after this file's own would have ended a plain global's life.
VirtualSource& virtualSource() {
    static auto* v = new VirtualSource;
    return *v;
}

std::atomic<Source*> gSource{nullptr};

// numer in the high half, denom in the low half, so a reader always sees a
// matching pair.
std::atomic<std::uint64_t> gTimebase{(1ull << 32) | 1ull};

} // namespace

Source& realSource() {
    return monotonicSource();
}

Source& source() {
    Source* s = gSource.load(std::memory_order_acquire);
    return s ? *s : monotonicSource();
}

void setSource(Source* s) {
    gSource.store(s, std::memory_order_release);
}

std::uint64_t nowNanos() {
    return source().nowNanos();
}

std::uint64_t deadlineAfter(std::uint64_t ns) {
    std::uint64_t now = nowNanos();
    return ns >= kFarFuture - now ? kFarFuture : now + ns;
}

void sleepFor(std::uint64_t ns) {
    source().sleepUntil(deadlineAfter(ns));
}

void sleepUntil(std::uint64_t deadlineNanos) {
    source().sleepUntil(deadlineNanos);
}

// ---- Virtual time

Reservation::Reservation() : mHeld(isVirtual()) {
    if (!mHeld) return;
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    ++st.running;
}

Reservation::~Reservation() {
    if (!mHeld) return;
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    if (--st.running == 0) st.stepCv.notify_one();
}

Participant::Participant() {
    enter(false);
}

Participant::Participant(Reservation&& reserved) {
    if (!tParticipant && reserved.mHeld) {
        reserved.mHeld = false;
        enter(true);
    } else {
        enter(false); // nested: the reservation goes back when it is dropped
    }
}

void Participant::enter(bool reserved) {
    if (!tParticipant && !reserved && !isVirtual()) {
        // A seat in another process's machine, when this process follows
        // one.
        mSeat = source().enterSeat();
        if (mSeat >= 0) {
            mActive = true;
            tParticipant = this;
        }
        return;
    }
    // On the real clock nothing is counted: a thread that outlives a later
    // switch to virtual time must not hold it still forever.
    if (tParticipant || (!reserved && !isVirtual())) return;
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    if (!reserved) ++st.running;
    mIdle = false;
    mActive = true;
    tParticipant = this;
}

Participant::~Participant() {
    if (!mActive) return;
    if (mSeat >= 0) {
        source().leaveSeat(mSeat);
        tParticipant = nullptr;
        return;
    }
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    if (!mIdle && --st.running == 0) st.stepCv.notify_one();
    tParticipant = nullptr;
}

int currentSeat() {
    return tParticipant ? ClockAccess::seat(*tParticipant) : -1;
}

Idle::Idle() {
    mSeat = currentSeat();
    if (mSeat >= 0) {
        source().seatIdle(mSeat, true);
        return;
    }
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    if (markIdleLocked(st, tParticipant)) st.stepCv.notify_one();
}

Idle::~Idle() {
    if (mSeat >= 0) {
        source().seatIdle(mSeat, false);
        return;
    }
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    markRunningLocked(st, tParticipant);
}

void enableVirtual(std::uint64_t startNanos, Pacing pacing) {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> sw(st.switchLock);
    if (startNanos == 0) startNanos = 1;
    gVirtualNow.store(startNanos, std::memory_order_release);
    {
        std::lock_guard<std::mutex> g(st.m);
        st.enabled = true;
        st.paced = pacing == Pacing::WallClock;
        gPaced.store(st.paced, std::memory_order_release);
        st.wallAnchor = monotonicSource().nowNanos();
        st.virtualAnchor = startNanos;
    }
    if (!st.stepper.joinable()) {
        {
            std::lock_guard<std::mutex> g(st.m);
            st.stopping = false;
        }
        st.stepper = std::thread(stepperLoop);
    }
    setSource(&virtualSource());
}

void disableVirtual() {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> sw(st.switchLock);
    if (&source() == &virtualSource()) setSource(nullptr);
    {
        // A thread still waiting on the virtual clock (a long-lived queue's
        // worker that joined the run) sleeps on a word of the clock's own,
        // which a notify on the real clock does not reach: each one leaves
        // its wait now and waits again on the real clock.
        WakeList wakes;
        {
            std::lock_guard<std::mutex> g(st.m);
            st.enabled = false;
            while (!st.waiting.empty())
                wakes.add(kickLocked(st, st.waiting.front()));
        }
        wakes.send();
    }
    if (!st.stepper.joinable()) return;
    {
        std::lock_guard<std::mutex> g(st.m);
        st.stopping = true;
        st.stepCv.notify_one();
    }
    st.stepper.join();
}

void setPacing(Pacing pacing) {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    st.paced = pacing == Pacing::WallClock;
    gPaced.store(st.paced, std::memory_order_release);
    // Paced again from here: the wall clock's now is the machine's now.
    st.wallAnchor = monotonicSource().nowNanos();
    st.virtualAnchor = gVirtualNow.load(std::memory_order_relaxed);
    // A step waiting for the wall clock is chosen again.
    st.stepCv.notify_one();
}

bool isVirtual() {
    return source().runsVirtualTime();
}

bool isPaced() {
    // Read without the clock's lock: a step observer asks under it.
    return isVirtual() && gPaced.load(std::memory_order_acquire);
}

int virtualWaiterCount() {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    return int(st.waiting.size());
}

int runningParticipantCount() {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    return st.running;
}

HoldId addRemoteHold(const std::uint64_t* word, void (*onRelease)(void*, std::uint64_t), void* ctx,
                     bool (*starved)(void*, bool, std::uint64_t), void* starvedCtx) {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    const HoldId id = st.nextHold++;
    st.holds.push_back(VirtualState::Hold{id, word, onRelease, ctx, starved, starvedCtx});
    st.stepCv.notify_one();
    return id;
}

void removeRemoteHold(HoldId id) {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    std::erase_if(st.holds, [id](const VirtualState::Hold& h) { return h.id == id; });
    st.stepCv.notify_one();
}

void carryRemoteHold(HoldId id, bool carried) {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    const std::uint64_t wall = monotonicSource().nowNanos();
    const std::uint64_t now = gVirtualNow.load(std::memory_order_relaxed);
    for (VirtualState::Hold& h : st.holds)
        if (h.id == id) {
            h.carried += carried ? 1 : -1;
            if (h.carried < 0) h.carried = 0;
            // What it held until now stays owed; served, it holds nothing.
            endHoldLocked(h, wall, now);
        }
    st.stepCv.notify_one();
}

void setStepObserver(void (*observer)(void*, std::uint64_t), void* ctx) {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    st.observer = observer;
    st.observerCtx = ctx;
}

PacedAnchor pacedAnchor() {
    VirtualState& st = vstate();
    std::lock_guard<std::mutex> g(st.m);
    return PacedAnchor{st.wallAnchor, st.virtualAnchor};
}

VirtualClock::VirtualClock(std::uint64_t startNanos, bool callerTakesPart, Pacing pacing) {
    enableVirtual(startNanos, pacing);
    if (callerTakesPart) mParticipant = new Participant;
}

VirtualClock::~VirtualClock() {
    delete mParticipant;
    disableVirtual();
}

Timebase timebase() {
    std::uint64_t v = gTimebase.load(std::memory_order_acquire);
    return Timebase{std::uint32_t(v >> 32), std::uint32_t(v)};
}

void setTimebase(std::uint32_t numer, std::uint32_t denom) {
    if (numer == 0 || denom == 0) numer = denom = 1;
    gTimebase.store((std::uint64_t(numer) << 32) | denom, std::memory_order_release);
}

std::uint64_t nanosToTicks(std::uint64_t ns) {
    Timebase tb = timebase();
    return std::uint64_t((unsigned __int128)ns * tb.denom / tb.numer);
}

std::uint64_t ticksToNanos(std::uint64_t ticks) {
    Timebase tb = timebase();
    return std::uint64_t((unsigned __int128)ticks * tb.numer / tb.denom);
}

} // namespace hx::clock

extern "C" {

uint64_t mach_absolute_time(void) {
    return hx::clock::nanosToTicks(hx::clock::nowNanos());
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
    if (!info) return KERN_INVALID_ARGUMENT;
    hx::clock::Timebase tb = hx::clock::timebase();
    info->numer = tb.numer;
    info->denom = tb.denom;
    return KERN_SUCCESS;
}

void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result) {
    if (result) *result = hx::clock::nanosToTicks(nanoseconds);
}

void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result) {
    if (result) *result = hx::clock::ticksToNanos(abstime);
}
}
