// The user-side IOKit calls in process and across processes (a kernel host
// forked from this program). The struct round trip is the HX-5100 driver's
// own: a machine booted on each side (bus, HX-5100 model, kernel driver on
// the real clock), its audio client asked for the HAL version, selector 0
// with the 1,548-byte record each way. The state-change fan-out goes to a
// published nub's interest subscribers. Every figure is also given as a
// ratio to the anchor: a bare SOCK_SEQPACKET round trip of 1,548 bytes over a
// socketpair, measured in this program just before each case. Goals: across
// processes a call costs at most 2 anchors, in process at most 0.25; with 8
// ports the sender's messageClients at most 1 anchor and the last callback
// at most 3. BM_WakeSleepingThreads gives the floor under the fan-out: what
// waking N sleeping threads costs on this machine with no IOKit code at all.
// BM_PacingWaitWake* time one wait and wake of a participant of a paced
// machine, in process and across processes (a seat of the host's time page),
// reported against each other.
// BM_Cycles192k* give the CPU per second of audio of the threads that carry
// the kernel road's client cycle (the harness client) at 192 kHz with
// 256-frame cycles, in process and across processes; across processes it
// may cost at most 1.5 times what it costs in process.
// The program ends with a table of the goals and what was measured against
// them (the median where a case takes one, as the host now and then holds a
// thread for milliseconds).
//
// Both kinds of case go through the user-side API (IOConnectCallStructMethod,
// IONotificationPort and a run loop): the program installs one transport that
// each benchmark points at the in-process kernel or at the kernel host before
// it makes its first IOKit call, and releases what it made before it ends.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abi/QN_Dispatch.h"
#include "bench/BenchGoals.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "platform/base/HXClock.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/HostTimePage.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/iokit/KernelHost.h"
#include "platform/iokit/ProcessTransport.h"
#include "platform/iokit/WireSocket.h"
#include "platform/kern/IOUserConnection.h"

namespace {

constexpr size_t kRecord = 1548;
static_assert(sizeof(OSXDispatch) == kRecord);
constexpr const char* kDriverClass = "ZrKernelDeviceKorvexHX5100";
constexpr uint32_t kAudioClient = 0, kNoUpdater = 4;
constexpr uint32_t kHALVersionRequest = 25, kRegisterPidRequest = 30, kIdentityRequest = 27;

// The machine of this process (and, in the forked kernel host, of that one):
// the HX-5100 on its bus with the kernel driver started, on the real clock.
std::unique_ptr<hx::harness::Machine> bootMachine(std::string& error) {
    hx::harness::HarnessOptions o;
    o.clockMode = hx::harness::ClockMode::Real;
    auto m = std::make_unique<hx::harness::Machine>(o);
    if (!m->boot()) {
        error = m->lastError();
        return nullptr;
    }
    return m;
}

// The service whose interest subscribers hear the fanned-out state change.
class BenchNub : public IOService {
    OSDeclareDefaultStructors(BenchNub)
};

OSDefineMetaClassAndStructors(BenchNub, IOService)

    BenchNub* nub() {
    static BenchNub* n = [] {
        auto* s = new BenchNub;
        s->init();
        s->registerService(kIOServiceSynchronous);
        return s;
    }();
    return n;
}

io_service_t findNub() {
    nub();
    io_iterator_t it = 0;
    IOServiceGetMatchingServices(0, IOServiceMatching("BenchNub"), &it);
    io_service_t s = IOIteratorNext(it);
    IOObjectRelease(it);
    return s;
}

// Keeps the calling thread on one processor (-1: any) and answers the
// processors it could use before.
cpu_set_t pinTo(int cpu) {
    cpu_set_t before;
    CPU_ZERO(&before);
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    return before;
}

// Nanoseconds of one bare round trip: a 1,548-byte datagram to an echoing
// thread and back; the median of five batches of 1,000. The two threads are
// kept on two processors, as the threads of every case below are: a round
// trip that happens to stay on one processor is two context switches, not
// two wake-ups, and on a virtual machine the one is many times cheaper than
// the other, so an anchor left to the scheduler swings between them from
// one run to the next. Every case measures the anchor anew just before it
// runs (anchorNanos() is the latest), as the machine's wake-ups cost more or
// less from one second to the next.
double gAnchorNanos = 0;

double measureAnchor() {
    const int processors = int(std::thread::hardware_concurrency());
    const int mine = processors > 1 ? sched_getcpu() : -1;
    const int echoes = mine >= 0 ? (mine + 1) % processors : -1;
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    const cpu_set_t before = pinTo(mine);
    std::thread echo([fd = sv[1], echoes] {
        pinTo(echoes);
        std::vector<uint8_t> b(kRecord);
        for (;;) {
            const ssize_t n = recv(fd, b.data(), b.size(), 0);
            if (n <= 0) return;
            send(fd, b.data(), size_t(n), MSG_NOSIGNAL);
        }
    });
    std::vector<uint8_t> b(kRecord, 1);
    constexpr int kBatches = 5, kRounds = 1000;
    double batch[kBatches];
    for (double& mean : batch) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            send(sv[0], b.data(), b.size(), MSG_NOSIGNAL);
            recv(sv[0], b.data(), b.size(), 0);
        }
        const auto t1 = std::chrono::steady_clock::now();
        mean = std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
    }
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    std::sort(batch, batch + kBatches);
    gAnchorNanos = batch[kBatches / 2];
    return gAnchorNanos;
}

double anchorNanos() {
    return gAnchorNanos > 0 ? gAnchorNanos : measureAnchor();
}

// The program's transport: every call goes to the route the running
// benchmark chose, the in-process kernel or the kernel host. Handles are
// never carried from one route to the other.
class RoutedTransport final : public hx::iokit::Transport {
public:
    using Handle = hx::iokit::Handle;
    Transport* to = nullptr;

