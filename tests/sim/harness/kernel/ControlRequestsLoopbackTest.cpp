// Control requests that stop and restart a running stream, checked by what
// comes back in loopback: the clock source following the digital input, a
// suspend and resume, a raw SET_CONFIGURATION 0 and its recovery, and the
// output levels of a known signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "abi/QN_Dispatch.h"
#include "abi/QN_StateChange.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/StatedRoundTrip.h"
#include "tests/sim/harness/kernel/HarnessRows.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXLog.h"
#include "platform/kern/OSContainers.h"
#include "platform/usb/devices/HX5100Model.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::HarnessOptions;
using hx::harness::HarnessReport;
using hx::harness::rows::dispatch;
using hx::harness::rows::record;

uint32_t ajNumber(ClientHarness& h, const char* key) {
    auto* dict = OSDynamicCast(OSDictionary, h.service()->getProperty("AjExtData"));
    auto* n = dict ? OSDynamicCast(OSNumber, dict->getObject(key)) : nullptr;
    return n ? n->unsigned32BitValue() : 0xFFFFFFFFu;
}

// Streaming in loopback, the loopback matched before anything is asked, its
// first timeline at the round trip the kernel's rings state.
struct Streaming {
    static HarnessOptions stated(HarnessOptions o) {
        o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
        return o;
    }
    explicit Streaming(HarnessOptions o = {}) : h(stated(o)) {
        ok = h.start();
        if (ok) h.run(300000);
    }
    ClientHarness h;
    bool ok = false;
};

void expectMatchedAgain(ClientHarness& h) {
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    EXPECT_TRUE(r.matched);
    EXPECT_TRUE(r.streamRecovered);
    EXPECT_TRUE(r.matchedAfterRecovery);
    // And the whole recording, the break declared where the client heard
    // it: not a frame lost before, across or after the recovery.
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
    EXPECT_EQ(r.loopback->roundTripTimelines, 1u);
    EXPECT_GT(r.framesCheckedAfterRecovery, 48u * 200);
    EXPECT_EQ(r.streamBreaks, 0u);
}

TEST(LoopbackControl, ClockSourceToTheDigitalInputSuspendsResumesAndMatchesAgain) {
    Streaming s;
    ASSERT_TRUE(s.ok) << s.h.lastError();
    s.h.model()->setDigitalInput(48000);
    QN_Dispatch clock = record(16, 1);
    ASSERT_EQ(dispatch(s.h, clock), kIOReturnSuccess);
    EXPECT_EQ(clock.data.ulValue, 1u);
    EXPECT_EQ(s.h.model()->selectorByte() & 0x02, 0); // the device follows its input
    EXPECT_TRUE(s.h.device()->isStreamingStarted());
    QN_Dispatch source = record(15);
    ASSERT_EQ(dispatch(s.h, source), kIOReturnSuccess);
    EXPECT_EQ(source.data.ulValue, 1u);
    QN_Dispatch status = record(17);
    ASSERT_EQ(dispatch(s.h, status), kIOReturnSuccess);
    EXPECT_EQ(status.data.cDigitalStatus.eStatus, 2);
    EXPECT_EQ(status.data.cDigitalStatus.uFreq, 48000u);
    EXPECT_EQ(ajNumber(s.h, "ClockSource"), 1u);
    EXPECT_EQ(ajNumber(s.h, "DigitalLockFrequency"), 48000u);
    s.h.restartLoopbackCheck();
    s.h.run(500000);
    expectMatchedAgain(s.h);
    const auto codes = s.h.report().stateChanges;
    EXPECT_NE(std::find(codes.begin(), codes.end(), uint32_t(STC_SampleCkSrcChanged)), codes.end());
}

TEST(LoopbackControl, SuspendThenResumeMatchesAgain) {
    Streaming s;
    ASSERT_TRUE(s.ok) << s.h.lastError();
    QN_Dispatch suspend = record(38);
    ASSERT_EQ(dispatch(s.h, suspend), kIOReturnSuccess);
    EXPECT_EQ(suspend.data.ulValue, 1u);
    EXPECT_FALSE(s.h.device()->isStreamingStarted());
    s.h.idle(50000);
    EXPECT_EQ(s.h.ringState(), 2u); // the ring says stopped
    QN_Dispatch again = record(38);
    ASSERT_EQ(dispatch(s.h, again), kIOReturnSuccess);
    EXPECT_EQ(again.data.ulValue, 0u);
    QN_Dispatch resume = record(37);
    ASSERT_EQ(dispatch(s.h, resume), kIOReturnSuccess);
    EXPECT_TRUE(s.h.device()->isStreamingStarted());
    s.h.restartLoopbackCheck();
    s.h.run(500000);
    EXPECT_EQ(s.h.ringState(), 1u);
    expectMatchedAgain(s.h);
}

