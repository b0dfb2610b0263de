// The channel strip and the channel pair with the bundle's layouts, acted on
// through the test driver where a person would act, reporting to a
// recording controller.
#include "tests/apps/control-panel/ui/MixerFixture.h"

#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnLevelMeter.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnPanSlider.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "apps/control-panel/ui/QnTristateButton.h"
#include "platform/base/HXPath.h"
#include "platform/cf/CFPropertyList.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace uitest {
namespace {

using StripTest = MixerFixture;

std::string text(NSControl* c) {
    return utf8String(c->stringValue().get());
}

// Each row moves the fader to the position that positionOf gives for the row's text, then calls
// the action as a press would. The expected gains follow 0.5·10^(dB/20): "-10.0 dB" gives
// 0.5·0.3162 = 0.15811388 in both columns, while "+6.0 dB" gives 0.9976312 in the values record
// but is reported capped at 1.0. "MUTE" is 0 everywhere.
TEST_F(StripTest, FaderEntriesBecomeGains) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1);
    const struct {
        const char* entry;
        // Gain the controller must receive, and what faderValue must return.
        float reported;
        // Gain kept in the strip's values record, which is not capped at 1.0.
        float values;
    } rows[] = {{"MUTE", 0.0f, 0.0f},
                {"+6.0 dB", 1.0f, 0.9976312f},
                {"0.0 dB", 0.5f, 0.5f},
                {"-10.0 dB", 0.15811388f, 0.15811388f}};
    for (const auto& r : rows) {
        // Cleared per row so the row's own fader report is the only one counted.
        recorder->clear();
        s->fader()->setDoubleValue(positionOf(s->fader(), r.entry));
        s->doFader(s->fader());
        // ASSERT stops the row before [0] is read from an empty list.
        ASSERT_EQ(recorder->of("fader").size(), 1u) << r.entry;
        const Report f = recorder->of("fader")[0];
        EXPECT_FLOAT_EQ(float(f.value), r.reported) << r.entry;
        EXPECT_EQ(f.channel, 0);
        EXPECT_FALSE(f.linked);
        EXPECT_TRUE(f.sync);
        EXPECT_FLOAT_EQ(s->faderValue(), r.reported);
        EXPECT_FLOAT_EQ(s->values()._faderVal, r.values) << r.entry;
        // The read-out shows the table text itself, so the text comparison checks that the move
        // went through the table.
        EXPECT_EQ(text(s->valueField()), r.entry);
    }
}

// The fader's table is cut to one entry. The move at 146 must report a gain of 0. faderWord must
// give "0.0" only at 146, and "MUTE" one step either side and at the negative position -1.
TEST_F(StripTest, AFaderOutsideItsTableReadsMute) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1);
    // A table shorter than the positions: the top positions have no entry.
    Ref<CFMutableArrayRef> shortTable(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    CFArrayAppendValue(shortTable, CFSTR("0.0 dB"));
    s->fader()->setValues(shortTable);
    s->fader()->setDoubleValue(146);
    s->doFader(s->fader());
    EXPECT_EQ(recorder->of("fader").back().value, 0.0);
    EXPECT_EQ(panel::faderWord(s->fader(), 146), "0.0");
    EXPECT_EQ(panel::faderWord(s->fader(), 145), "MUTE");
    EXPECT_EQ(panel::faderWord(s->fader(), 147), "MUTE");
    EXPECT_EQ(panel::faderWord(s->fader(), -1), "MUTE");
}

// A pan move reports a left and right gain pair on the strip's channel and shows a pan word in the
// value field for a while, after which the fader's text comes back.
TEST_F(StripTest, PanGainsReadOutAndTheFaderTextComingBack) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(1, 2);
    s->fader()->setDoubleValue(120);
    s->doFader(s->fader());
    // A full second passes after the fader move, so its timed read-out is over before the pan
    // read-out is checked.
    runFor(1.0);
    s->panSlider()->setDoubleValue(-7);
    s->doPan(s->panSlider());
    const Report p = recorder->of("pan").back();
    // The expected pair is cos 24° and sin 24°, whose squares sum to 1; 24° is where -7 falls when
    // -15..15 is spread over 0..90°.
    EXPECT_FLOAT_EQ(float(p.value), 0.9135454f);
    EXPECT_FLOAT_EQ(float(p.value2), 0.40673664f);
    EXPECT_EQ(p.channel, 1);
    // "L" plus the size shows a position left of centre.
    EXPECT_EQ(text(s->valueField()), "L7");
    runFor(0.3);
    // A position of 0.5 still reads "C" and gives the centre gain 0.70710677, which is cos 45°.
    s->panSlider()->setDoubleValue(0.5);
    s->doPan(s->panSlider());
    EXPECT_EQ(text(s->valueField()), "C");
    EXPECT_FLOAT_EQ(float(recorder->of("pan").back().value), 0.70710677f);
    runFor(0.3); // 0.6 s after the first move, 0.3 s after the last
    EXPECT_EQ(text(s->valueField()), "C");
    // Between 0.3 and 0.6 s after the last move the field returns to the fader's text: "0.0 dB",
    // which is position 120. The second move restarted that wait, since the field still read "C"
    // 0.6 s after the first move.
    runFor(0.3);
    EXPECT_EQ(text(s->valueField()), "0.0 dB");
}

// A solo switches every strip to its in-solo mute memory; ending it switches them back to their
// normal memory. A press made meanwhile changes only the memory in force.
TEST_F(StripTest, SoloMutesTheOthersAndItsEndRestoresThem) {
    QnUnlinkedChannel* a = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    QnUnlinkedChannel* b = strip<QnUnlinkedChannel>(1, 2, 0, 101);
    QnUnlinkedChannel* c = strip<QnUnlinkedChannel>(2, 1, 1, 102);
    c->setMute(true); // c's normal mute is on
    recorder->clear();
    // Soloing a leaves a unmuted and shows mute on b and c.
    a->setSoloState(true);
    EXPECT_EQ(a->muteButton()->state(), 0);
    EXPECT_EQ(b->muteButton()->state(), 1);
    EXPECT_EQ(c->muteButton()->state(), 1);
    // Every strip reports its mute unsynchronised.
    int unsynced = 0;
    // Reports that are synchronised are not counted; exactly three unsynchronised ones are
    // expected, one per strip.
    for (const Report& r : recorder->of("mute"))
        unsynced += r.sync ? 0 : 1;
    EXPECT_EQ(unsynced, 3);
    // A mute pressed in solo mode goes to the solo-mode memory only.
    b->muteButton()->setState(0);
    b->doMute(b->muteButton());
    // b's in-solo memory becomes 0 and its normal memory stays 0.
    EXPECT_EQ(b->record()._inSoloModeMuteOn, 0);
    EXPECT_EQ(b->record()._outSoloModeMuteOn, 0);
    c->muteButton()->setState(0);
    c->doMute(c->muteButton());
    // c's normal memory keeps the 1 set before the solo, although c was unmuted during it.
    EXPECT_EQ(c->record()._outSoloModeMuteOn, 1);
    // Ending the solo brings back each strip's normal memory, so b is unmuted and c muted, and a
    // leaves solo mode.
    a->setSoloState(false);
    EXPECT_EQ(b->muteButton()->state(), 0);
    EXPECT_EQ(c->muteButton()->state(), 1) << "the normal mute comes back";
    EXPECT_EQ(a->muteButton()->state(), 0);
    EXPECT_FALSE(a->soloMode());
}

