// ./hx panel --headless as a user runs it: hxpanel boots the machine, plays
// the tone and runs the panel's headless session; report.txt holds the
// session's steps and the flash checksum it read back, the pictures show
// the analog meters lit by the tone looped back, and a second run takes the
// same steps to the same checksum. Without DISPLAY and without --headless it
// refuses (the refusal rows are in PanelStepTest).
#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/TempRoot.h"
#include "tests/system/HxsimRun.h"

#ifndef HXPANEL_PATH
#error "HXPANEL_PATH must name the hxpanel binary"
#endif

namespace {

using hx::test::hxsim::CommandRun;
using hx::test::hxsim::runCommand;

// The green of a pixel of a PNG (cairo's ARGB32: B, G, R, A in memory).
int green(const std::string& png, int x, int y) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    int g = -1;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
        g = cairo_image_surface_get_data(s)[y * cairo_image_surface_get_stride(s) + 4 * x + 1];
    cairo_surface_destroy(s);
    return g;
}

// The report's "step: NAME" lines and its flash checksum line.
std::vector<std::string> stepsAndChecksum(const std::string& report) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(at, end - at);
        if (line.rfind("step: ", 0) == 0 || line.rfind("flash checksum: ", 0) == 0)
            out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Each step's "model requests" as its line gives them, in the steps' order:
// "NAME: requests".
std::vector<std::string> requestsByStep(const std::string& report) {
    std::vector<std::string> out;
    std::istringstream lines(report);
    std::string step;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("step: ", 0) == 0) {
            step = line.substr(6);
            continue;
        }
        if (step.empty() || line.rfind(step + ": ", 0) != 0) continue;
        const std::string key = "; model requests ";
        const size_t at = line.find(key);
        out.push_back(step + ": " +
                      (at == std::string::npos ? "(missing)" : line.substr(at + key.size())));
        step.clear();
    }
    return out;
}

std::string requestsOf(const std::vector<std::string>& steps, const std::string& step) {
    for (const std::string& s : steps)
        if (s.rfind(step + ": ", 0) == 0) return s.substr(step.size() + 2);
    return "(no such step)";
}

TEST(HxpanelHeadless, TheSessionRunsOnTheMachineAndTwoRunsTakeTheSameSteps) {
    std::vector<std::string> first, firstRequests;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        hx::test::TempRoot root;
        const CommandRun r = runCommand("env -u DISPLAY HX_ROOT='" + root.path() +
                                        "' HX_LOG=0 '" HXPANEL_PATH "' --headless");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string folder = root.path() + "/Users/Shared/hxpanel";
        // report.txt, printed too.
        EXPECT_EQ(hx::test::hxsim::fileText(folder + "/report.txt"), r.out);
        auto f = hx::test::hxsim::fields(r.out);
        EXPECT_EQ(f["result"], "pass");
        EXPECT_EQ(f["run"], "pass");
        EXPECT_EQ(f["flash checksum"].rfind("0x", 0), 0u) << r.out;
        // The word the session saved is the one the model's flash holds,
        // and the image read back sums to zero.
        EXPECT_EQ(f["flash checksum read back"], f["flash checksum"]) << r.out;
        EXPECT_EQ(f["flash sum read back"], "0x00000000") << r.out;
        for (const char* png : {"settings.png", "mixer.png", "effects.png"})
            EXPECT_TRUE(std::filesystem::exists(folder + "/" + png)) << png;
        // The tone on playback 1-2 comes back on the analog inputs: their
        // meters are lit, the digital pair's are not.
        const std::string mixer = folder + "/mixer.png";
        EXPECT_GT(green(mixer, 197, 400), 150);
        EXPECT_GT(green(mixer, 266, 400), 150);
        EXPECT_LT(green(mixer, 56, 400), 100);
        const std::vector<std::string> steps = stepsAndChecksum(r.out);
        EXPECT_GE(steps.size(), 10u);
        // Every step names what the model received during it: the
        // connection pushes the mixer and the settings; showing a pane sends
        // nothing; the analog pair's link and fader the mixer buffer, once a
        // fader point; the compressor the DSP block; the save the four
        // flash blocks, each read back.
        const std::vector<std::string> requests = requestsByStep(r.out);
        EXPECT_EQ(requests.size(), steps.size() - 1) << r.out;
        for (const std::string& s : requests)
            EXPECT_EQ(s.find("(missing)"), std::string::npos) << s;
        const std::string connect = requestsOf(requests, "connect");
        EXPECT_NE(connect.find("vendor 0x4D out 1"), std::string::npos) << connect;
        EXPECT_NE(connect.find("vendor 0x54 out"), std::string::npos) << connect;
        for (const char* pane : {"pane settings", "pane mixer", "pane effects", "mixer pane"})
            EXPECT_EQ(requestsOf(requests, pane), "none") << pane;
        EXPECT_EQ(requestsOf(requests, "link and select analog"), "vendor 0x4D out 1");
        EXPECT_EQ(requestsOf(requests, "analog fader -6 dB"), "vendor 0x4D out 6");
        for (const char* knob : {"compressor on", "compressor threshold", "compressor ratio"})
            EXPECT_EQ(requestsOf(requests, knob).rfind("vendor 0x42 out ", 0), 0u) << knob;
        const std::string save = requestsOf(requests, "save to unit");
        EXPECT_NE(save.find("vendor 0x55 out 4"), std::string::npos) << save;
        EXPECT_NE(save.find("vendor 0x55 in 4"), std::string::npos) << save;
        if (run == 0) {
            first = steps;
            firstRequests = requests;
        } else {
            EXPECT_EQ(steps, first);
            EXPECT_EQ(requests, firstRequests);
        }
    }
}

} // namespace

