// Client mixing: attach and detach of client rings, relayout for new
// settings, the start of attached clients, and the per-cycle mix.
#include "driver/engine/stream/DriverData.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "platform/base/HXClock.h"
#include "platform/kern/IOLib.h"
#include "platform/kern/IOUserClient.h"

using audiosm::load32;
using audiosm::load64;
using audiosm::store32;
using audiosm::store64;

namespace {

// Largest wire packet accepted: three bytes for each sample the mix buffer can hold.
constexpr uint32_t kMaxWireBytes = ISOC_TEMP_SAMPLES * 3;

// Byte address inside the shared record, for the single-access audiosm loads and stores.
char* smAt(DriverSM* sm, size_t offset) {
    return reinterpret_cast<char*>(sm) + offset;
}

// Start of slot i's ClientData in the shared record.
size_t slotOffset(uint32_t i) {
    return offsetof(DriverSM, mClients) + i * sizeof(ClientData);
}

// The mixer's first tables: channel n at unity on its own side, each output
// pair routed to the playback pair of its own number.
MixerTables defaultTables() {
    MixerTables t{};
    for (uint32_t n = 0; n < 32; ++n) {
        // Even channels get 1/1 on the left and 0/1 on the right; odd channels the reverse. No
        // denominator is ever 0.
        t.left[n] = QN_Fraction{(n & 1) ? 0 : 1, 1};
        t.right[n] = QN_Fraction{(n & 1) ? 1 : 0, 1};
        t.routing[n] = char(n);
    }
    // Starts at 1. Each publishTablesLocked increments it, which is what makes the mixer log
    // record a change.
    t.generation = 1;
    return t;
}

// Signed lanes of a vector register and their comparisons' masks (all
// ones where true).
typedef int32_t SignedLanes __attribute__((vector_size(16)));

SignedLanes lanesMax(SignedLanes a, SignedLanes b) {
    // The comparison yields all-ones lanes where a > b, so the masks choose a there and b
    // elsewhere.
    const SignedLanes m = a > b;
    return (a & m) | (b & ~m);
}

SignedLanes lanesMin(SignedLanes a, SignedLanes b) {
    const SignedLanes m = a < b;
    return (a & m) | (b & ~m);
}

// audioInt32Saturate's result (the right-aligned 24-bit sums clamped, then
// left-aligned) as a clamp and a shift, four samples at a time in a vector
// register.
void saturateMix(int32_t* buf, uint32_t count) {
    // The signed 24-bit range, −0x800000 to 0x7FFFFF.
    const SignedLanes low = {-0x800000, -0x800000, -0x800000, -0x800000};
    const SignedLanes high = {0x7FFFFF, 0x7FFFFF, 0x7FFFFF, 0x7FFFFF};
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        SignedLanes a;
        std::memcpy(&a, buf + i, sizeof a);
        // Example: 0x900000 clamps to 0x7FFFFF and becomes 0x7FFFFF00. −0x900000 clamps to
        // −0x800000 and becomes 0x80000000.
        a = lanesMin(lanesMax(a, low), high);
        const AudioInt32Lanes shifted = reinterpret_cast<AudioInt32Lanes&>(a) << 8;
        std::memcpy(buf + i, &shifted, sizeof shifted);
    }
    // The samples past the last whole four-lane register take the same clamp and shift one by one.
    for (; i < count; ++i) {
        const int32_t v = std::clamp(buf[i], -0x800000, 0x7FFFFF);
        // The shift is done as unsigned, so negative values shift without signed overflow.
        buf[i] = int32_t(uint32_t(v) << 8);
    }
}

// Raises each channel's peak (up to 32) to the largest magnitude of
// `frames` frames of `stride` samples: a loud signal that stays below zero
// reads as loud. The saturated mix reaches -0x80000000, whose magnitude is
// kept as 0x7FFFFFFF so that a peak is never negative.
void raisePeaks(const int32_t* buf, uint32_t stride, uint32_t frames, std::atomic<int32_t>* peaks) {
    // Only 32 peaks exist, so wider frames contribute only their first 32 channels.
    const uint32_t channels = stride > 32 ? 32 : stride;
    uint32_t largest[32];
    for (uint32_t c = 0; c < channels; ++c)
        largest[c] = uint32_t(std::max(peaks[c].load(std::memory_order_relaxed), 0));
    audioInt32RaiseChannelMagnitudes(buf, frames, stride, largest);
    for (uint32_t c = 0; c < channels; ++c) {
        // A raised magnitude of 0x80000000 is kept as 0x7FFFFFFF.
        const int32_t kept = int32_t(std::min<uint32_t>(largest[c], INT32_MAX));
        // The peak is stored only when its value changed.
        if (kept != peaks[c].load(std::memory_order_relaxed))
            peaks[c].store(kept, std::memory_order_relaxed);
    }
}

// The end of both one-pass kernels: the samples past the last whole
// register, one at a time, then each channel's largest magnitude raised into
// its peak.
void finishMixRaisingPeaks(int32_t* buf, uint32_t i, uint32_t samples, uint32_t stride,
                           uint32_t counted, uint32_t (&largest)[4], std::atomic<int32_t>* peaks) {
    // i continues where the vector loop stopped. The tail is clamped and shifted exactly as in
    // saturateMix.
    for (; i < samples; ++i) {
        const int32_t v = std::clamp(buf[i], -0x800000, 0x7FFFFF);
        // Samples past frames·stride are saturated but never counted into any peak.
        if (i < counted)
            largest[i % stride] =
                std::max(largest[i % stride], v < 0 ? 0u - uint32_t(v) : uint32_t(v));
        buf[i] = int32_t(uint32_t(v) << 8);
    }
    for (uint32_t c = 0; c < stride; ++c) {
        const uint32_t before = uint32_t(std::max(peaks[c].load(std::memory_order_relaxed), 0));
        // largest is a 24-bit magnitude, so it is shifted to the left-aligned scale of peaks.
        // 0x800000 becomes 0x80000000 and is capped at INT32_MAX.
        const int32_t kept =
            int32_t(std::min<uint32_t>(std::max(before, largest[c] << 8), INT32_MAX));
        if (kept != peaks[c].load(std::memory_order_relaxed))
            peaks[c].store(kept, std::memory_order_relaxed);
    }
}

