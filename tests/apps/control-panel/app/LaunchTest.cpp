// "open -b com.korvex.hx5100.control": the program registered for the
// identifier, else the executable of the bundle installed under the root's
// "/Applications", with the arguments after "--args"; neither: exit status
// 127, nothing started.
#include "apps/control-panel/app/HXControlPanel.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/sys/HXShell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace hx::panel::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh TempRoot, and the mark file path is set under it, so launches from one
// test never show up in another's mark.
class Launch : public ::testing::Test {
protected:
    void SetUp() override { mark = root.path() + "/launched"; }
    // TearDown runs even when an assertion ends a test early, so a registration for the panel
    // identifier never carries over into the next test.
    void TearDown() override { hx::sys::unregisterBundleProgram(kPanelBundleIdentifier); }
    // An executable that appends "<who>:<arguments>" to the mark.
    void writeProgram(const std::string& hostPath, const std::string& who) {
        fs::create_directories(fs::path(hostPath).parent_path());
        // The script appends rather than overwrites, so one mark records successive launches in
        // order; "$*" joins the arguments with spaces, so "registered" run with "--headless 99"
        // appends "registered:--headless 99;".
        std::ofstream(hostPath) << "#!/bin/sh\nprintf '" << who << ":%s;' \"$*\" >> '" << mark
                                << "'\n";
        // owner_all replaces the permissions with read, write and execute for the owner; the
        // execute bit is what lets open start the script.
        fs::permissions(hostPath, fs::perms::owner_all);
    }
    std::string launched() {
        // Waits for the programs open started, so every launch's line is in the mark before it is
        // read.
        hx::sys::waitForLaunchedPrograms();
        std::ifstream in(mark);
        // When no launch has happened the mark does not exist, the stream fails and the result is
        // the empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int open(const std::string& args) {
        // std::system returns a wait status rather than the exit code, so an exit code of 127
        // reads as 127 << 8.
        return std::system(("open -b com.korvex.hx5100.control --args " + args).c_str());
    }
    hx::test::TempRoot root;
    std::string mark;
};

TEST_F(Launch, TheRegisteredProgramElseTheInstalledBundleElseNothing) {
    EXPECT_EQ(open("1"), 127 << 8) << "nothing installed, nothing registered";
    EXPECT_EQ(launched(), "");

    ASSERT_TRUE(installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier));
    writeProgram(installedPanelExecutable(), "installed");
    EXPECT_EQ(open("1234"), 0);
    EXPECT_EQ(launched(), "installed:1234;");

    writeProgram(root.path() + "/registered", "registered");
    // The registered program's own arguments come before the ones given after --args, as the
    // expected "--headless 99" shows.
    hx::sys::registerBundleProgram(kPanelBundleIdentifier,
                                   {root.path() + "/registered", "--headless"});
    EXPECT_EQ(open("99"), 0);
    // The mark is cumulative, so the installed launch's earlier line stays in front.
    EXPECT_EQ(launched(), "installed:1234;registered:--headless 99;");
}

// Registered by another process (hxsim for the helper it starts): the
// environment's entry, after one registered here and before the installed
// bundle; an entry for another identifier is not this one's.
TEST_F(Launch, AProgramRegisteredThroughTheEnvironment) {
    ASSERT_TRUE(installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier));
    writeProgram(installedPanelExecutable(), "installed");
    writeProgram(root.path() + "/from env", "env");
    const std::string entries =
        hx::sys::bundleProgramEntry("com.korvex.other", {"/bin/false"}) + "\n" +
        hx::sys::bundleProgramEntry(kPanelBundleIdentifier,
                                    {root.path() + "/from env", "--headless"});
    ::setenv("HX_BUNDLE_PROGRAMS", entries.c_str(), 1);
    EXPECT_EQ(open("7"), 0);
    // The entry for "com.korvex.other" is skipped, and the environment's entry for this identifier
    // is used instead of the installed bundle.
    EXPECT_EQ(launched(), "env:--headless 7;");
    writeProgram(root.path() + "/registered", "registered");
    hx::sys::registerBundleProgram(kPanelBundleIdentifier, {root.path() + "/registered"});
    EXPECT_EQ(open("8"), 0);
    // A program registered in this process is used ahead of the environment's entry.
    EXPECT_EQ(launched(), "env:--headless 7;registered:8;");
    ::unsetenv("HX_BUNDLE_PROGRAMS");
    hx::sys::unregisterBundleProgram(kPanelBundleIdentifier);
    EXPECT_EQ(open("9"), 0);
    // With both the environment variable and the registration gone, the installed bundle is used
    // again.
    EXPECT_EQ(launched(), "env:--headless 7;registered:8;installed:9;");
}

TEST_F(Launch, ABundleOutsideApplicationsOrWithoutItsExecutableStartsNothing) {
    ASSERT_TRUE(
        installPanelBundle("/Library/Frameworks/HXControlPanel.app", kPanelBundleIdentifier));
    // The executable sits inside the bundle's own Contents/MacOS, so only the bundle's location
    // rules it out.
    writeProgram(hx::path::map("/Library/Frameworks/HXControlPanel.app/Contents/MacOS/") +
                     kPanelExecutableName,
                 "elsewhere");
    EXPECT_EQ(open("1"), 127 << 8);
    EXPECT_EQ(launched(), "");
}

} // namespace
} // namespace hx::panel::test
