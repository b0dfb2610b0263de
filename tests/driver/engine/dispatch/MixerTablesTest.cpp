// The kernel's output mixer takes its fraction and routing tables once per
// packet: a request 55 that lands while a packet is being mixed changes
// nothing in that packet, the next packet mixes with the new tables, and the
// mixer's log names each set with the first output frame it applied to.
#include "DispatchFixture.h"

#include <functional>

#include "abi/QN_RequestCodes.h"
#include "driver/engine/stream/DriverData.h"
#include "driver/transcoders/OutMixer.h"
#include "driver/transcoders/PCMConverters.h"
#include "tests/driver/engine/stream/RingMemory.h"

namespace {

using namespace dispatchtest;

constexpr uint32_t kChannels = 4;
constexpr uint32_t kFrames = 48; // one packet at 48 kHz

// The test hook: an output mixer that mixes the first half of a packet, runs
// the landing (once armed), then mixes the rest with the same table pointers.
struct LandingHook {
    bool armed = false;
    std::function<void()> land;
    std::vector<uint32_t> input; // the last packet's frames before mixing
};
LandingHook gHook;

u_int32_t landingMixer(u_int32_t* frames, u_int32_t count, QN_Fraction* left, QN_Fraction* right,
                       char* routing) {
    gHook.input.assign(frames, frames + count * kChannels);
    const u_int32_t half = count / 2;
    outMixer4CH(frames, half, left, right, routing);
    if (gHook.armed) {
        gHook.armed = false;
        gHook.land();
    }
    outMixer4CH(frames + half * kChannels, count - half, left, right, routing);
    return 0;
}

struct Table {
    QN_Fraction left[kChannels];
    QN_Fraction right[kChannels];
    uint8_t routing[kChannels / 2];
};

// The mixer's formula on one frame: (x / d) * n halved toward zero, summed,
// doubled; output pair k from the mix (routing 0), from playback pair n-1
// (routing n), or silent.
std::vector<uint32_t> reference(const std::vector<uint32_t>& in, const Table& t) {
    std::vector<uint32_t> out(in.size());
    for (size_t f = 0; f < in.size() / kChannels; ++f) {
        int32_t x[kChannels];
        uint32_t sumL = 0, sumR = 0;
        for (uint32_t c = 0; c < kChannels; ++c) {
            x[c] = int32_t(in[f * kChannels + c]) >> 8;
            sumL += uint32_t(
                int32_t(uint32_t(x[c] / t.left[c].nDenominator) * uint32_t(t.left[c].nNumerator)) /
                2);
            sumR += uint32_t(int32_t(uint32_t(x[c] / t.right[c].nDenominator) *
                                     uint32_t(t.right[c].nNumerator)) /
                             2);
        }
        for (uint32_t k = 0; k < kChannels / 2; ++k) {
            uint32_t l = 0, r = 0;
            if (t.routing[k] == 0) {
                l = sumL * 2;
                r = sumR * 2;
            } else if (t.routing[k] <= kChannels / 2) {
                l = uint32_t(x[2 * (t.routing[k] - 1)]);
                r = uint32_t(x[2 * (t.routing[k] - 1) + 1]);
            }
            out[f * kChannels + 2 * k] = l << 8;
            out[f * kChannels + 2 * k + 1] = r << 8;
        }
    }
    return out;
}

void expectRecord(const MixerTableRecord& r, uint64_t frame, const Table& t) {
    EXPECT_EQ(r.firstFrame, frame);
    EXPECT_EQ(r.channels, kChannels);
    for (uint32_t c = 0; c < kChannels; ++c) {
        EXPECT_EQ(r.left[c].nNumerator, t.left[c].nNumerator) << c;
        EXPECT_EQ(r.left[c].nDenominator, t.left[c].nDenominator) << c;
        EXPECT_EQ(r.right[c].nNumerator, t.right[c].nNumerator) << c;
        EXPECT_EQ(r.right[c].nDenominator, t.right[c].nDenominator) << c;
    }
    for (uint32_t k = 0; k < kChannels / 2; ++k)
        EXPECT_EQ(r.routing[k], t.routing[k]) << k;
}

TEST(OutputMixerTables, ARequestLandingInsideAPacketsMixTakesEffectFromTheNextPacket) {
    Device d;
    ASSERT_TRUE(d.svc);
    DriverData* dd = d.dev->getDriverData();
    ASSERT_NE(dd, nullptr);

    // Four playback channels into the client mixer; table A through the
    // requests: 55 per channel, 56 for the routing (pair 0 the mix, pair 1
    // playback pair 1 as it is).
    const Table a{
        {{204, 577}, {0, 1}, {3, 5}, {0, 1}}, {{0, 1}, {204, 577}, {0, 1}, {2, 7}}, {0, 2}};
    Table b = a;
    b.left[0] = {115, 649};
    b.right[0] = {9, 11};
    for (uint32_t c = 0; c < kChannels; ++c) {
        QN_Dispatch one = Device::record(EQN_SetMixerFraction);
        one.data.cMixerFraction = {int32_t(c), a.left[c], a.right[c]};
        ASSERT_EQ(d.call(one), kIOReturnSuccess);
    }
    QN_Dispatch routing = Device::record(EQN_SetRoutingMatrix);
    for (uint32_t k = 0; k < 32; ++k)
        routing.data.cRoutingMatrix[k] = uint8_t(k < kChannels / 2 ? a.routing[k] : k);
    ASSERT_EQ(d.call(routing), kIOReturnSuccess);
    // The landing: request 55 for channel 0 through the device's dispatch.
    gHook.land = [&] {
        QN_Dispatch one = Device::record(EQN_SetMixerFraction);
        one.data.cMixerFraction = {0, b.left[0], b.right[0]};
        EXPECT_EQ(d.call(one), kIOReturnSuccess);
    };

    QnChannelSettings settings{48000, 2, 24, kChannels, 24, 1};
    dd->setConverters(pcmTo32LSB, settings);
    dd->setOutMixer(landingMixer);
    IOUserClient* client = new IOUserClient;
    hx::test::RingMemory ring;
    ring->_layout(kChannels, 48000, 0);
    int slot = -1;
    ASSERT_TRUE(dd->attachClient(client, ring.sm, 1, slot, 512));
    dd->rtsCheckAttachClients(0, 0, 1);
    // Every frame different on every channel, negative values too.
    std::vector<int32_t> block(3 * kFrames * kChannels);
    for (uint32_t f = 0; f < 3 * kFrames; ++f)
        for (uint32_t c = 0; c < kChannels; ++c)
            block[f * kChannels + c] =
                int32_t(((f * 40503u + c * 0x155555u + 0x9E3779u) & 0xFFFFFF) << 8) >> 8;
    ring->writeFrames(block.data(), 3 * kFrames, 0);

    // Packet 0 with table A; packet 1 with A though B lands halfway through
    // its mix; packet 2 with B.
    const Table* expected[3] = {&a, &a, &b};
    for (uint32_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        gHook.armed = p == 1;
        std::vector<uint32_t> wire(kFrames * kChannels);
        dd->rtsIsocOutput(reinterpret_cast<char*>(wire.data()), uint32_t(wire.size() * 4),
                          p * kFrames, kFrames, nullptr);
        EXPECT_FALSE(gHook.armed);
        ASSERT_EQ(gHook.input.size(), wire.size());
        for (uint32_t i = 0; i < wire.size(); ++i)
            ASSERT_EQ(gHook.input[i], uint32_t(block[p * kFrames * kChannels + i]) << 8) << i;
        const std::vector<uint32_t> want = reference(gHook.input, *expected[p]);
        for (uint32_t f = 0; f < kFrames; ++f)
            for (uint32_t c = 0; c < kChannels; ++c)
                ASSERT_EQ(wire[f * kChannels + c], want[f * kChannels + c])
                    << "frame " << f << " channel " << c;
    }
    // The mix of packet 1 under B differs from A's in its second half: the
    // row above sees a torn packet.
    EXPECT_NE(reference(gHook.input, a), reference(gHook.input, b));
    EXPECT_EQ(dd->leftFraction(0).nNumerator, 115);

    // The log: A from frame 0, B from packet 2's first frame, nothing else.
    const std::vector<MixerTableRecord> log = dd->mixerTableLog();
    ASSERT_EQ(log.size(), 2u);
    expectRecord(log[0], 0, a);
    expectRecord(log[1], 2 * kFrames, b);
    EXPECT_EQ(log[1].generation, log[0].generation + 1);
    EXPECT_EQ(dd->mixerTableLogLost(), 0u);

    dd->detachAllClients();
    client->release();
}

} // namespace
