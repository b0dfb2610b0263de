// The brand's older interfaces whose input routing the driver applies (the
// LX150 and the LX610) on the simulated bus, at high speed: the HX-5100's
// control plane (vendor requests, MIDI and status port) with streaming of the
// maker's bulk-in/isochronous-out kind, n inputs and m outputs of 24-bit
// samples.
//
// Interfaces (all vendor specific, as the brand reports them):
//   0 output (255/2), alternate 1: isochronous OUT 0x01 (adaptive), m
//     channels of 24-bit little-endian samples in 3-byte subframes, 44.1 to
//     96 kHz (the format records follow the class's layout);
//   1 input (255/2), alternate 1: bulk IN 0x86 (512, the bulk protocol's
//     bit-sliced blocks of n channels) and the isochronous feedback IN 0x85
//     (declared 32 bytes, every microframe): a 3-byte packet whose byte 0 is
//     the whole frames the converter consumed in that microframe;
//   2 control (255/1, no endpoints);
//   3 MIDI and status port (255/3): the HX-5100's (bulk OUT 0x03, interrupt
//     IN 0x83).
// Channels: the LX150 streams 4 in and 4 out (two stereo pairs each way),
// the LX610 6 in and 6 out. Its inputs carry the n-channel ramp (or the
// loopback); what the driver does with them (the routing of pairs) is the
// driver's: the device sends every pair as it is.
//
// Requests: the rate by SET_CUR / GET_CUR of the sampling frequency on
// endpoint 0, 0x01 or 0x86 (one clock for both directions; power-on 44,100
// Hz); register 0 (request 0x49) with the DMA width, as the bulk-protocol
// devices take it.
#pragma once

#include "platform/usb/devices/ChannelStream.h"
#include "platform/usb/devices/HX5100Model.h"

#include <vector>

namespace hx::usb::devices {

enum class LXRoutingProduct { LX150, LX610 };

struct LXRoutingStats {
    uint64_t inPackets = 0; // bulk blocks sent
    uint64_t outPackets = 0;
    uint64_t outBadPackets = 0; // not whole frames
    uint64_t feedbackPackets = 0;
};

class LXRoutingModel : public ChannelStreamModel<HX5100Model> {
public:
    static constexpr uint8_t kOut = 0x01;
    static constexpr uint8_t kBulkIn = 0x86;
    static constexpr uint8_t kFeedback = 0x85;

    LXRoutingModel(HX5100Identity identity, LXRoutingProduct product);

    // The counts a product streams.
    static uint32_t inputChannelsOf(LXRoutingProduct product);
    static uint32_t outputChannelsOf(LXRoutingProduct product);

    std::span<const uint8_t> configurationDescriptor(uint8_t index) const override;
    // The converter starts once the FIFO holds 2 ms of frames at the current
    // rate, unless the configuration names a level.
    void configureChannels(const ChannelStreamConfig& config) override;
    uint32_t rate() const;
    LXRoutingStats stats() const;

protected:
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
    std::vector<uint8_t> mConfiguration;
    // Guarded by the model's lock.
    ChannelStreamConfig mChannelConfig;
    uint32_t mRate = kPowerOnSampleRate;
    uint32_t mUnitBytes = 2;
    LXRoutingStats mStats;
};

} // namespace hx::usb::devices
