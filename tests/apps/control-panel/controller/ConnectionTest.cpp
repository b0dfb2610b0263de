// The controller on the simulated machine: the stack, the HAL host with the
// HAL plug-in, the HX-5100 model, a recording interface loader and
// recording stand-in panes; the test's thread runs the main loop on the
// virtual clock.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "abi/ProductIdentities.h"
#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "device/OSXAsioRegistry.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "driver/engine/stream/DriverData.h"
#include "device/ZrOSXDevice.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSControl.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSWindow.h"
#include "platform/base/HXClock.h"
#include "platform/cf/HXCF.h"
#include "platform/coreaudio/HALHost.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/kern/OSContainers.h"
#include "platform/coreaudio/HALHostCalls.h"
#include "sim/harness/kernel/HarnessClient.h"
#include "tests/apps/control-panel/controller/ControllerFixture.h"
#include "tests/apps/control-panel/controller/ToneThroughFader.h"
#include "tests/apps/control-panel/core/PanelFixture.h"

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

// Every call a stand-in pane or display received, by selector, in order.
std::vector<std::string>& paneCalls() {
    static std::vector<std::string> calls;
    return calls;
}

// What the panes were handed of the preferences, in order: "<pane> save" for
// each savePrefsTo:, "<pane> read <what>" for each readPrefsFrom: (nil, or
// the entry the pane saved under its name).
std::vector<std::string>& prefsCalls() {
    // Shared in the same way as paneCalls and cleared in the same SetUp; kept apart from it so
    // preference traffic never changes the pane-call counts.
    static std::vector<std::string> calls;
    return calls;
}

// One class stands in for every pane, group, tab, strip and display the controller reaches. Each
// selector registered in paneClass does one of four things: records "<name> <call>" in paneCalls,
// records preference traffic in prefsCalls, returns a fixed value, or looks up a named child.
class StandInPane : public NSView {
    HX_OBJECT(StandInPane, NSView)
public:
    // Every record is prefixed with the object's own name, so the mixer pane's disable reads
    // "mixerPane setEnabled: NO"; the tests count these exact strings, so the wording must not
    // change.
    void note(const std::string& s) { paneCalls().push_back(name + " " + s); }
    void setEnabled(bool b) { note(std::string("setEnabled: ") + (b ? "YES" : "NO")); }
    void setProductID(int v) { note("setProductID: " + std::to_string(v)); }
    void setMode(int v) { note("setMode: " + std::to_string(v)); }
    void updateMode(int v) { note("updateMode: " + std::to_string(v)); }
    void setActivated(bool b) { note(std::string("setActivated: ") + (b ? "YES" : "NO")); }
    // Fixed answers for the master values; the connection test expects the controller's
    // _masterFaderValue to be 1.0 after a launch, the value returned here.
    float masterFaderValue() { return 1.0f; }
    float masterSendValue() { return 0.5f; }
    float masterReturnValue() { return 0.25f; }
    // Registered as both infosDisplay and statusDisplay, so text sent to either display is
    // recorded under this pane's own name.
    id display() { return this; }
    // Registered for the firmware, driver and product-string setters, so all three record the same
    // "text <string>" form and are told apart only by their text.
    void setText(CFStringRef s) { note("text " + utf8String(s)); }
    void setUSBConnection(bool b) { note(std::string("setUSBConnection: ") + (b ? "1" : "0")); }
    void updateClockSource(int c) { note("updateClockSource: " + std::to_string(c)); }
    void reset() { note("reset"); }
    int sampleClockSourceValue() { return 0; }
    // Only the rate is recorded; width and input status are dropped, so the clock-source test's
    // "updateSampleRate: 44100" matches whatever the other two arguments are.
    void updateSampleRate(int r, int, int) { note("updateSampleRate: " + std::to_string(r)); }
    void updateFields(int r, int, int, int) { note("updateFields: " + std::to_string(r)); }
    void setMonMixValue(int v) { note("setMonMixValue: " + std::to_string(v)); }
    // The pane takes the marker's x first, then whether it shows.
    void setDynamicPositionAt(double x, bool shown) {
        // int(x) truncates toward zero, so a fractional position is recorded by its whole part;
        // the selection test expects 120 for a sender framed at x 100 with width 40.
        note("setDynamicPositionAt:to: " + std::to_string(int(x)) + (shown ? " YES" : " NO"));
    }
    void updateGpioConfig(int v) { note("updateGpioConfig: " + std::to_string(v)); }
    // A saving view: one entry under its name.
    void savePrefsTo(id defaults) {
        prefsCalls().push_back(name + " save");
        if (defaults && CFGetTypeID(defaults) == CFDictionaryGetTypeID())
            CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(defaults)),
                                 stringWithCString(name.c_str()).get(),
                                 stringWithCString(("saved by " + name).c_str()).get());
    }
    // The record carries what the pane was handed: "nil" for a null or non-dictionary argument,
    // "no entry" when the key is missing or not a string, otherwise the stored string.
    void readPrefsFrom(id defaults) {
        std::string what = "nil";
        if (defaults && CFGetTypeID(defaults) == CFDictionaryGetTypeID()) {
            id entry = CFDictionaryGetValue(static_cast<CFDictionaryRef>(defaults),
                                            stringWithCString(name.c_str()).get());
            what =
                entry && CFGetTypeID(entry) == CFStringGetTypeID() ? utf8String(entry) : "no entry";
        }
        prefsCalls().push_back(name + " read " + what);
    }
    // std::to_string prints each float with six decimals, so a record reads like "levels 0.500000
    // 0.250000".
    void levels(float l, float r) { note("levels " + std::to_string(l) + " " + std::to_string(r)); }
    id self() { return this; }
    void switchOff() { note("switchOff"); }
    void resetEffects() { note("resetEffects"); }
    void resetMixer(int kind) { note("resetMixer: " + std::to_string(kind)); }
    void switchEffectWithName(CFStringRef n, bool on) {
        note("switchEffectWithName:to: " + utf8String(n) + (on ? " YES" : " NO"));
    }
    // Null for any name not created by standIn with this object as parent; the named accessors
    // below all go through here.
    id child(const char* n) {
        auto it = children.find(n);
        return it == children.end() ? nullptr : static_cast<id>(it->second.get());
    }
    id reverbGroup() { return child("reverbGroup"); }
    id dynamicsGroup() { return child("dynamicsGroup"); }
    id sendTab() { return child("sendTab"); }
    id dynamicTab() { return child("dynamicTab"); }
    id analog12CP() { return child("analog12CP"); }
    id digital12CP() { return child("digital12CP"); }
    id computer12CP() { return child("computer12CP"); }
    id computer34CP() { return child("computer34CP"); }
    id masterChannel() { return child("masterChannel"); }
    // The by-name lookup answers from the same map as child(); the effects pane's dynamicEffects
    // and sendEffects have no accessor selector, so they can be reached only this way.
    NSView* objectWithName(const std::string& n) override {
        auto it = children.find(n);
        return it == children.end() ? nullptr : it->second.get();
    }
    // Set once by standIn; it is the prefix of every record and the key under which savePrefsTo
    // writes.
    std::string name;
    // Holds owning references, so each child lives as long as its parent, not just as long as the
    // parent's view list keeps it.
    std::map<std::string, Ref<StandInPane*>> children;
};

// Maps the controller's selectors onto the members above. Several selectors share one member: both
// display getters, and the three text setters. The ScopedClass built from it keeps the class
// registered only for the fixture's lifetime.
ClassInfo paneClass() {
    return ClassDef<StandInPane>("StandInPane", "NSView")
        .method("setEnabled:", &StandInPane::setEnabled)
        .method("setProductID:", &StandInPane::setProductID)
        .method("setMode:", &StandInPane::setMode)
        .method("updateMode:", &StandInPane::updateMode)
        .method("setActivated:", &StandInPane::setActivated)
        .method("masterFaderValue", &StandInPane::masterFaderValue)
        .method("masterSendValue", &StandInPane::masterSendValue)
        .method("masterReturnValue", &StandInPane::masterReturnValue)
        .method("infosDisplay", &StandInPane::display)
        .method("statusDisplay", &StandInPane::display)
        .method("setFirmwareVersion:", &StandInPane::setText)
        .method("setDriverVersion:", &StandInPane::setText)
        .method("setProductString:", &StandInPane::setText)
        .method("setUSBConnection:", &StandInPane::setUSBConnection)
        .method("updateClockSource:", &StandInPane::updateClockSource)
        .method("reset", &StandInPane::reset)
        .method("sampleClockSourceValue", &StandInPane::sampleClockSourceValue)
        .method("updateSampleRate:sampleWidth:digitalInputStatus:", &StandInPane::updateSampleRate)
        .method("updateFields:sampleWidth:digitalInputStatus:currentClock:",
                &StandInPane::updateFields)
        .method("setMonMixValue:", &StandInPane::setMonMixValue)
        .method("setDynamicPositionAt:to:", &StandInPane::setDynamicPositionAt)
        .method("updateGpioConfig:", &StandInPane::updateGpioConfig)
        .method("savePrefsTo:", &StandInPane::savePrefsTo)
        .method("readPrefsFrom:", &StandInPane::readPrefsFrom)
        .method("updateLevelsLeft:right:", &StandInPane::levels)
        .method("switchOff", &StandInPane::switchOff)
        .method("resetEffects", &StandInPane::resetEffects)
        .method("resetMixer:", &StandInPane::resetMixer)
        .method("switchEffectWithName:to:", &StandInPane::switchEffectWithName)
        .method("reverbGroup", &StandInPane::reverbGroup)
        .method("dynamicsGroup", &StandInPane::dynamicsGroup)
        .method("sendTab", &StandInPane::sendTab)
        .method("dynamicTab", &StandInPane::dynamicTab)
        .method("analog12CP", &StandInPane::analog12CP)
        .method("digital12CP", &StandInPane::digital12CP)
        .method("computer12CP", &StandInPane::computer12CP)
        .method("computer34CP", &StandInPane::computer34CP)
        .method("masterChannel", &StandInPane::masterChannel)
        .take();
}

