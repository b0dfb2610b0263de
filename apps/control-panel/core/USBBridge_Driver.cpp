// The driver road's requests: control requests built in mcDispatch, the
// coalescing mixer-buffer send, streaming suspension, the thin wrappers over
// the driver device and the legacy routing functions.
#include "apps/control-panel/core/USBBridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "abi/QN_RequestCodes.h"
#include "api/USBDevice.h"
#include "device/OSXAsioRegistry.h"
#include "platform/appkit/NSString.h"
#include "platform/dispatch/Dispatch.h"

namespace hx::panel {

// Copies at most size - 1 bytes and stops early at a terminator, so the result always ends in one.
// With size 4 and "abcdef", n stops at 3 and to holds "abc" plus a terminator; with "ab" it holds
// "ab" plus a terminator.
void copyDriverText(char* to, const char* from, size_t size) {
    // A zero size writes nothing at all, not even a terminator.
    if (!size) return;
    size_t n = 0;
    while (n + 1 < size && from[n])
        ++n;
    std::memcpy(to, from, n);
    to[n] = 0;
}

bool USBBridge::isOpen() const {
    // Open means a driver device is held and the driver reports it open. The level, port,
    // foot-switch and reverb requests need both; the mixer-fraction, routing-matrix and
    // mixer-values requests check only that a device is held.
    return _ioDevice && _ioDevice->isOpen();
}

// Every driver request shares the one record mcDispatch. A caller fills its data first and this
// sets the code last. A request that waits for a reply reads its answer back out of the same
// record's data, so the next request overwrites it.
bool USBBridge::dispatchRequest(uint32_t code, bool reply) {
    if (!_ioDevice) return false;
    mcDispatch.code = code;
    return _ioDevice->dispatch(mcDispatch, reply);
}

bool USBBridge::getInLevels(int8_t* levels) {
    if (!isOpen()) return false;
    if (!dispatchRequest(EQN_GetLevels, true)) {
        // A failed reading hands the caller 32 zero levels rather than the bytes it held before.
        std::memset(levels, 0, 32);
        return false;
    }
    std::memcpy(levels, mcDispatch.data.cLvl.lvlIn, 32);
    return true;
}

uint32_t USBBridge::getPortConfig() {
    if (!isOpen() || !dispatchRequest(EQN_GetPortConfig, true)) return 0;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&mcDispatch.data);
    // Builds the configuration from data bytes 1 to 3, with byte 1 lowest; byte 0 plays no part.
    // Bytes 0x01, 0x02, 0x03 give 0x030201. Without an open device or on a failed request it
    // answers 0.
    return uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16;
}

bool USBBridge::setFootSwitchMode(int mode) {
    if (!isOpen()) return false;
    mcDispatch.data.ulValue = uint32_t(mode);
    return dispatchRequest(EQN_SetFootSwitchMode, false);
}

bool USBBridge::setFootSwitchProtocol(int protocol) {
    if (!isOpen()) return false;
    mcDispatch.data.ulValue = uint32_t(protocol);
    return dispatchRequest(EQN_SetFootSwitchProtocol, false);
}

bool USBBridge::setMixerFractionForChannel(const QnKernelMixerFractions& fractions, int channel) {
    // A zero denominator goes out as 1, so a left fraction of 3 over 0 is sent as 3/1; the
    // numerators pass unchanged.
    return setMixerFractionForChannelLeftNumeratorLeftDenominatorRightNumeratorRightDenominator(
        channel, fractions._lNumerator, fractions._lDenominator ? fractions._lDenominator : 1,
        fractions._rNumerator, fractions._rDenominator ? fractions._rDenominator : 1);
}

bool USBBridge::
    setMixerFractionForChannelLeftNumeratorLeftDenominatorRightNumeratorRightDenominator(
        int channel, int leftNumerator, int leftDenominator, int rightNumerator,
        int rightDenominator) {
    if (!_ioDevice) return false;
    // The reference writes straight into the shared record, so the channel and both fractions go
    // out together in the single dispatch below.
    QN_MixerFraction& f = mcDispatch.data.cMixerFraction;
    f.nChannel = channel;
    f.nFractionLeft = {leftNumerator, leftDenominator};
    f.nFractionRight = {rightNumerator, rightDenominator};
    return dispatchRequest(EQN_SetMixerFraction, false);
}

