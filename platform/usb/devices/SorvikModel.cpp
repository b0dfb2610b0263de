/*
 * Adds the Sorvik vendor requests (UID, name, channel maps, re-enumeration) to the HX-5100 model.
 * In the Farlane1 layout it serves its own descriptor and starts the clock through the base's rate
 * request. It checks and records each OUT packet's 104-byte header before the base plays the audio
 * after it, and sets the wire widths from the active alternates before each transfer. In the
 * control-plane layout OUT data is discarded and IN packets are empty. Accessors copy state under
 * mLock.
 */
#include "platform/usb/devices/SorvikModel.h"

#include <algorithm>
#include <cstring>

namespace hx::usb::devices {

using namespace StandardUSB;

namespace {

// Request types are matched as the whole bmRequestType byte.
constexpr uint8_t kVendorIn = kRequestDirectionIn | kRequestTypeVendor | kRequestRecipientDevice;
constexpr uint8_t kVendorOut = kRequestDirectionOut | kRequestTypeVendor | kRequestRecipientDevice;
constexpr uint8_t kVendorOutInterface =
    kRequestDirectionOut | kRequestTypeVendor | kRequestRecipientInterface;

// Extra header bytes run from 6 to 99. At most 2^18 = 262144 headers are recorded; later ones are
// still checked.
constexpr uint32_t kHeaderBytes = 104;
constexpr uint32_t kExtraFirst = 6, kExtraEnd = 100;
constexpr size_t kExtraPacketsKept = 1 << 18;

using Bytes = std::vector<uint8_t>;

void append(Bytes& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

// Interfaces 0 (output) and 1 (input): alternate 0 without endpoints, 1..7
// with one isochronous endpoint each and its class-specific descriptor.
Bytes farlane1Configuration(uint8_t speed) {
    // High speed advertises 1024-byte packets, other speeds 1023.
    const uint16_t maxPacket = speed == kUSBHostConnectionSpeedHigh ? 1024 : 1023;
    Bytes body;
    for (uint8_t number : {0, 1}) {
        const uint8_t address = number == 0 ? 0x01 : 0x82;
        append(body, {9, 4, number, 0, 0, 255, 0, 0, 0});
        for (uint8_t alt = 1; alt <= 7; ++alt) {
            append(body, {9, 4, number, alt, 1, 255, 0, 0, 0});
            append(body,
                   {9, 5, address, 0x05, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 1, 0, 0});
            // The class-specific endpoint record has attributes 0, unlike desc::audioEndpoint's
            // 0x01.
            append(body, {7, 0x25, 1, 0x00, 0, 0, 0});
        }
    }
    const uint16_t total = uint16_t(9 + body.size());
    Bytes out;
    append(out, {9, 2, uint8_t(total), uint8_t(total >> 8), 2, 1, 0, 0x80, 250});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

SorvikModel::SorvikModel(uint8_t speed, HX5100Identity identity, std::array<uint8_t, 8> uid,
                         std::string name, SorvikLayout layout)
    : HX5100Model(speed, std::move(identity)), mLayout(layout), mUID(uid) {
    // mName starts zeroed and takes at most 31 bytes, so a constructed name ends in a zero.
    std::memcpy(mName.data(), name.data(), std::min<size_t>(name.size(), 31));
    if (mLayout == SorvikLayout::Farlane1) {
        mConfiguration = farlane1Configuration(speed);
        // The first generation runs at 48 kHz only: its clock starts there.
        DeviceRequest rate{kRequestDirectionOut | kRequestTypeClass | kRequestRecipientEndpoint,
                           0x01, 0x0100, 0x01, 3};
        uint8_t bytes[3] = {0x80, 0xBB, 0x00};
        // Sent straight to the HX-5100 handler as a class request to endpoint 0x01.
        HX5100Model::classOrVendorRequest(rate, bytes);
    }
}

std::span<const uint8_t> SorvikModel::configurationDescriptor(uint8_t index) const {
    // The control-plane layout serves the HX-5100's descriptors for every index.
    if (mLayout != SorvikLayout::Farlane1) return HX5100Model::configurationDescriptor(index);
    if (index != 0) return {};
    return mConfiguration;
}

SorvikHeaderStats SorvikModel::headerStats() const {
    std::lock_guard<std::mutex> g(mLock);
    return mHeaders;
}

void SorvikModel::clearHeaders() {
    std::lock_guard<std::mutex> g(mLock);
    // Resetting mTotal lets the next header start a new total without counting badTotal;
    // resolution requests are kept.
    mHeaders = {};
    mTotal.reset();
    mOutHeaders.clear();
}

std::vector<SorvikModel::OutHeader> SorvikModel::outHeaders() const {
    std::lock_guard<std::mutex> g(mLock);
    return mOutHeaders;
}

std::vector<std::pair<uint8_t, uint16_t>> SorvikModel::resolutionRequests() const {
    std::lock_guard<std::mutex> g(mLock);
    return mResolutions;
}

void SorvikModel::checkHeader(const uint8_t* data, uint32_t length) {
    ++mHeaders.packets;
    // A short packet is counted, and nothing else in it is checked.
    if (length < kHeaderBytes) {
        ++mHeaders.shortPackets;
        return;
    }
    // A configuration without outputs sends the header alone.
    const uint32_t frameBytes = kHX5100Channels * (mOutSampleBytes ? mOutSampleBytes : 3);
    // With 6-byte frames a 392-byte packet gives (392 − 104) / 6 = 48 frames; a header-only packet
    // skips the frame check.
    const uint32_t frames = (length - kHeaderBytes) / frameBytes;
    if (length > kHeaderBytes && data[0] != frames) ++mHeaders.badFrames;
    const uint32_t total =
        uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
    // The first header after construction or clearHeaders sets the total unchecked. After a total
    // of 480, a packet of 48 frames must announce 528.
    if (mTotal && total != *mTotal + data[0]) ++mHeaders.badTotal;
    mTotal = total;
    if (data[100] || data[101] || data[102] || data[103]) ++mHeaders.badTail;
    // Two extra bytes a frame, at most 94: 10 frames check bytes 6..25, and 48 frames check bytes
    // 6..99.
    const uint32_t written = std::min<uint32_t>(2u * data[0], kExtraEnd - kExtraFirst);
    uint8_t first = 255;
    // Byte 1 must give the offset from byte 6 of the first non-zero extra byte in that range, or
    // 255 when all are zero.
    for (uint32_t i = 0; i < written; ++i)
        if (data[kExtraFirst + i]) {
            first = uint8_t(i);
            break;
        }
    if (data[1] != first) ++mHeaders.badIndex;
    if (mOutHeaders.size() < kExtraPacketsKept)
        mOutHeaders.push_back(
            {data[0], total,
             std::vector<uint8_t>(data + kExtraFirst, data + kExtraFirst + written)});
}

std::string SorvikModel::name() const {
    std::lock_guard<std::mutex> g(mLock);
    return std::string(reinterpret_cast<const char*>(mName.data()),
                       strnlen(reinterpret_cast<const char*>(mName.data()), 32));
}

std::vector<uint8_t> SorvikModel::channelMap(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mMaps.find(interfaceNumber);
    return it == mMaps.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<uint8_t> SorvikModel::mapOrder() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMapOrder;
}

ControlResult SorvikModel::classOrVendorRequest(const DeviceRequest& setup, uint8_t* data) {
    if (setup.bmRequestType == kVendorIn && setup.bRequest == 0 && setup.wValue == 0 &&
        setup.wIndex == 0) {
        // Any length but exactly 8 stalls.
        if (setup.wLength != mUID.size()) return ControlResult::stall();
        std::memcpy(data, mUID.data(), mUID.size());
        return ControlResult::ok((uint32_t)mUID.size());
    }
    if (setup.bRequest == 1 && setup.wValue == 0 && setup.wIndex == 0 &&
        (setup.bmRequestType == kVendorIn || setup.bmRequestType == kVendorOut)) {
        if (setup.wLength != mName.size()) return ControlResult::stall();
        // A write copies all 32 bytes, which need not end in a zero; name() stops at 32.
        if (setup.bmRequestType == kVendorIn)
            std::memcpy(data, mName.data(), mName.size());
        else
            std::memcpy(mName.data(), data, mName.size());
        return ControlResult::ok((uint32_t)mName.size());
    }
    if (setup.bmRequestType == kVendorOutInterface && setup.bRequest == 1 && setup.wValue == 0) {
        if (setup.wLength != 8) return ControlResult::stall();
        // A later map for the same interface (wIndex low byte) replaces the earlier one, while
        // mapOrder records every arrival, repeats included.
        mMaps[(uint8_t)setup.wIndex].assign(data, data + 8);
        mMapOrder.push_back((uint8_t)setup.wIndex);
        return ControlResult::ok(8);
    }
    // Only the Farlane1 layout, interfaces 0 and 1, with no data stage; other such requests fall
    // through to the HX-5100.
    if (mLayout == SorvikLayout::Farlane1 && setup.bmRequestType == kVendorOutInterface &&
        setup.bRequest == 0 && setup.wLength == 0 && setup.wIndex <= 1) {
        const uint16_t resolution = setup.wValue; // the request record is packed
        mResolutions.emplace_back(uint8_t(setup.wIndex), resolution);
        return ControlResult::ok();
    }
    if (setup.bmRequestType == kVendorOut && setup.bRequest == 0x03 && setup.wValue == 0 &&
        setup.wIndex == 0) {
        // A data stage stalls.
        if (setup.wLength != 0) return ControlResult::stall();
        requestReEnumeration();
        return ControlResult::ok();
    }
    return HX5100Model::classOrVendorRequest(setup, data);
}

namespace {

// Bytes a sample on a first-generation alternate: 2, 4 and 6 carry 16 bits,
// 3, 5 and 7 24 bits; 0 for the idle alternate 1 or none.
uint32_t farlane1SampleBytes(std::optional<uint8_t> alternate) {
    // Alternate 1 (idle) or none gives 0; 2, 4 and 6 give 2 bytes, and 3, 5 and 7 give 3.
    if (!alternate || *alternate < 2 || *alternate > 7) return 0;
    return *alternate % 2 == 0 ? 2 : 3;
}

} // namespace

void SorvikModel::followAlternates() {
    mOutSampleBytes = farlane1SampleBytes(alternateLocked(0));
    // Input interface 1's width is passed first, then the output's.
    setWireFormatLocked(farlane1SampleBytes(alternateLocked(1)), mOutSampleBytes);
}

IsochResult SorvikModel::streamOut(uint8_t address, const IsochSlot& slot, const uint8_t* data,
                                   uint32_t length) {
    if (mLayout != SorvikLayout::Farlane1) return {kIOReturnSuccess, length};
    if (address != 0x01 || deepSleeping()) return {kIOReturnNotResponding, 0};
    followAlternates();
    checkHeader(data, length);
    // A packet shorter than the header plays nothing, yet the whole length is reported taken.
    if (length >= kHeaderBytes)
        HX5100Model::streamOut(address, slot, data + kHeaderBytes, length - kHeaderBytes);
    return {kIOReturnSuccess, length};
}

IsochResult SorvikModel::streamIn(uint8_t address, const IsochSlot& slot, uint8_t* data,
                                  uint32_t capacity) {
    if (mLayout != SorvikLayout::Farlane1) return {kIOReturnSuccess, 0};
    followAlternates();
    return HX5100Model::streamIn(address, slot, data, capacity);
}

} // namespace hx::usb::devices
