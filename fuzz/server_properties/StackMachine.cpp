// The whole-stack machine of the server property fuzz target: the bus with
// the simulated HX-5100, the kernel driver and its service, reached through
// the IOKit stand-in in process, on the virtual clock (the client harness's
// machine). The server host loads the plug-in's driver interface; its
// Initialize finds the service as discovery does, so the device has its
// interest registration and its kernel connection. The machine boots once;
// a device that left (a state change unlists it) or went inactive is
// replaced by a fresh HX-5100 on the port, found again by discovery.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "abi/ProductIdentities.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "fuzz/server_properties/PropertiesMachine.h"
#include "fuzz/common/ScratchFolder.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/kern/IOLib.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "plugins/server/QnASPlugInPlugIn.h"

extern AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr;

namespace serverfuzz {

namespace {

constexpr Float64 kRate = 48000; // the rate a booted device runs at
constexpr AudioObjectPropertyAddress kNominalRate{hx::coreaudio::fourCC("nsrt"),
                                                  kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMaster};

struct Machine {
    hx::test::TempRoot root;
    std::unique_ptr<hx::harness::ClientHarness> harness;
    uint8_t port = 0;
    std::unique_ptr<hx::coreaudio::ServerHost> host;
};
// Lives with the process, as the plug-in does.
Machine* gMachine = nullptr;

void settleQueues() {
    hx::kern::waitQuiet();
    gMachine->host->settle();
}

// Whether one of the kernel's listed devices passes the test.
bool anyKernelDevice(bool (*test)(const ZrDevice&)) {
    bool found = false;
    for (IOService* service : hx::kern::copyServicesOfClass("ZrKernelDeviceKorvexHX5100")) {
        const ZrDevice* device = static_cast<ZrKernelDeviceKorvexHX5100*>(service)->getDevice();
        found = found || (device && test(*device));
        service->release();
    }
    return found;
}

// Recoveries waited for and re-plugs made, with the machine's time each
// took: told at exit.
struct Waits {
    uint64_t recoveries = 0, recoveryNanos = 0, replugs = 0, replugNanos = 0;
} gWaits;

// The queues drained, and no stream recovery the last call set off still
// ahead. A channel change taken while streaming (a mixer mode) breaks the
// stream at the next input completion, a few frames later; the kernel then
// unconfigures, configures anew and resumes. A call made meanwhile would
// land before or after the break depending on the phase of the isochronous
// cycle (a start that lands after it waits for its client to be attached in
// vain), so virtual time runs on until the stream runs again.
void settle() {
    constexpr int kRecoverySteps = 2000; // 1 ms each
    settleQueues();
    if (!anyKernelDevice([](const ZrDevice& d) {
            return (d.isPendingChange() && d.isStreamingStarted()) || d.isStreamBroken();
        }))
        return;
    const uint64_t from = hx::clock::nowNanos();
    ++gWaits.recoveries;
    struct Charge {
        uint64_t from;
        ~Charge() { gWaits.recoveryNanos += hx::clock::nowNanos() - from; }
    } charge{from};
    for (int step = 0; step < kRecoverySteps; ++step) {
        gMachine->harness->idle(1000);
        settleQueues();
        if (anyKernelDevice([](const ZrDevice& d) {
                return d.isStreamingStarted() && !d.isPendingChange() && !d.isStreamBroken();
            }))
            return;
    }
}

// The plug-in's active device, taken from its list (held), or none.
bool takeListedDevice() {
    for (const auto& info : QnASPlugInPlugIn::GetInstance()->CopyDeviceList()) {
        QnASPlugInObject* o = QnASPlugInObjectMap::CopyObjectByObjectID(info.mDeviceObjectID);
        auto* d = dynamic_cast<QnASPlugInDevice*>(o);
        if (d && d->IsActive()) {
            gCurrent.device = d;
            gCurrent.id = info.mDeviceObjectID;
            return true;
        }
        if (o) QnASPlugInObjectMap::ReleaseObject(o);
    }
    return false;
}

// Virtual time runs in small steps until discovery lists an active device.
bool waitForDevice() {
    for (int i = 0; i < 300; ++i) {
        settle();
        if (takeListedDevice()) return true;
        gMachine->harness->idle(10000);
    }
    return false;
}

bool stillListed() {
    return listed(gCurrent.id) && gCurrent.device->IsActive();
}

void releaseDevice() {
    if (gCurrent.device) QnASPlugInObjectMap::ReleaseObject(gCurrent.device);
    gCurrent.device = nullptr;
    gCurrent.id = 0;
}

// The device's nominal rate, through the driver interface as the host asks
// it; 0 when the device does not answer.
Float64 nominalRate() {
    AudioServerPlugInDriverRef driver = &gAudioServerPlugInDriverInterfacePtr;
    Float64 now = 0;
    UInt32 size = 0;
    if ((*driver)->GetPropertyData(driver, gCurrent.id, 0, &kNominalRate, 0, nullptr, sizeof now,
                                   &size, &now) != 0)
        return 0;
    return now;
}

// A reproducer's starting rate (resetAfterInput says why inputs start at
// the rate the one before left), set as the host sets it.
void takeStartRate() {
    const char* text = std::getenv("HX_FUZZ_START_RATE");
    if (!text) return;
    const Float64 rate = std::strtod(text, nullptr);
    if (rate <= 0 || rate == nominalRate()) return;
    AudioServerPlugInDriverRef driver = &gAudioServerPlugInDriverInterfacePtr;
    (*driver)->SetPropertyData(driver, gCurrent.id, 0, &kNominalRate, 0, nullptr, sizeof rate,
                               &rate);
    replugIfGone();
    HX_FUZZ_REQUIRE(nominalRate() == rate);
}

} // namespace

void boot() {
    if (gMachine) return;
    hxfuzz::scratchFolder(); // the machine's path root lies in it
    gMachine = new Machine;
    prepareProcess();
    gMachine->harness = std::make_unique<hx::harness::ClientHarness>();
    HX_FUZZ_REQUIRE(gMachine->harness->boot());
    gMachine->port = gMachine->harness->port();
    hx::kern::waitQuiet();
    gMachine->host = std::make_unique<hx::coreaudio::ServerHost>();
    gCurrent.host = gMachine->host.get();
    HX_FUZZ_REQUIRE(gMachine->host->loadDriver(&gAudioServerPlugInDriverInterfacePtr) == 0);
    HX_FUZZ_REQUIRE(waitForDevice());
    // Discovery made it: the kernel's state changes reach it.
    HX_FUZZ_REQUIRE(QnASPlugInPlugIn::GetInstance()->CopyDeviceList().at(0).mInterestNotification !=
                    0);
    takeStartRate();
    std::atexit([] {
        std::fprintf(stderr,
                     "server properties stack: %llu stream recoveries waited for (%llu machine "
                     "ms), %llu re-plugs (%llu machine ms)\n",
                     (unsigned long long)gWaits.recoveries,
                     (unsigned long long)(gWaits.recoveryNanos / 1000000),
                     (unsigned long long)gWaits.replugs,
                     (unsigned long long)(gWaits.replugNanos / 1000000));
    });
}

void replugIfGone() {
    settle();
    if (stillListed()) return;
    const uint64_t from = hx::clock::nowNanos();
    ++gWaits.replugs;
    releaseDevice();
    hx::usb::Bus* bus = gMachine->harness->bus();
    bus->unplug(gMachine->port);
    settle();
    hx::usb::devices::HX5100Identity identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                              "KORVEX AUDIO",  "HX5100 USB",           "SN0001"};
    gMachine->port = bus->plug(
        std::make_shared<hx::usb::devices::HX5100Model>(kUSBHostConnectionSpeedHigh, identity));
    HX_FUZZ_REQUIRE(waitForDevice());
    gWaits.replugNanos += hx::clock::nowNanos() - from;
}

