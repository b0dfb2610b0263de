// The plain interrupt, Farlane-2 and feedback device models alone on the
// bus: descriptors against a table, request answers, packets moved by the
// test's own transfer driver, and their knobs.
#include "platform/usb/devices/FeedbackModel.h"
#include "platform/usb/devices/Farlane2Model.h"
#include "platform/usb/devices/InterruptPcmModel.h"
#include "platform/usb/devices/RequestTypes.h"
#include "tests/platform/usb/IsochDone.h"
#include "tests/platform/usb/ModelRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace hx::usb;
using namespace hx::usb::devices;
using usbtest::Chain;
using usbtest::ModelRig;

// One endpoint as read from a configuration descriptor, tagged with the interface and alternate
// setting it sits under; defaulted equality lets whole tables be compared with EXPECT_EQ.
struct EndpointRow {
    uint8_t interface, alternate, address, attributes;
    uint16_t maxPacket;
    uint8_t interval;
    bool operator==(const EndpointRow&) const = default;
};

// Walks the descriptors by each one's length byte, remembering the last interface descriptor (type
// 4) so that every endpoint descriptor (type 5) gets its interface and alternate. The walk stops
// at the end of the span or at a zero length byte, which would otherwise never advance `at`.
std::vector<EndpointRow> endpoints(std::span<const uint8_t> config) {
    std::vector<EndpointRow> rows;
    uint8_t intf = 0, alt = 0;
    for (size_t at = 0; at + 1 < config.size() && config[at] > 0; at += config[at]) {
        const uint8_t* d = config.data() + at;
        if (d[1] == 4) intf = d[2], alt = d[3];
        // The endpoint's maximum packet size is stored little-endian in bytes 4 and 5, so 0x00
        // 0x02 reads as 512; byte 6 is the polling interval.
        if (d[1] == 5) rows.push_back({intf, alt, d[2], d[3], (uint16_t)(d[4] | d[5] << 8), d[6]});
    }
    return rows;
}