    const char* name() const override { return to->name(); }
    kern_return_t getMatchingServices(CFDictionaryRef m, std::vector<Handle>& s) override {
        return to->getMatchingServices(m, s);
    }
    kern_return_t retainService(Handle s, Handle* copy) override {
        return to->retainService(s, copy);
    }
    void releaseService(Handle s) override { to->releaseService(s); }
    uint64_t serviceIdentity(Handle s) override { return to->serviceIdentity(s); }
    kern_return_t copyProperties(Handle s, CFMutableDictionaryRef* p) override {
        return to->copyProperties(s, p);
    }
    kern_return_t copyProperty(Handle s, CFStringRef k, CFTypeRef* v) override {
        return to->copyProperty(s, k, v);
    }
    kern_return_t createPort(hx::iokit::PortSink* sink, Handle* port) override {
        return to->createPort(sink, port);
    }
    void destroyPort(Handle port) override { to->destroyPort(port); }
    kern_return_t subscribeServices(Handle port, hx::iokit::NotificationRecord::Kind kind,
                                    CFDictionaryRef m, uint32_t tag, Handle* sub,
                                    std::vector<Handle>* existing) override {
        return to->subscribeServices(port, kind, m, tag, sub, existing);
    }
    kern_return_t subscribeInterest(Handle port, Handle s, uint32_t tag, Handle* sub) override {
        return to->subscribeInterest(port, s, tag, sub);
    }
    void unsubscribe(Handle sub) override { to->unsubscribe(sub); }
    kern_return_t open(Handle s, task_t task, uint32_t type, Handle* c) override {
        return to->open(s, task, type, c);
    }
    kern_return_t close(Handle c) override { return to->close(c); }
    kern_return_t call(Handle c, uint32_t selector, const hx::iokit::CallArgs& a) override {
        return to->call(c, selector, a);
    }
    kern_return_t map(Handle c, uint32_t type, mach_vm_address_t* address,
                      mach_vm_size_t* size) override {
        return to->map(c, type, address, size);
    }
    kern_return_t unmap(Handle c, uint32_t type, mach_vm_address_t address) override {
        return to->unmap(c, type, address);
    }
    kern_return_t pidForTask(task_t task, int* pid) override { return to->pidForTask(task, pid); }
};

RoutedTransport* gRouted = nullptr;
// This process's machine; the struct round trips need it, the fan-out does
// not, and a streaming machine's threads would only compete with it.
std::unique_ptr<hx::harness::Machine> gMachine;
std::unique_ptr<hx::iokit::Transport> gInProcess;
std::unique_ptr<hx::iokit::Transport> gCrossProcess;
std::string gHostPath;

// The kernel end the next IOKit calls reach; false when the host could not
// be reached.
void routeInProcess() {
    gRouted->to = gInProcess.get();
}

bool routeCrossProcess(std::string& error) {
    if (!gCrossProcess) {
        int page = -1;
        gCrossProcess = hx::iokit::makeProcessTransport(gHostPath, error, &page);
        if (page >= 0) close(page);
        if (!error.empty()) return false;
    }
    gRouted->to = gCrossProcess.get();
    return true;
}

int64_t cpuNanos(clockid_t clock) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t threadCpuNanos() {
    return cpuNanos(CLOCK_THREAD_CPUTIME_ID);
}

pid_t gKernelHostPid = -1; // the kernel host child, whose CPU a cross-process run adds

double setRatio(benchmark::State& state, const char* name, double nanosPerItem) {
    const double ratio = nanosPerItem / anchorNanos();
    state.counters[name] = ratio;
    state.counters["anchor_ns"] = anchorNanos();
    return ratio;
}

// The goals, as multiples of the anchor, and what the last run of each case
// measured; printed as one table when every benchmark ran.
struct GoalRow {
    std::string name;
    double goal;
    double mean = -1, median = -1; // < 0: not measured (median: not taken)
    double anchorNs = 0;
};

std::vector<GoalRow>& goalRows() {
    static std::vector<GoalRow> rows = {
        {"struct call in process", 0.25},
        {"struct call cross-process", 2},
        {"8 ports in process: sender", 1},
        {"8 ports in process: last callback", 3},
        {"8 ports cross-process: sender", 1},
        {"8 ports cross-process: last callback", 3},
        // Reported against the in-process participant's wait and wake, not
        // against a goal of its own.
        {"pacing wait+wake in process", 0},
        {"pacing wait+wake cross-process", 0},
        // CPU ms per second of audio (both sides, every thread), and across
        // against in process.
        {"192k cycles in process: CPU ms/s", 0},
        {"192k cycles cross-process: CPU ms/s", 0},
        {"192k cycles: cross-process / in process", 1.5},
    };
    return rows;
}

// A later run of the same case (Google Benchmark may run one more than
// once) replaces the earlier figures.
void recordGoal(const char* name, double mean, double median = -1) {
    for (GoalRow& r : goalRows())
        if (r.name == name) {
            r.mean = mean;
            r.median = median;
            r.anchorNs = anchorNanos();
        }
}

constexpr const char* kProgram = "hx_bench_iokit";

