/*
 * Holds at most one USBDevice per bridge: startDriverRoad empties the slot and starts the driver
 * API, and takeAttachedDevice retains and opens the first device reported. dropDetachedDevice or
 * stopDriverRoad then close and release it, and stopDriverRoad also ends the API.
 */
#include "apps/common/DriverRoad.h"

#include <cstdio>
#include <cstring>

#include "abi/ServiceClass.h"
#include "api/QuarnelDriverAPI.h"
#include "api/USBDevice.h"

namespace hx::apps {

void startDriverRoad(USBDevice*& held, QN_DeviceDescriptor& descriptor, QNAPI_Callback callback,
                     void* context) {
    held = nullptr;
    descriptor.clear();
    GUID guid{};
    // The zeroed GUID and a copy one byte short keep the name terminated.
    std::strncpy(guid.name, kZrServiceClassName, sizeof guid.name - 1);
    qnapiInit(callback, context, guid);
}

void stopDriverRoad(USBDevice*& held) {
    if (held) {
        held->close();
        held->release();
        held = nullptr;
    }
    qnapiTerm();
}

bool takeAttachedDevice(USBDevice*& held, QN_DeviceDescriptor& descriptor, USBDevice* device) {
    std::printf("IODriverCallback Device attached...\n");
    // A second device is refused while one is held.
    if (!device || held) return false;
    held = device;
    held->retain();
    // A device whose control client does not open is dropped unheard.
    if (!held->open(false)) {
        held->release();
        held = nullptr;
        return false;
    }
    descriptor.clear();
    // Its answer is not checked: a failed read leaves the cleared descriptor and the device still
    // held.
    held->getDeviceDescriptor(descriptor);
    return true;
}

bool dropDetachedDevice(USBDevice*& held, QN_DeviceDescriptor& descriptor, USBDevice* device) {
    std::printf("IODriverCallback Device detached...\n");
    if (!device || device != held) return false;
    descriptor.clear();
    held->close();
    held->release();
    held = nullptr;
    return true;
}

} // namespace hx::apps
