// What the controller's files share among themselves.
#pragma once

#include <cstdint>

#include "platform/appkit/NSObject.h"

namespace hx::panel {

// Each file's anchor: the constructor calls them, so the operations
// registered beside their members are linked in with the class.
void linkAppDelegateLevels();
void linkAppDelegateSettings();
void linkAppDelegatePrefs();
void linkAppDelegateStrips();
void linkAppDelegateMixer();
void linkAppDelegateEffects();
void linkAppDelegateEncoders();
void linkAppDelegateExport();

// A named object inside a pane (nil for a nil pane or none of that name).
id paneObject(id pane, const char* name);

// Big-endian 16-bit word into the buffer.
inline void putBE16(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

} // namespace hx::panel
