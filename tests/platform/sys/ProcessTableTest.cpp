#include "platform/sys/SysCtl.h"
#include "platform/base/testing/EnvVar.h"
#include "platform/base/testing/GuardedBuffer.h"
#include "tests/support/SleepingChild.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

class ProcessTable : public ::testing::Test {
protected:
    void TearDown() override { hx::sys::resetProcessOverrides(); }
};

// The table as the suite reads it: size query, allocation, read.
int readTable(std::vector<kinfo_proc>& out) {
    int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    std::size_t size = 0;
    if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return -1;
    out.assign(size / sizeof(kinfo_proc), kinfo_proc{});
    const int r = sysctl(mib, 3, out.data(), &size, nullptr, 0);
    out.resize(size / sizeof(kinfo_proc));
    return r;
}

std::optional<kinfo_proc> entry(const std::vector<kinfo_proc>& table, pid_t pid) {
    for (const kinfo_proc& k : table)
        if (k.kp_proc.p_pid == pid) return k;
    return std::nullopt;
}

std::string nameOf(const kinfo_proc& k) {
    EXPECT_EQ(k.kp_proc.p_comm[MAXCOMLEN], '\0');
    return std::string(k.kp_proc.p_comm, strnlen(k.kp_proc.p_comm, MAXCOMLEN + 1));
}

// posix_spawn returns once the exec has begun; the table shows the child with
// the new program's name and environment (it waits out the exec).
using Sleeper = hx::testsupport::SleepingChild;

