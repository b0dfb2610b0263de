// hxpanel (./hx panel): the control panel on the simulated machine as a
// person uses it. The machine boots as hxsim --transport process boots it
// (an HX-5100 in loopback, its kernel in a kernel host child), the HAL
// plug-in is installed and loaded, a 1 kHz tone at -12 dBFS plays on
// playback 1-2 through it, and HXControlPanel runs against the kernel host,
// in an X11 window or in its headless session, until it ends.
//
// What the person reads: with the window, a line at the start (the
// display, the panel's log, the key that quits), one when the panel ended
// while the tone and the machine stop, and the exit with the log's path;
// headless, the output folder first and at the end the report (the
// session's lines, the flash read back, every file the run wrote, one
// verdict last). The panel's own lines to its person ("HXControlPanel:
// ...") reach the terminal as they come. The display's X server is asked
// before anything boots. A headless run replaces the last headless run's
// files in the folder; a window run writes only its own log there.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/HXLog.h"
#include "platform/base/HXPath.h"
#include "sim/SimHal.h"
#include "sim/SimKernelHost.h"
#include "sim/SimPanelStep.h"
#include "sim/SimReport.h"
#include "sim/hxpanel/PanelOptions.h"
#include "sim/hxpanel/PanelReport.h"

namespace {

using namespace hx::sim;
using hx::coreaudio::fourCC;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr uint64_t kSliceMicros = 100000;
// The machine's slice while the headless session takes turns with hxpanel.
constexpr uint64_t kTurnMicros = 5000;

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) {
    gStop = 1;
}

// The tone: 1 kHz at -12 dBFS on the first two channels, silence elsewhere.
struct ToneProc {
    double rate = 48000;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> calls{0};

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                         const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                         void* clientData) {
        auto* self = static_cast<ToneProc*>(clientData);
        ++self->calls;
        uint32_t ch = 0, frames = 0;
        float* dst = outputFrames(out, ch, frames);
        if (!dst) return 0;
        const double amplitude = std::pow(10.0, -12.0 / 20.0);
        const uint64_t first = self->next;
        for (uint32_t f = 0; f < frames; ++f) {
            const double t = double(first + f) / self->rate;
            const float v = float(amplitude * std::sin(2 * M_PI * 1000.0 * t));
            for (uint32_t c = 0; c < ch; ++c)
                dst[f * ch + c] = c < 2 ? v : 0.0f;
        }
        self->next = first + frames;
        return 0;
    }
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the quit takes, from the panel's end to the machine's stop, by part
// (the benchmark reads them from the log): the wall clock's nanoseconds at
// each part's start and end, 0 until then. The parts follow one another,
// so their sum is the whole.
struct QuitTimes {
    uint64_t panelEnded = 0;
    uint64_t toneFrom = 0, toneTo = 0;
    uint64_t unloadFrom = 0, unloadTo = 0;
    uint64_t stopFrom = 0, stopTo = 0;
    // Milliseconds from the panel's end to `at`, rounded: the parts taken
    // as differences of these add up to the whole on the page.
    int64_t ms(uint64_t at) const {
        return at < panelEnded ? 0 : int64_t((at - panelEnded + 500000) / 1000000);
    }
    std::string line(bool headless) const {
        char text[512];
        const auto part = [&](uint64_t from, uint64_t to) {
            return double(ms(to) - ms(from)) / 1e3;
        };
        std::snprintf(text, sizeof text,
                      "hxpanel: from the panel's end to the machine's stop %.3f s: tone stop "
                      "%.3f s, plug-in unload %.3f s, machine stop %.3f s; between them the "
                      "panel's last lines and exit read %.3f s, the machine's time let run "
                      "free %.3f s, %s %.3f s\n",
                      part(panelEnded, stopTo), part(toneFrom, toneTo), part(unloadFrom, unloadTo),
                      part(stopFrom, stopTo), part(panelEnded, toneFrom), part(toneTo, unloadFrom),
                      headless ? "the flash read back and the HAL session closed"
                               : "the HAL session closed",
                      part(unloadTo, stopFrom));
        return text;
    }
};
QuitTimes gQuit;

// The run's first failure, for the verdict.
std::string gFailure;
int fail(const std::string& why) {
    std::fprintf(stderr, "hxpanel: %s\n", why.c_str());
    if (gFailure.empty()) gFailure = why;
    return kExitFailed;
}

