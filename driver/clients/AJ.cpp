/*
 * Runs one MIDI port of a USB audio device. It shares a memory block with a user client that holds
 * two output queues and two input rings, and it moves bytes between those and the device's MIDI
 * pipes. The descriptor scan and configuration choose the packet size, the second port's byte
 * offset and an input parser. streamingStarted then picks the final parser and keeps one read in
 * flight per input block; each completion parses its packet and issues the next read. Output runs
 * as a chain: a put fires one packet, and that packet's completion fires the next until the queues
 * are empty.
 */
#include "driver/clients/AJ.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "abi/AudioSM.h"
#include "abi/DriverSM.h"
#include "abi/QN_StateChange.h"
#include "driver/engine/config/ZrConfigProducts.h"
#include "driver/engine/desc/ZrInterfaceDescriptor.h"
#include "driver/engine/desc/ZrPipeDescriptor.h"
#include "platform/base/HXClock.h"
#include "platform/kern/IOLib.h"
#include "platform/kern/IOMemoryDescriptor.h"
#include "platform/usb/IOUSBHostFamily.h"

namespace {

// Bulk writes give up after this many milliseconds; interrupt writes are sent with no timeout (see
// sendRB).
constexpr uint32_t kBulkWriteTimeoutMs = 500;
// Product flag masks tested with &, so a product with any one of these bits set belongs to the
// group.
constexpr uint32_t kLX4xx = kZrProductLX420 | kZrProductLX4xxFurther | kZrProductLX4xxFixed18;
constexpr uint32_t kLX880OrHX5100 = kZrProductLX880 | kZrProductHX5100;
// Input block sizes in bytes for full-speed and high-speed links, used by configurationDone for
// every group except the one with 64-byte blocks.
constexpr uint32_t kFullSpeedInBlock = 9;
constexpr uint32_t kHighSpeedInBlock = 512;

// Copies a fixed 255 bytes whatever the terminator, then forces a terminator at index 255, so the
// source must hold 255 readable bytes and the target 256.
void copyString(char* to, const char* from) {
    std::memcpy(to, from, 255);
    to[255] = 0;
}

} // namespace

AJ::~AJ() {
    // Blocks are freed before the shared memory descriptor is released; init creates that
    // descriptor once and keeps it across later init calls.
    freeBlocks();
    if (mMidiSMDesc) mMidiSMDesc->release();
}

// ---- Life cycle

void AJ::init(AJDevice* device) {
    mpDevice = device;
    mFields.launchButtonState = 0;
    mFields.launchPressTime = hx::clock::nowNanos();
    mPending.store(0);
    m_pcMidiInterface = nullptr;
    m_pcMidiInPipe = m_pcMidiOutPipe = nullptr;
    mRunning.store(false);
    mCPortQueue.init();
    mControlByte = kInitialControlByte;
    mFireImmediately = 1;
    mPacketSize = 512;
    mParser = inACR_HX5100;
    // The shared block is made and zeroed only once; a later init keeps its contents and only
    // resets the closing flag and the output queues below.
    if (!mMidiSMDesc) {
        mMidiSMDesc =
            IOBufferMemoryDescriptor::withOptions(kIOMemoryKernelUserShared, kMidiSMSize, 4096);
        if (mMidiSMDesc) {
            m_pMidiSM = static_cast<MidiSharedMemory*>(mMidiSMDesc->getBytesNoCopy());
            std::memset(m_pMidiSM, 0, kMidiSMSize);
        }
    }
    if (m_pMidiSM) {
        m_pMidiSM->mClosing = 0;
        // Each output queue is emptied and its reader is put at the queue's start, so no bytes
        // queued for an earlier client are sent.
        for (int q = 0; q < 2; ++q) {
            m_pMidiSM->mOut[q].init();
            mReader[q].reset(m_pMidiSM->mOut[q]);
        }
    }
    mClient = nullptr;
}

void AJ::copyIdentity() {
    // Nothing is copied until both the shared memory and the device's driver record exist;
    // initializeSM and configurationDone call this again once they do.
    DriverSM* sm = mpDevice ? mpDevice->ajDriverSM() : nullptr;
    if (!m_pMidiSM || !sm) return;
    m_pMidiSM->mVendorID = sm->mVendor;
    m_pMidiSM->mProductID = sm->mProduct;
    copyString(m_pMidiSM->mDeviceString1, sm->mVendorString);
    copyString(m_pMidiSM->mDeviceString2, sm->mProductString);
    copyString(m_pMidiSM->mDeviceUID, sm->mDeviceUID);
}

