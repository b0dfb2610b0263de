// The server host converts its float clients' samples itself; the device
// layer has its own converters. Both must give the same physical samples for
// the ramp the server road plays, and the same floats for what comes back,
// in every integer sample size a stream may have: bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

#include "device/AudioChannelMap.h"
#include "device/UserTranscoders.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/usb/devices/HX5100Stream.h"
#include "tests/platform/coreaudio/IntegerStreamFormat.h"

namespace {

using hx::coreaudio::serverFloatToPhysical;
using hx::coreaudio::serverPhysicalToFloat;

constexpr UInt32 kChannels = 2;

// The ramp's 24-bit value, sign-extended, as the float the road plays.
std::int32_t rampValue(std::uint64_t frame, UInt32 channel) {
    return std::int32_t(hx::usb::devices::Ramp::sample(frame, channel) << 8) >> 8;
}

// Frames of the ramp: its start, then a stride across the whole 24-bit
// range (so every sign and magnitude of the counter is played), then the
// wrap from the largest value to the smallest.
std::vector<float> rampFloats(std::vector<std::int32_t>& values) {
    std::vector<std::uint64_t> frames;
    for (std::uint64_t f = 0; f < 4096; ++f)
        frames.push_back(f);
    for (std::uint64_t f = 4096; f < (1u << 24); f += 251)
        frames.push_back(f);
    for (std::uint64_t f = 0x7FFFF0; f < 0x800010; ++f)
        frames.push_back(f);
    for (std::uint64_t f = 0xFFFFF0; f < 0x1000010; ++f)
        frames.push_back(f);
    std::vector<float> out;
    for (std::uint64_t f : frames)
        for (UInt32 c = 0; c < kChannels; ++c) {
            values.push_back(rampValue(f, c));
            out.push_back(float(double(values.back()) / 8388608.0));
        }
    return out;
}

// The device layer's way out: 24-bit right-aligned, aligned high, packed.
std::vector<std::uint8_t> deviceFloatToPhysical(const std::vector<float>& in, UInt32 bytes) {
    const auto count = std::uint32_t(in.size());
    std::vector<std::int32_t> words(count);
    std::memcpy(words.data(), in.data(), in.size() * 4);
    audioConvertFloatToSInt32LowAligned(words.data(), kChannels, count / kChannels);
    for (std::int32_t& w : words)
        w = std::int32_t(std::uint32_t(w) << 8);
    std::vector<std::uint8_t> out(std::size_t(count) * bytes);
    if (bytes == 4)
        std::memcpy(out.data(), words.data(), out.size());
    else if (bytes == 3)
        audioInt32to24Copy(out.data(), words.data(), count);
    else
        audioInt32to16Copy(out.data(), words.data(), count);
    return out;
}

// The device layer's way back: unpacked aligned high, then scaled to floats.
std::vector<float> devicePhysicalToFloat(const std::vector<std::uint8_t>& physical, UInt32 bytes) {
    const auto count = std::uint32_t(physical.size() / bytes);
    std::vector<std::int32_t> words(count);
    if (bytes == 4)
        std::memcpy(words.data(), physical.data(), physical.size());
    else if (bytes == 3)
        audioInt24to32Copy(words.data(), physical.data(), count);
    else
        audioInt16to32Copy(words.data(), physical.data(), count);
    std::vector<float> out(count);
    convertIntToFloat(words.data(), kChannels, out.data(), kChannels, count / kChannels);
    return out;
}

std::vector<std::uint8_t> hostFloatToPhysical(const std::vector<float>& in, UInt32 bytes) {
    const auto f = integerFormat(bytes, kChannels);
    std::vector<std::int32_t> words(in.size());
    std::vector<std::uint8_t> out(in.size() * bytes + 4, 0xEE);
    EXPECT_TRUE(serverFloatToPhysical(f, in.data(), words.data(), out.data(),
                                      UInt32(in.size() / kChannels)));
    EXPECT_EQ(out[in.size() * bytes], 0xEE) << "wrote past the buffer";
    out.resize(in.size() * bytes);
    return out;
}

std::vector<float> hostPhysicalToFloat(const std::vector<std::uint8_t>& physical, UInt32 bytes) {
    const auto f = integerFormat(bytes, kChannels);
    const std::size_t count = physical.size() / bytes;
    std::vector<std::int32_t> words(count);
    std::vector<float> out(count + 1, -9.0f);
    EXPECT_TRUE(serverPhysicalToFloat(f, physical.data(), words.data(), out.data(),
                                      UInt32(count / kChannels)));
    EXPECT_EQ(out[count], -9.0f) << "wrote past the buffer";
    out.resize(count);
    return out;
}

// Index of the first float that differs bit for bit, -1 when none does.
long firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (std::memcmp(&a[i], &b[i], 4) != 0) return long(i);
    return a.size() == b.size() ? -1 : long(std::min(a.size(), b.size()));
}

