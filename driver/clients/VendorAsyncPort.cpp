/*
 * Runs the vendor port's life cycle, ownership and data passes. Open records the owner and locks
 * its area. The 1 ms timer and every completion start input and output passes. Close and abort
 * stop the pipes, wait for or abandon transfers still flying, and give the owner's area back. A
 * pass takes the ring block at the kernel's position once user space marks it ready, claims one of
 * two request blocks, marks the ring block in flight, starts the USB transfer, and advances and
 * publishes the position. mIOCount counts running passes and queued transfers, and each request
 * block's atomic state keeps a completion and an abandoning abort from both writing its ring
 * block.
 */
#include "driver/clients/VendorAsyncPort.h"

#include <algorithm>
#include <cstring>

#include "abi/AudioSM.h"
#include "driver/engine/desc/ZrConfigurationDescriptor.h"
#include "driver/engine/desc/ZrInterfaceDescriptor.h"
#include "driver/engine/desc/ZrPipeDescriptor.h"
#include "platform/base/HXClock.h"
#include "platform/kern/IOLib.h"
#include "platform/kern/IOMemoryDescriptor.h"

namespace {

// The interface onFindInterfaces asks the configuration for on Farlane devices.
constexpr uint8_t kVendorInterfaceNumber = 4;

// Acquire, so that whatever was written before the state's release store (data, length) is seen
// once the state is.
uint32_t blockState(const AsyncTransportData* area, uint32_t k) {
    return audiosm::load32(AUDIOSM_CAT(&area->mBlocks[k], AsyncTransportBlock, mState),
                           __ATOMIC_ACQUIRE);
}

// Release, so that data and length written before it (finishIn's copy) are visible to whoever
// reads the new state.
void setBlockState(AsyncTransportData* area, uint32_t k, uint32_t state) {
    audiosm::store32(AUDIOSM_AT(&area->mBlocks[k], AsyncTransportBlock, mState), state,
                     __ATOMIC_RELEASE);
}

// Relaxed is enough because finishIn follows it with the release store of the block's state, which
// publishes it.
void setBlockLength(AsyncTransportData* area, uint32_t k, uint32_t length) {
    audiosm::store32(AUDIOSM_AT(&area->mBlocks[k], AsyncTransportBlock, mLength), length,
                     __ATOMIC_RELAXED);
}

} // namespace

// Returns false when the block has no buffer or is not idle, so takeBlock moves on to the other
// block.
bool VendorAsyncPort::Block::use(uint32_t k) {
    if (!buffer || !changeState(BlockState::Idle, BlockState::Taken)) return false;
    // The index is set before the transfer counts as flying: an abort reads
    // it only from a flying block.
    index = k;
    changeState(BlockState::Taken, BlockState::Flying);
    return true;
}

void VendorAsyncPort::Block::unuse() {
    // Retries because an abort may move the block from Flying to Abandoned between the load and
    // the exchange; returns once the block is Idle.
    for (;;) {
        const BlockState s = state.load(std::memory_order_acquire);
        if (s == BlockState::Idle || changeState(s, BlockState::Idle)) return;
    }
}

VendorAsyncPort::~VendorAsyncPort() {
    // The timer goes first so that no timer pass runs while the buffers are released; buffers
    // onTerm already released are null and skipped.
    mTimer.term();
    for (Block* set : {mInRB, mOutRB})
        for (int i = 0; i < 2; ++i)
            OSSafeReleaseNULL(set[i].buffer);
}

// ---- Life cycle

