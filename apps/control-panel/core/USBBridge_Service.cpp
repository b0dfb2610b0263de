// Service requests of the bridge: the AKM converter's and the codec's
// registers (vendor request 0x41), firmware blocks (0x55) and version
// (0x56), and a software three-wire serial port. Nothing in the panel calls
// them; they keep their place in the bridge's interface.
#include "apps/control-panel/core/USBBridge.h"

#include <algorithm>
#include <cstring>

#include "platform/appkit/NSString.h"
#include "platform/base/MacErrors.h"

namespace hx::panel {

namespace {

// These are the wIndex chip selectors of the 0x41 register requests: one for the AKM converter,
// one for the codec.
constexpr uint16_t kAKM = 0x101;
constexpr uint16_t kWolfson = 0x102;
// Firmware moves in 128-byte blocks, with the block number in wIndex. The cap of 16384 bytes
// allows at most 128 blocks.
constexpr uint16_t kFirmwareBlock = 128;
constexpr uint32_t kFirmwareMax = 16384;

// The busy wait before each verified byte (kept by the compiler).
void busyDelay() {
    volatile int turns = 0;
    for (int i = 0; i < 10000; ++i)
        turns = i;
    (void)turns;
}

} // namespace

// The codec register each setter writes: address byte = register << 1, so
// the value byte is the register's low eight bits and no two setters share
// a register.
inline constexpr uint8_t kLeftLineVolume = 0x00, kRightLineVolume = 0x02, kLeftHPVolume = 0x04,
                         kRightHPVolume = 0x06, kLineMute = 0x10, kLeftInputGain = 0x1C,
                         kRightInputGain = 0x1E, kALC1 = 0x20, kALC2 = 0x22, kALC3 = 0x24,
                         kNoiseGate = 0x26, kLimiter = 0x28;

// Packs the address into wValue's high byte and the value's low eight bits into its low byte.
// Address 0x05 with value 0x1234 gives 0x0534, and there is no data stage.
IOReturn USBBridge::setAccessChipRequestWithAddressValue(int chip, int address, int value) {
    buffer[0] = 0;
    return USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x41, 0x40, uint16_t((address << 8) | (value & 0xFF)), uint16_t(chip), 0, nullptr);
}

IOReturn USBBridge::getAccessChipRequestWithAddressValueBufferLength(int chip, int address, int,
                                                                     void* data, int* length) {
    buffer[0] = 0;
    // Clamps the asked length to 0 through 0xFFFF, so -5 becomes 0 and 70000 becomes 65535. A zero
    // length passes no buffer.
    const int wanted = length ? std::clamp(*length, 0, 0xFFFF) : 0;
    // A read: the device's registers into the caller's buffer.
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x41, 0xC0, uint16_t(address << 8), uint16_t(chip), uint16_t(wanted),
        wanted ? data : nullptr);
    // Success means all wanted bytes arrived, since a short IN request answers kIOReturnUnderrun;
    // any failure reports zero bytes.
    if (length) *length = kr == kIOReturnSuccess ? wanted : 0;
    return kr;
}

IOReturn USBBridge::setAKMValueAtAddress(uint8_t value, uint8_t address) {
    // Streaming is held off around the register access. Only when this call did the suspending
    // (code 0) does it resume, so a caller that had already suspended stays suspended.
    const int suspended = stopStreaming(false);
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x41, 0x40, uint16_t((address << 8) + value), kAKM, 0, nullptr);
    if (kr != kIOReturnSuccess) NSLog("setAKMValue error %x", unsigned(kr));
    resumeStreaming(suspended == 0);
    return kr;
}

IOReturn USBBridge::akmRead(uint16_t wValue, uint16_t length, uint8_t* out, const char* failure) {
    const int suspended = stopStreaming(false);
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x41, 0xC0, wValue, kAKM, length, out);
    if (kr != kIOReturnSuccess) NSLog(failure, unsigned(kr));
    resumeStreaming(suspended == 0);
    return kr;
}

