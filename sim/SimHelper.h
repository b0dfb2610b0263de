// hxsim --helper: HXHelper as a child of this run against the kernel host
// (--transport process only). It watches the device as it does on the other
// system; the run waits for its connection lines and, once the road's audio
// is done, has machine control send state change 35: the helper's launch starts the control panel
// (the installed bundle, registered with --headless), whose own connection lines follow; a second
// state change 35 finds it running ("is already running"); the panel, then the helper, end with
// SIGTERM.
#pragma once

#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "sim/SimKernelHost.h"
#include "sim/SimReport.h"

namespace hx::sim {

// The panel's process name: its executable's first 16 characters.
inline constexpr const char* kPanelProcessName = "Korvex HX-5100 M";

class HelperChild {
public:
    HelperChild() = default;
    ~HelperChild(); // SIGTERM, then waits for the child
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;

    // Starts HXHelper against the host; its log and standard output go to
    // /var/log/hxhelper.log under the root. Then, on a thread of its own,
    // waits for "usbConnect" and "driverConnect". False with error set when
    // it cannot start.
    bool start(KernelHostChild& host, std::string& error);
    // After the road's audio: state change 35 through machine control (the
    // launch, the panel's connection, the running check, the panel's end),
    // then the child ends (SIGTERM); fills the report's helper lines: the
    // connection lines, each launch command the helper recorded, the panel.
    void finish(Report& report);

private:
    void watch();
    void launchPanel();

    pid_t mPid = -1;
    KernelHostChild* mHost = nullptr;
    std::string mLogPath;
    std::thread mWatcher;
    bool mConnected = false;
    bool mStateChangeSent = false;
    bool mHandled = false; // the launch, or "is already running", logged
    bool mPanelConnected = false;
    pid_t mPanelPid = -1;
    bool mPanelFound = false;
    bool mPanelEnded = false;
};

} // namespace hx::sim
