#include "sim/SimScenario.h"
#include "sim/LossCover.h"
#include "sim/SimPanelStep.h"
#include "sim/SimRoads.h"
#include "sim/SimMidi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "sim/harness/device/DeviceRoad.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "sim/SimKernelHost.h"
#include "sim/StatedRoundTrip.h"
#include "abi/QN_StateChange.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXClock.h"
#include "platform/usb/USBBus.h"

namespace hx::sim {

namespace {

hx::harness::DeviceKind harnessDevice(Device d) {
    using K = hx::harness::DeviceKind;
    switch (d) {
    case Device::Farlane1:
        return K::Farlane1;
    case Device::Bulk:
        return K::Bulk;
    case Device::BulkInterrupt:
        return K::BulkInterrupt;
    case Device::Feedback:
        return K::Feedback;
    case Device::Interrupt:
        return K::Interrupt;
    case Device::Farlane2:
        return K::Farlane2;
    default:
        return K::HX5100;
    }
}

// A version word as the driver keeps it: major, minor, patch, build from the
// high byte down; the build is left out when it is 0.
std::string versionText(uint32_t word) {
    char buf[32];
    const unsigned build = word & 0xFF;
    if (build)
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", word >> 24, (word >> 16) & 0xFF,
                      (word >> 8) & 0xFF, build);
    else
        std::snprintf(buf, sizeof buf, "%u.%u.%u", word >> 24, (word >> 16) & 0xFF,
                      (word >> 8) & 0xFF);
    return buf;
}

} // namespace

void fillMachine(Report& r, const hx::harness::HarnessReport& h, const char* driverClass) {
    r.machine = h;
    // The version word in the form the panel's log and the HAL plug-in's
    // give it (a byte a part, the build last), the build named, and the
    // unit's own text, which the panel's settings pane shows, named as what
    // it is.
    r.firmware = versionText(h.firmwareVersion);
    const unsigned build = h.firmwareVersion & 0xFF;
    std::string words;
    if (build) words = "build " + std::to_string(build) + ", the last part";
    if (!h.firmwareVersionText.empty())
        words += (words.empty() ? "" : "; ") +
                 std::string("the unit's version text, which the "
                             "panel's settings pane shows: \"") +
                 h.firmwareVersionText + "\"";
    if (!words.empty()) r.firmware += " (" + words + ")";
    r.driver = driverClass ? driverClass : "";
    r.driverVersion = versionText(h.driverVersion);
}

namespace {

// The machine the kernel road runs on: here (the client harness's machine
// and its client in this process), or in a kernel host child, reached by the
// same client over the process transport and by machine control.
class KernelRoadRig {
public:
    KernelRoadRig(const Options& o, const hx::harness::HarnessOptions& ho) {
        if (o.transport == Transport::Process) {
            // The client's cycle, and what this thread does between its
            // slices, hold a seat of the kernel host's pacing for the run.
            mSeat.emplace();
            mClient = std::make_unique<hx::harness::HarnessClient>(ho);
        } else
            mHarness = std::make_unique<hx::harness::ClientHarness>(ho);
    }
    bool start(KernelHostChild* host, std::string& error) {
        mHost = host;
        if (mClient && host) {
            mClient->setFirstSoundHook([host] { host->control().fault("fifo-lock", 1); });
            mClient->setFailedInputSource([host] {
                const hx::harness::MachineFacts f = host->facts();
                return std::pair<uint64_t, uint64_t>{f.failedInputEnd, f.failedInputFrames};
            });
        }
        const bool ok = mHarness ? mHarness->start() : mClient->start();
        if (!ok) error = mHarness ? mHarness->lastError() : mClient->lastError();
        return ok;
    }
    hx::harness::HarnessClient& client() { return mHarness ? mHarness->client() : *mClient; }
    hx::harness::ClientHarness* harness() { return mHarness.get(); }
    hx::harness::MachineFacts facts() {
        return mHarness ? mHarness->machine().facts() : mHost->facts();
    }
    // The client's report with what the machine shows of the driver and device.
    hx::harness::HarnessReport report() {
        if (mHarness) return mHarness->report();
        hx::harness::HarnessReport r = mClient->report();
        hx::harness::applyMachineFacts(facts(), r);
        return r;
    }
    void run(uint64_t micros) { client().run(micros); }
    // The run is over: what this thread does from here on (the checks of
    // the whole recording) holds the machine no longer. Held, a check as
    // long as a loaded host makes it would hold the machine that long.
    void endRun() { mSeat.reset(); }

private:
    std::optional<hx::clock::Participant> mSeat;
    std::unique_ptr<hx::harness::ClientHarness> mHarness;
    std::unique_ptr<hx::harness::HarnessClient> mClient;
    KernelHostChild* mHost = nullptr;
};

} // namespace

