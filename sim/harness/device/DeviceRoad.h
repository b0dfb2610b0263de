// A program of the user-space device layer on the simulated machine, as a
// HAL client would use it: the bus with an HX-5100 in loopback, the kernel
// driver booted by the client harness, then the device manager finds the
// device and a float IO procedure plays a ramp and records what comes back.
//
// A driver connection first configures the device at 44,100 Hz and 24 bits
// (settings at 5420, Req 1), as another client would, unless the device is
// to be opened fresh; the program then asks for its rate through the device
// layer (setFrequency). Routing is set as the harness sets it.
// Tests and hxsim share this; nothing here is test-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "platform/base/HXClock.h"
#include "platform/coreaudio/CoreAudioTypes.h"
#include "sim/LoopbackCheck.h"
#include "sim/RingWatch.h"

class DriverConnection;
class OSXDeviceManager;
class ZrOSXDevice;
struct DriverSM;

namespace hx::devroad {

// A float IO procedure that plays the ramp the device model checks (24-bit
// n as n / 8,388,608) and records every input sample it receives.
struct RampProc {
    // Full: the ramp; Low and High: two parts that sum to it; Failing: full
    // scale with an error status (must add nothing).
    enum class Part { Full, Low, High, Failing };
    Part part = Part::Full;
    bool record = true;
    uint32_t channels = 2;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> framesPlayed{0};
    // The counter the first call played: 0 (the ramp from its start)
    // unless the caller records a later stretch of it (a timeline after a
    // restart) on its own. The recording must begin with it.
    uint64_t firstPlayed = 0;
    // Where the caller declares that what the first calls played went with
    // a declared stop before any of it could come back (a restart that
    // stopped the IO within a round trip of its start; the next start
    // clears the ring): the counter the first timeline must begin at
    // instead (-1: firstPlayed). Recorded frame 0 stays firstPlayed's input.
    int64_t firstTimelineFrom = -1;
    std::atomic<uint64_t> frameSizeErrors{0};
    std::vector<float> recorded; // interleaved, as received
    // Frames a later cycle read again and was given otherwise: (frame, the
    // ramp counter the later read gave); the recording keeps the first read.
    std::vector<std::pair<size_t, int64_t>> readAgain;
    // The round trip the road's own figures give (loopback::Options::
    // expectedRoundTrip; kNoRoundTrip: not stated) and whether it holds
    // after the breaks too: classify() checks each timeline's against it.
    int64_t expectedRoundTrip = hx::sim::loopback::kNoRoundTrip;
    bool roundTripKeptOverBreaks = false;
    // A fault: the procedure plays the ramp this many frames late (silence
    // first, then every counter in order), as a layer that wrote its output
    // a buffer late would: otherwise perfect audio at a longer round trip.
    uint64_t playLateFrames = 0;
    // The time stamps of each call and the frames it played.
    struct Times {
        double nowSample, inSample, outSample;
        uint64_t nowHost, inHost, outHost;
        uint32_t frames;
    };
    std::vector<Times> times;

    RampProc() {
        recorded.reserve(size_t(1) << 22);
        times.reserve(size_t(1) << 16);
    }

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                         void* clientData);

    // The ramp's 24-bit value for an output frame and channel.
    static int32_t rampValue(uint64_t frame, uint32_t channel);
    // The float a ring sample s reaches a procedure as.
    static float ringToFloat(int32_t s) { return float(double(float(s)) / 2147483520.0); }

