/*
 * Keeps the plug-in's saved settings in storage reached through QnASPlugInPlugIn. A dictionary
 * under one fixed key is cached in mSettings behind mDictionaryLock, and each getter reloads it
 * from storage before reading, so it sees the latest write. Per-device Sorvik records and per-name
 * UInt32 values are stored separately, as raw bytes under keys of their own, and bypass the cached
 * dictionary. The two free functions at the end pass a key and value straight through to storage.
 */
#include "plugins/server/QnStoragePrefs.h"

#include <cstdio>
#include <cstring>

#include "plugins/server/CACFDictionary.h"
#include "plugins/server/CADebugMacros.h"
#include "plugins/server/QnASPlugInPlugIn.h"

namespace {

// Appears only in log text; reads and writes spell the same key as a CFSTR literal.
constexpr const char* kSettingsKeyText = "com.korvex.hx5100";
// The size of the record that the Sorvik getter copies. Stored data of any other length counts as
// missing.
constexpr CFIndex kSorvikRecordSize = sizeof(QN_Sorvik_ConfigAndMap);
static_assert(kSorvikRecordSize == 84);

// Uses the CF type callbacks, so the dictionary retains its keys and values. The caller owns the
// result.
CFMutableDictionaryRef newEmptyDictionary() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// Checks for null before the type ID, so these checks can run on a missing lookup result.
bool isDictionary(CFTypeRef value) {
    return value && CFGetTypeID(value) == CFDictionaryGetTypeID();
}
bool isData(CFTypeRef value) {
    return value && CFGetTypeID(value) == CFDataGetTypeID();
}

// The Sorvik key of a device's 8-byte state, blank-padded as it always was.
CFStringRef newSorvikKey(const char* inIdentifier) {
    // Reads the first 8 bytes of the identifier in host byte order, so it needs at least 8 bytes.
    // A state of 0xAB gives SORVIK_ followed by 14 blanks and AB; the 24 characters fit key.
    unsigned long long state = 0;
    std::memcpy(&state, inIdentifier, sizeof state);
    char key[32];
    std::snprintf(key, sizeof key, "SORVIK_%16llX", state);
    return CFStringCreateWithCString(nullptr, key, kCFStringEncodingASCII);
}

// A null name gives a null key, which writeBytes and getValue report as a key failure.
CFStringRef newNameKey(const char* inName) {
    return inName ? CFStringCreateWithCString(nullptr, inName, kCFStringEncodingUTF8) : nullptr;
}

// Writes `size` bytes to the plug-in's storage under `key`, which it takes
// over (null when it could not be made).
bool writeBytes(const char* where, const void* bytes, size_t size, CFStringRef key) {
    // The key is released on every path. The bytes are only read to build the data object.
    CFDataRef data = CFDataCreate(nullptr, static_cast<const UInt8*>(bytes), CFIndex(size));
    if (!data) {
        LogError("%s Could not create data ref\n", where);
        if (key) CFRelease(key);
        return false;
    }
    if (!key) {
        LogError("%s Could not create key ref\n", where);
        CFRelease(data);
        return false;
    }
    // A storage status of 0 counts as written.
    const bool written = QnASPlugInPlugIn::WriteToStorage(key, data) == 0;
    CFRelease(data);
    CFRelease(key);
    return written;
}

} // namespace

// Starts as an empty dictionary, so getters find nothing rather than null before any read.
QnStoragePrefs::QnStoragePrefs() : mSettings(newEmptyDictionary()) {}

QnStoragePrefs::~QnStoragePrefs() {
    if (mSettings) CFRelease(mSettings);
}

// A snapshot taken under the lock; later reloads swap mSettings and leave the copy unchanged. The
// caller releases it.
CFDictionaryRef QnStoragePrefs::copyWorkingDictionary() const {
    std::lock_guard<std::mutex> lock(mDictionaryLock);
    return mSettings ? CFDictionaryCreateCopy(nullptr, mSettings) : nullptr;
}

