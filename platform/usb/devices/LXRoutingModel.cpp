#include "platform/usb/devices/LXRoutingModel.h"

#include "platform/usb/devices/BitSliceCodec.h"
#include "platform/usb/devices/RequestTypes.h"
#include "platform/usb/devices/StreamingDescriptors.h"

#include <algorithm>

namespace hx::usb::devices {

using namespace requests;

namespace {

constexpr std::initializer_list<uint32_t> kRates = {44100, 48000, 88200, 96000};
// Frames a microframe carries at most: 12 at 96 kHz, with room to spare.
constexpr uint16_t kMicroframeFrames = 16;

std::vector<uint8_t> buildConfiguration(uint32_t ins, uint32_t outs) {
    desc::Bytes body;
    desc::interface(body, 0, 0, 0, 255, 2);
    desc::interface(body, 0, 1, 1, 255, 2);
    desc::format(body, 1, (uint8_t)outs, 3, 24, kRates);
    desc::endpoint(body, LXRoutingModel::kOut, 0x09, (uint16_t)(kMicroframeFrames * 3 * outs), 1,
                   true);
    desc::audioEndpoint(body);
    desc::interface(body, 1, 0, 0, 255, 2);
    desc::interface(body, 1, 1, 2, 255, 2);
    desc::format(body, 2, (uint8_t)ins, 4, 24, kRates);
    desc::endpoint(body, LXRoutingModel::kBulkIn, 0x02, 512, 0);
    desc::endpoint(body, LXRoutingModel::kFeedback, 0x11, 32, 1, true);
    desc::interface(body, 2, 0, 0, 255, 1);
    desc::interface(body, 3, 0, 2, 255, 3);
    desc::endpoint(body, 0x03, 0x02, 512, 0);
    desc::endpoint(body, 0x83, 0x03, 64, 4);
    return desc::configuration(4, body);
}

} // namespace

uint32_t LXRoutingModel::inputChannelsOf(LXRoutingProduct product) {
    return product == LXRoutingProduct::LX150 ? 4 : 6;
}

uint32_t LXRoutingModel::outputChannelsOf(LXRoutingProduct product) {
    return product == LXRoutingProduct::LX150 ? 4 : 6;
}

LXRoutingModel::LXRoutingModel(HX5100Identity identity, LXRoutingProduct product)
    : ChannelStreamModel(kUSBHostConnectionSpeedHigh, std::move(identity)),
      mIns(inputChannelsOf(product)), mOuts(outputChannelsOf(product)),
      mConfiguration(buildConfiguration(mIns, mOuts)) {
    mStream.setChannels(mIns, mOuts);
    applyChannelConfig();
}

std::span<const uint8_t> LXRoutingModel::configurationDescriptor(uint8_t index) const {
    if (index != 0) return {};
    return mConfiguration;
}

void LXRoutingModel::configureChannels(const ChannelStreamConfig& config) {
    std::lock_guard<std::mutex> g(mLock);
    mChannelConfig = config;
    applyChannelConfig();
    mStream.restart();
}

void LXRoutingModel::applyChannelConfig() {
    mStream.configure(withTwoMsStart(mChannelConfig, mRate));
}

uint32_t LXRoutingModel::rate() const {
    std::lock_guard<std::mutex> g(mLock);
    return mRate;
}

LXRoutingStats LXRoutingModel::stats() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStats;
}

ControlResult LXRoutingModel::classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                                   uint8_t* data) {
    const bool endpointRequest =
        setup.bmRequestType == kClassEndpointIn || setup.bmRequestType == kClassEndpointOut;
    if (endpointRequest && (setup.wIndex == 0 || setup.wIndex == kOut || setup.wIndex == kBulkIn)) {
        bool changed = false;
        const ControlResult r = samplingFrequencyRequest(setup, data, mRate, kRates, changed);
        if (changed) {
            applyChannelConfig();
            mStream.restart();
        }
        return r;
    }
    const ControlResult r = HX5100Model::classOrVendorRequest(setup, data);
    if (r.status == kIOReturnSuccess && setup.bmRequestType == kVendorOut &&
        setup.bRequest == 0x49 && setup.wIndex == 0)
        mUnitBytes = (setup.wValue & 0x20) ? 1 : 2;
    return r;
}

IsochResult LXRoutingModel::streamOut(uint8_t address, const IsochSlot& slot, const uint8_t* data,
                                      uint32_t length) {
    if (address != kOut) return HX5100Model::streamOut(address, slot, data, length);
    if (deepSleeping()) return {kIOReturnNotResponding, 0};
    mStream.advance(mRate, slot.unit);
    const uint32_t frameBytes = 3 * mOuts;
    ++mStats.outPackets;
    if (length % frameBytes) ++mStats.outBadPackets;
    const uint32_t frames = length / frameBytes;
    std::vector<uint32_t> samples((size_t)frames * mOuts);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = get24(data + 3 * i);
    mStream.queuePlayback(samples.data(), frames);
    return {kIOReturnSuccess, length};
}

IsochResult LXRoutingModel::streamIn(uint8_t address, const IsochSlot& slot, uint8_t* data,
                                     uint32_t capacity) {
    if (address != kFeedback) return HX5100Model::streamIn(address, slot, data, capacity);
    if (deepSleeping()) return {kIOReturnNotResponding, 0};
    // Frames consumed in the period that ends with this packet's slot.
    const uint32_t consumed = (uint32_t)mStream.framesInPeriod(mRate, slot.unit, slot.periodUnits);
    if (capacity < 3) return {kIOReturnSuccess, 0};
    data[0] = (uint8_t)std::min<uint32_t>(consumed, 255);
    data[1] = data[2] = 0;
    ++mStats.feedbackPackets;
    return {kIOReturnSuccess, 3};
}

IsochResult LXRoutingModel::bulkIn(uint8_t address, uint64_t frame, uint8_t* data,
                                   uint32_t capacity) {
    if (address != kBulkIn) return HX5100Model::bulkIn(address, frame, data, capacity);
    if (deepSleeping()) return {kIOReturnNotResponding, 0};
    if (auto fault = mKnobs.take(address, frame)) return *fault;
    mStream.advance(mRate, transferUnit());
    const uint32_t frames = bitslice::framesPerBlock(mUnitBytes);
    if (mStream.captureAvailable() < frames || capacity < bitslice::kBlockBytes)
        return {kIOReturnNotReady, 0};
    std::vector<uint32_t> samples((size_t)frames * mIns);
    mStream.takeCapture(frames, samples.data());
    bitslice::encodeInputBlock(samples.data(), mIns, mUnitBytes, data);
    ++mStats.inPackets;
    return {kIOReturnSuccess, mKnobs.packetLimit(address, bitslice::kBlockBytes)};
}

void LXRoutingModel::onBusReset() {
    HX5100Model::onBusReset();
    mStream.restart();
}

void LXRoutingModel::onSetConfiguration(uint8_t value) {
    HX5100Model::onSetConfiguration(value);
    mStream.restart();
}

} // namespace hx::usb::devices
