/*
 * Describes a high-speed audio device and hands it to BulkInIsocOutModel, which runs the streams.
 * Its output interface uses an adaptive isochronous OUT endpoint, and its input interface pairs a
 * bulk IN endpoint with an isochronous feedback endpoint. Two knobs let a test distort the
 * feedback packets, and shapeFeedback applies them to each one.
 */
#include "platform/usb/devices/FeedbackModel.h"

#include "platform/usb/devices/StreamingDescriptors.h"

namespace hx::usb::devices {

namespace {

std::vector<uint8_t> buildConfiguration(const FeedbackLayout& l) {
    desc::Bytes body;
    desc::interface(body, 0, 0, 0, 1, 2);
    desc::interface(body, 0, 1, 1, 1, 2);
    // Output uses 3-byte subframes and input 4-byte ones, both at 24 bits and at the base model's
    // rates.
    desc::format(body, 1, (uint8_t)l.outputChannels, 3, 24, BulkInIsocOutModel::kRates);
    // 13 frames a microframe at 96 kHz, with room to spare.
    desc::endpoint(body, FeedbackModel::kOut, 0x09, (uint16_t)(16 * 3 * l.outputChannels), 1, true);
    desc::audioEndpoint(body);
    desc::interface(body, 1, 0, 0, 1, 2);
    desc::interface(body, 1, 1, 2, 1, 2);
    desc::format(body, 2, (uint8_t)l.inputChannels, 4, 24, BulkInIsocOutModel::kRates);
    desc::endpoint(body, FeedbackModel::kBulkIn, 0x02, 512, 0);
    // Attributes 0x11 mark an isochronous feedback endpoint; its bInterval comes from the layout.
    desc::endpoint(body, FeedbackModel::kFeedback, 0x11, 32, l.feedbackInterval, true);
    return desc::configuration(2, body);
}

} // namespace

FeedbackModel::FeedbackModel(HX5100Identity identity, FeedbackLayout layout)
    : BulkInIsocOutModel(std::move(identity), layout.inputChannels, layout.outputChannels,
                         kFeedback, buildConfiguration(layout), false) {}

void FeedbackModel::sendShortFeedback(uint32_t packets) {
    std::lock_guard<std::mutex> g(mLock);
    mShortFeedbackLeft += packets;
}

void FeedbackModel::sendFeedbackValue(uint32_t packets, uint8_t value) {
    std::lock_guard<std::mutex> g(mLock);
    // Unlike sendShortFeedback, this replaces any pending count instead of adding to it.
    mValueLeft = packets;
    mValue = value;
}

// Returns the packet's length, 3 bytes or 2 while the short knob lasts, and may overwrite the
// reported frame count; the two knobs count down independently, so one packet can be both short
// and forced.
uint32_t FeedbackModel::shapeFeedback(uint32_t& consumed) {
    if (mValueLeft) {
        --mValueLeft;
        consumed = mValue;
    }
    if (!mShortFeedbackLeft) return 3;
    --mShortFeedbackLeft;
    return 2;
}

} // namespace hx::usb::devices
