#include "sim/SimReport.h"

#include "sim/LossCover.h"

#include "abi/QN_StateChange.h"
#include "driver/engine/ZrIOReturnNames.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace hx::sim {

namespace {

void line(std::string& out, const char* key, const std::string& value) {
    char k[32];
    std::snprintf(k, sizeof k, "%s:", key);
    char buf[48];
    // At least one space after the key.
    std::snprintf(buf, sizeof buf, "%-16s%s", k, std::strlen(k) >= 16 ? " " : "");
    out += buf;
    out += value;
    out += '\n';
}

std::string fmt(const char* f, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

std::string orUnknown(const std::string& s) {
    return s.empty() ? "(unknown)" : s;
}

std::string fourCC(uint32_t code) {
    std::string s = "'";
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((code >> shift) & 0xFF);
    return s + "'";
}

bool printableCode(uint32_t code) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned c = (code >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A value read through the HAL, or the status its call answered instead.
std::string orStatus(const Report::Hal::Status& status, const std::string& value) {
    if (!status) return "(not read)";
    return *status == 0 ? value : "(status " + statusText(*status) + ")";
}

// A set's status, or that it was not sent.
std::string setText(const Report::Hal::Status& status) {
    return status ? statusText(*status) : std::string("not sent");
}

std::string formatText(const Report::Hal::Format& f) {
    if (f.status != 0) return orStatus(f.status, "");
    return fmt("%.0f Hz, %s, flags 0x%X, %u ch, %u bit, %u bytes per frame", f.rate,
               fourCC(f.formatID).c_str(), unsigned(f.flags), unsigned(f.channels),
               unsigned(f.bits), unsigned(f.bytesPerFrame));
}

// The output frames the kernel mixed before the layer wrote them that no
// ring look saw behind (its own count less the looks'): a cause of its own
// on the rings' part of the causes line, shown once there are any.
struct MixedUnwritten {
    uint64_t frames = 0;
    std::string text;
};
MixedUnwritten mixedUnwrittenCause(const Report& r) {
    if (!r.ringMixedUnwrittenFrames) return {};
    return {r.ringMixedUnwrittenFrames,
            fmt(", mixed before written %llu", (unsigned long long)r.ringMixedUnwrittenFrames)};
}

// " = 1281 (words) + 500 (words) ..." when the parts add up to the stated
// figure; "" otherwise.
std::string roundTripPartsText(const std::vector<Report::RoundTripPart>& parts, int64_t stated) {
    int64_t sum = 0;
    std::string out;
    for (const Report::RoundTripPart& p : parts) {
        sum += p.frames;
        out += fmt("%s%lld %s", out.empty() ? " = " : " + ", (long long)p.frames, p.words.c_str());
    }
    return !parts.empty() && sum == stated ? out : std::string();
}

} // namespace

std::string statusText(int32_t status) {
    if (status == 0) return "0";
    const uint32_t code = uint32_t(status);
    if (printableCode(code)) return fourCC(code);
    return ZrIOReturnText(IOReturn(code));
}

std::string stateChangeName(uint32_t code) {
    switch (code) {
    case STC_STREAM_BROKEN:
        return "stream broken";
    case STC_NewConfig:
        return "new configuration";
    case STC_VolumeChanged:
        return "volume changed";
    case STC_MuteChanged:
        return "mute changed";
    case STC_MonitorChanged:
        return "monitor changed";
    case STC_ChangeWolfson:
        return "converter settings changed";
    case STC_ChangeDataSource:
        return "data source changed";
    case STC_ClientAttached:
        return "client attached";
    case STC_ClientDetached:
        return "client detached";
    case STC_SystemWakeUp:
        return "system wake-up";
    case STC_ConfigurationDone:
        return "configuration done";
    case STC_FirmwareUpdateMode:
        return "firmware update mode";
    case STC_HogOwnerChanged:
        return "hog owner changed";
    case STC_ChannelModeChanged:
        return "channel mode changed";
    case STC_LAUNCHCONTROLPANEL:
        return "launch control panel";
    case STC_DeviceStatusChanged:
        return "device status changed";
    case STC_FootswitchModeStored:
        return "foot switch mode stored";
    case STC_FootswitchProtocolStored:
        return "foot switch protocol stored";
    case STC_MixerFractionsStored:
        return "mixer fractions stored";
    case STC_RoutingMatrixStored:
        return "routing matrix stored";
    case STC_ReverbBuffersStored:
        return "DSP parameters stored";
    case STC_MixerValuesChanged:
        return "mixer values changed";
    case STC_DigiOutModeChanged:
        return "digital output mode changed";
    case STC_SampleCkSrcChanged:
        return "clock source changed";
    case STC_MixerModeChanged:
        return "mixer mode changed";
    case STC_ConfiguredByClient:
        return "configured by a client";
    case STC_MixerBufferStored:
        return "mixer buffer stored";
    case STC_SystemSleep:
        return "system sleep";
    case STC_StreamRestartedAfterWake:
        return "stream restarted after wake";
    case STC_SorvikChannelMapChanged:
        return "channel map changed";
    case STC_SorvikNameChanged:
        return "name changed";
    case STC_ServiceTerminates:
        return "service terminates";
    default:
        return "code " + std::to_string(code);
    }
}

std::string stateChangeCounts(const std::vector<uint32_t>& codes, size_t width) {
    if (codes.empty()) return "none";
    std::vector<std::pair<uint32_t, uint64_t>> counts; // in order of first appearance
    for (const uint32_t code : codes) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [code](const auto& c) { return c.first == code; });
        if (it == counts.end())
            counts.emplace_back(code, 1);
        else
            ++it->second;
    }
    std::string out = std::to_string(codes.size()) + ": ";
    const std::string tail = " (in order in the driver log)";
    for (size_t i = 0; i < counts.size(); ++i) {
        const std::string item = (i ? ", " : "") + stateChangeName(counts[i].first) + " " +
                                 std::to_string(counts[i].second);
        // What does not fit is counted together (room kept for that while
        // kinds are left): the driver log has it all.
        const size_t left = counts.size() - i - 1;
        if (out.size() + item.size() + (left ? 32 : 0) + tail.size() > width) {
            uint64_t rest = 0;
            for (size_t k = i; k < counts.size(); ++k)
                rest += counts[k].second;
            out += ", " + std::to_string(rest) + " more of " + std::to_string(counts.size() - i) +
                   " kinds";
            break;
        }
        out += item;
    }
    return out + tail;
}

