// The plug-in's persistent storage: one XML property list per plug-in under
// the root, read whole for every call (a file unchanged since the last read
// is not read again) and written whole through a temporary file and a
// rename, so a crash leaves the old or the new file, never half of one.
// Values go in as copies made through the XML writer and reader, so what it
// stores is exactly what a file can hold, and come out as deep copies of
// what the file holds: what the plug-in later changes in its objects never
// reaches the store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform/base/HXFileStamp.h"
#include "platform/base/HXPath.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/ServerHostImpl.h"

namespace hx::coreaudio {

namespace {

constexpr std::size_t kMaxStorageFile = 16u << 20;

CFDataRef xmlOf(CFPropertyListRef value) {
    return CFPropertyListCreateData(nullptr, value, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
}

using hx::recentlyWritten;

hx::FileStamp stampOf(const std::string& path) {
    return hx::fileStampOf(path);
}

bool writeWhole(const std::string& path, const UInt8* bytes, std::size_t n) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(bytes), std::streamsize(n));
        out.flush();
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace

// Mapped again only when the path root changed: the host asks at every
// storage call, and mapping splits and joins the whole path (a tenth of
// the processor of a run of storage reads). Called under storageMutex.
std::string ServerHost::Impl::storagePath() const {
    const std::string root = hx::path::root();
    if (root == storagePathRoot && !storagePathMapped.empty()) return storagePathMapped;
    std::string mapped =
        hx::path::map("/Library/Preferences/Audio/Data/" + options.storageName + ".plist");
    // Kept only when the root did not change while it was mapped.
    if (hx::path::root() == root) {
        storagePathRoot = root;
        storagePathMapped = mapped;
    }
    return mapped;
}

namespace {

// The storage file's bytes: opened without waiting (a FIFO or a device
// there never blocks the host), only a regular file read. Missing: no file.
// A file that is no regular file, too large or that cannot be parsed is a
// bad file; one that cannot be opened or read for another reason (no
// permission, an I/O error) is a failed read, not a bad file.
// error: the errno value of a failed read.
enum class StorageRead { Ok, Missing, Bad, Failed };

StorageRead readStorageFile(const std::string& path, std::string& bytes, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (fd < 0) return error == ENOENT ? StorageRead::Missing : StorageRead::Failed;
    struct stat st;
    StorageRead result = StorageRead::Ok;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        result = StorageRead::Failed;
    } else if (!S_ISREG(st.st_mode) || std::size_t(st.st_size) > kMaxStorageFile)
        result = StorageRead::Bad;
    char buf[65536];
    while (result == StorageRead::Ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            result = StorageRead::Failed;
        }
        if (n <= 0) break;
        bytes.append(buf, std::size_t(n));
        if (bytes.size() > kMaxStorageFile) result = StorageRead::Bad;
    }
    ::close(fd);
    return result;
}

} // namespace

// The storage as the file holds it (the caller releases it); null when the
// file could not be read (see readStorageFile).
CFMutableDictionaryRef ServerHost::Impl::loadStorage() {
    const std::string path = storagePath();
    std::string bytes;
    int error = 0;
    const StorageRead got = readStorageFile(path, bytes, error);
    if (got == StorageRead::Failed) {
        // Neither read as empty nor set aside: a write would replace the
        // file with what it cannot see.
        syslog(LOG_ERR, "ServerHost: storage file %s could not be read: %s\n", path.c_str(),
               std::strerror(error));
        return nullptr;
    }
    CFMutableDictionaryRef all = nullptr;
    if (got != StorageRead::Missing) {
        CFPropertyListRef read = nullptr;
        if (got == StorageRead::Ok) {
            CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                          CFIndex(bytes.size()));
            read = CFPropertyListCreateWithData(
                nullptr, data, kCFPropertyListMutableContainersAndLeaves, nullptr, nullptr);
            CFRelease(data);
        }
        if (read && CFGetTypeID(read) == CFDictionaryGetTypeID()) {
            all = static_cast<CFMutableDictionaryRef>(const_cast<void*>(read));
        } else {
            if (read) CFRelease(read);
            // Kept for a person to look at; the store starts afresh.
            const std::string aside = path + ".bad";
            std::rename(path.c_str(), aside.c_str());
            syslog(LOG_ERR, "ServerHost: storage file %s is unreadable, set aside as %s\n",
                   path.c_str(), aside.c_str());
        }
    }
    if (!all)
        all = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
    return all;
}