// The output levels of a sine looped back: 49 takes the mix's peaks (and
// clears them), 60 reads the same twice. Every peak lies between the
// largest sample that came back and the largest the client played.
TEST(LoopbackControl, OutputLevelsOfAKnownSignal) {
    HarnessOptions o;
    o.signal = hx::harness::Signal::Sine;
    o.sineAmplitude = 0.5;
    ClientHarness h(o);
    ASSERT_TRUE(h.boot() && h.openClient() && h.configure() && h.setRouting()) << h.lastError();
    QN_Dispatch clear = record(49);
    ASSERT_EQ(dispatch(h, clear), kIOReturnSuccess);
    ASSERT_TRUE(h.attachRing()) << h.lastError();
    h.run(500000);
    const HarnessReport rep = h.report();
    ASSERT_TRUE(rep.matched) << hx::harness::describe(rep);

    QN_Dispatch get1 = record(60), get2 = record(60), take = record(49), after = record(60);
    ASSERT_EQ(dispatch(h, get1), kIOReturnSuccess);
    ASSERT_EQ(dispatch(h, get2), kIOReturnSuccess);
    EXPECT_EQ(std::memcmp(get1.data.iLevels, get2.data.iLevels, sizeof get1.data.iLevels), 0);
    ASSERT_EQ(dispatch(h, take), kIOReturnSuccess);
    EXPECT_EQ(std::memcmp(get1.data.iLevels, take.data.iLevels, sizeof get1.data.iLevels), 0);
    ASSERT_EQ(dispatch(h, after), kIOReturnSuccess);
    for (int c = 0; c < 32; ++c)
        EXPECT_EQ(after.data.iLevels[c], 0) << c;

    const std::vector<int32_t>& in = h.recordedInput();
    for (uint32_t c = 0; c < 2; ++c) {
        int32_t cameBack = 0, played = 0;
        for (size_t i = c; i < in.size(); i += 2)
            cameBack = std::max(cameBack, in[i]);
        for (uint64_t f = 0; f < rep.framesOut; ++f)
            played = std::max(played, h.playedSample(f, c));
        SCOPED_TRACE(c);
        EXPECT_GT(cameBack, 0x30000000); // half of full scale, nearly
        EXPECT_GE(get1.data.iLevels[c], cameBack);
        EXPECT_LE(get1.data.iLevels[c], played);
    }
    // The other entries carry the device's own level reports from its status
    // port in 6..16, and in 31 the count of its reports. The model reports
    // its audio of the last 20 ms, 127 = full scale: what it played on
    // outputs 1 and 2 (6, 7) and captured, here the same looped back, on
    // inputs 2 and 1 (11, 12); the compressor's 8..10 at rest (0, 127, 0);
    // 13..16 nothing.
    for (uint32_t c = 0; c < 2; ++c) {
        int32_t played = 0;
        for (uint64_t f = 0; f < rep.framesOut; ++f)
            played = std::max(played, h.playedSample(f, c));
        const double level = 127.0 * double(played) / 2147483648.0;
        SCOPED_TRACE(c);
        EXPECT_NEAR(get1.data.iLevels[6 + c], level, 1.0);
        EXPECT_NEAR(get1.data.iLevels[12 - c], level, 1.0);
    }
    EXPECT_EQ(get1.data.iLevels[9], 127);
    for (int c = 2; c < 31; ++c) {
        if (c >= 6 && c <= 12 && c != 8 && c != 10) continue;
        EXPECT_EQ(get1.data.iLevels[c], 0) << c;
    }
    EXPECT_GT(get1.data.iLevels[31], 0);
}

size_t countOf(const std::vector<uint32_t>& v, uint32_t code) {
    return size_t(std::count(v.begin(), v.end(), code));
}

