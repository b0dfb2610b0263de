// HXControlPanel's entry: the program's main over an entry tests call in
// process (a further call starts the program anew).
//
// It finds its bundle from its own path (".../X.app/Contents/MacOS/<file>",
// the bundle under the root), initialises the core library, reads the main
// interface and runs the application until it terminates; the result is
// the exit status. Options:
//   --headless       no window on the X server even with DISPLAY set
//   --session NAME   headless; the test driver runs the session on the
//                    main loop (PanelSessions.h), then the program ends
//   --help           the options
// With --headless or --session the panel's preferences are a domain of its
// own, emptied at start, so a person's preferences and a run never touch.
// Non-option arguments are ignored (the launch passes one). An unknown
// option or session: one line, exit 2. A missing bundle, main interface or
// "HX5100Controls", no display, a failed session step: one line naming it,
// exit 1.
#pragma once

#include "apps/control-panel/app/PanelSessions.h"

namespace hx::panel {

// The preference domain of headless and session runs.
inline constexpr const char* kPanelSessionDomain = "com.korvex.hx5100.control.session";

int hxControlPanelMain(int argc, const char** argv);

// In process: the same, with a script run on the main loop after the launch
// as a session is (headless, in the domain the options choose; no display
// needed, unless onScreen asks for the window on the X server of DISPLAY as
// a person's run shows it), and the idle the test's machine gives.
struct PanelRunHooks {
    PanelSession script;
    std::function<void(double seconds)> idle;
    bool onScreen = false;
};
int hxControlPanelMain(int argc, const char** argv, const PanelRunHooks& hooks);

// Copies a built bundle to "/Applications/HXControlPanel.app" under the
// root (as runners install it), in place of what was there; false, the
// reason printed, when it cannot.
bool installPanelApplication(const std::string& builtBundle);
// The installed program's path on this machine.
std::string installedPanelExecutable();

} // namespace hx::panel
