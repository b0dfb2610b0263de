/*
 * Exercises the core synchronization layer on top of the platform's Mach semaphore shim: raw
 * semaphore records, the mapping of injected kernel wait results to statuses, recursive mutexes,
 * manual-reset and auto-reset events, a per-thread storage slot, and an allocator whose entries
 * may be null. The threaded tests call waitForWaiters, which polls the shim's waiter count. This
 * means a release or destroy happens only once every waiter is known to be blocked. Without it,
 * the results would depend on scheduling.
 */
#include "libs/core/QnSync.h"
#include "platform/base/MachPort.h"
#include "platform/base/MachSemaphore.h"

#include "libs/core/QnMemory.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Yields until at least n threads are blocked on the kernel semaphore behind s. It has no bound,
// so a waiter that never blocks hangs the test.
void waitForWaiters(qn_semaphore_t& s, int n) {
    while (hx::mach::semaphoreWaiterCount(s.semaphore) < n)
        std::this_thread::yield();
}

// A timeout of 0 returns at once instead of blocking. The 20 ms acquire times out because
// semaphoreTry already took the single released count. Creation records the calling task, and
// destroy clears both the handle and the task to zero.
TEST(CoreSemaphore, ZeroTimeoutOnAnEmptySemaphoreTimesOutAtOnce) {
    qn_semaphore_t s;
    ASSERT_EQ(semaphoreCreate(&s, 0), QN_SUCCESS);
    EXPECT_EQ(s.task, mach_task_self());
    EXPECT_EQ(semaphoreAcquire(&s, 0), QN_ERR_TIMEOUT);
    EXPECT_EQ(semaphoreTry(&s), QN_ERR_TIMEOUT);
    EXPECT_EQ(semaphoreRelease(&s), QN_SUCCESS);
    EXPECT_EQ(semaphoreTry(&s), QN_SUCCESS);
    EXPECT_EQ(semaphoreAcquire(&s, 20), QN_ERR_TIMEOUT);
    semaphoreDestroy(&s);
    EXPECT_EQ(s.semaphore, 0u);
    EXPECT_EQ(s.task, 0u);
}

// A negative initial count is accepted rather than failing creation, and gives a semaphore with no
// count, so the first try times out.
TEST(CoreSemaphore, NegativeCountCreatesAnEmptySemaphore) {
    qn_semaphore_t s;
    ASSERT_EQ(semaphoreCreate(&s, -5), QN_SUCCESS);
    EXPECT_EQ(semaphoreTry(&s), QN_ERR_TIMEOUT);
    semaphoreDestroy(&s);
}