// Reads four bytes as an unsigned value, least significant byte first; be32 below reads the same
// bytes most significant first.
uint32_t le32(const uint8_t* p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Follows the ramp through frames of 24-bit samples.
struct Follower {
    explicit Follower(uint32_t c) : channels(c) {}
    uint32_t channels;
    // `frames` counts every frame seen, `corrupt` those whose channels don't yield a ramp counter,
    // and `breaks` good frames whose counter isn't the one after the previous good frame.
    uint64_t frames = 0, breaks = 0, corrupt = 0;
    // Empty until the first good frame, so the first frame only sets the expectation and can never
    // count as a break.
    std::optional<uint32_t> next;
    void frame(const uint32_t* s) {
        ++frames;
        const auto counter = ChannelRamp::counter(s, channels);
        if (!counter) {
            ++corrupt;
            return;
        }
        if (next && *counter != *next) ++breaks;
        // The expected counter wraps through kMask, so a ramp that rolls over is not counted as a
        // break.
        next = (*counter + 1) & ChannelRamp::kMask;
    }
};

// ---- plain interrupt device

HX5100Identity mrw30() {
    return {0x1D5A, 0x0030, 0x0100, "Korvex", "MRW30", ""};
}

TEST(InterruptPcmModel, AlternatesCarryPacketsSizedByChannelCount) {
    // The alternates carry 2, 4 and 8 channels, with 16 frames a packet of 4-byte samples: 16 × 2
    // × 4 = 128 bytes, then 256 and 512, as the table below expects on both the OUT (0x01) and IN
    // (0x82) interrupt endpoints.
    InterruptPcmModel model(mrw30(), {{2, 4, 8}, 16});
    const std::vector<EndpointRow> expected = {
        {1, 1, 0x01, 0x03, 128, 1}, {1, 2, 0x01, 0x03, 256, 1}, {1, 3, 0x01, 0x03, 512, 1},
        {2, 1, 0x82, 0x03, 128, 1}, {2, 2, 0x82, 0x03, 256, 1}, {2, 3, 0x82, 0x03, 512, 1}};
    const auto config = model.configurationDescriptor(0);
    // Byte 4 of a configuration descriptor is its interface count.
    EXPECT_EQ(config[4], 4);
    EXPECT_EQ(endpoints(config), expected);
}

// Streams both ways on one alternate for `ms`: the ramp out, the ramp back.
void streamPlain(ModelRig& rig, InterruptPcmModel& model, uint8_t alt, uint32_t channels,
                 uint64_t ms) {
    // Pipes are looked up by interface and endpoint address; the IN side is on interface 2 and the
    // OUT side on interface 1.
    IOUSBHostPipe* in = rig.pipe(2, InterruptPcmModel::kIn);
    IOUSBHostPipe* out = rig.pipe(1, InterruptPcmModel::kOut);
    ASSERT_TRUE(in && out) << int(alt);
    // Bytes in one packet on this alternate: for 4 channels, 16 × 4 × 4 = 256.
    const uint32_t packet = 16 * channels * 4;
    Follower back{channels};
    Chain inChain;
    inChain.pipe = in;
    inChain.length = 128 * packet;
    // Each 4-byte word holds a 24-bit sample in its top bits, hence the shift by 8; a completion
    // whose length isn't whole frames fails the first check.
    inChain.onDone = [&](uint8_t* b, uint32_t n, IOReturn) {
        EXPECT_EQ(n % (channels * 4), 0u);
        std::vector<uint32_t> s(channels);
        for (uint32_t f = 0; f < n / (channels * 4); ++f) {
            for (uint32_t c = 0; c < channels; ++c)
                s[c] = le32(b + (f * channels + c) * 4) >> 8;
            back.frame(s.data());
        }
    };
    uint64_t next = 0;
    Chain outChain;
    outChain.pipe = out;
    outChain.length = 64 * packet;
    // `next` outlives each fill, so successive OUT transfers continue one ramp with no gap; each
    // fill writes 64 packets of 16 frames.
    outChain.fill = [&](uint8_t* b) {
        for (uint32_t i = 0; i < 64 * 16; ++i, ++next)
            for (uint32_t c = 0; c < channels; ++c) {
                // The sample goes into the top 24 bits, and memcpy stores the word in host byte
                // order.
                const uint32_t w = ChannelRamp::sample(next, c) << 8;
                std::memcpy(b + (i * channels + c) * 4, &w, 4);
            }
    };
    inChain.start(2);
    outChain.start(2);
    // The clock runs in nanoseconds, so `ms` milliseconds is ms × 1,000,000.
    rig.clock.runFor(ms * 1000000);
    // The chains are marked stopped before the aborts, so the aborted transfers end without new
    // ones being queued.
    inChain.stopped = outChain.stopped = true;
    in->abort(kAbortSynchronous, kIOReturnAborted);
    out->abort(kAbortSynchronous, kIOReturnAborted);
    // The completion handler updates `back` under this mutex, so it is held while the results are
    // read.
    std::lock_guard<std::mutex> g(inChain.m);
    // At 48 frames a millisecond, 100 ms should bring back 4800 frames; the slack of three
    // milliseconds plus one 16-frame packet allows for the start, so at least 4640 must arrive.
    EXPECT_GE(back.frames + 48 * 3 + 16, 48 * ms) << int(alt);
    EXPECT_EQ(back.breaks, 0u);
    EXPECT_EQ(back.corrupt, 0u);
    const ChannelStreamStats s = model.channelStreamStats();
    // The device side must have followed the ramp for all but five milliseconds: more than 4560
    // frames over 100 ms.
    EXPECT_GT(s.rampFrames, 48 * (ms - 5));
    EXPECT_EQ(s.discontinuities, 0u);
    EXPECT_EQ(s.corruptFrames, 0u);
    EXPECT_EQ(s.fifoUnderrunFrames, 0u);
    EXPECT_EQ(model.stats().outBadPackets, 0u);
}

TEST(InterruptPcmModel, StreamsWholeFramesBothWaysAndFollowsAnotherAlternate) {
    auto model = std::make_shared<InterruptPcmModel>(mrw30());
    // Both interfaces start on alternate 2, the 4-channel setting used by the first stream.
    ModelRig rig(model, {{1, 2}, {2, 2}});
    std::vector<uint8_t> three{0x80, 0xBB, 0x00}; // 48,000
    // A class request to endpoint 0x82 that sets its sampling frequency from three little-endian
    // bytes.
    StandardUSB::DeviceRequest set{requests::kClassEndpointOut, requests::kSetCur,
                                   requests::kSamplingFrequencyControl, 0x82, 3};
    ASSERT_EQ(model->control(set, three.data()).status, kIOReturnSuccess);
    streamPlain(rig, *model, 2, 4, 100);
    // Moving both interfaces to alternate 1 drops the stream to 2 channels, the count the second
    // stream uses.
    ASSERT_EQ(rig.interfaces[1]->selectAlternateSetting(1), kIOReturnSuccess);
    ASSERT_EQ(rig.interfaces[2]->selectAlternateSetting(1), kIOReturnSuccess);
    model->configureChannels({});
    streamPlain(rig, *model, 1, 2, 100);
}

// ---- Farlane-2

std::shared_ptr<Farlane2Model> farlane2(uint32_t ins, uint32_t outs) {
    // The last two arguments are the input and output channel counts, which set the packet sizes
    // and the answers to the vendor requests below.
    return std::make_shared<Farlane2Model>(HX5100Identity{0x1935, 10, 0x0100, "Sorvik", "F2", ""},
                                           std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}, "F2",
                                           ins, outs);
}

