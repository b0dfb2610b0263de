// libFuzzer's defaults for the targets that drive a whole machine: called
// from a target's LLVMFuzzerInitialize, it adds the flags below unless the
// developer gave the same flag on the command line.
//
// -entropic=0: these targets collect tens of thousands of coverage
// features an input. The entropic schedule keeps every feature seen fewer
// than 255 times in a list of rare features that it searches linearly for
// each feature of each run, so a run costs features x rare features: the
// profile of `dispatch` showed 54 % of its time in that bookkeeping
// (fuzzer::InputCorpus::UpdateFeatureFrequency), and turning it off ran
// ten times the inputs in the same minute and a half. The parsers, with a few hundred features,
// keep the default.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

namespace hxfuzz {

inline void addMachineFuzzFlags(int* argc, char*** argv) {
    if (!argc || !argv || !*argv) return;
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    for (const char* flag : {"-entropic=0"}) {
        const char* eq = std::strchr(flag, '=');
        const size_t nameLength = size_t(eq - flag) + 1;
        bool given = false;
        for (int i = 1; i < *argc; ++i)
            given = given || std::strncmp((*argv)[i], flag, nameLength) == 0;
        // libFuzzer reads flags anywhere on the line; a new one goes first
        // so the corpus folders stay where the developer put them.
        if (!given) args.insert(args.begin() + 1, const_cast<char*>(flag));
    }
    args.push_back(nullptr);
    *argc = int(args.size() - 1);
    *argv = args.data();
}

} // namespace hxfuzz