// The terminal's standard output while the program's own is redirected to
// the device layer's file: hxpanel's lines to the person.
int gTerminal = STDOUT_FILENO;
void say(const std::string& line) {
    const std::string text = "hxpanel: " + line + "\n";
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(gTerminal, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// The panel's own reason for failing: the last line its program printed
// under its name ("HXControlPanel: ..."), else its log's last line.
std::string panelReason(const std::string& log) {
    std::istringstream lines(readAll(log));
    std::string last, named;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        last = line;
        if (line.rfind("HXControlPanel: ", 0) == 0) named = line.substr(16);
    }
    return named.empty() ? last : named;
}

// The panel's lines to its person ("HXControlPanel: ..." in its log: a
// preferences file set aside, the reason it failed), relayed to the
// terminal's standard error as they come.
class PanelLines {
public:
    explicit PanelLines(std::string log) : mLog(std::move(log)) {}
    void relay() {
        std::ifstream in(mLog, std::ios::binary);
        in.seekg(std::streamoff(mRead));
        std::string more{std::istreambuf_iterator<char>(in), {}};
        mRead += more.size();
        mPending += more;
        for (size_t end; (end = mPending.find('\n')) != std::string::npos;) {
            const std::string line = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            if (line.rfind(kPrefix, 0) == 0) {
                std::fprintf(stderr, "hxpanel: the panel: %s\n",
                             line.substr(kPrefix.size()).c_str());
                ++mRelayed;
            }
        }
    }
    size_t relayed() const { return mRelayed; }

private:
    inline static const std::string kPrefix = "HXControlPanel: ";
    std::string mLog, mPending;
    size_t mRead = 0, mRelayed = 0;
};

// The host's wall clock in nanoseconds (the platform clock is the
// machine's, which stands still while it waits).
uint64_t wallNanos() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The headless session's turns: after each step ("done NAME") the model's
// request counts are read, and the answer names what came since the step
// before (the first: since the panel started).
class Turns {
public:
    // Reads the counts the first step is measured from. rateHz: the rate the
    // tone runs the unit at, which a rate set names.
    Turns(hx::iokit::MachineControlClient& control, uint32_t rateHz)
        : mControl(control), mRateHz(rateHz) {
        mRead = mControl.modelRequests(mLast);
    }
    void serve(panel::PanelChild& child) {
        std::string line;
        while (child.receive(line, 0)) {
            if (line.rfind("done ", 0) != 0) continue;
            std::vector<hx::iokit::ModelRequestCount> now;
            if (mRead == kIOReturnSuccess) mRead = mControl.modelRequests(now);
            if (mRead != kIOReturnSuccess) {
                child.send("requests unread (machine control answered " + statusText(mRead) + ")");
                continue;
            }
            child.send("requests " + hxpanel::requestsText(mLast, now, mRateHz));
            mLast = std::move(now);
        }
    }

    // Whether every reading of the counts succeeded.
    IOReturn status() const { return mRead; }

private:
    hx::iokit::MachineControlClient& mControl;
    std::vector<hx::iokit::ModelRequestCount> mLast;
    uint32_t mRateHz = 0;
    IOReturn mRead = kIOReturnSuccess;
};

// The panel against the kernel host while the tone plays; the run's exit
// code.
int runPanel(const hxpanel::PanelOptions& po, HalSession& session, KernelHostChild& host,
             const std::string& folder, const std::string& log) {
    const std::string& socket = host.socketPath();
    std::string error;
    const AudioDeviceID device = session.findHX5100(error);
    if (!device) return fail(error);
    const Float64 rate = po.rate;
    const OSStatus rs = halSet(device, false, fourCC("nsrt"), &rate, sizeof rate);
    if (rs != 0)
        return fail("the device did not take the tone's rate: 'nsrt' answered " + statusText(rs));
    ToneProc tone;
    tone.rate = po.rate;
    AudioDeviceIOProcID id = nullptr;
    OSStatus s = AudioDeviceCreateIOProcID(device, &ToneProc::proc, &tone, &id);
    if (s != 0) return fail("the tone's IO procedure was not created: " + statusText(s));
    s = halStartFromProgramThread(device, id);
    if (s != 0) {
        AudioDeviceDestroyIOProcID(device, id);
        return fail("the tone did not start: " + statusText(s));
    }
    // The tone plays before the panel starts.
    for (int i = 0; i < 20 && tone.calls == 0; ++i)
        session.run(kSliceMicros);
    int code = 0;
    if (tone.calls == 0) {
        code = fail("the tone's IO procedure was never called");
    } else {
        panel::PanelChild child;
        std::vector<std::string> args = {"HXControlPanel"};
        std::vector<std::string> environment = {"HX_KERNEL_HOST=" + socket,
                                                "HX_PANEL_OUTPUT=" + folder};
        if (po.headless) {
            args.insert(args.end(), {"--session", "headless"});
            environment.push_back("HX_PANEL_TURNS=1");
        }
        std::optional<Turns> turns;
        if (po.headless) turns.emplace(host.control(), uint32_t(po.rate));
        PanelLines lines(log);
        if (!child.start(panel::panelProgram(), args, environment, log, error)) {
            code = fail(error);
        } else {
            int panelCode = 0;
            bool stopped = false;
            while (!child.ended(panelCode)) {
                if (gStop && !stopped) {
                    stopped = true;
                    panelCode = child.terminate();
                    break;
                }
                if (turns) turns->serve(child);
                lines.relay();
                session.run(po.headless ? kTurnMicros : kSliceMicros);
            }
            lines.relay();
            gQuit.panelEnded = wallNanos();
            if (!po.headless) say("the panel ended; stopping the tone and the machine");
            // Its reason reached the terminal above, else it is given here.
            if (panelCode != 0)
                code = fail("the panel ended with exit " + std::to_string(panelCode) +
                            (lines.relayed() ? "" : ": " + panelReason(log)) + " (its log: " + log +
                            ")");
            else if (turns && turns->status() != kIOReturnSuccess)
                code = fail("the model's requests were not read: machine control answered " +
                            statusText(turns->status()));
        }
    }
    gQuit.toneFrom = wallNanos();
    const OSStatus stop = AudioDeviceStop(device, id);
    AudioDeviceDestroyIOProcID(device, id);
    gQuit.toneTo = wallNanos();
    if (stop != 0 && code == 0) code = fail("the tone did not stop: " + statusText(stop));
    return code;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The kernel host child this program starts runs as hxsim's does.
    if (args.size() >= 2 && args[0] == "--kernel-host") {
        Options o;
        std::string error;
        if (parseOptions(std::vector<std::string>(args.begin() + 2, args.end()), o, error) !=
            ParseResult::Run) {
            std::fprintf(stderr, "hxpanel: %s\n", error.c_str());
            return kExitUsage;
        }
        return runKernelHost(args[1], o);
    }

    hxpanel::PanelOptions po;
    std::string error;
    switch (hxpanel::parsePanelOptions(args, po, error)) {
    case ParseResult::Help:
        std::fputs(hxpanel::panelUsage().c_str(), stdout);
        return 0;
    case ParseResult::Error:
        std::fprintf(stderr, "hxpanel: %s\n", error.c_str());
        return kExitUsage;
    case ParseResult::Run:
        break;
    }
    if (const std::string why = hxpanel::startProblem(po, std::getenv("DISPLAY")); !why.empty()) {
        std::fprintf(stderr, "hxpanel: %s\n", why.c_str());
        return kExitUsage;
    }

    // The files written from here on are the run's: the report lists them.
    const auto started = std::filesystem::file_time_type::clock::now();
    const std::string folder = hx::path::map(po.output);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("the output folder " + folder + " cannot be made: " + ec.message());
    // A run replaces the files of its own kind and leaves the others': a
    // headless run removes the last headless run's report and pictures, a
    // window run writes its log under a name of its own.
    if (po.headless) hxpanel::removeLastRun(folder);
    const std::string panelLog = folder + (po.headless ? "/panel.log" : "/panel-window.log");
    // The machine's and the plug-in's log go to a file.
    setenv("HX_LOG", "0", 0);
    const std::string logPath = hx::path::map("/var/log/hxpanel.log");
    std::filesystem::create_directories(std::filesystem::path(logPath).parent_path(), ec);
    if (!hx::log::openFile(logPath, error)) return fail(error);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    if (po.headless)
        std::printf("output folder: %s\n", folder.c_str());
    else
        std::printf("hxpanel: the panel's window on DISPLAY=%s; its log: %s; Control-Q quits\n",
                    std::getenv("DISPLAY"), panelLog.c_str());
    // The device layer prints its progress lines to standard output, as a
    // program of the other system would: they go beside the log, so what
    // hxpanel prints stays readable.
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    if (savedStdout >= 0) gTerminal = savedStdout;
    const std::string layerPath = logPath + ".stdout";
    const int layerOut = ::open(layerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (layerOut >= 0) {
        ::dup2(layerOut, STDOUT_FILENO);
        ::close(layerOut);
    }

    int code = 0;
    // The saved image as the model holds it, read once the panel ended.
    std::vector<uint8_t> flash;
    IOReturn flashRead = kIOReturnNotReady;
    std::string kernelHostLog;
    {
        Options so;
        so.rate = po.rate;
        so.speed = po.speed;
        so.transport = Transport::Process;
        so.clock = Clock::Paced;
        KernelHostChild host;
        if (!host.start(so, error)) {
            code = fail("the machine did not boot: " + error);
        } else {
            kernelHostLog = host.logPath();
            HalSetup setup;
            setup.rate = po.rate;
            setup.highSpeed = po.speed == Speed::High;
            setup.clock = Clock::Paced;
            setup.machineHere = false;
            HalSession session(setup);
            if (!session.start(error))
                code = fail("the HAL plug-in did not load: " + error);
            else
                code = runPanel(po, session, host, folder, panelLog);
            // The panel and the tone have ended: nothing plays for a person
            // any more. The plug-in's unload and the machine's stop keep
            // every wait of their orderly teardown, on the machine's time,
            // which no longer waits for the wall clock.
            if (const IOReturn r = host.control().fault("pacing", 0); r != kIOReturnSuccess)
                hx::log::format("hxpanel: the machine's time stays paced to the wall clock "
                                "(machine control answered %s)\n",
                                statusText(r).c_str());
            gQuit.unloadFrom = wallNanos();
            session.unload();
            gQuit.unloadTo = wallNanos();
            if (po.headless)
                flashRead =
                    host.control().modelFlash(hxpanel::kImageOffset, hxpanel::kImageSize, flash);
        }
        gQuit.stopFrom = wallNanos();
        host.stop();
        gQuit.stopTo = wallNanos();
    }
    if (gQuit.panelEnded && gQuit.unloadTo) hx::log::format("%s", gQuit.line(po.headless).c_str());
    hx::log::closeFile(error);
    std::fflush(stdout);
    if (savedStdout >= 0) {
        ::dup2(savedStdout, STDOUT_FILENO);
        ::close(savedStdout);
        gTerminal = STDOUT_FILENO;
    }
    if (!po.headless) {
        std::printf("hxpanel: exit %d; the panel's log: %s\n", code, panelLog.c_str());
        // Every file the run wrote.
        std::string logs =
            (kernelHostLog.empty() ? std::string()
                                   : kernelHostLog + " (the kernel driver and the USB bus), ") +
            logPath + " (the HAL plug-in's own lines and the quit's times), " + layerPath +
            " (what the device layer printed)";
        std::printf("hxpanel: the other logs: %s\n", logs.c_str());
        const std::string named = panelLog + " " + logs;
        for (const auto& [key, value] : writtenFileLines(hx::path::root(), started, named))
            std::printf("hxpanel: %s: %s\n", key.c_str(), value.c_str());
        return code;
    }
    // report.txt: the session's lines, then the run's own.
    const std::string session = readAll(folder + "/panel-report.txt");
    if (session.empty() && code == 0) code = fail("the panel's session wrote no report");
    std::string report = "output folder: " + folder + "\n" + session;
    // The flash the session saved, read back from the model.
    std::string why;
    if (flashRead != kIOReturnSuccess) {
        why = "the flash was not read back: machine control answered " + statusText(flashRead);
    } else {
        std::string flashLines;
        why = hxpanel::checkFlash(flash, hxpanel::savedChecksum(session), flashLines);
        report += flashLines;
    }
    if (!why.empty() && code == 0) code = fail(why);
    char tone[224];
    std::snprintf(tone, sizeof tone,
                  "tone: 1000 Hz at -12 dBFS (12 dB below the loudest a sample holds) on "
                  "playback 1-2 at %u Hz, played through the HAL plug-in during the whole run\n",
                  unsigned(po.rate));
    report += tone;
    // Every file the run wrote, in full.
    report += "report: " + folder + "/report.txt\n";
    for (const std::string& picture : hxpanel::picturesOf(session))
        report += "picture: " + picture + "\n";
    // Each log says what it holds, so a failure's reader knows which to open.
    report += "panel log: " + panelLog +
              " (the panel's trace: the panel program's own lines as its developers wrote them, "
              "then each step, the views it drew and its line; read it when a step failed; the "
              "README's \"Reading the logs\" says which lines to pass over)\n";
    report +=
        "session lines: " + folder + "/panel-report.txt (the panel's own part of this report)\n";
    if (!kernelHostLog.empty())
        report += "machine log: " + kernelHostLog +
                  " (the kernel driver and the USB bus: read it when the unit did not answer; "
                  "stamped on the simulated machine's clock, a \"v\" after the figure, which "
                  "starts at this computer's uptime as the machine boots)\n";
    report += "hal log: " + logPath +
              " (the HAL plug-in's own lines and the quit's times: read it when the tone or "
              "the audio device failed; the README's \"Reading the logs\" explains them; "
              "stamped on the simulated machine's clock, which this process follows once the "
              "plug-in reaches the machine: the machine log's figures, without its \"v\"; the "
              "quit line, written after the machine stopped, goes on from the machine's last "
              "time at the pace of this computer's clock)\n";
    report += "printed lines: " + layerPath + " (what the device layer printed)\n";
    for (const auto& [key, value] : writtenFileLines(hx::path::root(), started, report))
        report += key + ": " + value + "\n";
    report += "result: " + (code == 0 ? std::string("pass") : "fail: " + gFailure) + "\n";
    std::ofstream(folder + "/report.txt") << report;
    // The output folder's line was printed at the start.
    std::fputs(report.c_str() + report.find('\n') + 1, stdout);
    return code;
}