// A zeroed record and a null pointer are both refused: release reports a missing semaphore,
// acquire reports a bad argument, and destroy returns without effect.
TEST(CoreSemaphore, EmptyRecordsAreRefused) {
    qn_semaphore_t s;
    semaphoreSetZero(&s);
    EXPECT_EQ(semaphoreRelease(&s), QN_ERR_NO_SEMAPHORE);
    EXPECT_EQ(semaphoreAcquire(&s, -1), QN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(semaphoreRelease(nullptr), QN_ERR_NO_SEMAPHORE);
    EXPECT_EQ(semaphoreAcquire(nullptr, 0), QN_ERR_BAD_ARGUMENT);
    semaphoreDestroy(&s); // ignored
    semaphoreDestroy(nullptr);
}

// Each kernel result is injected before both an unbounded (-1) and a bounded (1000 ms) acquire, so
// both wait paths must map it the same way. For example, KERN_ABORTED gives QN_ERR_ABORTED twice.
// The KERN_SUCCESS case shows an injected success is reported as success even though the semaphore
// holds no count.
TEST(CoreSemaphore, MachWaitResultsMapToStatuses) {
    struct Case {
        kern_return_t injected;
        qn_status expected;
    };
    const Case cases[] = {
        {KERN_ABORTED, QN_ERR_ABORTED},
        {KERN_TERMINATED, QN_ERR_TERMINATED},
        {KERN_INVALID_ARGUMENT, QN_ERR_BAD_ARGUMENT},
        {KERN_OPERATION_TIMED_OUT, QN_ERR_TIMEOUT},
        {KERN_FAILURE, QN_ERR_GENERAL},
        {KERN_SUCCESS, QN_SUCCESS},
    };
    qn_semaphore_t s;
    ASSERT_EQ(semaphoreCreate(&s, 0), QN_SUCCESS);
    for (const Case& c : cases) {
        ASSERT_TRUE(hx::mach::injectWaitResult(s.semaphore, c.injected));
        EXPECT_EQ(semaphoreAcquire(&s, -1), c.expected) << c.injected;
        ASSERT_TRUE(hx::mach::injectWaitResult(s.semaphore, c.injected));
        EXPECT_EQ(semaphoreAcquire(&s, 1000), c.expected) << c.injected;
    }
    // Pins the numeric values of three statuses, so renumbering the enumeration fails here.
    EXPECT_EQ(QN_ERR_ABORTED, qn_status(0x8000000d));
    EXPECT_EQ(QN_ERR_TERMINATED, qn_status(0x8000000e));
    EXPECT_EQ(QN_ERR_BAD_ARGUMENT, qn_status(0x80000001));
    semaphoreDestroy(&s);
}

// Destroying the semaphore while four threads block on it must wake each one with
// QN_ERR_TERMINATED. Odd-numbered threads wait without bound and even-numbered ones wait at most
// 60 seconds, so both wait paths are covered.
TEST(CoreSemaphore, DestroyWakesBlockedWaitersWithTerminated) {
    qn_semaphore_t s;
    ASSERT_EQ(semaphoreCreate(&s, 0), QN_SUCCESS);
    // The copies share the kernel handle, while destroy zeroes only s, so each waiter still refers
    // to the handle being destroyed.
    qn_semaphore_t copy = s; // the waiters use their own copy of the record
    constexpr int kWaiters = 4;
    std::atomic<int> terminated{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&, i] {
            qn_semaphore_t mine = copy;
            if (semaphoreAcquire(&mine, i % 2 ? -1 : 60000) == QN_ERR_TERMINATED)
                terminated.fetch_add(1);
        });
    // Destroy must wait until all four threads are blocked. Otherwise a thread still starting
    // would meet an already destroyed handle, and the terminated count would depend on timing.
    waitForWaiters(s, kWaiters);
    semaphoreDestroy(&s);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(terminated.load(), kWaiters);
}

