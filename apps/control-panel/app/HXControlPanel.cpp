/*
 * Runs the control panel as a program. It parses the command line, checks the root and the
 * display, registers the bundle the executable lies in, and then hands control to
 * NSApplicationMain. A session, named on the command line or passed in as a hook script, hangs on
 * a main-loop source that the launch signals, so performSession runs once with the window and
 * delegate in place and then terminates the application. A HAL host is loaded beside the
 * application unless the process already has one. The source and host are released after the main
 * loop returns, and the application state is reset before and after, so a further in-process call
 * starts anew.
 */
#include "apps/control-panel/app/HXControlPanel.h"

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "libs/core/QnInit.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/TestDriver.h"
#include "platform/appkit/X11Window.h"
#include "platform/base/HXPath.h"
#include "platform/cf/CFPlugIn.h"
#include "platform/cf/CFRunLoop.h"
#include "platform/cf/HXCF.h"
#include "platform/coreaudio/HALHost.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

namespace hx::panel {

using namespace hx::appkit;
namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "HXControlPanel";

void usage() {
    std::printf("usage: %s [--headless] [--session NAME] [--help]\n"
                "  --headless      no window on the X server, even with DISPLAY set\n"
                "  --session NAME  headless; the test driver runs the session NAME on the\n"
                "                  main loop, then the program ends (sessions:",
                kName);
    // The session list is read from the registry when this is called, so it names whatever the
    // registration objects have added by then.
    for (const std::string& n : panelSessionNames())
        std::printf(" %s", n.c_str());
    std::printf(")\n"
                "  --help          this text\n"
                "With --headless or --session the preferences are a domain of their own,\n"
                "emptied at start. Other arguments are ignored.\n");
}

struct Options {
    bool headless = false;
    bool help = false;
    std::string session;
    std::vector<std::string> arguments;
};

// The options, or the exit status of a refused command line (the line
// printed).
std::optional<int> parse(int argc, const char** argv, Options& o) {
    // Arguments are read left to right, and a later --session replaces an earlier one. A lone "-"
    // is a plain argument, since only strings longer than one character that start with '-' are
    // options. Example: "--session headless x" gives session "headless", headless true and
    // arguments {"x"}.
    for (int i = 1; i < argc; ++i) {
        // A null argv entry reads as an empty string, which then lands in the arguments.
        const std::string a = argv[i] ? argv[i] : "";
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--help") {
            o.help = true;
        } else if (a == "--session") {
            // --session as the last argument (i + 1 == argc) is refused with status 2 instead of
            // reading past argv.
            if (i + 1 >= argc || !argv[i + 1]) {
                std::fprintf(stderr, "%s: --session needs a session name\n", kName);
                return 2;
            }
            o.session = argv[++i];
            if (!findPanelSession(o.session)) {
                std::fprintf(stderr, "%s: no session named %s\n", kName, o.session.c_str());
                return 2;
            }
            // Naming a session implies headless even without --headless.
            o.headless = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s (--help lists the options)\n", kName,
                         a.c_str());
            return 2;
        } else {
            o.arguments.push_back(a);
        }
    }
    return std::nullopt;
}

// The program's own file: its path as started, else the running image.
fs::path ownExecutable(const char* argv0) {
    std::error_code ec;
    // Only a path that contains '/' is resolved against the working directory. A bare name was
    // found through PATH, so the process image link is read instead; that gives an empty path,
    // with ec set, where it cannot be read.
    if (argv0 && std::string(argv0).find('/') != std::string::npos)
        return fs::absolute(argv0, ec).lexically_normal();
    return fs::read_symlink("/proc/self/exe", ec);
}

// Finds and registers the bundle the executable lies in; its other-system
// path, or empty (the line printed).
bool openOwnBundle(const fs::path& exe) {
    const fs::path macos = exe.parent_path();
    const fs::path contents = macos.parent_path();
    // Example: ".../HXControlPanel.app/Contents/MacOS/HXControlPanel" gives macos
    // ".../Contents/MacOS" and contents ".../Contents"; both names must match exactly.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") {
        std::fprintf(stderr, "%s: %s is not in a bundle (<name>.app/Contents/MacOS)\n", kName,
                     exe.c_str());
        return false;
    }
    const std::string bundle = contents.parent_path().string();
    const std::string root = hx::path::root() + "/";
    if (bundle.compare(0, root.size(), root) != 0) {
        std::fprintf(stderr, "%s: its bundle %s is not under the root %s\n", kName, bundle.c_str(),
                     hx::path::root().c_str());
        return false;
    }
    // The registered path keeps the slash after the root. With root "/r" and bundle
    // "/r/Applications/X.app", root is "/r/" (size 3), so substr(2) yields "/Applications/X.app".
    CFBundleRef b = hx::cf::registerBundle(bundle.substr(root.size() - 1));
    if (!b) {
        std::fprintf(stderr, "%s: no bundle at %s (Contents/Info.plist with an identifier)\n",
                     kName, bundle.c_str());
        return false;
    }
    setMainBundle(b);
    return true;
}

