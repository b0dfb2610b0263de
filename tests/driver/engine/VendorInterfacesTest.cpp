// Products whose interfaces present themselves as vendor-specific: the
// driver seeks them on the device with the class its product row names,
// not the audio class its descriptor model shows after synthesizing their
// formats. The first Trunk product's interfaces are all 255/0/0; the MRW30
// kind's streaming interfaces are 255 with the subclass of its row (2). Both
// configure, bind what they seek and loop the played ramp back bit for bit
// through the client harness on the virtual clock. And an interface the
// service holds open when a record is matched to it; the MRW30 kind's
// interrupt start: the order of its first transfers.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/ProductIdentities.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "driver/engine/ZrProductTable.h"
#include "driver/engine/ZrUsbBindings.h"
#include "driver/engine/desc/ZrPipeDescriptor.h"
#include "driver/engine/transport/ZrBulkStreaming.h"
#include "platform/usb/devices/ClassAudioModel.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/InterruptPcmModel.h"
#include "sim/harness/kernel/ClientHarness.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::HarnessOptions;
using hx::harness::HarnessReport;
using hx::usb::devices::ClassAudioLayout;
using hx::usb::devices::ClassAudioModel;
using hx::usb::devices::HX5100Identity;
using hx::usb::devices::InterruptPcmLayout;
using hx::usb::devices::InterruptPcmModel;

// The interface the device model bound for a descriptor, as the bus holds it.
const StandardUSB::InterfaceDescriptor* bound(ClientHarness& h, ZrInterfaceDescriptor* d) {
    IOUSBHostInterface* i = d ? h.device()->getBindings().getInterface(d) : nullptr;
    return i ? i->getInterfaceDescriptor() : nullptr;
}

// Both streaming interfaces are bound to the device's vendor-specific ones
// (class 255) of that subclass, protocol 0.
void expectStreamingBoundAs(ClientHarness& h, uint8_t subclass) {
    ZrDeviceConfigurations& c = h.device()->getConfigurations();
    for (ZrInterfaceDescriptor* d : {c.mpOutInterface, c.mpInInterface}) {
        const StandardUSB::InterfaceDescriptor* i = bound(h, d);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->bInterfaceClass, 255);
        EXPECT_EQ(i->bInterfaceSubClass, subclass);
        EXPECT_EQ(i->bInterfaceProtocol, 0);
    }
}

bool startStreaming(ClientHarness& h) {
    return h.boot() && h.openClient() && h.configure() && h.setRouting() && h.attachRing();
}

void expectBitExact(ClientHarness& h, uint32_t rate) {
    h.run(500000);
    const HarnessReport r = h.report();
    SCOPED_TRACE(hx::harness::describe(r));
    EXPECT_EQ(r.rate, rate);
    EXPECT_EQ(r.streamBreaks, 0u);
    EXPECT_EQ(r.mismatches, 0u);
    EXPECT_TRUE(r.matched);
    EXPECT_GT(r.framesChecked, uint64_t(rate) / 4);
}

// The first Trunk product on a class-compliant model whose every interface
// is vendor-specific: its fixed synthesized alternates (2 channels of 24
// bits at full speed) bind to the device's 255/0/0 interfaces.
HarnessOptions trunkOptions(bool vendorSpecific) {
    HarnessOptions o;
    o.device = hx::harness::DeviceKind::ClassCompliant;
    o.vendorID = kTrunkVendorID;
    o.productID = kTrunkProductID;
    o.highSpeed = false;
    o.rate = 48000;
    o.resolution = 24;
    ClassAudioLayout layout;
    layout.vendorSpecific = vendorSpecific;
    o.model = std::make_shared<ClassAudioModel>(
        kUSBHostConnectionSpeedFull,
        HX5100Identity{kTrunkVendorID, kTrunkProductID, 0x0100, "Halvard", "Trunk", "SN1000"},
        layout);
    return o;
}

TEST(VendorInterfaces, TheFirstTrunkProductIsSoughtAsVendorSpecific) {
    ASSERT_TRUE(ZrProductRowFor(kTrunkVendorID, kTrunkProductID).matchedAsVendorSpecific);
    ClientHarness h(trunkOptions(true));
    ASSERT_TRUE(startStreaming(h)) << h.lastError();
    expectStreamingBoundAs(h, 0);
    ASSERT_FALSE(HasFatalFailure());
    ZrDeviceConfigurations& c = h.device()->getConfigurations();
    EXPECT_EQ(bound(h, c.mpOutInterface)->bInterfaceNumber, 1);
    EXPECT_EQ(bound(h, c.mpInInterface)->bInterfaceNumber, 2);
    expectBitExact(h, 48000);
}

// The same product presenting audio-class interfaces is sought as
// vendor-specific all the same: nothing answers, nothing streams.
TEST(VendorInterfaces, TheFirstTrunkProductFindsNoAudioClassInterface) {
    ClientHarness h(trunkOptions(false));
    ASSERT_TRUE(h.boot()) << h.lastError();
    ASSERT_TRUE(h.openClient()) << h.lastError();
    EXPECT_FALSE(h.configure());
    EXPECT_FALSE(h.device()->isConfigured());
}

// The MRW30 kind (interrupt transport, high speed) presenting its streaming
// interfaces as 255 with the given subclass.
HarnessOptions mrw30Options(uint8_t subclass) {
    HarnessOptions o;
    o.device = hx::harness::DeviceKind::Interrupt;
    o.vendorID = kKorvexVendorID;
    o.productID = kKorvexMRW30ProductID;
    o.highSpeed = true;
    o.rate = 48000;
    o.channels = 2;
    InterruptPcmLayout layout{{2}, 16};
    layout.streamingSubclass = subclass;
    o.model = std::make_shared<InterruptPcmModel>(
        HX5100Identity{kKorvexVendorID, kKorvexMRW30ProductID, 0x0100, "KORVEX", "MRW30", "SN0030"},
        layout);
    return o;
}

