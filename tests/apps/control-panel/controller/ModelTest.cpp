// The controller's model without a device: fractions, the mixer buffer's
// words, the strips' reports, range checks, the operations by selector
// text, and the preferences.
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/base/HXLog.h"
#include "platform/cf/CFPreferences.h"
#include "tests/apps/control-panel/controller/ControllerFixture.h"

namespace hx::panel::test {
namespace {

using hx::appkit::performSelector;
using hx::appkit::Value;

// ---- Fractions

TEST(FloatToFractional, ApproximatesWithinBoundsAndNeverDividesByZero) {
    // Each case pairs an input with the numerator and denominator the conversion must produce:
    // values above the range clamp to 255/1, and negatives, NaN and values too small to show all
    // give 0/1, so the denominator is never zero.
    struct Case {
        double value;
        int32_t num, den;
    } cases[] = {{0, 0, 1},
                 {1, 1, 1},
                 {0.5, 1, 2},
                 {0.3333333, 1, 3},
                 {0.70710677, 169, 239},
                 {256, 255, 1},
                 {1e9, 255, 1},
                 {-0.5, 0, 1},
                 {std::numeric_limits<double>::quiet_NaN(), 0, 1},
                 {1e-17, 0, 1}};
    // Both outputs start at -7, which no case expects, so a result that leaves either output
    // unwritten fails instead of matching by chance.
    for (const Case& k : cases) {
        int32_t n = -7, d = -7;
        // The 0.70710677 case checks a value with no small exact ratio, which the conversion
        // approximates as 169/239.
        floatToFractional(k.value, &n, &d);
        EXPECT_EQ(n, k.num) << k.value;
        EXPECT_EQ(d, k.den) << k.value;
    }
}

// ---- The mixer buffer

TEST_F(ControllerAlone, LinkedPairHardLeftKeepsEachChannelOnItsOwnSide) {
    // Strips 0 and 1 form pair 0: both at full fader, linked, panned fully to the left, with no
    // right share.
    strip(0, 1, 1, 0, false, true);
    strip(1, 1, 1, 0, false, true);
    c->adjustFirmWareMixerForChannelPair(0, false);
    // The word helper reads two mix-buffer bytes with the high byte first, so 0x8000 is bytes 0x80
    // then 0x00 at offsets 4 and 5.
    EXPECT_EQ(word(4), 0x8000); // left into left
    EXPECT_EQ(word(6), 0);      // right into left: cross word
    EXPECT_EQ(word(20), 0);     // left into right: cross word
    EXPECT_EQ(word(22), 0);     // right channel panned left, linked
}

// Each case sets both strips of pair 1 to one fader and mute and checks the words the pair writes
// at offsets 0, 2 and 18: unity reads 0x8000, half reads 0x4000 (0.5 × 0x8000), faders above 1
// clamp to 0x8000, and zero, negative or muted faders give 0.
TEST_F(ControllerAlone, PairWordsUnityMuteNegativeAndClamp) {
    struct Case {
        float fader;
        bool mute;
        uint16_t word;
    } cases[] = {{1.0f, false, 0x8000}, {1.0f, true, 0},       {0.0f, false, 0},
                 {-1.0f, false, 0},     {2.0f, false, 0x8000}, {0.5f, false, 0x4000}};
    for (const Case& k : cases) {
        // Pans of 1 on both sides send each strip fully to both buses, which is why offsets 0 and
        // 18 match the fader word.
        strip(2, k.fader, 1, 1, k.mute);
        strip(3, k.fader, 1, 1, k.mute);
        // The second argument is false, the same as the pair-0 test above.
        c->adjustFirmWareMixerForChannelPair(1, false);
        EXPECT_EQ(word(0), k.word) << k.fader << " mute " << k.mute;
        EXPECT_EQ(word(18), k.word) << k.fader << " mute " << k.mute;
        EXPECT_EQ(word(2), k.word); // unlinked: the right channel reaches the left bus
    }
}

// Strips 4 and 5 form pair 2, whose words occupy bytes 48 to 55; byte 60 holds strip 4's
// post-fader send word.
TEST_F(ControllerAlone, PairTwoOutsideStereoMixIsZeroAndRecomputesNoSend) {
    strip(4, 1, 1, 1);
    strip(5, 1, 1, 1);
    // Send state 2 is post-fader, and a send value of 1 means full scale, so in stereo mix the
    // send word reaches 0x7FFF.
    c->_channelState[4]._sendState = 2;
    c->_channelState[4]._sendValue = 1;
    // A marker byte shows whether the send word at 60 gets recomputed.
    c->_mixBuffer[60] = 0x12;
    // With _state 0 the pair's eight bytes are zeroed and the send word is left as it was.
    c->_state = 0;
    c->adjustFirmWareMixerForChannelPair(2, false);
    for (size_t b = 48; b < 56; ++b)
        EXPECT_EQ(c->_mixBuffer[b], 0) << b;
    EXPECT_EQ(c->_mixBuffer[60], 0x12); // no post-fader send recomputed
    // With _state 1 the same call writes the pair at unity (0x8000) and the full post-fader send
    // (0x7FFF).
    c->_state = 1;
    c->adjustFirmWareMixerForChannelPair(2, false);
    EXPECT_EQ(word(48), 0x8000);
    EXPECT_EQ(word(60), 0x7FFF);
}

// Pre-fader sends write 0x4000 at full scale and post-fader sends write 0x7FFF; each case shows
// the word a given channel's send lands on.
TEST_F(ControllerAlone, SendWordsPreAndPostFullScaleAndComputerSendsOnlyInStereoMix) {
    c->adjustSendValue(1.0, 0, true);
    EXPECT_EQ(word(28), 0x4000);
    c->adjustSendValue(1.0, 3, false);
    EXPECT_EQ(word(14), 0x7FFF);
    // A send value of 5 writes the same 0x7FFF as a value of 1.
    c->adjustSendValue(5.0, 2, false); // clamped
    EXPECT_EQ(word(12), 0x7FFF);
    // Channel 4's send word stays 0 while _state is 0, and channel 5's pre-fader send is written
    // once _state is 1.
    c->_state = 0;
    c->adjustSendValue(1.0, 4, false);
    EXPECT_EQ(word(60), 0);
    c->_state = 1;
    c->adjustSendValue(1.0, 5, true);
    EXPECT_EQ(word(62), 0x4000);
}

// Strip 4 is panned fully left and strip 5 fully right, so each feeds only its own bus of pair 2.
TEST_F(ControllerAlone, AComputerStripInStereoMixAlsoWritesTheUnitsPairTwoWords) {
    c->_state = 1;
    strip(4, 1, 1, 0);
    strip(5, 1, 0, 1);
    hx::appkit::Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d, CFSTR("value"), hx::appkit::numberWithDouble(0.5).get());
    // Strip 5 unlinked, type fader, sync NO: the report changes strip 5's fader to 0.5, so its
    // word into the right bus is 0.5 × 0x8000 = 0x4000.
    c->mixerValueChanged(d, 5, NO, CFSTR("fader"), NO);
    EXPECT_EQ(word(48), 0x8000); // strip 4 into the left bus, unchanged
    EXPECT_EQ(word(54), 0x4000); // strip 5 into the right bus at its new fader
    // The driver's mix of playback channel 1 follows as well.
    EXPECT_DOUBLE_EQ(c->_outChannelFractions[1]._rightFraction, 0.5);
}

// The master fader is stored as a fraction, while the return and send are knob positions; the test
// fixes two routing states to check how they are packed into bytes 56 and 57.
TEST_F(ControllerAlone, FirmwareMixerCapsTheMasterWordAndWritesRoutingBytes) {
    c->_masterFaderValue = 1.0f;
    c->_masterReturnValue = 50; // knob positions
    c->_masterSendValue = 100;
    c->_routingState[0] = 0x2001;
    c->_routingState[1] = 0x4002;
    c->initializeFirmwareMixer();
    // A master fader of 1.0 would give 0x8000, but the master words are capped at 0x7FFF.
    EXPECT_EQ(word(40), 0x7FFF);
    EXPECT_EQ(word(42), 0x7FFF);
    // A return knob at 50 gives 16383 and a send knob at 100 gives full scale, 0x7FFF.
    EXPECT_EQ(word(36), 16383);
    EXPECT_EQ(word(32), 0x7FFF);
    // The low parts of the two routing states land in byte 56 as 0x01 | 0x02 << 2 = 0x09, and
    // their high parts in byte 57 as 0x20 | 0x40 = 0x60.
    EXPECT_EQ(c->_mixBuffer[56], 0x01 | 0x02 << 2);
    EXPECT_EQ(c->_mixBuffer[57], 0x20 | 0x40);
}

// ---- Strips

TEST_F(ControllerAlone, StripSendsFollowStateFaderAndMute) {
    // Stereo mix (_state 1) with strip 2 at half fader and a full send value.
    c->_state = 1;
    strip(2, 0.5f, 1, 1);
    c->_channelState[2]._sendValue = 1;
    c->setSendState(2, 2); // post-fader
    // Post-fader scales the full 32767 by the fader: 0.5 × 32767 truncates to 16383.
    EXPECT_EQ(word(12), uint16_t(0.5 * 32767));
    c->_channelState[2]._mute = YES;
    c->setSendState(2, 2);
    EXPECT_EQ(word(12), 0); // post-fader of a muted strip
    // Send state 1 (pre-fader) gives the full pre-fader word 0x4000 even though the strip is still
    // muted.
    c->setSendState(1, 2);  // pre-fader ignores fader and mute
    EXPECT_EQ(word(12), 0x4000);
    // Channel id 9 addresses pair 1, so the value goes to both strips 2 and 3: half of the
    // pre-fader 0x4000 is 0x2000 in each send word.
    c->doSendValue(0.5f, 9, NO); // pair 1: strips 2 and 3
    EXPECT_EQ(c->_channelState[3]._sendValue, 0.5f);
    EXPECT_EQ(word(12), 0x2000);
    EXPECT_EQ(word(14), 0x2000);
    // Outside stereo mix, channel 4's send word stays 0 even at full value.
    c->_state = 0;
    c->doSendValue(1.0f, 4, NO);
    EXPECT_EQ(word(60), 0); // outside stereo mix
}

// Each case gives a channel and link state and the insert id that selecting it must store; -1
// marks a channel with no insert, such as linked channel 3 or channel 6.
TEST_F(ControllerAlone, SelectMapsChannelsToInsertIds) {
    struct Case {
        int channel;
        bool linked;
        int id;
    } cases[] = {{0, true, 9},  {0, false, 2}, {1, true, 8},   {1, false, 3},
                 {2, true, 11}, {2, false, 0}, {3, false, 1},  {3, true, -1},
                 {4, false, 6}, {5, false, 7}, {9, false, 12}, {6, false, -1}};
    for (const Case& k : cases) {
        // Writing 100 first proves each call sets the id rather than keeping an earlier one.
        c->_currentEffectChannel = 100;
        c->selectStateChanged(YES, k.channel, k.linked, nullptr);
        EXPECT_EQ(c->_currentEffectChannel, k.id) << k.channel << " linked " << k.linked;
    }
    // Id 3 is what unlinked channel 1 maps to, so the next calls select the strip that is already
    // selected.
    c->_currentEffectChannel = 3;
    c->_lastEffect = 2;
    // A copy of the 1536 effect-block bytes shows whether selecting again reloads anything.
    const std::vector<uint8_t> blocks(c->_reverbBuffers, c->_reverbBuffers + 1536);
    c->selectStateChanged(YES, 1, NO, nullptr); // same strip, YES: nothing
    EXPECT_EQ(c->_currentEffectChannel, 3);
    EXPECT_EQ(c->_currentEffect, 0);
    EXPECT_EQ(std::vector<uint8_t>(c->_reverbBuffers, c->_reverbBuffers + 1536), blocks);
    // Deselecting the current strip clears the selection to -1.
    c->selectStateChanged(NO, 1, NO, nullptr); // same strip, NO: cleared
    EXPECT_EQ(c->_currentEffectChannel, -1);
}

TEST_F(ControllerAlone, SoloOnThenOffLeavesNoSoloMode) {
    // Soloing linked channel 2 sets entry 14 of the solo states and turns solo mode on; clearing
    // it again leaves no solo, so the mode goes off.
    c->soloStateChanged(YES, 2, YES);
    EXPECT_TRUE(c->_soloMode);
    EXPECT_EQ(c->_soloStates[14], 1);
    c->soloStateChanged(NO, 2, YES);
    EXPECT_FALSE(c->_soloMode);
}

// Each master call stores the fixed value into a pair of words: fader at 40 and 42, send at 32 and
// 34, return at 36 and 38; the fader call also keeps the float.
TEST_F(ControllerAlone, MasterSectionWritesItsWordPairs) {
    float v = 0.7f;
    c->masterFaderValueChanged(&v, 0x1234);
    EXPECT_EQ(word(40), 0x1234);
    EXPECT_EQ(word(42), 0x1234);
    EXPECT_FLOAT_EQ(c->_masterFaderValue, 0.7f);
    // The type string picks the word pair; "send" and "return" are the two tested.
    c->masterEffectKnobValueChanged(&v, 0x0222, CFSTR("send"));
    EXPECT_EQ(word(32), 0x0222);
    EXPECT_EQ(word(34), 0x0222);
    c->masterEffectKnobValueChanged(&v, 0x0333, CFSTR("return"));
    EXPECT_EQ(word(36), 0x0333);
    EXPECT_EQ(word(38), 0x0333);
    // A fixed value above full scale keeps the words at 0x7FFF, as the
    // connection's first mixer does.
    for (uint32_t fixed : {0x7FFFu, 0x8000u, 0xFFFFu, 0xFFFFFFFFu}) {
        // Values from 0x7FFF up to the largest 32-bit value, including 0x8000, all cap at 0x7FFF
        // rather than wrapping in the 16-bit words.
        c->masterFaderValueChanged(&v, fixed);
        c->masterEffectKnobValueChanged(&v, fixed, CFSTR("send"));
        c->masterEffectKnobValueChanged(&v, fixed, CFSTR("return"));
        for (size_t at : {40, 42, 32, 34, 36, 38})
            EXPECT_EQ(word(at), 0x7FFF) << std::hex << fixed << " at " << std::dec << at;
    }
}

// The effect dictionary after effectChanged:, and what was posted.
struct EffectRun {
    // What runEffect reads back from the dictionary after the call, since effectChanged may
    // rewrite it in place, plus each notification heard.
    int32_t effectEnum;
    bool value;
    std::string name;
    // One entry per notification, as "<enum> on" or "<enum> off", or "none" when it carried no
    // user info.
    std::vector<std::string> posted;
};

// Records each notification it gets; it is registered under a class name so the notification
// center can call heard: by selector.
class EffectListener : public hx::appkit::NSObject {
    HX_OBJECT(EffectListener, hx::appkit::NSObject)
public:
    void heard(id note) {
        auto* n = hx::appkit::objectAs<hx::appkit::NSNotification>(note);
        CFDictionaryRef info = n ? n->userInfo() : nullptr;
        // A notification with no user info, like the one from resetting solo, is recorded as
        // "none".
        if (!info) {
            posted.push_back("none");
            return;
        }
        posted.push_back(
            std::to_string(hx::appkit::intValue(CFDictionaryGetValue(info, CFSTR("EffectEnum")))) +
            (hx::appkit::boolValue(CFDictionaryGetValue(info, CFSTR("Value"))) ? " on" : " off"));
    }
    std::vector<std::string> posted;
};

// Registers the listener class for the length of the call, observes "EffectChanged" from this
// controller only, and sends one effect report built from the group, enum and on state.
EffectRun runEffect(QnHX5100AppDelegate* c, const char* group, int e, bool on) {
    hx::appkit::ScopedClass cls(hx::appkit::ClassDef<EffectListener>("EffectListener", "NSObject")
                                    .method("heard:", &EffectListener::heard));
    hx::appkit::Ref<EffectListener*> l(new EffectListener());
    hx::appkit::NSNotificationCenter::defaultCenter().addObserver(
        l.get(), "heard:", CFSTR("EffectChanged"), c);
    hx::appkit::Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d, CFSTR("GroupName"), hx::appkit::stringWithCString(group).get());
    CFDictionarySetValue(d, CFSTR("EffectEnum"), hx::appkit::numberWithInt(e).get());
    CFDictionarySetValue(d, CFSTR("Value"), on ? kCFBooleanTrue : kCFBooleanFalse);
    // A placeholder name; after the call the test reads back the name the controller wrote, such
    // as "lowcut".
    CFDictionarySetValue(d, CFSTR("EffectName"), CFSTR("x"));
    c->effectChanged(d);
    // The observer is removed before the listener and its scoped class go away at the end of the
    // call.
    hx::appkit::NSNotificationCenter::defaultCenter().removeObserver(l.get());
    return {hx::appkit::intValue(CFDictionaryGetValue(d, CFSTR("EffectEnum"))),
            hx::appkit::boolValue(CFDictionaryGetValue(d, CFSTR("Value"))),
            hx::appkit::utf8String(CFDictionaryGetValue(d, CFSTR("EffectName"))), l->posted};
}