// saturateMix and raisePeaks in one pass, for 1, 2 or 4 channels a frame:
// the clamped sums' highest and lowest per lane (lane k holds channel
// k % stride) give each channel's largest magnitude, |a| << 8 being the
// saturated sample's. Other layouts take the two passes.
void saturateMixRaisingPeaks(int32_t* buf, uint32_t samples, uint32_t stride, uint32_t frames,
                             std::atomic<int32_t>* peaks) {
    const uint32_t counted = frames * stride;
    // Any other stride, or a frame count reaching past the buffer, falls back to two passes with
    // the same results.
    if ((stride != 1 && stride != 2 && stride != 4) || counted > samples) {
        saturateMix(buf, samples);
        raisePeaks(buf, stride, frames, peaks);
        return;
    }
    const SignedLanes low = {-0x800000, -0x800000, -0x800000, -0x800000};
    const SignedLanes high = {0x7FFFFF, 0x7FFFFF, 0x7FFFFF, 0x7FFFFF};
    // Extremes start at 0, so highest is never below 0 and lowest never above 0. This makes both
    // usable as magnitudes.
    SignedLanes highest0 = {}, highest1 = {}, lowest0 = {}, lowest1 = {};
    uint32_t i = 0;
    // Two registers of lanes at a time, each with its own pair of extremes,
    // so that neither waits on the other's comparisons.
    for (; i + 8 <= counted; i += 8) {
        SignedLanes a0, a1;
        std::memcpy(&a0, buf + i, sizeof a0);
        std::memcpy(&a1, buf + i + 4, sizeof a1);
        a0 = lanesMin(lanesMax(a0, low), high);
        a1 = lanesMin(lanesMax(a1, low), high);
        highest0 = lanesMax(highest0, a0);
        highest1 = lanesMax(highest1, a1);
        lowest0 = lanesMin(lowest0, a0);
        lowest1 = lanesMin(lowest1, a1);
        const AudioInt32Lanes s0 = AudioInt32Lanes(a0) << 8, s1 = AudioInt32Lanes(a1) << 8;
        std::memcpy(buf + i, &s0, sizeof s0);
        std::memcpy(buf + i + 4, &s1, sizeof s1);
    }
    uint32_t largest[4] = {};
    const SignedLanes top = lanesMax(highest0, highest1);
    const SignedLanes bottom = lanesMin(lowest0, lowest1);
    // Example, stride 2: lanes 0 and 2 fold into channel 0, and lanes 1 and 3 into channel 1.
    for (uint32_t k = 0; k < 4; ++k)
        largest[k % stride] =
            std::max({largest[k % stride], uint32_t(top[k]), 0u - uint32_t(bottom[k])});
    // The unvectorised tail and the peak update are shared with the wide kernel.
    finishMixRaisingPeaks(buf, i, samples, stride, counted, largest, peaks);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The client copy-add and the clamp-and-peaks pass again in 256-bit
// registers, for processors with AVX2 (the mixer takes them where the
// processor has it, see wideVectorsAvailable): eight lanes a register and
// the lanes' own minimum and maximum instructions in place of the
// compare-and-select above. Results are the narrow kernels' to the bit:
// wrap-around sums, the same clamp, the same peaks.
#define HX_WIDE __attribute__((target("avx2")))

HX_WIDE inline __m256i loadWide(const int32_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

HX_WIDE inline void storeWide(int32_t* at, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
}

HX_WIDE void copyAddWide(int32_t* dst, const int32_t* src, uint32_t count) {
    uint32_t i = 0;
    // Four registers per step, then single registers, then single samples. Every path wraps the
    // same way _mm256_add_epi32 does.
    for (; i + 32 <= count; i += 32) {
        const __m256i a0 = _mm256_add_epi32(loadWide(dst + i), loadWide(src + i));
        const __m256i a1 = _mm256_add_epi32(loadWide(dst + i + 8), loadWide(src + i + 8));
        const __m256i a2 = _mm256_add_epi32(loadWide(dst + i + 16), loadWide(src + i + 16));
        const __m256i a3 = _mm256_add_epi32(loadWide(dst + i + 24), loadWide(src + i + 24));
        storeWide(dst + i, a0);
        storeWide(dst + i + 8, a1);
        storeWide(dst + i + 16, a2);
        storeWide(dst + i + 24, a3);
    }
    for (; i + 8 <= count; i += 8)
        storeWide(dst + i, _mm256_add_epi32(loadWide(dst + i), loadWide(src + i)));
    for (; i < count; ++i)
        dst[i] = int32_t(uint32_t(dst[i]) + uint32_t(src[i]));
}

// saturateMixRaisingPeaks for 1, 2 or 4 channels a frame (eight lanes hold
// whole frames: lane k is channel k % stride).
HX_WIDE void saturateMixRaisingPeaksWide(int32_t* buf, uint32_t samples, uint32_t stride,
                                         uint32_t frames, std::atomic<int32_t>* peaks) {
    // No layout check is made here. The caller admits only strides 1, 2 and 4 with frames·stride
    // not past samples.
    const uint32_t counted = frames * stride;
    const __m256i low = _mm256_set1_epi32(-0x800000);
    const __m256i high = _mm256_set1_epi32(0x7FFFFF);
    __m256i highest = _mm256_setzero_si256(), lowest = _mm256_setzero_si256();
    uint32_t i = 0;
    for (; i + 8 <= counted; i += 8) {
        const __m256i a = _mm256_min_epi32(_mm256_max_epi32(loadWide(buf + i), low), high);
        highest = _mm256_max_epi32(highest, a);
        lowest = _mm256_min_epi32(lowest, a);
        storeWide(buf + i, _mm256_slli_epi32(a, 8));
    }
    int32_t top[8], bottom[8];
    storeWide(top, highest);
    storeWide(bottom, lowest);
    uint32_t largest[4] = {};
    // Eight lanes hold two, four or eight whole frames, so lane k folds into channel k % stride.
    for (uint32_t k = 0; k < 8; ++k)
        largest[k % stride] =
            std::max({largest[k % stride], uint32_t(top[k]), 0u - uint32_t(bottom[k])});
    finishMixRaisingPeaks(buf, i, samples, stride, counted, largest, peaks);
}

bool processorHasWideVectors() {
    return __builtin_cpu_supports("avx2");
}
#else
bool processorHasWideVectors() {
    return false;
}
#endif

} // namespace

bool DriverData::wideVectorsAvailable() {
    // Asked once. The static keeps the processor's answer for every later call.
    static const bool available = processorHasWideVectors();
    return available;
}

void DriverData::useWideVectors(bool on) {
    // Wide kernels are switched on only where the processor supports them, whatever is asked.
    mWide.store(on && wideVectorsAvailable(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Life

DriverData::DriverData(DriverSM* sharedArea)
    : mTablesLock(IOLockAlloc()), mClientsLock(IOLockAlloc()), mTables(defaultTables()),
      mExchange(mTables) {
    // Release pairs with the acquire loads that read the area back through sharedArea().
    m_pDriverSM.store(sharedArea, std::memory_order_release);
}

DriverData::~DriverData() {
    IOLockFree(mClientsLock);
    IOLockFree(mTablesLock);
}

DriverData* DriverData::create(DriverSM* sharedArea) {
    // The memory is zeroed before construction, so members without initialisers start at zero. Its
    // size must match the IOFree in release.
    void* memory = IOMalloc(sizeof(DriverData));
    if (!memory) return nullptr;
    std::memset(memory, 0, sizeof(DriverData));
    return new (memory) DriverData(sharedArea);
}

uint32_t DriverData::retain() {
    return mReferences.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t DriverData::release() {
    // Acquire-release, so the last releaser sees every other holder's writes before it destroys
    // the object.
    const uint32_t left = mReferences.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // Destruction mirrors create's placement new and IOMalloc, so only objects made by create
        // may reach zero here.
        this->~DriverData();
        IOFree(this, sizeof(DriverData));
    }
    return left;
}

void DriverData::sharedMemoryDestroyed() {
    // From now on sharedArea() returns null, and every path that publishes to the record checks
    // for that first.
    m_pDriverSM.store(nullptr, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Slot locks: kernel-private; the shared word is an advisory copy.

bool DriverData::tryLockSlot(uint32_t i) {
    uint32_t expected = 0;
    // The kernel-private word decides who holds the slot. The shared mLockCount only mirrors it.
    if (!mSlots[i].lock.compare_exchange_strong(expected, 1, std::memory_order_acquire))
        return false;
    if (DriverSM* sm = sharedArea())
        store32(smAt(sm, slotOffset(i) + offsetof(ClientData, mLockCount)), 1);
    return true;
}

void DriverData::lockSlotWaiting(uint32_t i) {
    // The mixer holds a slot for one client's read at most.
    while (!tryLockSlot(i)) {
        IOLog("ClientData__detach !atomicCompareAndSwap32(&cCD.mLockCount, 0,1) returned false\n");
        IOSleep(1);
    }
}

void DriverData::unlockSlot(uint32_t i) {
    // The mirror is cleared while the lock is still held, so a new holder's 1 cannot be
    // overwritten by this 0.
    if (DriverSM* sm = sharedArea())
        store32(smAt(sm, slotOffset(i) + offsetof(ClientData, mLockCount)), 0);
    mSlots[i].lock.store(0, std::memory_order_release);
}

void DriverData::publishSlot(uint32_t i, int32_t id, uint32_t param, uint64_t token) {
    DriverSM* sm = sharedArea();
    if (!sm) return;
    store32(smAt(sm, slotOffset(i) + offsetof(ClientData, mClientIdentifier)), uint32_t(id));
    store32(smAt(sm, slotOffset(i) + offsetof(ClientData, mParameter)), param);
    store64(smAt(sm, slotOffset(i) + offsetof(ClientData, mClient)), token);
    // The ring word is always published as 0.
    store64(smAt(sm, slotOffset(i) + offsetof(ClientData, mRing)), 0);
}

uint32_t DriverData::slotState(int slot) const {
    // Slots out of range read as laid out, never as running.
    if (slot < 0 || slot >= int(kDriverDataSlots)) return kAttachLaidOut;
    return mSlots[slot].state.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Clients

bool DriverData::attachClient(IOUserClient* client, AudioSM* ring, int id, int& slot,
                              uint32_t param, uint64_t clientToken,
                              const AudioSMGeometry* geometry) {
    // Without a shared area there is nothing to publish into, so the attach fails before taking
    // any slot.
    if (!client || !sharedArea()) return false;
    IOLockLock(mClientsLock);
    uint32_t i = 0;
    for (; i < kDriverDataSlots; ++i) {
        IOUserClient* expected = nullptr;
        // The first empty slot is claimed atomically, because real-time paths read client without
        // mClientsLock.
        if (mSlots[i].client.compare_exchange_strong(expected, client, std::memory_order_acq_rel))
            break;
    }
    if (i == kDriverDataSlots) {
        IOLockUnlock(mClientsLock);
        return false;
    }
    // The slot holds its own reference, which detach gives back outside the lock.
    client->retain();
    Slot& s = mSlots[i];
    // Holding the slot keeps the mixer from reading it while its token, ring and state change.
    lockSlotWaiting(i);
    // Without a given token, the counter's next value plus one is used.
    s.token = clientToken ? clientToken : mNextToken.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ring) {
        // The ring was just laid out by the kernel; its geometry is derived
        // again from the counts (always a layout inside the ring), never
        // taken from the record's lengths.
        const AudioSMGeometry g =
            geometry ? *geometry
                     : AudioSMGeometry::forLayout(
                           load32(AUDIOSM_CAT(ring, AudioSM, mChannelsPerFrame)),
                           load32(AUDIOSM_CAT(ring, AudioSM, mExtraBytesPerFrame)));
        s.ring.bind(ring, g);
        // Both the ring's word and the kernel state say "requested". rtsCheckAttachClients starts
        // the ring at a cycle's position.
        s.ring.store32At(offsetof(AudioSM, mAttachState), kAttachRequested, __ATOMIC_RELEASE);
        s.state.store(kAttachRequested, std::memory_order_release);
        // Set after the state, so a path that sees hasRing also sees the ring bound and its state.
        s.hasRing.store(true, std::memory_order_release);
    } else {
        // A slot without a ring is never read by the mixer.
        s.state.store(kAttachLaidOut, std::memory_order_release);
        s.hasRing.store(false, std::memory_order_release);
    }
    publishSlot(i, id, param, s.token);
    unlockSlot(i);
    slot = int(i);
    // The count is published only after the slot is fully set up and unlocked.
    const int32_t n = mAttachedCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (DriverSM* sm = sharedArea())
        store32(smAt(sm, offsetof(DriverSM, mAttachedClients)), uint32_t(n));
    IOLockUnlock(mClientsLock);
    return true;
}

// The caller holds mClientsLock. Everything is cleared under the slot lock before the client
// pointer is released.
IOUserClient* DriverData::detachSlotLocked(uint32_t i) {
    Slot& s = mSlots[i];
    lockSlotWaiting(i);
    s.state.store(kAttachLaidOut, std::memory_order_release);
    s.hasRing.store(false, std::memory_order_release);
    s.ring.unbind();
    s.token = 0;
    if (DriverSM* sm = sharedArea()) {
        store32(smAt(sm, slotOffset(i) + offsetof(ClientData, mClientIdentifier)), 0);
        store64(smAt(sm, slotOffset(i) + offsetof(ClientData, mClient)), 0);
        store64(smAt(sm, slotOffset(i) + offsetof(ClientData, mRing)), 0);
    }
    // An already empty slot returns null here and leaves the count unchanged.
    IOUserClient* c = s.client.exchange(nullptr, std::memory_order_acq_rel);
    unlockSlot(i);
    if (!c) return nullptr;
    const int32_t n = mAttachedCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (DriverSM* sm = sharedArea())
        store32(smAt(sm, offsetof(DriverSM, mAttachedClients)), uint32_t(n));
    return c;
}

bool DriverData::detachClient(IOUserClient* client) {
    if (!client) return false;
    IOUserClient* detached = nullptr;
    IOLockLock(mClientsLock);
    // Stops at the first slot holding this client.
    for (uint32_t i = 0; i < kDriverDataSlots && !detached; ++i)
        if (mSlots[i].client.load(std::memory_order_acquire) == client)
            detached = detachSlotLocked(i);
    IOLockUnlock(mClientsLock);
    // The slot's reference, given back outside the lock: it may be the last.
    if (detached) detached->release();
    return detached != nullptr;
}

void DriverData::detachAllClients() {
    // Detached clients are collected so that their references are given back after the lock, as in
    // detachClient.
    IOUserClient* detached[kDriverDataSlots] = {};
    IOLockLock(mClientsLock);
    for (uint32_t i = 0; i < kDriverDataSlots; ++i)
        if (mSlots[i].client.load(std::memory_order_acquire)) detached[i] = detachSlotLocked(i);
    IOLockUnlock(mClientsLock);
    for (IOUserClient* c : detached)
        if (c) c->release();
}

bool DriverData::isClientAttached(IOUserClient* client) const {
    if (!client) return false;
    // No lock is taken, so the answer is a snapshot that an attach or detach can change at once.
    for (const Slot& s : mSlots)
        if (s.client.load(std::memory_order_acquire) == client) return true;
    return false;
}

int DriverData::countClients() const {
    // Reads 0 once the shared memory is gone, even with slots still attached.
    return sharedArea() ? mAttachedCount.load(std::memory_order_acquire) : 0;
}

void DriverData::reinitClientsForStreaming(QnChannelSettings& settings, uint32_t extra) {
    // Rings are laid out for the output channel count, or for the input count when there are no
    // outputs.
    const uint32_t channels = settings.OutChannels ? settings.OutChannels : settings.InChannels;
    IOLockLock(mClientsLock);
    for (uint32_t i = 0; i < kDriverDataSlots; ++i) {
        Slot& s = mSlots[i];
        if (!s.client.load(std::memory_order_acquire) || !s.hasRing.load(std::memory_order_acquire))
            continue;
        lockSlotWaiting(i);
        // Checked again under the slot lock, since the unlocked check above can be stale.
        if (s.hasRing.load(std::memory_order_acquire)) {
            const bool running = s.state.load(std::memory_order_acquire) == kAttachRunning;
            if (running) IOLog("...found attached client\n");
            // The ring's geometry is replaced by the new layout. From here on, reads are bounded
            // by it.
            s.ring._init(channels, settings.Frequency, extra);
            // A running ring restarts at the device's position on the next
            // cycle; the others wait for their client to ask again.
            const uint32_t next = running ? kAttachRequested : kAttachLaidOut;
            s.ring.store32At(offsetof(AudioSM, mAttachState), next, __ATOMIC_RELEASE);
            s.state.store(next, std::memory_order_release);
        }
        unlockSlot(i);
    }
    IOLockUnlock(mClientsLock);
}

// ---------------------------------------------------------------------------
// Settings

void DriverData::setConverters(USB_ENC_FNC converter, const QnChannelSettings& settings) {
    // An input count of 0 is taken as 1.
    mInputChannels = settings.InChannels ? settings.InChannels : 1;
    mOutputChannels = settings.OutChannels;
    // Release pairs with rtsIsocOutput's acquire load of the converter.
    mConverter.store(converter, std::memory_order_release);
    IOLockLock(mTablesLock);
    drainMixerLogLocked();
    IOLockUnlock(mTablesLock);
}

void DriverData::setOutMixer(OUT_MIXER_FNC mixer) {
    mOutMixer.store(mixer, std::memory_order_release);
    IOLockLock(mTablesLock);
    drainMixerLogLocked();
    IOLockUnlock(mTablesLock);
}

void DriverData::publishTablesLocked() {
    drainMixerLogLocked();
    // The new generation makes the next packet's table take write a log record.
    ++mTables.generation;
    mExchange.publish(mTables);
}

void DriverData::drainMixerLogLocked() {
    // The real-time path advances only head, and this drain advances only tail. Unsigned counters
    // wrap, and indices are taken modulo kLogRing.
    const uint32_t head = mLogHead.load(std::memory_order_acquire);
    uint32_t tail = mLogTail.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        // Records beyond kLogKept are counted as lost instead of kept.
        if (mLog.size() < kLogKept)
            mLog.push_back(mLogRing[tail % kLogRing]);
        else
            mLogLost.fetch_add(1, std::memory_order_relaxed);
    }
    // Released so that the real-time path sees the room freed by this drain.
    mLogTail.store(tail, std::memory_order_release);
}

std::vector<MixerTableRecord> DriverData::mixerTableLog() {
    IOLockLock(mTablesLock);
    drainMixerLogLocked();
    // Copied under the lock, so the caller gets a stable log.
    std::vector<MixerTableRecord> log = mLog;
    IOLockUnlock(mTablesLock);
    return log;
}

QN_Fraction DriverData::leftFraction(uint32_t ch) const {
    IOLockLock(mTablesLock);
    // The index wraps, so channel 33 reads channel 1.
    const QN_Fraction f = mTables.left[ch % 32];
    IOLockUnlock(mTablesLock);
    return f;
}

QN_Fraction DriverData::rightFraction(uint32_t ch) const {
    IOLockLock(mTablesLock);
    const QN_Fraction f = mTables.right[ch % 32];
    IOLockUnlock(mTablesLock);
    return f;
}

bool DriverData::setMixerFraction(QN_MixerFraction& fraction) {
    // Channels outside 0..31 are rejected, and nothing changes.
    if (fraction.nChannel < 0 || fraction.nChannel > 31) return false;
    // Zero denominators become 1 in the caller's own structure as well.
    if (fraction.nFractionLeft.nDenominator == 0) fraction.nFractionLeft.nDenominator = 1;
    if (fraction.nFractionRight.nDenominator == 0) fraction.nFractionRight.nDenominator = 1;
    IOLockLock(mTablesLock);
    mTables.left[fraction.nChannel] = fraction.nFractionLeft;
    mTables.right[fraction.nChannel] = fraction.nFractionRight;
    publishTablesLocked();
    IOLockUnlock(mTablesLock);
    return true;
}

void DriverData::setMixerFractions(QN_MixerFractions& fractions) {
    IOLockLock(mTablesLock);
    // Zero denominators never reach the mixer's division.
    for (uint32_t n = 0; n < 32; ++n) {
        // Copies are fixed, so unlike setMixerFraction the caller's tables are left as given.
        QN_Fraction l = fractions.mMixerFractionLeft[n], r = fractions.mMixerFractionRight[n];
        if (!l.nDenominator) l.nDenominator = 1;
        if (!r.nDenominator) r.nDenominator = 1;
        mTables.left[n] = l;
        mTables.right[n] = r;
    }
    publishTablesLocked();
    IOLockUnlock(mTablesLock);
}

void DriverData::setRoutingMatrix(const char* routing) {
    if (!routing) return;
    IOLockLock(mTablesLock);
    // sizeof(mTables.routing) bytes are copied, so the caller must supply at least that many.
    std::memcpy(mTables.routing, routing, sizeof(mTables.routing));
    publishTablesLocked();
    IOLockUnlock(mTablesLock);
}

void DriverData::notifyChange(int slot, ESyncNotification code) {
    if (slot < 0 || slot >= int(kDriverDataSlots)) return;
    // Waits for the slot. The notification is written only to a bound ring.
    lockSlotWaiting(uint32_t(slot));
    if (mSlots[slot].hasRing.load(std::memory_order_acquire))
        mSlots[slot].ring.store32At(offsetof(AudioSM, mSyncNotification), code);
    unlockSlot(uint32_t(slot));
}

void DriverData::readOutputPeaks(int32_t* out, uint32_t channels) {
    for (uint32_t c = 0; c < channels && c < 32; ++c)
        out[c] = mPeaks[c].exchange(0, std::memory_order_relaxed);
}

void DriverData::peekOutputPeaks(int32_t* out, uint32_t channels) const {
    for (uint32_t c = 0; c < channels && c < 32; ++c)
        out[c] = mPeaks[c].load(std::memory_order_relaxed);
}

void DriverData::setOwners(uint64_t outputOwner, uint64_t privateDataOwner) {
    // An owner of 0 means none. The mixer tests each owner for nonzero before using it.
    mOutputOwner.store(outputOwner, std::memory_order_relaxed);
    mPrivateDataOwner.store(privateDataOwner, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Real time

void DriverData::ClientData__rtsIsocOutputSamples(ClientDataIOInfo* info, uint64_t position,
                                                  uint8_t* extra) {
    // Called from mixClients with the slot locked and running.
    Slot& s = mSlots[info->slot];
    const AudioSMGeometry& g = s.ring.geometry();
    int32_t* dst = info->destination;
    const uint64_t need = uint64_t(info->frames) * g.channels;
    // A client is silenced only when an exclusive owner is set and this slot's token is not it.
    const bool silenced = info->exclusiveOutputOwner && s.token != info->exclusiveOutputOwner;
    // A client that is not the exclusive owner is consumed, not heard; so is
    // a ring whose frames do not fit this cycle's block.
    if (silenced || need > info->uSamples) {
        // info.clear is audioInt32Clear for the first ring read in a cycle and audioInt32ClearNot
        // after that. dst becomes null, so readAt moves no audio.
        info->clear(dst, info->uSamples);
        dst = nullptr;
    } else if (need < info->uSamples) {
        // Example: 3 channels, 64 frames, 256 samples. need is 192, and the last 64 samples are
        // cleared.
        info->clear(dst + need, info->uSamples - uint32_t(need));
    }
    // Extra bytes go only to the private-data owner. Any other ring's extra stays in place.
    uint8_t* extraDst =
        (extra && info->privateDataOwner && s.token == info->privateDataOwner) ? extra : nullptr;
    // Only frames that are actually heard count toward the statistic.
    if (dst) countMixedUnwritten(s, position, info->frames);
    // Runs for silenced rings too, so their extra data is still read.
    s.ring.readAt(position, dst, info->frames, info->copy, extraDst);
}

// A statistic only: it changes nothing of what is mixed or when. The frames
// of this read at or past the end the client had written when the read
// began (the end is published after the frames it covers). Before the
// client's first write since the attach nothing is counted: what it never
// wrote ahead of its first buffer is no output of it. What was mixed then
// is kept, and once the first write shows, its frames that land within it
// (the client wrote them where the kernel had already mixed the ring: they
// were never heard) count once.
void DriverData::countMixedUnwritten(Slot& s, uint64_t position, uint32_t frames) {
    // Acquire pairs with the client's release of its position. A position still at the attach
    // position means no write since the attach.
    const uint64_t framePos = s.ring.load64At(offsetof(AudioSM, mFramePos), __ATOMIC_ACQUIRE);
    if (framePos == s.attachFramePos) {
        if (!s.mixedBeforeWrite) {
            s.mixedBeforeWrite = true;
            s.mixedBeforeWriteFrom = position;
            s.mixedBeforeWriteEnd = position;
        }
        // Signed differences keep these comparisons right across wrap-around.
        if (int64_t(position + frames - s.mixedBeforeWriteEnd) > 0)
            s.mixedBeforeWriteEnd = position + frames;
        return;
    }
    // End of what the client has written: its position plus its write offset.
    const uint64_t end = framePos + s.ring.load64At(offsetof(AudioSM, mWriteOffset));
    if (!s.firstWriteSeen) {
        // The writes since the attach fill the ring from the attach
        // position on at the write offset, up to the end.
        s.firstWriteSeen = true;
        // Example: attach 1000, framePos 1512, offset 256 gives end 1768 and start 1256. Mixed
        // 1000..1300 then counts 1300−1256 = 44 frames.
        const uint64_t start = end - (framePos - s.attachFramePos);
        const uint64_t from =
            int64_t(s.mixedBeforeWriteFrom - start) > 0 ? s.mixedBeforeWriteFrom : start;
        const uint64_t to = int64_t(s.mixedBeforeWriteEnd - end) < 0 ? s.mixedBeforeWriteEnd : end;
        if (s.mixedBeforeWrite && int64_t(to - from) > 0)
            mMixedUnwritten.fetch_add(to - from, std::memory_order_relaxed);
    }
    // Example: position 1700, 128 frames, end 1768 gives 60 frames read past the end. The count is
    // capped at frames.
    const int64_t past = int64_t(position + frames - end);
    if (past > 0)
        mMixedUnwritten.fetch_add(std::min<uint64_t>(uint64_t(past), frames),
                                  std::memory_order_relaxed);
}

uint32_t DriverData::mixClients(DriverSM* /*sm*/, int32_t* dst, uint32_t samples, uint64_t position,
                                uint32_t frames, uint8_t* extra) {
    ClientDataIOInfo info{};
    info.copy = audioInt32CopySet;
    info.clear = audioInt32Clear;
#if defined(__x86_64__) && defined(__GNUC__)
    // The wide copy-add produces the same wrap-around sums as the narrow one.
    const AudioCopyFunc add =
        mWide.load(std::memory_order_relaxed) ? copyAddWide : audioInt32CopyAdd;
#else
    const AudioCopyFunc add = audioInt32CopyAdd;
#endif
    info.destination = dst;
    info.uSamples = samples;
    info.frames = frames;
    // Owners are read once, so every ring in this cycle is judged by the same owner.
    info.exclusiveOutputOwner = mOutputOwner.load(std::memory_order_relaxed);
    info.privateDataOwner = mPrivateDataOwner.load(std::memory_order_relaxed);
    uint32_t read = 0;
    for (uint32_t i = 0; i < kDriverDataSlots; ++i) {
        // Rings that are not running are skipped without taking their lock.
        if (mSlots[i].state.load(std::memory_order_acquire) != kAttachRunning) continue;
        // Only tried: a slot held elsewhere is skipped for this cycle and logged, never waited
        // for.
        if (!tryLockSlot(i)) {
            IOLog("ClientData__isAttachedLocked atomicCompareAndSwap32(&cCDInfo.pCD->mLockCount, "
                  "0,1) returned false\n");
            continue;
        }
        // Checked again under the lock, since a detach or relayout may have run in between.
        if (mSlots[i].state.load(std::memory_order_acquire) == kAttachRunning &&
            mSlots[i].hasRing.load(std::memory_order_acquire)) {
            info.slot = i;
            ClientData__rtsIsocOutputSamples(&info, position, extra);
            ++read;
            // The first ring read sets the buffer. Every later ring adds into it, with the "not"
            // clear in place of the clear.
            info.copy = add;
            info.clear = audioInt32ClearNot;
        }
        unlockSlot(i);
    }
    // 0 means dst was never written, so each caller clears it itself.
    return read;
}

void DriverData::rtsIsocOutput(char* wire, uint32_t bytes, uint64_t position, uint32_t frames,
                               uint8_t* extra) {
    DriverSM* sm = sharedArea();
    if (!sm) return;
    // With no clients attached, the packet is sent as silence.
    if (mAttachedCount.load(std::memory_order_acquire) <= 0) {
        if (wire) std::memset(wire, 0, bytes);
        return;
    }
    const USB_ENC_FNC converter = mConverter.load(std::memory_order_acquire);
    // Without a converter the wire is left untouched.
    if (!converter) return;
    // Called with null buffers, the converter gives the sample count that the byte count holds.
    const uint32_t samples = converter(nullptr, nullptr, bytes);
    // Both bounds keep the mix buffer and the wire within their sizes.
    if (samples > ISOC_TEMP_SAMPLES) {
        IOLog("cCDInfo.uSamples:%08X > ISOC_TEMP_SAMPLES", samples);
        return;
    }
    if (bytes > kMaxWireBytes) {
        IOLog("uBytes:%d > ISOC_TEMP_SAMPLES*3", int(bytes));
        return;
    }
    // A packet without frames has nothing to mix and no peaks.
    if (frames == 0) return;
    if (mixClients(sm, mMixBuffer, samples, position, frames, extra)) {
        // Channels per frame, for example 512 samples / 64 frames = 8. That goes to the two-pass
        // fallback.
        const uint32_t stride = samples / frames;
#if defined(__x86_64__) && defined(__GNUC__)
        // The same layout check the narrow kernel makes for itself, since the wide kernel makes
        // none.
        if (mWide.load(std::memory_order_relaxed) && (stride == 1 || stride == 2 || stride == 4) &&
            frames * stride <= samples)
            saturateMixRaisingPeaksWide(mMixBuffer, samples, stride, frames, mPeaks);
        else
#endif
            saturateMixRaisingPeaks(mMixBuffer, samples, stride, frames, mPeaks);
    } else {
        // No ring was read, so the buffer is cleared here. Raising peaks on zeros only lifts
        // negative peaks to 0.
        audioInt32Clear(mMixBuffer, samples);
        raisePeaks(mMixBuffer, samples / frames, frames, mPeaks);
    }
    // One set of tables for the whole packet.
    const OUT_MIXER_FNC mixer = mOutMixer.load(std::memory_order_acquire);
    // Channels are passed as 0 when there is no mixer, so the log records that no mixer ran.
    MixerTables& tables = rtsTakeMixerTables(mixer ? samples / frames : 0, position, frames);
    if (mixer)
        mixer(reinterpret_cast<u_int32_t*>(mMixBuffer), frames, tables.left, tables.right,
              tables.routing);
    // The converter encodes the whole mixed buffer into the wire bytes.
    converter(wire, mMixBuffer, bytes);
}

MixerTables& DriverData::rtsTakeMixerTables(uint32_t channels, uint64_t position, uint32_t frames) {
    MixerTables& t = mExchange.take();
    // Example: the last packet at 1000 with 64 frames expects 1064. A packet at 1064 with the same
    // tables and channels writes no record; one at 1200 writes one.
    const bool logged =
        t.generation == mLoggedGeneration && channels == mLoggedChannels && position == mNextFrame;
    mNextFrame = position + frames;
    if (logged) return t;
    mLoggedGeneration = t.generation;
    mLoggedChannels = channels;
    const uint32_t head = mLogHead.load(std::memory_order_relaxed);
    // When the ring is full the record is dropped and counted as lost. Because the generation is
    // already noted, that change is never logged later.
    if (head - mLogTail.load(std::memory_order_acquire) >= kLogRing) {
        mLogLost.fetch_add(1, std::memory_order_relaxed);
        return t;
    }
    MixerTableRecord& r = mLogRing[head % kLogRing];
    r.firstFrame = position;
    r.generation = t.generation;
    r.channels = channels;
    // At most kMixerLogChannels channels are recorded, and the rest are zero.
    const uint32_t kept = std::min(channels, kMixerLogChannels);
    for (uint32_t c = 0; c < kMixerLogChannels; ++c) {
        r.left[c] = c < kept ? t.left[c] : QN_Fraction{};
        r.right[c] = c < kept ? t.right[c] : QN_Fraction{};
    }
    // One routing entry per pair. Pair k is kept only if its first channel, 2k, is among those
    // recorded.
    for (uint32_t k = 0; k < kMixerLogChannels / 2; ++k)
        r.routing[k] = 2 * k < kept ? uint8_t(t.routing[k]) : 0;
    // Released after the record is filled. The drain acquires head before reading it.
    mLogHead.store(head + 1, std::memory_order_release);
    return t;
}

void DriverData::rtsBulkOutput(int32_t* pcm, uint32_t samples, uint64_t position, uint32_t frames) {
    DriverSM* sm = sharedArea();
    if (!sm || !pcm) return;
    // With no clients or no frames, the buffer is zeroed as silence.
    if (mAttachedCount.load(std::memory_order_acquire) <= 0 || frames == 0) {
        std::memset(pcm, 0, size_t(samples) * 4);
        return;
    }
    if (mixClients(sm, pcm, samples, position, frames, nullptr))
        audioInt32Saturate(pcm, samples);
    else
        audioInt32Clear(pcm, samples);
}

void DriverData::rtsInterruptOutput(int32_t* pcm, uint32_t samples, uint64_t position,
                                    uint32_t frames) {
    // Interrupt output mixes exactly as bulk output does.
    rtsBulkOutput(pcm, samples, position, frames);
}

void DriverData::rtsCheckAttachClients(uint64_t sampleTime, uint64_t position, uint64_t hostTime) {
    if (!sharedArea()) {
        IOLog("!!! m_pDriverSM NULL");
        return;
    }
    for (uint32_t i = 0; i < kDriverDataSlots; ++i) {
        Slot& s = mSlots[i];
        // The lock is only tried, so a held slot waits for the next cycle.
        if (!s.hasRing.load(std::memory_order_acquire) || !tryLockSlot(i)) continue;
        if (s.hasRing.load(std::memory_order_acquire)) {
            uint32_t st = s.state.load(std::memory_order_acquire);
            // After a relayout the client asks again by writing 2 or 3.
            if (st == kAttachLaidOut) {
                const uint32_t asked =
                    s.ring.load32At(offsetof(AudioSM, mAttachState), __ATOMIC_ACQUIRE);
                // Only the two request values restart a laid-out ring. Anything else the client
                // wrote leaves it laid out.
                if (asked == kAttachRequested || asked == kAttachRequestedAlt)
                    st = kAttachRequested;
            }
            if (st == kAttachRequested || st == kAttachRequestedAlt) {
                IOLog("@%lld DriverData::rtsCheckAttachClients, client %d framePos %d timestamp "
                      "%llu\n",
                      (long long)(mach_absolute_time() / 1000000), int(i), int(sampleTime),
                      (unsigned long long)hostTime);
                // The ring restarts at the device's sample time. Its position words are set before
                // the ring's running state is released.
                s.ring.store64At(offsetof(AudioSM, mClientFramePos), sampleTime);
                s.ring.store64At(offsetof(AudioSM, mFramePos), sampleTime, __ATOMIC_RELEASE);
                s.ring.store64At(offsetof(AudioSM, mAttachTimeStamp), hostTime);
                s.ring.store64At(offsetof(AudioSM, mAttachFramePos), sampleTime);
                s.ring.store64At(offsetof(AudioSM, mAttachOutFramePos), position);
                s.ring.store32At(offsetof(AudioSM, mAttachState), kAttachRunning, __ATOMIC_RELEASE);
                // Resets the private state that countMixedUnwritten measures from.
                s.attachFramePos = sampleTime;
                s.mixedBeforeWrite = false;
                s.firstWriteSeen = false;
                // Stored last, so mixClients reads a ring only after its restart words are in
                // place.
                s.state.store(kAttachRunning, std::memory_order_release);
            }
            // Written each cycle for every bound ring, running or not.
            s.ring.store64At(offsetof(AudioSM, mKernelOutFramePos), position);
        }
        unlockSlot(i);
    }
}

void DriverData::rtsGetMinAvailableFrames(int& minimum, int& clients, uint64_t position) {
    // Both stay 0 when no ring is examined.
    minimum = 0;
    clients = 0;
    if (!sharedArea()) {
        IOLog("rtsGetMinAvailableFrames pDriverSM NULL!!!\n");
        return;
    }
    for (uint32_t i = 0; i < kDriverDataSlots; ++i) {
        Slot& s = mSlots[i];
        if (!s.client.load(std::memory_order_acquire) || !s.hasRing.load(std::memory_order_acquire))
            continue;
        if (!tryLockSlot(i)) continue;
        if (s.hasRing.load(std::memory_order_acquire)) {
            const uint64_t end = s.ring.load64At(offsetof(AudioSM, mFramePos), __ATOMIC_ACQUIRE) +
                                 s.ring.load64At(offsetof(AudioSM, mWriteOffset));
            // Frames the client is ahead of the device, as a signed 32-bit value. An end of 1000
            // at position 1064 gives −64.
            const int lead = int(int32_t(uint32_t(end - position)));
            // The first ring seen sets the minimum. After that only smaller leads replace it.
            if (clients == 0 || lead < minimum) minimum = lead;
            ++clients;
        }
        unlockSlot(i);
    }
}
