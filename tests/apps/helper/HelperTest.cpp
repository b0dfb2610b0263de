// The helper application's classes in process: the bus with HX-5100s, the
// kernel driver and its user clients, the user-side IOKit calls, the device
// layer and the driver API, on the virtual clock, the test's thread as the
// main thread.
#include "apps/helper/AppObject.h"
#include "apps/helper/HALBridge.h"
#include "apps/helper/USBBridge.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "abi/ProductIdentities.h"
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXLogLevel.h"
#include "platform/base/HXPath.h"
#include "platform/base/MacErrors.h"
#include "platform/base/testing/EnvVar.h"
#include "platform/base/testing/StdoutCapture.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "platform/sys/HXShell.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "tests/apps/AppLoop.h"
#include "tests/support/SleepingChild.h"

namespace {

using hx::usb::devices::HX5100Model;

std::shared_ptr<HX5100Model> hx5100(const char* serial) {
    return std::make_shared<HX5100Model>(
        uint8_t(kUSBHostConnectionSpeedHigh),
        hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                         "KORVEX AUDIO", "HX5100 USB", serial});
}

// Counts occurrences of `what` in `text`, overlaps included, because each search resumes one
// character after the last match: count("aaa", "aa") finds positions 0 and 1 and returns 2. An
// empty `what` matches at every position, so for "abc" it returns 4.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Each test gets a freshly booted harness whose bus already has a device on harness->port(). Tests
// that must start with no device unplug that port first. Ports a test plugs itself go into
// `extra`, so TearDown can remove them.
class Helper : public ::testing::Test {
protected:
    // The mapped /tmp directory is created before the harness boots. The ASSERT ends the test at
    // once if booting fails, with the harness's last error attached. Clearing the recorded system
    // commands makes systemCommands() start empty, so the counts checked in the launch tests cover
    // only the current test.
    void SetUp() override {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        harness = std::make_unique<hx::harness::ClientHarness>();
        ASSERT_TRUE(harness->boot()) << harness->lastError();
        hx::sys::setOwnUid(501);
        hx::sys::clearSystemCommands();
    }
    // Teardown runs in this order. First the USB bridge is terminated and the app destroyed; the
    // bridge can be null after failNextInit, hence the check. Next the loop settles so the app's
    // teardown work runs before its devices disappear. Then the test's own ports are unplugged,
    // and the kernel is waited on and settled again before the harness goes away. Process fakes,
    // the bundle program and overrides are cleared last, so no later test inherits them.
    void TearDown() override {
        if (app && app->usbBridge()) app->usbBridge()->IOTerm();
        app.reset();
        settle();
        for (uint8_t p : extra)
            harness->bus()->unplug(p);
        hx::kern::waitQuiet();
        settle();
        harness.reset();
        hx::sys::clearFakeProcesses();
        hx::sys::unregisterBundleProgram("com.korvex.hx5100.control");
        hx::sys::resetProcessOverrides();
    }
    // What the main run loop has to do, with time passing on the machine.
    void settle() { hx::apptest::settle(harness.get()); }
    // Returns what `fn` printed to stdout while it ran.
    template <typename Fn> std::string printed(Fn fn) { return hx::apptest::printed(fn); }
    // initApp as main performs it, then what follows on the loop.
    std::string start() {
        // The AppObject is created inside the capture, so anything its constructor or initApp
        // prints is included in the returned text.
        return printed([&] {
            app = std::make_unique<AppObject>();
            app->initApp();
            settle();
        });
    }
    // The port is recorded in `extra` so TearDown unplugs it if the test does not.
    uint8_t plug(const char* serial) {
        const uint8_t p = harness->bus()->plug(hx5100(serial));
        extra.push_back(p);
        return p;
    }
    // The port is dropped from `extra` so TearDown does not unplug it a second time.
    void unplug(uint8_t port) {
        harness->bus()->unplug(port);
        std::erase(extra, port);
    }
    // Returns the device manager's device at index 0, which is null when it has none.
    ZrOSXDevice* firstDevice() { return app->halBridge()->manager()->getDevice(0); }
    // The audio client's version requests the driver has received so far.
    uint64_t served(uint32_t req) { return harness->machine().requestsServed(req); }
    // The controller's connection lines go out at warning level.
    static void expectWarnings(const hx::log::Capture& log,
                               std::initializer_list<const char*> lines) {
        for (const char* line : lines)
            EXPECT_EQ(hx::log::levelOf(log, line), LOG_WARNING) << line;
    }

