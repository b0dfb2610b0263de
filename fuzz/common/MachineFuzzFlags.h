// libFuzzer's defaults for the targets that drive a whole machine: called
// from a target's LLVMFuzzerInitialize, it adds the flags below unless the
// developer gave the same flag on the command line, and puts the target's
// threads on batch scheduling when it runs on one processor alone
// (BatchScheduling.h says why).
//
// -entropic=0: these targets collect tens of thousands of coverage
// features an input. The entropic schedule keeps every feature seen fewer
// than 255 times in a list of rare features that it searches linearly for
// each feature of each run, so a run costs features x rare features: the
// profile of `dispatch` showed 54 % of its time in that bookkeeping
// (fuzzer::InputCorpus::UpdateFeatureFrequency), and turning it off ran
// ten times the inputs in the same minute and a half. The parsers, with a few hundred features,
// keep the default.
//
// -detect_leaks=0, with a leak check of our own every kLeakCheckEvery
// inputs (leakCheckAfterInput): a machine kept across inputs allocates and
// frees in different inputs, so libFuzzer's own check (run after every
// input whose mallocs and frees differ in number) scanned the whole heap
// after nearly every input: 30 % of `dispatch`'s time (perf: the leak
// sanitizer's chunk lookups and pointer scans). A block no longer reachable
// stays unreachable, so the periodic check finds every leak the per-input
// one did; it names the window of inputs it arose in, not the input.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "fuzz/common/BatchScheduling.h"

// The leak sanitizer's own entry point, present when it is linked in.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace hxfuzz {

// Whether the periodic leak check runs (the developer did not choose
// -detect_leaks themselves).
inline bool& periodicLeakCheck() {
    static bool on = false;
    return on;
}

// One check scans the whole heap with every thread stopped: every 256
// inputs, the checks took 7.6 % of server_properties_stack's processor on a
// grown corpus (a heap of 400 MB); every 1,024 (as dispatch checks), a
// quarter as many checks.
inline constexpr unsigned kLeakCheckEvery = 1024;

inline void addMachineFuzzFlags(int* argc, char*** argv) {
    batchScheduling();
    if (!argc || !argv || !*argv) return;
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    for (const char* flag : {"-entropic=0", "-detect_leaks=0"}) {
        const char* eq = std::strchr(flag, '=');
        const size_t nameLength = size_t(eq - flag) + 1;
        bool given = false;
        for (int i = 1; i < *argc; ++i)
            given = given || std::strncmp((*argv)[i], flag, nameLength) == 0;
        // libFuzzer reads flags anywhere on the line; a new one goes first
        // so the corpus folders stay where the developer put them.
        if (!given) args.insert(args.begin() + 1, const_cast<char*>(flag));
        if (!given && std::strcmp(flag, "-detect_leaks=0") == 0) periodicLeakCheck() = true;
    }
    args.push_back(nullptr);
    *argc = int(args.size() - 1);
    *argv = args.data();
}

// Called at the end of every input of a machine target: every
// kLeakCheckEvery inputs, a leak found stops the run.
inline void leakCheckAfterInput(const char* target) {
    static unsigned long long inputs = 0;
    ++inputs;
    if (!periodicLeakCheck() || !__lsan_do_recoverable_leak_check || inputs % kLeakCheckEvery)
        return;
    if (__lsan_do_recoverable_leak_check() == 0) return;
    // A thread that is ending holds its thread-local destructor list
    // where the scan does not look for a moment (32 bytes from the C
    // library's thread-exit registration): a leak that is still there a
    // moment later is one.
    std::fprintf(stderr, "%s fuzz: looking again in a moment (a thread may be ending)\n", target);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (__lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "%s fuzz: a leak arose in inputs %llu to %llu\n", target,
                     inputs - kLeakCheckEvery + 1, inputs);
        std::abort();
    }
}

} // namespace hxfuzz