bool beginRoad(const Options& o, Report& r) {
    r.askedRate = o.rate;
    r.speed = o.speed;
    r.ppm = o.ppm;
    r.routing = o.routing;
    r.clock = o.clock;
    r.transport = o.transport;
    r.panelLeftOut = panel::leftOutReason(o);
    return refuseAcrossProcesses(o, r);
}

void runForSeconds(const Options& o, Progress& progress, Report& r,
                   const std::function<void(uint64_t micros)>& run) {
    const uint64_t total = uint64_t(o.seconds * 1e6 + 0.5);
    runSlicesWithSleep(0, total, UINT64_MAX, UINT64_MAX, progress, run, [](bool) {});
    r.seconds = double(total) / 1e6;
}

bool refuseAcrossProcesses(const Options& o, Report& r) {
    if (o.transport != Transport::Process) return false;
    // The server road sleeps the kernel host's machine through machine control.
    if (o.sleepAt >= 0 && o.road != Road::Server)
        r.failure = "--sleep-at needs --transport in-process";
    else if (o.midi)
        r.failure = "--midi needs --transport in-process";
    else
        return false;
    r.optionError = true;
    return true;
}

void runDefaultScenario(const Options& o, Progress& progress, Report& r,
                        std::vector<int32_t>& recorded, KernelHostChild* host) {
    if (beginRoad(o, r)) return;

    hx::harness::HarnessOptions ho;
    ho.highSpeed = o.speed == Speed::High;
    ho.ppm = o.ppm;
    ho.loopback = true;
    ho.clockMode = o.clock == Clock::Virtual ? hx::harness::ClockMode::Virtual
                   : o.clock == Clock::Real  ? hx::harness::ClockMode::Real
                                             : hx::harness::ClockMode::Paced;
    ho.rate = o.rate;
    ho.routing = o.routing == Routing::Mix ? hx::harness::Routing::Mix : hx::harness::Routing::Pass;
    ho.signal = hx::harness::Signal::Ramp;
    ho.keepInput = true;
    ho.reactToStateChanges = true;
    const bool sleeps = o.sleepAt >= 0;
    r.slept = sleeps;
    ho.dropFrameAt = o.dropFrame;
    ho.repeatFrameAt = o.repeatFrame;
    // The client's cycle stalls on purpose once, as the other roads' IO
    // procedures do.
    if (o.stallAt >= 0) ho.stallAtFrame = uint64_t(o.stallAt * o.rate);
    ho.stallNanos = uint64_t(o.stallMs) * 1000000;
    ho.device = harnessDevice(o.device);
    ho.playLateFrames = o.lateFrames;
    // The client's own faults: a dropout of the input it reads (the frames
    // read from this far into the run on), and its first frames played
    // silent.
    if (o.dropoutAt >= 0) {
        ho.silenceInputAt = uint64_t(o.dropoutAt * o.rate);
        ho.silenceInputFrames = o.dropoutFrames;
    }
    ho.silentFirstFrames = o.silentFirstFrames;
    // The round trip the HX-5100's isochronous rings state (the client's
    // positions, not its write-ahead, carry it), its clock on or off
    // nominal, checked on the first timeline and on each stream after a
    // wake-up (the client maps each attachment's positions onto the
    // recording: HarnessClient). Which devices and machines state it, and
    // why the others do not: kernelRoadRoundTrip.
    ho.expectedRoundTrip = kernelRoadRoundTrip(ho);
    // And a stream the kernel's recovery starts again after a break it
    // told, the device's stream started afresh.
    ho.expectedRestartRoundTrip = kernelRoadRestartRoundTrip(ho);
    if (o.inChannels) {
        ho.channels = o.inChannels;
        ho.outChannels = o.outChannels;
    } else if (o.device == Device::Farlane2)
        ho.channels = 4;
    else if (o.device == Device::BulkInterrupt)
        // Its 964-byte out packets take 20 frames, which only the 6-, 8-
        // and 16-channel encoders lay out; the driver refuses 2 outputs.
        ho.channels = 8;

    KernelRoadRig rig(o, ho);
    hx::harness::HarnessClient& h = rig.client();
    std::string startError;
    const bool started = rig.start(host, startError);
    const hx::harness::HarnessReport first = rig.report();
    // The class name as the machine gives it (it outlives the service).
    const std::string driver = rig.facts().driverClass;
    fillMachine(r, first, driver.c_str());
    if (first.configured && first.rate != o.rate) {
        char why[160];
        std::snprintf(why, sizeof why, "rate %u not offered at %s speed; device configured %u",
                      unsigned(o.rate), speedName(o.speed), unsigned(first.rate));
        r.failure = why;
        r.optionError = true;
        return;
    }
    if (!started) {
        r.failure = startError.empty() ? std::string("the machine did not start") : startError;
        return;
    }

    // The time the machine stood still through host pauses (the real
    // clock's bus rides over them: the frames of a pause are ones the
    // machine never made).
    auto standStillNanos = [&] {
        const hx::harness::MachineFacts f = rig.facts();
        return std::max(f.hostStandStillNanos, f.hostPausedNanos);
    };
    // The kernel's count of output it mixed before the client wrote it (a
    // machine statistic) and the machine's stand-still, counted from the
    // played signal's origin (the client's first counter) on: what came
    // before carries no signal and covers no loss.
    std::optional<uint64_t> mixedUnwrittenAtOrigin, standStillAtOrigin;
    h.setOriginHook([&] {
        mixedUnwrittenAtOrigin = rig.facts().mixedUnwrittenFrames;
        if (o.clock == Clock::Real) standStillAtOrigin = standStillNanos();
    });

    // Start-up: until the client writes its first frame (the played
    // signal's frame 0), which the asked length is counted from.
    constexpr uint64_t kStartupStepMicros = 1000;
    constexpr uint64_t kStartupLimitMicros = 2000000;
    uint64_t startup = 0;
    while (h.report().framesOut == 0 && startup < kStartupLimitMicros) {
        h.run(kStartupStepMicros);
        startup += kStartupStepMicros;
    }
    // The first cycle already wrote the frames that arrived during its
    // period: they count toward the asked length.
    const uint64_t firstWrite =
        r.machine.rate ? h.report().framesOut * 1000000 / r.machine.rate : 0;
    r.startupSeconds = double(startup - std::min(startup, firstWrite)) / 1e6;

    // In slices, so a long run can show how far it got.
    const uint64_t sleepAt = sleeps ? uint64_t(o.sleepAt * 1e6 + 0.5) : UINT64_MAX;
    const uint64_t wakeAt = sleeps ? sleepAt + uint64_t(o.sleepFor * 1e6 + 0.5) : UINT64_MAX;
    // After a wake-up the client waits 3 s before it rebuilds the stream;
    // the run lasts until the stream has had a second to come back.
    constexpr uint64_t kAfterWakeMicros = 4000000;
    const uint64_t total =
        std::max<uint64_t>(uint64_t(o.seconds * 1e6 + 0.5), sleeps ? wakeAt + kAfterWakeMicros : 0);
    h.reserveFor(total);
    // The looks after each slice: where the recording was, then the causes
    // counted so far (each frame once: coveredFrames) and the machine's
    // loss counters. Two causes are placed in the recording, as on the
    // other roads, each at the last look before it showed: a break the
    // kernel told, at the last look before the client heard it, and the
    // machine's losses, at the last look before its counters moved (a
    // loss they do not show yet comes after every frame recorded by then).
    // Each covers every frame lost from where the outage running into its
    // place began, and the frames before it only what the causes had
    // counted at that look (what they count later is among its frames).
    struct CausesLook {
        size_t recorded = 0;
        uint64_t causes = 0;
    };
    std::optional<CausesLook> lastLook, beforeBreak, beforeMachineLoss;
    auto causesOf = [&](const hx::harness::MachineFacts& f) {
        LossCauseCounts c = machineCauseCounts(f);
        if (mixedUnwrittenAtOrigin && f.mixedUnwrittenFrames > *mixedUnwrittenAtOrigin)
            c.rings = f.mixedUnwrittenFrames - *mixedUnwrittenAtOrigin;
        const uint64_t still = std::max(f.hostStandStillNanos, f.hostPausedNanos);
        if (o.clock == Clock::Real && standStillAtOrigin && still > *standStillAtOrigin)
            c.hostPaused =
                uint64_t((unsigned __int128)(still - *standStillAtOrigin) * o.rate / 1000000000u);
        return coveredFrames(c);
    };
    auto machineLossOf = [](const hx::harness::MachineFacts& f) {
        const LossCauseCounts c = machineCauseCounts(f);
        return c.machineOutput + c.machineCapture;
    };
    const uint64_t machineLossAtStart = machineLossOf(rig.facts());
    auto lookAtCauses = [&] {
        const size_t recorded = h.recordedFrames();
        const hx::harness::MachineFacts f = rig.facts();
        // A break heard before the first look came before every frame of
        // the played signal.
        const CausesLook before = lastLook.value_or(CausesLook{});
        if (!beforeBreak && h.firstToldBreakFrame() != SIZE_MAX) beforeBreak = before;
        if (!beforeMachineLoss && machineLossOf(f) > machineLossAtStart) beforeMachineLoss = before;
        lastLook = CausesLook{recorded, causesOf(f)};
    };
    lookAtCauses();
    runSlicesWithSleep(
        std::min(total, firstWrite), total, sleepAt, wakeAt, progress,
        [&](uint64_t micros) {
            h.run(micros);
            lookAtCauses();
        },
        [&](bool sleep) {
            if (sleep)
                rig.harness()->systemSleep();
            else
                rig.harness()->systemWakeUp();
        });
    // A sleep lengthens the run until the stream had time to come back.
    r.seconds = double(total) / 1e6;
    if (o.midi) runMidiCheck(*rig.harness(), r);
    h.stop();
    h.setOriginHook({});
    rig.endRun();

    const hx::harness::HarnessReport last = rig.report();
    fillMachine(r, last, driver.c_str());
    // The client writes ahead of the kernel's output; the round trip is
    // found on the positions, so the recording's silence before the signal
    // is both.
    r.clientWriteAheadFrames =
        ho.writeAheadFrames ? ho.writeAheadFrames : hx::harness::defaultWriteAheadFrames(o.rate);
    if (ho.expectedRoundTrip != hx::sim::loopback::kNoRoundTrip)
        r.roundTripParts = deviceRoundTripParts(o.rate, ho.loopbackDelayFrames);
    // What the asked frames are made of: the client's clock from its first
    // read to the stop, less its one cycle of input latency and the two
    // cycles still on their way.
    if (last.framesAsked && last.askedCycleFrames) {
        hx::sim::loopback::AskedParts p;
        p.clockFrames = last.askedClockFrames;
        p.rate = o.rate;
        p.seconds = double(p.clockFrames) / o.rate;
        p.inputLatency = p.cycle = last.askedCycleFrames;
        if (p.asked() == last.framesAsked) r.askedParts = p;
    }
    r.hostPauses = rig.facts().hostPauses;
    if (o.stallAt >= 0) {
        r.procedureStall.asked = true;
        r.procedureStall.wallNanos = last.stallWallNanos;
        r.procedureStall.clockFrom = last.stallClockFrom;
        r.procedureStall.clockTo = last.stallClockTo;
    }
    // What the client's rings showed: counted causes. The kernel's count
    // holds every output frame it mixed before the client wrote it, the
    // looks' among them: only the rest count as mixed before written.
    const uint64_t mixedUnwrittenAtStop = rig.facts().mixedUnwrittenFrames;
    const uint64_t mixedUnwrittenAtStart = mixedUnwrittenAtOrigin.value_or(mixedUnwrittenAtStop);
    const uint64_t mixedUnwritten = mixedUnwrittenAtStop > mixedUnwrittenAtStart
                                        ? mixedUnwrittenAtStop - mixedUnwrittenAtStart
                                        : 0;
    r.ringOutputBehindFrames = std::min(last.outputBehindFrames, mixedUnwritten);
    r.ringMixedUnwrittenFrames = mixedUnwritten - r.ringOutputBehindFrames;
    r.ringInputOverwrittenFrames = last.inputOverwrittenFrames;
    if (o.clock == Clock::Real) {
        const uint64_t still = standStillNanos();
        const uint64_t standStillAtStart = standStillAtOrigin.value_or(still);
        r.hostPausedFrames =
            still > standStillAtStart
                ? uint64_t((unsigned __int128)(still - standStillAtStart) * o.rate / 1000000000u)
                : 0;
    }
    // The recording starts where the played signal's frame 0 came back.
    const std::vector<int32_t>& input = h.recordedInput();
    const size_t skip =
        std::min(input.size(), last.returnStart * size_t(last.inChannels ? last.inChannels : 1));
    if (last.latencyKnown)
        recorded.assign(input.begin() + std::ptrdiff_t(skip), input.end());
    else
        recorded = input;

    // Every frame from the first signal on through the one loopback check,
    // as on every other road.
    r.loopback = last.loopback;
    const hx::sim::loopback::Result heard = last.loopback.value_or(hx::sim::loopback::Result{});
    char why[200];
    if (sleeps) {
        // A sleep breaks the stream on purpose (a declared break): it must
        // come back and go on from everything heard before.
        if (!last.recoveries || !last.streamRecovered)
            r.failure = "the stream did not come back after the wake-up";
        else if (lostFrames(r))
            r.failure = std::to_string(lostFrames(r)) +
                        " frames lost or repeated on the way (see lost frames)";
        else if (!heard.pass())
            r.failure = heard.failure();
        return;
    }
    const std::function<uint64_t(size_t)> lostBefore = [&](size_t frames) {
        return h.lostBefore(frames);
    };
    if (beforeBreak && r.loopback) {
        r.streamBreakFrames = lostFromWhereItBegan(beforeBreak->recorded, h.recordedFrames(),
                                                   lostBefore, r.loopback->lost());
        r.causesBeforeBreakFrames = beforeBreak->causes;
    }
    if (beforeMachineLoss && r.loopback) {
        r.machineLossFrames = lostFromWhereItBegan(beforeMachineLoss->recorded, h.recordedFrames(),
                                                   lostBefore, r.loopback->lost());
        r.causesBeforeMachineLossFrames = beforeMachineLoss->causes;
    }
    if (last.streamBreaks) {
        std::snprintf(why, sizeof why, "the stream broke %u times", unsigned(last.streamBreaks));
        r.failure = why;
    } else if (last.patternErrors) {
        std::snprintf(why, sizeof why, "%llu output packets outside the device's frame count",
                      (unsigned long long)last.patternErrors);
        r.failure = why;
    } else if (lostFrames(r)) {
        std::snprintf(why, sizeof why, "%llu frames lost or repeated on the way (see lost frames)",
                      (unsigned long long)lostFrames(r));
        r.failure = why;
    } else if (!last.latencyKnown || last.framesChecked == 0 || !heard.heard) {
        r.failure = "the played signal never came back on the input";
    } else if (!heard.pass()) {
        r.failure = heard.failure();
    } else if (!last.matched) {
        std::snprintf(why, sizeof why,
                      "looped-back audio differs in %llu of %llu frames, first at input frame %lld",
                      (unsigned long long)last.mismatches, (unsigned long long)last.framesChecked,
                      (long long)last.firstMismatch);
        r.failure = why;
    }
}

