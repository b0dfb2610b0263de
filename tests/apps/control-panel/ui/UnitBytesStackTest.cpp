// What reaches the unit and what the panel stores, on the whole simulated
// stack in process (bus, HX-5100 model, kernel, HAL host, the controller
// with its real panes, virtual clock): the model's DSP block (0x42), mixer
// buffer (0x4D) and settings values (0x54), the kernel's records of the
// control requests, and the stored preferences.
#include "tests/apps/control-panel/ui/MixerStackFixture.h"

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <thread>
#include <tuple>

#include "abi/QN_Dispatch.h"
#include "abi/QN_RequestCodes.h"
#include "api/USBDevice.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/USBBridge.h"
#include "apps/control-panel/core/engines/QnInsertEngines.h"
#include "apps/control-panel/resources/MixerPictures.h"
#include "apps/control-panel/ui/ListedChildren.h"
#include "apps/control-panel/ui/QnDynSelectBar.h"
#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelMeter.h"
#include "apps/control-panel/ui/QnTristateButton.h"
#include "driver/engine/stream/DriverData.h"
#include "platform/appkit/NSUserDefaults.h"
#include "platform/base/HXLog.h"
#include "platform/iokit/HXIOKit.h"
#include "sim/harness/kernel/HarnessClient.h"

namespace hx::panel::test {
namespace {

// A block of recognisable words, its type and channel words set, as some
// earlier program left it in the unit.
std::array<uint8_t, 256> unitsOwnBlock() {
    std::array<uint8_t, 256> b{};
    for (int w = 0; w < 64; ++w)
        storeBE32(b.data() + 4 * w, 0x01020000u + uint32_t(w));
    storeBE32(b.data() + 4 * kWordSendType, 1);
    storeBE32(b.data() + 4 * kWordInsertType, 2);
    storeBE32(b.data() + 4 * kWordInsertChannel, 0x00012008);
    return b;
}

// The panel started at a rate: the kernel configured there before launch,
// and the unit holding a block of its own.
class PanelStartedAt : public MixerOnTheStack, public ::testing::WithParamInterface<uint32_t> {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o = MixerOnTheStack::options();
        o.rate = GetParam();
        return o;
    }
    void beforeLaunch() override {
        ASSERT_TRUE(harness->openClient()) << harness->lastError();
        ASSERT_TRUE(harness->configure()) << harness->lastError();
        settle();
        std::array<uint8_t, 256> block = unitsOwnBlock();
        const StandardUSB::DeviceRequest write{0x40, 0x42, 0, 0, 256};
        ASSERT_EQ(model().control(write, block.data()).status, kIOReturnSuccess);
        model().clearTrace();
    }
};

// At every rate the panel's first 0x42 reads the unit's block; at the top
// rates the switch-offs write what was read, with the type and channel
// words 0, and the six stored blocks are copies of it. Below 176.4 kHz the
// effect objects are active; at 192 kHz every one is inactive: the mixer
// pane's two selector groups, the effects pane's two tabs with each effect
// pane and its on/off switch. (The mixer pane keeps no activation of its
// own beyond its groups; the controller's call to it is checked with the
// stand-in panes.)
TEST_P(PanelStartedAt, TheFirstConnectionReadsTheUnitsBlockBeforeItWrites) {
    const uint32_t rate = GetParam();
    ASSERT_EQ(klu_getSampleRate(), rate);
    const auto blocks = writes(0x42);
    std::vector<hx::usb::TraceEntry> all;
    for (const hx::usb::TraceEntry& t : model().trace())
        if (t.setup.bRequest == 0x42) all.push_back(t);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().setup.bmRequestType, 0xC0) << "the first 0x42 is a read";
    ASSERT_TRUE(model().dspBlock());
    std::array<uint8_t, 256> expected = unitsOwnBlock();
    storeBE32(expected.data() + 4 * kWordSendType, 0);
    storeBE32(expected.data() + 4 * kWordInsertType, 0);
    storeBE32(expected.data() + 4 * kWordInsertChannel, 0);
    if (rate >= 176400) {
        EXPECT_EQ(*model().dspBlock(), expected);
        // The six stored blocks: the unit's block, its type words 0.
        for (int w = 0; w < 63; ++w)
            EXPECT_EQ(kernelWord(w),
                      w == kWordSendType || w == kWordInsertType ? 0 : std::int64_t(0x01020000 + w))
                << "word " << w;
    } else {
        EXPECT_EQ(deviceWord(0), 0x01020000);
        EXPECT_EQ(deviceWord(kWordSendType), 0);
        EXPECT_EQ(deviceWord(kWordInsertType), 0);
    }
    const bool active = rate < 176400;
    for (auto [name, group] : {std::pair{"dynamics", c->_dynamicsGroup.get()},
                               std::pair{"reverb", c->_reverbGroup.get()}}) {
        ASSERT_NE(group, nullptr) << name;
        EXPECT_EQ(hx::appkit::performSelector(group, "activated").boolValue(), active) << name;
    }
    auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
    ASSERT_NE(effects, nullptr);
    std::size_t panes = 0, switches = 0;
    for (QnTabView* tab : {effects->sendTab(), effects->dynamicTab()}) {
        ASSERT_NE(tab, nullptr);
        ::panel::eachListedChild(tab, [&](id child, CFStringRef) {
            auto* pane = objectAs<QnPaneView>(child);
            if (!pane) return;
            ++panes;
            EXPECT_EQ(pane->active(), active) << pane->objectName();
            if (auto* onOff =
                    objectAs<QnOnOffButton>(pane->objectWithNameText(CFSTR("onOffSwitch")))) {
                ++switches;
                EXPECT_EQ(onOff->active(), active) << pane->objectName();
            }
        });
    }
    EXPECT_EQ(panes, 9u);
    EXPECT_EQ(switches, 8u);
}

INSTANTIATE_TEST_SUITE_P(Rates, PanelStartedAt, ::testing::Values(48000u, 96000u, 192000u));

// The brightest ink of a view as the window shows it: the largest r + g + b
// within its frame, inset points in from each side.
int brightestInk(NSWindow* w, NSView* v, int inset) {
    const NSRect r = v->convertRectToView(v->bounds(), nullptr);
    const int height = int(w->size().height);
    int most = 0;
    for (int x = int(r.origin.x) + inset; x < int(NSMaxX(r)) - inset; ++x)
        for (int y = height - int(NSMaxY(r)) + inset; y < height - int(r.origin.y) - inset; ++y) {
            const Pixel p = w->pixel(x, y);
            most = std::max(most, p.r + p.g + p.b);
        }
    return most;
}

// The spread of a view's ink as the window shows it: its brightest r + g + b
// within its frame less its darkest. Drawn dimmed, a view spreads about a
// third of what it spreads at full ink.
int inkSpread(NSWindow* w, NSView* v) {
    const NSRect r = v->convertRectToView(v->bounds(), nullptr);
    const int height = int(w->size().height);
    int most = 0, least = 3 * 255;
    for (int x = int(r.origin.x); x < int(NSMaxX(r)); ++x)
        for (int y = height - int(NSMaxY(r)); y < height - int(r.origin.y); ++y) {
            const Pixel p = w->pixel(x, y);
            most = std::max(most, p.r + p.g + p.b);
            least = std::min(least, p.r + p.g + p.b);
        }
    return most - least;
}

// At the top rate no effect runs, and a person sees it: the mixer's Reverb
// button and the effects pane's send effects, deactivated there, are drawn
// dimmed, their brightest ink under 60 % of what they show once active.
class DrawnAt : public PanelStartedAt {};

TEST_P(DrawnAt, TheDeactivatedEffectControlsAreDrawnDimmed) {
    auto* group = objectAs<QnPopulatedImageView>(c->_reverbGroup.get());
    ASSERT_NE(group, nullptr);
    auto* button = objectAs<NSView>(group->objectWithNameText(CFSTR("reverb")));
    auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
    ASSERT_NE(button, nullptr);
    ASSERT_NE(effects, nullptr);
    QnTabView* send = effects->sendTab();
    ASSERT_FALSE(performSelector(group, "activated").boolValue());
    const auto look = [&] {
        step([&] { c->gotoPaneWithId(1); });
        window->display();
        const int b = brightestInk(window.get(), button, 3);
        step([&] { c->gotoPaneWithId(2); });
        window->display();
        return std::pair{b, brightestInk(window.get(), send, 0)};
    };
    const auto [buttonOff, sendOff] = look();
    step([&] {
        performSelector(group, "setActivated:", true);
        performSelector(send, "setActivated:", true);
    });
    const auto [buttonOn, sendOn] = look();
    EXPECT_LT(buttonOff, buttonOn * 6 / 10)
        << "the Reverb button: " << buttonOff << " against " << buttonOn;
    EXPECT_LT(sendOff, sendOn * 6 / 10) << "the send effects: " << sendOff << " against " << sendOn;
}

