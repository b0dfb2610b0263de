#include "apps/helper/HALBridge.h"

#include <syslog.h>

#include "apps/common/DeviceSelection.h"
#include "device/OSXDeviceManager.h"
#include "device/ProcessNames.h"
#include "device/ZrOSXDevice.h"
#include "platform/base/HXLog.h"

// Holds a device manager and the device selected from it for the helper. Construction creates the
// manager, marks it as the helper's client, logs when no device is connected and selects device 0.
// Added or removed devices only set a flag. Destruction releases the device before deleting its
// manager.
HALBridge::HALBridge() {
    mManager = new OSXDeviceManager(nullptr, this, false);
    mManager->setClientAppType(kClientHelperApp);
    if (mManager->getCountDevices() == 0) syslog(LOG_NOTICE, "No device connected yet\n");
    selectDriver(0);
}

HALBridge::~HALBridge() {
    hx::apps::releaseDevice(mDevice);
    delete mManager;
}

void HALBridge::deviceRemoved(ZrOSXDevice*) {
    mDeviceListChanged = true;
}

void HALBridge::deviceAdded(ZrOSXDevice*) {
    mDeviceListChanged = true;
}

void HALBridge::selectDriver(int index) {
    hx::apps::selectManagerDevice(mManager, index, mDevice);
}
