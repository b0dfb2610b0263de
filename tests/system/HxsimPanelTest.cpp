// hxsim's panel step on the server road, as a user runs it, in process and
// across processes: HXControlPanel --session hxsim connects, moves computer
// 1's fader to -6 dB and back and pictures its mixer pane, while every
// recorded frame is checked against the output mixer's tables the kernel
// logged. --no-panel leaves the step out; --drop-frame still fails.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/testing/TempRoot.h"
#include "tests/system/HxsimRun.h"

namespace {

using namespace hx::test::hxsim;

std::string panelRun(const std::string& root, const std::string& args) {
    return "HX_ROOT='" + root + "' HX_LOG=0 '" HXSIM_PATH "' --virtual-clock --seconds 0.3 " +
           args + " 2>&1";
}

// The number after `key` in text, NaN when it is not there.
double numberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? std::nan("") : std::atof(text.c_str() + at + key.size());
}

// The row of the fader handle's top edge in a column of the picture: the
// first row, from `fromY` down, whose pixel is light (the handle's cap).
int handleTop(const std::string& png, int x, int fromY) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return -1;
    const int stride = cairo_image_surface_get_stride(s);
    const int h = cairo_image_surface_get_height(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    int found = -1;
    for (int y = fromY; y < h && found < 0; ++y) {
        const unsigned char* p = d + y * stride + 4 * x;
        if (p[0] > 200 && p[1] > 200 && p[2] > 200) found = y;
    }
    cairo_surface_destroy(s);
    return found;
}

// Whether the picture's pixel at (x, y) is a lit meter's green or a clip
// lamp's red.
enum class Lit { Green, Red };
bool pixelIs(const std::string& png, int x, int y, Lit lit) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    bool is = false;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        const unsigned char* p =
            cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + 4 * x;
        const int b = p[0], g = p[1], r = p[2];
        is = lit == Lit::Green ? g > 150 && r < 140 && b < 80 : r > 180 && g < 90 && b < 90;
    }
    cairo_surface_destroy(s);
    return is;
}

class HxsimPanel : public ::testing::TestWithParam<const char*> {};

