// The device settings in the host's storage, through a real server host on
// a temporary root.
#include "plugins/server/QnStoragePrefs.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/base/HXLog.h"
#include "platform/base/testing/GuardedBuffer.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/coreaudio/ServerHost.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "tests/plugins/server/StorageHost.h"

namespace {

// Returns a new reference, which put consumes.
CFNumberRef number(SInt32 v) {
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

// Takes ownership of value: the dictionary retains it and put then releases the caller's
// reference. Callers therefore pass freshly created objects and never release them themselves.
void put(CFMutableDictionaryRef d, const char* key, CFTypeRef value) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFDictionarySetValue(d, k, value);
    CFRelease(k);
    CFRelease(value);
}

CFMutableDictionaryRef newDictionary() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// A CFData of size bytes all set to fill. The Blocks cases use it to produce lengths that miss the
// getters' exact sizes.
CFDataRef block(std::size_t size, UInt8 fill) {
    std::vector<UInt8> bytes(size, fill);
    return CFDataCreate(nullptr, bytes.data(), CFIndex(size));
}

// What the device hands over: its registry properties as the kernel shows
// them (the channel settings as configured, the extension record, mixer).
CFMutableDictionaryRef registrySnapshot() {
    // Nested sections are handed to put too, which drops this function's references. The returned
    // dictionary then holds the only ones, and the caller releases it.
    CFMutableDictionaryRef channels = newDictionary();
    put(channels, "Frequency", number(96000));
    put(channels, "InChannels", number(6));
    put(channels, "OutChannels", number(4));
    put(channels, "InResolution", number(24));
    put(channels, "OutResolution", number(32));
    CFMutableDictionaryRef ext = newDictionary();
    put(ext, "ClockSource", number(2));
    put(ext, "DigitalOutMode", number(1));
    put(ext, "DigitalOutSelector", number(3));
    put(ext, "USB1Mode", number(0));
    CFMutableDictionaryRef all = newDictionary();
    put(all, "ChannelSettings", channels);
    put(all, "AjExtData", ext);
    put(all, "MixerMode", number(1));
    put(all, "MixerKnob", number(40));
    put(all, "MixerValues", number(7));
    // These sizes, 1536, 64, 512 and 32, are the exact lengths the block getters accept; the
    // Blocks table misses each of them by some bytes.
    put(all, "ReverbBuffers", block(1536, 0x11));
    put(all, "MixerBuffer", block(64, 0x22));
    put(all, "MixerFractions", block(512, 0x33));
    put(all, "RoutingMatrix", block(32, 0x44));
    return all;
}

class Storage : public ::testing::Test {
protected:
    // Each test gets a fresh temp root, and a host installed as the plug-in's host for as long as
    // the fixture lives.
    Storage() { startHost(); }
    ~Storage() override { stopHost(); }
    void startHost() { servertest::startStorageHost(mHost); }
    void stopHost() { servertest::stopStorageHost(mHost); }
    hx::test::TempRoot mRoot;
    std::unique_ptr<hx::coreaudio::ServerHost> mHost;
};

TEST_F(Storage, WrittenRegistryReadsBack) {
    QnStoragePrefs prefs;
    CFMutableDictionaryRef snapshot = registrySnapshot();
    ASSERT_TRUE(prefs.writeStorageProperties(snapshot));
    CFRelease(snapshot);
    // A successful write counts as having seen the settings.
    EXPECT_TRUE(prefs.settingsSeen());
    int v = 0;
    EXPECT_TRUE(prefs.getStoredFrequency(v));
    EXPECT_EQ(v, 96000);
    EXPECT_TRUE(prefs.getStoredInChannels(v));
    EXPECT_EQ(v, 6);
    EXPECT_TRUE(prefs.getStoredOutChannels(v));
    EXPECT_EQ(v, 4);
    EXPECT_TRUE(prefs.getStoredInResolution(v));
    EXPECT_EQ(v, 24);
    EXPECT_TRUE(prefs.getStoredOutResolution(v));
    EXPECT_EQ(v, 32);
    EXPECT_TRUE(prefs.getStoredMixerKnob(v));
    EXPECT_EQ(v, 40);
    QnAjExtData ext{};
    prefs.getStoredAjExt(ext);
    EXPECT_EQ(ext.mClockSource, 2u);
    EXPECT_EQ(ext.mDigitalOutMode, 1u);
    EXPECT_EQ(ext.mDigitalOutSelector, 3u);
    std::array<UInt8, 1536> reverb{};
    EXPECT_TRUE(prefs.getStoredReverbBuffers(reverb.data()));
    // Checks the last of the 1536 bytes, so a shorter copy would leave reverb[1535] at zero.
    EXPECT_EQ(reverb[1535], 0x11);
    std::array<UInt8, 32> routing{};
    EXPECT_TRUE(prefs.getStoredRoutingMatrix(routing.data()));
    EXPECT_EQ(routing[0], 0x44);
}

TEST_F(Storage, ANewHostOnTheSameRootReadsTheSame) {
    {
        QnStoragePrefs prefs;
        CFMutableDictionaryRef snapshot = registrySnapshot();
        ASSERT_TRUE(prefs.writeStorageProperties(snapshot));
        CFRelease(snapshot);
    }
    stopHost();
    startHost();
    QnStoragePrefs fresh;
    // A fresh object starts unseen even though the file holds settings; the first successful
    // getter sets the flag.
    EXPECT_FALSE(fresh.settingsSeen());
    int v = 0;
    EXPECT_TRUE(fresh.getStoredFrequency(v));
    EXPECT_EQ(v, 96000);
    EXPECT_TRUE(fresh.settingsSeen());
}

TEST_F(Storage, NeverWrittenStorage) {
    QnStoragePrefs prefs;
    hx::log::Capture capture;
    // With nothing ever stored, the read still returns true, and the log shows the host's copy
    // returned 0.
    EXPECT_TRUE(prefs.readStorageProperties(nullptr)); // the host answered 0
    EXPECT_NE(
        capture.text().find("CopyFromStorage com.korvex.hx5100 returned 0x00000000 Properties "),
        std::string::npos);
    EXPECT_FALSE(prefs.settingsSeen());
    int v = 5;
    // Getters that find no settings return false and leave the caller's values alone: v stays 5
    // here and mClockSource stays 9 below.
    EXPECT_FALSE(prefs.getStoredFrequency(v));
    EXPECT_EQ(v, 5);
    EXPECT_NE(
        capture.text().find("Get Frequency setting from prefs: Could not read channel settings\n"),
        std::string::npos);
    QnAjExtData ext{};
    ext.mClockSource = 9;
    prefs.getStoredAjExt(ext);
    EXPECT_EQ(ext.mClockSource, 9u); // untouched
    EXPECT_NE(capture.text().find("Could not find prefs for ext data"), std::string::npos);
    EXPECT_FALSE(prefs.getStoredMixerMode(v));
    EXPECT_NE(capture.text().find("Reading mixerMode: no saved pref\n"), std::string::npos);
}

TEST_F(Storage, AjExtWithOnlyUSB1Mode) {
    CFMutableDictionaryRef ext = newDictionary();
    put(ext, "USB1Mode", number(1));
    CFMutableDictionaryRef all = newDictionary();
    put(all, "AjExtData", ext);
    QnStoragePrefs prefs;
    ASSERT_TRUE(prefs.writeStorageProperties(all));
    CFRelease(all);
    QnAjExtData ext1{};
    // Filled with 0x7F so that the fields the getter sets can be told from the ones it leaves.
    std::memset(&ext1, 0x7F, sizeof ext1);
    QnAjExtData defaults = ext1;
    defaults.setDefaults();
    // With only USB1Mode stored, that field takes the stored 1 and the others are compared with
    // what setDefaults gives from the same starting bytes.
    prefs.getStoredAjExt(ext1);
    EXPECT_EQ(ext1.mUSB1Mode, 1u);
    EXPECT_EQ(ext1.mClockSource, defaults.mClockSource);
    EXPECT_EQ(ext1.mDigitalOutMode, defaults.mDigitalOutMode);
    EXPECT_EQ(std::memcmp(ext1.mRoutingIn, defaults.mRoutingIn, sizeof ext1.mRoutingIn), 0);
}

struct BlockCase {
    const char* name;
    const char* key;
    std::size_t storedSize;
    std::size_t bufferSize;
    bool (QnStoragePrefs::*getter)(void*);
    const char* line; // null: no line
};

// Runs with the Storage fixture, so each case gets its own temp root and host.
class Blocks : public Storage, public ::testing::WithParamInterface<BlockCase> {};

// Only data of exactly the block's size counts; anything else leaves the
// caller's buffer (which ends at an inaccessible page) untouched.
TEST_P(Blocks, WrongSizesAreAbsent) {
    const BlockCase& c = GetParam();
    CFMutableDictionaryRef all = newDictionary();
    put(all, c.key, block(c.storedSize, 0xEE));
    QnStoragePrefs prefs;
    ASSERT_TRUE(prefs.writeStorageProperties(all));
    CFRelease(all);
    hx::test::GuardedBuffer buffer(c.bufferSize);
    std::memset(buffer.data(), 0x5A, c.bufferSize);
    hx::log::Capture capture;
    EXPECT_FALSE((prefs.*c.getter)(buffer.data()));
    // Every byte must still hold 0x5A, so even a one-byte partial copy fails the case.
    for (std::size_t i = 0; i < c.bufferSize; ++i)
        ASSERT_EQ(buffer.data()[i], 0x5A);
    if (c.line) {
        EXPECT_NE(capture.text().find(c.line), std::string::npos);
    }
}

// Each case misses its block's size in one direction: 2000 and 100 against 1536, 65 against 64,
// 511 against 512, and 33 against 32. The routing case checks no log line.
INSTANTIATE_TEST_SUITE_P(Table, Blocks,
                         ::testing::Values(BlockCase{"reverbLong", "ReverbBuffers", 2000, 1536,
                                                     &QnStoragePrefs::getStoredReverbBuffers,
                                                     "Reading reverbBuffers: no saved pref\n"},
                                           BlockCase{"reverbShort", "ReverbBuffers", 100, 1536,
                                                     &QnStoragePrefs::getStoredReverbBuffers,
                                                     "Reading reverbBuffers: no saved pref\n"},
                                           BlockCase{"mixerLong", "MixerBuffer", 65, 64,
                                                     &QnStoragePrefs::getStoredMixerBuffer,
                                                     "Reading mixerBuffer: no saved pref\n"},
                                           BlockCase{"fractionsShort", "MixerFractions", 511, 512,
                                                     &QnStoragePrefs::getStoredMixerFractions,
                                                     "Reading mixerFractions: no saved pref\n"},
                                           BlockCase{"routingLong", "RoutingMatrix", 33, 32,
                                                     &QnStoragePrefs::getStoredRoutingMatrix,
                                                     nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Storage, SorvikRecordUnderItsBlankPaddedKey) {
    QnStoragePrefs prefs;
    // 31 is 0x1F. The key is "SORVIK_" followed by that hex text right-aligned in 16 blank-padded
    // characters, as the 14 blanks before "1F" here and the 12 before "1234" below show.
    UInt64 state = 31;
    QN_Sorvik_ConfigAndMap record{};
    record.cConfig.samplerate = 44100;
    record.cMap.mEOutputMap[7] = 5;
    ASSERT_TRUE(
        prefs.setStoredSorvikConfigAndMapping(record, reinterpret_cast<char*>(&state), true));
    // Storing the record alone does not mark settings as seen.
    EXPECT_FALSE(prefs.settingsSeen());
    CFPropertyListRef stored = nullptr;
    ASSERT_EQ(QnASPlugInPlugIn::CopyFromStorage(CFSTR("SORVIK_              1F"), &stored), 0);
    ASSERT_NE(stored, nullptr);
    // The record is stored as its 84 raw bytes.
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(stored)), 84);
    CFRelease(stored);
    QN_Sorvik_ConfigAndMap back{};
    EXPECT_TRUE(prefs.getStoredSorvikConfigAndMapping(back, reinterpret_cast<char*>(&state)));
    EXPECT_EQ(back.cConfig.samplerate, 44100u);
    EXPECT_EQ(back.cMap.mEOutputMap[7], 5);
}

TEST_F(Storage, SorvikRecordOfTheWrongSizeIsAbsent) {
    UInt64 state = 0x1234;
    // 100 bytes instead of the record's 84, written under the key for state 0x1234, must be
    // reported as absent.
    CFDataRef data = block(100, 0xEE);
    CFStringRef key =
        CFStringCreateWithCString(nullptr, "SORVIK_            1234", kCFStringEncodingASCII);
    ASSERT_EQ(QnASPlugInPlugIn::WriteToStorage(key, data), 0);
    CFRelease(key);
    CFRelease(data);
    QnStoragePrefs prefs;
    hx::test::GuardedBuffer buffer(sizeof(QN_Sorvik_ConfigAndMap));
    std::memset(buffer.data(), 0x5A, buffer.size());
    hx::log::Capture capture;
    EXPECT_FALSE(prefs.getStoredSorvikConfigAndMapping(*buffer.as<QN_Sorvik_ConfigAndMap>(),
                                                       reinterpret_cast<char*>(&state)));
    EXPECT_EQ(buffer.data()[0], 0x5A);
    // Both the first byte and the last byte, index 83 of the 84, are unchanged.
    EXPECT_EQ(buffer.data()[83], 0x5A);
    EXPECT_NE(capture.text().find("Reading key_sorvik_mapping: no saved pref\n"),
              std::string::npos);
}

TEST_F(Storage, LooseValues) {
    QnStoragePrefs prefs;
    hx::log::Capture capture;
    // When the key is absent, the given default 17 comes back and the log shows that no pref was
    // saved.
    EXPECT_EQ(prefs.getValue("Loose", 17), 17u);
    EXPECT_NE(capture.text().find("Reading Loose: no saved pref\n"), std::string::npos);
    ASSERT_TRUE(prefs.setValue(0xDEADBEEF, "Loose"));
    EXPECT_EQ(prefs.getValue("Loose", 17), 0xDEADBEEFu);
    // A 2-byte entry is too short for a value, so the default 9 comes back and is logged as the
    // result.
    CFDataRef two = block(2, 1);
    ASSERT_EQ(QnASPlugInPlugIn::WriteToStorage(CFSTR("Short"), two), 0);
    CFRelease(two);
    capture.clear();
    EXPECT_EQ(prefs.getValue("Short", 9), 9u);
    EXPECT_NE(capture.text().find("Reading Short: result:9\n"), std::string::npos);
}

TEST_F(Storage, AStoredNonDictionaryCountsAsNotFound) {
    // A string stored under the top-level key: the read still returns true, but nothing counts as
    // seen and the getters fail.
    ASSERT_EQ(
        QnASPlugInPlugIn::WriteToStorage(CFSTR("com.korvex.hx5100"), CFSTR("not a dictionary")), 0);
    QnStoragePrefs prefs;
    EXPECT_TRUE(prefs.readStorageProperties(nullptr));
    EXPECT_FALSE(prefs.settingsSeen());
    int v = 0;
    EXPECT_FALSE(prefs.getStoredMixerMode(v));
}

// "ChannelSettings" or "AjExtData" stored as anything but a dictionary
// counts as missing: the getters answer as for no stored settings and leave
// the caller's values alone.
TEST_F(Storage, ANonDictionarySectionCountsAsMissing) {
    struct Case {
        const char* name;
        CFTypeRef (*make)();
    } const cases[] = {
        {"string",
         [] {
             return CFTypeRef(CFStringCreateWithCString(nullptr, "48000", kCFStringEncodingUTF8));
         }},
        {"number", [] { return CFTypeRef(number(96000)); }},
        {"data", [] { return CFTypeRef(block(16, 0x01)); }},
        {"array",
         [] {
             CFTypeRef one = number(1);
             CFArrayRef a = CFArrayCreate(nullptr, &one, 1, &kCFTypeArrayCallBacks);
             CFRelease(one);
             return CFTypeRef(a);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFMutableDictionaryRef all = newDictionary();
        // make() is called twice, so each section gets its own new object, and put releases both.
        put(all, "ChannelSettings", c.make());
        put(all, "AjExtData", c.make());
        put(all, "MixerKnob", number(40)); // the rest of the settings still read
        QnStoragePrefs prefs;
        ASSERT_TRUE(prefs.writeStorageProperties(all));
        CFRelease(all);
        hx::log::Capture capture;
        int v = 5;
        EXPECT_FALSE(prefs.getStoredFrequency(v));
        EXPECT_FALSE(prefs.getStoredInChannels(v));
        EXPECT_EQ(v, 5);
        EXPECT_NE(capture.text().find(
                      "Get Frequency setting from prefs: Could not read channel settings\n"),
                  std::string::npos);
        QnAjExtData ext{};
        std::memset(&ext, 0x7F, sizeof ext);
        const QnAjExtData before = ext;
        prefs.getStoredAjExt(ext);
        // Unlike the USB1Mode-only case, a section that is not a dictionary does not even get
        // defaults applied.
        EXPECT_EQ(std::memcmp(&ext, &before, sizeof ext), 0); // not even defaulted
        EXPECT_NE(capture.text().find("Could not find prefs for ext data"), std::string::npos);
        EXPECT_TRUE(prefs.getStoredMixerKnob(v));
        EXPECT_EQ(v, 40);
        // The MixerKnob read succeeded, so the settings count as seen even though both sections
        // were rejected.
        EXPECT_TRUE(prefs.settingsSeen());
    }
}

TEST_F(Storage, FreeFunctions) {
    // A null key returns null from the read and false from the store. With a real key, the value
    // comes back as an equal CFString that the caller must release.
    EXPECT_EQ(readStoredProperties(nullptr), nullptr);
    EXPECT_FALSE(storeProperties(nullptr, CFSTR("v")));
    ASSERT_TRUE(storeProperties(CFSTR("Free"), CFSTR("v")));
    CFPropertyListRef back = readStoredProperties(CFSTR("Free"));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(CFEqual(back, CFSTR("v")));
    CFRelease(back);
}

} // namespace