// A goal whose case did not run is not met (the run fails then too); with a
// filter that left the case out, its row is left out.
void printGoals() {
    const bool filtered = !benchmark::GetBenchmarkFilter().empty() &&
                          benchmark::GetBenchmarkFilter() != "." &&
                          benchmark::GetBenchmarkFilter() != "all";
    std::printf("\ngoals of the user-side IOKit calls (multiples of the anchor measured before "
                "each case; a median where the case takes one)\n");
    std::printf("%-38s %10s %10s %8s %10s  %s\n", "case", "mean", "median", "goal", "anchor_us",
                "met");
    for (const GoalRow& r : goalRows()) {
        if (r.mean < 0) {
            if (filtered) continue;
            std::printf("%-38s %10s %10s %8.2f %10s  %s\n", r.name.c_str(), "-", "-", r.goal, "-",
                        r.goal > 0 ? "no" : "-");
            if (r.goal > 0)
                hxbench::shareGoal(kProgram, r.name, hxbench::format("<= %.2f", r.goal), "-",
                                   false);
            continue;
        }
        const double judged = r.median >= 0 ? r.median : r.mean;
        std::printf("%-38s %10.2f ", r.name.c_str(), r.mean);
        if (r.median >= 0)
            std::printf("%10.2f", r.median);
        else
            std::printf("%10s", "-");
        if (r.goal <= 0) {
            std::printf(" %8s %10.1f  %s\n", "-", r.anchorNs / 1000, "reported");
        } else {
            std::printf(" %8.2f %10.1f  %s\n", r.goal, r.anchorNs / 1000,
                        judged <= r.goal ? "yes" : "no");
            hxbench::shareGoal(kProgram, r.name, hxbench::format("<= %.2f", r.goal),
                               hxbench::format(r.median >= 0 ? "%.2f (median)" : "%.2f", judged),
                               judged <= r.goal);
        }
    }
    // The pacing wait and wake across the boundary against the in-process
    // participant's (both as multiples of their anchors).
    const GoalRow* in = nullptr;
    const GoalRow* cross = nullptr;
    for (const GoalRow& r : goalRows()) {
        if (r.name == "pacing wait+wake in process") in = &r;
        if (r.name == "pacing wait+wake cross-process") cross = &r;
    }
    if (in && cross && in->mean > 0 && cross->mean > 0)
        std::printf("pacing wait+wake cross-process / in process: %.2f\n",
                    (cross->mean * cross->anchorNs) / (in->mean * in->anchorNs));
}

// The times to the last wake-up, callback or record of every iteration:
// their mean and, as this machine's host now and then stalls a thread for
// milliseconds, their median too.
struct LastTimes {
    double sum = 0;
    std::vector<double> each;
    void add(double ns) {
        sum += ns;
        each.push_back(ns);
    }
    // The mean and the median as multiples of the anchor ({-1, -1}: none).
    std::pair<double, double> report(benchmark::State& state, const std::string& name) {
        if (each.empty()) return {-1, -1};
        const double mean =
            setRatio(state, (name + "_x_anchor").c_str(), sum / double(each.size()));
        std::nth_element(each.begin(), each.begin() + long(each.size() / 2), each.end());
        return {mean, setRatio(state, (name + "_median_x_anchor").c_str(), each[each.size() / 2])};
    }
};

void BM_AnchorSocketRoundTrip(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(measureAnchor());
    state.counters["anchor_ns"] = anchorNanos();
}
BENCHMARK(BM_AnchorSocketRoundTrip)->Iterations(1);

// The floor of every fan-out below, with no IOKit code at all: N threads
// asleep on one condition variable, woken by one notify_all (a single
// system call); the notifier's time in it and the time until the last of
// them ran. A port's callback runs on the thread of the run loop holding
// its source, so N ports on N loops cannot reach their last callback sooner
// than this, whatever the transport does.
void BM_WakeSleepingThreads(benchmark::State& state) {
    measureAnchor();
    const int n = int(state.range(0));
    std::mutex lock;
    std::condition_variable cv;
    uint64_t round = 0;
    int asleep = 0;
    bool stop = false;
    std::atomic<int> woken{0};
    std::atomic<int64_t> last{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> l(lock);
            uint64_t seen = 0;
            for (;;) {
                ++asleep;
                cv.wait(l, [&] { return stop || round != seen; });
                --asleep;
                if (stop) return;
                seen = round;
                const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
                int64_t was = last.load();
                while (was < now && !last.compare_exchange_weak(was, now)) {
                }
                woken.fetch_add(1);
            }
        });
    double sendNs = 0;
    LastTimes lasts;
    for (auto _ : state) {
        for (;;) {
            std::lock_guard<std::mutex> l(lock);
            if (asleep == n) break;
        }
        woken = 0;
        last = 0;
        const auto t0 = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> l(lock);
            ++round;
        }
        cv.notify_all();
        const auto t1 = std::chrono::steady_clock::now();
        while (woken.load() < n)
            std::this_thread::yield();
        sendNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        lasts.add(double(last.load() - t0.time_since_epoch().count()));
    }
    {
        std::lock_guard<std::mutex> l(lock);
        stop = true;
    }
    cv.notify_all();
    for (auto& t : threads)
        t.join();
    setRatio(state, "sender_x_anchor", sendNs / double(state.iterations()));
    lasts.report(state, "last_wake");
}
BENCHMARK(BM_WakeSleepingThreads)->Arg(1)->Arg(8)->UseRealTime();

// One dispatch record through the audio client's struct method, 1,548
// bytes each way.
IOReturn dispatchRequest(io_connect_t c, uint32_t req, OSXDispatch& rec, size_t* outSize) {
    rec.iReq = req;
    *outSize = sizeof rec;
    return IOConnectCallStructMethod(c, 0, &rec, sizeof rec, &rec, outSize);
}

