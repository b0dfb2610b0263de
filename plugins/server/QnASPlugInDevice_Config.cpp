// The device's configuration changes: requests to the host with their own
// records, the actions the host lets it perform once its IO is quiet, what
// it then tells the host, and the power and running-state notices.
#include <cmath>
#include <cstring>
#include <syslog.h>

#include "abi/DeviceFamilies.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "plugins/server/CADispatchQueue.h"
#include "plugins/server/QnASPlugInDevice.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "plugins/server/QnASPlugInPlugIn.h"

namespace {
constexpr UInt32 fcc(const char (&c)[5]) {
    return hx::coreaudio::fourCC(c);
}
constexpr UInt32 kCtrlReadDeviceState = 67;
// Power messages compared in PropertyNotificationHandler against inMessage.
constexpr UInt32 kSystemWillSleep = 0xE0000280, kSystemHasPoweredOn = 0xE0000300;

long long nowMs() {
    return (long long)(mach_absolute_time() / 1000000);
}

void waitMs(UInt64 ms) {
    hx::clock::sleepFor(ms * 1000000);
}

// Every field but the rate.
bool formatDiffers(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    AudioStreamBasicDescription x = a, y = b;
    // The copies are zeroed in the rate alone, so memcmp sees every other byte of the structure.
    x.mSampleRate = y.mSampleRate = 0;
    return std::memcmp(&x, &y, sizeof x) != 0;
}
} // namespace

// ---- Requests and their records

void QnASPlugInDevice::requestConfigChange(UInt64 inAction, const ConfigChangeInfo& inInfo) {
    // The record lives on the heap and is owned by mConfigRecords, so its address stays fixed
    // while the list grows. That address is what the host later passes back to Perform or Abort.
    auto record = std::make_unique<ConfigChangeInfo>();
    std::memset(record.get(), 0, sizeof(ConfigChangeInfo));
    std::memcpy(record.get(), &inInfo, sizeof(ConfigChangeInfo));
    ConfigChangeInfo* raw = record.get();
    {
        std::lock_guard<std::mutex> g(mConfigRecordsLock);
        mConfigRecords.push_back(std::move(record));
    }
    const AudioObjectID id = mObjectID;
    // The host request is made asynchronously on the global serial queue. The record is already
    // listed, so a reply that comes quickly still finds it.
    CADispatchQueue::GetGlobalSerialQueue().Dispatch(false, [id, inAction, raw] {
        QnASPlugInPlugIn::Host_RequestDeviceConfigurationChange(id, inAction, raw);
    });
}

// Matches by pointer identity only. A found record is copied out and erased, so a second call with
// the same pointer returns false. Any pointer not in the list leaves outInfo zeroed.
bool QnASPlugInDevice::takeConfigChangeInfo(void* inInfo, ConfigChangeInfo& outInfo) {
    std::memset(&outInfo, 0, sizeof outInfo);
    std::lock_guard<std::mutex> g(mConfigRecordsLock);
    for (auto it = mConfigRecords.begin(); it != mConfigRecords.end(); ++it)
        if (it->get() == inInfo) {
            outInfo = **it;
            mConfigRecords.erase(it);
            return true;
        }
    return false;
}

size_t QnASPlugInDevice::outstandingConfigChanges() {
    std::lock_guard<std::mutex> g(mConfigRecordsLock);
    return mConfigRecords.size();
}

// Removing the record is the whole abort; its contents are discarded.
void QnASPlugInDevice::AbortConfigChange(UInt64, void* inInfo) {
    ConfigChangeInfo dropped;
    takeConfigChangeInfo(inInfo, dropped);
}

// ---- Performing

