// The scripted server plug-in as a bundle's executable. Its factory makes the
// one plug-in of the process (it lives as long as the process, as a loaded
// bundle's code does) and records its own call first, so a test loading the
// bundle through the host sees the whole load in order. A test finds the
// plug-in through ScriptedServerPlugInInstance.
#include "platform/cf/CFUUID.h"
#include "platform/cf/CoreFoundation.h"
#include "platform/coreaudio/AudioServerPlugIn.h"
#include "platform/sys/HXProcess.h"
#include "tests/platform/coreaudio/ScriptedServerPlugIn.h"

namespace {

using hx::coreaudio::test::ScriptedServerPlugIn;

ScriptedServerPlugIn& plugIn() {
    static auto* p = new ScriptedServerPlugIn;
    return *p;
}

bool isServerType(CFUUIDRef type) {
    CFStringRef text =
        CFStringCreateWithCString(nullptr, kAudioServerPlugInTypeUUIDText, kCFStringEncodingASCII);
    CFUUIDRef server = CFUUIDCreateFromString(nullptr, text);
    CFRelease(text);
    const bool same = type && CFEqual(type, server);
    CFRelease(server);
    return same;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void* ScriptedServerPlugInCreate(CFAllocatorRef,
                                                                                   CFUUIDRef type) {
    ScriptedServerPlugIn& p = plugIn();
    p.record("factory");
    if (!isServerType(type)) return nullptr;
    p.factoryProcessName = hx::sys::ownProcessName();
    return p.driverRef();
}

extern "C" __attribute__((visibility("default"))) void* ScriptedServerPlugInInstance() {
    return &plugIn();
}
