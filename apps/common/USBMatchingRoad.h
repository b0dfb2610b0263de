// The USB road of the helper's and the control panel's bridges: first-match
// notifications for a vendor and product identifier, the USB device
// interface of the first matched device (held for vendor requests on the
// default control pipe) and a general-interest notification on every
// matched device. A device matched beside the held one keeps its own
// interest handle and service until it terminates; only the held device's
// termination gives the interface back. Everything runs on the run loop
// the notifications are installed on.
#pragma once

#include <vector>

#include "platform/iokit/IOKitLib.h"
#include "platform/iokit/IOUSBLib.h"

namespace hx::apps {

class USBMatchingRoad {
public:
    USBMatchingRoad() = default;
    // Takes the notification source off the run loop and gives back the
    // interface, the interest handles, the services and the port.
    virtual ~USBMatchingRoad();
    USBMatchingRoad(const USBMatchingRoad&) = delete;
    USBMatchingRoad& operator=(const USBMatchingRoad&) = delete;

    // Prints "Starting USB handler...", matches "IOUSBDevice" services of
    // these identifiers, reports those present and arms the notification on
    // the current run loop.
    IOReturn installMatching(SInt32 vendor, SInt32 product);
    // One matched service: its plug-in, device interface, registry path and
    // properties, and its interest notification; 0 when it is kept.
    IOReturn testAddedDevice(io_service_t service);

    bool isDeviceConnected() const { return deviceConnected; }
    io_service_t connectedService() const { return usbDevice; }
    bool hasDeviceInterface() const { return deviceIntf != nullptr; }

    friend void DeviceAdded(void* refcon, io_iterator_t iterator);
    friend void RemoveDeviceNotification(void* refcon, io_service_t service, uint32_t messageType,
                                         void* argument);

protected:
    // A device matched and its interest notification is armed (the held
    // one, or one beside it).
    virtual void usbDeviceMatched() = 0;
    // The held device terminated; its interface and service are gone.
    virtual void heldUSBDeviceTerminated() = 0;

    mach_port_t masterPort = 0;
    IONotificationPortRef notifyPort = nullptr;
    io_service_t usbDevice = 0;
    io_iterator_t iteratorAdd = 0;
    io_object_t removeNotification = 0;
    IOUSBDeviceInterface** deviceIntf = nullptr;
    bool deviceConnected = false;

private:
    struct Other {
        io_service_t service;
        io_object_t notification;
    };
    std::vector<Other> others;
};

void DeviceAdded(void* refcon, io_iterator_t iterator);
void RemoveDeviceNotification(void* refcon, io_service_t service, uint32_t messageType,
                              void* argument);

} // namespace hx::apps