// The storage as the file holds it now, for reading (the caller releases
// it): the last read again while the file is the one read then; null when
// it could not be read.
CFDictionaryRef ServerHost::Impl::readStorage() {
    const std::string path = storagePath();
    const hx::FileStamp before = stampOf(path);
    if (storageRead && before == storageStamp && !recentlyWritten(before)) {
        CFRetain(storageRead.get());
        return static_cast<CFDictionaryRef>(storageRead.get());
    }
    // A file that holds the very bytes this host last wrote holds what it
    // wrote: read, not parsed again (each write is read back within the two
    // seconds a stamp is not trusted, and parsing was most of a write).
    if (storageRead && !storageWritten.empty() && before.size == off_t(storageWritten.size())) {
        std::string bytes;
        int error = 0;
        if (readStorageFile(path, bytes, error) == StorageRead::Ok && bytes == storageWritten &&
            stampOf(path) == before) {
            storageStamp = before;
            CFRetain(storageRead.get());
            return static_cast<CFDictionaryRef>(storageRead.get());
        }
    }
    storageRead.reset();
    storageWritten.clear();
    storageTexts.reset();
    CFMutableDictionaryRef all = loadStorage();
    if (!all) return nullptr;
    // Kept only when the file is still the one read (not set aside as
    // unreadable, not changed while it was read), or still missing.
    if (stampOf(path) == before) {
        CFRetain(all);
        storageRead.reset(all, [](const void* p) { CFRelease(p); });
        storageStamp = before;
    }
    return all;
}

bool ServerHost::Impl::saveStorage(CFDictionaryRef all) {
    CFDataRef xml =
        CFPropertyListCreateData(nullptr, all, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!xml) return false;
    const std::string path = storagePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const bool written = writeWhole(path, CFDataGetBytePtr(xml), std::size_t(CFDataGetLength(xml)));
    if (written) {
        // What the file now holds, kept with its bytes (readStorage).
        storageWritten.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)),
                              std::size_t(CFDataGetLength(xml)));
        CFRetain(all);
        storageRead.reset(all, [](const void* p) { CFRelease(p); });
        storageStamp = stampOf(path);
    }
    CFRelease(xml);
    return written;
}

OSStatus ServerHost::Impl::copyFromStorage(CFStringRef key, CFPropertyListRef* out) {
    if (!key || !out || CFGetTypeID(key) != CFStringGetTypeID())
        return kAudioHardwareIllegalOperationError;
    *out = nullptr;
    std::lock_guard<std::mutex> lock(storageMutex);
    CFDictionaryRef all = readStorage();
    if (!all) return kAudioHardwareUnspecifiedError;
    CFPropertyListRef stored = CFDictionaryGetValue(all, key);
    OSStatus status = 0;
    if (stored)
        *out = CFPropertyListCreateDeepCopy(nullptr, stored, kCFPropertyListImmutable);
    else
        status = options.missingKeyStatus;
    CFRelease(all);
    return status;
}

OSStatus ServerHost::Impl::writeToStorage(CFStringRef key, CFPropertyListRef value) {
    if (!key || !value || CFGetTypeID(key) != CFStringGetTypeID())
        return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(storageMutex);
    // The file as it is now (its last read or write again when unchanged),
    // the value set in a copy: the kept dictionary is never changed.
    CFDictionaryRef current = readStorage();
    if (!current) return kAudioHardwareUnspecifiedError;
    // A value equal to the one the file holds is held already, as it would
    // be after the XML writer and reader (the file's value is what they
    // give): nothing to write, and nothing to turn into text (the plug-in
    // writes the device's settings back at every kernel state change, mostly
    // unchanged, and writing the text was most of such a write).
    const CFPropertyListRef fileValue = CFDictionaryGetValue(current, key);
    if (fileValue && CFEqual(fileValue, value)) {
        CFRelease(current);
        ++storageWrites;
        return 0;
    }
    // What is stored is what a file can hold: the value as the XML writer
    // and reader take it.
    CFDataRef xml = xmlOf(value);
    if (!xml) {
        CFRelease(current);
        return kAudioHardwareIllegalOperationError;
    }
    // The file holds the value already (the plug-in writes the device's
    // settings back at every kernel state change, mostly unchanged): the
    // same file would be written again. The text this host last stored
    // for the key tells so without reading the text back, while the file
    // is the one it read or wrote since.
    auto texts = static_cast<CFMutableDictionaryRef>(const_cast<void*>(storageTexts.get()));
    const CFTypeRef storedText = texts ? CFDictionaryGetValue(texts, key) : nullptr;
    bool held = storedText && CFEqual(storedText, xml);
    CFPropertyListRef copy = nullptr;
    if (!held) {
        copy =
            CFPropertyListCreateWithData(nullptr, xml, kCFPropertyListImmutable, nullptr, nullptr);
        if (!copy) {
            CFRelease(current);
            CFRelease(xml);
            return kAudioHardwareIllegalOperationError;
        }
        const CFPropertyListRef stored = CFDictionaryGetValue(current, key);
        held = stored && CFEqual(stored, copy);
    }
    bool saved = true;
    if (!held) {
        CFMutableDictionaryRef all = CFDictionaryCreateMutableCopy(nullptr, 0, current);
        CFDictionarySetValue(all, key, copy);
        saved = saveStorage(all);
        CFRelease(all);
    }
    CFRelease(current);
    if (copy) CFRelease(copy);
    if (saved) {
        // saveStorage kept the texts of the file it replaced: its other
        // values are the same.
        if (!storageTexts) {
            texts = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
            storageTexts.reset(texts, [](const void* p) { CFRelease(p); });
        }
        CFDictionarySetValue(texts, key, xml);
        ++storageWrites;
    }
    CFRelease(xml);
    return saved ? 0 : kAudioHardwareUnspecifiedError;
}

} // namespace hx::coreaudio
