// The driver through the client harness when the stream meets the bus
// frame wrap, the default mix, and a late output completion with the
// recovery user space asks for afterwards; and the harness's own boot.
#include <gtest/gtest.h>

#include <algorithm>

#include "abi/QN_StateChange.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/StatedRoundTrip.h"
#include "tests/sim/harness/kernel/HarnessRows.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::HarnessOptions;
using hx::harness::HarnessReport;
using hx::harness::Routing;
using hx::harness::rows::codesSince;

TEST(HarnessMix, EachValueComesBackHalvedTowardZeroAndDoubled) {
    HarnessOptions o;
    o.highSpeed = false;
    o.rate = 48000;
    o.routing = Routing::Mix;
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(500000);
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    ASSERT_TRUE(r.latencyKnown);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.mismatches, 0u);
    EXPECT_GT(r.framesChecked, 20000u);
    // The ramp played odd values on both channels; none came back odd.
    const std::vector<int32_t>& in = h.recordedInput();
    size_t odd = 0, nonZero = 0;
    for (int32_t v : in) {
        odd += ((v >> 8) & 1) != 0;
        nonZero += v != 0;
    }
    EXPECT_GT(nonZero, 40000u);
    EXPECT_EQ(odd, 0u);
    for (uint64_t p = 1000; p < 1010; ++p)
        EXPECT_EQ(hx::harness::mixRoundTrip(h.playedSample(p, 0)),
                  h.playedSample(p, 0) & ~int32_t(0x100))
            << "ramp frame " << p;
    EXPECT_EQ(hx::harness::mixRoundTrip(int32_t(uint32_t(0x000003) << 8)),
              int32_t(uint32_t(0x000002) << 8));
    EXPECT_EQ(hx::harness::mixRoundTrip(int32_t(uint32_t(0xFFFFFD) << 8)),
              int32_t(uint32_t(0xFFFFFE) << 8));
}

TEST(HarnessWrap, AStreamStartedBeforeBusFrame2To32CrossesItWithoutABreak) {
    HarnessOptions o;
    o.highSpeed = false;
    o.rate = 44100;
    o.firstBusFrame = (uint64_t(1) << 32) - 10000;
    o.keepInput = false;
    ClientHarness h(o);
    ASSERT_TRUE(h.boot()) << h.lastError();
    ASSERT_TRUE(h.openClient() && h.configure() && h.setRouting() && h.attachRing())
        << h.lastError();
    const uint64_t started = h.service()->getCurrentFrame();
    ASSERT_LT(started, uint64_t(1) << 32);
    EXPECT_GT(started, (uint64_t(1) << 32) - 10000 - 1);
    h.run((((uint64_t(1) << 32) - started) + 500) * 1000);
    EXPECT_GT(h.service()->getCurrentFrame(), (uint64_t(1) << 32) + 400);
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    EXPECT_EQ(r.streamBreaks, 0u);
    EXPECT_TRUE(h.device()->isStreamingStarted());
    EXPECT_EQ(r.patternErrors, 0u);
    EXPECT_GT(r.framesIn, 44100u * 10);
}

TEST(HarnessRecovery, ALateOutputCompletionBreaksOnceAndStage2ConfiguresAgain) {
    HarnessOptions o;
    o.highSpeed = false;
    o.rate = 48000;
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(100000);
    ASSERT_EQ(h.ringState(), 1u);
    ZrDevice* dev = h.device();
    const size_t before = h.report().stateChanges.size();

    // The next output block is due 10 frames in the past: its completion
    // comes back late.
    ZrIsocStreaming& iso = dev->getIsocStreaming();
    uint32_t now = 0;
    ASSERT_TRUE(iso.getCurrentFrame(now));
    iso.outputRing().mNextFrame.store(now - 10);
    h.run(60000);
    EXPECT_FALSE(dev->isStreamingStarted());
    EXPECT_EQ(codesSince(h.report(), before), std::vector<uint32_t>{STC_STREAM_BROKEN});

    EXPECT_TRUE(dev->handleStreamBroken(1));
    EXPECT_FALSE(dev->handleStreamBroken(1));
    EXPECT_FALSE(dev->isConfigured());
    const size_t afterStage1 = h.report().stateChanges.size();
    EXPECT_EQ(afterStage1, before + 1);

    EXPECT_TRUE(dev->handleStreamBroken(2));
    EXPECT_TRUE(dev->isConfigured());
    EXPECT_TRUE(dev->isStreamingStarted());
    EXPECT_EQ(codesSince(h.report(), afterStage1),
              (std::vector<uint32_t>{STC_ConfigurationDone, STC_NewConfig, STC_NewConfig}));

    // Streaming again: the ring is attached anew and input arrives.
    const uint64_t inBefore = h.report().framesIn;
    h.run(300000);
    EXPECT_EQ(h.ringState(), 1u);
    EXPECT_GT(h.report().framesIn, inBefore + 48u * 150);
    EXPECT_EQ(h.report().streamBreaks, 1u);
    // Closed, the client's report keeps what it was told, and the detach
    // of its ring (Req 3) was the last thing it heard.
    std::vector<uint32_t> told = h.report().stateChanges;
    h.stop();
    told.push_back(STC_ClientDetached);
    EXPECT_EQ(h.report().stateChanges, told);
    EXPECT_EQ(h.report().streamBreaks, 1u);
}

