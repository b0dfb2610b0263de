// The shared audio ring: layout, ring addressing, copy functions, time bases
// and the kernel's time-stamp ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "platform/base/testing/StdoutCapture.h"
#include "tests/driver/engine/stream/RingMemory.h"

using hx::test::RingMemory;

namespace {

// Counts calls to the copy function so a test can see whether a transfer went in one piece or was
// split at the ring's end.
int gCopies = 0;
void countingCopy(int32_t* dst, const int32_t* src, uint32_t count) {
    ++gCopies;
    audioInt32CopySet(dst, src, count);
}

// Consecutive values start, start + 1 and so on, so any misplaced or doubled sample shows up in a
// compare.
std::vector<int32_t> ramp(uint32_t samples, int32_t start) {
    std::vector<int32_t> v(samples);
    for (uint32_t i = 0; i < samples; ++i)
        v[i] = start + int32_t(i);
    return v;
}

} // namespace

// One layout row: the channels and extra bytes asked for, and the frame count and channel count
// the ring should end up with.
struct LayoutCase {
    uint32_t channels, extra;
    uint64_t maxFrames;
    uint32_t layoutChannels;
};

TEST(AudioSMLayout, GeometryByChannelsAndExtraBytes) {
    // Frame counts are powers of two that shrink as frames get wider; 32 channels with 4 extra
    // bytes drop from 4096 to 2048 frames, and 0 or 33 channels fall back to a two-channel layout
    // with a logged message.
    const LayoutCase cases[] = {
        {2, 0, 65536, 2},  {6, 0, 16384, 6},  {8, 0, 16384, 8}, {16, 0, 8192, 16},
        {32, 0, 4096, 32}, {32, 4, 2048, 32}, {0, 0, 65536, 2}, {33, 0, 65536, 2},
    };
    RingMemory ring;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch + " << c.extra);
        hx::test::StdoutCapture out;
        // _init returns the geometry it applied and logs to stdout, which the capture collects for
        // the message checks.
        const AudioSMGeometry g = ring->_init(c.channels, 48000, c.extra);
        const std::string text = out.finish();
        EXPECT_EQ(g.maxFrames, c.maxFrames);
        EXPECT_EQ(+(ring->mMaxFrames), c.maxFrames);
        EXPECT_EQ(+(ring->mChannelsPerFrame), c.layoutChannels);
        EXPECT_EQ(+(ring->mAudioBytesPerFrame), c.layoutChannels * 4);
        // Bytes per frame add the extra bytes to the four-byte samples: 32 channels with 4 extra
        // bytes give 132.
        EXPECT_EQ(+(ring->mBytesPerFrame), c.layoutChannels * 4 + c.extra);
        EXPECT_EQ(+(ring->mAudioBytes), c.maxFrames * c.layoutChannels * 4);
        EXPECT_EQ(+(ring->mExtraBytes), c.maxFrames * c.extra);
        // The extra-byte area starts on a 16-byte boundary after the audio area.
        EXPECT_EQ(+(ring->mExtraOffset) % 16, 0u);
        // 12000 frames is a quarter second at 48000; the toggle starts at 1.
        EXPECT_EQ(+(ring->mTSInterval), 12000u);
        EXPECT_EQ(+(ring->mTSToggle), 1u);
        EXPECT_NE(text.find("AudioSM::init mMaxFrames:" + std::to_string(c.maxFrames) + "\n"),
                  std::string::npos);
        if (c.channels == 0) {
            EXPECT_NE(text.find("AudioSM::init nChannels is 0\n"), std::string::npos);
        }
        if (c.channels == 33) {
            EXPECT_NE(text.find("AudioSM::init nChannels is 33\n"), std::string::npos);
        }
    }
}

TEST(AudioSMLayout, EveryLayoutFitsTheSampleArea) {
    // Every channel count from 0 to 40 is tried against extra sizes up to 0xFFFFFFFF. The geometry
    // must clamp channels into 1..32 and extras to the maximum, keep the frame count a power of
    // two, place the audio before the extras and fit both in the sample area.
    for (uint32_t ch = 0; ch <= 40; ++ch) {
        for (uint32_t extra : {0u, 1u, 2u, 3u, 4u, 17u, 64u, 65u, 0xFFFFFFFFu}) {
            const AudioSMGeometry g = AudioSMGeometry::forLayout(ch, extra);
            ASSERT_GE(g.channels, 1u);
            ASSERT_LE(g.channels, 32u);
            ASSERT_LE(g.extraBytesPerFrame, kAudioSMMaxExtraBytesPerFrame);
            // x & (x - 1) is zero only when x is a power of two or zero.
            ASSERT_EQ(g.maxFrames & (g.maxFrames - 1), 0u);
            ASSERT_LE(g.audioBytes, g.extraOffset);
            // The sum is taken in 64 bits so a wrapped 32-bit total cannot pass as fitting.
            ASSERT_LE(uint64_t(g.extraOffset) + g.extraBytes, kAudioSMSampleAreaBytes)
                << ch << " " << extra;
        }
    }
}