// A stand-in under a name, and as a named subview of its parent.
Ref<StandInPane*> standIn(const std::string& name, StandInPane* parent = nullptr) {
    // Created through the registered class name, so this works only while the ScopedClass built
    // from paneClass is alive.
    Ref<StandInPane*> p(objectAs<StandInPane>(allocInit("StandInPane")));
    p->name = name;
    // Gives the view an object name as well, so lookups by name on the view side find it too.
    p->setObjectName(name);
    // A child is entered both in the view tree and in the parent's children map, so both child()
    // and objectWithName find it.
    if (parent) {
        parent->addSubview(p.get());
        parent->children[name] = p;
    }
    return p;
}

// The loader: three panes under their names.
class StandInLoader : public NSObject {
    HX_OBJECT(StandInLoader, NSObject)
public:
    void setDepth(int) {}
    void setDelegate(id) {}
    // Records "load <name>" with " in view" only for a non-null view; StartUnplugged expects
    // exactly one "load HX5100Controls in view" per launch.
    void load(CFStringRef name, NSView* view) {
        paneCalls().push_back("load " + utf8String(name) + (view ? " in view" : ""));
        // Each load builds a fresh list, so a second load replaces the panes from the first;
        // kCFTypeArrayCallBacks makes the array retain each entry dictionary.
        list.reset(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        // Always three panes, in this order; each gets only the children the controller asks it
        // for.
        for (const char* n : {"settingsPane", "mixerPane", "effectsPane"}) {
            Ref<StandInPane*> p = standIn(n);
            const std::string pane = n;
            // The mixer pane's seven named children, reached through the matching accessor
            // selectors.
            if (pane == "mixerPane")
                for (const char* k : {"reverbGroup", "dynamicsGroup", "analog12CP", "digital12CP",
                                      "computer12CP", "computer34CP", "masterChannel"})
                    standIn(k, p.get());
            // dynamicEffects and sendEffects have no accessor and are found by name; sendTab and
            // dynamicTab have their own selectors.
            if (pane == "effectsPane")
                for (const char* k : {"dynamicEffects", "sendEffects", "sendTab", "dynamicTab"})
                    standIn(k, p.get());
            // Each list entry is a dictionary with "Name" (the pane's name) and "Object" (the pane
            // itself), the shape objectsList hands back to the controller.
            Ref<CFMutableDictionaryRef> e(CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
            CFDictionarySetValue(e, CFSTR("Name"), stringWithCString(n).get());
            CFDictionarySetValue(e, CFSTR("Object"), static_cast<id>(p.get()));
            CFArrayAppendValue(list, e.get());
        }
    }
    // Handed back without a new reference; the loader's list keeps ownership.
    CFArrayRef objectsList() { return list.get(); }
    Ref<CFMutableArrayRef> list;
};

// Per-test stack for the controller: SetUp installs the HAL plug-in bundle, starts a HAL host, and
// opens a window. Each test then calls launch, which creates the controller and runs
// applicationDidFinishLaunching: on the virtual clock.
class ConnectedController : public PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        // If PanelFixture::SetUp fails fatally, the stack is half built; going on would act on it.
        if (HasFatalFailure()) return;
        // Kept for the whole test and cleared as the last step of TearDown, so the user defaults
        // read and written here stay under kPanelDomain.
        hx::cf::setMainBundleIdentifier(kPanelDomain);
        paneCalls().clear();
        prefsCalls().clear();
        ASSERT_TRUE(hx::coreaudio::HALHost::installBundle(HX_HAL_PLUGIN_BUNDLE));
        // The settle callback moves the virtual clock while the host starts; an ASSERT inside
        // startHalHost returns only from that helper, hence the HasFatalFailure check after it.
        startHalHost(host, [&] { settle(); });
        if (HasFatalFailure()) return;
        // A 400 by 300 window ordered front; the pane test checks its first responder.
        window.reset(new NSWindow());
        window->initWithContentRect(NSMakeRect(0, 0, 400, 300));
        window->orderFront();
    }
    void TearDown() override {
        // The controller goes first, while the HAL host and the window it used still exist; c is
        // nulled so nothing later touches the released object.
        if (c) {
            c->_deviceConnected = NO; // nothing more to push
            c->release();
            c = nullptr;
        }
        host.reset();
        window.reset();
        PanelFixture::TearDown();
        // Cleared only after PanelFixture::TearDown, so the base teardown still runs under the
        // panel domain.
        hx::cf::setMainBundleIdentifier("");
    }
    // applicationDidFinishLaunching: and what follows on the loop.
    std::string launch() {
        // printed captures the standard output of the lambda and returns it; settle lets the work
        // queued on the loop by the launch finish before the output is returned.
        return printed([&] {
            // The reference from allocInit is the fixture's; TearDown releases it.
            c = objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
            c->applicationDidFinishLaunching(nullptr);
            settle();
        });
    }
    // Exact matches only, so "mixerPane setActivated: YES" does not count "mixerPane setActivated:
    // NO".
    size_t calls(const std::string& what) {
        return size_t(std::count(paneCalls().begin(), paneCalls().end(), what));
    }
    // The DSP blocks the model received (0x42 out) and was asked for (in).
    size_t blocksSent() { return requests(model(), 0x42, 0x40).size(); }
    size_t blocksRead() { return requests(model(), 0x42, 0xC0).size(); }
    // Every 0x4D request the model has received; comparing the count before and after an action
    // shows whether the mixer buffer was written.
    std::vector<hx::usb::TraceEntry> mixerWrites() { return requests(model(), 0x4D); }

    ScopedClass pane{paneClass()};
    ScopedClass loader{ClassDef<StandInLoader>("QnInterfaceLoader", "NSObject")
                           .method("setDepth:", &StandInLoader::setDepth)
                           .method("setDelegate:", &StandInLoader::setDelegate)
                           .method("loadContentFile:inView:", &StandInLoader::load)
                           .method("objectsList", &StandInLoader::objectsList)};
    // Tests reset it to run with no HAL host, or to restart it under another release.
    std::unique_ptr<hx::coreaudio::HALHost> host;
    Ref<NSWindow*> window;
    // Non-owning pointer to the controller; the reference it points through is released in
    // TearDown.
    QnHX5100AppDelegate* c = nullptr;
};

TEST_F(ConnectedController, StartUnpluggedWaitsDisabledOnTheStoredPane) {
    // The unplug is settled before launch, so the controller starts with no unit present.
    unplug(harness->port());
    settle();
    launch();
    // The controls are loaded once even though no unit is present, the mixer pane is disabled, and
    // the settings pane (id 0) stays current.
    EXPECT_EQ(calls("load HX5100Controls in view"), 1u);
    EXPECT_EQ(calls("mixerPane setEnabled: NO"), 1u);
    EXPECT_FALSE(c->_enabled);
    EXPECT_FALSE(c->_deviceConnected);
    EXPECT_EQ(c->_state, kStateDisabled);
    EXPECT_EQ(c->_currentPaneId, 0);
    EXPECT_EQ(c->_currentPane, c->_settingsPane.get());
    // The fixture's identity values still name the HX-5100, and the HAL bridge exists although no
    // unit is connected.
    EXPECT_EQ(vendorID, kKorvexVendorID);
    EXPECT_EQ(productID, kKorvexHX5100ProductID);
    EXPECT_NE(gHALBridge, nullptr);
}

