// Client mixing: attach and detach, the start of attached clients, the mix,
// exclusive output, relayout, fractions and routing.
#include "tests/driver/engine/stream/MixFixture.h"

#include "driver/engine/stream/AudioSMKernel.h"
#include "platform/base/HXLog.h"

#include <algorithm>
#include <cstdio>
#include <random>

using hx::test::MixClient;
using hx::test::MixFixture;
using hx::test::RingMemory;

namespace {

int gConverterCalls = 0;
u_int32_t countingConverter(char* out, const int32_t* in, u_int32_t bytes) {
    if (out && in) ++gConverterCalls;
    return pcmTo32LSB(out, in, bytes);
}

} // namespace

class DriverDataTest : public MixFixture {};

TEST_F(DriverDataTest, TwoClientsSumAndSaturate) {
    hx::log::Capture log;
    MixClient a, b;
    ASSERT_TRUE(attach(a));
    ASSERT_TRUE(attach(b));
    dd->rtsCheckAttachClients(0, 0, 1000);
    a.writeConstant({0x400000, 1}, 16);
    b.writeConstant({0x400000, 1}, 16);
    const auto wire = mix(0, 16);
    for (uint32_t f = 0; f < 16; ++f) {
        EXPECT_EQ(uint32_t(dd->mixingBuffer()[2 * f]), 0x7FFFFF00u);
        EXPECT_EQ(dd->mixingBuffer()[2 * f + 1], 0x200);
        EXPECT_EQ(uint32_t(wire[2 * f]), 0x7FFFFF00u); // packed little-endian, 32 bits
    }
    int32_t peaks[2];
    dd->readOutputPeaks(peaks, 2);
    EXPECT_EQ(uint32_t(peaks[0]), 0x7FFFFF00u);
    EXPECT_EQ(peaks[1], 0x200);
    dd->readOutputPeaks(peaks, 2);
    EXPECT_EQ(peaks[0], 0);
}

