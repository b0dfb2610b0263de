/*
 * Models a device streaming interleaved PCM over interrupt endpoints on the ChannelStream engine.
 * The descriptor is built once from the layout. The FIFO is sized for the current rate on
 * construction, and configureChannels and each successful rate set cap it at that size. Each
 * accepted transfer first maps the active alternates to channel counts and advances the engine at
 * the current rate, then moves whole frames of 32-bit samples. Rate changes, bus resets and
 * configuration changes restart the stream.
 */
#include "platform/usb/devices/InterruptPcmModel.h"

#include "platform/usb/devices/RequestTypes.h"
#include "platform/usb/devices/StreamingDescriptors.h"

#include <algorithm>

namespace hx::usb::devices {

using namespace requests;

namespace {

// Listed in every format record and passed to each sampling frequency request.
constexpr std::initializer_list<uint32_t> kRates = {44100, 48000, 88200, 96000};

// A vendor-specific (255) interface of the layout's streaming subclass.
void streamingInterface(desc::Bytes& out, uint8_t number, uint8_t alternate, uint8_t endpoints,
                        uint8_t subclass) {
    const uint8_t d[9] = {9, 4, number, alternate, endpoints, 255, subclass, 0, 0};
    out.insert(out.end(), std::begin(d), std::end(d));
}

// Alternate k+1 of interfaces 1 (kOut) and 2 (kIn) carries channelCounts[k], and its interrupt
// endpoint is sized framesPerPacket × channels × 4 bytes: the default alternate 3 gives 16 × 8 × 4
// = 512.
std::vector<uint8_t> buildConfiguration(const InterruptPcmLayout& l) {
    desc::Bytes body;
    desc::interface(body, 0, 0, 0, 255, 1);
    for (uint8_t intf : {1, 2}) {
        const bool in = intf == 2;
        streamingInterface(body, intf, 0, 0, l.streamingSubclass);
        for (size_t k = 0; k < l.channelCounts.size(); ++k) {
            const uint32_t ch = l.channelCounts[k];
            streamingInterface(body, intf, (uint8_t)(k + 1), 1, l.streamingSubclass);
            desc::format(body, intf, (uint8_t)ch, 4, 24, kRates);
            desc::endpoint(body, in ? InterruptPcmModel::kIn : InterruptPcmModel::kOut, 0x03,
                           (uint16_t)(l.framesPerPacket * ch * 4), 1);
        }
    }
    desc::interface(body, 3, 0, 0, 1, 3);
    return desc::configuration(4, body);
}

} // namespace

// mConfiguration is built from mLayout, so mLayout must be declared before it.
InterruptPcmModel::InterruptPcmModel(HX5100Identity identity, InterruptPcmLayout layout)
    : ChannelStreamModel(kUSBHostConnectionSpeedHigh, std::move(identity)),
      mLayout(std::move(layout)), mConfiguration(buildConfiguration(mLayout)) {
    ChannelStreamConfig config;
    config.fifoCapacityFrames = fifoFramesAt(mRate);
    mStream.configure(config);
}

// The asked size is kept so capFifo can cap it again after a rate change.
void InterruptPcmModel::configureChannels(const ChannelStreamConfig& config) {
    std::lock_guard<std::mutex> g(mLock);
    mStream.configure(config);
    mAskedFifoFrames = config.fifoCapacityFrames;
    capFifo();
    mStream.restart();
}

void InterruptPcmModel::capFifo() {
    ChannelStreamConfig c = mStream.config();
    c.fifoCapacityFrames = std::min(mAskedFifoFrames, fifoFramesAt(mRate));
    mStream.configure(c);
}

std::span<const uint8_t> InterruptPcmModel::configurationDescriptor(uint8_t index) const {
    if (index != 0) return {};
    return mConfiguration;
}

uint32_t InterruptPcmModel::rate() const {
    std::lock_guard<std::mutex> g(mLock);
    return mRate;
}

InterruptPcmStats InterruptPcmModel::stats() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStats;
}

