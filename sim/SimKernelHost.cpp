#include "sim/SimKernelHost.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/harness/kernel/HarnessMachine.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrProductTable.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXPath.h"
#include "platform/base/MacErrors.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/iokit/HostTimePage.h"
#include "platform/iokit/KernelHost.h"
#include "platform/kern/IOService.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/HX5100Model.h"
#include "sim/SimReplayDevice.h"

namespace hx::sim {

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

// Machine control over the booted harness: more HX-5100s on the bus, unplugs
// (the device plugged last first), the model's figures, request delays.
class HarnessControl final : public hx::iokit::MachineControl {
public:
    // replaying: the first device's model when the run has the replay fault.
    HarnessControl(hx::harness::Machine& h, ReplayingHX5100* replaying)
        : mHarness(h), mReplaying(replaying) {
        mPorts.push_back(h.port());
    }
    ~HarnessControl() {
        hx::clock::Idle idle;
        for (std::thread& t : mHolders)
            t.join();
    }

    IOReturn plug() override {
        std::lock_guard<std::mutex> g(mLock);
        const auto& o = mHarness.options();
        char serial[16];
        std::snprintf(serial, sizeof serial, "SN%04zu", mPorts.size() + 1);
        hx::usb::devices::HX5100Identity id{kKorvexVendorID, o.productID,  0x0100,
                                            "KORVEX AUDIO",  "HX5100 USB", serial};
        auto model = std::make_shared<hx::usb::devices::HX5100Model>(
            o.highSpeed ? kUSBHostConnectionSpeedHigh : kUSBHostConnectionSpeedFull, id);
        const uint8_t port = mHarness.bus()->plug(model);
        if (!port) return kIOReturnNoResources;
        mModels.push_back(model);
        mPorts.push_back(port);
        return kIOReturnSuccess;
    }

    IOReturn unplug() override {
        std::lock_guard<std::mutex> g(mLock);
        if (mPorts.empty()) return kIOReturnNoDevice;
        mHarness.bus()->unplug(mPorts.back());
        mPorts.pop_back();
        return kIOReturnSuccess;
    }

    // The machine's facts: the driver's view and the first model's counts.
    std::string statistics() override {
        hx::harness::MachineFacts facts = mHarness.facts();
        facts.pacingReleases = hx::iokit::HostTimePage::pacingReleases();
        facts.endedHolding = hx::iokit::HostTimePage::endedHolding();
        facts.kernelHeldMs = mHeldMs.load();
        if (mReplaying) facts.captureReplayedBytes = mReplaying->bytesReplayed();
        return hx::harness::formatMachineFacts(facts);
    }

    // The first device's flash and the class and vendor requests its model
    // received, as the model holds them.
    IOReturn modelFlash(uint32_t offset, uint32_t length, std::vector<uint8_t>& bytes) override {
        using hx::usb::devices::HX5100Model;
        if (offset > HX5100Model::kFlashSize || length > HX5100Model::kFlashSize - offset)
            return kIOReturnBadArgument;
        bytes = mHarness.model()->flashBytes(offset, length);
        return kIOReturnSuccess;
    }
    IOReturn modelRequests(std::vector<hx::iokit::ModelRequestCount>& counts) override {
        for (const auto& [kind, n] : mHarness.model()->requestCounts())
            counts.push_back({uint8_t(kind >> 8), uint8_t(kind), n});
        return kIOReturnSuccess;
    }

