/*
 * Models the device's control plane and register state on the simulated bus, and routes its
 * isochronous streaming to an HX5100Stream. Setup requests reach classOrVendorRequest, which finds
 * the first matching row of requestTable and calls that row's handler. For an IN request it may
 * then shorten the reply as the answerShort knob asks. The public accessors take mLock; the
 * request handlers, stream callbacks and bus events take no lock themselves. Sample-rate writes,
 * deep sleep, bus resets and endpoint changes all feed into mStream.restart or endPlayback, so the
 * stream clock follows the device state.
 */
#include "platform/usb/devices/HX5100Model.h"

#include "platform/usb/devices/HX5100Descriptors.h"
#include "platform/usb/devices/RequestTypes.h"

#include <algorithm>
#include <cstring>

namespace hx::usb::devices {

using namespace StandardUSB;

namespace {

using namespace requests;

// 44.1 and 48 kHz are accepted at any speed. The four higher rates need a link at high speed or
// above, so 96000 on a full-speed link returns false.
bool rateSupported(uint32_t rate, uint8_t speed) {
    switch (rate) {
    case 44100:
    case 48000:
        return true;
    case 88200:
    case 96000:
    case 176400:
    case 192000:
        return speed >= kUSBHostConnectionSpeedHigh;
    default:
        return false;
    }
}

} // namespace

HX5100Model::HX5100Model(uint8_t speed, HX5100Identity identity, HX5100Firmware firmware,
                         HX5100Layout layout)
    : DeviceModel(speed), mIdentity(std::move(identity)), mFirmware(std::move(firmware)),
      mLayout(layout),
      mDeviceDescriptor(hx5100::deviceDescriptor(mIdentity.vendorID, mIdentity.productID,
                                                 mIdentity.release, !mIdentity.serial.empty())) {
    // Setting bit 4 gives 0x12 for this layout, which lx420Mode maps to mode 0.
    if (mLayout == HX5100Layout::LX420) mPortRegister2 = kPowerOnPortRegister2 | 0x10;
    // The five transmitter power-on values go into converter registers 0x0D..0x11. All other
    // converter registers keep their zero initial value.
    std::copy(kPowerOnTransmitter.begin(), kPowerOnTransmitter.end(),
              mConverter.begin() + kFirstTransmitterRegister);
    // The descriptor mode is taken from port register 2 now and again only at a bus reset. A later
    // register write does not change which descriptors enumerate.
    mEnumeratedMode.store(lx420Mode(mPortRegister2));
}

// Bit 4 wins over bit 3. 0x12 gives 0, 0x0A gives 1, and 0x02 gives 2.
uint8_t HX5100Model::lx420Mode(uint8_t portRegister2) {
    return (portRegister2 & 0x10) ? 0 : (portRegister2 & 0x08) ? 1 : 2;
}

std::span<const uint8_t> HX5100Model::deviceDescriptor() const {
    return mDeviceDescriptor;
}

std::span<const uint8_t> HX5100Model::configurationDescriptor(uint8_t index) const {
    // Only configuration 0 exists; any other index gets an empty span.
    if (index != 0) return {};
    const bool high = speed() >= kUSBHostConnectionSpeedHigh;
    if (mLayout == HX5100Layout::LX420)
        return hx5100::kLX420Configurations[mEnumeratedMode.load()][high ? 1 : 0];
    if (high) return hx5100::kHighSpeedConfiguration;
    return hx5100::kFullSpeedConfiguration;
}

std::optional<std::vector<uint8_t>> HX5100Model::stringDescriptor(uint8_t index,
                                                                  uint16_t language) const {
    if (index == 0)
        return std::vector<uint8_t>(hx5100::kLanguages.begin(), hx5100::kLanguages.end());
    // Only language 0x0409 has strings; any other language gets no descriptor, though index 0 is
    // answered first whatever the language.
    if (language != 0x0409) return std::nullopt;
    // Index 3 is answered only when a serial was given. Without one it falls through to nullptr,
    // like every index above 3.
    const std::string* text = index == 1                                ? &mIdentity.manufacturer
                              : index == 2                              ? &mIdentity.product
                              : index == 3 && !mIdentity.serial.empty() ? &mIdentity.serial
                                                                        : nullptr;
    if (!text) return std::nullopt;
    // UTF-16LE of the (ASCII) text, at most 126 code units to fit the length byte.
    const size_t units = std::min<size_t>(text->size(), 126);
    // The high byte of each code unit stays zero. A 5-character name makes 2 + 10 = 12 bytes, and
    // 126 units make 254, which still fits the length byte.
    std::vector<uint8_t> d(2 + 2 * units, 0);
    d[0] = (uint8_t)d.size();
    d[1] = kDescriptorTypeString;
    for (size_t i = 0; i < units; ++i)
        d[2 + 2 * i] = (uint8_t)(*text)[i];
    return d;
}

uint32_t HX5100Model::sampleRate() const {
    std::lock_guard<std::mutex> g(mLock);
    return runningRate();
}

uint8_t HX5100Model::selectorByte() const {
    std::lock_guard<std::mutex> g(mLock);
    return selectorLocked();
}

uint8_t HX5100Model::selectorLocked() const {
    // The stored bit 2 is always replaced by whether a digital input is present.
    return (uint8_t)((mSelector & ~0x04) | (mDigitalRate ? 0x04 : 0));
}

uint32_t HX5100Model::runningRate() const {
    // The digital rate is used only while one is present and selector bit 1 is clear. The power-on
    // selector 0x02 has that bit set, so the device starts on mSampleRate.
    return mDigitalRate && !(mSelector & 0x02) ? *mDigitalRate : mSampleRate;
}

uint16_t HX5100Model::codecRegister(int file, uint8_t reg) const {
    std::lock_guard<std::mutex> g(mLock);
    // Out-of-range file or register numbers read as 0 instead of indexing past the arrays.
    return file >= 0 && file < 2 && reg < 128 ? mCodec[file][reg] : 0;
}

std::optional<std::array<uint8_t, 256>> HX5100Model::dspBlock() const {
    std::lock_guard<std::mutex> g(mLock);
    return mDspBlock;
}

uint32_t HX5100Model::dspBlockCount() const {
    std::lock_guard<std::mutex> g(mLock);
    return mDspBlocks;
}

void HX5100Model::setDigitalInput(std::optional<uint32_t> rate) {
    std::lock_guard<std::mutex> g(mLock);
    mDigitalRate = rate;
}

uint8_t HX5100Model::portRegister2() const {
    std::lock_guard<std::mutex> g(mLock);
    return mPortRegister2;
}

uint8_t HX5100Model::transmitterRegister(uint8_t reg) const {
    std::lock_guard<std::mutex> g(mLock);
    // Subtracting in unsigned arithmetic makes any reg below 0x0D wrap to a large value. So one
    // bounds check keeps reads inside 0x0D..0x11, and everything else reads 0.
    const unsigned i = reg - kFirstTransmitterRegister;
    return i < kPowerOnTransmitter.size() ? mConverter[reg] : 0;
}

uint8_t HX5100Model::converterRegister(uint8_t reg) const {
    std::lock_guard<std::mutex> g(mLock);
    return reg < kConverterRegisters ? mConverter[reg] : 0;
}

std::pair<uint16_t, uint16_t> HX5100Model::settingsValues() const {
    std::lock_guard<std::mutex> g(mLock);
    return {mSettingsValue, mSettingsBitmap};
}

std::vector<uint8_t> HX5100Model::flashBytes(uint32_t offset, uint32_t length) const {
    std::lock_guard<std::mutex> g(mLock);
    // An offset past the end gives an empty vector. The length is then clipped, so offset 65500
    // with length 100 returns 36 bytes.
    if (offset >= kFlashSize) return {};
    length = std::min(length, kFlashSize - offset);
    return std::vector<uint8_t>(mFlash.begin() + offset, mFlash.begin() + offset + length);
}

void HX5100Model::setFlashWriteIgnored(uint32_t offset, uint32_t length) {
    std::lock_guard<std::mutex> g(mLock);
    mFlashIgnoredOffset = offset;
    mFlashIgnoredLength = length;
}

void HX5100Model::answerShort(const RequestMatch& match, uint32_t count, uint32_t bytesShort) {
    std::lock_guard<std::mutex> g(mLock);
    // A count of zero is dropped, since it could never shorten a reply.
    if (count) mShortAnswers.push_back({match, count, bytesShort});
}

std::array<uint8_t, 64> HX5100Model::mixerBuffer() const {
    std::lock_guard<std::mutex> g(mLock);
    return mMixer;
}

void HX5100Model::setStreamConfig(const HX5100StreamConfig& config) {
    std::lock_guard<std::mutex> g(mLock);
    mStream.configure(config);
}

HX5100StreamStats HX5100Model::streamStats() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStream.stats();
}

