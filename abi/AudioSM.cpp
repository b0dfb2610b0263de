// The shared audio ring's layout, ring addressing and the operations user
// space calls on a mapped record. The kernel's writer of the input ring and
// its reader of client rings keep their own geometry and state and use the
// addressing helpers here with it.
#include "abi/AudioSM.h"

#include <climits>
#include <cstdio>

#include "abi/DriverSM.h"
#include "platform/base/HXClock.h"

using audiosm::load32;
using audiosm::load64;
using audiosm::store32;
using audiosm::store64;

// Mutable byte address of a field of this record, for the load/store helpers; fields are never
// reached through the packed members themselves.
#define AT(Type, field) AUDIOSM_AT(this, Type, field)
// The const form, for const methods and read-only loads.
#define CAT(Type, field) AUDIOSM_CAT(this, Type, field)

namespace {

// (t - s0) x (h1 - h0) / (s1 - s0) + h0 in signed 64-bit arithmetic. The
// product wraps rather than overflowing, and the one quotient that does not
// fit (INT64_MIN / -1) is taken as wrapped too: the inputs may be whatever a
// user wrote into shared memory.
uint64_t interpolate(uint64_t t, uint64_t s0, uint64_t h0, uint64_t sampleSpan, uint64_t hostSpan) {
    // The span is reinterpreted as signed, so a span above INT64_MAX (the end before the start)
    // divides as negative. Example: t 1500, s0 1000, h0 5000, spans 1000 and 2000 give 500 x 2000
    // / 1000 + 5000 = 6000.
    const int64_t divisor = int64_t(sampleSpan);
    // A zero span gives 0 rather than dividing, the same result callers get for "no time base".
    if (divisor == 0) return 0;
    // The unsigned multiply wraps modulo 2^64 before the cast, so even a huge difference can't
    // overflow as a signed operation.
    const int64_t product = int64_t((t - s0) * hostSpan);
    // Dividing by -1 is negation; doing it on unsigned bits turns INT64_MIN into itself instead of
    // trapping.
    const int64_t q = (divisor == -1) ? int64_t(0 - uint64_t(product)) : product / divisor;
    return uint64_t(q) + h0;
}

} // namespace

// ---------------------------------------------------------------------------

uint64_t AudioTSData::hostTimeForSample(uint64_t sample) const {
    // Each word is loaded once and passed on, so a writer changing the slot meanwhile can't make
    // the zero check and the division see different spans.
    const uint64_t frameSpan = load64(CAT(AudioTSData, mFrameSpan));
    if (frameSpan == 0) return 0;
    return interpolate(sample, load64(CAT(AudioTSData, mFirstFrame)),
                       load64(CAT(AudioTSData, mFirstHostTime)), frameSpan,
                       load64(CAT(AudioTSData, mHostSpan)));
}

// ---------------------------------------------------------------------------

void TimeStampsBuffer::Init() {
    // The count is cleared first, with release, so a reader that sees 0 won't look at the entries
    // being cleared below.
    store32(AT(TimeStampsBuffer, mCount), 0, __ATOMIC_RELEASE);
    for (uint32_t i = 0; i < kTimeStampsCount; ++i) {
        store64(AT(TimeStampsBuffer, mHostTime) + 8 * i, 0);
        store64(AT(TimeStampsBuffer, mSampleTime) + 8 * i, 0);
    }
    store64(AT(TimeStampsBuffer, mMutex), 0);
    store64(AT(TimeStampsBuffer, mRunningSampleTime), 0);
    store32(AT(TimeStampsBuffer, mCountAtLastCopy), 0);
    store64(AT(TimeStampsBuffer, mFirstHostTime), 0);
    store64(AT(TimeStampsBuffer, mFirstSampleTime), 0);
}