bool VendorAsyncPort::onInit() {
    // The port's own memory is the read ring that inputArea returns.
    if (!init(kAreaBytes)) {
        IOLog("VendorAsyncPort::onInit-mAsyncDataIn failed\n");
        return false;
    }
    mIOCount.store(0);
    mOpen.store(0);
    mClosing.store(0);
    for (Block* set : {mInRB, mOutRB})
        for (int i = 0; i < 2; ++i) {
            Block& b = set[i];
            b.port = this;
            // A buffer kept from an earlier init is reused rather than made again.
            if (b.buffer) continue;
            // A failed allocation leaves data null, and use() then refuses that block for good;
            // init still succeeds.
            b.buffer = IOBufferMemoryDescriptor::withOptions(0, kBlockBytes, 4096);
            b.data = b.buffer ? static_cast<uint8_t*>(b.buffer->getBytesNoCopy()) : nullptr;
        }
    return true;
}

void VendorAsyncPort::onTerm() {
    // With no owner, close answers kInvalidParameter and aborts nothing; the wait below still
    // covers what is flying.
    closeOwner(true);
    // Transfers an abort gave up on still use their request blocks and this
    // area: both go only after their completions ran.
    for (bool logged = false; mIOCount.load() != 0 || inFlight() != 0; IOSleep(kAbortStepMs))
        if (!logged) {
            IOLog("VendorAsyncPort::onTerm wait for transfers:%d\n", int(inFlight()));
            logged = true;
        }
    // The port's memory goes only after every completion has run, because a read completion copies
    // into it.
    term(true);
    for (Block* set : {mInRB, mOutRB})
        for (int i = 0; i < 2; ++i) {
            OSSafeReleaseNULL(set[i].buffer);
            set[i].data = nullptr;
        }
}

void VendorAsyncPort::onFindInterfaces(VendorAsyncDevice* device,
                                       ZrConfigurationDescriptor* configuration) {
    IOLog("VendorAsyncPort::onFindInterfaces\n");
    mInterface = nullptr;
    // Non-Farlane devices keep a null interface, so onConfigureDone opens no pipes for them.
    if (!device || !device->vendorIsFarlane()) return;
    mInterface = configuration ? configuration->getInterface(kVendorInterfaceNumber) : nullptr;
    if (!mInterface) IOLog("VendorAsyncPort::onFindInterfaces NO Sorvik Vendor interface\n");
}

bool VendorAsyncPort::onConfigureDone(VendorAsyncDevice* device) {
    IOLog("VendorAsyncPort::onConfigureDone\n");
    if (!device) {
        IOLog("VendorAsyncPort::onConfigureDone no device\n");
        return false;
    }
    mpDevice = device;
    // Answers true with no pipes, so canProcess later refuses every pass with the no-pipe line.
    if (!device->vendorIsFarlane()) {
        IOLog("VendorAsyncPort::onConfigureDone no farlane device\n");
        return true;
    }
    if (!mInterface) {
        IOLog("VendorAsyncPort::onConfigureDone no interface\n");
        return true;
    }
    // Takes the interface by reference, so mInterface may come back changed.
    if (!device->vendorMatchInterface(mInterface)) {
        IOLog("VendorAsyncPort::onConfigureDone matchInterface failed\n");
        return false;
    }
    // A bulk in pipe is preferred and an interrupt in pipe is accepted; the out pipe must be bulk.
    ZrPipeDescriptor* in = mInterface->getBulkInPipe();
    if (!in) in = mInterface->getInterruptInPipe();
    ZrPipeDescriptor* out = mInterface->getBulkOutPipe();
    if (!in || !out) {
        IOLog("VendorAsyncPort::onConfigureDone mpInPipe:%p mpOutPipe:%p\n", (void*)in, (void*)out);
        return false;
    }
    mpInPipe.store(in);
    mpOutPipe.store(out);
    if (!device->vendorInitPipe(in, "VendorAsyncPort mpInPipe")) {
        IOLog("VendorAsyncPort::onConfigureDone mpInPipe->initPipe failed\n");
        return false;
    }
    if (!device->vendorInitPipe(out, "VendorAsyncPort mpOutPipe")) {
        IOLog("VendorAsyncPort::onConfigureDone mpOutPipe->initPipe failed\n");
        return false;
    }
    return true;
}

