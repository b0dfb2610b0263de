/*
 * Wraps one registry entry whose reference it owns, a copy of the entry's properties filled when
 * first needed, and an optional user-client connection. Copies retain the entry, while assignment
 * and destruction close the connection and release the entry, which also empties the property
 * cache. Getters called on an object read that cache, which is loaded again only after
 * PropertiesChanged or when reloading is forced; getters given an entry read the registry directly
 * and hand back references the caller owns. Kernel calls need an open connection and a live
 * object, and otherwise return without calling. The iterator wrapper releases its iterator only
 * when marked to.
 */
#include "plugins/server/QnASPlugInIOKitObject.h"

#include <syslog.h>

#include "device/FWUpdaterDetection.h"
#include "platform/base/MachPort.h"
#include "plugins/server/CAException.h"

namespace {

// Prefix of each log line OpenConnection writes.
constexpr const char* kOpenConnection = "bool QnASPlugInIOKitObject::OpenConnection(UInt32)";
// Selector of the struct method CallDriver uses: the record goes in and comes back through it.
constexpr UInt32 kCallDriverSelector = 6;
// Client type 4 opens nothing: it tells the kernel no firmware updater runs.
constexpr UInt32 kNoUpdaterClientType = 4;
// Returned by CallMethod and CallTrap when no call is made.
constexpr OSStatus kStop = OSStatus(0x73746F70); // 'stop'

CFTypeRef readProperty(io_object_t entry, CFStringRef key) {
    // A null entry reads nothing; a non-null result is a new reference the caller must release.
    return entry ? IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0) : nullptr;
}

// On success out holds the read's reference, which the caller then releases; on a wrong type the
// value is released at once and out keeps what it had.
template <class Ref> bool copyTyped(io_object_t entry, CFStringRef key, Ref& out, CFTypeID type) {
    CFTypeRef value = readProperty(entry, key);
    if (!value) return false;
    if (CFGetTypeID(value) != type) {
        CFRelease(value);
        return false;
    }
    out = static_cast<Ref>(value);
    return true;
}

} // namespace

// ---- Construction, assignment, identity

QnASPlugInIOKitObject::QnASPlugInIOKitObject()
    : mProperties(static_cast<CFMutableDictionaryRef>(nullptr), true) {}

// Takes over the caller's reference to inObject: it is not retained here, yet it is released on
// destruction.
QnASPlugInIOKitObject::QnASPlugInIOKitObject(io_object_t inObject)
    : mObject(inObject), mProperties(static_cast<CFMutableDictionaryRef>(nullptr), true) {}

// A given dictionary with no entry behind it and marked not alive, so kernel calls refuse and
// CacheProperties, finding no entry, never replaces the dictionary.
QnASPlugInIOKitObject::QnASPlugInIOKitObject(CFDictionaryRef inProperties)
    : mProperties(inProperties, true), mAlive(false) {}

QnASPlugInIOKitObject::QnASPlugInIOKitObject(const QnASPlugInIOKitObject& inObject)
    : mObject(inObject.mObject), mProperties(inObject.mProperties),
      mAlwaysLoadPropertiesIfStale(inObject.mAlwaysLoadPropertiesIfStale), mAlive(inObject.mAlive) {
    // The entry is now shared, so one more reference is taken; the connection handle is not
    // copied.
    Retain();
}

QnASPlugInIOKitObject& QnASPlugInIOKitObject::operator=(const QnASPlugInIOKitObject& inObject) {
    // Assigning itself changes nothing: releasing first would drop what it
    // then copies.
    if (this == &inObject) return *this;
    // The connection belongs to this object and ends before another entry is taken; Release also
    // empties the cache.
    CloseConnection();
    Release();
    mObject = inObject.mObject;
    mAlwaysLoadPropertiesIfStale = inObject.mAlwaysLoadPropertiesIfStale;
    mAlive = inObject.mAlive;
    // The source's dictionary is taken under its lock and stored under this one, so the two locks
    // are never held at once.
    CACFDictionary theirs(static_cast<CFMutableDictionaryRef>(nullptr), true);
    {
        CAMutexLocker locked(inObject.mPropertiesMutex);
        theirs = inObject.mProperties;
    }
    {
        CAMutexLocker locked(mPropertiesMutex);
        mProperties = theirs;
    }
    Retain();
    return *this;
}

