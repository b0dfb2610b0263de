/*
 * Watches for USB devices of one vendor and product, keeps the first match as the held device with
 * its device interface and termination watch, and records each later match beside it with only its
 * own watch. installMatching builds the matching and installs the first-match notification, drains
 * what is already present, then adds the notification source to the current run loop. DeviceAdded
 * hands each new service to testAddedDevice, and RemoveDeviceNotification undoes whichever record
 * a terminated service belongs to. The destructor removes the source from the current run loop, so
 * it must run on the thread that installed it.
 */
#include "apps/common/USBMatchingRoad.h"

#include <cstdio>

#include "platform/base/MacErrors.h"
#include "platform/cf/CFNumber.h"

namespace hx::apps {

namespace {

// Interest message type on which RemoveDeviceNotification acts; every other message is ignored.
constexpr uint32_t kServiceTerminated = 0xE0000010;
// Returned when no matching dictionary can be made.
constexpr IOReturn kNoMatchingDictionary = IOReturn(0xE00002BC);

} // namespace

USBMatchingRoad::~USBMatchingRoad() {
    // The held device's interface reference is given back first.
    if (deviceIntf) (*deviceIntf)->Release(deviceIntf);
    deviceIntf = nullptr;
    // Nothing may call back into a road that is gone.
    if (notifyPort) {
        CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(notifyPort);
        if (source) CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    }
    // Each extra device holds its own service and its own interest handle.
    for (const Other& o : others) {
        IOObjectRelease(o.notification);
        IOObjectRelease(o.service);
    }
    if (removeNotification) IOObjectRelease(removeNotification);
    if (usbDevice) IOObjectRelease(usbDevice);
    if (iteratorAdd) IOObjectRelease(iteratorAdd);
    // The port is destroyed only after its source has left the run loop.
    if (notifyPort) IONotificationPortDestroy(notifyPort);
}

IOReturn USBMatchingRoad::installMatching(SInt32 vendor, SInt32 product) {
    std::printf("Starting USB handler...\n");
    kern_return_t kr = IOMasterPort(bootstrap_port, &masterPort);
    if (kr != KERN_SUCCESS || !masterPort) {
        std::printf("IOMasterPort returned %d\n", kr);
        return kr;
    }
    CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
    if (!matching) {
        std::printf("IOServiceMatching returned a NULL dictionary.\n");
        return kNoMatchingDictionary;
    }
    const struct {
        CFStringRef key;
        SInt32 value;
        const char* failure;
    } numbers[] = {{CFSTR("idVendor"), vendor, "Error creating CFNumberRef for vendor\n"},
                   {CFSTR("idProduct"), product, "Error creating CFNumberRef for product\n"}};
    for (const auto& n : numbers) {
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &n.value);
        if (!number) {
            std::printf("%s", n.failure);
            CFRelease(matching);
            // A failed number releases the dictionary and returns -1.
            return -1;
        }
        // The dictionary retains each number, so the local reference is released.
        CFDictionarySetValue(matching, n.key, number);
        CFRelease(number);
    }
    notifyPort = IONotificationPortCreate(masterPort);
    // This call consumes the matching dictionary.
    kr = IOServiceAddMatchingNotification(notifyPort, kIOFirstMatchNotification, matching,
                                          DeviceAdded, this, &iteratorAdd);
    if (kr != KERN_SUCCESS) {
        std::printf("IOServiceAddMatchingNotification returned %d\n", kr);
        return kr;
    }
    // Reports what is there already and arms the notification.
    DeviceAdded(this, iteratorAdd);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(notifyPort),
                       kCFRunLoopDefaultMode);
    return KERN_SUCCESS;
}

