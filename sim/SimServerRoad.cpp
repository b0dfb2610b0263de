// hxsim's server road: the system's audio server on the server plug-in. The
// machine boots (another client configures the device at 44,100 Hz), the
// server host loads the installed bundle, finds the HX-5100 in the plug-in's
// device list ('dev#'), writes the rate to 'nsrt' and the routing to 'QnRM'
// (and, mixing, the mixer's fractions to 'QnMF'), adds a client, starts IO
// at the frame size, plays the ramp as a float client and records the
// loopback, stops, removes the client and unloads. With --sleep-at the
// machine sleeps and wakes during the run; the plug-in hears it through its
// system power registration.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/sys/DTraceProbes.h"
#include "sim/LossCover.h"
#include "sim/SimKernelHost.h"
#include "sim/SimPanelStep.h"
#include "sim/SimReplayDevice.h"
#include "sim/SimRoads.h"
#include "sim/SimScenario.h"
#include "sim/SimServerInput.h"
#include "sim/SimServerRestarts.h"
#include "sim/RingWatch.h"
#include "sim/StatedRoundTrip.h"

namespace hx::sim {

namespace {

using hx::coreaudio::fourCC;
using hx::coreaudio::ServerHost;

constexpr AudioObjectID kPlugInObject = 1;
constexpr size_t kRoutingMatrixBytes = 32;
constexpr int kMixerChannels = 32;

AudioObjectPropertyAddress address(const char (&selector)[5], const char (&scope)[5] = "glob") {
    return {fourCC(selector), fourCC(scope), 0};
}

// One output channel's mixer fractions: playback 1 on the left and
// playback 2 on the right of output pair 0, at unity; nothing elsewhere.
CFDictionaryRef mixerFractions(int channel) {
    const int32_t values[5] = {channel, channel == 0 ? 1 : 0, 1, channel == 1 ? 1 : 0, 1};
    const char* names[5] = {"MixerFractionChannel", "MixerFractionLNumerator",
                            "MixerFractionLDenominator", "MixerFractionRNumerator",
                            "MixerFractionRDenominator"};
    const void* keys[5];
    const void* numbers[5];
    for (int k = 0; k < 5; ++k) {
        keys[k] = CFStringCreateWithCString(nullptr, names[k], kCFStringEncodingASCII);
        numbers[k] = CFNumberCreate(nullptr, kCFNumberSInt32Type, &values[k]);
    }
    CFDictionaryRef dict =
        CFDictionaryCreate(nullptr, keys, numbers, 5, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    for (int k = 0; k < 5; ++k) {
        CFRelease(keys[k]);
        CFRelease(numbers[k]);
    }
    return dict;
}

std::string cfStringText(CFStringRef s) {
    char buf[512];
    if (!CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) return {};
    return buf;
}

std::string text(const char* f, unsigned long long a, unsigned long long b = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

// A CFString property of the device as text, or its status.
std::string stringProperty(ServerHost& host, AudioObjectID device, const char (&selector)[5]) {
    CFStringRef s = nullptr;
    UInt32 size = 0;
    const OSStatus st =
        host.getPropertyData(device, 0, address(selector), 0, nullptr, sizeof s, &size, &s);
    if (st != 0 || !s) return "status " + statusText(st);
    std::string out = "\"" + cfStringText(s) + "\"";
    CFRelease(s);
    return out;
}

std::string u32Property(ServerHost& host, AudioObjectID object, const char (&selector)[5],
                        const char (&scope)[5] = "glob") {
    UInt32 v = 0, size = 0;
    const OSStatus st =
        host.getPropertyData(object, 0, address(selector, scope), 0, nullptr, 4, &size, &v);
    return st == 0 ? std::to_string(v) : "status " + statusText(st);
}

std::string formatProperty(ServerHost& host, AudioObjectID stream) {
    AudioStreamBasicDescription d{};
    UInt32 size = 0;
    const OSStatus st =
        host.getPropertyData(stream, 0, address("pft "), 0, nullptr, sizeof d, &size, &d);
    if (st != 0) return "status " + statusText(st);
    char buf[200];
    std::snprintf(buf, sizeof buf, "%.0f Hz, %s, %u bytes per frame, %u channels, %u bits",
                  d.mSampleRate, formatFlagsText(d.mFormatFlags).c_str(),
                  unsigned(d.mBytesPerFrame), unsigned(d.mChannelsPerFrame),
                  unsigned(d.mBitsPerChannel));
    return buf;
}

constexpr const char* kProbeProvider = "QnAudioServer";

// What each of the plug-in's probe points marks, in words.
const char* probeWords(const std::string& name) {
    static const std::pair<const char*, const char*> kWords[] = {
        {"latencyMonitor", "latencies worked out"},
        {"zeroTimeStampMonitor", "new time stamps given the host"},
        {"inputMonitor", "input cycles read"},
        {"outputMonitor", "output cycles written"},
        {"inputOverloadMonitor", "input cycles checked for a skip"},
        {"driftCorrectionMonitor", "clock drift corrections"},
        {"lrMonitor", "clock estimates updated"}};
    for (const auto& [probe, words] : kWords)
        if (name == probe) return words;
    return "fired";
}

// How often each of the plug-in's probe points fired while enabled, in the
// order the plug-in registered them: "input cycles read 1025
// (inputMonitor), ...".
std::string probeCounts() {
    std::string out;
    for (const hx::sys::ProbePoint* p : hx::sys::providerProbes(kProbeProvider)) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s%s %llu (%s)", out.empty() ? "" : ", ",
                      probeWords(p->name()), (unsigned long long)p->fired(), p->name());
        out += buf;
    }
    return out.empty() ? std::string("(no probe points)") : out;
}

// The system power messages the plug-in's registration was given, in order,
// each named with its code: "will sleep (0xE0000280), ...".
std::string powerMessages() {
    std::string out;
    for (uint32_t type : hx::iokit::systemPowerMessagesDelivered()) {
        const char* name = type == 0xE0000270u   ? "can sleep?"
                           : type == 0xE0000280u ? "will sleep"
                           : type == 0xE0000290u ? "will not sleep"
                           : type == 0xE0000300u ? "has powered on"
                           : type == 0xE0000320u ? "will power on"
                                                 : "message";
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s%s (0x%08X)", out.empty() ? "" : ", ", name,
                      unsigned(type));
        out += buf;
    }
    return out.empty() ? std::string("none (the system's sleep and wake messages)") : out;
}

// The run with the machine's sleep: it sleeps --sleep-at seconds in and
// wakes --sleep-for later (the kernel's own sleep and wake, which the root
// domain tells the plug-in of); the run lasts until the plug-in, which waits
// 5 s after the wake before it asks for its wake-up change, had time to play
// again. look runs after each slice, once the breaks it made are declared.
// Gives the frames recorded when the machine went to sleep.
// With --replay-from, the device's capture goes back at the wake to where
// it was that far into the run (the fault of `replaying`; replayFailure says
// why when the device did not take it).
size_t runWithSleep(const Options& o, Progress& progress, Report& r, hx::devroad::DeviceRoad& road,
                    hx::devroad::RampProc& ramp, const std::function<uint64_t()>& changesBegun,
                    KernelHostChild* host, size_t& changesFrom, const std::function<void()>& look,
                    CaptureReplay* replaying, std::string& replayFailure) {
    constexpr uint64_t kAfterWakeMicros = 8000000;
    const uint64_t sleepAt = uint64_t(o.sleepAt * 1e6 + 0.5);
    const uint64_t wakeAt = sleepAt + uint64_t(o.sleepFor * 1e6 + 0.5);
    const uint64_t total =
        std::max<uint64_t>(uint64_t(o.seconds * 1e6 + 0.5), wakeAt + kAfterWakeMicros);
    size_t sleptAt = 0;
    uint64_t ranMicros = 0;
    bool marked = false;
    // The machine's time the run's slices count from: the replay fault's
    // mark is where the capture was at the end of the slice that reached
    // it, on that time, wherever the machine has run on to since (across
    // processes it does not wait for this thread).
    const uint64_t ranFrom = hx::clock::nowNanos();
    auto replayFault = [&](bool taken, const char* what) {
        if (!taken && replayFailure.empty())
            replayFailure = std::string("the device did not take the replay fault's ") + what;
    };
    auto machine = [&](bool sleep) {
        // The sleep silences the output until the wake-up change restarts
        // the IO: a declared break, after which the ramp goes on.
        if (sleep) {
            ramp.markBreak();
            sleptAt = ramp.breaks.back().frame;
            changesFrom = ramp.breaks.size();
        }
        if (road.harness()) {
            if (sleep)
                road.harness()->systemSleep();
            else
                road.harness()->systemWakeUp();
        } else if (host) {
            if (sleep)
                host->control().systemSleep();
            else
                host->control().systemWake();
        }
        if (!sleep && replaying && marked) replayFault(replaying->replay(), "replay");
    };
    // A change the host began (the wake-up change) stops and restarts the
    // IO: a declared break.
    hx::sim::loopback::ChangeBreaks changes(ramp.breaks, recordingHere(ramp), changesBegun);
    auto run = [&](uint64_t micros) {
        road.run(micros);
        ranMicros += micros;
        if (replaying && !marked && double(ranMicros) >= o.replayFrom * 1e6) {
            replayFault(replaying->mark(ranFrom + ranMicros * 1000), "mark");
            marked = true;
        }
        changes.declare();
        look();
    };
    runSlicesWithSleep(0, total, sleepAt, wakeAt, progress, run, machine);
    r.seconds = double(total) / 1e6;
    return sleptAt;
}

} // namespace