// The mixer's own controls of the effects: where no effect runs, each strip's
// send block (knob, AT selector, PRE/POST) and INSERT button, the master's
// effect send and return, its FX lamp and its INSERT, the insert bar and its
// green mark (with a channel selected) are drawn dimmed, and
// at full ink once the groups are active again; the controls of what still
// runs (fader, mute, the output buttons) keep their ink. Computer 3-4 have
// no send knob: their PRE/POST stay dimmed at every rate.
TEST_P(DrawnAt, TheMixersSendAndInsertControlsAreDrawnDimmedWhileNoEffectRuns) {
    QnUnlinkedChannel* strip = analog1();
    QnMasterPair* master = mixer->masterChannel();
    QnChannelPair* computer34 = mixer->computer34CP();
    ASSERT_NE(strip, nullptr);
    ASSERT_NE(master, nullptr);
    ASSERT_NE(computer34, nullptr);
    ASSERT_NE(computer34->left(), nullptr);
    ASSERT_FALSE(computer34->isHidden()) << "computer 3-4 are shown in the Multitrack mode";
    auto* line = objectAs<QnPopulatedImageView>(mixer->lineOutputsRoutingGroup());
    ASSERT_NE(line, nullptr);
    // Analog 1 selected for the insert effect: its INSERT lit, the insert
    // bar and its green mark shown.
    step([&] { EXPECT_TRUE(driver->click(strip->selectButton())) << driver->failure(); });
    ASSERT_NE(mixer->dynamicSelectBar(), nullptr);
    ASSERT_NE(mixer->dynamicsPosition(), nullptr);
    ASSERT_FALSE(mixer->dynamicsPosition()->isHidden()) << "the green mark is shown";
    const std::pair<const char*, NSView*> outOfUse[] = {
        {"send knob", strip->sendKnob()},
        {"AT selector", strip->sendSelector()},
        {"PRE", strip->preButton()},
        {"POST", strip->postButton()},
        {"INSERT", strip->selectButton()},
        {"master send", mixer->masterSendKnob()},
        {"master return", mixer->masterReturnKnob()},
        {"FX lamp", master->masterSolo()},
        {"master INSERT", master->masterSelect()},
        {"insert bar", mixer->dynamicSelectBar()},
        {"green mark", mixer->dynamicsPosition()}};
    const std::pair<const char*, NSView*> inUse[] = {
        {"fader", strip->fader()}, {"MUTE", strip->muteButton()}, {"line out", line}};
    const std::pair<const char*, NSView*> noSend[] = {
        {"computer 3 PRE", computer34->left()->preButton()},
        {"computer 3 POST", computer34->left()->postButton()}};
    const auto look = [&] {
        std::map<std::string, int> ink;
        step([&] { c->gotoPaneWithId(1); });
        window->display();
        std::vector<std::pair<const char*, NSView*>> all(std::begin(outOfUse), std::end(outOfUse));
        all.insert(all.end(), std::begin(inUse), std::end(inUse));
        all.insert(all.end(), std::begin(noSend), std::end(noSend));
        for (const auto& [name, view] : all) {
            EXPECT_NE(view, nullptr) << name;
            if (view) ink[name] = inkSpread(window.get(), view);
        }
        return ink;
    };
    const std::map<std::string, int> off = look();
    step([&] {
        performSelector(c->_reverbGroup.get(), "setActivated:", true);
        performSelector(c->_dynamicsGroup.get(), "setActivated:", true);
    });
    const std::map<std::string, int> on = look();
    for (const auto& [name, view] : outOfUse)
        EXPECT_LT(off.at(name), on.at(name) / 2)
            << name << ": " << off.at(name) << " against " << on.at(name);
    for (const auto& [name, view] : inUse)
        EXPECT_EQ(off.at(name), on.at(name)) << name;
    // Beside analog 1's same button, active again.
    for (const auto& [name, analog] :
         {std::pair{"computer 3 PRE", "PRE"}, std::pair{"computer 3 POST", "POST"}})
        EXPECT_LT(on.at(name), on.at(analog) / 2)
            << name << ": " << on.at(name) << " against analog 1's " << on.at(analog);
}

// The most of `score` over the pixels of a window rectangle (y down).
int mostOf(NSWindow* w, NSRect r, const std::function<int(const Pixel&)>& score) {
    int most = -1000;
    for (int x = int(r.origin.x); x < int(NSMaxX(r)); ++x)
        for (int y = int(r.origin.y); y < int(NSMaxY(r)); ++y)
            most = std::max(most, score(w->pixel(x, y)));
    return most;
}

// A view's frame in the window, y down.
NSRect inWindow(NSWindow* w, NSView* v) {
    const NSRect r = v->convertRectToView(v->bounds(), nullptr);
    return NSMakeRect(r.origin.x, w->size().height - NSMaxY(r), r.size.width, r.size.height);
}

// How warm (amber, as a lit button) and how green (as the insert mark) a
// view is drawn at its most; the grey inactive looks are neither.
int warmth(NSWindow* w, NSView* v) {
    return mostOf(w, inWindow(w, v), [](const Pixel& p) { return p.r - p.b; });
}
int greenness(NSWindow* w, NSView* v) {
    return mostOf(w, inWindow(w, v), [](const Pixel& p) { return p.g - p.r; });
}

// Where no effect runs, nothing of the effects is drawn lit: the strip's
// POST and INSERT, the master's INSERT and the Reverb button show their
// grey inactive looks and the insert mark its grey, though their states
// stay; once the groups are active again each shows its state. Computer
// 3-4 have no send: their POST is never drawn lit. And the pane says why,
// at full ink beside the send effects' buttons, only while no effect runs.
TEST_P(DrawnAt, NothingOfTheEffectsIsDrawnLitAndThePaneSaysWhy) {
    QnUnlinkedChannel* strip = analog1();
    QnChannelPair* computer34 = mixer->computer34CP();
    auto* group = objectAs<QnPopulatedImageView>(c->_reverbGroup.get());
    ASSERT_TRUE(strip && computer34 && computer34->left() && group);
    auto* reverb = objectAs<QnToggleButton>(group->objectWithNameText(CFSTR("reverb")));
    ASSERT_NE(reverb, nullptr);
    step([&] { EXPECT_TRUE(driver->click(strip->selectButton())) << driver->failure(); });
    EXPECT_EQ(reverb->shownImage(), NSImage::imageNamed(std::string("fxgroup_reverb_inactive")))
        << "the Reverb button looks as Delay and Chorus do";
    step([&] { reverb->setState(1); });
    ASSERT_EQ(strip->postButton()->state(), 1);
    ASSERT_NE(strip->selectButton()->state(), 0);
    // Right of the group's last button, the group's height.
    double right = 0;
    for (NSView* b : group->subviews())
        right = std::max(right, NSMaxX(b->frame()));
    const NSRect g = inWindow(window.get(), group);
    const NSRect beside = NSMakeRect(g.origin.x + right + 2, g.origin.y, 300, g.size.height);
    const std::pair<const char*, NSView*> lit[] = {
        {"POST", strip->postButton()}, {"INSERT", strip->selectButton()}, {"Reverb", reverb}};
    const auto look = [&] {
        std::map<std::string, int> m;
        step([&] { c->gotoPaneWithId(1); });
        window->display();
        for (const auto& [name, view] : lit)
            m[name] = warmth(window.get(), view);
        m["computer 3 POST"] = warmth(window.get(), computer34->left()->postButton());
        m["mark"] = greenness(window.get(), mixer->dynamicsPosition());
        m["beside"] = mostOf(window.get(), beside, [](const Pixel& p) { return p.r + p.g + p.b; });
        return m;
    };
    const std::map<std::string, int> off = look();
    step([&] {
        performSelector(c->_reverbGroup.get(), "setActivated:", true);
        performSelector(c->_dynamicsGroup.get(), "setActivated:", true);
    });
    step([&] { reverb->setState(1); });
    const std::map<std::string, int> on = look();
    for (const auto& [name, view] : lit) {
        EXPECT_LT(off.at(name), 25) << name << " is drawn lit while no effect runs";
        EXPECT_GT(on.at(name), 60) << name << " shows its state once effects run";
    }
    EXPECT_LT(off.at("mark"), 15) << "the mark is grey while no effect runs";
    EXPECT_GT(on.at("mark"), 30) << "and green once they run";
    EXPECT_LT(off.at("computer 3 POST"), 25);
    EXPECT_LT(on.at("computer 3 POST"), 25) << "no send: no lit POST at any rate";
    EXPECT_GT(off.at("beside"), 450) << "the line saying no effect runs, at full ink";
    EXPECT_LT(on.at("beside"), 250) << "no such line while effects run";
}

INSTANTIATE_TEST_SUITE_P(Rates, DrawnAt, ::testing::Values(176400u, 192000u));

// At rest, where the read-out stood after a move, each send knob's number
// is written under it by the strip or the pane: ink there, a different
// drawing for another value, and the read-out alone while it shows.
// Computer 1's knob, out of use in the Multitrack mode, still shows its
// pointer (its drawing follows its value), and under it when it works.
class NumberedAt : public PanelStartedAt {};

