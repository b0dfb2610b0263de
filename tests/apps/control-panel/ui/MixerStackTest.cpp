// The mixer on the whole simulated stack in process: the bus with the
// HX-5100 model, the kernel driver, the driver API, the device layer and the
// HAL host, the controller and the panel's bundle with its real
// descriptions, on the virtual clock. A person acts through the test driver
// in the rendered mixer pane; the model's requests and the kernel's
// output-mixer requests are checked. Writes strip.png and mixer.png into
// the test's folder for review.
#include "tests/apps/control-panel/ui/MixerStackFixture.h"

#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnPanSlider.h"
#include "apps/control-panel/ui/QnTristateButton.h"
#include "driver/engine/stream/DriverData.h"
#include "platform/appkit/NSUserDefaults.h"

#include <bit>
#include <cairo.h>

namespace hx::panel::test {
namespace {

// Crops the window's picture (as written) to the rectangle (window points).
void crop(const std::string& from, NSRect r, int windowHeight, cairo_t* into, double atX) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(from.c_str());
    cairo_save(into);
    cairo_rectangle(into, atX, 0, r.size.width, r.size.height);
    cairo_clip(into);
    cairo_set_source_surface(into, s, atX - r.origin.x,
                             -(windowHeight - r.origin.y - r.size.height));
    cairo_paint(into);
    cairo_restore(into);
    cairo_surface_destroy(s);
}

TEST_F(MixerOnTheStack, APersonAtTheMixer) {
    // Started: every strip at 0 dB, centred.
    for (std::size_t at : {4u, 22u, 0u, 18u})
        EXPECT_EQ(word(at), 0x2D41) << at;
    EXPECT_EQ(analog1()->fader()->intValue(), 120);

    // The analog-1 fader 12 points down.
    {
        step([&] { dragFader(analog1()->fader(), 12); });
        EXPECT_EQ(analog1()->fader()->intValue(), 108);
        EXPECT_FLOAT_EQ(c->_channelState[0]._fader, 0.2505936f);
        const auto w = writes(0x4D);
        ASSERT_GE(w.size(), 2u);
        const auto& last = w.back().dataOut;
        const auto& prior = w[w.size() - 2].dataOut;
        ASSERT_EQ(last.size(), 64u);
        ASSERT_EQ(prior.size(), 64u);
        for (std::size_t i = 0; i < 64; ++i)
            if (i != 4 && i != 5 && i != 20 && i != 21) {
                EXPECT_EQ(last[i], prior[i]) << "byte " << i;
            }
        EXPECT_EQ(std::uint16_t(last[4] << 8 | last[5]), 0x16AE);
        EXPECT_EQ(std::uint16_t(last[20] << 8 | last[21]), 0x16AE);
    }

    // The computer-1 fader the same: the kernel's output mixer, not the unit.
    {
        const std::uint64_t r61 = controlServed(61), r55 = controlServed(55);
        step([&] { dragFader(computer1()->fader(), 12); });
        EXPECT_EQ(controlServed(61), r61) << "mode 0: the unit's mixer is not sent";
        EXPECT_EQ((controlServed(55) - r55) % 32, 0u);
        EXPECT_GE(controlServed(55) - r55, 32u);
        const QnKernelMixerFractions& f0 = c->_outChannelFractions[0];
        const QnKernelMixerFractions& f1 = c->_outChannelFractions[1];
        EXPECT_EQ(f0._lNumerator, 115);
        EXPECT_EQ(f0._lDenominator, 649);
        EXPECT_EQ(f0._rNumerator, 115);
        EXPECT_EQ(f0._rDenominator, 649);
        EXPECT_EQ(f1._lNumerator, 204);
        EXPECT_EQ(f1._lDenominator, 577);
    }

    // Command-click each fader back to 0 dB.
    step([&] {
        EXPECT_TRUE(driver->click(analog1()->fader(), handle(analog1()->fader()),
                                  NSEventModifierFlagCommand));
        EXPECT_TRUE(driver->click(computer1()->fader(), handle(computer1()->fader()),
                                  NSEventModifierFlagCommand));
    });
    EXPECT_EQ(word(4), 0x2D41);
    EXPECT_EQ(word(20), 0x2D41);
    EXPECT_EQ(c->_outChannelFractions[0]._lNumerator, 204);
    EXPECT_EQ(c->_outChannelFractions[0]._lDenominator, 577);

    // Mute digital 2 (channel 3).
    step([&] {
        EXPECT_TRUE(driver->click(mixer->digital12CP()->right()->muteButton()))
            << driver->failure();
    });
    EXPECT_EQ(word(2), 0);
    EXPECT_EQ(word(18), 0);

    // Solo analog 1: one send of the unit's mixer.
    {
        const std::uint64_t r61 = controlServed(61);
        step([&] { EXPECT_TRUE(driver->click(analog1()->soloButton())) << driver->failure(); });
        EXPECT_EQ(controlServed(61) - r61, 1u);
        for (std::size_t at = 0; at < 32; at += 2)
            EXPECT_EQ(word(at), at == 4 || at == 20 ? 0x2D41 : 0) << "byte " << at;
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(c->_outChannelFractions[ch]._lNumerator, 0) << ch;
            EXPECT_EQ(c->_outChannelFractions[ch]._lDenominator, 1) << ch;
        }
    }

