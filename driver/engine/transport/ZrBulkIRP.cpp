// Transfer records and request blocks of the bulk and interrupt transports.
#include "driver/engine/transport/ZrBulkIRP.h"

#include <cstring>

#include "platform/kern/IOLib.h"

namespace {

// The option bits both allocation paths pass, so a buffer carries the same options whichever path
// made it.
constexpr IOOptionBits kBufferOptions = 16;

// Per the USB standard only the low 11 bits of wMaxPacketSize hold the size (0x0400 gives 1024). A
// null pipe or descriptor gives 0, which allocate then refuses.
uint32_t packetSizeOf(IOUSBHostPipe* pipe) {
    const StandardUSB::EndpointDescriptor* ep = pipe ? pipe->getEndpointDescriptor() : nullptr;
    return ep ? (ep->wMaxPacketSize & 0x7FF) : 0;
}

// Bit 7 of bEndpointAddress is the USB direction bit (set for in). A null pipe counts as out, so
// allocData sizes such a record with the out packet count.
bool isInPipe(IOUSBHostPipe* pipe) {
    const StandardUSB::EndpointDescriptor* ep = pipe ? pipe->getEndpointDescriptor() : nullptr;
    return ep && (ep->bEndpointAddress & 0x80);
}

// Returns null only when both attempts fail. The fallback drops the physical mask and asks for
// 4096-byte alignment.
IOBufferMemoryDescriptor* allocateBuffer(uint32_t bytes, const char* fallbackLine) {
    IOBufferMemoryDescriptor* d = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
        kernel_task, kBufferOptions, bytes, 0xFFFFFFFFull);
    if (!d) {
        IOLog("%s", fallbackLine);
        d = IOBufferMemoryDescriptor::withOptions(kBufferOptions, bytes, 4096);
    }
    return d;
}

// The pointer is used as a uint32_t, so it must be 4-byte aligned. Relaxed order is enough because
// the claim later publishes the use number with release.
void store32(uint8_t* p, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELAXED);
}

} // namespace

// end is the first byte after packet k, and the markers are its last 8 bytes. With packetSize 512
// and k 2, end is data+1536 and the words read sit at 1528 and 1532. The 64-bit product keeps
// large packet indexes from wrapping.
bool bulkPacketHasMarkers(const uint8_t* data, uint32_t packetSize, uint32_t k) {
    const uint8_t* end = data + uint64_t(k + 1) * packetSize;
    const uint32_t w0 =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(end - 8), __ATOMIC_ACQUIRE);
    const uint32_t w1 =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(end - 4), __ATOMIC_ACQUIRE);
    return w0 == kMarkerWord0 && w1 == kMarkerWord1;
}

// The words go at end-8 and end-4 of each packet, the same places bulkPacketHasMarkers reads. A
// packet needs at least 8 bytes to hold them.
void bulkWriteMarkers(uint8_t* data, uint32_t packetSize, uint32_t packets) {
    for (uint32_t k = 0; k < packets; ++k) {
        uint8_t* end = data + uint64_t(k + 1) * packetSize;
        store32(end - 8, kMarkerWord0);
        store32(end - 4, kMarkerWord1);
    }
}

// Scanning down from the top, the first packet found without markers counts as the highest
// arrival, and every packet below it is taken as arrived too. Example: 20 packets, processed 5,
// packets 5..9 have lost their markers: k runs 19..10, all still marked, then k 9 returns 10. A
// record already fully processed, or packets too short for markers, return processed unchanged.
uint32_t bulkArrivedPackets(const uint8_t* data, uint32_t packetSize, uint32_t packets,
                            uint32_t processed) {
    if (processed >= packets || packetSize < 8) return processed;
    for (uint32_t k = packets; k-- > processed;)
        if (!bulkPacketHasMarkers(data, packetSize, k)) return k + 1;
    return processed;
}

// ---- AudioTransferRecord

bool AudioTransferRecord::claim(uint32_t, int32_t* seen) {
    // The state is read once and the swap starts from that same value, so when two claims race on
    // one record only one swap succeeds.
    const TransferState s = state();
    // Free means: not queued, a buffer exists, and the sequence number was cleared by the
    // real-time side or by prepare. A record whose packets are still waiting to be consumed is
    // never reused.
    const bool free = s != TransferState::Queued && mData && useNumber() == 0;
    if (!free || !changeState(s, TransferState::Queued)) {
        // useCount is 1 only while Queued, so a failure caused by a non-zero number or a missing
        // buffer reports 0.
        if (seen) *seen = useCount();
        return false;
    }
    // Cleared while the number is still 0. The real-time side looks only at numbered records, so
    // it never reads the previous transfer's counts against the new one.
    mTransferedBytes.store(0, std::memory_order_relaxed);
    mProcessed = 0;
    mStatus.store(kIOReturnSuccess, std::memory_order_relaxed);
    return true;
}

