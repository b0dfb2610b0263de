// Arbitrary control request records, alone and in sequences, through the
// dispatcher of a configured, streaming device on the simulated bus: the
// HX-5100, or another kind of device the driver serves (the Farlanes of
// both generations, the bulk-protocol device and its interrupt variant,
// the feedback device, the plain interrupt device).
//
// Input: a first byte whose bit 0, when set, sends the records without a
// requester, and which names the device when it is 0xE0 to 0xEB (bits 1 to
// 3; kindIndexOf), else the HX-5100; then up to four records, each a
// request code (u32), a length (u16, taken modulo 1,537) and that many
// bytes of the record's data; the rest of the 1,540-byte record is zero,
// and missing bytes read as zero.
// A record is only as long as the bytes that matter to it, so a mutation
// lands on its code or its arguments, not on the zeros after them. Each
// record is copied into a buffer of exactly its size, so a read or write
// past it is caught. Every result must be one the dispatcher or a USB
// transfer gives. Afterwards the device must configure and stream again;
// when a record ended the service (re-enumeration, a replug request) or
// entered firmware-update mode, the device is plugged in afresh first.
// While fuzzing, a device the records left configured as the check left it
// and still streaming only has to show its stream moving (its input frame
// position advances); replayed, every input configures it afresh. Each
// kind's machine is made when an input first names it and kept across
// inputs, as its last check left it.
//
// The fields the dispatcher checks against a bound (kBounds) add coverage
// of their own: each record's value of each such field falls in one of
// seven classes (far below its range, one below, its first value, inside,
// its last value, one past, far past), and each class of each field is a
// feature of the run. An input that brings a field to its edge or one past
// it is kept, even where a correct bound check takes the same branch for
// every value past it, so an off-by-one bound has its input in the corpus.
// The mutator writes these edges into a record a quarter of the time and
// leaves the rest to libFuzzer's own mutations.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "fuzz/common/FuzzInput.h"
#include "fuzz/common/MachineFuzzFlags.h"
#include "abi/AudioSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "driver/engine/ZrProductTable.h"
#include "driver/engine/config/ZrFrequencyRequests.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/kern/WorkQueue.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "sim/harness/kernel/HarnessTypes.h"

