// What a road reads, as its IO runs, of the figures its writers state about
// the round trip (the loopback check's expected one: LoopbackCheck.h).
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "abi/AudioSM.h"
#include "sim/LoopbackCheck.h"
#include "sim/SimReport.h"
#include "sim/harness/kernel/HarnessTypes.h"

namespace hx::sim {

// A figure seen once a cycle: the first one, and whether a later one
// differed (the road's round trip then did not hold over the run).
class StatedFigure {
public:
    void see(int64_t value) {
        int64_t none = kNone;
        if (!mFirst.compare_exchange_strong(none, value) && none != value) mChanged = true;
    }
    bool known() const { return mFirst.load() != kNone; }
    int64_t first() const { return mFirst.load(); }
    bool changed() const { return mChanged.load(); }

private:
    static constexpr int64_t kNone = INT64_MIN;
    std::atomic<int64_t> mFirst{kNone};
    std::atomic<bool> mChanged{false};
};

// The write offset an output ring's writer states in it with every write
// (the frames past its position that it writes the cycle's window at, the
// word the kernel takes the written end from); -1 where no ring is mapped
// or nothing was written to it since it was laid out (the word is 0 then).
inline int64_t statedWriteOffset(const AudioSM* ring) {
    if (!ring) return -1;
    const uint64_t offset = audiosm::load64(
        reinterpret_cast<const char*>(ring) + offsetof(AudioSM, mWriteOffset), __ATOMIC_ACQUIRE);
    return offset ? int64_t(offset) : -1;
}

// The round trip a road states for the HX-5100 on its nominal clock: `ahead`,
// the frames past the place a frame's input is read at that its writer puts
// the frame's output at, on the kernel's rings' own (the model's loopback
// delay and the frames of the device clock's first 2 ms:
// loopback::kernelRoundTrip). The device and HAL
// roads' `ahead` is the device layer's write-ahead. The server road's is the
// plug-in's write-ahead, plus the host's distance between a cycle's output
// and input sample times where the client counts what it plays from its
// first cycle; a client that plays counter n at output sample time n has
// the write-ahead alone (its round trip is on the device's timeline).
inline int64_t
statedRoundTrip(int64_t ahead, uint32_t rate,
                uint32_t loopbackDelayFrames = hx::harness::HarnessOptions{}.loopbackDelayFrames) {
    return ahead + hx::sim::loopback::kernelRoundTrip(rate, loopbackDelayFrames);
}

// The device's parts of statedRoundTrip, in words, for the report.
inline std::vector<Report::RoundTripPart> deviceRoundTripParts(
    uint32_t rate,
    uint32_t loopbackDelayFrames = hx::harness::HarnessOptions{}.loopbackDelayFrames) {
    return {{"the device's loopback delay", int64_t(loopbackDelayFrames)},
            {"the device clock's first 2 ms (its converter starts two packets in)",
             hx::sim::loopback::deviceClockFramesOfTwoMs(rate, 0)}};
}

// The kernel road's: the round trip the HX-5100's kernel rings state, which
// the harness client's positions carry (its write-ahead is no part of it),
// at the harness's rate, loopback delay and device clock, on or off nominal
// (loopback::kernelRoundTrip). The first-generation Farlane is an HX-5100 to
// its isochronous path (the same clock, FIFO and loopback), so it states the
// same figure. Not stated (kNoRoundTrip): a clock with jitter (the second
// packet's draw moves it), a model the caller built (not the one these
// figures are of), a device whose source is not the loopback, and the
// multi-channel devices, whose converters start with their first queued
// packet on a clock that starts at the first transaction and whose capture
// is taken from a buffer when each transport fetches it: the frames between
// the two follow when the transports' first transfers come, a figure no
// device publishes.
inline int64_t kernelRoadRoundTrip(const hx::harness::HarnessOptions& o) {
    using hx::harness::DeviceKind;
    if ((o.device != DeviceKind::HX5100 && o.device != DeviceKind::Farlane1) || o.model ||
        o.jitterNanos || !o.loopback)
        return hx::sim::loopback::kNoRoundTrip;
    return hx::sim::loopback::kernelRoundTrip(o.rate, o.loopbackDelayFrames, o.ppm);
}

// The kernel road's after a break the kernel told, its recovery restarting
// the stream: the recovery takes the streaming interfaces' bandwidth away
// (their zero-bandwidth alternates) before it selects them again, which
// ends the device's stream, so the new one starts its clock with its first
// packet and fills the FIFO to its start level as the first stream did. Its
// round trip is the first stream's, stated for the same devices and
// machines (kernelRoadRoundTrip).
inline int64_t kernelRoadRestartRoundTrip(const hx::harness::HarnessOptions& o) {
    return kernelRoadRoundTrip(o);
}

} // namespace hx::sim
