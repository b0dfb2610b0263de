/*
 * Lays out, hands out and recycles the isochronous request blocks of one stream. IsocData owns a
 * ring of four ZrIsocRB blocks and one work buffer: initForPipe builds or rebinds the blocks,
 * prepareForStream resets them and the frame counter, next claims them in ring order and stamps
 * each with its bus start frame, and term orphans them. An init routine lays a block out before it
 * is queued. Its completion and its processing then each end through markCompleted or
 * finishProcessing and give back a use with release. The last release returns the block to Idle,
 * or deletes it once orphaned.
 */
#include "driver/engine/transport/IsocData.h"

#include <cstring>

#include "driver/engine/stream/ZrFramePatternObserver.h"
#include "platform/base/HXClock.h"
#include "platform/kern/IOLib.h"

// Clears the bandwidth decision on every bind, so initRead falls back to maxPacket until a check
// stores a new one; a null pipe leaves the handle null, which bound() reads as no pipe.
void IsocPipe::bind(IOUSBHostPipe* pipe) {
    handle = pipe;
    bandwidth = 0;
    if (!pipe) {
        address = interval = 0;
        maxPacket = 0;
        return;
    }
    const StandardUSB::EndpointDescriptor* ep = pipe->getEndpointDescriptor();
    address = ep->bEndpointAddress;
    interval = ep->bInterval;
    const uint16_t raw = ep->wMaxPacketSize;
    // Bits 0..10 are the packet size and bits 11..12 the extra transactions per microframe (USB
    // 2.0): raw 0x1400 gives 1024 × 3 = 3072 bytes.
    maxPacket = uint32_t(raw & 0x7FF) * (1 + ((raw >> 11) & 3));
}

// A block whose buffer or pipe is missing stays Unready, so next() never hands it out until a
// reinit makes it bound.
ZrIsocRB::ZrIsocRB(bool highSpeed, IsocPipe* pipe) {
    layout(highSpeed, pipe);
    allocate(mBufferSize);
    if (bound()) changeState(ZrIsocRBState::Unready, ZrIsocRBState::Idle);
}

ZrIsocRB::~ZrIsocRB() {
    OSSafeReleaseNULL(mDescriptor);
}

// Only a high-speed endpoint with bInterval 1 gets the microframe layout, 32 packets in 32768
// bytes; every other case gets 4 packets in 4096 bytes.
void ZrIsocRB::layout(bool highSpeed, IsocPipe* pipe) {
    mHighSpeed = highSpeed;
    mPipe = pipe;
    mMaxPacket = pipe ? pipe->maxPacket : 0;
    mMicroFrames = highSpeed && pipe && pipe->interval == 1;
    mFrameCount = mMicroFrames ? kIsocRBMaxPackets : kIsocRBPackets;
    mBufferSize = mMicroFrames ? kIsocRBMicroBytes : kIsocRBBytes;
}

// Tries memory addressable below 4 GiB first, then any page-aligned memory. On failure the old
// buffer and its mAllocSize stay in place, so bound() decides whether the block can still run; on
// success the old descriptor is released only once the new one is in hand.
bool ZrIsocRB::allocate(uint32_t bytes) {
    IOBufferMemoryDescriptor* d =
        IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, 0, bytes, 0xFFFFFFFFull);
    if (!d) {
        IOLog("ZrIsocRB::ZrIsocRB buffer allocation inTaskWithPhysicalMask failed, try "
              "withOptions.\n");
        d = IOBufferMemoryDescriptor::withOptions(0, bytes, 4096);
    }
    if (!d || !d->getBytesNoCopy()) {
        IOLog("ZrIsocRB::ZrIsocRB buffer allocation failed. requested bytes:%d\n", int(bytes));
        OSSafeReleaseNULL(d);
        return false;
    }
    OSSafeReleaseNULL(mDescriptor);
    mDescriptor = d;
    mBuffer = static_cast<uint8_t*>(d->getBytesNoCopy());
    mAllocSize = bytes;
    std::memset(mBuffer, 0, bytes);
    return true;
}