namespace {

constexpr size_t kRecord = sizeof(QN_Dispatch);
constexpr size_t kRecordData = kRecord - offsetof(QN_Dispatch, data);
constexpr size_t kMaxRecords = 4;

// A field of a request that the dispatcher checks against a bound: where it
// sits in the record's data (kCodeWord: the request code itself), its
// width and signedness, and the first and last values the bound lets
// through.
struct Bound {
    uint32_t code; // kEveryCode: every record
    int32_t offset;
    uint8_t width;
    bool isSigned;
    int64_t first, last;
};
constexpr uint32_t kEveryCode = 0xFFFFFFFF;
constexpr int32_t kCodeWord = -1;
constexpr unsigned kClasses = 7;

constexpr Bound kBounds[] = {
    {kEveryCode, kCodeWord, 4, false, 0, EQN_Last},
    {EQN_CanClockSource, 0, 4, false, 0, 2},
    {EQN_SetClockSource, 0, 4, false, 0, 2},
    {EQN_SetDigitalOutMode, 0, 4, false, 0, 1},
    {EQN_SetDigitalOutSelector, 0, 4, false, 0, 3},
    // The configuration: rate, inputs, outputs.
    {EQN_SetCurrentConfig, 0, 4, false, kZrMinRate, kZrMaxRate},
    {EQN_SetCurrentConfig, 4, 4, false, 0, 32},
    {EQN_SetCurrentConfig, 12, 4, false, 0, 32},
    // The raw device request: its length and recipient.
    {EQN_DeviceRequest, offsetof(QN_VendorOrClassRequest, uLength), 4, false, 0,
     sizeof(QN_VendorOrClassRequest::data)},
    {EQN_DeviceRequest, offsetof(QN_VendorOrClassRequest, eRecipient), 4, true, 0, 3},
    // The codecs: codec, register, value.
    {EQN_GetWolfsonRegister, 0, 2, false, 0, ZrDevice::kCodecs - 1},
    {EQN_GetWolfsonRegister, 2, 2, false, 0, ZrDevice::kCodecRegisters - 1},
    {EQN_SetWolfsonRegister, 0, 2, false, 0, ZrDevice::kCodecs - 1},
    {EQN_SetWolfsonRegister, 2, 2, false, 0, ZrDevice::kCodecRegisters - 1},
    {EQN_SetWolfsonRegister, 4, 2, false, 0, 0x1FF},
    // The routing: three input pairs, two output pairs.
    {EQN_GetRouting, 4, 4, false, 0, 2},
    {EQN_SetRouting, 4, 4, false, 0, 2},
    {EQN_GetRouting, 4, 4, false, 0, 1},
    {EQN_SetRouting, 4, 4, false, 0, 1},
    {EQN_SetMixerFraction, 0, 4, true, 0, 31},
    // The Sorvik configuration: rate, inputs, outputs.
    {EQN_SetSorvikConfigAndMap, 0, 4, false, kZrMinRate, kZrMaxRate},
    {EQN_SetSorvikConfigAndMap, 4, 4, false, 0, 8},
    {EQN_SetSorvikConfigAndMap, 12, 4, false, 0, 8},
};
constexpr size_t kBoundCount = sizeof kBounds / sizeof kBounds[0];

// libFuzzer reads the bytes of this section after every run as coverage
// of its own (and clears them before the next); elsewhere it is plain data.
__attribute__((section("__libfuzzer_extra_counters")))
uint8_t gBoundClasses[kBoundCount * kClasses];

int64_t fieldValue(const Bound& b, const QN_Dispatch& rec) {
    if (b.offset == kCodeWord) return rec.code;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(&rec.data) + b.offset;
    uint32_t raw = 0;
    std::memcpy(&raw, at, b.width); // little-endian
    if (!b.isSigned) return raw;
    if (b.width == 1) return int8_t(raw);
    if (b.width == 2) return int16_t(raw);
    return int32_t(raw);
}

unsigned valueClass(int64_t v, const Bound& b) {
    if (v < b.first - 1) return 0;
    if (v == b.first - 1) return 1;
    if (v == b.first) return 2;
    if (v < b.last) return 3;
    if (v == b.last) return 4;
    if (v == b.last + 1) return 5;
    return 6;
}

void countBoundClasses(const QN_Dispatch& rec) {
    for (size_t i = 0; i < kBoundCount; ++i) {
        const Bound& b = kBounds[i];
        if (b.code != kEveryCode && b.code != rec.code) continue;
        gBoundClasses[i * kClasses + valueClass(fieldValue(b, rec), b)] = 1;
    }
}

using hx::harness::DeviceKind;

// The device an input's records go to: the HX-5100, or the one a first byte
// of 0xE0 to 0xEB names by its bits 1 to 3 (bit 0 still tells whether the
// records have a requester): 0 a second-generation Farlane, 1 a
// first-generation one, 2 the bulk-protocol device, 3 its interrupt
// variant, 4 the feedback device, 5 the plain interrupt device. Every other
// first byte keeps the HX-5100.
constexpr DeviceKind kOtherKinds[] = {DeviceKind::Farlane2, DeviceKind::Farlane1,
                                      DeviceKind::Bulk,     DeviceKind::BulkInterrupt,
                                      DeviceKind::Feedback, DeviceKind::Interrupt};
constexpr size_t kKinds = 1 + sizeof kOtherKinds / sizeof kOtherKinds[0];

size_t kindIndexOf(uint8_t first) {
    if ((first & 0xF0) != 0xE0) return 0;
    const size_t other = (first >> 1) & 7;
    return other < kKinds - 1 ? 1 + other : 0;
}

DeviceKind kindAt(size_t index) {
    return index == 0 ? DeviceKind::HX5100 : kOtherKinds[index - 1];
}

// A device of another kind as the harness plugs it, with the channels its
// own product streams (the second-generation Farlane's product with four
// each way, the bulk interrupt variant's eight).
hx::harness::HarnessOptions optionsFor(DeviceKind kind) {
    hx::harness::HarnessOptions o;
    o.device = kind;
    o.rate = 48000;
    if (kind == DeviceKind::Farlane2) o.channels = 4;
    if (kind == DeviceKind::BulkInterrupt) o.channels = 8;
    // The device's own personality only: the HX-5100's machine loaded the
    // driver's list already.
    o.specific = [] { return static_cast<OSDictionary*>(nullptr); };
    return o;
}

// Inputs run, and of them the ones after which the device was configured
// and started afresh or plugged in afresh, and the ones on another kind
// than the input before, told at exit.
uint64_t gInputs = 0;
uint64_t gReconfigured = 0;
uint64_t gReplugged = 0;
uint64_t gKindChanges = 0;

// One device of one kind on its own bus, with the driver's service on it
// and a requester client; every machine on the one virtual clock.
struct Machine {
    explicit Machine(DeviceKind k) : kind(k) {
        const hx::harness::HarnessOptions o =
            kind == DeviceKind::HX5100 ? hx::harness::HarnessOptions{} : optionsFor(kind);
        settings = QnChannelSettings{o.rate,       hx::harness::inputChannels(o),
                                     o.resolution, hx::harness::outputChannels(o),
                                     o.resolution, 0};
        if (kind == DeviceKind::HX5100) {
            ownBus = std::make_unique<hx::usb::Bus>(hx::usb::BusOptions{0x1000, 2, 2});
        } else {
            harness = std::make_unique<hx::harness::Machine>(o);
            if (!harness->boot()) die(harness->lastError().c_str());
        }
        attach();
    }

