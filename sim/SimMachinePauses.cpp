// The time the machine stood still through host pauses while a ramp's IO
// ran (SimRoads.h), apart from the roads so that its looks can be run on
// facts a test makes up.
#include "sim/SimRoads.h"

namespace hx::sim {

bool MachinePauses::look(const hx::devroad::RampProc& ramp) {
    if (!mLooked && ramp.firstCallNanos.load() != 0) {
        mLooked = true;
        mFromNanos = mFacts().hostPausedNanos;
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
    return mLooked && f.hostPausedNanos > mFromNanos
               ? uint64_t((unsigned __int128)(f.hostPausedNanos - mFromNanos) * rate / 1000000000u)
               : 0;
}

} // namespace hx::sim