std::string stateChangeCodes(const std::vector<uint32_t>& codes) {
    std::string out;
    for (const uint32_t code : codes)
        out += (out.empty() ? "" : " ") + std::to_string(code);
    return out;
}

uint64_t lostFrames(const Report& r) {
    const hx::harness::HarnessReport& m = r.machine;
    return m.fifoUnderrunFrames + m.fifoOverrunFrames + m.framesDropped + m.framesRepeated +
           m.inFramesLost;
}

PlugInUnderruns plugInUnderruns(const std::string& log) {
    PlugInUnderruns u;
    size_t at = 0;
    while ((at = log.find("UNDERRUN", at)) != std::string::npos) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end;
        unsigned long long serving = 0, needs = 0, missed = 0;
        if (const size_t m = line.find(" missed ");
            m != std::string::npos && std::sscanf(line.c_str() + m, " missed %llu", &missed) == 1) {
            ++u.lines;
            u.inputFrames += missed;
        } else if (std::sscanf(line.c_str(), "UNDERRUN serving %llu frames, the system needs %llu",
                               &serving, &needs) == 2) {
            ++u.lines;
            u.outputFrames += needs > serving ? needs - serving : 0;
        }
    }
    return u;
}

std::string formatReport(const Report& r) {
    const hx::harness::HarnessReport& m = r.machine;
    std::string out;
    line(out, "device",
         fmt("%s, %s (vendor 0x%04X, product 0x%04X)", orUnknown(m.productName).c_str(),
             orUnknown(m.vendorName).c_str(), m.vendorID, m.productID));
    line(out, "firmware", orUnknown(r.firmware));
    line(out, "driver", orUnknown(r.driver) + " " + orUnknown(r.driverVersion));
    line(out, "speed", fmt("%s, device clock %+d ppm", speedName(r.speed), int(r.ppm)));
    line(out, "rate", fmt("%u Hz (asked %u Hz)", unsigned(m.rate), unsigned(r.askedRate)));
    line(out, "channels", fmt("%u in, %u out", unsigned(m.inChannels), unsigned(m.outChannels)));
    line(out, "resolution",
         fmt("%u bit in, %u bit out", unsigned(m.resolution), unsigned(m.resolution)));
    line(out, "alternates", fmt("in %d, out %d", m.inAlternate, m.outAlternate));
    line(out, "converters",
         fmt("encode %s, decode %s", orUnknown(m.outputConverter).c_str(),
             orUnknown(m.inputConverter).c_str()));
    line(out, "routing",
         std::string(r.routing == Routing::Mix ? "mix (output pair 0 = mixer's halved sum)"
                                               : "pass (output pair 0 = playback 1/2)") +
             (r.panelRouting.empty() ? "" : ", then " + r.panelRouting));
    line(out, "client",
         fmt("type %u, slot %d, identity 0x%016llX", unsigned(m.clientType), m.slot,
             (unsigned long long)m.identity));
    line(out, "transport", transportName(r.transport));
    if (r.layer) {
        const Report::Layer& l = *r.layer;
        line(out, "layer device", fmt("\"%s\", UID \"%s\"", l.deviceName.c_str(), l.uid.c_str()));
        line(out, "layer client",
             fmt("type %d, frame size %u", l.clientType, unsigned(l.frameSize)));
        line(out, "layer latency",
             fmt("in %u, out %u frames, write-ahead %llu", unsigned(l.inputLatency),
                 unsigned(l.outputLatency), (unsigned long long)l.writeAhead));
        line(out, "io cycles",
             fmt("%llu, overloads %llu", (unsigned long long)l.ioCycles,
                 (unsigned long long)l.overloads));
        line(out, "layer breaks",
             fmt("heard %llu of the %llu made once its IO attached",
                 (unsigned long long)l.breaksHeard, (unsigned long long)l.breaksMade));
    }
    if (r.server)
        for (const auto& [name, value] : r.server->lines)
            line(out, name.c_str(), value);
    if (r.hal) {
        const Report::Hal& h = *r.hal;
        line(out, "hal plug-in",
             fmt("object %u, load status %s", unsigned(h.plugInID),
                 statusText(h.loadStatus).c_str()));
        if (!h.deviceID)
            line(out, "hal device", "(not found)");
        else
            line(out, "hal device",
                 fmt("ID %u, streams in ", unsigned(h.deviceID)) +
                     orStatus(h.inStreamStatus, fmt("%u", unsigned(h.inStreamID))) + ", out " +
                     orStatus(h.outStreamStatus, fmt("%u", unsigned(h.outStreamID))));
        line(out, "hal name", orStatus(h.nameStatus, "\"" + h.name + "\""));
        line(out, "hal uid", orStatus(h.uidStatus, "\"" + h.uid + "\""));
        line(out, "hal rate",
             orStatus(h.rateStatus, fmt("%.0f Hz", h.rate)) + ", 'nsrt' set " +
                 setText(h.rateSetStatus));
        line(out, "hal routing", "'QnRM' set " + setText(h.routingStatus));
        line(out, "hal frame size",
             orStatus(h.frameSizeStatus, fmt("%u frames", unsigned(h.frameSize))) +
                 (h.frameSizeAsked ? ", 'fsiz' set " + setText(h.frameSizeSetStatus)
                                   : std::string(", the plug-in's default (not asked)")));
        line(out, "hal format in", formatText(h.inFormat));
        line(out, "hal format out", formatText(h.outFormat));
        line(out, "hal latency",
             "in " + orStatus(h.inLatencyStatus, fmt("%u", unsigned(h.inLatency))) + ", out " +
                 orStatus(h.outLatencyStatus, fmt("%u", unsigned(h.outLatency))) + " frames");
        line(out, "hal io",
             fmt("%llu cycles, %llu frames out, %llu frames in", (unsigned long long)h.ioCycles,
                 (unsigned long long)h.framesOut, (unsigned long long)h.framesIn));
    }
    // Across processes the kernel host's machine runs paced on the virtual
    // clock too, and the user side's time is its.
    const bool pacedAcross = r.clock == Clock::Virtual && r.transport == Transport::Process;
    line(out, "run",
         fmt("%.3f s of audio on the %s clock%s", r.seconds,
             clockName(pacedAcross ? Clock::Paced : r.clock),
             pacedAcross ? " (--virtual-clock runs paced across processes)" : "") +
             (r.startupSeconds
                  ? fmt(", after %.3f s of start-up (from the device's start to the client's "
                        "first frame)",
                        *r.startupSeconds)
                  : std::string()));
    if (r.procedureStall.asked) {
        const Report::ProcedureStall& s = r.procedureStall;
        // The wall time it slept and how far the procedure's clock moved
        // meanwhile: on the paced clock the machine stands for it (0).
        if (s.wallNanos)
            line(out, "procedure stall",
                 fmt("slept %.3f ms of wall time once, at %.6f s of its clock; its clock "
                     "moved %llu ns meanwhile",
                     double(s.wallNanos) / 1e6, double(s.clockFrom) / 1e9,
                     (unsigned long long)(s.clockTo - s.clockFrom)));
        else
            line(out, "procedure stall", "never reached");
    }
    if (r.kernelHeldMs >= 0)
        line(out, "kernel stall",
             fmt("the bus scheduler held %lld ms once (machine control)",
                 (long long)r.kernelHeldMs));
    line(out, "frames out",
         fmt("%llu (%.3f s at %u Hz)", (unsigned long long)m.framesOut,
             m.rate ? double(m.framesOut) / m.rate : 0.0, unsigned(m.rate)));
    line(out, "frames in", fmt("%llu", (unsigned long long)m.framesIn));
    line(out, "stream breaks", fmt("%u", unsigned(m.streamBreaks)));
    line(out, "pattern errors",
         fmt("%u", unsigned(std::min<uint64_t>(m.patternErrors, UINT32_MAX))));
    if (r.clock == Clock::Real)
        line(out, "host pauses",
             fmt("%llu (the machine stood still through each)", (unsigned long long)r.hostPauses));
    line(out, "lost frames",
         fmt("%llu (fifo underruns %llu, fifo overruns %llu, dropped %llu, repeated %llu, capture "
             "lost %llu)",
             (unsigned long long)lostFrames(r), (unsigned long long)m.fifoUnderrunFrames,
             (unsigned long long)m.fifoOverrunFrames, (unsigned long long)m.framesDropped,
             (unsigned long long)m.framesRepeated, (unsigned long long)m.inFramesLost));
    if (m.bulkTransport) {
        line(out, "keep-alive",
             fmt("%llu packets, %llu gaps", (unsigned long long)m.keepAlivePackets,
                 (unsigned long long)m.keepAliveGaps));
        line(out, "bulk output",
             fmt("%llu guard inserts, %llu underruns", (unsigned long long)m.guardInserts,
                 (unsigned long long)m.underruns));
    }
    if (m.fifoLock)
        line(out, "fifo fill",
             fmt("min %u, max %u frames over %llu readings",
                 unsigned(std::max<int64_t>(m.fifoMin, 0)),
                 unsigned(std::max<int64_t>(m.fifoMax, 0)), (unsigned long long)m.fifoSamples));
    else if (m.fifoSamples)
        // The roads whose client marks no first sound: the readings run from
        // the converter's start, priming included.
        line(out, "fifo fill",
             fmt("min %u, max %u frames over %llu readings, counted from the start of the "
                 "device's converter (this road marks no first sound to count from)",
                 unsigned(std::max<int64_t>(m.fifoMin, 0)),
                 unsigned(std::max<int64_t>(m.fifoMax, 0)), (unsigned long long)m.fifoSamples));
    else
        line(out, "fifo fill", "none: the device's converter never started playing");
    line(out, "latency",
         m.latencyKnown ? fmt("%lld frames", (long long)m.latencyFrames)
                        : std::string("(none found)"));
    std::string compared =
        fmt("%llu frames compared, %llu differ", (unsigned long long)m.framesChecked,
            (unsigned long long)m.mismatches);
    if (m.firstCheckedPlayed >= 0 && m.framesChecked) {
        const unsigned long long first = (unsigned long long)m.firstCheckedPlayed;
        compared += fmt(": played frames %llu to %llu", first, first + m.framesChecked - 1);
        if (m.framesOut > first + m.framesChecked)
            compared += fmt(", the last %llu still on their way at the end",
                            (unsigned long long)(m.framesOut - first - m.framesChecked));
        if (first > 0) compared += fmt(", the first %llu never came back", first);
    }
    line(out, "match", fmt("%s (%s)", m.matched ? "yes" : "no", compared.c_str()));
    if (r.loopback) {
        const hx::sim::loopback::Result& l = *r.loopback;
        // What the run asked for is in recorded frames, from the first
        // cycle's on (the round trip's frames before the first signal
        // included).
        line(out, "loopback",
             fmt("%llu frames from the first signal on (", (unsigned long long)l.counted) +
                 (l.asked ? fmt("asked %llu recorded", (unsigned long long)l.asked)
                          : std::string("asked: not known")) +
                 fmt("), %llu matched, %u timeline(s); lost %llu: ", (unsigned long long)l.matched,
                     unsigned(l.timelines), (unsigned long long)l.lost()) +
                 l.lostText() +
                 (l.tail ? fmt("; %llu played before a break came back inside it",
                               (unsigned long long)l.tail)
                         : std::string()));
        // The round trip found against the one the road's figures state.
        if (l.heard)
            line(out, "round trip",
                 l.roundTripChecked()
                     ? fmt("found %lld frames, stated %lld", (long long)l.roundTrip,
                           (long long)l.expectedRoundTrip) +
                           roundTripPartsText(r.roundTripParts, l.expectedRoundTrip) +
                           fmt(" (checked on %u of %u timeline(s)", unsigned(l.roundTripTimelines),
                               unsigned(l.timelines)) +
                           (l.shiftedTimelines ? fmt("): %u off", unsigned(l.shiftedTimelines))
                                               : std::string("): in step"))
                     : fmt("found %lld frames (none stated: not checked)", (long long)l.roundTrip));
        // Each lost frame against what counted it, each at most once: what
        // no count covers is unexplained.
        const uint64_t machine = lostFrames(r);
        const uint64_t counted = coveredLostFrames(r, l.lost());
        line(out, "loss causes",
             fmt("host cycles dropped %llu frames, plug-in underruns in %llu out %llu frames, ",
                 (unsigned long long)r.hostDroppedFrames,
                 (unsigned long long)r.plugInInputUnderrunFrames,
                 (unsigned long long)r.plugInOutputUnderrunFrames) +
                 (r.ioBehindAtStopFrames ? fmt("IO behind the clock at the stop %llu frames, ",
                                               (unsigned long long)r.ioBehindAtStopFrames)
                                         : std::string()) +
                 fmt("device layer late cycles %llu frames, ",
                     (unsigned long long)r.layerLateFrames) +
                 fmt("rings: output behind the kernel %llu, input overwritten %llu, passed over "
                     "%llu",
                     (unsigned long long)r.ringOutputBehindFrames,
                     (unsigned long long)r.ringInputOverwrittenFrames,
                     (unsigned long long)r.ringInputPassedOverFrames) +
                 mixedUnwrittenCause(r).text +
                 (r.ringInputUnreadAtStopFrames
                      ? fmt(", unread at the stop %llu",
                            (unsigned long long)r.ringInputUnreadAtStopFrames)
                      : std::string()) +
                 " frames, " +
                 fmt("stream breaks %u: %llu frames from the first on, ", unsigned(m.streamBreaks),
                     (unsigned long long)r.streamBreakFrames) +
                 (r.causesBeforeBreakFrames ? fmt("the other causes %llu frames before it, ",
                                                  (unsigned long long)*r.causesBeforeBreakFrames)
                                            : std::string()) +
                 fmt("machine %llu frames", (unsigned long long)machine) +
                 (r.causesBeforeMachineLossFrames
                      ? fmt(": %llu frames from the first on, the other causes %llu frames "
                            "before it",
                            (unsigned long long)r.machineLossFrames,
                            (unsigned long long)*r.causesBeforeMachineLossFrames)
                      : std::string()) +
                 (m.outWrittenLateFrames ? fmt(", sent before the kernel wrote them %llu frames",
                                               (unsigned long long)m.outWrittenLateFrames)
                                         : std::string()) +
                 ", " +
                 // Only the real clock's bus rides over host pauses.
                 (r.clock == Clock::Real
                      ? fmt("host pauses %llu frames, ", (unsigned long long)r.hostPausedFrames)
                      : std::string()) +
                 fmt("pacing releases %llu", (unsigned long long)r.pacingReleases) +
                 (r.pacingEndedHolding ? fmt(" (and %llu at a process's end)",
                                             (unsigned long long)r.pacingEndedHolding)
                                       : std::string()) +
                 fmt(", unexplained %llu",
                     (unsigned long long)(l.lost() > counted ? l.lost() - counted : 0)));
    }
    if (r.slept || r.server)
        line(out, "state changes", stateChangeCounts(m.stateChanges, kStateChangesWidth));
    if (r.slept) {
        line(out, "wake stream", m.streamRecovered ? "came back" : "did not come back");
        line(out, "wake match",
             fmt("%s (%llu frames compared)", m.matchedAfterRecovery ? "yes" : "no",
                 (unsigned long long)m.framesCheckedAfterRecovery));
    }
    if (r.helper) {
        std::string connections;
        for (const std::string& c : r.helperConnections)
            connections += (connections.empty() ? "" : " ") + c;
        line(out, "helper",
             connections.empty() ? std::string("(no connection lines)") : connections);
        for (const std::string& l : r.helperLaunches)
            line(out, "helper launch", l);
        std::string panel;
        for (const std::string& p : r.helperPanel)
            panel += (panel.empty() ? "" : ", ") + p;
        if (!panel.empty()) line(out, "helper panel", panel);
        line(out, "helper log", r.helperLog);
    }
    if (!r.panelLeftOut.empty()) line(out, "panel", r.panelLeftOut);
    for (const auto& [key, value] : r.panelLines)
        line(out, key.c_str(), value);
    if (r.midiChecked) {
        line(out, "midi",
             fmt("%u bytes sent, %s, latency %lld bus frames", unsigned(r.midiBytes),
                 r.midiMatched ? "received in order" : "NOT received in order",
                 (long long)r.midiLatencyFrames));
        if (r.midiLoop)
            line(out, "midi loop",
                 r.midiLoopMatched ? "input ring: received in order, stamps in order"
                                   : "input ring: NOT received in order");
        else
            line(out, "midi status",
                 fmt("%u status change(s), %u launch(es) after one press",
                     unsigned(r.statusChanges), unsigned(r.launches)));
    }
    if (r.recording.empty())
        line(out, "recording", "(not written)");
    else
        line(out, "recording",
             fmt("%s (%llu frames)", r.recording.c_str(), (unsigned long long)r.recordedFrames));
    if (!r.driverLog.empty())
        line(out, "driver log", r.driverLog);
    else if (!r.driverLogError.empty())
        line(out, "driver log", "(not written: " + r.driverLogError + ")");
    if (!r.printedLines.empty())
        line(out, "printed lines", r.printedLines + " (what the device layer printed)");
    if (!r.kernelHostLog.empty()) line(out, "kernel host log", r.kernelHostLog);
    line(out, "result", r.failure.empty() ? std::string("pass") : "fail: " + r.failure);
    return out;
}

} // namespace hx::sim
