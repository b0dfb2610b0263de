// The mixer's pictures: the pane's background, the monitor-mix point, the
// 26 pictures of the insert-effect select bar, the strips' and the master's
// backgrounds and buttons, painted by code and registered by name.
#pragma once

#include "platform/appkit/NSImage.h"

#include <string>
#include <vector>

namespace hx::panel {

// Registers every mixer picture once (later calls do nothing); the mixer's
// views call it before their first lookup.
void registerMixerPictures();

// The names it registers (for the descriptions' lint).
const std::vector<std::string>& mixerPictureNames();

} // namespace hx::panel
