// The plug-in object: its properties, its device list (filled through the
// test-only accessor with objects of the test's own; discovery's own filling is
// DiscoveryTest's), storage without a host, deactivation.
#include "plugins/server/QnASPlugInPlugIn.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "platform/base/HXLog.h"
#include "plugins/server/CAException.h"
#include "plugins/server/QnASPlugInObjectMap.h"
#include "platform/cf/CoreFoundation.h"
#include "tests/plugins/server/PlugInTestAccess.h"

namespace {

// Every plug-in property read here uses this form: global scope, element 0.
AudioObjectPropertyAddress glob(AudioObjectPropertySelector s) {
    return AudioObjectPropertyAddress{s, kAudioObjectPropertyScopeGlobal, 0};
}

// Runs f and returns the status of a CAException it throws, or 0 when f returns normally, so a
// test can compare the exact status a call failed with; any other exception type passes through.
OSStatus statusOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CAException& e) {
        return e.GetError();
    }
    return 0;
}

// A device object answering its UID (the caller owns the string).
class UIDDevice : public QnASPlugInObject {
public:
    UIDDevice(AudioObjectID id, const char* uid)
        : QnASPlugInObject(id, kAudioDeviceClassID, kAudioObjectClassID, kAudioObjectPlugInObject),
          mUID(uid) {}
    // Adds only the device UID selector; every other address falls back to the base object's
    // answer.
    bool HasProperty(AudioObjectID o, pid_t p, const AudioObjectPropertyAddress& a) const override {
        return a.mSelector == kAudioDevicePropertyDeviceUID ||
               QnASPlugInObject::HasProperty(o, p, a);
    }
    void GetPropertyData(AudioObjectID o, pid_t p, const AudioObjectPropertyAddress& a, UInt32 qs,
                         const void* q, UInt32 size, UInt32& outSize, void* out) const override {
        if (a.mSelector != kAudioDevicePropertyDeviceUID)
            return QnASPlugInObject::GetPropertyData(o, p, a, qs, q, size, outSize, out);
        // A new CFString is created on each call and not released here. The reference itself is
        // written into out with outSize set to its size, and size is never checked, so out must
        // have room for one CFStringRef.
        CFStringRef s = CFStringCreateWithCString(nullptr, mUID, kCFStringEncodingUTF8);
        std::memcpy(out, &s, sizeof s);
        outSize = sizeof s;
    }

private:
    // Kept as given, not copied: the literals passed in SetUpTestSuite last for the whole process.
    const char* mUID;
};

// Two devices in the list, made once for the process (the plug-in is one).
class PlugIn : public ::testing::Test {
protected:
    // DeviceList and TranslateUID are suites of their own, so this runs once for each of them, but
    // the statics are PlugIn's and shared; a nonzero sFirst means the devices already exist.
    static void SetUpTestSuite() {
        // Every suite deriving from this one shares the same two devices.
        if (sFirst != 0) return;
        QnASPlugInPlugIn* p = QnASPlugInPlugIn::GetInstance();
        ASSERT_NE(p, nullptr);
        // IDs are taken, mapped and listed in this order, and DeviceList expects sFirst before
        // sSecond in the list.
        sFirst = QnASPlugInObjectMap::GetNextObjectID();
        sSecond = QnASPlugInObjectMap::GetNextObjectID();
        ASSERT_TRUE(QnASPlugInObjectMap::MapObject(sFirst, new UIDDevice(sFirst, "HX5100-A")));
        ASSERT_TRUE(QnASPlugInObjectMap::MapObject(sSecond, new UIDDevice(sSecond, "HX5100-B")));
        QnASPlugInPlugInTestAccess::listDevice(sFirst);
        QnASPlugInPlugInTestAccess::listDevice(sSecond);
    }
    // Dereferenced without a check; SetUpTestSuite has already asserted the instance is non-null.
    QnASPlugInPlugIn& plugIn() { return *QnASPlugInPlugIn::GetInstance(); }
    static inline AudioObjectID sFirst = 0;
    static inline AudioObjectID sSecond = 0;
};

