// The device object: construction, the kernel connection and its requests,
// latencies and safety offsets, host notices. IO is QnASPlugInDevice_IO.cpp.
#include "abi/DeviceFamilies.h"
#include "plugins/server/QnASPlugInDevice.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "platform/base/HXLog.h"
#include "platform/cf/CFBundle.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "plugins/server/QnAudioServerProbes.h"

namespace {
// Constexpr, so the four-character codes can serve as case labels in setDebugOverride's switch as
// well as the object's class codes.
constexpr UInt32 fcc(const char (&c)[5]) {
    return hx::coreaudio::fourCC(c);
}
// Memory types passed to MapMemory and ReleaseMemory; each mapping is released under the same type
// it was mapped with, as _HW_Close and unmapRingsLocked do.
constexpr UInt32 kDriverAreaType = 1, kInputRingType = 4, kOutputRingType = 5;
// Selectors of the user client's methods called through CallMethod by openConnectionAndArea,
// _HW_Close and _HW_GetUserClassID.
constexpr UInt32 kSelOpen = 0, kSelClose = 1, kSelUserClassID = 7;
constexpr size_t kWordConfiguredAt = 24; // the driver area's word read for the added 3 ms

// A latency formula's frames, truncated. The rate comes from the driver
// area, which another process writes: at a rate no device runs at, a
// formula that falls with the rate goes below zero (and a conversion of a
// negative or too large value to an unsigned word is undefined). Such a
// latency stops at zero, or at the largest word.
UInt32 latencyFrames(double frames) {
    const double t = std::trunc(frames);
    // Example: 533 - 2.5 * 300 = -217 fails the test and gives 0; a NaN also gives 0, since every
    // comparison with NaN is false.
    if (!(t > 0)) return 0;
    // 4294967295 is the largest UInt32, so a larger value stops there instead of wrapping.
    if (t >= 4294967295.0) return 0xFFFFFFFFu;
    return UInt32(t);
}
} // namespace

// mDeviceInfo is declared before mLogic in the header, so the record exists when mLogic is built
// with a reference to it; reordering those members would hand mLogic a null record.
QnASPlugInDevice::QnASPlugInDevice(AudioObjectID inObjectID, io_object_t inService)
    : QnASPlugInObject(inObjectID, fcc("adev"), fcc("aobj"), 1),
      QnIORegistryPrefs(false, inService, qnIOKitRegistryAccess()), QnStoragePrefs(),
      mIOKitObject(inService), mDeviceInfo(std::make_unique<APIDeviceInfo>()),
      mLogic(*this, *mDeviceInfo) {
    if (inService) IOObjectRetain(inService); // the IOKit object holds its own reference
    // memset treats APIDeviceInfo as plain data: until something writes it, every field, vendor
    // and product included, reads zero.
    std::memset(mDeviceInfo.get(), 0, sizeof(APIDeviceInfo));
    // Null when the service has no string deviceUID property; the destructor releases it only when
    // set.
    mDeviceUID = HW_CopyDeviceUID(inService);
    mInputStreamID = QnASPlugInObjectMap::GetNextObjectID();
    mOutputStreamID = QnASPlugInObjectMap::GetNextObjectID();
    // The stream IDs sit in slots 0 and 1 so that mapSubObjects registers them with the six
    // control IDs.
    mSubObjectIDs[0] = mInputStreamID;
    mSubObjectIDs[1] = mOutputStreamID;
    // input volume, output volume, input data source, output data source,
    // input mute, output mute
    for (int i = 2; i < 8; ++i)
        mSubObjectIDs[i] = QnASPlugInObjectMap::GetNextObjectID();
    // Raw values 0 to 96 span -96 to 0 dB, one raw step per dB.
    mVolumeCurve.AddRange(0, 96, -96.0f, 0.0f);
}

QnASPlugInDevice::~QnASPlugInDevice() {
    // _HW_Close takes both mutexes itself and copes with a device never opened: each unmap checks
    // its pointer, and the close method runs only on an open connection.
    _HW_Close();
    if (mDeviceUID) CFRelease(mDeviceUID);
}

void QnASPlugInDevice::onPropertyChanged(PropertyItem*) {
    // A message of its own: the line ends with it, so the next print does
    // not run on after it.
    std::printf("QnASPlugInDevice::onPropertyChanged unhandled property change\n");
}

// ---- Kernel requests and shared memory

