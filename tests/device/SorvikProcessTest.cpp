// A first-generation Sorvik device with the kernel in another process: a
// kernel host (hxsim --kernel-host --device farlane1) the test starts, this
// process as the program over the process transport. Its procedures see
// more channels than the ring carries. The machine runs on the real clock
// over there: the checks are on data; waits are bounded only to end a
// broken run.
#include "abi/DriverSM.h"
#include "abi/ServiceClass.h"
#include "device/DriverConnection.h"
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/sys/HXProcess.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "tests/device/ChannelProbe.h"
#include "tests/device/SorvikMap.h"
#include "tests/support/KernelHostEnvironment.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

// (The host serves the machine alone; hxsim takes another device with the
// kernel road only.)
const auto* gKernelHost = ::testing::AddGlobalTestEnvironment(
    new hx::testsupport::KernelHostEnvironment(HXSIM_PATH, "/tmp/hxsvp.XXXXXX", "kernel-host.log",
                                               {"--road", "kernel", "--device", "farlane1"}));

// Serves the main run loop (the kernel's notices reach the device objects
// there) until done() or a bound that only ends a broken run.
template <typename Done> bool runLoopUntil(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i)
        if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false) == kCFRunLoopRunFinished)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

std::unique_ptr<DriverConnection> connectionToTheDevice() {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it) !=
        KERN_SUCCESS)
        return nullptr;
    const io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    if (!service) return nullptr;
    auto c = std::make_unique<DriverConnection>(service);
    IOObjectRelease(service);
    return c->ioIsOpen() ? std::move(c) : nullptr;
}

// Another client configures two channels each way on the ring and sets a
// map whose used channels lie past them (inputs at usage 0 and 2, outputs
// at 1 and 4); two procedures see the product's 8 inputs and 6 outputs.
// Each used input reaches both on its own channel, and their summed output
// goes out on the used channels and comes back.
TEST(SorvikProcess, UsedChannelsPastTheRingsCountReachEveryProcedure) {
    hx::sys::setOwnUid(501);
    hx::harness::HarnessOptions o;
    o.device = hx::harness::DeviceKind::Farlane1;
    o.rate = 48000;
    hx::harness::HarnessClient configurer(o);
    ASSERT_TRUE(configurer.openClient() && configurer.configure()) << configurer.lastError();
    OSXDeviceManager manager(nullptr, nullptr, false);
    ASSERT_TRUE(runLoopUntil([&] { return manager.getCountDevices() == 1; }));
    ZrOSXDevice* device = manager.getDevice(0);
    ASSERT_TRUE(device && device->isDeviceOpen());
    auto other = connectionToTheDevice();
    ASSERT_TRUE(other);
    const QN_Sorvik_ChannelMap map = devicetest::sorvikMap({160, 128}, {33, 2});
    ASSERT_TRUE(devicetest::dispatchCode(*other, 66, &map, sizeof map));
    const uint32_t usage = 0x0005u | (0x0012u << 16);
    ASSERT_TRUE(runLoopUntil([&] { return devicetest::sorvikUsageBits(*device) == usage; }))
        << std::hex << devicetest::sorvikUsageBits(*device);

    devicetest::ChannelProbe a, b;
    a.level = 0x1000;
    b.level = 0x20000;
    IOProcEntry* ida = device->addIOProcID(&devicetest::ChannelProbe::proc, &a);
    IOProcEntry* idb = device->addIOProcID(&devicetest::ChannelProbe::proc, &b);
    ASSERT_TRUE(device->onDeviceStartProcOrID(ida));
    ASSERT_TRUE(device->onDeviceStartProcOrID(idb));
    // Output channels 2 and 5 (usage 1 and 4) carry the sum of both levels,
    // go out packed and come back on input usage 0 and 2, as the ring's
    // left-aligned samples reach a procedure.
    const int32_t sum = a.level + b.level;
    const auto asReceived = &devicetest::ChannelProbe::asReceived;
    auto wanted = [&](uint32_t c) {
        return c == 0 ? asReceived(2 * sum) : c == 2 ? asReceived(5 * sum) : 0.0f;
    };
    auto settled = [&](const devicetest::ChannelProbe& p) {
        for (uint32_t c = 0; c < 8; ++c)
            if (p.lastIn[c].load() != wanted(c)) return false;
        return p.calls.load() > 10;
    };
    EXPECT_TRUE(runLoopUntil([&] { return settled(a) && settled(b); }));
    const AudioIOBuffer& in = device->ioBuffer(true);
    const AudioIOBuffer& out = device->ioBuffer(false);
    EXPECT_EQ(in.mBufferChannels, 2u);
    EXPECT_EQ(out.mBufferChannels, 2u);
    ASSERT_TRUE(device->onDeviceStopProcOrID(ida));
    ASSERT_TRUE(device->onDeviceStopProcOrID(idb));
    for (devicetest::ChannelProbe* p : {&a, &b}) {
        EXPECT_EQ(p->inChannels.load(), 8u);
        EXPECT_EQ(p->outChannels.load(), 6u);
        for (uint32_t c = 0; c < 8; ++c) {
            SCOPED_TRACE(c);
            EXPECT_EQ(p->lastIn[c].load(), wanted(c));
        }
    }
    device->removeIOProcID(ida);
    device->removeIOProcID(idb);
    configurer.stop();
    hx::sys::resetProcessOverrides();
}

} // namespace
