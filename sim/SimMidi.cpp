#include "sim/SimMidi.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "abi/MidiSM.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_StateChange.h"
#include "driver/clients/AJ.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/BulkProtocolModel.h"
#include "platform/usb/devices/HX5100Model.h"

namespace hx::sim {

namespace {

// A MIDI program's way to the port: its own task, a MIDI client
// connection (type 1), the port's area mapped (memory type 3), Req 23 to
// attach and detach, Req 21 to send what it queued.
class SimMidiProgram {
public:
    explicit SimMidiProgram(hx::harness::ClientHarness& h)
        : mTask(hx::kern::createTask(kPid, "hxsim-midi", 501)) {
        if (hx::kern::connectionOpen(h.service(), mTask, 1, &mConn) != kIOReturnSuccess) return;
        mach_vm_address_t a = 0;
        if (hx::kern::connectionMap(mConn, 3, &a, nullptr) != kIOReturnSuccess) return;
        mArea = reinterpret_cast<MidiSharedMemory*>(a);
        mAttached = request(23, 1) == kIOReturnSuccess;
    }
    ~SimMidiProgram() {
        if (mAttached) request(23, 0);
        if (mConn != MACH_PORT_NULL) hx::kern::connectionClose(mConn);
        hx::kern::killTask(mTask);
    }
    SimMidiProgram(const SimMidiProgram&) = delete;
    SimMidiProgram& operator=(const SimMidiProgram&) = delete;
    bool attached() const { return mAttached; }
    MidiSharedMemory& area() { return *mArea; }
    void send() { request(21, 0); }

private:
    static constexpr int kPid = 7301;
    IOReturn request(uint32_t code, uint32_t value) {
        OSXDispatch rec{};
        qnWriteU32(&rec, kOSXDispatchValueOffset, value);
        return hx::harness::callDriver(mConn, code, rec, 0);
    }
    task_t mTask;
    io_connect_t mConn = MACH_PORT_NULL;
    MidiSharedMemory* mArea = nullptr;
    bool mAttached = false;
};

uint32_t countOf(const std::vector<uint32_t>& v, uint32_t code) {
    return uint32_t(std::count(v.begin(), v.end(), code));
}

constexpr uint64_t kStepMicros = 1000;
constexpr uint64_t kLimitMicros = 200000;
constexpr int64_t kLatencyBoundFrames = 2;

} // namespace

namespace {

// Devices that loop MIDI back (the bulk-protocol device inside its audio
// packets, the Farlane-2 on its MIDI interface): the sequence goes out
// through the port and must come back in the client's input ring in order,
// with stamps that never go back. The latency is the bus frame of the
// packet that carried its last byte to the device.
void runMidiLoopCheck(hx::harness::ClientHarness& h, Report& r) {
    auto model = h.model();
    auto* bulk = dynamic_cast<hx::usb::devices::BulkProtocolModel*>(model.get());
    r.midiLoop = true;
    std::vector<uint8_t> sent;
    for (uint8_t n = 0; n < 8; ++n)
        sent.insert(sent.end(), {0x90, uint8_t(0x30 + n), 0x64, 0x80, uint8_t(0x30 + n), 0x00});
    SimMidiProgram program(h);
    const bool attached = program.attached();
    const uint64_t start = h.bus()->frameNumber();
    std::vector<uint8_t> got;
    bool stampsInOrder = true;
    if (attached) {
        program.area().mOut[0].put(sent.data(), uint32_t(sent.size()));
        program.send();
    }
    uint64_t last = 0;
    for (uint64_t t = 0; attached && t < kLimitMicros && got.size() < sent.size();
         t += kStepMicros) {
        h.idle(kStepMicros);
        MidiIOElement e{};
        while (got.size() < sent.size() + 64 && program.area().mIn[0].get(e)) {
            const uint64_t stamp = e.mTimeStamp;
            stampsInOrder = stampsInOrder && stamp >= last;
            last = stamp;
            got.insert(got.end(), e.mData, e.mData + std::min<uint32_t>(e.mLength, 8));
        }
    }
    r.midiBytes = uint32_t(sent.size());
    r.midiLoopMatched = got == sent && stampsInOrder;
    r.midiMatched = r.midiLoopMatched;
    const uint64_t arrived = bulk ? bulk->midiLastFrame() : model->midiLastPacketFrame();
    r.midiLatencyFrames = int64_t(arrived) - int64_t(start);
    // The latency is reported only: the bulk device's last byte waits for
    // its flagged slots (about 2.5 bytes a millisecond) and no bound is set
    // for the Farlane-2 (the tests bound the bulk device's single byte).
    if (!r.failure.empty()) return;
    if (!attached)
        r.failure = "the MIDI port refused its client";
    else if (!r.midiLoopMatched)
        r.failure = "the MIDI sequence did not come back in order";
}

} // namespace

void runMidiCheck(hx::harness::ClientHarness& h, Report& r) {
    ZrDevice* dev = h.device();
    auto model = h.model();
    if (!dev || !model || !dev->getAJ().getMidiSM()) {
        r.failure = "the MIDI and status port is not there";
        return;
    }
    r.midiChecked = true;
    const hx::harness::DeviceKind kind = h.options().device;
    if (kind == hx::harness::DeviceKind::Bulk || kind == hx::harness::DeviceKind::Farlane2)
        return runMidiLoopCheck(h, r);
    const std::vector<uint32_t> before = h.report().stateChanges;
    model->setStatusValues(5, 7);
    h.run(30000);
    model->setLaunchButton(true);
    h.run(20000);
    model->setLaunchButton(false);
    h.run(20000);
    const std::vector<uint32_t> after = h.report().stateChanges;
    r.statusChanges =
        countOf(after, STC_MixerValuesChanged) - countOf(before, STC_MixerValuesChanged);
    r.launches = countOf(after, STC_LAUNCHCONTROLPANEL) - countOf(before, STC_LAUNCHCONTROLPANEL);

    // A sequence of notes on and off, as a MIDI client queues it.
    std::vector<uint8_t> sent;
    for (uint8_t n = 0; n < 32; ++n)
        sent.insert(sent.end(), {0x90, uint8_t(0x30 + n), 0x64, 0x80, uint8_t(0x30 + n), 0x00});
    SimMidiProgram program(h);
    const bool attached = program.attached();
    const std::vector<uint8_t> earlier = model->midiReceived();
    const uint64_t start = h.bus()->frameNumber();
    if (attached) {
        program.area().mOut[0].put(sent.data(), uint32_t(sent.size()));
        program.send();
    }
    std::vector<uint8_t> got;
    for (uint64_t t = 0; attached && t < kLimitMicros && got.size() < sent.size();
         t += kStepMicros) {
        h.idle(kStepMicros);
        const std::vector<uint8_t> all = model->midiReceived();
        got.assign(all.begin() + std::ptrdiff_t(std::min(all.size(), earlier.size())), all.end());
    }
    r.midiBytes = uint32_t(sent.size());
    r.midiMatched = got == sent;
    r.midiLatencyFrames = int64_t(model->midiLastPacketFrame()) - int64_t(start);

    char why[160];
    if (!r.failure.empty()) return;
    if (!attached)
        r.failure = "the MIDI port refused its client";
    else if (!r.midiMatched)
        r.failure = "the MIDI sequence did not arrive in order";
    else if (r.midiLatencyFrames > kLatencyBoundFrames) {
        std::snprintf(why, sizeof why, "MIDI latency %lld bus frames (at most %lld)",
                      (long long)r.midiLatencyFrames, (long long)kLatencyBoundFrames);
        r.failure = why;
    } else if (r.statusChanges != 1)
        r.failure = "the device's status events gave " + std::to_string(r.statusChanges) +
                    " status changes, not 1";
    else if (r.launches != 1)
        r.failure = "a press and release of the launch button gave " + std::to_string(r.launches) +
                    " launches, not 1";
}

} // namespace hx::sim
