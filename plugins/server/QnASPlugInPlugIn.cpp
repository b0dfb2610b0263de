/*
 * Implements the plug-in object's lifetime, its access to host storage and its property answers.
 * GetInstance builds the single instance once, maps it under the plug-in object ID and activates
 * it. Deactivate stops the IOKit notifications and queues the retirement of every listed device.
 * The device list, owned objects, manufacturer, resource bundle and UID translation are answered
 * here, and every other selector goes to the base object. Readers copy the device list under the
 * mutex, so UID translation queries devices from a snapshot without holding the lock, and host
 * calls read the atomic host pointer each time and give up while it is unset.
 */
#include "plugins/server/QnASPlugInPlugIn.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <syslog.h>

#include "platform/base/HXLog.h"
#include "plugins/server/CADebugMacros.h"
#include "plugins/server/CAException.h"
#include "plugins/server/QnASPlugInObjectMap.h"

namespace {

// Guards StaticInitializer. Because StaticInitializer swallows its own exceptions, a failed
// construction still completes the once-call, so GetInstance returns null for the rest of the
// process.
std::once_flag sOnce;

// Plug-in properties exist only at global scope on the main element; any other address for these
// selectors is reported as absent.
bool isGlobalMain(const AudioObjectPropertyAddress& a) {
    return a.mScope == kAudioObjectPropertyScopeGlobal &&
           a.mElement == kAudioObjectPropertyElementMaster;
}

bool isPlugInSelector(AudioObjectPropertySelector selector) {
    switch (selector) {
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyManufacturer:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioPlugInPropertyTranslateUIDToDevice:
        return true;
    default:
        return false;
    }
}

// A constant string handed out without a retain (the caller does not own it).
void putString(CFStringRef value, UInt32 inDataSize, UInt32& outDataSize, void* outData) {
    // Throws when the buffer cannot hold one pointer; otherwise it writes exactly one CFStringRef
    // and reports its size.
    if (inDataSize < sizeof(CFStringRef)) throw CAException(kAudioHardwareBadPropertySizeError);
    std::memcpy(outData, &value, sizeof value);
    outDataSize = sizeof value;
}

} // namespace

// Atomics, because the static storage and host helpers read them without taking the plug-in's
// mutex.
std::atomic<QnASPlugInPlugIn*> QnASPlugInPlugIn::sInstance{nullptr};
std::atomic<AudioServerPlugInHostRef> QnASPlugInPlugIn::sHost{nullptr};

QnASPlugInPlugIn::QnASPlugInPlugIn()
    : QnASPlugInObject(kAudioObjectPlugInObject, kAudioPlugInClassID, kAudioObjectClassID, 0),
      mDispatchQueue("QnASPlugInPlugIn"), mMutex("QnASPlugInPlugIn") {}

QnASPlugInPlugIn::~QnASPlugInPlugIn() = default;

void QnASPlugInPlugIn::StaticInitializer() {
    QnASPlugInPlugIn* plugIn = nullptr;
    try {
        // The instance is published before mapping, so a failure in MapObject or Activate reaches
        // the catch, which deletes it and clears sInstance again.
        plugIn = new QnASPlugInPlugIn();
        sInstance = plugIn;
        if (!QnASPlugInObjectMap::MapObject(kAudioObjectPlugInObject, plugIn))
            throw CAException(kAudioHardwareIllegalOperationError);
        plugIn->Activate();
    } catch (...) {
        delete plugIn;
        sInstance = nullptr;
    }
}

QnASPlugInPlugIn* QnASPlugInPlugIn::GetInstance() {
    // Concurrent first callers block until the single initialisation finishes, then all see the
    // same result, which may be null.
    std::call_once(sOnce, &QnASPlugInPlugIn::StaticInitializer);
    return sInstance;
}

OSStatus QnASPlugInPlugIn::CopyFromStorage(CFStringRef inKey, CFPropertyListRef* outValue) {
    AudioServerPlugInHostRef host = sHost;
    // Without a stored host nothing can be read, and the caller gets -1 instead of an OSStatus
    // from the host.
    if (!host) {
        LogError("CopyFromStorage: Can't get host.(%p, %p)", static_cast<void*>(nullptr),
                 reinterpret_cast<void*>(sInstance.load() ? 0 : 0xFFFF));
        return -1;
    }
    return host->CopyFromStorage(host, inKey, outValue);
}

OSStatus QnASPlugInPlugIn::WriteToStorage(CFStringRef inKey, CFPropertyListRef inValue) {
    AudioServerPlugInHostRef host = sHost;
    // A null value or a missing host is refused with -1 before the host is called.
    if (!inValue || !host) return -1;
    return host->WriteToStorage(host, inKey, inValue);
}

