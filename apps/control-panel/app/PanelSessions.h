// The panel's test-driver sessions: named scripts the program runs on its
// main loop after the launch ("--session NAME"), acting on the window as a
// person would through the test driver.
//
// A session file registers its script from a static initialiser
// (PanelSessionRegistration); the program takes the whole library, so a
// new session is one file added to it. The script runs once, in the first
// passes after applicationDidFinishLaunching:, and turns the main loop
// itself (ctx.idle, the driver's steps) while it waits; a termination
// (SIGTERM, Quit) runs from inside those turns, after which ctx.terminated()
// is true and the script must return without touching the window or the
// controller again. A script that returns false names the failed step in
// ctx.failure; the program prints it and exits 1. After a script that
// returns true the program terminates normally (exit 0).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hx::appkit {
class NSWindow;
class TestDriver;
} // namespace hx::appkit

namespace hx::panel {

class QnHX5100AppDelegate;

struct PanelSessionContext {
    std::string name;
    // The application's delegate, its window and a driver acting on it.
    QnHX5100AppDelegate* controller = nullptr;
    hx::appkit::NSWindow* window = nullptr;
    hx::appkit::TestDriver* driver = nullptr;
    // The command line's non-option arguments.
    std::vector<std::string> arguments;
    // Where the session writes its files: HX_PANEL_OUTPUT, else the current
    // folder.
    std::string outputFolder;
    // Lets `seconds` of the panel's time pass, the main loop turning: the
    // platform clock's by default; an in-process test's machine instead.
    std::function<void(double seconds)> idle;

    // The failed step, set by fail (which answers false for `return`).
    std::string failure;
    bool fail(std::string step) {
        failure = std::move(step);
        return false;
    }
    // A termination has run (the script must end).
    bool terminated() const;
};

using PanelSession = std::function<bool(PanelSessionContext&)>;

// Registers (or replaces) the session of the name.
void registerPanelSession(const std::string& name, PanelSession session);
// The session of the name, or null.
const PanelSession* findPanelSession(const std::string& name);
// The registered names, sorted.
std::vector<std::string> panelSessionNames();

struct PanelSessionRegistration {
    PanelSessionRegistration(const char* name, PanelSession session) {
        registerPanelSession(name, std::move(session));
    }
};

} // namespace hx::panel
