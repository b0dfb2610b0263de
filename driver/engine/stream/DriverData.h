// Client mixing: the kernel object that owns the client side of a device's
// driver shared area. Eight slots, each holding a user client and that
// client's own output ring; on the real-time thread it mixes the running
// rings into one block, applies the output mixer and packs the block for the
// wire (or hands the PCM to a bulk or interrupt transport). It also starts
// newly attached clients at the device's current position.
//
// Trust: the shared slots only show what user space may know (identifier,
// parameter, the client's opaque identifier, an advisory lock word). The
// client pointers, rings, ring geometry, attach states and slot locks live
// here, in kernel memory. A user writing its ring or slot can spoil its own
// audio, never the kernel's addressing or another client's mix, and cannot
// keep a detach waiting: the only holder of a slot lock is the mixer, for one
// client's read.
//
// Real-time path (rts*): no allocation, no waiting; a busy slot is skipped
// for the cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "abi/QN_Dispatch.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "driver/engine/stream/MixerTables.h"
#include "driver/transcoders/OutMixer.h"
#include "driver/transcoders/PCMConvert.h"

class IOUserClient;
struct IOLock;

constexpr uint32_t ISOC_TEMP_SAMPLES = 8192;
constexpr uint32_t kDriverDataSlots = 8;

// Codes the kernel posts in a client ring's mSyncNotification.
enum ESyncNotification : uint32_t { kSyncNotificationNone = 0 };

// Attach states of a client ring (the ring's mAttachState shows them).
enum : uint32_t {
    kAttachLaidOut = 0,
    kAttachRunning = 1,
    kAttachRequested = 2,
    kAttachRequestedAlt = 3,
};

class DriverData;

// The per-cycle mixing context.
struct ClientDataIOInfo {
    AudioCopyFunc copy;
    AudioClearFunc clear;
    int32_t* destination;
    uint32_t uSamples;
    uint32_t frames;
    uint64_t exclusiveOutputOwner; // opaque client identifier, 0 none
    uint64_t privateDataOwner;
    uint32_t slot;
};

class DriverData {
public:
    // Life. create allocates zeroed kernel memory; the count starts at 1.
    static DriverData* create(DriverSM* sharedArea);
    uint32_t retain();  // returns the new count
    uint32_t release(); // returns the new count; frees at 0
    void sharedMemoryDestroyed();

    // Clients. clientToken is the client's opaque identifier (what the
    // shared area's owner fields hold); 0 lets this object make one.
    // geometry, when given, is the one the kernel laid the ring out with
    // (else it is derived again from the ring's counts).
    bool attachClient(IOUserClient* client, AudioSM* ring, int id, int& slot, uint32_t param,
                      uint64_t clientToken = 0, const AudioSMGeometry* geometry = nullptr);
    bool detachClient(IOUserClient* client);
    void detachAllClients();
    bool isClientAttached(IOUserClient* client) const;
    int countClients() const;
    // Lays the attached rings out again for new settings, each frame carrying
    // extraBytesPerFrame (the product's rule, as the clients lay them out).
    void reinitClientsForStreaming(QnChannelSettings& settings, uint32_t extraBytesPerFrame);

    // Settings from the configuration and the control requests. The
    // fraction and routing setters publish a whole new set of the mixer's
    // tables, which the mixer takes at its next packet.
    void setConverters(USB_ENC_FNC converter, const QnChannelSettings& settings);
    void setOutMixer(OUT_MIXER_FNC mixer);
    bool setMixerFraction(QN_MixerFraction& fraction);
    void setMixerFractions(QN_MixerFractions& fractions);
    void setRoutingMatrix(const char* routing);

    // The output mixer's log: each set of tables the mixer took, with the
    // first output frame it applied to, in order since this object was
    // made; and how many records were lost (none unless nobody read the log
    // for a very long time).
    std::vector<MixerTableRecord> mixerTableLog();
    uint64_t mixerTableLogLost() const { return mLogLost.load(std::memory_order_relaxed); }
    void notifyChange(int slot, ESyncNotification code);

    // Real time.
    void rtsIsocOutput(char* wire, uint32_t bytes, uint64_t position, uint32_t frames,
                       uint8_t* extra);
    void rtsBulkOutput(int32_t* pcm, uint32_t samples, uint64_t position, uint32_t frames);
    void rtsInterruptOutput(int32_t* pcm, uint32_t samples, uint64_t position, uint32_t frames);
    void rtsCheckAttachClients(uint64_t sampleTime, uint64_t position, uint64_t hostTime);
    void rtsGetMinAvailableFrames(int& minimum, int& clients, uint64_t position);

    // Level requests: the largest mixed sample per output channel since the
    // last read, then cleared.
    void readOutputPeaks(int32_t* out, uint32_t channels);
    // The same without clearing.
    void peekOutputPeaks(int32_t* out, uint32_t channels) const;
    // The 32 peak entries themselves: the control port's status parser writes
    // the device's own level values into some of them.
    std::atomic<int32_t>* outputPeaks() { return mPeaks; }
    // The output and private-data owners the mixer honours: the device's
    // kernel-private choice, never the shared area's copies.
    void setOwners(uint64_t outputOwner, uint64_t privateDataOwner);

    // Whether this processor runs the mixer's wide-register kernels (the
    // client copy-add and the clamp-and-peaks pass in 256-bit registers);
    // the mixer uses them where it does. useWideVectors(false) keeps this
    // object on the narrow ones (their results are the same to the bit),
    // true takes the wide ones again where the processor has them.
    static bool wideVectorsAvailable();
    void useWideVectors(bool on);

