/*
 * Models the bulk-protocol device. Its configuration descriptor is built from the layout: output,
 * keep-alive and MIDI endpoints on interface 0, input on interface 1, using bulk or interrupt
 * transfers. Endpoint requests set the sampling frequency, and register 0 writes set the input DMA
 * width. Output packets are decoded by the brava, fifth-lane or bit-slice codec into the playback
 * FIFO, and their MIDI/control byte pairs are recorded; MIDI bytes are queued to come back on the
 * MIDI-in endpoint. Input packets are captured frames encoded block by block. The FIFO capacity is
 * re-capped from the current rate and the output packet size whenever either the rate or the
 * config changes.
 */
#include "platform/usb/devices/BulkProtocolModel.h"

#include "platform/usb/devices/BitSliceCodec.h"
#include "platform/usb/devices/BravaCodec.h"
#include "platform/usb/devices/RequestTypes.h"
#include "platform/usb/devices/StreamingDescriptors.h"

#include <algorithm>
#include <cstring>

namespace hx::usb::devices {

using namespace requests;

namespace {

// The same list feeds the descriptor's format entries and the SET_CUR check, so the device accepts
// exactly the rates it advertises.
constexpr std::initializer_list<uint32_t> kRates = {44100, 48000, 88200, 96000};
// Once this many pairs are kept, later pairs are still counted in the stats but no longer stored.
constexpr size_t kMidiControlKept = 65536;

bool rateOffered(uint32_t rate) {
    return std::find(kRates.begin(), kRates.end(), rate) != kRates.end();
}

// The interrupt layout uses transfer type 0x03, with 964-byte output and 1024-byte input packets.
// The bulk layout uses type 0x02 with 512 bytes. The keep-alive endpoint is isochronous (0x05)
// with 8 bytes.
std::vector<uint8_t> buildConfiguration(const BulkProtocolLayout& l) {
    desc::Bytes body;
    const bool irq = l.interruptTransfers;
    // 0: output.
    desc::interface(body, 0, 0, 0, 1, 2);
    // Alternate setting 0 declares no endpoints; alternate setting 1 declares the three that
    // follow.
    desc::interface(body, 0, 1, 3, 1, 2);
    desc::format(body, 1, (uint8_t)l.outputChannels, 4, 24, kRates);
    desc::endpoint(body, BulkProtocolModel::kBulkOut, irq ? 0x03 : 0x02, irq ? 964 : 512,
                   irq ? 1 : 0);
    desc::endpoint(body, BulkProtocolModel::kKeepAlive, 0x05, 8, 1, true);
    desc::audioEndpoint(body);
    desc::endpoint(body, BulkProtocolModel::kMidiIn, 0x03, 64, 4);
    // 1: input.
    desc::interface(body, 1, 0, 0, 1, 2);
    desc::interface(body, 1, 1, 1, 1, 2);
    desc::format(body, 2, (uint8_t)l.inputChannels, 4, 24, kRates);
    desc::endpoint(body, BulkProtocolModel::kBulkIn, irq ? 0x03 : 0x02, irq ? 1024 : 512,
                   irq ? 1 : 0);
    return desc::configuration(2, body);
}

} // namespace

BulkProtocolModel::BulkProtocolModel(HX5100Identity identity, BulkProtocolLayout layout)
    : ChannelStreamModel(kUSBHostConnectionSpeedHigh, std::move(identity)), mLayout(layout),
      mConfiguration(buildConfiguration(layout)) {
    ChannelStreamConfig config;
    // The FIFO is limited to what fifoFramesAt gives for the power-on rate and this layout's
    // frames per output packet. setChannels then restarts the stream.
    config.fifoCapacityFrames = fifoFramesAt(mRate, outFrames());
    mStream.configure(config);
    mStream.setChannels(layout.inputChannels, layout.outputChannels);
}

std::span<const uint8_t> BulkProtocolModel::configurationDescriptor(uint8_t index) const {
    if (index != 0) return {};
    return mConfiguration;
}

void BulkProtocolModel::configureChannels(const ChannelStreamConfig& config) {
    std::lock_guard<std::mutex> g(mLock);
    mStream.configure(config);
    // The requested capacity is kept apart from the applied one, so a later rate change can re-cap
    // from the request. For example, asking for 100000 frames while the limit is 2000 applies
    // 2000.
    mAskedFifoFrames = config.fifoCapacityFrames;
    capFifo();
    mStream.restart();
}

void BulkProtocolModel::capFifo() {
    // The current config is copied so that only the capacity changes and the source, clock and
    // start settings stay as configured.
    ChannelStreamConfig c = mStream.config();
    c.fifoCapacityFrames = std::min(mAskedFifoFrames, fifoFramesAt(mRate, outFrames()));
    mStream.configure(c);
}

uint32_t BulkProtocolModel::rate() const {
    std::lock_guard<std::mutex> g(mLock);
    return mRate;
}

uint32_t BulkProtocolModel::dmaUnitBytes() const {
    std::lock_guard<std::mutex> g(mLock);
    return mUnitBytes;
}

uint32_t BulkProtocolModel::inFramesPerBlock() const {
    return mLayout.brava ? brava::framesPerBlock(mLayout.inputChannels)
                         : bitslice::framesPerBlock(mUnitBytes);
}

uint32_t BulkProtocolModel::inFrames() const {
    // Frames per block times the number of whole blocks in an input packet.
    return inFramesPerBlock() * (inPacketBytes() / bitslice::kBlockBytes);
}

uint32_t BulkProtocolModel::outFrames() const {
    if (mLayout.brava) return brava::framesPerOutPacket(mLayout.outputChannels);
    // Bit-slice packets hold 10 frames in the bulk layout and 20 in the 964-byte interrupt layout,
    // matching the two 482-byte halves that outFrameOffset addresses.
    return mLayout.interruptTransfers ? 20 : 10;
}

uint32_t BulkProtocolModel::inFramesPerPacket() const {
    std::lock_guard<std::mutex> g(mLock);
    return inFrames();
}

uint32_t BulkProtocolModel::outFramesPerPacket() const {
    return outFrames();
}

BulkProtocolStats BulkProtocolModel::stats() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStats;
}

