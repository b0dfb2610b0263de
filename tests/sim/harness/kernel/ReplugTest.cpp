// Machine::replug puts a machine back as boot left it: after a client
// configured the device and streamed (and is still attached when the
// device goes), the re-plugged machine answers a new client as a freshly
// booted one does (the driver's shared area byte for byte, the device's
// configuration and interfaces, the driver's state), and a full client then
// streams on it, for each kind of device in the table.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "abi/DriverSM.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessMachine.h"

namespace {

using hx::harness::ClientHarness;
using hx::harness::DeviceKind;
using hx::harness::HarnessOptions;

// What a new client and the machine see of a device nobody has used yet.
struct Answers {
    std::string driverClass;
    bool configured = true;
    bool streaming = true;
    uint32_t fwUpdater = 0;
    uint8_t configurationValue = 0;
    std::vector<int> alternates;
    uint32_t sampleRate = 0;
    std::vector<uint8_t> flash;
    IOReturn updaterOpen = kIOReturnSuccess;
    IOReturn audioOpen = kIOReturnError;
    IOReturn midiOpen = kIOReturnError;
    std::vector<uint8_t> driverSM;

    bool operator==(const Answers&) const = default;
};

void PrintTo(const Answers& a, std::ostream* os) {
    *os << a.driverClass << " configured " << a.configured << " streaming " << a.streaming
        << " updater " << a.fwUpdater << " configuration " << int(a.configurationValue) << " rate "
        << a.sampleRate << " opens " << a.updaterOpen << "/" << a.audioOpen << "/" << a.midiOpen
        << " alternates";
    for (int alt : a.alternates)
        *os << ' ' << alt;
    uint64_t sum = 0;
    for (uint8_t b : a.driverSM)
        sum = sum * 131 + b;
    for (uint8_t b : a.flash)
        sum = sum * 131 + b;
    *os << " shared area and flash digest " << sum;
}

Answers answers(ClientHarness& h, int pid) {
    Answers a;
    a.driverClass = h.machine().facts().driverClass;
    ZrDevice* d = h.device();
    if (!d) return a;
    a.configured = d->isConfigured();
    a.streaming = d->isStreamingStarted();
    a.fwUpdater = uint32_t(d->getFwUpdaterState());
    const auto model = h.model();
    a.configurationValue = model->configurationValue();
    for (uint8_t i = 0; i < 8; ++i)
        a.alternates.push_back(model->alternateSetting(i) ? int(*model->alternateSetting(i)) : -1);
    a.sampleRate = model->sampleRate();
    a.flash = model->flashBytes(0, hx::usb::devices::HX5100Model::kFlashSize);
    task_t t = hx::kern::createTask(pid, "answers", 501);
    io_connect_t c = MACH_PORT_NULL, midi = MACH_PORT_NULL;
    // As a user's process opens it: the firmware updater's type first (no
    // updater runs: never a client), then the audio client.
    a.updaterOpen = hx::kern::connectionOpen(h.service(), t, 4, &c);
    a.audioOpen = hx::kern::connectionOpen(h.service(), t, 0, &c);
    a.midiOpen = hx::kern::connectionOpen(h.service(), t, 1, &midi);
    mach_vm_address_t sm = 0;
    mach_vm_size_t size = 0;
    if (a.audioOpen == kIOReturnSuccess &&
        hx::kern::connectionMap(c, 1, &sm, &size) == kIOReturnSuccess) {
        const auto* b = reinterpret_cast<const uint8_t*>(sm);
        a.driverSM.assign(b, b + size);
    }
    hx::kern::killTask(t);
    hx::kern::waitQuiet();
    return a;
}

HarnessOptions optionsFor(DeviceKind kind) {
    HarnessOptions o;
    o.device = kind;
    if (kind != DeviceKind::HX5100) o.rate = 48000;
    if (kind == DeviceKind::Farlane2) o.channels = 4;
    return o;
}

class Replug : public ::testing::TestWithParam<DeviceKind> {};

TEST_P(Replug, AMachineRepluggedAfterStreamingAnswersAsAFreshBootDoes) {
    const HarnessOptions o = optionsFor(GetParam());
    Answers fresh;
    {
        ClientHarness h(o);
        ASSERT_TRUE(h.boot()) << h.lastError();
        fresh = answers(h, 2001);
    }
    ASSERT_EQ(fresh.audioOpen, kIOReturnSuccess);
    ASSERT_FALSE(fresh.driverSM.empty());
    EXPECT_FALSE(fresh.configured);

    ClientHarness h(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(200000);
    ASSERT_TRUE(h.device()->isConfigured());
    ASSERT_GT(h.report().framesIn, 0u);
    const ZrKernelDeviceKorvexHX5100* used = h.service();
    // A used device differs from a fresh one before the reset.
    ASSERT_NE(answers(h, 2002), fresh);

    ASSERT_TRUE(h.machine().replug()) << h.machine().lastError();
    EXPECT_NE(h.service(), used);
    EXPECT_EQ(answers(h, 2003), fresh);

    // A new client configures and streams on the re-plugged machine.
    h.replaceClient(o);
    ASSERT_TRUE(h.start()) << h.lastError();
    h.run(200000);
    EXPECT_TRUE(h.device()->isConfigured());
    EXPECT_GT(h.report().framesIn, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Replug,
                         ::testing::Values(DeviceKind::HX5100, DeviceKind::Farlane2,
                                           DeviceKind::Bulk, DeviceKind::Interrupt));

} // namespace