TEST_F(ConnectedController, BothRoadsConnectAndPushTheModel) {
    const std::string out = launch();
    // At least one "NO" line and exactly one "YES" line: the device counts as connected only once,
    // however many interfaceAdded calls come.
    EXPECT_NE(out.find("interfaceAdded...NO.\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "interfaceAdded...YES.\n"), 1u) << out;
    ASSERT_TRUE(c->_deviceConnected);
    EXPECT_TRUE(c->_enabled);
    EXPECT_EQ(c->_state, c->_mixerMode);
    EXPECT_EQ(calls("mixerPane setProductID: " + std::to_string(kKorvexHX5100ProductID)), 1u);
    EXPECT_GE(calls("mixerPane setMode: 0"), 1u) << ::testing::PrintToString(paneCalls());
    EXPECT_GE(calls("mixerPane setActivated: YES"), 1u);
    EXPECT_EQ(calls("mixerPane setActivated: NO"), 0u);
    EXPECT_EQ(calls("settingsPane setUSBConnection: 1"), 1u);
    EXPECT_EQ(calls("settingsPane updateClockSource: 0"), 1u);
    EXPECT_EQ(c->_masterFaderValue, 1.0f);
    // The blocks were never filled: the device's block is read once; the
    // first setEffect sends in two steps, then the block with its types.
    EXPECT_EQ(blocksRead(), 1u);
    EXPECT_EQ(blocksSent(), 3u);
    ASSERT_TRUE(model().dspBlock());
    // The block the model holds matches the controller's first 256 bytes of _reverbBuffer.
    EXPECT_EQ(std::memcmp(model().dspBlock()->data(), c->_reverbBuffer, 256), 0);
    // Five property listeners are installed on connection; the lookup test sees the same five come
    // and go through addNotifications and removeNotifications.
    EXPECT_EQ(host->listenerCount(), 5u);
    // The model's mixer buffer is the controller's.
    const auto buffer = model().mixerBuffer();
    // The controller's 64-byte mixer buffer reaches the model unchanged.
    EXPECT_EQ(std::memcmp(buffer.data(), c->_mixBuffer, 64), 0);
    EXPECT_EQ(c->_mixBuffer[40], 0x7F); // master fader 1.0, capped
    // The settings values reached the unit, the routing the kernel, and the
    // level procedure runs.
    EXPECT_EQ(model().settingsValues(), std::make_pair(uint16_t(0x3FFF), uint16_t(12)));
    // The kernel's routing map is the identity over all 32 entries: entry i holds i.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(harness->driverData()->routingMap()[i], char(i)) << i;
    ASSERT_NE(gHALBridge->selectedDevice(), nullptr);
    // Exactly one I/O procedure started on the selected device.
    EXPECT_EQ(gHALBridge->selectedDevice()->startedProcCount(), 1);
    // Both lookups find the unit.
    const AudioDeviceID out1 = c->getOutputDevice();
    EXPECT_NE(out1, 0u);
    // Input and output lookups give one device, the unit itself.
    EXPECT_EQ(c->getInputDevice(), out1);
    EXPECT_GT(c->getNumOutputChannels(out1), 0u);
    EXPECT_GT(c->getNumInputChannels(out1), 0u);
    EXPECT_EQ(c->getSampleRate(), 44100.0f);

    // Again: nothing.
    const size_t writes = mixerWrites().size();
    const std::string again = printed([&] {
        c->interfaceAdded();
        settle();
    });
    EXPECT_EQ(again, "interfaceAdded...NO.\n");
    EXPECT_EQ(mixerWrites().size(), writes);
}

TEST_F(ConnectedController, UnplugThenReplugResetsSoloAndPushesAgain) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // Solo is set by hand so the replug can be seen clearing it.
    c->_soloMode = YES;
    std::string out = printed([&] {
        unplug(harness->port());
        settle();
    });
    EXPECT_EQ(count(out, "Interface removed\n"), 1u) << out;
    EXPECT_FALSE(c->_deviceConnected);
    EXPECT_FALSE(c->_enabled);
    EXPECT_TRUE(c->_wasUnPlugged);
    EXPECT_EQ(calls("mixerPane reset"), 1u);
    EXPECT_EQ(host->listenerCount(), 0u);
    EXPECT_TRUE(c->_hasPrefs); // saved

    // The plug's return value is not needed; the connection is waited on through _deviceConnected.
    const auto again = plug(hx5100("SN0009"));
    (void)again;
    // Up to 20 settles, since the replug may take more than one turn of the loop to connect both
    // roads.
    for (int i = 0; i < 20 && !c->_deviceConnected; ++i)
        settle();
    ASSERT_TRUE(c->_deviceConnected);
    EXPECT_FALSE(c->_soloMode);
    EXPECT_FALSE(c->_wasUnPlugged);
}

TEST_F(ConnectedController, AComputerFaderRampsTheKernelMixerInSixteenSteps) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // Request 55 is the code this file counts for each ramp step of pair 2, two per step.
    const uint64_t before = controlServed(55);
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d, CFSTR("lvalue"), numberWithDouble(1.0).get());
    CFDictionarySetValue(d, CFSTR("rvalue"), numberWithDouble(0.0).get());
    CFDictionarySetValue(d, CFSTR("value"), numberWithDouble(-100).get());
    // Strip 4 panned hard left (lvalue 1, rvalue 0); the pan alone already ramps, as the count
    // after it shows.
    c->mixerValueChanged(d, 4, NO, CFSTR("pan"), YES);
    // The same dictionary is reused, with value 1.0, for the fader change on strip 4.
    CFDictionarySetValue(d, CFSTR("value"), numberWithDouble(1.0).get());
    const uint64_t afterPan = controlServed(55);
    // 32 requests: 16 steps, two per step.
    EXPECT_EQ(afterPan - before, 32u); // 16 pairs
    c->mixerValueChanged(d, 4, NO, CFSTR("fader"), YES);
    settle();
    EXPECT_EQ(controlServed(55) - afterPan, 32u);
    // Hard left at full fader gives channel 0 a left fraction of 1/1 and a right fraction of 0/1.
    EXPECT_EQ(c->_outChannelFractions[0]._lNumerator, 1);
    EXPECT_EQ(c->_outChannelFractions[0]._lDenominator, 1);
    EXPECT_EQ(c->_outChannelFractions[0]._rNumerator, 0);
    EXPECT_EQ(c->_outChannelFractions[0]._rDenominator, 1);
    EXPECT_DOUBLE_EQ(c->_outChannelFractions[0]._leftFraction, 1.0);
}

// Every control and audio-client request the kernel receives while it
// lives, with its code, the virtual time and (control requests) its record.
class TimedRequests {
public:
    // One observed request: its code, the virtual time in nanoseconds, and, for QN_Dispatch-sized
    // calls only, the whole record.
    struct Entry {
        uint32_t code = 0;
        uint64_t at = 0;
        QN_Dispatch record{};
    };
    // Installs the global connection-call observer for this object's lifetime; the destructor
    // removes it, so no call reaches a destroyed object.
    TimedRequests() {
        hx::kern::setConnectionCallObserver(
            [this](IOUserClient*, uint32_t, const void* in, size_t size, IOReturn) {
                // Only calls sized like a QN_Dispatch or an OSXDispatch are kept; anything else is
                // ignored.
                if (size != sizeof(QN_Dispatch) && size != sizeof(OSXDispatch)) return;
                Entry e;
                // The code is the first four bytes of either record; for an OSXDispatch only the
                // code and the time are kept, and the record stays zeroed.
                std::memcpy(&e.code, in, sizeof e.code);
                e.at = hx::clock::nowNanos();
                if (size == sizeof(QN_Dispatch)) std::memcpy(&e.record, in, sizeof e.record);
                // mAll is shared by the observer and take(), so both touch it only under mLock.
                std::lock_guard<std::mutex> g(mLock);
                mAll.push_back(e);
            });
    }
    ~TimedRequests() { hx::kern::setConnectionCallObserver({}); }
    // Returns everything gathered since the previous call and leaves the list empty, so each call
    // covers one window of requests.
    std::vector<Entry> take() {
        std::lock_guard<std::mutex> g(mLock);
        return std::exchange(mAll, {});
    }

private:
    std::mutex mLock;
    std::vector<Entry> mAll;
};

// The ramp's steps as the kernel receives them: the left fraction of
// playback channel 0 and the virtual time of each request.
TEST_F(ConnectedController, TheRampStepsBySixteenthsOneMillisecondApartAndEndsAtTheTarget) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // Built after the launch, so the launch's own requests are never recorded.
    TimedRequests requests;
    // The left fraction of playback channel 0 and its time, per request.
    auto fractions = [&] {
        std::vector<std::pair<QN_Fraction, uint64_t>> out;
        for (const TimedRequests::Entry& e : requests.take())
            if (e.code == EQN_SetMixerFraction && e.record.data.cMixerFraction.nChannel == 0)
                out.emplace_back(e.record.data.cMixerFraction.nFractionLeft, e.at);
        return out;
    };
    // Empties the recorder, forces the stored left fraction to the start value, sets strips 4 and
    // 5 (pair 2), then ramps that pair and returns the channel-0 steps.
    auto rampFrom = [&](double start, float fader) {
        requests.take();
        c->_outChannelFractions[0]._leftFraction = start;
        setStrip(c, 4, fader, 1, 0);
        setStrip(c, 5, 0, 0, 1, true);
        c->adjustOutputMixerForChannelPair(2);
        return fractions();
    };

    // 0 to 1: 1/16, 1/8, 3/16 ... 1/1, each step 1 ms after the one before.
    {
        const auto seen = rampFrom(0, 1);
        // Exactly 16 steps per ramp.
        ASSERT_EQ(seen.size(), 16u);
        for (size_t i = 0; i < 16; ++i) {
            int32_t n = 0, d = 0;
            // Each expected step goes through the same floatToFractional conversion: step 3 is
            // 3/16, step 2 is 2/16, expected as 1/8.
            floatToFractional(double(i + 1) / 16.0, &n, &d);
            EXPECT_EQ(seen[i].first.nNumerator, n) << "step " << i + 1;
            EXPECT_EQ(seen[i].first.nDenominator, d) << "step " << i + 1;
            if (i > 0) {
                // At least 1,000,000 ns, that is 1 ms of virtual time, between one step and the
                // next.
                EXPECT_GE(seen[i].second - seen[i - 1].second, 1'000'000u) << i;
            }
        }
        EXPECT_EQ(seen[0].first.nNumerator, 1);
        EXPECT_EQ(seen[0].first.nDenominator, 16);
        EXPECT_EQ(seen[1].first.nNumerator, 1);
        EXPECT_EQ(seen[1].first.nDenominator, 8);
        EXPECT_EQ(seen[2].first.nNumerator, 3);
        EXPECT_EQ(seen[2].first.nDenominator, 16);
        EXPECT_EQ(seen[15].first.nNumerator, 1);
        EXPECT_EQ(seen[15].first.nDenominator, 1);
    }
    // After the ramp the stored fraction is exactly the target, 1.0.
    EXPECT_DOUBLE_EQ(c->_outChannelFractions[0]._leftFraction, 1.0);

    // To 0 from any start (a stored gain read back as high as 255 among
    // them): every step is a fraction in range and the last is 0/1.
    for (double start : {1.0, 0.70710677, 0.3333333, 0.1, 0.2506, 255.0}) {
        const auto seen = rampFrom(start, 0);
        ASSERT_EQ(seen.size(), 16u) << start;
        // Whatever the start, every step has a positive denominator and a numerator of at most
        // 255.
        for (const auto& [f, at] : seen) {
            EXPECT_GT(f.nDenominator, 0) << start;
            EXPECT_LE(f.nNumerator, 255) << start;
        }
        // The last step is exactly 0/1, and the kernel's driver data and the controller's stored
        // fraction agree with it.
        EXPECT_EQ(seen.back().first.nNumerator, 0) << start;
        EXPECT_EQ(seen.back().first.nDenominator, 1) << start;
        EXPECT_EQ(harness->driverData()->leftFraction(0).nNumerator, 0) << start;
        EXPECT_EQ(harness->driverData()->leftFraction(0).nDenominator, 1) << start;
        EXPECT_EQ(c->_outChannelFractions[0]._leftFraction, 0.0) << start;
    }
}