CFStringRef QnASPlugInDevice::HW_CopyDeviceUID(io_object_t inService) {
    CFStringRef uid = nullptr;
    // The string returned is the caller's to release (the destructor does so for mDeviceUID); any
    // failure gives null.
    if (!QnASPlugInIOKitObject::CopyProperty_CFString(inService, CFSTR("deviceUID"), uid))
        return nullptr;
    return uid;
}

Float32 QnASPlugInDevice::volFromUInt(UInt32 inValue) {
    // The two ends are exact; anything between is divided by 2^32, so 0x80000000 gives 0.5 and
    // 0xFFFFFFFE stays just under 1.
    if (inValue == 0) return 0.0f;
    if (inValue == 0xFFFFFFFF) return 1.0f;
    return Float32(double(inValue) / 4294967296.0);
}

bool QnASPlugInDevice::callDriver(UInt32 inRequest) {
    // No payload, reply ignored: only the kernel's accept or refusal reaches the caller.
    return request(
        inRequest, [](OSXDispatch&) {}, [](const OSXDispatch&, bool) {});
}

bool QnASPlugInDevice::hostRequest(uint32_t inRequest, const void* inPayload, uint32_t inBytes) {
    // A payload longer than the block is cut to the block's size; bytes past n stay zero because
    // request clears the block before fill runs.
    const uint32_t n =
        inBytes < sizeof(OSXDispatch::payload) ? inBytes : sizeof(OSXDispatch::payload);
    return request(
        inRequest,
        [&](OSXDispatch& r) {
            if (inPayload) std::memcpy(r.payload, inPayload, n);
        },
        [](const OSXDispatch&, bool) {});
}

bool QnASPlugInDevice::hostCall(uint32_t inRequest, void* ioPayload, uint32_t inBytes) {
    const uint32_t n =
        inBytes < sizeof(OSXDispatch::payload) ? inBytes : sizeof(OSXDispatch::payload);
    return request(
        inRequest,
        [&](OSXDispatch& r) {
            if (ioPayload) std::memcpy(r.payload, ioPayload, n);
        },
        [&](const OSXDispatch& r, bool ok) {
            // Copied back only on success and only n bytes, so after a refusal the caller's buffer
            // still holds what it sent.
            if (ok && ioPayload) std::memcpy(ioPayload, r.payload, n);
        });
}

CFDictionaryRef QnASPlugInDevice::hostCopyServiceProperties() {
    return mIOKitObject.CopyProperties();
}

void* QnASPlugInDevice::mapSharedMemory(UInt32 inType, UInt32& ioSize) {
    return mIOKitObject.MapMemory(inType, 0, ioSize);
}

void QnASPlugInDevice::_HW_UnMapMemory(void* inAddress, UInt32 inType) {
    mIOKitObject.ReleaseMemory(inAddress, inType);
}

void QnASPlugInDevice::unmapSharedMemory() {
    // Takes Device IO itself; callers already holding it, such as _HW_Close, call unmapRingsLocked
    // directly.
    CAMutexLocker io(mIOMutex);
    unmapRingsLocked();
}

UInt64 QnASPlugInDevice::_HW_GetUserClassID() {
    UInt64 id = 0;
    UInt32 count = 1;
    // One 64-bit scalar output is asked for; any nonzero return gives 0, so 0 also stands for
    // failure.
    if (mIOKitObject.CallMethod(kSelUserClassID, nullptr, 0, nullptr, 0, &id, &count, nullptr,
                                nullptr) != 0)
        return 0;
    return id;
}

UInt32 QnASPlugInDevice::_HW_GetSampleRate() {
    // Caches the settings' rate even when it is 0; only rate() falls back to 44100.
    mCachedRate = mLogic.currentSettings().Frequency;
    return mCachedRate;
}

bool QnASPlugInDevice::_HW_StreamingStarted() {
    UInt32 word = 0;
    const bool ok = request(
        42, [](OSXDispatch&) {},
        [&](const OSXDispatch& r, bool) { std::memcpy(&word, r.payload, 4); });
    return ok && word != 0;
}