// Starting from effect 8, turning effect 7 off keeps the other half on: the dictionary is
// rewritten to effect 6, on, named "lowcut", and one line reports the change from 8 to 6.
TEST_F(ControllerAlone, EffectChoiceKeepsTheOtherHalfOfTheDoubleInsert) {
    // No device: the rate reads 0, the lowest band.
    c->_lastEffect = 8;
    EffectRun r;
    const std::string out = printed([&] {
        r = runEffect(c, "dynamicEffects", 7, false); // limiter off of both
    });
    EXPECT_EQ(out, "AppDelegate DynamicsChange: 8 to 6\n");
    EXPECT_EQ(r.effectEnum, 6);
    EXPECT_TRUE(r.value);
    EXPECT_EQ(r.name, "lowcut");
    // Turning 6 off from the same state leaves 7 on.
    r = runEffect(c, "dynamicEffects", 6, false); // low cut off of both
    EXPECT_EQ(r.effectEnum, 7);
    EXPECT_TRUE(r.value);
    // With 7 as the last effect and 6 current, switching 7 on results in 8.
    c->_lastEffect = 7;
    c->_currentEffect = 6;
    r = runEffect(c, "dynamicEffects", 7, true); // limiter on over low cut
    EXPECT_EQ(r.effectEnum, 8);
    // A send effect chosen while 8 is current posts two notifications, 6 on and then 1 on, and
    // clears level word 9.
    c->_currentEffect = 8;
    c->_outLevels[9] = 55;
    r = runEffect(c, "sendEffects", 1, true); // a send over the double insert
    EXPECT_EQ(r.posted, (std::vector<std::string>{"6 on", "1 on"}));
    EXPECT_EQ(c->_outLevels[9], 0);
}