TEST_F(ConnectedController, TheKernelMixerStartsWithPlaybackChannelsOneAndTwoOnly) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // Pair 3's kernel fractions are noted before the call, to show the call leaves them as they
    // were.
    const QN_Fraction kept2 = harness->driverData()->leftFraction(2);
    const QN_Fraction kept3 = harness->driverData()->rightFraction(3);
    // Strips 4 to 7 get faders 0.5, 0.25, 1.0 and 1.0, each panned fully to one side.
    setStrip(c, 4, 0.5f, 1, 0);
    setStrip(c, 5, 0.25f, 0, 1);
    setStrip(c, 6, 1.0f, 1, 0);
    setStrip(c, 7, 1.0f, 0, 1);
    const uint64_t before = controlServed(EQN_SetMixerFraction);
    c->initializeKernelMixer();
    EXPECT_EQ(controlServed(EQN_SetMixerFraction) - before, 2u); // records 0 and 1
    const QN_Fraction l0 = harness->driverData()->leftFraction(0);
    const QN_Fraction r1 = harness->driverData()->rightFraction(1);
    // Strip 4's fader 0.5 gives channel 0 a left fraction of 1/2; strip 5's 0.25 gives channel 1 a
    // right fraction of 1/4.
    EXPECT_EQ(l0.nNumerator, 1);
    EXPECT_EQ(l0.nDenominator, 2);
    EXPECT_EQ(r1.nNumerator, 1);
    EXPECT_EQ(r1.nDenominator, 4);
    // Pair 3's records are computed and kept, not sent.
    EXPECT_EQ(c->_outChannelFractions[2]._lNumerator, 1);
    // Strip 6's fader 1.0 is kept as 1/1 for pair 3, while the kernel still holds the fractions
    // noted before.
    EXPECT_EQ(c->_outChannelFractions[2]._lDenominator, 1);
    EXPECT_EQ(harness->driverData()->leftFraction(2).nNumerator, kept2.nNumerator);
    EXPECT_EQ(harness->driverData()->leftFraction(2).nDenominator, kept2.nDenominator);
    EXPECT_EQ(harness->driverData()->rightFraction(3).nNumerator, kept3.nNumerator);
}

TEST_F(ConnectedController, QuitSavesTearsDownTheHALBridgeAndEndsTheCore) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // Termination prints Core::term, clears the HAL bridge, and writes the version string into the
    // user defaults.
    const std::string out = printed([&] { c->applicationWillTerminate(nullptr); });
    EXPECT_NE(out.find("Core::term();\n"), std::string::npos) << out;
    EXPECT_EQ(gHALBridge, nullptr);
    EXPECT_EQ(utf8String(NSUserDefaults::standardUserDefaults().stringForKey(CFSTR("Version"))),
              "20130911");
}

TEST_F(ConnectedController, NoHALHostLooksUpNothingAndSaysSo) {
    // With no HAL host, both lookups answer 0 and adding the notifications prints one exact error
    // line.
    host.reset();
    c = objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
    EXPECT_EQ(c->getOutputDevice(), 0u);
    EXPECT_EQ(c->getSampleRate(), 0.0f);
    const std::string out = printed([&] { c->addNotifications(); });
    EXPECT_EQ(out, "Error adding notification: stop\n");
}

// What the "EffectChanged" notifications carried: "none" for no user
// information.
class Heard : public NSObject {
    // Records "info" or "none" for each notification, by whether it carried user information.
    HX_OBJECT(Heard, NSObject)
public:
    void heard(id note) {
        auto* n = objectAs<NSNotification>(note);
        names.push_back(n && n->userInfo() ? "info" : "none");
    }
    std::vector<std::string> names;
};

TEST_F(ConnectedController, ConfigurationChangesFollowTheRateRules) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    ScopedClass heardClass(ClassDef<Heard>("Heard", "NSObject").method("heard:", &Heard::heard));
    // One row per configuration event; every row starts from _currentEffect set to the row's
    // effect and _currentReverb set to 2.
    struct Case {
        uint32_t rate;
        int32_t effect;
        const char* activated; // the four objects' and the mixer pane's, or "" for none
        const char* mixer;
        size_t activations; // of each of the four objects
        size_t sent;        // live blocks (0x42) and six-block sends (58): the slots
                            // switched off, each send to the device then the driver
        std::vector<std::string> posted;
        // The controller's current reverb after the event: 2 where nothing is switched off, 0
        // where the event switches the effects off.
        int32_t reverbAfter;
    } cases[] = {
        {48000, 1, "YES", "YES", 1, 0, {}, 2},
        {96000, 0, "YES", "YES", 1, 0, {}, 2},
        {96000, 1, "YES", "YES", 1, 1, {}, 0},
        // The send is cleared first; its switch-off still sends word 36 = 0.
        {176400, 0, "NO", "NO", 1, 1, {"none"}, 0},
        // The insert's switch-off re-applies the groups by the rate the
        // device reports (still 44.1 kHz here: the event alone is fed in).
        {192000, 1, "NO", "NO", 1, 2, {"none"}, 0},
        {0xFFFFFFFF, 1, "", "", 0, 0, {}, 2},
    };
    // Each row runs in turn on the same connected controller, so the counters are taken as
    // differences from their values before the event.
    for (const Case& k : cases) {
        c->_currentEffect = k.effect;
        c->_currentReverb = 2;
        paneCalls().clear();
        const size_t sentBefore = blocksSent();
        const uint64_t blocksBefore = controlServed(58);
        Ref<Heard*> heard(objectAs<Heard>(allocInit("Heard")));
        // Listens only for "EffectChanged" posted by c.
        NSNotificationCenter::defaultCenter().addObserver(heard.get(),
                                                          "heard:", CFSTR("EffectChanged"), c);
        const uint64_t fractions = controlServed(55), matrix = controlServed(56),
                       mixer = controlServed(61);
        // Only the rate differs between rows; the other four configuration fields stay the same.
        c->configChanged(QN_DeviceConfiguration{k.rate, 8, 24, 8, 24});
        // The settle lets the work the event queued on the loop run before anything is counted.
        settle();
        NSNotificationCenter::defaultCenter().removeObserver(heard.get());
        const std::string a = k.activated;
        for (const char* o : {"dynamicEffects", "sendEffects", "dynamicsGroup", "reverbGroup"})
            EXPECT_EQ(calls(std::string(o) + " setActivated: " + (a.empty() ? "YES" : a)),
                      k.activations)
                << k.rate << " " << o;
        // The mixer pane is checked the same way: one call of the given state, or no YES call for
        // an empty field.
        EXPECT_EQ(calls(std::string("mixerPane setActivated: ") + (*k.mixer ? k.mixer : "YES")),
                  *k.mixer ? 1u : 0u)
            << k.rate;
        // Where both are YES, there must be no NO call either, so the pane is never switched off
        // and back on.
        if (!a.empty() && std::string(k.mixer) == "YES") {
            EXPECT_EQ(calls("mixerPane setActivated: NO"), 0u);
        }
        EXPECT_EQ(blocksSent() - sentBefore, k.sent) << k.rate;
        // The same count for 0x42 blocks and for request 58, since each slot switched off is sent
        // to the device and then to the driver.
        EXPECT_EQ(controlServed(58) - blocksBefore, k.sent) << k.rate;
        EXPECT_EQ(heard->names, k.posted) << k.rate;
        EXPECT_EQ(c->_currentReverb, k.reverbAfter) << k.rate;
        // Only the 96 kHz row with a running effect switches off the reverb group and the send
        // tab.
        const bool middleSwitch = k.rate == 96000 && k.effect != 0;
        EXPECT_EQ(calls("reverbGroup switchOff"), middleSwitch ? 1u : 0u) << k.rate;
        EXPECT_EQ(calls("sendTab switchOff"), middleSwitch ? 1u : 0u) << k.rate;
        // Pair 2 ramps, then the settings, the routing and one forced mixer send.
        EXPECT_EQ(controlServed(55) - fractions, 32u) << k.rate;
        EXPECT_EQ(controlServed(56) - matrix, 1u) << k.rate;
        EXPECT_EQ(controlServed(61) - mixer, 1u) << k.rate;
    }
}

// The first connection at a rate, the kernel configured there before the
// launch: the mixer pane is active below 192 kHz, the effects pane's two
// effect objects and both selector groups below 176.4 kHz. Each object's
// first activation is the connection's (the driver's configuration events
// after it apply their own limits).
class ConnectedAtRate : public ConnectedController, public ::testing::WithParamInterface<uint32_t> {
protected:
    // The harness for this suite is built at the parameter's rate.
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o = ConnectedController::options();
        o.rate = GetParam();
        return o;
    }
};

TEST_P(ConnectedAtRate, TheMixerPaneAndTheEffectObjectsFollowTheRate) {
    const uint32_t rate = GetParam();
    // The client is opened and configured before launch, so the kernel already runs at the rate
    // when the controller first connects.
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    ASSERT_TRUE(harness->configure()) << harness->lastError();
    settle();
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    ASSERT_EQ(klu_getSampleRate(), rate);
    // Finds the first setActivated: call for one object and returns its YES or NO; a name never
    // activated gives "none", which fails every comparison.
    auto first = [](const std::string& who) {
        const std::string call = who + " setActivated: ";
        for (const std::string& s : paneCalls())
            if (s.rfind(call, 0) == 0) return s.substr(call.size());
        return std::string("none");
    };
    // At 176400 the mixer pane is activated YES and the four effect objects NO; at 192000 all five
    // are NO.
    EXPECT_EQ(first("mixerPane"), rate < 192000 ? "YES" : "NO") << rate;
    for (const char* o : {"dynamicEffects", "sendEffects", "dynamicsGroup", "reverbGroup"})
        EXPECT_EQ(first(o), rate < 176400 ? "YES" : "NO") << rate << " " << o;
}

