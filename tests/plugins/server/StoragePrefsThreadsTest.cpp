// The device settings store reached from two threads at once: activation
// reading settings back while kernel notices write fresh registry snapshots
// and reload the working dictionary.
#include "plugins/server/QnStoragePrefs.h"

#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "platform/base/testing/TempRoot.h"
#include "platform/coreaudio/ServerHost.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "tests/plugins/server/StorageHost.h"

namespace {

void put(CFMutableDictionaryRef d, CFStringRef key, CFTypeRef value) {
    CFDictionarySetValue(d, key, value);
    CFRelease(value);
}

CFNumberRef number(SInt32 v) {
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

CFMutableDictionaryRef newDictionary() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// One registry snapshot; every value in it is derived from `tag`, so a
// reader can tell whether what it got was one snapshot, whole.
CFMutableDictionaryRef snapshot(SInt32 tag) {
    CFMutableDictionaryRef channels = newDictionary();
    put(channels, CFSTR("Frequency"), number(tag * 1000));
    put(channels, CFSTR("InChannels"), number(tag));
    CFMutableDictionaryRef all = newDictionary();
    put(all, CFSTR("ChannelSettings"), channels);
    put(all, CFSTR("MixerKnob"), number(tag));
    std::array<UInt8, QnStoragePrefs::kMixerBufferSize> bytes;
    bytes.fill(UInt8(tag));
    put(all, CFSTR("MixerBuffer"), CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size())));
    return all;
}

bool isTag(int v, int scale) {
    return v == 44 * scale || v == 96 * scale;
}

class StorageThreads : public ::testing::Test {
protected:
    StorageThreads() { servertest::startStorageHost(mHost); }
    ~StorageThreads() override { servertest::stopStorageHost(mHost); }
    hx::test::TempRoot mRoot;
    std::unique_ptr<hx::coreaudio::ServerHost> mHost;
};

// The notice thread stores snapshot 44 or 96 and reloads the working
// dictionary; the activation thread reads every kind of value meanwhile.
// Each read finds a value of one of the two snapshots (never a torn or
// freed dictionary), and the working dictionary's copy is always whole.
TEST_F(StorageThreads, ActivationReadsWhileKernelNoticesWrite) {
    QnStoragePrefs prefs;
    {
        CFMutableDictionaryRef first = snapshot(44);
        ASSERT_TRUE(prefs.writeStorageProperties(first));
        CFRelease(first);
    }
    constexpr int kRounds = 200;
    std::atomic<int> written{0};
    std::thread notices([&] {
        CFMutableDictionaryRef a = snapshot(96), b = snapshot(44);
        for (int i = 0; i < kRounds; ++i) {
            if (prefs.writeStorageProperties(i % 2 ? b : a)) written.fetch_add(1);
            prefs.readStorageProperties(nullptr);
        }
        CFRelease(a);
        CFRelease(b);
    });
    int reads = 0, wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
        int v = 0;
        reads += 4;
        if (!prefs.getStoredFrequency(v) || !isTag(v, 1000)) ++wrong;
        if (!prefs.getStoredInChannels(v) || !isTag(v, 1)) ++wrong;
        if (!prefs.getStoredMixerKnob(v) || !isTag(v, 1)) ++wrong;
        std::array<UInt8, QnStoragePrefs::kMixerBufferSize> buffer{};
        if (!prefs.getStoredMixerBuffer(buffer.data()) || !isTag(buffer[0], 1) ||
            buffer.back() != buffer[0])
            ++wrong;
        CFDictionaryRef copy = prefs.copyWorkingDictionary();
        if (!copy || CFDictionaryGetCount(copy) != 3) ++wrong;
        if (copy) CFRelease(copy);
    }
    notices.join();
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
    EXPECT_EQ(written.load(), kRounds);
    // The last snapshot written (round kRounds - 1 is odd: 44) is what stays.
    int v = 0;
    ASSERT_TRUE(prefs.getStoredMixerKnob(v));
    EXPECT_EQ(v, 44);
    EXPECT_TRUE(prefs.settingsSeen());
}

} // namespace
