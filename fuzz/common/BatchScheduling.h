// The machine targets' threads hand work to each other thousands of times an
// input (the bus scheduler, the driver's 1 ms thread, completions, the
// virtual clock's wake-ups). Under the default policy a woken thread
// preempts its waker at once on the same processor; the waker, still
// holding the mutex the woken one needs next, is switched back in, and one
// hand-off costs three switches instead of one. A batch-scheduled thread
// does not preempt on wake-up: the waker runs on to its own wait and the
// woken thread then runs. The profile of `dispatch` on one processor showed
// 45 % of its switches right after a wake-up and 22 % on a mutex its waker
// held; batch scheduling halved the switches and cut the processor time an
// input costs by about a third. Nothing waits on a real-time deadline here
// (the machines run on the virtual clock), and the order of events stays
// the clock's.
//
// Called on the main thread before the machine starts: every thread it
// starts later inherits the policy. A refusal leaves the default policy.
#pragma once

#include <sched.h>

namespace hxfuzz {

inline void batchScheduling() {
    sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none);
}

} // namespace hxfuzz
