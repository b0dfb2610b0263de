/*
 * Runs an isochronous audio stream: configure binds the in and out pipes, checks that the largest
 * pattern packet fits each endpoint and ring block, and sets up the rings; configureFeedback then
 * adds an optional feedback pipe. start schedules every ring a fixed distance ahead of the bus and
 * queues the first reads and writes, and each completion queues the next. Input completions decode
 * packets, fit them to the frame pattern's count and write them to the input ring, while
 * rtsService, holding the input ring's lock, mixes client output into out packets as they fall
 * due. A block carries one use for its completion and one for its processing, and whichever ends
 * last releases it. Every break goes through declareBroken, which notifies clients once per
 * stream; stopTransport undoes start.
 */
#include "driver/engine/transport/ZrIsocStreaming.h"

#include <algorithm>
#include <cstring>

#include "abi/QN_StateChange.h"
#include "driver/engine/stream/AudioSMKernel.h"
#include "driver/engine/stream/DriverData.h"
#include "driver/engine/stream/ZrFramePatternObserver.h"
#include "platform/kern/IOLib.h"
#include "platform/usb/OutWriteGate.h"

namespace {

// Bus frames between the frame read at start and the first frame of every ring's first block.
constexpr uint32_t kQueueAhead = 50;
// The input work buffer's capacity in 32-bit samples; decode and the silence padding in deliver
// never go past it.
constexpr uint32_t kWorkSamples = kIsocWorkBufferBytes / sizeof(int32_t);

// The pattern's largest per-packet value for a rate: expected + tolerance,
// as the frame pattern lays it out (per microframe at high speed).
uint32_t patternMaximum(uint32_t rate, bool highSpeed) {
    // Integer arithmetic: 48 kHz gives 48 + 2 = 50 at full speed, and 48 >> 3 = 6, plus 1, so 7
    // per microframe at high speed.
    uint32_t expected = rate / 1000;
    if (highSpeed) expected >>= 3;
    // 44.1 kHz at high speed alternates 5 and 6 around an expected 5.
    return expected + (highSpeed ? 1 : 2);
}

} // namespace

ZrIsocStreaming::ZrIsocStreaming(IsocStreamHost& host, KeThread& thread)
    : mHost(host), mThread(thread) {}

ZrIsocStreaming::~ZrIsocStreaming() {
    stopTransport(true);
}

// The most frames one 1 ms bus frame may carry at a rate. An unknown rate is rounded up and given
// 2 frames of slack: 22050 gives 23 + 2 = 25.
uint32_t ZrIsocStreaming::framesPerBusFrame(uint32_t rate) {
    switch (rate) {
    case 32000:
        return 34;
    case 44100:
        return 46;
    case 48000:
        return 50;
    case 64000:
        return 66;
    case 88200:
        return 90;
    case 96000:
        return 98;
    case 128000:
        return 132;
    case 176400:
        return 180;
    case 192000:
        return 196;
    default:
        // A rate the table does not know still gets room for its frames and
        // the pattern's slack, never a bandwidth of 0.
        return (rate + 999) / 1000 + 2;
    }
}

// The bytes a pipe reserves. The full packet is reserved at high speed, on request, or when the
// need exceeds it; otherwise only the need is reserved. At 48 kHz, 3 bytes and 2 channels the need
// is 50 * 3 * 2 = 300, so a full-speed 600-byte endpoint reserves 300 and a 256-byte one reserves
// 256.
uint32_t ZrIsocStreaming::bandwidthInUse(uint32_t rate, uint32_t bytesPerSample, uint32_t channels,
                                         uint32_t maxPacket, bool highSpeed, bool keepMaximum) {
    const uint32_t needed = framesPerBusFrame(rate) * bytesPerSample * channels;
    if (highSpeed || keepMaximum || needed > maxPacket) return maxPacket;
    return needed;
}

// Sets the bandwidth on every bound pipe whose handle matches. A null handle, or one that matches
// neither pipe, changes nothing.
void ZrIsocStreaming::setPipeBandwidth(IOUSBHostPipe* handle, uint32_t bandwidth) {
    if (!handle) return;
    for (IsocPipe* p : {&mInPipe, &mOutPipe})
        if (p->handle == handle) p->bandwidth = bandwidth;
}