void HX5100Model::markFifoLock() {
    std::lock_guard<std::mutex> g(mLock);
    mStream.markFifoLock();
}

uint64_t HX5100Model::deviceFrames() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStream.deviceFrames();
}

void HX5100Model::sendOffSizeInPackets(uint32_t packets, uint32_t frames) {
    std::lock_guard<std::mutex> g(mLock);
    mStream.sendOffSize(packets, frames);
}

bool HX5100Model::isDeepSleeping() const {
    std::lock_guard<std::mutex> g(mLock);
    return mDeepSleep;
}

uint32_t HX5100Model::deepSleepCount() const {
    std::lock_guard<std::mutex> g(mLock);
    return mDeepSleepCount;
}

IsochResult HX5100Model::streamOut(uint8_t address, const IsochSlot& slot, const uint8_t* data,
                                   uint32_t length) {
    // Asleep, the converter's clock is stopped: nothing is taken.
    if (address != 0x01 || mDeepSleep) return {kIOReturnNotResponding, 0};
    // The whole packet is reported as taken, and mStream is handed the rate in force at this
    // moment.
    mStream.packetOut(runningRate(), slot.unit, slot.periodUnits, data, length);
    return {kIOReturnSuccess, length};
}

void HX5100Model::streamOutWrittenLate(uint8_t address, const uint8_t* sent, const uint8_t* written,
                                       uint32_t length) {
    // This forwards even during deep sleep, unlike streamOut.
    if (address == 0x01) mStream.packetOutWrittenLate(sent, written, length);
}

