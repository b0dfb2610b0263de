// The effects and settings panes on the whole simulated stack in process,
// with the mixer stack's fixture: a person drives the real panes and groups
// through the test driver; the model's blocks and requests, the kernel's
// stored blocks and the views are checked.
#include "tests/apps/control-panel/ui/MixerStackFixture.h"

#include "apps/control-panel/ui/QnEffectGraphs.h"
#include "apps/control-panel/ui/QnEffectsSwitcherGroup.h"
#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnPulldownMenu.h"
#include "apps/control-panel/ui/QnSettingsPane.h"
#include "apps/control-panel/ui/ListedChildren.h"
#include "abi/QN_RequestCodes.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "apps/control-panel/core/KorvexLib.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace hx::panel::test {
namespace {

class EffectsOnTheStack : public MixerOnTheStack {
protected:
    QnHX5100EffectsPane* effects() { return objectAs<QnHX5100EffectsPane>(c->_effectsPane.get()); }
    // An effect pane of a tab view, by name.
    QnPaneView* paneOf(QnTabView* tab, CFStringRef name) {
        return tab ? objectAs<QnPaneView>(tab->objectWithNameText(name)) : nullptr;
    }
    // A group of the mixer pane, by name, and its button with this name.
    QnEffectsSwitcherGroup* group(CFStringRef name) {
        return objectAs<QnEffectsSwitcherGroup>(mixer->objectWithNameText(name));
    }
    QnToggleButton* groupButton(CFStringRef groupName, CFStringRef button) {
        QnEffectsSwitcherGroup* g = group(groupName);
        return g ? objectAs<QnToggleButton>(g->objectWithNameText(button)) : nullptr;
    }
    // The live blocks the model received (0x42 out), each as its 64 words.
    std::vector<std::vector<std::int64_t>> liveBlocks() {
        std::vector<std::vector<std::int64_t>> out;
        for (const hx::usb::TraceEntry& t : requests(model(), 0x42, 0x40)) {
            if (t.dataOut.size() < 256) continue;
            std::vector<std::int64_t> words(64);
            for (int w = 0; w < 64; ++w)
                words[std::size_t(w)] = std::int64_t(loadBE32(t.dataOut.data() + 4 * w));
            out.push_back(std::move(words));
        }
        return out;
    }
    // The device at this rate, set by another client of the driver.
    void rateTo(std::uint32_t rate) {
        if (!clientOpen) {
            ASSERT_TRUE(harness->openClient()) << harness->lastError();
            ASSERT_TRUE(harness->configure()) << harness->lastError();
            clientOpen = true;
        }
        ASSERT_TRUE(harness->prepareNewConfig(rate)) << harness->lastError();
        step([] {});
        ASSERT_EQ(klu_getSampleRate(), rate);
    }
    // Every effect pane of both tab views.
    std::vector<QnPaneView*> effectPanes() {
        std::vector<QnPaneView*> out;
        for (QnTabView* tab : {effects()->sendTab(), effects()->dynamicTab()})
            ::panel::eachListedChild(tab, [&](id child, CFStringRef) {
                if (auto* p = objectAs<QnPaneView>(child)) out.push_back(p);
            });
        return out;
    }
    // The device at this rate, analog 1 selected (insert channel 2).
    void atRateOnAnalog1(std::uint32_t rate) {
        rateTo(rate);
        if (HasFatalFailure()) return;
        step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
        ASSERT_EQ(c->_currentEffectChannel, 2);
    }
    bool clientOpen = false;
    // Analog 1 selected (insert channel 2), then an effect of the mixer's
    // dynamics group pressed.
    void startOnAnalog1(CFStringRef effect) {
        step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
        ASSERT_EQ(c->_currentEffectChannel, 2);
        QnToggleButton* b = groupButton(CFSTR("dynamicEffects"), effect);
        ASSERT_NE(b, nullptr);
        step([&] { EXPECT_TRUE(driver->click(b)) << driver->failure(); });
        ASSERT_EQ(b->state(), 1);
    }
};

// A drag of the compressor's threshold knob in the shown effects pane moves
// the graph's knee to the knob's position, and the engine's new threshold
// reaches the device.
TEST_F(EffectsOnTheStack, AThresholdDragMovesTheKnee) {
    startOnAnalog1(CFSTR("compressor"));
    if (HasFatalFailure()) return;
    c->gotoPaneWithId(2);
    ASSERT_EQ(effects()->superview(), window->contentView());
    QnPaneView* pane = paneOf(effects()->dynamicTab(), CFSTR("compressor"));
    ASSERT_NE(pane, nullptr);
    auto* knob = objectAs<QnKnob>(pane->objectWithNameText(CFSTR("ThresholdKnob")));
    auto* graph =
        objectAs<QnCompressorDisplay>(pane->objectWithNameText(CFSTR("compressorDisplay")));
    ASSERT_NE(knob, nullptr);
    ASSERT_NE(graph, nullptr);
    step([] {});
    const std::int32_t before = knob->intValue();
    const double kneeBefore = graph->curve()[1].x;
    const std::int64_t wordBefore = deviceWord(38);

    const double W = graph->bounds().size.width - 85;
    // The graph shows the knob's starting position before any move.
    EXPECT_EQ(graph->threshold(), before);
    EXPECT_DOUBLE_EQ(kneeBefore, W / 48 * (16 + before) + 2);
    auto* ratio = objectAs<NSControl>(pane->objectWithNameText(CFSTR("RatioKnob")));
    ASSERT_NE(ratio, nullptr);
    EXPECT_EQ(graph->ratio(), ratio->intValue());

    step([&] { EXPECT_TRUE(driver->drag(knob, 0, -5, 1)) << driver->failure(); });
    const std::int32_t after = knob->intValue();
    EXPECT_LT(after, before) << "dragged down";
    EXPECT_EQ(graph->threshold(), after);
    EXPECT_DOUBLE_EQ(graph->curve()[1].x, W / 48 * (16 + after) + 2);
    EXPECT_LT(graph->curve()[1].x, kneeBefore);
    EXPECT_NE(deviceWord(38), wordBefore) << "the new threshold reached the live block";
    EXPECT_EQ(kernelWord(38), deviceWord(38));
}

// Knobs read back from the preferences send no notification: the graph
// takes their restored positions after its pane read them, so a restart
// shows the knee and slope the knobs show.
TEST_F(EffectsOnTheStack, TheGraphFollowsTheKnobsReadBackFromThePreferences) {
    QnPaneView* pane = paneOf(effects()->dynamicTab(), CFSTR("compressor"));
    ASSERT_NE(pane, nullptr);
    auto* threshold = objectAs<NSControl>(pane->objectWithNameText(CFSTR("ThresholdKnob")));
    auto* ratio = objectAs<NSControl>(pane->objectWithNameText(CFSTR("RatioKnob")));
    auto* graph =
        objectAs<QnCompressorDisplay>(pane->objectWithNameText(CFSTR("compressorDisplay")));
    ASSERT_TRUE(threshold && ratio && graph);
    const std::int32_t t0 = threshold->intValue(), r0 = ratio->intValue();
    // The stored positions differ from where the knobs and graph stand.
    threshold->setIntValue(t0 + 5);
    ratio->setIntValue(r0 == 7 ? 9 : 7);
    Ref<CFMutableDictionaryRef> store(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    pane->savePrefsTo(store.get());
    threshold->setIntValue(t0);
    ratio->setIntValue(r0);
    ASSERT_EQ(graph->threshold(), t0);
    ASSERT_EQ(graph->ratio(), r0);

    pane->readPrefsFrom(store.get());
    EXPECT_EQ(threshold->intValue(), t0 + 5);
    EXPECT_EQ(graph->threshold(), t0 + 5);
    EXPECT_EQ(graph->ratio(), ratio->intValue());
    EXPECT_EQ(graph->ratio(), r0 == 7 ? 9 : 7);
}

// Switching from the compressor to the EQ: the device first gets a live
// block with the send and insert words at 0 (the old effect stopped), and
// only then one with insert type 4.
TEST_F(EffectsOnTheStack, TheEqStartsAfterALiveBlockStopsTheCompressor) {
    startOnAnalog1(CFSTR("compressor"));
    if (HasFatalFailure()) return;
    ASSERT_EQ(deviceWord(kWordInsertType), 1);
    const std::size_t mark = liveBlocks().size();
    QnToggleButton* eq = groupButton(CFSTR("dynamicEffects"), CFSTR("eq"));
    ASSERT_NE(eq, nullptr);
    step([&] { EXPECT_TRUE(driver->click(eq)) << driver->failure(); });
    EXPECT_EQ(eq->state(), 1);
    EXPECT_EQ(groupButton(CFSTR("dynamicEffects"), CFSTR("compressor"))->state(), 0);
    const auto blocks = liveBlocks();
    ASSERT_GT(blocks.size(), mark);
    std::ptrdiff_t stopped = -1, started = -1;
    for (std::size_t i = mark; i < blocks.size(); ++i) {
        if (stopped < 0 && blocks[i][kWordSendType] == 0 && blocks[i][kWordInsertType] == 0)
            stopped = std::ptrdiff_t(i);
        if (started < 0 && blocks[i][kWordInsertType] == 4) started = std::ptrdiff_t(i);
    }
    ASSERT_GE(stopped, 0) << "a live block stopping the compressor";
    ASSERT_GE(started, 0) << "a live block starting the EQ";
    EXPECT_LT(stopped, started);
    for (std::ptrdiff_t i = std::ptrdiff_t(mark); i < started; ++i)
        EXPECT_NE(blocks[std::size_t(i)][kWordInsertType], 1)
            << "no block between keeps the compressor: " << i;
    EXPECT_EQ(deviceWord(kWordInsertType), 4);
    EXPECT_EQ(kernelWord(kWordInsertType), 4);
}

// At 96 kHz no send effect runs beside an insert: with the reverb running,
// pressing the compressor switches the reverb off in the mixer's group and
// in the effects pane's send tab, and on the device.
TEST_F(EffectsOnTheStack, At96kHzAnInsertSwitchesARunningSendOff) {
    atRateOnAnalog1(96000);
    if (HasFatalFailure()) return;
    QnToggleButton* reverb = groupButton(CFSTR("sendEffects"), CFSTR("reverb"));
    ASSERT_NE(reverb, nullptr);
    step([&] { EXPECT_TRUE(driver->click(reverb)) << driver->failure(); });
    EXPECT_EQ(reverb->state(), 1);
    QnPaneView* reverbPane = paneOf(effects()->sendTab(), CFSTR("reverb"));
    ASSERT_NE(reverbPane, nullptr);
    EXPECT_TRUE(reverbPane->effectState());
    EXPECT_NE(deviceWord(kWordSendType), 0) << "the reverb runs";

    QnToggleButton* compressor = groupButton(CFSTR("dynamicEffects"), CFSTR("compressor"));
    ASSERT_NE(compressor, nullptr);
    step([&] { EXPECT_TRUE(driver->click(compressor)) << driver->failure(); });
    EXPECT_EQ(compressor->state(), 1);
    EXPECT_EQ(reverb->state(), 0) << "the reverb group's button";
    EXPECT_FALSE(reverbPane->effectState()) << "the send tab's reverb pane";
    auto* onOff = objectAs<NSButton>(reverbPane->objectWithNameText(CFSTR("onOffButton")));
    ASSERT_NE(onOff, nullptr);
    EXPECT_EQ(onOff->state(), 0);
    EXPECT_EQ(c->_currentReverb, 0);
    EXPECT_EQ(deviceWord(kWordSendType), 0);
    EXPECT_EQ(kernelWord(kWordSendType), 0);
    EXPECT_EQ(deviceWord(kWordInsertType), 1);
}

// At 192 kHz no effect runs: both tab views' panes and both groups are
// inactive, and a press on a group's button or a pane's on/off button
// falls back off with nothing started on the device.
TEST_F(EffectsOnTheStack, At192kHzTabsAndGroupsAreInactiveAndPressesFallBackOff) {
    atRateOnAnalog1(192000);
    if (HasFatalFailure()) return;
    for (CFStringRef g : {CFSTR("sendEffects"), CFSTR("dynamicEffects")}) {
        ASSERT_NE(group(g), nullptr);
        EXPECT_FALSE(group(g)->activated()) << utf8String(g);
    }
    const std::vector<QnPaneView*> panes = effectPanes();
    EXPECT_EQ(panes.size(), 9u);
    for (QnPaneView* p : panes)
        EXPECT_FALSE(p->active()) << p->objectName();

    for (auto [g, b] : {std::pair{CFSTR("dynamicEffects"), CFSTR("compressor")},
                        std::pair{CFSTR("sendEffects"), CFSTR("reverb")}}) {
        QnToggleButton* button = groupButton(g, b);
        ASSERT_NE(button, nullptr);
        step([&] { driver->click(button); });
        EXPECT_EQ(button->state(), 0) << utf8String(b);
    }
    c->gotoPaneWithId(2);
    ASSERT_EQ(effects()->superview(), window->contentView());
    QnPaneView* pane = paneOf(effects()->dynamicTab(), CFSTR("compressor"));
    ASSERT_NE(pane, nullptr);
    for (CFStringRef name : {CFSTR("onOffButton"), CFSTR("onOffSwitch")}) {
        auto* onOff = objectAs<NSButton>(pane->objectWithNameText(name));
        ASSERT_NE(onOff, nullptr);
        step([&] { driver->click(onOff); });
        EXPECT_EQ(onOff->state(), 0) << utf8String(name);
        EXPECT_FALSE(pane->effectState()) << utf8String(name);
    }
    QnPaneView* lowLim = paneOf(effects()->dynamicTab(), CFSTR("lowcut"));
    ASSERT_NE(lowLim, nullptr);
    step([&] { effects()->dynamicTab()->setPane(lowLim->tag() % 32); });
    for (CFStringRef name : {CFSTR("onOffButtonLowCut"), CFSTR("onOffButtonLimiter")}) {
        auto* b = objectAs<NSButton>(lowLim->objectWithNameText(name));
        ASSERT_NE(b, nullptr);
        step([&] { driver->click(b); });
        EXPECT_EQ(b->state(), 0) << utf8String(name);
    }
    EXPECT_EQ(c->_currentEffect, 0);
    EXPECT_EQ(c->_currentReverb, 0);
    EXPECT_NE(deviceWord(kWordInsertType), 1);
    EXPECT_EQ(kernelWord(kWordInsertType), 0);
    EXPECT_EQ(kernelWord(kWordSendType), 0);
}

// The settings pane's clock road: item 1 of the clock-source menu reaches
// the driver's clock-source request with source 1; the displays are asked
// again for the clock only 400 ms of virtual time later, and then show the
// new source.
TEST_F(EffectsOnTheStack, TheClockSourceMenuReachesTheDriverThenTheDisplaysRefresh) {
    struct Call {
        std::uint32_t code, value;
        double at;
    };
    // Shared with the observer: a call still under way on another thread
    // when the test ends records into it safely.
    struct Record {
        std::mutex lock;
        std::vector<Call> calls;
    };
    auto record = std::make_shared<Record>();
    hx::kern::setConnectionCallObserver(
        [record](IOUserClient*, std::uint32_t, const void* in, size_t size, IOReturn) {
            if (size != sizeof(QN_Dispatch)) return;
            QN_Dispatch d;
            std::memcpy(&d, in, sizeof d);
            if (d.code != EQN_SetClockSource && d.code != EQN_GetClockSource) return;
            std::lock_guard<std::mutex> g(record->lock);
            record->calls.push_back({d.code, d.data.ulValue, CFAbsoluteTimeGetCurrent()});
        });
    // Taken away however the test ends.
    struct Restore {
        ~Restore() { hx::kern::setConnectionCallObserver(nullptr); }
    } restore;
    c->gotoPaneWithId(0);
    auto* settings = objectAs<QnHX5100SettingsPane>(c->_settingsPane.get());
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(settings->superview(), window->contentView());
    auto* infos =
        objectAs<QnPopulatedImageView>(settings->objectWithNameText(CFSTR("infosDisplay")));
    ASSERT_NE(infos, nullptr);
    auto field = [&](CFStringRef name) {
        auto* f = objectAs<NSTextField>(infos->objectWithNameText(name));
        return f ? utf8String(f->stringValue().get()) : std::string("(none)");
    };
    // Emptied, so that only the refresh can fill them.
    for (CFStringRef name : {CFSTR("sampleClockSource"), CFSTR("digitalInputStatus")})
        if (auto* f = objectAs<NSTextField>(infos->objectWithNameText(name)))
            f->setStringValue(CFSTR(""));
    auto* menu = objectAs<QnPulldownMenu>(settings->objectWithNameText(CFSTR("sampleClockSource")));
    ASSERT_NE(menu, nullptr);
    step([&] { EXPECT_TRUE(driver->choose(menu->menu(), 1)) << driver->failure(); });

    EXPECT_EQ(settings->sampleClockSourceValue(), 1);
    std::lock_guard<std::mutex> g(record->lock);
    const std::vector<Call>& calls = record->calls;
    // The request with source 1, the bridge's read-back, then the refresh's
    // look at the clock 400 ms of virtual time after the read-back.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, std::uint32_t(EQN_SetClockSource));
    EXPECT_EQ(calls[0].value, 1u);
    EXPECT_EQ(calls[1].code, std::uint32_t(EQN_GetClockSource));
    for (std::size_t i = 2; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].code, std::uint32_t(EQN_GetClockSource)) << i;
        EXPECT_GE(calls[i].at - calls[1].at, 0.4 - 1e-6) << "the wait before the refresh: " << i;
    }
    EXPECT_EQ(field(CFSTR("sampleClockSource")), "internal");
    EXPECT_EQ(field(CFSTR("digitalInputStatus")), "Unavailable");
}