TEST_F(PlugIn, IsObjectOneOfClassPlugIn) {
    // A lookup returns a counted reference, and the ReleaseObject below gives it back to keep the
    // count balanced.
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(1), &plugIn());
    QnASPlugInObjectMap::ReleaseObject(&plugIn());
    EXPECT_EQ(QnASPlugInPlugIn::GetInstance(), &plugIn());
    // Each read offers 4 bytes, one UInt32. An owner of 0 means no object owns the plug-in.
    UInt32 v = 0, size = 0;
    plugIn().GetPropertyData(1, 0, glob(kAudioObjectPropertyClass), 0, nullptr, 4, size, &v);
    EXPECT_EQ(v, kAudioPlugInClassID);
    plugIn().GetPropertyData(1, 0, glob(kAudioObjectPropertyBaseClass), 0, nullptr, 4, size, &v);
    EXPECT_EQ(v, kAudioObjectClassID);
    plugIn().GetPropertyData(1, 0, glob(kAudioObjectPropertyOwner), 0, nullptr, 4, size, &v);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(plugIn().IsActive());
    EXPECT_FALSE(plugIn().allowCurrentSROnly());
}

// One row: the selector, the bytes offered for the answer, and how many IDs should come back.
struct ListCase {
    AudioObjectPropertySelector selector;
    UInt32 bufferBytes;
    UInt32 expectedCount;
};

class DeviceList : public PlugIn, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DeviceList, FillsWhatFitsInListOrder) {
    const ListCase& c = GetParam();
    // The size query reports both devices (2 × 4 bytes) whatever buffer a later read offers.
    EXPECT_EQ(plugIn().GetPropertyDataSize(1, 0, glob(c.selector), 0, nullptr), 8u);
    AudioObjectID ids[4] = {};
    // size starts at 99 so that a row shows it was overwritten, even when 0 comes back.
    UInt32 size = 99;
    const UInt32 streamClass = kAudioStreamClassID; // a class filter 'ownd' ignores
    plugIn().GetPropertyData(1, 0, glob(c.selector), sizeof streamClass, &streamClass,
                             c.bufferBytes, size, ids);
    // Only whole IDs are written: 3 bytes hold none, so size is 0; 16 bytes still give just the
    // two listed IDs, 8 bytes.
    EXPECT_EQ(size, c.expectedCount * 4);
    if (c.expectedCount > 0) {
        EXPECT_EQ(ids[0], sFirst);
    }
    if (c.expectedCount > 1) {
        EXPECT_EQ(ids[1], sSecond);
    }
}

// Owned objects answer exactly as the device list does for the same buffer sizes.
INSTANTIATE_TEST_SUITE_P(Table, DeviceList,
                         ::testing::Values(ListCase{kAudioPlugInPropertyDeviceList, 8, 2},
                                           ListCase{kAudioPlugInPropertyDeviceList, 4, 1},
                                           ListCase{kAudioPlugInPropertyDeviceList, 16, 2},
                                           ListCase{kAudioPlugInPropertyDeviceList, 3, 0},
                                           ListCase{kAudioObjectPropertyOwnedObjects, 8, 2},
                                           ListCase{kAudioObjectPropertyOwnedObjects, 4, 1}));

TEST_F(PlugIn, ScopeOtherThanGlobalHasNothing) {
    // The list exists only at global scope with element 0: input scope, or element 1, has nothing.
    EXPECT_TRUE(plugIn().HasProperty(1, 0, glob(kAudioPlugInPropertyDeviceList)));
    EXPECT_FALSE(
        plugIn().HasProperty(1, 0,
                             AudioObjectPropertyAddress{kAudioPlugInPropertyDeviceList,
                                                        kAudioDevicePropertyScopeInput, 0}));
    EXPECT_FALSE(
        plugIn().HasProperty(1, 0,
                             AudioObjectPropertyAddress{kAudioPlugInPropertyDeviceList,
                                                        kAudioObjectPropertyScopeGlobal, 1}));
    EXPECT_FALSE(plugIn().IsPropertySettable(1, 0, glob(kAudioPlugInPropertyDeviceList)));
    // Setting the read-only list throws, and does not return, an unknown-property status.
    EXPECT_EQ(statusOf([&] {
                  plugIn().SetPropertyData(1, 0, glob(kAudioPlugInPropertyDeviceList), 0, nullptr,
                                           0, nullptr);
              }),
              kAudioHardwareUnknownPropertyError);
}

TEST_F(PlugIn, ManufacturerAndResourceBundle) {
    CFStringRef s = nullptr;
    UInt32 size = 0;
    // Four bytes cannot hold a CFStringRef, so the read fails with a size error before anything is
    // written; with 8 bytes it succeeds and reports 8.
    EXPECT_EQ(statusOf([&] {
                  plugIn().GetPropertyData(1, 0, glob(kAudioObjectPropertyManufacturer), 0, nullptr,
                                           4, size, &s);
              }),
              kAudioHardwareBadPropertySizeError);
    plugIn().GetPropertyData(1, 0, glob(kAudioObjectPropertyManufacturer), 0, nullptr, 8, size, &s);
    EXPECT_EQ(size, 8u);
    EXPECT_TRUE(CFEqual(s, CFSTR("Apple Inc.")));
    plugIn().GetPropertyData(1, 0, glob(kAudioPlugInPropertyResourceBundle), 0, nullptr, 8, size,
                             &s);
    EXPECT_TRUE(CFEqual(s, CFSTR("")));
}