// Binds the pipes, stores the settings and the post-processor, and sizes the in and out rings. It
// fails, logged, when an endpoint's interval or packet size cannot carry the pattern's largest
// packet. An unbound pipe is skipped and gets a bandwidth of 0.
bool ZrIsocStreaming::configure(bool highSpeed, IOUSBHostPipe* in, IOUSBHostPipe* out,
                                const IsocStreamSettings& settings, uint32_t inBandwidth,
                                uint32_t outBandwidth) {
    mHighSpeed = highSpeed;
    mSettings = settings;
    setPostProcessor(settings.postProcessor);
    // Each configure drops the feedback pipe. configureFeedback, which reads the mHighSpeed set
    // here, must come after it to bind one again.
    mFbPipe.bind(nullptr);
    mFeedbackFullFrame = false;
    mInPipe.bind(in);
    mOutPipe.bind(out);
    mInPipe.bandwidth = in ? inBandwidth : 0;
    mOutPipe.bandwidth = out ? outBandwidth : 0;

    const uint32_t maxFrames = patternMaximum(settings.rate, highSpeed);
    struct Side {
        IsocPipe& pipe;
        uint32_t bytesPerFrame;
    } sides[] = {{mInPipe, settings.inChannels * settings.inBytesPerSample},
                 {mOutPipe, settings.outChannels * settings.outBytesPerSample}};
    for (Side& s : sides) {
        if (!s.pipe.handle) continue;
        // A data endpoint polled every 4 microframes would need the
        // full-frame packet layout, which only feedback endpoints use.
        if (highSpeed && s.pipe.interval == 4) {
            IOLog("ZrIsocStreaming::configure endpoint 0x%02X: isochronous audio with interval 4 "
                  "at high speed "
                  "is not supported\n",
                  s.pipe.address);
            return false;
        }
        // At high speed an interval of 1 means one packet per microframe, so the ring takes the
        // microframe packet count and block size.
        const bool micro = highSpeed && s.pipe.interval == 1;
        const uint32_t packets = micro ? kIsocRBMaxPackets : kIsocRBPackets;
        const uint32_t block = micro ? kIsocRBMicroBytes : kIsocRBBytes;
        // The Sorvik layout's output packets carry their header too.
        const uint32_t header =
            settings.sorvikLayout && &s.pipe == &mOutPipe ? kSorvikHeaderBytes : 0;
        // For example, 2 channels of 4 bytes at 48 kHz at full speed give 50 * 8 = 400 bytes, plus
        // the header on a Sorvik out pipe.
        const uint32_t packet = header + maxFrames * s.bytesPerFrame;
        // The packet must fit the endpoint's maximum, and all of a block's packets must fit the
        // block. Otherwise no ring is initialised.
        if (packet > s.pipe.maxPacket || packet * packets > block) {
            IOLog("ZrIsocStreaming::configure endpoint 0x%02X: %d frames of %d bytes exceed the "
                  "packet (%d) or "
                  "the block (%d)\n",
                  s.pipe.address, int(maxFrames), int(s.bytesPerFrame), int(s.pipe.maxPacket),
                  int(block));
            return false;
        }
    }
    bool ok = true;
    // The initialisation comes before `&& ok`, so the out ring is still set up when the in ring
    // fails; the result is false if either fails.
    if (mInPipe.handle) ok = mIsocIn.initForPipe(highSpeed, &mInPipe, settings.decoder) && ok;
    // The out ring gets no decoder: its packets are filled by the mixer in rtsProcessIsocOut.
    if (mOutPipe.handle) ok = mIsocOut.initForPipe(highSpeed, &mOutPipe, nullptr) && ok;
    return ok;
}

// Binds the optional feedback pipe and sets up its ring. A null pipe means no feedback stream and
// still succeeds. Any failure leaves the pipe unbound, so start queues no feedback reads.
bool ZrIsocStreaming::configureFeedback(IOUSBHostPipe* feedback) {
    mFbPipe.bind(feedback);
    mFeedbackFullFrame = false;
    if (!feedback) return true;
    // A high-speed endpoint reports per microframe when polled every
    // microframe, per millisecond when polled every 4; the frame pattern
    // has no form for other intervals.
    if (mHighSpeed && mFbPipe.interval != 1 && mFbPipe.interval != 4) {
        IOLog("ZrIsocStreaming::configureFeedback endpoint 0x%02X: interval %d is not supported\n",
              mFbPipe.address, int(mFbPipe.interval));
        mFbPipe.bind(nullptr);
        return false;
    }
    // A full-frame endpoint sends its reads to the pattern's full-frame entry in
    // isocReadCompleteFeedback.
    mFeedbackFullFrame = mHighSpeed && mFbPipe.interval == 4;
    // The ring is laid out in microframes only for an endpoint polled every
    // microframe; the 1 ms form takes one packet a bus frame.
    if (!mIsocInFeedback.initForPipe(mHighSpeed && mFbPipe.interval == 1, &mFbPipe, nullptr)) {
        mFbPipe.bind(nullptr);
        return false;
    }
    return true;
}

// Reads the bus frame through the first bound pipe, trying in, then out, then keep-alive. With
// none bound the frame is 0, and the call reports failure.
bool ZrIsocStreaming::getCurrentFrame(uint32_t& frame, uint64_t* full) const {
    IOUSBHostPipe* pipe = mInPipe.handle    ? mInPipe.handle
                          : mOutPipe.handle ? mOutPipe.handle
                                            : mKeepAlivePipe.handle;
    const uint64_t now = pipe ? pipe->getFrameNumber() : 0;
    if (full) *full = now;
    frame = uint32_t(now);
    // Only a bus that reads 0 has lost the device; every 32-bit value,
    // including 0 and all ones at the wrap, is a valid frame.
    return now != 0;
}

// Widens a 32-bit frame to the 64-bit one nearest `now`, using the signed 32-bit difference. With
// now = 0x1_0000_0005 and frame 3 the difference is -2, giving 0x1_0000_0003. With now =
// 0x1_0000_0001 and frame 0xFFFFFFFE the difference is -3, giving 0xFFFFFFFE.
uint64_t ZrIsocStreaming::fullFrame(uint32_t frame, uint64_t now) const {
    return now + int64_t(int32_t(frame - uint32_t(now)));
}

