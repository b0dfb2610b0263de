// The configuration search and the stream-format change.
#include "abi/DeviceFamilies.h"
#include "device/QnAudioPluginClassCommons.h"

#include <cstdio>
#include <syslog.h>

#include "platform/base/HXLog.h"

namespace {

// Tried in order when a format gives no usable rate; the first that scans wins.
constexpr uint32_t kRateZeroOrder[] = {32000, 44100,  48000,  64000, 88200,
                                       96000, 128000, 176400, 192000};
constexpr AudioFormatFlags kFlagsAC3 = 12;

bool isHighUSB1Rate(uint32_t rate) {
    return rate == 88200 || rate == 96000;
}

} // namespace

// Adjusts *s in place, scans configuration 0 for both directions and returns true when each
// direction is found or has 0 channels; results go out through whichever pointers are non-null.
bool QnAudioPluginClassCommons::usbFindConfiguration(bool isInput,
                                                     APIDeviceInfoScanResult* inResult,
                                                     APIDeviceInfoScanResult* outResult,
                                                     QnChannelSettings* s) {
    APIDeviceInfoScanResult in{}, out{};
    const bool mono = isMonoAtHighRateProduct();
    if (mono)
        std::fprintf(
            stderr,
            "In AUDIO_PLUGIN_CLASS::usbFindConfiguration Force Mono in high sample rate \n");
    if (!isUSB2Device()) {
        // At 88.2 or 96 kHz on a non-USB2 device: input with 1 channel sets OutChannels 1, with 2
        // clears OutChannels, otherwise InChannels is cleared; output with 1 sets InChannels 1,
        // with 2 clears InChannels, otherwise only a mono product clears OutChannels.
        if (isHighUSB1Rate(s->Frequency)) {
            if (isInput) {
                if (s->InChannels == 1)
                    s->OutChannels = 1;
                else if (s->InChannels == 2)
                    s->OutChannels = 0;
                else
                    s->InChannels = 0;
            } else if (s->OutChannels == 1) {
                s->InChannels = 1;
            } else if (s->OutChannels == 2) {
                s->InChannels = 0;
            } else if (mono) {
                s->OutChannels = 0;
            }
        } else if (mono) {
            if (s->InChannels == 0) s->InChannels = s->OutChannels;
            if (s->OutChannels == 0) s->OutChannels = s->InChannels;
        }
    }
    // The other direction takes the requested width, and at 48 kHz or below mono becomes stereo:
    // input at 44100 with InResolution 24 and OutChannels 1 gives OutResolution 24, OutChannels 2.
    if (isSymmetricProduct()) {
        uint32_t& otherBits = isInput ? s->OutResolution : s->InResolution;
        uint32_t& otherChannels = isInput ? s->OutChannels : s->InChannels;
        otherBits = isInput ? s->InResolution : s->OutResolution;
        if (s->Frequency <= 48000 && otherChannels == 1) otherChannels = 2;
    }
    in = scanAPIDeviceInfo(mInfo, 0, s->Frequency, s->InResolution, s->InChannels, false, false);
    out = scanAPIDeviceInfo(mInfo, 0, s->Frequency, s->OutResolution, s->OutChannels, false, true);
    // When only one direction was found, the other is retried at the found one's width and adopts
    // it on success; input at 24 bits failing while output at 16 is found is retried at 16.
    if (!in.mFound && out.mFound && s->InChannels != 0) {
        in = scanAPIDeviceInfo(mInfo, 0, s->Frequency, s->OutResolution, s->InChannels, false,
                               false);
        if (in.mFound) s->InResolution = s->OutResolution;
    } else if (in.mFound && !out.mFound && s->OutChannels != 0) {
        out =
            scanAPIDeviceInfo(mInfo, 0, s->Frequency, s->InResolution, s->OutChannels, false, true);
        if (out.mFound) s->OutResolution = s->InResolution;
    }
    if (inResult) *inResult = in;
    if (outResult) *outResult = out;
    return (in.mFound || s->InChannels == 0) && (out.mFound || s->OutChannels == 0);
}

void QnAudioPluginClassCommons::preprocessSetStreamFormat(AudioStreamBasicDescription* d,
                                                          bool isInput, bool /*isPhysical*/) {
    // For the multichannel family the current count for that direction replaces the requested one.
    if (d && DeviceFamilies::isSorvikMultiChannel(vendor(), product()))
        d->mChannelsPerFrame = isInput ? mCurrent.InChannels : mCurrent.OutChannels;
}

OSStatus QnAudioPluginClassCommons::setStreamFormat(bool isInput,
                                                    const AudioStreamBasicDescription* d,
                                                    bool isPhysical) {
    // Another thread waits here; a nested call on this thread (a callback
    // fired inside setSettings) finds the flag set and does nothing.
    std::lock_guard<DeviceMutex> lock(mDeviceMutex);
    if (!mHost.hostDriverSM()) return kIOReturnNoDevice;
    if (mInSetStreamFormat) return 0;
    mInSetStreamFormat = true;
    OSStatus status =
        d ? setStreamFormatLocked(isInput, d, isPhysical) : OSStatus(kIOReturnBadArgument);
    mInSetStreamFormat = false;
    return status;
}

