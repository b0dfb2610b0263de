// The machine targets' threads hand work to each other thousands of times an
// input (the bus scheduler, the driver's 1 ms thread, completions, the
// virtual clock's wake-ups). On one processor, under the default policy, a
// woken thread preempts its waker at once; the waker, still holding the
// mutex the woken one needs next, is switched back in, and one hand-off
// costs three switches instead of one. A batch-scheduled thread does not
// preempt on wake-up: the waker runs on to its own wait and the woken
// thread then runs. The profile of `dispatch` pinned to one processor showed
// 45 % of its switches right after a wake-up and 22 % on a mutex its waker
// held; batch scheduling halved the switches and the processor time an
// input costs (connection: a third less), and a connection replay pinned to
// one processor ran in 3.1 s instead of 5.1 s.
//
// Only for a process that may run on one processor alone (a soak run, a
// developer's `taskset -c N`): spread over several busy processors, a woken
// thread that may not preempt waits for another process's time slice, and
// the same replay took 43 s instead of 11 s. Nothing here waits on a
// real-time deadline (the machines run on the virtual clock), and the order
// of events stays the clock's.
//
// Called on the main thread before the machine starts: every thread it
// starts later inherits the policy. A refusal leaves the default policy.
#pragma once

#include <sched.h>

namespace hxfuzz {

inline void batchScheduling() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) != 1) return;
    sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none);
}

} // namespace hxfuzz