// The peak lamps light at fixed thresholds and stay lit for about half a second after the last
// overload.
TEST_F(StripTest, LampsLightAtTheirThresholdsAndStayHalfASecond) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1);
    QnLinkedChannels* k = strip<QnLinkedChannels>(0, 0, 0, 104);
    // 0.99998 leaves the lamp off and 0.99999 lights it, so the single strip's threshold lies
    // between the two.
    s->setLevel(0.99998f);
    EXPECT_TRUE(s->peak()->isHidden());
    s->setLevel(0.99999f);
    EXPECT_FALSE(s->peak()->isHidden());
    // The linked strip checks each side on its own: the left 0.9999695 stays below the threshold,
    // while the right 0.9999696 lights peak2.
    k->setLevelLeftAndRight(0.9999695f, 0.9999696f);
    EXPECT_TRUE(k->peak()->isHidden());
    EXPECT_FALSE(k->peak2()->isHidden());
    runFor(0.3);
    s->setLevel(1.0f); // a second overload 0.3 s after the first
    // At 0.7 s, s is still lit (0.4 s after its second overload), while k's right lamp, lit at 0,
    // has gone out. At 0.85 s (0.55 s after) s is out too, so each overload restarts the hold.
    runFor(0.4);
    EXPECT_FALSE(s->peak()->isHidden()) << "0.4 s after the last overload";
    EXPECT_TRUE(k->peak2()->isHidden());
    runFor(0.15);
    EXPECT_TRUE(s->peak()->isHidden());
    // The meter still holds the last level, 1.0, after the lamp goes out.
    EXPECT_FLOAT_EQ(s->levelMeter()->floatValue(), 1.0f);
}

// The input-type buttons report only a real change of input, and a right strip reports under
// xlrTrsR, never xlrTrsL.
TEST_F(StripTest, InputButtonsReportOnlyAChangeAndTheRightStripsGoRight) {
    QnUnlinkedChannel* left = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    QnUnlinkedChannel* right = strip<QnUnlinkedChannel>(1, 2, 0, 101);
    pass();
    ASSERT_NE(left->xlrButton(0), nullptr);
    // XLR is lit from the start: pressing it reports nothing.
    EXPECT_TRUE(driver->click(left->xlrButton(0))) << driver->failure();
    EXPECT_TRUE(recorder->of("xlrTrsL").empty());
    // Switching to TRS is a change, so it sends one report; the two buttons then show TRS lit and
    // XLR dark.
    EXPECT_TRUE(driver->click(left->trsButton(0))) << driver->failure();
    ASSERT_EQ(recorder->of("xlrTrsL").size(), 1u);
    EXPECT_EQ(recorder->of("xlrTrsL")[0].channel, 0);
    EXPECT_EQ(left->xlrButton(0)->state(), 0);
    EXPECT_EQ(left->trsButton(0)->state(), 1);
    // With left gone from the view tree, the clicks go to right. The xlrTrsL count staying at 1
    // shows that right reports only under xlrTrsR.
    left->removeFromSuperview();
    pass();
    EXPECT_TRUE(driver->click(right->trsButton(0))) << driver->failure();
    EXPECT_TRUE(driver->click(right->xlrButton(0))) << driver->failure();
    // TRS, then XLR, on the right strip give reports carrying 0, then 1, just as left's TRS press
    // carried 0.
    ASSERT_EQ(recorder->of("xlrTrsR").size(), 2u);
    EXPECT_EQ(recorder->of("xlrTrsR")[0].channel, 0);
    EXPECT_EQ(recorder->of("xlrTrsR")[1].channel, 1);
    EXPECT_EQ(recorder->of("xlrTrsL").size(), 1u);
}

// A strip saves a dictionary under its key, here "100". In it, "Values" holds the 40-byte record
// and "IsRight" is true, because the second argument 2 makes a right strip.
TEST_F(StripTest, TheStoredRecordRoundTripsAndOtherSizesReadAsAbsent) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(3, 2, 1, 100);
    s->fader()->setDoubleValue(100);
    s->doFader(s->fader());
    s->panSlider()->setDoubleValue(4);
    s->doPan(s->panSlider());
    s->setMute(true);
    s->values();
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    s->savePrefsTo(store);
    auto mine = static_cast<CFDictionaryRef>(CFDictionaryGetValue(store, CFSTR("100")));
    ASSERT_NE(mine, nullptr);
    auto data = static_cast<CFDataRef>(CFDictionaryGetValue(mine, CFSTR("Values")));
    ASSERT_EQ(CFDataGetLength(data), 40);
    // The stored bytes equal the record's own memory byte for byte.
    EXPECT_EQ(std::memcmp(CFDataGetBytePtr(data), &s->record(), 40), 0);
    EXPECT_EQ(CFDictionaryGetValue(mine, CFSTR("IsRight")), kCFBooleanTrue);

    // A fresh strip with the same arguments reads the store back. Fader position, pan and normal
    // mute return, and the left pan gain equals the saved one. The controller gets a channel state
    // for channel 3 with mute on and the saved fader gain.
    QnUnlinkedChannel* t = strip<QnUnlinkedChannel>(3, 2, 1, 100);
    recorder->clear();
    t->readPrefsFrom(store);
    const QnStripValues& r = t->record();
    EXPECT_EQ(r._faderPos, 100);
    EXPECT_EQ(r._panVal, 4);
    EXPECT_EQ(r._outSoloModeMuteOn, 1);
    EXPECT_EQ(r._panLVal, s->record()._panLVal);
    ASSERT_FALSE(recorder->records.empty());
    EXPECT_EQ(recorder->records[0].second, 3);
    EXPECT_TRUE(recorder->records[0].first._mute);
    EXPECT_FLOAT_EQ(recorder->records[0].first._fader, s->record()._faderVal);

    // Records one byte short or one byte long, filled with 0xFF, are refused whole: no channel
    // state reaches the controller, and exactly one log line names the 40-byte size.
    for (CFIndex size : {39, 41}) {
        std::vector<UInt8> bytes(std::size_t(size), 0xFF);
        Ref<CFDataRef> bad(CFDataCreate(nullptr, bytes.data(), size));
        // The saved dictionary is copied so that only its Values entry differs from a good one.
        Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutableCopy(nullptr, 0, mine));
        CFDictionarySetValue(d, CFSTR("Values"), bad.get());
        Ref<CFMutableDictionaryRef> other = mutableDictionary();
        CFDictionarySetValue(other, CFSTR("100"), d.get());
        QnUnlinkedChannel* u = strip<QnUnlinkedChannel>(3, 2, 1, 100);
        recorder->clear();
        log.clear();
        u->readPrefsFrom(other);
        EXPECT_TRUE(recorder->records.empty()) << size;
        EXPECT_EQ(logCount("are not a 40-byte record"), 1) << size;
    }
}

