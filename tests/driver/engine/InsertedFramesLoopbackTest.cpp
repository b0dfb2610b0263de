// The drift guard's inserted frames as a loopback hears them. The device
// drops input frames in one place; the guard then finds the out side ahead
// of the ring and inserts frames, each a repeat of the frame it goes before.
// Through the client harness on the virtual clock, every frame the client
// records from the first played one on must be the next ramp value, one
// repeat of the ramp value just heard (an insert), or the one gap of the
// frames the device dropped: anything else (silence, a second repeat of the
// same value, an older value, another gap, torn channels) is lost, and so
// is each frame the run asked for that the recording lacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/engine/ZrDevice.h"
#include "platform/usb/devices/ChannelStream.h"
#include "platform/usb/devices/HX5100Model.h"
#include "platform/usb/devices/HX5100Stream.h"
#include "sim/harness/kernel/ClientHarness.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::DeviceKind;
using hx::harness::HarnessOptions;
using hx::usb::devices::Ramp;

// What a recording with inserted frames and one declared gap carried.
struct InsertCheck {
    bool heard = false;
    uint64_t counted = 0;  // frames from the first played one on
    uint64_t matched = 0;  // the next ramp value
    uint64_t repeated = 0; // one repeat of the value just heard
    std::vector<uint32_t> gaps;
    uint64_t lost = 0; // everything else (a gap not declared: its frames; missing ones)
    int64_t firstLost = -1;
};

// `recorded`: interleaved 32-bit left-aligned samples of `ins` channels;
// input channel c carries the ramp of output channel c % `outs`.
// `declaredGap`: the frames the device dropped in one place (0: none).
// `asked`: the frames the run asked the recording to hold (0: as recorded);
// each it lacks past the first played one is lost (no cycle read it).
InsertCheck checkInserts(const std::vector<int32_t>& recorded, uint32_t ins, uint32_t outs,
                         uint32_t declaredGap, size_t asked = 0) {
    InsertCheck r;
    bool last = false, lastRepeated = false, gapSeen = false;
    uint32_t counter = 0;
    uint64_t unplayed = 0; // lost frames since the last played one: they stand in for a gap
    const size_t frames = recorded.size() / ins;
    const auto lose = [&](size_t f, uint64_t n) {
        r.lost += n;
        if (r.firstLost < 0) r.firstLost = int64_t(f);
    };
    for (size_t f = 0; f < frames; ++f) {
        const int32_t* frame = recorded.data() + f * ins;
        const uint32_t c = uint32_t(frame[0]) >> 8;
        bool played = (uint32_t(frame[0]) & 0xFF) == 0;
        for (uint32_t k = 0; k < ins && played; ++k)
            played = uint32_t(frame[k]) == Ramp::sample(c, k % outs) << 8;
        if (!r.heard) {
            if (!played && frame[0] == 0) continue; // silence before the signal is not counted
            r.heard = true;
        }
        ++r.counted;
        if (!played) {
            lose(f, 1);
            ++unplayed;
            continue;
        }
        const uint32_t gap = (c - counter - 1) & Ramp::kMask;
        if (!last || gap == 0) {
            ++r.matched;
        } else if (c == counter && !lastRepeated && !unplayed) {
            ++r.repeated;
            lastRepeated = true;
            continue;
        } else if (c != counter && gap < 0x800000) {
            // A step forward: the frames lost in between, the declared
            // gap once, else frames lost.
            if (gap > unplayed) {
                r.gaps.push_back(uint32_t(gap - unplayed));
                if (gap - unplayed == declaredGap && !gapSeen)
                    gapSeen = true;
                else
                    lose(f, gap - unplayed);
            }
            ++r.matched;
        } else {
            lose(f, 1); // a second repeat, or an older value
            ++unplayed;
            continue;
        }
        last = true;
        lastRepeated = false;
        unplayed = 0;
        counter = c;
    }
    if (r.heard && frames < asked) {
        lose(frames, asked - frames);
        r.counted += asked - frames;
    }
    return r;
}

// Frames of two channels (output channels 2) from ramp values.
std::vector<int32_t> framesOf(std::initializer_list<int64_t> values) {
    std::vector<int32_t> v;
    for (int64_t x : values) {
        if (x < 0) { // silence
            v.insert(v.end(), {0, 0});
            continue;
        }
        v.push_back(int32_t(Ramp::sample(uint64_t(x), 0) << 8));
        v.push_back(int32_t(Ramp::sample(uint64_t(x), 1) << 8));
    }
    return v;
}