void QnASPlugInDevice::PerformConfigChange(UInt64 inAction, void* inInfo) {
    ConfigChangeInfo info;
    // Only the device's own outstanding records are read; any other pointer
    // reads as a zeroed record.
    const bool known = takeConfigChangeInfo(inInfo, info);
    if (!mInitialised) {
        syslog(LOG_WARNING, "Not initialized yet\n");
        return;
    }
    if (!mDriverArea.load()) {
        hx::log::format("Shared memory null\n");
        return;
    }
    // The state mutex is taken first, then the start wait, then IO, the same order Deactivate
    // uses.
    CAMutexLocker state(mStateMutex);
    waitForStartLooks();
    CAMutexLocker io(mIOMutex);
    mPerformConfigChange = true;
    AudioStreamBasicDescription oldIn{}, oldOut{}, plain{};
    // These two reads fill plain and then discard it; only the reads into oldIn and oldOut are
    // compared later.
    mLogic.getStreamFormat(true, &plain, false, ~0u);
    mLogic.getStreamFormat(false, &plain, false, ~0u);
    mLogic.getStreamFormat(true, &oldIn, true, ~0u);
    mLogic.getStreamFormat(false, &oldOut, true, ~0u);
    performAction(inAction, info, known, oldIn, oldOut);
    // Cleared after every performed action, including the wake-up change sent after power-on,
    // which ends the suspension set when the system went to sleep.
    mInStreamingSuspended = false;
    mPerformConfigChange = false;
    hx::log::format("@%lld PerformConfigChange Out, mInStreamingSuspended false\n", nowMs());
}

void QnASPlugInDevice::performAction(UInt64 inAction, const ConfigChangeInfo& info, bool,
                                     const AudioStreamBasicDescription& oldIn,
                                     const AudioStreamBasicDescription& oldOut) {
    const long long ms = nowMs();
    switch (inAction) {
    case kQnConfigWakeUp:
        hx::log::format("@%lld PerformConfigChange received kQnConfigWakeUp\n", ms);
        break;
    case kQnConfigChangeSampleRate: {
        hx::log::format("@%lld PerformConfigChange received kQnConfigChangeSampleRate\n", ms);
        const UInt64 rate = info.v.rate;
        AudioValueRange ranges[32] = {};
        // A rate is applied only when it equals the minimum of one of the first 32 ranges. With
        // ranges 44100–44100 and 48000–48000, a request for 96000 does nothing.
        const UInt32 n = mLogic.getSampleRates(ranges, 32);
        for (UInt32 i = 0; i < n && i < 32; ++i)
            if (UInt64(ranges[i].mMinimum) == rate) {
                mLogic.setFrequency(info.isInput != 0, UInt32(rate));
                waitMs(500);
                break;
            }
        break;
    }
    case kQnConfigChangeStreamFormat:
    case kQnConfigChangePhysicalFormat: {
        hx::log::format("@%lld PerformConfigChange received kQnConfigChangePhysicalFormat\n", ms);
        AudioStreamBasicDescription format = info.v.format;
        mLogic.preprocessSetStreamFormat(&format, info.isInput != 0, true);
        mLogic.setStreamFormat(info.isInput != 0, &format, true);
        // Compares against the formats read before the change; a rate-only difference is not
        // reported by this call.
        checkReportFormatChange(oldIn, oldOut, false);
        waitMs(200);
        break;
    }
    case kQnConfigChangeNewConfig:
        hx::log::format("@%lld PerformConfigChange received kQnConfigChangeNewConfig\n", ms);
        // For Farlane the map is refreshed before the kernel's new configuration is read and
        // reported.
        if (mLogic.isSorvikFarlane1()) refreshFarlaneConfig();
        newConfigFromKernel(oldIn, oldOut);
        break;
    case kQnConfigChangeMixerMode:
        hx::log::format("@%lld PerformConfigChange received kQnConfigChangeMixerMode\n", ms);
        handleNewConfig();
        checkReportFormatChange(oldIn, oldOut, false);
        break;
    case kQnConfigChangeInputDataSource:
    case kQnConfigChangeOutputDataSource: {
        const bool input = inAction == kQnConfigChangeInputDataSource;
        // Only a source the kernel took becomes the current one.
        if (mLogic.setDataSource(input, info.v.value) == kIOReturnSuccess)
            mCurrentDataSource[input ? 1 : 0] = info.v.value;
        break;
    }
    case kQnConfigChangeDigitalOutMode:
        waitMs(50);
        break;
    case kQnConfigChangeClockSource: {
        // The kernel is asked only when its source differs; what it then
        // reports is stored, and the host hears of a change only.
        const SInt32 wanted = SInt32(info.v.value);
        if (wanted != mLogic.getCurrentClockSource()) mLogic.setClockSource(UInt32(wanted));
        const SInt32 reported = mLogic.getCurrentClockSource();
        if (reported != mStoredClockSource.load()) {
            mStoredClockSource = reported;
            QnLibPropertyNotify(fcc("csrc"));
            checkReportFormatChange(oldIn, oldOut, false);
        }
        waitMs(50);
        break;
    }
    case kQnConfigChangeFarlaneConfig:
    case kQnConfigChangeFarlaneConfig2:
        refreshFarlaneConfig();
        break;
    default:
        hx::log::format("@%lld PerformConfigChange unknown %lld\n", ms, (long long)inAction);
        break;
    }
}

