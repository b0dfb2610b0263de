// The program in process on the whole stack, a person at it through the
// test driver, in the normal preference domain under the test's root (a
// restart keeps it): start unplugged, connect, the panes, the analog pair,
// the compressor, saving to the unit, quitting and starting again, an
// unplug during the save alert, every menu item, a start at 96 kHz with both
// effects stored; and the `snapshot` and `headless` sessions.
#include "apps/control-panel/app/PanelSteps.h"
#include "apps/control-panel/core/USBBridge.h"
#include "apps/control-panel/core/dsp/QnBlubberData.h"
#include "apps/control-panel/ui/QnEffectsPane.h"
#include "apps/control-panel/ui/QnEffectsSwitcherGroup.h"
#include "apps/control-panel/ui/QnChannelPair.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnMixerPane.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/appkit/NSAlert.h"
#include "platform/kern/OSContainers.h"
#include "tests/apps/control-panel/app/ProgramStackFixture.h"

#include <cairo.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

uint16_t word16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}
uint32_t word32(const std::vector<uint8_t>& b, size_t w) {
    return uint32_t(b[4 * w]) << 24 | uint32_t(b[4 * w + 1]) << 16 | uint32_t(b[4 * w + 2]) << 8 |
           b[4 * w + 3];
}
std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class Sessions : public ProgramOnTheStack {
protected:
    // What a person sees of the steps' controls: the analog pair's link,
    // select, solo and fader, the insert effect and the pane.
    static std::string shownState(PanelSessionContext& ctx) {
        QnChannelPair* pair = steps::mixerPane(ctx)->analog12CP();
        QnSingleChannel* strip = pair->left();
        if (pair->linkedState() && pair->linkedChannels()) strip = pair->linkedChannels();
        std::ostringstream s;
        s << "linked " << pair->linkedState() << " select " << strip->selectButton()->state()
          << " solo " << strip->soloButton()->state() << " fader " << strip->fader()->intValue()
          << " effect " << ctx.controller->_currentEffect << " channel "
          << ctx.controller->_currentEffectChannel << " pane " << ctx.controller->_currentPaneId;
        return s.str();
    }
    std::vector<uint8_t> last(uint8_t request) {
        auto w = requests(model(), request);
        return w.empty() ? std::vector<uint8_t>() : w.back().dataOut;
    }
    std::string picture(const std::string& name) { return root.path() + "/" + name; }
    std::string paneShot(const std::string& when, int pane) {
        return picture(when + "-pane" + std::to_string(pane) + ".png");
    }
};

