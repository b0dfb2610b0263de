// The output mixer's tables and their log on the client mixer: when a set is
// logged, and, with request handling publishing on another thread while the
// mixer runs, every packet mixed whole with the set its log record names.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/transcoders/OutMixer.h"
#include "driver/transcoders/PCMConverters.h"
#include "tests/driver/engine/stream/MixFixture.h"

namespace {

using namespace hx::test;

class MixerTables : public MixFixture {
protected:
    void SetUp() override {
        MixFixture::SetUp();
        dd->setOutMixer(outMixer2CH);
        char routing[32] = {}; // pair 0 the mix
        dd->setRoutingMatrix(routing);
        ASSERT_TRUE(attach(client));
        dd->rtsCheckAttachClients(0, 0, 1);
    }
    // Feeds frames [from, from + frames) of a ring pattern and mixes them at
    // the output position.
    std::vector<int32_t> packet(uint64_t position, uint32_t frames) {
        std::vector<int32_t> block(size_t(frames) * 2);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < 2; ++c)
                block[2 * f + c] = sample(fed + f, c);
        client.ring->writeFrames(block.data(), frames, 0);
        fed += frames;
        return mix(position, frames);
    }
    static int32_t sample(uint64_t frame, uint32_t c) {
        return int32_t(((uint32_t(frame) * 2654435761u + c * 0x5BD1E9u) & 0xFFFFFF) << 8) >> 8;
    }
    void setLeft0(int32_t n, int32_t d) {
        QN_MixerFraction f{0, {n, d}, {0, 1}};
        ASSERT_TRUE(dd->setMixerFraction(f));
    }

    MixClient client;
    uint64_t fed = 0;
};

// A set is logged when first taken, and again when the packets stop running
// on from the last one (a new stream, a gap) or the mixer's channel count
// changes; never for a packet that continues with the same set. Sets
// published between two packets are never taken: only the newest is.
TEST_F(MixerTables, EachSetIsLoggedWhenTakenAndAgainAfterAGapOrAMixerChange) {
    packet(0, 8);
    packet(8, 8);
    setLeft0(1, 3);
    setLeft0(2, 3);
    setLeft0(5, 7);
    packet(16, 8);
    packet(24, 8);
    packet(100, 8); // a gap
    dd->setOutMixer(nullptr);
    packet(108, 8);
    dd->setOutMixer(outMixer2CH);
    packet(116, 8);
    packet(0, 8); // a new stream

    const std::vector<MixerTableRecord> log = dd->mixerTableLog();
    ASSERT_EQ(log.size(), 6u);
    const uint64_t frames[] = {0, 16, 100, 108, 116, 0};
    const uint32_t channels[] = {2, 2, 2, 0, 2, 2};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].firstFrame, frames[i]) << i;
        EXPECT_EQ(log[i].channels, channels[i]) << i;
    }
    // The defaults (with the routing set up), then the third of the three
    // sets published together: two generations skipped.
    EXPECT_EQ(log[0].left[0].nNumerator, 1);
    EXPECT_EQ(log[0].routing[0], 0);
    EXPECT_EQ(log[1].generation, log[0].generation + 3);
    EXPECT_EQ(log[1].left[0].nNumerator, 5);
    EXPECT_EQ(log[1].left[0].nDenominator, 7);
    for (size_t i = 2; i < log.size(); ++i)
        EXPECT_EQ(log[i].generation, log[1].generation) << i;
    // A record without a mixer carries no table.
    EXPECT_EQ(log[3].left[0].nDenominator, 0);
    // Reading the log leaves it whole.
    EXPECT_EQ(dd->mixerTableLog().size(), log.size());
    EXPECT_EQ(dd->mixerTableLogLost(), 0u);
}

// Request handling publishes a new gain for channel 0 as fast as it can
// while the mixer runs packets on this thread (at least 4,000, and until it
// took 50 different sets, however the threads are scheduled). Each packet is then
// computed again from its input with the set its log record names (the last
// record at or before the packet's first frame): every frame of every packet
// must match, so no packet ever mixed with half of one set and half of
// another, and the log is exact.
TEST_F(MixerTables, UnderConcurrentRequestsEveryPacketMixesWholeWithTheLoggedSet) {
    constexpr uint32_t kFrames = 6;
    std::atomic<bool> done{false};
    std::thread requests([&] {
        for (int32_t k = 1; !done.load(std::memory_order_acquire); k = k % 997 + 1) {
            QN_MixerFraction f{0, {k, k + 1}, {k + 2, 2 * k + 1}};
            dd->setMixerFraction(f);
        }
    });
    std::vector<std::vector<int32_t>> out;
    size_t taken = 0;
    while (out.size() < 4000 || taken < 50) {
        packet(uint64_t(out.size()) * kFrames, kFrames);
        out.emplace_back(dd->mixingBuffer(), dd->mixingBuffer() + 2 * kFrames);
        if (out.size() % 256 == 0) taken = dd->mixerTableLog().size();
    }
    done.store(true, std::memory_order_release);
    requests.join();
    const uint32_t kPackets = uint32_t(out.size());

    const std::vector<MixerTableRecord> log = dd->mixerTableLog();
    ASSERT_GE(log.size(), 50u); // the sets changed under the mixer
    EXPECT_EQ(dd->mixerTableLogLost(), 0u);
    size_t record = 0;
    uint64_t checked = 0;
    for (uint32_t p = 0; p < kPackets; ++p) {
        const uint64_t first = uint64_t(p) * kFrames;
        while (record + 1 < log.size() && log[record + 1].firstFrame <= first)
            ++record;
        const MixerTableRecord& r = log[record];
        ASSERT_LE(r.firstFrame, first);
        ASSERT_EQ(r.channels, 2u);
        for (uint32_t f = 0; f < kFrames; ++f) {
            uint32_t sumL = 0, sumR = 0;
            for (uint32_t c = 0; c < 2; ++c) {
                const int32_t x = sample(first + f, c);
                sumL += uint32_t(
                    int32_t(uint32_t(x / r.left[c].nDenominator) * uint32_t(r.left[c].nNumerator)) /
                    2);
                sumR += uint32_t(int32_t(uint32_t(x / r.right[c].nDenominator) *
                                         uint32_t(r.right[c].nNumerator)) /
                                 2);
            }
            ASSERT_EQ(uint32_t(out[p][2 * f]), (sumL * 2) << 8) << "packet " << p << " frame " << f;
            ASSERT_EQ(uint32_t(out[p][2 * f + 1]), (sumR * 2) << 8)
                << "packet " << p << " frame " << f;
            ++checked;
        }
    }
    EXPECT_EQ(checked, uint64_t(kPackets) * kFrames);
}

} // namespace
