// The isochronous transport streaming the simulated HX-5100 on the virtual
// clock, at every rate the model offers at both speeds and with its clock
// 200 ppm off either way: frames moved, the output mirroring the input
// sizes, the pattern holding its lock, the device FIFO near its lock level,
// and a client's ramp coming back through loopback bit-exact.
#include "tests/driver/engine/transport/StreamRig.h"

#include <algorithm>
#include <cstdlib>

#include "driver/transcoders/PostProcess.h"

namespace {

using namespace hx::test;
using hx::usb::devices::HX5100StreamStats;

class Streaming : public testing::TestWithParam<StreamCase> {};

TEST_P(Streaming, MovesFramesBothWaysAndLoopsTheClientRampBackBitExact) {
    const StreamCase c = GetParam();
    StreamRig rig(c);
    ASSERT_TRUE(rig.configured);
    ASSERT_TRUE(rig.start());
    rig.attachClient();
    rig.run(300);
    ASSERT_TRUE(rig.pattern.isLocked());
    const uint32_t errorsAtLock = rig.engine.inputErrors();
    rig.model->markFifoLock();
    const HX5100StreamStats atLock = rig.model->streamStats();
    const size_t lockFrame = rig.received.size() / 2;
    rig.run(1700);

    EXPECT_TRUE(rig.engine.isStreamingStarted());
    EXPECT_TRUE(rig.host.changesSoFar().empty());
    EXPECT_EQ(rig.engine.inputErrors(), errorsAtLock);
    EXPECT_TRUE(rig.pattern.isLocked());

    const HX5100StreamStats s = rig.model->streamStats();
    // Two seconds each way, within the device clock's offset.
    EXPECT_GT(s.inFramesSent, uint64_t(c.rate) * 19 / 10);
    EXPECT_EQ(s.inFramesLost, 0u);
    // What arrived is in the ring, less the request still being served.
    const uint64_t block = uint64_t(c.rate) * 4 / 1000 + 8;
    EXPECT_LE(rig.engine.framesIn(), s.inFramesSent);
    EXPECT_LE(s.inFramesSent - rig.engine.framesIn(), block);
    // Output packets mirror the input sizes: never outside the device's
    // count, and over the run the totals differ by at most one pattern
    // cycle plus what is queued ahead.
    EXPECT_EQ(s.outSizeAnomalies, 0u);
    EXPECT_EQ(s.outMisaligned, 0u);
    const int64_t cycle = int64_t(c.rate) * 16 / 1000 + 2;
    EXPECT_LE(std::llabs(int64_t(s.inFramesSent) - int64_t(s.outFrames)), cycle)
        << s.inFramesSent << " in, " << s.outFrames << " out";
    // The FIFO stays within one packet and two frames of its lock level.
    const int64_t packet = rig.highSpeed ? c.rate / 8000 + 1 : c.rate / 1000 + 1;
    ASSERT_TRUE(s.fifoLockLevel.has_value());
    EXPECT_GE(s.fifoMin, *s.fifoLockLevel - packet - 2);
    EXPECT_LE(s.fifoMax, *s.fifoLockLevel + packet + 2);
    EXPECT_EQ(s.fifoUnderrunFrames, atLock.fifoUnderrunFrames);
    EXPECT_EQ(s.fifoOverflowFrames, 0u);
    // The device played the client's ramp without a gap.
    EXPECT_GT(s.rampFrames, uint64_t(c.rate));
    EXPECT_EQ(s.discontinuities, 0u);
    EXPECT_EQ(s.corruptFrames, 0u);
    EXPECT_EQ(s.dropouts, 0u);

    // Loopback: after the lock every input frame is the ramp frame played a
    // fixed number of frames earlier, 24 bits exact.
    ASSERT_GT(rig.received.size() / 2, lockFrame + c.rate);
    expectRampWithConstantLatency(rig.received, lockFrame);
}

std::vector<StreamCase> cases() {
    std::vector<StreamCase> v;
    for (int32_t ppm : {200, -200}) {
        for (uint32_t rate : {44100u, 48000u})
            v.push_back({kUSBHostConnectionSpeedFull, rate, ppm});
        for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
            v.push_back({kUSBHostConnectionSpeedHigh, rate, ppm});
    }
    return v;
}

std::string caseName(const testing::TestParamInfo<StreamCase>& i) {
    return std::string(i.param.speed >= kUSBHostConnectionSpeedHigh ? "High" : "Full") +
           std::to_string(i.param.rate) + (i.param.ppm < 0 ? "Minus" : "Plus") +
           std::to_string(std::abs(i.param.ppm)) + "ppm";
}

INSTANTIATE_TEST_SUITE_P(Rates, Streaming, testing::ValuesIn(cases()), caseName);

} // namespace

