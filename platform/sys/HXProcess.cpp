#include "platform/sys/HXProcess.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/base/HXPath.h"

namespace hx::sys {

namespace {

constexpr uid_t kDefaultOrdinaryUserThreshold = 499;
constexpr const char* kDefaultRelease = "19.6.0";

struct Overrides {
    std::optional<std::string> ownName;
    std::optional<uid_t> ownUid;
    std::optional<std::string> release;
    uid_t threshold = kDefaultOrdinaryUserThreshold;
    std::vector<FakeProcess> fakes;
    bool hideReal = false;
    std::function<void()> afterSizeQuery;
    std::optional<int> maxProc;
    bool maxProcFails = false;
    std::string processFolder = "/proc";
};

std::mutex gLock;
Overrides gOverrides;

// Reads a file below dirFd; with stopAtNul, reading ends at the first NUL (a
// command line's argv[0] is all that is needed). False when it cannot be
// opened.
bool readAt(int dirFd, const char* name, std::string& out, bool stopAtNul = false) {
    const int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
        if (stopAtNul && out.find('\0') != std::string::npos) break;
    }
    close(fd);
    return true;
}

// The names taken from command lines, by process. Reading a command line
// reaches into the other process's memory (and waits for its memory map
// lock): the dearest part of a table read. A name stays good while the
// process is the same one (its start time) and has run no other program
// since: an exec sets comm anew and places the arguments at a new address
// (the stat file's arg_start and arg_end). State and owner are read anew on
// every read.
struct KnownName {
    std::string key; // start time, argument addresses, comm
    std::string startTime;
    std::string comm;
    std::string name;
    std::string machine;
};
std::mutex gNamesLock;
std::unordered_map<pid_t, KnownName> gNames;

// The stat file's field number `field` (1-based; the first two are the pid
// and comm), from the text after comm's ')'.
std::string_view statField(std::string_view afterComm, int field) {
    std::size_t pos = 0;
    for (int f = 3; f < field; ++f) {
        pos = afterComm.find(' ', pos);
        if (pos == std::string_view::npos) return {};
        ++pos;
    }
    return afterComm.substr(pos, afterComm.find(' ', pos) - pos);
}

// The kernel's own threads (the stat file's flags): no command line, ever.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

bool isKernelThread(std::string_view fields) {
    return std::strtoul(std::string(statField(fields, 9)).c_str(), nullptr, 10) & kKernelThreadFlag;
}

// The machine a process runs on, from its environment (NUL-separated, as
// /proc gives it): the root its HX_ROOT names; empty when it names none.
std::string machineFrom(std::string_view environment) {
    constexpr std::string_view kVariable = "HX_ROOT=";
    for (std::size_t at = 0; at < environment.size();) {
        std::size_t end = environment.find('\0', at);
        if (end == std::string_view::npos) end = environment.size();
        const std::string_view entry = environment.substr(at, end - at);
        if (entry.starts_with(kVariable))
            return hx::path::rootNamed(entry.substr(kVariable.size()));
        at = end + 1;
    }
    return {};
}

// The name of a process whose stat file the caller has read, and the machine
// it runs on (machineFrom; read with the command line and kept with the
// name). Kernel threads and zombies have no command line to read: a zombie
// keeps the name and machine it had while it ran the same program (same
// start time and comm), else its comm and no machine.
std::string nameOf(int procFd, pid_t pid, std::string_view comm, std::string_view fields,
                   std::string& machine) {
    machine.clear();
    const char state = fields.front();
    const std::string_view startTime = statField(fields, 22);
    if (isKernelThread(fields)) return processNameFrom({}, comm);
    if (processStateFrom(state) == kProcessZombie) {
        std::lock_guard<std::mutex> g(gNamesLock);
        auto known = gNames.find(pid);
        if (known != gNames.end() && known->second.startTime == startTime &&
            known->second.comm == comm) {
            machine = known->second.machine;
            return known->second.name;
        }
        return processNameFrom({}, comm);
    }
    const std::string_view argStart = statField(fields, 48), argEnd = statField(fields, 49);
    // The addresses read 0 where this process may not look into the other:
    // its command line is then read every time.
    const bool keyed = !argStart.empty() && argStart != "0" && !argEnd.empty();
    std::string key;
    if (keyed) {
        key.append(startTime).append(" ").append(argStart).append(" ");
        key.append(argEnd).append(" ").append(comm);
        std::lock_guard<std::mutex> g(gNamesLock);
        auto known = gNames.find(pid);
        if (known != gNames.end() && known->second.key == key) {
            machine = known->second.machine;
            return known->second.name;
        }
    }
    std::string commandLine, environment;
    readAt(procFd, (std::to_string(pid) + "/cmdline").c_str(), commandLine, true);
    if (readAt(procFd, (std::to_string(pid) + "/environ").c_str(), environment))
        machine = machineFrom(environment);
    std::string name = processNameFrom(commandLine, comm);
    if (keyed && !commandLine.empty()) {
        std::lock_guard<std::mutex> g(gNamesLock);
        gNames[pid] =
            KnownName{std::move(key), std::string(startTime), std::string(comm), name, machine};
    }
    return name;
}

// A process in the midst of an exec: the kernel has given it the new
// program's memory (its size reads above 0) but not yet placed the program
// in it (the start of its code reads 0; where this process may not look into
// the other it reads 1). Its arguments and environment are placed with the
// program, just before the code's start is set: until then they read empty.
// posix_spawn and vfork return to the parent at that moment, so a parent
// that reads its new child at once meets it there.
bool inExec(std::string_view fields) {
    return !isKernelThread(fields) && processStateFrom(fields.front()) != kProcessZombie &&
           statField(fields, 23) != "0" && !statField(fields, 23).empty() &&
           statField(fields, 26) == "0";
}

// A child of this process that has run no program of its own yet (the stat
// file's PF_FORKNOEXEC) and still runs on this process's memory: one that
// posix_spawn or vfork started, in the midst of its exec. The kernel lets the
// parent go on just before the child leaves the parent's memory for the new
// program's, so for a moment it reads as this program (name, command line,
// environment). A forked child has a copy of the memory instead: a value this
// thread has just changed reads the old one there. Where the child's memory
// cannot be read (a process folder stand-in, a policy that forbids it) it is
// read as it stands.
constexpr unsigned long kForkNoExecFlag = 0x00000040;

bool spawningOnOurMemory(int procFd, pid_t pid, std::string_view fields) {
    if (std::strtol(std::string(statField(fields, 4)).c_str(), nullptr, 10) != getpid())
        return false;
    if (!(std::strtoul(std::string(statField(fields, 9)).c_str(), nullptr, 10) & kForkNoExecFlag))
        return false;
    thread_local std::uint64_t sentinel = 0;
    const std::uint64_t now = ++sentinel;
    const int fd = openat(procFd, (std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint64_t there = 0;
    const bool read =
        pread(fd, &there, sizeof there, off_t(reinterpret_cast<std::uintptr_t>(&sentinel))) ==
        ssize_t(sizeof there);
    close(fd);
    return read && there == now;
}

// How long a read waits for a process to come through its exec: the kernel
// finishes it without waiting on anyone, as soon as the process runs again;
// the bound only keeps a table read from hanging on a process that never
// does, far beyond what a loaded host takes (past it the process is read as
// it stands: the name its comm gives, naming no machine).
constexpr auto kExecGuard = std::chrono::seconds(10);

// Reads a process's stat file whole into buf (its size returned; 0 when the
// process is gone); owned: the file's owner, when it could be read.
std::size_t readStat(int procFd, pid_t pid, char (&buf)[4096], struct stat& st, bool& owned) {
    const std::string path = std::to_string(pid) + "/stat";
    const int statFd = openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (statFd < 0) return 0;
    // Every file of a process's folder belongs to its effective user (to
    // root for a process that cannot be dumped), as the folder does.
    owned = fstat(statFd, &st) == 0;
    // The kernel writes the whole stat file at the first read; a read that
    // does not fill the buffer has it all.
    std::size_t size = 0;
    while (size < sizeof buf) {
        const ssize_t n = read(statFd, buf + size, sizeof buf - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += std::size_t(n);
        if (size < sizeof buf) break;
    }
    close(statFd);
    return size;
}

// A real process from a process folder (procFd: /proc or its stand-in);
// none when it is gone (or vanishes while read). One open, read, fstat and
// close of the stat file; the command line and environment only when the
// name is not known. A process in the midst of an exec is read once it is
// through (inExec, spawningOnOurMemory): its name and machine are the new
// program's.
// machine: the machine it runs on (machineFrom), empty when it names none.
std::optional<ProcessInfo> readReal(int procFd, pid_t pid, std::string& machine) {
    char buf[4096];
    struct stat st;
    bool owned = false;
    std::string_view comm, fields;
    const auto guard = std::chrono::steady_clock::now() + kExecGuard;
    for (auto pause = std::chrono::microseconds(20);;
         pause = std::min(pause * 2, std::chrono::microseconds(1000))) {
        const std::string_view stat(buf, readStat(procFd, pid, buf, st, owned));
        // "pid (comm) S ...": comm may hold spaces and parentheses, so it
        // ends at the last ')'.
        const std::size_t lp = stat.find('(');
        const std::size_t rp = stat.rfind(')');
        if (!owned || lp == std::string_view::npos || rp == std::string_view::npos || rp < lp ||
            rp + 2 >= stat.size())
            return std::nullopt;
        comm = stat.substr(lp + 1, rp - lp - 1);
        fields = stat.substr(rp + 2);
        if ((!inExec(fields) && !spawningOnOurMemory(procFd, pid, fields)) ||
            std::chrono::steady_clock::now() >= guard)
            break;
        std::this_thread::sleep_for(pause);
    }
    std::string name = nameOf(procFd, pid, comm, fields, machine);
    return ProcessInfo{pid, std::move(name), processStateFrom(fields.front()), st.st_uid};
}

// The machine this process runs on: the root its HX_ROOT names; empty for
// a process started without one (the host's own programs).
std::string ownMachine() {
    const char* own = std::getenv("HX_ROOT");
    return hx::path::rootNamed(own ? own : "");
}

// One host runs many machines side by side, each started under a path root
// of its own (HX_ROOT in its environment, which every child inherits unless
// started under another). A process whose environment names another root
// than this process's is on another machine: not in this machine's table. A
// process started without a root (the host's own programs) sees every
// process, and one that names none is seen by all.
bool onAnotherMachine(pid_t pid, const std::string& machine, const std::string& ours) {
    return !ours.empty() && !machine.empty() && machine != ours && pid != getpid();
}

// Forgets the names of processes a whole table read did not find (seen:
// sorted by pid).
void forgetNamesBut(const std::vector<pid_t>& seen) {
    std::lock_guard<std::mutex> g(gNamesLock);
    std::erase_if(gNames, [&](const auto& known) {
        return !std::binary_search(seen.begin(), seen.end(), known.first);
    });
}

ProcessInfo fromFake(const FakeProcess& f) {
    return ProcessInfo{f.pid, processNameFrom(f.commandLine, f.comm),
                       processStateFrom(f.linuxState), f.uid};
}

const std::string& derivedOwnName() {
    static const std::string name = [] {
        std::string commandLine, comm;
        const int dirFd = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            readAt(dirFd, "cmdline", commandLine, true);
            readAt(dirFd, "comm", comm);
            close(dirFd);
        }
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        return processNameFrom(commandLine, comm);
    }();
    return name;
}

// A folder of /proc that stands for a process.
bool isPidName(const char* name) {
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    return name[0] >= '1' && name[0] <= '9' && *end == '\0' && pid <= INT_MAX;
}

// The own process as the table shows it, overrides applied.
void applyOwnIdentity(ProcessInfo& p) {
    p.name = ownProcessName();
    p.uid = ownUid();
}

} // namespace

std::string processNameFrom(std::string_view commandLine, std::string_view comm) {
    std::string_view argv0 = commandLine.substr(0, commandLine.find('\0'));
    const std::size_t slash = argv0.rfind('/');
    if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    std::string_view name = argv0.empty() ? comm.substr(0, comm.find('\0')) : argv0;
    return std::string(name.substr(0, kProcessNameLength));
}

char processStateFrom(char linuxState) {
    switch (linuxState) {
    case 'Z':
    case 'X':
    case 'x':
        return kProcessZombie;
    case 'R':
        return kProcessRunnable;
    case 'T':
    case 't':
        return kProcessStopped;
    default:
        return kProcessSleeping;
    }
}

pid_t ownPid() {
    return getpid();
}

std::string ownProcessName() {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gOverrides.ownName) return gOverrides.ownName->substr(0, kProcessNameLength);
    }
    return derivedOwnName();
}