TEST(ProcessName, TakesArgvZerosBaseNameOrCommCutTo16Bytes) {
    using std::string_literals::operator""s;
    struct Case {
        std::string commandLine, comm, name;
    } cases[] = {
        {"/usr/bin/hxsim\0--road\0device\0"s, "hxsim", "hxsim"},
        {"/Applications/Korvex HX-5100 Mixer\0"s, "Korvex HX-5100 ", "Korvex HX-5100 M"},
        {"relative/dir/coreaudiod\0"s, "coreaudiod", "coreaudiod"},
        {"ExactlySixteen16\0"s, "ExactlySixteen1", "ExactlySixteen16"},
        {"", "kworker/0:1", "kworker/0:1"},                       // kernel thread: empty line
        {"/ends/with/slash/\0"s, "slashy", "slashy"},             // no base name
        {"\xff\xfe(odd) name)\0"s, "odd", "\xff\xfe(odd) name)"}, // bytes, not parsed
        {"no-nul-at-the-end", "x", "no-nul-at-the-en"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hx::sys::processNameFrom(c.commandLine, c.comm), c.name) << c.commandLine;
}

TEST(ProcessState, ZombieIsTheHighestState) {
    const std::pair<char, char> cases[] = {{'Z', SZOMB},  {'X', SZOMB},  {'R', SRUN},
                                           {'S', SSLEEP}, {'D', SSLEEP}, {'I', SSLEEP},
                                           {'T', SSTOP},  {'t', SSTOP}};
    for (auto [letter, state] : cases)
        EXPECT_EQ(hx::sys::processStateFrom(letter), state) << letter;
    for (auto [letter, state] : cases) {
        if (state != SZOMB) {
            EXPECT_LT(state, SZOMB);
        }
    }
}

TEST_F(ProcessTable, ShowsThisProcessWithItsNameUidAndALiveState) {
    std::vector<kinfo_proc> table;
    ASSERT_EQ(readTable(table), 0);
    EXPECT_GT(table.size(), 1u);
    const std::optional<kinfo_proc> self = entry(table, getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(nameOf(*self), hx::sys::ownProcessName());
    EXPECT_EQ(nameOf(*self), std::string("hx_test_platform_sys_process").substr(0, 16));
    EXPECT_EQ(self->kp_eproc.e_ucred.cr_uid, uid_t(syscall(SYS_getuid)));
    EXPECT_LT(self->kp_proc.p_stat, SZOMB);
}

TEST_F(ProcessTable, OwnNameAndUidOverridesShowEverywhere) {
    hx::sys::setOwnProcessName("Korvex HX-5100 Mixer Panel");
    hx::sys::setOwnUid(501);
    std::vector<kinfo_proc> table;
    ASSERT_EQ(readTable(table), 0);
    const std::optional<kinfo_proc> self = entry(table, getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(nameOf(*self), "Korvex HX-5100 M");
    EXPECT_EQ(self->kp_eproc.e_ucred.cr_uid, 501u);
    EXPECT_EQ(getuid(), 501u);
    char name[256];
    EXPECT_EQ(proc_name(getpid(), name, sizeof name), 16);
    EXPECT_STREQ(name, "Korvex HX-5100 M");

    hx::sys::resetProcessOverrides();
    EXPECT_EQ(getuid(), uid_t(syscall(SYS_getuid)));
}

TEST_F(ProcessTable, TheUidAProgramWasStartedAsStandsUnlessOverridden) {
    // A runner starts a person's program with its user id in the
    // environment; a malformed value is no id; the override still wins.
    const uid_t real = uid_t(syscall(SYS_getuid));
    const struct {
        const char* value;
        uid_t uid;
    } rows[] = {{"501", 501}, {"0", 0}, {"", real}, {"5x", real}, {"-1", real}};
    for (const auto& r : rows) {
        ::setenv(hx::sys::kOwnUidVariable, r.value, 1);
        EXPECT_EQ(getuid(), r.uid) << r.value;
        EXPECT_EQ(hx::sys::isOrdinaryUser(getuid()), r.uid > 499) << r.value;
    }
    ::setenv(hx::sys::kOwnUidVariable, "501", 1);
    hx::sys::setOwnUid(0);
    EXPECT_EQ(getuid(), 0u);
    hx::sys::resetProcessOverrides();
    ::unsetenv(hx::sys::kOwnUidVariable);
    EXPECT_EQ(getuid(), real);
}

TEST_F(ProcessTable, RealChildrenLongNamesZombiesAndEndedProcesses) {
    Sleeper named("/opt/tools/A Name Longer Than Sixteen");
    Sleeper unnamed(""); // empty argv[0]: the kernel's comm
    const pid_t sleeper = named.pid();
    pid_t zombie = 0;
    char trueArg0[] = "/bin/true";
    char* argv[] = {trueArg0, nullptr};
    ASSERT_EQ(posix_spawn(&zombie, "/bin/true", nullptr, nullptr, argv, environ), 0);
    // Wait for its end but leave it unreaped: a zombie, whose command line is empty.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT), 0);

    std::vector<kinfo_proc> table;
    ASSERT_EQ(readTable(table), 0);
    const std::optional<kinfo_proc> s = entry(table, sleeper);
    ASSERT_TRUE(s);
    EXPECT_EQ(nameOf(*s), "A Name Longer Th");
    EXPECT_LT(s->kp_proc.p_stat, SZOMB);
    const std::optional<kinfo_proc> u = entry(table, unnamed.pid());
    ASSERT_TRUE(u);
    EXPECT_EQ(nameOf(*u), "sleep");
    const std::optional<kinfo_proc> z = entry(table, zombie);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->kp_proc.p_stat, SZOMB);
    EXPECT_EQ(nameOf(*z), "true");

    int status;
    waitpid(zombie, &status, 0);
    named.end();
    unnamed.end();
    ASSERT_EQ(readTable(table), 0);
    EXPECT_FALSE(entry(table, sleeper));
    EXPECT_FALSE(entry(table, zombie));
    char name[32];
    EXPECT_EQ(proc_name(sleeper, name, sizeof name), 0);
}

// One host runs many machines side by side, each started under a path root
// of its own: for this process started under a root, a process started under
// another root is not in the table, whatever its name; one under this root
// (however spelt), or naming none, is. Started without a root, it sees every
// process.
TEST_F(ProcessTable, AProcessOfAnotherMachineIsNotInTheTable) {
    const std::string root = "/tmp/hx-machine-" + std::to_string(getpid());
    struct Row {
        const char* ownRoot;   // null: this process names none
        std::string childRoot; // empty: the child names none
        bool shown;
    };
    const Row rows[] = {
        {root.c_str(), "", true},
        {root.c_str(), root, true},
        {root.c_str(), root + "/", true},
        {root.c_str(), "/tmp//" + root.substr(5) + "/.", true},
        {root.c_str(), root + "-other", false},
        {root.c_str(), "/", false},
        {root.c_str(), "relative", true},
        {nullptr, root + "-other", true},
    };
    hx::test::EnvVar own("HX_ROOT", nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.ownRoot ? row.ownRoot : "(none)") + " / " + row.childRoot);
        own.set(row.ownRoot);
        std::string path = "PATH=/bin", childRoot = "HX_ROOT=" + row.childRoot;
        char* env[] = {path.data(), row.childRoot.empty() ? nullptr : childRoot.data(), nullptr};
        Sleeper same("Same Name Twice");
        Sleeper sleeper("Same Name Twice", env);
        // Read twice: the second read answers from what the first kept.
        for (int read = 0; read < 2; ++read) {
            std::vector<kinfo_proc> table;
            ASSERT_EQ(readTable(table), 0);
            EXPECT_EQ(entry(table, sleeper.pid()).has_value(), row.shown);
            EXPECT_TRUE(entry(table, same.pid()));
            EXPECT_TRUE(entry(table, getpid()));
            char name[32] = {};
            EXPECT_EQ(proc_name(sleeper.pid(), name, sizeof name) > 0, row.shown);
        }
    }
}

