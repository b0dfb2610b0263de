// The device's writes: the nominal rate and the clock source become
// configuration-change requests the host performs when it is ready; the
// control panel's custom properties go to the kernel's settings bridge; the
// debug overrides recompute latencies and safety offsets. Nothing is sent
// for a value of the wrong kind.
#include <cmath>
#include <cstring>
#include <syslog.h>
#include <vector>

#include "plugins/server/CAException.h"
#include "plugins/server/QnASCustomProperties.h"
#include "plugins/server/QnASPlugInDevice.h"

namespace {

constexpr UInt32 fcc(const char (&c)[5]) {
    return hx::coreaudio::fourCC(c);
}

// A custom write carries one pointer-sized object reference; larger data is accepted and only its
// first reference is read.
constexpr UInt32 kObjectRefBytes = sizeof(CFTypeRef);
// Three 32-bit words of routing: shorter QnRo data is refused, and bytes past these are ignored.
constexpr UInt32 kRoutingBytes = 12;

// The one object reference a custom write carries.
CFTypeRef objectOf(const void* inData) {
    CFTypeRef object;
    // Copied out byte by byte, so inData need not be aligned for a pointer.
    std::memcpy(&object, inData, sizeof object);
    return object;
}

bool isType(CFTypeRef inObject, CFTypeID inType) {
    return inObject && CFGetTypeID(inObject) == inType;
}

// The object as a 32-bit integer; false when it is no number.
bool numberOf(CFTypeRef inObject, SInt32& outValue) {
    if (!isType(inObject, CFNumberGetTypeID())) return false;
    // CFNumberGetValue reports false when the number does not fit 32 bits exactly, so such a value
    // counts as no number.
    return CFNumberGetValue(static_cast<CFNumberRef>(inObject), kCFNumberSInt32Type, &outValue);
}

void refuse(OSStatus inStatus) {
    // Each refusal leaves by throwing the status; no step after it runs, so nothing is sent for
    // that write.
    throw CAException(inStatus);
}

} // namespace