CFDictionaryRef QnASPlugInDevice::copyRegistryProperties() {
    CAMutexLocker state(mStateMutex);
    // A reference of the caller's own, taken under the snapshot's lock: a
    // read on another thread may replace the snapshot at any time.
    return QnIORegistryPrefs::copyProperties();
}

// Re-reads the registry properties and the eight-byte device state. Storage and the registry are
// updated only when the state read succeeds; otherwise mFarlaneState is left as it was.
void QnASPlugInDevice::refreshFarlaneConfig() {
    QnIORegistryPrefs::update();
    UInt8 state[8] = {};
    if (!controlRequest(kCtrlReadDeviceState, nullptr, 0, state, sizeof state)) return;
    std::memcpy(mFarlaneState, state, sizeof state);
    QN_Sorvik_ConfigAndMap record = mLogic.sorvikConfigAndMap();
    setStoredSorvikConfigAndMapping(record, reinterpret_cast<char*>(mFarlaneState), true);
    if (mRegistry) mRegistry->setSorvikConfigAndMapping(record);
}

void QnASPlugInDevice::storeFarlaneConfig() {
    if (!mLogic.isSorvikFarlane1()) return;
    QN_Sorvik_ConfigAndMap record = mLogic.sorvikConfigAndMap();
    // Unlike refreshFarlaneConfig, this passes false and touches neither the registry nor the
    // device state.
    setStoredSorvikConfigAndMapping(record, reinterpret_cast<char*>(mFarlaneState), false);
}

void QnASPlugInDevice::setInterfaceChannels(UInt32 inOutput, UInt32 inInput) {
    // The device logic scans these records for its rate and format lists
    // under its own mutex, on property threads while the change runs.
    std::lock_guard<DeviceMutex> lock(mLogic.deviceMutex());
    APIConfigInfo& config = mDeviceInfo->mConfigurations[0];
    // At most 16 interfaces are scanned. Interface 1 takes the output count and interface 2 the
    // input count, each in alternate 0 only.
    const UInt32 count = config.mNumInterfaces < 16 ? config.mNumInterfaces : 16;
    for (UInt32 i = 0; i < count; ++i) {
        APIInterfaceInfo& iface = config.mInterfaces[i];
        if (iface.mInterfaceNumber == 1)
            iface.mAlternates[0].mStreaming.mChannels = UInt8(inOutput);
        if (iface.mInterfaceNumber == 2) iface.mAlternates[0].mStreaming.mChannels = UInt8(inInput);
    }
}

void QnASPlugInDevice::newConfigFromKernel(const AudioStreamBasicDescription& oldIn,
                                           const AudioStreamBasicDescription& oldOut) {
    const bool mixerProduct = mLogic.isDevice(kKorvexVendorID, kKorvexHX5100ProductID) ||
                              mLogic.isDevice(kKorvexVendorID, kKorvexFourByFourProductID);
    const bool lx420 = mLogic.isDevice(kKorvexVendorID, kKorvexLX420ProductID);
    if (mixerProduct || lx420) {
        UInt8 reply[3] = {};
        const bool ok = request(
            33, [](OSXDispatch&) {},
            [&](const OSXDispatch& r, bool) { std::memcpy(reply, r.payload, 3); });
        if (ok && mixerProduct) {
            syslog(LOG_NOTICE, "Req_UserConfigChanged configPending %d value %02X value1 %d\n",
                   reply[0] ? 1 : 0, reply[1], reply[2]);
            mMixerMode = reply[2] ? 2 : 0;
            setInterfaceChannels(reply[2] ? 4 : 2, reply[2] ? 4 : 2);
        } else if (ok) {
            // Example for LX420: reply 1 gives 6 out and 4 in with mode 1, 0 gives 2 and 2 with
            // mode 0, and any other value gives 4 out and 6 in with mode 2.
            if (reply[2] == 1)
                setInterfaceChannels(6, 4), mMixerMode = 1;
            else if (reply[2] == 0)
                setInterfaceChannels(2, 2), mMixerMode = 0;
            else
                setInterfaceChannels(4, 6), mMixerMode = 2;
        }
    }
    DriverSM* area = mDriverArea.load();
    // Computed before handleNewConfig, which copies the area's lock into mDigitalLock and would
    // hide the change.
    const bool lockChanged = area && mDigitalLock != area->mAjExtData.mDigitalLock;
    handleNewConfig();
    checkReportFormatChange(oldIn, oldOut, lockChanged);
}

