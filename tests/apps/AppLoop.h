// What the applications' in-process tests do between their steps: run the
// main run loop while time passes on the simulated machine, and take what a
// step printed to standard output.
#pragma once

#include <cstdio>
#include <string>

#include "platform/base/testing/StdoutCapture.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/kern/IOService.h"
#include "sim/harness/kernel/ClientHarness.h"

namespace hx::apptest {

// The kernel settles, then `turns` passes of the main run loop with 5 ms of
// the machine's time after each.
inline void settle(hx::harness::ClientHarness* harness, int turns = 30) {
    hx::kern::waitQuiet();
    for (int i = 0; i < turns; ++i) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        if (harness) harness->idle(5'000);
    }
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
}

template <typename Fn> std::string printed(Fn fn) {
    hx::test::StdoutCapture out;
    fn();
    std::fflush(stdout);
    return out.finish();
}

} // namespace hx::apptest
