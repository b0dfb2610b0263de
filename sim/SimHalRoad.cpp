// hxsim's HAL road: a program of the other system on the HAL plug-in. The
// machine boots (another client configures the device at 44,100 Hz), the
// HAL host loads the installed plug-in, the program finds the HX-5100 in
// the device list, asks for the rate through 'nsrt', the frame size through
// 'fsiz' and the routing through 'QnRM', creates an IO procedure ID and
// starts it from a program thread, plays the ramp and records the loopback,
// stops, destroys the ID and unloads the plug-in.
#include <algorithm>
#include <cmath>
#include <string>

#include "sim/LossCover.h"
#include "sim/SimHal.h"
#include "sim/SimKernelHost.h"
#include "sim/RingWatch.h"
#include "sim/StatedRoundTrip.h"
#include "sim/SimRoads.h"
#include "sim/SimScenario.h"

namespace hx::sim {

namespace {

using hx::coreaudio::fourCC;

constexpr uint32_t kSelRate = fourCC("nsrt");
constexpr uint32_t kSelFrameSize = fourCC("fsiz");
constexpr uint32_t kSelFormat = fourCC("sfmt");
constexpr uint32_t kSelLatency = fourCC("ltnc");
constexpr uint32_t kSelName = fourCC("name");
constexpr uint32_t kSelUID = fourCC("uid ");
constexpr uint32_t kSelStreams = fourCC("stm#");

Report::Hal::Format readFormat(AudioDeviceID device, bool isInput) {
    Report::Hal::Format f;
    AudioStreamBasicDescription d{};
    f.status = halGet(device, isInput, kSelFormat, &d, sizeof d);
    if (*f.status == 0) {
        f.rate = d.mSampleRate;
        f.formatID = d.mFormatID;
        f.flags = d.mFormatFlags;
        f.bytesPerFrame = d.mBytesPerFrame;
        f.channels = d.mChannelsPerFrame;
        f.bits = d.mBitsPerChannel;
    }
    return f;
}

// The failure of a property call the road relies on.
std::string refused(const char* what, uint32_t selector, OSStatus status) {
    return std::string("the HAL plug-in ") + what + ": " + selectorText(selector) + " answered " +
           statusText(status);
}

} // namespace

void runHalScenario(const Options& o, Progress& progress, Report& r, std::vector<int32_t>& recorded,
                    KernelHostChild* host) {
    if (beginRoad(o, r)) return;

    HalSetup setup;
    setup.rate = o.rate;
    setup.highSpeed = o.speed == Speed::High;
    setup.clock = o.clock;
    setup.machineHere = o.transport != Transport::Process;
    setup.routeFirst = false; // the program routes through the plug-in
    setup.routing = o.routing;
    // The plug-in's rings, as the harness sees them once a cycle: what they
    // show of lost frames is a counted cause.
    MappedRings mapped;
    RingWatch rings;
    HalSession session(setup);
    Report::Hal hal;
    auto machineReport = [&] {
        hx::harness::HarnessReport h = session.machineReport();
        if (host) hx::harness::applyMachineFacts(host->facts(), h);
        return h;
    };
    auto driverClass = [&] {
        return session.road().harness() ? session.road().harness()->machine().facts().driverClass
               : host                   ? host->facts().driverClass
                                        : std::string();
    };
    std::string error;
    const bool started = session.start(error);
    const std::string driver = driverClass();
    fillMachine(r, machineReport(), driver.c_str());
    hal.loadStatus = session.loadStatus();
    hal.plugInID = session.plugInID();
    if (!started) {
        r.hal = hal;
        r.failure = error;
        return;
    }
    const AudioDeviceID device = session.findHX5100(error);
    hal.deviceID = device;
    if (!device) {
        r.hal = hal;
        r.failure = error;
        return;
    }
    hal.inStreamStatus = halGet(device, true, kSelStreams, &hal.inStreamID, 4);
    hal.outStreamStatus = halGet(device, false, kSelStreams, &hal.outStreamID, 4);
    hal.nameStatus = halGetCString(device, false, kSelName, hal.name);
    hal.uidStatus = halGetCFString(device, false, kSelUID, hal.uid);

    // The program's settings, each through its property.
    const Float64 rate = o.rate;
    hal.rateSetStatus = halSet(device, false, kSelRate, &rate, sizeof rate);
    uint32_t routingSelector = 0;
    hal.routingStatus = halSetRouting(device, o.routing, &routingSelector);
    hal.frameSizeAsked = o.frameSize != 0;
    if (hal.frameSizeAsked) {
        const UInt32 frames = o.frameSize;
        hal.frameSizeSetStatus = halSet(device, false, kSelFrameSize, &frames, sizeof frames);
    }
    Float64 rateNow = 0;
    hal.rateStatus = halGet(device, false, kSelRate, &rateNow, sizeof rateNow);
    hal.rate = rateNow;
    hal.frameSizeStatus = halGet(device, false, kSelFrameSize, &hal.frameSize, 4);
    auto readFormatsAndLatencies = [&](Report::Hal& h) {
        h.inFormat = readFormat(device, true);
        h.outFormat = readFormat(device, false);
        h.inLatencyStatus = halGet(device, true, kSelLatency, &h.inLatency, 4);
        h.outLatencyStatus = halGet(device, false, kSelLatency, &h.outLatency, 4);
    };
    readFormatsAndLatencies(hal);
    r.hal = hal;
    fillMachine(r, machineReport(), driver.c_str());
    if (*hal.rateSetStatus != 0) {
        // A rate the device refuses is one it does not offer at this speed.
        if (*hal.rateSetStatus == OSStatus(0xE00002C2)) {
            r.failure = "rate " + std::to_string(o.rate) + " not offered at " + speedName(o.speed) +
                        " speed: 'nsrt' answered " + statusText(*hal.rateSetStatus);
            r.optionError = true;
        } else {
            r.failure = refused("did not set the rate", kSelRate, *hal.rateSetStatus);
        }
        return;
    }
    if (hal.frameSizeAsked && *hal.frameSizeSetStatus != 0) {
        r.failure = refused("did not set the frame size", kSelFrameSize, *hal.frameSizeSetStatus);
        if (*hal.frameSizeSetStatus == OSStatus(0xE00002C2)) r.optionError = true;
        return;
    }
    if (*hal.rateStatus == 0 && hal.rate != rate) {
        r.failure = "rate " + std::to_string(o.rate) + " not offered at " + speedName(o.speed) +
                    " speed; the HAL plug-in's 'nsrt' reads " + std::to_string(long(hal.rate));
        r.optionError = true;
        return;
    }
    if (*hal.routingStatus != 0) {
        r.failure = refused("did not set the routing", routingSelector, *hal.routingStatus);
        return;
    }

    hx::devroad::RampProc ramp;
    if (o.stallAt >= 0) ramp.stallAtFrame = uint64_t(o.stallAt * o.rate);
    ramp.stallNanos = uint64_t(o.stallMs) * 1000000;
    ramp.recorded.reserve(size_t(o.seconds * o.rate * 2 * 1.2) + 65536);
    ramp.playLateFrames = o.lateFrames;
    // The device layer's write-ahead as it states it in the output ring
    // with every write (none before the first).
    StatedFigure writeAhead;
    ramp.onCycle = [&](uint32_t frames) {
        mapped.look(rings, frames);
        if (const int64_t ahead = statedWriteOffset(mapped.outputRing()); ahead >= 0)
            writeAhead.see(ahead);
    };
    auto facts = [&] {
        return session.road().harness() ? session.road().harness()->machine().facts()
               : host                   ? host->facts()
                                        : hx::harness::MachineFacts();
    };
    rings.kernelCountAtStart(facts().mixedUnwrittenFrames);
    AudioDeviceIOProcID id = nullptr;
    const OSStatus created =
        AudioDeviceCreateIOProcID(device, &hx::devroad::RampProc::proc, &ramp, &id);
    if (created != 0) {
        r.failure = "the IO procedure ID was not created: " + statusText(created);
        return;
    }
    const OSStatus startStatus = halStartFromProgramThread(device, id);
    if (startStatus != 0) {
        AudioDeviceDestroyIOProcID(device, id);
        r.failure = "the IO procedure did not start: " + statusText(startStatus);
        return;
    }
    // The time the machine stood still while the IO ran (the real clock).
    MachinePauses pauses(facts, o.clock == Clock::Real);
    // The causes a heard break's or the machine's loss's earlier frames may
    // be under: the machine's losses, and what the rings and the kernel's
    // count of output mixed before it was written showed, each frame once
    // (the pauses' frames are added once the recording is classified:
    // coverHostPauses).
    CausesAtLook causes(
        [&] {
            const hx::harness::MachineFacts f = facts();
            LossCauseCounts c = machineCauseCounts(f);
            c.rings = rings.countedSoFar(f.mixedUnwrittenFrames);
            return coveredFrames(c);
        },
        ramp);
    // The stream breaks the kernel declared, as the machine's client heard
    // them (the plug-in hears them too, and starts the stream again).
    HeardBreaks breaks(ramp, session.road().routingClient(), std::ref(causes));
    // Where the machine first lost frames, with the same causes before it.
    MachineLossPlace machineLoss(ramp, facts, std::ref(causes));
    runForSeconds(o, progress, r, [&](uint64_t micros) {
        pauses.runSlice(micros, ramp, [&](uint64_t m) { session.run(m); });
        causes.next();
        breaks.look();
        machineLoss.look();
    });
    causes.next();
    breaks.look();
    machineLoss.look();
    // The formats and latencies while streaming, then the stop.
    readFormatsAndLatencies(hal);
    // On the real clock the stop waits (bounded) for the IO's cycles to
    // reach it, the machine running on.
    ramp.markStop(o.rate, hal.frameSize, hal.inLatency,
                  hx::sim::loopback::stopClock(o.clock == Clock::Real),
                  [&](uint64_t m) { session.run(m); });
    lookAtTheStop(causes, breaks);
    mapped.lookAtStop(rings, hx::sim::loopback::framesOnTheirWayInTheRing(hal.frameSize));
    rings.kernelCountAtStop(facts().mixedUnwrittenFrames);
    pauses.stop(o.rate, r);
    const OSStatus stopStatus = AudioDeviceStop(device, id);
    const OSStatus destroyStatus = AudioDeviceDestroyIOProcID(device, id);
    hal.ioCycles = ramp.calls.load();
    hal.framesOut = ramp.framesPlayed.load();
    hal.framesIn = ramp.recorded.size() / ramp.channels;
    r.ringOutputBehindFrames = rings.outputBehindFrames;
    r.ringInputOverwrittenFrames = rings.inputOverwrittenFrames;
    r.ringInputPassedOverFrames = rings.inputPassedOverFrames;
    r.ringInputUnreadAtStopFrames = rings.inputUnreadAtStopFrames;
    r.ringMixedUnwrittenFrames = rings.mixedUnwrittenFrames;
    r.hal = hal;
    fillMachine(r, machineReport(), driver.c_str());
    session.unload();

    // The round trip the device layer states: its write-ahead (the output
    // window lies that far past the input it read in the same cycle) on
    // the kernel's rings' own; a restart of the IO keeps it while the
    // write-ahead holds. Only on nominal, as on the device road
    // (runDeviceScenario): the device's clock does not start at phase 0 with
    // this stream, and its phase there is published nowhere.
    if (o.device == Device::HX5100 && o.ppm == 0 && writeAhead.known()) {
        ramp.expectedRoundTrip = statedRoundTrip(writeAhead.first(), o.rate);
        ramp.roundTripKeptOverBreaks = !writeAhead.changed();
        r.roundTripParts = {
            {"the device layer's write-ahead (how far ahead of the input it writes each "
             "cycle's output, set for the rate, frame size and bus speed)",
             writeAhead.first()}};
        for (Report::RoundTripPart& p : deviceRoundTripParts(o.rate))
            r.roundTripParts.push_back(std::move(p));
    }
    const std::string loopbackFailure =
        reportLoopback(o, ramp, r, recorded, {}, {}, breaks.firstFrame());
    if (breaks.firstFrame() != SIZE_MAX) r.causesBeforeBreakFrames = breaks.causesBeforeFirst();
    placeMachineLoss(o, ramp, r, machineLoss);
    coverHostPauses(o, ramp, r, pauses, breaks.firstFrame(), machineLoss.frame());
    if (stopStatus != 0)
        r.failure = "the IO procedure did not stop: " + statusText(stopStatus);
    else if (destroyStatus != 0)
        r.failure = "the IO procedure ID was not destroyed: " + statusText(destroyStatus);
    else if (hal.ioCycles == 0)
        r.failure = "the HAL plug-in ran no IO cycle";
    else if (!loopbackFailure.empty())
        r.failure = loopbackFailure;
    else
        r.failure = undeclaredBreak(r);
}

} // namespace hx::sim
