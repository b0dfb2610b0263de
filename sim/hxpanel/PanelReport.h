// hxpanel's side of the headless session's report: what the model received
// during each step, and the flash the session saved, as the model holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/iokit/KernelHost.h"

namespace hx::sim::hxpanel {

// The requests the model received between two readings of its counts, by
// kind: "vendor 0x4D out 1, class 0x01 in 2", in the order of (type,
// request); "none" when nothing came.
std::string requestsText(const std::vector<hx::iokit::ModelRequestCount>& before,
                         const std::vector<hx::iokit::ModelRequestCount>& now);

// Where the saved image lies in the flash: blocks 124 to 127.
inline constexpr uint32_t kImageOffset = 124 * 512;
inline constexpr uint32_t kImageSize = 2048;

// The saved image read back from the model: adds the report's lines
// "flash checksum read back" (its last word) and "flash sum read back"
// (its 512 big-endian words summed) to `lines`; the failure, empty when the
// word read back is the session's checksum (its "flash checksum" value) and
// the sum is zero.
std::string checkFlash(const std::vector<uint8_t>& image, const std::string& sessionChecksum,
                       std::string& lines);

} // namespace hx::sim::hxpanel
