#include "sim/harness/kernel/HarnessClient.h"

#include "driver/engine/ZrIOReturnNames.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_StateChange.h"
#include "abi/ServiceClass.h"
#include "platform/base/HXClock.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/usb/devices/HX5100Stream.h"
#include "sim/LoopbackCheck.h"

namespace {

constexpr uint32_t kAudioClientType = 0;
constexpr uint32_t kNoUpdaterType = 4;
// The memory types the audio client maps.
constexpr uint32_t kMemoryDriverSM = 1;
constexpr uint32_t kMemoryDeviceAudioSM = 4;
constexpr uint32_t kMemoryClientAudioSM = 5;
constexpr uint32_t kRingTag = 1;
constexpr uint32_t kRingFrameSize = 512;
// The requests the harness makes, as a user process makes them.
constexpr uint32_t kReqConfigureDevice = 1;
constexpr uint32_t kReqAttach = 2;
constexpr uint32_t kReqDetach = 3;
constexpr uint32_t kReqPrepareNewConfigRegular = 6;
constexpr uint32_t kReqIdentity = 27;
constexpr uint32_t kReqConnected = 30;
constexpr uint32_t kReqRecoveryStage1 = 31;
constexpr uint32_t kReqRecoveryStage2 = 32;
constexpr uint32_t kReqDispatch = 35;
// Control request codes the harness sends through Req 35.
constexpr uint32_t kEqnSetRoutingMatrix = 56;
constexpr uint32_t kEqnGetRoutingMatrix = 57;
constexpr uint32_t kEqnGetMixerFractions = 74;
constexpr uint32_t kEqnSetMixerFractions = 75;
constexpr uint32_t kCodeSetSorvikChannelMap = 66;
constexpr uint32_t kCodeSetPrivateDataClient = 78;
constexpr uint32_t kMaxFramesPerCycle = 8192;
// The kernel tells a stream broken for its input errors once 41 of its
// 1 ms packets in a row failed, at the end of the read that reached them:
// the client hears it within this much of the frames since the stream
// stopped.
constexpr uint64_t kHeardAfterStopMs = 50;

// The harness's notification port runs in a mode of its own, so running it
// never runs another source of the thread's loop.
const CFStringRef kHarnessMode = CFSTR("HXHarnessMode");

std::string cString(const char* p, size_t size) {
    return std::string(p, strnlen(p, size));
}

} // namespace

namespace hx::harness {

IOReturn callClient(io_connect_t connect, uint32_t req, void* record, uint32_t selector) {
    auto* rec = static_cast<OSXDispatch*>(record);
    rec->iReq = req;
    size_t outSize = sizeof *rec;
    return IOConnectCallStructMethod(connect, selector, rec, sizeof *rec, rec, &outSize);
}

// A stretch of recorded frames placed on the played signal
// (HarnessClient::Impl::placeStretch), and its frames at that place.
struct LoopbackCheck {
    bool nonSilent = false;
    bool latencyKnown = false;
    int64_t latency = 0;
    uint64_t checked = 0;
    uint64_t mismatches = 0;
    int64_t firstMismatch = -1;
    size_t returnStart = 0;      // recorded frame where the checked signal starts
    uint64_t firstPlayedPos = 0; // output position of the frame that came back there
};

struct HarnessClient::Impl {
    Impl(const HarnessOptions& o, task_t t) : options(o), task(t ? t : mach_task_self()) {
        if (options.writeAheadFrames == 0)
            options.writeAheadFrames = defaultWriteAheadFrames(options.rate);
    }
    ~Impl() { closePort(); }

    HarnessOptions options;
    task_t task;
    std::string error;
    std::function<void(uint64_t)> waitUntil = [](uint64_t due) { hx::clock::sleepUntil(due); };
    std::function<void()> firstSound;
    std::function<std::pair<uint64_t, uint64_t>()> failedInput;

    io_service_t service = 0;
    io_connect_t connect = 0;
    uint64_t clientId = 0; // as Req 27 answers it
    int slot = -1;
    // State changes: a general interest notification on the client's port.
    IONotificationPortRef port = nullptr;
    io_object_t interest = 0;
    CFRunLoopRef loop = nullptr;
    mutable std::vector<uint32_t> codes;

    DriverSM* userDriverSM = nullptr;
    AudioSM* userRing = nullptr; // the client's own ring (type 5)
    bool attached = false;
    AudioSM* userInput = nullptr; // the device's input ring (type 4)

    bool running = false; // the ring read state 1
    uint64_t readPos = 0;
    // The rings as each cycle finds them (HarnessReport::outputBehindFrames
    // and inputOverwrittenFrames), counted up to these positions.
    uint64_t outputBehind = 0;
    uint64_t inputOverwritten = 0;
    uint64_t outCounted = 0;
    uint64_t inCounted = 0;
    uint64_t outFloor = 0; // the first stream's origin: no output counted before it
    void lookAtRings(uint64_t inputEnd);
    // The stall on purpose, once it ran (HarnessReport::stallWallNanos...).
    bool stalled = false;
    uint64_t stallWallNanos = 0;
    uint64_t stallClockFrom = 0;
    uint64_t stallClockTo = 0;
    void stallOnce();
    // Called once, when the played signal's origin is set (its first
    // counter written).
    std::function<void()> originSet;
    // Where each attachment's input starts: recorded frame index and input
    // frame position (a relayout attaches the ring again elsewhere).
    struct Segment {
        size_t index;
        uint64_t position;
        // The played signal's origin in this attachment's stream (its
        // first write gives it).
        std::optional<uint64_t> origin;
        // The stream began after a wake-up: the device's clock and FIFO
        // started again with it, as with the first.
        bool afterWake = false;
        // The stream began after a break the kernel told (its recovery
        // started it again, the device's clock running on).
        bool afterKernelBreak = false;
    };
    std::vector<Segment> segments;
    uint64_t framesIn = 0;
    // The stream (segments' count) a dropout to the stop began in (0: not
    // yet).
    size_t dropoutStream = 0;
    // The run's clock at the first cycle that read input, and where the
    // last run() ended: the span the recording must cover.
    uint64_t firstReadNanos = 0;
    uint64_t runEndNanos = 0;
    uint64_t framesOut = 0;
    bool soundHeard = false;
    std::vector<int32_t> recorded;
    std::vector<int32_t> scratch;
    std::vector<uint8_t> extraScratch;

    // Reaction to state changes: codes already seen, and the recovery stage
    // due at a time (0: none).
    size_t codesSeen = 0;
    bool wakeHeard = false;   // a wake-up told since the last attachment began
    bool brokenHeard = false; // a break the kernel told since then
    int pendingStage = 0;
    uint64_t stageDue = 0;
    uint32_t recoveries = 0;
    size_t recoveredAt = SIZE_MAX; // recorded frame index of the last recovery
    // The played signal's frame 0 is the first output frame the client
    // writes; a frame position is made relative to it.
    // A new stream (the ring attached again after a stop) starts its
    // positions afresh: the played signal goes on from the frame after the
    // last one written, with an origin of its own.
    std::optional<uint64_t> playOrigin;
    uint64_t firstOrigin = 0;
    uint64_t playedNext = 0; // the played frame after every one written
    bool originPending = false;

    bool fail(const std::string& e) {
        error = e;
        return false;
    }

    static void onInterest(void* refCon, io_service_t, natural_t type, void* argument) {
        auto* m = static_cast<Impl*>(refCon);
        if (type != kQnStateChangeMessage || !argument) return;
        QN_StateChange r;
        std::memcpy(&r, argument, sizeof r);
        m->codes.push_back(r.mCode);
    }
    // Runs the port's queue when this is the thread that listens.
    void pump() const {
        if (port && loop == CFRunLoopGetCurrent()) CFRunLoopRunInMode(kHarnessMode, 0, false);
    }
    bool listen();
    void closePort() {
        if (interest) IOObjectRelease(interest);
        interest = 0;
        if (port) IONotificationPortDestroy(port);
        port = nullptr;
        if (service) IOObjectRelease(service);
        service = 0;
    }

