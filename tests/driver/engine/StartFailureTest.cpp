// A start whose isochronous side cannot begin after its bulk side did: the
// bulk side is stopped there, not left running unowned until the next
// unconfigure. The device (bulk input, isochronous output) leaves the bus
// after its configuration while the kernel's own thread is held, so the
// service's teardown, which stops every transport anyway, has not run when
// the start has returned.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "abi/ProductIdentities.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/kern/IOService.h"
#include "platform/usb/USBBus.h"
#include "sim/harness/kernel/ClientHarness.h"

namespace {

TEST(StartFailure, AFailedIsochronousStartStopsTheBulkSideItStarted) {
    hx::harness::HarnessOptions o;
    o.device = hx::harness::DeviceKind::Feedback;
    o.rate = 48000;
    hx::harness::ClientHarness h(o);
    ASSERT_TRUE(h.boot() && h.openClient() && h.configure()) << h.lastError();
    ZrDevice* dev = h.device();
    ASSERT_TRUE(dev->isConfigured());
    if (dev->isStreamingStarted()) dev->stopStreaming(true);
    ASSERT_FALSE(dev->getBulkStreaming().isStreamingStarted());

    // The kernel thread waits until the start has been looked at.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    hx::kern::postToKernelThread([released, &holding] {
        holding.set_value();
        // Waiting off the clock: the start's own pauses go on meanwhile.
        hx::clock::Idle idle;
        released.wait();
    });
    holding.get_future().wait();
    h.bus()->unplug(h.port());

    hx::log::Capture log;
    dev->startStreamAfterConfig();
    const std::string text = log.text();
    const bool bulkRan = dev->getBulkStreaming().isStreamingStarted();
    const bool started = dev->isStreamingStarted();
    release.set_value();

    EXPECT_NE(text.find("ZrDevice::startStreaming: the bus frame is unavailable\n"),
              std::string::npos);
    EXPECT_NE(text.find("ZrDevice::bulkAudioRun"), std::string::npos) << "the bulk side ran";
    EXPECT_FALSE(bulkRan);
    EXPECT_FALSE(started);
}

} // namespace
