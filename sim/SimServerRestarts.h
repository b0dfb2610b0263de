// Where the server road's IO stopped and came back after each restart the
// host made (its output sample time going back), and which declared break
// each restart ends: the server road's break bookkeeping, apart from the
// road so that it can be run on a recording a test makes up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/LoopbackCheck.h"

namespace hx::sim {

class ServerRestarts {
public:
    using Break = hx::sim::loopback::Options::Break;

    // On the host's IO thread, at the restarted IO's first cycle, before it
    // records: the frames recorded (no cycle came between the IO's last
    // one before the stop and this one, so the IO stopped there), the
    // ramp's counter the client plays first, the run's clock, and the
    // cycle's input sample time (negative: not known).
    void add(size_t frame, uint64_t counter, uint64_t nanos, double inputAt = -1) {
        std::lock_guard<std::mutex> g(mLock);
        Break r{frame, counter};
        r.stop = frame;
        r.backNanos = nanos;
        mList.push_back(r);
        mInputAt.push_back(inputAt);
    }
    // Once the breaks were asked from their returns (askedFromBack): the
    // frames the run asked for from the last return on that the IO's
    // cycles had not reached by the stop, its last cycle's input ending at
    // inputEnd (skipped cycles among those reached: they are the host's
    // drops). The classifier counts them missing past the recording's end;
    // without a restart the run's first cycle gives the same count. 0 where
    // the return's input sample time is not known.
    uint64_t behindAtStop(const std::vector<Break>& breaks, double inputEnd) const {
        std::lock_guard<std::mutex> g(mLock);
        const Break* last = nullptr;
        for (const Break& b : breaks)
            if (b.back != SIZE_MAX && b.backNanos && b.askedFromBack &&
                (!last || b.back >= last->back))
                last = &b;
        if (!last) return 0;
        for (size_t k = mList.size(); k-- > 0;) {
            if (mList[k].frame != last->back || mList[k].backNanos != last->backNanos) continue;
            if (mInputAt[k] < 0) return 0;
            const double reached = inputEnd - mInputAt[k];
            if (reached < 0 || double(last->askedFromBack) <= reached) return 0;
            return uint64_t(double(last->askedFromBack) - reached);
        }
        return 0;
    }
    // A break declared for a change the host began counts from where the
    // recording was at the last look before the change: audio the client
    // played after that look and before the stop is still the old
    // timeline's (on its way when the IO stopped). Its first counter is the
    // one the client's output sample time gives when the IO comes back, at
    // its own restart (ends): from `from` on.
    void settle(std::vector<Break>& breaks, size_t from, size_t ranOn = SIZE_MAX) const {
        std::lock_guard<std::mutex> g(mLock);
        const std::vector<size_t> at = ends(breaks, ranOn);
        for (size_t b = from; b < breaks.size(); ++b) {
            if (at[b] == SIZE_MAX) continue;
            const Break& r = mList[at[b]];
            // The client's output sample time gives it exactly, where it is
            // not behind the one declared.
            breaks[b].exactFirst = r.firstCounter >= breaks[b].firstCounter;
            breaks[b].firstCounter = std::max(breaks[b].firstCounter, r.firstCounter);
        }
        // Of breaks declared at once (a burst of changes), the IO a restart
        // brought back may have been stopped again by the next before what
        // it played came back: only the last knows where the audio after
        // them begins.
        for (size_t b = from; b + 1 < breaks.size(); ++b)
            if (breaks[b + 1].frame == breaks[b].frame) breaks[b].exactFirst = false;
    }
    // Called once the IO stopped: where the IO stopped and came back for
    // each break (ends), its silence lasting from a round trip before the
    // stop to a round trip past the return at most. A break no restart
    // ended is one the IO did not come back from in the run. ranOn: the
    // index of a break the IO ran on through (the machine's sleep: the
    // output went quiet, the IO did not stop), SIZE_MAX for none.
    void markBack(std::vector<Break>& breaks, size_t ranOn = SIZE_MAX) const {
        std::lock_guard<std::mutex> g(mLock);
        const std::vector<size_t> at = ends(breaks, ranOn);
        for (size_t b = 0; b < breaks.size(); ++b) {
            breaks[b].ioEnded = at[b] == SIZE_MAX;
            if (breaks[b].ioEnded) continue;
            const Break& r = mList[at[b]];
            breaks[b].back = r.frame;
            breaks[b].backNanos = r.backNanos;
            if (b != ranOn) breaks[b].stop = r.stop;
        }
    }
    // Whether the IO has come back from a restart at or after a recorded
    // frame (a break declared there is over).
    bool backAfter(size_t frame) const {
        std::lock_guard<std::mutex> g(mLock);
        return std::any_of(mList.begin(), mList.end(),
                           [frame](const Break& r) { return r.frame >= frame; });
    }

private:
    // The restart that ends each break (an index into mList, SIZE_MAX for
    // none): in order of declaration, each break that stops the IO its own,
    // the next at or after it. Breaks declared at once (changes begun in one
    // slice), or declared no later than where the previous break's IO came
    // back (in slices of their own, no cycle recorded between), take the
    // restarts before the next declaration: the IO sees one restart for
    // changes performed with no cycle between them, and those share the
    // last of the group's. The break the IO ran on through ends
    // at the next restart after it without taking it from the change that
    // made it.
    std::vector<size_t> ends(const std::vector<Break>& breaks, size_t ranOn) const {
        std::vector<size_t> order;
        for (size_t i = 0; i < breaks.size(); ++i)
            if (i != ranOn) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return breaks[a].frame < breaks[b].frame; });
        std::vector<size_t> at(breaks.size(), SIZE_MAX);
        size_t next = 0;
        for (size_t k = 0; k < order.size(); ++k) {
            const size_t b = order[k];
            size_t r = next;
            while (r < mList.size() && mList[r].frame < breaks[b].frame)
                ++r;
            // Of a group too: a break declared where the previous one's IO
            // came back (no cycle recorded between its look and that
            // restart's first cycle, so its change may have been performed
            // before the IO came back, the IO seeing one restart for both).
            const size_t prev = k > 0 ? order[k - 1] : SIZE_MAX;
            const bool inGroup =
                prev != SIZE_MAX &&
                (breaks[prev].frame == breaks[b].frame ||
                 (at[prev] != SIZE_MAX && breaks[b].frame <= mList[at[prev]].frame));
            // The next declaration after this group's (SIZE_MAX: none).
            size_t nextDeclared = SIZE_MAX;
            for (size_t j = k + 1; j < order.size() && nextDeclared == SIZE_MAX; ++j)
                if (breaks[order[j]].frame > breaks[b].frame) nextDeclared = breaks[order[j]].frame;
            if (r < mList.size() && (!inGroup || mList[r].frame < nextDeclared)) {
                at[b] = r;
                next = r + 1;
            } else if (inGroup) {
                at[b] = at[prev];
            }
        }
        if (ranOn < breaks.size()) {
            size_t r = 0;
            while (r < mList.size() && mList[r].frame < breaks[ranOn].frame)
                ++r;
            if (r < mList.size()) at[ranOn] = r;
        }
        return at;
    }

    mutable std::mutex mLock;
    std::vector<Break> mList;
    std::vector<double> mInputAt; // each restart's first cycle's input sample time
};

// The frames the run's clock asked for by the stop that the server road's
// IO cycles had not reached when it stopped (its last cycle's input ending
// at inputEnd): from the first cycle on (at firstInput, expectedFrames
// asked) where the host made no restart, else from the restarted IO's first
// cycle after the last return the breaks were asked from.
inline uint64_t ioBehindAtStop(const ServerRestarts& restarts,
                               const std::vector<ServerRestarts::Break>& breaks,
                               size_t expectedFrames, double firstInput, double inputEnd) {
    if (restarts.backAfter(0)) return restarts.behindAtStop(breaks, inputEnd);
    const double reached = inputEnd - firstInput;
    if (!expectedFrames || reached < 0 || double(expectedFrames) <= reached) return 0;
    return uint64_t(double(expectedFrames) - reached);
}

} // namespace hx::sim
