// The plug-in's mutex, dispatch queue and host time base.
#include "plugins/server/CADispatchQueue.h"
#include "plugins/server/CAException.h"
#include "plugins/server/CAHostTimeBase.h"
#include "plugins/server/CAMutex.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/HXClock.h"
#include "platform/cf/CoreFoundation.h"

namespace {

TEST(CAMutex, NestedLockTakesOnceAndOneUnlockFrees) {
    CAMutex m("test");
    EXPECT_TRUE(m.IsFree());
    EXPECT_TRUE(m.Lock());
    EXPECT_FALSE(m.Lock());
    EXPECT_TRUE(m.IsOwnedByCurrentThread());
    m.Unlock();
    EXPECT_TRUE(m.IsFree());
    EXPECT_FALSE(m.IsOwnedByCurrentThread());
}

TEST(CAMutex, UnlockByAnotherThreadDoesNothing) {
    CAMutex m("test");
    ASSERT_TRUE(m.Lock());
    std::thread([&] {
        m.Unlock();
        EXPECT_FALSE(m.IsOwnedByCurrentThread());
        bool wasLocked = true;
        EXPECT_FALSE(m.Try(wasLocked));
        EXPECT_FALSE(wasLocked);
    }).join();
    EXPECT_TRUE(m.IsOwnedByCurrentThread());
    bool wasLocked = true;
    EXPECT_TRUE(m.Try(wasLocked));
    EXPECT_FALSE(wasLocked);
    m.Unlock();
    EXPECT_TRUE(m.IsFree());
}

TEST(CAMutex, TryOnAFreeMutexTakesIt) {
    CAMutex m("test");
    bool wasLocked = false;
    EXPECT_TRUE(m.Try(wasLocked));
    EXPECT_TRUE(wasLocked);
    EXPECT_TRUE(m.IsOwnedByCurrentThread());
    m.Unlock();
}

TEST(CAMutex, UnlockerFreesForItsScope) {
    CAMutex m("test");
    ASSERT_TRUE(m.Lock());
    {
        CAMutex::Unlocker unlocker(m);
        EXPECT_TRUE(m.IsFree());
        std::thread([&] {
            bool wasLocked = false;
            EXPECT_TRUE(m.Try(wasLocked));
            m.Unlock();
        }).join();
    }
    EXPECT_TRUE(m.IsOwnedByCurrentThread());
    m.Unlock();
}

// Eight threads nesting locks and opening them for a while with Unlocker:
// the counter guarded by the outer lock never sees two writers.
TEST(CAMutex, EightThreadsNestAndUnlock) {
    CAMutex m("test");
    int guarded = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const bool took = m.Lock();
                EXPECT_TRUE(took);
                if (inside.fetch_add(1) != 0) overlap = true;
                EXPECT_FALSE(m.Lock()); // nested: not taken again
                ++guarded;
                inside.fetch_sub(1);
                {
                    CAMutex::Unlocker open(m);
                    EXPECT_FALSE(m.IsOwnedByCurrentThread());
                }
                EXPECT_TRUE(m.IsOwnedByCurrentThread());
                if (took) m.Unlock();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(guarded, 8 * 500);
    EXPECT_TRUE(m.IsFree());
}

// Eight threads hammer one lock with every way of taking it: Lock with a
// nested Lock, Try (falling back to Lock when it is held), a locker scope,
// and Unlocker's give-back-and-retake. The holder sometimes yields, so the
// others find the lock held and sleep on it. Every increment made under the
// lock adds up (a lost exclusion, or a release the next holder does not see,
// shows there and to the thread sanitizer), the lock ends free, and every
// thread ends: a wake-up lost on release leaves a sleeper that never
// returns, which the watcher reports when no thread has moved for a minute
// (a stalled thread cannot be joined, so it then ends the program).
TEST(CAMutex, EightThreadsHammerItAndEveryIncrementAndThreadComesThrough) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    CAMutex m("test");
    long guarded = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<long> moves{0};
    std::atomic<int> finished{0};
    std::vector<long> added(kThreads, 0);
    std::vector<std::atomic<int>> roundOf(kThreads);
    auto add = [&](int t) {
        if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlap = true;
        ++guarded;
        ++added[std::size_t(t)];
        inside.fetch_sub(1, std::memory_order_relaxed);
    };
    // A failed assertion ends only its thread's rounds; the thread still
    // counts as finished.
    auto rounds = [&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            roundOf[std::size_t(t)].store(i, std::memory_order_relaxed);
            switch (i % 4) {
            case 0: {
                ASSERT_TRUE(m.Lock());
                ASSERT_FALSE(m.Lock());
                add(t);
                if (i % 64 == 0) std::this_thread::yield();
                m.Unlock();
                break;
            }
            case 1: {
                bool took = false;
                if (!m.Try(took)) {
                    ASSERT_FALSE(took);
                    ASSERT_TRUE(m.Lock());
                } else {
                    ASSERT_TRUE(took);
                }
                add(t);
                m.Unlock();
                break;
            }
            case 2: {
                ASSERT_TRUE(m.Lock());
                add(t);
                {
                    CAMutex::Unlocker open(m);
                    ASSERT_FALSE(m.IsOwnedByCurrentThread());
                }
                ASSERT_TRUE(m.IsOwnedByCurrentThread());
                add(t);
                m.Unlock();
                break;
            }
            default: {
                CAMutexLocker hold(m);
                add(t);
                if (i % 64 == 3) std::this_thread::yield();
                break;
            }
            }
            moves.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            rounds(t);
            finished.fetch_add(1);
        });
    }
    long seen = -1;
    int stillSeconds = 0;
    while (finished.load() < kThreads) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long now = moves.load();
        stillSeconds = now == seen ? stillSeconds + 1 : 0;
        seen = now;
        if (stillSeconds == 60) {
            std::string where;
            for (int t = 0; t < kThreads; ++t)
                where += " thread " + std::to_string(t) + " at round " +
                         std::to_string(roundOf[std::size_t(t)].load()) + ";";
            std::fprintf(stderr, "no thread moved for a minute with the lock %s:%s\n",
                         m.IsFree() ? "free" : "held", where.c_str());
            std::abort();
        }
    }
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(overlap);
    long sum = 0;
    for (int t = 0; t < kThreads; ++t) {
        // Rounds 2 mod 4 add twice.
        EXPECT_EQ(added[std::size_t(t)], kRounds + kRounds / 4) << "thread " << t;
        sum += added[std::size_t(t)];
    }
    EXPECT_EQ(guarded, sum);
    EXPECT_EQ(guarded, long(kThreads) * (kRounds + kRounds / 4));
    EXPECT_TRUE(m.IsFree());
    bool took = false;
    EXPECT_TRUE(m.Try(took)); // the word itself is free again
    EXPECT_TRUE(took);
    m.Unlock();
}

