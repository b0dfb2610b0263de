// The output mixer's tables and the log of the tables the mixer took.
//
// Request handling edits the fraction and routing tables; the real-time
// mixer takes one whole set per packet. Sets pass from the request side to
// the real-time side through three buffers and one atomic index (a triple
// buffer): the writer fills the buffer it owns and swaps it in, the mixer
// swaps in the newest set when one is waiting and keeps its own buffer for
// the whole packet. Neither side waits or locks; a packet never sees half of
// an edit.
//
// Each set taken for the first time (or again after the mixer, its channel
// count or the output position changed under it) is logged with the first
// output frame it applies to, so every mixed frame can be computed again
// from what the mixer read.
#pragma once

#include <atomic>
#include <cstdint>

#include "abi/QN_Fraction.h"

// One set of the mixer's tables. The generation numbers the sets in the
// order request handling published them (1 the defaults).
struct MixerTables {
    QN_Fraction left[32];
    QN_Fraction right[32];
    char routing[32];
    uint64_t generation;
};

// The playback channels a log record carries: more than any output mixer
// folds (six).
constexpr uint32_t kMixerLogChannels = 8;

// One logged take: from the output frame firstFrame (the device's output
// position, 0 at the stream's start; a frame lower than the record before
// starts a new stream) the mixer folds `channels` playback channels with
// these fractions and routes output pair k by routing[k]. channels 0: no
// output mixer runs, frames pass unchanged.
struct MixerTableRecord {
    uint64_t firstFrame = 0;
    uint64_t generation = 0;
    uint32_t channels = 0;
    QN_Fraction left[kMixerLogChannels] = {};
    QN_Fraction right[kMixerLogChannels] = {};
    uint8_t routing[kMixerLogChannels / 2] = {};
};

// The three buffers. publish runs on the request side (callers serialise
// their publishes), take on the real-time side (one mixer at a time).
class MixerTableExchange {
public:
    explicit MixerTableExchange(const MixerTables& initial) {
        for (MixerTables& t : mBuffers)
            t = initial;
    }
    // Copies the set into the writer's buffer and hands it to the mixer.
    void publish(const MixerTables& tables) {
        mBuffers[mBack] = tables;
        mBack = mMiddle.exchange(mBack | kFresh, std::memory_order_acq_rel) & kIndex;
    }
    // The newest published set, the mixer's until its next take.
    MixerTables& take() {
        if (mMiddle.load(std::memory_order_relaxed) & kFresh)
            mFront = mMiddle.exchange(mFront, std::memory_order_acq_rel) & kIndex;
        return mBuffers[mFront];
    }

private:
    static constexpr uint32_t kIndex = 3, kFresh = 4;
    MixerTables mBuffers[3];
    uint32_t mBack = 2;               // the writer's
    std::atomic<uint32_t> mMiddle{1}; // waiting for the mixer, fresh bit
    uint32_t mFront = 0;              // the mixer's
};