TEST(AudioSMLayout, RateZeroGivesNoRingPeriod) {
    RingMemory ring;
    // A zero rate gives a zero ring period and interval; at 48000 the period is 65536 frames in
    // nanoseconds, 65536 × 10^9 / 48000 = 1365333333.
    ring->_init(2, 0, 0);
    EXPECT_EQ(+(ring->mTicksPerRing), 0u);
    EXPECT_EQ(+(ring->mTSInterval), 0u);
    ring->_init(2, 48000, 0);
    EXPECT_EQ(+(ring->mTicksPerRing), 65536ull * 1000000000ull / 48000);
}

TEST(AudioSMCopy, SaturateTable) {
    // Inputs around the 24-bit limits are clamped into -0x800000..0x7FFFFF and moved to the top 24
    // bits, so 1 becomes 0x100, -1 becomes 0xFFFFFF00 and 0x800000 clamps to 0x7FFFFF00.
    const int32_t in[] = {-0x800001, -0x800000, 0x7FFFFF, 0x800000, 1, 0, -1, INT32_MIN, INT32_MAX};
    const uint32_t expected[] = {0x80000000u, 0x80000000u, 0x7FFFFF00u, 0x7FFFFF00u, 0x100u,
                                 0u,          0xFFFFFF00u, 0x80000000u, 0x7FFFFF00u};
    int32_t buf[9];
    std::copy(std::begin(in), std::end(in), buf);
    audioInt32Saturate(buf, 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(uint32_t(buf[i]), expected[i]) << i;
}

TEST(AudioSMCopy, AddWrapsShiftRoundsTowardZeroClearNotKeeps) {
    int32_t dst[3] = {INT32_MAX, 5, -7};
    const int32_t src[3] = {1, -10, 7};
    audioInt32CopyAdd(dst, src, 3);
    // Addition wraps: INT32_MAX + 1 gives INT32_MIN.
    EXPECT_EQ(dst[0], INT32_MIN);
    EXPECT_EQ(dst[1], -5);
    EXPECT_EQ(dst[2], 0);
    const int32_t big[3] = {-257, 255, 0x7FFFFF00};
    // The shift drops 8 bits rounding toward zero: -257 gives -1, not -2; 255 gives 0; 0x7FFFFF00
    // gives 0x7FFFFF.
    audioInt32CopyShift(dst, big, 3);
    EXPECT_EQ(dst[0], -1);
    EXPECT_EQ(dst[1], 0);
    EXPECT_EQ(dst[2], 0x7FFFFF);
    // ClearNot leaves the samples as they were, while Clear zeroes them.
    audioInt32ClearNot(dst, 3);
    EXPECT_EQ(dst[2], 0x7FFFFF);
    audioInt32Clear(dst, 3);
    EXPECT_EQ(dst[0] | dst[1] | dst[2], 0);
}

// The copy-add runs eight samples at a time and the rest one by one: every
// count up to a few blocks, at every alignment, against the one-by-one sum.
TEST(AudioSMCopy, AddMatchesTheWrappingSumForEveryCountAndAlignment) {
    std::vector<int32_t> src(64), dst(64);
    for (uint32_t i = 0; i < 64; ++i) {
        // Both buffers get spread-out patterns, the destination starting near INT32_MAX so that
        // many sums wrap.
        src[i] = int32_t(0x9E3779B9u * (i + 1));
        dst[i] = int32_t(0x7FFFFFF0u + 0x01000193u * i);
    }
    for (uint32_t offset = 0; offset < 4; ++offset)
        for (uint32_t count = 0; count + offset <= 40; ++count) {
            std::vector<int32_t> got = dst;
            // The source starts at index 3 and the destination at the offset, so the two are
            // misaligned in different ways; counts up to 40 cover five full blocks of eight and
            // every tail length.
            audioInt32CopyAdd(got.data() + offset, src.data() + 3, count);
            for (uint32_t i = 0; i < 64; ++i) {
                const bool added = i >= offset && i < offset + count;
                // The expected sum is computed in unsigned arithmetic, where wrapping is defined;
                // samples outside the range must be unchanged.
                const int32_t want =
                    added ? int32_t(uint32_t(dst[i]) + uint32_t(src[3 + i - offset])) : dst[i];
                ASSERT_EQ(got[i], want) << "offset " << offset << " count " << count << " " << i;
            }
        }
}

// Random sums against the one-by-one wrapping sum, the extremes mixed in so
// that sums wrap both ways (INT32_MAX + 1, INT32_MIN - 1, INT32_MIN twice),
// over block, four-sample and single tails.
TEST(AudioSMCopy, AddEqualsTheScalarWrappingSumOnRandomSamplesWithTheExtremes) {
    // A fixed seed makes every run draw the same samples.
    std::mt19937 random(20261215);
    const int32_t extremes[] = {INT32_MIN, INT32_MAX, -1, 1, 0, INT32_MIN + 1, INT32_MAX - 1};
    auto sample = [&] {
        const uint32_t r = random();
        // One draw in four picks an extreme, chosen by the remaining bits; the rest are full-range
        // random values.
        return r % 4 == 0 ? extremes[(r >> 2) % std::size(extremes)] : int32_t(random());
    };
    // Counts sit around the four- and eight-sample boundaries, plus longer runs with odd tails.
    for (uint32_t count : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 31u, 384u, 389u, 1024u}) {
        // One element more than the count, so a write past the end would show in the compare.
        std::vector<int32_t> src(count + 1), dst(count + 1);
        for (uint32_t i = 0; i <= count; ++i) {
            src[i] = sample();
            dst[i] = sample();
        }
        std::vector<int32_t> want = dst;
        for (uint32_t i = 0; i < count; ++i)
            want[i] = int32_t(uint32_t(want[i]) + uint32_t(src[i]));
        audioInt32CopyAdd(dst.data(), src.data(), count);
        ASSERT_EQ(dst, want) << "count " << count; // the sample past the end untouched too
    }
}