uint32_t TimeStampsBuffer::AddTimeStamp(uint64_t hostTime, uint64_t frames, bool cumulative,
                                        bool store) {
    // A cumulative stamp adds frames to the running total; otherwise frames becomes the new total
    // outright.
    uint64_t running = frames + (cumulative ? load64(AT(TimeStampsBuffer, mRunningSampleTime)) : 0);
    store64(AT(TimeStampsBuffer, mRunningSampleTime), running);
    // A first host time of 0 means nothing has been recorded since Init, so this pair becomes the
    // first one; a real host time of 0 would be taken as "unset" again.
    if (load64(AT(TimeStampsBuffer, mFirstHostTime)) == 0) {
        store64(AT(TimeStampsBuffer, mFirstHostTime), hostTime);
        store64(AT(TimeStampsBuffer, mFirstSampleTime), running);
    }
    uint32_t count = load32(AT(TimeStampsBuffer, mCount));
    // With store false only the running and first values change; the count and ring entries stay
    // as they are.
    if (!store) return count;
    // Slot of the next entry: count 1234 writes slot 234, overwriting the entry from 1000 stamps
    // earlier.
    const uint32_t slot = count % kTimeStampsCount;
    store64(AT(TimeStampsBuffer, mHostTime) + 8 * slot, hostTime);
    store64(AT(TimeStampsBuffer, mSampleTime) + 8 * slot, running);
    ++count;
    // The entry is complete before a reader can count it.
    store32(AT(TimeStampsBuffer, mCount), count, __ATOMIC_RELEASE);
    return count;
}

uint32_t TimeStampsBuffer::GetLastTimeStamp(uint64_t& hostTime, uint64_t& sampleTime) const {
    const uint32_t count = load32(CAT(TimeStampsBuffer, mCount), __ATOMIC_ACQUIRE);
    // The newest entry is at (count - 1) mod 1000; with count 0 slot 0 is read, which holds
    // whatever Init left there.
    const uint32_t slot = count ? (count - 1) % kTimeStampsCount : 0;
    hostTime = load64(CAT(TimeStampsBuffer, mHostTime) + 8 * slot);
    sampleTime = load64(CAT(TimeStampsBuffer, mSampleTime) + 8 * slot);
    // Completed passes over the ring: count 1000 gives 0, count 1001 gives 1.
    return count ? (count - 1) / kTimeStampsCount : 0;
}

uint64_t TimeStampsBuffer::GetTimeStamp(uint64_t sampleTime) const {
    // The acquire pairs with AddTimeStamp's release, so every entry counted here is fully written.
    const uint32_t count = load32(CAT(TimeStampsBuffer, mCount), __ATOMIC_ACQUIRE);
    // Only the last 1000 entries survive, so at most that many are searched.
    const uint32_t n = count < kTimeStampsCount ? count : kTimeStampsCount;
    if (n < 2) return 0;
    // Once the ring has wrapped, the oldest entry sits at the slot the next stamp will overwrite:
    // count 1005 puts it at slot 5. At exactly 1000 it is slot 0.
    const uint32_t oldest = count > kTimeStampsCount ? count % kTimeStampsCount : 0;
    auto sampleAt = [&](uint32_t k) {
        return load64(CAT(TimeStampsBuffer, mSampleTime) + 8 * ((oldest + k) % kTimeStampsCount));
    };
    auto hostAt = [&](uint32_t k) {
        return load64(CAT(TimeStampsBuffer, mHostTime) + 8 * ((oldest + k) % kTimeStampsCount));
    };
    uint32_t i = 0;
    // Linear search for the first stamp after sampleTime, assuming sample times rise with age; i
    // ends at the stamp just above it.
    while (i < n && sampleAt(i) <= sampleTime)
        ++i;
    // The clamps keep i in 1..n-1 so the pair (i-1, i) always exists, given n is at least 2.
    if (i == n) i = n - 1; // after the newest: extrapolate from the two newest
    if (i == 0) i = 1;     // before the oldest: extrapolate from the two oldest
    const uint64_t s0 = sampleAt(i - 1), s1 = sampleAt(i);
    const uint64_t h0 = hostAt(i - 1), h1 = hostAt(i);
    // Two stamps at the same sample time give no slope; 0 is returned as with too few stamps.
    if (s0 == s1) return 0;
    return interpolate(sampleTime, s0, h0, s1 - s0, h1 - h0);
}

