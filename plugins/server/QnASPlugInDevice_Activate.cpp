// Activation: the kernel connection, the device's names and features, the
// restore of stored settings by the first process to configure the device,
// and deactivation writing the kernel's settings back to host storage.
#include <cstring>
#include <syslog.h>

#include "abi/DeviceFamilies.h"
#include "device/ConfigurationToken.h"
#include "device/FWUpdaterDetection.h"
#include "device/ProcessNames.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"

namespace {
constexpr UInt32 kReqDeviceInfo = 4, kReqUserConfig = 33, kReqControl = 35;
constexpr UInt32 kReqSetMixerMode = 38, kReqSetMixerValues = 40, kReqConfigure = 1;
constexpr UInt32 kCtrlReverbBuffers = 58, kCtrlMixerBuffer = 61, kCtrlDeviceState = 67;
constexpr UInt32 kCtrlSorvikConfigAndMap = 68;
// Request 4 returns the device-info record in pieces of at most 256 bytes, so this size bounds the
// loop in getApiDeviceInfo.
constexpr UInt32 kDeviceInfoBytes = sizeof(APIDeviceInfo);
constexpr const char* kActivate = "virtual void QnASPlugInDevice::Activate()";

// A driver-area string of at most 255 bytes.
std::string areaString(const DriverSM* area, size_t offset) {
    // Copies a fixed 255 bytes from the offset and then terminates the copy, so a field with no
    // terminator still yields a string of at most 255 characters.
    char text[256];
    std::memcpy(text, reinterpret_cast<const char*>(area) + offset, 255);
    text[255] = 0;
    return text;
}
} // namespace

// Sends request 35 with inCode at the record offset and inData after the first four payload bytes;
// the answer is read from that same place. The result is request's own success value.
bool QnASPlugInDevice::controlRequest(UInt32 inCode, const void* inData, UInt32 inBytes,
                                      void* outAnswer, UInt32 inAnswerBytes) {
    return request(
        kReqControl,
        [&](OSXDispatch& r) {
            qnWriteU32(&r, kOSXDispatchRecordOffset, inCode);
            if (inData) std::memcpy(r.payload + 4, inData, inBytes);
        },
        [&](const OSXDispatch& r, bool ok) {
            // The answer is copied only when the request succeeded and the caller gave a buffer,
            // so callers such as restoreSettings can pass nullptr and 0 to send without reading
            // back.
            if (ok && outAnswer) std::memcpy(outAnswer, r.payload + 4, inAnswerBytes);
        });
}

// Fills mDeviceInfo chunk by chunk, with the chunk index in the request and the reply's byte count
// in iReq. For a 600-byte record the replies would be 256, 256 and 88 bytes, and the 88-byte reply
// ends the loop.
void QnASPlugInDevice::getApiDeviceInfo() {
    auto* info = reinterpret_cast<uint8_t*>(mDeviceInfo.get());
    UInt32 filled = 0;
    for (UInt32 chunk = 0; filled < kDeviceInfoBytes; ++chunk) {
        UInt32 count = 0;
        bool overflow = false;
        const bool ok = request(
            kReqDeviceInfo, [&](OSXDispatch& r) { std::memcpy(r.payload, &chunk, 4); },
            [&](const OSXDispatch& r, bool done) {
                // A reply without done leaves count at 0, which ends the loop below as an empty
                // chunk.
                if (!done) return;
                count = r.iReq;
                if (count == 0 || count > 256) return;
                // A chunk that would run past the end of the record sets overflow instead of being
                // copied.
                if (count > kDeviceInfoBytes - filled) {
                    overflow = true;
                    return;
                }
                std::memcpy(info + filled, r.payload, count);
            });
        // A failed request closes the hardware, which clears the driver area.
        // activateFromDriverArea checks for this after the call.
        if (!ok) {
            _HW_Close();
            return;
        }
        if (overflow) return; // more than the record holds: no patching either
        // A zero or over-large count stops reading but still patches what was filled.
        if (count == 0 || count > 256) break;
        filled += count;
        // A short chunk is the last one.
        if (count < 256) break;
    }
    mLogic.patchDescriptor();
}

