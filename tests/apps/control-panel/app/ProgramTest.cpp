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
#include "libs/core/QnDebug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hx::panel::test {
namespace {

using namespace hx::appkit;
namespace fs = std::filesystem;

// Fixture for running the entry in process. The TempRoot member is built before SetUp, so the
// bundle is installed under the test's own root, and each test starts from that fresh tree.
class Program : public ::testing::Test {
protected:
    // The main thread is marked first, before anything touches the bundle or preferences. The
    // executable path is then taken from the installed bundle, so run() passes the installed
    // program as argv[0].
    void SetUp() override {
        hx::cf::setMainThread();
        ASSERT_TRUE(installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier));
        exe = installedPanelExecutable();
    }
    // Undoes the process-wide state a run leaves behind: the main bundle, the preferences and the
    // bundle identifier. Without this, a later test or a second start would find the previous
    // run's domain.
    void TearDown() override {
        setMainBundle(nullptr);
        hx::cf::resetPreferences();
        hx::cf::setMainBundleIdentifier("");
    }
    // Runs the entry with the arguments after the program's path; what it
    // wrote to standard error in `err`.
    int run(std::vector<std::string> args, const PanelRunHooks& hooks = {}) {
        // argv[0] is the program's path, not just a name; the test with a path outside a bundle
        // shows the entry depends on it. The pointers stay valid because args outlives the call.
        std::vector<const char*> argv{exe.c_str()};
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        // Both streams are captured around the call. `out` is checked for the "Core::term();" line
        // and for the help text, and `err` for the one-line refusals.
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
    // The refused command lines are an unknown flag, `--session` with no name, an unknown session
    // name, and a stray flag after a number. Each must exit 2 and name its last argument.
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"}, {"--session"}, {"--session", "no-such-session"}, {"1234", "-x"}};
    for (const auto& args : refused) {
        EXPECT_EQ(run(args), 2) << args.back();
        // Exactly one newline, so the refusal is a single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(args.back() == "--session" ? "--session" : args.back()),
                  std::string::npos)
            << err;
    }
    // `--help` is not a refusal: it exits 0, prints its usage on stdout and leaves stderr empty.
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_NE(out.find("--session NAME"), std::string::npos) << out;
    EXPECT_TRUE(err.empty()) << err;
}

TEST_F(Program, AMissingControlsDescriptionIsNamedAndExit1) {
    fs::remove(hx::path::map(std::string(kPanelInstalledPath) +
                             "/Contents/Resources/HX5100Controls.plist"));
    // The hooks are {script, idle}. Exit 1 with `ran` still false shows the missing file is caught
    // before the main loop would run the script.
    bool ran = false;
    EXPECT_EQ(run({}, {[&](PanelSessionContext&) { return ran = true; }, {}}), 1);
    EXPECT_FALSE(ran);
    EXPECT_NE(err.find("HX5100Controls"), std::string::npos) << err;
}

TEST_F(Program, AProgramOutsideABundleUnderTheRootIsNamedAndExit1) {
    // A path outside any bundle under the root: the entry refuses it by name, even with
    // `--headless`.
    exe = "/nowhere/Korvex HX-5100 Mixer";
    EXPECT_EQ(run({"--headless"}), 1);
    EXPECT_NE(err.find("/nowhere/Korvex HX-5100 Mixer"), std::string::npos) << err;
}

// The script sees the window with its menu; its end is a normal
// termination: the preferences written, run returned, exit 0; a second
// start runs anew.
TEST_F(Program, AScriptRunsOnTheMainLoopThenTheProgramEnds) {
    // Two starts in one process. The second must behave like the first after a full termination,
    // and the domain file must exist after each.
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
                               // Returning true ends the session as a normal termination.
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
    // The script returns whatever ctx.fail returns. The failure text reaches stderr and the exit
    // is 1, yet "Core::term();" still shows the core was ended.
    EXPECT_EQ(run({}, {[](PanelSessionContext& ctx) { return ctx.fail("the third step"); }, {}}),
              1);
    EXPECT_NE(err.find("the third step"), std::string::npos) << err;
    EXPECT_NE(out.find("Core::term();"), std::string::npos) << "a normal termination";
}

// The core library is started, with the program's title, before the
// application runs; it is ended by the termination.
TEST_F(Program, TheCoreRunsUnderTheProgramsTitle) {
    std::string tag;
    EXPECT_EQ(run({}, {[&](PanelSessionContext&) {
                           // Read inside the script, that is, while the application runs. A null
                           // tag becomes empty, so the comparison below fails instead of crashing.
                           tag = Core::gDebugTag ? Core::gDebugTag : "";
                           return true;
                       },
                       {}}),
              0)
        << err;
    EXPECT_EQ(tag, "HX5100 Control Panel");
    // A second search from just past the first hit: any further "Core::term();" would mean the
    // core was ended twice.
    const size_t term = out.find("Core::term();\n");
    EXPECT_NE(term, std::string::npos) << out;
    EXPECT_EQ(out.find("Core::term();\n", term + 1), std::string::npos) << "once: " << out;
}