bool USBBridge::setRoutingMatrix(const uint8_t* matrix) {
    if (!_ioDevice) return false;
    // The caller's matrix must hold as many bytes as the record's matrix field.
    std::memcpy(mcDispatch.data.cRoutingMatrix, matrix, sizeof mcDispatch.data.cRoutingMatrix);
    return dispatchRequest(EQN_SetRoutingMatrix, false);
}

bool USBBridge::getRoutingMatrix(uint8_t* matrix) {
    if (!_ioDevice) return false;
    const bool ok = dispatchRequest(EQN_GetRoutingMatrix, true);
    // Only a successful request overwrites the caller's 32 bytes; on failure they keep their old
    // values.
    if (ok) std::memcpy(matrix, mcDispatch.data.cRoutingMatrix, 32);
    return ok;
}

bool USBBridge::sendReverbBuffers(const uint8_t* blocks) {
    if (!isOpen()) return false;
    constexpr int kBytes = int(sizeof mcDispatch.data.cReverbBuffers);
    // Writes the "cR" trace line once per call, before it is known whether the kernel takes the
    // blocks.
    std::printf("cR %d count %d\n", kBytes, kBytes);
    std::memcpy(mcDispatch.data.cReverbBuffers, blocks, kBytes);
    const bool ok = dispatchRequest(EQN_SendReverbBuffers, false);
    // Only a request the kernel took is a store.
    if (ok) ++mReverbBlocksStored;
    // The registry gets the blocks whether or not the kernel took them.
    if (mpRegistry) mpRegistry->setReverbBuffers(blocks);
    return ok;
}

bool USBBridge::getOutLevels(int32_t* levels) {
    if (!isOpen()) return false;
    // A failed request is no reading: the caller's words stay and it hears NO.
    if (!dispatchRequest(EQN_GetOutputLevels, true)) return false;
    // Word 31 set: the driver has measured since the last reading.
    if (mcDispatch.data.iLevels[31] != 0)
        std::memcpy(levels, mcDispatch.data.iLevels, sizeof mcDispatch.data.iLevels);
    // A request that succeeds with word 31 at zero still answers true, and the caller keeps its
    // previous levels.
    return true;
}

bool USBBridge::setMixerValues(const void*) {
    if (!_ioDevice) return false;
    // No code is defined for it: the request carries the no-op code, never
    // whatever the record held last.
    mcDispatch.data.ulValue = 0;
    return dispatchRequest(EQN_None0, false);
}

int USBBridge::sendMixerBuffer(const uint8_t* mixer) {
    // The latest bytes land in the staging copy at once; only the send waits for the main queue.
    // For example, with three calls A, B, C before the queue runs, the first block sends C and the
    // other two find C already held.
    std::memcpy(mMixer420Async, mixer, sizeof mMixer420Async);
    // Each send queues its own block; the first to run sends the latest
    // bytes and the later ones find nothing new.
    // The block keeps no bridge alive: one destroyed before the block runs
    // is not touched.
    dispatch_async(dispatch_get_main_queue(), [this, alive = std::weak_ptr<int>(mAlive)] {
        if (!alive.expired()) onSendMixerBufferAsync(nullptr);
    });
    return 0;
}

int USBBridge::sendMixerBufferForce(const uint8_t* mixer) {
    // Clearing the flag makes the next queued run send even bytes equal to the last ones the
    // device took.
    mbMixerBufferValid = false;
    return sendMixerBuffer(mixer);
}