IsochResult HX5100Model::streamIn(uint8_t address, const IsochSlot& slot, uint8_t* data,
                                  uint32_t capacity) {
    // Capture is answered only on 0x82 and only while awake. The byte count is whatever mStream
    // fills.
    if (address != 0x82 || mDeepSleep) return {kIOReturnNotResponding, 0};
    return {kIOReturnSuccess,
            mStream.packetIn(runningRate(), slot.unit, slot.periodUnits, data, capacity)};
}

void HX5100Model::onBusReset() {
    // Here a port register 2 write made since the last reset decides the descriptors the next
    // enumeration sees.
    mEnumeratedMode.store(lx420Mode(mPortRegister2));
    mDeepSleep = false;
    // Both flags are cleared so the next followStreamingEndpoints does not report an end for
    // streams this reset already stopped.
    mPlaybackActive = mCaptureActive = false;
    mStream.restart();
}

void HX5100Model::onSetConfiguration(uint8_t) {
    // Endpoint tracking runs before the wake-up. A device woken here therefore restarts after any
    // restart or playback end that tracking caused.
    followStreamingEndpoints();
    if (!mDeepSleep) return;
    mDeepSleep = false;
    mStream.restart(); // the clock starts again from the wake-up
}

void HX5100Model::onSetInterface(uint8_t, uint8_t) {
    followStreamingEndpoints();
}

void HX5100Model::followStreamingEndpoints() {
    // A streaming interface set to its zero-bandwidth alternate (or a new
    // configuration, which sets every interface's alternate 0) ends what
    // streamed on its endpoint. Without its playback endpoint the device
    // drops what its FIFO held, and the next stream primes it afresh; with
    // neither endpoint left the stream is over and its clock starts again
    // with the next one's first packet.
    const bool playback = endpointIsActive(0x01);
    const bool capture = endpointIsActive(0x82);
    // Example: with both endpoints active, dropping playback gives playbackEnded but not
    // streamEnded, so only endPlayback runs. Dropping capture afterwards finds mPlaybackActive
    // already false and neither endpoint left, so it gives streamEnded and a restart.
    const bool playbackEnded = mPlaybackActive && !playback;
    const bool streamEnded = (mPlaybackActive || mCaptureActive) && !playback && !capture;
    mPlaybackActive = playback;
    mCaptureActive = capture;
    // A full restart covers a playback end, so only one of the two calls is made.
    if (streamEnded)
        mStream.restart();
    else if (playbackEnded)
        mStream.endPlayback();
}

