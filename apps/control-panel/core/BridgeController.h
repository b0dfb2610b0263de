// What the USB bridge tells the control panel's controller: the connection
// events of its two roads (USB matching and the driver API), a changed
// device configuration and the kernel's mode change. The bridge does not own
// the controller; every call arrives on the main thread.
#pragma once

#include "abi/QN_Dispatch.h"

namespace hx::panel {

class BridgeController {
public:
    virtual ~BridgeController() = default;
    // USB road.
    virtual void usbConnect() = 0;
    virtual void usbDisconnect() = 0;
    // Driver road.
    virtual void driverConnect() = 0;
    virtual void driverDisconnect() = 0;
    virtual void configChanged(QN_DeviceConfiguration config) = 0;
    virtual void updateMode() = 0;
};

} // namespace hx::panel
