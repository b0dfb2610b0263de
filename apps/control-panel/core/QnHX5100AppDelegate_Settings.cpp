// The unit's global settings and their roads, the panes, the reset and
// preset dialogs, and saving into the unit's flash memory.
#include <cstdio>
#include <cstring>

#include "apps/control-panel/core/KorvexLib.h"
#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSString.h"
#include "platform/appkit/NSTimer.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSWindow.h"

namespace hx::panel {

using namespace hx::appkit;

void linkAppDelegateSettings() {}

namespace {

// Sets or clears one bit. For example, 0x0000 with bit 7 on gives 0x0080.
void setBit(uint16_t& bitmap, int bit, bool on) {
    bitmap = uint16_t(on ? (bitmap | (1u << bit)) : (bitmap & ~(1u << bit)));
}

} // namespace

void QnHX5100AppDelegate::sendSettingsValues(uint16_t monMix, const char* failureKey) {
    // Only when the device call fails is one 16-bit value saved under failureKey: the bitmap for
    // "AnalogInState" and _monMixValue for any other key. That is the stored field, not the monMix
    // argument.
    if (klh_sendSettingsValues(monMix, _analogInStateBitmap)) return;
    const bool bitmapKey = std::strcmp(failureKey, "AnalogInState") == 0;
    klh_savePref16Value(bitmapKey ? _analogInStateBitmap : _monMixValue, failureKey);
}

void QnHX5100AppDelegate::setClockSourceItem(int32_t item) {
    klu_setSampleClockSource(item);
    // Waits 0.4 s after switching clock source before reading back status.
    NSThread::sleepForTimeInterval(0.4);
    updateStatus();
}
HX_METHOD(QnHX5100AppDelegate, "setClockSourceItem:", setClockSourceItem)

void QnHX5100AppDelegate::setDigitalOutModeItem(int32_t item) {
    if (item < 0 || item > 1) {
        std::printf("setDigitalOutModeItem: item %d out of range\n", item);
        return;
    }
    // Item 0 sets bit 7 and passes 1 to the format call; item 1 clears it and passes 0.
    setBit(_analogInStateBitmap, 7, 1 - item);
    klu_setDigitalOutputFormat(1 - item);
    sendSettingsValues(_monMixValue, "AnalogInState");
}
HX_METHOD(QnHX5100AppDelegate, "setDigitalOutModeItem:", setDigitalOutModeItem)

void QnHX5100AppDelegate::setDigitalOutMode(id popUp) {
    // The popup's selected index; indexes other than 0 and 1 are logged and ignored.
    setDigitalOutModeItem(hx::appkit::performSelector(popUp, "indexOfSelectedItem").intValue());
}
HX_METHOD(QnHX5100AppDelegate, "setDigitalOutMode:", setDigitalOutMode)

void QnHX5100AppDelegate::setFootSwitchMode(int32_t mode) {
    klu_setFootSwitchMode(mode);
}
HX_METHOD(QnHX5100AppDelegate, "setFootSwitchMode:", setFootSwitchMode)

void QnHX5100AppDelegate::setFootSwitchProtocol(int32_t protocol) {
    klu_setFootSwitchProtocol(protocol);
}
HX_METHOD(QnHX5100AppDelegate, "setFootSwitchProtocol:", setFootSwitchProtocol)

void QnHX5100AppDelegate::setRouting(int32_t type, int32_t pair) {
    // Types 0 to 4 each pick a matrix value, a flag and a state. An unknown type returns before
    // anything changes.
    if (pair < 0 || pair > 2) {
        std::printf("setRouting: pair %d out of range\n", pair);
        return;
    }
    uint8_t v = 0;
    bool flag = false;
    uint16_t s = 0;
    switch (type) {
    case 0:
        v = 0, flag = false, s = 0;
        break;
    case 1:
        v = 0, flag = true, s = 1;
        break;
    case 2:
        v = 0, flag = true, s = 2;
        break;
    case 3:
        v = 1, flag = false, s = 1;
        break;
    case 4:
        v = 2, flag = false, s = 2;
        break;
    default:
        return;
    }
    bool matrixChanged = false;
    if (_routingMatrix[pair] != v) {
        _routingMatrix[pair] = v;
        std::printf("Set routing value for pair %d to %d\n", pair, type);
        matrixChanged = true;
    }
    // The state is s plus, when flagged, bit pair+5 of the high byte. Pair 1 with type 2 gives 2 +
    // 0x4000 = 0x4002.
    _routingState[pair] = uint16_t(s + (flag ? (1u << (pair + 5)) << 8 : 0));
    // Only pairs 0 and 1 go into the two bytes. For states 0x2001 and 0x4002, byte0 is 0x01 | 0x08
    // = 0x09 and byte1 is 0x20 | 0x40 = 0x60.
    const auto byte0 = uint8_t((_routingState[0] & 0xFF) | ((_routingState[1] & 0xFF) << 2));
    const auto byte1 = uint8_t((_routingState[0] >> 8) | (_routingState[1] >> 8));
    std::printf("_routingState[0]=0x%04X _routingState[1]=0x%04X routingValue=0x%02X "
                "routingValue1=0x%02X\n",
                _routingState[0], _routingState[1], byte0, byte1);
    bool bufferChanged = false;
    if (_mixBuffer[56] != byte0 || _mixBuffer[57] != byte1) {
        _mixBuffer[56] = byte0;
        _mixBuffer[57] = byte1;
        bufferChanged = true;
    }
    // The device hears only about the parts that changed.
    if (matrixChanged) klu_setRoutingMatrix(_routingMatrix);
    if (bufferChanged) sendMixer(false);
}
HX_METHOD(QnHX5100AppDelegate, "setRouting:forPair:", setRouting)

int32_t QnHX5100AppDelegate::setMixerMode(uint32_t argument) {
    // Returns -1 with no device and uses only the argument's low byte. The same mode returns at
    // once without resending, and a mode above 1 is logged and the current one returned.
    if (!_deviceConnected) return -1;
    const int32_t mode = int32_t(argument & 0xFF);
    if (mode == _mixerMode) return mode;
    if (mode > 1) {
        std::printf("setMixerMode: mode %d out of range\n", mode);
        return _mixerMode;
    }
    _mixerMode = mode;
    // _state follows the mode; the mixer code uses it to gate pair 2 and the sends of channels 4
    // and 5.
    _state = mode;
    setBit(_analogInStateBitmap, 6, mode == 1);
    std::printf("analog State %X\n", _analogInStateBitmap);
    // In mode 1, a monitor mix of 0 is sent while _monMixValue keeps its value.
    sendSettingsValues(mode == 1 ? 0 : _monMixValue, "AnalogInState");
    klh_setMixerMode(uint32_t(mode));
    // Pauses 0.5 s after the mode switch before the kernel mixer is reinitialized.
    NSThread::sleepForTimeInterval(0.5);
    initializeKernelMixer();
    doMonMixSlider(_monMixValue);
    adjustFirmWareMixerForChannelPair(2, YES);
    hx::appkit::performSelector(_mixerPane.get(), "setMode:", _mixerMode);
    hx::appkit::performSelector(_settingsPane.get(), "setMode:", _mixerMode);
    klu_setRoutingMatrix(_routingMatrix);
    if (mode == 0) {
        // Bytes 60 to 63 are the send words of channels 4 and 5; they are zeroed and the buffer is
        // sent forced.
        std::memset(_mixBuffer + 60, 0, 4);
        sendMixer(true);
    } else {
        // The pair-2 words and the sends of strips 4 and 5 written above
        // reach the unit now, not at the next mixer change.
        sendMixer(false);
    }
    return mode;
}
HX_METHOD(QnHX5100AppDelegate, "setMixerMode:", setMixerMode)
HX_METHOD(QnHX5100AppDelegate, "mixerMode", mixerMode)

void QnHX5100AppDelegate::setAutoPowerSave(bool on) {
    // Inverted: bit 5 is set when auto power save is off.
    setBit(_analogInStateBitmap, 5, !on);
    if (_deviceConnected) sendSettingsValues(_monMixValue, "AnalogInState");
}
HX_METHOD(QnHX5100AppDelegate, "setAutoPowerSave:", setAutoPowerSave)

void QnHX5100AppDelegate::setLinkLineButtonMode(uint32_t mode) {
    setBit(_analogInStateBitmap, 8, mode != 0);
    if (_deviceConnected) sendSettingsValues(_monMixValue, "AnalogInState");
}
HX_METHOD(QnHX5100AppDelegate, "setLinkLineButtonMode:", setLinkLineButtonMode)

void QnHX5100AppDelegate::doXlrTrsL(int32_t value) {
    setBit(_analogInStateBitmap, 2, value != 0);
    std::printf("analog State %X\n", _analogInStateBitmap);
    if (_deviceConnected) sendSettingsValues(_monMixValue, "AnalogInState");
}
HX_METHOD(QnHX5100AppDelegate, "doXlrTrsL:", doXlrTrsL)

void QnHX5100AppDelegate::doXlrTrsR(int32_t value) {
    setBit(_analogInStateBitmap, 3, value != 0);
    if (_deviceConnected) sendSettingsValues(_monMixValue, "AnalogInState");
}
HX_METHOD(QnHX5100AppDelegate, "doXlrTrsR:", doXlrTrsR)

void QnHX5100AppDelegate::doMonMixSlider(int32_t position) {
    // Clamped to 0 to 0x7FFF and stored even without a device. For example, 40000 becomes 32767.
    _monMixValue = uint16_t(position < 0 ? 0 : position > 0x7FFF ? 0x7FFF : position);
    if (_deviceConnected) sendSettingsValues(_monMixValue, "MonMixPos");
}
HX_METHOD(QnHX5100AppDelegate, "doMonMixSlider:", doMonMixSlider)
HX_METHOD(QnHX5100AppDelegate, "monMixValue", monMixValue)
HX_METHOD(QnHX5100AppDelegate, "setMonMixValue:", setMonMixValue)

// ---- Dialogs

namespace {

// A warning alert; true when its first button was chosen.
bool warn(const char* message, const char* informative, bool withCancel) {
    // OK is always the first button, so Cancel and closing by other means both return false.
    Ref<NSAlert*> alert(new NSAlert());
    alert->setAlertStyle(NSAlertStyleWarning);
    alert->setMessageText(message);
    alert->setInformativeText(informative);
    alert->addButtonWithTitle("OK");
    if (withCancel) alert->addButtonWithTitle("Cancel");
    return alert->runModal() == NSAlertFirstButtonReturn;
}

} // namespace

// Returns false with no device, on Cancel, or when the device is gone after the alert closes.
bool QnHX5100AppDelegate::confirm(const char* message, const char* informative) {
    if (!_deviceConnected || !_klu_object) return false;
    if (!warn(message, informative, true)) return false;
    // The device may have gone while the alert was open.
    return _deviceConnected && _klu_object;
}

// Each pane gets kind through resetMixer:. Below 176000 Hz the reverb group is told to switch
// "reverb" to NO. Solo mode is then reset and level words 0 to 31 cleared.
void QnHX5100AppDelegate::afterMixerReset(int32_t kind) {
    for (id pane : {_mixerPane.get(), _settingsPane.get(), _effectsPane.get()})
        hx::appkit::performSelector(pane, "resetMixer:", kind);
    if (klu_getSampleRate() < 176000)
        hx::appkit::performSelector(_reverbGroup.get(), "switchEffectWithName:to:", CFSTR("reverb"),
                                    NO);
    resetSoloMode();
    clearLevels(0, 31);
}

void QnHX5100AppDelegate::doEffectReset(id) {
    if (!confirm("Reset Effects?", "All effect settings will be reset to their default values."))
        return;
    hx::appkit::performSelector(_mixerPane.get(), "resetEffects");
    hx::appkit::performSelector(_effectsPane.get(), "resetEffects");
    clearLevels(0, 31);
}
HX_METHOD(QnHX5100AppDelegate, "doEffectReset:", doEffectReset)

void QnHX5100AppDelegate::doMixerReset(id) {
    if (confirm("Reset the mixer settings?",
                "All mixer settings will be reset to their default values."))
        afterMixerReset(0);
}
HX_METHOD(QnHX5100AppDelegate, "doMixerReset:", doMixerReset)

void QnHX5100AppDelegate::doADCPreset(id) {
    if (confirm("Configure HX-5100 for ADC Operation?", "All mixer settings will be reset."))
        afterMixerReset(1);
}
HX_METHOD(QnHX5100AppDelegate, "doADCPreset:", doADCPreset)

void QnHX5100AppDelegate::doADCDACPreset(id) {
    if (confirm("Configure HX-5100 for ADC/DAC Operation?", "All mixer settings will be reset."))
        afterMixerReset(2);
}
HX_METHOD(QnHX5100AppDelegate, "doADCDACPreset:", doADCDACPreset)

void QnHX5100AppDelegate::doSaveConfig(id) {
    // Uses warn directly, not confirm, so that a lost device still ends in the failure alert.
    if (!_deviceConnected || !_klu_object) return;
    if (!warn("Save mixer settings?",
              "Current Mixer Configuration and levels will be\nsaved into the unit.", true))
        return;
    // A save that did not reach the unit is said so, also when the unit
    // went while the alert was open.
    const bool saved = _deviceConnected && _klu_object &&
                       klu_saveSettingsToFirmware(_reverbBuffers, _mixBuffer, _monMixValue,
                                                  _analogInStateBitmap, klu_getSampleRate());
    if (!saved)
        warn("The settings could not be saved into the unit.",
             "Check the connection and save again.", false);
}
HX_METHOD(QnHX5100AppDelegate, "doSaveConfig:", doSaveConfig)

void QnHX5100AppDelegate::reset(id) {}
HX_METHOD(QnHX5100AppDelegate, "reset:", reset)

void QnHX5100AppDelegate::effectSlider(id) {}
HX_METHOD(QnHX5100AppDelegate, "effectSlider:", effectSlider)

// ---- Status and port configuration

void QnHX5100AppDelegate::initializeSettings() {
    // Reapplies the clock source shown in the settings pane. Through setClockSourceItem, this also
    // refreshes the status after the 0.4 s wait.
    if (!_settingsPane) return;
    setClockSourceItem(
        hx::appkit::performSelector(_settingsPane.get(), "sampleClockSourceValue").intValue());
}

void QnHX5100AppDelegate::updateStatus() {
    // The clock source also goes to the settings pane as currentClock.
    const int c = klu_getCurrentClockSource();
    // The digital input's status means something only on the internal clock
    // source; every other source passes -1.
    const int status = c == 0 ? klu_getStatus() : -1;
    const uint32_t rate = klu_getSampleRate();
    const uint32_t width = klu_getSampleWidth();
    hx::appkit::performSelector(
        hx::appkit::performSelector(_mixerPane.get(), "statusDisplay").object(),
        "updateSampleRate:sampleWidth:digitalInputStatus:", rate, width, status);
    hx::appkit::performSelector(
        hx::appkit::performSelector(_settingsPane.get(), "infosDisplay").object(),
        "updateFields:sampleWidth:digitalInputStatus:currentClock:", rate, width, status, c);
}

void QnHX5100AppDelegate::updateGPIOConfigFields() {
    // Stores the port word as the baseline that updateMonMixValue compares against, then shows the
    // stored monitor mix.
    _hx5100Registers = klu_getPortConfig();
    hx::appkit::performSelector(_mixerPane.get(), "setMonMixValue:", _monMixValue);
}

void QnHX5100AppDelegate::updateMonMixValue() {
    if (!_mixerPane || !_settingsPane || !_enabled) return;
    // Only a changed port word is passed on; its low 16 bits become the mixer pane's monitor mix
    // value.
    const uint32_t word = klu_getPortConfig();
    if (word == _hx5100Registers) return;
    _hx5100Registers = word;
    hx::appkit::performSelector(_mixerPane.get(), "setMonMixValue:", uint16_t(word & 0xFFFF));
}

void QnHX5100AppDelegate::updateMonMix() {
    std::printf("updateMonMix\n");
    if (!_mixerPane || !_enabled) return;
    hx::appkit::performSelector(_mixerPane.get(),
                                "setMonMixValue:", uint16_t(klu_getPortConfig() & 0xFFFF));
}

void QnHX5100AppDelegate::updateDigitalInStatus() {
    std::printf("updateDigitalInStatus\n");
    if (!_mixerPane || !_settingsPane || !_enabled) return;
    // Bits 16 to 23 of the port word are kept as _gpioConfig.
    _gpioConfig = int32_t((klu_getPortConfig() >> 16) & 0xFF);
    hx::appkit::performSelector(
        hx::appkit::performSelector(_mixerPane.get(), "statusDisplay").object(),
        "updateGpioConfig:", _gpioConfig);
}

// ---- Panes

void QnHX5100AppDelegate::gotoPaneWithId(int32_t paneId) {
    // Ids 0 to 2 index _panes. A nil pane or the pane already shown is ignored. The old view is
    // removed before the new one is added, and the id is kept for "CurrentPane".
    if (paneId < 0 || paneId > 2) {
        std::printf("gotoPaneWithId: pane %d out of range\n", paneId);
        return;
    }
    id pane = _panes[paneId];
    if (!pane || pane == _currentPane) return;
    if (auto* current = objectAs<NSView>(_currentPane)) current->removeFromSuperview();
    auto* view = objectAs<NSView>(pane);
    if (view && _mainView) {
        _mainView->addSubview(view);
        if (_window) _window->makeFirstResponder(view);
    }
    _currentPane = pane;
    _currentPaneId = paneId;
    updateGPIOConfigFields();
}
HX_METHOD(QnHX5100AppDelegate, "gotoPaneWithId:", gotoPaneWithId)

void QnHX5100AppDelegate::gotoPane(id sender) {
    const int64_t tag = hx::appkit::performSelector(sender, "tag").integer();
    // Wraps the tag into 0 to 31 even when it is negative. Tag 33 gives 1; tag -1 gives 31, which
    // gotoPaneWithId rejects as out of range.
    gotoPaneWithId(int32_t(((tag % 32) + 32) % 32));
}
HX_METHOD(QnHX5100AppDelegate, "gotoPane:", gotoPane)

} // namespace hx::panel
