// The output switchers of the mixer pane and the two displays on the whole
// simulated stack in process, with the mixer stack's fixture: a person
// presses the routing and format buttons through the test driver; the
// driver's requests, the model's mixer buffer and settings values, and what
// the displays show after connection are checked.
#include "tests/apps/control-panel/ui/MixerStackFixture.h"

#include "abi/QN_RequestCodes.h"
#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/ui/QnButtonSwitcherGroup.h"
#include "apps/control-panel/ui/QnSettingsPane.h"
#include "apps/control-panel/ui/QnStatusDisplay.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace hx::panel::test {
namespace {

// The control requests of these codes the driver served, with their value,
// in order. Shared with the observer: a call still under way on another
// thread when the test ends records into it safely.
struct ServedRequests {
    std::mutex lock;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;

    std::vector<std::uint32_t> values(std::uint32_t code) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::uint32_t> out;
        for (const auto& [c, v] : calls)
            if (c == code) out.push_back(v);
        return out;
    }
};

class SwitchersOnTheStack : public MixerOnTheStack {
protected:
    void SetUp() override {
        MixerOnTheStack::SetUp();
        if (HasFatalFailure()) return;
        auto record = served;
        hx::kern::setConnectionCallObserver(
            [record](IOUserClient*, std::uint32_t, const void* in, size_t size, IOReturn) {
                if (size != sizeof(QN_Dispatch)) return;
                QN_Dispatch d;
                std::memcpy(&d, in, sizeof d);
                std::lock_guard<std::mutex> g(record->lock);
                record->calls.push_back({d.code, d.data.ulValue});
            });
    }
    QnButtonSwitcherGroup* group(CFStringRef name) {
        return objectAs<QnButtonSwitcherGroup>(mixer->objectWithNameText(name));
    }
    QnToggleButton* button(QnButtonSwitcherGroup* g, NSInteger localTag) {
        return g ? objectAs<QnToggleButton>(g->objectWithLocalTag(localTag)) : nullptr;
    }
    NSInteger litTag(QnButtonSwitcherGroup* g) {
        return g && g->curButton() ? g->curButton()->tag() % 32 : -1;
    }
    void press(QnButtonSwitcherGroup* g, NSInteger localTag) {
        QnToggleButton* b = button(g, localTag);
        ASSERT_NE(b, nullptr) << localTag;
        step([&] { EXPECT_TRUE(driver->click(b)) << driver->failure(); });
    }

    std::shared_ptr<ServedRequests> served = std::make_shared<ServedRequests>();
};

TEST_F(SwitchersOnTheStack, TheLineOutputsSourceReachesTheDevicesMixerBufferOnce) {
    QnButtonSwitcherGroup* line = group(CFSTR("LineOutputsRouting"));
    QnButtonSwitcherGroup* digital = group(CFSTR("DigitalOutputsRouting"));
    ASSERT_NE(line, nullptr);
    ASSERT_NE(digital, nullptr);
    // With no preferences both routing groups start at their first source.
    EXPECT_EQ(litTag(line), 1);
    EXPECT_EQ(litTag(digital), 1);

    press(line, 3);
    EXPECT_EQ(litTag(line), 3);
    EXPECT_EQ(button(line, 1)->state(), 0);
    EXPECT_EQ(c->_routingState[0], 0x2002) << "analog input on the line outputs";
    EXPECT_EQ(model().mixerBuffer()[56], 0x02);
    EXPECT_EQ(model().mixerBuffer()[57], 0x20);
    EXPECT_EQ(served->values(61).size(), 1u) << "one mixer send";

    // The lit button again: nothing reaches the controller or the device.
    press(line, 3);
    EXPECT_EQ(litTag(line), 3);
    EXPECT_EQ(served->values(61).size(), 1u) << "no second mixer send";

    // Its button disabled while lit: the first source is chosen again.
    step([&] { line->enableButtons(0xFFFB); });
    EXPECT_EQ(litTag(line), 1);
    EXPECT_EQ(c->_routingState[0], 0);
    EXPECT_EQ(model().mixerBuffer()[56], 0x00);
    EXPECT_EQ(model().mixerBuffer()[57], 0x00);
    EXPECT_EQ(served->values(61).size(), 2u);
}

TEST_F(SwitchersOnTheStack, DisablingTheLitDigitalSourceSelectsTheFirst) {
    QnButtonSwitcherGroup* digital = group(CFSTR("DigitalOutputsRouting"));
    ASSERT_NE(digital, nullptr);
    press(digital, 2);
    ASSERT_EQ(litTag(digital), 2);
    // Bit 1 clear: the object at index 1 of the group's list, its lit
    // button with local tag 2 (the buttons are listed first).
    step([&] { digital->enableButtons(0xFFFD); });
    EXPECT_EQ(litTag(digital), 1);
    EXPECT_FALSE(button(digital, 2)->active());
    EXPECT_TRUE(button(digital, 3)->active());
    EXPECT_EQ(c->_routingState[1], 0);
    EXPECT_EQ(model().mixerBuffer()[56] >> 2, 0);
}