// Takes over the reference as the io_object_t constructor does and marks the object alive; the
// cache stays empty until the next read.
QnASPlugInIOKitObject& QnASPlugInIOKitObject::operator=(io_object_t inObject) {
    CloseConnection();
    Release();
    mObject = inObject;
    mAlive = true;
    return *this;
}

QnASPlugInIOKitObject::~QnASPlugInIOKitObject() {
    if (IsConnectionOpen()) CloseConnection();
    Release();
}

void QnASPlugInIOKitObject::Retain() {
    if (mObject != IO_OBJECT_NULL) IOObjectRetain(mObject);
}

// The cache is emptied too, so cached properties do not outlive the entry they were read from.
void QnASPlugInIOKitObject::Release() {
    if (mObject != IO_OBJECT_NULL) {
        IOObjectRelease(mObject);
        mObject = IO_OBJECT_NULL;
    }
    CAMutexLocker locked(mPropertiesMutex);
    mProperties = static_cast<CFMutableDictionaryRef>(nullptr);
}

io_object_t QnASPlugInIOKitObject::CopyObject() {
    // The caller gets a reference of its own to release; the object keeps its own.
    Retain();
    return mObject;
}

bool QnASPlugInIOKitObject::IsEqualTo(io_object_t inObject) const {
    return IOObjectIsEqualTo(mObject, inObject);
}

bool QnASPlugInIOKitObject::ConformsTo(const char* inClassName) const {
    return IOObjectConformsTo(mObject, inClassName);
}

// True only when the entry's properties can all be read; the dictionary read is discarded.
bool QnASPlugInIOKitObject::TestForLiveness(io_object_t inObject) {
    if (inObject == IO_OBJECT_NULL) return false;
    CFMutableDictionaryRef properties = nullptr;
    const bool read =
        IORegistryEntryCreateCFProperties(inObject, &properties, kCFAllocatorDefault, 0) == 0;
    if (properties) CFRelease(properties);
    return read;
}

// ---- Cached properties

void QnASPlugInIOKitObject::CacheProperties() const {
    CAMutexLocker locked(mPropertiesMutex);
    if (mObject == IO_OBJECT_NULL) return;
    // A filled cache is kept unless reloading is forced, in which case every read goes to the
    // registry again.
    if (mProperties.IsValid() && !mAlwaysLoadPropertiesIfStale) return;
    CFMutableDictionaryRef read = nullptr;
    if (IORegistryEntryCreateCFProperties(mObject, &read, kCFAllocatorDefault, 0) != 0 || !read) {
        // A failed read empties the cache, so each cached getter then reports the key as absent.
        mProperties = static_cast<CFMutableDictionaryRef>(nullptr);
        return;
    }
    mProperties = static_cast<CFDictionaryRef>(read); // the holder takes its own reference
    CFRelease(read);
}

void QnASPlugInIOKitObject::PropertiesChanged() {
    // The next cached read loads the properties from the registry again.
    CAMutexLocker locked(mPropertiesMutex);
    mProperties = static_cast<CFMutableDictionaryRef>(nullptr);
}

// Returns a copy of the holder, so the caller can keep using the dictionary after the lock is let
// go, even if the cache is emptied meanwhile.
CACFDictionary QnASPlugInIOKitObject::CachedProperties() const {
    CAMutexLocker locked(mPropertiesMutex);
    CacheProperties();
    return mProperties;
}

CFDictionaryRef QnASPlugInIOKitObject::CopyProperties() const {
    return CachedProperties().CopyCFDictionary();
}

bool QnASPlugInIOKitObject::HasProperty(CFStringRef inKey) const {
    return CachedProperties().HasKey(inKey);
}

// Each expansion reads one key of the cached properties; false when the key is missing or its
// value is not of the wanted kind.
#define HX_CACHED_GETTER(Name, Type, Getter)                                                       \
    bool QnASPlugInIOKitObject::Name(CFStringRef inKey, Type& outValue) const {                    \
        return CachedProperties().Getter(inKey, outValue);                                         \
    }

HX_CACHED_GETTER(CopyProperty_bool, bool, GetBool)
HX_CACHED_GETTER(CopyProperty_SInt32, SInt32, GetSInt32)
HX_CACHED_GETTER(CopyProperty_UInt32, UInt32, GetUInt32)
HX_CACHED_GETTER(CopyProperty_UInt64, UInt64, GetUInt64)
HX_CACHED_GETTER(CopyProperty_Fixed32, Float32, GetFixed32)
HX_CACHED_GETTER(CopyProperty_Fixed64, Float64, GetFixed64)
#undef HX_CACHED_GETTER

