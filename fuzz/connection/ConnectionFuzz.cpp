// Drives the kernel end of user connections with arbitrary sequences of
// opens, calls, maps, unmaps, closes and task deaths, on one booted HX-5100
// on the virtual clock that is kept across inputs (re-plugged as boot left
// it when its device went or was put into firmware-update mode; booted anew
// for an input on another kind of device). After an input that
// changed state a clean client could trip over, a clean client must still
// configure the device, attach its ring, read input, own the vendor port
// and attach to the MIDI port; replayed, every input is checked. Such an
// input left the device configured or streaming, changed what the state
// mark covers (StateMark.h: the driver's shared area, owners, ports, power
// state and the model's registers and flash), wrote into a mapping outside
// the memory the mark and the device's own areas cover (a client's ring or
// vendor blocks, the input ring's samples), or wrote into those areas (the
// MIDI and vendor areas, the input ring's header) and left them other than
// they were before it. An input that changed none of that is not followed
// by the check, which costs a configuration and a stop (some 650 ms of the
// machine's time). Each input
// starts on a device as it is after boot: unconfigured and not streaming,
// so the driver's pauses cost no bus frames unless the input starts the
// stream.
//
// Input: a first byte that names another device runs it on that device in
// place of the HX-5100 (0xFA a second-generation Farlane, 0xF1 a
// first-generation one, 0xF2 the bulk-protocol device, 0xF3 its interrupt
// variant, 0xF4 the feedback device, 0xF5 the plain interrupt device); then
// a sequence of records, each starting with an operation byte (modulo 9):
//   0 open   type
//   1 call   connection, selector, scalar count, in size (u16), out size
//            (u16), then the scalars (u64 each) and the struct input; the
//            count byte c gives c % 17 scalars in, and as many out when
//            c < 17, else c / 17 - 1 out (a call whose counts differ)
//   2 map    connection, type
//   3 unmap  mapping
//   4 close  connection
//   5 death  (the task dies; a new one takes its place)
//   6 write  mapping, where, length - 1 (u8, up to 64 bytes), the bytes:
//            where < 128 picks a live field of the mapping's memory type
//            (a table below), else the offset is a u32 taken modulo the
//            mapping's size; what passes the mapping's end is dropped
//   7 time   n (u8): the virtual clock runs n ms (the real-time cycle,
//            completions, the MIDI port and the vendor timer read what was
//            written)
//   8 device kind (u8), count (u8), then the words (u32 each) or bytes: the
//            device sends them on its MIDI and status endpoint, as event
//            words (kind bit 0 clear, 1-16 words) or raw bytes (set, 1-64)
// Missing bytes read as zero.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "fuzz/common/CostClock.h"
#include "fuzz/common/MachineFuzzFlags.h"
#include "fuzz/connection/StateMark.h"
#include "driver/clients/AJ.h"
#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "abi/MidiSM.h"
#include "abi/QN_Dispatch.h"
#include "driver/clients/ZrUserClients.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXClock.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/usb/devices/HX5100Model.h"

namespace {

// A broken promise: say which, then stop.
#define HX_FUZZ_REQUIRE(cond)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "connection fuzz: %s failed at line %d\n", #cond, __LINE__);      \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

constexpr size_t kMaxConnections = 8;
constexpr size_t kMaxMappings = 16;
constexpr size_t kMaxOps = 64;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(u8()) << (8 * i);
        return v;
    }
    void bytes(uint8_t* out, size_t count) {
        const size_t k = count < n ? count : n;
        std::memcpy(out, p, k);
        std::memset(out + k, 0, count - k);
        p += k;
        n -= k;
    }
};

// A field the kernel reads from a shared area, by memory type.
struct LiveField {
    uint32_t type;
    uint32_t offset;
};

