// A notification port delivering on a dispatch queue, across processes (a
// kernel host, hxsim --kernel-host, the test starts; this process on the
// process transport), destroyed from its own callback: nothing queued behind
// the notice being delivered, nor anything sent later, arrives. Waits are
// bounded only to end a broken run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/QN_StateChange.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/iokit/MachineControlClient.h"
#include "tests/support/KernelHostEnvironment.h"
#include "tests/system/UserSideRows.h"

namespace {

using namespace userside;

std::string gRoot;
std::string gHostPath;

// The kernel host for the whole program; this process and the host share
// the simulated machine's root.
class HostEnvironment : public hx::testsupport::KernelHostEnvironment {
public:
    HostEnvironment() : KernelHostEnvironment(HXSIM_PATH, "/tmp/hxkp.XXXXXX") {}
    void SetUp() override {
        KernelHostEnvironment::SetUp();
        gRoot = root();
        gHostPath = hostPath();
    }
};

const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// Codes nothing else sends, so only these are counted.
constexpr uint32_t kFirst = 0x7B00, kCount = 5, kLater = kFirst + 0x10;

struct Seen {
    std::mutex lock;
    IONotificationPortRef port = nullptr; // destroyed on the first of ours
    std::vector<uint32_t> codes;
};

uint32_t ourCode(natural_t type, void* argument) {
    if (type != kIOMessageServicePropertyChange || !argument) return 0;
    QN_StateChange change;
    std::memcpy(&change, argument, sizeof change);
    return change.mCode >= kFirst && change.mCode <= kLater ? change.mCode : 0;
}

void destroyOnFirst(void* refCon, io_service_t, natural_t type, void* argument) {
    const uint32_t code = ourCode(type, argument);
    if (!code) return;
    auto* seen = static_cast<Seen*>(refCon);
    IONotificationPortRef port = nullptr;
    {
        std::lock_guard<std::mutex> g(seen->lock);
        seen->codes.push_back(code);
        std::swap(port, seen->port);
    }
    if (port) IONotificationPortDestroy(port);
}

void record(void* refCon, io_service_t, natural_t type, void* argument) {
    const uint32_t code = ourCode(type, argument);
    if (!code) return;
    auto* seen = static_cast<Seen*>(refCon);
    std::lock_guard<std::mutex> g(seen->lock);
    seen->codes.push_back(code);
}

// Waits, off the run loop, until done() or about 20 s passed.
template <typename Done> bool waitFor(Done done) {
    for (int i = 0; i < 4000 && !done(); ++i)
        ::usleep(5000);
    return done();
}

TEST(KernelHostPort, APortDestroyedFromItsOwnCallbackDeliversNothingMore) {
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    const io_service_t service = firstService();
    ASSERT_NE(service, 0u);
    dispatch_queue_t queue = dispatch_queue_create("test.iokit.self", DISPATCH_QUEUE_SERIAL);
    Seen seen;
    seen.port = IONotificationPortCreate(0);
    ASSERT_NE(seen.port, nullptr);
    IONotificationPortSetDispatchQueue(seen.port, queue);
    io_object_t note = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(seen.port, service, kIOGeneralInterest,
                                               &destroyOnFirst, &seen, &note),
              KERN_SUCCESS);
    // A witness port on a queue of its own tells when every notice came.
    dispatch_queue_t witnessQueue =
        dispatch_queue_create("test.iokit.witness", DISPATCH_QUEUE_SERIAL);
    IONotificationPortRef witness = IONotificationPortCreate(0);
    IONotificationPortSetDispatchQueue(witness, witnessQueue);
    Seen witnessSeen;
    io_object_t witnessNote = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(witness, service, kIOGeneralInterest, &record,
                                               &witnessSeen, &witnessNote),
              KERN_SUCCESS);
    const auto witnessed = [&](uint32_t code) {
        std::lock_guard<std::mutex> g(witnessSeen.lock);
        return std::count(witnessSeen.codes.begin(), witnessSeen.codes.end(), code) > 0;
    };

    // An item ahead of the notices holds the queue until all have come.
    std::atomic<bool> held{true};
    dispatch_async_f(queue, &held, [](void* flag) {
        while (static_cast<std::atomic<bool>*>(flag)->load())
            std::this_thread::yield();
    });
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(control.stateChange(kFirst + i), kIOReturnSuccess);
    EXPECT_TRUE(waitFor([&] { return witnessed(kFirst + kCount - 1); }));
    held = false;
    hx::dispatch::drain(queue);
    ASSERT_EQ(control.stateChange(kLater), kIOReturnSuccess);
    EXPECT_TRUE(waitFor([&] { return witnessed(kLater); }));
    hx::dispatch::drain(queue);
    {
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(seen.codes, std::vector<uint32_t>{kFirst});
        EXPECT_EQ(seen.port, nullptr);
    }
    {
        std::lock_guard<std::mutex> g(witnessSeen.lock);
        EXPECT_EQ(witnessSeen.codes.size(), kCount + 1); // every one was sent
    }
    IONotificationPortDestroy(witness);
    IOObjectRelease(witnessNote);
    IOObjectRelease(note);
    IOObjectRelease(service);
    dispatch_release(witnessQueue);
    dispatch_release(queue);
}

} // namespace