    // Link the analog pair (its solo moves to the linked strip).
    const std::string unlinkedPicture = "mixer-unlinked.png";
    ASSERT_TRUE(driver->screenshot(unlinkedPicture));
    step([&] {
        EXPECT_TRUE(driver->click(mixer->analog12CP()->linkButton())) << driver->failure();
    });
    ASSERT_NE(mixer->analog12CP()->linkedChannels(), nullptr);
    EXPECT_EQ(word(6), 0);
    EXPECT_EQ(word(20), 0);
    EXPECT_EQ(word(4), 0x2D41);
    EXPECT_EQ(word(22), 0x2D41);
    const std::string linkedPicture = "mixer-linked.png";
    ASSERT_TRUE(driver->screenshot(linkedPicture));

    // Select digital 1: the marker under its select button, on top.
    QnSelectButton* select = mixer->digital12CP()->left()->selectButton();
    step([&] { EXPECT_TRUE(driver->click(select)) << driver->failure(); });
    const NSRect s = mixer->convertRectFromView(select->bounds(), select);
    NSView* marker = mixer->dynamicsPosition();
    EXPECT_FALSE(marker->isHidden());
    EXPECT_DOUBLE_EQ(marker->frame().origin.x + marker->frame().size.width / 2,
                     s.origin.x + s.size.width / 2);
    EXPECT_EQ(mixer->subviews().back(), marker);
    for (QnChannelPair* p :
         {mixer->analog12CP(), mixer->digital12CP(), mixer->computer12CP(), mixer->computer34CP()})
        for (QnSingleChannel* strip :
             {static_cast<QnSingleChannel*>(p->left()), static_cast<QnSingleChannel*>(p->right()),
              static_cast<QnSingleChannel*>(p->linkedChannels())})
            if (strip && strip->selectButton() != select) {
                EXPECT_EQ(strip->selectButton()->state(), 0) << strip->tag();
            }
    EXPECT_EQ(select->state(), 1);

    // The monitor-mix slider: one scroll unit, then a Command-click.
    auto* slider = objectAs<QnMonMixSlider>(mixer->objectWithNameText(CFSTR("monMixSlider")));
    ASSERT_NE(slider, nullptr);
    step([&] { EXPECT_TRUE(driver->scroll(slider, 0, 1)) << driver->failure(); });
    auto w54 = writes(0x54);
    ASSERT_FALSE(w54.empty());
    EXPECT_EQ(w54.back().setup.wValue, 0x40A2);
    // The analog-input state word: bits 2 and 3 from the start, and bit 7
    // from the format group, which without stored preferences selects its
    // first item (AES/EBU).
    EXPECT_EQ(w54.back().setup.wIndex, 0x008C);
    step([&] {
        EXPECT_TRUE(driver->click(slider, std::nullopt, NSEventModifierFlagCommand))
            << driver->failure();
    });
    w54 = writes(0x54);
    EXPECT_EQ(w54.back().setup.wValue, 0x3FFF);
    EXPECT_EQ(w54.back().setup.wIndex, 0x008C);

    // The master fader to the bottom, then a Command-click.
    QnLevelSlider* master = mixer->masterChannel()->masterFader();
    step([&] { dragFader(master, 130); });
    EXPECT_EQ(utf8String(master->stringValue().get()), "MUTE");
    EXPECT_EQ(word(40), 0);
    EXPECT_EQ(word(42), 0);
    step([&] { EXPECT_TRUE(driver->click(master, handle(master), NSEventModifierFlagCommand)); });
    EXPECT_EQ(word(40), 0x4000);
    EXPECT_EQ(word(42), 0x4000);