void QnASPlugInDevice::handleNewConfig() {
    DriverSM* area = mDriverArea.load();
    if (!area) return;
    // A snapshot taken before createIOBuffers, so the comparison can tell whether the settings
    // changed.
    const QnChannelSettings before = mLogic.currentSettings();
    mLogic.createIOBuffers(); // the driver area's settings become the current ones
    const bool changed =
        std::memcmp(&before, &mLogic.currentSettings(), sizeof(QnChannelSettings)) != 0;
    if (changed || mDigitalLock != area->mAjExtData.mDigitalLock)
        mDigitalLock = area->mAjExtData.mDigitalLock;
    if (AudioSM* in = mInputRing.load()) {
        mRingFrames = UInt32(in->geometry().maxFrames);
    } else {
        const UInt32 ch = mLogic.currentSettings().InChannels;
        // Without an input ring, the frame count is the largest power of two up to 0x20000 divided
        // by the channel count. Six channels give 21845, and so 16384; zero channels give 65536.
        // Only a quotient of 0 gives 1.
        UInt32 frames = ch ? 0x20000 / ch : 0x10000;
        UInt32 p = 1;
        while (p * 2 <= frames)
            p *= 2;
        mRingFrames = frames ? p : 1;
    }
}

void QnASPlugInDevice::checkReportFormatChange(const AudioStreamBasicDescription& oldIn,
                                               const AudioStreamBasicDescription& oldOut,
                                               bool inLockChanged) {
    AudioStreamBasicDescription newIn{}, newOut{};
    mLogic.getStreamFormat(true, &newIn, true, ~0u);
    mLogic.getStreamFormat(false, &newOut, true, ~0u);
    // Rates as the formats hold them: the kernel's settings may name one
    // past any int.
    const Float64 oldRate = oldIn.mSampleRate != 0 ? oldIn.mSampleRate : oldOut.mSampleRate;
    const Float64 newRate = newIn.mSampleRate != 0 ? newIn.mSampleRate : newOut.mSampleRate;
    const bool inChanged = formatDiffers(newIn, oldIn);
    const bool outChanged = formatDiffers(newOut, oldOut);
    // Nothing is sent before the device has an object ID, or when neither format nor lock changed.
    // A rate change alone, with every other field equal, sends nothing.
    if (!mObjectID || !(inChanged || outChanged || inLockChanged)) return;
    QnLibPropertyNotify(fcc("ltnc"));
    if (oldRate != newRate) {
        hx::log::format("checkReportFormatChange sr changed %.0f to %.0f\n", oldRate, newRate);
        QnLibPropertyNotify(fcc("nsrt"));
    }
    if (inChanged || outChanged) {
        // When both directions changed, only the input message is logged; the notices sent are the
        // same either way.
        hx::log::format(inChanged ? "checkReportFormatChange phys in changed\n"
                                  : "checkReportFormatChange phys out changed\n");
        QnLibPropertyNotify(fcc("pft "));
        QnLibPropertyNotify(fcc("pfta"));
    }
    if (inLockChanged) {
        hx::log::format("checkReportFormatChange digital lock changed\n");
        QnLibPropertyNotify(fcc("nsr#"));
        // A lock change is also reported on each stream object, not only on the device.
        for (AudioObjectID stream : {mInputStreamID, mOutputStreamID}) {
            notifyObject(stream, fcc("pft "));
            notifyObject(stream, fcc("pfta"));
        }
    }
}