IOReturn USBMatchingRoad::testAddedDevice(io_service_t service) {
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    IOReturn kr = IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID,
                                                    kIOCFPlugInInterfaceID, &plugIn, &score);
    if (kr != kIOReturnSuccess || !plugIn) {
        std::printf("--unable to create plugin err 0x%x\n", unsigned(kr));
        // A call that succeeded without producing a plug-in still reports an error.
        return kr != kIOReturnSuccess ? kr : kIOReturnError;
    }
    IOUSBDeviceInterface** dev = nullptr;
    const HRESULT res = (*plugIn)->QueryInterface(
        plugIn, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID), reinterpret_cast<LPVOID*>(&dev));
    bool kept = false;
    if (res != S_OK || !dev) {
        kr = kIOReturnError;
        std::printf("--Couldn't create USB Device interface err 0x%x\n", unsigned(kr));
    } else {
        io_string_t path;
        CFMutableDictionaryRef properties = nullptr;
        io_object_t notification = 0;
        // The path only has to be readable; its value is not used.
        kr = IORegistryEntryGetPath(service, "IOService", path);
        if (kr != KERN_SUCCESS) {
            std::printf("--Couldn't get IORegistryEntryGetPath err 0x%x\n", unsigned(kr));
        } else if ((kr = IORegistryEntryCreateCFProperties(service, &properties,
                                                           kCFAllocatorDefault, 0)),
                   !properties) {
            std::printf("--Couldn't create properties err 0x%x\n", unsigned(kr));
            if (kr == KERN_SUCCESS) kr = kIOReturnError;
        } else {
            // The properties only show that the service can report them, and they are released at
            // once.
            CFRelease(properties);
            std::printf("Audio Interface connected...\n");
            kr = IOServiceAddInterestNotification(notifyPort, service, kIOGeneralInterest,
                                                  RemoveDeviceNotification, this, &notification);
            if (kr != KERN_SUCCESS) {
                std::printf("IOServiceAddInterestNotification returned %08x\n", unsigned(kr));
            } else {
                // Only the first device becomes the held one, and its interface reference moves to
                // the road.
                if (!deviceConnected) {
                    usbDevice = service;
                    deviceIntf = dev;
                    removeNotification = notification;
                    deviceConnected = true;
                    kept = true;
                } else {
                    // Its own interest handle, given back when it goes; the
                    // held interface stays.
                    others.push_back(Other{service, notification});
                }
                // Called for every device that gets its interest watch, whether held or not.
                usbDeviceMatched();
            }
        }
    }
    // A device interface nobody kept goes with the plug-in object.
    if (dev && !kept) (*dev)->Release(dev);
    IODestroyPlugInInterface(plugIn);
    // A non-success answer tells DeviceAdded to release the service; on success the road owns it.
    return kr;
}

void DeviceAdded(void* refcon, io_iterator_t iterator) {
    auto* road = static_cast<USBMatchingRoad*>(refcon);
    while (io_service_t service = IOIteratorNext(iterator)) {
        // The iterator's reference is released only on failure; on success testAddedDevice has
        // stored it.
        if (road->testAddedDevice(service) != kIOReturnSuccess)
            IOObjectRelease(service);
        else
            std::printf("Device 0x%08x added.\n", unsigned(service));
    }
}

void RemoveDeviceNotification(void* refcon, io_service_t service, uint32_t messageType, void*) {
    // Only termination releases anything.
    if (messageType != kServiceTerminated) return;
    auto* road = static_cast<USBMatchingRoad*>(refcon);
    std::printf("Device 0x%08x removed.\n", unsigned(service));
    // A terminated service that is not the held one, or any terminated service while nothing is
    // held, is looked up among the extra devices; one not found there is ignored.
    if (service != road->usbDevice || !road->deviceConnected) {
        // A device beside the held one: only its own handle and service go.
        for (auto it = road->others.begin(); it != road->others.end(); ++it) {
            if (it->service != service) continue;
            const USBMatchingRoad::Other gone = *it;
            road->others.erase(it);
            IOObjectRelease(gone.notification);
            IOObjectRelease(gone.service);
            break;
        }
        return;
    }
    if (road->deviceIntf) (*road->deviceIntf)->Release(road->deviceIntf);
    IOObjectRelease(road->removeNotification);
    IOObjectRelease(road->usbDevice);
    road->removeNotification = 0;
    road->usbDevice = 0;
    // Cleared before heldUSBDeviceTerminated runs, so that callback sees no device held, and the
    // next matched device becomes the held one.
    road->deviceConnected = false;
    road->deviceIntf = nullptr;
    road->heldUSBDeviceTerminated();
}

} // namespace hx::apps