struct UIDCase {
    const char* name;
    // The name also becomes the row's test name, through the generator passed to
    // INSTANTIATE_TEST_SUITE_P.
    const char* uid; // null: a null qualifier
    bool asNumber;
    int expected; // 0 none, 1 first, 2 second
};

class TranslateUID : public PlugIn, public ::testing::WithParamInterface<UIDCase> {};

TEST_P(TranslateUID, FindsTheListedDeviceByUID) {
    const UIDCase& c = GetParam();
    // The qualifier is a CFString, a CFNumber or null, and is passed by address with sizeof
    // qualifier (8) as the qualifier size.
    CFTypeRef qualifier = nullptr;
    if (c.asNumber) {
        int n = 5;
        qualifier = CFNumberCreate(nullptr, kCFNumberIntType, &n);
    } else if (c.uid) {
        qualifier = CFStringCreateWithCString(nullptr, c.uid, kCFStringEncodingUTF8);
    }
    // found starts at a value no row expects, so a row expecting 0 shows the ID was really
    // written.
    AudioObjectID found = 0xFFFF;
    UInt32 size = 0;
    plugIn().GetPropertyData(1, 0, glob(kAudioPlugInPropertyTranslateUIDToDevice), sizeof qualifier,
                             &qualifier, 4, size, &found);
    EXPECT_EQ(size, 4u);
    // Rows with an unknown UID, a different case, a null qualifier or a number expect 0, so
    // matching is exact and any non-string qualifier finds nothing.
    const AudioObjectID expected = c.expected == 1 ? sFirst : c.expected == 2 ? sSecond : 0;
    EXPECT_EQ(found, expected);
    if (qualifier) CFRelease(qualifier);
}

INSTANTIATE_TEST_SUITE_P(Table, TranslateUID,
                         ::testing::Values(UIDCase{"first", "HX5100-A", false, 1},
                                           UIDCase{"second", "HX5100-B", false, 2},
                                           UIDCase{"unknown", "HX5100-C", false, 0},
                                           UIDCase{"caseDiffers", "hx5100-b", false, 0},
                                           UIDCase{"null", nullptr, false, 0},
                                           UIDCase{"number", nullptr, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// First a qualifier size of 4 (less than a CFStringRef), then an answer buffer of 2 bytes (less
// than an AudioObjectID): each is rejected with a size error.
TEST_F(PlugIn, TranslateUIDChecksSizes) {
    CFStringRef q = CFSTR("HX5100-A");
    AudioObjectID found = 0;
    UInt32 size = 0;
    EXPECT_EQ(statusOf([&] {
                  plugIn().GetPropertyData(1, 0, glob(kAudioPlugInPropertyTranslateUIDToDevice), 4,
                                           &q, 4, size, &found);
              }),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(statusOf([&] {
                  plugIn().GetPropertyData(1, 0, glob(kAudioPlugInPropertyTranslateUIDToDevice), 8,
                                           &q, 2, size, &found);
              }),
              kAudioHardwareBadPropertySizeError);
}

TEST_F(PlugIn, StorageWithoutAHost) {
    // The test depends on no host having been set anywhere in this process.
    ASSERT_EQ(QnASPlugInPlugIn::sHost.load(), nullptr);
    hx::log::Capture capture;
    CFPropertyListRef out = CFSTR("untouched");
    // The read fails with -1 and logs why; out is passed but not checked afterwards.
    EXPECT_EQ(QnASPlugInPlugIn::CopyFromStorage(CFSTR("key"), &out), -1);
    EXPECT_NE(capture.text().find("CopyFromStorage: Can't get host.("), std::string::npos);
    capture.clear();
    // Writing fails with -1 for both a null and a string value, and logs nothing, as the capture
    // cleared above stays empty.
    EXPECT_EQ(QnASPlugInPlugIn::WriteToStorage(CFSTR("key"), nullptr), -1);
    EXPECT_EQ(QnASPlugInPlugIn::WriteToStorage(CFSTR("key"), CFSTR("v")), -1);
    EXPECT_EQ(capture.text(), "");
}

} // namespace