// Each channel's highest sample: four samples at a time for 1, 2 and 4
// channels, one by one otherwise; every channel count and frame count here
// against the plain maximum, raised from where each channel stood.
TEST(AudioSMCopy, ChannelMaximaEqualTheHighestSampleOfEachChannel) {
    std::vector<int32_t> samples(40 * 34);
    for (uint32_t i = 0; i < samples.size(); ++i)
        samples[i] = int32_t(0x9E3779B9u * (i + 7));
    for (uint32_t channels : {1u, 2u, 3u, 4u, 6u, 8u, 34u})
        for (uint32_t frames = 0; frames <= 40; ++frames) {
            int32_t got[32], want[32];
            // Every third channel starts at INT32_MIN and the rest just under 0x40000000, so the
            // result must keep a starting value that is higher than any sample.
            for (uint32_t c = 0; c < 32; ++c)
                got[c] = want[c] = c % 3 == 0 ? INT32_MIN : int32_t(0x40000000) - int32_t(c);
            audioInt32RaiseChannelMaxima(samples.data(), frames, channels, got);
            // Only the first 32 channels have accumulators; with 34 channels the last two are
            // skipped, and accumulators past the channel count must stay as they were.
            for (uint32_t c = 0; c < std::min(channels, 32u); ++c)
                for (uint32_t f = 0; f < frames; ++f)
                    want[c] = std::max(want[c], samples[f * channels + c]);
            for (uint32_t c = 0; c < 32; ++c)
                ASSERT_EQ(got[c], want[c])
                    << channels << " channels, " << frames << " frames, " << c;
        }
}

// Each channel's largest magnitude, the same walk as the maxima: every
// channel and frame count here against the plain magnitude, the extremes
// (-0x80000000 reads 0x80000000) among the samples.
TEST(AudioSMCopy, ChannelMagnitudesEqualTheLargestMagnitudeOfEachChannel) {
    std::vector<int32_t> samples(40 * 34);
    // INT32_MIN and INT32_MAX are planted at fixed strides among the patterned samples.
    for (uint32_t i = 0; i < samples.size(); ++i)
        samples[i] = i % 11 == 5   ? INT32_MIN
                     : i % 13 == 7 ? INT32_MAX
                                   : int32_t(0x9E3779B9u * (i + 7));
    for (uint32_t channels : {1u, 2u, 3u, 4u, 6u, 8u, 34u})
        for (uint32_t frames = 0; frames <= 40; ++frames) {
            uint32_t got[32], want[32];
            for (uint32_t c = 0; c < 32; ++c)
                got[c] = want[c] = c % 3 == 0 ? 0u : 0x40000000u - c;
            audioInt32RaiseChannelMagnitudes(samples.data(), frames, channels, got);
            for (uint32_t c = 0; c < std::min(channels, 32u); ++c)
                for (uint32_t f = 0; f < frames; ++f) {
                    // Widening to 64 bits lets INT32_MIN be negated to 0x80000000 without
                    // overflow.
                    const int64_t v = samples[f * channels + c];
                    want[c] = std::max(want[c], uint32_t(v < 0 ? -v : v));
                }
            for (uint32_t c = 0; c < 32; ++c)
                ASSERT_EQ(got[c], want[c])
                    << channels << " channels, " << frames << " frames, " << c;
        }
}

struct SpanCase {
    uint64_t startFrame; // where the write begins (mod 65536 at 2 channels)
    uint32_t frames;
    int copies;
};