// Solo on two strips, one linked and one not, then a reset: solo mode goes off, every solo entry
// reads 0, and one notification is posted with no user info.
TEST_F(ControllerAlone, ResettingSoloClearsEveryStateAndTellsTheViews) {
    hx::appkit::ScopedClass cls(hx::appkit::ClassDef<EffectListener>("EffectListener", "NSObject")
                                    .method("heard:", &EffectListener::heard));
    hx::appkit::Ref<EffectListener*> l(new EffectListener());
    hx::appkit::NSNotificationCenter::defaultCenter().addObserver(
        l.get(), "heard:", CFSTR("LX420ResetSoloMode"), c);
    c->soloStateChanged(YES, 2, YES);
    c->soloStateChanged(YES, 5, NO);
    ASSERT_TRUE(c->_soloMode);
    c->resetSoloMode();
    hx::appkit::NSNotificationCenter::defaultCenter().removeObserver(l.get());
    EXPECT_FALSE(c->_soloMode);
    for (size_t i = 0; i < std::size(c->_soloStates); ++i)
        EXPECT_EQ(c->_soloStates[i], 0) << i;
    EXPECT_EQ(l->posted, std::vector<std::string>{"none"});
}

// Shows that a missing view is skipped silently, while a view that lacks the selector gets one log
// line, and either way the master words and stored fader still change.
TEST_F(ControllerAlone, AViewThatDoesNotRespondIsLoggedAndTheStepGoesOn) {
    float v = 0.5f;
    // No mixer pane: skipped without a line.
    c->_mixerPane.reset();
    {
        // The log capture is scoped to the first call so only that call's output is checked.
        hx::log::Capture log;
        c->masterFaderValueChanged(&v, 0x1111);
        EXPECT_EQ(log.text().find("does not respond to"), std::string::npos) << log.text();
    }
    EXPECT_EQ(word(40), 0x1111);
    // A pane without the operation: one line, the words written all the same.
    hx::appkit::Ref<id> plain(hx::appkit::allocInit("NSObject"));
    c->_mixerPane = plain;
    hx::log::Capture log;
    c->masterFaderValueChanged(&v, 0x2222);
    EXPECT_EQ(log.text(), "NSObject does not respond to setMasterFaderValue:\n");
    EXPECT_EQ(word(40), 0x2222);
    EXPECT_EQ(word(42), 0x2222);
    EXPECT_FLOAT_EQ(c->_masterFaderValue, 0.5f);
}