void AJ::initializeSM() {
    if (!m_pMidiSM) {
        IOLog("AJ::InitializeSM [MIDI]m_pMidiSM NULL\n");
        return;
    }
    if (!mpDevice || !mpDevice->ajDriverSM()) {
        IOLog("AJ::InitializeSM [MIDI]mpDevice->mpDriverSM NULL\n");
        return;
    }
    copyIdentity();
}

void AJ::onDeviceDescriptorScanned() {
    static const char* kFn = "void AJ::onDeviceDescriptorScanned()";
    if (!mpDevice) {
        IOLog("%s mpDevice is NULL\n", kFn);
        return;
    }
    IOLog("%s VID:%04X PID:%04X\n", kFn, mpDevice->ajVendorID(), mpDevice->ajProductID());
    const uint32_t product = mpDevice->ajProductFlags();
    // The first matching branch wins: the product flag groups are tested before the group number,
    // and a device with regular MIDI and no flagged product gets 16-byte packets with port 1 at
    // offset 0.
    if (product & kLX4xx) {
        mPacketSize = 512;
        mPort1Offset = 4;
        mParser = inACR_LX420;
        mpDevice->ajSetFamilyCode(6);
        IOLog("%s - detected lx4xx\n", kFn);
        IOLog("%s overwrite kInAcr for LX4xx\n", kFn);
    } else if (product & kLX880OrHX5100) {
        mPacketSize = 512;
        mParser = inACR_HX5100;
        mpDevice->ajSetFamilyCode(7);
        IOLog("%s overwrite kInAcr for LX880/HX5100\n", kFn);
    } else if (!mpDevice->ajHasRegularMidi()) {
        const int group = mpDevice->ajSorvikGroup();
        // Group 1 gets 64-byte packets, group 2 gets 512, and any other group gets 9; group 0
        // alone keeps the second port at byte 4 and the four-port parser.
        mPacketSize = group == 1 ? 64 : group == 2 ? 512 : 9;
        mPort1Offset = group ? 0 : 4;
        mParser = group ? inACR_Reg : inACR_M4_M4_C1;
    } else {
        mPacketSize = 16;
        mPort1Offset = 0;
        mParser = inACR_Reg;
    }
}

void AJ::assignPipes(ZrInterfaceDescriptor* intf) {
    m_pcMidiInterface = intf;
    m_pcMidiInPipe = m_pcMidiOutPipe = nullptr;
    IOLog("%s m_pcMidiInterface is: %p\n", "void AJ::assignPipes(DEVICE_OBJECT *)", (void*)intf);
    // Both pipes stay null for a device whose ajOtherMaker is 1, so bulkRead and sendRB find no
    // pipe and start nothing.
    if (!intf || (mpDevice && mpDevice->ajOtherMaker() == 1)) return;
    // Output prefers a bulk pipe and input prefers an interrupt pipe, each falling back to the
    // other kind.
    m_pcMidiOutPipe = intf->getBulkOutPipe();
    if (!m_pcMidiOutPipe) m_pcMidiOutPipe = intf->getInterruptOutPipe();
    m_pcMidiInPipe = intf->getInterruptInPipe();
    if (!m_pcMidiInPipe) m_pcMidiInPipe = intf->getBulkInPipe();
    // The bulk protocol carries MIDI output inside its audio packets.
    if (mpDevice && mpDevice->ajIsBulkProtocol()) m_pcMidiOutPipe = nullptr;
}

bool AJ::initPipes() {
    bool ok = true;
    // Both pipes are initialised even if the first fails; ok stays false once any init fails.
    if (m_pcMidiOutPipe) ok = mpDevice->ajInitPipe(m_pcMidiOutPipe, "m_pcMidiOutPipe") && ok;
    if (m_pcMidiInPipe) ok = mpDevice->ajInitPipe(m_pcMidiInPipe, "m_pcMidiInPipe") && ok;
    return ok;
}

void AJ::closePipes() {
    // The aborts come first and are synchronous, so no completion is still running on a pipe when
    // it is closed.
    for (ZrPipeDescriptor* p : {m_pcMidiOutPipe, m_pcMidiInPipe})
        if (p)
            if (IOUSBHostPipe* pipe = mpDevice->ajGetPipe(p))
                pipe->abort(kAbortSynchronous, kIOReturnAborted);
    for (ZrPipeDescriptor* p : {m_pcMidiOutPipe, m_pcMidiInPipe})
        if (p) mpDevice->ajClosePipe(p);
}