const std::vector<LiveField>& liveFields() {
    static const std::vector<LiveField> table = [] {
        std::vector<LiveField> v;
        auto add = [&v](uint32_t type, size_t offset) { v.push_back({type, uint32_t(offset)}); };
        // The driver shared area (1): the configured and pending flags, the
        // six settings, the two control blocks and the three owner words.
        add(1, offsetof(DriverSM, mConfigured));
        add(1, offsetof(DriverSM, mNewConfigPending));
        for (size_t i = 0; i < sizeof(QnChannelSettings); i += 4)
            add(1, offsetof(DriverSM, mChannelSettings) + i);
        add(1, offsetof(DriverSM, mControls));
        add(1, offsetof(DriverSM, mSavedControls));
        for (size_t i = 0; i < 3; ++i)
            add(1, offsetof(DriverSM, mExclusiveInputOwner) + 8 * i);
        // The input ring (4) and a client's own ring (5): the header, the
        // attach words and the positions.
        for (uint32_t type : {4u, 5u})
            for (size_t o :
                 {offsetof(AudioSM, mBytesPerFrame), offsetof(AudioSM, mChannelsPerFrame),
                  offsetof(AudioSM, mAudioBytesPerFrame), offsetof(AudioSM, mAudioBytes),
                  offsetof(AudioSM, mExtraBytesPerFrame), offsetof(AudioSM, mExtraBytes),
                  offsetof(AudioSM, mExtraOffset), offsetof(AudioSM, mMaxFrames),
                  offsetof(AudioSM, mAttachState), offsetof(AudioSM, mSyncNotification),
                  offsetof(AudioSM, mClientFramePos), offsetof(AudioSM, mAttachFramePos),
                  offsetof(AudioSM, mAttachOutFramePos), offsetof(AudioSM, mFramePos),
                  offsetof(AudioSM, mWriteOffset)})
                add(type, o);
        // The MIDI area (3): the output queues' fill counts and indexes, the
        // input queues' indexes, the closing and output words.
        add(3, offsetof(MidiSharedMemory, mClosing));
        add(3, offsetof(MidiSharedMemory, mOutputInProgress));
        for (size_t port = 0; port < 2; ++port) {
            const size_t q = offsetof(MidiSharedMemory, mOut) + port * sizeof(Queue64K);
            add(3, q + offsetof(Queue64K, mFill));
            add(3, q + offsetof(Queue64K, mWrite));
            add(3, q + offsetof(Queue64K, mRead));
            const size_t in = offsetof(MidiSharedMemory, mIn) + port * sizeof(MidiIO);
            add(3, in + offsetof(MidiIO, mReadIndex));
            add(3, in + offsetof(MidiIO, mWriteIndex));
        }
        // The vendor areas (6, 7): block lengths and states, the indexes.
        for (uint32_t type : {6u, 7u}) {
            for (size_t k : {size_t(0), size_t(1), size_t(kAsyncBlockCount - 1)}) {
                const size_t b =
                    offsetof(AsyncTransportData, mBlocks) + k * sizeof(AsyncTransportBlock);
                add(type, b + offsetof(AsyncTransportBlock, mLength));
                add(type, b + offsetof(AsyncTransportBlock, mState));
            }
            for (size_t o : {offsetof(AsyncTransportData, mKernelFill),
                             offsetof(AsyncTransportData, mUserRequest),
                             offsetof(AsyncTransportData, mOutReturn),
                             offsetof(AsyncTransportData, mInReturn)})
                add(type, o);
        }
        return v;
    }();
    return table;
}

// The offset a write lands at: a live field of the mapping's type, or any.
uint64_t writeOffset(Reader& r, uint32_t type, uint64_t size) {
    const uint8_t where = r.u8();
    std::vector<uint32_t> fields;
    for (const LiveField& f : liveFields())
        if (f.type == type && f.offset < size) fields.push_back(f.offset);
    if (where < 128 && !fields.empty()) return fields[where % fields.size()];
    const uint32_t any = uint32_t(r.u16()) | (uint32_t(r.u16()) << 16);
    return any % size;
}

// Kept for the whole run and never destroyed at exit: the platform's own
// statics (the clock) may already be gone by then.
hx::harness::ClientHarness* gMachine = nullptr;
uint32_t gNextPid = 1000;
uint64_t gBoots = 0;       // machines booted
uint64_t gKindChanges = 0; // of them, for an input on the other kind of device
uint64_t gReplugs = 0;     // machines put back as boot left them (re-plugged)

// Set when libFuzzer runs the target (the replay never calls the
// initialiser): only then may the clean-client check be skipped.
bool gFuzzing = false;

// The machines' time that passed, told at exit (with the process's
// processor time, what a virtual millisecond costs). Each machine starts
// its own clock: the time of one is added when it goes.
uint64_t gVirtualNanos = 0;
uint64_t gClockStart = 0; // the running machine's start

void addMachineTime() {
    if (gMachine && hx::clock::isVirtual()) gVirtualNanos += hx::clock::nowNanos() - gClockStart;
}