    hx::test::TempRoot root;
    // This process is the machine's, as a helper started under its root is:
    // the process table shows it no other machine's processes.
    hx::test::EnvVar machine{"HX_ROOT", root.path().c_str()};
    std::unique_ptr<hx::harness::ClientHarness> harness;
    std::unique_ptr<AppObject> app;
    // Ports plugged through plug(), or pushed by hand; the harness's own port is never in this
    // list.
    std::vector<uint8_t> extra;
};

TEST_F(Helper, StartedUnpluggedConnectsOnceBothRoadsReportThePluggedDevice) {
    // The harness's own device is removed and the kernel allowed to go quiet before the app
    // exists, so the app starts with no device at all.
    harness->bus()->unplug(harness->port());
    hx::kern::waitQuiet();
    hx::log::Capture log;
    std::string out = start();
    EXPECT_NE(log.text().find("No device connected yet\n"), std::string::npos);
    EXPECT_NE(out.find("Starting USB handler..."), std::string::npos);
    EXPECT_FALSE(app->usbConnected());
    EXPECT_FALSE(app->driverConnected());
    EXPECT_EQ(log.text().find("usbConnect"), std::string::npos);
    EXPECT_EQ(app->halBridge()->selectedDevice(), nullptr);

    log.clear();
    // The request counters are read before the plug, so the checks at the end measure only what
    // this plug caused.
    const uint64_t usbVersions = served(26), halVersions = served(25);
    out = printed([&] {
        plug("SN0002");
        settle();
    });
    const std::string lines = log.text();
    ASSERT_NE(lines.find("usbConnect"), std::string::npos) << lines;
    ASSERT_NE(lines.find("driverConnect"), std::string::npos) << lines;
    // The bus publishes the nub before its driver matches and starts on it:
    // the USB road hears of the device first.
    EXPECT_LT(lines.find("usbConnect"), lines.find("driverConnect")) << lines;
    expectWarnings(log, {"usbConnect", "driverConnect"});
    // Exactly one "NO." precedes exactly one "YES." in the output, so the app reports connected
    // only once, after both roads have reported the device.
    EXPECT_EQ(count(out, "NO."), 1u) << out;
    EXPECT_EQ(count(out, "YES."), 1u) << out;
    EXPECT_LT(out.find("NO."), out.find("YES."));
    EXPECT_TRUE(app->deviceConnected());
    ASSERT_NE(firstDevice(), nullptr);
    EXPECT_EQ(app->halBridge()->selectedDevice(), firstDevice());
    EXPECT_TRUE(firstDevice()->isDeviceOpen());
    // selectDriver(0) ran once: the selected device's connection asked for
    // both versions once.
    EXPECT_EQ(served(26), usbVersions + 1);
    EXPECT_EQ(served(25), halVersions + 1);
}

TEST_F(Helper, StartedPluggedKeepsTheDeviceSelectedAtStart) {
    hx::log::Capture log;
    const std::string out = start();
    const std::string lines = log.text();
    const size_t driver = lines.find("driverConnect"), usb = lines.find("usbConnect");
    ASSERT_NE(driver, std::string::npos) << lines;
    ASSERT_NE(usb, std::string::npos) << lines;
    EXPECT_LT(driver, usb); // the driver API drains before the USB notification exists
    expectWarnings(log, {"usbConnect", "driverConnect"});
    // The device selected at start is kept: "YES." selects nothing anew.
    EXPECT_EQ(served(26), 1u);
    EXPECT_EQ(served(25), 1u);
    EXPECT_EQ(lines.find("No device connected yet"), std::string::npos);
    EXPECT_EQ(count(out, "YES."), 1u) << out;
    EXPECT_NE(out.find("Audio Interface connected..."), std::string::npos);
    EXPECT_NE(out.find(" added."), std::string::npos);
    ASSERT_TRUE(app->deviceConnected());
    EXPECT_EQ(app->halBridge()->selectedDevice(), firstDevice());
    EXPECT_EQ(app->halBridge()->manager()->clientAppType(), 17);
}

