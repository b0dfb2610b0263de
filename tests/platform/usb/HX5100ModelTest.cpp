// The HX-5100 model on its own: the descriptor chain at both speeds, the
// standard answers, the class and vendor request table, and its state.
#include "platform/usb/devices/HX5100Model.h"

#include "abi/ProductIdentities.h"

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

using namespace StandardUSB;
using hx::usb::ControlResult;
using hx::usb::devices::HX5100Identity;
using hx::usb::devices::HX5100Model;

// Builds the identity used by most tests: bcdDevice 0x0102 and the serial "SN0042", or an empty
// serial, which the standard test expects to give iSerialNumber 0 instead of 3.
HX5100Identity identity(bool serial = true) {
    return hx::usb::devices::hx5100Identity(0x0102, serial ? "SN0042" : "");
}

struct Reply {
    ControlResult result;
    std::vector<uint8_t> bytes;
};

// Sends one setup packet to the model through a buffer of wLength bytes plus guard bytes, with the
// OUT data copied in first, so every test can also check that no request writes past wLength.
Reply send(HX5100Model& m, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
           uint16_t length, std::vector<uint8_t> out = {}) {
    DeviceRequest r{type, request, value, index, length};
    // The 16 bytes past wLength start as 0xEE, so any write beyond the data stage shows up as a
    // changed guard byte in the loop below.
    std::vector<uint8_t> data(length + 16, 0xEE); // guard bytes after wLength
    // OUT data longer than wLength is cut to wLength; shorter data leaves the rest of the stage at
    // 0xEE.
    std::copy(out.begin(), out.begin() + std::min<size_t>(out.size(), length), data.begin());
    Reply reply{m.control(r, data.data()), {}};
    for (size_t i = length; i < data.size(); ++i)
        EXPECT_EQ(data[i], 0xEE) << "written past wLength";
    // For OUT requests these are the buffer's own bytes, not an answer; the table test compares
    // bytes only for IN requests.
    reply.bytes.assign(data.begin(), data.begin() + reply.result.length);
    return reply;
}

// A flat view of the configuration's interface alternates in descriptor order, each with its
// endpoints and, for each endpoint, the type of the descriptor right after it.
struct Walk {
    struct Alt {
        uint8_t number, alternate, cls, subclass;
        std::vector<const EndpointDescriptor*> endpoints;
        std::vector<uint8_t> followingTypes; // descriptor types after each endpoint
    };
    std::vector<Alt> alts;
};

// Each interface descriptor opens a new Alt, and each endpoint descriptor joins the most recent
// one; other descriptors are skipped except as the type after an endpoint.
Walk walk(const ConfigurationDescriptor* c) {
    Walk w;
    for (const Descriptor* d = getNextDescriptor(c, nullptr); d; d = getNextDescriptor(c, d)) {
        if (d->bDescriptorType == kDescriptorTypeInterface) {
            auto* i = reinterpret_cast<const InterfaceDescriptor*>(d);
            w.alts.push_back({i->bInterfaceNumber,
                              i->bAlternateSetting,
                              i->bInterfaceClass,
                              i->bInterfaceSubClass,
                              {},
                              {}});
        } else if (d->bDescriptorType == kDescriptorTypeEndpoint) {
            w.alts.back().endpoints.push_back(reinterpret_cast<const EndpointDescriptor*>(d));
            const Descriptor* next = getNextDescriptor(c, d);
            // Looking one descriptor ahead lets the test check that a class-specific endpoint
            // descriptor follows each streaming endpoint; 0 marks an endpoint that ends the chain.
            w.alts.back().followingTypes.push_back(next ? next->bDescriptorType : 0);
        }
    }
    return w;
}

// Run at full and high speed, since packet sizes in the chain depend on the connection speed.
class HX5100Descriptors : public ::testing::TestWithParam<uint8_t> {};