void VendorAsyncPort::onUnconfigure() {
    IOLog("VendorAsyncPort::onUnconfigure\n");
    // Aborts the current owner and waits, abandoning transfers that outlive the wait.
    abort(owner(), true);
    // No pass may use the pipes while they go.
    takeGuards();
    // The exchange nulls the pointer before the pipe closes, so a later abortPipes or canProcess
    // sees no pipe.
    if (ZrPipeDescriptor* in = mpInPipe.exchange(nullptr)) {
        IOLog("VendorAsyncPort::onUnconfigure - close in pipe\n");
        if (mpDevice) mpDevice->vendorClosePipe(in);
    }
    if (ZrPipeDescriptor* out = mpOutPipe.exchange(nullptr)) {
        IOLog("VendorAsyncPort::onUnconfigure - close out pipe\n");
        if (mpDevice) mpDevice->vendorClosePipe(out);
    }
    if (mInterface) {
        IOLog("VendorAsyncPort::onUnconfigure - close interface\n");
        if (mpDevice) mpDevice->vendorCloseInterface(mInterface);
        mInterface = nullptr;
    }
    // Passes may run again; with the pipes gone canProcess refuses them.
    mInGuard.store(0);
    mOutGuard.store(0);
}

// ---- Ownership

uint32_t VendorAsyncPort::open(VendorAsyncClient* client) {
    IOLog("VendorAsyncPort::open from %p\n", (void*)client);
    if (!client) {
        IOLog("VendorAsyncPort::open from %p QN_IO_INVALID_PARAMETER\n", (void*)client);
        return kInvalidParameter;
    }
    std::lock_guard<std::mutex> port(mPortLock);
    VendorAsyncClient* current = mOwner.load();
    if (current == client) {
        IOLog("VendorAsyncPort::open from %p already open\n", (void*)client);
        return kDone;
    }
    {
        std::lock_guard<std::mutex> g(mOwnAreaLock);
        // A close still running, or a previous owner's abandoned writes
        // still holding its area, keep the port taken.
        if (current || mCloseRunning || mOwnAreaPending) {
            IOLog("VendorAsyncPort::open from %p already open by another client\n", (void*)client);
            return kOpenByAnother;
        }
        // The owner's area stays locked while the port may touch it: the
        // client frees it only once the lock is free.
        SharedMemory* area = client->vendorOwnArea();
        // When the area cannot be made or locked, open still succeeds, but output passes are
        // refused with the no-pAsyncData line.
        mOwnArea = area && area->lock() ? area : nullptr;
        mOwnData.store(mOwnArea ? static_cast<AsyncTransportData*>(mOwnArea->getMemory())
                                : nullptr);
    }
    // Balanced by the vendorRelease at the end of close.
    client->vendorRetain();
    mOwner.store(client);
    // A new generation keeps aborts begun for an earlier owner from setting the open flag for this
    // one.
    ++mOwnerGeneration;
    mAborts = 0;
    // Both rings restart at block 0, and the positions published to user space are reset to match.
    mInIndex.store(0);
    mOutIndex.store(0);
    if (AsyncTransportData* in = inputArea())
        audiosm::store32(AUDIOSM_AT(in, AsyncTransportData, mKernelFill), 0, __ATOMIC_RELEASE);
    if (AsyncTransportData* out = ownData())
        audiosm::store32(AUDIOSM_AT(out, AsyncTransportData, mUserRequest), 0, __ATOMIC_RELEASE);
    mInGuard.store(0);
    mOutGuard.store(0);
    // Each refusal line may be logged once more by timer passes during this open.
    mTimerRefusalsLogged.store(0);
    mClosing.store(0);
    mOpen.store(1);
    // When create fails there is no timer, and passes then start only from completions and user
    // requests.
    if (!mTimerRunning && mTimer.create(this)) {
        mTimer.setService(&VendorAsyncPort::timerService);
        mTimerRunning = true;
    }
    return kDone;
}

