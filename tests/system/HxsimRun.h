// Running hxsim as a user does, for the system tests: the command, its
// "key: value" report and the files it writes.
#pragma once

#include <cstring>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef HXSIM_PATH
#error "HXSIM_PATH must name the hxsim binary"
#endif

namespace hx::test::hxsim {

struct CommandRun {
    int status = -1;
    std::string out;
};

// Runs a shell command, collecting standard output; standard error passes
// through to the test log.
inline CommandRun runCommand(const std::string& command) {
    CommandRun r;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// "key: value" lines.
inline std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> m;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const size_t v = line.find_first_not_of(' ', colon + 1);
            m[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
        }
        at = end + 1;
    }
    return m;
}

inline unsigned long long leadingNumber(const std::string& s) {
    return std::strtoull(s.c_str(), nullptr, 10);
}

// The loopback line's frames from the first signal on, the recorded frames
// the run asked for (0: "asked: not known") and the matched ones among the
// counted. The run gives the check the frames it asked for, so "lost 0"
// there holds each of them; every counted frame must then be matched.
struct LoopbackCounts {
    unsigned long long counted = 0, asked = 0, matched = 0;
};
inline LoopbackCounts loopbackCounts(const std::string& line) {
    LoopbackCounts c;
    c.counted = leadingNumber(line);
    const std::string askedWord = "; asked ";
    const size_t asked = line.find(askedWord);
    if (asked != std::string::npos) c.asked = leadingNumber(line.substr(asked + askedWord.size()));
    // "..., 492937 matched, ...": the figure before the word.
    const size_t matched = line.find(" matched, ");
    const size_t comma = matched == std::string::npos ? matched : line.rfind(", ", matched);
    if (comma != std::string::npos) c.matched = leadingNumber(line.substr(comma + 2));
    return c;
}
// Whether the loopback line's figures add up as it says: its count is frames
// in less a round trip's silence a timeline, and the asked frames are the
// recorded frame they count from (after the last restart, or 0) plus the
// run's clock to the stop, less the input latency and two cycles on their
// way; frames in reach them. Empty when they do; else what did not.
inline std::string loopbackArithmetic(const std::string& line, unsigned long long framesIn,
                                      unsigned long long latency, unsigned timelines) {
    const LoopbackCounts c = loopbackCounts(line);
    if (c.counted + latency * timelines != framesIn)
        return "the count is not frames in less " + std::to_string(timelines) + " round trips";
    const std::string counted = " (frames in " + std::to_string(framesIn) + " less ";
    if (line.find(counted) == std::string::npos) return "the count's parts are not shown";
    auto after = [&](const std::string& word) {
        const size_t at = line.find(word);
        return at == std::string::npos ? ULLONG_MAX : leadingNumber(line.substr(at + word.size()));
    };
    const std::string head =
        "asked " + std::to_string(c.asked) +
        " recorded frames (what the run's length asks the recording to hold = ";
    const size_t at = line.find(head);
    if (at == std::string::npos) return "the asked frames' parts are not shown";
    const std::string parts = line.substr(at + head.size());
    const unsigned long long from =
        parts.find(" recorded when the IO came back after its last restart + ") <
                parts.find(" of the run's clock")
            ? leadingNumber(parts)
            : 0;
    const unsigned long long clock =
        from ? after(" recorded when the IO came back after its last restart + ")
             : leadingNumber(parts);
    const unsigned long long onTheirWay = after(") - ");
    const unsigned long long input = after("(the input latency ");
    const unsigned long long cycle = after(" + two cycles of ");
    if (onTheirWay != input + 2 * cycle) return "the frames on their way do not add up";
    if (from + clock - onTheirWay != c.asked) return "the asked frames do not add up";
    if (after("; frames in, ") != framesIn || framesIn < c.asked)
        return "frames in do not reach the asked frames";
    return {};
}

// The least a run of `seconds` at `rate` with no break asks for: its frames
// less those on their way at the stop (the input latency and two cycles; on
// the real clock a tenth of a second more) and its start-up's.
inline unsigned long long leastAsked(unsigned rate, unsigned seconds) {
    return (unsigned long long)rate * seconds * 9 / 10;
}

// The user processes' seats the kernel host dropped from pacing, as the
// loss causes line counts them ("pacing releases N"; ULLONG_MAX when the
// line has no such count). The host drops only a process that died, hung or
// wrote nonsense in its seats: in a run with none, every process is live,
// and a live one dropped is a fault, whatever the audio.
inline unsigned long long pacingReleases(const std::string& causes) {
    const std::string word = "pacing releases ";
    const size_t at = causes.find(word);
    return at == std::string::npos ? ULLONG_MAX : leadingNumber(causes.substr(at + word.size()));
}

// Whether the report names the file: its path whole, the bundle folder it
// lies in, or the preferences file a lock stands beside.
inline bool namesFile(const std::string& report, const std::string& path) {
    auto whole = [&](const std::string& p) {
        for (size_t at = report.find(p); at != std::string::npos; at = report.find(p, at + 1)) {
            const char next = at + p.size() < report.size() ? report[at + p.size()] : '\n';
            if (next == '\n' || next == ' ' || next == ',' || next == ';' || next == ')')
                return true;
        }
        return false;
    };
    if (whole(path)) return true;
    for (const char* ext : {".app/", ".plugin/", ".driver/"})
        if (const size_t at = path.find(ext); at != std::string::npos)
            return whole(path.substr(0, at + std::strlen(ext) - 1));
    const std::string lock = ".lock";
    return path.ends_with(lock) && report.find(path.substr(0, path.size() - lock.size()) +
                                               " (and its .lock)") != std::string::npos;
}

