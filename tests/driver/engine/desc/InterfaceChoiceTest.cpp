// Interface and alternate choice, the device information record and the
// scan through it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "abi/APIDeviceInfo.h"
#include "abi/ProductIdentities.h"
#include "abi/USBByteBuffer.h"
#include "driver/engine/desc/ScanAPIDeviceInfo.h"
#include "driver/engine/desc/ZrDescriptorProducts.h"
#include "driver/engine/desc/ZrDeviceConfigurations.h"
#include "platform/base/HXLog.h"
#include "tests/driver/engine/desc/DescriptorBuilder.h"

namespace {

using namespace ZrDescriptorProducts;

// A device built from one configuration set, with its own features record.
struct Device {
    // The model gets this record by pointer in setIdentity, so a change made to it after
    // construction shows up in the model's next search. The 192 kHz flag and the mLoaded reset
    // below both depend on that.
    APISpecificFeatures features{};
    // Kept as a member so the storage under the USBByteBuffer built in the constructor lives as
    // long as the Device.
    std::vector<uint8_t> bytes;
    ZrDeviceConfigurations model;

    // The identity comes first, with release 0x0100, the same value the record layout test expects
    // at offset 4. Then the speed flag, then the scan, so the scan runs with both already in
    // place.
    Device(std::vector<uint8_t> set, uint16_t vendor, uint16_t product, bool loaded,
           bool highSpeed = false)
        : bytes(std::move(set)) {
        features.mLoaded = loaded;
        model.setIdentity(vendor, product, 0x0100, &features, 1);
        model.setIsUSB2Device(highSpeed);
        USBByteBuffer buf(bytes.data(), uint32_t(bytes.size()));
        // A failed scan marks the test failed, but the Device is still built and the test body
        // goes on.
        EXPECT_TRUE(model.scanConfigurationDescriptors(buf));
    }
};

// Builds a request with one resolution for both directions and configuration 0. The count for
// inputs is the second argument, but in the struct each count sits next to its own resolution.
QnChannelSettings wanted(uint32_t rate, uint32_t ins, uint32_t outs, uint32_t bits) {
    return QnChannelSettings{rate, ins, bits, outs, bits, 0};
}

// The only streaming alternate has an OUT endpoint (0x01), so asking for 8 inputs leaves no input
// interface. The input count and resolution come back zeroed, and only the output is granted.
TEST(InterfaceChoice, OutputOnlyDeviceEndsWithoutInputs) {
    DescriptorBuilder b;
    b.config(2).iface(0, 0, 0, 1, 1).iface(1, 0, 0, 1, 2);
    b.iface(1, 1, 1, 1, 2).format(2, 16, {44100, 48000}).ep(0x01, 0x09, 196, 1);
    Device dev(b.bytes(), 0x1234, 0x0001, true);
    QnChannelSettings s = wanted(48000, 8, 2, 16);
    ASSERT_TRUE(dev.model.findInterfacesInConfig(s));
    EXPECT_EQ(s.InChannels, 0u);
    EXPECT_EQ(s.InResolution, 0u);
    EXPECT_EQ(s.OutChannels, 2u);
    EXPECT_EQ(s.Frequency, 48000u);
    EXPECT_EQ(dev.model.mpInInterface, nullptr);
    ASSERT_NE(dev.model.mpOutInterface, nullptr);
    EXPECT_EQ(dev.model.mpOutInterface->getAlternateNumber(), 1);
    EXPECT_EQ(dev.model.m_pcControlInterface->getInterfaceNumber(), 0);
}

// The device offers only 2 by 2 at 44.1 kHz and 16 bits. Asking for 48 kHz and 24 bits still
// succeeds, and the request is rewritten to exactly that offer: input on interface 2 (endpoint
// 0x82), output on interface 1.
TEST(InterfaceChoice, UnofferedSettingFallsToTheTwoByTwoAttempt) {
    DescriptorBuilder b;
    b.config(3).iface(0, 0, 0, 1, 1);
    b.iface(1, 0, 0, 1, 2).iface(1, 1, 1, 1, 2).format(2, 16, {44100}).ep(0x01, 0x09, 180, 1);
    b.iface(2, 0, 0, 1, 2).iface(2, 1, 1, 1, 2).format(2, 16, {44100}).ep(0x82, 0x05, 180, 1);
    Device dev(b.bytes(), 0x1234, 0x0001, true);
    hx::log::Capture log;
    QnChannelSettings s = wanted(48000, 2, 2, 24);
    ASSERT_TRUE(dev.model.findInterfacesInConfig(s));
    QnChannelSettings expect{44100, 2, 16, 2, 16, 0};
    EXPECT_EQ(std::memcmp(&s, &expect, sizeof s), 0);
    // Two attempts, the second one succeeding.
    const std::string text = log.text();
    // Searching again from one past the first hit shows the ENTER line is logged exactly once.
    size_t first = text.find("ENTER tryFindInterfaces");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("ENTER tryFindInterfaces", first + 1), std::string::npos);
    EXPECT_NE(text.find("frequ 44100, chan in 2, res 16\n"), std::string::npos);
    EXPECT_NE(text.find("EXIT tryFindInterfaces SUCCESS\n"), std::string::npos);
    EXPECT_EQ(dev.model.mpInInterface->getInterfaceNumber(), 2);
    EXPECT_EQ(dev.model.mpOutInterface->getInterfaceNumber(), 1);
}