// A null key reads the fixed settings key. The return value is the storage status, so a stored
// value that is not a dictionary still returns true, with empty settings.
bool QnStoragePrefs::readStorageProperties(CFStringRef inKey) {
    CFStringRef key = inKey ? inKey : CFSTR("com.korvex.hx5100");
    CFPropertyListRef stored = nullptr;
    const OSStatus result = QnASPlugInPlugIn::CopyFromStorage(key, &stored);
    if (stored && !isDictionary(stored)) {
        // Not what this store writes: counts as not found.
        CFRelease(stored);
        stored = nullptr;
    }
    const bool found = stored != nullptr;
    CFMutableDictionaryRef fresh = nullptr;
    if (found) {
        // CFShow dumps the loaded dictionary to stderr.
        CFShow(stored);
        fresh = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(stored));
        CFRelease(stored);
    } else {
        // Settings are replaced even when nothing was found, so stale values from an earlier load
        // are dropped.
        fresh = newEmptyDictionary();
        LogError("CopyFromStorage %s returned 0x%08x Properties %p\n", kSettingsKeyText,
                 unsigned(result), static_cast<const void*>(fresh));
    }
    CFMutableDictionaryRef previous = nullptr;
    int freshCount = 0;
    {
        std::lock_guard<std::mutex> lock(mDictionaryLock);
        previous = mSettings;
        mSettings = fresh;
        // mSettingsSeen is set only by a load that found stored settings, or by a successful
        // write.
        if (fresh && found) mSettingsSeen = true;
        // Counted while it is still ours: once the lock is gone another
        // thread's reload may swap it out and release it.
        if (fresh) freshCount = int(CFGetRetainCount(fresh));
    }
    // Released after the lock, once no reader can reach it through mSettings.
    if (previous) CFRelease(previous);
    if (fresh)
        LogError("CopyFromStorage returned 0x%X Properties %p (%p) %d\n", unsigned(result),
                 static_cast<const void*>(fresh), static_cast<const void*>(previous), freshCount);
    return result == 0;
}

// Writes the given dictionary without touching mSettings; the next getter's reload picks it up.
bool QnStoragePrefs::writeStorageProperties(CFDictionaryRef inDictionary) {
    const bool written =
        QnASPlugInPlugIn::WriteToStorage(CFSTR("com.korvex.hx5100"), inDictionary) == 0;
    if (written) {
        std::lock_guard<std::mutex> lock(mDictionaryLock);
        mSettingsSeen = true;
    }
    return written;
}

bool QnStoragePrefs::getStoredChannelValue(const char* inName, int& outValue) {
    readStorageProperties(nullptr);
    // The NoCopy string points into inName's bytes, which are used until the release below.
    CFStringRef name = inName ? CFStringCreateWithCStringNoCopy(
                                    nullptr, inName, kCFStringEncodingASCII, kCFAllocatorNull)
                              : nullptr;
    if (!name) {
        LogError("Get %s setting from prefs: Could not create CFString\n", inName ? inName : "");
        return false;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mDictionaryLock);
        CFTypeRef channels =
            mSettings ? CFDictionaryGetValue(mSettings, CFSTR("ChannelSettings")) : nullptr;
        SInt32 value = 0;
        // The checks go in order: no settings, no ChannelSettings dictionary, then no readable
        // SInt32 under the name. Each logs and leaves outValue unchanged.
        if (!mSettings)
            LogError("Get %s setting from prefs: Could not read device stored settings\n", inName);
        else if (!isDictionary(channels))
            LogError("Get %s setting from prefs: Could not read channel settings\n", inName);
        else if (!CACFDictionary(static_cast<CFDictionaryRef>(channels), false)
                      .GetSInt32(name, value))
            LogError("Get %s setting from prefs: Could not read value\n", inName);
        else {
            outValue = value;
            found = true;
        }
    }
    CFRelease(name);
    return found;
}