    // The pictures for review: the analog pair unlinked and linked, and the
    // whole mixer.
    ASSERT_TRUE(driver->screenshot("mixer.png"));
    const NSRect pairRect =
        mixer->analog12CP()->convertRectToView(mixer->analog12CP()->bounds(), nullptr);
    cairo_surface_t* sheet = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, int(2 * pairRect.size.width + 8), int(pairRect.size.height));
    cairo_t* cr = cairo_create(sheet);
    crop(unlinkedPicture, pairRect, 720, cr, 0);
    crop(linkedPicture, pairRect, 720, cr, pairRect.size.width + 8);
    cairo_destroy(cr);
    EXPECT_EQ(cairo_surface_write_to_png(sheet, "strip.png"), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(sheet);
}

// The compressor road: with analog 1 selected (insert channel 2), pressing
// "compressor" in the mixer shows the effects pane and starts its engine,
// word 37 = 1 in the kernel's stored blocks and the device's live block, and
// the live block's channel word 63.
TEST_F(MixerOnTheStack, TheCompressorStartsOnTheSelectedChannel) {
    step([&] { EXPECT_TRUE(driver->click(analog1()->selectButton())) << driver->failure(); });
    EXPECT_EQ(analog1()->selectButton()->state(), 1);
    QnToggleButton* compressor = dynamicsButton(1);
    ASSERT_NE(compressor, nullptr);
    EXPECT_EQ(c->_currentEffectChannel, 2) << "analog 1 is insert channel 2";
    step([&] { EXPECT_TRUE(driver->click(compressor)) << driver->failure(); });
    EXPECT_EQ(compressor->state(), 1);
    auto* effects = objectAs<QnHX5100EffectsPane>(c->_effectsPane.get());
    ASSERT_NE(effects, nullptr);
    auto* pane = objectAs<NSView>(effects->dynamicTab()->objectWithNameText(CFSTR("compressor")));
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(effects->dynamicTab()->curPane(), pane->tag() % 32) << "the compressor's pane shows";
    EXPECT_EQ(deviceWord(kWordInsertType), 1);
    EXPECT_EQ(kernelWord(kWordInsertType), 1);
    EXPECT_EQ(deviceWord(63), 0x00012008);
}

// With no channel selected the press starts nothing on the device.
TEST_F(MixerOnTheStack, TheCompressorWithNoChannelSelectedStaysOff) {
    QnToggleButton* compressor = dynamicsButton(1);
    ASSERT_NE(compressor, nullptr);
    step([&] { EXPECT_TRUE(driver->click(compressor)) << driver->failure(); });
    EXPECT_NE(deviceWord(kWordInsertType), 1);
    EXPECT_EQ(kernelWord(kWordInsertType), 0);
}

// The strips' stored values, on the stack: what a person's change leaves
// in the model's mixer buffer and in the stored preferences, and what
// comes back when the panes read them again as at the next start.
class StripValuesOnTheStack : public MixerOnTheStack {
protected:
    // A quit and the next start as the panes see them: the controller saves
    // every view's preferences, then every view reads them back.
    void restart() {
        step([&] {
            c->savePrefs();
            c->readPrefs();
        });
    }
    CFDictionaryRef stored(NSInteger tag) {
        storedPrefs = NSUserDefaults::standardUserDefaults().dictionaryForKey(
            stringWithFormat("%ld", long(tag)).get());
        return storedPrefs.get();
    }
    // Replaces keys of the stored dictionary of the view with this tag.
    void store(NSInteger tag, std::initializer_list<std::pair<const char*, CFTypeRef>> keys) {
        CFDictionaryRef old = stored(tag);
        ASSERT_NE(old, nullptr) << tag;
        Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutableCopy(nullptr, 0, old));
        for (const auto& [k, v] : keys)
            CFDictionarySetValue(d.get(), stringWithCString(k).get(), v);
        NSUserDefaults::standardUserDefaults().setObject(d.get(),
                                                         stringWithFormat("%ld", long(tag)).get());
    }
    // The send knob at half (its text "0.50"), as a person leaves it.
    void sendAtHalf(QnSingleChannel* s) {
        step([&] {
            s->sendKnob()->setIntValue(50);
            ::panel::sendToTarget(s->sendKnob());
        });
    }
    std::string shown(QnSingleChannel* s) {
        return std::to_string(s->sendSelector()->state()) +
               std::to_string(s->preButton()->state()) + std::to_string(s->postButton()->state());
    }
    QnUnlinkedChannel* analog2() { return mixer->analog12CP()->right(); }
    Ref<CFDictionaryRef> storedPrefs;
};