TEST(AudioSMTransfer, OneCopyOrTwoAtTheRingEnd) {
    // With two channels the ring holds 65536 frames. A write that ends exactly at the end, or
    // starts at index 0 after a wrap, takes one copy. One that crosses the end takes two: 65436 +
    // 101 is 100 frames to the end and 1 at index 0. The whole ring from index 1 also splits.
    const SpanCase cases[] = {
        {65536 - 100, 100, 1}, // ends exactly at the end
        {65536 - 100, 101, 2}, // crosses it
        {65536, 100, 1},       // starts at index 0 after a wrap
        {0, 65536, 1},         // the whole ring
        {1, 65536, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.startFrame << "+" << c.frames);
        RingMemory ring;
        hx::test::StdoutCapture quiet;
        ring->_init(2, 48000, 0);
        quiet.finish();
        // Advance without data to the start.
        ring->writeFrames(nullptr, 0, 0);
        // The frame position word is set directly to the case's start.
        audiosm::store64(AUDIOSM_AT(ring.sm, AudioSM, mFramePos), c.startFrame);
        const auto data = ramp(c.frames * 2, 1000);
        gCopies = 0;
        ASSERT_EQ(ring->writeFrames(data.data(), c.frames, 0, countingCopy), c.frames);
        EXPECT_EQ(gCopies, c.copies);
        EXPECT_EQ(ring->getFramePos(), c.startFrame + c.frames);
        std::vector<int32_t> back(c.frames * 2, -1);
        // Reading from the same start gives the same split, moves pos past the frames and returns
        // the data written.
        uint64_t pos = c.startFrame, host = 0;
        gCopies = 0;
        ASSERT_EQ(ring->read(pos, back.data(), c.frames, host, countingCopy), c.frames);
        EXPECT_EQ(gCopies, c.copies);
        EXPECT_EQ(pos, c.startFrame + c.frames);
        EXPECT_EQ(back, data);
    }
}

TEST(AudioSMTransfer, OversizeTransfersAreRefused) {
    RingMemory ring;
    hx::test::StdoutCapture quiet;
    // 32 channels with 4 extra bytes give a 2048-frame ring.
    ring->_init(32, 48000, 4);
    quiet.finish();
    std::vector<int32_t> big((2048 + 1) * 32);
    // A transfer of more frames than the ring holds is refused as a whole, with nothing written
    // and the position unchanged; exactly 2048 frames is accepted.
    EXPECT_EQ(ring->writeFrames(big.data(), 2049, 0), 0u);
    EXPECT_EQ(ring->getFramePos(), 0u);
    uint64_t pos = 7, host = 0;
    // The refused read leaves the caller's position where it was.
    EXPECT_EQ(ring->read(pos, big.data(), 2049, host, audioInt32CopySet), 0u);
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(ring->writeFrames(big.data(), 2048, 0), 2048u);

    AudioSMWriter writer;
    // The writer binds to the same memory and keeps its own geometry after its own _init; it
    // refuses the oversize write, and readAt reports failure.
    writer.bind(ring.sm, ring->geometry());
    writer._init(32, 48000, 4);
    EXPECT_EQ(writer.writeFrames(big.data(), 2049, 0), 0u);
    EXPECT_EQ(writer.getFramePos(), 0u);
    EXPECT_FALSE(writer.readAt(0, big.data(), 2049, audioInt32CopySet));
}

TEST(AudioSMTransfer, ExtraBytesSplitAtTheEndAndAreClearedByTheRead) {
    RingMemory ring;
    AudioSMWriter writer;
    // The writer binds with an empty geometry; _init then sets the 32-channel layout with 4 extra
    // bytes.
    writer.bind(ring.sm, AudioSMGeometry{});
    writer._init(32, 48000, 4);
    ASSERT_EQ(writer.geometry().maxFrames, 2048u);
    // Move to 10 frames before the end, then write 20 frames with extras.
    writer.writeFrames(nullptr, 2038, 0);
    const auto audio = ramp(20 * 32, 1);
    std::vector<uint8_t> extra(20 * 4);
    for (size_t i = 0; i < extra.size(); ++i)
        extra[i] = uint8_t(i + 1);
    ASSERT_EQ(writer.writeFrames(audio.data(), 20, 0, nullptr, extra.data()), 20u);
    const uint8_t* area = ring->mSamples + ring->mExtraOffset;
    // Extras take 4 bytes a frame: frames 2038..2047 fill the 40 bytes from offset 2038 × 4, and
    // the next 10 frames start at offset 0 with byte value 41.
    EXPECT_EQ(area[2038 * 4], 1); // first piece at the end
    EXPECT_EQ(area[0], 41);       // second piece at index 0
    uint64_t pos = 2038, host = 0;
    std::vector<int32_t> back(20 * 32);
    std::vector<uint8_t> extraBack(20 * 4);
    // The read returns both pieces of audio and extras in order.
    ASSERT_EQ(ring->read(pos, back.data(), 20, host, audioInt32CopySet, extraBack.data()), 20u);
    EXPECT_EQ(back, audio);
    EXPECT_EQ(extraBack, extra);
    for (uint32_t i = 0; i < 10 * 4; ++i)
        EXPECT_EQ(area[2038 * 4 + i], 0) << i;
    for (uint32_t i = 0; i < 10 * 4; ++i)
        EXPECT_EQ(area[i], 0) << i;
}