TEST(Farlane2Model, InterfacesAndRequestsOfTheSecondGeneration) {
    struct Case {
        uint32_t ins, outs;
    };
    for (const Case c : {Case{4, 4}, Case{12, 2}, Case{8, 6}}) {
        auto model = farlane2(c.ins, c.outs);
        const auto config = model->configurationDescriptor(0);
        EXPECT_EQ(config[4], 5);
        const std::vector<EndpointRow> expected = {
            {1, 1, 0x81, 0x03, (uint16_t)(32 + 28 * c.ins), 1},
            {2, 1, 0x02, 0x03, (uint16_t)(32 + 28 * c.outs), 1},
            {3, 0, 0x83, 0x03, 64, 4},
            {3, 0, 0x03, 0x02, 512, 0},
            {4, 0, 0x04, 0x02, 512, 0},
            {4, 0, 0x84, 0x02, 512, 0}};
        EXPECT_EQ(endpoints(config), expected);
        struct Req {
            uint8_t request;
            uint16_t index;
            int answer; // -1: stall
        };
        const Req reqs[] = {
            {17, 1, (int)c.ins}, {17, 2, (int)c.outs}, {18, 1, 1}, {18, 2, 1}, {17, 3, -1}};
        for (const Req r : reqs) {
            // The byte starts as 0xAA, so a success that writes nothing fails the comparison
            // unless 0xAA were the answer.
            uint8_t byte = 0xAA;
            // A vendor IN request to an interface, one byte long; request 17 names the channel
            // count of interface 1 or 2, request 18 answers 1 for both, and request 17 on
            // interface 3 must stall.
            StandardUSB::DeviceRequest s{0xC1, r.request, 0, r.index, 1};
            const ControlResult res = model->control(s, &byte);
            if (r.answer < 0) {
                EXPECT_EQ(res.status, kUSBHostReturnPipeStalled);
                continue;
            }
            ASSERT_EQ(res.status, kIOReturnSuccess);
            EXPECT_EQ(byte, r.answer) << int(r.request) << "/" << r.index;
        }
    }
}

