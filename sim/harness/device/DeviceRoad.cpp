#include "sim/harness/device/DeviceRoad.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>

#include "abi/ServiceClass.h"
#include "device/DeviceManagerClient.h"
#include "device/DriverConnection.h"
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "platform/base/HXClock.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/usb/devices/HX5100Stream.h"

namespace hx::devroad {

namespace {

constexpr uint32_t kReqConfigure = 1;
constexpr uint32_t kResolution = 24;
constexpr uint32_t kBaseRate = 44100; // another client's format before the program asks
constexpr double kFloatScale = 8388608.0;

int32_t signExtend24(uint32_t v) {
    return int32_t(v << 8) >> 8;
}

} // namespace

int32_t RampProc::rampValue(uint64_t frame, uint32_t channel) {
    return signExtend24(hx::usb::devices::Ramp::sample(frame, channel));
}

OSStatus RampProc::proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in,
                        const AudioTimeStamp* inTime, AudioBufferList* out,
                        const AudioTimeStamp* outTime, void* clientData) {
    auto* self = static_cast<RampProc*>(clientData);
    if (self->firstCallNanos.load() == 0) self->firstCallNanos = hx::clock::nowNanos();
    const uint32_t ch = self->channels;
    uint32_t frames = 0;
    if (out && out->mBuffers[0].mData && out->mBuffers[0].mNumberChannels == ch)
        frames = out->mBuffers[0].mDataByteSize / (4 * ch);
    // The restarted IO's first call: the caller said so, or the cycles'
    // input sample time went back (stopped and started again) or their
    // frame count changed (the buffers rebuilt), or the current time went
    // back while the input's went on (the kernel laid its stream out again:
    // its write position, which the current time follows, began anew, and
    // the device layer's cycles went on). A sample time that only jumps
    // ahead is cycles skipped on a running IO, not a return.
    bool back = self->backPending.exchange(false);
    if (inTime) {
        const double inSample = inTime->mSampleTime;
        const double nowSample = now ? now->mSampleTime : 0;
        back = back || (self->mStamped && (inSample < self->mLastInSample ||
                                           (now && nowSample < self->mLastNowSample) ||
                                           (frames && frames != self->mLastFrames)));
        self->mStamped = true;
        self->mLastInSample = inSample;
        self->mLastNowSample = nowSample;
        if (frames) self->mLastFrames = frames;
    }
    if (back) {
        std::lock_guard<std::mutex> g(self->mReturnsLock);
        // The counter this call plays is the one the timeline after the
        // break must begin at: a later one skipped what it plays now.
        hx::sim::loopback::Options::Break r{size_t(self->framesRecorded.load()),
                                            self->framesPlayed.load()};
        r.back = r.frame;
        // No call came between the IO's last cycle before the break and
        // this one: the recording stood here when the IO stopped.
        r.stop = r.frame;
        r.backNanos = hx::clock::nowNanos();
        r.exactFirst = true;
        self->mReturns.push_back(r);
    }
    if (!self->stalled && self->framesPlayed.load() >= self->stallAtFrame) {
        self->stalled = true;
        const uint64_t from = hx::clock::nowNanos();
        const auto wallFrom = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::nanoseconds(self->stallNanos));
        const auto wall = std::chrono::steady_clock::now() - wallFrom;
        self->stallClockTo = hx::clock::nowNanos();
        self->stallClockFrom = from;
        self->stallWallNanos =
            uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    }
    // After the stall: the window this cycle writes is one the kernel may
    // have passed while the procedure slept, and a look before the stall
    // would take it as written.
    if (self->onCycle) self->onCycle(frames);
    ++self->calls;
    if (now && inTime && outTime && self->times.size() < self->times.capacity())
        self->times.push_back({now->mSampleTime, inTime->mSampleTime, outTime->mSampleTime,
                               now->mHostTime, inTime->mHostTime, outTime->mHostTime, frames});
    if (in && in->mBuffers[0].mData && self->record) {
        const auto* src = static_cast<const float*>(in->mBuffers[0].mData);
        const uint32_t n = in->mBuffers[0].mDataByteSize / 4;
        if (frames && n != frames * ch) ++self->frameSizeErrors;
        if (self->recorded.size() + n <= self->recorded.capacity()) {
            self->recorded.insert(self->recorded.end(), src, src + n);
            self->framesRecorded += n / ch;
        }
    }
    if (!frames) return 0;
    auto* dst = static_cast<float*>(out->mBuffers[0].mData);
    const uint64_t first = self->framesPlayed;
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < ch; ++c) {
            const uint64_t played = first + f;
            if (played < self->playLateFrames) {
                dst[f * ch + c] = 0.0f;
                continue;
            }
            const int32_t n = rampValue(played - self->playLateFrames, c);
            int32_t v = n;
            if (self->part == Part::Low)
                v = n >> 1;
            else if (self->part == Part::High)
                v = n - (n >> 1);
            else if (self->part == Part::Failing)
                v = 0x7FFFFF;
            dst[f * ch + c] = float(double(v) / kFloatScale);
        }
    self->framesPlayed += frames;
    return self->part == Part::Failing ? -1 : 0;
}

