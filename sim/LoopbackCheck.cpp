#include "sim/LoopbackCheck.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hx::sim::loopback {

namespace {

// a - b on the counter's circle, as a signed distance (half the circle each
// way).
int64_t circleDistance(uint64_t a, uint64_t b, uint64_t mask) {
    const uint64_t d = (a - b) & mask;
    return d > mask / 2 ? int64_t(d) - int64_t(mask) - 1 : int64_t(d);
}

struct Timeline {
    bool open = false;   // a timeline is running
    uint64_t base = 0;   // counter minus frame index
    bool replay = false; // it began on a counter heard before
    int64_t shift = 0;   // its round trip less the stated one
};

} // namespace

std::string Result::lostText() const {
    std::string s;
    auto add = [&](uint64_t n, const char* what, std::string extra = {}) {
        if (!n) return;
        if (!s.empty()) s += ", ";
        s += std::to_string(n) + " " + what + extra;
    };
    auto laps = [](uint64_t k) {
        return " (up to " + std::to_string(k) + (k == 1 ? " lap)" : " laps)");
    };
    add(silent, "silent");
    add(late, "late", laps(maxLateLaps));
    add(early, "early", laps(maxEarlyLaps));
    add(differing, "differing", replayed ? " (" + std::to_string(replayed) + " replayed)" : "");
    add(missing, "missing");
    if (shifted) {
        // The stream in step, at another round trip than stated.
        const int64_t k = shiftFrames < 0 ? -shiftFrames : shiftFrames;
        add(shifted, shiftFrames > 0 ? "late by" : "early by",
            " " + std::to_string(k) + (k == 1 ? " frame" : " frames"));
    }
    return s.empty() ? "none" : s;
}

std::string Result::failure() const {
    if (!heard) return "the played signal never came back on the input";
    if (!lost()) return {};
    std::string why = "looped-back audio lost " + std::to_string(lost()) + " of " +
                      std::to_string(counted) + " frames (" + lostText() +
                      "), first at recorded frame " + std::to_string(firstLost);
    if (shifted)
        why += "; round trip expected " + std::to_string(shiftStated) + " frames, found " +
               std::to_string(shiftStated + shiftFrames);
    return why;
}