uid_t ownUid() {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gOverrides.ownUid) return *gOverrides.ownUid;
    }
    if (const char* started = std::getenv(kOwnUidVariable); started && *started) {
        char* end = nullptr;
        const unsigned long long id = std::strtoull(started, &end, 10);
        if (*end == 0 && id <= std::numeric_limits<uid_t>::max() - 1) return uid_t(id);
    }
    // The real id: getuid itself answers the emulated one (SysCtl.h).
    return uid_t(syscall(SYS_getuid));
}

std::string emulatedRelease() {
    std::lock_guard<std::mutex> g(gLock);
    return gOverrides.release.value_or(kDefaultRelease);
}

uid_t ordinaryUserThreshold() {
    std::lock_guard<std::mutex> g(gLock);
    return gOverrides.threshold;
}

bool isOrdinaryUser(uid_t uid) {
    return uid > ordinaryUserThreshold();
}

std::size_t countProcesses() {
    std::size_t n;
    bool hide;
    std::string folder;
    {
        std::lock_guard<std::mutex> g(gLock);
        n = gOverrides.fakes.size();
        hide = gOverrides.hideReal;
        folder = gOverrides.processFolder;
    }
    if (!hide) {
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (isPidName(e->d_name)) ++n;
            closedir(d);
        }
    }
    return n;
}