bool ZrIsocStreaming::start() {
    uint32_t current = 0;
    // With no readable frame the device counts as gone, and the write and feedback completions
    // stop resubmitting.
    if (!getCurrentFrame(current)) {
        mDeviceGone.store(true);
        mBadFrame.store(true);
        return false;
    }
    mDeviceGone.store(false);
    // This clears the broken word too, so a break in this stream notifies clients again.
    resetStreamState();
    mFramesIn.store(0);
    mFailedInputFrames.store(0, std::memory_order_relaxed);
    mFailedInputEnd.store(0, std::memory_order_release);
    // The rings are scheduled before the pipe check, so a start with no pipes still leaves them
    // aligned to the bus.
    mIsocIn.prepareForStream(current + kQueueAhead);
    mIsocInFeedback.prepareForStream(current + kQueueAhead);
    mIsocOut.prepareForStream(current + kQueueAhead);
    if (!mInPipe.handle && !mOutPipe.handle) return false;
    // Set before the first requests, because rtsRequestIn, rtsRequestOut and requestIOFeedback
    // refuse while streaming is not started.
    m_bStreamingStarted.store(true, std::memory_order_release);
    mNoInputEndpoint = false;
    if (mFbPipe.handle)
        for (int i = 0; i < 2; ++i)
            requestIOFeedback();
    IOLog("ZrDevice::rtsIsocAudioRun m_pcInPipeIsoc:%p\n", static_cast<void*>(mInPipe.handle));
    if (mInPipe.handle)
        for (int i = 0; i < 3; ++i)
            rtsRequestIn();
    if (mOutPipe.handle) {
        // With no input pipe and no bulk input, the service advances the input ring by the frames
        // it mixes.
        mNoInputEndpoint = !mInPipe.handle && !mSettings.bulkInput;
        for (int i = 0; i < 3; ++i)
            rtsRequestOut();
    }
    return true;
}

// Marks the stream stopped first so completions stop resubmitting, then passes the thread's stop
// barrier, then cancels the rings and aborts every bound pipe. A waiting stop aborts synchronously
// and cancels the rings again. It answers whether streaming was running.
bool ZrIsocStreaming::stopTransport(bool wait) {
    const bool was = markStopped();
    mThread.stopBarrier();
    cancelRings(false);
    for (IsocPipe* p : {&mFbPipe, &mInPipe, &mOutPipe, &mKeepAlivePipe})
        abortPipe(*p, wait);
    if (wait) cancelRings(true);
    return was;
}

bool ZrIsocStreaming::markStopped() {
    // exchange answers the previous value, so only one of several concurrent callers sees true.
    return m_bStreamingStarted.exchange(false, std::memory_order_acq_rel);
}

// The ring's cancel receives the inverse of `wait`. The keep-alive and feedback rings are
// cancelled only when their pipes are bound.
void ZrIsocStreaming::cancelRings(bool wait) {
    mIsocIn.cancel(!wait);
    mIsocOut.cancel(!wait);
    if (mKeepAlivePipe.handle) mIsocKeepAlive.cancel(!wait);
    if (mFbPipe.handle) mIsocInFeedback.cancel(!wait);
}

void ZrIsocStreaming::abortPipe(IsocPipe& pipe, bool wait) {
    if (pipe.handle) pipe.handle->abort(wait ? kAbortSynchronous : kAbortAsynchronous);
}

void ZrIsocStreaming::resetStreamState() {
    mStreamBroken.store(0);
    mOutputSampleCounter = 0;
    mLastServicedFrame = 0;
    mDevicePosition.store(0);
}

bool ZrIsocStreaming::claimStreamBroken() {
    // Only the caller that takes the word from 1 to 0 recovers the break.
    uint32_t one = 1;
    // Answers true only for the caller whose exchange succeeded.
    return mStreamBroken.compare_exchange_strong(one, 0);
}

// True only for the caller that moved the word from 0 to 1.
bool ZrIsocStreaming::markStreamBroken() {
    uint32_t zero = 0;
    return mStreamBroken.compare_exchange_strong(zero, 1);
}

// Stops streaming without waiting and logs the line. Only the call that sets the broken word
// notifies clients, so repeated breaks in one stream send STC_STREAM_BROKEN once, until
// resetStreamState clears the word.
void ZrIsocStreaming::declareBroken(const char* line) {
    mHost.stopStreaming(false);
    IOLog("%s", line);
    uint32_t zero = 0;
    if (mStreamBroken.compare_exchange_strong(zero, 1)) mHost.stcNotifyStreaming(STC_STREAM_BROKEN);
}

// Chooses the read or write completion and its failure log line by direction.
bool ZrIsocStreaming::submit(ZrIsocRB* rb, bool read) {
    return submit(rb,
                  read ? &ZrIsocStreaming::rtsIsoReadCompleteStatic
                       : &ZrIsocStreaming::rtsIsoWriteCompleteStatic,
                  read ? "ZrDevice::rtsRequestIn isoc read failed with status %08X\n"
                       : "ZrDevice::rtsRequestOut isoc write failed with status %08X\n");
}