TEST(AudioSMTime, TimeBaseIsPublishedOnlyAfterAQuarterSecond) {
    RingMemory ring;
    hx::test::StdoutCapture quiet;
    ring->_init(2, 48000, 0);
    quiet.finish();
    const std::vector<int32_t> block(1000 * 2, 0);
    // Host time runs 1,000,000 per 1000 frames, which is 1000 units a frame, from 1,000,000 at
    // frame 0.
    uint64_t host = 1000000;
    ring->writeTimestamp(host); // anchors the working record at frame 0
    for (int i = 0; i < 11; ++i) {
        ring->writeFrames(block.data(), 1000, 0);
        host += 1000000;
        ring->writeTimestamp(host);
    }
    // 11,000 frames: only the working record moved.
    EXPECT_EQ(+(ring->mTSToggle), 1u);
    // Below the 12000-frame interval neither slot has been written.
    EXPECT_EQ(+(ring->mTSData[0].mFrameSpan), 0u);
    EXPECT_EQ(+(ring->mTSData[1].mFrameSpan), 0u);
    EXPECT_EQ(+(ring->mTSWorking.mLastFrame), 11000u);
    EXPECT_EQ(+(ring->mTSWorking.mFirstFrame), 0u);
    ring->writeFrames(block.data(), 1000, 0);
    host += 1000000;
    ring->writeTimestamp(host);
    // 12,000 frames: slot 1 written, readers switched to it.
    EXPECT_EQ(+(ring->mTSToggle), 0u);
    // At 12000 frames the working record's span goes to slot 1, the toggle turns to 0, and the
    // working record restarts at frame 12000.
    EXPECT_EQ(+(ring->mTSData[1].mFrameSpan), 12000u);
    EXPECT_EQ(+(ring->mTSData[1].mHostSpan), 12000000u);
    EXPECT_EQ(+(ring->mTSWorking.mFirstFrame), 12000u);
    // Slot 1 maps frame 6000 to 1,000,000 + 6000 × 1000.
    EXPECT_EQ(ring->hostTimeForSample(6000), 1000000u + 6000000u);
    uint64_t pos = 3000, when = 0;
    std::vector<int32_t> dst(10 * 2);
    ring->read(pos, dst.data(), 10, when, audioInt32CopySet);
    // The read reports the host time of its first frame, 3000 × 1000 after the anchor.
    EXPECT_EQ(when, 1000000u + 3000000u);
}

TEST(AudioSMTime, ZeroFrameSpanConvertsToZero) {
    // A record with a zero frame span gives 0 for every sample.
    AudioTSData d{100, 100, 5000, 9000, 4000, 0};
    EXPECT_EQ(d.hostTimeForSample(0), 0u);
    EXPECT_EQ(d.hostTimeForSample(12345), 0u);
    // Values a user could write never trap.
    AudioTSData hostile{0, 0, 0, 0, 0x8000000000000000ull, ~0ull};
    (void)hostile.hostTimeForSample(1);
}

class KernelStamps : public testing::Test {
protected:
    void SetUp() override {
        // The writer binds to the ring memory with an empty geometry, and its _init sets a
        // two-channel 48 kHz layout with no extras; every KernelStamps test starts from this.
        writer.bind(ring.sm, AudioSMGeometry{});
        writer._init(2, 48000, 0);
    }
    RingMemory ring;
    AudioSMWriter writer;
};

TEST_F(KernelStamps, FirstStampIsPrecededByTheZeroFrameStamp) {
    const uint64_t host = 5000000000ull;
    // The first stamp also inserts one at sample 0, so the count is 2. Its host time is the
    // stamp's minus 192 frames of the ring period: 65536 frames take 1365333333 ns, so 192 frames
    // are about 4 ms earlier.
    EXPECT_EQ(writer.AddTimeStamp(host, 192, true), 2u);
    const uint64_t period = writer.ticksPerRing();
    ASSERT_EQ(period, 65536ull * 1000000000ull / 48000);
    const uint64_t zero = host - period * 192 / 65536;
    // Kernel-private entries and their published copy agree.
    for (const TimeStampsBuffer* b : {&ring->mTimeStamps}) {
        // The published ring holds both entries.
        EXPECT_EQ(+(b->mCount), 2u);
        EXPECT_EQ(+(b->mHostTime[0]), zero);
        EXPECT_EQ(+(b->mSampleTime[0]), 0u);
        EXPECT_EQ(+(b->mHostTime[1]), host);
        EXPECT_EQ(+(b->mSampleTime[1]), 192u);
    }
    // The host time of sample 0 is published as well.
    EXPECT_EQ(+(ring->mFirstZeroHostTime), zero);
    // Sample 96 lies halfway between the two stamps, so it interpolates to the midpoint.
    EXPECT_EQ(writer.GetTimeStamp(96), zero + (host - zero) / 2);
    // Later stamps add no further pre-stamp and accumulate.
    EXPECT_EQ(writer.AddTimeStamp(host + 4000000, 192, true), 3u);
    // The second stamp's 192 frames are added to the previous sample time, giving 384.
    uint64_t h = 0, s = 0;
    writer.GetLastTimeStamp(h, s);
    EXPECT_EQ(s, 384u);
}

