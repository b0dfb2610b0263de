// The helper's two roads to the device: the driver API (the kernel driver's
// device service, attach and detach) and plain USB matching of the
// interface's nub (first match, then its termination). Each road tells the
// controller; a control request reaches the device through the USB device
// interface of the connected device.
#pragma once

#include <cstdint>
#include <vector>

#include "abi/QN_DeviceDescriptor.h"
#include "abi/QN_Dispatch.h"
#include "api/QnAPITypes.h"
#include "apps/common/USBMatchingRoad.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/iokit/IOUSBLib.h"

class AppObject;
class USBDevice;

class USBBridge : public hx::apps::USBMatchingRoad {
public:
    // Null when the bridge cannot be made.
    static USBBridge* initWithControler(AppObject* controller);
    ~USBBridge() override = default; // dealloc: the matching road gives back what it held
    USBBridge(const USBBridge&) = delete;
    USBBridge& operator=(const USBBridge&) = delete;

    void setControler(AppObject* controller) { this->controller = controller; }
    void startUp();
    void IOInit();
    void IOTerm();
    IOReturn installUSBAddNotification();
    IOReturn USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        uint8_t bRequest, uint8_t bmRequestType, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
        void* pData);
    int isUSB2Device();
    const char* getProductString();
    uint16_t getPID();

    // Test hook: the next initWithControler fails.
    static void failNextInit();

    AppObject* controler() const { return controller; }
    // The driver road's plain callback (the USB road's are the matching
    // road's DeviceAdded and RemoveDeviceNotification).
    friend void IODriverCallback(void* context, USBDevice* device, QNAPI_CBEvent event);

protected:
    void usbDeviceMatched() override;
    void heldUSBDeviceTerminated() override;

private:
    explicit USBBridge(AppObject* controller) : controller(controller) {}

    AppObject* controller;
    bool streamingSuspended = false;
    // Carried, never read or written by the helper.
    QN_DeviceConfiguration _cConfig{};
    QN_DigitalStatus _cDigitalStatus{};
    bool streamingSuspendedByControler = false;
    uint8_t* buffer = nullptr;
};

void IODriverCallback(void* context, USBDevice* device, QNAPI_CBEvent event);
