/*
 * Models the shared bulk-in/isochronous-out device on top of the HX-5100 model and a
 * ChannelStream. Each streaming call first advances the stream's clock to the current bus unit, so
 * playback and capture are up to date before samples are queued or taken. Isochronous output is
 * unpacked as little-endian 24-bit frames into the playback FIFO. The feedback endpoint reports
 * the frames the clock counted in the period ending at its slot. Bulk input is captured frames
 * encoded into one bit-sliced block, sized by the DMA width that register 0 writes select. Rate
 * changes, bus resets and SET_CONFIGURATION all restart the stream.
 */
#include "platform/usb/devices/BulkInIsocOutModel.h"

#include "platform/usb/devices/BitSliceCodec.h"
#include "platform/usb/devices/RequestTypes.h"

#include <algorithm>

namespace hx::usb::devices {

using namespace requests;

BulkInIsocOutModel::BulkInIsocOutModel(HX5100Identity identity, uint32_t inputChannels,
                                       uint32_t outputChannels, uint8_t feedbackAddress,
                                       std::vector<uint8_t> configuration, bool ownPortOtherwise)
    : ChannelStreamModel(kUSBHostConnectionSpeedHigh, std::move(identity)), mIns(inputChannels),
      mOuts(outputChannels), mFeedbackAddress(feedbackAddress), mOwnPortOtherwise(ownPortOtherwise),
      mConfiguration(std::move(configuration)) {
    // setChannels clamps both counts to at least 1 and restarts the stream. applyChannelConfig
    // then sets the start level from the power-on rate.
    mStream.setChannels(mIns, mOuts);
    applyChannelConfig();
}

std::span<const uint8_t> BulkInIsocOutModel::configurationDescriptor(uint8_t index) const {
    if (index != 0) return {};
    return mConfiguration;
}

void BulkInIsocOutModel::configureChannels(const ChannelStreamConfig& config) {
    std::lock_guard<std::mutex> g(mLock);
    mChannelConfig = config;
    // The start level is recomputed from the current rate. For example, at 48000 Hz a config with
    // no start level starts playing at 96 frames.
    applyChannelConfig();
    mStream.restart();
}

void BulkInIsocOutModel::applyChannelConfig() {
    mStream.configure(withTwoMsStart(mChannelConfig, mRate));
}

uint32_t BulkInIsocOutModel::rate() const {
    std::lock_guard<std::mutex> g(mLock);
    return mRate;
}

BulkInIsocOutStats BulkInIsocOutModel::stats() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStats;
}

// By default the consumed count is left as it is and the packet is 3 bytes long.
uint32_t BulkInIsocOutModel::shapeFeedback(uint32_t&) {
    return 3;
}

ControlResult BulkInIsocOutModel::classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                                       uint8_t* data) {
    const bool endpointRequest =
        setup.bmRequestType == kClassEndpointIn || setup.bmRequestType == kClassEndpointOut;
    // Only a SET_CUR with a listed rate that differs from the current one sets `changed`. The
    // stream then restarts with the start level recomputed for the new rate.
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
    // The width is only taken once the base has accepted the write. Bit 0x20 set selects 1-byte
    // units; clear selects 2-byte units. This changes frames per input block from the next bulkIn
    // onward.
    if (r.status == kIOReturnSuccess && setup.bmRequestType == kVendorOut &&
        setup.bRequest == 0x49 && setup.wIndex == 0)
        mUnitBytes = (setup.wValue & 0x20) ? 1 : 2;
    return r;
}

IsochResult BulkInIsocOutModel::streamOut(uint8_t address, const IsochSlot& slot,
                                          const uint8_t* data, uint32_t length) {
    if (address != kOut) {
        if (mOwnPortOtherwise) return HX5100Model::streamOut(address, slot, data, length);
        return {kIOReturnNotResponding, 0};
    }
    if (deepSleeping()) return {kIOReturnNotResponding, 0};
    // Advancing first plays out everything due up to this slot before the new samples join the
    // FIFO.
    mStream.advance(mRate, slot.unit);
    // Each frame is 3 bytes per output channel. With 2 channels, a 100-byte packet gives 16
    // frames; the 4 leftover bytes are ignored and the packet is counted as bad, but the whole
    // length is still reported as taken.
    const uint32_t frameBytes = 3 * mOuts;
    ++mStats.outPackets;
    if (length % frameBytes) ++mStats.outBadPackets;
    const uint32_t frames = length / frameBytes;
    uint32_t* samples = sampleScratch((size_t)frames * mOuts);
    unpackSamples(data, (size_t)frames * mOuts, SampleWire::LittleEndian24, samples);
    mStream.queuePlayback(samples, frames);
    return {kIOReturnSuccess, length};
}

IsochResult BulkInIsocOutModel::streamIn(uint8_t address, const IsochSlot& slot, uint8_t* data,
                                         uint32_t capacity) {
    if (address != mFeedbackAddress) {
        if (mOwnPortOtherwise) return HX5100Model::streamIn(address, slot, data, capacity);
        return {kIOReturnNotResponding, 0};
    }
    if (deepSleeping()) return {kIOReturnNotResponding, 0};
    // Frames consumed in the period that ends with this packet's slot.
    uint32_t consumed = (uint32_t)mStream.framesInPeriod(mRate, slot.unit, slot.periodUnits);
    const uint32_t length = shapeFeedback(consumed);
    // A buffer too small for the shaped packet gets an empty success, and the packet is not
    // counted.
    if (capacity < length) return {kIOReturnSuccess, 0};
    // Byte 0 can only carry counts up to 255, so larger counts are clamped.
    data[0] = (uint8_t)std::min<uint32_t>(consumed, 255);
    data[1] = data[2] = 0;
    ++mStats.feedbackPackets;
    return {kIOReturnSuccess, length};
}

IsochResult BulkInIsocOutModel::bulkIn(uint8_t address, uint64_t frame, uint8_t* data,
                                       uint32_t capacity) {
    if (address != kBulkIn) {
        if (mOwnPortOtherwise) return HX5100Model::bulkIn(address, frame, data, capacity);
        return {kIOReturnNotResponding, 0};
    }
    if (deepSleeping()) return {kIOReturnNotResponding, 0};
    // When the fault knobs hold a result for this address and frame, it is returned as is and the
    // stream is not advanced.
    if (auto fault = mKnobs.take(address, frame)) return *fault;
    mStream.advance(mRate, transferUnit());
    const uint32_t frames = bitslice::framesPerBlock(mUnitBytes);
    // Only a whole block is sent. Until enough frames are captured, the host gets NotReady and no
    // capture is consumed.
    if (mStream.captureAvailable() < frames || capacity < bitslice::kBlockBytes)
        return {kIOReturnNotReady, 0};
    uint32_t* samples = sampleScratch((size_t)frames * mIns);
    mStream.takeCapture(frames, samples);
    bitslice::encodeInputBlock(samples, mIns, mUnitBytes, data);
    ++mStats.inPackets;
    // packetLimit can report a shorter length than the block that was written.
    return {kIOReturnSuccess, mKnobs.packetLimit(address, bitslice::kBlockBytes)};
}

// The stream restarts after the base reset, so the clock starts afresh on the next streaming call.
void BulkInIsocOutModel::onBusReset() {
    HX5100Model::onBusReset();
    mStream.restart();
}

void BulkInIsocOutModel::onSetConfiguration(uint8_t value) {
    HX5100Model::onSetConfiguration(value);
    mStream.restart();
}

} // namespace hx::usb::devices
