// The descriptions the control panel's bundle carries: the controls, the
// channel list and the strip and master layouts (property lists in
// bundle/ beside this file), and their installation into a bundle.
#pragma once

#include <string>
#include <vector>

namespace hx::panel {

// The names of the descriptions (without ".plist").
const std::vector<std::string>& panelDescriptionNames();

// The folder (of this machine) holding the descriptions.
std::string panelDescriptionFolder();

// Writes the bundle at appPath (a path of the other system, under the
// root): Contents/Info.plist with the identifier and every description in
// Contents/Resources. False when a file cannot be written.
bool installPanelBundle(const std::string& appPath, const std::string& identifier);

} // namespace hx::panel
