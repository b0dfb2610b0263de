// The mixer on the whole simulated stack in process: the bus with the
// HX-5100 model, the kernel driver, the driver API, the device layer and the
// HAL host, the controller and the panel's bundle with its real
// descriptions, on the virtual clock. A person acts through the test driver
// in the rendered mixer pane; the model's requests and the kernel's
// output-mixer requests are checked. Writes strip.png and mixer.png into
// the test's folder for review.
#include "tests/apps/control-panel/ui/MixerStackFixture.h"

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

} // namespace
} // namespace hx::panel::test