// A run's own preference domain, emptied: nothing of a person's domain is
// read or written.
void useOwnDomain() {
    // The identifier is switched first so the preferences code uses the session domain. Its plist
    // is then deleted (a missing file is ignored through ec) and cached preferences are dropped.
    hx::cf::setMainBundleIdentifier(kPanelSessionDomain);
    std::error_code ec;
    fs::remove(hx::path::map(hx::path::userPreferencesFolder()) + "/" + kPanelSessionDomain +
                   ".plist",
               ec);
    hx::cf::resetPreferences();
}

// A description is an array of object entries (as the loader reads it).
bool descriptionReadable(const char* name) {
    Ref<CFStringRef> path =
        NSBundle::mainBundle()->pathForResource(stringWithUTF8(name), CFSTR("plist"));
    // This is false both when the resource is absent and when its plist does not read as an array.
    return path && arrayWithContentsOfFile(path);
}

// The script of a run, performed once from a source the launch signals.
struct SessionRun {
    const PanelSession* script = nullptr;
    PanelSessionContext context;
    int status = 0;
};

void performSession(void* info) {
    auto* run = static_cast<SessionRun*>(info);
    // The script is taken and cleared, so a second signal of the source performs nothing.
    const PanelSession* script = std::exchange(run->script, nullptr);
    // An application already terminated, for example by a signal, ends this without touching the
    // status.
    if (!script || NSApp->isTerminated()) return;
    PanelSessionContext& ctx = run->context;
    ctx.controller = objectAs<QnHX5100AppDelegate>(NSApp->delegate());
    ctx.window = NSApp->mainWindow();
    std::optional<TestDriver> driver;
    // The driver lives only for this call, and ctx.driver and the default idle point into it, so
    // nothing may keep them after the script returns.
    if (ctx.window) driver.emplace(ctx.window);
    ctx.driver = driver ? &*driver : nullptr;
    // A hook's idle is kept. Otherwise idling turns the driver, and without a window it does
    // nothing.
    if (!ctx.idle)
        ctx.idle = [&driver](double s) {
            if (driver) driver->runFor(s);
        };
    // Without a window or controller the script is not run; ctx.fail records what is missing and
    // yields false.
    const bool ok =
        ctx.window && ctx.controller ? (*script)(ctx) : ctx.fail("the window and its controller");
    // A script that itself terminated the application ends the run here with no error line and
    // status 0.
    if (NSApp->isTerminated()) return;
    if (!ok) {
        std::fprintf(stderr, "%s: session %s failed: %s\n", kName, ctx.name.c_str(),
                     ctx.failure.c_str());
        run->status = 1;
    }
    // The application is terminated in both outcomes so that NSApplicationMain returns.
    NSApp->terminate(nullptr);
}

} // namespace

int hxControlPanelMain(int argc, const char** argv) {
    return hxControlPanelMain(argc, argv, PanelRunHooks{});
}

