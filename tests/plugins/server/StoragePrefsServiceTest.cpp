// The device settings in the host's storage from the real HX-5100 service:
// its registry properties, as the kernel shows them once a client has
// configured the device, written through a real server host and read back
// (also by a new host on the same root).
#include "plugins/server/QnStoragePrefs.h"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

#include "abi/ServiceClass.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/coreaudio/ServerHost.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/sys/HXProcess.h"
#include "plugins/server/QnASPlugInIOKitObject.h"
#include "plugins/server/QnASPlugInPlugIn.h"
#include "tests/plugins/server/StorageHost.h"

namespace {

// What the registry holds under `section`/`key`, or -1.
SInt64 registryNumber(CFDictionaryRef props, CFStringRef section, CFStringRef key) {
    // Returns -1 when the section is missing or not a dictionary, or when the key is missing, not
    // a number or not convertible to a 64-bit integer. The caller treats any value not above 0 as
    // a failure.
    CFTypeRef s = CFDictionaryGetValue(props, section);
    if (!s || CFGetTypeID(s) != CFDictionaryGetTypeID()) return -1;
    CFTypeRef n = CFDictionaryGetValue(static_cast<CFDictionaryRef>(s), key);
    SInt64 v = -1;
    if (!n || CFGetTypeID(n) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt64Type, &v))
        return -1;
    return v;
}

// Boots a kernel harness set to 96000 Hz, 4 channels and 24 bits, then installs the storage host.
// Boot, open and configure each run only if the step before succeeded. mReady records the outcome,
// so the test can report lastError instead of failing inside the constructor.
class ServiceStorage : public ::testing::Test {
protected:
    ServiceStorage() {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        hx::harness::HarnessOptions options;
        options.rate = 96000;
        options.channels = 4;
        options.resolution = 24;
        mHarness = std::make_unique<hx::harness::ClientHarness>(options);
        mReady = mHarness->boot() && mHarness->openClient() && mHarness->configure();
        startHost();
    }
    ~ServiceStorage() override {
        stopHost();
        hx::sys::resetProcessOverrides();
        mHarness.reset();
    }
    void startHost() { servertest::startStorageHost(mHost); }
    void stopHost() { servertest::stopStorageHost(mHost); }
    // The service's registry properties, as the plug-in reads them.
    CFMutableDictionaryRef registryProperties() {
        // Uses the first service of the kernel's class. If no service matches or the copy fails,
        // props stays null and the caller's ASSERT_NE stops the test. The caller owns the returned
        // dictionary and releases it.
        QnASPlugInIOKitIterator services(IOServiceMatching(kZrServiceClassName));
        const io_object_t service = services.Next();
        CFMutableDictionaryRef props = nullptr;
        if (service) IORegistryEntryCreateCFProperties(service, &props, nullptr, 0);
        if (service) IOObjectRelease(service);
        return props;
    }

    // Declared first, so it is destroyed after the harness and host that the destructor has
    // already released.
    hx::test::TempRoot mRoot;
    std::unique_ptr<hx::harness::ClientHarness> mHarness;
    bool mReady = false;
    std::unique_ptr<hx::coreaudio::ServerHost> mHost;
};

TEST_F(ServiceStorage, TheServicesRegistryReadsBackAsConfigured) {
    ASSERT_TRUE(mReady) << mHarness->lastError();
    CFMutableDictionaryRef props = registryProperties();
    ASSERT_NE(props, nullptr);
    const struct {
        const char* key;
        bool (QnStoragePrefs::*getter)(int&);
        // Rows with -1 accept any positive count, because the harness options give one channel
        // count while the registry lists inputs and outputs separately.
        SInt64 configured; // -1: as the registry has it
    } channels[] = {
        {"Frequency", &QnStoragePrefs::getStoredFrequency, 96000},
        {"InChannels", &QnStoragePrefs::getStoredInChannels, -1},
        {"OutChannels", &QnStoragePrefs::getStoredOutChannels, -1},
        {"InResolution", &QnStoragePrefs::getStoredInResolution, 24},
        {"OutResolution", &QnStoragePrefs::getStoredOutResolution, 24},
    };
    // Holds the registry values in table order; index 1, InChannels, is reused after the host
    // restarts.
    std::array<SInt64, 5> registry{};
    for (std::size_t i = 0; i < registry.size(); ++i) {
        CFStringRef key =
            CFStringCreateWithCString(nullptr, channels[i].key, kCFStringEncodingASCII);
        registry[i] = registryNumber(props, CFSTR("ChannelSettings"), key);
        CFRelease(key);
        // Every value must be positive. A -1 from registryNumber, meaning missing or of the wrong
        // type, fails here.
        ASSERT_GT(registry[i], 0) << channels[i].key;
        if (channels[i].configured >= 0) {
            EXPECT_EQ(registry[i], channels[i].configured);
        }
    }
    {
        QnStoragePrefs prefs;
        // The dictionary goes in exactly as the plug-in reads it from the registry, and each
        // getter must return the registry's value.
        ASSERT_TRUE(prefs.writeStorageProperties(props));
        for (std::size_t i = 0; i < registry.size(); ++i) {
            SCOPED_TRACE(channels[i].key);
            int v = -1;
            EXPECT_TRUE((prefs.*channels[i].getter)(v));
            EXPECT_EQ(v, registry[i]);
        }
        // Of the extension record, only the clock source is compared with the registry.
        QnAjExtData ext{};
        prefs.getStoredAjExt(ext);
        EXPECT_EQ(ext.mClockSource,
                  UInt32(registryNumber(props, CFSTR("AjExtData"), CFSTR("ClockSource"))));
    }
    CFRelease(props);
    // A new host on the same root reads the same from its file.
    stopHost();
    startHost();
    QnStoragePrefs fresh;
    int v = -1;
    EXPECT_TRUE(fresh.getStoredFrequency(v));
    EXPECT_EQ(v, 96000);
    EXPECT_TRUE(fresh.getStoredInChannels(v));
    EXPECT_EQ(v, registry[1]);
}

} // namespace