ControlResult InterruptPcmModel::classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                                      uint8_t* data) {
    const bool endpointRequest =
        setup.bmRequestType == kClassEndpointIn || setup.bmRequestType == kClassEndpointOut;
    // Only class endpoint requests to 0, kIn or kOut are handled here as sampling frequency; all
    // else goes to the HX-5100.
    if (!endpointRequest || (setup.wIndex != 0 && setup.wIndex != kIn && setup.wIndex != kOut))
        return HX5100Model::classOrVendorRequest(setup, data);
    bool changed = false;
    // The stream restarts only when the call reports the rate as changed.
    const ControlResult r = samplingFrequencyRequest(setup, data, mRate, kRates, changed);
    if (changed) mStream.restart();
    // A rate set (the same one too) caps the FIFO at its size.
    const bool set = setup.bmRequestType == kClassEndpointOut && r.status == kIOReturnSuccess;
    if (set) capFifo();
    return r;
}

// Missing or out-of-range alternates count as 0 channels; the default alternate 2 gives
// channelCounts[1] = 4. The engine is reconfigured only when a count changes.
void InterruptPcmModel::followAlternates() {
    auto count = [&](uint8_t intf) -> uint32_t {
        const std::optional<uint8_t> alt = alternateLocked(intf);
        if (!alt || *alt == 0 || *alt > mLayout.channelCounts.size()) return 0;
        return mLayout.channelCounts[*alt - 1];
    };
    const uint32_t ins = count(2), outs = count(1);
    if (ins == mIns && outs == mOuts) return;
    mIns = ins;
    mOuts = outs;
    // An idle direction still gives the engine 2 channels, while mIns or mOuts stay 0 so its
    // transfers answer not responding.
    mStream.setChannels(ins ? ins : 2, outs ? outs : 2);
}

IsochResult InterruptPcmModel::bulkIn(uint8_t address, uint64_t frame, uint8_t* data,
                                      uint32_t capacity) {
    if (address != kIn || deepSleeping()) return {kIOReturnNotResponding, 0};
    // Faults are taken before the engine advances.
    if (auto fault = mKnobs.take(address, frame)) return *fault;
    followAlternates();
    if (!mIns) return {kIOReturnNotResponding, 0};
    mStream.advance(mRate, transferUnit());
    // At 8 channels a 512-byte capacity gives 16 frames and 100 bytes gives 3; zero frames or too
    // little capture is a NAK.
    const uint32_t frames = std::min(mLayout.framesPerPacket, capacity / (mIns * 4));
    if (frames == 0 || mStream.captureAvailable() < frames) return {kIOReturnNotReady, 0};
    uint32_t* samples = sampleScratch((size_t)frames * mIns);
    mStream.takeCapture(frames, samples);
    packSamples(samples, (size_t)frames * mIns, SampleWire::LittleEndian32High, data);
    ++mStats.inPackets;
    return {kIOReturnSuccess, mKnobs.packetLimit(address, frames * mIns * 4)};
}

IsochResult InterruptPcmModel::bulkOut(uint8_t address, uint64_t frame, const uint8_t* data,
                                       uint32_t length) {
    if (address != kOut || deepSleeping()) return {kIOReturnNotResponding, 0};
    if (auto fault = mKnobs.take(address, frame)) return *fault;
    followAlternates();
    if (!mOuts) return {kIOReturnNotResponding, 0};
    mStream.advance(mRate, transferUnit());
    const uint32_t frameBytes = mOuts * 4;
    // With 8-byte frames, 130 bytes give 16 frames; the 2 leftover bytes mark the packet bad, yet
    // the full length is reported taken.
    const uint32_t frames = length / frameBytes;
    // A NAK counts nothing, so a retried packet counts once.
    if (mStream.fifoRoom() < frames) return {kIOReturnNotReady, 0};
    ++mStats.outPackets;
    if (length % frameBytes) ++mStats.outBadPackets;
    uint32_t* samples = sampleScratch((size_t)frames * mOuts);
    unpackSamples(data, (size_t)frames * mOuts, SampleWire::LittleEndian32High, samples);
    mStream.queuePlayback(samples, frames);
    return {kIOReturnSuccess, length};
}

void InterruptPcmModel::onBusReset() {
    HX5100Model::onBusReset();
    mStream.restart();
}

void InterruptPcmModel::onSetConfiguration(uint8_t value) {
    HX5100Model::onSetConfiguration(value);
    mStream.restart();
}

} // namespace hx::usb::devices
