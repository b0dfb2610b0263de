// The user-side IOKit calls across processes: a kernel host (hxsim
// --kernel-host) the test starts, this process on the process transport,
// child processes (this program run again as one named case) for what two
// processes or a death show, and raw sockets for the bad inputs the host
// must survive. Every check is on data, order and counts; waits are bounded
// only to end a broken run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_StateChange.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "platform/base/HXClock.h"
#include "platform/cf/CFNumber.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/iokit/IOUSBLib.h"
#include "tests/system/UserSideRequests.h"
#include "tests/system/UserSideRows.h"
#include "platform/iokit/KernelHostWire.h"
#include "platform/iokit/MachineControlClient.h"
#include "platform/iokit/WireSocket.h"
#include "tests/support/KernelHostChild.h"

namespace {

namespace wire = hx::iokit::wire;
using namespace userside;

constexpr const char* kChildVariable = "HX_KERNEL_HOST_TEST_CHILD";
constexpr size_t kClientSlotUser =
    offsetof(DriverSM, mClients) + 7 * sizeof(ClientData) + offsetof(ClientData, mUser);

std::string gRoot;
std::string gHostPath;
pid_t gHostPid = -1;

// The host's log (its standard error), under the root.
std::string hostLogPath() {
    return gRoot + "/kernel-host.log";
}

bool isChild() {
    return std::getenv(kChildVariable) != nullptr;
}

// Reads lines from fd until one starts with prefix; the rest of that line,
// or "" when the stream ended first.
std::string awaitLine(FILE* f, const std::string& prefix) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (s.rfind(prefix, 0) == 0) {
            s = s.substr(prefix.size());
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            return s.empty() ? std::string(" ") : s;
        }
    }
    return {};
}

class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (isChild()) return; // the parent named the host in HX_KERNEL_HOST
        char dir[] = "/tmp/hxkh.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        gRoot = dir;
        // The host's log goes to a file of the root: the pacing rows look
        // for the host's lines about a process there.
        gHostPath = mHost.start(HXSIM_PATH, gRoot, hostLogPath());
        gHostPid = mHost.pid();
        ASSERT_FALSE(gHostPath.empty()) << "the kernel host did not start";
        ASSERT_TRUE(hx::iokit::useProcessTransport(gHostPath.c_str()));
    }

    void TearDown() override {
        if (isChild()) return;
        // A test that killed the host on purpose has reaped it already.
        if (gHostPid < 0) mHost.forget();
        mHost.stop();
        // A race the host's thread sanitizer found fails the run.
        const std::string reports = mHost.sanitizerReports();
        EXPECT_TRUE(reports.empty()) << "the kernel host reported:\n" << reports;
        std::error_code ec;
        std::filesystem::remove_all(gRoot, ec);
    }

private:
    hx::testsupport::KernelHostChild mHost;
};

const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// A child: this program again, running one ChildRole case against the host.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;

    static Child spawn(const std::string& role) {
        Child c;
        int p[2];
        if (::pipe(p) != 0) return c;
        const std::string filter = "--gtest_filter=ChildRole." + role;
        std::string hostVar = "HX_KERNEL_HOST=" + gHostPath,
                    childVar = std::string(kChildVariable) + "=1", rootVar = "HX_ROOT=" + gRoot,
                    logVar = "HX_LOG=0";
        char* envp[] = {hostVar.data(), childVar.data(), rootVar.data(), logVar.data(), nullptr};
        char* argv[] = {const_cast<char*>("kernel_host_child"), const_cast<char*>(filter.c_str()),
                        nullptr};
        c.pid = ::fork();
        if (c.pid == 0) {
            ::dup2(p[1], 1);
            ::close(p[0]);
            ::execve("/proc/self/exe", argv, envp);
            ::_exit(127);
        }
        ::close(p[1]);
        c.out = ::fdopen(p[0], "r");
        return c;
    }
    void kill9() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Its exit status once it ended by itself; its own failed checks make it
    // nonzero.
    int wait() {
        int status = -1;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid) pid = -1;
        return status;
    }
    static bool passed(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    ~Child() {
        kill9();
        if (out) std::fclose(out);
    }
};

// Waits, off the run loop, until done() or about 20 s passed.
template <typename Done> bool waitFor(Done done) {
    for (int i = 0; i < 4000 && !done(); ++i)
        ::usleep(5000);
    return done();
}

// The process's own transport still answers: a fresh client opens and
// calls.
void expectOwnClientWorks() {
    io_service_t s = firstService();
    ASSERT_NE(s, 0u);
    io_connect_t c = openAudioClient(s);
    EXPECT_NE(c, 0u);
    if (c) {
        EXPECT_EQ(IOServiceClose(c), KERN_SUCCESS);
    }
    IOObjectRelease(s);
}

// A client of this process streaming as a user cycle sets up: the ring
// mapped, the channel settings, Req 1 and Req 2. goesOn() is true when it
// still holds its slot and the device ring's frame position moves past
// where it was.
struct Streaming {
    io_service_t service = 0;
    io_connect_t c = 0;
    const DriverSM* sm = nullptr;
    const AudioSM* ring = nullptr;
    int slot = -1;

    Streaming() {
        service = firstService();
        if (!service || !(c = openAudioClient(service))) return;
        mach_vm_address_t a = 0, in = 0, out = 0;
        mach_vm_size_t size = 0;
        auto map = [&](uint32_t type, mach_vm_address_t& at) {
            return IOConnectMapMemory64(c, type, mach_task_self(), &at, &size, kIOMapAnywhere) ==
                   KERN_SUCCESS;
        };
        if (!map(kDriverSMType, a) || !map(kClientRingType, out) || !map(kDeviceRingType, in))
            return;
        const std::optional<uint32_t> attached = startCycles(c, a);
        if (!attached) return;
        sm = reinterpret_cast<const DriverSM*>(a);
        ring = reinterpret_cast<const AudioSM*>(in);
        slot = int(*attached);
    }
    ~Streaming() {
        if (c) IOServiceClose(c);
        if (service) IOObjectRelease(service);
    }
    Streaming(const Streaming&) = delete;
    Streaming& operator=(const Streaming&) = delete;

    bool started() const { return ring && slot >= 0 && slot < 8; }
    uint64_t framePosition() const {
        return audiosm::load64(AUDIOSM_CAT(ring, AudioSM, mFramePos), __ATOMIC_ACQUIRE);
    }
    bool goesOn() const {
        if (!started() || audiosm::load64(&sm->mClients[slot].mClient) == 0) return false;
        const uint64_t from = framePosition();
        return waitFor([&] { return framePosition() > from; });
    }
};

// The host's machine as the shared rows ask for it, over machine control.
class HostMachine : public MachineHandle {
public:
    bool connect() { return mControl.connect(gHostPath); }
    IOReturn plug() override { return mControl.plug(); }
    IOReturn unplug() override { return mControl.unplug(); }
    IOReturn stateChange(uint32_t code) override { return mControl.stateChange(code); }

private:
    hx::iokit::MachineControlClient mControl;
};

TEST(KernelHost, ReportsTheProcessTransport) {
    EXPECT_STREQ(hx::iokit::transportName(), "process");
}

TEST(KernelHost, DiscoveryFindsTheServiceAndItsProperties) {
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    EXPECT_FALSE(uidOf(service).empty());
    EXPECT_EQ(IORegistryEntryCreateCFProperty(service, CFSTR("NoSuchKey"), nullptr, 0), nullptr);
    CFMutableDictionaryRef all = nullptr;
    ASSERT_EQ(IORegistryEntryCreateCFProperties(service, &all, nullptr, 0), KERN_SUCCESS);
    EXPECT_TRUE(CFDictionaryContainsKey(all, CFSTR("deviceUID")));
    CFRelease(all);
    // A dictionary without a known key matches nothing.
    CFMutableDictionaryRef odd = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(odd, CFSTR("NoSuchMatchingKey"), CFSTR("x"));
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(0, odd, &it), KERN_SUCCESS);
    EXPECT_EQ(IOIteratorNext(it), 0u);
    IOObjectRelease(it);
    int pid = 0;
    ASSERT_EQ(pid_for_task(mach_task_self(), &pid), KERN_SUCCESS);
    EXPECT_EQ(pid, getpid());
    IOObjectRelease(service);
}

TEST(KernelHost, PublishArmsAfterDrainingAndAnUnplugNotifiesInOrder) {
    HostMachine machine;
    ASSERT_TRUE(machine.connect());
    publishArmsAfterDrainingAndAnUnplugNotifiesInOrder(machine);
}

// The registry questions and writes, a connection's notification port and
// traps, answered by the kernel end across the socket as in process.
// What a port delivering on a dispatch queue heard: the state-change codes
// and the queue each came on.
struct QueuedSeen {
    std::mutex lock;
    std::vector<uint32_t> codes;
    std::vector<std::string> queues;
};