TEST_F(Helper, UnplugClearsTheFlagsOnceAndARePlugConnectsAgain) {
    start();
    ASSERT_TRUE(app->deviceConnected());
    hx::log::Capture log;
    std::string out = printed([&] {
        harness->bus()->unplug(harness->port());
        settle();
    });
    // The device on the harness port was connected at start; unplugging it must clear the USB
    // flag, the driver flag and the bridge's own connected state, and "Interface removed" must be
    // printed exactly once.
    char removed[64];
    std::snprintf(removed, sizeof removed, "Device 0x%08x removed.", 0u);
    EXPECT_NE(out.find(" removed."), std::string::npos) << out;
    EXPECT_EQ(count(out, "Interface removed"), 1u) << out;
    EXPECT_NE(log.text().find("usbDisconnect"), std::string::npos);
    EXPECT_NE(log.text().find("driverDisconnect"), std::string::npos);
    expectWarnings(log, {"usbDisconnect", "driverDisconnect"});
    EXPECT_FALSE(app->deviceConnected());
    EXPECT_FALSE(app->usbConnected());
    EXPECT_FALSE(app->driverConnected());
    EXPECT_FALSE(app->usbBridge()->isDeviceConnected());

    // A different serial is plugged, so reconnecting does not depend on the returning device being
    // the same one.
    out = printed([&] {
        plug("SN0003");
        settle();
    });
    EXPECT_EQ(count(out, "YES."), 1u) << out;
    EXPECT_TRUE(app->deviceConnected());
    EXPECT_EQ(app->halBridge()->selectedDevice(), firstDevice());
}

TEST_F(Helper, ASecondDeviceComesAndGoesWhileTheFirstStaysConnected) {
    start();
    ASSERT_TRUE(app->deviceConnected());
    // The held service and the selected device are saved, so the checks below can show the second
    // device never replaced them.
    const io_service_t first = app->usbBridge()->connectedService();
    ZrOSXDevice* selected = app->halBridge()->selectedDevice();
    std::string out = printed([&] {
        const uint8_t second = plug("SN0009");
        settle();
        unplug(second);
        settle();
    });
    // The second device's arrival prints "NO.", and one " added." and one " removed." line. No
    // "Interface removed" appears, because the held interface belongs to the first device.
    EXPECT_NE(out.find("NO."), std::string::npos) << out;
    EXPECT_EQ(count(out, " added."), 1u) << out;
    EXPECT_EQ(count(out, " removed."), 1u) << out;
    EXPECT_EQ(out.find("Interface removed"), std::string::npos) << out;
    EXPECT_TRUE(app->deviceConnected());
    EXPECT_EQ(app->usbBridge()->connectedService(), first);
    EXPECT_TRUE(app->usbBridge()->hasDeviceInterface());
    EXPECT_EQ(app->halBridge()->selectedDevice(), selected);

    out = printed([&] {
        harness->bus()->unplug(harness->port());
        settle();
    });
    EXPECT_EQ(count(out, "Interface removed"), 1u) << out;
    EXPECT_FALSE(app->deviceConnected());
}

