// The kernel output mixer's log in the machine's facts: on a streaming
// HX-5100, a request 55 gives a new set of tables that the log names with
// the first output frame it applied to, values and all, and the log crosses
// to another process as text unchanged.
#include <gtest/gtest.h>

#include "abi/QN_RequestCodes.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "tests/sim/harness/kernel/HarnessRows.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::MachineFacts;
using hx::harness::rows::dispatch;
using hx::harness::rows::record;

TEST(MixerTablesFacts, ARequest55IsLoggedWithItsFirstFrameAndCrossesAsText) {
    ClientHarness h;
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(300000);
    const MachineFacts before = h.machine().facts();
    ASSERT_FALSE(before.mixerTables.empty());
    const MixerTableRecord taken = before.mixerTables.back();
    ASSERT_GE(taken.channels, 2u);

    QN_Dispatch one = record(EQN_SetMixerFraction);
    one.data.cMixerFraction = {1, {115, 649}, {204, 577}};
    ASSERT_EQ(dispatch(h, one), kIOReturnSuccess);
    h.run(100000);

    const MachineFacts after = h.machine().facts();
    EXPECT_EQ(after.mixerTablesLost, 0u);
    ASSERT_EQ(after.mixerTables.size(), before.mixerTables.size() + 1);
    const MixerTableRecord& set = after.mixerTables.back();
    EXPECT_EQ(set.generation, taken.generation + 1);
    EXPECT_GT(set.firstFrame, taken.firstFrame);
    EXPECT_EQ(set.channels, taken.channels);
    EXPECT_EQ(set.left[1].nNumerator, 115);
    EXPECT_EQ(set.left[1].nDenominator, 649);
    EXPECT_EQ(set.right[1].nNumerator, 204);
    EXPECT_EQ(set.right[1].nDenominator, 577);
    // Everything else as the set before.
    for (uint32_t c = 0; c < set.channels; ++c) {
        if (c == 1) continue;
        EXPECT_EQ(set.left[c].nNumerator, taken.left[c].nNumerator) << c;
        EXPECT_EQ(set.right[c].nDenominator, taken.right[c].nDenominator) << c;
    }
    for (uint32_t k = 0; k < set.channels / 2; ++k)
        EXPECT_EQ(set.routing[k], taken.routing[k]) << k;
    // The new set starts where the packets after the request start: between
    // the output frames played before the request and the end of the run.
    EXPECT_GE(set.firstFrame, before.deviceFramesOut);
    EXPECT_LE(set.firstFrame, after.deviceFramesOut);

    // As text, one line a record, read back the same.
    const MachineFacts read =
        hx::harness::parseMachineFacts(hx::harness::formatMachineFacts(after));
    ASSERT_EQ(read.mixerTables.size(), after.mixerTables.size());
    for (size_t i = 0; i < read.mixerTables.size(); ++i) {
        const MixerTableRecord& a = after.mixerTables[i];
        const MixerTableRecord& b = read.mixerTables[i];
        EXPECT_EQ(b.firstFrame, a.firstFrame) << i;
        EXPECT_EQ(b.generation, a.generation) << i;
        EXPECT_EQ(b.channels, a.channels) << i;
        for (uint32_t c = 0; c < a.channels && c < kMixerLogChannels; ++c) {
            EXPECT_EQ(b.left[c].nNumerator, a.left[c].nNumerator) << i << ' ' << c;
            EXPECT_EQ(b.left[c].nDenominator, a.left[c].nDenominator) << i << ' ' << c;
            EXPECT_EQ(b.right[c].nNumerator, a.right[c].nNumerator) << i << ' ' << c;
            EXPECT_EQ(b.right[c].nDenominator, a.right[c].nDenominator) << i << ' ' << c;
        }
        for (uint32_t k = 0; k < kMixerLogChannels / 2; ++k)
            EXPECT_EQ(b.routing[k], a.routing[k]) << i << ' ' << k;
    }
}

} // namespace
