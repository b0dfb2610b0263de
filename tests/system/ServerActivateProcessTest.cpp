// Two activators of one fresh HX-5100 in two processes, over the process
// transport against a kernel host the test starts: the audio server device
// in this process (its settings in the server host's storage, activated on
// the plug-in's queue, the kernel's messages heard there as discovery
// registers them) and the device layer's object in another process, both
// opening at once. The shared configuration counter lets exactly one of
// them restore; both end initialised and the counter is given back. The
// host's log goes to a file the checks read; waits are bounded only to end
// a broken run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "abi/ServiceClass.h"
#include "device/DriverConnection.h"
#include "device/ZrOSXDevice.h"
#include "platform/coreaudio/ServerHost.h"
#include "plugins/server/CADispatchQueue.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/MachineControlClient.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "tests/plugins/server/ServerDriverReference.h"
#include "tests/support/KernelHostChild.h"
#include "tests/support/KernelHostEnvironment.h"
#include "tests/support/KernelHostParts.h"
#include "tests/system/RestoringPart.h"

namespace fs = std::filesystem;

namespace {

std::string gRoot;
std::string gHostPath;
std::string gHostLog;

using hx::testsupport::occurrences;
using hx::testsupport::release;
using hx::testsupport::serviceCount;
using hx::testsupport::services;

// The host's log from byte `from` on.
std::string hostLog(std::size_t from = 0) {
    return hx::testsupport::logFrom(gHostLog, from);
}

std::size_t hostLogSize() {
    return hx::testsupport::logSize(gHostLog);
}

// Waits until done() or a generous bound of wall time (the kernel host runs
// on its own).
template <typename Done> bool waitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- The other process
//
// The test binary started again with HX_SA_ROLE "restore N": opens a device
// layer object on the N-th service as an ordinary user once a line arrives
// on stdin; answers "ready 1" before the wait and "init <0|1>" after, and
// holds the object until its stdin ends.
int runRole(const std::string& role, const char* hostPath) {
    if (!hostPath || !hx::iokit::useProcessTransport(hostPath)) return 2;
    if (role.rfind("restore ", 0) != 0) return 5;
    const std::size_t index = std::stoul(role.substr(8));
    const auto list = services();
    if (index >= list.size()) return 3;
    if (const int code = systemtest::restoreAsUser(list[index])) return code;
    release(list);
    return 0;
}

const int gRole = [] {
    if (const char* role = std::getenv("HX_SA_ROLE"))
        ::_exit(runRole(role, std::getenv("HX_SA_HOST")));
    return 0;
}();

// The running part: the test binary again, in the role given.
struct Part : hx::testsupport::ProcessPart {
    bool start(const std::string& role) {
        return startSelf("hx_test_system_server_activate_process",
                         {"HX_SA_ROLE=" + role, "HX_SA_HOST=" + gHostPath, "HX_ROOT=" + gRoot});
    }
};

// The kernel host for the whole program; this process and the host share
// the simulated machine's root.
class HostEnvironment : public hx::testsupport::KernelHostEnvironment {
public:
    HostEnvironment() : KernelHostEnvironment(HXSIM_PATH, "/tmp/hxsa.XXXXXX", "kernel-host.log") {}
    void SetUp() override {
        KernelHostEnvironment::SetUp();
        gRoot = root();
        gHostLog = gRoot + "/kernel-host.log";
        gHostPath = hostPath();
    }
};

const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

void forwardInterest(void* refCon, io_service_t, natural_t type, void* argument) {
    static_cast<QnASPlugInDevice*>(refCon)->PropertyNotificationHandler(type, argument);
}

TEST(ServerActivateProcess, AServerDeviceAndAnotherProcessOpeningAFreshDeviceRestoreItOnce) {
    hx::iokit::MachineControlClient control;
    ASSERT_TRUE(control.connect(gHostPath));
    hx::sys::setOwnUid(501);
    // The server host with its storage. The plug-in's discovery, which the
    // driver's Initialize starts, is kept out (a refused power-state
    // interest drops a device it finds): the device here is the test's own.
    hx::coreaudio::ServerHost host;
    hx::iokit::failNextPowerStateInterest(kIOReturnNoResources);
    ASSERT_EQ(host.loadDriver(hx::test::serverDriverReference()), 0);
    QnASPlugInPlugIn::GetInstance()->_StopDeviceListNotifications();
    hx::iokit::failNextPowerStateInterest(0); // unused when no service was there

    const std::size_t before = serviceCount();
    ASSERT_EQ(control.plug(), kIOReturnSuccess);
    ASSERT_TRUE(waitFor([&] { return serviceCount() > before; }));
    auto list = services();
    const std::size_t index = list.size() - 1;
    const io_service_t service = list[index];
    DriverConnection watch(service);
    ASSERT_TRUE(watch.ioIsOpen());
    ASSERT_EQ(watch.driverSM()->mConfigured, 0u);
    const std::size_t from = hostLogSize();

    const AudioObjectID id = QnASPlugInObjectMap::GetNextObjectID();
    auto* device = new QnASPlugInDevice(id, service);
    QnASPlugInObjectMap::MapObject(id, device);
    CADispatchQueue& queue = QnASPlugInPlugIn::GetInstance()->GetDispatchQueue();
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(port, queue.GetDispatchQueue());
    io_object_t note = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest, &forwardInterest,
                                               device, &note),
              KERN_SUCCESS);

    Part other;
    ASSERT_TRUE(other.start("restore " + std::to_string(index)));
    ASSERT_EQ(hx::testsupport::readLineAfter(other.out, "ready "), "1");
    // Both open at once: the other process on this line, the server device
    // on the plug-in's queue (where discovery activates it).
    ASSERT_EQ(::write(other.in, "g", 1), 1);
    queue.Dispatch(true, [device] { device->Activate(); });
    EXPECT_EQ(hx::testsupport::readLineAfter(other.out, "init "), "1");
    EXPECT_TRUE(device->IsActive());
    EXPECT_TRUE(waitFor([&] { return device->isInitialised(); }));
    // One restore reached the kernel: its mixer mode opens it, its mixer
    // values close it.
    EXPECT_TRUE(waitFor([&] { return occurrences(hostLog(from), "Req_SetMixerValues") >= 1; }));
    EXPECT_NE(watch.driverSM()->mConfigured, 0u);
    const std::string log = hostLog(from);
    EXPECT_EQ(occurrences(log, "Req_SetMixerMode"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Req_SetMixerValues"), 1u) << log;
    EXPECT_EQ(audiosm::load32(reinterpret_cast<const char*>(watch.driverSM()) +
                              offsetof(DriverSM, mNewConfigPending)),
              0u)
        << "the token is given back";
    EXPECT_EQ(other.end(), 0);

    queue.Dispatch(true, [device] { device->Deactivate(); });
    IOObjectRelease(note);
    IONotificationPortDestroy(port);
    host.shutdown();
    QnASPlugInPlugIn::sHost = nullptr;
    QnASPlugInObjectMap::UnmapObject(id, device);
    release(list);
    hx::sys::resetProcessOverrides();
}

} // namespace