struct Size {
    UInt32 bytes;
    int keptBits; // of the ramp's 24-bit value, after the round trip
};

class ServerHostConverters : public testing::TestWithParam<Size> {};

TEST_P(ServerHostConverters, TheRampPlaysAndComesBackAsTheDeviceLayerConvertsIt) {
    const Size s = GetParam();
    std::vector<std::int32_t> values;
    const std::vector<float> played = rampFloats(values);

    const std::vector<std::uint8_t> host = hostFloatToPhysical(played, s.bytes);
    const std::vector<std::uint8_t> device = deviceFloatToPhysical(played, s.bytes);
    ASSERT_EQ(host.size(), device.size());
    for (std::size_t i = 0; i < host.size(); ++i)
        ASSERT_EQ(host[i], device[i]) << "byte " << i << ", ramp value " << values[i / s.bytes];

    const std::vector<float> back = hostPhysicalToFloat(host, s.bytes);
    const std::vector<float> deviceBack = devicePhysicalToFloat(host, s.bytes);
    const long d = firstDifference(back, deviceBack);
    EXPECT_EQ(d, -1) << "ramp value " << values[std::size_t(d < 0 ? 0 : d)] << ": host "
                     << back[std::size_t(d < 0 ? 0 : d)] << ", device "
                     << deviceBack[std::size_t(d < 0 ? 0 : d)];

    // What the road's checker reads back: the ramp value itself where the
    // sample holds 24 bits, its upper 16 bits in a 16-bit sample.
    const std::int32_t dropped = (1 << (24 - s.keptBits)) - 1;
    for (std::size_t i = 0; i < back.size(); ++i) {
        const std::int64_t n = std::llround(double(back[i]) * 2147483520.0 / 256.0);
        ASSERT_EQ(n, values[i] & ~dropped) << "sample " << i;
    }
}

// Every physical sample the input may carry, not just the ramp's: all 16-bit
// values, and 24- and 32-bit words across their range with the extremes.
TEST_P(ServerHostConverters, EveryInputSampleBecomesTheSameFloat) {
    const UInt32 bytes = GetParam().bytes;
    std::vector<std::uint8_t> physical;
    auto add = [&](std::uint32_t word) {
        for (UInt32 b = 0; b < bytes; ++b)
            physical.push_back(std::uint8_t(word >> (8 * (4 - bytes + b))));
    };
    const std::uint32_t step = bytes == 2 ? 1u << 16 : bytes == 3 ? 0x3FFu << 8 : 0x3FFFFu + 2;
    for (std::uint64_t w = 0; w <= 0xFFFFFFFFu; w += step)
        add(std::uint32_t(w));
    for (std::uint32_t w : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00000001u, 0x7FFFFF00u,
                            0x80000100u, 0xFFFF0000u, 0x00010000u})
        add(w);
    if (physical.size() % (bytes * kChannels)) add(0);
    const long d = firstDifference(hostPhysicalToFloat(physical, bytes),
                                   devicePhysicalToFloat(physical, bytes));
    EXPECT_EQ(d, -1) << "sample " << d;
}

// Floats past full scale and NaN: both clamp the same way.
TEST_P(ServerHostConverters, OutOfRangeFloatsClampAlike) {
    const UInt32 bytes = GetParam().bytes;
    const std::vector<float> played = {1.0f,
                                       -1.0f,
                                       2.0f,
                                       -1.5f,
                                       std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       0x1.fffffep-1f,
                                       -0.0f,
                                       1e-9f};
    EXPECT_EQ(hostFloatToPhysical(played, bytes), deviceFloatToPhysical(played, bytes));
}

INSTANTIATE_TEST_SUITE_P(SampleSizes, ServerHostConverters,
                         testing::Values(Size{2, 16}, Size{3, 24}, Size{4, 24}),
                         [](const testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.bytes * 8) + "bit";
                         });

} // namespace