// On reading, the stored input flags are sent to the controller only when the store says the strip
// has input selectors.
TEST_F(StripTest, RestoredInputTypesReachTheController) {
    // With selectors, a linked pair reports the right input and then the left, and an unlinked
    // strip reports only its own side; with no selectors nothing is sent. Every row stores left
    // false and right true.
    const struct {
        bool hasSelectors, linked, right;
        std::vector<std::string> expect; // the input reports, in order
    } rows[] = {{true, true, false, {"xlrTrsR 1", "xlrTrsL 0"}},
                {true, false, true, {"xlrTrsR 0"}},
                {true, false, false, {"xlrTrsL 0"}},
                {false, false, false, {}}};
    for (const auto& r : rows) {
        Ref<CFMutableDictionaryRef> d = mutableDictionary();
        CFDictionarySetValue(d, CFSTR("HasInSelectors"),
                             r.hasSelectors ? kCFBooleanTrue : kCFBooleanFalse);
        CFDictionarySetValue(d, CFSTR("IsLinked"), r.linked ? kCFBooleanTrue : kCFBooleanFalse);
        CFDictionarySetValue(d, CFSTR("IsRight"), r.right ? kCFBooleanTrue : kCFBooleanFalse);
        CFDictionarySetValue(d, CFSTR("XlrTrsLstate"), kCFBooleanFalse);
        CFDictionarySetValue(d, CFSTR("XlrTrsRstate"), kCFBooleanTrue);
        Ref<CFMutableDictionaryRef> store = mutableDictionary();
        CFDictionarySetValue(store, CFSTR("100"), d.get());
        QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(1, 2, 0, 100);
        s->setHasInSelectors(false); // the stored flag decides
        recorder->clear();
        s->readPrefsFrom(store);
        std::vector<std::string> got;
        // Only the input reports are kept, as name plus channel, in the order they were sent.
        for (const Report& rep : recorder->reports)
            if (rep.what == "xlrTrsL" || rep.what == "xlrTrsR")
                got.push_back(rep.what + " " + std::to_string(rep.channel));
        EXPECT_EQ(got, r.expect) << r.linked << r.right;
    }
}

// Every out-of-range field of a stored record is pulled back into range before it reaches the
// controller.
TEST_F(StripTest, ARestoredRecordIsMadeSound) {
    QnStripValues bad;
    bad._sendState = 7;
    bad._faderPos = 900;
    bad._panVal = -40;
    bad._faderVal = 3.0f;
    bad._sendVal = std::numeric_limits<float>::quiet_NaN();
    bad._panLVal = std::numeric_limits<float>::infinity();
    // The 40 bytes are the in-memory record copied as it stands, so each bad field reaches
    // readPrefsFrom unchanged.
    Ref<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&bad), 40));
    Ref<CFMutableDictionaryRef> d = mutableDictionary();
    CFDictionarySetValue(d, CFSTR("Values"), data.get());
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    CFDictionarySetValue(store, CFSTR("100"), d.get());
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1);
    recorder->clear();
    s->readPrefsFrom(store);
    ASSERT_FALSE(recorder->records.empty());
    // The controller's first channel state shows each field pulled back: send state 7 to 0, pan
    // -40 to the end -15, fader gain 3.0 to 1.0, and a NaN send gain and an infinite left pan gain
    // to 0.
    const hx::panel::QnChannelState& c = recorder->records[0].first;
    EXPECT_EQ(c._sendState, 0);
    EXPECT_EQ(c._panVal, -15);
    EXPECT_EQ(c._fader, 1.0f);
    EXPECT_EQ(c._sendValue, 0.0f);
    EXPECT_EQ(c._panLeft, 0.0f);
}

// resetMixer(1) is a preset that leaves the fader up only on channels 2 and 3; resetMixer(0) is
// the full reset.
TEST_F(StripTest, TheAdcPresetLeavesFullGainOnlyOnChannelsTwoAndThree) {
    std::vector<QnUnlinkedChannel*> strips;
    for (int ch = 0; ch < 6; ++ch)
        strips.push_back(strip<QnUnlinkedChannel>(ch, 1 + ch % 2, ch / 2, 100 + ch));
    for (QnUnlinkedChannel* s : strips)
        s->resetMixer(1);
    for (int ch = 0; ch < 6; ++ch)
        EXPECT_EQ(strips[std::size_t(ch)]->fader()->intValue(), ch == 2 || ch == 3 ? 120 : 0) << ch;
    for (QnUnlinkedChannel* s : strips)
        s->resetMixer(0);
    for (QnUnlinkedChannel* s : strips)
        EXPECT_EQ(s->fader()->intValue(), 120);
    EXPECT_EQ(strips[0]->record()._sendState, 2);
    EXPECT_EQ(strips[0]->record()._inSoloModeMuteOn, 1);
}

// Notifications posted with no parameters must not crash or change a mute.
TEST_F(StripTest, NotificationsWithoutParametersAreSafe) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1);
    s->selectButton()->setState(1);
    // A solo-mode notification with no parameters is logged once and changes no mute.
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("LX420SoloModeChanged"),
                                                               nullptr, nullptr);
    EXPECT_EQ(logCount("Bad LX420SoloModeChanged no params!"), 1);
    EXPECT_TRUE(recorder->of("mute").empty());
    // A select-state notification with no parameters still clears the select button lit just
    // before.
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("LX420SelectStateChanged"),
                                                               nullptr, nullptr);
    EXPECT_EQ(s->selectButton()->state(), 0);
}

// At most one select button is lit at a time, counting a linked strip on a channel as a separate
// strip from the unlinked strip on the same channel.
TEST_F(StripTest, SelectShowsOnExactlyOneStrip) {
    QnUnlinkedChannel* a = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    QnUnlinkedChannel* b = strip<QnUnlinkedChannel>(1, 2, 0, 101);
    QnLinkedChannels* k = strip<QnLinkedChannels>(0, 0, 0, 104);
    pass();
    // a and k leave the view tree so that the driver's click lands on b's select button.
    a->removeFromSuperview();
    k->removeFromSuperview();
    pass();
    EXPECT_TRUE(driver->click(b->selectButton())) << driver->failure();
    EXPECT_EQ(b->selectButton()->state(), 1);
    EXPECT_EQ(a->selectButton()->state(), 0);
    EXPECT_EQ(k->selectButton()->state(), 0) << "channel 0 linked is another strip";
    // Selecting k turns b off and reports channel 0 marked as linked.
    k->selectButton()->setState(1);
    k->doSelect(k->selectButton());
    EXPECT_EQ(b->selectButton()->state(), 0);
    EXPECT_EQ(recorder->of("select").back().channel, 0);
    EXPECT_TRUE(recorder->of("select").back().linked);
}

// The send knob reports its value on the strip's send channel and shows a number read-out that
// hides again.
TEST_F(StripTest, SendKnobReportsOnItsSendChannelAndShowsItsReadOutBriefly) {
    QnLinkedChannels* k = strip<QnLinkedChannels>(1, 0, 1, 104);
    ASSERT_NE(k->sendKnob(), nullptr);
    // A knob value of 50 is reported as 0.5 and shown as "50".
    k->sendKnob()->setDoubleValue(50);
    k->doSend(k->sendKnob());
    const Report r = recorder->of("send").back();
    EXPECT_EQ(r.channel, 9) << "a linked strip sends on 8 + its pair";
    EXPECT_FLOAT_EQ(float(r.value), 0.5f);
    EXPECT_FALSE(k->sendDisplay()->isHidden());
    EXPECT_EQ(text(k->sendDisplay()), "50");
    // By 0.6 s the read-out is hidden again.
    runFor(0.6);
    EXPECT_TRUE(k->sendDisplay()->isHidden());
}

