// Timers, run loops and pauses on the platform clock (virtual in tests).
//
// An NSTimer calls its target's selector text with itself as the argument,
// on the run loop it is scheduled on, in the modes it was added to. A timer
// holds its target and userInfo until it is invalidated (a one-shot one
// until it has fired); a repeating one moves on by whole intervals. The run
// loop holds a scheduled timer, so the creator needs no reference of its
// own.
#pragma once

#include "platform/appkit/NSObject.h"

#include "platform/cf/CFRunLoop.h"

#define NSDefaultRunLoopMode kCFRunLoopDefaultMode
#define NSRunLoopCommonModes kCFRunLoopCommonModes
// Modes the framework runs in besides the default one; both are common.
#define NSModalPanelRunLoopMode CFSTR("NSModalPanelRunLoopMode")
#define NSEventTrackingRunLoopMode CFSTR("NSEventTrackingRunLoopMode")

namespace hx::appkit {

class NSTimer : public NSObject {
    HX_OBJECT(NSTimer, NSObject)
public:
    NSTimer() = default;
    ~NSTimer() override;

    // Made and scheduled on the current run loop in the default mode;
    // answers the timer (held by the run loop, not by the caller).
    static NSTimer* scheduledTimerWithTimeInterval(NSTimeInterval seconds, id target, SEL selector,
                                                   id userInfo, bool repeats);
    // Made but not scheduled (NSRunLoop::addTimer schedules it).
    static Ref<NSTimer*> timerWithTimeInterval(NSTimeInterval seconds, id target, SEL selector,
                                               id userInfo, bool repeats);

    void invalidate();
    bool isValid() const { return mValid; }
    id userInfo() const { return mUserInfo; }
    NSTimeInterval timeInterval() const { return mRepeats ? mInterval : 0; }
    // Fires the timer now (its target's selector), as the loop would; a
    // one-shot one is invalidated after.
    void fire();
    // Invalidates every timer scheduled on the main run loop (the
    // application's termination: no timer reaches its target after it).
    static void invalidateMainLoopTimers();

private:
    friend class NSRunLoop;
    static void callout(CFRunLoopTimerRef timer, void* info);
    void schedule(CFRunLoopRef loop, CFRunLoopMode mode);

    CFRunLoopTimerRef mTimer = nullptr;
    id mTarget = nullptr;
    std::string mSelector;
    id mUserInfo = nullptr;
    NSTimeInterval mInterval = 0;
    bool mRepeats = false;
    bool mValid = false;
    bool mHeldByLoop = false;
};

// A thread's run loop.
class NSRunLoop {
public:
    static NSRunLoop currentRunLoop();
    static NSRunLoop mainRunLoop();
    CFRunLoopRef getCFRunLoop() const { return mLoop; }

    // Schedules the timer in the mode (or the common modes); a timer may be
    // added to several modes.
    void addTimer(NSTimer* timer, CFRunLoopMode mode);
    // Runs the loop in the mode for at most seconds (on the platform clock).
    CFRunLoopRunResult runMode(CFRunLoopMode mode, NSTimeInterval seconds);

private:
    explicit NSRunLoop(CFRunLoopRef loop) : mLoop(loop) {}
    CFRunLoopRef mLoop;
};

class NSThread {
public:
    // A pause on the platform clock: the calling thread's run loop does not
    // run meanwhile (its timers wait), other participants of the clock do.
    static void sleepForTimeInterval(NSTimeInterval seconds);
};

} // namespace hx::appkit