std::vector<std::pair<uint8_t, uint8_t>> BulkProtocolModel::midiControlBytes() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMidiControl;
}

ControlResult BulkProtocolModel::classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                                      uint8_t* data) {
    const bool endpointRequest =
        setup.bmRequestType == kClassEndpointIn || setup.bmRequestType == kClassEndpointOut;
    // Sampling-frequency requests are answered on endpoint 0 and on each of the three streaming
    // endpoints. Other endpoint indices fall through to the base model.
    if (endpointRequest && (setup.wIndex == 0 || setup.wIndex == kBulkIn ||
                            setup.wIndex == kBulkOut || setup.wIndex == kKeepAlive))
        return frequencyRequest(setup, data);
    const ControlResult r = HX5100Model::classOrVendorRequest(setup, data);
    // Register 0 also carries the DMA width of the input stream.
    if (r.status == kIOReturnSuccess && setup.bmRequestType == kVendorOut &&
        setup.bRequest == 0x49 && setup.wIndex == 0) {
        const uint32_t unit = (setup.wValue & 0x20) ? 1 : 2;
        // The stream restarts only when the width actually changes. The fifth-lane decoder
        // restarts on every write.
        if (unit != mUnitBytes) mStream.restart();
        mUnitBytes = unit;
        // The host writes it at every run's start, where its carried
        // fifth-lane sample starts over at 0.
        mFifthLane.restart();
    }
    return r;
}

