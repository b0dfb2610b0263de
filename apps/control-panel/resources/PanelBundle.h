// The descriptions the control panel's bundle carries: the controls, the
// channel list and the strip and master layouts (property lists in
// bundle/ beside this file), and their installation into a bundle.
#pragma once

#include <string>
#include <vector>

namespace hx::panel {

// The program's file in its bundle ("Contents/MacOS/<name>"): a process's
// name is the first 16 characters of it, "Korvex HX-5100 M", by which the
// device layer knows the panel and the helper finds it running.
inline constexpr const char* kPanelExecutableName = "Korvex HX-5100 Mixer";
// The bundle's identifier and where runners install it under the root.
inline constexpr const char* kPanelBundleIdentifier = "com.korvex.hx5100.control";
inline constexpr const char* kPanelInstalledPath = "/Applications/HXControlPanel.app";

// The names of the descriptions (without ".plist").
const std::vector<std::string>& panelDescriptionNames();

// The folder (of this machine) holding the descriptions.
std::string panelDescriptionFolder();

// Writes the bundle at appPath (a path of the other system, under the
// root): Contents/Info.plist with the identifier, the executable's name and
// the main interface ("MainMenu"), and every description in
// Contents/Resources. False when a file cannot be written.
bool installPanelBundle(const std::string& appPath, const std::string& identifier);

} // namespace hx::panel