TEST_P(HX5100Descriptors, ChainHasTheInterfacesEndpointsAndPacketSizesTheDriverNeeds) {
    const uint8_t speed = GetParam();
    const bool high = speed == kUSBHostConnectionSpeedHigh;
    HX5100Model m(speed, identity());
    auto dd = m.deviceDescriptor();
    ASSERT_EQ(dd.size(), 18u);
    const auto* d = reinterpret_cast<const DeviceDescriptor*>(dd.data());
    EXPECT_EQ(+d->idVendor, hx::usb::devices::kHX5100VendorID);
    EXPECT_EQ(+d->idProduct, hx::usb::devices::kHX5100ProductID);
    EXPECT_EQ(+d->bcdDevice, 0x0102);
    EXPECT_EQ(d->bNumConfigurations, 1);
    EXPECT_EQ(d->iSerialNumber, 3);
    // Only configuration index 0 exists; any other index gives an empty chain.
    EXPECT_TRUE(m.configurationDescriptor(1).empty());

    auto cd = m.configurationDescriptor(0);
    const auto* c = reinterpret_cast<const ConfigurationDescriptor*>(cd.data());
    // wTotalLength must match the bytes returned, so the walk below covers the whole chain and
    // nothing more.
    ASSERT_EQ(size_t(c->wTotalLength), cd.size());
    EXPECT_EQ(c->bNumInterfaces, 4);
    EXPECT_EQ(c->bConfigurationValue, 1);

    const Walk w = walk(c);
    // Eight alternates: one each on interfaces 0 and 3, and alternates 0 to 2 on each of
    // interfaces 1 and 2.
    ASSERT_EQ(w.alts.size(), 8u);
    // {interface, alternate, subclass, endpoint address or 0}
    const struct {
        uint8_t n, alt, sub, ep;
    } expected[] = {
        {0, 0, 1, 0}, {1, 0, 2, 0},    {1, 1, 2, 0x01}, {1, 2, 2, 0x01},
        {2, 0, 2, 0}, {2, 1, 2, 0x82}, {2, 2, 2, 0x82}, {3, 0, 3, 0x03},
    };
    for (size_t i = 0; i < w.alts.size(); ++i) {
        const Walk::Alt& a = w.alts[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(a.number, expected[i].n);
        EXPECT_EQ(a.alternate, expected[i].alt);
        // Every alternate is class 255, vendor-specific.
        EXPECT_EQ(a.cls, 255);
        EXPECT_EQ(a.subclass, expected[i].sub);
        // Interface 0 and alternate 0 of both streaming interfaces declare no endpoints.
        if (!expected[i].ep) {
            EXPECT_TRUE(a.endpoints.empty());
            continue;
        }
        ASSERT_FALSE(a.endpoints.empty());
        const EndpointDescriptor* e = a.endpoints[0];
        EXPECT_EQ(e->bEndpointAddress, expected[i].ep);
        // Interface 3's two endpoints are checked after the loop.
        if (a.number == 3) continue;
        // Streaming: one asynchronous isochronous endpoint, polled every
        // (micro)frame, 9 bytes long and followed by its class-specific one.
        ASSERT_EQ(a.endpoints.size(), 1u);
        EXPECT_EQ(e->bLength, 9);
        EXPECT_EQ(getEndpointType(e), kEndpointTypeIsochronous);
        // Bits 2 and 3 of bmAttributes hold the synchronization type; 1 is asynchronous.
        EXPECT_EQ((e->bmAttributes >> 2) & 3, 1);
        EXPECT_EQ(e->bInterval, 1);
        // The lower bound on the packet size is 156 bytes at high speed and 300 at full speed.
        EXPECT_GE(getEndpointMaxPacketSize(e), high ? 26 * 6 : 50 * 6);
        EXPECT_EQ(a.followingTypes[0], kDescriptorTypeClassSpecificEndpoint);
    }
    // Alternate 7 is interface 3: a bulk OUT endpoint 0x03 of 512 bytes at high speed or 64 at
    // full speed, then an interrupt IN endpoint 0x83.
    const Walk::Alt& port = w.alts[7];
    ASSERT_EQ(port.endpoints.size(), 2u);
    EXPECT_EQ(getEndpointType(port.endpoints[0]), kEndpointTypeBulk);
    EXPECT_EQ(getEndpointMaxPacketSize(port.endpoints[0]), high ? 512 : 64);
    EXPECT_EQ(port.endpoints[1]->bEndpointAddress, 0x83);
    EXPECT_EQ(getEndpointType(port.endpoints[1]), kEndpointTypeInterrupt);
}

INSTANTIATE_TEST_SUITE_P(Speeds, HX5100Descriptors,
                         ::testing::Values(kUSBHostConnectionSpeedFull,
                                           kUSBHostConnectionSpeedHigh));

// The LX-420 layout: the same chain, alternate 2 of each streaming
// interface declaring a 24-bit PCM format at 44.1 and 48 kHz whose channels
// follow port register 2 as it stood at the last bus reset (power-on: mixer
// off, 2 and 2). The endpoints carry 48 kHz plus slack of those channels.
TEST_P(HX5100Descriptors, LX420LayoutDeclaresTheFormatsOfItsMode) {
    // With the LX420 layout, port register 2 powers on at 0x12, where the default layout's model
    // powers on at 0x02.
    const uint8_t speed = GetParam();
    const bool high = speed == kUSBHostConnectionSpeedHigh;
    HX5100Identity id = identity();
    id.productID = kKorvexLX420ProductID;
    HX5100Model m(speed, id, {}, hx::usb::devices::HX5100Layout::LX420);
    EXPECT_EQ(m.portRegister2(), 0x12);
    // The format record of interface `number`'s alternate 2, and its endpoint.
    struct Format {
        const uint8_t* record = nullptr;
        const EndpointDescriptor* endpoint = nullptr;
    };
    // Fetches the chain again on each call so it sees the chain as rebuilt after a bus reset, and
    // picks from alternate 2 of interface number the class-specific interface descriptor (0x24) of
    // subtype 2 and its endpoint; it also checks that the other alternates carry no 0x24
    // descriptor.
    auto formatOf = [&](uint8_t number) {
        auto cd = m.configurationDescriptor(0);
        const auto* c = reinterpret_cast<const ConfigurationDescriptor*>(cd.data());
        EXPECT_EQ(size_t(c->wTotalLength), cd.size());
        Format f;
        const InterfaceDescriptor* at = nullptr;
        for (const Descriptor* d = getNextDescriptor(c, nullptr); d; d = getNextDescriptor(c, d)) {
            if (d->bDescriptorType == kDescriptorTypeInterface) {
                at = reinterpret_cast<const InterfaceDescriptor*>(d);
                continue;
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(d);
            if (!at || at->bInterfaceNumber != number) continue;
            if (at->bAlternateSetting != 2) {
                // Alternates 0 and 1 declare no format.
                EXPECT_NE(d->bDescriptorType, 0x24) << "alternate " << int(at->bAlternateSetting);
                continue;
            }
            if (d->bDescriptorType == 0x24 && bytes[2] == 2) f.record = bytes;
            if (d->bDescriptorType == kDescriptorTypeEndpoint)
                f.endpoint = reinterpret_cast<const EndpointDescriptor*>(d);
        }
        return f;
    };
    // Each port register value with the channel counts it gives the OUT interface 1 and the IN
    // interface 2; 0x12 and 0x1A both give 2 and 2.
    const struct {
        uint8_t portRegister, out, in;
    } modes[] = {{0x12, 2, 2}, {0x0A, 6, 4}, {0x02, 4, 6}, {0x1A, 2, 2}};
    // The register value in force at the last bus reset, which the chain follows; it starts at the
    // power-on 0x12.
    uint8_t enumerated = 0x12;
    for (const auto& mode : modes) {
        SCOPED_TRACE(testing::Message() << "port register " << std::hex << int(mode.portRegister));
        // A vendor write of request 0x49 with wIndex 1 sets port register 2 to the low byte of
        // wValue.
        ASSERT_EQ(send(m, 0x40, 0x49, mode.portRegister, 1, 0).result.status, kIOReturnSuccess);
        // Not before the next bus reset.
        const Format before = formatOf(1);
        ASSERT_NE(before.record, nullptr);
        // Until the reset, interface 1's channel count still follows the previous value: 6 for
        // 0x0A, 4 for 0x02, otherwise 2.
        EXPECT_EQ(before.record[4], enumerated == 0x0A ? 6 : enumerated == 0x02 ? 4 : 2);
        // Only after the bus reset does the chain follow the newly written value.
        m.busReset();
        enumerated = mode.portRegister;
        for (const auto& [number, channels, address] :
             {std::tuple{uint8_t(1), mode.out, uint8_t(0x01)},
              std::tuple{uint8_t(2), mode.in, uint8_t(0x82)}}) {
            SCOPED_TRACE(testing::Message() << "interface " << int(number));
            const Format f = formatOf(number);
            ASSERT_NE(f.record, nullptr);
            ASSERT_NE(f.endpoint, nullptr);
            const std::vector<uint8_t> record(f.record, f.record + f.record[0]);
            // Length 14, subtype 2, format type 1, the channel count, 3 bytes and 24 bits a
            // sample, then two three-byte little-endian rates: 0x00AC44 is 44100 and 0x00BB80 is
            // 48000.
            EXPECT_EQ(record, (std::vector<uint8_t>{14, 0x24, 2, 1, channels, 3, 24, 2, 0x44, 0xAC,
                                                    0, 0x80, 0xBB, 0}));
            EXPECT_EQ(f.endpoint->bEndpointAddress, address);
            EXPECT_EQ(getEndpointType(f.endpoint), kEndpointTypeIsochronous);
            // With 6 OUT channels (0x0A), the packet size is 50 x 3 x 6 = 900 bytes at full speed
            // and 8 x 3 x 6 = 144 at high speed.
            EXPECT_EQ(getEndpointMaxPacketSize(f.endpoint), (high ? 8 : 50) * 3 * channels);
        }
    }
}

// GET_DESCRIPTOR's wValue carries the descriptor type in its high byte and the index in its low
// byte; each answer is the stored descriptor cut to wLength.
TEST(HX5100Model, StandardAnswersComeFromTheDescriptorsCutToWLength) {
    HX5100Model m(kUSBHostConnectionSpeedHigh, identity());
    Reply r = send(m, 0x80, kDeviceRequestGetDescriptor, 0x0100, 0, 8);
    EXPECT_EQ(r.result.status, kIOReturnSuccess);
    EXPECT_EQ(r.bytes,
              std::vector<uint8_t>(m.deviceDescriptor().begin(), m.deviceDescriptor().begin() + 8));
    r = send(m, 0x80, kDeviceRequestGetDescriptor, 0x0200, 0, 9);
    EXPECT_EQ(r.result.length, 9u);
    r = send(m, 0x80, kDeviceRequestGetDescriptor, 0x0200, 0, 0xFFFF);
    // Asking for 0xFFFF bytes returns only the whole chain, 159 bytes at high speed.
    EXPECT_EQ(r.result.length, 159u);
    r = send(m, 0x80, kDeviceRequestGetDescriptor, 0x0302, 0x0409, 255);
    // String 2 in language 0x0409: 16 bytes, that is 2 header bytes plus seven UTF-16LE
    // characters.
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{16, 3, 'H', 0, 'X', 0, '-', 0, '5', 0, '1', 0, '0', 0,
                                             '0', 0}));
    r = send(m, 0x80, kDeviceRequestGetDescriptor, 0x0300, 0, 255);
    // String 0 lists the single language 0x0409, little-endian.
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));

    // Without a serial the device descriptor names no serial string, and a request for string 3
    // stalls.
    HX5100Model noSerial(kUSBHostConnectionSpeedFull, identity(false));
    EXPECT_EQ(reinterpret_cast<const DeviceDescriptor*>(noSerial.deviceDescriptor().data())
                  ->iSerialNumber,
              0);

    // Unknown descriptors, strings, languages and configurations stall.
    const struct {
        uint8_t type, request;
        uint16_t value, index, length;
    } stalls[] = {
        {0x80, kDeviceRequestGetDescriptor, 0x0201, 0, 9},        // configuration index 1
        {0x80, kDeviceRequestGetDescriptor, 0x0303, 0x0409, 255}, // serial on a device without one
        {0x80, kDeviceRequestGetDescriptor, 0x0302, 0x0407, 255}, // other language
        {0x80, kDeviceRequestGetDescriptor, 0x0600, 0, 10},       // device qualifier
        {0x00, kDeviceRequestSetConfiguration, 2, 0, 0},
        {0x01, kDeviceRequestSetInterface, 1, 1, 0}, // not configured yet
        {0x80, kDeviceRequestGetStatus, 0, 0, 2},
        {0x00, kDeviceRequestSetAddress, 5, 0, 0},
    };
    // Each of these goes to noSerial, a full-speed model that has not been configured.
    for (const auto& s : stalls) {
        Reply x = send(noSerial, s.type, s.request, s.value, s.index, s.length);
        EXPECT_EQ(x.result.status, kUSBHostReturnPipeStalled)
            << std::hex << (int)s.request << " " << s.value;
    }

    // Configuration, alternate settings and endpoint halts follow the data.
    EXPECT_EQ(send(m, 0x00, kDeviceRequestSetConfiguration, 1, 0, 0).result.status,
              kIOReturnSuccess);
    // GET_CONFIGURATION answers the value set just before.
    EXPECT_EQ(send(m, 0x80, kDeviceRequestGetConfiguration, 0, 0, 1).bytes,
              std::vector<uint8_t>{1});
    // CLEAR_FEATURE of endpoint 0x01 (recipient endpoint, feature 0) stalls until interface 1 is
    // set to an alternate that declares that endpoint.
    EXPECT_EQ(send(m, 0x02, kDeviceRequestClearFeature, 0, 0x01, 0).result.status,
              kUSBHostReturnPipeStalled);
    EXPECT_EQ(send(m, 0x01, kDeviceRequestSetInterface, 2, 1, 0).result.status, kIOReturnSuccess);
    EXPECT_EQ(m.alternateSetting(1), 2);
    EXPECT_EQ(send(m, 0x02, kDeviceRequestClearFeature, 0, 0x01, 0).result.status,
              kIOReturnSuccess);
    // Interface 1 has no alternate 3, and there is no interface 4 of the four numbered 0 to 3.
    EXPECT_EQ(send(m, 0x01, kDeviceRequestSetInterface, 3, 1, 0).result.status,
              kUSBHostReturnPipeStalled);
    EXPECT_EQ(send(m, 0x01, kDeviceRequestSetInterface, 0, 4, 0).result.status,
              kUSBHostReturnPipeStalled);
    // A bus reset returns the model to unconfigured, with no alternate for any streaming
    // interface.
    m.busReset();
    EXPECT_EQ(m.configurationValue(), 0);
    EXPECT_EQ(m.alternateSetting(1), std::nullopt);
}