ControlResult BulkProtocolModel::frequencyRequest(const StandardUSB::DeviceRequest& setup,
                                                  uint8_t* data) {
    // A wrong selector or a length other than 3 stalls.
    if (setup.wValue != kSamplingFrequencyControl || setup.wLength != 3)
        return ControlResult::stall();
    if (setup.bmRequestType == kClassEndpointIn && setup.bRequest == kGetCur) {
        put24(data, mRate);
        return ControlResult::ok(3);
    }
    // A set is accepted only as a class-endpoint-out SET_CUR carrying a listed rate. Anything else
    // stalls and leaves the rate unchanged.
    if (setup.bmRequestType != kClassEndpointOut || setup.bRequest != kSetCur)
        return ControlResult::stall();
    const uint32_t rate = get24(data);
    if (!rateOffered(rate)) return ControlResult::stall();
    if (rate != mRate) mStream.restart();
    mRate = rate;
    // capFifo runs even when the rate is unchanged, because the cap depends on the rate.
    capFifo();
    return ControlResult::ok(3);
}

IsochResult BulkProtocolModel::streamOut(uint8_t address, const IsochSlot& slot, const uint8_t*,
                                         uint32_t length) {
    if (address != kKeepAlive || deepSleeping()) return {kIOReturnNotResponding, 0};
    // The first packet after a reset only sets the reference unit. Later, with a period of 8
    // units, a packet at unit 124 following one at unit 100 adds 24 / 8 - 1 = 2 missed packets.
    if (mLastKeepAliveUnit && slot.unit > *mLastKeepAliveUnit + slot.periodUnits)
        mStats.keepAliveGaps += (slot.unit - *mLastKeepAliveUnit) / slot.periodUnits - 1;
    mLastKeepAliveUnit = slot.unit;
    ++mStats.keepAlivePackets;
    return {kIOReturnSuccess, length};
}

// This layout has no isochronous input endpoint.
IsochResult BulkProtocolModel::streamIn(uint8_t, const IsochSlot&, uint8_t*, uint32_t) {
    return {kIOReturnNotResponding, 0};
}

IsochResult BulkProtocolModel::bulkIn(uint8_t address, uint64_t frame, uint8_t* data,
                                      uint32_t capacity) {
    if (address == kMidiIn) {
        if (deepSleeping()) return {kIOReturnNotResponding, 0};
        const uint32_t n = midiLoopIn(data, capacity);
        // NotReady means no loop bytes are queued or the buffer is too small for one loop packet.
        return n ? IsochResult{kIOReturnSuccess, n} : IsochResult{kIOReturnNotReady, 0};
    }
    if (address != kBulkIn || deepSleeping()) return {kIOReturnNotResponding, 0};
    if (auto fault = mKnobs.take(address, frame)) return *fault;
    mStream.advance(mRate, transferUnit());
    const uint32_t frames = inFrames();
    // A packet is sent only once a whole packet's frames are captured. Otherwise nothing is
    // consumed.
    if (mStream.captureAvailable() < frames || capacity < inPacketBytes())
        return {kIOReturnNotReady, 0};
    const uint32_t ins = mLayout.inputChannels;
    uint32_t* samples = sampleScratch((size_t)frames * ins);
    mStream.takeCapture(frames, samples);
    const uint32_t perBlock = inFramesPerBlock();
    // Each block encodes its own consecutive run of frames, `perBlock` frames into each block.
    for (uint32_t b = 0; b < inPacketBytes() / bitslice::kBlockBytes; ++b) {
        const uint32_t* block = samples + (size_t)b * perBlock * ins;
        uint8_t* out = data + (size_t)b * bitslice::kBlockBytes;
        if (mLayout.brava)
            brava::encodeInputBlock(block, ins, out);
        else
            bitslice::encodeInputBlock(block, ins, mUnitBytes, out);
    }
    ++mStats.inPackets;
    return {kIOReturnSuccess, mKnobs.packetLimit(address, inPacketBytes())};
}

