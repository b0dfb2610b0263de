// hxsim's device road (--road device), the user-space device layer without
// the HAL plug-in, run as a user runs it: exit code and report fields; and
// the kernel road beside it.
#include "tests/system/HxsimRun.h"

#include "platform/base/testing/TempRoot.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace hx::test::hxsim;

// The device road runs for one second on the virtual clock, so its frame counts and latency
// figures are fixed and can be checked exactly.
TEST(HxsimDeviceRoad, TheDeviceRoadPlaysAndRecordsThroughTheDeviceLayer) {
    hx::test::TempRoot root;
    const CommandRun run =
        runCommand(hxsimAsGiven(root.path(), "--road device --virtual-clock --seconds 1"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    // The layer's device name must carry the " (Bit Accurate)" suffix followed by its UID.
    EXPECT_NE(f["layer device"].find(" (Bit Accurate)\", UID \""), std::string::npos) << run.out;
    // The suffix is the device layer's own: this road loads no HAL plug-in.
    EXPECT_NE(f["layer device"].find("\" (Bit Accurate)\" that the device layer adds, on this "
                                     "road as in the HAL plug-in, which is made of it,"),
              std::string::npos)
        << f["layer device"];
    // The layer's program type is not the kernel's client type, and says so.
    EXPECT_EQ(f["layer client"],
              "program type 18 (the device layer's type for the program it runs in, by the "
              "program's name: 18, a program not on its list of known programs; not the kernel "
              "driver's client type, on the client line), frame size 256")
        << run.out;
    // The client line still names the kernel's audio client, type 0, beside the layer's own
    // program type 18.
    EXPECT_NE(f["client"].find("an audio client (type 0)"), std::string::npos) << f["client"];
    // The firmware in the form the panel's log and the HAL plug-in give it.
    EXPECT_EQ(f["firmware"], "1.2.3.4 (build 4, the last part; the unit's version text, which "
                             "the panel's settings pane shows: \"1.2.3\")");
    // The path sits under the temporary root, so each run's printed lines land in a file of its
    // own.
    EXPECT_EQ(f["printed lines"], root.path() +
                                      "/var/log/hxsim.log.stdout (what the code in hxsim's process "
                                      "printed: the device layer's lines, and the ring library's "
                                      "\"AudioSM::init\" line for each audio ring laid out in this "
                                      "process)");
    // `rfind(prefix, 0) == 0` is a starts-with check: the input and output latencies and the
    // write-ahead must be exactly these values, and only the explanation in parentheses may vary.
    EXPECT_EQ(f["layer latency"].rfind("in 206, out 507 frames, write-ahead 944 (", 0), 0u)
        << run.out;
    // `leadingNumber` reads the number at the start of the field; more than 100 IO cycles must
    // have run in the one second.
    EXPECT_GT(leadingNumber(f["io cycles"]), 100u) << f["io cycles"];
    EXPECT_EQ(f["rate"], "48000 Hz (asked 48000 Hz)");
    EXPECT_EQ(f["resolution"], "24 bit in, 24 bit out");
    EXPECT_EQ(f["lost frames"],
              "0 (fifo underruns 0, fifo overruns 0, dropped 0, repeated 0, capture lost 0)");
    // The field starts with "yes (", five characters, so `substr(5)` begins at the matched count.
    // That count must exceed 24000, half of the second at 48000 Hz.
    EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
    EXPECT_GT(leadingNumber(f["match"].substr(5)), 24000u) << f["match"];
    EXPECT_EQ(f["result"], "pass");
    // The recording must exist under the root after a passing run.
    const std::string wav = root.path() + "/Users/Shared/hxsim/loopback.wav";
    EXPECT_TRUE(std::filesystem::exists(wav));
}

// The device road is run at other frame sizes and at 96 kHz, then the kernel road is run for
// comparison, and finally an option error is checked.
TEST(HxsimDeviceRoad, FrameSizesAndRatesAndTheKernelRoadBeside) {
    struct Case {
        const char* args;
        const char* frameSize;
    };
    // 64 is the smallest frame size the option takes, as the error case at the end shows.
    const Case cases[] = {{"--rate 96000 --frame-size 64", "64"},
                          {"--rate 96000 --frame-size 4096", "4096"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Each case gets a fresh root, so no file from an earlier run can satisfy a later check.
        hx::test::TempRoot root;
        const CommandRun run = runCommand(hxsimAsGiven(
            root.path(), std::string("--road device --virtual-clock --seconds 0.5 ") + c.args));
        ASSERT_EQ(run.status, 0) << run.out;
        auto f = fields(run.out);
        EXPECT_EQ(
            f["layer client"],
            std::string(
                "program type 18 (the device layer's type for the program it runs in, by the "
                "program's name: 18, a program not on its list of known programs; not the kernel "
                "driver's client type, on the client line), frame size ") +
                c.frameSize);
        EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
        EXPECT_EQ(f["result"], "pass");
    }
    hx::test::TempRoot root;
    const CommandRun kernel =
        runCommand(hxsimAsGiven(root.path(), "--virtual-clock --seconds 0.5 --road kernel"));
    ASSERT_EQ(kernel.status, 0) << kernel.out;
    auto f = fields(kernel.out);
    // `count` checks that the field is absent; `operator[]` would insert an empty entry instead.
    EXPECT_EQ(f.count("layer device"), 0u);
    // The kernel road's client writes ahead of the kernel: its recording
    // has the signal back that much later than the round trip found on the
    // positions, and the lines say what each figure is made of.
    const int64_t trip = int64_t(leadingNumber(f["latency"]));
    // 136 = 40 of loopback delay + 96 frames, which is the first 2 ms at 48000 Hz (0.002 × 48000 =
    // 96). Adding the 880 frames of write-ahead gives the recording's 1016.
    EXPECT_EQ(trip, 136) << f["latency"];
    EXPECT_NE(f["latency"].find("the client writes 880 frames ahead of the kernel's output, so "
                                "in its recording a frame comes back 1016 frames (880 + 136)"),
              std::string::npos)
        << f["latency"];
    EXPECT_NE(f["recording"].find(", 1016 frames in: the client's write-ahead 880 + the round "
                                  "trip 136)"),
              std::string::npos)
        << f["recording"];
    EXPECT_NE(f["round trip"].find("stated 136 = 40 the device's loopback delay + 96 the device "
                                   "clock's first 2 ms"),
              std::string::npos)
        << f["round trip"];
    EXPECT_NE(f["loopback"].find("less the silence before it came back: the client's "
                                 "write-ahead 880 and the round trip 136)"),
              std::string::npos)
        << f["loopback"];
    EXPECT_NE(f["loopback"].find(" still on their way at the stop (the input latency 48 + two "
                                 "cycles of 48)"),
              std::string::npos)
        << f["loopback"];
    EXPECT_NE(f["printed lines"].find("the client's own; this road loads no plug-in)"),
              std::string::npos)
        << f["printed lines"];
    EXPECT_NE(f["client"].find("(type 0) that configured the device; its ring in mixing slot 0"),
              std::string::npos)
        << f["client"];
    EXPECT_EQ(f["result"], "pass");
    // This run reuses the kernel run's root. " 2>&1" folds stderr into the captured output, where
    // the option error is printed. 32 is below the minimum of 64, so hxsim exits with status 2
    // before running.
    const CommandRun bad =
        runCommand(hxsimAsGiven(root.path(), "--road device --frame-size 32") + " 2>&1");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.out.find("--frame-size must be a whole number from 64 to 8192, not 32"),
              std::string::npos);
}

} // namespace