// The default layout's power-on state: 44100 Hz, selector 0x02, port register 2 at 0x02,
// transmitter registers 0x0D to 0x11 at 04 00 00 00 0B, and a zeroed mixer buffer.
TEST(HX5100Model, PowerOnStateIsFixed) {
    HX5100Model m(kUSBHostConnectionSpeedFull, identity());
    EXPECT_EQ(m.sampleRate(), 44100u);
    EXPECT_EQ(m.selectorByte(), 0x02);
    EXPECT_EQ(m.portRegister2(), 0x02);
    const uint8_t tx[] = {0x04, 0, 0, 0, 0x0B};
    for (uint8_t r = 0; r < 5; ++r)
        EXPECT_EQ(m.transmitterRegister(0x0D + r), tx[r]);
    EXPECT_EQ(m.mixerBuffer(), (std::array<uint8_t, 64>{}));
}

// Runs the cases in order against one model, so later cases read back what earlier ones wrote;
// each checks the status, and IN requests also check the bytes.
TEST(HX5100Model, ClassAndVendorRequestsAnswerAndCheckTheirFields) {
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t value, index, length;
        std::vector<uint8_t> out;
        IOReturn status;
        std::vector<uint8_t> in;
    };
    // ok and stall are the only two statuses any case expects.
    const IOReturn ok = kIOReturnSuccess, stall = kUSBHostReturnPipeStalled;
    std::vector<uint8_t> mixer(64);
    for (int i = 0; i < 64; ++i)
        mixer[i] = (uint8_t)(i + 1);
    // Traced examples: selector write 0xFFB5 uses only the low byte and reads back 0xB1, its 0x04
    // lock bit cleared with no digital input; transmitter writes put the wValue low byte into
    // register wValue high byte; codec writes pack register << 9 with 9 data bits; flash wIndex
    // counts 512-byte blocks for 512-byte transfers and 128-byte units for shorter ones.
    const std::vector<Case> cases = {
        {"firmware 8", 0xC0, 0x56, 0, 0, 8, {}, ok, {4, 1, 23, 0, 0, 0, 0, 0}},
        {"firmware 15, any value and index",
         0xC0,
         0x56,
         0x1234,
         7,
         15,
         {},
         ok,
         {4, 1, 23, 0, '1', '.', '2', '.', '3', 0, 0, 0, 0, 0, 0}},
        {"firmware 5", 0xC0, 0x56, 0, 0, 5, {}, stall, {}},
        {"selector read", 0xC0, 0x49, 0, 0, 1, {}, ok, {0x02}},
        {"selector write keeps the lock bit", 0x40, 0x49, 0xFFB5, 0, 0, {}, ok, {}},
        {"selector read back", 0xC0, 0x49, 0, 0, 1, {}, ok, {0xB1}},
        {"port register 2 write", 0x40, 0x49, 0x0011, 1, 0, {}, ok, {}},
        {"port register 2 read", 0xC0, 0x49, 0, 1, 1, {}, ok, {0x11}},
        {"digital-out selector is not offered", 0x40, 0x49, 1, 2, 0, {}, stall, {}},
        {"selector read of 2 bytes", 0xC0, 0x49, 0, 0, 2, {}, stall, {}},
        {"mixer buffer", 0x40, 0x4D, 0, 0, 64, mixer, ok, {}},
        {"mixer buffer too short", 0x40, 0x4D, 0, 0, 32, mixer, stall, {}},
        {"transmitter read", 0xC0, 0x41, 0x0D00, 0x101, 5, {}, ok, {0x04, 0, 0, 0, 0x0B}},
        {"transmitter write 0x0D", 0x40, 0x41, 0x0D41, 0x101, 0, {}, ok, {}},
        {"transmitter write 0x11", 0x40, 0x41, 0x1150, 0x101, 0, {}, ok, {}},
        {"converter write 0x12", 0x40, 0x41, 0x1200, 0x101, 0, {}, ok, {}},
        {"transmitter read back", 0xC0, 0x41, 0x0D00, 0x101, 5, {}, ok, {0x41, 0, 0, 0, 0x50}},
        {"codec 0 write", 0x40, 0x41, (3 << 9) + 5, 0x102, 0, {}, ok, {}},
        {"codec write with a data stage", 0x40, 0x41, (3 << 9) + 5, 0x106, 1, {7}, stall, {}},
        {"codec write on another index", 0x40, 0x41, (3 << 9) + 5, 0x103, 0, {}, stall, {}},
        {"DSP block of the wrong size",
         0x40,
         0x42,
         0,
         0,
         255,
         std::vector<uint8_t>(255, 1),
         stall,
         {}},
        {"rate on endpoint 0", 0xA2, 0x81, 0x0100, 0x00, 3, {}, ok, {0x44, 0xAC, 0x00}},
        {"rate set on OUT", 0x22, 0x01, 0x0100, 0x01, 3, {0x80, 0xBB, 0x00}, ok, {}},
        {"rate on IN", 0xA2, 0x81, 0x0100, 0x82, 3, {}, ok, {0x80, 0xBB, 0x00}},
        {"rate on OUT", 0xA2, 0x81, 0x0100, 0x01, 3, {}, ok, {0x80, 0xBB, 0x00}},
        {"96 kHz at full speed", 0x22, 0x01, 0x0100, 0x82, 3, {0x00, 0x77, 0x01}, stall, {}},
        {"rate on another endpoint", 0xA2, 0x81, 0x0100, 0x83, 3, {}, stall, {}},
        {"rate with another control", 0xA2, 0x81, 0x0200, 0x82, 3, {}, stall, {}},
        {"deep sleep with a value", 0x40, 0x44, 1, 0, 0, {}, stall, {}},
        {"deep sleep", 0x40, 0x44, 0, 0, 0, {}, ok, {}},
        // The converter's 32 registers.
        {"converter write 0x20", 0x40, 0x41, 0x2000, 0x101, 0, {}, stall, {}},
        {"converter write 0x1F", 0x40, 0x41, 0x1F77, 0x101, 0, {}, ok, {}},
        {"converter read 0x1E..0x1F", 0xC0, 0x41, 0x1E00, 0x101, 2, {}, ok, {0x00, 0x77}},
        {"converter read past 0x1F", 0xC0, 0x41, 0x1F00, 0x101, 2, {}, stall, {}},
        {"converter read with a low byte", 0xC0, 0x41, 0x0D01, 0x101, 1, {}, stall, {}},
        {"converter read of nothing", 0xC0, 0x41, 0x0D00, 0x101, 0, {}, stall, {}},
        // Codec 0's register file read back.
        {"codec 0 read", 0xC0, 0x41, 3 << 9, 0x102, 2, {}, ok, {5, 0}},
        {"codec 0 read with value bits", 0xC0, 0x41, (3 << 9) + 1, 0x102, 2, {}, stall, {}},
        {"codec 0 read of 1 byte", 0xC0, 0x41, 3 << 9, 0x102, 1, {}, stall, {}},
        {"codec read of the others", 0xC0, 0x41, 3 << 9, 0x106, 2, {}, stall, {}},
        // DSP block and mixer buffer read back.
        {"DSP block before the first", 0xC0, 0x42, 0, 0, 256, {}, ok, std::vector<uint8_t>(256)},
        {"DSP block", 0x40, 0x42, 0, 0, 256, std::vector<uint8_t>(256, 9), ok, {}},
        {"DSP block read", 0xC0, 0x42, 0, 0, 256, {}, ok, std::vector<uint8_t>(256, 9)},
        {"DSP block read short", 0xC0, 0x42, 0, 0, 255, {}, stall, {}},
        {"DSP block read on index 1", 0xC0, 0x42, 0, 1, 256, {}, stall, {}},
        {"mixer buffer read", 0xC0, 0x4D, 0, 0, 64, {}, ok, mixer},
        {"mixer buffer read of 63", 0xC0, 0x4D, 0, 0, 63, {}, stall, {}},
        {"mixer buffer read with a value", 0xC0, 0x4D, 1, 0, 64, {}, stall, {}},
        // Settings values: out keeps both, in answers them little-endian.
        {"settings values in before", 0xC0, 0x54, 0, 0, 4, {}, ok, {0, 0, 0, 0}},
        {"settings values", 0x40, 0x54, 0x1234, 0x00C4, 0, {}, ok, {}},
        {"settings values in", 0xC0, 0x54, 0, 0, 4, {}, ok, {0x34, 0x12, 0xC4, 0x00}},
        {"settings values in of 2", 0xC0, 0x54, 0, 0, 2, {}, stall, {}},
        {"settings values in with a value", 0xC0, 0x54, 1, 0, 4, {}, stall, {}},
        {"settings values in on index 1", 0xC0, 0x54, 0, 1, 4, {}, stall, {}},
        // Flash: 512-byte blocks at wIndex x 512, up to 128 bytes at wIndex x 128.
        {"flash erased", 0xC0, 0x55, 0, 124, 512, {}, ok, std::vector<uint8_t>(512, 0xFF)},
        {"flash write 127", 0x40, 0x55, 0, 127, 512, std::vector<uint8_t>(512, 0x5A), ok, {}},
        {"flash read 127", 0xC0, 0x55, 0, 127, 512, {}, ok, std::vector<uint8_t>(512, 0x5A)},
        {"flash write of 72 at 1", 0x40, 0x55, 0, 1, 72, std::vector<uint8_t>(72, 0x11), ok, {}},
        {"flash read of 128 at 1",
         0xC0,
         0x55,
         0,
         1,
         128,
         {},
         ok,
         [] {
             // Block 1 at 128 bytes starts at offset 128: the 72 bytes written there as 0x11, the
             // rest still erased as 0xFF.
             std::vector<uint8_t> v(128, 0xFF);
             std::fill(v.begin(), v.begin() + 72, 0x11);
             return v;
         }()},
        {"flash read of 200", 0xC0, 0x55, 0, 0, 200, {}, stall, {}},
        {"flash write of 512 past the end",
         0x40,
         0x55,
         0,
         128,
         512,
         std::vector<uint8_t>(512),
         stall,
         {}},
        {"flash read with a value", 0xC0, 0x55, 1, 124, 512, {}, stall, {}},
        {"flash read of nothing", 0xC0, 0x55, 0, 124, 0, {}, stall, {}},
    };
    // Full speed, which is why the 96 kHz rate request stalls.
    HX5100Model m(kUSBHostConnectionSpeedFull, identity());
    for (const Case& c : cases) {
        Reply r = send(m, c.type, c.request, c.value, c.index, c.length, c.out);
        EXPECT_EQ(r.result.status, c.status) << c.what;
        // Bit 7 of bmRequestType marks a device-to-host request; only those have answer bytes to
        // compare.
        if (c.type & 0x80) {
            EXPECT_EQ(r.bytes, c.in) << c.what;
        }
    }
    // The accessors show the writes from the table: the mixer byte 64 is i + 1 for i = 63, and
    // 0x77 was the converter 0x1F write.
    EXPECT_EQ(m.mixerBuffer()[63], 64);
    EXPECT_EQ(m.converterRegister(0x1F), 0x77);
    EXPECT_EQ(m.settingsValues(), std::make_pair(uint16_t(0x1234), uint16_t(0x00C4)));
    EXPECT_EQ(m.flashBytes(127 * 512, 512), std::vector<uint8_t>(512, 0x5A));
    // Asleep with its registers kept; SET_CONFIGURATION wakes it.
    EXPECT_TRUE(m.isDeepSleeping());
    // One sleep: the deep-sleep request with a nonzero value stalled and is not counted.
    EXPECT_EQ(m.deepSleepCount(), 1u);
    // Request 0x09 is the standard SET_CONFIGURATION; the rate set to 48000 in the table outlives
    // the sleep.
    EXPECT_EQ(send(m, 0x00, 0x09, 1, 0, 0, {}).result.status, ok);
    EXPECT_FALSE(m.isDeepSleeping());
    EXPECT_EQ(m.sampleRate(), 48000u);

    // The trace holds every request received, in order, with OUT data.
    const auto trace = m.trace();
    // Every case plus that SET_CONFIGURATION, stalled ones included; trace[10] is the mixer write
    // and trace[2] the stalled 5-byte firmware read.
    ASSERT_EQ(trace.size(), cases.size() + 1);
    EXPECT_EQ(trace[10].setup.bRequest, 0x4D);
    EXPECT_EQ(trace[10].dataOut, mixer);
    EXPECT_EQ(trace[2].status, kUSBHostReturnPipeStalled);
    // The class and vendor requests by kind, counted whether answered or
    // stalled, standard ones not at all; a cleared trace leaves the counts.
    std::map<uint16_t, uint64_t> kinds;
    for (const auto& t : trace)
        if (t.setup.bmRequestType & 0x60)
            ++kinds[uint16_t(t.setup.bmRequestType << 8 | t.setup.bRequest)];
    EXPECT_GE(kinds.size(), 10u);
    EXPECT_EQ(m.requestCounts(), kinds);
    EXPECT_EQ(m.requestCounts().count(0x0009), 0u) << "SET_CONFIGURATION is standard";
    // Two 0x40/0x4D cases: the 64-byte mixer write and the 32-byte one that stalled.
    EXPECT_EQ(m.requestCounts().at(0x404D), 2u) << "the mixer written, then one stalled short";
    // Clearing the trace keeps the counts, so the next mixer write brings 0x404D to 3.
    m.clearTrace();
    EXPECT_TRUE(m.trace().empty());
    EXPECT_EQ(m.requestCounts(), kinds);
    send(m, 0x40, 0x4D, 0, 0, 64, mixer);
    EXPECT_EQ(m.requestCounts().at(0x404D), 3u);
}