namespace {
std::function<void(uint64_t)>& sliceHook() {
    static std::function<void(uint64_t)> hook;
    return hook;
}
} // namespace

void setSliceHook(std::function<void(uint64_t doneMicros)> hook) {
    sliceHook() = std::move(hook);
}

void runSlicesWithSleep(uint64_t done, uint64_t total, uint64_t sleepAt, uint64_t wakeAt,
                        Progress& progress, const std::function<void(uint64_t micros)>& run,
                        const std::function<void(bool sleep)>& machine) {
    constexpr uint64_t kSliceMicros = 100000;
    bool asleep = false, woke = false;
    while (done < total) {
        uint64_t until = std::min(done + kSliceMicros, total);
        if (!asleep && !woke && sleepAt < until)
            until = std::max(sleepAt, done);
        else if (asleep && wakeAt < until)
            until = std::max(wakeAt, done);
        run(until - done);
        done = until;
        if (!asleep && !woke && done >= sleepAt) {
            machine(true);
            asleep = true;
        } else if (asleep && done >= wakeAt) {
            machine(false);
            asleep = false;
            woke = true;
        }
        if (sliceHook()) sliceHook()(done);
        progress.update(double(done) / 1e6);
    }
    progress.finish();
}

hx::harness::ClockMode clockMode(Clock c) {
    return c == Clock::Virtual ? hx::harness::ClockMode::Virtual
           : c == Clock::Real  ? hx::harness::ClockMode::Real
                               : hx::harness::ClockMode::Paced;
}