// Both streaming interfaces carry a 4-channel 176.4 kHz alternate and a 6-channel 44.1 kHz
// alternate. The request for 4/4 at 192 kHz is the same before and after the flag changes. Only
// the features record decides whether the higher rate is reachable.
TEST(InterfaceChoice, NoHighRatesWithoutTheFlagThenTheFinalSearch) {
    // Offers 4 in / 4 out only at 176.4 kHz, and 6 / 6 at 44.1 kHz 16 bits;
    // the features record forbids rates above 96 kHz.
    DescriptorBuilder b;
    b.config(3).iface(0, 0, 0, 1, 1);
    b.iface(1, 0, 0, 1, 2).iface(1, 1, 1, 1, 2).format(4, 24, {176400}).ep(0x01, 0x09, 600, 1);
    b.iface(1, 2, 1, 1, 2).format(6, 16, {44100}).ep(0x01, 0x09, 600, 1);
    b.iface(2, 0, 0, 1, 2).iface(2, 1, 1, 1, 2).format(4, 24, {176400}).ep(0x82, 0x05, 600, 1);
    b.iface(2, 2, 1, 1, 2).format(6, 16, {44100}).ep(0x82, 0x05, 600, 1);
    Device dev(b.bytes(), 0x1234, 0x0001, true);
    hx::log::Capture log;
    QnChannelSettings s = wanted(192000, 4, 4, 24);
    ASSERT_TRUE(dev.model.findInterfacesInConfig(s));
    const std::string text = log.text();
    // Success of findInterfacesInConfig here comes from the later search, even though the logged
    // attempt failed.
    EXPECT_NE(text.find("EXIT tryFindInterfaces FAILED\n"), std::string::npos);
    // The final search walks 8/8, 8/6, ... and first fits 6 / 6.
    QnChannelSettings expect{44100, 6, 16, 6, 16, 0};
    EXPECT_EQ(std::memcmp(&s, &expect, sizeof s), 0);

    // With the flag the ladder climbs to the 176.4 kHz alternates.
    dev.features.mFlags[eSpecFeature_Can192] = 1;
    s = wanted(192000, 4, 4, 24);
    ASSERT_TRUE(dev.model.findInterfacesInConfig(s));
    QnChannelSettings expect192{176400, 4, 24, 4, 24, 0};
    EXPECT_EQ(std::memcmp(&s, &expect192, sizeof s), 0);
}

// An index past the end of the configuration list is not refused. It is rewritten to 0 and the
// search runs on configuration 0, where alternate 2 carries 96 kHz at 24 bits both ways.
TEST(InterfaceChoice, ConfigurationIndexBeyondTheListFallsBackToTheFirst) {
    Device dev(classCompliantConfigurationSet(), 0x1234, 0x0001, true);
    QnChannelSettings s = wanted(96000, 2, 2, 24);
    s.Configuration = 3;
    ASSERT_TRUE(dev.model.findInterfacesInConfig(s));
    EXPECT_EQ(s.Configuration, 0u);
    QnChannelSettings expect{96000, 2, 24, 2, 24, 0};
    EXPECT_EQ(std::memcmp(&s, &expect, sizeof s), 0);
    EXPECT_EQ(dev.model.mpOutInterface->getAlternateNumber(), 2);
    EXPECT_EQ(dev.model.mpInInterface->getAlternateNumber(), 2);

    // With no identity and no scanned descriptors, the search returns false instead of choosing
    // anything.
    ZrDeviceConfigurations empty;
    EXPECT_FALSE(empty.findInterfacesInConfig(s));
}