IsochResult BulkProtocolModel::bulkOut(uint8_t address, uint64_t frame, const uint8_t* data,
                                       uint32_t length) {
    if (address != kBulkOut || deepSleeping()) return {kIOReturnNotResponding, 0};
    if (auto fault = mKnobs.take(address, frame)) return *fault;
    mStream.advance(mRate, transferUnit());
    const uint32_t frames = outFrames();
    // A full FIFO refuses the whole packet before anything is counted, so the host has to resend
    // it.
    if (mStream.fifoRoom() < frames) return {kIOReturnNotReady, 0};
    ++mStats.outPackets;
    const bool int964 = mLayout.interruptTransfers;
    // A short packet is counted as bad and acknowledged, but none of its audio or MIDI is used.
    if (length < (int964 ? 964u : 482u)) {
        ++mStats.outBadPackets;
        return {kIOReturnSuccess, length};
    }
    uint32_t* samples = sampleScratch((size_t)frames * mLayout.outputChannels);
    if (mLayout.brava)
        brava::decodeOutputPacket(data, mLayout.outputChannels, samples);
    else if (mLayout.fifthLane && mLayout.outputChannels == 10)
        mFifthLane.decode(data, int964, frames, samples, nullptr);
    else
        bitslice::decodeOutputFrames(data, int964, frames, mLayout.outputChannels, samples);
    mStream.queuePlayback(samples, frames);
    // The interrupt packet carries two MIDI/control pairs, one per 482-byte half. The bulk packet
    // carries one.
    if (int964) {
        recordMidiControl(data[432], data[433], frame);
        recordMidiControl(data[914], data[915], frame);
    } else {
        recordMidiControl(data[480], data[481], frame);
    }
    return {kIOReturnSuccess, length};
}

uint64_t BulkProtocolModel::midiLastFrame() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMidiLastFrame;
}

uint32_t BulkProtocolModel::midiLoopPacketBytes() const {
    std::lock_guard<std::mutex> g(mLock);
    // This must agree with midiLoopIn: 4 MIDI bytes at up to 48 kHz, otherwise 2 with interrupt
    // transfers or 1 with bulk.
    return mRate <= 48000 ? 4 : mLayout.interruptTransfers ? 2 : 1;
}

uint32_t BulkProtocolModel::midiLoopIn(uint8_t* data, uint32_t capacity) {
    if (mMidiLoop.empty()) return 0;
    const uint32_t midi = mRate <= 48000 ? 4 : mLayout.interruptTransfers ? 2 : 1;
    const bool control = midi != 2;
    // The 4- and 1-byte forms add a trailing 0xFF control byte, so at 96 kHz with bulk transfers a
    // loop packet is 2 bytes.
    const uint32_t length = midi + (control ? 1 : 0);
    if (capacity < length) return 0;
    // Slots left unfilled stay 0xFD, the same value recordMidiControl reads as "no MIDI byte".
    std::memset(data, 0xFD, midi);
    for (uint32_t i = 0; i < midi && !mMidiLoop.empty(); ++i) {
        data[i] = mMidiLoop.front();
        mMidiLoop.pop_front();
    }
    if (control) data[midi] = 0xFF;
    return length;
}

void BulkProtocolModel::recordMidiControl(uint8_t midi, uint8_t control, uint64_t frame) {
    // 0xFD marks an empty MIDI slot and 0xFF an idle control byte. Each pair is stored, idle or
    // not, until the limit is reached.
    if (midi != 0xFD) {
        ++mStats.midiBytes;
        mMidiLoop.push_back(midi);
        mMidiLastFrame = frame;
    }
    if (control != 0xFF) ++mStats.controlBytes;
    if (mMidiControl.size() < kMidiControlKept) mMidiControl.emplace_back(midi, control);
}

void BulkProtocolModel::onBusReset() {
    HX5100Model::onBusReset();
    mStream.restart();
    mFifthLane.restart();
    mLastKeepAliveUnit.reset();
    // Only a bus reset drops MIDI bytes still waiting to loop back; SET_CONFIGURATION keeps them.
    mMidiLoop.clear();
}

void BulkProtocolModel::onSetConfiguration(uint8_t value) {
    HX5100Model::onSetConfiguration(value);
    mStream.restart();
    mFifthLane.restart();
    mLastKeepAliveUnit.reset();
}

} // namespace hx::usb::devices