// ---- Range checks

TEST_F(ControllerAlone, OutOfRangeReportsChangeNothing) {
    // Fills all eight strips with values that differ from the record and report, so any write
    // shows up against the snapshots.
    c->_state = 1;
    for (int k = 0; k < 8; ++k)
        strip(k, 0.3f, 0.4f, 0.5f);
    // Snapshots of the 64 mix-buffer bytes and of the raw strip records; each case must leave both
    // unchanged and solo mode off.
    const std::vector<uint8_t> before(c->_mixBuffer, c->_mixBuffer + 64);
    std::vector<uint8_t> strips(sizeof c->_channelState);
    std::memcpy(strips.data(), c->_channelState, strips.size());
    hx::appkit::Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // One dictionary serves every case: a value of 1, group dynamicEffects and effect 9, the last
    // being out of range for the effect case.
    CFDictionarySetValue(d, CFSTR("value"), hx::appkit::numberWithDouble(1.0).get());
    CFDictionarySetValue(d, CFSTR("GroupName"), CFSTR("dynamicEffects"));
    CFDictionarySetValue(d, CFSTR("EffectEnum"), hx::appkit::numberWithInt(9).get());
    // A record with full fader, used for the channel record 8 case.
    QnChannelState rec{};
    rec._fader = 1;
    // Each case names an out-of-range strip, pair, send channel, solo channel, routing pair or
    // type, pane, effect or record index.
    struct Case {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"strip 8", [&] { c->mixerValueChanged(d, 8, NO, CFSTR("fader"), YES); }},
        {"strip -1", [&] { c->mixerValueChanged(d, -1, NO, CFSTR("fader"), YES); }},
        {"pair 4", [&] { c->mixerValueChanged(d, 4, YES, CFSTR("fader"), YES); }},
        {"send 6", [&] { c->setSendState(1, 6); }},
        {"send 11", [&] { c->setSendState(1, 11); }},
        {"send 12", [&] { c->doSendValue(1.0f, 12, YES); }},
        {"solo 18", [&] { c->soloStateChanged(YES, 18, NO); }},
        {"solo 6 linked", [&] { c->soloStateChanged(YES, 6, YES); }},
        {"routing pair 3", [&] { c->setRouting(1, 3); }},
        {"routing type 5", [&] { c->setRouting(5, 0); }},
        {"pane 3", [&] { c->gotoPaneWithId(3); }},
        {"effect 9", [&] { c->effectChanged(d); }},
        {"channel record 8",
         [&] {
             int32_t ch = 8;
             c->setChannelValues(&rec, &ch);
         }},
    };
    for (const Case& k : cases) {
        const std::string out = printed(k.call);
        // An out-of-range call may print one line but not more.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n') <= 1, true) << k.what << ": " << out;
        EXPECT_EQ(std::vector<uint8_t>(c->_mixBuffer, c->_mixBuffer + 64), before) << k.what;
        EXPECT_EQ(std::memcmp(strips.data(), c->_channelState, strips.size()), 0) << k.what;
        EXPECT_EQ(c->_soloMode, NO) << k.what;
    }
}

// ---- Operations by selector text