uint32_t VendorAsyncPort::close(VendorAsyncClient* client, bool wait) {
    bool timerRunning = false;
    {
        std::lock_guard<std::mutex> port(mPortLock);
        VendorAsyncClient* current = mOwner.load();
        IOLog("VendorAsyncPort::close %p from %p\n", (void*)current, (void*)client);
        if (!client || client != current) return kInvalidParameter;
        // The owner is out before anything waits: a second close of it, an
        // abort for it and another client's open all see that.
        mOwner.store(nullptr);
        ++mOwnerGeneration;
        mCloseRunning = true;
        mClosing.store(1);
        mOpen.store(0);
        // Read under the lock, so only this close terms the timer it saw running.
        timerRunning = mTimerRunning;
    }
    abortPipes(wait);
    // Only this close stops the timer: no open starts another meanwhile.
    if (timerRunning) mTimer.term();
    // A pass still running ends; later ones see the closing flag.
    takeGuards();
    // With the guards held no transfer starts, so every Flying block is failed here; with wait
    // false this is where they end.
    abandonInFlight();
    // mClosing stays 1 until the next open, so canProcess still refuses passes.
    mInGuard.store(0);
    mOutGuard.store(0);
    releaseOwnArea();
    // The reference taken at open goes last, after the port stops touching the client's area.
    client->vendorRelease();
    std::lock_guard<std::mutex> port(mPortLock);
    mTimerRunning = false;
    mCloseRunning = false;
    return kDone;
}

uint32_t VendorAsyncPort::abort(VendorAsyncClient* client, bool wait) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> port(mPortLock);
        if (!client) {
            IOLog("VendorAsyncPort::abort no file\n");
            return kInvalidParameter;
        }
        if (client != mOwner.load()) {
            IOLog("VendorAsyncPort::abort not owner file\n");
            return kInvalidParameter;
        }
        // Example: two aborts overlap and mAborts reaches 2. The first to end leaves 1 and keeps
        // the port closed; the second reaches 0 and reopens.
        generation = mOwnerGeneration;
        ++mAborts;
        // Timer passes and canProcess refuse while the pipes abort.
        mOpen.store(0);
    }
    abortPipes(wait);
    std::lock_guard<std::mutex> port(mPortLock);
    // The open flag comes back only for the owner the abort began with,
    // after the last of its aborts, and never into a close.
    if (generation == mOwnerGeneration && --mAborts == 0 && mOwner.load() == client &&
        !mCloseRunning)
        mOpen.store(1);
    return kDone;
}

void VendorAsyncPort::abortPipes(bool wait) {
    IOLog("VendorAsyncPort::abort abort pipes\n");
    if (ZrPipeDescriptor* in = mpInPipe.load()) {
        IOLog("VendorAsyncPort::abort mpInPipe:%p\n", (void*)in);
        if (mpDevice) mpDevice->vendorAbortPipe(in);
    }
    if (ZrPipeDescriptor* out = mpOutPipe.load()) {
        IOLog("VendorAsyncPort::abort mpOutPipe:%p\n", (void*)out);
        if (mpDevice) mpDevice->vendorAbortPipe(out);
    }
    // Without wait, transfers are neither awaited nor abandoned here.
    if (wait && !waitIOCount()) abandonInFlight();
    IOLog("VendorAsyncPort::Abort - mIOCount:%d\n", int(mIOCount.load()));
}

bool VendorAsyncPort::waitIOCount() {
    IOLog("VendorAsyncPort::Abort wait mIOCount(%d) to zero\n", int(mIOCount.load()));
    // kAbortWaitMs of 2,000 ms is 2,000,000,000 ns, about 200 polls of kAbortStepMs.
    const uint64_t deadline = hx::clock::deadlineAfter(uint64_t(kAbortWaitMs) * 1000000);
    // fetch_add returns the count before the increment, so a return of 0 means nothing was
    // running; each try undoes its own increment.
    while (mIOCount.fetch_add(1) != 0) {
        mIOCount.fetch_sub(1);
        if (hx::clock::nowNanos() >= deadline) {
            IOLog("VendorAsyncPort::Abort wait mIOCount gave up mIOCount:%d\n",
                  int(mIOCount.load()));
            return false;
        }
        IOSleep(kAbortStepMs);
    }
    IOLog("VendorAsyncPort::Abort wait mIOCount satisfied mIOCount:%d\n", int(mIOCount.load()));
    mIOCount.fetch_sub(1);
    return true;
}

