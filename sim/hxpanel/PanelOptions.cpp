#include "sim/hxpanel/PanelOptions.h"

#include "platform/base/HXPath.h"

namespace hx::sim::hxpanel {

ParseResult parsePanelOptions(const std::vector<std::string>& args, PanelOptions& o,
                              std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help") return ParseResult::Help;
        if (name == "--headless") {
            o.headless = true;
            continue;
        }
        if (name != "--rate" && name != "--speed" && name != "--output") {
            error = "unknown option " + name + " (--help lists them)";
            return ParseResult::Error;
        }
        if (i + 1 >= args.size()) {
            error = "option " + name + " needs a value";
            return ParseResult::Error;
        }
        const std::string& value = args[++i];
        if (name == "--output") {
            if (value.empty()) {
                error = "option --output needs a folder";
                return ParseResult::Error;
            }
            o.output = value.front() == '/' ? value : "/" + value;
            continue;
        }
        // The rate and speed as hxsim reads them.
        Options sim;
        if (parseOptions({name, value}, sim, error) != ParseResult::Run) return ParseResult::Error;
        o.rate = sim.rate;
        o.speed = sim.speed;
    }
    return ParseResult::Run;
}

std::string panelUsage() {
    return "usage: ./hx panel [--headless] [--rate HZ] [--speed full|high] [--output FOLDER]\n"
           "Boots the simulated machine as hxsim --transport process does (an HX-5100 in\n"
           "loopback, its kernel in a kernel host child), installs the HAL plug-in and the\n"
           "control panel, plays a 1 kHz tone at -12 dBFS on playback 1-2 through the HAL\n"
           "plug-in and runs the control panel in an X11 window until it ends (the Control\n"
           "key stands for Command).\n"
           "\n"
           "  --headless         no window: the panel's headless session connects, shows each\n"
           "                     pane (a PNG of each), links and selects the analog pair and\n"
           "                     takes its fader to -6 dB, turns the compressor on and sets\n"
           "                     its threshold and ratio, saves to the unit and quits; its\n"
           "                     report.txt (key: value lines) is printed too\n"
           "  --rate HZ          the tone's rate, which the device is set to: 44100, 48000,\n"
           "                     88200, 96000, 176400 or 192000 (default 48000); at 176400\n"
           "                     and 192000 the unit runs no effects: the headless session's\n"
           "                     compressor stays off and its threshold and ratio steps are\n"
           "                     skipped\n"
           "  --speed S          bus speed, full or high (default high)\n"
           "  --output FOLDER    where the pictures, report.txt and the panel's log go, under\n"
           "                     the path root (default /Users/Shared/hxpanel)\n"
           "  --help             this text\n"
           "\n"
           "The window needs DISPLAY. The path root is HX_ROOT (an absolute path), else\n"
           "$XDG_DATA_HOME/hx5100, else ~/.local/share/hx5100.\n"
           "Exit code 0 when the panel ended well; 2 for a bad option, a relative HX_ROOT or\n"
           "no DISPLAY without --headless; 1 when the machine, the tone or the panel failed;\n"
           "each with a one-line reason.\n";
}

std::string startProblem(const PanelOptions& o, const char* display) {
    if (std::string why = hx::path::rootProblem(); !why.empty()) return why;
    if (!o.headless && (!display || !*display))
        return "no DISPLAY for the panel's window (--headless runs without one)";
    return {};
}

} // namespace hx::sim::hxpanel
