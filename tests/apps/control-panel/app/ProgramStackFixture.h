// The program HXControlPanel in process on the whole simulated stack: the
// bus with the HX-5100 model, the kernel driver, the driver API, the device
// layer and the HAL host, on the virtual clock; the bundle installed where
// runners install it. The program runs a script (a person through the test
// driver) on its main loop; the script's waits let time pass on the machine.
#pragma once

#include "apps/control-panel/app/HXControlPanel.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/TestDriver.h"
#include "platform/coreaudio/HALHost.h"
#include "tests/apps/control-panel/controller/ControllerFixture.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace hx::panel::test {

class ProgramOnTheStack : public PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(installPanelBundle(kPanelInstalledPath, kPanelBundleIdentifier));
        ASSERT_TRUE(hx::coreaudio::HALHost::installBundle(HX_HAL_PLUGIN_BUNDLE));
        hx::coreaudio::HALHostOptions o;
        o.processName = "Korvex HX-5100 M";
        startHalHost(
            host, [&] { settle(); }, o);
    }
    void TearDown() override {
        host.reset();
        PanelFixture::TearDown();
        hx::appkit::setMainBundle(nullptr);
        hx::cf::resetPreferences();
        hx::cf::setMainBundleIdentifier("");
    }

    // Runs the program with the arguments and the script; its exit status.
    // What it printed lands in `out` and `err`.
    int runProgram(std::vector<std::string> args, PanelSession script) {
        const std::string exe = installedPanelExecutable();
        std::vector<const char*> argv{exe.c_str()};
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        PanelRunHooks hooks;
        hooks.script = std::move(script);
        hooks.idle = [this](double seconds) { settle(std::max(1, int(seconds / 0.005))); };
        ::testing::internal::CaptureStderr();
        int status = -1;
        out = printed([&] { status = hxControlPanelMain(int(argv.size()), argv.data(), hooks); });
        err = ::testing::internal::GetCapturedStderr();
        // A failure inside the script was printed into the capture: shown
        // again, with its lines.
        if (HasFailure()) {
            std::istringstream lines(out);
            int show = 0;
            for (std::string l; std::getline(lines, l);) {
                if (l.find("Failure") != std::string::npos) show = 8;
                if (show > 0 && show--) std::fprintf(stderr, "%s\n", l.c_str());
            }
        }
        return status;
    }
    // Lets the machine run until the controller counts the unit connected
    // (or about two seconds passed).
    static bool waitConnected(PanelSessionContext& ctx) {
        for (int i = 0; i < 40 && !ctx.controller->_deviceConnected; ++i)
            ctx.idle(0.05);
        return ctx.controller->_deviceConnected;
    }
    // Every control request the kernel served, summed.
    uint64_t servedTotal() {
        std::lock_guard<std::mutex> g(mServedLock);
        uint64_t n = 0;
        for (const auto& [code, count] : mServed)
            n += count;
        return n;
    }
    std::string domainFile(const std::string& domain) const {
        return hx::path::map(hx::path::userPreferencesFolder()) + "/" + domain + ".plist";
    }

    std::unique_ptr<hx::coreaudio::HALHost> host;
    std::string out, err;
};

} // namespace hx::panel::test
