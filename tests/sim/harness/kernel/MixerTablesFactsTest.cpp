// The kernel output mixer's log in the machine's facts: on a streaming
// HX-5100, a request 55 gives a new set of tables that the log names with
// the first output frame it applied to, values and all, and the log crosses
// to another process as text unchanged. The requests 55 of the control
// clients (the control panel's road) are counted by channel with their
// first and last fractions.
#include <gtest/gtest.h>

#include "abi/QN_RequestCodes.h"
#include "platform/iokit/IOKitLib.h"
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

// One request 55 through a connection of the client type.
IOReturn fractionThrough(io_connect_t c, int32_t channel, QN_Fraction left, QN_Fraction right) {
    QN_Dispatch d = record(EQN_SetMixerFraction);
    d.data.cMixerFraction = {channel, left, right};
    size_t size = sizeof d;
    return IOConnectCallStructMethod(c, 0, &d, sizeof d, &d, &size);
}

TEST(MixerTablesFacts, AControlClientsRequests55AreCountedPerChannelWithTheirFirstAndLast) {
    ClientHarness h;
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(100000);
    EXPECT_TRUE(h.machine().facts().fractionRequests.empty());
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching("ZrKernelDeviceKorvexHX5100"), &it),
              KERN_SUCCESS);
    const io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    ASSERT_NE(service, 0u);
    io_connect_t control = 0;
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 2, &control), KERN_SUCCESS);
    ASSERT_EQ(fractionThrough(control, 0, {204, 577}, {0, 1}), kIOReturnSuccess);
    ASSERT_EQ(fractionThrough(control, 0, {160, 577}, {1, 2}), kIOReturnSuccess);
    ASSERT_EQ(fractionThrough(control, 0, {115, 649}, {3, 4}), kIOReturnSuccess);
    ASSERT_EQ(fractionThrough(control, 1, {0, 1}, {204, 577}), kIOReturnSuccess);
    // A channel outside the mixer is refused and not counted; another
    // request of the control client is not a request 55.
    EXPECT_NE(fractionThrough(control, 32, {1, 1}, {1, 1}), kIOReturnSuccess);
    QN_Dispatch routing = record(EQN_GetRoutingMatrix);
    size_t size = sizeof routing;
    EXPECT_EQ(IOConnectCallStructMethod(control, 0, &routing, sizeof routing, &routing, &size),
              kIOReturnSuccess);
    IOServiceClose(control);
    IOObjectRelease(service);

    const MachineFacts facts = h.machine().facts();
    ASSERT_EQ(facts.fractionRequests.size(), 2u);
    const hx::harness::FractionRequests& first = facts.fractionRequests.at(0);
    EXPECT_EQ(first.count, 3u);
    EXPECT_EQ(first.firstLeft.nNumerator, 204);
    EXPECT_EQ(first.firstLeft.nDenominator, 577);
    EXPECT_EQ(first.firstRight.nDenominator, 1);
    EXPECT_EQ(first.lastLeft.nNumerator, 115);
    EXPECT_EQ(first.lastLeft.nDenominator, 649);
    EXPECT_EQ(first.lastRight.nNumerator, 3);
    EXPECT_EQ(first.lastRight.nDenominator, 4);
    const hx::harness::FractionRequests& second = facts.fractionRequests.at(1);
    EXPECT_EQ(second.count, 1u);
    EXPECT_EQ(second.lastRight.nNumerator, 204);
    // The audio clients' requests are counted by code as before, apart.
    EXPECT_EQ(facts.requestsServed.count(EQN_SetMixerFraction), 0u);

    // As text, one line a channel, read back the same.
    const MachineFacts read =
        hx::harness::parseMachineFacts(hx::harness::formatMachineFacts(facts));
    ASSERT_EQ(read.fractionRequests.size(), 2u);
    for (const auto& [channel, r] : facts.fractionRequests) {
        const hx::harness::FractionRequests& b = read.fractionRequests.at(channel);
        EXPECT_EQ(b.count, r.count);
        for (int k = 0; k < 4; ++k) {
            const QN_Fraction* a[] = {&r.firstLeft, &r.firstRight, &r.lastLeft, &r.lastRight};
            const QN_Fraction* c[] = {&b.firstLeft, &b.firstRight, &b.lastLeft, &b.lastRight};
            EXPECT_EQ(c[k]->nNumerator, a[k]->nNumerator) << channel << ' ' << k;
            EXPECT_EQ(c[k]->nDenominator, a[k]->nDenominator) << channel << ' ' << k;
        }
    }
}

} // namespace
