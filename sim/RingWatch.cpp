/*
 * RingWatch turns once-a-cycle reads of the positions in the shared input and output rings into
 * counts of frames lost between the kernel and a user-side IO thread. These are output the kernel
 * reached before it was written, input overwritten or passed over before it was read, and input
 * still unread at the stop. look() keeps private marks (mOutCounted, mInCounted) that only move
 * forward, so a frame seen by several looks is counted once. lookAtStop() and the kernel-count
 * pair close the run, and countedSoFar() serves another thread through atomics that each look
 * publishes. MappedRings follows the latest mapping of each ring through the IOKit map observer
 * and passes both rings to a watch.
 */
#include "sim/RingWatch.h"

#include <algorithm>
#include <cstddef>

#include "abi/AudioSM.h"
#include "platform/iokit/HXIOKit.h"

namespace hx::sim {

void RingWatch::look(const AudioSM* input, const AudioSM* output, uint32_t cycleFrames) {
    // Nothing is counted, and the first look is not taken, until both rings are mapped.
    if (!input || !output) return;
    auto word = [](const AudioSM* ring, size_t offset) {
        return audiosm::load64(reinterpret_cast<const char*>(ring) + offset, __ATOMIC_ACQUIRE);
    };
    // Only an output ring in attach state 1 is read; any other state skips the look and leaves the
    // last-look positions unchanged.
    if (audiosm::load32(reinterpret_cast<const char*>(output) + offsetof(AudioSM, mAttachState),
                        __ATOMIC_ACQUIRE) != 1)
        return;
    const uint64_t kernelOut = word(output, offsetof(AudioSM, mKernelOutFramePos));
    // The written end is the ring's frame position plus the writer's offset; like the other
    // positions it is an absolute frame count.
    const uint64_t written =
        word(output, offsetof(AudioSM, mFramePos)) + word(output, offsetof(AudioSM, mWriteOffset));
    const uint64_t readPos = word(output, offsetof(AudioSM, mClientFramePos));
    const uint64_t inPos = word(input, offsetof(AudioSM, mFramePos));
    const uint64_t inFrames = word(input, offsetof(AudioSM, mMaxFrames));
    if (!mStarted) {
        // Counted from the first look on.
        mStarted = true;
        mOutCounted = kernelOut;
        // Frames before inPos - inFrames have already left a ring of inFrames, so counting starts
        // there, clamped at 0 early in a run; for example, inPos 1000 with a 512-frame ring starts
        // at 488.
        mInCounted = inPos > inFrames ? inPos - inFrames : 0;
        mLastRead = readPos;
        mLastWritten = written;
    }
    // A relaid-out ring starts its positions again: counted from there.
    if (kernelOut < mOutCounted) mOutCounted = kernelOut;
    // An input position that fell below the counted mark resets every baseline, so differences
    // against the old layout's positions do not count frames.
    if (inPos + inFrames < mInCounted) {
        mInCounted = inPos > inFrames ? inPos - inFrames : 0;
        mLastRead = readPos;
        mLastWritten = written;
    }
    // The difference is signed so that a written end ahead of the kernel is skipped; for example,
    // written 900, kernelOut 1000 and mOutCounted 950 add 50, and the mark moves to 1000.
    if (int64_t(kernelOut - written) > 0) {
        const uint64_t from = std::max(written, mOutCounted);
        if (kernelOut > from) outputBehindFrames += kernelOut - from;
        mOutCounted = kernelOut;
    }
    // For example, a 512-frame ring with inPos 2000 and readPos 1300 gives lostTo 1488 and, with a
    // lower mark, adds 188 overwritten frames.
    if (inFrames && int64_t(inPos - readPos) > int64_t(inFrames)) {
        const uint64_t lostTo = inPos - inFrames; // frames before this are gone
        const uint64_t from = std::max(readPos, mInCounted);
        if (lostTo > from) inputOverwrittenFrames += lostTo - from;
        mInCounted = std::max(mInCounted, lostTo);
    }
    // The cycle read the buffer before readPos; what lies between the last
    // look's position and that buffer no cycle read. The output moved on
    // as far: what the kernel reached from the end written at the last look
    // on was never written either.
    if (cycleFrames && int64_t(readPos - mLastRead) > int64_t(cycleFrames)) {
        const uint64_t from = std::max(mLastRead, mInCounted);
        // For example, readPos moving from 1000 to 1600 with 256-frame cycles counts 1000..1344 as
        // passed over, which is 344 frames less any already counted.
        const uint64_t to = readPos - cycleFrames;
        if (to > from) inputPassedOverFrames += to - from;
        mInCounted = std::max(mInCounted, to);
        const uint64_t outFrom = std::max(mLastWritten, mOutCounted);
        if (int64_t(kernelOut - outFrom) > 0) {
            outputBehindFrames += kernelOut - outFrom;
            mOutCounted = kernelOut;
        }
    }
    // These are stored at every look, even one that counted nothing, so the next skip test
    // measures from this look.
    mLastRead = readPos;
    mLastWritten = written;
    // The stores are relaxed: countedSoFar() wants only a recent total and gets no ordering with
    // the other fields.
    mBehindSoFar.store(outputBehindFrames, std::memory_order_relaxed);
    mInputSoFar.store(inputOverwrittenFrames + inputPassedOverFrames, std::memory_order_relaxed);
}

void RingWatch::lookAtStop(const AudioSM* input, const AudioSM* output, uint64_t onTheirWay) {
    // Without a first look there is no mInCounted baseline to count from.
    if (!input || !output || !mStarted) return;
    auto word = [](const AudioSM* ring, size_t offset) {
        return audiosm::load64(reinterpret_cast<const char*>(ring) + offset, __ATOMIC_ACQUIRE);
    };
    if (audiosm::load32(reinterpret_cast<const char*>(output) + offsetof(AudioSM, mAttachState),
                        __ATOMIC_ACQUIRE) != 1)
        return;
    const uint64_t end =
        word(input, offsetof(AudioSM, mFramePos)) + word(input, offsetof(AudioSM, mWriteOffset));
    const uint64_t readPos = word(output, offsetof(AudioSM, mClientFramePos));
    // What the looks counted already (overwritten, passed over) is not
    // counted again.
    const uint64_t from = std::max(readPos, mInCounted);
    // Only the unread frames beyond onTheirWay count; for example, end 5000, from 4000 and
    // onTheirWay 600 add 400.
    if (int64_t(end - from) > int64_t(onTheirWay))
        inputUnreadAtStopFrames += end - from - onTheirWay;
}

void RingWatch::kernelCountAtStart(uint64_t machineCount) {
    mKernelCountFrom = machineCount;
    // While this flag is set, countedSoFar() takes the kernel's count since this baseline in place
    // of the looks' output.
    mKernelCounting = true;
}

void RingWatch::kernelCountAtStop(uint64_t machineCount) {
    const uint64_t from = mKernelCountFrom;
    // Without a start, or with a count that went backwards, the looks' output totals stand
    // unchanged.
    if (!mKernelCounting || machineCount < from) return;
    const uint64_t mixed = machineCount - from;
    // The kernel's count is what it mixed: a look that saw more behind (a
    // position the kernel published and had not mixed yet) counts no more.
    outputBehindFrames = std::min(outputBehindFrames, mixed);
    // For example, 300 frames mixed with 120 seen by looks gives 180 here; 400 seen by looks is
    // cut to 300, leaving 0.
    mixedUnwrittenFrames = mixed - outputBehindFrames;
    mKernelCounting = false;
}

uint64_t RingWatch::countedSoFar(uint64_t machineCount) const {
    const uint64_t from = mKernelCountFrom;
    // The kernel's count since its start covers the looks' output behind, so it replaces that
    // count while counting and is clamped to 0 if it went backwards.
    const uint64_t output = !mKernelCounting       ? mBehindSoFar.load(std::memory_order_relaxed)
                            : machineCount >= from ? machineCount - from
                                                   : 0;
    return output + mInputSoFar.load(std::memory_order_relaxed);
}

namespace {
constexpr uint32_t kInputRingType = 4, kOutputRingType = 5;
} // namespace

MappedRings::MappedRings() {
    hx::iokit::setMapObserver([this](const hx::iokit::MappedArea& a) {
        if (a.type != kInputRingType && a.type != kOutputRingType) return;
        std::atomic<const AudioSM*>& ring = a.type == kInputRingType ? mInput : mOutput;
        const auto* at = reinterpret_cast<const AudioSM*>(uintptr_t(a.address));
        // A mapping smaller than AudioSM is ignored; an unmapping clears the slot only if it still
        // holds that address, so a newer mapping is kept.
        if (a.mapped && a.size >= sizeof(AudioSM))
            ring.store(at);
        else if (!a.mapped)
            ring.compare_exchange_strong(at, nullptr);
    });
}

MappedRings::~MappedRings() {
    // An empty observer ends the callbacks, which capture this object.
    hx::iokit::setMapObserver({});
}

void MappedRings::look(RingWatch& watch, uint32_t cycleFrames) const {
    // Each call loads the rings mapped at that moment, so a ring unmapped between looks arrives as
    // null and the look is skipped.
    watch.look(mInput.load(), mOutput.load(), cycleFrames);
}

void MappedRings::lookAtStop(RingWatch& watch, uint64_t onTheirWay) const {
    watch.lookAtStop(mInput.load(), mOutput.load(), onTheirWay);
}

} // namespace hx::sim