// The path a file line names, before the words in brackets after it.
inline std::string pathOf(const std::string& value) {
    return value.substr(0, value.find(" ("));
}

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state changes the kernel sent, as the driver log under the root
// keeps them ("configured [14], configured by a client [52], ..., mixer
// gains [40] 27 times"): their codes in order, "14 52 40 40 ..."; empty
// without the line or with an item that has no code.
inline std::string stateChangeCodes(const std::string& root) {
    const std::string log = fileText(root + "/var/log/hxsim.log");
    const std::string key = "the state changes the kernel sent its clients, ";
    const size_t at = log.find(key);
    if (at == std::string::npos) return {};
    const size_t end = log.find('\n', at);
    const size_t from = log.find("]: ", at);
    if (from == std::string::npos || from > end) return {};
    std::string codes;
    for (size_t item = from + 3; item < end;) {
        size_t next = log.find(", ", item);
        if (next == std::string::npos || next > end) next = end;
        const std::string text = log.substr(item, next - item);
        const size_t open = text.rfind(" [");
        const size_t close = text.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close < open) return {};
        const std::string code = text.substr(open + 2, close - open - 2);
        const std::string times = text.substr(close + 1);
        const unsigned long long run =
            times.empty() ? 1 : std::strtoull(times.c_str(), nullptr, 10);
        for (unsigned long long k = 0; k < run; ++k)
            codes += (codes.empty() ? "" : " ") + code;
        item = next + 2;
    }
    return codes;
}

// No line holds two messages: a word that begins a message (a
// "Class::method" name at a line's start) is found nowhere but at the
// start of a line. Gives the first line that breaks it, "" when none.
inline std::string lineWithTwoMessages(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::set<std::string> starts;
    for (const std::string& l : lines) {
        const std::string word = l.substr(0, l.find(' '));
        if (word.size() >= 8 && word.find("::") != std::string::npos) starts.insert(word);
    }
    for (const std::string& l : lines)
        for (const std::string& word : starts)
            if (l.find(word, 1) != std::string::npos) return l;
    return {};
}

// Whether the report's "frames out" line says how its frames stand against
// the "run" line's seconds: "N frames (... ms) more" or "fewer than the
// run's". For runs of whole milliseconds (the run line's three decimals
// are then exact).
inline bool framesOutSaysItsDifference(std::map<std::string, std::string>& f) {
    const std::string& line = f["frames out"];
    const long long out = (long long)leadingNumber(line);
    const double seconds = std::atof(f["run"].c_str());
    const long long rate = (long long)leadingNumber(f["rate"]);
    const long long diff = out - (long long)std::llround(seconds * double(rate));
    if (diff == 0) return line.find(", as many as the run's ") != std::string::npos;
    return line.find(": " + std::to_string(diff < 0 ? -diff : diff) + " frames (") !=
               std::string::npos &&
           line.find(diff < 0 ? " fewer than the run's " : " more than the run's ") !=
               std::string::npos;
}

// Where the client played fewer frames than the run's seconds make, whether
// the "frames out" line joins its shortfall to the loopback line: the first
// cycle's lateness plus the run's clock from it (the loopback line's figure)
// make the run's frames, and that clock plus the frames played ahead of it
// make frames out. Empty when they do; else what did not.
inline std::string framesOutJoinsTheLoopback(std::map<std::string, std::string>& f) {
    const std::string& line = f["frames out"];
    const long long out = (long long)leadingNumber(line);
    const long long run =
        std::llround(std::atof(f["run"].c_str()) * double(leadingNumber(f["rate"])));
    auto after = [](const std::string& text, const std::string& word) {
        const size_t at = text.find(word);
        return at == std::string::npos ? -1LL
                                       : (long long)leadingNumber(text.substr(at + word.size()));
    };
    const long long late = after(line, "the client's first cycle came ");
    const long long clock = after(line, "and from there to the stop (");
    const long long ahead = after(line, " it played ");
    const long long loopbackClock = after(f["loopback"], "hold = ");
    if (late < 0 || clock < 0 || ahead < 0) return "the shortfall's parts are not shown: " + line;
    if (late + clock != run) return "the late first cycle and the clock do not make the run";
    if (line.find(" frames more, its cycles given ahead of the clock") == std::string::npos ||
        clock + ahead != out)
        return "the clock and the frames played ahead do not make frames out";
    if (clock != loopbackClock) return "the clock is not the loopback line's";
    return {};
}

// hxsim on a road of its own choosing: args as given, without the control
// panel's step (its own tests take it).
inline std::string hxsimAsGiven(const std::string& root, const std::string& args) {
    return "HX_ROOT='" + root + "' HX_LOG=0 '" HXSIM_PATH "' --no-panel " + args;
}

// hxsim on the kernel road, which these tests were written for (the server
// road, hxsim's default, the HAL road and the device road have tests of
// their own).
inline std::string hxsim(const std::string& root, const std::string& args) {
    return hxsimAsGiven(root, "--road kernel " + args);
}

} // namespace hx::test::hxsim