// The output peaks keep each channel's largest magnitude, whatever its sign,
// as the saturated mix holds it (24 bits left-aligned); the level request
// reads it and clears it.
TEST_F(DriverDataTest, OutputPeaksKeepEachChannelsLargestMagnitude) {
    struct Case {
        const char* what;
        std::vector<int32_t> first, second; // a frame's samples: 4 frames each
        uint32_t peak0, peak1;
    };
    const Case cases[] = {
        {"positive: the largest", {0x1000, 0x30}, {0x2000, 0x10}, 0x200000u, 0x3000u},
        {"a loud signal that stays negative reads as its magnitude",
         {-0x7FFFF0, -0x7FFF00},
         {-0x7FFF00, -0x7FFFF0},
         0x7FFFF000u,
         0x7FFFF000u},
        {"a negative sample beats a smaller positive one",
         {0x100, -0x300},
         {-0x200, 0x200},
         0x20000u,
         0x30000u},
        {"full scale below zero is kept as the largest positive word",
         {-0x800000, 0x7FFFFF},
         {-0x900000, -0x7FFFFF},
         0x7FFFFFFFu,
         0x7FFFFF00u},
        {"silence", {0, 0}, {0, 0}, 0u, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MixClient a;
        ASSERT_TRUE(attach(a));
        dd->rtsCheckAttachClients(0, 0, 1000);
        std::vector<int32_t> block;
        for (uint32_t f = 0; f < 8; ++f)
            block.insert(block.end(), (f < 4 ? c.first : c.second).begin(),
                         (f < 4 ? c.first : c.second).end());
        a.ring->writeFrames(block.data(), 8, 0);
        mix(0, 8);
        int32_t peaks[2];
        dd->readOutputPeaks(peaks, 2);
        EXPECT_EQ(uint32_t(peaks[0]), c.peak0);
        EXPECT_EQ(uint32_t(peaks[1]), c.peak1);
        dd->readOutputPeaks(peaks, 2);
        EXPECT_EQ(peaks[0], 0);
        EXPECT_EQ(peaks[1], 0);
        dd->detachAllClients();
    }
}

// Three clients' sums, some past full scale either way, on packets of
// every length around the mixer's eight- and thirty-two-sample steps: the
// mix holds each sum clamped to 24 bits and left-aligned, and each
// channel's peak is the largest magnitude among them. The same with the
// narrow kernels and, where the processor has them, the wide ones.
TEST_F(DriverDataTest, SaturatedMixAndItsPeaksOnEveryPacketLength) {
    std::mt19937 rng(192);
    std::uniform_int_distribution<int32_t> sample(-0xC00000, 0xC00000);
    for (const bool wide : {false, true}) {
        if (wide && !DriverData::wideVectorsAvailable()) {
            std::printf("this processor has no wide-register kernels: only the narrow ones ran\n");
            continue;
        }
        SCOPED_TRACE(wide ? "wide registers" : "narrow registers");
        dd->useWideVectors(wide);
        for (uint32_t frames : {1u, 3u, 4u, 5u, 8u, 16u, 20u, 192u, 193u, 196u}) {
            SCOPED_TRACE(frames);
            MixClient c[3];
            std::vector<int64_t> sum(size_t(frames) * 2, 0);
            for (MixClient& client : c)
                ASSERT_TRUE(attach(client));
            dd->rtsCheckAttachClients(0, 0, 1000);
            for (MixClient& client : c) {
                std::vector<int32_t> block(sum.size());
                for (size_t i = 0; i < block.size(); ++i) {
                    block[i] = sample(rng);
                    sum[i] += block[i];
                }
                client.ring->writeFrames(block.data(), frames, 0);
            }
            mix(0, frames);
            uint32_t largest[2] = {};
            for (size_t i = 0; i < sum.size(); ++i) {
                const int32_t clamped = int32_t(std::clamp<int64_t>(sum[i], -0x800000, 0x7FFFFF));
                ASSERT_EQ(dd->mixingBuffer()[i], int32_t(uint32_t(clamped) << 8)) << "sample " << i;
                const uint32_t magnitude = uint32_t(clamped < 0 ? -int64_t(clamped) : clamped) << 8;
                largest[i % 2] = std::max(largest[i % 2], std::min<uint32_t>(magnitude, INT32_MAX));
            }
            int32_t peaks[2];
            dd->readOutputPeaks(peaks, 2);
            EXPECT_EQ(uint32_t(peaks[0]), largest[0]);
            EXPECT_EQ(uint32_t(peaks[1]), largest[1]);
            dd->detachAllClients();
        }
    }
}

TEST_F(DriverDataTest, ExclusiveOwnerSilencesTheOthersInEitherOrder) {
    for (int ownerFirst = 0; ownerFirst < 2; ++ownerFirst) {
        SCOPED_TRACE(ownerFirst);
        MixClient a, b;
        ASSERT_TRUE(attach(ownerFirst ? a : b, 2, ownerFirst ? 0xA1 : 0xB2));
        ASSERT_TRUE(attach(ownerFirst ? b : a, 2, ownerFirst ? 0xB2 : 0xA1));
        // The shared word is only a copy for user space: it silences nobody.
        sm->mExclusiveOutputOwner = 0xB2;
        dd->setOwners(0xA1, 0);
        dd->rtsCheckAttachClients(0, 0, 1000);
        a.writeConstant({100, -100}, 8);
        b.writeConstant({1000, 1000}, 8);
        mix(0, 8);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(dd->mixingBuffer()[i], (i & 1 ? -100 : 100) * 256) << i;
        dd->setOwners(0, 0);
        mix(0, 8);
        EXPECT_EQ(dd->mixingBuffer()[0], 1100 * 256);
        dd->detachAllClients();
    }
}

TEST_F(DriverDataTest, NoClientZeroesTheWireWithoutTheConverter) {
    QnChannelSettings s{48000, 2, 24, 2, 24, 1};
    dd->setConverters(countingConverter, s);
    gConverterCalls = 0;
    auto wire = mix(0, 8);
    for (int32_t v : wire)
        EXPECT_EQ(v, 0);
    EXPECT_EQ(gConverterCalls, 0);
    // Attached but not running: the converter encodes a block of zeros.
    MixClient a;
    ASSERT_TRUE(attach(a));
    a.writeConstant({77, 77}, 8);
    wire = mix(0, 8);
    EXPECT_EQ(gConverterCalls, 1);
    for (int32_t v : wire)
        EXPECT_EQ(v, 0);
}

TEST_F(DriverDataTest, AttachStartsFromTheNewestStamp) {
    hx::log::Capture log;
    RingMemory input;
    AudioSMWriter writer;
    writer.bind(input.sm, AudioSMGeometry{});
    writer._init(2, 48000, 0);
    for (uint64_t i = 1; i <= 10; ++i) {
        writer.writeFrames(nullptr, 192, 0);
        writer.AddTimeStamp(1000000 * i, 192, true);
    }
    uint64_t host = 0, sample = 0;
    writer.GetLastTimeStamp(host, sample);
    ASSERT_EQ(sample, 1920u);

    MixClient a;
    ASSERT_TRUE(attach(a, 2, 0, 4321, 256));
    EXPECT_EQ(+(a.ring->mAttachState), 2u);
    EXPECT_EQ(dd->slotState(a.slot), 2u);
    dd->rtsCheckAttachClients(sample, 777, host);
    EXPECT_EQ(+(a.ring->mAttachState), 1u);
    EXPECT_EQ(dd->slotState(a.slot), 1u);
    EXPECT_EQ(+(a.ring->mClientFramePos), 1920u);
    EXPECT_EQ(+(a.ring->mFramePos), 1920u);
    EXPECT_EQ(+(a.ring->mAttachTimeStamp), host);
    EXPECT_EQ(+(a.ring->mAttachFramePos), 1920u);
    EXPECT_EQ(+(a.ring->mAttachOutFramePos), 777u);
    EXPECT_EQ(+(a.ring->mKernelOutFramePos), 777u);
    EXPECT_NE(log.text().find(
                  "DriverData::rtsCheckAttachClients, client 0 framePos 1920 timestamp 10000000\n"),
              std::string::npos);
    // Running rings only get the device position.
    a.writeConstant({1, 1}, 100);
    dd->rtsCheckAttachClients(5000, 900, host + 1);
    EXPECT_EQ(+(a.ring->mFramePos), 2020u);
    EXPECT_EQ(+(a.ring->mKernelOutFramePos), 900u);
    int minimum = -1, clients = -1;
    dd->rtsGetMinAvailableFrames(minimum, clients, 2000);
    EXPECT_EQ(clients, 1);
    EXPECT_EQ(minimum, 20);
}

// A relayout carries the extra bytes per frame the product's rule gives.
TEST_F(DriverDataTest, RelayoutTakesTheExtraBytesItIsGiven) {
    MixClient c;
    ASSERT_TRUE(attach(c));
    QnChannelSettings two{48000, 2, 24, 2, 24, 1};
    for (uint32_t extra : {0u, 2u, 4u}) {
        dd->reinitClientsForStreaming(two, extra);
        EXPECT_EQ(+(c.ring->mExtraBytesPerFrame), extra);
    }
}

TEST_F(DriverDataTest, RelayoutPutsRunningRingsBackToAttachRequested) {
    hx::log::Capture log;
    MixClient running, waiting;
    ASSERT_TRUE(attach(running));
    dd->rtsCheckAttachClients(0, 0, 1);
    ASSERT_TRUE(attach(waiting));
    QnChannelSettings six{96000, 2, 24, 6, 24, 1};
    dd->reinitClientsForStreaming(six, 0);
    EXPECT_NE(log.text().find("...found attached client\n"), std::string::npos);
    EXPECT_EQ(dd->slotState(running.slot), 2u);
    EXPECT_EQ(+(running.ring->mAttachState), 2u);
    EXPECT_EQ(+(running.ring->mChannelsPerFrame), 6u);
    EXPECT_EQ(+(running.ring->mMaxFrames), 16384u);
    EXPECT_EQ(dd->slotState(waiting.slot), 0u);
    EXPECT_EQ(+(waiting.ring->mAttachState), 0u);
    EXPECT_EQ(+(running.ring->mExtraBytesPerFrame), 0u);
    // The running one restarts at the next cycle; the other once its client
    // asks again by writing 3.
    dd->rtsCheckAttachClients(4096, 10, 2);
    EXPECT_EQ(dd->slotState(running.slot), 1u);
    EXPECT_EQ(dd->slotState(waiting.slot), 0u);
    waiting.ring->mAttachState = 3;
    dd->rtsCheckAttachClients(8192, 20, 3);
    EXPECT_EQ(dd->slotState(waiting.slot), 1u);
    EXPECT_EQ(+(waiting.ring->mFramePos), 8192u);
    // Mixing follows the new layout: 6-channel rings into 6-channel packets.
    running.writeConstant({1, 2, 3, 4, 5, 6}, 4, 8192 - 4096);
    waiting.writeConstant({10, 20, 30, 40, 50, 60}, 4);
    std::vector<int32_t> wire(4 * 6);
    dd->rtsIsocOutput(reinterpret_cast<char*>(wire.data()), uint32_t(wire.size() * 4), 8192, 4,
                      nullptr);
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(wire[c], (c + 1) * 11 * 256) << c;
}

TEST_F(DriverDataTest, SlotsCountsAndReferences) {
    std::vector<std::unique_ptr<MixClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<MixClient>());
        ASSERT_TRUE(attach(*clients.back(), 2, 0x100 + i, 500 + i, 64 * (i + 1)));
        EXPECT_EQ(clients.back()->slot, i);
        EXPECT_EQ(clients.back()->client->getRetainCount(), 2);
    }
    EXPECT_EQ(dd->countClients(), 8);
    EXPECT_EQ(+(sm->mAttachedClients), 8u);
    EXPECT_EQ(+(sm->mClients[3].mClientIdentifier), 503);
    EXPECT_EQ(+(sm->mClients[3].mParameter), 256u);
    EXPECT_EQ(+(sm->mClients[3].mClient), 0x103u);
    EXPECT_EQ(+(sm->mClients[3].mRing), 0u);
    EXPECT_EQ(+(sm->mClients[3].mLockCount), 0u);
    MixClient ninth;
    int slot = 99;
    EXPECT_FALSE(attach(ninth));
    EXPECT_EQ(ninth.client->getRetainCount(), 1);
    EXPECT_EQ(dd->countClients(), 8);
    EXPECT_FALSE(dd->isClientAttached(ninth.client));
    EXPECT_FALSE(dd->attachClient(nullptr, ninth.ring.sm, 1, slot, 0));

    EXPECT_TRUE(dd->detachClient(clients[3]->client));
    EXPECT_FALSE(dd->detachClient(clients[3]->client));
    EXPECT_EQ(clients[3]->client->getRetainCount(), 1);
    EXPECT_EQ(dd->countClients(), 7);
    EXPECT_EQ(+(sm->mAttachedClients), 7u);
    EXPECT_EQ(+(sm->mClients[3].mClient), 0u);
    EXPECT_EQ(+(sm->mClients[3].mClientIdentifier), 0);
    ASSERT_TRUE(attach(ninth));
    EXPECT_EQ(ninth.slot, 3); // the first free slot

    EXPECT_EQ(dd->retain(), 2u);
    EXPECT_EQ(dd->release(), 1u);
    dd->detachAllClients();
    EXPECT_EQ(dd->countClients(), 0);
    EXPECT_EQ(ninth.client->getRetainCount(), 1);
    dd->sharedMemoryDestroyed();
    EXPECT_EQ(dd->countClients(), 0);
    EXPECT_FALSE(attach(ninth));
}

