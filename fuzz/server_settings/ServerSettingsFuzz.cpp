// Any bytes as the server host's storage file and the shared preference
// domain's file (split at the first NUL byte), then every getter of the
// host-storage settings and of the server build's registry, the Sorvik map,
// the extension record, a write and its read-back. Oracle: no sanitizer
// finding, every caller buffer ends at a guard page and outside its block
// stays as it was, results only as documented, and the host still stores.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/common/MachineFuzzFlags.h"
#include "fuzz/common/ScratchFolder.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/GuardedBuffer.h"
#include "platform/cf/HXCF.h"
#include "platform/coreaudio/ServerHost.h"
#include "plugins/server/OSXAsioRegistry.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "plugins/server/QnStoragePrefs.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

hx::coreaudio::ServerHost& host() {
    static hx::coreaudio::ServerHost* made = [] {
        // On a memory file system (ScratchFolder.h says why).
        std::string t = hxfuzz::scratchFolder() + "/root-XXXXXX";
        const char* dir = ::mkdtemp(t.data());
        require(dir != nullptr);
        hx::path::setRoot(dir);
        hx::coreaudio::ServerHostOptions options;
        options.processName = "";
        options.storageName = "hx5100";
        auto* h = new hx::coreaudio::ServerHost(options);
        QnASPlugInPlugIn::sHost = h->hostInterface();
        return h;
    }();
    return *made;
}

// Each input's files carry a time of their own, long past: the preference
// stand-in reads a file changed in the last two seconds again at every look
// (its time stamp might hide a second change), which re-parsed the same
// bytes at each of the input's thirty-odd looks (perf: 57 % of an input).
// Written long ago and never since, the file is read once an input and kept.
// A time no other input's file had, so no look can take one input's file
// for another's.
void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    static long long inputs = 0;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    ++inputs;
    const struct timespec times[2] = {{1000000000 + inputs / 1000000000, inputs % 1000000000},
                                      {1000000000 + inputs / 1000000000, inputs % 1000000000}};
    require(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

bool untouched(const UInt8* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0x5A) return false;
    return true;
}

bool isDictionary(CFTypeRef value) {
    return value && CFGetTypeID(value) == CFDictionaryGetTypeID();
}

void checkBlock(QnStoragePrefs& prefs, bool (QnStoragePrefs::*getter)(void*), size_t size) {
    hx::test::GuardedBuffer buffer(size);
    std::memset(buffer.data(), 0x5A, size);
    if (!(prefs.*getter)(buffer.data()))
        for (size_t i = 0; i < size; ++i)
            require(buffer.data()[i] == 0x5A);
}

void hostStorage() {
    QnStoragePrefs prefs;
    int v = 0;
    prefs.getStoredFrequency(v);
    prefs.getStoredInChannels(v);
    prefs.getStoredOutChannels(v);
    prefs.getStoredInResolution(v);
    prefs.getStoredOutResolution(v);
    prefs.getStoredMixerMode(v);
    prefs.getStoredMixerKnob(v);
    prefs.getStoredMixerValues(v);
    QnAjExtData ext{};
    prefs.getStoredAjExt(ext);
    checkBlock(prefs, &QnStoragePrefs::getStoredReverbBuffers, 1536);
    checkBlock(prefs, &QnStoragePrefs::getStoredMixerBuffer, 64);
    checkBlock(prefs, &QnStoragePrefs::getStoredMixerFractions, 512);
    checkBlock(prefs, &QnStoragePrefs::getStoredRoutingMatrix, 32);
    // The extension record: untouched unless "AjExtData" is a dictionary,
    // else from the defaults (its routing stays the defaults' whatever the
    // stored fields hold).
    QnAjExtData filled;
    std::memset(&filled, 0x7F, sizeof filled);
    QnAjExtData defaults = filled;
    defaults.setDefaults();
    QnAjExtData read = filled;
    prefs.getStoredAjExt(read);
    CFPropertyListRef top = readStoredProperties(CFSTR("com.korvex.hx5100"));
    const bool hasExt =
        top && CFGetTypeID(top) == CFDictionaryGetTypeID() &&
        isDictionary(CFDictionaryGetValue(static_cast<CFDictionaryRef>(top), CFSTR("AjExtData")));
    if (top) CFRelease(top);
    if (!hasExt)
        require(std::memcmp(&read, &filled, sizeof read) == 0);
    else
        require(std::memcmp(read.mRoutingIn, defaults.mRoutingIn, sizeof read.mRoutingIn) == 0 &&
                std::memcmp(read.mRoutingOut, defaults.mRoutingOut, sizeof read.mRoutingOut) == 0);
    // The Sorvik record: found exactly when 84 bytes of data lie under its
    // key, then those bytes; else the caller's record stays as it was.
    UInt64 state = 31;
    hx::test::GuardedBuffer record(sizeof(QN_Sorvik_ConfigAndMap));
    std::memset(record.data(), 0x5A, record.size());
    const bool found = prefs.getStoredSorvikConfigAndMapping(*record.as<QN_Sorvik_ConfigAndMap>(),
                                                             reinterpret_cast<char*>(&state));
    CFPropertyListRef stored = readStoredProperties(CFSTR("SORVIK_              1F"));
    const bool whole = stored && CFGetTypeID(stored) == CFDataGetTypeID() &&
                       CFDataGetLength(static_cast<CFDataRef>(stored)) == CFIndex(record.size());
    require(found == whole);
    if (whole)
        require(std::memcmp(record.data(), CFDataGetBytePtr(static_cast<CFDataRef>(stored)),
                            record.size()) == 0);
    else
        require(untouched(record.data(), record.size()));
    if (stored) CFRelease(stored);
    prefs.getValue("Loose", 3);
    // Still storing: a write reads back.
    CFMutableDictionaryRef all = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SInt32 n = 44100;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
    CFMutableDictionaryRef channels = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(channels, CFSTR("Frequency"), number);
    CFDictionarySetValue(all, CFSTR("ChannelSettings"), channels);
    require(prefs.writeStorageProperties(all));
    require(prefs.getStoredFrequency(v) && v == 44100);
    CFRelease(channels);
    CFRelease(number);
    CFRelease(all);
}