// Takes the stored rate and channel counts, falling back to defaults for any value that is missing
// or outside its range. For example, a stored rate of 500000 becomes 44100. It then lets the
// device logic settle on a configuration, writes the settings into the driver area and asks the
// kernel to apply them.
void QnASPlugInDevice::usbConfigureDevice() {
    DriverSM* area = mDriverArea.load();
    if (!area) return;
    int rate = 44100, in = 2, out = 2;
    if (!getStoredFrequency(rate) || rate < 8000 || rate > 384000) rate = 44100;
    if (!getStoredInChannels(in) || in < 0 || in > 32) in = 2;
    if (!getStoredOutChannels(out) || out < 0 || out > 32) out = 2;
    QnChannelSettings wanted{UInt32(rate), UInt32(in), 16, UInt32(out), 16, 0};
    // wanted is passed by pointer and is copied into the area after this call, so any change this
    // call makes to it is what the kernel receives.
    mLogic.usbFindConfiguration(true, nullptr, nullptr, &wanted);
    std::memcpy(reinterpret_cast<char*>(area) + offsetof(DriverSM, mChannelSettings), &wanted,
                sizeof wanted);
    callDriver(kReqConfigure);
}

void QnASPlugInDevice::activateFromDriverArea() {
    DriverSM* area = mDriverArea.load();
    getApiDeviceInfo();
    loadPlistValues();
    // Reloaded because getApiDeviceInfo may have closed the hardware.
    if (!(area = mDriverArea.load())) return; // request 4 failed: closed
    mDeviceName = areaString(area, offsetof(DriverSM, mVendorString));
    mProductName = areaString(area, offsetof(DriverSM, mModelName));
    // The suffix separates this plug-in's UID from the raw UID held in the driver area.
    mCoreAudioUID = areaString(area, offsetof(DriverSM, mDeviceUID)) + "_CA";
    mLogic.setupSpecificFeatures();
    mLowBufferFW = mLogic.hasLowBufferFW();
    // The word at offset 24 of the area chooses an extra latency of 0 ms when it is nonzero and 3
    // ms when it is zero. Release 12 adds 3 ms more, so the largest total is 6 ms.
    mLatencyExtraMs = audiosm::load32(reinterpret_cast<char*>(area) + 24) != 0 ? 0 : 3;
    if (GetMacOSRelease() == 12) mLatencyExtraMs += 3;
    if (mLogic.isDevice(kKorvexVendorID, kKorvexHX5100ProductID) ||
        mLogic.isDevice(kKorvexVendorID, kKorvexFourByFourProductID)) {
        int stored = 2;
        if (!getStoredMixerMode(stored)) stored = 2;
        UInt8 reply[3] = {};
        const bool ok = request(
            kReqUserConfig, [](OSXDispatch& r) { r.payload[1] = 0; },
            [&](const OSXDispatch& r, bool) { std::memcpy(reply, r.payload, 3); });
        syslog(LOG_NOTICE, "Req_UserConfigChanged returns %d value %02X\n", ok ? 1 : 0, reply[1]);
        // Without a valid reply (request failed or 0xFF in byte 1) the stored mode is used for the
        // log only. The channel counts below always follow reply[2], which stays 0, and so 2
        // channels, when there is no reply.
        const int mode = (!ok || reply[1] == 0xFF) ? stored : reply[2];
        syslog(LOG_NOTICE, "MixerMode currentMode %d\n", mode);
        setInterfaceChannels(reply[2] ? 4 : 2, reply[2] ? 4 : 2);
    }
    mDigitalLock = area->mAjExtData.mDigitalLock;
    updateLatencies();
    updateSafetyOffsets();
}

// The order matters here. The registry and storage come first, then the kernel connection and the
// device state, then the device's names and features. After that the device either finishes at
// once, because it is already configured, or restores stored settings if it holds the
// configuration token. mInitialised stays false on every early return.
void QnASPlugInDevice::Activate() {
    mInitialised = false;
    CFStringRef root = CFStringCreateWithCString(nullptr, QnAudioPluginClassCommons::getIDRoot(),
                                                 kCFStringEncodingUTF8);
    mRegistry = std::make_unique<qnas::OSXAsioRegistry>(root);
    if (root) CFRelease(root);
    mSettingsStore = std::make_unique<QnASRegistrySettings>(*mRegistry);
    QnIORegistryPrefs::update();
    readStorageProperties(nullptr);
    if (!mRegistry) {
        syslog(LOG_ERR, "Could not create registry");
        return;
    }
    if (fwUpdaterActive()) {
        hx::log::format("firmware updater is active - exit\n");
        return;
    }
    mClientObject = 0;
    mIOStartCount = 0;
    if (!_HW_Open()) {
        syslog(LOG_ERR, "driver coud not be activated.\n");
        return;
    }
    // Reads the device state into mFarlaneState before any restore, because restoreSorvikConfig
    // passes it to storage alongside the stored map.
    controlRequest(kCtrlDeviceState, nullptr, 0, mFarlaneState, sizeof mFarlaneState);
    DriverSM* area = mDriverArea.load();
    const std::string model = area ? areaString(area, offsetof(DriverSM, mModelName)) : "";
    syslog(LOG_NOTICE, "Activate driver %s\n", model.c_str());
    hx::log::format("(%s) Activate driver %s\n", kActivate, model.c_str());
    mUserClassID = _HW_GetUserClassID();
    mapSubObjects();
    mClientSlot = -1;
    if (mDriverArea.load()) activateFromDriverArea();
    mRunningSomewhere = mLogic.isRunningSomewhere();
    mRunningStream = false;
    if (!(area = mDriverArea.load())) return; // a failed request 4 leaves the device inactive
    // A device that another client has already configured skips the restore and is only brought
    // up.
    if (audiosm::load32(reinterpret_cast<char*>(area) + offsetof(DriverSM, mConfigured))) {
        mInitialised = true;
        InitComplete();
        return;
    }
    // The configuration counter is shared with every other client of the
    // device: its holder restores.
    if (!takeConfigurationToken(area)) {
        // A client without the token registers with the host without InitComplete and leaves the
        // restore to the token's holder.
        QnASPlugInObject::Activate();
        return;
    }
    restoreSettings();
    // The token goes back before the configured flag is read again, so the restore's own requests
    // decide which path is taken.
    giveBackConfigurationToken(area);
    mInitialised = true;
    if (audiosm::load32(reinterpret_cast<char*>(area) + offsetof(DriverSM, mConfigured)))
        InitComplete();
    else
        QnASPlugInObject::Activate();
}

