/*
 * Simulates a high-speed device with five vendor-specific interfaces: an input and an output
 * streaming interface, a MIDI loop and a bulk echo pair. Each streaming packet has a header: byte
 * 0 is a frame count, byte 1 an index, bytes 2 and 3 a big-endian counter, and bytes 4 to 31 may
 * carry extra bytes. Big-endian 32-bit samples follow the header. bulkIn takes captured frames
 * from the shared channel stream and stamps the counter. bulkOut runs checkHeader on each packet
 * and then queues its samples for playback. Both first advance the stream to bus time, and a bus
 * reset or SET_CONFIGURATION restarts the stream and the counters.
 */
#include "platform/usb/devices/Farlane2Model.h"

#include "platform/usb/devices/HX5100Midi.h"
#include "platform/usb/devices/StreamingDescriptors.h"

#include <algorithm>
#include <cstring>

namespace hx::usb::devices {

namespace {

// bmRequestType of a vendor request, device to host, addressed to an interface.
constexpr uint8_t kVendorInInterface = 0xC1;
// Cap on how many packets' extra bytes are stored; the extraPackets count goes on past it.
constexpr size_t kExtraKept = 4096;

// Interfaces 1 and 2 have an endpointless alternate 0 and an alternate 1 with one endpoint
// (attributes 0x03, bInterval 1) sized 32 bytes plus 28 per channel, so 2 channels give 88 bytes.
std::vector<uint8_t> buildConfiguration(uint32_t ins, uint32_t outs) {
    desc::Bytes body;
    desc::interface(body, 0, 0, 0, 255, 0);
    desc::interface(body, 1, 0, 0, 255, 0);
    desc::interface(body, 1, 1, 1, 255, 0);
    desc::endpoint(body, Farlane2Model::kIn, 0x03, (uint16_t)(32 + 28 * ins), 1);
    desc::interface(body, 2, 0, 0, 255, 0);
    desc::interface(body, 2, 1, 1, 255, 0);
    desc::endpoint(body, Farlane2Model::kOut, 0x03, (uint16_t)(32 + 28 * outs), 1);
    desc::interface(body, 3, 0, 2, 255, 0);
    desc::endpoint(body, HX5100Midi::kInEndpoint, 0x03, 64, 4);
    desc::endpoint(body, HX5100Midi::kOutEndpoint, 0x02, 512, 0);
    desc::interface(body, 4, 0, 2, 255, 0);
    desc::endpoint(body, VendorEcho::kOut, 0x02, VendorEcho::kMaxPacket, 0);
    desc::endpoint(body, VendorEcho::kIn, 0x02, VendorEcho::kMaxPacket, 0);
    return desc::configuration(5, body);
}

} // namespace

Farlane2Model::Farlane2Model(HX5100Identity identity, std::array<uint8_t, 8> uid, std::string name,
                             uint32_t inputChannels, uint32_t outputChannels)
    : ChannelStreamModel(kUSBHostConnectionSpeedHigh, std::move(identity), uid, std::move(name)),
      mIns(inputChannels), mOuts(outputChannels),
      mConfiguration(buildConfiguration(inputChannels, outputChannels)) {
    // The FIFO starts at the device's own depth, kFifoFrames.
    ChannelStreamConfig config;
    config.fifoCapacityFrames = kFifoFrames;
    mStream.configure(config);
    mStream.setChannels(mIns, mOuts);
    // Interface 3 is a plain MIDI loop on this device.
    setMidiLoop(true);
}

void Farlane2Model::configureChannels(const ChannelStreamConfig& config) {
    std::lock_guard<std::mutex> g(mLock);
    ChannelStreamConfig small = config;
    // A test may ask for a shallower FIFO but never a deeper one than kFifoFrames; the stream then
    // restarts under the new settings.
    small.fifoCapacityFrames = std::min(config.fifoCapacityFrames, kFifoFrames);
    mStream.configure(small);
    mStream.restart();
}

std::span<const uint8_t> Farlane2Model::configurationDescriptor(uint8_t index) const {
    if (index != 0) return {};
    return mConfiguration;
}

Farlane2Stats Farlane2Model::stats() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStats;
}

std::vector<std::array<uint8_t, 28>> Farlane2Model::extraBytes() const {
    std::lock_guard<std::mutex> g(mLock);
    return mExtra;
}

uint64_t Farlane2Model::echoBytes() const {
    std::lock_guard<std::mutex> g(mLock);
    return mEcho.bytesSent();
}

void Farlane2Model::sendSixFramePackets(uint32_t packets) {
    std::lock_guard<std::mutex> g(mLock);
    // Adds to any count still pending rather than replacing it.
    mSixFrameLeft += packets;
}

ControlResult Farlane2Model::classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                                  uint8_t* data) {
    // Requests 17 and 18 need wValue 0, a one-byte reply and wIndex 1 (input) or 2 (output); 18
    // always answers 1 and 17 answers that side's channel count, so 17 with wIndex 2 on a 2-in,
    // 6-out device answers 6.
    if (setup.bmRequestType == kVendorInInterface &&
        (setup.bRequest == 17 || setup.bRequest == 18)) {
        if (setup.wValue != 0 || setup.wLength != 1 || (setup.wIndex != 1 && setup.wIndex != 2))
            return ControlResult::stall();
        data[0] = setup.bRequest == 18 ? 1 : (uint8_t)(setup.wIndex == 1 ? mIns : mOuts);
        return ControlResult::ok(1);
    }
    // Every other request goes to the base model.
    return SorvikModel::classOrVendorRequest(setup, data);
}