// Each waiter is started only after the previous one is blocked, so arrival order is 0 to 4. Each
// release then waits until exactly one more thread has recorded itself, so the recorded order is
// the wake order.
TEST(CoreSemaphore, WakeOrderIsFifo) {
    Core::QnSemaphore sem(0);
    constexpr int kWaiters = 5;
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_EQ(sem.acquire(-1), QN_SUCCESS);
            std::lock_guard<std::mutex> g(lock);
            order.push_back(i);
        });
        waitForWaiters(*sem.record(), i + 1);
    }
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(sem.release(), QN_SUCCESS);
        // Takes and drops the lock on each pass so the woken thread can append. Without this wait,
        // two releases could wake threads whose appends race.
        for (;;) {
            std::lock_guard<std::mutex> g(lock);
            if (int(order.size()) == i + 1) break;
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The first acquire returns QN_SUCCESS and each nested one returns 1. Each release except the last
// returns 1, and only the release that balances the first acquire lets another thread take the
// mutex.
TEST(CoreMutex, RecursiveAcquireNeedsAsManyReleases) {
    Core::qn_mutex_struct m;
    ASSERT_EQ(Core::mutexInit(&m), QN_SUCCESS);
    EXPECT_EQ(Core::mutexAcquire(&m), QN_SUCCESS);
    EXPECT_EQ(Core::mutexAcquire(&m), 1);
    EXPECT_EQ(Core::mutexAcquire(&m), 1);
    // Tries from a fresh thread, because a try by the owner would just nest. On success it
    // releases again, so the mutex is unchanged for the next check.
    auto otherTries = [&] {
        bool got = true;
        std::thread t([&] {
            got = Core::mutexTryAcquire(&m);
            if (got) Core::mutexRelease(&m);
        });
        t.join();
        return got;
    };
    EXPECT_EQ(Core::mutexRelease(&m), 1);
    EXPECT_FALSE(otherTries());
    EXPECT_EQ(Core::mutexRelease(&m), 1);
    EXPECT_FALSE(otherTries());
    EXPECT_EQ(Core::mutexRelease(&m), QN_SUCCESS);
    EXPECT_TRUE(otherTries());
    Core::mutexTerm(&m);
}

// Releasing a free mutex and releasing from a thread that does not own it both return
// QN_ERR_WRONG_STATE. Ownership and depth stay as they were, which the next acquire shows by
// nesting and returning 1.
TEST(CoreMutex, ReleaseByANonOwnerIsRefusedAndChangesNothing) {
    Core::qn_mutex_struct m;
    ASSERT_EQ(Core::mutexInit(&m), QN_SUCCESS);
    EXPECT_EQ(Core::mutexRelease(&m), QN_ERR_WRONG_STATE); // free mutex
    ASSERT_EQ(Core::mutexAcquire(&m), QN_SUCCESS);
    qn_status fromOther = QN_SUCCESS;
    std::thread t([&] { fromOther = Core::mutexRelease(&m); });
    t.join();
    EXPECT_EQ(fromOther, QN_ERR_WRONG_STATE);
    EXPECT_EQ(Core::mutexAcquire(&m), 1); // still ours
    EXPECT_EQ(Core::mutexRelease(&m), 1);
    EXPECT_EQ(Core::mutexRelease(&m), QN_SUCCESS);
    Core::mutexTerm(&m);
}

// Four threads each run 2000 nested acquire, increment and release rounds. A final count of 4 ×
// 2000 = 8000 shows no increment was lost. An ASSERT failure inside the lambda only returns from
// that thread's lambda.
TEST(CoreMutex, ProtectsACounterAcrossThreads) {
    Core::QnMutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(mutex.acquire(), QN_SUCCESS);
                ASSERT_EQ(mutex.acquire(), 1);
                ++counter;
                ASSERT_EQ(mutex.release(), 1);
                ASSERT_EQ(mutex.release(), QN_SUCCESS);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
}

// A manual-reset event created unsignalled lets any number of waits through after one signal.
// Repeated signals and repeated resets are both accepted. A timeout of -2 is refused, while -1
// means wait without bound.
TEST(CoreEvent, ManualResetStaysSignalledUntilReset) {
    Core::QnEvent ev(true, false);
    EXPECT_EQ(ev.wait(0), QN_ERR_TIMEOUT);
    EXPECT_EQ(ev.signal(), QN_SUCCESS);
    EXPECT_EQ(ev.signal(), QN_SUCCESS);
    EXPECT_EQ(ev.wait(-1), QN_SUCCESS);
    EXPECT_EQ(ev.wait(-1), QN_SUCCESS);
    EXPECT_EQ(ev.reset(), QN_SUCCESS);
    EXPECT_EQ(ev.wait(10), QN_ERR_TIMEOUT);
    EXPECT_EQ(ev.reset(), QN_SUCCESS); // reset of a reset event
    EXPECT_EQ(ev.wait(-2), QN_ERR_BAD_ARGUMENT);
}

// Threads may reach the wait before or after the signal; either way, all four must return success.
TEST(CoreEvent, ManualResetReleasesEveryWaiter) {
    Core::QnEvent ev(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (ev.wait(-1) == QN_SUCCESS) woken.fetch_add(1);
        });
    EXPECT_EQ(ev.signal(), QN_SUCCESS);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), 4);
}

// A waiter that looked before the signal and then took its count must pass
// the count on: a second such waiter would otherwise sleep for good on a
// signalled event. The bound only turns that sleep into a failure.
TEST(CoreEvent, ManualResetWaitersRacingTheSignalAreAllReleased) {
    // Many rounds widen the chance of hitting the window between a waiter looking at the event and
    // blocking. The ready count runs to kWaiters + 1: each waiter spins until the main thread adds
    // the last one, so all four start waiting just as the signal is sent.
    constexpr int kWaiters = 4;
    for (int round = 0; round < 2000; ++round) {
        Core::QnEvent ev(true, false);
        std::atomic<int> ready{0};
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kWaiters; ++i)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() <= kWaiters) {
                }
                if (ev.wait(10000) == QN_SUCCESS) woken.fetch_add(1);
            });
        while (ready.load() < kWaiters)
            std::this_thread::yield();
        ready.fetch_add(1);
        EXPECT_EQ(ev.signal(), QN_SUCCESS);
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(woken.load(), kWaiters) << "round " << round;
    }
}