// A bulk-protocol device: its streaming interfaces carry bulk endpoints
// only, so the class searches find none of them. The device object's
// verdict on the transport (from its listing, without any features record)
// makes interfaces 0 and 1 the output and input, and alternate 1 of
// interface 0 the MIDI interface; without that verdict nothing streams.
TEST(InterfaceChoice, BulkTransportTakesInterfacesZeroAndOneWithoutFeatures) {
    // Interface 0's alternate 1 has a bulk OUT endpoint and an interrupt IN endpoint. Interface
    // 1's alternate 1 has only a bulk IN endpoint, so no isochronous pipe exists anywhere.
    DescriptorBuilder b;
    b.config(2).iface(0, 0, 0, 1, 2);
    b.iface(0, 1, 2, 1, 2).format(2, 24, {44100, 48000}).ep(0x05, 0x02, 512, 0);
    b.ep(0x83, 0x03, 64, 4);
    b.iface(1, 0, 0, 1, 2).iface(1, 1, 1, 1, 2).format(2, 24, {44100, 48000});
    b.ep(0x86, 0x02, 512, 0);
    struct Case {
        bool bulk, bulkInIsocOut, chosen;
    };
    // Three cases: bulk both ways, bulk in with isochronous out, and neither. Only the first also
    // has its MIDI choice checked.
    for (const Case c :
         {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.bulk << c.bulkInIsocOut);
        // Built with no loaded features record and at high speed, so only setBulkTransport can
        // make the streaming choice.
        Device dev(b.bytes(), 0x2F6A, 0x0B01, false, true);
        dev.model.setBulkTransport(c.bulk, c.bulkInIsocOut);
        QnChannelSettings s = wanted(48000, 2, 2, 24);
        ASSERT_TRUE(dev.model.findInterfacesInConfig(s));
        // With neither transport flag the search still reports success, but it picks no streaming
        // interface either way.
        if (!c.chosen) {
            EXPECT_EQ(dev.model.mpInInterface, nullptr);
            EXPECT_EQ(dev.model.mpOutInterface, nullptr);
            continue;
        }
        QnChannelSettings expect{48000, 2, 24, 2, 24, 0};
        EXPECT_EQ(std::memcmp(&s, &expect, sizeof s), 0);
        ASSERT_NE(dev.model.mpOutInterface, nullptr);
        ASSERT_NE(dev.model.mpInInterface, nullptr);
        EXPECT_EQ(dev.model.mpOutInterface->getInterfaceNumber(), 0);
        EXPECT_EQ(dev.model.mpOutInterface->getAlternateNumber(), 1);
        EXPECT_EQ(dev.model.mpInInterface->getInterfaceNumber(), 1);
        EXPECT_EQ(dev.model.mpInInterface->getAlternateNumber(), 1);
        if (c.bulk) {
            ASSERT_NE(dev.model.m_pcMidiInterface, nullptr);
            EXPECT_EQ(dev.model.m_pcMidiInterface->getInterfaceNumber(), 0);
            EXPECT_EQ(dev.model.m_pcMidiInterface->getAlternateNumber(), 1);
        }
    }
}

// At full speed only 44.1 and 48 kHz are offered, and high speed adds four more rates. Asking for
// 8/8 at 16 bits still comes back as 2/2 at 24 bits on alternate 2 of interfaces 1 and 2 at every
// rate.
TEST(InterfaceChoice, HX5100TakesAlternateTwoBothWaysAtEveryOfferedRate) {
    for (bool highSpeed : {false, true}) {
        Device dev(hx5100ConfigurationSet(highSpeed), kKorvexVendorID, kKorvexHX5100ProductID,
                   false, highSpeed);
        std::vector<uint32_t> rates = {44100, 48000};
        if (highSpeed) rates.insert(rates.end(), {88200, 96000, 176400, 192000});
        for (uint32_t rate : rates) {
            SCOPED_TRACE(rate);
            QnChannelSettings s = wanted(rate, 8, 8, 16);
            ASSERT_TRUE(dev.model.findInterfacesInConfig(s));
            QnChannelSettings expect{rate, 2, 24, 2, 24, 0};
            EXPECT_EQ(std::memcmp(&s, &expect, sizeof s), 0);
            ASSERT_TRUE(dev.model.mpOutInterface && dev.model.mpInInterface);
            EXPECT_EQ(dev.model.mpOutInterface->getInterfaceNumber(), 1);
            EXPECT_EQ(dev.model.mpOutInterface->getAlternateNumber(), 2);
            EXPECT_EQ(dev.model.mpInInterface->getInterfaceNumber(), 2);
            EXPECT_EQ(dev.model.mpInInterface->getAlternateNumber(), 2);
            EXPECT_EQ(dev.model.m_pcMidiInterface->getInterfaceNumber(), 3);
            EXPECT_EQ(dev.model.mpOutInterface->getIsocOutPipe()->getAddress(), 0x01);
            EXPECT_EQ(dev.model.mpInInterface->getIsocInPipe()->getAddress(), 0x82);
        }
    }
}

