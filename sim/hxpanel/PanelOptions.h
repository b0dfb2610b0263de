// hxpanel's command line (./hx panel): --headless, --rate, --speed,
// --output FOLDER and --help, and what must hold before the machine boots.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/SimOptions.h"

namespace hx::sim::hxpanel {

struct PanelOptions {
    // The panel's headless session instead of its window.
    bool headless = false;
    // The tone's rate, which the device is set to.
    uint32_t rate = 48000;
    Speed speed = Speed::High;
    // Where the session's pictures and report.txt go: a path of the other
    // system, under the path root.
    std::string output = "/Users/Shared/hxpanel";
};

// Fills options from argv[1..]; on Error, error holds a one-line reason.
ParseResult parsePanelOptions(const std::vector<std::string>& args, PanelOptions& options,
                              std::string& error);

std::string panelUsage();

// Whether an X server accepts a connection at the display's socket (its
// local socket for ":N", TCP port 6000 + N on a named host).
bool xServerAnswers(const std::string& display);

// Why the run cannot start (exit code 2), before anything boots: a relative
// HX_ROOT, or no display for the window (display: the DISPLAY variable, null
// when unset; `answers` says whether its server answers). Empty when it can.
std::string startProblem(const PanelOptions& options, const char* display,
                         const std::function<bool(const std::string&)>& answers = xServerAnswers);

} // namespace hx::sim::hxpanel