// posix_spawn returns to the parent in the midst of the child's exec, before
// the kernel has placed the new program's arguments and environment (they
// read empty then, most of the time on a busy host). A child looked up at
// once is the new program, on the machine its environment names: never this
// program's name, never taken for a process naming no root.
TEST_F(ProcessTable, AChildLookedUpAtOnceAfterItsSpawnIsTheNewProgramOnItsMachine) {
    const std::string root = "/tmp/hx-machine-" + std::to_string(getpid());
    hx::test::EnvVar own("HX_ROOT", root.c_str());
    std::string path = "PATH=/bin", sameRoot = "HX_ROOT=" + root,
                otherRoot = "HX_ROOT=" + root + "-other";
    char* same[] = {path.data(), sameRoot.data(), nullptr};
    char* other[] = {path.data(), otherRoot.data(), nullptr};
    for (int spawn = 0; spawn < 40; ++spawn) {
        SCOPED_TRACE("spawn " + std::to_string(spawn));
        {
            Sleeper child("Spawned Just Now", same);
            char name[32] = {};
            EXPECT_EQ(proc_name(child.pid(), name, sizeof name), 16);
            EXPECT_STREQ(name, "Spawned Just Now");
        }
        {
            Sleeper child("Spawned Just Now", other);
            char name[32] = {};
            EXPECT_EQ(proc_name(child.pid(), name, sizeof name), 0) << name;
        }
        {
            Sleeper child("Spawned Just Now", other);
            std::vector<kinfo_proc> table;
            ASSERT_EQ(readTable(table), 0);
            EXPECT_FALSE(entry(table, child.pid()));
        }
    }
}

// The moment posix_spawn's child leaves for its exec while still on the
// parent's memory, held open: a child started on this process's memory
// (as posix_spawn and vfork start one) waits for a byte, then runs another
// program. Looked up before it does, it is not this program: the lookup
// answers once the new program runs.
struct OnOurMemory {
    int go[2];
    char* const* argv;
};

int runOnOurMemory(void* arg) {
    auto* c = static_cast<OnOurMemory*>(arg);
    char byte;
    if (::read(c->go[0], &byte, 1) == 1) ::execve("/bin/sleep", c->argv, environ);
    ::_exit(127);
}