// Runs with Device IO held. A ring is mapped only while its pointer is null, so a second attempt
// after a failed output map keeps the input ring already mapped.
bool QnASPlugInDevice::mapRingsLocked() {
    UInt32 size = kRingBytes;
    if (!mInputRing.load()) {
        auto* in = static_cast<AudioSM*>(mapSharedMemory(kInputRingType, size));
        if (!in) {
            syslog(LOG_ERR, "Could not get the input shared memory.\n");
            return false;
        }
        mInputRing = in;
    }
    if (!mOutputRing.load()) {
        // size is passed by reference, so it is set back to kRingBytes before the output map.
        size = kRingBytes;
        auto* out = static_cast<AudioSM*>(mapSharedMemory(kOutputRingType, size));
        if (!out) {
            syslog(LOG_ERR, "Could not get the output shared memory.\n");
            return false;
        }
        mOutputRing = out;
    }
    // The frame count comes from the input ring's geometry alone; the output ring's is not read
    // here.
    mRingFrames = UInt32(mInputRing.load()->geometry().maxFrames);
    return true;
}

void QnASPlugInDevice::unmapRingsLocked() {
    // exchange clears each pointer before the unmap, so a later load sees null rather than memory
    // being released, and a second call unmaps nothing.
    if (AudioSM* in = mInputRing.exchange(nullptr)) _HW_UnMapMemory(in, kInputRingType);
    if (AudioSM* out = mOutputRing.exchange(nullptr)) _HW_UnMapMemory(out, kOutputRingType);
}

bool QnASPlugInDevice::hostMapRings() {
    CAMutexLocker io(mIOMutex);
    return mapRingsLocked();
}

void QnASPlugInDevice::hostUnmapRings() {
    unmapSharedMemory();
}

// ---- Connection

namespace {
// Map order: input stream, output stream, input volume, output volume,
// input mute, output mute, input data source, output data source (the IDs
// were taken with the data sources before the mutes).
constexpr int kMapOrder[8] = {0, 1, 2, 3, 6, 7, 4, 5};
} // namespace

void QnASPlugInDevice::mapSubObjects() {
    // unmapSubObjects walks the same order, so the eight IDs are added and removed as one set.
    for (int i : kMapOrder)
        QnASPlugInObjectMap::MapObject(mSubObjectIDs[i], this);
}

void QnASPlugInDevice::unmapSubObjects() {
    for (int i : kMapOrder)
        QnASPlugInObjectMap::UnmapObject(mSubObjectIDs[i], this);
}

bool QnASPlugInDevice::openConnectionAndArea() {
    // IO before attach, the order every other path takes them in.
    CAMutexLocker io(mIOMutex);
    CAMutexLocker attach(mAttachMutex);
    // Any failure after this point returns with the connection still open; _HW_Open's _HW_Close
    // closes it.
    if (!mIOKitObject.OpenConnection(3)) {
        syslog(LOG_ERR, "QnASPlugInDevice::_HW_Open Could not create user client.\n");
        return false;
    }
    UInt32 size = kDriverAreaBytes;
    auto* area = static_cast<DriverSM*>(mapSharedMemory(kDriverAreaType, size));
    if (!area) {
        syslog(LOG_ERR, "Could not get the driver shared memory.\n");
        return false;
    }
    mDriverArea = area;
    const kern_return_t opened = mIOKitObject.CallMethod(kSelOpen, nullptr, 0, nullptr, 0, nullptr,
                                                         nullptr, nullptr, nullptr);
    // 0 and this one other kernel return both count as opened; any other code is logged in hex and
    // fails the open.
    if (opened != 0 && UInt32(opened) != 0xE00002C5) {
        syslog(LOG_ERR, "Could not open the device, error=0x%08X.\n", unsigned(opened));
        return false;
    }
    return true;
}

bool QnASPlugInDevice::_HW_Open() {
    // A failed open releases what it took: no connection stays behind.
    if (!openConnectionAndArea() || !finishOpen()) {
        _HW_Close();
        return false;
    }
    return true;
}

bool QnASPlugInDevice::finishOpen() {
    // The driver area's channel settings become the current ones. The
    // logic's mutex is taken outside "Device IO", in the order StartIO
    // takes them (prepareHardware maps the rings under it).
    mLogic.createIOBuffers();
    CAMutexLocker io(mIOMutex);
    CAMutexLocker attach(mAttachMutex);
    // mapRingsLocked skips a ring already mapped, so a mapping made earlier under the logic is
    // kept.
    if (!mapRingsLocked()) return false;
    // Refreshes mCachedRate from the settings createIOBuffers has just made current.
    _HW_GetSampleRate();
    const pid_t pid = getpid();
    // Request 30 carries this process's ID in the payload's first bytes.
    request(
        30, [&](OSXDispatch& r) { std::memcpy(r.payload, &pid, sizeof pid); },
        [](const OSXDispatch&, bool) {});
    request(
        27, [](OSXDispatch&) {},
        [&](const OSXDispatch& r, bool ok) {
            // The client object later returned by hostClientIdentity; it stays 0 when the kernel
            // refuses.
            if (ok) std::memcpy(&mClientObject, r.payload, sizeof mClientObject);
        });
    return true;
}