void USBBridge::onSendMixerBufferAsync(const void*) {
    // The send is skipped only when the device is known to hold exactly these bytes.
    if (mbMixerBufferValid && std::memcmp(mMixer420Async, mMixerBuffer, sizeof mMixerBuffer) == 0)
        return;
    std::memcpy(mMixerBuffer, mMixer420Async, sizeof mMixerBuffer);
    // Only bytes the device took count as what it has: on every road that
    // does not reach it (no device, a closed one, a failed request) the
    // flag clears, so the same bytes go out again on the next send.
    mbMixerBufferValid = false;
    if (!_ioDevice) {
        NSLog("onSendMixerBufferAsync error: device is NULL");
        return;
    }
    if (!_ioDevice->isOpen()) {
        NSLog("onSendMixerBufferAsync error: device is not open");
        return;
    }
    std::memcpy(mcDispatch.data.cMixerBuffer, mMixerBuffer, sizeof mMixerBuffer);
    if (dispatchRequest(EQN_SendMixerBuffer, false))
        mbMixerBufferValid = true;
    else
        NSLog("onSendMixerBufferAsync error");
    // This is reached only with an open device, and the registry hears the bytes even when the
    // request failed.
    if (mpRegistry) mpRegistry->setMixerBuffer(mMixerBuffer);
}

int USBBridge::sendMixerBufferSync(const uint8_t* mixer) {
    // Updating the staging copy too means a block still queued from an earlier send finds these
    // bytes. Once this send succeeds, that block does not send older bytes over them; if this send
    // fails, the block tries these bytes again.
    std::memcpy(mMixer420Async, mixer, sizeof mMixer420Async);
    std::memcpy(mMixerBuffer, mixer, sizeof mMixerBuffer);
    mbMixerBufferValid = false;
    if (!_ioDevice) {
        NSLog("onSendMixerBufferAsync error: device is NULL");
        // Every failure returns -1, and 0 comes only when the device took the bytes.
        return -1;
    }
    if (!_ioDevice->isOpen()) {
        NSLog("onSendMixerBufferAsync error: device is not open");
        return -1;
    }
    std::memcpy(mcDispatch.data.cMixerBuffer, mMixerBuffer, sizeof mMixerBuffer);
    if (!dispatchRequest(EQN_SendMixerBuffer, false)) {
        NSLog("onSendMixerBufferAsync error");
        return -1;
    }
    mbMixerBufferValid = true;
    if (mpRegistry) mpRegistry->setMixerBuffer(mMixerBuffer);
    return 0;
}

int USBBridge::stopStreaming(bool) {
    // The codes are: 3 when streaming was already suspended by someone else, 2 without a device, 4
    // when the driver refused, and 0 when this call suspended streaming. The service callers
    // resume only on 0.
    if (streamingSuspended) return 3;
    if (!_ioDevice) return 2;
    if (!_ioDevice->suspendStreaming()) return 4;
    streamingSuspended = true;
    return 0;
}

int USBBridge::resumeStreaming(bool resume) {
    // Streaming resumes only for a caller passing true while it is suspended; otherwise the answer
    // is 3. A nested caller that got 3 from stopStreaming passes false and leaves the outer
    // suspension in place. Success answers 1.
    if (!streamingSuspended || !resume) return 3;
    if (!_ioDevice) return 2;
    if (!_ioDevice->resumeStreaming()) return 4;
    streamingSuspended = false;
    return 1;
}

long USBBridge::GetSampleRate() {
    if (!_ioDevice) return -1;
    QN_DeviceConfiguration config{};
    // Answers -1 both without a device and when the configuration cannot be read.
    return _ioDevice->getCurrentConfiguration(config) ? long(config.samplerate) : -1;
}

long USBBridge::GetSampleWidth() {
    if (!_ioDevice) return -1;
    QN_DeviceConfiguration config{};
    if (!_ioDevice->getCurrentConfiguration(config)) return -1;
    // Takes the wider of the two directions: 24-bit input with 16-bit output gives 24.
    return long(std::max(config.bitsInput, config.bitsOutput));
}

int USBBridge::GetStatus() {
    // Answers 1 both without a device and when the status cannot be read; otherwise the driver's
    // status value.
    if (!_ioDevice) return 1;
    QN_DigitalStatus status{};
    if (!_ioDevice->getDigitalStatus(status)) return 1;
    NSLog("Get status=%d", int(status.eStatus));
    return status.eStatus;
}

int USBBridge::isUSB2Device() {
    if (!_ioDevice) return -1;
    return _ioDevice->isUSB2Device() ? 1 : 0;
}