// Starts from the pending settings when a pending direction is recorded, else from mCurrent, and
// confirms some configuration carries the result.
bool QnAudioPluginClassCommons::chooseCandidate(bool isInput, const AudioStreamBasicDescription& d,
                                                bool isPhysical, QnChannelSettings* c) {
    uint32_t channels = d.mChannelsPerFrame;
    // Output-only devices turn a physical input request with 0 channels into 4; six-channel
    // products turn 4 output channels into 6.
    if (isOutputOnly() && isInput && isPhysical && channels == 0) channels = 4;
    if (isSixChannelProduct() && !isInput && channels == 4) channels = 6;
    if (DeviceFamilies::isSorvikMultiChannel(vendor(), product()))
        applyChannelOverrides(isInput, &channels);
    *c = mPendingDirection ? mPending : mCurrent;
    (isInput ? c->InChannels : c->OutChannels) = channels;
    uint32_t& bits = isInput ? c->InResolution : c->OutResolution;
    bits = d.mBitsPerChannel;
    // The bound keeps the conversion in uint32_t range; any other rate, such as 0, is searched
    // for.
    if (d.mSampleRate > 0 && d.mSampleRate < 4.0e9)
        c->Frequency = uint32_t(d.mSampleRate);
    else {
        // Rate 0: the current rate if it carries the format, else the first
        // listed rate that does.
        uint32_t current = c->Frequency;
        bool found = scanAPIDeviceInfo(mInfo, 0, current, bits, channels, false, !isInput).mFound;
        // Stops at the current rate or the first listed rate that carries the format; if none
        // does, Frequency is left unchanged.
        for (uint32_t rate : kRateZeroOrder) {
            if (found) break;
            if (scanAPIDeviceInfo(mInfo, 0, rate, bits, channels, false, !isInput).mFound) {
                c->Frequency = rate;
                found = true;
            }
        }
    }
    if (isPhysical && d.mFormatID == kAudioFormatLinearPCM) return true;
    const uint32_t retries[] = {24, 20, 16};
    QnChannelSettings trial = *c;
    // usbFindConfiguration edits its settings in place, so a copy replaces *c only on success.
    if (usbFindConfiguration(isInput, nullptr, nullptr, &trial)) {
        *c = trial;
        return true;
    }
    // Each retry restarts from *c, so a failed attempt's edits do not carry over.
    for (uint32_t r : retries) {
        trial = *c;
        (isInput ? trial.InResolution : trial.OutResolution) = r;
        if (usbFindConfiguration(isInput, nullptr, nullptr, &trial)) {
            *c = trial;
            return true;
        }
        if (isPhysical) // AC-3 gets one retry at 24 bits
            break;
    }
    return false;
}

// mFormat[1] holds input and mFormat[0] output. A physical request whose ID differs from the
// stored physical ID is a format change and forces a settings change.
OSStatus QnAudioPluginClassCommons::setStreamFormatLocked(bool isInput,
                                                          const AudioStreamBasicDescription* d,
                                                          bool isPhysical) {
    DirectionFormat& f = mFormat[isInput ? 1 : 0];
    const AudioFormatID storedID = isPhysical ? f.physicalID : f.virtualID;
    const bool formatChange = isPhysical && d->mFormatID != storedID;
    AudioFormatFlags flags = d->mFormatFlags;
    // Physical AC-3 takes flags 4 or kFlagsAC3 and virtual formats 1, 4 or kFlagsAC3; other
    // physical formats keep the stored physical flags.
    if (isPhysical && d->mFormatID == kAudioFormat60958AC3) {
        if (flags != 4 && flags != kFlagsAC3) return kAudioDeviceUnsupportedFormatError;
    } else if (!isPhysical) {
        if (flags != 1 && flags != 4 && flags != kFlagsAC3)
            return kAudioDeviceUnsupportedFormatError;
    } else {
        flags = f.physicalFlags;
    }
    QnChannelSettings candidate{};
    if (!chooseCandidate(isInput, *d, isPhysical, &candidate))
        return kAudioDeviceUnsupportedFormatError;
    // Records flags and ID and tells the host; run only once the request has succeeded.
    auto store = [&] {
        (isPhysical ? f.physicalFlags : f.virtualFlags) = flags;
        (isPhysical ? f.physicalID : f.virtualID) = d->mFormatID;
        mHost.hostStreamFormatStored(isInput, isPhysical, d->mFormatID, flags);
    };
    // Frequency is left out so a rate-only change may proceed while streaming.
    const bool sameShape = candidate.InChannels == mCurrent.InChannels &&
                           candidate.OutChannels == mCurrent.OutChannels &&
                           candidate.InResolution == mCurrent.InResolution &&
                           candidate.OutResolution == mCurrent.OutResolution && !formatChange;
    if (sameShape && candidate.Frequency == mCurrent.Frequency) {
        store();
        return 0;
    }
    // While prepared, a shape change returns kIOReturnBusy and stores nothing.
    if (mHardwarePrepared && !sameShape) {
        syslog(LOG_ERR, "ERROR %s while streaming\n",
               "OSStatus QnAudioPluginClassCommons::setStreamFormat(bool, const "
               "AudioStreamBasicDescription*, bool)");
        return kIOReturnBusy;
    }
    // Neither deferred nor forced: setSettings sends only if the adapted settings differ from the
    // kernel's.
    IOReturn status = setSettings(candidate, isInput, false, false);
    if (status == 0) store();
    return status;
}