// At 192 kHz the mixer pane deactivates its children: the routing and
// format groups keep the buttons the mode's mask allows usable, and a click
// on the line outputs' analog-input button reaches the model's mixer buffer
// (bytes 56-57). Writes mixer-192k.png for review.
TEST_F(EffectsOnTheStack, At192kHzTheRoutingAndFormatButtonsStayUsableWithinTheMask) {
    rateTo(192000);
    if (HasFatalFailure()) return;
    ASSERT_EQ(mixer->mode(), 0);
    for (const char* name :
         {"LineOutputsRouting", "DigitalOutputsRouting", "DigitalOutputsFormat"}) {
        auto* g = objectAs<QnPopulatedImageView>(
            mixer->objectWithNameText(stringWithCString(name).get()));
        ASSERT_NE(g, nullptr) << name;
        ::panel::eachListedChild(g, [&](id child, CFStringRef n) {
            if (auto* b = objectAs<QnToggleButton>(child)) {
                EXPECT_TRUE(b->active()) << name << " " << utf8String(n);
            }
        });
    }
    auto* line =
        objectAs<QnPopulatedImageView>(mixer->objectWithNameText(CFSTR("LineOutputsRouting")));
    auto* ain = objectAs<QnToggleButton>(line->objectWithNameText(CFSTR("lineAinLR")));
    ASSERT_NE(ain, nullptr);
    step([&] { EXPECT_TRUE(driver->click(ain)) << driver->failure(); });
    EXPECT_EQ(ain->state(), 1);
    EXPECT_EQ(model().mixerBuffer()[56], 0x02);
    EXPECT_EQ(model().mixerBuffer()[57], 0x20);
    EXPECT_TRUE(driver->screenshot("mixer-192k.png"));
}

