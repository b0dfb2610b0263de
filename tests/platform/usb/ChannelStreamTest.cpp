// The multi-channel stream's own pieces: the playback FIFO's ring, the
// per-sample wire copies and the loopback history across a restart.
#include "platform/usb/devices/ChannelStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

using namespace hx::usb::devices;

// A script of pushes and pops that wraps the ring many times and makes it
// grow while it holds samples across its end, checked against a deque: every
// read (at any place behind the front) gives the samples in queued order.
TEST(SampleRing, KeepsQueuedOrderAcrossWrapsAndGrowth) {
    struct Step {
        size_t push, pop;
    };
    const Step steps[] = {{40, 30}, {40, 30}, {10, 25}, {60, 50}, {63, 1},  {100, 90},
                          {7, 7},   {200, 0}, {1, 150}, {33, 60}, {0, 0},   {70, 70},
                          {500, 3}, {5, 400}, {64, 64}, {1, 0},   {0, 200}, {3, 3}};
    SampleRing ring;
    std::deque<uint32_t> want;
    uint32_t next = 1;
    for (const Step& s : steps) {
        std::vector<uint32_t> in(s.push);
        for (uint32_t& v : in)
            v = next++;
        ring.push(in.data(), in.size());
        want.insert(want.end(), in.begin(), in.end());
        ASSERT_EQ(ring.size(), want.size());
        std::vector<uint32_t> all(want.size());
        ring.copyOut(0, all.size(), all.data());
        ASSERT_TRUE(std::equal(all.begin(), all.end(), want.begin()))
            << "after a push of " << s.push;
        if (want.size() > 3) {
            uint32_t mid[2];
            ring.copyOut(want.size() - 3, 2, mid);
            EXPECT_EQ(mid[0], want[want.size() - 3]);
            EXPECT_EQ(mid[1], want[want.size() - 2]);
        }
        const size_t pop = std::min(s.pop, want.size());
        ring.popFront(s.pop);
        want.erase(want.begin(), want.begin() + std::ptrdiff_t(pop));
        ASSERT_EQ(ring.size(), want.size());
        if (!want.empty()) {
            uint32_t front = 0;
            ring.copyOut(0, 1, &front);
            EXPECT_EQ(front, want.front());
        }
    }
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    const uint32_t one = 7;
    ring.push(&one, 1);
    uint32_t back = 0;
    ring.copyOut(0, 1, &back);
    EXPECT_EQ(back, 7u);
}

// Each wire's bytes for two samples, and back to the same 24-bit values.
TEST(SampleWireCopies, EachWireCarriesTheSampleWhereItsTransportPutsIt) {
    struct Case {
        SampleWire wire;
        std::vector<uint8_t> bytes;
    };
    const uint32_t samples[2] = {0x123456, 0xFEDCBA};
    const Case cases[] = {
        {SampleWire::BigEndian32High, {0x12, 0x34, 0x56, 0x00, 0xFE, 0xDC, 0xBA, 0x00}},
        {SampleWire::LittleEndian32High, {0x00, 0x56, 0x34, 0x12, 0x00, 0xBA, 0xDC, 0xFE}},
        {SampleWire::LittleEndian24, {0x56, 0x34, 0x12, 0xBA, 0xDC, 0xFE}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.bytes.size(), 2 * sampleWireBytes(c.wire));
        std::vector<uint8_t> out(c.bytes.size(), 0xEE);
        packSamples(samples, 2, c.wire, out.data());
        EXPECT_EQ(out, c.bytes) << int(c.wire);
        // Bits past the wire's low byte are what the receiver ignores.
        std::vector<uint8_t> in = c.bytes;
        if (sampleWireBytes(c.wire) == 4) {
            const size_t low = c.wire == SampleWire::BigEndian32High ? 3 : 0;
            in[low] = 0xFF;
            in[4 + low] = 0x81;
        }
        uint32_t back[2] = {};
        unpackSamples(in.data(), 2, c.wire, back);
        EXPECT_EQ(back[0], samples[0]) << int(c.wire);
        EXPECT_EQ(back[1], samples[1]) << int(c.wire);
    }
}

// Loopback: captured frames carry what was played `loopbackDelayFrames`
// earlier. After a restart, frames of the run before never come back: the
// new run's capture is silence until its own played frames reach it.
TEST(ChannelStreamLoopback, ARestartedRunNeverCapturesTheRunBefore) {
    ChannelStream s;
    ChannelStreamConfig config;
    config.source = HX5100Source::Loopback;
    config.loopbackDelayFrames = 2;
    config.fifoStartFrames = 1;
    s.configure(config);
    s.setChannels(2, 2);
    constexpr uint32_t kRate = 48000; // 6 frames a 125 us unit
    const uint32_t kFrames = 12;
    std::vector<uint32_t> played(kFrames * 2);
    for (uint32_t i = 0; i < played.size(); ++i)
        played[i] = 0x100000 + i;

    s.advance(kRate, 100); // the clock starts
    s.queuePlayback(played.data(), kFrames);
    s.advance(kRate, 104); // 24 frames: the 12 queued, then silence
    ASSERT_EQ(s.deviceFrames(), 24u);
    std::vector<uint32_t> got(24 * 2);
    s.takeCapture(24, got.data());
    for (uint32_t f = 0; f < 24; ++f)
        for (uint32_t c = 0; c < 2; ++c) {
            const uint32_t want = f >= 2 && f - 2 < kFrames ? played[(f - 2) * 2 + c] : 0;
            ASSERT_EQ(got[f * 2 + c], want) << "frame " << f << ", channel " << c;
        }

    s.restart();
    s.advance(kRate, 200); // a new run from here
    std::vector<uint32_t> silent(24 * 2, 1);
    s.advance(kRate, 204);
    ASSERT_EQ(s.deviceFrames(), 24u);
    s.takeCapture(24, silent.data());
    EXPECT_EQ(std::count(silent.begin(), silent.end(), 0u), long(silent.size()));
}

} // namespace