    // Inspection.
    DriverSM* sharedArea() const { return m_pDriverSM.load(std::memory_order_acquire); }
    uint32_t inputChannels() const { return mInputChannels; }
    uint32_t outputChannels() const { return mOutputChannels; }
    USB_ENC_FNC converter() const { return mConverter.load(std::memory_order_relaxed); }
    OUT_MIXER_FNC outMixer() const { return mOutMixer.load(std::memory_order_relaxed); }
    // The newest tables request handling set (what the mixer takes next).
    QN_Fraction leftFraction(uint32_t ch) const;
    QN_Fraction rightFraction(uint32_t ch) const;
    const char* routingMap() const { return mTables.routing; }
    uint32_t references() const { return mReferences.load(std::memory_order_relaxed); }
    // The kernel's own attach state of a slot's ring.
    uint32_t slotState(int slot) const;
    const int32_t* mixingBuffer() const { return mMixBuffer; }
    // A statistic: the output frames mixed from running clients' rings at
    // or past the end each client had written (its output not yet there),
    // since the driver started; from each client's first write on, and the
    // frames of that first write which land where the kernel had already
    // mixed the ring before it.
    uint64_t mixedUnwrittenFrames() const {
        return mMixedUnwritten.load(std::memory_order_relaxed);
    }

private:
    explicit DriverData(DriverSM* sharedArea);
    ~DriverData();

    struct Slot {
        std::atomic<IOUserClient*> client{nullptr};
        std::atomic<uint32_t> lock{0};
        std::atomic<uint32_t> state{kAttachLaidOut};
        std::atomic<bool> hasRing{false};
        uint64_t token = 0;
        AudioSMView ring;
        // The ring's frame position the kernel set at the attach (the
        // statistic below counts from the client's first write on).
        uint64_t attachFramePos = 0;
        // What the kernel mixed of the ring before the client's first write
        // (from, end), and whether the first write was seen: the frames of
        // that write it lands on behind what was mixed count once, when the
        // first mix after it sees it. Touched by the mixer alone.
        uint64_t mixedBeforeWriteFrom = 0;
        uint64_t mixedBeforeWriteEnd = 0;
        bool mixedBeforeWrite = false;
        bool firstWriteSeen = false;
    };

    bool tryLockSlot(uint32_t i);
    void lockSlotWaiting(uint32_t i);
    void unlockSlot(uint32_t i);
    void publishSlot(uint32_t i, int32_t id, uint32_t param, uint64_t token);
    // Empties slot i (under mClientsLock) and returns its client, whose
    // reference the caller gives back once it has dropped mClientsLock.
    IOUserClient* detachSlotLocked(uint32_t i);
    // Mixes the running rings into dst; returns the clients read. sm is the
    // shared area the caller found present for this cycle.
    uint32_t mixClients(DriverSM* sm, int32_t* dst, uint32_t samples, uint64_t position,
                        uint32_t frames, uint8_t* extra);
    void ClientData__rtsIsocOutputSamples(ClientDataIOInfo* info, uint64_t position,
                                          uint8_t* extra);
    void countMixedUnwritten(Slot& s, uint64_t position, uint32_t frames);
    // The request side: publishes mTables as a new set (under mTablesLock),
    // and moves the mixer's log records into mLog.
    void publishTablesLocked();
    void drainMixerLogLocked();
    // The mixer's side, once a packet: the tables for this packet, logged
    // when they (or the channels folded, or the position's run) are new.
    MixerTables& rtsTakeMixerTables(uint32_t channels, uint64_t position, uint32_t frames);

    std::atomic<uint32_t> mReferences{1};
    uint32_t mInputChannels = 1;
    uint32_t mOutputChannels = 0;
    std::atomic<DriverSM*> m_pDriverSM{nullptr};
    int32_t mMixBuffer[ISOC_TEMP_SAMPLES] = {};
    std::atomic<USB_ENC_FNC> mConverter{nullptr};
    std::atomic<OUT_MIXER_FNC> mOutMixer{nullptr};
    std::atomic<int32_t> mPeaks[32] = {};
    std::atomic<bool> mWide{wideVectorsAvailable()};
    std::atomic<uint64_t> mOutputOwner{0};
    std::atomic<uint64_t> mPrivateDataOwner{0};
    // The mixer's tables: request handling edits mTables under mTablesLock
    // and publishes copies through mExchange; the mixer takes them there.
    IOLock* mTablesLock = nullptr;
    // The request side's changes to the slots' clients (attach, detach,
    // relayout) one at a time: a slot found holding a client is detached
    // before anything else can empty or refill it. The mixer never takes it.
    IOLock* mClientsLock = nullptr;
    MixerTables mTables{};
    MixerTableExchange mExchange;
    // The mixer's log: a ring the mixer alone writes (head) and request
    // handling alone drains (tail) into mLog, under mTablesLock.
    static constexpr uint32_t kLogRing = 256;
    static constexpr size_t kLogKept = 1u << 16;
    MixerTableRecord mLogRing[kLogRing];
    std::atomic<uint32_t> mLogHead{0};
    std::atomic<uint32_t> mLogTail{0};
    std::atomic<uint64_t> mLogLost{0};
    std::vector<MixerTableRecord> mLog;
    // What the mixer logged last (its own).
    uint64_t mLoggedGeneration = 0;
    uint32_t mLoggedChannels = 0;
    uint64_t mNextFrame = ~uint64_t(0);
    std::atomic<uint64_t> mMixedUnwritten{0};
    std::atomic<int32_t> mAttachedCount{0};
    std::atomic<uint64_t> mNextToken{0};
    Slot mSlots[kDriverDataSlots];
};