// Low cut and limiter together (effect 8) at 48 kHz: a rate change to
// 192 kHz (where no insert runs) darkens both lamps and the title, and
// they stay dark back at 48 kHz; an "all effects off" notice to a group
// lit at 8 darkens both too. Writes effects-192k-round-trip.png.
TEST_F(EffectsOnTheStack, LowcutAndLimiterLampsGoDarkWhenNoInsertRuns) {
    auto* group =
        objectAs<QnEffectsSwitcherGroup>(mixer->objectWithNameText(CFSTR("dynamicEffects")));
    ASSERT_NE(group, nullptr);
    auto lamps = [&] {
        return std::to_string(dynamicsButton(6)->state()) +
               std::to_string(dynamicsButton(7)->state()) + std::to_string(group->title()->state());
    };
    // The controller's notice of both running, as it posts it.
    auto both = [&] {
        Ref<CFMutableDictionaryRef> info(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(info.get(), CFSTR("Value"), kCFBooleanTrue);
        CFDictionarySetValue(info.get(), CFSTR("EffectName"), CFSTR("lowcut"));
        CFDictionarySetValue(info.get(), CFSTR("EffectEnum"), numberWithInt(8).get());
        CFDictionarySetValue(info.get(), CFSTR("GroupName"), CFSTR("dynamicEffects"));
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), c,
                                                                   info.get());
    };
    rateTo(48000);
    if (HasFatalFailure()) return;
    step(both);
    ASSERT_EQ(lamps(), "111");
    rateTo(192000);
    if (HasFatalFailure()) return;
    EXPECT_EQ(lamps(), "000") << "no insert runs at 192 kHz";
    rateTo(48000);
    if (HasFatalFailure()) return;
    EXPECT_EQ(lamps(), "000");
    c->gotoPaneWithId(2);
    step([] {});
    EXPECT_TRUE(driver->screenshot("effects-192k-round-trip.png"));
    c->gotoPaneWithId(1);
    step(both);
    ASSERT_EQ(lamps(), "111");
    step([&] {
        NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("EffectChanged"), c,
                                                                   nullptr);
    });
    EXPECT_EQ(lamps(), "000") << "all effects off";
}