std::span<const HX5100Model::RequestRow> HX5100Model::requestTable() {
    // Rows are searched in order and the first match wins. kAnyIndex rows are used where wIndex
    // carries data, such as the block number for 0x55 and the bitmap for 0x54. Request 0x41 IN
    // with wIndex 0x106 has no row and stalls.
    static constexpr RequestRow kTable[] = {
        {kVendorIn, 0x56, kAnyIndex, &HX5100Model::firmwareInfo, "firmware information"},
        {kVendorIn, 0x49, 0, &HX5100Model::readSelector, "read input selector byte"},
        {kVendorOut, 0x49, 0, &HX5100Model::writeSelector, "write input selector byte"},
        {kVendorIn, 0x49, 1, &HX5100Model::readPortRegister2, "read port register 2"},
        {kVendorOut, 0x49, 1, &HX5100Model::writePortRegister2, "write port register 2"},
        {kVendorOut, 0x4D, 0, &HX5100Model::writeMixerBuffer, "write mixer buffer"},
        {kVendorIn, 0x4D, 0, &HX5100Model::readMixerBuffer, "read mixer buffer"},
        {kVendorOut, 0x54, kAnyIndex, &HX5100Model::writeMixerValues, "write mixer values"},
        {kVendorIn, 0x54, 0, &HX5100Model::readMixerValues, "read mixer values"},
        {kVendorIn, 0x41, 0x101, &HX5100Model::readTransmitter, "read converter registers"},
        {kVendorOut, 0x41, 0x101, &HX5100Model::writeTransmitter, "write converter register"},
        {kVendorIn, 0x41, 0x102, &HX5100Model::readCodec, "read codec 0 register"},
        {kVendorOut, 0x41, 0x102, &HX5100Model::writeCodec, "write codec 0 register"},
        {kVendorOut, 0x41, 0x106, &HX5100Model::writeCodec, "write codec register (other codecs)"},
        {kVendorOut, 0x42, 0, &HX5100Model::writeDspBlock, "write DSP block"},
        {kVendorIn, 0x42, 0, &HX5100Model::readDspBlock, "read DSP block"},
        {kVendorIn, 0x55, kAnyIndex, &HX5100Model::readFlash, "read flash"},
        {kVendorOut, 0x55, kAnyIndex, &HX5100Model::writeFlash, "write flash"},
        {kVendorOut, 0x52, 0, &HX5100Model::replug, "replug"},
        // The driver reads the rate on endpoint 0 as well as on its endpoints.
        {kClassEndpointIn, kGetCur, 0x00, &HX5100Model::getSampleRate, "get sampling frequency"},
        {kClassEndpointIn, kGetCur, 0x01, &HX5100Model::getSampleRate, "get sampling frequency"},
        {kClassEndpointIn, kGetCur, 0x82, &HX5100Model::getSampleRate, "get sampling frequency"},
        {kClassEndpointOut, kSetCur, 0x01, &HX5100Model::setSampleRate, "set sampling frequency"},
        {kClassEndpointOut, kSetCur, 0x82, &HX5100Model::setSampleRate, "set sampling frequency"},
        {kVendorOut, 0x44, 0, &HX5100Model::deepSleep, "deep sleep"},
    };
    return kTable;
}

ControlResult HX5100Model::classOrVendorRequest(const DeviceRequest& setup, uint8_t* data) {
    for (const RequestRow& row : requestTable()) {
        if (row.requestType == setup.bmRequestType && row.request == setup.bRequest &&
            (row.index == kAnyIndex || row.index == setup.wIndex)) {
            ControlResult r = (this->*row.handler)(setup, data);
            // Stalls and OUT requests are returned as the handler produced them; the short-answer
            // knob applies only to successful IN replies.
            if (r.status != kIOReturnSuccess || !(setup.bmRequestType & kRequestDirectionIn))
                return r;
            for (auto it = mShortAnswers.begin(); it != mShortAnswers.end(); ++it) {
                if (!it->match.matches(setup)) continue;
                // The reply length is clamped at zero: 8 bytes shortened by 3 gives 5, and
                // shortened by 10 gives 0.
                r.length -= std::min(r.length, it->bytesShort);
                // Only the first matching entry is used per request. It is erased when its count
                // runs out, and the loop breaks at once, so the invalidated iterator is never
                // advanced.
                if (--it->count == 0) mShortAnswers.erase(it);
                break;
            }
            return r;
        }
    }
    return ControlResult::stall();
}

