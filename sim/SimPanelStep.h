// hxsim's panel step: once the ramp is back on the server road, the control
// panel runs as its own process (HXControlPanel --session hxsim) against the
// machine, moves computer 1's fader while the ramp plays and writes a
// picture of its mixer pane. hxsim and the panel step in turn over a pipe:
// hxsim names the next step on a line, the panel does it and answers with a
// line; hxsim keeps the machine running meanwhile, never ahead of the wall
// clock, and gives each state of the mixer its half second of audio.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/engine/stream/MixerTables.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "sim/SimOptions.h"

namespace hx::sim::panel {

// ---- Which runs have the step

// Why this run leaves the step out, as its report line says it (the road,
// --sleep-at, --helper); empty when the step runs or --no-panel left it out
// (that run's report stays as it was before the step existed).
std::string leftOutReason(const Options& o);
// Whether the run takes the panel step.
bool takesStep(const Options& o);
// Where the step's picture goes: beside the recording (a path of this
// machine), its name the recording's with "-mixer.png" for its extension.
std::string picturePath(const std::string& recording);

// ---- The output mixer's formula, as the check computes every frame

struct Gain {
    int32_t numerator = 0;
    int32_t denominator = 1;
};

// Output pair 0's frame from the mix: for each played channel c, the 24-bit
// sample x (the ring's left-aligned sample >> 8) divided by the gain's
// denominator, times its numerator, halved toward zero; the terms summed and
// doubled, wrapping as the device's 24-bit words do. A gain whose
// denominator is 0 adds nothing. Gives the ring sample (left-aligned).
int32_t mixSample(const int32_t* played, const Gain* gains, uint32_t channels);

// The tables in force from one output frame on, as the kernel's mixer log
// gives them: the routing of output pair 0 (0: the mix) and each playback
// channel's left and right gain.
struct MixTables {
    uint64_t firstFrame = 0;
    uint64_t generation = 0; // the set's number, in the order they were published
    uint8_t routingPair0 = 1;
    std::vector<Gain> left;
    std::vector<Gain> right;
};

// What output pair 0 carries for one played frame under the tables: the
// mix while it takes the mix (routing 0), playback pair k-1 unchanged for
// routing k (with two channels any routing but 0 passes pair 0), silence
// for anything else.
void expectedPair0(const int32_t* played, uint32_t channels, const MixTables& tables, int32_t& left,
                   int32_t& right);

// The kernel's log of the tables its output mixer took, as the check reads
// it: the last stream's records only (a record whose first frame is lower
// than the one before starts a new stream); a record without a mixer
// (channels 0) passes pair 0.
std::vector<MixTables> tablesFromLog(const std::vector<MixerTableRecord>& log);

// The report's "panel fractions" line: per playback channel the requests 55
// the driver's control clients (the panel's road) received for it, by
// channel from 0: how many, the first's and the last's fractions (left,
// right); then the table sets the kernel published during the step.
std::string fractionsText(const std::map<uint32_t, hx::harness::FractionRequests>& requests,
                          uint64_t published);

// The tables in force at an output frame: the last entry of the log whose
// first frame is at or before it; null before the first.
const MixTables* tablesAt(const std::vector<MixTables>& log, uint64_t frame);

// The check of every recorded frame while the panel changes the mixer:
// frame i carries counter c when its first two channels are what output
// pair 0 makes of the played frame c under the tables in force at c's output
// frame. Counters become output frames by one offset, found where the mix
// first came back: the first frame that does not carry the played frame
// unchanged while a table that mixes was logged after one that passes is
// that table's first frame. Until then (and without such a table) pair 0
// must pass.
class MixCheck {
public:
    // played(counter, channel): the ring sample the client played;
    // toFloat: the float a ring sample reaches the client as.
    MixCheck(std::vector<MixTables> log, uint32_t playedChannels,
             std::function<int32_t(uint64_t counter, uint32_t channel)> played,
             std::function<float(int32_t ring)> toFloat);
    bool carries(const float* recorded, uint64_t counter);
    bool offsetKnown() const { return mOffsetKnown; }
    int64_t offset() const { return mOffset; }
    const std::vector<MixTables>& log() const { return mLog; }

private:
    std::vector<MixTables> mLog;
    const MixTables* mFirstMix = nullptr;
    uint32_t mChannels;
    std::function<int32_t(uint64_t, uint32_t)> mPlayed;
    std::function<float(int32_t)> mToFloat;
    bool mOffsetKnown = false;
    int64_t mOffset = 0;
    bool mSorted = true;         // the log in frame order (looked up by halves)
    std::vector<int32_t> mFrame; // the played frame a check builds
};

// ---- The pipe between hxsim and the panel

// The steps in order, as hxsim names them on the pipe. The panel answers
// each with "done <step> <what changed>" or "fail <step> <reason>".
inline constexpr const char* kConnect = "connect";
inline constexpr const char* kFaderDown = "fader -6.0";
inline constexpr const char* kPicture = "picture";
inline constexpr const char* kFaderBack = "fader 0.0";

// What the picture shows that comes from the simulation, not the panel:
// the report's "panel picture" line gives it after the picture's path.
inline constexpr const char* kPictureShows =
    "computer 1 at -6.0 dB; analog 1-2 show the loopback of outputs 1-2, nothing is plugged "
    "in; computer 2's ramp plays near full scale: its meter reaches the top and its clip lamp "
    "lights";

// One answer line of the panel, parsed: ok, the step it answers and the
// rest of the line.
struct Answer {
    bool ok = false;
    std::string step;
    std::string detail;
};
// False when the line is not an answer to `step`.
bool parseAnswer(const std::string& line, const std::string& step, Answer& answer);

// The panel as a child process: its standard output and error go to a log
// file; the pipe's two ends are its descriptors 3 (hxsim's lines) and 4
// (its answers); HX_KERNEL_HOST names the kernel host it connects to.
class PanelChild {
public:
    PanelChild() = default;
    ~PanelChild(); // SIGTERM, then waits
    PanelChild(const PanelChild&) = delete;
    PanelChild& operator=(const PanelChild&) = delete;

