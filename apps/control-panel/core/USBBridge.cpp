/*
 * Connects the control panel to the device in two ways: a driver road started with
 * IODriverCallback and this bridge as its context, and a USB matching notification for vendorID
 * and productID. startUp must run first, because it creates the settings registry and starts both;
 * the destructor deletes that registry. Every vendor control request goes through one wrapper,
 * which needs deviceIntf and treats a short device-to-host transfer as an underrun. The callback
 * shares the file-level _ioDevice and _ioDescriptor with IOInit and IOTerm, ignores events for any
 * other device, and forwards attach, detach and configuration events to the controller.
 */
#include "apps/control-panel/core/USBBridge.h"

#include <cstdio>
#include <cstring>

#include "apps/common/DriverRoad.h"
#include "api/QuarnelDriverAPI.h"
#include "api/USBDevice.h"
#include "device/OSXAsioRegistry.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/base/MacErrors.h"

namespace hx::panel {

// Passed to installMatching as signed values; both start at 0 here.
uint32_t vendorID = 0;
uint32_t productID = 0;
// Filled and cleared by the driver road helpers; the callback compares each event's device against
// it.
USBDevice* _ioDevice = nullptr;
QN_DeviceDescriptor _ioDescriptor{};

// Allocated with new, so the caller owns the bridge.
USBBridge* USBBridge::initWithControler(BridgeController* controller) {
    return new USBBridge(controller);
}

USBBridge::~USBBridge() {
    delete mpRegistry;
}

// The registry exists before the road starts, and the matching notification is installed last.
// Always returns 0.
int USBBridge::startUp() {
    streamingSuspended = false;
    mpRegistry = new OSXAsioRegistry("KorvexHX5100.usbsettings");
    IOInit();
    installUSBAddNotification();
    return 0;
}

void USBBridge::IOInit() {
    hx::apps::startDriverRoad(_ioDevice, _ioDescriptor, IODriverCallback, this);
}

void USBBridge::IOTerm() {
    hx::apps::stopDriverRoad(_ioDevice);
}

IOReturn USBBridge::installUSBAddNotification() {
    return installMatching(SInt32(vendorID), SInt32(productID));
}

// Marks the mixer buffer as not valid before the controller hears of the connection.
void USBBridge::usbDeviceMatched() {
    mbMixerBufferValid = false;
    if (controller) controller->usbConnect();
}

// Also clears the streaming suspension, so a later device starts unsuspended.
void USBBridge::heldUSBDeviceTerminated() {
    streamingSuspended = false;
    mbMixerBufferValid = false;
    if (controller) controller->usbDisconnect();
}

// Returns kIOReturnNotAttached when there is no device interface. Bit 0x80 of bmRequestType is the
// USB device-to-host direction; only such reads are checked for a short transfer, so 3 bytes for a
// 4-byte request gives kIOReturnUnderrun.
IOReturn USBBridge::USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
    uint8_t bRequest, uint8_t bmRequestType, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
    void* pData) {
    if (!deviceIntf) return kIOReturnNotAttached;
    IOUSBDevRequest request{bmRequestType, bRequest, wValue, wIndex, wLength, pData, 0};
    const IOReturn kr = (*deviceIntf)->DeviceRequest(deviceIntf, &request);
    // A short answer is no answer: the caller's buffer is not what it asked for.
    if (kr == kIOReturnSuccess && (bmRequestType & 0x80) && request.wLenDone < wLength)
        return kIOReturnUnderrun;
    return kr;
}

// A vendor host-to-device request (0x40) that carries value in wValue and bitmap in wIndex, with
// no data stage.
IOReturn USBBridge::sendTatakuSanKomandoBitmap(uint16_t value, uint16_t bitmap) {
    return USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(0x54, 0x40, value,
                                                                             bitmap, 0, nullptr);
}

IOReturn USBBridge::readTatakuSanKomandoBitmap(uint16_t* value, uint16_t* bitmap) {
    uint8_t answer[4] = {};
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x54, 0xC0, 0, 0, 4, answer);
    // A failed read leaves the caller's values alone.
    if (kr != kIOReturnSuccess) return kr;
    // Little-endian: answer bytes 0x34 0x12 give 0x1234. A null pointer skips that field.
    if (value) *value = uint16_t(answer[0] | answer[1] << 8);
    if (bitmap) *bitmap = uint16_t(answer[2] | answer[3] << 8);
    return kr;
}