namespace toprates {

// At 176.4 and 192 kHz the unit runs no effects: the compressor's press
// leaves it off and sends no block, its knobs' steps are skipped, the save
// and the quit follow, and the run passes with the saved image in the
// model's flash.
TEST(HxpanelHeadless, AtTheTopRatesTheSessionSkipsTheEffectsAndPasses) {
    for (const char* rate : {"176400", "192000"}) {
        SCOPED_TRACE(rate);
        hx::test::TempRoot root;
        const CommandRun r =
            runCommand("env -u DISPLAY HX_ROOT='" + root.path() +
                       "' HX_LOG=0 '" HXPANEL_PATH "' --headless --rate " + std::string(rate));
        ASSERT_EQ(r.status, 0) << r.out;
        auto f = hx::test::hxsim::fields(r.out);
        EXPECT_EQ(f["result"], "pass") << r.out;
        EXPECT_EQ(f["run"], "pass") << r.out;
        EXPECT_EQ(f["flash checksum read back"], f["flash checksum"]) << r.out;
        EXPECT_EQ(f["flash sum read back"], "0x00000000") << r.out;
        const std::string skipped = std::string("skipped: no effects at ") + rate + " Hz";
        EXPECT_EQ(f["compressor threshold"], skipped) << r.out;
        EXPECT_EQ(f["compressor ratio"], skipped) << r.out;
        const std::vector<std::string> requests = requestsByStep(r.out);
        EXPECT_EQ(requestsOf(requests, "compressor on").find("0x42"), std::string::npos) << r.out;
    }
}

// The panel's own process has the audio hardware interface: its connection
// finds the unit by name at the machine's rate and adds its five listeners.
TEST(HxpanelHeadless, ThePanelFindsTheAudioDeviceAndAddsItsListeners) {
    hx::test::TempRoot root;
    const CommandRun r = runCommand("env -u DISPLAY HX_ROOT='" + root.path() + "' HX_LOG=0 '" +
                                    HXPANEL_PATH + "' --headless --rate 96000");
    ASSERT_EQ(r.status, 0) << r.out;
    auto f = hx::test::hxsim::fields(r.out);
    // The name the device layer gives the unit at the process's release.
    EXPECT_NE(f["connect"].find("audio device \"HX-5100"), std::string::npos) << f["connect"];
    EXPECT_NE(f["connect"].find("\" at 96000 Hz, 5 listeners added"), std::string::npos)
        << f["connect"];
    const std::string log =
        hx::test::hxsim::fileText(root.path() + "/Users/Shared/hxpanel/panel.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("Error adding notification"), std::string::npos) << log;
}

} // namespace toprates
