/*
 * Turns readings of the model's request counters and the flash image it holds into lines of the
 * headless run's report, and reads the session's own lines back for its checksum and pictures.
 * requestsText subtracts one counter reading from a later one and names what grew, using
 * rateSetText for the streams' rate sets and requestName otherwise, with requestKind naming whose
 * numbering the code belongs to. checkFlash compares the 2048-byte image's last big-endian word
 * with the checksum that savedChecksum takes from the session's "saved image" line, and requires
 * all words to sum to zero. removeLastRun deletes what the previous headless run's report.txt
 * listed.
 */
#include "sim/hxpanel/PanelReport.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace hx::sim::hxpanel {

namespace {

// What a request carries, as the panel's device side names it.
std::string requestName(uint8_t type, uint8_t request) {
    // Bit 7 of the USB request type is the device-to-host direction, and bits 5 and 6 give its
    // type: 0 standard, 1 class, 2 vendor.
    const bool in = type & 0x80;
    switch (type & 0x60) {
    case 0x40: // vendor
        switch (request) {
        case 0x42:
            return in ? "DSP parameters read back" : "DSP parameters";
        case 0x49:
            return in ? "input select read back" : "input select";
        case 0x4D:
            return in ? "mixer buffer read back" : "mixer buffer";
        case 0x54:
            return in ? "settings values read back" : "settings values";
        case 0x55:
            return in ? "flash blocks read back" : "flash blocks written";
        default:
            return in ? "a read of the maker's own kind" : "a request of the maker's own kind";
        }
    case 0x20: { // class: the audio class's own requests
        // SET_CUR, GET_CUR, GET_MIN, GET_MAX, GET_RES.
        const char* what = request == 0x01   ? "set"
                           : request == 0x81 ? "read back"
                           : request == 0x82 ? "minimum read"
                           : request == 0x83 ? "maximum read"
                           : request == 0x84 ? "resolution read"
                                             : "request";
        // To an endpoint: its sampling frequency; to an interface: a unit's
        // control.
        const std::string to = (type & 0x1F) == 2 ? "sample rate" : "audio control";
        // For example type 0x22 with request 0x01 gives "sample rate set", and 0xA1 with 0x81
        // gives "audio control read back"; any recipient other than an endpoint counts as audio
        // control.
        return to + " " + what;
    }
    default:
        return in ? "a USB standard read" : "a USB standard request";
    }
}

// The rate set on the streams' endpoints, in words; empty for any other
// request. Each time the audio starts again (after the save paused it, for
// one) the driver sets the rate on the recording stream, then on the
// playback stream: two sets a start.
std::string rateSetText(uint8_t type, uint8_t request, uint64_t n, uint32_t rateHz) {
    // Only host-to-device class SET_CUR to an endpoint matches, since the 0xE0 mask demands
    // direction out and the class type together.
    if ((type & 0xE0) != 0x20 || (type & 0x1F) != 2 || request != 0x01) return "";
    std::string text = "sample rate";
    // With rateHz zero the value is left out of the text.
    if (rateHz) text += ": " + std::to_string(rateHz) + " Hz,";
    if (n == 2)
        return text + " set twice: once for the recording stream, once for the playback "
                      "stream, as the audio started again";
    // For example n = 4 gives "set 4 times: ... at each of 2 starts of the audio"; an odd count
    // such as 3 falls to "set on the streams 3 times".
    if (n % 2 == 0)
        return text + " set " + std::to_string(n) +
               " times: for the recording and the playback stream at each of " +
               std::to_string(n / 2) + " starts of the audio";
    return text + " set on the streams " + (n == 1 ? "once" : std::to_string(n) + " times");
}

// Whose numbering the request's code is of.
const char* requestKind(uint8_t type) {
    switch (type & 0x60) {
    case 0x40:
        return "USB request";
    case 0x20:
        return "USB audio class request";
    default:
        return "USB standard request";
    }
}

} // namespace