void TimeStampsBuffer::CopyData(QN_TimeStampsBufferData& out) {
    const uint32_t count = load32(AT(TimeStampsBuffer, mCount), __ATOMIC_ACQUIRE);
    // The count seen at the previous copy; the unsigned difference stays right when mCount wraps
    // past 2^32.
    const uint32_t last = load32(AT(TimeStampsBuffer, mCountAtLastCopy));
    uint32_t fresh = count - last;
    // More than 1000 new stamps means older ones were overwritten, so only a ring's worth is
    // copied.
    if (fresh > kTimeStampsCount) fresh = kTimeStampsCount;
    for (uint32_t k = 0; k < fresh; ++k) {
        // Entries go into the same slot numbers in out, so out mirrors the ring slot for slot.
        const uint32_t slot = (last + k) % kTimeStampsCount;
        out.mStamps[0][slot] = load64(AT(TimeStampsBuffer, mHostTime) + 8 * slot);
        out.mStamps[1][slot] = load64(AT(TimeStampsBuffer, mSampleTime) + 8 * slot);
    }
    // The full count goes out so the receiver can locate the newest slot and count passes as
    // GetLastTimeStamp does.
    out.mCount = count;
    store32(AT(TimeStampsBuffer, mCountAtLastCopy), count);
}

// ---------------------------------------------------------------------------

AudioSMGeometry AudioSMGeometry::forLayout(uint32_t channels, uint32_t extraBytesPerFrame) {
    // Zero-initialised so every field is defined even where forLayout doesn't set it.
    AudioSMGeometry g{};
    // Out-of-range channel counts fall back to 2 instead of failing, so geometry is always usable.
    if (channels == 0 || channels > kAudioSMMaxChannels) channels = 2;
    if (extraBytesPerFrame > kAudioSMMaxExtraBytesPerFrame) extraBytesPerFrame = 0;
    g.channels = channels;
    g.audioBytesPerFrame = channels * 4;
    g.extraBytesPerFrame = extraBytesPerFrame;
    g.bytesPerFrame = g.audioBytesPerFrame + extraBytesPerFrame;
    // Frames that fit the sample area, rounded down to a multiple of 256. Example: 2 channels and
    // 4 extra bytes give 12 bytes per frame, 524288 / 12 = 43690, rounded to 43520.
    const uint32_t limit = (kAudioSMSampleAreaBytes / g.bytesPerFrame) & ~0xFFu;
    uint64_t frames = 1;
    // Largest power of two not above the limit (32768 in the example), so indexOf can mask instead
    // of dividing. The worst case, 32 channels and 64 extra bytes, gives 2560 and 2048 frames.
    while (frames * 2 <= limit)
        frames *= 2;
    g.maxFrames = frames;
    g.audioBytes = uint32_t(frames) * g.audioBytesPerFrame;
    g.extraBytes = uint32_t(frames) * extraBytesPerFrame;
    // Extra bytes start on a 16-byte boundary after the audio; 32768 frames of 8 bytes put them at
    // 262144, with 131072 extra bytes ending at 393216, inside the area.
    g.extraOffset = (g.audioBytes + 15) & ~15u;
    return g;
}