    IOReturn callDriver(uint32_t req, OSXDispatch& rec) { return callClient(connect, req, &rec); }
    bool dispatch(uint32_t code, const void* data, size_t size, uint32_t readBack);
    template <class T> T* mapType(uint32_t type, size_t size) {
        mach_vm_address_t a = 0;
        mach_vm_size_t n = 0;
        if (IOConnectMapMemory64(connect, type, task, &a, &n, kIOMapAnywhere) != KERN_SUCCESS ||
            n != size)
            return nullptr;
        return reinterpret_cast<T*>(a);
    }

    int32_t sample(uint64_t position, uint32_t channel, uint64_t origin) const;
    int32_t expected(uint64_t frame, uint32_t channel, uint64_t origin) const {
        // A loopback device returns output channel c % outputs on input c.
        const int32_t s =
            sample(frame, channel % std::max<uint32_t>(outputChannels(options), 1), origin);
        return options.routing == Routing::Mix ? mixRoundTrip(s) : s;
    }
    uint32_t ringState() const {
        if (!userRing) return 0;
        return audiosm::load32(AUDIOSM_CAT(userRing, AudioSM, mAttachState), __ATOMIC_ACQUIRE);
    }
    void cycle();
    void writeOutput(uint32_t got);
    void react();
    // A break from recorded frame `at` on whose IO comes back when this
    // client's cycles read a running stream again; heardAt: the recorded
    // frames when the kernel's break was heard (SIZE_MAX: the caller
    // declared it before it stops the stream).
    // failed: the kernel's failed-input run when it was heard.
    void declareHeardBreak(size_t at, size_t heardAt = SIZE_MAX,
                           std::pair<uint64_t, uint64_t> failed = {});
    LoopbackCheck placeStretch(size_t from, size_t to, uint64_t origin) const;
    // The played signal's origin for input recorded from frame `f` on.
    uint64_t originAt(size_t f) const {
        uint64_t origin = firstOrigin;
        for (const auto& b : breaks)
            if (b.frame <= f) origin = b.origin;
        return origin;
    }
    // Frames in the client ring: a frame whole laps of it away from its
    // place is late or early.
    uint64_t lapFrames = 0;
    // Where the stream stopped and started again (a new attachment, or a
    // recovery): recorded frame index and the played counter written next.
    struct Break {
        size_t frame;
        uint64_t firstCounter;
        uint64_t origin; // the played signal's origin from here on
        // The recorded frame where this client's IO came back after it: its
        // cycles read a running stream again (SIZE_MAX: not yet).
        size_t back = SIZE_MAX;
        // A new stream: the played signal goes on from firstCounter exactly.
        bool exact = false;
        // The recorded frame where this client's IO stopped for it: where
        // the cycles last found the stream running before a new attachment
        // (SIZE_MAX: not known; a break the kernel declares after its
        // input errors comes up to their limit after the IO stopped).
        size_t stop = SIZE_MAX;
        // The run's clock at the first cycle that read input after `back`,
        // and at the first cycle after it at all (0: not yet): from the
        // first, or the second where no cycle read again, the run asks
        // for the frames to its end.
        uint64_t backNanos = 0;
        uint64_t backCycleNanos = 0;
        // A break the kernel told (heardAt: the recorded frames when this
        // client heard it) or one the caller declared before it stops the
        // stream (heardAt SIZE_MAX): its IO stopped where the cycles last
        // read the stream in step before its return (stopFromReads).
        bool stopFromReads = false;
        size_t heardAt = SIZE_MAX;
        // The kernel's last run of input written as silence for failed
        // input packets when the break was heard: input positions
        // [failedEnd - failedFrames, failedEnd). A told break moves back to
        // its stop only over silence at those positions.
        uint64_t failedEnd = 0;
        uint64_t failedFrames = 0;
        void setFailed(std::pair<uint64_t, uint64_t> run) {
            failedEnd = run.first;
            failedFrames = std::min(run.second, run.first);
        }
    };
    std::vector<Break> breaks;
    // The recorded frames when the cycles last found the stream stopped
    // (the ring no longer running, or laid out again).
    size_t stoppedAt = SIZE_MAX;
    size_t recordedFrames() const {
        return recorded.size() / std::max<uint32_t>(options.channels, 1);
    }
    // backNow: the stream runs and this client's cycles read it from here
    // on (a new attachment, a recovery done), so every break still waiting
    // for its IO's return has it here. False: the state change was heard
    // and the stream stops (its return comes later).
    void markBreak(bool newStream, bool backNow = true) {
        const size_t at = recordedFrames();
        if (newStream && playOrigin) originPending = true;
        if (!breaks.empty() && breaks.back().frame == at) {
            if (newStream) {
                breaks.back().firstCounter = playedNext;
                breaks.back().exact = true;
            }
        } else {
            uint64_t next = 0;
            if (userRing && playOrigin)
                next = userRing->getFramePos() + options.writeAheadFrames - *playOrigin;
            Break b{at, newStream ? playedNext : next, playOrigin.value_or(0)};
            b.exact = newStream;
            breaks.push_back(b);
        }
        // A new attachment: the IO stopped where the cycles found the
        // stream stopped.
        if (newStream && stoppedAt <= at && breaks.back().stop == SIZE_MAX)
            breaks.back().stop = stoppedAt;
        if (backNow)
            for (Break& b : breaks)
                if (b.back == SIZE_MAX) b.back = at;
    }
    // The recorded frames at the last state-change look that found no
    // stream break not yet declared: a break heard now is declared there
    // (the change may have been on its way while cycles recorded).
    size_t quietAtLastLook = 0;
    // Where the first break the kernel told was declared (SIZE_MAX: none).
    size_t firstToldBreakAt = SIZE_MAX;
    // Up to recorded frame `to` (the whole recording by default).
    hx::sim::loopback::Result classify(size_t to = SIZE_MAX) const;
    // The frames the run asked the recording to hold from its first frame
    // (HarnessReport::framesAsked).
    size_t framesAsked() const;
    // On the real clock, where a loaded host may hold the kernel's last
    // writes or the client's last cycles back: before the stream stops,
    // cycles on (wall time, at most the bound a held pacing participant
    // holds the machine) until the input read reaches what the run asked
    // for by its end. What it still lacks then is missing.
    void reachStop();
    void fillDevice(HarnessReport& r) const;
    void fillLoopback(HarnessReport& r) const;
};

int32_t HarnessClient::Impl::sample(uint64_t position, uint32_t channel, uint64_t origin) const {
    const uint64_t frame = position - origin;
    // At 16 bits the signal is one a 16-bit stream carries whole.
    const bool narrow = options.resolution == 16;
    if (options.signal == Signal::Ramp)
        return int32_t((narrow ? hx::usb::devices::Ramp16::sample(frame, channel)
                               : hx::usb::devices::Ramp::sample(frame, channel))
                       << 8);
    const double phase =
        2.0 * M_PI * options.sineHz * double(frame) / double(options.rate ? options.rate : 1) +
        double(channel) * M_PI / 2;
    const int32_t v = int32_t(std::lround(options.sineAmplitude * 8388607.0 * std::sin(phase)));
    const uint32_t s = uint32_t(std::clamp(v, -8388608, 8388607)) << 8;
    return int32_t(narrow ? s & 0xFFFF0000u : s);
}

// A control request through Req 35: the union's first `size` bytes set by
// `code`, then read back by `readBack` (Req 35 answers success whatever the
// request did, so the read-back is what tells).
bool HarnessClient::Impl::dispatch(uint32_t code, const void* data, size_t size,
                                   uint32_t readBack) {
    OSXDispatch rec{};
    qnWriteU32(&rec, kOSXDispatchRecordOffset, code);
    std::memcpy(rec.payload + (kOSXDispatchUnionOffset - kOSXDispatchRecordOffset), data, size);
    if (callDriver(kReqDispatch, rec) != kIOReturnSuccess) return false;
    rec = OSXDispatch{};
    qnWriteU32(&rec, kOSXDispatchRecordOffset, readBack);
    if (callDriver(kReqDispatch, rec) != kIOReturnSuccess) return false;
    return std::memcmp(rec.payload + (kOSXDispatchUnionOffset - kOSXDispatchRecordOffset), data,
                       size) == 0;
}

bool HarnessClient::Impl::listen() {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(kZrServiceClassName),
                                     &it) != KERN_SUCCESS)
        return fail("the service cannot be looked up");
    service = IOIteratorNext(it);
    IOObjectRelease(it);
    if (!service) return fail("no service of the driver");
    port = IONotificationPortCreate(kIOMasterPortDefault);
    loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, IONotificationPortGetRunLoopSource(port), kHarnessMode);
    if (IOServiceAddInterestNotification(port, service, kIOGeneralInterest, &Impl::onInterest, this,
                                         &interest) != KERN_SUCCESS)
        return fail("the service's state changes cannot be heard");
    return true;
}