TEST(HX5100Model, ShortAnswersAndAWornFlashRangeActAsADeviceWould) {
    HX5100Model m(kUSBHostConnectionSpeedHigh, identity());
    // The next two reads of flash block 125 come 5 bytes short; other reads
    // and writes are whole.
    hx::usb::RequestMatch block125;
    block125.request = 0x55;
    block125.index = 125;
    // Matching only request 0x55 at wIndex 125, the next two reads come 5 bytes short; the write
    // to block 125 and the read of block 124 keep their full 512 bytes.
    m.answerShort(block125, 2, 5);
    EXPECT_EQ(send(m, 0x40, 0x55, 0, 125, 512, std::vector<uint8_t>(512, 1)).result.length, 512u);
    EXPECT_EQ(send(m, 0xC0, 0x55, 0, 124, 512).result.length, 512u);
    EXPECT_EQ(send(m, 0xC0, 0x55, 0, 125, 512).result.length, 507u);
    const Reply second = send(m, 0xC0, 0x55, 0, 125, 512);
    EXPECT_EQ(second.result.status, kIOReturnSuccess);
    // The short answer is the first 507 of the 512 bytes written as 1.
    EXPECT_EQ(second.bytes, std::vector<uint8_t>(507, 1));
    EXPECT_EQ(send(m, 0xC0, 0x55, 0, 125, 512).result.length, 512u);
    // Shorter than the answer: nothing moves.
    hx::usb::RequestMatch settings;
    settings.request = 0x54;
    // The settings answer has 4 bytes, so 10 short leaves a length of 0.
    m.answerShort(settings, 1, 10);
    EXPECT_EQ(send(m, 0xC0, 0x54, 0, 0, 4).result.length, 0u);

    // Writes into the worn range are acknowledged and change nothing there.
    m.setFlashWriteIgnored(126 * 512 + 100, 10);
    std::vector<uint8_t> block(512, 0x33);
    EXPECT_EQ(send(m, 0x40, 0x55, 0, 126, 512, block).result.status, kIOReturnSuccess);
    std::vector<uint8_t> expected = block;
    std::fill(expected.begin() + 100, expected.begin() + 110, 0xFF);
    EXPECT_EQ(send(m, 0xC0, 0x55, 0, 126, 512).bytes, expected);
    EXPECT_EQ(m.flashBytes(126 * 512, 512), expected);
}