// Send state 0 is off, 1 is pre-fader and 2 is post-fader. The pre and post buttons set it with
// exactly one report each, and a linked strip's selector reports it on the pair's send channel.
TEST_F(StripTest, PreAndPostButtonsAndTheSendSelectorReportTheSendState) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(3, 2, 1, 100);
    QnLinkedChannels* k = strip<QnLinkedChannels>(1, 0, 1, 104);
    ASSERT_NE(s->preButton(), nullptr);
    ASSERT_NE(s->postButton(), nullptr);
    EXPECT_EQ(s->postButton()->state(), 1) << "post-fader to start";
    const struct {
        bool pre;      // the pre button, else the post button
        int pressedTo; // the button's state after the press
        int sendState;
        int preAfter, postAfter;
    } rows[] = {{true, 1, 1, 1, 0},
                {false, 1, 2, 0, 1},
                {false, 0, 0, 0, 0},
                {true, 1, 1, 1, 0},
                {true, 0, 0, 0, 0}};
    // In order: pre pressed on gives 1 and unlights post; post on gives 2 and unlights pre; post
    // pressed off gives 0 with both dark; pre on gives 1 again; pre off gives 0.
    for (const auto& r : rows) {
        recorder->clear();
        QnToggleButton* b = r.pre ? s->preButton() : s->postButton();
        b->setState(r.pressedTo);
        r.pre ? s->doPre(b) : s->doPost(b);
        ASSERT_EQ(recorder->of("sendState").size(), 1u);
        EXPECT_EQ(recorder->of("sendState")[0].value, r.sendState);
        EXPECT_EQ(recorder->of("sendState")[0].channel, 3) << "a single strip sends on its own";
        EXPECT_EQ(s->record()._sendState, r.sendState);
        EXPECT_EQ(s->preButton()->state(), r.preAfter);
        EXPECT_EQ(s->postButton()->state(), r.postAfter);
    }
    recorder->clear();
    // k, a linked strip on pair 1, reports the selector's state 1 on channel 9.
    ASSERT_NE(k->sendSelector(), nullptr);
    k->sendSelector()->setState(1);
    k->doSendSelector(k->sendSelector());
    ASSERT_EQ(recorder->of("sendState").size(), 1u);
    EXPECT_EQ(recorder->of("sendState")[0].value, 1);
    EXPECT_EQ(recorder->of("sendState")[0].channel, 9) << "a linked strip sends on 8 + its pair";
    EXPECT_EQ(k->record()._sendState, 1);
}

// Turning select off on a strip also turns its send section off, and turning it on again restores
// both, unless the strip is inactive.
TEST_F(StripTest, DisablingSelectReportsTheSelectAndTurnsTheSendSectionOff) {
    QnLinkedChannels* k = strip<QnLinkedChannels>(2, 0, 2, 104);
    k->selectButton()->setState(1);
    k->doSelect(k->selectButton());
    recorder->clear();
    // Disabling select while selected first reports the select on channel 2. It then unlights and
    // turns off the button, disables the knob and selector, and makes pre and post inactive.
    k->setEnableSelect(false);
    EXPECT_FALSE(k->enableSelect());
    ASSERT_EQ(recorder->of("select").size(), 1u) << "the select it had is reported";
    EXPECT_EQ(recorder->of("select")[0].channel, 2);
    EXPECT_EQ(k->selectButton()->state(), 0);
    EXPECT_FALSE(k->selectButton()->on());
    EXPECT_FALSE(k->sendKnob()->isEnabled());
    EXPECT_FALSE(k->sendSelector()->isEnabled());
    EXPECT_FALSE(k->preButton()->active());
    EXPECT_FALSE(k->postButton()->active());
    EXPECT_TRUE(k->dimsSubview(k->sendKnob())) << "a knob that cannot turn is drawn faint";
    recorder->clear();
    // A second disable, with nothing selected, reports nothing.
    k->setEnableSelect(false);
    EXPECT_TRUE(recorder->of("select").empty()) << "nothing selected: nothing reported";
    // Enabling again turns the button, knob, selector, pre and post back on and stops dimming the
    // knob.
    k->setEnableSelect(true);
    EXPECT_TRUE(k->selectButton()->on());
    EXPECT_TRUE(k->sendKnob()->isEnabled());
    EXPECT_TRUE(k->sendSelector()->isEnabled());
    EXPECT_TRUE(k->preButton()->active());
    EXPECT_TRUE(k->postButton()->active());
    EXPECT_FALSE(k->dimsSubview(k->sendKnob()));
    // An inactive strip keeps its send section off when select is enabled.
    k->setActive(false);
    k->setEnableSelect(true);
    EXPECT_FALSE(k->selectButton()->on());
    EXPECT_FALSE(k->sendKnob()->isEnabled());
}

// A reset-solo notification ends the solo and restores every strip's normal mute, without a solo
// report.
TEST_F(StripTest, TheSoloResetRestoresEveryNormalMute) {
    QnUnlinkedChannel* a = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    QnUnlinkedChannel* b = strip<QnUnlinkedChannel>(1, 2, 0, 101);
    QnUnlinkedChannel* c = strip<QnUnlinkedChannel>(2, 1, 1, 102);
    c->setMute(true);
    // c's normal mute is on before a is soloed, and b's shown mute comes only from the solo.
    a->setSoloState(true);
    ASSERT_EQ(b->muteButton()->state(), 1);
    recorder->clear();
    // The reset notification is posted with no parameters, yet it clears a's solo button and state
    // and takes every strip out of solo mode.
    NSNotificationCenter::defaultCenter().postNotificationName(CFSTR("LX420ResetSoloMode"), nullptr,
                                                               nullptr);
    EXPECT_EQ(a->soloButton()->state(), 0);
    EXPECT_FALSE(a->soloState());
    EXPECT_EQ(a->muteButton()->state(), 0);
    EXPECT_EQ(b->muteButton()->state(), 0);
    EXPECT_EQ(c->muteButton()->state(), 1) << "the normal mute comes back";
    for (QnUnlinkedChannel* s : {a, b, c})
        EXPECT_FALSE(s->soloMode());
    // Exactly one unsynchronised mute report per strip, carrying 1 only for c on channel 2.
    const std::vector<Report> mutes = recorder->of("mute");
    ASSERT_EQ(mutes.size(), 3u);
    for (const Report& r : mutes) {
        EXPECT_FALSE(r.sync);
        EXPECT_EQ(r.value, r.channel == 2 ? 1.0 : 0.0) << r.channel;
    }
    EXPECT_TRUE(recorder->of("solo").empty()) << "the reset reports no solo";
}