// Two rates under each limit and the two limits themselves.
INSTANTIATE_TEST_SUITE_P(Rates, ConnectedAtRate,
                         ::testing::Values(48000u, 96000u, 176400u, 192000u));

// One dialog: the action's selector, the expected texts, and the pane calls expected after OK.
struct DialogRow {
    const char* sel;
    const char* message;
    const char* informative;
    std::vector<std::string> actions;
};

TEST_F(ConnectedController, DialogsActOnlyOnOK) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    const DialogRow rows[] = {
        {"doEffectReset:",
         "Reset Effects?",
         "All effect settings will be reset to their default values.",
         {"mixerPane resetEffects", "effectsPane resetEffects"}},
        {"doMixerReset:",
         "Reset the mixer settings?",
         "All mixer settings will be reset to their default values.",
         {"mixerPane resetMixer: 0", "settingsPane resetMixer: 0", "effectsPane resetMixer: 0",
          "reverbGroup switchEffectWithName:to: reverb NO"}},
        {"doADCPreset:",
         "Configure HX-5100 for ADC Operation?",
         "All mixer settings will be reset.",
         {"mixerPane resetMixer: 1", "settingsPane resetMixer: 1", "effectsPane resetMixer: 1",
          "reverbGroup switchEffectWithName:to: reverb NO"}},
        {"doADCDACPreset:",
         "Configure HX-5100 for ADC/DAC Operation?",
         "All mixer settings will be reset.",
         {"mixerPane resetMixer: 2", "settingsPane resetMixer: 2", "effectsPane resetMixer: 2",
          "reverbGroup switchEffectWithName:to: reverb NO"}},
    };
    for (const DialogRow& r : rows) {
        // Each dialog runs twice, Cancel first, so the OK pass starts from the same hand-set
        // state.
        for (bool ok : {false, true}) {
            ModalResponder::reset();
            ModalResponder::script(ok ? ModalAnswer::button("OK") : ModalAnswer::button("Cancel"));
            paneCalls().clear();
            // Solo and output level 5 are set by hand so a reset can be seen clearing them.
            c->_soloMode = YES;
            c->_outLevels[5] = 9;
            // Sent by selector name with a nil sender, the way a menu action would arrive.
            performSelector(c, r.sel, nullptr);
            ASSERT_EQ(ModalResponder::seen().size(), 1u) << r.sel;
            const ModalRequest& q = ModalResponder::seen()[0];
            EXPECT_EQ(q.messageText, r.message);
            EXPECT_EQ(q.informativeText, r.informative);
            // The buttons come in that order, OK first, and the alert uses the warning style.
            EXPECT_EQ(q.buttons, (std::vector<std::string>{"OK", "Cancel"}));
            EXPECT_EQ(q.style, NSInteger(NSAlertStyleWarning));
            if (!ok) {
                // Cancel reaches no pane and leaves level 5 at 9.
                EXPECT_TRUE(paneCalls().empty()) << r.sel;
                EXPECT_EQ(c->_outLevels[5], 9);
                continue;
            }
            EXPECT_EQ(paneCalls(), r.actions) << r.sel;
            // OK clears level 5 to 0. Solo stays set only after the effect reset; the mixer reset
            // and both presets clear it.
            EXPECT_EQ(c->_outLevels[5], 0) << r.sel;
            EXPECT_EQ(c->_soloMode, std::string(r.sel) == "doEffectReset:") << r.sel;
        }
    }
    ModalResponder::reset();
}

// At 176.4 kHz and above the resets leave the reverb group alone (no send
// effect runs there); the panes are reset and the solo state cleared.
TEST_F(ConnectedController, AResetAtTheTopRatesLeavesTheReverbGroup) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    ASSERT_TRUE(harness->configure()) << harness->lastError();
    for (const uint32_t rate : {176400u, 192000u}) {
        // Each top rate is made the kernel's rate first; the settle's output is swallowed.
        ASSERT_TRUE(harness->prepareNewConfig(rate)) << harness->lastError();
        printed([&] { settle(); });
        ASSERT_EQ(klu_getSampleRate(), rate);
        ModalResponder::reset();
        ModalResponder::script(ModalAnswer::button("OK"));
        paneCalls().clear();
        c->_soloMode = YES;
        c->doADCPreset(nullptr);
        // Compared with the 44.1 kHz list in DialogsActOnlyOnOK, the reverb group's
        // switchEffectWithName:to: call is missing.
        EXPECT_EQ(paneCalls(),
                  (std::vector<std::string>{"mixerPane resetMixer: 1", "settingsPane resetMixer: 1",
                                            "effectsPane resetMixer: 1"}))
            << rate;
        EXPECT_FALSE(c->_soloMode) << rate;
    }
    ModalResponder::reset();
}

TEST_F(ConnectedController, SaveWritesTheImageOfTheControllersState) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // i * 3 makes each of the 64 bytes distinct (0 to 189), so a misplaced byte in the image
    // shows.
    for (int i = 0; i < 64; ++i)
        c->_mixBuffer[i] = uint8_t(i * 3);
    c->_reverbBuffers[100] = 0x42;
    ModalResponder::reset();
    ModalResponder::script(ModalAnswer::button("OK"));
    c->doSaveConfig(nullptr);
    settle();
    ASSERT_EQ(ModalResponder::seen().size(), 1u);
    EXPECT_EQ(ModalResponder::seen()[0].messageText, "Save mixer settings?");
    EXPECT_EQ(ModalResponder::seen()[0].informativeText,
              "Current Mixer Configuration and levels will be\nsaved into the unit.");
    // The expected image is built from the same controller state and the current rate, then
    // compared with the model's flash from the first image block on.
    const FlashImage image = buildFlashImage(c->_reverbBuffers, c->_mixBuffer, c->_monMixValue,
                                             c->_analogInStateBitmap, klu_getSampleRate());
    const std::vector<uint8_t> flash =
        model().flashBytes(kFlashFirstBlock * kFlashBlockSize, kFlashImageSize);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), image.begin()));
    ModalResponder::reset();
}

TEST_F(ConnectedController, ASaveThatFailsSaysSo) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // The model ignores writes to the first 16 bytes of the image, so a read-back check can see
    // the save fail.
    model().setFlashWriteIgnored(kFlashFirstBlock * kFlashBlockSize, 16);
    c->_mixBuffer[0] = 0x77; // differs from the erased flash
    ModalResponder::reset();
    ModalResponder::script(ModalAnswer::button("OK"));
    // Two OKs: one for the confirmation, one for the failure alert that follows.
    ModalResponder::script(ModalAnswer::button("OK"));
    c->doSaveConfig(nullptr);
    ASSERT_EQ(ModalResponder::seen().size(), 2u);
    const ModalRequest& f = ModalResponder::seen()[1];
    EXPECT_EQ(f.messageText, "The settings could not be saved into the unit.");
    EXPECT_EQ(f.informativeText, "Check the connection and save again.");
    // The failure alert has a single OK button.
    EXPECT_EQ(f.buttons, std::vector<std::string>{"OK"});
    ModalResponder::reset();
}

TEST_F(ConnectedController, SettingsReachTheUnitsSettingsValues) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    c->doXlrTrsL(0);
    c->doXlrTrsR(1);
    c->setAutoPowerSave(NO);
    c->setLinkLineButtonMode(1);
    c->setDigitalOutModeItem(0);
    c->doMonMixSlider(0x1234);
    settle();
    // 8 + 32 + 128 + 256 = 424 (0x1A8): the bitmap the five calls above leave.
    const uint16_t want = (1 << 3) | (1 << 5) | (1 << 7) | (1 << 8);
    EXPECT_EQ(c->_analogInStateBitmap, want);
    EXPECT_EQ(model().settingsValues(), std::make_pair(uint16_t(0x1234), want));
    // The mixer mode: bit 6, monitor mix 0 and then the real one.
    const size_t before = requests(model(), 0x54).size();
    // Returns the mode it set.
    EXPECT_EQ(c->setMixerMode(1), 1);
    settle();
    const auto sent = requests(model(), 0x54);
    ASSERT_GE(sent.size(), before + 2);
    // The first 0x54 request after the mode change carries monitor mix 0; the last carries the
    // real 0x1234 and the bitmap with bit 6 added.
    EXPECT_EQ(sent[before].setup.wValue, 0); // the mode change's send
    EXPECT_EQ(sent.back().setup.wValue, 0x1234);
    EXPECT_EQ(sent.back().setup.wIndex, want | (1 << 6));
    const size_t afterMode = sent.size();
    EXPECT_EQ(c->_state, 1);
    // The same mode: at once, nothing sent.
    EXPECT_EQ(c->setMixerMode(1), 1);
    settle();
    EXPECT_EQ(requests(model(), 0x54).size(), afterMode);
    // Back to mode 0: the computer sends cleared, one forced mixer send.
    c->_mixBuffer[60] = 0x11;
    const uint64_t mixer = controlServed(61);
    EXPECT_EQ(c->setMixerMode(0), 0);
    settle();
    EXPECT_EQ(c->_mixBuffer[60], 0);
    EXPECT_GE(controlServed(61) - mixer, 1u);
    // The unit's copy shows byte 60 cleared as well, through the forced mixer send.
    EXPECT_EQ(model().mixerBuffer()[60], 0);
}

