// The server device stopped and deactivated while the host's IO thread is
// inside a cycle: the cycle's input has been read and its output not yet
// written when another thread stops the device's IO (the rings go) or
// deactivates it. The rest of that cycle and every later one move nothing,
// the input reaches the client as silence, no host buffer is touched past
// its end, and every call returns; a later start maps the rings again and
// the stream comes back. Run under the thread sanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/base/HXClock.h"
#include "platform/coreaudio/ServerHost.h"
#include "tests/plugins/server/KernelFeeder.h"
#include "tests/plugins/server/ServerDeviceFixture.h"

namespace {

using DeviceMidCycle = servertest::ServerDevice;
using servertest::KernelFeeder;

// Holds the IO thread at one point of one cycle until the test let it go.
class CycleGate {
public:
    // The next time the IO thread passes `point`, it waits there.
    void arm(int point) {
        std::lock_guard<std::mutex> g(mLock);
        mArmed = point;
        mHeld = false;
    }
    // On the IO thread: waits while armed for this point (without holding
    // virtual time back).
    void pass(int point) {
        std::unique_lock<std::mutex> g(mLock);
        if (mArmed != point) return;
        mHeld = true;
        hx::clock::Idle idle;
        mChanged.wait(g, [&] { return mArmed != point; });
    }
    bool held() {
        std::lock_guard<std::mutex> g(mLock);
        return mHeld;
    }
    void release() {
        std::lock_guard<std::mutex> g(mLock);
        mArmed = kNone;
        mChanged.notify_all();
    }
    static constexpr int kNone = 0, kAfterRead = 1, kBeforeWrite = 2;

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mArmed = kNone;
    bool mHeld = false;
};

} // namespace

TEST_F(DeviceMidCycle, StopIOAndDeactivateInsideACycleMoveNothingMore) {
    KernelFeeder kernel(reinterpret_cast<AudioSM*>(service->area(4)));
    hx::coreaudio::ServerHost& host = serverHost();
    UInt32 client = 0;
    ASSERT_EQ(host.addClient(id, 4242, nullptr, &client), 0);
    CycleGate gate;
    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> heardAfterStop{0}, soundBeforeStop{0};
    hx::coreaudio::ServerClientIO io;
    io.sink = [&](const void* in, UInt32 bytes, const AudioServerPlugInIOCycleInfo&) {
        const auto* p = static_cast<const uint8_t*>(in);
        const auto sound = uint64_t(std::count_if(p, p + bytes, [](uint8_t b) { return b; }));
        (stopped.load() ? heardAfterStop : soundBeforeStop) += sound;
        gate.pass(CycleGate::kAfterRead);
    };
    io.source = [&](void* out, UInt32 bytes, const AudioServerPlugInIOCycleInfo&) {
        gate.pass(CycleGate::kBeforeWrite);
        std::fill_n(static_cast<uint8_t*>(out), bytes, uint8_t(0x5A));
    };
    host.setClientIO(id, io);
    kernel.start();

    // Stops at either point of a cycle, several times; the last round
    // deactivates the device instead.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const bool deactivate = round == kRounds - 1;
        stopped = false;
        soundBeforeStop = 0;
        heardAfterStop = 0;
        const size_t stopsBefore = service->countSelector(3);
        ASSERT_EQ(host.startIO(id, client), 0);
        // A few whole cycles first, then the gate: the IO thread waits in
        // the middle of a cycle.
        clock.runFor(20000000);
        gate.arm(round % 2 ? CycleGate::kAfterRead : CycleGate::kBeforeWrite);
        for (int i = 0; i < 1000 && !gate.held(); ++i)
            clock.runFor(1000000);
        ASSERT_TRUE(gate.held());
        EXPECT_GT(soundBeforeStop.load(), 0u); // the stream ran
        if (deactivate)
            device->Deactivate();
        else
            device->StopIO();
        stopped = true;
        gate.release();
        clock.runFor(30000000); // cycles go on against the stopped device
        EXPECT_EQ(host.stopIO(id, client), 0);
        EXPECT_EQ(heardAfterStop.load(), 0u);
        // The cycle that was inside read its input only: its output and
        // everything after moved nothing.
        const auto n = device->counters();
        EXPECT_GT(n.inCycles, 0u);
        EXPECT_EQ(n.outCycles + 1, n.inCycles);
        EXPECT_EQ(host.statistics().canaryHits, 0u);
        EXPECT_EQ(device->IOStartCount(), 0u);
        // A stop tells the kernel; a deactivation closes the connection.
        EXPECT_EQ(service->countSelector(3), stopsBefore + (deactivate ? 0 : 1));
        EXPECT_EQ(service->openClients(), deactivate ? 0u : 1u);
        EXPECT_EQ(device->IsActive(), !deactivate);
        Float64 sample = -1;
        UInt64 hostTime = 1, seed = 0;
        device->GetZeroTimeStamp(sample, hostTime, seed);
        EXPECT_EQ(sample, 0.0);
        EXPECT_EQ(hostTime, 0u);
    }
    EXPECT_EQ(host.removeClient(id, client), 0);
    host.shutdown();
    kernel.stop();
}