HarnessClient::HarnessClient(const HarnessOptions& options, task_t task)
    : mImpl(std::make_unique<Impl>(options, task)) {}

HarnessClient::~HarnessClient() {
    stop();
}

void HarnessClient::setWaiter(std::function<void(uint64_t)> waitUntil) {
    mImpl->waitUntil = std::move(waitUntil);
}

void HarnessClient::setFirstSoundHook(std::function<void()> hook) {
    mImpl->firstSound = std::move(hook);
}

void HarnessClient::setOriginHook(std::function<void()> hook) {
    mImpl->originSet = std::move(hook);
}

void HarnessClient::setFailedInputSource(std::function<std::pair<uint64_t, uint64_t>()> source) {
    mImpl->failedInput = std::move(source);
}

bool HarnessClient::listenHere() {
    Impl& m = *mImpl;
    if (!m.port || m.loop == CFRunLoopGetCurrent()) return true;
    // The port moves with what it holds: a change told while nothing ran
    // the old loop (the boot's configuration, told before the host took
    // the main thread) is heard here on the next look. A new port would
    // start empty and those changes would never be counted.
    CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(m.port);
    CFRunLoopRemoveSource(m.loop, source, kHarnessMode);
    m.loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(m.loop, source, kHarnessMode);
    return true;
}

bool HarnessClient::openClient() {
    Impl& m = *mImpl;
    if (!m.port && !m.listen()) return false;
    // Opening type 4 tells the driver that no firmware updater runs; it
    // never gives a client.
    io_connect_t none = 0;
    IOServiceOpen(m.service, m.task, kNoUpdaterType, &none);
    const kern_return_t opened = IOServiceOpen(m.service, m.task, kAudioClientType, &m.connect);
    if (opened != KERN_SUCCESS) {
        std::ostringstream e;
        e << "the audio client did not open: " << ZrIOReturnText(opened);
        return m.fail(e.str());
    }
    int pid = 0;
    pid_for_task(m.task, &pid);
    OSXDispatch rec{};
    qnWriteU32(&rec, kOSXDispatchValueOffset, uint32_t(pid));
    if (m.callDriver(kReqConnected, rec) != kIOReturnSuccess)
        return m.fail("the client id was refused");
    rec = OSXDispatch{};
    if (m.callDriver(kReqIdentity, rec) != kIOReturnSuccess)
        return m.fail("the client identity was refused");
    m.clientId = qnReadU64(&rec, kOSXDispatchValueOffset);
    return true;
}

bool HarnessClient::configure() {
    Impl& m = *mImpl;
    if (!m.connect) return m.fail("no device");
    const HarnessOptions& o = m.options;
    if (!m.userDriverSM &&
        !(m.userDriverSM = m.mapType<DriverSM>(kMemoryDriverSM, sizeof(DriverSM))))
        return m.fail("the driver shared memory cannot be mapped");
    // The settings go where a user writes them, then the request.
    // A first-generation Farlane whose channel map was never set takes its
    // own default setting (2 inputs of 16 bits, no outputs): the client sets
    // the map first (code 66 through the control request).
    if (o.device == DeviceKind::Farlane1) {
        OSXDispatch mapRec{};
        QN_Dispatch d{};
        d.code = kCodeSetSorvikChannelMap;
        for (int k = 0; k < 8; ++k)
            d.data.cQN_Sorvik_ChannelMap.mEInputMap[k] =
                d.data.cQN_Sorvik_ChannelMap.mEOutputMap[k] = k + 1;
        std::memcpy(reinterpret_cast<uint8_t*>(&mapRec) + kOSXDispatchRecordOffset, &d, sizeof d);
        if (m.callDriver(kReqDispatch, mapRec) != kIOReturnSuccess)
            return m.fail("the channel map was not set");
    }
    const QnChannelSettings cs{
        o.rate, inputChannels(o), o.resolution, outputChannels(o), o.resolution, 0};
    std::memcpy(reinterpret_cast<uint8_t*>(m.userDriverSM) + offsetof(DriverSM, mChannelSettings),
                &cs, sizeof cs);
    OSXDispatch rec{};
    const IOReturn r = m.callDriver(kReqConfigureDevice, rec);
    if (r != kIOReturnSuccess) {
        std::ostringstream e;
        e << "configuration failed: " << ZrIOReturnText(r);
        return m.fail(e.str());
    }
    if (!m.userInput && !(m.userInput = m.mapType<AudioSM>(kMemoryDeviceAudioSM, sizeof(AudioSM))))
        return m.fail("the input ring cannot be mapped");
    return true;
}

bool HarnessClient::prepareNewConfig(uint32_t rate) {
    Impl& m = *mImpl;
    if (!m.connect) return m.fail("no client");
    const HarnessOptions& o = m.options;
    const uint32_t words[6] = {
        rate, inputChannels(o), o.resolution, outputChannels(o), o.resolution, 0};
    OSXDispatch rec{};
    std::memcpy(reinterpret_cast<uint8_t*>(&rec) + 8, words, sizeof words);
    const IOReturn r = m.callDriver(kReqPrepareNewConfigRegular, rec);
    if (r != kIOReturnSuccess) {
        std::ostringstream e;
        e << "new configuration failed: " << ZrIOReturnText(r);
        return m.fail(e.str());
    }
    return true;
}

bool HarnessClient::setRouting() {
    Impl& m = *mImpl;
    if (!m.connect) return m.fail("no client");
    // Pass: every output pair carries its own playback pair unchanged (a
    // pair routed 0 would carry the mix). Mix: no routing, each output from
    // its own playback channel at unity.
    int8_t routing[32] = {};
    if (m.options.routing == Routing::Pass)
        for (uint32_t k = 0; k < std::min<uint32_t>(outputChannels(m.options) / 2, 16); ++k)
            routing[k] = int8_t(k + 1);
    if (!m.dispatch(kEqnSetRoutingMatrix, routing, sizeof routing, kEqnGetRoutingMatrix))
        return m.fail("the routing was not stored");
    if (m.options.routing == Routing::Pass) return true;
    QN_MixerFractions f{};
    for (int c = 0; c < 32; ++c) {
        f.mMixerFractionLeft[c] = {c == 0 ? 1 : 0, 1};
        f.mMixerFractionRight[c] = {c == 1 ? 1 : 0, 1};
    }
    if (!m.dispatch(kEqnSetMixerFractions, &f, sizeof f, kEqnGetMixerFractions))
        return m.fail("the mixer fractions were not stored");
    return true;
}