TEST_F(ProcessTable, AChildStillOnThisProcesssMemoryIsReadOnceItRunsItsProgram) {
    char arg0[] = "Spawned On Us";
    char arg1[] = "100";
    char* argv[] = {arg0, arg1, nullptr};
    OnOurMemory c{{-1, -1}, argv};
    ASSERT_EQ(::pipe2(c.go, O_CLOEXEC), 0);
    std::vector<char> stack(256 * 1024);
    const pid_t child =
        ::clone(runOnOurMemory, stack.data() + stack.size(), CLONE_VM | SIGCHLD, &c);
    ASSERT_GT(child, 0);
    // The byte goes a while after the lookup began, so the lookup meets the
    // child on this process's memory.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::write(c.go[1], "x", 1), 1);
    });
    char name[32] = {};
    EXPECT_GT(proc_name(child, name, sizeof name), 0);
    EXPECT_STREQ(name, "Spawned On Us");
    release.join();
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    ::close(c.go[0]);
    ::close(c.go[1]);
}

// A name read once is not kept past an exec: a forked child first shows this
// program's name, then, once it runs another program, that one's.
TEST_F(ProcessTable, AChildThatRunsAnotherProgramShowsItsNewName) {
    int go[2], execed[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        close(execed[0]);
        if (read(go[0], &byte, 1) == 1) {
            char arg0[] = "Renamed By Exec";
            char arg1[] = "100";
            char* argv[] = {arg0, arg1, nullptr};
            execv("/bin/sleep", argv);
        }
        _exit(127);
    }
    close(go[0]);
    close(execed[1]);
    std::vector<kinfo_proc> table;
    ASSERT_EQ(readTable(table), 0);
    std::optional<kinfo_proc> c = entry(table, child);
    ASSERT_TRUE(c);
    EXPECT_EQ(nameOf(*c), hx::sys::ownProcessName());
    ASSERT_EQ(write(go[1], "x", 1), 1);
    // The other end closes at the exec.
    char byte;
    EXPECT_EQ(read(execed[0], &byte, 1), 0);
    ASSERT_EQ(readTable(table), 0);
    c = entry(table, child);
    ASSERT_TRUE(c);
    EXPECT_EQ(nameOf(*c), "Renamed By Exec");
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    close(go[1]);
    close(execed[0]);
}

// A stand-in process folder: <pid>/stat and <pid>/cmdline files written as
// the kernel writes them, read by the table in place of /proc.
class ProcessFolder : public ProcessTable {
protected:
    void SetUp() override {
        char dir[] = "/tmp/hx-proc-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        mDir = dir;
        hx::sys::setProcessFolder(mDir);
    }
    void TearDown() override {
        ProcessTable::TearDown();
        std::filesystem::remove_all(mDir);
    }
    struct Row {
        pid_t pid;
        std::string comm;
        char state;
        unsigned long flags;
        unsigned long long startTime;
        unsigned long argStart, argEnd; // 0: not readable, as for a zombie
        // The memory's size and the start of the program's code: a size with
        // no code is a process in the midst of an exec.
        unsigned long memory = 0, codeStart = 0;
    };
    // Writes a process's files (a missing command line or environment stays
    // absent), each replaced whole, the stat file last.
    void write(const Row& r, const std::optional<std::string>& commandLine,
               const std::optional<std::string>& environment = std::nullopt) {
        const std::filesystem::path dir = mDir + "/" + std::to_string(r.pid);
        std::filesystem::create_directories(dir);
        auto replace = [&](const char* name, const std::string& text) {
            const std::filesystem::path part = dir / (std::string(name) + ".part");
            std::ofstream(part, std::ios::trunc) << text;
            std::filesystem::rename(part, dir / name);
        };
        if (commandLine) replace("cmdline", *commandLine);
        if (environment) replace("environ", *environment);
        std::ostringstream stat;
        stat << r.pid << " (" << r.comm << ") " << r.state;
        for (int field = 4; field <= 52; ++field) {
            stat << ' ';
            if (field == 9)
                stat << r.flags;
            else if (field == 22)
                stat << r.startTime;
            else if (field == 23)
                stat << r.memory;
            else if (field == 26)
                stat << r.codeStart;
            else if (field == 48)
                stat << r.argStart;
            else if (field == 49)
                stat << r.argEnd;
            else
                stat << (field == 4 ? 1 : 0);
        }
        stat << '\n';
        replace("stat", stat.str());
    }
    static std::optional<hx::sys::ProcessInfo> row(pid_t pid) {
        for (const hx::sys::ProcessInfo& p : hx::sys::readProcessTable())
            if (p.pid == pid) return p;
        return std::nullopt;
    }
    std::string mDir;
};

