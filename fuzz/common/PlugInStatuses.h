// The statuses a property call into one of the audio plug-ins may answer:
// the interface's, the decisions on it, the host's and the device layer's.
// Anything else is a fault.
#pragma once

#include "platform/coreaudio/CoreAudioTypes.h"

namespace hxfuzz {

// What both plug-ins may answer (the HAL plug-in answers nothing else).
inline bool plugInStatusExpected(OSStatus s) {
    using hx::coreaudio::fourCC;
    switch (UInt32(s)) {
    case 0:
    case fourCC("who?"):
    case fourCC("!siz"):
    case fourCC("!dat"):
    case fourCC("what"):
    case fourCC("!obj"):
    case 0xE00002BC: // kIOReturnError
    case 0xE00002C0: // kIOReturnNoDevice
    case 0xE00002C2: // kIOReturnBadArgument
    case 0xE00002C9: // kIOReturnNotPermitted
    case 0xE00002D5: // kIOReturnNotOpen
        return true;
    default:
        return false;
    }
}

// The audio server plug-in also answers these.
inline bool serverStatusExpected(OSStatus s) {
    using hx::coreaudio::fourCC;
    switch (UInt32(s)) {
    case fourCC("nope"):
    case fourCC("unop"):
    case fourCC("stop"):
    case fourCC("!hog"):
        return true;
    default:
        return plugInStatusExpected(s);
    }
}

} // namespace hxfuzz