void onQueuedInterest(void* refCon, io_service_t, natural_t type, void* argument) {
    if (type != kIOMessageServicePropertyChange || !argument) return;
    QN_StateChange change;
    std::memcpy(&change, argument, sizeof change);
    auto* seen = static_cast<QueuedSeen*>(refCon);
    std::lock_guard<std::mutex> g(seen->lock);
    seen->codes.push_back(change.mCode);
    seen->queues.push_back(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL));
}

// Across processes too, state changes reach a port delivering on a dispatch
// queue, on that queue and in send order, and nothing after the port is
// destroyed.
TEST(KernelHost, StateChangesReachAQueuedPortInSendOrder) {
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    const io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    IONotificationPortRef port = IONotificationPortCreate(0);
    ASSERT_NE(port, nullptr);
    dispatch_queue_t queue = dispatch_queue_create("test.iokit.notices", DISPATCH_QUEUE_SERIAL);
    IONotificationPortSetDispatchQueue(port, queue);
    QueuedSeen seen;
    io_object_t note = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest, onQueuedInterest,
                                               &seen, &note),
              KERN_SUCCESS);
    // Codes nothing else sends, so only these are counted.
    constexpr uint32_t kFirst = 0x7A00, kCount = 5;
    auto ours = [&] {
        std::vector<uint32_t> codes;
        std::lock_guard<std::mutex> g(seen.lock);
        for (size_t i = 0; i < seen.codes.size(); ++i)
            if (seen.codes[i] >= kFirst && seen.codes[i] <= kFirst + 0x10) {
                codes.push_back(seen.codes[i]);
                EXPECT_EQ(seen.queues[i], "test.iokit.notices");
            }
        return codes;
    };
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(control.stateChange(kFirst + i), kIOReturnSuccess);
    EXPECT_TRUE(waitFor([&] { return ours().size() >= kCount; }));
    const std::vector<uint32_t> heard = ours();
    ASSERT_EQ(heard.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i)
        EXPECT_EQ(heard[i], kFirst + i);

    IONotificationPortDestroy(port);
    ASSERT_EQ(control.stateChange(kFirst + 0x10), kIOReturnSuccess);
    // A second port, still subscribed, hears the later change: by then the
    // destroyed one would have too.
    IONotificationPortRef witness = IONotificationPortCreate(0);
    dispatch_queue_t witnessQueue =
        dispatch_queue_create("test.iokit.witness", DISPATCH_QUEUE_SERIAL);
    IONotificationPortSetDispatchQueue(witness, witnessQueue);
    QueuedSeen witnessSeen;
    io_object_t witnessNote = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(witness, service, kIOGeneralInterest,
                                               onQueuedInterest, &witnessSeen, &witnessNote),
              KERN_SUCCESS);
    ASSERT_EQ(control.stateChange(kFirst + 0x10), kIOReturnSuccess);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(witnessSeen.lock);
        return std::count(witnessSeen.codes.begin(), witnessSeen.codes.end(), kFirst + 0x10) > 0;
    }));
    hx::dispatch::drain(queue);
    EXPECT_EQ(ours().size(), kCount);
    IONotificationPortDestroy(witness);
    IOObjectRelease(witnessNote);
    IOObjectRelease(note);
    IOObjectRelease(service);
    dispatch_release(witnessQueue);
    dispatch_release(queue);
}

TEST(KernelHost, RegistryQuestionsWritesPortsAndTraps) {
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    EXPECT_TRUE(IOObjectConformsTo(service, kServiceClass));
    EXPECT_TRUE(IOObjectConformsTo(service, "IOService"));
    EXPECT_FALSE(IOObjectConformsTo(service, "IOUserClient"));
    // One kernel service keeps one name in this process.
    io_service_t again = firstService();
    EXPECT_EQ(again, service);
    EXPECT_TRUE(IOObjectIsEqualTo(service, again));
    IOObjectRelease(again);
    // The service's parent is the USB device nub, whose child it is.
    io_iterator_t parents = 0;
    ASSERT_EQ(IORegistryEntryGetParentIterator(service, "IOService", &parents), KERN_SUCCESS);
    io_service_t nub = IOIteratorNext(parents);
    IOObjectRelease(parents);
    ASSERT_NE(nub, 0u);
    EXPECT_TRUE(IOObjectConformsTo(nub, "IOUSBHostDevice"));
    EXPECT_FALSE(IOObjectIsEqualTo(nub, service));
    io_iterator_t children = 0;
    ASSERT_EQ(IORegistryEntryGetChildIterator(nub, "IOService", &children), KERN_SUCCESS);
    bool found = false;
    while (io_service_t child = IOIteratorNext(children)) {
        found = found || child == service;
        IOObjectRelease(child);
    }
    IOObjectRelease(children);
    EXPECT_TRUE(found);
    io_iterator_t none = 0;
    EXPECT_EQ(IORegistryEntryGetChildIterator(nub, "IODeviceTree", &none), kIOReturnBadArgument);
    IOObjectRelease(nub);
    // Nothing here takes user writes, ports or traps.
    EXPECT_EQ(IORegistryEntrySetCFProperty(service, CFSTR("Key"), CFSTR("value")),
              kIOReturnUnsupported);
    io_connect_t c = openAudioClient(service);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(IOConnectSetNotificationPort(c, 0, 0, 0), kIOReturnUnsupported);
    EXPECT_EQ(IOConnectTrap0(c, 0), kIOReturnBadArgument);
    EXPECT_EQ(IOServiceClose(c), KERN_SUCCESS);
    EXPECT_EQ(IOConnectTrap0(c, 0), MACH_SEND_INVALID_DEST);
    IOObjectRelease(service);
}

int64_t requestsServed(hx::iokit::MachineControlClient& control, uint32_t code);

TEST(KernelHost, CallsKeepTheirLimitsAndOutputSizes) {
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    const int64_t zeros = requestsServed(control, 0), versions = requestsServed(control, 25);
    ASSERT_GE(zeros, 0);
    callsKeepTheirLimitsAndOutputSizes();
    // The calls over the limits never reached the host's driver; the HAL
    // version requests the row made did.
    EXPECT_EQ(requestsServed(control, 0), zeros);
    EXPECT_EQ(requestsServed(control, kOverLimitCode), 0);
    EXPECT_GT(requestsServed(control, 25), versions);
}

// How many of the kind the host's model received, over machine control; -1
// when unread.
int64_t modelReceived(hx::iokit::MachineControlClient& control, uint8_t type, uint8_t request) {
    std::vector<hx::iokit::ModelRequestCount> counts;
    if (control.modelRequests(counts) != kIOReturnSuccess) return -1;
    for (const hx::iokit::ModelRequestCount& c : counts)
        if (c.requestType == type && c.request == request) return int64_t(c.count);
    return 0;
}

// Machine control reads the model behind the host: the class and vendor
// requests it received by kind (one more of exactly the kind this process
// sent on the device's default pipe), and its flash, erased where nothing
// was saved; a read outside the flash or over the frame's bound is refused.
TEST(KernelHost, MachineControlReadsTheModelsRequestsAndFlash) {
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    std::vector<hx::iokit::ModelRequestCount> counts;
    ASSERT_EQ(control.modelRequests(counts), kIOReturnSuccess);
    EXPECT_FALSE(counts.empty()) << "the driver's start sends vendor requests";
    for (size_t i = 1; i < counts.size(); ++i)
        EXPECT_LT(counts[i - 1].requestType << 8 | counts[i - 1].request,
                  counts[i].requestType << 8 | counts[i].request);
    for (const hx::iokit::ModelRequestCount& c : counts)
        EXPECT_NE(c.requestType & 0x60, 0) << "no standard request is counted";

    io_iterator_t it = 0;
    ASSERT_EQ(
        IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOUSBDevice"), &it),
        KERN_SUCCESS);
    const io_service_t nub = IOIteratorNext(it);
    IOObjectRelease(it);
    ASSERT_NE(nub, 0u);
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    ASSERT_EQ(IOCreatePlugInInterfaceForService(nub, kIOUSBDeviceUserClientTypeID,
                                                kIOCFPlugInInterfaceID, &plugIn, &score),
              KERN_SUCCESS);
    IOUSBDeviceInterface** dev = nullptr;
    ASSERT_EQ((*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID),
                                        reinterpret_cast<LPVOID*>(&dev)),
              S_OK);
    IODestroyPlugInInterface(plugIn);
    const int64_t firmware = modelReceived(control, 0xC0, 0x56);
    const int64_t settings = modelReceived(control, 0x40, 0x54);
    ASSERT_GE(firmware, 0);
    uint8_t reply[8] = {};
    IOUSBDevRequest r{0xC0, 0x56, 0, 0, 8, reply, 0};
    ASSERT_EQ((*dev)->DeviceRequest(dev, &r), kIOReturnSuccess);
    (*dev)->Release(dev);
    IOObjectRelease(nub);
    EXPECT_EQ(modelReceived(control, 0xC0, 0x56), firmware + 1);
    EXPECT_EQ(modelReceived(control, 0x40, 0x54), settings);

    std::vector<uint8_t> bytes;
    ASSERT_EQ(control.modelFlash(124 * 512, 2048, bytes), kIOReturnSuccess);
    EXPECT_EQ(bytes, std::vector<uint8_t>(2048, 0xFF));
    ASSERT_EQ(control.modelFlash(65536 - 16, 16, bytes), kIOReturnSuccess);
    EXPECT_EQ(bytes.size(), 16u);
    EXPECT_EQ(control.modelFlash(65536 - 16, 17, bytes), kIOReturnBadArgument);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(control.modelFlash(0xFFFFFFFFu, 2, bytes), kIOReturnBadArgument);
    EXPECT_EQ(control.modelFlash(0, hx::iokit::wire::kMaxModelFlashRead + 1, bytes),
              kIOReturnBadArgument);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(control.modelFlash(0, hx::iokit::wire::kMaxModelFlashRead, bytes), kIOReturnSuccess);
    EXPECT_EQ(bytes.size(), size_t(hx::iokit::wire::kMaxModelFlashRead));
}