// Each probe is at or beyond an edge: 0, one below and one above a round limit, and the largest
// uint32_t value. Every one must be rejected for 2 channels at 16 bits.
TEST(InterfaceChoice, RatesOutsideTheDeviceRangeNeverMatch) {
    Device dev(classCompliantConfigurationSet(), 0x1234, 0x0001, true);
    ZrInterfaceDescriptor* out = dev.model.getConfigurationDescriptor(0)->getInterface(1);
    for (uint32_t rate : {0u, 7999u, 384001u, 0xFFFFFFFFu})
        EXPECT_FALSE(out->getAlternateSetting(1)->hasCapabilities(rate, 2, 16, dev.model.getIds()))
            << rate;
}

// Byte offsets of the device information record, written out from its
// layout rather than taken from the compiler.
constexpr size_t kConfig0 = 8;
// Each interface slot takes 1540 bytes after a 4-byte configuration header. For example, interface
// 1 starts at 8 + 4 + 1540 = 1552.
constexpr size_t interfaceAt(size_t n) {
    return kConfig0 + 4 + 1540 * n;
}
// Each alternate slot takes 96 bytes after a 4-byte interface header, so alternateAt(1, 0) is 1556
// and alternateAt(2, 0) is 3096.
constexpr size_t alternateAt(size_t n, size_t a) {
    return interfaceAt(n) + 4 + 96 * a;
}

// Little-endian, low byte first, as put32 does byte by byte.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (8 * i));
}

TEST(DeviceInfo, HX5100RecordMatchesTheGoldenLayout) {
    for (bool highSpeed : {false, true}) {
        SCOPED_TRACE(highSpeed ? "high speed" : "full speed");
        Device dev(hx5100ConfigurationSet(highSpeed), kKorvexVendorID, kKorvexHX5100ProductID,
                   false, highSpeed);
        auto info = std::make_unique<APIDeviceInfo>();
        // Zeroed first so every byte the fill leaves alone, padding included, equals the all-zero
        // golden image.
        std::memset(info.get(), 0, sizeof *info);
        dev.model.getAPIDeviceInfo(*info);

        // The whole record is 98964 bytes. Only the fields set below are nonzero, so any stray
        // write anywhere makes the byte comparison fail.
        std::vector<uint8_t> golden(98964, 0);
        put16(golden, 0, kKorvexVendorID);
        put16(golden, 2, kKorvexHX5100ProductID);
        put16(golden, 4, 0x0100);
        golden[6] = 1;
        golden[kConfig0 + 1] = 1; // bConfigurationValue
        golden[kConfig0 + 2] = 4; // interfaces
        const std::vector<uint32_t> rates =
            highSpeed ? std::vector<uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}
                      : std::vector<uint32_t>{44100, 48000};
        // Interfaces 1 to 3 get their numbers. Interface 0 keeps number 0 and subclass 0 through
        // the zero fill.
        for (int n = 1; n <= 3; ++n) {
            golden[interfaceAt(n)] = uint8_t(n);
            golden[interfaceAt(n) + 1] = n == 3 ? 3 : 2; // subclass after the corrections
        }
        for (int n = 1; n <= 2; ++n) {
            golden[interfaceAt(n) + 2] = 1; // one entry: alternate 2's format
            size_t alt = alternateAt(n, 0);
            golden[alt] = 2;
            golden[alt + 2] = 1; // endpoints
            golden[alt + 4] = 24;
            golden[alt + 5] = 2;
            // The rate count sits at alt + 7, and the rate list starts at alt + 16, four bytes per
            // rate. With six rates at high speed that spans alt + 16 to alt + 39.
            golden[alt + 7] = uint8_t(rates.size());
            for (size_t r = 0; r < rates.size(); ++r)
                put32(golden, alt + 4 + 12 + 4 * r, rates[r]);
            // A 16-bit field at alt + 80 whose expected value differs between the two speeds.
            put16(golden, alt + 80, highSpeed ? 156 : 294);
            // The endpoint addresses: 0x01 is the OUT pipe on interface 1 and 0x82 the IN pipe on
            // interface 2.
            golden[alt + 82] = n == 1 ? 0x01 : 0x82;
        }
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(info.get());
        // ASSERT stops at the first differing byte and reports its offset, instead of flooding the
        // output with every later difference.
        for (size_t i = 0; i < golden.size(); ++i)
            ASSERT_EQ(bytes[i], golden[i]) << "offset " << i;

        // The scan through the record finds the alternates the device
        // streams on: output on interface 1, input on 2, both alternate 2.
        for (bool output : {false, true}) {
            // mAlternate is the index into the record's alternate list, not the USB alternate
            // number. Entry 0 holds alternate 2, as written into the golden image above.
            APIDeviceInfoScanResult r = scanAPIDeviceInfo(*info, 0, 48000, 24, 2, true, output);
            EXPECT_EQ(r.mFound & 1, 1);
            EXPECT_EQ(r.mInterface, output ? 1 : 2);
            EXPECT_EQ(r.mAlternate, 0);
        }
        // 32 kHz is not offered, so nothing is found, but mRate still echoes the rate asked for.
        APIDeviceInfoScanResult none = scanAPIDeviceInfo(*info, 0, 32000, 24, 2, true, false);
        EXPECT_EQ(none.mFound, 0);
        EXPECT_EQ(none.mRate, 32000u);
        // Configuration index 1 has no entries filled in, so the same request finds nothing there.
        EXPECT_EQ(scanAPIDeviceInfo(*info, 1, 48000, 24, 2, true, false).mFound, 0);
    }
}

