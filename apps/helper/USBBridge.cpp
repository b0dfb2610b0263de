/*
 * Implements the bridge's two roads. The driver road's plain callback keeps one device and its
 * descriptor in file-level state shared by every bridge. The USB matching road's match and
 * termination hooks tell the controller. startUp clears the suspended flag, starts the driver
 * road, then installs matching for the vendor and product. Control requests go through the held
 * USB device interface, and the device queries read the driver road's device.
 */
#include "apps/helper/USBBridge.h"

#include <cstdio>
#include <cstring>

#include "abi/ProductIdentities.h"
#include "apps/common/DriverRoad.h"
#include "api/QuarnelDriverAPI.h"
#include "api/USBDevice.h"
#include "apps/helper/AppObject.h"
#include "platform/base/MacErrors.h"

namespace {

// The driver-API device in use and its descriptor.
USBDevice* _ioDevice = nullptr;
QN_DeviceDescriptor _ioDescriptor{};

bool gFailNextInit = false;

constexpr IOReturn kNoDeviceInterface = IOReturn(0xE00002D9);

} // namespace

USBBridge* USBBridge::initWithControler(AppObject* controller) {
    // Only the next creation fails; the flag is cleared so the one after succeeds.
    if (gFailNextInit) {
        gFailNextInit = false;
        return nullptr;
    }
    return new USBBridge(controller);
}

void USBBridge::failNextInit() {
    gFailNextInit = true;
}

void USBBridge::startUp() {
    streamingSuspended = false;
    IOInit();
    installUSBAddNotification();
}

void USBBridge::IOInit() {
    hx::apps::startDriverRoad(_ioDevice, _ioDescriptor, IODriverCallback, this);
}

void USBBridge::IOTerm() {
    hx::apps::stopDriverRoad(_ioDevice);
}

IOReturn USBBridge::installUSBAddNotification() {
    return installMatching(kKorvexVendorID, kKorvexHX5100ProductID);
}

void USBBridge::usbDeviceMatched() {
    if (controller) controller->usbConnect();
}

void USBBridge::heldUSBDeviceTerminated() {
    streamingSuspended = false;
    if (controller) controller->usbDisconnect();
}

IOReturn USBBridge::USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
    uint8_t bRequest, uint8_t bmRequestType, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
    void* pData) {
    // Without a device interface, the request is refused with this code rather than sent.
    if (!deviceIntf) return kNoDeviceInterface;
    // The fields follow IOUSBDevRequest's order, type before request; the transferred length
    // starts at 0.
    IOUSBDevRequest request{bmRequestType, bRequest, wValue, wIndex, wLength, pData, 0};
    return (*deviceIntf)->DeviceRequest(deviceIntf, &request);
}

int USBBridge::isUSB2Device() {
    // 1 or 0 for a held driver device, -1 when none is held.
    return _ioDevice ? (_ioDevice->isUSB2Device() ? 1 : 0) : -1;
}

const char* USBBridge::getProductString() {
    return _ioDevice ? _ioDevice->getProductString() : nullptr;
}

uint16_t USBBridge::getPID() {
    // Read from the descriptor with no check that a device is held.
    return _ioDescriptor.m_uProduct;
}

void IODriverCallback(void* context, USBDevice* device, QNAPI_CBEvent event) {
    auto* bridge = static_cast<USBBridge*>(context);
    switch (event) {
    case QNAPI_CBEvent_DeviceAttached:
        // The controller hears only of devices takeAttachedDevice accepts; a null context just
        // skips the notice.
        if (!hx::apps::takeAttachedDevice(_ioDevice, _ioDescriptor, device)) return;
        if (bridge && bridge->controller) bridge->controller->driverConnect();
        return;
    case QNAPI_CBEvent_DeviceDetached:
        if (!hx::apps::dropDetachedDevice(_ioDevice, _ioDescriptor, device)) return;
        if (bridge && bridge->controller) bridge->controller->driverDisconnect();
        return;
    // Every other driver event is ignored.
    default:
        return;
    }
}
