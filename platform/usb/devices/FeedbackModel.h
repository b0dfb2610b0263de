// A device of the maker's bulk-in/isochronous-out kind on the simulated bus
// (high speed): isochronous output paced by an isochronous feedback
// endpoint, bit-sliced input over bulk (BulkInIsocOutModel).
//
// Interfaces (audio streaming, class 1/2; alternate 0 without endpoints):
//   0 output, alternate 1: isochronous OUT 0x01 (adaptive), m channels of
//     24-bit little-endian samples in 3-byte subframes, 44.1 to 96 kHz;
//   1 input, alternate 1: bulk IN 0x86 (512, the bulk protocol's blocks) and
//     the isochronous feedback IN 0x83 (declared 32 bytes, bInterval 1 or 4).
// No other endpoint answers.
#pragma once

#include "platform/usb/devices/BulkInIsocOutModel.h"
#include "platform/usb/devices/TransferKnobs.h"

namespace hx::usb::devices {

struct FeedbackLayout {
    uint32_t inputChannels = 2;
    uint32_t outputChannels = 2;
    uint8_t feedbackInterval = 1; // bInterval: 1 (every microframe) or 4 (1 ms)
};

using FeedbackStats = BulkInIsocOutStats;

class FeedbackModel : public BulkInIsocOutModel {
public:
    static constexpr uint8_t kFeedback = 0x83;

    FeedbackModel(HX5100Identity identity, FeedbackLayout layout = {});

    // Knobs.
    // The next `packets` feedback packets are 2 bytes long.
    void sendShortFeedback(uint32_t packets);
    // The next `packets` feedback packets report `value` frames.
    void sendFeedbackValue(uint32_t packets, uint8_t value);

protected:
    uint32_t shapeFeedback(uint32_t& consumed) override;

private:
    uint32_t mShortFeedbackLeft = 0;
    uint32_t mValueLeft = 0;
    uint8_t mValue = 0;
};

} // namespace hx::usb::devices