TEST_F(DriverDataTest, FractionsAndRouting) {
    EXPECT_EQ(dd->leftFraction(0).nNumerator, 1);
    EXPECT_EQ(dd->leftFraction(1).nNumerator, 0);
    EXPECT_EQ(dd->rightFraction(1).nNumerator, 1);
    EXPECT_EQ(dd->routingMap()[5], 5);
    QN_MixerFraction f{3, {7, 0}, {0, 0}};
    EXPECT_TRUE(dd->setMixerFraction(f));
    EXPECT_EQ(f.nFractionLeft.nDenominator, 1); // also in the caller's record
    EXPECT_EQ(dd->leftFraction(3).nNumerator, 7);
    EXPECT_EQ(dd->leftFraction(3).nDenominator, 1);
    for (int bad : {-1, 32, 1000}) {
        QN_MixerFraction g{bad, {1, 1}, {1, 1}};
        EXPECT_FALSE(dd->setMixerFraction(g)) << bad;
    }
    QN_MixerFractions all{};
    all.mMixerFractionLeft[0] = {2, 0};
    dd->setMixerFractions(all);
    EXPECT_EQ(dd->leftFraction(0).nNumerator, 2);
    EXPECT_EQ(dd->leftFraction(0).nDenominator, 1);
    EXPECT_EQ(dd->rightFraction(31).nDenominator, 1);
    dd->setRoutingMatrix(nullptr);
    EXPECT_EQ(dd->routingMap()[5], 5);
}

