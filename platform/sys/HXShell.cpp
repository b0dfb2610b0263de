/*
 * Runs each command given to system() through one path. The command is recorded in a bounded log,
 * then handed to the test hook if one is set, else to launch(). launch() accepts only the "open
 * -b" form, finds the argv for the bundle identifier, starts it with posix_spawn and keeps its pid
 * so it can be reaped later. gLock guards all shared state, but the hook and the
 * installed-application lookup are called with it released.
 */
#include "platform/sys/HXShell.h"

#include "platform/base/HXLog.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace hx::sys {

namespace {

// Bound on gCommands: once system() pushes a 257th command it pops the oldest.
constexpr std::size_t kRecordedCommands = 256;
// These values are wait statuses with the exit code in the second byte, so WEXITSTATUS(127 << 8)
// gives 127.
constexpr int kExitNoProgram = 127 << 8; // as a wait status: no program for the bundle
constexpr int kExitNotStarted = 1 << 8;  // as a wait status: exit code 1
constexpr int kExitRefused = 127 << 8;   // as a wait status: no such command

std::mutex gLock;
std::map<std::string, std::vector<std::string>> gPrograms;
std::function<int(const std::string&)> gHook;
// Set from other libraries' static initialisers: made on first use.
std::function<std::string(const std::string&)>& installedLookup() {
    static std::function<std::string(const std::string&)> lookup;
    return lookup;
}
std::deque<std::string> gCommands;
std::vector<pid_t> gLaunched;

// Splits on spaces only: runs of spaces collapse, tabs are not separators and there is no quoting.
// For example, "open  -b x" gives {"open", "-b", "x"}.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ')
            ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Reaps programs that have ended, so none stays a zombie (caller holds gLock).
void reapEnded() {
    for (auto it = gLaunched.begin(); it != gLaunched.end();) {
        int status;
        const pid_t r = waitpid(*it, &status, WNOHANG);
        // A pid that is still running (waitpid answers 0) is kept. One that was reaped, or is no
        // longer our child (ECHILD, e.g. already waited for elsewhere), is dropped.
        if (r == *it || (r < 0 && errno == ECHILD))
            it = gLaunched.erase(it);
        else
            ++it;
    }
}

// The program HX_BUNDLE_PROGRAMS registers for the identifier, or empty.
std::vector<std::string> programFromEnvironment(const std::string& bundleId) {
    // Each line is split on tabs, and the first line whose identifier matches and whose program is
    // non-empty wins. For example, "com.x\t/bin/p\t-v" gives {"/bin/p", "-v"}.
    const char* all = std::getenv("HX_BUNDLE_PROGRAMS");
    if (!all) return {};
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            fields.push_back(field);
        if (fields.size() >= 2 && fields[0] == bundleId && !fields[1].empty())
            return {fields.begin() + 1, fields.end()};
    }
    return {};
}

int launch(const std::string& command) {
    const std::vector<std::string> w = words(command);
    // Accepts exactly "open -b id" or "open -b id --args ...". A fourth word other than "--args",
    // as in "open -b id extra", is refused.
    const bool openForm =
        w.size() >= 3 && w[0] == "open" && w[1] == "-b" && (w.size() == 3 || w[3] == "--args");
    if (!openForm) {
        hx::log::format("system: refused \"%s\"\n", command.c_str());
        return kExitRefused;
    }
    std::unique_lock<std::mutex> g(gLock);
    reapEnded();
    std::vector<std::string> argv;
    // The order is the registration in this process, then HX_BUNDLE_PROGRAMS, then the installed
    // lookup. A registration with an empty argv falls through to the next source.
    if (auto it = gPrograms.find(w[2]); it != gPrograms.end()) argv = it->second;
    if (argv.empty()) argv = programFromEnvironment(w[2]);
    if (argv.empty() && installedLookup()) {
        // The installed application's own executable (the lookup reads
        // bundles, outside this lock).
        auto lookup = installedLookup();
        g.unlock();
        const std::string installed = lookup(w[2]);
        g.lock();
        if (!installed.empty()) argv = {installed};
    }
    if (argv.empty()) {
        hx::log::format("system: no program for bundle %s\n", w[2].c_str());
        return kExitNoProgram;
    }
    // min(size, 4) skips open, -b, the identifier and --args. With exactly 3 words the start is
    // end, so nothing is appended.
    argv.insert(argv.end(), w.begin() + std::min<std::size_t>(w.size(), 4), w.end());
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawn takes args[0] as a path and does no PATH search. The unchanged environment
    // passes HX_BUNDLE_PROGRAMS and HX_ROOT on to the child.
    const int err = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0) {
        hx::log::format("system: could not start %s for bundle %s (%d)\n", args[0], w[2].c_str(),
                        err);
        return kExitNotStarted;
    }
    // Remembered so the next launch or waitForLaunchedPrograms reaps it.
    gLaunched.push_back(pid);
    return 0;
}

} // namespace

void registerBundleProgram(const std::string& bundleId, std::vector<std::string> argv) {
    std::lock_guard<std::mutex> g(gLock);
    gPrograms[bundleId] = std::move(argv);
}

void unregisterBundleProgram(const std::string& bundleId) {
    std::lock_guard<std::mutex> g(gLock);
    gPrograms.erase(bundleId);
}

std::string bundleProgramEntry(const std::string& bundleId, const std::vector<std::string>& argv) {
    std::string entry = bundleId;
    for (const std::string& a : argv)
        entry += "\t" + a;
    return entry;
}

void setInstalledApplicationLookup(std::function<std::string(const std::string&)> lookup) {
    std::lock_guard<std::mutex> g(gLock);
    installedLookup() = std::move(lookup);
}

void setSystemHook(std::function<int(const std::string&)> hook) {
    std::lock_guard<std::mutex> g(gLock);
    gHook = std::move(hook);
}

std::vector<std::string> systemCommands() {
    std::lock_guard<std::mutex> g(gLock);
    return {gCommands.begin(), gCommands.end()};
}

void clearSystemCommands() {
    std::lock_guard<std::mutex> g(gLock);
    gCommands.clear();
}

void waitForLaunchedPrograms() {
    std::vector<pid_t> launched;
    {
        std::lock_guard<std::mutex> g(gLock);
        // The pids are taken under the lock and waited for without it. Programs launched after the
        // swap are not waited for here.
        launched.swap(gLaunched);
    }
    for (pid_t pid : launched) {
        int status;
        // The wait is retried only on EINTR. Any other error, such as a pid already reaped, ends
        // the wait for that pid.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace hx::sys

// In place of the C library's: never a shell (HXShell.h).
int system(const char* command) {
    if (!command) return 0;
    std::function<int(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> g(hx::sys::gLock);
        // Recorded before the hook check, so hooked commands appear in systemCommands too.
        hx::sys::gCommands.push_back(command);
        if (hx::sys::gCommands.size() > hx::sys::kRecordedCommands) hx::sys::gCommands.pop_front();
        // The hook is copied and called outside the lock, so it may itself call system() or
        // setSystemHook without deadlocking.
        hook = hx::sys::gHook;
    }
    if (hook) return hook(command);
    return hx::sys::launch(command);
}
