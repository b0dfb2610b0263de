/*
 * Turns the panel command's arguments into PanelOptions and decides, before anything boots,
 * whether the run can start. --rate and --speed are checked by passing them to the simulator's own
 * option parser, while --headless and --output are handled here. startProblem checks the path root
 * first, then, for a window run, that DISPLAY is set and that its X server accepts a connection.
 * xServerAnswers tests that by connecting to the server's local socket (by path, then in the
 * abstract namespace) or to TCP port 6000 plus the display number.
 */
#include "sim/hxpanel/PanelOptions.h"

#include "platform/base/HXPath.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace hx::sim::hxpanel {

ParseResult parsePanelOptions(const std::vector<std::string>& args, PanelOptions& o,
                              std::string& error) {
    // The scan stops at the first Help or Error, so --help wins only when it comes before any bad
    // option; a repeated option's later value replaces the earlier one.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help") return ParseResult::Help;
        if (name == "--headless") {
            o.headless = true;
            continue;
        }
        // Every option besides --help and --headless takes the next argument as its value.
        if (name != "--rate" && name != "--speed" && name != "--output") {
            error = "unknown option " + name + " (--help lists them)";
            return ParseResult::Error;
        }
        // A trailing "--rate" with nothing after it ends here rather than reading past the vector.
        if (i + 1 >= args.size()) {
            error = "option " + name + " needs a value";
            return ParseResult::Error;
        }
        // The pre-increment consumes the value so the loop does not read it as an option; a value
        // starting with "--" is still taken as the value, so "--output --headless" sets output to
        // "/--headless".
        const std::string& value = args[++i];
        if (name == "--output") {
            if (value.empty()) {
                error = "option --output needs a folder";
                return ParseResult::Error;
            }
            // A folder without a leading slash is made rooted, so "music" becomes "/music" under
            // the path root, and "/x" is kept as given.
            o.output = value.front() == '/' ? value : "/" + value;
            continue;
        }
        // The rate and speed as hxsim reads them.
        Options sim;
        // Only the name and value pair is handed over, so parseOptions applies its own checks of
        // the value; any outcome but Run, Help included, becomes Error with parseOptions' reason
        // in error.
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
           "  --headless         no window: the panel's headless session connects, shows the\n"
           "                     mixer, effects and settings panes, links and selects analog\n"
           "                     1-2 and takes its fader down 6 dB, turns the compressor on\n"
           "                     and sets its threshold and ratio, saves to the unit and\n"
           "                     quits; its report (a line a step: what changed, what the\n"
           "                     unit received, the step's picture) is printed and kept in\n"
           "                     report.txt\n"
           "  --rate HZ          the tone's rate, which the device is set to: 44100, 48000,\n"
           "                     88200, 96000, 176400 or 192000 (default 48000); at 176400\n"
           "                     and 192000 the unit runs no effects: the headless session's\n"
           "                     compressor stays off and its threshold and ratio steps are\n"
           "                     skipped\n"
           "  --speed S          bus speed, full or high (default high)\n"
           "  --output FOLDER    where the pictures, report.txt and the panel's log go, under\n"
           "                     the path root (default ROOT/Users/Shared/hxpanel); a\n"
           "                     headless run replaces the last headless run's files there,\n"
           "                     a window run writes panel-window.log and leaves the rest\n"
           "  --help             this text\n"
           "\n"
           "The window needs DISPLAY and its X server (checked before the machine boots).\n"
           "The path root ROOT is HX_ROOT (an absolute path), else $XDG_DATA_HOME/hx5100,\n"
           "else ~/.local/share/hx5100.\n"
           "Exit code 0 when the panel ended well; 2 for a bad option, a relative HX_ROOT or\n"
           "no DISPLAY (or one whose X server does not answer) without --headless; 1 when\n"
           "the machine, the tone or the panel failed; each with a one-line reason.\n";
}

bool xServerAnswers(const std::string& display) {
    // [host]:display[.screen]
    const size_t colon = display.rfind(':');
    // A display without a colon names no server.
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    // The number runs from after the last colon up to the first dot after it; with no dot, find
    // gives npos and substr clamps the length, so ":1.0" gives host "" and number "1", and
    // "box:12" gives host "box" and "12".
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    // Digits only and at most five of them, so std::stoi below cannot throw.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        number.size() > 5)
        return false;
    // An empty host or "unix" means the local socket.
    if (host.empty() || host == "unix") {
        // The server's socket, by its path and in the abstract namespace.
        for (const bool abstract : {false, true}) {
            // Each attempt uses a fresh socket, closed whether or not connect succeeds.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const std::string path = "/tmp/.X11-unix/X" + number;
            // sun_path is zeroed by a{}, so on the abstract pass the leading byte stays NUL and
            // the name starts at offset 1; the path is at most 21 bytes ("/tmp/.X11-unix/X" plus
            // five digits), which fits.
            std::memcpy(a.sun_path + (abstract ? 1 : 0), path.data(), path.size());
            // The length counts exactly the name's bytes, with no terminating NUL. For ":0" the
            // 17-byte path gives offsetof plus 17, or plus 18 on the abstract pass, where any
            // extra bytes would become part of the name.
            const socklen_t size =
                socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
            const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&a), size) == 0;
            ::close(fd);
            if (answered) return true;
        }
        // "unix:N" is local only, while an empty host falls through to TCP on localhost.
        if (host == "unix") return false;
    }
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // For example ":3" gives port "6003".
    const std::string port = std::to_string(6000 + std::stoi(number));
    if (::getaddrinfo(host.empty() ? "localhost" : host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    bool answered = false;
    // Each resolved address is tried until one connects; a socket that cannot be created skips
    // that address.
    for (addrinfo* a = found; a && !answered; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        answered = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return answered;
}

std::string startProblem(const PanelOptions& o, const char* display,
                         const std::function<bool(const std::string&)>& answers) {
    // The path root is checked first, so a relative HX_ROOT stops headless runs too.
    if (std::string why = hx::path::rootProblem(); !why.empty()) return why;
    if (o.headless) return {};
    // An unset (null) or empty DISPLAY both count as none.
    if (!display || !*display)
        return "no DISPLAY for the panel's window (--headless runs without one)";
    // answers is injectable; the default is xServerAnswers, which makes a real connection attempt.
    if (!answers(display))
        return std::string("the X server of DISPLAY=") + display +
               " does not answer (--headless runs without one)";
    return {};
}

} // namespace hx::sim::hxpanel