// The send selector switched off: PRE and POST go dark, the send word of
// analog 1 (bytes 28-29) is 0, and all of it stays so after a restart.
// PRE pressed then: the selector shows pre and the pre-fader word goes out.
// Writes strip-send-off.png (the analog pair after the restart) for review.
TEST_F(StripValuesOnTheStack, TheSendSwitchedOffWithTheSelectorStaysOffAcrossARestart) {
    sendAtHalf(analog1());
    step([&] { dragFader(analog1()->fader(), 40); });
    ASSERT_EQ(shown(analog1()), "201");
    ASSERT_NE(word(28), 0) << "post-fader send";
    step([&] { EXPECT_TRUE(driver->click(analog1()->sendSelector())) << driver->failure(); });
    step([&] { EXPECT_TRUE(driver->click(analog1()->sendSelector())) << driver->failure(); });
    ASSERT_EQ(analog1()->sendSelector()->state(), 1) << "two clicks: post, off, pre";
    EXPECT_EQ(shown(analog1()), "110");
    EXPECT_EQ(word(28), 0x2000) << "half of full scale, pre-fader";
    step([&] { EXPECT_TRUE(driver->click(analog1()->sendSelector())) << driver->failure(); });
    step([&] { EXPECT_TRUE(driver->click(analog1()->sendSelector())) << driver->failure(); });
    EXPECT_EQ(shown(analog1()), "000");
    EXPECT_EQ(word(28), 0);
    EXPECT_EQ(model().mixerBuffer()[28], 0);
    EXPECT_EQ(model().mixerBuffer()[29], 0);

    restart();
    EXPECT_EQ(
        hx::appkit::intValue(CFDictionaryGetValue(stored(analog1()->tag()), CFSTR("SendState"))),
        0);
    EXPECT_EQ(shown(analog1()), "000");
    EXPECT_EQ(word(28), 0) << "no send after the restart";
    // For review: analog 1's send section with the send off.
    const NSRect pair =
        mixer->analog12CP()->convertRectToView(mixer->analog12CP()->bounds(), nullptr);
    ASSERT_TRUE(driver->screenshot("mixer-send-off.png"));
    cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(pair.size.width),
                                                        int(pair.size.height));
    cairo_t* cr = cairo_create(sheet);
    crop("mixer-send-off.png", pair, 720, cr, 0);
    cairo_destroy(cr);
    EXPECT_EQ(cairo_surface_write_to_png(sheet, "strip-send-off.png"), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(sheet);

    step([&] { EXPECT_TRUE(driver->click(analog1()->preButton())) << driver->failure(); });
    EXPECT_EQ(shown(analog1()), "110");
    EXPECT_EQ(word(28), 0x2000);
}