TEST(DeviceInfo, EdgeCasesOfTheFillAndTheScan) {
    // Interfaces 0, 1 and 3 with bNumInterfaces 3; interface 1's alternate
    // carries two formats, one of them a continuous range.
    DescriptorBuilder b;
    b.config(3).iface(0, 0, 0, 1, 1);
    b.iface(1, 0, 0, 1, 2)
        .iface(1, 1, 1, 1, 2)
        .format(2, 16, {44100})
        .range(2, 24, 8000, 96000)
        .ep(0x01, 0x09, 400, 1);
    b.iface(3, 0, 0, 1, 2).iface(3, 1, 1, 1, 2).format(2, 16, {44100}).ep(0x83, 0x05, 200, 1);
    Device dev(b.bytes(), 0x1234, 0x0001, false);
    // Cleared after construction through the shared pointer, so the fill below has no loaded
    // features to go by.
    dev.features.mLoaded = 0; // direction by endpoint
    auto info = std::make_unique<APIDeviceInfo>();
    // Filled with 0xAA so any slot the fill does not write stays recognisable. The features field
    // is then reset so the fill starts from a zeroed features record.
    std::memset(info.get(), 0xAA, sizeof *info);
    info->mFeatures = APISpecificFeatures{};
    dev.model.getAPIDeviceInfo(*info);
    const APIConfigInfo& c = info->mConfigurations[0];
    // Interfaces 0, 1 and 3 make three. The slots are indexed by interface number, which is why
    // slot 2 stays untouched.
    EXPECT_EQ(c.mNumInterfaces, 3);
    const APIInterfaceInfo& one = c.mInterfaces[1];
    ASSERT_EQ(one.mNumAlternates, 2);
    EXPECT_EQ(one.mAlternates[0].mAlternateSetting, 1);
    // Both entries report alternate 1: one entry per format, not per alternate.
    EXPECT_EQ(one.mAlternates[1].mAlternateSetting, 1);
    EXPECT_EQ(one.mAlternates[1].mStreaming.mContinuous, 1);
    EXPECT_EQ(one.mAlternates[1].mStreaming.mUpperRate, 96000u);
    EXPECT_EQ(one.mAlternates[2].mAlternateSetting, 0xAA); // untouched past the count
    EXPECT_EQ(c.mInterfaces[2].mInterfaceNumber, 0xAA);    // no interface 2: left as it was

    // The continuous range matches only when ranges are allowed.
    EXPECT_EQ(scanAPIDeviceInfo(*info, 0, 48000, 24, 2, false, true).mFound, 1);
    EXPECT_EQ(scanAPIDeviceInfo(*info, 0, 48000, 24, 2, true, true).mFound, 0);
    // Interface 1 has only an OUT endpoint: no input there.
    EXPECT_EQ(scanAPIDeviceInfo(*info, 0, 48000, 24, 2, false, false).mFound, 0);
    // The discrete 44.1 kHz 16-bit format on interface 1 is found even with ranges excluded.
    EXPECT_EQ(scanAPIDeviceInfo(*info, 0, 44100, 16, 2, true, true).mInterface, 1);
}

} // namespace