namespace {

// What the device layer showed, into the report.
void fillLayer(Report& r, const ZrOSXDevice& d, int clientType) {
    Report::Layer l;
    l.deviceName = static_cast<const char*>(d.deviceName());
    l.uid = static_cast<const char*>(d.deviceUID());
    l.clientType = clientType;
    l.frameSize = d.getFrameSize();
    l.inputLatency = d.getLatency(true);
    l.outputLatency = d.getLatency(false);
    l.writeAhead = d.getOutWriteAhead();
    l.ioCycles = d.ioCycles();
    l.overloads = d.overloads();
    r.layerLateFrames = l.overloads * l.frameSize;
    r.layer = l;
}

} // namespace

void runDeviceScenario(const Options& o, Progress& progress, Report& r,
                       std::vector<int32_t>& recorded, KernelHostChild* host) {
    if (beginRoad(o, r)) return;
    hx::devroad::RoadOptions ro;
    ro.rate = o.rate;
    ro.highSpeed = o.speed == Speed::High;
    ro.routing = o.routing == Routing::Mix ? hx::harness::Routing::Mix : hx::harness::Routing::Pass;
    ro.clock = clockMode(o.clock);
    ro.machineHere = o.transport != Transport::Process;
    // The program's main thread runs the main run loop, where the device
    // layer hears the kernel (a stream break it recovers from).
    ro.serveMainLoop = true;
    hx::devroad::DeviceRoad road(ro);
    const bool booted = road.boot();
    // The machine's view: its own report here, machine control's across
    // processes.
    auto machineReport = [&] {
        if (road.harness()) return road.harness()->report();
        hx::harness::HarnessReport h = road.routingClient().report();
        if (host) hx::harness::applyMachineFacts(host->facts(), h);
        return h;
    };
    const std::string driver = road.harness() ? road.harness()->machine().facts().driverClass
                               : host         ? host->facts().driverClass
                                              : std::string();
    fillMachine(r, machineReport(), driver.c_str());
    if (!booted) {
        r.failure = road.error();
        return;
    }
    // The breaks the layer hears: those the kernel made once the layer's
    // client attached (its IO's start), which the road's client hears after
    // the attachment's notice (each port hears its records in the order the
    // kernel sent them). One a loaded host's stream made before, the IO not
    // started yet, reaches only the clients there then, and may reach the
    // road's client only after the layer opened.
    const size_t codesBeforeOpen = road.routingClient().stateChanges().size();
    auto breaksMade = [&] {
        const std::vector<uint32_t> codes = road.routingClient().stateChanges();
        const auto attached = std::find(codes.begin() + std::min(codesBeforeOpen, codes.size()),
                                        codes.end(), uint32_t(STC_ClientAttached));
        return uint64_t(std::count(attached, codes.end(), uint32_t(STC_STREAM_BROKEN)));
    };
    ZrOSXDevice* device = road.openDevice();
    if (!device) {
        r.failure = road.error();
        return;
    }
    if (device->getFrequency() != o.rate) {
        r.failure =
            "rate " + std::to_string(o.rate) + " not offered at " + speedName(o.speed) + " speed";
        r.optionError = true;
        return;
    }
    if (o.frameSize && device->setFrameSize(o.frameSize, true, false) != 0) {
        r.failure = "the device layer refused the frame size " + std::to_string(o.frameSize);
        r.optionError = true;
        return;
    }
    hx::devroad::RampProc ramp;
    if (o.stallAt >= 0) ramp.stallAtFrame = uint64_t(o.stallAt * o.rate);
    ramp.stallNanos = uint64_t(o.stallMs) * 1000000;
    ramp.playLateFrames = o.lateFrames;
    ramp.recorded.reserve(size_t(o.seconds * o.rate * 2 * 1.2) + 65536);
    // The rings, as the harness sees them once a cycle: what they show of
    // lost frames is a counted cause.
    hx::sim::RingWatch rings;
    ramp.onCycle = [&](uint32_t frames) {
        rings.look(device->inputRing(), device->outputRing(), frames);
    };
    auto facts = [&] {
        return road.harness() ? road.harness()->machine().facts()
               : host         ? host->facts()
                              : hx::harness::MachineFacts();
    };
    rings.kernelCountAtStart(facts().mixedUnwrittenFrames);
    IOProcEntry* id = device->addIOProcID(&hx::devroad::RampProc::proc, &ramp);
    if (!id || !device->onDeviceStartProcOrID(id)) {
        r.failure = "the IO procedure did not start";
        return;
    }
    // The time the machine stood still while the IO ran (the real clock).
    MachinePauses pauses(facts, o.clock == Clock::Real);
    // The causes a heard break's earlier frames may be under: the machine's
    // losses, the device layer's late cycles, what the rings and the
    // kernel's count of output mixed before it was written showed, each
    // frame once (the pauses' frames are added once the recording is
    // classified: coverHostPauses).
    auto causesSoFar = [&] {
        const hx::harness::MachineFacts f = facts();
        LossCauseCounts c = machineCauseCounts(f);
        c.layerLate = device->overloads() * device->getFrameSize();
        c.rings = rings.countedSoFar(f.mixedUnwrittenFrames);
        return coveredFrames(c);
    };
    CausesAtLook causes(causesSoFar, ramp); // read once a look for both
    HeardBreaks breaks(ramp, road.routingClient(), std::ref(causes));
    // Where the machine first lost frames, with the same causes before it.
    MachineLossPlace machineLoss(ramp, facts, std::ref(causes));
    auto slice = [&](uint64_t micros) {
        pauses.runSlice(micros, ramp, [&](uint64_t m) { road.run(m); });
        causes.next();
        breaks.look();
        machineLoss.look();
    };
    runForSeconds(o, progress, r, slice);
    // A break the kernel made within the run reaches the device layer on the
    // main run loop, which the program served last before the run's end: a
    // break made in the run's last moments (or whose notice a loaded host
    // carried late across to this process) would be counted without the
    // layer having served it. The program serves on, slice by slice, until
    // the layer has heard every break the road's client heard (the notice is
    // never dropped; the bound only keeps a lost one from hanging the run,
    // and the report then shows the layer did not hear it).
    constexpr uint64_t kHearBreaksSlices = 1000; // 10 s of the machine's time
    for (uint64_t i = 0; i < kHearBreaksSlices && device->streamBreaksHeard() < breaksMade(); ++i)
        slice(hx::devroad::DeviceRoad::kRunLoopSliceMicros);
    // What the run made and the layer heard, read where the run ends (a
    // break the stopping IO makes is after it).
    const uint64_t breaksMadeOpen = breaksMade();
    const uint64_t breaksHeard = device->streamBreaksHeard();
    causes.next();
    breaks.look();
    machineLoss.look();
    // The device's own user client, while it is attached.
    const int slot = device->attachedSlot();
    const uint64_t identity = device->clientID();
    // On the real clock the stop waits (bounded) for the IO's cycles to
    // reach it, the machine running on.
    ramp.markStop(o.rate, device->getFrameSize(), device->getLatency(true),
                  hx::sim::loopback::stopClock(o.clock == Clock::Real),
                  [&](uint64_t m) { road.run(m); });
    lookAtTheStop(causes, breaks);
    rings.lookAtStop(device->inputRing(), device->outputRing(),
                     hx::sim::loopback::framesOnTheirWayInTheRing(device->getFrameSize()));
    rings.kernelCountAtStop(facts().mixedUnwrittenFrames);
    pauses.stop(o.rate, r);
    device->onDeviceStopProcOrID(id);
    device->removeIOProcID(id);
    r.ringOutputBehindFrames = rings.outputBehindFrames;
    r.ringInputOverwrittenFrames = rings.inputOverwrittenFrames;
    r.ringInputPassedOverFrames = rings.inputPassedOverFrames;
    r.ringInputUnreadAtStopFrames = rings.inputUnreadAtStopFrames;
    r.ringMixedUnwrittenFrames = rings.mixedUnwrittenFrames;
    fillLayer(r, *device, road.manager() ? road.manager()->clientAppType() : 0);
    r.layer->breaksMade = breaksMadeOpen;
    r.layer->breaksHeard = breaksHeard;
    const hx::harness::HarnessReport last = machineReport();
    fillMachine(r, last, driver.c_str());
    // The round trip the layer states: its write-ahead (the output window
    // lies that far past the input it read in the same cycle; moving both
    // on together keeps it) on the kernel's rings' own. A restart of the
    // IO keeps both.
    // Only on nominal: this road's stream does not start the device's clock
    // at phase 0 (at -200 and -1000 ppm it comes back at the nominal 96
    // frames of 2 ms at 48 kHz, where a start at phase 0 gives 95), so its
    // first 2 ms begin at a phase of the clock the device publishes
    // nowhere, a frame more or less off nominal.
    if (r.layer && o.device == Device::HX5100 && o.ppm == 0) {
        ramp.expectedRoundTrip = statedRoundTrip(int64_t(r.layer->writeAhead), o.rate);
        ramp.roundTripKeptOverBreaks = true;
        r.roundTripParts = {
            {"the device layer's write-ahead (how far ahead of the input it writes each "
             "cycle's output, set for the rate, frame size and bus speed)",
             int64_t(r.layer->writeAhead)}};
        for (Report::RoundTripPart& p : deviceRoundTripParts(o.rate))
            r.roundTripParts.push_back(std::move(p));
    }
    road.closeDevice();

    const std::string loopbackFailure =
        reportLoopback(o, ramp, r, recorded, {}, {}, breaks.firstFrame());
    if (breaks.firstFrame() != SIZE_MAX) r.causesBeforeBreakFrames = breaks.causesBeforeFirst();
    placeMachineLoss(o, ramp, r, machineLoss);
    coverHostPauses(o, ramp, r, pauses, breaks.firstFrame(), machineLoss.frame());
    r.machine.clientType = 0;
    r.machine.slot = slot;
    r.machine.identity = identity;
    if (r.layer && r.layer->ioCycles == 0)
        r.failure = "the device layer ran no IO cycle";
    else if (!loopbackFailure.empty())
        r.failure = loopbackFailure;
    else
        r.failure = undeclaredBreak(r);
}