TEST(KernelHost, MemoryCrossesAtExactSizesAndOutlivesTheConnection) {
    memoryMapsAtExactSizesAndOutlivesTheConnection();
}

TEST(KernelHost, TwoProcessesSeeEachOthersWritesToTypeOne) {
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    io_connect_t c = openAudioClient(service);
    ASSERT_NE(c, 0u);
    mach_vm_address_t a = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, kDriverSMType, mach_task_self(), &a, &size, kIOMapAnywhere),
              KERN_SUCCESS);
    auto* user = reinterpret_cast<volatile uint8_t*>(a + kClientSlotUser);
    user[0] = 0;
    user[1] = 0;
    Child child = Child::spawn("WritesTypeOne");
    ASSERT_EQ(awaitLine(child.out, "READY"), " ");
    EXPECT_EQ(user[0], 0xA5); // the child's write
    user[1] = 0x5A;           // and this one, which the child reads back
    EXPECT_EQ(awaitLine(child.out, "SAW "), "5a");
    const int status = child.wait();
    EXPECT_TRUE(Child::passed(status)) << "the child's checks failed: status " << status;
    IOServiceClose(c);
    IOObjectRelease(service);
}

// The harness client of this process streaming 3 s on a thread of its own,
// its report and any start error left in `report` and `error` once the
// thread ends (looked at once stopped, as in harnessClientStreams).
std::thread streamInThread(hx::harness::HarnessReport& report, std::string& error) {
    return std::thread([&report, &error] {
        hx::harness::HarnessOptions o;
        hx::harness::HarnessClient client(o);
        if (!client.start()) {
            error = client.lastError();
            return;
        }
        client.run(3000000);
        client.stop();
        report = client.report();
    });
}

TEST(KernelHost, AnAttachedProcessKilledFreesItsSlotAndOthersHearIt) {
    HostMachine machine;
    ASSERT_TRUE(machine.connect());
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    // Two ports hear the same changes in the same order; a third
    // notification releases itself in its first callback.
    TwoPorts ports(service);
    io_connect_t c = openAudioClient(service);
    ASSERT_NE(c, 0u);
    mach_vm_address_t a = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, kDriverSMType, mach_task_self(), &a, &size, kIOMapAnywhere),
              KERN_SUCCESS);
    const auto* sm = reinterpret_cast<const DriverSM*>(a);
    // This process streams too, and goes on after the child's death.
    Streaming mine;
    ASSERT_TRUE(mine.started());
    // Another process's port hears the changes from here on.
    Child listener = Child::spawn("HearsStateChanges");
    ASSERT_EQ(awaitLine(listener.out, "READY"), " ");

    Child child = Child::spawn("AttachesARing");
    const std::string slotText = awaitLine(child.out, "READY ");
    ASSERT_FALSE(slotText.empty());
    int slot = -1;
    unsigned long long owner = 0;
    ASSERT_EQ(std::sscanf(slotText.c_str(), "%d %llx", &slot, &owner), 2);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, 8);
    EXPECT_NE(slot, mine.slot);
    EXPECT_FALSE(slotFree(sm, slot));
    // The child holds the inputs and outputs exclusively.
    ASSERT_NE(owner, 0u);
    expectOwners(sm, owner);
    // The configuration the child asked for shows in the registry.
    expectChannelSettings(service);
    ports.expectSendOrder(machine);
    // The device streams: the kernel's time stamps on the input ring move
    // on, and none is later than this process's own clock, which is the
    // host's.
    mach_vm_address_t input = 0;
    mach_vm_size_t inputSize = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, kDeviceRingType, mach_task_self(), &input, &inputSize,
                                   kIOMapAnywhere),
              KERN_SUCCESS);
    expectTimeStampsNeverAhead(
        reinterpret_cast<const AudioSM*>(input), [] { ::usleep(1000); }, 500);
    // The harness client of this process streams through the death, its
    // loopback checked frame by frame.
    hx::harness::HarnessReport streamed;
    std::string streamError;
    std::thread streaming = streamInThread(streamed, streamError);
    child.kill9();
    ports.expectSameThroughDetach();
    EXPECT_TRUE(slotFree(sm, slot));
    expectOwners(sm, 0);
    EXPECT_TRUE(mine.goesOn());
    streaming.join();
    ASSERT_TRUE(streamError.empty()) << streamError;
    expectTwoSecondsStreamed(streamed);
    // The other process's port heard the tail of the same changes, in the
    // same order, through the detach.
    const std::string heardText = awaitLine(listener.out, "HEARD ");
    // Its own checks (every state change a 36-byte copy) passed.
    const int listenerStatus = listener.wait();
    EXPECT_TRUE(Child::passed(listenerStatus))
        << "the listener's checks failed: status " << listenerStatus;
    std::vector<uint32_t> heard;
    for (const char* p = heardText.c_str(); *p;) {
        char* end = nullptr;
        const unsigned long code = std::strtoul(p, &end, 10);
        if (end == p) break;
        heard.push_back(uint32_t(code));
        p = *end ? end + 1 : end;
    }
    const std::vector<uint32_t> here = untilDetached(ports.seen);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), uint32_t(STC_ClientDetached));
    ASSERT_LE(heard.size(), here.size());
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), here.end() - heard.size()))
        << "heard " << heardText;
    EXPECT_NE(std::find(heard.begin(), heard.end(), uint32_t(STC_ClientAttached)), heard.end())
        << "heard " << heardText;
    expectOwnClientWorks();
    IOServiceClose(c);
    IOObjectRelease(service);
}

// The client harness's own client, the same code as in process, streams
// against the host: Req 1, Req 2, two seconds of its cycle, which holds a
// seat of the host's pacing. Every frame that came back from the first
// signal on is the played one at one latency: none silent, late, early,
// differing or missing; at least one second matched.
TEST(KernelHost, TheHarnessClientStreamsAcrossProcesses) {
    harnessClientStreams("process");
}

// ---- Bad input, on raw sockets