bool audioSMSpan(const AudioSMGeometry& g, uint64_t pos, uint32_t frames, AudioSMSpan& span) {
    // Refusing transfers longer than the ring means at most one wrap, so two pieces are always
    // enough; zero frames is allowed and yields two empty pieces.
    if (g.maxFrames == 0 || frames > g.maxFrames) return false;
    span.index = g.indexOf(pos);
    // Frames left before the ring's end. Example: 32768-frame ring, pos 32760, 20 frames: index
    // 32760, 8 frames first, 12 at index 0.
    const uint64_t room = g.maxFrames - span.index;
    if (frames <= room) {
        span.firstFrames = frames;
        span.secondFrames = 0;
    } else {
        span.firstFrames = uint32_t(room);
        span.secondFrames = frames - uint32_t(room);
    }
    return true;
}

bool audioSMWriteAudio(uint8_t* area, const AudioSMGeometry& g, uint64_t pos, const int32_t* src,
                       uint32_t frames, AudioCopyFunc copy) {
    AudioSMSpan s;
    if (!audioSMSpan(g, pos, frames, s)) return false;
    // A null copy function means a plain copy; sums use audioInt32CopyAdd instead.
    if (!copy) copy = audioInt32CopySet;
    const uint32_t ch = g.channels;
    // Counts passed to copy are samples, frames x channels; the second piece continues in src
    // right after the first.
    if (s.firstFrames)
        copy(reinterpret_cast<int32_t*>(area + s.index * g.audioBytesPerFrame), src,
             s.firstFrames * ch);
    if (s.secondFrames)
        copy(reinterpret_cast<int32_t*>(area), src + size_t(s.firstFrames) * ch,
             s.secondFrames * ch);
    return true;
}

bool audioSMReadAudio(const uint8_t* area, const AudioSMGeometry& g, uint64_t pos, int32_t* dst,
                      uint32_t frames, AudioCopyFunc copy) {
    AudioSMSpan s;
    if (!audioSMSpan(g, pos, frames, s)) return false;
    // With no copy function nothing is moved, but the span is still checked, so the result tells
    // only whether the transfer was accepted.
    if (!copy) return true;
    const uint32_t ch = g.channels;
    if (s.firstFrames)
        copy(dst, reinterpret_cast<const int32_t*>(area + s.index * g.audioBytesPerFrame),
             s.firstFrames * ch);
    if (s.secondFrames)
        copy(dst + size_t(s.firstFrames) * ch, reinterpret_cast<const int32_t*>(area),
             s.secondFrames * ch);
    return true;
}

bool audioSMWriteExtra(uint8_t* area, const AudioSMGeometry& g, uint64_t pos, const uint8_t* src,
                       uint32_t frames) {
    AudioSMSpan s;
    if (!audioSMSpan(g, pos, frames, s)) return false;
    const uint32_t e = g.extraBytesPerFrame;
    uint8_t* base = area + g.extraOffset;
    // Extra bytes use the same ring indices as the audio, so frame N's extra bytes stay paired
    // with its samples.
    if (s.firstFrames) std::memcpy(base + s.index * e, src, size_t(s.firstFrames) * e);
    if (s.secondFrames)
        std::memcpy(base, src + size_t(s.firstFrames) * e, size_t(s.secondFrames) * e);
    return true;
}

bool audioSMReadClearExtra(uint8_t* area, const AudioSMGeometry& g, uint64_t pos, uint8_t* dst,
                           uint32_t frames) {
    AudioSMSpan s;
    if (!audioSMSpan(g, pos, frames, s)) return false;
    const uint32_t e = g.extraBytesPerFrame;
    uint8_t* base = area + g.extraOffset;
    // The source is zeroed after reading so the next pass over the same ring index finds no stale
    // extra bytes.
    if (s.firstFrames) {
        std::memcpy(dst, base + s.index * e, size_t(s.firstFrames) * e);
        std::memset(base + s.index * e, 0, size_t(s.firstFrames) * e);
    }
    if (s.secondFrames) {
        std::memcpy(dst + size_t(s.firstFrames) * e, base, size_t(s.secondFrames) * e);
        std::memset(base, 0, size_t(s.secondFrames) * e);
    }
    return true;
}

