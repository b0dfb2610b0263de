// The control panel's device side in process: the bus with HX-5100s, the
// kernel driver and its user clients, the user-side IOKit calls, the device
// layer and the driver API, on the virtual clock, the test's thread as the
// main thread. A recorder stands in for the controller.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "abi/ProductIdentities.h"
#include "apps/control-panel/core/BridgeController.h"
#include "apps/control-panel/core/HALBridge.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/USBBridge.h"
#include "platform/appkit/NSApplication.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/kern/IOService.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "tests/apps/AppLoop.h"

namespace hx::panel::test {

// What the bridge told its controller, in order.
class Recorder : public BridgeController {
public:
    void usbConnect() override { events.push_back("usbConnect"); }
    void usbDisconnect() override { events.push_back("usbDisconnect"); }
    void driverConnect() override { events.push_back("driverConnect"); }
    void driverDisconnect() override { events.push_back("driverDisconnect"); }
    void configChanged(QN_DeviceConfiguration config) override {
        events.push_back("configChanged");
        configs.push_back(config);
    }
    void updateMode() override { events.push_back("updateMode"); }

    size_t count(const std::string& what) const {
        size_t n = 0;
        for (const std::string& e : events)
            n += e == what;
        return n;
    }
    void clear() {
        events.clear();
        configs.clear();
    }

    std::vector<std::string> events;
    std::vector<QN_DeviceConfiguration> configs;
};

inline std::shared_ptr<hx::usb::devices::HX5100Model>
hx5100(const char* serial, uint8_t speed = kUSBHostConnectionSpeedHigh) {
    return std::make_shared<hx::usb::devices::HX5100Model>(
        speed, hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                                "KORVEX AUDIO", "HX5100 USB", serial});
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The vendor requests a model received with this bRequest (and type, when
// given), in order.
inline std::vector<hx::usb::TraceEntry> requests(const hx::usb::devices::HX5100Model& model,
                                                 uint8_t bRequest, int type = -1) {
    std::vector<hx::usb::TraceEntry> out;
    for (const hx::usb::TraceEntry& t : model.trace())
        if (t.setup.bRequest == bRequest && (type < 0 || t.setup.bmRequestType == type) &&
            (t.setup.bmRequestType & 0x60) == 0x40)
            out.push_back(t);
    return out;
}

class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        harness = std::make_unique<hx::harness::ClientHarness>(options());
        ASSERT_TRUE(harness->boot()) << harness->lastError();
        hx::sys::setOwnUid(501);
        hx::appkit::NSApplication::resetForTesting();
        // Control-client requests counted by their code, the audio client's
        // last payload of each code kept.
        hx::kern::setConnectionCallObserver(
            [this](IOUserClient*, uint32_t, const void* in, size_t size, IOReturn) {
                if (size != sizeof(QN_Dispatch) && size != sizeof(OSXDispatch)) return;
                uint32_t code = 0;
                std::memcpy(&code, in, sizeof code);
                std::lock_guard<std::mutex> g(mServedLock);
                if (size == sizeof(QN_Dispatch)) {
                    ++mServed[code];
                } else {
                    OSXDispatch record;
                    std::memcpy(&record, in, sizeof record);
                    mAudioRequests[code] = record;
                }
            });
    }
    // The payload of the audio-client request with this code last received.
    std::optional<OSXDispatch> audioRequest(uint32_t code) {
        std::lock_guard<std::mutex> g(mServedLock);
        auto it = mAudioRequests.find(code);
        if (it == mAudioRequests.end()) return std::nullopt;
        return it->second;
    }
    uint64_t controlServed(uint32_t code) {
        std::lock_guard<std::mutex> g(mServedLock);
        return mServed[code];
    }
    void TearDown() override {
        if (gUSBBridge) {
            settle(); // queued mixer sends run before the bridge goes
            gUSBBridge->IOTerm();
            delete gUSBBridge;
            gUSBBridge = nullptr;
        }
        klh_terminate();
        settle();
        for (uint8_t p : extra)
            harness->bus()->unplug(p);
        hx::kern::waitQuiet();
        settle();
        hx::kern::setConnectionCallObserver({});
        harness.reset();
        vendorID = productID = 0;
        hx::appkit::NSApplication::resetForTesting();
        hx::sys::resetProcessOverrides();
    }
    virtual hx::harness::HarnessOptions options() const { return {}; }

    // What the main run loop has to do, with time passing on the machine.
    void settle(int turns = 30) { hx::apptest::settle(harness.get(), turns); }
    template <typename Fn> std::string printed(Fn fn) { return hx::apptest::printed(fn); }
    // The USB bridge made and opened for the HX-5100, as the controller
    // does, and what follows on the loop.
    std::string startUSB() {
        return printed([&] {
            klu_create(&recorder);
            klu_open(kKorvexVendorID, kKorvexHX5100ProductID);
            settle();
        });
    }
    uint8_t plug(std::shared_ptr<hx::usb::devices::HX5100Model> model) {
        const uint8_t p = harness->bus()->plug(std::move(model));
        extra.push_back(p);
        return p;
    }
    void unplug(uint8_t port) {
        harness->bus()->unplug(port);
        std::erase(extra, port);
    }
    hx::usb::devices::HX5100Model& model() { return *harness->model(); }

    hx::test::TempRoot root;
    std::unique_ptr<hx::harness::ClientHarness> harness;
    Recorder recorder;
    std::vector<uint8_t> extra;
    std::mutex mServedLock;
    std::map<uint32_t, uint64_t> mServed;
    std::map<uint32_t, OSXDispatch> mAudioRequests;
};

} // namespace hx::panel::test
