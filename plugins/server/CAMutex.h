// A named lock that knows its holder: the holder may lock it again without
// blocking (Lock answers false then, and that inner call must not unlock).
// The outermost successful Lock pairs with the one Unlock; Unlock by a thread
// that does not hold it does nothing.
//
// The owner is read without the mutex by every operation; it is atomic so
// those reads are well defined. A thread only ever finds its own identifier
// there if it stored it itself.
//
// The lock itself is one word: 0 free, 1 held, 2 held with a thread that
// may be asleep on it. Taking a free lock and giving back one nobody waits
// for are one atomic instruction each; a thread that finds it held sleeps
// on the word (a futex) until the holder wakes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "platform/base/HXClock.h"

// Final: nothing refines it, and the IO path's lookups call it through
// references that then need no dispatch; Lock and Unlock are defined below
// so those calls compile to the owner check and the mutex call alone.
class CAMutex final {
public:
    explicit CAMutex(const char* inName);
    virtual ~CAMutex();
    CAMutex(const CAMutex&) = delete;
    CAMutex& operator=(const CAMutex&) = delete;

    virtual bool Lock();
    virtual void Unlock();
    virtual bool Try(bool& outWasLocked);
    virtual bool IsFree() const;
    virtual bool IsOwnedByCurrentThread() const;

    const char* GetName() const { return mName; }

    // Releases a held mutex for the length of a scope and takes it back at
    // the end.
    class Unlocker {
    public:
        explicit Unlocker(CAMutex& inMutex);
        ~Unlocker();
        Unlocker(const Unlocker&) = delete;
        Unlocker& operator=(const Unlocker&) = delete;

    private:
        CAMutex& mMutex;
        bool mNeedsLock;
    };

private:
    // The calling thread's identifier when it is the owner (never the null
    // identifier's holder).
    bool ownedBySelf() const {
        const pthread_t owner = mOwner.load(std::memory_order_relaxed);
        return owner != pthread_t() && pthread_equal(owner, pthread_self());
    }
    // The slow paths: waits until the word is 0, leaving it 2; wakes one
    // sleeper.
    void waitForLock();
    void wakeOne();

    const char* mName;
    std::atomic<pthread_t> mOwner;
    std::atomic<uint32_t> mState{0};
    static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

// A thread that must wait for the mutex does not hold the platform clock's
// time back meanwhile: the holder may be waiting on that clock (the state
// mutex is held across kernel requests and the start's waits).
inline bool CAMutex::Lock() {
    if (ownedBySelf()) return false;
    uint32_t expected = 0;
    if (!mState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        hx::clock::Idle idle;
        waitForLock();
    }
    mOwner.store(pthread_self(), std::memory_order_relaxed);
    return true;
}

inline void CAMutex::Unlock() {
    if (!ownedBySelf()) return;
    mOwner.store(pthread_t(), std::memory_order_relaxed);
    if (mState.exchange(0, std::memory_order_release) == 2) wakeOne();
}

// Holds a CAMutex for a scope, unlocking only when this guard took it.
class CAMutexLocker {
public:
    explicit CAMutexLocker(CAMutex& inMutex) : mMutex(inMutex), mNeedsRelease(inMutex.Lock()) {}
    ~CAMutexLocker() {
        if (mNeedsRelease) mMutex.Unlock();
    }
    CAMutexLocker(const CAMutexLocker&) = delete;
    CAMutexLocker& operator=(const CAMutexLocker&) = delete;

private:
    CAMutex& mMutex;
    bool mNeedsRelease;
};

// Holds a CAMutex for a scope, taken by trying it once a millisecond of the
// platform clock, unlocking only when this guard took it. A participant of
// the virtual clock waits as such: a holder that lets the mutex go while it
// sleeps on that clock (a start between its looks) hands it over before
// the clock moves on, which a thread blocked on the mutex outside the clock
// is not sure to take.
class CAMutexTryLocker {
public:
    explicit CAMutexTryLocker(CAMutex& inMutex) : mMutex(inMutex) {
        bool took = false;
        while (!mMutex.Try(took))
            hx::clock::sleepFor(1000000);
        mNeedsRelease = took;
    }
    ~CAMutexTryLocker() {
        if (mNeedsRelease) mMutex.Unlock();
    }
    CAMutexTryLocker(const CAMutexTryLocker&) = delete;
    CAMutexTryLocker& operator=(const CAMutexTryLocker&) = delete;

private:
    CAMutex& mMutex;
    bool mNeedsRelease = false;
};
