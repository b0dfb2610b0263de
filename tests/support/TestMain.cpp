// The main of every test program: GoogleTest's, with what a test program
// owns besides its tests.
//
// - Its temporary folder: a TMPDIR that names no folder is dropped (the
//   scratch folders then go to /tmp), so the caller's setting cannot break a
//   test; ctest gives the rest of the environment (cmake/HxTargets.cmake).
// - Every process it starts, whatever happens to it. Run by ctest (which sets
//   kOwnGroupVariable), the program leads a process group of its own, which
//   its children and theirs join; a guard process outside that group ends
//   the whole group when the program ends, also when it is killed (the
//   parent-death signal of the guard, forked from the main thread, which
//   lives as long as the program), and the program itself ends when ctest
//   does. A program run by hand from a shell already leads its job's group.
// - After the tests, a process of its group (or, outside one, a child) that
//   still runs is named on one line, ended, and fails the program: a test
//   ends every process it starts, also when an assertion left it early.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <utility>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kOwnGroupVariable = "HX_TEST_OWN_GROUP";
constexpr const char kGuardName[] = "hx-test-guard";

pid_t gGuard = -1;

void dropMissingTemporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    struct stat st;
    if (tmp && (tmp[0] != '/' || ::stat(tmp, &st) != 0 || !S_ISDIR(st.st_mode)))
        ::unsetenv("TMPDIR");
}

// The guard: forked while other threads may run, so it makes system calls
// only. It leaves the group it guards, waits for the parent-death signal
// and ends the group. Its command line names it (argv[0] overwritten in its
// own copy of the memory), so no process table takes it for the program.
[[noreturn]] void guard(pid_t group, char* argv0) {
    const std::size_t room = std::strlen(argv0);
    const std::size_t n = std::min(room, sizeof kGuardName - 1);
    std::memcpy(argv0, kGuardName, n);
    std::memset(argv0 + n, 0, room - n);
    ::setpgid(0, 0);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &wake, nullptr, _NSIG / 8);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0);
    if (::getppid() == group) {
        for (int fd = 0; fd < 1024; ++fd)
            ::close(fd);
        ::syscall(SYS_rt_sigtimedwait, &wake, nullptr, nullptr, _NSIG / 8);
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
}

void ownProcessGroup(char* argv0) {
    if (!std::getenv(kOwnGroupVariable)) return;
    // Not handed on: a child that runs this program again stays in this
    // group.
    ::unsetenv(kOwnGroupVariable);
    const pid_t launcher = ::getppid();
    if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != launcher) ::_exit(1);
    const pid_t self = ::getpid();
    gGuard = ::fork();
    if (gGuard == 0) guard(self, argv0);
}

struct Left {
    pid_t pid;
    std::string name;
};

// The processes of this program's group (or its children, outside one of
// its own) that still run, but the program and its guard.
std::vector<Left> leftRunning() {
    const pid_t self = ::getpid();
    const bool leads = ::getpgrp() == self;
    std::vector<Left> left;
    DIR* d = ::opendir("/proc");
    if (!d) return left;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = pid_t(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0 || pid == self || pid == gGuard) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
        FILE* f = std::fopen(path, "r");
        if (!f) continue;
        char text[1024] = {};
        const std::size_t size = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        const char* open = std::strchr(text, '(');
        const char* close = std::strrchr(text, ')');
        if (!open || !close || close < open || size == 0) continue;
        char state = 0;
        int parent = 0, group = 0;
        if (std::sscanf(close + 1, " %c %d %d", &state, &parent, &group) != 3) continue;
        if (state == 'Z' || state == 'X') continue;
        if (leads ? group != self : parent != self) continue;
        std::string name(open + 1, close);
        // The sanitizers' symbolizer is their runtime's, not a test's: one a
        // death test's child started ends by itself once that child's pipe
        // to it is closed.
        if (name == "llvm-symbolizer" || name == "addr2line") continue;
        left.push_back({pid, std::move(name)});
    }
    ::closedir(d);
    return left;
}

// Names, ends and reaps what the tests left running; true when there was.
bool endWhatWasLeft() {
    const std::vector<Left> left = leftRunning();
    if (left.empty()) return false;
    std::string line = "test program: left running after its tests, ended now:";
    for (const Left& l : left) {
        line += " " + std::to_string(l.pid) + " (" + l.name + ")";
        ::kill(l.pid, SIGKILL);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    for (const Left& l : left)
        ::waitpid(l.pid, nullptr, 0); // a grandchild is not this program's to reap
    return true;
}

} // namespace

int main(int argc, char** argv) {
    dropMissingTemporaryFolder();
    ownProcessGroup(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    if (endWhatWasLeft()) status = 1;
    return status;
}