TEST_F(Helper, StateChange35LaunchesThePanelThroughTheHeldDevice) {
    start();
    ASSERT_TRUE(app->deviceConnected());
    const int pid = int(::getpid());
    char called[96], command[128];
    // The log line and the launch command both carry this process's pid.
    std::snprintf(called, sizeof called, ">>>>>>>>> STC_LAUNCHCONTROLPANEL called by %d\n", pid);
    std::snprintf(command, sizeof command, "open -b com.korvex.hx5100.control --args %d", pid);
    {
        hx::log::Capture log;
        // In the first block no program is registered for the bundle, so the command is recorded
        // and logged, but system() finds nothing to run.
        harness->service()->messageToClients(35, 0, 0, 0);
        settle();
        const std::string lines = log.text();
        EXPECT_NE(lines.find(called), std::string::npos) << lines;
        EXPECT_NE(lines.find(std::string("Open panel with command: ") + command),
                  std::string::npos);
        EXPECT_NE(lines.find("system: no program for bundle com.korvex.hx5100.control"),
                  std::string::npos);
        EXPECT_EQ(hx::sys::systemCommands(), std::vector<std::string>{command});
        // The driver API's event 6 changed nothing.
        EXPECT_TRUE(app->deviceConnected());
        EXPECT_TRUE(app->driverConnected());
    }
    {
        // The explicit length of 17 keeps the terminating NUL byte inside the fake process's name
        // string. With this process listed, the panel counts as already running, and no second
        // command is recorded.
        hx::sys::addFakeProcess(
            {4242, std::string("Korvex HX-5100 M\0", 17), "Korvex HX-5100", 'S', 501});
        hx::log::Capture log;
        harness->service()->messageToClients(35, 0, 0, 0);
        settle();
        EXPECT_NE(log.text().find("is already running"), std::string::npos) << log.text();
        EXPECT_EQ(hx::sys::systemCommands().size(), 1u);
        hx::sys::clearFakeProcesses();
    }
    {
        const std::string mark = root.path() + "/panel-args";
        // When launched, the shell gets the mark file as $0 and the pid as its following argument.
        // It appends "$*" to the mark file, so the file must contain just the pid.
        hx::sys::registerBundleProgram("com.korvex.hx5100.control",
                                       {"/bin/sh", "-c", "printf '%s' \"$*\" >> \"$0\"", mark});
        harness->service()->messageToClients(35, 0, 0, 0);
        settle();
        // Waiting for launched programs before reading ensures the shell has finished writing the
        // mark file.
        hx::sys::waitForLaunchedPrograms();
        std::ifstream in(mark);
        std::string args((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(args, std::to_string(pid));
        // Two commands in total: the first block's launch and this one. The second block launched
        // nothing.
        EXPECT_EQ(hx::sys::systemCommands().size(), 2u);
    }
}

// One host runs many machines side by side: a control panel running on
// another machine (started under another path root) is not this machine's,
// and state change 35 launches the panel; one on this machine, or one of the
// host's own naming no root, is found running.
TEST_F(Helper, StateChange35LooksForThePanelOnItsOwnMachineOnly) {
    start();
    ASSERT_TRUE(app->deviceConnected());
    const std::string command =
        "open -b com.korvex.hx5100.control --args " + std::to_string(::getpid());
    struct Row {
        std::string panelRoot; // empty: the panel's process names none
        bool launched;
    };
    // The rows cover a panel under another root, under "/", under this machine's root, and with no
    // HX_ROOT at all. Only the last two count as this machine's panel.
    const Row rows[] = {
        {root.path() + "-other", true}, {"/", true}, {root.path(), false}, {"", false}};
    // Running total of expected launches, compared against the recorded commands after each row.
    size_t launches = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE("panel under \"" + row.panelRoot + "\"");
        std::string path = "PATH=/bin", panelRoot = "HX_ROOT=" + row.panelRoot;
        // When the row has no root, the second slot is null, so the child's environment ends after
        // PATH and names no root.
        char* env[] = {path.data(), row.panelRoot.empty() ? nullptr : panelRoot.data(), nullptr};
        // The child process exists only for this iteration, so each row is checked against a
        // single panel.
        hx::testsupport::SleepingChild panel("/Applications/Korvex HX-5100 Mixer", env);
        hx::log::Capture log;
        harness->service()->messageToClients(35, 0, 0, 0);
        settle();
        const std::string lines = log.text();
        if (row.launched) ++launches;
        EXPECT_EQ(lines.find("Open panel with command: " + command) != std::string::npos,
                  row.launched)
            << lines;
        EXPECT_EQ(lines.find("is already running") != std::string::npos, !row.launched) << lines;
        EXPECT_EQ(hx::sys::systemCommands().size(), launches);
    }
}

TEST_F(Helper, ARefusedPlugInOrAFailedUSBBridgeLeavesTheRoadUnconnected) {
    {
        // The refused plug-in is reported on stdout with the error code in hex. The driver road
        // still connects, but without the USB road the device never counts as connected.
        hx::iokit::refuseNextPlugIn(kIOReturnNoResources);
        hx::log::Capture log;
        const std::string out = start();
        char line[64];
        std::snprintf(line, sizeof line, "--unable to create plugin err 0x%x\n",
                      unsigned(kIOReturnNoResources));
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(log.text().find("usbConnect"), std::string::npos);
        EXPECT_FALSE(app->usbConnected());
        EXPECT_TRUE(app->driverConnected());
        EXPECT_FALSE(app->deviceConnected());
        // Cleans up by hand, as TearDown would, so the second block's start() builds a new app on
        // a settled loop.
        app->usbBridge()->IOTerm();
        app.reset();
        settle();
    }
    {
        // When the USB bridge fails to initialize, the app keeps no bridge, and the driver road
        // never connects either.
        USBBridge::failNextInit();
        hx::log::Capture log;
        start();
        EXPECT_NE(log.text().find("Could not initialize USB."), std::string::npos);
        expectWarnings(log, {"Could not initialize USB."});
        EXPECT_EQ(app->usbBridge(), nullptr);
        EXPECT_FALSE(app->driverConnected());
        EXPECT_EQ(log.text().find("driverConnect"), std::string::npos);
    }
}

TEST_F(Helper, DeviceRequestsGoThroughTheHeldInterface) {
    harness->bus()->unplug(harness->port());
    hx::kern::waitQuiet();
    start();
    uint8_t reply[8] = {};
    // With no device held, the request fails without reaching any device, isUSB2Device returns -1
    // and there is no product string.
    EXPECT_EQ(app->usbBridge()->USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
                  0x56, 0xC0, 0, 0, 8, reply),
              IOReturn(0xE00002D9));
    EXPECT_EQ(app->usbBridge()->isUSB2Device(), -1);
    EXPECT_EQ(app->usbBridge()->getProductString(), nullptr);

    // The model is plugged directly rather than through plug(), so the test keeps its pointer to
    // read the trace; its port is still recorded for TearDown.
    auto model = hx5100("SN0004");
    extra.push_back(harness->bus()->plug(model));
    settle();
    ASSERT_TRUE(app->deviceConnected());
    // The trace is cleared after connection, so it holds only the requests this test sends.
    model->clearTrace();
    ASSERT_EQ(app->usbBridge()->USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
                  0x56, 0xC0, 0, 0, 8, reply),
              kIOReturnSuccess);
    EXPECT_EQ(reply[0], 4);  // build
    EXPECT_EQ(reply[1], 1);  // major
    EXPECT_EQ(reply[2], 23); // minor x 10 + patch
    std::vector<uint8_t> big(4097);
    // A 4097-byte request is rejected as a bad argument. The trace holding a single entry shows
    // this request never reached the device.
    EXPECT_EQ(app->usbBridge()->USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
                  0x56, 0xC0, 0, 0, 4097, big.data()),
              kIOReturnBadArgument);
    EXPECT_EQ(model->trace().size(), 1u);
    EXPECT_EQ(app->usbBridge()->isUSB2Device(), 1);
    ASSERT_NE(app->usbBridge()->getProductString(), nullptr);
    EXPECT_GT(std::string(app->usbBridge()->getProductString()).size(), 0u);
    EXPECT_EQ(app->usbBridge()->getPID(), kKorvexHX5100ProductID);
}

} // namespace