// block must hold 256 bytes and is copied to a local buffer first; mReverbBlocksSent counts only
// successful sends.
IOReturn USBBridge::sendReverbBuffer(const uint8_t* block) {
    uint8_t copy[256];
    std::memcpy(copy, block, sizeof copy);
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x42, 0x40, 0, 0, 256, copy);
    if (kr != kIOReturnSuccess)
        NSLog("sendReverbBuffer error %x", unsigned(kr));
    else
        ++mReverbBlocksSent;
    return kr;
}

IOReturn USBBridge::readReverbBuffer(uint8_t* block) {
    uint8_t answer[256];
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x42, 0xC0, 0, 0, 256, answer);
    if (kr != kIOReturnSuccess) {
        NSLog("sendReverbBuffer error %x", unsigned(kr));
        return kr;
    }
    // Copying only after success leaves block untouched on a failed or short read.
    std::memcpy(block, answer, sizeof answer);
    return kr;
}

int USBBridge::getInputSelect() {
    buffer[0] = 0;
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x49, 0xC0, 0, 0, 1, buffer);
    // Returns the one reported byte (0 to 255), or -1 on any failure, including an empty answer.
    return kr == kIOReturnSuccess ? buffer[0] : -1;
}

IOReturn USBBridge::setInputSelect(int select) {
    buffer[0] = 0;
    // Only the low 16 bits of select travel, in wValue, and there is no data stage.
    return USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x49, 0x40, uint16_t(select & 0xFFFF), 0, 0, nullptr);
}

IOReturn USBBridge::readMixerBuffer(uint8_t* mixer) {
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x4D, 0xC0, 0, 0, 64, mixer);
    if (kr != kIOReturnSuccess) NSLog("sendMixerBuffer error %x", unsigned(kr));
    return kr;
}

void IODriverCallback(void* context, USBDevice* device, QNAPI_CBEvent event) {
    auto* bridge = static_cast<USBBridge*>(context);
    BridgeController* controller = bridge ? bridge->controller : nullptr;
    switch (event) {
    case QNAPI_CBEvent_DeviceAttached:
        // Only a device the road helper adopts is reported; any other attach returns early.
        if (!hx::apps::takeAttachedDevice(_ioDevice, _ioDescriptor, device)) return;
        // A device met anew has not seen this bridge's mixer buffer.
        if (bridge) bridge->mbMixerBufferValid = false;
        if (controller) controller->driverConnect();
        return;
    case QNAPI_CBEvent_DeviceDetached:
        if (!hx::apps::dropDetachedDevice(_ioDevice, _ioDescriptor, device)) return;
        if (controller) controller->driverDisconnect();
        return;
    case QNAPI_CBEvent_ConfigurationChanged: {
        // Events for a device other than the held one are ignored.
        if (!device || device != _ioDevice) return;
        QN_DeviceConfiguration config{};
        QN_DigitalStatus status{};
        const bool read = _ioDevice->getCurrentConfiguration(config);
        _ioDevice->getDigitalStatus(status);
        // A configuration the driver did not give is nothing to report.
        if (!read) {
            std::printf("IODriverCallback Config changed: could not read the configuration\n");
            return;
        }
        std::printf("IODriverCallback Config changed: Sample Rate %d, %d Inputs (%d bits), %d "
                    "outputs (%d bits)\n",
                    int(config.samplerate), int(config.numInputs), int(config.bitsInput),
                    int(config.numOutputs), int(config.bitsOutput));
        if (controller) controller->configChanged(config);
        return;
    }
    case QNAPI_CBEvent_UserConfigurationChanged:
        if (!device || device != _ioDevice) return;
        if (controller) controller->updateMode();
        return;
    case QNAPI_CBEvent_LaunchControlPanel:
        if (!device || device != _ioDevice) return;
        // Waits 0.1 s before asking the application to terminate.
        hx::appkit::NSThread::sleepForTimeInterval(0.1);
        std::printf("Terminate\n");
        // The termination ends this road: it runs from the main loop, not
        // inside the road's own callback.
        NSApp->requestTermination();
        return;
    default:
        return;
    }
}

} // namespace hx::panel