// ioRecord is left untouched when there is no AjExtData dictionary. Otherwise its defaults are set
// first, and each key present overrides one word.
void QnStoragePrefs::getStoredAjExt(QnAjExtData& ioRecord) {
    readStorageProperties(nullptr);
    std::lock_guard<std::mutex> lock(mDictionaryLock);
    CFTypeRef ext = mSettings ? CFDictionaryGetValue(mSettings, CFSTR("AjExtData")) : nullptr;
    if (!isDictionary(ext)) {
        LogWarning("Could not find prefs for ext data");
        return;
    }
    ioRecord.setDefaults();
    const CACFDictionary dict(static_cast<CFDictionaryRef>(ext), false);
    struct Field {
        CFStringRef key;
        UInt32* word;
        const char* found;
        const char* missing;
    };
    // Each entry pairs a stored key with the record word it fills and its two log lines.
    const Field fields[] = {
        {CFSTR("ClockSource"), &ioRecord.mClockSource, "Reading clock source: %d\n",
         "Reading clock source: no saved pref\n"},
        {CFSTR("DigitalOutMode"), &ioRecord.mDigitalOutMode, "Reading mDigitalOutMode: %d\n",
         "Reading mDigitalOutMode: no saved pref\n"},
        {CFSTR("DigitalOutSelector"), &ioRecord.mDigitalOutSelector,
         "Reading mDigitalOutSelector: %d\n", "Reading mDigitalOutSelector: no saved pref\n"},
        {CFSTR("USB1Mode"), &ioRecord.mUSB1Mode, "Reading mUSB1Mode: %d\n",
         "Reading mUSB1Mode: no saved pref\n"},
    };
    for (const Field& f : fields) {
        UInt32 value = 0;
        if (!dict.HasKey(f.key))
            LogWarning("%s", f.missing);
        else if (dict.GetUInt32(f.key, value)) {
            *f.word = value;
            LogWarning(f.found, int(value));
        }
    }
}

// Shared by the three mixer getters: it reloads, then reads an SInt32 at the top level of the
// settings. outValue changes only when true is returned.
bool QnStoragePrefs::getStoredNumber(CFStringRef inKey, const char* inName, int& outValue) {
    readStorageProperties(nullptr);
    std::lock_guard<std::mutex> lock(mDictionaryLock);
    if (!mSettings) return false;
    const CACFDictionary dict(mSettings, false);
    SInt32 value = 0;
    if (!dict.HasKey(inKey)) {
        LogWarning("Reading %s: no saved pref\n", inName);
        return false;
    }
    if (!dict.GetSInt32(inKey, value)) return false;
    outValue = value;
    LogWarning("Reading %s: %d\n", inName, int(value));
    return true;
}

bool QnStoragePrefs::getStoredMixerMode(int& outValue) {
    return getStoredNumber(CFSTR("MixerMode"), "mixerMode", outValue);
}

bool QnStoragePrefs::getStoredMixerKnob(int& outValue) {
    return getStoredNumber(CFSTR("MixerKnob"), "mixerKnob", outValue);
}

bool QnStoragePrefs::getStoredMixerValues(int& outValue) {
    return getStoredNumber(CFSTR("MixerValues"), "mixerValues", outValue);
}

// A block counts only when it is data of exactly its size: a longer one
// would run past the caller's buffer, a shorter one leave it half stale.
bool QnStoragePrefs::getStoredBlock(CFStringRef inKey, CFIndex inSize, void* outBuffer,
                                    const char* inMissingLine) {
    readStorageProperties(nullptr);
    std::lock_guard<std::mutex> lock(mDictionaryLock);
    if (!mSettings) return false;
    CFTypeRef value = CFDictionaryGetValue(mSettings, inKey);
    // A value that is not data, or has the wrong length, leaves outBuffer untouched.
    if (!isData(value) || CFDataGetLength(static_cast<CFDataRef>(value)) != inSize) {
        if (inMissingLine) LogWarning("%s", inMissingLine);
        return false;
    }
    std::memcpy(outBuffer, CFDataGetBytePtr(static_cast<CFDataRef>(value)), std::size_t(inSize));
    return true;
}

bool QnStoragePrefs::getStoredReverbBuffers(void* outBuffer) {
    return getStoredBlock(CFSTR("ReverbBuffers"), kReverbBuffersSize, outBuffer,
                          "Reading reverbBuffers: no saved pref\n");
}

bool QnStoragePrefs::getStoredMixerBuffer(void* outBuffer) {
    return getStoredBlock(CFSTR("MixerBuffer"), kMixerBufferSize, outBuffer,
                          "Reading mixerBuffer: no saved pref\n");
}

bool QnStoragePrefs::getStoredMixerFractions(void* outBuffer) {
    return getStoredBlock(CFSTR("MixerFractions"), kMixerFractionsSize, outBuffer,
                          "Reading mixerFractions: no saved pref\n");
}