    // What came back, every frame after the first that carried the played
    // signal classified (sim/LoopbackCheck.h): any frame but a matched one
    // is lost. The declared breaks open new timelines.
    hx::sim::loopback::Result classify() const;
    // Declares a break from the frames recorded so far on (call it just
    // before a sleep or a restart of the IO the caller makes): the silence
    // that follows up to the next frame of the ramp is not counted, and
    // the ramp must then go on after everything heard before. Where the
    // procedure cannot see the IO come back (its cycles go on unchanged),
    // stopWithin is the longest stop the caller's restart can make, in
    // frames from here (LoopbackCheck.h).
    // The break carries the run's clock here: the recording must hold the
    // frames the run asked for by then (askFromBacks).
    void markBreak(size_t stopWithin = 0) {
        hx::sim::loopback::Options::Break b = here();
        b.stopWithin = stopWithin;
        breaks.push_back(b);
    }
    // Where the recording is: the frames recorded, the counter played next
    // and the run's clock.
    hx::sim::loopback::Options::Break here() const;
    // Call just before the caller starts the IO again after the last
    // break: the next call, the restarted IO's first, marks where the IO
    // came back (the break's silence then lasts a round trip past it, and
    // the run asks for the frames from there to its stop) and the counter
    // it plays first, exactly (the next timeline must begin there). The
    // frames recorded by then are where the IO stopped (its last cycle's
    // end): the break's silence begins no earlier than a round trip before.
    void markBack() { backPending = true; }
    std::atomic<bool> backPending{false};
    // The breaks as declared; a road that knows where its IO came back sets
    // their `back` itself.
    std::vector<hx::sim::loopback::Options::Break> breaks;
    // Where the IO came back on its own: a call whose time stamps begin a
    // new timeline of the device's cycles (the input sample time goes back:
    // the IO was stopped and started again; the current time goes back
    // while the input's goes on: the kernel laid its stream out again; or
    // the cycle's frame count changed: the buffers were rebuilt), or the
    // call after markBack().
    // Each a frame recorded and the run's clock there, in order, its stop
    // that same frame (no call came between the IO's last cycle before the
    // break and this one); written on the IO thread.
    std::vector<hx::sim::loopback::Options::Break> returns() const;
    // The breaks with each whose return the road did not give taking the
    // next return at or after it, one each in order (none: not known, which
    // the classifier takes as the declaration itself).
    std::vector<hx::sim::loopback::Options::Break> declaredBreaks() const;
    std::atomic<uint64_t> framesRecorded{0};
    // The run's clock at the first call (0: none yet).
    std::atomic<uint64_t> firstCallNanos{0};
    // Call where the run stops the IO: the recording must then cover the
    // time from the first call on at `rate` (the rate the device runs at),
    // less the frames still on their way (the input latency, the cycle
    // under way and the next: loopback::framesAsked). On the real clock,
    // where a loaded host may hold the IO's last cycles back, it then waits
    // (wall time, at most reachStopBoundNanos) until the recording reaches
    // that, running the machine through `run` a millisecond at a time
    // (empty: sleeping); the run stops the IO after it. Frames it lacks are
    // missing: the IO stopped before the run's end. A run that declared
    // breaks counts none this way from its first call, but from where the
    // IO came back after each break it knows the return of (askFromBacks),
    // and waits for that.
    void markStop(uint32_t rate, uint32_t frameSize, uint32_t inputLatency,
                  hx::sim::loopback::StopClock clock,
                  const std::function<void(uint64_t micros)>& run = {});
    // The wall time the real clock's stop waits at most for the IO: the
    // bound a held pacing participant holds the machine.
    uint64_t reachStopBoundNanos = hx::clock::kRemoteHoldBoundNanos;
    // The wall time that stop waited (0: none).
    uint64_t reachStopWaitedNanos = 0;
    size_t expectedFrames = 0;
    // Fills the breaks' returns (declaredBreaks) and gives the break(s)
    // with the last known return the frames the run asked for from there
    // to the stop markStop saw, at the stop's rate (call again once a road
    // has filled returns after the stop). Each break declared after that
    // return (or, with none, after the first call) with the run's clock is
    // given the frames the run asked for by its declaration (askedBefore).
    void askFromBacks();
    uint64_t stopNanos = 0;
    uint32_t stopRate = 0, stopFrameSize = 0, stopInputLatency = 0;
    // Of stopInputLatency, the host's input safety offset where the road's
    // host adds one to the device's latency (0: none); set before markStop.
    uint32_t stopInputSafety = 0;
    // The frames the recording must reach by the stop markStop saw: the
    // frames asked from the first call, or from the last known return.
    size_t framesAskedAtStop() const;
    // The parts framesAskedAtStop is made of (none before markStop, or
    // where neither the first call's clock nor a return's is known).
    std::optional<hx::sim::loopback::AskedParts> askedParts() const;
    // The frames recorded at the stop markStop saw (SIZE_MAX: none yet):
    // where the IO ended. A break the road marks as one its IO did not come
    // back from (ioEnded) ends there: its silence begins no earlier than a
    // round trip before it (LoopbackCheck.h).
    size_t stopFrame = SIZE_MAX;
    // Runs on every call, on the calling IO thread, with the call's frames
    // (a harness's look at the rings, say): after the stall on purpose, so
    // that it sees where the kernel got to while the call slept, before the
    // call's window is written.
    std::function<void(uint32_t frames)> onCycle;
    // A stall on purpose: the call that finds this many frames played
    // sleeps stallNanos of wall time once, holding its thread (and, on the
    // paced clock, the machine) as a busy procedure would.
    uint64_t stallAtFrame = UINT64_MAX;
    uint64_t stallNanos = 50000000;
    bool stalled = false;
    // What the stall did, once it ran (read after the IO stopped): the wall
    // time it slept and the time the procedure's clock (the machine's, on
    // the virtual clock) gave before and after the sleep.
    std::atomic<uint64_t> stallWallNanos{0};
    std::atomic<uint64_t> stallClockFrom{0};
    std::atomic<uint64_t> stallClockTo{0};

private:
    mutable std::mutex mReturnsLock;
    std::vector<hx::sim::loopback::Options::Break> mReturns;
    bool mStamped = false; // a call with time stamps came (the last's below)
    double mLastInSample = 0;
    double mLastNowSample = 0;
    uint32_t mLastFrames = 0;
};