// The default routing mixes (halving toward zero, doubling); routing byte 0
// set to 1 carries playback pair 0 unchanged.
TEST_F(DriverDataTest, OutputMixerRoundsTheMixAndRoutingBypassesIt) {
    dd->setOutMixer(outMixer2CH);
    MixClient a;
    ASSERT_TRUE(attach(a));
    dd->rtsCheckAttachClients(0, 0, 1);
    a.writeConstant({0x1001, -0x1001}, 4);
    mix(0, 4);
    EXPECT_EQ(dd->mixingBuffer()[0], 0x1000 * 256);
    EXPECT_EQ(dd->mixingBuffer()[1], -0x1000 * 256);
    char routing[32];
    for (int i = 0; i < 32; ++i)
        routing[i] = char(i);
    routing[0] = 1;
    dd->setRoutingMatrix(routing);
    mix(0, 4);
    EXPECT_EQ(dd->mixingBuffer()[0], 0x1001 * 256);
    EXPECT_EQ(dd->mixingBuffer()[1], -0x1001 * 256);
}

TEST_F(DriverDataTest, OversizedCyclesAreRefused) {
    hx::log::Capture log;
    MixClient a;
    ASSERT_TRUE(attach(a));
    std::vector<char> wire(8193 * 4, 0x11);
    dd->rtsIsocOutput(wire.data(), uint32_t(wire.size()), 0, 4096, nullptr);
    EXPECT_NE(log.text().find("cCDInfo.uSamples:00002001 > ISOC_TEMP_SAMPLES"), std::string::npos);
    EXPECT_EQ(wire[0], 0x11);
    // A packet without frames mixes nothing.
    std::vector<int32_t> small(4, 0x5A);
    dd->rtsIsocOutput(reinterpret_cast<char*>(small.data()), 16, 0, 0, nullptr);
    EXPECT_EQ(small[0], 0x5A);
}

