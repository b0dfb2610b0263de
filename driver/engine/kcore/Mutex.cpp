/*
 * Wraps a kcore lock in a Mutex whose lock call polls every 20 ms, gives up once prepareToRelease
 * has been called, and stores the caller's tag as owner text. CriticalSection locks in its
 * constructor and unlocks in its destructor only if the lock was taken. KeSemaphore wraps a kcore
 * semaphore created with a count of 0 for a given task.
 */
#include "driver/engine/kcore/Mutex.h"

#include <cstring>

#include "platform/base/HXLog.h"

// If klockAlloc fails, mLock is null, and every lock method then fails or does nothing.
Mutex::Mutex() : mLock(kcore::klockAlloc()), mbPrepareRelease(false) {
    mOwner[0] = 0;
}

Mutex::~Mutex() {
    if (mLock) kcore::klockFree(mLock);
}

bool Mutex::lockMutex(const char* from) {
    if (isPreparingToRelease()) {
        IOLog("Mutex::lockMutex() from:%s failed. mbPrepareRelease is true (1)\n",
              from ? from : "");
        return false;
    }
    if (!mLock) return false;
    // Polling with a try and a sleep, rather than a blocking wait, lets the loop notice
    // prepareToRelease between attempts.
    while (!kcore::klockTry(mLock)) {
        kcore::ksleep(20);
        if (isPreparingToRelease()) {
            IOLog("Mutex::lockMutex() from:%s failed. mbPrepareRelease is true (2)\n",
                  from ? from : "");
            return false;
        }
    }
    // The tag is cut to fit and terminated explicitly, because strncpy leaves no terminator when
    // it cuts.
    std::strncpy(mOwner, from ? from : "", sizeof mOwner - 1);
    mOwner[sizeof mOwner - 1] = 0;
    return true;
}

bool Mutex::trylock() {
    return mLock && kcore::klockTry(mLock);
}

void Mutex::unlock() {
    if (!mLock) return;
    mOwner[0] = 0;
    kcore::klockUnlock(mLock);
}

void Mutex::prepareToRelease() {
    __atomic_store_n(&mbPrepareRelease, true, __ATOMIC_RELEASE);
}

CriticalSection::CriticalSection(Mutex& mutex, const char* from)
    : mMutex(mutex), mbLocked(mutex.lockMutex(from)) {}

CriticalSection::~CriticalSection() {
    // A failed lockMutex leaves mbLocked false, so the destructor never unlocks a lock it did not
    // take.
    if (mbLocked) mMutex.unlock();
}

bool KeSemaphore::create(kcore::TaskRef task) {
    mTask = task;
    kcore::SemaphoreHandle s = 0;
    if (kcore::semaphoreCreate(task, &s, 0) != 0) {
        mSemaphore = 0;
        return false;
    }
    mSemaphore = s;
    return true;
}

bool KeSemaphore::wait() {
    return mSemaphore && kcore::semaphoreWait(mSemaphore) == 0;
}

bool KeSemaphore::tryWait() {
    return mSemaphore && kcore::semaphoreWaitDeadline(mSemaphore, kcore::absoluteTime()) == 0;
}

void KeSemaphore::signal() {
    if (mSemaphore) kcore::semaphoreSignal(mSemaphore);
}

void KeSemaphore::close() {
    if (mSemaphore) {
        kcore::semaphoreDestroy(mTask, mSemaphore);
        mSemaphore = 0;
    }
}