void AudioTransferRecord::prepare() {
    // A queued record keeps its number, because its completion may still deliver packets that
    // number orders.
    if (state() != TransferState::Queued) mUseNumber.store(0, std::memory_order_release);
}

bool AudioTransferRecord::allocate(IOUSBHostPipe* pipe, uint32_t packetSize, uint32_t packets,
                                   const char* fallbackLine, const char* successLine) {
    // A failed allocation below still leaves the pipe and sizes set, but mData stays null, so
    // claim refuses the record.
    if (mDataDescriptor || !packetSize) return false;
    mPipe = pipe;
    mPacketSize = packetSize;
    mPacketCount = packets;
    // For example, 512-byte packets times 20 packets give a buffer of 10240 bytes.
    const uint32_t bytes = packetSize * packets;
    mDataDescriptor = allocateBuffer(bytes, fallbackLine);
    if (!mDataDescriptor) return false;
    mData = static_cast<uint8_t*>(mDataDescriptor->getBytesNoCopy());
    mSize = bytes;
    // Zeroed so neither side reads leftover memory before the first transfer or fill.
    std::memset(mData, 0, bytes);
    // successLine is a format taking the descriptor pointer and the size as int.
    if (successLine) IOLog(successLine, static_cast<void*>(mDataDescriptor), int(mSize));
    return true;
}

void AudioTransferRecord::freeBuffer() {
    if (mDataDescriptor) mDataDescriptor->release();
    mDataDescriptor = nullptr;
    mData = nullptr;
    mSize = 0;
    mPipe = nullptr;
    // Whatever it held is gone: a record still queued is given up (a
    // completion that still comes finds it idle and changes nothing).
    changeState(TransferState::Queued, TransferState::Cancelled);
    // Whatever state the record held ends as Idle: Queued goes through Cancelled, Completed and
    // Cancelled go straight across, and Idle is left alone.
    if (!changeState(TransferState::Completed, TransferState::Idle))
        changeState(TransferState::Cancelled, TransferState::Idle);
    // Cleared last, so a later claim on a fresh buffer finds the record free.
    mUseNumber.store(0);
}

// ---- AudioBulkIRP

void AudioBulkIRP::init(void* device) {
    // freeBuffer also walks the state back to Idle, so init can run on a record that was used
    // before.
    freeBuffer();
    owner = device;
    mPacketSize = mPacketCount = 0;
}

bool AudioBulkIRP::allocData(IOUSBHostPipe* pipe) {
    if (!pipe || mDataDescriptor) return false;
    // The size comes from the pipe's descriptor: a 1024-byte pipe gives 20 packets of 1024 bytes,
    // 20480 bytes in all.
    return allocate(pipe, packetSizeOf(pipe), kBulkIRPPackets,
                    "AudioBulkIRP::allocData buffer allocation inTaskWithPhysicalMask failed, try "
                    "withOptions.\n",
                    "AudioBulkIRP::allocData mDataDescriptor:%p size:%d\n");
}

void AudioBulkIRP::term() {
    freeBuffer();
}

bool AudioBulkIRP::useIn(uint32_t number) {
    if (!claim(number)) return false;
    // The markers are written before the number is published with release, so the real-time side
    // never scans a record still holding the previous transfer's data.
    bulkWriteMarkers(mData, mPacketSize, kBulkIRPPackets);
    mUseNumber.store(number, std::memory_order_release);
    return true;
}