// ---- Start-up

OSStatus QnASPlugInDevice::InitComplete() {
    // The buffers are built from the current settings before the ring size is read. The latency
    // and level fields are reset to unset so they are computed afresh.
    mLogic.createIOBuffers();
    mInputLatency.set(0, true);
    mOutputLatency.set(0, true);
    mDbSI = mDbSO = mDbLI = mDbLO = mDbWA = kNotSet;
    mWriteAheadBase = kNotSet;
    if (AudioSM* in = mInputRing.load()) mRingFrames = UInt32(in->geometry().maxFrames);
    // A frame-size property of 0 means 256. A nonzero IOReturn is returned as the status before
    // the host registration, leaving mInitialised unchanged.
    if (const IOReturn r = mLogic.setFrameSize(
            mLogic.frameSizeProperty() ? mLogic.frameSizeProperty() : 256, true, true))
        return OSStatus(r);
    mStoredClockSource = mLogic.getCurrentClockSource();
    // Index 1 holds the input and index 0 the output, the same indexing as mCurrentDataSource.
    mNumDataSources[1] = mLogic.getNumDataSources(true);
    mNumDataSources[0] = mLogic.getNumDataSources(false);
    waitMs(100);
    QnASPlugInObject::Activate();
    mInitialised = true;
    return 0;
}

// ---- Notices

void QnASPlugInDevice::PropertyNotificationHandler(UInt32 inMessage, void* inArgument) {
    if (!mIsActive) return;
    if (inMessage == kQnStateChangeMessage) {
        QN_StateChange change;
        if (!inArgument) return;
        std::memcpy(&change, inArgument, sizeof change);
        // A notice whose size field does not match this build's structure is ignored.
        if (change.mSize != sizeof change) return;
        // The device may leave the plug-in inside (code 16): a reference of
        // its own keeps it until the handling ends.
        const bool held = QnASPlugInObjectMap::RetainObject(this) != 0;
        KernelDriverNotificationHandler(change);
        if (mIsActive) {
            {
                // The update runs whether or not the try-lock succeeded.
                CAMutexTryLocker state(mStateMutex);
                QnIORegistryPrefs::update();
            }
            storeFarlaneConfig();
            // Taken as the notices' handling takes the state mutex (a start
            // may let it go between its looks); a host's property read takes
            // it plainly (copyRegistryProperties).
            CFDictionaryRef props = nullptr;
            {
                CAMutexTryLocker state(mStateMutex);
                props = QnIORegistryPrefs::copyProperties();
            }
            if (props) {
                writeStorageProperties(props);
                CFRelease(props);
            }
        }
        // The reference is released only if one was taken.
        if (held) QnASPlugInObjectMap::ReleaseObject(this);
        return;
    }
    if (inMessage == kSystemWillSleep) {
        mInStreamingSuspended = true;
        // Streaming is marked suspended before the driver call, and the 300 ms wait follows it.
        callDriver(43);
        waitMs(300);
    } else if (inMessage == kSystemHasPoweredOn) {
        // Call 44 is made only when a sleep notice marked streaming suspended.
        if (mInStreamingSuspended) callDriver(44);
        // The plug-in's own 5 s before its wake-up change, on the machine's
        // clock. The notification queue waits with it: the driver's wake
        // notice, sent before has-powered-on, has been handled already.
        waitMs(5000);
        ConfigChangeInfo info{};
        requestConfigChange(kQnConfigWakeUp, info);
    }
}

// Notifies only when the value flips; checkRunningStream sends the same selector for its own flag.
void QnASPlugInDevice::checkRunningSomewhere() {
    const bool now = mLogic.isRunningSomewhere();
    if (now == mRunningSomewhere) return;
    mRunningSomewhere = now;
    QnLibPropertyNotify(fcc("goin"));
}

void QnASPlugInDevice::checkRunningStream() {
    const bool now = mLogic.isRunningStream();
    if (now == mRunningStream) return;
    mRunningStream = now;
    QnLibPropertyNotify(fcc("goin"));
}