// Transfers still in flight fail their blocks now; their completions, when
// they come, only give back what they hold.
void VendorAsyncPort::abandonInFlight() {
    for (bool input : {true, false}) {
        Block* set = input ? mInRB : mOutRB;
        AsyncTransportData* area = input ? inputArea() : ownData();
        for (int i = 0; i < 2; ++i) {
            // Only Flying blocks are abandoned; a Completing block is left to its completion,
            // which already owns it.
            if (!set[i].changeState(BlockState::Flying, BlockState::Abandoned)) continue;
            // With the owner's area gone (null) there is nothing to mark; the index bound keeps
            // the write inside the ring.
            if (area && set[i].index < kAsyncBlockCount)
                setBlockState(area, set[i].index, kAsyncBlockFailed);
        }
    }
}

void VendorAsyncPort::takeGuards() {
    for (std::atomic<uint32_t>* guard : {&mInGuard, &mOutGuard}) {
        uint32_t expected = 0;
        // A running pass holds its guard at 1 until it ends, so this waits in 1 ms steps; the
        // caller must store 0 afterwards.
        while (!guard->compare_exchange_strong(expected, 1)) {
            expected = 0;
            IOSleep(1);
        }
    }
}

void VendorAsyncPort::releaseOwnArea() {
    std::lock_guard<std::mutex> g(mOwnAreaLock);
    // Nulled first, so no new output pass can reach the area.
    mOwnData.store(nullptr);
    // A write block still held means its completion may yet touch the area, so the area stays
    // locked and pending, open answers kOpenByAnother, and endTransfer unlocks it when the last
    // write block returns.
    if (mOutRB[0].isUsed() || mOutRB[1].isUsed()) {
        mOwnAreaPending = mOwnArea != nullptr;
        return;
    }
    if (mOwnArea) mOwnArea->unlock();
    mOwnArea = nullptr;
    mOwnAreaPending = false;
}

uint32_t VendorAsyncPort::inFlight() const {
    // Counts request blocks not Idle, 0 to 4, abandoned ones included.
    uint32_t n = 0;
    for (const Block* set : {mInRB, mOutRB})
        for (int i = 0; i < 2; ++i)
            n += set[i].isUsed() ? 1 : 0;
    return n;
}

// ---- Passes

bool VendorAsyncPort::blockReady(const AsyncTransportData* area, uint32_t index) const {
    // The position is reduced modulo the ring size; a null area is never ready.
    return area && blockState(area, index % kAsyncBlockCount) == kAsyncBlockReady;
}

void VendorAsyncPort::timerService(void* port) {
    auto* self = static_cast<VendorAsyncPort*>(port);
    // Cheap checks first, because nothing else tells the port that user space filled a block.
    if (!self->mOpen.load() || self->mClosing.load()) return;
    if (self->blockReady(self->inputArea(), self->mInIndex.load()) ||
        self->blockReady(self->ownData(), self->mOutIndex.load()))
        self->onService();
}

void VendorAsyncPort::onService() {
    // passes = 1 runs the loop for pass 0 and 1, so each direction may start up to two transfers,
    // as many as it has request blocks.
    processInput(1, true);
    processOutput(false, 1, true);
}

namespace {
// One bit per refusal line and direction.
enum RefusalBit : uint32_t { kNoPipe = 0, kNoOwner = 1, kNoArea = 2, kNoUSBPipe = 3 };
uint32_t refusalBit(RefusalBit line, bool input) {
    // Two bits per line, input first. Example: kNoArea for output is 1 << (2 * 2 + 1) = 32.
    return 1u << (uint32_t(line) * 2 + (input ? 0 : 1));
}
} // namespace

