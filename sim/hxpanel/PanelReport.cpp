#include "sim/hxpanel/PanelReport.h"

#include <cstdio>
#include <map>

namespace hx::sim::hxpanel {

std::string requestsText(const std::vector<hx::iokit::ModelRequestCount>& before,
                         const std::vector<hx::iokit::ModelRequestCount>& now) {
    std::map<uint16_t, uint64_t> was;
    for (const hx::iokit::ModelRequestCount& c : before)
        was[uint16_t(c.requestType << 8 | c.request)] = c.count;
    std::map<uint16_t, uint64_t> came;
    for (const hx::iokit::ModelRequestCount& c : now) {
        const uint16_t kind = uint16_t(c.requestType << 8 | c.request);
        const uint64_t earlier = was.count(kind) ? was[kind] : 0;
        if (c.count > earlier) came[kind] = c.count - earlier;
    }
    std::string out;
    for (const auto& [kind, n] : came) {
        const uint8_t type = uint8_t(kind >> 8);
        const char* what = (type & 0x60) == 0x40   ? "vendor"
                           : (type & 0x60) == 0x20 ? "class"
                                                   : "other";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%s 0x%02X %s %llu", out.empty() ? "" : ", ", what,
                      unsigned(kind & 0xFF), (type & 0x80) ? "in" : "out", (unsigned long long)n);
        out += buf;
    }
    return out.empty() ? "none" : out;
}

std::string checkFlash(const std::vector<uint8_t>& image, const std::string& sessionChecksum,
                       std::string& lines) {
    if (image.size() != kImageSize)
        return "the flash read back holds " + std::to_string(image.size()) + " bytes, not " +
               std::to_string(kImageSize);
    uint32_t sum = 0, last = 0;
    for (size_t w = 0; w < kImageSize / 4; ++w) {
        last = uint32_t(image[4 * w]) << 24 | uint32_t(image[4 * w + 1]) << 16 |
               uint32_t(image[4 * w + 2]) << 8 | image[4 * w + 3];
        sum += last;
    }
    char word[16], total[16];
    std::snprintf(word, sizeof word, "0x%08X", last);
    std::snprintf(total, sizeof total, "0x%08X", sum);
    lines += std::string("flash checksum read back: ") + word + "\n";
    lines += std::string("flash sum read back: ") + total + "\n";
    if (sessionChecksum != word)
        return std::string("the flash checksum read back (") + word + ") is not the session's (" +
               (sessionChecksum.empty() ? "none" : sessionChecksum) + ")";
    if (sum != 0) return std::string("the flash image read back sums to ") + total + ", not 0";
    return {};
}

} // namespace hx::sim::hxpanel
