// What the maker's bulk-in/isochronous-out devices share on the simulated
// bus (high speed): isochronous output of m channels of 24-bit samples in
// 3-byte subframes, paced by an isochronous feedback endpoint, and n input
// channels in the bulk protocol's bit-sliced 512-byte blocks; one clock for
// both directions (SET_CUR / GET_CUR of the sampling frequency on endpoint
// 0, 0x01 or 0x86, 44.1 to 96 kHz, power-on 44,100 Hz) and register 0
// (request 0x49) with the DMA width, as the bulk-protocol devices take it.
//
// Feedback: a 3-byte packet per interval whose byte 0 is the whole frames
// the converter consumed in that period (bytes 1 and 2 zero).
//
// A product model gives its configuration descriptor, its feedback
// endpoint's address, and whether endpoints it does not stream on are the
// HX-5100's (its control port) or answer nothing.
#pragma once

#include "platform/usb/devices/ChannelStream.h"
#include "platform/usb/devices/HX5100Model.h"

#include <initializer_list>
#include <vector>

namespace hx::usb::devices {

struct BulkInIsocOutStats {
    uint64_t inPackets = 0; // bulk blocks sent
    uint64_t outPackets = 0;
    uint64_t outBadPackets = 0; // not whole frames
    uint64_t feedbackPackets = 0;
};

class BulkInIsocOutModel : public ChannelStreamModel<HX5100Model> {
public:
    static constexpr uint8_t kOut = 0x01;
    static constexpr uint8_t kBulkIn = 0x86;
    static constexpr std::initializer_list<uint32_t> kRates = {44100, 48000, 88200, 96000};

    std::span<const uint8_t> configurationDescriptor(uint8_t index) const override;
    // The converter starts once the FIFO holds 2 ms of frames at the current
    // rate (unless the configuration names a level), as the HX-5100's does:
    // the host's packets follow the feedback a pattern cycle late and vary
    // by a frame a microframe.
    void configureChannels(const ChannelStreamConfig& config) override;
    uint32_t rate() const;
    BulkInIsocOutStats stats() const;

protected:
    // ownPortOtherwise: endpoints other than the streaming ones are the
    // HX-5100's (true) or not responding (false).
    BulkInIsocOutModel(HX5100Identity identity, uint32_t inputChannels, uint32_t outputChannels,
                       uint8_t feedbackAddress, std::vector<uint8_t> configuration,
                       bool ownPortOtherwise);

    // The feedback packet about to go with `consumed` frames: a product may
    // change the value and the length (3). Under the model's lock.
    virtual uint32_t shapeFeedback(uint32_t& consumed);

    ControlResult classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                       uint8_t* data) override;
    IsochResult streamOut(uint8_t address, const IsochSlot& slot, const uint8_t* data,
                          uint32_t length) override;
    IsochResult streamIn(uint8_t address, const IsochSlot& slot, uint8_t* data,
                         uint32_t capacity) override;
    IsochResult bulkIn(uint8_t address, uint64_t frame, uint8_t* data, uint32_t capacity) override;
    void onBusReset() override;
    void onSetConfiguration(uint8_t value) override;

private:
    void applyChannelConfig();

    const uint32_t mIns, mOuts;
    const uint8_t mFeedbackAddress;
    const bool mOwnPortOtherwise;
    const std::vector<uint8_t> mConfiguration;
    // Guarded by the model's lock.
    ChannelStreamConfig mChannelConfig;
    uint32_t mRate = kPowerOnSampleRate;
    uint32_t mUnitBytes = 2;
    BulkInIsocOutStats mStats;
};

} // namespace hx::usb::devices
