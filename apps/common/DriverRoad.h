// The driver road of the helper's and the control panel's bridges: the
// driver API started on the kernel driver's device class, and the first
// device it reports held (one reference, its control client open) with its
// USB descriptor, until that device is detached. Each bridge keeps its own
// held device and descriptor and passes them in.
#pragma once

#include "abi/QN_DeviceDescriptor.h"
#include "api/QnAPITypes.h"

class USBDevice;

namespace hx::apps {

// IOInit: nothing held; the driver API calls `callback` with `context` on
// the calling thread's run loop from now on.
void startDriverRoad(USBDevice*& held, QN_DeviceDescriptor& descriptor, QNAPI_Callback callback,
                     void* context);
// IOTerm: the held device closed and released, the driver API stopped.
void stopDriverRoad(USBDevice*& held);
// Event 1 (prints its line): takes `device` when none is held and its
// control client opens, reading its descriptor; true when taken.
bool takeAttachedDevice(USBDevice*& held, QN_DeviceDescriptor& descriptor, USBDevice* device);
// Event 2 (prints its line): gives the held device back when it is
// `device`; true when given back.
bool dropDetachedDevice(USBDevice*& held, QN_DeviceDescriptor& descriptor, USBDevice* device);

} // namespace hx::apps
