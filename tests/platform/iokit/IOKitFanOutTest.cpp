// One service's state changes fanned out to eight notification ports of a
// process, each on its own run-loop thread, through the user-side calls: in
// process, and across processes to a kernel host. Every port's callback
// hears every message, whole and in the order sent; across processes each
// message crosses once, one frame for the eight ports.
#include "platform/iokit/IOKitLib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/HostPortWriter.h"
#include "platform/iokit/KernelHost.h"
#include "platform/iokit/ProcessTransport.h"
#include "platform/kern/IOService.h"
#include "tests/plugins/server/OwnProcess.h"

namespace {

class FanOutNub : public IOService {
    OSDeclareDefaultStructors(FanOutNub)
};

OSDefineMetaClassAndStructors(FanOutNub, IOService)

    constexpr int kPorts = 8;
constexpr uint32_t kMessages = 300;
constexpr uint32_t kStateChange = 0xE0000130;

// The argument of message n: its number, then bytes that depend on it.
void changeOf(uint32_t n, uint8_t (&change)[36]) {
    std::memcpy(change, &n, 4);
    for (uint32_t i = 4; i < 36; ++i)
        change[i] = uint8_t(n * 31 + i);
}

// One port on its own run-loop thread, keeping what its callback heard.
class Listener {
public:
    explicit Listener(io_service_t service) : mThread([this, service] { loop(service); }) {
        while (!mReady.load())
            std::this_thread::yield();
    }
    ~Listener() {
        mStop = true;
        mThread.join();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool subscribed() const { return mSubscribed; }
    size_t heard() {
        std::lock_guard<std::mutex> g(mLock);
        return mHeard.size();
    }
    std::vector<std::vector<uint8_t>> messages() {
        std::lock_guard<std::mutex> g(mLock);
        return mHeard;
    }
    uint32_t others() const { return mOthers.load(); }

private:
    static void callback(void* ref, io_service_t, natural_t type, void* argument) {
        auto* self = static_cast<Listener*>(ref);
        if (type != kStateChange || !argument) {
            ++self->mOthers;
            return;
        }
        const auto* bytes = static_cast<const uint8_t*>(argument);
        std::lock_guard<std::mutex> g(self->mLock);
        self->mHeard.emplace_back(bytes, bytes + 36);
    }

    void loop(io_service_t service) {
        IONotificationPortRef p = IONotificationPortCreate(0);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(p),
                           kCFRunLoopDefaultMode);
        io_object_t n = 0;
        mSubscribed = IOServiceAddInterestNotification(p, service, kIOGeneralInterest, callback,
                                                       this, &n) == KERN_SUCCESS;
        mReady = true;
        while (!mStop)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
        if (n) IOObjectRelease(n);
        IONotificationPortDestroy(p);
    }

    std::mutex mLock;
    std::vector<std::vector<uint8_t>> mHeard;
    std::atomic<uint32_t> mOthers{0};
    std::atomic<bool> mReady{false}, mStop{false};
    bool mSubscribed = false;
    std::thread mThread;
};

// Across processes, what went over the session's record channel while the
// messages were sent: the host's frames and records written, the user
// end's reader's wake-ups, frames and records read.
struct ChannelCounts {
    hx::iokit::PortWriter::Counts host;
    hx::iokit::PortRecordCounts user;
};
ChannelCounts countsOf(const hx::iokit::Transport* across) {
    return ChannelCounts{hx::iokit::PortWriter::counts(), hx::iokit::portRecordCounts(*across)};
}

// Sends the messages to eight ports of this process and checks what each
// port's callback heard. Across processes (across: the process transport)
// the host writes each message to the eight ports in one frame, and the
// process's reader wakes at most once for it.
void fanOutToEightPorts(const hx::iokit::Transport* across = nullptr) {
    auto* nub = new FanOutNub;
    ASSERT_TRUE(nub->init());
    nub->registerService(kIOServiceSynchronous);
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching("FanOutNub"), &it), KERN_SUCCESS);
    const io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    ASSERT_NE(service, 0u);
    {
        std::vector<std::unique_ptr<Listener>> ports;
        for (int i = 0; i < kPorts; ++i) {
            ports.push_back(std::make_unique<Listener>(service));
            ASSERT_TRUE(ports.back()->subscribed()) << "port " << i;
        }
        const ChannelCounts before = across ? countsOf(across) : ChannelCounts{};
        for (uint32_t n = 0; n < kMessages; ++n) {
            uint8_t change[36];
            changeOf(n, change);
            nub->messageClients(kStateChange, change, sizeof change);
        }
        // Every message was queued for every port when messageClients
        // returned; the bound only keeps a lost message from hanging the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (auto& p : ports)
            while (p->heard() < kMessages && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < kPorts; ++i) {
            const auto heard = ports[size_t(i)]->messages();
            ASSERT_EQ(heard.size(), size_t(kMessages)) << "port " << i;
            EXPECT_EQ(ports[size_t(i)]->others(), 0u) << "port " << i;
            for (uint32_t n = 0; n < kMessages; ++n) {
                uint8_t want[36];
                changeOf(n, want);
                ASSERT_EQ(heard[n], std::vector<uint8_t>(want, want + 36))
                    << "port " << i << " message " << n;
            }
        }
        if (across) {
            const ChannelCounts after = countsOf(across);
            const uint64_t records = uint64_t(kMessages) * kPorts;
            EXPECT_EQ(after.host.channelRecords - before.host.channelRecords, records);
            EXPECT_LE(after.host.channelFrames - before.host.channelFrames, kMessages);
            EXPECT_EQ(after.user.channelRecords - before.user.channelRecords, records);
            EXPECT_LE(after.user.channelFrames - before.user.channelFrames, kMessages);
            EXPECT_LE(after.user.wakeUps - before.user.wakeUps, kMessages);
            EXPECT_EQ(after.user.channelsOpen, 1u);
        }
    }
    // The channel closes with the session's last port: no socket of it is
    // held while the process has no port.
    if (across) {
        EXPECT_EQ(countsOf(across).user.channelsOpen, 0u);
    }
    IOObjectRelease(service);
    nub->terminate();
    hx::kern::waitQuiet();
    nub->release();
}

void inProcess() {
    ASSERT_TRUE(hx::iokit::useTransport(hx::iokit::makeInProcessTransport().release()));
    fanOutToEightPorts();
}

// A kernel host in this process serves the process transport's session.
void acrossProcesses() {
    char dir[] = "/tmp/hxfanout.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/kernel.sock";
    hx::iokit::KernelHost host(path, nullptr);
    std::string error;
    ASSERT_TRUE(host.start(error)) << error;
    int page = -1;
    auto transport = hx::iokit::makeProcessTransport(path, error, &page);
    if (page >= 0) ::close(page);
    ASSERT_TRUE(transport && error.empty()) << error;
    const hx::iokit::Transport* across = transport.get();
    ASSERT_TRUE(hx::iokit::useTransport(transport.release()));
    EXPECT_STREQ(hx::iokit::transportName(), "process");
    fanOutToEightPorts(across);
}

TEST(IOKitFanOut, EightPortsInProcessEachHearEveryMessageWholeAndInOrder) {
    servertest::inOwnProcess(inProcess);
}

TEST(IOKitFanOut, EightPortsAcrossProcessesEachHearEveryMessageWholeAndInOrder) {
    servertest::inOwnProcess(acrossProcesses);
}

} // namespace