// At 192 kHz, where no effect runs, the faint reverb and delay panes light
// no type: each type button shows its inactive picture while the chosen
// type stays; back at 48 kHz the chosen type is lit again. Writes
// effects-192k.png.
TEST_F(EffectsOnTheStack, At192kHzNoTypeButtonIsLitAndTheChosenTypeComesBack) {
    std::vector<QnTypeDisplay*> displays;
    for (QnPaneView* p : effectPanes())
        if (auto* d = objectAs<QnTypeDisplay>(p->objectWithNameText(CFSTR("TypeDisplay"))))
            displays.push_back(d);
    ASSERT_EQ(displays.size(), 2u) << "the reverb's and the delay's";
    auto pictures = [&](QnTypeDisplay* d) {
        std::string shown;
        for (NSInteger t = 0; t <= 4; ++t) {
            auto* b = objectAs<QnToggleButton>(d->objectWithLocalTag(t));
            const std::string n = "effect_type" + std::to_string(t);
            const NSImage* image = b ? b->shownImage() : nullptr;
            shown += image == NSImage::imageNamed(n + "_on")         ? 'L'
                     : image == NSImage::imageNamed(n + "_off")      ? '-'
                     : image == NSImage::imageNamed(n + "_inactive") ? 'i'
                                                                     : '?';
        }
        return shown;
    };
    rateTo(48000);
    if (HasFatalFailure()) return;
    for (QnTypeDisplay* d : displays) {
        const std::int32_t chosen = d->value();
        std::string lit(5, '-');
        lit[std::size_t(chosen)] = 'L';
        EXPECT_EQ(pictures(d), lit);
    }
    rateTo(192000);
    if (HasFatalFailure()) return;
    for (QnTypeDisplay* d : displays) {
        EXPECT_FALSE(d->activated());
        EXPECT_EQ(pictures(d), "iiiii");
    }
    c->gotoPaneWithId(2);
    step([] {});
    EXPECT_TRUE(driver->screenshot("effects-192k.png"));
    const std::int32_t kept = displays[0]->value();
    rateTo(48000);
    if (HasFatalFailure()) return;
    EXPECT_EQ(displays[0]->value(), kept);
    std::string lit(5, '-');
    lit[std::size_t(kept)] = 'L';
    EXPECT_EQ(pictures(displays[0]), lit);
}

