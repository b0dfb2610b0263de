#include "apps/common/DeviceSelection.h"

#include "device/OSXDeviceManager.h"
#include "device/ZrOSXDevice.h"

namespace hx::apps {

void selectManagerDevice(OSXDeviceManager* manager, int index, ZrOSXDevice*& held) {
    ZrOSXDevice* device = manager ? manager->getDevice(index) : nullptr;
    if (device == held) return;
    if (device) {
        // Asked for their effect on the connection; the answers are not kept.
        device->getVersionUSB();
        device->getVersionHAL();
    }
    releaseDevice(held);
    held = device;
    if (held) held->incReferences();
}

void releaseDevice(ZrOSXDevice*& held) {
    if (!held) return;
    held->closeDevice();
    held->decReferences();
    held = nullptr;
}

} // namespace hx::apps
