// Where a settings file replace spends its time on the file system of
// $TMPDIR: the replace the preferences store makes at every synchronise (a
// new file beside the old one, written, renamed over it) and the durable
// variants of it, each step's processor time (this thread's) beside its
// wall time, and what the replace leaves behind for the work after it (a
// fixed piece of work timed after each replace against the same work
// after none).
//
// Run it once with TMPDIR on a memory file system and once on the disk;
// the rows marked "reference" are not safe replaces and only show where
// the disk's cost goes.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include "bench/BenchClocks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The size of the driver's settings domain file as the mixer moves write it.
constexpr std::size_t kFileBytes = 3330;

double threadCpuNs() {
    return hxbench::threadCpuNanos();
}

double wallNs() {
    return hxbench::wallNanos();
}

struct Step {
    double cpu = 0, wall = 0;
};

// Times one call: its thread CPU and wall time are added to the step.
template <typename F> auto timed(Step& s, F&& f) {
    const double c = threadCpuNs(), w = wallNs();
    auto r = f();
    s.cpu += threadCpuNs() - c;
    s.wall += wallNs() - w;
    return r;
}

enum class Kind {
    Replace,           // as the preferences store does it: no flush
    ReplaceFdatasync,  // the data flushed before the rename
    ReplaceFsync,      // the file flushed before the rename
    ReplaceFsyncDir,   // and the folder after it: the new name outlasts a power cut
    ReplaceLaterClose, // the old file held open over the rename, closed afterwards
    InPlace,           // reference: truncated and written in place (readers may see a part)
    Exchange,          // reference: exchanged with the old file, the old one unlinked
};

struct Folder {
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/hx-replace-XXXXXX";
        if (!::mkdtemp(path.data())) path.clear();
        file = path + "/com.korvex.hx5100.hal.plist";
    }
    ~Folder() {
        if (path.empty()) return;
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0) std::perror("rm");
    }
    std::string path, file;
};

// A fixed piece of work the size of a move's own processing: 256 KiB
// copied and summed.
unsigned fixedWork(std::vector<unsigned char>& a, std::vector<unsigned char>& b) {
    std::memcpy(b.data(), a.data(), a.size());
    unsigned sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 64)
        sum += b[i];
    return sum;
}

void BM_Replace(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    Folder folder;
    if (folder.path.empty()) {
        state.SkipWithError("no folder");
        return;
    }
    std::string bytes(kFileBytes, 'x');
    {
        int fd = ::open(folder.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
            state.SkipWithError("cannot make the file");
            return;
        }
        ::close(fd);
    }
    const int dirFd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<unsigned char> a(256 << 10, 1), b(256 << 10);
    Step open, write, flush, close, rename, after, total;
    unsigned sink = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        bytes[std::size_t(n) % kFileBytes] ^= 1; // every write carries a change
        const double c0 = threadCpuNs(), w0 = wallNs();
        bool ok = true;
        if (kind == Kind::InPlace) {
            const int fd = timed(
                open, [&] { return ::open(folder.file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); });
            ok = fd >= 0 && timed(write, [&] { return ::write(fd, bytes.data(), bytes.size()); }) ==
                                ssize_t(bytes.size());
            timed(close, [&] { return ::close(fd); });
        } else {
            int held = -1;
            if (kind == Kind::ReplaceLaterClose)
                held = ::open(folder.file.c_str(), O_RDONLY | O_CLOEXEC);
            std::string tmp = folder.file + ".XXXXXX";
            const int fd = timed(open, [&] { return ::mkstemp(tmp.data()); });
            ok = fd >= 0 && timed(write, [&] { return ::write(fd, bytes.data(), bytes.size()); }) ==
                                ssize_t(bytes.size());
            ok = ok && ::fchmod(fd, 0600) == 0;
            if (kind == Kind::ReplaceFdatasync)
                ok = ok && timed(flush, [&] { return ::fdatasync(fd); }) == 0;
            if (kind == Kind::ReplaceFsync || kind == Kind::ReplaceFsyncDir)
                ok = ok && timed(flush, [&] { return ::fsync(fd); }) == 0;
            timed(close, [&] { return ::close(fd); });
            if (kind == Kind::Exchange) {
                ok = ok && timed(rename, [&] {
                               return ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD,
                                                  folder.file.c_str(), RENAME_EXCHANGE);
                           }) == 0;
                ok = ok && timed(rename, [&] { return ::unlink(tmp.c_str()); }) == 0;
            } else {
                ok = ok &&
                     timed(rename, [&] { return ::rename(tmp.c_str(), folder.file.c_str()); }) == 0;
            }
            if (kind == Kind::ReplaceFsyncDir)
                ok = ok && timed(flush, [&] { return ::fsync(dirFd); }) == 0;
            if (held >= 0) timed(close, [&] { return ::close(held); });
        }
        total.cpu += threadCpuNs() - c0;
        total.wall += wallNs() - w0;
        if (!ok) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        sink += timed(after, [&] { return fixedWork(a, b); });
        ++n;
    }
    benchmark::DoNotOptimize(sink);
    if (dirFd >= 0) ::close(dirFd);
    const double k = n ? 1e3 * double(n) : 1;
    auto put = [&](const char* name, const Step& s) {
        state.counters[std::string(name) + " cpu us"] = s.cpu / k;
        state.counters[std::string(name) + " wall us"] = s.wall / k;
    };
    put("replace", total);
    put("create", open);
    put("write", write);
    put("flush", flush);
    put("close", close);
    put("rename", rename);
    put("work after", after);
}

// The same fixed work with no replace before it: what it costs warm.
void BM_WorkAlone(benchmark::State& state) {
    std::vector<unsigned char> a(256 << 10, 1), b(256 << 10);
    Step after;
    unsigned sink = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        sink += timed(after, [&] { return fixedWork(a, b); });
        ++n;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["work after cpu us"] = after.cpu / 1e3 / double(n ? n : 1);
    state.counters["work after wall us"] = after.wall / 1e3 / double(n ? n : 1);
}

BENCHMARK(BM_WorkAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Replace)
    ->ArgName("kind")
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return hxbench::runBenchmarks(argc, argv, "hx_bench_settings_replace");
}