TEST_F(ControllerAlone, EveryOperationAnswersItsSelector) {
    // Every operation the controller is reached by as selector text; each must answer
    // respondsToSelector.
    const char* sels[] = {"applicationDidFinishLaunching:",
                          "applicationWillTerminate:",
                          "applicationShouldTerminateAfterLastWindowClosed:",
                          "usbConnect",
                          "usbDisconnect",
                          "driverConnect",
                          "driverDisconnect",
                          "configChanged:",
                          "updateMode",
                          "interfaceAdded",
                          "interfaceRemoved",
                          "addNotifications",
                          "removeNotifications",
                          "setEnabled:",
                          "isEnabled",
                          "setHidden:",
                          "getOutputDevice",
                          "getInputDevice",
                          "getNumOutputChannels:",
                          "getNumInputChannels:",
                          "getSampleRate",
                          "sampleRate",
                          "productID",
                          "setProductID:",
                          "monMixValue",
                          "setMonMixValue:",
                          "gotoPane:",
                          "gotoPaneWithId:",
                          "refreshLevels",
                          "setClockSourceItem:",
                          "setDigitalOutModeItem:",
                          "setDigitalOutMode:",
                          "setFootSwitchMode:",
                          "setFootSwitchProtocol:",
                          "setRouting:forPair:",
                          "setMixerMode:",
                          "mixerMode",
                          "setAutoPowerSave:",
                          "setLinkLineButtonMode:",
                          "doXlrTrsL:",
                          "doXlrTrsR:",
                          "doMonMixSlider:",
                          "doEffectReset:",
                          "doMixerReset:",
                          "doADCPreset:",
                          "doADCDACPreset:",
                          "doSaveConfig:",
                          "doExport:",
                          "reset:",
                          "effectSlider:",
                          "mixerValueChanged:forChannel:linked:type:sync:",
                          "setChannelValues:forChannel:",
                          "setSendState:forChannel:",
                          "doSendValue:forChannel:withSync:",
                          "setSendValue:forChannel:isPre:sync:",
                          "selectStateChanged:forChannel:linked:sender:",
                          "soloStateChanged:forChannel:linked:",
                          "resetSoloMode",
                          "masterFaderValueChanged:fixed:",
                          "masterEffectKnobValueChanged:fixed:type:",
                          "effectChanged:",
                          "currentEffectChannel",
                          "setCurrentEffectChannel:",
                          "currentEffect",
                          "setEffect",
                          "setCompressorForThreshold:ratio:attack:release:gain:",
                          "setNoiseGateForThreshold:attack:release:suppression:",
                          "setExciterForFrequency:depth:",
                          "setDeEsserForFrequency:depth:",
                          "setEqualizer",
                          "setLowcutForFrequency:effectEnum:",
                          "setDelayForType:preDelay:fbDelay:fbLevel:",
                          "setChorusForRate:depth:fbDelay:fbLevel:",
                          "setReverbForType:preDelay:reverbTime:",
                          "switchEffectOff",
                          "switchReverbOff",
                          "savePrefsTo:",
                          "readPrefsFrom:"};
    for (const char* sel : sels)
        EXPECT_TRUE(c->respondsToSelector(sel)) << sel;
}

// Calls operations by selector text with boxed arguments, checking that each reaches the same
// member as a direct call.
TEST_F(ControllerAlone, SelectorsReachTheirMembers) {
    c->_state = 1;
    // With _state 1, the mon mix slider stores 0x1234, which the getter then returns.
    performSelector(c, "doMonMixSlider:", 0x1234);
    EXPECT_EQ(c->_monMixValue, 0x1234);
    EXPECT_EQ(performSelector(c, "monMixValue").intValue(), 0x1234);
    // Full pre-fader send on channel 0 without sync gives 0x4000 at word 28, as a direct call
    // does.
    performSelector(c, "setSendValue:forChannel:isPre:sync:", 1.0f, 0, true, false);
    EXPECT_EQ(word(28), 0x4000);
    float v = 0.25f;
    // Pointer arguments are passed with Value::pointer; the fixed value goes straight into word
    // 40.
    performSelector(c, "masterFaderValueChanged:fixed:", Value::pointer(&v), 0x0100);
    EXPECT_EQ(word(40), 0x0100);
    performSelector(c, "soloStateChanged:forChannel:linked:", true, 1, false);
    EXPECT_TRUE(c->_soloMode);
    performSelector(c, "setCurrentEffectChannel:", 4);
    EXPECT_EQ(performSelector(c, "currentEffectChannel").intValue(), 4);
    QnChannelState rec{};
    rec._fader = 0.75f;
    rec._linked = YES;
    int32_t ch = 1;
    // A linked record for channel 1 sets the fader of both strips 2 and 3, so the index counts
    // pairs here.
    performSelector(c, "setChannelValues:forChannel:", Value::pointer(&rec), Value::pointer(&ch));
    EXPECT_EQ(c->_channelState[2]._fader, 0.75f);
    EXPECT_EQ(c->_channelState[3]._fader, 0.75f);
    // -1 is returned because no unit is connected.
    EXPECT_EQ(performSelector(c, "setMixerMode:", 1).intValue(), -1); // not connected
    // reset: and effectSlider: change nothing.
    const std::vector<uint8_t> before(c->_mixBuffer, c->_mixBuffer + 64);
    // reset: and effectSlider: must leave the mix buffer, the effect blocks and the live 256-byte
    // reverb block unchanged.
    const std::vector<uint8_t> blocks(c->_reverbBuffers, c->_reverbBuffers + 1536);
    const std::vector<uint8_t> live(c->_reverbBuffer, c->_reverbBuffer + 256);
    performSelector(c, "reset:", nullptr);
    performSelector(c, "effectSlider:", nullptr);
    EXPECT_EQ(std::vector<uint8_t>(c->_mixBuffer, c->_mixBuffer + 64), before);
    EXPECT_EQ(std::vector<uint8_t>(c->_reverbBuffers, c->_reverbBuffers + 1536), blocks);
    EXPECT_EQ(std::vector<uint8_t>(c->_reverbBuffer, c->_reverbBuffer + 256), live);
}

// These settings change the model even with no unit connected; setMixerMode is the one that
// refuses.
TEST_F(ControllerAlone, GuardedSettingsChangeTheModelUnconnected) {
    // From 12 (bits 2 and 3), the four calls leave exactly bits 5 and 8, 0x120.
    c->_analogInStateBitmap = 12;
    c->doXlrTrsL(0);
    c->doXlrTrsR(0);
    c->setAutoPowerSave(NO);
    c->setLinkLineButtonMode(1);
    EXPECT_EQ(c->_analogInStateBitmap, (1 << 5) | (1 << 8));
    // Choosing digital out item 0 sets bit 7.
    c->setDigitalOutModeItem(0);
    EXPECT_EQ(c->_analogInStateBitmap & (1 << 7), 1 << 7);
    const int32_t mode = c->_mixerMode;
    // -1 means refused, and the stored mode stays what it was.
    EXPECT_EQ(c->setMixerMode(1), -1);
    EXPECT_EQ(c->_mixerMode, mode);
}

