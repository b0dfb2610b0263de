// Where a road places the machine's losses in the recording
// (MachineLossPlace), on machine facts a fake run makes up: each slice
// records 1,000 frames, may move the machine's loss counters and the other
// causes' count, and may declare a break (a sleep, a restart of the IO) or
// bring the IO back from one. The loss is placed where the recording was at
// the look before the one that first found its counters moved during the
// IO, with the other causes as counted then; a run that declares breaks
// gives where the IO came back, and what is counted in a slice a break was
// open in is the break's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "sim/harness/device/DeviceRoad.h"
#include "sim/LossCover.h"
#include "sim/SimReport.h"
#include "sim/SimRoads.h"

namespace {

using hx::sim::MachineLossPlace;

constexpr size_t kStartFrame = 500; // recorded when the IO began
constexpr size_t kSliceFrames = 1000;

// What happens during one slice, in this order: a break declared at its
// start (where the recording is), the frames recorded, the IO back from a
// restart, the counters moved.
struct Slice {
    uint64_t fifo = 0;    // FIFO underrun frames the machine counts
    uint64_t capture = 0; // capture frames it loses
    uint64_t causes = 0;  // frames the other causes count
    bool declare = false; // the run declares a break
    bool back = false;    // the IO comes back from a restart
};

struct FakeRun {
    hx::devroad::RampProc ramp;
    hx::harness::MachineFacts facts;
    uint64_t causes = 3; // counted before the IO began
    std::vector<size_t> restarts;

