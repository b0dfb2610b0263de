// A row's arm for reads that find the input ring a few frames short: the
// machine holds back the kernel's input transfer that a chosen read ends
// in until shortly after that read, and the plug-in's input monitor (its
// probe point) tells how many frames the read found.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/HXClock.h"
#include "platform/base/IOKitTypes.h"
#include "platform/coreaudio/AudioServerPlugIn.h"
#include "platform/sys/DTraceProbes.h"

namespace servertest {

// The kernel's input comes in transfers of 4 ms; a read whose last frames
// are in the transfer completing last before it, when that transfer comes
// late, finds the ring a few frames short at its first attempt. The arm has
// the machine hold that transfer back until 100 us after the read (the bus's
// input hold; across processes the kernel host's "hold-input-ns"): the read
// must wait for the writer and take every frame.
//
// Which read ends in that transfer's frames: at 48 kHz a 512-frame cycle
// against 192-frame transfers repeats every three cycles, so the margin
// (frames the ring holds past the read's end) of the next cycle is the one
// three cycles before it. The row arms on the cycle before the one whose
// margin is the largest below a whole transfer: holding that transfer
// leaves the read 192 - margin frames short (64 at most).
class ShortRingArm {
public:
    static constexpr UInt32 kTransferFrames = 192; // 4 ms at 48 kHz
    static constexpr size_t kArms = 6;
    static constexpr uint64_t kLateNanos = 100000;

    // hold(at, late): the input transfer completing last at or before `at`
    // ns from now comes `late` ns after that moment.
    using Hold = std::function<IOReturn(uint64_t at, uint64_t late)>;
    ShortRingArm(UInt32 safetyOffset, Hold hold)
        : mSafetyOffset(safetyOffset), mHold(std::move(hold)) {}

    struct Armed {
        int64_t expectedShort = 0; // frames the read should miss at its first attempt
        int64_t had = -1;          // frames the ring held for it at the read's start
        IOReturn set = kIOReturnSuccess;
    };

    // On the IO thread, after the cycle's input was read.
    void afterInput(const AudioServerPlugInIOCycleInfo& c) {
        const auto events = hx::sys::ProbeRecorder::events("inputMonitor");
        hx::sys::ProbeRecorder::clear();
        if (events.size() != 1 || events.back().argc < 4) {
            mHistory.clear();
            return;
        }
        const hx::sys::ProbeEvent& e = events.back();
        const int64_t had = e.args[2] - e.args[1];
        const Float64 sample = c.mInputTime.mSampleTime;
        std::lock_guard<std::mutex> g(mLock);
        if (mPending) {
            mArmed.back().had = had;
            mPending = false;
            mHistory.clear(); // the held cycle's margin is not the phase's
            return;
        }
        if (!mHistory.empty() && sample != mHistory.back().sample + 512) mHistory.clear();
        mHistory.push_back({sample, had - 512});
        if (mHistory.size() > 3) mHistory.erase(mHistory.begin());
        ++mCycles;
        if (mArmed.size() >= kArms || mCycles < 20 || mHistory.size() < 3) return;
        // The next cycle repeats the oldest of the three.
        const int64_t next = mHistory[0].margin;
        for (const Phase& p : mHistory)
            if (p.margin < int64_t(kTransferFrames) && p.margin > next) return;
        if (next <= 0 || next >= int64_t(kTransferFrames)) return;
        // The next read's time: its cycle's input ends the safety offset
        // before its wake-up, 512 frames after this one's.
        const Float64 ticks = Float64(c.mInputTime.mHostTime) +
                              (2 * 512 + Float64(mSafetyOffset)) * c.mMainHostTicksPerFrame;
        const uint64_t read = hx::clock::ticksToNanos(UInt64(ticks));
        const uint64_t now = hx::clock::ticksToNanos(mach_absolute_time());
        Armed a;
        a.expectedShort = int64_t(kTransferFrames) - next;
        a.set = read > now ? mHold(read - now, kLateNanos) : kIOReturnNotReady;
        mArmed.push_back(a);
        mPending = a.set == kIOReturnSuccess;
        mCycles = 0;
    }

    std::vector<Armed> armed() {
        std::lock_guard<std::mutex> g(mLock);
        return mArmed;
    }

private:
    struct Phase {
        Float64 sample;
        int64_t margin;
    };
    const UInt32 mSafetyOffset;
    const Hold mHold;
    std::mutex mLock;
    std::vector<Phase> mHistory;
    std::vector<Armed> mArmed;
    bool mPending = false;
    size_t mCycles = 0;
};

// The plug-in's input monitor on for a row (the events cleared), off after.
class InputMonitorOn {
public:
    InputMonitorOn() : mProbe(hx::sys::findProbe("QnAudioServer", "inputMonitor")) {
        if (!mProbe) return;
        mProbe->setEnabled(true);
        hx::sys::ProbeRecorder::clear();
    }
    ~InputMonitorOn() {
        if (mProbe) mProbe->setEnabled(false);
    }
    InputMonitorOn(const InputMonitorOn&) = delete;
    InputMonitorOn& operator=(const InputMonitorOn&) = delete;
    explicit operator bool() const { return mProbe != nullptr; }

private:
    hx::sys::ProbePoint* mProbe;
};

// Every armed read found part of its frames at its start: not all, not
// none, as many as the arm expected.
inline void expectShortReads(const std::vector<ShortRingArm::Armed>& armed) {
    ASSERT_EQ(armed.size(), ShortRingArm::kArms);
    for (size_t i = 0; i < armed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(armed[i].set, kIOReturnSuccess);
        EXPECT_GT(armed[i].expectedShort, 0);
        EXPECT_LE(armed[i].expectedShort, 64);
        EXPECT_EQ(armed[i].had, 512 - armed[i].expectedShort);
        ::testing::Test::RecordProperty("short" + std::to_string(i), int(armed[i].expectedShort));
    }
}

} // namespace servertest
