#include "apps/control-panel/core/USBBridge.h"

#include <cstdio>
#include <cstring>

#include "abi/ServiceClass.h"
#include "api/QuarnelDriverAPI.h"
#include "api/USBDevice.h"
#include "device/OSXAsioRegistry.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/base/MacErrors.h"
#include "platform/cf/CFNumber.h"

namespace hx::panel {

uint32_t vendorID = 0;
uint32_t productID = 0;
USBDevice* _ioDevice = nullptr;
QN_DeviceDescriptor _ioDescriptor{};

namespace {

constexpr uint32_t kServiceTerminated = 0xE0000010;
constexpr IOReturn kNoMatchingDictionary = IOReturn(0xE00002BC);

} // namespace

USBBridge* USBBridge::initWithControler(BridgeController* controller) {
    return new USBBridge(controller);
}

USBBridge::~USBBridge() {
    if (deviceIntf) (*deviceIntf)->Release(deviceIntf);
    deviceIntf = nullptr;
    // Nothing may call back into a bridge that is gone.
    if (notifyPort) {
        CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(notifyPort);
        if (source) CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    }
    for (const Other& o : others) {
        IOObjectRelease(o.notification);
        IOObjectRelease(o.service);
    }
    if (removeNotification) IOObjectRelease(removeNotification);
    if (usbDevice) IOObjectRelease(usbDevice);
    if (iteratorAdd) IOObjectRelease(iteratorAdd);
    if (notifyPort) IONotificationPortDestroy(notifyPort);
    delete mpRegistry;
}

int USBBridge::startUp() {
    streamingSuspended = false;
    mpRegistry = new OSXAsioRegistry("KorvexHX5100.usbsettings");
    IOInit();
    installUSBAddNotification();
    return 0;
}

void USBBridge::IOInit() {
    _ioDevice = nullptr;
    _ioDescriptor.clear();
    GUID guid{};
    std::strncpy(guid.name, kZrServiceClassName, sizeof guid.name - 1);
    qnapiInit(IODriverCallback, this, guid);
}

void USBBridge::IOTerm() {
    if (_ioDevice) {
        _ioDevice->close();
        _ioDevice->release();
        _ioDevice = nullptr;
    }
    qnapiTerm();
}

IOReturn USBBridge::installUSBAddNotification() {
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
    SInt32 vendor = SInt32(vendorID), product = SInt32(productID);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vendor);
    if (!number) {
        std::printf("Error creating CFNumberRef for vendor\n");
        CFRelease(matching);
        return -1;
    }
    CFDictionarySetValue(matching, CFSTR("idVendor"), number);
    CFRelease(number);
    number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &product);
    if (!number) {
        std::printf("Error creating CFNumberRef for product\n");
        CFRelease(matching);
        return -1;
    }
    CFDictionarySetValue(matching, CFSTR("idProduct"), number);
    CFRelease(number);
    notifyPort = IONotificationPortCreate(masterPort);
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

IOReturn USBBridge::testAddedDevice(io_service_t service) {
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    IOReturn kr = IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID,
                                                    kIOCFPlugInInterfaceID, &plugIn, &score);
    if (kr != kIOReturnSuccess || !plugIn) {
        std::printf("--unable to create plugin err 0x%x\n", unsigned(kr));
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
        kr = IORegistryEntryGetPath(service, "IOService", path);
        if (kr != KERN_SUCCESS) {
            std::printf("--Couldn't get IORegistryEntryGetPath err 0x%x\n", unsigned(kr));
        } else if ((kr = IORegistryEntryCreateCFProperties(service, &properties,
                                                           kCFAllocatorDefault, 0)),
                   !properties) {
            std::printf("--Couldn't create properties err 0x%x\n", unsigned(kr));
            if (kr == KERN_SUCCESS) kr = kIOReturnError;
        } else {
            CFRelease(properties);
            std::printf("Audio Interface connected...\n");
            kr = IOServiceAddInterestNotification(notifyPort, service, kIOGeneralInterest,
                                                  RemoveDeviceNotification, this, &notification);
            if (kr != KERN_SUCCESS) {
                std::printf("IOServiceAddInterestNotification returned %08x\n", unsigned(kr));
            } else {
                mbMixerBufferValid = false;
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
                if (controller) controller->usbConnect();
            }
        }
    }
    // A device interface nobody kept goes with the plug-in object.
    if (dev && !kept) (*dev)->Release(dev);
    IODestroyPlugInInterface(plugIn);
    return kr;
}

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
    if (value) *value = uint16_t(answer[0] | answer[1] << 8);
    if (bitmap) *bitmap = uint16_t(answer[2] | answer[3] << 8);
    return kr;
}

