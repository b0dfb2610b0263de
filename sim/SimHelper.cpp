#include "sim/SimHelper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "abi/QN_StateChange.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "platform/base/HXPath.h"
#include "platform/sys/HXProcess.h"
#include "platform/sys/HXShell.h"
#include "sim/SimPanelStep.h"

namespace hx::sim {

namespace {

// The waits end on the event itself (a line in the helper's log, the panel's
// process); the host runs paced, the helper in real time. The bound only ends
// a run whose event never comes (a hung or broken helper), far beyond what a
// loaded host takes; the failure names the event and the bound.
constexpr auto kGuard = std::chrono::seconds(120);
constexpr auto kStep = std::chrono::milliseconds(50);
constexpr const char* kGuardText = "120 s";

// Polls until `done` answers true; false when the guard ran out first.
template <typename Done> bool waitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kStep);
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// HXHelper is built beside hxsim (sim/hxsim and apps/helper/HXHelper).
std::string helperProgram() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string candidates[] = {dir + "/../apps/helper/HXHelper", dir + "/HXHelper"};
    for (const std::string& c : candidates)
        if (::access(c.c_str(), X_OK) == 0) return c;
    return candidates[0];
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The text of the log after the helper's launch line: the panel's own
// lines (it writes to the helper's output, and the helper's connection is
// over by then).
std::string afterLaunch(const std::string& text) {
    const size_t at = text.find("Open panel with command: ");
    return at == std::string::npos ? std::string() : text.substr(at);
}

// The helper's child named as the panel's process is ("Korvex HX-5100 M"),
// not yet ended; -1 when there is none.
pid_t panelChild(pid_t helper) {
    for (const hx::sys::ProcessInfo& p : hx::sys::readProcessTable()) {
        if (p.name != kPanelProcessName) continue;
        std::ifstream stat("/proc/" + std::to_string(p.pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The parent's pid is the second field after the command's ")".
        const size_t close = line.rfind(')');
        int parent = 0;
        char state = 0;
        if (close != std::string::npos &&
            std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == helper && state != 'Z')
            return p.pid;
    }
    return -1;
}

} // namespace

HelperChild::~HelperChild() {
    if (mWatcher.joinable()) mWatcher.join();
    if (mPanelPid > 0) ::kill(mPanelPid, SIGTERM);
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
}

bool HelperChild::start(KernelHostChild& host, std::string& error) {
    mLogPath = hx::path::map("/var/log/hxhelper.log");
    const std::string program = helperProgram();
    if (::access(program.c_str(), X_OK) != 0) {
        error = "no HXHelper program at " + program;
        return false;
    }
    const int log = ::open(mLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        error = "the helper's log " + mLogPath + " cannot be written";
        return false;
    }
    // The panel, installed under the root, registered with --headless for
    // the helper's launch (the helper's own process reads the registration).
    const std::string panel = hx::sim::panel::panelProgram();
    const std::string registration =
        hx::sys::bundleProgramEntry(hx::panel::kPanelBundleIdentifier, {panel, "--headless"});
    const std::string socket = host.socketPath();
    mPid = ::fork();
    if (mPid == 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::setenv("HX_KERNEL_HOST", socket.c_str(), 1);
        ::setenv("HX_LOG", "1", 1);
        ::setenv("HX_BUNDLE_PROGRAMS", registration.c_str(), 1);
        char* argv[] = {const_cast<char*>("HXHelper"), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ::close(log);
    if (mPid < 0) {
        error = "HXHelper could not be started";
        return false;
    }
    mHost = &host;
    mWatcher = std::thread([this] { watch(); });
    return true;
}

void HelperChild::watch() {
    mConnected = waitFor([&] {
        const std::string text = readAll(mLogPath);
        return text.find("usbConnect") != std::string::npos &&
               text.find("driverConnect") != std::string::npos;
    });
}

// After the road's audio: the panel the launch starts sets the unit's
// mixer, which the road's check of the looped-back ramp does not follow.
void HelperChild::launchPanel() {
    if (!mConnected || !mHost) return;
    mStateChangeSent = mHost->control().stateChange(STC_LAUNCHCONTROLPANEL) == kIOReturnSuccess;
    if (!mStateChangeSent) return;
    // The helper's handler answers with its running check: a launch, or a
    // panel it found running (none runs on this machine yet).
    mHandled = waitFor([&] {
        const std::string text = readAll(mLogPath);
        return text.find("Open panel with command: ") != std::string::npos ||
               text.find("is already running") != std::string::npos;
    });
    if (!mHandled || afterLaunch(readAll(mLogPath)).empty()) return;
    // The launch starts the panel: its own connection lines follow.
    mPanelConnected = waitFor([&] {
        const std::string panel = afterLaunch(readAll(mLogPath));
        return panel.find("usbConnect") != std::string::npos &&
               panel.find("driverConnect") != std::string::npos;
    });
    if (!mPanelConnected) return;
    mPanelPid = panelChild(mPid);
    if (mPanelPid < 0) return;
    // State change 35 again: the helper's running check finds the panel.
    const size_t before = count(readAll(mLogPath), "is already running");
    if (mHost->control().stateChange(STC_LAUNCHCONTROLPANEL) != kIOReturnSuccess) return;
    mPanelFound = waitFor([&] { return count(readAll(mLogPath), "is already running") > before; });
    // Ended as a person's SIGTERM ends it: through its termination.
    ::kill(mPanelPid, SIGTERM);
    mPanelEnded = waitFor([&] { return panelChild(mPid) < 0; });
    if (mPanelEnded) mPanelPid = -1;
}

void HelperChild::finish(Report& r) {
    if (mWatcher.joinable()) mWatcher.join();
    launchPanel();
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
    }
    r.helper = true;
    r.helperLog = mLogPath;
    std::istringstream lines(readAll(mLogPath));
    const std::string launch = "Open panel with command: ";
    for (std::string line; std::getline(lines, line);) {
        for (const char* key :
             {"usbConnect", "driverConnect", "usbDisconnect", "driverDisconnect"}) {
            const std::string k(key);
            if (line.size() >= k.size() && line.compare(line.size() - k.size(), k.size(), k) == 0)
                r.helperConnections.push_back(k);
        }
        const size_t at = line.find(launch);
        if (at != std::string::npos) r.helperLaunches.push_back(line.substr(at + launch.size()));
    }
    const std::string text = readAll(mLogPath);
    const std::string panel = afterLaunch(text);
    for (const char* key : {"usbConnect", "driverConnect"})
        if (panel.find(key) != std::string::npos) r.helperPanel.push_back(key);
    const size_t launches = r.helperLaunches.size();
    r.helperPanel.push_back(mPanelFound ? "is already running" : "not found running");
    const bool terminated = mPanelEnded && panel.find("Core::term();") != std::string::npos;
    r.helperPanel.push_back(terminated ? "ended" : "not ended");
    const std::string within = std::string(" within ") + kGuardText;
    if (r.failure.empty()) {
        if (!mConnected)
            r.failure = "HXHelper did not report usbConnect and driverConnect" + within;
        else if (!mStateChangeSent)
            r.failure = "machine control did not send state change 35";
        else if (!mHandled)
            r.failure = "HXHelper logged neither a launch nor \"is already running\"" + within +
                        " of state change 35";
        else if (r.helperLaunches.empty())
            r.failure = "HXHelper recorded no launch command after state change 35: it found a "
                        "control panel already running";
        else if (!mPanelConnected)
            r.failure =
                "the launched control panel did not report usbConnect and driverConnect" + within;
        else if (mPanelPid < 0 && !mPanelEnded)
            r.failure =
                "no control panel process (" + std::string(kPanelProcessName) + ") under HXHelper";
        else if (!mPanelFound || launches != 1)
            r.failure = "HXHelper's running check did not log \"is already running\"" + within +
                        " (or launched again)";
        else if (!terminated)
            r.failure = "the control panel did not end through its termination on SIGTERM" + within;
    }
}

} // namespace hx::sim