std::vector<ProcessInfo> readProcessTable() {
    std::vector<FakeProcess> fakes;
    bool hide;
    std::string folder;
    {
        std::lock_guard<std::mutex> g(gLock);
        fakes = gOverrides.fakes;
        hide = gOverrides.hideReal;
        folder = gOverrides.processFolder;
    }
    std::vector<ProcessInfo> table;
    if (!hide) {
        const pid_t self = getpid();
        const std::string ours = ownMachine();
        if (DIR* d = opendir(folder.c_str())) {
            std::vector<pid_t> seen;
            while (dirent* e = readdir(d)) {
                if (!isPidName(e->d_name)) continue;
                std::string machine;
                std::optional<ProcessInfo> p =
                    readReal(dirfd(d), pid_t(std::strtol(e->d_name, nullptr, 10)), machine);
                if (!p) continue; // ended while the table was read
                seen.push_back(p->pid);
                if (onAnotherMachine(p->pid, machine, ours)) continue;
                if (p->pid == self) applyOwnIdentity(*p);
                table.push_back(std::move(*p));
            }
            closedir(d);
            std::sort(seen.begin(), seen.end());
            forgetNamesBut(seen);
        }
    }
    for (const FakeProcess& f : fakes) {
        auto same = std::find_if(table.begin(), table.end(),
                                 [&](const ProcessInfo& p) { return p.pid == f.pid; });
        if (same != table.end())
            *same = fromFake(f);
        else
            table.push_back(fromFake(f));
    }
    std::sort(table.begin(), table.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return table;
}

std::optional<ProcessInfo> findProcess(pid_t pid) {
    bool hide;
    std::string folder;
    {
        std::lock_guard<std::mutex> g(gLock);
        for (const FakeProcess& f : gOverrides.fakes)
            if (f.pid == pid) return fromFake(f);
        hide = gOverrides.hideReal;
        folder = gOverrides.processFolder;
    }
    if (hide || pid <= 0) return std::nullopt;
    const int procFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return std::nullopt;
    std::string machine;
    std::optional<ProcessInfo> p = readReal(procFd, pid, machine);
    close(procFd);
    if (p && onAnotherMachine(pid, machine, ownMachine())) return std::nullopt;
    if (p && pid == getpid()) applyOwnIdentity(*p);
    return p;
}

std::optional<int> maxProcessCount() {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gOverrides.maxProcFails) return std::nullopt;
        if (gOverrides.maxProc) return gOverrides.maxProc;
    }
    // Linux's system-wide limit on tasks stands for the maximum process count.
    std::string text;
    const int dirFd = open("/proc/sys/kernel", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return std::nullopt;
    const bool ok = readAt(dirFd, "threads-max", text);
    close(dirFd);
    if (!ok) return std::nullopt;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || n <= 0) return std::nullopt;
    return int(std::min<long long>(n, INT_MAX));
}

