// The loss causes a harness can see in the rings between the kernel and a
// user-side IO thread.
#pragma once

#include <atomic>
#include <cstdint>

struct AudioSM;

namespace hx::sim {

// What the harness sees of the device layer's rings, looked at once a
// cycle: output frames the kernel reached before the layer had written them
// (its output position past the client ring's written end), and input
// frames the kernel overwrote before the layer read them (its input position
// more than a ring ahead of the layer's), and input frames the layer passed
// over unread (its read position moved on by more than the buffer the
// cycle reads: it read again from the newest buffer after falling more
// than a ring behind, its output moved on as far, and what the kernel
// reached of the output meanwhile counts as output behind). Positions only move on, so each frame
// is counted once.
struct RingWatch {
    uint64_t outputBehindFrames = 0;
    uint64_t inputOverwrittenFrames = 0;
    uint64_t inputPassedOverFrames = 0;
    // Input frames the kernel had written that no cycle had read when the
    // run stopped its IO, beyond those the run lets be on their way there
    // (a thread still catching up after a stall, or one the host did not
    // run: what it never read is missing from the recording).
    uint64_t inputUnreadAtStopFrames = 0;
    // Once a cycle, with the frames the cycle reads (0: not known, nothing
    // is counted as passed over).
    void look(const AudioSM* input, const AudioSM* output, uint32_t cycleFrames = 0);
    // Once, where the run stops the IO (before the stop): onTheirWay is how
    // many unread frames of the ring the run's length lets be on their way.
    void lookAtStop(const AudioSM* input, const AudioSM* output, uint64_t onTheirWay);

    // Output frames the kernel mixed past the end the layer had written
    // that no look saw behind: the kernel publishes its output position
    // before it mixes a service's packets, so what it mixed of a window the
    // layer wrote just after shows in no position a look reads. The
    // kernel's own count (a machine statistic: every frame it mixed past
    // the written end) says how many; the looks' output behind are among
    // those (the kernel had mixed each frame up to the position it
    // published), so only the rest count here, and each frame once. The
    // kernel's count bounds the looks' too: at the stop, output behind is
    // at most what the kernel mixed.
    uint64_t mixedUnwrittenFrames = 0;
    // The kernel's count once before the IO starts, and once where the run
    // stops the IO (before the stop, after the last look).
    void kernelCountAtStart(uint64_t machineCount);
    void kernelCountAtStop(uint64_t machineCount);
    // The frames the rings and the kernel's count (machineCount, read now)
    // cover so far, each once: for another thread than the looks' (a
    // stream break's placing, which takes the causes counted before it).
    uint64_t countedSoFar(uint64_t machineCount) const;

private:
    uint64_t mOutCounted = 0;  // output counted up to this position
    uint64_t mInCounted = 0;   // input counted up to this position
    uint64_t mLastRead = 0;    // the layer's read position at the last look
    uint64_t mLastWritten = 0; // the output's written end at the last look
    bool mStarted = false;
    std::atomic<uint64_t> mKernelCountFrom{0};
    std::atomic<bool> mKernelCounting{false};
    // What the looks counted, published at the end of each.
    std::atomic<uint64_t> mBehindSoFar{0};
    std::atomic<uint64_t> mInputSoFar{0};
};

// The rings a plug-in loaded in this process maps, followed through the
// user-side IOKit calls' mapping hook while it exists (the input ring,
// memory type 4, and the client's output ring, type 5; the latest mapping of
// each, null once unmapped). For the roads whose rings only the plug-in
// holds: look() then counts what the rings show, once an IO cycle.
class MappedRings {
public:
    MappedRings();
    ~MappedRings();
    MappedRings(const MappedRings&) = delete;
    MappedRings& operator=(const MappedRings&) = delete;
    // Looks at the rings mapped now (from an IO cycle, which no remapping
    // runs under).
    void look(RingWatch& watch, uint32_t cycleFrames) const;
    // Where the run stops the IO, while it still runs (nothing remaps the
    // rings of a running IO).
    void lookAtStop(RingWatch& watch, uint64_t onTheirWay) const;
    // The output ring mapped now (null: none), for what its writer states
    // in it (the write offset).
    const AudioSM* outputRing() const { return mOutput.load(); }

private:
    std::atomic<const AudioSM*> mInput{nullptr};
    std::atomic<const AudioSM*> mOutput{nullptr};
};

} // namespace hx::sim
