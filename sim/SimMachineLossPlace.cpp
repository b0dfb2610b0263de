// Where the machine first lost frames while a ramp's IO ran, the breaks a
// run declares as its looks see them, and the frames a placed cause (the
// machine's loss, a heard break) covers in the recording (SimRoads.h),
// apart from the roads so that their looks and placing can be run on facts
// and recordings a test makes up.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "sim/harness/kernel/HarnessTypes.h"
#include "sim/LossCover.h"
#include "sim/SimRoads.h"

namespace hx::sim {

DeclaredBreaks::DeclaredBreaks(const hx::devroad::RampProc& ramp,
                               std::function<bool(size_t frame)> backAfter)
    : mRamp(ramp), mBackAfter(std::move(backAfter)) {
    mFrom = mSeen = mRamp.breaks.size();
}

bool DeclaredBreaks::look() {
    // Open at the last look, or declared since (it may have closed again
    // within the slice: a quick restart).
    const size_t declared = mRamp.breaks.size();
    const bool since = mOpenAtLastLook || declared > mSeen;
    mSeen = declared;
    mOpenAtLastLook = false;
    for (size_t b = mFrom; b < declared && !mOpenAtLastLook; ++b)
        mOpenAtLastLook = !mBackAfter(mRamp.breaks[b].frame);
    return since;
}

std::function<hx::sim::loopback::Options::Break()> recordingHere(hx::devroad::RampProc& ramp) {
    return [&ramp] { return ramp.here(); };
}

HeardBreaks::HeardBreaks(hx::devroad::RampProc& ramp, std::function<uint64_t()> heard,
                         std::function<uint64_t()> causes)
    : mCauses(std::move(causes)), mLooks(mBreaks, recordingHere(ramp), std::move(heard)) {
    // Where the recording is (the looks' start), then the causes.
    if (mCauses) mCausesAtLastLook = mCauses();
}

void HeardBreaks::look() {
    // Where the recording is first (a break heard now is placed at the last
    // look's place), then the causes: every frame recorded before this
    // look's place had its causes counted by the time they are read.
    mLooks.declare();
    if (!mCauses || mCausesAtFirst) return;
    if (!mBreaks.empty()) {
        // Placed at the last look: the causes read then.
        mCausesAtFirst = mCausesAtLastLook;
        return;
    }
    mCausesAtLastLook = mCauses();
}

void lookAtTheStop(CausesAtLook& causes, HeardBreaks& breaks) {
    causes.next();
    breaks.look();
}

MachineLossPlace::MachineLossPlace(hx::devroad::RampProc& ramp,
                                   std::function<hx::harness::MachineFacts()> facts,
                                   std::function<uint64_t()> causes,
                                   std::function<bool(size_t frame)> backAfter)
    : mRamp(ramp), mFacts(std::move(facts)), mCauses(std::move(causes)) {
    mFrame = size_t(mRamp.framesRecorded.load());
    mLossAtStart = lossSoFar();
    mCausesAtLastLook = mCauses ? mCauses() : 0;
    if (backAfter) mBreaks.emplace(mRamp, std::move(backAfter));
}

uint64_t MachineLossPlace::lossSoFar() {
    const LossCauseCounts c = machineCauseCounts(mFacts());
    return c.machineOutput + c.machineCapture;
}

void MachineLossPlace::look() {
    if (mPlaced) return;
    // The place first, then the counters: a loss they do not show yet
    // comes after every frame recorded by then.
    const size_t here = size_t(mRamp.framesRecorded.load());
    const bool inBreak = mBreaks && mBreaks->look();
    const uint64_t loss = lossSoFar();
    if (loss > mLossAtStart && !inBreak) {
        // Placed at the last look, with the causes read then.
        mPlaced = true;
        return;
    }
    const uint64_t causes = mCauses ? mCauses() : 0;
    if (inBreak) {
        // The break's: the machine's counts and the other causes' in a
        // slice with a break open.
        mLossAtStart = loss;
        mCausesInBreaks += causes > mCausesAtLastLook ? causes - mCausesAtLastLook : 0;
    }
    mFrame = here;
    mCausesAtLastLook = causes;
}

hx::sim::loopback::Result classifyRecording(const hx::devroad::RampProc& ramp, bool mix,
                                            const FrameCarries& panelCarries,
                                            const std::function<bool()>& panelPlaces, size_t upTo,
                                            bool recordedOnly) {
    using hx::devroad::RampProc;
    namespace loopback = hx::sim::loopback;
    const uint32_t ch = ramp.channels;
    const bool whole = !recordedOnly && upTo >= ramp.recorded.size() / ch;
    if (!mix && !panelCarries && whole) return ramp.classify();
    const size_t frames = std::min(ramp.recorded.size() / ch, upTo);
    loopback::Options o;
    for (const loopback::Options::Break& b : ramp.declaredBreaks())
        if (b.frame < frames) {
            o.breaks.push_back(b);
            if (!whole) o.breaks.back().askedFromBack = 0;
        }
    o.expectedFrames = whole ? ramp.expectedFrames : 0;
    // As RampProc::classify, whatever the routing: the first call plays
    // firstPlayed, and the recording's frame 0 is its input.
    o.firstPlayed = int64_t(ramp.firstPlayed);
    o.firstFrameAt = int64_t(ramp.firstPlayed);
    o.expectedRoundTrip = ramp.expectedRoundTrip;
    o.roundTripKeptOverBreaks = ramp.roundTripKeptOverBreaks;
    if (!mix && !panelCarries) {
        return loopback::classify(
            loopback::floatRampCounters(
                std::vector<float>(ramp.recorded.begin(),
                                   ramp.recorded.begin() + std::ptrdiff_t(frames * ch)),
                ch),
            o);
    }
    std::vector<int64_t> heard(frames);
    for (size_t i = 0; i < frames; ++i) {
        bool silent = true;
        for (uint32_t c = 0; c < ch; ++c)
            silent = silent && ramp.recorded[i * ch + c] == 0.0f;
        heard[i] = silent ? loopback::kSilent
                          : int64_t(uint64_t(std::llround(double(ramp.recorded[i * ch]) *
                                                          2147483520.0 / 256.0)) &
                                    loopback::kCounterMask);
    }
    if (panelCarries) {
        // The panel changes what pair 0 carries: its check decides.
        o.carries = [&](size_t i, uint64_t played) {
            return panelCarries(&ramp.recorded[i * ch], played);
        };
        if (panelPlaces)
            o.locate = [&](size_t i, uint64_t near) {
                return panelPlaces() ? loopback::place(frames - i, near,
                                                       [&](size_t k, uint64_t c) {
                                                           return panelCarries(
                                                               &ramp.recorded[(i + k) * ch], c);
                                                       })
                                     : int64_t(-1);
            };
        return loopback::classify(heard, o);
    }
    o.carries = [&](size_t i, uint64_t played) {
        for (uint32_t c = 0; c < ch; ++c) {
            const int32_t ring = int32_t(uint32_t(RampProc::rampValue(played, c)) << 8);
            const float want = RampProc::ringToFloat(hx::harness::mixRoundTrip(ring));
            if (std::memcmp(&want, &ramp.recorded[i * ch + c], sizeof want) != 0) return false;
        }
        return true;
    };
    return loopback::classify(heard, o);
}

uint64_t placedLostFrames(const Options& o, const hx::devroad::RampProc& ramp, size_t placed,
                          uint64_t lost, const FrameCarries& panelCarries,
                          const std::function<bool()>& panelPlaces) {
    const bool mix = o.routing == Routing::Mix;
    // Over the recorded frames alone: what the run asked for past the
    // recording's end is not a frame recorded before any place, so a place
    // at the end covers it (the user side read nothing after it).
    auto lostBefore = [&](size_t frames) {
        return classifyRecording(ramp, mix, panelCarries, panelPlaces, frames, true).lost();
    };
    return lostFromWhereItBegan(placed, ramp.recorded.size() / ramp.channels, lostBefore, lost);
}

void placeMachineLoss(const Options& o, const hx::devroad::RampProc& ramp, Report& r,
                      const MachineLossPlace& place, const FrameCarries& panelCarries,
                      const std::function<bool()>& panelPlaces) {
    if (place.frame() == SIZE_MAX || !r.loopback) return;
    r.machineLossFrames =
        placedLostFrames(o, ramp, place.frame(), r.loopback->lost(), panelCarries, panelPlaces);
    r.causesBeforeMachineLossFrames = place.causesBefore();
}

void coverHostPauses(const Options& o, const hx::devroad::RampProc& ramp, Report& r,
                     const MachinePauses& pauses, size_t breakPlace, size_t machineLossPlace,
                     const FrameCarries& panelCarries, const std::function<bool()>& panelPlaces) {
    if (!r.loopback) return;
    const bool mix = o.routing == Routing::Mix;
    const size_t recorded = ramp.recorded.size() / ramp.channels;
    const uint64_t lost = r.loopback->lost();
    // Over the recorded frames; past the recording's end every lost frame
    // (those the run asked for that no cycle read among them).
    std::map<size_t, uint64_t> known;
    auto lostBefore = [&](size_t frames) -> uint64_t {
        if (frames >= recorded) return lost;
        const auto it = known.find(frames);
        if (it != known.end()) return it->second;
        const uint64_t n = std::min(
            lost, classifyRecording(ramp, mix, panelCarries, panelPlaces, frames, true).lost());
        return known[frames] = n;
    };
    const int64_t latency = r.loopback->heard ? r.loopback->latency : -1;
    r.hostPausedFrames =
        std::min(r.hostPausedFrames, pauses.coverLost(o.rate, latency, SIZE_MAX, lostBefore));
    auto before = [&](size_t place) {
        return std::min(r.hostPausedFrames, pauses.coverLost(o.rate, latency, place, lostBefore));
    };
    if (r.causesBeforeBreakFrames && breakPlace != SIZE_MAX)
        *r.causesBeforeBreakFrames += before(breakPlace);
    if (r.causesBeforeMachineLossFrames && machineLossPlace != SIZE_MAX)
        *r.causesBeforeMachineLossFrames += before(machineLossPlace);
}

} // namespace hx::sim