    // Starts program with args (argv[0] included) and the environment's
    // extra variables ("NAME=value"); false with error set.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::string& logPath,
               std::string& error);
    // Sends one line; false once the panel closed its end.
    bool send(const std::string& line);
    // A whole answer line if one arrived within waitMicros of wall time
    // (0: only what is there); false with closed() set when the panel
    // closed its end or ended.
    bool receive(std::string& line, uint64_t waitMicros);
    bool closed() const { return mClosed; }
    // SIGTERM and the wait; the exit code, or -1 with signalled set. While
    // it waits, whileWaiting runs (the machine the panel's time follows
    // must keep going for it to close its device); after waitMicros of
    // wall time SIGKILL ends it.
    int terminate(int* signalled = nullptr, const std::function<void()>& whileWaiting = {},
                  uint64_t waitMicros = 30000000);
    // Whether the panel ended by itself (no wait): its exit code in code,
    // -1 when a signal ended it.
    bool ended(int& code);
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mToPanel = -1;
    int mFromPanel = -1;
    std::string mPending;
    bool mClosed = false;
};

// ---- hxsim's side of the steps

// How the step runs the machine: run(micros) advances it, framesRecorded()
// tells how far the client's recording has come.
struct Machine {
    std::function<void(uint64_t micros)> run;
    std::function<uint64_t()> framesRecorded;
    uint32_t rate = 48000;
};

// One state of the mixer as the step saw it: the step that made it, what the
// panel said changed, the recorded frame it began at (the panel's answer)
// and the frames it had until the next step was sent (or the steps ended).
struct State {
    std::string step;
    std::string detail;
    uint64_t firstFrame = 0;
    uint64_t frames = 0;
};

