// The effect slots on the connected controller: what reaches the device
// (0x42 out and in) and the kernel driver (request 58) in each step, the
// rate rules on the recording objects, and both stored copies of the six
// blocks after every 58.
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/base/HXLog.h"
#include "platform/kern/IOUserConnection.h"
#include "tests/apps/control-panel/effects/EffectsFixture.h"

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

// The insert-channel word that choosing channel index 3 is expected to put into the live block and
// every stored block.
constexpr int32_t kChannel3 = 0x0001200C;

// What the "EffectChanged" notices carried, without acting on them.
class Listener : public NSObject {
    HX_OBJECT(Listener, NSObject)
public:
    // Records the EffectEnum and EffectName of each notice that has a userInfo. A notice without
    // one adds nothing, so both lists stay the same length.
    void heard(id note) {
        auto* n = objectAs<NSNotification>(note);
        if (!n || !n->userInfo()) return;
        enums.push_back(int(numberValue(CFDictionaryGetValue(n->userInfo(), CFSTR("EffectEnum")))));
        names.push_back(utf8String(CFDictionaryGetValue(n->userInfo(), CFSTR("EffectName"))));
    }
    // A missing value gives -1, so an absent EffectEnum cannot be mistaken for enum 0.
    static int64_t numberValue(CFTypeRef v) {
        int64_t out = -1;
        if (v) CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &out);
        return out;
    }
    std::vector<int> enums;
    std::vector<std::string> names;
};

class Slots : public EffectsController {
protected:
    // The insert channel 3 chosen with no insert effect yet.
    void onChannel3() {
        // printed runs the call and returns what it printed. Since channel 3 has no insert effect
        // yet, choosing it sends nothing.
        printed([&] { c->setCurrentEffectChannel(3); });
        ASSERT_EQ(c->_currentEffectChannel, 3);
    }
    // The insert type this sets is 1, as the first test checks.
    void compressor(int32_t attack = 7) {
        printed([&] { c->setCompressorForThreshold(-20, 4, attack, 150, 3); });
    }
    void noiseGate() {
        printed([&] { c->setNoiseGateForThreshold(-40, 5, 100, 12); });
    }
    // Neither a live block nor the six blocks went out since the mark.
    void expectNothingSent(const std::string& where) {
        EXPECT_TRUE(slotsSent().empty()) << where;
        EXPECT_EQ(sixSendsSinceMark(), 0u) << where;
    }
};

TEST_F(Slots, ATypeChangeReachesTheDeviceInTwoStepsAKnobMoveInOne) {
    rateTo(48000);
    onChannel3();
    compressor();
    expectStored("compressor");
    EXPECT_EQ(c->_currentEffect, 1);

    mark();
    noiseGate();
    // A type change sends the six blocks twice, but the live block three times.
    EXPECT_EQ(sixSendsSinceMark(), 2u); // the encoder's, then setEffect's
    // The old live block with both type words 0, then the new one twice.
    EXPECT_EQ(slotsSent(),
              (std::vector<SentSlots>{{0, 0, kChannel3}, {0, 2, kChannel3}, {0, 2, kChannel3}}));
    expectStored("noise gate");
    ASSERT_TRUE(model().dspBlock());
    // The device holds the 48 kHz block with the slot words.
    QnBlubberData expected = controllerBlocks()[1];
    expected.setWord(kWordInsertChannel, kChannel3);
    EXPECT_EQ(std::memcmp(model().dspBlock()->data(), expected.bytes, 256), 0);
    EXPECT_EQ(std::memcmp(model().dspBlock()->data(), c->_reverbBuffer, 256), 0);

    mark();
    noiseGate();
    // A second call with the same type still sends the six blocks twice, but the live block only
    // once, with no emptied block before it.
    EXPECT_EQ(sixSendsSinceMark(), 2u);
    EXPECT_EQ(slotsSent(), (std::vector<SentSlots>{{0, 2, kChannel3}}));
    expectStored("knob move");
}