TEST(Farlane2Model, InPacketsCarryHeadersAndBigEndianFramesOutHeadersAreChecked) {
    auto model = farlane2(4, 4);
    ModelRig rig(model, {{1, 1}, {2, 1}});
    IOUSBHostPipe* in = rig.pipe(1, Farlane2Model::kIn);
    IOUSBHostPipe* out = rig.pipe(2, Farlane2Model::kOut);
    ASSERT_TRUE(in && out);
    // 4 channels: 32 + 28 × 4 = 144 bytes a packet.
    const uint32_t packet = 32 + 28 * 4;
    Follower back{4};
    uint16_t counter = 0;
    uint64_t badHeaders = 0, sixes = 0;
    Chain inChain;
    inChain.pipe = in;
    inChain.length = 128 * packet;
    inChain.onDone = [&](uint8_t* b, uint32_t n, IOReturn) {
        for (uint32_t k = 0; k < n / packet; ++k) {
            const uint8_t* p = b + k * packet;
            // The expected header counter grows by 7 with every IN packet and wraps at 16 bits;
            // byte 0 must be 7 or 6, byte 1 0xFF, and bytes 2–3 the counter in big-endian order.
            counter = (uint16_t)(counter + 7);
            if (p[0] == 6) ++sixes;
            if ((p[0] != 7 && p[0] != 6) || p[1] != 0xFF || (p[2] << 8 | p[3]) != counter)
                ++badHeaders;
            std::vector<uint32_t> s(4);
            for (uint32_t f = 0; f < 7; ++f) {
                for (uint32_t c = 0; c < 4; ++c)
                    s[c] = be32(p + 32 + (f * 4 + c) * 4) >> 8;
                back.frame(s.data());
            }
        }
    };
    // Out: right headers, extra bytes on every 10th packet, and three
    // wrong ones (frames, index, counter) in packets 20, 21 and 22.
    uint64_t frame = 0, packets = 0;
    uint16_t outCounter = 0;
    Chain outChain;
    outChain.pipe = out;
    outChain.length = 64 * packet;
    outChain.fill = [&](uint8_t* b) {
        for (uint32_t k = 0; k < 64; ++k, ++packets) {
            uint8_t* p = b + k * packet;
            std::memset(p, 0, 32);
            outCounter = (uint16_t)(outCounter + 7);
            // Going by the code, packet 20 says 6 frames, packet 22 carries a counter one too
            // high, and packet 25 carries index 2.
            p[0] = packets == 20 ? 6 : 7;
            p[1] = 0xFF;
            p[2] = (uint8_t)(outCounter >> 8);
            p[3] = (uint8_t)(packets == 22 ? outCounter + 1 : outCounter);
            // After packet 22 the running counter continues from the wrong value, so the later
            // packets are consistent with it again and exactly one counter error is expected.
            if (packets == 22) outCounter = (uint16_t)(outCounter + 1);
            // Packets 5, 15, 25 and so on carry index 3 and the byte 0x42 at offset 7; the model
            // reports them as extra-byte packets, whose bytes the test finds at index 3 of each
            // entry extraBytes() returns.
            if (packets % 10 == 5) {
                p[4 + 3] = 0x42;
                p[1] = packets == 25 ? 2 : 3; // packet 25: a wrong index
            }
            for (uint32_t f = 0; f < 7; ++f, ++frame)
                for (uint32_t c = 0; c < 4; ++c) {
                    const uint32_t w = ChannelRamp::sample(frame, c) << 8;
                    uint8_t* q = p + 32 + (f * 4 + c) * 4;
                    q[0] = (uint8_t)(w >> 24), q[1] = (uint8_t)(w >> 16), q[2] = (uint8_t)(w >> 8),
                    q[3] = (uint8_t)w;
                }
        }
    };
    // Asks the model for two IN packets with 6 in byte 0, which the `sixes` check below counts.
    model->sendSixFramePackets(2);
    inChain.start(2);
    outChain.start(2);
    rig.clock.runFor(100000000);
    inChain.stopped = outChain.stopped = true;
    in->abort(kAbortSynchronous, kIOReturnAborted);
    out->abort(kAbortSynchronous, kIOReturnAborted);
    std::lock_guard<std::mutex> g(inChain.m);
    // 100 ms at 48 kHz is 4800 frames; three milliseconds and one 7-frame packet of slack allow
    // for the start.
    EXPECT_GE(back.frames + 48 * 3 + 7, 4800u);
    EXPECT_EQ(back.breaks, 0u);
    EXPECT_EQ(back.corrupt, 0u);
    EXPECT_EQ(badHeaders, 0u);
    EXPECT_EQ(sixes, 2u);
    const Farlane2Stats st = model->stats();
    EXPECT_GT(st.out.packets, 600u);
    EXPECT_EQ(st.out.badFrames, 1u);
    EXPECT_EQ(st.out.badCounter, 1u);
    EXPECT_EQ(st.out.badIndex, 1u);
    EXPECT_EQ(st.out.badSize, 0u);
    const auto extra = model->extraBytes();
    // Every packet the model counted as carrying extra bytes must have its bytes kept.
    ASSERT_EQ(extra.size(), st.out.extraPackets);
    ASSERT_FALSE(extra.empty());
    EXPECT_EQ(extra[0][3], 0x42);
    const ChannelStreamStats s = model->channelStreamStats();
    EXPECT_GT(s.rampFrames, 4000u);
    EXPECT_EQ(s.discontinuities, 0u);
    EXPECT_EQ(s.corruptFrames, 0u);
}