// Sends one block to its pipe. On any failure the block's uses go back, so the ring can hand it
// out again, and the call answers false. The caller decides whether that breaks the stream.
bool ZrIsocStreaming::submit(ZrIsocRB* rb, IOUSBHostIsochronousCompletionAction action,
                             const char* failure) {
    uint64_t now = 0;
    uint32_t current = 0;
    if (!getCurrentFrame(current, &now)) {
        // The device is gone (its frame reads 0): the block goes back, or
        // nothing would ever release it.
        rb->take(1);
        rb->release();
        return false;
    }
    // The completion carries this engine as owner and the block as parameter; the static
    // completions cast them back.
    rb->mCompletion = {this, action, rb};
    rb->mDescriptor->prepare();
    // One use for the completion, one for the processing; set before the
    // request can complete.
    rb->markQueued(false);
    const IOReturn r =
        rb->mPipe->handle->io(rb->mDescriptor, rb->mFrameList, rb->mFrameCount,
                              fullFrame(rb->mStartFrame.load(), now), &rb->mCompletion);
    if (r != kIOReturnSuccess) {
        IOLog(failure, r);
        rb->take(1);
        rb->release();
        return false;
    }
    return true;
}

// Takes a free in block, lays it out for a read and submits it. A submit failure breaks the stream
// only when no other in block is still in flight to keep the chain going.
bool ZrIsocStreaming::rtsRequestIn() {
    if (!isStreamingStarted()) {
        IOLog("ZrDevice::rtsRequestIn - !m_bStreamingStarted\n");
        return false;
    }
    if (!mInPipe.handle) {
        IOLog("ZrDevice::rtsRequestIn - !m_pcInPipeIsoc\n");
        return false;
    }
    // A full ring is not a break: the blocks in flight will ask again when they complete.
    ZrIsocRB* rb = mIsocIn.next();
    if (!rb) {
        IOLog("ZrDevice::rtsRequestIn - NO FREE IsocRB found\n");
        return false;
    }
    if (!rb->mPipe || !rb->mPipe->handle) {
        IOLog("ZrDevice::rtsRequestIn - IsocRB not inititalized\n");
        rb->release();
        return false;
    }
    rb->initRead();
    if (submit(rb, true)) return true;
    // Nothing left in flight: no completion will ever queue again.
    if (mIsocIn.inFlight() == 0) declareBroken("ZrDevice::rtsRequestIn: STC_STREAM_BROKEN\n");
    return false;
}

// Takes a free out block, lays out its packets from the frame pattern and the output sample
// counter, and submits it. The layout functions need the pattern, so without it or the driver data
// nothing is queued.
bool ZrIsocStreaming::rtsRequestOut() {
    if (!isStreamingStarted()) {
        IOLog("ZrDevice::rtsRequestOut - !m_bStreamingStarted\n");
        return false;
    }
    if (!mOutPipe.handle || !mDriverData || !mPattern) return false;
    ZrIsocRB* rb = mIsocOut.next();
    if (!rb) {
        IOLog("ZrDevice::rtsRequestOut - NO FREE IsocRB found\n");
        return false;
    }
    if (!rb->mPipe || !rb->mPipe->handle) {
        rb->release();
        return false;
    }
    // The Sorvik layout also reserves each packet's header and sizes it by the channel count.
    if (mSettings.sorvikLayout)
        rb->initWrite_Sorvik1(*mPattern, mOutputSampleCounter, mSettings.outChannels);
    else
        rb->initWrite_Std(*mPattern, mOutputSampleCounter);
    if (submit(rb, false)) return true;
    if (mIsocOut.inFlight() == 0) declareBroken("ZrDevice::rtsRequestOut: STC_STREAM_BROKEN\n");
    return false;
}

// The thread's service entry; a null engine does nothing.
void ZrIsocStreaming::rtsIsocOutIsocIn(void* engine) {
    if (engine) static_cast<ZrIsocStreaming*>(engine)->rtsService();
}

// Runs at most once per bus frame and answers true only with the input ring locked, which the
// caller must unlock. The frame is recorded before the lock is tried, so a failed lock still
// counts that frame as serviced. Client attachment is checked against the ring's last timestamp
// and the device position.
bool ZrIsocStreaming::rtsPrepareService() {
    if (!isStreamingStarted()) {
        IOLog("%s m_bStreamingStarted=%d ppAudioSM=%p\n",
              "bool ZrDevice::rtsPrepareService(AudioSM**)", 0, static_cast<void*>(mInputRing));
        return false;
    }
    uint32_t frame = 0;
    if (!getCurrentFrame(frame)) {
        mBadFrame.store(true);
        return false;
    }
    if (frame == mLastServicedFrame) return false;
    mLastServicedFrame = frame;
    mCurrentFrame = frame;
    if (!mHost.lockInputRing()) {
        IOLog("%s *ppAudioSM NULL\n", "bool ZrDevice::rtsPrepareService(AudioSM**)");
        return false;
    }
    if (mDriverData && mInputRing) {
        uint64_t hostTime = 0, sampleTime = 0;
        mInputRing->GetLastTimeStamp(hostTime, sampleTime);
        mDriverData->rtsCheckAttachClients(
            sampleTime, mDevicePosition.load(std::memory_order_relaxed), hostTime);
    }
    return true;
}

void ZrIsocStreaming::rtsService() {
    // Unlocking only follows a successful prepare, which is the only case that took the lock.
    if (!rtsPrepareService()) return;
    rtsProcessIsocOut(mSettings.sorvikLayout);
    mHost.unlockInputRing();
}

uint32_t ZrIsocStreaming::rtsProcessIsocOut_Std() {
    return rtsProcessIsocOut(false);
}

