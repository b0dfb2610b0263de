/*
 * Wraps CF run-loop timers in reference-counted NSTimer objects and keeps a registry of the timers
 * scheduled on the main loop. Creation builds the CF timer and retains target and userInfo.
 * Scheduling takes a single reference on behalf of the loop. The CF callout calls fire, which
 * performs the selector and invalidates one-shot timers. Invalidation drops target, userInfo, the
 * registry entry and the loop's reference; gMainTimersLock guards the registry against concurrent
 * schedule, invalidate and destruction.
 */
#include "platform/appkit/NSTimer.h"

#include "platform/base/HXClock.h"

#include <cmath>
#include <mutex>
#include <set>

namespace hx::appkit {

namespace {

// The timers the main run loop holds.
std::mutex gMainTimersLock;
std::set<NSTimer*>& mainTimers() {
    // Allocated on the heap and never freed, so the set still exists while static objects are
    // being destroyed.
    static auto* timers = new std::set<NSTimer*>;
    return *timers;
}

void forgetMainTimer(NSTimer* t) {
    std::lock_guard<std::mutex> g(gMainTimersLock);
    mainTimers().erase(t);
}

} // namespace

HX_CLASS(NSTimer)
HX_METHOD(NSTimer, "invalidate", invalidate)
HX_METHOD(NSTimer, "isValid", isValid)
HX_METHOD(NSTimer, "userInfo", userInfo)
HX_METHOD(NSTimer, "fire", fire)
HX_METHOD(NSTimer, "timeInterval", timeInterval)

NSTimer::~NSTimer() {
    // The CF timer is invalidated before release so no callout can reach this object after it is
    // gone.
    forgetMainTimer(this);
    if (mTimer) {
        CFRunLoopTimerInvalidate(mTimer);
        CFRelease(mTimer);
    }
    if (mTarget) CFRelease(mTarget);
    if (mUserInfo) CFRelease(mUserInfo);
}

Ref<NSTimer*> NSTimer::timerWithTimeInterval(NSTimeInterval seconds, id target, SEL selector,
                                             id userInfo, bool repeats) {
    auto* t = new NSTimer();
    // As the framework does, a non-positive interval counts as 0.1 ms.
    if (!(seconds > 0)) seconds = 0.0001;
    t->mInterval = seconds;
    t->mRepeats = repeats;
    t->mTarget = target ? CFRetain(target) : nullptr;
    t->mSelector = selector ? selector : "";
    t->mUserInfo = userInfo ? CFRetain(userInfo) : nullptr;
    t->mValid = true;
    // The context has no retain callback, so the CF timer holds a raw pointer and does not keep
    // the NSTimer alive; the reference taken in schedule does.
    CFRunLoopTimerContext context{0, t, nullptr, nullptr, nullptr};
    t->mTimer = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + seconds,
                                     repeats ? seconds : 0, 0, 0, &NSTimer::callout, &context);
    return Ref<NSTimer*>(t);
}

NSTimer* NSTimer::scheduledTimerWithTimeInterval(NSTimeInterval seconds, id target, SEL selector,
                                                 id userInfo, bool repeats) {
    Ref<NSTimer*> t = timerWithTimeInterval(seconds, target, selector, userInfo, repeats);
    NSRunLoop::currentRunLoop().addTimer(t, NSDefaultRunLoopMode);
    // The local Ref is released on return; the reference schedule took is what keeps the returned
    // timer alive.
    return t.get(); // the loop holds it now
}

void NSTimer::schedule(CFRunLoopRef loop, CFRunLoopMode mode) {
    if (!mValid || !loop) return;
    CFRunLoopAddTimer(loop, mTimer, mode);
    // Adding to more modes registers again with CF but takes only one reference, so the single
    // release in invalidate balances any number of modes.
    if (!mHeldByLoop) {
        mHeldByLoop = true;
        retain();
        if (loop == CFRunLoopGetMain()) {
            std::lock_guard<std::mutex> g(gMainTimersLock);
            mainTimers().insert(this);
        }
    }
}

void NSTimer::invalidateMainLoopTimers() {
    for (;;) {
        Ref<NSTimer*> t;
        {
            std::lock_guard<std::mutex> g(gMainTimersLock);
            if (mainTimers().empty()) return;
            NSTimer* first = *mainTimers().begin();
            mainTimers().erase(mainTimers().begin());
            t = Ref<NSTimer*>::retained(first);
        }
        // invalidate runs outside the lock because it calls forgetMainTimer, which locks the same
        // non-recursive mutex; the Ref's own reference keeps the timer alive past the loop's
        // release inside invalidate.
        t->invalidate();
    }
}

void NSTimer::callout(CFRunLoopTimerRef, void* info) {
    static_cast<NSTimer*>(info)->fire();
}

void NSTimer::fire() {
    if (!mValid) return;
    retain(); // the target may invalidate (and so release) the timer
    if (mTarget)
        hx::appkit::performSelector(mTarget, mSelector.c_str(), static_cast<NSObject*>(this));
    // A one-shot timer is invalidated only after its target has run.
    if (!mRepeats) invalidate();
    release();
}

void NSTimer::invalidate() {
    if (!mValid) return;
    // Cleared first so a re-entrant invalidate, triggered by one of the releases below, returns at
    // once.
    mValid = false;
    if (mTimer) CFRunLoopTimerInvalidate(mTimer);
    id target = mTarget;
    id info = mUserInfo;
    // Fields are nulled before the releases so code run by them never sees or releases these
    // objects again.
    mTarget = nullptr;
    mUserInfo = nullptr;
    if (target) CFRelease(target);
    if (info) CFRelease(info);
    if (mHeldByLoop) {
        mHeldByLoop = false;
        forgetMainTimer(this);
        // Kept last because this release may destroy the timer.
        release();
    }
}

NSRunLoop NSRunLoop::currentRunLoop() {
    return NSRunLoop(CFRunLoopGetCurrent());
}

NSRunLoop NSRunLoop::mainRunLoop() {
    return NSRunLoop(CFRunLoopGetMain());
}

void NSRunLoop::addTimer(NSTimer* timer, CFRunLoopMode mode) {
    if (timer) timer->schedule(mLoop, mode);
}

CFRunLoopRunResult NSRunLoop::runMode(CFRunLoopMode mode, NSTimeInterval seconds) {
    // CF runs a loop only on its own thread; for another thread's loop this answers Finished
    // without running anything.
    if (mLoop != CFRunLoopGetCurrent()) return kCFRunLoopRunFinished;
    return CFRunLoopRunInMode(mode, seconds, false);
}

void NSThread::sleepForTimeInterval(NSTimeInterval seconds) {
    // Zero, negative and NaN durations return at once without sleeping.
    if (!(seconds > 0)) return;
    double ns = std::min(seconds * 1e9, 1.8e19);
    hx::clock::sleepFor(std::uint64_t(std::llround(ns)));
}

} // namespace hx::appkit