// An auto-reset event holds at most one pending release, so two signals before any wait let only
// one wait(0) through. Reset is refused with QN_ERR_WRONG_STATE on this kind of event. The second
// event starts signalled and releases exactly one wait.
TEST(CoreEvent, AutoResetReleasesOneWaitPerSignal) {
    Core::QnEvent ev(false, false);
    EXPECT_EQ(ev.signal(), QN_SUCCESS);
    EXPECT_EQ(ev.signal(), QN_SUCCESS);
    EXPECT_EQ(ev.wait(0), QN_SUCCESS);
    EXPECT_EQ(ev.wait(0), QN_ERR_TIMEOUT); // two signals, one wait released
    EXPECT_EQ(ev.reset(), QN_ERR_WRONG_STATE);
    EXPECT_EQ(ev.signal(), QN_SUCCESS);
    EXPECT_EQ(ev.wait(-1), QN_SUCCESS);

    Core::QnEvent initially(false, true);
    EXPECT_EQ(initially.wait(0), QN_SUCCESS);
    EXPECT_EQ(initially.wait(0), QN_ERR_TIMEOUT);
}

// Two threads signal at nearly the same moment. However they interleave, exactly one wait(0)
// succeeds afterwards, so the pending count stays at one. The 300 rounds vary the interleaving.
TEST(CoreEvent, ConcurrentSignallersLeaveAtMostOnePendingCount) {
    for (int round = 0; round < 300; ++round) {
        Core::QnEvent ev(false, false);
        std::atomic<bool> go{false};
        auto signaller = [&] {
            while (!go.load()) {
            }
            ev.signal();
        };
        std::thread a(signaller), b(signaller);
        go.store(true);
        a.join();
        b.join();
        ASSERT_EQ(ev.wait(0), QN_SUCCESS);
        ASSERT_EQ(ev.wait(0), QN_ERR_TIMEOUT) << "round " << round;
    }
}

// tlsInit returns 0 and sets the process-wide created flag. A new thread starts with a null slot,
// and its own set does not change the main thread's value. After tlsTerm, get returns null and set
// fails.
TEST(CoreTls, SlotPerThreadAndKeyZeroIsUsable) {
    ASSERT_EQ(Core::tlsInit(), 0);
    EXPECT_TRUE(Core::_tls_threads_key_created);
    int here = 0, there = 0;
    EXPECT_TRUE(Core::tlsSet(&here));
    std::thread t([&] {
        EXPECT_EQ(Core::tlsGet(), nullptr);
        EXPECT_TRUE(Core::tlsSet(&there));
        EXPECT_EQ(Core::tlsGet(), &there);
    });
    t.join();
    EXPECT_EQ(Core::tlsGet(), &here);
    Core::tlsTerm();
    EXPECT_FALSE(Core::_tls_threads_key_created);
    EXPECT_EQ(Core::tlsGet(), nullptr);
    EXPECT_FALSE(Core::tlsSet(&here));
}

// The callbacks receive the base Allocator pointer and cast it back to this type to count their
// calls.
struct CountingAllocator : Core::Allocator {
    int allocs = 0;
    int frees = 0;
};

// allocZeroInit calls the alloc entry exactly once and returns zeroed bytes, even though alloc
// fills the block with a nonzero byte. Free calls the free entry once. With both entries null,
// Alloc and allocZeroInit return null.
TEST(CoreAllocator, EntriesAreOptional) {
    CountingAllocator a;
    a.alloc = [](Core::Allocator* self, qn_uint64 n) -> void* {
        ++static_cast<CountingAllocator*>(self)->allocs;
        void* p = memoryAlloc(n);
        std::memset(p, 0xab, n);
        return p;
    };
    a.free = [](Core::Allocator* self, void* p) {
        ++static_cast<CountingAllocator*>(self)->frees;
        memoryFree(p);
    };
    unsigned char* p = static_cast<unsigned char*>(a.allocZeroInit(16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(p[i], 0);
    a.Free(p);
    EXPECT_EQ(a.allocs, 1);
    EXPECT_EQ(a.frees, 1);

    Core::Allocator none{nullptr, nullptr};
    EXPECT_EQ(none.Alloc(8), nullptr);
    EXPECT_EQ(none.allocZeroInit(8), nullptr);
    none.Free(&a); // nothing happens
}

} // namespace