// The driver's audio client on the route already chosen, opened and
// registered as a user process does it (its pid, then its identity); 0 when
// it did not open.
io_connect_t openDriverClient() {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(0, IOServiceMatching(kDriverClass), &it) != KERN_SUCCESS)
        return 0;
    io_service_t s = IOIteratorNext(it);
    IOObjectRelease(it);
    io_connect_t none = 0, c = 0;
    if (!s) return 0;
    // Type 4 first: no firmware updater runs (it never gives a client).
    IOServiceOpen(s, mach_task_self(), kNoUpdater, &none);
    const kern_return_t opened = IOServiceOpen(s, mach_task_self(), kAudioClient, &c);
    IOObjectRelease(s);
    if (opened != KERN_SUCCESS) return 0;
    int pid = 0;
    pid_for_task(mach_task_self(), &pid);
    OSXDispatch rec{};
    size_t outSize = 0;
    qnWriteU32(&rec, kOSXDispatchValueOffset, uint32_t(pid));
    if (dispatchRequest(c, kRegisterPidRequest, rec, &outSize) != kIOReturnSuccess ||
        dispatchRequest(c, kIdentityRequest, (rec = OSXDispatch{}), &outSize) != kIOReturnSuccess) {
        IOServiceClose(c);
        return 0;
    }
    return c;
}

// The driver's HAL version request (Req 25) through IOConnectCallStructMethod
// on the route already chosen: every call must succeed with the whole
// record back, answering the request it was asked.
void structRoundTrips(benchmark::State& state, const char* goal) {
    measureAnchor();
    const io_connect_t c = openDriverClient();
    if (!c) {
        state.SkipWithError("the HX-5100 driver's audio client did not open");
        return;
    }
    OSXDispatch rec{};
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        rec = OSXDispatch{};
        size_t outSize = 0;
        const kern_return_t kr = dispatchRequest(c, kHALVersionRequest, rec, &outSize);
        if (kr != KERN_SUCCESS || outSize != kRecord || rec.iReq != kHALVersionRequest) {
            state.SkipWithError("the HAL version request failed");
            break;
        }
        benchmark::DoNotOptimize(rec);
    }
    const auto t1 = std::chrono::steady_clock::now();
    recordGoal(goal, setRatio(state, "x_anchor",
                              std::chrono::duration<double, std::nano>(t1 - t0).count() /
                                  double(state.iterations())));
    IOServiceClose(c);
}

void BM_StructRoundTripInProcess(benchmark::State& state) {
    routeInProcess();
    structRoundTrips(state, "struct call in process");
}
BENCHMARK(BM_StructRoundTripInProcess);

// The same call to the kernel host in another process.
void BM_StructRoundTripCrossProcess(benchmark::State& state) {
    std::string error;
    if (!routeCrossProcess(error)) {
        state.SkipWithError(("no kernel host: " + error).c_str());
        return;
    }
    structRoundTrips(state, "struct call cross-process");
}
BENCHMARK(BM_StructRoundTripCrossProcess);

int64_t monotonicNanos() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// N notification ports of this process, each on its own run-loop thread,
// each with a general-interest notification on the service: how many
// callbacks ran and the monotonic time (system-wide) of the latest.
class CallbackPorts {
public:
    CallbackPorts(io_service_t service, int ports) : mRunLoops(size_t(ports), nullptr) {
        for (int i = 0; i < ports; ++i)
            mLoops.emplace_back([this, service, i] { loop(service, i); });
        while (mReady < ports)
            std::this_thread::yield();
    }
    ~CallbackPorts() {
        mStop = true;
        for (auto& t : mLoops)
            t.join();
    }
    CallbackPorts(const CallbackPorts&) = delete;
    CallbackPorts& operator=(const CallbackPorts&) = delete;

    bool allSubscribed() const { return mFailed == 0; }

    // Every loop asleep (the last state change's callbacks and passes are
    // over), then the counts cleared.
    void arm() {
        for (CFRunLoopRef rl : mRunLoops)
            while (!CFRunLoopIsWaiting(rl))
                std::this_thread::yield();
        mSeen = 0;
        mLast = 0;
    }
    // The time of the last callback once all ports' callbacks ran.
    int64_t waitLast() {
        while (mSeen.load() < int(mRunLoops.size()))
            std::this_thread::yield();
        return mLast.load();
    }

private:
    static void callback(void* ref, io_service_t, natural_t, void*) {
        auto* self = static_cast<CallbackPorts*>(ref);
        const int64_t now = monotonicNanos();
        int64_t last = self->mLast.load();
        while (last < now && !self->mLast.compare_exchange_weak(last, now)) {
        }
        self->mSeen.fetch_add(1);
    }

    void loop(io_service_t service, int i) {
        mRunLoops[size_t(i)] = CFRunLoopGetCurrent();
        IONotificationPortRef p = IONotificationPortCreate(0);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(p),
                           kCFRunLoopDefaultMode);
        io_object_t n = 0;
        if (IOServiceAddInterestNotification(p, service, kIOGeneralInterest, callback, this, &n) !=
            KERN_SUCCESS)
            ++mFailed;
        ++mReady;
        while (!mStop)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
        if (n) IOObjectRelease(n);
        IONotificationPortDestroy(p);
    }

    std::vector<CFRunLoopRef> mRunLoops;
    std::vector<std::thread> mLoops;
    std::atomic<int> mReady{0}, mFailed{0}, mSeen{0};
    std::atomic<int64_t> mLast{0};
    std::atomic<bool> mStop{false};
};

// One state change to N ports in this process, each on its own run-loop
// thread: the sender's time in messageClients and the time until the last
// callback ran.
// Stops both machines before the first fan-out case (their streaming
// threads wake every microframe); the nub serves on.
void quietMachines();