int hxControlPanelMain(int argc, const char** argv, const PanelRunHooks& hooks) {
    Options o;
    if (auto refused = parse(argc, argv, o)) return *refused;
    if (o.help) {
        usage();
        return 0;
    }
    if (const std::string why = hx::path::rootProblem(); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
        return 2;
    }
    // A hook script runs off-screen unless it sets onScreen, and --headless always keeps the
    // window off the screen.
    const bool onScreen = !o.headless && (!hooks.script || hooks.onScreen);
    if (onScreen && !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "%s: no display: DISPLAY is not set (--headless runs without one)\n",
                     kName);
        return 1;
    }
    // A program run before in this process ends whole first.
    NSApplication::resetForTesting();
    if (!openOwnBundle(ownExecutable(argc > 0 ? argv[0] : nullptr))) return 1;
    if (o.headless) useOwnDomain();
    if (!descriptionReadable("HX5100Controls")) {
        std::fprintf(stderr, "%s: HX5100Controls.plist is missing or unreadable in the bundle\n",
                     kName);
        // The main bundle is unregistered so that a later in-process call does not find it.
        setMainBundle(nullptr);
        return 1;
    }

    SessionRun run;
    if (hooks.script || !o.session.empty()) {
        // The hook's script wins over --session; the pointer stays valid because hooks outlives
        // NSApplicationMain.
        run.script = hooks.script ? &hooks.script : findPanelSession(o.session);
        run.context.name = hooks.script ? "script" : o.session;
        run.context.arguments = o.arguments;
        const char* out = std::getenv("HX_PANEL_OUTPUT");
        // An empty HX_PANEL_OUTPUT counts as unset.
        run.context.outputFolder = out && *out ? out : ".";
        run.context.idle = hooks.idle;
    }
    CFRunLoopSourceContext context{};
    context.info = &run;
    context.perform = performSession;
    // The source is added even without a script. Nothing signals it then, and the teardown
    // releases it either way.
    CFRunLoopSourceRef session = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), session, kCFRunLoopDefaultMode);
    // The source is signalled only after launching, so performSession finds the window and the
    // delegate.
    if (run.script) NSApp->setAfterLaunching([session] { CFRunLoopSourceSignal(session); });

    // The audio hardware interface of this process: the HAL host with the
    // installed HAL plug-in, as every program of the other system has it,
    // over this process's one platform. A host already loaded here (a test
    // that runs the program in its own process) is the one used.
    std::unique_ptr<hx::coreaudio::HALHost> hal;
    // There are three cases. A host already present is used as it is. With no plug-in of the HAL
    // type installed, none is loaded and a line says so. Otherwise a host is made and loaded, and
    // it is dropped with a line if load returns nonzero.
    if (!hx::coreaudio::currentHALHost() &&
        hx::cf::plugInsForType(hx::coreaudio::kHALPlugInFolder, kAudioHardwarePlugInTypeID)
            .empty()) {
        std::printf("%s: no HAL plug-in installed: no audio hardware interface\n", kName);
    } else if (!hx::coreaudio::currentHALHost()) {
        hx::coreaudio::HALHostOptions ho;
        ho.runMainLoop = false; // the program's main loop is NSApplicationMain's
        hal = std::make_unique<hx::coreaudio::HALHost>(ho);
        if (const OSStatus s = hal->load(); s != 0) {
            std::printf("%s: no audio hardware interface: the HAL plug-in did not load (%d)\n",
                        kName, int(s));
            hal.reset();
        }
    }

    Core::init("HX5100 Control Panel");
    NSApp->setTerminatesOnSignals(true);
    // Off-screen the callback returns true once the window is ordered front. On-screen it returns
    // false after naming DISPLAY when showOnScreen fails.
    const int status = NSApplicationMain(argc, argv, [&](NSWindow* window) {
        window->orderFront();
        if (!onScreen) return true;
        if (showOnScreen(window)) return true;
        std::fprintf(stderr, "%s: no display: the X server of DISPLAY=%s does not answer\n", kName,
                     std::getenv("DISPLAY"));
        return false;
    });
    // The source is invalidated before release so that no later signal performs on run, which
    // lives on this stack.
    CFRunLoopSourceInvalidate(session);
    CFRelease(session);
    if (hal) hal->unload();
    hal.reset();
    // Nothing of this run answers a later one.
    NSApplication::resetForTesting();
    // A nonzero status from NSApplicationMain comes first; otherwise the session's status (1 after
    // a failed script) is returned.
    return status ? status : run.status;
}

bool installPanelApplication(const std::string& builtBundle) {
    std::error_code ec;
    const fs::path to = hx::path::map(kPanelInstalledPath);
    // The old bundle is removed first so that the copy does not merge into it. The copy runs only
    // when the parent folder could be made.
    fs::remove_all(to, ec);
    fs::create_directories(to.parent_path(), ec);
    if (!ec) fs::copy(builtBundle, to, fs::copy_options::recursive, ec);
    if (ec)
        std::fprintf(stderr, "%s: cannot install %s: %s\n", kName, builtBundle.c_str(),
                     ec.message().c_str());
    return !ec;
}

std::string installedPanelExecutable() {
    // The path is mapped through the root, as the install's is.
    return hx::path::map(std::string(kPanelInstalledPath) + "/Contents/MacOS/" +
                         kPanelExecutableName);
}

} // namespace hx::panel