// No two entries share requestType and request with the same wIndex, or with either side accepting
// any index, so each request finds at most one handler, and every entry has one.
TEST(HX5100Model, RequestTableKeysAreUnique) {
    const auto table = HX5100Model::requestTable();
    ASSERT_FALSE(table.empty());
    for (size_t a = 0; a < table.size(); ++a) {
        EXPECT_NE(table[a].handler, nullptr) << table[a].name;
        for (size_t b = a + 1; b < table.size(); ++b) {
            const bool overlap =
                table[a].requestType == table[b].requestType &&
                table[a].request == table[b].request &&
                (table[a].index == table[b].index || table[a].index == HX5100Model::kAnyIndex ||
                 table[b].index == HX5100Model::kAnyIndex);
            EXPECT_FALSE(overlap) << table[a].name << " / " << table[b].name;
        }
    }
}

} // namespace

namespace {

using hx::usb::devices::HX5100Model;

// The digital input: present, it sets the lock bit; the device follows its
// rate while the selector's internal-clock bit is clear.
TEST(HX5100ModelDigitalInput, TheDeviceFollowsThePresentInputOnItsExternalClock) {
    HX5100Model m(kUSBHostConnectionSpeedHigh, {0x1234, 0x5678, 0x0100, "M", "P", ""});
    EXPECT_EQ(m.selectorByte(), 0x02);
    // A present input sets the 0x04 lock bit: 0x02 becomes 0x06, but the rate stays on the
    // internal clock while bit 0x02 is set.
    m.setDigitalInput(96000);
    EXPECT_EQ(m.selectorByte(), 0x06);
    EXPECT_EQ(m.sampleRate(), HX5100Model::kPowerOnSampleRate); // still on its internal clock
    // Writing 0x04 clears bit 0x02, and the device then runs at the input's 96000.
    StandardUSB::DeviceRequest external{0x40, 0x49, 0x04, 0, 0};
    EXPECT_EQ(m.control(external, nullptr).status, kIOReturnSuccess);
    EXPECT_EQ(m.sampleRate(), 96000u);
    uint8_t rate[3] = {};
    StandardUSB::DeviceRequest get{0xA2, 0x81, 0x0100, 0x82, 3};
    EXPECT_EQ(m.control(get, rate).status, kIOReturnSuccess);
    // The endpoint rate answer is three little-endian bytes and follows the external clock too;
    // this model is high speed, where 96 kHz is allowed.
    EXPECT_EQ(rate[0] | rate[1] << 8 | rate[2] << 16, 96000);
    m.setDigitalInput(std::nullopt);
    // Without the input the lock bit clears and the rate goes back to the power-on rate.
    EXPECT_EQ(m.selectorByte(), 0x00);
    EXPECT_EQ(m.sampleRate(), HX5100Model::kPowerOnSampleRate);
}

TEST(HX5100ModelRegisters, CodecFilesAndTheLastDspBlockAreKept) {
    HX5100Model m(kUSBHostConnectionSpeedHigh, {0x1234, 0x5678, 0x0100, "M", "P", ""});
    EXPECT_FALSE(m.dspBlock().has_value());
    // wValue packs the register number above bit 9 and 9 data bits below: register 127 gets 0x1FF
    // on codec 0 (wIndex 0x102), register 4 gets 0x12 on codec 1 (wIndex 0x106).
    StandardUSB::DeviceRequest c0{0x40, 0x41, (127 << 9) | 0x1FF, 0x102, 0};
    StandardUSB::DeviceRequest c1{0x40, 0x41, (4 << 9) | 0x12, 0x106, 0};
    EXPECT_EQ(m.control(c0, nullptr).status, kIOReturnSuccess);
    EXPECT_EQ(m.control(c1, nullptr).status, kIOReturnSuccess);
    EXPECT_EQ(m.codecRegister(0, 127), 0x1FF);
    EXPECT_EQ(m.codecRegister(1, 4), 0x12);
    // Each codec has its own register file: codec 1's write leaves codec 0's register 4 at 0.
    EXPECT_EQ(m.codecRegister(0, 4), 0);
    uint8_t block[256];
    for (uint8_t fill : {1, 2}) {
        std::memset(block, fill, sizeof block);
        StandardUSB::DeviceRequest dsp{0x40, 0x42, 0, 0, 256};
        EXPECT_EQ(m.control(dsp, block).status, kIOReturnSuccess);
    }
    ASSERT_TRUE(m.dspBlock().has_value());
    // Only the last 256-byte block is kept, the one filled with 2, while the count includes both.
    EXPECT_EQ((*m.dspBlock())[255], 2);
    EXPECT_EQ(m.dspBlockCount(), 2u);
}

} // namespace

