// How the loss causes line covers the loopback's lost frames: each lost
// frame at most once. Counts that can lose the same frames of the
// recording are not added up: a frame counted twice would hide a frame no
// cause lost, and "unexplained" would read 0 where it should not.
//
// Where a count carries a place in the recording, its frames are placed
// there: a stream break the kernel declared covers every frame lost from
// where the recording was when it was heard on (the report's break fields),
// and so do the machine's losses from where the recording was when its
// counters first moved (a FIFO that ran dry or over, a frame dropped or
// repeated, capture lost, shift the stream: every later frame may come back
// differing). Of two placed causes the earlier covers.
// The other counts are totals (the machine's, the plug-in's, the host's,
// the rings'): where two can lose the same frames over a stretch of the
// run, the larger covers them, never the sum; counts that lose different
// frames add up.
//
// The rules, pair by pair:
// - The machine's output losses (FIFO underruns and overruns, frames the
//   converter dropped or repeated, and the FIFO run dry after the host's
//   last packet of a stream: no loss of its own, but silence a recording
//   may hear where a stream ends) and its capture losses: the larger. A
//   bus that misses packets loses both from where each runs out to where
//   the bus serves again, and the device loops its output back at the
//   machine time it plays it: the recording loses the longer stretch once.
// - Host pauses and the machine's output or capture losses: added up. The
//   bus moves its frame clock on over a pause, so the FIFO does not drain
//   and nothing is captured through it: the pause's frames are ones the
//   machine never made, the losses are frames it made.
// - The server plug-in's input underruns (input it zero-filled: the kernel
//   had not written it) and the machine's losses with the host pauses: the
//   larger. Input the machine never made (a pause) or never sent (capture
//   lost, a bus that missed packets) is what the plug-in finds unwritten.
//   The server host's IO cycles go by the device's time stamps, not the
//   run's clock: where the machine stood still (a pause) or the loaded host
//   ran the IO thread late, the cycles are behind the run's clock at the
//   stop, and the frames the run asked for that no cycle reached (the IO
//   behind the clock at the stop) are missing. No cycle read those; the
//   input underruns are frames a cycle read unwritten: the two add up, and
//   together they are the larger against the machine's losses with the
//   host pauses (one stretch seen from the IO's side and the machine's).
// - The plug-in's output underruns (output the kernel mixed before the
//   plug-in wrote it): added to the rest. The machine received those frames
//   (stale ones); no machine count sees them.
// - The server host's dropped cycles: added up. Their count is the client's
//   own record of the sample times it skipped, both ways: the input of the
//   cycles the host never ran (the recording takes silence in its place)
//   and their output (the kernel mixed the ring as a lap earlier left it).
// - The device layer's late cycles and the rings' counts (output the kernel
//   reached before the layer wrote it, and what of its own count of output
//   mixed past the written end no look saw; input overwritten, passed over,
//   unread at the stop): the larger; they see one stall from two sides. The
//   rings count each ring position once, so their own counts add up.
// - The OUT frames the device took before the kernel wrote their packet
//   (the controller fetched it first: a kernel the host ran late) and every
//   other count: added up. The kernel mixed those frames in time for the
//   client's ring (the rings count none of them when their data was
//   written); the controller sent what the packet held before, so the
//   machine received them (no FIFO count sees them). Two counts make it:
//   the machine's, of packets written after the fetch and before its look
//   at the block as the completion comes, and the kernel's, of frames mixed
//   into a block the machine had looked at (a mixer held up past the blocks
//   already sent), less those it found unwritten in the client's ring (the
//   rings'). Each write is ordered against the look, so a write the host
//   held up between the kernel's check and its mix falls under one of the
//   two, at any load.
// - The machine's edge, the host's drops and the device layer's IO thread:
//   added up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sim/harness/kernel/HarnessTypes.h"

namespace hx::sim {

struct Report;

// The frames each counted cause gave.
struct LossCauseCounts {
    uint64_t machineOutput = 0;  // FIFO underruns, overruns, run dry; dropped, repeated
    uint64_t machineCapture = 0; // captured but never sent
    uint64_t hostPaused = 0;     // the machine stood still while the IO ran
    uint64_t plugInInput = 0;    // the server plug-in's input underruns
    uint64_t ioBehindAtStop = 0; // the run asked for, no server IO cycle reached by the stop
    uint64_t plugInOutput = 0;   // and its output underruns
    uint64_t hostDropped = 0;    // the server host's dropped cycles
    uint64_t layerLate = 0;      // the device layer's late cycles
    uint64_t rings = 0;          // the rings' counts, together
    uint64_t outWrittenLate = 0; // OUT frames sent before the kernel wrote them
};

// The frames the counts cover, each at most once, by the rules above.
uint64_t coveredFrames(const LossCauseCounts& c);

// The machine's counts as its facts give them so far (the rest 0).
LossCauseCounts machineCauseCounts(const hx::harness::DeviceFacts& f);

// The counts the report holds (the break aside: it is placed).
LossCauseCounts lossCauseCounts(const Report& r);

// The loopback's lost frames the report's causes cover: a placed cause's
// frames (the break's, the machine's losses') from where it is placed on,
// before it what the other causes had covered by then (the earlier
// placement's), and with nothing placed what the counts cover. Never more
// than lost.
uint64_t coveredLostFrames(const Report& r, uint64_t lost);

// Where a heard break's frames begin in the recording. A look places the
// break where the recording was at the last look that had not heard it; on
// a loaded host the outage that made the driver break the stream (a bus
// that missed its packets, the FIFOs running dry) may already have reached
// the recording by then, and the machine counts such a stretch only once it
// ends. So when the frame at the placement is lost, the break begins where
// the unbroken stretch of lost frames through it begins: one outage, its
// frames the break's. When that frame came back matched, the placement
// stands (a loss before it, parted from it by a matched frame, is another
// cause's). lostBefore(k): the loopback's lost frames among the first k
// recorded (non-decreasing; frames before the first signal are not lost).
size_t breakBegins(size_t placed, size_t recorded,
                   const std::function<uint64_t(size_t frames)>& lostBefore);

// The frames a placed cause covers: the loopback's lost frames from where
// the outage running into its place began (breakBegins) on. A machine's
// count moves only once the stretch it counts has ended (a FIFO that ran
// dry counts its frames when the bus serves again), and the recording may
// already hold the stretch's first frames at the look before: those are
// the same outage's. lost: the loopback's lost frames in all.
uint64_t lostFromWhereItBegan(size_t placed, size_t recorded,
                              const std::function<uint64_t(size_t frames)>& lostBefore,
                              uint64_t lost);

} // namespace hx::sim
