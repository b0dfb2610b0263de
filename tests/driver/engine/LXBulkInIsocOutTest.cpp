// The brand's two bulk-in/isochronous-out products, the LX150 (4 in, 4 out)
// and the LX610 (6 in, 6 out), on their own model through the client harness
// on the virtual clock: the driver configures both directions at their
// channel counts, input over bulk and output isochronously paced by the
// feedback endpoint, and the client's ramp comes back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "abi/ProductIdentities.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrProductTable.h"
#include "platform/kern/OSContainers.h"
#include "platform/usb/devices/LXRoutingModel.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "tests/sim/harness/kernel/HarnessRows.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::HarnessOptions;
using hx::harness::HarnessReport;
using hx::harness::rows::dispatch;
using hx::harness::rows::record;
using hx::usb::devices::LXRoutingModel;
using hx::usb::devices::LXRoutingProduct;

struct LXCase {
    const char* name;
    uint16_t product;
    LXRoutingProduct model;
    uint32_t rate;
};

class LXBulkInIsocOut : public ::testing::TestWithParam<LXCase> {};

// The harness's options for one product on its own model at a rate: the
// driver's own rules for the product, without a features record.
HarnessOptions productOptions(const char* name, uint16_t product, LXRoutingProduct which,
                              uint32_t rate) {
    HarnessOptions o;
    o.vendorID = kKorvexVendorID;
    o.productID = product;
    o.model = std::make_shared<LXRoutingModel>(
        hx::usb::devices::HX5100Identity{kKorvexVendorID, product, 0x0100, "KORVEX", name,
                                         "SN0150"},
        which);
    o.specific = [] { return OSDictionary::withCapacity(1); };
    o.rate = rate;
    o.channels = LXRoutingModel::inputChannelsOf(which);
    o.outChannels = o.channels;
    return o;
}