// The send selector and the pre/post buttons are two views of one send
// state: whichever a person presses, the other shows the same, and every
// later change (a record applied, the resets) leaves them agreeing.
TEST_F(StripTest, TheSendSelectorAndThePrePostButtonsShowOneSendState) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    ASSERT_NE(s->sendSelector(), nullptr);
    ASSERT_NE(s->preButton(), nullptr);
    ASSERT_NE(s->postButton(), nullptr);
    // Joins the selector, pre and post states into one string, so "201" reads as selector 2, pre
    // 0, post 1.
    auto shown = [&] {
        return std::to_string(s->sendSelector()->state()) +
               std::to_string(s->preButton()->state()) + std::to_string(s->postButton()->state());
    };
    EXPECT_EQ(shown(), "201") << "post-fader to start";
    // A press: the control left in the state, then its action.
    enum Act { Selector, Pre, Post, Record, ResetToDefault, ResetMixer };
    // Each act sets the control's state and then calls its action as a press would. Record
    // rewrites only the send state in the values and applies them. The two resets take no state.
    auto act = [&](Act a, int state) {
        switch (a) {
        case Selector:
            s->sendSelector()->setState(state);
            s->doSendSelector(s->sendSelector());
            break;
        case Pre:
            s->preButton()->setState(state);
            s->doPre(s->preButton());
            break;
        case Post:
            s->postButton()->setState(state);
            s->doPost(s->postButton());
            break;
        case Record: {
            QnStripValues r = s->values();
            r._sendState = state;
            s->setValues(r);
            break;
        }
        case ResetToDefault:
            s->resetToDefault();
            break;
        case ResetMixer:
            s->resetMixer(0);
            break;
        }
    };
    // For example, "pre on" must give send state 1 and show "110": selector at 1, pre lit, post
    // dark.
    const struct {
        const char* name;
        Act act;
        int state;
        int sendState;
        const char* shown; // selector, pre, post
    } rows[] = {
        {"selector off", Selector, 0, 0, "000"},
        {"pre on", Pre, 1, 1, "110"},
        {"post on", Post, 1, 2, "201"},
        {"selector pre", Selector, 1, 1, "110"},
        {"pre off", Pre, 0, 0, "000"},
        {"a record with send state 1", Record, 1, 1, "110"},
        {"the reset to default", ResetToDefault, 0, 2, "201"},
        {"selector off again", Selector, 0, 0, "000"},
        {"the mixer reset", ResetMixer, 0, 2, "201"},
    };
    // After each act the three controls, the values record and the last sendState report must
    // agree; SCOPED_TRACE names the failing row.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        recorder->clear();
        act(r.act, r.state);
        EXPECT_EQ(shown(), r.shown);
        EXPECT_EQ(s->values()._sendState, r.sendState);
        const std::vector<Report> states = recorder->of("sendState");
        // Every act must send at least one sendState report, the resets and the applied record
        // included.
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().value, r.sendState);
    }
}

// A layout with the pre/post buttons alone (the selector removed) works the
// same: the resets and a record set the send state and light the buttons.
TEST_F(StripTest, WithoutASelectorThePrePostButtonsCarryTheSendState) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    // setIsLong(false) gives the short layout, which has no send selector.
    s->setIsLong(false);
    ASSERT_EQ(s->sendSelector(), nullptr);
    // Post is pressed off first, so the reset's return to 2 is a real change.
    s->postButton()->setState(0);
    s->doPost(s->postButton());
    ASSERT_EQ(s->values()._sendState, 0);
    recorder->clear();
    s->resetToDefault();
    EXPECT_EQ(s->values()._sendState, 2);
    EXPECT_EQ(s->postButton()->state(), 1);
    EXPECT_EQ(s->preButton()->state(), 0);
    ASSERT_FALSE(recorder->of("sendState").empty());
    EXPECT_EQ(recorder->of("sendState").back().value, 2);
    // Applying a record with send state 1 lights pre and unlights post.
    QnStripValues r = s->values();
    r._sendState = 1;
    s->setValues(r);
    EXPECT_EQ(s->values()._sendState, 1);
    EXPECT_EQ(s->preButton()->state(), 1);
    EXPECT_EQ(s->postButton()->state(), 0);
}

// A layout with the send selector alone (the strip's description without
// the pre/post buttons) works the same: a selector press, a record, the
// resets and the stored preferences set the send state, the selector shows
// it and it is reported.
TEST_F(StripTest, WithoutPrePostButtonsTheSelectorCarriesTheSendState) {
    // The strip's layout file in the bundle is read, its preButton and postButton entries are
    // dropped, and the rest is written back over the file. Strips made afterwards therefore have
    // the selector alone.
    const std::string file =
        hx::path::map(std::string(kPanelApp) + "/Contents/Resources/HX5100QnSingleChannel.plist");
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    Ref<CFArrayRef> layout = parseArray(text.str());
    ASSERT_TRUE(layout);
    Ref<CFMutableArrayRef> kept(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    for (CFIndex i = 0; i < CFArrayGetCount(layout.get()); ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(layout.get(), i));
        CFTypeRef name = CFDictionaryGetValue(entry, CFSTR("Name"));
        const std::string n = name ? utf8String(name) : "";
        // An entry with no Name becomes an empty name and is kept.
        if (n != "preButton" && n != "postButton") CFArrayAppendValue(kept.get(), entry);
    }
    // Exactly two entries must go, one for each button.
    ASSERT_EQ(CFArrayGetCount(kept.get()), CFArrayGetCount(layout.get()) - 2);
    Ref<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, kept.get()));
    ASSERT_TRUE(xml);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(CFDataGetBytePtr(xml.get())),
               std::streamsize(CFDataGetLength(xml.get())));

    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    ASSERT_NE(s->sendSelector(), nullptr);
    ASSERT_EQ(s->preButton(), nullptr);
    ASSERT_EQ(s->postButton(), nullptr);
    EXPECT_EQ(s->sendSelector()->state(), 2) << "post-fader to start";
    // check compares the selector, the values record and the last report with one send state, then
    // clears the recorder so the next step's reports stand alone.
    auto check = [&](const char* what, int sendState) {
        SCOPED_TRACE(what);
        EXPECT_EQ(s->sendSelector()->state(), sendState);
        EXPECT_EQ(s->values()._sendState, sendState);
        const std::vector<Report> states = recorder->of("sendState");
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().value, sendState);
        recorder->clear();
    };
    auto select = [&](int state) {
        s->sendSelector()->setState(state);
        s->doSendSelector(s->sendSelector());
    };
    // Cleared so that check sees only the reports from the selector press.
    recorder->clear();
    select(0);
    check("selector off", 0);
    select(1);
    check("selector pre", 1);
    QnStripValues r = s->values();
    r._sendState = 0;
    s->setValues(r);
    check("a record with send state 0", 0);
    s->resetToDefault();
    check("the reset to default", 2);
    select(0);
    // The selector was set to 0 first, so the mixer reset's return to 2 is visible.
    s->resetMixer(0);
    check("the mixer reset", 2);

    // Stored with the selector off, read back by a strip of the same layout.
    select(0);
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    s->savePrefsTo(store);
    // A new strip on the same key starts at 2; reading the store must bring the selector back to 0
    // and report it.
    s = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    ASSERT_EQ(s->preButton(), nullptr);
    ASSERT_EQ(s->sendSelector()->state(), 2);
    recorder->clear();
    s->readPrefsFrom(store);
    check("read back", 0);
}