TEST_P(HxsimPanel, TheStepMovesTheFaderAndEveryFrameMatchesTheMixersTables) {
    hx::test::TempRoot root;
    const CommandRun run = runCommand(panelRun(root.path(), GetParam()));
    ASSERT_EQ(run.status, 0) << run.out;
    auto f = fields(run.out);
    EXPECT_EQ(f["match"].rfind("yes (", 0), 0u) << f["match"];
    EXPECT_NE(f["loopback"].find("lost 0: none"), std::string::npos) << f["loopback"];
    EXPECT_EQ(f["panel"].rfind("computer 1 fader 0.0 dB → -6.0 dB → 0.0 dB (from 0.000, ", 0), 0u)
        << f["panel"];
    EXPECT_NE(f["routing"].find("then the panel's routing from its connection"), std::string::npos);
    // The panel's requests 55 per channel: the connection's at 0 dB first,
    // then each fader move's ramp of 16 to -6 dB and back, the last at
    // 0 dB again (playback 1's left 204/577).
    const std::string& fractions = f["panel fractions"];
    EXPECT_EQ(fractions.rfind("the panel's gain requests (driver request 55)", 0), 0u) << fractions;
    EXPECT_GE(numberAfter(fractions, ": playback 1 "), 33) << fractions;
    EXPECT_GE(numberAfter(fractions, "; playback 2 "), 33) << fractions;
    const std::string playback1 = fractions.substr(0, fractions.find("; playback 2"));
    EXPECT_NE(playback1.find(", first 204/577 (0.354) left, 204/577 (0.354) right, last the same"),
              std::string::npos)
        << fractions;
    // Each count is shown as what makes it: whole ramps of 16 and the
    // connection's single request.
    for (const char* channel : {": playback 1 ", "; playback 2 "}) {
        const double count = numberAfter(fractions, channel);
        const std::string parts = std::to_string(int(count) / 16) +
                                  " changes of 16 steps each + 1 single request from the "
                                  "connection), first";
        EXPECT_EQ(int(count) % 16, 1) << fractions;
        EXPECT_NE(
            fractions.find(std::string(channel) + std::to_string(int(count)) + " times (" + parts),
            std::string::npos)
            << fractions;
    }
    // The loopback's figures join the others across the panel's two IO
    // restarts: three timelines, the asked frames from the last return on.
    EXPECT_EQ(loopbackArithmetic(f["loopback"], leadingNumber(f["frames in"]),
                                 leadingNumber(f["latency"]), 3),
              "")
        << f["loopback"];
    EXPECT_NE(f["loopback"].find(" recorded when the IO came back after its last restart + "),
              std::string::npos)
        << f["loopback"];
    // Playback 2's fader stayed: its requests, as many, say it did not change.
    const std::string playback2 = fractions.substr(fractions.find("; playback 2"));
    EXPECT_NE(playback2.find(", last the same (a pair's two channels are sent together"),
              std::string::npos)
        << fractions;
    // Every kind of state change the panel's run made is named on the one
    // line (its connection's and its fader's among them), and every one in
    // the driver log's list.
    const std::string& changes = f["state changes"];
    EXPECT_LT(changes.size() + 16, 200u) << changes;
    EXPECT_EQ(changes.find(" more of "), std::string::npos) << changes;
    EXPECT_NE(changes.find(", mixer gains "), std::string::npos) << changes;
    const std::string driverLog = hx::test::hxsim::fileText(root.path() + "/var/log/hxsim.log");
    const size_t list = driverLog.find("the state changes the kernel sent its clients, ");
    ASSERT_NE(list, std::string::npos);
    EXPECT_EQ(driverLog.substr(list, driverLog.find('\n', list) - list).find("unnamed ["),
              std::string::npos);
    // What the kernel mixed past the plug-in's written end is split between
    // the IO's restarts and its run, the parts adding up.
    const std::string& output = f["server output"];
    const unsigned long long mixed = leadingNumber(output.substr(output.find("mixed ") + 6));
    const size_t parts = output.find("): ");
    ASSERT_NE(parts, std::string::npos) << output;
    const unsigned long long inRestarts = leadingNumber(output.substr(parts + 3));
    const size_t running = output.find("loss), ");
    ASSERT_NE(running, std::string::npos) << output;
    EXPECT_EQ(inRestarts + leadingNumber(output.substr(running + 7)), mixed) << output;
    EXPECT_NE(fractions.find(" mixer table sets the kernel published ("), std::string::npos)
        << fractions;
    const std::string& level = f["panel level"];
    EXPECT_NE(level.find("(in force 115/649 = 0.17720)"), std::string::npos) << level;
    EXPECT_NE(level.find("(in force 204/577 = 0.35355)"), std::string::npos) << level;
    // Each level its fraction within 0.1 %; -6 dB over connected the
    // fractions' ratio (0.50119) within 0.01 %: each level is read over its
    // own tables' frames and fitted to the mix's quotients, so where load
    // put a state's window does not move it.
    const double connected = numberAfter(level, ": connected ");
    const double down = numberAfter(level, "; fader at -6.0 dB ");
    const double back = numberAfter(level, "; fader back at 0.0 dB ");
    EXPECT_NEAR(connected, 204.0 / 577, 204.0 / 577 * 0.001) << level;
    EXPECT_NEAR(down, 115.0 / 649, 115.0 / 649 * 0.001) << level;
    EXPECT_NEAR(back, 204.0 / 577, 204.0 / 577 * 0.001) << level;
    const double ratio = (115.0 / 649) / (204.0 / 577);
    EXPECT_NEAR(down / connected, ratio, ratio * 0.0001) << level;
    // The picture beside the recording: computer 1's handle 12 points below
    // computer 2's (at 0 dB).
    const std::string picture = root.path() + "/Users/Shared/hxsim/loopback-mixer.png";
    // The line naming the picture says what the simulation shows on it,
    // and the picture shows it: analog 1-2's meters lit by the loopback,
    // computer 2's clip lamp red, computer 1's dark.
    EXPECT_EQ(f["panel picture"].rfind(picture + " (", 0), 0u) << f["panel picture"];
    for (const char* said : {"loopback of outputs 1-2", "nothing is plugged in",
                             "computer 2's ramp", "clip lamp lights"})
        EXPECT_NE(f["panel picture"].find(said), std::string::npos) << said;
    EXPECT_TRUE(pixelIs(picture, 196, 390, Lit::Green)) << "analog 1's meter";
    EXPECT_TRUE(pixelIs(picture, 265, 390, Lit::Green)) << "analog 2's meter";
    EXPECT_TRUE(pixelIs(picture, 567, 278, Lit::Red)) << "computer 2's clip lamp";
    EXPECT_FALSE(pixelIs(picture, 498, 278, Lit::Red)) << "computer 1's clip lamp";
    const int computer1 = handleTop(picture, 480, 270), computer2 = handleTop(picture, 549, 270);
    ASSERT_GT(computer1, 0);
    ASSERT_GT(computer2, 0);
    EXPECT_EQ(computer1 - computer2, 12) << computer1 << " " << computer2;
    // The picture is taken at rest, as the headless session's are: no pan
    // ("C"), send or master effect read-out a panel at rest hides.
    const std::string log = hx::test::hxsim::fileText(f["panel log"]);
    EXPECT_NE(log.find("trace: picture " + picture + ": every read-out at rest\n"),
              std::string::npos)
        << log;
    // The panel's process has the audio hardware interface: its listeners
    // were added.
    EXPECT_FALSE(log.empty()) << f["panel log"];
    EXPECT_EQ(log.find("Error adding notification"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, HxsimPanel, ::testing::Values("", "--transport process"));

TEST(HxsimPanelStep, NoPanelGivesTheReportWithoutItAndADroppedFrameStillFails) {
    hx::test::TempRoot root;
    const CommandRun without = runCommand(panelRun(root.path(), "--no-panel"));
    ASSERT_EQ(without.status, 0) << without.out;
    auto f = fields(without.out);
    EXPECT_EQ(f.count("panel"), 0u);
    EXPECT_EQ(f.count("panel level"), 0u);
    EXPECT_EQ(f["routing"], "pass: output pair 0 plays playback 1-2 unchanged");
    // A frame the device drops while the panel's mix plays (the device's
    // faults act across processes).
    const CommandRun dropped =
        runCommand(panelRun(root.path(), "--transport process --drop-frame 150000"));
    EXPECT_EQ(dropped.status, 1) << dropped.out;
    f = fields(dropped.out);
    // The device counts the frame it dropped and the run fails on it; where
    // the drop lands (in a state or in a declared restart's silence) follows
    // the wall clock, so what the loopback saw of it is not asserted.
    EXPECT_NE(f["lost frames"].find("dropped 1"), std::string::npos) << f["lost frames"];
    EXPECT_NE(f["result"].find("fail: 1 frames lost or repeated"), std::string::npos)
        << f["result"];
}

// A HAL run after a server run in one root: the server run's panel picture
// goes, so no picture of another run lies beside the new recording, and
// the report lists every file its run wrote. No line reads "(not
// reported)" without its reason, on either road.
TEST(HxsimPanelFiles, ARunLeavesNoPictureOfAnotherRunAndListsWhatItWrote) {
    hx::test::TempRoot root;
    const std::string picture = root.path() + "/Users/Shared/hxsim/loopback-mixer.png";
    const CommandRun server = runCommand(panelRun(root.path(), ""));
    ASSERT_EQ(server.status, 0) << server.out;
    ASSERT_TRUE(std::filesystem::exists(picture));
    EXPECT_EQ(fields(server.out)["panel picture"].rfind(picture + " (", 0), 0u) << server.out;
    // The panel's trace says what each strip's read-out showed as the
    // picture was taken.
    const std::string trace = fileText(root.path() + "/var/log/hxsim-panel.log");
    EXPECT_NE(trace.find("trace: picture " + picture + ": "), std::string::npos) << trace;
    const auto halFrom = std::filesystem::file_time_type::clock::now();
    const CommandRun hal = runCommand(panelRun(root.path(), "--road hal"));
    ASSERT_EQ(hal.status, 0) << hal.out;
    // Every file the HAL run wrote is one its report names (installed
    // bundles and stored preferences too).
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
        if (e.is_regular_file() && e.last_write_time() >= halFrom)
            EXPECT_TRUE(namesFile(hal.out, e.path().string())) << e.path() << "\n" << hal.out;
    EXPECT_FALSE(std::filesystem::exists(picture)) << "a server run's picture beside the HAL run's";
    auto f = fields(hal.out);
    EXPECT_EQ(f.count("panel picture"), 0u) << hal.out;
    const std::string log = root.path() + "/var/log/hxsim.log";
    EXPECT_EQ(f["recording"].rfind(root.path() + "/Users/Shared/hxsim/loopback.wav (", 0), 0u)
        << f["recording"];
    // The server run's log, moved aside, is named with the new one.
    EXPECT_EQ(
        f["driver log"].rfind(log + " (stamped in seconds on the simulated machine's clock", 0), 0u)
        << f["driver log"];
    EXPECT_NE(f["driver log"].find("; the run before's is now " + log + ".1)"), std::string::npos)
        << f["driver log"];
    EXPECT_EQ(f["printed lines"],
              log + ".stdout (what the code in hxsim's process printed: the HAL plug-in's "
                    "device layer's lines and its notices, and the ring library's "
                    "\"AudioSM::init\" line for each audio ring laid out in this process)");
    for (const std::string& path :
         {root.path() + "/Users/Shared/hxsim/loopback.wav", log, log + ".stdout"})
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    for (const std::string& out : {server.out, hal.out})
        EXPECT_EQ(out.find("(not reported)"), std::string::npos) << out;
}

} // namespace