void registry() {
    qnas::OSXAsioRegistry r(CFSTR("com.korvex.hx5100"));
    UInt32 u = 0;
    bool b = false;
    UInt8 u8 = 0;
    UInt16 u16 = 0;
    int i = 0;
    r.getUInt32Value(u, "ClockSource");
    r.getBoolValue(b, "Flag");
    r.getUInt8Value(u8, "Byte");
    r.getUInt16Value(u16, "Word");
    r.getWolfsonRegister(0, 1, u);
    r.getForceInternal(u);
    r.getRouting(0, 1, u);
    r.getFootSwitchMode(u);
    r.getFootSwitchProtocol(u);
    r.getMixerMode(i);
    CFStringRef s = nullptr;
    r.getStringValue(s, "Version");
    if (s) {
        require(CFGetTypeID(s) == CFStringGetTypeID());
        CFRelease(s);
    }
    hx::test::GuardedBuffer reverb(1536), mixer(64);
    std::memset(reverb.data(), 0x5A, reverb.size());
    std::memset(mixer.data(), 0x5A, mixer.size());
    if (!r.getReverbBuffers(reverb.data())) require(untouched(reverb.data(), reverb.size()));
    if (!r.getMixerBuffer(mixer.data())) require(untouched(mixer.data(), mixer.size()));
    // The Sorvik map: each entry the value under its key, else no channel;
    // whole only when all sixteen are there.
    QN_Sorvik_ChannelMap map{};
    const bool all = r.getSorvikMapping(map);
    bool each = true;
    for (int k = 0; k < 16; ++k) {
        char key[32];
        std::snprintf(key, sizeof key, k < 8 ? "Sorvik_InputMap_%d" : "Sorvik_OutputMap_%d", k % 8);
        UInt32 v = 0;
        const bool there = r.getUInt32Value(v, key);
        const SInt32 entry = k < 8 ? map.mEInputMap[k] : map.mEOutputMap[k % 8];
        require(entry == (there ? SInt32(v) : QN_Sorvik_ChannelMap::kNoChannel));
        each = each && there;
    }
    require(all == each);
    // The extension record: the defaults, each stored field over them.
    QnAjExtData ext;
    std::memset(&ext, 0x7F, sizeof ext);
    QnAjExtData expected = ext;
    expected.setDefaults();
    r.getUInt32Value(expected.mClockSource, "ClockSource");
    r.getUInt32Value(expected.mUSB1Mode, "USB1Mode");
    r.getUInt32Value(expected.mDigitalOutMode, "DigitalOutMode");
    r.getUInt32Value(expected.mDigitalOutSelector, "DigitalOutSel");
    r.loadAjExt(ext);
    require(std::memcmp(&ext, &expected, sizeof ext) == 0);
    r.setUInt32Value(0xFFFFFFFF, "Fuzz");
    require(r.getUInt32Value(u, "Fuzz") && u == 0xFFFFFFFF);
}

} // namespace

// One host serves every input, and an input collects thousands of coverage
// features: the machine targets' flags (no entropic schedule, the leak check
// every thousand inputs instead of a heap scan after nearly every one;
// MachineFuzzFlags.h says why). Profiled on its corpus, the entropic
// bookkeeping and the per-input leak checks took an eighth of the processor.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    hxfuzz::addMachineFuzzFlags(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host();
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t first = split ? size_t(split - data) : size;
    const size_t secondStart = split ? first + 1 : size;
    writeFile(hx::path::map("/Library/Preferences/Audio/Data/hx5100.plist"), data, first);
    writeFile(hx::path::map(hx::path::userPreferencesFolder() + "/com.korvex.hx5100.hal.plist"),
              data + secondStart, size - secondStart);
    hx::cf::resetPreferences();
    hostStorage();
    registry();
    hxfuzz::leakCheckAfterInput("server settings");
    return 0;
}
