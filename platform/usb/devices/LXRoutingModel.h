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
// Requests: the bulk-in/isochronous-out kind's (BulkInIsocOutModel) and the
// HX-5100's; the endpoints it does not stream on are the HX-5100's.
#pragma once

#include "platform/usb/devices/BulkInIsocOutModel.h"

namespace hx::usb::devices {

enum class LXRoutingProduct { LX150, LX610 };

using LXRoutingStats = BulkInIsocOutStats;

class LXRoutingModel : public BulkInIsocOutModel {
public:
    static constexpr uint8_t kFeedback = 0x85;

    LXRoutingModel(HX5100Identity identity, LXRoutingProduct product);

    // The counts a product streams.
    static uint32_t inputChannelsOf(LXRoutingProduct product);
    static uint32_t outputChannelsOf(LXRoutingProduct product);
};

} // namespace hx::usb::devices