uint8_t USBBridge::getAKM00Register() {
    uint8_t value = 0;
    // A failed read answers 0xFF.
    return akmRead(0x0000, 1, &value, "getAKM00Register error %x") == kIOReturnSuccess ? value
                                                                                       : 0xFF;
}

IOReturn USBBridge::getAKMReceiverStatus(uint8_t* out) {
    return akmRead(0x0600, 2, out, "getAKMReceiverStatus error %x");
}

IOReturn USBBridge::getAKMRxStatus(uint8_t* out) {
    return akmRead(0x0800, 5, out, "getAKMRxStatus error %x");
}

IOReturn USBBridge::getAKMTxStatus(uint8_t* out) {
    return akmRead(0x0D00, 5, out, "getAKMTxStatus error %x");
}

IOReturn USBBridge::setWolfsonValueAtAddress(uint8_t value, uint8_t address) {
    const int suspended = stopStreaming(false);
    // Packed like the AKM write but with the codec's selector. It does not log; wolfson logs with
    // each setter's own text.
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x41, 0x40, uint16_t((address << 8) + value), kWolfson, 0, nullptr);
    resumeStreaming(suspended == 0);
    return kr;
}

IOReturn USBBridge::wolfson(uint8_t value, uint8_t address, const char* failure) {
    const IOReturn kr = setWolfsonValueAtAddress(value, address);
    if (kr != kIOReturnSuccess) NSLog(failure, unsigned(kr));
    return kr;
}

// Volumes: the update latch in bit 7, the volume in bits 0-6.
IOReturn USBBridge::setWolfsonLeftHPVolumeLatch(int volume, uint8_t latch) {
    // Volume 0x79 with the latch set gives 0xF9. Bits above 6 drop, so volume 200 becomes 0x48.
    return wolfson(uint8_t((latch ? 0x80 : 0) | (volume & 0x7F)), kLeftHPVolume,
                   "setWolfsonLeftHPVolume error %x");
}
IOReturn USBBridge::setWolfsonRightHPVolumeLatch(int volume, uint8_t latch) {
    return wolfson(uint8_t((latch ? 0x80 : 0) | (volume & 0x7F)), kRightHPVolume,
                   "setWolfsonRightHPVolume error %x");
}
IOReturn USBBridge::setWolfsonLeftLineVolumeLatch(int volume, uint8_t latch) {
    return wolfson(uint8_t((latch ? 0x80 : 0) | (volume & 0x7F)), kLeftLineVolume,
                   "setWolfsonLeftLineVolume error %x");
}
IOReturn USBBridge::setWolfsonRightLineVolumeLatch(int volume, uint8_t latch) {
    return wolfson(uint8_t((latch ? 0x80 : 0) | (volume & 0x7F)), kRightLineVolume,
                   "setWolfsonRightLineVolume error %x");
}
IOReturn USBBridge::setWolfsonLineMute(int mute) {
    // The mute and the gains go out as their low eight bits, with no field packing.
    return wolfson(uint8_t(mute), kLineMute, "setWolfsonLineMute error %x");
}
IOReturn USBBridge::setWolfsonLeftInputGain(int gain) {
    return wolfson(uint8_t(gain), kLeftInputGain, "setWolfsonLeftInputGain error %x");
}
IOReturn USBBridge::setWolfsonRightInputGain(int gain) {
    return wolfson(uint8_t(gain), kRightInputGain, "setWolfsonRightInputGain error %x");
}
// ALC 1: level select in bit 7, maximum gain in bits 4-6, target in 0-3.
IOReturn USBBridge::setWolfsonALCControl1LCTMAXGAINLCSEL(int lct, int maxGain, int lcsel) {
    // lct 0xB, maxGain 7 and lcsel 1 give 0x80 | 0x70 | 0x0B = 0xFB.
    return wolfson(uint8_t((lcsel & 1) << 7 | (maxGain & 7) << 4 | (lct & 0xF)), kALC1,
                   "setWolfsonALCControl1LCT error %x");
}
// ALC 2: zero-cross enable in bit 7, hold time in bits 0-3.
IOReturn USBBridge::setWolfsonALCControl2HLDLCEN(int hld, int lcen) {
    // hld 3 with lcen 1 gives 0x83.
    return wolfson(uint8_t((lcen & 1) << 7 | (hld & 0xF)), kALC2,
                   "setWolfsonALCControl2HLD error %x");
}
// ALC 3: decay in bits 4-7, attack in bits 0-3.
IOReturn USBBridge::setWolfsonALCControl3ATKDCY(int atk, int dcy) {
    // atk 2 with dcy 5 gives 0x52.
    return wolfson(uint8_t((dcy & 0xF) << 4 | (atk & 0xF)), kALC3,
                   "setWolfsonALCControl3ATK error %x");
}
// Noise gate: threshold in bits 3-7, gate enable in bit 0.
IOReturn USBBridge::setWolfsonNoiseGateControlNGATNGTH(int ngat, int ngth) {
    // ngth 0x1F with ngat 1 gives 0xF9.
    return wolfson(uint8_t((ngth & 0x1F) << 3 | (ngat & 1)), kNoiseGate,
                   "setWolfsonNoiseGateControlNGAT error %x");
}
// Limiter: transient window in bits 4-6, maximum attenuation in bits 0-3.
IOReturn USBBridge::setWolfsonLimiterControlMAXATTENTRANWIN(int maxAtten, int tranWin) {
    // tranWin 3 with maxAtten 2 gives 0x32.
    return wolfson(uint8_t((tranWin & 7) << 4 | (maxAtten & 0xF)), kLimiter,
                   "setWolfsonLimiterControlMAXATTEN error %x");
}