TEST(Farlane2Model, TheVendorInterfaceEchoesItsOutPackets) {
    auto model = farlane2(4, 4);
    ModelRig rig(model, {});
    IOUSBHostPipe* out = rig.pipe(4, VendorEcho::kOut);
    IOUSBHostPipe* in = rig.pipe(4, VendorEcho::kIn);
    ASSERT_TRUE(in && out);
    std::vector<uint8_t> got;
    Chain inChain;
    inChain.pipe = in;
    inChain.length = 8192;
    inChain.onDone = [&](uint8_t* b, uint32_t n, IOReturn) { got.insert(got.end(), b, b + n); };
    Chain outChain;
    outChain.pipe = out;
    // 700 bytes go out as a 512-byte packet and a 188-byte one; `stopped` set beforehand makes
    // this the only OUT transfer.
    outChain.length = 700; // a full packet and a short one
    outChain.stopped = true;
    outChain.fill = [](uint8_t* b) {
        for (uint32_t i = 0; i < 700; ++i)
            b[i] = (uint8_t)(i * 7 + 1);
    };
    // The IN chain collects whatever comes back, so the echo must total exactly 700 bytes in the
    // order sent.
    inChain.start(1);
    outChain.start(1);
    rig.clock.runFor(20000000);
    inChain.stopped = true;
    in->abort(kAbortSynchronous, kIOReturnAborted);
    std::lock_guard<std::mutex> g(inChain.m);
    ASSERT_EQ(got.size(), 700u);
    for (uint32_t i = 0; i < 700; ++i)
        ASSERT_EQ(got[i], (uint8_t)(i * 7 + 1));
    EXPECT_EQ(model->echoBytes(), 700u);
}

// One 512-byte transfer at a time on the pipe, none after it ends.
void once(Chain& c, IOUSBHostPipe* pipe) {
    // Setting `stopped` before start means each transfer started ends without another being
    // queued.
    c.pipe = pipe;
    c.length = 512;
    c.stopped = true;
}