// A socket speaking the frames by hand.
struct Raw {
    int fd = -1;
    uint32_t sequence = 0;
    explicit Raw(const std::string& path) : fd(wire::connectTo(path)) {}
    ~Raw() {
        if (fd >= 0) ::close(fd);
    }
    bool send(uint16_t kind, const std::vector<uint8_t>& payload, int passFd = -1) {
        return wire::sendFrame(fd, kind, ++sequence, payload, passFd);
    }
    bool sendBytes(const std::vector<uint8_t>& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The reply's payload; false when the host closed the socket instead.
    bool reply(wire::Frame& f, int* passed = nullptr) {
        return wire::recvFrame(fd, f, passed) == wire::RecvResult::Frame;
    }
    bool closedByHost() {
        wire::Frame f;
        return wire::recvFrame(fd, f) == wire::RecvResult::End;
    }
};

// A raw session: its token and task, and one service handle.
struct RawSession : Raw {
    uint64_t token = 0;
    uint32_t task = 0;
    uint32_t service = 0;
    RawSession() : Raw(gHostPath) {
        wire::Writer w;
        w.u8(uint8_t(wire::Role::Session));
        wire::Frame f;
        int page = -1;
        if (!send(wire::kHello, w.data()) || !reply(f, &page)) return;
        if (page >= 0) ::close(page);
        wire::Reader r(f.payload);
        uint32_t kr = 0;
        r.u32(kr), r.u64(token), r.u32(task);
        wire::Writer m;
        CFMutableDictionaryRef matching = IOServiceMatching(kServiceClass);
        m.tree(matching);
        CFRelease(matching);
        if (!send(wire::kGetMatchingServices, m.data()) || !reply(f)) return;
        wire::Reader s(f.payload);
        uint32_t n = 0;
        s.u32(kr), s.u32(n), s.u32(service);
    }
    uint32_t call(uint16_t kind, const std::vector<uint8_t>& payload, wire::Frame* out = nullptr) {
        wire::Frame f;
        if (!send(kind, payload) || !reply(f)) return 0xDEAD;
        if (out) *out = f;
        wire::Reader r(f.payload);
        uint32_t kr = 0;
        r.u32(kr);
        return kr;
    }
    // Opens a connection of the type and binds a raw socket to it.
    std::unique_ptr<Raw> open(uint32_t type) {
        wire::Writer w;
        w.u32(service), w.u32(task), w.u32(type);
        wire::Frame f;
        if (call(wire::kOpen, w.data(), &f) != KERN_SUCCESS) return nullptr;
        wire::Reader r(f.payload);
        uint32_t kr = 0, connection = 0;
        r.u32(kr), r.u32(connection);
        auto c = std::make_unique<Raw>(gHostPath);
        wire::Writer h;
        h.u8(uint8_t(wire::Role::Connection)), h.u64(token), h.u32(connection);
        if (!c->send(wire::kHello, h.data()) || !c->reply(f)) return nullptr;
        return c;
    }
};

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words) {
    wire::Writer w;
    for (uint32_t v : words)
        w.u32(v);
    return std::move(w.data());
}

// One OSXDispatch request on a raw connection socket: the result (0xDEAD
// when no reply came), the record as answered.
uint32_t rawRequest(Raw& c, uint32_t req, OSXDispatch& rec) {
    rec.iReq = req;
    wire::CallRequest call;
    call.structInput.assign(reinterpret_cast<uint8_t*>(&rec),
                            reinterpret_cast<uint8_t*>(&rec) + sizeof rec);
    call.structOutputCapacity = sizeof rec;
    wire::Frame f;
    wire::CallReply reply;
    if (!c.send(wire::kCall, wire::encodeCall(call)) || !c.reply(f) ||
        !wire::decodeCallReply(f.payload, call, reply))
        return 0xDEAD;
    std::memcpy(&rec, reply.structOutput.data(), std::min(reply.structOutput.size(), sizeof rec));
    return uint32_t(reply.result);
}

// A raw connection's client takes a slot as a streaming one does (its ring
// mapped, Req 1, Req 2); the slot, or -1.
int attachRaw(Raw& c) {
    wire::Frame f;
    int ring = -1;
    if (!c.send(wire::kMap, u32s({kClientRingType})) || !c.reply(f, &ring) || ring < 0) return -1;
    ::close(ring); // the kernel keeps its own
    OSXDispatch rec{};
    if (rawRequest(c, 1, rec) != kIOReturnSuccess) return -1;
    rec = OSXDispatch{};
    rec.frameSize = 512;
    qnWriteU32(&rec, kOSXDispatchValueOffset, 1);
    if (rawRequest(c, 2, rec) != kIOReturnSuccess) return -1;
    return int(qnReadU32(&rec, kOSXDispatchValueOffset));
}