// A process's name is read from its command line once and kept while it
// runs the same program; a new process under the same pid (another start
// time) or an exec (new argument addresses or comm) is read anew.
TEST_F(ProcessFolder, ANameIsKeptForTheSameProcessOnlyNeverForAReusedPid) {
    using std::string_literals::operator""s;
    const Row first{300, "sleep", 'S', 0, 1000, 5000, 5100};
    write(first, "/opt/First Program\0"
                 "100\0"s);
    std::optional<hx::sys::ProcessInfo> p = row(300);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "First Program");
    EXPECT_EQ(p->state, hx::sys::kProcessSleeping);
    EXPECT_EQ(p->uid, geteuid()); // the stat file's owner

    // The same process: its command line is not read again.
    write(first, "Not Read Again\0"s);
    p = row(300);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "First Program");

    struct Case {
        const char* what;
        Row row;
        std::string name;
    } cases[] = {
        {"pid reused: a later start", {300, "sleep", 'R', 0, 2000, 5000, 5100}, "Second Program"},
        {"exec: new arguments", {300, "sleep", 'R', 0, 2000, 6000, 6100}, "Third Program"},
        {"exec: new comm", {300, "other", 'R', 0, 2000, 6000, 6100}, "Fourth Program"},
    };
    for (const Case& c : cases) {
        write(c.row, "/bin/" + c.name + "\0"s);
        p = row(300);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->name, c.name) << c.what;
        EXPECT_EQ(p->state, hx::sys::kProcessRunnable) << c.what;
    }
}

// State is read on every table read: a process that ends is seen as a
// zombie at once, under the name it ran with; a zombie under a reused pid
// (another start time) takes its comm, not the old process's name. A kernel
// thread has no command line to read.
TEST_F(ProcessFolder, StateIsNeverStaleAndZombiesAndKernelThreadsNeedNoCommandLine) {
    using std::string_literals::operator""s;
    write({400, "worker", 'S', 0, 1000, 5000, 5100}, "/usr/bin/Long Worker Name\0"s);
    write({2, "kthreadd", 'S', 0x00200000, 1, 0, 0}, std::nullopt);
    std::optional<hx::sys::ProcessInfo> p = row(400);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Long Worker Name");
    EXPECT_EQ(p->state, hx::sys::kProcessSleeping);
    const std::optional<hx::sys::ProcessInfo> k = row(2);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->name, "kthreadd");

    write({400, "worker", 'Z', 0, 1000, 0, 0}, ""s);
    p = row(400);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state, hx::sys::kProcessZombie);
    EXPECT_EQ(p->name, "Long Worker Name");

    write({400, "worker", 'Z', 0, 3000, 0, 0}, ""s);
    p = row(400);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state, hx::sys::kProcessZombie);
    EXPECT_EQ(p->name, "worker");

    std::filesystem::remove_all(mDir + "/400");
    EXPECT_FALSE(row(400));
    EXPECT_EQ(hx::sys::countProcesses(), 1u);
}