TEST_F(Sessions, APersonAtThePanelThenARestart) {
    harness->bus()->unplug(harness->port());
    settle();
    std::vector<uint8_t> lastMixerBeforeQuit;
    std::string stateBeforeQuit;
    int status = runProgram({"1234"}, [&](PanelSessionContext& ctx) {
        ctx.outputFolder = root.path();
        // Started unplugged (the launch's argument ignored): window, menu,
        // panes disabled.
        ctx.idle(0.2);
        EXPECT_TRUE(ctx.window->isVisible());
        NSMenu* menu = NSApp->mainMenu();
        EXPECT_TRUE(menu && menu->numberOfItems() == 3);
        EXPECT_FALSE(ctx.controller->isEnabled());
        EXPECT_FALSE(ctx.controller->_deviceConnected);

        // Plugged: the panes enabled, the model holds the controller's mixer.
        harness->bus()->plug(harness->model());
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.2);
        EXPECT_TRUE(ctx.controller->isEnabled());
        EXPECT_EQ(last(0x4D), std::vector<uint8_t>(ctx.controller->_mixBuffer,
                                                   ctx.controller->_mixBuffer + 64));
        // From empty preferences the panel's first mixer carries the master
        // fader as it stands, at 0 dB (half of full gain), as every mixer
        // the unit got before it: the master is never silenced.
        const auto mixers = requests(model(), 0x4D);
        EXPECT_GE(mixers.size(), 2u) << "the unit's own and the panel's first";
        for (const auto& m : mixers) {
            EXPECT_EQ(m.dataOut.size(), 64u);
            if (m.dataOut.size() != 64) continue;
            EXPECT_EQ(word16(m.dataOut, 40), 0x4000);
            EXPECT_EQ(word16(m.dataOut, 42), 0x4000);
        }
        EXPECT_FALSE(requests(model(), 0x54).empty()) << "the settings sent";

        // The pane buttons and the menu: each pane on top.
        for (int id : {0, 2, 1})
            EXPECT_TRUE(steps::showPane(ctx, id)) << ctx.failure;
        EXPECT_TRUE(steps::showPane(ctx, 0));
        EXPECT_TRUE(steps::chooseMenu(ctx, "View/Mixer"));
        EXPECT_EQ(steps::paneOnTop(ctx), 1);

        // The analog pair linked, selected and soloed, its fader 12 down.
        EXPECT_TRUE(steps::linkAndSelectAnalog(ctx, true)) << ctx.failure;
        EXPECT_TRUE(steps::dragAnalogFader(ctx, 12)) << ctx.failure;
        const std::vector<uint8_t> mix = last(0x4D);
        EXPECT_EQ(mix.size(), 64u);
        if (mix.size() == 64) {
            EXPECT_EQ(word16(mix, 4), 0x16AE);
            EXPECT_EQ(word16(mix, 22), 0x16AE);
            EXPECT_EQ(word16(mix, 6), 0);
            EXPECT_EQ(word16(mix, 20), 0);
        }

        // The compressor on the selected pair, its ratio knob at 7.
        EXPECT_TRUE(steps::compressorOn(ctx)) << ctx.failure;
        EXPECT_TRUE(steps::turnCompressorKnob(ctx, "RatioKnob", 7)) << ctx.failure;
        const std::vector<uint8_t> dsp = last(0x42);
        EXPECT_EQ(dsp.size(), 256u);
        if (dsp.size() == 256) {
            EXPECT_EQ(word32(dsp, 37), 1u);
            EXPECT_EQ(word32(dsp, 39), 11u);
            EXPECT_EQ(word32(dsp, 63), 0x200C2008u);
        }

        // "Save to Unit…": Cancel saves nothing; OK writes this state's image.
        EXPECT_TRUE(steps::saveToUnit(ctx, "Cancel"));
        EXPECT_TRUE(requests(model(), 0x55).empty());
        EXPECT_TRUE(steps::saveToUnit(ctx, "OK"));
        QnHX5100AppDelegate* c = ctx.controller;
        const FlashImage image = buildFlashImage(c->_reverbBuffers, c->_mixBuffer, c->_monMixValue,
                                                 c->_analogInStateBitmap, klu_getSampleRate());
        EXPECT_EQ(model().flashBytes(124 * 512, 2048),
                  std::vector<uint8_t>(image.begin(), image.end()));
        uint32_t sum = 0;
        for (size_t w = 0; w < 512; ++w)
            sum += word32(std::vector<uint8_t>(image.begin(), image.end()), w);
        EXPECT_EQ(sum, 0u);

        // Each pane's picture (the mixer's last, the pane shown at the
        // quit), then quit. Nothing plays, so every meter stands at zero
        // both times.
        for (int id : {0, 2, 1}) {
            EXPECT_TRUE(steps::showPane(ctx, id));
            EXPECT_TRUE(ctx.driver->screenshot(paneShot("before", id)));
        }
        stateBeforeQuit = shownState(ctx);
        lastMixerBeforeQuit = last(0x4D);
        return steps::chooseMenu(ctx, "Panel/Quit");
    });
    ASSERT_EQ(status, 0) << err;

    // Started again: the same panes as before quitting; the reconnection's
    // mixer is the last one sent before.
    model().clearTrace();
    status = runProgram({}, [&](PanelSessionContext& ctx) {
        ctx.outputFolder = root.path();
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.2);
        EXPECT_EQ(steps::paneOnTop(ctx), 1) << "the pane shown at the quit";
        // Every byte is the last sent before, the master's too: a first
        // start from empty preferences sends the master fader's 0 dB as a
        // restart does.
        EXPECT_EQ(last(0x4D), lastMixerBeforeQuit);
        if (lastMixerBeforeQuit.size() == 64) {
            EXPECT_EQ(word16(lastMixerBeforeQuit, 40), 0x4000);
            EXPECT_EQ(word16(lastMixerBeforeQuit, 42), 0x4000);
        }
        EXPECT_EQ(shownState(ctx), stateBeforeQuit);
        for (int id : {0, 2, 1}) {
            EXPECT_TRUE(steps::showPane(ctx, id));
            EXPECT_TRUE(ctx.driver->screenshot(paneShot("after", id)));
        }
        return true;
    });
    ASSERT_EQ(status, 0) << err;
    // Each pane's screenshot after the restart is the one before quitting,
    // byte for byte.
    for (int id : {0, 1, 2}) {
        const std::string before = fileText(paneShot("before", id));
        EXPECT_FALSE(before.empty()) << id;
        EXPECT_TRUE(fileText(paneShot("after", id)) == before) << "pane " << id;
    }
}

