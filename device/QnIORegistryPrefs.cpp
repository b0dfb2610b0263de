/*
 * Keeps a snapshot of one kernel service's registry properties and, when writable, mirrors it to
 * an XML property-list file. All registry access goes through the two callbacks of
 * QnRegistryAccess: qnIOKitRegistryAccess supplies IOKit ones, and a caller may pass its own. A
 * constructor picks the service, reads it once through update, and then initStorage builds the
 * folder and file URLs and their mode attributes. Each read path (copyProperties, getProperties,
 * hasProperties, writePropertiesToStorage) calls update first, and update swaps the snapshot under
 * mLock.
 */
#include "device/QnIORegistryPrefs.h"

#include <syslog.h>

#include "abi/RegistrySnapshotFile.h"
#include "abi/ServiceClass.h"
#include "platform/cf/HXCF.h"
#include "platform/base/HXLog.h"
#include "platform/base/MacErrors.h"
#include "platform/iokit/IOKitLib.h"

QnRegistryAccess qnIOKitRegistryAccess() {
    // Appends each service the class matches to services. On a failed lookup nothing is appended.
    // The iterator is released after the walk.
    return {[](const char* className, std::vector<QnServiceHandle>& services) {
                io_iterator_t it = 0;
                const kern_return_t kr =
                    IOServiceGetMatchingServices(0, IOServiceMatching(className), &it);
                if (kr != KERN_SUCCESS) return kr;
                while (io_service_t s = IOIteratorNext(it))
                    services.push_back(s);
                IOObjectRelease(it);
                return kr;
            },
            [](QnServiceHandle service, CFMutableDictionaryRef* properties) {
                // No options are passed and the default allocator is used. The dictionary it
                // returns is owned by the caller.
                return IORegistryEntryCreateCFProperties(service, properties, nullptr, 0);
            }};
}

QnIORegistryPrefs::QnIORegistryPrefs(bool writable, QnRegistryAccess access)
    : mWritable(writable), mAccess(std::move(access)) {
    std::vector<QnServiceHandle> services;
    // An access without matchingServices counts as a failed search, with kIOReturnUnsupported as
    // the result.
    const kern_return_t kr = mAccess.matchingServices
                                 ? mAccess.matchingServices(kZrServiceClassName, services)
                                 : kern_return_t(kIOReturnUnsupported);
    // After a failed search the object has no service, snapshot or URLs. update then answers
    // kIOReturnError, and writePropertiesToStorage returns false because mFileURL stays null.
    if (kr != KERN_SUCCESS) {
        syslog(LOG_ERR, "IOServiceGetMatchingServices returned 0x%08x\n\n", unsigned(kr));
        return;
    }
    // Each service found is read in turn, replacing mService and the snapshot each time, so with
    // three matches only the third remains.
    for (QnServiceHandle service : services)
        readService(service);
    initStorage();
}

QnIORegistryPrefs::QnIORegistryPrefs(bool writable, QnServiceHandle service,
                                     QnRegistryAccess access)
    : mWritable(writable), mAccess(std::move(access)) {
    readService(service);
    initStorage();
}

QnIORegistryPrefs::~QnIORegistryPrefs() {
    // Each member is created at most once, so one release per non-null member balances it.
    // mProperties holds the snapshot's own reference.
    if (mFolderURL) CFRelease(mFolderURL);
    if (mFileURL) CFRelease(mFileURL);
    if (mAttributes) CFRelease(mAttributes);
    if (mFileAttributes) CFRelease(mFileAttributes);
    if (mProperties) CFRelease(mProperties);
}

void QnIORegistryPrefs::readService(QnServiceHandle service) {
    {
        std::lock_guard<std::mutex> g(mLock);
        // mService is set under the lock because update reads it from whatever thread calls it.
        mService = service;
    }
    // The result is only logged. A failed read leaves the snapshot null.
    const kern_return_t kr = update();
    syslog(LOG_WARNING, "Found a device of class ZrKernelDeviceKorvexHX5100 %s, result %08X.\n\n",
           mWritable ? "Will write file" : "(won't write)", unsigned(kr));
}

bool QnIORegistryPrefs::initStorage() {
    // A read-only instance needs no URLs or attributes, so it reports success at once.
    if (!mWritable) return true;
    // Each piece is made only if it is missing, so a second call keeps the first ones and logs
    // only what is still missing.
    if (!mAttributes) mAttributes = hx::cf::posixModeAttributes(hx::snapshot::kFolderMode);
    if (!mFileAttributes) mFileAttributes = hx::cf::posixModeAttributes(hx::snapshot::kFileMode);
    if (!mAttributes || !mFileAttributes)
        syslog(LOG_ERR, "QnIORegistryPrefs: Could not create POSIX properties");
    if (!mFolderURL)
        mFolderURL = CFURLCreateFromFileSystemRepresentation(
            nullptr, reinterpret_cast<const UInt8*>(hx::snapshot::kFolderPath),
            CFIndex(std::char_traits<char>::length(hx::snapshot::kFolderPath)), true);
    if (!mFolderURL) syslog(LOG_ERR, "QnIORegistryPrefs: Could not create dir CFURL");
    // The file URL is built from the folder URL, so it stays null whenever the folder URL could
    // not be made.
    if (!mFileURL && mFolderURL) {
        CFStringRef name =
            CFStringCreateWithCString(nullptr, hx::snapshot::kFileName, kCFStringEncodingASCII);
        mFileURL = CFURLCreateCopyAppendingPathComponent(nullptr, mFolderURL, name, false);
        CFRelease(name);
    }
    if (!mFileURL) syslog(LOG_ERR, "QnIORegistryPrefs: Could not create file CFURL");
    // initStorage returns true even when any of these steps failed; the log lines are the only
    // trace.
    createDirectory();
    return true;
}