TEST_F(KernelStamps, RingWrapsAfterAThousandAndCopiesOnlyNewSlots) {
    // Count 1 here is the zero-frame pre-stamp.
    writer.AddTimeStamp(1000, 100, false);
    // These stamps bring the count to 1000, a full ring.
    for (uint32_t i = 2; i < 1000; ++i)
        writer.AddTimeStamp(1000 * i, 100, true);
    QN_TimeStampsBufferData copy{};
    writer.CopyData(copy);
    EXPECT_EQ(+copy.mCount, 1000u);
    // Overwriting the copy with 0xDEAD marks which slots the next copy refreshes.
    for (uint32_t i = 0; i < kTimeStampsCount; ++i)
        copy.mStamps[0][i] = 0xDEAD;
    for (uint32_t i = 1000; i < 1003; ++i)
        writer.AddTimeStamp(1000 * i, 100, true);
    // GetLastTimeStamp returns the number of completed passes, 1, and the newest stamp, which went
    // into slot 2.
    uint64_t h = 0, s = 0;
    EXPECT_EQ(writer.GetLastTimeStamp(h, s), 1u); // one completed pass
    EXPECT_EQ(h, 1002000u);
    EXPECT_EQ(+(ring->mTimeStamps.mHostTime[2]), 1002000u);
    writer.CopyData(copy);
    EXPECT_EQ(+copy.mCount, 1003u);
    EXPECT_EQ(+copy.mStamps[0][0], 1000000u);
    EXPECT_EQ(+copy.mStamps[0][1], 1001000u);
    EXPECT_EQ(+copy.mStamps[0][2], 1002000u);
    // Only the three new slots are copied; slot 3 keeps the marker.
    EXPECT_EQ(+copy.mStamps[0][3], 0xDEADu); // not copied again
    // Oldest is slot 3: a time before it is extrapolated from slots 3 and 4.
    const uint64_t s3 = ring->mTimeStamps.mSampleTime[3], h3 = ring->mTimeStamps.mHostTime[3];
    // With slot 3 now the oldest, samples before it extrapolate along slots 3 and 4, 1000 host
    // units per 100 samples, so 50 samples earlier is 500 earlier.
    EXPECT_EQ(writer.GetTimeStamp(s3 - 50), h3 - 500);
}

TEST_F(KernelStamps, BeforeTheOldestStampExtrapolatesFromTheTwoOldest) {
    TimeStampsBuffer b{};
    b.Init();
    // Absolute sample times 100, 200 and 300 at host times 1000, 2000 and 3000 give 10 host units
    // a sample throughout.
    b.AddTimeStamp(1000, 100, false);
    b.AddTimeStamp(2000, 200, false);
    b.AddTimeStamp(3000, 300, false);
    // Before the oldest stamp the slope of the first two gives 50 → 500; between stamps, 250 →
    // 2500; past the newest, 400 → 4000.
    EXPECT_EQ(b.GetTimeStamp(50), 500u);
    EXPECT_EQ(b.GetTimeStamp(250), 2500u);
    EXPECT_EQ(b.GetTimeStamp(400), 4000u); // after the newest
    TimeStampsBuffer one{};
    one.Init();
    one.AddTimeStamp(1000, 100, false);
    // A single stamp gives no slope, so the answer is 0.
    EXPECT_EQ(one.GetTimeStamp(50), 0u);
}

TEST_F(KernelStamps, StampDroppedWhileTheCopyHoldsTheLockStillCountsFrames) {
    writer.AddTimeStamp(1000000, 100, true); // count 2 with the pre-stamp
    std::atomic<int> phase{0};
    // The holder takes the stamp lock and waits for phase 2, so the main thread's stamp runs while
    // the lock is held.
    std::thread holder([&] {
        writer.lockStamps();
        phase = 1;
        while (phase != 2)
            std::this_thread::yield();
        writer.unlockStamps();
    });
    while (phase != 1)
        std::this_thread::yield();
    // AddTimeStamp does not wait for the lock: the stamp is dropped and the count stays at 2.
    EXPECT_EQ(writer.AddTimeStamp(2000000, 100, true), 2u); // dropped
    phase = 2;
    holder.join();
    // The dropped stamp's 100 frames still count, so the next stamp lands at sample 300 (100 + 100
    // + 100).
    EXPECT_EQ(writer.AddTimeStamp(3000000, 100, true), 3u);
    uint64_t h = 0, s = 0;
    writer.GetLastTimeStamp(h, s);
    EXPECT_EQ(h, 3000000u);
    EXPECT_EQ(s, 300u);
}