TEST(InsertCheck, CountsAnythingButOneRepeatOrTheDeclaredGapAsLost) {
    struct Row {
        const char* name;
        std::vector<int32_t> recorded;
        uint32_t declaredGap;
        uint64_t repeated, lost;
        std::vector<uint32_t> gaps;
        size_t asked = 0;
    };
    std::vector<int32_t> torn = framesOf({10, 11, 12, 13});
    torn[5] = torn[4]; // frame 12's second channel carries channel 0's value
    const Row rows[] = {
        {"whole", framesOf({-1, -1, 10, 11, 12, 13}), 0, 0, 0, {}},
        {"one insert", framesOf({10, 11, 11, 12, 13}), 0, 1, 0, {}},
        {"two inserts apart", framesOf({10, 10, 11, 12, 12, 13}), 0, 2, 0, {}},
        {"a value repeated twice", framesOf({10, 11, 11, 11, 12}), 0, 1, 1, {}},
        {"a silent insert", framesOf({10, 11, -1, 12, 13}), 0, 0, 1, {}},
        {"an older value", framesOf({10, 11, 12, 11, 13}), 0, 0, 1, {}},
        {"the declared gap", framesOf({10, 11, 15, 15, 16}), 3, 1, 0, {3}},
        {"a gap not declared", framesOf({10, 11, 15, 16}), 0, 0, 3, {3}},
        {"a second gap", framesOf({10, 11, 15, 16, 18}), 3, 0, 1, {3, 1}},
        {"torn channels", torn, 0, 0, 1, {}},
        {"the run asked for two frames more", framesOf({10, 11, 12}), 0, 0, 2, {}, 5},
        {"the run asked for fewer than came", framesOf({10, 11, 12}), 0, 0, 0, {}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const InsertCheck r = checkInserts(row.recorded, 2, 2, row.declaredGap, row.asked);
        EXPECT_TRUE(r.heard);
        EXPECT_EQ(r.repeated, row.repeated);
        EXPECT_EQ(r.lost, row.lost);
        EXPECT_EQ(r.gaps, row.gaps);
    }
}

// A 48 kHz stream at 100 ppm on `device` with `channels` each way.
HarnessOptions dropOptions(DeviceKind device, uint32_t channels) {
    HarnessOptions o;
    o.device = device;
    o.rate = 48000;
    o.channels = channels;
    o.ppm = 100;
    return o;
}

// Starts and plays 0.3 s: the loopback matches before anything is dropped.
::testing::AssertionResult startMatched(ClientHarness& h) {
    if (!h.start()) return ::testing::AssertionFailure() << h.lastError();
    h.run(300000);
    if (!h.report().matched)
        return ::testing::AssertionFailure() << hx::harness::describe(h.report());
    return ::testing::AssertionSuccess();
}

struct DropCase {
    const char* name;
    DeviceKind device;
    uint32_t channels;
    uint64_t settleMicros; // more than a guard window of 750 out completions
};

class InsertedFramesLoopback : public ::testing::TestWithParam<DropCase> {};

// 70 input frames dropped at 48 kHz, past the guard's critical point (rate /
// 700): the guard inserts frames down to its low threshold (rate / 1370)
// below the lead it measured, so at least all but that band, at most a
// critical point more. Each insert comes back as one repeat of a ramp value
// and nothing else is lost but the dropped frames, in one gap. (The drop stays
// within the output's lead over the input counter, which paces the out
// packets: a larger one leaves out packets unfilled when the bus takes them
// until the guard has made it up.)
TEST_P(InsertedFramesLoopback, EachInsertRepeatsExactlyOneRampValue) {
    const DropCase c = GetParam();
    constexpr uint32_t kDropped = 70;
    const HarnessOptions o = dropOptions(c.device, c.channels);
    ClientHarness h(o);
    ASSERT_TRUE(startMatched(h));
    auto& device = dynamic_cast<hx::usb::devices::ChannelStreamDevice&>(*h.model());
    device.dropInputFrames(kDropped);
    h.run(c.settleMicros);
    const auto& stream = h.device()->getBulkStreaming();
    const uint64_t inserts = stream.guardInserts();
    EXPECT_GE(inserts, kDropped - (48000 / 700 - 48000 / 1370));
    EXPECT_LE(inserts, kDropped + 48000 / 700);
    EXPECT_EQ(device.channelStreamStats().inFramesDropped, kDropped);

    // The recording must hold every frame the run asked for.
    const uint64_t asked = h.report().framesAsked;
    EXPECT_GT(asked, 0u) << "the run's length given";
    const InsertCheck r = checkInserts(h.recordedInput(), hx::harness::inputChannels(o),
                                       hx::harness::outputChannels(o), kDropped, size_t(asked));
    EXPECT_TRUE(r.heard);
    EXPECT_EQ(r.lost, 0u) << "first lost frame " << r.firstLost;
    EXPECT_EQ(r.repeated, inserts);
    EXPECT_EQ(r.gaps, std::vector<uint32_t>{kDropped});
    EXPECT_EQ(r.matched + r.repeated, r.counted);
    EXPECT_EQ(h.report().streamBreaks, 0u);
}

// What the device sent back of its output: ramp frames behind the furthest
// value heard (an earlier transfer's audio played again) and silent frames
// after the first ramp frame. An insert repeats the furthest value itself and
// is not behind it.
struct OlderCheck {
    uint64_t ramp = 0, older = 0, silent = 0;
};

OlderCheck checkOlder(const std::vector<int32_t>& recorded, uint32_t ins, uint32_t outs) {
    OlderCheck r;
    bool heard = false;
    uint32_t furthest = 0;
    for (size_t f = 0; f < recorded.size() / ins; ++f) {
        const int32_t* frame = recorded.data() + f * ins;
        const uint32_t c = uint32_t(frame[0]) >> 8;
        bool played = (uint32_t(frame[0]) & 0xFF) == 0;
        for (uint32_t k = 0; k < ins && played; ++k)
            played = uint32_t(frame[k]) == Ramp::sample(c, k % outs) << 8;
        if (!played) {
            if (heard && frame[0] == 0) ++r.silent;
            continue;
        }
        ++r.ramp;
        if (heard && ((furthest - c) & Ramp::kMask) - 1 < Ramp::kMask / 2) {
            ++r.older;
            continue;
        }
        if (!heard || ((c - furthest) & Ramp::kMask) < Ramp::kMask / 2) furthest = c;
        heard = true;
    }
    return r;
}

TEST(OlderCheck, CountsValuesBehindTheFurthestHeard) {
    const OlderCheck whole = checkOlder(framesOf({-1, 10, 11, 11, 12, 15}), 2, 2);
    EXPECT_EQ(whole.ramp, 5u);
    EXPECT_EQ(whole.older, 0u);
    EXPECT_EQ(whole.silent, 0u);
    const OlderCheck stale = checkOlder(framesOf({10, 11, 12, -1, 7, 8, 13}), 2, 2);
    EXPECT_EQ(stale.older, 2u);
    EXPECT_EQ(stale.silent, 1u);
}

// A drop larger than the output's lead over the input counter (100 frames on
// the bulk device, 240 on the interrupt one): the fill falls behind the bus until the guard has
// made the drop up, and the out packets it has not reached when their transfer goes leave as
// silence, counted, never as the audio an earlier transfer carried.
class MissedPackets : public ::testing::TestWithParam<DropCase> {};

TEST_P(MissedPackets, GoAsSilenceNeverAsEarlierAudio) {
    const DropCase c = GetParam();
    constexpr uint32_t kDropped = 300;
    const HarnessOptions o = dropOptions(c.device, c.channels);
    ClientHarness h(o);
    ASSERT_TRUE(startMatched(h));
    auto& device = dynamic_cast<hx::usb::devices::ChannelStreamDevice&>(*h.model());
    const auto& stream = h.device()->getBulkStreaming();
    EXPECT_EQ(stream.silentOutPackets(), 0u);
    device.dropInputFrames(kDropped);
    h.run(c.settleMicros);
    EXPECT_EQ(device.channelStreamStats().inFramesDropped, kDropped);

    const OlderCheck r = checkOlder(h.recordedInput(), hx::harness::inputChannels(o),
                                    hx::harness::outputChannels(o));
    EXPECT_GT(r.ramp, uint64_t(o.rate) * 6);
    EXPECT_EQ(r.older, 0u);
    // The fill did miss packets (the row sees the fault), and they came
    // back as silence.
    EXPECT_GT(stream.silentOutPackets(), 0u);
    EXPECT_GT(r.silent, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PastTheLead, MissedPackets,
    ::testing::Values(DropCase{"Bulk", DeviceKind::Bulk, 2, 7000000},
                      DropCase{"Interrupt", DeviceKind::Interrupt, 2, 18000000}),
    [](const ::testing::TestParamInfo<DropCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    GuardedTransports, InsertedFramesLoopback,
    ::testing::Values(DropCase{"Bulk", DeviceKind::Bulk, 2, 7000000},
                      DropCase{"BulkInterrupt", DeviceKind::BulkInterrupt, 8, 7000000},
                      DropCase{"Interrupt", DeviceKind::Interrupt, 2, 18000000}),
    [](const ::testing::TestParamInfo<DropCase>& i) { return std::string(i.param.name); });

} // namespace