// The reverb's knobs show the starting values that the lit type's line
// names ("(42 ms, 2.7 s)"): from the first frame, where type 5 is lit, and
// after each type button, which loads that type's own pair.
TEST_F(EffectsOnTheStack, TheReverbKnobsShowTheStartTheLitTypesLineNames) {
    QnPaneView* reverb = paneOf(effects()->sendTab(), CFSTR("reverb"));
    ASSERT_NE(reverb, nullptr);
    auto* types = objectAs<QnTypeDisplay>(reverb->objectWithNameText(CFSTR("TypeDisplay")));
    ASSERT_NE(types, nullptr);
    auto shown = [&](const std::string& name) {
        auto* f =
            objectAs<NSControl>(reverb->objectWithNameText(stringWithCString(name.c_str()).get()));
        return f ? utf8String(f->stringValue().get()) : std::string("(none)");
    };
    auto expectLineNamesTheKnobs = [&](std::int32_t type) {
        const std::string line = shown("TypeLine" + std::to_string(type + 1));
        const std::string start = shown("PreDelayValue") + ", " + shown("ReverbTimeValue") + ")";
        EXPECT_EQ(types->value(), type);
        EXPECT_TRUE(line.size() > start.size() &&
                    line.compare(line.size() - start.size(), start.size(), start) == 0)
            << "type " << type + 1 << ": the knobs show " << start << ", the line says \"" << line
            << "\"";
    };
    expectLineNamesTheKnobs(4);
    c->gotoPaneWithId(2);
    step([] {});
    for (std::int32_t t : {0, 1, 2, 3, 4}) {
        auto* button = objectAs<NSView>(types->objectWithLocalTag(t));
        ASSERT_NE(button, nullptr);
        step([&] { EXPECT_TRUE(driver->click(button)) << driver->failure(); });
        expectLineNamesTheKnobs(t);
    }
}

} // namespace
} // namespace hx::panel::test
