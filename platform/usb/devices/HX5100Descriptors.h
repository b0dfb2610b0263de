// The HX-5100's descriptors, full and high speed, as constexpr byte arrays.
//
// Interface 0 is the vendor control interface (class 255, subclass 1, no
// endpoints). Interfaces 1 (playback) and 2 (capture) are vendor streaming
// interfaces (255/2): alternate 0 without endpoints, alternates 1 and 2 each
// with one asynchronous isochronous endpoint (OUT 0x01, IN 0x82) polled every
// (micro)frame and followed by its class-specific endpoint descriptor. They
// carry no class-specific format descriptors: the driver synthesizes them.
// Interface 3 (255/3) carries the MIDI and status port: bulk OUT 0x03 and
// interrupt IN 0x83.
//
// Packet sizes: at full speed a packet carries up to 50 frames of 6 bytes
// (48 kHz plus the frame pattern's slack, 2 channels of 24 bits): 300 bytes.
// At high speed a microframe carries up to 26 frames of 6 bytes (192 kHz):
// 156 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace hx::usb::devices::hx5100 {

constexpr uint8_t lo(uint16_t v) {
    return (uint8_t)(v & 0xFF);
}
constexpr uint8_t hi(uint16_t v) {
    return (uint8_t)(v >> 8);
}

template <size_t... N> constexpr auto concat(const std::array<uint8_t, N>&... parts) {
    std::array<uint8_t, (N + ... + 0)> out{};
    size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
    return out;
}

constexpr std::array<uint8_t, 9> interfaceDescriptor(uint8_t number, uint8_t alternate,
                                                     uint8_t endpoints, uint8_t subclass) {
    return {9,         // bLength
            4,         // bDescriptorType: interface
            number,    // bInterfaceNumber
            alternate, // bAlternateSetting
            endpoints, // bNumEndpoints
            255,       // bInterfaceClass: vendor specific
            subclass,  // bInterfaceSubClass
            0,         // bInterfaceProtocol
            0};        // iInterface
}

// The 9-byte audio form of an isochronous endpoint.
constexpr std::array<uint8_t, 9> isochronousEndpoint(uint8_t address, uint16_t maxPacket) {
    return {9,             // bLength
            5,             // bDescriptorType: endpoint
            address,       // bEndpointAddress
            0x05,          // bmAttributes: isochronous, asynchronous
            lo(maxPacket), // wMaxPacketSize
            hi(maxPacket),
            1,  // bInterval: every (micro)frame
            0,  // bRefresh
            0}; // bSynchAddress
}

constexpr std::array<uint8_t, 7> classSpecificEndpoint() {
    return {7,    // bLength
            0x25, // bDescriptorType: class-specific endpoint
            1,    // bDescriptorSubtype: general
            0x01, // bmAttributes: sampling frequency control
            0,    // bLockDelayUnits
            0,    // wLockDelay
            0};
}

constexpr std::array<uint8_t, 7> endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                                          uint8_t interval) {
    return {7,             // bLength
            5,             // bDescriptorType: endpoint
            address,       // bEndpointAddress
            attributes,    // bmAttributes
            lo(maxPacket), // wMaxPacketSize
            hi(maxPacket),
            interval}; // bInterval
}

constexpr auto streamingInterface(uint8_t number, uint8_t address, uint16_t maxPacket) {
    return concat(interfaceDescriptor(number, 0, 0, 2), //
                  interfaceDescriptor(number, 1, 1, 2), isochronousEndpoint(address, maxPacket),
                  classSpecificEndpoint(), //
                  interfaceDescriptor(number, 2, 1, 2), isochronousEndpoint(address, maxPacket),
                  classSpecificEndpoint());
}

constexpr auto configurationBody(uint16_t isoMaxPacket, uint16_t bulkMaxPacket,
                                 uint8_t interruptInterval) {
    return concat(interfaceDescriptor(0, 0, 0, 1),              // control
                  streamingInterface(1, 0x01, isoMaxPacket),    // playback
                  streamingInterface(2, 0x82, isoMaxPacket),    // capture
                  interfaceDescriptor(3, 0, 2, 3),              // MIDI and status port
                  endpoint(0x03, 0x02, bulkMaxPacket, 0),       // bulk OUT
                  endpoint(0x83, 0x03, 64, interruptInterval)); // interrupt IN, every 1 ms
}

template <size_t N> constexpr auto configuration(const std::array<uint8_t, N>& body) {
    constexpr uint16_t total = (uint16_t)(9 + N);
    const std::array<uint8_t, 9> header = {9,         // bLength
                                           2,         // bDescriptorType: configuration
                                           lo(total), // wTotalLength
                                           hi(total),
                                           4,    // bNumInterfaces
                                           1,    // bConfigurationValue
                                           0,    // iConfiguration
                                           0x80, // bmAttributes: bus powered
                                           250}; // bMaxPower: 500 mA
    return concat(header, body);
}

constexpr uint16_t kFullSpeedIsoMaxPacket = 50 * 6;
constexpr uint16_t kHighSpeedIsoMaxPacket = 26 * 6;

constexpr auto kFullSpeedConfiguration =
    configuration(configurationBody(kFullSpeedIsoMaxPacket, 64, 1));
// bInterval 4 at high speed: 2^(4-1) microframes, 1 ms.
constexpr auto kHighSpeedConfiguration =
    configuration(configurationBody(kHighSpeedIsoMaxPacket, 512, 4));

