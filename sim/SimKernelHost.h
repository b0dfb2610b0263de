// hxsim's kernel host mode: boots the machine and serves its kernel to other
// processes until SIGTERM.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "sim/harness/kernel/HarnessMachine.h"
#include "platform/iokit/MachineControlClient.h"
#include "sim/SimOptions.h"

namespace hx::sim {

class CaptureReplay;

// Boots the machine with the options (paced), listens at socketPath (a path
// of the other system, under the path root), prints
// "kernel host ready at <path>" and serves until SIGTERM or SIGINT. The exit
// code: 0 after a clean stop, 1 when the machine or the socket failed.
int runKernelHost(const std::string& socketPath, const Options& options);

// A kernel host run as this hxsim's child (--transport process): it boots
// the machine with the run's options, and this process's user-side IOKit
// calls go to it from then on. Machine control reaches the machine's facts.
class KernelHostChild {
public:
    KernelHostChild() = default;
    ~KernelHostChild(); // stop()
    // SIGTERM, then waits for the child; nothing once it ended.
    void stop();
    KernelHostChild(const KernelHostChild&) = delete;
    KernelHostChild& operator=(const KernelHostChild&) = delete;

    // Starts the child and waits for its ready line; false with error set.
    bool start(const Options& options, std::string& error);
    // The machine's facts as machine control's statistics give them; empty
    // when the statistics did not answer, which factsError() then names.
    hx::harness::MachineFacts facts();
    // Why a statistics read of this run failed (the first one), or empty:
    // a run whose machine facts were unreadable cannot pass.
    const std::string& factsError() const { return mFactsError; }
    hx::iokit::MachineControlClient& control() { return mControl; }
    // The host's socket (a path on this machine).
    const std::string& socketPath() const { return mPath; }
    // The file the child's log goes to; empty when it could not be made.
    const std::string& logPath() const { return mLog; }
    // The replay fault (--replay-from) in the child's device model.
    CaptureReplay* captureReplay();

private:
    class ChildReplay;
    std::shared_ptr<CaptureReplay> mReplay; // made on first use
    pid_t mPid = -1;
    std::string mPath;
    std::string mLog;
    hx::iokit::MachineControlClient mControl;
    std::string mFactsError;
};

} // namespace hx::sim