// The send and insert words of every live block the unit received (0x42
// out), in order.
std::vector<std::pair<uint32_t, uint32_t>> slotTypesSent(const hx::usb::devices::HX5100Model& m) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const hx::usb::TraceEntry& t : requests(m, 0x42, 0x40))
        if (t.dataOut.size() == 256)
            out.emplace_back(word32(t.dataOut, kWordSendType), word32(t.dataOut, kWordInsertType));
    return out;
}

// A button of one of the mixer's effect groups, by name.
QnToggleButton* mixerGroupButton(PanelSessionContext& ctx, CFStringRef group, CFStringRef name) {
    QnHX5100MixerPane* m = steps::mixerPane(ctx);
    auto* g = m ? objectAs<QnEffectsSwitcherGroup>(m->objectWithNameText(group)) : nullptr;
    return g ? objectAs<QnToggleButton>(g->objectWithNameText(name)) : nullptr;
}

// Quit with the compressor and the reverb both running at 48 kHz; the unit
// then runs at 96 kHz, where no send effect runs beside an insert. The next
// start takes both from the preferences: the compressor runs, the reverb is
// switched off in the live block, in the kernel's six blocks and in the
// views, and no live block on the way carries both effects. (The
// connection darkens the reverb button at these rates; that report of a
// send going off leaves the stored compressor running.)
TEST_F(Sessions, AStartAt96kHzWithCompressorAndReverbStoredRunsTheCompressorAlone) {
    int status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.2);
        if (!steps::showPane(ctx, 1) || !steps::linkAndSelectAnalog(ctx, false) ||
            !steps::compressorOn(ctx))
            return false;
        QnToggleButton* reverb = mixerGroupButton(ctx, CFSTR("sendEffects"), CFSTR("reverb"));
        if (!reverb || !ctx.driver->click(reverb)) return ctx.fail("the reverb button");
        ctx.idle(0.2);
        // Both run at 48 kHz.
        const std::vector<uint8_t> dsp = last(0x42);
        EXPECT_EQ(dsp.size(), 256u);
        if (dsp.size() == 256) {
            EXPECT_EQ(word32(dsp, kWordSendType), 1u);
            EXPECT_EQ(word32(dsp, kWordInsertType), 1u);
        }
        return steps::chooseMenu(ctx, "Panel/Quit");
    });
    ASSERT_EQ(status, 0) << err;

    // Another program sets the unit to 96 kHz while the panel is closed.
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    ASSERT_TRUE(harness->configure()) << harness->lastError();
    ASSERT_TRUE(harness->prepareNewConfig(96000)) << harness->lastError();
    settle();
    model().clearTrace();

    status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.2);
        QnHX5100AppDelegate* c = ctx.controller;
        EXPECT_EQ(klu_getSampleRate(), 96000u);
        EXPECT_EQ(c->_currentEffect, 1);
        EXPECT_EQ(c->_currentReverb, 0);
        // The unit's live block: the compressor alone.
        const std::vector<uint8_t> dsp = last(0x42);
        EXPECT_EQ(dsp.size(), 256u);
        if (dsp.size() == 256) {
            EXPECT_EQ(word32(dsp, kWordSendType), 0u);
            EXPECT_EQ(word32(dsp, kWordInsertType), 1u);
        }
        // Nothing the unit received on the way ran the reverb beside the
        // compressor.
        const auto sent = slotTypesSent(model());
        EXPECT_FALSE(sent.empty());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_FALSE(sent[i].first != 0 && sent[i].second != 0)
                << "live block " << i << ": send " << sent[i].first << ", insert "
                << sent[i].second;
        // The kernel's six blocks: send type 0 in each.
        OSData* d = OSDynamicCast(OSData, harness->service()->getProperty("ReverbBuffers"));
        EXPECT_NE(d, nullptr);
        if (d && d->getLength() == 256u * kRateCount) {
            const auto* p = static_cast<const uint8_t*>(d->getBytesNoCopy());
            for (int b = 0; b < kRateCount; ++b) {
                EXPECT_EQ(loadBE32(p + 256 * b + 4 * kWordSendType), 0u) << "block " << b;
                EXPECT_EQ(loadBE32(p + 256 * b + 4 * kWordInsertType), 1u) << "block " << b;
            }
        }
        // The views: the reverb off in the mixer's group and the send tab,
        // the compressor lit.
        QnToggleButton* reverb = mixerGroupButton(ctx, CFSTR("sendEffects"), CFSTR("reverb"));
        QnToggleButton* compressor =
            mixerGroupButton(ctx, CFSTR("dynamicEffects"), CFSTR("compressor"));
        EXPECT_TRUE(reverb && reverb->state() == 0);
        EXPECT_TRUE(compressor && compressor->state() == 1);
        auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
        auto* pane =
            effects ? objectAs<QnPaneView>(effects->sendTab()->objectWithNameText(CFSTR("reverb")))
                    : nullptr;
        EXPECT_NE(pane, nullptr);
        if (pane) {
            EXPECT_FALSE(pane->effectState());
            auto* onOff = objectAs<NSButton>(pane->objectWithNameText(CFSTR("onOffSwitch")));
            EXPECT_TRUE(onOff && onOff->state() == 0);
        }
        return true;
    });
    EXPECT_EQ(status, 0) << err;
}

