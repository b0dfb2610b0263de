// HXControlPanel as its own process, installed where runners install it
// ("/Applications/HXControlPanel.app" under the root) and started as its
// bundle's executable: a refused option, a missing description, SIGTERM,
// and the process name the device layer and the helper know it by.
#include "apps/control-panel/app/HXControlPanel.h"
#include "platform/base/HXPath.h"
#include "platform/sys/HXProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class PanelProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("hx-panel-program-" + std::to_string(::getpid()));
        fs::remove_all(root);
        app = root / "Applications" / "HXControlPanel.app";
        // Installed as runners install it.
        hx::path::setRoot(root.string());
        ASSERT_TRUE(hx::panel::installPanelApplication(HX_PANEL_APP_BUNDLE));
        hx::path::setRoot("");
        exe = (app / "Contents" / "MacOS" / "Korvex HX-5100 Mixer").string();
    }
    void TearDown() override { fs::remove_all(root); }

    // Starts the program with the arguments, HX_ROOT the test's root, no
    // DISPLAY; its output goes to out.txt and err.txt.
    pid_t start(std::vector<std::string> args) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (std::string& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        std::vector<std::string> env{"HX_ROOT=" + root.string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> e;
        for (std::string& s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, (root / "out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, (root / "err.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &files, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&files);
        return pid;
    }
    int wait(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string text(const char* name) {
        std::ifstream in(root / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root, app;
    std::string exe;
};

TEST_F(PanelProgram, AnUnknownOptionIsOneLineAndExit2) {
    EXPECT_EQ(wait(start({"--bogus"})), 2);
    const std::string err = text("err.txt");
    EXPECT_NE(err.find("--bogus"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(PanelProgram, NoControlsDescriptionIsNamedAndExit1) {
    fs::remove(app / "Contents" / "Resources" / "HX5100Controls.plist");
    EXPECT_EQ(wait(start({"--headless"})), 1);
    EXPECT_NE(text("err.txt").find("HX5100Controls"), std::string::npos) << text("err.txt");
}

TEST_F(PanelProgram, NoDisplayWithoutHeadlessIsExit1) {
    EXPECT_EQ(wait(start({})), 1);
    EXPECT_NE(text("err.txt").find("no display"), std::string::npos) << text("err.txt");
}

// Running (headless, no unit): its process name is the executable's first
// 16 characters; SIGTERM ends it through the termination: "Core::term();",
// the preferences written, exit 0.
TEST_F(PanelProgram, ItsNameAndSigtermEndsItCleanly) {
    const pid_t pid = start({"--headless", "1234"});
    // Until it runs its loop or ends; the bound only ends a run that hangs
    // (a loaded machine may take seconds to start it).
    bool started = false, ended = false;
    for (int i = 0; i < 6000 && !started && !ended; ++i) {
        started = text("out.txt").find("Starting USB handler") != std::string::npos;
        int status = 0;
        ended = !started && ::waitpid(pid, &status, WNOHANG) == pid;
        if (!started && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(ended) << "ended before it ran: " << text("out.txt") << text("err.txt");
    ASSERT_TRUE(started) << text("out.txt") << text("err.txt");
    const auto info = hx::sys::findProcess(pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Korvex HX-5100 M");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait(pid), 0) << text("err.txt");
    EXPECT_NE(text("out.txt").find("Core::term();"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "Users/user/Library/Preferences" /
                           "com.korvex.hx5100.control.session.plist"));
    EXPECT_FALSE(
        fs::exists(root / "Users/user/Library/Preferences" / "com.korvex.hx5100.control.plist"))
        << "a headless run leaves the person's domain alone";
}

} // namespace