// The held-abort knob: a read the vendor IN pipe's abort ends keeps its
// completion back however long time runs, until released; it then runs
// with the abort's status. Another endpoint's abort, and one after the knob
// is off, complete at once.
TEST(Farlane2Model, AnAbortedTransferCompletesOnlyWhenReleased) {
    auto model = farlane2(4, 4);
    ModelRig rig(model, {});
    IOUSBHostPipe* in = rig.pipe(4, VendorEcho::kIn);
    ASSERT_TRUE(in);
    Chain read;
    once(read, in);
    // Reads the statuses under the chain's mutex, since completions append to them from another
    // thread.
    auto statuses = [&] {
        std::lock_guard<std::mutex> g(read.m);
        return read.statuses;
    };

    IOUSBHostPipe* out = rig.pipe(4, VendorEcho::kOut);
    ASSERT_TRUE(out);
    Chain write;
    once(write, out);
    // Holding scheduling keeps the write pending, so its abort finds a transfer to end; that abort
    // is on the OUT endpoint, which the knob doesn't cover, so its completion runs before abort
    // returns.
    rig.bus.holdAbortedCompletions(1, VendorEcho::kIn, true);
    rig.bus.holdScheduling(true); // the write waits too
    write.start(1);
    // Two reads wait on the IN pipe, since nothing was written to echo.
    read.start(2); // nothing to echo: both wait
    EXPECT_EQ(out->abort(kAbortSynchronous, kIOReturnAborted), kIOReturnSuccess);
    {
        std::lock_guard<std::mutex> g(write.m);
        EXPECT_EQ(write.statuses, (std::vector<IOReturn>{kIOReturnAborted})) << "not held";
    }
    rig.bus.holdScheduling(false);
    rig.clock.runFor(2000000);
    ASSERT_TRUE(statuses().empty());
    // An asynchronous abort returns at once; both reads' completions are now held by the bus.
    EXPECT_EQ(in->abort(kAbortAsynchronous, kIOReturnAborted), kIOReturnSuccess);
    EXPECT_EQ(rig.bus.heldAbortedCompletions(), 2u);
    // Three seconds of virtual time must not release them.
    rig.clock.runFor(3000000000ull);
    EXPECT_TRUE(statuses().empty()) << "a held completion ran";
    // Releasing reports how many were held; both then run with the abort's status.
    EXPECT_EQ(rig.bus.releaseAbortedCompletions(), 2u);
    rig.clock.runFor(2000000);
    EXPECT_EQ(statuses(), (std::vector<IOReturn>{kIOReturnAborted, kIOReturnAborted}));
    EXPECT_EQ(rig.bus.heldAbortedCompletions(), 0u);

    // With the knob off, a synchronous abort's completion runs before abort returns, bringing the
    // count to three.
    rig.bus.holdAbortedCompletions(1, VendorEcho::kIn, false);
    read.start(1);
    rig.clock.runFor(2000000);
    EXPECT_EQ(in->abort(kAbortSynchronous, kIOReturnAborted), kIOReturnSuccess);
    EXPECT_EQ(statuses().size(), 3u)
        << "an abort not held completes before a synchronous one returns";
    EXPECT_EQ(rig.bus.heldAbortedCompletions(), 0u);
}

// A completion still held when the bus goes runs then: what the transfer
// holds is given back.
TEST(Farlane2Model, AHeldCompletionRunsWhenTheBusGoes) {
    // Declared outside the scope so the chain outlives the rig; tearing down the rig and its bus
    // must still run the held completion into it.
    Chain read;
    {
        auto model = farlane2(4, 4);
        ModelRig rig(model, {});
        IOUSBHostPipe* in = rig.pipe(4, VendorEcho::kIn);
        ASSERT_TRUE(in);
        once(read, in);
        rig.bus.holdAbortedCompletions(1, VendorEcho::kIn, true);
        read.start(1);
        rig.clock.runFor(2000000);
        in->abort(kAbortAsynchronous, kIOReturnAborted);
        ASSERT_EQ(rig.bus.heldAbortedCompletions(), 1u);
    }
    std::lock_guard<std::mutex> g(read.m);
    EXPECT_EQ(read.statuses, (std::vector<IOReturn>{kIOReturnAborted}));
}

// ---- feedback device