// The reset, preset and save dialogs need the unit connected and the USB
// bridge: without either, no alert opens and nothing changes.
TEST_F(ControllerAlone, DialogsWithoutAConnectedUnitOrItsBridgeShowNothing) {
    using hx::appkit::ModalRequest;
    using hx::appkit::ModalResponder;
    // Any alert that opens has no script, so the hook turns it into a test failure.
    ModalResponder::reset();
    ModalResponder::setUnscriptedHook(
        [](const ModalRequest& r) { ADD_FAILURE() << "an alert: " << r.messageText; });
    int bridge = 0; // stands for a bridge object; never reached through
    // The first round has the bridge but no unit, the second a unit but no bridge; neither may
    // open a dialog.
    for (const bool connected : {false, true}) {
        c->_deviceConnected = connected;
        c->_klu_object = connected ? nullptr : &bridge;
        // Solo mode and a level word are set so any reset that ran would show.
        c->_soloMode = YES;
        c->_outLevels[3] = 7;
        for (const char* sel : {"doEffectReset:", "doMixerReset:", "doADCPreset:",
                                "doADCDACPreset:", "doSaveConfig:"})
            performSelector(c, sel, nullptr);
        EXPECT_TRUE(ModalResponder::seen().empty()) << connected;
        EXPECT_TRUE(c->_soloMode);
        EXPECT_EQ(c->_outLevels[3], 7);
    }
    // Restores the unconnected, bridgeless state and the responder so later tests start clean.
    c->_deviceConnected = NO;
    c->_klu_object = nullptr;
    ModalResponder::reset();
}

// ---- Preferences

class Prefs : public ControllerAlone {
protected:
    // Gives each saved field a distinct value, so a key that fails to round-trip shows as a
    // default.
    void fill() {
        c->_currentPaneId = 2;
        c->_mixerMode = 1;
        c->_analogInStateBitmap = 0x01A4;
        c->_monMixValue = 0x2345;
        // i × 7 as a byte wraps mod 256, so the effect blocks vary across all 1536 bytes.
        for (size_t i = 0; i < sizeof c->_reverbBuffers; ++i)
            c->_reverbBuffers[i] = uint8_t(i * 7);
        for (int i = 0; i < 8; ++i)
            c->_channelLevelParams[i] = {0.1f * i, -0.5f, 1, int8_t(i & 1)};
        c->_soloStates[3] = 1;
        c->_soloMode = YES;
        for (int i = 0; i < 4; ++i)
            c->_outChannelFractions[i]._leftFraction = 0.25 * i;
        for (int i = 0; i < 64; ++i)
            c->_mixBuffer[i] = uint8_t(255 - i);
        c->_masterFaderValue = 0.5f;
        c->_masterReturnValue = 0.25f;
        c->_masterSendValue = 0.75f;
        c->_channelState[0]._fader = 0.9f;
    }
    // Returns a mutable copy of the saved "General" dictionary, so one key can be changed and
    // written back.
    hx::appkit::Ref<CFMutableDictionaryRef> general() {
        auto g =
            hx::appkit::NSUserDefaults::standardUserDefaults().dictionaryForKey(CFSTR("General"));
        return hx::appkit::Ref<CFMutableDictionaryRef>(
            CFDictionaryCreateMutableCopy(nullptr, 0, g.get()));
    }
    void putGeneral(CFDictionaryRef g) {
        hx::appkit::NSUserDefaults::standardUserDefaults().setObject(g, CFSTR("General"));
    }
};

// Saves, then reads into a second controller made the same way, comparing each restored field
// against the first.
TEST_F(Prefs, ThirteenKeysRoundTripAndChannelStateIsNotApplied) {
    fill();
    c->savePrefs();
    EXPECT_TRUE(c->_hasPrefs);
    auto* d =
        hx::appkit::objectAs<QnHX5100AppDelegate>(hx::appkit::allocInit("QnHX5100AppDelegate"));
    d->readPrefs();
    EXPECT_TRUE(d->_hasPrefs);
    EXPECT_EQ(d->_currentPaneId, 2);
    EXPECT_EQ(d->_mixerMode, 1);
    EXPECT_EQ(d->_analogInStateBitmap, 0x01A4);
    EXPECT_EQ(d->_monMixValue, 0x2345);
    EXPECT_EQ(std::memcmp(d->_reverbBuffers, c->_reverbBuffers, sizeof c->_reverbBuffers), 0);
    // The live reverb block comes back equal to the first 256 bytes of the saved effect blocks.
    EXPECT_EQ(std::memcmp(d->_reverbBuffer, c->_reverbBuffers, 256), 0);
    // Only the first four level records come back in full; the fifth keeps its fader but loses its
    // pan, as the existing note says.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d->_channelLevelParams[i]._fader, c->_channelLevelParams[i]._fader);
        EXPECT_EQ(d->_channelLevelParams[i]._pan, -0.5f);
        EXPECT_EQ(d->_channelLevelParams[i]._linked, i & 1);
    }
    EXPECT_EQ(d->_channelLevelParams[4]._fader, c->_channelLevelParams[4]._fader);
    EXPECT_EQ(d->_channelLevelParams[4]._pan, 0.0f); // past the 68 bytes
    EXPECT_EQ(d->_soloStates[3], 1);
    EXPECT_TRUE(d->_soloMode);
    // Reading rebuilds the fraction's numerator and denominator from the gain: 0.25 × 2 = 0.5,
    // that is 1/2.
    EXPECT_EQ(d->_outChannelFractions[2]._leftFraction, 0.5);
    EXPECT_EQ(d->_outChannelFractions[2]._lNumerator, 1);
    EXPECT_EQ(d->_outChannelFractions[2]._lDenominator, 2);
    EXPECT_EQ(std::memcmp(d->_mixBuffer, c->_mixBuffer, 64), 0);
    EXPECT_EQ(d->_masterFaderValue, 0.5f);
    EXPECT_EQ(d->_masterReturnValue, 0.25f);
    EXPECT_EQ(d->_masterSendValue, 0.75f);
    EXPECT_EQ(d->_channelState[0]._fader, 0.0f); // "ChannelState" not applied
    auto g = general();
    // The strip records are stored as 132 bytes; the bytes listed must be zero.
    auto cs = static_cast<CFDataRef>(CFDictionaryGetValue(g, CFSTR("ChannelState")));
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(CFDataGetLength(cs), 132);
    const uint8_t* b = CFDataGetBytePtr(cs);
    for (int pad : {17, 18, 19, 29, 30, 31})
        EXPECT_EQ(b[pad], 0) << pad;
    d->release();
}