    void slice(const Slice& s) {
        if (s.declare) ramp.markBreak();
        ramp.framesRecorded += kSliceFrames;
        if (s.back) restarts.push_back(size_t(ramp.framesRecorded.load()) - kSliceFrames / 2);
        facts.fifoUnderrunFrames += s.fifo;
        facts.inFramesLost += s.capture;
        causes += s.causes;
    }
    bool backAfter(size_t frame) const {
        for (size_t r : restarts)
            if (r >= frame) return true;
        return false;
    }
};

struct Row {
    const char* name;
    uint64_t lossBeforeStart; // FIFO underruns counted before the IO began
    bool breaksDeclared;      // the run gives where the IO came back
    size_t breaksBeforeStart; // breaks declared before the IO began, never over
    std::vector<Slice> slices;
    size_t frame; // where the loss is placed (SIZE_MAX: not placed)
    std::optional<uint64_t> causesBefore;
};

// The recording at the look after slice k (0: the IO's start).
constexpr size_t at(size_t k) {
    return kStartFrame + k * kSliceFrames;
}

TEST(MachineLossPlace, PlacesTheFirstMoveDuringTheIOAtTheLookBeforeItAndABreaksCountsNever) {
    const Slice quiet{}, counted{0, 0, 10, false, false}, fifo{25, 0, 0, false, false},
        capture{0, 40, 0, false, false}, declare{0, 0, 0, true, false}, back{0, 0, 0, false, true};
    const std::vector<Row> rows = {
        {"no move: not placed", 0, false, 0, {quiet, counted, quiet, counted}, SIZE_MAX, {}},
        {"a move in the third slice: the second look's place, the causes read there",
         0,
         false,
         0,
         {counted, {0, 0, 5, false, false}, {25, 0, 7, false, false}, quiet},
         at(2),
         3 + 10 + 5},
        {"a move in the first slice: where the IO began, the causes before it",
         0,
         false,
         0,
         {{25, 0, 10, false, false}, quiet},
         at(0),
         3},
        {"capture lost alone places", 0, false, 0, {quiet, counted, capture}, at(2), 13},
        {"counters that moved before the IO began do not place",
         400,
         false,
         0,
         {quiet, counted, quiet},
         SIZE_MAX,
         {}},
        {"moved before the IO began and again in the second slice",
         400,
         false,
         0,
         {counted, fifo, quiet},
         at(1),
         13},
        {"a later move leaves the first place",
         0,
         false,
         0,
         {quiet, fifo, counted, fifo},
         at(1),
         3},
        // The run declares breaks: the server road's sleep and panel step.
        {"a move while the sleep's break is open is the break's",
         0,
         true,
         0,
         {quiet, declare, fifo, quiet},
         SIZE_MAX,
         {}},
        {"a move in the slice the IO comes back in is the break's",
         0,
         true,
         0,
         {quiet, declare, quiet, {25, 0, 0, false, true}, quiet},
         SIZE_MAX,
         {}},
        {"a sleep-run loss after the wake is placed after it, the sleep's causes not before it",
         0,
         true,
         0,
         {counted,
          {0, 0, 0, true, false},
          {25, 0, 300, false, false},
          {0, 40, 200, false, true},
          {0, 0, 7, false, false},
          {25, 0, 1, false, false}},
         at(5),
         3 + 10 + 7},
        {"a quick restart: declared and back within one slice, its move the break's",
         0,
         true,
         0,
         {quiet, quiet, {25, 0, 9, true, true}, counted, fifo},
         at(4),
         3 + 10},
        {"a second break while the first is open keeps the count the break's",
         0,
         true,
         0,
         {declare, {0, 0, 50, false, true}, {25, 0, 0, true, false}, quiet, back, quiet, fifo},
         at(6),
         3},
        {"a break over before the move does not hold the place back",
         0,
         true,
         0,
         {declare, back, quiet, fifo},
         at(3),
         3},
        {"without where the IO came back, a move in a declared break places",
         0,
         false,
         0,
         {quiet, declare, fifo, back},
         at(2),
         3},
        {"a break declared before the IO began is not waited for",
         0,
         true,
         1,
         {quiet, fifo},
         at(1),
         3},
    };
    for (const Row& row : rows) {
        FakeRun run;
        run.ramp.framesRecorded = kStartFrame;
        for (size_t b = 0; b < row.breaksBeforeStart; ++b)
            run.ramp.markBreak();
        run.facts.fifoUnderrunFrames = row.lossBeforeStart;
        std::function<bool(size_t)> backAfter;
        if (row.breaksDeclared) backAfter = [&run](size_t frame) { return run.backAfter(frame); };
        MachineLossPlace place(
            run.ramp, [&run] { return run.facts; }, [&run] { return run.causes; }, backAfter);
        for (const Slice& s : row.slices) {
            run.slice(s);
            place.look();
        }
        EXPECT_EQ(place.frame(), row.frame) << row.name;
        EXPECT_EQ(place.causesBefore(), row.causesBefore) << row.name;
    }
}

// The place in the report beside a heard break, over a recording that lost
// frames [2000, 2100), [4200, 4600) and [6000, 6500) and no other cause:
// the machine's frames are those lost from where the outage running into
// its place began on (as the roads count them: a place inside a stretch
// covers the stretch from its start, the counters moving only once it
// ended), and of the break and the place the earlier covers; a frame lost
// before both is unexplained.
TEST(MachineLossPlace, OfAHeardBreakAndThePlaceTheEarlierCovers) {
    const std::set<std::pair<size_t, size_t>> stretches = {
        {2000, 2100}, {4200, 4600}, {6000, 6500}};
    auto lostBefore = [&](size_t frames) {
        uint64_t n = 0;
        for (const auto& [from, to] : stretches)
            n += frames > from ? std::min(frames, to) - from : 0;
        return n;
    };
    const uint64_t lost = lostBefore(SIZE_MAX);
    struct CoverRow {
        const char* name;
        size_t moveSlice;  // the slice the machine's counters move in
        size_t breakFrame; // where the heard break is placed (SIZE_MAX: none)
        uint64_t unexplained;
    };
    const std::vector<CoverRow> rows = {
        {"a place before both stretches covers them", 2, SIZE_MAX, 0},
        {"a place between them leaves the first to no cause", 3, SIZE_MAX, 100},
        {"a break heard before the place covers from the break", 3, 1800, 0},
        {"a place before a break heard later covers from the place", 2, 5000, 0},
        {"both after the first stretch leave it to no cause", 4, 2500, 100},
        {"a place inside a stretch covers it from where it began", 5, SIZE_MAX, 100},
    };
    for (const CoverRow& row : rows) {
        FakeRun run;
        run.causes = 0;
        run.ramp.framesRecorded = kStartFrame;
        MachineLossPlace place(
            run.ramp, [&run] { return run.facts; }, [&run] { return run.causes; });
        for (size_t k = 1; k <= 10; ++k) {
            run.slice(k == row.moveSlice ? Slice{25, 0, 0, false, false} : Slice{});
            place.look();
        }
        ASSERT_EQ(place.frame(), at(row.moveSlice - 1)) << row.name;
        hx::sim::Report r;
        r.machine.fifoUnderrunFrames = run.facts.fifoUnderrunFrames;
        r.machineLossFrames =
            hx::sim::lostFromWhereItBegan(place.frame(), 10 * kSliceFrames, lostBefore, lost);
        r.causesBeforeMachineLossFrames = place.causesBefore();
        if (row.breakFrame != SIZE_MAX) {
            r.machine.streamBreaks = 1;
            r.streamBreakFrames = lost - lostBefore(row.breakFrame);
            r.causesBeforeBreakFrames = 0;
        }
        EXPECT_EQ(lost - hx::sim::coveredLostFrames(r, lost), row.unexplained) << row.name;
    }
}

} // namespace

