#include "platform/iokit/HostTimePage.h"

#include "platform/base/HXLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace hx::iokit {

namespace {

// Reads a /proc stat file into buf (NUL-terminated) and gives the closing
// parenthesis of its name (which may hold spaces and parentheses); null when
// the file cannot be read (buf then empty) or holds no name.
const char* statAfterName(const char* path, char* buf, std::size_t size) {
    buf[0] = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    if (n <= 0) return nullptr;
    buf[n] = 0;
    return std::strrchr(buf, ')');
}

// The state and the numeric fields after it in a /proc stat file's
// contents: ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
// utime stime cutime cstime priority nice ... processor rt_priority policy
// (the 38th, index 37). How many fields were read; 0 when it holds no name.
int statFields(const char* text, char& state, unsigned long long (&fields)[40]) {
    const char* end = std::strrchr(text, ')');
    if (!end || end[1] != ' ' || !end[2]) return 0;
    state = end[2];
    int have = 0;
    for (const char* at = end + 3; *at && have < 40;) {
        char* next = nullptr;
        const long long v = std::strtoll(at, &next, 10);
        if (next == at) break;
        fields[have++] = (unsigned long long)v;
        at = next;
    }
    return have;
}

constexpr size_t kPageBytes = 4096;

// A process in no autogroup (a kernel that keeps none, or a process in a
// task group of its own, whose /proc/PID/autogroup reads empty).
constexpr int64_t kNoAutogroup = INT64_MIN;

// A scheduling policy's rank: a thread of a lower one gets a processor only
// after (idle) or less eagerly than (batch) the normal class's; the
// real-time classes come before it.
int policyRank(unsigned long long policy) {
    switch (policy) {
    case SCHED_IDLE:
        return 0;
    case SCHED_BATCH:
        return 1;
    case SCHED_OTHER:
        return 2;
    default:
        return 3;
    }
}

// The nice value of a process's autogroup, which weighs all its threads
// against other groups' ("/autogroup-N nice V" in /proc/PID/autogroup);
// kNoAutogroup when the process is in none.
int64_t autogroupNice(const char* path) {
    char buf[128];
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kNoAutogroup;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return kNoAutogroup;
    buf[n] = 0;
    const char* at = std::strstr(buf, " nice ");
    if (!at) return kNoAutogroup;
    char* end = nullptr;
    const long long v = std::strtoll(at + 6, &end, 10);
    return end == at + 6 ? kNoAutogroup : int64_t(v);
}

uint64_t monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

} // namespace

namespace {

std::atomic<uint64_t> gPacingReleases{0};
std::atomic<uint64_t> gEndedHolding{0};
std::atomic<uint64_t> gStarvedHoldsOn{0};
std::atomic<uint64_t> gRanWithoutMoving{0};
std::atomic<uint64_t> gBudgetSpent{0};
std::atomic<uint64_t> gQuotaThrottled{0};

// The pieces of a text between separators, empty ones left out ("/a/b"
// at '/' gives a, b; a line at ' ' gives its fields).
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(separator, at), text.size());
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Whether a comma-separated list holds the word.
bool listHas(const std::string& list, const std::string& word) {
    const std::vector<std::string> items = split(list, ',');
    return std::find(items.begin(), items.end(), word) != items.end();
}

// A sealed page of the layout's size, mapped writable here.
TimePageLayout* makePage(int& fd, std::string& error) {
    fd = ::memfd_create("hx-host-time", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, kPageBytes) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        error = std::string("cannot make the time page: ") + std::strerror(errno);
        return nullptr;
    }
    void* p = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = std::string("cannot map the time page: ") + std::strerror(errno);
        return nullptr;
    }
    auto* page = static_cast<TimePageLayout*>(p);
    __atomic_store_n(&page->hostPid, uint64_t(::getpid()), __ATOMIC_RELAXED);
    return page;
}

} // namespace

bool ProcessorQuota::readFile(void*, const std::string& path, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    ::close(fd);
    return n == 0;
}

bool ProcessorQuota::takeHost(const std::string& mountinfo, const std::string& hostCgroup,
                              Reader read, void* ctx) {
    mTaken = false;
    std::string text;
    if (!read(ctx, mountinfo, text)) return false;
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPER"
    std::string unifiedMount, unifiedRoot;
    bool found = false;
    for (const std::string& line : split(text, '\n')) {
        const std::vector<std::string> f = split(line, ' ');
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (f.size() < 5 || dash + 3 >= f.size()) continue;
        const std::string& type = f[dash + 1];
        if (type == "cgroup" && listHas(f[dash + 3], "cpu")) {
            mUnified = false;
            mRoot = f[3];
            mMount = f[4];
            found = true;
            break;
        }
        if (type == "cgroup2" && unifiedMount.empty()) {
            unifiedRoot = f[3];
            unifiedMount = f[4];
        }
    }
    if (!found && !unifiedMount.empty()) {
        mUnified = true;
        mRoot = unifiedRoot;
        mMount = unifiedMount;
        found = true;
    }
    if (!found || !read(ctx, hostCgroup, text)) return false;
    mHostGroup = groupOf(text);
    mTaken = !mHostGroup.empty();
    return mTaken;
}