void BM_StateChangeFanOut(benchmark::State& state) {
    quietMachines();
    measureAnchor();
    routeInProcess();
    const int ports = int(state.range(0));
    io_service_t s = findNub();
    double sendNs = 0, sendCpuNs = 0;
    LastTimes lasts;
    {
        CallbackPorts callbacks(s, ports);
        if (!callbacks.allSubscribed()) state.SkipWithError("a port did not subscribe");
        uint8_t change[36] = {0xFF, 0xFF, 0xFF, 0xFF};
        for (auto _ : state) {
            callbacks.arm();
            const int64_t cpu0 = threadCpuNanos();
            const int64_t t0 = monotonicNanos();
            nub()->messageClients(0xE0000130, change, sizeof change);
            const int64_t t1 = monotonicNanos();
            const int64_t cpu1 = threadCpuNanos();
            const int64_t last = callbacks.waitLast();
            sendNs += double(t1 - t0);
            lasts.add(double(last - t0));
            sendCpuNs += double(cpu1 - cpu0);
        }
    }
    const double sender = setRatio(state, "sender_x_anchor", sendNs / double(state.iterations()));
    const auto [lastMean, lastMedian] = lasts.report(state, "last_callback");
    if (ports == 8) {
        recordGoal("8 ports in process: sender", sender);
        recordGoal("8 ports in process: last callback", lastMean, lastMedian);
    }
    // The sender's own processor time (its wall time above also holds the
    // time a woken loop kept it off its processor).
    setRatio(state, "sender_cpu_x_anchor", sendCpuNs / double(state.iterations()));
    IOObjectRelease(s);
}
BENCHMARK(BM_StateChangeFanOut)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// The trigger bytes: one state change, the host's machine stopped, or
// booted again.
constexpr char kStateChange = 1, kStopMachine = 2, kBootMachine = 3;

// The host's side of the fan-out across processes: on each byte from
// gTrigger[0] it sends one state change and answers the monotonic times
// (system-wide, so both processes read one clock) before and after
// messageClients on gTimes[1], and the processor time the sender spent in
// it.
int gTrigger[2] = {-1, -1};
int gTimes[2] = {-1, -1};

void serveTriggers(std::unique_ptr<hx::harness::Machine>& machine) {
    uint8_t change[36] = {0xFF, 0xFF, 0xFF, 0xFF};
    char byte = 0;
    while (read(gTrigger[0], &byte, 1) == 1) {
        int64_t t[3] = {};
        if (byte == kStopMachine) {
            machine.reset();
            if (write(gTimes[1], t, sizeof t) != ssize_t(sizeof t)) return;
            continue;
        }
        if (byte == kBootMachine) {
            // t[0]: 1 when the machine runs.
            std::string error;
            if (!machine) machine = bootMachine(error);
            t[0] = machine ? 1 : 0;
            if (write(gTimes[1], t, sizeof t) != ssize_t(sizeof t)) return;
            continue;
        }
        const int64_t cpu0 = threadCpuNanos();
        t[0] = std::chrono::steady_clock::now().time_since_epoch().count();
        nub()->messageClients(0xE0000130, change, sizeof change);
        t[1] = std::chrono::steady_clock::now().time_since_epoch().count();
        t[2] = threadCpuNanos() - cpu0;
        if (write(gTimes[1], t, sizeof t) != ssize_t(sizeof t)) return;
    }
}

// Counts the records that reached this process's ports (the user end's
// one port reader delivers them) and the time the last one came.
struct CountingSink final : hx::iokit::PortSink {
    std::atomic<int>* seen;
    std::atomic<int64_t>* last;
    void deliver(hx::iokit::NotificationRecord&&) override {
        last->store(std::chrono::steady_clock::now().time_since_epoch().count());
        seen->fetch_add(1);
    }
    void lost() override {}
};

// Asks the kernel host for one state change: the monotonic times before and
// after its messageClients and the sender's processor time in it.
bool triggerStateChange(int64_t (&times)[3]) {
    const char go = kStateChange;
    return write(gTrigger[1], &go, 1) == 1 &&
           read(gTimes[0], times, sizeof times) == ssize_t(sizeof times);
}

// Whether the kernel host's machine runs (it may have been stopped).
bool gHostMachineUp = true;

void quietMachines() {
    if (!gMachine && !gHostMachineUp) return;
    gMachine.reset();
    const char stop = kStopMachine;
    int64_t none[3];
    if (write(gTrigger[1], &stop, 1) != 1 ||
        read(gTimes[0], none, sizeof none) != ssize_t(sizeof none))
        std::fprintf(stderr, "the kernel host's machine did not stop\n");
    gHostMachineUp = false;
}

// The machine a case streams on, booted whatever ran before it: this
// process's (route 0) or the kernel host's (route 1). False, with the
// reason, when it does not run.
bool bootMachineFor(int route, std::string& error) {
    if (route == 0) {
        if (!gMachine) gMachine = bootMachine(error);
        if (!gMachine) error = "this process's machine did not boot: " + error;
        return gMachine != nullptr;
    }
    if (gHostMachineUp) return true;
    const char boot = kBootMachine;
    int64_t up[3] = {};
    if (write(gTrigger[1], &boot, 1) != 1 || read(gTimes[0], up, sizeof up) != ssize_t(sizeof up) ||
        up[0] != 1) {
        error = "the kernel host's machine did not boot";
        return false;
    }
    gHostMachineUp = true;
    return true;
}

