// HXControlPanel in process on the simulated machine (bus, HX-5100 model,
// kernel driver, driver API, device layer, HAL host; virtual clock),
// headless, the mixer pane shown, the unit connected: the CPU time the
// panel's threads (the main thread, the HAL bridge's IO thread) spend per
// second of panel time while nobody touches it. Goal: < 0.01.
#include <benchmark/benchmark.h>

#include "bench/BenchGoals.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "apps/control-panel/app/HXControlPanel.h"
#include "apps/control-panel/app/PanelSteps.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSWindow.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/StdoutCapture.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/cf/HXCF.h"
#include "platform/coreaudio/HALHost.h"
#include "platform/kern/IOService.h"
#include "platform/sys/HXProcess.h"
#include "sim/harness/kernel/ClientHarness.h"

namespace {

using namespace hx::panel;

double gCpuPerSecond = -1;

double threadSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The threads this process started after `before` (by their ids): the
// HAL bridge's IO thread is among those the panel's start made.
std::vector<std::string> threadIds() {
    std::vector<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.push_back(e->d_name);
        closedir(d);
    }
    return ids;
}

// Seconds of CPU of a thread of this process (its scheduler's run time,
// in nanoseconds: the stat line's clock ticks are too coarse for a few
// milliseconds a second).
double taskSeconds(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return double(ns) * 1e-9;
}

std::string threadName(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

void BM_IdleConnectedMixerPane(benchmark::State& state) {
    hx::test::TempRoot root;
    std::filesystem::create_directories(hx::path::map("/tmp"));
    auto harness = std::make_unique<hx::harness::ClientHarness>();
    if (!harness->boot()) {
        state.SkipWithError("the machine did not boot");
        return;
    }
    hx::sys::setOwnUid(501);
    if (!installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier) ||
        !hx::coreaudio::HALHost::installBundle(HX_HAL_PLUGIN_BUNDLE)) {
        state.SkipWithError("could not install the bundles");
        return;
    }
    hx::coreaudio::HALHostOptions o;
    o.processName = "Korvex HX-5100 M";
    o.runMainLoop = false;
    auto host = std::make_unique<hx::coreaudio::HALHost>(o);
    // The main thread's CPU inside the panel's run-loop passes (the
    // machine's time, advanced between them on this thread, is not the
    // panel's).
    double loopCpu = 0;
    auto settle = [&](int turns) {
        hx::kern::waitQuiet();
        for (int i = 0; i < turns; ++i) {
            const double before = threadSeconds(CLOCK_THREAD_CPUTIME_ID);
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
            loopCpu += threadSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
            harness->idle(5'000);
        }
    };
    if (host->load() != 0) {
        state.SkipWithError("the HAL host did not load");
        return;
    }
    for (int i = 0; i < 100 && host->devices().empty(); ++i)
        settle(30);
    const std::vector<std::string> machineThreads = threadIds();

    PanelRunHooks hooks;
    hooks.idle = [&](double seconds) { settle(std::max(1, int(seconds / 0.005))); };
    bool measured = false;
    hooks.script = [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx) || !steps::showPane(ctx, 1)) return false;
        ctx.idle(1.0);
        // The panel's threads: this one and those its start made.
        std::vector<std::string> panel;
        for (const std::string& t : threadIds())
            if (std::find(machineThreads.begin(), machineThreads.end(), t) == machineThreads.end())
                panel.push_back(t);
        if (std::getenv("HX_BENCH_TIDS")) {
            std::fprintf(stderr, "main %d panel", int(gettid()));
            for (const std::string& t : panel)
                std::fprintf(stderr, " %s", t.c_str());
            std::fprintf(stderr, "\n");
        }
        double cpu = 0, seconds = 0, mainCpu = 0;
        std::vector<double> threadCpu(panel.size(), 0.0);
        hx::appkit::NSWindow* window = hx::appkit::NSWindow::windows().empty()
                                           ? nullptr
                                           : hx::appkit::NSWindow::windows().front();
        if (window) window->resetCounters();
        for (auto _ : state) {
            const double mainBefore = loopCpu;
            std::vector<double> before(panel.size());
            for (size_t i = 0; i < panel.size(); ++i)
                before[i] = taskSeconds(panel[i]);
            ctx.idle(1.0);
            mainCpu += loopCpu - mainBefore;
            for (size_t i = 0; i < panel.size(); ++i)
                threadCpu[i] += taskSeconds(panel[i]) - before[i];
            seconds += 1.0;
        }
        cpu = mainCpu;
        for (double c : threadCpu)
            cpu += c;
        // Each thread's share, so a profile knows where to look.
        char share[64];
        std::snprintf(share, sizeof share, "main %.4f", seconds > 0 ? mainCpu / seconds : 0.0);
        std::string names = share;
        for (size_t i = 0; i < panel.size(); ++i) {
            std::snprintf(share, sizeof share, " + %s %.4f", threadName(panel[i]).c_str(),
                          seconds > 0 ? threadCpu[i] / seconds : 0.0);
            names += share;
        }
        state.SetLabel(names);
        gCpuPerSecond = seconds > 0 ? cpu / seconds : -1;
        state.counters["CPU s per panel s"] = gCpuPerSecond;
        if (window && seconds > 0) {
            // What the idle panel redraws.
            state.counters["views drawn per s"] =
                double(window->counters().drawRectCalls) / seconds;
            state.counters["pixels drawn per s"] = double(window->counters().pixelsDrawn) / seconds;
        }
        measured = true;
        return true;
    };
    const std::string exe = installedPanelExecutable();
    const char* argv[] = {exe.c_str()};
    int status = -1;
    {
        // The panel's traces are not the benchmark's output.
        hx::test::StdoutCapture quiet;
        status = hxControlPanelMain(1, argv, hooks);
        std::fflush(stdout);
        quiet.finish();
    }
    if (status != 0 || !measured) state.SkipWithError("the panel did not come up connected");
    host.reset();
    hx::kern::waitQuiet();
    harness.reset();
    hx::appkit::setMainBundle(nullptr);
}
BENCHMARK(BM_IdleConnectedMixerPane)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    hxbench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fprintf(stderr,
                 "\nsummary of hx_bench_control_panel (CPU of the panel's threads per second "
                 "of panel time, idle, connected, mixer pane)\n%-40s %10s %10.4f\n",
                 "idle CPU per panel second", "< 0.01", gCpuPerSecond);
    hxbench::shareGoal("hx_bench_control_panel", "idle CPU per panel second", "< 0.01",
                       hxbench::format("%.4f", gCpuPerSecond),
                       gCpuPerSecond >= 0 && gCpuPerSecond < 0.01);
    benchmark::Shutdown();
    return hxbench::exitStatus(reporter, "hx_bench_control_panel");
}
