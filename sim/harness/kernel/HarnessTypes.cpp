/*
 * Implements the small helpers the header declares: the sample value the default mix returns, the
 * extra byte a client writes per output frame, the channel counts, the default write-ahead, and
 * the text summary of a report.
 */
#include "sim/harness/kernel/HarnessTypes.h"

#include <algorithm>
#include <sstream>

namespace hx::harness {

int32_t mixRoundTrip(int32_t sample) {
    // The arithmetic shift keeps the sign, and dividing by 2 truncates toward zero, as the mixer
    // does: 0x300 gives 3, then 2, then 0x200; -0x300 gives -3, then -2, then -0x200.
    const int32_t v = sample >> 8;
    // Shifting as unsigned keeps a negative value's left shift defined; the low 8 bits of the
    // input are dropped.
    return int32_t(uint32_t((v / 2) * 2) << 8);
}

uint8_t extraByteOf(uint64_t frame, uint32_t index) {
    // Frame 0x1234 gives 0x34 at an even index and 0x80 | 0x12 = 0x92 at an odd one; the odd byte
    // always has its top bit set and repeats every 32768 frames.
    return index % 2 == 0 ? uint8_t(frame) : uint8_t(0x80 | ((frame >> 8) & 0x7F));
}

uint32_t inputChannels(const HarnessOptions& o) {
    return o.channels;
}

uint32_t outputChannels(const HarnessOptions& o) {
    // An outChannels of 0 means as many outputs as inputs.
    return o.outChannels ? o.outChannels : o.channels;
}

uint32_t defaultWriteAheadFrames(uint32_t rate) {
    constexpr uint64_t kFramesAt48k = 880;
    // Rounds up: 96000 Hz gives 1760 frames, and 44100 Hz gives 809, which the max below raises to
    // 880.
    const uint64_t scaled = (kFramesAt48k * rate + 47999) / 48000;
    return uint32_t(std::max(kFramesAt48k, scaled));
}

std::string describe(const HarnessReport& r) {
    std::ostringstream o;
    o << "device: " << r.vendorName << " " << r.productName << " (serial " << r.serialNumber
      << ")\n";
    // The hex flag set here stays on until the driver line restores decimal, so the firmware words
    // print in hex too.
    o << std::hex << "identifiers: vendor 0x" << r.vendorID << " product 0x" << r.productID
      << " release 0x" << r.release << "\n";
    o << "firmware: 0x" << r.firmwareVersion << " \"" << r.firmwareVersionText << "\"\n";
    o << "driver: 0x" << r.driverVersion << std::dec << "\n";
    o << "bus: " << (r.highSpeed ? "high" : "full") << " speed\n";
    o << "configured: " << (r.configured ? "yes" : "no") << "\n";
    o << "rate: " << r.rate << " Hz, channels in " << r.inChannels << " out " << r.outChannels
      << ", " << r.resolution << " bits\n";
    o << "alternates: in " << r.inAlternate << " out " << r.outAlternate << "\n";
    o << "converters: in " << r.inputConverter << " out " << r.outputConverter << "\n";
    o << "routing: " << (r.routing == Routing::Pass ? "pass" : "mix") << "\n";
    if (!r.transport.empty()) o << "transport: " << r.transport << "\n";
    // Only the identity is hex here; decimal is restored before the frame counts.
    o << "client: type " << r.clientType << ", slot " << r.slot << ", identity 0x" << std::hex
      << r.identity << std::dec << "\n";
    o << "frames: in " << r.framesIn << " out " << r.framesOut << " (device sent "
      << r.deviceFramesIn << ", received " << r.deviceFramesOut << ")\n";
    o << "stream breaks: " << r.streamBreaks << "\n";
    o << "pattern errors: " << r.patternErrors << "\n";
    o << "device FIFO: min " << r.fifoMin << " max " << r.fifoMax;
    if (r.fifoLock) o << " at lock " << *r.fifoLock;
    o << "\n";
    o << "device frames: " << r.fifoUnderrunFrames << " played from an empty FIFO, "
      << r.fifoOverrunFrames << " thrown away at a full one, " << r.inFramesLost
      << " captured and never sent\n";
    if (r.bulkTransport)
        o << "bulk transport: " << r.keepAlivePackets << " keep-alive packets, " << r.keepAliveGaps
          << " gaps, " << r.guardInserts << " guard inserts, " << r.underruns << " underruns\n";
    if (r.latencyKnown)
        o << "latency: " << r.latencyFrames << " frames" << (r.latencyConstant ? " (constant)" : "")
          << "\n";
    else
        o << "latency: unknown\n";
    o << "loopback: " << (r.matched ? "matched" : "not matched") << ", " << r.framesChecked
      << " frames checked, " << r.mismatches << " mismatches";
    if (r.silentFrames) o << ", " << r.silentFrames << " came back silent";
    if (r.staleFrames) o << ", " << r.staleFrames << " came back whole ring laps late";
    // Every class the one check counts lost (early, differing, missing and
    // shifted too), by name.
    if (r.loopback) o << "; lost " << r.loopback->lost() << ": " << r.loopback->lostText();
    o << "\n";
    // The recovery line appears only when a recovery ran or frames were checked after one.
    if (r.recoveries || r.framesCheckedAfterRecovery)
        o << "recoveries: " << r.recoveries << ", stream "
          << (r.streamRecovered ? "came back" : "did not come back") << ", loopback after "
          << (r.matchedAfterRecovery ? "matched" : "not matched") << " ("
          << r.framesCheckedAfterRecovery << " frames checked)\n";
    return o.str();
}

} // namespace hx::harness