namespace {

// A recording of the played ramp (the frames' counters, -1 silent) as a
// float procedure receives it.
void recordFrames(hx::devroad::RampProc& ramp, const std::vector<int64_t>& counters) {
    for (const int64_t n : counters)
        for (uint32_t c = 0; c < ramp.channels; ++c)
            ramp.recorded.push_back(
                n < 0 ? 0.0f
                      : hx::devroad::RampProc::ringToFloat(int32_t(
                            uint32_t(hx::devroad::RampProc::rampValue(uint64_t(n), c)) << 8)));
}

} // namespace

// The frames a cause placed in the recording covers (a heard break, the
// machine's loss), on a recorded fixture: 100 frames before the first
// signal, the ramp for 700, then 200 silent frames, and the run asked for
// 500 more that no cycle read (the IO had stopped). A place inside the
// stretch of lost frames, or before it, covers every lost frame from where
// the stretch began; a place at the recording's end (a break the kernel
// declared after the IO had stopped: the look before it found the
// recording where it ended) covers the 500 frames no cycle read, and the
// 200 before it are the other causes'. A heard break used to count the
// frames the run asked for past the end as recorded before its place, and
// left those 500 to no cause.
TEST(MachineLossPlace, APlaceCoversTheFramesTheRunAskedForPastTheRecordingsEnd) {
    hx::devroad::RampProc ramp;
    std::vector<int64_t> counters(100, -1);
    for (int64_t n = 0; n < 700; ++n)
        counters.push_back(n);
    counters.insert(counters.end(), 200, -1);
    recordFrames(ramp, counters);
    ramp.expectedFrames = 1500;
    const hx::sim::loopback::Result check = hx::sim::classifyRecording(ramp, false);
    ASSERT_EQ(check.silent, 200u);
    ASSERT_EQ(check.missing, 500u);
    ASSERT_EQ(check.lost(), 700u);
    // The whole run's view at the end holds the 500 asked for past it; the
    // recorded frames alone do not.
    EXPECT_EQ(hx::sim::classifyRecording(ramp, false, {}, {}, 1000).lost(), 700u);
    EXPECT_EQ(hx::sim::classifyRecording(ramp, false, {}, {}, 1000, true).lost(), 200u);
    hx::sim::Options o;
    const struct {
        const char* name;
        size_t placed;
        uint64_t covered;
    } rows[] = {
        {"before the stretch", 500, 700},
        {"inside the stretch", 900, 700},
        {"at the recording's end", 1000, 500},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hx::sim::placedLostFrames(o, ramp, row.placed, check.lost()), row.covered)
            << row.name;
        // As a heard break's frames, with the causes counted before it.
        hx::sim::Report r;
        r.machine.streamBreaks = 1;
        r.streamBreakFrames = hx::sim::placedLostFrames(o, ramp, row.placed, check.lost());
        r.causesBeforeBreakFrames = row.placed == 1000 ? 200 : 0;
        EXPECT_EQ(hx::sim::coveredLostFrames(r, check.lost()), check.lost()) << row.name;
    }
}

namespace {

// A recording of the played ramp through the routing (the frames' counters,
// -1 silent): through the default mix each sample comes back with its
// lowest bit rounded away.
void recordRouted(hx::devroad::RampProc& ramp, const std::vector<int64_t>& counters, bool mix) {
    for (const int64_t n : counters)
        for (uint32_t c = 0; c < ramp.channels; ++c) {
            const int32_t ring =
                int32_t(uint32_t(hx::devroad::RampProc::rampValue(uint64_t(n), c)) << 8);
            ramp.recorded.push_back(n < 0 ? 0.0f
                                          : hx::devroad::RampProc::ringToFloat(
                                                mix ? hx::harness::mixRoundTrip(ring) : ring));
        }
}

} // namespace

