// HXControlPanel as its own process, installed where runners install it
// ("/Applications/HXControlPanel.app" under the root) and started as its
// bundle's executable: a refused option, a missing description, SIGTERM,
// and the process name the device layer and the helper know it by. A run
// that fails or is killed while the panel runs leaves no process behind.
#include "apps/control-panel/app/HXControlPanel.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/EnvVar.h"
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The switch that fails ItsNameAndSigtermEndsItCleanly while the panel runs:
// "fail" ends the case there with a failed assertion, "hang" waits there
// until the program is killed (AFailedOrKilledRunLeavesNoProcessBehind).
constexpr const char* kFailMidway = "HX_TEST_FAIL_MIDWAY";
constexpr const char* kHangingLine = "hanging mid-way with the panel running";

// Starts program with argv and env; its standard output goes to out, its
// standard error to err (the same file when they name one).
pid_t spawnTo(const std::string& program, std::vector<std::string> argv,
              std::vector<std::string> env, const fs::path& out, const fs::path& err) {
    std::vector<char*> a, e;
    for (std::string& s : argv)
        a.push_back(s.data());
    a.push_back(nullptr);
    for (std::string& s : env)
        e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err == out)
        posix_spawn_file_actions_adddup2(&files, 1, 2);
    else
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &files, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

class PanelProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("hx-panel-program-" + std::to_string(::getpid()));
        fs::remove_all(root);
        // This program is on the panel's machine too: the process table
        // shows it the panel whatever root the caller's environment named.
        ownRoot = std::make_unique<hx::test::EnvVar>("HX_ROOT", root.c_str());
        app = root / "Applications" / "HXControlPanel.app";
        // Installed as runners install it.
        hx::path::setRoot(root.string());
        ASSERT_TRUE(hx::panel::installPanelApplication(HX_PANEL_APP_BUNDLE));
        hx::path::setRoot("");
        exe = (app / "Contents" / "MacOS" / "Korvex HX-5100 Mixer").string();
    }
    // Every panel still running is ended and reaped before its root goes,
    // also when an assertion left the case early.
    void TearDown() override {
        for (const pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        running.clear();
        ownRoot.reset();
        fs::remove_all(root);
    }

    // Starts the program with the arguments, HX_ROOT the test's root, no
    // DISPLAY; its output goes to out.txt and err.txt.
    pid_t start(std::vector<std::string> args) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = spawnTo(exe, argv, {"HX_ROOT=" + root.string(), "PATH=/usr/bin:/bin"},
                                  root / "out.txt", root / "err.txt");
        if (pid > 0) running.push_back(pid);
        return pid;
    }
    int wait(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void reaped(pid_t pid) { std::erase(running, pid); }
    // What kFailMidway asks of the case at this point: "fail" or "" (after
    // "hang" this never returns).
    static std::string midway() {
        const char* mode = std::getenv(kFailMidway);
        if (mode && std::string(mode) == "hang") {
            std::printf("%s\n", kHangingLine);
            std::fflush(stdout);
            for (;;)
                ::pause();
        }
        return mode ? mode : "";
    }
    std::string text(const char* name) {
        std::ifstream in(root / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root, app;
    std::string exe;
    std::unique_ptr<hx::test::EnvVar> ownRoot;
    std::vector<pid_t> running;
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
        if (ended) reaped(pid);
        if (!started && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(ended) << "ended before it ran: " << text("out.txt") << text("err.txt");
    ASSERT_TRUE(started) << text("out.txt") << text("err.txt");
    ASSERT_NE(midway(), "fail") << "failed mid-way on purpose (" << kFailMidway << ")";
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

// The processes, but this one, whose command line or working folder names
// folder: what a test run under that temporary folder left running (the
// check CI makes after its tests). Zombies have neither.
std::vector<pid_t> namingFolder(const fs::path& folder) {
    std::vector<pid_t> found;
    const std::string name = folder.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(pid) == ::getpid())
            continue;
        std::ifstream in(e.path() / "cmdline");
        const std::string commandLine(std::istreambuf_iterator<char>(in), {});
        std::error_code cwdError;
        const std::string cwd = fs::read_symlink(e.path() / "cwd", cwdError).string();
        if (commandLine.find(name) != std::string::npos || cwd.starts_with(name))
            found.push_back(std::stoi(pid));
    }
    return found;
}

// This test program, run again as ctest runs it, on ItsNameAndSigtermEndsItCleanly
// under a temporary folder of its own, with kFailMidway set to mode; its
// output goes to run.txt there.
pid_t runFailingMidway(const fs::path& folder, const char* mode) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    // This program's environment, with what the run is given in place of
    // its own (getenv takes the first of a name).
    std::vector<std::string> env;
    for (char** v = environ; *v; ++v) {
        const std::string entry = *v;
        if (!entry.starts_with("TMPDIR=") && !entry.starts_with(std::string(kFailMidway) + "=") &&
            !entry.starts_with("HX_TEST_OWN_GROUP="))
            env.push_back(entry);
    }
    env.push_back("TMPDIR=" + folder.string());
    env.push_back(std::string(kFailMidway) + "=" + mode);
    env.push_back("HX_TEST_OWN_GROUP=1");
    return spawnTo(self, {self, "--gtest_filter=PanelProgram.ItsNameAndSigtermEndsItCleanly"}, env,
                   folder / "run.txt", folder / "run.txt");
}

// A run of the panel's case that fails with the panel running ("fail", an
// assertion) or is killed there ("hang", then SIGKILL) leaves no process
// naming its temporary folder: the fixture's teardown ends the panel after
// the failed assertion, and the test program's guard ends its process group
// when the program is killed.
class PanelProgramLeftovers : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "hx-leftovers-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        folder = name;
    }
    void TearDown() override {
        if (program > 0) {
            ::kill(program, SIGKILL);
            ::waitpid(program, nullptr, 0);
        }
        for (const pid_t pid : namingFolder(folder))
            ::kill(pid, SIGKILL);
        fs::remove_all(folder);
    }
    std::string output() const {
        std::ifstream in(folder / "run.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder;
    pid_t program = -1;
};

TEST_P(PanelProgramLeftovers, AFailedOrKilledRunLeavesNoProcessBehind) {
    const std::string mode = GetParam();
    program = runFailingMidway(folder, mode.c_str());
    ASSERT_GT(program, 0);
    int status = 0;
    if (mode == "hang") {
        // Until the case hangs with the panel running; the bound only ends a
        // run that never gets there.
        for (int i = 0; i < 6000 && output().find(kHangingLine) == std::string::npos; ++i) {
            ASSERT_EQ(::waitpid(program, &status, WNOHANG), 0) << output();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(output().find(kHangingLine), std::string::npos) << output();
        ASSERT_FALSE(namingFolder(folder).empty()) << "the panel runs while the case hangs";
        ::kill(program, SIGKILL);
    }
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    program = -1;
    if (mode == "hang")
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << output();
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output();
    EXPECT_NE(output().find(mode == "hang" ? kHangingLine : "failed mid-way on purpose"),
              std::string::npos)
        << output();
    // After a failed assertion the fixture itself ended the panel, not the
    // test main's check at the program's end.
    EXPECT_EQ(output().find("left running after its tests"), std::string::npos) << output();
    // The guard ends the group once it hears the program died; the bound
    // only ends a wait that would never end.
    std::vector<pid_t> left = namingFolder(folder);
    for (int i = 0; i < 3000 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = namingFolder(folder);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes left naming " << folder
                              << ", the first " << left.front() << "\n"
                              << output();
}

INSTANTIATE_TEST_SUITE_P(Modes, PanelProgramLeftovers, ::testing::Values("fail", "hang"));

} // namespace