TEST_P(NumberedAt, EachSendKnobsNumberIsWrittenUnderItAtRest) {
    QnUnlinkedChannel* strip = analog1();
    ASSERT_NE(strip, nullptr);
    ASSERT_NE(strip->sendKnob(), nullptr);
    auto* readout = objectAs<NSView>(strip->objectWithNameText(CFSTR("sendValue")));
    ASSERT_NE(readout, nullptr);
    struct Knob {
        const char* name;
        QnKnob* knob;
        NSView* readout;
    };
    const Knob knobs[] = {
        {"analog 1", strip->sendKnob(), readout},
        {"master send", mixer->masterSendKnob(),
         objectAs<NSView>(mixer->objectWithNameText(CFSTR("masterSendDisplay")))}};
    for (const Knob& k : knobs) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.knob && k.readout);
        const auto drawn = [&](double value, bool rest) {
            step([&] {
                k.knob->setCurValue(std::int64_t(value));
                if (rest) {
                    performSelector(strip, "hideSendDisplay:", static_cast<id>(nullptr));
                    performSelector(mixer, "hideSendDisplay:", static_cast<id>(nullptr));
                }
                c->gotoPaneWithId(1);
            });
            window->display();
            std::vector<int> ink;
            const NSRect r = inWindow(window.get(), k.readout);
            for (int x = int(r.origin.x); x < int(NSMaxX(r)); ++x)
                for (int y = int(r.origin.y); y < int(NSMaxY(r)); ++y) {
                    const Pixel p = window->pixel(x, y);
                    ink.push_back(p.r + p.g + p.b);
                }
            return ink;
        };
        const std::vector<int> five = drawn(5, true), hundred = drawn(100, true);
        EXPECT_GT(*std::max_element(five.begin(), five.end()), 400) << "a number at rest";
        EXPECT_NE(five, hundred) << "5 and 100 are drawn differently";
        drawn(5, false);
        EXPECT_FALSE(k.readout->isHidden()) << "the read-out shows after a move";
    }
    // Computer 1's knob out of use in the Multitrack mode: its pointer.
    QnUnlinkedChannel* computer = computer1();
    ASSERT_TRUE(computer && computer->sendKnob());
    ASSERT_FALSE(computer->sendKnob()->active());
    std::vector<Pixel> at[2];
    for (int i = 0; i < 2; ++i) {
        step([&] {
            computer->sendKnob()->setDoubleValue(i == 0 ? 0 : 100);
            c->gotoPaneWithId(1);
        });
        window->display();
        const NSRect r = inWindow(window.get(), computer->sendKnob());
        for (int x = int(r.origin.x); x < int(NSMaxX(r)); ++x)
            for (int y = int(r.origin.y); y < int(NSMaxY(r)); ++y)
                at[i].push_back(window->pixel(x, y));
    }
    long differ = 0;
    for (std::size_t n = 0; n < at[0].size(); ++n)
        differ += !(at[0][n] == at[1][n]);
    EXPECT_GT(differ, 20) << "the inactive knob's pointer follows its value";
    // Under it, where its number would stand, when its send works: at full ink.
    auto* note = objectAs<NSView>(computer->objectWithNameText(CFSTR("sendValue")));
    ASSERT_NE(note, nullptr);
    EXPECT_GT(mostOf(window.get(), inWindow(window.get(), note),
                     [](const Pixel& p) { return p.r + p.g + p.b; }),
              450);
}

INSTANTIATE_TEST_SUITE_P(Rates, NumberedAt, ::testing::Values(48000u));

// The low cut at its default 80 Hz on the selected channel: the live
// block's filter is the set of the unit's rate.
class LowcutAt : public PanelStartedAt {};

TEST_P(LowcutAt, TheFilterIsTheSetOfTheUnitsRate) {
    step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
    QnToggleButton* lowcut = dynamicsButton(6);
    ASSERT_NE(lowcut, nullptr);
    step([&] { EXPECT_TRUE(driver->click(lowcut)) << driver->failure(); });
    ASSERT_EQ(deviceWord(kWordInsertType), 6);
    EXPECT_EQ(deviceWord(40), GetParam() == 96000 ? 0x1FE1B9CC : 0x1FC39063);
}

INSTANTIATE_TEST_SUITE_P(Rates, LowcutAt, ::testing::Values(48000u, 96000u));

// A connection at a top rate, where no effect runs, holds its DSP sends
// while it reads; they go out once the rate rule ran, and the hold ends
// there: once the rate falls, an effect a person switches on reaches the
// unit and the kernel's six blocks.
class TopRateThenDown : public PanelStartedAt {};

TEST_P(TopRateThenDown, AnEffectSwitchedOnOnceTheRateFellReachesTheUnit) {
    ASSERT_TRUE(model().dspBlock());
    ASSERT_EQ(deviceWord(kWordSendType), 0);
    ASSERT_EQ(deviceWord(kWordInsertType), 0);
    ASSERT_TRUE(harness->prepareNewConfig(48000)) << harness->lastError();
    step([] {});
    ASSERT_EQ(klu_getSampleRate(), 48000u);
    auto* sends = objectAs<QnEffectsSwitcherGroup>(mixer->objectWithNameText(CFSTR("sendEffects")));
    ASSERT_NE(sends, nullptr);
    auto* chorus = objectAs<QnToggleButton>(sends->objectWithNameText(CFSTR("chorus")));
    ASSERT_NE(chorus, nullptr);
    const std::size_t before = writes(0x42).size();
    step([&] { EXPECT_TRUE(driver->click(chorus)) << driver->failure(); });
    EXPECT_GT(writes(0x42).size(), before) << "no block reached the unit";
    EXPECT_EQ(deviceWord(kWordSendType), kSendChorus);
    EXPECT_EQ(kernelWord(kWordSendType), kSendChorus);
}

INSTANTIATE_TEST_SUITE_P(Rates, TopRateThenDown, ::testing::Values(176400u, 192000u));

// The connection at a top rate, step by step: each time the panel hands
// the six blocks to the kernel (request 58), what the unit had received so
// far and whether the effect selectors were active. The first hand-over is
// the switch-offs', after the unit's block was read: the unit already has
// the live block they left (the block read, its type words 0) and every
// selector is inactive. The next is the effect step's own; by then the
// unit runs type words 0, so that step sends one live block, with no stop
// before it.
class TopRateConnection : public PanelStartedAt {
protected:
    // The panel's state at one hand-over of the six blocks.
    struct HandOver {
        std::size_t unitRequests = 0; // of the unit's trace, up to then
        std::optional<bool> anySelectorActive;
        std::array<uint8_t, 256 * kRateCount> blocks{};
    };
    void beforeLaunch() override {
        PanelStartedAt::beforeLaunch();
        if (HasFatalFailure()) return;
        const std::thread::id panel = std::this_thread::get_id();
        hx::iokit::setConnectCallObserver([this, panel](const hx::iokit::ConnectCall& call) {
            if (std::this_thread::get_id() != panel || call.structInputSize < sizeof(QN_Dispatch))
                return;
            QN_Dispatch d;
            std::memcpy(&d, call.structInput, sizeof d);
            if (d.code != EQN_SendReverbBuffers) return;
            HandOver h;
            h.unitRequests = model().trace().size();
            h.anySelectorActive = anySelectorActive();
            std::memcpy(h.blocks.data(), d.data.cReverbBuffers, h.blocks.size());
            handOvers.push_back(h);
        });
    }
    void TearDown() override {
        hx::iokit::setConnectCallObserver({});
        PanelStartedAt::TearDown();
    }
    // The mixer's two selector groups, the effects pane's panes and their
    // on/off switches: whether any is active; empty before the controller
    // and its panes are there.
    std::optional<bool> anySelectorActive() {
        if (!c) return std::nullopt;
        auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
        if (!effects || !c->_dynamicsGroup || !c->_reverbGroup) return std::nullopt;
        bool any = false;
        for (id group : {c->_dynamicsGroup.get(), c->_reverbGroup.get()})
            any = any || hx::appkit::performSelector(group, "activated").boolValue();
        for (QnTabView* tab : {effects->sendTab(), effects->dynamicTab()}) {
            if (!tab) continue;
            ::panel::eachListedChild(tab, [&](id child, CFStringRef) {
                auto* pane = objectAs<QnPaneView>(child);
                if (!pane) return;
                any = any || pane->active();
                if (auto* onOff =
                        objectAs<QnOnOffButton>(pane->objectWithNameText(CFSTR("onOffSwitch"))))
                    any = any || onOff->active();
            });
        }
        return any;
    }
    std::vector<HandOver> handOvers;
};

TEST_P(TopRateConnection, TheSwitchOffsReachTheUnitBeforeTheEffectStep) {
    hx::iokit::setConnectCallObserver({});
    const std::vector<hx::usb::TraceEntry> unit = model().trace();
    auto is42 = [](const hx::usb::TraceEntry& t) { return t.setup.bRequest == 0x42; };
    auto written = [&](std::size_t i) {
        return is42(unit[i]) && unit[i].setup.bmRequestType == 0x40 &&
               unit[i].dataOut.size() == 256;
    };
    // The unit's block, as read: the type words 0 in what the panel sends.
    std::array<uint8_t, 256> read = unitsOwnBlock();
    storeBE32(read.data() + 4 * kWordSendType, 0);
    storeBE32(read.data() + 4 * kWordInsertType, 0);

    ASSERT_GE(handOvers.size(), 2u) << "the switch-offs' and the effect step's";
    const HandOver& offs = handOvers[0];
    const HandOver& effectStep = handOvers[1];
    // Up to the switch-offs' hand-over: the read, then the live block.
    std::vector<std::size_t> blocks;
    for (std::size_t i = 0; i < offs.unitRequests && i < unit.size(); ++i)
        if (is42(unit[i])) blocks.push_back(i);
    ASSERT_EQ(blocks.size(), 2u) << "0x42 on the bus before the switch-offs' six blocks";
    EXPECT_EQ(unit[blocks[0]].setup.bmRequestType, 0xC0) << "the first is the read";
    ASSERT_TRUE(written(blocks[1])) << "the second is the live block";
    for (int w = 0; w < kWordInsertChannel; ++w)
        EXPECT_EQ(loadBE32(unit[blocks[1]].dataOut.data() + 4 * w), loadBE32(read.data() + 4 * w))
            << "live block word " << w;
    ASSERT_TRUE(offs.anySelectorActive.has_value()) << "no panes at the switch-offs";
    EXPECT_FALSE(*offs.anySelectorActive) << "a selector is active at the switch-offs";
    for (int b = 0; b < kRateCount; ++b) {
        const uint8_t* block = offs.blocks.data() + 256 * b;
        for (int w = 0; w < kWordInsertChannel; ++w)
            EXPECT_EQ(loadBE32(block + 4 * w), loadBE32(read.data() + 4 * w))
                << "block " << b << " word " << w;
    }
    // Nothing more reaches the unit's block before the effect step.
    for (std::size_t i = offs.unitRequests; i < effectStep.unitRequests && i < unit.size(); ++i)
        EXPECT_FALSE(is42(unit[i])) << "0x42 between the switch-offs and the effect step";
    // The effect step: one live block, type words 0, up to the settings'
    // read that follows it.
    std::size_t live = 0;
    for (std::size_t i = effectStep.unitRequests;
         i < unit.size() &&
         !(unit[i].setup.bRequest == 0x54 && unit[i].setup.bmRequestType == 0xC0);
         ++i) {
        if (!is42(unit[i])) continue;
        ++live;
        ASSERT_TRUE(written(i));
        EXPECT_EQ(loadBE32(unit[i].dataOut.data() + 4 * kWordSendType), 0u);
        EXPECT_EQ(loadBE32(unit[i].dataOut.data() + 4 * kWordInsertType), 0u);
    }
    EXPECT_EQ(live, 1u) << "live blocks the effect step sent";
}

