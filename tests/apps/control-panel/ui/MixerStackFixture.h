// The panel on the whole simulated stack in process: the bus with the
// HX-5100 model, the kernel driver, the driver API, the device layer and the
// HAL host, the controller and the panel's bundle with its real
// descriptions, on the virtual clock, connected with no preferences and the
// mixer pane shown. A person acts through the test driver in the rendered
// window.
#pragma once

#include "apps/control-panel/core/dsp/QnBlubberData.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnEffectsSwitcherGroup.h"
#include "apps/control-panel/ui/QnChannelPair.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnMasterChannels.h"
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnMonMix.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/TestDriver.h"
#include "platform/cf/HXCF.h"
#include "platform/coreaudio/HALHost.h"
#include "platform/iokit/HXIOKit.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/kern/OSContainers.h"
#include "tests/apps/control-panel/controller/ControllerFixture.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

namespace hx::panel::test {

using namespace hx::appkit;

inline constexpr const char* kStackApp = "/Applications/HX5100 Control Panel.app";

class MixerOnTheStack : public PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(installPanelBundle(kStackApp, kPanelDomain));
        CFBundleRef bundle = hx::cf::registerBundle(kStackApp);
        ASSERT_NE(bundle, nullptr);
        setMainBundle(bundle);
        hx::cf::setMainBundleIdentifier(kPanelDomain);
        ASSERT_TRUE(hx::coreaudio::HALHost::installBundle(HX_HAL_PLUGIN_BUNDLE));
        startHalHost(host, [&] { settle(); });
        if (HasFatalFailure()) return;
        launch();
    }
    // A new window and controller, which reads what is stored and connects,
    // shown on the mixer pane.
    void launch() {
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 1000, 720));
        window->orderFront();
        beforeLaunch();
        if (HasFatalFailure()) return;
        launchPrinted = printed([&] {
            c = objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
            c->applicationDidFinishLaunching(nullptr);
            settle();
        });
        ASSERT_TRUE(c->_deviceConnected);
        c->gotoPaneWithId(1);
        mixer = objectAs<QnHX5100MixerPane>(c->_mixerPane.get());
        ASSERT_NE(mixer, nullptr);
        ASSERT_EQ(mixer->superview(), window->contentView());
        driver.emplace(window.get());
        step([] {});
    }
    // What a case sets up on the machine before the panel starts.
    virtual void beforeLaunch() {}
    // What the last launch printed: the controller's start, its reading of
    // the preferences and its connection.
    std::string launchPrinted;
    void TearDown() override {
        if (c) {
            c->_deviceConnected = NO;
            if (mixer) mixer->setEnabled(false);
            c->release();
            c = nullptr;
        }
        host.reset();
        window.reset();
        setMainBundle(nullptr);
        PanelFixture::TearDown();
        hx::cf::setMainBundleIdentifier("");
    }
    // A person's action, then the loop and the machine until quiet.
    template <class F> void step(F f) {
        printed([&] {
            f();
            driver->pass();
            settle();
        });
    }
    // The unit unplugged and plugged again with its USB road refused once:
    // the driver's road comes up alone.
    void replugWithTheUSBRoadHeldBack() {
        auto unit = harness->model();
        const uint8_t port = harness->port();
        step([&] { harness->bus()->unplug(port); });
        ASSERT_FALSE(c->_deviceConnected);
        hx::iokit::refuseNextPlugIn(kIOReturnNoResources);
        step([&] { harness->bus()->plug(unit, port); });
        ASSERT_TRUE(c->_driverConnected);
        ASSERT_FALSE(c->_usbConnected);
    }
    std::vector<hx::usb::TraceEntry> writes(std::uint8_t request) {
        return requests(model(), request);
    }
    std::uint16_t word(const std::array<std::uint8_t, 64>& b, std::size_t at) {
        return std::uint16_t(b[at] << 8 | b[at + 1]);
    }
    std::uint16_t word(std::size_t at) { return word(model().mixerBuffer(), at); }
    // The handle's centre of a fader, in its own coordinates.
    NSPoint handle(QnLevelSlider* f) {
        const NSRect k = f->sliderCell()->knobRectFlipped(f->isFlipped());
        return NSMakePoint(k.origin.x + k.size.width / 2, k.origin.y + k.size.height / 2);
    }
    void dragFader(QnLevelSlider* f, int points) {
        ASSERT_TRUE(driver->drag(f, 0, -points, points, handle(f))) << driver->failure();
    }
    QnUnlinkedChannel* analog1() { return mixer->analog12CP()->left(); }
    QnUnlinkedChannel* computer1() { return mixer->computer12CP()->left(); }
    // The mixer's dynamics group button with this effect number.
    QnToggleButton* dynamicsButton(NSInteger effect) {
        auto* g =
            objectAs<QnDynamicEffectorGroup>(mixer->objectWithNameText(CFSTR("dynamicEffects")));
        return g ? objectAs<QnToggleButton>(g->objectWithLocalTag(effect)) : nullptr;
    }
    // A word of the device's live block (the model's last 0x42), -2 if none.
    std::int64_t deviceWord(int w) {
        if (!model().dspBlock()) return -2;
        return std::int64_t(loadBE32(model().dspBlock()->data() + 4 * w));
    }
    // A word in every one of the kernel's six stored blocks; -1 when one
    // differs, -2 when the property is missing.
    std::int64_t kernelWord(int w) {
        OSData* d = OSDynamicCast(OSData, harness->service()->getProperty("ReverbBuffers"));
        if (!d || d->getLength() != 256u * kRateCount) return -2;
        const auto* p = static_cast<const std::uint8_t*>(d->getBytesNoCopy());
        const std::int64_t first = loadBE32(p + 4 * w);
        for (int b = 1; b < kRateCount; ++b)
            if (std::int64_t(loadBE32(p + 256 * b + 4 * w)) != first) return -1;
        return first;
    }

    std::unique_ptr<hx::coreaudio::HALHost> host;
    Ref<NSWindow*> window;
    QnHX5100AppDelegate* c = nullptr;
    QnHX5100MixerPane* mixer = nullptr;
    std::optional<TestDriver> driver;
};

} // namespace hx::panel::test