void VendorAsyncPort::logRefusal(uint32_t bit, bool fromTimer, const char* format, const char* fn,
                                 const char* pipe) {
    // fetch_or returns the bits before this one was added, so only the first timer refusal per
    // open logs; refusals outside the timer always log.
    if (fromTimer && (mTimerRefusalsLogged.fetch_or(bit) & bit)) return;
    if (pipe)
        IOLog(format, fn, pipe);
    else
        IOLog(format, fn);
}

bool VendorAsyncPort::canProcess(bool input, bool fromTimer) {
    // A closed or closing port refuses without logging.
    if (!mOpen.load() || mClosing.load()) return false;
    const char* fn = input ? "processInput" : "processOutput";
    ZrPipeDescriptor* pipe = input ? mpInPipe.load() : mpOutPipe.load();
    if (!pipe || !mpDevice) {
        logRefusal(refusalBit(kNoPipe, input), fromTimer, "VendorAsyncPort::%s - no pipe\n", fn);
        return false;
    }
    if (!mOwner.load()) {
        logRefusal(refusalBit(kNoOwner, input), fromTimer,
                   "VendorAsyncPort::%s - no mpVendorAsyncClient\n", fn);
        return false;
    }
    if (!(input ? inputArea() : ownData())) {
        logRefusal(refusalBit(kNoArea, input), fromTimer, "VendorAsyncPort::%s - no pAsyncData\n",
                   fn);
        return false;
    }
    if (!mpDevice->vendorHasUSBPipe(pipe)) {
        logRefusal(refusalBit(kNoUSBPipe, input), fromTimer,
                   "VendorAsyncPort::%s - no %s->mUSBPipe\n", fn, input ? "mpInPipe" : "mpOutPipe");
        return false;
    }
    return true;
}

VendorAsyncPort::Block* VendorAsyncPort::takeBlock(Block (&set)[2], uint32_t k) {
    // Null when both request blocks are busy, which ends the pass.
    for (Block& b : set)
        if (b.use(k)) return &b;
    return nullptr;
}

void VendorAsyncPort::processInput(uint32_t passes, bool fromTimer) {
    uint32_t free = 0;
    // A pass already running makes this one return at once rather than wait; takeGuards relies on
    // the same guard.
    if (!mInGuard.compare_exchange_strong(free, 1)) return;
    // Counted, so an abort's wait also covers a pass in progress.
    mIOCount.fetch_add(1);
    if (canProcess(true, fromTimer)) {
        AsyncTransportData* area = inputArea();
        // Runs passes + 1 times at most and stops at the first block not ready or the first failed
        // start.
        for (uint32_t pass = 0; pass <= passes; ++pass) {
            if (!blockReady(area, mInIndex.load()) || !startRead(area, mInIndex.load())) break;
            // Stops when an abort or close came in during the start.
            if (!mOpen.load() || mClosing.load()) break;
        }
        IOLog("VendorAsyncPort::processInput loop break\n");
    }
    mInGuard.store(0);
    mIOCount.fetch_sub(1);
}

bool VendorAsyncPort::startRead(AsyncTransportData* area, uint32_t k) {
    Block* rb = takeBlock(mInRB, k);
    if (!rb) return false;
    // The length is read once: what the completion may copy is bounded by it.
    rb->length = area->mBlocks[k].clampedLength();
    // The transfer's own count, dropped by endTransfer or here when the start fails.
    mIOCount.fetch_add(1);
    // Marked in flight before the start, so the completion's Done or Failed always follows it.
    setBlockState(area, k, kAsyncBlockInFlight);
    IOUSBHostCompletion c{this, &VendorAsyncPort::inCompletion, rb};
    const IOReturn r = mpDevice->vendorIO(mpInPipe.load(), rb->buffer, rb->length, &c, 0);
    if (r != kIOReturnSuccess) {
        IOLog("VendorAsyncPort::processInput mpInPipe->mUSBPipe->Read returned:%08X\n",
              unsigned(r));
        // The position does not advance, so the next pass finds this block not ready and stops
        // there.
        setBlockState(area, k, kAsyncBlockFailed);
        rb->unuse();
        mIOCount.fetch_sub(1);
        return false;
    }
    mStarted.fetch_add(1);
    // Advances only after a successful start; the last block wraps to 0.
    const uint32_t next = (k + 1) % kAsyncBlockCount;
    mInIndex.store(next);
    audiosm::store32(AUDIOSM_AT(area, AsyncTransportData, mKernelFill), next, __ATOMIC_RELEASE);
    return true;
}