// The first call played counter 0; 100 frames after it the ramp comes back,
// but from `lostAtStart` on: the counters played first never came back and
// are missing, through the mix as through the pass routing (the mix's check
// used to begin the first timeline wherever the ramp first came back, and
// a run that lost its first 5,000 frames passed).
TEST(ClassifyRecording, TheFirstPlayedFramesThatNeverCameBackAreMissingWhateverTheRouting) {
    for (const bool mix : {false, true})
        for (const int64_t lostAtStart : {int64_t(0), int64_t(5000)}) {
            SCOPED_TRACE(std::string(mix ? "mix" : "pass") + ", " + std::to_string(lostAtStart) +
                         " lost at the start");
            hx::devroad::RampProc ramp;
            std::vector<int64_t> counters(100 + size_t(lostAtStart), -1);
            for (int64_t n = lostAtStart; n < 20000; ++n)
                counters.push_back(n);
            recordRouted(ramp, counters, mix);
            ramp.expectedFrames = counters.size();
            const hx::sim::loopback::Result check = hx::sim::classifyRecording(ramp, mix);
            EXPECT_TRUE(check.heard);
            EXPECT_EQ(check.missing, uint64_t(lostAtStart)) << check.lostText();
            EXPECT_EQ(check.lost(), uint64_t(lostAtStart)) << check.lostText();
            EXPECT_EQ(check.pass(), lostAtStart == 0) << check.failure();
            EXPECT_EQ(check.matched, uint64_t(20000 - lostAtStart));
        }
}

// A heard break's place and the causes counted before it, with the look's
// thread stalled by the host at each point of a look (forced: the stall
// runs inside the read it follows or precedes). The stall is a cycle that
// counts its cause (the layer's late cycle, what the rings showed) and then
// records the frames that cause lost. The break the kernel makes in the next
// slice is heard at the look after; the frames lost before its place must
// be under the causes counted before it ("unexplained" 0), wherever the
// stall fell. Read the other way round (the causes before the place), the
// stall between the two reads left those frames under no count.
namespace {

enum class StallAt { None, AfterPlace, BeforeCausesRead, AfterCausesRead, BetweenLooks };

struct StalledLooks {
    hx::devroad::RampProc ramp;
    uint64_t heard = 0;                          // stream breaks the road's client heard
    uint64_t causes = 0;                         // frames the other causes count
    std::vector<std::pair<size_t, size_t>> lost; // recorded frames lost: [from, to)
    StallAt stallAt = StallAt::None;
    bool stallNow = false; // the look the stall falls in

    static constexpr size_t kStallFrames = 157;
    void record(size_t frames) { ramp.framesRecorded += frames; }
    void stall(StallAt at) {
        if (!stallNow || at != stallAt) return;
        stallNow = false;
        causes += kStallFrames;
        const size_t from = size_t(ramp.framesRecorded.load());
        lost.push_back({from, from + kStallFrames});
        record(kStallFrames);
    }
    uint64_t lostBefore(size_t frame) const {
        uint64_t n = 0;
        for (const auto& [from, to] : lost)
            n += from >= frame ? 0 : std::min(to, frame) - from;
        return n;
    }
};

} // namespace

TEST(HeardBreaks,
     FramesLostBeforeTheBreaksPlaceAreUnderTheCausesCountedBeforeItWhereverTheHostStallsTheLook) {
    const struct {
        const char* name;
        StallAt at;
    } rows[] = {
        {"no stall", StallAt::None},
        {"stalled right after the place's read", StallAt::AfterPlace},
        {"stalled right before the causes' read", StallAt::BeforeCausesRead},
        {"stalled right after the causes' read", StallAt::AfterCausesRead},
        {"stalled between the break's look and the machine loss's", StallAt::BetweenLooks},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StalledLooks run;
        run.stallAt = row.at;
        run.record(500);
        hx::harness::MachineFacts facts;
        auto read = [&run] {
            run.stall(StallAt::BeforeCausesRead);
            const uint64_t value = run.causes;
            run.stall(StallAt::AfterCausesRead);
            return value;
        };
        hx::sim::CausesAtLook causes(read, run.ramp);
        hx::sim::HeardBreaks breaks(
            run.ramp,
            [&run] {
                // Read just after the recording's place.
                run.stall(StallAt::AfterPlace);
                return run.heard;
            },
            std::ref(causes));
        MachineLossPlace machineLoss(
            run.ramp, [&facts] { return facts; }, std::ref(causes));
        auto look = [&] {
            causes.next();
            breaks.look();
            run.stall(StallAt::BetweenLooks);
            machineLoss.look();
        };
        // A quiet slice, then the slice the stall's look follows, then the
        // slice the kernel breaks the stream (and the machine's FIFO runs
        // dry) in: heard at the look after it.
        run.record(1000);
        look();
        run.record(1000);
        run.stallNow = true;
        look();
        run.record(1000);
        run.heard = 1;
        facts.fifoUnderrunFrames = 300;
        run.lost.push_back(
            {size_t(run.ramp.framesRecorded.load()) - 300, size_t(run.ramp.framesRecorded.load())});
        look();
        run.record(1000);
        look();
        const uint64_t lost = run.lostBefore(SIZE_MAX);
        EXPECT_EQ(lost, 300u + (row.at == StallAt::None ? 0 : StalledLooks::kStallFrames));
        // The report's cover of the loopback's lost frames, as hxsim prints it.
        ASSERT_NE(breaks.firstFrame(), SIZE_MAX);
        ASSERT_NE(machineLoss.frame(), SIZE_MAX);
        ASSERT_TRUE(breaks.causesBeforeFirst());
        ASSERT_TRUE(machineLoss.causesBefore());
        EXPECT_GE(*breaks.causesBeforeFirst(), run.lostBefore(breaks.firstFrame()));
        EXPECT_GE(*machineLoss.causesBefore(), run.lostBefore(machineLoss.frame()));
        hx::sim::Report r;
        r.streamBreakFrames = lost - run.lostBefore(breaks.firstFrame());
        r.causesBeforeBreakFrames = breaks.causesBeforeFirst();
        r.machineLossFrames = lost - run.lostBefore(machineLoss.frame());
        r.causesBeforeMachineLossFrames = machineLoss.causesBefore();
        EXPECT_EQ(hx::sim::coveredLostFrames(r, lost), lost) << "unexplained";
    }
}