TEST_F(KernelStamps, PrivateStateIgnoresWhatUsersWriteIntoTheRing) {
    const auto block = ramp(512 * 2, 1);
    // 512 frames are written first, so the kernel's private position is 512.
    writer.writeFrames(block.data(), 512, 0);
    // A user scribbles the geometry and positions.
    audiosm::store64(AUDIOSM_AT(ring.sm, AudioSM, mMaxFrames), 3);
    audiosm::store32(AUDIOSM_AT(ring.sm, AudioSM, mChannelsPerFrame), 1000);
    audiosm::store64(AUDIOSM_AT(ring.sm, AudioSM, mFramePos), ~0ull - 5);
    audiosm::store32(AUDIOSM_AT(ring.sm, AudioSM, mTimeStamps.mCount), 999999);
    // The writer ignores the scribbled geometry, position and count. The next 512 frames land at
    // frame 512, so sample 1024 holds the ramp's first value, 1. The position 1024 is republished,
    // and the stamp count comes from the writer's own state.
    EXPECT_EQ(writer.writeFrames(block.data(), 512, 0), 512u);
    EXPECT_EQ(writer.getFramePos(), 1024u);
    EXPECT_EQ(+(ring->mFramePos), 1024u); // republished from private state
    const int32_t* samples = reinterpret_cast<const int32_t*>(ring->mSamples);
    EXPECT_EQ(samples[512 * 2], 1);
    writer.AddTimeStamp(1000, 10, true);
    EXPECT_EQ(+(ring->mTimeStamps.mCount), 2u);
}

TEST_F(KernelStamps, WriteCountAndZeroTimeStampFollowTheRing) {
    // With no zero host time, each write restarts the write count, which stays at 1.
    writer.writeFrames(nullptr, 100, 0);
    writer.writeFrames(nullptr, 100, 0);
    EXPECT_EQ(writer.writeCount(), 1u); // restarts while no zero host time
    // Twenty stamps of 4800 frames each give the stamp ring a span, so the zero sample can be
    // given a host time.
    for (uint64_t i = 0; i < 20; ++i)
        writer.AddTimeStamp(1000000 + i * 1000000, 4800, true);
    writer.setZeroSampleTime(4800);
    EXPECT_NE(writer.zeroHostTime(), 0u);
    const std::vector<int32_t> block(4096 * 2, 0);
    uint64_t before = writer.zeroUpdateCount();
    // Writes 4096-frame blocks until the next write reaches one ring past the zero sample; that
    // write moves the zero stamp by a whole ring, to 4800 + 65536, and it is counted once.
    while (writer.getFramePos() + 4096 - 4800 < 65536)
        writer.writeFrames(block.data(), 4096, 0);
    writer.writeFrames(block.data(), 4096, 0);
    EXPECT_EQ(writer.zeroUpdateCount(), before + 1);
    EXPECT_EQ(writer.zeroSampleTime(), 4800u + 65536u);
    EXPECT_EQ(+(ring->mZeroSampleTime), 4800u + 65536u);
    // Once a zero host time exists the write count grows.
    EXPECT_GT(writer.writeCount(), 1u);
}

// A client's zero-stamp request: the user side writes the ring's zero sample
// word, the kernel's next write takes it or publishes its own stamp again.
class ZeroRequests : public KernelStamps {
protected:
    void SetUp() override {
        KernelStamps::SetUp();
        // 200 stamps of 4800 frames a million host units apart, and 200000 frames written, put
        // every request position checked inside the stamped range.
        for (uint64_t i = 0; i < 200; ++i)
            writer.AddTimeStamp(1000000 + i * 1000000, 4800, true);
        while (writer.getFramePos() < 200000)
            writer.writeFrames(block.data(), 4096, 0);
    }
    // Both read the words a client sees in the shared ring.
    uint64_t publishedZero() const { return audiosm::load64(&ring->mZeroSampleTime); }
    uint64_t publishedHost() const { return audiosm::load64(&ring->mZeroHostTime); }
    const std::vector<int32_t> block = std::vector<int32_t>(4096 * 2, 0);
};

struct ZeroRequestCase {
    const char* name;
    int64_t back; // request = write position - back
    bool taken;
};