Result classify(const std::vector<int64_t>& heard, const Options& o) {
    Result r;
    r.expectedRoundTrip = o.expectedRoundTrip;
    const uint64_t mask = o.counterMask;
    std::vector<Options::Break> breaks = o.breaks;
    // A break whose return is still not known is not declared for silence
    // past a round trip after its declaration (or after the longest stop
    // its road can make): the return is taken there.
    for (Options::Break& b : breaks)
        if (b.back == SIZE_MAX && !b.ioEnded) b.back = b.frame + b.stopWithin;
    // A break the IO did not come back from ends where its IO ended: its
    // stop, or the run's (what the run asked for, or the recording's end
    // where that comes first; where neither is known, the recording's end:
    // no cycle read past it). Its silence begins no earlier than a round
    // trip before that end, and a quiet frame earlier is lost, not the
    // break.
    for (Options::Break& b : breaks)
        if (b.ioEnded && b.stop == SIZE_MAX)
            b.stop = o.expectedFrames ? std::min(o.expectedFrames, heard.size()) : heard.size();
    // In the order declared: breaks declared at once (a burst of changes)
    // come back one after the other in that order.
    std::stable_sort(
        breaks.begin(), breaks.end(),
        [](const Options::Break& a, const Options::Break& b) { return a.frame < b.frame; });
    // The breaks declared and not yet taken, each with the last frame its
    // silence may begin at.
    struct Pending {
        Options::Break b;
        size_t by;
    };
    std::vector<Pending> pending;
    Options::Break under{};      // the break under way
    size_t breakOver = SIZE_MAX; // and the frame its silence may last to
    uint64_t tailNext = 0;       // the counter a tail frame must carry next
    int64_t tailFrom = -1;       // the first tail frame's counter in this break
    size_t nextBreak = 0;
    bool inBreak = false;
    Timeline t;
    uint64_t highest = 0; // the latest counter heard on any timeline
    bool heardAny = false;
    size_t neverPlayedUntil = 0; // the first timeline's frames before the first played

    auto lose = [&](size_t i, uint64_t& cls, uint64_t n = 1) {
        cls += n;
        r.counted += n;
        if (r.firstLost < 0) r.firstLost = int64_t(i);
    };
    auto carries = [&](size_t i, uint64_t counter) {
        return o.carries ? o.carries(i, counter & mask) : uint64_t(heard[i]) == (counter & mask);
    };
    // The same for a value a later read gave frame i (not the recording's).
    auto carriesValue = [&](size_t i, int64_t value, uint64_t counter) {
        return value == heard[i] ? carries(i, counter) : uint64_t(value) == (counter & mask);
    };
    // Whole laps late (> 0) or early (< 0) that frame i carries, or 0.
    auto lapsAway = [&](size_t i, int64_t value, uint64_t expected) -> int64_t {
        if (!o.lapFrames) return 0;
        const int64_t d = circleDistance(expected, uint64_t(value), mask);
        const int64_t lap = int64_t(o.lapFrames);
        // Nearest whole lap; a mix that rounds the lowest bit away decodes
        // within one of it, and `carries` settles it.
        const int64_t k = (d >= 0 ? d + lap / 2 : d - lap / 2) / lap;
        if (k == 0) return 0;
        const int64_t off = d - k * lap;
        if (off == 0 || (o.carries && off >= -1 && off <= 1))
            return carriesValue(i, value, expected - uint64_t(k * lap)) ? k : 0;
        return 0;
    };
    // Comes after every counter heard before (on the circle).
    auto after = [&](uint64_t c) { return circleDistance(c, highest, mask) > 0; };
    auto roundTrip = [&] { return 2 * uint64_t(std::max<int64_t>(r.latency, 0)); };
    auto overAt = [&](size_t back, size_t i) {
        return back == SIZE_MAX ? SIZE_MAX : size_t(std::max(back, i) + roundTrip());
    };

    // The frames read again in order, each with its latest later read.
    std::vector<std::pair<size_t, int64_t>> readAgain = o.readAgain;
    std::stable_sort(readAgain.begin(), readAgain.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::reverse(readAgain.begin(), readAgain.end());
    readAgain.erase(std::unique(readAgain.begin(), readAgain.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    readAgain.end());
    std::reverse(readAgain.begin(), readAgain.end());
    size_t again = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
        for (; nextBreak < breaks.size() && breaks[nextBreak].frame <= i; ++nextBreak) {
            const Options::Break& b = breaks[nextBreak];
            if (t.open && !inBreak) {
                // Where the IO came back is known: its silence begins once
                // what was on its way came back (the timeline up to its
                // first counter, or a round trip past where it was declared
                // or where the IO came back). Where it is not known, the
                // stop may come any time after the declaration (a change the
                // host performs later): the break stays pending.
                size_t by = SIZE_MAX;
                if (b.back != SIZE_MAX) {
                    const int64_t toFirst =
                        circleDistance(b.firstCounter, (i + t.base) & mask, mask);
                    by = size_t(std::max<int64_t>(int64_t(i) + toFirst, 0));
                    by = std::max<size_t>(by, b.frame + roundTrip());
                    by = std::max<size_t>(by, b.back + roundTrip());
                }
                pending.push_back({b, by});
            } else if (inBreak && breakOver == SIZE_MAX && b.back != SIZE_MAX) {
                // A break declared while the stream is already quiet is
                // that quiet itself; where its IO came back, the quiet ends
                // a round trip later.
                breakOver = overAt(b.back, i);
            }
        }
        // A declared break whose silence did not begin in time lapses.
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [i](const Pending& p) { return i > p.by; }),
                      pending.end());
        // A break declared with the one under way (a burst of changes) whose
        // IO came back inside its silence: the next change stopped the IO
        // again before what the last return played came back, and the
        // silence lasts a round trip past this return.
        if (inBreak && breakOver != SIZE_MAX)
            for (const Pending& p : pending)
                if (p.b.back == i) breakOver = std::max(breakOver, i + roundTrip());
        int64_t h = heard[i];
        const bool quiet = h == kSilent || h == kMissing;
        if (inBreak && quiet && i >= breakOver) {
            // The IO came back a round trip ago and the ramp did not.
            lose(i, h == kSilent ? r.silent : r.missing);
            continue;
        }
        if (inBreak || !t.open) {
            if (quiet) continue; // before the first signal, or the declared break
            if (o.locate && heardAny) {
                // What the frame itself gives may be no counter it carries
                // (a mix): where it is on the ramp, near the break's first
                // or what came last.
                const int64_t at = o.locate(i, inBreak ? under.firstCounter : (highest + 1) & mask);
                if (at >= 0) h = at & int64_t(mask);
            }
            if (h == kOther) {
                if (!heardAny) continue; // nothing played has come back yet
                lose(i, r.differing);
                continue;
            }
            if (inBreak && circleDistance(uint64_t(h), under.firstCounter, mask) < 0 &&
                (after(uint64_t(h)) ||
                 (tailFrom >= 0 && circleDistance(uint64_t(h), uint64_t(tailFrom), mask) >= 0))) {
                // Played before the break, on its way when the IO stopped.
                // The first such frame may come after frames that came back
                // while no cycle read input (the stop itself); from there
                // on each must go on in order.
                if (i >= breakOver) {
                    // A round trip after the IO came back: no longer on
                    // its way from before the stop.
                    lose(i, r.differing);
                } else if (tailFrom < 0 || uint64_t(h) == tailNext) {
                    if (tailFrom < 0) tailFrom = h;
                    ++r.tail;
                    highest = uint64_t(h);
                    tailNext = (uint64_t(h) + 1) & mask;
                } else {
                    // Out of order: skipped ahead, or a repeat.
                    lose(i, r.differing);
                    if (!after(uint64_t(h))) ++r.replayed;
                }
                continue;
            }
            // A new timeline from this frame on.
            const bool fromBreak = inBreak;
            inBreak = false;
            t.open = true;
            t.base = (uint64_t(h) - i) & mask;
            t.replay = heardAny && !after(uint64_t(h));
            if (!heardAny) {
                r.latency = int64_t(i) - h;
                // A round trip of whole laps (or less than none) is the
                // ring's lap: what is due here is those laps on, and each
                // frame of this timeline is late (early) by them.
                const int64_t lap = int64_t(o.lapFrames);
                const int64_t trip = r.latency + o.firstFrameAt;
                if (lap && (trip >= lap || trip < 0)) {
                    const int64_t k = trip >= 0 ? trip / lap : -((-trip + lap - 1) / lap);
                    t.base = (t.base + uint64_t(k * lap)) & mask;
                    r.latency -= k * lap;
                }
                if (o.firstPlayed >= 0) {
                    // The counters the client played first that never came
                    // back.
                    const int64_t skipped =
                        circleDistance(uint64_t(h), uint64_t(o.firstPlayed), mask);
                    if (skipped > 0) lose(i, r.missing, uint64_t(skipped));
                    // A timeline due to carry counters before the first
                    // played (what the ring held before the client's first
                    // write): those frames carry audio never played.
                    const int64_t before =
                        circleDistance((i + t.base) & mask, uint64_t(o.firstPlayed), mask);
                    if (before < 0) neverPlayedUntil = i + size_t(-before);
                }
            }
            // The round trip it came back at against the stated one: the
            // first timeline's, and each later one's where the road's
            // figures hold over its breaks.
            t.shift = 0;
            const int64_t stated = o.statedRoundTripAt ? o.statedRoundTripAt(i, r.timelines)
                                   : !heardAny || o.roundTripKeptOverBreaks ? o.expectedRoundTrip
                                                                            : kNoRoundTrip;
            if (!heardAny && o.statedRoundTripAt) r.expectedRoundTrip = stated;
            if (stated != kNoRoundTrip) {
                const int64_t found =
                    (heardAny ? circleDistance(uint64_t(i) & mask, uint64_t(h), mask) : r.latency) +
                    o.firstFrameAt;
                if (!heardAny) r.roundTrip = found;
                ++r.roundTripTimelines;
                t.shift = found - stated;
                if (t.shift) {
                    if (!r.shiftedTimelines) {
                        r.shiftFrames = t.shift;
                        r.shiftStated = stated;
                    }
                    ++r.shiftedTimelines;
                }
            } else if (!heardAny) {
                r.roundTrip = r.latency + o.firstFrameAt;
            }
            heardAny = true;
            r.heard = true;
            ++r.timelines;
            r.lastTimelineFrame = int64_t(i);
            if (fromBreak && !t.replay) {
                // Which return the timeline begins at: of the breaks under
                // way and pending (a burst comes back once a break, in
                // order), the latest whose IO came back by here and whose
                // first counter it does not precede. Those before it are
                // over with it.
                size_t taken = 0; // 0: the one under way; k: pending[k - 1]
                for (size_t k = 0; k < pending.size(); ++k) {
                    const Options::Break& p = pending[k].b;
                    if (p.back != SIZE_MAX && p.back <= i &&
                        circleDistance(uint64_t(h), p.firstCounter, mask) >= 0)
                        taken = k + 1;
                }
                if (taken) {
                    under = pending[taken - 1].b;
                    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(taken));
                }
            }
            if (fromBreak && under.exactFirst && !t.replay) {
                // The counters the client played first after the restart
                // that never came back. Those whose places lie past the
                // break's silence were counted there already (each quiet
                // frame from breakOver on is lost): the rest are missing.
                const int64_t skipped = circleDistance(uint64_t(h), under.firstCounter, mask);
                const uint64_t counted =
                    breakOver < i ? std::min<uint64_t>(uint64_t(std::max<int64_t>(skipped, 0)),
                                                       uint64_t(i - breakOver))
                                  : 0;
                if (skipped > 0 && uint64_t(skipped) > counted)
                    lose(i, r.missing, uint64_t(skipped) - counted);
            }
        }
        // The stop a road knows: its break's silence begins a round trip
        // before it at the earliest (at it, where the recording shows it);
        // a quiet frame earlier is lost.
        const bool stopReached =
            !pending.empty() &&
            (pending.front().b.stop == SIZE_MAX ||
             i + (pending.front().b.stopSeen ? 0 : roundTrip()) >= pending.front().b.stop);
        if (quiet && stopReached) {
            // The declared break: the stream stops here and comes back as a
            // new timeline.
            under = pending.front().b;
            breakOver = overAt(under.back, i);
            tailNext = (highest + 1) & mask;
            tailFrom = -1;
            pending.erase(pending.begin());
            inBreak = true;
            t.open = false;
            continue;
        }
        const uint64_t expected = (i + t.base) & mask;
        // A frame read again and given otherwise: the later read's class
        // where the first read is in step.
        while (again < readAgain.size() && readAgain[again].first < i)
            ++again;
        bool readLater = false;
        if (again < readAgain.size() && readAgain[again].first == i && h >= 0 &&
            carries(i, expected)) {
            h = readAgain[again].second;
            readLater = true;
        }
        if (h == kSilent) {
            lose(i, r.silent);
        } else if (h == kMissing) {
            lose(i, r.missing);
        } else if (h == kOther) {
            lose(i, r.differing);
        } else if (t.replay && !after(uint64_t(h))) {
            lose(i, r.differing);
            ++r.replayed;
        } else if (readLater ? carriesValue(i, h, expected) : carries(i, expected)) {
            if (i < neverPlayedUntil && r.timelines == 1) {
                // On the first timeline, before the first counter played.
                lose(i, r.differing);
                continue;
            }
            highest = expected;
            if (t.shift) {
                // In step with the ramp, at another round trip than stated.
                lose(i, r.shifted);
                continue;
            }
            ++r.counted;
            ++r.matched;
        } else if (const int64_t k = lapsAway(i, readLater ? h : heard[i], expected); k > 0) {
            lose(i, r.late);
            r.maxLateLaps = std::max(r.maxLateLaps, uint64_t(k));
        } else if (k < 0) {
            lose(i, r.early);
            r.maxEarlyLaps = std::max(r.maxEarlyLaps, uint64_t(-k));
        } else {
            lose(i, r.differing);
        }
        if (h >= 0 && t.replay && after(uint64_t(h))) t.replay = false;
    }
    // The frames the run asked for that no cycle read: the IO stopped
    // before the run's end. A stop the caller declared (a break the IO is
    // not known to have come back from, still open at the end) is not.
    const size_t end = heard.size();
    bool stopDeclared = (inBreak && breakOver == SIZE_MAX) || nextBreak < breaks.size();
    for (const Pending& p : pending)
        stopDeclared = stopDeclared || p.b.back == SIZE_MAX;
    // The frames the run asked for by each declaration that the recording
    // lacks by its IO's stop: the IO stopped reading before the change was
    // declared. Those past the recording's end are not asked again below.
    size_t lackedTo = 0;
    for (const Options::Break& b : o.breaks) {
        const size_t held = std::min(b.stop, end);
        if (!r.heard || b.askedBefore <= held) continue;
        lose(held, r.missing, b.askedBefore - held);
        if (held == end) lackedTo = std::max(lackedTo, b.askedBefore);
    }
    // What the run asked for: from its first cycle, and from where the IO
    // came back after the last break it is known to have come back from
    // (an earlier one's span to the stop holds the later stops).
    size_t asked = o.expectedFrames;
    const Options::Break* lastBack = nullptr;
    for (const Options::Break& b : breaks)
        if (b.frame <= end && b.back != SIZE_MAX) lastBack = &b;
    if (lastBack && lastBack->askedFromBack)
        asked = std::max(asked, lastBack->back + lastBack->askedFromBack);
    // In a break the IO came back from, what the run asked for past the
    // break's end.
    const size_t lacksFrom = std::max({end, inBreak ? breakOver : size_t(0), lackedTo});
    if (r.heard && !stopDeclared && lacksFrom < asked)
        lose(lacksFrom, r.missing, asked - lacksFrom);
    r.asked = asked;
    return r;
}