TEST(VendorInterfaces, TheMRW30StreamingInterfacesAreSoughtWithTheRowsSubclass) {
    const uint8_t subclass =
        ZrProductRowFor(kKorvexVendorID, kKorvexMRW30ProductID).mrw30StreamingSubclass;
    ASSERT_EQ(subclass, 2);
    ClientHarness h(mrw30Options(subclass));
    ASSERT_TRUE(startStreaming(h)) << h.lastError();
    expectStreamingBoundAs(h, 2);
    expectBitExact(h, 48000);
}

// A device of the kind presenting subclass 0 is not the row's: its
// streaming interfaces are not found and the configuration fails.
TEST(VendorInterfaces, AnMRW30WithAnotherSubclassDoesNotConfigure) {
    ClientHarness h(mrw30Options(0));
    ASSERT_TRUE(h.boot()) << h.lastError();
    ASSERT_TRUE(h.openClient()) << h.lastError();
    EXPECT_FALSE(h.configure());
    EXPECT_FALSE(h.device()->isConfigured());
}

// An interface the service holds open at alternate 0 when a record that
// wants another alternate is matched with opening: it is closed, then opened
// again with the record's alternate, so it belongs to the binding and
// closes with it. Matched without opening, it is only bound and stays open
// for the service.
TEST(MatchInterface, AHeldInterfaceAtAlternate0IsClosedThenOpenedWithTheAlternate) {
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open);
        ClientHarness h;
        ASSERT_TRUE(h.boot() && h.openClient() && h.configure()) << h.lastError();
        ZrKernelDeviceKorvexHX5100* service = h.service();
        ZrDevice* dev = h.device();
        dev->stopStreaming(true);
        // The isochronous transport lets go of its pipes first, as the
        // unconfigure does before it closes the interfaces: going back to
        // alternate 0 below drops the pipes of the alternate.
        dev->releaseIsocPipes();
        ZrUsbBindings& bindings = dev->getBindings();
        ZrInterfaceDescriptor* d = dev->getConfigurations().mpInInterface;
        ASSERT_NE(d, nullptr);
        const uint8_t alternate = d->getAlternateNumber();
        ASSERT_NE(alternate, 0);
        IOUSBHostInterface* intf = bindings.getInterface(d);
        ASSERT_NE(intf, nullptr);
        intf->retain();
        bindings.closeInterface(d, true);
        ASSERT_EQ(intf->getInterfaceDescriptor()->bAlternateSetting, 0);
        ASSERT_TRUE(intf->open(service, 0));

        ZrInterfaceDescriptor* matched = d;
        EXPECT_TRUE(service->matchInterface(matched, open));
        EXPECT_EQ(bindings.getInterface(d), intf);
        EXPECT_TRUE(intf->isOpen(service));
        EXPECT_EQ(intf->getInterfaceDescriptor()->bAlternateSetting, open ? alternate : 0);
        bindings.closeInterface(d, true);
        EXPECT_EQ(intf->isOpen(service), !open);
        EXPECT_EQ(intf->getInterfaceDescriptor()->bAlternateSetting, 0);
        intf->close(service);
        intf->release();
    }
}

// The interrupt start submits 3 in and 7 out transfers with the out packet
// size held at 0 (the real-time out processing does nothing meanwhile) and
// gives the size back after the last of them.
TEST(InterruptStart, TheOutPacketSizeIsZeroWhileTheFirstTransfersGoOut) {
    ClientHarness h(mrw30Options(2));
    ASSERT_TRUE(h.boot() && h.openClient()) << h.lastError();
    struct Submission {
        uint8_t address;
        uint32_t outPacketSize;
        std::thread::id thread;
    };
    std::mutex lock;
    std::vector<Submission> seen;
    ZrBulkStreaming& engine = h.device()->getBulkStreaming();
    const uint8_t port = h.port();
    // The configuration starts the stream; what goes out once it runs.
    h.bus()->setTransferTap([&](uint8_t p, uint8_t address) {
        if (p != port || !engine.isStreamingStarted()) return;
        std::lock_guard<std::mutex> g(lock);
        if (seen.size() < 100)
            seen.push_back({address, engine.outPacketSize(), std::this_thread::get_id()});
    });
    ASSERT_TRUE(h.configure() && h.setRouting() && h.attachRing()) << h.lastError();
    h.run(20000);
    h.bus()->setTransferTap({});
    const ZrPipeDescriptor* in = h.device()->pipes()[ZrPipeSlot::InterruptIn];
    const ZrPipeDescriptor* out = h.device()->pipes()[ZrPipeSlot::InterruptOut];
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    // The start's own submissions: the first ones to the audio pipes, on
    // its thread (completions resubmit on the bus's threads).
    std::vector<Submission> start;
    std::lock_guard<std::mutex> g(lock);
    for (const Submission& s : seen)
        if ((s.address == in->getAddress() || s.address == out->getAddress()) &&
            (start.empty() || start.front().thread == s.thread) && start.size() < 10)
            start.push_back(s);
    ASSERT_EQ(start.size(), 10u);
    for (size_t k = 0; k < start.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(start[k].address, k < 3 ? in->getAddress() : out->getAddress());
        EXPECT_EQ(start[k].outPacketSize, 0u);
    }
    EXPECT_EQ(engine.outPacketSize(), out->getMaxPacketSize());
    EXPECT_EQ(h.report().streamBreaks, 0u);
}

} // namespace