#define HX_CACHED_REF_GETTER(Name, Type, Getter)                                                   \
    bool QnASPlugInIOKitObject::Name(CFStringRef inKey, Type& outValue) const {                    \
        const CACFDictionary properties = CachedProperties();                                      \
        if (!properties.Getter(inKey, outValue)) return false;                                     \
        if (outValue) CFRetain(outValue);                                                          \
        return true;                                                                               \
    }

HX_CACHED_REF_GETTER(CopyProperty_CFString, CFStringRef, GetString)
HX_CACHED_REF_GETTER(CopyProperty_CFArray, CFArrayRef, GetArray)
HX_CACHED_REF_GETTER(CopyProperty_CFDictionary, CFDictionaryRef, GetDictionary)
HX_CACHED_REF_GETTER(CopyProperty_CFType, CFTypeRef, GetCFType)
#undef HX_CACHED_REF_GETTER

bool QnASPlugInIOKitObject::CopyProperty_CACFString(CFStringRef inKey, CACFString& outValue) const {
    // No reference is taken here: the string passes to the holder while the cached dictionary
    // still keeps it alive.
    CFStringRef s = nullptr;
    const CACFDictionary properties = CachedProperties();
    if (!properties.GetString(inKey, s)) return false;
    outValue = s;
    return true;
}

bool QnASPlugInIOKitObject::CopyProperty_CACFArray(CFStringRef inKey, CACFArray& outValue) const {
    CFArrayRef a = nullptr;
    const CACFDictionary properties = CachedProperties();
    if (!properties.GetArray(inKey, a)) return false;
    outValue = a;
    return true;
}

bool QnASPlugInIOKitObject::CopyProperty_CACFDictionary(CFStringRef inKey,
                                                        CACFDictionary& outValue) const {
    CFDictionaryRef d = nullptr;
    const CACFDictionary properties = CachedProperties();
    if (!properties.GetDictionary(inKey, d)) return false;
    outValue = d;
    return true;
}

bool QnASPlugInIOKitObject::CopyProperty_CACFType(CFStringRef inKey, CACFType& outValue) const {
    CFTypeRef t = nullptr;
    const CACFDictionary properties = CachedProperties();
    if (!properties.GetCFType(inKey, t)) return false;
    outValue = t;
    return true;
}

// ---- Straight from an entry

bool QnASPlugInIOKitObject::CopyProperty_bool(io_object_t inObject, CFStringRef inKey,
                                              bool& outValue) {
    // A boolean or a number is accepted, a non-zero number meaning true; for any other kind
    // outValue is untouched and false returned. The read value is released in every case.
    CFTypeRef value = readProperty(inObject, inKey);
    if (!value) return false;
    bool known = true;
    if (CFGetTypeID(value) == CFBooleanGetTypeID()) {
        outValue = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    } else if (CFGetTypeID(value) == CFNumberGetTypeID()) {
        SInt32 n = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &n);
        outValue = n != 0;
    } else {
        known = false;
    }
    CFRelease(value);
    return known;
}

bool QnASPlugInIOKitObject::CopyProperty_SInt32(io_object_t inObject, CFStringRef inKey,
                                                SInt32& outValue) {
    CFNumberRef n = nullptr;
    if (!copyTyped(inObject, inKey, n, CFNumberGetTypeID())) return false;
    // Any number counts as found; outValue receives its 32-bit conversion.
    CFNumberGetValue(n, kCFNumberSInt32Type, &outValue);
    CFRelease(n);
    return true;
}

bool QnASPlugInIOKitObject::CopyProperty_UInt32(io_object_t inObject, CFStringRef inKey,
                                                UInt32& outValue) {
    SInt32 v = 0;
    if (!CopyProperty_SInt32(inObject, inKey, v)) return false;
    // Read as signed and reinterpreted, so a stored -1 comes back as 4294967295.
    outValue = UInt32(v);
    return true;
}

bool QnASPlugInIOKitObject::CopyProperty_CFString(io_object_t inObject, CFStringRef inKey,
                                                  CFStringRef& outValue) {
    // A string returned here is the caller's to release.
    return copyTyped(inObject, inKey, outValue, CFStringGetTypeID());
}