// A process read in the midst of its exec (arguments and environment not yet
// placed) is read again until the exec is through: the table shows it with
// the new program's name, on the machine its environment names. One whose
// memory this process may not look into (the code's start reads 1) is read
// at once.
TEST_F(ProcessFolder, AProcessInTheMidstOfAnExecIsReadOnceItIsThrough) {
    using std::string_literals::operator""s;
    hx::test::EnvVar own("HX_ROOT", "/machines/a");
    const Row execing{500, "Panel", 'R', 0, 1000, 0, 0, 4096, 0},
        through{500, "Panel", 'S', 0, 1000, 5000, 5100, 4096, 0x400000};
    const Row otherExecing{501, "Panel", 'R', 0, 1000, 0, 0, 4096, 0},
        otherThrough{501, "Panel", 'S', 0, 1000, 5000, 5100, 4096, 0x400000};
    const Row hidden{502, "daemon", 'S', 0, 1000, 0, 0, 8192, 1};
    write(execing, ""s, ""s);
    write(otherExecing, ""s, ""s);
    write(hidden, std::nullopt);
    // The exec goes through a moment after the read begins.
    std::thread exec([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write(through, "/Apps/Korvex Panel\0"s, "PATH=/bin\0HX_ROOT=/machines/a/\0"s);
        write(otherThrough, "/Apps/Korvex Panel\0"s, "HX_ROOT=/machines/b\0PATH=/bin\0"s);
    });
    const std::vector<hx::sys::ProcessInfo> table = hx::sys::readProcessTable();
    exec.join();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].pid, 500);
    EXPECT_EQ(table[0].name, "Korvex Panel");
    EXPECT_EQ(table[0].state, hx::sys::kProcessSleeping);
    EXPECT_EQ(table[1].pid, 502);
    EXPECT_EQ(table[1].name, "daemon");
    EXPECT_FALSE(hx::sys::findProcess(501));

    // Kept with the name: an ended process of another machine stays off
    // the table as a zombie.
    write({501, "Panel", 'Z', 0, 1000, 0, 0}, ""s);
    EXPECT_FALSE(row(501));
    EXPECT_TRUE(row(500));
}

// A real child read while it runs, then after it ends (unreaped): the next
// read shows it a zombie under the same name.
TEST_F(ProcessTable, ARealChildSeenRunningThenAsAZombieKeepsItsName) {
    Sleeper child("/opt/tools/Ends Soon");
    std::vector<kinfo_proc> table;
    ASSERT_EQ(readTable(table), 0);
    std::optional<kinfo_proc> c = entry(table, child.pid());
    ASSERT_TRUE(c);
    EXPECT_EQ(nameOf(*c), "Ends Soon");
    EXPECT_LT(c->kp_proc.p_stat, SZOMB);
    kill(child.pid(), SIGKILL);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(readTable(table), 0);
    c = entry(table, child.pid());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kp_proc.p_stat, SZOMB);
    EXPECT_EQ(nameOf(*c), "Ends Soon");
}

TEST_F(ProcessTable, FakeProcessesJoinOrReplaceTheRealOnes) {
    using std::string_literals::operator""s;
    hx::sys::addFakeProcess(
        {4000000, "/Applications/Studio Workstation 11\0"s, "Studio Workstat", 'S', 501});
    hx::sys::addFakeProcess({4000001, "", "coreaudiod", 'Z', 202});
    hx::sys::addFakeProcess({getpid(), "impostor\0"s, "impostor", 'R', 77});
    std::vector<kinfo_proc> table;
    ASSERT_EQ(readTable(table), 0);
    const auto a = entry(table, 4000000), z = entry(table, 4000001), self = entry(table, getpid());
    ASSERT_TRUE(a && z && self);
    EXPECT_EQ(nameOf(*a), "Studio Workstati");
    EXPECT_EQ(a->kp_eproc.e_ucred.cr_uid, 501u);
    EXPECT_EQ(nameOf(*z), "coreaudiod");
    EXPECT_EQ(z->kp_proc.p_stat, SZOMB);
    EXPECT_EQ(nameOf(*self), "impostor");
    EXPECT_EQ(self->kp_proc.p_stat, SRUN);
    EXPECT_GT(table.size(), 3u); // the real ones are still there

    hx::sys::hideRealProcesses(true);
    ASSERT_EQ(readTable(table), 0);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].kp_proc.p_pid, std::min(getpid(), pid_t(4000000)));
    hx::sys::clearFakeProcesses();
    ASSERT_EQ(readTable(table), 0);
    EXPECT_TRUE(table.empty());
    char name[32] = "untouched";
    EXPECT_EQ(proc_name(getpid(), name, sizeof name), 0); // own name unreadable
}

