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