size_t framesAsked(uint64_t firstNanos, uint64_t stopNanos, uint32_t rate, uint32_t frameSize,
                   uint32_t inputLatency) {
    if (!firstNanos || stopNanos <= firstNanos) return 0;
    const uint64_t onTheirWay = uint64_t(inputLatency) + framesOnTheirWayInTheRing(frameSize);
    const uint64_t asked =
        uint64_t((unsigned __int128)(stopNanos - firstNanos) * rate / 1000000000u);
    return asked > onTheirWay ? size_t(asked - onTheirWay) : 0;
}

int64_t deviceClockFramesOfTwoMs(uint32_t rate, int32_t ppm) {
    // The device clock's frames a 125 us grid unit: rate x (10^6 + ppm) x
    // 125 in 10^-12 frame; 2 ms is 16 units, its remainder starting at 0.
    const __int128 units = __int128(rate) * (1000000 + int64_t(ppm)) * 125 * 16;
    return int64_t(units / 1000000000000);
}

int64_t kernelRoundTrip(uint32_t rate, uint32_t loopbackDelayFrames, int32_t ppm) {
    return int64_t(loopbackDelayFrames) + deviceClockFramesOfTwoMs(rate, ppm);
}

int64_t place(size_t framesLeft, uint64_t near,
              const std::function<bool(size_t k, uint64_t counter)>& carriesFrom, uint64_t mask) {
    const size_t need = std::min(framesLeft, kPlaceFrames);
    if (need < kPlaceFramesLeast) return -1;
    const int64_t reach = int64_t(kRingLapFrames / 4);
    for (int64_t d = 0; d <= reach; ++d)
        for (const int64_t step : {d, -d}) {
            if (d == 0 && step < 0) continue;
            const uint64_t c = (near + uint64_t(step)) & mask;
            size_t k = 0;
            while (k < need && carriesFrom(k, (c + k) & mask))
                ++k;
            if (k == need) return int64_t(c);
        }
    return -1;
}