    hx::usb::Bus* bus() { return harness ? harness->bus() : ownBus.get(); }
    uint8_t port() const { return harness ? harness->port() : ownPort; }

    // The driver's service on the device plugged in and a requester client
    // of it. The harness's machine plugs its device when it boots and when
    // re-plugged; the HX-5100 is plugged here.
    void attach() {
        if (harness) {
            if (!harness->service()) die("no service after plug");
            svc = harness->service();
            svc->retain();
        } else {
            model = std::make_shared<hx::usb::devices::HX5100Model>(
                uint8_t(kUSBHostConnectionSpeedHigh),
                hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                                 "K", "HX", "S1"});
            ownPort = ownBus->plug(model, 1);
            hx::kern::waitQuiet();
            svc = findService();
            if (!svc) die("no service after plug");
        }
        client = new IOUserClient;
        client->init();
        svc->userClientListNewClient(client);
        // No firmware updater runs.
        IOUserClient* none = nullptr;
        svc->newUserClient(kernel_task, nullptr, 4, &none);
    }

    void detach() {
        svc->userClientListClientClosed(client);
        svc->release();
        svc = nullptr;
        client->release();
        client = nullptr;
    }

    // The device unplugged and a new one in its power-on state plugged in.
    void replug() {
        detach();
        if (harness) {
            if (!harness->replug()) die(harness->lastError().c_str());
        } else {
            ownBus->unplug(ownPort);
            hx::kern::waitQuiet();
        }
        attach();
    }

    // Put aside while the inputs go to another kind of device; restore()
    // makes it ready for the check's configuration when an input names its
    // kind again. The devices of the other kinds leave the bus: the six kept
    // plugged in, even unconfigured, made each input of the HX-5100 four
    // times as costly in processor time (their bus and driver threads
    // waking with the virtual clock). The HX-5100 stays plugged in, neither
    // configured nor streaming: configured again it costs about half the
    // processor time of a switch that plugs it in afresh.
    void park() {
        if (harness) {
            detach();
            bus()->unplug(port());
        } else {
            ZrDevice* dev = svc->getDevice();
            svc->dispatchLock().lockMutex("fuzz");
            if (dev->isStreamingStarted()) dev->stopStreaming(true);
            if (dev->isConfigured()) svc->unconfigureDevice(false, "fuzz");
            svc->dispatchLock().unlock();
        }
        hx::kern::waitQuiet();
    }

    void restore() {
        if (!harness) return;
        if (!harness->replug()) die(harness->lastError().c_str());
        attach();
    }