// ---------------------------------------------------------------------------

AudioSMGeometry AudioSM::_init(uint32_t channels, uint32_t sampleRate,
                               uint32_t extraBytesPerFrame) {
    // These messages only report; _layout still lays out the record with the fallback of 2
    // channels.
    if (channels == 0)
        printf("AudioSM::init nChannels is 0\n");
    else if (channels > kAudioSMMaxChannels)
        printf("AudioSM::init nChannels is %d\n", int(channels));
    const AudioSMGeometry g = _layout(channels, sampleRate, extraBytesPerFrame);
    printf("AudioSM::init mMaxFrames:%d\n", int(g.maxFrames));
    return g;
}

AudioSMGeometry AudioSM::_layout(uint32_t channels, uint32_t sampleRate,
                                 uint32_t extraBytesPerFrame) {
    // Every geometry field is written from forLayout's result, but readers rebuild the geometry
    // from channels and extra bytes rather than trusting these words.
    store64(AT(AudioSM, mSampleRate), sampleRate);
    const AudioSMGeometry g = AudioSMGeometry::forLayout(channels, extraBytesPerFrame);

    store32(AT(AudioSM, mBytesPerFrame), g.bytesPerFrame);
    store32(AT(AudioSM, mChannelsPerFrame), g.channels);
    store32(AT(AudioSM, mAudioBytesPerFrame), g.audioBytesPerFrame);
    store32(AT(AudioSM, mAudioBytes), g.audioBytes);
    store32(AT(AudioSM, mExtraBytesPerFrame), g.extraBytesPerFrame);
    store32(AT(AudioSM, mExtraBytes), g.extraBytes);
    store32(AT(AudioSM, mExtraOffset), g.extraOffset);
    store64(AT(AudioSM, mMaxFrames), g.maxFrames);

    // The time base is republished every quarter second of frames: 48000 Hz gives 12000 frames.
    store64(AT(AudioSM, mTSInterval), sampleRate / 4);
    std::memset(AT(AudioSM, mTSData), 0, 3 * sizeof(AudioTSData));
    // Toggle 1 with both slots zeroed: readers use slot 0 and get 0 from its zero frame span until
    // writeTimestamp fills a slot.
    store32(AT(AudioSM, mTSToggle), 1);
    // Positions restart at 0; the release orders the layout stores above before it.
    store64(AT(AudioSM, mFramePos), 0, __ATOMIC_RELEASE);
    store64(AT(AudioSM, mWriteOffset), 0);
    store32(AT(AudioSM, mAttachState), 0);
    store32(AT(AudioSM, mSyncNotification), 0);
    store64(AT(AudioSM, mClientFramePos), 0);
    store64(AT(AudioSM, mAttachTimeStamp), 0);
    store64(AT(AudioSM, mAttachFramePos), 0);
    store64(AT(AudioSM, mAttachOutFramePos), 0);
    store64(AT(AudioSM, mWriteCount), 0);
    store64(AT(AudioSM, mReserved), 0); // the kernel's start time
    reinterpret_cast<TimeStampsBuffer*>(AT(AudioSM, mTimeStamps))->Init();

    // Host-clock ratio, stored in the record so the other side can convert host ticks without
    // asking the kernel.
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    store32(AT(AudioSM, mTimebaseNumer), tb.numer);
    store32(AT(AudioSM, mTimebaseDenom), tb.denom);
    // A rate or time base of 0 never reaches a division: the ring then has no
    // period in host time.
    uint64_t ticks = 0;
    if (sampleRate && tb.numer)
        ticks = g.maxFrames * 1000000000ull / sampleRate * tb.denom / tb.numer;
    store64(AT(AudioSM, mTicksPerRing), ticks);

    store64(AT(AudioSM, mZeroSampleTime), 0);
    store64(AT(AudioSM, mZeroUpdateCount), 0);
    store64(AT(AudioSM, mZeroHostTime), 0);
    store64(AT(AudioSM, mReserved), 0);
    store64(AT(AudioSM, mFirstZeroHostTime), 0);
    // The sample area is cleared last, so a fresh layout starts with silence and no extra bytes.
    zeroTotalBuffer();
    return g;
}

