// Timers, modes, pauses and the main queue on the virtual clock: every
// count and time here is exact, whatever the machine's load.
#include "platform/appkit/NSTimer.h"

#include "platform/base/DriverServices.h"
#include "platform/base/HXClock.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using namespace hx::appkit;

namespace {

// Timer target: tick: records the virtual time of each firing and then runs mThen, which tests use
// to act from inside the callback, such as invalidating the timer or queuing work.
class Ticker : public NSObject {
    HX_OBJECT(Ticker, NSObject)
public:
    std::vector<std::uint64_t> mTimes;
    std::function<void(NSTimer*)> mThen;
    void tick(NSTimer* t) {
        mTimes.push_back(hx::clock::nowNanos());
        if (mThen) mThen(t);
    }
};
// Registers Ticker and its tick: selector by name, so allocInit("Ticker") and the timers' "tick:"
// can find them.
HX_CLASS(Ticker)
HX_METHOD(Ticker, "tick:", tick)

constexpr std::uint64_t kMs = 1000000;

// Members are built in declaration order, so clock exists before ticker is allocated and start
// reads nowNanos. Every expected time is measured from start.
class TimerTest : public ::testing::Test {
protected:
    hx::clock::VirtualClock clock;
    Ticker* ticker = objectAs<Ticker>(allocInit("Ticker"));
    std::uint64_t start = hx::clock::nowNanos();
    void TearDown() override { ticker->release(); }
    // The last argument false keeps CFRunLoopRunInMode from returning after the first handled
    // source, so the loop runs the whole span.
    void run(CFRunLoopMode mode, double seconds) { CFRunLoopRunInMode(mode, seconds, false); }
};

} // namespace

TEST_F(TimerTest, ARepeatingTimerFiresTwentyTimesInASecond) {
    // Firings fall at 50, 100, … 1000 ms after start; the one due exactly at the 1 s limit still
    // counts, giving 20.
    NSTimer* t = NSTimer::scheduledTimerWithTimeInterval(0.05, ticker, "tick:", nullptr, true);
    run(NSDefaultRunLoopMode, 1.0);
    ASSERT_EQ(ticker->mTimes.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(ticker->mTimes[i] - start, (i + 1) * 50 * kMs);
    EXPECT_TRUE(t->isValid());
    t->invalidate();
}

TEST_F(TimerTest, ATimerThatInvalidatesItselfStopsAndIsNoLongerValid) {
    NSTimer* seen = nullptr;
    // On the fifth firing the callback invalidates its own timer, so no sixth firing comes within
    // the second.
    ticker->mThen = [&](NSTimer* t) {
        seen = t;
        if (ticker->mTimes.size() == 5) t->invalidate();
    };
    NSTimer* t = NSTimer::scheduledTimerWithTimeInterval(0.05, ticker, "tick:", nullptr, true);
    t->retain(); // kept to ask it afterwards
    run(NSDefaultRunLoopMode, 1.0);
    EXPECT_EQ(ticker->mTimes.size(), 5u);
    EXPECT_EQ(seen, t);
    EXPECT_FALSE(t->isValid());
    // It no longer holds its target.
    EXPECT_EQ(CFGetRetainCount(ticker), 1);
    t->release();
}

TEST_F(TimerTest, AOneShotRestartedThreeTimesFiresOnceAfterTheLast) {
    CFNumberRef info = nullptr;
    int v = 3;
    info = CFNumberCreate(nullptr, kCFNumberIntType, &v);
    NSTimer* t = NSTimer::scheduledTimerWithTimeInterval(0.5, ticker, "tick:", info, false);
    EXPECT_EQ(CFGetRetainCount(info), 2); // held by the timer until it fires
    // Each round runs 0.2 s and replaces the timer before its 0.5 s is up. The last one is
    // scheduled at 600 ms and fires at 600 + 500 = 1100 ms; once fired and invalidated it no
    // longer holds info, so the count falls back to 1.
    for (int i = 0; i < 3; ++i) {
        run(NSDefaultRunLoopMode, 0.2);
        t->invalidate();
        t = NSTimer::scheduledTimerWithTimeInterval(0.5, ticker, "tick:", info, false);
    }
    run(NSDefaultRunLoopMode, 2.0);
    ASSERT_EQ(ticker->mTimes.size(), 1u);
    EXPECT_EQ(ticker->mTimes[0] - start, 600 * kMs + 500 * kMs);
    EXPECT_EQ(CFGetRetainCount(info), 1);
    CFRelease(info);
}

TEST_F(TimerTest, InAnotherCommonModeACommonModesTimerFiresADefaultModeOneWaits) {
    // Adding the mode to the common modes makes a timer added for NSRunLoopCommonModes run in it
    // too, while a timer scheduled in the default mode alone waits.
    CFRunLoopAddCommonMode(CFRunLoopGetCurrent(), CFSTR("TestTrackingMode"));
    Ticker* other = objectAs<Ticker>(allocInit("Ticker"));
    Ref<NSTimer*> common = NSTimer::timerWithTimeInterval(0.1, ticker, "tick:", nullptr, true);
    NSRunLoop::currentRunLoop().addTimer(common, NSRunLoopCommonModes);
    NSTimer* plain = NSTimer::scheduledTimerWithTimeInterval(0.1, other, "tick:", nullptr, false);
    run(CFSTR("TestTrackingMode"), 0.5);
    EXPECT_EQ(ticker->mTimes.size(), 5u);
    common->invalidate();
    EXPECT_TRUE(other->mTimes.empty());
    EXPECT_TRUE(plain->isValid());
    // Running the default mode briefly fires the one-shot due at 100 ms, stamped with the current
    // time, 500 ms.
    run(NSDefaultRunLoopMode, 0.01);
    ASSERT_EQ(other->mTimes.size(), 1u);
    EXPECT_EQ(other->mTimes[0] - start, 500 * kMs); // late, once the default mode ran
    other->release();
}

TEST_F(TimerTest, APauseMovesTimeAndATimerDueInsideFiresOnceAfterIt) {
    NSTimer* t = NSTimer::scheduledTimerWithTimeInterval(0.1, ticker, "tick:", nullptr, true);
    // Another participant of the clock (a queue's delayed work) runs
    // during the pause, at its own time.
    std::atomic<std::uint64_t> otherRan{0};
    dispatch_queue_t q = dispatch_queue_create("pause.other", DISPATCH_QUEUE_SERIAL);
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 200 * kMs), q,
                   [&] { otherRan = hx::clock::nowNanos(); });
    // The sleep moves the virtual clock by 0.5 s, letting the queue's delayed block run at its own
    // 200 ms on the way, but main-loop timers stay unfired until the loop runs.
    NSThread::sleepForTimeInterval(0.5);
    EXPECT_EQ(hx::clock::nowNanos() - start, 500 * kMs);
    EXPECT_EQ(otherRan.load() - start, 200 * kMs);
    EXPECT_TRUE(ticker->mTimes.empty()); // the pause fires no main-loop timer
    run(NSDefaultRunLoopMode, 0.0);
    ASSERT_EQ(ticker->mTimes.size(), 1u); // whole intervals skipped, one call
    EXPECT_EQ(ticker->mTimes[0] - start, 500 * kMs);
    // The next firing is one interval after the late one: 500 + 100 = 600 ms.
    run(NSDefaultRunLoopMode, 0.1);
    ASSERT_EQ(ticker->mTimes.size(), 2u);
    EXPECT_EQ(ticker->mTimes[1] - start, 600 * kMs);
    t->invalidate();
    // q is drained before release, because its block writes otherRan, a local captured by
    // reference.
    hx::dispatch::drain(q);
    dispatch_release(q);
}

