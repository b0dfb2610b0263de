// The settings and the configured flag a user process can write in the
// driver's shared area decide nothing of the stream: the HX-5100 model in
// loopback on the virtual clock, with a user rewriting the settings in the
// middle of a configuration, or clearing the configured flag while the
// device streams, still comes back bit-exact at the settings the client
// asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "driver/engine/ZrDevice.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/StatedRoundTrip.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::HarnessOptions;
using hx::harness::HarnessReport;
using hx::usb::devices::HX5100Model;

// When armed, the model writes these settings into the driver's shared
// area as the first SET_INTERFACE to a streaming alternate arrives: a user
// process rewriting them while a configuration runs.
class RewritingModel : public HX5100Model {
public:
    RewritingModel() : HX5100Model(2, hx::usb::devices::hx5100Identity()) {}
    std::atomic<DriverSM*> rewrite{nullptr};
    std::atomic<int> rewrites{0};
    static constexpr QnChannelSettings kWritten{12345, 32, 7, 32, 7, 0};

protected:
    void onSetInterface(uint8_t interface, uint8_t alternate) override {
        HX5100Model::onSetInterface(interface, alternate);
        if (alternate == 0) return;
        if (DriverSM* sm = rewrite.exchange(nullptr)) {
            sm->mChannelSettings = kWritten;
            ++rewrites;
        }
    }
};

bool sameSettings(const QnChannelSettings& a, const QnChannelSettings& b) {
    return a.Frequency == b.Frequency && a.InChannels == b.InChannels &&
           a.InResolution == b.InResolution && a.OutChannels == b.OutChannels &&
           a.OutResolution == b.OutResolution;
}

// Every frame from the first signal on matched, at the round trip the
// kernel's rings state (the run states it: hx::sim::kernelRoadRoundTrip).
void expectBitExact(const HarnessReport& r) {
    SCOPED_TRACE(hx::harness::describe(r));
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
    EXPECT_EQ(r.loopback->roundTripTimelines, 1u);
    ASSERT_TRUE(r.latencyKnown);
    EXPECT_TRUE(r.latencyConstant);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.mismatches, 0u);
    EXPECT_GT(r.framesChecked, 20000u);
}

TEST(SharedSettings, ARewriteDuringAConfigurationReachesNothing) {
    auto model = std::make_shared<RewritingModel>();
    HarnessOptions o;
    o.model = model;
    o.rate = 48000;
    o.channels = 2;
    // The HX-5100's own model, rewriting the area only: the kernel's rings
    // state its round trip as for the one the harness builds.
    o.expectedRoundTrip = hx::sim::loopback::kernelRoundTrip(o.rate, o.loopbackDelayFrames);
    ClientHarness h(o);
    ASSERT_TRUE(h.boot()) << h.lastError();
    ASSERT_TRUE(h.openClient()) << h.lastError();
    DriverSM* sm = h.device()->getDriverSM();
    ASSERT_NE(sm, nullptr);
    model->rewrite = sm;
    ASSERT_TRUE(h.configure()) << h.lastError();
    ASSERT_EQ(model->rewrites.load(), 1) << "the rewrite came during the configuration";

    EXPECT_EQ(model->sampleRate(), 48000u) << "the rate set on the device";
    const ZrFramePatternObserver& pattern = h.device()->getFramePattern();
    EXPECT_EQ(pattern.nominalPerMs(), 48u);
    EXPECT_EQ(pattern.outChannels(), 2u);
    const QnChannelSettings& current = h.device()->getCurrentSettings();
    EXPECT_EQ(current.Frequency, 48000u);
    EXPECT_EQ(current.InChannels, 2u);
    EXPECT_EQ(current.OutChannels, 2u);
    EXPECT_TRUE(sameSettings(sm->mChannelSettings, current))
        << "the shared area shows what was configured, not what was written";

    ASSERT_TRUE(h.setRouting() && h.attachRing()) << h.lastError();
    const AudioSM* ring = h.clientRing();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->mChannelsPerFrame, 2u);
    h.run(500000);
    expectBitExact(h.report());
    EXPECT_EQ(model->sampleRate(), 48000u);
}

// 0 written at the configured flag while streaming: the next configuration
// still undoes the running one (interfaces back to alternate 0 before
// SET_CONFIGURATION), and the stream comes back bit-exact.
TEST(SharedSettings, AClearedConfiguredFlagStillUnconfiguresAndTheStreamComesBack) {
    HarnessOptions o;
    o.rate = 48000;
    o.expectedRoundTrip = hx::sim::kernelRoadRoundTrip(o);
    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(500000);
    expectBitExact(h.report());

    DriverSM* sm = h.device()->getDriverSM();
    ASSERT_NE(sm, nullptr);
    __atomic_store_n(&sm->mConfigured, 0u, __ATOMIC_RELEASE);
    h.model()->clearTrace();
    ASSERT_TRUE(h.configure()) << h.lastError();
    bool interfacesReset = false, configurationSet = false;
    for (const auto& e : h.model()->trace()) {
        const uint8_t request = e.setup.bRequest;
        if (request == StandardUSB::kDeviceRequestSetInterface && e.setup.wValue == 0 &&
            !configurationSet)
            interfacesReset = true;
        if (request == StandardUSB::kDeviceRequestSetConfiguration) configurationSet = true;
    }
    EXPECT_TRUE(interfacesReset) << "the interfaces went back before SET_CONFIGURATION";
    EXPECT_TRUE(configurationSet);
    EXPECT_EQ(__atomic_load_n(&sm->mConfigured, __ATOMIC_ACQUIRE), 1u);
    EXPECT_TRUE(h.device()->isStreamingStarted());
    h.restartLoopbackCheck();
    h.run(500000);
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    EXPECT_TRUE(r.matchedAfterRecovery);
    // And the whole recording, the break declared where the client heard
    // it: not a frame lost before, across or after the recovery.
    ASSERT_TRUE(r.loopback.has_value());
    EXPECT_EQ(r.loopback->lost(), 0u) << r.loopback->failure();
    EXPECT_EQ(r.loopback->roundTripTimelines, 1u);
    EXPECT_GT(r.framesCheckedAfterRecovery, 20000u);
}

} // namespace