void QnASPlugInDevice::Device_SetPropertyData(AudioObjectID inObjectID, pid_t inClientPID,
                                              const AudioObjectPropertyAddress& inAddress,
                                              UInt32 inQualifierDataSize,
                                              const void* inQualifierData, UInt32 inDataSize,
                                              const void* inData) {
    if (!mIsActive) return; // dropped without an error
    const UInt32 sel = inAddress.mSelector;

    // ---- Standard selectors
    if (sel == fcc("nsrt")) {
        // The nominal rate must be exactly one Float64; any other size is refused before the data
        // is read.
        if (inDataSize != sizeof(Float64)) refuse(kAudioHardwareBadPropertySizeError);
        if (!inData) refuse(kIOReturnInternalError);
        Float64 rate;
        std::memcpy(&rate, inData, sizeof rate);
        // Asked first with no buffer for the count, then again to fill; a zero count lists
        // nothing, so every rate is refused.
        const UInt32 count = mLogic.getSampleRates(nullptr, 0);
        // At least one element, so data() is never null.
        std::vector<AudioValueRange> ranges(count ? count : 1);
        const UInt32 listed = count ? mLogic.getSampleRates(ranges.data(), count) : 0;
        bool accepted = false;
        for (UInt32 i = 0; i < listed && i < ranges.size() && !accepted; ++i)
            accepted = ranges[i].mMinimum <= rate && rate <= ranges[i].mMaximum;
        if (!accepted) refuse(kAudioHardwareIllegalOperationError); // also NaN
        UInt32 current;
        {
            CAMutexLocker state(mStateMutex);
            current = _HW_GetSampleRate();
        }
        // Truncated to whole hertz: 44100.7 becomes 44100, and while the hardware runs at 44100
        // the write returns without a request.
        const UInt64 wanted = UInt64(rate);
        if (current == wanted) return;
        ConfigChangeInfo info{};
        info.v.rate = wanted;
        // Only requested here; the rate changes when the host performs the configuration change.
        requestConfigChange(kQnConfigChangeSampleRate, info);
        return;
    }
    if (sel == fcc("csrc")) {
        // Only the first four bytes are read and larger data is accepted; the source is not
        // checked against any list here.
        if (inDataSize < sizeof(UInt32)) refuse(kAudioHardwareBadPropertySizeError);
        if (!inData) refuse(kIOReturnInternalError);
        ConfigChangeInfo info{};
        std::memcpy(&info.v.value, inData, sizeof(UInt32));
        requestConfigChange(kQnConfigChangeClockSource, info);
        return;
    }
    // Every selector outside the custom set, bar the two above, goes to the base object.
    if (!qnas::isCustomProperty(sel)) {
        QnASPlugInObject::SetPropertyData(inObjectID, inClientPID, inAddress, inQualifierDataSize,
                                          inQualifierData, inDataSize, inData);
        return;
    }
    if (!qnas::isSettableCustomProperty(sel)) refuse(kAudioHardwareUnknownPropertyError);

    // ---- Custom selectors: one object reference
    if (inDataSize < kObjectRefBytes) refuse(kAudioHardwareBadPropertySizeError);
    if (!inData) refuse(kIOReturnInternalError);
    const CFTypeRef object = objectOf(inData);

    switch (sel) {
    // Debug overrides: anything but a number clears the override.
    case fcc("DbSI"):
    case fcc("DbSO"):
    case fcc("DbLI"):
    case fcc("DbLO"):
    case fcc("DbWA"): {
        SInt32 value = -1;
        if (!numberOf(object, value)) value = -1;
        CAMutexLocker state(mStateMutex);
        // A non-number reaches the override as -1, which as UInt32 is 4294967295; the offsets or
        // latencies are recomputed while the lock is still held.
        setDebugOverride(sel, UInt32(value));
        if (sel == fcc("DbSI") || sel == fcc("DbSO"))
            updateSafetyOffsets();
        else
            updateLatencies();
        return;
    }
    case fcc("QnRo"): {
        if (!isType(object, CFDataGetTypeID()) ||
            CFDataGetLength(static_cast<CFDataRef>(object)) < CFIndex(kRoutingBytes))
            refuse(kIOReturnBadArgument);
        UInt32 words[3];
        std::memcpy(words, CFDataGetBytePtr(static_cast<CFDataRef>(object)), sizeof words);
        const bool routed = mLogic.setRouting(words[0], words[1], words[2]);
        // A missing registry refuses the write even after the routing call has run.
        if (!routed || !mRegistry) refuse(kIOReturnInternalError);
        return;
    }
    // Objects: the bridge checks their contents before anything is sent.
    case fcc("QnMB"):
    case fcc("QnRB"):
    case fcc("QnRM"): {
        if (!isType(object, CFDataGetTypeID())) refuse(kIOReturnBadArgument);
        const auto data = static_cast<CFDataRef>(object);
        const bool ok = sel == fcc("QnMB")   ? mLogic.sendMixerBuffer(data)
                        : sel == fcc("QnRB") ? mLogic.sendReverbBuffers(data)
                                             : mLogic.setRoutingMatrix(data);
        if (!ok) refuse(kIOReturnInternalError);
        return;
    }
    case fcc("QnMF"):
    case fcc("QnSV"): {
        if (!isType(object, CFDictionaryGetTypeID())) refuse(kIOReturnBadArgument);
        const auto dictionary = static_cast<CFDictionaryRef>(object);
        const bool ok = sel == fcc("QnMF") ? mLogic.setMixerFractions(dictionary)
                                           : mLogic.setMixerValues(dictionary);
        if (!ok) refuse(kIOReturnInternalError);
        return;
    }
    default:
        break;
    }

    // Numbers: a null or non-number sends nothing.
    SInt32 value = 0;
    // Only the selectors below remain; a null, a non-number or a number out of 32-bit range is
    // refused here.
    if (!numberOf(object, value)) refuse(kIOReturnBadArgument);
    bool ok = true;
    switch (sel) {
    case fcc("QnCS"): {
        ConfigChangeInfo info{};
        info.v.value = UInt32(value);
        // Same path as a 'csrc' write: a configuration-change request carrying the source.
        requestConfigChange(kQnConfigChangeClockSource, info);
        return;
    }
    case fcc("QnMM"):
        ok = mLogic.setMixerMode(UInt32(value));
        break;
    case fcc("QnDM"):
        ok = mLogic.setDigitalOutMode(UInt32(value));
        break;
    case fcc("QnFM"):
        ok = mLogic.setFootSwitchMode(UInt32(value));
        break;
    case fcc("QnFP"):
        ok = mLogic.setFootSwitchProtocol(UInt32(value));
        break;
    case fcc("QnOS"):
        ok = mLogic.setDigitalOutSelector(UInt32(value));
        break;
    case fcc("QnU1"):
        ok = mLogic.setUSB1Mode(UInt32(value));
        break;
    case fcc("QnSt"):
        // Success whatever the kernel answers.
        if (value)
            mLogic.resumeStreaming();
        else
            mLogic.suspendStreaming();
        return;
    default:
        // A selector the settable set admits but no case here handles is refused as unknown.
        refuse(kAudioHardwareUnknownPropertyError);
    }
    if (!ok) refuse(kIOReturnInternalError);
}