// A block still counted as in use is forced back to zero uses, and the state is then forced to
// Idle or Unready whatever point of the lifecycle it stood at.
void ZrIsocRB::reinit(bool highSpeed, IsocPipe* pipe) {
    if (isInUse()) {
        IOLog("ZrIsocRB::reinit while in use\n");
        mInUse.store(0);
    }
    const uint32_t before = mFrameCount;
    layout(highSpeed, pipe);
    if (mFrameCount != before && mFrameCount == kIsocRBMaxPackets)
        IOLog("ZrIsocRB::reinit switching to %d frames\n", int(mFrameCount));
    // A block made for 4 packets is grown before it carries 32.
    if (mAllocSize < mBufferSize) allocate(mBufferSize);
    // If growing failed, mAllocSize stays below mBufferSize and bound() keeps the block Unready.
    moveTo(bound() ? ZrIsocRBState::Idle : ZrIsocRBState::Unready);
}

bool ZrIsocRB::bound() const {
    return mBuffer && mDescriptor && mAllocSize >= mBufferSize && mPipe && mPipe->handle;
}

// Every packet asks for the same size at offset k × size: high speed caps it at 1024 bytes, full
// speed at 1023, then the whole is clamped to the block, so 32 packets of 1024 fill the 32768-byte
// block exactly.
void ZrIsocRB::initRead() {
    uint32_t size = 0;
    if (mHighSpeed)
        size = mMaxPacket < 1024 ? mMaxPacket : 1024;
    else {
        // Without a bandwidth decision the endpoint's maximum is the request.
        const uint32_t bw = mPipe && mPipe->bandwidth ? mPipe->bandwidth : mMaxPacket;
        size = bw < 1023 ? bw : 1023;
    }
    if (size * mFrameCount > mBufferSize) size = mBufferSize / mFrameCount;
    for (uint32_t k = 0; k < mFrameCount; ++k) {
        mFrameList[k] = IOUSBHostIsochronousFrame{};
        mFrameList[k].requestCount = size;
        mFrameTable[k] = {0, k * size};
    }
    std::memset(mBuffer, 0xAA, mBufferSize);
    mProcessed = 0;
}

// Packets are packed back to back: with 12 bytes per frame and counts 48, 48, 49, 48 the offsets
// are 0, 576, 1152, 1740. total is the caller's running frame count and is only added to.
void ZrIsocRB::initWrite_Std(ZrFramePatternObserver& pattern, uint32_t& total) {
    mOutChannels = pattern.outChannels();
    mBytesPerFrame = pattern.outBytesPerFrame();
    uint32_t offset = 0;
    for (uint32_t k = 0; k < mFrameCount; ++k) {
        // One pattern entry is consumed per packet even when the clamp below shrinks it, so the
        // pattern stays in step with the packets.
        uint32_t n = pattern.nextWriteFrames();
        // Configuration refused every layout where a pattern value overruns
        // the packet or the block; this only keeps a broken pattern inside.
        if (mBytesPerFrame && offset + n * mBytesPerFrame > mBufferSize)
            n = (mBufferSize - offset) / mBytesPerFrame;
        mFrameList[k] = IOUSBHostIsochronousFrame{};
        mFrameList[k].requestCount = n * mBytesPerFrame;
        mFrameTable[k] = {n, offset};
        offset += n * mBytesPerFrame;
        total += n;
    }
    // Packets no client mixes into go out as silence.
    std::memset(mBuffer, 0, mBufferSize);
    mProcessed = 0;
}

void ZrIsocRB::initWrite_Sorvik1(ZrFramePatternObserver& pattern, uint32_t& total,
                                 uint32_t outChannels) {
    mOutChannels = pattern.outChannels();
    mBytesPerFrame = pattern.outBytesPerFrame();
    // With no output channels each packet is its 104-byte header alone, while n still counts
    // frames into the header and into total.
    const uint32_t audioBytesPerFrame = outChannels ? mBytesPerFrame : 0;
    // Zeroing comes before any header is written, so extra bytes and the zero tail read as zero;
    // zeroing afterwards would wipe the headers.
    std::memset(mBuffer, 0, mBufferSize);
    uint32_t offset = 0;
    for (uint32_t k = 0; k < mFrameCount; ++k) {
        uint32_t n = pattern.nextWriteFrames();
        // A packet whose header would not fit gets n 0 and request 0, and the offset does not
        // move, so every later packet is empty too.
        if (offset + kSorvikHeaderBytes > mBufferSize)
            n = 0;
        else if (audioBytesPerFrame &&
                 offset + kSorvikHeaderBytes + n * audioBytesPerFrame > mBufferSize)
            n = (mBufferSize - offset - kSorvikHeaderBytes) / audioBytesPerFrame;
        const uint32_t request = offset + kSorvikHeaderBytes > mBufferSize
                                     ? 0
                                     : kSorvikHeaderBytes + n * audioBytesPerFrame;
        // total is advanced before the header is written, so bytes 2..5 hold the count after this
        // packet: total 1000 and n 48 give 1048, written 00 00 04 18.
        total += n;
        if (request) {
            uint8_t* h = mBuffer + offset;
            // Only the low 8 bits of n fit in byte 0.
            h[0] = uint8_t(n);
            h[1] = 255;
            h[2] = uint8_t(total >> 24);
            h[3] = uint8_t(total >> 16);
            h[4] = uint8_t(total >> 8);
            h[5] = uint8_t(total);
        }
        mFrameList[k] = IOUSBHostIsochronousFrame{};
        mFrameList[k].requestCount = request;
        mFrameTable[k] = {n, offset};
        offset += request;
    }
    mProcessed = 0;
}

