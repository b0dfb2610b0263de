#include "sim/LossCover.h"

#include <algorithm>

#include "sim/SimReport.h"

namespace hx::sim {

uint64_t coveredFrames(const LossCauseCounts& c) {
    const uint64_t machineEdge =
        std::max(std::max(c.machineOutput, c.machineCapture) + c.hostPaused, c.plugInInput);
    const uint64_t ioThread = std::max(c.layerLate, c.rings);
    return machineEdge + c.plugInOutput + c.hostDropped + ioThread;
}

LossCauseCounts machineCauseCounts(const hx::harness::DeviceFacts& f) {
    LossCauseCounts c;
    c.machineOutput = f.fifoUnderrunFrames + f.fifoOverrunFrames + f.framesDropped +
                      f.framesRepeated + f.fifoDryAtEndFrames;
    c.machineCapture = f.inFramesLost;
    return c;
}

LossCauseCounts lossCauseCounts(const Report& r) {
    const hx::harness::HarnessReport& m = r.machine;
    LossCauseCounts c;
    c.machineOutput = m.fifoUnderrunFrames + m.fifoOverrunFrames + m.framesDropped +
                      m.framesRepeated + m.fifoDryAtEndFrames;
    c.machineCapture = m.inFramesLost;
    c.hostPaused = r.hostPausedFrames;
    c.plugInInput = r.plugInInputUnderrunFrames;
    c.plugInOutput = r.plugInOutputUnderrunFrames;
    c.hostDropped = r.hostDroppedFrames;
    c.layerLate = r.layerLateFrames;
    c.rings = r.ringOutputBehindFrames + r.ringInputOverwrittenFrames +
              r.ringInputPassedOverFrames + r.ringInputUnreadAtStopFrames;
    return c;
}

uint64_t coveredLostFrames(const Report& r, uint64_t lost) {
    if (r.causesBeforeBreakFrames) {
        // A placed break covers every frame lost from it on; the frames
        // before it only what the other causes had covered by then (what
        // they count later is among the break's frames already).
        const uint64_t breaks = std::min(r.streamBreakFrames, lost);
        return breaks + std::min(lost - breaks, *r.causesBeforeBreakFrames);
    }
    return std::min(lost, coveredFrames(lossCauseCounts(r)) + r.streamBreakFrames);
}

} // namespace hx::sim
