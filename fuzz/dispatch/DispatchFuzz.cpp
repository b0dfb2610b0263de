// Arbitrary control request records, alone and in sequences, through the
// dispatcher of a configured, streaming HX-5100 on the simulated bus.
//
// Input: a first byte whose bit 0, when set, sends the records without a
// requester; then up to four records, each a request code (u32), a length
// (u16, taken modulo 1,537) and that many bytes of the record's data; the
// rest of the 1,540-byte record is zero, and missing bytes read as zero.
// A record is only as long as the bytes that matter to it, so a mutation
// lands on its code or its arguments, not on the zeros after them. Each
// record is copied into a buffer of exactly its size, so a read or write
// past it is caught. Every result must be one the dispatcher or a USB
// transfer gives. Afterwards the device must configure and stream again;
// when a record ended the service (re-enumeration, a replug request) or
// entered firmware-update mode, the device is plugged in afresh first.
// While fuzzing, a device the records left configured as the check left it
// and still streaming only has to show its stream moving (its input frame
// position advances); replayed, every input configures it afresh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/common/FuzzInput.h"
#include "fuzz/common/MachineFuzzFlags.h"
#include "abi/AudioSM.h"
#include "abi/QN_Dispatch.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "driver/engine/ZrProductTable.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/kern/WorkQueue.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"

namespace {

constexpr size_t kRecord = sizeof(QN_Dispatch);
constexpr size_t kRecordData = kRecord - offsetof(QN_Dispatch, data);
constexpr size_t kMaxRecords = 4;

// Inputs run, and of them the ones after which the device was configured
// and started afresh or plugged in afresh, told at exit.
uint64_t gInputs = 0;
uint64_t gReconfigured = 0;
uint64_t gReplugged = 0;

struct Machine {
    // The bus, the driver's threads and this one run on the virtual clock:
    // the driver's pauses take no wall time while nothing else runs.
    Machine() : clock(hx::clock::VirtualClock::kDefaultStart) {
        ZrLoadDriverPersonalities();
        bus = std::make_unique<hx::usb::Bus>(hx::usb::BusOptions{0x1000, 2, 2});
        plug();
    }

    void plug() {
        model = std::make_shared<hx::usb::devices::HX5100Model>(
            uint8_t(kUSBHostConnectionSpeedHigh),
            hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100, "K",
                                             "HX", "S1"});
        port = bus->plug(model, 1);
        hx::kern::waitQuiet();
        svc = findService();
        if (!svc) die("no service after plug");
        client = new IOUserClient;
        client->init();
        svc->userClientListNewClient(client);
        // No firmware updater runs.
        IOUserClient* none = nullptr;
        svc->newUserClient(kernel_task, nullptr, 4, &none);
    }

    void unplug() {
        if (svc) {
            svc->userClientListClientClosed(client);
            svc->release();
            svc = nullptr;
        }
        if (client) client->release();
        client = nullptr;
        bus->unplug(port);
        hx::kern::waitQuiet();
    }

    ZrKernelDeviceKorvexHX5100* findService() {
        IOUSBHostDevice* dev = bus->copyDevice(port);
        if (!dev) return nullptr;
        ZrKernelDeviceKorvexHX5100* s = nullptr;
        OSIterator* it = dev->getClientIterator();
        while (OSObject* o = it ? it->getNextObject() : nullptr)
            if ((s = OSDynamicCast(ZrKernelDeviceKorvexHX5100, o))) {
                s->retain();
                break;
            }
        if (it) it->release();
        dev->release();
        return s;
    }

    // The device streams again after what the records did, else stop.
    // `quick`: a device still configured as the last check left it only
    // has to keep streaming.
    void checkStreams(bool quick) {
        hx::kern::waitQuiet();
        ZrKernelDeviceKorvexHX5100* now = findService();
        const bool same = now == svc;
        if (now) now->release();
        if (!same || svc->getDevice()->getFwUpdaterState() != kFwUpdaterNotActive) {
            unplug();
            plug();
            ++gReplugged;
            quick = false;
        }
        ZrDevice* dev = svc->getDevice();
        const QnChannelSettings s{48000, 2, 24, 2, 24, 0};
        if (quick && streamsAsConfigured(*dev, s)) return;
        ++gReconfigured;
        svc->dispatchLock().lockMutex("fuzz");
        const bool configured = dev->onPrepareNewConfig(s, 0, true);
        if (configured) dev->startStreamAfterConfig();
        const bool streaming = dev->isStreamingStarted();
        svc->dispatchLock().unlock();
        if (!configured || !streaming) die("the device no longer configures and streams");
    }

