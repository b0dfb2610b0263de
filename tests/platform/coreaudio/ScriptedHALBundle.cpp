// A bundle whose factory has the HAL plug-in type, for the server host to
// pass over. Were its factory ever called, the host's log would say so.
#include "platform/base/HXLog.h"
#include "platform/cf/CFBase.h"
#include "platform/cf/CFUUID.h"

extern "C" __attribute__((visibility("default"))) void* ScriptedHALPlugInCreate(CFAllocatorRef,
                                                                                CFUUIDRef) {
    hx::log::format("scripted HAL plug-in: factory called\n");
    return nullptr;
}
