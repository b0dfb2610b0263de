// The bound on a participant of another process that holds the virtual
// clock, where this process's kernel says that participant's thread waits
// for a processor: the bound starts again up to the cap. Its own program:
// the cap is ten seconds of wall time, too long for the clock tests' rounds
// under load.
#include "platform/base/HXClock.h"
#include "tests/platform/base/RemoteHoldReleased.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using hx::test::onReleased;
using hx::test::Released;

// What this process's kernel says about the participant behind a held word:
// one look early in the hold, then an ask at each bound. While it answers
// that the thread waits for a processor (the load holds it, not its
// process) the bound starts again, up to the cap; one that answers no has
// its word dropped at the first bound. Counts and order, not wall time: the
// asks themselves show where the hold was dropped.
constexpr size_t kStarvedAsksAtMost = 20;

struct StarvedAsks {
    bool answer = false;
    Released* released = nullptr;
    std::vector<bool> looks;   // the look argument of each call, in order
    int askedAfterRelease = 0; // asks that came once the word was dropped
};

bool onStarved(void* ctx, bool look, uint64_t) {
    auto* a = static_cast<StarvedAsks*>(ctx);
    a->looks.push_back(look);
    if (a->released->count.load() != 0) ++a->askedAfterRelease;
    // Past any number of asks the cap allows it says no: a clock that
    // never stops asking fails the count below instead of hanging.
    return a->answer && a->looks.size() <= kStarvedAsksAtMost;
}