void AJ::makeBlocks() {
    // Each block is allocated at least MidiRB::kMinBytes long but records only the requested size,
    // which is what transfers use; a block that already has a buffer is left as it is.
    auto make = [this](Block& b, uint32_t size) {
        if (b.buffer) return;
        b.port = this;
        b.buffer = IOBufferMemoryDescriptor::withOptions(
            0, std::max<uint32_t>(size, MidiRB::kMinBytes), 4096);
        b.data = b.buffer ? static_cast<uint8_t*>(b.buffer->getBytesNoCopy()) : nullptr;
        b.size = b.buffer ? size : 0;
        b.used.store(false);
    };
    // Output blocks take the packet size cut to 16 bits, and configurationDone compares against
    // the same cut value.
    for (Block& b : mOut)
        make(b, uint16_t(mPacketSize));
    for (Block& b : mIn)
        make(b, mInBlockSize);
}

// Blocks go only when no transfer uses them: the pipes were aborted
// synchronously before.
void AJ::freeBlocks() {
    // Both arrays are walked through a pointer, and the loop bound is chosen by which array is
    // being walked.
    for (Block* set : {mOut, mIn})
        for (uint32_t i = 0; i < (set == mOut ? kOutBlocks : kInBlocks); ++i) {
            if (set[i].buffer) set[i].buffer->release();
            set[i].buffer = nullptr;
            set[i].data = nullptr;
            set[i].size = 0;
        }
}

void AJ::configurationDone(bool highSpeed) {
    IOLog("AJ::configurationDone()\n");
    mHighSpeed = highSpeed;
    const bool regular = mpDevice->ajHasRegularMidi();
    const int group = mpDevice->ajSorvikGroup();
    const uint32_t product = mpDevice->ajProductFlags();
    // Worked case: a full-speed device with regular MIDI and no flagged product gets 16-byte
    // packets, port 1 at 0 and 9-byte input blocks, so bulkRead reads min(16, 9) = 9 bytes.
    const uint32_t speedBlock = highSpeed ? kHighSpeedInBlock : kFullSpeedInBlock;
    if (regular && (product & (kLX4xx | kLX880OrHX5100))) {
        mPacketSize = 512, mPort1Offset = 4, mInBlockSize = speedBlock;
    } else if (regular) {
        mPacketSize = 16, mPort1Offset = 0, mInBlockSize = speedBlock;
    } else if (group == 1) {
        mPacketSize = 64, mPort1Offset = 0, mInBlockSize = 64;
    } else if (group == 2) {
        mPacketSize = 512, mPort1Offset = 0, mInBlockSize = speedBlock;
    } else {
        mPacketSize = 9, mPort1Offset = 4, mInBlockSize = speedBlock;
    }
    mPattern.init();
    // Family code 8 at high speed overrides the branch above with 42-byte packets and its own
    // pattern.
    if (highSpeed && mpDevice->ajFamilyCode() == 8) {
        mPacketSize = 42, mPort1Offset = 0;
        mPattern.initRX5();
    }
    // Blocks sized for an earlier configuration are made again.
    bool resize = false;
    // Any one block whose size no longer matches marks all blocks for freeing.
    for (Block& b : mOut)
        resize |= b.buffer && b.size != uint16_t(mPacketSize);
    for (Block& b : mIn)
        resize |= b.buffer && b.size != mInBlockSize;
    // Blocks are freed only while no transfer is pending; otherwise makeBlocks keeps the existing
    // ones, since it skips every block that already has a buffer.
    if (resize && mPending.load() == 0) freeBlocks();
    makeBlocks();
    mControlByte = kInitialControlByte;
    // With the bulk protocol a put no longer fires output, and the control byte starts at 0xFF
    // with an empty control queue; the bytes then leave through takeBulkMidiByte and
    // takeBulkControlByte.
    if (mpDevice->ajIsBulkProtocol()) {
        mFireImmediately = 0;
        mControlByte = 0xFF;
        std::lock_guard<std::mutex> g(mCPortLock);
        mCPortQueue.init();
    }
    copyIdentity();
    if (m_pMidiSM)
        IOLog("AJ::configurationDone [MIDI] vendor=%04X product=%04X UID=%s\n",
              m_pMidiSM->mVendorID, m_pMidiSM->mProductID, m_pMidiSM->mDeviceUID);
}

// ---- Start and stop

void AJ::chooseBulkParser() {
    const uint32_t rate = mpDevice->ajSampleRate();
    mPattern.initForBulk(rate);
    // The bulk pattern is set for every rate, but rates outside these two groups leave the parser
    // and the offset as they were.
    if (rate == 32000 || rate == 44100 || rate == 48000) {
        mParser = inACR_M4_C1, mPort1Offset = 0;
    } else if (rate == 88200 || rate == 96000) {
        // At 88.2 and 96 kHz the parser depends on whether audio input uses the 1024 interrupt
        // mode.
        mParser = mpDevice->ajAudioInIsInterrupt1024() ? inACR_M2 : inACR_M1_C1;
        mPort1Offset = 0;
    }
}

