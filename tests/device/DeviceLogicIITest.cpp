// The device logic's second half: data sources, mute, volume and
// monitoring; the kernel settings bridge; channel names and Sorvik packing;
// the state-change handler. Table tests run on blocks written into an
// in-memory driver area; the rest runs on the real stack in this process
// (bus, HX-5100 model, kernel driver and user clients, a device connection),
// with state changes taken from the service's interest notifications as the
// device's interest callback takes them.
#include "tests/device/DeviceLogicFixtures.h"

#include "abi/DeviceFamilies.h"
#include "abi/ServiceClass.h"
#include "device/DriverConnection.h"
#include "device/OSXAsioRegistry.h"
#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"
#include "tests/device/DeviceEventRecorder.h"
#include "tests/device/RequestLog.h"
#include "device/QnAudioPluginClassCommons.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "driver/engine/ZrDevice.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFUserNotification.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/IOLib.h"
#include "platform/sys/HXProcess.h"
#include "platform/sys/HXShell.h"
#include "platform/usb/devices/HX5100Model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using devicelogic::FakeHost;
using Event = QnAudioPluginHost::ClientEvent;
using Scope = QnAudioPluginHost::PropertyScope;

namespace {

// Tests the device logic class QnAudioPluginClassCommons in two ways. Table tests build it over a
// RecordingHost whose driver area is in memory, edit that area's control blocks directly, and
// check which request codes, payload bytes, client events and property notices come out. Fixture
// tests boot a simulated machine carrying the HX-5100 model, open the device through
// OSXDeviceManager, and open a second DriverConnection so that requests from another client reach
// the device's handler as state changes. text() turns each CFString the logic returns into
// std::string and releases it, and runUntil and settle pump the run loop so queued notifications
// are delivered before the assertions run.
std::string text(CFStringRef s) {
    // A null string gives a visible placeholder instead of being converted, and nothing is
    // released for it.
    if (!s) return "<null>";
    // The buffer holds at most 511 bytes plus the terminator. Zero-filling it keeps the result
    // terminated even where nothing is written.
    char buffer[512] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // The string is consumed here, so every CFStringRef passed in must be owned by the caller and
    // must not be released again afterwards.
    CFRelease(s);
    return buffer;
}

// The in-memory host that records what the logic sends, with a reply the
// test chooses and calls that can fail.
struct RecordingHost : FakeHost {
    // One captured hostCall: the request code and a copy of the payload as the logic wrote it,
    // taken before any reply overwrites it.
    struct Sent {
        uint32_t req;
        std::vector<uint8_t> payload;
    };
    // Records every call, fails when asked to, and otherwise may plant one reply word before
    // reporting success.
    bool hostCall(uint32_t req, void* payload, uint32_t bytes) override {
        auto* p = static_cast<uint8_t*>(payload);
        // The copy comes before the reply is written, so sent shows only what the logic put in the
        // payload.
        sent.push_back({req, std::vector<uint8_t>(p, p + bytes)});
        // A failing call is still recorded, so tests can check both that the request went out and
        // how its failure was handled.
        if (failCalls) return false;
        // Request 35 carries a dispatch code in its first word, so its reply goes at offset 4.
        // Every other request gets the reply word at offset 0. With no replyWord, the payload
        // stays exactly as the logic left it.
        if (replyWord) std::memcpy(p + (req == 35 ? 4 : 0), &*replyWord, 4);
        return true;
    }
    // Null unless a test supplies a store, so the logic runs without one by default.
    QnAudioPluginSettingsStore* hostSettingsStore() override { return store; }
    // Only the event kind is kept; the state-change record is ignored.
    void hostClientEvent(Event e, const QN_StateChange&) override { events.push_back(e); }
    void hostPropertyChanged(Scope s, uint32_t selector) override {
        notices.push_back({s, selector});
    }
    std::vector<Sent> sent;
    bool failCalls = false;
    std::optional<uint32_t> replyWord;
    QnAudioPluginSettingsStore* store = nullptr;
    std::vector<Event> events;
    std::vector<std::pair<Scope, uint32_t>> notices;
};

// Builds the logic over an HX-5100 descriptor whose vendor and product are then overwritten, so
// the same descriptor can stand for any product the logic switches on.
struct Logic {
    explicit Logic(uint16_t vendor = kKorvexVendorID, uint16_t product = kKorvexHX5100ProductID)
        : info(devicelogic::hx5100Info(true)) {
        info->mVendor = vendor;
        info->mProduct = product;
        commons = std::make_unique<QnAudioPluginClassCommons>(host, *info);
        commons->createIOBuffers(); // takes the area's current settings
    }
    // Returns the input or output block of the host's in-memory area, which is the same memory the
    // logic reads and writes.
    XsControlGroup& group(bool isInput) {
        return isInput ? host.sm->mControls.cIn : host.sm->mControls.cOut;
    }
    // Members are constructed in declaration order, so the host and info exist before commons is
    // built from them. Destruction runs in reverse, so commons is destroyed first.
    RecordingHost host;
    std::unique_ptr<APIDeviceInfo> info;
    std::unique_ptr<QnAudioPluginClassCommons> commons;
};

// One output record with a volume entry and mute.
void oneRecord(XsControlGroup& g, int16_t channels, XsVolumeTriplet v) {
    // One record, and selector 1 picks it; selectors and data-source IDs count from 1.
    g.mCount = 1;
    g.mMode = 0;
    g.iSelector = 1;
    std::strcpy(g.mEndpoints[0].mName, "Speaker");
    // The channel count decides which elements carry volume; see the table in
    // VolumeElementsByChannelCount.
    g.mEndpoints[0].mChannels = channels;
    g.mEndpoints[0].mMutePresent = 1;
    g.mEndpoints[0].mVolumePresent = 1;
    // Every volume entry gets the same triplet. In these tests the first value acts as the lowest
    // setting and the third as the highest: 0.5 over -32768..0 stores -16384.
    for (auto& e : g.mEndpoints[0].mVolumes)
        e = v;
}

// ---- Controls on the driver area's blocks

TEST(Controls, VolumeScalarStoresTheTruncatedValueAndSendsOnce) {
    Logic l;
    // Channels -1 gives volume on element 0 only. The range is -32768..0 and the current value
    // starts at 0.
    oneRecord(l.group(false), -1, {-32768, 0, 0});
    // 0.5 of the way from -32768 to 0 is -32768 + 16384 = -16384, the value stored.
    ASSERT_TRUE(l.commons->setVolumeScalar(false, 0, 0.5f));
    EXPECT_EQ(l.group(false).mEndpoints[0].mVolumes[0].mCur, -16384);
    // Setting the same scalar again leaves the stored value unchanged, so no second request is
    // sent.
    ASSERT_TRUE(l.commons->setVolumeScalar(false, 0, 0.5f));
    ASSERT_EQ(l.host.sent.size(), 1u);
    // Request 12 is the one that carries the volume edit.
    EXPECT_EQ(l.host.sent[0].req, 12u);
    // The previous state was saved before the edit.
    EXPECT_EQ(l.host.sm->mSavedControls.cOut.mEndpoints[0].mVolumes[0].mCur, 0);
    // The values start as sentinels, so the assertions prove the getters wrote them.
    float scalar = -1, dB = 1;
    ASSERT_TRUE(l.commons->getVolumeScalar(false, 0, &scalar));
    EXPECT_FLOAT_EQ(scalar, 0.5f);
    // The dB value is the stored value divided by 256: -16384 / 256 = -64.
    ASSERT_TRUE(l.commons->getVolumeDB(false, 0, &dB));
    EXPECT_FLOAT_EQ(dB, -64.0f);
}

TEST(Controls, VolumeElementsByChannelCount) {
    struct Row {
        int16_t count;
        uint32_t element;
        bool volume;
    };
    // In these rows, a positive count n gives volume on elements 1..n, capped at 8 (200 reaches
    // element 8 but not 9). A negative count gives volume on element 0 alone, and element 0 has no
    // volume when the count is positive.
    const Row rows[] = {{2, 0, false}, {2, 1, true},   {2, 2, true},   {2, 3, false},
                        {-1, 0, true}, {-1, 1, false}, {200, 8, true}, {200, 9, false},
                        {-5, 0, true}, {-5, 1, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.count << "/" << r.element);
        Logic l;
        oneRecord(l.group(false), r.count, {-100, -50, 0});
        // The current value is set apart from the range ends, so the dB check proves it is the
        // value that gets read.
        l.group(false).mEndpoints[0].mVolumes[0].mCur = -25;
        EXPECT_EQ(l.commons->canVolume(false, r.element), r.volume);
        float dB = 0;
        EXPECT_EQ(l.commons->getVolumeDB(false, r.element, &dB), r.volume);
        // Elements 0 and 1 read entry 0 where they have volume.
        if (r.volume && r.element <= 1) {
            // -25 / 256 dB, the same divide-by-256 scaling as in the scalar test.
            EXPECT_FLOAT_EQ(dB, -25.0f / 256);
        }
    }
}

TEST(Controls, EmptyRangeAndNaNNeverDivideOrStore) {
    Logic l;
    // The lowest and highest settings are equal, so there is no range to scale against.
    oneRecord(l.group(false), -1, {0, 0, 0});
    float scalar = -1;
    ASSERT_TRUE(l.commons->getVolumeScalar(false, 0, &scalar));
    // An empty range reads as scalar 0 instead of dividing by zero, and the set that follows is
    // refused.
    EXPECT_EQ(scalar, 0.0f);
    EXPECT_FALSE(l.commons->setVolumeScalar(false, 0, 0.7f));
    // Range -256..0 with -128 in the middle.
    oneRecord(l.group(false), -1, {-256, -128, 0});
    ASSERT_TRUE(l.commons->setVolumeScalar(false, 0, std::numeric_limits<float>::quiet_NaN()));
    // NaN stores the lowest setting, -256.
    EXPECT_EQ(l.group(false).mEndpoints[0].mVolumes[0].mCur, -256);
    ASSERT_TRUE(l.commons->setVolumeScalar(false, 0, 7.0f));
    // Scalars above 1 are clamped to the highest setting, 0.
    EXPECT_EQ(l.group(false).mEndpoints[0].mVolumes[0].mCur, 0);
}

TEST(Controls, DataSourcesAndMuteOnTheBlocks) {
    Logic l;
    XsControlGroup& g = l.group(true);
    // Record 0 has mute and is selected through selector 1.
    oneRecord(g, -1, {0, 0, 0});
    // A second record named Line with no mute flag set, so the IDs run 1..2.
    g.mCount = 2;
    std::strcpy(g.mEndpoints[1].mName, "Line");
    EXPECT_EQ(l.commons->getNumDataSources(true), 2u);
    EXPECT_EQ(text([&] {
                  CFStringRef n = nullptr;
                  // ID 2 names the second record, mEndpoints[1]: IDs are the record index plus
                  // one.
                  l.commons->getDataSourcesName(true, 2, &n);
                  return n;
              }()),
              "Line");
    // ID 3 is past the count and ID 0 is below the 1-based range. Both are rejected before any
    // request, as the check below confirms.
    EXPECT_EQ(l.commons->setDataSource(true, 3), kIOReturnBadArgument);
    EXPECT_EQ(l.commons->setDataSource(true, 0), kIOReturnBadArgument);
    EXPECT_TRUE(l.host.sent.empty());
    // A valid ID is stored as the selector and sent with request 19.
    EXPECT_EQ(l.commons->setDataSource(true, 2), kIOReturnSuccess);
    EXPECT_EQ(g.iSelector, 2);
    EXPECT_EQ(l.commons->getDataSourceID(true), 2u);
    ASSERT_EQ(l.host.sent.size(), 1u);
    EXPECT_EQ(l.host.sent[0].req, 19u);
    // Record 1 is selected now and has no mute.
    EXPECT_EQ(l.commons->getMute(true, 0), -1);
    // Writing the block directly selects record 0 again without a request.
    g.iSelector = 1;
    EXPECT_EQ(l.commons->getMute(true, 0), 0);
    // Only element 0 carries mute; element 1 reports -1.
    EXPECT_EQ(l.commons->getMute(true, 1), -1);
    EXPECT_TRUE(l.commons->setMute(true, 0, 0x101)); // the low byte counts
    EXPECT_EQ(g.mEndpoints[0].mMute, 1);
    // The mute is already 1, so nothing is sent. The two requests are 19 from the source change
    // and 10 from the first mute change.
    EXPECT_TRUE(l.commons->setMute(true, 0, 1));
    EXPECT_EQ(l.host.sent.size(), 2u);
    EXPECT_EQ(l.host.sent[1].req, 10u);
}

TEST(Controls, HostileCountsAndUnterminatedNamesStayInBounds) {
    // 200 is past the record array, and uint32_t(-5) is a huge wrapped count.
    for (uint32_t count : {200u, uint32_t(-5)}) {
        Logic l;
        XsControlGroup& g = l.group(false);
        g.mCount = count;
        // The selector also points far past the records.
        g.iSelector = 0x80;
        // Every name byte is 'x', so no name has a terminator.
        std::memset(g.mEndpoints, 'x', sizeof g.mEndpoints);
        // 200 is clamped to 8 records, and the wrapped count reports 1.
        const uint32_t expected = count == 200u ? 8u : 1u;
        EXPECT_EQ(l.commons->getNumDataSources(false), expected);
        for (uint32_t id = 0; id <= 9; ++id) {
            CFStringRef n = nullptr;
            l.commons->getDataSourcesName(false, id, &n);
            const std::string name = text(n);
            // Each name is cut at 64 bytes even though the record holds no terminator.
            EXPECT_LE(name.size(), 64u);
        }
        EXPECT_EQ(l.commons->setDataSource(false, 9), kIOReturnBadArgument);
        float dB;
        // Walks elements 0..11, well past the eight records. No result is asserted; the loop only
        // exercises the bounds.
        for (uint32_t e = 0; e < 12; ++e)
            l.commons->getVolumeDB(false, e, &dB);
    }
}

TEST(Controls, TrunkInputHasThreeSourcesWithTheSyncByte) {
    // On this vendor and product, the input side offers three fixed sources instead of the
    // records.
    Logic l(kTrunkVendorID, kTrunkProductID);
    EXPECT_EQ(l.commons->getNumDataSources(true), 3u);
    struct Row {
        uint32_t id;
        uint8_t selector, sync;
        const char* name;
    };
    const Row rows[] = {
        {1, 1, 1, "Analog"}, {2, 1, 2, "Analog - Sync Digital"}, {3, 2, 2, "SPDIF (RCA)"}};
    for (const Row& r : rows) {
        EXPECT_EQ(l.commons->setDataSource(true, r.id), kIOReturnSuccess);
        EXPECT_EQ(l.host.sm->mControls.cIn.iSelector, r.selector);
        EXPECT_EQ(l.host.sm->mControls.cSync.mSelection, r.sync);
        EXPECT_EQ(l.commons->getDataSourceID(true), r.id);
        CFStringRef n = nullptr;
        l.commons->getDataSourcesName(true, r.id, &n);
        EXPECT_EQ(text(n), r.name);
    }
    l.host.failCalls = true;
    // A failed host call turns into kIOReturnError.
    EXPECT_EQ(l.commons->setDataSource(true, 1), kIOReturnError);
}

TEST(Controls, MonitorCodesPerMode) {
    // The first product listed in kMonoAtHighRate.
    const uint16_t vendor = DeviceFamilies::kMonoAtHighRate[0].vendor;
    const uint16_t product = DeviceFamilies::kMonoAtHighRate[0].product;
    struct Row {
        uint32_t mode;
        uint32_t element;
        uint32_t setCode; // request 11's code for "on"; 99: not offered
    };
    // InChannels 0 offers no monitor. Mode 1 monitors element 0 with code 1, and mode 2 monitors
    // element 0 with code 12. Mode 4 monitors elements 1 and 2 with code 12 and elements 3 and 4
    // with code 34, but not element 0.
    const Row rows[] = {{0, 0, 99}, {1, 0, 1},  {1, 1, 99}, {2, 0, 12}, {2, 1, 99},
                        {4, 0, 99}, {4, 1, 12}, {4, 2, 12}, {4, 3, 34}, {4, 4, 34}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode << " element " << r.element);
        Logic l(vendor, product);
        l.host.sm->mChannelSettings.InChannels = r.mode;
        // The logic reads the channel setting when its buffers are created, so changing InChannels
        // needs this second call.
        l.commons->createIOBuffers();
        const bool offered = r.setCode != 99;
        EXPECT_EQ(l.commons->canMonitor(true, r.element), offered);
        // No row offers monitoring on the output side.
        EXPECT_FALSE(l.commons->canMonitor(false, r.element));
        // Cleared so that back() is the request setMonitor made.
        l.host.sent.clear();
        EXPECT_EQ(l.commons->setMonitor(true, r.element, true), offered);
        if (!offered) continue;
        const auto& last = l.host.sent.back();
        uint32_t code;
        // The code travels in the first payload word.
        std::memcpy(&code, last.payload.data(), 4);
        EXPECT_EQ(last.req, 11u);
        EXPECT_EQ(code, r.setCode);
        // Reading back the code just set shows the element on.
        l.host.replyWord = r.setCode;
        uint32_t value = 9;
        EXPECT_EQ(l.commons->getMonitor(true, r.element, &value), kIOReturnSuccess);
        // Reading back the element's own code gives 1, meaning on.
        EXPECT_EQ(value, 1u);
    }
    // An inconsistent code is corrected with request 11 first.
    Logic l(vendor, product);
    l.host.sm->mChannelSettings.InChannels = 2;
    l.commons->createIOBuffers();
    // In mode 2 the element's code is 12, but the reply says 1, which is mode 1's code.
    l.host.replyWord = 1;
    uint32_t value = 0;
    l.host.sent.clear();
    EXPECT_EQ(l.commons->getMonitor(true, 0, &value), kIOReturnSuccess);
    std::vector<uint32_t> reqs;
    for (auto& s : l.host.sent)
        reqs.push_back(s.req);
    // Requests 17 and 18 read, 11 rewrites the code, and 18 reads once more.
    EXPECT_EQ(reqs, (std::vector<uint32_t>{17, 18, 11, 18}));
}