HeardBreaks::HeardBreaks(hx::devroad::RampProc& ramp, const hx::harness::HarnessClient& client,
                         std::function<uint64_t()> causes)
    : HeardBreaks(
          ramp,
          [&client] {
              const std::vector<uint32_t> codes = client.stateChanges();
              return uint64_t(std::count(codes.begin(), codes.end(), uint32_t(STC_STREAM_BROKEN)));
          },
          std::move(causes)) {}

std::string undeclaredBreak(const Report& r) {
    if (!r.machine.streamBreaks) return {};
    return "the stream broke " + std::to_string(r.machine.streamBreaks) + " time(s)";
}

std::string reportLoopback(const Options& o, const hx::devroad::RampProc& ramp, Report& r,
                           std::vector<int32_t>& recorded, const FrameCarries& panelCarries,
                           const std::function<bool()>& panelPlaces, size_t brokenAt) {
    const bool mix = o.routing == Routing::Mix;
    const hx::sim::loopback::Result check = classifyRecording(ramp, mix, panelCarries, panelPlaces);
    r.loopback = check;
    r.askedParts = ramp.askedParts();
    if (o.stallAt >= 0) {
        r.procedureStall.asked = true;
        r.procedureStall.wallNanos = ramp.stallWallNanos.load();
        r.procedureStall.clockFrom = ramp.stallClockFrom.load();
        r.procedureStall.clockTo = ramp.stallClockTo.load();
    }
    if (brokenAt != SIZE_MAX)
        r.streamBreakFrames =
            placedLostFrames(o, ramp, brokenAt, check.lost(), panelCarries, panelPlaces);
    hx::harness::HarnessReport& m = r.machine;
    m.framesOut = ramp.framesPlayed;
    m.framesIn = ramp.recorded.size() / 2;
    // Any lost frame fails the run, in process or across processes, paced
    // or on the real clock.
    m.matched = check.pass() && check.matched > 0;
    m.framesChecked = check.counted;
    m.silentFrames = check.silent;
    m.staleFrames = check.late;
    m.mismatches = check.lost();
    m.firstMismatch = check.firstLost;
    m.firstCheckedPlayed = check.heard ? 0 : -1;
    m.latencyKnown = check.heard;
    m.latencyFrames = check.heard ? check.latency : 0;
    // The recording from where the played signal came back, as ring samples.
    const size_t skip = check.latency >= 0 ? size_t(check.latency) * 2 : 0;
    recorded.clear();
    for (size_t i = skip; i < ramp.recorded.size(); ++i)
        recorded.push_back(
            int32_t(std::llround(double(ramp.recorded[i]) * 2147483520.0 / 256.0) * 256));
    if (lostFrames(r))
        return std::to_string(lostFrames(r)) +
               " frames lost or repeated on the way (see lost frames)";
    if (!check.heard || (check.matched == 0 && check.shifted == 0))
        return "the played signal never came back on the input";
    return check.failure();
}

} // namespace hx::sim
