#include "sim/LossCover.h"

#include <algorithm>

#include "sim/SimReport.h"

namespace hx::sim {

uint64_t coveredFrames(const LossCauseCounts& c) {
    const uint64_t machineEdge =
        std::max(std::max(c.machineOutput, c.machineCapture) + c.hostPaused,
                 c.plugInInput + c.ioBehindAtStop);
    const uint64_t ioThread = std::max(c.layerLate, c.rings);
    return machineEdge + c.plugInOutput + c.hostDropped + ioThread + c.outWrittenLate;
}

LossCauseCounts machineCauseCounts(const hx::harness::DeviceFacts& f) {
    LossCauseCounts c;
    c.machineOutput = f.fifoUnderrunFrames + f.fifoOverrunFrames + f.framesDropped +
                      f.framesRepeated + f.fifoDryAtEndFrames;
    c.machineCapture = f.inFramesLost;
    c.outWrittenLate = f.outWrittenLateFrames;
    return c;
}

LossCauseCounts lossCauseCounts(const Report& r) {
    LossCauseCounts c = machineCauseCounts(r.machine);
    c.hostPaused = r.hostPausedFrames;
    c.plugInInput = r.plugInInputUnderrunFrames;
    c.ioBehindAtStop = r.ioBehindAtStopFrames;
    c.plugInOutput = r.plugInOutputUnderrunFrames;
    c.hostDropped = r.hostDroppedFrames;
    c.layerLate = r.layerLateFrames;
    c.rings = r.ringOutputBehindFrames + r.ringMixedUnwrittenFrames + r.ringInputOverwrittenFrames +
              r.ringInputPassedOverFrames + r.ringInputUnreadAtStopFrames;
    return c;
}

namespace {

// A cause placed in the recording: every frame lost from its place on, and
// before it no more than the other causes had counted by then.
uint64_t placedCover(uint64_t fromPlace, uint64_t causesBefore, uint64_t lost) {
    const uint64_t from = std::min(fromPlace, lost);
    return from + std::min(lost - from, causesBefore);
}

} // namespace

uint64_t coveredLostFrames(const Report& r, uint64_t lost) {
    // Each placed cause covers every frame lost from its place on; the
    // frames before it only what the other causes had covered by then (what
    // they count later is among its frames already). Each placement covers
    // every frame at most once; the earlier one covers more, and the two
    // are not added up (the later one's frames are among the earlier one's).
    if (r.causesBeforeBreakFrames || r.causesBeforeMachineLossFrames) {
        uint64_t covered = 0;
        if (r.causesBeforeBreakFrames)
            covered = placedCover(r.streamBreakFrames, *r.causesBeforeBreakFrames, lost);
        if (r.causesBeforeMachineLossFrames)
            covered = std::max(
                covered, placedCover(r.machineLossFrames, *r.causesBeforeMachineLossFrames, lost));
        return covered;
    }
    return std::min(lost, coveredFrames(lossCauseCounts(r)) + r.streamBreakFrames);
}

size_t breakBegins(size_t placed, size_t recorded,
                   const std::function<uint64_t(size_t frames)>& lostBefore) {
    // A placement at the recording's last frame or past it has no frame of
    // its own to tell by.
    if (placed == 0 || placed + 1 >= recorded) return placed;
    const uint64_t atPlaced = lostBefore(placed);
    if (lostBefore(placed + 1) == atPlaced) return placed; // it came back matched
    // The earliest k with every frame of [k, placed) lost: the frames of a
    // stretch from k up count placed - k lost, and once a stretch takes in
    // a frame that is not lost it never does again further back.
    size_t lo = 0, hi = placed; // [hi, placed) all lost
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (atPlaced - lostBefore(mid) == placed - mid)
            hi = mid;
        else
            lo = mid + 1;
    }
    return hi;
}

uint64_t lostFromWhereItBegan(size_t placed, size_t recorded,
                              const std::function<uint64_t(size_t frames)>& lostBefore,
                              uint64_t lost) {
    const uint64_t before = lostBefore(breakBegins(placed, recorded, lostBefore));
    return lost > before ? lost - before : 0;
}

} // namespace hx::sim
