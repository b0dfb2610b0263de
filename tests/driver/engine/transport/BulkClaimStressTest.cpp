// Two threads hand bulk in records to each other as the bus and the
// real-time service do: one claims records, lands their packets (each
// packet's last 8 bytes last, with release) and completes them; the other
// consumes packets as they arrive and frees records. Every packet is
// consumed once, in order, and no record is lost. And bulk and interrupt
// out completions against the real-time side's drift-guard inserts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "abi/AudioSM.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "driver/engine/transport/ZrBulkStreaming.h"
#include "platform/kern/IOLib.h"

namespace {

struct NullHost : BulkStreamHost {
    void stopStreaming(bool) override {}
    void stcNotifyStreaming(uint32_t) override {}
    bool readDmaRegister(uint8_t& v) override {
        v = 0;
        return true;
    }
    void writeDmaRegister(uint8_t) override {}
    void setPipeRates(uint32_t, bool) override {}
};

void land(AudioTransferRecord& r, uint32_t k) {
    uint8_t* p = r.data() + uint64_t(k) * r.packetSize();
    std::memset(p, int(k * 7 + 1), r.packetSize() - 8);
    uint32_t* tail = reinterpret_cast<uint32_t*>(p + r.packetSize() - 8);
    __atomic_store_n(&tail[0], 0x01020304u, __ATOMIC_RELEASE);
    __atomic_store_n(&tail[1], 0x05060708u, __ATOMIC_RELEASE);
}

// A 2-channel 48 kHz input ring and the bulk or interrupt engine on it,
// configured for packets of the given size each way with no pipe behind
// them.
struct BulkRig {
    AudioSM* sm = static_cast<AudioSM*>(IOMallocAligned(sizeof(AudioSM), 4096));
    AudioSMWriter ring;
    NullHost host;
    KeThread thread;
    ZrBulkStreaming engine{host, thread};
    bool configured = false;
    explicit BulkRig(BulkTransport transport = BulkTransport::Bulk, uint32_t packet = 512) {
        std::memset(static_cast<void*>(sm), 0, sizeof(AudioSM));
        ring.bind(sm, AudioSMGeometry{});
        ring._init(2, 48000, 0);
        engine.attach(nullptr, &ring, nullptr);
        BulkStreamSettings s;
        s.rate = 48000;
        s.inChannels = s.outChannels = 2;
        configured = engine.configureUnbound(transport, packet, packet, s);
    }
    ~BulkRig() {
        ring.unbind();
        IOFreeAligned(sm, sizeof(AudioSM));
    }
};

} // namespace