TEST_F(Slots, TheInsertChannelWordOfTheLiveBlock) {
    rateTo(48000);
    onChannel3();
    compressor();
    struct Case {
        int32_t channel;
        SentSlots last;
    } cases[] = {
        {-1, {0, 0, 0}},
        // Index 1 is a channel like any other: its live block is sent.
        {1, {0, 1, 0x00012004}},
        {12, {0, 1, int32_t(0x80008000)}},
    };
    for (const Case& k : cases) {
        c->_currentEffectChannel = k.channel;
        mark();
        // result starts at -2 so that a setEffect which never assigns it fails the check.
        int32_t result = -2;
        const std::string out = printed([&] { result = c->setEffect(); });
        EXPECT_EQ(result, 0) << k.channel;
        const auto slots = slotsSent();
        ASSERT_FALSE(slots.empty()) << k.channel;
        EXPECT_EQ(slots.back(), k.last) << k.channel;
        // Both the sent slots and the controller's live block must carry the case's insert type
        // and channel word. For -1 both words are 0.
        EXPECT_EQ(liveBlock().word(kWordInsertType), k.last.insert) << k.channel;
        EXPECT_EQ(liveBlock().word(kWordInsertChannel), k.last.channel) << k.channel;
        EXPECT_NE(out.find("Insert Ch = " + std::to_string(k.channel) +
                           ", type = " + std::to_string(k.last.insert) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(sixSendsSinceMark(), 1u);
        expectStored("setEffect " + std::to_string(k.channel));
    }
    // Without a channel even the type change's second step carries no
    // insert type.
    c->_currentEffectChannel = -1;
    c->_currentEffect = 2;
    mark();
    printed([&] { c->setEffect(); });
    EXPECT_EQ(slotsSent(),
              (std::vector<SentSlots>{{0, 0, int32_t(0x80008000)}, {0, 0, 0}, {0, 0, 0}}));
    // An index outside -1..12 is refused: nothing changes, nothing is sent.
    for (int32_t bad : {-2, 13, 99}) {
        c->_currentEffectChannel = 3;
        mark();
        hx::log::Capture log;
        printed([&] { c->setCurrentEffectChannel(bad); });
        EXPECT_EQ(c->_currentEffectChannel, 3);
        EXPECT_NE(log.text().find("insert channel " + std::to_string(bad) + " refused"),
                  std::string::npos)
            << log.text();
        c->_currentEffectChannel = bad;
        EXPECT_EQ(c->setEffect(), -1);
        EXPECT_TRUE(slotsSent().empty());
        EXPECT_EQ(sixSendsSinceMark(), 0u);
    }
}

TEST_F(Slots, ALimiterMovedToAChannelWithoutOneFallsBack) {
    // ScopedClass registers Listener with its heard: method only for this test, so the
    // notification center can message it.
    ScopedClass listenerClass(
        ClassDef<Listener>("Listener", "NSObject").method("heard:", &Listener::heard));
    rateTo(48000);
    struct Case {
        int32_t type;
        int fallback;
    } cases[] = {{7, 0}, {8, 6}};
    for (const Case& k : cases) {
        // The effect kept in _lastEffect is one of the two limiter types. Moving from channel 0 to
        // 3 is what brings it back.
        c->_currentEffectChannel = 0;
        c->_lastEffect = k.type;
        Ref<Listener*> listener(objectAs<Listener>(allocInit("Listener")));
        // Only EffectChanged notices posted by c are heard. The observer is removed right after
        // the call so later cases do not record into it.
        NSNotificationCenter::defaultCenter().addObserver(listener.get(),
                                                          "heard:", CFSTR("EffectChanged"), c);
        mark();
        printed([&] { c->setCurrentEffectChannel(3); });
        NSNotificationCenter::defaultCenter().removeObserver(listener.get());
        EXPECT_EQ(listener->enums, std::vector<int>{k.fallback}) << k.type;
        EXPECT_EQ(listener->names, std::vector<std::string>{"lowcut"}) << k.type;
        // Nobody took the notice: the controller applied the fallback.
        EXPECT_EQ(c->_currentEffect, k.fallback);
        EXPECT_EQ(slotsSent(), (std::vector<SentSlots>{{0, k.fallback, kChannel3}})) << k.type;
        for (const QnBlubberData& b : controllerBlocks()) {
            EXPECT_EQ(b.word(kWordInsertType), k.fallback);
            EXPECT_EQ(b.word(kWordInsertChannel), kChannel3);
        }
        EXPECT_EQ(sixSendsSinceMark(), 1u);
        expectStored("limiter");
    }
    // On channel 8 the limiter stays, without a notice.
    c->_currentEffectChannel = 0;
    c->_lastEffect = 7;
    mark();
    // Channel 8's word is 0x20042000, and the limiter type 7 is sent unchanged.
    printed([&] { c->setCurrentEffectChannel(8); });
    EXPECT_EQ(c->_currentEffect, 7);
    EXPECT_EQ(slotsSent(), (std::vector<SentSlots>{{0, 7, 0x20042000}}));
}

TEST_F(Slots, AnInsertAt96kHzSwitchesTheSendOffEverywhere) {
    rateTo(96000);
    // Connects the recording objects whose messages objectCalls lists. Without them no rate rule
    // messages anyone.
    attachObjects();
    printed([&] { c->setReverbForType(2, 30, 20); });
    ASSERT_EQ(c->_currentReverb, 1);
    for (const QnBlubberData& b : controllerBlocks())
        ASSERT_EQ(b.word(kWordSendType), 1);
    onChannel3();
    mark();
    // At 96 kHz the insert turns the send off. _currentReverb goes from 1 to 0, and send type 0
    // appears in every stored block, in the live block and in each sent block.
    compressor();
    EXPECT_EQ(c->_currentReverb, 0);
    for (const QnBlubberData& b : controllerBlocks())
        EXPECT_EQ(b.word(kWordSendType), 0);
    EXPECT_EQ(liveBlock().word(kWordSendType), 0);
    for (const SentSlots& s : slotsSent())
        EXPECT_EQ(s.send, 0);
    // Each group and tab is switched off once, and each of the four groups is activated exactly
    // once.
    EXPECT_EQ(countOf(objectCalls(), "reverbGroup switchOff"), 1u);
    EXPECT_EQ(countOf(objectCalls(), "sendTab switchOff"), 1u);
    for (const char* o : {"dynamicEffects", "sendEffects", "dynamicsGroup", "reverbGroup"})
        EXPECT_EQ(countOf(objectCalls(), std::string(o) + " setActivated: YES"), 1u) << o;
    expectStored("96 kHz");
}

TEST_F(Slots, At192kHzBothGroupsAreDisabled) {
    rateTo(192000);
    attachObjects();
    mark();
    // At 192 kHz setEffect deactivates all four groups once and activates none.
    printed([&] { c->setEffect(); });
    for (const char* o : {"dynamicEffects", "sendEffects", "dynamicsGroup", "reverbGroup"}) {
        EXPECT_EQ(countOf(objectCalls(), std::string(o) + " setActivated: NO"), 1u) << o;
        EXPECT_EQ(countOf(objectCalls(), std::string(o) + " setActivated: YES"), 0u) << o;
    }
    expectStored("192 kHz");
}

TEST_F(Slots, WithoutObjectsTheRateRulesMessageNobody) {
    // The fields are empty: nobody is messaged, and without the pane
    // setEffect applies no rate rule.
    rateTo(96000);
    printed([&] { c->setReverbForType(2, 30, 20); });
    onChannel3();
    objectCalls().clear();
    compressor();
    // With no objects attached nothing is messaged, and the send stays on at 96 kHz because no
    // rate rule ran.
    EXPECT_TRUE(objectCalls().empty());
    EXPECT_EQ(c->_currentReverb, 1);
    attachObjects();
    // With the objects attached but no effects pane, setEffect still applies no rate rule.
    c->_effectsPane.reset();
    compressor();
    EXPECT_TRUE(objectCalls().empty());
}

TEST_F(Slots, RestoreReverbSendsTheOldBlockEmptyThenTheNewOne) {
    rateTo(48000);
    onChannel3();
    printed([&] { c->setReverbForType(1, 20, 30); });
    compressor();
    printed([&] { c->switchReverbOffWithSave(); });
    ASSERT_EQ(c->_lastReverb, 1);
    ASSERT_EQ(c->_currentReverb, 0);
    mark();
    printed([&] { c->restoreReverb(); });
    EXPECT_EQ(c->_currentReverb, 1);
    EXPECT_EQ(c->_lastReverb, 0);
    EXPECT_EQ(sixSendsSinceMark(), 1u);
    // The old block goes out twice with both type words 0. Then the new block goes out with send
    // type 1 and the kept insert type 1. The six blocks are sent once.
    EXPECT_EQ(slotsSent(),
              (std::vector<SentSlots>{{0, 0, kChannel3}, {0, 0, kChannel3}, {1, 1, kChannel3}}));
    for (const QnBlubberData& b : controllerBlocks())
        EXPECT_EQ(b.word(kWordSendType), 1);
    expectStored("restoreReverb");
    // Nothing to restore: nothing happens.
    mark();
    // _lastReverb is now 0, so a second restore sends nothing.
    printed([&] { c->restoreReverb(); });
    expectNothingSent("nothing to restore");
}

TEST_F(Slots, SwitchingASlotOffSendsTheLiveBlockFirstThenTheSix) {
    rateTo(48000);
    onChannel3();
    printed([&] { c->setReverbForType(1, 20, 30); });
    compressor();
    // Each 58 notes how many live blocks the device had by then.
    std::vector<size_t> liveAt58;
    // The observer sees every call on the kernel connection. Only calls whose input is a whole
    // QN_Dispatch whose first 32 bits are EQN_SendReverbBuffers count as a 58, and for each one it
    // records how many live blocks the device had received by then.
    hx::kern::setConnectionCallObserver(
        [&](IOUserClient*, uint32_t, const void* in, size_t size, IOReturn) {
            uint32_t code = 0;
            if (size != sizeof(QN_Dispatch)) return;
            std::memcpy(&code, in, sizeof code);
            if (code == EQN_SendReverbBuffers) liveAt58.push_back(sent().size());
        });
    struct Case {
        const char* name;
        bool send; // the send slot, else the insert slot
        SentSlots live;
    } cases[] = {
        {"send off", true, {0, 1, kChannel3}},
        {"insert off", false, {0, 0, kChannel3}},
    };
    for (const Case& k : cases) {
        mark();
        liveAt58.clear();
        printed([&] {
            if (k.send)
                c->switchReverbOffWithSave();
            else
                c->switchEffectOffWIthSave();
        });
        EXPECT_EQ(slotsSent(), std::vector<SentSlots>{k.live}) << k.name;
        // sentMark + 1 means exactly one live block reached the device before the six blocks were
        // sent.
        EXPECT_EQ(liveAt58, std::vector<size_t>{sentMark + 1}) << k.name;
        expectStored(k.name);
    }
    hx::kern::setConnectionCallObserver({});
    // The WithSave variants keep the types they switched off. The plain switchReverbOff and
    // switchEffectOff below reset them to 0.
    EXPECT_EQ(c->_lastReverb, 1);
    EXPECT_EQ(c->_lastEffect, 1);
    // switchEffectOff and switchReverbOff forget them.
    printed([&] { c->restoreReverb(); });
    printed([&] {
        c->switchReverbOff();
        c->switchEffectOff();
    });
    EXPECT_EQ(c->_lastReverb, 0);
    EXPECT_EQ(c->_lastEffect, 0);
}

TEST_F(Slots, InitializeReverbTakesTheDevicesBlockOnlyWhenNeverFilled) {
    // The device holds a block of its own.
    QnBlubberData device;
    // The pattern i*3+1 wraps at 256. No byte is zero, so the device's copy is easy to tell apart
    // from the stored blocks.
    for (int i = 0; i < 256; ++i)
        device.bytes[i] = uint8_t(i * 3 + 1);
    // The pattern is put on the device so that a later read by initializeReverb returns it.
    ASSERT_EQ(klu_sendReverbBuffer(device.bytes), 0);

    // Filled by the reverb encoder: no read, nothing changes.
    c->_reverbBuffers[0] = 0x7F, c->_reverbBuffers[1] = 0xFF;
    c->_reverbBuffers[2] = 0x7F, c->_reverbBuffers[3] = 0xFF;
    const DspBlocks before = controllerBlocks();
    mark();
    printed([&] { c->initializeReverb(); });
    EXPECT_EQ(readsSinceMark(), 0u);
    // 1536 bytes are the six stored 256-byte blocks.
    EXPECT_EQ(std::memcmp(controllerBlocks().data(), before.data(), 1536), 0);
    EXPECT_EQ(std::memcmp(c->_reverbBuffer, c->_reverbBuffers, 256), 0);

    // Any other first word: one read, every block is the device's with both
    // type words 0.
    c->_reverbBuffers[0] = 0x12;
    mark();
    printed([&] { c->initializeReverb(); });
    EXPECT_EQ(readsSinceMark(), 1u);
    EXPECT_TRUE(slotsSent().empty());
    QnBlubberData expected = device;
    expected.setWord(kWordSendType, 0);
    expected.setWord(kWordInsertType, 0);
    for (const QnBlubberData& b : controllerBlocks())
        EXPECT_EQ(std::memcmp(b.bytes, expected.bytes, 256), 0);
    EXPECT_EQ(std::memcmp(c->_reverbBuffer, expected.bytes, 256), 0);
}

TEST_F(Slots, InitializeReverbAbove48kHzWithoutASendTellsTheGroup) {
    rateTo(96000);
    attachObjects();
    struct Case {
        int32_t send;
        size_t told;
    } cases[] = {{0, 1}, {1, 0}};
    for (const Case& k : cases) {
        c->_currentReverb = k.send;
        mark();
        printed([&] { c->initializeReverb(); });
        EXPECT_TRUE(slotsSent().empty());
        EXPECT_EQ(sixSendsSinceMark(), 0u);
        EXPECT_EQ(countOf(objectCalls(), "reverbGroup switchEffectWithName:to: reverb NO"), k.told)
            << k.send;
    }
    // At 48 kHz the group is not told, even with the send off.
    rateTo(48000);
    c->_currentReverb = 0;
    mark();
    printed([&] { c->initializeReverb(); });
    EXPECT_EQ(countOf(objectCalls(), "reverbGroup switchEffectWithName:to: reverb NO"), 0u);
}

TEST_F(Slots, AFailedBlockReadLeavesEveryBlockAlone) {
    // The pattern i*5 leaves the first word different from the filled marker, so initializeReverb
    // tries the read.
    for (int i = 0; i < 1536; ++i)
        c->_reverbBuffers[i] = uint8_t(i * 5);
    const DspBlocks before = controllerBlocks();
    hx::usb::RequestMatch read42;
    read42.request = 0x42;
    read42.requestType = 0xC0;
    // A device-to-host vendor request 0x42 (bmRequestType 0xC0) stalls on the bus. The read fails
    // before the device model sees it.
    harness->bus()->addFault(harness->port(), read42, hx::usb::Fault::stall(), 1);
    hx::log::Capture log;
    mark();
    printed([&] { c->initializeReverb(); });
    // The stall answers on the bus; the model never sees the request.
    EXPECT_EQ(readsSinceMark(), 0u);
    EXPECT_TRUE(slotsSent().empty());
    EXPECT_EQ(std::memcmp(controllerBlocks().data(), before.data(), 1536), 0);
    EXPECT_NE(log.text().find("sendReverbBuffer error"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("initializeReverb: reading the device's block failed"),
              std::string::npos)
        << log.text();
}

TEST_F(Slots, AnUnreadableRateSendsNoLiveBlockAndTheNextCallTwoSteps) {
    rateTo(48000);
    onChannel3();
    compressor();
    // The control connection closes; the USB road stays up.
    _ioDevice->close();
    // With the control connection closed, the sample rate reads as kUnknownRate.
    ASSERT_EQ(klu_getSampleRate(), kUnknownRate);
    mark();
    hx::log::Capture log;
    int32_t result = 0;
    printed([&] {
        c->setNoiseGateForThreshold(-40, 5, 100, 12);
        result = c->setEffect();
    });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(slotsSent().empty());
    EXPECT_NE(log.text().find("setEffect: device rate 4294967295 unknown, live block not sent"),
              std::string::npos)
        << log.text();
    // mLastSent_effect_type keeps 1. After the reopen, the noise gate therefore counts as a type
    // change and goes out in two steps.
    EXPECT_EQ(c->mLastSent_effect_type, 1); // the last types sent stay
    // restoreReverb and initializeReverb leave the live block alone too.
    c->_lastReverb = 2;
    const QnBlubberData live = liveBlock();
    printed([&] {
        c->restoreReverb();
        c->initializeReverb();
    });
    EXPECT_EQ(readsSinceMark(), 0u);
    // restoreReverb still sends its old block with both types emptied, and only that block. Its
    // new block and initializeReverb's read are skipped.
    EXPECT_EQ(slotsSent().size(), 1u); // restoreReverb's old block, emptied, only
    EXPECT_NE(log.text().find("restoreReverb: device rate 4294967295 unknown"), std::string::npos);
    EXPECT_NE(log.text().find("initializeReverb: device rate 4294967295 unknown"),
              std::string::npos);
    // The live block may change only in words 0..37. The 104 bytes from word 38 to the end must be
    // unchanged.
    EXPECT_EQ(std::memcmp(liveBlock().bytes + 4 * 38, live.bytes + 4 * 38, 256 - 4 * 38), 0);

    ASSERT_TRUE(_ioDevice->open(false));
    ASSERT_EQ(klu_getSampleRate(), 48000u);
    mark();
    noiseGate();
    // The reopened call sends the emptied old block, then the new one twice. The send type 2 comes
    // from the restoreReverb above.
    EXPECT_EQ(slotsSent(),
              (std::vector<SentSlots>{{0, 0, kChannel3}, {2, 2, kChannel3}, {2, 2, kChannel3}}));
    expectStored("reopened");
}

TEST_F(Slots, SwitchingTheInsertOffReappliesTheGroupsByRate) {
    struct Case {
        uint32_t rate;
        bool active;
    } cases[] = {{48000, true}, {192000, false}};
    for (const Case& k : cases) {
        rateTo(k.rate);
        attachObjects();
        printed([&] { c->setReverbForType(1, 20, 30); });
        // On the second pass the channel is already 3. Choosing it again would be the same index,
        // which does nothing.
        if (c->_currentEffectChannel != 3) onChannel3();
        compressor();
        ASSERT_EQ(c->_currentReverb, 1) << k.rate; // no rule switches it off at these rates
        mark();
        const std::string out = printed([&] { c->switchEffectOffWIthSave(); });
        EXPECT_EQ(c->_currentEffect, 0) << k.rate;
        EXPECT_EQ(c->_lastEffect, kInsertCompressor) << k.rate;
        EXPECT_NE(out.find("Insert Ch = 3, type = 0\n"), std::string::npos) << out;
        // Switching the insert off reapplies group activation for the current rate: YES at 48 kHz,
        // NO at 192 kHz.
        const std::string state = k.active ? " setActivated: YES" : " setActivated: NO";
        for (const char* o : {"dynamicEffects", "sendEffects", "dynamicsGroup", "reverbGroup"})
            EXPECT_EQ(countOf(objectCalls(), std::string(o) + state), 1u) << o << " " << k.rate;
        // Above 176,399 Hz the send goes off too, and is forgotten.
        EXPECT_EQ(c->_currentReverb, k.active ? 1 : 0) << k.rate;
        EXPECT_EQ(c->_lastReverb, 0) << k.rate;
        for (const QnBlubberData& b : controllerBlocks()) {
            EXPECT_EQ(b.word(kWordInsertType), 0) << k.rate;
            EXPECT_EQ(b.word(kWordSendType), k.active ? 1 : 0) << k.rate;
        }
        EXPECT_EQ(liveBlock().word(kWordInsertType), 0) << k.rate;
        expectStored("insert off at " + std::to_string(k.rate));
        // Nothing on: nothing happens.
        mark();
        // With no insert on, the call sends nothing, messages nobody and leaves _lastEffect at 0.
        printed([&] { c->switchEffectOffWIthSave(); });
        expectNothingSent("nothing on at " + std::to_string(k.rate));
        EXPECT_TRUE(objectCalls().empty()) << k.rate;
        EXPECT_EQ(c->_lastEffect, 0) << k.rate;
        c->_lastEffect = 0;
    }
}

TEST_F(Slots, ChoosingTheInsertChannel) {
    rateTo(48000);
    attachObjects();
    onChannel3();
    compressor();
    // The same index again: nothing.
    mark();
    // Choosing the same index again sends nothing and messages nobody.
    printed([&] { c->setCurrentEffectChannel(3); });
    expectNothingSent("same channel");
    // No channel: the insert goes off and is kept for the next channel.
    mark();
    printed([&] { c->setCurrentEffectChannel(-1); });
    EXPECT_EQ(c->_currentEffectChannel, -1);
    EXPECT_EQ(c->_currentEffect, 0);
    EXPECT_EQ(c->_lastEffect, kInsertCompressor);
    EXPECT_EQ(slotsSent(), (std::vector<SentSlots>{{0, 0, kChannel3}}));
    EXPECT_EQ(sixSendsSinceMark(), 1u);
    // Another channel brings it back, with that channel's code everywhere.
    mark();
    const std::string out = printed([&] { c->setCurrentEffectChannel(6); });
    EXPECT_EQ(c->_currentEffect, kInsertCompressor);
    // Channel 6's word 0x00010000 goes into the live block and into all six stored blocks,
    // together with the kept compressor type.
    EXPECT_EQ(slotsSent(), (std::vector<SentSlots>{{0, 1, 0x00010000}}));
    for (const QnBlubberData& b : controllerBlocks()) {
        EXPECT_EQ(b.word(kWordInsertType), kInsertCompressor);
        EXPECT_EQ(b.word(kWordInsertChannel), 0x00010000);
    }
    EXPECT_NE(out.find("Insert Ch = 6, type = 1\n"), std::string::npos) << out;
    expectStored("channel 6");
    // Nothing to bring back: the index is stored and nothing is sent.
    printed([&] { c->switchEffectOff(); });
    mark();
    printed([&] { c->setCurrentEffectChannel(4); });
    EXPECT_EQ(c->_currentEffectChannel, 4);
    EXPECT_EQ(c->_currentEffect, 0);
    expectNothingSent("nothing to bring back");
}

TEST_F(Slots, RestoreReverbLeavesTheSampleRateIndexAtTheDevicesRate) {
    rateTo(96000);
    onChannel3();
    printed([&] { c->setReverbForType(1, 20, 30); });
    printed([&] { c->switchReverbOffWithSave(); });
    // gSampleRate is cleared first, so the 3 checked below must come from restoreReverb at the
    // device's 96 kHz.
    gSampleRate = 0;
    printed([&] { c->restoreReverb(); });
    EXPECT_EQ(gSampleRate, 3);
    // setEffect puts back what it found.
    gSampleRate = 1;
    printed([&] { c->setEffect(); });
    EXPECT_EQ(gSampleRate, 1);
    gSampleRate = 0;
}

TEST_F(Slots, WithoutADeviceBridgeTheSlotOperationsReturnAtOnce) {
    rateTo(48000);
    attachObjects();
    onChannel3();
    compressor();
    printed([&] { c->setReverbForType(1, 20, 30); });
    void* bridge = c->_klu_object;
    // With no device bridge, every slot operation in the block below returns before changing the
    // stored blocks or the types, reading, sending or messaging objects.
    c->_klu_object = nullptr;
    const DspBlocks before = controllerBlocks();
    mark();
    int32_t result = 0;
    printed([&] {
        result = c->setEffect();
        c->switchEffectOffWIthSave();
        c->switchReverbOffWithSave();
        c->initializeReverb();
        c->setCompressorForThreshold(-30, 2, 9, 100, 5);
        c->setNoiseGateForThreshold(-30, 9, 100, 5);
        c->setExciterForFrequency(2, 10);
        c->setDeEsserForFrequency(2, 10);
        c->setDelayForType(1, 100, 20, 16383);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c->_currentEffect, kInsertCompressor);
    EXPECT_EQ(c->_currentReverb, kSendReverb);
    EXPECT_EQ(std::memcmp(controllerBlocks().data(), before.data(), sizeof before), 0);
    expectNothingSent("without a bridge");
    EXPECT_EQ(readsSinceMark(), 0u);
    EXPECT_TRUE(objectCalls().empty());
    // The low cut records its type first; the chorus writes its blocks.
    printed([&] {
        c->setLowcutForFrequency(80, 6);
        c->setChorusForRate(2, 40, 20, 100);
    });
    EXPECT_EQ(c->_currentEffect, kInsertLowcut);
    EXPECT_EQ(c->_currentReverb, kSendChorus);
    for (const QnBlubberData& b : controllerBlocks()) {
        EXPECT_EQ(b.word(kWordSendType), kSendChorus);
        EXPECT_EQ(b.word(0), 2);
    }
    // Word 38 of block 0 must be unchanged by the chorus.
    EXPECT_EQ(std::memcmp(controllerBlocks()[0].bytes + 4 * 38, before[0].bytes + 4 * 38, 4), 0);
    // The bridge is put back so that later uses of c in the fixture find it.
    c->_klu_object = bridge;
}

} // namespace
} // namespace hx::panel::test