// Each handler checks wValue, wIndex and wLength before touching the data.

ControlResult HX5100Model::firmwareInfo(const DeviceRequest& setup, uint8_t* data) {
    // The third byte wraps modulo 256. Minor 2 with patch 3 gives 23.
    const uint8_t head[4] = {mFirmware.build, mFirmware.major,
                             (uint8_t)(mFirmware.minor * 10 + mFirmware.patch), 0};
    if (setup.wLength == 3) return firmwareHead(data);
    if (setup.wLength == 8) {
        // With the knob set, only the 8-byte form stalls, and the 3- and 15-byte forms still
        // answer.
        if (mFirmwareWordStalls.load()) return ControlResult::stall();
        std::memset(data, 0, 8);
        std::memcpy(data, head, sizeof head);
        return ControlResult::ok(8);
    }
    if (setup.wLength == 15) {
        std::memset(data, 0, 15);
        std::memcpy(data, head, sizeof head);
        // At most 11 text bytes go into bytes 4..14. Shorter text leaves the rest zero, while 11
        // or more characters leave no terminator.
        std::memcpy(data + 4, mFirmware.text.data(), std::min<size_t>(mFirmware.text.size(), 11));
        return ControlResult::ok(15);
    }
    return ControlResult::stall();
}

ControlResult HX5100Model::firmwareHead(uint8_t* data) const {
    data[0] = mFirmware.build;
    data[1] = mFirmware.major;
    data[2] = uint8_t(mFirmware.minor * 10 + mFirmware.patch);
    return ControlResult::ok(3);
}

void HX5100Model::setFirmwareWordStalls(bool stalls) {
    mFirmwareWordStalls.store(stalls);
}

ControlResult HX5100Model::readSelector(const DeviceRequest& setup, uint8_t* data) {
    if (setup.wValue != 0 || setup.wLength != 1) return ControlResult::stall();
    data[0] = selectorLocked();
    return ControlResult::ok(1);
}

ControlResult HX5100Model::writeSelector(const DeviceRequest& setup, uint8_t*) {
    // The driver sends the byte widened as a signed 8-bit value.
    if (setup.wLength != 0 || (hx5100::hi(setup.wValue) != 0 && hx5100::hi(setup.wValue) != 0xFF))
        return ControlResult::stall();
    // Bit 2 reports the digital input's lock; the device owns it.
    mSelector = (uint8_t)((setup.wValue & 0xFB) | (mSelector & 0x04));
    return ControlResult::ok();
}

void HX5100Model::setPortRegisterReadStalls(bool stalls) {
    mPortRegisterReadStalls.store(stalls);
}

ControlResult HX5100Model::readPortRegister2(const DeviceRequest& setup, uint8_t* data) {
    // wValue must be 0 and exactly one byte must be asked for. The stall knob is checked on every
    // read.
    if (setup.wValue != 0 || setup.wLength != 1 || mPortRegisterReadStalls.load())
        return ControlResult::stall();
    data[0] = mPortRegister2;
    return ControlResult::ok(1);
}

ControlResult HX5100Model::writePortRegister2(const DeviceRequest& setup, uint8_t*) {
    if (setup.wLength != 0 || (hx5100::hi(setup.wValue) != 0 && hx5100::hi(setup.wValue) != 0xFF))
        return ControlResult::stall();
    const uint8_t mode = hx5100::lo(setup.wValue);
    // The change is reported before the store so the comparison sees the old value. Rewriting the
    // same byte queues no controller 104 event.
    if (mode != mPortRegister2) mMidi.modeByteChanged(mode);
    mPortRegister2 = mode;
    return ControlResult::ok();
}

// Mixer values: the knob in wValue, the bitmap in wIndex, no data; the
// trace keeps them.
ControlResult HX5100Model::writeMixerValues(const DeviceRequest& setup, uint8_t*) {
    // Both wValue and wIndex are kept as they come; only a data stage makes the request stall.
    if (setup.wLength != 0) return ControlResult::stall();
    mSettingsValue = setup.wValue;
    mSettingsBitmap = setup.wIndex;
    return ControlResult::ok();
}