// The device back as boot left it: no stream, no configuration. A stream
// left running would make every virtual millisecond of the next input's
// pauses a millisecond of bus frames.
void park(hx::harness::ClientHarness& h) {
    ZrKernelDeviceKorvexHX5100* s = h.service();
    ZrDevice* d = h.device();
    if (!s || !d || (!d->isStreamingStarted() && !d->isConfigured())) return;
    s->dispatchLock().lockMutex("connection fuzz");
    if (d->isStreamingStarted()) d->stopStreaming(true);
    if (d->isConfigured()) s->unconfigureDevice(false, "connection fuzz");
    s->dispatchLock().unlock();
    hx::kern::waitQuiet();
}

// The device an input runs on: the HX-5100, or the one its first byte
// names: a second-generation Farlane, whose vendor interface carries the
// vendor port's blocks and whose MIDI interface loops its output back as
// MIDI input; a first-generation Farlane; the bulk-protocol device (MIDI and
// control bytes inside its bulk stream), its interrupt variant; the
// feedback device (bulk input, isochronous output, a feedback endpoint);
// the plain interrupt device. One machine at a time: a parked machine kept
// for each kind (tried: up to seven on one clock) ran 200 corpus inputs in
// 1.9 times the processor time, the extra in the kept machines' driver and
// bus threads waking with the clock, while a boot costs some 7 ms of an
// input's 50 to 70.
using hx::harness::DeviceKind;
DeviceKind gKind = DeviceKind::HX5100; // the kind gMachine is

DeviceKind kindOf(const uint8_t* data, size_t size) {
    if (size == 0) return DeviceKind::HX5100;
    switch (data[0]) {
    case 0xFA:
        return DeviceKind::Farlane2;
    case 0xF1:
        return DeviceKind::Farlane1;
    case 0xF2:
        return DeviceKind::Bulk;
    case 0xF3:
        return DeviceKind::BulkInterrupt;
    case 0xF4:
        return DeviceKind::Feedback;
    case 0xF5:
        return DeviceKind::Interrupt;
    default:
        return DeviceKind::HX5100;
    }
}

hx::harness::HarnessOptions optionsFor(DeviceKind kind) {
    hx::harness::HarnessOptions o;
    o.device = kind;
    if (kind != DeviceKind::HX5100) o.rate = 48000;
    if (kind == DeviceKind::Farlane2) o.channels = 4;
    if (kind == DeviceKind::BulkInterrupt) o.channels = 8;
    return o;
}

// The machine of the input's kind, booted when the last input ran on
// another kind. One whose device went (a re-enumeration unplugs it) or is
// in firmware-update mode is put back as boot left it: re-plugged with a
// new model (Machine::replug), its clock, bus and driver personalities
// kept.
hx::harness::ClientHarness& machine(DeviceKind kind) {
    if (gMachine && gKind != kind) {
        ++gKindChanges;
        addMachineTime();
        delete gMachine;
        gMachine = nullptr;
    }
    auto stale = [] {
        ZrKernelDeviceKorvexHX5100* s = gMachine->service();
        ZrDevice* d = gMachine->device();
        return !s || s->isInactive() || !d || d->getFwUpdaterState() == kFwUpdaterActive;
    };
    if (gMachine && stale()) {
        ++gReplugs;
        HX_FUZZ_REQUIRE(gMachine->machine().replug());
    }
    if (!gMachine) {
        // The driver's log lines stay in the log's own queue: written to
        // the terminal they cost a write for each of thousands of lines an
        // input (HX_LOG=1 shows them).
        if (!std::getenv("HX_LOG")) setenv("HX_LOG", "0", 0);
        gMachine = new hx::harness::ClientHarness(optionsFor(kind));
        gKind = kind;
        ++gBoots;
        HX_FUZZ_REQUIRE(gMachine->boot());
        gClockStart = hx::clock::VirtualClock::kDefaultStart; // the harness's default start
    }
    return *gMachine;
}

// Whether `n` bytes written at `at` into a mapping of memory type `type`
// land in memory the state mark (the driver's area) or the device areas
// (the MIDI area, the vendor area, the input ring's header) cover.
bool coveredWrite(uint32_t type, uint64_t at, size_t n) {
    switch (type) {
    case 1:
        return at + n <= sizeof(DriverSM);
    case 3:
        return at + n <= sizeof(MidiSharedMemory);
    case 4:
        return at >= offsetof(AudioSM, mBytesPerFrame) && at + n <= sizeof(AudioSM);
    case 6:
        return at + n <= sizeof(AsyncTransportData);
    default:
        return false;
    }
}

