// Stream formats: the lists a direction offers, the current format, the
// per-model channel overrides and the configuration search.
#include "abi/DeviceFamilies.h"
#include "abi/VIDPID.h"
#include "device/QnAudioPluginClassCommons.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Entries are emitted in this rate order, and each rate appears only when the configuration index
// offers it.
constexpr uint32_t kListRates[] = {32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000};
constexpr uint32_t kResolutions[] = {16, 20, 24, 32};
constexpr AudioFormatFlags kFlagsAC3 = 12;

// Packed layout: one frame per packet, bytes per frame = sampleBytes × channels, e.g. 3 bytes × 2
// channels gives 6.
AudioStreamBasicDescription makeFormat(double rate, AudioFormatID id, AudioFormatFlags flags,
                                       uint32_t bits, uint32_t sampleBytes, uint32_t channels) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = id;
    d.mFormatFlags = flags;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bits;
    d.mBytesPerFrame = d.mBytesPerPacket = sampleBytes * channels;
    return d;
}

// Rates at which getStreamFormat may borrow the pending channel count on a device that is not
// USB2.
bool isHighUSB1Rate(uint32_t rate) {
    return rate == 88200 || rate == 96000;
}

} // namespace

// The overrides run in order and the last one wins, e.g. a six-channel product in the
// eight-in/six-out family ends with 8 inputs and 6 outputs.
void QnAudioPluginClassCommons::applyChannelOverrides(bool isInput, uint32_t* channels) const {
    uint16_t p = product();
    if (isSixChannelProduct() && !isInput) *channels = 6;
    if (DeviceFamilies::contains(DeviceFamilies::kSorvikEightInSixOut, vendor(), p))
        *channels = isInput ? 8 : 6;
    if (DeviceFamilies::contains(DeviceFamilies::kSorvikTenInTwelveOut, vendor(), p))
        *channels = isInput ? 10 : 12;
}

void QnAudioPluginClassCommons::updateChannelsToReport(QnChannelSettings* reported,
                                                       const QnChannelSettings* current) {
    *reported = *current;
    // An output-only device reports no input even when the kernel has input channels.
    if (isOutputOnly() && reported->InChannels != 0) reported->InChannels = 0;
    applyChannelOverrides(true, &reported->InChannels);
    applyChannelOverrides(false, &reported->OutChannels);
}

// Example: loopCount 4 on a product with no overrides and maxChannels 2 lists 2 channels.
uint32_t QnAudioPluginClassCommons::listedChannels(bool isInput, uint32_t loopCount,
                                                   uint32_t maxChannels) const {
    uint32_t channels = loopCount;
    if (isInput && isOutputOnly()) channels = 0;
    applyChannelOverrides(isInput, &channels);
    // Unlike applyChannelOverrides, this forces 6 on the input side as well.
    if (isSixChannelProduct()) channels = 6;
    return channels < maxChannels ? channels : maxChannels;
}

// Walks the offered formats in list order, writing at most capacity entries
// (none when out is null); returns how many there are.
uint32_t QnAudioPluginClassCommons::walkFormats(bool isInput, bool isPhysical, uint32_t maxChannels,
                                                AudioStreamBasicDescription* out,
                                                uint32_t capacity) {
    uint32_t n = 0;
    auto emit = [&](const AudioStreamBasicDescription& d) {
        if (out && n < capacity) out[n] = d;
        ++n;
    };
    // While the rate is locked, only the kernel's rate is listed.
    const bool locked = isRateLocked();
    const uint32_t lockedRate = kernelRate();
    const FormatIndex index(mInfo, 0, !isInput);
    for (uint32_t rate : kListRates) {
        if (locked && rate != lockedRate) continue;
        // Channel span searched: 2..8 by default, only the reported count on Sorvik Farlane, up to
        // 32 when Merrow compatible, and from 1 at 88.2 kHz and above otherwise.
        uint32_t first = 2, last = 8;
        if (isSorvikFarlaneDevice())
            first = last = isInput ? mReported.InChannels : mReported.OutChannels;
        else if (isMerrowCompatible())
            last = 32;
        else if (rate >= 88200)
            first = 1;
        uint32_t before = n;
        for (uint32_t ch = first; ch <= last && ch <= 255; ++ch) {
            for (uint32_t bits : kResolutions) {
                // Physical lists every matching resolution; virtual lists a float and an int32
                // entry for the first match and then breaks, e.g. a 2-channel setting found at 16
                // and 24 bits gives two entries either way.
                if (!index.found(rate, bits, ch, false)) continue;
                const uint32_t written = listedChannels(isInput, ch, maxChannels);
                if (isPhysical) {
                    emit(makeFormat(rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger,
                                    bits, uint32_t(getBytesFromBits(int(bits))), written));
                    continue;
                }
                emit(makeFormat(rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat, 32, 4,
                                written));
                emit(makeFormat(rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger, 32, 4,
                                written));
                break;
            }
        }
        // The AC-3 entry the count includes is written too, so no entry of
        // the caller's array stays undefined.
        if (n != before && isAC3compatible())
            emit(makeFormat(rate, kAudioFormat60958AC3, kFlagsAC3, 16, 2, 2));
    }
    // The count includes entries past capacity, so a null out gives the full size.
    return n;
}