bool HarnessClient::attachRing() {
    Impl& m = *mImpl;
    if (!m.connect) return m.fail("no client");
    if (!m.userRing && !(m.userRing = m.mapType<AudioSM>(kMemoryClientAudioSM, sizeof(AudioSM))))
        return m.fail("the ring cannot be mapped");
    // The kernel lays the ring out for the configuration and attaches it.
    OSXDispatch rec{};
    rec.frameSize = kRingFrameSize;
    qnWriteU32(&rec, kOSXDispatchValueOffset, kRingTag);
    const IOReturn r = m.callDriver(kReqAttach, rec);
    if (r != kIOReturnSuccess) {
        std::ostringstream e;
        e << "the ring was not attached: " << ZrIOReturnText(r);
        return m.fail(e.str());
    }
    m.slot = int(qnReadU32(&rec, kOSXDispatchValueOffset));
    m.attached = true;
    const uint32_t bytesPerFrame =
        audiosm::load32(AUDIOSM_CAT(m.userRing, AudioSM, mBytesPerFrame));
    if (bytesPerFrame)
        m.lapFrames =
            audiosm::load32(AUDIOSM_CAT(m.userRing, AudioSM, mAudioBytes)) / bytesPerFrame;
    if (m.options.takePrivateData) {
        // Code 78 through the control request (Req 35): the device's extra
        // bytes are this client's from now on.
        OSXDispatch take{};
        QN_Dispatch d{};
        d.code = kCodeSetPrivateDataClient;
        d.data.ulValue = 1;
        std::memcpy(reinterpret_cast<uint8_t*>(&take) + kOSXDispatchRecordOffset, &d, sizeof d);
        if (m.callDriver(kReqDispatch, take) != kIOReturnSuccess)
            return m.fail("the private data was not taken");
        std::memcpy(&d, reinterpret_cast<uint8_t*>(&take) + kOSXDispatchRecordOffset, sizeof d);
        if (d.data.ulValue != 1) return m.fail("the private data belongs to another client");
    }
    return true;
}

bool HarnessClient::start() {
    return openClient() && configure() && setRouting() && attachRing();
}

void HarnessClient::Impl::cycle() {
    for (Break& b : breaks)
        if (b.back != SIZE_MAX && !b.backCycleNanos) b.backCycleNanos = hx::clock::nowNanos();
    if (!userRing || !userInput) return;
    if (ringState() != 1) {
        if (running) stoppedAt = recordedFrames();
        running = false;
        return;
    }
    if (!running) {
        running = true;
        readPos = audiosm::load64(AUDIOSM_CAT(userRing, AudioSM, mClientFramePos));
        if (!segments.empty()) markBreak(true);
        segments.push_back({recorded.size() / std::max<uint32_t>(options.channels, 1), readPos,
                            std::nullopt, wakeHeard, brokenHeard});
        wakeHeard = brokenHeard = false;
    }
    if (options.readStopsAfterFrames && framesIn >= options.readStopsAfterFrames) return;
    stallOnce();
    const uint32_t ch = options.channels;
    const uint64_t end = userInput->getFramePos();
    // The input ring was laid out again (a new stream after a recovery):
    // the next cycle starts a new segment where the client's ring is.
    if (end < readPos) {
        stoppedAt = recordedFrames();
        running = false;
        return;
    }
    lookAtRings(end);
    if (end == readPos) return;
    const uint32_t n = uint32_t(std::min<uint64_t>(end - readPos, kMaxFramesPerCycle));
    // The read copies whole frames of the ring's own channels: a device
    // without inputs has its ring laid out like its output.
    const uint32_t ringChannels =
        audiosm::load32(AUDIOSM_CAT(userInput, AudioSM, mChannelsPerFrame));
    scratch.resize(size_t(n) * std::max(ch, ringChannels));
    uint64_t hostTime = 0;
    const uint32_t got = userInput->read(readPos, scratch.data(), n, hostTime, audioInt32CopySet);
    if (got == 0) return;
    if (options.silenceInputFrames || options.silenceInputToStop) {
        // To the stop: while the stream the dropout began in runs.
        if (options.silenceInputToStop && !dropoutStream && framesIn + got > options.silenceInputAt)
            dropoutStream = segments.size();
        const uint64_t end = !options.silenceInputToStop
                                 ? options.silenceInputAt + options.silenceInputFrames
                             : dropoutStream == segments.size() ? UINT64_MAX
                                                                : 0;
        const uint64_t from = std::max(framesIn, options.silenceInputAt);
        const uint64_t to = std::min(framesIn + got, end);
        for (uint64_t f = from; f < to; ++f)
            std::fill_n(scratch.begin() + std::ptrdiff_t((f - framesIn) * ch), ch, 0);
    }
    framesIn += got;
    if (!firstReadNanos) firstReadNanos = hx::clock::nowNanos();
    for (Break& b : breaks)
        if (b.back != SIZE_MAX && !b.backNanos) b.backNanos = hx::clock::nowNanos();
    if (options.keepInput)
        recorded.insert(recorded.end(), scratch.begin(), scratch.begin() + size_t(got) * ch);
    if (!soundHeard) {
        for (size_t i = 0; i < size_t(got) * ch && !soundHeard; ++i)
            soundHeard = scratch[i] != 0;
        if (soundHeard && firstSound) firstSound();
    }
    writeOutput(got);
}

// Before the cycle reads and writes: the kernel's output position past the
// end this client had written is output mixed before it was written (the
// cycle came late), and an input end more than a ring past the read
// position is input written over before it was read. A new stream's
// positions start again: counted from there.
void HarnessClient::Impl::lookAtRings(uint64_t inputEnd) {
    const uint64_t kernelOut = audiosm::load64(AUDIOSM_CAT(userRing, AudioSM, mKernelOutFramePos));
    const uint64_t written = audiosm::load64(AUDIOSM_CAT(userRing, AudioSM, mFramePos)) +
                             audiosm::load64(AUDIOSM_CAT(userRing, AudioSM, mWriteOffset));
    const uint64_t inFrames = audiosm::load64(AUDIOSM_CAT(userInput, AudioSM, mMaxFrames));
    // Counted from the played signal's origin on (its first counter): the
    // frames before it carry no signal (silence while another client owned
    // the outputs, or before a late first write's origin), and their
    // counts could cover a loss of another cause. Before the origin the
    // counts follow the rings.
    if (!playOrigin) {
        outCounted = kernelOut;
        inCounted = inputEnd;
        return;
    }
    // A new stream's positions start again (no origin bound in them).
    if (kernelOut < outCounted) outCounted = outFloor = kernelOut;
    if (int64_t(kernelOut - written) > 0) {
        const uint64_t from = std::max({written, outCounted, outFloor});
        if (kernelOut > from) outputBehind += kernelOut - from;
        outCounted = kernelOut;
    }
    if (inputEnd < inCounted) inCounted = 0;
    if (inFrames && inputEnd > readPos && inputEnd - readPos > inFrames) {
        const uint64_t lostTo = inputEnd - inFrames; // frames before this are gone
        const uint64_t from = std::max(readPos, inCounted);
        if (lostTo > from) inputOverwritten += lostTo - from;
        inCounted = std::max(inCounted, lostTo);
    }
}

