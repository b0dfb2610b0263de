// hxsim's HAL road, a program on the HAL plug-in, run as a user runs it:
// exit code, the report's HAL fields and the recording, in process and
// against a kernel host child (--transport process).
#include "tests/system/HxsimRun.h"

#include "platform/base/testing/TempRoot.h"
#include "sim/WavReader.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace hx::test::hxsim;

// The report's HAL fields every passing run shows at 48 kHz.
void expectHalFields(std::map<std::string, std::string>& f, const std::string& out) {
    EXPECT_EQ(f["hal plug-in"].rfind("loaded, object ID ", 0), 0u) << out;
    const std::string device = f["hal device"];
    EXPECT_EQ(device.rfind("object ID ", 0), 0u) << out;
    EXPECT_GT(leadingNumber(device.substr(10)), 0u) << device;
    EXPECT_EQ(device.find("status"), std::string::npos) << "stream IDs through 'stm#': " << device;
    EXPECT_NE(f["hal name"].find(" (Bit Accurate)\" (the name programs see in their device "
                                 "lists: "),
              std::string::npos)
        << out;
    EXPECT_EQ(f["hal uid"].rfind("\"", 0), 0u) << out;
    EXPECT_GT(f["hal uid"].size(), 2u) << out;
    EXPECT_EQ(f["hal rate"], "48000 Hz; asked through the rate property 'nsrt': accepted") << out;
    EXPECT_EQ(f["hal routing"], "asked through the routing property 'QnRM': accepted") << out;
    for (const char* key : {"hal format in", "hal format out"}) {
        EXPECT_EQ(f[key].rfind("48000 Hz, linear PCM 'lpcm', float (flags 0x", 0), 0u)
            << key << ": " << f[key];
        EXPECT_NE(f[key].find(", 2 channels, 32 bit, 8 bytes per frame"), std::string::npos)
            << key << ": " << f[key];
    }
    EXPECT_EQ(f["hal latency"].find("status"), std::string::npos) << f["hal latency"];
    EXPECT_EQ(f["hal latency"].rfind("in ", 0), 0u) << f["hal latency"];
    EXPECT_EQ(f["rate"], "48000 Hz (asked 48000 Hz)") << out;
    EXPECT_EQ(f["result"], "pass") << out;
}