// A mixer-mode change waits half a second after the device's mode request
// before it sets the kernel's mixer: the virtual times of request 38 and of
// the first request 55 after it.
TEST_F(ConnectedController, AMixerModeChangeWaitsHalfASecondBeforeTheKernelMixer) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // Built after the launch, so only the mode changes' requests are seen.
    TimedRequests requests;
    for (int mode : {1, 0}) {
        requests.take();
        EXPECT_EQ(c->setMixerMode(mode), mode);
        const auto seen = requests.take();
        // The first request 38 in each window, then the first request 55 after it.
        auto mode38 =
            std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.code == 38; });
        ASSERT_NE(mode38, seen.end()) << mode;
        auto mixer55 = std::find_if(mode38, seen.end(), [](const auto& e) { return e.code == 55; });
        ASSERT_NE(mixer55, seen.end()) << mode;
        // At least 500,000,000 ns, half a second of virtual time, between the two.
        EXPECT_GE(mixer55->at - mode38->at, 500'000'000u) << mode;
    }
}

// Mixer mode 1 writes the pair-2 words and the sends of strips 4 and 5
// after the post-fader sends queued their copies: the mode change itself
// sends the buffer once more. (The driver's configuration-change events
// that follow a mode change go to a recorder here, so their forced sends
// do not cover what the mode change sends.)
TEST_F(ConnectedController, MixerModeOneReachesTheUnitWithThePairTwoWords) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    for (int k : {4, 5}) {
        // Strips 4 and 5 at fader 0.5, each panned 0.70710678 to both sides, with send state 2 and
        // send value 1.
        setStrip(c, k, 0.5f, 0.70710678f, 0.70710678f);
        c->_channelState[k]._sendState = 2;
        c->_channelState[k]._sendValue = 1.0f;
    }
    ASSERT_NE(gUSBBridge, nullptr);
    // Configuration events go to the recorder during the mode change; the controller is put back
    // before the assertions.
    gUSBBridge->setControler(&recorder);
    printed([&] {
        EXPECT_EQ(c->setMixerMode(1), 1);
        settle();
    });
    gUSBBridge->setControler(c);
    EXPECT_GE(recorder.count("configChanged"), 1u);
    const auto b = model().mixerBuffer();
    for (std::size_t at = 48; at < 56; at += 2)
        EXPECT_EQ(b[at] << 8 | b[at + 1], 0x2D41) << "byte " << at;
    // The post-fader sends of strips 4 and 5: 0.5 x full scale.
    for (std::size_t at : {60u, 62u})
        EXPECT_EQ(b[at] << 8 | b[at + 1], 0x3FFF) << "byte " << at;
    // The unit's whole 64-byte buffer matches the controller's.
    EXPECT_EQ(std::memcmp(b.data(), c->_mixBuffer, 64), 0);
}

TEST_F(ConnectedController, RoutingSendsOnlyWhatChanged) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    const uint64_t matrix = controlServed(56);
    const uint64_t mixer0 = controlServed(61);
    c->setRouting(1, 0); // value 0 as before, flag 0x2000, state 1: the buffer alone
    settle();
    // State 0x2001 for pair 0, while its matrix entry stays 0.
    EXPECT_EQ(c->_routingState[0], 0x2001);
    EXPECT_EQ(c->_routingMatrix[0], 0);
    EXPECT_EQ(controlServed(56) - matrix, 0u);
    EXPECT_EQ(controlServed(61) - mixer0, 1u);
    // Byte 56 is 0x01 | (2 << 2) = 0x09 and byte 57 is 0x20; the routing log in the next test
    // prints the same two values.
    EXPECT_EQ(model().mixerBuffer()[56], uint8_t(0x01 | (2 << 2)));
    EXPECT_EQ(model().mixerBuffer()[57], 0x20);
    c->setRouting(4, 1); // value 2, state 2
    settle();
    EXPECT_EQ(c->_routingState[1], 2);
    EXPECT_EQ(c->_routingMatrix[1], 2);
    // Byte 56 stays 0x09; only the matrix request counts the change of pair 1.
    EXPECT_EQ(model().mixerBuffer()[56], uint8_t(0x01 | (2 << 2)));
    EXPECT_EQ(controlServed(56) - matrix, 1u);
    const uint64_t mixer = controlServed(61);
    c->setRouting(4, 1); // nothing changes: nothing sent
    // Type 5 on pair 1 sends nothing either: no matrix request and no mixer request.
    c->setRouting(5, 1);
    settle();
    EXPECT_EQ(controlServed(56) - matrix, 1u);
    EXPECT_EQ(controlServed(61), mixer);
}

// The foot switch's mode and protocol reach the kernel's driver requests;
// the bitmap settings and the routing log what they changed.
TEST_F(ConnectedController, FootSwitchAndRoutingReachTheKernelAndSayWhatChanged) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // Reads a numeric property of the kernel service; -1 when it is absent or not a number.
    auto kernelNumber = [&](const char* key) {
        OSNumber* n = OSDynamicCast(OSNumber, harness->service()->getProperty(key));
        return n ? int64_t(n->unsigned64BitValue()) : -1;
    };
    // Two rounds, mode 2 with protocol 1, then mode 1 with protocol 2, so each round changes both
    // values.
    for (int32_t value : {2, 1}) {
        const uint64_t mode = controlServed(EQN_SetFootSwitchMode);
        const uint64_t protocol = controlServed(EQN_SetFootSwitchProtocol);
        c->setFootSwitchMode(value);
        c->setFootSwitchProtocol(3 - value);
        settle();
        EXPECT_EQ(controlServed(EQN_SetFootSwitchMode) - mode, 1u);
        EXPECT_EQ(controlServed(EQN_SetFootSwitchProtocol) - protocol, 1u);
        EXPECT_EQ(kernelNumber("FootswitchMode"), value);
        EXPECT_EQ(kernelNumber("FootswitchProtocol"), 3 - value);
    }

    // Left input to TRS: bit 2 cleared, the bitmap logged.
    EXPECT_EQ(printed([&] { c->doXlrTrsL(0); }), "analog State 8\n");
    // Line outputs (pair 1) to type 4: matrix entry 2, state 2.
    EXPECT_EQ(printed([&] { c->setRouting(4, 1); }),
              "Set routing value for pair 1 to 4\n"
              "_routingState[0]=0x0001 _routingState[1]=0x0002 routingValue=0x09 "
              "routingValue1=0x00\n");
    // Type 1 on pair 0 keeps its matrix entry: only the state line.
    EXPECT_EQ(printed([&] { c->setRouting(1, 0); }),
              "_routingState[0]=0x2001 _routingState[1]=0x0002 routingValue=0x09 "
              "routingValue1=0x20\n");
    // The mixer mode logs the bitmap with bit 6.
    EXPECT_NE(printed([&] { c->setMixerMode(1); }).find("analog State 48\n"), std::string::npos);
}

// The preferences pass through the three panes, then the controller: a save
// (here the unplug's) hands each pane the entries in turn and writes what
// they added; a read hands them the domain, or nil when its version is
// another; each connection reads again what the unplug saved, so a change
// made while unplugged gives way to it.
TEST_F(ConnectedController, PreferencesGoThroughThePanesAndEachConnectionReadsThemAgain) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // An empty domain: the start-up read hands nil; the connection reads
    // nothing more.
    EXPECT_EQ(prefsCalls(), (std::vector<std::string>{"mixerPane read nil", "settingsPane read nil",
                                                      "effectsPane read nil"}));
    prefsCalls().clear();
    // Monitor mix 0x2000 is set before the unplug, so the unplug's save carries it.
    c->doMonMixSlider(0x2000);
    settle();
    unplug(harness->port());
    settle();
    ASSERT_FALSE(c->_deviceConnected);
    EXPECT_EQ(prefsCalls(), (std::vector<std::string>{"mixerPane save", "settingsPane save",
                                                      "effectsPane save"}));
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    // The save wrote each pane's entry, the version string and a "General" dictionary.
    EXPECT_EQ(utf8String(defaults.stringForKey(CFSTR("mixerPane"))), "saved by mixerPane");
    EXPECT_EQ(utf8String(defaults.stringForKey(CFSTR("Version"))), "20130911");
    EXPECT_NE(defaults.dictionaryForKey(CFSTR("General")).get(), nullptr);

    // Unplugged, the position moves; the reconnection restores the saved one
    // and sends it.
    c->doMonMixSlider(0x0100);
    prefsCalls().clear();
    const auto replugged = hx5100("SN0011");
    plug(replugged);
    for (int i = 0; i < 20 && !c->_deviceConnected; ++i)
        settle();
    ASSERT_TRUE(c->_deviceConnected);
    settle();
    // Each pane is handed back the entry it saved.
    EXPECT_EQ(prefsCalls(), (std::vector<std::string>{"mixerPane read saved by mixerPane",
                                                      "settingsPane read saved by settingsPane",
                                                      "effectsPane read saved by effectsPane"}));
    // The saved 0x2000 replaces the 0x0100 set while unplugged, and the new unit receives it.
    EXPECT_EQ(c->_monMixValue, 0x2000);
    EXPECT_EQ(replugged->settingsValues().first, 0x2000);

    // Another version: every reader gets nil.
    defaults.setObject(CFSTR("20120101"), CFSTR("Version"));
    prefsCalls().clear();
    c->readPrefs();
    // A mismatched version leaves _hasPrefs false, and every pane reads nil.
    EXPECT_FALSE(c->_hasPrefs);
    EXPECT_EQ(prefsCalls(), (std::vector<std::string>{"mixerPane read nil", "settingsPane read nil",
                                                      "effectsPane read nil"}));
}