const char* USBBridge::getProductString() {
    if (!_ioDevice) return nullptr;
    // The returned pointer is the bridge's own buffer, rewritten by the next call. A null name
    // from the driver leaves it empty.
    const char* name = _ioDevice->getProductString();
    // The driver's 64 bytes need not end in a terminator: 65 here.
    std::memset(mProductName, 0, sizeof mProductName);
    if (name) std::memcpy(mProductName, name, sizeof mProductName - 1);
    return mProductName;
}

long USBBridge::getCurrentClockSource() {
    return _ioDevice ? _ioDevice->getCurrentClockSource() : -1;
}

long USBBridge::setClockSource(int source) {
    return _ioDevice ? _ioDevice->setClockSource(source) : -1;
}

void USBBridge::SampleClockSource(int64_t source) {
    if (!_ioDevice) return;
    // Only sources 0 and 1 are set; any other value just reads the current source back.
    if (source == 0 || source == 1) setClockSource(int(source));
    SampleClockSourceReadback();
}

void USBBridge::SampleClockSourceReadback() {
    getCurrentClockSource();
}

void USBBridge::DigitalOutputFormat(int64_t mode) {
    setDigitalOutFormat(int(mode));
}

void USBBridge::setDigitalOutFormat(int mode) {
    if (_ioDevice) _ioDevice->setDigitalOutMode(mode);
}

long USBBridge::getDigitalOutFormat() {
    return _ioDevice ? _ioDevice->getDigitalOutMode() : -1;
}

int USBBridge::getFirmwareVersionFromDriver(char* text) {
    if (!_ioDevice) return -1;
    QnVersion version{};
    _ioDevice->getFirmwareVersion(version, false);
    copyDriverText(text, version.firmware, sizeof version.firmware);
    return 0;
}

int USBBridge::getDriverVersionFromDriver(char* text) {
    if (!_ioDevice) return -1;
    QnVersion version{};
    _ioDevice->getDriverVersion(version);
    copyDriverText(text, version.text, sizeof version.text);
    return 0;
}

uint16_t USBBridge::getPID() {
    // Reads the stored descriptor, so it answers even without a held device.
    return _ioDescriptor.m_uProduct;
}

// ---- Legacy routing functions

bool setRouting(bool, int, int) {
    // Every pair answers false, so each Do function below does too.
    return false;
}

int getRouting(bool, int) {
    return 0;
}

bool DoChannel1and2(int value) {
    return setRouting(true, 0, value);
}
bool DoChannel3and4(int value) {
    return setRouting(true, 1, value);
}
bool DoChannel5and6(int value) {
    return setRouting(true, 2, value);
}
// DoLineOut and DoLine12Out both name output pair 0; DoDigitalOut and DoLine34Out both name pair
// 1.
bool DoLineOut(int value) {
    return setRouting(false, 0, value);
}
bool DoLine12Out(int value) {
    return setRouting(false, 0, value);
}
bool DoDigitalOut(int value) {
    return setRouting(false, 1, value);
}
bool DoLine34Out(int value) {
    return setRouting(false, 1, value);
}

namespace {
int deviceRouting(bool input, int pair) {
    // Answers -1 without a device; otherwise the driver's routing for that direction and pair.
    return _ioDevice ? _ioDevice->getRouting(input, pair) : -1;
}
} // namespace

int GetChannel1and2() {
    return deviceRouting(true, 0);
}
int GetChannel3and4() {
    return deviceRouting(true, 1);
}
int GetChannel5and6() {
    return deviceRouting(true, 2);
}
int GetLineOut() {
    return deviceRouting(false, 0);
}
int GetDigitalOut() {
    return deviceRouting(false, 1);
}
int GetDigitalOutFormat() {
    return _ioDevice ? int(_ioDevice->getDigitalOutMode()) : -1;
}
int GetSampleClockSource() {
    if (!_ioDevice) return -1;
    // Folds the source to a flag: source 1 reads 1, and any other source, 2 say, reads 0.
    return _ioDevice->getCurrentClockSource() == 1 ? 1 : 0;
}

} // namespace hx::panel