void QnASPlugInPlugIn::Deactivate() {
    // Steps run in order: the base deactivates, then IOKit notifications stop so no matching pass
    // can list new devices, then the devices already listed are retired.
    CAMutexLocker locker(mMutex);
    QnASPlugInObject::Deactivate();
    _StopDeviceListNotifications();
    _RemoveAllDevices();
}

void QnASPlugInPlugIn::_StopDeviceListNotifications() {
    CAMutexLocker locker(mMutex);
    if (mMatchingIterator != 0) {
        IOObjectRelease(mMatchingIterator);
        mMatchingIterator = 0;
    }
    if (mNotificationPort) {
        IONotificationPortDestroy(mNotificationPort);
        mNotificationPort = nullptr;
    }
}

void QnASPlugInPlugIn::_RemoveAllDevices() {
    CAMutexLocker locker(mMutex);
    for (DeviceInfo& info : mDeviceInfoList) {
        // Registrations are released at once under the mutex. Only the device's deactivation and
        // its releases are deferred, and they find the device by ID.
        ReleaseRegistrations(info);
        const AudioObjectID deviceID = info.mDeviceObjectID;
        info.mDeviceObjectID = 0;
        CADispatchQueue::GetGlobalSerialQueue().Dispatch(false, [deviceID] {
            QnASPlugInObject* device = QnASPlugInObjectMap::CopyObjectByObjectID(deviceID);
            // If the ID no longer maps to an object, the block has nothing to retire and takes no
            // reference.
            if (!device) return;
            device->Deactivate();
            QnASPlugInObjectMap::ReleaseObject(device); // the map's own reference
            QnASPlugInObjectMap::ReleaseObject(device); // this block's
        });
    }
    // Every retirement is queued: the list would only hold zeroed entries.
    mDeviceInfoList.clear();
}

std::vector<QnASPlugInPlugIn::DeviceInfo> QnASPlugInPlugIn::CopyDeviceList() const {
    CAMutexLocker locker(mMutex);
    // Returns a copy, so callers can walk it after the mutex is released.
    return mDeviceInfoList;
}

std::vector<AudioObjectID> QnASPlugInPlugIn::CopyDeviceIDs() const {
    // An ID snapshot lets callers look devices up through the object map without holding this
    // mutex.
    CAMutexLocker locker(mMutex);
    std::vector<AudioObjectID> ids;
    ids.reserve(mDeviceInfoList.size());
    for (const DeviceInfo& info : mDeviceInfoList)
        ids.push_back(info.mDeviceObjectID);
    return ids;
}

bool QnASPlugInPlugIn::HasProperty(AudioObjectID inObjectID, pid_t inClientPID,
                                   const AudioObjectPropertyAddress& inAddress) const {
    // For the five plug-in selectors, only the address's scope and element decide the answer.
    if (isPlugInSelector(inAddress.mSelector)) return isGlobalMain(inAddress);
    return QnASPlugInObject::HasProperty(inObjectID, inClientPID, inAddress);
}

bool QnASPlugInPlugIn::IsPropertySettable(AudioObjectID inObjectID, pid_t inClientPID,
                                          const AudioObjectPropertyAddress& inAddress) const {
    // Every plug-in selector is read-only.
    if (isPlugInSelector(inAddress.mSelector)) return false;
    return QnASPlugInObject::IsPropertySettable(inObjectID, inClientPID, inAddress);
}

UInt32 QnASPlugInPlugIn::GetPropertyDataSize(AudioObjectID inObjectID, pid_t inClientPID,
                                             const AudioObjectPropertyAddress& inAddress,
                                             UInt32 inQualifierDataSize,
                                             const void* inQualifierData) const {
    switch (inAddress.mSelector) {
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects: {
        CAMutexLocker locker(mMutex);
        // One AudioObjectID per listed device: two devices give 8 bytes. The list may change
        // before the data call, which is why that call clamps.
        return UInt32(mDeviceInfoList.size() * sizeof(AudioObjectID));
    }
    case kAudioObjectPropertyManufacturer:
    case kAudioPlugInPropertyResourceBundle:
        return sizeof(CFStringRef);
    case kAudioPlugInPropertyTranslateUIDToDevice:
        return sizeof(AudioObjectID);
    default:
        return QnASPlugInObject::GetPropertyDataSize(inObjectID, inClientPID, inAddress,
                                                     inQualifierDataSize, inQualifierData);
    }
}