bool AudioBulkIRP::useOut(uint32_t number, bool log) {
    int32_t seen = 0;
    if (!claim(number, &seen)) {
        if (log)
            IOLog("AudioBulkIRP::useOut error nUC:%d pData:%p number:%d\n", int(seen),
                  static_cast<void*>(mData), int(useNumber()));
        return false;
    }
    // Every packet starts as silence: one the fill has not reached when the
    // bus takes the transfer must not carry an earlier transfer's audio.
    std::memset(mData, 0, uint64_t(kBulkIRPPackets) * mPacketSize);
    // Only two layouts get bytes preset: packets of 482 to 512 bytes get offsets 480 and 481, and
    // packets over 915 bytes get 432, 433, 914 and 915. These are the offsets fillMidiBytes
    // rewrites after encoding, so the preset values remain where no byte is available. Sizes from
    // 513 to 915 get nothing.
    for (uint32_t k = 0; k < kBulkIRPPackets; ++k) {
        uint8_t* p = mData + k * mPacketSize;
        if (mPacketSize <= 512) {
            if (mPacketSize > 481) {
                p[480] = 0xFD;
                p[481] = 0xFF;
            }
        } else if (mPacketSize > 915) {
            p[432] = p[433] = p[914] = p[915] = 0xFD;
        }
    }
    // Published last, after the buffer is fully prepared.
    mUseNumber.store(number, std::memory_order_release);
    return true;
}

// ---- AudioInterruptIRP

void AudioInterruptIRP::init(void* device) {
    freeBuffer();
    owner = device;
    mPacketSize = mPacketCount = 0;
    // The offset table is zeroed as well, so a record with no buffer holds no offsets from an
    // earlier pipe.
    std::memset(mSentinel, 0, sizeof mSentinel);
}

bool AudioInterruptIRP::allocData(IOUSBHostPipe* pipe) {
    if (!pipe || mDataDescriptor) return false;
    const uint32_t size = packetSizeOf(pipe);
    // 128 packets for an in pipe and 64 for an out pipe. A pipe that is not an in pipe, or a null
    // pipe, takes the out count.
    const uint32_t packets = isInPipe(pipe) ? kInterruptInPackets : kInterruptOutPackets;
    if (!allocate(pipe, size, packets,
                  "AudioInterruptIRP::allocData buffer allocation inTaskWithPhysicalMask failed, "
                  "try withOptions.\n",
                  nullptr))
        return false;
    // Entry k is the offset of packet k's last 8 bytes: with 64-byte packets entry 0 is 56 and
    // entry 1 is 120. sentinelOffset masks k into 0..127.
    for (uint32_t k = 0; k < 128; ++k)
        mSentinel[k] = (k + 1) * size - 8;
    return true;
}

void AudioInterruptIRP::term() {
    freeBuffer();
}

bool AudioInterruptIRP::useIn(uint32_t number, bool log) {
    if (log) IOLog("AudioInterruptIRP::useIn %p\n", static_cast<void*>(this));
    if (!claim(number)) {
        if (log) IOLog("useIn fail mUseNumber:%d\n", int(useNumber()));
        return false;
    }
    // Packets shorter than 8 bytes get no markers. bulkArrivedPackets then reports nothing new,
    // and arrival is only counted once the transfer completes.
    if (mPacketSize >= 8) bulkWriteMarkers(mData, mPacketSize, mPacketCount);
    mUseNumber.store(number, std::memory_order_release);
    if (log)
        IOLog("AudioInterruptIRP::useIn nUC:%d pData:%p number:%d\n", int(useCount()),
              static_cast<void*>(mData), int(number));
    return true;
}

bool AudioInterruptIRP::useOut(uint32_t number) {
    if (!claim(number)) return false;
    // Silence until the fill reaches a packet (as the bulk out claim).
    std::memset(mData, 0, uint64_t(mPacketCount) * mPacketSize);
    mUseNumber.store(number, std::memory_order_release);
    return true;
}

bool AudioInterruptIRP::useOut_Flb2(uint32_t number, uint32_t& counter, bool log) {
    if (log) IOLog("AudioInterruptIRP::useOut_Flb2 %p\n", static_cast<void*>(this));
    if (!claim(number)) {
        if (log) IOLog("AudioInterruptIRP::useOut_Flb2 failed %d\n", int(useCount()));
        return false;
    }
    // Every packet is rebuilt. counter grows by 7 per packet and survives across calls through the
    // reference. Starting from 0 with 64 packets, packet 0 carries 0x0007 and packet 1 carries
    // 0x000E, and counter ends at 448. Bytes 2..3 hold only the low 16 bits. Packets under 32
    // bytes are left as they were.
    if (mPacketSize >= 32)
        for (uint32_t k = 0; k < mPacketCount; ++k) {
            uint8_t* p = mData + k * mPacketSize;
            counter += 7;
            p[0] = 7;
            p[1] = 0xFF;
            p[2] = uint8_t(counter >> 8);
            p[3] = uint8_t(counter);
            std::memset(p + 4, 0, mPacketSize - 4); // extra bytes and audio: silence
        }
    mUseNumber.store(number, std::memory_order_release);
    if (log)
        IOLog("AudioInterruptIRP::useOut_Flb2 success mUseCounter:%d mUseNumber:%d \n",
              int(useCount()), int(number));
    return true;
}