std::string ProcessorQuota::groupOf(const std::string& cgroupText) const {
    // "HIERARCHY:CONTROLLERS:PATH"; the unified hierarchy's is "0::PATH".
    for (const std::string& line : split(cgroupText, '\n')) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const bool mine = mUnified ? line.compare(0, a, "0") == 0 && controllers.empty()
                                   : listHas(controllers, "cpu");
        if (mine) return line.substr(b + 1);
    }
    return {};
}

std::vector<std::string> ProcessorQuota::ownGroups(const std::string& thread,
                                                   const std::string& host) {
    const std::vector<std::string> t = split(thread, '/'), h = split(host, '/');
    size_t shared = 0;
    while (shared < t.size() && shared < h.size() && t[shared] == h[shared])
        ++shared;
    std::vector<std::string> groups;
    for (size_t n = t.size(); n > shared; --n) {
        std::string path;
        for (size_t i = 0; i < n; ++i)
            path += "/" + t[i];
        groups.push_back(path);
    }
    return groups;
}

int64_t ProcessorQuota::ownThrottles(const std::string& threadCgroup, Reader read,
                                     void* ctx) const {
    if (!mTaken) return -1;
    std::string text;
    if (!read(ctx, threadCgroup, text)) return -1;
    const std::string group = groupOf(text);
    if (group.empty()) return -1;
    // Its groups as seen through the mount, which shows the hierarchy from
    // mRoot down.
    const std::string root = mRoot == "/" ? std::string() : mRoot;
    int64_t sum = 0;
    for (const std::string& g : ownGroups(group, mHostGroup)) {
        if (g.compare(0, root.size(), root) != 0 ||
            (g.size() > root.size() && g[root.size()] != '/'))
            return -1;
        if (!read(ctx, mMount + g.substr(root.size()) + "/cpu.stat", text)) return -1;
        for (const std::string& line : split(text, '\n')) {
            const std::vector<std::string> f = split(line, ' ');
            if (f.size() == 2 && f[0] == "nr_throttled")
                sum += std::strtoll(f[1].c_str(), nullptr, 10);
        }
    }
    return sum;
}

HostTimePage::~HostTimePage() {
    stopPublishing();
    std::vector<Page> sessions;
    {
        std::lock_guard<std::mutex> g(mWriteLock);
        sessions.swap(mSessions);
    }
    for (Page& s : sessions) {
        for (hx::clock::HoldId h : s.holds)
            hx::clock::removeRemoteHold(h);
        ::munmap(s.map, kPageBytes);
        ::close(s.fd);
    }
    if (mPage) ::munmap(mPage, kPageBytes);
    if (mFd >= 0) ::close(mFd);
}

bool HostTimePage::create(std::string& error) {
    if (mFd >= 0) return true;
    mPage = makePage(mFd, error);
    if (!mPage) return false;
    publish();
    return true;
}