void VendorAsyncPort::processOutput(bool fromUser, uint32_t passes, bool fromTimer) {
    uint32_t free = 0;
    if (!mOutGuard.compare_exchange_strong(free, 1)) return;
    mIOCount.fetch_add(1);
    if (canProcess(false, fromTimer)) {
        AsyncTransportData* area = ownData();
        for (uint32_t pass = 0; pass <= passes; ++pass) {
            const uint32_t k = mOutIndex.load();
            if (!blockReady(area, k)) {
                // Only user-requested passes log a missing block; the timer finds none most of the
                // time.
                if (fromUser)
                    IOLog("VendorAsyncPort::processOutput(from user mode) no block for output "
                          "found at %d\n",
                          int(k));
                break;
            }
            if (!startWrite(area, k)) break;
            if (!mOpen.load() || mClosing.load()) break;
        }
        IOLog("VendorAsyncPort::processOutput loop break\n");
    }
    mOutGuard.store(0);
    mIOCount.fetch_sub(1);
}

bool VendorAsyncPort::startWrite(AsyncTransportData* area, uint32_t k) {
    Block* rb = takeBlock(mOutRB, k);
    if (!rb) return false;
    rb->length = area->mBlocks[k].clampedLength();
    // The data is copied into the kernel's buffer at the start, so later writes to the area by
    // user space don't change what is sent.
    std::memcpy(rb->data, area->mBlocks[k].mData, rb->length);
    mIOCount.fetch_add(1);
    setBlockState(area, k, kAsyncBlockInFlight);
    IOUSBHostCompletion c{this, &VendorAsyncPort::outCompletion, rb};
    const IOReturn r =
        mpDevice->vendorIO(mpOutPipe.load(), rb->buffer, rb->length, &c, kWriteTimeoutMs);
    // The device takes a write better with a short pause behind it; on the
    // platform clock, so a virtual clock still moves.
    IODelay(kWritePauseUs);
    if (r != kIOReturnSuccess) {
        IOLog("VendorAsyncPort::processOutput mpOutPipe->mUSBPipe->Write returned:%08X\n",
              unsigned(r));
        setBlockState(area, k, kAsyncBlockFailed);
        {
            std::lock_guard<std::mutex> g(mOwnAreaLock);
            // Under mOwnAreaLock, so releaseOwnArea never sees a write block used while this one
            // is going back.
            rb->unuse();
        }
        mIOCount.fetch_sub(1);
        return false;
    }
    mStarted.fetch_add(1);
    const uint32_t next = (k + 1) % kAsyncBlockCount;
    mOutIndex.store(next);
    audiosm::store32(AUDIOSM_AT(area, AsyncTransportData, mUserRequest), next, __ATOMIC_RELEASE);
    return true;
}

// ---- Completions (USB threads)

void VendorAsyncPort::inCompletion(void* owner, void* parameter, IOReturn status,
                                   uint32_t transferred) {
    if (status != kIOReturnSuccess)
        IOLog("VendorAsyncPort::inCompletion status:0x%08X\n", unsigned(status));
    auto* self = static_cast<VendorAsyncPort*>(owner);
    auto* rb = static_cast<Block*>(parameter);
    // With a null parameter nothing is touched, not even the count.
    if (!self || !rb) return;
    self->finishIn(*rb, status, transferred);
    // This request block is still held here, so the new pass can take only the other one.
    self->processInput(2);
    // Comes last: endTransfer gives back the block and the count that the teardown waits for.
    self->endTransfer(*rb);
}

