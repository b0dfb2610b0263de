// The kernel's private state of the shared audio rings and what it
// publishes into them. See AudioSMKernel.h for the trust rule.
#include "driver/engine/stream/AudioSMKernel.h"

#include "abi/DriverSM.h"
#include "platform/base/HXClock.h"
#include "platform/kern/IOLib.h"

using audiosm::load32;
using audiosm::load64;
using audiosm::store32;
using audiosm::store64;

namespace {
// Offset of the time-stamp ring inside the shared record. Each stamp word is published at kStamps
// plus that word's own offset within TimeStampsBuffer.
constexpr size_t kStamps = offsetof(AudioSM, mTimeStamps);
}

// ---------------------------------------------------------------------------

void AudioSMView::bind(AudioSM* shared, const AudioSMGeometry& geometry) {
    // No check is made here. The geometry is the caller's, meaning the layout the kernel made, and
    // every later read is bounded by it rather than by lengths found in the record.
    mShared = shared;
    mGeo = geometry;
}

void AudioSMView::unbind() {
    mShared = nullptr;
    // After this, readAt returns false and _init returns this empty geometry until a new bind.
    mGeo = AudioSMGeometry{};
}

AudioSMGeometry AudioSMView::_init(uint32_t channels, uint32_t sampleRate,
                                   uint32_t extraBytesPerFrame) {
    // An unbound view lays out nothing and hands back its current geometry, which is empty after
    // unbind.
    if (!mShared) return mGeo;
    // Bad channel counts are only logged. The layout below still runs with the count as given, and
    // _layout decides what geometry results.
    if (channels == 0)
        IOLog("AudioSM::init nChannels is 0\n");
    else if (channels > kAudioSMMaxChannels)
        IOLog("AudioSM::init nChannels is %d\n", int(channels));
    // The geometry kept is the one _layout returns. Later reads are bounded by this copy, never by
    // what the record says.
    mGeo = mShared->_layout(channels, sampleRate, extraBytesPerFrame);
    IOLog("AudioSM::init mMaxFrames:%d\n", int(mGeo.maxFrames));
    return mGeo;
}

bool AudioSMView::readAt(uint64_t pos, int32_t* dst, uint32_t frames, AudioCopyFunc copy,
                         uint8_t* extraDst) {
    // A request larger than the ring fails before anything is copied or cleared. A zero-frame
    // request passes and returns true.
    if (!mShared || frames > mGeo.maxFrames) return false;
    // A missing dst or copy skips only the audio. The extra bytes are still read and cleared
    // below.
    if (dst && copy) audioSMReadAudio(mShared->mSamples, mGeo, pos, dst, frames, copy);
    if (extraDst && mGeo.extraBytesPerFrame)
        audioSMReadClearExtra(mShared->mSamples, mGeo, pos, extraDst, frames);
    return true;
}

void AudioSMView::store64At(size_t offset, uint64_t v, int order) {
    // Offsets are relative to the start of the record (offsetof into AudioSM). Each word goes
    // through one audiosm store at the given order.
    store64(reinterpret_cast<char*>(mShared) + offset, v, order);
}
void AudioSMView::store32At(size_t offset, uint32_t v, int order) {
    store32(reinterpret_cast<char*>(mShared) + offset, v, order);
}
uint64_t AudioSMView::load64At(size_t offset, int order) const {
    return load64(reinterpret_cast<const char*>(mShared) + offset, order);
}
uint32_t AudioSMView::load32At(size_t offset, int order) const {
    return load32(reinterpret_cast<const char*>(mShared) + offset, order);
}

// ---------------------------------------------------------------------------

AudioSMWriter::~AudioSMWriter() {
    // The lock exists only if _init ran, and each _init replaced the previous one, so at most one
    // is freed here.
    if (mStampsLock) IOLockFree(mStampsLock);
}