int HostTimePage::readOnlyDescriptor() const {
    if (mFd < 0) return -1;
    // Reopened read-only: a receiver can neither write the page nor map it
    // writable.
    const std::string self = "/proc/self/fd/" + std::to_string(mFd);
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

int HostTimePage::sessionDescriptor(int pid, uint64_t& session) {
    session = 0;
    Page page;
    std::string error;
    page.map = makePage(page.fd, error);
    if (!page.map) {
        if (page.fd >= 0) ::close(page.fd);
        return -1;
    }
    page.pid = pid;
    const uint64_t mono = monotonicNow();
    write(page.map, hx::clock::nowNanos(), mono, hx::clock::isVirtual());
    // The clock reads the seats from here on (outside the write lock: the
    // stepper takes it while it holds the clock's).
    page.watches = std::make_unique<SeatWatch[]>(TimePageLayout::kSeats);
    page.budget = std::make_unique<HoldOnBudget>();
    // The host's own scheduling (this thread's: the host's threads share it).
    errno = 0;
    const int hostNice = ::getpriority(PRIO_PROCESS, 0);
    const bool niceRead = errno == 0;
    const int hostPolicy = ::sched_getscheduler(0);
    const int hostClass =
        policyRank(hostPolicy < 0 ? SCHED_OTHER : hostPolicy & ~SCHED_RESET_ON_FORK);
    const int64_t hostAutogroup = autogroupNice("/proc/self/autogroup");
    cpu_set_t hostCpus;
    CPU_ZERO(&hostCpus);
    if (::sched_getaffinity(0, sizeof hostCpus, &hostCpus) != 0) CPU_ZERO(&hostCpus);
    page.quota = std::make_unique<ProcessorQuota>();
    page.quota->takeHost("/proc/self/mountinfo", "/proc/thread-self/cgroup",
                         &ProcessorQuota::readFile, nullptr);
    for (int i = 0; i < TimePageLayout::kSeats; ++i) {
        page.watches[i].pid = pid;
        page.watches[i].seat = i;
        page.watches[i].thread = &page.map->seatThreads[i];
        page.watches[i].hostNice = niceRead ? hostNice : 0;
        page.watches[i].hostClass = hostClass;
        page.watches[i].hostAutogroup = hostAutogroup;
        page.watches[i].hostCpus = hostCpus;
        page.watches[i].budget = page.budget.get();
        page.watches[i].quota = page.quota.get();
        page.holds.push_back(hx::clock::addRemoteHold(
            &page.map->seats[i], &HostTimePage::onRelease,
            reinterpret_cast<void*>(static_cast<intptr_t>(pid) * TimePageLayout::kSeats + i),
            &HostTimePage::seatStarved, &page.watches[i]));
    }
    const int fd = ::dup(page.fd);
    std::lock_guard<std::mutex> g(mWriteLock);
    page.id = session = mNextSession++;
    mSessions.push_back(std::move(page));
    return fd;
}

void HostTimePage::endSession(uint64_t session) {
    Page page;
    {
        std::lock_guard<std::mutex> g(mWriteLock);
        auto it = std::find_if(mSessions.begin(), mSessions.end(),
                               [session](const Page& p) { return p.id == session; });
        if (it == mSessions.end()) return;
        page = std::move(*it);
        mSessions.erase(it);
    }
    // A process that ended (or was killed) while its seats held the machine:
    // they stop holding it now, with its socket, not after the bound.
    int holding = 0;
    for (int i = 0; i < TimePageLayout::kSeats; ++i)
        if (__atomic_load_n(&page.map->seats[i], __ATOMIC_ACQUIRE) != 0) ++holding;
    for (hx::clock::HoldId h : page.holds)
        hx::clock::removeRemoteHold(h);
    if (holding) {
        gEndedHolding.fetch_add(1);
        IOLog("kernel host: process %d ended holding %d seat(s): released from pacing\n", page.pid,
              holding);
    }
    ::munmap(page.map, kPageBytes);
    ::close(page.fd);
}

HostTimePage::Carry::Carry(HostTimePage& page, uint64_t session, uint32_t seatField) {
    if (!seatField || seatField > uint32_t(TimePageLayout::kSeats)) return;
    {
        std::lock_guard<std::mutex> g(page.mWriteLock);
        for (const Page& p : page.mSessions)
            if (p.id == session && seatField <= p.holds.size()) mHold = p.holds[seatField - 1];
    }
    if (mHold) hx::clock::carryRemoteHold(mHold, true);
}

HostTimePage::Carry::~Carry() {
    if (mHold) hx::clock::carryRemoteHold(mHold, false);
}

namespace {

// What the asks at the bound found of the seats they drop, by process and
// seat: each drop's line says why (a seat dropped at the cap was never
// asked there).
struct DropReason {
    int pid, seat;
    std::string text;
};
std::mutex gDropReasonsLock;
std::vector<DropReason> gDropReasons;

} // namespace

void HostTimePage::noteDrop(const SeatWatch& w) {
    std::string text;
    switch (w.why) {
    case SeatWatch::NotAsked:
        text = "not held up by the load";
        break;
    case SeatWatch::NoThread:
        text = "names no thread of its process";
        break;
    case SeatWatch::SetToWait:
        text = "its thread was set to wait by its process";
        break;
    case SeatWatch::Quota:
        text = "its thread is held back by a processor quota of its own";
        break;
    case SeatWatch::Ran:
        text = "its thread ran " + std::to_string(w.ranNanos / 1000000) +
               " ms since the hold's look without moving the machine";
        break;
    case SeatWatch::Asleep:
        text = std::string("its thread sleeps (state ") + (w.stateAtAsk ? w.stateAtAsk : '?') +
               ") and its process waits for no processor";
        break;
    case SeatWatch::BudgetSpent:
        text = "its session's hold-on budget is spent";
        break;
    }
    std::lock_guard<std::mutex> g(gDropReasonsLock);
    gDropReasons.push_back({w.pid, w.seat, std::move(text)});
}

void HostTimePage::onRelease(void* ctx, uint64_t heldNanos) {
    // The seat's process and index (sessionDescriptor).
    const intptr_t key = reinterpret_cast<intptr_t>(ctx);
    const int pid = int(key / TimePageLayout::kSeats), seat = int(key % TimePageLayout::kSeats);
    gPacingReleases.fetch_add(1);
    std::string why = "held on to the cap";
    {
        std::lock_guard<std::mutex> g(gDropReasonsLock);
        const auto it =
            std::find_if(gDropReasons.begin(), gDropReasons.end(),
                         [&](const DropReason& r) { return r.pid == pid && r.seat == seat; });
        if (it != gDropReasons.end()) {
            why = std::move(it->text);
            gDropReasons.erase(it);
        }
    }
    IOLog("kernel host: process %d seat at the bound: %s\n", pid, why.c_str());
    IOLog("kernel host: process %d held the machine's time %llu ms: dropped from pacing\n", pid,
          (unsigned long long)(heldNanos / 1000000));
}

void HostTimePage::HoldOnBudget::charge(uint64_t wall) {
    if (open > 0 && wall > chargedTo) {
        spent += wall - chargedTo;
        chargedTo = wall;
    }
}

void HostTimePage::SeatWatch::endHoldOn(uint64_t wall) {
    if (!lastHoldOn) return;
    budget->charge(wall);
    lastHoldOn = 0;
    --budget->open;
}

bool HostTimePage::seatStarved(void* ctx, bool look, uint64_t machineNanos) {
    auto* w = static_cast<SeatWatch*>(ctx);
    const uint64_t wall = monotonicNow();
    if (look) {
        // A new hold of the seat: a hold-on of its that no step of the
        // machine ended (the page does not publish) ended before this hold
        // began, at most a bound after it was given.
        if (w->lastHoldOn)
            w->endHoldOn(std::min(wall, w->lastHoldOn + hx::clock::kRemoteHoldBoundNanos));
        threadStarved(w, true, machineNanos);
        return false;
    }
    w->budget->charge(wall);
    w->why = SeatWatch::NotAsked;
    if (!threadStarved(w, false, machineNanos)) {
        w->endHoldOn(wall);
        noteDrop(*w);
        return false;
    }
    // Another bound of hold-on must fit in what is left of its session's
    // budget; else it goes at the bound like any other.
    if (w->budget->spent + hx::clock::kRemoteHoldBoundNanos > kStarvedBudgetNanos) {
        gBudgetSpent.fetch_add(1);
        w->why = SeatWatch::BudgetSpent;
        w->endHoldOn(wall);
        noteDrop(*w);
        return false;
    }
    if (!w->lastHoldOn && w->budget->open++ == 0) w->budget->chargedTo = wall;
    w->lastHoldOn = wall;
    gStarvedHoldsOn.fetch_add(1);
    return true;
}

bool HostTimePage::threadStarved(SeatWatch* w, bool look, uint64_t machineNanos) {
    // Why an ask found it not held up by the load (the drop's line says).
    auto notStarved = [w, look](SeatWatch::Why why) {
        if (!look) w->why = why;
        return false;
    };
    const uint64_t thread = __atomic_load_n(w->thread, __ATOMIC_ACQUIRE);
    if (w->pid <= 0 || thread == 0 || thread > uint64_t(INT32_MAX))
        return notStarved(SeatWatch::NoThread);
    // Among the process's own threads only: a number the process wrote that
    // names none of them names nothing held up.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%llu/stat", w->pid, (unsigned long long)thread);
    char buf[512];
    const char* end = statAfterName(path, buf, sizeof buf);
    if (!end) return notStarved(SeatWatch::NoThread);
    char state = 0;
    unsigned long long fields[40] = {};
    const int have = statFields(buf, state, fields);
    if (have < 12) return notStarved(SeatWatch::NoThread);
    // Its processor time: the scheduler's own in nanoseconds where the
    // kernel keeps it, else the clock ticks of user and system time.
    unsigned long long run = 0;
    std::snprintf(path, sizeof path, "/proc/%d/task/%llu/schedstat", w->pid,
                  (unsigned long long)thread);
    char sched[128];
    statAfterName(path, sched, sizeof sched); // read whole: it has no name
    // Beyond the allowance, as long as the machine moved since the look:
    // over several holds, a participant runs its cycles.
    const uint64_t moved = machineNanos > w->lookMachine ? machineNanos - w->lookMachine : 0;
    uint64_t allowance = kStarvedRunNanos + moved;
    bool inTicks = false;
    if (!sched[0] || std::sscanf(sched, "%llu", &run) != 1) {
        run = fields[10] + fields[11];
        allowance /= 10000000; // clock ticks of 10 ms
        inTicks = true;
    }
    char cgroup[64];
    std::snprintf(cgroup, sizeof cgroup, "/proc/%d/task/%llu/cgroup", w->pid,
                  (unsigned long long)thread);
    const int64_t throttles =
        w->quota ? w->quota->ownThrottles(cgroup, &ProcessorQuota::readFile, nullptr) : -1;
    if (look) {
        // The hold's one look: what the thread ran after it is what it ran
        // while it held the machine (the asks compare with it, all along).
        w->lastRun = run;
        w->lookMachine = machineNanos;
        w->throttlesAtLook = throttles;
        w->waitsAtLook = w->waitsAtTake = processWaits(w);
        w->takeWall = monotonicNow();
        return false;
    }
    // Its process set it to wait: a lower class (batch below normal, idle
    // below both) or priority than the host's, or fewer processors than the
    // host may use. The machine's load is not what holds it. Looked at
    // first: a thread so set may still run a little, and it goes for its
    // process's doing, not as hung.
    if (have < 38) return notStarved(SeatWatch::NoThread);
    const long long nice = (long long)fields[15];
    const unsigned long long policy = fields[37];
    if (nice > w->hostNice || policyRank(policy) < w->hostClass)
        return notStarved(SeatWatch::SetToWait);
    // Its process's autogroup weighs all its threads against the host's:
    // a higher nice value there is its process's doing too.
    if (w->hostAutogroup != kNoAutogroup) {
        std::snprintf(path, sizeof path, "/proc/%d/autogroup", w->pid);
        const int64_t group = autogroupNice(path);
        if (group != kNoAutogroup && group > w->hostAutogroup)
            return notStarved(SeatWatch::SetToWait);
    }
    // A processor quota of its own held it back (its groups were
    // throttled since the look), or the deadline class's bandwidth its
    // process gave it: a runnable thread of that class waits for the
    // processor only once it has used its runtime.
    if (ProcessorQuota::throttled(w->throttlesAtLook, throttles) || policy == SCHED_DEADLINE) {
        gQuotaThrottled.fetch_add(1);
        return notStarved(SeatWatch::Quota);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(pid_t(thread), sizeof cpus, &cpus) != 0)
        return notStarved(SeatWatch::NoThread);
    cpu_set_t both;
    CPU_AND(&both, &cpus, &w->hostCpus);
    if (!CPU_EQUAL(&both, &w->hostCpus)) return notStarved(SeatWatch::SetToWait);
    // It ran without moving its seat: hung, not held up.
    if (run - w->lastRun >= allowance) {
        gRanWithoutMoving.fetch_add(1);
        w->ranNanos = inTicks ? (run - w->lastRun) * 10000000 : run - w->lastRun;
        return notStarved(SeatWatch::Ran);
    }
    // Waiting for a processor now, or asleep on its own process (a lock,
    // a condition another of its threads is to meet) while that process's
    // threads waited for processors the load kept from them: held up by the
    // machine either way. Asleep with nothing of its process waiting for a
    // processor (hung in a wait), or with its threads running on without
    // moving the seat (hung in a loop), it is not.
    const ProcessWaits before = w->waitsAtTake;
    const uint64_t wall = monotonicNow();
    const uint64_t since = wall > w->takeWall ? wall - w->takeWall : 0;
    w->waitsAtTake = processWaits(w);
    w->takeWall = wall;
    if (state == 'R') return true;
    if (ProcessWaits::heldUpByLoad(w->waitsAtLook, before, w->waitsAtTake, since,
                                   kStarvedProcessRunNanos + moved))
        return true;
    w->stateAtAsk = state;
    return notStarved(SeatWatch::Asleep);
}

void ProcessWaits::add(const std::string& stat, const std::string& schedstat, int hostNice,
                       int hostClass, bool everywhere) {
    char state = 0;
    unsigned long long fields[40] = {};
    if (statFields(stat.c_str(), state, fields) < 38) return;
    const unsigned long long policy = fields[37];
    if ((long long)fields[15] > hostNice || policyRank(policy) < hostClass ||
        policy == SCHED_DEADLINE || !everywhere)
        return;
    unsigned long long threadRan = 0, threadWaited = 0;
    if (std::sscanf(schedstat.c_str(), "%llu %llu", &threadRan, &threadWaited) != 2) return;
    ran += threadRan;
    waited += threadWaited;
    known = true;
    if (state == 'R')
        runnable.push_back({std::strtoull(stat.c_str(), nullptr, 10), threadRan, threadWaited});
}

bool ProcessWaits::heldUpByLoad(const ProcessWaits& atLook, const ProcessWaits& before,
                                const ProcessWaits& now, uint64_t wallNanos, uint64_t allowance) {
    if (!atLook.known || !before.known || !now.known || wallNanos == 0) return false;
    // A thread that ended takes its counts with it: never less than none.
    const uint64_t ran = now.ran > atLook.ran ? now.ran - atLook.ran : 0;
    uint64_t waited = now.waited > before.waited ? now.waited - before.waited : 0;
    // One runnable at both takes: what it waited since its last turn on a
    // processor is not counted yet; all the interval it did not run is
    // taken as waited.
    for (const Runnable& t : now.runnable)
        for (const Runnable& b : before.runnable) {
            if (b.tid != t.tid || t.ran < b.ran || t.waited < b.waited) continue;
            const uint64_t ranBetween = t.ran - b.ran, counted = t.waited - b.waited;
            const uint64_t off = wallNanos > ranBetween ? wallNanos - ranBetween : 0;
            if (off > counted) waited += off - counted;
        }
    return ran < allowance && waited >= wallNanos / kWaitedShare;
}

ProcessWaits HostTimePage::processWaits(const SeatWatch* w) {
    ProcessWaits waits;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", w->pid);
    DIR* dir = ::opendir(path);
    if (!dir) return waits;
    std::string stat, schedstat;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || tid <= 0) continue;
        std::snprintf(path, sizeof path, "/proc/%d/task/%ld/stat", w->pid, tid);
        if (!ProcessorQuota::readFile(nullptr, path, stat)) continue;
        std::snprintf(path, sizeof path, "/proc/%d/task/%ld/schedstat", w->pid, tid);
        if (!ProcessorQuota::readFile(nullptr, path, schedstat)) continue;
        cpu_set_t cpus, both;
        CPU_ZERO(&cpus);
        if (::sched_getaffinity(pid_t(tid), sizeof cpus, &cpus) != 0) continue;
        CPU_AND(&both, &cpus, &w->hostCpus);
        waits.add(stat, schedstat, w->hostNice, w->hostClass, CPU_EQUAL(&both, &w->hostCpus));
    }
    ::closedir(dir);
    return waits;
}