// Pushes each stored setting into the kernel in a fixed order: the extension record, the mixer
// mode and knob, the reverb and mixer buffers, the channel layout, the USB configuration, and then
// the product-specific restores. Each stored item that is missing is skipped or given a default.
void QnASPlugInDevice::restoreSettings() {
    DriverSM* area = mDriverArea.load();
    // A stored record replaces the area's from the defaults on; without one
    // the area's record stays as it is.
    QnAjExtData ext;
    std::memcpy(&ext, &area->mAjExtData, sizeof ext);
    getStoredAjExt(ext);
    // Whether the record came from storage or from the area, it is validated before it is written
    // back.
    ext.validate();
    std::memcpy(reinterpret_cast<char*>(area) + offsetof(DriverSM, mAjExtData), &ext, sizeof ext);
    const bool mixerProduct = mLogic.isDevice(kKorvexVendorID, kKorvexHX5100ProductID) ||
                              mLogic.isDevice(kKorvexVendorID, kKorvexFourByFourProductID);
    if (mixerProduct) {
        int knob = 16383, mode = 2;
        if (!getStoredMixerKnob(knob)) knob = 16383;
        if (!getStoredMixerMode(mode)) mode = 2;
        mUserMixerMode = UInt32(mode);
        mMixerKnob = UInt32(knob);
        request(
            kReqSetMixerMode,
            [&](OSXDispatch& r) {
                r.payload[0] = 1;
                r.payload[1] = UInt8(mode);
                qnWriteU16(&r, kOSXDispatchValueOffset + 2, UInt16(knob));
            },
            [](const OSXDispatch&, bool) {});
    }
    // Static storage for the reverb buffer, unlike the mixer buffer below, which lives on the
    // stack.
    static uint8_t reverb[QnStoragePrefs::kReverbBuffersSize];
    if (getStoredReverbBuffers(reverb))
        controlRequest(kCtrlReverbBuffers, reverb, sizeof reverb, nullptr, 0);
    uint8_t mixer[QnStoragePrefs::kMixerBufferSize];
    if (getStoredMixerBuffer(mixer))
        controlRequest(kCtrlMixerBuffer, mixer, sizeof mixer, nullptr, 0);
    // A nonzero stored mode gives 4 channels in each direction and mode 0 gives 2.
    if (mixerProduct) setInterfaceChannels(mUserMixerMode ? 4 : 2, mUserMixerMode ? 4 : 2);
    usbConfigureDevice();
    // The Sorvik map needs a configured device, so it is sent only after usbConfigureDevice has
    // asked the kernel to configure.
    if (mLogic.isSorvikFarlane1() && deviceConfigured()) restoreSorvikConfig();
    if (mLogic.isDevice(kKorvexVendorID, kKorvexLX420ProductID)) restoreLX420Mode();
    if (mixerProduct) {
        // Example: the default bitmap 12 (0x0C) becomes 0x4C with knob 0 in mode 0. In a nonzero
        // mode it stays 0x0C with the stored knob, or 14199 when none is stored.
        int bitmap = 12, knob = 0;
        if (!getStoredMixerValues(bitmap)) bitmap = 12;
        if (mUserMixerMode) {
            if (!getStoredMixerKnob(knob)) knob = 14199;
            bitmap &= ~0x40;
        } else {
            knob = 0;
            bitmap |= 0x40;
        }
        request(
            kReqSetMixerValues,
            [&](OSXDispatch& r) {
                qnWriteU16(&r, kOSXDispatchValueOffset, UInt16(bitmap));
                qnWriteU16(&r, kOSXDispatchValueOffset + 2, UInt16(knob));
            },
            [](const OSXDispatch&, bool) {});
    }
}