    ZrKernelDeviceKorvexHX5100* findService() {
        IOUSBHostDevice* dev = bus()->copyDevice(port());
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
            replug();
            ++gReplugged;
            quick = false;
        }
        ZrDevice* dev = svc->getDevice();
        if (quick && streamsAsConfigured(*dev, left)) return;
        ++gReconfigured;
        svc->dispatchLock().lockMutex("fuzz");
        const bool configured = dev->onPrepareNewConfig(settings, 0, true);
        if (configured) dev->startStreamAfterConfig();
        const bool streaming = dev->isStreamingStarted();
        if (configured && streaming) left = dev->getCurrentSettings();
        svc->dispatchLock().unlock();
        if (!configured || !streaming) die("the device no longer configures and streams");
    }

    // Configured with these settings, streaming, and its input moves
    // within 100 ms of the virtual clock (the first input of a new stream
    // comes some 50 ms after its start).
    bool streamsAsConfigured(ZrDevice& dev, const QnChannelSettings& s) {
        const QnChannelSettings& now = dev.getCurrentSettings();
        // A suspended stream does not move: no need to watch it for 100 ms.
        if (!dev.isConfigured() || !dev.isStreamingStarted() || dev.isStreamingSuspended() ||
            now.Frequency != s.Frequency || now.InChannels != s.InChannels ||
            now.OutChannels != s.OutChannels || now.InResolution != s.InResolution ||
            now.OutResolution != s.OutResolution)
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

    const DeviceKind kind;
    // The configuration the check asks for, and the one the device took
    // (read under the dispatch lock): the second-generation Farlane takes
    // 24 bits as 32.
    QnChannelSettings settings{};
    QnChannelSettings left{};
    // The HX-5100 on a bus of its own; every other kind through the
    // harness's machine, which plugs it under its listed identity.
    std::unique_ptr<hx::usb::Bus> ownBus;
    std::shared_ptr<hx::usb::devices::HX5100Model> model;
    uint8_t ownPort = 0;
    std::unique_ptr<hx::harness::Machine> harness;
    ZrKernelDeviceKorvexHX5100* svc = nullptr;
    IOUserClient* client = nullptr;
};

// Set when libFuzzer runs the target (the replay never calls the
// initialiser): only then may the full configuration check be skipped.
bool gFuzzing = false;

// The machine of each kind, made when an input first names its kind and
// kept across inputs (never destroyed: the platform's own statics may be
// gone at exit). The HX-5100's comes first: it loads the driver's
// personalities and starts the one virtual clock.
Machine* gMachines[kKinds] = {};
hx::clock::VirtualClock* gClock = nullptr;
size_t gLastKind = 0;

Machine& machine(size_t kind) {
    if (!gClock) {
        if (!std::getenv("HX_LOG")) setenv("HX_LOG", "0", 0);
        gClock = new hx::clock::VirtualClock(hx::clock::VirtualClock::kDefaultStart);
        ZrLoadDriverPersonalities();
        gMachines[0] = new Machine(DeviceKind::HX5100);
        gMachines[0]->checkStreams(false);
    }
    if (kind != gLastKind) {
        ++gKindChanges;
        gMachines[gLastKind]->park();
        gLastKind = kind;
        if (gMachines[kind])
            gMachines[kind]->restore();
        else
            gMachines[kind] = new Machine(kindAt(kind));
        gMachines[kind]->checkStreams(false);
    }
    return *gMachines[kind];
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

// The periodic leak check (fuzz/common/MachineFuzzFlags.h), every 1,024
// inputs instead of 256: this machine's heap is some 300 MB, and a scan of
// it every 256 inputs was 7 % of the target's processor time (perf: the
// leak checker's chunk lookups and pointer scans). A block no longer
// reachable stays unreachable, so the check still finds every leak.
constexpr unsigned kLeakCheckEvery = 1024;

void leakCheckAfterInput() {
    if (!hxfuzz::periodicLeakCheck() || !__lsan_do_recoverable_leak_check ||
        gInputs % kLeakCheckEvery)
        return;
    if (__lsan_do_recoverable_leak_check() == 0) return;
    // A thread that is ending holds its thread-local destructor list where
    // the scan does not look for a moment: a leak still there a moment
    // later is one.
    std::fprintf(stderr, "dispatch fuzz: looking again in a moment (a thread may be ending)\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (__lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "dispatch fuzz: a leak arose in inputs %llu to %llu\n",
                     (unsigned long long)(gInputs - kLeakCheckEvery + 1),
                     (unsigned long long)gInputs);
        std::abort();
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
                     "%llu on another kind than the input before, %llu virtual ms\n",
                     (unsigned long long)gInputs, (unsigned long long)gReconfigured,
                     (unsigned long long)gReplugged, (unsigned long long)gKindChanges,
                     (unsigned long long)(ran / 1000000));
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    hxfuzz::Input in{data, size};
    const uint8_t first = in.u8();
    const bool noRequester = first & 1;
    Machine& m = machine(kindIndexOf(first));
    ++gInputs;
    for (size_t i = 0; i < kMaxRecords && in.n; ++i) {
        // A heap block of exactly one record: asan sees any access past it.
        auto* rec = static_cast<QN_Dispatch*>(std::calloc(1, kRecord));
        rec->code = in.u32();
        const size_t length = size_t(in.u16()) % (kRecordData + 1);
        in.bytes(reinterpret_cast<uint8_t*>(rec) + offsetof(QN_Dispatch, data), length);
        countBoundClasses(*rec);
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
    leakCheckAfterInput();
    return 0;
}

// libFuzzer's own mutations (absent from the replay, which never mutates).
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize)
    __attribute__((weak));