// "SendState", "SoloMode", "ForceMute" and "SelectEnabled" are stored and
// take effect when read back into a strip left otherwise: the pre-fader
// state comes back pre-fader and sends the pre-fader word, whatever the low
// fader shows; solo mode keeps a MUTE press in its own memory; the forced
// mute survives the strip's own solo; a send change shows no read-out.
TEST_F(StripValuesOnTheStack, TheStripsStoredFlagsTakeEffectAfterARestart) {
    sendAtHalf(analog1());
    step([&] { dragFader(analog1()->fader(), 40); });
    step([&] { EXPECT_TRUE(driver->click(analog1()->preButton())) << driver->failure(); });
    ASSERT_EQ(word(28), 0x2000);
    // Analog 2 soloed puts analog 1 in solo mode; then a forced mute and
    // the send controls disabled, as an unlinking and a mode leave them.
    step([&] { EXPECT_TRUE(driver->click(analog2()->soloButton())) << driver->failure(); });
    step([&] {
        analog1()->forceMute();
        analog1()->setEnableSelect(false);
    });
    ASSERT_TRUE(analog1()->soloMode());
    ASSERT_TRUE(analog1()->forceMuted());
    step([&] { c->savePrefs(); });
    CFDictionaryRef d = stored(analog1()->tag());
    ASSERT_NE(d, nullptr);
    for (const char* k : {"SendState", "SoloMode", "ForceMute", "SelectEnabled"})
        EXPECT_NE(CFDictionaryGetValue(d, stringWithCString(k).get()), nullptr) << k;
    EXPECT_EQ(hx::appkit::intValue(CFDictionaryGetValue(d, CFSTR("SendState"))), 1);
    EXPECT_TRUE(hx::appkit::boolValue(CFDictionaryGetValue(d, CFSTR("SoloMode"))));
    EXPECT_TRUE(hx::appkit::boolValue(CFDictionaryGetValue(d, CFSTR("ForceMute"))));
    EXPECT_FALSE(hx::appkit::boolValue(CFDictionaryGetValue(d, CFSTR("SelectEnabled"))));

    // The strip left otherwise: no solo anywhere, no forced mute (its own
    // solo on and off clears it), unmuted, the send controls enabled, post.
    step([&] { EXPECT_TRUE(driver->click(analog2()->soloButton())) << driver->failure(); });
    step([&] { EXPECT_TRUE(driver->click(analog1()->soloButton())) << driver->failure(); });
    step([&] { EXPECT_TRUE(driver->click(analog1()->soloButton())) << driver->failure(); });
    step([&] {
        analog1()->setEnableSelect(true);
        if (analog1()->muteButton()->state() != 0) driver->click(analog1()->muteButton());
    });
    step([&] { EXPECT_TRUE(driver->click(analog1()->postButton())) << driver->failure(); });
    ASSERT_FALSE(analog1()->soloMode());
    ASSERT_FALSE(analog1()->forceMuted());
    ASSERT_TRUE(analog1()->enableSelect());
    ASSERT_EQ(analog1()->muteButton()->state(), 0);
    ASSERT_NE(word(28), 0x2000);

    step([&] { c->readPrefs(); });
    EXPECT_EQ(word(28), 0x2000) << "pre-fader: the low fader does not count";
    EXPECT_EQ(c->_channelState[0]._sendState, 1);
    EXPECT_EQ(shown(analog1()), "110");
    // SelectEnabled off: a send change shows no read-out.
    step([&] {
        analog1()->sendKnob()->setIntValue(60);
        ::panel::sendToTarget(analog1()->sendKnob());
        EXPECT_TRUE(analog1()->sendDisplay()->isHidden()) << "no read-out with select disabled";
    });
    // Solo mode: the restored solo memory lights MUTE, and a MUTE press
    // goes to that memory, the other staying.
    EXPECT_EQ(analog1()->muteButton()->state(), 1);
    const std::uint8_t outMemory = analog1()->values()._outSoloModeMuteOn;
    step([&] { EXPECT_TRUE(driver->click(analog1()->muteButton())) << driver->failure(); });
    EXPECT_EQ(analog1()->muteButton()->state(), 0);
    EXPECT_EQ(analog1()->values()._inSoloModeMuteOn, 0);
    EXPECT_EQ(analog1()->values()._outSoloModeMuteOn, outMemory);
    step([&] { EXPECT_TRUE(driver->click(analog1()->muteButton())) << driver->failure(); });
    EXPECT_EQ(analog1()->values()._inSoloModeMuteOn, 1);
    EXPECT_EQ(analog1()->values()._outSoloModeMuteOn, outMemory);
    // The forced mute: the strip's own solo leaves its MUTE lit and silent.
    step([&] { EXPECT_TRUE(driver->click(analog1()->soloButton())) << driver->failure(); });
    EXPECT_EQ(analog1()->muteButton()->state(), 1) << "a forced mute outlives the solo";
    EXPECT_EQ(word(4), 0);
    EXPECT_FALSE(analog1()->forceMuted());
}