// Both values, little-endian: the monitor-mix value, then the bitmap.
ControlResult HX5100Model::readMixerValues(const DeviceRequest& setup, uint8_t* data) {
    if (setup.wValue != 0 || setup.wLength != 4) return ControlResult::stall();
    data[0] = hx5100::lo(mSettingsValue);
    data[1] = hx5100::hi(mSettingsValue);
    data[2] = hx5100::lo(mSettingsBitmap);
    data[3] = hx5100::hi(mSettingsBitmap);
    return ControlResult::ok(4);
}

ControlResult HX5100Model::readMixerBuffer(const DeviceRequest& setup, uint8_t* data) {
    // Both buffer transfers must cover all 64 bytes exactly; partial reads or writes stall.
    if (setup.wValue != 0 || setup.wLength != mMixer.size()) return ControlResult::stall();
    std::memcpy(data, mMixer.data(), mMixer.size());
    return ControlResult::ok((uint32_t)mMixer.size());
}

ControlResult HX5100Model::writeMixerBuffer(const DeviceRequest& setup, uint8_t* data) {
    if (setup.wValue != 0 || setup.wLength != mMixer.size()) return ControlResult::stall();
    std::memcpy(mMixer.data(), data, mMixer.size());
    return ControlResult::ok((uint32_t)mMixer.size());
}

// wLength registers from the one in wValue's high byte.
ControlResult HX5100Model::readTransmitter(const DeviceRequest& setup, uint8_t* data) {
    const unsigned first = hx5100::hi(setup.wValue);
    // The low byte of wValue must be 0 and the range must fit the 32 registers. wValue 0x0D00 with
    // wLength 5 reads 0x0D..0x11, and first 0x1E with wLength 3 stalls.
    if (hx5100::lo(setup.wValue) != 0 || setup.wLength == 0 ||
        first + setup.wLength > mConverter.size())
        return ControlResult::stall();
    std::memcpy(data, mConverter.data() + first, setup.wLength);
    return ControlResult::ok(setup.wLength);
}

// The register in wValue's high byte takes its low byte.
ControlResult HX5100Model::writeTransmitter(const DeviceRequest& setup, uint8_t*) {
    const unsigned reg = hx5100::hi(setup.wValue);
    // Any of the 32 converter registers can be written, not only the transmitter's five.
    if (setup.wLength != 0 || reg >= mConverter.size()) return ControlResult::stall();
    mConverter[reg] = hx5100::lo(setup.wValue);
    return ControlResult::ok();
}

ControlResult HX5100Model::getSampleRate(const DeviceRequest& setup, uint8_t* data) {
    if (setup.wValue != kSamplingFrequencyControl || setup.wLength != 3)
        return ControlResult::stall();
    // The rate given is runningRate, so it is the digital input's rate when the device follows it.
    put24(data, runningRate());
    return ControlResult::ok(3);
}

bool HX5100Model::takesRate(uint32_t rate) const {
    return rateSupported(rate, speed());
}

ControlResult HX5100Model::setSampleRate(const DeviceRequest& setup, uint8_t* data) {
    if (setup.wValue != kSamplingFrequencyControl || setup.wLength != 3)
        return ControlResult::stall();
    const uint32_t rate = get24(data);
    // An unsupported rate, or a high rate on a full-speed link, stalls and leaves the current rate
    // in place.
    if (!takesRate(rate)) return ControlResult::stall();
    // Setting the same rate again keeps the stream running. The rate is stored even while a
    // digital input governs runningRate.
    if (rate != mSampleRate) mStream.restart(); // the clock restarts at the new rate
    mSampleRate = rate;
    return ControlResult::ok(3);
}

ControlResult HX5100Model::deepSleep(const DeviceRequest& setup, uint8_t*) {
    if (setup.wValue != 0 || setup.wLength != 0) return ControlResult::stall();
    // While this flag is set, streamOut and streamIn answer kIOReturnNotResponding. A bus reset or
    // SET_CONFIGURATION clears it.
    mDeepSleep = true;
    ++mDeepSleepCount;
    mStream.restart();
    return ControlResult::ok();
}

