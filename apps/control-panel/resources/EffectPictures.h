// The effect panes' graph pictures (the EQ graph's grid, the compressor
// graph's axes and the compressor meters' scales), the settings and effects
// panes' backgrounds and the buttons of the effects pane, its tab views and
// effect panes and of the window's pane switch, painted by code and
// registered by name.
#pragma once

#include "platform/appkit/NSImage.h"

#include <string>
#include <vector>

namespace hx::panel {

// Natural sizes: the EQ graph's plot rectangle (x 79-354, y 31-143 with y
// up) lies inside its picture; the compressor graph's axes span width - 85
// by height - 35 from (2, 30).
inline constexpr NSSize kEqGraphSize{370, 160};
inline constexpr NSSize kCompGraphSize{245, 195};
inline constexpr NSSize kCompMeterHorizSize{160, 10};
inline constexpr NSSize kCompMeterVertSize{10, 160};
// The low-cut and limiter switches: a lamp, the title and OFF | ON.
inline constexpr NSSize kTitledSwitchSize{166, 24};

// Registers every effect-graph picture once (later calls do nothing).
void registerEffectPictures();
// The names it registers (for the descriptions' lint and the contact sheet).
const std::vector<std::string>& effectPictureNames();

} // namespace hx::panel