TEST(CADispatchQueue, SyncFromInsideTheQueueRunsAtOnce) {
    CADispatchQueue q("test.queue");
    std::vector<int> order;
    q.Dispatch(true, [&] {
        order.push_back(1);
        q.Dispatch(true, [&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(CADispatchQueue, AsyncAndZeroDelayRunInSubmissionOrder) {
    CADispatchQueue q("test.queue");
    std::vector<int> order;
    for (int i = 0; i < 20; ++i) {
        if (i % 2)
            q.Dispatch(false, [&order, i] { order.push_back(i); });
        else
            q.Dispatch(UInt64(0), [&order, i] { order.push_back(i); });
    }
    q.Dispatch(true, [] {});
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[std::size_t(i)], i);
}

TEST(CADispatchQueue, DelayedWorkRunsAtItsVirtualDeadline) {
    // Worker threads left by earlier tests were made on the real clock and
    // would not hold virtual time: let them end first.
    hx::dispatch::drainAll();
    hx::clock::VirtualClock clock;
    const UInt64 start = clock.now();
    std::atomic<UInt64> ranAt{0};
    {
        CADispatchQueue q("test.delayed");
        q.Dispatch(UInt64(5000000), [&] { ranAt = hx::clock::nowNanos(); });
        clock.runFor(10000000);
        hx::dispatch::drainAll();
    }
    EXPECT_EQ(ranAt.load(), start + 5000000);
}

TEST(CADispatchQueue, GlobalSerialQueueIsOneObject) {
    CADispatchQueue& a = CADispatchQueue::GetGlobalSerialQueue();
    CADispatchQueue& b = CADispatchQueue::GetGlobalSerialQueue();
    EXPECT_EQ(&a, &b);
    EXPECT_STREQ(dispatch_queue_get_label(a.GetDispatchQueue()),
                 "com.apple.audio.CADispatchQueue.SerialQueue");
}

TEST(CADispatchQueue, LongCFNameIsCutTo255Bytes) {
    const std::string name(300, 'q');
    CFStringRef s = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
    CADispatchQueue q(s);
    CFRelease(s);
    EXPECT_EQ(std::string(dispatch_queue_get_label(q.GetDispatchQueue())), name.substr(0, 255));
}

TEST(CADispatchQueue, PatternNameIsFormed) {
    CADispatchQueue q(CFSTR("queue.%@"), CFSTR("device"));
    EXPECT_STREQ(dispatch_queue_get_label(q.GetDispatchQueue()), "queue.device");
}

TEST(CAHostTimeBase, ConvertsThroughTheTimebase) {
    EXPECT_EQ(CAHostTimeBase::ConvertFromNanos(123456), 123456u);
    EXPECT_DOUBLE_EQ(CAHostTimeBase::GetFrequency(), 1e9);
    EXPECT_EQ(CAHostTimeBase::sMinDelta, 1u);
}

} // namespace
