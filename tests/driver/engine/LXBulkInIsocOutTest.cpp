// The brand's two bulk-in/isochronous-out products, the LX150 (4 in, 4 out)
// and the LX610 (6 in, 6 out), on their own model through the client harness
// on the virtual clock: the driver configures both directions at their
// channel counts, input over bulk and output isochronously paced by the
// feedback endpoint, and the client's ramp comes back whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "abi/ProductIdentities.h"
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
using hx::usb::devices::LXRoutingModel;
using hx::usb::devices::LXRoutingProduct;

struct LXCase {
    const char* name;
    uint16_t product;
    LXRoutingProduct model;
    uint32_t rate;
};

class LXBulkInIsocOut : public ::testing::TestWithParam<LXCase> {};

TEST_P(LXBulkInIsocOut, BothDirectionsStreamAndTheRampComesBackWhole) {
    const LXCase c = GetParam();
    const uint32_t channels = LXRoutingModel::inputChannelsOf(c.model);
    ASSERT_EQ(LXRoutingModel::outputChannelsOf(c.model), channels);
    EXPECT_TRUE(ZrIsListedProduct(ZrProductList::QuarnelBulkInIsocOut, kKorvexVendorID, c.product));
    auto model = std::make_shared<LXRoutingModel>(
        hx::usb::devices::HX5100Identity{kKorvexVendorID, c.product, 0x0100, "KORVEX", c.name,
                                         "SN0150"},
        c.model);
    HarnessOptions o;
    o.vendorID = kKorvexVendorID;
    o.productID = c.product;
    o.model = model;
    // The driver's own rules for the product, without a features record.
    o.specific = [] { return OSDictionary::withCapacity(1); };
    o.rate = c.rate;
    o.channels = channels;
    o.outChannels = channels;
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

} // namespace