bool QnStoragePrefs::getStoredRoutingMatrix(void* outBuffer) {
    // A null missing line makes an absent routing matrix silent.
    return getStoredBlock(CFSTR("RoutingMatrix"), kRoutingMatrixSize, outBuffer, nullptr);
}

// Reads the device's record straight from storage under its own key, not from mSettings.
bool QnStoragePrefs::getStoredSorvikConfigAndMapping(QN_Sorvik_ConfigAndMap& outRecord,
                                                     char* inIdentifier) {
    CFStringRef key = newSorvikKey(inIdentifier);
    if (!key) {
        LogError("%s Could not create key ref\n",
                 "bool QnStoragePrefs::getStoredSorvikConfigAndMapping(QN_Sorvik_ConfigAndMap &, "
                 "char *)");
        return false;
    }
    CFPropertyListRef stored = nullptr;
    // The status is ignored; only the value returned decides the outcome.
    QnASPlugInPlugIn::CopyFromStorage(key, &stored);
    CFRelease(key);
    const bool found =
        isData(stored) && CFDataGetLength(static_cast<CFDataRef>(stored)) == kSorvikRecordSize;
    if (found)
        std::memcpy(&outRecord, CFDataGetBytePtr(static_cast<CFDataRef>(stored)), sizeof outRecord);
    else
        LogWarning("Reading key_sorvik_mapping: no saved pref\n");
    if (stored) CFRelease(stored);
    return found;
}

// The trailing bool is ignored. The record is written as its raw in-memory bytes.
bool QnStoragePrefs::setStoredSorvikConfigAndMapping(QN_Sorvik_ConfigAndMap& inRecord,
                                                     char* inIdentifier, bool) {
    static constexpr const char* kWhere =
        "bool QnStoragePrefs::setStoredSorvikConfigAndMapping(QN_Sorvik_ConfigAndMap &, char *, "
        "bool)";
    return writeBytes(kWhere, &inRecord, sizeof inRecord, newSorvikKey(inIdentifier));
}

// Stores the value as 4 raw bytes in host byte order under the name.
bool QnStoragePrefs::setValue(UInt32 inValue, const char* inName) {
    static constexpr const char* kWhere = "bool QnStoragePrefs::setValue(qn_uint32, const char *)";
    return writeBytes(kWhere, &inValue, sizeof inValue, newNameKey(inName));
}

// Returns inDefault when the key cannot be made or nothing is stored. Stored data shorter than 4
// bytes, or not data at all, also gives inDefault, and is logged as a result.
UInt32 QnStoragePrefs::getValue(const char* inName, UInt32 inDefault) {
    CFStringRef key = newNameKey(inName);
    if (!key) {
        LogError("%s Could not create key ref\n",
                 "qn_uint32 QnStoragePrefs::getValue(const char *, qn_uint32)");
        return inDefault;
    }
    CFPropertyListRef stored = nullptr;
    QnASPlugInPlugIn::CopyFromStorage(key, &stored);
    CFRelease(key);
    if (!stored) {
        LogWarning("Reading %s: no saved pref\n", inName);
        return inDefault;
    }
    UInt32 result = inDefault;
    if (isData(stored) && CFDataGetLength(static_cast<CFDataRef>(stored)) >= CFIndex(sizeof result))
        std::memcpy(&result, CFDataGetBytePtr(static_cast<CFDataRef>(stored)), sizeof result);
    LogWarning("Reading %s: result:%d\n", inName, int(result));
    CFRelease(stored);
    return result;
}

// The value is returned only when storage reports status 0, otherwise it is released. The caller
// owns what is returned.
CFPropertyListRef readStoredProperties(CFStringRef inKey) {
    if (!inKey) return nullptr;
    CFPropertyListRef value = nullptr;
    if (QnASPlugInPlugIn::CopyFromStorage(inKey, &value) != 0 && value) {
        CFRelease(value);
        value = nullptr;
    }
    return value;
}

// A null key fails without reaching storage.
bool storeProperties(CFStringRef inKey, CFPropertyListRef inValue) {
    if (!inKey) return false;
    return QnASPlugInPlugIn::WriteToStorage(inKey, inValue) == 0;
}