AudioSMGeometry AudioSM::geometry() const {
    // Rebuilt from the two counts rather than the stored lengths, so a corrupted length word can't
    // send a transfer outside the sample area.
    return AudioSMGeometry::forLayout(load32(CAT(AudioSM, mChannelsPerFrame)),
                                      load32(CAT(AudioSM, mExtraBytesPerFrame)));
}

void AudioSM::zeroTotalBuffer() {
    std::memset(mSamples, 0, sizeof(mSamples));
}

uint64_t AudioSM::getFramePos() const {
    return load64(CAT(AudioSM, mFramePos), __ATOMIC_ACQUIRE);
}

int32_t AudioSM::getAvailableFrames(uint64_t readPos) const {
    // The writer's end is the published position plus its last write offset, as writeFrames writes
    // at mFramePos + offset.
    const uint64_t end =
        load64(CAT(AudioSM, mFramePos), __ATOMIC_ACQUIRE) + load64(CAT(AudioSM, mWriteOffset));
    // Truncated to 32 bits and read as signed, so a read position ahead of the writer comes out
    // negative instead of huge.
    return int32_t(uint32_t(end - readPos));
}

void AudioSM::AddTimeStamp(uint64_t hostTime, uint64_t sampleTime, bool accumulate) {
    auto* stamps = reinterpret_cast<TimeStampsBuffer*>(AT(AudioSM, mTimeStamps));
    // A first zero host time of 0 means not yet set; it is derived once from the first stamp.
    if (load64(AT(AudioSM, mFirstZeroHostTime)) == 0) {
        const uint64_t maxFrames = geometry().maxFrames;
        const uint64_t zero =
            hostTime - sampleTime * load64(AT(AudioSM, mTicksPerRing)) / maxFrames;
        store64(AT(AudioSM, mFirstZeroHostTime), zero);
        // Both calls pass store false: they set the first pair and the running sample time but add
        // no ring entry.
        stamps->AddTimeStamp(zero, 0, false, false);
    }
    stamps->AddTimeStamp(hostTime, sampleTime, accumulate, false);
}

uint64_t AudioSM::setZeroSampleTime(uint64_t sampleTime) {
    const auto* stamps = reinterpret_cast<const TimeStampsBuffer*>(AT(AudioSM, mTimeStamps));
    // Looked up from the stamp ring before the zero fields change; with fewer than two stamps the
    // zero host time becomes 0.
    const uint64_t host = stamps->GetTimeStamp(sampleTime);
    store64(AT(AudioSM, mZeroSampleTime), sampleTime);
    store64(AT(AudioSM, mZeroHostTime), host);
    store64(AT(AudioSM, mZeroUpdateCount), 0);
    return host;
}

