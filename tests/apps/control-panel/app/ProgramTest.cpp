// The program HXControlPanel in process, without a unit: its command line,
// its bundle and main interface, its preference domains and its ending.
#include "apps/control-panel/app/HXControlPanel.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/TestDriver.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hx::panel::test {
namespace {

using namespace hx::appkit;
namespace fs = std::filesystem;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        hx::cf::setMainThread();
        ASSERT_TRUE(installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier));
        exe = installedPanelExecutable();
    }
    void TearDown() override {
        setMainBundle(nullptr);
        hx::cf::resetPreferences();
        hx::cf::setMainBundleIdentifier("");
    }
    // Runs the entry with the arguments after the program's path; what it
    // wrote to standard error in `err`.
    int run(std::vector<std::string> args, const PanelRunHooks& hooks = {}) {
        std::vector<const char*> argv{exe.c_str()};
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const int status = hxControlPanelMain(int(argv.size()), argv.data(), hooks);
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return status;
    }
    std::string domainFile(const std::string& domain) const {
        return hx::path::map(hx::path::userPreferencesFolder()) + "/" + domain + ".plist";
    }

    hx::test::TempRoot root;
    std::string exe, out, err;
};

TEST_F(Program, ARefusedCommandLineIsOneLineAndExit2) {
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"}, {"--session"}, {"--session", "no-such-session"}, {"1234", "-x"}};
    for (const auto& args : refused) {
        EXPECT_EQ(run(args), 2) << args.back();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(args.back() == "--session" ? "--session" : args.back()),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_NE(out.find("--session NAME"), std::string::npos) << out;
    EXPECT_TRUE(err.empty()) << err;
}

TEST_F(Program, AMissingControlsDescriptionIsNamedAndExit1) {
    fs::remove(hx::path::map(std::string(kPanelInstalledPath) +
                             "/Contents/Resources/HX5100Controls.plist"));
    bool ran = false;
    EXPECT_EQ(run({}, {[&](PanelSessionContext&) { return ran = true; }, {}}), 1);
    EXPECT_FALSE(ran);
    EXPECT_NE(err.find("HX5100Controls"), std::string::npos) << err;
}

TEST_F(Program, AProgramOutsideABundleUnderTheRootIsNamedAndExit1) {
    exe = "/nowhere/Korvex HX-5100 Mixer";
    EXPECT_EQ(run({"--headless"}), 1);
    EXPECT_NE(err.find("/nowhere/Korvex HX-5100 Mixer"), std::string::npos) << err;
}

// The script sees the window with its menu; its end is a normal
// termination: the preferences written, run returned, exit 0; a second
// start runs anew.
TEST_F(Program, AScriptRunsOnTheMainLoopThenTheProgramEnds) {
    for (int start = 0; start < 2; ++start) {
        int seen = 0;
        const int status =
            run({"1234"}, {[&](PanelSessionContext& ctx) {
                               ++seen;
                               EXPECT_EQ(ctx.arguments, std::vector<std::string>{"1234"});
                               EXPECT_NE(ctx.controller, nullptr);
                               EXPECT_NE(ctx.driver, nullptr);
                               EXPECT_TRUE(NSApp->isRunning());
                               EXPECT_FALSE(ctx.terminated());
                               return true;
                           },
                           {}});
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(seen, 1);
        EXPECT_NE(out.find("Core::term();"), std::string::npos);
        EXPECT_TRUE(fs::exists(domainFile(kPanelBundleIdentifier))) << start;
    }
}

TEST_F(Program, AFailedScriptStepIsNamedAndExit1) {
    EXPECT_EQ(run({}, {[](PanelSessionContext& ctx) { return ctx.fail("the third step"); }, {}}),
              1);
    EXPECT_NE(err.find("the third step"), std::string::npos) << err;
    EXPECT_NE(out.find("Core::term();"), std::string::npos) << "a normal termination";
}

} // namespace
} // namespace hx::panel::test
