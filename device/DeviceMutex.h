// The device logic's mutex: recursive, and a thread that has to wait for it
// does not hold the platform clock's time back meanwhile. Its holder may be
// waiting on that clock: a start maps the rings through the kernel under it,
// a settings change waits for the kernel's reconfiguration.
#pragma once

#include <mutex>

#include "platform/base/HXClock.h"

class DeviceMutex {
public:
    void lock() {
        if (mMutex.try_lock()) return;
        hx::clock::Idle idle;
        mMutex.lock();
    }
    bool try_lock() { return mMutex.try_lock(); }
    void unlock() { mMutex.unlock(); }

private:
    std::recursive_mutex mMutex;
};