TEST_F(TimerTest, ABlockQueuedFromATimerRunsAfterItReturnsBeforeTheLoopWaits) {
    std::vector<std::string> order;
    std::uint64_t blockTime = 0;
    ticker->mThen = [&](NSTimer*) {
        // The block is queued while the timer callback runs. It runs once the callback has
        // returned, in the same loop pass, so no virtual time passes and its time equals the
        // tick's.
        dispatch_async(dispatch_get_main_queue(), [&] {
            order.push_back("block");
            blockTime = hx::clock::nowNanos();
        });
        order.push_back("timer returns");
    };
    NSTimer::scheduledTimerWithTimeInterval(0.25, ticker, "tick:", nullptr, false);
    run(NSDefaultRunLoopMode, 1.0);
    EXPECT_EQ(order, (std::vector<std::string>{"timer returns", "block"}));
    ASSERT_EQ(ticker->mTimes.size(), 1u);
    EXPECT_EQ(blockTime, ticker->mTimes[0]);
}

TEST_F(TimerTest, UpTimeFollowsThePlatformClockInNanoseconds) {
    // UpTime converted to nanoseconds follows the virtual clock exactly: a 0.0156 s sleep moves it
    // by 15600000.
    std::uint64_t a = UnsignedWideToUInt64(AbsoluteToNanoseconds(UpTime()));
    NSThread::sleepForTimeInterval(0.0156);
    std::uint64_t b = UnsignedWideToUInt64(AbsoluteToNanoseconds(UpTime()));
    EXPECT_EQ(b - a, 15600000u);
    EXPECT_EQ(a, hx::clock::nowNanos() - 15600000u);
    // Another time base: ticks are no longer nanoseconds, the conversion is.
    hx::clock::setTimebase(125, 3);
    std::uint64_t ticks = UnsignedWideToUInt64(UpTime());
    EXPECT_EQ(UnsignedWideToUInt64(AbsoluteToNanoseconds(UInt64ToUnsignedWide(ticks))),
              hx::clock::ticksToNanos(ticks));
    EXPECT_NE(ticks, hx::clock::nowNanos());
    hx::clock::setTimebase(0, 0);
}