void sendStateChange(const QN_StateChange& change) {
    const std::vector<IOService*> services =
        hx::kern::copyServicesOfClass("ZrKernelDeviceKorvexHX5100");
    QN_StateChange record = change;
    for (IOService* service : services) {
        service->messageClients(kQnStateChangeMessage, &record, sizeof record);
        service->release();
    }
    settle();
}

// IO is stopped by the call that started it. The device's settings stay, the
// nominal rate included: the next input starts where this one left it, as
// over the scripted service (and as a host's next client meets the device).
// Setting the rate back cost as much as the change (the host performs it,
// the kernel stops, reconfigures and restarts the stream: 1.2 s of streamed
// virtual time), every input that changed it; and no check here depends on
// the rate the input starts at: each status is one the interface allows at
// any rate, the guard bytes are placed around the buffer the call was
// given, and the objects handed out are counted against those released
// within the input. An input reads the rate where it needs it. When the
// rate the inputs start at changes, the log says so, and
// HX_FUZZ_START_RATE=<Hz> makes a reproducer start there.
void resetAfterInput() {
    static Float64 announced = kRate;
    const Float64 now = nominalRate();
    if (now == 0 || now == announced) return;
    announced = now;
    std::fprintf(stderr,
                 "\nserver properties stack: the next inputs start at %.0f Hz "
                 "(HX_FUZZ_START_RATE=%.0f starts a reproducer there)\n",
                 now, now);
}

} // namespace serverfuzz
