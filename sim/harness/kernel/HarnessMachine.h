// The machine of the client harness: the clock, the bus with an HX-5100 (or
// another model the options name) plugged in, the driver loaded from its
// personalities and its service started on the device. No user process runs
// here: a HarnessClient reaches the driver through the user-side IOKit
// calls, in this process or from another one through a kernel host.
//
// What only the machine can see (the driver's interface choice, its
// converters, the model's counts) comes back as MachineFacts, which cross
// to another process as text (machine control's statistics).
#pragma once

#include "driver/engine/stream/MixerTables.h"
#include "sim/harness/kernel/HarnessTypes.h"
#include "platform/base/MacTypes.h"
#include "platform/base/MachTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct OSXDispatch;
class ZrKernelDeviceKorvexHX5100;
class ZrDevice;
class DriverData;
class IOUserClient;

namespace hx::usb {
class Bus;
}
namespace hx::usb::devices {
class HX5100Model;
}

namespace hx::harness {

// The driver and the device model as the machine sees them.
// The requests 55 (one channel's mixer fractions) the driver's control
// clients (the control panel's road) received for one channel: how many,
// and the fractions of the first and the last.
struct FractionRequests {
    uint64_t count = 0;
    QN_Fraction firstLeft{}, firstRight{};
    QN_Fraction lastLeft{}, lastRight{};
};

struct MachineFacts : DeviceFacts {
    std::string driverClass; // the service's class, empty before boot
    uint64_t playedFrames = 0;
    uint64_t hostPauses = 0;      // host stalls the bus absorbed
    uint64_t hostPausedNanos = 0; // the time they moved its frame clock on by
    // The time the machine stood still so far: those pauses and the one
    // still going on (Bus::hostStandStillNanos).
    uint64_t hostStandStillNanos = 0;
    // A kernel host's seats of user processes dropped from pacing for
    // holding the machine too long.
    uint64_t pacingReleases = 0;
    // Its sessions that ended while a seat still held the machine (released
    // with their socket).
    uint64_t endedHolding = 0;
    // The bus scheduler held on purpose through machine control, in ms.
    uint64_t kernelHeldMs = 0;
    // The replay fault's capture bytes sent again (--replay-from).
    uint64_t captureReplayedBytes = 0;
    // The kernel's count of output frames it mixed from a client's ring at
    // or past the end the client had written (since each client's first
    // write): output the client had not written yet when it was sent.
    uint64_t mixedUnwrittenFrames = 0;
    // The kernel's last run of input frames written as silence for failed
    // input packets, as input ring positions [end - frames, end), since the
    // stream started.
    uint64_t failedInputEnd = 0;
    uint64_t failedInputFrames = 0;
    // The model's check of the frames it played: the ramp's counter, all
    // zero, neither, a counter that did not follow the last, silence after
    // the ramp had started.
    uint64_t rampFrames = 0;
    uint64_t silentFrames = 0;
    uint64_t corruptFrames = 0;
    uint64_t discontinuities = 0;
    uint64_t dropouts = 0;
    // OSXDispatch requests the driver's clients received, by code.
    std::map<uint32_t, uint64_t> requestsServed;
    // Requests 55 of the control clients since boot, by channel (0-31).
    std::map<uint32_t, FractionRequests> fractionRequests;
    // The kernel's output mixer: each set of tables it took with the first
    // output frame it applied to, in order; records it could not keep.
    std::vector<MixerTableRecord> mixerTables;
    uint64_t mixerTablesLost = 0;
};

// One "key value" line per fact; parse reads what format wrote (unknown
// keys are skipped, absent ones keep their defaults).
std::string formatMachineFacts(const MachineFacts& facts);
MachineFacts parseMachineFacts(const std::string& text);
// The report's driver and device fields from the facts.
void applyMachineFacts(const MachineFacts& facts, HarnessReport& report);

// One OSXDispatch request through a kernel connection's struct method
// (selector 0 of the audio and MIDI clients, 6 of the audio-server client),
// the record in and out; for kernel tests that open connections themselves.
IOReturn callDriver(uint32_t connect, uint32_t req, OSXDispatch& rec, uint32_t selector = 0);

class Machine {
public:
    explicit Machine(const HarnessOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Clock, bus, driver, model plugged, service started; false with
    // lastError() set. On a booted machine it changes nothing.
    bool boot();
    // The machine back as boot() left it, without a new clock, bus or driver
    // personalities: the device is unplugged (its service ends, its clients
    // with it) and a new one made from the options is plugged into the same
    // port, so the driver starts afresh on a model in its power-on state (a
    // model the options give is plugged again as it is). Its bus keeps
    // counting frames and the clock keeps its time. Boots a machine not yet
    // booted; false with lastError() set.
    bool replug();
    // Lets the machine's time reach `due` (ns): the machine's own virtual
    // clock runs there, any other clock is waited on.
    void runUntil(uint64_t due);
    void runFor(uint64_t nanos);
    // The machine goes to sleep / wakes up (the power manager tells the
    // driver).
    void systemSleep();
    void systemWakeUp();
    MachineFacts facts() const;
    // How many OSXDispatch requests of the code the driver's clients (audio,
    // MIDI, audio server) received since boot, from any process.
    uint64_t requestsServed(uint32_t code) const;

    const HarnessOptions& options() const;
    const std::string& lastError() const;
    hx::usb::Bus* bus();
    uint8_t port() const;
    std::shared_ptr<hx::usb::devices::HX5100Model> model();
    ZrKernelDeviceKorvexHX5100* service();
    ZrDevice* device();
    DriverData* driverData();
    // The user client of this type a task holds on the service, if any
    // (retained for the caller).
    IOUserClient* userClientOf(task_t task, uint32_t type);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace hx::harness