// The selector switched off is stored as the send state: read back, the
// strip stays off on both views. A file saved before they were kept in
// step, where the selector's own state and "SendState" disagree, follows
// "SendState".
TEST_F(StripTest, AStoredSendStateComesBackOnTheSelectorAndThePrePostButtons) {
    QnUnlinkedChannel* s = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    s->sendSelector()->setState(0);
    s->doSendSelector(s->sendSelector());
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    s->savePrefsTo(store);
    auto mine = static_cast<CFDictionaryRef>(CFDictionaryGetValue(store, CFSTR("100")));
    ASSERT_NE(mine, nullptr);
    // The saved strip dictionary carries the send state under "SendState", here 0 from the
    // selector press.
    EXPECT_EQ(hx::appkit::intValue(CFDictionaryGetValue(mine, CFSTR("SendState"))), 0);

    // A new strip reads the store: its selector, pre and post as shown,
    // its send state reported.
    auto readBack = [&](const char* want, int sendState) {
        SCOPED_TRACE(want);
        // Each read uses a fresh strip, so the store alone decides what is shown.
        QnUnlinkedChannel* t = strip<QnUnlinkedChannel>(0, 1, 0, 100);
        recorder->clear();
        t->readPrefsFrom(store);
        EXPECT_EQ(std::to_string(t->sendSelector()->state()) +
                      std::to_string(t->preButton()->state()) +
                      std::to_string(t->postButton()->state()),
                  want);
        EXPECT_EQ(t->values()._sendState, sendState);
        ASSERT_FALSE(recorder->of("sendState").empty());
        EXPECT_EQ(recorder->of("sendState").back().value, sendState);
    };
    readBack("000", 0);

    // The selector's own dictionary says off, "SendState" says pre.
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutableCopy(nullptr, 0, mine));
    // Only "SendState" becomes 1, while the rest of the dictionary still has the selector off; the
    // read follows "SendState" and shows "110".
    CFDictionarySetValue(d, CFSTR("SendState"), numberWithInt(1).get());
    CFDictionarySetValue(store, CFSTR("100"), d.get());
    readBack("110", 1);
}

// The stored record is written and read field by field, little-endian at
// its offsets, the padding written 0 whatever the record held there.
TEST_F(StripTest, TheStoredRecordIsLittleEndianAtItsOffsetsWithThePaddingZero) {
    // Encoding writes each field at its offset with the lowest byte first; decoding reads the same
    // offsets and ignores the padding.
    QnStripValues r;
    r._selectOn = 1;
    r._soloOn = 0;
    r._outSoloModeMuteOn = 1;
    r._inSoloModeMuteOn = 1;
    r._curMuteOn = 0;
    r._padding[0] = 0xAA;
    r._padding[2] = 0x55;
    r._sendState = 1;
    r._faderPos = 0x01020304;
    r._faderVal = 0.25f; // 0x3E800000
    r._sendValPos = -2;  // 0xFFFFFFFE
    r._sendVal = -20.0f; // 0xC1A00000
    r._panVal = -7;      // 0xFFFFFFF9
    r._panLVal = 1.0f;   // 0x3F800000
    r._panRVal = -4.371139e-8f;
    // Bytes 0 to 4 hold the five flags, and bytes 5 to 7 are padding written 0 although the record
    // held 0xAA and 0x55 there. Bytes 8 to 11 hold the send state, and bytes 12 to 15 hold
    // 0x01020304 as 4,3,2,1. The four-byte fields follow in order, e.g. 0.25f (0x3E800000) as
    // 0,0,0x80,0x3E.
    const std::array<std::uint8_t, 40> want = {
        1,    0,    1,    1,    0,    0,    0,    0,    1,    0,    0,    0,   4,    3,
        2,    1,    0,    0,    0x80, 0x3E, 0xFE, 0xFF, 0xFF, 0xFF, 0,    0,   0xA0, 0xC1,
        0xF9, 0xFF, 0xFF, 0xFF, 0,    0,    0x80, 0x3F, 0x2E, 0xBD, 0x3B, 0xB3};
    EXPECT_EQ(panel::encodeStripValues(r), want);
    std::array<std::uint8_t, 40> image = want;
    image[5] = 0x77; // padding: ignored on reading
    // The 0x77 put into padding byte 5 is dropped on decoding, so encoding the decoded record
    // gives want again.
    const QnStripValues back = panel::decodeStripValues(image.data());
    EXPECT_EQ(back._selectOn, 1);
    EXPECT_EQ(back._outSoloModeMuteOn, 1);
    EXPECT_EQ(back._sendState, 1);
    EXPECT_EQ(back._faderPos, 0x01020304);
    EXPECT_EQ(back._faderVal, 0.25f);
    EXPECT_EQ(back._sendValPos, -2);
    EXPECT_EQ(back._sendVal, -20.0f);
    EXPECT_EQ(back._panVal, -7);
    EXPECT_EQ(back._panLVal, 1.0f);
    EXPECT_EQ(back._panRVal, -4.371139e-8f);
    // Padding comes back 0, although the record held 0xAA there before encoding.
    EXPECT_EQ(back._padding[0], 0);
    EXPECT_EQ(panel::encodeStripValues(back), want);
}

// Bytes 0-4 of a stored record read as 0 or 1: a stored mute memory of 2
// is a mute, shown lit when it takes effect, as the mute report counts it.
TEST_F(StripTest, AStoredFlagByteOtherThanZeroReadsAsOne) {
    // A stored flag byte of any nonzero value reads as 1, except select, which is taken from the
    // select button.
    std::array<std::uint8_t, 40> image{};
    image[0] = 7;   // select
    image[1] = 0;   // solo
    image[2] = 2;   // mute while no strip is soloed
    image[3] = 255; // mute while some strip is soloed
    image[4] = 9;   // mute in force
    image[8] = 2;   // post-fader
    image[12] = 120;
    Ref<CFDataRef> data(CFDataCreate(nullptr, image.data(), 40));
    Ref<CFMutableDictionaryRef> d = mutableDictionary();
    CFDictionarySetValue(d, CFSTR("Values"), data.get());
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    // Stored under "101", so only b, whose key is 101, finds it.
    CFDictionarySetValue(store, CFSTR("101"), d.get());
    QnUnlinkedChannel* a = strip<QnUnlinkedChannel>(0, 1, 0, 100);
    QnUnlinkedChannel* b = strip<QnUnlinkedChannel>(1, 2, 0, 101);
    b->readPrefsFrom(store);
    const QnStripValues& r = b->record();
    EXPECT_EQ(r._selectOn, 0) << "read from the select button";
    EXPECT_EQ(r._outSoloModeMuteOn, 1);
    EXPECT_EQ(r._inSoloModeMuteOn, 1);
    // A solo elsewhere and its end: the normal mute comes back, lit.
    a->setSoloState(true);
    a->setSoloState(false);
    // After the solo ends, b's mute in force is 1, its button is lit and the last mute report is
    // 1.0, from stored bytes 2, 255 and 9.
    EXPECT_EQ(b->record()._curMuteOn, 1);
    EXPECT_EQ(b->muteButton()->state(), 1) << "the mute in force is shown";
    const std::vector<Report> mutes = recorder->of("mute");
    ASSERT_FALSE(mutes.empty());
    EXPECT_EQ(mutes.back().value, 1.0);
}

// ---- The pair

using PairTest = MixerFixture;

TEST_F(PairTest, TagsAndChannelNumbersFollowThePair) {
    // The link button and the pair's strips take tags in a run: 1057 for the link button, 1058 and
    // 1059 for left and right, and 1060 for the linked strip.
    QnChannelPair* p = pair("digital12", 1, 33);
    EXPECT_EQ(p->linkButton()->tag(), 1057);
    // Reading no preferences still makes the two unlinked strips, numbered 2 and 3 for pair 1.
    p->readPrefsFrom(nullptr);
    ASSERT_NE(p->left(), nullptr);
    EXPECT_EQ(p->left()->tag(), 1058);
    EXPECT_EQ(p->left()->channelNumber(), 2);
    EXPECT_EQ(p->right()->tag(), 1059);
    EXPECT_EQ(p->right()->channelNumber(), 3);
    EXPECT_EQ(p->linkedChannels(), nullptr);
    // Linking replaces both strips with one linked strip numbered by the pair, 1, of type 0.
    p->setLinkedState(true);
    ASSERT_NE(p->linkedChannels(), nullptr);
    EXPECT_EQ(p->linkedChannels()->tag(), 1060);
    EXPECT_EQ(p->linkedChannels()->channelNumber(), 1);
    EXPECT_EQ(p->linkedChannels()->type(), 0);
    EXPECT_EQ(p->left(), nullptr);
    EXPECT_EQ(p->right(), nullptr);
    QnLinkedChannels* k = p->linkedChannels();
    // Linking an already linked pair keeps the same strip.
    p->setLinkedState(true);
    EXPECT_EQ(p->linkedChannels(), k) << "no second strip";
    EXPECT_EQ(p->subviews().back(), static_cast<NSView*>(p->linkButton())) << "link on top";
}