// The raw standard request SET_CONFIGURATION 0 through Req 34: the device
// leaves its configuration.
QN_Dispatch setConfigurationZero() {
    QN_Dispatch raw = record(34);
    raw.data.cDevRequest.bRequest = 9; // SET_CONFIGURATION
    raw.data.cDevRequest.wValue = 0;
    raw.data.cDevRequest.eIn = 0;
    raw.data.cDevRequest.eType = 0;
    raw.data.cDevRequest.eRecipient = 0;
    raw.data.cDevRequest.uLength = 0;
    return raw;
}

// A raw SET_CONFIGURATION 0 through the control request path: the device
// stops streaming, its input fails until the stream is declared broken once,
// and the client's recovery (stages 1 and 2) brings the loopback back.
TEST(LoopbackControl, RawSetConfigurationZeroBreaksOnceAndRecoveryRestoresTheLoopback) {
    HarnessOptions o;
    o.reactToStateChanges = true;
    Streaming s(o);
    ASSERT_TRUE(s.ok) << s.h.lastError();
    ASSERT_EQ(s.h.report().streamBreaks, 0u);
    ASSERT_NE(s.h.model()->configurationValue(), 0);

    hx::log::Capture log;
    // The request stops the stream at once; the driver tells the break
    // only once its input errors add up: the stop is this client's own,
    // declared here.
    s.h.declareStop();
    QN_Dispatch raw = setConfigurationZero();
    ASSERT_EQ(dispatch(s.h, raw), kIOReturnSuccess);
    EXPECT_EQ(raw.data.cDevRequest.uLength, 0u);
    EXPECT_EQ(s.h.model()->configurationValue(), 0); // the device left its configuration

    s.h.run(2500000);
    const HarnessReport r = s.h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    // Broken by the input errors, once; recovery ran both stages once.
    const std::string text = log.text();
    const std::string broken = "ZrDevice::rtsIsoReadComplete: STC_STREAM_BROKEN\n";
    const size_t at = text.find(broken);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find(broken, at + 1), std::string::npos);
    EXPECT_EQ(r.streamBreaks, 1u);
    EXPECT_EQ(countOf(r.stateChanges, STC_STREAM_BROKEN), 1u);
    EXPECT_EQ(r.recoveries, 1u);
    EXPECT_NE(s.h.model()->configurationValue(), 0); // configured again by recovery
    EXPECT_TRUE(s.h.device()->isStreamingStarted());
    EXPECT_TRUE(r.streamRecovered);
    EXPECT_TRUE(r.matchedAfterRecovery);
    // And the whole recording, the break declared where the client heard
    // it: not a frame lost before, across or after the recovery.
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
    EXPECT_EQ(r.loopback->roundTripTimelines, 1u);
    EXPECT_GT(r.framesCheckedAfterRecovery, 48000u / 2);
}

// A client whose cycle stops reading after a recovered break: the run
// asked for the frames from the recovery's first cycle to its end, and
// each one no cycle read is missing. The same run reading on loses none.
TEST(LoopbackControl, AClientThatStopsReadingAfterARecoveryIsLost) {
    uint64_t startIn = 0, allIn = 0;
    for (const uint64_t extra : {uint64_t(0), uint64_t(60000)}) {
        SCOPED_TRACE(extra ? "stops reading" : "reads on");
        HarnessOptions o;
        o.reactToStateChanges = true;
        if (extra) o.readStopsAfterFrames = startIn + extra;
        Streaming s(o);
        ASSERT_TRUE(s.ok) << s.h.lastError();
        if (!extra) startIn = s.h.report().framesIn;
        s.h.declareStop();
        QN_Dispatch raw = setConfigurationZero();
        ASSERT_EQ(dispatch(s.h, raw), kIOReturnSuccess);
        s.h.run(2500000);
        const HarnessReport r = s.h.report();
        SCOPED_TRACE(hx::harness::describe(r));
        ASSERT_TRUE(r.loopback.has_value());
        EXPECT_TRUE(r.streamRecovered);
        if (!extra) {
            allIn = r.framesIn;
            EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
            continue;
        }
        EXPECT_GE(r.framesIn, startIn + extra);
        ASSERT_GT(allIn, r.framesIn);
        // Each frame the reading run read past where this one stopped is
        // missing, less what was on its way at the run's end (the input's
        // latency and the ring's frames in flight: four cycles' frames).
        const uint64_t unread = allIn - r.framesIn;
        EXPECT_FALSE(r.loopback->pass());
        EXPECT_EQ(r.loopback->silent + r.loopback->late + r.loopback->early + r.loopback->differing,
                  0u)
            << r.loopback->lostText();
        EXPECT_LE(r.loopback->missing, unread) << r.loopback->lostText();
        EXPECT_GE(r.loopback->missing + 4 * 48, unread) << r.loopback->lostText();
    }
}