    // "control-delay-ms": the first device's control requests answer this
    // much later (0 clears every fault). "fifo-lock": the client heard its
    // first sound, the model's FIFO figures count from here. The model's
    // own knobs: "short-answers" and "flash-write-ignored" (below).
    IOReturn fault(const std::string& name, uint64_t value) override {
        // "hold-kernel-ms": the bus scheduler, a kernel participant, serves
        // nothing for this long (1 to 1000 ms of wall time) once, held by a
        // participant of its own. On the paced clock the machine's time
        // stands meanwhile (the holder runs), so nothing is missed; on the
        // real one the packets whose frames passed end too old, and the
        // machine counts what they lost. The answer does not wait for it.
        if (name == "hold-kernel-ms") {
            if (!value || value > 1000) return kIOReturnBadArgument;
            std::lock_guard<std::mutex> g(mLock);
            // Counted when made: the hold runs to its end whatever comes,
            // and facts read before it ends (a hold near the run's end, the
            // facts read at the end) must not say none was made.
            mHeldMs.fetch_add(value);
            mHolders.emplace_back(
                [this, seat = hx::clock::Reservation(), bus = mHarness.bus(), value]() mutable {
                    hx::clock::Participant holder(std::move(seat));
                    bus->holdScheduling(true);
                    // Not through the clock: a participant blocked elsewhere
                    // counts as running, so the paced machine's time stands.
                    std::this_thread::sleep_for(std::chrono::milliseconds(value));
                    bus->holdScheduling(false);
                });
            return kIOReturnSuccess;
        }
        // "hold-input-ns": the first device's isochronous input comes late
        // once. value = late << 32 | at, in ns of the machine's time from
        // now: the input transfer completing last at or before `at`, and any
        // after it, complete `late` (at most 10 ms) after that moment
        // instead. A user reading its input at that moment finds the frames
        // of that transfer missing, and `late` later there.
        if (name == "hold-input-ns") {
            const uint64_t at = value & 0xFFFFFFFFu, late = value >> 32;
            if (!late || late > 10000000) return kIOReturnBadArgument;
            const uint64_t when = hx::clock::nowNanos() + at;
            return mHarness.bus()->holdIsochronousInput(mHarness.port(), when, when + late)
                       ? kIOReturnSuccess
                       : kIOReturnNotReady;
        }
        // The replay fault (--replay-from): "capture-mark" notes where the
        // first device's capture was at the machine's time `value`,
        // "capture-replay" sends it back there.
        if (name == "capture-mark" || name == "capture-replay") {
            if (!mReplaying) return kIOReturnUnsupported;
            const bool taken =
                name == "capture-mark" ? mReplaying->mark(value) : mReplaying->replay();
            return taken ? kIOReturnSuccess : kIOReturnNotReady;
        }
        // "pacing": 1 paces the machine's time to the wall clock again, 0
        // lets it run free (it moves as soon as every participant waits).
        // A runner whose audio is over asks for 0: the teardown's waits then
        // last their time on the machine's clock, not on the wall's.
        if (name == "pacing") {
            if (value > 1) return kIOReturnBadArgument;
            if (!hx::clock::isVirtual()) return kIOReturnUnsupported;
            hx::clock::setPacing(value ? hx::clock::Pacing::WallClock : hx::clock::Pacing::None);
            return kIOReturnSuccess;
        }
        if (name == "fifo-lock") {
            mHarness.model()->markFifoLock();
            return kIOReturnSuccess;
        }
        // "short-answers": the first device's next IN answers to a vendor
        // request come short; value = count << 40 | bytes short << 24 |
        // bRequest << 16 | wIndex (0xFFFF: any index).
        if (name == "short-answers") {
            hx::usb::RequestMatch match;
            match.requestType = 0xC0;
            match.request = uint8_t(value >> 16);
            if ((value & 0xFFFF) != 0xFFFF) match.index = uint16_t(value);
            const uint32_t count = uint32_t(value >> 40), bytes = uint32_t(value >> 24) & 0xFFFF;
            if (!count) return kIOReturnBadArgument;
            mHarness.model()->answerShort(match, count, bytes);
            return kIOReturnSuccess;
        }
        // "flash-write-ignored": writes into the first device's flash at
        // value >> 32, for value & 0xFFFFFFFF bytes, are acknowledged and
        // leave the bytes there (0 length: none).
        if (name == "flash-write-ignored") {
            mHarness.model()->setFlashWriteIgnored(uint32_t(value >> 32), uint32_t(value));
            return kIOReturnSuccess;
        }
        if (name != "control-delay-ms" || value > 60000) return kIOReturnUnsupported;
        hx::usb::Bus* bus = mHarness.bus();
        bus->clearFaults(mHarness.port());
        if (value)
            bus->addFault(mHarness.port(), hx::usb::RequestMatch{},
                          hx::usb::Fault::delay(uint32_t(value)));
        return kIOReturnSuccess;
    }