TEST_F(ConnectedController, ClockSourceWaitsThenRefreshesTheStatus) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    paneCalls().clear();
    // The wait is measured on the virtual clock; the 1e-6 absorbs floating-point rounding of the
    // 0.4 s.
    const double t0 = CFAbsoluteTimeGetCurrent();
    c->setClockSourceItem(0);
    const double waited = CFAbsoluteTimeGetCurrent() - t0;
    EXPECT_GE(waited, 0.4 - 1e-6);
    EXPECT_EQ(calls("mixerPane updateSampleRate: 44100"), 1u);
    EXPECT_EQ(calls("settingsPane updateFields: 44100"), 1u);
}

TEST_F(ConnectedController, APaneByTagModulo32ComesOnTopAndReadsThePortConfiguration) {
    launch();
    const uint64_t port = controlServed(48);
    Ref<NSView*> sender(new NSView());
    // Tags are taken modulo 32, so 33 selects local tag 1, the mixer pane.
    sender->setTag(33); // local tag 1: the mixer pane
    c->gotoPane(sender.get());
    EXPECT_EQ(c->_currentPaneId, 1);
    EXPECT_EQ(c->_currentPane, c->_mixerPane.get());
    auto* pane = objectAs<NSView>(c->_mixerPane.get());
    ASSERT_NE(pane, nullptr);
    // The pane is the last subview of the main view, the topmost, and becomes the window's first
    // responder.
    EXPECT_EQ(pane->superview(), c->_mainView);
    EXPECT_EQ(c->_mainView->subviews().back(), pane);
    EXPECT_EQ(window->firstResponder(), pane);
    // Changing pane reads the port configuration once, as one request 48.
    EXPECT_EQ(controlServed(48) - port, 1u);
    sender->setTag(35); // local tag 3: no such pane
    c->gotoPane(sender.get());
    // With no pane for tag 3, the current pane stays 1.
    EXPECT_EQ(c->_currentPaneId, 1);
}

TEST_F(ConnectedController, AFailedSettingsSendIsKeptInTheRegistry) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    ASSERT_NE(gHALBridge->selectedDevice(), nullptr);
    OSXAsioRegistry* registry = gHALBridge->selectedDevice()->settingsRegistry();
    ASSERT_NE(registry, nullptr);
    // Unplugged, its notifications not yet run.
    harness->bus()->unplug(harness->port());
    hx::kern::waitQuiet();
    ASSERT_TRUE(c->_deviceConnected);
    c->doXlrTrsL(0);
    c->doMonMixSlider(0x0777);
    // The registry hands back an owned string, released here after copying; "<missing>" marks an
    // absent key.
    auto stored = [&](const char* key) {
        CFStringRef v = nullptr;
        registry->getStringValue(&v, key);
        std::string s = v ? utf8String(v) : "<missing>";
        if (v) CFRelease(v);
        return s;
    };
    EXPECT_EQ(stored("AnalogInState"), std::to_string(c->_analogInStateBitmap));
    // The registry keeps decimal strings, so 0x0777 is stored as "1911".
    EXPECT_EQ(stored("MonMixPos"), std::to_string(0x0777));
    // Only this settle runs the removal notifications.
    settle();
    EXPECT_FALSE(c->_deviceConnected);
}

TEST_F(ConnectedController, ReplugResetsSoloAndThePushedBufferIsTheControllers) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    unplug(harness->port());
    settle();
    ASSERT_FALSE(c->_deviceConnected);
    auto replugged = hx5100("SN0010");
    plug(replugged);
    std::string out;
    // The output of every settle is kept for the failure message.
    for (int i = 0; i < 20 && !c->_deviceConnected; ++i)
        out += printed([&] { settle(); });
    ASSERT_TRUE(c->_deviceConnected) << out;
    settle();
    const auto buffer = replugged->mixerBuffer();
    EXPECT_EQ(std::memcmp(buffer.data(), c->_mixBuffer, 64), 0);
}

TEST_F(ConnectedController, AnUnplugWhileTheSaveAlertIsOpenFailsSafely) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // The flash writes before the save, counted as 0x55 requests.
    const size_t flashWrites = requests(model(), 0x55).size();
    // Unplugged; the bridge's notifications wait for the default mode, so
    // the controller still believes in the unit while the alert is open.
    harness->bus()->unplug(harness->port());
    hx::kern::waitQuiet();
    ModalResponder::reset();
    ModalResponder::script(ModalAnswer::button("OK"));
    // Two OKs: one confirms the save, one dismisses the failure alert.
    ModalResponder::script(ModalAnswer::button("OK"));
    c->doSaveConfig(nullptr);
    EXPECT_EQ(requests(model(), 0x55).size(), flashWrites); // nothing reached the unit
    ASSERT_EQ(ModalResponder::seen().size(), 2u);
    EXPECT_EQ(ModalResponder::seen()[1].messageText,
              "The settings could not be saved into the unit.");
    // Still connected until the loop runs the removal.
    EXPECT_TRUE(c->_deviceConnected);
    const std::string out = printed([&] { settle(); });
    EXPECT_EQ(count(out, "Interface removed\n"), 1u) << out;
    EXPECT_FALSE(c->_deviceConnected);
    ModalResponder::reset();
}

TEST_F(ConnectedController, TheLaunchStateChangeEndsTheApplicationOnce) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // Set so the termination reaches this controller; cleared at the end, so NSApp does not keep
    // the pointer past TearDown's release.
    NSApp->setDelegate(c);
    const double t0 = CFAbsoluteTimeGetCurrent();
    const std::string out = printed([&] {
        harness->service()->messageToClients(35, 0, 0, 0);
        settle();
    });
    // At least 0.1 s of virtual time passes before the ending.
    EXPECT_GE(CFAbsoluteTimeGetCurrent() - t0, 0.1 - 1e-6);
    EXPECT_EQ(count(out, "Core::term();\n"), 1u) << out;
    EXPECT_EQ(gHALBridge, nullptr);
    // One Core::term line, no HAL bridge, a terminated application and the version written.
    EXPECT_TRUE(NSApp->isTerminated());
    EXPECT_EQ(utf8String(NSUserDefaults::standardUserDefaults().stringForKey(CFSTR("Version"))),
              "20130911");
    NSApp->setDelegate(nullptr);
}

TEST_F(ConnectedController, TheLookupFindsTheUnitUnderEitherNameAtReleases19And12) {
    for (const char* release : {"19.0.0", "12.0.0"}) {
        // The old host is released and settled before a new one starts under the other release.
        host.reset();
        settle();
        hx::coreaudio::HALHostOptions o;
        o.release = release;
        startHalHost(
            host, [&] { settle(); }, o);
        ASSERT_FALSE(HasFatalFailure()) << release;
        const AudioDeviceID unit = host->devices()[0];
        char name[64] = {};
        UInt32 size = sizeof name;
        ASSERT_EQ(
            AudioDeviceGetProperty(unit, 0, false, kAudioDevicePropertyDeviceName, &size, name), 0);
        // strnlen bounds the name to the 64-byte buffer; release 19.0.0 names the unit "HX-5100
        // (Bit Accurate)", release 12.0.0 "HX-5100".
        EXPECT_EQ(std::string(name, strnlen(name, 64)),
                  std::string(release) == "19.0.0" ? "HX-5100 (Bit Accurate)" : "HX-5100");
        // The controller is created on the first pass and reused for the second.
        if (!c) c = objectAs<QnHX5100AppDelegate>(allocInit("QnHX5100AppDelegate"));
        EXPECT_EQ(c->getOutputDevice(), unit) << release;
        EXPECT_EQ(c->getInputDevice(), unit) << release;
        // The channel counts are the sums over the stream configuration.
        UInt32 bytes = 0;
        ASSERT_EQ(AudioDeviceGetPropertyInfo(unit, 0, true, kAudioDevicePropertyStreamConfiguration,
                                             &bytes, nullptr),
                  0);
        // Two spare AudioBuffer slots leave room for the list's count field ahead of the buffers.
        std::vector<AudioBuffer> room(bytes / sizeof(AudioBuffer) + 2);
        auto* list = reinterpret_cast<AudioBufferList*>(room.data());
        ASSERT_EQ(AudioDeviceGetProperty(unit, 0, true, kAudioDevicePropertyStreamConfiguration,
                                         &bytes, list),
                  0);
        uint32_t channels = 0;
        // The expected input channel count is the sum over every buffer of the stream
        // configuration.
        for (UInt32 b = 0; b < list->mNumberBuffers; ++b)
            channels += list->mBuffers[b].mNumberChannels;
        EXPECT_EQ(c->getNumInputChannels(unit), channels) << release;
        EXPECT_GT(channels, 0u);
        EXPECT_EQ(c->getSampleRate(), 44100.0f) << release;
        // The five listeners go on and come off again.
        c->addNotifications();
        EXPECT_EQ(host->listenerCount(), 5u);
        c->removeNotifications();
        EXPECT_EQ(host->listenerCount(), 0u);
    }
}

// What a "LX420SelectStateChanged" notification carried.
class SelectHeard : public NSObject {
    // Records "<state> <channel> <linked>"; -99 marks a missing channel.
    HX_OBJECT(SelectHeard, NSObject)
public:
    void heard(id note) {
        auto* n = objectAs<NSNotification>(note);
        CFDictionaryRef info = n ? n->userInfo() : nullptr;
        if (!info) {
            seen.push_back("none");
            return;
        }
        auto flag = [&](CFStringRef k) {
            // Only kCFBooleanTrue counts as YES; any other value, or none, is NO.
            return CFDictionaryGetValue(info, k) == kCFBooleanTrue ? "YES" : "NO";
        };
        int channel = -99;
        if (auto v = static_cast<CFNumberRef>(CFDictionaryGetValue(info, CFSTR("channel"))))
            CFNumberGetValue(v, kCFNumberIntType, &channel);
        seen.push_back(std::string(flag(CFSTR("state"))) + " " + std::to_string(channel) + " " +
                       flag(CFSTR("linked")));
    }
    std::vector<std::string> seen;
};