// How many requests of the code the driver's clients finished, from the
// machine's statistics ("requestsServed code:count,..."); -1 when unread.
int64_t requestsServed(hx::iokit::MachineControlClient& control, uint32_t code) {
    std::string text;
    if (control.statistics(text) != kIOReturnSuccess) return -1;
    const std::string key = "requestsServed ";
    const size_t line = text.find(key);
    if (line == std::string::npos) return -1;
    const size_t start = line + key.size(), end = text.find('\n', start);
    const std::string entries =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string want = std::to_string(code) + ":";
    for (size_t at = 0; at < entries.size();) {
        if (entries.compare(at, want.size(), want) == 0)
            return std::strtoll(entries.c_str() + at + want.size(), nullptr, 10);
        const size_t next = entries.find(',', at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return 0;
}

// One count of the machine's statistics ("key value" lines) over machine
// control; -1 when unread.
int64_t hostCount(const std::string& key) {
    hx::iokit::MachineControlClient control;
    std::string text;
    if (!control.connect(gHostPath) || control.statistics(text) != kIOReturnSuccess) return -1;
    const std::string want = "\n" + key + " ";
    const size_t at = ("\n" + text).find(want);
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// What the host's log lines that tell of process pid say after "kernel
// host: process PID ".
std::vector<std::string> hostLogLinesOf(pid_t pid) {
    std::ifstream in(hostLogPath());
    const std::string about = "kernel host: process " + std::to_string(pid) + " ";
    std::vector<std::string> said;
    for (std::string line; std::getline(in, line);)
        if (const size_t at = line.find(about); at != std::string::npos)
            said.push_back(line.substr(at + about.size()));
    return said;
}

// The host's log lines that tell of process pid and end with `ending`
// ("released from pacing", "dropped from pacing"), counted.
size_t hostLogLines(pid_t pid, const std::string& ending) {
    size_t lines = 0;
    for (const std::string& said : hostLogLinesOf(pid))
        if (said.size() >= ending.size() &&
            said.compare(said.size() - ending.size(), ending.size(), ending) == 0)
            ++lines;
    return lines;
}

// What the host's log says of this process's seats (a live streaming
// process's seats are never dropped): its lines, one a line.
std::string ownSeatLines() {
    std::string text;
    for (const std::string& said : hostLogLinesOf(::getpid()))
        text += "  " + said + "\n";
    return text;
}

// The wall times in ms that the host's "dropped from pacing" lines of
// process pid say it held the machine's time.
std::vector<uint64_t> droppedHeldMs(pid_t pid) {
    const std::string held = "held the machine's time ";
    std::vector<uint64_t> ms;
    for (const std::string& said : hostLogLinesOf(pid))
        if (said.rfind(held, 0) == 0 && said.find("ms: dropped from pacing") != std::string::npos)
            ms.push_back(std::strtoull(said.c_str() + held.size(), nullptr, 10));
    return ms;
}

// A process whose cycle holds a seat of the host's pacing is killed while
// this one streams: its seat stops holding the machine when its socket
// closes (the host logs the release and counts it), not after the bound of
// a seat that holds too long, and this process's stream loses no frame.
TEST(KernelHost, AProcessKilledHoldingASeatIsReleasedWithItsSocketAndAnotherStreamsOn) {
    const int64_t endedBefore = hostCount("endedHolding"),
                  releasesBefore = hostCount("pacingReleases");
    ASSERT_GE(endedBefore, 0);
    ASSERT_GE(releasesBefore, 0);
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    const int64_t attachesBefore = requestsServed(control, 2);
    Child child = Child::spawn("CyclesHoldingASeat");
    ASSERT_EQ(awaitLine(child.out, "READY"), " ");
    hx::harness::HarnessReport streamed;
    std::string streamError;
    std::thread streaming = streamInThread(streamed, streamError);
    // Killed mid-run: once this process's client attached too (Req 2, after
    // the child's), while the child holds its seat in every cycle.
    EXPECT_TRUE(waitFor([&] { return requestsServed(control, 2) >= attachesBefore + 2; }));
    const pid_t killed = child.pid;
    child.kill9();
    EXPECT_TRUE(waitFor([&] { return hostCount("endedHolding") == endedBefore + 1; }))
        << "the host did not release the killed process's seat";
    // Its line, once, naming it (the host's log is written behind the count).
    EXPECT_TRUE(waitFor([&] { return hostLogLines(killed, "released from pacing") == 1; }))
        << "no line \"kernel host: process " << killed
        << " ended holding ... released from pacing\" in the host's log";
    streaming.join();
    ASSERT_TRUE(streamError.empty()) << streamError;
    expectTwoSecondsStreamed(streamed);
    EXPECT_EQ(hostCount("endedHolding"), endedBefore + 1);
    EXPECT_EQ(hostLogLines(killed, "released from pacing"), 1u);
    // Released with its socket, not dropped for holding the machine too long.
    EXPECT_EQ(hostCount("pacingReleases"), releasesBefore) << ownSeatLines();
    EXPECT_EQ(hostLogLines(killed, "dropped from pacing"), 0u);
}

// A process whose cycle holds a seat of the host's pacing hangs (stopped
// with SIGSTOP while its cycle holds its seat) as this one streams, its
// socket still open: the host trusts nothing in its seat, drops it from
// pacing at the bound with its line and counts one release, and this
// process's stream loses no frame.
TEST(KernelHost, AProcessThatHoldsItsSeatWrongIsDroppedAtTheBoundAndAnotherStreamsOn) {
    const int64_t releasesBefore = hostCount("pacingReleases");
    ASSERT_GE(releasesBefore, 0);
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    const int64_t attachesBefore = requestsServed(control, 2);
    Child child = Child::spawn("CyclesHoldingASeat");
    ASSERT_EQ(awaitLine(child.out, "READY"), " ");
    const pid_t hung = child.pid;
    hx::harness::HarnessReport streamed;
    std::string streamError;
    std::thread streaming = streamInThread(streamed, streamError);
    // Once this process's client attached too, while the child's cycle
    // holds its seat.
    EXPECT_TRUE(waitFor([&] { return requestsServed(control, 2) >= attachesBefore + 2; }));
    ASSERT_EQ(::kill(hung, SIGSTOP), 0);
    EXPECT_TRUE(waitFor([&] { return hostCount("pacingReleases") >= releasesBefore + 1; }))
        << "the host did not drop the seat of process " << hung;
    EXPECT_TRUE(waitFor([&] { return hostLogLines(hung, "dropped from pacing") >= 1; }))
        << "no line \"kernel host: process " << hung
        << " held the machine's time ... dropped from pacing\" in the host's log";
    streaming.join();
    ASSERT_TRUE(streamError.empty()) << streamError;
    expectTwoSecondsStreamed(streamed);
    // Dropped once for all this process's run: a seat that goes on holding
    // the same time stays out of pacing.
    EXPECT_EQ(hostCount("pacingReleases"), releasesBefore + 1) << ownSeatLines();
    EXPECT_EQ(hostLogLines(hung, "dropped from pacing"), 1u);
    // Its line says what the host found at the bound: a stopped thread.
    EXPECT_EQ(hostLogLines(hung, "its thread sleeps (state T) and its process waits for no "
                                 "processor"),
              1u);
    // At the bound: what its line says it held is past the bound and short
    // of the cap that ends the hold-on of a seat starved by the load (a
    // stopped thread is not starved, so it was never held on).
    const std::vector<uint64_t> held = droppedHeldMs(hung);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_GE(held[0], hx::clock::kRemoteHoldBoundNanos / 1000000);
    EXPECT_LT(held[0], hx::clock::kRemoteHoldCapNanos / 1000000);
    child.kill9();
}

// A seated thread's kernel call that waits on the machine's time (the
// driver's control request, answered 300 ms of the machine's time late)
// holds nothing of the machine while the host serves it: the request carries
// the seat, the serving thread holds the machine for it, the machine goes on
// to the answer, and no seat is dropped. (Were the seat left holding while
// the call is served, the machine would stand where the call began, the
// answer would never come due, and the host would drop the seat at the
// bound: a counted pacing release, and only then the answer.)
TEST(KernelHost, ASeatedCallThatWaitsOnTheMachinesTimeHoldsNothingWhileServed) {
    const int64_t releasesBefore = hostCount("pacingReleases");
    ASSERT_GE(releasesBefore, 0);
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    Streaming mine;
    ASSERT_TRUE(mine.started());
    const int64_t served = requestsServed(control, 13);
    ASSERT_GE(served, 0);
    ASSERT_EQ(control.fault("control-delay-ms", 300), kIOReturnSuccess);
    bool seated = false;
    uint64_t from = 0, to = 0;
    std::thread caller([&] {
        hx::clock::Participant cycle; // an IO thread: it holds a seat
        seated = hx::clock::currentSeat() >= 0;
        from = hx::clock::nowNanos();
        OSXDispatch rec{};
        size_t outSize = 0;
        request(mine.c, 13, rec, &outSize);
        to = hx::clock::nowNanos();
    });
    caller.join();
    ASSERT_EQ(control.fault("control-delay-ms", 0), kIOReturnSuccess);
    ASSERT_TRUE(seated) << "the calling thread took no seat of the host's pacing";
    EXPECT_EQ(requestsServed(control, 13), served + 1);
    // Answered on the machine's time, which went on while the call waited.
    EXPECT_GE(to - from, 300000000u);
    EXPECT_EQ(hostCount("pacingReleases"), releasesBefore)
        << "the seat held the machine while its call waited on it";
}

TEST(KernelHost, BadFramesCloseOnlyTheirSocket) {
    Streaming other;
    ASSERT_TRUE(other.started());
    RawSession session;
    ASSERT_NE(session.service, 0u);
    std::vector<uint8_t> good = wire::encodeFrame(wire::kPidForTask, 1, u32s({session.task}));
    auto with = [&](size_t at, uint8_t value) {
        auto b = good;
        b[at] = value;
        return b;
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + 10);
    std::vector<uint8_t> oversize =
        wire::encodeFrame(wire::kPidForTask, 1, std::vector<uint8_t>(65537, 0));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"garbage", std::vector<uint8_t>(40, 0xEE)},
        {"truncated header", truncated},
        {"wrong version", with(0, 2)},
        {"unknown kind", with(2, 99)},
        {"a connection's kind", wire::encodeFrame(wire::kCall, 1, {})},
        {"length the datagram disagrees with", longer},
        {"over 64 KiB", oversize},
        {"reserved kind", wire::encodeFrame(wire::kReservedPriorityPower, 1, {})},
        {"an unknown object question", wire::encodeFrame(wire::kObjectQuery, 1, {9, 1, 0, 0, 0})},
        {"a trap on the session", wire::encodeFrame(wire::kTrap, 1, u32s({0}))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RawSession s;
        ASSERT_NE(s.service, 0u);
        ASSERT_TRUE(s.sendBytes(k.bytes));
        EXPECT_TRUE(s.closedByHost());
    }
    {
        SCOPED_TRACE("a frame carrying a descriptor");
        RawSession s;
        const int fd = ::open("/dev/null", O_RDONLY);
        ASSERT_TRUE(s.send(wire::kPidForTask, u32s({s.task}), fd));
        ::close(fd);
        EXPECT_TRUE(s.closedByHost());
    }
    {
        SCOPED_TRACE("a property tree beyond its bounds");
        RawSession s;
        wire::Writer w;
        for (int i = 0; i < 20; ++i)
            w.u8(5), w.u32(1); // arrays 20 deep
        w.u8(4), w.u8(1);
        ASSERT_TRUE(s.send(wire::kGetMatchingServices, w.data()));
        EXPECT_TRUE(s.closedByHost());
    }
    // The first session is undisturbed, the other client's stream goes on.
    EXPECT_EQ(session.call(wire::kPidForTask, u32s({session.task})), uint32_t(KERN_SUCCESS));
    EXPECT_TRUE(other.goesOn());
    expectOwnClientWorks();
}

// A bad frame on a connection socket ends that connection: its client dies
// (its slot is free); the session, another client's stream and this
// process's own clients go on.
TEST(KernelHost, ABadFrameOnAConnectionSocketEndsOnlyItsClient) {
    Streaming other;
    ASSERT_TRUE(other.started());
    RawSession session;
    ASSERT_NE(session.service, 0u);
    const std::vector<uint8_t> good = wire::encodeFrame(wire::kCall, 1, {});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"garbage", std::vector<uint8_t>(40, 0xEE)},
        {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 6)},
        {"a session's kind", wire::encodeFrame(wire::kPidForTask, 1, u32s({session.task}))},
        {"a malformed call", wire::encodeFrame(wire::kCall, 1, {1, 2, 3})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = session.open(kAudioClient);
        ASSERT_NE(c, nullptr);
        const int slot = attachRaw(*c);
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, 8);
        ASSERT_FALSE(slotFree(other.sm, slot));
        ASSERT_TRUE(c->sendBytes(k.bytes));
        EXPECT_TRUE(c->closedByHost());
        EXPECT_TRUE(waitFor([&] { return slotFree(other.sm, slot); }));
    }
    EXPECT_EQ(session.call(wire::kPidForTask, u32s({session.task})), uint32_t(KERN_SUCCESS));
    EXPECT_TRUE(other.goesOn());
    expectOwnClientWorks();
}

