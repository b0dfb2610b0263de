// The meters read the HAL bridge's levels on the main thread while the
// device layer's audio thread writes them in the level IO procedure (run
// under the thread sanitizer as well).
#include "device/ZrOSXDevice.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

namespace hx::panel::test {
namespace {

class LevelsAcrossThreads : public PanelFixture {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.loopback = false; // the model's ramp on the input
        return o;
    }
};

TEST_F(LevelsAcrossThreads, TheMainThreadReadsWhileTheIOThreadMeasures) {
    ASSERT_NE(klh_create(), nullptr);
    klh_open();
    settle();
    ASSERT_NE(gHALBridge->selectedDevice(), nullptr);
    ASSERT_EQ(gHALBridge->selectedDevice()->startedProcCount(), 1);
    float levels[32];
    int measured = 0;
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(klh_getInLevels(levels), levels);
        for (float l : levels) {
            ASSERT_GE(l, 0.0f);
            ASSERT_LE(l, 1.0f);
        }
        measured += levels[0] > 0.0f;
        harness->idle(1'000);
    }
    EXPECT_GT(measured, 0);
    klh_close();
    settle();
    EXPECT_EQ(gHALBridge->selectedDevice()->startedProcCount(), 0);
}

} // namespace
} // namespace hx::panel::test