TEST_F(SwitchersOnTheStack, EachFormatItemSendsTheDigitalOutputModeAndTheStateBit) {
    QnButtonSwitcherGroup* format = group(CFSTR("DigitalOutputsFormat"));
    ASSERT_NE(format, nullptr);
    for (int item : {1, 0}) {
        press(format, item + 1);
        EXPECT_EQ(litTag(format), item + 1);
        const std::vector<std::uint32_t> modes = served->values(EQN_SetDigitalOutMode);
        ASSERT_FALSE(modes.empty()) << item;
        EXPECT_EQ(modes.back(), std::uint32_t(1 - item)) << item;
        EXPECT_EQ(klu_getDigitalOutFormat(), 1 - item) << "read back from the driver";
        EXPECT_EQ((model().settingsValues().second >> 7) & 1, 1 - item)
            << "the device's state bitmap, bit 7";
    }
}

// What the two displays show once the panel has connected, at the link
// speed the model was plugged at.
class DisplaysOnTheStack : public MixerOnTheStack, public ::testing::WithParamInterface<bool> {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.highSpeed = GetParam();
        return o;
    }
    std::string field(CFStringRef name) {
        auto* settings = objectAs<QnHX5100SettingsPane>(c->_settingsPane.get());
        QnInfosDisplay* infos = settings ? settings->infosDisplay() : nullptr;
        auto* f = infos ? objectAs<NSTextField>(infos->objectWithNameText(name)) : nullptr;
        return f ? utf8String(f->stringValue().get()) : std::string("(none)");
    }
};

TEST_P(DisplaysOnTheStack, AfterConnectionTheInformationDisplayShowsTheDevice) {
    const bool highSpeed = GetParam();
    EXPECT_EQ(field(CFSTR("connectionType")), highSpeed ? "USB 2.0" : "USB 1.1 (unsupported) ");
    // The product string the driver names the plugged model by.
    EXPECT_EQ(field(CFSTR("device")), "HX-5100");
    char firmware[16] = {}, driverText[64] = {};
    klu_getFirmwareVersionFromDriver(firmware);
    klu_getDriverVersionFromDriver(driverText);
    EXPECT_NE(std::string(firmware), "");
    EXPECT_NE(std::string(driverText), "");
    EXPECT_EQ(field(CFSTR("firmwareVersion")), firmware);
    EXPECT_EQ(field(CFSTR("driverVersion")), driverText);
    // Disabling empties the values, never the captions.
    auto* settings = objectAs<QnHX5100SettingsPane>(c->_settingsPane.get());
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(settings->infosDisplay(), nullptr);
    settings->infosDisplay()->setEnabled(false);
    for (CFStringRef name : {CFSTR("connectionType"), CFSTR("device"), CFSTR("firmwareVersion"),
                             CFSTR("driverVersion")})
        EXPECT_EQ(field(name), "") << utf8String(name);
}

TEST_P(DisplaysOnTheStack, TheStatusDisplayShowsTheRunningRateAndTheInputLine) {
    auto* status = objectAs<QnStatusDisplay>(mixer->statusDisplay());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->productPID(), std::uint32_t(kKorvexHX5100ProductID));
    EXPECT_EQ(status->sampleRate(), ::panel::sampleRateText(std::int32_t(klu_getSampleRate())));
    EXPECT_NE(status->sampleRate(), "");
    std::string drawn;
    for (const QnStatusDisplay::Line& l : status->lines())
        drawn += std::to_string(int(l.y)) + "|";
    EXPECT_EQ(drawn, "95|75|55|35|") << "the family's digital-input line is drawn";
}

// The status display draws its four lines: the pixels its drawing adds to
// the mixer's picture (the display shown, then hidden) fall in four bands
// of rows, one per line, near white.
TEST_F(MixerOnTheStack, TheStatusDisplayDrawsItsFourLines) {
    auto* status = objectAs<QnStatusDisplay>(mixer->statusDisplay());
    ASSERT_NE(status, nullptr);
    ASSERT_EQ(status->lines().size(), 4u);
    const NSRect r = status->convertRectToView(status->bounds(), nullptr);
    const int height = int(window->size().height);
    const int x0 = int(r.origin.x), x1 = int(r.origin.x + r.size.width);
    const int y0 = height - int(r.origin.y + r.size.height), y1 = height - int(r.origin.y);
    auto grab = [&] {
        driver->pass();
        std::vector<Pixel> p;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                p.push_back(driver->pixel(x, y));
        return p;
    };
    const std::vector<Pixel> shown = grab();
    status->setHidden(true);
    const std::vector<Pixel> hidden = grab();
    status->setHidden(false);
    // Rows where the drawing added near-white pixels, grouped into bands.
    std::vector<int> bandRows;
    const int w = x1 - x0;
    for (int y = 0; y < y1 - y0; ++y) {
        int added = 0;
        for (int x = 0; x < w; ++x) {
            const Pixel& a = shown[std::size_t(y * w + x)];
            const Pixel& b = hidden[std::size_t(y * w + x)];
            const bool changed = a.r != b.r || a.g != b.g || a.b != b.b;
            if (changed && a.r > 160 && a.g > 160 && a.b > 160) ++added;
        }
        if (added >= 3) bandRows.push_back(y);
    }
    int bands = 0;
    for (std::size_t i = 0; i < bandRows.size(); ++i)
        if (i == 0 || bandRows[i] > bandRows[i - 1] + 2) ++bands;
    EXPECT_EQ(bands, 4) << bandRows.size() << " rows of text";
}

INSTANTIATE_TEST_SUITE_P(Speeds, DisplaysOnTheStack, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "HighSpeed" : "FullSpeed");
                         });

} // namespace
} // namespace hx::panel::test