TEST(KernelHost, UnknownAndForeignHandlesAreInvalidDestinations) {
    Streaming other;
    ASSERT_TRUE(other.started());
    RawSession a, b;
    ASSERT_NE(a.service, 0u);
    ASSERT_NE(b.service, 0u);
    const uint32_t invalid = uint32_t(MACH_SEND_INVALID_DEST);
    EXPECT_EQ(a.call(wire::kCopyProperties, u32s({0x7FFF})), invalid);
    EXPECT_EQ(a.call(wire::kRetainObject, u32s({0x7FFF})), invalid);
    EXPECT_EQ(a.call(wire::kReleaseObject, u32s({0x7FFF})), invalid);
    EXPECT_EQ(a.call(wire::kUnsubscribe, u32s({0x7FFF})), invalid);
    EXPECT_EQ(a.call(wire::kPidForTask, u32s({b.task})), invalid); // another session's task
    EXPECT_EQ(a.call(wire::kOpen, u32s({a.service, b.task, 0})), invalid);
    EXPECT_EQ(a.call(wire::kSubscribeInterest, u32s({0x7FFF, a.service, 1})),
              invalid); // no such port
    {
        wire::Writer q;
        q.u8(uint8_t(wire::ObjectQuery::IsEqual)), q.u32(a.service), q.u32(0x7FFF);
        EXPECT_EQ(a.call(wire::kObjectQuery, q.data()), invalid);
        wire::Writer it;
        it.u32(0x7FFF), it.u8(1), it.string("IOService");
        EXPECT_EQ(a.call(wire::kIterators, it.data()), invalid);
    }
    // Another session's service handle names nothing here, unless the
    // numbers happen to agree; a released one names nothing.
    ASSERT_EQ(a.call(wire::kReleaseObject, u32s({a.service})), uint32_t(KERN_SUCCESS));
    EXPECT_EQ(a.call(wire::kCopyProperties, u32s({a.service})), invalid);
    // An absent property is none.
    wire::Writer w;
    w.u32(b.service);
    w.string("NoSuchKey");
    wire::Frame f;
    ASSERT_EQ(b.call(wire::kCopyProperty, w.data(), &f), uint32_t(KERN_SUCCESS));
    EXPECT_EQ(f.payload.size(), 5u);
    EXPECT_EQ(f.payload[4], 0);
    // A connection of another session: no handle of this session, and a
    // connection socket naming it here is refused; its own session still
    // binds it and calls on it.
    wire::Writer o;
    o.u32(b.service), o.u32(b.task), o.u32(kAudioClient);
    ASSERT_EQ(b.call(wire::kOpen, o.data(), &f), uint32_t(KERN_SUCCESS));
    uint32_t connection = 0;
    {
        wire::Reader r(f.payload);
        uint32_t kr = 0;
        ASSERT_TRUE(r.u32(kr) && r.u32(connection));
    }
    EXPECT_EQ(a.call(wire::kRetainObject, u32s({connection})), invalid);
    EXPECT_EQ(a.call(wire::kReleaseObject, u32s({connection})), invalid);
    {
        wire::Writer q;
        q.u8(uint8_t(wire::ObjectQuery::ConformsTo)), q.u32(connection), q.string("IOService");
        EXPECT_EQ(a.call(wire::kObjectQuery, q.data()), invalid);
    }
    auto bind = [&](RawSession& session) {
        auto c = std::make_unique<Raw>(gHostPath);
        wire::Writer h;
        h.u8(uint8_t(wire::Role::Connection)), h.u64(session.token), h.u32(connection);
        EXPECT_TRUE(c->send(wire::kHello, h.data()));
        return c;
    };
    EXPECT_TRUE(bind(a)->closedByHost());
    auto theirs = bind(b);
    wire::Frame hello;
    ASSERT_TRUE(theirs->reply(hello));
    OSXDispatch rec{};
    qnWriteU32(&rec, kOSXDispatchValueOffset, uint32_t(getpid()));
    EXPECT_EQ(rawRequest(*theirs, 30, rec), uint32_t(kIOReturnSuccess));
    auto mine = b.open(kAudioClient);
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(other.goesOn());
}

TEST(KernelHost, ConnectionFramesAfterCloseAndOverLimitCalls) {
    Streaming other;
    ASSERT_TRUE(other.started());
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    RawSession s;
    ASSERT_NE(s.service, 0u);
    auto c = s.open(kAudioClient);
    ASSERT_NE(c, nullptr);
    // The host checks the limits again: 17 scalars never reach the kernel.
    wire::CallRequest call;
    call.scalars.assign(17, 0);
    wire::Frame f;
    ASSERT_TRUE(c->send(wire::kCall, wire::encodeCall(call)));
    ASSERT_TRUE(c->reply(f));
    uint32_t result = 0;
    wire::Reader(f.payload).u32(result);
    EXPECT_EQ(result, uint32_t(kIOReturnBadArgument));
    // Frames past the user side's check, each with a record the driver would
    // count by its code: refused by the host, none reaches the driver. The
    // same record within the limits does.
    constexpr uint32_t kWithinLimitCode = kOverLimitCode + 1;
    auto marked = [](uint32_t code, size_t size) {
        std::vector<uint8_t> b(size, 0);
        std::memcpy(b.data(), &code, sizeof code);
        return b;
    };
    auto request = [&](size_t scalars, size_t in, uint32_t scalarsOut, uint32_t out,
                       uint32_t code) {
        wire::CallRequest r;
        r.scalars.assign(scalars, 0);
        r.structInput = marked(code, in);
        r.scalarOutputCapacity = scalarsOut;
        r.structOutputCapacity = out;
        return r;
    };
    const int64_t before = requestsServed(control, kOverLimitCode);
    ASSERT_GE(before, 0);
    const size_t record = sizeof(OSXDispatch);
    struct Case {
        const char* name;
        wire::CallRequest call;
    } overLimit[] = {
        {"17 scalars beside a record", request(17, record, 0, record, kOverLimitCode)},
        {"a 4,097-byte record", request(0, 4097, 0, record, kOverLimitCode)},
        {"4,097 bytes asked back", request(0, record, 0, 4097, kOverLimitCode)},
        {"17 scalars asked back", request(0, record, 17, record, kOverLimitCode)},
    };
    for (const Case& k : overLimit) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c->send(wire::kCall, wire::encodeCall(k.call)));
        ASSERT_TRUE(c->reply(f));
        wire::Reader(f.payload).u32(result);
        EXPECT_EQ(result, uint32_t(kIOReturnBadArgument));
    }
    EXPECT_EQ(requestsServed(control, kOverLimitCode), before);
    const int64_t within = requestsServed(control, kWithinLimitCode);
    ASSERT_TRUE(
        c->send(wire::kCall, wire::encodeCall(request(16, record, 16, record, kWithinLimitCode))));
    ASSERT_TRUE(c->reply(f));
    EXPECT_EQ(requestsServed(control, kWithinLimitCode), within + 1);
    // Memory crosses sealed: the receiver cannot resize it.
    ASSERT_TRUE(c->send(wire::kMap, u32s({kDriverSMType})));
    int fd = -1;
    ASSERT_TRUE(c->reply(f, &fd));
    ASSERT_GE(fd, 0);
    EXPECT_NE(::ftruncate(fd, 0), 0);
    EXPECT_NE(::ftruncate(fd, 1 << 20), 0);
    ::close(fd);
    // Unmapping what is not mapped.
    wire::Writer u;
    u.u32(kDriverSMType), u.u64(0x1000);
    ASSERT_TRUE(c->send(wire::kUnmap, u.data()));
    ASSERT_TRUE(c->reply(f));
    wire::Reader(f.payload).u32(result);
    EXPECT_EQ(result, uint32_t(kIOReturnBadArgument));
    ASSERT_TRUE(c->send(wire::kClose, {}));
    ASSERT_TRUE(c->reply(f));
    wire::Reader(f.payload).u32(result);
    EXPECT_EQ(result, uint32_t(KERN_SUCCESS));
    ASSERT_TRUE(c->send(wire::kCall, wire::encodeCall(wire::CallRequest{})));
    ASSERT_TRUE(c->reply(f));
    wire::Reader(f.payload).u32(result);
    EXPECT_EQ(result, uint32_t(MACH_SEND_INVALID_DEST));
    EXPECT_TRUE(other.goesOn());
}

TEST(KernelHost, ACloseDuringADelayedCallEndsOnlyThatConnection) {
    Streaming other;
    ASSERT_TRUE(other.started());
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    RawSession s;
    auto c = s.open(kAudioClient);
    ASSERT_NE(c, nullptr);
    const int slot = attachRaw(*c);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, 8);
    ASSERT_FALSE(slotFree(other.sm, slot));
    const int64_t served = requestsServed(control, 13);
    ASSERT_GE(served, 0);
    ASSERT_EQ(control.fault("control-delay-ms", 300), kIOReturnSuccess);
    OSXDispatch rec{};
    rec.iReq = 13;
    wire::CallRequest call;
    call.structInput.assign(reinterpret_cast<uint8_t*>(&rec),
                            reinterpret_cast<uint8_t*>(&rec) + sizeof rec);
    call.structOutputCapacity = sizeof rec;
    ASSERT_TRUE(c->send(wire::kCall, wire::encodeCall(call)));
    c.reset(); // gone while the call waits on the device
    // The call still finishes, then the connection's client dies: its slot
    // is free.
    EXPECT_TRUE(waitFor([&] { return requestsServed(control, 13) == served + 1; }))
        << "served " << served << " then " << requestsServed(control, 13);
    ASSERT_EQ(control.fault("control-delay-ms", 0), kIOReturnSuccess);
    EXPECT_TRUE(waitFor([&] { return slotFree(other.sm, slot); }));
    EXPECT_TRUE(other.goesOn());
    expectOwnClientWorks();
}