ControlResult HX5100Model::writeCodec(const DeviceRequest& setup, uint8_t*) {
    // wValue: register << 9 | 9-bit value.
    if (setup.wLength != 0) return ControlResult::stall();
    // wIndex 0x102 selects file 0 and any other routed index selects file 1. A 16-bit wValue
    // shifted by 9 is at most 127, so the register index stays in range. wValue 0x0A37 writes 0x37
    // to register 5.
    mCodec[setup.wIndex == 0x102 ? 0 : 1][setup.wValue >> 9] = setup.wValue & 0x1FF;
    return ControlResult::ok();
}

// Codec 0's register in wValue's top seven bits, its nine bits answered
// little-endian.
ControlResult HX5100Model::readCodec(const DeviceRequest& setup, uint8_t* data) {
    // Only codec 0 can be read. The value bits of wValue must be zero, and the two bytes returned
    // hold the 9-bit value.
    if ((setup.wValue & 0x1FF) != 0 || setup.wLength != 2) return ControlResult::stall();
    const uint16_t value = mCodec[0][setup.wValue >> 9];
    data[0] = hx5100::lo(value);
    data[1] = hx5100::hi(value);
    return ControlResult::ok(2);
}

ControlResult HX5100Model::readDspBlock(const DeviceRequest& setup, uint8_t* data) {
    if (setup.wValue != 0 || setup.wLength != 256) return ControlResult::stall();
    // Before any block is written, a read returns 256 zeros.
    if (mDspBlock)
        std::memcpy(data, mDspBlock->data(), 256);
    else
        std::memset(data, 0, 256);
    return ControlResult::ok(256);
}

std::optional<uint32_t> HX5100Model::flashAddress(const DeviceRequest& setup) {
    if (setup.wValue != 0) return std::nullopt;
    uint32_t address = 0;
    // Example: wIndex 3 gives address 1536 with wLength 512, and 384 with wLength 100. Any other
    // length, such as 256, is refused.
    if (setup.wLength == 512)
        address = uint32_t(setup.wIndex) * 512;
    else if (setup.wLength >= 1 && setup.wLength <= 128)
        address = uint32_t(setup.wIndex) * 128; // a firmware remainder stays in its block
    else
        return std::nullopt;
    // wIndex 511 with 128 bytes ends exactly at 65536 and is accepted, while wIndex 512 is
    // refused. The products fit in 32 bits for any 16-bit wIndex.
    if (address + setup.wLength > kFlashSize) return std::nullopt;
    return address;
}

ControlResult HX5100Model::readFlash(const DeviceRequest& setup, uint8_t* data) {
    const std::optional<uint32_t> at = flashAddress(setup);
    if (!at) return ControlResult::stall();
    std::memcpy(data, mFlash.data() + *at, setup.wLength);
    return ControlResult::ok(setup.wLength);
}

ControlResult HX5100Model::writeFlash(const DeviceRequest& setup, uint8_t* data) {
    const std::optional<uint32_t> at = flashAddress(setup);
    if (!at) return ControlResult::stall();
    for (uint32_t i = 0; i < setup.wLength; ++i) {
        const uint32_t address = *at + i;
        // The unsigned subtraction wraps for addresses below the ignored offset, so one comparison
        // tests the range. With offset 0x1000 and length 0x100, 0x0FFF is written and
        // 0x1000..0x10FF are skipped. The reply still acknowledges the full length.
        if (address - mFlashIgnoredOffset < mFlashIgnoredLength) continue;
        mFlash[address] = data[i];
    }
    return ControlResult::ok(setup.wLength);
}

ControlResult HX5100Model::writeDspBlock(const DeviceRequest& setup, uint8_t* data) {
    if (setup.wValue != 0 || setup.wLength != 256) return ControlResult::stall();
    // Each write replaces the previous block entirely and adds one to the count.
    mDspBlock.emplace();
    std::memcpy(mDspBlock->data(), data, 256);
    ++mDspBlocks;
    return ControlResult::ok(256);
}

ControlResult HX5100Model::replug(const DeviceRequest& setup, uint8_t*) {
    if (setup.wValue != 0 || setup.wLength != 0) return ControlResult::stall();
    // No register is reset here, so the device enumerates again with its state kept.
    requestReEnumeration();
    return ControlResult::ok();
}

} // namespace hx::usb::devices