// Inputs run and clean-client checks made while fuzzing, told at exit.
uint64_t gInputs = 0;
uint64_t gChecks = 0;

// Where the run's processor time went (every thread of the process), by
// phase of an input, and why checks ran: told at exit.
enum Phase { kBoot, kPark, kOps, kMark, kCheck, kPhases };
const char* const kPhaseNames[kPhases] = {"boot or re-plug", "park", "operations", "state mark",
                                          "check"};
uint64_t gPhaseNanos[kPhases] = {};
// The machine's time each phase let pass (virtual ns), told at exit beside
// the processor time: where the streamed milliseconds are.
uint64_t gPhaseVirtual[kPhases] = {};
enum Reason { kReplayed, kBooted, kWrote, kLeftRunning, kMarkChanged, kAreaChanged, kReasons };
const char* const kReasonNames[kReasons] = {"replay",        "boot or re-plug",
                                            "area write",    "left configured",
                                            "state changed", "device area changed"};
uint64_t gReasons[kReasons] = {};
// Inputs that wrote only into memory the mark and the device areas cover,
// left both as they were, and so were not checked.
uint64_t gCoveredWritesUnchecked = 0;

using hxfuzz::processNanos;

// The operations' share, by kind and by whether the device streamed when
// the operation began: how many ran, the processor time and the machine's
// time they took (told at exit). An operation that waits (an open's pause,
// a configuration, time) costs by what ran meanwhile: while the device
// streams, every millisecond runs the bus's frames, the driver's real-time
// cycle and their completions.
constexpr int kOpKinds = 9;
const char* const kOpNames[kOpKinds] = {"open",  "call",  "map",  "unmap", "close",
                                        "death", "write", "time", "device"};
using OpCost = hxfuzz::Cost;
OpCost gOpCost[2][kOpKinds]; // [streaming at the start][kind]

// Charges one operation's processor and machine time to its kind.
class OpClock {
public:
    OpClock(int kind, bool streaming)
        : mCost(gOpCost[streaming ? 1 : 0][kind]), mProcessor(processNanos()),
          mMachine(hx::clock::nowNanos()) {}
    ~OpClock() {
        ++mCost.count;
        mCost.processor += processNanos() - mProcessor;
        const uint64_t now = hx::clock::nowNanos();
        if (now >= mMachine) mCost.machine += now - mMachine;
    }
    OpClock(const OpClock&) = delete;
    OpClock& operator=(const OpClock&) = delete;

private:
    OpCost& mCost;
    uint64_t mProcessor;
    uint64_t mMachine;
};

// Charges the processor time since the last charge to a phase.
class PhaseClock {
public:
    void charge(Phase p) {
        const uint64_t now = processNanos();
        gPhaseNanos[p] += now - mLast;
        mLast = now;
        const uint64_t clock = hx::clock::nowNanos();
        // A boot starts a new clock: its time before counts for nothing.
        if (hx::clock::isVirtual() && clock >= mLastClock) gPhaseVirtual[p] += clock - mLastClock;
        mLastClock = clock;
    }

private:
    uint64_t mLast = processNanos();
    uint64_t mLastClock = hx::clock::nowNanos();
};

// The clean-client check's steps, by processor and machine time, told at
// exit: where a check's cost is (its connections' pauses cost bus frames
// when the input left the device streaming).
enum CheckStep {
    kCheckOpen,
    kCheckConfigure,
    kCheckAttach,
    kCheckRun,
    kCheckCalls,
    kCheckEnd,
    kCheckSteps
};
const char* const kCheckStepNames[kCheckSteps] = {"open", "configure", "attach",
                                                  "run",  "calls",     "end"};
OpCost gCheckCost[kCheckSteps];
uint64_t gChecksOnStream = 0; // checks begun on a device the input left streaming

// Charges the processor and machine time since the last charge to a step.
class StepClock {
public:
    void charge(CheckStep step) { mClock.charge(gCheckCost[step]); }

private:
    hxfuzz::CostClock mClock;
};

