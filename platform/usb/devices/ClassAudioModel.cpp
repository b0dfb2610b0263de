/*
 * Builds USB audio configuration descriptors from a layout and answers the control and isochronous
 * traffic of two device models. ClassAudioModel describes a control interface, two or three
 * streaming interfaces whose alternates carry 16- or 24-bit samples, and an optional HID
 * interface. It keeps volume, mute and selector state per unit for class interface requests,
 * handles a few vendor requests, and redirects rate requests sent to extra endpoints onto endpoint
 * 0x01. Before each isochronous packet it takes the wire format from the current alternates.
 * ClassOutputModel is an output-only full-speed device: each OUT packet advances the ChannelStream
 * clock, is unpacked, is checked against the ramp and is queued for playback.
 */
#include "platform/usb/devices/ClassAudioModel.h"

#include "platform/usb/devices/HX5100Descriptors.h"
#include "platform/usb/devices/RequestTypes.h"
#include "platform/usb/devices/StreamingDescriptors.h"

#include <algorithm>
#include <cstring>

namespace hx::usb::devices {

using namespace StandardUSB;

namespace {

using namespace requests;
constexpr uint8_t kMuteControl = 1, kVolumeControl = 2;
// 50 frames of six bytes (24-bit stereo: two channels of three bytes), 300 bytes a packet.
constexpr uint16_t kMaxPacket = 50 * 6;
// Up to 98 frames of 16-bit stereo: a 1 ms packet at 96 kHz with room to
// spare (and more than the 24-bit alternates need at 48 kHz).
constexpr uint16_t kHighRatesMaxPacket = 98 * 4;

using Bytes = std::vector<uint8_t>;

// Adds the listed bytes in order at the end, so descriptors come out in the order the builders
// call this.
void append(Bytes& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

// An audio interface of that subclass, or vendor-specific (255/0/0).
void interfaceDescriptor(Bytes& out, uint8_t number, uint8_t alternate, uint8_t endpoints,
                         uint8_t subclass, bool vendor) {
    // Standard interface descriptor: length 9, type 4, number, alternate, endpoint count, class,
    // subclass, and zero protocol and string. The vendor form also zeroes the subclass.
    append(out, {9, 4, number, alternate, endpoints, //
                 uint8_t(vendor ? 255 : 1),          // bInterfaceClass: vendor or audio
                 uint8_t(vendor ? 0 : subclass), 0, 0});
}

// Alternates 1 (16 bits) and 2 (24 bits) of a streaming interface.
void streamingInterface(Bytes& out, uint8_t number, uint8_t address, uint8_t terminal,
                        const ClassAudioLayout& layout) {
    // Alternate 0 has no endpoint, so selecting it stops the stream; alternates 1 and 2 each have
    // one isochronous endpoint.
    const ClassAudioLayout::ClassEndpoint classEndpoint = layout.classEndpoint;
    interfaceDescriptor(out, number, 0, 0, 2, layout.vendorSpecific);
    const uint8_t bits[] = {16, 24};
    for (uint8_t alt = 1; alt <= 2; ++alt) {
        interfaceDescriptor(out, number, alt, 1, 2, layout.vendorSpecific);
        append(out, {7, 0x24, 1, terminal, 1, 0x01, 0x00}); // AS_GENERAL: terminal, delay, PCM
        const uint8_t b = bits[alt - 1];
        // High rates apply only to the 16-bit alternate. With highRates the alternate-1 format
        // descriptor lists four rates (length 8 + 3*4 = 20); alternate 2 lists two (length 14).
        const bool highRates = layout.highRates && b == 16;
        const uint8_t rates = highRates ? 4 : 2;
        append(out, {uint8_t(8 + 3 * rates), 0x24, 2, 1, // FORMAT_TYPE I
                     2, uint8_t(b / 8), b,               // channels, subframe, bits
                     rates,                              // discrete rates
                     0x44, 0xAC, 0x00,                   // 44,100
                     0x80, 0xBB, 0x00});                 // 48,000
        if (highRates)
            append(out, {0x88, 0x58, 0x01,   // 88,200
                         0x00, 0x77, 0x01}); // 96,000
        // Chosen from the layout and not from this alternate, so with highRates both alternates
        // declare 98*4 = 392 bytes.
        const uint16_t maxPacket = layout.highRates ? kHighRatesMaxPacket : kMaxPacket;
        // bmAttributes 0x05 is isochronous asynchronous and the interval is 1; the last two bytes
        // are the audio endpoint's refresh and sync address, both 0. Any class endpoint setting
        // other than the two tested below emits no class-specific endpoint descriptor.
        append(out, {9, 5, address, 0x05, hx5100::lo(maxPacket), hx5100::hi(maxPacket), 1, 0, 0});
        // Sampling frequency control; bit 7: whole packets only.
        if (classEndpoint == ClassAudioLayout::ClassEndpoint::Clear)
            append(out, {7, 0x25, 1, 0x01, 0, 0, 0});
        else if (classEndpoint == ClassAudioLayout::ClassEndpoint::MaxPacketsOnly)
            append(out, {7, 0x25, 1, 0x81, 0, 0, 0});
    }
}

// A HID interface with one interrupt IN endpoint (a status report of 8
// bytes every 10 ms).
void hidInterface(Bytes& out, uint8_t number, bool vendor) {
    // Interface class 3 (HID) unless vendor-specific, with one endpoint.
    append(out, {9, 4, number, 0, 1, uint8_t(vendor ? 255 : 3), 0, 0, 0});
    // The final two bytes give the report descriptor length, 32, little-endian.
    append(out, {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 32, 0}); // HID 1.11, one report descriptor
    // Interrupt IN endpoint 0x87 with 8-byte packets and a 10 ms interval.
    append(out, {7, 5, 0x87, 0x03, 8, 0, 10});
}

// The body is built first, so the configuration header can give the exact total length.
Bytes buildConfiguration(const ClassAudioLayout& layout) {
    Bytes body;
    const uint8_t streaming = layout.secondOutput ? 3 : 2;
    interfaceDescriptor(body, 0, 0, 0, 1, layout.vendorSpecific);
    // Class-specific AC header: the total covers this header only (units
    // are addressed by id; the driver's rows say where they are).
    const uint8_t headerLength = uint8_t(8 + streaming);
    // AC header, ADC 1.00: its total-length field equals its own length. It then gives the
    // streaming interface count and their numbers 1, 2 (and 3 below). With two streaming
    // interfaces the length is 10; with three it is 11.
    append(body, {headerLength, 0x24, 1, 0x00, 0x01, headerLength, 0, streaming, 1, 2});
    if (layout.secondOutput) body.push_back(3);
    streamingInterface(body, 1, 0x01, 1, layout);
    streamingInterface(body, 2, 0x82, 2, layout);
    if (layout.secondOutput) streamingInterface(body, 3, 0x03, 3, layout);
    // Interface 3 is where the driver looks for MIDI: the HID one is 4.
    if (layout.hid) hidInterface(body, 4, layout.vendorSpecific);
    // Example: a body of 200 bytes gives a total of 209, written little-endian.
    const uint16_t total = uint16_t(9 + body.size());
    // Counts the control interface, each streaming interface and the HID one. For example, a
    // second output and HID give 1 + 3 + 1 = 5.
    const uint8_t interfaces = uint8_t(1 + streaming + (layout.hid ? 1 : 0));
    Bytes out;
    out.reserve(total);
    // bmAttributes 0x80 (bus powered); bMaxPower 250 in 2 mA units, which is 500 mA.
    append(out, {9, 2, hx5100::lo(total), hx5100::hi(total), interfaces, 1, 0, 0x80, 250});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

// A unit with negative channels keeps one master value. A per-channel unit gets channels + 1
// values, so request channel numbers 1..n index directly and slot 0 stays unused. For example, 2
// channels gives 3 entries, all set to powerOn.
ClassAudioModel::ClassAudioModel(uint8_t speed, HX5100Identity identity, ClassAudioLayout layout)
    : HX5100Model(speed, std::move(identity)), mLayout(std::move(layout)),
      mConfiguration(buildConfiguration(mLayout)) {
    for (const ClassFeatureUnit& u : mLayout.features) {
        mVolumes[u.id] =
            std::vector<int16_t>(u.channels < 0 ? 1 : size_t(u.channels) + 1, u.powerOn);
        if (u.mute) mMutes[u.id] = 0;
    }
    for (const ClassSelectorUnit& u : mLayout.selectors)
        mSelectors[u.id] = u.powerOn;
}

// Only configuration index 0 exists; any other index gets an empty span.
std::span<const uint8_t> ClassAudioModel::configurationDescriptor(uint8_t index) const {
    if (index != 0) return {};
    return mConfiguration;
}

// An unknown unit or an out-of-range channel reads as 0, the same as a real volume of 0.
int16_t ClassAudioModel::volume(uint8_t unit, int channel) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mVolumes.find(unit);
    if (it == mVolumes.end() || channel < 0 || size_t(channel) >= it->second.size()) return 0;
    return it->second[size_t(channel)];
}

bool ClassAudioModel::mute(uint8_t unit) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mMutes.find(unit);
    return it != mMutes.end() && it->second;
}

uint8_t ClassAudioModel::selector(uint8_t unit) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mSelectors.find(unit);
    return it == mSelectors.end() ? 0 : it->second;
}

uint8_t ClassAudioModel::vendorControl() const {
    std::lock_guard<std::mutex> g(mLock);
    return mVendorControl;
}

// Once set, every class interface request to this unit id stalls before the feature or selector
// handler runs.
void ClassAudioModel::setUnitStalls(uint8_t unit, bool stalls) {
    std::lock_guard<std::mutex> g(mLock);
    mStalls[unit] = stalls;
}

void ClassAudioModel::setPicStalls(bool getStalls, bool setStalls) {
    std::lock_guard<std::mutex> g(mLock);
    mPicGetStalls = getStalls;
    mPicSetStalls = setStalls;
}

uint8_t ClassAudioModel::lastPicCommand() const {
    std::lock_guard<std::mutex> g(mLock);
    return mPicCommand;
}

// Recognises exactly two one-byte vendor requests. The OUT one records the byte and the IN one
// returns the last byte recorded. A stall flag stalls without touching mPicCommand. nullopt tells
// the caller to keep dispatching.
std::optional<ControlResult> ClassAudioModel::picRequest(const DeviceRequest& setup,
                                                         uint8_t* data) {
    if (setup.bmRequestType == kVendorOut && setup.bRequest == 1 && setup.wValue == 0xF0 &&
        setup.wIndex == 0x1F0 && setup.wLength == 1) {
        if (mPicSetStalls) return ControlResult::stall();
        mPicCommand = data[0];
        return ControlResult::ok(1);
    }
    if (setup.bmRequestType == kVendorIn && setup.bRequest == 0x81 && setup.wValue == 0xF0 &&
        setup.wIndex == 0 && setup.wLength == 1) {
        if (mPicGetStalls) return ControlResult::stall();
        data[0] = mPicCommand;
        return ControlResult::ok(1);
    }
    return std::nullopt;
}

// Dispatch order matters: PIC, class interface units, vendor control byte, Trunk, second output,
// then the base model. An earlier match hides the same request from later handlers.
ControlResult ClassAudioModel::classOrVendorRequest(const DeviceRequest& setup, uint8_t* data) {
    if (mLayout.pic)
        if (std::optional<ControlResult> r = picRequest(setup, data)) return *r;
    if (setup.bmRequestType == kClassInterfaceIn || setup.bmRequestType == kClassInterfaceOut) {
        // The low byte of wIndex is the interface; only interface 0, the control interface, holds
        // units. The high byte is the unit id.
        if ((setup.wIndex & 0xFF) != 0) return ControlResult::stall();
        const uint8_t id = uint8_t(setup.wIndex >> 8);
        if (mStalls[id]) return ControlResult::stall();
        for (ClassFeatureUnit& u : mLayout.features)
            if (u.id == id) return featureRequest(setup, data, u);
        for (ClassSelectorUnit& u : mLayout.selectors)
            if (u.id == id) return selectorRequest(setup, data, u);
        return ControlResult::stall();
    }
    // Only applies when the layout names a nonzero index. Any request at that index and request 1
    // that fits neither form stalls instead of falling through to the base model.
    if (mLayout.vendorControlIndex && setup.bRequest == 1 &&
        setup.wIndex == mLayout.vendorControlIndex) {
        if (setup.bmRequestType == kVendorIn && setup.wValue == 0 && setup.wLength == 1) {
            data[0] = mVendorControl;
            return ControlResult::ok(1);
        }
        // The new value travels in wValue's low byte with no data stage; a nonzero high byte
        // stalls.
        if (setup.bmRequestType == kVendorOut && setup.wLength == 0 && (setup.wValue >> 8) == 0) {
            mVendorControl = uint8_t(setup.wValue);
            return ControlResult::ok();
        }
        return ControlResult::stall();
    }
    if (mLayout.trunk) {
        // The Trunk's start-up poll: ready (2) at once.
        if (setup.bmRequestType == kVendorIn && setup.bRequest == 0x85 && setup.wValue == 1 &&
            setup.wIndex == 1 && setup.wLength == 1) {
            data[0] = 2;
            return ControlResult::ok(1);
        }
        // Its rate on the endpoints its start-up names; one clock for all.
        const bool trunkEndpoint =
            setup.wIndex == 0x03 || setup.wIndex == 0x85 || setup.wIndex == 0x86;
        if (trunkEndpoint &&
            (setup.bmRequestType == kClassEndpointOut || setup.bmRequestType == kClassEndpointIn)) {
            DeviceRequest onOut = setup;
            onOut.wIndex = 0x01;
            return HX5100Model::classOrVendorRequest(onOut, data);
        }
    }
    // Same redirection for the second output's endpoint, so its rate stays the one on 0x01.
    if (mLayout.secondOutput && setup.wIndex == 0x03 &&
        (setup.bmRequestType == kClassEndpointOut || setup.bmRequestType == kClassEndpointIn)) {
        DeviceRequest onOut = setup;
        onOut.wIndex = 0x01;
        return HX5100Model::classOrVendorRequest(onOut, data);
    }
    return HX5100Model::classOrVendorRequest(setup, data);
}

// wValue carries the control selector in its high byte and the channel in its low byte.
ControlResult ClassAudioModel::featureRequest(const DeviceRequest& setup, uint8_t* data,
                                              ClassFeatureUnit& unit) {
    const uint8_t control = uint8_t(setup.wValue >> 8);
    const uint8_t channel = uint8_t(setup.wValue);
    const bool in = setup.bmRequestType == kClassInterfaceIn;
    if (control == kMuteControl) {
        // Mute exists only on the master channel, as one byte holding 0 or 1; other values stall
        // on SET_CUR.
        if (!unit.mute || channel != 0 || setup.wLength != 1) return ControlResult::stall();
        if (in) {
            if (setup.bRequest != kGetCur) return ControlResult::stall();
            data[0] = mMutes[unit.id];
            return ControlResult::ok(1);
        }
        if (setup.bRequest != kSetCur || data[0] > 1) return ControlResult::stall();
        mMutes[unit.id] = data[0];
        return ControlResult::ok(1);
    }
    if (control != kVolumeControl || setup.wLength != 2) return ControlResult::stall();
    // A master-only unit answers channel 0; a per-channel unit 1..n.
    const bool master = unit.channels < 0;
    // A master unit accepts only channel 0; a per-channel unit accepts 1..channels, which the
    // constructor's channels + 1 sizing keeps in bounds.
    if (master ? channel != 0 : (channel < 1 || channel > unit.channels))
        return ControlResult::stall();
    std::vector<int16_t>& values = mVolumes[unit.id];
    int16_t& value = values[master ? 0 : channel];
    if (in) {
        int16_t v = 0;
        switch (setup.bRequest) {
        case kGetCur:
            v = value;
            break;
        case kGetMin:
            v = unit.min;
            break;
        case kGetMax:
            v = unit.max;
            break;
        case kGetRes:
            v = unit.res;
            break;
        default:
            return ControlResult::stall();
        }
        // Little-endian signed 16-bit value: -256 goes out as 0x00, 0xFF.
        data[0] = uint8_t(uint16_t(v));
        data[1] = uint8_t(uint16_t(v) >> 8);
        return ControlResult::ok(2);
    }
    if (setup.bRequest != kSetCur) return ControlResult::stall();
    // Example: bytes 0x00, 0xFF decode to 0xFF00, which is -256. A value outside min..max stalls
    // and leaves the stored volume unchanged.
    const int16_t v = int16_t(uint16_t(data[0] | data[1] << 8));
    if (v < unit.min || v > unit.max) return ControlResult::stall();
    value = v;
    return ControlResult::ok(2);
}

ControlResult ClassAudioModel::selectorRequest(const DeviceRequest& setup, uint8_t* data,
                                               ClassSelectorUnit& unit) {
    // Selector requests carry no control or channel in wValue and always carry one byte.
    if (setup.wValue != 0 || setup.wLength != 1) return ControlResult::stall();
    if (setup.bmRequestType == kClassInterfaceIn) {
        switch (setup.bRequest) {
        case kGetCur:
            data[0] = mSelectors[unit.id];
            break;
        case kGetMin:
            data[0] = 1;
            break;
        case kGetMax:
            data[0] = unit.inputs;
            break;
        case kGetRes:
            data[0] = 1;
            break;
        default:
            return ControlResult::stall();
        }
        return ControlResult::ok(1);
    }
    // Inputs are numbered 1..inputs, matching the GET_MIN and GET_MAX answers above.
    if (setup.bRequest != kSetCur || data[0] < 1 || data[0] > unit.inputs)
        return ControlResult::stall();
    mSelectors[unit.id] = data[0];
    return ControlResult::ok(1);
}

namespace {

// Bytes a sample on an alternate: 1 carries 16 bits, 2 24 bits; 0 when the
// interface does not stream.
uint32_t sampleBytesOf(std::optional<uint8_t> alternate) {
    if (!alternate) return 0;
    // Alternate 0, an unknown alternate or no alternate all give 0.
    return *alternate == 1 ? 2 : *alternate == 2 ? 3 : 0;
}

} // namespace

// With 0, interface 1's alternate decides the output size, and interface 3 is used only when
// interface 1 gives 0. Interface 2's alternate gives the other size.
void ClassAudioModel::followAlternates(uint8_t outInterface) {
    uint32_t out = 0;
    if (outInterface) {
        out = sampleBytesOf(alternateLocked(outInterface));
    } else {
        out = sampleBytesOf(alternateLocked(1));
        if (!out && mLayout.secondOutput) out = sampleBytesOf(alternateLocked(3));
    }
    setWireFormatLocked(sampleBytesOf(alternateLocked(2)), out);
}

IsochResult ClassAudioModel::streamIn(uint8_t address, const IsochSlot& slot, uint8_t* data,
                                      uint32_t capacity) {
    // Runs before every IN packet, so an alternate change takes effect from the next packet.
    followAlternates(0);
    return HX5100Model::streamIn(address, slot, data, capacity);
}

bool ClassAudioModel::takesRate(uint32_t rate) const {
    // 88.2 and 96 kHz are added only for high-rate layouts; every other rate is the base model's
    // decision.
    if (mLayout.highRates && (rate == 88200 || rate == 96000)) return true;
    return HX5100Model::takesRate(rate);
}

IsochResult ClassAudioModel::streamOut(uint8_t address, const IsochSlot& slot, const uint8_t* data,
                                       uint32_t length) {
    // A packet on 0x03 takes its sample size from interface 3's alternate but is played through
    // 0x01.
    followAlternates(address == 0x03 && mLayout.secondOutput ? 3 : 1);
    // The second output interface feeds the same converter.
    if (address == 0x03 && mLayout.secondOutput)
        return HX5100Model::streamOut(0x01, slot, data, length);
    return HX5100Model::streamOut(address, slot, data, length);
}

namespace {

constexpr std::initializer_list<uint32_t> kOutputRates = {44100, 48000};

Bytes buildOutputConfiguration(const ClassOutputLayout& l) {
    Bytes body;
    // Control interface 0, then the AC header naming streaming interface 1 as its only one.
    desc::interface(body, 0, 0, 0, 1, 1);
    // Class-specific AC header: one streaming interface, 1.
    append(body, {9, 0x24, 1, 0x00, 0x01, 9, 0, 1, 1});
    desc::interface(body, 1, 0, 0, 1, 2);
    // Alternate 0 has no endpoint; alternate 1 carries l.channels channels of 3-byte, 24-bit
    // samples at 44.1 or 48 kHz.
    desc::interface(body, 1, 1, 1, 1, 2);
    desc::format(body, 1, uint8_t(l.channels), 3, 24, kOutputRates);
    // Up to 49 frames a 1 ms packet at 48 kHz, with room to spare.
    desc::endpoint(body, ClassOutputModel::kOut, 0x09, uint16_t(50 * 3 * l.channels), 1, true);
    desc::audioEndpoint(body);
    return desc::configuration(2, body);
}

} // namespace

ClassOutputModel::ClassOutputModel(HX5100Identity identity, ClassOutputLayout layout)
    : ChannelStreamModel(kUSBHostConnectionSpeedFull, std::move(identity)), mLayout(layout),
      mConfiguration(buildOutputConfiguration(layout)) {
    // No input channels: the stream only plays.
    mStream.setChannels(0, layout.channels);
    applyChannelConfig();
}

// The raw configuration is kept so that applyChannelConfig can recompute the start level when the
// rate changes later.
void ClassOutputModel::configureChannels(const ChannelStreamConfig& config) {
    std::lock_guard<std::mutex> g(mLock);
    mChannelConfig = config;
    applyChannelConfig();
    mStream.restart();
}

void ClassOutputModel::applyChannelConfig() {
    // The start level becomes 2 ms at the current rate, for example 96 frames at 48 kHz, unless
    // the configuration sets fifoStartFrames.
    mStream.configure(withTwoMsStart(mChannelConfig, mRate));
}

std::span<const uint8_t> ClassOutputModel::configurationDescriptor(uint8_t index) const {
    if (index != 0) return {};
    return mConfiguration;
}

uint32_t ClassOutputModel::rate() const {
    std::lock_guard<std::mutex> g(mLock);
    return mRate;
}

ControlResult ClassOutputModel::classOrVendorRequest(const DeviceRequest& setup, uint8_t* data) {
    const bool endpointRequest =
        setup.bmRequestType == kClassEndpointIn || setup.bmRequestType == kClassEndpointOut;
    // Only endpoint requests addressed to 0 or kOut reach the sampling frequency control;
    // everything else goes to the base model.
    if (!endpointRequest || (setup.wIndex != 0 && setup.wIndex != kOut))
        return HX5100Model::classOrVendorRequest(setup, data);
    bool changed = false;
    const ControlResult r = samplingFrequencyRequest(setup, data, mRate, kOutputRates, changed);
    // A new rate changes the start level, so the configuration is applied again before the restart
    // empties the stream and restarts its clock.
    if (changed) {
        applyChannelConfig();
        mStream.restart();
    }
    return r;
}

ClassOutputStats ClassOutputModel::received() const {
    std::lock_guard<std::mutex> g(mLock);
    return mReceived;
}

void ClassOutputModel::checkFrame(const uint32_t* frame) {
    const uint32_t n = mLayout.channels;
    // A silent frame counts only after a ramp frame has set mLastCounter, so leading silence is
    // not counted.
    if (std::all_of(frame, frame + n, [](uint32_t v) { return v == 0; })) {
        if (mLastCounter) ++mReceived.silentAfterRamp;
        return;
    }
    const uint32_t counter = frame[0];
    for (uint32_t c = 1; c < n; ++c)
        if (frame[c] != Ramp::sample(counter, c)) {
            ++mReceived.corruptFrames;
            mLastCounter.reset();
            return;
        }
    // The expected counter wraps through kMask, so 0 after 0xFFFFFF is continuous.
    if (mLastCounter && counter != ((*mLastCounter + 1) & Ramp::kMask)) ++mReceived.discontinuities;
    mLastCounter = counter;
    ++mReceived.rampFrames;
}

IsochResult ClassOutputModel::streamOut(uint8_t address, const IsochSlot& slot, const uint8_t* data,
                                        uint32_t length) {
    // Only kOut is served, and a deep-sleeping device answers nothing.
    if (address != kOut || deepSleeping()) return {kIOReturnNotResponding, 0};
    // The clock and converter move to this slot first, so playback drains up to now before the
    // packet's frames join the FIFO.
    mStream.advance(mRate, slot.unit);
    const uint32_t frameBytes = 3 * mLayout.channels;
    ++mReceived.packets;
    // A trailing partial frame is counted and ignored. Example: 2 channels and 291 bytes give 48
    // frames and 3 leftover bytes, yet the whole length is reported accepted.
    if (length % frameBytes) ++mReceived.badPackets;
    const uint32_t frames = length / frameBytes;
    uint32_t* samples = sampleScratch(size_t(frames) * mLayout.channels);
    unpackSamples(data, size_t(frames) * mLayout.channels, SampleWire::LittleEndian24, samples);
    for (uint32_t f = 0; f < frames; ++f)
        checkFrame(samples + size_t(f) * mLayout.channels);
    mStream.queuePlayback(samples, frames);
    return {kIOReturnSuccess, length};
}

// Output-only device: no IN endpoint answers.
IsochResult ClassOutputModel::streamIn(uint8_t, const IsochSlot&, uint8_t*, uint32_t) {
    return {kIOReturnNotResponding, 0};
}

void ClassOutputModel::onBusReset() {
    HX5100Model::onBusReset();
    // The stream restarts after the base model's reset handling; its statistics stay.
    mStream.restart();
}

void ClassOutputModel::onSetConfiguration(uint8_t value) {
    HX5100Model::onSetConfiguration(value);
    // A new configuration likewise empties the stream and restarts its clock at the next
    // transaction.
    mStream.restart();
}

} // namespace hx::usb::devices