IOReturn USBBridge::sendReverbBuffer(const uint8_t* block) {
    uint8_t copy[256];
    std::memcpy(copy, block, sizeof copy);
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x42, 0x40, 0, 0, 256, copy);
    if (kr != kIOReturnSuccess) NSLog("sendReverbBuffer error %x", unsigned(kr));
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
    std::memcpy(block, answer, sizeof answer);
    return kr;
}

int USBBridge::getInputSelect() {
    buffer[0] = 0;
    const IOReturn kr = USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
        0x49, 0xC0, 0, 0, 1, buffer);
    return kr == kIOReturnSuccess ? buffer[0] : -1;
}

IOReturn USBBridge::setInputSelect(int select) {
    buffer[0] = 0;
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
        std::printf("IODriverCallback Device attached...\n");
        if (!device || _ioDevice) return;
        _ioDevice = device;
        _ioDevice->retain();
        if (!_ioDevice->open(false)) {
            _ioDevice->release();
            _ioDevice = nullptr;
            return;
        }
        _ioDescriptor.clear();
        _ioDevice->getDeviceDescriptor(_ioDescriptor);
        // A device met anew has not seen this bridge's mixer buffer.
        if (bridge) bridge->mbMixerBufferValid = false;
        if (controller) controller->driverConnect();
        return;
    case QNAPI_CBEvent_DeviceDetached:
        std::printf("IODriverCallback Device detached...\n");
        if (!device || device != _ioDevice) return;
        _ioDescriptor.clear();
        _ioDevice->close();
        _ioDevice->release();
        _ioDevice = nullptr;
        if (controller) controller->driverDisconnect();
        return;
    case QNAPI_CBEvent_ConfigurationChanged: {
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
        hx::appkit::NSThread::sleepForTimeInterval(0.1);
        std::printf("Terminate\n");
        NSApp->terminate(nullptr);
        return;
    default:
        return;
    }
}

void DeviceAdded(void* refcon, io_iterator_t iterator) {
    auto* bridge = static_cast<USBBridge*>(refcon);
    while (io_service_t service = IOIteratorNext(iterator)) {
        if (bridge->testAddedDevice(service) != kIOReturnSuccess)
            IOObjectRelease(service);
        else
            std::printf("Device 0x%08x added.\n", unsigned(service));
    }
}

void RemoveDeviceNotification(void* refcon, io_service_t service, uint32_t messageType, void*) {
    if (messageType != kServiceTerminated) return;
    auto* bridge = static_cast<USBBridge*>(refcon);
    std::printf("Device 0x%08x removed.\n", unsigned(service));
    if (service != bridge->usbDevice || !bridge->deviceConnected) {
        // A device beside the held one: only its own handle and service go.
        for (auto it = bridge->others.begin(); it != bridge->others.end(); ++it) {
            if (it->service != service) continue;
            const USBBridge::Other gone = *it;
            bridge->others.erase(it);
            IOObjectRelease(gone.notification);
            IOObjectRelease(gone.service);
            break;
        }
        return;
    }
    if (bridge->deviceIntf) (*bridge->deviceIntf)->Release(bridge->deviceIntf);
    IOObjectRelease(bridge->removeNotification);
    IOObjectRelease(bridge->usbDevice);
    bridge->removeNotification = 0;
    bridge->usbDevice = 0;
    bridge->deviceConnected = false;
    bridge->streamingSuspended = false;
    bridge->deviceIntf = nullptr;
    bridge->mbMixerBufferValid = false;
    if (bridge->controller) bridge->controller->usbDisconnect();
}

} // namespace hx::panel
