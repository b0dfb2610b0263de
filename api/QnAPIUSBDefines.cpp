// The Sorvik device list from the registry and from the application's
// preferences.
#include "api/QnAPIUSBDefines.h"

#include "abi/DeviceFamilies.h"
#include "platform/cf/CFData.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFPreferences.h"

#include <cstring>
#include <optional>
#include <syslog.h>

namespace {

// Key under which the device list is stored in, and read back from, the application's preferences.
#define kDevicesListKey CFSTR("DevicesList")
// Key of the data value that identifies a device inside each list entry; uidOf reads it.
#define kSorvikUIDKey CFSTR("SorvikUID")

// The caller owns the returned empty array, whose callbacks retain each appended value and release
// it on removal.
CFMutableArrayRef newArray() {
    return CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
}

// The "idVendor" of a device's properties as a signed 16-bit number; 0 when
// absent or not a number.
uint16_t vendorOf(CFDictionaryRef properties) {
    CFTypeRef v = CFDictionaryGetValue(properties, CFSTR("idVendor"));
    int16_t n = 0;
    if (!v || CFGetTypeID(v) != CFNumberGetTypeID() ||
        !CFNumberGetValue(CFNumberRef(v), kCFNumberSInt16Type, &n))
        return 0;
    return uint16_t(n);
}

// The UID of a device dictionary: its "SorvikUID" data, the first 8 bytes
// (a shorter one zero-filled); none for anything else.
std::optional<uint64_t> uidOf(CFTypeRef entry) {
    if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) return std::nullopt;
    CFTypeRef v = CFDictionaryGetValue(CFDictionaryRef(entry), kSorvikUIDKey);
    if (!v || CFGetTypeID(v) != CFDataGetTypeID()) return std::nullopt;
    uint64_t uid = 0;
    const CFIndex n = CFDataGetLength(CFDataRef(v));
    // At most 8 bytes are copied into the low bytes of uid in memory order: a 3-byte value fills
    // three bytes and leaves the rest 0, and an empty value gives 0.
    if (n > 0) std::memcpy(&uid, CFDataGetBytePtr(CFDataRef(v)), size_t(n < 8 ? n : 8));
    return uid;
}

// Stores the list and synchronises the application's preferences.
bool storeList(CFMutableArrayRef list) {
    CFPreferencesSetAppValue(kDevicesListKey, list, kCFPreferencesCurrentApplication);
    // The answer is that of the synchronisation, so a failed write of the preferences fails the
    // add or remove even though the list in memory has already changed.
    return CFPreferencesAppSynchronize(kCFPreferencesCurrentApplication);
}

} // namespace

kern_return_t getSorvikDevicesFromRegistry(CFMutableArrayRef* out) {
    CFMutableDictionaryRef matching = IOServiceMatching(kSorvikServiceClassName);
    // With no matching dictionary the call reports success without touching *out.
    if (!matching) return KERN_SUCCESS;
    if (!out) {
        CFRelease(matching);
        return kIOReturnBadArgument;
    }
    io_iterator_t iterator = 0;
    // This call consumes the matching dictionary, so no path releases it afterwards.
    const kern_return_t kr = IOServiceGetMatchingServices(0, matching, &iterator);
    if (kr != KERN_SUCCESS) return kr;
    *out = newArray();
    while (io_service_t service = IOIteratorNext(iterator)) {
        CFMutableDictionaryRef properties = nullptr;
        if (IORegistryEntryCreateCFProperties(service, &properties, kCFAllocatorDefault, 0) ==
                KERN_SUCCESS &&
            properties) {
            // Only entries whose vendor passes the family check are kept; the array retains them,
            // so the local reference is released either way.
            if (DeviceFamilies::isSorvikVendor(vendorOf(properties)))
                CFArrayAppendValue(*out, properties);
            CFRelease(properties);
        }
        IOObjectRelease(service);
    }
    // The answer is that of releasing the iterator, not that of the matching.
    return IOObjectRelease(iterator);
}

void getSorvikDevicesFromPrefs(CFMutableArrayRef* out) {
    if (!out) return;
    CFPropertyListRef stored =
        CFPreferencesCopyAppValue(kDevicesListKey, kCFPreferencesCurrentApplication);
    if (stored && CFGetTypeID(stored) == CFArrayGetTypeID()) {
        *out = CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, CFArrayRef(stored));
    } else {
        if (stored) syslog(LOG_WARNING, "DevicesList is not an array, starting a new list\n");
        *out = newArray();
    }
    if (stored) CFRelease(stored);
}

bool addSorvikDeviceToDeviceList(CFMutableArrayRef list, CFDictionaryRef device) {
    if (!list || !device) return false;
    const std::optional<uint64_t> uid = uidOf(device);
    if (!uid) return false;
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        const std::optional<uint64_t> other = uidOf(CFArrayGetValueAtIndex(list, i));
        // Entries without a UID or with UID 0 never block an add, so a device is refused only when
        // a stored entry's non-zero UID equals its own.
        if (other && *other != 0 && *other == *uid) return false;
    }
    CFArrayAppendValue(list, device);
    return storeList(list);
}

bool removeSorvikDeviceFromDeviceList(CFMutableArrayRef list, CFDictionaryRef device) {
    if (!list || !device) return false;
    const std::optional<uint64_t> uid = uidOf(device);
    // An empty list, or a device without a UID, fails at once without touching the preferences.
    if (!uid || CFArrayGetCount(list) == 0) return false;
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        const std::optional<uint64_t> other = uidOf(CFArrayGetValueAtIndex(list, i));
        // Unlike the add, a UID of 0 matches here; only the first matching entry is removed, and
        // the list is then stored.
        if (!other || *other != *uid) continue;
        CFArrayRemoveValueAtIndex(list, i);
        return storeList(list);
    }
    // No entry matched, so the list and the preferences are unchanged.
    return false;
}