TEST(KernelHost, ANotificationSocketTakesNoFrames) {
    Streaming other;
    ASSERT_TRUE(other.started());
    RawSession s;
    Raw port(gHostPath);
    wire::Writer h;
    h.u8(uint8_t(wire::Role::Port)), h.u64(s.token);
    wire::Frame f;
    ASSERT_TRUE(port.send(wire::kHello, h.data()));
    ASSERT_TRUE(port.reply(f));
    ASSERT_TRUE(port.send(wire::kPidForTask, u32s({s.task})));
    EXPECT_TRUE(port.closedByHost());
    // A port or connection socket naming no session is refused.
    Raw stray(gHostPath);
    wire::Writer bad;
    bad.u8(uint8_t(wire::Role::Port)), bad.u64(s.token ^ 1);
    ASSERT_TRUE(stray.send(wire::kHello, bad.data()));
    EXPECT_TRUE(stray.closedByHost());
    EXPECT_EQ(s.call(wire::kPidForTask, u32s({s.task})), uint32_t(KERN_SUCCESS));
    EXPECT_TRUE(other.goesOn());
}

// A client that stops reading its replies stalls only its own connection:
// the host stops taking its frames while the session, another connection of
// it, another client's stream and this process's own clients go on; read
// again, every reply comes in order and the connection serves on.
TEST(KernelHost, AClientNotReadingRepliesStallsOnlyItsConnection) {
    Streaming other;
    ASSERT_TRUE(other.started());
    RawSession s;
    ASSERT_NE(s.service, 0u);
    auto c = s.open(kAudioClient);
    ASSERT_NE(c, nullptr);
    OSXDispatch rec{};
    qnWriteU32(&rec, kOSXDispatchValueOffset, uint32_t(getpid()));
    ASSERT_EQ(rawRequest(*c, 30, rec), uint32_t(kIOReturnSuccess));
    OSXDispatch ask{};
    ask.iReq = 27;
    wire::CallRequest call;
    call.structInput.assign(reinterpret_cast<uint8_t*>(&ask),
                            reinterpret_cast<uint8_t*>(&ask) + sizeof ask);
    call.structOutputCapacity = sizeof ask;
    const std::vector<uint8_t> payload = wire::encodeCall(call);
    // Identity requests, none of whose replies is read, until the host took
    // nothing more for a second.
    const uint32_t first = c->sequence + 1;
    uint32_t sent = 0;
    bool stalled = false;
    for (int i = 0; i < 100000 && !stalled; ++i) {
        const std::vector<uint8_t> bytes = wire::encodeFrame(wire::kCall, first + sent, payload);
        if (::send(c->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
            ssize_t(bytes.size())) {
            ++sent;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd p{c->fd, POLLOUT, 0};
        stalled = ::poll(&p, 1, 1000) == 0;
    }
    c->sequence = first + sent - 1;
    ASSERT_TRUE(stalled) << sent << " requests taken";
    ASSERT_GT(sent, 0u);
    EXPECT_EQ(s.call(wire::kPidForTask, u32s({s.task})), uint32_t(KERN_SUCCESS));
    auto d = s.open(kAudioClient);
    ASSERT_NE(d, nullptr);
    OSXDispatch pid{};
    qnWriteU32(&pid, kOSXDispatchValueOffset, uint32_t(getpid()));
    EXPECT_EQ(rawRequest(*d, 30, pid), uint32_t(kIOReturnSuccess));
    EXPECT_TRUE(other.goesOn());
    expectOwnClientWorks();
    // Every reply, in order, each the same identity.
    uint64_t identity = 0;
    for (uint32_t i = 0; i < sent; ++i) {
        wire::Frame f;
        ASSERT_TRUE(c->reply(f)) << "reply " << i << " of " << sent;
        EXPECT_EQ(f.sequence, first + i);
        wire::CallReply reply;
        ASSERT_TRUE(wire::decodeCallReply(f.payload, call, reply));
        ASSERT_EQ(reply.result, kIOReturnSuccess);
        ASSERT_EQ(reply.structOutput.size(), sizeof(OSXDispatch));
        OSXDispatch back;
        std::memcpy(&back, reply.structOutput.data(), sizeof back);
        if (i == 0) identity = qnReadU64(&back, kOSXDispatchValueOffset);
        ASSERT_EQ(qnReadU64(&back, kOSXDispatchValueOffset), identity);
    }
    EXPECT_NE(identity, 0u);
    rec = OSXDispatch{};
    EXPECT_EQ(rawRequest(*c, 27, rec), uint32_t(kIOReturnSuccess));
    EXPECT_EQ(qnReadU64(&rec, kOSXDispatchValueOffset), identity);
    EXPECT_TRUE(other.goesOn());
}

// Whether the host ended its side of the socket (records may still wait).
bool endedByHost(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
}

// A port whose user stopped reading falls behind and is closed: it holds a
// prefix of the state changes in send order, then its end. A port that
// reads heard every one in order; the session and another client's stream
// go on.
TEST(KernelHost, AStoppedPortReaderIsClosedAndOthersGoOn) {
    Streaming other;
    ASSERT_TRUE(other.started());
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    RawSession s;
    ASSERT_NE(s.service, 0u);
    Raw stopped(gHostPath);
    wire::Writer h;
    h.u8(uint8_t(wire::Role::Port)), h.u64(s.token);
    wire::Frame f;
    ASSERT_TRUE(stopped.send(wire::kHello, h.data()));
    ASSERT_TRUE(stopped.reply(f));
    uint32_t kr = 1, handle = 0;
    {
        wire::Reader r(f.payload);
        ASSERT_TRUE(r.u32(kr) && r.u32(handle));
    }
    ASSERT_EQ(kr, uint32_t(KERN_SUCCESS));
    ASSERT_EQ(s.call(wire::kSubscribeInterest, u32s({handle, s.service, 7})),
              uint32_t(KERN_SUCCESS));
    const io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    IONotificationPortRef reading = IONotificationPortCreate(0);
    ASSERT_NE(reading, nullptr);
    dispatch_queue_t queue = dispatch_queue_create("test.iokit.reading", DISPATCH_QUEUE_SERIAL);
    IONotificationPortSetDispatchQueue(reading, queue);
    QueuedSeen seen;
    io_object_t note = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(reading, service, kIOGeneralInterest,
                                               onQueuedInterest, &seen, &note),
              KERN_SUCCESS);
    // Codes nothing else sends, so only these are counted.
    constexpr uint32_t kFirst = 0x100000, kMost = 6000, kBatch = 200;
    auto ours = [&](uint32_t code) { return code >= kFirst && code < kFirst + kMost; };
    auto heard = [&] {
        std::vector<uint32_t> codes;
        std::lock_guard<std::mutex> g(seen.lock);
        std::copy_if(seen.codes.begin(), seen.codes.end(), std::back_inserter(codes), ours);
        return codes;
    };
    // Sent in batches the reading port takes before the next, so only the
    // stopped one falls behind, until the host closed it.
    uint32_t sent = 0;
    while (sent < kMost && !endedByHost(stopped.fd)) {
        for (uint32_t i = 0; i < kBatch; ++i, ++sent)
            ASSERT_EQ(control.stateChange(kFirst + sent), kIOReturnSuccess);
        ASSERT_TRUE(waitFor([&] { return heard().size() >= sent; })) << sent << " sent";
    }
    EXPECT_TRUE(waitFor([&] { return endedByHost(stopped.fd); })) << sent << " sent";
    // The stopped port: a prefix in order, then its end.
    uint32_t got = 0;
    for (;;) {
        if (wire::recvFrame(stopped.fd, f) != wire::RecvResult::Frame) break;
        hx::iokit::NotificationRecord r;
        ASSERT_TRUE(wire::decodeRecord(f.payload, r));
        if (r.argument.size() != sizeof(QN_StateChange)) continue;
        QN_StateChange change;
        std::memcpy(&change, r.argument.data(), sizeof change);
        if (!ours(change.mCode)) continue;
        ASSERT_EQ(change.mCode, kFirst + got);
        ++got;
    }
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, sent);
    // The reading port: every one, in order.
    const std::vector<uint32_t> codes = heard();
    ASSERT_EQ(codes.size(), sent);
    for (uint32_t i = 0; i < sent; ++i)
        ASSERT_EQ(codes[i], kFirst + i);
    EXPECT_EQ(s.call(wire::kPidForTask, u32s({s.task})), uint32_t(KERN_SUCCESS));
    EXPECT_TRUE(other.goesOn());
    expectOwnClientWorks();
    IONotificationPortDestroy(reading);
    IOObjectRelease(note);
    IOObjectRelease(service);
    dispatch_release(queue);
}