void QnASPlugInDevice::_HW_Close() {
    CAMutexLocker io(mIOMutex);
    CAMutexLocker attach(mAttachMutex);
    mIOState = 0;
    // The driver area goes first, so isOpen() turns false before the rings and the connection are
    // released.
    if (DriverSM* area = mDriverArea.exchange(nullptr)) _HW_UnMapMemory(area, kDriverAreaType);
    unmapRingsLocked();
    if (mIOKitObject.IsConnectionOpen()) {
        mIOKitObject.CallMethod(kSelClose, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                nullptr);
        mIOKitObject.CloseConnection();
    }
    // Cleared so hostClientIdentity reports 0 once the device is closed.
    mClientObject = 0;
}

// ---- Host notices

void QnASPlugInDevice::notify(AudioObjectPropertySelector inSelector,
                              AudioObjectPropertyScope inScope) {
    AudioServerPlugInHostRef host = QnASPlugInPlugIn::sHost.load();
    // Notices are dropped while the device has no object ID or the plug-in holds no host.
    if (!mObjectID || !host) return;
    const AudioObjectPropertyAddress address{inSelector, inScope,
                                             kAudioObjectPropertyElementMaster};
    host->PropertiesChanged(host, mObjectID, 1, &address);
}

void QnASPlugInDevice::notifyObject(AudioObjectID inObject,
                                    AudioObjectPropertySelector inSelector) {
    AudioServerPlugInHostRef host = QnASPlugInPlugIn::sHost.load();
    // The guard tests the device's own ID, though the notice is sent for inObject.
    if (!mObjectID || !host) return;
    const AudioObjectPropertyAddress address{inSelector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMaster};
    host->PropertiesChanged(host, inObject, 1, &address);
}

void QnASPlugInDevice::QnLibPropertyNotify(AudioObjectPropertySelector inSelector) {
    notify(inSelector, kAudioObjectPropertyScopeGlobal);
}

// ---- Latencies and safety offsets

UInt32 QnASPlugInDevice::rate() const {
    const UInt32 r = mLogic.currentSettings().Frequency;
    // The fallback keeps every formula below working from a real rate when the settings report 0.
    return r ? r : 44100;
}

void QnASPlugInDevice::setAddedValues(SInt32 inWriteAhead, SInt32 inInOffset, SInt32 inOutOffset) {
    // Plain stores with no notice; the offsets show up in the next getSafetyOffset result.
    mAddWriteAhead = inWriteAhead;
    mAddedInSafetyOffset = inInOffset;
    mAddedOutSafetyOffset = inOutOffset;
}

void QnASPlugInDevice::setDebugOverride(UInt32 inSelector, UInt32 inValue) {
    // Unknown selectors are ignored; storing kNotSet brings back the computed value, since
    // updateLatencies and updateSafetyOffsets test against it.
    switch (inSelector) {
    case fcc("DbSI"):
        mDbSI = inValue;
        break;
    case fcc("DbSO"):
        mDbSO = inValue;
        break;
    case fcc("DbLI"):
        mDbLI = inValue;
        break;
    case fcc("DbLO"):
        mDbLO = inValue;
        break;
    case fcc("DbWA"):
        mDbWA = inValue;
        break;
    default:
        break;
    }
}