INSTANTIATE_TEST_SUITE_P(Rates, TopRateConnection, ::testing::Values(176400u, 192000u));

// Mixer mode 1 writes the pair-2 words after the sends were queued: they
// reach the unit with the mode change itself (the driver's configuration
// events after it go to a recorder, so their forced sends cover nothing).
TEST_F(MixerOnTheStack, MixerModeOneSendsThePairTwoWords) {
    ASSERT_EQ(c->_channelState[4]._linked, NO);
    ASSERT_NE(gUSBBridge, nullptr);
    gUSBBridge->setControler(&recorder);
    step([&] { EXPECT_EQ(c->setMixerMode(1), 1); });
    gUSBBridge->setControler(c);
    const auto b = model().mixerBuffer();
    for (std::size_t at = 48; at < 56; at += 2)
        EXPECT_EQ(word(b, at), 0x2D41) << "byte " << at;
}

// A send that does not reach the unit leaves no "the unit has it" behind:
// the same bytes go out once the control client is open again.
TEST_F(MixerOnTheStack, AMixerSendThatMissedTheUnitIsSentAgain) {
    std::uint8_t a[64] = {}, b[64] = {};
    a[40] = 0x11;
    b[40] = 0x22;
    step([&] { klu_sendMixerBuffer(a, false); });
    ASSERT_EQ(model().mixerBuffer()[40], 0x11);
    ASSERT_NE(_ioDevice, nullptr);
    step([&] {
        _ioDevice->close();
        klu_sendMixerBuffer(b, false);
    });
    EXPECT_EQ(model().mixerBuffer()[40], 0x11);
    step([&] {
        ASSERT_TRUE(_ioDevice->open(false));
        klu_sendMixerBuffer(b, false);
    });
    EXPECT_EQ(model().mixerBuffer()[40], 0x22);
}

// Half connected (the USB road held back), a configuration change sends
// nothing; once both roads are up the unit holds the controller's values.
TEST_F(MixerOnTheStack, AConfigurationChangeWhileHalfConnectedSendsNothing) {
    auto unit = harness->model();
    const uint8_t port = harness->port();
    replugWithTheUSBRoadHeldBack();
    if (HasFatalFailure()) return;
    model().clearTrace();
    const std::uint64_t r55 = controlServed(55), r56 = controlServed(56), r61 = controlServed(61);
    step([&] { c->configChanged(QN_DeviceConfiguration{96000, 2, 24, 2, 24}); });
    EXPECT_TRUE(writes(0x54).empty());
    EXPECT_TRUE(writes(0x4D).empty());
    EXPECT_EQ(controlServed(55), r55);
    EXPECT_EQ(controlServed(56), r56);
    EXPECT_EQ(controlServed(61), r61);

    step([&] { harness->bus()->unplug(port); });
    step([&] { harness->bus()->plug(unit, port); });
    ASSERT_TRUE(c->_deviceConnected);
    const auto m = model().mixerBuffer();
    EXPECT_EQ(std::memcmp(m.data(), c->_mixBuffer, 64), 0);
    EXPECT_EQ(model().settingsValues(), std::make_pair(c->_monMixValue, c->_analogInStateBitmap));
}

// The master send and return keep the knobs' position: read back without
// a line, and the unit's words follow the knobs' texts.
TEST_F(MixerOnTheStack, MasterSendAndReturnPositionsAreKeptAcrossARestart) {
    auto* send = objectAs<QnKnob>(mixer->objectWithNameText(CFSTR("masterSendKnob")));
    auto* ret = objectAs<QnKnob>(mixer->objectWithNameText(CFSTR("masterReturnKnob")));
    ASSERT_NE(send, nullptr);
    ASSERT_NE(ret, nullptr);
    step([&] {
        for (QnKnob* k : {send, ret}) {
            k->setIntValue(80);
            k->sendAction(k->action(), k->target());
        }
    });
    EXPECT_EQ(c->_masterSendValue, 80.0f);
    c->savePrefs();
    hx::log::Capture log;
    const std::string out = printed([&] { c->readPrefs(); });
    EXPECT_EQ(out.find("ignored"), std::string::npos) << out;
    EXPECT_EQ(c->_masterSendValue, 80.0f);
    EXPECT_EQ(c->_masterReturnValue, 80.0f);
    // Unplugged and back: the connection pushes the knobs' values.
    const uint8_t port = harness->port();
    auto unit = harness->model();
    step([&] { harness->bus()->unplug(port); });
    step([&] { harness->bus()->plug(unit, port); });
    ASSERT_TRUE(c->_deviceConnected);
    for (std::size_t at = 32; at < 40; at += 2)
        EXPECT_EQ(word(at), 0x6665) << "byte " << at;
}

// The compressor's untouched times at a first start: the knobs' defaults
// (11 ms, 100 ms) reached the engine before the rate was known; they are
// made at the rate the unit runs at.
class CompressorFirstStartAt : public PanelStartedAt {};

TEST_P(CompressorFirstStartAt, UntouchedTimesFollowTheUnitsRate) {
    const uint32_t rate = GetParam();
    step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
    QnToggleButton* compressor = dynamicsButton(1);
    ASSERT_NE(compressor, nullptr);
    step([&] { EXPECT_TRUE(driver->click(compressor)) << driver->failure(); });
    ASSERT_EQ(deviceWord(kWordInsertType), 1);
    const bool half = rate <= 48000;
    EXPECT_EQ(deviceWord(40), half ? 5 : 11);
    EXPECT_EQ(deviceWord(41), half ? 50 : 100);
    c->savePrefs();
    auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
    auto* pane = objectAs<QnPopulatedImageView>(
        effects->dynamicTab()->objectWithNameText(CFSTR("compressor")));
    ASSERT_NE(pane, nullptr);
    auto* engine = objectAs<QnCompressorEngine>(pane->objectWithNameText(CFSTR("engine")));
    ASSERT_NE(engine, nullptr);
    Ref<CFPropertyListRef> stored = NSUserDefaults::standardUserDefaults().objectForKey(
        stringWithFormat("%ld", long(engine->tag())).get());
    ASSERT_TRUE(stored && CFGetTypeID(stored.get()) == CFDictionaryGetTypeID());
    EXPECT_EQ(
        intValue(CFDictionaryGetValue(static_cast<CFDictionaryRef>(stored.get()), CFSTR("Attack"))),
        half ? 5 : 11);
}

INSTANTIATE_TEST_SUITE_P(Rates, CompressorFirstStartAt, ::testing::Values(48000u, 96000u));

