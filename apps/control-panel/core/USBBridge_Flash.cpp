// The settings image in the device's flash memory: 2,048 bytes in blocks
// 124 to 127, every block read back after its write, the whole compared.
#include "apps/control-panel/core/USBBridge.h"

#include <cstdio>
#include <cstring>

#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/base/MacErrors.h"

namespace hx::panel {

namespace {

constexpr size_t kRateOffset = 2032;
constexpr size_t kMonMixOffset = 2040;
constexpr size_t kBitmapOffset = 2042;
constexpr size_t kChecksumOffset = 2044;
// The device accepts only these rates in its start-up settings.
constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

void putBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void putBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint32_t getBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

FlashImage buildFlashImage(const uint8_t* reverbs, const uint8_t* mixer, uint16_t monMix,
                           uint16_t bitmap, uint32_t sampleRate) {
    FlashImage image{};
    std::memcpy(image.data(), reverbs, 1536);
    std::memcpy(image.data() + 1536, mixer, 64);
    putBE32(image.data() + kRateOffset, sampleRate);
    putBE16(image.data() + kMonMixOffset, monMix);
    putBE16(image.data() + kBitmapOffset, bitmap);
    uint32_t sum = 0;
    for (size_t at = 0; at < kChecksumOffset; at += 4)
        sum += getBE32(image.data() + at);
    putBE32(image.data() + kChecksumOffset, 0u - sum);
    return image;
}

bool USBBridge::sendToFirmwareReverbsAndMixerAndMonMixAndBitmapAndSampleRate(const uint8_t* reverbs,
                                                                             const uint8_t* mixer,
                                                                             uint16_t monMix,
                                                                             uint16_t bitmap,
                                                                             uint32_t sampleRate) {
    // An unknown rate (the caller passes 0xFFFFFFFF without a device) would
    // leave the unit with start-up settings it cannot run: nothing is sent.
    bool known = false;
    for (uint32_t rate : kRates)
        known = known || rate == sampleRate;
    if (!known) {
        NSLog("Failed to save configuration, sample rate %u", unsigned(sampleRate));
        return false;
    }
    FlashImage image = buildFlashImage(reverbs, mixer, monMix, bitmap, sampleRate);
    FlashImage readBack{};
    stopStreaming(true);
    for (uint16_t i = 0; i < 4; ++i) {
        hx::appkit::NSThread::sleepForTimeInterval(0.010);
        uint8_t* out = image.data() + kFlashBlockSize * i;
        uint8_t* in = readBack.data() + kFlashBlockSize * i;
        const uint16_t block = uint16_t(kFlashFirstBlock + i);
        // A refused write ends the transfer as a refused read-back does.
        IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
            0x55, 0x40, 0, block, uint16_t(kFlashBlockSize), out);
        if (kr == kIOReturnSuccess)
            kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
                0x55, 0xC0, 0, block, uint16_t(kFlashBlockSize), in);
        if (kr != kIOReturnSuccess) {
            NSLog("Failed to save configuration, chunk %d, result 0x%08X", int(i), unsigned(kr));
            resumeStreaming(true);
            return false;
        }
    }
    resumeStreaming(true);
    if (image != readBack) {
        NSLog("Failed to save configuration, read data don't match written data");
        return false;
    }
    return true;
}

} // namespace hx::panel