bool QnIORegistryPrefs::createDirectory() {
    if (!mWritable || !mFolderURL) return false;
    // CFURLWriteDataAndPropertiesToResource takes a data object, so a small property list is made
    // to fill that argument. It is written to the folder URL, which was built as a directory, with
    // the folder's mode attributes.
    CFStringRef dummy = CFStringCreateWithCString(nullptr, "DUMMY", kCFStringEncodingASCII);
    CFDataRef data = CFPropertyListCreateXMLData(nullptr, dummy);
    CFRelease(dummy);
    if (!data) return false;
    SInt32 error = 0;
    // The write's result and error are not checked, so true means only that the write was
    // attempted.
    CFURLWriteDataAndPropertiesToResource(mFolderURL, data, mAttributes, &error);
    CFRelease(data);
    return true;
}

kern_return_t QnIORegistryPrefs::update() {
    QnServiceHandle service = 0;
    {
        std::lock_guard<std::mutex> g(mLock);
        service = mService;
    }
    // Without a service the current snapshot is left as it is.
    if (!service) return kIOReturnError;
    // The read runs outside the lock; the new snapshot replaces the old one
    // under it, and the old one goes once no reader can take it any more.
    CFMutableDictionaryRef fresh = nullptr;
    const kern_return_t kr = mAccess.copyProperties ? mAccess.copyProperties(service, &fresh)
                                                    : kern_return_t(kIOReturnUnsupported);
    // A failed read publishes null rather than keeping the previous snapshot, and any dictionary
    // it produced is dropped.
    if (kr != KERN_SUCCESS && fresh) {
        CFRelease(fresh);
        fresh = nullptr;
    }
    CFMutableDictionaryRef old = nullptr;
    {
        std::lock_guard<std::mutex> g(mLock);
        old = mProperties;
        mProperties = fresh;
    }
    // The old snapshot is released after the lock is dropped. A reader holding a reference from
    // copyProperties keeps it alive.
    if (old) CFRelease(old);
    return kr;
}

bool QnIORegistryPrefs::hasProperties() {
    CFDictionaryRef props = copyProperties();
    // Only the ChannelSettings key counts: a snapshot with other properties but without that key
    // answers false.
    const bool has = props && CFDictionaryContainsKey(props, CFSTR("ChannelSettings"));
    if (props) CFRelease(props);
    return has;
}

CFDictionaryRef QnIORegistryPrefs::copyProperties() {
    update();
    std::lock_guard<std::mutex> g(mLock);
    // The retain happens under the lock, so an update on another thread cannot release the
    // snapshot between the read and the retain.
    if (mProperties) CFRetain(mProperties);
    return mProperties;
}

CFDictionaryRef QnIORegistryPrefs::getProperties() {
    update();
    std::lock_guard<std::mutex> g(mLock);
    return mProperties;
}

bool QnIORegistryPrefs::writePropertiesToStorage() {
    if (!mWritable || !mFileURL) return false;
    // The folder is made again here, so a folder removed since initStorage exists before the file
    // is written.
    createDirectory();
    // The snapshot may be older than the device's configuration (it is taken
    // when the device object starts): the mirror is written from the registry
    // as it stands. A failed read leaves nothing to write; the earlier file stays.
    CFDictionaryRef props = copyProperties();
    // A null snapshot from a failed read and one the property-list writer rejects both end at the
    // same log line.
    CFDataRef data = props ? CFPropertyListCreateXMLData(nullptr, props) : nullptr;
    if (props) CFRelease(props);
    if (!data) {
        syslog(LOG_ERR, "QnIORegistryPrefs: Could not create CFData");
        return false;
    }
    SInt32 error = 0;
    // The file is written with the file's mode attributes, not the folder's.
    const Boolean ok =
        CFURLWriteDataAndPropertiesToResource(mFileURL, data, mFileAttributes, &error);
    CFRelease(data);
    if (!ok) {
        syslog(LOG_WARNING,
               "QnIORegistryPrefs::writeProperties CFURLWriteDataAndPropertiesToResource returned "
               "with error %d\n",
               int(error));
        return false;
    }
    return true;
}