// A stream the kernel breaks (a raw SET_CONFIGURATION 0 makes the device's
// input fail until the kernel tells it broken, after its input-error limit)
// and that the client's recovery brings back: the break's silence is from
// where the client's cycles last read the stream in step to the new
// stream's first counter, and nothing else, whether the caller declared
// the stop before making it (at once or 100 ms before) or only the kernel
// told it. A dropout of 400 input frames with the stream going on in step
// after it (a fault on the client's reads) is lost wherever it falls
// outside that span: with no break, at the declaration, long before the
// stop, less than a round trip before it, or after the return.
struct BreakStopRow {
    const char* name;
    enum Break { None, Declared, Heard } brk;
    uint64_t stopAfterMicros; // the request this long after the reference point
    bool dropout;
    uint64_t dropoutAt; // its first frame, from the reference point
    uint64_t silent;    // lost, all silent
};

class KernelBreakStop : public ::testing::TestWithParam<BreakStopRow> {};

// The input frames a client has read after streaming 300 ms (the virtual
// clock makes every run alike): the rows' reference point.
uint64_t framesInAfterStreaming() {
    static const uint64_t frames = [] {
        Streaming s;
        return s.ok ? s.h.report().framesIn : 0;
    }();
    return frames;
}

TEST_P(KernelBreakStop, OnlyTheSilenceFromTheStopToTheReturnIsTheBreaks) {
    const BreakStopRow c = GetParam();
    constexpr uint32_t kDropout = 400;
    const uint64_t startIn = framesInAfterStreaming();
    ASSERT_GT(startIn, 0u);
    HarnessOptions o;
    o.reactToStateChanges = true;
    if (c.dropout) {
        o.silenceInputAt = startIn + c.dropoutAt;
        o.silenceInputFrames = kDropout;
    }
    Streaming s(o);
    ASSERT_TRUE(s.ok) << s.h.lastError();
    ASSERT_EQ(s.h.report().framesIn, startIn);
    if (c.brk == BreakStopRow::Declared) s.h.declareStop();
    s.h.run(c.stopAfterMicros);
    if (c.brk != BreakStopRow::None) {
        QN_Dispatch raw = setConfigurationZero();
        ASSERT_EQ(dispatch(s.h, raw), kIOReturnSuccess);
    }
    s.h.run(2500000);
    const HarnessReport r = s.h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    ASSERT_TRUE(r.loopback.has_value());
    const bool breaks = c.brk != BreakStopRow::None;
    EXPECT_EQ(r.streamBreaks, breaks ? 1u : 0u);
    EXPECT_EQ(r.recoveries, breaks ? 1u : 0u);
    // The positional check after the recovery finds a dropout there too.
    if (breaks) {
        EXPECT_EQ(r.matchedAfterRecovery, !c.dropout || c.dropoutAt < 20000);
    }
    EXPECT_EQ(r.loopback->silent, c.silent) << r.loopback->lostText();
    EXPECT_EQ(r.loopback->lost(), c.silent) << r.loopback->lostText();
    EXPECT_EQ(r.loopback->pass(), c.silent == 0) << r.loopback->failure();
    EXPECT_EQ(r.loopback->timelines, breaks ? 2u : 1u);
    EXPECT_EQ(r.loopback->roundTripTimelines, 1u);
    if (c.silent) {
        EXPECT_EQ(r.loopback->firstLost, int64_t(startIn + c.dropoutAt));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KernelBreakStop,
    ::testing::Values(
        // The stop's silence is the break's: declared just before it or
        // 100 ms before it, or only told by the kernel.
        BreakStopRow{"DeclaredStop", BreakStopRow::Declared, 12000, false, 0, 0},
        BreakStopRow{"DeclaredLongBeforeTheStop", BreakStopRow::Declared, 100000, false, 0, 0},
        BreakStopRow{"HeardStop", BreakStopRow::Heard, 100000, false, 0, 0},
        // No break: the dropout is lost.
        BreakStopRow{"DropoutWithoutABreak", BreakStopRow::None, 100000, true, 1000, 400},
        // At the declaration, the ramp in step after it to the stop (about
        // 600 frames later).
        BreakStopRow{"DropoutAtTheDeclaration", BreakStopRow::Declared, 12000, true, 0, 400},
        // After the declaration, long before the stop (about 4,800 frames
        // later).
        BreakStopRow{"DropoutLongBeforeTheStop", BreakStopRow::Declared, 100000, true, 1000, 400},
        // 600 frames of the ramp in step between the dropout and the stop
        // (less than a round trip), declared or told.
        BreakStopRow{"DropoutJustBeforeTheStop", BreakStopRow::Declared, 100000, true, 3800, 400},
        BreakStopRow{"DropoutJustBeforeTheToldStop", BreakStopRow::Heard, 100000, true, 3800, 400},
        // After the return, the new stream going on in step.
        BreakStopRow{"DropoutAfterTheReturn", BreakStopRow::Declared, 12000, true, 40000, 400}),
    [](const auto& info) { return std::string(info.param.name); });

// A break the kernel tells for another reason than its input errors (an
// output completion that came back late stops the stream) after `silent`
// input frames came as silence of another cause (a dropout of the client's
// reads from that many frames before the fault up to where the stream
// stopped). The kernel wrote none of them for failed input packets, so the
// break does not move back over them: each one before the break's
// declaration (the recording at the last look that had not heard it) is
// lost. What the cycle that heard the break read is the break's, as for any
// told break. No dropout: nothing lost.
class KernelBreakOtherCause : public ::testing::TestWithParam<uint32_t> {};

// Streams 100 ms past the reference point, makes the next output completion
// come back late, then runs 1 ms cycles until the kernel stopped the stream:
// the input frames read when the fault was made and after each of those
// cycles.
std::vector<uint64_t> streamToALateOutputBreak(ClientHarness& h) {
    h.run(100000);
    ZrIsocStreaming& iso = h.device()->getIsocStreaming();
    uint32_t now = 0;
    EXPECT_TRUE(iso.getCurrentFrame(now));
    iso.outputRing().mNextFrame.store(now - 10);
    std::vector<uint64_t> read{h.report().framesIn};
    for (int i = 0; i < 200 && h.device()->isStreamingStarted(); ++i) {
        h.run(1000);
        read.push_back(h.report().framesIn);
    }
    EXPECT_FALSE(h.device()->isStreamingStarted());
    return read;
}

TEST_P(KernelBreakOtherCause, TheSilenceBeforeItIsLost) {
    const uint32_t dropout = GetParam();
    const uint64_t startIn = framesInAfterStreaming();
    ASSERT_GT(startIn, 0u);
    // The frames read 100 ms past the reference point, when the fault is
    // made (the virtual clock makes every run alike up to there).
    static const uint64_t atFault = [] {
        Streaming s;
        s.h.run(100000);
        return s.ok ? s.h.report().framesIn : 0;
    }();
    ASSERT_GT(atFault, startIn + dropout);
    HarnessOptions o;
    o.reactToStateChanges = true;
    if (dropout) {
        o.silenceInputAt = atFault - dropout;
        o.silenceInputToStop = true;
    }
    Streaming s(o);
    ASSERT_TRUE(s.ok) << s.h.lastError();
    ASSERT_EQ(s.h.report().framesIn, startIn);
    const std::vector<uint64_t> read = streamToALateOutputBreak(s.h);
    ASSERT_EQ(read.front(), atFault);
    ASSERT_GE(read.size(), 2u);
    // The stream stopped where the cycle that heard the break read to; the
    // break is declared at the look before it.
    const uint64_t lastLook = read[read.size() - 2];
    s.h.run(2500000);
    const HarnessReport r = s.h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.streamBreaks, 1u);
    EXPECT_EQ(r.recoveries, 1u);
    EXPECT_TRUE(r.streamRecovered);
    EXPECT_EQ(r.loopback->timelines, 2u);
    const uint64_t lost = dropout ? lastLook - (atFault - dropout) : 0;
    EXPECT_GE(lost, dropout);
    EXPECT_EQ(r.loopback->silent, lost) << r.loopback->lostText();
    EXPECT_EQ(r.loopback->lost(), lost) << r.loopback->lostText();
    EXPECT_EQ(r.loopback->pass(), lost == 0) << r.loopback->failure();
    if (lost) {
        EXPECT_EQ(r.loopback->firstLost, int64_t(atFault - dropout));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelBreakOtherCause, ::testing::Values(0u, 400u, 1200u),
                         [](const auto& info) { return "Dropout" + std::to_string(info.param); });

} // namespace
