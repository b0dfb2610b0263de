/*
 * Pairs a simulated machine (clock, bus, device model, driver) with one audio client that runs as
 * its own task, and exposes each step of a client's life separately. The client is created lazily
 * on first use, on a task with a fixed pid and uid, and gets callbacks into the machine: its waits
 * advance the machine's clock, its failed-input query reads the machine's facts, and its first
 * heard sound marks the model's FIFO lock. The steps go boot, openClient, configure, setRouting,
 * attachRing. Other calls forward to the client or the machine, and report and lastError combine
 * what both of them hold.
 */
#include "sim/harness/kernel/ClientHarness.h"

#include "platform/usb/devices/ChannelStream.h"

#include "sim/harness/kernel/HarnessClient.h"
#include "driver/engine/ZrDevice.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/kern/IOUserClient.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/usb/devices/HX5100Model.h"

namespace {

// The client's process, as the kernel knows it.
constexpr uint32_t kHarnessPid = 4100;
constexpr uint32_t kHarnessUid = 501;
// The user-client type looked up after opening, matching the type HarnessClient opens for audio.
constexpr uint32_t kAudioClientType = 0;

} // namespace

namespace hx::harness {

// Shared state behind the harness. The task and the client are created together in client(), and
// userClient holds one retained reference that stop() releases.
struct ClientHarness::Impl {
    explicit Impl(const HarnessOptions& o) : machine(o) {}
    Machine machine;
    // Stays MACH_PORT_NULL until client() creates the task, and the destructor kills it only when
    // set.
    task_t task = MACH_PORT_NULL;
    std::unique_ptr<HarnessClient> client;
    IOUserClient* userClient = nullptr;          // retained, for callers that look
    std::string error;                           // what the machine's checks of a step found
    std::optional<HarnessOptions> clientOptions; // a replacement client's
};

ClientHarness::ClientHarness(const HarnessOptions& options)
    : mImpl(std::make_unique<Impl>(options)) {}

// The client is stopped and destroyed, and the device stops streaming, before the task is killed
// last.
ClientHarness::~ClientHarness() {
    Impl& m = *mImpl;
    stop();
    m.client.reset();
    if (m.machine.device()) m.machine.device()->stopStreaming(true);
    if (m.task != MACH_PORT_NULL) {
        // The process ends: its mappings go with it.
        hx::kern::killTask(m.task);
        m.task = MACH_PORT_NULL;
    }
}

bool ClientHarness::boot() {
    return mImpl->machine.boot();
}

HarnessClient& ClientHarness::client() {
    Impl& m = *mImpl;
    // Any call that needs the client reaches this, so calling run() before openClient() creates a
    // client that has no connection.
    if (!m.client) {
        // The client runs as a process of its own, on the user-side calls in
        // this process; its cycles wait on the machine's clock.
        m.task = hx::kern::createTask(int(kHarnessPid), "hxharness", kHarnessUid);
        m.client = std::make_unique<HarnessClient>(
            m.clientOptions ? *m.clientOptions : m.machine.options(), m.task);
        // `due` is in nanoseconds, so virtual time passes only as far as each client cycle waits
        // for it.
        m.client->setWaiter([this](uint64_t due) { mImpl->machine.runUntil(due); });
        // Returns the machine's last failed-input run as (end, frames), which the client records
        // on a break it hears.
        m.client->setFailedInputSource([this] {
            const MachineFacts f = mImpl->machine.facts();
            return std::pair<uint64_t, uint64_t>{f.failedInputEnd, f.failedInputFrames};
        });
        // Called on the first nonzero recorded sample. The channel FIFO lock is also marked when
        // the model is a ChannelStreamDevice.
        m.client->setFirstSoundHook([this] {
            if (auto model = mImpl->machine.model()) {
                model->markFifoLock();
                if (auto* cm = dynamic_cast<hx::usb::devices::ChannelStreamDevice*>(model.get()))
                    cm->markChannelFifoLock();
            }
        });
    }
    return *m.client;
}

Machine& ClientHarness::machine() {
    return mImpl->machine;
}

bool ClientHarness::openClient() {
    Impl& m = *mImpl;
    // Returns false without setting the harness error, so lastError() falls through to the
    // client's or the machine's.
    if (!m.machine.service()) return false;
    if (!client().openClient()) return false;
    // Looked up once per retained reference. stop() releases and clears it, so the next open looks
    // it up again.
    if (!m.userClient) m.userClient = m.machine.userClientOf(m.task, kAudioClientType);
    return true;
}

bool ClientHarness::configure() {
    if (!client().configure()) return false;
    ZrDevice* dev = device();
    // The client's configure can succeed while the device has not started streaming, and that case
    // is reported as the harness's own error.
    if (dev && dev->isStreamingStarted()) return true;
    mImpl->error = "streaming did not start";
    return false;
}

bool ClientHarness::prepareNewConfig(uint32_t rate) {
    return client().prepareNewConfig(rate);
}

bool ClientHarness::setRouting() {
    return client().setRouting();
}

bool ClientHarness::attachRing() {
    return client().attachRing();
}

bool ClientHarness::start() {
    // Stops at the first step that fails, so lastError() describes that step.
    return boot() && openClient() && configure() && setRouting() && attachRing();
}

void ClientHarness::run(uint64_t micros) {
    client().run(micros);
}

void ClientHarness::idle(uint64_t micros) {
    // Converts microseconds to nanoseconds, and no client cycles run.
    mImpl->machine.runFor(micros * 1000);
}

void ClientHarness::declareStop() {
    client().declareStop();
}

void ClientHarness::restartLoopbackCheck() {
    client().restartLoopbackCheck();
}

void ClientHarness::systemSleep() {
    mImpl->machine.systemSleep();
}

void ClientHarness::systemWakeUp() {
    mImpl->machine.systemWakeUp();
}

void ClientHarness::stop() {
    Impl& m = *mImpl;
    if (m.client) m.client->stop();
    if (m.userClient) {
        m.userClient->release();
        m.userClient = nullptr;
    }
}

// The next client() call builds the new client from these options, and options() returns them from
// now on.
void ClientHarness::replaceClient(const HarnessOptions& options) {
    stop();
    mImpl->client.reset();
    mImpl->error.clear();
    mImpl->clientOptions = options;
}

HarnessReport ClientHarness::report() const {
    const Impl& m = *mImpl;
    HarnessReport r = m.client ? m.client->report() : HarnessReport{};
    // With no client, the report still carries the machine's routing and, below, its facts.
    if (!m.client) r.routing = m.machine.options().routing;
    applyMachineFacts(m.machine.facts(), r);
    if (ZrDevice* dev = const_cast<Machine&>(m.machine).device())
        if (const DriverSM* sm = dev->getDriverSM()) {
            // Before the client mapped it, the device's strings as the driver
            // wrote them.
            if (r.productName.empty()) {
                // strnlen bounds each copy to its field, so a string that fills the field with no
                // terminator stays in range.
                r.vendorName = std::string(sm->mVendorString,
                                           strnlen(sm->mVendorString, sizeof sm->mVendorString));
                r.productName = std::string(sm->mProductString,
                                            strnlen(sm->mProductString, sizeof sm->mProductString));
                r.serialNumber = std::string(sm->mSerialString,
                                             strnlen(sm->mSerialString, sizeof sm->mSerialString));
                r.vendorID = sm->mVendor;
                r.productID = sm->mProduct;
                r.release = sm->mRelease;
            }
        }
    return r;
}

const std::vector<int32_t>& ClientHarness::recordedInput() const {
    // A static empty vector keeps the returned reference valid when there is no client.
    static const std::vector<int32_t> none;
    return mImpl->client ? mImpl->client->recordedInput() : none;
}
int32_t ClientHarness::playedSample(uint64_t frame, uint32_t channel) const {
    // This creates the client if none exists yet.
    return const_cast<ClientHarness*>(this)->client().playedSample(frame, channel);
}
const std::string& ClientHarness::lastError() const {
    const Impl& m = *mImpl;
    // The harness's own error comes first, then the client's, then the machine's.
    if (!m.error.empty()) return m.error;
    if (m.client && !m.client->lastError().empty()) return m.client->lastError();
    return m.machine.lastError();
}
const HarnessOptions& ClientHarness::options() const {
    return mImpl->clientOptions ? *mImpl->clientOptions : mImpl->machine.options();
}
hx::usb::Bus* ClientHarness::bus() {
    return mImpl->machine.bus();
}
uint8_t ClientHarness::port() const {
    return mImpl->machine.port();
}
std::shared_ptr<hx::usb::devices::HX5100Model> ClientHarness::model() {
    return mImpl->machine.model();
}
ZrKernelDeviceKorvexHX5100* ClientHarness::service() {
    return mImpl->machine.service();
}
ZrDevice* ClientHarness::device() {
    return mImpl->machine.device();
}
DriverData* ClientHarness::driverData() {
    return mImpl->machine.driverData();
}
IOUserClient* ClientHarness::userClient() {
    return mImpl->userClient;
}
uint64_t ClientHarness::clientIdentifier() const {
    return mImpl->client ? mImpl->client->clientIdentifier() : 0;
}
AudioSM* ClientHarness::clientRing() {
    return mImpl->client ? mImpl->client->clientRing() : nullptr;
}
uint32_t ClientHarness::ringState() const {
    return mImpl->client ? mImpl->client->ringState() : 0;
}

} // namespace hx::harness