void QnASPlugInDevice::computeLatencies(UInt32& outIn, UInt32& outOut) {
    const UInt32 r = rate();
    const double kr = double(r) / 1000.0;
    auto frames = [&](double ms) { return latencyFrames(ms * double(r) / 1000.0); };
    // Default at 48000: output 4.5 ms gives 216 frames; input 5.6 + 3 (mLatencyExtraMs's start
    // value) = 8.6 ms gives 412.8, so 412.
    double outMs = 10.0, inMs = 5.6;
    if (r == 32000)
        outMs = 9.0, inMs = 4.8;
    else if (r == 44100)
        outMs = 8.5, inMs = 4.8;
    else if (r == 48000)
        outMs = 4.5, inMs = 5.6;
    // Merrow replaces the table's input time instead of adding to it: at 44100 with 3 extra, 6 ms
    // gives 264.6, so 264.
    if (mLogic.isMerrowCompatible())
        inMs = mLatencyExtraMs + ((r == 32000 || r == 44100 || r == 48000) ? 3.0 : 3.5);
    else
        inMs += mLatencyExtraMs;
    const bool usb2 = mLogic.isUSB2Device();
    // Each later family test overwrites both results, so the last match wins; MRW30 replaces only
    // the output.
    if (mLogic.isQuarnelBulkDevice(usb2)) {
        // At 48000: output 533 - 120 = 413, input 12.56 + 122.88 = 135.44, so 135.
        outOut = latencyFrames(533.0 - 2.5 * kr);
        outIn = latencyFrames(12.56 + 2.56 * kr);
    } else {
        outOut = frames(outMs);
        outIn = frames(inMs);
    }
    if (mLogic.isMRW192Compatible()) {
        // At 96000: output 668 - 76.8 = 591.2, so 591; input 115.2 + 135 = 250.2, so 250.
        outOut = latencyFrames(668.0 - 0.8 * kr);
        outIn = latencyFrames(1.2 * kr + 135.0);
        if (mLowBufferFW) {
            double cOut = 0, cIn = 0;
            if (r == 44100 || r == 48000)
                cOut = cIn = -2.0;
            else if (r == 88200 || r == 96000)
                cOut = -1.0, cIn = -0.5;
            // Signed arithmetic: at 96000 the low-buffer cut takes 96 from the output (495) and 48
            // from the input (202).
            outOut = UInt32(SInt32(outOut) + SInt32(std::trunc(cOut * kr)));
            outIn = UInt32(SInt32(outIn) + SInt32(std::trunc(cIn * kr)));
        }
    }
    if (mLogic.isQuarnelBulkInIsocOutDevice(usb2)) {
        // 550 less 2.48 frames per kHz: at 48000 that is 430.96, so 430; input 32 + 112.32 gives
        // 144.
        outOut = latencyFrames(500 * 1.1 - 2.48 * kr);
        outIn = latencyFrames(32.0 + 2.34 * kr);
    }
    // Fixed frame counts at every rate.
    if (mLogic.isSorvikFarlaneDevice()) outOut = 496, outIn = 448;
    if (mLogic.isMRW30Compatible()) {
        switch (r) {
        case 44100:
            outOut = 500;
            break;
        case 48000:
            outOut = 490;
            break;
        case 88200:
            outOut = 420;
            break;
        case 96000:
            outOut = 400;
            break;
        case 176400:
            outOut = 390;
            break;
        case 192000:
            outOut = 350;
            break;
        default:
            // Unlisted rates, 32000 among them, get 550.
            outOut = 550;
            break;
        }
    }
}

void QnASPlugInDevice::updateLatencies() {
    // Reset on each call, so clearing the DbWA override takes effect on the next update.
    mWriteAheadBase = 500;
    UInt32 in = 0, out = 0;
    computeLatencies(in, out);
    if (mDbLI != kNotSet) in = mDbLI;
    if (mDbLO != kNotSet) out = mDbLO;
    if (mDbWA != kNotSet) mWriteAheadBase = mDbWA;
    if (QNAUDIOSERVER_LATENCYMONITOR_ENABLED()) QNAUDIOSERVER_LATENCYMONITOR(in, out);
    // Separate statements, so both items are set before one 'ltnc' notice covers either change.
    const bool inChanged = mInputLatency.set(in, false);
    const bool outChanged = mOutputLatency.set(out, false);
    if (inChanged || outChanged) QnLibPropertyNotify(fcc("ltnc"));
}