TEST(FeedbackModel, FeedbackPacketsCountTheFramesConsumedPerInterval) {
    struct Case {
        uint8_t interval;
        uint32_t rate;
        uint32_t perPacketUnits;
    };
    for (const Case c :
         {Case{1, 48000, 1}, Case{4, 48000, 8}, Case{1, 44100, 1}, Case{4, 96000, 8}}) {
        // The layout's last value is the feedback endpoint's interval.
        auto model = std::make_shared<FeedbackModel>(
            HX5100Identity{0x1D5B, 0x0B10, 0x0100, "Q", "F", ""}, FeedbackLayout{2, 2, c.interval});
        const auto rows = endpoints(model->configurationDescriptor(0));
        ASSERT_EQ(rows.size(), 3u);
        // The feedback endpoint is isochronous IN (attributes 0x11) with 32-byte packets; the bulk
        // endpoint 0x86 is the one whose sampling frequency is set below.
        EXPECT_EQ(rows[2], (EndpointRow{1, 1, 0x83, 0x11, 32, c.interval}));
        EXPECT_EQ(rows[1], (EndpointRow{1, 1, 0x86, 0x02, 512, 0}));
        ModelRig rig(model, {{0, 1}, {1, 1}});
        // The rate goes out as three little-endian bytes, e.g. 44100 as 0x44 0xAC 0x00.
        std::vector<uint8_t> three{(uint8_t)c.rate, (uint8_t)(c.rate >> 8),
                                   (uint8_t)(c.rate >> 16)};
        StandardUSB::DeviceRequest set{requests::kClassEndpointOut, requests::kSetCur,
                                       requests::kSamplingFrequencyControl, 0x86, 3};
        ASSERT_EQ(model->control(set, three.data()).status, kIOReturnSuccess);
        // Makes one feedback packet come back 2 bytes long; good ones are 3 bytes.
        model->sendShortFeedback(1);
        IOUSBHostPipe* fb = rig.pipe(1, FeedbackModel::kFeedback);
        ASSERT_NE(fb, nullptr);
        // 400 single-microframe packets or 50 eight-microframe ones: 50 ms either way.
        const uint32_t packets = c.interval == 1 ? 400 : 50; // 50 ms
        std::vector<IOUSBHostIsochronousFrame> list(packets);
        for (auto& f : list)
            f.requestCount = 32;
        auto* md = IOBufferMemoryDescriptor::withCapacity(32 * packets, kIODirectionInOut);
        usbtest::Done done;
        IOUSBHostIsochronousCompletion completion{&done, &usbtest::Done::action, nullptr};
        const uint64_t first = fb->getFrameNumber() + 3;
        // The output clock starts with the first feedback slot.
        ASSERT_EQ(fb->io(md, list.data(), packets, first, &completion), kIOReturnSuccess);
        rig.clock.runFor(60000000);
        ASSERT_EQ(done.callsSoFar(), 1);
        uint64_t sum = 0;
        const auto* bytes = static_cast<const uint8_t*>(md->kernelAddress());
        uint32_t offset = 0, shortOnes = 0;
        for (uint32_t k = 0; k < packets; ++k) {
            if (list[k].completeCount == 2) ++shortOnes;
            // Only the first byte of each full packet is summed; packets sit at 32-byte strides in
            // the buffer whatever length they completed with.
            if (list[k].completeCount == 3) sum += bytes[offset];
            offset += list[k].requestCount;
        }
        EXPECT_EQ(shortOnes, 1u);
        // 50 ms of frames, less the short packet's period and the first one.
        const uint64_t nominal = (uint64_t)c.rate * 50 / 1000;
        // One packet's worth of frames, rounded up: 48 kHz at interval 1 gives 48000 / 8000 + 1 =
        // 7; 96 kHz at interval 4 gives 96 + 1 = 97.
        const uint64_t perPacket = (uint64_t)c.rate * c.perPacketUnits / 8000 + 1;
        EXPECT_LE(sum, nominal);
        // The sum may fall short of the nominal 2400 frames (at 48 kHz) by at most two packets'
        // worth.
        EXPECT_GE(sum + 2 * perPacket, nominal) << int(c.interval) << " " << c.rate;
        md->release();
    }
}

} // namespace