// One state change sent in the kernel host to N ports of this process, each
// an IONotificationPort on its own run-loop thread: the sender's time in
// messageClients and the time until the last callback ran here.
void BM_StateChangeFanOutCrossProcess(benchmark::State& state) {
    quietMachines();
    measureAnchor();
    std::string error;
    if (!routeCrossProcess(error)) {
        state.SkipWithError(("no kernel host: " + error).c_str());
        return;
    }
    const int ports = int(state.range(0));
    io_service_t s = findNub();
    if (!s) {
        state.SkipWithError("the kernel host has no BenchNub");
        return;
    }
    double sendNs = 0, sendCpuNs = 0;
    LastTimes lasts;
    {
        CallbackPorts callbacks(s, ports);
        if (!callbacks.allSubscribed()) state.SkipWithError("a port did not subscribe");
        for (auto _ : state) {
            callbacks.arm();
            int64_t times[3] = {0, 0, 0};
            if (!triggerStateChange(times)) {
                state.SkipWithError("the kernel host did not answer");
                break;
            }
            const int64_t last = callbacks.waitLast();
            sendNs += double(times[1] - times[0]);
            lasts.add(double(last - times[0]));
            sendCpuNs += double(times[2]);
        }
    }
    const double sender = setRatio(state, "sender_x_anchor", sendNs / double(state.iterations()));
    const auto [lastMean, lastMedian] = lasts.report(state, "last_callback");
    if (ports == 8) {
        recordGoal("8 ports cross-process: sender", sender);
        recordGoal("8 ports cross-process: last callback", lastMean, lastMedian);
    }
    setRatio(state, "sender_cpu_x_anchor", sendCpuNs / double(state.iterations()));
    IOObjectRelease(s);
}
BENCHMARK(BM_StateChangeFanOutCrossProcess)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// The same below the user-side API: records counted as the process
// transport's port reader hands them over, before any run loop.
void BM_StateChangeFanOutCrossProcessRecords(benchmark::State& state) {
    quietMachines();
    measureAnchor();
    const int ports = int(state.range(0));
    std::string error;
    int page = -1;
    auto t = hx::iokit::makeProcessTransport(gHostPath, error, &page);
    if (page >= 0) close(page);
    std::vector<hx::iokit::Handle> services;
    CFMutableDictionaryRef matching = IOServiceMatching("BenchNub");
    t->getMatchingServices(matching, services);
    CFRelease(matching);
    if (services.empty()) {
        state.SkipWithError(("no kernel host: " + error).c_str());
        return;
    }
    std::atomic<int> seen{0};
    std::atomic<int64_t> last{0};
    std::vector<std::unique_ptr<CountingSink>> sinks;
    std::vector<hx::iokit::Handle> portHandles, subs;
    for (int i = 0; i < ports; ++i) {
        auto sink = std::make_unique<CountingSink>();
        sink->seen = &seen;
        sink->last = &last;
        hx::iokit::Handle port = 0, sub = 0;
        t->createPort(sink.get(), &port);
        t->subscribeInterest(port, services[0], uint32_t(i), &sub);
        sinks.push_back(std::move(sink));
        portHandles.push_back(port);
        subs.push_back(sub);
    }
    double sendNs = 0, sendCpuNs = 0;
    LastTimes lasts;
    for (auto _ : state) {
        seen = 0;
        int64_t times[3] = {0, 0, 0};
        if (!triggerStateChange(times)) {
            state.SkipWithError("the kernel host did not answer");
            break;
        }
        while (seen.load() < ports)
            std::this_thread::yield();
        sendNs += double(times[1] - times[0]);
        lasts.add(double(last.load() - times[0]));
        sendCpuNs += double(times[2]);
    }
    for (size_t i = 0; i < portHandles.size(); ++i) {
        t->unsubscribe(subs[i]);
        t->destroyPort(portHandles[i]);
    }
    setRatio(state, "sender_x_anchor", sendNs / double(state.iterations()));
    lasts.report(state, "last_record");
    // The sender's own processor time, as in process.
    setRatio(state, "sender_cpu_x_anchor", sendCpuNs / double(state.iterations()));
}
BENCHMARK(BM_StateChangeFanOutCrossProcessRecords)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// ---- Pacing: one wait and wake of a participant of a paced machine
//
// A machine on the paced virtual clock (as the kernel host runs it: a seat
// of another process waits out its step on the wall clock, the page's time
// never moving faster) in a pacing host forked first; its participant
// thread sleeps 1 ms of the machine's time, 1,000 times. In process the
// thread is the host's own; across processes it is a thread of a second
// forked process holding a seat of the host's time page, whose stepper
// reads the seat. Each child reports the wall time of its 1,000 waits; the
// figure is what a wait takes beyond its 1 ms step: how late after its
// deadline the participant runs again, the wait and wake themselves. The
// host owes a seat the wall time it holds the machine and forgives it four
// times what the machine moves: a 1 ms step keeps a live seat far from the
// drop, which a step shorter than one hand-off would not. The host then
// says how many seats it dropped; a case with a drop fails rather than
// measure a seat that no longer takes part.
constexpr int kPacingWaits = 1000;
constexpr uint64_t kPacingStepNanos = 1000000;
// A child that has not answered in this much wall time is stuck (its seat
// dropped, its waits no longer moving the machine): the case fails.
constexpr int kPacingAnswerMs = 60000;
int gPacingHost = -1; // the pacing host: 'm' measures there, 'r' asks its drops
int gPacingUser = -1; // the user process: 'm' measures there

int64_t measureWaits() {
    int64_t took = 0;
    std::thread t([&] {
        hx::clock::Participant taking;
        const int64_t start = monotonicNanos();
        for (int i = 0; i < kPacingWaits; ++i)
            hx::clock::sleepFor(kPacingStepNanos);
        took = monotonicNanos() - start;
    });
    t.join();
    return took;
}

// The pacing host: answers 'm' (measure here) and 'r' on `control` and hands the
// user process a session page on `user`.
[[noreturn]] void servePacingHost(int control, int user) {
    hx::clock::enableVirtual(1000000000ull, hx::clock::Pacing::WallClock);
    hx::iokit::HostTimePage page;
    std::string error;
    if (!page.create(error)) _exit(1);
    page.startPublishing();
    uint64_t session = 0;
    const int fd = page.sessionDescriptor(int(getppid()), session);
    // The page goes to the user process as a descriptor on a frame of the
    // kernel host's own wire.
    if (fd < 0 || !hx::iokit::wire::sendFrame(user, hx::iokit::wire::kHello, 1, {}, fd)) _exit(1);
    for (char c; read(control, &c, 1) == 1;) {
        // 'r': the seats it dropped from pacing so far; else measure here.
        const int64_t answer =
            c == 'r' ? int64_t(hx::iokit::HostTimePage::pacingReleases()) : measureWaits();
        if (write(control, &answer, sizeof answer) != ssize_t(sizeof answer)) break;
    }
    _exit(0);
}

