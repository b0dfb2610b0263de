// The one loopback check of the ramp that every road plays: hxsim's report,
// the system tests and the stack tests classify what came back with it.
//
// A recording is a list of what each input frame carried: the ramp's counter
// (0 .. mask), silence, something that is neither, or nothing at all (no
// cycle read that frame). From the first frame that carried the played
// signal on, every frame is exactly one of: matched (the counter its place
// on the timeline gives), silent, late by whole laps of the client ring,
// early by whole laps, differing (anything else) or missing. All but matched
// are lost. Silence before the first signal is not counted.
//
// A timeline ends only where the caller declared a break (a sleep, or a
// restart of the IO it made): from a declared break on, the first silent or
// missing frame opens the break, and the silence up to the next frame that
// carries the ramp the client played from the break on is not counted. That
// frame starts the next timeline. Audio the client played before the break
// and still on its way when the IO stopped may come back inside it: it is
// not counted either (the stop was declared), only shown as `tail`, but only
// in order: the first comes after everything heard (the frames between came
// back while the IO was stopped and no cycle read them), each next one
// carries the counter after it; a repeat or a skip is differing, and so is
// one a round trip past where the IO came back. A frame inside the break that
// carries a counter heard before starts a timeline that replays older audio, and every frame of it
// that does not come after everything heard before is differing.
//
// A declared break is taken where its silence begins, near where it was
// declared: once the audio on its way has come back (the timeline up to the
// break's first counter, a round trip past the declared frame, or past where
// the restarted IO came back, whichever is latest). Past that it lapses, and
// a later silence is lost. Every road gives the IO's return (`back`): the
// restarted IO's first cycle. A break whose return is still not known when
// the recording is classified is not declared for silence past a round trip
// after its declaration (its return taken as the declaration itself), so
// silence anywhere after it never passes as the break. Where a road cannot
// see its IO's return (cycles that go on unchanged through a stop made
// elsewhere) it gives the longest stop it can make instead (`stopWithin`):
// the return is taken that far past the declaration, never later. Where a
// road knows where its IO stopped (`stop`), the break's silence begins no
// earlier than a round trip before it, or no earlier than the stop itself
// where the recording shows it (`stopSeen`: the frame after the last that
// carried the stream in step). Only a break the road knows its IO did not
// come back from in the run (`ioEnded`) leaves the recording ending inside
// it; where the road knows where that IO ended (the break's `stop`, or the
// run's: `expectedFrames`, or the recording's end where that comes first),
// the break's silence begins no earlier than a round trip before that end.
//
// Breaks declared at once (a burst of changes) come back one after the
// other, each return with its own first counter, and the next change may
// stop the IO a return brought back before what it played came back: a
// silence lasts a round trip past the last return inside it, and the
// timeline after it begins at the latest return by then whose first
// counter it does not precede (with those before it, over).
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hx::sim::loopback {

// What a frame carried, besides a counter.
inline constexpr int64_t kSilent = -1;
inline constexpr int64_t kOther = -2;   // neither the ramp nor silence
inline constexpr int64_t kMissing = -3; // no cycle read this frame

// The frames of a two-channel client ring: a frame a whole number of these
// away from its place is a lap late or early.
inline constexpr uint64_t kRingLapFrames = 65536;
inline constexpr uint64_t kCounterMask = 0xFFFFFF;
// A round trip no road states.
inline constexpr int64_t kNoRoundTrip = INT64_MIN;

struct Options {
    uint64_t lapFrames = kRingLapFrames;
    uint64_t counterMask = kCounterMask; // counters wrap at mask + 1 (a power of two)
    // Declared breaks, in any order; each allows one.
    struct Break {
        size_t frame = 0;          // the frames recorded when it was declared
        uint64_t firstCounter = 0; // the ramp's counter the client played next
        // The frames recorded when the restarted IO's first cycle came
        // (SIZE_MAX: not known, or the IO did not come back in the run). The
        // break's silence lasts at most the road's round trip past it (twice
        // the first timeline's latency): from there on each quiet frame is
        // lost, and a recording that ends in the break lacks what the run
        // asked for. Not known at classification (and not ioEnded): taken
        // as `frame`, the declaration.
        size_t back = SIZE_MAX;
        // The frames the run asked for from `back` on (the restarted IO's
        // first cycle to the run's stop, less what was still on its way;
        // 0: not known). A recording that lacks them counts each missing.
        size_t askedFromBack = 0;
        // The run's clock at `back` (0: not known), from which a road that
        // knows its stop gives askedFromBack.
        uint64_t backNanos = 0;
        // firstCounter is the counter the client played first after the
        // restart (its output sample time gave it), not only a bound: a
        // timeline that begins past it skipped the counters between, each
        // missing.
        bool exactFirst = false;
        // Where the return cannot be seen: the frames past `frame` by which
        // the road's stop has come and its IO is back, the longest stop the
        // road can make (0: the return is the declaration itself).
        size_t stopWithin = 0;
        // The road looked to the run's end and its IO did not come back from
        // this break (back stays SIZE_MAX): the recording ends inside it, a
        // stop the caller declared, and its silence is not counted. It ends
        // where the IO ended (`stop`, or else expectedFrames or the
        // recording's end, whichever comes first; the recording's end where
        // neither is known): the silence begins no earlier than a round
        // trip before it, and a quiet frame earlier is lost, though the
        // silence it begins runs on to the end.
        bool ioEnded = false;
        // The frames recorded when the road's IO stopped (SIZE_MAX: not
        // known). The break's silence is then taken only from a round trip
        // before it on: a quiet frame earlier (a dropout while the stream
        // still ran) is lost, not the break.
        size_t stop = SIZE_MAX;
        // `stop` is where the recording itself shows the stream stopped: the
        // frame after the last one that carried it in step. The silence
        // begins there and not a round trip before it: a quiet frame
        // earlier, with the stream in step after it, is a dropout of a
        // running stream, lost.
        bool stopSeen = false;
        // The run's clock at the declaration (0: not known), from which a
        // road gives askedBefore.
        uint64_t nanos = 0;
        // The frames the recording must hold by the declaration: what the
        // run asked for from its first cycle (or from the last return before
        // it) to `nanos`, less what was still on its way (0: not known). An
        // IO that stopped reading before the declaration left the recording
        // short of them (a change declared later is placed at its end): each
        // frame it lacks by the IO's stop (`stop`, or the recording's end)
        // is missing, not the break.
        size_t askedBefore = 0;
    };
    std::vector<Break> breaks;
    // The frames the recording must hold by the end: what the run's length
    // asked for, less what was still on its way when the IO stopped. Each
    // one it lacks is missing (no cycle read it: the IO stopped early),
    // unless the recording ends inside a declared break. 0: not known.
    size_t expectedFrames = 0;
    // The counter the client played first (-1: not known). The first
    // timeline must begin there: one that begins past it skipped the
    // counters between, each missing (they never came back).
    int64_t firstPlayed = -1;
    // Where recorded frame 0 is on the played counters' timeline (a
    // recording that starts after the first cycle's input time): the round
    // trip is the first timeline's latency plus this. A round trip is far
    // less than a lap of the client ring: a first timeline whole laps behind
    // its place is late by those laps (ahead of it: early), each frame lost.
    int64_t firstFrameAt = 0;
    // When set, decides whether frame i carries counter c where the heard
    // counter alone cannot (a mix that rounds the lowest bit away).
    std::function<bool(size_t i, uint64_t counter)> carries;
    // When set, where a frame's counter cannot be read from it (a mix
    // carries the counter only as its fractions make it, the same for
    // neighbouring counters): the counter frame i carries with the frames
    // after it, the nearest to `near` that fits; -1 when none does (the
    // frame's own counter then stands). A timeline that begins after
    // something was heard begins there.
    std::function<int64_t(size_t i, uint64_t near)> locate;
    // Frames a later cycle read again and was given otherwise: (frame, what
    // the later read gave), in any order, the latest last. The client was
    // given both reads: where the first read is in step, the frame takes the
    // later read's class (silent, late, early or differing).
    std::vector<std::pair<size_t, int64_t>> readAgain;
    // The round trip the road's own figures state (its write-aheads, read
    // and write offsets, safety offsets and the kernel's positions), in the
    // terms of the found one: a timeline's first frame index minus the
    // counter it carries, plus firstFrameAt. kNoRoundTrip: not stated, not
    // checked. A timeline whose round trip differs is a whole stream late
    // (or early) by the difference: each frame it would match is lost
    // (`shifted`), however perfect the audio.
    int64_t expectedRoundTrip = kNoRoundTrip;
    // The round trip after each declared break is the one stated before it
    // (a restart of the IO keeps the road's figures): every later timeline
    // is checked against expectedRoundTrip too. Where it is not set only the
    // first timeline is checked.
    bool roundTripKeptOverBreaks = false;
    // Where a road states each timeline's round trip itself, in the terms of
    // the found one (a relayout after a break moves the recording's frame
    // index against the ring's positions, so each stream has its own): the
    // round trip stated for the timeline-th timeline (0: the first), which
    // begins at frame i (kNoRoundTrip: none stated there, not checked).
    // When set it decides for every timeline, the first one too, in place
    // of the two above.
    std::function<int64_t(size_t i, uint32_t timeline)> statedRoundTripAt;
};

struct Result {
    bool heard = false; // the played signal came back at all
    // The first timeline's frame index minus the counter due there: below a
    // lap (plus firstFrameAt) when heard at all.
    int64_t latency = -1;
    uint32_t timelines = 0;
    int64_t lastTimelineFrame = -1; // the frame index the last timeline began at
    uint64_t counted = 0;           // frames from the first signal on, breaks left out
    uint64_t matched = 0;
    uint64_t silent = 0;
    uint64_t late = 0;
    uint64_t early = 0;
    uint64_t differing = 0;
    uint64_t missing = 0;
    // Frames of a timeline whose round trip is not the stated one (in step
    // with the ramp, but a whole stream late or early).
    uint64_t shifted = 0;
    uint64_t replayed = 0; // of differing: frames of a timeline that replayed older audio
    uint64_t tail = 0;     // not counted: frames played before a break, heard inside it
    uint64_t maxLateLaps = 0;
    uint64_t maxEarlyLaps = 0;
    int64_t firstLost = -1; // frame index
    // The round trip stated (Options::expectedRoundTrip) and the first
    // timeline's found (latency plus firstFrameAt; kNoRoundTrip: none
    // heard), and the found less the stated of the first timeline that was
    // off (> 0: late by that many frames, < 0: early).
    int64_t expectedRoundTrip = kNoRoundTrip;
    int64_t roundTrip = kNoRoundTrip;
    int64_t shiftFrames = 0;
    int64_t shiftStated = kNoRoundTrip; // the round trip stated for that timeline
    uint32_t shiftedTimelines = 0;
    uint32_t roundTripTimelines = 0; // the timelines whose round trip was checked
    bool roundTripChecked() const { return expectedRoundTrip != kNoRoundTrip; }
    // The frames the recording had to hold by its end (the run's
    // expectedFrames, or from the last break's known return on); 0: not
    // known.
    size_t asked = 0;

    uint64_t lost() const { return silent + late + early + differing + missing + shifted; }
    bool pass() const { return heard && lost() == 0; }
    // "12 silent, 3 late (up to 1 lap), 900 late by 256 frames, ..." over the
    // classes that are not 0, or "none".
    std::string lostText() const;
    // The one-line reason a run fails, empty when it passes.
    std::string failure() const;
};

Result classify(const std::vector<int64_t>& heard, const Options& options = {});

// The clock a run's stop is read on. Stepped: the machine's virtual clock,
// paced or not, in process or across processes: nothing holds a cycle back
// without holding the machine, so at the stop every cycle up to it has run.
// Real: the host's clock, where a loaded host may hold the IO's last cycles
// back: the run's stop waits (wall time, bounded) for the IO to reach it
// before it stops the IO (RampProc::markStop), and what the IO still lacks
// then is missing.
enum class StopClock { Stepped, Real };
inline StopClock stopClock(bool real) {
    return real ? StopClock::Real : StopClock::Stepped;
}

// The frames a recording must hold when the run stops its IO at stopNanos
// on the run's clock, its first cycle having come at firstNanos: the span
// at `rate`, less the frames still on their way (the input latency, the
// cycle under way and the next). The classifier's `expectedFrames`; 0 when
// no cycle came.
size_t framesAsked(uint64_t firstNanos, uint64_t stopNanos, uint32_t rate, uint32_t frameSize,
                   uint32_t inputLatency);
// Of those, the frames that may be in the input ring unread at the stop
// (all but the input latency): the cycle under way and the next.
inline uint64_t framesOnTheirWayInTheRing(uint32_t frameSize) {
    return 2 * uint64_t(frameSize);
}

// What framesAsked made the frames the recording had to hold of: the
// recorded frame it counts from (0, or where the IO came back after its
// last restart), the run's clock from there to the stop in frames and
// seconds, and the frames still on their way then (the input latency, and
// the cycle under way and the next: two cycles).
struct AskedParts {
    size_t from = 0;
    bool fromReturn = false;
    uint64_t clockFrames = 0;
    double seconds = 0;
    uint32_t rate = 0;
    uint32_t inputLatency = 0;
    // Of inputLatency, the host's safety offset (0 where the road has none).
    uint32_t inputSafety = 0;
    uint32_t cycle = 0;
    uint64_t onTheirWay() const { return inputLatency + framesOnTheirWayInTheRing(cycle); }
    size_t asked() const {
        return clockFrames > onTheirWay() ? from + size_t(clockFrames - onTheirWay()) : 0;
    }
};

// The round trip of the kernel's own rings for the HX-5100, from the
// position a client writes a frame at in its output ring to the input
// ring's position the frame comes back at. The kernel starts its input and
// output streams at the same bus frame, each at position 0 with its first
// packet, and mixes client position p into output position p: it adds no
// frame of its own. The frames come from the device:
// - its clock starts one period before the first packet, so input position
//   j is the j-th frame its clock made;
// - its converter starts playing once its FIFO holds its start level, two
//   packets' worth (rate / 500 frames), which the kernel's first two
//   packets (2 ms: two bus frames at full speed, sixteen microframes at
//   high speed) bring: output position 0 plays at the frame its clock has
//   made by the start of the second, the frames of the first 2 ms at its
//   rate off by `ppm` (rate / 500 on nominal);
// - its input frame carries what it played `loopbackDelayFrames` earlier.
// So the round trip is the loopback delay plus the clock's frames of the
// first 2 ms. A device clock with jitter moves that by its draw at the
// second packet's period: not stated there. Each road adds what its own
// writer states to it (its write-ahead, and the distance between the
// positions it reads and writes a cycle at).
int64_t kernelRoundTrip(uint32_t rate, uint32_t loopbackDelayFrames, int32_t ppm = 0);
// The frames the HX-5100's clock makes in the first 2 ms from its origin
// (its accumulator, 10^-12 frame units, starts at 0 there).
int64_t deviceClockFramesOfTwoMs(uint32_t rate, int32_t ppm);

// The counter the frames from some frame on carry where each frame alone
// cannot tell it (a mix that divides before it multiplies gives the same
// frame for neighbouring counters): the one nearest to `near`, within a
// quarter lap either way, that the next kPlaceFrames frames (or all that
// are left, at least kPlaceFramesLeast) carry with the counters after it.
// carriesFrom(k, c): the k-th frame from there carries c. -1 when none.
inline constexpr size_t kPlaceFrames = 2048;
inline constexpr size_t kPlaceFramesLeast = 512;
int64_t place(size_t framesLeft, uint64_t near,
              const std::function<bool(size_t k, uint64_t counter)>& carriesFrom,
              uint64_t mask = kCounterMask);

// Declares a break for each change of the device's configuration the
// caller's host begins: each stops and restarts the IO. A change begins on
// the host's own thread at any moment, between two slices of the machine as
// well as during one. Each is declared once, counted when it begins (a
// change takes longer than a slice: one seen only once performed would
// declare its break after its silence had begun), from where the recording
// was at the last look that found it not yet begun: at or before its stop.
class ChangeBreaks {
public:
    // here: where the recording is (frames recorded, the counter played
    // next); begun: the changes the host began so far.
    ChangeBreaks(std::vector<Options::Break>& breaks, std::function<Options::Break()> here,
                 std::function<uint64_t()> begun);
    // After a slice of the machine: declares the changes begun since the
    // last look; returns how many.
    uint64_t declare();

private:
    std::vector<Options::Break>& mBreaks;
    std::function<Options::Break()> mHere;
    std::function<uint64_t()> mBegun;
    Options::Break mSince;
    uint64_t mDeclared = 0;
};

// The counter a float frame of the ramp carries, as a procedure receives
// it (24-bit n as the ring's left-aligned sample n << 8 scaled to float):
// channel 0 gives n, every other channel c must carry n + c × 2^23.
int64_t floatRampCounter(const float* frame, uint32_t channels);
// What each frame of an interleaved float recording carries.
std::vector<int64_t> floatRampCounters(const std::vector<float>& recorded, uint32_t channels);

} // namespace hx::sim::loopback