void QnASPlugInPlugIn::GetPropertyData(AudioObjectID inObjectID, pid_t inClientPID,
                                       const AudioObjectPropertyAddress& inAddress,
                                       UInt32 inQualifierDataSize, const void* inQualifierData,
                                       UInt32 inDataSize, UInt32& outDataSize,
                                       void* outData) const {
    switch (inAddress.mSelector) {
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects: {
        // The class filter of 'ownd' does not matter: a device is all it owns.
        CAMutexLocker locker(mMutex);
        // Clamped to what fits: with 3 devices and an 8-byte buffer, n = min(3, 8/4) = 2 and
        // outDataSize is 8.
        const std::size_t n =
            std::min<std::size_t>(mDeviceInfoList.size(), inDataSize / sizeof(AudioObjectID));
        auto* ids = static_cast<AudioObjectID*>(outData);
        for (std::size_t i = 0; i < n; ++i)
            ids[i] = mDeviceInfoList[i].mDeviceObjectID;
        outDataSize = UInt32(n * sizeof(AudioObjectID));
        return;
    }
    case kAudioObjectPropertyManufacturer:
        putString(CFSTR("Apple Inc."), inDataSize, outDataSize, outData);
        return;
    case kAudioPlugInPropertyResourceBundle:
        putString(CFSTR(""), inDataSize, outDataSize, outData);
        return;
    case kAudioPlugInPropertyTranslateUIDToDevice: {
        // The qualifier must hold a CFStringRef and the buffer an AudioObjectID; either too small
        // throws a bad-size error.
        if (inQualifierDataSize < sizeof(CFStringRef) || inDataSize < sizeof(AudioObjectID))
            throw CAException(kAudioHardwareBadPropertySizeError);
        CFStringRef uid = nullptr;
        std::memcpy(&uid, inQualifierData, sizeof uid);
        // Yields 0 when no listed device has this UID.
        const AudioObjectID device = TranslateUIDToDevice(uid);
        std::memcpy(outData, &device, sizeof device);
        outDataSize = sizeof device;
        return;
    }
    default:
        QnASPlugInObject::GetPropertyData(inObjectID, inClientPID, inAddress, inQualifierDataSize,
                                          inQualifierData, inDataSize, outDataSize, outData);
    }
}

// The listed device whose 'uid ' equals the string, else 0. Devices are asked
// outside the plug-in's mutex, each held by a reference of its own.
AudioObjectID QnASPlugInPlugIn::TranslateUIDToDevice(CFStringRef inUID) const {
    // A null value or a value that is not a CFString matches no device.
    if (!inUID || CFGetTypeID(inUID) != CFStringGetTypeID()) return 0;
    const AudioObjectPropertyAddress uidAddress{kAudioDevicePropertyDeviceUID,
                                                kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMaster};
    for (AudioObjectID id : CopyDeviceIDs()) {
        // The copy holds a reference, so the device stays valid while it is queried; an ID that is
        // no longer mapped is skipped.
        QnASPlugInObject* device = QnASPlugInObjectMap::CopyObjectByObjectID(id);
        if (!device) continue;
        bool equal = false;
        try {
            if (device->HasProperty(id, 0, uidAddress)) {
                CFStringRef deviceUID = nullptr;
                UInt32 size = 0;
                device->GetPropertyData(id, 0, uidAddress, 0, nullptr, sizeof deviceUID, size,
                                        &deviceUID);
                // A UID counts only when a whole non-null pointer was written; that string is then
                // released after the comparison.
                if (size == sizeof deviceUID && deviceUID) {
                    equal = CFEqual(deviceUID, inUID);
                    CFRelease(deviceUID);
                }
            }
        } catch (...) {
            // A device that throws while answering counts as no match, and the search goes on to
            // the next one.
            equal = false;
        }
        // Released before any return, so every path gives back the reference taken above.
        QnASPlugInObjectMap::ReleaseObject(device);
        if (equal) return id;
    }
    return 0;
}

void QnASPlugInPlugIn::Host_RequestDeviceConfigurationChange(AudioObjectID inDeviceObjectID,
                                                             UInt64 inChangeAction,
                                                             void* inChangeInfo) {
    // The host is loaded once, so the check and the call below use the same pointer.
    AudioServerPlugInHostRef host = sHost.load();
    if (!host) return;
    syslog(LOG_WARNING, "Host_RequestDeviceConfigurationChange: shost %p\n",
           static_cast<const void*>(host));
    host->RequestDeviceConfigurationChange(host, inDeviceObjectID, inChangeAction, inChangeInfo);
}
