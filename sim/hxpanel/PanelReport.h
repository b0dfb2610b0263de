// hxpanel's side of the headless session's report: what the model received
// during each step, and the flash the session saved, as the model holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/iokit/KernelHost.h"

namespace hx::sim::hxpanel {

// The requests the model received between two readings of its counts,
// named by what they carry, each with its count and its request code:
// "mixer buffer 6 times (USB request 0x4D), settings values once (USB
// request 0x54)", in the order of (type, request); "nothing" when nothing
// came. The rate the streams' endpoints were set to is named with its value
// when rateHz is given: "sample rate: 48000 Hz, set twice: once for the
// recording stream, once for the playback stream, as the audio started
// again (USB audio class request 0x01)".
std::string requestsText(const std::vector<hx::iokit::ModelRequestCount>& before,
                         const std::vector<hx::iokit::ModelRequestCount>& now, uint32_t rateHz = 0);

// Where the saved image lies in the flash: blocks 124 to 127.
inline constexpr uint32_t kImageOffset = 124 * 512;
inline constexpr uint32_t kImageSize = 2048;

// The saved image read back from the model: adds the report's line
// "flash read back: the unit's flash holds the saved image (checksum
// 0x..., sum 0)" (its last word, its 512 big-endian words summed) to
// `lines`, or one saying what it holds instead; the failure, empty when the
// word read back is the session's checksum (the "saved image" line's) and
// the sum is zero.
std::string checkFlash(const std::vector<uint8_t>& image, const std::string& sessionChecksum,
                       std::string& lines);

// The session's checksum of the image it saved: the "0x..." word of its
// "saved image" line; empty without one.
std::string savedChecksum(const std::string& sessionLines);

// The pictures the session's lines list ("; picture PATH" at a step's
// line's end), in order.
std::vector<std::string> picturesOf(const std::string& sessionLines);

// Removes the files the last headless run wrote in the folder: its
// report.txt and panel-report.txt and the pictures its report listed (in
// the folder). Nothing else there is touched.
void removeLastRun(const std::string& folder);

} // namespace hx::sim::hxpanel