uint64_t HostTimePage::pacingReleases() {
    return gPacingReleases.load();
}

uint64_t HostTimePage::endedHolding() {
    return gEndedHolding.load();
}

uint64_t HostTimePage::starvedHoldsOn() {
    return gStarvedHoldsOn.load();
}

uint64_t HostTimePage::ranWithoutMoving() {
    return gRanWithoutMoving.load();
}

uint64_t HostTimePage::budgetSpent() {
    return gBudgetSpent.load();
}

uint64_t HostTimePage::quotaThrottled() {
    return gQuotaThrottled.load();
}

void HostTimePage::write(TimePageLayout* page, uint64_t host, uint64_t mono, bool exact) {
    // The machine's time never goes back on the page, whoever writes it.
    if (exact) host = std::max(host, __atomic_load_n(&page->hostNanos, __ATOMIC_RELAXED));
    const uint32_t s = __atomic_load_n(&page->sequence, __ATOMIC_RELAXED);
    __atomic_store_n(&page->sequence, s + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    const uint32_t flags = !exact                 ? 0u
                           : hx::clock::isPaced() ? TimePageLayout::kExact
                                                  : TimePageLayout::kExact | TimePageLayout::kFree;
    __atomic_store_n(&page->flags, flags, __ATOMIC_RELAXED);
    __atomic_store_n(&page->hostNanos, host, __ATOMIC_RELAXED);
    __atomic_store_n(&page->monotonicNanos, mono, __ATOMIC_RELAXED);
    __atomic_store_n(&page->sequence, s + 2, __ATOMIC_RELEASE);
}

void HostTimePage::publish() {
    // On the virtual clock the machine's time itself; the stepper writes
    // each new one before anyone reads it, this only repeats it.
    const bool exact = hx::clock::isVirtual();
    const uint64_t mono = monotonicNow();
    const uint64_t host = hx::clock::nowNanos();
    std::lock_guard<std::mutex> g(mWriteLock);
    if (mPage) write(mPage, host, mono, exact);
    for (Page& s : mSessions)
        write(s.map, host, mono, exact);
}

void HostTimePage::onStep(void* self, uint64_t now) {
    auto* page = static_cast<HostTimePage*>(self);
    const uint64_t mono = monotonicNow();
    std::lock_guard<std::mutex> g(page->mWriteLock);
    if (page->mPage) page->write(page->mPage, now, mono, true);
    for (Page& s : page->mSessions) {
        page->write(s.map, now, mono, true);
        // The machine moved: no seat holds it on any longer (the clock's
        // lock is held, as for the asks).
        if (s.budget->open)
            for (int i = 0; i < TimePageLayout::kSeats; ++i)
                s.watches[i].endHoldOn(mono);
    }
}

void HostTimePage::startPublishing() {
    if (mRunning.exchange(true)) return;
    hx::clock::setStepObserver(&HostTimePage::onStep, this);
    // The publisher keeps to the wall clock, not the machine's: it must
    // never be a reason for the machine's time to step.
    mPublisher = std::thread([this] {
        while (mRunning.load()) {
            publish();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
}

void HostTimePage::stopPublishing() {
    if (!mRunning.exchange(false)) return;
    hx::clock::setStepObserver(nullptr, nullptr);
    mPublisher.join();
}

TimePageLayout* HostTimeSource::map(int fd, bool& writable) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || size_t(st.st_size) < sizeof(TimePageLayout)) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    // A session's own page comes writable: its seats are this process's.
    writable = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
    void* p = ::mmap(nullptr, kPageBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                     fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<TimePageLayout*>(p);
}

bool HostTimeSource::attach(int fd) {
    bool writable = false;
    TimePageLayout* p = map(fd, writable);
    if (!p) return false;
    mPage.store(p, std::memory_order_release);
    if (writable) mWritable.store(p, std::memory_order_release);
    return true;
}

bool HostTimeSource::follow(int fd) {
    bool writable = false;
    TimePageLayout* p = map(fd, writable);
    if (!p) return false;
    std::lock_guard<std::mutex> g(mSeatLock);
    // What the seats hold goes on holding at the new host.
    if (TimePageLayout* old = mWritable.load(std::memory_order_acquire); old && writable)
        for (int i = 0; i < TimePageLayout::kSeats; ++i)
            if (mSeatsTaken & (1u << i)) {
                __atomic_store_n(&p->seats[i], __atomic_load_n(&old->seats[i], __ATOMIC_ACQUIRE),
                                 __ATOMIC_RELEASE);
                __atomic_store_n(&p->seatThreads[i],
                                 __atomic_load_n(&old->seatThreads[i], __ATOMIC_ACQUIRE),
                                 __ATOMIC_RELEASE);
            }
    mHasOffset.store(false, std::memory_order_release);
    mWritable.store(writable ? p : nullptr, std::memory_order_release);
    mPage.store(p, std::memory_order_release);
    return true;
}

bool HostTimeSource::hostLives(const TimePageLayout* page) {
    const uint64_t pid = __atomic_load_n(&page->hostPid, __ATOMIC_RELAXED);
    if (pid == 0 || pid > uint64_t(INT32_MAX)) return false;
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return false;
    // A host that died but was not reaped yet is gone too.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%llu/stat", (unsigned long long)pid);
    char buf[256];
    const char* end = statAfterName(path, buf, sizeof buf);
    if (!end) return buf[0] != 0; // read, but no name to look past
    if (end[1] != ' ') return true;
    return end[2] != 'Z' && end[2] != 'X';
}

uint64_t HostTimeSource::readPage() {
    const TimePageLayout* page = mPage.load(std::memory_order_acquire);
    uint64_t host = 0, mono = 0;
    uint32_t flags = 0;
    bool whole = false;
    for (;;) {
        for (int attempt = 0; attempt < kReadAttempts && !whole; ++attempt) {
            const uint32_t s1 = __atomic_load_n(&page->sequence, __ATOMIC_ACQUIRE);
            flags = __atomic_load_n(&page->flags, __ATOMIC_RELAXED);
            host = __atomic_load_n(&page->hostNanos, __ATOMIC_RELAXED);
            mono = __atomic_load_n(&page->monotonicNanos, __ATOMIC_RELAXED);
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            whole = !(s1 & 1) && __atomic_load_n(&page->sequence, __ATOMIC_RELAXED) == s1;
            if (!whole && attempt >= kSpinAttempts) std::this_thread::yield();
        }
        // A publication under way for this long: the host is held in the
        // middle of it (loaded) or died there. One that lives finishes it,
        // and its time is not run ahead of meanwhile.
        if (whole || !hostLives(page)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const uint64_t now = monotonicNow();
    uint64_t t;
    if (whole) {
        // The machine's own time stands until its next step, however long
        // that takes while its host lives; the host's real time goes on
        // with the monotonic clock. A host gone (killed) leaves the
        // machine's time standing for good: after a while without a
        // publication it goes on with the monotonic clock too.
        const uint64_t age = now > mono ? now - mono : 0;
        const bool standing =
            (flags & TimePageLayout::kExact) && (age < kStaleNanos || hostLives(page));
        t = standing ? host : host + age;
        mOffset.store(int64_t(host - mono), std::memory_order_relaxed);
        mHasOffset.store(true, std::memory_order_release);
    } else if (mHasOffset.load(std::memory_order_acquire)) {
        // A publication that never ends: the host died in the middle of
        // one. Time goes on from the last publication read whole.
        t = uint64_t(int64_t(now) + mOffset.load(std::memory_order_relaxed));
    } else {
        t = 0; // nothing read whole yet: the latest time given stands
    }
    // Never backwards, however the host's publications land.
    uint64_t latest = mLatest.load();
    while (t > latest && !mLatest.compare_exchange_weak(latest, t)) {
    }
    return std::max(t, latest);
}

uint64_t HostTimeSource::nowNanos() {
    return readPage();
}

void HostTimeSource::hold(int seat, uint64_t at) {
    TimePageLayout* page = mWritable.load(std::memory_order_acquire);
    if (!page || seat < 0 || seat >= TimePageLayout::kSeats) return;
    __atomic_store_n(&page->seats[seat], at, __ATOMIC_RELEASE);
}

int HostTimeSource::enterSeat() {
    TimePageLayout* page = mWritable.load(std::memory_order_acquire);
    if (!page) return -1;
    std::lock_guard<std::mutex> g(mSeatLock);
    for (int i = 0; i < TimePageLayout::kSeats; ++i)
        if (!(mSeatsTaken & (1u << i))) {
            mSeatsTaken |= 1u << i;
            // The calling thread takes part: the host may look at it.
            __atomic_store_n(&page->seatThreads[i], uint64_t(::gettid()), __ATOMIC_RELEASE);
            hold(i, std::max<uint64_t>(readPage(), 1)); // it runs: the machine waits for it
            return i;
        }
    return -1;
}

void HostTimeSource::leaveSeat(int seat) {
    if (seat < 0 || seat >= TimePageLayout::kSeats) return;
    hold(seat, 0);
    if (TimePageLayout* page = mWritable.load(std::memory_order_acquire))
        __atomic_store_n(&page->seatThreads[seat], uint64_t(0), __ATOMIC_RELEASE);
    std::lock_guard<std::mutex> g(mSeatLock);
    mSeatsTaken &= ~(1u << seat);
}

void HostTimeSource::seatIdle(int seat, bool idle) {
    hold(seat, idle ? 0 : std::max<uint64_t>(readPage(), 1));
}

bool HostTimeSource::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                               uint64_t deadlineNanos) {
    const uint64_t now = nowNanos();
    if (now >= deadlineNanos) return false;
    // A participant with a seat waits at its deadline: the machine goes on
    // to it and no further until the thread ran and waits again (or holds
    // nothing while it waits without one).
    const int seat = hx::clock::currentSeat();
    if (seat >= 0) {
        // Registered while the caller's lock is held: a waker that notifies
        // under it finds this thread waiting.
        std::lock_guard<std::mutex> g(mSeatLock);
        mWaits.push_back({&cv, seat});
        hold(seat, deadlineNanos == hx::clock::kForever ? 0 : deadlineNanos);
    }
    // A paced machine's time moves with the wall clock (or slower): waiting
    // the difference on the wall clock never wakes late; an early wake is a
    // spurious return. A machine whose time runs free may get there much
    // sooner: the page is looked at again every slice.
    const TimePageLayout* page = mPage.load(std::memory_order_acquire);
    const bool free =
        page && (__atomic_load_n(&page->flags, __ATOMIC_RELAXED) & TimePageLayout::kFree);
    const uint64_t wait =
        std::min<uint64_t>(deadlineNanos - now, free ? kFreeSliceNanos : 1000000000ull);
    cv.wait_for(lock, std::chrono::nanoseconds(wait));
    const uint64_t after = nowNanos();
    if (seat >= 0) {
        std::lock_guard<std::mutex> g(mSeatLock);
        for (auto it = mWaits.begin(); it != mWaits.end(); ++it)
            if (it->cv == &cv && it->seat == seat) {
                mWaits.erase(it);
                break;
            }
        hold(seat, std::max<uint64_t>(std::min(after, deadlineNanos), 1));
    }
    return after < deadlineNanos;
}

void HostTimeSource::notify(std::condition_variable& cv, bool) {
    {
        std::lock_guard<std::mutex> g(mSeatLock);
        if (!mWaits.empty()) {
            const uint64_t now = std::max<uint64_t>(readPage(), 1);
            for (const SeatWait& w : mWaits)
                if (w.cv == &cv) hold(w.seat, now);
        }
    }
    // All of them: a notify_one that picked one would leave the others
    // holding the machine until their wait ran out.
    cv.notify_all();
}

void HostTimeSource::sleepUntil(uint64_t deadlineNanos) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    while (waitUntil(cv, l, deadlineNanos)) {
    }
}

} // namespace hx::iokit