// The same number of frames out, written ahead of the kernel. The client
// ring carries 24-bit values in the low bits (sign-extended); the input ring
// gives them back left-aligned.
void HarnessClient::Impl::writeOutput(uint32_t got) {
    const uint32_t ch = outputChannels(options);
    if (!playOrigin) {
        // While another client holds the outputs exclusively the kernel
        // consumes this ring without playing it: silence goes out, and the
        // signal begins with the first write after the owner let go (the
        // owner word is cleared after the mixer's own).
        const uint64_t owner =
            userDriverSM ? audiosm::load64(&userDriverSM->mExclusiveOutputOwner, __ATOMIC_ACQUIRE)
                         : 0;
        if (owner && owner != clientId) {
            scratch.assign(size_t(got) * ch, 0);
            framesOut += userRing->writeFrames(scratch.data(), got, options.writeAheadFrames);
            return;
        }
    }
    const uint64_t first = userRing->getFramePos() + options.writeAheadFrames;
    if (!playOrigin) {
        // The played signal begins where the kernel mixes it. A first
        // write less than half its write-ahead past the kernel's output, or
        // behind it (the first cycle came long after the attach: the kernel
        // read the ring past where its writer stood), would land on frames
        // mixed already or about to be: the signal begins a write-ahead past
        // the kernel's output instead, and the frames before it go out
        // silent.
        const uint64_t kernelOut =
            audiosm::load64(AUDIOSM_CAT(userRing, AudioSM, mKernelOutFramePos));
        playOrigin = firstOrigin = int64_t(kernelOut + options.writeAheadFrames / 2 - first) > 0
                                       ? kernelOut + options.writeAheadFrames
                                       : first;
        outFloor = firstOrigin;
        if (originSet) originSet();
    }
    if (originPending) {
        // A new stream: the played signal goes on after everything written.
        originPending = false;
        playOrigin = first - playedNext;
        if (!breaks.empty()) breaks.back().origin = *playOrigin;
    }
    if (!segments.empty() && !segments.back().origin) segments.back().origin = *playOrigin;
    if (int64_t(first + got - *playOrigin) > 0)
        playedNext = std::max(playedNext, first + got - *playOrigin);
    scratch.resize(size_t(got) * ch);
    for (uint32_t f = 0; f < got; ++f)
        for (uint32_t c = 0; c < ch; ++c)
            scratch[size_t(f) * ch + c] =
                int64_t(first + f - *playOrigin) < 0 ||
                        first + f - *playOrigin < options.silentFirstFrames ||
                        first + f - *playOrigin < options.playLateFrames
                    ? 0
                    : sample(first + f - options.playLateFrames + options.playEarlyFrames, c,
                             *playOrigin) >>
                          8;
    const uint32_t extraPerFrame =
        audiosm::load32(AUDIOSM_CAT(userRing, AudioSM, mExtraBytesPerFrame));
    const uint8_t* extra = nullptr;
    if (options.writeExtraBytes && extraPerFrame) {
        extraScratch.assign(size_t(got) * extraPerFrame, 0);
        for (uint32_t f = 0; f < got; ++f)
            for (uint32_t i = 0; i < extraPerFrame; ++i)
                extraScratch[size_t(f) * extraPerFrame + i] = extraByteOf(first + f, i);
        extra = extraScratch.data();
    }
    framesOut +=
        userRing->writeFrames(scratch.data(), got, options.writeAheadFrames, nullptr, extra);
}

void HarnessClient::Impl::stallOnce() {
    if (stalled || playedNext < options.stallAtFrame) return;
    stalled = true;
    const uint64_t from = hx::clock::nowNanos();
    const auto wallFrom = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::nanoseconds(options.stallNanos));
    const auto wall = std::chrono::steady_clock::now() - wallFrom;
    stallClockTo = hx::clock::nowNanos();
    stallClockFrom = from;
    stallWallNanos = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

void HarnessClient::Impl::declareHeardBreak(size_t at, size_t heardAt,
                                            std::pair<uint64_t, uint64_t> failed) {
    // The counter the client plays next: what it wrote before is the old
    // timeline's, on its way when the stream stopped; the stream after the
    // recovery goes on from here or later.
    if (!breaks.empty()) {
        Break& last = breaks.back();
        // A break not yet back covers it (a stop the caller declared).
        if (last.back == SIZE_MAX) return;
        if (last.frame >= at) {
            // One declared here already came back: it waits for this
            // return now.
            last.back = SIZE_MAX;
            last.backNanos = last.backCycleNanos = 0;
            last.firstCounter = std::max(last.firstCounter, playedNext);
            if (last.stop == SIZE_MAX) {
                last.stopFromReads = true;
                last.heardAt = heardAt;
                last.setFailed(failed);
            }
            return;
        }
    }
    Break b{at, playedNext, playOrigin.value_or(0)};
    b.stopFromReads = true;
    b.heardAt = heardAt;
    b.setFailed(failed);
    breaks.push_back(b);
}

void HarnessClient::Impl::react() {
    if (!options.reactToStateChanges || !connect) return;
    const size_t before = recordedFrames();
    pump();
    const uint64_t now = hx::clock::nowNanos();
    for (; codesSeen < codes.size(); ++codesSeen) {
        if (codes[codesSeen] == STC_STREAM_BROKEN) {
            brokenHeard = true;
            // The kernel broke the stream: a break, declared where the
            // recording was at the last look that had not heard it, whose
            // IO comes back once the recovery is done.
            const size_t at = std::min(quietAtLastLook, recordedFrames());
            if (firstToldBreakAt == SIZE_MAX) firstToldBreakAt = at;
            declareHeardBreak(at, recordedFrames(),
                              failedInput ? failedInput() : std::pair<uint64_t, uint64_t>{});
            if (pendingStage == 0) {
                pendingStage = 1;
                stageDue = now;
            }
        } else if (codes[codesSeen] == STC_SystemWakeUp) {
            wakeHeard = true;
            pendingStage = 1;
            stageDue = now + 3000000000ull;
        }
    }
    quietAtLastLook = before;
    if (pendingStage == 0 || now < stageDue) return;
    // Stage 1 (Req 31) answers success when this client claimed the break.
    OSXDispatch rec{};
    if (pendingStage == 1) {
        const bool claimed = callDriver(kReqRecoveryStage1, rec) == kIOReturnSuccess;
        pendingStage = claimed ? 2 : 0;
        stageDue = now + 100000000ull;
        return;
    }
    callDriver(kReqRecoveryStage2, rec);
    pendingStage = 0;
    ++recoveries;
    recoveredAt = recordedFrames();
    markBreak(false);
}

size_t HarnessClient::recordedFrames() const {
    return mImpl->recordedFrames();
}

size_t HarnessClient::firstToldBreakFrame() const {
    return mImpl->firstToldBreakAt;
}

uint64_t HarnessClient::lostBefore(size_t frames) const {
    return mImpl->classify(frames).lost();
}

void HarnessClient::declareStop() {
    Impl& m = *mImpl;
    m.declareHeardBreak(m.recordedFrames());
}

void HarnessClient::restartLoopbackCheck() {
    Impl& m = *mImpl;
    m.recoveredAt = m.recorded.size() / std::max<uint32_t>(m.options.channels, 1);
    m.markBreak(false);
}

void HarnessClient::reserveFor(uint64_t micros) {
    Impl& m = *mImpl;
    if (!m.options.keepInput) return;
    // A second more than asked: cycles come late, and read what came since.
    const uint64_t frames = (micros + 1000000) * m.options.rate / 1000000;
    const size_t needed =
        m.recorded.size() + size_t(frames) * std::max<uint32_t>(m.options.channels, 1);
    if (m.recorded.capacity() < needed)
        m.recorded.reserve(std::max(needed, 2 * m.recorded.capacity()));
}

void HarnessClient::run(uint64_t micros) {
    Impl& m = *mImpl;
    reserveFor(micros);
    const uint64_t step = m.options.cycleMicros ? m.options.cycleMicros : 1000;
    // The cycle takes part in the machine's time, here or, across
    // processes, through a seat of the kernel host's pacing: the machine
    // does not pass a cycle that runs or is due.
    hx::clock::Participant cycling;
    // One cycle per period, at absolute times, so a late wake-up on the real
    // clock is caught up and the run lasts what was asked.
    const uint64_t start = hx::clock::nowNanos();
    for (uint64_t t = step; t < micros + step; t += step) {
        m.waitUntil(start + std::min(t, micros) * 1000);
        m.cycle();
        m.react();
    }
    m.runEndNanos = hx::clock::nowNanos();
}

void HarnessClient::idle(uint64_t micros) {
    mImpl->waitUntil(hx::clock::nowNanos() + micros * 1000);
}