ChangeBreaks::ChangeBreaks(std::vector<Options::Break>& breaks,
                           std::function<Options::Break()> here, std::function<uint64_t()> begun)
    : mBreaks(breaks), mHere(std::move(here)), mBegun(std::move(begun)) {
    // Where the recording is first, then the count: a change the count
    // leaves out begins after that point.
    mSince = mHere();
    mDeclared = mBegun();
}

uint64_t ChangeBreaks::declare() {
    const Options::Break now = mHere();
    const uint64_t begun = mBegun();
    uint64_t declared = 0;
    for (; mDeclared < begun; ++mDeclared, ++declared)
        mBreaks.push_back(mSince);
    mSince = now;
    return declared;
}

int64_t floatRampCounter(const float* frame, uint32_t channels) {
    bool silent = true;
    for (uint32_t c = 0; c < channels; ++c)
        silent = silent && frame[c] == 0.0f;
    if (silent) return kSilent;
    // The float a ring sample s reaches a procedure as, s the 24-bit ramp
    // value left-aligned.
    auto image = [](uint64_t n) {
        const int32_t s = int32_t(uint32_t(n & kCounterMask) << 8);
        return float(double(float(s)) / 2147483520.0);
    };
    const uint64_t n =
        uint64_t(std::llround(double(frame[0]) * 2147483520.0 / 256.0)) & kCounterMask;
    for (uint32_t c = 0; c < channels; ++c) {
        const float want = image(n + uint64_t(c) * 0x800000);
        if (std::memcmp(&want, &frame[c], sizeof want) != 0) return kOther;
    }
    return int64_t(n);
}

std::vector<int64_t> floatRampCounters(const std::vector<float>& recorded, uint32_t channels) {
    std::vector<int64_t> heard;
    if (!channels) return heard;
    heard.reserve(recorded.size() / channels);
    for (size_t i = 0; i + channels <= recorded.size(); i += channels)
        heard.push_back(floatRampCounter(&recorded[i], channels));
    return heard;
}

} // namespace hx::sim::loopback