void QnASPlugInDevice::updateSafetyOffsets() {
    const UInt32 r = rate();
    const UInt16 vendor = mDeviceInfo->mVendor, product = mDeviceInfo->mProduct;
    // Example: base 4 ms on an unconfigured device becomes 7 ms, which at 48000 is 336 frames.
    UInt32 baseMs = mLogic.isSorvikFarlane1() ? 3 : 4;
    if (DeviceFamilies::contains(DeviceFamilies::kFiveMsLatency, vendor, product)) baseMs = 5;
    DriverSM* area = mDriverArea.load();
    UInt32 word = 0;
    if (area) word = audiosm::load32(reinterpret_cast<const char*>(area) + kWordConfiguredAt);
    // The missing area and a zero configured word are treated alike, adding 3 ms.
    if (!area || word == 0) baseMs += 3;
    UInt32 in = baseMs * r / 1000;
    // Each family below replaces the input value, so the last match wins; the 60 extra frames then
    // go on top of whatever stands.
    if (mLogic.isMerrowCompatible()) in = UInt32(std::trunc(2.7 * double(r) / 1000.0));
    const bool usb2 = mLogic.isUSB2Device();
    if (mLogic.isQuarnelBulkInIsocOutDevice(usb2)) in = r * 15 / 10000;
    if (mLogic.isQuarnelBulkDevice(usb2))
        in = UInt32(std::trunc(1.55 * double(r) / 1000.0 + 10.75));
    // At 48000: 20160000 / 100000 = 201 in integer division, plus 8 gives 209.
    if (mLogic.isMRW192Compatible()) in = r * 420 / 100000 + 8;
    if (DeviceFamilies::contains(DeviceFamilies::kSixtyExtraFrames, vendor, product)) in += 60;
    // One millisecond of frames, in integer division: 48 at 48000, 44 at 44100.
    UInt32 out = r / 1000;
    if (mDbSI != kNotSet) in = mDbSI;
    if (mDbSO != kNotSet) out = mDbSO;
    // Compared before the store, so only a real change, overrides included, sends 'saft'.
    const bool changed = in != mInputSafetyOffset || out != mOutputSafetyOffset;
    mInputSafetyOffset = in;
    mOutputSafetyOffset = out;
    if (changed) QnLibPropertyNotify(fcc("saft"));
}

UInt32 QnASPlugInDevice::getLatency(bool inIsInput) {
    // Recomputed on every query, so a query can itself send an 'ltnc' notice.
    updateLatencies();
    return inIsInput ? mInputLatency.getUInt32() : mOutputLatency.getUInt32();
}

UInt32 QnASPlugInDevice::getSafetyOffset(bool inIsInput) {
    updateSafetyOffsets();
    // The plist additions are signed, so a negative value lowers the offset reported.
    return inIsInput ? UInt32(mAddedInSafetyOffset + SInt32(mInputSafetyOffset))
                     : UInt32(mAddedOutSafetyOffset + SInt32(mOutputSafetyOffset));
}

namespace {
constexpr const char* kLoadPlist = "void QnASPlugInDevice::loadPlistValues()";

// An Info.plist string value as an integer; false when absent.
bool plistInt(CFBundleRef bundle, const char* key, SInt32& out) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    // The key is created and released here; the value follows the Get rule, so it is not released.
    CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle, k);
    CFRelease(k);
    // Only string entries count; a number-typed entry returns false and leaves out as it was.
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return false;
    // A string that is not a number gives 0 and still returns true.
    out = SInt32(CFStringGetIntValue(CFStringRef(v)));
    return true;
}
} // namespace

void QnASPlugInDevice::loadPlistValues() {
    // Cleared first, so a device outside both Farlane generations, or one whose bundle is missing,
    // ends with zero additions.
    setAddedValues(0, 0, 0);
    const bool first = mLogic.isSorvikFarlane1();
    if (!first && !mLogic.isSorvikFarlane2()) return;
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("se.sorvik.farlane.coreaudio"));
    if (!bundle) {
        hx::log::format("%s no bundle found\n", kLoadPlist);
        return;
    }
    // The first generation reads the keys ending in 1; a missing offset key keeps the 0 set above,
    // and only the write-ahead outcome is logged.
    if (plistInt(bundle, first ? "AddWriteAhead1" : "AddWriteAhead", mAddWriteAhead))
        hx::log::format("%s mAddWriteAhead:%d\n", kLoadPlist, int(mAddWriteAhead));
    else
        hx::log::format("%s mAddWriteAhead not found\n", kLoadPlist);
    plistInt(bundle, first ? "AddInSafetyOffset1" : "AddInSafetyOffset", mAddedInSafetyOffset);
    plistInt(bundle, first ? "AddOutSafetyOffset1" : "AddOutSafetyOffset", mAddedOutSafetyOffset);
}