TEST_F(ProcessTable, SizeQueryLeavesRoomAndATableThatOutgrowsItFailsWithENOMEM) {
    hx::sys::hideRealProcesses(true);
    for (pid_t p = 100; p < 110; ++p)
        hx::sys::addFakeProcess({p, "p", "p", 'S', 501});
    int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    std::size_t size = 0;
    ASSERT_EQ(sysctl(mib, 3, nullptr, &size, nullptr, 0), 0);
    ASSERT_EQ(size % sizeof(kinfo_proc), 0u);
    const std::size_t room = size / sizeof(kinfo_proc);
    ASSERT_GT(room, 10u);

    // Growth within the room: the read succeeds.
    for (pid_t p = 110; p < pid_t(100 + room); ++p)
        hx::sys::addFakeProcess({p, "p", "p", 'S', 501});
    std::vector<kinfo_proc> buf(room);
    std::size_t got = size;
    ASSERT_EQ(sysctl(mib, 3, buf.data(), &got, nullptr, 0), 0);
    EXPECT_EQ(got, room * sizeof(kinfo_proc));

    // One more: the records that fit are copied, and the read fails.
    hx::sys::addFakeProcess({pid_t(100 + room), "late", "late", 'S', 501});
    got = size;
    errno = 0;
    EXPECT_EQ(sysctl(mib, 3, buf.data(), &got, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(got, room * sizeof(kinfo_proc));
    EXPECT_EQ(buf.back().kp_proc.p_pid, pid_t(100 + room - 1));

    // A fresh size query covers it again.
    std::vector<kinfo_proc> table;
    ASSERT_EQ(readTable(table), 0);
    EXPECT_EQ(table.size(), room + 1);
}

TEST_F(ProcessTable, GrowthBetweenSizeQueryAndReadIsSeenByTheRead) {
    hx::sys::hideRealProcesses(true);
    hx::sys::addFakeProcess({10, "first", "first", 'S', 501});
    pid_t next = 11;
    int queries = 0;
    // Every size query is followed by more new processes than it left room for.
    hx::sys::setAfterSizeQuery([&] {
        ++queries;
        std::size_t n = hx::sys::readProcessTable().size();
        const std::size_t grow = n + n / 8 + 17;
        for (std::size_t i = 0; i < grow; ++i, ++next)
            hx::sys::addFakeProcess({next, "n", "n", 'S', 501});
    });
    std::vector<kinfo_proc> table;
    errno = 0;
    EXPECT_EQ(readTable(table), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(queries, 1);

    // A table that stops growing is read whole on the next round.
    hx::sys::setAfterSizeQuery(nullptr);
    ASSERT_EQ(readTable(table), 0);
    EXPECT_EQ(table.size(), std::size_t(next - 10));
}

TEST_F(ProcessTable, MaximumProcessCount) {
    int mib[2] = {CTL_KERN, KERN_MAXPROC};
    int value = 0;
    std::size_t size = sizeof value;
    ASSERT_EQ(sysctl(mib, 2, &value, &size, nullptr, 0), 0);
    EXPECT_GT(value, 0);
    EXPECT_EQ(size, sizeof(int));

    hx::sys::setMaxProcessCount(1064);
    ASSERT_EQ(sysctl(mib, 2, &value, &size, nullptr, 0), 0);
    EXPECT_EQ(value, 1064);
    std::size_t small = 2;
    EXPECT_EQ(sysctl(mib, 2, &value, &small, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);

    hx::sys::setMaxProcessCount(std::nullopt, true);
    value = 7;
    EXPECT_EQ(sysctl(mib, 2, &value, &size, nullptr, 0), -1);
    EXPECT_EQ(value, 7);
}

TEST_F(ProcessTable, MalformedCallsAreRefused) {
    struct Case {
        std::vector<int> mib;
        bool withNew;
        int error;
    } cases[] = {
        {{CTL_KERN}, false, EINVAL},
        {{CTL_KERN, KERN_PROC}, false, EINVAL},
        {{CTL_KERN, KERN_PROC, 5}, false, EINVAL},
        {{CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0}, false, EINVAL},
        {{CTL_KERN, KERN_MAXPROC, 0}, false, EINVAL},
        {{CTL_KERN, 999}, false, ENOENT},
        {{7, KERN_PROC, KERN_PROC_ALL}, false, ENOENT},
        {{CTL_KERN, KERN_MAXPROC}, true, EPERM},
    };
    for (Case& c : cases) {
        int newValue = 1;
        std::size_t size = 0;
        errno = 0;
        EXPECT_EQ(sysctl(c.mib.data(), unsigned(c.mib.size()), nullptr, &size,
                         c.withNew ? &newValue : nullptr, c.withNew ? sizeof newValue : 0),
                  -1);
        EXPECT_EQ(errno, c.error) << c.mib.size();
    }
    int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    EXPECT_EQ(sysctl(mib, 3, nullptr, nullptr, nullptr, 0), -1);
}

TEST_F(ProcessTable, ProcNameStaysInsideTheBufferAndAnswersTheLength) {
    hx::sys::setOwnProcessName("Korvex HX-5100 Mixer");
    struct Case {
        std::uint32_t size;
        int length;
        const char* text;
    } cases[] = {{1, 0, ""},
                 {5, 4, "Korv"},
                 {16, 15, "Korvex HX-5100 "},
                 {17, 16, "Korvex HX-5100 M"},
                 {256, 16, "Korvex HX-5100 M"}};
    for (const Case& c : cases) {
        // The byte after the buffer is a guard page: a write past it faults.
        hx::test::GuardedBuffer buf(c.size);
        std::memset(buf.data(), 'x', c.size);
        EXPECT_EQ(proc_name(getpid(), buf.data(), c.size), c.length) << c.size;
        EXPECT_STREQ(buf.as<char>(), c.text);
    }
    char name[8] = "keep";
    EXPECT_EQ(proc_name(getpid(), name, 0), 0);
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(proc_name(getpid(), nullptr, 256), 0);
    EXPECT_EQ(proc_name(-1, name, sizeof name), 0);
}

TEST_F(ProcessTable, UnameGivesTheEmulatedRelease) {
    utsname real;
    ASSERT_EQ(syscall(SYS_uname, &real), 0);
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "19.6.0"},
        {"12.6.0", "12.6.0"},
        {"20.1.0", "20.1.0"},
        {std::string(100, '9'), std::string(sizeof real.release - 1, '9')},
    };
    for (const auto& [set, expected] : cases) {
        hx::sys::setEmulatedRelease(set);
        utsname u;
        ASSERT_EQ(uname(&u), 0);
        EXPECT_EQ(std::string(u.release), expected);
        EXPECT_STREQ(u.sysname, real.sysname);
        EXPECT_STREQ(u.machine, real.machine);
        EXPECT_EQ(hx::sys::emulatedRelease(), set.value_or("19.6.0"));
    }
    EXPECT_EQ(uname(nullptr), -1);
}

TEST_F(ProcessTable, OrdinaryUserThresholdIsASetting) {
    EXPECT_EQ(hx::sys::ordinaryUserThreshold(), 499u);
    EXPECT_FALSE(hx::sys::isOrdinaryUser(0));
    EXPECT_FALSE(hx::sys::isOrdinaryUser(499));
    EXPECT_TRUE(hx::sys::isOrdinaryUser(500));
    hx::sys::setOrdinaryUserThreshold(0);
    EXPECT_FALSE(hx::sys::isOrdinaryUser(0));
    EXPECT_TRUE(hx::sys::isOrdinaryUser(1));
    hx::sys::resetProcessOverrides();
    EXPECT_EQ(hx::sys::ordinaryUserThreshold(), 499u);
}

} // namespace