TEST_F(Program, AMissingMainInterfaceIsNamedAndExit1) {
    fs::remove(
        hx::path::map(std::string(kPanelInstalledPath) + "/Contents/Resources/MainMenu.plist"));
    bool ran = false;
    EXPECT_EQ(run({}, {[&](PanelSessionContext&) { return ran = true; }, {}}), 1);
    EXPECT_FALSE(ran);
    EXPECT_NE(err.find("MainMenu.plist"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// DISPLAY names an X server that does not answer: a line naming it, exit 1,
// the session never runs.
TEST_F(Program, ADisplayThatDoesNotAnswerIsNamedAndExit1) {
    // Takes the first display number from 4711 up that has no socket in /tmp/.X11-unix, so no
    // local server can answer there.
    int n = 4711;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
        ++n;
    // DISPLAY is saved here and restored or unset after the run, because the environment belongs
    // to the whole process and later tests read it.
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before ? before : "";
    const std::string display = ":" + std::to_string(n);
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(run({"1234"}), 1);
    if (before)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    EXPECT_NE(err.find("no display"), std::string::npos) << err;
    EXPECT_NE(err.find("DISPLAY=" + display), std::string::npos) << err;
}

} // namespace
} // namespace hx::panel::test

namespace hx::panel::test {
namespace {

// The fuzz targets' seeds and reproducers of a target, each file's bytes.
std::vector<std::pair<std::string, std::string>> fuzzInputs(const std::string& target) {
    // Files come from "corpus" then "crashes". A missing directory is skipped, so a target with
    // neither gives an empty list.
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* sub : {"corpus", "crashes"}) {
        const fs::path dir = fs::path(HX_FUZZ_DIR) / target / sub;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            out.push_back({e.path().filename().string(),
                           std::string(std::istreambuf_iterator<char>(in), {})});
        }
    }
    return out;
}

void writeFile(const std::string& hostPath, const std::string& bytes) {
    fs::create_directories(fs::path(hostPath).parent_path());
    // The stream is a temporary: the file is truncated, written in binary and closed at the end of
    // the statement.
    std::ofstream(hostPath, std::ios::binary) << bytes;
}

// Every seed as the person's preferences at start-up, and every
// interface description seed as "HX5100Controls" (with its preferences):
// the program starts, runs and ends, exit 0; a description that is no
// array is refused by name, exit 1.
TEST_F(Program, FuzzSeedsAsPreferencesOrControlsAtStartUp) {
    // Lets 50 ms pass on the main loop, then ends normally.
    const auto once = [](PanelSessionContext& ctx) {
        ctx.idle(0.05);
        return true;
    };
    size_t runs = 0;
    for (const char* target : {"panel_prefs", "effect_engines", "interface_loader"}) {
        for (const auto& [name, bytes] : fuzzInputs(target)) {
            // Reinstalled before every input because an earlier interface_loader input may have
            // overwritten HX5100Controls.plist.
            ASSERT_TRUE(installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier));
            hx::cf::resetPreferences();
            std::string prefs = bytes, controls;
            if (std::string(target) == "interface_loader") {
                // Interface_loader inputs are split at NUL bytes. The bytes before the first NUL
                // become the controls and the bytes up to the second NUL become the preferences:
                // "A\0B\0C" gives controls "A" and preferences "B". Input with no NUL gives empty
                // preferences.
                const size_t nul = bytes.find('\0');
                controls = bytes.substr(0, nul);
                prefs = nul == std::string::npos ? std::string() : bytes.substr(nul + 1);
                prefs = prefs.substr(0, prefs.find('\0'));
                writeFile(hx::path::map(std::string(kPanelInstalledPath) +
                                        "/Contents/Resources/HX5100Controls.plist"),
                          controls);
            }
            writeFile(domainFile(kPanelBundleIdentifier), prefs);
            const int status = run({}, {once, {}});
            ++runs;
            // Exit 1 is accepted only when controls were written, and then the message must name
            // HX5100Controls. Every other input must exit 0 with the core ended.
            if (status == 1 && !controls.empty()) {
                EXPECT_NE(err.find("HX5100Controls"), std::string::npos) << target << "/" << name;
                continue;
            }
            EXPECT_EQ(status, 0) << target << "/" << name << ": " << err;
            EXPECT_NE(out.find("Core::term();"), std::string::npos) << target << "/" << name;
        }
    }
    // More than 20 runs shows HX_FUZZ_DIR really held seeds; with no files, every loop above would
    // pass without testing anything.
    EXPECT_GT(runs, 20u) << "the seeds were found";
}

} // namespace
} // namespace hx::panel::test