TEST_F(ConnectedController, SelectingAStripPlacesTheInsertMarkerAndTellsTheViews) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    ScopedClass heardClass(
        ClassDef<SelectHeard>("SelectHeard", "NSObject").method("heard:", &SelectHeard::heard));
    Ref<SelectHeard*> heard(objectAs<SelectHeard>(allocInit("SelectHeard")));
    NSNotificationCenter::defaultCenter().addObserver(
        heard.get(), "heard:", CFSTR("LX420SelectStateChanged"), c);
    auto* mixer = objectAs<NSView>(c->_mixerPane.get());
    ASSERT_NE(mixer, nullptr);
    Ref<NSView*> button(new NSView());
    // The button spans x 100 to 140, so its middle, 120, is where the marker goes.
    button->setFrame(NSMakeRect(100, 10, 40, 20));
    mixer->addSubview(button.get());
    paneCalls().clear();
    // Selecting strip 4 sets the current effect channel to 6; deselecting sets it to -1.
    c->selectStateChanged(YES, 4, NO, button.get());
    EXPECT_EQ(c->_currentEffectChannel, 6);
    c->selectStateChanged(NO, 4, NO, nullptr); // no sender: a zero rectangle
    EXPECT_EQ(c->_currentEffectChannel, -1);
    NSNotificationCenter::defaultCenter().removeObserver(heard.get());
    EXPECT_EQ(paneCalls(), (std::vector<std::string>{"mixerPane setDynamicPositionAt:to: 120 YES",
                                                     "mixerPane setDynamicPositionAt:to: 0 NO"}));
    // Each change posts one notification with its state, strip 4 and linked NO.
    EXPECT_EQ(heard->seen, (std::vector<std::string>{"YES 4 NO", "NO 4 NO"}));
    button->removeFromSuperview();
}

TEST_F(ConnectedController, ThePortConfigurationWordReachesTheMixerPane) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    const uint32_t word = klu_getPortConfig();
    // The low 16 bits of the port word are the monitor-mix value; bits 16 to 23 are the GPIO
    // configuration.
    const std::string monMix = "mixerPane setMonMixValue: " + std::to_string(word & 0xFFFF);
    // A word that differs from the one kept: stored and shown; the same
    // word again: nothing.
    c->_hx5100Registers = word ^ 1;
    paneCalls().clear();
    c->updateMonMixValue();
    EXPECT_EQ(c->_hx5100Registers, word);
    // The same word again adds no call, so only one monMix record results.
    c->updateMonMixValue();
    EXPECT_EQ(paneCalls(), std::vector<std::string>{monMix});
    paneCalls().clear();
    // updateMonMix prints its name and passes the value on, even though the stored word did not
    // change.
    EXPECT_EQ(printed([&] { c->updateMonMix(); }), "updateMonMix\n");
    EXPECT_EQ(paneCalls(), std::vector<std::string>{monMix});
    paneCalls().clear();
    EXPECT_EQ(printed([&] { c->updateDigitalInStatus(); }), "updateDigitalInStatus\n");
    EXPECT_EQ(c->_gpioConfig, int32_t((word >> 16) & 0xFF));
    EXPECT_EQ(paneCalls(), std::vector<std::string>{"mixerPane updateGpioConfig: " +
                                                    std::to_string((word >> 16) & 0xFF)});
    // Disabled: nothing reaches the panes.
    c->setEnabled(NO);
    paneCalls().clear();
    c->_hx5100Registers = word ^ 1;
    c->updateMonMixValue();
    printed([&] {
        c->updateMonMix();
        c->updateDigitalInStatus();
    });
    EXPECT_TRUE(paneCalls().empty()) << ::testing::PrintToString(paneCalls());
    EXPECT_EQ(c->_hx5100Registers, word ^ 1);
}

TEST_F(ConnectedController, ConnectingSetsTheSettingsPanesClockSource) {
    const std::string out = launch();
    ASSERT_TRUE(c->_deviceConnected) << out;
    // The settings pane's clock source (0) is set on the driver, then read back.
    EXPECT_GE(controlServed(EQN_SetClockSource), 1u);
    EXPECT_GE(controlServed(EQN_GetClockSource), 1u);
}

TEST_F(ConnectedController, OneRoadAloneLeavesThePanesDisabled) {
    // The USB road's plug-in refused: only the driver road comes up.
    hx::iokit::refuseNextPlugIn(kIOReturnNoResources);
    const std::string out = launch();
    EXPECT_NE(out.find("interfaceAdded...NO.\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "interfaceAdded...YES.\n"), 0u) << out;
    EXPECT_TRUE(c->_driverConnected);
    EXPECT_FALSE(c->_usbConnected);
    // One road alone is not a connection: disabled, with the mixer pane never enabled.
    EXPECT_FALSE(c->_deviceConnected);
    EXPECT_FALSE(c->_enabled);
    EXPECT_EQ(c->_state, kStateDisabled);
    EXPECT_EQ(calls("mixerPane setEnabled: YES"), 0u);
}

// End to end: another client plays a tone on playback channel 1 of the
// HX-5100 in loopback while the person moves the computer strip's fader.
// The client writes far enough ahead that the main thread's ramp (16 steps,
// 1 ms apart) passes while the kernel mixes what is already written.
class TonePlayingController : public ConnectedController {
protected:
    // Fresh options, not the base fixture's: 44.1 kHz, two channels, a 997 Hz sine at amplitude
    // 0.5.
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.rate = 44100;
        o.channels = 2;
        o.signal = hx::harness::Signal::Sine;
        o.sineHz = 997.0;
        o.sineAmplitude = 0.5;
        // 4410 frames at 44,100 frames per second is 100 ms.
        o.writeAheadFrames = 4410; // 100 ms
        return o;
    }
    void report(int strip, const char* type,
                std::initializer_list<std::pair<const char*, CFTypeRef>> values) {
        // Delivers one strip report to c, the way a mixer control would.
        reportOn(c, strip, type, values);
    }
    void fader(int strip, double value) {
        report(strip, "fader", {{"value", numberWithDouble(value).get()}});
    }
};

TEST_F(TonePlayingController, TheComputerFaderScalesATonePlayedThroughTheLoopback) {
    launch();
    ASSERT_TRUE(c->_deviceConnected);
    // The left fractions of playback channel 0 the kernel received, in order.
    std::mutex lock;
    std::vector<QN_Fraction> sent;
    // Records channel 0's left fractions in the order the kernel receives them; cleared before
    // sent is read, since the lambda captures locals by reference.
    hx::kern::setConnectionCallObserver(
        [&](IOUserClient*, uint32_t, const void* in, size_t size, IOReturn) {
            if (size != sizeof(QN_Dispatch)) return;
            QN_Dispatch d;
            std::memcpy(&d, in, sizeof d);
            if (d.code != EQN_SetMixerFraction || d.data.cMixerFraction.nChannel != 0) return;
            std::lock_guard<std::mutex> g(lock);
            sent.push_back(d.data.cMixerFraction.nFractionLeft);
        });
    // Strip 4 (playback channel 1) panned hard left at 0 dB, strip 5 muted.
    report(4, "pan",
           {{"lvalue", numberWithDouble(1.0).get()},
            {"rvalue", numberWithDouble(0.0).get()},
            {"value", numberWithDouble(-100).get()}});
    report(5, "mute", {{"value", kCFBooleanTrue}});
    // Fader 0.5 should leave channel 0 at 1/2.
    fader(4, 0.5);
    settle();
    {
        std::lock_guard<std::mutex> g(lock);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().nNumerator, 1);
        EXPECT_EQ(sent.back().nDenominator, 2);
        // Only that last fraction is kept, so the list becomes the fraction before, then the
        // ramp's steps.
        sent.assign(1, sent.back());
    }

    // The client plays through the kernel's mix (the routing left as it is).
    ASSERT_TRUE(harness->client().openClient()) << harness->lastError();
    ASSERT_TRUE(harness->client().configure()) << harness->lastError();
    ASSERT_TRUE(harness->client().attachRing()) << harness->lastError();
    harness->run(300'000);
    // Stereo frames recorded so far: two interleaved samples per frame.
    const size_t before = harness->recordedInput().size() / 2;
    fader(4, 0.2506); // -6 dB: pair 2 ramps in 16 steps
    harness->run(300'000);
    const std::vector<int32_t> rec = harness->recordedInput();
    hx::kern::setConnectionCallObserver({});

    // The kernel's left fraction of channel 0 ends at the fader's value.
    const QN_Fraction end = harness->driverData()->leftFraction(0);
    ASSERT_NE(end.nDenominator, 0);
    // Within 0.5 % of 0.2506.
    EXPECT_NEAR(double(end.nNumerator) / end.nDenominator, 0.2506, 0.2506 * 0.005);
    ASSERT_EQ(sent.size(), 17u); // the fraction before, then the 16 steps

    // Every frame from the tone's first on is the tone through the fractions
    // in the order sent, and input 1's amplitude over the last 100 ms of the
    // first fraction and of the last follows the fader.
    const ToneCheck t = checkTone(rec, sent, 997.0, 0.5, 44100, 4410, 44);
    ASSERT_TRUE(t.heard) << "the tone did not come back whole, from frame " << t.first;
    // The tone was heard more than 100 ms before the fader moved.
    EXPECT_LT(t.first + 4410, before);
    EXPECT_EQ(t.lost, 0u) << "first lost frame " << t.firstLost << " of " << t.frames;
    EXPECT_EQ(t.lastStep, sent.size() - 1);
    ASSERT_GT(t.peakBefore, 0);
    // 0.2506 / 0.5 ≈ 0.501, within 1 %.
    EXPECT_NEAR(t.peakAfter / t.peakBefore, 0.501, 0.501 * 0.01);
}

} // namespace
} // namespace hx::panel::test