// A quarter of the time: one field of kBounds written at an edge of its
// range (one below, first, last, one past) or inside it, in a record of the
// input with that field's code; a record of another code takes the code
// over, or a new record is added. The input is written back as the target
// reads it (a record's length is the bytes it has).
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
    std::minstd_rand rng(seed);
    if (size < 2 || rng() % 4 != 0 || !LLVMFuzzerMutate)
        return LLVMFuzzerMutate ? LLVMFuzzerMutate(data, size, maxSize) : size;
    struct Record {
        uint32_t code;
        std::vector<uint8_t> data;
    };
    std::vector<Record> records;
    hxfuzz::Input in{data, size};
    const uint8_t flags = in.u8();
    while (records.size() < kMaxRecords && in.n) {
        Record r;
        r.code = in.u32();
        const size_t length = size_t(in.u16()) % (kRecordData + 1);
        r.data.assign(in.p, in.p + std::min(length, in.n));
        in.p += r.data.size();
        in.n -= r.data.size();
        records.push_back(std::move(r));
    }
    const Bound& b = kBounds[rng() % kBoundCount];
    std::vector<size_t> matching;
    for (size_t i = 0; i < records.size(); ++i)
        if (b.code == kEveryCode || records[i].code == b.code) matching.push_back(i);
    Record* r;
    if (!matching.empty()) {
        r = &records[matching[rng() % matching.size()]];
    } else if (records.size() < kMaxRecords && rng() % 2) {
        records.push_back({b.code, {}});
        r = &records.back();
    } else if (!records.empty()) {
        r = &records[rng() % records.size()];
        r->code = b.code;
    } else {
        records.push_back({b.code, {}});
        r = &records.back();
    }
    int64_t value;
    switch (rng() % 5) {
    case 0:
        value = b.first - 1;
        break;
    case 1:
        value = b.first;
        break;
    case 2:
        value = b.last;
        break;
    case 3:
        value = b.last + 1;
        break;
    default:
        value = b.first + int64_t(rng() % uint64_t(b.last - b.first + 1));
        break;
    }
    if (b.offset == kCodeWord) {
        r->code = uint32_t(value);
    } else {
        const size_t end = size_t(b.offset) + b.width;
        if (r->data.size() < end) r->data.resize(end, 0);
        const uint32_t raw = uint32_t(value);
        std::memcpy(r->data.data() + b.offset, &raw, b.width); // little-endian
    }
    std::vector<uint8_t> out{flags};
    for (const Record& each : records) {
        const uint8_t header[6] = {uint8_t(each.code),        uint8_t(each.code >> 8),
                                   uint8_t(each.code >> 16),  uint8_t(each.code >> 24),
                                   uint8_t(each.data.size()), uint8_t(each.data.size() >> 8)};
        out.insert(out.end(), header, header + 6);
        out.insert(out.end(), each.data.begin(), each.data.end());
    }
    if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