TEST(BulkClaimStress, EveryPacketIsConsumedOnceAndEveryRecordComesBack) {
    BulkRig rig;
    ZrBulkStreaming& engine = rig.engine;
    AudioSMWriter& ring = rig.ring;
    ASSERT_TRUE(rig.configured);

    constexpr uint32_t kTransfers = 400;
    std::atomic<bool> producerDone{false};
    uint32_t decoded = 0;
    std::thread producer([&] {
        for (uint32_t n = 1; n <= kTransfers; ++n) {
            AudioBulkIRP* claimed = nullptr;
            while (!claimed) {
                for (uint32_t i = 0; i < kBulkInRecords && !claimed; ++i)
                    if (engine.bulkIn(i).useIn(n)) claimed = &engine.bulkIn(i);
                if (!claimed) std::this_thread::yield();
            }
            for (uint32_t k = 0; k < kBulkIRPPackets; ++k)
                land(*claimed, k);
            claimed->mTransferedBytes.store(kBulkIRPPackets * 512);
            claimed->setDone();
            claimed->unuse();
        }
        producerDone.store(true);
    });
    std::thread consumer([&] {
        for (;;) {
            const bool last = producerDone.load();
            decoded += engine.rtsProcessBulkIn();
            if (last) {
                decoded += engine.rtsProcessBulkIn();
                break;
            }
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(decoded, kTransfers * kBulkIRPPackets);
    EXPECT_EQ(ring.getFramePos(), uint64_t(kTransfers) * kBulkIRPPackets * 8);
    for (uint32_t i = 0; i < kBulkInRecords; ++i) {
        EXPECT_EQ(engine.bulkIn(i).useNumber(), 0u);
        EXPECT_EQ(engine.bulkIn(i).useCount(), 0);
    }
}

// Out completions on one thread against the real-time side taking inserts
// on another. A completion whose guard decides nothing (fewer than 750 in a
// window) leaves the pending count alone, so every insert set is made once:
// a completion that wrote back the count it read would undo a decrement
// made in between, and one more frame would be inserted. Both transports
// that keep the guard: bulk (an insert per group of 8 packets) and interrupt
// (an insert per chunk of 4 packets).
struct GuardStressCase {
    const char* name;
    BulkTransport transport;
    uint32_t inPacket; // bytes: 8 frames of 2 channels, 32 bits
    uint32_t records;  // in records
    uint32_t packets;  // per in record
    IOUSBHostCompletionAction outCompletion;
    AudioTransferRecord& (*inRecord)(ZrBulkStreaming&, uint32_t);
    AudioTransferRecord& (*outRecord)(ZrBulkStreaming&);
    bool (*claim)(AudioTransferRecord&, uint32_t number);
    void (*process)(ZrBulkStreaming&);
};

const GuardStressCase kGuardStressCases[] = {
    {"bulk", BulkTransport::Bulk, 512, kBulkInRecords, kBulkIRPPackets,
     &ZrBulkStreaming::bulkAudioOutCompletion,
     [](ZrBulkStreaming& e, uint32_t i) -> AudioTransferRecord& { return e.bulkIn(i); },
     [](ZrBulkStreaming& e) -> AudioTransferRecord& { return e.bulkOut(0); },
     [](AudioTransferRecord& r, uint32_t n) { return static_cast<AudioBulkIRP&>(r).useIn(n); },
     [](ZrBulkStreaming& e) { e.rtsProcessBulkIn(); }},
    {"interrupt", BulkTransport::Interrupt, 64, kInterruptInRecords, kInterruptInPackets,
     &ZrBulkStreaming::interruptAudioOutCompletion,
     [](ZrBulkStreaming& e, uint32_t i) -> AudioTransferRecord& { return e.intIn(i); },
     [](ZrBulkStreaming& e) -> AudioTransferRecord& { return e.intOut(0); },
     [](AudioTransferRecord& r, uint32_t n) {
         return static_cast<AudioInterruptIRP&>(r).useIn(n, false);
     },
     [](ZrBulkStreaming& e) { e.rtsProcessInterruptIn(); }},
};

TEST(BulkGuardStress, InsertsMadeEqualInsertsSetWhileOutCompletionsRun) {
    constexpr int kRounds = 200;
    constexpr int32_t kInserts = 40;
    constexpr uint32_t kCompletions = 749; // one short of the guard's window
    for (const GuardStressCase& c : kGuardStressCases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            BulkRig rig(c.transport, c.inPacket);
            ZrBulkStreaming& engine = rig.engine;
            AudioSMWriter& ring = rig.ring;
            ASSERT_TRUE(rig.configured);
            engine.setPendingInserts(kInserts);
            const uint32_t insertsBefore = engine.guardInserts();

            std::atomic<bool> go{false}, completionsDone{false};
            std::thread completions([&] {
                while (!go.load()) {
                }
                AudioTransferRecord& out = c.outRecord(engine);
                for (uint32_t n = 0; n < kCompletions; ++n)
                    c.outCompletion(&engine, &out, kIOReturnSuccess,
                                    out.packetCount() * out.packetSize());
                completionsDone.store(true);
            });
            uint32_t transfers = 0;
            std::thread realTime([&] {
                while (!go.load()) {
                }
                // Transfers land and are processed until the completions
                // ended and no insert is left.
                for (uint32_t n = 1; !completionsDone.load() || engine.pendingInserts() > 0; ++n) {
                    AudioTransferRecord* claimed = nullptr;
                    for (uint32_t i = 0; i < c.records && !claimed; ++i)
                        if (c.claim(c.inRecord(engine, i), n)) claimed = &c.inRecord(engine, i);
                    if (!claimed) break;
                    for (uint32_t k = 0; k < c.packets; ++k)
                        land(*claimed, k);
                    claimed->mTransferedBytes.store(c.packets * c.inPacket);
                    claimed->setDone();
                    claimed->unuse();
                    c.process(engine);
                    ++transfers;
                }
            });
            go.store(true);
            completions.join();
            realTime.join();
            EXPECT_EQ(engine.guardInserts() - insertsBefore, uint32_t(kInserts));
            EXPECT_EQ(engine.pendingInserts(), 0);
            // Each transfer's packets of 8 frames, plus the inserts.
            EXPECT_EQ(ring.getFramePos(), uint64_t(transfers) * c.packets * 8 + kInserts);
            if (HasFailure()) return;
        }
    }
}