uint32_t ZrIsocStreaming::rtsProcessIsocOut_Sorvik() {
    return rtsProcessIsocOut(true);
}

// Adds the frames mixed after the controller had fetched the block. For example, 48 frames with 10
// found unwritten add 38, and 60 unwritten adds 0.
void ZrIsocStreaming::countMixedAfterSent(uint32_t frames, uint64_t unwritten) {
    // The frames the mixer found unwritten are the client ring's statistic
    // (DriverData::mixedUnwrittenFrames): each frame under one count.
    const uint64_t n = frames - std::min<uint64_t>(frames, unwritten);
    mOutMixedAfterSent.fetch_add(n, std::memory_order_relaxed);
}

// Mixes one Sorvik packet: PCM after the header, and each frame's extra bytes into scratch, from
// where they are copied into the header. packet[0], doubled, bounds how many extra bytes are
// copied. packet[1] becomes the index of the first nonzero extra byte, or 255 when there is none:
// extra bytes 0, 0, 5 give 2.
void ZrIsocStreaming::mixSorvikPacket(ZrIsocRB* rb, uint32_t k, uint64_t position,
                                      uint32_t frames) {
    uint8_t* packet = rb->mBuffer + rb->mFrameTable[k].offset;
    const uint32_t request = rb->mFrameList[k].requestCount;
    if (request < kSorvikHeaderBytes) return;
    // Two extra bytes a frame; what does not fit in front of byte 100 is
    // consumed from the ring and dropped.
    uint8_t* extra = frames * 4 <= kExtraScratchBytes ? mExtraScratch : nullptr;
    if (extra) std::memset(extra, 0, frames * 4);
    mDriverData->rtsIsocOutput(reinterpret_cast<char*>(packet + kSorvikHeaderBytes),
                               request - kSorvikHeaderBytes, position, frames, extra);
    std::memset(packet + kSorvikExtraEnd, 0, kSorvikHeaderBytes - kSorvikExtraEnd);
    const uint32_t announced = 2 * uint32_t(packet[0]);
    const uint32_t written = std::min(announced, kSorvikExtraEnd - kSorvikExtraFirst);
    if (extra) std::memcpy(packet + kSorvikExtraFirst, extra, written);
    packet[1] = 255;
    for (uint32_t i = 0; i < written; ++i)
        if (packet[kSorvikExtraFirst + i]) {
            packet[1] = uint8_t(i);
            break;
        }
}

// Fills out packets in bus order, earliest unprocessed block first, and answers the packets
// filled. It fills at least 5 steps when clients have the frames, then continues only while the
// next packet is due. A packet is due when its bus frame is at most two ahead of the serviced
// frame. For example, with start 1000 and current frame 998, packet 0 is due (3 - 2 - 0 = 1) and
// packet 1 is not.
uint32_t ZrIsocStreaming::rtsProcessIsocOut(bool sorvik) {
    uint32_t filled = 0;
    uint64_t position = mDevicePosition.load(std::memory_order_relaxed);
    for (;;) {
        ZrIsocRB* rb = mIsocOut.getEarliestUnprocessed();
        if (!rb) break;
        int minimum = 0, clients = 0;
        if (mDriverData) mDriverData->rtsGetMinAvailableFrames(minimum, clients, position);
        // Sorvik packets each carry their own header: filled one by one.
        const uint32_t step = rb->mMicroFrames && !sorvik ? 8 : 1;
        const uint32_t start = rb->mStartFrame.load(std::memory_order_acquire);
        auto due = [&](uint32_t k) {
            const uint32_t frameOfPacket = rb->mMicroFrames ? k / 8 : k;
            return 3 + int32_t(mCurrentFrame - start) - int32_t(frameOfPacket) >= 1;
        };
        if (filled >= 5 && !due(rb->mProcessed)) break;
        bool waitForMore = false;
        while (rb->mProcessed < rb->mFrameCount) {
            const uint32_t k = rb->mProcessed;
            uint32_t bytes = 0;
            for (uint32_t i = 0; i < step && k + i < rb->mFrameCount; ++i)
                bytes += rb->mFrameList[k + i].requestCount;
            // The frame count is masked to 16 bits. Sorvik packets subtract their header, or take
            // the pattern table's count when the out channel count is 0.
            uint32_t frames = rb->mBytesPerFrame ? (bytes / rb->mBytesPerFrame) & 0xFFFF : 0;
            if (sorvik)
                frames = mSettings.outChannels
                             ? (bytes > kSorvikHeaderBytes && rb->mBytesPerFrame
                                    ? ((bytes - kSorvikHeaderBytes) / rb->mBytesPerFrame) & 0xFFFF
                                    : 0)
                             : rb->mFrameTable[k].frames;
            // A packet not yet due waits while any client lacks its frames. A due one is mixed
            // even short, and stays unprocessed for the next service otherwise.
            if (minimum < int(frames) && !due(k)) {
                waitForMore = true;
                break;
            }
            // A packet without frames has nothing to mix.
            if (mDriverData && clients > 0 && frames > 0) {
                // Sent: the machine has looked at the block for what was
                // written after the controller fetched it (a statistic's
                // order, OutWriteGate.h).
                const bool sent = hx::usb::beginOutWrite(rb->mFrameList);
                const uint64_t unwritten = sent ? mDriverData->mixedUnwrittenFrames() : 0;
                if (sorvik)
                    mixSorvikPacket(rb, k, position, frames);
                else
                    mDriverData->rtsIsocOutput(
                        reinterpret_cast<char*>(rb->mBuffer + rb->mFrameTable[k].offset), bytes,
                        position, frames, nullptr);
                hx::usb::endOutWrite(rb->mFrameList, sent);
                if (sent)
                    countMixedAfterSent(frames, mDriverData->mixedUnwrittenFrames() - unwritten);
                // Without an input endpoint the input ring is advanced by the mixed frame count,
                // with no data.
                if (mNoInputEndpoint && mInputRing) mInputRing->writeFrames(nullptr, frames, 0);
                minimum -= int(frames);
            }
            // The position moves for every packet, mixed or not, so it keeps following the packets
            // sent.
            position += frames;
            rb->mProcessed += step;
            ++filled;
            if (filled >= 5 && !(rb->mProcessed < rb->mFrameCount && due(rb->mProcessed))) break;
        }
        // A cancel may have taken the processing use already.
        if (rb->mProcessed >= rb->mFrameCount && rb->finishProcessing()) rb->release();
        if (waitForMore || filled >= 5) break;
    }
    // Published once, after the loop; rtsPrepareService reads it for the client attach check.
    mDevicePosition.store(position, std::memory_order_relaxed);
    return filled;
}