    // The first device's driver tells its clients, as its launch button does.
    IOReturn stateChange(uint32_t code) override {
        ZrDevice* d = mHarness.device();
        if (!d) return kIOReturnNoDevice;
        d->stcNotify(code, 0);
        return kIOReturnSuccess;
    }

private:
    hx::harness::Machine& mHarness;
    ReplayingHX5100* mReplaying;
    std::mutex mLock;
    std::vector<uint8_t> mPorts;
    std::vector<std::shared_ptr<hx::usb::devices::HX5100Model>> mModels;
    std::vector<std::thread> mHolders; // the kernel participants' holds, joined at the end
    std::atomic<uint64_t> mHeldMs{0};  // the holds made so far
};

} // namespace

int runKernelHost(const std::string& socketPath, const Options& o) {
    hx::harness::HarnessOptions ho;
    ho.highSpeed = o.speed == Speed::High;
    ho.ppm = o.ppm;
    ho.loopback = true;
    // Paced, unless the run is on the host's clock (--real-clock): then the
    // machine is too, and a stall the rings cannot cover loses audio.
    ho.clockMode =
        o.clock == Clock::Real ? hx::harness::ClockMode::Real : hx::harness::ClockMode::Paced;
    // The machine's time starts at the system's monotonic time (the real
    // clock's), so a host started after an earlier one went is never
    // behind it: a user process that outlived the first host follows the
    // next without its time going back.
    ho.clockStartNanos = hx::clock::nowNanos();
    ho.rate = o.rate;
    ho.dropFrameAt = o.dropFrame;
    ho.repeatFrameAt = o.repeatFrame;
    ho.device = o.device == Device::Farlane1 ? hx::harness::DeviceKind::Farlane1
                                             : hx::harness::DeviceKind::HX5100;
    // The replay fault: a model whose capture can go back, machine control
    // telling it when.
    std::shared_ptr<ReplayingHX5100> replaying;
    if (o.replayFrom >= 0 && o.device == Device::HX5100) {
        replaying = ReplayingHX5100::hx5100(ho.highSpeed);
        ho.model = replaying;
    }
    hx::harness::Machine machine(ho);
    if (!machine.boot()) {
        std::fprintf(stderr, "hxsim: the machine did not boot: %s\n", machine.lastError().c_str());
        return 1;
    }
    HarnessControl control(machine, replaying.get());
    const std::string path = hx::path::map(socketPath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    hx::iokit::KernelHost host(path, &control);
    std::string error;
    if (!host.start(error)) {
        std::fprintf(stderr, "hxsim: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::printf("kernel host ready at %s\n", path.c_str());
    std::fflush(stdout);
    // The main thread takes part in the machine's time: it waits on the
    // clock, so the paced machine runs while it waits.
    while (!gStop)
        hx::clock::sleepFor(20000000);
    // Ended: no one listens any more, so the kernel's teardown (its
    // specified waits included) runs on the machine's time without waiting
    // for the wall clock.
    if (hx::clock::isVirtual()) hx::clock::setPacing(hx::clock::Pacing::None);
    host.stop();
    return 0;
}

namespace {

// The options the kernel host boots the machine with, as its command line.
std::vector<std::string> hostArguments(const Options& o, const std::string& socketPath) {
    std::vector<std::string> a = {"hxsim",
                                  "--kernel-host",
                                  socketPath,
                                  "--rate",
                                  std::to_string(o.rate),
                                  "--speed",
                                  o.speed == Speed::High ? "high" : "full",
                                  "--ppm",
                                  std::to_string(o.ppm),
                                  "--device",
                                  deviceName(o.device)};
    if (o.clock == Clock::Real) a.push_back("--real-clock");
    if (o.dropFrame) a.insert(a.end(), {"--drop-frame", std::to_string(o.dropFrame)});
    if (o.repeatFrame) a.insert(a.end(), {"--repeat-frame", std::to_string(o.repeatFrame)});
    // The replay fault's model (the sleep it needs, as the run gives it).
    if (o.replayFrom >= 0)
        a.insert(a.end(), {"--replay-from", std::to_string(o.replayFrom), "--sleep-at",
                           std::to_string(o.sleepAt)});
    return a;
}

} // namespace

KernelHostChild::~KernelHostChild() {
    stop();
}

void KernelHostChild::stop() {
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
}

bool KernelHostChild::start(const Options& o, std::string& error) {
    const std::string socketPath = "/tmp/hxsim-kernel-" + std::to_string(::getpid()) + ".sock";
    std::vector<std::string> args = hostArguments(o, socketPath);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's log (its kernel's lines, the time page's pacing releases
    // with the process they dropped) goes to a file of its own beside the
    // driver's: this process keeps stderr quiet for the report.
    mLog = hx::path::map("/var/log/hxsim-kernel-host.log");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HX_LOG=", 7) != 0) env.emplace_back(*e);
    env.emplace_back("HX_LOG=1");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int logFd = ::open(mLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) mLog.clear();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = "no pipe for the kernel host";
        return false;
    }
    mPid = ::fork();
    if (mPid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (logFd >= 0) ::dup2(logFd, STDERR_FILENO);
        ::execve("/proc/self/exe", argv.data(), logFd >= 0 ? envp.data() : environ);
        ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    const std::string ready = "kernel host ready at ";
    char line[1024];
    while (f && std::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (s.rfind(ready, 0) != 0) continue;
        mPath = s.substr(ready.size());
        while (!mPath.empty() && (mPath.back() == '\n' || mPath.back() == '\r'))
            mPath.pop_back();
        break;
    }
    if (f) std::fclose(f);
    if (mPath.empty()) {
        error = "the kernel host did not start" + (mLog.empty() ? "" : " (its log: " + mLog + ")");
        return false;
    }
    if (!hx::iokit::useProcessTransport(mPath.c_str())) {
        error = "the process transport was not taken: the IOKit calls already ran in process";
        return false;
    }
    if (!mControl.connect(mPath)) {
        error = "the kernel host's machine control did not answer";
        return false;
    }
    return true;
}

// The replay fault in the child, through its machine control.
class KernelHostChild::ChildReplay final : public CaptureReplay {
public:
    explicit ChildReplay(KernelHostChild& host) : mHost(host) {}
    bool mark(uint64_t atNanos) override {
        return mHost.control().fault("capture-mark", atNanos) == kIOReturnSuccess;
    }
    bool replay() override {
        return mHost.control().fault("capture-replay", 0) == kIOReturnSuccess;
    }
    uint64_t bytesReplayed() override { return mHost.facts().captureReplayedBytes; }

private:
    KernelHostChild& mHost;
};

CaptureReplay* KernelHostChild::captureReplay() {
    if (!mReplay) mReplay = std::make_shared<ChildReplay>(*this);
    return mReplay.get();
}

hx::harness::MachineFacts KernelHostChild::facts() {
    std::string text;
    const IOReturn status = mControl.statistics(text);
    if (status != kIOReturnSuccess) {
        if (mFactsError.empty()) {
            char word[16];
            std::snprintf(word, sizeof word, "0x%08x", unsigned(status));
            mFactsError =
                std::string("the kernel host's machine statistics did not answer (") + word + ")";
        }
        return {};
    }
    return hx::harness::parseMachineFacts(text);
}

} // namespace hx::sim