// A mark on the pair redraws the whole pair; a fader moved in one of its
// strips redraws only what the move changed (the fader and its read-out),
// never the pair's bounds.
TEST_F(PairTest, AMarkOnThePairRedrawsItAllAFaderMoveOnlyItsOwnParts) {
    // A mark on the pair redraws the whole pair, linked or unlinked; a fader move redraws only the
    // region covering the fader and its read-out.
    QnChannelPair* p = pair("analog12", 0, 20);
    p->readPrefsFrom(nullptr);
    EXPECT_EQ(redrawnAfterACornerIsMarked(p), pixelsOf(p));
    p->setLinkedState(true);
    EXPECT_EQ(redrawnAfterACornerIsMarked(p), pixelsOf(p));
    p->setLinkedState(false);
    pass();
    QnLevelSlider* fader = p->left()->fader();
    window->resetCounters();
    // A one-step fader move must redraw exactly the bounds of the fader and its read-out, which is
    // smaller than the strip.
    fader->setIntValue(fader->intValue() - 1);
    p->left()->doFader(fader);
    pass();
    const PixelRect drawn = window->counters().lastRegion;
    PixelRegion expected;
    expected.add(pixelsOf(fader));
    expected.add(pixelsOf(p->left()->valueField()));
    EXPECT_EQ(drawn, expected.bounds());
    EXPECT_LT(drawn.area(), pixelsOf(p->left()).area());
}

// Each call with nullptr flips the linked state, swapping the strips to match, and logs "link
// moved" once.
TEST_F(PairTest, AMovedLinkPropertySwitchesWithALine) {
    QnChannelPair* p = pair("analog12", 0, 20);
    p->readPrefsFrom(nullptr);
    p->linkedPropertyChanged(nullptr);
    EXPECT_TRUE(p->linkedState());
    EXPECT_NE(p->linkedChannels(), nullptr);
    EXPECT_EQ(p->left(), nullptr);
    EXPECT_EQ(logCount("link moved"), 1);
    p->linkedPropertyChanged(nullptr);
    EXPECT_FALSE(p->linkedState());
    EXPECT_NE(p->left(), nullptr);
    EXPECT_EQ(p->linkedChannels(), nullptr);
    EXPECT_EQ(logCount("link moved"), 2);
}

// Linking drops a solo held only by the right strip, but carries the left strip's solo, and its
// mute, over to the linked strip.
TEST_F(PairTest, LinkingDropsTheRightSoloAndCarriesTheLeftOne) {
    {
        QnChannelPair* p = pair("analog12", 0, 20);
        p->readPrefsFrom(nullptr);
        // With only the right strip soloed, linking leaves the linked strip unsoloed and the
        // recorder's solo flags at 1 and 12 clear.
        p->right()->setSoloState(true);
        p->setLinkedState(true);
        EXPECT_FALSE(p->linkedChannels()->soloState());
        EXPECT_FALSE(recorder->solo[1]);
        EXPECT_FALSE(recorder->solo[12]);
        p->removeFromSuperview();
    }
    QnChannelPair* p = pair("analog12", 0, 20);
    p->readPrefsFrom(nullptr);
    QnUnlinkedChannel* left = p->left();
    // The left strip is soloed and muted in its solo memory; linking then carries both to the
    // linked strip.
    left->setSoloState(true);
    // Muted in the current (solo) mode's memory.
    left->muteButton()->setState(1);
    left->doMute(left->muteButton());
    ASSERT_TRUE(p->soloMode());
    recorder->clear();
    p->setLinkedState(true);
    QnLinkedChannels* k = p->linkedChannels();
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(k->soloState());
    EXPECT_TRUE(recorder->solo[12]) << "the linked strip soloed";
    EXPECT_FALSE(recorder->solo[0]) << "the left strip's solo cleared";
    // Force-muted before the solo, and the solo kept the mute.
    const auto solos = recorder->of("solo");
    const auto mutes = recorder->of("mute");
    ASSERT_FALSE(mutes.empty());
    // The first mute report after linking comes from the linked strip and is 1, and its button is
    // lit.
    EXPECT_TRUE(mutes.front().linked);
    EXPECT_EQ(mutes.front().value, 1.0);
    EXPECT_EQ(k->muteButton()->state(), 1);
}

// A select moves to the linked strip and back on unlinking, and unlinking copies the linked
// strip's settings to both strips.
TEST_F(PairTest, SelectAndStateAcrossLinkAndUnlink) {
    QnChannelPair* p = pair("computer12", 2, 22);
    p->readPrefsFrom(nullptr);
    // The right strip of pair 2 is selected, with doSelect called with nullptr as the sender.
    p->right()->selectButton()->setState(1);
    p->right()->doSelect(nullptr);
    recorder->clear();
    // Linking first reports the right strip, channel 5, deselected, and the linked strip's select
    // starts off.
    p->setLinkedState(true);
    const auto selects = recorder->of("select");
    ASSERT_GE(selects.size(), 2u);
    EXPECT_EQ(selects[0].channel, 5);
    EXPECT_EQ(selects[0].value, 0.0);
    EXPECT_EQ(p->linkedChannels()->selectButton()->state(), 0);

    // The linked strip gets fader 100, pan 9, mute and select. Unlinking gives the select to left
    // only, and both strips fader 100 and mute, while pan returns to 0 and send state to 2.
    QnLinkedChannels* k = p->linkedChannels();
    k->fader()->setDoubleValue(100);
    k->doFader(k->fader());
    k->panSlider()->setDoubleValue(9);
    k->doPan(k->panSlider());
    k->setMute(true);
    k->selectButton()->setState(1);
    k->doSelect(k->selectButton());
    recorder->clear();
    p->setLinkedState(false);
    ASSERT_NE(p->left(), nullptr);
    EXPECT_EQ(p->left()->selectButton()->state(), 1);
    EXPECT_EQ(p->right()->selectButton()->state(), 0);
    for (QnUnlinkedChannel* s : {p->left(), p->right()}) {
        EXPECT_EQ(s->fader()->intValue(), 100);
        EXPECT_EQ(s->muteButton()->state(), 1);
        EXPECT_EQ(s->panSlider()->intValue(), 0);
        EXPECT_EQ(s->sendState(), 2);
    }
}

