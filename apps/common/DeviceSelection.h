// The device-layer device a bridge of the helper or the control panel holds:
// the device manager's device at an index, selected with one reference, and
// closed and released when another is selected or the bridge goes.
#pragma once

class OSXDeviceManager;
class ZrOSXDevice;

namespace hx::apps {

// selectDriver: when the manager's device at `index` (null when none)
// differs from `held`, asks it for its USB and HAL versions, gives `held`
// back and holds the new one.
void selectManagerDevice(OSXDeviceManager* manager, int index, ZrOSXDevice*& held);
// Closes and releases `held`, if any.
void releaseDevice(ZrOSXDevice*& held);

} // namespace hx::apps