bool QnASPlugInIOKitObject::CopyProperty_CFArray(io_object_t inObject, CFStringRef inKey,
                                                 CFArrayRef& outValue) {
    return copyTyped(inObject, inKey, outValue, CFArrayGetTypeID());
}

bool QnASPlugInIOKitObject::CopyProperty_CFDictionary(io_object_t inObject, CFStringRef inKey,
                                                      CFDictionaryRef& outValue) {
    return copyTyped(inObject, inKey, outValue, CFDictionaryGetTypeID());
}

void QnASPlugInIOKitObject::CopyProperty_CACFString(io_object_t inObject, CFStringRef inKey,
                                                    CACFString& outValue) {
    CFStringRef s = nullptr;
    if (copyTyped(inObject, inKey, s, CFStringGetTypeID())) {
        outValue = s;
        CFRelease(s);
    } else {
        // A missing or non-string value empties the holder rather than leaving its old string.
        outValue = static_cast<CFStringRef>(nullptr);
    }
}

// ---- Property writes

void QnASPlugInIOKitObject::SetProperty(CFStringRef inKey, CFTypeRef inValue) {
    // Written straight to the registry entry; any non-zero result is thrown as the exception's
    // status.
    const kern_return_t result = IORegistryEntrySetCFProperty(mObject, inKey, inValue);
    if (result != 0) throw CAException(result);
}

void QnASPlugInIOKitObject::SetProperty_SInt32(CFStringRef inKey, SInt32 inValue) {
    CACFNumber number(
        CFNumberCreate(nullptr, kCFNumberSInt32Type, &inValue)); // released also when it throws
    SetProperty(inKey, number.GetCFObject());
}

void QnASPlugInIOKitObject::SetProperty_bool(CFStringRef inKey, bool inValue) {
    // Stored as the number 1 or 0, not as a boolean; the entry-reading CopyProperty_bool accepts
    // either form.
    SetProperty_SInt32(inKey, inValue);
}

void QnASPlugInIOKitObject::SetProperty_UInt32(CFStringRef inKey, UInt32 inValue) {
    SetProperty_SInt32(inKey, SInt32(inValue));
}

// ---- The connection

bool QnASPlugInIOKitObject::OpenConnection(UInt32 inUserClientType) {
    if (mObject == IO_OBJECT_NULL) {
        syslog(LOG_ERR, "%s mObject == IO_OBJECT_NULL\n", kOpenConnection);
        return false;
    }
    // An open connection is reused as it is, whatever client type is asked for now.
    if (IsConnectionOpen()) return true;
    if (fwUpdaterActive()) {
        syslog(LOG_ERR, "%s fwUpdaterActive\n", kOpenConnection);
        return false;
    }
    kern_return_t result = IOServiceOpen(mObject, mach_task_self(), inUserClientType, &mConnection);
    syslog(LOG_ERR, "%s IOServiceOpen returned %08X\n", kOpenConnection, unsigned(result));
    // After a failure the handle is reset to null so IsConnectionOpen stays false; a client of
    // type 4 is then opened and the wanted type tried once more.
    if (result == 0) return true;
    mConnection = IO_OBJECT_NULL;
    io_connect_t none = IO_OBJECT_NULL;
    IOServiceOpen(mObject, mach_task_self(), kNoUpdaterClientType, &none);
    result = IOServiceOpen(mObject, mach_task_self(), inUserClientType, &mConnection);
    syslog(LOG_ERR, "%s 2nd attempt IOServiceOpen returned %08X\n", kOpenConnection,
           unsigned(result));
    if (result != 0) mConnection = IO_OBJECT_NULL;
    return result == 0;
}

void QnASPlugInIOKitObject::CloseConnection() {
    // Only an open connection is closed; either way the handle ends as null, so a second call does
    // nothing.
    if (IsConnectionOpen()) IOServiceClose(mConnection);
    mConnection = IO_OBJECT_NULL;
}

void QnASPlugInIOKitObject::SetConnectionNotificationPort(UInt32 inType, mach_port_t inPort,
                                                          void* inUserData) {
    // Without a connection nothing is set and nothing thrown.
    if (!IsConnectionOpen()) return;
    const kern_return_t result = IOConnectSetNotificationPort(
        mConnection, inType, inPort, reinterpret_cast<uintptr_t>(inUserData));
    // Clearing a port never throws.
    if (result != 0 && inPort != MACH_PORT_NULL) throw CAException(result);
}