void VendorAsyncPort::finishIn(Block& rb, IOReturn status, uint32_t transferred) {
    AsyncTransportData* area = inputArea();
    // An abandoned block, or a port whose owner or input area is gone, skips straight to
    // endTransfer.
    if (!rb.changeState(BlockState::Flying, BlockState::Completing) || !mOwner.load() || !area)
        return;
    const uint32_t k = rb.index;
    if (k >= kAsyncBlockCount) {
        IOLog("VendorAsyncPort::inCompletion unknown block index\n");
        return;
    }
    if (status != kIOReturnSuccess) {
        IOLog("VendorAsyncPort::inCompletion error iostatus:0x%08X\n", unsigned(status));
        setBlockState(area, k, kAsyncBlockFailed);
        return;
    }
    // The client may have shrunk the block meanwhile: never more than it
    // holds now, nor than was asked for.
    const uint32_t now = area->mBlocks[k].clampedLength();
    // Example: 8,192 bytes asked and 512 transferred give n = 512. If the client now holds 256,
    // only 256 are copied and the length stays as the client set it; if it holds 4,096, the length
    // becomes 512.
    uint32_t n = std::min(transferred, rb.length);
    if (now < n) {
        IOLog("VendorAsyncPort::inCompletion success with overflow len:%d transferred:%d\n",
              int(now), int(transferred));
        n = now;
    } else {
        setBlockLength(area, k, n);
    }
    std::memcpy(area->mBlocks[k].mData, rb.data, n);
    // Set after the copy and length, with release, so user space sees Done only once the data is
    // in place.
    setBlockState(area, k, kAsyncBlockDone);
}

void VendorAsyncPort::outCompletion(void* owner, void* parameter, IOReturn status,
                                    uint32_t /*transferred*/) {
    if (status != kIOReturnSuccess)
        IOLog("VendorAsyncPort::outCompletion status:0x%08X\n", unsigned(status));
    auto* self = static_cast<VendorAsyncPort*>(owner);
    auto* rb = static_cast<Block*>(parameter);
    if (!self || !rb) return;
    self->finishOut(*rb, status);
    self->processOutput(false, 2);
    self->endTransfer(*rb);
}

void VendorAsyncPort::finishOut(Block& rb, IOReturn status) {
    AsyncTransportData* area = ownData();
    // As in finishIn, an abandoned write or a gone owner or area leaves the ring block alone.
    if (!rb.changeState(BlockState::Flying, BlockState::Completing) || !mOwner.load() || !area)
        return;
    const uint32_t k = rb.index;
    if (k >= kAsyncBlockCount) {
        IOLog("VendorAsyncPort::outCompletion unknown block index\n");
        return;
    }
    if (status != kIOReturnSuccess) {
        IOLog("VendorAsyncPort::outCompletion error iostatus:0x%08X\n", unsigned(status));
        setBlockState(area, k, kAsyncBlockFailed);
        return;
    }
    setBlockState(area, k, kAsyncBlockDone);
}

// The request block goes back, then the count: after that the completion
// touches nothing of the port.
void VendorAsyncPort::endTransfer(Block& rb) {
    {
        // Under the lock, so that a pending owner's area is unlocked exactly when the last write
        // block returns, after which a new open can succeed.
        std::lock_guard<std::mutex> g(mOwnAreaLock);
        rb.unuse();
        if (mOwnAreaPending && !mOutRB[0].isUsed() && !mOutRB[1].isUsed()) {
            if (mOwnArea) mOwnArea->unlock();
            mOwnArea = nullptr;
            mOwnAreaPending = false;
        }
    }
    // The last touch of the port; onTerm and the abort wait watch this count.
    mIOCount.fetch_sub(1);
}