TEST_F(DriverDataTest, BulkOutputMixesIntoThePcmBlock) {
    std::vector<int32_t> pcm(16, 0x77);
    dd->rtsBulkOutput(pcm.data(), 16, 0, 8);
    for (int32_t v : pcm)
        EXPECT_EQ(v, 0);
    MixClient a;
    ASSERT_TRUE(attach(a));
    dd->rtsCheckAttachClients(0, 0, 1);
    a.writeConstant({5, 6}, 8);
    dd->rtsInterruptOutput(pcm.data(), 16, 0, 8);
    EXPECT_EQ(pcm[0], 5 * 256);
    EXPECT_EQ(pcm[15], 6 * 256);
}

// The statistic of output mixed from a client's ring at or past the end the
// client had written: each packet counts its frames past the end when it is
// mixed, once (a late write does not take it back, and mixing what was
// written counts nothing), from the client's first write since the attach
// on (a ring never written counts nothing; the first write's frames that
// land where the kernel had mixed before it count once), and the mix itself
// is what it would be without it: what the ring held there (silence on a
// fresh ring).
TEST_F(DriverDataTest, CountsEachFrameMixedPastTheWrittenEndOnceFromTheFirstWrite) {
    MixClient a, silent;
    ASSERT_TRUE(attach(a));
    ASSERT_TRUE(attach(silent)); // attached and running, never written
    dd->rtsCheckAttachClients(0, 0, 1);
    struct Step {
        const char* what;
        uint32_t written; // frames the client writes first
        uint64_t position;
        uint32_t frames;
        uint64_t counted; // the statistic after the mix
        uint32_t heard;   // the packet's frames that carry the client's output
    } steps[] = {
        {"before the first write", 0, 0, 8, 0, 0},
        // The first write lands on the 8 frames mixed before it.
        {"the first write, on what was mixed before it", 16, 0, 8, 8, 8},
        {"the packet runs 8 past the end", 0, 8, 16, 16, 8},
        {"written late: nothing taken back", 16, 16, 8, 16, 8},
        {"in time again", 0, 24, 8, 16, 8},
        {"a whole packet before the write", 0, 32, 8, 24, 0},
        {"its window written after: heard, not counted again", 8, 32, 8, 24, 8},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.written) a.writeConstant({0x1000, 0x1000}, s.written);
        mix(s.position, s.frames);
        EXPECT_EQ(dd->mixedUnwrittenFrames(), s.counted);
        uint32_t heard = 0;
        for (uint32_t f = 0; f < s.frames; ++f)
            heard += dd->mixingBuffer()[2 * f] == 0x1000 * 256 ? 1 : 0;
        EXPECT_EQ(heard, s.heard);
    }
}