// Every packet is one zero byte at offset k and no frames are counted, so the block carries no
// audio.
void ZrIsocRB::initWriteKeepAlive() {
    mOutChannels = 0;
    mBytesPerFrame = 0;
    for (uint32_t k = 0; k < mFrameCount; ++k) {
        mFrameList[k] = IOUSBHostIsochronousFrame{};
        mFrameList[k].requestCount = 1;
        mFrameTable[k] = {0, k};
    }
    std::memset(mBuffer, 0, mBufferSize);
    mProcessed = 0;
}

// fetch_sub returns the count before the drop. The release that reaches zero clears the start
// frame and resets the state; reset returns the previous state, so an Orphaned block is deleted
// here and must not be touched after that return.
uint32_t ZrIsocRB::release() {
    const uint32_t left = mInUse.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        mStartFrame.store(0, std::memory_order_relaxed);
        if (reset() == ZrIsocRBState::Orphaned) {
            IOLog("AUTODELETE ZrIsocRB %p\n", static_cast<void*>(this));
            delete this;
        }
    }
    return left;
}

// Retries until the exchange lands, since another thread may change the state between the load and
// the exchange.
ZrIsocRBState ZrIsocRB::moveTo(ZrIsocRBState to) {
    for (;;) {
        const ZrIsocRBState s = state();
        if (changeState(s, to)) return s;
    }
}

// Unready is kept by exchanging it with itself; every other state becomes Idle, Orphaned included,
// which release detects through the returned state.
ZrIsocRBState ZrIsocRB::reset() {
    for (;;) {
        const ZrIsocRBState s = state();
        if (changeState(s, s == ZrIsocRBState::Unready ? s : ZrIsocRBState::Idle)) return s;
    }
}

bool ZrIsocRB::awaitsCompletion() const {
    switch (state()) {
    case ZrIsocRBState::Taken:
    case ZrIsocRBState::Queued:
    case ZrIsocRBState::Processed:
    case ZrIsocRBState::Cancelled:
    case ZrIsocRBState::Orphaned:
        return true;
    default:
        return false;
    }
}

bool ZrIsocRB::awaitsProcessing() const {
    const ZrIsocRBState s = state();
    return s == ZrIsocRBState::Queued || s == ZrIsocRBState::Completed;
}

bool ZrIsocRB::isCancelled() const {
    const ZrIsocRBState s = state();
    return s == ZrIsocRBState::Cancelled || s == ZrIsocRBState::Orphaned;
}

void ZrIsocRB::markQueued(bool processed) {
    // The uses are set before the state, so a cancel that sees the block
    // queued finds the processing's use to give back.
    take(processed ? 1 : 2);
    // The exchange fails only if the state left Taken meanwhile, such as through a cancel or an
    // orphan.
    if (!changeState(ZrIsocRBState::Taken,
                     processed ? ZrIsocRBState::Processed : ZrIsocRBState::Queued))
        take(1); // cancelled while taken: nothing will process it
}