struct RoadOptions {
    uint32_t rate = 48000;
    bool highSpeed = true;
    hx::harness::Routing routing = hx::harness::Routing::Pass;
    hx::harness::ClockMode clock = hx::harness::ClockMode::Virtual;
    bool configureFirst = true; // a driver connection configures before the device opens
    // The harness's client sets the routing at boot; false: the program sets
    // it itself (the client is opened all the same).
    bool routeFirst = true;
    // The machine boots in this process (its kernel on the in-process
    // transport); false: it runs in a kernel host this process already chose
    // as its transport, and only the user side runs here.
    bool machineHere = true;
    // The device on the bus and its channels each way (HarnessOptions).
    hx::harness::DeviceKind device = hx::harness::DeviceKind::HX5100;
    uint32_t channels = 2;
    int32_t ppm = 0; // the device's clock offset from nominal
    // The machine here only: a device model the caller built, plugged in
    // place of the one `device` names (HarnessOptions::model).
    std::shared_ptr<hx::usb::devices::HX5100Model> model = nullptr;
    // run() serves the main run loop between slices of the machine's time,
    // as a program whose main thread runs it (the device layer hears the
    // kernel there: a stream break, a new configuration). False: the caller
    // runs the loop itself, or leaves it standing.
    bool serveMainLoop = false;
};

class DeviceRoad {
public:
    explicit DeviceRoad(uint32_t rate) : DeviceRoad(RoadOptions{rate}) {}
    explicit DeviceRoad(const RoadOptions& options);
    ~DeviceRoad();
    DeviceRoad(const DeviceRoad&) = delete;
    DeviceRoad& operator=(const DeviceRoad&) = delete;

    // The machine, configured (unless told otherwise) and routed.
    bool boot();
    // The device manager and its first device, opened.
    ZrOSXDevice* openDevice();
    // Lets time pass on the machine's clock; with serveMainLoop, on the
    // main thread, what came to the main run loop is handled every 10 ms of
    // it.
    void run(uint64_t micros);
    static constexpr uint64_t kRunLoopSliceMicros = 10000;
    // Closes the device and drops the manager.
    void closeDevice();

    // A request through the configuring connection (another client).
    bool callDriver(uint32_t req);
    // The restore token at 5416 of the shared area.
    uint32_t token() const;
    DriverSM* driverSM() const;
    // The machine and client together (null when the machine is not here).
    hx::harness::ClientHarness* harness() { return mHarness.get(); }
    // The client that sets the routing, in either case.
    hx::harness::HarnessClient& routingClient();
    const std::string& error() const { return mError; }
    OSXDeviceManager* manager() { return mManager.get(); }

private:
    struct Client;
    RoadOptions mOptions;
    std::unique_ptr<hx::harness::ClientHarness> mHarness;
    std::unique_ptr<hx::harness::HarnessClient> mOwnClient; // when the machine is elsewhere
    std::unique_ptr<Client> mClient;
    std::unique_ptr<OSXDeviceManager> mManager;
    DriverConnection* mConfigurer = nullptr;
    std::string mError;
};

} // namespace hx::devroad