// The frames the kernel mixed of a client's ring before the client's first
// write since the attach, which that first write then lands on, were never
// heard: the statistic counts them once, when the first mix after the write
// sees it; frames mixed before it that the write does not land on, or a
// write ahead of everything mixed, count nothing. The mix is what it would
// be without the count: the packet after the write carries the client's
// frames where they were written, silence past them.
TEST_F(DriverDataTest, TheFirstWriteLandingOnFramesMixedBeforeItCountsThem) {
    struct Row {
        const char* what;
        uint64_t mixedFrom;     // past the attach position, the first packet mixed
        uint32_t packetsBefore; // 8-frame packets mixed before the first write
        uint64_t offset;        // where the first write lands past the attach position
        uint32_t written;       // its frames
        uint64_t counted;       // the statistic after the kernel's next packet
        uint32_t heard;         // that packet's frames carrying the client's output
    } rows[] = {
        {"nothing mixed before the first write", 0, 0, 0, 16, 0, 8},
        {"written ahead of everything mixed", 0, 2, 16, 16, 0, 8},
        {"the write lands on the last 8 mixed", 0, 2, 8, 16, 8, 8},
        // 16 under the write, and the next packet's 8 past its end.
        {"the write lands wholly behind the mixed position", 0, 4, 8, 16, 24, 0},
        {"the write begins before what was mixed", 8, 1, 0, 24, 8, 8},
    };
    constexpr uint64_t kAttachAt = 1000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        dd->detachAllClients();
        MixClient a;
        ASSERT_TRUE(attach(a));
        dd->rtsCheckAttachClients(kAttachAt, 0, 1);
        const uint64_t before = dd->mixedUnwrittenFrames();
        uint64_t position = kAttachAt + r.mixedFrom;
        for (uint32_t p = 0; p < r.packetsBefore; ++p, position += 8)
            mix(position, 8);
        EXPECT_EQ(dd->mixedUnwrittenFrames(), before);
        a.writeConstant({0x1000, 0x1000}, r.written, r.offset);
        // The kernel goes on from where it was.
        mix(position, 8);
        EXPECT_EQ(dd->mixedUnwrittenFrames() - before, r.counted);
        uint32_t heard = 0;
        for (uint32_t f = 0; f < 8; ++f)
            heard += dd->mixingBuffer()[2 * f] == 0x1000 * 256 ? 1 : 0;
        EXPECT_EQ(heard, r.heard);
        // Counted once: a window within the written one counts nothing more.
        mix(kAttachAt + r.offset, 8);
        EXPECT_EQ(dd->mixedUnwrittenFrames() - before, r.counted);
    }
}
