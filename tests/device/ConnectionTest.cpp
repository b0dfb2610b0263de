// The driver connection and discovery through the real stack: the bus with
// an HX-5100 model, the kernel driver, its user clients and the user-side
// IOKit calls (in-process transport).
#include "tests/device/DeviceEventRecorder.h"
#include "device/DriverConnection.h"
#include "device/FWUpdaterDetection.h"
#include "device/OSXDeviceManager.h"

#include "abi/ServiceClass.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/sys/HXProcess.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fixture that boots a fresh client harness for each test and undoes the process and IOKit
// overrides a test may set, so every test starts from none of them.
class Machine : public ::testing::Test {
protected:
    Machine() {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        mHarness = std::make_unique<hx::harness::ClientHarness>();
        // The boot result is kept rather than asserted, because a constructor cannot use ASSERT;
        // each test asserts it first and prints the harness's last error.
        mBooted = mHarness->boot();
    }
    ~Machine() override {
        // The overrides are cleared before the harness is dropped, so a map shortfall, emulated
        // release, process name or uid set by one test never reaches the next.
        hx::iokit::setMapSizeShortfall(0);
        hx::sys::resetProcessOverrides();
        mHarness.reset();
    }
    // Returns the first matching service, or 0 when matching fails or finds none; the iterator is
    // released here, and the caller owns the returned service and must release it.
    static io_service_t findService() {
        io_iterator_t it = 0;
        if (IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it) !=
            KERN_SUCCESS)
            return 0;
        io_service_t s = IOIteratorNext(it);
        IOObjectRelease(it);
        return s;
    }
    // Reads a NUL-terminated string at a byte offset into the shared memory; the tests read the
    // input stream's name at 8140 and the output's at 7040.
    static std::string name(const DriverSM* sm, std::size_t offset) {
        return std::string(reinterpret_cast<const char*>(sm) + offset);
    }
    hx::test::TempRoot mRoot;
    std::unique_ptr<hx::harness::ClientHarness> mHarness;
    bool mBooted = false;
};

TEST_F(Machine, ConnectionOpensAnnouncesAndNamesTheStreamsOnce) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    const io_service_t service = findService();
    ASSERT_NE(service, 0u);
    hx::log::Capture log;
    DriverConnection c(service);
    ASSERT_TRUE(c.ioIsOpen());
    ASSERT_NE(c.driverSM(), nullptr);
    EXPECT_NE(c.clientID(), 0u);
    EXPECT_NE(log.text().find("*** Connected to client " + std::to_string(::getpid()) + " ***"),
              std::string::npos);
    // At most 63 bytes are taken, so the model name stays bounded even if the field has no
    // terminator.
    const std::string model(c.driverSM()->mModelName, ::strnlen(c.driverSM()->mModelName, 63));
    EXPECT_EQ(name(c.driverSM(), 8140), model + ": Input");
    EXPECT_EQ(name(c.driverSM(), 7040), model + ": Output");
    // Opening a connection that is already open still reports success.
    EXPECT_TRUE(c.ioOpenConnection()); // already open

    // A second connection at another release leaves the names as written.
    hx::sys::setEmulatedRelease(std::string("11.0.0"));
    DriverConnection second(service);
    ASSERT_TRUE(second.ioIsOpen());
    EXPECT_EQ(name(second.driverSM(), 8140), model + ": Input");

    // Nothing was attached: the kernel refuses the detach, and no slot is kept.
    EXPECT_FALSE(c.callDetach());
    EXPECT_EQ(c.attachedSlot(), -1);
    // The kernel answers the asynchronous selectors and never calls back.
    EXPECT_TRUE(c.callDriverAsync(true, nullptr, 0, nullptr, nullptr));
    // After the close the client ID is back to 0, and a plain selector call fails because there is
    // no connection left to call.
    c.ioCloseConnection();
    EXPECT_FALSE(c.ioIsOpen());
    EXPECT_EQ(c.clientID(), 0u);
    EXPECT_FALSE(c.callDriver(27));
    IOObjectRelease(service);
}

TEST_F(Machine, LiveUpdaterMarkerOrShortMappingRefusesTheOpen) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    const io_service_t service = findService();
    hx::sys::setOwnProcessName(std::string("Updater"));
    ASSERT_TRUE(fwupdateRegister());
    {
        DriverConnection c(service);
        EXPECT_FALSE(c.ioIsOpen());
        EXPECT_TRUE(fwUpdaterActive());
    }
    fwupdateUnRegister();
    // A mapping short by this amount leaves the connection closed with no shared memory.
    hx::iokit::setMapSizeShortfall(4); // 30,740 bytes
    {
        DriverConnection c(service);
        EXPECT_FALSE(c.ioIsOpen());
        EXPECT_EQ(c.driverSM(), nullptr);
    }
    // With no shortfall and no updater marker, the same service opens, so the refusals above came
    // from those settings alone.
    hx::iokit::setMapSizeShortfall(0);
    DriverConnection c(service);
    EXPECT_TRUE(c.ioIsOpen());
    IOObjectRelease(service);
}

using Recorder = devicetest::DeviceEventRecorder;

TEST_F(Machine, DeferredManagerReportsEachDeviceOnceWhenEnabled) {
    ASSERT_TRUE(mBooted) << mHarness->lastError();
    // An ordinary user's process opens the fresh device by restoring it.
    hx::sys::setOwnUid(501);
    Recorder client;
    // With the last argument true, discovery is held back: no device and no callback until
    // enableCallbacks.
    OSXDeviceManager manager(nullptr, &client, true);
    EXPECT_EQ(manager.getCountDevices(), 0);
    EXPECT_EQ(manager.getDevice(0), nullptr);
    EXPECT_TRUE(client.events.empty());
    // The first enable finds the device, opens it and reports "added" once; a second enable adds
    // nothing.
    manager.enableCallbacks();
    ASSERT_EQ(manager.getCountDevices(), 1);
    EXPECT_EQ(client.events, std::vector<std::string>{"added"});
    ZrOSXDevice* device = manager.getDevice(0);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->ioIsOpen());
    EXPECT_EQ(manager.getDeviceIndex(device), 0);
    EXPECT_EQ(manager.getDeviceFromService(device->ioGetService()), device);
    manager.enableCallbacks();
    EXPECT_EQ(client.events.size(), 1u);
    // The extra reference keeps the device alive after its removal, so removed() can still be
    // read; it is given back at the end.
    device->incReferences();
    manager.removeDevice(device);
    EXPECT_EQ(client.events, (std::vector<std::string>{"added", "willBeRemoved", "removed"}));
    EXPECT_TRUE(device->removed());
    EXPECT_EQ(manager.getCountDevices(), 0);
    manager.removeDevice(device); // not in the list: nothing
    EXPECT_EQ(client.events.size(), 3u);
    device->decReferences();
}

} // namespace