    // Configured with these settings, streaming, and its input moves
    // within 100 ms of the virtual clock (the first input of a new stream
    // comes some 50 ms after its start).
    bool streamsAsConfigured(ZrDevice& dev, const QnChannelSettings& s) {
        const QnChannelSettings& now = dev.getCurrentSettings();
        if (!dev.isConfigured() || !dev.isStreamingStarted() || now.Frequency != s.Frequency ||
            now.InChannels != s.InChannels || now.OutChannels != s.OutChannels ||
            now.InResolution != s.InResolution || now.OutResolution != s.OutResolution)
            return false;
        const AudioSMWriter& ring = dev.getInputRing();
        const uint64_t before = ring.getFramePos();
        for (int ms = 0; ms < 100; ++ms) {
            hx::clock::sleepFor(1000000);
            if (ring.getFramePos() > before) return true;
        }
        return false;
    }

    [[noreturn]] static void die(const char* why) {
        std::fprintf(stderr, "dispatch fuzz: %s\n", why);
        std::abort();
    }

    hx::clock::VirtualClock clock;
    std::unique_ptr<hx::usb::Bus> bus;
    std::shared_ptr<hx::usb::devices::HX5100Model> model;
    uint8_t port = 0;
    ZrKernelDeviceKorvexHX5100* svc = nullptr;
    IOUserClient* client = nullptr;
};

// Set when libFuzzer runs the target (the replay never calls the
// initialiser): only then may the full configuration check be skipped.
bool gFuzzing = false;

Machine& machine() {
    static Machine* m = [] {
        if (!std::getenv("HX_LOG")) setenv("HX_LOG", "0", 0);
        auto* created = new Machine;
        created->checkStreams(false);
        return created;
    }();
    return *m;
}

bool listedResult(IOReturn r) {
    switch (r) {
    case kIOReturnSuccess:
    case kIOReturnBadArgument:
    case kIOReturnNotOpen:
    case kIOReturnIOError:
    // A raw device request answers its transfer's status.
    case kIOReturnError:
    case kIOReturnNoDevice:
    case kIOReturnAborted:
    case kIOReturnTimeout:
    case kIOReturnNotResponding:
    case kIOReturnDeviceError:
    case IOReturn(kUSBHostReturnPipeStalled):
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    gFuzzing = true;
    hxfuzz::addMachineFuzzFlags(argc, argv);
    std::atexit([] {
        // The machine's time that passed: with the process's processor time,
        // what a virtual millisecond costs.
        const uint64_t ran = hx::clock::isVirtual()
                                 ? hx::clock::nowNanos() - hx::clock::VirtualClock::kDefaultStart
                                 : 0;
        std::fprintf(stderr,
                     "dispatch fuzz: %llu inputs, %llu configured afresh, %llu plugged in afresh, "
                     "%llu virtual ms\n",
                     (unsigned long long)gInputs, (unsigned long long)gReconfigured,
                     (unsigned long long)gReplugged, (unsigned long long)(ran / 1000000));
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    hxfuzz::Input in{data, size};
    const bool noRequester = in.u8() & 1;
    Machine& m = machine();
    ++gInputs;
    for (size_t i = 0; i < kMaxRecords && in.n; ++i) {
        // A heap block of exactly one record: asan sees any access past it.
        auto* rec = static_cast<QN_Dispatch*>(std::calloc(1, kRecord));
        rec->code = in.u32();
        const size_t length = size_t(in.u16()) % (kRecordData + 1);
        in.bytes(reinterpret_cast<uint8_t*>(rec) + offsetof(QN_Dispatch, data), length);
        m.svc->dispatchLock().lockMutex("fuzz");
        ZrDevice* dev = m.svc->getDevice();
        const IOReturn r =
            noRequester ? dev->onDispatch(rec) : dev->onDispatchStreaming(m.client, rec);
        m.svc->dispatchLock().unlock();
        std::free(rec);
        if (!listedResult(r)) {
            std::fprintf(stderr, "dispatch fuzz: result 0x%08X\n", unsigned(r));
            std::abort();
        }
        // A record that took the device off the bus ends the sequence.
        hx::kern::waitQuiet();
        ZrKernelDeviceKorvexHX5100* now = m.findService();
        const bool same = now == m.svc;
        if (now) now->release();
        if (!same) break;
    }
    m.checkStreams(gFuzzing);
    hxfuzz::leakCheckAfterInput("dispatch");
    return 0;
}