TEST(HxsimHalRoad, TheDefaultRoadPlaysAndRecordsThroughThePlugIn) {
    hx::test::TempRoot root;
    const CommandRun run =
        runCommand(hxsimAsGiven(root.path(), "--road hal --virtual-clock --seconds 1"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    expectHalFields(f, run.out);
    EXPECT_EQ(f["transport"], "in-process");
    EXPECT_EQ(f["hal frame size"], "256 frames, the plug-in's default (not asked)") << run.out;
    // The frames the client played against the run's second, said in frames;
    // the run counts from the IO's start, before the client's first cycle.
    EXPECT_TRUE(framesOutSaysItsDifference(f)) << f["frames out"] << "\n" << f["run"];
    // A shortfall is made of the first cycle's lateness and the frames
    // played ahead of the clock the loopback line counts from there.
    if (f["frames out"].find(" fewer than the run's ") != std::string::npos) {
        EXPECT_EQ(framesOutJoinsTheLoopback(f), "") << f["frames out"] << "\n" << f["loopback"];
    }
    EXPECT_NE(f["run"].find("; counted from the IO's start to its stop"), std::string::npos)
        << f["run"];
    // Every file under the root is one the report names: the recording,
    // the logs, the installed plug-in and its stored preferences.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
        if (e.is_regular_file())
            EXPECT_TRUE(namesFile(run.out, e.path().string())) << e.path() << "\n" << run.out;
    // One IO cycle per 256 frames of the second, less the start-up; the
    // cycles' frames each way.
    const std::string io = f["hal io"];
    EXPECT_GT(leadingNumber(io), 48000u / 256 * 8 / 10) << io;
    EXPECT_NE(io.find(" cycles, "), std::string::npos) << io;
    EXPECT_GT(leadingNumber(io.substr(io.find(" cycles, ") + 9)), 38400u) << io;
    EXPECT_EQ(f.count("layer device"), 0u) << "the device road's fields stay out";
    EXPECT_EQ(f["lost frames"],
              "0 (fifo underruns 0, fifo overruns 0, dropped 0, repeated 0, capture lost 0)");
    EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
    EXPECT_GT(leadingNumber(f["match"].substr(5)), 24000u) << f["match"];
    // The loopback's figures are derived on the page from the others.
    EXPECT_EQ(loopbackArithmetic(f["loopback"], leadingNumber(f["frames in"]),
                                 leadingNumber(f["latency"]), 1),
              "")
        << f["loopback"];
    // The kernel's notices to its clients, counted by name, as on the
    // server road; the stream's restarts said in words among the causes.
    const std::string changes = f["state changes"];
    EXPECT_GT(leadingNumber(changes), 0u) << run.out;
    for (const char* kind : {": configured ", ", client came 1", ", client left 1"})
        EXPECT_NE(changes.find(kind), std::string::npos) << kind << "\n" << run.out;
    EXPECT_NE(f["loss causes"].find("stream breaks (the kernel's stream restarts) none, "),
              std::string::npos)
        << f["loss causes"];
    EXPECT_NE(f["hal name"].find("for every program but four DJ programs, which see the name "
                                 "without it;"),
              std::string::npos)
        << f["hal name"];

    // The recording: 24-bit stereo at the rate, as many frames as the
    // report says, from where the ramp came back (its first frame is the
    // ramp's frame 0, silence nowhere).
    hx::sim::WavSound wav;
    std::string error;
    const std::string path = root.path() + "/Users/Shared/hxsim/loopback.wav";
    ASSERT_TRUE(hx::sim::readWav(path, wav, error)) << error;
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_EQ(wav.bits, 24u);
    EXPECT_NE(f["recording"].find("(" + std::to_string(wav.frames()) + " frames"),
              std::string::npos)
        << f["recording"] << " against " << wav.frames();
    EXPECT_GT(wav.frames(), 24000u);
}

TEST(HxsimHalRoad, RatesFrameSizesAndRoutingGoThroughTheProperties) {
    struct Case {
        const char* args;
        const char* rate;
        const char* frameSize;
    };
    const Case cases[] = {
        {"--rate 96000 --frame-size 64",
         "96000 Hz; asked through the rate property 'nsrt': accepted",
         "64 frames; asked through the frame size property 'fsiz': accepted"},
        {"--rate 96000 --frame-size 4096",
         "96000 Hz; asked through the rate property 'nsrt': accepted",
         "4096 frames; asked through the frame size property 'fsiz': accepted"},
        {"--rate 44100 --frame-size 512",
         "44100 Hz; asked through the rate property 'nsrt': accepted",
         "512 frames; asked through the frame size property 'fsiz': accepted"},
        // The mixer's halved sum ('QnRM' clear, 'QnMF' per channel) comes
        // back with each sample's lowest bit cleared toward zero.
        {"--routing mix", "48000 Hz; asked through the rate property 'nsrt': accepted",
         "256 frames, the plug-in's default (not asked)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        hx::test::TempRoot root;
        const CommandRun run = runCommand(hxsimAsGiven(
            root.path(), std::string("--road hal --virtual-clock --seconds 0.5 ") + c.args));
        ASSERT_EQ(run.status, 0) << run.out;
        auto f = fields(run.out);
        EXPECT_EQ(f["hal rate"], c.rate);
        EXPECT_EQ(f["hal frame size"], c.frameSize);
        EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
        EXPECT_EQ(f["result"], "pass");
    }
}

TEST(HxsimHalRoad, TheHalRoadAgainstAKernelHostChild) {
    hx::test::TempRoot root;
    const CommandRun run =
        runCommand(hxsimAsGiven(root.path(), "--road hal --transport process --seconds 2"));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    EXPECT_EQ(f["transport"], "process");
    expectHalFields(f, run.out);
    EXPECT_GT(leadingNumber(f["hal io"]), 0u) << f["hal io"];
    EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
    EXPECT_GT(loopbackCounts(f["loopback"]).counted, 0u) << f["loopback"];
    EXPECT_GE(loopbackCounts(f["loopback"]).asked, leastAsked(48000, 2)) << f["loopback"];
    EXPECT_EQ(loopbackCounts(f["loopback"]).matched, loopbackCounts(f["loopback"]).counted)
        << f["loopback"];
    EXPECT_NE(f["loopback"].find("; lost 0: none"), std::string::npos) << f["loopback"];
    EXPECT_NE(f["loss causes"].find(", unexplained 0"), std::string::npos) << f["loss causes"];
    EXPECT_EQ(pacingReleases(f["loss causes"]), 0u) << f["loss causes"];
    EXPECT_EQ(f["result"], "pass") << run.out;
}

TEST(HxsimHalRoad, OptionsTheRoadCannotHave) {
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"--road lane", "--road must be server, hal, device or kernel, not lane"},
        {"--device farlane1", "--device farlane1 runs on the kernel road only (--road kernel)"},
        {"--road device --device bulk", "--device bulk runs on the kernel road only"},
        {"--frame-size 32", "--frame-size must be a whole number from 64 to 8192, not 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        hx::test::TempRoot root;
        const CommandRun run = runCommand(hxsimAsGiven(root.path(), c.args) + " 2>&1");
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
}

} // namespace
