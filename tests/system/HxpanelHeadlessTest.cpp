// ./hx panel --headless as a user runs it: hxpanel boots the machine, plays
// the tone and runs the panel's headless session; report.txt holds the
// session's steps and the flash checksum it read back, the pictures show
// the analog meters lit by the tone looped back, and a second run takes the
// same steps to the same checksum. Without DISPLAY and without --headless it
// refuses (the refusal rows are in PanelStepTest).
#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>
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

TEST(HxpanelHeadless, TheSessionRunsOnTheMachineAndTwoRunsTakeTheSameSteps) {
    std::vector<std::string> first;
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
        for (const char* png : {"settings.png", "mixer.png", "effects.png"})
            EXPECT_TRUE(std::filesystem::exists(folder + "/" + png)) << png;
        // The tone on playback 1-2 comes back on the analog inputs: their
        // meters are lit, the digital pair's are not.
        const std::string mixer = folder + "/mixer.png";
        EXPECT_GT(green(mixer, 190, 400), 150);
        EXPECT_GT(green(mixer, 259, 400), 150);
        EXPECT_LT(green(mixer, 50, 400), 100);
        const std::vector<std::string> steps = stepsAndChecksum(r.out);
        EXPECT_GE(steps.size(), 10u);
        if (run == 0)
            first = steps;
        else
            EXPECT_EQ(steps, first);
    }
}

} // namespace