// The user process: its clock is the pacing host's page, its thread a seat.
[[noreturn]] void servePacingUser(int control, int host) {
    auto* source = new hx::iokit::HostTimeSource;
    hx::iokit::wire::Frame page;
    int fd = -1;
    if (hx::iokit::wire::recvFrame(host, page, &fd) != hx::iokit::wire::RecvResult::Frame ||
        !source->attach(fd))
        _exit(1);
    hx::clock::setSource(source);
    for (char c; read(control, &c, 1) == 1;) {
        const int64_t took = measureWaits();
        if (write(control, &took, sizeof took) != ssize_t(sizeof took)) break;
    }
    _exit(0);
}

// Asks a pacing child `c` and reads its answer, within kPacingAnswerMs.
bool askPacing(int sock, char c, int64_t& answer) {
    if (write(sock, &c, 1) != 1) return false;
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, kPacingAnswerMs) != 1) return false;
    return read(sock, &answer, sizeof answer) == ssize_t(sizeof answer);
}

void pacingWaits(benchmark::State& state, int sock, const char* goal) {
    if (sock < 0 || gPacingHost < 0) {
        state.SkipWithError("no pacing host");
        return;
    }
    int64_t releasedBefore = 0;
    if (!askPacing(gPacingHost, 'r', releasedBefore)) {
        state.SkipWithError("the pacing host did not answer");
        return;
    }
    double sum = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        int64_t took = 0;
        if (!askPacing(sock, 'm', took)) {
            state.SkipWithError("the pacing process did not answer: its waits were stuck");
            return;
        }
        const double late = std::max(0.0, double(took) / kPacingWaits - double(kPacingStepNanos));
        state.SetIterationTime(late / 1e9);
        sum += late;
        ++runs;
    }
    int64_t releasedAfter = 0;
    if (!askPacing(gPacingHost, 'r', releasedAfter) || releasedAfter != releasedBefore) {
        state.SkipWithError("the pacing host dropped the participant's seat from pacing");
        return;
    }
    if (runs) {
        measureAnchor();
        recordGoal(goal, setRatio(state, "wait_wake_x_anchor", sum / double(runs)));
        state.counters["wait_wake_ns"] = sum / double(runs);
    }
}

void BM_PacingWaitWakeInProcess(benchmark::State& state) {
    pacingWaits(state, gPacingHost, "pacing wait+wake in process");
}
BENCHMARK(BM_PacingWaitWakeInProcess)->UseManualTime()->Iterations(20);

void BM_PacingWaitWakeCrossProcess(benchmark::State& state) {
    pacingWaits(state, gPacingUser, "pacing wait+wake cross-process");
}
BENCHMARK(BM_PacingWaitWakeCrossProcess)->UseManualTime()->Iterations(20);

// ---- The CPU per second of audio at 192 kHz, 256-frame cycles
//
// The kernel road's client (the harness client, as a user process streams
// through the driver's client ring) configures the machine's HX-5100 for
// 192 kHz and runs its cycle, one per 256 frames (1,333 µs), for one second
// of audio on the calling thread. The iteration's time is the processor
// time of the threads that carry the client's work, and of no other: in
// process, the calling thread (the client's cycle and the kernel end of
// each of its calls, which runs on it); across processes, the calling
// thread, this process's port reader (the client's notices) and, in the
// kernel host, the threads serving this process's sockets (the kernel end
// of each call) and the port writer (the notices sent). The machines' own
// threads (the engine, the bus, the clock's) do the same work on either
// road and take what a loaded processor makes them take, so they are left
// out: the figure is the client's cycle and holds at load. This process's
// whole processor time, the calling thread's and the other named threads' are
// kept as counters.
constexpr uint64_t kAudioMicros = 1000000;
double gCyclesCpuMs[2] = {-1, -1}; // in process, across processes

// The processor time (nanoseconds, the scheduler's own count, which reads
// another process's threads too) of each thread of process `pid` whose name
// starts with one of `prefixes`, by thread id.
std::map<long, int64_t> namedThreadsCpu(pid_t pid, const std::vector<std::string>& prefixes) {
    std::map<long, int64_t> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string task = dir + "/" + e->d_name;
        std::ifstream commFile(task + "/comm");
        std::string comm;
        std::getline(commFile, comm);
        const bool named = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
            return comm.compare(0, p.size(), p) == 0;
        });
        if (!named) continue;
        std::ifstream stat(task + "/schedstat");
        long long ns = -1;
        if (stat >> ns && ns >= 0) out[std::atol(e->d_name)] = int64_t(ns);
    }
    closedir(d);
    return out;
}

// What the named threads took between two looks (a thread seen only at the
// second look took all it shows).
int64_t tookBetween(const std::map<long, int64_t>& before, const std::map<long, int64_t>& after) {
    int64_t took = 0;
    for (const auto& [tid, ns] : after) {
        const auto it = before.find(tid);
        took += ns - (it == before.end() ? 0 : std::min(ns, it->second));
    }
    return took;
}