// A clean client configures the device, attaches its ring and reads input;
// it also owns the vendor port and attaches to the MIDI port: what the
// input's clients did there was undone when they went. Its connections are
// opened before the stream starts (their pauses then cost no bus frames).
void checkCleanClient(hx::harness::ClientHarness& h) {
    StepClock step;
    if (h.device() && h.device()->isStreamingStarted()) ++gChecksOnStream;
    const hx::harness::HarnessOptions& o = h.options();
    task_t t = hx::kern::createTask(int(gNextPid++), "clean", 501);
    io_connect_t c = MACH_PORT_NULL;
    hx::kern::connectionOpen(h.service(), t, 4, &c); // no firmware updater runs: never a client
    HX_FUZZ_REQUIRE(hx::kern::connectionOpen(h.service(), t, 0, &c) == kIOReturnSuccess);
    io_connect_t midi = MACH_PORT_NULL;
    HX_FUZZ_REQUIRE(hx::kern::connectionOpen(h.service(), t, 1, &midi) == kIOReturnSuccess);
    mach_vm_address_t sm = 0, input = 0, ring = 0, area = 0;
    mach_vm_size_t size = 0;
    HX_FUZZ_REQUIRE(hx::kern::connectionMap(midi, 3, &area, &size) == kIOReturnSuccess &&
                    size == sizeof(MidiSharedMemory));
    HX_FUZZ_REQUIRE(hx::kern::connectionMap(c, 1, &sm, &size) == kIOReturnSuccess &&
                    size == sizeof(DriverSM));
    step.charge(kCheckOpen);
    const QnChannelSettings cs{o.rate,       hx::harness::inputChannels(o),
                               o.resolution, hx::harness::outputChannels(o),
                               o.resolution, 0};
    std::memcpy(reinterpret_cast<uint8_t*>(sm) + offsetof(DriverSM, mChannelSettings), &cs,
                sizeof cs);
    OSXDispatch rec{};
    HX_FUZZ_REQUIRE(hx::harness::callDriver(c, 1, rec) == kIOReturnSuccess);
    step.charge(kCheckConfigure);
    HX_FUZZ_REQUIRE(hx::kern::connectionMap(c, 4, &input, &size) == kIOReturnSuccess);
    HX_FUZZ_REQUIRE(hx::kern::connectionMap(c, 5, &ring, &size) == kIOReturnSuccess);
    rec = OSXDispatch{};
    rec.frameSize = 512;
    HX_FUZZ_REQUIRE(hx::harness::callDriver(c, 2, rec) == kIOReturnSuccess);
    step.charge(kCheckAttach);
    // The ring runs and input moves within 100 ms, looked at every
    // millisecond.
    auto* in = reinterpret_cast<AudioSM*>(input);
    auto* mine = reinterpret_cast<AudioSM*>(ring);
    const uint64_t before = in->getFramePos();
    auto running = [&] {
        return audiosm::load32(AUDIOSM_CAT(mine, AudioSM, mAttachState), __ATOMIC_ACQUIRE) == 1 &&
               in->getFramePos() > before;
    };
    for (int ms = 0; ms < 100 && !running(); ++ms)
        h.idle(1000);
    HX_FUZZ_REQUIRE(running());
    step.charge(kCheckRun);
    rec = OSXDispatch{};
    HX_FUZZ_REQUIRE(hx::harness::callDriver(c, 45, rec) == kIOReturnSuccess &&
                    qnReadU32(&rec, kOSXDispatchValueOffset) == 0);
    rec = OSXDispatch{};
    qnWriteU32(&rec, kOSXDispatchValueOffset, 1);
    HX_FUZZ_REQUIRE(hx::harness::callDriver(midi, 23, rec) == kIOReturnSuccess);
    step.charge(kCheckCalls);
    hx::kern::killTask(t);
    hx::kern::waitQuiet();
    step.charge(kCheckEnd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    gFuzzing = true;
    hxfuzz::addMachineFuzzFlags(argc, argv);
    std::atexit([] {
        addMachineTime();
        std::fprintf(stderr,
                     "connection fuzz: %llu inputs, %llu clean-client checks, %llu boots (%llu "
                     "for another kind of device), %llu re-plugs, %llu virtual ms\n",
                     (unsigned long long)gInputs, (unsigned long long)gChecks,
                     (unsigned long long)gBoots, (unsigned long long)gKindChanges,
                     (unsigned long long)gReplugs, (unsigned long long)(gVirtualNanos / 1000000));
        std::fprintf(stderr, "connection fuzz: processor ms by phase:");
        for (int p = 0; p < kPhases; ++p)
            std::fprintf(stderr, " %s %llu", kPhaseNames[p],
                         (unsigned long long)(gPhaseNanos[p] / 1000000));
        std::fprintf(stderr, "; virtual ms by phase:");
        for (int p = 0; p < kPhases; ++p)
            std::fprintf(stderr, " %s %llu", kPhaseNames[p],
                         (unsigned long long)(gPhaseVirtual[p] / 1000000));
        std::fprintf(stderr, "; checks by reason:");
        for (int r = 0; r < kReasons; ++r)
            std::fprintf(stderr, " %s %llu", kReasonNames[r], (unsigned long long)gReasons[r]);
        std::fprintf(stderr, "; unchecked after writes that stayed covered: %llu\n",
                     (unsigned long long)gCoveredWritesUnchecked);
        std::fprintf(stderr,
                     "connection fuzz: clean-client checks, %llu begun on a streaming device; "
                     "by step (count, processor ms, virtual ms):",
                     (unsigned long long)gChecksOnStream);
        hxfuzz::printCosts(kCheckStepNames, gCheckCost, kCheckSteps);
        std::fprintf(stderr, "\n");
        for (int streaming = 0; streaming < 2; ++streaming) {
            std::fprintf(stderr,
                         "connection fuzz: operations begun on a %s device (count, "
                         "processor ms, virtual ms):",
                         streaming ? "streaming" : "quiet");
            hxfuzz::printCosts(kOpNames, gOpCost[streaming], kOpKinds);
            std::fprintf(stderr, "\n");
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const DeviceKind kind = kindOf(data, size);
    const size_t skip = kind == DeviceKind::HX5100 ? 0 : 1;
    PhaseClock phase;
    hx::harness::ClientHarness& h = machine(kind);
    phase.charge(kBoot);
    park(h);
    phase.charge(kPark);
    const uint64_t before = connfuzz::stateMark(h, gBoots + gReplugs);
    // The device's own shared areas, to tell whether what the input wrote
    // there stayed (only while fuzzing: a replay checks every input).
    static connfuzz::DeviceAreas areas;
    if (gFuzzing) areas.take(h);
    phase.charge(kMark);
    // Whether the input wrote into a mapping: into memory the mark or the
    // device areas cover (the driver's area, the MIDI and vendor areas, the
    // input ring's header), or elsewhere (a client's own ring or vendor
    // blocks, the input ring's samples): what the kernel read there may
    // have left state neither sees.
    bool wroteCovered = false, wroteElsewhere = false;
    Reader r{data + skip, size - skip};
    task_t task = hx::kern::createTask(int(gNextPid++), "fuzz", 501);
    std::vector<io_connect_t> conns;
    struct Mapping {
        io_connect_t c;
        uint32_t type;
        mach_vm_address_t address;
        mach_vm_size_t size;
    };
    std::vector<Mapping> maps;
    static uint8_t in[hx::kern::kMaxCallStructSize + 1];
    static uint8_t out[hx::kern::kMaxCallStructSize + 1];
    for (size_t op = 0; op < kMaxOps && r.n; ++op) {
        const int opKind = r.u8() % kOpKinds;
        ZrDevice* const streamer = h.device();
        const OpClock opClock(opKind, streamer && streamer->isStreamingStarted());
        switch (opKind) {
        case 0: {
            const uint32_t type = r.u8() % 7;
            io_connect_t c = MACH_PORT_NULL;
            if (conns.size() < kMaxConnections &&
                hx::kern::connectionOpen(h.service(), task, type, &c) == 0)
                conns.push_back(c);
            break;
        }
        case 1: {
            const io_connect_t c = conns.empty() ? MACH_PORT_NULL : conns[r.u8() % conns.size()];
            const uint32_t selector = r.u8();
            const uint8_t counts = r.u8();
            const uint32_t scalarCount = counts % 17;
            const size_t inSize = r.u16() % (hx::kern::kMaxCallStructSize + 1);
            size_t outSize = r.u16() % (hx::kern::kMaxCallStructSize + 1);
            uint64_t scalars[16], scalarOut[16];
            for (uint32_t i = 0; i < scalarCount; ++i)
                scalars[i] = r.u64();
            r.bytes(in, inSize);
            uint32_t scalarOutCount = counts < 17 ? scalarCount : uint32_t(counts / 17 - 1);
            hx::kern::ConnectionCall call;
            call.scalarInput = scalars;
            call.scalarInputCount = scalarCount;
            call.structInput = in;
            call.structInputSize = inSize;
            call.scalarOutput = scalarOut;
            call.scalarOutputCount = &scalarOutCount;
            call.structOutput = out;
            call.structOutputSize = &outSize;
            hx::kern::connectionCall(c, selector, call);
            break;
        }
        case 2: {
            const io_connect_t c = conns.empty() ? MACH_PORT_NULL : conns[r.u8() % conns.size()];
            const uint32_t type = r.u8() % 9;
            mach_vm_address_t a = 0;
            mach_vm_size_t n = 0;
            if (maps.size() < kMaxMappings && hx::kern::connectionMap(c, type, &a, &n) == 0) {
                // The user touches what it mapped, first and last byte.
                volatile uint8_t* b = reinterpret_cast<uint8_t*>(a);
                b[0] = b[0];
                b[n - 1] = b[n - 1];
                maps.push_back({c, type, a, n});
            }
            break;
        }
        case 3:
            if (!maps.empty()) {
                const size_t i = r.u8() % maps.size();
                hx::kern::connectionUnmap(maps[i].c, maps[i].type, maps[i].address);
                maps.erase(maps.begin() + long(i));
            }
            break;
        case 4:
            if (!conns.empty()) {
                const size_t i = r.u8() % conns.size();
                hx::kern::connectionClose(conns[i]);
                conns.erase(conns.begin() + long(i));
            }
            break;
        case 5:
            hx::kern::killTask(task);
            task = hx::kern::createTask(int(gNextPid++), "fuzz", 501);
            conns.clear();
            maps.clear();
            break;
        case 6: {
            if (maps.empty()) break;
            const Mapping& m = maps[r.u8() % maps.size()];
            const uint64_t at = writeOffset(r, m.type, m.size);
            uint8_t bytes[64];
            const size_t length = 1 + r.u8() % 64;
            r.bytes(bytes, length);
            const size_t n = size_t(std::min<uint64_t>(length, m.size - at));
            std::memcpy(reinterpret_cast<uint8_t*>(m.address) + at, bytes, n);
            if (coveredWrite(m.type, at, n))
                wroteCovered = true;
            else
                wroteElsewhere = true;
            break;
        }
        case 7:
            h.idle(uint64_t(r.u8()) * 1000);
            break;
        case 8: {
            const uint8_t kind = r.u8();
            const uint8_t count = r.u8();
            const auto model = h.model();
            if (!model) {
                r.bytes(in, (kind & 1) ? 1 + count % 64 : 4 * (1 + count % 16));
            } else if (kind & 1) {
                std::vector<uint8_t> bytes(1 + count % 64);
                r.bytes(bytes.data(), bytes.size());
                model->queueMidiInBytes(bytes);
            } else {
                std::vector<uint32_t> words(1 + count % 16);
                for (uint32_t& w : words)
                    w = uint32_t(r.u16()) | (uint32_t(r.u16()) << 16);
                model->queueEventWords(words);
            }
            break;
        }
        }
        // Unplugged (a re-enumeration) or in firmware-update mode: the rest
        // of the input has no device to talk to.
        if (!h.service() || h.service()->isInactive()) break;
    }
    hx::kern::killTask(task);
    // A re-enumeration (Req 34) ends the service only after the request was
    // answered: let it finish, so a gone service is seen and rebuilt.
    hx::kern::waitQuiet();
    phase.charge(kOps);
    const uint64_t restarts = gBoots + gReplugs;
    hx::harness::ClientHarness& after = machine(kind);
    phase.charge(kBoot);
    ZrDevice* d = after.device();
    ++gInputs;
    Reason why = kReasons;
    if (!gFuzzing)
        why = kReplayed;
    else if (restarts != gBoots + gReplugs)
        why = kBooted;
    else if (wroteElsewhere)
        why = kWrote;
    else if (d->isConfigured() || d->isStreamingStarted())
        why = kLeftRunning;
    else if (connfuzz::stateMark(after, gBoots + gReplugs) != before)
        why = kMarkChanged;
    else if (wroteCovered && !areas.unchanged(after))
        why = kAreaChanged;
    else if (wroteCovered)
        ++gCoveredWritesUnchecked;
    phase.charge(kMark);
    if (why != kReasons) {
        ++gChecks;
        ++gReasons[why];
        checkCleanClient(after);
        phase.charge(kCheck);
    }
    hxfuzz::leakCheckAfterInput("connection");
    return 0;
}