void RampProc::markStop(uint32_t rate, uint32_t frameSize, uint32_t inputLatency,
                        hx::sim::loopback::StopClock clock,
                        const std::function<void(uint64_t micros)>& run) {
    stopNanos = hx::clock::nowNanos();
    stopFrame = size_t(framesRecorded.load());
    stopRate = rate;
    stopFrameSize = frameSize;
    stopInputLatency = inputLatency;
    expectedFrames = breaks.empty()
                         ? hx::sim::loopback::framesAsked(firstCallNanos.load(), stopNanos, rate,
                                                          frameSize, inputLatency)
                         : 0;
    askFromBacks();
    reachStopWaitedNanos = 0;
    if (clock != hx::sim::loopback::StopClock::Real) return;
    // The host's clock went on while a loaded host held the IO's cycles:
    // they reach the stop a little later, or not within the bound.
    const size_t asked = framesAskedAtStop();
    const auto from = std::chrono::steady_clock::now();
    const auto bound = std::chrono::nanoseconds(reachStopBoundNanos);
    while (size_t(framesRecorded.load()) < asked &&
           std::chrono::steady_clock::now() - from < bound) {
        if (run)
            run(1000);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reachStopWaitedNanos = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - from)
                                        .count());
}

size_t RampProc::framesAskedAtStop() const {
    size_t asked = expectedFrames;
    for (const auto& b : breaks)
        if (b.back != SIZE_MAX && b.askedFromBack)
            asked = std::max(asked, b.back + b.askedFromBack);
    return asked;
}

std::optional<hx::sim::loopback::AskedParts> RampProc::askedParts() const {
    if (!stopNanos || !stopRate) return std::nullopt;
    hx::sim::loopback::AskedParts p;
    uint64_t fromNanos = expectedFrames ? firstCallNanos.load() : 0;
    for (const auto& b : breaks)
        if (b.back != SIZE_MAX && b.backNanos && b.askedFromBack &&
            (!p.fromReturn || b.back >= p.from)) {
            p.from = b.back;
            p.fromReturn = true;
            fromNanos = b.backNanos;
        }
    if (!fromNanos || stopNanos <= fromNanos) return std::nullopt;
    p.clockFrames = uint64_t((unsigned __int128)(stopNanos - fromNanos) * stopRate / 1000000000u);
    p.seconds = double(stopNanos - fromNanos) / 1e9;
    p.rate = stopRate;
    p.inputLatency = stopInputLatency;
    p.inputSafety = std::min(stopInputSafety, stopInputLatency);
    p.cycle = stopFrameSize;
    // The same figure as the stop's, or none.
    if (p.asked() != framesAskedAtStop()) return std::nullopt;
    return p;
}

std::vector<hx::sim::loopback::Options::Break> RampProc::returns() const {
    std::lock_guard<std::mutex> g(mReturnsLock);
    return mReturns;
}

namespace {

// A break comes back where the return says, playing the counter it played.
void takeReturn(hx::sim::loopback::Options::Break& b, const hx::sim::loopback::Options::Break& r) {
    b.back = r.back;
    b.backNanos = r.backNanos;
    b.firstCounter = r.firstCounter;
    b.exactFirst = r.exactFirst;
    if (b.stop == SIZE_MAX) b.stop = r.stop;
}

} // namespace

