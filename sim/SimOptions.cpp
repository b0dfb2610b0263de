/*
 * Turns hxsim's command-line words into an Options value, checking each value against the ranges
 * the simulated machine accepts. parseOptions walks the arguments once: flags set a field, the
 * three road options go through parseRoadOption, and the remaining named options take the next
 * argument as their value. Once every argument is read, it checks that the chosen options fit
 * together (transport, road, device and channel counts). The name functions and the device table
 * turn enum values back into the spellings the parser accepts, for messages and reports.
 */
#include "sim/SimOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sim/LoopbackCheck.h"

namespace hx::sim {

namespace {

// The device's own rates; anything else is a typing error, not a request the
// driver should get to refuse.
constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// Bounds that keep a run and its recording reasonable: a day of audio at
// 192 kHz would not fit a WAV file anyway.
constexpr double kMaxSeconds = 3600.0;
// Below this the played signal cannot come back through the loopback (the
// client writes a few milliseconds ahead of the kernel, and the device loops
// its output back some frames later) before the run ends.
constexpr double kMinSeconds = 0.1;
// The device clock's offset bound in parts per million; --ppm accepts -kMaxPpm through kMaxPpm
// inclusive.
constexpr int32_t kMaxPpm = 1000;

// Accepts only a base-10 integer that uses the whole string. strtol sets errno on overflow, so a
// number out of long's range is refused. A leftover character such as "12x" or "1.5" leaves end
// short of the terminator and is refused too. Leading whitespace and a sign are let through by
// strtol.
bool parseLong(const std::string& text, long& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// Like parseLong, but also refuses "inf" and "nan". strtod accepts both, and neither is a usable
// run length or time.
bool parseDouble(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(value);
}

} // namespace

// Any value other than High is named "full".
const char* speedName(Speed s) {
    return s == Speed::High ? "high" : "full";
}
const char* routingName(Routing r) {
    return r == Routing::Mix ? "mix" : "pass";
}
// Anything neither Virtual nor Real is named "paced", the clock a run gets when neither clock flag
// is given.
const char* clockName(Clock c) {
    return c == Clock::Virtual ? "virtual" : c == Clock::Real ? "real" : "paced";
}
// The last arm is the fallback, so any value outside the first three is named "server".
const char* roadName(Road r) {
    return r == Road::Kernel   ? "kernel"
           : r == Road::Device ? "device"
           : r == Road::Hal    ? "hal"
                               : "server";
}

namespace {

// The road options, parsed apart from the others. Returns false when name is
// not one of them; error is set when its value is wrong.
bool parseRoadOption(const std::string& name, const std::string& value, Options& o,
                     std::string& error) {
    // Each branch returns true once the name matches, even when the value is refused. The caller
    // learns about a bad value only from error being non-empty.
    if (name == "--road") {
        if (value == "server")
            o.road = Road::Server;
        else if (value == "hal")
            o.road = Road::Hal;
        else if (value == "device")
            o.road = Road::Device;
        else if (value == "kernel")
            o.road = Road::Kernel;
        else
            error = "--road must be server, hal, device or kernel, not " + value;
        return true;
    }
    if (name == "--transport") {
        if (value == "in-process")
            o.transport = Transport::InProcess;
        else if (value == "process")
            o.transport = Transport::Process;
        else
            error = "--transport must be in-process or process, not " + value;
        return true;
    }
    // 64 and 8192 are both accepted. A non-number and any value outside the range get the same
    // message.
    if (name == "--frame-size") {
        long n = 0;
        if (!parseLong(value, n) || n < 64 || n > 8192)
            error = "--frame-size must be a whole number from 64 to 8192, not " + value;
        else
            o.frameSize = uint32_t(n);
        return true;
    }
    // The name is not a road option, and neither o nor error was touched.
    return false;
}

} // namespace

// Any value other than Process is named "in-process", the default transport.
const char* transportName(Transport t) {
    return t == Transport::Process ? "process" : "in-process";
}

// One table serves both directions: deviceName looks up by enum, and the --device branch of
// parseOptions looks up by spelling. A new device must be added here to be both accepted and
// named.
struct DeviceName {
    Device device;
    const char* name;
};
constexpr DeviceName kDeviceNames[] = {
    {Device::HX5100, "hx5100"},     {Device::Farlane1, "farlane1"},
    {Device::Bulk, "bulk"},         {Device::BulkInterrupt, "bulk-int"},
    {Device::Feedback, "feedback"}, {Device::Interrupt, "interrupt"},
    {Device::Farlane2, "farlane2"},
};

// A device missing from the table falls back to the HX-5100's name.
const char* deviceName(Device d) {
    for (const DeviceName& n : kDeviceNames)
        if (n.device == d) return n.name;
    return "hx5100";
}

// "N" or "IN/OUT", each an even count from 2 to 32.
bool parseChannels(const std::string& value, uint32_t& in, uint32_t& out) {
    // Without a slash, find returns npos, so substr(0, npos) is the whole string and the single
    // count is used both ways. For example, "4" gives in 4 and out 4, and "8/16" gives in 8 and
    // out 16.
    const size_t slash = value.find('/');
    long i = 0, o = 0;
    // A leading slash ("/8") leaves an empty string before it, which parseLong refuses.
    if (!parseLong(value.substr(0, slash), i)) return false;
    o = i;
    // A trailing slash ("8/") leaves an empty string after it, which parseLong refuses.
    if (slash != std::string::npos && !parseLong(value.substr(slash + 1), o)) return false;
    // 2 through 32 and even, so "6" passes while "3" and "34" fail.
    auto valid = [](long n) { return n >= 2 && n <= 32 && n % 2 == 0; };
    if (!valid(i) || !valid(o)) return false;
    in = uint32_t(i);
    out = uint32_t(o);
    return true;
}

// The text names each option's range and default. Those ranges should match the checks in
// parseOptions, which are what actually decide.
std::string usage() {
    return "usage: hxsim [--name value]...\n"
           "Boots the simulated machine with an HX-5100 in loopback and loads the kernel\n"
           "driver. On the default road (--road server) an audio server host loads the\n"
           "server plug-in and a float client plays a ramp through it and records it back,\n"
           "while the control panel moves a fader and pictures its mixer pane. The other\n"
           "roads play the ramp through an IO procedure of the HAL plug-in (--road hal), of\n"
           "the user-space device layer (--road device) or through one client output ring\n"
           "(--road kernel). hxsim reports what happened and writes the recording as a WAV\n"
           "file.\n"
           "\n"
           "  --rate HZ          sample rate to configure: 44100, 48000, 88200, 96000, 176400\n"
           "                     or 192000 (default 48000)\n"
           "  --device D         the device on the bus: hx5100 (default); on the kernel road\n"
           "                     also farlane1 (a first-generation Sorvik Farlane, 48000 Hz\n"
           "                     only), bulk, bulk-int (its interrupt variant), feedback,\n"
           "                     interrupt or farlane2 (48000 Hz only)\n"
           "  --channels IN/OUT  the multi-channel devices' input and output channels, even\n"
           "                     counts from 2 to 32 (N: N each way; default 2, bulk-int 8,\n"
           "                     farlane2 4; bulk-int takes 6, 8 or 16 outputs)\n"
           "  --speed S          bus speed, full or high (default high)\n"
           "  --seconds N        seconds of audio to play, from the client's first frame,\n"
           "                     0.1..3600 (default 3)\n"
           "  --ppm N            the device clock's offset from the bus, -1000..1000 (default 0)\n"
           "  --routing R        output pair 0: pass (playback 1/2 unchanged) or mix (the output\n"
           "                     mixer's halved sum) (default pass)\n"
           "  --output PATH      where to write the recording, always under the path root (a\n"
           "                     relative PATH is taken from the root, \"..\" never leaves it)\n"
           "                     (default ROOT/Users/Shared/hxsim/loopback.wav, ROOT the\n"
           "                     path root below)\n"
           "  --virtual-clock    run on the virtual clock as fast as the host goes (for tests)\n"
           "  --midi             also check the MIDI and status port: status events, a button\n"
           "                     press, and a MIDI sequence with its latency in bus frames\n"
           "                     (bulk, farlane2: the sequence looped back into the input)\n"
           "  --helper           also run HXHelper against the kernel host (--transport process\n"
           "                     only): its connection lines, a state change 35 sent once\n"
           "                     through machine control, and the launch command it records\n"
           "  --no-panel         leave out the control panel's step (server road): once the\n"
           "                     ramp is back, HXControlPanel moves computer 1's fader to\n"
           "                     -6 dB and back and pictures its mixer pane while the check\n"
           "                     follows the output mixer; --sleep-at, --helper and the\n"
           "                     other roads leave it out\n"
           "  --real-clock       run on the host's clock instead of the paced virtual clock\n"
           "                     (host stalls of a few ms then show as glitches)\n"
           "  --sleep-at S       put the machine to sleep S seconds into the run\n"
           "  --sleep-for S      and wake it S seconds later (default 1); the run goes on\n"
           "                     until the stream has come back\n"
           "  --stall-at S       the IO procedure (the kernel road's client cycle) stalls\n"
           "                     50 ms once, S seconds into the run (the paced clock waits\n"
           "                     for it; the real one loses audio)\n"
           "  --stall-ms N       that stall lasts N ms (1 to 5000, default 50): longer than the\n"
           "                     client ring's lap, no ring covers it\n"
           "  --kernel-stall-at S  the kernel host's bus is held 50 ms once, S seconds into the\n"
           "                     run (--transport process only; likewise)\n"
           "  --drop-frame N     the device drops the N-th frame it plays (a fault, to see it "
           "caught)\n"
           "  --repeat-frame N   the device plays its N-th frame twice (likewise)\n"
           "  --late-frames N    the played ramp goes out N frames late, otherwise perfect\n"
           "                     (likewise: the round trip differs from the stated one)\n"
           "  --dropout-at S     the kernel road's client reads silence in place of the\n"
           "                     input S seconds into the run, --dropout-frames N of it\n"
           "                     (default 480), the stream going on (likewise)\n"
           "  --silent-first-frames N  the kernel road's client plays silence in place of its\n"
           "                     first N frames: they never come back (likewise)\n"
           "  --replay-from S    at the wake (--sleep-at) the device's capture goes back to\n"
           "                     where it was S seconds into the run and goes on from there:\n"
           "                     older audio replayed (likewise; server road)\n"
           "  --road R           server (default): the audio server host loads the server\n"
           "                     plug-in, sets the rate and routing through its properties,\n"
           "                     adds a client and plays and records as a float client; hal:\n"
           "                     a program loads the HAL plug-in through the HAL host, sets\n"
           "                     the rate, frame size and routing through its properties and\n"
           "                     plays and records through an IO procedure; device:\n"
           "                     a program of the user-space device layer does the same without\n"
           "                     the plug-in; kernel: the driver's client harness writes and\n"
           "                     reads the rings itself\n"
           "  --frame-size N     the IO buffer in frames, 64..8192: the server host's cycle\n"
           "                     (default 512); on the HAL road asked of the plug-in through\n"
           "                     'fsiz' only when given (else the plug-in's default); on the\n"
           "                     device road the layer's (default 256)\n"
           "  --transport T      in-process (default): the kernel runs in this process; process:\n"
           "                     hxsim starts a kernel host (below) as a child and the road's\n"
           "                     user side reaches it over its sockets\n"
           "  --quiet            print only the result line\n"
           "  --help             this text\n"
           "\n"
           "hxsim --kernel-host SOCKET [--name value]...\n"
           "                     boots the machine (paced) and serves its kernel to other "
           "processes\n"
           "                     at SOCKET (under the path root) until SIGTERM\n"
           "\n"
           "\n"
           "The path root ROOT is HX_ROOT (an absolute path; a relative one is refused), else\n"
           "$XDG_DATA_HOME/hx5100, else ~/.local/share/hx5100. The driver's log goes to\n"
           "/var/log/hxsim.log under it (the run before keeps hxsim.log.1).\n"
           "\n"
           "Exit code 0 when the looped-back audio matched and no frame was lost; 2 for an\n"
           "option the run cannot have; otherwise 1, each with a one-line reason.\n";
}

// Options are read left to right and the first refused one stops the parse with Error. A later
// repeat of an option overwrites an earlier one. Fields no option names keep whatever o held on
// entry. The checks between options run only after every argument has been read.
ParseResult parseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // --help returns at once, so any arguments after it, even unknown ones, are never checked.
        if (name == "--help") return ParseResult::Help;
        if (name == "--virtual-clock" || name == "--real-clock") {
            // When both clock flags appear, the last one wins.
            o.clock = name == "--real-clock" ? Clock::Real : Clock::Virtual;
            continue;
        }
        if (name == "--midi") {
            o.midi = true;
            continue;
        }
        if (name == "--helper") {
            o.helper = true;
            continue;
        }
        if (name == "--no-panel") {
            o.panel = false;
            continue;
        }
        if (name == "--quiet") {
            o.quiet = true;
            continue;
        }
        // Only with a following argument do the road options go through parseRoadOption. A
        // trailing "--road" with nothing after it falls through to the known list and gets the
        // "needs a value" message.
        if ((name == "--road" || name == "--frame-size" || name == "--transport") &&
            i + 1 < args.size()) {
            parseRoadOption(name, args[++i], o, error);
            if (!error.empty()) return ParseResult::Error;
            continue;
        }
        // This list has to hold every option that takes a value, including the three road options,
        // or a valid option is reported as unknown.
        const bool known = name == "--road" || name == "--frame-size" || name == "--transport" ||
                           name == "--rate" || name == "--speed" || name == "--seconds" ||
                           name == "--ppm" || name == "--routing" || name == "--output" ||
                           name == "--sleep-at" || name == "--sleep-for" || name == "--stall-at" ||
                           name == "--kernel-stall-at" || name == "--stall-ms" ||
                           name == "--drop-frame" || name == "--repeat-frame" ||
                           name == "--late-frames" || name == "--replay-from" ||
                           name == "--device" || name == "--channels" || name == "--dropout-at" ||
                           name == "--dropout-frames" || name == "--silent-first-frames";
        if (!known) {
            error = "unknown option " + name + " (try --help)";
            return ParseResult::Error;
        }
        if (i + 1 >= args.size()) {
            error = "option " + name + " needs a value";
            return ParseResult::Error;
        }
        // The value is consumed even when it looks like another option. "--rate --quiet" refuses
        // "--quiet" as a rate instead of reading it as a flag.
        const std::string& value = args[++i];
        if (name == "--rate") {
            long r = 0;
            // The rate must equal one of kRates. A text parseLong refuses, such as "48000.0",
            // leaves ok false, so offered stays false.
            bool ok = parseLong(value, r);
            bool offered = false;
            for (uint32_t k : kRates)
                offered = offered || (ok && r == long(k));
            if (!offered) {
                error = "--rate " + value +
                        " is not a rate of the device (44100, 48000, 88200, 96000, 176400, 192000)";
                return ParseResult::Error;
            }
            o.rate = uint32_t(r);
        } else if (name == "--device") {
            // Matched by exact spelling, so "HX5100" or "bulk_int" is refused.
            const DeviceName* found = nullptr;
            for (const DeviceName& n : kDeviceNames)
                if (value == n.name) found = &n;
            if (!found) {
                error = "--device must be hx5100, farlane1, bulk, bulk-int, feedback, interrupt or "
                        "farlane2, not " +
                        value;
                return ParseResult::Error;
            }
            o.device = found->device;
        } else if (name == "--channels") {
            // parseChannels writes o.inChannels and o.outChannels only when the whole value is
            // valid.
            if (!parseChannels(value, o.inChannels, o.outChannels)) {
                error = "--channels must be IN/OUT or N, even counts from 2 to 32, not " + value;
                return ParseResult::Error;
            }
        } else if (name == "--speed") {
            if (value == "full")
                o.speed = Speed::Full;
            else if (value == "high")
                o.speed = Speed::High;
            else {
                error = "--speed must be full or high, not " + value;
                return ParseResult::Error;
            }
        } else if (name == "--seconds") {
            double s = 0;
            // The lower bound is kMinSeconds, the shortest run whose signal comes back, and the
            // upper bound is kMaxSeconds.
            if (!parseDouble(value, s) || s < kMinSeconds || s > kMaxSeconds) {
                error = "--seconds must be a number from 0.1 (the shortest run whose signal comes "
                        "back) to 3600, not " +
                        value;
                return ParseResult::Error;
            }
            o.seconds = s;
        } else if (name == "--ppm") {
            long p = 0;
            if (!parseLong(value, p) || p < -kMaxPpm || p > kMaxPpm) {
                error = "--ppm must be a whole number from -1000 to 1000, not " + value;
                return ParseResult::Error;
            }
            o.ppm = int32_t(p);
        } else if (name == "--routing") {
            if (value == "pass")
                o.routing = Routing::Pass;
            else if (value == "mix")
                o.routing = Routing::Mix;
            else {
                error = "--routing must be pass or mix, not " + value;
                return ParseResult::Error;
            }
        } else if (name == "--sleep-at" || name == "--sleep-for") {
            double s = 0;
            if (!parseDouble(value, s) || s < 0 || s > kMaxSeconds) {
                error = name + " must be a number from 0 to 3600, not " + value;
                return ParseResult::Error;
            }
            (name == "--sleep-at" ? o.sleepAt : o.sleepFor) = s;
            // --sleep-at sets the wake delay to 1 second when sleepFor is still 0. A --sleep-for
            // given later replaces it, and one given earlier with a nonzero value is kept.
            if (name == "--sleep-at" && o.sleepFor == 0) o.sleepFor = 1;
        } else if (name == "--stall-at" || name == "--kernel-stall-at" || name == "--replay-from") {
            double s = 0;
            if (!parseDouble(value, s) || s < 0 || s > kMaxSeconds) {
                error = name + " must be a number from 0 to 3600, not " + value;
                return ParseResult::Error;
            }
            (name == "--stall-at"      ? o.stallAt
             : name == "--replay-from" ? o.replayFrom
                                       : o.kernelStallAt) = s;
        } else if (name == "--stall-ms") {
            long n = 0;
            if (!parseLong(value, n) || n < 1 || n > 5000) {
                error = name + " must be a whole number from 1 to 5000, not " + value;
                return ParseResult::Error;
            }
            o.stallMs = uint32_t(n);
        } else if (name == "--drop-frame" || name == "--repeat-frame") {
            long n = 0;
            // Frames are counted from 1, so 0 and negative numbers are refused. There is no upper
            // bound beyond long's range.
            if (!parseLong(value, n) || n < 1) {
                error = name + " must be a whole number from 1, not " + value;
                return ParseResult::Error;
            }
            (name == "--drop-frame" ? o.dropFrame : o.repeatFrame) = uint64_t(n);
        } else if (name == "--dropout-at") {
            double s = 0;
            // Unlike the other time offsets, --dropout-at has no upper bound, only a lower one of
            // 0.
            if (!parseDouble(value, s) || s < 0) {
                error = "--dropout-at must be a number of seconds from 0, not " + value;
                return ParseResult::Error;
            }
            o.dropoutAt = s;
        } else if (name == "--dropout-frames" || name == "--silent-first-frames") {
            long n = 0;
            // Both frame counts accept 1 through 10000000. The bound fits uint32_t, so the cast
            // for dropoutFrames keeps the value.
            if (!parseLong(value, n) || n < 1 || n > 10000000) {
                error = name + " must be a whole number from 1 to 10000000, not " + value;
                return ParseResult::Error;
            }
            if (name == "--dropout-frames")
                o.dropoutFrames = uint32_t(n);
            else
                o.silentFirstFrames = uint64_t(n);
        } else if (name == "--late-frames") {
            long n = 0;
            // The upper bound comes from kRingLapFrames, and the value must be strictly below it.
            // The message states the largest accepted number as text, so the two must change
            // together if the lap changes.
            if (!parseLong(value, n) || n < 1 || n >= long(hx::sim::loopback::kRingLapFrames)) {
                error = "--late-frames must be a whole number from 1 to 65535, not " + value;
                return ParseResult::Error;
            }
            o.lateFrames = uint64_t(n);
        } else if (name == "--output") {
            // Being non-empty is what makes the later value[0] safe to read.
            if (value.empty()) {
                error = "--output needs a path";
                return ParseResult::Error;
            }
            // The part after the last slash must name a file. "dir/" leaves it empty, and "a/.."
            // or "." are rejected as folders.
            const size_t slash = value.rfind('/');
            const std::string last = value.substr(slash == std::string::npos ? 0 : slash + 1);
            if (last.empty() || last == "." || last == "..") {
                error = "--output must name a file, not a folder: " + value;
                return ParseResult::Error;
            }
            // Relative paths are taken from the path root, like absolute ones.
            o.output = value[0] == '/' ? value : "/" + value;
        }
    }
    // These checks run after every argument is read, so the order options were given in does not
    // matter. "--helper --transport process" is accepted.
    if (o.helper && o.transport != Transport::Process) {
        error = "--helper needs --transport process";
        return ParseResult::Error;
    }
    // The >= 0 test takes any negative stored value to mean the option was not given. The parser
    // itself stores only values from 0 up.
    if (o.kernelStallAt >= 0 && o.transport != Transport::Process) {
        error = "--kernel-stall-at needs --transport process";
        return ParseResult::Error;
    }
    // The replay point must come strictly before the sleep, and the road must be the server road.
    // With --sleep-at 2, a --replay-from of 1.5 passes and 2 fails.
    if (o.replayFrom >= 0 &&
        (o.sleepAt < 0 || o.replayFrom >= o.sleepAt || o.road != Road::Server)) {
        error = "--replay-from needs --sleep-at after it, on the server road";
        return ParseResult::Error;
    }
    // A nonzero silentFirstFrames counts as given. The message names whichever of the two options
    // caused the refusal, checking --dropout-at first.
    if ((o.dropoutAt >= 0 || o.silentFirstFrames) && o.road != Road::Kernel) {
        error = o.dropoutAt >= 0 ? "--dropout-at runs on the kernel road only (--road kernel)"
                                 : "--silent-first-frames runs on the kernel road only (--road "
                                   "kernel)";
        return ParseResult::Error;
    }
    // multi covers every device except the two fixed-channel ones. It is used below to refuse
    // --channels for those two.
    const bool multi = o.device != Device::HX5100 && o.device != Device::Farlane1;
    // The HAL and device roads' machine carries the HX-5100 only.
    if (o.device != Device::HX5100 && o.road != Road::Kernel) {
        error = std::string("--device ") + deviceName(o.device) +
                " runs on the kernel road only (--road kernel)";
        return ParseResult::Error;
    }
    // The bulk-protocol and feedback devices take different counts each way;
    // the others one count.
    const bool twoCounts = o.device == Device::Bulk || o.device == Device::BulkInterrupt ||
                           o.device == Device::Feedback;
    // For example, "--device interrupt --channels 4/8" is refused here, while bulk, bulk-int and
    // feedback accept "4/8".
    if (o.inChannels != o.outChannels && !twoCounts) {
        error = std::string("--channels: --device ") + deviceName(o.device) +
                " takes the same count each way, not " + std::to_string(o.inChannels) + "/" +
                std::to_string(o.outChannels);
        return ParseResult::Error;
    }
    // A nonzero inChannels means --channels was given. Because parseChannels sets both counts at
    // once, checking inChannels alone is enough.
    if (o.inChannels && !multi) {
        error = "--channels applies to bulk, bulk-int, feedback, interrupt and farlane2 only";
        return ParseResult::Error;
    }
    // Run means every argument was accepted and the options fit together. o now holds the parsed
    // values over whatever defaults it was given.
    return ParseResult::Run;
}

} // namespace hx::sim
