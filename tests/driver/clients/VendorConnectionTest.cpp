// The vendor port reached as audio programs reach it: their own audio
// connections (type 0) on a streaming Farlane-2 model, Req 45 to open the
// port, the port's area (memory type 6) and the program's own (type 7)
// mapped, blocks echoed by the model's vendor interface. The bus holds back
// the completion of the owner's aborted read, so a close waits out its
// abort's bound while another client's Req 45, an unplug or a stream stop
// lands inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/MidiSM.h"
#include "abi/QN_Dispatch.h"
#include "driver/clients/ZrUserClients.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/kern/IOUserConnection.h"
#include "platform/usb/USBBus.h"
#include "platform/usb/devices/VendorEcho.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "sim/harness/kernel/HarnessMachine.h"

namespace {

using hx::harness::DeviceKind;
using hx::harness::HarnessOptions;

constexpr uint8_t kVendorIn = hx::usb::devices::VendorEcho::kIn;

uint32_t stateOf(const AsyncTransportData* a, uint32_t k) {
    return audiosm::load32(AUDIOSM_CAT(&a->mBlocks[k], AsyncTransportBlock, mState),
                           __ATOMIC_ACQUIRE);
}

uint32_t lengthOf(const AsyncTransportData* a, uint32_t k) {
    return audiosm::load32(AUDIOSM_CAT(&a->mBlocks[k], AsyncTransportBlock, mLength));
}

// A thread of the test that takes part in the machine's time from its first
// instruction, so the machine cannot run past what it does (an unplug, a
// close) before the thread has had its turn, however loaded the host is.
template <class F> std::thread machineThread(F f) {
    hx::clock::Reservation seat;
    return std::thread([seat = std::move(seat), f = std::move(f)]() mutable {
        hx::clock::Participant participant(std::move(seat));
        f();
    });
}

// User space asks for a read of n bytes into block k.
void askRead(AsyncTransportData* in, uint32_t k, uint32_t n) {
    audiosm::store32(AUDIOSM_AT(&in->mBlocks[k], AsyncTransportBlock, mLength), n);
    audiosm::store32(AUDIOSM_AT(&in->mBlocks[k], AsyncTransportBlock, mState), kAsyncBlockReady,
                     __ATOMIC_RELEASE);
}

// User space hands block k over for sending: n bytes of a pattern.
std::vector<uint8_t> sendBlock(AsyncTransportData* out, uint32_t k, uint32_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(seed + i * 7);
    std::memcpy(out->mBlocks[k].mData, bytes.data(), n);
    audiosm::store32(AUDIOSM_AT(&out->mBlocks[k], AsyncTransportBlock, mLength), n);
    audiosm::store32(AUDIOSM_AT(&out->mBlocks[k], AsyncTransportBlock, mState), kAsyncBlockReady,
                     __ATOMIC_RELEASE);
    return bytes;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A streaming Farlane-2 machine; its harness client owns nothing.
struct Machine {
    Machine() {
        HarnessOptions o;
        o.device = DeviceKind::Farlane2;
        o.rate = 48000;
        o.channels = 4;
        h = std::make_unique<hx::harness::ClientHarness>(o);
        ok = h->boot() && h->openClient() && h->configure() && h->setRouting() && h->attachRing();
        if (ok) h->run(20000);
    }
    VendorAsyncPort& port() { return h->device()->getVendorAsyncPort(); }
    // Lets virtual time run in 1 ms steps until the condition holds (at
    // most `ms` milliseconds).
    bool idleUntil(const std::function<bool()>& done, uint32_t ms = 500) {
        for (uint32_t i = 0; i < ms && !done(); ++i)
            h->idle(1000);
        return done();
    }
    // Lets virtual time run past an abort's bound while other threads wait
    // in it.
    void passAbortBound() {
        for (uint32_t ms = 0; ms < VendorAsyncPort::kAbortWaitMs + 200; ms += 10)
            h->idle(10000);
    }
    std::unique_ptr<hx::harness::ClientHarness> h;
    bool ok = false;
};

// An audio program: its own task, an audio connection and both vendor
// areas mapped into the task.
struct AudioProgram {
    AudioProgram(Machine& m, int pid) {
        task = hx::kern::createTask(pid, "VendorProgram", 501);
        opened = hx::kern::connectionOpen(m.h->service(), task, 0, &conn);
        if (opened != kIOReturnSuccess) return;
        client = hx::kern::connectionClient(conn);
    }
    ~AudioProgram() {
        if (task != MACH_PORT_NULL) hx::kern::killTask(task);
        if (client) client->release();
    }
    bool mapAreas() {
        mach_vm_address_t a = 0, b = 0;
        if (hx::kern::connectionMap(conn, kMemoryVendorAsync, &a, nullptr) != kIOReturnSuccess ||
            hx::kern::connectionMap(conn, kMemoryClientAsync, &b, nullptr) != kIOReturnSuccess)
            return false;
        in = reinterpret_cast<AsyncTransportData*>(a);
        out = reinterpret_cast<AsyncTransportData*>(b);
        return true;
    }
    // Req 45, 46 or 47: the port's answer (99 when the call failed).
    uint32_t vendor(uint32_t code) {
        OSXDispatch rec{};
        if (hx::harness::callDriver(conn, code, rec, 0) != kIOReturnSuccess) return 99;
        return qnReadU32(&rec, kOSXDispatchValueOffset);
    }
    void close() {
        hx::kern::connectionClose(conn);
        conn = MACH_PORT_NULL;
    }

    task_t task = MACH_PORT_NULL;
    io_connect_t conn = MACH_PORT_NULL;
    IOReturn opened = kIOReturnError;
    IOUserClient* client = nullptr; // retained
    AsyncTransportData* in = nullptr;
    AsyncTransportData* out = nullptr;
};

// The owner's port, open, with a read waiting at the device; the bus holds
// back the completion an abort gives it.
struct HeldOwner {
    explicit HeldOwner(Machine& m) : m(m), owner(m, 5101) {
        if (owner.opened != kIOReturnSuccess || !owner.mapAreas()) return;
        owner.in->init();
        owner.out->init();
        if (owner.vendor(45) != VendorAsyncPort::kDone) return;
        retainsOpen = owner.client->getRetainCount();
        askRead(owner.in, 0, 64); // nothing to echo: the read waits
        if (!m.idleUntil([&] { return m.port().inFlight() == 1; })) return;
        m.h->bus()->holdAbortedCompletions(m.h->port(), kVendorIn, true);
        ok = true;
    }
    ~HeldOwner() {
        m.h->bus()->holdAbortedCompletions(m.h->port(), kVendorIn, false);
        m.h->bus()->releaseAbortedCompletions();
        hx::kern::waitQuiet();
    }
    // Closes the owner's connection on its own thread.
    std::thread closeOnAThread() {
        return machineThread([this] { owner.close(); });
    }
    Machine& m;
    AudioProgram owner;
    int retainsOpen = 0;
    bool ok = false;
};

// The machine and another audio program with both areas mapped.
struct MachineAndAnother {
    explicit MachineAndAnother(int pid) : other(m, pid) {
        ok = m.ok && other.opened == kIOReturnSuccess && other.mapAreas();
    }
    Machine m;
    AudioProgram other;
    bool ok = false;
};

void join(std::vector<std::thread>& threads) {
    hx::clock::Idle idle;
    for (std::thread& t : threads)
        t.join();
}

// The device goes away while the owner's connection closes: the teardown
// finds no owner and answers at once, so the client is released once and
// the port's timer ended by the close alone.
TEST(VendorConnection, UnplugWhileTheOwnerCloses) {
    Machine m;
    ASSERT_TRUE(m.ok) << m.h->lastError();
    HeldOwner f(m);
    ASSERT_TRUE(f.ok);
    hx::log::Capture log;
    std::vector<std::thread> threads;
    threads.push_back(f.closeOnAThread());
    // The close marks the port closing before it aborts the read: the
    // unplug comes once the close waits on the held read.
    ASSERT_TRUE(m.idleUntil([&] {
        return m.port().isClosing() && m.h->bus()->heldAbortedCompletions() == 1;
    })) << "the close waits on the held read";
    m.h->bus()->unplug(m.h->port());
    // The teardown's close answered while the owner's still waits.
    ASSERT_TRUE(m.idleUntil(
        [&] { return countOf(log.text(), "VendorAsyncPort::close (nil) from (nil)") >= 1; }));
    EXPECT_TRUE(m.port().isClosing()) << "the owner's close ended before the teardown came";
    m.passAbortBound();
    join(threads);
    hx::kern::waitQuiet();
    EXPECT_EQ(countOf(log.text(), "Abort wait mIOCount gave up"), 1u);
    EXPECT_FALSE(m.port().timer().hasThread()) << "the close ended the port's timer";
    // The connection's and the port's references are gone; ours stays.
    EXPECT_EQ(f.owner.client->getRetainCount(), 1) << "released once";
    EXPECT_EQ(m.port().owner(), nullptr);
    EXPECT_FALSE(m.port().isOpen());
}

// Another client's Req 45 inside that close answers 4; after it, 0, and
// its blocks then echo byte for byte.
TEST(VendorConnection, AnotherOpenDuringACloseAnswersFourThenOwnsThePort) {
    MachineAndAnother both(5102);
    ASSERT_TRUE(both.ok) << both.m.h->lastError();
    Machine& m = both.m;
    AudioProgram& other = both.other;
    std::vector<std::thread> threads;
    {
        HeldOwner f(m);
        ASSERT_TRUE(f.ok);
        threads.push_back(f.closeOnAThread());
        ASSERT_TRUE(m.idleUntil([&] { return m.port().isClosing(); }));
        EXPECT_EQ(other.vendor(45), VendorAsyncPort::kOpenByAnother);
        EXPECT_TRUE(m.port().isClosing()) << "the open did not land inside the close";
        m.passAbortBound();
        join(threads);
        EXPECT_FALSE(m.port().isOpen());
    }
    ASSERT_EQ(other.vendor(45), VendorAsyncPort::kDone);
    EXPECT_TRUE(m.port().isOpen());
    other.in->init();
    other.out->init();
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const uint32_t n = 100 + 900 * k;
        askRead(other.in, k, n);
        const std::vector<uint8_t> bytes = sendBlock(other.out, k, n, uint8_t(31 + k));
        ASSERT_TRUE(m.idleUntil([&] { return stateOf(other.in, k) == kAsyncBlockDone; }));
        ASSERT_EQ(lengthOf(other.in, k), n);
        EXPECT_EQ(std::memcmp(other.in->mBlocks[k].mData, bytes.data(), n), 0);
    }
    EXPECT_EQ(other.vendor(46), VendorAsyncPort::kDone);
}

// A stream stop's abort that began before the owner's close ends after
// it: the port stays closed, and the next owner's blocks move.
TEST(VendorConnection, AStreamStopsAbortDuringACloseLeavesThePortClosed) {
    MachineAndAnother both(5103);
    ASSERT_TRUE(both.ok) << both.m.h->lastError();
    Machine& m = both.m;
    AudioProgram& other = both.other;
    {
        HeldOwner f(m);
        ASSERT_TRUE(f.ok);
        std::vector<std::thread> threads;
        threads.push_back(machineThread([&] { m.h->device()->stopStreaming(true); }));
        ASSERT_TRUE(m.idleUntil([&] { return !m.port().isOpen(); }));
        EXPECT_EQ(m.port().owner(),
                  static_cast<VendorAsyncClient*>(
                      dynamic_cast<AudioUserClientKorvexHX5100*>(f.owner.client)));
        threads.push_back(f.closeOnAThread());
        ASSERT_TRUE(m.idleUntil([&] { return m.port().isClosing(); }));
        m.passAbortBound();
        join(threads);
        hx::kern::waitQuiet();
        EXPECT_FALSE(m.port().isOpen()) << "the abort gave the open flag back after the close";
        EXPECT_EQ(m.port().owner(), nullptr);
        EXPECT_EQ(f.owner.client->getRetainCount(), 1);
    }
    ASSERT_EQ(other.vendor(45), VendorAsyncPort::kDone);
    EXPECT_TRUE(m.port().isOpen());
    EXPECT_EQ(other.vendor(47), VendorAsyncPort::kDone);
    EXPECT_TRUE(m.port().isOpen()) << "the owner's own abort gives its open flag back";
    EXPECT_EQ(other.vendor(46), VendorAsyncPort::kDone);
    EXPECT_FALSE(m.port().isOpen());
}

// The owner's close, another client's Req 45 and an unplug on three
// threads: every reference the port took is given back, and the port is
// open exactly while it has an owner.
TEST(VendorConnection, CloseOpenAndUnplugOnThreeThreads) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        MachineAndAnother both(5104);
        ASSERT_TRUE(both.ok) << both.m.h->lastError();
        Machine& m = both.m;
        AudioProgram& other = both.other;
        HeldOwner f(m);
        ASSERT_TRUE(f.ok);
        std::atomic<uint32_t> opened{99};
        std::vector<std::thread> threads;
        threads.push_back(f.closeOnAThread());
        threads.push_back(machineThread([&] { opened = other.vendor(45); }));
        threads.push_back(machineThread([&] { m.h->bus()->unplug(m.h->port()); }));
        m.passAbortBound();
        join(threads);
        hx::kern::waitQuiet();
        EXPECT_TRUE(opened == VendorAsyncPort::kDone || opened == VendorAsyncPort::kOpenByAnother ||
                    opened == 99)
            << opened;
        EXPECT_EQ(f.owner.client->getRetainCount(), 1);
        EXPECT_NE(m.port().owner(),
                  static_cast<VendorAsyncClient*>(
                      dynamic_cast<AudioUserClientKorvexHX5100*>(f.owner.client)));
        EXPECT_EQ(m.port().isOpen(), m.port().owner() != nullptr);
    }
}

} // namespace