std::vector<hx::sim::loopback::Options::Break> RampProc::declaredBreaks() const {
    std::vector<hx::sim::loopback::Options::Break> out = breaks;
    const std::vector<hx::sim::loopback::Options::Break> seen = returns();
    // Each break its own return, in order: several declared at once (a
    // burst of restarts) come back one after the other.
    size_t next = 0;
    for (auto& b : out) {
        if (b.back != SIZE_MAX) {
            while (next < seen.size() && seen[next].frame <= b.back)
                ++next;
            continue;
        }
        if (b.ioEnded) continue;
        while (next < seen.size() && seen[next].frame < b.frame)
            ++next;
        if (next == seen.size()) continue;
        takeReturn(b, seen[next]);
        ++next;
    }
    // Breaks declared at once that came back fewer times (changes performed
    // in one stop) share the last of their returns.
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i].back == SIZE_MAX && !out[i].ioEnded && out[i - 1].frame == out[i].frame &&
            out[i - 1].back != SIZE_MAX) {
            takeReturn(out[i], out[i - 1]);
        }
    // Breaks declared at once (a burst of changes) came back one after the
    // other, each return with the counter its first call played: the IO a
    // return brought back may have been stopped again by the next change
    // before what it played came back, and the classifier takes the return
    // the audio after the burst begins at.
    return out;
}

hx::sim::loopback::Options::Break RampProc::here() const {
    hx::sim::loopback::Options::Break b{size_t(framesRecorded.load()), framesPlayed.load()};
    b.nanos = hx::clock::nowNanos();
    return b;
}

void RampProc::askFromBacks() {
    if (!stopNanos) return;
    breaks = declaredBreaks();
    // From the last return on only: the run's rate at its stop may not be
    // the one before (a restart that changed it).
    size_t last = 0;
    for (const auto& b : breaks)
        if (b.back != SIZE_MAX && b.backNanos) last = std::max(last, b.back);
    for (auto& b : breaks)
        if (b.back != SIZE_MAX && b.backNanos && b.back == last)
            b.askedFromBack = hx::sim::loopback::framesAsked(b.backNanos, stopNanos, stopRate,
                                                             stopFrameSize, stopInputLatency);
    // The frames asked for by each declaration the IO did not come back
    // from, from the last return before it (or from the first call): at
    // the stop's rate, the one the IO ran at since that return. Only where
    // the run's clock at each return before it is known, and each break
    // before it came back (a span holding a stop asks for nothing there).
    for (auto& b : breaks) {
        if (!b.nanos || b.back != SIZE_MAX) continue;
        size_t from = 0;
        uint64_t fromNanos = firstCallNanos.load();
        bool known = fromNanos != 0;
        for (const auto& p : breaks) {
            if (&p == &b || p.frame > b.frame || (p.nanos && p.nanos > b.nanos)) continue;
            if (p.back == SIZE_MAX || !p.backNanos || p.backNanos > b.nanos) {
                known = false;
                break;
            }
            if (p.back >= from) {
                from = p.back;
                fromNanos = p.backNanos;
            }
        }
        if (!known || b.frame < from || b.nanos <= fromNanos) continue;
        const size_t asked = hx::sim::loopback::framesAsked(fromNanos, b.nanos, stopRate,
                                                            stopFrameSize, stopInputLatency);
        b.askedBefore = asked ? from + asked : 0;
    }
}

hx::sim::loopback::Result RampProc::classify() const {
    hx::sim::loopback::Options o;
    o.breaks = declaredBreaks();
    for (auto& b : o.breaks)
        if (b.ioEnded && b.stop == SIZE_MAX) b.stop = stopFrame;
    o.expectedFrames = expectedFrames;
    // The first call plays firstPlayed, and the recording's frame 0 is its
    // input.
    o.firstPlayed = firstTimelineFrom >= 0 ? firstTimelineFrom : int64_t(firstPlayed);
    o.firstFrameAt = int64_t(firstPlayed);
    o.readAgain = readAgain;
    o.expectedRoundTrip = expectedRoundTrip;
    o.roundTripKeptOverBreaks = roundTripKeptOverBreaks;
    return hx::sim::loopback::classify(hx::sim::loopback::floatRampCounters(recorded, channels), o);
}

struct DeviceRoad::Client : DeviceManagerClient {
    void deviceRemoved(ZrOSXDevice*) override {}
    void deviceAdded(ZrOSXDevice*) override {}
    void deviceWillBeRemoved(ZrOSXDevice*) override {}
};