int USBBridge::firmwareBlock(const uint8_t* data, uint16_t block, uint16_t length, bool verify) {
    // Holds one block, so length must not exceed 128; the callers pass at most that.
    uint8_t readBack[kFirmwareBlock];
    // Writes, then reads back the same block number. The logged address is the block times 128, so
    // block 3 logs 0x180.
    IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x55, 0x40, 0, block, length, const_cast<uint8_t*>(data));
    if (kr != kIOReturnSuccess) {
        NSLog("Write firmware failed at address %x, error %x", unsigned(block * kFirmwareBlock),
              unsigned(kr));
        // Returns the status as an int; the callers stop at any nonzero result.
        return kr;
    }
    kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(0x55, 0xC0, 0, block,
                                                                           length, readBack);
    // A block that could not be read back is not verified.
    if (kr != kIOReturnSuccess) {
        NSLog("Read firmware failed at address %x, error %x", unsigned(block * kFirmwareBlock),
              unsigned(kr));
        return kr;
    }
    // Without verify, a successful read-back is enough and nothing is compared.
    if (!verify) return kr;
    for (uint16_t i = 0; i < length; ++i) {
        // The busy wait runs before every byte compared, so a full block costs 128 waits.
        busyDelay();
        if (readBack[i] != data[i]) {
            NSLog("Write firmware failed at sector %x, verification error", unsigned(block));
            // A mismatch answers -1, apart from the request statuses.
            return -1;
        }
    }
    return kr;
}

int USBBridge::updateFirmwareSize(const uint8_t* data, uint32_t* size) {
    const int suspended = stopStreaming(false);
    // Caps the size at 16384. A null size counts as zero: nothing is written and the answer is 0,
    // though streaming is still suspended and resumed.
    const uint32_t n = std::min(size ? *size : 0, kFirmwareMax);
    // For 300 bytes, full is 2 and rest is 44: blocks 0 and 1 carry 128 bytes each, and block 2
    // carries 44.
    const uint32_t full = n / kFirmwareBlock, rest = n % kFirmwareBlock;
    int result = 0;
    // Stops at the first failing block, leaving the later blocks unwritten.
    for (uint32_t i = 0; i < full && result == 0; ++i)
        result = firmwareBlock(data + kFirmwareBlock * i, uint16_t(i), kFirmwareBlock, true);
    if (result == 0 && rest > 0)
        result = firmwareBlock(data + kFirmwareBlock * full, uint16_t(full), uint16_t(rest), true);
    resumeStreaming(suspended == 0);
    return result;
}