struct Limits {
    uint64_t stateMicros = 500000; // audio each state has
    // The wall time a step may take before the run fails naming it: a guard
    // that ends a run whose panel hung, far beyond what a loaded host takes
    // (the first step's time holds the panel's start-up; with the default
    // suite beside it at twice the cores, connecting took over 30 s). The
    // panel answers a unit that never connects itself, on its own clock.
    uint64_t stepWallMicros = 120000000;
    uint64_t sliceMicros = 10000; // the machine's slice while waiting
};

// Runs the steps in turn: sends each, runs the machine (never ahead of the
// wall clock) until the panel answers, then until the state had its audio;
// the picture step's line carries picturePath. Fills states; returns the
// failure naming the step, empty when every step was done.
std::string runSteps(PanelChild& panel, const Machine& machine, const std::string& picturePath,
                     std::vector<State>& states, const Limits& limits = {});

// The whole step on the running machine, once the ramp is back: the kernel
// served to the panel (kernelSocket, the kernel host child's; empty: a
// kernel host inside this process), the panel started with --session
// hxsim, the steps, SIGTERM. Its lines go into the report; returns the
// failure, empty when the step passed.
std::string runStep(const Options& o, const Machine& machine, const std::string& kernelSocket,
                    std::vector<std::pair<std::string, std::string>>& lines,
                    std::string& routingSetting, std::vector<State>& states);

// Playback 1's coefficient in the recording's left channel over the
// recorded frames [first, first + frames) of one state (from the panel's
// answer, recorded after its change came back, to the next step's start):
// the least-squares fit of what was recorded to the played channels 1 and 2
// of each frame's counter (the recorded frame less the latency). recorded: interleaved floats of
// `channels`; played(counter, channel): the 24-bit sample played; toRing: a recorded float as a
// 24-bit sample. NaN when the frames do not determine it.
// divisors: the left gains' denominators of playback 1 and 2 in force. The
// mix divides each sample before it multiplies, so what it makes of a
// sample x is the numerator times x / d toward zero: fitted to x itself, the
// division's remainder (a sawtooth of period d) leaves a share in the
// coefficient that follows where the state's frames fall. Fitted to the
// quotients, the coefficient is the numerator over d, exact but for the
// halving's last bit. {1, 1}: the samples themselves.
double playback1Level(const std::vector<float>& recorded, uint32_t channels, int64_t latency,
                      uint64_t first, uint64_t frames,
                      const std::function<int32_t(uint64_t counter, uint32_t channel)>& played,
                      const std::function<int32_t(float)>& toSample,
                      std::array<uint32_t, 2> divisors = {1, 1});

// The part of a state's recorded frames [first, first + frames) mixed under
// the tables in force at its last frame. The panel answers once its requests
// are through, but the kernel mixes ahead of what is recorded, so the first
// recorded frames after the answer can still carry the tables before (the
// fader's ramp, or the pass before the connection): how many follows the
// host's timing. Recorded frame i went out at output frame i - latency +
// offset (offset: MixCheck's, counters to output frames). The state unchanged
// when no table is logged at its last frame; frames 0 when none of it is
// under that table.
// tables: set to the tables in force at the last frame (null when none).
State underFinalTables(const State& s, const std::vector<MixTables>& log, int64_t offset,
                       int64_t latency, const MixTables** tables = nullptr);

// The fraction an answer names ("playback 1 115/649"), as a number; NaN
// when it names none.
double answeredFraction(const std::string& detail, std::string* text = nullptr);

// The report's "panel level" line: each state's coefficient beside the
// fraction in force, and the -6 dB state's over the connected one's.
std::string levelText(const std::vector<State>& states, const std::vector<double>& levels);

// The control panel program: the built bundle installed under the root's
// "/Applications" (as runners install it), its executable's path.
std::string panelProgram();

// The report's "panel" line: each state with its detail and its time in
// seconds from the first state's start.
std::string movesText(const std::vector<State>& states, uint32_t rate);

} // namespace hx::sim::panel
