// Runs a fuzz target over every file of the given corpus folders (or files),
// so corpora and crash reproducers replay as ordinary tests.
//
//   replay [--repeat N] [--rss-limit-mb M] <folder or file>...
//
// --repeat runs every input N times in a row; --rss-limit-mb fails the run
// when the process's peak resident memory passed M MiB (an input whose
// teardown leaves something behind grows with the repeats).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <sys/resource.h>

#include "fuzz/common/BatchScheduling.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

static void runOne(const std::filesystem::path& p, std::size_t repeat, std::size_t& count) {
    if (std::getenv("HX_REPLAY_TRACE")) std::fprintf(stderr, "replaying %s\n", p.c_str());
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t i = 0; i < repeat; ++i) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
}

// The peak resident memory so far, in MiB.
static long peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

int main(int argc, char** argv) {
    // Before any input starts a machine's threads (see BatchScheduling.h).
    hxfuzz::batchScheduling();
    std::size_t count = 0, repeat = 1;
    long limitMiB = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::strtoul(argv[++i], nullptr, 10);
            continue;
        }
        if (std::strcmp(argv[i], "--rss-limit-mb") == 0 && i + 1 < argc) {
            limitMiB = std::strtol(argv[++i], nullptr, 10);
            continue;
        }
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) runOne(e.path(), repeat, count);
        } else if (std::filesystem::exists(p)) {
            runOne(p, repeat, count);
        } else {
            std::fprintf(stderr, "missing corpus path %s\n", argv[i]);
            return 1;
        }
    }
    const long peak = peakResidentMiB();
    std::printf("replayed %zu inputs, peak resident memory %ld MiB\n", count, peak);
    if (limitMiB > 0 && peak > limitMiB) {
        std::fprintf(stderr, "peak resident memory %ld MiB passed the limit of %ld MiB\n", peak,
                     limitMiB);
        return 1;
    }
    return count ? 0 : 1;
}