namespace {

// The output mixer's value for a 24-bit sample passed straight through its
// own channel: halved toward zero, then doubled.
int32_t mixed(uint32_t sample24) {
    const int32_t s = int32_t(sample24 << 8) >> 8;
    return (s / 2) * 2;
}

TEST(StreamingMix, WithTheDefaultRoutingEachValueComesBackAsTheOutputMixerRoundsIt) {
    StreamRig rig({kUSBHostConnectionSpeedFull, 48000, 0});
    // Routing byte 0 cleared: the mix, each output from its own channel at
    // unity.
    char routing[32] = {};
    rig.dd->setRoutingMatrix(routing);
    QN_MixerFractions f{};
    for (int c = 0; c < 32; ++c) {
        f.mMixerFractionLeft[c] = {c == 0 ? 1 : 0, 1};
        f.mMixerFractionRight[c] = {c == 1 ? 1 : 0, 1};
    }
    rig.dd->setMixerFractions(f);
    ASSERT_TRUE(rig.start());
    rig.attachClient();
    rig.run(300);
    const size_t from = rig.received.size() / 2;
    rig.run(500);
    ASSERT_GT(rig.received.size() / 2, from + 20000);

    // The ramp frame that came back first: its channel 0 lost at most its
    // lowest bit.
    const int32_t v = rig.received[2 * from] >> 8;
    bool matched = false;
    size_t odd = 0;
    for (int32_t candidate : {v, v + 1}) {
        const int64_t latency = int64_t(from) - candidate;
        bool all = true;
        for (size_t fr = from; fr < rig.received.size() / 2 && all; ++fr) {
            const uint64_t p = uint64_t(int64_t(fr) - latency);
            for (uint32_t c = 0; c < 2; ++c)
                all = all &&
                      rig.received[2 * fr + c] == int32_t(uint32_t(mixed(Ramp::sample(p, c))) << 8);
            odd += Ramp::sample(p, 0) & 1;
        }
        matched = matched || all;
    }
    EXPECT_TRUE(matched);
    EXPECT_GT(odd, 0u); // odd values were there to lose their lowest bit
}

} // namespace

namespace {

using namespace hx::test;

// The model's 2-channel wire frames as the first pair of 4-channel frames,
// the second pair silent: a 4-input stream whose pairs differ.
cpu_register_t decodeIntoFirstPairOfFour(const USB_DEC_DATA* d) {
    const uint32_t frames = d->nBytes / 6;
    if (!d->pOut) return frames * 4;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(d->pIn);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t ch = 0; ch < 2; ++ch) {
            const uint8_t* b = in + 6 * f + 3 * ch;
            d->pOut[4 * f + ch] =
                int32_t(uint32_t(b[0]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 24);
            d->pOut[4 * f + 2 + ch] = 0;
        }
    return frames * 4;
}

// The model's stereo as the first pair of a 4-input stream, under the
// post-processor (none: null) from the start.
StreamInput firstPairOfFour(IsocPostProcessor postProcessor) {
    StreamInput input;
    input.ringChannels = 4;
    input.decoder = decodeIntoFirstPairOfFour;
    input.postProcessor = postProcessor;
    return input;
}

// With a routing post-processor that swaps the input pairs, the input peaks
// are those of the channels the ring carries: the silent pair has none, the
// routed pair the largest sample that reached the ring.
TEST(StreamingPeaks, FollowTheRingsChannelsUnderARoutingPostProcessor) {
    StreamRig rig({kUSBHostConnectionSpeedHigh, 48000, 0}, 0x1000, true,
                  firstPairOfFour(postprocessLX150_10));
    ASSERT_TRUE(rig.configured);
    ASSERT_TRUE(rig.start());
    rig.attachClient();
    rig.run(500);
    rig.engine.stopTransport(true);
    rig.clock.runFor(10 * kMs);
    rig.drainInput();

    ASSERT_GT(rig.received.size() / 4, 48000u / 4);
    int32_t largest[4] = {};
    for (size_t f = 0; f < rig.received.size() / 4; ++f)
        for (int ch = 0; ch < 4; ++ch)
            largest[ch] = std::max(largest[ch], rig.received[4 * f + ch]);
    EXPECT_EQ(largest[0], 0);
    EXPECT_EQ(largest[1], 0);
    EXPECT_GT(largest[2], 0);
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(rig.inputPeaks[ch], largest[ch]) << "channel " << ch;
}

// A routing request while the stream runs hands the transport a new input
// post-processor; the input takes it from the next request: before it the
// ring's first pair carries the signal, after it (the pairs swapped) the
// second pair does and the first is silent.
TEST(StreamingPostProcessor, ANewOneTakesEffectWhileTheStreamRuns) {
    StreamRig rig({kUSBHostConnectionSpeedHigh, 48000, 0}, 0x1000, true, firstPairOfFour(nullptr));
    ASSERT_TRUE(rig.configured);
    ASSERT_TRUE(rig.start());
    rig.attachClient();
    rig.run(300);
    const size_t swapAt = rig.received.size() / 4;
    rig.engine.setPostProcessor(postprocessLX150_10);
    rig.run(300);
    ASSERT_GT(rig.received.size() / 4, swapAt + 48000 / 5);

    // Before the change: the ramp on channels 0-1, 2-3 silent.
    bool rampFirst = false;
    for (size_t f = swapAt / 2; f < swapAt; ++f) {
        EXPECT_EQ(rig.received[4 * f + 2], 0) << f;
        EXPECT_EQ(rig.received[4 * f + 3], 0) << f;
        rampFirst = rampFirst || rig.received[4 * f] != 0;
    }
    EXPECT_TRUE(rampFirst);
    // From a few requests after it: swapped.
    const size_t from = swapAt + 48000 / 50;
    bool rampSecond = false;
    for (size_t f = from; f < rig.received.size() / 4; ++f) {
        EXPECT_EQ(rig.received[4 * f], 0) << f;
        EXPECT_EQ(rig.received[4 * f + 1], 0) << f;
        rampSecond = rampSecond || rig.received[4 * f + 2] != 0;
    }
    EXPECT_TRUE(rampSecond);
}

} // namespace