void HarnessClient::Impl::reachStop() {
    if (options.clockMode != ClockMode::Real || !attached || !userRing) return;
    const size_t asked = framesAsked();
    const uint64_t step = options.cycleMicros ? options.cycleMicros : 1000;
    hx::clock::Participant cycling;
    const auto from = std::chrono::steady_clock::now();
    const auto bound = std::chrono::nanoseconds(hx::clock::kRemoteHoldBoundNanos);
    while (framesIn < asked && std::chrono::steady_clock::now() - from < bound) {
        waitUntil(hx::clock::nowNanos() + step * 1000);
        cycle();
        react();
    }
}

void HarnessClient::stop() {
    Impl& m = *mImpl;
    m.reachStop();
    if (m.connect) {
        if (m.attached) {
            OSXDispatch rec{};
            m.callDriver(kReqDetach, rec);
        }
        IOServiceClose(m.connect);
        m.connect = 0;
    }
    m.attached = false;
    m.userRing = nullptr;
    m.pump();
}

// Where a stretch of the recording lies on the played signal, from its
// first sound on: the played frame that sound carries, and from it the
// stretch's latency (its input position less that frame's output position).
// Nothing is searched here for a round trip: the first sound's frame is the
// counter the 24-bit ramp carries in it, or, for a signal whose frame alone
// does not tell (a sine, the 16-bit ramp), the one the stated round trip
// puts there (the kernel's rings' own where the caller states none); the
// shared check's placement (loopback::place) settles it against the frames
// after it (a mix gives neighbouring counters the same frame), or finds
// where near it they carry the signal. A stretch that came back whole laps
// or frames off its stated place is placed at its own: its frames go to the
// one check with what they carry, and it tells them late or early by laps
// or by frames. A sine whole laps off is outside the placement's reach: its
// frames are differing; the 16-bit ramp's counter repeats every lap, so a
// lap off is the same audio to it.
LoopbackCheck HarnessClient::Impl::placeStretch(size_t from, size_t to, uint64_t origin) const {
    namespace loopback = hx::sim::loopback;
    LoopbackCheck r;
    const uint32_t ch = options.channels;
    size_t start = from;
    auto silent = [&](size_t f) {
        for (uint32_t c = 0; c < ch; ++c)
            if (recorded[f * ch + c] != 0) return false;
        return true;
    };
    while (start < to && silent(start))
        ++start;
    r.nonSilent = start < to;
    auto positionOf = [&](size_t f) {
        uint64_t pos = 0;
        for (const Segment& s : segments)
            if (s.index <= f) pos = s.position + (f - s.index);
        return pos;
    };
    auto matchesAt = [&](size_t f, uint64_t out) {
        for (uint32_t c = 0; c < ch; ++c)
            if (recorded[f * ch + c] != expected(out, c, origin)) return false;
        return true;
    };
    if (start >= to || !options.loopback) return r;
    const uint64_t inPos = positionOf(start);
    const uint64_t mask = loopback::kCounterMask;
    const bool ramp24 = options.signal == Signal::Ramp && options.resolution != 16;
    const int64_t stated =
        options.expectedRoundTrip != loopback::kNoRoundTrip
            ? options.expectedRoundTrip
            : loopback::kernelRoundTrip(options.rate, options.loopbackDelayFrames, options.ppm);
    const uint64_t near = ramp24 ? (uint32_t(recorded[start * ch]) >> 8) & mask
                                 : (inPos - uint64_t(stated) - origin) & mask;
    int64_t counter = loopback::place(
        to - start, near, [&](size_t k, uint64_t c) { return matchesAt(start + k, origin + c); },
        mask);
    if (counter < 0) {
        // Too short a stretch to place: its first frames carry the frame
        // its first sound gives, one after the other, or it is not placed.
        const size_t probe = std::min<size_t>(16, to - start);
        bool all = true;
        for (size_t k = 0; k < probe && all; ++k)
            all = matchesAt(start + k, origin + ((near + k) & mask));
        if (!all) return r;
        counter = int64_t(near);
    }
    r.latencyKnown = true;
    r.latency = int64_t(inPos - origin - uint64_t(counter));
    r.returnStart = start;
    r.firstPlayedPos = inPos - uint64_t(r.latency);
    for (size_t f = start; f < to; ++f) {
        ++r.checked;
        const uint64_t played = positionOf(f) - uint64_t(r.latency);
        if (!matchesAt(f, played)) {
            ++r.mismatches;
            if (r.firstMismatch < 0) r.firstMismatch = int64_t(f);
        }
    }
    return r;
}

