// The float client's conversions between the IO buffers' physical format and
// 32-bit floats, done by the host itself as an audio server does for its
// float clients: integer samples (little-endian, aligned high) are read into
// 32-bit words and scaled by the largest float below 2^31; floats are clamped
// to [-1, 1), scaled to 24 bits and aligned high again. These are the scales
// the device layer uses too, so a float client of the server host hears and
// plays what a client of the device layer or of the HAL plug-in does, but the
// code is the host's own: a converter fault on the driver's side shows on
// the server road instead of being shared by both ends.
//
// Real-time path: no allocation, no lock, no logging.
#include <cmath>
#include <cstring>

#include "platform/coreaudio/ServerHost.h"

namespace hx::coreaudio {

namespace {

// A word w as a float: (float) w / 2,147,483,520.0.
constexpr double kWordScale = 2147483520.0;
// A float x as a 24-bit sample: (int) (x × 8,388,608), toward zero.
constexpr double kSample24Scale = 8388608.0;
// The largest float below 1.0: full scale without wrapping past 2^23.
constexpr float kBelowOne = 0x1.fffffep-1f;

// Bytes of one sample of a signed-integer format, 0 when not handled.
UInt32 integerSampleBytes(const AudioStreamBasicDescription& f) {
    if (!(f.mFormatFlags & kAudioFormatFlagIsSignedInteger) || f.mChannelsPerFrame == 0) return 0;
    const UInt32 b = f.mBytesPerFrame / f.mChannelsPerFrame;
    return b == 2 || b == 3 || b == 4 ? b : 0;
}

bool isFloat(const AudioStreamBasicDescription& f) {
    return (f.mFormatFlags & kAudioFormatFlagIsFloat) && f.mChannelsPerFrame != 0 &&
           f.mBytesPerFrame == 4 * f.mChannelsPerFrame;
}

// The sample of `bytes` little-endian bytes at p, aligned high in a word.
std::int32_t readAlignedHigh(const std::uint8_t* p, UInt32 bytes) {
    std::uint32_t w = 0;
    for (UInt32 b = 0; b < bytes; ++b)
        w |= std::uint32_t(p[b]) << (8 * (4 - bytes + b));
    return std::int32_t(w);
}

// The top `bytes` bytes of word w, little-endian at p.
void writeAlignedHigh(std::uint8_t* p, UInt32 bytes, std::int32_t w) {
    for (UInt32 b = 0; b < bytes; ++b)
        p[b] = std::uint8_t(std::uint32_t(w) >> (8 * (4 - bytes + b)));
}

// A float clamped to [-1, 1), NaN as silence, as a 24-bit sample aligned high.
std::int32_t floatToWord(float x) {
    if (std::isnan(x))
        x = 0.0f;
    else if (x >= 1.0f)
        x = kBelowOne;
    else if (x < -1.0f)
        x = -1.0f;
    return std::int32_t(std::uint32_t(std::int32_t(double(x) * kSample24Scale)) << 8);
}

float wordToFloat(std::int32_t w) {
    return float(double(float(w)) / kWordScale);
}

} // namespace

bool serverPhysicalToFloat(const AudioStreamBasicDescription& format, const void* data,
                           std::int32_t* words, float* out, UInt32 frames) {
    const UInt32 count = frames * format.mChannelsPerFrame;
    if (isFloat(format)) {
        std::memcpy(out, data, std::size_t(count) * 4);
        return true;
    }
    const UInt32 bytes = integerSampleBytes(format);
    if (bytes == 0) {
        std::memset(out, 0, std::size_t(count) * 4);
        return false;
    }
    const auto* src = static_cast<const std::uint8_t*>(data);
    for (UInt32 i = 0; i < count; ++i)
        words[i] = readAlignedHigh(src + std::size_t(i) * bytes, bytes);
    for (UInt32 i = 0; i < count; ++i)
        out[i] = wordToFloat(words[i]);
    return true;
}

bool serverFloatToPhysical(const AudioStreamBasicDescription& format, const float* in,
                           std::int32_t* words, void* data, UInt32 frames) {
    const UInt32 count = frames * format.mChannelsPerFrame;
    if (isFloat(format)) {
        std::memcpy(data, in, std::size_t(count) * 4);
        return true;
    }
    const UInt32 bytes = integerSampleBytes(format);
    if (bytes == 0) {
        std::memset(data, 0, std::size_t(format.mBytesPerFrame) * frames);
        return false;
    }
    for (UInt32 i = 0; i < count; ++i)
        words[i] = floatToWord(in[i]);
    auto* dst = static_cast<std::uint8_t*>(data);
    for (UInt32 i = 0; i < count; ++i)
        writeAlignedHigh(dst + std::size_t(i) * bytes, bytes, words[i]);
    return true;
}

} // namespace hx::coreaudio
