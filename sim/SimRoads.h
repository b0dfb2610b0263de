// What hxsim's roads share: the machine's part of the report, the options
// a run across processes cannot have, the clock, and the loopback check of
// a ramp played through an IO procedure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/harness/device/DeviceRoad.h"
#include "sim/harness/kernel/HarnessMachine.h"
#include "sim/harness/kernel/HarnessTypes.h"
#include "sim/SimOptions.h"
#include "sim/SimProgress.h"
#include "sim/SimReport.h"

namespace hx::sim {

// The machine's report (driver, device, rate, counts) into the run's report.
void fillMachine(Report& r, const hx::harness::HarnessReport& h, const char* driverClass);

// What a run across processes cannot have (the machine's sleep and the
// MIDI port are reached only in process): true with the option error set.
bool refuseAcrossProcesses(const Options& o, Report& r);

// Every road's start: the options the report repeats, then the refusal of
// what a run across processes cannot have (true: the run ends here).
bool beginRoad(const Options& o, Report& r);

// Runs the machine for the run's seconds of audio in slices of 100 ms,
// telling progress; the seconds run go into the report.
void runForSeconds(const Options& o, Progress& progress, Report& r,
                   const std::function<void(uint64_t micros)>& run);

// Runs the machine from `done` to `total` microseconds in slices of 100 ms,
// telling progress; at `sleepAt` it puts the machine to sleep and at
// `wakeAt` wakes it (`machine(true)`, `machine(false)`; UINT64_MAX: never).
void runSlicesWithSleep(uint64_t done, uint64_t total, uint64_t sleepAt, uint64_t wakeAt,
                        Progress& progress, const std::function<void(uint64_t micros)>& run,
                        const std::function<void(bool sleep)>& machine);

hx::harness::ClockMode clockMode(Clock c);

// The time the machine stood still through host pauses (on the real clock
// the bus rides over a host that did not run it, and the machine makes no
// frame for that time) while a ramp's IO ran: read from the machine's facts
// once the procedure's first call has come, and again after each slice and
// at the stop. What came between the first call and the first look is not
// counted, so the count never exceeds the pauses inside the IO's run.
//
// What the pauses cost: a pause can have cost only the frames whose capture
// or play time fell inside it, and those lost. Each look notes where the
// recording and the ramp were, and the pauses the bus rode over so far; a
// pause ridden over in a slice began at most its length before (in that
// slice or the one before), and can have cost the lost frames recorded
// from the look before the last to the look after the next one (a loaded
// host's IO may read the input a slice late), and the lost frames the ramp
// played over the same stretch, as they came back (at the loopback's
// latency): at most its length at the rate of each, and each frame once over
// all the pauses. A loss from another cause away from every pause is under
// none of them.
class MachinePauses {
public:
    // finely: the first look comes within a millisecond of the machine's
    // time after the first call (the real clock, where pauses happen);
    // else within a slice.
    MachinePauses(std::function<hx::harness::MachineFacts()> facts, bool finely)
        : mFacts(std::move(facts)), mFinely(finely) {}
    // Runs a slice of the machine through `run`, looking after it (until
    // the first look, finely: a millisecond at a time).
    void runSlice(uint64_t micros, const hx::devroad::RampProc& ramp,
                  const std::function<void(uint64_t micros)>& run);
    // At the stop: the pauses so far, and the frames at `rate` the machine
    // stood still for since the first look, into the report (what the
    // pauses may cost at most, until coverLost tells what they cost).
    void stop(uint32_t rate, Report& r);
    // The frames at `rate` the machine stood still for since the first
    // look, as the facts `f` give its pauses (0 before the first look).
    uint64_t framesSince(const hx::harness::MachineFacts& f, uint32_t rate) const;
    // The loopback's lost frames the pauses can have cost among the first
    // upTo recorded (SIZE_MAX: all, those the run asked for past the
    // recording's end among them), each once. lostBefore(k): the lost frames
    // among the first k (non-decreasing; past the recording, all of them);
    // latency: the recording's index minus the counter played there (< 0:
    // the played signal never came back, no frame is placed by its play).
    uint64_t coverLost(uint32_t rate, int64_t latency, size_t upTo,
                       const std::function<uint64_t(size_t frames)>& lostBefore) const;

private:
    // Where a look found the machine's stand-still, the recording and the
    // ramp's next counter.
    struct Look {
        uint64_t stillNanos = 0;
        size_t frame = 0;
        uint64_t played = 0;
    };
    bool look(const hx::devroad::RampProc& ramp);
    std::function<hx::harness::MachineFacts()> mFacts;
    bool mFinely;
    bool mLooked = false;
    uint64_t mFromNanos = 0;
    const hx::devroad::RampProc* mRamp = nullptr;
    std::vector<Look> mLooks;
};

// Called after each slice of every road's run with the microseconds run so
// far (the run's machine-control faults at their time); empty: nothing.
void setSliceHook(std::function<void(uint64_t doneMicros)> hook);

// The ramp's loopback into the report (frames each way, the match, the
// latency) and recorded (from where the played signal came back, as ring
// samples). Returns the reason the run fails on, empty when it matched.
// panelCarries, when set, decides whether a recorded frame (its channels)
// carries a counter: the panel's check of the output mixer's tables.
// panelPlaces, when set, tells whether that check can place a frame on the
// ramp by itself (it knows where its tables begin): a timeline that begins
// on a mixed frame is then found from the frames, not from the frame's
// first sample (which the mix made). brokenAt, when given, is where the
// recording was before the kernel broke the stream (no break the run
// declared): the frames lost from there on go to the report as the break's.
using FrameCarries = std::function<bool(const float* frame, uint64_t counter)>;
std::string reportLoopback(const Options& o, const hx::devroad::RampProc& ramp, Report& r,
                           std::vector<int32_t>& recorded, const FrameCarries& panelCarries = {},
                           const std::function<bool()>& panelPlaces = {},
                           size_t brokenAt = SIZE_MAX);

// Where the float client's recording is: the frames recorded, the ramp's
// counter it plays next.
std::function<hx::sim::loopback::Options::Break()> recordingHere(hx::devroad::RampProc& ramp);

// The road's other causes, read once a look and shared by the looks of it
// (the heard breaks' and the machine loss's): next() begins a look. Each
// look reads where the recording is first, then the causes: every frame
// recorded before that place had its causes counted by then (a cycle counts
// what it sees before it records). A value read earlier in the look serves a
// later look's place only while no frame was recorded since it was read
// (the place is read just before the value): a look whose thread the host
// stalled after another look's read would otherwise take causes older than
// frames recorded before its own place.
class CausesAtLook {
public:
    CausesAtLook(std::function<uint64_t()> read, const hx::devroad::RampProc& ramp)
        : mRead(std::move(read)), mRamp(ramp) {}
    void next() { mFresh = false; }
    uint64_t operator()() {
        const uint64_t recorded = mRamp.framesRecorded.load();
        if (!mFresh || recorded != mRecordedAtRead) {
            mRecordedAtRead = recorded;
            mValue = mRead();
            mFresh = true;
        }
        return mValue;
    }

private:
    std::function<uint64_t()> mRead;
    const hx::devroad::RampProc& mRamp;
    uint64_t mRecordedAtRead = 0;
    uint64_t mValue = 0;
    bool mFresh = false;
};

// The stream breaks the kernel declared and the run did not, as the road's
// client of the driver heard them, each from where the recording was at the
// last look that found it not yet heard (look after each slice of the run):
// the frames lost from the first on are the break's.
//
// causes, when given, is the frames the road's other causes (the machine's
// losses, the host's drops, the plug-in's underruns, ...) have covered so
// far, each frame once (coveredFrames, sim/LossCover.h): read at each look
// until the first break is heard, so the count as of the look the break is
// placed at is known. Only that count can cover the frames lost before the
// break; what the causes count later falls among the break's frames, and
// counting it again would hide a loss no cause covers. A look reads where
// the recording is before the causes: read the other way round, a thread
// the host stalls between the two reads places the break after frames
// whose causes were counted after the count it takes.
class HeardBreaks {
public:
    HeardBreaks(hx::devroad::RampProc& ramp, const hx::harness::HarnessClient& client,
                std::function<uint64_t()> causes = {});
    // heard: how many stream breaks the road's client has heard so far.
    HeardBreaks(hx::devroad::RampProc& ramp, std::function<uint64_t()> heard,
                std::function<uint64_t()> causes = {});
    void look();
    // Where the recording was before the first (SIZE_MAX: none heard).
    size_t firstFrame() const { return mBreaks.empty() ? SIZE_MAX : mBreaks[0].frame; }
    // The other causes' frames as counted at the look the first break is
    // placed at (empty: no break heard, or no causes given).
    std::optional<uint64_t> causesBeforeFirst() const { return mCausesAtFirst; }

private:
    std::function<uint64_t()> mCauses;
    uint64_t mCausesAtLastLook = 0;
    std::optional<uint64_t> mCausesAtFirst;
    std::vector<hx::sim::loopback::Options::Break> mBreaks;
    hx::sim::loopback::ChangeBreaks mLooks;
};

// One look more once the stop has waited for the IO's last cycles (call
// after RampProc::markStop, with the run's causes and heard breaks): a
// break the kernel made in the run's last moments, after the run's last
// look, may be heard only while the stop waited, and the silence its stream
// left was read before the stop. It is placed at the run's last look's
// place, with the causes counted then, as a break heard at any look is; the
// silence that follows is its, not unexplained. A break heard only after
// this look came after the frames the run asked for: it places nothing.
void lookAtTheStop(CausesAtLook& causes, HeardBreaks& breaks);

// The breaks a run declares (a sleep, a restart of the IO: the ramp's
// breaks, from those declared after this began), seen at the run's looks
// (after each slice). backAfter tells whether the IO has come back from a
// restart at or after a recorded frame: a declared break is open from where
// it was declared until the IO is back after it. What is counted in a slice
// a break was open in is the break's: the silence of a sleep, a stream
// stopped and started again.
class DeclaredBreaks {
public:
    DeclaredBreaks(const hx::devroad::RampProc& ramp, std::function<bool(size_t frame)> backAfter);
    // Whether a break was open at any time in the slice since the last look
    // (declared in it, or open at the last look).
    bool look();

private:
    const hx::devroad::RampProc& mRamp;
    std::function<bool(size_t frame)> mBackAfter;
    size_t mFrom = 0; // the first of the ramp's breaks declared since this began
    size_t mSeen = 0; // the ramp's breaks at the last look
    bool mOpenAtLastLook = false;
};

// Where the machine first lost frames while the IO ran: the recording's
// place at the last look (look after each slice of the run) that found its
// loss counters (FIFO under- and overruns, dropped, repeated, capture lost:
// machineCauseCounts, sim/LossCover.h) where they stood when the IO began.
// Nothing the machine lost after that look can reach a frame recorded
// before it: the place is read before the counters. causes is as for
// HeardBreaks: the frames the road's other causes have covered so far, read
// at each look until the loss is placed.
// A run that declares breaks gives backAfter (DeclaredBreaks): what the
// machine counts in a slice a declared break was open in (a stream stopped
// and started again, a FIFO run dry while the machine slept) and what the
// other causes count then (the silence of a sleep) is the break's. It
// neither places the loss nor covers a frame before its place; the loss is
// placed as ever from the next slice on. Without backAfter every move
// places.
class MachineLossPlace {
public:
    MachineLossPlace(hx::devroad::RampProc& ramp, std::function<hx::harness::MachineFacts()> facts,
                     std::function<uint64_t()> causes,
                     std::function<bool(size_t frame)> backAfter = {});
    void look();
    // Where the recording was before the first loss (SIZE_MAX: none).
    size_t frame() const { return mPlaced ? mFrame : SIZE_MAX; }
    // The other causes' frames as counted at that look, less what they
    // counted in slices a declared break was open in (empty: none placed).
    std::optional<uint64_t> causesBefore() const {
        if (!mPlaced) return std::nullopt;
        return mCausesAtLastLook > mCausesInBreaks ? mCausesAtLastLook - mCausesInBreaks : 0;
    }

private:
    uint64_t lossSoFar();
    hx::devroad::RampProc& mRamp;
    std::function<hx::harness::MachineFacts()> mFacts;
    std::function<uint64_t()> mCauses;
    std::optional<DeclaredBreaks> mBreaks;
    uint64_t mLossAtStart = 0;
    size_t mFrame = 0;
    uint64_t mCausesAtLastLook = 0;
    uint64_t mCausesInBreaks = 0;
    bool mPlaced = false;
};

// What the float procedure's recording carried, classified by the one
// loopback check. Through the output mixer (--routing mix) each sample
// comes back as the mixer's halved sum rounds it (its lowest bit cleared
// toward zero), so a frame's counter is known to within one from its first
// channel, and whether it carries a given counter is checked against the
// mix's image of it.
// upTo: only the frames recorded before it (the run's length and the
// breaks declared after it left out). recordedOnly: the frames recorded
// before upTo alone even where it is at or past the recording's end (the
// frames the run's length expected past it are not theirs).
hx::sim::loopback::Result classifyRecording(const hx::devroad::RampProc& ramp, bool mix,
                                            const FrameCarries& panelCarries = {},
                                            const std::function<bool()>& panelPlaces = {},
                                            size_t upTo = SIZE_MAX, bool recordedOnly = false);

// The frames of the loopback's `lost` that a cause placed in the recording
// at `placed` covers (the machine's loss, a heard break): those lost from
// where the outage running into its place began on (lostFromWhereItBegan,
// sim/LossCover.h), the frames the run asked for past the recording's end
// among them. A place at the recording's end (the user side read nothing
// after it: the IO had stopped before the kernel broke the stream) so
// covers the frames no cycle read; a break used to leave those to no cause.
uint64_t placedLostFrames(const Options& o, const hx::devroad::RampProc& ramp, size_t placed,
                          uint64_t lost, const FrameCarries& panelCarries = {},
                          const std::function<bool()>& panelPlaces = {});

// The machine's loss placed (MachineLossPlace) into the report: the frames
// the loopback lost from its place on, and the other causes before it. The
// same carries and places as reportLoopback's (the panel's check); called
// after it. The breaks declared before its place are the loopback's as ever.
void placeMachineLoss(const Options& o, const hx::devroad::RampProc& ramp, Report& r,
                      const MachineLossPlace& place, const FrameCarries& panelCarries = {},
                      const std::function<bool()>& panelPlaces = {});

// What the host pauses cost (MachinePauses::coverLost) into the report: the
// loopback's lost frames they can have cost, each once, in place of their
// whole length at the rate; and before each placed cause (the heard break
// at breakPlace, the machine's loss: placed before, SIZE_MAX: none) those
// of its frames before its place, added to the other causes counted then
// (the looks count the other causes alone: a pause's frames are known only
// once the recording is classified). The same carries and places as
// reportLoopback's; called after it and placeMachineLoss.
void coverHostPauses(const Options& o, const hx::devroad::RampProc& ramp, Report& r,
                     const MachinePauses& pauses, size_t breakPlace, size_t machineLossPlace,
                     const FrameCarries& panelCarries = {},
                     const std::function<bool()>& panelPlaces = {});

// The reason a run whose loopback passed still fails: a stream the kernel
// broke, which nothing declared (a road with no sleep or restart). The
// frames after the break were never played, so the check had none to find
// lost; empty when the stream never broke.
std::string undeclaredBreak(const Report& r);

} // namespace hx::sim