TEST(RemoteHold, AStarvedParticipantsWordHoldsUpToTheCapAnotherIsDroppedAtTheBound) {
    struct Row {
        const char* name;
        bool starved;
    };
    const Row rows[] = {{"waits for a processor", true}, {"does not", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hx::clock::VirtualClock clock(1000000000ull, false);
        uint64_t word = 1; // long past: holds the clock where it is
        Released released;
        StarvedAsks asks;
        asks.answer = row.starved;
        asks.released = &released;
        const hx::clock::HoldId id =
            hx::clock::addRemoteHold(&word, &onReleased, &released, &onStarved, &asks);
        std::thread sleeper([seat = hx::clock::Reservation()]() mutable {
            hx::clock::Participant p(std::move(seat));
            hx::clock::sleepFor(5000000);
        });
        {
            hx::clock::Idle idle;
            sleeper.join(); // ends only once the word is dropped
        }
        hx::clock::removeRemoteHold(id);
        EXPECT_EQ(hx::clock::nowNanos(), 1005000000ull) << "held until the drop, then on";
        EXPECT_EQ(released.count.load(), 1);
        // Asked on the clock's stepper under its lock, read here after the
        // hold was removed under that lock: no lock of its own.
        ASSERT_FALSE(asks.looks.empty());
        EXPECT_TRUE(asks.looks.front()) << "the look comes first";
        EXPECT_EQ(std::count(asks.looks.begin(), asks.looks.end(), true), 1);
        EXPECT_EQ(asks.askedAfterRelease, 0);
        const auto bounds = std::count(asks.looks.begin(), asks.looks.end(), false);
        if (row.starved) {
            // Each yes starts a bound of its own; the drop comes once the
            // hold passed the cap, without asking again. A bound is longer
            // than a tenth of the cap, so at most nine asks fit.
            EXPECT_GE(bounds, 1) << "not dropped at the first bound";
            EXPECT_LE(bounds,
                      int(hx::clock::kRemoteHoldCapNanos / hx::clock::kRemoteHoldBoundNanos) - 1);
            EXPECT_GT(released.held.load(), hx::clock::kRemoteHoldCapNanos);
        } else {
            EXPECT_EQ(bounds, 1) << "dropped at the first bound it was asked at";
            EXPECT_GT(released.held.load(), hx::clock::kRemoteHoldBoundNanos);
        }
    }
}

// A word that lets the machine move a microsecond between holds of 200 ms
// each owes them all: the look comes once, about 100 ms into what it owes,
// not in each hold, and the asks come where what it owes passes a bound.
// One whose thread does not wait for a processor is dropped at the first
// ask; one whose thread does holds on, but not past the cap owed in all.
// (Before, each time ahead began a hold owing nothing: never dropped, and
// a look in every hold.)
TEST(RemoteHold, AWordThatLetsTheMachineMoveALittleBetweenHoldsOwesThemAll) {
    struct Row {
        const char* name;
        bool starved;
    };
    const Row rows[] = {{"does not wait for a processor", false}, {"waits for one", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hx::clock::VirtualClock clock(1000000000ull, false);
        uint64_t word = 0;
        Released released;
        StarvedAsks asks;
        asks.answer = row.starved;
        asks.released = &released;
        const hx::clock::HoldId id =
            hx::clock::addRemoteHold(&word, &onReleased, &released, &onStarved, &asks);
        std::atomic<int> holds{0};
        std::thread writer([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
            while (released.count.load() == 0 && std::chrono::steady_clock::now() < end) {
                const uint64_t at = hx::clock::nowNanos() + 1000;
                __atomic_store_n(&word, at, __ATOMIC_RELEASE);
                while (hx::clock::nowNanos() < at && released.count.load() == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                ++holds;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            __atomic_store_n(&word, uint64_t(0), __ATOMIC_RELEASE);
        });
        while (holds.load() < 1)
            std::this_thread::yield();
        const uint64_t sleepsTo = hx::clock::nowNanos() + 5000000;
        std::thread sleeper([seat = hx::clock::Reservation(), sleepsTo]() mutable {
            hx::clock::Participant p(std::move(seat));
            hx::clock::sleepUntil(sleepsTo);
        });
        {
            hx::clock::Idle idle;
            sleeper.join(); // ends only once the word is dropped
        }
        writer.join();
        hx::clock::removeRemoteHold(id);
        EXPECT_EQ(hx::clock::nowNanos(), sleepsTo);
        EXPECT_EQ(released.count.load(), 1);
        EXPECT_GE(holds.load(), 2) << "dropped over several holds";
        ASSERT_FALSE(asks.looks.empty());
        EXPECT_TRUE(asks.looks.front()) << "the look comes first";
        EXPECT_EQ(std::count(asks.looks.begin(), asks.looks.end(), true), 1)
            << "one look for all the holds it owes";
        EXPECT_EQ(asks.askedAfterRelease, 0);
        const auto bounds = std::count(asks.looks.begin(), asks.looks.end(), false);
        if (row.starved) {
            EXPECT_GE(bounds, 1);
            EXPECT_LE(bounds,
                      int(hx::clock::kRemoteHoldCapNanos / hx::clock::kRemoteHoldBoundNanos) - 1);
            EXPECT_GT(released.held.load(), hx::clock::kRemoteHoldCapNanos) << "owed in all";
        } else {
            EXPECT_EQ(bounds, 1);
            EXPECT_GT(released.held.load(), hx::clock::kRemoteHoldBoundNanos) << "owed in all";
        }
    }
}

} // namespace

namespace {

// A participant on a loaded host whose every hold (its thread waking late,
// 20 ms of wall time) is four times what it lets the machine move between
// (5 ms): for 80 holds, 1.6 s of wall time in all, it is never dropped, nor
// is its thread asked about. Were each machine nanosecond to forgive only
// one owed, it would owe 15 ms more with each hold and be dropped after
// about 67 of them. Counts, not speed: a host too loaded to wake it within
// its 20 ms makes each hold longer, and what the rows count still holds
// while the excess stays under the bound in all.
TEST(RemoteHold, AParticipantHoldingFourTimesWhatItLetsTheMachineMoveIsNeverDropped) {
    hx::clock::VirtualClock clock(1000000000ull, false);
    uint64_t word = 0;
    Released released;
    const hx::clock::HoldId id =
        hx::clock::addRemoteHold(&word, &onReleased, &released, nullptr, nullptr);
    constexpr int kHolds = 80;
    constexpr uint64_t kMoveNanos = 5000000;
    const uint64_t start = hx::clock::nowNanos();
    // The first deadline is in place before anything can move the machine.
    __atomic_store_n(&word, start + kMoveNanos, __ATOMIC_RELEASE);
    std::thread sleeper([seat = hx::clock::Reservation(), start]() mutable {
        hx::clock::Participant p(std::move(seat));
        hx::clock::sleepUntil(start + (kHolds + 1) * kMoveNanos);
    });
    std::atomic<int> holds{0};
    std::thread writer([&] {
        for (; holds.load() < kHolds && released.count.load() == 0; ++holds) {
            const uint64_t at = start + (holds.load() + 1) * kMoveNanos;
            __atomic_store_n(&word, at, __ATOMIC_RELEASE);
            while (hx::clock::nowNanos() < at)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the hold
        }
        __atomic_store_n(&word, uint64_t(0), __ATOMIC_RELEASE);
    });
    {
        hx::clock::Idle idle;
        sleeper.join();
    }
    writer.join();
    hx::clock::removeRemoteHold(id);
    EXPECT_EQ(hx::clock::nowNanos(), start + (kHolds + 1) * kMoveNanos);
    EXPECT_EQ(holds.load(), kHolds);
    EXPECT_EQ(released.count.load(), 0) << "held " << released.held.load() << " ns";
}

} // namespace