// Unlinking a soloed, muted linked strip solos and mutes both new strips.
TEST_F(PairTest, UnlinkingASoloedMutedStripForceMutesBoth) {
    QnChannelPair* p = pair("analog12", 0, 20);
    p->readPrefsFrom(nullptr);
    p->setLinkedState(true);
    QnLinkedChannels* k = p->linkedChannels();
    k->setSoloState(true);
    k->setMute(true); // pressed in solo mode: in force
    recorder->clear();
    p->setLinkedState(false);
    EXPECT_TRUE(p->left()->soloState());
    EXPECT_TRUE(p->right()->soloState());
    EXPECT_EQ(p->left()->muteButton()->state(), 1);
    EXPECT_EQ(p->right()->muteButton()->state(), 1);
    // The linked strip's solo ends last, and it reports no mute for it.
    ASSERT_FALSE(recorder->reports.empty());
    // The search runs from the end for the last solo report. It must be the linked strip's, ending
    // its solo, and no linked mute report may follow it.
    auto last = std::find_if(recorder->reports.rbegin(), recorder->reports.rend(),
                             [](const Report& r) { return r.what == "solo"; });
    ASSERT_NE(last, recorder->reports.rend());
    EXPECT_TRUE(last->linked);
    EXPECT_EQ(last->value, 0.0);
    for (auto r = recorder->reports.rbegin(); r != last; ++r)
        EXPECT_FALSE(r->what == "mute" && r->linked) << "the dying linked strip reports no mute";
    EXPECT_FALSE(recorder->solo[12]);
}

// A mixer reset unlinks the pair and clears solo mode. A saved linked state comes back on reading,
// and an empty store gives an unlinked pair.
TEST_F(PairTest, ResetUnlinksAndStoredStateComesBack) {
    QnChannelPair* p = pair("analog12", 0, 20);
    p->readPrefsFrom(nullptr);
    p->setLinkedState(true);
    p->linkedChannels()->fader()->setDoubleValue(90);
    p->linkedChannels()->doFader(p->linkedChannels()->fader());
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    // Saved while linked, with the fader at 90, before the reset.
    p->savePrefsTo(store);
    // resetMixer(0) unlinks and leaves solo mode, then resets the new strips' faders to 120.
    p->resetMixer(0);
    EXPECT_FALSE(p->linkedState());
    EXPECT_FALSE(p->soloMode());
    ASSERT_NE(p->left(), nullptr);
    EXPECT_EQ(p->left()->fader()->intValue(), 120) << "then the strips' reset";

    // A new pair reading the saved store comes back linked, with its fader and record at 90.
    QnChannelPair* q = pair("analog12", 0, 20);
    q->readPrefsFrom(store);
    ASSERT_TRUE(q->linkedState());
    ASSERT_NE(q->linkedChannels(), nullptr);
    EXPECT_EQ(q->linkedChannels()->fader()->intValue(), 90);
    EXPECT_EQ(q->linkedChannels()->record()._faderPos, 90);

    q->removeFromSuperview();
    QnChannelPair* r = pair("analog12", 0, 20);
    // An empty store leaves the pair unlinked. updateLevelsLeftRight then sends its first level to
    // the left meter and its second to the right.
    r->readPrefsFrom(mutableDictionary());
    EXPECT_FALSE(r->linkedState());
    r->updateLevelsLeftRight(0.25f, 0.5f);
    EXPECT_FLOAT_EQ(r->left()->levelMeter()->floatValue(), 0.25f);
    EXPECT_FLOAT_EQ(r->right()->levelMeter()->floatValue(), 0.5f);
}

TEST_F(PairTest, TheLinkButtonSwitchesThroughThePerson) {
    QnChannelPair* p = pair("digital12", 1, 21);
    p->readPrefsFrom(nullptr);
    pass();
    EXPECT_TRUE(driver->click(p->linkButton())) << driver->failure();
    EXPECT_TRUE(p->linkedState());
    EXPECT_NE(p->linkedChannels(), nullptr);
    // Once linked, the button moves to the unlink frame, and it returns to the link frame after
    // the second click.
    EXPECT_EQ(p->linkButton()->frame(), p->frameUnlinkButton());
    pass();
    EXPECT_TRUE(driver->click(p->linkButton())) << driver->failure();
    EXPECT_FALSE(p->linkedState());
    EXPECT_EQ(p->linkButton()->frame(), p->frameLinkButton());
}

// The strip's background is opaque: a fader move's pass starts with the
// strip and draws nothing beneath it (not the window, the pane or the
// pair), and the pixels are those of a redraw of the whole window.
TEST_F(PairTest, AFaderMoveDrawsNothingBeneathItsOpaqueStrip) {
    QnChannelPair* p = pair("analog12", 0, 20);
    p->readPrefsFrom(nullptr);
    pass();
    QnUnlinkedChannel* strip = p->left();
    // The strip is opaque, so the pass for a fader move begins at the strip.
    EXPECT_TRUE(strip->isOpaque());
    QnLevelSlider* fader = strip->fader();
    window->resetCounters();
    fader->setIntValue(fader->intValue() - 1);
    strip->doFader(fader);
    pass();
    EXPECT_EQ(window->counters().drawRectCalls, 3) << "the strip, its fader and its read-out";
    // The last redrawn region is copied pixel by pixel and the whole window is then drawn. The
    // region must come out identical, and its area must not be zero.
    const PixelRect r = window->counters().lastRegion;
    std::vector<Pixel> partial;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            partial.push_back(window->pixel(x, y));
    window->display();
    long differing = 0;
    std::size_t i = 0;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            differing += !(window->pixel(x, y) == partial[i++]);
    EXPECT_GT(r.area(), 0);
    EXPECT_EQ(differing, 0);
}

// The strips have no backgrounds or label pictures of their own: a made
// strip holds them empty and shows the picture its pair gives it.
TEST_F(PairTest, StripsHoldNoPicturesOfTheirOwnAndShowThePairsBackground) {
    QnChannelPair* p = pair("analog12", 0, 20);
    p->readPrefsFrom(nullptr);
    // A strip must hold none of the six pictures itself. Its image() must be the picture named
    // under pictureKey in the first ChannelPairs entry of the channel list. A 4×4 square at its
    // top-left must match that picture drawn over the strip's window rectangle.
    auto check = [&](QnSingleChannel* s, const char* pictureKey) {
        ASSERT_NE(s, nullptr) << pictureKey;
        EXPECT_EQ(s->backLong(), nullptr);
        EXPECT_EQ(s->backShort(), nullptr);
        EXPECT_EQ(s->backLongDeact(), nullptr);
        EXPECT_EQ(s->backShortDeact(), nullptr);
        EXPECT_EQ(s->labelImage(), nullptr);
        EXPECT_EQ(s->labelImageDeact(), nullptr);
        Ref<CFDictionaryRef> list = channelList();
        auto pairs =
            static_cast<CFArrayRef>(CFDictionaryGetValue(list.get(), CFSTR("ChannelPairs")));
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(pairs, 0));
        const std::string name = utf8String(panel::member(entry, pictureKey));
        NSImage* background = NSImage::imageNamed(name);
        ASSERT_NE(background, nullptr) << pictureKey;
        EXPECT_EQ(s->image(), background) << pictureKey;
        // Its top-left corner, where no child lies, is the pair's picture.
        pass();
        const NSRect r = windowRectOf(s);
        EXPECT_EQ(differingPixels(NSMakeRect(r.origin.x, NSMaxY(r) - 4, 4, 4),
                                  [&] {
                                      background->drawInRect(r, NSZeroRect, NSCompositeSourceOver,
                                                             1.0, true, nullptr);
                                  }),
                  0)
            << pictureKey;
    };
    check(p->left(), "PictureLeft");
    check(p->right(), "PictureRight");
    // Linking gives the linked strip the pair's own link picture.
    p->setLinkedState(true);
    check(p->linkedChannels(), "PictureLink");
}

} // namespace
} // namespace uitest
