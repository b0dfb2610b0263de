// MIDI through the MIDI client's own connections (type 1) on looping
// devices, on the virtual clock, as a MIDI program reaches the port: it
// opens the client, maps the port's area (memory type 3), attaches (Req 23),
// queues bytes and asks for them to go (Req 21). The port takes one client
// at a time: detaching by Req 23 with 0, by closing the connection or by
// the program's death lets the next one attach; an unplug signals the
// attached client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "abi/APIDeviceInfo.h"
#include "abi/MidiSM.h"
#include "abi/ProductIdentities.h"
#include "abi/QN_Dispatch.h"
#include "driver/clients/ZrUserClients.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/kern/IOUserConnection.h"
#include "tests/driver/clients/MidiRig.h"

namespace {

using hx::harness::DeviceKind;
using hx::harness::HarnessOptions;
using hx::test::midiSequence;

// The second Farlane generation (a plain MIDI loop on its MIDI interface)
// and the HX-5100 model under a raw-MIDI personality looping its MIDI
// endpoint back (9-byte packets).
enum class Wire { Farlane2, HX5100 };

HarnessOptions wireOptions(Wire w) {
    HarnessOptions o;
    if (w == Wire::Farlane2) {
        o.device = DeviceKind::Farlane2;
        o.rate = 48000;
        o.channels = 4;
        return o;
    }
    o.productID = kKorvexHX5100SiblingProductID;
    o.featureFlags = std::vector<uint8_t>{eSpecFeature_MerrowCompatible, eSpecFeature_RawMidi};
    return o;
}

// A streaming machine with no MIDI client attached yet.
struct Machine {
    explicit Machine(Wire w) {
        h = std::make_unique<hx::harness::ClientHarness>(wireOptions(w));
        ok = h->boot();
        if (!ok) return;
        if (w == Wire::HX5100) h->model()->setMidiLoop(true);
        ok = h->openClient() && h->configure() && h->setRouting() && h->attachRing();
        if (ok) h->run(30000);
    }
    AJ& port() { return h->device()->getAJ(); }
    std::unique_ptr<hx::harness::ClientHarness> h;
    bool ok = false;
};

// A MIDI program: its own task, a type-1 connection and the port's area
// mapped into the task.
struct MidiProgram {
    MidiProgram(Machine& m, int pid) {
        task = hx::kern::createTask(pid, "MidiProgram", 501);
        opened = hx::kern::connectionOpen(m.h->service(), task, 1, &conn);
        if (opened != kIOReturnSuccess) return;
        mach_vm_address_t a = 0;
        if (hx::kern::connectionMap(conn, kMemoryMidiSM, &a, nullptr) == kIOReturnSuccess)
            area = reinterpret_cast<MidiSharedMemory*>(a);
        client = static_cast<MidiUserClientKorvexHX5100*>(hx::kern::connectionClient(conn));
    }
    ~MidiProgram() {
        if (task != MACH_PORT_NULL) hx::kern::killTask(task);
        if (client) client->release();
    }
    IOReturn req(uint32_t code, uint32_t value = 0) {
        OSXDispatch rec{};
        qnWriteU32(&rec, kOSXDispatchValueOffset, value);
        return hx::harness::callDriver(conn, code, rec, 0);
    }
    void close() {
        hx::kern::connectionClose(conn);
        conn = MACH_PORT_NULL;
        hx::kern::waitQuiet();
    }
    void kill() {
        hx::kern::killTask(task);
        task = MACH_PORT_NULL;
        hx::kern::waitQuiet();
    }
    uint32_t triggers() const { return client ? client->triggerCount() : 0; }
    // The wake-ups the program's wait on the client's semaphore would take
    // now (each signal is one).
    int wakeUps() {
        int n = 0;
        while (client && client->takeWakeUp())
            ++n;
        return n;
    }