void setOwnProcessName(std::optional<std::string> name) {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.ownName = std::move(name);
}

void setOwnUid(std::optional<uid_t> uid) {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.ownUid = uid;
}

void setEmulatedRelease(std::optional<std::string> release) {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.release = std::move(release);
}

void setOrdinaryUserThreshold(uid_t threshold) {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.threshold = threshold;
}

void addFakeProcess(FakeProcess process) {
    std::lock_guard<std::mutex> g(gLock);
    auto same = std::find_if(gOverrides.fakes.begin(), gOverrides.fakes.end(),
                             [&](const FakeProcess& f) { return f.pid == process.pid; });
    if (same != gOverrides.fakes.end())
        *same = std::move(process);
    else
        gOverrides.fakes.push_back(std::move(process));
}

void clearFakeProcesses() {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.fakes.clear();
}

void hideRealProcesses(bool hide) {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.hideReal = hide;
}

void setAfterSizeQuery(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.afterSizeQuery = std::move(hook);
}

void setMaxProcessCount(std::optional<int> count, bool fail) {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.maxProc = count;
    gOverrides.maxProcFails = fail;
}

void setProcessFolder(std::optional<std::string> folder) {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.processFolder = folder.value_or("/proc");
    std::lock_guard<std::mutex> n(gNamesLock);
    gNames.clear();
}

void resetProcessOverrides() {
    std::lock_guard<std::mutex> g(gLock);
    gOverrides = Overrides{};
}

std::function<void()> afterSizeQueryHook() {
    std::lock_guard<std::mutex> g(gLock);
    return gOverrides.afterSizeQuery;
}

} // namespace hx::sys