AudioSMGeometry AudioSMWriter::_init(uint32_t channels, uint32_t sampleRate,
                                     uint32_t extraBytesPerFrame) {
    if (!mShared) return mGeo;
    // The base lays out the ring and stores mGeo. Its return value is not needed because mGeo
    // already holds it.
    AudioSMView::_init(channels, sampleRate, extraBytesPerFrame);
    // The layout read the time base and computed the ring period; take both
    // from the same rule rather than from the record.
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    mSampleRate = sampleRate;
    // A quarter second of frames, for example 12000 at 48000 Hz. writeTimestamp publishes a time
    // base each time this many frames have passed.
    mTSInterval = sampleRate / 4;
    // One ring's duration in host ticks: maxFrames·10⁹/sampleRate nanoseconds, times denom/numer.
    // Example: 4096 frames at 48000 Hz give 85333333 ns; with a 125/3 time base that is
    // 85333333·3/125 = 2047999 ticks. It is 0 when either divisor is 0.
    mTicksPerRing = (sampleRate && tb.numer)
                        ? mGeo.maxFrames * 1000000000ull / sampleRate * tb.denom / tb.numer
                        : 0;
    // Every layout restarts the writer at frame 0, with no zero stamp and no writes counted.
    mFramePos = mWriteOffset = mWriteCount = 0;
    mZeroHostTime = mZeroSampleTime = mZeroUpdateCount = mFirstZeroHostTime = 0;
    mSeenZeroWord = 0;
    // Cleared so that markStartTime's exchange against 0 accepts the first submission after this
    // layout.
    __atomic_store_n(&mStartTime, 0, __ATOMIC_RELAXED);
    mTS[0] = mTS[1] = mTSWorking = AudioTSData{};
    // With the toggle at 1, publishedTimeBase reads slot 0, and the first published interval goes
    // to slot 1.
    mTSToggle = 1;
    if (mStampsLock) IOLockFree(mStampsLock);
    mStampsLock = IOLockAlloc();
    // The stamp ring restarts as well, so the next AddTimeStamp is the first of the layout and
    // adds the zero-frame stamp.
    mStamps.Init();
    return mGeo;
}