bool QnASPlugInDevice::deviceConfigured() {
    DriverSM* area = mDriverArea.load();
    return area && audiosm::load32(reinterpret_cast<char*>(area) + offsetof(DriverSM, mConfigured));
}

// Sends the stored map and configuration, or the defaults when settings were never seen or nothing
// is stored. If the device does not report itself configured, the defaults are sent once more.
void QnASPlugInDevice::restoreSorvikConfig() {
    QN_Sorvik_ConfigAndMap record{};
    const bool stored = settingsSeen() && getStoredSorvikConfigAndMapping(
                                              record, reinterpret_cast<char*>(mFarlaneState));
    auto takeDefaults = [&] {
        record.cMap.setDefaults(mDeviceInfo->mVendor, mDeviceInfo->mProduct);
        record.cConfig = QN_DeviceConfiguration{48000, 2, 24, 2, 24};
    };
    if (!stored) takeDefaults();
    // Two attempts at most: the second always uses the defaults, and after it the code moves on
    // whether or not the device is configured.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UInt64 words[3] = {};
        std::memcpy(words, &record, sizeof words);
        hx::log::format("Sorvik savedConfigMap:%032llX %032llX %032llX %lu %lu \n",
                        (unsigned long long)words[0], (unsigned long long)words[1],
                        (unsigned long long)words[2], (unsigned long)record.cConfig.numInputs,
                        (unsigned long)record.cConfig.numOutputs);
        controlRequest(kCtrlSorvikConfigAndMap, &record, sizeof record, nullptr, 0);
        bool configured = deviceConfigured();
        // Up to five more checks, each after a 50 ms sleep at the same scaling waitMs uses. That
        // adds about 250 ms per attempt.
        for (int check = 0; !configured && check < 5; ++check) {
            hx::clock::sleepFor(50 * 1000000ull);
            configured = deviceConfigured();
        }
        if (configured) break;
        takeDefaults();
    }
    // The channel-usage lists follow the map the kernel now holds.
    mLogic.updateSorvikConfigAndMap();
}

// Waits 200 ms, then asks for the user configuration, retrying up to ten times 100 ms apart while
// byte 1 reads 0xFF. Only a reply byte 2 of 0, 1 or 2 sets channels. For example, 1 gives 6
// outputs and 4 inputs.
void QnASPlugInDevice::restoreLX420Mode() {
    UInt8 reply[3] = {};
    auto ask = [&] {
        return request(
            kReqUserConfig, [](OSXDispatch& r) { r.payload[1] = 0; },
            [&](const OSXDispatch& r, bool) { std::memcpy(reply, r.payload, 3); });
    };
    hx::clock::sleepFor(200 * 1000000ull);
    bool ok = ask();
    for (int retry = 0; ok && reply[1] == 0xFF && retry < 10; ++retry) {
        hx::clock::sleepFor(100 * 1000000ull);
        ok = ask();
    }
    if (!ok || reply[1] == 0xFF || reply[2] >= 3) return;
    static constexpr UInt32 kOutputs[3] = {2, 6, 4}, kInputs[3] = {2, 4, 6};
    setInterfaceChannels(kOutputs[reply[2]], kInputs[reply[2]]);
}

// Takes the locks in the same order as PerformConfigChange (state, the start wait, IO), then
// attach. The sub-objects are unmapped before the hardware closes, and settings are written back
// to storage last.
void QnASPlugInDevice::Deactivate() {
    QnASPlugInObject::Deactivate();
    CAMutexLocker state(mStateMutex);
    waitForStartLooks();
    CAMutexLocker io(mIOMutex);
    CAMutexLocker attach(mAttachMutex);
    unmapSubObjects();
    _HW_Close();
    mSettingsStore.reset();
    mRegistry.reset();
    mIOStartCount = 0;
    CFDictionaryRef props = QnIORegistryPrefs::copyProperties();
    storeFarlaneConfig();
    // The kernel's registry properties when it has them, else the settings
    // last read from storage: written back every time.
    CFDictionaryRef settings = props ? props : copyWorkingDictionary();
    if (settings) {
        writeStorageProperties(settings);
        CFRelease(settings);
    }
}