// The recording through the one loopback check. A frame carries the played
// frame index (from the client's first written frame) it matches: the one
// its place at the found latency gives, or for the 24-bit ramp the counter
// its channels carry; else silence or something else. Where the stream
// stopped and started again (a new attachment of the ring, a recovery, the
// stop of a break the kernel told or the caller declared), one quiet frame
// stands for the gap and a break is declared: the audio after it must go on
// from everything heard before.
hx::sim::loopback::Result HarnessClient::Impl::classify(size_t upTo) const {
    namespace loopback = hx::sim::loopback;
    const uint32_t ch = std::max<uint32_t>(options.channels, 1);
    const size_t frames = std::min(recorded.size() / ch, upTo);
    const size_t from = std::min(frames, size_t(options.settleFrames));
    const bool ramp24 = options.signal == Signal::Ramp && options.resolution != 16;
    // Frame f carries played frame n (n counted from the stream's origin).
    auto carriesFrame = [&](size_t f, uint64_t n) {
        for (uint32_t c = 0; c < ch; ++c)
            if (recorded[f * ch + c] != expected(n, c, 0)) return false;
        return true;
    };
    auto silent = [&](size_t f) {
        for (uint32_t c = 0; c < ch; ++c)
            if (recorded[f * ch + c] != 0) return false;
        return true;
    };
    auto positionOf = [&](size_t f) {
        uint64_t pos = 0;
        for (const Segment& g : segments)
            if (g.index <= f) pos = g.position + (f - g.index);
        return pos;
    };
    // What each recorded frame of the stretches between `starts` carries,
    // each stretch at the place its first sound gives it (placeStretch):
    // the played counter where it carries the frame its place gives (in
    // step), else for the 24-bit ramp the counter channel 0 carries
    // (through the mix within one of it; `carries` settles which), silence
    // or something else. No frame is moved onto another round trip here:
    // the one check tells a frame laps or frames off its place.
    auto read = [&](const std::vector<size_t>& starts, auto&& each) {
        for (size_t s = 0; s < starts.size(); ++s) {
            const size_t to = s + 1 < starts.size() ? starts[s + 1] : frames;
            const uint64_t origin = originAt(starts[s]);
            const LoopbackCheck found = placeStretch(starts[s], to, origin);
            for (size_t f = starts[s]; f < to; ++f) {
                const uint64_t played =
                    found.latencyKnown ? positionOf(f) - uint64_t(found.latency) : 0;
                int64_t h = loopback::kOther;
                bool inStep = false;
                if (silent(f))
                    h = loopback::kSilent;
                else if (found.latencyKnown && carriesFrame(f, played - origin)) {
                    h = int64_t((played - origin) & loopback::kCounterMask);
                    inStep = true;
                } else if (ramp24)
                    h = int64_t((uint32_t(recorded[f * ch]) >> 8) & loopback::kCounterMask);
                each(s, f, h, inStep);
            }
        }
    };
    // The breaks in view, and where each one's IO stopped as the cycles
    // read it: a break the kernel told or the caller declared stopped where
    // they last read the stream in step, after the return before it and
    // before its own (SIZE_MAX: they never did).
    std::vector<const Break*> inView;
    for (const Break& b : breaks)
        if (b.frame > from && b.frame < frames) inView.push_back(&b);
    std::vector<size_t> readStop(inView.size(), SIZE_MAX);
    std::vector<size_t> declaredAt(inView.size()), cutAt(inView.size());
    {
        std::vector<size_t> starts{from};
        for (const Break* b : inView)
            starts.push_back(b->frame);
        std::vector<char> inStep(frames, 0);
        read(starts, [&](size_t, size_t f, int64_t, bool step) { inStep[f] = step; });
        for (size_t k = 0; k < inView.size(); ++k) {
            const Break& b = *inView[k];
            declaredAt[k] = cutAt[k] = b.frame;
            if (!b.stopFromReads) continue;
            size_t lo = from;
            for (const Break& other : breaks)
                if (&other != &b && other.back != SIZE_MAX && other.back <= b.frame)
                    lo = std::max(lo, other.back);
            size_t f = std::min(b.back, frames);
            while (f > lo && !inStep[f - 1])
                --f;
            if (f == lo) continue;
            readStop[k] = f;
            // A break the kernel told within its input-error limit of a
            // stop followed by silence alone (the failed packets, written
            // as silence up to the break; no input after it) is declared
            // at that stop, but only over silence the kernel wrote for its
            // failed input packets: it moves back from its declaration
            // over the frames at the positions of the kernel's failed-input
            // run, and no further (a silence of another cause before them,
            // a host pause or a device that ran dry, is lost). A break the
            // kernel told for another reason covers none. One the caller
            // declared after its stream had stopped keeps its place: the
            // silence before it is lost.
            const size_t heardWithin = size_t(uint64_t(options.rate) * kHeardAfterStopMs / 1000);
            auto failedPacketFrame = [&](size_t q) {
                const uint64_t p = positionOf(q);
                return silent(q) && p < b.failedEnd && p >= b.failedEnd - b.failedFrames;
            };
            size_t back = b.frame;
            while (back > f && failedPacketFrame(back - 1))
                --back;
            if (back < b.frame && b.heardAt != SIZE_MAX && b.heardAt - back <= heardWithin)
                declaredAt[k] = back;
            // The stream in step up to its stop: the next stretch begins
            // there.
            cutAt[k] = std::max(f, declaredAt[k]);
        }
    }
    std::vector<size_t> starts{from};
    for (size_t k = 0; k < inView.size(); ++k)
        starts.push_back(cutAt[k]);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    // A stop at the view's end: the stream ran in step to it.
    while (starts.size() > 1 && starts.back() >= frames)
        starts.pop_back();
    std::vector<int64_t> heard;
    std::vector<size_t> recordedAt; // heard index to recorded frame (SIZE_MAX: a gap)
    std::vector<size_t> gapAt;      // the heard index of each later stretch's gap
    read(starts, [&](size_t s, size_t f, int64_t h, bool) {
        if (s > 0 && f == starts[s]) {
            gapAt.push_back(heard.size());
            heard.push_back(loopback::kMissing);
            recordedAt.push_back(SIZE_MAX);
        }
        heard.push_back(h);
        recordedAt.push_back(f);
    });
    // A recorded frame on the check's frames: the first frame recorded
    // there or after (the check's end if none).
    auto checkFrame = [&](size_t f, size_t fromIndex) {
        for (size_t i = fromIndex; i < recordedAt.size(); ++i)
            if (recordedAt[i] != SIZE_MAX && recordedAt[i] >= f) return i;
        return recordedAt.size();
    };
    // And a stretch's first recorded frame: the gap before it.
    auto gapOrFrame = [&](size_t f) {
        const auto at = std::find(starts.begin() + 1, starts.end(), f);
        if (at != starts.end() && size_t(at - starts.begin()) - 1 < gapAt.size())
            return gapAt[size_t(at - starts.begin()) - 1];
        return checkFrame(f, 0);
    };
    loopback::Options o;
    if (lapFrames) o.lapFrames = lapFrames;
    const bool whole = upTo >= recorded.size() / ch;
    // Where each break's IO stopped and came back, on the check's frames.
    // A return past what is classified (or none in the run) is the
    // recording ending inside the break: where the IO stopped is its end,
    // or, not known, the recording's end (no cycle read past it; a view
    // that ends before the recording's end ends at the declaration).
    for (size_t k = 0; k < inView.size(); ++k) {
        const Break& hb = *inView[k];
        loopback::Options::Break b{gapOrFrame(declaredAt[k]), hb.firstCounter};
        // A new stream plays on from the counter after everything written:
        // the timeline after it must begin there.
        b.exactFirst = hb.exact;
        if (readStop[k] != SIZE_MAX) {
            b.stop = gapOrFrame(readStop[k]);
            b.stopSeen = true;
        } else if (hb.stop != SIZE_MAX)
            b.stop = checkFrame(hb.stop, 0);
        const size_t i = hb.back != SIZE_MAX && hb.back < frames ? checkFrame(hb.back, b.frame)
                                                                 : recordedAt.size();
        if (i < recordedAt.size()) {
            b.back = i;
            b.backNanos = hb.backNanos ? hb.backNanos : hb.backCycleNanos;
        } else {
            b.ioEnded = true;
            if (b.stop == SIZE_MAX) b.stop = whole ? recordedAt.size() : b.frame;
        }
        o.breaks.push_back(b);
    }
    if (ramp24)
        o.carries = [&](size_t i, uint64_t counter) {
            return recordedAt[i] != SIZE_MAX && carriesFrame(recordedAt[i], counter);
        };
    // The whole recording must cover the run: from the first cycle that
    // read input to the end of the last run, less what was on its way (a
    // cycle's frames and the next). A cycle that stopped reading leaves
    // the rest missing. With breaks, what the run asked for is counted
    // from the last return on (below).
    if (whole && o.breaks.empty() && runEndNanos) {
        const size_t asked = framesAsked();
        o.expectedFrames = asked > from ? asked - from : 0;
    }
    // From the last break's return on, the run asked for the frames from
    // that return's first cycle to the run's end, less what was on its way.
    if (whole && runEndNanos) {
        loopback::Options::Break* last = nullptr;
        for (auto& b : o.breaks)
            if (b.back != SIZE_MAX) last = &b;
        if (last && last->backNanos) {
            const uint64_t cycleFrames = uint64_t(options.rate) *
                                         (options.cycleMicros ? options.cycleMicros : 1000) /
                                         1000000;
            last->askedFromBack =
                loopback::framesAsked(last->backNanos, runEndNanos, options.rate,
                                      uint32_t(cycleFrames), uint32_t(cycleFrames));
        }
    }
    // Recorded frame `from` on the played signal's timeline: the round
    // trip is the first timeline's latency plus this.
    if (!segments.empty())
        o.firstFrameAt = int64_t(from) + int64_t(segments.front().position - firstOrigin);
    // The client played counter 0 first (counted from its first written
    // frame): the first timeline must begin there, or the counters before
    // its first never came back. A check that skips settling frames cannot
    // tell where the first counters came back.
    if (from == 0) o.firstPlayed = int64_t(options.playEarlyFrames & loopback::kCounterMask);
    o.expectedRoundTrip = options.expectedRoundTrip;
    o.roundTripKeptOverBreaks = options.roundTripKeptOverBreaks;
    if (options.expectedRoundTrip != loopback::kNoRoundTrip && !options.roundTripKeptOverBreaks &&
        (segments.size() > 1 || !breaks.empty())) {
        // A stream after a wake-up: the device's clock and FIFO start again
        // with it as with the first, and the kernel's positions from 0, so
        // its rings' round trip is the first one's. Its input lies elsewhere
        // on the recording (each attachment's positions are its own): the
        // found round trip of a timeline beginning at check frame i, which
        // carries the counter its stream wrote at output position
        // input position less that round trip, is the stated one plus what
        // the recording's index lies off the positions there. After a break
        // the kernel told, its recovery took the streaming interfaces'
        // bandwidth away before selecting them again, so the device's
        // stream started afresh too (HarnessOptions::expectedRestartRoundTrip).
        const int64_t firstFrameAt = o.firstFrameAt;
        // A timeline after any other break within one stream (its audio went
        // on after a break the kernel told or the caller declared, before
        // the audio first came back too) is not stated either: the
        // device's converter played on from its FIFO through it.
        o.statedRoundTripAt = [&, firstFrameAt](size_t i, uint32_t timeline) -> int64_t {
            const size_t f = i < recordedAt.size() ? recordedAt[i] : SIZE_MAX;
            if (f == SIZE_MAX) return loopback::kNoRoundTrip;
            const Segment* in = nullptr;
            for (const Segment& g : segments)
                if (g.index <= f) in = &g;
            if (!in) return loopback::kNoRoundTrip;
            const size_t begun = in == &segments.front() ? 0 : in->index;
            for (const Break& b : breaks)
                if (b.frame > begun && b.frame <= f) return loopback::kNoRoundTrip;
            if (in == &segments.front())
                return timeline == 0 ? options.expectedRoundTrip : loopback::kNoRoundTrip;
            const int64_t trip = in->afterWake          ? options.expectedRoundTrip
                                 : in->afterKernelBreak ? options.expectedRestartRoundTrip
                                                        : loopback::kNoRoundTrip;
            if (trip == loopback::kNoRoundTrip || !in->origin) return loopback::kNoRoundTrip;
            // Frame i less the counter it carries: the stated round trip,
            // the index against the input position (position + f - index)
            // and the counter against the output position (origin + counter).
            const int64_t off = trip + int64_t(i) - int64_t(f) + int64_t(in->index) +
                                int64_t(*in->origin - in->position);
            // On the counters' circle, as the found one is taken.
            const uint64_t mask = loopback::kCounterMask;
            const uint64_t d = uint64_t(off) & mask;
            const int64_t circled = d > mask / 2 ? int64_t(d) - int64_t(mask) - 1 : int64_t(d);
            return circled + firstFrameAt;
        };
    }
    loopback::Result r = loopback::classify(heard, o);
    // Recorded frames, not the check's.
    for (int64_t* f : {&r.firstLost, &r.lastTimelineFrame})
        if (*f >= 0 && size_t(*f) < recordedAt.size()) {
            const size_t at = recordedAt[size_t(*f)];
            *f = at == SIZE_MAX ? -1 : int64_t(at);
        }
    return r;
}