std::string requestsText(const std::vector<hx::iokit::ModelRequestCount>& before,
                         const std::vector<hx::iokit::ModelRequestCount>& now, uint32_t rateHz) {
    // The key packs the type into the high byte and the request into the low byte (0x22, 0x01
    // becomes 0x2201), so the ascending map orders the output by type, then request.
    std::map<uint16_t, uint64_t> was;
    for (const hx::iokit::ModelRequestCount& c : before)
        was[uint16_t(c.requestType << 8 | c.request)] = c.count;
    std::map<uint16_t, uint64_t> came;
    for (const hx::iokit::ModelRequestCount& c : now) {
        const uint16_t kind = uint16_t(c.requestType << 8 | c.request);
        // Kinds missing from the earlier reading count from zero.
        const uint64_t earlier = was.count(kind) ? was[kind] : 0;
        // Counts that did not grow are left out, so equal readings give "nothing".
        if (c.count > earlier) came[kind] = c.count - earlier;
    }
    std::string out;
    for (const auto& [kind, n] : came) {
        char buf[256];
        const uint8_t type = uint8_t(kind >> 8);
        const std::string times = n == 1 ? "once" : std::to_string(n) + " times";
        const std::string rateText = rateSetText(type, uint8_t(kind & 0xFF), n, rateHz);
        const std::string what =
            rateText.empty() ? requestName(type, uint8_t(kind & 0xFF)) + " " + times : rateText;
        // Every entry but the first is preceded by ", ", e.g. "mixer buffer 6 times (USB request
        // 0x4D)".
        std::snprintf(buf, sizeof buf, "%s%s (%s 0x%02X)", out.empty() ? "" : ", ", what.c_str(),
                      requestKind(type), unsigned(kind & 0xFF));
        out += buf;
    }
    return out.empty() ? "nothing" : out;
}

std::string checkFlash(const std::vector<uint8_t>& image, const std::string& sessionChecksum,
                       std::string& lines) {
    // A wrong size returns its reason without adding any line.
    if (image.size() != kImageSize)
        return "the flash read back holds " + std::to_string(image.size()) + " bytes, not " +
               std::to_string(kImageSize);
    // The sum wraps modulo 2^32, and last ends as word 511, the image's final word.
    uint32_t sum = 0, last = 0;
    for (size_t w = 0; w < kImageSize / 4; ++w) {
        last = uint32_t(image[4 * w]) << 24 | uint32_t(image[4 * w + 1]) << 16 |
               uint32_t(image[4 * w + 2]) << 8 | image[4 * w + 3];
        sum += last;
    }
    char word[16], total[16];
    std::snprintf(word, sizeof word, "0x%08X", last);
    std::snprintf(total, sizeof total, "0x%08X", sum);
    std::string why;
    // The comparison is an exact string match, so the session's checksum must appear in the same
    // "0x%08X" form, uppercase hex digits included.
    if (sessionChecksum != word)
        why = std::string("the flash checksum read back (") + word + ") is not the session's (" +
              (sessionChecksum.empty() ? "none" : sessionChecksum) + ")";
    else if (sum != 0)
        why = std::string("the flash image read back sums to ") + total + ", not 0";
    // The line is added whatever the outcome; a zero sum is shown as "0" rather than 0x00000000.
    lines += std::string("flash read back: ") +
             (why.empty() ? "the unit's flash holds the saved image"
                          : "the unit's flash does not hold the saved image") +
             " (checksum " + word + ", sum " + (sum ? std::string(total) : "0") + ")\n";
    return why;
}

std::string savedChecksum(const std::string& sessionLines) {
    std::istringstream lines(sessionLines);
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 is a starts-with test, and the first matching line decides.
        if (line.rfind("saved image: ", 0) != 0) continue;
        const size_t at = line.find("checksum 0x");
        // at + 9 skips "checksum " to land on "0x", and 10 characters take "0x" plus eight hex
        // digits, or fewer if the line ends sooner.
        if (at != std::string::npos) return line.substr(at + 9, 10);
    }
    return {};
}

std::vector<std::string> picturesOf(const std::string& sessionLines) {
    std::vector<std::string> out;
    std::istringstream lines(sessionLines);
    const std::string key = "; picture ";
    for (std::string line; std::getline(lines, line);)
        if (const size_t at = line.rfind(key); at != std::string::npos)
            out.push_back(line.substr(at + key.size()));
    return out;
}

void removeLastRun(const std::string& folder) {
    std::error_code ec;
    // A missing report reads as an empty string, so no pictures are removed, while the removals
    // below are still attempted; ec absorbs every failure.
    std::ifstream in(folder + "/report.txt");
    const std::string last{std::istreambuf_iterator<char>(in), {}};
    std::istringstream lines(last);
    const std::string key = "picture: ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key, 0) != 0) continue;
        const std::filesystem::path picture = line.substr(key.size());
        // Only pictures whose parent path equals the folder are removed; paths listed elsewhere
        // are kept.
        if (picture.parent_path() == std::filesystem::path(folder))
            std::filesystem::remove(picture, ec);
    }
    // report.txt is removed only after it has been read for its picture list.
    std::filesystem::remove(folder + "/report.txt", ec);
    std::filesystem::remove(folder + "/panel-report.txt", ec);
}

} // namespace hx::sim::hxpanel
