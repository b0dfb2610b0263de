// The kernel road's client faults as hxsim runs them: a dropout of the input
// the client reads (the stream going on in step) and its first frames played
// silent. In process and across processes the run fails, exit 1, with
// exactly those frames lost under their class (the dropout's silent, the
// first frames missing: they never came back), and nothing else lost. The
// same run without the fault passes.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/testing/TempRoot.h"
#include "tests/system/HxsimRun.h"

using namespace hx::test::hxsim;

namespace {

struct FaultCase {
    const char* name;
    const char* transport;
    const char* fault; // hxsim's options for it ("": none)
    const char* lost;  // the loopback line's lost frames ("": none)
};

class HxsimKernelFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HxsimKernelFaults, TheRunFailsWithTheFramesUnderTheirClass) {
    const FaultCase c = GetParam();
    hx::test::TempRoot root;
    const std::string args =
        std::string("--transport ") + c.transport + " --virtual-clock --seconds 1 " + c.fault;
    const CommandRun run = runCommand(hxsim(root.path(), args));
    auto f = fields(run.out);
    const LoopbackCounts counts = loopbackCounts(f["loopback"]);
    ASSERT_GT(counts.counted, 40000u) << run.out;
    const std::string lost = c.lost;
    if (lost.empty()) {
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(counts.matched, counts.counted) << f["loopback"];
        EXPECT_EQ(f["result"], "pass") << run.out;
        return;
    }
    EXPECT_EQ(run.status, 1) << run.out;
    // Exactly the fault's frames, under their class, and the rest matched.
    EXPECT_NE(f["loopback"].find("lost " + lost), std::string::npos) << f["loopback"];
    EXPECT_EQ(counts.matched + leadingNumber(lost), counts.counted) << f["loopback"];
    EXPECT_NE(f["result"].find("fail"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HxsimKernelFaults,
    ::testing::Values(FaultCase{"NoFaultInProcess", "in-process", "", ""},
                      FaultCase{"ADropoutInProcess", "in-process",
                                "--dropout-at 0.5 --dropout-frames 480", "480: 480 silent"},
                      FaultCase{"ADropoutAcrossProcesses", "process",
                                "--dropout-at 0.5 --dropout-frames 480", "480: 480 silent"},
                      FaultCase{"TheFirstFramesSilentInProcess", "in-process",
                                "--silent-first-frames 500", "500: 500 missing"},
                      FaultCase{"TheFirstFramesSilentAcrossProcesses", "process",
                                "--silent-first-frames 500", "500: 500 missing"}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

} // namespace