namespace {

// ---- the shared n-channel stream

TEST(ChannelStream, LoopbackReturnsOutputChannelModuloItsCountAFixedDelayLater) {
    ChannelStream s;
    ChannelStreamConfig cfg;
    cfg.source = HX5100Source::Loopback;
    cfg.loopbackDelayFrames = 10;
    cfg.fifoCapacityFrames = 64;
    s.configure(cfg);
    // 4 capture channels and 2 playback channels; each capture channel c carries playback channel
    // c mod 2.
    s.setChannels(4, 2);
    // 48 kHz: 6 frames a microframe. Keep the FIFO fed with the ramp.
    uint64_t queued = 0, unit = 1000;
    std::vector<uint32_t> in;
    for (int step = 0; step < 800; ++step, ++unit) {
        // The second argument counts microframes, one per step, so 800 steps cover 100 ms, or 4800
        // frames at 48 kHz.
        s.advance(48000, unit);
        // The FIFO is topped up in 8-frame chunks whenever there is room, and `queued` continues
        // the ramp across chunks, so the stream never runs dry.
        while (s.fifoRoom() >= 8) {
            std::vector<uint32_t> out(8 * 2);
            for (uint32_t f = 0; f < 8; ++f, ++queued)
                for (uint32_t c = 0; c < 2; ++c)
                    out[f * 2 + c] = ChannelRamp::sample(queued, c);
            s.queuePlayback(out.data(), 8);
        }
        // All capture that is ready is taken each step, so capture never overflows here.
        const uint32_t n = (uint32_t)s.captureAvailable();
        std::vector<uint32_t> got(size_t(n) * 4);
        s.takeCapture(n, got.data());
        in.insert(in.end(), got.begin(), got.end());
    }
    const ChannelStreamStats st = s.stats();
    EXPECT_EQ(st.fifoUnderrunFrames, 0u);
    EXPECT_EQ(st.discontinuities, 0u);
    EXPECT_EQ(st.inFramesSent, in.size() / 4);
    // Device frame j played ramp frame j (the FIFO started with the first
    // packet); input frame j carries it from frame j - 10.
    size_t checked = 0;
    // Frame j of capture must hold ramp frame j − 10 on every channel, from frame 10 on.
    for (size_t j = 10; j < in.size() / 4; ++j, ++checked)
        for (uint32_t c = 0; c < 4; ++c)
            ASSERT_EQ(in[j * 4 + c], ChannelRamp::sample(j - 10, c % 2)) << j << "/" << c;
    EXPECT_GT(checked, 4000u);
    for (uint32_t c = 0; c < 4 * 10; ++c)
        EXPECT_EQ(in[c], 0u); // before the delay: silence
}

TEST(ChannelStream, CaptureOverflowAndDroppedFramesAreCounted) {
    ChannelStream s;
    ChannelStreamConfig cfg;
    // Capture keeps at most 100 frames; what arrives beyond that while nobody reads is lost, not
    // queued.
    cfg.captureCapacityFrames = 100;
    s.configure(cfg);
    s.setChannels(2, 2);
    // The first call sets the starting microframe; the second covers 80 more, 10 ms or 480 frames,
    // of which 380 don't fit.
    s.advance(48000, 8);
    s.advance(48000, 8 + 8 * 10); // 10 ms, 480 frames, nobody reading
    EXPECT_EQ(s.captureAvailable(), 100u);
    EXPECT_EQ(s.stats().inFramesLost, 380u);
    std::vector<uint32_t> got(200);
    s.takeCapture(100, got.data());
    // With nothing waiting, the next 5 frames produced are dropped: of the 48 that the following
    // millisecond brings, 43 remain.
    s.dropCapture(5);
    s.advance(48000, 8 + 8 * 11); // 48 more
    EXPECT_EQ(s.stats().inFramesDropped, 5u);
    EXPECT_EQ(s.captureAvailable(), 43u);
    // The ramp skips the dropped frames.
    std::vector<uint32_t> next(2);
    s.takeCapture(1, next.data());
    // 480 frames had been produced before the drop and 5 were skipped, so the next frame read
    // carries ramp counter 485.
    EXPECT_EQ(ChannelRamp::counter(next.data(), 2), std::optional<uint32_t>(480 + 5));
}

} // namespace