// An unplug while "Save mixer settings?" is open arrives after it closes:
// "OK" saves against no unit and warns, then the disconnection runs with
// the preferences saved; the replug pushes everything, and a save then
// writes the blocks.
TEST_F(Sessions, AnUnplugDuringTheSaveAlert) {
    ModalResponder::reset();
    const int status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.2);
        // The unplug comes while the alert waits for its answer.
        ModalResponder::script(ModalAnswer::button("OK", 0.5));
        CFRunLoopTimerContext cx{0, harness.get(), nullptr, nullptr, nullptr};
        CFRunLoopTimerRef t = CFRunLoopTimerCreate(
            nullptr, CFAbsoluteTimeGetCurrent() + 0.1, 0, 0, 0,
            [](CFRunLoopTimerRef, void* self) {
                auto* h = static_cast<hx::harness::ClientHarness*>(self);
                h->bus()->unplug(h->port());
            },
            &cx);
        CFRunLoopAddTimer(CFRunLoopGetMain(), t, kCFRunLoopCommonModes);
        model().clearTrace();
        ModalResponder::script(ModalAnswer::button("OK"));
        EXPECT_TRUE(steps::chooseMenu(ctx, "Panel/Save to Unit…"));
        CFRunLoopTimerInvalidate(t);
        CFRelease(t);
        EXPECT_TRUE(requests(model(), 0x55).empty()) << "nothing reached the unit";
        const auto& seen = ModalResponder::seen();
        EXPECT_GE(seen.size(), 2u);
        if (seen.size() >= 2) {
            EXPECT_EQ(seen[0].messageText, "Save mixer settings?");
            EXPECT_EQ(seen[1].messageText, "The settings could not be saved into the unit.");
        }
        ctx.idle(0.3);
        EXPECT_FALSE(ctx.controller->_deviceConnected) << "then disconnected";
        EXPECT_TRUE(fileExistsAtPath(stringWithUTF8(hx::path::userPreferencesFolder() + "/" +
                                                    kPanelBundleIdentifier + ".plist")
                                         .get()))
            << "preferences saved";

        model().clearTrace();
        harness->bus()->plug(harness->model());
        if (!steps::waitConnected(ctx)) return false;
        ctx.idle(0.2);
        EXPECT_FALSE(requests(model(), 0x4D).empty()) << "the mixer pushed";
        EXPECT_FALSE(requests(model(), 0x42).empty()) << "the effect block pushed";
        ModalResponder::script(ModalAnswer::button("OK"));
        EXPECT_TRUE(steps::saveToUnit(ctx, "OK"));
        EXPECT_EQ(requests(model(), 0x55, 0x40).size(), 4u) << "the four blocks written";
        return true;
    });
    EXPECT_EQ(status, 0) << err;
    ModalResponder::reset();
}

