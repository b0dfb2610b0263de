/*
 * Drives the control panel program as a child process against the simulated machine and checks
 * what its gain changes did to the recorded audio. runStep serves a kernel host when none is given
 * and starts the panel, whose command pipe is its descriptor 3 and answer pipe its descriptor 4.
 * runSteps then sends connect, fader down, picture and fader back in that order, running the
 * machine never ahead of the wall clock while it waits for each "done" or "fail" answer, and
 * records a State of audio after each step that changes gains. mixSample and expectedPair0 redo
 * the device's 32-bit integer mix, so MixCheck can compare recorded frames bit for bit with the
 * mixer tables from the published log. playback1Level, underFinalTables and the text functions
 * turn those states into report lines.
 */
#include "sim/SimPanelStep.h"

#include "platform/base/HXLines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "apps/control-panel/app/HXControlPanel.h"
#include "platform/coreaudio/HALHost.h"
#include "platform/base/HXPath.h"
#include "platform/iokit/KernelHost.h"

namespace hx::sim::panel {

// Gives a reason only when the panel step was asked for but the options rule it out; with
// --no-panel there is nothing to explain, so the result is empty.
std::string leftOutReason(const Options& o) {
    if (!o.panel) return {};
    if (o.road != Road::Server) return std::string("left out on the ") + roadName(o.road) + " road";
    if (o.sleepAt >= 0) return "left out with --sleep-at";
    if (o.helper) return "left out with --helper";
    return {};
}

// An empty reason alone is not enough, because leftOutReason is also empty when the panel is
// switched off.
bool takesStep(const Options& o) {
    return o.panel && leftOutReason(o).empty();
}

namespace {

// A 64-bit value as the device's 32-bit arithmetic keeps it.
int64_t wrap32(int64_t v) {
    // Keeps the low 32 bits as a signed value, for example 0x100000001 becomes 1 and 0x80000000
    // becomes -2147483648.
    return int64_t(int32_t(uint32_t(uint64_t(v))));
}

} // namespace

// Each term divides before it multiplies and is halved before it is added, both truncating toward
// zero, so the result matches the device bit for bit. For example, a played 1000<<8 with gain
// 204/577 gives 1000/577 = 1, times 204 = 204, halved to 102; doubled that is 204, returned as
// 204<<8 = 52224.
int32_t mixSample(const int32_t* played, const Gain* gains, uint32_t channels) {
    int64_t sum = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        const Gain g = gains[c];
        // A zero denominator leaves the channel out of the sum instead of dividing by zero.
        if (g.denominator == 0) continue;
        const int64_t x = played[c] >> 8; // the 24-bit sample
        const int64_t term = wrap32((x / g.denominator) * int64_t(g.numerator));
        sum = wrap32(sum + term / 2);
    }
    // Doubling undoes the halving; going through uint32 and shifting left 8 puts the 24-bit result
    // back at the top of the word and drops its upper bits.
    const uint32_t doubled = uint32_t(uint64_t(sum * 2));
    return int32_t(doubled << 8);
}

// Both outputs start at zero, so a routing that names a pair beyond the played channels yields
// silence.
void expectedPair0(const int32_t* played, uint32_t channels, const MixTables& t, int32_t& left,
                   int32_t& right) {
    left = right = 0;
    uint32_t source = t.routingPair0;
    // A stereo stream has only pair 1, so any nonzero routing means pair 1.
    if (channels == 2 && source != 0) source = 1;
    if (source == 0) {
        // Only channels that have gains in both tables are mixed.
        const uint32_t n = uint32_t(std::min<size_t>({channels, t.left.size(), t.right.size()}));
        left = mixSample(played, t.left.data(), n);
        right = mixSample(played, t.right.data(), n);
    } else if (source <= channels / 2) {
        // Passed through as the device's 24-bit words.
        left = int32_t(uint32_t(played[2 * (source - 1)] >> 8) << 8);
        right = int32_t(uint32_t(played[2 * (source - 1) + 1] >> 8) << 8);
    }
}