// Whichever half ends second moves the block to Finished: Queued becomes Processed and waits for
// markCompleted, Completed becomes Finished. In any other state, Cancelled and Orphaned included,
// it returns false and the caller releases nothing.
bool ZrIsocRB::finishProcessing() {
    for (;;) {
        const ZrIsocRBState s = state();
        if (s == ZrIsocRBState::Queued) {
            if (changeState(s, ZrIsocRBState::Processed)) return true;
        } else if (s == ZrIsocRBState::Completed) {
            if (changeState(s, ZrIsocRBState::Finished)) return true;
        } else {
            return false;
        }
    }
}

// Mirrors finishProcessing: Queued becomes Completed and waits for the processing, Processed
// becomes Finished.
void ZrIsocRB::markCompleted() {
    for (;;) {
        const ZrIsocRBState s = state();
        if (s == ZrIsocRBState::Queued) {
            if (changeState(s, ZrIsocRBState::Completed)) return;
        } else if (s == ZrIsocRBState::Processed) {
            if (changeState(s, ZrIsocRBState::Finished)) return;
        } else {
            return; // cancelled or orphaned: only the use goes back
        }
    }
}

// The state is settled before the use is dropped, since that release may reach zero and reset it.
void ZrIsocRB::setCallbackDone() {
    markCompleted();
    release();
}

// Taken and Processed become Cancelled without a release: markQueued drops a Taken block's
// processing use when its exchange fails, and a Processed block keeps only the completion's use.
// Any other state is left as it is.
void ZrIsocRB::cancel() {
    for (;;) {
        const ZrIsocRBState s = state();
        switch (s) {
        case ZrIsocRBState::Taken:
        case ZrIsocRBState::Processed:
            if (changeState(s, ZrIsocRBState::Cancelled)) return;
            break;
        case ZrIsocRBState::Queued:
            // Nothing processes a cancelled stream: the processing's use
            // goes back here.
            if (changeState(s, ZrIsocRBState::Cancelled)) {
                release();
                return;
            }
            break;
        case ZrIsocRBState::Completed:
            // The completion already ran: giving back the processing's use
            // may free the block.
            if (changeState(s, ZrIsocRBState::Finished)) {
                release();
                return;
            }
            break;
        default:
            return;
        }
    }
}

// A block with no uses is deleted at once; either way the caller must not touch it after this
// call.
void ZrIsocRB::orphan() {
    if (!isInUse()) {
        delete this;
        return;
    }
    // A use of its own while it changes hands: if the completion returns
    // meanwhile, the release below is the last and deletes it.
    mInUse.fetch_add(1, std::memory_order_acq_rel);
    const ZrIsocRBState was = moveTo(ZrIsocRBState::Orphaned);
    // Nobody processes an orphaned block.
    if (was == ZrIsocRBState::Queued || was == ZrIsocRBState::Completed) release();
    // Drops the use taken above; when no completion is left to return, this is the last release
    // and deletes the block.
    release();
}

// It only clears: nothing is freed, so the blocks and the work buffer are let go only by term.
void IsocData::init() {
    for (auto& rb : mRBs)
        rb = nullptr;
    mpUSBFrameInDataBuffer = nullptr;
    mNext.store(0, std::memory_order_release);
    mNextFrame.store(0);
    mErrorCounter.store(0);
    mDecoder = nullptr;
}

// The 256 KiB work buffer is allocated once and kept until term. Every block is made or rebound
// even when an earlier one is not ready; the result is true only when all four are ready.
bool IsocData::initForPipe(bool highSpeed, IsocPipe* pipe, USB_DEC_FNC decoder) {
    if (!mpUSBFrameInDataBuffer) {
        mpUSBFrameInDataBuffer = static_cast<uint8_t*>(IOMallocZero(kIsocWorkBufferBytes));
        if (!mpUSBFrameInDataBuffer) IOLog("IsocData::alloc buffer allocation failed.\n");
    }
    if (!mpUSBFrameInDataBuffer) {
        IOLog("%s mpUSBFrameInDataBuffer is NULL",
              "bool IsocData::initForPipe(bool, IsocPipe*, USB_DEC_FNC)");
        return false;
    }
    mDecoder = decoder;
    bool all = true;
    for (auto& rb : mRBs) {
        if (rb)
            rb->reinit(highSpeed, pipe);
        else
            rb = new ZrIsocRB(highSpeed, pipe);
        all = all && rb->isReady();
    }
    return all;
}