// A tone the machine's client plays at half scale on computer 1, panned hard
// left at 0 dB (the kernel's fraction 1/2), computer 2 muted: the unit plays
// it at -12 dBFS on output 1 and nothing on output 2.
class ToneOnComputerOne : public MixerOnTheStack {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o = MixerOnTheStack::options();
        o.channels = 2;
        o.signal = hx::harness::Signal::Sine;
        o.sineHz = 997.0;
        o.sineAmplitude = 0.5;
        o.writeAheadFrames = 4800; // 100 ms
        return o;
    }
    void report(int strip, const char* type,
                std::initializer_list<std::pair<const char*, CFTypeRef>> values) {
        reportOn(c, strip, type, values);
    }
    // The client plays while the panel's loop turns (its level timer).
    void play(uint64_t micros) {
        for (uint64_t t = 0; t < micros; t += 10'000) {
            harness->run(10'000);
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        }
    }
    float meter(QnLevelMeter* m) { return m ? m->floatValue() : -1; }
    // Computer 1 panned hard left at half its fader, computer 2 muted; the
    // client streams the tone for 400 ms.
    void playHalfScaleOnComputerOneLeft() {
        step([&] {
            report(4, "pan",
                   {{"lvalue", numberWithDouble(1.0).get()},
                    {"rvalue", numberWithDouble(0.0).get()},
                    {"value", numberWithDouble(-100).get()}});
            report(4, "fader", {{"value", numberWithDouble(0.5).get()}});
            report(5, "mute", {{"value", kCFBooleanTrue}});
        });
        ASSERT_TRUE(harness->client().openClient()) << harness->lastError();
        ASSERT_TRUE(harness->client().configure()) << harness->lastError();
        ASSERT_TRUE(harness->client().attachRing()) << harness->lastError();
        printed([&] { play(400'000); });
    }
};

TEST_F(ToneOnComputerOne, TheMasterMetersShowTheUnitsOwnLevels) {
    // Nothing plays yet: the unit reports silence.
    step([] {});
    printed([&] { play(200'000); });
    EXPECT_EQ(c->_outLevels[6], 0);
    EXPECT_EQ(c->_outLevels[7], 0);
    playHalfScaleOnComputerOneLeft();
    if (HasFatalFailure()) return;
    // Half scale through the fraction 1/2: a quarter, 127 x 0.25 = 32.
    EXPECT_NEAR(c->_outLevels[6], 32, 1);
    EXPECT_EQ(c->_outLevels[7], 0);
    QnMasterPair* master = mixer->masterChannel();
    EXPECT_FLOAT_EQ(meter(master->masterVULeft()), float(c->_outLevels[6] / 127.0));
    EXPECT_FLOAT_EQ(meter(master->masterVURight()), 0.0f);

    // Mixer mode 1: the analog meters show the unit's words, left from 12
    // (the tone looped back on input 1), right from 11.
    printed([&] { EXPECT_EQ(c->setMixerMode(1), 1); });
    printed([&] { play(400'000); });
    EXPECT_NEAR(c->_outLevels[12], 32, 1);
    EXPECT_EQ(c->_outLevels[11], 0);
    QnChannelPair* analog = mixer->analog12CP();
    EXPECT_FLOAT_EQ(meter(analog->left()->levelMeter()), float(c->_outLevels[12] / 127.0));
    EXPECT_FLOAT_EQ(meter(analog->right()->levelMeter()), 0.0f);
    EXPECT_NEAR(c->_outLevels[6], 32, 1);
}

// Computer 1-2 unlinked, strip 4 hard right and strip 5 hard left at 0 dB:
// the ramp ends in the kernel with each channel on the other side.
TEST_F(MixerOnTheStack, CrossedComputerStripsEndTheirRampOnTheOtherSide) {
    step([&] {
        reportOn(c, 4, "pan",
                 {{"lvalue", numberWithDouble(0.0).get()},
                  {"rvalue", numberWithDouble(1.0).get()},
                  {"value", numberWithDouble(100).get()}});
        reportOn(c, 5, "pan",
                 {{"lvalue", numberWithDouble(1.0).get()},
                  {"rvalue", numberWithDouble(0.0).get()},
                  {"value", numberWithDouble(-100).get()}});
        reportOn(c, 4, "fader", {{"value", numberWithDouble(0.5).get()}});
        reportOn(c, 5, "fader", {{"value", numberWithDouble(0.5).get()}});
    });
    DriverData* d = harness->driverData();
    ASSERT_NE(d, nullptr);
    auto is = [](QN_Fraction f, int32_t n, int32_t q) {
        return f.nNumerator == n && f.nDenominator == q;
    };
    EXPECT_TRUE(is(d->leftFraction(0), 0, 1));
    EXPECT_TRUE(is(d->rightFraction(0), 1, 2));
    EXPECT_TRUE(is(d->leftFraction(1), 1, 2));
    EXPECT_TRUE(is(d->rightFraction(1), 0, 1));
}

// The send of channel 1 (analog 2) pre-fader at full level: 0x4000.
TEST_F(MixerOnTheStack, AFullPreFaderSendOfChannelOneIsHalfTheWord) {
    step([&] {
        c->setSendState(1, 1);
        c->doSendValue(1.0f, 1, YES);
    });
    const auto b = model().mixerBuffer();
    EXPECT_EQ(b[30], 0x40);
    EXPECT_EQ(b[31], 0x00);
}

// A driver device whose control client is refused is not held; the next
// one that opens connects.
TEST_F(MixerOnTheStack, ARefusedControlClientHoldsNothingThenAnOpenOneConnects) {
    auto unit = harness->model();
    const uint8_t port = harness->port();
    step([&] { harness->bus()->unplug(port); });
    ASSERT_FALSE(c->_deviceConnected);
    hx::iokit::refuseNextOpen(2);
    const std::string out = printed([&] {
        harness->bus()->plug(unit, port);
        settle();
    });
    EXPECT_FALSE(c->_driverConnected);
    EXPECT_EQ(_ioDevice, nullptr);
    EXPECT_FALSE(c->_deviceConnected);
    step([&] { harness->bus()->unplug(port); });
    step([&] { harness->bus()->plug(unit, port); });
    EXPECT_TRUE(c->_deviceConnected);
    EXPECT_NE(_ioDevice, nullptr);
}

// The chorus's depth is the percent its knob shows: "100 %" is full
// depth, "50 %" (the stored position 10) half.
TEST_F(MixerOnTheStack, TheChorusDepthIsThePercentItsKnobShows) {
    auto* sends = objectAs<QnEffectsSwitcherGroup>(mixer->objectWithNameText(CFSTR("sendEffects")));
    ASSERT_NE(sends, nullptr);
    auto* chorus = objectAs<QnToggleButton>(sends->objectWithNameText(CFSTR("chorus")));
    ASSERT_NE(chorus, nullptr);
    step([&] { EXPECT_TRUE(driver->click(chorus)) << driver->failure(); });
    ASSERT_EQ(deviceWord(kWordSendType), 3);
    auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
    ASSERT_NE(effects, nullptr);
    auto* pane =
        objectAs<QnPopulatedImageView>(effects->sendTab()->objectWithNameText(CFSTR("chorus")));
    ASSERT_NE(pane, nullptr);
    auto* depth = objectAs<QnKnob>(pane->objectWithNameText(CFSTR("DepthKnob")));
    ASSERT_NE(depth, nullptr);
    for (const auto& [position, text, word3] :
         {std::tuple{20, "100 %", 32767}, std::tuple{10, "50 %", 16383}}) {
        step([&, position = position] {
            depth->setIntValue(position);
            depth->sendAction(depth->action(), depth->target());
        });
        EXPECT_EQ(utf8String(depth->stringValue().get()), text);
        EXPECT_EQ(deviceWord(3), word3) << text;
    }
}

// Stored insert codes its knobs cannot give count as missing: one line
// each, and the unit's words carry the codes the engine kept. A row: the
// dynamic tab's pane, its insert type, the stored codes out of the knobs'
// tables, and the words the engine's codes are sent in.
struct StoredCodesRow {
    const char* pane;
    std::int32_t type;
    struct Stored {
        const char* key;
        std::int64_t value;
        int word; // the word its code is sent in
    };
    std::vector<Stored> stored;
    // Word -> the engine's code for it.
    std::function<std::map<int, std::int32_t>(QnEffectEngine*)> words;
};

std::ostream& operator<<(std::ostream& o, const StoredCodesRow& r) {
    return o << r.pane;
}

class StoredInsertCodes : public MixerOnTheStack,
                          public ::testing::WithParamInterface<StoredCodesRow> {};

TEST_P(StoredInsertCodes, OutsideTheKnobsTheyAreNotSent) {
    const StoredCodesRow& row = GetParam();
    step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
    auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
    ASSERT_NE(effects, nullptr);
    auto* pane = objectAs<QnPopulatedImageView>(
        effects->dynamicTab()->objectWithNameText(stringWithCString(row.pane).get()));
    ASSERT_NE(pane, nullptr);
    auto* engine = objectAs<QnEffectEngine>(pane->objectWithNameText(CFSTR("engine")));
    ASSERT_NE(engine, nullptr);
    // Unplugged (the controller saves its preferences then), the stored
    // dictionary of the engine is replaced, and the unit plugged again: the
    // connection reads the preferences.
    const std::map<int, std::int32_t> before = row.words(engine);
    const uint8_t port = harness->port();
    auto unit = harness->model();
    step([&] { harness->bus()->unplug(port); });
    ASSERT_TRUE(c->_hasPrefs);
    Ref<CFMutableDictionaryRef> stored(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const StoredCodesRow::Stored& k : row.stored)
        CFDictionarySetValue(stored.get(), stringWithCString(k.key).get(),
                             numberWithInt(k.value).get());
    CFDictionarySetValue(stored.get(), CFSTR("EngineState"), numberWithInt(1).get());
    NSUserDefaults::standardUserDefaults().setObject(
        stored.get(), stringWithFormat("%ld", long(engine->tag())).get());
    hx::log::Capture log;
    step([&] { harness->bus()->plug(unit, port); });
    ASSERT_TRUE(c->_deviceConnected);
    const std::string text = log.text();
    for (const StoredCodesRow::Stored& k : row.stored)
        EXPECT_EQ(count(text, std::string("the stored \"") + k.key + "\" is not taken"), 1u)
            << k.key << "\n"
            << text;
    EXPECT_EQ(count(text, "is not taken"), row.stored.size()) << text;
    ASSERT_EQ(deviceWord(kWordInsertType), row.type);
    // The codes the engine had (its knobs' defaults at load) are kept, and
    // what the engine holds is what the unit got.
    const std::map<int, std::int32_t> after = row.words(engine);
    for (const StoredCodesRow::Stored& k : row.stored) {
        EXPECT_EQ(after.at(k.word), before.at(k.word)) << k.key;
        EXPECT_EQ(deviceWord(k.word), before.at(k.word)) << k.key;
    }
    for (const auto& [w, code] : after)
        EXPECT_EQ(deviceWord(w), code) << "word " << w;
}

INSTANTIATE_TEST_SUITE_P(
    Engines, StoredInsertCodes,
    ::testing::Values(
        StoredCodesRow{"compressor",
                       kInsertCompressor,
                       {{"Ratio", 99, 39}, {"Threshold", 2147483647, 38}, {"Gain", -1, 43}},
                       [](QnEffectEngine* e) {
                           auto* c = objectAs<QnCompressorEngine>(e);
                           return std::map<int, std::int32_t>{{38, c->iThreshold},
                                                              {39, c->iRatio},
                                                              {40, c->iAttack},
                                                              {41, c->iRelease},
                                                              {43, c->iGain}};
                       }},
        StoredCodesRow{"noiseSuppressor",
                       kInsertNoiseGate,
                       {{"Suppression", 500, 42}},
                       [](QnEffectEngine* e) {
                           auto* g = objectAs<QnNoiseGateEngine>(e);
                           return std::map<int, std::int32_t>{{38, g->iThreshold},
                                                              {40, g->iAttack},
                                                              {41, g->iRelease},
                                                              {42, g->iSuppression}};
                       }}),
    [](const ::testing::TestParamInfo<StoredCodesRow>& i) { return std::string(i.param.pane); });

// Mixer mode 0: the analog and digital meters follow the audio stream's
// input peaks as the HAL bridge measured them, the tone looped back on
// input 1 lighting the analog left meter and nothing else.
TEST_F(ToneOnComputerOne, InModeZeroTheInputMetersShowTheStreamsPeaks) {
    ASSERT_EQ(c->_state, 0);
    playHalfScaleOnComputerOneLeft();
    if (HasFatalFailure()) return;
    // The pane's timer reaches the controller; the clock stands, so the
    // peaks read here are the ones the meters were given.
    printed([&] { mixer->refreshLevels(nullptr); });
    float peaks[32] = {};
    ASSERT_NE(klh_getInLevels(peaks), nullptr);
    QnChannelPair* analog = mixer->analog12CP();
    QnChannelPair* digital = mixer->digital12CP();
    // -12 dBFS on output 1, back on input 1.
    EXPECT_NEAR(peaks[0], 0.25f, 0.01f);
    EXPECT_GT(meter(analog->left()->levelMeter()), 0.0f);
    EXPECT_FLOAT_EQ(meter(analog->left()->levelMeter()), peaks[0]);
    EXPECT_FLOAT_EQ(meter(analog->right()->levelMeter()), 0.0f);
    EXPECT_FLOAT_EQ(meter(digital->left()->levelMeter()), peaks[2]);
    EXPECT_FLOAT_EQ(meter(digital->right()->levelMeter()), peaks[3]);
}

// The master send and return a person set, through an unplug and replug,
// a save, a quit and the next start: the knobs show the same positions,
// the preferences keep positions, and the unit's words 32-39 are the ones
// the knobs' moves wrote.
class AcrossARestart : public MixerOnTheStack {
protected:
    QnKnob* knob(const char* name) {
        return mixer ? objectAs<QnKnob>(mixer->objectWithNameText(stringWithCString(name).get()))
                     : nullptr;
    }
    float storedGeneral(const char* key) {
        Ref<CFDictionaryRef> g =
            NSUserDefaults::standardUserDefaults().dictionaryForKey(CFSTR("General"));
        if (!g) return -1;
        CFTypeRef v = CFDictionaryGetValue(g.get(), stringWithCString(key).get());
        return v ? float(hx::appkit::doubleValue(v)) : -1;
    }
    std::array<std::uint16_t, 4> masterWords() { return {word(32), word(34), word(36), word(38)}; }
    // The program quits (it saves, both roads end) and starts again with a
    // new controller and window, reading what was stored.
    void restart() {
        printed([&] {
            c->savePrefs();
            klh_terminate();
            klu_terminate();
            c->_deviceConnected = NO;
            mixer->setEnabled(false);
            c->release();
            c = nullptr;
            mixer = nullptr;
            driver.reset();
        });
        launch();
    }
};

TEST_F(AcrossARestart, AMasterKnobsPositionAndTheUnitsWordsSurvive) {
    // Send and return at different positions, so that a swap shows.
    const std::pair<const char*, int> set[] = {{"masterSendKnob", 80}, {"masterReturnKnob", 30}};
    step([&] {
        for (const auto& [name, position] : set) {
            QnKnob* k = knob(name);
            ASSERT_NE(k, nullptr) << name;
            k->setIntValue(position);
            k->sendAction(k->action(), k->target());
        }
    });
    const auto moved = masterWords();
    // 0.80 and 0.30 of full scale.
    EXPECT_EQ(moved, (std::array<std::uint16_t, 4>{0x6665, 0x6665, 0x2666, 0x2666}));
    ASSERT_EQ(std::memcmp(model().mixerBuffer().data(), c->_mixBuffer, 64), 0);

    const uint8_t port = harness->port();
    auto unit = harness->model();
    step([&] { harness->bus()->unplug(port); });
    step([&] { harness->bus()->plug(unit, port); });
    ASSERT_TRUE(c->_deviceConnected);
    EXPECT_EQ(masterWords(), moved) << "after the replug";
    EXPECT_EQ(c->_masterSendValue, 80.0f);
    EXPECT_EQ(c->_masterReturnValue, 30.0f);

    hx::log::Capture log;
    restart();
    if (HasFatalFailure()) return;
    EXPECT_EQ(storedGeneral("MasterSendValue"), 80.0f);
    EXPECT_EQ(storedGeneral("MasterReturnValue"), 30.0f);
    EXPECT_EQ(log.text().find("ignored"), std::string::npos) << log.text();
    // The preferences' lines go to the standard output.
    EXPECT_EQ(launchPrinted.find("ignored"), std::string::npos) << launchPrinted;
    EXPECT_EQ(masterWords(), moved) << "after the restart";
    EXPECT_EQ(std::memcmp(model().mixerBuffer().data(), c->_mixBuffer, 64), 0);
    for (const auto& [name, position] : set) {
        QnKnob* k = knob(name);
        ASSERT_NE(k, nullptr) << name;
        EXPECT_EQ(k->intValue(), position) << name;
    }
    EXPECT_EQ(c->_masterSendValue, 80.0f);
    EXPECT_EQ(c->_masterReturnValue, 30.0f);
}

// The chorus's depth stored at position 10 comes back from the preferences
// as the knob's "50 %", and the block the new controller sends at its
// connection carries the chorus at half depth: a stored position keeps its
// text and is sent as that text says.
TEST_F(AcrossARestart, AStoredChorusDepthIsSentAsThePercentItShows) {
    auto depthKnob = [&]() -> QnKnob* {
        auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
        if (!effects) return nullptr;
        auto* pane =
            objectAs<QnPopulatedImageView>(effects->sendTab()->objectWithNameText(CFSTR("chorus")));
        return pane ? objectAs<QnKnob>(pane->objectWithNameText(CFSTR("DepthKnob"))) : nullptr;
    };
    auto* sends = objectAs<QnEffectsSwitcherGroup>(mixer->objectWithNameText(CFSTR("sendEffects")));
    ASSERT_NE(sends, nullptr);
    auto* chorus = objectAs<QnToggleButton>(sends->objectWithNameText(CFSTR("chorus")));
    ASSERT_NE(chorus, nullptr);
    step([&] { EXPECT_TRUE(driver->click(chorus)) << driver->failure(); });
    QnKnob* depth = depthKnob();
    ASSERT_NE(depth, nullptr);
    step([&] {
        depth->setIntValue(10);
        depth->sendAction(depth->action(), depth->target());
    });
    ASSERT_EQ(deviceWord(kWordSendType), 3);
    ASSERT_EQ(deviceWord(3), 16383);

    const std::size_t before = writes(0x42).size();
    restart();
    if (HasFatalFailure()) return;
    depth = depthKnob();
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth->intValue(), 10);
    EXPECT_EQ(utf8String(depth->stringValue().get()), "50 %");
    // The new controller's own blocks, not the unit's memory of the old
    // ones: its connection alone, no switch touched, sends the chorus with
    // the depth the restored knob shows.
    sends = objectAs<QnEffectsSwitcherGroup>(mixer->objectWithNameText(CFSTR("sendEffects")));
    ASSERT_NE(sends, nullptr);
    chorus = objectAs<QnToggleButton>(sends->objectWithNameText(CFSTR("chorus")));
    ASSERT_NE(chorus, nullptr);
    EXPECT_EQ(chorus->state(), 1);
    const auto blocks = writes(0x42);
    const hx::usb::TraceEntry* last = nullptr;
    for (std::size_t i = before; i < blocks.size(); ++i)
        if (blocks[i].dataOut.size() == 256) last = &blocks[i];
    ASSERT_NE(last, nullptr) << "the new controller sent no block";
    EXPECT_EQ(loadBE32(last->dataOut.data() + 4 * kWordSendType), 3u);
    EXPECT_EQ(loadBE32(last->dataOut.data() + 4 * 3), 16383u);
}

// A compressor time turned while no unit gave the rate (the control
// client closed: the rate reads as unknown), saved, and the next start: the
// knob comes back at its position without telling the engine, and the code
// the unit runs is the time that knob shows, at the unit's rate (44.1 kHz:
// half the milliseconds), not the default's. A row: the knob, its position,
// the text it shows, the word of the live block and its code.
struct ProvisionalTimeRow {
    const char* name;
    const char* knob;
    int position;
    const char* text;
    int word;
    std::int64_t code;
};

std::ostream& operator<<(std::ostream& o, const ProvisionalTimeRow& r) {
    return o << r.name;
}

class ProvisionalTimeAcrossARestart : public AcrossARestart,
                                      public ::testing::WithParamInterface<ProvisionalTimeRow> {
protected:
    QnKnob* compressorKnob(const char* name) {
        auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
        if (!effects) return nullptr;
        auto* pane = objectAs<QnPopulatedImageView>(
            effects->dynamicTab()->objectWithNameText(CFSTR("compressor")));
        return pane ? objectAs<QnKnob>(pane->objectWithNameText(stringWithCString(name).get()))
                    : nullptr;
    }
};

TEST_P(ProvisionalTimeAcrossARestart, TheRestoredKnobsTimeReachesTheUnit) {
    const ProvisionalTimeRow& row = GetParam();
    ASSERT_EQ(klu_getSampleRate(), 44100u);
    step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
    QnToggleButton* compressor = dynamicsButton(kInsertCompressor);
    ASSERT_NE(compressor, nullptr);
    step([&] { EXPECT_TRUE(driver->click(compressor)) << driver->failure(); });
    ASSERT_EQ(deviceWord(kWordInsertType), kInsertCompressor);
    ASSERT_NE(_ioDevice, nullptr);
    QnKnob* k = compressorKnob(row.knob);
    ASSERT_NE(k, nullptr);
    step([&] {
        _ioDevice->close();
        ASSERT_EQ(klu_getSampleRate(), 0xFFFFFFFFu) << "the rate is not known";
        k->setIntValue(row.position);
        k->sendAction(k->action(), k->target());
    });
    ASSERT_EQ(utf8String(k->stringValue().get()), row.text);

    restart();
    if (HasFatalFailure()) return;
    ASSERT_EQ(klu_getSampleRate(), 44100u);
    k = compressorKnob(row.knob);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->intValue(), row.position);
    EXPECT_EQ(utf8String(k->stringValue().get()), row.text);
    ASSERT_EQ(deviceWord(kWordInsertType), kInsertCompressor);
    EXPECT_EQ(deviceWord(row.word), row.code) << "the time the knob shows, halved";
}

INSTANTIATE_TEST_SUITE_P(
    Times, ProvisionalTimeAcrossARestart,
    ::testing::Values(ProvisionalTimeRow{"attack", "AttackKnob", 20, "21 ms", 40, 10},
                      ProvisionalTimeRow{"release", "ReleaseKnob", 29, "300 ms", 41, 150}),
    [](const ::testing::TestParamInfo<ProvisionalTimeRow>& i) {
        return std::string(i.param.name);
    });

// An effect a person switched on, through a quit and the next start: the
// new controller's own connection gives the unit the effect the panes show,
// with no switch touched. Between the two runs another program leaves a
// block of its own in the unit (and may set another rate), so only what
// the new controller sent can pass. A row: the unit's rate at the first
// start and at the next, the mixer's group and button, whether a strip
// carries the effect (an insert), the type words it runs with.
struct StoredEffectRow {
    const char* name;
    std::uint32_t rate, restartRate;
    const char* group;
    const char* button;
    bool insert;
    std::int32_t sendType, insertType;
};

std::ostream& operator<<(std::ostream& o, const StoredEffectRow& r) {
    return o << r.name;
}

class StoredEffectAcrossARestart : public AcrossARestart,
                                   public ::testing::WithParamInterface<StoredEffectRow> {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o = AcrossARestart::options();
        o.rate = GetParam().rate;
        return o;
    }
    void beforeLaunch() override {
        if (!restarting) {
            // The kernel configured at the row's rate before the first start.
            ASSERT_TRUE(harness->openClient()) << harness->lastError();
            ASSERT_TRUE(harness->configure()) << harness->lastError();
            settle();
            return;
        }
        if (GetParam().restartRate != GetParam().rate) {
            ASSERT_TRUE(harness->prepareNewConfig(GetParam().restartRate)) << harness->lastError();
            settle();
        }
        std::array<uint8_t, 256> block = unitsOwnBlock();
        const StandardUSB::DeviceRequest write{0x40, 0x42, 0, 0, 256};
        ASSERT_EQ(model().control(write, block.data()).status, kIOReturnSuccess);
        newControllersFirst = writes(0x42).size();
        newControllersFirstAny = all42().size();
    }
    // Every 0x42 the unit served, in and out.
    std::vector<hx::usb::TraceEntry> all42() {
        std::vector<hx::usb::TraceEntry> all;
        for (const hx::usb::TraceEntry& t : model().trace())
            if (t.setup.bRequest == 0x42) all.push_back(t);
        return all;
    }
    QnToggleButton* button() {
        const StoredEffectRow& row = GetParam();
        auto* g = objectAs<QnEffectsSwitcherGroup>(
            mixer->objectWithNameText(stringWithCString(row.group).get()));
        return g ? objectAs<QnToggleButton>(
                       g->objectWithNameText(stringWithCString(row.button).get()))
                 : nullptr;
    }
    // The kernel's six stored blocks (empty when the property is missing).
    std::vector<uint8_t> kernelBlocks() {
        OSData* d = OSDynamicCast(OSData, harness->service()->getProperty("ReverbBuffers"));
        if (!d) return {};
        const auto* p = static_cast<const uint8_t*>(d->getBytesNoCopy());
        return std::vector<uint8_t>(p, p + d->getLength());
    }
    bool restarting = false;
    // The unit's first 0x42 record of the new controller: of its writes,
    // and of all.
    std::size_t newControllersFirst = 0;
    std::size_t newControllersFirstAny = 0;
};

TEST_P(StoredEffectAcrossARestart, TheConnectionSendsTheEffectThePanesShow) {
    const StoredEffectRow& row = GetParam();
    if (row.insert)
        step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
    QnToggleButton* on = button();
    ASSERT_NE(on, nullptr);
    step([&] { EXPECT_TRUE(driver->click(on)) << driver->failure(); });
    ASSERT_EQ(klu_getSampleRate(), row.rate);
    ASSERT_EQ(on->state(), 1);
    ASSERT_EQ(deviceWord(kWordSendType), row.sendType);
    ASSERT_EQ(deviceWord(kWordInsertType), row.insertType);
    ASSERT_TRUE(model().dspBlock());
    const std::array<uint8_t, 256> live = *model().dspBlock();
    const std::vector<uint8_t> six = kernelBlocks();
    ASSERT_EQ(six.size(), 256u * kRateCount);

    restarting = true;
    restart();
    if (HasFatalFailure()) return;
    ASSERT_EQ(klu_getSampleRate(), row.restartRate);
    // No effect runs at the top rates; below them the stored one runs.
    const bool none = row.restartRate >= 176400;
    // The stored blocks are the panel's own: the unit's block is not read
    // over them, at any rate.
    const auto all = all42();
    for (std::size_t i = newControllersFirstAny; i < all.size(); ++i)
        EXPECT_NE(all[i].setup.bmRequestType, 0xC0)
            << "0x42 " << i - newControllersFirstAny << " of the new controller is a read";
    const std::int32_t send = none ? 0 : row.sendType;
    const std::int32_t insert = none ? 0 : row.insertType;
    if (!none) {
        on = button();
        ASSERT_NE(on, nullptr);
        EXPECT_EQ(on->state(), 1) << "the panel shows the effect on";
    }
    EXPECT_EQ(c->_currentReverb, send);
    EXPECT_EQ(c->_currentEffect, insert);
    // No block the new controller sent on the way ran another effect, and
    // once the unit runs the stored effect no block stops it again: the
    // stop before a type change (both type words 0) comes once, first.
    const auto blocks = writes(0x42);
    bool running = false;
    for (std::size_t i = newControllersFirst; i < blocks.size(); ++i) {
        if (blocks[i].dataOut.size() != 256) continue;
        const uint32_t s = loadBE32(blocks[i].dataOut.data() + 4 * kWordSendType);
        const uint32_t n = loadBE32(blocks[i].dataOut.data() + 4 * kWordInsertType);
        EXPECT_TRUE((s == 0 || s == uint32_t(send)) && (n == 0 || n == uint32_t(insert)))
            << "block " << i - newControllersFirst << ": send " << s << ", insert " << n;
        if (running && !none) {
            EXPECT_FALSE(s == 0 && n == 0)
                << "block " << i - newControllersFirst << " stops the running effect";
        }
        running = running || (s == uint32_t(send) && n == uint32_t(insert));
    }
    // The unit runs what the panel shows, with the stored block of its
    // rate; the kernel's six blocks are the ones stored, each with the
    // values of its own rate. (Their channel word follows a change of the
    // insert channel only; the live block's is the one the unit ran.) At
    // the top rates no effect runs: the same blocks, their type words 0.
    EXPECT_EQ(deviceWord(kWordSendType), send);
    EXPECT_EQ(deviceWord(kWordInsertType), insert);
    ASSERT_TRUE(model().dspBlock());
    const int unitsBlock = sampleRateIndexForRate(row.restartRate);
    ASSERT_GE(unitsBlock, 0);
    for (int w = 0; w < kWordInsertChannel; ++w) {
        if (w == kWordSendType || w == kWordInsertType) continue;
        EXPECT_EQ(loadBE32(model().dspBlock()->data() + 4 * w),
                  loadBE32(six.data() + 256 * unitsBlock + 4 * w))
            << "live block word " << w;
    }
    EXPECT_EQ(deviceWord(kWordInsertChannel), loadBE32(live.data() + 4 * kWordInsertChannel));
    const std::vector<uint8_t> stored = kernelBlocks();
    ASSERT_EQ(stored.size(), six.size());
    for (int b = 0; b < kRateCount; ++b) {
        EXPECT_EQ(loadBE32(stored.data() + 256 * b + 4 * kWordSendType), uint32_t(send))
            << "block " << b;
        EXPECT_EQ(loadBE32(stored.data() + 256 * b + 4 * kWordInsertType), uint32_t(insert))
            << "block " << b;
        for (int w = 0; w < kWordInsertChannel; ++w) {
            if (w == kWordSendType || w == kWordInsertType) continue;
            EXPECT_EQ(loadBE32(stored.data() + 256 * b + 4 * w),
                      loadBE32(six.data() + 256 * b + 4 * w))
                << "block " << b << " word " << w;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Effects, StoredEffectAcrossARestart,
    ::testing::Values(
        StoredEffectRow{"chorus", 48000, 48000, "sendEffects", "chorus", false, kSendChorus, 0},
        StoredEffectRow{"reverb", 48000, 48000, "sendEffects", "reverb", false, kSendReverb, 0},
        StoredEffectRow{"delay", 48000, 48000, "sendEffects", "delay", false, kSendDelay, 0},
        StoredEffectRow{"compressor", 48000, 48000, "dynamicEffects", "compressor", true, 0,
                        kInsertCompressor},
        StoredEffectRow{"lowcut", 48000, 48000, "dynamicEffects", "lowcut", true, 0, kInsertLowcut},
        StoredEffectRow{"chorusAt96kHz", 96000, 96000, "sendEffects", "chorus", false, kSendChorus,
                        0},
        StoredEffectRow{"chorusThenAt192kHz", 48000, 192000, "sendEffects", "chorus", false,
                        kSendChorus, 0},
        StoredEffectRow{"compressorThenAt176kHz", 48000, 176400, "dynamicEffects", "compressor",
                        true, 0, kInsertCompressor},
        StoredEffectRow{"reverbThenAt192kHz", 48000, 192000, "sendEffects", "reverb", false,
                        kSendReverb, 0}),
    [](const ::testing::TestParamInfo<StoredEffectRow>& i) { return std::string(i.param.name); });

// Word 40 is shared: the insert effects and the delay's and chorus's
// feedback delay all write it, and the last one to run sets it. An insert
// and a send effect both on at 48 kHz, switched on in either order, through
// a quit and the next start: the panes read the stored effects in their
// own order, so the word the unit runs is the one of the effect read last,
// whichever a person switched on last, and the log names the change.
struct SharedWordRow {
    const char* name;
    const char* send; // the send effect's button
    bool sendLast;    // the person switched the send effect on last
};

std::ostream& operator<<(std::ostream& o, const SharedWordRow& r) {
    return o << r.name;
}

class SharedWordAcrossARestart : public AcrossARestart,
                                 public ::testing::WithParamInterface<SharedWordRow> {
protected:
    QnToggleButton* sendButton() {
        auto* g = objectAs<QnEffectsSwitcherGroup>(mixer->objectWithNameText(CFSTR("sendEffects")));
        return g ? objectAs<QnToggleButton>(
                       g->objectWithNameText(stringWithCString(GetParam().send).get()))
                 : nullptr;
    }
    void click(QnToggleButton* b) {
        ASSERT_NE(b, nullptr);
        step([&] { EXPECT_TRUE(driver->click(b)) << driver->failure(); });
    }
};

TEST_P(SharedWordAcrossARestart, TheEffectReadLastSetsIt) {
    const SharedWordRow& row = GetParam();
    step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
    // Each effect alone first: the word each one writes.
    click(sendButton());
    if (HasFatalFailure()) return;
    const std::int64_t sendsWord = deviceWord(40);
    click(sendButton());
    if (HasFatalFailure()) return;
    click(dynamicsButton(kInsertCompressor));
    if (HasFatalFailure()) return;
    const std::int64_t insertsWord = deviceWord(40);
    ASSERT_NE(sendsWord, insertsWord);
    if (!row.sendLast) {
        click(dynamicsButton(kInsertCompressor));
        if (HasFatalFailure()) return;
        click(sendButton());
        if (HasFatalFailure()) return;
        click(dynamicsButton(kInsertCompressor));
    } else {
        click(sendButton());
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(deviceWord(kWordInsertType), kInsertCompressor);
    ASSERT_NE(deviceWord(kWordSendType), 0);
    ASSERT_EQ(deviceWord(40), row.sendLast ? sendsWord : insertsWord);

    hx::log::Capture log;
    restart();
    if (HasFatalFailure()) return;
    ASSERT_EQ(deviceWord(kWordInsertType), kInsertCompressor);
    ASSERT_NE(deviceWord(kWordSendType), 0);
    // The effects pane reads its send effects before its insert effects.
    EXPECT_EQ(deviceWord(40), insertsWord);
    EXPECT_EQ(kernelWord(40), insertsWord) << "the six blocks carry the word the unit runs";
    EXPECT_NE(log.text().find(std::string("Shared DSP word 40 passes from the ") + row.send +
                              " to the compressor"),
              std::string::npos)
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Effects, SharedWordAcrossARestart,
    ::testing::Values(SharedWordRow{"chorusLast", "chorus", true},
                      SharedWordRow{"compressorLastAfterChorus", "chorus", false},
                      SharedWordRow{"delayLast", "delay", true},
                      SharedWordRow{"compressorLastAfterDelay", "delay", false}),
    [](const ::testing::TestParamInfo<SharedWordRow>& i) { return std::string(i.param.name); });

// A mixer-mode change hands the driver the controller's routing matrix:
// the kernel answers it back afterwards. (The driver's configuration
// events after the change go to a recorder, so their own routing sends
// cover nothing.)
TEST_F(MixerOnTheStack, AMixerModeChangeSendsTheRoutingMatrix) {
    for (int i = 0; i < 32; ++i)
        c->_routingMatrix[i] = std::uint8_t(31 - i);
    ASSERT_NE(gUSBBridge, nullptr);
    const std::uint64_t before = controlServed(EQN_SetRoutingMatrix);
    gUSBBridge->setControler(&recorder);
    step([&] { EXPECT_EQ(c->setMixerMode(1), 1); });
    gUSBBridge->setControler(c);
    EXPECT_EQ(controlServed(EQN_SetRoutingMatrix), before + 1);
    std::uint8_t held[32] = {};
    ASSERT_TRUE(gUSBBridge->getRoutingMatrix(held));
    EXPECT_EQ(std::memcmp(held, c->_routingMatrix, 32), 0);
}

// The listeners come off the audio devices at a disconnection; taking
// them off again fails at the first one: one line with its status, and
// the others are not tried.
TEST_F(MixerOnTheStack, RemovingListenersThatAreGoneLogsTheFirstError) {
    ASSERT_EQ(c->listenersAdded(), 5);
    std::string out = printed([&] { c->removeNotifications(); });
    EXPECT_EQ(out.find("Error removing notification"), std::string::npos) << out;
    EXPECT_EQ(c->listenersAdded(), 0);
    out = printed([&] { c->removeNotifications(); });
    EXPECT_EQ(count(out, "Error removing notification: "), 1u) << out;
    const std::size_t at = out.find("Error removing notification: ");
    ASSERT_NE(at, std::string::npos);
    unsigned status = 0;
    EXPECT_EQ(std::sscanf(out.c_str() + at, "Error removing notification: %x\n", &status), 1);
    EXPECT_NE(status, 0u);
}

// Both roads up but the driver device names no product: the unit stays
// unconnected, the panes disabled, and nothing reaches the unit or the
// kernel.
TEST_F(MixerOnTheStack, ADeviceWithoutAProductIdentifierStaysUnconnected) {
    // The USB road held back, so that its event comes once the driver
    // device's identifier is gone.
    replugWithTheUSBRoadHeldBack();
    if (HasFatalFailure()) return;
    _ioDescriptor.m_uProduct = 0;
    model().clearTrace();
    const std::uint64_t r55 = controlServed(55), r56 = controlServed(56), r61 = controlServed(61);
    const std::string out = printed([&] {
        c->usbConnect();
        settle();
    });
    EXPECT_NE(out.find("interfaceAdded...YES.\n"), std::string::npos) << out;
    EXPECT_EQ(klu_getPID(), 0u);
    EXPECT_FALSE(c->_deviceConnected);
    EXPECT_FALSE(c->_enabled);
    EXPECT_FALSE(mixer->levelTimerRunning());
    ASSERT_NE(mixer->masterSendKnob(), nullptr);
    EXPECT_FALSE(mixer->masterSendKnob()->isEnabled());
    EXPECT_EQ(c->listenersAdded(), 0);
    for (std::uint8_t request : {0x42, 0x4D, 0x54})
        EXPECT_TRUE(writes(request).empty()) << int(request);
    EXPECT_EQ(controlServed(55), r55);
    EXPECT_EQ(controlServed(56), r56);
    EXPECT_EQ(controlServed(61), r61);
}

} // namespace
} // namespace hx::panel::test
