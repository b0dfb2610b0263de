/*
 * Builds the LX150 and LX610 descriptor and hands it, with each product's channel counts and the
 * feedback endpoint, to BulkInIsocOutModel, which does the streaming.
 */
#include "platform/usb/devices/LXRoutingModel.h"

#include "platform/usb/devices/StreamingDescriptors.h"

namespace hx::usb::devices {

namespace {

// Frames a microframe carries at most: 12 at 96 kHz, with room to spare.
constexpr uint16_t kMicroframeFrames = 16;

// The isochronous OUT packet holds 16 frames of 3-byte samples, so 6 outputs give 16 × 3 × 6 = 288
// bytes. Input uses 4-byte subframes, with bulk IN at 512 bytes and feedback at 32 bytes each
// microframe.
std::vector<uint8_t> buildConfiguration(uint32_t ins, uint32_t outs) {
    desc::Bytes body;
    desc::interface(body, 0, 0, 0, 255, 2);
    desc::interface(body, 0, 1, 1, 255, 2);
    desc::format(body, 1, (uint8_t)outs, 3, 24, BulkInIsocOutModel::kRates);
    desc::endpoint(body, LXRoutingModel::kOut, 0x09, (uint16_t)(kMicroframeFrames * 3 * outs), 1,
                   true);
    desc::audioEndpoint(body);
    desc::interface(body, 1, 0, 0, 255, 2);
    desc::interface(body, 1, 1, 2, 255, 2);
    desc::format(body, 2, (uint8_t)ins, 4, 24, BulkInIsocOutModel::kRates);
    desc::endpoint(body, LXRoutingModel::kBulkIn, 0x02, 512, 0);
    desc::endpoint(body, LXRoutingModel::kFeedback, 0x11, 32, 1, true);
    desc::interface(body, 2, 0, 0, 255, 1);
    desc::interface(body, 3, 0, 2, 255, 3);
    desc::endpoint(body, 0x03, 0x02, 512, 0);
    // The MIDI and status port: bulk OUT 0x03 and interrupt IN 0x83 polled at interval 4.
    desc::endpoint(body, 0x83, 0x03, 64, 4);
    return desc::configuration(4, body);
}

} // namespace

// Both counts are 4 for the LX150 and 6 for any other product.
uint32_t LXRoutingModel::inputChannelsOf(LXRoutingProduct product) {
    return product == LXRoutingProduct::LX150 ? 4 : 6;
}

uint32_t LXRoutingModel::outputChannelsOf(LXRoutingProduct product) {
    return product == LXRoutingProduct::LX150 ? 4 : 6;
}

LXRoutingModel::LXRoutingModel(HX5100Identity identity, LXRoutingProduct product)
    : BulkInIsocOutModel(
          std::move(identity), inputChannelsOf(product), outputChannelsOf(product), kFeedback,
          buildConfiguration(inputChannelsOf(product), outputChannelsOf(product)), true) {}

} // namespace hx::usb::devices