// Decodes one completed in block. Each packet, or each 8-microframe group, is decoded into the
// work buffer, and the pattern turns the decoded frames into the count the ring should take. The
// result is padded or limited, run through meter, post-processor and peaks, and written to the
// ring. The block's timestamp and frame total follow, and finally its processing use is released.
void ZrIsocStreaming::rtsProcessIsocIn_Std(ZrIsocRB* rb) {
    const uint32_t channels =
        mInputRing && mInputRing->geometry().channels ? mInputRing->geometry().channels : 2;
    int32_t* work = reinterpret_cast<int32_t*>(mIsocIn.mpUSBFrameInDataBuffer);
    const USB_DEC_FNC decoder = mIsocIn.mDecoder;
    uint32_t errors = mIsocIn.mErrorCounter.load(std::memory_order_relaxed);
    uint64_t written = 0;
    AbsoluteTime lastStamp = 0;

    // Decodes one packet at `used` samples into the work buffer; returns
    // the samples made.
    auto decode = [&](uint32_t k, uint32_t used) -> uint32_t {
        const IOUSBHostIsochronousFrame& f = rb->mFrameList[k];
        const uint32_t offset = rb->mFrameTable[k].offset;
        uint32_t bytes = f.status == kIOReturnSuccess ? f.completeCount : 0;
        if (bytes > f.requestCount) bytes = f.requestCount;
        if (offset >= rb->mBufferSize) return 0;
        if (bytes > rb->mBufferSize - offset) bytes = rb->mBufferSize - offset;
        if (!decoder || bytes == 0) return 0;
        // Never more wire bytes than the work buffer has samples for.
        const uint32_t room = kWorkSamples - used;
        // A call with null buffers answers the sample count the bytes would decode to, without
        // writing.
        USB_DEC_DATA query{nullptr, nullptr, bytes};
        const uint32_t want = uint32_t(decoder(&query));
        if (want > room) bytes = uint32_t(uint64_t(bytes) * room / want);
        USB_DEC_DATA d{work + used, reinterpret_cast<const char*>(rb->mBuffer + offset), bytes};
        return uint32_t(decoder(&d));
    };
    // failed: the packet (or group) counted as an input error.
    auto deliver = [&](uint32_t decodedFrames, uint32_t count, bool failed) {
        // A packet shorter than the pattern's count is completed with silence.
        if (count > decodedFrames) {
            const uint64_t from = uint64_t(decodedFrames) * channels;
            const uint64_t to = uint64_t(count) * channels;
            // Padding that would overrun the work buffer is dropped, and only the decoded frames
            // are delivered.
            if (to <= kWorkSamples)
                std::memset(work + from, 0, (to - from) * sizeof(int32_t));
            else
                count = decodedFrames;
        }
        if (mInputMeter && mpMeterLevels && count && channels <= 32)
            mInputMeter(mpMeterLevels, reinterpret_cast<char*>(work));
        if (const IsocPostProcessor post = mPostProcessor.load(std::memory_order_acquire);
            post && count)
            post(work, mSettings.postProcessorCountsFrames ? count : count * channels);
        // The peaks of the channels as the ring carries them: after a
        // reordering post-processor.
        if (mpInputPeaks && count) raiseChannelPeaks(mpInputPeaks, work, count, channels);
        if (!mInputRing || !count) return;
        const uint64_t at = mInputRing->getFramePos();
        const uint32_t put = mInputRing->writeFrames(work, count, 0);
        written += put;
        // The statistic of the silence written for a failed packet: one run
        // while the failed packets follow each other.
        if (failed && put > decodedFrames) {
            const uint64_t from = at + decodedFrames, to = at + put;
            const uint64_t run = mFailedInputEnd.load(std::memory_order_relaxed) == from
                                     ? mFailedInputFrames.load(std::memory_order_relaxed)
                                     : 0;
            mFailedInputFrames.store(run + (to - from), std::memory_order_relaxed);
            mFailedInputEnd.store(to, std::memory_order_release);
        }
    };

    if (!rb->mMicroFrames) {
        for (uint32_t k = 0; k < rb->mFrameCount; ++k) {
            // Every 1 ms packet decodes to the start of the work buffer; the pattern may raise
            // `errors`, and a rise marks the packet failed.
            const uint32_t samples = decode(k, 0);
            const uint32_t errorsBefore = errors;
            const int count = mPattern ? mPattern->onRtsFrame(int(samples / channels), errors)
                                       : int(samples / channels);
            deliver(samples / channels, count > 0 ? uint32_t(count) : 0, errors > errorsBefore);
            lastStamp = rb->mFrameList[k].timeStamp;
        }
    } else {
        // The 8 microframe packets of one bus frame decode back to back and go to the ring as one
        // group. Any trailing packets short of a full 8 are not decoded.
        for (uint32_t g = 0; g + 8 <= rb->mFrameCount; g += 8) {
            uint32_t samples = 0;
            for (uint32_t i = 0; i < 8; ++i)
                samples += decode(g + i, samples);
            const uint32_t errorsBefore = errors;
            const int count = mPattern
                                  ? mPattern->onRtsFrameMicroFrames(int(samples / channels), errors,
                                                                    "rtsProcessIsocIn_Std")
                                  : int(samples / channels);
            deliver(samples / channels, count > 0 ? uint32_t(count) : 0, errors > errorsBefore);
            lastStamp = rb->mFrameList[g + 7].timeStamp;
        }
    }
    // The local error count is written back once, after all the block's packets.
    mIsocIn.mErrorCounter.store(errors, std::memory_order_relaxed);
    mFramesIn.fetch_add(written, std::memory_order_relaxed);
    if (mInputRing) {
        // The timestamp is that of the last packet or group, and the sample count is everything
        // this block wrote.
        mInputRing->writeTimestamp(lastStamp);
        mInputRing->AddTimeStamp(lastStamp, written, true);
    }
    if (rb->finishProcessing()) rb->release();
}