DeviceRoad::DeviceRoad(const RoadOptions& options)
    : mOptions(options), mClient(std::make_unique<Client>()) {
    hx::harness::HarnessOptions ho;
    ho.rate = options.rate;
    ho.highSpeed = options.highSpeed;
    ho.routing = options.routing;
    ho.clockMode = options.clock;
    ho.device = options.device;
    ho.channels = options.channels;
    ho.ppm = options.ppm;
    ho.loopback = true;
    ho.model = options.model;
    if (options.machineHere)
        mHarness = std::make_unique<hx::harness::ClientHarness>(ho);
    else
        mOwnClient = std::make_unique<hx::harness::HarnessClient>(ho);
}

hx::harness::HarnessClient& DeviceRoad::routingClient() {
    return mHarness ? mHarness->client() : *mOwnClient;
}

DeviceRoad::~DeviceRoad() {
    closeDevice();
    delete mConfigurer;
    mConfigurer = nullptr;
    mOwnClient.reset();
    mHarness.reset();
}

bool DeviceRoad::boot() {
    if (mHarness && !mHarness->boot()) {
        mError = mHarness->lastError();
        return false;
    }
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it) !=
        KERN_SUCCESS) {
        mError = "no driver service";
        return false;
    }
    const io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    if (!service) {
        mError = "no driver service";
        return false;
    }
    mConfigurer = new DriverConnection(service);
    IOObjectRelease(service);
    if (!mConfigurer->ioIsOpen()) {
        mError = "the configuring connection did not open";
        return false;
    }
    // The routing goes to the kernel as a control request on a client of
    // the harness's own, as another program would set it, configured or
    // not: a fresh device the layer restores streams through it as well.
    hx::harness::HarnessClient& router = routingClient();
    if (!router.openClient() || (mOptions.routeFirst && !router.setRouting())) {
        mError = router.lastError();
        return false;
    }
    if (!mOptions.configureFirst) return true;
    const QnChannelSettings cs{kBaseRate, 2, kResolution, 2, kResolution, 0};
    std::memcpy(reinterpret_cast<char*>(mConfigurer->driverSM()) +
                    offsetof(DriverSM, mChannelSettings),
                &cs, sizeof cs);
    if (!mConfigurer->callDriver(kReqConfigure)) {
        mError = "the device was not configured";
        return false;
    }
    return true;
}

ZrOSXDevice* DeviceRoad::openDevice() {
    mManager = std::make_unique<OSXDeviceManager>(nullptr, mClient.get(), false);
    ZrOSXDevice* device = mManager->getDevice(0);
    if (!device) {
        mError = "the device manager found no device";
        return nullptr;
    }
    // The program asks for its rate as a HAL client does; a rate the device
    // does not offer leaves the one it has (the caller compares).
    if (!device->setFrequency(false, mOptions.rate))
        mError = "the device does not offer " + std::to_string(mOptions.rate) + " Hz";
    return device;
}

void DeviceRoad::run(uint64_t micros) {
    // The device layer hears the kernel on the main run loop (a stream
    // break, a new configuration): as a program's main thread does, the
    // road handles what came there between slices of the machine's time.
    const bool main = mOptions.serveMainLoop && CFRunLoopGetCurrent() == CFRunLoopGetMain();
    for (uint64_t left = micros; left > 0;) {
        const uint64_t slice = main ? std::min<uint64_t>(left, kRunLoopSliceMicros) : left;
        if (mHarness)
            mHarness->idle(slice);
        else
            mOwnClient->idle(slice);
        left -= slice;
        if (main)
            while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true) ==
                   kCFRunLoopRunHandledSource) {
            }
    }
}

void DeviceRoad::closeDevice() {
    if (!mManager) return;
    if (ZrOSXDevice* device = mManager->getDevice(0)) device->closeDevice();
    mManager.reset();
}

uint32_t DeviceRoad::token() const {
    const DriverSM* sm = driverSM();
    uint32_t v = 0;
    if (sm)
        std::memcpy(&v, reinterpret_cast<const char*>(sm) + offsetof(DriverSM, mNewConfigPending),
                    sizeof v);
    return v;
}

bool DeviceRoad::callDriver(uint32_t req) {
    return mConfigurer && mConfigurer->callDriver(req);
}

DriverSM* DeviceRoad::driverSM() const {
    return mConfigurer ? mConfigurer->driverSM() : nullptr;
}

} // namespace hx::devroad
