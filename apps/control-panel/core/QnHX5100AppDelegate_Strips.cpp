// The strips' reports: fader, pan and mute, sends, the insert-effect
// channel, solo, the master section and the effect selectors.
#include <cstdio>
#include <cstring>

#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSView.h"

namespace hx::panel {

using namespace hx::appkit;

void linkAppDelegateStrips() {}

namespace {

// Looks up a value under a C-string key; a null dictionary gives null without a lookup.
id valueFor(CFDictionaryRef d, const char* key) {
    return d ? CFDictionaryGetValue(d, stringWithCString(key).get()) : nullptr;
}

// Send channels 0 to 5 are single strips and 8 to 10 are linked pairs (8 is strips 0 and 1, 9 is 2
// and 3, 10 is 4 and 5, as setSendState and doSendValue map them); 6, 7 and 11 are refused.
bool validSendChannel(int32_t c) {
    return (c >= 0 && c <= 5) || (c >= 8 && c <= 10);
}

void post(const char* name, id object, CFDictionaryRef info) {
    NSNotificationCenter::defaultCenter().postNotificationName(stringWithCString(name).get(),
                                                               object, info);
}

// The dictionary retains its keys and values through the CFType callbacks, and the returned Ref
// owns the dictionary itself.
Ref<CFMutableDictionaryRef> newDictionary() {
    return Ref<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

void set(CFMutableDictionaryRef d, const char* key, CFTypeRef value) {
    CFDictionarySetValue(d, stringWithCString(key).get(), value);
}

void setBool(CFMutableDictionaryRef d, const char* key, bool v) {
    set(d, key, v ? kCFBooleanTrue : kCFBooleanFalse);
}

void setInt(CFMutableDictionaryRef d, const char* key, int64_t v) {
    set(d, key, numberWithInt(v).get());
}

} // namespace

void QnHX5100AppDelegate::mixerValueChanged(CFDictionaryRef values, int32_t a, bool l,
                                            CFStringRef type, bool s) {
    // A linked report counts pairs, so it allows 0 to 3; an unlinked one counts strips and allows
    // 0 to 7.
    if (a < 0 || a > (l ? 3 : 7)) {
        std::printf("mixerValueChanged: channel %d (linked %d) out of range\n", a, int(l));
        return;
    }
    const std::string t = utf8String(type);
    if (t != "fader" && t != "pan" && t != "mute") {
        std::printf("mixerValueChanged: unknown type \"%s\"\n", t.c_str());
        return;
    }
    // A linked report writes both strips of its pair, so pair 3 covers strips 6 and 7; an unlinked
    // report writes only strip a.
    const int first = l ? 2 * a : a;
    const int last = l ? 2 * a + 1 : a;
    for (int k = first; k <= last; ++k) {
        QnChannelState& c = _channelState[k];
        if (t == "fader") {
            c._fader = floatValue(valueFor(values, "value"));
        } else if (t == "pan") {
            c._panLeft = floatValue(valueFor(values, "lvalue"));
            c._panRight = floatValue(valueFor(values, "rvalue"));
            // The pan position is truncated to an integer, so 12.9 is stored as 12.
            c._panVal = int32_t(doubleValue(valueFor(values, "value")));
        } else {
            c._mute = boolValue(valueFor(values, "value"));
        }
        // Each written strip records whether it was last set as part of a pair.
        c._linked = l;
    }
    if (t == "mute")
        std::printf("soloModeChanged mute channel %d linked %d to %d\n", a, int(l),
                    int(_channelState[first]._mute));
    // pair is the strip pair touched: unlinked strip 5 gives pair 2, and linked pair 1 stays 1.
    const int pair = l ? a : a / 2;
    // Strips 0 to 3 (pairs 0 and 1) reach only the firmware mixer, which is sent at once when s is
    // set.
    if ((!l && a < 4) || (l && a < 2)) {
        adjustFirmWareMixerForChannelPair(pair, s);
        if (s) sendMixer(false);
        return;
    }
    // Pair 2 (strips 4 and 5) updates both the firmware mixer and the output mixer; pair 3 (strips
    // 6 and 7) reaches only the output mixer below.
    if (pair == 2) {
        adjustFirmWareMixerForChannelPair(2, s);
        if (s) sendMixer(false);
    }
    adjustOutputMixerForChannelPair(pair);
}
HX_METHOD(QnHX5100AppDelegate, "mixerValueChanged:forChannel:linked:type:sync:", mixerValueChanged)

void QnHX5100AppDelegate::setChannelValues(const QnChannelState* record, const int32_t* channel) {
    // Both pointers are required; if either is null, every strip is left unchanged.
    if (!record || !channel) return;
    const int32_t c = *channel;
    // The record's own linked flag decides whether channel counts pairs (0 to 3) or strips (0 to
    // 7).
    if (c < 0 || c > (record->_linked ? 3 : 7)) {
        std::printf("setChannelValues: channel %d out of range\n", c);
        return;
    }
    // A linked record is copied into both strips of the pair, so channel 2 fills strips 4 and 5.
    if (record->_linked) {
        _channelState[2 * c] = *record;
        _channelState[2 * c + 1] = *record;
    } else {
        _channelState[c] = *record;
    }
}
HX_METHOD(QnHX5100AppDelegate, "setChannelValues:forChannel:", setChannelValues)

void QnHX5100AppDelegate::setSendState(int32_t st, int32_t c) {
    if (!validSendChannel(c)) {
        std::printf("setSendState: send channel %d out of range\n", c);
        return;
    }
    // A single send channel addresses one strip; pair channels 8 to 10 address strip 2(c-8) and
    // the next one, so 10 gives strips 4 and 5.
    const int first = c <= 5 ? c : 2 * (c - 8);
    const int last = c <= 5 ? c : first + 1;
    for (int k = first; k <= last; ++k) {
        QnChannelState& s = _channelState[k];
        s._sendState = st;
        // State 1 sends the stored send value ahead of the fader and state 0 gives gain 0; any
        // other state scales by the fader and is silenced when the strip is muted or its fader is
        // at 0.
        const bool pre = st == 1;
        double m = 0;
        if (pre)
            m = 1;
        else if (st != 0)
            m = (!s._mute && s._fader != 0) ? 1 : 0;
        // Example: send value 0.5 with fader 0.8 gives 0.4 in state 2 when unmuted, and 0.5 in
        // state 1 whatever the fader.
        const double gain = double(s._sendValue) * (pre ? 1.0 : double(s._fader)) * m;
        // Each strip is pushed with sync on, so a pair sends the mixer twice.
        setSendValue(float(gain), k, pre, YES);
    }
}
HX_METHOD(QnHX5100AppDelegate, "setSendState:forChannel:", setSendState)

void QnHX5100AppDelegate::doSendValue(float x, int32_t c, bool sync) {
    // Strips 6 and 7 and send channel 11 carry no send and are ignored without a message.
    if (c == 6 || c == 7 || c == 11) return; // no send on these
    if (!validSendChannel(c)) {
        std::printf("doSendValue: send channel %d out of range\n", c);
        return;
    }
    const bool pair = c >= 8;
    const int k = pair ? 2 * (c - 8) : c;
    // The value is stored on both strips of a pair, but the gain is worked out from the first
    // strip's state, mute and fader and is given to both.
    _channelState[k]._sendValue = x;
    if (pair) _channelState[k + 1]._sendValue = x;
    const QnChannelState& s = _channelState[k];
    double gain = 0;
    // Only state 2 is scaled by the fader here, and any state other than 1 or 2 yields 0: x 0.6
    // with fader 0.5 in state 2 gives 0.3 unmuted and 0 muted.
    if (s._sendState == 1)
        gain = x;
    else if (s._sendState == 2 && !s._mute)
        gain = double(x) * s._fader;
    setSendValue(float(gain), k, s._sendState == 1, sync);
    if (pair) setSendValue(float(gain), k + 1, s._sendState == 1, sync);
}
HX_METHOD(QnHX5100AppDelegate, "doSendValue:forChannel:withSync:", doSendValue)

void QnHX5100AppDelegate::setSendValue(float gain, int32_t channel, bool pre, bool sync) {
    // The send gain is always adjusted; the mixer is sent to the device only when sync is set.
    adjustSendValue(gain, channel, pre);
    if (sync) sendMixer(false);
}
HX_METHOD(QnHX5100AppDelegate, "setSendValue:forChannel:isPre:sync:", setSendValue)
HX_METHOD(QnHX5100AppDelegate, "adjustSendValue:forChannel:isPre:", adjustSendValue)

void QnHX5100AppDelegate::selectStateChanged(bool state, int32_t channel, bool linked, id sender) {
    // Linked selections count pairs 0 to 3; unlinked ones allow strips 0 to 7 plus 9.
    if (linked ? (channel < 0 || channel > 3) : (channel < 0 || (channel > 7 && channel != 9))) {
        std::printf("selectStateChanged: channel %d (linked %d) out of range\n", channel,
                    int(linked));
        return;
    }
    int32_t effectChannel = -1;
    // Maps the selected strip or pair to an effect channel; unlinked strips 6 and 7 and linked
    // pair 3 map to -1.
    switch (channel) {
    case 0:
        effectChannel = linked ? 9 : 2;
        break;
    case 1:
        effectChannel = linked ? 8 : 3;
        break;
    case 2:
        effectChannel = linked ? 11 : 0;
        break;
    case 3:
        effectChannel = linked ? -1 : 1;
        break; // the linked fourth pair has no insert
    case 4:
        effectChannel = 6;
        break;
    case 5:
        effectChannel = 7;
        break;
    case 9:
        effectChannel = 12;
        break;
    default:
        break;
    }
    // Switching off the current effect channel clears it to -1, switching on another channel
    // replaces it, and switching off a channel that is not current changes nothing. A selection
    // mapped to -1 and switched on also ends as -1.
    if (_currentEffectChannel == effectChannel) {
        if (!state) setCurrentEffectChannel(-1);
    } else if (state) {
        setCurrentEffectChannel(effectChannel);
    }
    // r stays zero when the sender or the mixer pane is not a view, so the position falls back to
    // 0.
    NSRect r{};
    auto* view = objectAs<NSView>(sender);
    auto* mixer = objectAs<NSView>(_mixerPane.get());
    if (view && mixer) r = mixer->convertRectFromView(view->bounds(), view);
    // x is the horizontal centre of the sender in mixer-pane coordinates: origin 100 and width 40
    // give 120.
    const double x = r.origin.x + r.size.width / 2;
    hx::appkit::performSelector(_mixerPane.get(), "setDynamicPositionAt:to:", x, state);
    // Listeners get the raw channel and linked flag, not the mapped effect channel.
    Ref<CFMutableDictionaryRef> info = newDictionary();
    setBool(info, "state", state);
    setInt(info, "channel", channel);
    setBool(info, "linked", linked);
    post("LX420SelectStateChanged", this, info);
}
HX_METHOD(QnHX5100AppDelegate, "selectStateChanged:forChannel:linked:sender:", selectStateChanged)

void QnHX5100AppDelegate::soloStateChanged(bool state, int32_t channel, bool linked) {
    // Linked solos sit 12 slots after unlinked ones: unlinked strip 3 is slot 3, and linked pair 2
    // is slot 14.
    const int32_t index = channel + 12 * (linked ? 1 : 0);
    // channel is checked on its own because a negative linked channel such as -5 gives slot 7,
    // which would pass the slot check.
    if (channel < 0 || index < 0 || index > 17) {
        std::printf("soloStateChanged: index %d out of range\n", index);
        return;
    }
    _soloStates[index] = state ? 1 : 0;
    // Solo mode is on while any slot is set, so it is recomputed over the whole array each time.
    _soloMode = NO;
    for (int8_t s : _soloStates)
        _soloMode = _soloMode || s != 0;
    std::printf("Solo mode %s\n", _soloMode ? "YES" : "NO");
    Ref<CFMutableDictionaryRef> info = newDictionary();
    setBool(info, "soloMode", _soloMode);
    setBool(info, "state", state);
    setInt(info, "channel", channel);
    setBool(info, "linked", linked);
    post("LX420SoloModeChanged", this, info);
    sendMixer(false);
}
HX_METHOD(QnHX5100AppDelegate, "soloStateChanged:forChannel:linked:", soloStateChanged)

void QnHX5100AppDelegate::resetSoloMode() {
    // Clears every slot and the mode, then tells listeners with no info dictionary; unlike
    // soloStateChanged, it does not send the mixer.
    std::memset(_soloStates, 0, sizeof _soloStates);
    _soloMode = NO;
    post("LX420ResetSoloMode", this, nullptr);
}
HX_METHOD(QnHX5100AppDelegate, "resetSoloMode", resetSoloMode)

void QnHX5100AppDelegate::masterFaderValueChanged(const float* value, uint32_t fixed) {
    // A null value changes nothing.
    if (!value) return;
    hx::appkit::performSelector(_mixerPane.get(), "setMasterFaderValue:", *value);
    _masterFaderValue = *value;
    // The fixed value is capped at 0x7FFF before narrowing, so 0x9000 becomes 0x7FFF while 0x1234
    // passes unchanged; the same word is written at 40 and 42.
    const auto word = uint16_t(std::min<uint32_t>(fixed, 0x7FFF));
    writeWord(40, word);
    writeWord(42, word);
    sendMixer(false);
}
HX_METHOD(QnHX5100AppDelegate, "masterFaderValueChanged:fixed:", masterFaderValueChanged)

void QnHX5100AppDelegate::masterEffectKnobValueChanged(const float* value, uint32_t fixed,
                                                       CFStringRef type) {
    if (!value) return;
    const auto word = uint16_t(std::min<uint32_t>(fixed, 0x7FFF));
    // Only the exact type "send" writes words 32 and 34; any other type string is taken as the
    // return and writes 36 and 38.
    if (utf8String(type) == "send") {
        _masterSendValue = *value;
        writeWord(32, word);
        writeWord(34, word);
    } else {
        _masterReturnValue = *value;
        writeWord(36, word);
        writeWord(38, word);
    }
    sendMixer(false);
}
HX_METHOD(QnHX5100AppDelegate,
          "masterEffectKnobValueChanged:fixed:type:", masterEffectKnobValueChanged)

void QnHX5100AppDelegate::effectChanged(CFMutableDictionaryRef d) {
    // A null dictionary is ignored. The dictionary is changed in place (Value, EffectName,
    // EffectEnum) before it is reposted.
    if (!d) return;
    const std::string group = utf8String(CFDictionaryGetValue(d, CFSTR("GroupName")));
    const bool insert = group == "dynamicEffects";
    const bool sendGroup = group == "sendEffects";
    int32_t e = intValue(CFDictionaryGetValue(d, CFSTR("EffectEnum")));
    // Only the insert group dynamicEffects and the send group sendEffects, with effect numbers 0
    // to 8, are handled.
    if (e < 0 || e > 8 || (!insert && !sendGroup)) {
        std::printf("effectChanged: effect %d of group \"%s\" out of range\n", e, group.c_str());
        return;
    }
    const bool on = boolValue(CFDictionaryGetValue(d, CFSTR("Value")));
    const uint32_t r = klu_getSampleRate();
    const bool known = r != kUnknownRate; // an unknown rate keeps the effect state
    // Rates below 88200 count as low and 88200 to 176399 as middle; higher rates and an unknown
    // rate are neither, so the rate rules below are skipped.
    const bool low = known && r < 88200;
    const bool middle = known && r >= 88200 && r <= 176399;
    // b keeps the insert effect from before the middle-rate branch can reset _currentEffect to 0.
    const int32_t b = _currentEffect;
    // Switches the reverb off in the engine, in its group control and in the send tab's control.
    auto sendOff = [&] {
        switchReverbOff();
        hx::appkit::performSelector(_reverbGroup.get(), "switchOff");
        hx::appkit::performSelector(
            hx::appkit::performSelector(_effectsPane.get(), "sendTab").object(), "switchOff");
    };
    // At middle rates an insert and a send reverb exclude each other: any insert report turns a
    // running reverb off.
    if (middle) {
        if (insert && _currentReverb != 0) sendOff();
        // A send switched on displaces the insert; one switched off leaves
        // it running (the connection darkens the reverb button at these
        // rates, which must not take a stored insert away).
        if (sendGroup && on && (_currentEffect != 0 || _lastEffect != 0)) {
            switchEffectOff();
            hx::appkit::performSelector(_dynamicsGroup.get(), "switchOff");
            hx::appkit::performSelector(
                hx::appkit::performSelector(_effectsPane.get(), "dynamicTab").object(),
                "switchOff");
            _currentEffect = 0;
        }
    }
    if (insert) {
        // Switching off one half (6 or 7) of the combined effect 8 keeps the other half on:
        // turning off 7 after 8 reports 6 switched on, and the reverse; any other off report
        // becomes effect 0.
        if (!on) {
            if (e == 7 && _lastEffect == 8) {
                setBool(d, "Value", YES);
                e = 6;
            } else if (e == 6 && _lastEffect == 8) {
                setBool(d, "Value", YES);
                e = 7;
            } else {
                e = 0;
            }
        } else if (low) {
            // At low rates, switching on 6 while 7 runs, or 7 while 6 runs, becomes the combined
            // effect 8, which then displaces an active reverb.
            if ((e == 7 && _currentEffect == 6) || (e == 6 && _currentEffect == 7)) e = 8;
            if (e == 8 && _currentReverb != 0) sendOff();
        }
        // Effects 6, 7 and 8, and an off report that follows 7, are named lowcut.
        if (e == 6 || e == 7 || e == 8 || (e == 0 && _lastEffect == 7))
            set(d, "EffectName", CFSTR("lowcut"));
        setInt(d, "EffectEnum", e);
        std::printf("AppDelegate DynamicsChange: %d to %d\n", _lastEffect, e);
    }
    if (sendGroup && on) {
        // At low rates, a send switched on over the combined effect 8 also announces lowcut effect
        // 6 as on in the insert group.
        if (low && b == 8) {
            Ref<CFMutableDictionaryRef> info = newDictionary();
            setBool(info, "Value", YES);
            set(info, "EffectName", CFSTR("lowcut"));
            setInt(info, "EffectEnum", 6);
            set(info, "GroupName", CFSTR("dynamicEffects"));
            post("EffectChanged", this, info);
        } else if (middle && b != 0) {
            Ref<CFMutableDictionaryRef> info = newDictionary();
            setBool(info, "Value", NO);
            set(info, "EffectName", (b == 6 || b == 7) ? CFSTR("lowcut") : CFSTR("nothing"));
            setInt(info, "EffectEnum", _currentEffect);
            set(info, "GroupName", CFSTR("dynamicEffects"));
            post("EffectChanged", this, info);
        }
    }
    // Output levels 8 to 10 inclusive are zeroed before the dictionary is reposted, and any extra
    // notification above goes out first.
    clearLevels(8, 10);
    post("EffectChanged", this, d);
}
HX_METHOD(QnHX5100AppDelegate, "effectChanged:", effectChanged)

void QnHX5100AppDelegate::clearLevels(int from, int to) {
    // Both bounds are inclusive, and the indexes are not checked.
    for (int i = from; i <= to; ++i)
        _outLevels[i] = 0;
}

} // namespace hx::panel