// Each menu item: its pane, its dialog or its save panel.
TEST_F(Sessions, EachMenuItem) {
    ModalResponder::reset();
    ModalResponder::setUnscriptedHook(
        [](const ModalRequest& r) { ADD_FAILURE() << "unscripted " << r.messageText << r.name; });
    const int status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx)) return false;
        const std::pair<const char*, int> panes[] = {
            {"View/Settings", 0}, {"View/Effects", 2}, {"View/Mixer", 1}};
        for (auto [item, id] : panes) {
            EXPECT_TRUE(steps::chooseMenu(ctx, item));
            EXPECT_EQ(steps::paneOnTop(ctx), id) << item;
        }
        // Their keys, Command-1 to Command-3: the same panes.
        const std::pair<const char*, int> keys[] = {{"1", 0}, {"3", 2}, {"2", 1}};
        for (auto [key, id] : keys) {
            EXPECT_TRUE(ctx.driver->key(key, NSEventModifierFlagCommand)) << key;
            EXPECT_EQ(steps::paneOnTop(ctx), id) << "Command-" << key;
        }
        const std::pair<const char*, const char*> dialogs[] = {
            {"Device/Reset Effects…", "Reset Effects?"},
            {"Device/Reset Mixer…", "Reset the mixer settings?"},
            {"Device/ADC Preset…", "Configure HX-5100 for ADC Operation?"},
            {"Device/ADC/DAC Preset…", "Configure HX-5100 for ADC/DAC Operation?"},
            {"Panel/Save to Unit…", "Save mixer settings?"}};
        for (auto [item, message] : dialogs) {
            ModalResponder::script(ModalAnswer::button("Cancel"));
            const size_t before = ModalResponder::seen().size();
            EXPECT_TRUE(steps::chooseMenu(ctx, item));
            EXPECT_EQ(ModalResponder::seen().size(), before + 1) << item;
            if (ModalResponder::seen().size() == before + 1) {
                EXPECT_EQ(ModalResponder::seen().back().messageText, message);
            }
        }
        ModalResponder::script(ModalAnswer::cancel());
        const size_t before = ModalResponder::seen().size();
        EXPECT_TRUE(steps::chooseMenu(ctx, "Panel/Export…"));
        EXPECT_EQ(ModalResponder::seen().size(), before + 1);
        if (ModalResponder::seen().size() == before + 1) {
            EXPECT_EQ(ModalResponder::seen().back().kind, ModalRequest::Kind::SavePanel);
        }
        return true;
    });
    EXPECT_EQ(status, 0) << err;
    ModalResponder::reset();
}