// A cancelled block only gives back its completion's use. Otherwise it is processed first, and its
// completion use goes last, unless the count already reached 0.
void ZrIsocStreaming::rtsIsoReadCompleteStatic(void* owner, void* parameter, IOReturn status,
                                               IOUSBHostIsochronousFrame*) {
    ZrIsocStreaming* self = static_cast<ZrIsocStreaming*>(owner);
    ZrIsocRB* rb = static_cast<ZrIsocRB*>(parameter);
    if (!self || !rb) return;
    if (status == kIOReturnAborted)
        IOLog("rtsIsoReadCompleteStatic called with status kIOReturnAborted m_bCancel:%d "
              "m_bStreamingStarted:%d\n",
              int(rb->state() == ZrIsocRBState::Cancelled), int(self->isStreamingStarted()));
    rb->markCompleted();
    if (rb->isCancelled()) {
        rb->release();
        return;
    }
    self->rtsIsoReadComplete(rb);
    if (rb->inUse() == 0) {
        IOLog("Error(%s): pcRB's retain count reached 0 and is probably deleted.\n",
              "rtsIsoReadCompleteStatic");
        return;
    }
    rb->release();
}

// While streaming, the decode releases the processing use itself. The block's result then decides:
// the input error limit or a pending configuration change breaks the stream, and otherwise one
// more read is queued. When not streaming, only the processing use is given back.
void ZrIsocStreaming::rtsIsoReadComplete(ZrIsocRB* rb) {
    if (mInPipe.handle && mDriverData && isStreamingStarted()) {
        rtsProcessIsocIn_Std(rb);
        if (mSettings.breakOnInputErrors && mIsocIn.mErrorCounter.load() >= kIsocInputErrorLimit)
            declareBroken("ZrDevice::rtsIsoReadComplete: STC_STREAM_BROKEN\n");
        else if (mHost.takePendingChange())
            declareBroken(
                "ZrDevice::rtsIsoReadComplete: Channels config changed -> STC_STREAM_BROKEN\n");
        else
            rtsRequestIn();
        return;
    }
    if (rb->finishProcessing()) rb->release();
}

// The block's use is left to the ring through setCallbackDone once the completion's work has
// returned.
void ZrIsocStreaming::rtsIsoWriteCompleteStatic(void* owner, void* parameter, IOReturn status,
                                                IOUSBHostIsochronousFrame*) {
    ZrIsocStreaming* self = static_cast<ZrIsocStreaming*>(owner);
    ZrIsocRB* rb = static_cast<ZrIsocRB*>(parameter);
    if (!self || !rb) return;
    if (status != kIOReturnSuccess && status != kIOReturnAborted)
        IOLog("rtsIsoWriteCompleteStatic called with status:%08X\n", status);
    if (rb->state() != ZrIsocRBState::Cancelled) self->rtsIsoWriteComplete(rb);
    // The buffer is cleared when the block is laid out for its next write
    // (initWrite_Std), not here: a late mix may still be filling it.
    rb->setCallbackDone();
}