TEST_F(ZeroRequests, PositionsWithinOneRingBeforeTheWritePositionAreTaken) {
    // A request is taken when it lies between one ring (65536 frames) before the write position
    // and the write position itself; one frame further back, or any frame ahead, is refused.
    const ZeroRequestCase cases[] = {
        {"at the write position", 0, true},  {"one frame back", 1, true},
        {"one ring back", 65536, true},      {"beyond one ring back", 65537, false},
        {"ahead of the writer", -10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the kernel's zero stamp so each case starts from 0.
        writer.setZeroSampleTime(0);
        ASSERT_EQ(publishedZero(), 0u);
        const uint64_t request = writer.getFramePos() - uint64_t(c.back);
        ring->setZeroSampleTime(request); // the client's side
        // An empty write is enough for the kernel to look at the request.
        writer.writeFrames(nullptr, 0, 0);
        if (c.taken) {
            EXPECT_EQ(writer.zeroSampleTime(), request);
            EXPECT_EQ(publishedZero(), request);
            // A taken request gets the host time the stamp ring gives that sample, and both are
            // published.
            EXPECT_EQ(writer.zeroHostTime(), writer.GetTimeStamp(request));
            EXPECT_EQ(publishedHost(), writer.zeroHostTime());
        } else {
            EXPECT_EQ(writer.zeroSampleTime(), 0u);
            EXPECT_EQ(publishedZero(), 0u); // the kernel's value again
        }
    }
}

TEST_F(ZeroRequests, ZeroClearsAndTakenStampsAdvanceByWholeRings) {
    // A request 100 frames behind the write position, taken by the next write.
    const uint64_t start = writer.getFramePos() - 100;
    ring->setZeroSampleTime(start);
    writer.writeFrames(block.data(), 4096, 0);
    ASSERT_EQ(writer.zeroSampleTime(), start);
    // Each time the writer passes another full ring after the request, the published zero moves by
    // 65536 frames and its host time follows the stamp ring.
    for (uint64_t ring_ = 1; ring_ <= 3; ++ring_) {
        while (writer.getFramePos() + 4096 - start < ring_ * 65536)
            writer.writeFrames(block.data(), 4096, 0);
        writer.writeFrames(block.data(), 4096, 0);
        EXPECT_EQ(publishedZero(), start + ring_ * 65536);
        EXPECT_EQ(publishedHost(), writer.GetTimeStamp(start + ring_ * 65536));
    }
    // A zero request clears the kernel's zero sample and host time.
    ring->setZeroSampleTime(0);
    writer.writeFrames(block.data(), 4096, 0);
    EXPECT_EQ(writer.zeroSampleTime(), 0u);
    EXPECT_EQ(writer.zeroHostTime(), 0u);
    EXPECT_EQ(publishedZero(), 0u);
}

namespace {
// The ring and the pending request used by requestingCopy; gRequest is cleared once it is written,
// so the request lands only once.
AudioSM* gRequestRing = nullptr;
uint64_t gRequest = 0;
// Writes the client's request while the kernel is inside its write, between
// taking requests and publishing its stamp.
void requestingCopy(int32_t* dst, const int32_t* src, uint32_t count) {
    audioInt32CopySet(dst, src, count);
    if (gRequestRing && gRequest) {
        gRequestRing->setZeroSampleTime(gRequest);
        gRequest = 0;
    }
}
} // namespace

TEST_F(ZeroRequests, ARequestWrittenDuringTheKernelsWriteIsNotLost) {
    gRequestRing = ring.sm;
    gRequest = writer.getFramePos() - 5;
    const uint64_t request = gRequest;
    writer.writeFrames(block.data(), 16, 0, requestingCopy);
    // The kernel's publish leaves the request in the shared word rather than overwriting it with
    // its own value, and does not take it yet.
    EXPECT_EQ(publishedZero(), request); // left in place, not overwritten
    EXPECT_EQ(writer.zeroSampleTime(), 0u);
    // The next write takes it.
    writer.writeFrames(block.data(), 16, 0);
    EXPECT_EQ(writer.zeroSampleTime(), request);
    EXPECT_EQ(publishedZero(), request);
    gRequestRing = nullptr;
}

TEST_F(KernelStamps, ARequestBeforeTwoStampsWaitsForThem) {
    const std::vector<int32_t> block(512 * 2, 0);
    writer.writeFrames(block.data(), 512, 0);
    // A request at sample 256, made before any stamp exists.
    ring->setZeroSampleTime(256);
    writer.writeFrames(block.data(), 512, 0);
    // With fewer than two stamps the request cannot get a host time, so it is not taken and stays
    // in the shared word.
    EXPECT_EQ(writer.zeroSampleTime(), 0u);
    EXPECT_EQ(audiosm::load64(&ring->mZeroSampleTime), 256u); // still pending
    writer.AddTimeStamp(1000000, 512, true);
    writer.AddTimeStamp(2000000, 512, true);
    // Once two stamps exist, the next write takes the request and gives it a host time.
    writer.writeFrames(block.data(), 512, 0);
    EXPECT_EQ(writer.zeroSampleTime(), 256u);
    EXPECT_NE(writer.zeroHostTime(), 0u);
}