// `snapshot` twice: each run from empty preferences of its own domain (a
// domain left showing the effects pane is emptied), the person's domain
// neither read nor written; the picture the same both times.
TEST_F(Sessions, SnapshotTwiceFromEmptyPreferences) {
    // A person's preferences: the effects pane shown at the quit.
    ASSERT_EQ(runProgram({},
                         [](PanelSessionContext& ctx) {
                             return steps::waitConnected(ctx) && steps::showPane(ctx, 2) &&
                                    steps::chooseMenu(ctx, "Panel/Quit");
                         }),
              0)
        << err;
    const std::string person = fileText(domainFile(kPanelBundleIdentifier));
    ASSERT_FALSE(person.empty());

    ::setenv("HX_PANEL_OUTPUT", root.path().c_str(), 1);
    std::string pictures[2];
    for (std::string& p : pictures) {
        EXPECT_EQ(runProgram({"--session", "snapshot"}, {}), 0) << err;
        p = fileText(picture("snapshot.png"));
        EXPECT_FALSE(p.empty());
        EXPECT_EQ(fileText(domainFile(kPanelBundleIdentifier)), person) << "untouched";
        // The next run finds the person's preferences in its domain.
        std::filesystem::copy_file(domainFile(kPanelBundleIdentifier),
                                   domainFile(kPanelSessionDomain),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    ::unsetenv("HX_PANEL_OUTPUT");
    EXPECT_EQ(pictures[0], pictures[1]);
}

// The `headless` session: every step done, its pictures and report written,
// the image saved to the unit's flash, the program ended by "Quit".
TEST_F(Sessions, HeadlessRoundOfThePanel) {
    ::setenv("HX_PANEL_OUTPUT", root.path().c_str(), 1);
    EXPECT_EQ(runProgram({"--session", "headless"}, {}), 0) << err;
    ::unsetenv("HX_PANEL_OUTPUT");
    for (const char* png : {"settings-pane.png", "mixer-pane.png", "effects-pane.png",
                            "analog-1-2-fader-to-minus-6-db.png"})
        EXPECT_FALSE(fileText(picture(png)).empty()) << png;
    const std::string report = fileText(picture("panel-report.txt"));
    // A line a step, the change in words; the verdict is the runner's.
    EXPECT_NE(report.find("\nanalog 1-2 fader to -6 dB: in the mixer pane: analog 1-2 fader "
                          "0.0 dB → -6.0 dB; picture "),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("result: "), std::string::npos) << report;
    const auto flash = model().flashBytes(124 * 512, 2048);
    char word[16];
    std::snprintf(word, sizeof word, "0x%02X%02X%02X%02X", flash[2044], flash[2045], flash[2046],
                  flash[2047]);
    EXPECT_NE(report.find(std::string("\nsaved image: the settings the panel saved, 2048 bytes "
                                      "in the unit's flash blocks 124 to 127, checksum ") +
                          word),
              std::string::npos)
        << report;
    EXPECT_EQ(count(out, "Core::term();"), 1u);
}

// An HX-5100 whose vendor requests all stall once told to.
class StallingHX5100 : public hx::usb::devices::HX5100Model {
public:
    using HX5100Model::HX5100Model;
    std::atomic<bool> stallVendorRequests{false};
    std::atomic<int> stalled{0};

protected:
    hx::usb::ControlResult classOrVendorRequest(const StandardUSB::DeviceRequest& setup,
                                                uint8_t* data) override {
        if (stallVendorRequests && (setup.bmRequestType & 0x60) == 0x40) {
            ++stalled;
            return hx::usb::ControlResult::stall();
        }
        return HX5100Model::classOrVendorRequest(setup, data);
    }
};

class StalledSessions : public Sessions {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.model = std::make_shared<StallingHX5100>(
            uint8_t(kUSBHostConnectionSpeedHigh),
            hx::usb::devices::HX5100Identity{kKorvexVendorID, kKorvexHX5100ProductID, 0x0100,
                                             "KORVEX AUDIO", "HX5100 USB", "SN0001"});
        return o;
    }
    StallingHX5100& stalling() { return static_cast<StallingHX5100&>(model()); }
};

// Every vendor request stalling: the failures are logged, no alert repeats,
// the panes switch, the dialogs cancel, a save warns once, Quit ends it.
TEST_F(StalledSessions, EveryVendorRequestStallingThePanelStaysUsable) {
    ModalResponder::reset();
    const int status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!steps::waitConnected(ctx)) return false;
        stalling().stallVendorRequests = true;
        for (int id : {0, 2, 1})
            EXPECT_TRUE(steps::showPane(ctx, id)) << ctx.failure;
        EXPECT_TRUE(steps::linkAndSelectAnalog(ctx, false)) << ctx.failure;
        EXPECT_TRUE(steps::dragAnalogFader(ctx, 6)) << ctx.failure;
        ModalResponder::script(ModalAnswer::button("Cancel"));
        EXPECT_TRUE(steps::chooseMenu(ctx, "Device/Reset Mixer…"));
        ModalResponder::script(ModalAnswer::button("OK"));
        ModalResponder::script(ModalAnswer::button("OK"));
        EXPECT_TRUE(steps::saveToUnit(ctx, "OK"));
        ctx.idle(1.0);
        return steps::chooseMenu(ctx, "Panel/Quit");
    });
    EXPECT_EQ(status, 0) << err;
    EXPECT_GT(stalling().stalled.load(), 0) << "the panel's requests reached the stalling unit";
    const auto& seen = ModalResponder::seen();
    ASSERT_EQ(seen.size(), 3u) << "the reset, the save and its one warning";
    EXPECT_EQ(seen[0].messageText, "Reset the mixer settings?");
    EXPECT_EQ(seen[1].messageText, "Save mixer settings?");
    EXPECT_EQ(seen[2].messageText, "The settings could not be saved into the unit.");
    ModalResponder::reset();
}

} // namespace
} // namespace hx::panel::test