void cyclesCpu(benchmark::State& state, int route, const char* goal) {
    hx::harness::HarnessOptions o;
    o.rate = 192000;
    o.cycleMicros = 1333; // 256 frames at 192 kHz
    o.clockMode = hx::harness::ClockMode::Real;
    std::string error;
    if (!bootMachineFor(route, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (route == 1 && gKernelHostPid <= 0) {
        state.SkipWithError("no kernel host to read the serving threads of");
        return;
    }
    const std::vector<std::string> here = {"port reader"};
    const std::vector<std::string> host = {"serve " + std::to_string(getpid()), "port writer"};
    auto helpers = [&] {
        std::map<long, int64_t> all;
        if (route != 1) return all;
        for (const auto& [tid, ns] : namedThreadsCpu(getpid(), here))
            all[tid] = ns;
        // Thread ids are unique across the system: one map holds both.
        for (const auto& [tid, ns] : namedThreadsCpu(gKernelHostPid, host))
            all[tid] = ns;
        return all;
    };
    double threadSum = 0, helperSum = 0, processSum = 0;
    double sum = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        hx::harness::HarnessClient client(o);
        if (!client.start()) {
            state.SkipWithError(("the client did not start: " + client.lastError()).c_str());
            return;
        }
        const auto helpersBefore = helpers();
        if (route == 1 && helpersBefore.empty()) {
            state.SkipWithError("no thread of the kernel host serves this process");
            return;
        }
        const int64_t threadBefore = threadCpuNanos();
        const int64_t processBefore = cpuNanos(CLOCK_PROCESS_CPUTIME_ID);
        client.run(kAudioMicros);
        const int64_t helpersTook = tookBetween(helpersBefore, helpers());
        const int64_t processTook = cpuNanos(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
        const int64_t threadTook = threadCpuNanos() - threadBefore;
        client.stop();
        const hx::harness::HarnessReport r = client.report();
        if (r.rate != o.rate || r.framesOut == 0) {
            state.SkipWithError("the client did not stream at 192 kHz");
            return;
        }
        const int64_t took = threadTook + helpersTook;
        state.SetIterationTime(double(took) / 1e9);
        sum += double(took) / 1e6;
        threadSum += double(threadTook) / 1e6;
        helperSum += double(helpersTook) / 1e6;
        processSum += double(processTook) / 1e6;
        ++runs;
    }
    if (!runs) return;
    const double ms = sum / double(runs);
    state.counters["cpu_ms_per_audio_s"] = ms;
    state.counters["calling_thread_ms"] = threadSum / double(runs);
    state.counters["helper_threads_ms"] = helperSum / double(runs);
    state.counters["this_process_ms"] = processSum / double(runs);
    gCyclesCpuMs[route] = ms;
    recordGoal(goal, ms);
    if (gCyclesCpuMs[0] > 0 && gCyclesCpuMs[1] > 0)
        recordGoal("192k cycles: cross-process / in process", gCyclesCpuMs[1] / gCyclesCpuMs[0]);
}

void BM_Cycles192kInProcess(benchmark::State& state) {
    routeInProcess();
    cyclesCpu(state, 0, "192k cycles in process: CPU ms/s");
}
BENCHMARK(BM_Cycles192kInProcess)->UseManualTime()->Iterations(3);

void BM_Cycles192kCrossProcess(benchmark::State& state) {
    std::string error;
    if (!routeCrossProcess(error)) {
        state.SkipWithError(("no kernel host: " + error).c_str());
        return;
    }
    cyclesCpu(state, 1, "192k cycles cross-process: CPU ms/s");
}
BENCHMARK(BM_Cycles192kCrossProcess)->UseManualTime()->Iterations(3);

} // namespace

// The kernel host is forked before anything starts a thread; it boots its
// machine and serves it and the nub until the benchmarks are done.
int main(int argc, char** argv) {
    // The machines' kernel log stays quiet unless the one running asks.
    setenv("HX_LOG", "0", 0);
    char dir[] = "/tmp/hxbench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    gHostPath = std::string(dir) + "/kernel.sock";
    // The pacing host and its user process first, before any thread.
    int hostControl[2], userControl[2], hostUser[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, hostControl) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, userControl) != 0 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, hostUser) != 0)
        return 1;
    const pid_t pacingHost = fork();
    if (pacingHost == 0) servePacingHost(hostControl[1], hostUser[0]);
    const pid_t pacingUser = fork();
    if (pacingUser == 0) servePacingUser(userControl[1], hostUser[1]);
    gPacingHost = hostControl[0];
    gPacingUser = userControl[0];
    close(hostControl[1]);
    close(userControl[1]);
    close(hostUser[0]);
    close(hostUser[1]);
    int ready[2];
    if (pipe(ready) != 0 || pipe(gTrigger) != 0 || pipe(gTimes) != 0) return 1;
    const pid_t host = fork();
    gKernelHostPid = host;
    if (host == 0) {
        std::string error;
        auto machine = bootMachine(error);
        nub();
        hx::iokit::KernelHost h(gHostPath, nullptr);
        const char ok = machine && h.start(error) ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1 || ok != '1') _exit(1);
        serveTriggers(machine);
        for (;;)
            pause();
    }
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1) ok = 0;
    gInProcess = hx::iokit::makeInProcessTransport();
    gRouted = new RoutedTransport;
    gRouted->to = gInProcess.get();
    if (!hx::iokit::useTransport(gRouted)) return 1;
    std::string error;
    gMachine = bootMachine(error);
    if (!gMachine) {
        std::fprintf(stderr, "the machine did not boot: %s\n", error.c_str());
        for (pid_t p : {host, pacingHost, pacingUser}) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    hxbench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printGoals();
    benchmark::Shutdown();
    gMachine.reset();
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    for (pid_t p : {pacingHost, pacingUser}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    unlink(gHostPath.c_str());
    rmdir(dir);
    return hxbench::exitStatus(reporter, kProgram);
}