int USBBridge::readFirmwareSize(uint8_t* out, uint32_t* size) {
    const int suspended = stopStreaming(false);
    const uint32_t n = std::min(size ? *size : 0, kFirmwareMax);
    // Rounds up, so 300 bytes read as three blocks of 128, 128 and 44. out must hold n bytes.
    const uint32_t blocks = (n + kFirmwareBlock - 1) / kFirmwareBlock;
    IOReturn kr = kIOReturnSuccess;
    for (uint32_t i = 0; i < blocks; ++i) {
        const uint16_t length =
            uint16_t(std::min<uint32_t>(kFirmwareBlock, n - i * kFirmwareBlock));
        kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
            0x55, 0xC0, 0, uint16_t(i), length, out + kFirmwareBlock * i);
        if (kr != kIOReturnSuccess) {
            NSLog("Read firmware failed at address %x, error %x", unsigned(i * kFirmwareBlock),
                  unsigned(kr));
            // The first failed block ends the read, and its status is returned. A zero size
            // answers success.
            break;
        }
    }
    resumeStreaming(suspended == 0);
    return kr;
}

int USBBridge::getFirmwareVersion() {
    uint8_t answer[3] = {};
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x56, 0xC0, 0, 0, 3, answer);
    if (kr != kIOReturnSuccess) {
        NSLog("getFirmwareVersion error %x", unsigned(kr));
        return -1;
    }
    // The three answer bytes are taken lowest first: 0x02, 0x01, 0x00 give 0x000102. A failed
    // request answers -1.
    return answer[0] | answer[1] << 8 | answer[2] << 16;
}

// bit runs 0 to 7: setting bit 6 of 0x00 gives 0x40, and clearing it in 0xFF gives 0xBF.
void USBBridge::setBitOfByteTo(int bit, uint8_t* byte, int on) {
    if (on)
        *byte = uint8_t(*byte | (1u << bit));
    else
        *byte = uint8_t(*byte & ~(1u << bit));
}

void USBBridge::setSerialClockForByteTo(uint8_t* byte, uint8_t on) {
    // The port byte carries clock in bit 6, chip select in bit 7 and data in bit 5.
    setBitOfByteTo(6, byte, on);
}

void USBBridge::setSerialCSForByteTo(uint8_t* byte, uint8_t on) {
    setBitOfByteTo(7, byte, on);
}

void USBBridge::setSerialDataForByteTo(uint8_t* byte, uint8_t on) {
    setBitOfByteTo(5, byte, on);
}

int USBBridge::serialRegisterWrite(uint8_t portByte) {
    char bits[9];
    // Renders the byte most significant bit first, so 0xA0 logs "10100000"; the call only logs and
    // answers 0.
    for (int i = 0; i < 8; ++i)
        bits[i] = (portByte & (0x80 >> i)) ? '1' : '0';
    bits[8] = 0;
    NSLog("Sending %s...", bits);
    return 0;
}

void USBBridge::sendSerialDataAtAddress(uint8_t data, uint8_t address) {
    // The port starts with every line high; chip select then drops low before the first bit.
    uint8_t port = 0xFF;
    serialRegisterWrite(port);
    setSerialCSForByteTo(&port, 0);
    serialRegisterWrite(port);
    // Sends the address byte before the data byte, each most significant bit first.
    for (uint8_t byte : {address, data}) {
        for (int bit = 7; bit >= 0; --bit) {
            // Each bit is set with the clock low and written, then the clock rises in a second
            // write, so the bit is settled before the rising edge. The 16 bits make 32 writes
            // after the two opening ones.
            setSerialDataForByteTo(&port, uint8_t((byte >> bit) & 1));
            setSerialClockForByteTo(&port, 0);
            serialRegisterWrite(port);
            setSerialClockForByteTo(&port, 1);
            serialRegisterWrite(port);
        }
    }
}

void USBBridge::getSerialDataAtAddress(uint8_t*, uint8_t*) {}

} // namespace hx::panel