// A stored "Values" image, written here byte by byte (the fields
// little-endian at their offsets): restored, the controller's strip record
// carries its fields; saved again, the bytes are the image's.
TEST_F(StripValuesOnTheStack, AStoredValuesImageComesBackAndIsSavedByteForByte) {
    // The children stand where the image says: fader, pan, pre-fader send.
    sendAtHalf(analog1());
    step([&] { dragFader(analog1()->fader(), 24); });
    step([&] {
        analog1()->panSlider()->setIntValue(-7);
        ::panel::sendToTarget(analog1()->panSlider());
        analog1()->preButton()->setState(1);
        analog1()->doPre(analog1()->preButton());
    });
    const QnStripValues r = analog1()->values();
    ASSERT_EQ(r._sendState, 1);
    ASSERT_EQ(r._panVal, -7);
    std::array<std::uint8_t, 40> image{};
    auto le32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            image[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    image[3] = 1; // the mute memory of solo mode, as a strip keeps it
    le32(8, 1);
    le32(12, std::uint32_t(r._faderPos));
    le32(16, std::bit_cast<std::uint32_t>(r._faderVal));
    le32(20, 50);
    le32(24, std::bit_cast<std::uint32_t>(0.5f));
    le32(28, std::uint32_t(-7));
    le32(32, std::bit_cast<std::uint32_t>(r._panLVal));
    le32(36, std::bit_cast<std::uint32_t>(r._panRVal));
    step([&] { c->savePrefs(); });
    store(analog1()->tag(),
          {{"Values", Ref<CFDataRef>(CFDataCreate(nullptr, image.data(), 40)).get()},
           {"SendState", numberWithInt(1).get()}});
    step([&] { c->readPrefs(); });
    const QnChannelState& s = c->_channelState[0];
    EXPECT_EQ(s._sendState, 1);
    EXPECT_EQ(s._panVal, -7);
    EXPECT_EQ(s._fader, r._faderVal);
    EXPECT_EQ(s._panLeft, r._panLVal);
    EXPECT_EQ(s._panRight, r._panRVal);
    EXPECT_EQ(s._sendValue, 0.5f);
    EXPECT_FALSE(s._mute);
    step([&] { c->savePrefs(); });
    auto data =
        static_cast<CFDataRef>(CFDictionaryGetValue(stored(analog1()->tag()), CFSTR("Values")));
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(CFDataGetLength(data), 40);
    EXPECT_EQ(std::vector<std::uint8_t>(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + 40),
              std::vector<std::uint8_t>(image.begin(), image.end()));
}

// A stored mute memory of 2 on analog 2 is a mute: after a solo of analog
// 1 and its end, analog 2's MUTE is lit, and its words in the model's
// mixer buffer are 0.
TEST_F(StripValuesOnTheStack, AStoredMuteMemoryOfTwoLightsMuteWhereItMutes) {
    step([&] { c->savePrefs(); });
    CFDictionaryRef d = stored(analog2()->tag());
    ASSERT_NE(d, nullptr);
    auto old = static_cast<CFDataRef>(CFDictionaryGetValue(d, CFSTR("Values")));
    ASSERT_NE(old, nullptr);
    std::vector<std::uint8_t> bytes(CFDataGetBytePtr(old), CFDataGetBytePtr(old) + 40);
    bytes[2] = 2;
    store(analog2()->tag(),
          {{"Values", Ref<CFDataRef>(CFDataCreate(nullptr, bytes.data(), 40)).get()}});
    step([&] { c->readPrefs(); });
    step([&] { EXPECT_TRUE(driver->click(analog1()->soloButton())) << driver->failure(); });
    step([&] { EXPECT_TRUE(driver->click(analog1()->soloButton())) << driver->failure(); });
    EXPECT_EQ(analog1()->soloButton()->state(), 0);
    EXPECT_EQ(analog2()->muteButton()->state(), 1) << "MUTE lit where the strip mutes";
    EXPECT_EQ(word(6), 0);
    EXPECT_EQ(word(22), 0);
    EXPECT_EQ(word(4), 0x2D41) << "analog 1 sounds";
}

// In mode 1 computer 3-4 is inactive: a solo reports no mute from its
// strips, so the kernel's output-mixer records (request 55) of channels 2
// and 3 stay as they were.
TEST_F(StripValuesOnTheStack, InactiveStripsReportNoMuteOnASolo) {
    step([&] { c->setMixerMode(1); });
    ASSERT_EQ(mixer->mode(), 1);
    auto records = [&] {
        std::vector<std::int32_t> out;
        for (std::uint32_t ch : {2u, 3u})
            for (const QN_Fraction& f : {harness->driverData()->leftFraction(ch),
                                         harness->driverData()->rightFraction(ch)}) {
                out.push_back(f.nNumerator);
                out.push_back(f.nDenominator);
            }
        return out;
    };
    const std::vector<std::int32_t> before = records();
    step([&] { EXPECT_TRUE(driver->click(analog1()->soloButton())) << driver->failure(); });
    EXPECT_EQ(analog1()->soloButton()->state(), 1);
    EXPECT_EQ(records(), before) << "the kernel's records 2 and 3";
    EXPECT_EQ(mixer->computer34CP()->left()->muteButton()->state(), 0);
}

} // namespace
} // namespace hx::panel::test