void AudioSM::writeTimestamp(uint64_t hostTime) {
    auto* w = reinterpret_cast<AudioTSData*>(AT(AudioSM, mTSWorking));
    const uint64_t framePos = load64(AT(AudioSM, mFramePos));
    // A working first host time of 0 marks the start of a new interval; this call opens it at the
    // current position.
    if (load64(AUDIOSM_AT(w, AudioTSData, mFirstHostTime)) == 0) {
        store64(AUDIOSM_AT(w, AudioTSData, mFirstFrame), framePos);
        store64(AUDIOSM_AT(w, AudioTSData, mFirstHostTime), hostTime);
    }
    store64(AUDIOSM_AT(w, AudioTSData, mLastHostTime), hostTime);
    store64(AUDIOSM_AT(w, AudioTSData, mLastFrame), framePos);
    const uint64_t first = load64(AUDIOSM_AT(w, AudioTSData, mFirstFrame));
    const uint64_t firstHost = load64(AUDIOSM_AT(w, AudioTSData, mFirstHostTime));
    // Not enough frames since the interval opened: the working record is updated but nothing is
    // published.
    if (framePos - first < load64(AT(AudioSM, mTSInterval))) return;
    const uint32_t toggle = load32(AT(AudioSM, mTSToggle));
    auto* slot =
        reinterpret_cast<AudioTSData*>(AT(AudioSM, mTSData) + (toggle ? sizeof(AudioTSData) : 0));
    store64(AUDIOSM_AT(slot, AudioTSData, mFirstFrame), first);
    store64(AUDIOSM_AT(slot, AudioTSData, mLastFrame), framePos);
    store64(AUDIOSM_AT(slot, AudioTSData, mFirstHostTime), firstHost);
    store64(AUDIOSM_AT(slot, AudioTSData, mLastHostTime), hostTime);
    store64(AUDIOSM_AT(slot, AudioTSData, mHostSpan), hostTime - firstHost);
    store64(AUDIOSM_AT(slot, AudioTSData, mFrameSpan), framePos - first);
    store32(AT(AudioSM, mTSToggle), toggle ? 0 : 1, __ATOMIC_RELEASE);
    // The new interval starts where this one ended, so consecutive published lines join.
    store64(AUDIOSM_AT(w, AudioTSData, mFirstFrame), framePos);
    store64(AUDIOSM_AT(w, AudioTSData, mFirstHostTime), hostTime);
}

uint64_t AudioSM::hostTimeForSample(uint64_t sample) const {
    // The acquire pairs with writeTimestamp's release of the toggle; toggle 0 selects slot 1,
    // matching where the writer last published.
    const uint32_t toggle = load32(CAT(AudioSM, mTSToggle), __ATOMIC_ACQUIRE);
    const auto* slot = reinterpret_cast<const AudioTSData*>(CAT(AudioSM, mTSData) +
                                                            (toggle ? 0 : sizeof(AudioTSData)));
    return slot->hostTimeForSample(sample);
}

uint32_t AudioSM::writeFrames(const int32_t* src, uint32_t frames, uint64_t offset,
                              AudioCopyFunc copy, const uint8_t* extraSrc) {
    const AudioSMGeometry g = geometry();
    if (frames > g.maxFrames) return 0;
    // A zero host time of 0 means setZeroSampleTime hasn't produced one, so the zero bookkeeping
    // and write count restart on each write until it has.
    if (load64(AT(AudioSM, mZeroHostTime)) == 0) {
        store64(AT(AudioSM, mZeroSampleTime), 0);
        store64(AT(AudioSM, mZeroUpdateCount), 0);
        store64(AT(AudioSM, mWriteCount), 0);
    }
    store64(AT(AudioSM, mWriteCount), load64(AT(AudioSM, mWriteCount)) + 1);
    store64(AT(AudioSM, mWriteOffset), offset);
    const uint64_t framePos = load64(AT(AudioSM, mFramePos));
    // Data goes offset frames past the published position, but the position advances by frames
    // only, so the offset stays in front of it on every write.
    const uint64_t target = framePos + offset;
    if (src) audioSMWriteAudio(mSamples, g, target, src, frames, copy ? copy : audioInt32CopySet);
    if (extraSrc && g.extraBytesPerFrame) audioSMWriteExtra(mSamples, g, target, extraSrc, frames);
    // Published after the data and extra bytes, with release, per the ring's publication order.
    store64(AT(AudioSM, mFramePos), framePos + frames, __ATOMIC_RELEASE);
    return frames;
}

