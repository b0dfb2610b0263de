// The user end across its kernel host's end: this process on the process
// transport, a kernel host (hxsim --kernel-host) the test starts, kills with
// SIGKILL and starts again at the same path. Every device goes with the host
// (its terminations heard), the next host's devices arrive anew and stream,
// and the process's clock never goes back. Waits are bounded only to end a
// broken run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "abi/QN_Dispatch.h"
#include "platform/base/HXClock.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/IOKitLib.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "tests/support/KernelHostChild.h"
#include "tests/system/UserSideRequests.h"
#include "tests/system/UserSideRows.h"

namespace {

using namespace userside;

// The process's clock, sampled on every run-loop turn: it must never go back.
struct ClockWatch {
    uint64_t last = 0;
    bool wentBack = false;
    void sample() {
        const uint64_t now = hx::clock::nowNanos();
        wentBack = wentBack || now < last;
        last = std::max(last, now);
    }
};

} // namespace

TEST(KernelHostRestart, DevicesGoWithTheHostAndArriveAnewWithTheNext) {
    char dir[] = "/tmp/hxkhr.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string root = dir;
    hx::testsupport::KernelHostChild first, second;
    const std::string path = first.start(HXSIM_PATH, root);
    ASSERT_FALSE(path.empty()) << "the kernel host did not start";
    ASSERT_TRUE(hx::iokit::useProcessTransport(path.c_str()));

    ClockWatch clock;
    const Turn turn = [&] {
        runLoopTurn();
        clock.sample();
    };
    IONotificationPortRef port = runLoopPort();
    ASSERT_NE(port, nullptr);
    Seen seen;
    // Publish and terminate with one matching, as the device layer does;
    // each notification armed by draining it.
    CFMutableDictionaryRef matching = IOServiceMatching(kServiceClass);
    CFRetain(matching);
    io_iterator_t published = 0, terminated = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOPublishNotification, matching, onPublish,
                                               &seen, &published),
              KERN_SUCCESS);
    onPublish(&seen, published);
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification, matching,
                                               onTerminate, &seen, &terminated),
              KERN_SUCCESS);
    onTerminate(&seen, terminated);
    ASSERT_EQ(seen.published.size(), 1u);
    const io_service_t before = seen.published[0];
    io_object_t interest = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, before, kIOGeneralInterest, onInterest, &seen,
                                               &interest),
              KERN_SUCCESS);
    io_connect_t c = openAudioClient(before);
    ASSERT_NE(c, 0u);
    clock.sample();

    // The host killed: the service is terminated on both notifications, and
    // the connection of the host gone answers no more.
    ::kill(first.pid(), SIGKILL);
    ::waitpid(first.pid(), nullptr, 0);
    first.forget();
    EXPECT_TRUE(runUntil(
        [&] {
            return seen.terminated == 1 && std::count(seen.messages.begin(), seen.messages.end(),
                                                      uint32_t(kIOMessageServiceIsTerminated)) == 1;
        },
        turn));
    ASSERT_EQ(seen.order.size(), 2u);
    // The interest first, then the terminate notification naming the
    // service by the name it was published with, as an unplug gives them.
    EXPECT_EQ(seen.order[0],
              std::make_pair(Seen::Heard::Message, uint32_t(kIOMessageServiceIsTerminated)));
    EXPECT_EQ(seen.order[1], std::make_pair(Seen::Heard::Terminated, uint32_t(before)));
    OSXDispatch rec{};
    size_t outSize = 0;
    EXPECT_EQ(request(c, 27, rec, &outSize), MACH_SEND_INVALID_DEST);
    io_iterator_t none = 0;
    EXPECT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kServiceClass), &none),
              MACH_SEND_INVALID_DEST);

    // A new host at the same path: the transport finds it (it tries every
    // second) and the device arrives anew on the same publish notification,
    // with a name of its own.
    ASSERT_EQ(second.start(HXSIM_PATH, root), path);
    EXPECT_TRUE(runUntil([&] { return seen.published.size() == 2; }, turn));
    ASSERT_EQ(seen.published.size(), 2u);
    EXPECT_NE(seen.published[1], before);
    EXPECT_FALSE(uidOf(seen.published[1]).empty());
    EXPECT_EQ(seen.terminated, 1);
    // The old service's name reaches nothing of the new host.
    EXPECT_EQ(IOServiceOpen(before, mach_task_self(), kAudioClient, &c), MACH_SEND_INVALID_DEST);

    // The new host's device opens and streams: every frame from the first
    // signal on comes back matched.
    harnessClientStreams("process");
    clock.sample();
    EXPECT_FALSE(clock.wentBack) << "the process's clock went back";

    IOObjectRelease(interest);
    IOObjectRelease(published);
    IOObjectRelease(terminated);
    for (io_service_t s : seen.published)
        IOObjectRelease(s);
    IONotificationPortDestroy(port);
    second.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