TEST_F(Prefs, ForeignVersionIgnoredThenOverwritten) {
    fill();
    c->savePrefs();
    // Overwriting the version with a foreign string makes the next read ignore the whole domain.
    hx::appkit::NSUserDefaults::standardUserDefaults().setObject(CFSTR("20120101"),
                                                                 CFSTR("Version"));
    auto* d =
        hx::appkit::objectAs<QnHX5100AppDelegate>(hx::appkit::allocInit("QnHX5100AppDelegate"));
    d->readPrefs();
    EXPECT_FALSE(d->_hasPrefs);
    // A rejected domain keeps the defaults: mon mix 0x3FFF, bitmap 12, mixer mode 0.
    EXPECT_EQ(d->_monMixValue, 0x3FFF);
    EXPECT_EQ(d->_analogInStateBitmap, 12);
    EXPECT_EQ(d->_mixerMode, 0);
    // Saving again writes the controller's own version string.
    d->savePrefs();
    EXPECT_EQ(
        hx::appkit::utf8String(
            hx::appkit::NSUserDefaults::standardUserDefaults().stringForKey(CFSTR("Version"))),
        "20130911");
    d->release();
}

// An empty domain is read the same way as a foreign one: defaults kept and no prefs flag.
TEST_F(Prefs, EmptyDomainKeepsTheDefaults) {
    c->readPrefs();
    EXPECT_FALSE(c->_hasPrefs);
    EXPECT_EQ(c->_monMixValue, 0x3FFF);
    EXPECT_EQ(c->_analogInStateBitmap, 12);
    EXPECT_EQ(c->_mixerMode, 0);
}

// Each case damages one key with an out-of-range number, the wrong type, or data one length too
// short or long, such as 1535 or 1537 bytes where the effect blocks take 1536.
TEST_F(Prefs, DamagedItemsCountAsMissing) {
    fill();
    c->savePrefs();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    uint8_t bytes[2000] = {};
    struct Case {
        const char* key;
        CFTypeRef value;
    } cases[] = {
        {"CurrentPane", hx::appkit::numberWithInt(3).release()},
        {"CurrentPane", CFSTR("1")},
        {"MixerMode", hx::appkit::numberWithInt(2).release()},
        {"MixerMode", hx::appkit::numberWithDouble(0.5).release()},
        {"StateBitmap", hx::appkit::numberWithInt(0x10000).release()},
        {"MonMixValue", hx::appkit::numberWithInt(0x8000).release()},
        {"MonMixValue", hx::appkit::numberWithInt(-1).release()},
        {"MasterFaderValue", hx::appkit::numberWithDouble(nan).release()},
        {"MasterSendValue", hx::appkit::numberWithDouble(1e30).release()},
        {"MasterReturnValue", hx::appkit::numberWithDouble(-0.1).release()},
        {"Effect", CFDataCreate(nullptr, bytes, 1535)},
        {"Effect", CFDataCreate(nullptr, bytes, 1537)},
        {"LevelParams", CFDataCreate(nullptr, bytes, 67)},
        {"SoloStates", CFDataCreate(nullptr, bytes, 19)},
        {"OutChannelFractions", CFDataCreate(nullptr, bytes, 64)},
        {"MixerBuffer", CFDataCreate(nullptr, bytes, 63)},
        {"MixerBuffer", hx::appkit::numberWithInt(0).release()},
        {"SoloMode", hx::appkit::numberWithInt(0).release()},
    };
    for (const Case& k : cases) {
        // Each round writes the damage into a copy of the saved domain and reads it with a new
        // controller.
        auto g = general();
        CFDictionarySetValue(g, hx::appkit::stringWithCString(k.key).get(), k.value);
        putGeneral(g);
        auto* d =
            hx::appkit::objectAs<QnHX5100AppDelegate>(hx::appkit::allocInit("QnHX5100AppDelegate"));
        const std::string out = printed([&] { d->readPrefs(); });
        // The read prints exactly one line, and that line names the damaged key.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << k.key << ": " << out;
        EXPECT_NE(out.find(k.key), std::string::npos) << k.key;
        // The damaged key alone kept its default.
        EXPECT_EQ(d->_currentPaneId, std::string(k.key) == "CurrentPane" ? 0 : 2) << k.key;
        EXPECT_EQ(d->_monMixValue, std::string(k.key) == "MonMixValue" ? 0x3FFF : 0x2345);
        EXPECT_EQ(d->_mixBuffer[0], std::string(k.key) == "MixerBuffer" ? 0 : 255) << k.key;
        // Even a NaN or huge master value leaves a finite fader.
        EXPECT_TRUE(std::isfinite(d->_masterFaderValue));
        d->release();
        CFRelease(k.value);
        // Saving from c writes the undamaged domain back before the next case.
        c->savePrefs(); // restore the whole domain
    }
}

// An infinite and an over-range gain, and a zero denominator, are saved as they are.
TEST_F(Prefs, FractionGainsOutOfRangeReadAsZero) {
    fill();
    c->_outChannelFractions[1]._leftFraction = std::numeric_limits<double>::infinity();
    c->_outChannelFractions[1]._rightFraction = 300;
    c->_outChannelFractions[1]._lDenominator = 0;
    c->savePrefs();
    auto* d =
        hx::appkit::objectAs<QnHX5100AppDelegate>(hx::appkit::allocInit("QnHX5100AppDelegate"));
    d->readPrefs();
    // On reading, the bad gains become 0 and the denominator becomes 1, while other entries such
    // as 0.75 keep their values.
    EXPECT_EQ(d->_outChannelFractions[1]._leftFraction, 0.0);
    EXPECT_EQ(d->_outChannelFractions[1]._rightFraction, 0.0);
    EXPECT_EQ(d->_outChannelFractions[1]._lDenominator, 1);
    EXPECT_EQ(d->_outChannelFractions[3]._leftFraction, 0.75);
    d->release();
}

} // namespace
} // namespace hx::panel::test