void AudioSMWriter::markStartTime(uint64_t hostTime) {
    // A host time of 0 is rejected because 0 is the "not yet set" value the exchange below tests
    // for.
    if (!mShared || !hostTime) return;
    // Submissions race from several completion threads: the first one wins.
    uint64_t none = 0;
    // Only the first nonzero time succeeds. Later callers leave both the kernel copy and the
    // shared word as they are.
    if (!__atomic_compare_exchange_n(&mStartTime, &none, hostTime, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
        return;
    store64At(offsetof(AudioSM, mReserved), hostTime);
}

void AudioSMWriter::zeroTotalBuffer() {
    if (mShared) mShared->zeroTotalBuffer();
}

void AudioSMWriter::publishZero() {
    // Exchanged against the word as last left: a request a client writes
    // meanwhile stays in place for the next write, and the host time and
    // count that go with the kernel's stamp are published only with it.
    uint64_t expected = mSeenZeroWord;
    char* word = reinterpret_cast<char*>(mShared) + offsetof(AudioSM, mZeroSampleTime);
    // Suppose the kernel last left 0 there and a client has since written 5000. The exchange fails
    // and nothing is published, so takeZeroRequest sees 5000 at the next write.
    if (!audiosm::cas64(word, expected, mZeroSampleTime)) return;
    // The word now holds the kernel's value, which is recorded as seen so it is not mistaken for a
    // request.
    mSeenZeroWord = mZeroSampleTime;
    store64At(offsetof(AudioSM, mZeroHostTime), mZeroHostTime);
    store64At(offsetof(AudioSM, mZeroUpdateCount), mZeroUpdateCount);
}

void AudioSMWriter::clearZero() {
    mZeroSampleTime = mZeroHostTime = mZeroUpdateCount = 0;
}

void AudioSMWriter::takeZeroRequest() {
    if (!mShared) return;
    // Acquire, so that anything the client wrote before its request word is visible here.
    const uint64_t word = load64At(offsetof(AudioSM, mZeroSampleTime), __ATOMIC_ACQUIRE);
    if (word == mSeenZeroWord) return;
    // A request of 0 clears the zero stamp. writeFrames then restarts its write count at 1.
    if (word == 0) {
        clearZero();
    } else if (word <= mFramePos && mFramePos - word <= mGeo.maxFrames) {
        // Without two stamps to place it the request waits for a later write.
        if (GetTimeStamp(word) == 0) return;
        // With mFramePos 10000 and a 4096-frame ring, 6000 is taken (4000 behind). 5000 (5000
        // behind) and 12000 (ahead) are ignored.
        mZeroSampleTime = word;
        mZeroHostTime = GetTimeStamp(word);
        mZeroUpdateCount = 0;
    }
    // Taken (or ignored): the word counts as seen, so the publish below
    // replaces it with the kernel's stamp.
    mSeenZeroWord = word;
}

uint32_t AudioSMWriter::writeFrames(const int32_t* src, uint32_t frames, uint64_t offset,
                                    AudioCopyFunc copy, const uint8_t* extra) {
    // An oversized write returns before the zero request is taken or any state changes.
    if (!mShared || frames > mGeo.maxFrames) return 0;
    // Taken first so that a new zero stamp already governs this write's count and its advance.
    takeZeroRequest();
    // Without a zero host time, the zero state is reset and each write counts as the first.
    // Otherwise mWriteCount counts the writes since the zero stamp.
    if (mZeroHostTime == 0) {
        mZeroSampleTime = 0;
        mZeroUpdateCount = 0;
        mWriteCount = 1;
    } else {
        ++mWriteCount;
    }
    mWriteOffset = offset;
    // The write lands offset frames past the current position. mFramePos itself advances by frames
    // below, whatever the offset.
    const uint64_t pos = mFramePos + offset;
    if (src) {
        // Runs before mFramePos advances, which it relies on. A write without src moves the ring
        // but not the zero stamp.
        updateZeroTimeStamp(frames);
        audioSMWriteAudio(mShared->mSamples, mGeo, pos, src, frames,
                          copy ? copy : audioInt32CopySet);
    }
    if (extra && mGeo.extraBytesPerFrame)
        audioSMWriteExtra(mShared->mSamples, mGeo, pos, extra, frames);
    // There is a single writer, so a plain load and store suffice here instead of a
    // read-modify-write.
    mFramePos.store(mFramePos.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
    publishZero();
    store64At(offsetof(AudioSM, mWriteCount), mWriteCount);
    store64At(offsetof(AudioSM, mWriteOffset), mWriteOffset);
    // Stored last with release, so a reader that acquires the new position also sees the frames
    // and the header words stored before it.
    store64At(offsetof(AudioSM, mFramePos), mFramePos, __ATOMIC_RELEASE);
    return frames;
}

void AudioSMWriter::updateZeroTimeStamp(uint64_t frames) {
    if (mZeroSampleTime == 0) return;
    // Example: ring 4096, zero 8192, mFramePos 12000, frames 512. 512+12000−8192 = 4320 ≥ 4096, so
    // the zero moves to 12288, takes that position's stamp time, and the update count rises by one
    // per call.
    if (frames + mFramePos - mZeroSampleTime >= mGeo.maxFrames) {
        mZeroHostTime = GetTimeStamp(mZeroSampleTime + mGeo.maxFrames);
        ++mZeroUpdateCount;
        mZeroSampleTime += mGeo.maxFrames;
    }
}

uint64_t AudioSMWriter::setZeroSampleTime(uint64_t sampleTime) {
    mZeroSampleTime = sampleTime;
    // This may be 0 when the stamp ring cannot place the position, which is the same value
    // takeZeroRequest treats as unplaceable.
    mZeroHostTime = GetTimeStamp(sampleTime);
    mZeroUpdateCount = 0;
    if (mShared) publishZero();
    return mZeroHostTime;
}

void AudioSMWriter::publishStamp(uint32_t slot) {
    // The host and sample arrays hold 64-bit entries, hence 8 bytes per slot.
    store64At(kStamps + offsetof(TimeStampsBuffer, mHostTime) + 8 * slot, mStamps.mHostTime[slot]);
    store64At(kStamps + offsetof(TimeStampsBuffer, mSampleTime) + 8 * slot,
              mStamps.mSampleTime[slot]);
}

uint32_t AudioSMWriter::AddTimeStamp(uint64_t hostTime, uint64_t frames, bool cumulative) {
    if (!mShared) return 0;
    auto add = [&](uint64_t host, uint64_t count, bool cum) {
        // The lock is only tried, never waited for. When it is held, mStamps is still called with
        // locked false, and nothing is published.
        const bool locked = mStampsLock && IOLockTryLock(mStampsLock);
        // The count before the add says which slot the new stamp lands in: before modulo the ring
        // size.
        const uint32_t before = load32(AUDIOSM_CAT(&mStamps, TimeStampsBuffer, mCount));
        const uint32_t n = mStamps.AddTimeStamp(host, count, cum, locked);
        if (locked) {
            publishStamp(before % kTimeStampsCount);
            // The count is stored with release after the slot's words, so a reader acquiring it
            // sees that stamp.
            store32At(kStamps + offsetof(TimeStampsBuffer, mCount), n, __ATOMIC_RELEASE);
            IOLockUnlock(mStampsLock);
        }
        return n;
    };
    // Only the first stamp of a layout does this. The zero-frame time is set back by this stamp's
    // share of a ring, and it is added as a stamp first.
    if (mFirstZeroHostTime == 0 && mGeo.maxFrames) {
        // Example: 2047999 ticks per ring, 4096-frame ring, 512 frames, host 10000000.
        // 2047999·512/4096 = 255999, giving 9744001.
        mFirstZeroHostTime = hostTime - mTicksPerRing * frames / mGeo.maxFrames;
        store64At(offsetof(AudioSM, mFirstZeroHostTime), mFirstZeroHostTime);
        add(mFirstZeroHostTime, 0, false);
    }
    const uint32_t n = add(hostTime, frames, cumulative);
    // These three words are published on every call, including when the lock attempt failed.
    store64At(kStamps + offsetof(TimeStampsBuffer, mRunningSampleTime),
              load64(AUDIOSM_CAT(&mStamps, TimeStampsBuffer, mRunningSampleTime)));
    store64At(kStamps + offsetof(TimeStampsBuffer, mFirstHostTime),
              load64(AUDIOSM_CAT(&mStamps, TimeStampsBuffer, mFirstHostTime)));
    store64At(kStamps + offsetof(TimeStampsBuffer, mFirstSampleTime),
              load64(AUDIOSM_CAT(&mStamps, TimeStampsBuffer, mFirstSampleTime)));
    return n;
}

uint32_t AudioSMWriter::GetLastTimeStamp(uint64_t& hostTime, uint64_t& sampleTime) const {
    return mStamps.GetLastTimeStamp(hostTime, sampleTime);
}

uint64_t AudioSMWriter::GetTimeStamp(uint64_t sampleTime) const {
    return mStamps.GetTimeStamp(sampleTime);
}

void AudioSMWriter::lockStamps() {
    if (mStampsLock) IOLockLock(mStampsLock);
}

void AudioSMWriter::unlockStamps() {
    if (mStampsLock) IOLockUnlock(mStampsLock);
}

void AudioSMWriter::CopyData(QN_TimeStampsBufferData& out) {
    // No lock means _init never ran, so nothing is copied and out is left untouched.
    if (!mStampsLock) return;
    IOLockLock(mStampsLock);
    mStamps.CopyData(out);
    // The copy count is published so that the record shows how far the last copy reached.
    if (mShared)
        store32At(kStamps + offsetof(TimeStampsBuffer, mCountAtLastCopy),
                  load32(AUDIOSM_CAT(&mStamps, TimeStampsBuffer, mCountAtLastCopy)));
    IOLockUnlock(mStampsLock);
}

void AudioSMWriter::writeTimestamp(uint64_t hostTime) {
    if (!mShared) return;
    constexpr size_t kWorking = offsetof(AudioSM, mTSWorking);
    // A first host time of 0 marks an interval not yet begun, as after _init.
    if (mTSWorking.mFirstHostTime == 0) {
        mTSWorking.mFirstFrame = mFramePos;
        mTSWorking.mFirstHostTime = hostTime;
    }
    mTSWorking.mLastHostTime = hostTime;
    mTSWorking.mLastFrame = mFramePos;
    // Once an interval's frames reach mTSInterval, it is frozen into the slot the toggle points
    // away from readers. Readers keep using the other slot until the toggle flips.
    if (mTSWorking.mLastFrame - mTSWorking.mFirstFrame >= mTSInterval) {
        const uint32_t slot = mTSToggle ? 1 : 0;
        AudioTSData& r = mTS[slot];
        r = mTSWorking;
        r.mHostSpan = r.mLastHostTime - r.mFirstHostTime;
        r.mFrameSpan = r.mLastFrame - r.mFirstFrame;
        const size_t at = offsetof(AudioSM, mTSData) + slot * sizeof(AudioTSData);
        store64At(at + offsetof(AudioTSData, mFirstFrame), r.mFirstFrame);
        store64At(at + offsetof(AudioTSData, mLastFrame), r.mLastFrame);
        store64At(at + offsetof(AudioTSData, mFirstHostTime), r.mFirstHostTime);
        store64At(at + offsetof(AudioTSData, mLastHostTime), r.mLastHostTime);
        store64At(at + offsetof(AudioTSData, mHostSpan), r.mHostSpan);
        store64At(at + offsetof(AudioTSData, mFrameSpan), r.mFrameSpan);
        // Flipped after all six words are stored, with release. The slot just written becomes the
        // one publishedTimeBase returns.
        mTSToggle = mTSToggle ? 0 : 1;
        store32At(offsetof(AudioSM, mTSToggle), mTSToggle, __ATOMIC_RELEASE);
        // The next interval starts where this one ended, so consecutive time bases share an
        // endpoint.
        mTSWorking.mFirstFrame = mTSWorking.mLastFrame;
        mTSWorking.mFirstHostTime = mTSWorking.mLastHostTime;
    }
    // The working interval is published on every call, whether or not a time base was frozen.
    store64At(kWorking + offsetof(AudioTSData, mFirstFrame), mTSWorking.mFirstFrame);
    store64At(kWorking + offsetof(AudioTSData, mLastFrame), mTSWorking.mLastFrame);
    store64At(kWorking + offsetof(AudioTSData, mFirstHostTime), mTSWorking.mFirstHostTime);
    store64At(kWorking + offsetof(AudioTSData, mLastHostTime), mTSWorking.mLastHostTime);
}