    task_t task = MACH_PORT_NULL;
    io_connect_t conn = MACH_PORT_NULL;
    IOReturn opened = kIOReturnError;
    MidiSharedMemory* area = nullptr;
    MidiUserClientKorvexHX5100* client = nullptr; // retained
};

// Reads what the port delivered into input queue 0, in order.
void drainInput(MidiSharedMemory& area, std::vector<uint8_t>& got) {
    MidiIOElement e{};
    while (area.mIn[0].get(e)) {
        ASSERT_LE(e.mLength, kMidiIOElementBytes);
        got.insert(got.end(), e.mData, e.mData + e.mLength);
    }
}

class MidiConnection : public ::testing::TestWithParam<Wire> {};

// Bytes queued, then Req 21: the device gets them within 2 bus frames, in
// order; its loop lands them in the input queue and signals the client;
// Req 22 succeeds; Req 23 with 0 detaches.
TEST_P(MidiConnection, BytesGoOutComeBackAndSignalTheClient) {
    Machine m(GetParam());
    ASSERT_TRUE(m.ok) << m.h->lastError();
    MidiProgram p(m, 4101);
    ASSERT_EQ(p.opened, kIOReturnSuccess);
    ASSERT_NE(p.area, nullptr);
    ASSERT_NE(p.client, nullptr);
    EXPECT_EQ(p.req(22), kIOReturnSuccess);
    ASSERT_EQ(p.req(23, 1), kIOReturnSuccess);
    EXPECT_TRUE(m.port().isAttached(p.client));

    const std::vector<uint8_t> sent = midiSequence(120);
    const uint64_t start = m.h->bus()->frameNumber();
    const uint32_t signalled = p.triggers();
    EXPECT_EQ(p.wakeUps(), 0) << "no input yet";
    ASSERT_EQ(p.area->mOut[0].put(sent.data(), 1), 1u);
    ASSERT_EQ(p.req(21), kIOReturnSuccess);
    std::vector<uint8_t> got;
    for (int t = 0; t < 50 && got.empty(); ++t) {
        m.h->idle(1000);
        drainInput(*p.area, got);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(m.h->model()->midiLastPacketFrame(), start + 2) << "out within 2 bus frames";
    EXPECT_GT(p.triggers(), signalled) << "input signals the attached client";
    EXPECT_GE(p.wakeUps(), 1) << "the client's wait wakes";

    ASSERT_EQ(p.area->mOut[0].put(sent.data() + 1, uint32_t(sent.size() - 1)),
              uint32_t(sent.size() - 1));
    ASSERT_EQ(p.req(21), kIOReturnSuccess);
    for (int t = 0; t < 500 && got.size() < sent.size(); ++t) {
        m.h->idle(1000);
        drainInput(*p.area, got);
    }
    EXPECT_EQ(got, sent);

    ASSERT_EQ(p.req(23, 0), kIOReturnSuccess);
    EXPECT_FALSE(m.port().isAttached(p.client));
}

// One client at a time: a second client's Req 23 is refused while the first
// is attached, and succeeds once the first detached in any of its ways.
TEST_P(MidiConnection, TheNextClientAttachesOnceTheFirstIsGone) {
    enum class Gone { Detached, Closed, Killed };
    for (Gone gone : {Gone::Detached, Gone::Closed, Gone::Killed}) {
        SCOPED_TRACE(int(gone));
        Machine m(GetParam());
        ASSERT_TRUE(m.ok) << m.h->lastError();
        MidiProgram first(m, 4201), second(m, 4202);
        ASSERT_EQ(first.opened, kIOReturnSuccess);
        ASSERT_EQ(second.opened, kIOReturnSuccess);
        ASSERT_EQ(first.req(23, 1), kIOReturnSuccess);
        EXPECT_EQ(second.req(23, 1), kIOReturnBadArgument);
        switch (gone) {
        case Gone::Detached:
            ASSERT_EQ(first.req(23, 0), kIOReturnSuccess);
            break;
        case Gone::Closed:
            first.close();
            break;
        case Gone::Killed:
            first.kill();
            break;
        }
        EXPECT_FALSE(m.port().isAttached(first.client));
        ASSERT_EQ(second.req(23, 1), kIOReturnSuccess);
        // The new client's bytes go.
        const std::vector<uint8_t> sent = midiSequence(30, 5);
        ASSERT_EQ(second.area->mOut[0].put(sent.data(), uint32_t(sent.size())),
                  uint32_t(sent.size()));
        ASSERT_EQ(second.req(21), kIOReturnSuccess);
        std::vector<uint8_t> got;
        for (int t = 0; t < 500 && got.size() < sent.size(); ++t) {
            m.h->idle(1000);
            drainInput(*second.area, got);
        }
        EXPECT_EQ(got, sent);
    }
}

// An unplug tells the attached client: the area says the port goes away
// and the client is signalled.
TEST_P(MidiConnection, AnUnplugSignalsTheAttachedClient) {
    Machine m(GetParam());
    ASSERT_TRUE(m.ok) << m.h->lastError();
    MidiProgram p(m, 4301);
    ASSERT_EQ(p.opened, kIOReturnSuccess);
    ASSERT_EQ(p.req(23, 1), kIOReturnSuccess);
    const uint32_t signalled = p.triggers();
    EXPECT_EQ(p.wakeUps(), 0);
    m.h->bus()->unplug(m.h->port());
    hx::kern::waitQuiet();
    EXPECT_GT(p.triggers(), signalled);
    EXPECT_GE(p.wakeUps(), 1) << "the client's wait wakes";
    EXPECT_EQ(p.area->mClosing, 1u);
}

INSTANTIATE_TEST_SUITE_P(Wires, MidiConnection, ::testing::Values(Wire::Farlane2, Wire::HX5100),
                         [](const ::testing::TestParamInfo<Wire>& i) {
                             return std::string(i.param == Wire::Farlane2 ? "Farlane2" : "HX5100");
                         });

} // namespace