// A firstFrame lower than the one before it marks a new stream, so only the records from the last
// such drop on are kept. For example, frames 0, 4800, 0, 960 keep the last two.
std::vector<MixTables> tablesFromLog(const std::vector<MixerTableRecord>& log) {
    size_t from = 0;
    for (size_t k = 1; k < log.size(); ++k)
        if (log[k].firstFrame < log[k - 1].firstFrame) from = k;
    std::vector<MixTables> out;
    for (size_t k = from; k < log.size(); ++k) {
        const MixerTableRecord& r = log[k];
        MixTables t;
        t.firstFrame = r.firstFrame;
        t.generation = r.generation;
        // A record with no channels counts as passing pair 1 through.
        t.routingPair0 = r.channels ? r.routing[0] : 1;
        for (uint32_t c = 0; c < std::min(r.channels, kMixerLogChannels); ++c) {
            t.left.push_back({r.left[c].nNumerator, r.left[c].nDenominator});
            t.right.push_back({r.right[c].nNumerator, r.right[c].nDenominator});
        }
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

// The panel sends each change of a computer pair's gains as a ramp of 16
// requests a channel; the connection sets every channel once besides.
constexpr uint64_t kRampSteps = 16;

// For example, 35 requests give " (2 changes of 16 steps each + 3 single requests from the
// connection)"; fewer than 16 give no text.
std::string rampsText(uint64_t count) {
    const uint64_t changes = count / kRampSteps, single = count % kRampSteps;
    if (!changes) return "";
    return " (" + std::to_string(changes) + " changes of " + std::to_string(kRampSteps) +
           " steps each" +
           (single ? " + " + std::to_string(single) + " single request" + (single > 1 ? "s" : "") +
                         " from the connection"
                   : std::string()) +
           ")";
}

} // namespace

// The requests come keyed by zero-based channel and print as "playback <channel+1>".
std::string fractionsText(const std::map<uint32_t, hx::harness::FractionRequests>& requests,
                          uint64_t published) {
    auto fraction = [](const QN_Fraction& f) {
        return std::to_string(f.nNumerator) + "/" + std::to_string(f.nDenominator);
    };
    // Each request sets one channel's gains and makes the kernel publish a
    // table set; the other sets come from the routing or all channels at
    // once.
    // The fraction and its value: "204/577 (0.354)".
    auto valued = [&](const QN_Fraction& f) {
        char v[24];
        std::snprintf(v, sizeof v, " (%.3f)",
                      f.nDenominator ? double(f.nNumerator) / f.nDenominator : 0.0);
        return fraction(f) + v;
    };
    std::string out =
        "the panel's gain requests (driver request 55), each a playback channel's gain into the "
        "left and the right output as a fraction of full level, two whole numbers (at 0 dB with "
        "the pan in the centre 0.354: the mixer's 0.5 times the centre pan's 0.707)";
    const char* sep = ": ";
    uint64_t sent = 0;
    for (const auto& [channel, r] : requests) {
        // Fractions are compared as text, so 1/2 and 2/4 count as different.
        const bool same = fraction(r.firstLeft) == fraction(r.lastLeft) &&
                          fraction(r.firstRight) == fraction(r.lastRight);
        out += sep + ("playback " + std::to_string(channel + 1)) + " " +
               (r.count == 1 ? std::string("once") : std::to_string(r.count) + " times") +
               rampsText(r.count) + ", first " + valued(r.firstLeft) + " left, " +
               valued(r.firstRight) + " right, last " +
               (same ? std::string("the same")
                     : valued(r.lastLeft) + " left, " + valued(r.lastRight) + " right");
        sep = "; ";
        sent += r.count;
    }
    out += requests.empty() ? ": none"
                            : " (a pair's two channels are sent together, so a channel whose "
                              "fader stayed is sent as often, unchanged)";
    // The published sets are split by the requests sent, for example 33 requests and 40 sets give
    // 33 for these and 7 for the routing; with more requests than sets, all go to the requests.
    return out + "; " + std::to_string(published) + " mixer table sets the kernel published (" +
           std::to_string(std::min<uint64_t>(sent, published)) + " for these requests, " +
           std::to_string(published > sent ? published - sent : 0) +
           " for the routing or all channels at once)";
}

// Finds the entry in force at the frame: the highest firstFrame at or before it, with a later
// entry winning a tie. This works on an unsorted log and returns null when every entry starts
// after the frame.
const MixTables* tablesAt(const std::vector<MixTables>& log, uint64_t frame) {
    const MixTables* found = nullptr;
    for (const MixTables& t : log)
        if (t.firstFrame <= frame && (!found || t.firstFrame >= found->firstFrame)) found = &t;
    return found;
}

// mFirstMix is the first table that switches to the mix (routing 0) after some pass-through table;
// mix tables before any pass-through never count as that switch.
MixCheck::MixCheck(std::vector<MixTables> log, uint32_t playedChannels,
                   std::function<int32_t(uint64_t, uint32_t)> played,
                   std::function<float(int32_t)> toFloat)
    : mLog(std::move(log)), mChannels(playedChannels), mPlayed(std::move(played)),
      mToFloat(std::move(toFloat)) {
    // Any out-of-order pair makes carries fall back to the linear tablesAt instead of the binary
    // search.
    for (size_t k = 1; k < mLog.size(); ++k)
        if (mLog[k].firstFrame < mLog[k - 1].firstFrame) mSorted = false;
    bool passed = false;
    for (const MixTables& t : mLog) {
        if (t.routingPair0 != 0) passed = true;
        if (passed && t.routingPair0 == 0) {
            mFirstMix = &t;
            break;
        }
    }
}

// Compares the two recorded floats at the given frame with what pair 0 should carry from the
// played frame, byte for byte.
bool MixCheck::carries(const float* recorded, uint64_t counter) {
    std::vector<int32_t>& frame = mFrame;
    frame.resize(mChannels);
    for (uint32_t c = 0; c < mChannels; ++c)
        frame[c] = mPlayed(counter, c);
    auto same = [&](const MixTables& t) {
        int32_t l = 0, r = 0;
        expectedPair0(frame.data(), mChannels, t, l, r);
        const float want[2] = {mToFloat(l), mToFloat(r)};
        return std::memcmp(want, recorded, sizeof want) == 0;
    };
    // Until the first mismatch, pass-through is assumed. The first frame that differs is taken to
    // be the first frame of the switch to the mix, which fixes the offset from played counters to
    // log frames for good. For example, firstFrame 96000 at counter 1000 gives an offset of 95000,
    // so counter 1500 is looked up at 96500.
    if (!mOffsetKnown) {
        MixTables pass;
        pass.routingPair0 = 1;
        if (same(pass)) return true;
        if (!mFirstMix) return false;
        // The mix came back here: this counter went out at its first frame.
        mOffsetKnown = true;
        mOffset = int64_t(mFirstMix->firstFrame) - int64_t(counter);
    }
    // The log is in frame order (one stream's): the last entry at or before.
    const uint64_t at = uint64_t(int64_t(counter) + mOffset);
    // upper_bound gives the first table starting after the frame, so the one before it is in
    // force; none before means no table yet and the check fails.
    auto next = std::upper_bound(mLog.begin(), mLog.end(), at,
                                 [](uint64_t f, const MixTables& t) { return f < t.firstFrame; });
    const MixTables* t =
        mSorted ? (next == mLog.begin() ? nullptr : &*(next - 1)) : tablesAt(mLog, at);
    return t && same(*t);
}

// The line must be the verdict and the exact step, then either its end or a space before the
// detail. "done connect" and "fail connect why" match; "done connected" does not.
bool parseAnswer(const std::string& line, const std::string& step, Answer& a) {
    for (const char* verdict : {"done ", "fail "}) {
        const std::string head = std::string(verdict) + step;
        if (line.compare(0, head.size(), head) != 0) continue;
        if (line.size() > head.size() && line[head.size()] != ' ') continue;
        a.ok = verdict[0] == 'd';
        a.step = step;
        a.detail = line.size() > head.size() ? line.substr(head.size() + 1) : std::string();
        return true;
    }
    return false;
}

// ---- PanelChild

PanelChild::~PanelChild() {
    // terminate runs only for a child still known here; both pipe ends are closed afterwards
    // either way.
    if (mPid > 0) terminate();
    if (mToPanel >= 0) ::close(mToPanel);
    if (mFromPanel >= 0) ::close(mFromPanel);
}

// On success the child has stdout and stderr in the truncated log, reads commands on its
// descriptor 3 and writes answers on its descriptor 4.
bool PanelChild::start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, const std::string& logPath,
                       std::string& error) {
    if (::access(program.c_str(), X_OK) != 0) {
        error = "no control panel program at " + program;
        return false;
    }
    // O_CLOEXEC on the log and all four pipe ends keeps them out of the exec'd panel except where
    // dup2 puts them on purpose.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        error = "the panel's log " + logPath + " cannot be written";
        return false;
    }
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) {
        ::close(log);
        error = "no pipe for the panel";
        return false;
    }
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(log);
        ::close(down[0]);
        ::close(down[1]);
        error = "no pipe for the panel";
        return false;
    }
    // The strings are copied before the fork because argv and putenv keep pointers into them, and
    // they must stay valid in the child until execv.
    std::vector<std::string> args_ = args;
    std::vector<char*> argv;
    for (std::string& a : args_)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_ = environment;
    mPid = ::fork();
    if (mPid == 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        // dup2 clears close-on-exec on the new descriptors.
        ::dup2(down[0], 3);
        ::dup2(up[1], 4);
        // putenv adds to the environment the child inherits rather than replacing it.
        for (std::string& e : env_)
            ::putenv(e.data());
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(log);
    ::close(down[0]);
    ::close(up[1]);
    mToPanel = down[1];
    mFromPanel = up[0];
    // The parent's pipe ends are kept even when the fork fails; the destructor closes them.
    if (mPid < 0) {
        error = "the control panel could not be started";
        return false;
    }
    return true;
}