void AJ::chooseParser() {
    const uint32_t code = mpDevice->ajFamilyCode();
    const uint32_t product = mpDevice->ajProductFlags();
    // Code 255 picks the parser from the maker and the product flags, then lets the bulk protocol,
    // a group or regular MIDI override it; a device for which ajIsBrava is true returns early with
    // the bulk pattern set from its sample rate.
    if (code == 255) {
        mParser = inACR_M4_M4_C1;
        if (mpDevice->ajIsBrava()) {
            mPattern.initForBulk(mpDevice->ajSampleRate());
            mParser = inACR_M1_C1, mPort1Offset = 0;
            return;
        }
        const int other = mpDevice->ajOtherMaker();
        if (other == 2)
            mParser = inACR_M4_C1, mPort1Offset = 0;
        else if (other == 3)
            mParser = inACR_M4_C1;
        else if (product & kLX4xx)
            mParser = inACR_LX420, mPort1Offset = 0;
        else if (product & kLX880OrHX5100)
            mParser = inACR_HX5100, mPort1Offset = 0;
        if (mpDevice->ajIsBulkProtocol()) return chooseBulkParser();
        if (mpDevice->ajSorvikGroup() || mpDevice->ajHasRegularMidi())
            mParser = inACR_Reg, mPort1Offset = 0;
        return;
    }
    // Every other code starts from the four-port parser with port 1 at byte 4, and a case that
    // sets no offset keeps 4: code 2 gives inACR_M4_C1 at offset 4, while code 3 gives the same
    // parser at offset 0.
    mPort1Offset = 4;
    mParser = inACR_M4_M4_C1;
    switch (code) {
    case 0:
        mParser = inACR_Reg, mPort1Offset = 0;
        break;
    case 1:
        return chooseBulkParser();
    case 2:
        mParser = inACR_M4_C1;
        break;
    case 3:
        mParser = inACR_M4_C1, mPort1Offset = 0;
        break;
    case 4:
        break;
    case 5:
        mParser = inACR_M1_C1, mPort1Offset = 0;
        break;
    case 6:
        mParser = inACR_LX420, mPort1Offset = 0;
        IOLog("%s use kInACR_LX420 with 2offset 0\n", "void AJ::streamingStarted()");
        break;
    case 7:
        mParser = inACR_HX5100, mPort1Offset = 0;
        break;
    case 8:
        mParser = inACR_RX5, mPort1Offset = 0;
        break;
    default:
        break;
    }
}