namespace hx::panel::test {
namespace {

// ---- Level polling (the device's words set by the test; no bridge reads)

class Meter : public hx::appkit::NSObject {
    HX_OBJECT(Meter, hx::appkit::NSObject)
public:
    // Records each left and right level pair the controller sends to this meter.
    void update(float l, float r) { got.push_back({l, r}); }
    std::vector<std::pair<float, float>> got;
};

class CompressorMeters : public hx::appkit::NSObject {
    HX_OBJECT(CompressorMeters, hx::appkit::NSObject)
public:
    // Records the input, gain reduction and output levels from each notification's user info.
    void heard(id note) {
        auto* n = hx::appkit::objectAs<hx::appkit::NSNotification>(note);
        CFDictionaryRef i = n->userInfo();
        got.push_back(
            {hx::appkit::floatValue(CFDictionaryGetValue(i, CFSTR("CompressorInputValue"))),
             hx::appkit::floatValue(CFDictionaryGetValue(i, CFSTR("CompressorGRValue"))),
             hx::appkit::floatValue(CFDictionaryGetValue(i, CFSTR("CompressorOutputValue")))});
    }
    std::vector<std::array<float, 3>> got;
};

// A controller whose strip, master and pane views are test objects, with level words set directly.
class Levels : public ControllerAlone {
protected:
    void SetUp() override {
        ControllerAlone::SetUp();
        // Five meters are made by class name and put into the controller's strip and master views.
        for (auto* m : {&analog, &digital, &c12, &c34, &master}) {
            m->reset(hx::appkit::objectAs<Meter>(hx::appkit::allocInit("Meter")));
        }
        c->_analog12CP = hx::appkit::Ref<id>::retained(analog.get());
        c->_digital12CP = hx::appkit::Ref<id>::retained(digital.get());
        c->_computer12CP = hx::appkit::Ref<id>::retained(c12.get());
        c->_computer34CP = hx::appkit::Ref<id>::retained(c34.get());
        c->_masterChannel = hx::appkit::Ref<id>::retained(master.get());
        c->_mixerPane = hx::appkit::Ref<id>::retained(pane.get());
        c->_effectsPane = hx::appkit::Ref<id>::retained(effects.get());
        c->_klu_object = this; // present; no bridge answers, so the words stay as set
        for (int i = 0; i < 32; ++i)
            c->_outLevels[i] = i + 1;
        // Word 0 is 2^30, so the computer meter, which divides by 2^31, reads 0.5.
        c->_outLevels[0] = int32_t(1) << 30;
    }
    // Declared before the meter references: members are destroyed in reverse order, so the meters
    // are released before their classes go.
    hx::appkit::ScopedClass meterClass{hx::appkit::ClassDef<Meter>("Meter", "NSObject")
                                           .method("updateLevelsLeft:right:", &Meter::update)};
    hx::appkit::ScopedClass metersClass{
        hx::appkit::ClassDef<CompressorMeters>("CompressorMeters", "NSObject")
            .method("heard:", &CompressorMeters::heard)};
    hx::appkit::Ref<Meter*> analog, digital, c12, c34, master;
    // Two distinct CF strings give the mixer and effects panes identities that _currentPane can be
    // set to.
    hx::appkit::Ref<id> pane{CFStringCreateWithCString(nullptr, "mixer", kCFStringEncodingUTF8)};
    hx::appkit::Ref<id> effects{CFStringCreateWithCString(nullptr, "fx", kCFStringEncodingUTF8)};
};

// On the mixer pane in stereo mix, the analog, digital and master meters divide their level words
// by 127 and the computer meters by 2^31.
TEST_F(Levels, MixerPaneMetersByMode) {
    c->_currentPane = c->_mixerPane.get();
    c->_state = 1;
    c->refreshLevels();
    ASSERT_EQ(analog->got.size(), 1u);
    EXPECT_FLOAT_EQ(analog->got[0].first, 13 / 127.0f);  // word 12 left
    EXPECT_FLOAT_EQ(analog->got[0].second, 12 / 127.0f); // word 11 right
    EXPECT_FLOAT_EQ(digital->got[0].first, 16 / 127.0f);
    EXPECT_FLOAT_EQ(digital->got[0].second, 17 / 127.0f);
    EXPECT_FLOAT_EQ(c12->got[0].first, 0.5f); // 2^30 / 2^31
    EXPECT_FLOAT_EQ(c12->got[0].second, 2 / 2147483648.0f);
    EXPECT_FLOAT_EQ(c34->got[0].first, 3 / 2147483648.0f);
    EXPECT_FLOAT_EQ(master->got[0].first, 7 / 127.0f);
    EXPECT_FLOAT_EQ(master->got[0].second, 8 / 127.0f);
    // In mode 0 the analog and digital meters still update, reading zeros.
    c->_state = 0; // mode 0: the HAL peaks (none here: no HAL bridge)
    c->refreshLevels();
    EXPECT_EQ(analog->got[1], std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(digital->got[1], std::make_pair(0.0f, 0.0f));
    // Without the USB bridge no meter updates, so every count stays at two.
    c->_klu_object = nullptr; // no USB bridge: no meters
    c->refreshLevels();
    EXPECT_EQ(analog->got.size(), 2u);
    EXPECT_EQ(master->got.size(), 2u);
}

// On the effects pane, compressor levels are posted as a notification from the controller, and
// only when word 31 marks fresh levels.
TEST_F(Levels, EffectsPanePostsCompressorLevels) {
    hx::appkit::Ref<CompressorMeters*> meters(
        hx::appkit::objectAs<CompressorMeters>(hx::appkit::allocInit("CompressorMeters")));
    hx::appkit::NSNotificationCenter::defaultCenter().addObserver(
        meters.get(), "heard:", CFSTR("CompressorLevels"), c);
    c->_currentPane = c->_effectsPane.get();
    c->_outLevels[31] = 0; // no fresh levels
    c->refreshLevels();
    EXPECT_TRUE(meters->got.empty());
    c->_outLevels[31] = 1;
    // With effect 2, not the compressor, the notification still comes but carries three zeros.
    c->_currentEffect = 2; // not the compressor: zeros
    c->refreshLevels();
    ASSERT_EQ(meters->got.size(), 1u);
    EXPECT_EQ(meters->got[0], (std::array<float, 3>{0, 0, 0}));
    // Input 0 with word 9 at 127 gives no gain reduction, so all three values read 0.
    c->_currentEffect = 1; // the compressor at rest: no gain reduction
    c->_outLevels[8] = 0;
    c->_outLevels[9] = 127;
    c->_outLevels[10] = 0;
    c->refreshLevels();
    EXPECT_EQ(meters->got[1], (std::array<float, 3>{0, 0, 0}));
    // Input word 64 reads 64/127, and gain reduction reads 1.0.
    c->_outLevels[8] = 64;
    c->_outLevels[9] = 127;
    c->refreshLevels();
    EXPECT_FLOAT_EQ(meters->got[2][0], 64 / 127.0f);
    EXPECT_FLOAT_EQ(meters->got[2][1], 1.0f);
    hx::appkit::NSNotificationCenter::defaultCenter().removeObserver(meters.get());
    // Another pane: nothing.
    c->_currentPane = nullptr;
    c->refreshLevels();
    EXPECT_EQ(meters->got.size(), 3u);
}

} // namespace
} // namespace hx::panel::test