// Queues the next write while the out ring is still ahead of the bus. A ring that fell behind
// moves its next frame to 5 past the current one and breaks the stream: with current 2000 and next
// 1998 the difference is 2, so next becomes 2005.
void ZrIsocStreaming::rtsIsoWriteComplete(ZrIsocRB* rb) {
    if (rb->state() == ZrIsocRBState::Orphaned || !isStreamingStarted() || mDeviceGone.load() ||
        !mOutPipe.handle)
        return;
    uint32_t current = 0;
    if (!getCurrentFrame(current)) {
        mDeviceGone.store(true);
        mBadFrame.store(true);
        return;
    }
    const uint32_t next = mIsocOut.mNextFrame.load(std::memory_order_acquire);
    if (int32_t(current - next) < 0) {
        rtsRequestOut();
        return;
    }
    IOLog("rtsIsoWriteComplete to late current:%d diff:%d NTF:%d lostFrames:%d", int(current),
          int(current - next), int(next), int(current + 4 - next));
    mIsocOut.mNextFrame.store(current + 5, std::memory_order_release);
    declareBroken("ZrDevice::rtsIsoWriteComplete: STC_STREAM_BROKEN\n");
}

// ---- Feedback stream

bool ZrIsocStreaming::requestIOFeedback() {
    // Queues one feedback read. It breaks the stream only when its submit fails with no other read
    // in flight.
    if (!isStreamingStarted() || !mFbPipe.handle) return false;
    ZrIsocRB* rb = mIsocInFeedback.next();
    if (!rb) return false;
    if (!rb->mPipe || !rb->mPipe->handle) {
        rb->release();
        return false;
    }
    rb->initRead();
    if (submit(rb, &ZrIsocStreaming::isocReadFeedbackCompleteStatic,
               "ZrDevice::requestIOFeedback isoc read failed with status %08X\n"))
        return true;
    // Without a read in flight the pattern would never hear of the device
    // again: the output would drift until its FIFO runs over.
    if (mIsocInFeedback.inFlight() == 0)
        declareBroken("ZrDevice::requestIOFeedback: STC_STREAM_BROKEN\n");
    return false;
}

// Checks up to 32 packets. A good packet is exactly 3 bytes with a success status, and its first
// byte is the value; every bad packet counts one error. The values then go to the pattern, after
// which the processing use and the completion's use are released in that order.
void ZrIsocStreaming::isocReadFeedbackCompleteStatic(void* owner, void* parameter, IOReturn,
                                                     IOUSBHostIsochronousFrame*) {
    ZrIsocStreaming* self = static_cast<ZrIsocStreaming*>(owner);
    ZrIsocRB* rb = static_cast<ZrIsocRB*>(parameter);
    if (!self || !rb) return;
    // The block's processing happens here: its processing use goes first
    // (a cancel may have taken it already), the completion's use last.
    const bool cancelled = rb->isCancelled();
    if (!cancelled && self->isStreamingStarted()) {
        FeedbackStreamingStruct fb{};
        uint32_t errors = 0;
        const uint32_t count = std::min<uint32_t>(rb->mFrameCount, 32);
        for (uint32_t k = 0; k < count; ++k) {
            const IOUSBHostIsochronousFrame& f = rb->mFrameList[k];
            const uint32_t offset = rb->mFrameTable[k].offset;
            // A packet of another length is no value: 0 is out of every
            // range, so the pattern takes its nominal entry there.
            const bool good =
                f.status == kIOReturnSuccess && f.completeCount == 3 && offset < rb->mBufferSize;
            if (!good) ++errors;
            fb.mValues[k] = good ? rb->mBuffer[offset] : 0;
        }
        fb.mCount = count;
        if (errors) self->mIsocInFeedback.mErrorCounter.fetch_add(errors);
        self->isocReadCompleteFeedback(rb, fb);
    }
    if (rb->finishProcessing()) rb->release();
    rb->setCallbackDone();
}

// A locked pattern clears the error count. While the count stays at or under the limit the next
// read is queued, and above it the stream breaks.
void ZrIsocStreaming::isocReadCompleteFeedback(ZrIsocRB* rb, FeedbackStreamingStruct& fb) {
    if (rb->state() == ZrIsocRBState::Orphaned || !isStreamingStarted() || mDeviceGone.load() ||
        !mPattern)
        return;
    const bool locked = mFeedbackFullFrame ? mPattern->isocFeedbackReadCompleteFullFrame(fb)
                                           : mPattern->isocFeedbackReadComplete(fb);
    if (locked) mIsocInFeedback.mErrorCounter.store(0);
    if (mIsocInFeedback.mErrorCounter.load() <= kIsocFeedbackErrorLimit) {
        initNextTransactionFeedback();
        return;
    }
    IOLog("mIsocInFeedback.mErrorCounter > %d\n", int(kIsocFeedbackErrorLimit));
    declareBroken("ZrDevice::isocReadCompleteFeedback: STC_STREAM_BROKEN\n");
}

// Reschedules the feedback ring only when the bus has reached its next frame. With current 500 and
// next 498, next becomes 504 before the read is queued.
void ZrIsocStreaming::initNextTransactionFeedback() {
    uint32_t current = 0;
    if (!getCurrentFrame(current)) {
        mDeviceGone.store(true);
        mBadFrame.store(true);
        return;
    }
    // A ring that fell behind the bus starts again just ahead of it.
    if (int32_t(current - mIsocInFeedback.mNextFrame.load(std::memory_order_acquire)) >= 0)
        mIsocInFeedback.mNextFrame.store(current + 4, std::memory_order_release);
    requestIOFeedback();
}