// ioSize is the size the caller expects: a mapping of any other size is undone and null returned,
// ioSize left as it was. The second parameter is not used.
void* QnASPlugInIOKitObject::MapMemory(UInt32 inType, UInt32, UInt32& ioSize) {
    vm_address_t address = 0;
    vm_size_t size = 0;
    if (IOConnectMapMemory(mConnection, inType, mach_task_self(), &address, &size,
                           kIOMapAnywhere) != 0)
        return nullptr;
    if (size != ioSize) {
        IOConnectUnmapMemory(mConnection, inType, mach_task_self(), address);
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

void QnASPlugInIOKitObject::ReleaseMemory(void* inMemory, UInt32 inType) {
    // Null memory or a closed connection unmaps nothing.
    if (!inMemory || !IsConnectionOpen()) return;
    IOConnectUnmapMemory64(mConnection, inType, mach_task_self(),
                           reinterpret_cast<mach_vm_address_t>(inMemory));
}

kern_return_t QnASPlugInIOKitObject::CallMethod(UInt32 inSelector, const UInt64* inInputItems,
                                                UInt32 inNumberInputItems, const void* inRawInput,
                                                size_t inRawInputSize, UInt64* outOutputItems,
                                                UInt32* outNumberOutputItems, void* outRawOutput,
                                                size_t* ioRawOutputSize) {
    // An object built from a dictionary is never alive, so it never reaches the kernel.
    if (!IsConnectionOpen() || !mAlive) return kStop;
    return IOConnectCallMethod(mConnection, inSelector, inInputItems, inNumberInputItems,
                               inRawInput, inRawInputSize, outOutputItems, outNumberOutputItems,
                               outRawOutput, ioRawOutputSize);
}

bool QnASPlugInIOKitObject::CallDriver(UInt32 inRequest, OSXDispatch& ioRecord) {
    ioRecord.iReq = inRequest; // even when the call is then refused
    if (!IsConnectionOpen() || !mAlive) return false;
    // The record is both input and output: on success it holds the kernel's reply, at most its own
    // size.
    size_t outSize = sizeof ioRecord;
    return IOConnectCallStructMethod(mConnection, kCallDriverSelector, &ioRecord, sizeof ioRecord,
                                     &ioRecord, &outSize) == 0;
}

kern_return_t QnASPlugInIOKitObject::CallTrap(UInt32 inIndex) {
    if (!IsConnectionOpen() || !mAlive) return kStop;
    return IOConnectTrap0(mConnection, inIndex);
}

// ---- Registry searches

io_object_t
QnASPlugInIOKitObject::CopyMatchingObjectWithPropertyValue(CFDictionaryRef inMatchingDictionary,
                                                           CFStringRef inKey, CFTypeRef inValue) {
    // Any null argument finds nothing; failing to get the master port throws.
    if (!inMatchingDictionary || !inKey || !inValue) return IO_OBJECT_NULL;
    mach_port_t master = MACH_PORT_NULL;
    const kern_return_t result = IOMasterPort(bootstrap_port, &master);
    if (result != 0) throw CAException(result);
    CFRetain(inMatchingDictionary); // the lookup consumes one; the caller keeps its own
    io_iterator_t iterator = IO_OBJECT_NULL;
    // The lookup has taken the retained reference whether it succeeds or not, so nothing is
    // released on this return.
    if (IOServiceGetMatchingServices(master, inMatchingDictionary, &iterator) != 0 || !iterator)
        return IO_OBJECT_NULL;
    // Marked for release, so the iterator is released on every return below.
    QnASPlugInIOKitIterator services(iterator, true);
    io_object_t answer = IO_OBJECT_NULL;
    while (io_object_t service = services.Next()) {
        QnASPlugInIOKitObject entry(service); // owns the iterator's reference
        CACFType value;
        if (entry.CopyProperty_CACFType(inKey, value) && CFEqual(value.GetCFObject(), inValue)) {
            // A reference of the caller's own: the entry's is released when the loop leaves its
            // scope.
            answer = entry.CopyObject();
            break;
        }
    }
    return answer;
}

io_object_t QnASPlugInIOKitObject::CopyChildWithIntegerPropertyValues(io_object_t inParent,
                                                                      CFStringRef inKey1,
                                                                      UInt32 inValue1,
                                                                      CFStringRef inKey2,
                                                                      UInt32 inValue2) {
    if (inParent == IO_OBJECT_NULL || !inKey1 || !inKey2) return IO_OBJECT_NULL;
    // Children in the IOService plane; a failed lookup gives null.
    QnASPlugInIOKitIterator children(inParent, "IOService");
    if (!children.IsValid()) return IO_OBJECT_NULL;
    while (io_object_t child = children.Next()) {
        // Owns the child's reference; the cached getters below load that child's properties.
        QnASPlugInIOKitObject entry(child);
        UInt32 v1 = 0, v2 = 0;
        // Both keys must be present and match; the first such child is returned with a reference
        // of its own.
        if (entry.CopyProperty_UInt32(inKey1, v1) && entry.CopyProperty_UInt32(inKey2, v2) &&
            v1 == inValue1 && v2 == inValue2)
            return entry.CopyObject();
    }
    return IO_OBJECT_NULL;
}

io_object_t QnASPlugInIOKitObject::CopyParentByClassName(io_object_t inChild,
                                                         const char* inClassName,
                                                         const char* inPlaneName) {
    // Walks the parents in the given plane, releasing each that does not conform before taking the
    // next.
    QnASPlugInIOKitIterator parents(inChild, inPlaneName, true);
    if (!parents.IsValid()) return IO_OBJECT_NULL;
    while (io_object_t parent = parents.Next()) {
        if (IOObjectConformsTo(parent, inClassName))
            return parent; // the iterator's reference is the caller's
        IOObjectRelease(parent);
    }
    return IO_OBJECT_NULL;
}

// ---- Iterator

QnASPlugInIOKitIterator::QnASPlugInIOKitIterator(io_iterator_t inIterator, bool inWillRelease)
    : mIterator(inIterator), mWillRelease(inWillRelease) {}

QnASPlugInIOKitIterator::QnASPlugInIOKitIterator(io_object_t inParent, const io_name_t inPlane) {
    if (IORegistryEntryGetChildIterator(inParent, inPlane, &mIterator) != 0)
        mIterator = IO_OBJECT_NULL;
}

QnASPlugInIOKitIterator::QnASPlugInIOKitIterator(io_object_t inChild, const io_name_t inPlane,
                                                 bool) {
    if (IORegistryEntryGetParentIterator(inChild, inPlane, &mIterator) != 0)
        mIterator = IO_OBJECT_NULL;
}

QnASPlugInIOKitIterator::QnASPlugInIOKitIterator(CFMutableDictionaryRef inMatchingDictionary) {
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, inMatchingDictionary, &mIterator) != 0)
        mIterator = IO_OBJECT_NULL;
}

