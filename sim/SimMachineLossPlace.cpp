// Where the machine first lost frames while a ramp's IO ran, and the breaks
// a run declares as its looks see them (SimRoads.h), apart from the roads so
// that their looks can be run on facts a test makes up.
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

} // namespace hx::sim