bool PanelChild::send(const std::string& line) {
    return mToPanel >= 0 && hx::io::writeLine(mToPanel, line);
}

// Returns a complete line from the buffer, else waits until the deadline for more bytes. The wait
// is rounded down to whole milliseconds, so a wait under 1 ms (or 0) only checks what is ready
// now.
bool PanelChild::receive(std::string& line, uint64_t waitMicros) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(waitMicros);
    for (;;) {
        if (hx::io::takeLine(mPending, line)) return true;
        if (mClosed || mFromPanel < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{mFromPanel, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout or a failed poll means no line in time, and the connection stays open.
        if (ready <= 0) return false;
        char buf[512];
        const ssize_t n = ::read(mFromPanel, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error marks the pipe closed, but the loop goes round again so
        // lines already buffered are still returned before false.
        if (n <= 0) {
            mClosed = true;
            continue; // a last line without its newline is not an answer
        }
        mPending.append(buf, size_t(n));
    }
}

// Sends SIGTERM, then polls without blocking until the deadline and sends SIGKILL after it.
// Returns the exit code, or -1 when the child was killed by a signal (its number goes to
// signalled) or could not be waited for. whileWaiting runs between polls in place of the 10 ms
// sleep, so the caller can keep the machine running.
int PanelChild::terminate(int* signalled, const std::function<void()>& whileWaiting,
                          uint64_t waitMicros) {
    if (signalled) *signalled = 0;
    if (mPid <= 0) return -1;
    ::kill(mPid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(waitMicros);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(mPid, &status, WNOHANG);
        if (done == mPid) break;
        // waitpid failing for a reason other than an interrupt means there is no child to reap; it
        // is forgotten.
        if (done < 0 && errno != EINTR) return mPid = -1;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(mPid, SIGKILL);
            while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (whileWaiting)
            whileWaiting();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mPid = -1;
    if (WIFSIGNALED(status)) {
        if (signalled) *signalled = WTERMSIG(status);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child already reaped or never started counts as ended without touching code; -1 means it did
// not exit normally.
bool PanelChild::ended(int& code) {
    if (mPid <= 0) return true;
    int status = 0;
    if (::waitpid(mPid, &status, WNOHANG) != mPid) return false;
    mPid = -1;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

// ---- The steps

namespace {

using Clock = std::chrono::steady_clock;

// Runs the machine one slice while it is not ahead of the wall clock since
// `since`; else waits for the panel's answer for the rest of a slice.
class Pacer {
public:
    // The wall clock starts at construction, so the machine may run up to as much simulated time
    // as wall time has passed since then.
    Pacer(const Machine& m, uint64_t slice) : mMachine(m), mSlice(slice) {}

    // True when the machine ran; false when it had to wait for the wall.
    bool step() {
        const uint64_t wall = uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - mStart).count());
        // For example, with slice 10000 µs, 20000 µs already run and 25000 µs of wall time, one
        // more slice would reach 30000, ahead of the wall, so it waits.
        if (mRun + mSlice > wall) return false;
        mMachine.run(mSlice);
        mRun += mSlice;
        return true;
    }
    uint64_t slice() const { return mSlice; }

private:
    const Machine& mMachine;
    uint64_t mSlice;
    Clock::time_point mStart = Clock::now();
    uint64_t mRun = 0;
};

} // namespace

std::string runSteps(PanelChild& panel, const Machine& machine, const std::string& picturePath,
                     std::vector<State>& states, const Limits& limits) {
    Pacer pacer(machine, limits.sliceMicros);
    // For example, 500000 µs at 48000 Hz give 24000 frames.
    const uint64_t stateFrames = limits.stateMicros * machine.rate / 1000000;
    const std::string steps[] = {kConnect, kFaderDown, kPicture, kFaderBack};
    for (const std::string& step : steps) {
        const std::string sent = step == kPicture ? step + " " + picturePath : step;
        // The state before ends where the next step begins to change it
        // (the picture changes nothing the audio carries).
        if (step != kPicture && !states.empty() && !states.back().frames)
            states.back().frames = machine.framesRecorded() - states.back().firstFrame;
        if (!panel.send(sent)) return "the panel step \"" + step + "\": the panel closed its pipe";
        const auto deadline = Clock::now() + std::chrono::microseconds(limits.stepWallMicros);
        Answer answer;
        bool answered = false;
        while (!answered) {
            std::string line;
            // When the machine ran, lines are only drained without waiting; when it is ahead, the
            // wait for an answer fills the rest of the slice.
            const uint64_t wait = pacer.step() ? 0 : pacer.slice();
            // Lines that are not this step's answer are read and dropped.
            while (panel.receive(line, wait))
                if (parseAnswer(line, step, answer)) {
                    answered = true;
                    break;
                }
            if (answered) break;
            if (panel.closed())
                return "the panel step \"" + step + "\": the panel ended without answering";
            if (Clock::now() > deadline)
                return "the panel step \"" + step + "\" did not finish in " +
                       std::to_string(limits.stepWallMicros / 1000000) + " s";
        }
        if (!answer.ok) return "the panel step \"" + step + "\" failed: " + answer.detail;
        // The picture changes nothing the audio carries: it gets no state.
        if (step == kPicture) {
            if (!states.empty()) states.back().detail += "; picture " + answer.detail;
            continue;
        }
        // A state starts open with 0 frames; its length is set when the next gain step is sent or
        // the steps end.
        states.push_back({step, answer.detail, machine.framesRecorded(), 0});
        // The state's half second of audio, still never ahead of the wall.
        const auto stateDeadline = Clock::now() + std::chrono::microseconds(limits.stepWallMicros);
        while (machine.framesRecorded() - states.back().firstFrame < stateFrames) {
            if (!pacer.step()) {
                // While the machine waits for the wall, panel output is read and dropped so the
                // panel is not held up on a full pipe.
                std::string ignored;
                panel.receive(ignored, pacer.slice());
            }
            if (Clock::now() > stateDeadline)
                return "the panel step \"" + step + "\": its state did not get " +
                       std::to_string(limits.stateMicros / 1000) + " ms of audio in " +
                       std::to_string(limits.stepWallMicros / 1000000) + " s";
        }
    }
    // Closes the last state, which no later step ended.
    if (!states.empty() && !states.back().frames)
        states.back().frames = machine.framesRecorded() - states.back().firstFrame;
    return {};
}

std::string movesText(const std::vector<State>& states, uint32_t rate) {
    if (states.empty()) return "(no step)";
    // Each answer names what it moved first ("computer 1 fader -6.0 dB");
    // the line gives the first one's name once and each state's value.
    const std::string& first = states.front().detail;
    const size_t unit = first.find(" dB");
    // The name is everything before the word that holds the value ahead of " dB"; without " dB",
    // or with it at the very start, there is no name and each value is shown whole.
    const size_t space =
        unit == std::string::npos || unit == 0 ? std::string::npos : first.rfind(' ', unit - 1);
    const std::string name =
        space == std::string::npos ? std::string() : first.substr(0, space + 1);
    std::string values, times;
    const uint64_t origin = states.front().firstFrame;
    for (const State& s : states) {
        // Only the text before the first ';' is the value, which leaves out the picture's note
        // appended to a state.
        std::string value = s.detail.substr(0, s.detail.find(';'));
        if (!name.empty() && value.compare(0, name.size(), name) == 0) value.erase(0, name.size());
        values += (values.empty() ? "" : " → ") + value;
        char at[32];
        std::snprintf(at, sizeof at, "%s%.3f", times.empty() ? "" : ", ",
                      double(s.firstFrame - origin) / rate);
        times += at;
    }
    return name + values + " (from " + times + " s after the panel connected)";
}

std::string panelProgram() {
    // Installed as runners install it, under the root's /Applications, with
    // the HAL plug-in its process's HAL host loads.
    if (!hx::panel::installPanelApplication(HX_PANEL_APP_BUNDLE)) return HX_PANEL_APP_BUNDLE;
    if (!hx::coreaudio::HALHost::installBundle(HX_HAL_PLUGIN_BUNDLE))
        std::fprintf(stderr, "the HAL plug-in could not be installed for the panel\n");
    return hx::panel::installedPanelExecutable();
}

// The extension counts only when its dot is after the last slash, so "/a/b/loop.wav" gives
// "/a/b/loop-mixer.png" and "/a.b/loop" gives "/a.b/loop-mixer.png".
std::string picturePath(const std::string& recording) {
    const size_t dot = recording.rfind('.');
    const size_t slash = recording.rfind('/');
    const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return recording.substr(0, extension ? dot : recording.size()) + "-mixer.png";
}

std::string runStep(const Options& o, const Machine& machine, const std::string& kernelSocket,
                    std::vector<std::pair<std::string, std::string>>& lines,
                    std::string& routingSetting, std::vector<State>& states) {
    // In process the machine's kernel is served from here, as a kernel
    // host child serves it across processes.
    std::unique_ptr<hx::iokit::KernelHost> served;
    std::string socket = kernelSocket;
    std::string error;
    // Without a socket from a kernel host child, one is served in this process on a socket named
    // after this process's id; a failure to create its directory is not checked here but shows
    // when the host starts.
    if (socket.empty()) {
        socket = hx::path::map("/tmp/hxsim-panel-" + std::to_string(::getpid()) + ".sock");
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(socket).parent_path(), ec);
        served = std::make_unique<hx::iokit::KernelHost>(socket, nullptr);
        if (!served->start(error)) return "the panel step: no kernel host for the panel: " + error;
    }
    const std::string picture = picturePath(hx::path::map(o.output));
    const std::string log = hx::path::map("/var/log/hxsim-panel.log");
    PanelChild panel;
    if (!panel.start(panelProgram(), {"HXControlPanel", "--session", "hxsim"},
                     {"HX_KERNEL_HOST=" + socket}, log, error))
        return "the panel step \"start\": " + error;
    // The steps' failure is kept, and the panel is still ended and the lines still written before
    // it is returned.
    std::string failure = runSteps(panel, machine, picture, states);
    // The panel closes its device on SIGTERM, on the machine's time: the
    // machine runs until it ended, never ahead of the wall clock.
    int signalled = 0;
    // The panel closes its device on the machine's time, so the machine keeps running while the
    // panel ends, sleeping 2 ms whenever it would get ahead of the wall.
    Pacer pacer(machine, Limits{}.sliceMicros);
    const int code = panel.terminate(&signalled, [&] {
        if (!pacer.step()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    // The served kernel host stops only after the panel, its client, has ended.
    if (served) served->stop();
    if (!states.empty())
        routingSetting = "the panel's routing from its connection: output pair 0 plays the output "
                         "mixer (each playback channel at its mixer gain, summed)";
    lines.emplace_back("panel", movesText(states, machine.rate));
    lines.emplace_back("panel picture",
                       std::filesystem::exists(picture) ? picture : std::string("(not written)"));
    lines.emplace_back("panel log", log);
    // Only the first failure is reported: the steps, then a missing picture, then an exit other
    // than 0 on SIGTERM.
    if (failure.empty() && !std::filesystem::exists(picture))
        failure = "the panel step \"picture\": no picture at " + picture;
    if (failure.empty() && (signalled || code != 0))
        failure =
            "the panel step \"end\": the panel did not end with exit 0 on SIGTERM (" +
            (signalled ? "signal " + std::to_string(signalled) : "exit " + std::to_string(code)) +
            ")";
    return failure;
}

// Fits the recorded left channel as a·x1 + b·x2 by least squares, where x1 and x2 are played
// channels 0 and 1 divided by their divisors in integer division as the mixer does, and returns a
// over the first divisor as playback 1's gain. Recorded frame i is matched with played counter i -
// latency; frames before the latency and past the end of the recording are skipped. A zero divisor
// counts as 1.
double playback1Level(const std::vector<float>& recorded, uint32_t channels, int64_t latency,
                      uint64_t first, uint64_t frames,
                      const std::function<int32_t(uint64_t, uint32_t)>& played,
                      const std::function<int32_t(float)>& toSample,
                      std::array<uint32_t, 2> divisors) {
    const int64_t d1 = divisors[0] ? divisors[0] : 1, d2 = divisors[1] ? divisors[1] : 1;
    // Normal equations of left = a x1 + b x2 (x: the quotients), in long double.
    long double s11 = 0, s12 = 0, s22 = 0, s1y = 0, s2y = 0;
    const uint64_t from = first, to = first + frames;
    for (uint64_t i = from; i < to && (i + 1) * channels <= recorded.size(); ++i) {
        if (int64_t(i) < latency) continue;
        const uint64_t counter = uint64_t(int64_t(i) - latency);
        const long double x1 = int64_t(played(counter, 0)) / d1,
                          x2 = int64_t(played(counter, 1)) / d2;
        const long double y = toSample(recorded[i * channels]);
        s11 += x1 * x1;
        s12 += x1 * x2;
        s22 += x2 * x2;
        s1y += x1 * y;
        s2y += x2 * y;
    }
    const long double det = s11 * s22 - s12 * s12;
    // A zero or NaN determinant, for example from no usable frames or two played channels always
    // in proportion, gives NaN.
    if (!(std::fabs(det) > 0)) return std::nan("");
    // By Cramer's rule, a = (s1y·s22 − s2y·s12) / det.
    return double((s1y * s22 - s2y * s12) / det / d1);
}

// Trims the state's start so it holds only audio that went out under the table in force at its
// last frame. For example, a state at 10000 of 24000 frames, latency 100, offset 5000 and a table
// starting at 15500 moves to 10600 with 23400 frames. An empty state, or one with no table in
// force, comes back unchanged.
State underFinalTables(const State& s, const std::vector<MixTables>& log, int64_t offset,
                       int64_t latency, const MixTables** tables) {
    if (tables) *tables = nullptr;
    if (!s.frames) return s;
    const int64_t last = int64_t(s.firstFrame + s.frames - 1) - latency + offset;
    const MixTables* t = last < 0 ? nullptr : tablesAt(log, uint64_t(last));
    if (tables) *tables = t;
    if (!t) return s;
    // The first recorded frame that went out at or after the table's first.
    const int64_t from = int64_t(t->firstFrame) - offset + latency;
    State out = s;
    if (from > int64_t(s.firstFrame)) {
        const uint64_t skipped = std::min<uint64_t>(uint64_t(from) - s.firstFrame, s.frames);
        out.firstFrame = s.firstFrame + skipped;
        out.frames = s.frames - skipped;
    }
    return out;
}

// The space in "playback 1 " keeps "playback 10" from matching. For example, "playback 1 204/577
// left" gives 0.354 and the text "204/577"; a missing key, a number that does not parse or a zero
// denominator give NaN.
double answeredFraction(const std::string& detail, std::string* text) {
    const std::string key = "playback 1 ";
    const size_t at = detail.find(key);
    if (at == std::string::npos) return std::nan("");
    long n = 0, d = 0;
    int used = 0;
    if (std::sscanf(detail.c_str() + at + key.size(), "%ld/%ld%n", &n, &d, &used) != 2 || d == 0)
        return std::nan("");
    if (text) *text = detail.substr(at + key.size(), size_t(used));
    return double(n) / double(d);
}

// States and levels pair up by index, and only as many as both lists hold are written.
std::string levelText(const std::vector<State>& states, const std::vector<double>& levels) {
    std::string out;
    double connected = std::nan(""), down = std::nan("");
    for (size_t k = 0; k < states.size() && k < levels.size(); ++k) {
        std::string fraction;
        const double f = answeredFraction(states[k].detail, &fraction);
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s%s %.5f (in force %s = %.5f)", out.empty() ? "" : "; ",
                      states[k].step == kConnect     ? "connected"
                      : states[k].step == kFaderDown ? "fader at -6.0 dB"
                      : states[k].step == kFaderBack ? "fader back at 0.0 dB"
                                                     : states[k].step.c_str(),
                      levels[k], fraction.empty() ? "?" : fraction.c_str(), f);
        out += buf;
        if (states[k].step == kConnect) connected = levels[k];
        if (states[k].step == kFaderDown) down = levels[k];
    }
    // The ratio is written only when both the connected and the -6 dB states have a level and the
    // connected one is not zero; 0.5012 is 10^(-6/20).
    if (!std::isnan(connected) && !std::isnan(down) && connected != 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      "; the gain at -6 dB over the connected one %.4f (-6.0 dB is a factor of "
                      "0.5012)",
                      down / connected);
        out += buf;
    }
    return out.empty() ? std::string("(no state)")
                       : "playback 1's gain as found in the recording, beside the fraction in "
                         "force: " +
                             out;
}

} // namespace hx::sim::panel