TEST(KernelHost, TheSocketAfterAProcesssLimitIsRefused) {
    Streaming other;
    ASSERT_TRUE(other.started());
    std::vector<std::unique_ptr<Raw>> held;
    int answered = 0;
    bool refused = false;
    for (int i = 0; i < 300 && !refused; ++i) {
        auto r = std::make_unique<Raw>(gHostPath);
        wire::Writer w;
        w.u8(uint8_t(wire::Role::Control));
        wire::Frame f;
        if (r->send(wire::kHello, w.data()) && r->reply(f))
            ++answered;
        else
            refused = true;
        held.push_back(std::move(r));
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(answered, 256);
    EXPECT_GT(answered, 200);    // this process's transport holds the rest
    EXPECT_TRUE(other.goesOn()); // while the host refuses this process
    held.clear();
    // Room again once they are gone (the host notices their ends).
    bool again = false;
    for (int i = 0; i < 200 && !again; ++i) {
        Raw r(gHostPath);
        wire::Writer w;
        w.u8(uint8_t(wire::Role::Control));
        wire::Frame f;
        again = r.send(wire::kHello, w.data()) && r.reply(f);
        if (!again) ::usleep(10000);
    }
    EXPECT_TRUE(again);
    EXPECT_TRUE(other.goesOn());
}

// The descriptors this process holds open whose target starts with kind
// ("socket:", "/memfd:").
int openDescriptors(const std::string& kind) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code readError;
        const auto target = std::filesystem::read_symlink(e.path(), readError);
        if (!readError && target.string().rfind(kind, 0) == 0) ++n;
    }
    return n;
}

// Last: the host goes. Its device goes with it: the interest hears its
// service terminated, once. Calls then answer MACH_SEND_INVALID_DEST,
// mappings made stay valid (no descriptor of theirs held), the port hears
// and takes nothing more, and what the connection and port held is closed
// with them.
TEST(KernelHost, ZLostHostEndsCallsButNotMappings) {
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    const int sockets = openDescriptors("socket:");
    io_connect_t c = openAudioClient(service);
    ASSERT_NE(c, 0u);
    mach_vm_address_t a = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, kDriverSMType, mach_task_self(), &a, &size, kIOMapAnywhere),
              KERN_SUCCESS);
    IONotificationPortRef port = runLoopPort();
    ASSERT_NE(port, nullptr);
    Seen seen;
    io_object_t interest = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest, onInterest, &seen,
                                               &interest),
              KERN_SUCCESS);
    // The port hears while the host lives.
    {
        hx::iokit::MachineControlClient control;
        ASSERT_TRUE(control.connect(gHostPath));
        ASSERT_EQ(control.stateChange(0x7D00), kIOReturnSuccess);
    }
    ASSERT_TRUE(runUntil([&] {
        return std::count(seen.stateChanges.begin(), seen.stateChanges.end(), 0x7D00u) == 1;
    }));
    ASSERT_GT(openDescriptors("socket:"), sockets);
    ::kill(gHostPid, SIGKILL);
    ::waitpid(gHostPid, nullptr, 0);
    gHostPid = -1;
    EXPECT_TRUE(runUntil([&] {
        return std::count(seen.messages.begin(), seen.messages.end(),
                          uint32_t(kIOMessageServiceIsTerminated)) == 1;
    }));
    OSXDispatch rec{};
    size_t outSize = 0;
    EXPECT_EQ(request(c, 27, rec, &outSize), MACH_SEND_INVALID_DEST);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(service, CFSTR("deviceUID"), nullptr, 0), nullptr);
    io_iterator_t it = 0;
    EXPECT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kServiceClass), &it),
              MACH_SEND_INVALID_DEST);
    EXPECT_EQ(reinterpret_cast<const DriverSM*>(a)->mVendor, 0x2F4B);
    // The port is ended: nothing subscribes on it, nothing more is heard,
    // and no socket to the host stays open.
    io_object_t again = 0;
    EXPECT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest, onInterest, &seen,
                                               &again),
              MACH_SEND_INVALID_DEST);
    const size_t heard = seen.messages.size();
    runLoopTurn();
    EXPECT_EQ(seen.messages.size(), heard);
    EXPECT_EQ(openDescriptors("/memfd:"), 0);
    EXPECT_EQ(reinterpret_cast<const DriverSM*>(a)->mVendor, 0x2F4B);
    IOServiceClose(c);
    IOObjectRelease(interest);
    IONotificationPortDestroy(port);
    // (The transport's look for a next host holds a socket only while it
    // tries the path.)
    EXPECT_TRUE(waitFor([&] { return openDescriptors("socket:") == sockets; }));
    EXPECT_EQ(reinterpret_cast<const DriverSM*>(a)->mVendor, 0x2F4B);
}

// ---- The children's parts (run only as children)

TEST(ChildRole, WritesTypeOne) {
    if (!isChild()) GTEST_SKIP() << "run by KernelHost.TwoProcessesSeeEachOthersWritesToTypeOne";
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    io_connect_t c = openAudioClient(service);
    ASSERT_NE(c, 0u);
    mach_vm_address_t a = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(c, kDriverSMType, mach_task_self(), &a, &size, kIOMapAnywhere),
              KERN_SUCCESS);
    auto* user = reinterpret_cast<volatile uint8_t*>(a + kClientSlotUser);
    user[0] = 0xA5;
    std::printf("READY\n");
    std::fflush(stdout);
    // The parent's write, seen through this process's own mapping.
    for (int i = 0; i < 4000 && user[1] != 0x5A; ++i)
        ::usleep(5000);
    std::printf("SAW %x\n", unsigned(user[1]));
    std::fflush(stdout);
    IOServiceClose(c);
}

TEST(ChildRole, AttachesARing) {
    if (!isChild())
        GTEST_SKIP() << "run by KernelHost.AnAttachedProcessKilledFreesItsSlotAndOthersHearIt";
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    // The inputs and outputs taken exclusively: the owner words name this
    // client until it dies.
    ExclusiveClient client(service, mach_task_self());
    ASSERT_TRUE(client.attached());
    std::printf("READY %d %llx\n", client.slot, static_cast<unsigned long long>(client.identity));
    std::fflush(stdout);
    for (;;)
        ::pause(); // killed by the parent
}

TEST(ChildRole, CyclesHoldingASeat) {
    if (!isChild())
        GTEST_SKIP()
            << "run by "
               "KernelHost.AProcessKilledHoldingASeatIsReleasedWithItsSocketAndAnotherStreamsOn "
               "and KernelHost.AProcessThatHoldsItsSeatWrongIsDroppedAtTheBoundAndAnotherStreamsOn";
    // A client attached as a user cycle sets up (it writes no output: the
    // kernel mixes its silence), its cycle a participant with a seat of the
    // host's pacing, as an IO thread is.
    Streaming mine;
    ASSERT_TRUE(mine.started());
    hx::clock::Participant cycle;
    ASSERT_GE(hx::clock::currentSeat(), 0);
    std::printf("READY\n");
    std::fflush(stdout);
    for (uint64_t last = 0;;) { // killed by the parent
        hx::clock::sleepFor(1000000);
        last = std::max(last, mine.framePosition());
    }
}

TEST(ChildRole, HearsStateChanges) {
    if (!isChild())
        GTEST_SKIP() << "run by KernelHost.AnAttachedProcessKilledFreesItsSlotAndOthersHearIt";
    io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    IONotificationPortRef port = runLoopPort();
    ASSERT_NE(port, nullptr);
    Seen seen;
    io_object_t interest = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest, onInterest, &seen,
                                               &interest),
              KERN_SUCCESS);
    std::printf("READY\n");
    std::fflush(stdout);
    // Every change through the first detach, in the order heard.
    runUntil([&] {
        return std::find(seen.stateChanges.begin(), seen.stateChanges.end(),
                         uint32_t(STC_ClientDetached)) != seen.stateChanges.end();
    });
    std::string text;
    for (uint32_t code : seen.stateChanges) {
        text += (text.empty() ? "" : ",") + std::to_string(code);
        if (code == uint32_t(STC_ClientDetached)) break;
    }
    std::printf("HEARD %s\n", text.c_str());
    std::fflush(stdout);
    IOObjectRelease(interest);
    IONotificationPortDestroy(port);
    IOObjectRelease(service);
}

} // namespace