uint32_t AudioSM::read(uint64_t& readPos, int32_t* dst, uint32_t frames, uint64_t& hostTimeOut,
                       AudioCopyFunc copy, uint8_t* extraDst) {
    const AudioSMGeometry g = geometry();
    if (frames > g.maxFrames) return 0;
    // Pairs with the writer's release of mFramePos: the data read below is
    // at least as new as the position the caller decided on.
    (void)load64(AT(AudioSM, mFramePos), __ATOMIC_ACQUIRE);
    if (dst && copy) audioSMReadAudio(mSamples, g, readPos, dst, frames, copy);
    if (extraDst && g.extraBytesPerFrame)
        audioSMReadClearExtra(mSamples, g, readPos, extraDst, frames);
    // The host time is of the first frame read, looked up before readPos moves on.
    hostTimeOut = hostTimeForSample(readPos);
    // readPos advances even when nothing was copied, so a caller can skip frames by passing no
    // buffer.
    readPos += frames;
    return frames;
}

uint32_t AudioSM::writeFramesToKernelAtPos(const int32_t* src, uint32_t frames, uint64_t pos,
                                           uint64_t offset, uint32_t srcChannels,
                                           AudioCopyFunc copy, uint32_t srcBytesPerSample) {
    const AudioSMGeometry g = geometry();
    if (frames > g.maxFrames) return 0;
    if (!copy) copy = audioInt32CopySet;
    // The position is set to pos before writing, so getAvailableFrames reflects this call's offset
    // while the frames are copied.
    store64(AT(AudioSM, mFramePos), pos, __ATOMIC_RELEASE);
    store64(AT(AudioSM, mWriteOffset), offset);
    if (src) {
        const size_t stride = size_t(srcChannels) * srcBytesPerSample;
        // A source frame the same size as a ring frame is copied in at most two pieces; anything
        // else goes frame by frame.
        if (stride == g.audioBytesPerFrame) {
            audioSMWriteAudio(mSamples, g, pos + offset, src, frames, copy);
        } else {
            // Each source frame carries at least the ring's channels.
            const auto* bytes = reinterpret_cast<const uint8_t*>(src);
            for (uint32_t f = 0; f < frames; ++f) {
                const uint64_t index = g.indexOf(pos + offset + f);
                // Each ring frame takes the first g.channels samples at the start of a source
                // frame; further source channels are skipped by the stride.
                copy(reinterpret_cast<int32_t*>(mSamples + index * g.audioBytesPerFrame),
                     reinterpret_cast<const int32_t*>(bytes + f * stride), g.channels);
            }
        }
    }
    // The final position is pos + frames, released after the data.
    store64(AT(AudioSM, mFramePos), pos + frames, __ATOMIC_RELEASE);
    return frames;
}

uint32_t AudioSM::readFromKernel(uint64_t& readPos, int32_t* dst, uint32_t frames,
                                 AudioCopyFunc copy, uint32_t dstBytesPerSample) {
    const AudioSMGeometry g = geometry();
    if (frames > g.maxFrames) return 0;
    (void)load64(AT(AudioSM, mFramePos), __ATOMIC_ACQUIRE);
    if (dst && copy) {
        // The caller's frame is the ring's channels at dstBytesPerSample each; with 4 bytes it
        // matches the ring frame and the fast path is taken.
        const size_t stride = size_t(g.channels) * dstBytesPerSample;
        if (stride == g.audioBytesPerFrame) {
            audioSMReadAudio(mSamples, g, readPos, dst, frames, copy);
        } else {
            auto* bytes = reinterpret_cast<uint8_t*>(dst);
            for (uint32_t f = 0; f < frames; ++f) {
                const uint64_t index = g.indexOf(readPos + f);
                // Each ring frame lands at f x stride in the caller's buffer, leaving any padding
                // after the copied channels untouched.
                copy(reinterpret_cast<int32_t*>(bytes + f * stride),
                     reinterpret_cast<const int32_t*>(mSamples + index * g.audioBytesPerFrame),
                     g.channels);
            }
        }
    }
    // Advanced by the frames requested, whether or not anything was copied.
    readPos += frames;
    return frames;
}