// The stream after a break the kernel told, its recovery (the client asks
// for it as the user-space device layer does) starting it again: the
// recovery sets the streaming interfaces to their zero-bandwidth alternates
// first, so the device's stream starts afresh and comes back at the first
// stream's round trip, at every rate (a period's frames whole or not), and
// the check holds both timelines to it; a ramp played a frame late fails on
// both. On a device clock off nominal the new stream's FIFO is as full as
// the first one's, so the drift between the clock and the frames the host
// sends never runs it dry: nothing is lost, and nothing played from an
// empty FIFO.
struct RestartRow {
    const char* name;
    bool highSpeed;
    uint32_t rate;
    uint64_t late;
    uint32_t checked; // the timelines whose round trip is stated
    int32_t ppm = 0;
};

class HarnessRestartRoundTrip : public ::testing::TestWithParam<RestartRow> {};

TEST_P(HarnessRestartRoundTrip, TheStreamAfterABreakTheKernelToldIsHeldToItsRoundTrip) {
    const RestartRow c = GetParam();
    HarnessOptions o;
    o.highSpeed = c.highSpeed;
    o.rate = c.rate;
    o.reactToStateChanges = true;
    o.playLateFrames = c.late;
    o.ppm = c.ppm;
    o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
    o.expectedRestartRoundTrip = hx::sim::kernelRoadRestartRoundTrip(o);
    EXPECT_EQ(o.expectedRestartRoundTrip, o.expectedRoundTrip);
    ASSERT_NE(o.expectedRestartRoundTrip, hx::sim::loopback::kNoRoundTrip);
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(110000);
    // The next output block is due 10 frames in the past: its completion
    // comes back late and the kernel breaks the stream.
    ZrIsocStreaming& iso = h.device()->getIsocStreaming();
    uint32_t now = 0;
    ASSERT_TRUE(iso.getCurrentFrame(now));
    iso.outputRing().mNextFrame.store(now - 10);
    h.run(3000000);
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    EXPECT_EQ(r.streamBreaks, 1u);
    EXPECT_EQ(r.recoveries, 1u);
    EXPECT_EQ(r.fifoUnderrunFrames, 0u);
    ASSERT_TRUE(r.loopback.has_value());
    const hx::sim::loopback::Result& l = *r.loopback;
    EXPECT_EQ(l.timelines, 2u);
    EXPECT_EQ(l.roundTripTimelines, c.checked);
    EXPECT_GT(l.counted, uint64_t(2 * c.rate));
    if (!c.late) {
        EXPECT_EQ(l.lost(), 0u) << l.failure() << "; " << l.lostText();
        EXPECT_TRUE(l.pass()) << l.failure();
        EXPECT_EQ(l.shiftedTimelines, 0u);
        return;
    }
    EXPECT_FALSE(l.pass());
    EXPECT_EQ(l.shiftedTimelines, c.checked) << l.failure();
    EXPECT_EQ(l.shiftFrames, int64_t(c.late));
    EXPECT_EQ(l.matched, c.checked == 2 ? 0u : l.matched) << l.lostText();
    EXPECT_EQ(l.lost(), l.shifted) << l.lostText();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HarnessRestartRoundTrip,
    ::testing::Values(RestartRow{"HighSpeed48k", true, 48000, 0, 2},
                      RestartRow{"HighSpeed96k", true, 96000, 0, 2},
                      RestartRow{"FullSpeed48k", false, 48000, 0, 2},
                      RestartRow{"HighSpeed48kAFrameLate", true, 48000, 1, 2},
                      RestartRow{"FullSpeed48kAFrameLate", false, 48000, 1, 2},
                      RestartRow{"HighSpeed44k", true, 44100, 0, 2},
                      RestartRow{"FullSpeed44k", false, 44100, 0, 2},
                      RestartRow{"HighSpeed44kAFrameLate", true, 44100, 1, 2},
                      RestartRow{"HighSpeed48kMinus300ppm", true, 48000, 0, 2, -300},
                      RestartRow{"HighSpeed48kPlus300ppm", true, 48000, 0, 2, 300},
                      RestartRow{"FullSpeed48kPlus300ppm", false, 48000, 0, 2, 300},
                      RestartRow{"HighSpeed44kPlus300ppm", true, 44100, 0, 2, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// Booting a booted harness keeps its bus, device and service: start() after
// boot() streams on the service that boot() found, which is never
// terminated on the way.
TEST(HarnessBoot, ASecondBootKeepsTheDeviceAndItsService) {
    ClientHarness h;
    ASSERT_TRUE(h.boot()) << h.lastError();
    hx::usb::Bus* bus = h.bus();
    ZrKernelDeviceKorvexHX5100* service = h.service();
    ASSERT_TRUE(h.start()) << h.lastError();
    EXPECT_EQ(h.bus(), bus);
    EXPECT_EQ(h.service(), service);
    EXPECT_FALSE(service->isInactive());
    EXPECT_FALSE(service->isTerminateRequested());
    h.run(100000);
    EXPECT_TRUE(h.device()->isStreamingStarted());
    EXPECT_GT(h.report().framesIn, 0u);
}

} // namespace

namespace {

// A client cycle that comes late: the kernel mixes the client's ring past
// the end it wrote (silence on the first lap), and past a ring's worth the
// input is written over before the client reads it. The client counts both
// from the positions it sees once a cycle, and every frame the loopback
// lost is among them (the kernel's own count of output mixed before it was
// written holds the output ones too).
TEST(HarnessRings, ACycleThatComesLateCountsWhatTheKernelMixedUnwrittenAndWroteOver) {
    const struct {
        uint64_t stallMicros;
        bool outputBehind, inputOverwritten;
    } rows[] = {
        {0, false, false},
        {20000, true, false},
        {1500000, true, true}, // more than the input ring's 65,536 frames at 48 kHz
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stallMicros);
        HarnessOptions o;
        o.highSpeed = true;
        o.rate = 48000;
        ClientHarness h(o);
        ASSERT_TRUE(h.start()) << h.lastError();
        const uint64_t mixedBefore = h.machine().facts().mixedUnwrittenFrames;
        h.run(200000);
        h.idle(row.stallMicros); // the client's cycles stand still; the machine runs on
        h.run(300000);
        const uint64_t mixed = h.machine().facts().mixedUnwrittenFrames - mixedBefore;
        h.stop();
        const HarnessReport r = h.report();
        SCOPED_TRACE(hx::harness::describe(r));
        ASSERT_TRUE(r.loopback.has_value());
        const uint64_t lost = r.loopback->lost();
        EXPECT_EQ(r.outputBehindFrames > 0, row.outputBehind);
        EXPECT_EQ(r.inputOverwrittenFrames > 0, row.inputOverwritten);
        EXPECT_EQ(lost > 0, row.outputBehind);
        // Every lost frame is one the kernel mixed before the client wrote
        // it. The looks' output behind is among those; the kernel's count
        // also holds what it mixed of the cycle whose position it had
        // published before the client wrote it (no look sees that): one
        // cycle's frames at most.
        EXPECT_EQ(lost, mixed) << "behind " << r.outputBehindFrames << ", overwritten "
                               << r.inputOverwrittenFrames << ": " << r.loopback->lostText();
        EXPECT_LE(r.outputBehindFrames, mixed);
        EXPECT_LE(mixed - std::min(mixed, r.outputBehindFrames), 48u);
        // No more than the stall's frames.
        EXPECT_LE(r.outputBehindFrames, row.stallMicros * 48 / 1000);
    }
}

} // namespace

// The kernel harness's account of a run names every class of frame the
// loopback check counts lost, not only the silent and the late ones.
TEST(HarnessDescribe, TheLoopbackLineNamesEveryClassTheCheckCountsLost) {
    hx::harness::HarnessReport r;
    hx::sim::loopback::Result check;
    check.heard = true;
    check.early = 3;
    check.maxEarlyLaps = 1;
    check.differing = 2;
    check.missing = 4;
    r.loopback = check;
    const std::string text = hx::harness::describe(r);
    EXPECT_NE(text.find("; lost 9: 3 early (up to 1 lap), 2 differing, 4 missing\n"),
              std::string::npos)
        << text;
}
