// The time the machine stood still through host pauses while a ramp's IO
// ran (SimRoads.h), apart from the roads so that its looks can be run on
// facts a test makes up.
#include "sim/SimRoads.h"

#include <algorithm>
#include <vector>

namespace hx::sim {

namespace {

// The time the machine stood still up to the facts: the pauses its bus rode
// over and the one still going on where its scheduler had not woken yet to
// absorb it (a host that stopped the kernel host at the stop). Facts that
// give only the pauses ridden over give those.
uint64_t standStillNanos(const hx::harness::MachineFacts& f) {
    return std::max(f.hostStandStillNanos, f.hostPausedNanos);
}

} // namespace

bool MachinePauses::look(const hx::devroad::RampProc& ramp) {
    mRamp = &ramp;
    if (!mLooked && ramp.firstCallNanos.load() == 0) return false;
    // The place first, then the facts: a pause they do not show yet came
    // after every frame recorded by then.
    Look l;
    l.frame = size_t(ramp.framesRecorded.load());
    l.played = ramp.framesPlayed.load();
    const hx::harness::MachineFacts f = mFacts();
    if (!mLooked) {
        mLooked = true;
        mFromNanos = standStillNanos(f);
    }
    // The pauses the bus rode over (their sum only grows; the stand-still
    // adds the stretch since the scheduler last woke, which a look finds
    // anywhere in a normal wait): each pause is in the slice its ride-over
    // came in. The one still going on at the stop is the stop's.
    l.stillNanos = std::max(f.hostPausedNanos, mLooks.empty() ? 0 : mLooks.back().stillNanos);
    mLooks.push_back(l);
    return true;
}

void MachinePauses::runSlice(uint64_t micros, const hx::devroad::RampProc& ramp,
                             const std::function<void(uint64_t micros)>& run) {
    constexpr uint64_t kStepMicros = 1000;
    while (mFinely && !look(ramp) && micros > kStepMicros) {
        run(kStepMicros);
        micros -= kStepMicros;
    }
    run(micros);
    look(ramp);
}

void MachinePauses::stop(uint32_t rate, Report& r) {
    const hx::harness::MachineFacts f = mFacts();
    if (mLooked && mRamp) {
        // The last look, with the pause still going on at the stop.
        look(*mRamp);
        mLooks.back().stillNanos =
            std::max(mLooks.back().stillNanos,
                     standStillNanos(f) > mFromNanos
                         ? mLooks.front().stillNanos + (standStillNanos(f) - mFromNanos)
                         : 0);
    }
    r.hostPauses = f.hostPauses;
    r.hostPausedFrames = framesSince(f, rate);
}

uint64_t MachinePauses::framesSince(const hx::harness::MachineFacts& f, uint32_t rate) const {
    const uint64_t still = standStillNanos(f);
    return mLooked && still > mFromNanos
               ? uint64_t((unsigned __int128)(still - mFromNanos) * rate / 1000000000u)
               : 0;
}

uint64_t MachinePauses::coverLost(uint32_t rate, int64_t latency, size_t upTo,
                                  const std::function<uint64_t(size_t frames)>& lostBefore) const {
    // The stretches of the recording each pause can have cost frames in,
    // with its length at the rate (a part frame as a whole one): the frames
    // recorded from the look before the last to the look after the next one, and
    // the frames played over that stretch where they came back. The last
    // slices' reach the end (the frames the run asked for that no cycle
    // reached by the stop).
    struct Stretch {
        size_t from, to;
        uint64_t most;
    };
    std::vector<Stretch> stretches;
    auto add = [&](size_t from, size_t to, uint64_t most) {
        to = std::min(to, upTo);
        if (from < to) stretches.push_back({from, to, most});
    };
    auto toRecording = [&](uint64_t counter) {
        const int64_t i = int64_t(counter) + latency;
        return i < 0 ? size_t(0) : size_t(i);
    };
    for (size_t k = 1; k < mLooks.size(); ++k) {
        if (mLooks[k].stillNanos <= mLooks[k - 1].stillNanos) continue;
        const uint64_t nanos = mLooks[k].stillNanos - mLooks[k - 1].stillNanos;
        const uint64_t most =
            uint64_t(((unsigned __int128)nanos * rate + 999999999u) / 1000000000u);
        // A pause the bus rode over in a slice began at most its length
        // before: from the look before the last.
        const Look& before = mLooks[k >= 2 ? k - 2 : 0];
        const bool last = k + 2 >= mLooks.size();
        const Look& after = mLooks[std::min(k + 1, mLooks.size() - 1)];
        add(before.frame, last ? SIZE_MAX : after.frame, most);
        if (latency >= 0)
            add(toRecording(before.played), last ? SIZE_MAX : toRecording(after.played), most);
    }
    // Stretches that meet are one: the pauses in them can have cost their
    // lengths together, each lost frame in them once.
    std::sort(stretches.begin(), stretches.end(),
              [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
    uint64_t covered = 0;
    for (size_t i = 0; i < stretches.size();) {
        Stretch one = stretches[i];
        for (++i; i < stretches.size() && stretches[i].from <= one.to; ++i) {
            one.to = std::max(one.to, stretches[i].to);
            one.most += stretches[i].most;
        }
        const uint64_t to = lostBefore(one.to), from = lostBefore(one.from);
        covered += std::min(one.most, to > from ? to - from : 0);
    }
    return covered;
}

} // namespace hx::sim