void AJ::streamingStarted() {
    static const char* kFn = "void AJ::streamingStarted()";
    IOLog("%s\n", kFn);
    if (mpDevice)
        IOLog("%s mpDevice->inCompletionRoutine() is :%d fr:%d\n", kFn,
              int(mpDevice->ajFamilyCode()), int(mpDevice->ajSampleRate()));
    if (!m_pcMidiInterface || !mpDevice) {
        IOLog("%s m_pcMidiInterface is NULL\n", kFn);
        return;
    }
    if (mRunning.load()) return;
    // streamingStarted waits on mBulkSlotBusy, but nextBulkSlot only tries it, so the parser and
    // the pattern never change while a bulk slot is being read from the pattern.
    while (mBulkSlotBusy.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
    chooseParser();
    mBulkSlotBusy.store(false, std::memory_order_release);
    incCounter();
    mRunning.store(true);
    // Level peaks from an earlier run are cleared before any read starts.
    for (auto& e : mLevelIn)
        e.store(0);
    for (auto& e : mLevelOut)
        e.store(0);
    // One read is queued per input block; bulkRead issues nothing once no free block is left, and
    // each completion queues the next read.
    for (uint32_t i = 0; i < kInBlocks; ++i)
        bulkRead();
}

void AJ::streamingStopped() {
    // The exchange makes the stop run once per start: a second call finds mRunning false and skips
    // the aborts and decCounter, which keeps decCounter matched with streamingStarted's
    // incCounter.
    if (!m_pcMidiInterface || !mRunning.exchange(false)) return;
    for (ZrPipeDescriptor* p : {m_pcMidiOutPipe, m_pcMidiInPipe})
        if (p)
            if (IOUSBHostPipe* pipe = mpDevice->ajGetPipe(p))
                pipe->abort(kAbortSynchronous, kIOReturnAborted);
    decCounter();
}

void AJ::unconfigure() {
    streamingStopped();
    m_pcMidiInterface = nullptr;
    m_pcMidiInPipe = m_pcMidiOutPipe = nullptr;
}

void AJ::term() {
    streamingStopped();
    m_pcMidiInterface = nullptr;
    m_pcMidiInPipe = m_pcMidiOutPipe = nullptr;
    // The client pointer is read and retained under the lock, then told of the closing outside it,
    // with 200 ms for it to react.
    AJClient* client = nullptr;
    {
        // A reference of its own: the client may detach (and go) while it
        // is told, once the lock is dropped.
        std::lock_guard<std::mutex> g(mClientLock);
        client = mClient;
        if (client) client->ajRetain();
    }
    if (client && m_pMidiSM) {
        m_pMidiSM->mClosing = 1;
        client->triggerClient();
        IOSleep(200);
    }
    // This release drops the reference taken above; the one below drops the reference held since
    // clientAttach, if the client did not detach in the meantime.
    if (client) client->ajRelease();
    {
        std::lock_guard<std::mutex> g(mClientLock);
        client = mClient;
        mClient = nullptr;
    }
    if (client) client->ajRelease();
    // Transfers still in flight (a pipe that could not be aborted) keep
    // their blocks: those go with the port.
    if (mPending.load() == 0) freeBlocks();
}

// ---- Input

void AJ::bulkRead() {
    if (!mRunning.load()) return;
    Block* b = nullptr;
    // Block::use claims a free block; with no free block, or no pipe, no read is issued.
    for (Block& c : mIn)
        if (c.buffer && c.use()) {
            b = &c;
            break;
        }
    if (!b) return;
    IOUSBHostPipe* pipe = m_pcMidiInPipe ? mpDevice->ajGetPipe(m_pcMidiInPipe) : nullptr;
    if (!pipe) {
        b->unuse();
        return;
    }
    incCounter();
    // A read never runs past its block: 9 bytes at full speed.
    const uint32_t n = std::min(mPacketSize, b->size);
    std::memset(b->data, 0, n);
    IOUSBHostCompletion c{this, &AJ::inCompletion, b};
    // On a failed submit the block and the counter are given back, since no completion will come.
    if (pipe->io(b->buffer, n, &c, 0) != kIOReturnSuccess) {
        b->unuse();
        decCounter();
        return;
    }
    mReadsStarted.fetch_add(1);
    uint32_t seen = mLargestRead.load();
    // Records the largest read length submitted, retrying the compare-exchange until n is no
    // longer larger than the stored value.
    while (n > seen && !mLargestRead.compare_exchange_weak(seen, n)) {
    }
}

void AJ::inCompletion(void* owner, void* parameter, IOReturn status, uint32_t transferred) {
    AJ* self = static_cast<AJ*>(owner);
    Block* b = static_cast<Block*>(parameter);
    if (status == kIOReturnSuccess) {
        {
            std::lock_guard<std::mutex> g(self->mInLock);
            // This time stamp goes with every frame that putMidiInput writes into the input rings
            // while this packet is parsed.
            self->mStamp = hx::clock::nowNanos();
            AJStatusFields& f = self->mFields;
            f.statusValue1 = self->mpDevice->ajPortWord(0);
            f.statusValue2 = self->mpDevice->ajPortWord(1);
            f.modeWord = self->mpDevice->ajPortWord(2);
            self->mFields.footswitchMode = self->mpDevice->ajFootswitchMode();
            self->mFields.footswitchProtocol = self->mpDevice->ajFootswitchProtocol();
            // The snapshot is taken after the device's port words are loaded, so only the words
            // the parser changed are written back; a parser that sets only modeWord leaves the
            // other two untouched.
            const AJStatusFields before = self->mFields;
            self->mParser(*self, b->data, std::min(transferred, b->size));
            const uint16_t now[3] = {f.statusValue1, f.statusValue2, f.modeWord};
            const uint16_t was[3] = {before.statusValue1, before.statusValue2, before.modeWord};
            for (unsigned w = 0; w < 3; ++w)
                if (now[w] != was[w]) self->mpDevice->ajSetPortWord(w, now[w]);
        }
        b->unuse();
        // The block is freed before the next read, so that read can claim it again.
        self->bulkRead();
    } else {
        b->unuse();
        // A failed read is tried again (the bus serves it a frame later at
        // the earliest), unless the transfers were aborted or the device went.
        if (status != kIOReturnAborted && status != kIOReturnNoDevice &&
            status != kIOReturnNotAttached)
            self->bulkRead();
    }
    self->decCounter();
}

AJStatusFields AJ::statusFields() {
    // Returns a copy taken under mInLock, so the result never mixes fields from two completions.
    std::lock_guard<std::mutex> g(mInLock);
    return mFields;
}

uint32_t AJ::productFlags() const {
    return mpDevice ? mpDevice->ajProductFlags() : 0;
}

std::atomic<int32_t>* AJ::levels() {
    std::atomic<int32_t>* l = mpDevice ? mpDevice->ajLevels() : nullptr;
    // Without a device array, levels go to mScratchLevels, so callers always get an array.
    return l ? l : mScratchLevels;
}

void AJ::stateChange(uint32_t code) {
    if (mpDevice) mpDevice->ajStateChange(code);
}

void AJ::setReadChannels(int in, int out) {
    if (mpDevice) mpDevice->ajSetReadChannels(in, out);
}

uint32_t AJ::putMidiInput(int ring, const uint8_t* bytes, uint32_t n) {
    // Only rings 0 and 1 exist; any other index, or a missing shared block, puts nothing and
    // returns 0.
    if (!m_pMidiSM || ring < 0 || ring > 1) return 0;
    return mWriter[ring].putFrame(m_pMidiSM->mIn[ring], bytes, n, mStamp);
}

void AJ::triggerClient() {
    std::lock_guard<std::mutex> g(mClientLock);
    if (AJClient* c = mClient.load()) c->triggerClient();
}

// ---- Output

uint32_t AJ::midiOut0(const uint8_t* bytes, uint32_t n) {
    const uint32_t put = m_pMidiSM ? m_pMidiSM->mOut[0].put(bytes, n) : 0;
    // A put of zero bytes fires nothing; with mFireImmediately cleared, the bytes wait for the
    // bulk transport.
    if (put && mFireImmediately) fireOutput();
    return put;
}

uint32_t AJ::midiOut1(const uint8_t* bytes, uint32_t n) {
    const uint32_t put = m_pMidiSM ? m_pMidiSM->mOut[1].put(bytes, n) : 0;
    if (put && mFireImmediately) fireOutput();
    return put;
}

void AJ::fireOutput() {
    if (!m_pcMidiOutPipe || !m_pMidiSM) return;
    if (!mRunning.load()) {
        clearQueues();
        return;
    }
    // The caller that raises mOutputBusy from 0 starts the chain; later callers undo their
    // increment, and their bytes go out with a later packet of the running chain.
    if (mOutputBusy.fetch_add(1) == 0)
        fireOutputInternal();
    else
        mOutputBusy.fetch_sub(1);
}

void AJ::releaseOutput() {
    // Clears both the local busy count and the shared in-progress word.
    mOutputBusy.store(0);
    if (m_pMidiSM)
        audiosm::store32(AUDIOSM_AT(m_pMidiSM, MidiSharedMemory, mOutputInProgress), 0,
                         __ATOMIC_RELEASE);
}

void AJ::clearQueues() {
    if (m_pMidiSM) {
        std::lock_guard<std::mutex> g(mOutLock);
        for (int q = 0; q < 2; ++q)
            if (!mReader[q].isEmpty(m_pMidiSM->mOut[q])) mReader[q].clear(m_pMidiSM->mOut[q]);
    }
    std::lock_guard<std::mutex> g(mCPortLock);
    mCPortQueue.init();
}

bool AJ::portZeroOnly() const {
    return mpDevice->ajHasRegularMidi() || mpDevice->ajSorvikGroup() != 0;
}

bool AJ::queuesEmpty() {
    std::lock_guard<std::mutex> g(mOutLock);
    // A fill count past the queue empties it here (logged by the reader).
    uint8_t none = 0;
    // A zero-length get makes each reader check its queue's fill count before the queues are
    // tested.
    for (int q = 0; q < 2; ++q)
        mReader[q].get(m_pMidiSM->mOut[q], &none, 0);
    if (!mReader[0].isEmpty(m_pMidiSM->mOut[0])) return false;
    // Packets of port 0 only: bytes of port 1 and the control port never go.
    if (portZeroOnly()) return true;
    if (!mReader[1].isEmpty(m_pMidiSM->mOut[1])) return false;
    std::lock_guard<std::mutex> c(mCPortLock);
    return mCPortQueue.fill() == 0;
}

bool AJ::fillPacket(Block& b) {
    const uint32_t count = mPattern.nextPacketCount();
    const uint32_t size = b.size;
    std::lock_guard<std::mutex> g(mOutLock);
    // With port 0 only, the packet is zero-padded and its length is what the queue gave, which can
    // be less than the block.
    if (portZeroOnly()) {
        std::memset(b.data, 0, size);
        b.length = mReader[0].get(m_pMidiSM->mOut[0], b.data, size);
        return true;
    }
    std::memset(b.data, kMidiNoByte, size);
    b.length = size;
    // Port 0 from byte 0, port 1 from its offset; neither reaches the last
    // byte (the control byte) nor the other port's bytes.
    const uint32_t room0 =
        std::min(count, mPort1Offset > 0 && mPort1Offset < size ? mPort1Offset : size - 1);
    mReader[0].get(m_pMidiSM->mOut[0], b.data, room0);
    if (mPort1Offset > 0 && mPort1Offset < size - 1)
        mReader[1].get(m_pMidiSM->mOut[1], b.data + mPort1Offset,
                       std::min(count, size - 1 - mPort1Offset));
    {
        std::lock_guard<std::mutex> c(mCPortLock);
        // mControlByte keeps the last byte taken, so every packet repeats it until the control
        // queue gives a new one.
        uint8_t byte = 0;
        if (mCPortQueue.get(&byte, 1) == 1) mControlByte = byte;
    }
    b.data[size - 1] = mControlByte;
    return true;
}

void AJ::fireOutputInternal() {
    // The shared in-progress word is raised for each packet of the chain and cleared only where
    // the chain ends, in releaseOutput.
    audiosm::store32(AUDIOSM_AT(m_pMidiSM, MidiSharedMemory, mOutputInProgress), 1,
                     __ATOMIC_RELEASE);
    if (!mRunning.load()) {
        clearQueues();
        return releaseOutput();
    }
    // Empty queues end the chain; the next fireOutput starts a new one.
    if (queuesEmpty()) return releaseOutput();
    Block* b = nullptr;
    for (Block& c : mOut)
        if (c.buffer && c.use()) {
            b = &c;
            break;
        }
    if (!b) return releaseOutput();
    fillPacket(*b);
    // If the submit fails, the block is freed and the chain ends here; on success outCompletion
    // continues it.
    if (!sendRB(*b)) {
        b->unuse();
        releaseOutput();
    }
}

bool AJ::sendRB(Block& b) {
    if (!m_pcMidiOutPipe) {
        IOLog("AJ::sendRB m_pcMidiOutPipe NULL\n");
        return false;
    }
    IOUSBHostPipe* pipe = mpDevice->ajGetPipe(m_pcMidiOutPipe);
    if (!pipe) {
        IOLog("AJ::sendRB m_pcMidiOutPipe->mUSBPipe NULL\n");
        return false;
    }
    incCounter();
    // Interrupt pipes get timeout 0; bulk pipes get kBulkWriteTimeoutMs.
    const uint32_t timeout = m_pcMidiOutPipe->isInterruptPipe() ? 0 : kBulkWriteTimeoutMs;
    IOUSBHostCompletion c{this, &AJ::outCompletion, &b};
    if (pipe->io(b.buffer, b.length, &c, timeout) != kIOReturnSuccess) {
        decCounter();
        return false;
    }
    return true;
}

void AJ::outCompletion(void* owner, void* parameter, IOReturn status, uint32_t) {
    AJ* self = static_cast<AJ*>(owner);
    Block* b = static_cast<Block*>(parameter);
    // The block is freed before the next packet is built, so it can be reused at once.
    b->unuse();
    // A failed write ends the chain: the next fireOutput starts a new one.
    if (status == kIOReturnSuccess)
        self->fireOutputInternal();
    else
        self->releaseOutput();
    self->decCounter();
}

IOReturn AJ::sendCPort(const uint8_t* bytes, uint32_t n) {
    if (!bytes || n == 0 || !mRunning.load()) return kIOReturnSuccess;
    // Packets of port 0 only carry no control byte; the bulk audio
    // protocol's packets carry it whatever the MIDI interface is.
    if (mpDevice && !mpDevice->ajIsBulkProtocol() && portZeroOnly()) return kIOReturnIOError;
    // done counts the bytes queued over all tries. Each try queues what still fits, fires output
    // so the queue drains, and waits kCPortWaitMs before the next try. Bytes queued before a
    // failure stay queued.
    uint32_t done = 0;
    for (uint32_t tries = 1; tries <= kCPortTries; ++tries) {
        {
            std::lock_guard<std::mutex> g(mCPortLock);
            done += mCPortQueue.put(bytes + done, n - done);
        }
        if (mFireImmediately) fireOutput();
        if (done == n) return kIOReturnSuccess;
        if (!mRunning.load()) break;
        IOSleep(kCPortWaitMs);
    }
    return kIOReturnIOError;
}

// ---- The bulk audio transport's bytes

bool AJ::nextBulkSlot() {
    if (!mRunning.load(std::memory_order_acquire)) return false;
    // This is a try, not a wait: while streamingStarted holds the flag, the slot counts as
    // unflagged.
    if (mBulkSlotBusy.exchange(true, std::memory_order_acquire)) return false;
    const bool flagged = mPattern.nextBulkSlot();
    mBulkSlotBusy.store(false, std::memory_order_release);
    return flagged;
}

// Both queues are looked at before their locks are tried: an empty queue
// (the control port's almost always) costs one load. The queue's own get
// decides under the lock, so a byte queued meanwhile waits for the next
// packet, as it would behind a lock held elsewhere.
bool AJ::takeBulkMidiByte(uint8_t& byte) {
    if (!m_pMidiSM || !mRunning.load(std::memory_order_acquire)) return false;
    // The fill is read without the lock as a quick test, and the try-lock means a held lock skips
    // the byte this time.
    if (m_pMidiSM->mOut[0].fill() == 0) return false;
    std::unique_lock<std::mutex> g(mOutLock, std::try_to_lock);
    return g.owns_lock() && mReader[0].get(m_pMidiSM->mOut[0], &byte, 1) == 1;
}

bool AJ::takeBulkControlByte(uint8_t& byte) {
    if (mCPortQueue.fill() == 0) return false;
    std::unique_lock<std::mutex> g(mCPortLock, std::try_to_lock);
    return g.owns_lock() && mCPortQueue.get(&byte, 1) == 1;
}

// ---- The client

// Locks in the order output, input, client (the input completion holds the
// input lock while it signals the client).
bool AJ::clientAttach(AJClient* client) {
    std::lock_guard<std::mutex> o(mOutLock);
    std::lock_guard<std::mutex> i(mInLock);
    std::lock_guard<std::mutex> g(mClientLock);
    // Only one client can be attached at a time, so a second attach returns false; a null client
    // is accepted but only stored.
    if (!m_pMidiSM || mClient) return false;
    mClient = client;
    if (client) {
        client->ajRetain();
        releaseOutput();
        // A new client finds empty queues, with readers and writers at their starts; output is
        // released first, so a chain left by an earlier client does not block the next fire.
        for (int q = 0; q < 2; ++q) {
            m_pMidiSM->mOut[q].init();
            mReader[q].reset(m_pMidiSM->mOut[q]);
            mWriter[q].reset(m_pMidiSM->mIn[q]);
        }
    }
    return true;
}

void AJ::clientDetach(AJClient* client) {
    AJClient* gone = nullptr;
    {
        std::lock_guard<std::mutex> g(mClientLock);
        // Only the attached client can detach; any other pointer leaves mClient as it is. The
        // reference is released after the lock is dropped.
        if (client && mClient == client) {
            gone = mClient;
            mClient = nullptr;
        }
    }
    if (gone) gone->ajRelease();
}

void AJ::tellClientClosing() {
    std::lock_guard<std::mutex> g(mClientLock);
    AJClient* c = mClient.load();
    if (!c || !m_pMidiSM) return;
    // The closing flag is stored with release order before the client is woken.
    audiosm::store32(AUDIOSM_AT(m_pMidiSM, MidiSharedMemory, mClosing), 1u, __ATOMIC_RELEASE);
    c->triggerClient();
}

bool AJ::isAttached(AJClient* client) const {
    std::lock_guard<std::mutex> g(mClientLock);
    return client && mClient == client;
}

// ---- The level record

void AJ::getLevelInfo(QN_LevelInfo* info) {
    if (!info) return;
    for (unsigned i = 0; i < 32; ++i) {
        // Each call hands back the peak since the last call for 32 channels each way and resets it
        // to 0.
        info->lvlIn[i] = mLevelIn[i].exchange(0, std::memory_order_relaxed);
        info->lvlOut[i] = mLevelOut[i].exchange(0, std::memory_order_relaxed);
    }
}

void AJ::raiseLevel(bool output, unsigned channel, int8_t value) {
    if (channel >= 32) return;
    std::atomic<int8_t>& e = output ? mLevelOut[channel] : mLevelIn[channel];
    int8_t seen = e.load(std::memory_order_relaxed);
    // An atomic maximum: the value is stored only when it is above the current peak, retrying if
    // another writer changes the peak in between, so a lower value leaves the peak unchanged.
    while (value > seen && !e.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