// What the driver shared memory shows of the device.
void HarnessClient::Impl::fillDevice(HarnessReport& r) const {
    if (!userDriverSM) return;
    const DriverSM& sm = *userDriverSM;
    r.vendorName = cString(sm.mVendorString, sizeof sm.mVendorString);
    r.productName = cString(sm.mProductString, sizeof sm.mProductString);
    r.serialNumber = cString(sm.mSerialString, sizeof sm.mSerialString);
    r.vendorID = sm.mVendor;
    r.productID = sm.mProduct;
    r.release = sm.mRelease;
    r.highSpeed = sm.mHighSpeed != 0;
    r.configured = sm.mConfigured != 0;
    r.rate = sm.mChannelSettings.Frequency;
    r.inChannels = sm.mChannelSettings.InChannels;
    r.outChannels = sm.mChannelSettings.OutChannels;
    r.resolution = sm.mChannelSettings.InResolution;
}

size_t HarnessClient::Impl::framesAsked() const {
    if (!breaks.empty() || !runEndNanos) return 0;
    const uint64_t cycleFrames =
        uint64_t(options.rate) * (options.cycleMicros ? options.cycleMicros : 1000) / 1000000;
    return hx::sim::loopback::framesAsked(firstReadNanos, runEndNanos, options.rate,
                                          uint32_t(cycleFrames), uint32_t(cycleFrames));
}

void HarnessClient::Impl::fillLoopback(HarnessReport& r) const {
    r.framesAsked = framesAsked();
    if (r.framesAsked) {
        r.askedCycleFrames = uint32_t(uint64_t(options.rate) *
                                      (options.cycleMicros ? options.cycleMicros : 1000) / 1000000);
        r.askedClockFrames = uint64_t((unsigned __int128)(runEndNanos - firstReadNanos) *
                                      options.rate / 1000000000u);
    }
    const uint32_t ch = options.channels;
    const size_t frames = ch ? recorded.size() / ch : 0;
    const bool recovered = recoveredAt != SIZE_MAX && recoveredAt <= frames;
    // Before a recovery and after it are two streams, each with its own
    // latency.
    const LoopbackCheck before =
        placeStretch(options.settleFrames, recovered ? recoveredAt : frames, firstOrigin);
    r.latencyKnown = before.latencyKnown;
    r.latencyFrames = before.latency;
    r.framesChecked = before.checked;
    r.mismatches = before.mismatches;
    r.firstMismatch = before.firstMismatch;
    r.latencyConstant = before.latencyKnown && before.mismatches == 0;
    // Matched: the one loopback check finds every frame up to the recovery
    // matched (the latency search above only places the frames on the
    // played signal).
    const bool kept = options.loopback && options.keepInput;
    const bool beforePasses = kept && classify(recovered ? recoveredAt : frames).pass();
    r.matched = before.latencyKnown && before.mismatches == 0 && before.checked > 0 && beforePasses;
    if (kept) {
        r.loopback = classify();
        r.silentFrames = r.loopback->silent;
        r.staleFrames = r.loopback->late;
    }
    if (before.latencyKnown) {
        r.firstCheckedPlayed = int64_t(before.firstPlayedPos - firstOrigin);
        r.returnStart = before.returnStart;
    }
    if (recovered) {
        const LoopbackCheck after = placeStretch(recoveredAt, frames, originAt(recoveredAt));
        r.streamRecovered = after.nonSilent;
        r.framesCheckedAfterRecovery = after.checked;
        // And the whole recording through the one check, the recovery a
        // declared break: the stream after it goes on from everything
        // heard before (a replay of older audio is lost), on a timeline
        // that began after the recovery.
        r.matchedAfterRecovery = after.latencyKnown && after.mismatches == 0 && after.checked > 0 &&
                                 r.loopback && r.loopback->replayed == 0 &&
                                 r.loopback->timelines >= 2 &&
                                 r.loopback->lastTimelineFrame >= int64_t(recoveredAt);
    }
}

HarnessReport HarnessClient::report() const {
    const Impl& m = *mImpl;
    HarnessReport r;
    r.transport = hx::iokit::transportName();
    r.routing = m.options.routing;
    r.highSpeed = m.options.highSpeed;
    m.fillDevice(r);
    r.framesIn = m.framesIn;
    r.framesOut = m.framesOut;
    m.pump();
    r.stateChanges = m.codes;
    r.clientType = kAudioClientType;
    r.slot = m.slot;
    r.identity = m.clientId;
    r.streamBreaks = uint32_t(
        std::count(r.stateChanges.begin(), r.stateChanges.end(), uint32_t(STC_STREAM_BROKEN)));
    r.recoveries = m.recoveries;
    r.outputBehindFrames = m.outputBehind;
    r.inputOverwrittenFrames = m.inputOverwritten;
    r.stallWallNanos = m.stallWallNanos;
    r.stallClockFrom = m.stallClockFrom;
    r.stallClockTo = m.stallClockTo;
    m.fillLoopback(r);
    return r;
}

const std::vector<int32_t>& HarnessClient::recordedInput() const {
    return mImpl->recorded;
}
int32_t HarnessClient::playedSample(uint64_t frame, uint32_t channel) const {
    return mImpl->sample(frame, channel, mImpl->playOrigin.value_or(0));
}
const std::string& HarnessClient::lastError() const {
    return mImpl->error;
}
const HarnessOptions& HarnessClient::options() const {
    return mImpl->options;
}
io_connect_t HarnessClient::connection() const {
    return mImpl->connect;
}
task_t HarnessClient::task() const {
    return mImpl->task;
}
uint64_t HarnessClient::clientIdentifier() const {
    return mImpl->clientId;
}
AudioSM* HarnessClient::clientRing() {
    return mImpl->userRing;
}
DriverSM* HarnessClient::driverSM() {
    return mImpl->userDriverSM;
}
uint32_t HarnessClient::ringState() const {
    return mImpl->ringState();
}
std::vector<uint32_t> HarnessClient::stateChanges() const {
    mImpl->pump();
    return mImpl->codes;
}

} // namespace hx::harness