TEST_P(LXBulkInIsocOut, BothDirectionsStreamAndTheRampComesBackWhole) {
    const LXCase c = GetParam();
    const uint32_t channels = LXRoutingModel::inputChannelsOf(c.model);
    ASSERT_EQ(LXRoutingModel::outputChannelsOf(c.model), channels);
    EXPECT_TRUE(ZrIsListedProduct(ZrProductList::QuarnelBulkInIsocOut, kKorvexVendorID, c.product));
    HarnessOptions o = productOptions(c.name, c.product, c.model, c.rate);
    auto model = std::static_pointer_cast<LXRoutingModel>(o.model);
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(1000000);
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    EXPECT_TRUE(h.device()->isQuarnelBulkInIsocOutDevice());
    EXPECT_EQ(r.inChannels, channels);
    EXPECT_EQ(r.outChannels, channels);
    EXPECT_EQ(r.resolution, 24u);
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(model->rate(), c.rate);
    // Both directions moved on their own pipes: bulk blocks in, isochronous
    // packets out, feedback polled.
    const auto stats = model->stats();
    EXPECT_GT(stats.inPackets, 0u);
    EXPECT_GT(stats.outPackets, 0u);
    EXPECT_EQ(stats.outBadPackets, 0u);
    EXPECT_GT(stats.feedbackPackets, 0u);
    // The ramp the client played came back whole: one latency, every frame
    // after the first cycle matched, nothing silent, late or differing.
    hx::harness::rows::expectWholeLoopback(r, uint64_t(c.rate) * 8 / 10);
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_TRUE(r.loopback->pass()) << r.loopback->failure();
    EXPECT_EQ(r.fifoUnderrunFrames, 0u);
    EXPECT_EQ(r.fifoOverrunFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Products, LXBulkInIsocOut,
    ::testing::Values(LXCase{"LX150", kKorvexLX150ProductID, LXRoutingProduct::LX150, 48000},
                      LXCase{"LX150At96k", kKorvexLX150ProductID, LXRoutingProduct::LX150, 96000},
                      LXCase{"LX610", kKorvexLX610ProductID, LXRoutingProduct::LX610, 48000},
                      LXCase{"LX610At44k", kKorvexLX610ProductID, LXRoutingProduct::LX610, 44100}),
    [](const ::testing::TestParamInfo<LXCase>& i) { return std::string(i.param.name); });

// The input peaks (request 72) on the bulk-in path are taken after the
// input post-processor, so they follow the ring's channels; and a routing
// request (40) made while the stream runs reaches the running transport's
// post-processor. Each product routes its input pairs away from their own
// (the LX150 swaps its two pairs, the LX610 rotates its three); the device
// sends its own ramp, whose channels differ by a wide stride. Each peak must
// be its ring channel's largest sample (the frames the client read, plus
// those still on their way) and so come from the device channel the routing
// put there; peaks taken before the post-processor, or a transport still
// running the configuration's post-processor, would sit a whole stride away.
struct PeaksCase {
    const char* name;
    uint16_t product;
    LXRoutingProduct model;
    uint32_t routing[3]; // the device pair each ring pair takes
};

class LXBulkInPeaks : public ::testing::TestWithParam<PeaksCase> {};

TEST_P(LXBulkInPeaks, FollowTheRingsChannelsUnderTheRoutingSetWhileStreaming) {
    const PeaksCase c = GetParam();
    const uint32_t channels = LXRoutingModel::inputChannelsOf(c.model);
    const uint32_t pairs = channels / 2;
    HarnessOptions o = productOptions(c.name, c.product, c.model, 48000);
    auto model = std::static_pointer_cast<LXRoutingModel>(o.model);
    o.loopback = false; // the device's own ramp on its inputs
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(200000);

    // The routing, changed while the stream runs, is in force from the next
    // block; the frames already on their way pass first.
    for (uint32_t pair = 0; pair < pairs; ++pair) {
        QN_Dispatch route = record(EQN_SetRouting);
        route.data.cRoutingRequest = {1, pair, c.routing[pair]};
        ASSERT_EQ(dispatch(h, route), kIOReturnSuccess);
    }
    h.run(100000);
    QN_Dispatch cleared = record(EQN_TakeInputLevels);
    ASSERT_EQ(dispatch(h, cleared), kIOReturnSuccess);
    const size_t from = h.recordedInput().size();
    h.run(300000);
    QN_Dispatch take = record(EQN_TakeInputLevels);
    ASSERT_EQ(dispatch(h, take), kIOReturnSuccess);
    EXPECT_TRUE(h.device()->isStreamingStarted());

    const std::vector<int32_t>& in = h.recordedInput();
    ASSERT_GT(in.size(), from + channels * 48000 / 10);
    std::vector<int32_t> largest(channels, 0);
    for (size_t i = from; i < in.size(); ++i)
        largest[i % channels] = std::max(largest[i % channels], in[i]);
    constexpr uint32_t kStride = hx::usb::devices::ChannelRamp::kStride;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        SCOPED_TRACE(ch);
        const uint32_t value = uint32_t(largest[ch]) >> 8;
        // The routing is in force: the ring's channel holds the device
        // channel its pair was routed from.
        EXPECT_EQ((value - 1) / kStride, 2 * c.routing[ch / 2] + ch % 2);
        const int32_t peak = take.data.iLevels[ch];
        EXPECT_GE(peak, largest[ch]);
        EXPECT_LE(int64_t(peak) - largest[ch], int64_t(4800) << 8); // at most 0.1 s on the way
    }
}

INSTANTIATE_TEST_SUITE_P(
    Products, LXBulkInPeaks,
    ::testing::Values(PeaksCase{"LX150", kKorvexLX150ProductID, LXRoutingProduct::LX150, {1, 0, 0}},
                      PeaksCase{
                          "LX610", kKorvexLX610ProductID, LXRoutingProduct::LX610, {1, 2, 0}}),
    [](const ::testing::TestParamInfo<PeaksCase>& i) { return std::string(i.param.name); });

} // namespace
