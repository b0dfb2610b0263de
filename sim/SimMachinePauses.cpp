// The time the machine stood still through host pauses while a ramp's IO
// ran (SimRoads.h), apart from the roads so that its looks can be run on
// facts a test makes up.
#include "sim/SimRoads.h"

#include <algorithm>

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
    if (!mLooked && ramp.firstCallNanos.load() != 0) {
        mLooked = true;
        mFromNanos = standStillNanos(mFacts());
    }
    return mLooked;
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
    r.hostPauses = f.hostPauses;
    r.hostPausedFrames = framesSince(f, rate);
}

uint64_t MachinePauses::framesSince(const hx::harness::MachineFacts& f, uint32_t rate) const {
    const uint64_t still = standStillNanos(f);
    return mLooked && still > mFromNanos
               ? uint64_t((unsigned __int128)(still - mFromNanos) * rate / 1000000000u)
               : 0;
}

} // namespace hx::sim
