#include "plugins/server/CAMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The null thread identifier: no holder.
const pthread_t kNoOwner = pthread_t();

uint32_t* word(std::atomic<uint32_t>& state) {
    return reinterpret_cast<uint32_t*>(&state);
}

} // namespace

CAMutex::CAMutex(const char* inName) : mName(inName), mOwner(kNoOwner) {}

CAMutex::~CAMutex() = default;

// Marks the word 2 (a sleeper may be there, so the holder's unlock wakes
// one) and sleeps while it stays 2; the lock is taken when the exchange
// finds it free.
void CAMutex::waitForLock() {
    while (mState.exchange(2, std::memory_order_acquire) != 0)
        syscall(SYS_futex, word(mState), FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
}

void CAMutex::wakeOne() {
    syscall(SYS_futex, word(mState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool CAMutex::Try(bool& outWasLocked) {
    outWasLocked = false;
    if (ownedBySelf()) return true;
    uint32_t expected = 0;
    if (!mState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return false;
    mOwner.store(pthread_self(), std::memory_order_relaxed);
    outWasLocked = true;
    return true;
}

bool CAMutex::IsFree() const {
    return mOwner.load(std::memory_order_relaxed) == kNoOwner;
}

bool CAMutex::IsOwnedByCurrentThread() const {
    return ownedBySelf();
}

CAMutex::Unlocker::Unlocker(CAMutex& inMutex) : mMutex(inMutex), mNeedsLock(false) {
    mMutex.Unlock();
    mNeedsLock = true;
}

CAMutex::Unlocker::~Unlocker() {
    if (mNeedsLock) mMutex.Lock();
}