// ---- BulkRB

std::atomic<uint32_t> BulkRB::sDeleted{0};

BulkRB::BulkRB(void* owner, uint16_t size) : mOwner(owner), mBufferSize(size) {
    // A failed allocation leaves mData null, and isInitialized reports false. Nothing else in the
    // block checks for it.
    mDescriptor = IOBufferMemoryDescriptor::withOptions(kBufferOptions, size, 4096);
    if (mDescriptor) mData = static_cast<uint8_t*>(mDescriptor->getBytesNoCopy());
}

BulkRB::~BulkRB() {
    if (mDescriptor) mDescriptor->release();
    // Counted on every deletion, whichever path (unuse or release) deleted the block.
    sDeleted.fetch_add(1);
}

bool BulkRB::claim() {
    // Only an idle block can be claimed, so a block marked Orphaned is never handed out again.
    return changeState(BulkRBState::Idle, BulkRBState::InUse);
}

bool BulkRB::use(uint32_t tag) {
    if (!claim()) return false;
    mTag = tag;
    return true;
}

// After an orphaned block's unuse the block is deleted, so the caller must not touch it again.
void BulkRB::unuse() {
    // An idle block stays idle; an orphaned one goes now.
    if (changeState(BulkRBState::InUse, BulkRBState::Idle)) return;
    if (changeState(BulkRBState::Orphaned, BulkRBState::Idle)) delete this;
}

void BulkRB::setAutoDeleteOnCompletion(bool flag) {
    if (!flag) {
        // A false flag takes an orphaned block back to InUse, which undoes a pending delete. A
        // block in any other state is left as is.
        changeState(BulkRBState::Orphaned, BulkRBState::InUse);
        return;
    }
    release();
}

// Retries until one swap wins against concurrent state changes. An idle block is marked Orphaned
// before it is deleted, so a use racing with it fails its Idle-to-InUse swap.
void BulkRB::release() {
    // A block in use goes with its last unuse; a second release of such a
    // block only leaves it marked.
    for (;;) {
        const BulkRBState s = state();
        if (s == BulkRBState::Orphaned) return;
        if (s == BulkRBState::InUse) {
            if (changeState(s, BulkRBState::Orphaned)) return;
        } else if (changeState(s, BulkRBState::Orphaned)) {
            delete this;
            return;
        }
    }
}

// ---- Request-block arrays

namespace {

template <class T> void fillArray(void* owner, ZrSimpleArray& array) {
    // Fills only an empty array, so a second init leaves the existing blocks alone.
    if (array.count() != 0) return;
    for (uint32_t i = 0; i < kRqBArrayBlocks; ++i) {
        T* rb = new T(owner, kRqBBytes);
        // The array refused the block, so the block is deleted here, since nothing else holds it.
        if (!array.add(rb)) delete rb;
    }
}

} // namespace

void ZrInitBulkRqBs(void* owner, ZrSimpleArray& array) {
    fillArray<BulkRB>(owner, array);
}

void ZrInitInterruptRqBs(void* owner, ZrSimpleArray& array) {
    fillArray<InterruptRB>(owner, array);
}

void ZrTerminateRqBs(ZrSimpleArray& array) {
    // Always takes the block at position 0, removing each one until the array is empty.
    while (ZrSimpleObject* o = array.atPos(0)) {
        array.remove(o);
        // A block still in use goes with its last unuse.
        if (o->isDeletable()) static_cast<BulkRB*>(o)->release();
    }
}

BulkRB* ZrFindFreeBulkRqB(ZrSimpleArray& array, uint32_t tag) {
    // Scans by index over the full 64 slots. A slot that yields no block is skipped, and the first
    // block whose use succeeds is returned already claimed.
    for (int i = 0; i < int(kRqBArrayBlocks); ++i) {
        BulkRB* rb = array.at<BulkRB>(i);
        if (rb && rb->use(tag)) return rb;
    }
    return nullptr;
}