void runServerScenario(const Options& o, Progress& progress, Report& r,
                       std::vector<int32_t>& recorded, KernelHostChild* host) {
    if (beginRoad(o, r)) return;
    const bool sleeps = o.sleepAt >= 0;
    r.slept = sleeps;

    hx::devroad::RoadOptions ro;
    ro.rate = o.rate;
    ro.highSpeed = o.speed == Speed::High;
    ro.routing = hx::harness::Routing::Pass;
    ro.clock = clockMode(o.clock);
    ro.machineHere = o.transport != Transport::Process;
    ro.routeFirst = false; // the server routes through the plug-in
    // The replay fault: a device model whose capture can go back.
    std::shared_ptr<ReplayingHX5100> replayingHere;
    CaptureReplay* replaying = nullptr;
    std::string replayFailure; // the fault was not taken: the run cannot pass
    if (o.replayFrom >= 0 && ro.machineHere) {
        replayingHere = ReplayingHX5100::hx5100(ro.highSpeed);
        ro.model = replayingHere;
        replaying = replayingHere.get();
    } else if (o.replayFrom >= 0 && host) {
        replaying = host->captureReplay(); // the model in the kernel host child
    }
    hx::devroad::DeviceRoad road(ro);
    Report::Server server;
    auto add = [&](const std::string& name, const std::string& value) {
        server.lines.emplace_back(name, value);
    };
    auto machineReport = [&] {
        hx::harness::HarnessReport h =
            road.harness() ? road.harness()->report() : road.routingClient().report();
        if (host) hx::harness::applyMachineFacts(host->facts(), h);
        return h;
    };
    auto driverClass = [&] {
        return road.harness() ? road.harness()->machine().facts().driverClass
               : host         ? host->facts().driverClass
                              : std::string();
    };
    auto machineFacts = [&] {
        return road.harness() ? road.harness()->machine().facts()
               : host         ? host->facts()
                              : hx::harness::MachineFacts();
    };
    auto finish = [&](const std::string& failure) {
        r.server = server;
        fillMachine(r, machineReport(), driverClass().c_str());
        r.failure = failure;
    };
    std::error_code ec;
    std::filesystem::create_directories(hx::path::map("/tmp"), ec);
    if (!road.boot()) {
        r.server = server;
        r.failure = road.error();
        return;
    }
    if (!ServerHost::installBundle(HX_SERVER_PLUGIN_BUNDLE))
        return finish("the server plug-in could not be installed under the path root");

    hx::coreaudio::ServerHostOptions hostOptions;
    hostOptions.framesPerCycle = o.frameSize ? o.frameSize : 512;
    hostOptions.release = "13.0.0";
    // The plug-in's rings, from before it loads (it maps them as it opens
    // the device): what it states in them of its write-ahead.
    MappedRings rings;
    ServerHost audio(hostOptions);
    const OSStatus loaded = audio.load();
    add("server plug-in",
        loaded == 0 ? std::string("loaded") : "not loaded (status " + statusText(loaded) + ")");
    if (loaded != 0) return finish("the server plug-in did not load: " + statusText(loaded));
    audio.settle();
    // The plug-in's probe points count what they see from here on; the
    // recorder keeps their events, which the report does not read.
    hx::sys::enableProvider(kProbeProvider, true);

    // The HX-5100 in the plug-in's device list.
    AudioObjectID list[16] = {};
    UInt32 size = 0;
    const OSStatus listed = audio.getPropertyData(kPlugInObject, 0, address("dev#"), 0, nullptr,
                                                  sizeof list, &size, list);
    if (listed != 0 || size < 4)
        return finish("the server plug-in lists no device: 'dev#' answered " + statusText(listed));
    const AudioObjectID device = list[0];
    add("server device", text("object ID %llu, the first of the %llu device(s) the plug-in lists",
                              device, size / 4));
    add("server name",
        stringProperty(audio, device, "lnam") +
            " (the name programs see in their device lists: the product's name, and \" (Core "
            "Audio)\" that the server plug-in adds for every program but three DJ programs, which "
            "see \"_CoreAudio\" in its place; the HAL plug-in's name for the same device ends in "
            "\" (Bit Accurate)\")");
    add("server uid", stringProperty(audio, device, "uid ") +
                          " (the kernel driver's unique ID of the device, its USB vendor and "
                          "product and its place on the bus, with \"_CA\", which the server "
                          "plug-in adds: the HAL plug-in's device has the ID without it)");

    const Float64 rate = o.rate;
    const OSStatus rateSet =
        audio.setPropertyData(device, 0, address("nsrt"), 0, nullptr, sizeof rate, &rate);
    uint8_t matrix[kRoutingMatrixBytes] = {};
    if (o.routing == Routing::Pass) matrix[0] = 1;
    CFDataRef data = CFDataCreate(nullptr, matrix, sizeof matrix);
    OSStatus routed =
        audio.setPropertyData(device, 0, address("QnRM"), 0, nullptr, sizeof data, &data);
    CFRelease(data);
    // Mix: no routing, each output from the mixer, whose fractions put
    // playback 1 on the left and playback 2 on the right at unity.
    const char* routedBy = "'QnRM'";
    if (routed == 0 && o.routing == Routing::Mix) {
        routedBy = "'QnMF'";
        for (int c = 0; c < kMixerChannels && routed == 0; ++c) {
            CFDictionaryRef fractions = mixerFractions(c);
            routed = audio.setPropertyData(device, 0, address("QnMF", "outp"), 0, nullptr,
                                           sizeof fractions, &fractions);
            CFRelease(fractions);
        }
    }
    audio.settle();
    Float64 rateNow = 0;
    const OSStatus rateRead = audio.getPropertyData(device, 0, address("nsrt"), 0, nullptr,
                                                    sizeof rateNow, &size, &rateNow);
    auto answer = [](OSStatus s) {
        return s == 0 ? std::string("accepted") : "refused (status " + statusText(s) + ")";
    };
    add("server rate", (rateRead == 0 ? text("%llu Hz", (unsigned long long)rateNow)
                                      : "status " + statusText(rateRead)) +
                           "; asked through the rate property 'nsrt': " + answer(rateSet));
    add("server routing",
        "asked through the routing property " + std::string(routedBy) + ": " + answer(routed));
    if (rateSet != 0) {
        // A rate the device does not list ('nsra') is one it does not offer
        // at this speed: the run cannot have it (exit code 2).
        AudioValueRange ranges[32] = {};
        UInt32 rangeBytes = 0;
        bool offered = true;
        if (audio.getPropertyData(device, 0, address("nsra"), 0, nullptr, sizeof ranges,
                                  &rangeBytes, ranges) == 0) {
            offered = false;
            for (UInt32 i = 0; i < rangeBytes / sizeof(AudioValueRange); ++i)
                offered |= ranges[i].mMinimum <= rate && rate <= ranges[i].mMaximum;
        }
        // The plug-in answers 'nope' to a rate its list does not hold.
        if (!offered || rateSet == OSStatus(fourCC("nope"))) {
            finish("rate " + std::to_string(o.rate) + " not offered at " + speedName(o.speed) +
                   " speed: 'nsrt' answered " + statusText(rateSet));
            r.optionError = true;
            return;
        }
        return finish("the server plug-in did not set the rate: 'nsrt' answered " +
                      statusText(rateSet));
    }
    if (routed != 0)
        return finish("the server plug-in did not set the routing: " + std::string(routedBy) +
                      " answered " + statusText(routed));

    const auto info = audio.device(device);
    if (!info || info->streams[0].empty() || info->streams[1].empty())
        return finish("the server host found no streams on the HX-5100");
    add("server streams",
        text("object IDs in %llu, out %llu", info->streams[0][0].id, info->streams[1][0].id));
    add("server pft in", formatProperty(audio, info->streams[0][0].id));
    add("server pft out", formatProperty(audio, info->streams[1][0].id));
    add("server ltnc", "in " + u32Property(audio, device, "ltnc", "inpt") + ", out " +
                           u32Property(audio, device, "ltnc", "outp") +
                           " frames (what the plug-in tells programs of the device's latency; "
                           "not a part of the round trip below)");
    add("server saft", "in " + u32Property(audio, device, "saft", "inpt") + ", out " +
                           u32Property(audio, device, "saft", "outp") +
                           " frames (the plug-in's safety offsets: how far from the device's "
                           "position the host reads and writes)");
    add("server ring", u32Property(audio, device, "ring") + " frames (the plug-in's ring size)");
    UInt32 ringFrames = 0;
    audio.getPropertyData(device, 0, address("ring"), 0, nullptr, sizeof ringFrames, &size,
                          &ringFrames);

    // The float client: the ramp through the procedure the other roads use.
    hx::devroad::RampProc ramp;
    if (o.stallAt >= 0) ramp.stallAtFrame = uint64_t(o.stallAt * o.rate);
    ramp.stallNanos = uint64_t(o.stallMs) * 1000000;
    ramp.playLateFrames = o.lateFrames;
    // What the host and the plug-in state of the round trip, as the IO
    // runs: the distance between a cycle's output and input sample times
    // (the host's stamps: its safety offsets and two cycles) and the
    // plug-in's write-ahead as it states it in the output ring with every
    // write (each its first, and whether it ever changed).
    StatedFigure stampGap, writeAhead;
    // The panel's step lengthens the run: room for its states and its waits.
    const double runSeconds = std::max(o.seconds, sleeps ? o.sleepAt + o.sleepFor + 8 : 0.0) +
                              (panel::takesStep(o) ? 20.0 : 0.0);
    ramp.recorded.reserve(size_t(runSeconds * o.rate * 2 * 1.2) + 65536);
    hx::coreaudio::ServerClientIO io;
    const float* lastInput = nullptr;
    UInt32 lastInputSamples = 0;
    ClientTimeline outputLine;
    // The input on the device's timeline: silence for skipped cycles, and a
    // frame a cycle read again silent if either read gave it silent.
    ServerInputRecord input(ramp);
    // The frames of the cycles the host skipped (it dropped them), as the
    // client's own record has them: the output it never wrote (the ramp's
    // counter goes on past them, the kernel mixed what the ring held
    // there) and the input it never read (silence in the recording).
    std::atomic<uint64_t> skippedOut{0}, skippedIn{0};
    // Where the host's IO cycles got on the device's timeline: the first
    // cycle's input sample time and the last one's end (the frames they
    // covered, skipped cycles among them, are the ones the run's clock is
    // held against at the stop).
    std::atomic<bool> inputBegun{false};
    std::atomic<Float64> firstInput{0}, inputEnd{0};
    io.floatSink = [&](const float* in, UInt32 ch, UInt32 frames, const auto& cycle) {
        if (!inputBegun.load()) {
            firstInput = cycle.mInputTime.mSampleTime;
            inputBegun = true;
        }
        inputEnd = cycle.mInputTime.mSampleTime + frames;
        skippedIn += input.before(cycle.mInputTime.mSampleTime, frames, ch);
        lastInput = in;
        lastInputSamples = ch * frames;
    };
    ServerRestarts restarts;
    io.floatSource = [&](float* out, UInt32 ch, UInt32 frames, const auto& cycle) {
        stampGap.see(
            int64_t(std::llround(cycle.mOutputTime.mSampleTime - cycle.mInputTime.mSampleTime)));
        // Written with the last cycle's output: none before the first.
        if (const int64_t ahead = statedWriteOffset(rings.outputRing()); ahead >= 0)
            writeAhead.see(ahead);
        if (outputLine.restarts(cycle.mOutputTime.mSampleTime))
            restarts.add(size_t(ramp.framesRecorded.load()), ramp.framesPlayed.load(),
                         hx::clock::nowNanos(), cycle.mInputTime.mSampleTime);
        const int64_t skipped = outputLine.step(cycle.mOutputTime.mSampleTime, frames);
        if (skipped > 0) skippedOut += uint64_t(skipped);
        ramp.framesPlayed += uint64_t(skipped);
        AudioBufferList inList{}, outList{};
        inList.mNumberBuffers = 1;
        inList.mBuffers[0].mNumberChannels = ch;
        inList.mBuffers[0].mDataByteSize = lastInputSamples * 4;
        inList.mBuffers[0].mData = const_cast<float*>(lastInput);
        outList.mNumberBuffers = 1;
        outList.mBuffers[0].mNumberChannels = ch;
        outList.mBuffers[0].mDataByteSize = ch * frames * 4;
        outList.mBuffers[0].mData = out;
        hx::devroad::RampProc::proc(device, nullptr, lastInput ? &inList : nullptr, nullptr,
                                    &outList, nullptr, &ramp);
        input.after();
        lastInput = nullptr;
    };
    audio.setClientIO(device, io);
    UInt32 client = 0;
    const OSStatus added = audio.addClient(device, 4242, CFSTR("com.korvex.hxsim"), &client);
    if (added != 0) return finish("the server plug-in refused the client: " + statusText(added));
    // The plug-in's underrun lines while the IO runs: each one's frames are
    // a counted cause of lost frames.
    hx::log::Capture ioLog;
    // The kernel's count of output it mixed past the plug-in's written end,
    // around the IO's run.
    const uint64_t mixedFrom = machineFacts().mixedUnwrittenFrames;
    // Those while a restart the run declared was open: the silence of the
    // restart, said apart from the others.
    uint64_t mixedInBreaks = 0, mixedAtLook = mixedFrom;
    // The host's configuration changes before the IO started (the rate
    // asked above), said apart from those while it ran.
    const uint64_t changesBeforeIO = audio.statistics().changes;
    const OSStatus startStatus = audio.startIO(device, client);
    if (startStatus != 0) {
        audio.removeClient(device, client);
        return finish("IO did not start: " + statusText(startStatus));
    }
    size_t sleptAt = 0, changesFrom = 0;
    // The time the machine stood still while the IO ran (the real clock):
    // the run's length counts wall time, so what the machine never made of
    // it no cycle could read.
    MachinePauses pauses(machineFacts, o.clock == Clock::Real);
    // The causes a heard break's earlier frames may be under: the
    // plug-in's underruns, the host's dropped cycles, the machine's losses,
    // each frame once (the pauses' frames are added once the recording is
    // classified: coverHostPauses).
    auto causesSoFar = [&] {
        const PlugInUnderruns u = plugInUnderruns(ioLog.text());
        const hx::harness::MachineFacts f = machineFacts();
        LossCauseCounts c = machineCauseCounts(f);
        c.plugInInput = u.inputFrames;
        c.plugInOutput = u.outputFrames;
        c.hostDropped = skippedOut + skippedIn;
        return coveredFrames(c);
    };
    CausesAtLook causes(causesSoFar, ramp); // read once a look for both
    HeardBreaks breaks(ramp, road.routingClient(), std::ref(causes));
    // Where the machine first lost frames, with the same causes before it;
    // what it and they count while a sleep or a restart the run declared is
    // open (until the IO is back after it) is the break's.
    auto backAfter = [&](size_t frame) { return restarts.backAfter(frame); };
    MachineLossPlace machineLoss(ramp, machineFacts, std::ref(causes), backAfter);
    // The plug-in's underruns in slices a declared break was open in (the
    // silence of a sleep, of a restart): the break's, never the cause of a
    // lost frame, so the report's count leaves them out.
    DeclaredBreaks underrunBreaks(ramp, backAfter);
    PlugInUnderruns underrunsInBreaks, underrunsAtLook;
    // After each slice, once the other causes' look began (causes.next()).
    auto look = [&] {
        machineLoss.look();
        const bool inBreak = underrunBreaks.look();
        const PlugInUnderruns u = plugInUnderruns(ioLog.text());
        const uint64_t mixedNow = machineFacts().mixedUnwrittenFrames;
        if (inBreak) mixedInBreaks += mixedNow - std::min(mixedNow, mixedAtLook);
        mixedAtLook = std::max(mixedAtLook, mixedNow);
        if (inBreak) {
            underrunsInBreaks.inputFrames += u.inputFrames - underrunsAtLook.inputFrames;
            underrunsInBreaks.outputFrames += u.outputFrames - underrunsAtLook.outputFrames;
        }
        underrunsAtLook = u;
    };
    if (sleeps)
        sleptAt = runWithSleep(
            o, progress, r, road, ramp, [&] { return audio.configurationChangesBegun(); }, host,
            changesFrom,
            [&] {
                causes.next();
                look();
            },
            replaying, replayFailure);
    else
        runForSeconds(o, progress, r, [&](uint64_t micros) {
            pauses.runSlice(micros, ramp, [&](uint64_t m) { road.run(m); });
            causes.next();
            breaks.look();
            look();
        });
    causes.next();
    breaks.look();
    look();
    // Once the ramp is back, the control panel's step on the running machine.
    std::string panelFailure, panelFractions, loopbackFailureBefore;
    std::vector<panel::State> panelStates;
    uint64_t generationBefore = 0, panelRestarts = 0;
    if (panel::takesStep(o)) {
        panel::Machine running;
        // The panel's connection pushes its settings; the clock source
        // among them makes the server host restart the IO (a configuration
        // change the host begins): a declared break, as on the wake-up.
        // The request and the change arrive on wall time, between two
        // slices as well as during one: each is declared once all the same.
        hx::sim::loopback::ChangeBreaks changes(ramp.breaks, recordingHere(ramp),
                                                [&] { return audio.configurationChangesBegun(); });
        running.run = [&](uint64_t micros) {
            road.run(micros);
            panelRestarts += changes.declare();
            causes.next();
            look();
        };
        running.framesRecorded = [&] { return uint64_t(ramp.framesRecorded.load()); };
        running.rate = o.rate;
        const double before = double(ramp.framesRecorded.load()) / o.rate;
        const hx::harness::MachineFacts facts = machineFacts();
        for (const MixerTableRecord& t : facts.mixerTables)
            generationBefore = std::max(generationBefore, t.generation);
        panelFailure = panel::runStep(o, running, host ? host->socketPath() : std::string(),
                                      r.panelLines, r.panelRouting, panelStates);
        r.seconds += double(ramp.framesRecorded.load()) / o.rate - before;
        if (!r.panelLines.empty())
            r.panelLines.front().second += "; the server host restarted the IO " +
                                           std::to_string(panelRestarts) +
                                           " time(s) (configuration changes, declared breaks)";
    }
    // The input still on its way at the stop: the plug-in's input safety
    // offset and latency, as the host reads them now (the configuration
    // may have changed since the start).
    const uint32_t cycle = o.frameSize ? o.frameSize : 512;
    const auto stopInfo = audio.device(device);
    const uint32_t inLatency =
        stopInfo ? stopInfo->safetyOffset[0] + stopInfo->latency[0] : 2 * cycle;
    // On the real clock the stop waits (bounded) for the IO's cycles to
    // reach it, the machine running on.
    ramp.stopInputSafety = stopInfo ? stopInfo->safetyOffset[0] : 0;
    ramp.markStop(o.rate, cycle, inLatency, hx::sim::loopback::stopClock(o.clock == Clock::Real),
                  [&](uint64_t m) { road.run(m); });
    if (!sleeps) pauses.stop(o.rate, r);
    const uint64_t mixedTo = machineFacts().mixedUnwrittenFrames;
    const uint64_t kernelMixed = mixedTo > mixedFrom ? mixedTo - mixedFrom : 0;
    const OSStatus stopStatus = audio.stopIO(device, client);
    const OSStatus removeStatus = audio.removeClient(device, client);
    // The wake-up changes after the sleep (not the sleep itself: the IO
    // runs on through it, silent).
    // The sleep's own break: the IO ran on through it, and the wake-up
    // change's restart ends it as well.
    const size_t sleepBreak = sleeps && changesFrom ? changesFrom - 1 : SIZE_MAX;
    if (sleeps) restarts.settle(ramp.breaks, changesFrom, sleepBreak);
    restarts.markBack(ramp.breaks, sleepBreak);
    ramp.askFromBacks();
    const PlugInUnderruns underruns = plugInUnderruns(ioLog.text());
    r.plugInInputUnderrunFrames = underruns.inputFrames - underrunsInBreaks.inputFrames;
    r.plugInOutputUnderrunFrames = underruns.outputFrames - underrunsInBreaks.outputFrames;
    const auto stats = audio.statistics();
    add("server io",
        text("%llu IO cycles, %llu frames out", stats.cycles, ramp.framesPlayed.load()) +
            text(", %llu frames in; %llu configuration change(s) (the host stopped the IO and "
                 "read the device again): ",
                 ramp.recorded.size() / ramp.channels, stats.changes) +
            text("%llu before the IO started, %llu while it ran (the restarts: server breaks)",
                 std::min(changesBeforeIO, stats.changes),
                 stats.changes - std::min(changesBeforeIO, stats.changes)));
    r.hostDroppedFrames = skippedOut + skippedIn;
    // What the run's clock asked for that no IO cycle reached by the stop.
    if (inputBegun.load())
        r.ioBehindAtStopFrames = ioBehindAtStop(restarts, ramp.breaks, ramp.expectedFrames,
                                                firstInput.load(), inputEnd.load());
    if (!ramp.breaks.empty())
        add("server breaks",
            text("%llu declared (IO restarts the run knew of); the plug-in's underruns inside "
                 "them",
                 ramp.breaks.size()) +
                text(" in %llu out %llu frames (silence while the IO restarted, not loss)",
                     underrunsInBreaks.inputFrames, underrunsInBreaks.outputFrames));
    if (replaying)
        add("server replay", text("the device's capture went back at the wake: %llu bytes "
                                  "sent again (a fault)",
                                  replaying->bytesReplayed()));
    {
        const uint64_t inBreaks = std::min(mixedInBreaks, kernelMixed);
        add("server output",
            text("the kernel mixed %llu frames past the plug-in's written end (sent to the "
                 "device before the plug-in wrote them): ",
                 (unsigned long long)kernelMixed) +
                text("%llu while the IO restarted (inside the declared breaks: silence, not "
                     "loss), %llu while it ran",
                     (unsigned long long)inBreaks, (unsigned long long)(kernelMixed - inBreaks)));
    }
    add("server timing",
        text("%llu stamp errors, %llu drops", stats.stampErrors, stats.drops) +
            text(", %llu canary hits (time stamps out of order, IO cycles dropped, guard words "
                 "overwritten)",
                 stats.canaryHits));
    add("server probes", probeCounts());
    add("server power", powerMessages());
    // The points go with the plug-in's library.
    hx::sys::enableProvider(kProbeProvider, false);
    audio.shutdown();

    // The machine's counts first: the loopback's fields are set over them.
    r.server = server;
    fillMachine(r, machineReport(), driverClass().c_str());
    // With the panel's step every frame is checked against the output
    // mixer's tables the kernel logged.
    std::optional<panel::MixCheck> mixCheck;
    if (!panelStates.empty()) {
        const hx::harness::MachineFacts facts = machineFacts();
        std::vector<panel::MixTables> tables = panel::tablesFromLog(facts.mixerTables);
        mixCheck.emplace(
            tables, ramp.channels,
            [](uint64_t counter, uint32_t channel) {
                return int32_t(uint32_t(hx::devroad::RampProc::rampValue(counter, channel)) << 8);
            },
            hx::devroad::RampProc::ringToFloat);
        if (facts.mixerTablesLost) {
            loopbackFailureBefore = "the kernel's mixer log lost " +
                                    std::to_string(facts.mixerTablesLost) + " record(s)";
        }
        uint64_t generation = generationBefore;
        for (const panel::MixTables& t : tables)
            generation = std::max(generation, t.generation);
        panelFractions =
            panel::fractionsText(facts.fractionRequests, generation - generationBefore);
    }
    // The round trip the host and the plug-in state: the output of a cycle
    // goes into the ring at the plug-in's write-ahead past where the input
    // of the cycle whose input sample time equals its output's is read (the
    // plug-in reads and writes at its zero base plus the sample time), on
    // the kernel's rings' own. A restart of the IO (the host anchors
    // anew) keeps it while neither changed, and so does a stream the kernel
    // started again after a break it told: the device primes its FIFO for
    // the new stream as for the first. The same on the real clock.
    if (o.device == Device::HX5100 && o.ppm == 0 && stampGap.known() && writeAhead.known()) {
        ramp.expectedRoundTrip = statedRoundTrip(stampGap.first() + writeAhead.first(), o.rate);
        ramp.roundTripKeptOverBreaks = !stampGap.changed() && !writeAhead.changed();
        // The host's distance is its safety offsets and two buffers: said so
        // where the figures on the page make it.
        const int64_t gap = stampGap.first();
        std::string gapWords = "the host's distance from a cycle's input time to its output time";
        if (stopInfo && gap == int64_t(stopInfo->safetyOffset[0]) + stopInfo->safetyOffset[1] +
                                   2 * int64_t(cycle)) {
            char parts[96];
            std::snprintf(parts, sizeof parts, " ('saft' in %u and out %u, and two buffers of %u)",
                          unsigned(stopInfo->safetyOffset[0]), unsigned(stopInfo->safetyOffset[1]),
                          unsigned(cycle));
            gapWords += parts;
        }
        r.roundTripParts = {
            {gapWords, gap},
            {"the plug-in's write-ahead (how far ahead of the input it writes each cycle's "
             "output)",
             writeAhead.first()}};
        for (Report::RoundTripPart& p : deviceRoundTripParts(o.rate))
            r.roundTripParts.push_back(std::move(p));
    }
    causes.next();
    breaks.look();
    const FrameCarries carries =
        mixCheck ? FrameCarries([&](const float* f, uint64_t c) { return mixCheck->carries(f, c); })
                 : FrameCarries();
    const std::function<bool()> places = [&] { return mixCheck && mixCheck->offsetKnown(); };
    std::string loopbackFailure = reportLoopback(o, ramp, r, recorded, carries, places,
                                                 sleeps ? SIZE_MAX : breaks.firstFrame());
    if (!sleeps && breaks.firstFrame() != SIZE_MAX)
        r.causesBeforeBreakFrames = breaks.causesBeforeFirst();
    // Sleep and panel runs too: the declared breaks' counts never place it.
    placeMachineLoss(o, ramp, r, machineLoss, carries, places);
    coverHostPauses(o, ramp, r, pauses, sleeps ? SIZE_MAX : breaks.firstFrame(),
                    machineLoss.frame(), carries, places);
    if (loopbackFailure.empty()) loopbackFailure = loopbackFailureBefore;
    if (!panelStates.empty() && r.loopback && r.loopback->heard) {
        // Playback 1's level in each state the panel made, before its picture:
        // over the frames the state's own tables mixed (the check found the
        // offset from counters to output frames), fitted to the quotients
        // the mix divided by.
        std::vector<double> levels;
        for (const panel::State& state : panelStates) {
            const panel::MixTables* t = nullptr;
            const panel::State s =
                mixCheck && mixCheck->offsetKnown()
                    ? panel::underFinalTables(state, mixCheck->log(), mixCheck->offset(),
                                              r.loopback->latency, &t)
                    : state;
            std::array<uint32_t, 2> divisors = {1, 1};
            if (t && t->routingPair0 == 0 && t->left.size() >= 2)
                divisors = {uint32_t(std::max(t->left[0].denominator, 1)),
                            uint32_t(std::max(t->left[1].denominator, 1))};
            levels.push_back(panel::playback1Level(
                ramp.recorded, ramp.channels, r.loopback->latency, s.firstFrame, s.frames,
                hx::devroad::RampProc::rampValue,
                [](float v) { return int32_t(std::llround(double(v) * 2147483520.0 / 256.0)); },
                divisors));
        }
        auto at = r.panelLines.begin();
        while (at != r.panelLines.end() && at->first != "panel picture")
            ++at;
        at = r.panelLines.insert(at, {"panel level", panel::levelText(panelStates, levels)});
        r.panelLines.insert(at, {"panel fractions", panelFractions});
    }
    if (sleeps) {
        // A sleep breaks the stream on purpose: every frame before it and
        // after the wake-up change is checked, the audio after the wake on
        // a timeline of its own that must go on after everything heard
        // before the sleep.
        const hx::sim::loopback::Result& heard = *r.loopback;
        // Back only with a timeline begun after the sleep: a stream that
        // stayed silent from the sleep to the end (its silence inside the
        // declared break) did not come back, whatever timelines (a rate
        // change's) came before.
        r.machine.streamRecovered =
            heard.timelines >= 2 && heard.lastTimelineFrame >= int64_t(sleptAt);
        r.machine.matchedAfterRecovery = r.machine.streamRecovered && r.machine.matched;
        r.machine.framesCheckedAfterRecovery = r.machine.streamRecovered ? heard.counted : 0;
        server.lines.emplace_back("server sleep", text("%llu timelines of audio, %llu frames lost",
                                                       heard.timelines, heard.lost()));
        r.server = server;
        if (!r.machine.streamRecovered && loopbackFailure.empty())
            loopbackFailure = "the stream did not come back after the wake-up";
    }
    auto finishAfterLoopback = [&](const std::string& failure) { r.failure = failure; };
    if (stopStatus != 0)
        finishAfterLoopback("IO did not stop: " + statusText(stopStatus));
    else if (removeStatus != 0)
        finishAfterLoopback("the client was not removed: " + statusText(removeStatus));
    else if (stats.cycles == 0)
        finishAfterLoopback("the server host ran no IO cycle");
    else if (!replayFailure.empty())
        finishAfterLoopback(replayFailure);
    else if (!panelFailure.empty())
        finishAfterLoopback(panelFailure);
    else
        finishAfterLoopback(loopbackFailure);
}

} // namespace hx::sim