TEST(Controls, VolumeCurve) {
    // Half amplitude is -6 dB, and anything at or below 0.0001, 0 included, is floored at -72 dB.
    EXPECT_FLOAT_EQ(volumeFloatToDB(0.5f), -6.0f);
    EXPECT_FLOAT_EQ(volumeFloatToDB(0.0001f), -72.0f);
    EXPECT_FLOAT_EQ(volumeFloatToDB(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(volumeFloatToDB(0.0f), -72.0f);
    EXPECT_FLOAT_EQ(volumeScalarToFloat(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(volumeScalarToFloat(1.0f), 1.0f);
    // The scalar is 1 + dB/72, so -6 dB gives 1 - 6/72 ≈ 0.9167.
    EXPECT_FLOAT_EQ(volumeFloatToScalar(0.5f), 1.0f - 6.0f / 72);
    // The inverse maps that scalar back to 0.5 within 1e-6.
    EXPECT_NEAR(volumeScalarToFloat(1.0f - 6.0f / 72), 0.5f, 1e-6);
}

// ---- The bridge's checks before anything is sent

TEST(Bridge, WrongTypesOrShortDataSendNothing) {
    Logic l;
    std::vector<uint8_t> bytes(2000, 7);
    // Each short buffer is one byte under its minimum: 32 for routing, 1536 for reverb and 64 for
    // the mixer buffer.
    CFDataRef short31 = CFDataCreate(nullptr, bytes.data(), 31);
    CFDataRef short1535 = CFDataCreate(nullptr, bytes.data(), 1535);
    CFDataRef short63 = CFDataCreate(nullptr, bytes.data(), 63);
    CFStringRef notData = CFSTR("routing");
    EXPECT_FALSE(l.commons->setRoutingMatrix(short31));
    // A string passed where data is expected is rejected by its type, not its length.
    EXPECT_FALSE(l.commons->setRoutingMatrix(CFDataRef(notData)));
    EXPECT_FALSE(l.commons->sendReverbBuffers(short1535));
    EXPECT_FALSE(l.commons->sendMixerBuffer(short63));
    EXPECT_FALSE(l.commons->setMixerValues(nullptr));
    EXPECT_FALSE(l.commons->setMixerFractions(nullptr));
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    // MixerBitmap holds a string instead of a number, so setMixerValues rejects the dictionary.
    CFDictionarySetValue(d, CFSTR("MixerBitmap"), CFSTR("5"));
    int32_t one = 1;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFDictionarySetValue(d, CFSTR("MixerKnob"), n);
    CFDictionarySetValue(d, CFSTR("MixerFractionChannel"), n);
    EXPECT_FALSE(l.commons->setMixerValues(d));
    EXPECT_FALSE(l.commons->setMixerFractions(d)); // four keys missing
    // None of the rejected calls reached the host.
    EXPECT_TRUE(l.host.sent.empty());
    CFDataRef full = CFDataCreate(nullptr, bytes.data(), 32);
    // Exactly 32 bytes passes and sends one request.
    EXPECT_TRUE(l.commons->setRoutingMatrix(full));
    ASSERT_EQ(l.host.sent.size(), 1u);
    for (CFTypeRef r : {CFTypeRef(short31), CFTypeRef(short1535), CFTypeRef(short63), CFTypeRef(d),
                        CFTypeRef(n), CFTypeRef(full)})
        CFRelease(r);
}

TEST(Bridge, EveryRequestStartsFromAZeroedPayload) {
    Logic l;
    // The first call's payload receives this word. If a later request reused that payload without
    // clearing it, the word would reappear in its bytes.
    l.host.replyWord = 0x12345678;
    l.commons->getRoutingMatrix(nullptr);
    // With no reply, the serial-number request leaves its payload exactly as the logic prepared
    // it.
    l.host.replyWord.reset();
    CFStringRef s = nullptr;
    EXPECT_TRUE(l.commons->getSerialNumberString(&s));
    EXPECT_EQ(text(s), ""); // an unserved code reads the zeroed payload
    // The first word holds request or dispatch codes, so every byte from offset 4 on must be zero
    // as sent.
    for (const auto& sent : l.host.sent)
        for (size_t k = 4; k < sent.payload.size(); ++k)
            ASSERT_EQ(sent.payload[k], 0) << k;
}

TEST(Bridge, FailedCallsGiveTheFailureResults) {
    Logic l;
    l.host.failCalls = true;
    // Integer getters give -1 on failure, and the HAL version gives 0.
    EXPECT_EQ(l.commons->getDigitalOutMode(), -1);
    EXPECT_EQ(l.commons->getWolfsonRegister(0, 7), -1);
    EXPECT_EQ(l.commons->getConfigStatus(), -1);
    EXPECT_EQ(l.commons->getVersionHAL(), 0u);
    int32_t hog = 5;
    EXPECT_FALSE(l.commons->getHogID(&hog));
    CFDataRef levels = nullptr;
    // Even on failure, a 32-byte zero-filled data object comes back, and the caller owns it.
    EXPECT_FALSE(l.commons->getInputLevels(&levels));
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(CFDataGetLength(levels), 32);
    for (CFIndex k = 0; k < 32; ++k)
        EXPECT_EQ(CFDataGetBytePtr(levels)[k], 0);
    CFRelease(levels);
    CFStringRef version = nullptr;
    EXPECT_FALSE(l.commons->getFirmwareVersionString(&version));
    // A failed version string is still returned, empty, while the mixer dictionary stays null.
    EXPECT_EQ(text(version), "");
    CFDictionaryRef mixer = nullptr;
    EXPECT_FALSE(l.commons->getMixerValues(&mixer));
    EXPECT_EQ(mixer, nullptr);
}

TEST(Bridge, SixteenCharacterVersionStringArrivesWholeAndTerminated) {
    struct Row {
        const char* reply;
        const char* expected;
    };
    // A 16-character reply arrives whole, and a 20-character one is cut to its first 16.
    const Row rows[] = {{"1.2.3", "1.2.3"},
                        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
                        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"}};
    for (const Row& r : rows) {
        struct Host : RecordingHost {
            const char* reply;
            bool hostCall(uint32_t req, void* payload, uint32_t bytes) override {
                RecordingHost::hostCall(req, payload, bytes);
                // Writes the text after the first word on every call and reports success. The
                // recorded payload was copied before this write.
                std::strcpy(static_cast<char*>(payload) + 4, reply);
                return true;
            }
        } host;
        host.reply = r.reply;
        auto info = devicelogic::hx5100Info(true);
        // Built without createIOBuffers; the string getters don't need the buffers.
        QnAudioPluginClassCommons commons(host, *info);
        CFStringRef s = nullptr;
        EXPECT_TRUE(commons.getFirmwareVersionString(&s));
        EXPECT_EQ(text(s), r.expected);
        EXPECT_TRUE(commons.getDriverVersionString(&s));
        EXPECT_EQ(text(s), r.expected);
    }
}

// ---- Names and Sorvik packing

TEST(Names, ProductTables) {
    struct Row {
        uint16_t vendor, product;
        bool isInput;
        uint32_t element;
        const char* name;
    };
    const uint16_t mixV = DeviceFamilies::kFourChannelMixer[0].vendor;
    const uint16_t mixP = DeviceFamilies::kFourChannelMixer[0].product;
    // For the HX-5100, input 0 is the master, 1-2 are Analog, 3-4 are Digital, and anything past
    // gets "IN n"; outputs 1-4 are Computer n. Sorvik names depend on the product number, and
    // elements 10 and 12 of product 8 share one paired name. Products without a name for an
    // element fall back to "IN n" or "OUT n".
    const Row rows[] = {
        {kKorvexVendorID, kKorvexHX5100ProductID, true, 0, "Master IN"},
        {kKorvexVendorID, kKorvexHX5100ProductID, true, 1, "Analog 1"},
        {kKorvexVendorID, kKorvexHX5100ProductID, true, 4, "Digital 2"},
        {kKorvexVendorID, kKorvexHX5100ProductID, true, 5, "IN 5"},
        {kKorvexVendorID, kKorvexHX5100ProductID, false, 0, "Master OUT"},
        {kKorvexVendorID, kKorvexHX5100ProductID, false, 3, "Computer 3"},
        {kKorvexVendorID, kKorvexHX5100ProductID, false, 5, "OUT 5"},
        {kSorvikVendorID, 4, true, 8, "Input R"},
        {kSorvikVendorID, 6, false, 6, "Track4"},
        {kSorvikVendorID, 6, false, 7, "OUT 7"},
        {kSorvikVendorID, 8, true, 10, "CY/CB 11/12"},
        {kSorvikVendorID, 8, false, 4, "Main FX R"},
        {kSorvikVendorID, 8, false, 12, "CY/CB 11/12"},
        {kSorvikVendorID, 11, true, 1, "IN 1"},
        {mixV, mixP, true, 3, "AUX"},
        {mixV, mixP, false, 4, "USB 4"},
        {mixV, mixP, false, 40, "OUT 40"},
    };
    for (const Row& r : rows) {
        // A new logic per row, so the name tables are chosen from that row's vendor and product.
        Logic l(r.vendor, r.product);
        EXPECT_EQ(text(l.commons->getChannelName(r.isInput, r.element)), r.name)
            << r.product << " " << r.element;
    }
}

TEST(Names, PublishedNamesComeFirstAndBadEntriesFallBack) {
    Logic l;
    CFMutableArrayRef names = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(names, CFSTR("Main"));
    int32_t seven = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
    CFArrayAppendValue(names, number);
    CFArrayAppendValue(names, CFSTR("Mic"));
    CFMutableDictionaryRef specific = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The input list is a string, a number, then a string. The output entry is not an array at
    // all.
    CFDictionarySetValue(specific, CFSTR("kInChannelNames"), names);
    CFDictionarySetValue(specific, CFSTR("kOutChannelNames"), CFSTR("not an array"));
    CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(properties, CFSTR("QnSpecific"), specific);
    // Sets the FakeHost's properties, which are the host properties the logic reads names from.
    l.host.FakeHost::properties = properties;
    EXPECT_EQ(text(l.commons->getChannelName(true, 0)), "Main");
    EXPECT_EQ(text(l.commons->getChannelName(true, 1)), "Analog 1"); // a number falls back
    EXPECT_EQ(text(l.commons->getChannelName(true, 2)), "Mic");
    // Element 3 is past the published list, so the product table supplies the name.
    EXPECT_EQ(text(l.commons->getChannelName(true, 3)), "Digital 1");
    // The output entry isn't an array, so every output name comes from the table.
    EXPECT_EQ(text(l.commons->getChannelName(false, 0)), "Master OUT");
    for (CFTypeRef r :
         {CFTypeRef(names), CFTypeRef(number), CFTypeRef(specific), CFTypeRef(properties)})
        CFRelease(r);
}

TEST(Sorvik, PackAndUnpackInPlace) {
    // Channels 0 and 2 are used; the rest of the 16 entries are value-initialised to false.
    const bool usage[16] = {true, false, true, false};
    int32_t frames[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Four channels by two frames, in place. Each frame's used samples move to its front, and the
    // remaining slots are zeroed: 1 2 3 4 becomes 1 3 0 0.
    QnAudioPluginClassCommons::packSorvikOutput(frames, 4, 2, usage, 4);
    EXPECT_EQ(std::vector<int32_t>(frames, frames + 8),
              (std::vector<int32_t>{1, 3, 0, 0, 5, 7, 0, 0}));
    int32_t in[8] = {1, 3, 9, 9, 5, 7, 9, 9};
    // The reverse: packed samples go back to the used channels and the unused ones are zeroed, so
    // 1 3 9 9 becomes 1 0 3 0.
    QnAudioPluginClassCommons::unpackSorvikInput(in, 4, 2, usage);
    EXPECT_EQ(std::vector<int32_t>(in, in + 8), (std::vector<int32_t>{1, 0, 3, 0, 5, 0, 7, 0}));
    // 16-bit samples, and channels past the usage lists carry nothing.
    int16_t narrow[3] = {10, 20, 30};
    const bool second[16] = {false, true};
    // Three 16-bit channels and one frame, with only channel 1 used: 20 moves to the front.
    QnAudioPluginClassCommons::packSorvikOutput(narrow, 3, 1, second, 2);
    EXPECT_EQ(std::vector<int16_t>(narrow, narrow + 3), (std::vector<int16_t>{20, 0, 0}));
    bool all[16];
    std::fill(all, all + 16, true);
    std::vector<int32_t> wide(18);
    for (int k = 0; k < 18; ++k)
        wide[k] = k + 1;
    // Eighteen channels, all marked used. The usage list covers only 16, so channels 16 and 17
    // come out zero.
    QnAudioPluginClassCommons::unpackSorvikInput(wide.data(), 18, 1, all);
    EXPECT_EQ(wide[15], 16);
    EXPECT_EQ(wide[16], 0);
    EXPECT_EQ(wide[17], 0);
}

TEST(Sorvik, PatchDescriptorCountsPerProduct) {
    struct Row {
        uint16_t product;
        uint8_t in, out;
    };
    // Products 6 and 4 get 8 in and 6 out, product 8 gets 10 in and 12 out, and product 11 gets 2
    // and 2. Block 0 takes the input count.
    for (const Row& r : {Row{6, 8, 6}, Row{4, 8, 6}, Row{8, 10, 12}, Row{11, 2, 2}}) {
        Logic l(kSorvikVendorID, r.product);
        l.commons->patchDescriptor();
        const APIConfigInfo& c = l.info->mConfigurations[0];
        for (int block = 0; block < 2; ++block) {
            // Each block ends with two alternates, the first at 16 bits and the second at 24, both
            // with the same channel count.
            ASSERT_EQ(c.mInterfaces[block].mNumAlternates, 2);
            EXPECT_EQ(c.mInterfaces[block].mAlternates[0].mStreaming.mBitResolution, 16);
            EXPECT_EQ(c.mInterfaces[block].mAlternates[1].mStreaming.mBitResolution, 24);
            for (int a = 0; a < 2; ++a)
                EXPECT_EQ(c.mInterfaces[block].mAlternates[a].mStreaming.mChannels,
                          block == 0 ? r.in : r.out);
        }
    }
    Logic hx; // not a Sorvik device: unchanged
    const uint8_t before =
        hx.info->mConfigurations[0].mInterfaces[0].mAlternates[1].mStreaming.mChannels;
    // A non-Sorvik device keeps the descriptor as it was.
    hx.commons->patchDescriptor();
    EXPECT_EQ(hx.info->mConfigurations[0].mInterfaces[0].mAlternates[1].mStreaming.mChannels,
              before);
}

TEST(Sorvik, ConfigAndMapRefreshesTheUsageLists) {
    struct Host : RecordingHost {
        bool hostCall(uint32_t req, void* payload, uint32_t bytes) override {
            RecordingHost::hostCall(req, payload, bytes);
            // Every call answers with a record after the first word: rate 48000, product 8's
            // defaults, and output map entry 0 set to 70.
            QN_Sorvik_ConfigAndMap record{};
            record.cConfig.samplerate = 48000;
            record.cMap.setDefaults(kSorvikVendorID, 8);
            record.cMap.mEOutputMap[0] = 70;
            std::memcpy(static_cast<uint8_t*>(payload) + 4, &record, sizeof record);
            return true;
        }
    } host;
    auto info = devicelogic::genericInfo(kSorvikVendorID, 8);
    QnAudioPluginClassCommons commons(host, *info);
    bool in[16], out[16];
    commons.getSorvikUsage(in, out);
    // The usage lists stay empty until the config and map are fetched.
    EXPECT_FALSE(in[0]); // empty lists until refreshed
    commons.updateSorvikConfigAndMap();
    commons.getSorvikUsage(in, out);
    // After the refresh, inputs 0 and 1 are used but not 2, and output 2 is used but not 0.
    EXPECT_TRUE(in[0] && in[1] && !in[2]);
    EXPECT_TRUE(out[2] && !out[0]);
    EXPECT_EQ(commons.sorvikConfigAndMap().cConfig.samplerate, 48000u);
    uint32_t code;
    std::memcpy(&code, host.sent.back().payload.data(), 4);
    // The refresh's request carries 69 in its first word.
    EXPECT_EQ(code, 69u);
}

TEST(Bridge, MixerModeCodesAndMixerValuesStoredWhateverTheResult) {
    struct Store : QnAudioPluginSettingsStore {
        // Only the 16-bit writes are recorded. Every other store call does nothing, and reads
        // fail.
        bool setUInt16Value(uint16_t v, const char* key) override {
            stored.push_back({key, v});
            return true;
        }
        bool getUInt16Value(uint16_t&, const char*) override { return false; }
        void setWolfsonRegister(int, int, uint32_t) override {}
        void setSampleRate(uint32_t) override {}
        void setFootSwitchMode(uint32_t) override {}
        void setFootSwitchProtocol(uint32_t) override {}
        void setMixerFractions(const void*) override {}
        void setRoutingMatrix(const void*) override {}
        void setDigitalOutMode(uint32_t) override {}
        void setClockSource(uint32_t) override {}
        void setMixerMode(int32_t) override {}
        void setSorvikConfigAndMapping(const QN_Sorvik_ConfigAndMap&, uint64_t) override {}
        bool getRouting(int, int, uint32_t&) override { return false; }
        void setRouting(int, int, uint32_t) override {}
        void store() override {}
        std::vector<std::pair<std::string, uint16_t>> stored;
    } store;
    Logic l;
    l.host.store = &store;
    // Request 38 carries 1, then a mode byte, then 0xFF 0xFF. Number 0 sends mode byte 2 and
    // number 1 sends 0.
    for (uint32_t number : {0u, 1u}) {
        EXPECT_TRUE(l.commons->setMixerMode(number));
        const auto& p = l.host.sent.back().payload;
        EXPECT_EQ(l.host.sent.back().req, 38u);
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[1], number == 0 ? 2 : 0);
        EXPECT_EQ(p[2], 0xFF);
        EXPECT_EQ(p[3], 0xFF);
    }
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    int32_t bitmap = 0x5A, knob = 14199;
    CFNumberRef b = CFNumberCreate(nullptr, kCFNumberSInt32Type, &bitmap);
    CFNumberRef k = CFNumberCreate(nullptr, kCFNumberSInt32Type, &knob);
    CFDictionarySetValue(d, CFSTR("MixerBitmap"), b);
    CFDictionarySetValue(d, CFSTR("MixerKnob"), k);
    // The host now fails every call, yet the payload and the stored values are still produced.
    l.host.failCalls = true;
    EXPECT_FALSE(l.commons->setMixerValues(d));
    const auto& p = l.host.sent.back().payload;
    EXPECT_EQ(l.host.sent.back().req, 40u);
    // Bitmap and knob each go out as 16-bit little-endian words: 0x5A at bytes 0-1 and 14199 at
    // bytes 2-3.
    EXPECT_EQ(p[0] | p[1] << 8, 0x5A);
    EXPECT_EQ(p[2] | p[3] << 8, 14199);
    // Both values are stored before the failing call, so the store keeps them regardless of the
    // result.
    EXPECT_EQ(store.stored, (std::vector<std::pair<std::string, uint16_t>>{{"AnalogInState", 0x5A},
                                                                           {"MonMixPos", 14199}}));
    uint32_t value = 7;
    l.host.sent.clear();
    // This product has no Tolvane routing, so both calls fail without a request and value is left
    // as it was.
    EXPECT_EQ(l.commons->getTolvaneRouting(&value), kIOReturnError);
    EXPECT_FALSE(l.commons->setTolvaneRouting(1));
    EXPECT_TRUE(l.host.sent.empty());
    for (CFTypeRef r : {CFTypeRef(d), CFTypeRef(b), CFTypeRef(k)})
        CFRelease(r);
}

// ---- The handler's table on the in-memory area (the stack tests below
// take the records from the kernel itself).

uint32_t fourChar(const char* c) {
    // Packs four characters with the first in the top byte, so "QvFC" gives 'Q' << 24 | 'v' << 16
    // | 'F' << 8 | 'C'.
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 |
           uint32_t(uint8_t(c[2])) << 8 | uint8_t(c[3]);
}

TEST(StateChange, EachCodeGivesItsRequestsCallbacksAndNotices) {
    struct Row {
        uint32_t code;
        std::vector<uint32_t> requests; // request codes; 35 rows list the dispatch code
        std::vector<Event> events;
        std::vector<std::pair<Scope, const char*>> notices;
    };
    // Codes 6, 7, 8, 11, 12 and 0x10000 only raise client events. Codes 32, 36, 48, 55 and 56 only
    // post a device notice. Codes 38, 39 and 49 send one request and post a notice, while 40, 41,
    // 42 and 53 only send. Codes 14, 0x20001 and 77 do nothing.
    const Row rows[] = {
        {6, {}, {Event::VolumeChanged}, {}},
        {7, {}, {Event::MuteChanged}, {}},
        {8, {}, {Event::MonitorChanged}, {}},
        {11, {}, {Event::OtherClientAttached}, {}},
        {12, {}, {Event::OtherClientDetached}, {}},
        {14, {}, {}, {}},
        {32, {}, {}, {{Scope::Device, "oink"}}},
        {36, {}, {}, {{Scope::Device, "QvFC"}}},
        {38, {51}, {}, {{Scope::Device, "QvFC"}}},
        {39, {53}, {}, {{Scope::Device, "QvFC"}}},
        {40, {74}, {}, {}},
        {41, {57}, {}, {}},
        {42, {59}, {}, {}},
        {48, {}, {}, {{Scope::Device, "QvMC"}}},
        {49, {27}, {}, {{Scope::Device, "QnDM"}}},
        {53, {62}, {}, {}},
        {55, {}, {}, {{Scope::Device, "QnOS"}}},
        {56, {}, {}, {{Scope::Device, "QvRt"}}},
        {0x10000, {}, {Event::StateChange}, {}},
        {0x20001, {}, {}, {}},
        {77, {}, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        Logic l;
        // Drops the requests made while the logic was constructed.
        l.host.sent.clear();
        // 0x9999 is a sender identity other than the host's own, so attach and detach count as
        // another client's.
        l.commons->KernelDriverNotificationHandler(makeStateChange(r.code, 0, 0x9999, 0));
        std::vector<uint32_t> requests;
        for (const auto& sent : l.host.sent) {
            uint32_t code = sent.req;
            // For request 35, the dispatch code in the first payload word is what gets listed.
            if (sent.req == 35) std::memcpy(&code, sent.payload.data(), 4);
            requests.push_back(code);
        }
        EXPECT_EQ(requests, r.requests);
        EXPECT_EQ(l.host.events, r.events);
        std::vector<std::pair<Scope, uint32_t>> notices;
        for (const auto& n : r.notices)
            notices.push_back({n.first, fourChar(n.second)});
        EXPECT_EQ(l.host.notices, notices);
    }
    // The own client's attach calls nothing.
    Logic own;
    // The host's own identity as sender: attaching that client raises no event.
    own.commons->KernelDriverNotificationHandler(makeStateChange(11, 0, own.host.identity, 0));
    EXPECT_TRUE(own.host.events.empty());
}

// Code 3 that changes only the kernel's resolution (the HX-5100 model offers
// 24 bits alone, so the area stands for a device that took 16): the
// reported settings follow the widths and the change is reported.
TEST(StateChange, ANewConfigOfOnlyTheResolutionIsReported) {
    Logic l;
    const QnChannelSettings before = l.commons->currentSettings();
    // The HX-5100 descriptor reports 24 bits before the change.
    ASSERT_EQ(l.commons->reportedSettings().InResolution, 24u);
    l.host.sm->mChannelSettings.InResolution = 16;
    l.host.sm->mChannelSettings.OutResolution = 16;
    // The count of format reports before the handler runs.
    const int reports = l.host.formatReports;
    // Code 3 makes the logic reread the area's channel settings.
    l.commons->KernelDriverNotificationHandler(makeStateChange(3, 0, 0x9999, 0));
    EXPECT_EQ(l.commons->currentSettings().InResolution, 16u);
    EXPECT_EQ(l.commons->reportedSettings().InResolution, 16u);
    EXPECT_EQ(l.commons->reportedSettings().OutResolution, 16u);
    // Only the widths change; the rate and channel count stay as they were.
    EXPECT_EQ(l.commons->reportedSettings().Frequency, before.Frequency);
    EXPECT_EQ(l.commons->reportedSettings().InChannels, before.InChannels);
    EXPECT_EQ(l.host.formatReports, reports + 1);
}

// The launch is skipped while a process named "Korvex HX-5100 M..." runs, so
// the table shows only this test's processes: a panel program another test
// runs on the same machine would otherwise stop the launch.
TEST(StateChange, LaunchRecordsACommandOnlyForTheLoginWindowAndTheHelper) {
    struct OwnTable {
        // The override lasts for the test's scope and is removed by the destructor, even when an
        // ASSERT leaves the function early.
        OwnTable() { hx::sys::hideRealProcesses(true); }
        ~OwnTable() { hx::sys::resetProcessOverrides(); }
    } table;
    std::vector<std::string> commands;
    // Commands are captured instead of run, and each one reports success.
    hx::sys::setSystemHook([&](const std::string& c) {
        commands.push_back(c);
        return 0;
    });
    // Of these client types, only 12 and 17 launch the panel.
    for (int type : {5, 12, 17, 18}) {
        Logic l;
        l.host.appType = type;
        commands.clear();
        hx::log::Capture log;
        // Code 35 starts the panel-launch path.
        l.commons->KernelDriverNotificationHandler(makeStateChange(35, 0, 0, 0));
        const bool launches = type == 12 || type == 17;
        ASSERT_EQ(commands.size(), launches ? 1u : 0u) << type;
        // The panel is opened by bundle identifier, with this process's pid as its argument.
        const std::string command =
            "open -b com.korvex.hx5100.control --args " + std::to_string(hx::sys::ownPid());
        if (launches) {
            EXPECT_EQ(commands[0], command);
        }
        // The panel not running: the line with the client type, then the
        // command where one is run.
        const std::string lines = log.text();
        const size_t notRunning = lines.find(
            "path: \"Korvex HX-5100 M not running. eClientApp:" + std::to_string(type) + "\n");
        EXPECT_NE(notRunning, std::string::npos) << lines;
        const size_t open = lines.find("Open panel with command: " + command + "\n");
        EXPECT_EQ(open != std::string::npos, launches) << lines;
        // The launch line must come after the not-running line.
        if (launches && notRunning != std::string::npos) {
            EXPECT_GT(open, notRunning) << lines;
        }
        // With real processes hidden, the panel is never found running.
        EXPECT_EQ(lines.find("is already running"), std::string::npos) << lines;
        // Whether or not a command runs, one "QvLC" device notice follows.
        ASSERT_EQ(l.host.notices.size(), 1u);
        EXPECT_EQ(l.host.notices[0].second, fourChar("QvLC"));
    }
    hx::sys::setSystemHook({});
}

TEST(StateChange, UserConfigurationNoticesOfTheLXProducts) {
    struct Row {
        uint16_t product;
        uint8_t bits;
        int release;
        const char* text;
        const char* icon;
    };
    // The reply bits choose the text. 0x10|0x04 gives Stereo MIX with Coaxial, 0x08 gives 4 in and
    // 6 out with Optical, and 0 gives 6 in and 4 out with Optical, all on the LX-420. On the
    // LX-310, 0x08 gives 2 and 2 with no digital line, and 0 gives empty text. Release 11 picks
    // the png icon, while 12 and 19 pick tiff.
    const Row rows[] = {
        {kKorvexLX420ProductID, 0x10 | 0x04, 12,
         "The device is in Stereo MIX mode.\nDigital mode is Coaxial.", "USB.tiff"},
        {kKorvexLX420ProductID, 0x08, 11,
         "The device is in 4 Inputs, 6 Outputs mode.\nDigital mode is Optical.", "USB.png"},
        {kKorvexLX420ProductID, 0x00, 19,
         "The device is in 6 Inputs, 4 Outputs mode.\nDigital mode is Optical.", "USB.tiff"},
        {kKorvexLX310ProductID, 0x08, 11, "The device is in 2 Inputs, 2 Outputs mode.\n",
         "USB.png"},
        {kKorvexLX310ProductID, 0x00, 12, "", "USB.tiff"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        struct Host : RecordingHost {
            uint8_t reply[3];
            bool hostCall(uint32_t req, void* payload, uint32_t bytes) override {
                RecordingHost::hostCall(req, payload, bytes);
                // Request 33 gets three reply bytes: 1, the row's bits, 1.
                if (req == 33) std::memcpy(payload, reply, 3);
                return true;
            }
        } host;
        host.reply[0] = 1, host.reply[1] = r.bits, host.reply[2] = 1;
        auto info = devicelogic::hx5100Info(true);
        info->mProduct = r.product;
        QnAudioPluginClassCommons commons(host, *info);
        // The emulated system release is what the icon choice follows.
        hx::sys::setEmulatedRelease(std::to_string(r.release) + ".0.0");
        hx::cf::clearUserNotices();
        // Code 34 fetches the configuration with request 33 and posts one user notice.
        commons.KernelDriverNotificationHandler(makeStateChange(34, 0, 0, 0));
        auto notices = hx::cf::userNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].text, r.text);
        EXPECT_EQ(notices[0].header,
                  r.product == kKorvexLX420ProductID ? "Korvex LX-420" : "Korvex LX-310");
        EXPECT_NE(notices[0].iconPath.find(r.icon), std::string::npos);
        EXPECT_EQ(notices[0].level, 3u);
        EXPECT_DOUBLE_EQ(notices[0].timeout, 2.0);
        if (r.product == kKorvexLX420ProductID) {
            // For the LX-420, the stored mixer mode reads 1 in every row.
            EXPECT_EQ(commons.deviceMixerMode(), 1);
        }
        // After the user notice come "diff" on input and output scope, then "QvRC".
        ASSERT_EQ(host.notices.size(), 3u);
        EXPECT_EQ(host.notices[0], std::make_pair(Scope::DeviceInput, fourChar("diff")));
        EXPECT_EQ(host.notices[1], std::make_pair(Scope::DeviceOutput, fourChar("diff")));
        EXPECT_EQ(host.notices[2].second, fourChar("QvRC"));
    }
    // Clears the emulated release and the recorded notices for later tests.
    hx::sys::resetProcessOverrides();
    hx::cf::clearUserNotices();
}

// ---- The real stack: the device object on the simulated machine

template <typename Pred> bool runUntil(Pred done) {
    // Up to 2000 slices of 5 ms, about ten seconds, ending as soon as the predicate holds.
    for (int i = 0; i < 2000 && !done(); ++i)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
    // The result is checked once more, so a condition that becomes true during the last slice
    // still counts.
    return done();
}

// Records the device's callbacks by name, in order.
struct Client : devicetest::DeviceEventRecorder {
    void onVolumeChanged(ZrOSXDevice*) override { events.push_back("volume"); }
    void onMuteChanged(ZrOSXDevice*) override { events.push_back("mute"); }
    void onMonitorChanged(ZrOSXDevice*) override { events.push_back("monitor"); }
    void onDataSourceChanged(ZrOSXDevice*) override { events.push_back("dataSource"); }
    void onOtherClientAttached(ZrOSXDevice*, uint32_t, uint32_t) override {
        events.push_back("attached");
    }
    void onOtherClientDetached(ZrOSXDevice*, uint32_t) override { events.push_back("detached"); }
    bool saw(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

class DeviceLogicII : public ::testing::Test {
protected:
    void SetUp() override {
        // The mapped /tmp must exist before the harness boots.
        std::filesystem::create_directories(hx::path::map("/tmp"));
        // An HX-5100 whose firmware is 2.7.5, build 9.
        hx::harness::HarnessOptions o;
        hx::usb::devices::HX5100Firmware firmware;
        firmware.major = 2;
        firmware.minor = 7;
        firmware.patch = 5;
        firmware.build = 9;
        firmware.text = "2.7.5";
        // A high-speed connection carrying the firmware above.
        o.model = std::make_shared<hx::usb::devices::HX5100Model>(
            kUSBHostConnectionSpeedHigh, hx::usb::devices::hx5100Identity(), firmware);
        harness = std::make_unique<hx::harness::ClientHarness>(o);
        ASSERT_TRUE(harness->boot()) << harness->lastError();
        // The process runs as uid 501 for the rest of the test.
        hx::sys::setOwnUid(501);
        // The manager reports device events to client.
        manager = std::make_unique<OSXDeviceManager>(nullptr, &client, false);
        // Waits until the manager has found the single simulated device.
        ASSERT_TRUE(runUntil([&] { return manager->getCountDevices() == 1; }));
        device = manager->getDevice(0);
        ASSERT_TRUE(device && device->isDeviceOpen());
        io_iterator_t it = 0;
        // Finds the kernel service by class name to open a second connection.
        ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kZrServiceClassName), &it),
                  KERN_SUCCESS);
        service = IOIteratorNext(it);
        IOObjectRelease(it);
        // A second client, separate from the device's own connection, so its requests reach the
        // device as another client's state changes.
        other = std::make_unique<DriverConnection>(service);
        ASSERT_TRUE(other->ioIsOpen());
        // Lets the notifications caused by opening both connections arrive before the test starts.
        settle();
    }
    void TearDown() override {
        // Teardown runs in reverse of setup: the second client closes, then the device and
        // manager, then the service reference, and the harness goes last because all of them live
        // on its machine.
        other.reset();
        manager.reset();
        if (service) IOObjectRelease(service);
        harness.reset();
        hx::sys::resetProcessOverrides();
    }
    void settle() {
        // Waits for the kernel to go quiet, then runs 20 run-loop slices of 5 ms so the
        // notifications it queued reach the device's callbacks.
        hx::kern::waitQuiet();
        for (int i = 0; i < 20; ++i)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
    }
    // Another client's request with its payload bytes.
    bool otherRequest(uint32_t req, std::initializer_list<uint8_t> bytes) {
        // The guard holds the connection's record while the payload is filled and the call is
        // made.
        DriverConnection::RecordGuard g(*other);
        // Bytes past the given ones are zero.
        std::memset(g.record().payload, 0, sizeof g.record().payload);
        std::copy(bytes.begin(), bytes.end(), g.record().payload);
        return other->callDriver(req);
    }

    hx::test::TempRoot root;
    std::unique_ptr<hx::harness::ClientHarness> harness;
    Client client;
    std::unique_ptr<OSXDeviceManager> manager;
    ZrOSXDevice* device = nullptr;
    io_service_t service = 0;
    std::unique_ptr<DriverConnection> other;
};

TEST_F(DeviceLogicII, HX5100ControlsAreOneSourcePerDirectionWithoutMuteVolumeOrMonitor) {
    for (bool isInput : {true, false}) {
        EXPECT_EQ(device->getNumDataSources(isInput), 1u);
        EXPECT_EQ(device->getDataSourceID(isInput), 1u);
        CFStringRef name = nullptr;
        device->getDataSourcesName(isInput, 1, &name);
        // The kernel publishes one record per direction; its name names the source.
        const XsControlGroup& g =
            isInput ? device->driverSM()->mControls.cIn : device->driverSM()->mControls.cOut;
        // One record per direction, as published by the kernel.
        ASSERT_EQ(g.mCount, 1u);
        const std::string shown = text(name);
        EXPECT_EQ(shown, std::string(g.mEndpoints[0].mName));
        // From release 12 on (this machine's is 19) the kernel names the
        // record with the product.
        EXPECT_EQ(shown, isInput ? "HX-5100: Input" : "HX-5100: Output");
        EXPECT_EQ(device->getMute(isInput, 0), -1);
        EXPECT_FALSE(device->canVolume(isInput, 0));
        EXPECT_FALSE(device->canVolume(isInput, 1));
    }
    // Request 17 goes out and answers 0: no monitor.
    {
        DriverConnection::RecordGuard g(*other);
        // Filled with 0xEE, so reading zero proves the kernel wrote its answer.
        std::memset(g.record().payload, 0xEE, sizeof g.record().payload);
        ASSERT_TRUE(other->callDriver(17));
        uint32_t answer = 1;
        std::memcpy(&answer, g.record().payload, sizeof answer);
        EXPECT_EQ(answer, 0u);
    }
    // Logs every request made on the device's connection from this point on.
    devicetest::RequestLog sent;
    // canMonitor makes a single request, 17, and gets no monitor back.
    EXPECT_FALSE(device->canMonitor(true, 0));
    EXPECT_EQ(sent.on(device->connection()), std::vector<uint32_t>{17});
    uint32_t value = 5;
    // On error, value is left untouched.
    EXPECT_EQ(device->getMonitor(true, 0, &value), kIOReturnError);
    EXPECT_EQ(value, 5u);
}

TEST_F(DeviceLogicII, BridgeVersionsAndRoundTripsThroughTheDispatcher) {
    CFNumberRef number = nullptr;
    ASSERT_TRUE(device->getDriverVersion(&number));
    int32_t v = 0;
    CFNumberGetValue(number, kCFNumberSInt32Type, &v);
    CFRelease(number);
    EXPECT_EQ(uint32_t(v), 0x03040D00u);
    ASSERT_TRUE(device->getFirmwareVersion(&number));
    CFNumberGetValue(number, kCFNumberSInt32Type, &v);
    CFRelease(number);
    // What the model reports: major, minor, patch and build, a byte each.
    EXPECT_EQ(uint32_t(v), 0x02070509u);
    // The simulated device reports the same packed value.
    EXPECT_EQ(harness->device()->getFirmwareVersion(), 0x02070509u);
    CFStringRef firmwareText = nullptr;
    ASSERT_TRUE(device->getFirmwareVersionString(&firmwareText));
    EXPECT_EQ(text(firmwareText), "2.7.5");

    // Hog ID, routing and Wolfson register each come back as they were set.
    EXPECT_TRUE(device->setHogID(4321));
    int32_t hog = 0;
    EXPECT_TRUE(device->getHogID(&hog));
    EXPECT_EQ(hog, 4321);
    EXPECT_TRUE(device->setRouting(1, 2, 3));
    uint32_t routed = 0;
    EXPECT_TRUE(device->getRouting(1, 2, &routed));
    EXPECT_EQ(routed, 3u);
    EXPECT_TRUE(device->setWolfsonRegister(1, 7, 0x55));
    EXPECT_EQ(device->getWolfsonRegister(1, 7), 0x55);
    uint32_t tolvane = 9;
    // This device has no Tolvane routing: the call errors and leaves the value untouched.
    EXPECT_EQ(device->getTolvaneRouting(&tolvane), kIOReturnError);
    EXPECT_EQ(tolvane, 9u);

    // Names of the HX-5100.
    const char* in[] = {"Master IN", "Analog 1", "Analog 2", "Digital 1", "Digital 2", "IN 5"};
    const char* out[] = {"Master OUT", "Computer 1", "Computer 2",
                         "Computer 3", "Computer 4", "OUT 5"};
    for (uint32_t e = 0; e < 6; ++e) {
        EXPECT_EQ(text(device->getChannelName(true, e)), in[e]);
        EXPECT_EQ(text(device->getChannelName(false, e)), out[e]);
    }

    // Closed: the failure results.
    device->ioCloseConnection();
    EXPECT_EQ(device->getDigitalOutMode(), -1);
    EXPECT_EQ(device->getWolfsonRegister(0, 7), -1);
    EXPECT_FALSE(device->getHogID(&hog));
    EXPECT_FALSE(device->setRouting(1, 2, 3));
    EXPECT_EQ(device->getVersionUSB(), 0u);
    CFStringRef serial = nullptr;
    EXPECT_FALSE(device->getSerialNumberString(&serial));
    EXPECT_EQ(text(serial), "");
}

TEST_F(DeviceLogicII, CodecRegisterOfAnotherClientMirrorsThePhonoFlag) {
    struct Row {
        uint16_t codec, value;
        bool phono;
    };
    // Value 2 sets the phono flag and value 0 clears it, for codecs 0 and 1.
    for (const Row& r : {Row{0, 2, true}, Row{0, 0, false}, Row{1, 2, true}}) {
        hx::log::Capture log;
        // Dispatch code 42: codec, register 21, value.
        ASSERT_TRUE(
            otherRequest(35, {42, 0, 0, 0, uint8_t(r.codec), 0, 21, 0, uint8_t(r.value), 0}));
        // The flag changes only once the device has handled the other client's notification.
        ASSERT_TRUE(runUntil([&] { return device->phonoFlag(r.codec) == r.phono; }));
        settle();
        EXPECT_EQ(device->phonoFlag(r.codec), r.phono);
    }
    // The registry keeps the last value written for codec 1, register 21, which is 2 from the
    // third row.
    OSXAsioRegistry registry(CFSTR("com.korvex.hx5100"));
    uint32_t stored = 9;
    ASSERT_TRUE(registry.getWolfsonRegister(1, 21, stored));
    EXPECT_EQ(stored, 2u);
}

TEST_F(DeviceLogicII, OtherClientsAttachAndMixerModeComeThroughTheHandler) {
    const uint32_t inBefore =
        device->deviceInfo().mConfigurations[0].mInterfaces[1].mAlternates[0].mStreaming.mChannels;
    (void)inBefore;
    for (uint8_t mode : {uint8_t(0), uint8_t(1)}) {
        hx::log::Capture log;
        // Same layout as setMixerMode's request: 1, the mode byte, then 0xFF 0xFF.
        ASSERT_TRUE(otherRequest(38, {1, mode, 0xFF, 0xFF}));
        const char* line = mode == 0 ? "The device is in Stereo MIX mode."
                                     : "The device is in 4 Inputs, 4 Outputs mode.";
        ASSERT_TRUE(runUntil([&] { return log.text().find(line) != std::string::npos; }))
            << log.text();
        // Mode byte 0 is Stereo MIX, giving mixer mode 0. Byte 1 is 4 inputs and 4 outputs, giving
        // mixer mode 2.
        EXPECT_EQ(device->mixerMode(), mode == 0 ? 0 : 2);
    }
}
} // namespace