QnASPlugInIOKitIterator::QnASPlugInIOKitIterator(const QnASPlugInIOKitIterator& inIterator)
    : mIterator(inIterator.mIterator), mWillRelease(inIterator.mWillRelease) {
    Retain();
}

QnASPlugInIOKitIterator& QnASPlugInIOKitIterator::operator=(io_iterator_t inIterator) {
    // The new iterator is retained, not taken over; the old one is released only when this wrapper
    // is marked for release.
    if (inIterator == mIterator) return *this; // releasing first would drop what it then holds
    Release();
    mIterator = inIterator;
    Retain();
    return *this;
}

QnASPlugInIOKitIterator&
QnASPlugInIOKitIterator::operator=(const QnASPlugInIOKitIterator& inIterator) {
    if (this == &inIterator) return *this;
    // The shared iterator is retained through the iterator assignment.
    return *this = inIterator.mIterator;
}

QnASPlugInIOKitIterator::~QnASPlugInIOKitIterator() {
    Release();
}

io_object_t QnASPlugInIOKitIterator::Next() {
    // Each object returned carries a reference the caller releases; null means the end, or no
    // iterator.
    return mIterator ? IOIteratorNext(mIterator) : IO_OBJECT_NULL;
}

void QnASPlugInIOKitIterator::Retain() {
    if (mIterator != IO_OBJECT_NULL) IOObjectRetain(mIterator);
}

void QnASPlugInIOKitIterator::Release() {
    // Only an iterator marked for release is released and cleared; otherwise the handle stays as
    // it is.
    if (mWillRelease && mIterator != IO_OBJECT_NULL) {
        IOObjectRelease(mIterator);
        mIterator = IO_OBJECT_NULL;
    }
}