uint32_t QnAudioPluginClassCommons::getStreamFormatNum(bool isInput, bool isPhysical) {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    if (isInput && isOutputOnly()) return 0;
    // In this mode the single entry is the one getStreamFormat returns.
    if (allowCurrentSROnly()) return 1;
    // ~0u disables the channel cap; the cap changes channel values only, never the number of
    // entries.
    return walkFormats(isInput, isPhysical, ~0u, nullptr, 0);
}

OSStatus QnAudioPluginClassCommons::getStreamFormats(bool isInput,
                                                     AudioStreamBasicDescription* descriptions,
                                                     uint32_t count, bool isPhysical,
                                                     uint32_t maxChannels) {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    // getStreamFormatNum takes mDeviceMutex again on this thread, so DeviceMutex has to be
    // re-entrant; count must equal the current total exactly.
    if (count != getStreamFormatNum(isInput, isPhysical)) return kIOReturnBadArgument;
    if (count == 0) return 0;
    if (!descriptions) return kIOReturnBadArgument;
    if (allowCurrentSROnly()) return getStreamFormat(isInput, descriptions, isPhysical, ~0u);
    walkFormats(isInput, isPhysical, maxChannels, descriptions, count);
    return 0;
}

OSStatus QnAudioPluginClassCommons::getAvailableFormats(bool isInput,
                                                        AudioStreamRangedDescription* ranged,
                                                        uint32_t count, bool isPhysical,
                                                        uint32_t maxChannels) {
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    if (count != getStreamFormatNum(isInput, isPhysical)) return kIOReturnBadArgument;
    if (count == 0) return 0;
    if (!ranged) return kIOReturnBadArgument;
    // Filled through getStreamFormats, which repeats the count check under the lock.
    std::vector<AudioStreamBasicDescription> formats(count);
    OSStatus status = getStreamFormats(isInput, formats.data(), count, isPhysical, maxChannels);
    if (status != 0) return status;
    for (uint32_t i = 0; i < count; ++i) {
        ranged[i].mFormat = formats[i];
        // Each entry covers a single rate: minimum equals maximum.
        ranged[i].mSampleRateRange.mMinimum = formats[i].mSampleRate;
        ranged[i].mSampleRateRange.mMaximum = formats[i].mSampleRate;
    }
    return 0;
}

OSStatus QnAudioPluginClassCommons::getStreamFormat(bool isInput, AudioStreamBasicDescription* d,
                                                    bool isPhysical, uint32_t maxChannels) {
    // The state-change handler and setSettings rewrite the records under
    // the device mutex: one format is read from one consistent record.
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    DriverSM* sm = mHost.hostDriverSM();
    if (!sm) return kIOReturnNoDevice;
    if (!d) return kIOReturnBadArgument;
    // Slot 1 holds the input format and slot 0 the output format.
    const DirectionFormat& f = mFormat[isInput ? 1 : 0];
    AudioFormatID id = isPhysical ? f.physicalID : f.virtualID;
    AudioFormatFlags flags =
        isPhysical ? (id == kAudioFormat60958AC3 ? kFlagsAC3 : kAudioFormatFlagIsSignedInteger)
                   : f.virtualFlags;
    uint32_t channels, bits;
    const uint32_t kernelBits =
        isInput ? sm->mChannelSettings.InResolution : sm->mChannelSettings.OutResolution;
    // While a change is waiting, its channels and bits are used; otherwise channels come from
    // mReported (virtual side or Farlane 1) or mCurrent, and bits from the kernel.
    if (mPendingDirection != 0) {
        channels = isInput ? mPending.InChannels : mPending.OutChannels;
        bits = isInput ? mPending.InResolution : mPending.OutResolution;
    } else {
        bool reported = !isPhysical || isSorvikFarlane1();
        const QnChannelSettings& s = reported ? mReported : mCurrent;
        channels = isInput ? s.InChannels : s.OutChannels;
        bits = kernelBits;
    }
    // AC-3 starts at two channels, before the cap and the six-channel override below.
    if (id == kAudioFormat60958AC3) channels = 2;
    uint32_t rate = mPendingDirection != 0 ? mPending.Frequency : mReported.Frequency;
    // A direction that reports no channels at 88.2 or 96 kHz on a non-USB2 device, outside the
    // control-panel processes, borrows a nonzero pending count.
    if (channels == 0 && isHighUSB1Rate(rate) && !isUSB2Device() && !isControlPanelOrAudioSetup()) {
        uint32_t pending = isInput ? mPending.InChannels : mPending.OutChannels;
        if (pending != 0) channels = pending;
    }
    if (channels > maxChannels) channels = maxChannels;
    // Six-channel products report 6 even past maxChannels.
    if (isSixChannelProduct()) channels = 6;
    uint32_t sampleBytes;
    if (!isPhysical && id != kAudioFormat60958AC3) {
        bits = 32;
        sampleBytes = 4;
    } else {
        int b = getBytesFromBits(int(bits));
        // A byte size of 3 or 4 is kept; any other result becomes 2.
        sampleBytes = b == 3 || b == 4 ? uint32_t(b) : 2;
    }
    *d = makeFormat(rate, id, flags, bits, sampleBytes, channels);
    return 0;
}