// A break the kernel makes after the run's last look (a bus held in the
// run's last moments, on the real clock): the IO's cycles stand until the
// stop's wait runs the machine on, the stream breaks, and the cycles that
// reach the stop read the silence it left; the road's client hears the
// break while the stop waits. On a recorded fixture: 100 frames before the
// first signal, two slices of the ramp with a look after each, then the
// stop's wait records the ramp's next 600 frames and 300 silent ones (the
// run asked for all of them). With the look at the stop, the break is
// placed at the last look and its silence is its own (unexplained 0);
// without it (the roads before), the 300 were under no cause; a break
// heard only after that look came after the frames the run asked for and
// covers nothing (the silence stays unexplained, never covered by a later
// break).
TEST(HeardBreaks, OneHeardWhileTheStopWaitedIsPlacedAtTheRunsLastLookAndCoversItsSilence) {
    const struct {
        const char* name;
        bool lookAtTheStop;
        bool heardBeforeThatLook;
        uint64_t unexplained;
    } rows[] = {
        {"heard while the stop waited", true, true, 0},
        {"no look at the stop (before)", false, true, 300},
        {"heard after the look at the stop", true, false, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hx::devroad::RampProc ramp;
        std::vector<int64_t> counters(100, -1);
        uint64_t heard = 0;
        uint64_t otherCauses = 0;
        hx::sim::CausesAtLook causes([&otherCauses] { return otherCauses; }, ramp);
        hx::sim::HeardBreaks breaks(
            ramp, [&heard] { return heard; }, std::ref(causes));
        int64_t next = 0;
        auto play = [&](size_t frames, bool silent) {
            for (size_t i = 0; i < frames; ++i)
                counters.push_back(silent ? -1 : next + int64_t(i));
            next += int64_t(frames); // the ramp goes on, heard or not
            ramp.framesRecorded += frames;
        };
        ramp.framesRecorded += 100;
        for (int slice = 0; slice < 2; ++slice) {
            play(1000, false);
            causes.next();
            breaks.look();
        }
        // The run's last look has passed: the stop's wait.
        play(600, false);
        play(300, true);
        if (row.heardBeforeThatLook) heard = 1;
        if (row.lookAtTheStop) hx::sim::lookAtTheStop(causes, breaks);
        heard = 1;
        recordFrames(ramp, counters);
        ramp.expectedFrames = counters.size();
        const hx::sim::loopback::Result check = hx::sim::classifyRecording(ramp, false);
        ASSERT_EQ(check.silent, 300u) << check.lostText();
        ASSERT_EQ(check.lost(), 300u) << check.lostText();
        hx::sim::Report r;
        r.machine.streamBreaks = 1;
        hx::sim::Options o;
        if (breaks.firstFrame() != SIZE_MAX) {
            EXPECT_EQ(breaks.firstFrame(), 2100u);
            r.streamBreakFrames =
                hx::sim::placedLostFrames(o, ramp, breaks.firstFrame(), check.lost());
            r.causesBeforeBreakFrames = breaks.causesBeforeFirst();
        }
        EXPECT_EQ(check.lost() - hx::sim::coveredLostFrames(r, check.lost()), row.unexplained);
    }
}