namespace {

// The host takes the streaming bandwidth away (a zero-bandwidth alternate,
// or a new configuration) while the FIFO holds frames and the converter
// plays, and streams again 100 ms later: the device drops what its FIFO
// held and primes it to its start level again before it plays, as on its
// first stream; what played dry in between was the stream's end, no
// underrun.
struct StreamEndRow {
    // The row's name becomes the test's name suffix.
    const char* name;
    bool playbackOff; // SET_INTERFACE 1 to alternate 0
    bool captureOff;  // SET_INTERFACE 2 to alternate 0
    bool setConfiguration;
};

class HX5100ModelStreamEnd : public ::testing::TestWithParam<StreamEndRow> {};

// Sets the configuration and alternate 2 on both streaming interfaces, plays a stream, ends it one
// of the row's ways, then streams again and checks that the FIFO starts from empty and waits for
// its start level.
TEST_P(HX5100ModelStreamEnd, TheNextStreamPrimesTheFifoAgain) {
    const StreamEndRow c = GetParam();
    HX5100Model m(kUSBHostConnectionSpeedFull, identity());
    auto select = [&](uint16_t interface, uint16_t alternate) {
        return send(m, 0x01, kDeviceRequestSetInterface, alternate, interface, 0).result.status;
    };
    ASSERT_EQ(send(m, 0x00, kDeviceRequestSetConfiguration, 1, 0, 0).result.status,
              kIOReturnSuccess);
    ASSERT_EQ(select(1, 2), kIOReturnSuccess);
    ASSERT_EQ(select(2, 2), kIOReturnSuccess);
    // 44.1 kHz at power-on: 44 frames a 1 ms packet, the start level 88.
    constexpr uint32_t kFrames = 44;
    // One packet holds 44 frames of kHX5100BytesPerFrame bytes each.
    std::vector<uint8_t> packet(kFrames * hx::usb::devices::kHX5100BytesPerFrame);
    uint64_t counter = 0, unit = 8000;
    // Each packet continues the ramp from the running frame counter and advances unit by 8; with
    // 800 units making the 100 ms gap below, one packet covers 1 ms.
    auto sendPacket = [&] {
        hx::usb::devices::Ramp::write(packet.data(), counter, kFrames);
        counter += kFrames;
        const hx::usb::IsochSlot slot{unit / 8, 0, unit, 8};
        unit += 8;
        return m.isochronousOut(0x01, slot, packet.data(), uint32_t(packet.size())).status;
    };
    // After two packets the FIFO holds 88 frames, the start level, and the converter plays; the
    // third leaves frames in the FIFO.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendPacket(), kIOReturnSuccess);
    ASSERT_TRUE(m.streamStats().playing);
    ASSERT_GT(m.streamStats().fifoLevel, 0);

    if (c.playbackOff) ASSERT_EQ(select(1, 0), kIOReturnSuccess);
    if (c.captureOff) ASSERT_EQ(select(2, 0), kIOReturnSuccess);
    if (c.setConfiguration)
        ASSERT_EQ(send(m, 0x00, kDeviceRequestSetConfiguration, 1, 0, 0).result.status,
                  kIOReturnSuccess);
    // Any of the three ways ends the stream: the converter stops and the FIFO's frames are
    // dropped.
    EXPECT_FALSE(m.streamStats().playing);
    EXPECT_EQ(m.streamStats().fifoLevel, 0);

    ASSERT_EQ(select(1, 2), kIOReturnSuccess);
    ASSERT_EQ(select(2, 2), kIOReturnSuccess);
    unit += 800; // 100 ms without a packet
    ASSERT_EQ(sendPacket(), kIOReturnSuccess);
    // One packet after the gap gives 44 frames, below the start level of 88, so it does not play
    // yet.
    EXPECT_FALSE(m.streamStats().playing);
    EXPECT_EQ(m.streamStats().fifoLevel, int64_t(kFrames));
    ASSERT_EQ(sendPacket(), kIOReturnSuccess);
    EXPECT_TRUE(m.streamStats().playing);
    // Play starts at exactly 2 x 44 = 88 frames, the same start level as the first stream.
    EXPECT_EQ(m.streamStats().fifoLevel, int64_t(2 * kFrames));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(sendPacket(), kIOReturnSuccess);
    const hx::usb::devices::HX5100StreamStats s = m.streamStats();
    // With the gap counted as the stream's end, the 20 packets add no underrun frames and the FIFO
    // never runs dry.
    EXPECT_EQ(s.fifoUnderrunFrames, 0u);
    EXPECT_GT(s.fifoMin, 0);
    // Each stream's frames played in order: the second began afresh.
    EXPECT_EQ(s.discontinuities, 0u);
    EXPECT_EQ(s.dropouts, 0u);
}

// One row for each way the host ends the stream.
INSTANTIATE_TEST_SUITE_P(Rows, HX5100ModelStreamEnd,
                         ::testing::Values(StreamEndRow{"PlaybackAlternateZero", true, false,
                                                        false},
                                           StreamEndRow{"BothAlternatesZero", true, true, false},
                                           StreamEndRow{"NewConfiguration", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