// Also run by the destructor; the pointers are nulled so a second call finds nothing to free.
void IsocData::term() {
    for (auto& rb : mRBs) {
        if (!rb) continue;
        // A block still in use goes with its last release (a completion
        // still to come).
        rb->orphan();
        rb = nullptr;
    }
    if (mpUSBFrameInDataBuffer) IOFree(mpUSBFrameInDataBuffer, kIsocWorkBufferBytes);
    mpUSBFrameInDataBuffer = nullptr;
}

// Forces every block back to zero uses and to Idle (Unready stays), whatever was pending, and
// zeroes the whole allocation. The frame counter is stored last, with release order.
void IsocData::prepareForStream(uint32_t firstFrame) {
    mNext.store(0, std::memory_order_release);
    mErrorCounter.store(0);
    for (ZrIsocRB* rb : mRBs) {
        if (!rb) continue;
        rb->take(0);
        rb->reset();
        rb->mStartFrame.store(0);
        if (rb->mBuffer) std::memset(rb->mBuffer, 0, rb->mAllocSize);
    }
    mNextFrame.store(firstFrame, std::memory_order_release);
}

// Claims strictly in ring order: if the block at mNext is missing, in use, unready or not Idle, it
// returns null and the ring does not skip ahead.
ZrIsocRB* IsocData::next() {
    const uint32_t index = mNext.load(std::memory_order_acquire);
    ZrIsocRB* rb = mRBs[index];
    if (!rb) {
        IOLog("IsocData::next() - mRBs[mNext] is NULL\n");
        return nullptr;
    }
    if (rb->isInUse()) {
        IOLog("IsocData::next() - mRBs[mNext]->isInUse()\n");
        return nullptr;
    }
    if (!rb->isReady()) {
        IOLog("IsocData::next() - !mRBs[mNext]->mbInit\n");
        return nullptr;
    }
    // A block whose last release is still resetting it is not free yet.
    if (!rb->changeState(ZrIsocRBState::Idle, ZrIsocRBState::Taken)) {
        IOLog("IsocData::next() - mRBs[mNext]->isInUse()\n");
        return nullptr;
    }
    rb->take(1);
    // Each block covers 4 bus frames: from a first frame of 1000 the blocks start at 1000, 1004,
    // 1008 and 1012, and block 0 returns at 1016.
    const uint32_t start = mNextFrame.fetch_add(4, std::memory_order_acq_rel);
    rb->mStartFrame.store(start, std::memory_order_release);
    mNext.store((index + 1) % 4, std::memory_order_release);
    return rb;
}

// Only ready blocks still awaiting processing count. With best at 0xFFFFFFFC and another block at
// 0, 0 − 0xFFFFFFFC is 4 as a signed difference, so the block from before the wrap stays the
// earliest.
ZrIsocRB* IsocData::getEarliestUnprocessed() {
    ZrIsocRB* best = nullptr;
    for (ZrIsocRB* rb : mRBs) {
        if (!rb || !rb->isReady() || !rb->awaitsProcessing()) continue;
        // Earliest by modular distance, so the order holds across the wrap.
        if (!best || int32_t(rb->mStartFrame.load() - best->mStartFrame.load()) < 0) best = rb;
    }
    return best;
}

// Taken blocks holding a use count as well, not only those already on the bus.
uint32_t IsocData::inFlight() const {
    uint32_t n = 0;
    for (ZrIsocRB* rb : mRBs)
        if (rb && rb->isInUse() && rb->awaitsCompletion()) ++n;
    return n;
}

// Unready and unused blocks are skipped. Without noWait it sleeps 50 ms for completions to return
// their uses, then sets each Cancelled block with no uses back to Idle; one still held stays
// Cancelled and is only logged.
void IsocData::cancel(bool noWait) {
    for (ZrIsocRB* rb : mRBs) {
        if (!rb || !rb->isReady() || !rb->isInUse()) continue;
        // Nothing processes a cancelled stream: a block whose completion
        // already ran gives back its processing use here too, or it would
        // stay taken for good.
        rb->cancel();
    }
    if (noWait) return;
    IOSleep(50);
    for (ZrIsocRB* rb : mRBs) {
        if (!rb || rb->state() != ZrIsocRBState::Cancelled) continue;
        if (!rb->isInUse())
            rb->changeState(ZrIsocRBState::Cancelled, ZrIsocRBState::Idle);
        else
            IOLog("IsocData::cancel() isocRB is still used !\n");
    }
}