IsochResult Farlane2Model::bulkIn(uint8_t address, uint64_t frame, uint8_t* data,
                                  uint32_t capacity) {
    // The echo endpoint returns what reached its OUT side and answers NotReady when it holds
    // nothing.
    if (address == VendorEcho::kIn) {
        const uint32_t n = mEcho.in(data, capacity);
        return n ? IsochResult{kIOReturnSuccess, n} : IsochResult{kIOReturnNotReady, 0};
    }
    if (address != kIn) return SorvikModel::bulkIn(address, frame, data, capacity);
    if (deepSleeping()) return {kIOReturnNotResponding, 0};
    if (auto fault = mKnobs.take(address, frame)) return *fault;
    // Brings the capture side up to the current bus time before checking that a full packet's
    // frames are there.
    mStream.advance(kRate, transferUnit());
    // Too few frames or too small a buffer yields NotReady without consuming anything.
    if (mStream.captureAvailable() < kFramesPerPacket || capacity < inPacketBytes())
        return {kIOReturnNotReady, 0};
    uint32_t* samples = sampleScratch(kFramesPerPacket * mIns);
    mStream.takeCapture(kFramesPerPacket, samples);
    std::memset(data, 0, kHeaderBytes);
    // The counter advances before it is written, so the first packet after a reset carries
    // kFramesPerPacket, and it wraps at 65536.
    mInCounter = (uint16_t)(mInCounter + kFramesPerPacket);
    data[0] = (uint8_t)kFramesPerPacket;
    // While the knob has packets left, byte 0 claims 6 frames though the packet still carries
    // kFramesPerPacket of them.
    if (mSixFrameLeft) {
        --mSixFrameLeft;
        data[0] = 6;
    }
    // 0xFF means no extra bytes, the same meaning checkHeader gives it on the way out.
    data[1] = 0xFF;
    data[2] = (uint8_t)(mInCounter >> 8);
    data[3] = (uint8_t)mInCounter;
    packSamples(samples, kFramesPerPacket * mIns, SampleWire::BigEndian32High, data + kHeaderBytes);
    ++mStats.inPackets;
    // The knobs may report a shorter length than the full packet.
    return {kIOReturnSuccess, mKnobs.packetLimit(address, inPacketBytes())};
}

IsochResult Farlane2Model::bulkOut(uint8_t address, uint64_t frame, const uint8_t* data,
                                   uint32_t length) {
    if (address == VendorEcho::kOut) {
        mEcho.out(data, length);
        return {kIOReturnSuccess, length};
    }
    if (address != kOut) return SorvikModel::bulkOut(address, frame, data, length);
    if (deepSleeping()) return {kIOReturnNotResponding, 0};
    if (auto fault = mKnobs.take(address, frame)) return *fault;
    mStream.advance(kRate, transferUnit());
    // A full FIFO rejects the packet before its header is counted.
    if (mStream.fifoRoom() < kFramesPerPacket) return {kIOReturnNotReady, 0};
    checkHeader(data, length);
    // A short packet is acknowledged and its header counted, but its samples are dropped.
    if (length < outPacketBytes()) return {kIOReturnSuccess, length};
    uint32_t* samples = sampleScratch(kFramesPerPacket * mOuts);
    unpackSamples(data + kHeaderBytes, kFramesPerPacket * mOuts, SampleWire::BigEndian32High,
                  samples);
    mStream.queuePlayback(samples, kFramesPerPacket);
    return {kIOReturnSuccess, length};
}

void Farlane2Model::checkHeader(const uint8_t* data, uint32_t length) {
    Farlane2HeaderStats& h = mStats.out;
    ++h.packets;
    // A wrong size is counted, yet the header is still checked whenever the packet is at least
    // kHeaderBytes long.
    if (length != outPacketBytes()) ++h.badSize;
    if (length < kHeaderBytes) return;
    if (data[0] != kFramesPerPacket) ++h.badFrames;
    const uint8_t* extra = data + 4;
    const auto first = std::find_if(extra, extra + 28, [](uint8_t b) { return b != 0; });
    // The index names the first nonzero byte among the 28 after offset 4, or 0xFF when all are
    // zero; a packet whose first nonzero extra byte sits at offset 9 must carry 5 in byte 1.
    const uint8_t index = first == extra + 28 ? 0xFF : (uint8_t)(first - extra);
    if (data[1] != index) ++h.badIndex;
    const uint16_t counter = (uint16_t)(data[2] << 8 | data[3]);
    // Each counter must equal the last plus kFramesPerPacket, modulo 65536, starting from 0 after
    // a reset; the received value is kept even when wrong, so one jump counts once rather than on
    // every later packet.
    const uint16_t expected = (uint16_t)(mOutCounter.value_or(0) + kFramesPerPacket);
    if (counter != expected) ++h.badCounter;
    mOutCounter = counter;
    if (index != 0xFF) {
        ++h.extraPackets;
        if (mExtra.size() < kExtraKept) {
            std::array<uint8_t, 28> e;
            std::copy(extra, extra + 28, e.begin());
            mExtra.push_back(e);
        }
    }
}

void Farlane2Model::onBusReset() {
    SorvikModel::onBusReset();
    mStream.restart();
    // Unlike onSetConfiguration, a bus reset also clears the echo buffer.
    mEcho.reset();
    mInCounter = 0;
    // Cleared so the next out packet is checked against kFramesPerPacket again.
    mOutCounter.reset();
}

void Farlane2Model::onSetConfiguration(uint8_t value) {
    SorvikModel::onSetConfiguration(value);
    mStream.restart();
    mInCounter = 0;
    mOutCounter.reset();
}

} // namespace hx::usb::devices