// Four interfaces: 9 + 2 x (3 x 9 + 2 x (9 + 7)) + (9 + 7 + 7) after the header.
static_assert(kFullSpeedConfiguration.size() == 9 + 9 + 2 * (3 * 9 + 2 * (9 + 7)) + (9 + 7 + 7));
static_assert(kFullSpeedConfiguration.size() == 159);
static_assert(kHighSpeedConfiguration.size() == kFullSpeedConfiguration.size());
static_assert(kFullSpeedConfiguration[2] + 256 * kFullSpeedConfiguration[3] ==
              kFullSpeedConfiguration.size());
static_assert(kHighSpeedConfiguration[2] + 256 * kHighSpeedConfiguration[3] ==
              kHighSpeedConfiguration.size());

// ---- The LX-420 layout: the HX-5100's interfaces, whose alternate 2
// declares its format (the driver synthesizes none for this product). The
// channel counts follow the device's mode (port register 2): bit 4 (mixer
// off) 2 out and 2 in; else bit 3 (six-channel mixer) 6 out and 4 in; else
// 4 out and 6 in. 24 bits in 3-byte subframes at 44.1 and 48 kHz.

constexpr std::array<uint8_t, 7> streamingGeneral(uint8_t terminal) {
    return {7,          // bLength
            0x24,       // bDescriptorType: class-specific interface
            1,          // bDescriptorSubtype: general
            terminal,   // bTerminalLink
            1,          // bDelay: one frame
            lo(0x0001), // wFormatTag: PCM
            hi(0x0001)};
}

constexpr std::array<uint8_t, 14> formatTypeOne(uint8_t channels) {
    return {14,        // bLength
            0x24,      // bDescriptorType: class-specific interface
            2,         // bDescriptorSubtype: format type
            1,         // bFormatType: type I
            channels,  // bNrChannels
            3,         // bSubframeSize
            24,        // bBitResolution
            2,         // bSamFreqType: two discrete rates
            lo(44100), // tSamFreq[0]: 44,100 Hz
            hi(44100), 0,
            lo(48000), // tSamFreq[1]: 48,000 Hz
            hi(48000), 0};
}

// Frames a packet carries at most at 48 kHz: a full-speed frame's 48 plus
// the frame pattern's slack, a microframe's 6 plus slack.
constexpr uint16_t kLX420FullSpeedFrames = 50;
constexpr uint16_t kLX420HighSpeedFrames = 8;

constexpr auto lx420StreamingInterface(uint8_t number, uint8_t address, uint8_t channels,
                                       uint16_t frames) {
    const uint16_t maxPacket = uint16_t(frames * 3 * channels);
    return concat(interfaceDescriptor(number, 0, 0, 2), //
                  interfaceDescriptor(number, 1, 1, 2), isochronousEndpoint(address, maxPacket),
                  classSpecificEndpoint(), //
                  interfaceDescriptor(number, 2, 1, 2), streamingGeneral(number),
                  formatTypeOne(channels), isochronousEndpoint(address, maxPacket),
                  classSpecificEndpoint());
}

constexpr auto lx420Configuration(uint8_t outChannels, uint8_t inChannels, bool highSpeed) {
    const uint16_t frames = highSpeed ? kLX420HighSpeedFrames : kLX420FullSpeedFrames;
    return configuration(
        concat(interfaceDescriptor(0, 0, 0, 1),                        // control
               lx420StreamingInterface(1, 0x01, outChannels, frames),  // playback
               lx420StreamingInterface(2, 0x82, inChannels, frames),   // capture
               interfaceDescriptor(3, 0, 2, 3),                        // MIDI and status port
               endpoint(0x03, 0x02, highSpeed ? 512 : 64, 0),          // bulk OUT
               endpoint(0x83, 0x03, 64, uint8_t(highSpeed ? 4 : 1)))); // interrupt IN, 1 ms
}

// By mode: mixer off, six-channel mixer, four-channel mixer; full then high speed.
constexpr decltype(lx420Configuration(2, 2, false)) kLX420Configurations[3][2] = {
    {lx420Configuration(2, 2, false), lx420Configuration(2, 2, true)},
    {lx420Configuration(6, 4, false), lx420Configuration(6, 4, true)},
    {lx420Configuration(4, 6, false), lx420Configuration(4, 6, true)},
};

// The HX-5100's size plus, on each streaming interface, the general and format records.
static_assert(kLX420Configurations[0][0].size() == kFullSpeedConfiguration.size() + 2 * (7 + 14));
static_assert(kLX420Configurations[2][1][2] + 256 * kLX420Configurations[2][1][3] ==
              kLX420Configurations[2][1].size());

constexpr std::array<uint8_t, 18> deviceDescriptor(uint16_t vendor, uint16_t product,
                                                   uint16_t release, bool hasSerial) {
    return {18,         // bLength
            1,          // bDescriptorType: device
            lo(0x0200), // bcdUSB 2.00 (at both speeds)
            hi(0x0200),
            0,          // bDeviceClass: per interface
            0,          // bDeviceSubClass
            0,          // bDeviceProtocol
            64,         // bMaxPacketSize0
            lo(vendor), // idVendor
            hi(vendor),
            lo(product), // idProduct
            hi(product),
            lo(release), // bcdDevice
            hi(release),
            1,                            // iManufacturer
            2,                            // iProduct
            (uint8_t)(hasSerial ? 3 : 0), // iSerialNumber
            1};                           // bNumConfigurations
}
static_assert(deviceDescriptor(0, 0, 0, false)[0] == deviceDescriptor(0, 0, 0, false).size());

constexpr std::array<uint8_t, 4> kLanguages = {4, 3, lo(0x0409), hi(0x0409)}; // English (US) only

} // namespace hx::usb::devices::hx5100
