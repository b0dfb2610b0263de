// The master send and return knobs: the controller keeps their positions
// and turns them into gains for the unit's words. Every position's gain
// gives the word the knob's own text gives, and the text's gain gives the
// position back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "apps/control-panel/core/QnHX5100AppDelegate.h"

namespace hx::panel::test {
namespace {

TEST(MasterKnob, EveryPositionAndItsTextGiveTheSameWord) {
    for (int p = 0; p <= int(kMasterKnobTop); ++p) {
        // The knob's text at this position, as the mixer pane reads it.
        char text[8];
        std::snprintf(text, sizeof text, "%.2f", p / kMasterKnobTop);
        const float shown = std::strtof(text, nullptr);
        const auto paneWord = std::int32_t(std::trunc(shown * 32767.0f));
        const auto kept = masterKnobPosition(shown);
        EXPECT_EQ(kept, float(p)) << text;
        EXPECT_EQ(std::int32_t(std::trunc(32767.0 * masterKnobGain(kept))), paneWord) << text;
    }
}

TEST(MasterKnob, GainsAndPositionsStayWithinTheKnob) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [position, gain] : {std::pair{-5.0f, 0.0f}, std::pair{250.0f, 1.0f},
                                         std::pair{nan, 0.0f}, std::pair{50.0f, 0.5f}})
        EXPECT_EQ(masterKnobGain(position), gain) << position;
    for (const auto& [gain, position] : {std::pair{-0.2f, 0.0f}, std::pair{3.0f, 100.0f},
                                         std::pair{nan, 0.0f}, std::pair{0.004f, 0.0f}})
        EXPECT_EQ(masterKnobPosition(gain), position) << gain;
}

} // namespace
} // namespace hx::panel::test
