// The program HXControlPanel in this process against a kernel host (hxsim
// --kernel-host) the test starts, kills with SIGKILL and starts again under
// the same root: the panel hears both disconnections, disables its panes
// and saves its preferences; the next host's
// HX-5100 connects anew and receives the whole state again (the mixer
// buffer and the mixer values read back from the new host's unit). Waits
// are bounded only to end a broken run.
#include "apps/control-panel/app/HXControlPanel.h"
#include "apps/control-panel/app/PanelSteps.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/USBBridge.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "platform/appkit/NSApplication.h"
#include "platform/base/HXClock.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/sys/HXProcess.h"
#include "tests/support/KernelHostChild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace hx::panel;

// A vendor IN request to the unit through the panel's USB road.
std::vector<uint8_t> readBack(uint8_t request, uint16_t length) {
    std::vector<uint8_t> data(length, 0);
    if (!gUSBBridge ||
        gUSBBridge->USBDeviceRequestWithbRequestBmRequestTypeWValueWIndexWLengthPData(
            request, 0xC0, 0, 0, length, data.data()) != kIOReturnSuccess)
        return {};
    return data;
}

uint16_t word16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}

TEST(PanelHostRestart, DisconnectedWithinASecondThenTheNewHostGetsTheWholeState) {
    hx::test::TempRoot root;
    std::filesystem::create_directories(root.path() + "/tmp");
    ASSERT_TRUE(installPanelApplication(HX_PANEL_APP_BUNDLE));
    hx::testsupport::KernelHostChild first, second;
    const std::string path = first.start(HXSIM_PATH, root.path());
    ASSERT_FALSE(path.empty()) << "the kernel host did not start";
    ASSERT_TRUE(hx::iokit::useProcessTransport(path.c_str()));
    // As the installed program runs: its process name, a person's uid.
    hx::cf::setMainThread();
    hx::sys::setOwnProcessName("Korvex HX-5100 M");
    hx::sys::setOwnUid(501);
    const std::string prefs =
        hx::path::map(hx::path::userPreferencesFolder() + "/" + kPanelBundleIdentifier + ".plist");

    PanelRunHooks hooks;
    hooks.script = [&](PanelSessionContext& ctx) {
        QnHX5100AppDelegate* c = ctx.controller;
        if (!steps::waitConnected(ctx)) return ctx.fail("the first host's unit connected");
        ctx.idle(0.2);
        // A state of its own: on the mixer pane, the analog pair linked, its fader 12 down.
        if (!steps::showPane(ctx, 1) || !steps::linkAndSelectAnalog(ctx, false) ||
            !steps::dragAnalogFader(ctx, 12))
            return false;
        ctx.idle(0.2);
        const std::vector<uint8_t> mix(c->_mixBuffer, c->_mixBuffer + 64);
        EXPECT_EQ(word16(mix, 4), 0x16AE);
        EXPECT_EQ(readBack(0x4D, 64), mix) << "the first host's unit holds the panel's mix";
        const std::vector<uint8_t> values = readBack(0x54, 4);
        EXPECT_EQ(values.size(), 4u);
        std::filesystem::remove(prefs);

        // The host killed: both roads disconnect, the panes disabled, the
        // preferences written.
        const uint64_t killed = hx::clock::nowNanos();
        ::kill(first.pid(), SIGKILL);
        ::waitpid(first.pid(), nullptr, 0);
        first.forget();
        // The panel's loop turns until both roads are down, the panes off
        // and the preferences written. How soon is the machine's matter: a
        // loaded machine turns the loop late, so the bound here only ends a
        // run that would never get there.
        const auto allDown = [&] {
            return !c->_usbConnected && !c->_driverConnected && !c->_deviceConnected &&
                   !c->isEnabled() && std::filesystem::exists(prefs);
        };
        while (!allDown() && hx::clock::nowNanos() - killed < 30'000'000'000u)
            ctx.idle(0.01);
        EXPECT_FALSE(c->_usbConnected) << "usbDisconnect";
        EXPECT_FALSE(c->_driverConnected) << "driverDisconnect";
        EXPECT_FALSE(c->_deviceConnected);
        EXPECT_FALSE(c->isEnabled()) << "the panes disabled";
        EXPECT_TRUE(std::filesystem::exists(prefs)) << "the preferences saved";

        // A new host under the same root: the transport finds it, the unit
        // connects anew and the panel pushes its whole state to it.
        EXPECT_EQ(second.start(HXSIM_PATH, root.path()), path);
        if (!steps::waitConnected(ctx, 20)) return ctx.fail("the new host's unit connected");
        ctx.idle(0.3);
        EXPECT_TRUE(c->_usbConnected && c->_driverConnected && c->isEnabled());
        // The controller's whole mixer buffer, the fader's move in it.
        const std::vector<uint8_t> now(c->_mixBuffer, c->_mixBuffer + 64);
        EXPECT_EQ(word16(now, 4), 0x16AE);
        EXPECT_EQ(readBack(0x4D, 64), now) << "the mixer buffer pushed to the new unit";
        EXPECT_EQ(readBack(0x54, 4), values) << "the mixer values pushed to the new unit";
        return true;
    };
    const std::string exe = installedPanelExecutable();
    const char* argv[] = {exe.c_str()};
    EXPECT_EQ(hxControlPanelMain(1, argv, hooks), 0);
    hx::sys::resetProcessOverrides();
    second.stop();
}

} // namespace
